// The HTTP engine on the engine scheduler: requests served in steps, plain
// and TLS, whole and split at every byte, pipelined, slow peers beside fast
// ones, and the read time-out as a wake time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/HttpServer.h"
#include "platform/net/IoEngine.h"
#include "platform/net/Tls.h"
#include "testing/NetTestKit.h"

namespace plat {
namespace {

using namespace std::chrono_literals;
using testkit::Certs;

// A client over a plain socket or TLS through memory BIOs, so that every
// byte on the wire can go out on its own.
class Peer {
 public:
  // Leaves a connected peer. With TLS the handshake is driven by hand, because the SSL object
  // touches only the two memory BIOs while flush() and fill() move their bytes over the socket.
  Peer(std::uint16_t port, bool tls) {
    fd_ = testkit::connect_loopback(port);
    if (!tls) return;
    TlsOptions t;
    t.mode = TlsMode::Client;
    t.root_cert_file = Certs::get().ca;
    t.verify_peer = true;
    ctx_ = TlsContext::create(t);
    ssl_ = SSL_new(ctx_->native());
    rb_ = BIO_new(BIO_s_mem());
    wb_ = BIO_new(BIO_s_mem());
    // An empty read BIO then answers "try again later" instead of end of file, so running out of
    // input is not taken for a closed connection.
    BIO_set_mem_eof_return(rb_, -1);
    // Ownership of both BIOs passes to ssl_ here, so the destructor frees them through SSL_free
    // alone.
    SSL_set_bio(ssl_, rb_, wb_);
    SSL_set_connect_state(ssl_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    // A round sends what the handshake produced and waits up to 200 ms for the reply. fill() also
    // advances the handshake, since its SSL_read processes the server's messages and its flush
    // sends the response. Fifty rounds bound the wait at about 10 seconds.
    for (int i = 0; i < 50 && SSL_do_handshake(ssl_) != 1; ++i) {
      flush(false);
      fill(200);
    }
    if (!SSL_is_init_finished(ssl_)) throw std::runtime_error("TLS handshake");
  }
  ~Peer() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Sends text; split: one byte per send with a pause between.
  void send(const std::string& text, bool split = false) {
    // SSL_write only puts encrypted records into wb_; flush() sends them. With split, it is
    // therefore the TLS records that are cut at each byte, not just the HTTP text.
    if (ssl_) {
      SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
      flush(split);
    } else {
      wire(text, split);
    }
  }
  // Reads until `want` is in what came, the peer closes or the time is up.
  std::string read_until(const std::string& want, int timeout_ms = 10000) {
    // The result is everything received since the connection began, not just the new part, and it
    // is also returned on close or time-out. Callers must search it themselves and use a marker
    // that no earlier answer contains.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got_.find(want) == std::string::npos && !closed_ && std::chrono::steady_clock::now() < deadline) fill(50);
    return got_;
  }
  // Reads until the peer closed; true when it did within the time.
  bool wait_closed(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!closed_ && std::chrono::steady_clock::now() < deadline) fill(50);
    return closed_;
  }
  const std::string& got() const { return got_; }

