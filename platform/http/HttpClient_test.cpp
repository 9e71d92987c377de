/*
 * Runs HttpClient against a scripted loopback server, then checks HttpUrl parsing without a
 * network. A test hands ScriptServer a function that turns a received request into raw answer
 * bytes, so broken framing, early closes and redirects can be produced exactly. The server records
 * a request once it has read it in full and before it answers, and tests read that record back
 * through seen() to check what was sent and on which connection. Handlers append to the record
 * while the test reads it, so access goes through a mutex.
 */
#include "platform/http/HttpClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>

#include "platform/net/NetTestKit.h"
#include "platform/net/TcpServer.h"

namespace plat {
namespace {

// A server that reads each request head (and a Content-Length body) and
// writes whatever the script answers, byte for byte; an answer ending in
// "\x00CLOSE" closes the connection after it.
struct Seen {
  std::string head, body;
  int connection = 0;  // ordinal of the connection that carried it
};
class ScriptServer {
 public:
  using Script = std::function<std::string(const Seen&)>;
  // Port 0 asks the system for a free port, so servers can run side by side; the real number is
  // known only after start() and is read back from the active bindings.
  explicit ScriptServer(Script script) : script_(std::move(script)) {
    TcpServerOptions o;
    o.bindings = {{"127.0.0.1", 0, IpVersion::V4}};
    o.on_execute = [this](ServerContext& c) {
      auto& io = c.connection();
      io.set_read_timeout(5000);
      // Ordinals start at 1 and belong to the connection, not the request, so equal values in two
      // Seen records mean the connection was reused.
      const int id = ++connections_;
      for (;;) {
        Seen s;
        s.connection = id;
        std::size_t len = 0;
        try {
          for (;;) {
            std::string line = io.read_line();
            if (line.empty()) break;
            // The match is case-sensitive and must start the line; 15 is the length of
            // "Content-Length:", and stoul skips the blank after it, so "Content-Length: 4" gives
            // 4.
            if (line.rfind("Content-Length:", 0) == 0) len = std::stoul(line.substr(15));
            // Lines are joined with a bare "\n", which is why expectations on head look for "\n"
            // and not CRLF.
            s.head += line + "\n";
          }
          if (len) io.read_bytes(s.body, len);
        } catch (...) {
          // A failed read, such as the client dropping its kept connection, ends the handler
          // quietly, and a request read only in part is never recorded.
          io.disconnect();
          return;
        }
        {
          // Recording comes before the answer is written, so a client that has its answer can rely
          // on finding its request in seen(). The lock is released before the script runs.
          std::lock_guard g(mu_);
          seen_.push_back(s);
        }
        std::string answer = script_(s);
        // The size test comes first because size() - 6 would wrap around for a shorter answer.
        const bool close = answer.size() >= 6 && answer.compare(answer.size() - 6, 6, std::string("\0CLOSE", 6)) == 0;
        if (close) answer.resize(answer.size() - 6);
        io.write(answer);
        if (close) {
          io.disconnect();
          return;
        }
      }
    };
    server_ = std::make_unique<TcpServer>(o);
    server_->start();
    port_ = server_->active_bindings().front().port;
  }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy made under the lock, so the caller can walk it while handlers go on adding.
  std::vector<Seen> seen() {
    std::lock_guard g(mu_);
    return seen_;
  }
  uint16_t port() const { return port_; }

