#include "platform/net/ShortPoll.h"

#include "platform/net/Connection.h"
#include "platform/net/IoEngine.h"
#include "platform/net/NetErrors.h"
#include "platform/net/TcpServer.h"
#include "platform/net/Tls.h"
#include "testing/NetTestKit.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testkit::Certs;

TlsOptions server_tls() {
  TlsOptions o;
  o.cert_file = Certs::get().server_cert;
  o.key_file = Certs::get().server_key;
  return o;
}

// Echoes what arrives, waiting up to 50 ms per call as servers do.
TcpServerOptions echo_server(bool tls) {
  TcpServerOptions o;
  o.bindings = {{"127.0.0.1", 0, IpVersion::V4}};
  o.on_execute = [](ServerContext& c) { testkit::echo_arrived(c, 50); };
  if (tls) o.tls = server_tls();
  return o;
}

// A blocking client of our server, plain or over OpenSSL directly, so that
// no Connection of ours (and no poll of ours) runs on the client side.
class RawClient {
 public:
  RawClient(std::uint16_t port, bool tls) {
    fd_ = testkit::connect_loopback(port);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!tls) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake");
  }
  ~RawClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool echoes(const std::string& text) {
    if (put(text) != static_cast<int>(text.size())) return false;
    std::string got(text.size(), '\0');
    for (std::size_t have = 0; have < got.size();) {
      const int n = get(got.data() + have, got.size() - have);
      if (n <= 0) return false;
      have += static_cast<std::size_t>(n);
    }
    return got == text;
  }

 private:
  int put(const std::string& s) {
    if (ssl_) return SSL_write(ssl_, s.data(), static_cast<int>(s.size()));
    return static_cast<int>(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL));
  }
  int get(char* dst, std::size_t n) {
    if (ssl_) return SSL_read(ssl_, dst, static_cast<int>(n));
    return static_cast<int>(::recv(fd_, dst, n, 0));
  }
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

void spin(std::chrono::microseconds d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
  }
}

double process_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

class ConnectionThreadPoll : public ::testing::TestWithParam<bool> {};

// Requests that follow their answers within a few tens of microseconds are
// caught by the connection thread's poll; requests after longer pauses are
// answered as well, and once they stop the thread blocks again: the idle
// process uses next to no processor time.
TEST_P(ConnectionThreadPoll, QuickRoundTripsArePolledForAndAQuietConnectionBlocks) {
  if (usable_processors() < 2) GTEST_SKIP() << "one processor: no polling";
  TcpServer server(echo_server(GetParam()));
  server.start();
  RawClient client(server.active_bindings().at(0).port, GetParam());
  auto& stats = ReceivePoll::stats();
  const auto caught = stats.caught.load();
  // A busy machine can delay every round trip past the poll; a few more
  // rounds give the poll its chance.
  for (int round = 0; round < 10 && stats.caught.load() == caught; ++round)
    for (int i = 0; i < 2000; ++i) {
      spin(20us);
      ASSERT_TRUE(client.echoes(std::string("ping ").append(std::to_string(i))));
    }
  EXPECT_GT(stats.caught.load(), caught);
  for (const int us : {0, 50, 150, 400, 2000, 20000, 0, 0}) {
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    ASSERT_TRUE(client.echoes(std::string("after ").append(std::to_string(us))));
  }
  const double before = process_cpu_ms();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(process_cpu_ms() - before, 30.0);
  EXPECT_TRUE(client.echoes("after the pause"));
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ConnectionThreadPoll, ::testing::Bool(),
                         [](const auto& p) { return p.param ? std::string("Tls") : std::string("Plain"); });

// However many threads ask at once, no more than the bound poll together;
// the others are refused and block.
TEST(ReceivePoll, SlotsNeverExceedTheBound) {
  const int bound = ReceivePoll::bound();
  if (usable_processors() < 2) {
    EXPECT_EQ(bound, 0);
    EXPECT_FALSE(ReceivePoll::Slot());
    return;
  }
  EXPECT_EQ(bound, usable_processors() / 2);
  const int threads = bound * 3 + 2;
  std::atomic<int> held{0};
  std::barrier all_asked(threads);
  std::vector<std::thread> askers;
  for (int round = 0; round < 20; ++round) {
    for (int t = 0; t < threads; ++t)
      askers.emplace_back([&] {
        ReceivePoll::Slot slot;
        if (slot) held++;
        all_asked.arrive_and_wait();  // every slot is held until all have asked
      });
    for (auto& a : askers) a.join();
    askers.clear();
    EXPECT_EQ(held.exchange(0), bound) << "round " << round;
  }
  // Every slot was given back.
  ReceivePoll::Slot again;
  EXPECT_TRUE(again);
}