 private:
  void wire(const std::string& bytes, bool split) {
    if (!split) {
      // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would
      // end the test process. A failed ASSERT here leaves only this helper; the calling test runs
      // on.
      ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
      return;
    }
    for (char ch : bytes) {
      ASSERT_EQ(::send(fd_, &ch, 1, MSG_NOSIGNAL), 1);
      std::this_thread::sleep_for(100us);
    }
  }
  void flush(bool split) {
    char* p = nullptr;
    const long n = BIO_get_mem_data(wb_, &p);
    // The pointer refers to the BIO's own memory, so the bytes are copied before the reset
    // discards them.
    std::string out(p, static_cast<std::size_t>(n));
    (void)BIO_reset(wb_);
    wire(out, split);
  }
  void fill(int wait_ms) {
    pollfd pf{fd_, POLLIN, 0};
    // A time-out or a poll error just returns; the callers loop until their own deadline.
    if (::poll(&pf, 1, wait_ms) <= 0) return;
    char buf[65536];
    const ssize_t rc = ::recv(fd_, buf, sizeof buf, 0);
    // An orderly close and a socket error such as a reset both count as closed.
    if (rc <= 0) {
      closed_ = true;
      return;
    }
    if (!ssl_) {
      got_.append(buf, static_cast<std::size_t>(rc));
      return;
    }
    BIO_write(rb_, buf, static_cast<int>(rc));
    // One recv may hold several TLS records or only part of one, so reading goes on until no more
    // plaintext comes out.
    int n;
    while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0) got_.append(buf, static_cast<std::size_t>(n));
    // The server's close_notify marks the end of a TLS connection even before the socket itself
    // reports it.
    if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) closed_ = true;
    // SSL_read can itself produce output, such as handshake messages, which would otherwise stay
    // in wb_.
    flush(false);
  }

  int fd_ = -1;
  std::shared_ptr<TlsContext> ctx_;
  // Null on a plain connection; send(), fill() and the destructor choose their path by it.
  SSL* ssl_ = nullptr;
  BIO* rb_ = nullptr;
  BIO* wb_ = nullptr;
  // Decrypted text of the whole connection; nothing clears it between requests.
  std::string got_;
  bool closed_ = false;
};

// Answers "METHOD DOCUMENT BODY".
class EngineHttp {
 public:
  EngineHttp(bool tls, bool keep_alive, int threads = 2, int read_timeout_ms = 10000) {
    auto& t = http.tcp().options();
    // Port 0 lets the system choose a free port, which port() reads back once the server has
    // started.
    t.bindings = {{"127.0.0.1", 0, IpVersion::V4}};
    // Connections are driven by the engine, so execute_http() takes its step path and keeps
    // partial requests in the step state.
    t.scheduler = TcpScheduler::Engine;
    t.engine_threads = threads;
    if (tls) {
      TlsOptions o;
      o.cert_file = Certs::get().server_cert;
      o.key_file = Certs::get().server_key;
      t.tls = o;
    }
    http.options().keep_alive = keep_alive;
    http.options().read_timeout_ms = read_timeout_ms;
    // A small limit that the refusal test passes by exactly one byte.
    http.options().limits.max_body = 1000;
    http.options().on_command_get = [](ServerContext&, HttpRequestInfo& rq, HttpResponseInfo& rs) {
      rs.content_type = "text/plain";
      // A request without a body leaves a trailing space, which is why the tests look for "GET
      // /one " with the space.
      rs.content_text = rq.command + " " + rq.document + " " + rq.post_body;
    };
    http.start();
  }
  ~EngineHttp() { http.stop(); }
  std::uint16_t port() { return http.tcp().active_bindings().at(0).port; }
  std::uint64_t overlaps() { return http.tcp().engine()->stats().overlaps.load(); }

  HttpServer http;
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character after the last hit, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Three ways to end a request: no body, a Content-Length of 5, and chunks of 3 and 2 bytes that
// join to "abcde".
const std::string kPipelined =
    "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
    "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
    "POST /three HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";

TEST(HttpEngine, PipelinedRequestsWholeAndSplitAtEveryByte) {
  struct Case {
    bool tls, split;
  };
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.tls ? "tls" : "plain") + (c.split ? " split" : " whole"));
    EngineHttp server(c.tls, true);
    Peer peer(server.port(), c.tls);
    peer.send(kPipelined, c.split);
    // Answers come in request order, so once the third body is here the first two answers are
    // complete as well.
    const std::string got = peer.read_until("POST /three abcde");
    const auto one = got.find("GET /one ");
    const auto two = got.find("POST /two hello");
    const auto three = got.find("POST /three abcde");
    ASSERT_NE(three, std::string::npos) << got;
    // These comparisons also catch a missing answer: find() then gives npos, the largest value,
    // which is not less than the position after it.
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
    EXPECT_EQ(count(got, "HTTP/1.1 200 OK\r\n"), 3u);
    EXPECT_EQ(count(got, "Connection: close"), 0u);
    // Kept alive: one more on the same connection.
    peer.send("GET /four HTTP/1.1\r\nHost: x\r\n\r\n", c.split);
    EXPECT_NE(peer.read_until("GET /four ").find("GET /four "), std::string::npos);
    EXPECT_EQ(server.overlaps(), 0u);
  }
}

