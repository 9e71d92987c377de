#include "platform/net/ReadyOrder.h"

#include "platform/net/TcpServer.h"
#include "testing/NetTestKit.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One connection: our end is served by a thread of its own, as a server's
// connection thread is; the test writes to the other end.
struct Link {
  int ours = -1, theirs = -1;
  ReadyOrder::Waiter waiter;
  std::thread thread;
  std::atomic<bool> timed_out{false};
  std::atomic<bool> ended{false};

  Link() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    ours = sv[0];
    theirs = sv[1];
  }
  ~Link() {
    if (thread.joinable()) {
      ::shutdown(theirs, SHUT_WR);
      // A thread nobody hands its socket's end to is woken by the withdraw.
      for (const auto until = Clock::now() + std::chrono::seconds(5); !ended && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ReadyOrder::withdraw(waiter);
      thread.join();
    }
    ReadyOrder::withdraw(waiter);
    ::close(ours);
    ::close(theirs);
  }
  void send(char c) const { ASSERT_EQ(::send(theirs, &c, 1, MSG_NOSIGNAL), 1); }

  // Reads until the other end closes, calls got() for every byte, and
  // waits in turn with the others, `wait` at most per wait (zero: no limit).
  void serve(std::function<void(char)> got, Clock::duration wait = {}) {
    thread = std::thread([this, got = std::move(got), wait] {
      struct End {
        std::atomic<bool>& ended;
        ~End() { ended = true; }
      } end{ended};
      const ReadyOrder::Serving serving;
      ReadyOrder::enrol(waiter, ours);
      for (;;) {
        char c;
        const ssize_t n = ::recv(ours, &c, 1, MSG_DONTWAIT);
        if (n == 1) {
          got(c);
          continue;
        }
        if (n == 0 || !waiter.enrolled()) return;
        const bool limited = wait > Clock::duration::zero();
        if (!ReadyOrder::wait(waiter, limited, Clock::now() + wait)) {
          timed_out = true;
          return;
        }
      }
    });
  }
};

void wait_for_waiting(int n) {
  ASSERT_TRUE(testkit::wait_until([n] { return ReadyOrder::stats().waiting.load() == n; }, 5000))
      << "waiting " << ReadyOrder::stats().waiting.load() << ", expected " << n;
}

class ReadyOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ReadyOrder::stats().waiting.load(), 0);
    stalled_before_ = ReadyOrder::stats().stalled.load();
  }
  void TearDown() override { ReadyOrder::configure_for_test(0, {}); }
  std::uint64_t stalls() const { return ReadyOrder::stats().stalled.load() - stalled_before_; }

 private:
  std::uint64_t stalled_before_ = 0;
};

// Sockets that become readable while every thread waits are served in that
// order, one thread at a time: a thread is handed the turn only when the
// one before it waits again.
TEST_F(ReadyOrderTest, ServesSocketsInTheOrderTheyBecameReadable) {
  ReadyOrder::configure_for_test(1, 20s);  // no watcher in the way on a loaded machine
  constexpr int kLinks = 8;
  std::vector<std::unique_ptr<Link>> links;
  std::mutex m;
  std::vector<int> served;
  std::atomic<int> inside{0}, most_inside{0};
  for (int i = 0; i < kLinks; ++i) {
    links.push_back(std::make_unique<Link>());
    links.back()->serve([&, i](char) {
      const int now = ++inside;
      for (int p = most_inside; p < now && !most_inside.compare_exchange_weak(p, now);) {
      }
      std::this_thread::sleep_for(200us);
      {
        std::lock_guard lk(m);
        served.push_back(i);
      }
      --inside;
    });
  }
  wait_for_waiting(kLinks);
  const std::vector<int> order = {5, 2, 7, 0, 3, 6, 1, 4};
  for (const int i : order) links[static_cast<std::size_t>(i)]->send('x');
  ASSERT_TRUE(testkit::wait_until([&] {
    std::lock_guard lk(m);
    return served.size() == order.size();
  }, 5000));
  EXPECT_EQ(served, order);
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_EQ(stalls(), 0u);
}