// Many busy connection threads of one server: they poll, but never more
// than the bound at once; the rest find it full and block.
TEST(ReceivePoll, BusyConnectionThreadsPollWithinTheBoundAndNotBeyondTheProcessors) {
  const int processors = usable_processors();
  if (processors < 2) GTEST_SKIP() << "one processor: no polling";
  // As many busy connections as processors: polls, some refused for the
  // bound. Two more than processors: once all are served, nobody polls.
  for (const int connections : {processors, processors + 2}) {
    SCOPED_TRACE(connections);
    TcpServer server(echo_server(false));
    server.start();
    auto& stats = ReceivePoll::stats();
    std::atomic<bool> failed{false};
    std::atomic<int> served{0};
    std::atomic<bool> go{false}, release{false};
    std::atomic<int> finished{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c)
      clients.emplace_back([&, c] {
        try {
          RawClient client(server.active_bindings().at(0).port, false);
          if (!client.echoes("hello")) failed = true;
          ++served;
          while (!go) std::this_thread::sleep_for(1ms);
          for (int i = 0; i < 1500 && !failed; ++i) {
            spin(10us);
            if (!client.echoes(std::string("c").append(std::to_string(c)).append(" ").append(std::to_string(i)))) failed = true;
          }
          // Connected until every client is done: fewer served connections
          // may poll again.
          ++finished;
          while (!release) std::this_thread::sleep_for(1ms);
        } catch (...) {
          failed = true;
          ++finished;
        }
      });
    const bool all_served = testkit::wait_until([&] { return served.load() == connections || failed; });
    const auto polls = stats.polls.load(), refused = stats.refused.load();
    stats.peak = 0;
    go = true;
    testkit::wait_until([&] { return finished.load() == connections; }, 60000);
    const auto polls_after = stats.polls.load(), refused_after = stats.refused.load();
    const int peak = stats.peak.load();
    release = true;
    for (auto& t : clients) t.join();
    server.stop();
    ASSERT_TRUE(all_served);
    EXPECT_FALSE(failed);
    if (connections <= processors) {
      EXPECT_GT(polls_after, polls);
      if (connections > ReceivePoll::bound()) {
        EXPECT_GT(refused_after, refused);
      }
      EXPECT_LE(peak, ReceivePoll::bound());
    } else {
      EXPECT_EQ(polls_after, polls);
      EXPECT_EQ(peak, 0);
    }
  }
}

// A loopback pair whose accepted end is ours, served the way a server's
// connection thread serves it, plain or TLS; the peer is a Connection too.
struct ServedPair {
  std::unique_ptr<Connection> ours, peer;
  explicit ServedPair(bool tls) {
    const auto s = testkit::loopback_sockets();
    ours = std::make_unique<Connection>(s.accepted, s.from);
    ours->set_blocking_descriptor();
    peer = std::make_unique<Connection>(s.connecting);
    if (!tls) return;
    TlsOptions co;
    co.mode = TlsMode::Client;
    co.root_cert_file = Certs::get().ca;
    co.verify_peer = true;
    std::exception_ptr failure;
    std::thread client([&] {
      try {
        peer->start_tls(TlsContext::create(co), "localhost", 10000);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    try {
      TlsOptions so = server_tls();
    so.mode = TlsMode::Server;
    ours->start_tls(TlsContext::create(so), "", 10000);
    } catch (...) {
      client.join();
      throw;
    }
    client.join();
    if (failure) std::rethrow_exception(failure);
  }
};

// With the poll's budget at its largest (waits that ended within a few
// microseconds), a wait still ends at its time-out, counted from its start,
// and a disconnect from another thread still ends it at once, whether it
// comes while the reader polls or while it blocks.
class PolledWaitEnds : public ::testing::TestWithParam<bool> {};

TEST_P(PolledWaitEnds, AtItsTimeOutOrADisconnect) {
  if (usable_processors() < 2) GTEST_SKIP() << "one processor: no polling";
  struct Case {
    int timeout_ms;                   // the reader's wait
    std::chrono::microseconds close;  // a disconnect after this long; < 0: none
  };
  const Case cases[] = {
      {1, -1us}, {2, -1us}, {30, -1us}, {200, -1us}, {-1, 0us}, {-1, 40us}, {-1, 30000us}, {5000, 20000us},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string("wait ").append(std::to_string(k.timeout_ms)).append(" ms, close after ").append(std::to_string(k.close.count())).append(" us"));
    ServedPair pair(GetParam());
    Connection& ours = *pair.ours;
    ours.set_reader();
    // Quick waits grow the budget: the peer answers each of our bytes
    // within a few tens of microseconds.
    const auto polls = ReceivePoll::stats().polls.load();
    std::thread answerer([&] {
      pair.peer->set_reader();
      pair.peer->set_read_timeout(5000);
      std::string s;
      try {
        for (int i = 0; i < 300; ++i) {
          pair.peer->read_bytes(s, 1);
          spin(15us);
          pair.peer->write("x");
        }
      } catch (...) {
      }
    });
    int answered = 0;
    for (; answered < 300; ++answered) {
      ours.write("p");
      if (!ours.check_for_data(5000)) break;
      ours.input_buffer().consume(ours.input_size());
    }
    answerer.join();
    ASSERT_EQ(answered, 300);
    EXPECT_GT(ReceivePoll::stats().polls.load(), polls);

    std::thread closer;
    if (k.close >= 0us)
      closer = std::thread([&] {
        spin(k.close);
        ours.disconnect();
      });
    const auto start = Clock::now();
    std::atomic<bool> returned{false};
    bool more = true;
    std::thread reader([&] {
      ours.set_reader();
      more = ours.check_for_data(k.timeout_ms);
      returned = true;
    });
    const bool ended = testkit::wait_until([&] { return returned.load(); }, 20000);
    if (!ended) ours.disconnect();  // frees the reader, so the test ends
    reader.join();
    if (closer.joinable()) closer.join();
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count() / 1000.0;
    ASSERT_TRUE(ended);
    EXPECT_FALSE(more);
    if (k.close < 0us) {
      // Waits count in whole milliseconds, as they always have, so a wait
      // may end up to a millisecond short; under load one ended a few
      // microseconds shorter still.
      EXPECT_GT(took, k.timeout_ms - 2);
      EXPECT_TRUE(ours.open());
    } else {
      EXPECT_FALSE(ours.open());
      // Well before any time-out: a disconnect ends the wait as it comes.
      if (k.timeout_ms > 0) {
        EXPECT_LT(took, k.timeout_ms);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, PolledWaitEnds, ::testing::Bool(),
                         [](const auto& p) { return p.param ? std::string("Tls") : std::string("Plain"); });

}  // namespace
}  // namespace plat