TEST(HttpEngine, KeepAliveOffAnswersOnceAndCloses) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    EngineHttp server(tls, false);
    Peer peer(server.port(), tls);
    // All three requests arrive, but serve_request() returns false after the first, and the step
    // disconnects without parsing the rest.
    peer.send(kPipelined);
    EXPECT_TRUE(peer.wait_closed(10000));
    EXPECT_EQ(count(peer.got(), "HTTP/1.1 200 OK\r\n"), 1u) << peer.got();
    EXPECT_NE(peer.got().find("Connection: close"), std::string::npos);
    EXPECT_NE(peer.got().find("GET /one "), std::string::npos);
  }
}

TEST(HttpEngine, RefusalsContinueAndTheEndOfTheWire) {
  struct Case {
    std::string request;
    std::string answer;  // the start of what comes back
    bool closes;
  };
  // Both 413 cases exceed the limit of 1000 by one: Content-Length 1001, and chunk size 3e9, which
  // is 3*256 + 14*16 + 9 = 1001. Neither sends body bytes, so the announced size alone must bring
  // the refusal.
  const Case cases[] = {
      {"BROKEN\r\n\r\n", "HTTP/1.1 400 ", true},
      {"GET / HTTP/2.5\r\n\r\n", "HTTP/1.1 505 ", true},
      {"POST / HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", "HTTP/1.1 413 ", true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n", "HTTP/1.1 413 ", true},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 ", true},
      {"POST /c HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n", "HTTP/1.1 100 Continue\r\n\r\n", false},
  };
  // One server takes all the cases, so a refusal must end its own connection and leave the server
  // able to answer the next.
  EngineHttp server(false, true, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    Peer peer(server.port(), false);
    peer.send(c.request);
    if (c.closes) {
      EXPECT_TRUE(peer.wait_closed(10000));
    } else {
      peer.read_until("\r\n\r\n");
    }
    EXPECT_EQ(peer.got().substr(0, c.answer.size()), c.answer) << peer.got();
  }
  // The body after 100 Continue is answered on the same connection.
  Peer peer(server.port(), false);
  peer.send("POST /c HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  // The body must wait for this: begin_body() sends 100 Continue only while the input buffer is
  // empty after the head, so an early "ok" could suppress it.
  peer.read_until("100 Continue\r\n\r\n");
  peer.send("ok");
  EXPECT_NE(peer.read_until("POST /c ok").find("HTTP/1.1 200 OK"), std::string::npos);
}

// One engine thread: a head arriving a byte per 100 ms holds nobody up.
TEST(HttpEngine, SlowHeadBesideAFastPeer) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    EngineHttp server(tls, true, 1);
    Peer slow(server.port(), tls);
    std::atomic<bool> fast_done{false};
    std::atomic<int> answers{0};
    std::thread fast([&] {
      Peer p(server.port(), tls);
      for (int i = 0; i < 30; ++i) {
        p.send("GET /fast" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        if (p.read_until("GET /fast" + std::to_string(i) + " ").find("GET /fast" + std::to_string(i) + " ") !=
            std::string::npos)
          answers++;
      }
      fast_done = true;
    });
    const std::string head = "GET /slow HTTP/1.1\r\n\r\n";
    // The full size stands for "not seen done yet". The loop replaces it with the index of the
    // first byte sent after the fast peer finished; if that never happens, the EXPECT_LT below
    // fails.
    std::size_t sent_when_fast_done = head.size();
    // The 22 bytes take at least 2.2 seconds, well inside the server's 10-second limit for a head.
    for (std::size_t i = 0; i < head.size(); ++i) {
      if (fast_done && sent_when_fast_done == head.size()) sent_when_fast_done = i;
      slow.send(head.substr(i, 1));
      std::this_thread::sleep_for(100ms);
    }
    fast.join();
    EXPECT_EQ(answers.load(), 30);
    EXPECT_LT(sent_when_fast_done, head.size());  // the fast peer was done while the head still came
    EXPECT_NE(slow.read_until("GET /slow ").find("GET /slow "), std::string::npos);
  }
}

