/*
 * Decides whether a URL may be posted to and gives the reason as text, an empty string meaning
 * yes. CheckPushEndpoint splits the URL with Parse, compares its rebuilt origin with the trusted
 * ones, and only when none matches asks the resolver for the host's addresses and runs them
 * through IsNonPublicAddress. Odd spellings of a host are not judged as text: the resolver turns
 * them into 4 or 16 raw bytes, and the range tests see just those. No result is kept between
 * calls, so a name is resolved again the next time.
 */
#include "websockets/auth/qirWebPush_Endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdint>
#include <cstring>

namespace qir {

namespace {

// The cast to unsigned char is required: tolower on a negative char value is undefined.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct TParsed {
  std::string Scheme;  // lower case
  std::string Host;    // without brackets, lower case
  std::string Port;    // digits, "" for the default
  bool UserInfo = false;
  bool Bracketed = false;
};

// scheme "://" authority [path]; false when it is not that shape.
bool Parse(std::string_view url, TParsed& out) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  out.Scheme = Lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.UserInfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  // A bracketed host is cut at ']' first because an IPv6 address has colons of its own; only a
  // port may follow it.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    out.Host = Lower(authority.substr(1, close - 1));
    out.Bracketed = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    const size_t c = authority.rfind(':');
    out.Host = Lower(authority.substr(0, c));
    if (c != std::string_view::npos) port = authority.substr(c + 1);
  }
  if (out.Host.empty()) return false;
  for (char ch : port)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  // The length test comes first so that stoul sees at most five digits and cannot overflow: 99999
  // is refused by value, 000443 by length, while 00443 loses its zeros, becomes 443 and, for
  // https, ends up empty.
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return false;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  out.Port = std::string(port);
  if ((out.Scheme == "https" && out.Port == "443") || (out.Scheme == "http" && out.Port == "80")) out.Port.clear();
  return true;
}

// Equal origins give equal text because Parse has lowered the case and dropped default ports:
// under https, [::1]:443 and [::1] both end as [::1]. Two spellings of one address still differ.
std::string Origin(const TParsed& p) {
  std::string host = p.Bracketed ? "[" + p.Host + "]" : p.Host;
  return p.Scheme + "://" + host + (p.Port.empty() ? "" : ":" + p.Port);
}

bool IsNonPublicV4(const uint8_t* a) {
  const uint32_t v = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  struct Range {
    uint32_t net;
    int bits;
  };
  static constexpr Range kRanges[] = {
      {0x00000000, 8},   // "this network", unspecified
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared (carrier-grade NAT)
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, broadcast
  };
  for (const Range& r : kRanges) {
    // A shift by 32 would be undefined, so a zero-bit range gets its mask separately.
    const uint32_t mask = r.bits == 0 ? 0 : ~uint32_t{0} << (32 - r.bits);
    if ((v & mask) == r.net) return true;
  }
  return false;
}

}  // namespace

// An IPv6 form that carries an IPv4 address is judged by that inner address. A length other than 4
// or 16 counts as non-public, so malformed resolver output is refused.
bool IsNonPublicAddress(std::string_view aAddress) {
  const auto* a = reinterpret_cast<const uint8_t*>(aAddress.data());
  if (aAddress.size() == 4) return IsNonPublicV4(a);
  if (aAddress.size() != 16) return true;
  static constexpr uint8_t kZero[16] = {};
  // ::, ::1 and the IPv4-compatible ::a.b.c.d
  if (std::memcmp(a, kZero, 12) == 0) return std::memcmp(a + 12, kZero, 3) == 0 || IsNonPublicV4(a + 12);
  // ::ffff:a.b.c.d (mapped) and ::ffff:0:a.b.c.d (translated)
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr uint8_t kTranslated[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0};
  if (std::memcmp(a, kMapped, 12) == 0 || std::memcmp(a, kTranslated, 12) == 0) return IsNonPublicV4(a + 12);
  // 64:ff9b::/96 (NAT64) and 64:ff9b:1::/48 (local NAT64)
  static constexpr uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(a, kNat64, 12) == 0) return IsNonPublicV4(a + 12);
  if (a[0] == 0 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b && a[4] == 0 && a[5] == 1) return true;
  // The IPv4 address sits in bytes 2 to 5: 2002:7f00:1:: holds 7f 00 00 01, which is 127.0.0.1.
  if (a[0] == 0x20 && a[1] == 0x02) return IsNonPublicV4(a + 2);  // 6to4
  if ((a[0] & 0xfe) == 0xfc) return true;                          // unique-local fc00::/7
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;          // link-local fe80::/10
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return true;          // site-local fec0::/10
  if (a[0] == 0xff) return true;                                   // multicast
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return true;  // documentation
  if (a[0] == 0x01 && std::memcmp(a + 1, kZero, 7) == 0) return true;            // discard 100::/64
  return false;
}

// Appends without clearing, so the result speaks for this host alone only when the caller passes
// an empty list.
bool ResolvePushHost(const std::string& aHost, std::vector<std::string>& aAddresses) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing one address again for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(aHost.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      aAddresses.emplace_back(reinterpret_cast<const char*>(&sa->sin_addr), 4);
    } else if (p->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      aAddresses.emplace_back(reinterpret_cast<const char*>(&sa->sin6_addr), 16);
    }
  }
  freeaddrinfo(res);
  return !aAddresses.empty();
}

std::string CheckPushEndpoint(std::string_view aEndpoint, const std::vector<std::string>& aTrustedOrigins,
                              const TqirPushResolver& aResolver) {
  if (aEndpoint.empty()) return "Push Subscription Endpoint cannot be empty!";
  if (aEndpoint.size() > kMaxPushEndpointLength) return "Push Subscription Endpoint is too long.";
  // Spaces, control characters and non-ASCII bytes are refused before parsing, so an international
  // host name must come in its ASCII form.
  for (unsigned char c : aEndpoint)
    if (c <= 0x20 || c >= 0x7f) return "Push Subscription Endpoint is not an absolute https URL.";
  TParsed p;
  if (!Parse(aEndpoint, p)) return "Push Subscription Endpoint is not an absolute https URL.";
  if (p.Scheme != "https") return "Push Subscription Endpoint is not an absolute https URL.";
  const std::string origin = Origin(p);
  // A match ends the check without resolving anything. User info blocks the match and gets its own
  // message below; a trusted entry that does not parse is skipped.
  for (const std::string& trusted : aTrustedOrigins) {
    TParsed t;
    if (!p.UserInfo && Parse(trusted, t) && Origin(t) == origin) return {};
  }
  if (p.UserInfo) return "Push Subscription Endpoint must not carry user info.";
  std::vector<std::string> addresses;
  if (!aResolver || !aResolver(p.Host, addresses) || addresses.empty())
    return "Push Subscription Endpoint host " + p.Host + " cannot be resolved.";
  // One non-public address refuses the host, since a later connection may pick any of those
  // returned.
  for (const std::string& a : addresses)
    if (IsNonPublicAddress(a)) return "Push Subscription Endpoint host " + p.Host + " is not a public address.";
  return {};
}

}  // namespace qir
