/*
 * Checks CheckPushEndpoint through its returned text, with a table in place of name lookups so
 * that host names give fixed addresses. One test runs a list of URLs without trusted origins and
 * compares only accepted or refused, then pins three exact messages; the other shows what a
 * trusted origin waives and what it does not. Numeric hosts still go through ResolvePushHost, so
 * the platform's own reading of forms such as 127.1 is exercised too.
 */
#include "websockets/auth/qirWebPush_Endpoint.h"

#include <gtest/gtest.h>

#include <map>

namespace qir {
namespace {

// Names from a table; address literals through the system's parser, which
// reads them without asking any name server.
struct FakeDNS {
  // An entry with an empty list acts as a name that does not resolve.
  std::map<std::string, std::vector<std::string>> names;
  bool operator()(const std::string& host, std::vector<std::string>& out) const {
    auto it = names.find(host);
    if (it != names.end()) {
      out = it->second;
      return !out.empty();
    }
    // A host with a character outside this set is no numeric address, so it fails here instead of
    // reaching a name server: unresolvable.example stops at its first letter.
    if (host.find_first_not_of("0123456789abcdefx.:") != std::string::npos) return false;
    return ResolvePushHost(host, out);
  }
};

const std::string kPublic4("\x5d\xb8\xd8\x22", 4);  // 93.184.216.34
const std::string kPrivate4("\x0a\x00\x00\x01", 4);  // 10.0.0.1

// Every spelling an attacker used, and the address families that reach a
// server's own network, are refused; public endpoints pass.
TEST(PushEndpoint, RefusesEverySpellingOfANonPublicAddress) {
  FakeDNS dns;
  dns.names["push.example.net"] = {kPublic4};
  dns.names["metadata.internal"] = {kPublic4, std::string("\xa9\xfe\xa9\xfe", 4)};  // one bad address is enough
  dns.names["localhost"] = {std::string("\x7f\x00\x00\x01", 4)};
  struct Case {
    const char* endpoint;
    bool ok;
  };
  const Case cases[] = {
      {"https://push.example.net/wpush/v2/abc", true},
      {"https://93.184.216.34:8443/x", true},
      {"https://[2606:2800:220:1:248:1893:25c8:1946]/x", true},
      {"HTTPS://PUSH.EXAMPLE.NET/x", true},
      // scheme and user info
      {"http://push.example.net/x", false},
      {"https://user:pw@push.example.net/x", false},
      {"https://push.example.net@127.0.0.1/x", false},
      {"ftp://push.example.net/x", false},
      {"https:///x", false},
      {"https://push.example.net:99999/x", false},
      {"https://push.example.net:8a/x", false},
      {"https://push.example.net/a b", false},
      // names
      {"https://localhost/x", false},
      {"https://metadata.internal/x", false},
      {"https://unresolvable.example/x", false},
      // IPv4 in its many spellings
      {"https://169.254.169.254/latest/meta-data/", false},
      {"https://10.0.0.1:6379/", false},
      {"https://127.0.0.1:22/", false},
      {"https://0x7f000001/", false},
      {"https://2130706433/", false},
      {"https://017700000001/", false},
      {"https://127.1/", false},
      {"https://0x7f.1/", false},
      {"https://0/", false},
      {"https://172.16.0.1/", false},
      {"https://192.168.1.1/", false},
      {"https://100.64.0.1/", false},
      {"https://224.0.0.1/", false},
      {"https://255.255.255.255/", false},
      // IPv6
      {"https://[::1]:9989/api?action=resetpw", false},
      {"https://[::]/", false},
      {"https://[0:0:0:0:0:0:0:1]/", false},
      {"https://[::ffff:127.0.0.1]/", false},
      {"https://[::ffff:7f00:1]/", false},
      {"https://[::ffff:a9fe:a9fe]/", false},
      {"https://[::127.0.0.1]/", false},
      {"https://[64:ff9b::10.0.0.1]/", false},
      {"https://[2002:7f00:1::]/", false},
      {"https://[fe80::1]/", false},
      {"https://[fd00::1]/", false},
      {"https://[fc00::1]/", false},
      {"https://[ff02::1]/", false},
      {"https://[::1/", false},
  };
  for (const Case& c : cases) {
    const std::string why = CheckPushEndpoint(c.endpoint, {}, dns);
    // EXPECT lets the loop go on after a failure, so the URL and the reason are printed to tell
    // which row it was.
    EXPECT_EQ(why.empty(), c.ok) << c.endpoint << ": " << why;
  }
  EXPECT_EQ(CheckPushEndpoint("https://user:pw@push.example.net/x", {}, dns),
            "Push Subscription Endpoint must not carry user info.");
  EXPECT_EQ(CheckPushEndpoint("https://0x7f000001/", {}, dns),
            "Push Subscription Endpoint host 0x7f000001 is not a public address.");
  // The prefix is 25 characters, so the URL has 2073, over the limit of 2048.
  EXPECT_EQ(CheckPushEndpoint("https://push.example.net/" + std::string(kMaxPushEndpointLength, 'a'), {}, dns),
            "Push Subscription Endpoint is too long.");
}

TEST(PushEndpoint, TrustedOriginsSkipTheAddressRules) {
  FakeDNS dns;
  // Both loopback hosts would be refused without this list, so an empty result proves that the
  // address rules were skipped.
  const std::vector<std::string> trusted{"https://127.0.0.1:8080", "https://[::1]:443", "http://127.0.0.1:8090"};
  EXPECT_EQ(CheckPushEndpoint("https://127.0.0.1:8080/push/1", trusted, dns), "");
  EXPECT_EQ(CheckPushEndpoint("https://[::1]/push/1", trusted, dns), "");  // default port either way
  // Port 8081 makes another origin, so the loopback rule applies again; the next two fail on the
  // scheme and on user info.
  EXPECT_NE(CheckPushEndpoint("https://127.0.0.1:8081/push/1", trusted, dns), "");
  EXPECT_NE(CheckPushEndpoint("http://127.0.0.1:8080/push/1", trusted, dns), "");
  EXPECT_NE(CheckPushEndpoint("https://u@127.0.0.1:8080/push/1", trusted, dns), "");
  // Trust does not make plain http acceptable.
  EXPECT_EQ(CheckPushEndpoint("http://127.0.0.1:8090/push/1", trusted, dns),
            "Push Subscription Endpoint is not an absolute https URL.");
}

}  // namespace
}  // namespace qir
