/*
 * Checks the helpers that classify HTTP requests, match masks, take URLs apart and handle
 * length-prefixed stream content. A request is a list of header lines: Lines cuts a raw block into
 * them, while other rows give the list directly, with HTTP/2 fields as "name=value". Requests()
 * pairs such lists with the results expected from the helpers, and CapturedRequests runs the
 * table, so a new request is covered by one more row. The other tests use small tables or single
 * calls for edge cases, such as where a helper throws EConvertError and where it returns an empty
 * string or -1.
 */
#include "websockets/core/protocol/qirWebSocket_Helpers.h"

#include <gtest/gtest.h>

#include "websockets/core/protocol/qirBase_Helpers.h"

namespace qir {
namespace {

// The header block's lines up to the empty line, without CR LF.
THeaderLines Lines(std::string_view block) {
  // Each pass takes the text before the next CR LF as one line. "A\r\nB\r\n\r\nx=1" gives "A" and
  // "B"; the empty line ends the loop, so a body after it does not become a header.
  THeaderLines out;
  while (!block.empty()) {
    const size_t e = block.find("\r\n");
    std::string_view line = block.substr(0, e);
    if (line.empty()) break;
    out.emplace_back(line);
    // Without a closing CR LF the rest of the block was the last line. Leaving here matters: for
    // npos, e + 2 wraps around to 1, and the loop would go on cutting off one character at a time.
    if (e == std::string_view::npos) break;
    block.remove_prefix(e + 2);
  }
  return out;
}

// Header blocks as real clients sent them (curl 7.88.1, python3-websockets
// 10.4), a Chromium WebSocket handshake of the usual form, and HTTP/2
// requests as "name=value" lists.
struct Request {
  const char* name;
  THeaderLines headers;
  // The rows are positional initialisers, so their order is the order of these fields: seven
  // flags, six strings, then the length. Swapping two flags would still compile and silently
  // change what the rows mean.
  bool http1, upgrade, sse, xhr, protocol, has_auth, has_basic;
  // Filled for HTTP/1 GET rows only. POST and HTTP/2 rows expect an empty string here although
  // their path is known.
  const char* uri;
  // The part after the "?", so "b=1" for "/a?b=1", and empty when there is none.
  const char* query;
  // Expected for GET and POST and for the HTTP/2 ":path" field. The query stays attached, so
  // "/a?b=1" comes back whole.
  const char* path;
  // Empty unless the method is POST; an HTTP/2 ":method=post" in lower case does not count as one.
  const char* post_uri;
  const char* basic;
  // The token after the scheme word, whose case does not matter: "authorization=bearer tok123"
  // gives "tok123".
  const char* bearer;
  // -1 stands for a request without Content-Length, which keeps it apart from a real length of 0.
  int64_t content_length;
};

// Several rows turn on one detail that must flip a result. "Accept: text/event-stream, text/html"
// is not an event stream, but the upper-case header with that type alone is.
// "Proxy-Authorization", or the word "Authorization" inside the request line, must not count as
// the header. A path with /qir/xhr/ needs POST to count as XHR. The last row has no lines at all
// and requires the helpers to cope with an empty list.
std::vector<Request> Requests() {
  return {
      {"curl GET",
       Lines("GET /a?b=1 HTTP/1.1\r\nHost: 127.0.0.1:55705\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n"), true,
       false, false, false, false, false, false, "/a?b=1", "b=1", "/a?b=1", "", "", "", -1},
      {"curl POST form to /qir/xhr/",
       Lines("POST /qir/xhr/abc HTTP/1.1\r\nHost: 127.0.0.1:36905\r\nUser-Agent: curl/7.88.1\r\nAccept: "
             "*/*\r\nContent-Length: 3\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\nx=1"),
       true, false, false, true, false, false, false, "", "", "/qir/xhr/abc", "/qir/xhr/abc", "", "", 3},
      {"curl -u user:p\u00e4ss",
       Lines("GET /secure HTTP/1.1\r\nHost: 127.0.0.1:48875\r\nAuthorization: Basic dXNlcjpww6Rzcw==\r\nUser-Agent: "
             "curl/7.88.1\r\nAccept: */*\r\n\r\n"),
       true, false, false, false, false, true, true, "/secure", "", "/secure", "", "user:p??ss", "", -1},
      {"curl bearer",
       Lines("GET /api HTTP/1.1\r\nHost: 127.0.0.1:40961\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\nAuthorization: "
             "Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig\r\n\r\n"),
       true, false, false, false, false, true, false, "/api", "", "/api", "", "", "eyJhbGciOiJIUzI1NiJ9.e30.sig", -1},
      {"curl Proxy-Authorization is not Authorization",
       Lines("GET /x HTTP/1.1\r\nHost: 127.0.0.1:58589\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n"
             "Proxy-Authorization: Basic cHJveHk6c2VjcmV0\r\n\r\n"),
       true, false, false, false, false, false, false, "/x", "", "/x", "", "", "", -1},
      {"curl event stream",
       Lines("GET /events HTTP/1.1\r\nHost: 127.0.0.1:45631\r\nUser-Agent: curl/7.88.1\r\nAccept: "
             "text/event-stream\r\n\r\n"),
       true, false, true, false, false, false, false, "/events", "", "/events", "", "", "", -1},
      {"curl -0 (HTTP/1.0)",
       Lines("GET /old HTTP/1.0\r\nHost: 127.0.0.1:37711\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n"), true,
       false, false, false, false, false, false, "/old", "", "/old", "", "", "", -1},
      {"python3-websockets handshake",
       Lines("GET /chat HTTP/1.1\r\nHost: 127.0.0.1:39007\r\nUpgrade: websocket\r\nConnection: "
             "Upgrade\r\nSec-WebSocket-Key: GMyXWXEziV/mqUPuf0cTgA==\r\nSec-WebSocket-Version: "
             "13\r\nSec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\nUser-Agent: "
             "Python/3.11 websockets/10.4\r\n\r\n"),
       true, true, false, false, false, false, false, "/chat", "", "/chat", "", "", "", -1},
      {"Chromium handshake",
       Lines("GET /qir?room=1 HTTP/1.1\r\nHost: localhost:9989\r\nConnection: Upgrade\r\nPragma: "
             "no-cache\r\nCache-Control: no-cache\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 "
             "(KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36\r\nUpgrade: websocket\r\nOrigin: "
             "http://localhost:9989\r\nSec-WebSocket-Version: 13\r\nAccept-Encoding: gzip, deflate, "
             "br\r\nAccept-Language: de-DE,de;q=0.9\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n"),
       true, true, false, false, false, false, false, "/qir?room=1", "room=1", "/qir?room=1", "", "", "", -1},
      {"lower-case get with upgrade in any case",
       {"get /ws HTTP/1.1", "host: h", "upgrade: WebSocket"},
       true,
       true,
       false,
       false,
       false,
       false,
       false,
       "/ws",
       "",
       "/ws",
       "",
       "",
       "",
       -1},
      {"request line mentions Authorization",
       {"GET /?h=Authorization: Basic%20eA== HTTP/1.1", "Host: h"},
       true,
       false,
       false,
       false,
       false,
       false,
       false,
       "/?h=Authorization: Basic%20eA==",
       "h=Authorization: Basic%20eA==",
       "/?h=Authorization: Basic%20eA==",
       "",
       "",
       "",
       -1},
      {"Accept listing more types is not an event stream",
       {"GET /e HTTP/1.1", "Accept: text/event-stream, text/html"},
       true,
       false,
       false,
       false,
       false,
       false,
       false,
       "/e",
       "",
       "/e",
       "",
       "",
       "",
       -1},
      {"Accept upper case alone is an event stream",
       {"GET /e HTTP/1.1", "ACCEPT: TEXT/EVENT-STREAM"},
       true,
       false,
       true,
       false,
       false,
       false,
       false,
       "/e",
       "",
       "/e",
       "",
       "",
       "",
       -1},
      {"POST /qir/protocol/",
       {"POST /qir/protocol/chat HTTP/1.1", "Content-Length:  12 "},
       true,
       false,
       false,
       false,
       true,
       false,
       false,
       "",
       "",
       "/qir/protocol/chat",
       "/qir/protocol/chat",
       "",
       "",
       12},
      {"HTTP/2 POST to xhr",
       {":method=POST", ":scheme=https", ":path=/app/qir/xhr/1", ":authority=h", "content-length=5",
        "authorization=bearer tok123"},
       false,
       false,
       false,
       true,
       false,
       true,
       false,
       "",
       "",
       "/app/qir/xhr/1",
       "/app/qir/xhr/1",
       "",
       "tok123",
       5},
      {"HTTP/2 protocol request",
       {":method=POST", ":path=/x/qir/protocol/p"},
       false,
       false,
       false,
       false,
       true,
       false,
       false,
       "",
       "",
       "/x/qir/protocol/p",
       "/x/qir/protocol/p",
       "",
       "",
       -1},
      {"HTTP/2 method in lower case is not POST",
       {":method=post", ":path=/app/qir/xhr/1"},
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       "",
       "",
       "/app/qir/xhr/1",
       "",
       "",
       "",
       -1},
      {"HTTP/2 GET from curl --http2-prior-knowledge",
       {":method=GET", ":path=/", ":scheme=http", ":authority=127.0.0.1:8080", "user-agent=curl/7.88.1", "accept=*/*"},
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       "",
       "",
       "/",
       "",
       "",
       "",
       -1},
      {"no request line", {}, false, false, false, false, false, false, false, "", "", "", "", "", "", -1},
  };
}

TEST(RequestTests, CapturedRequests) {
  for (const auto& r : Requests()) {
    // Names the row in a failure message, since the expectations below do not print it.
    SCOPED_TRACE(r.name);
    const auto& h = r.headers;
    EXPECT_EQ(IsHTTP1Request(h), r.http1);
    EXPECT_EQ(IsWebSocketUpgrade(h), r.upgrade);
    EXPECT_EQ(IsEventStreamRequest(h), r.sse);
    // XHR and protocol requests are told apart by path, "/qir/xhr/" against "/qir/protocol/". The
    // segment may stand deeper, as in "/app/qir/xhr/1".
    EXPECT_EQ(IsXHRRequest(h), r.xhr);
    EXPECT_EQ(IsProtocolRequest(h), r.protocol);
    EXPECT_EQ(HasAuthorization(h), r.has_auth);
    // A bearer header satisfies HasAuthorization but not this check, so the two are not
    // interchangeable.
    EXPECT_EQ(HasBasicAuthorization(h), r.has_basic);
    EXPECT_EQ(GetRequestURI(h), r.uri);
    EXPECT_EQ(GetRequestQuery(h), r.query);
    EXPECT_EQ(GetRequestPath(h), r.path);
    EXPECT_EQ(GetPOSTRequestURI(h), r.post_uri);
    EXPECT_EQ(GetBasicAuthorization(h), r.basic);
    EXPECT_EQ(GetBearerToken(h), r.bearer);
    EXPECT_EQ(GetContentLength(h), r.content_length);
    // This and the next check are false for the whole table, so they have no column. Requests that
    // satisfy them are tested in PrefaceAndPolicyAndLibraryPaths.
    EXPECT_FALSE(IsPolicyFileRequest(h));
    EXPECT_FALSE(IsAuthURL(h));
  }
}

TEST(RequestTests, PrefaceAndPolicyAndLibraryPaths) {
  // The explicit length keeps the zero bytes: 24 bytes of preface and 4 more make 28. Built from
  // the literal alone, the string would end at the first "\x00".
  const std::string preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x12\x04", 28);  // curl's first bytes
  EXPECT_TRUE(IsHttp2Preface(preface));
  // One byte short of the 24: the final LF is missing, so a partly received preface is not
  // recognised yet.
  EXPECT_FALSE(IsHttp2Preface(preface.substr(0, 23)));
  EXPECT_FALSE(IsHttp2Preface("pri * http/2.0\r\n\r\nsm\r\n\r\n"));
  EXPECT_TRUE(IsPolicyFileRequest({"<policy-file-request/>"}));
  // The policy request is compared with regard to case, unlike header names.
  EXPECT_FALSE(IsPolicyFileRequest({"<POLICY-FILE-REQUEST/>"}));

  EXPECT_TRUE(IsRequestAuthSession({"GET /qir/req/auth/session/abc HTTP/1.1"}));
  EXPECT_TRUE(IsAuthURL({"GET /qir/auth/url/x HTTP/1.1"}));
  // The method may be in lower case, but it has to be GET, as the POST below shows.
  EXPECT_TRUE(IsAuthSession({"get /qir/auth/session/x HTTP/1.1"}));
  EXPECT_FALSE(IsAuthSession({"POST /qir/auth/session/x HTTP/1.1"}));

  // Takes the request line itself, not the header list. The result starts after the last slash and
  // keeps the query.
  EXPECT_EQ(GetRequestDocument("GET /a?b=1 HTTP/1.1"), "a?b=1");
  EXPECT_EQ(GetRequestDocument("GET /dir/sub/file.js HTTP/1.1"), "file.js");
  EXPECT_EQ(GetRequestDocument(""), "");
  EXPECT_EQ(GetRequestDocument("GET /no-version"), "");  // no " HTTP": empty, no raise
  EXPECT_EQ(GetRequestURI({"GET /x http/1.1"}), "");     // " HTTP" is searched case-sensitively
  EXPECT_EQ(GetBearerToken({"GET / HTTP/1.1", "authorization: bearer abc"}), "abc");
  // The whole header name has to match; a longer name that merely ends in "Authorization" is
  // another header.
  EXPECT_EQ(GetBearerToken({"GET / HTTP/1.1", "Proxy-Authorization: Bearer abc"}), "");

  const THeaderLines get = {"GET /qir/files/app.js HTTP/1.1", "Host: h"};
  // The path is given without outer slashes here, while MatchesRequestPath below gets it with
  // both.
  EXPECT_TRUE(RequestLineMatchesPath(get, "qir/files"));
  EXPECT_FALSE(RequestLineMatchesPath(get, "other"));
  EXPECT_TRUE(MatchesRequestPath(get, "/qir/files/", "GET"));
  EXPECT_FALSE(MatchesRequestPath(get, "/qir/files/", "POST"));
  // In the HTTP/2 form the method argument does not decide: ":method=GET" matches although "PUT"
  // is asked for. The path may also carry a prefix, here "/a".
  EXPECT_TRUE(MatchesRequestPath({":method=GET", ":path=/a/qir/files/x"}, "/qir/files/", "PUT"));
}

TEST(RequestTests, ContentLengthIsBoundedAndStrict) {
  struct Case {
    const char* line;
    int64_t want;  // -2: raises
  };
  // A recognised header with a bad value throws, while a name other than "Content-Length" directly
  // before the colon counts as no header, hence -1 for "X-Content-Length" and "Content-Length :
  // 5". The largest int64_t is still accepted, and one more throws instead of wrapping.
  const Case cases[] = {
      {"Content-Length: 0", 0},
      {"content-length:42", 42},
      {"Content-Length: 9223372036854775807", INT64_MAX},
      {"Content-Length: 9223372036854775808", -2},
      {"Content-Length: -1", -2},
      {"Content-Length: 1x", -2},
      {"Content-Length: ", -2},
      {"Content-Length: 0x10", -2},
      {"X-Content-Length: 5", -1},
      {"Content-Length : 5", -1},
  };
  for (const auto& c : cases) {
    const THeaderLines h = {"POST / HTTP/1.1", c.line};
    if (c.want == -2)
      EXPECT_THROW(GetContentLength(h), EConvertError) << c.line;
    else
      EXPECT_EQ(GetContentLength(h), c.want) << c.line;
  }
  // The "name=value" form is held to the same rule: a negative length throws.
  EXPECT_THROW(GetContentLength({":method=POST", "content-length=-5"}), EConvertError);
}

TEST(Masks, Matching) {
  struct Case {
    const char* text;
    const char* mask;
    bool want;
  };
  // A mask must cover the whole text, without regard to case. "*" stands for a run of characters
  // that may be empty, so "HTTP/1." matches "*HTTP/1.*". "?" stands for exactly one, so "ac" fails
  // "a?c", and "m*iss*pi?" fails on "mississippi" because nothing is left after "pi".
  const Case cases[] = {
      {"GET / HTTP/1.1", "GET *", true},
      {"get / HTTP/1.1", "GET *", true},
      {"GET", "GET *", false},
      {"GETX / HTTP/1.1", "GET *", false},
      {"GET / HTTP/1.0", "*HTTP/1.*", true},
      {"", "*", true},
      {"", "", true},
      {"a", "", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"abxbcd", "*b?d", true},
      {"xaaab", "*a*b", true},
      {"mississippi", "m*iss*ppi", true},
      {"mississippi", "m*iss*pi?", false},
      {"abc", "***", true},
      {"abc", "ab**", true},
      {"Accept: Text/Event-Stream", "accept: text/event-stream", true},
      {"Accept: text/event-stream;q=1", "Accept: text/event-stream", false},
      {"GET / http/1.1", "*HTTP/1.*", true},
      {"HTTP/1.", "*HTTP/1.*", true},
      {"GET / HTTP/2.0", "*HTTP/1.*", false},
      {"x", "**", true},
      {"HTTP/1.1", "*HTTP/?.*", true},
  };
  for (const auto& c : cases) EXPECT_EQ(TextMatchesMask(c.text, c.mask), c.want) << c.text << " ~ " << c.mask;

  // A long line from the network against a mask with many stars: a
  // backtracking matcher takes exponential time here; this one is linear per
  // star.
  const std::string line(200000, 'a');
  // The line has no "b", so no placing of the stars can succeed, which is the costly case. The
  // next call appends the "b" that lets the same mask match.
  EXPECT_FALSE(TextMatchesMask(line, "*a*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(TextMatchesMask(line + "b", "*a*a*a*a*a*a*a*a*a*a*b"));
}

TEST(Urls, ParseWebSocketUrl) {
  struct Case {
    const char* value;
    bool ok;
    const char* scheme;
    const char* host;
    bool tls;
    int port;
  };
  const Case cases[] = {
      {"wss://h:8443", true, "websocket", "h", true, 8443},
      {"ws://h", true, "websocket", "h", false, 80},
      {"WSS://h", true, "websocket", "h", true, 443},
      {"https://example.com", true, "http", "example.com", true, 443},
      {"http://example.com:8080", true, "http", "example.com", false, 8080},
      {"ftp://h", true, "", "h", false, 0},
      {"ftp://h:21", true, "", "h", false, 21},
      {"nocolon", false, "", "", false, 0},
  };
  for (const auto& c : cases) {
    // No row expects "x", nor the -1 given to port, so an output that the function leaves unset
    // shows up as a mismatch.
    std::string scheme = "x", host = "x";
    bool tls = false;
    int port = -1;
    EXPECT_EQ(ParseWebSocketUrl(c.value, scheme, host, tls, port), c.ok) << c.value;
    // After a failure only the return value is checked; the outputs are left open.
    if (!c.ok) continue;
    EXPECT_EQ(scheme, c.scheme) << c.value;
    EXPECT_EQ(host, c.host) << c.value;
    EXPECT_EQ(tls, c.tls) << c.value;
    EXPECT_EQ(port, c.port) << c.value;
  }
  std::string s, h;
  bool tls;
  int port;
  // A port that is present must be a whole number in range, or the call throws instead of
  // returning false. A path behind the port is refused, an empty port does not fall back to 80,
  // and 70000 is above 65535.
  EXPECT_THROW(ParseWebSocketUrl("ws://h:80/path", s, h, tls, port), EConvertError);
  EXPECT_THROW(ParseWebSocketUrl("ws://h:", s, h, tls, port), EConvertError);
  EXPECT_THROW(ParseWebSocketUrl("ws://h:70000", s, h, tls, port), EConvertError);
}

TEST(Urls, ParseURL) {
  struct Case {
    const char* url;
    const char *protocol, *host, *port, *path, *params;
  };
  // The pieces come back without their delimiters: no "?" before the parameters, no brackets
  // around "::1". User info and fragment are dropped. A missing port stays empty, whereas
  // ParseWebSocketUrl fills in a default. A URL that starts with a slash has neither protocol nor
  // host.
  const Case cases[] = {
      {"https://user:pw@example.com:8443/a/b/doc.html?x=1&y=2#frag", "https", "example.com", "8443", "/a/b/doc.html",
       "x=1&y=2"},
      {"http://example.com", "http", "example.com", "", "", ""},
      {"http://[::1]:9989/cb?code=1", "http", "::1", "9989", "/cb", "code=1"},
      {"/local/path?q", "", "", "", "/local/path", "q"},
  };
  for (const auto& c : cases) {
    std::string protocol = "x", host = "x", port = "x", path = "x", params = "x";
    ParseURL(c.url, &protocol, &host, &port, &path, &params);
    EXPECT_EQ(protocol, c.protocol) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
    EXPECT_EQ(params, c.params) << c.url;
  }
  std::string only_host;
  // A null pointer means that the caller does not want that piece.
  ParseURL("ws://h:1/p", nullptr, &only_host, nullptr, nullptr, nullptr);
  EXPECT_EQ(only_host, "h");
}

TEST(Packing, RoundTripAndMalformedLengths) {
  plat::MemoryStream s;
  // Writes the length as ten decimal digits, then the text, and leaves the position at 0 so that
  // UnpackLengthPrefixed can follow at once.
  PackLengthPrefixed("abc", s);
  EXPECT_EQ(s.bytes(), "0000000003abc");
  EXPECT_EQ(s.position(), 0u);
  EXPECT_EQ(UnpackLengthPrefixed(s), "abc");
  EXPECT_EQ(s.size(), 0u);

  s.assign(std::string("\x01\x02payload", 9));
  // Content already in the stream is kept behind the new prefix: 10 digits, 6 bytes of "{GUID}"
  // and 9 of payload make the 25 bytes below. Unpacking takes the first 16 away again.
  PackLengthPrefixed("{GUID}", s);
  EXPECT_EQ(s.bytes(), std::string("0000000006{GUID}\x01\x02payload", 25));
  EXPECT_EQ(UnpackLengthPrefixed(s), "{GUID}");
  EXPECT_EQ(s.bytes(), std::string("\x01\x02payload", 9));
  EXPECT_EQ(s.position(), 0u);

  PackLengthPrefixed("", s);  // empty text: ten zeros, then the payload
  EXPECT_EQ(s.bytes().substr(0, 10), "0000000000");

  // Anything that is not a usable length: "" and the content stays.
  for (const std::string& bad :
       {std::string("0000000000rest"), std::string("-000000003abc"), std::string("00000x0003abc"),
        std::string("0000000009abc"), std::string("9999999999"), std::string("12345"), std::string("")}) {
    plat::MemoryStream m(bad);
    EXPECT_EQ(UnpackLengthPrefixed(m), "") << bad;
    EXPECT_EQ(m.bytes(), bad);
    // With ten bytes or more the position ends behind the length field, even when the field is
    // bad; for "0000000000rest" that is the start of "rest". "12345" and "" are too short to hold
    // the field and leave it at 0.
    EXPECT_EQ(m.position(), bad.size() >= 10 ? 10u : 0u) << bad;
  }
}

}  // namespace
}  // namespace qir
