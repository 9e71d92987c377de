/*
 * Checks the byte conversions, the URL splitter and some lookups of the HTTP/2 types against fixed
 * values. The first two tests loop over tables of cases; the last calls the type helpers directly.
 * No state passes between tests.
 */
#include "websockets/core/protocol/qirHTTP2_Helpers.h"

#include <gtest/gtest.h>

#include "websockets/core/protocol/qirHTTP2_Types.h"

using namespace qir;

TEST(HTTP2Helpers, IntToBytesBEWritesExactlyTheCount) {
  struct Case {
    uint32_t value;
    size_t count;
    std::string bytes;
  };
  const Case cases[] = {
      {300, 4, std::string("\x00\x00\x01\x2c", 4)},
      {0xFFFFFFFFu, 4, "\xff\xff\xff\xff"},
      {0x80000001u, 4, std::string("\x80\x00\x00\x01", 4)},
      {0x123456, 3, "\x12\x34\x56"},
      {0x1FF, 1, "\xff"},  // low byte only: never past the range
      {7, 2, std::string("\x00\x07", 2)},
  };
  for (const auto& c : cases) {
    // Writing at position 1 replaces the b and grows the string for counts above 1, while the a
    // shows that earlier bytes stay put.
    std::string b = "ab";
    IntToBytesBE(c.value, 1, c.count, b);
    EXPECT_EQ(b, "a" + c.bytes) << c.value;
    // A count of 4 has its own mask because shifting a 32-bit 1 by 32 is undefined; 0x1FF with a
    // count of 1 is masked to 0xFF.
    EXPECT_EQ(BytesToIntBE(b, c.count, 1), c.value & (c.count == 4 ? 0xFFFFFFFFu : (1u << (8 * c.count)) - 1));
  }
  std::string b = "xy";
  IntToBytesBE(1, 0, 5, b);
  EXPECT_EQ(b, "xy");
  EXPECT_EQ(BytesToIntBE("abc", 4, 0), 0u);
  EXPECT_EQ(BytesToIntBE("abc", 2, 2), 0u);
}

TEST(HTTP2Helpers, ParseHTTP2URL) {
  struct Case {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    const char* path;
    int port;
  };
  const Case cases[] = {
      {"https://example.com", true, "https", "example.com", "/", 443},
      {"HTTPS://example.com:8443/a/b?c=d", true, "https", "example.com", "/a/b?c=d", 8443},
      {"https://[::1]:9000/x", true, "https", "[::1]", "/x", 9000},
      {"https://example.com/", true, "https", "example.com", "/", 443},
      {"example.com", false, "example.com", "", "/", 443},
  };
  for (const auto& c : cases) {
    std::string scheme, host, path;
    // Starting from 0 shows that the splitter sets 443 itself, also in the case that returns
    // false.
    int port = 0;
    EXPECT_EQ(ParseHTTP2URL(c.url, scheme, host, path, port), c.ok) << c.url;
    EXPECT_EQ(scheme, c.scheme) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
  }
}

TEST(HTTP2Types, NamesAndUnknownErrorCodes) {
  EXPECT_EQ(H2ErrorCodeName(h2erCOMPRESSION_ERROR), "COMPRESSION_ERROR");
  EXPECT_EQ(H2ErrorCodeName(0xdeadbeef), "UNKNOWN_ERROR_0xdeadbeef");
  EXPECT_EQ(H2FrameTypeName(Th2FrameType::h2ftWINDOW_UPDATE), "WINDOW_UPDATE");
  EXPECT_EQ(H2MethodIndex("PATCH"), static_cast<int>(Th2Methods::h2mePatch));
  // The lookup is case-sensitive, so lower-case get is not found.
  EXPECT_EQ(H2MethodIndex("get"), -1);
  TqirHTTP2Settings a, b;
  b.InitialWindowSize = 1;
  a.Assign(b);
  EXPECT_EQ(a, b);
}