 private:
  Script script_;
  std::unique_ptr<TcpServer> server_;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<Seen> seen_;
};
// The length is passed explicitly because the marker starts with a NUL; built from the pointer
// alone, the string would be empty.
const std::string kClose("\0CLOSE", 6);

// Each row pairs raw answer bytes with the body expected, or with failure. "length short", for
// instance, announces 10 bytes, sends 5 and closes, while "chunked" joins chunks of 3 and 2 bytes
// into "abcde" and skips the extension and the trailer.
TEST(HttpClient, BodiesEndingEarlyAreErrors) {
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
    std::string body;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, "hello"},
      {"length short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello" + kClose, false, ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n",
       true, "abcde"},
      {"chunked no last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n" + kClose, false, ""},
      {"chunk short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc" + kClose, false, ""},
      // A size far beyond memory: streamed, never allocated; the close ends it.
      {"chunk huge", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffff\r\nabc" + kClose, false, ""},
      {"chunk size overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffffff\r\n" + kClose,
       false, ""},
      {"chunk size garbage", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + kClose, false, ""},
      {"chunk size line long",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1" + std::string(5000, ';') + kClose, false, ""},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\nabc" + kClose, false, ""},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd" + kClose, false,
       ""},
      {"same lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\n\r\nabc", true, "abc"},
      {"to close", "HTTP/1.0 200 OK\r\n\r\nuntil the end" + kClose, true, "until the end"},
      {"header line long", "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a') + "\r\n\r\n" + kClose, false, ""},
      {"no status", "garbage\r\n\r\n" + kClose, false, ""},
      {"closed before answer", kClose, false, ""},
      {"interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, "ok"},
  };
  // Each case gets its own server and client, so a connection left in the middle of an answer
  // cannot affect the next case.
  for (const auto& c : cases) {
    ScriptServer srv([&](const Seen&) { return c.answer; });
    HttpClient http;
    http.read_timeout_ms = 5000;
    if (c.ok) {
      EXPECT_EQ(http.request_url("GET", srv.url()).body, c.body) << c.name;
    } else {
      // NetError is the base of the HTTP errors, so a case does not pin down which kind of failure
      // is reported.
      EXPECT_THROW(http.request_url("GET", srv.url()), NetError) << c.name;
    }
  }
}

// HEAD and 304 answers announce 100 and 7 bytes that never come, and 204 gives no length at all. A
// client that waited for a body would hang or take the next answer's bytes for it, so the order of
// requests on one connection matters here.
TEST(HttpClient, NoBodyAnswersAndKeepAlive) {
  ScriptServer srv([](const Seen& s) -> std::string {
    if (s.head.rfind("HEAD", 0) == 0) return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    if (s.head.find("/204") != std::string::npos) return "HTTP/1.1 204 No Content\r\n\r\n";
    if (s.head.find("/304") != std::string::npos) return "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n";
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  });
  HttpClient http;
  EXPECT_EQ(http.request_url("HEAD", srv.url()).body, "");
  EXPECT_EQ(http.request_url("GET", srv.url("/204")).status, 204);
  EXPECT_EQ(http.request_url("GET", srv.url("/304")).status, 304);
  EXPECT_EQ(http.request_url("GET", srv.url()).body, "hi");
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& s : seen) EXPECT_EQ(s.connection, 1) << "one kept connection for all";
}

// The second and third requests find the kept connection already closed by the server and must
// still succeed on a new one. Three records for three calls show that no request was received
// twice.
TEST(HttpClient, StaleKeptConnectionIsReplacedOnce) {
  // Every answer closes after it, without telling the client.
  ScriptServer srv([](const Seen&) { return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + kClose; });
  HttpClient http;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http.request_url("GET", srv.url()).body, "ok");
  EXPECT_EQ(srv.seen().size(), 3u);
}

