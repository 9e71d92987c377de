// The engine against real peers: curl, python3's http.client and plain
// sockets (for byte-exact answers and hand-made requests).
#include "platform/http/HttpServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/net/NetErrors.h"
#include "testing/NetTestKit.h"

namespace plat {
namespace {

using namespace std::chrono_literals;

// Runs an HttpServer on a loopback port chosen by the system and checks it through outside
// clients: curl and Python through the shell, RawClient where exact bytes or the moment of sending
// matter. The default handler writes what the engine parsed as name=value lines, and field() reads
// them back for comparison with what the client sent. The fixture's start() installs that handler,
// lets a test change the options, starts the server and records the port that url() builds on.
// Callbacks run while the test's own thread waits, so shared values are atomic or locked, and a
// test whose callbacks use its locals has to stop the server before those go. Two tests need no
// fixture: one calls the session functions directly, the other feeds the engine from a separate
// TcpServer.
bool have_program(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a shell command; returns its standard output (stderr goes with it
// when the command says 2>&1).
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // An empty result stands for a failed start as well as for a silent command, and the exit status
  // is not passed on, so callers judge by the output alone.
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The "=" belongs to the prefix and must follow the name at the start of a line: in "ab=2\na=1\n"
// the name "a" finds "1". The first matching line wins. "<missing>" tells an absent line from one
// with an empty value, such as "session=" without a session.
std::string field(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  return "<missing>";
}

// A plain TCP client for hand-made requests.
class RawClient {
 public:
  // The server must already be listening. A failed connect marks the test as failed but does not
  // end it, since a constructor cannot use the ASSERT macros.
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect failed";
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send(std::string_view s) {
    while (!s.empty()) {
      // The server may close while a request is still being sent. MSG_NOSIGNAL turns that into an
      // error return; a SIGPIPE would end the whole test process. The loop is needed because send
      // may accept fewer bytes than offered.
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until `pred(buffer)` holds or the peer closes (10 s at most).
  template <class Pred>
  bool read_until(Pred pred) {
    // One deadline covers the whole call, so a peer that trickles bytes cannot stretch it. The
    // predicate is asked before the first poll because an earlier read may already have left
    // enough in buf_.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred(buf_)) {
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      // A negative timeout would make poll wait without end, so a passed deadline has to be caught
      // first.
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
      char tmp[8192];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      // A receive error counts as a close too. The predicate is asked once more after closed_ is
      // set, because some callers wait for exactly that flag.
      if (n <= 0) {
        closed_ = true;
        return pred(buf_);
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
    return true;
  }
  // One whole response framed by Content-Length (or by the close).
  std::string response() {
    // npos means that no Content-Length has been seen. With the empty line found at offset 60 and
    // a length of 5, the response ends at 60 + 4 + 5 = 69.
    size_t total = std::string::npos;
    read_until([&](const std::string& b) {
      size_t end = b.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      std::smatch m;
      // Only the header part is searched, so body text that looks like a length header cannot be
      // taken for one.
      std::string head = b.substr(0, end);
      static const std::regex cl("Content-Length: (\\d+)", std::regex::icase);
      if (!std::regex_search(head, m, cl)) return false;
      total = end + 4 + std::stoul(m[1]);
      return b.size() >= total;
    });
    // Reached without a length, or with fewer bytes than announced, after a close or timeout:
    // whatever has arrived is returned, and the caller's comparison shows the shortfall.
    if (total == std::string::npos || total > buf_.size()) total = buf_.size();
    std::string r = buf_.substr(0, total);
    // Bytes past this response belong to the next one on a pipelined connection and stay in buf_
    // for the next call.
    buf_.erase(0, total);
    return r;
  }
  // Everything up to and including the first empty line.
  std::string head_only() {
    read_until([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
    // Whatever follows the empty line stays in buf_, so response() can go on from there after an
    // interim answer.
    size_t end = buf_.find("\r\n\r\n");
    size_t n = end == std::string::npos ? buf_.size() : end + 4;
    std::string r = buf_.substr(0, n);
    buf_.erase(0, n);
    return r;
  }
  // Suits only answers after which the server closes. On a connection that is kept open it waits
  // the full 10 s and then returns what came. The swap leaves buf_ empty.
  std::string rest_until_close() {
    read_until([&](const std::string&) { return closed_; });
    std::string r;
    r.swap(buf_);
    return r;
  }
  bool closed_by_peer() {
    read_until([&](const std::string&) { return closed_; });
    return closed_;
  }

 private:
  int fd_ = -1;
  std::string buf_;
  // Set only by a receive in read_until(), so it stays false after the peer's close until the
  // bytes still queued in front of it have been read.
  bool closed_ = false;
};

// The Date line changes with the clock, so byte-for-byte comparisons need it gone. The pattern
// stops at the CR and removes this one line together with its line end.
std::string without_date(std::string s) { return std::regex_replace(s, std::regex("Date: [^\r]*\r\n"), ""); }

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("curl")) GTEST_SKIP() << "curl missing";
  }
  // Runs even when SetUp() skipped the test, and again after tests that stopped the server
  // themselves, so stop() is also called on a server that is not running.
  void TearDown() override { http_.stop(); }

  // Default handler: paths choose what the answer shows.
  static void handle(ServerContext&, HttpRequestInfo& rq, HttpResponseInfo& rs) {
    const std::string& d = rq.document;
    if (d == "/echo") {
      rs.content_text = rq.post_body;
      rs.content_type = "application/octet-stream";
      return;
    }
    if (d == "/empty") {
      rs.content_type = "application/json";  // replaced by the default body's type
      return;
    }
    // Leaves content_type unset, so the type in the answer is the engine's default.
    if (d == "/notype") {
      rs.content_text = "abc";
      return;
    }
    // Puts text from the request into the reason phrase, which lets a test send decoded line
    // breaks there.
    if (d == "/fail") {
      rs.response_no = 500;
      rs.response_text = rq.param("msg");
      return;
    }
    if (d == "/throw") throw std::runtime_error("handler failed");
    if (d == "/count") {
      int n = 1;
      // Without session support there is no session object; the count is then 1 and the id empty.
      if (rq.session) {
        std::string v = rq.session->value("count");
        // A new session has no "count" yet and reads as "", giving 1; a stored "2" gives 3.
        n = v.empty() ? 1 : std::stoi(v) + 1;
        rq.session->set_value("count", std::to_string(n));
      }
      rs.content_text = "count=" + std::to_string(n) + "\nsession=" + (rq.session ? rq.session->id() : "") + "\n";
      rs.content_type = "text/plain";
      return;
    }
    // The pairs are joined in their stored order, so the tests can check the order as well:
    // "a=1&b=x+y%21" becomes "a:1,b:x y!,".
    std::string params;
    for (const auto& [k, v] : rq.params) params += k + ":" + v + ",";
    rs.content_type = "text/plain";
    // "port" is the client's port, so two answers with equal values came over one connection.
    // "version" has to stay behind "port", because the keep-alive test cuts the text there to
    // reach the second answer. The body is given as its size only, since its bytes could break the
    // line format.
    rs.content_text = "method=" + rq.command + "\nuri=" + rq.uri + "\ndoc=" + rq.document +
                      "\nquery=" + rq.query_params + "\nunparsed=" + rq.unparsed_params + "\nparams=" + params +
                      "\nbody=" + std::to_string(rq.post_body.size()) + "\nport=" + std::to_string(rq.remote_port) +
                      "\nversion=" + rq.version + "\nhost=" + rq.host +
                      "\nauth=" + (rq.auth_exists ? rq.auth_username + ":" + rq.auth_password : "") + "\n";
  }

  // May be called again after a stop. Options set earlier stay in force unless they are set here
  // or by config, and some tests set TCP options before the call.
  void start(const std::function<void(HttpServerOptions&)>& config = {}) {
    http_.tcp().options().bindings = {{"127.0.0.1", 0}};
    // Called from the server's side while the test may be waiting on cv_, hence the lock and the
    // notify.
    http_.tcp().options().on_exception = [this](ServerContext&, const std::exception& e) {
      std::lock_guard lock(m_);
      errors_.push_back(e.what());
      cv_.notify_all();
    };
    auto& o = http_.options();
    o.on_command_get = handle;
    o.on_command_other = handle;
    o.read_timeout_ms = 10000;
    // Runs after the defaults, so it can replace the handlers too, and before the start, so that
    // the server comes up with the changed options.
    if (config) config(o);
    http_.start();
    // The bindings ask for port 0, so the real number is known only once the server listens.
    port_ = http_.tcp().active_bindings().at(0).port;
  }
  // The single quotes keep "&" and "?" from the shell; a path must therefore not contain a single
  // quote itself.
  std::string url(const std::string& path) const { return "'http://127.0.0.1:" + std::to_string(port_) + path + "'"; }
  // The time limit turns a hanging server into output that fails the comparison, so the test run
  // does not get stuck.
  std::string curl(const std::string& args) { return run("curl -s --max-time 20 " + args); }

  // The pid keeps test processes running side by side apart, while a name used twice within one
  // process overwrites the earlier file. Empty content still creates the file. The stream is
  // closed before the path is returned, so another program can read it at once.
  std::filesystem::path temp_file(const std::string& name, const std::string& content) {
    auto p = std::filesystem::temp_directory_path() / ("qir_http_" + std::to_string(::getpid()) + "_" + name);
    std::ofstream(p, std::ios::binary) << content;
    files_.push_back(p);
    return p;
  }
  // Runs after TearDown(), so the server has stopped before the files it may be serving are
  // removed.
  ~HttpServerTest() override {
    for (auto& f : files_) std::filesystem::remove(f);
  }

  // Makes binary data in which a lost, doubled or moved block shows. The product alone would
  // repeat every 256 bytes; the i / 251 term shifts it, so s[0] is 0 but s[256] is 1, and the
  // sequence repeats only after 64256 bytes. Zero bytes and line ends occur in it as well.
  static std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
    return s;
  }

  // Declared first and so destroyed last, after the mutex and the list that on_exception uses. The
  // stop in TearDown() is what keeps a callback from reaching them too late.
  HttpServer http_;
  uint16_t port_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> errors_;
  std::vector<std::filesystem::path> files_;
};

TEST_F(HttpServerTest, CurlGetPostHead) {
  start();
  auto get = curl(url("/some/path?a=1&b=x+y%21"));
  EXPECT_EQ(field(get, "method"), "GET");
  EXPECT_EQ(field(get, "doc"), "/some/path");
  // The query stays as sent; only the parsed parameters are decoded, with "+" as a space and %21
  // as "!".
  EXPECT_EQ(field(get, "query"), "a=1&b=x+y%21");
  EXPECT_EQ(field(get, "params"), "a:1,b:x y!,");
  EXPECT_EQ(field(get, "host"), "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(field(get, "version"), "HTTP/1.1");

  auto post = curl("-d 'user=eva&password=p%26w' " + url("/api?x=1"));
  EXPECT_EQ(field(post, "method"), "POST");
  // Form body and query are joined by "&", the body first, and the parameters below follow that
  // order.
  EXPECT_EQ(field(post, "unparsed"), "user=eva&password=p%26w&x=1");
  EXPECT_EQ(field(post, "params"), "user:eva,password:p&w,x:1,");

  auto head = curl("-I " + url("/x"));
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_EQ(head.find("method="), std::string::npos);  // no body

  auto user = curl("-u 'eva:se:cret' " + url("/"));
  // handle() joins name and password with a colon again, so the check shows that a colon inside
  // the password survives.
  EXPECT_EQ(field(user, "auth"), "eva:se:cret");

  auto del = curl("-X DELETE " + url("/thing"));
  EXPECT_EQ(field(del, "method"), "DELETE");
}

TEST_F(HttpServerTest, CurlChunkedUploadAndExpectContinue) {
  start();
  std::string content = pattern(300000);
  auto in = temp_file("up.bin", content);
  auto out = temp_file("down.bin", "");
  run("curl -s --max-time 20 -H 'Transfer-Encoding: chunked' --data-binary @" + in.string() + " -o " + out.string() +
      " " + url("/echo"));
  std::ifstream f(out, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), content.size());
  EXPECT_TRUE(got == content);

  // The verbose lines, with received headers marked by "< ", go to stderr, hence the 2>&1. The
  // body goes to the file and does not mix with them.
  auto verbose = run("curl -sv --max-time 20 -H 'Expect: 100-continue' --data-binary @" + in.string() + " -o " +
                     out.string() + " " + url("/echo") + " 2>&1");
  EXPECT_NE(verbose.find("< HTTP/1.1 100 Continue"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("< HTTP/1.1 200 OK"), std::string::npos);
  std::ifstream f2(out, std::ios::binary);
  got.assign((std::istreambuf_iterator<char>(f2)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == content);
}

TEST_F(HttpServerTest, CurlBodyOverTheLimit) {
  start([](HttpServerOptions& o) { o.limits.max_body = 1000; });
  auto big = temp_file("big.bin", pattern(5000));
  // Announced by Content-Length, with and without waiting for 100-continue.
  auto plain = curl("-o /dev/null -w '%{http_code}' -H 'Expect:' --data-binary @" + big.string() + " " + url("/echo"));
  // An empty "Expect:" makes curl leave that header out, so this upload does not wait for
  // permission.
  EXPECT_EQ(plain, "413");
  auto verbose = run("curl -sv --max-time 20 -o /dev/null -H 'Expect: 100-continue' --data-binary @" + big.string() +
                     " " + url("/echo") + " 2>&1");
  EXPECT_NE(verbose.find("< HTTP/1.1 413 Payload Too Large"), std::string::npos) << verbose;
  // The refusal has to take the place of the interim answer; a 100 would invite the client to send
  // a body that is going to be rejected.
  EXPECT_EQ(verbose.find("100 Continue"), std::string::npos);
  // Chunked: found out while reading.
  auto chunked = curl("-o /dev/null -w '%{http_code}' -H 'Transfer-Encoding: chunked' --data-binary @" + big.string() +
                      " " + url("/echo"));
  EXPECT_EQ(chunked, "413");
  // Within the limit still works.
  auto small = temp_file("small.bin", pattern(1000));
  // Exactly 1000 bytes pass, so the limit itself is still allowed.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' --data-binary @" + small.string() + " " + url("/echo")), "200");
}

TEST_F(HttpServerTest, CurlOversizedHeaders) {
  start([](HttpServerOptions& o) { o.limits.max_header_bytes = 16384; });
  std::string big(20000, 'a');
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -H 'X-Big: " + big + "' " + url("/")), "431");
  std::string many;
  // These 300 lines come to about 3190 bytes, far below the 16384 set above, so this 431 comes
  // from the number of headers and not from their size.
  for (int i = 0; i < 300; ++i) many += " -H 'X-H" + std::to_string(i) + ": 1'";
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}'" + many + " " + url("/")), "431");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + url("/")), "200");
}

TEST_F(HttpServerTest, CurlPathAsIs) {
  start();
  // Without --path-as-is curl would resolve "/a/.." itself before sending. "uri" keeps the escapes
  // and "doc" is decoded, but the ".." segments stay in both, and a handler has to expect them. A
  // "+" means a space only in the query, so the path keeps it.
  auto r = curl("--path-as-is " + url("/a/../b%20c/%2e%2e/x+y?q=%41"));
  EXPECT_EQ(field(r, "uri"), "/a/../b%20c/%2e%2e/x+y");
  EXPECT_EQ(field(r, "doc"), "/a/../b c/../x+y");
  EXPECT_EQ(field(r, "query"), "q=%41");
  EXPECT_EQ(field(r, "params"), "q:A,");
}

TEST_F(HttpServerTest, CurlKeepAliveOnAndOff) {
  start([](HttpServerOptions& o) { o.keep_alive = true; });
  // Given two URLs, a single curl process reuses its connection if the server leaves it open.
  auto both = curl(url("/1") + " " + url("/2"));
  auto first = field(both, "port");
  // field() returns the first match, so the text is cut at the first "version=", which follows the
  // first port; the next "port=" line is the second answer's.
  auto second = field(both.substr(both.find("version=")), "port");
  EXPECT_NE(first, "<missing>");
  EXPECT_EQ(first, second) << both;  // one connection
  // The client's wish to close is honoured.
  auto closing = curl("-i -H 'Connection: close' " + url("/3"));
  EXPECT_NE(closing.find("Connection: close\r\n"), std::string::npos);
  // The server has to be down before start() sets the options and binds again.
  http_.stop();

  start([](HttpServerOptions& o) { o.keep_alive = false; });
  both = curl("-i " + url("/1") + " " + url("/2"));
  EXPECT_NE(both.find("Connection: close\r\n"), std::string::npos);
  first = field(both, "port");
  second = field(both.substr(both.find("version=")), "port");
  EXPECT_NE(first, second) << both;  // a new connection per request
}

// A connection that has not sent a byte yet takes no connection slot (nor,
// with a thread per connection, a thread) on either scheduler; once it
// speaks it is answered like any other.
TEST_F(HttpServerTest, SilentConnectionsWaitOutsideTheServer) {
  for (const bool engine : {false, true}) {
    SCOPED_TRACE(engine ? "engine" : "thread per connection");
    // Set between the runs, while the server is stopped; the first pass uses the scheduler that is
    // configured by default.
    if (engine) http_.tcp().options().scheduler = TcpScheduler::Engine;
    http_.tcp().options().first_bytes_timeout_ms = 60000;  // past any delay of the test
    std::atomic<std::size_t> seen{0};
    start([&](HttpServerOptions& o) {
      o.on_command_get = [&](ServerContext& c, HttpRequestInfo&, HttpResponseInfo& rs) {
        // Taken during the request, so the asking connection is included: 1 means that the silent
        // ones are not counted.
        seen = c.server().count();
        rs.content_text = "ok";
      };
    });
    // Both connect before curl does. One stays silent to the end, the other speaks later.
    RawClient quiet(port_), late(port_);
    EXPECT_NE(curl(url("/")).find("ok"), std::string::npos);
    EXPECT_EQ(seen.load(), 1u);
    // curl has its answer before the server has let go of its connection.
    ASSERT_TRUE(testkit::wait_until([&] { return http_.tcp().count() == 0; }));
    late.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(late.response().find("ok"), std::string::npos);
    EXPECT_EQ(seen.load(), 1u);
    // The handler refers to this pass's "seen", so the server must stop before the pass ends; the
    // next pass starts it anew.
    http_.stop();
  }
}

TEST_F(HttpServerTest, CurlCookiesAcrossRequests) {
  std::atomic<int> started{0};
  start([&](HttpServerOptions& o) {
    o.session_state = true;
    o.auto_start_session = true;
    o.session_timeout = 60s;
    o.on_session_start = [&](const HttpSessionPtr&) { ++started; };
  });
  // With -c curl writes the jar and with -b it reads it. The third run only reads, and still finds
  // the id because the session has stayed the same.
  auto jar = temp_file("jar.txt", "");
  auto one = curl("-c " + jar.string() + " " + url("/count"));
  auto two = curl("-b " + jar.string() + " -c " + jar.string() + " " + url("/count"));
  auto three = curl("-b " + jar.string() + " " + url("/count"));
  EXPECT_EQ(field(one, "count"), "1");
  EXPECT_EQ(field(two, "count"), "2");
  EXPECT_EQ(field(three, "count"), "3");
  EXPECT_EQ(field(one, "session"), field(three, "session"));
  EXPECT_EQ(field(one, "session").size(), 32u);
  auto fresh = curl(url("/count"));  // no cookie: a new session
  EXPECT_EQ(field(fresh, "count"), "1");
  EXPECT_NE(field(fresh, "session"), field(one, "session"));
  // One session for the three runs with the jar and one for the run without it; requests that
  // bring a known id start none.
  EXPECT_EQ(started.load(), 2);
  std::ifstream f(jar);
  std::string jar_text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(jar_text.find("IDHTTPSESSIONID"), std::string::npos);
  http_.stop();  // the start event uses this test's locals
}

TEST_F(HttpServerTest, SessionCookieIsHttpOnlyAndLax) {
  start([&](HttpServerOptions& o) {
    o.session_state = true;
    o.auto_start_session = true;
  });
  // The pattern spans a complete header line, so an additional attribute would fail it, such as
  // Secure, which a plain connection must not get.
  auto head = curl("-i " + url("/count"));
  EXPECT_TRUE(std::regex_search(
      head, std::regex("\r\nSet-Cookie: IDHTTPSESSIONID=[0-9A-F]{32}; Path=/; HttpOnly; SameSite=Lax\r\n")))
      << head;
}

// Without a wire: the cookie follows the request's transport, and a renewed
// session answers with one cookie, the new id.
TEST(HttpServerSessions, CookieFlagsAndRenewal) {
  // Never started: the session functions work on request and response objects alone. Both passes
  // share its session list.
  HttpServer http;
  http.options().session_state = true;
  http.options().auto_start_session = true;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    HttpRequestInfo rq;
    rq.tls = tls;
    HttpResponseInfo rs;
    ASSERT_TRUE(http.apply_session(rq, rs));
    ASSERT_TRUE(rq.session);
    const std::string old_id = rq.session->id();
    ASSERT_EQ(rs.cookies.size(), 1u);
    EXPECT_EQ(rs.cookies[0].set_cookie_value(),
              "IDHTTPSESSIONID=" + old_id + "; Path=/" + (tls ? "; Secure" : "") + "; HttpOnly; SameSite=Lax");

    // Gives the session content, so that the check further down can show that a request with the
    // old id does not reach it.
    rq.session->set_value("token", "T");
    ASSERT_TRUE(http.renew_session(rq, rs));
    const std::string new_id = rq.session->id();
    EXPECT_NE(new_id, old_id);
    // Still one cookie: the renewal replaces the one that apply_session() had put into this
    // response. Two would leave the browser with two ids for one name.
    ASSERT_EQ(rs.cookies.size(), 1u);
    EXPECT_EQ(rs.cookies[0].value, new_id);
    EXPECT_EQ(rs.cookies[0].secure, tls);
    EXPECT_TRUE(rs.cookies[0].http_only);
    // Only the key changes: the old id finds nothing, and the new one leads to the very object the
    // request holds.
    EXPECT_EQ(http.sessions()->find(old_id), nullptr);
    EXPECT_EQ(http.sessions()->find(new_id), rq.session);

    // The planted id of an earlier request is unknown: a new session. It
    // gets no cookie, which would replace the browser's renewed id when
    // this answer arrives after the login's.
    HttpRequestInfo again;
    again.raw_headers.add("Cookie", "IDHTTPSESSIONID=" + old_id);
    // Reads the cookies out of raw_headers, so it has to come after the header is added and before
    // apply_session() looks for the id.
    again.process_headers();
    again.tls = tls;
    HttpResponseInfo rs2;
    ASSERT_TRUE(http.apply_session(again, rs2));
    ASSERT_TRUE(again.session);
    EXPECT_NE(again.session->id(), old_id);
    EXPECT_NE(again.session->id(), new_id);
    EXPECT_EQ(again.session->value("token"), "");
    EXPECT_TRUE(rs2.cookies.empty());
    // A login in that session renews it, and that sets the cookie.
    again.session->set_value("token", "U");
    ASSERT_TRUE(http.renew_session(again, rs2));
    ASSERT_EQ(rs2.cookies.size(), 1u);
    EXPECT_EQ(rs2.cookies[0].value, again.session->id());

    // An id no renewal replaced gets a new session with its cookie.
    HttpRequestInfo unknown;
    // A well-formed id that this list never handed out, unlike old_id, which a renewal replaced.
    // The two cases differ in whether a cookie is set.
    unknown.raw_headers.add("Cookie", "IDHTTPSESSIONID=" + HttpSessionList::new_session_id());
    unknown.process_headers();
    HttpResponseInfo rs3;
    ASSERT_TRUE(http.apply_session(unknown, rs3));
    ASSERT_TRUE(unknown.session);
    ASSERT_EQ(rs3.cookies.size(), 1u);
    EXPECT_EQ(rs3.cookies[0].value, unknown.session->id());
  }
  // Without a session in the request there is nothing to renew: the call returns false and leaves
  // the response alone.
  HttpRequestInfo none;
  HttpResponseInfo rs;
  EXPECT_FALSE(http.renew_session(none, rs));
  EXPECT_TRUE(rs.cookies.empty());
}

TEST_F(HttpServerTest, DefaultBodyAndTypeByteForByte) {
  start();
  {
    // keep_alive is not switched on here, so the server closes after its answer, which is what
    // rest_until_close() waits for.
    RawClient c(port_);
    c.send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(without_date(c.rest_until_close()),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 39\r\n"
              "Connection: close\r\n\r\n<HTML><BODY><B>200 OK</B></BODY></HTML>");
  }
  {
    RawClient c(port_);
    c.send("GET /notype HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(without_date(c.rest_until_close()),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 3\r\n"
              "Connection: close\r\n\r\nabc");
  }
  {
    RawClient c(port_);
    c.send("HEAD /empty HTTP/1.1\r\nHost: x\r\n\r\n");
    // The default body is not filled in for HEAD: the handler's type stays and the length is 0,
    // where the same path gave 39 bytes of HTML to GET.
    EXPECT_EQ(without_date(c.rest_until_close()),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
}

TEST_F(HttpServerTest, ReasonWithCrLfCannotSplitTheResponse) {
  start();
  RawClient c(port_);
  // The parameter decoder turns %0D%0A into real line breaks, so the handler hands a reason with
  // CR and LF to the engine.
  c.send("GET /fail?msg=boom%0D%0ASet-Cookie:%20evil=1%0D%0A%0D%0A<b> HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string r = without_date(c.rest_until_close());
  // The line breaks are dropped in both places, joining "boom" to "Set-Cookie". The angle brackets
  // are escaped only in the HTML body and stay as they are in the status line.
  std::string body = "<HTML><BODY><B>500 boomSet-Cookie: evil=1&lt;b&gt;</B></BODY></HTML>";
  EXPECT_EQ(r,
            "HTTP/1.1 500 boomSet-Cookie: evil=1<b>\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

TEST_F(HttpServerTest, PipelinedRequestsAndHttp10KeepAlive) {
  start([](HttpServerOptions& o) { o.keep_alive = true; });
  RawClient c(port_);
  // The three requests go out in one piece, so the server has to keep what it read beyond the
  // first body for the next request.
  c.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /empty HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
      "GET /empty HTTP/1.0\r\n\r\n");
  std::string a = c.response();
  EXPECT_EQ(a.substr(a.size() - 5), "hello");
  // Keeping the connection is the default in HTTP/1.1 and needs no header; an HTTP/1.0 client must
  // be told, as the next answer shows.
  EXPECT_EQ(a.find("Connection:"), std::string::npos);
  std::string b = c.response();
  EXPECT_NE(b.find("Connection: keep-alive\r\n"), std::string::npos) << b;
  std::string last = c.rest_until_close();  // HTTP/1.0 without keep-alive: closed after it
  EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos) << last;
}

TEST_F(HttpServerTest, ExpectContinueByHand) {
  start([](HttpServerOptions& o) { o.keep_alive = true; });
  RawClient c(port_);
  c.send("PUT /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // The body is sent only after this answer has been read, so a server that waited for the body
  // first would make the test time out. head_only() takes just the interim answer, and response()
  // then starts at the 200.
  EXPECT_EQ(c.head_only(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("body");
  std::string r = c.response();
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(r.substr(r.size() - 4), "body");
}

TEST_F(HttpServerTest, MalformedRequestsAreRefusedAndClosed) {
  // Keep-alive is on, so a close here results from the error and is not what would happen after an
  // ordinary answer.
  start([](HttpServerOptions& o) { o.keep_alive = true; });
  // The first two fail on the request line. The third announces two kinds of framing, which leaves
  // the end of the body ambiguous. The fourth has valid headers and fails only when "xyz" is read
  // as a chunk size.
  struct Case {
    std::string req, status_line;
  } cases[] = {
      {"BROKEN\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/3.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    RawClient cl(port_);
    cl.send(c.req);
    std::string r = cl.rest_until_close();
    EXPECT_EQ(r.rfind(c.status_line, 0), 0u) << c.req << " -> " << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
  }
}

TEST_F(HttpServerTest, HandlerExceptionDropsTheConnection) {
  start([](HttpServerOptions& o) { o.keep_alive = true; });
  RawClient c(port_);
  c.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.closed_by_peer());
  // The client can see the close before on_exception has stored the message, so the test waits for
  // it. The predicate also covers a message that came before the wait began.
  std::unique_lock lock(m_);
  ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return !errors_.empty(); }));
  EXPECT_EQ(errors_[0], "handler failed");
}

TEST_F(HttpServerTest, SessionExpiryOverTheWire) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> ended;
  std::vector<std::string> invalid;
  start([&](HttpServerOptions& o) {
    o.session_state = true;
    o.auto_start_session = true;
    o.session_timeout = 300ms;
    o.on_session_end = [&](const HttpSessionPtr& s) {
      std::lock_guard lock(m);
      ended.push_back(s->id());
      cv.notify_all();
    };
    // The bool is left as it came, and the request then goes on with a new session, as the count
    // of 1 below shows.
    o.on_invalid_session = [&](HttpRequestInfo& rq, HttpResponseInfo&, bool&) {
      std::lock_guard lock(m);
      invalid.push_back(rq.cookie(kSessionCookieName));
    };
  });
  auto one = curl(url("/count"));
  std::string id = field(one, "session");
  {
    std::unique_lock lock(m);
    // No further request is made before the wait, so the session has to end through the server's
    // own timing. The 10 s leave ample room beyond the 300 ms.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !ended.empty(); }));
    EXPECT_EQ(ended[0], id);
  }
  auto again = curl("-b IDHTTPSESSIONID=" + id + " " + url("/count"));
  EXPECT_EQ(field(again, "count"), "1");
  EXPECT_NE(field(again, "session"), id);
  http_.stop();  // the events use this test's locals
  // Read without the lock, which is fine only because the server has stopped and no callback can
  // still be adding to it.
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0], id);
}

TEST_F(HttpServerTest, ConcurrentRequestsOnOneSession) {
  start([](HttpServerOptions& o) {
    o.session_state = true;
    o.auto_start_session = true;
    o.session_timeout = 60s;
    o.on_command_get = [](ServerContext&, HttpRequestInfo& rq, HttpResponseInfo& rs) {
      if (rq.session) {
        // The threads write to different keys of one session, so a request must read back its own
        // value whatever the others do at the same time.
        std::string k = rq.param("k");
        rq.session->set_value(k, rq.param("v"));
        rs.content_text = rq.session->value(k) == rq.param("v") ? "same" : "differs";
      }
    };
  });
  // One request creates the session, and its id is taken from the Set-Cookie header for the
  // threads to share.
  std::string id;
  {
    RawClient c(port_);
    c.send("GET /?k=init&v=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = c.rest_until_close();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r, m, std::regex("IDHTTPSESSIONID=([0-9A-F]{32})")));
    id = m[1];
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        RawClient c(port_);
        c.send("GET /?k=t" + std::to_string(t) + "&v=" + std::to_string(i) +
               " HTTP/1.1\r\nHost: x\r\nCookie: IDHTTPSESSIONID=" + id + "\r\n\r\n");
        std::string r = c.rest_until_close();
        // A Set-Cookie here would mean that the known id was not found and a second session was
        // begun.
        if (r.find("same") == std::string::npos || r.find("Set-Cookie") != std::string::npos) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto list = http_.sessions();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  auto s = list->find(id);
  ASSERT_TRUE(s);
  // Each thread counts i from 0 to 19 and waits for the answer before it goes on, so 19 is the
  // last value under its key.
  for (int t = 0; t < 6; ++t) EXPECT_EQ(s->value("t" + std::to_string(t)), "19");
}

TEST_F(HttpServerTest, PythonHttpClientKeepsOneConnection) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 missing";
  start([](HttpServerOptions& o) { o.keep_alive = true; });
  // Ten requests, with bodies of 1000 to 5000 bytes between the GETs. http.client reconnects on
  // its own after a close, so the requests would succeed either way; only the number of distinct
  // "port=" lines shows whether the connection was kept.
  std::string script =
      "import http.client\n"
      "c = http.client.HTTPConnection('127.0.0.1', " +
      std::to_string(port_) +
      ", timeout=10)\n"
      "ports = set()\n"
      "for i in range(1, 6):\n"
      "    c.request('POST', '/echo', body=b'x' * (i * 1000))\n"
      "    r = c.getresponse()\n"
      "    assert r.status == 200 and len(r.read()) == i * 1000\n"
      "    c.request('GET', '/p?i=%d' % i)\n"
      "    r = c.getresponse()\n"
      "    ports.add([l for l in r.read().decode().splitlines() if l.startswith('port=')][0])\n"
      "print('ports', len(ports))\n";
  auto path = temp_file("client.py", script);
  // A failed assert in the script prints its traceback to stderr, and 2>&1 brings that into the
  // comparison.
  EXPECT_EQ(run("/usr/bin/python3 " + path.string() + " 2>&1"), "ports 1\n");
}

// A stream that cannot tell its size (no seeking): sent chunked.
class UnsizedBuf : public std::streambuf {
 public:
  // Offers the whole string as the read area. The seek functions of std::streambuf are not
  // overridden and report failure, and the inherited underflow ends the stream after the last
  // byte. The area points into data_, so the object must not be moved.
  explicit UnsizedBuf(std::string data) : data_(std::move(data)) {
    setg(data_.data(), data_.data(), data_.data() + data_.size());
  }

 private:
  std::string data_;
};
class UnsizedStream : public std::istream {
 public:
  // The base class is built before buf_ exists and so starts with a null buffer, which marks the
  // stream as bad. rdbuf() then installs the real buffer and clears that state.
  explicit UnsizedStream(std::string data) : std::istream(nullptr), buf_(std::move(data)) { rdbuf(&buf_); }

 private:
  UnsizedBuf buf_;
};

TEST_F(HttpServerTest, ContentStreamsSizedAndUnsized) {
  std::string content = pattern(200000);
  auto file = temp_file("served.bin", content);
  start([&](HttpServerOptions& o) {
    o.keep_alive = true;
    o.on_command_get = [&](ServerContext&, HttpRequestInfo& rq, HttpResponseInfo& rs) {
      // The response owns the stream it is given. The unsized variant works on its own copy of the
      // content, so requests do not share a read position.
      if (rq.document == "/file")
        rs.content_stream = std::make_unique<std::ifstream>(file, std::ios::binary);
      else
        rs.content_stream = std::make_unique<UnsizedStream>(content);
      rs.content_type = "application/octet-stream";
    };
  });
  auto out = temp_file("got.bin", "");
  for (std::string path : {"/file", "/unsized"}) {
    // "-D -" sends the headers to stdout while the body goes to the file, so the two can be
    // checked apart.
    auto headers = run("curl -s --max-time 20 -D - -o " + out.string() + " " + url(path));
    std::ifstream f(out, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == content) << path << " " << got.size();
    if (path == "/file") {
      EXPECT_NE(headers.find("Content-Length: 200000\r\n"), std::string::npos) << headers;
    } else {
      EXPECT_NE(headers.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << headers;
    }
  }
  // HTTP/1.0 has no chunked framing: the close ends the body.
  RawClient c(port_);
  // The client asks to keep the connection, but without a length or chunks only the close can mark
  // the end of the body, so the request for keep-alive has to be turned down.
  c.send("GET /unsized HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string r = c.rest_until_close();
  EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(r.find("Transfer-Encoding"), std::string::npos);
  ASSERT_NE(r.find("\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(r.substr(r.find("\r\n\r\n") + 4) == content);
  http_.stop();  // the handler uses this test's locals
}

// A component that looked at the first bytes itself hands the connection to
// the engine; nothing it looked at is lost.
TEST(HttpServerEmbedded, PeekedBytesReachTheEngine) {
  // Never started and bound to no port; the TcpServer below accepts the connection and passes it
  // on through execute_http().
  HttpServer http;
  http.options().on_command_get = [](ServerContext&, HttpRequestInfo& rq, HttpResponseInfo& rs) {
    rs.content_text = rq.raw_http_command + "|" + rq.post_body;
  };
  TcpServer tcp;
  tcp.options().bindings = {{"127.0.0.1", 0}};
  std::atomic<bool> peeked{false};
  tcp.options().on_execute = [&](ServerContext& ctx) {
    auto& io = ctx.connection();
    // Four bytes are needed to compare with "POST". Looking at the buffer's text takes nothing out
    // of it, so the engine still finds the request from its first byte.
    if (io.input_buffer().size() < 4 && !io.check_for_data(100)) return;
    if (io.input_buffer().text().substr(0, 4) != "POST") return;
    peeked = true;
    http.execute_http(ctx);
  };
  tcp.start();
  RawClient c(tcp.active_bindings().at(0).port);
  // The cut falls inside a header name, so the engine has to join buffered and newly received
  // bytes to learn the body length of 3.
  c.send("POST /x HTTP/1.1\r\nHost: y\r\nContent-");
  std::this_thread::sleep_for(50ms);  // let the first segment arrive alone
  c.send("Length: 3\r\n\r\nabc");
  std::string r = c.rest_until_close();
  EXPECT_TRUE(peeked.load());
  EXPECT_NE(r.find("\r\n\r\nPOST /x HTTP/1.1|abc"), std::string::npos) << r;
  // The callback uses "peeked", which is declared after tcp and would be destroyed before it, so
  // the server has to stop here.
  tcp.stop();
}

}  // namespace
}  // namespace plat
