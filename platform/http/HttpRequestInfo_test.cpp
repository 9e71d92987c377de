/*
 * Checks how a request line, header fields and a form body become the fields of HttpRequestInfo.
 * Most wire text goes through parse(), which drives HttpRequestParser in two steps and then
 * decodes the parameters. Other tests fill the object by hand, as a caller without wire text
 * would, and call process_headers() before decode_parameters(). Table tests put the input into
 * each failure message so that a broken row can be told apart.
 */
#include "platform/http/HttpRequestInfo.h"

#include <gtest/gtest.h>

#include "platform/http/HttpParser.h"

namespace plat {
namespace {

// Uses EXPECT rather than ASSERT, because ASSERT needs a function returning void. A wrong state is
// therefore reported and the run goes on.
HttpRequestInfo parse(std::string_view wire) {
  HttpRequestParser p;
  auto r = p.put(wire);
  // The parser stops after the head even when the body is in the same buffer, so the head can be
  // read first. r.consumed tells where the rest begins.
  EXPECT_EQ(r.state, HttpRequestParser::State::head_done);
  HttpRequestInfo info = HttpRequestInfo::from_head(p.head());
  // Needed for requests without a body too: it is this second call that takes the parser from
  // head_done to done.
  r = p.put(wire.substr(r.consumed));
  EXPECT_EQ(r.state, HttpRequestParser::State::done);
  // Must be set before decode_parameters(), which takes the form parameters from it.
  info.post_body = p.take_body();
  info.decode_parameters();
  return info;
}

TEST(HttpRequestInfo, TargetUriDocumentAndQuery) {
  struct Case {
    // uri keeps the escapes as sent, while document is decoded once: %20 becomes a blank, a plus
    // stays a plus, and broken escapes such as %zz stay as text. Dot segments are kept in both.
    // The first question mark ends the path, so "q=1?2" is all query. An absolute target keeps its
    // scheme and host in uri but not in document.
    std::string target, uri, document, query;
  } cases[] = {
      {"/", "/", "/", ""},
      {"/a%20b/c+d?x=1", "/a%20b/c+d", "/a b/c+d", "x=1"},
      {"/a/../b%2F%2e%2e/x?q=1?2", "/a/../b%2F%2e%2e/x", "/a/../b/../x", "q=1?2"},
      {"/%zz%4", "/%zz%4", "/%zz%4", ""},
      {"/%C3%A4.html", "/%C3%A4.html", "/\xC3\xA4.html", ""},
      {"http://example.org:8080/p%41th?z", "http://example.org:8080/p%41th", "/pAth", "z"},
  };
  for (const auto& c : cases) {
    HttpRequestInfo r;
    r.set_target(c.target);
    EXPECT_EQ(r.uri, c.uri) << c.target;
    EXPECT_EQ(r.document, c.document) << c.target;
    EXPECT_EQ(r.query_params, c.query) << c.target;
  }
}

TEST(HttpRequestInfo, FieldsFromTheWire) {
  auto r = parse(
      "POST /api?action=x&y=%C3%A4 HTTP/1.1\r\nHost: gw.example:9989\r\n"
      "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\nContent-Length: 28\r\n"
      "Cookie: IDHTTPSESSIONID=ABC; theme=\"dark\"\r\nCookie: more=1\r\n"
      "Authorization: Basic dXNlcjpwYTpzcw==\r\n\r\n"
      "user=a+b&password=p%26w&solo");
  EXPECT_EQ(r.command, "POST");
  EXPECT_EQ(r.command_type, HttpCommandType::post);
  EXPECT_EQ(r.raw_http_command, "POST /api?action=x&y=%C3%A4 HTTP/1.1");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.host, "gw.example:9989");
  EXPECT_EQ(r.content_type, "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_EQ(r.content_length, 28);
  EXPECT_EQ(r.form_params, "user=a+b&password=p%26w&solo");
  // Form parameters come first, then the query, joined by an ampersand. The text is still encoded
  // here.
  EXPECT_EQ(r.unparsed_params, "user=a+b&password=p%26w&solo&action=x&y=%C3%A4");
  // In parameters a plus means a blank, unlike in document. Splitting comes before decoding, so
  // the %26 in the password becomes part of the value and does not start a new parameter.
  EXPECT_EQ(r.param("user"), "a b");
  EXPECT_EQ(r.param("password"), "p&w");
  EXPECT_EQ(r.param("y"), "\xC3\xA4");
  // user, password, solo, action and y, in that order. A name without "=" still gets its own
  // entry.
  ASSERT_EQ(r.params.size(), 5u);
  EXPECT_EQ(r.params[2].first, "solo");
  EXPECT_EQ(r.cookie("IDHTTPSESSIONID"), "ABC");
  EXPECT_EQ(r.cookie("theme"), "dark");
  EXPECT_EQ(r.cookie("more"), "1");
  std::string scheme, data;
  // Only the first colon separates user from password, so the password may hold colons itself.
  EXPECT_TRUE(r.parse_basic_authorization(scheme, data));
  EXPECT_TRUE(r.auth_exists);
  EXPECT_EQ(r.auth_username, "user");
  EXPECT_EQ(r.auth_password, "pa:ss");
}

TEST(HttpRequestInfo, UnparsedParamsByKind) {
  struct Case {
    // The query counts for any of these methods, the body only for a POST with the form content
    // type.
    std::string wire, unparsed;
  } cases[] = {
      {"GET /api?LogMeOut HTTP/1.1\r\n\r\n", "LogMeOut"},
      {"POST /api HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=1", "a=1"},
      // A JSON body is not form data.
      {"POST /api?q=1 HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", "q=1"},
      // Only POST bodies are form parameters.
      {"PUT /api HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.wire).unparsed_params, c.unparsed) << c.wire;
}

TEST(HttpRequestInfo, OtherAuthorizationSchemesAreLeftToTheCaller) {
  auto r = parse("GET / HTTP/1.1\r\nAuthorization: Bearer  abc.def \r\n\r\n");
  // Both are filled even when the call returns false, with the blanks around the data removed, so
  // the caller can handle the scheme.
  std::string scheme, data;
  EXPECT_FALSE(r.parse_basic_authorization(scheme, data));
  EXPECT_EQ(scheme, "Bearer");
  EXPECT_EQ(data, "abc.def");
  EXPECT_FALSE(r.auth_exists);
}

TEST(HttpRequestInfo, FilledWithoutAWire) {
  // As an HTTP/2 stream fills it: pseudo-headers become fields.
  HttpRequestInfo r;
  r.set_command("POST");
  r.raw_http_command = "POST /api?x=1 HTTP/2";
  r.version = "HTTP/2";
  r.version_major = 2;
  r.version_minor = 0;
  r.set_target("/api?x=1");
  // Set before process_headers() and with no host field in the list, so it must survive that call.
  r.host = "localhost:9989";
  r.raw_headers.add("content-type", "application/x-www-form-urlencoded");
  r.raw_headers.add("cookie", "a=1");
  r.raw_headers.add("cookie", "b=2");
  // No content-length field is given: the body counts as form data without one.
  r.post_body = "walogin1=1";
  r.process_headers();
  r.decode_parameters();
  EXPECT_EQ(r.host, "localhost:9989");
  EXPECT_EQ(r.unparsed_params, "walogin1=1&x=1");
  EXPECT_EQ(r.cookie("b"), "2");
  EXPECT_EQ(r.document, "/api");
}

TEST(HttpRequestInfo, HeadFieldsTakeTheFirstOfEachAndEveryCookie) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> fields;
    // Stands for an authority already known before the fields are read. When it is not empty, a
    // Host field does not replace it.
    std::string host_before;
    std::string host, type;
    // -1 means no usable length. The first Content-Length decides even when it is unusable: "12x"
    // followed by "5" gives -1, not 5. The limit is 18 digits, which always fit in int64_t; the
    // 19-digit row is refused although its value would fit.
    int64_t length;
    std::string cookies;  // name=value;...
  } cases[] = {
      {"none", {}, "", "", "", -1, ""},
      {"first of each, any case, trimmed",
       {{"HOST", " a.example "}, {"content-type", "text/plain"}, {"Content-Length", "12"}, {"Host", "b.example"},
        {"CONTENT-TYPE", "text/html"}, {"content-length", "99"}},
       "", "a.example", "text/plain", 12, ""},
      {"authority kept over Host", {{"host", "b.example"}}, "a.example", "a.example", "", -1, ""},
      {"length not a number", {{"content-length", "12x"}, {"content-length", "5"}}, "", "", "", -1, ""},
      {"length too long", {{"content-length", "1234567890123456789"}}, "", "", "", -1, ""},
      {"length at the limit", {{"content-length", "123456789012345678"}}, "", "", "", 123456789012345678, ""},
      {"every cookie line", {{"cookie", "a=1; b=2"}, {"x-cookie", "z=9"}, {"Cookie", "c=3"}}, "", "", "", -1,
       "a=1;b=2;c=3;"},
      {"near names ignored", {{"hosts", "x"}, {"content-typ", "y"}, {"cookies", "d=4"}}, "", "", "", -1, ""},
  };
  for (const auto& c : cases) {
    HttpRequestInfo r;
    r.host = c.host_before;
    for (const auto& [n, v] : c.fields) r.raw_headers.add(n, v);
    r.process_headers();
    EXPECT_EQ(r.host, c.host) << c.what;
    EXPECT_EQ(r.content_type, c.type) << c.what;
    EXPECT_EQ(r.content_length, c.length) << c.what;
    std::string cookies;
    // Joined in stored order, so one comparison checks names, values, count and order.
    for (const auto& [n, v] : r.cookies) cookies += n + "=" + v + ";";
    EXPECT_EQ(cookies, c.cookies) << c.what;
  }
}

}  // namespace
}  // namespace plat