// The rows put the bad characters in the method, the URL, a custom header and a built-in field. "G
// ET" and "Bad Name" hold no CR or LF but have a blank where a token is required.
TEST(HttpClient, CrOrLfIsRefusedBeforeSending) {
  ScriptServer srv([](const Seen&) { return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"; });
  struct Case {
    std::string method, path, header, accept;
  } cases[] = {
      {"GET\r\nX: 1", "/", "", ""},
      {"GET", "/a\r\nX: 1", "", ""},
      {"GET", "/a\nb", "", ""},
      {"GET", "/", "X-A: 1\r\nX-B: 2", ""},
      {"GET", "/", "X-A: 1\nX-B: 2", ""},
      {"GET", "/", "", "text/html\rX: 1"},
      {"G ET", "/", "", ""},
      {"GET", "/", "Bad Name: 1", ""},
  };
  for (const auto& c : cases) {
    HttpClient http;
    if (!c.header.empty()) http.request.custom_headers.add_line(c.header);
    if (!c.accept.empty()) http.request.accept = c.accept;
    // srv.url() already ends in "/", so the path's own leading slash is cut off.
    EXPECT_THROW(http.request_url(c.method, srv.url() + c.path.substr(1)), HttpRequestError) << c.method << c.path;
  }
  EXPECT_TRUE(srv.seen().empty());
}

// The two servers differ only in port, which is enough to make them different origins. other is
// built first because srv's script needs its URL.
TEST(HttpClient, RedirectsStopAtTheMaximumAndKeepCredentialsHome) {
  ScriptServer other([](const Seen&) { return "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthere"; });
  const std::string to_other = other.url("/landed");
  ScriptServer srv([&](const Seen& s) -> std::string {
    if (s.head.find(" /loop") != std::string::npos)
      return "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n";
    if (s.head.find(" /away") != std::string::npos)
      return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + to_other + "\r\nContent-Length: 0\r\n\r\n";
    if (s.head.find(" /same") != std::string::npos)
      return "HTTP/1.1 301 Moved\r\nLocation: /home\r\nContent-Length: 3\r\n\r\nabc";
    return "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhome";
  });
  HttpClient http;
  http.handle_redirects = true;
  http.max_redirects = 3;
  EXPECT_THROW(http.request_url("GET", srv.url("/loop")), HttpRedirectError);
  EXPECT_EQ(srv.seen().size(), 4u);  // the first request and three redirects

  http.request.custom_headers.add("Authorization", "Bearer secret");
  http.request.custom_headers.add("Cookie", "sid=1");
  http.request.custom_headers.add("X-Keep", "1");
  // The redirect's own body "abc" must not show up in the result, and the hop stays on one origin,
  // so both credential lines are sent again.
  auto r = http.request_url("GET", srv.url("/same"));
  EXPECT_EQ(r.body, "home");
  EXPECT_NE(srv.seen().back().head.find("Authorization: Bearer secret"), std::string::npos);
  EXPECT_NE(srv.seen().back().head.find("Cookie: sid=1"), std::string::npos);

  // This hop changes origin: Authorization and Cookie must be gone, while the unrelated X-Keep
  // still travels.
  r = http.request_url("POST", srv.url("/away"), HttpBody::from_text("data", "text/plain"));
  EXPECT_EQ(r.body, "there");
  EXPECT_EQ(r.url, to_other);
  ASSERT_EQ(other.seen().size(), 1u);
  const auto landed = other.seen().front();
  EXPECT_EQ(landed.head.find("Authorization"), std::string::npos);
  EXPECT_EQ(landed.head.find("Cookie"), std::string::npos);
  EXPECT_NE(landed.head.find("X-Keep: 1"), std::string::npos);
  EXPECT_EQ(landed.head.rfind("POST /landed", 0), 0u) << "307 keeps method and body";
  EXPECT_EQ(landed.body, "data");

  // With redirects off, the 302 comes back as an ordinary answer; it is below 400, so no status
  // error is thrown.
  http.handle_redirects = false;
  EXPECT_EQ(http.request_url("GET", srv.url("/loop")).status, 302);
}

TEST(HttpClient, StatusErrorCarriesTheBody) {
  ScriptServer srv([](const Seen&) {
    return "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"error\":\"no\"}\n";
  });
  HttpClient http;
  std::string sunk;
  try {
    // The sink is given on purpose: an error body must land in the exception and leave the sink
    // untouched, so a caller saving to a file does not store an error page.
    http.request_url("GET", srv.url(), {}, [&](std::string_view p) { sunk.append(p); });
    FAIL();
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.body(), "{\"error\":\"no\"}\n");
    EXPECT_EQ(e.response().headers.value("Content-Type"), "application/json");
  }
  EXPECT_EQ(sunk, "");
  http.raise_status_errors = false;
  EXPECT_EQ(http.request_url("GET", srv.url()).body, "{\"error\":\"no\"}\n");
}

TEST(HttpClient, RequestBodiesAndVersions) {
  ScriptServer srv([](const Seen&) { return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"; });
  HttpClient http;
  std::istringstream stream("skip:the stream body");
  // Skips the five characters of "skip:", showing that a stream body starts at the current
  // position and not at the beginning.
  stream.seekg(5);
  http.request_url("PUT", srv.url("/s"), HttpBody::from_stream(stream, "application/octet-stream"));
  HttpMultipartForm form;
  form.add_field("a", "1");
  form.add_file("f", "x\"y.txt", "content");
  http.request_url("POST", srv.url("/m"), HttpBody::from_form(form));
  http.version = HttpProtocolVersion::Http1_0;
  http.request_url("DELETE", srv.url("/d"));
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, "the stream body");
  EXPECT_NE(seen[1].head.find("multipart/form-data; boundary=" + form.boundary()), std::string::npos);
  // The quote in the file name must arrive as %22, since a raw one would end the filename
  // parameter early.
  EXPECT_NE(seen[1].body.find("filename=\"x%22y.txt\"\r\nContent-Type: application/octet-stream\r\n\r\ncontent\r\n"),
            std::string::npos);
  EXPECT_EQ(seen[2].head.rfind("DELETE /d HTTP/1.0\nHost: 127.0.0.1:", 0), 0u);
  // HTTP/1.0 closes by default, so keeping the connection has to be asked for explicitly.
  EXPECT_NE(seen[2].head.find("Connection: keep-alive"), std::string::npos);
}

TEST(HttpUrl, ParseAndResolve) {
  auto u = HttpUrl::parse("HTTPS://User@Example.org:8443/a/b?x=1#frag");
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.host, "Example.org");
  EXPECT_EQ(u.port, 8443);
  EXPECT_EQ(u.target, "/a/b?x=1");
  // A relative reference replaces the last segment and drops the old query: "/a/b?x=1" with "c"
  // gives "/a/c".
  EXPECT_EQ(u.resolve("c").target, "/a/c");
  EXPECT_EQ(u.resolve("/z").target, "/z");
  EXPECT_EQ(u.resolve("//other/p").host, "other");
  // A reference with its own host keeps only the scheme, so the port is the https default 443 and
  // not the base's 8443.
  EXPECT_EQ(u.resolve("//other/p").port, 443);
  EXPECT_EQ(HttpUrl::parse("http://[::1]/").host_port(), "[::1]");
  // In order: unsupported scheme, empty host, port zero, port above 65535, blank in the path, no
  // scheme.
  for (const char* bad : {"ftp://x/", "http://", "http://h:0/", "http://h:70000/", "http://h/a b", "nourl"})
    EXPECT_THROW(HttpUrl::parse(bad), HttpRequestError) << bad;
}

}  // namespace
}  // namespace plat
