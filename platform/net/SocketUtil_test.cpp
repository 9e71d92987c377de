/*
 * Checks endpoint_of against addresses built by hand in a sockaddr_storage: IPv4 text is compared
 * with what inet_ntop gives for the same bytes, then an IPv6 address and a family that is neither
 * are tried.
 */
#include "platform/net/SocketUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace plat {
namespace {

// Takes the octets in the order they are written. s_addr is in network order, so a plain memcpy is
// right where only the port needs htons.
sockaddr_storage v4(const unsigned char (&bytes)[4], std::uint16_t port) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  std::memcpy(&a->sin_addr.s_addr, bytes, 4);
  return ss;
}

// Every octet value in every place reads as inet_ntop writes it.
TEST(EndpointOf, Ipv4TextAsInetNtopWritesIt) {
  for (int place = 0; place < 4; ++place) {
    for (int value = 0; value < 256; ++value) {
      unsigned char bytes[4] = {127, 0, 10, 255};
      bytes[place] = static_cast<unsigned char>(value);
      const sockaddr_storage ss = v4(bytes, 8080);
      char expected[INET_ADDRSTRLEN] = {};
      ASSERT_NE(::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, expected, sizeof expected),
                nullptr);
      const Endpoint e = endpoint_of(ss);
      ASSERT_EQ(e.ip, expected) << "place " << place << " value " << value;
      EXPECT_EQ(e.port, 8080);
      EXPECT_EQ(e.version, IpVersion::V4);
    }
  }
}

// An IPv4-mapped address stored as AF_INET6 must stay V6 and keep its ::ffff: prefix. AF_UNIX must
// give empty text and port 0.
TEST(EndpointOf, Ipv6AndUnknownFamilies) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(443);
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a->sin6_addr), 1);
  Endpoint e = endpoint_of(ss);
  EXPECT_EQ(e.ip, "::ffff:127.0.0.1");
  EXPECT_EQ(e.port, 443);
  EXPECT_EQ(e.version, IpVersion::V6);

  sockaddr_storage none{};
  none.ss_family = AF_UNIX;
  e = endpoint_of(none);
  EXPECT_EQ(e.ip, "");
  EXPECT_EQ(e.port, 0);
}

}  // namespace
}  // namespace plat