// A relay whose handler blocks on another connection's input, as the
// gateway waits for the backend's answer, stepping aside first or not.
// True when the backend's input was served and the relay got it in time.
bool relay_gets_backends_answer(bool steps_aside, int within_ms) {
  Link relay, backend;
  std::promise<void> answer;
  auto answered = answer.get_future();
  std::atomic<bool> relay_done{false};
  relay.serve([&](char) {
    if (steps_aside) ReadyOrder::step_aside();
    relay_done = answered.wait_for(10s) == std::future_status::ready;
  });
  backend.serve([&](char) { answer.set_value(); });
  wait_for_waiting(2);
  relay.send('q');
  EXPECT_TRUE(testkit::wait_until([&] { return ReadyOrder::stats().waiting.load() == 1; }, 5000));  // the relay serves
  backend.send('a');
  return testkit::wait_until([&] { return relay_done.load(); }, within_ms);
}

// A holder that blocks on something other than its socket would hold the
// others up for good: the watcher hands the turn on.
TEST_F(ReadyOrderTest, AHolderBlockedElsewhereLosesTheTurnToTheWatcher) {
  ReadyOrder::configure_for_test(1, 1ms);
  EXPECT_TRUE(relay_gets_backends_answer(false, 5000));
  EXPECT_GE(stalls(), 1u);
}

// A holder that says it is about to block elsewhere hands the turn on at
// once: the backend's answer is served without waiting for the watcher.
TEST_F(ReadyOrderTest, AHolderThatStepsAsideHandsTheTurnOnAtOnce) {
  ReadyOrder::configure_for_test(1, 20s);
  EXPECT_TRUE(relay_gets_backends_answer(true, 2000));
  EXPECT_EQ(stalls(), 0u);
}

// With a stall limit shorter than a handler's run, the watcher hands the
// turn on over and over, to threads that have not run yet: whatever input
// comes meanwhile, every byte is still served.
TEST_F(ReadyOrderTest, EveryInputIsServedWhileTheWatcherKeepsHandingOn) {
  // On one processor, so that a thread handed the turn waits for one that
  // keeps it busy.
  cpu_set_t saved, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  struct Restore {
    cpu_set_t set;
    ~Restore() { ::sched_setaffinity(0, sizeof set, &set); }
  } restore{saved};
  ReadyOrder::configure_for_test(1, 20us);
  constexpr int kLinks = 12, kBytes = 3000;
  std::vector<std::unique_ptr<Link>> links;
  std::atomic<int> served{0};
  for (int i = 0; i < kLinks; ++i) {
    links.push_back(std::make_unique<Link>());
    links.back()->serve([&](char) {
      for (const auto until = Clock::now() + 30us; Clock::now() < until;) {
      }
      ++served;
    });
  }
  wait_for_waiting(kLinks);
  unsigned x = 12345;
  for (int b = 0; b < kBytes; ++b) {
    x = x * 1103515245u + 12345u;
    links[(x >> 16) % kLinks]->send('x');
    if (b % 16 == 15) std::this_thread::sleep_for(100us);
  }
  EXPECT_TRUE(testkit::wait_until([&] { return served == kBytes; }, 20000)) << served.load() << " of " << kBytes << " served";
  EXPECT_GT(stalls(), 0u);
}

