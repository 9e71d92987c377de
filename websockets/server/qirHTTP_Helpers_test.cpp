/*
 * Checks the HTTP helpers against literal inputs and expected strings, mostly from tables of
 * cases. No state is shared between the tests.
 */
#include "websockets/server/qirHTTP_Helpers.h"

#include <gtest/gtest.h>

namespace qir {
namespace {

// Covers both header forms. The Referer case proves that only the request line is searched, and
// the "y?z" case that the query starts at the first "?" and keeps later ones.
TEST(HTTPHelpers, RequestQueryString) {
  struct Case {
    THeaderLines headers;
    std::string query;
  } cases[] = {
      {{"GET /api?a=1&b=2 HTTP/1.1", "Host: x"}, "a=1&b=2"},
      {{"GET /api? HTTP/1.1"}, ""},
      {{"GET /api HTTP/1.1", "Referer: /x?y=1"}, ""},
      {{"POST /p?x=%20y?z HTTP/1.0"}, "x=%20y?z"},
      {{":method=GET", ":scheme=https", ":path=/a?q=1&r=2"}, "q=1&r=2"},
      {{":method=GET", ":path=/a"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetRequestQueryString(c.headers), c.query) << c.headers.size();
}

TEST(HTTPHelpers, EncodeURIValue) {
  EXPECT_EQ(EncodeURIValue("https://h:8/a b"), "https%3A%2F%2Fh%3A8%2Fa%20b");
  EXPECT_EQ(EncodeURIValue("a?b#c%d"), "a%3Fb%23c%25d");
  EXPECT_EQ(EncodeURIValue("\xC3\xBC"), "%C3%BC");  // UTF-8 bytes one by one
  EXPECT_EQ(EncodeURIValue("plain-._~!$&'()*+,;=@"), "plain-._~!$&'()*+,;=@");
  // PathEncode alone leaves "/" and ":" as they are, which sets it apart from EncodeURIValue.
  EXPECT_EQ(PathEncode("/a/b:c"), "/a/b:c");
}

// "myboundary=no" must give nothing, because the name has to match from the start of an item.
TEST(HTTPHelpers, GetMultipartBoundary) {
  struct Case {
    const char* type;
    const char* boundary;
  } cases[] = {
      {"multipart/form-data; boundary=----abc123", "----abc123"},
      {"multipart/form-data;boundary=x;charset=utf-8", "x"},
      {"multipart/form-data; charset=utf-8 BOUNDARY=Yz", "Yz"},
      {"multipart/form-data; boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; myboundary=no", ""},
      {"multipart/form-data", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetMultipartBoundary(c.type), c.boundary) << c.type;
}

}  // namespace
}  // namespace qir
