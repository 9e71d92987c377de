/*
 * Converts between socket addresses and the text, port and family the rest of the program works
 * with. endpoint_of goes from a filled sockaddr to text; make_address goes the other way for
 * literals without any lookup, while resolve asks getaddrinfo and may return several addresses.
 * Host text passes through strip_brackets first, so "[::1]" and "::1" are treated alike. The
 * functions share no state and can be called in any order.
 */
#include "platform/net/SocketUtil.h"

#include "platform/net/NetErrors.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

namespace plat {

namespace {

// Dotted quad of an IPv4 address, as inet_ntop writes it (which formats
// through sprintf, a tenth of what a new connection costs us); the length.
size_t ipv4_text(const in_addr& address, char* out) {
  // s_addr is in network byte order, so its bytes in memory are already the four parts from left
  // to right on any host.
  const auto* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
  char* p = out;
  for (int i = 0; i < 4; ++i) {
    if (i) *p++ = '.';
    const unsigned v = b[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    // The % 10 keeps a middle zero: 105 gives '1', then 10 % 10 = '0', then '5', while 7 skips
    // both tests and writes one digit. No terminator is written, so the caller must use the
    // returned length.
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  return static_cast<size_t>(p - out);
}

}  // namespace

Endpoint endpoint_of(const sockaddr_storage& address) {
  Endpoint e;
  char buf[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    e.ip.assign(buf, ipv4_text(a->sin_addr, buf));
    e.port = ntohs(a->sin_port);
    e.version = IpVersion::V4;
    return e;
  } else if (address.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    e.port = ntohs(a->sin6_port);
    e.version = IpVersion::V6;
  }
  // For a family other than IPv4 or IPv6 the zeroed buffer makes this an empty string.
  e.ip = buf;
  return e;
}

static std::string strip_brackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_ip_literal(const std::string& host) {
  const std::string h = strip_brackets(host);
  in6_addr a6;
  in_addr a4;
  return ::inet_pton(AF_INET, h.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

bool make_address(const std::string& ip, std::uint16_t port, IpVersion version, sockaddr_storage& out,
                  socklen_t& length) {
  // Clears the fields not set below, such as the IPv6 scope id. On false, out may be partly filled
  // and length is untouched.
  std::memset(&out, 0, sizeof out);
  const std::string h = strip_brackets(ip);
  if (version == IpVersion::V4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (h.empty() || h == "0.0.0.0")
      a->sin_addr.s_addr = htonl(INADDR_ANY);
    else if (::inet_pton(AF_INET, h.c_str(), &a->sin_addr) != 1)
      return false;
    length = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (h.empty() || h == "::")
      a->sin6_addr = in6addr_any;
    else if (::inet_pton(AF_INET6, h.c_str(), &a->sin6_addr) != 1)
      return false;
    length = sizeof(sockaddr_in6);
  }
  return true;
}

// Opens a socket and closes it unbound, so success doesn't show that an address of the family is
// configured.
bool ip_version_available(IpVersion version) {
  const int fd = ::socket(version == IpVersion::V6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::vector<sockaddr_storage> resolve(const std::string& host, std::uint16_t port, IpVersion version) {
  addrinfo hints{};
  hints.ai_family = version == IpVersion::V6 ? AF_INET6 : AF_INET;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string h = strip_brackets(host);
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(h.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) throw NetError("Could not resolve host '" + host + "': " + ::gai_strerror(rc));
  std::vector<sockaddr_storage> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, p->ai_addr, std::min<std::size_t>(p->ai_addrlen, sizeof ss));
    out.push_back(ss);
  }
  ::freeaddrinfo(res);
  if (out.empty()) throw NetError("Could not resolve host '" + host + "': no address");
  return out;
}

}  // namespace plat