// The read time-out on the engine: a wake time, no thread waits for it.
TEST(HttpEngine, ReadTimeOutEndsSilentAndStalledConnections) {
  struct Case {
    const char* name;
    std::string first;   // sent at once; then nothing
    std::string answer;  // expected start of what came back ("" nothing)
  };
  // A request that has begun, in head or body, gets a 408. A connection with none begun is closed
  // without a word, so the last case shows just its 200.
  const Case cases[] = {
      {"never sends", "", ""},
      {"half a head", "GET /half HTTP/1.1\r\nHo", "HTTP/1.1 408 "},
      {"half a body", "POST /b HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "HTTP/1.1 408 "},
      {"idle after an answer", "GET /a HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  EngineHttp server(false, true, 1, 600);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(server.port(), false);
    if (!c.first.empty()) peer.send(c.first);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.wait_closed(10000));
    const auto took = std::chrono::steady_clock::now() - t0;
    // The server's 600 ms may start before t0 is taken, so the lower bound leaves a margin.
    EXPECT_GE(took, 400ms);
    EXPECT_EQ(peer.got().substr(0, c.answer.size()), c.answer) << peer.got();
    EXPECT_EQ(count(peer.got(), "HTTP/1.1 "), c.answer.empty() ? 0u : 1u) << peer.got();
  }
  // The client can see the close before the server has dropped the connection from its count,
  // hence the wait.
  EXPECT_TRUE(testkit::wait_until([&] { return server.http.tcp().count() == 0; }));
}

// Many keep-alive clients at once on a few threads, with work threads too.
TEST(HttpEngine, ManyClientsOnAFewThreads) {
  for (const int workops : {0, 3}) {
    SCOPED_TRACE(workops);
    HttpServer http;
    auto& t = http.tcp().options();
    t.bindings = {{"127.0.0.1", 0, IpVersion::V4}};
    t.scheduler = TcpScheduler::Engine;
    t.engine_threads = 2;
    t.workop_threads = workops;
    http.options().keep_alive = true;
    http.options().on_command_get = [](ServerContext&, HttpRequestInfo& rq, HttpResponseInfo& rs) {
      rs.content_text = rq.document;
    };
    http.start();
    const auto port = http.tcp().active_bindings().at(0).port;
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    // Each client captures its own copy of c, as the loop changes the variable while the threads
    // run.
    for (int c = 0; c < 32; ++c)
      clients.emplace_back([&, c] {
        Peer p(port, false);
        for (int i = 0; i < 20; ++i) {
          const std::string doc = "/c" + std::to_string(c) + "r" + std::to_string(i);
          p.send("GET " + doc + " HTTP/1.1\r\nHost: x\r\n\r\n");
          // The blank line before the path ties the match to the start of an answer's body.
          if (p.read_until("\r\n\r\n" + doc).find("\r\n\r\n" + doc) != std::string::npos) ok++;
        }
      });
    for (auto& c : clients) c.join();
    EXPECT_EQ(ok.load(), 32 * 20);
    EXPECT_EQ(http.tcp().engine()->stats().overlaps.load(), 0u);
    http.stop();
  }
}

}  // namespace
}  // namespace plat