// A wait ends at its time-out whether its thread leads or is parked, and a
// leader that goes leaves the watching to one still parked.
TEST_F(ReadyOrderTest, WaitsEndAtTheirTimeOutAndTheLeadPassesOn) {
  ReadyOrder::configure_for_test(1, 20s);
  Link leader, short_parked, long_parked;
  std::atomic<int> long_got{0};
  const auto start = Clock::now();
  leader.serve([](char) {}, 40ms);
  wait_for_waiting(1);
  short_parked.serve([](char) {}, 80ms);
  long_parked.serve([&](char) { ++long_got; });
  wait_for_waiting(3);
  ASSERT_TRUE(testkit::wait_until([&] { return leader.timed_out && short_parked.timed_out; }, 5000));
  leader.thread.join();
  short_parked.thread.join();
  EXPECT_GE(Clock::now() - start, 80ms);
  long_parked.send('x');
  EXPECT_TRUE(testkit::wait_until([&] { return long_got == 1; }, 2000)) << "nobody watched the parked socket";
  EXPECT_FALSE(long_parked.timed_out);
}

// A waiter whose socket is withdrawn (closed by another thread) wakes at
// once, parked or leading, and a leader that goes leaves the watching to one
// still parked; a thread that stops serving while it holds the turn hands it
// on.
TEST_F(ReadyOrderTest, WithdrawWakesTheWaiterAndLeavingHandsTheTurnOn) {
  ReadyOrder::configure_for_test(1, 20s);
  Link a, b, c, d;
  std::atomic<int> c_got{0}, d_got{0};
  a.serve([](char) {});
  wait_for_waiting(1);  // a leads
  b.serve([](char) {});
  c.serve([&](char) { ++c_got; });
  wait_for_waiting(3);
  d.serve([&](char) { ++d_got; });
  wait_for_waiting(4);

  ReadyOrder::withdraw(b.waiter);
  ASSERT_TRUE(testkit::wait_until([&] { return b.ended.load(); }, 2000)) << "a parked waiter slept on";
  ReadyOrder::withdraw(a.waiter);
  ASSERT_TRUE(testkit::wait_until([&] { return a.ended.load(); }, 2000)) << "the leader slept on";
  b.thread.join();
  a.thread.join();

  // c leads now; its input arrives, then its end: its thread ends holding the turn.
  c.send('x');
  ASSERT_TRUE(testkit::wait_until([&] { return c_got == 1; }, 2000)) << "nobody watched after the leader went";
  ::shutdown(c.theirs, SHUT_WR);
  ASSERT_TRUE(testkit::wait_until([&] { return c.ended.load(); }, 2000));
  c.thread.join();
  d.send('y');
  EXPECT_TRUE(testkit::wait_until([&] { return d_got == 1; }, 2000)) << "the turn went with c's thread";
}

// Through the server: many connections on one processor, each answered in
// full, and the turns taken.
TEST_F(ReadyOrderTest, ServerConnectionsOnOneProcessorAnswerEveryRequest) {
  ReadyOrder::configure_for_test(1, {});
  const auto handed_before = ReadyOrder::stats().handed.load() + ReadyOrder::stats().kept.load();
  TcpServerOptions o;
  o.bindings = {{"127.0.0.1", 0, IpVersion::V4}};
  o.on_execute = [](ServerContext& c) { testkit::echo_arrived(c, 2000); };
  TcpServer server(o);
  server.start();
  constexpr int kClients = 24, kRounds = 100;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      const int fd = testkit::connect_loopback(server.active_bindings().at(0).port);
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      int ok = 0;
      for (int r = 0; r < kRounds; ++r) {
        const std::string text = "client " + std::to_string(i) + " round " + std::to_string(r);
        if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) break;
        std::string got;
        char buf[256];
        while (got.size() < text.size()) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        if (got != text) break;
        ++ok;
      }
      ::close(fd);
      good += ok == kRounds;
    });
  for (auto& t : clients) t.join();
  server.stop();
  EXPECT_EQ(good.load(), kClients);
  EXPECT_GT(ReadyOrder::stats().handed.load() + ReadyOrder::stats().kept.load(), handed_before);
  EXPECT_TRUE(testkit::wait_until([] { return ReadyOrder::stats().waiting.load() == 0; }, 2000));
}

}  // namespace
}  // namespace plat
