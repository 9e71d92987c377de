// The HTTP server's read loop: the classification table as a pure function,
// then the loop on the platform TCP/HTTP engine against curl, python3 and
// raw sockets.
#include "websockets/server/qirWebSocket_Server_HTTPLoop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/http/HttpServer.h"
#include "testing/NetTestKit.h"
#include "testing/ServerTestKit.h"

namespace qir {
namespace {

using C = THTTPServerCase;
using testkit::Shell;

// A row's `from` stands for the point where the loop resumes after a tentative case declined. The
// session path with no options shows it: asked from the start it is hscBuiltInFiles, because every
// GET matches there, but asked from hscPolicy it falls through to hscHTTP1.
TEST(HTTPServerClassify, Table) {
  const std::string upgrade =
      "GET /chat HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: k\r\n\r\n";
  // The complete HTTP/2 preface is 24 bytes: 16 for the first line with its CRLF, 2 for the empty
  // line, 4 for SM with its CRLF and 2 for the last empty line.
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  THTTPServerClassifyOptions none;
  THTTPServerClassifyOptions auth;
  auth.AuthenticationEnabled = auth.SessionEnabled = true;
  // Starts from auth because the OAuth2 cases need authentication as well as TLS and a referenced
  // component. The row that asks for /x with auth alone lands on the built-in files instead.
  THTTPServerClassifyOptions oauth = auth;
  oauth.SSL = oauth.OAuth2 = oauth.OAuth2Provider = true;
  THTTPServerClassifyOptions h2;
  h2.HTTP2Enabled = true;
  // A row written as a plain literal ends at its first NUL when it becomes a std::string, so the
  // binary row is four bytes long. The policy row therefore passes its length, 23: 22 characters
  // and the NUL that ends such a request.
  struct Case {
    std::string text;
    THTTPServerClassifyOptions options;
    C from;
    C expected;
  } cases[] = {
      {upgrade, none, C::hscUpgrade, C::hscUpgrade},
      {upgrade, oauth, C::hscUpgrade, C::hscUpgrade},  // the upgrade comes first
      {"GET /qir/req/auth/session/ HTTP/1.1\r\n\r\n", auth, C::hscUpgrade, C::hscSessionRequest},
      {"GET /qir/req/auth/session/ HTTP/1.1\r\n\r\n", none, C::hscUpgrade, C::hscBuiltInFiles},
      {"GET /qir/req/auth/session/ HTTP/1.1\r\n\r\n", none, C::hscPolicy, C::hscHTTP1},
      {"POST /qir/xhr/abc HTTP/1.1\r\n\r\n", none, C::hscUpgrade, C::hscXHR},
      {"POST /qir/protocol/p HTTP/1.1\r\n\r\n", none, C::hscUpgrade, C::hscProtocol},
      {"GET /x HTTP/1.1\r\n\r\n", oauth, C::hscUpgrade, C::hscOAuth2},
      {"GET /x HTTP/1.1\r\n\r\n", oauth, C::hscOAuth2Provider, C::hscOAuth2Provider},
      {"GET /x HTTP/1.1\r\n\r\n", auth, C::hscUpgrade, C::hscBuiltInFiles},  // OAuth2 only on TLS with a component
      {preface, h2, C::hscUpgrade, C::hscHTTP2Preface},
      {preface, none, C::hscUpgrade, C::hscUnknown},  // HTTP/2 off: not HTTP/1 either
      {"GET /qirWebSockets.js HTTP/1.1\r\n\r\n", none, C::hscUpgrade, C::hscBuiltInFiles},
      {"GET /missing.js HTTP/1.1\r\n\r\n", none, C::hscPolicy, C::hscHTTP1},
      {std::string("<policy-file-request/>\0", 23), none, C::hscUpgrade, C::hscPolicy},
      {"POST /events HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n", none, C::hscUpgrade, C::hscEventStream},
      {"POST /api HTTP/1.0\r\n\r\n", none, C::hscUpgrade, C::hscHTTP1},
      {"DELETE /x HTTP/1.1\r\n\r\n", none, C::hscUpgrade, C::hscHTTP1},
      {"GET /x HTTP/2.0\r\n\r\n", none, C::hscPolicy, C::hscUnknown},
      {"\x16\x03\x01\x02\x00", none, C::hscUpgrade, C::hscUnknown},
      {"", none, C::hscUpgrade, C::hscUnknown},
  };
  for (const auto& c : cases) {
    // Both overloads must give the expected case, so a change to one without the other fails here.
    // The views point into c.text, which the array keeps alive for the whole loop.
    EXPECT_EQ(ClassifyHTTPServerRequest(HeaderLinesOfText(c.text), c.text, c.options, c.from), c.expected) << c.text;
    EXPECT_EQ(ClassifyHTTPServerRequest(THeadLineViews(c.text), c.text, c.options, c.from), c.expected) << c.text;
  }
}

// The read loop classifies on views into the buffer: for every text, option
// set and starting case they answer as the lines do, and give the same lines.
TEST(HTTPServerClassify, ViewsAnswerAsLines) {
  // With the request line and 40 fields this gives 41 lines, more than the 24 that THeadLineViews
  // keeps inline. The Upgrade line appended in the last text is then at index 41, so it is found
  // only if the overflow vector is filled and searched too.
  std::string manyLines = "GET /m HTTP/1.1\r\n";
  for (int i = 0; i < 40; ++i) manyLines += "X-" + std::to_string(i) + ": v\r\n";
  // The texts sit on the edges of the matching rules: letter case, a match inside a longer line, a
  // match broken by a line end, bare LF, a surplus CR, and cut-off request lines. The length 43 in
  // the NUL row keeps the Upgrade line in the text, behind the NUL that must hide it.
  const std::string texts[] = {
      "GET /chat HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
      "get /chat http/1.1\r\nupgrade: WEBSOCKET\r\n\r\n",                     // any case
      "GET /chat HTTP/1.1\r\nX-Upgrade: websockets\r\n\r\n",                  // inside another line
      "GET /chat HTTP/1.1\r\nUpgrade:websocket\r\n\r\n",                      // no space: not an upgrade
      "GET /chat HTTP/1.1\r\nUpgrade: web\r\nsocket\r\n\r\n",                 // across lines
      "POST /chat HTTP/1.1\r\nUpgrade: websocket\r\n\r\n",                    // not a GET
      std::string("GET /chat HTTP/1.1\r\n\0Upgrade: websocket\r\n\r\n", 43),  // after a NUL
      "GET /qir/req/auth/session/x HTTP/1.1\r\n\r\n",
      "GET /a?GET /qir/req/auth/session/ HTTP/1.1\r\n\r\n",
      "post /qir/xhr/a HTTP/1.1\r\n\r\n",
      "POST /qir/protocol/p HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
      ":method=POST\n:PATH=/x/qir/xhr/y\n",
      ":method=POST\n:path=/qir/protocol/z\n",
      ":method=GET\n:path=/qir/xhr/y\n",
      "GET /e HTTP/1.1\r\naccept: TEXT/EVENT-STREAM\r\n\r\n",
      "GET /e HTTP/1.1\r\nAccept: text/event-stream, */*\r\n\r\n",  // not the whole line
      "GET /e HTTP/1.1\r\nX: text/event-stream\r\n\r\n",
      "GET /e HTTP/1.1\nAccept: text/event-stream\n\n",
      "GET /e HTTP/1.1\r\r\nAccept: text/event-stream\r\r\n\r\n",  // a CR too many
      "<policy-file-request/>",
      std::string("<policy-file-request/>\0", 23),
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
      "GET / http/1.0\r\n\r\n",
      "GET / HTTP/1\r\n\r\n",
      "GET / HTTP/1.",
      "GET ",
      "GET",
      "HTTP/1.1 200 OK\r\n\r\n",
      "\r\n\r\n",
      "\n",
      "",
      manyLines + "Upgrade: websocket\r\n\r\n",
  };
  std::vector<THTTPServerClassifyOptions> optionSets;
  // Counts through all 2^6 = 64 combinations, one bit for each flag. For example, bits = 9 sets
  // SSL and OAuth2 and leaves the other four off.
  for (int bits = 0; bits < 64; ++bits) {
    THTTPServerClassifyOptions o;
    o.SSL = bits & 1;
    o.AuthenticationEnabled = bits & 2;
    o.SessionEnabled = bits & 4;
    o.OAuth2 = bits & 8;
    o.OAuth2Provider = bits & 16;
    o.HTTP2Enabled = bits & 32;
    optionSets.push_back(o);
  }
  for (const std::string& text : texts) {
    // The views refer to the bytes of text, so they are built from the loop's reference to the
    // array element and not from a temporary string.
    const THeadLineViews views(text);
    const THeaderLines lines = HeaderLinesOfText(text);
    EXPECT_EQ(views.Lines(), lines) << text;
    // Every option set is tried from each of the 12 starting cases, 768 comparisons for a text.
    // The assertion is a fatal one, so the first mismatch ends the test instead of repeating
    // itself for hundreds of combinations.
    for (const auto& o : optionSets)
      for (auto from = C::hscUpgrade; from <= C::hscUnknown; from = static_cast<C>(static_cast<int>(from) + 1))
        ASSERT_EQ(ClassifyHTTPServerRequest(views, text, o, from), ClassifyHTTPServerRequest(lines, text, o, from))
            << text << " from " << static_cast<int>(from);
  }
}

// The expected size counts the head through its empty line and leaves out what follows. In the
// first row that is 16 + 9 + 2 = 27, without the four bytes of the body. An incomplete head gives
// 0, which callers must take as "not yet" and not as an empty head.
TEST(HTTPServerClassify, HeadComplete) {
  struct Case {
    std::string text;
    size_t size;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0},
      {"GET / HTTP/1.0\n\nx", 16},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00", 24},
      {"PRI * HTTP/2.0\r\n\r\n", 0},  // the preface is not complete before its 24th byte
      {std::string("<policy-file-request/>\0", 23), 23},
      {"<policy-file-request/>", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(HeaderBlockSize(c.text), c.size) << c.text;
  // A CR is dropped only together with its LF, an empty line is kept as an empty entry, and a last
  // line without an LF still counts.
  EXPECT_EQ(HeaderLinesOfText("a\r\nb\n\r\nc"), (THeaderLines{"a", "b", "", "c"}));
}

// The length test outranks the version test: an overlong line is 414 even when it names HTTP/2.0.
// A 505 needs a well-formed line, so a missing target, a two-digit version or a control byte gives
// 400.
TEST(HTTPServerClassify, RefusedRequestStatus) {
  const struct {
    std::string text;
    int status;
  } cases[] = {
      {"GET / HTTP/2.0\r\n", 505},
      {"GET / HTTP/0.9\r\n\r\n", 505},
      {"POST /x?y HTTP/3.1", 505},
      {"GET / HTTP/1.1x\r\n", 400},
      {"GET / HTTP/22.0\r\n", 400},
      {"GET /\r\n", 400},
      {"GET  HTTP/2.0\r\n", 400},
      {std::string("\x16\x03\x01\x02\x00", 5), 400},
      {"G\xc3\xa9T / HTTP/2.0\r\n", 400},
      {"GET /\x01 HTTP/2.0\r\n", 400},
      {"", 400},
      {"GET /" + std::string(100, 'a') + " HTTP/2.0\r\n", 414},
      {"GET /" + std::string(200, 'a'), 414},
      {"GET /" + std::string(95, 'a') + " HTTP/2.0\r\n", 505},  // exactly the limit
  };
  // The limit 109 fits the last row exactly: "GET /" is 5 bytes, 95 letters follow and " HTTP/2.0"
  // adds 9. With 100 letters the line has 114 bytes and is refused as too long. The line end is
  // not counted.
  for (const auto& c : cases) EXPECT_EQ(RefusedRequestStatus(c.text, 109), c.status) << c.text;
}

// Per-connection state of the test server.
struct TestConn {
  bool enabled = false;
  TqirWSHTTPReadCounters counters;
  TwsTransport transport = TwsTransport::trpUndefined;
  THeaderLines headers;
};

// The loop over the platform HTTP engine; hooks record what they saw.
class TestServer : public TqirWSHTTPReadLoop {
 public:
  // Wires the engine to the loop: a new connection gets its TestConn before any pass asks for it,
  // each execute call runs one pass, and exceptions that leave a pass become events the tests can
  // wait for.
  TestServer() {
    auto& t = http.tcp().options();
    // Port 0 lets the system choose a free port, which Start reads back once the server listens.
    t.bindings = {{"127.0.0.1", 0}};
    t.on_connect = [](plat::ServerContext& c) { c.set_data(std::make_shared<TestConn>()); };
    t.on_execute = [this](plat::ServerContext& c) { DoHTTPServerPass(c); };
    t.on_exception = [this](plat::ServerContext&, const std::exception& e) {
      Record("exception:" + std::string(e.what()));
    };
    http.options().read_timeout_ms = 5000;
    // Echoes the parsed request behind the word "app", so a client can tell from the reply alone
    // that the request reached the HTTP engine and how it was read there.
    http.options().on_command_get = [](plat::ServerContext&, plat::HttpRequestInfo& rq, plat::HttpResponseInfo& rs) {
      rs.content_type = "text/plain";
      rs.content_text = "app " + rq.command + " " + rq.document + " " + rq.version;
    };
  }
  // Stops the engine while all members still exist. http is declared first and so destroyed last,
  // after mu, cv and events, which the hooks use on connection threads.
  ~TestServer() override { http.stop(); }

  uint16_t Start() {
    http.start();
    return http.tcp().active_bindings().at(0).port;
  }
  void Record(const std::string& what) {
    std::lock_guard g(mu);
    events.push_back(what);
    cv.notify_all();
  }
  // The predicate is checked under the lock before waiting, so an event recorded earlier counts as
  // well. Events are never removed: waiting twice for the same text returns at once the second
  // time.
  bool WaitFor(const std::string& what, int ms = 10000) {
    std::unique_lock g(mu);
    return cv.wait_for(g, std::chrono::milliseconds(ms),
                       [&] { return std::find(events.begin(), events.end(), what) != events.end(); });
  }
  // Does not wait. It fits where the client has already seen an answer or a close that comes after
  // the event, and for checking that something did not happen.
  bool Saw(const std::string& what) {
    std::lock_guard g(mu);
    return std::find(events.begin(), events.end(), what) != events.end();
  }

  // Changes the settings while connections may be reading them.
  template <class F>
  void Configure(F change) {
    // The same mutex guards LoopSettings, so a pass sees the settings either before or after a
    // change. The change runs under the lock and must not call Record, WaitFor or Saw, which take
    // it again.
    std::lock_guard g(mu);
    change(settings);
  }

  plat::HttpServer http;
  TLoopSettings settings;
  // The switches are atomic because tests set them on their own thread while hooks read them on
  // connection threads.
  std::atomic<bool> acceptUnknown{false};
  std::atomic<bool> allowUpgrade{true};
  std::atomic<size_t> oauth2WaitFor{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;

 protected:
  static std::shared_ptr<TestConn> Conn(plat::ServerContext& c) { return c.data_as<TestConn>(); }
  TLoopSettings LoopSettings() override {
    std::lock_guard g(mu);
    TLoopSettings s = settings;
    // Caps the time for a begun head at the engine's read time-out, so a test that shortens
    // read_timeout_ms shortens both. With 300 there, a stalled head is classified after at most
    // 300 ms.
    s.BegunHeadTimeOut = std::min(s.BegunHeadTimeOut, http.options().read_timeout_ms);
    return s;
  }
  TLoopConnection LoopConnectionState(plat::ServerContext& c) override {
    auto conn = Conn(c);
    // The data is empty once a closing hook has cleared it; None tells the loop that there is no
    // connection object left to work on.
    if (!conn) return TLoopConnection::None;
    return conn->enabled ? TLoopConnection::Enabled : TLoopConnection::Waiting;
  }
  // The reference points into the TestConn that the context holds. It is valid only until a
  // closing hook resets that data.
  TqirWSHTTPReadCounters& LoopCounters(plat::ServerContext& c) override { return Conn(c)->counters; }
  void LoopSetTransport(plat::ServerContext& c, TwsTransport t) override { Conn(c)->transport = t; }
  void LoopSetHeaders(plat::ServerContext& c, THeaderLines h) override { Conn(c)->headers = std::move(h); }
  // Serves two states, as the hook's contract asks: the first call on a waiting connection is the
  // handshake, later calls just discard what arrived.
  void LoopReadData(plat::ServerContext& c) override {
    auto conn = Conn(c);
    if (!conn->enabled) {
      // Stands in for the handshake: tell what the head and the rest were.
      conn->enabled = true;
      // By now the head has been taken off the connection, so the buffer holds only the bytes the
      // client sent after it. They must be recorded before clear_input below drops them.
      Record("upgrade:" + conn->headers.at(0) + " rest=" + std::string(c.connection().input_buffer().text()));
      c.connection().write(std::string_view("upgraded\n"));
    }
    c.connection().clear_input();
  }
  void LoopCloseIdle(plat::ServerContext& c) override {
    Record("idle");
    c.set_data(nullptr);
    c.connection().disconnect(false);
  }
  void LoopDisconnectAndFree(plat::ServerContext& c) override {
    // Drops unread input first, then the connection object, then the socket.
    c.connection().clear_input();
    c.set_data(nullptr);
    c.connection().disconnect(false);
  }
  void LoopError(plat::ServerContext& c, const std::string& m) override {
    Record("error:" + m);
    c.set_data(nullptr);
    c.connection().disconnect(false);
  }
  bool LoopUpgradeAllowed(plat::ServerContext&, const THeaderLines&) override { return allowUpgrade; }
  void LoopSessionRequest(plat::ServerContext&, const THeaderLines& h) override { Record("session:" + h.at(0)); }
  void LoopXHRRequest(plat::ServerContext& c, const THeaderLines& h) override {
    // The head lines are already consumed at this point, so the remaining buffer is the body.
    Record("xhr:" + h.at(0) + " body=" + std::string(c.connection().input_buffer().text()));
  }
  void LoopProtocolRequest(plat::ServerContext&, const THeaderLines& h) override { Record("protocol:" + h.at(0)); }
  bool LoopFlashPolicy(plat::ServerContext&) override {
    // Records the request but answers false, meaning that no policy was written, so the connection
    // is not kept open and the client sees a close.
    Record("policy");
    return false;
  }
  bool LoopEventStream(plat::ServerContext& c, const THeaderLines&) override {
    // Records the transport too, which shows that the loop set it before calling this hook.
    Record("sse:" + std::to_string(static_cast<int>(Conn(c)->transport)));
    return false;
  }
  void LoopExecuteHTTP(plat::ServerContext& c) override {
    Record("http");
    http.execute_http(c);
  }
  // Stands in for an OAuth2 server that waits for a form body and then
  // declines: the buffer grows (and moves) under the loop.
  bool LoopOAuth2ProcessHTTP(plat::ServerContext& c, const THeaderLines& h) override {
    auto& io = c.connection();
    // Each check lets more bytes into the buffer until the wanted size is reached. It gives up
    // when a wait of 5000 ms brings nothing, so a short body cannot hang the test.
    while (io.input_size() < oauth2WaitFor && io.check_for_data(5000)) {
    }
    Record("oauth2:" + h.at(0) + " " + std::to_string(io.input_size()));
    return false;
  }
  bool LoopUnknownProtocol(plat::ServerContext& c) override {
    Record("unknown");
    if (!acceptUnknown) return false;
    // Accepting means the hook itself enables the connection; answering true alone would leave it
    // in the Waiting state.
    Conn(c)->enabled = true;
    c.connection().write(std::string_view("raw\n"));
    return true;
  }
};

// A plain TCP client: sends bytes, reads until the server closes.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~RawClient() { ::close(fd_); }
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the whole test program. The result is ignored, since the tests judge by what they
  // read back.
  void Send(std::string_view s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Everything until the peer closes; false when it did not within ms.
  bool ReadToClose(std::string& out, int ms = 10000) {
    // One deadline covers the whole read. The remaining time is computed anew in each round, so a
    // server that trickles bytes cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A time-out or an interrupted poll goes back to the deadline check, which decides whether
      // to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // An orderly end and a reset both count as closed; bytes received before that stay in out.
      if (n <= 0) return true;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads until `needle` arrived.
  bool ReadUntil(std::string& out, const std::string& needle, int ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Searches all that was collected, not just the last chunk, so a needle split over two reads
    // is found. If out already holds it, nothing is read.
    while (out.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Here a close is a failure, because the needle can no longer arrive.
      if (n <= 0) return false;
      out.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_ = -1;
};

class HTTPLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveProgram("curl")) GTEST_SKIP() << "curl missing";
  }
  std::string Url(const std::string& scheme, const std::string& path) {
    // The quotes keep the shell from interpreting characters such as the question mark in a query.
    return "'" + scheme + "://127.0.0.1:" + std::to_string(port_) + path + "'";
  }
  // The -i option puts the status line and header fields into the result, so tests can look for
  // "Connection: close" next to the body.
  std::string Curl(const std::string& args) { return Shell("curl -s -i --max-time 20 " + args + " 2>&1"); }
  // Must run before Start. The engine gets its certificate, and the classification is told about
  // TLS separately, as it does not look at the socket.
  void UseTls() {
    const auto& certs = plat::testkit::Certs::get();
    plat::TlsOptions tls;
    tls.cert_file = certs.server_cert;
    tls.key_file = certs.server_key;
    server_.http.tcp().options().tls = tls;
    server_.Configure([](auto& s) { s.Classify.SSL = true; });
  }

  // The framework builds a new fixture for each test, so events and settings do not carry over
  // from one test to the next.
  TestServer server_;
  uint16_t port_ = 0;
};

TEST_F(HTTPLoopTest, CurlPlainAndTls) {
  port_ = server_.Start();
  for (const char* version : {"--http1.1", "--http1.0"}) {
    std::string r = Curl(std::string(version) + " " + Url("http", "/index.html?a=1"));
    EXPECT_NE(r.find("app GET /index.html"), std::string::npos) << r;
    EXPECT_NE(r.find("Connection: close"), std::string::npos) << r;  // keep-alive off
  }
  // Two requests in one curl run: two connections, both classified.
  std::string two = Curl(Url("http", "/1") + " " + Url("http", "/2"));
  EXPECT_NE(two.find("app GET /1"), std::string::npos);
  EXPECT_NE(two.find("app GET /2"), std::string::npos);
  // The session path is plain HTTP without session authentication.
  EXPECT_NE(Curl(Url("http", "/qir/req/auth/session/")).find("app GET /qir/req/auth/session/"), std::string::npos);
  // No wait is needed to show the absence: curl already has the engine's answer, so the
  // classification of that request is over.
  EXPECT_FALSE(server_.Saw("session:GET /qir/req/auth/session/ HTTP/1.1"));
}

TEST_F(HTTPLoopTest, CurlTls) {
  UseTls();
  port_ = server_.Start();
  const std::string ca = "--cacert " + plat::testkit::Certs::get().ca + " ";
  for (const char* version : {"--http1.1", "--http1.0"}) {
    std::string r = Curl(ca + version + " " + Url("https", "/secure"));
    EXPECT_NE(r.find("app GET /secure"), std::string::npos) << r;
  }
  std::string head = Curl(ca + "-I " + Url("https", "/h"));
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
}

TEST_F(HTTPLoopTest, SpecialRequestsReachTheirCase) {
  server_.Configure([](auto& s) { s.Classify.AuthenticationEnabled = true; });
  server_.Configure([](auto& s) { s.Classify.SessionEnabled = true; });
  port_ = server_.Start();
  // The hooks of these cases only record and send nothing back, so curl's output is of no use and
  // the check goes through the events.
  Curl("-d hello " + Url("http", "/qir/xhr/abc"));
  EXPECT_TRUE(server_.WaitFor("xhr:POST /qir/xhr/abc HTTP/1.1 body=hello"));
  Curl("-d x " + Url("http", "/qir/protocol/p"));
  EXPECT_TRUE(server_.WaitFor("protocol:POST /qir/protocol/p HTTP/1.1"));
  Curl(Url("http", "/qir/req/auth/session/"));
  EXPECT_TRUE(server_.WaitFor("session:GET /qir/req/auth/session/ HTTP/1.1"));
  // As a GET this first matches the built-in files. The default hook declines, and only then does
  // the loop come to the event stream case.
  Curl("-H 'Accept: text/event-stream' " + Url("http", "/events"));
  EXPECT_TRUE(server_.WaitFor("sse:" + std::to_string(static_cast<int>(TwsTransport::trpSSE))));
  {
    RawClient c(port_);
    c.Send(std::string("<policy-file-request/>\0", 23));
    std::string out;
    EXPECT_TRUE(c.ReadToClose(out));
    EXPECT_TRUE(server_.Saw("policy"));
  }
  {
    RawClient c(port_);
    c.Send("\x16\x03\x01 not a request");
    std::string out;
    EXPECT_TRUE(c.ReadToClose(out));
    // With acceptUnknown off the hook declines, so the loop itself answers. The comparison is
    // exact: the reply has no body and announces the close.
    EXPECT_EQ(out, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(server_.Saw("unknown"));
  }
  // Requests no case takes are answered with a status before the close.
  const struct {
    std::string request;
    const char* status_line;
  } refused[] = {
      {"GET / HTTP/2.5\r\nHost: h\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 414 URI Too Long\r\n"},
      {"GET /" + std::string(1100000, 'a'), "HTTP/1.1 414 URI Too Long\r\n"},
      {std::string("\0\xff\xfe binary\r\n\r\n", 15), "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& r : refused) {
    RawClient c(port_);
    c.Send(r.request);
    std::string out;
    EXPECT_TRUE(c.ReadToClose(out));
    // Compares only the status line, and cuts the request to 40 bytes in the failure message
    // because one of them is over a million bytes long.
    EXPECT_EQ(out.substr(0, std::string(r.status_line).size()), r.status_line) << r.request.substr(0, 40);
  }
  // From here on the unknown protocol is taken, so the next client reads up to the greeting and
  // not to a close.
  server_.acceptUnknown = true;
  {
    RawClient c(port_);
    c.Send("\x01\x02raw");
    std::string out;
    EXPECT_TRUE(c.ReadUntil(out, "raw\n"));
  }
}

// A tentative case that read more into the buffer leaves the later cases
// the bytes as they are now, not the place they were at before.
TEST_F(HTTPLoopTest, LaterCasesSeeTheBufferATentativeCaseGrew) {
  // Sets the SSL flag on a plain connection, since the OAuth2 case is tried only with it.
  // HTTP2Enabled adds a later case that looks at the raw bytes after the buffer has grown.
  server_.Configure([](auto& s) {
    s.Classify.SSL = s.Classify.AuthenticationEnabled = s.Classify.OAuth2 = s.Classify.HTTP2Enabled = true;
  });
  const std::string body(300000, 'b');
  const std::string request =
      "POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  server_.oauth2WaitFor = request.size() + body.size();
  port_ = server_.Start();
  RawClient c(port_);
  c.Send(request);
  c.Send(body);
  std::string out;
  // The echo holds the right method, path and version only if the engine read the head from where
  // the buffer is now.
  EXPECT_TRUE(c.ReadUntil(out, "app POST /form HTTP/1.1"));
  EXPECT_TRUE(server_.Saw("oauth2:POST /form HTTP/1.1 " + std::to_string(request.size() + body.size())));
  EXPECT_TRUE(server_.Saw("http"));
}

TEST_F(HTTPLoopTest, UpgradeKeepsWhatFollowsTheHead) {
  port_ = server_.Start();
  const std::string head =
      "GET /chat HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: k\r\n\r\n";
  RawClient c(port_);
  // Sent in one piece, so bytes behind the head can already be in the buffer when the request is
  // classified.
  c.Send(head + "tail");
  std::string out;
  EXPECT_TRUE(c.ReadUntil(out, "upgraded\n"));
  EXPECT_TRUE(server_.WaitFor("upgrade:GET /chat HTTP/1.1 rest=tail"));
}

TEST_F(HTTPLoopTest, RefusedUpgradeGetsNoReply) {
  server_.allowUpgrade = false;
  port_ = server_.Start();
  RawClient c(port_);
  c.Send("GET /chat HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: k\r\n\r\n");
  std::string out;
  EXPECT_TRUE(c.ReadToClose(out));
  // The refusal goes through LoopError, which here writes nothing; neither a handshake answer nor
  // an HTTP status may reach the client.
  EXPECT_EQ(out, "");
  EXPECT_TRUE(server_.WaitFor("error:Authentication Denied"));
}

TEST_F(HTTPLoopTest, SilentClientsAreDropped) {
  server_.Configure([](auto& s) { s.FirstRequestTimeOut = 300; });
  server_.http.tcp().options().tls_handshake_timeout_ms = 300;
  server_.http.options().read_timeout_ms = 300;  // a begun request that stalls
  port_ = server_.Start();
  {
    RawClient c(port_);
    std::string out;
    EXPECT_TRUE(c.ReadToClose(out, 10000));
    EXPECT_TRUE(server_.WaitFor("idle"));
  }
  // Counting idle passes instead.
  server_.Configure([](auto& s) { s.FirstRequestTimeOut = 0; });
  // With the time limit off, only the count applies: 5 idle passes of 10 ms each by default, about
  // 50 ms. This block does not wait for "idle", because the event from the first block would
  // satisfy it at once.
  server_.Configure([](auto& s) { s.ReadEmptySource = 5; });
  {
    RawClient c(port_);
    std::string out;
    EXPECT_TRUE(c.ReadToClose(out, 10000));
  }
  // A begun request that stalls is the engine's (408).
  server_.Configure([](auto& s) { s.ReadEmptySource = 0; });
  {
    RawClient c(port_);
    // The empty line is missing, so the head never completes. After at most 300 ms it is
    // classified by its request line and goes to the engine, whose own read time-out produces the
    // 408.
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n");
    std::string out;
    EXPECT_TRUE(c.ReadToClose(out, 10000));
    EXPECT_NE(out.find(" 408 "), std::string::npos) << out;
  }
}

TEST_F(HTTPLoopTest, SilentTlsClientsAreDropped) {
  UseTls();
  // Two limits are at work: this one ends a client that never starts the handshake, while
  // FirstRequestTimeOut ends one that finished it and then stays silent.
  server_.http.tcp().options().tls_handshake_timeout_ms = 300;
  server_.Configure([](auto& s) { s.FirstRequestTimeOut = 300; });
  port_ = server_.Start();
  {
    RawClient c(port_);  // no handshake at all
    std::string out;
    EXPECT_TRUE(c.ReadToClose(out, 10000));
  }
  if (!testkit::HaveProgram("/usr/bin/python3")) GTEST_SKIP() << "python3 missing";
  // Handshake, then nothing / one lone byte.
  const std::string script =
      "import socket,ssl,sys\n"
      "ctx=ssl.create_default_context(cafile=sys.argv[2])\n"
      "s=ctx.wrap_socket(socket.create_connection(('127.0.0.1',int(sys.argv[1]))),server_hostname='localhost')\n"
      "if sys.argv[3]: s.sendall(sys.argv[3].encode())\n"
      "s.settimeout(10)\n"
      "print('closed' if s.recv(100)==b'' else 'data')\n";
  testkit::TempDir dir("tlsclient");
  const std::string py_file = dir.Write("client.py", script).string();
  // The quotes around send matter: an empty string must still arrive as an argument, or the script
  // would fail on sys.argv[3].
  auto py = [&](const std::string& send) {
    return Shell("/usr/bin/python3 " + py_file + " " + std::to_string(port_) + " " + plat::testkit::Certs::get().ca +
                 " '" + send + "' 2>&1");
  };
  EXPECT_NE(py("").find("closed"), std::string::npos);
  EXPECT_TRUE(server_.WaitFor("idle"));
  EXPECT_NE(py("G").find("closed"), std::string::npos);
  // A lone byte is held for at most ReadStartSSL passes, 10 by default. The drop then arrives as
  // an exception in the engine's handler and not through LoopError, hence the "exception:" prefix.
  EXPECT_TRUE(server_.WaitFor("exception:Error starting SSL connection."));
}

}  // namespace
}  // namespace qir
