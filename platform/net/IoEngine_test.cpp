#include "platform/net/IoEngine.h"

#include "platform/net/CompletionPort.h"
#include "platform/net/NetErrors.h"
#include "platform/net/ReadyOrder.h"
#include "platform/net/TcpClient.h"
#include "testing/NetTestKit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <map>
#include <set>
#include <thread>

namespace plat {
namespace {

// On one processor a process has one thread more from its first server's
// start on, the watcher of the connection threads' turns: made before any
// test counts threads.
[[maybe_unused]] const bool turns_prepared = (ReadyOrder::prepare(), true);

using testkit::Certs;
using testkit::wait_until;

// Waits until every connection is gone from the server and the engine and
// each connect had its disconnect.
::testing::AssertionResult all_released(TcpServer& server, const std::atomic<int>& connects,
                                        const std::atomic<int>& disconnects) {
  if (wait_until(
          [&] {
            return server.count() == 0 && server.engine()->yarn_count() == 0 && connects.load() == disconnects.load();
          },
          30000))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << server.count() << " " << server.engine()->yarn_count() << " "
                                       << connects.load() << " " << disconnects.load();
}

int raw_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string recv_n(int fd, std::size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    const ssize_t rc = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (rc <= 0) break;
    out.append(buf, static_cast<std::size_t>(rc));
  }
  return out;
}

// Echo as a step: what is there goes back, nothing waits.
void echo_step(ServerContext& c) {
  auto& io = c.connection();
  auto& in = io.input_buffer();
  io.write(in.view());
  in.consume(in.size());
}

TcpServerOptions engine_options(int threads, int workops, bool tls = false) {
  TcpServerOptions o;
  o.bindings = {{"127.0.0.1", 0, IpVersion::V4}};
  o.scheduler = TcpScheduler::Engine;
  o.engine_threads = threads;
  o.workop_threads = workops;
  o.on_execute = echo_step;
  if (tls) {
    TlsOptions t;
    t.cert_file = Certs::get().server_cert;
    t.key_file = Certs::get().server_key;
    o.tls = t;
  }
  return o;
}

std::uint16_t port_of(const TcpServer& s) { return s.active_bindings().at(0).port; }

TEST(IoEngine, ThreadCountIsClamped) {
  const int twice = usable_processors() * 2;
  const struct {
    int wanted, expected;
  } cases[] = {{1, 1}, {16, 16}, {64, 64}, {100, 64}, {0, std::min(twice, 64)}, {-3, std::min(twice, 64)}};
  for (const auto& c : cases) EXPECT_EQ(engine_thread_count(c.wanted), c.expected) << c.wanted;
}

// Pinned to one processor, the default is two threads, whatever the
// machine has: the CPU set counts, not the processors installed.
TEST(IoEngine, DefaultThreadCountFollowsTheCpuSet) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  int usable = 0, threads = 0;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    usable = usable_processors();
    threads = engine_thread_count(0);
  });
  t.join();
  EXPECT_EQ(usable, 1);
  EXPECT_EQ(threads, 2);
  EXPECT_EQ(usable_processors(), CPU_COUNT(&all));
}

// Connections waiting in the accept queue of the loopback listener on port
// (the receive-queue column of a listening socket in /proc/net/tcp).
int accept_queue(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, addr, rem, st, queues;
    if (!(fields >> sl >> addr >> rem >> st >> queues) || addr != local || st != "0A") continue;
    return static_cast<int>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
  }
  return -1;
}

// Holds the first connection's connect hook until let go; counts connects.
struct HoldFirstConnect {
  std::mutex m;
  std::condition_variable cv;
  bool held = false, released = false;
  std::atomic<int> connects{0};

  void install(TcpServerOptions& o) {
    o.on_connect = [this](ServerContext&) {
      if (connects++ != 0) return;
      std::unique_lock lock(m);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    };
  }
  bool wait_held() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; });
  }
  void let_go() {
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
  }
};

// While the one engine thread is held in the first connection's hook, eight
// more connections wait in the backlog; one readiness takes them only as far
// as its accept bound (threads x multiplier) goes.
TEST(IoEngine, AcceptMultiplierBoundsWhatOneReadinessAccepts) {
  const struct {
    int multiplier, batch, most;
  } cases[] = {{1, 1, 1}, {0, 1, 1}, {4, 4, 4}, {16, 16, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.multiplier);
    TcpServerOptions o = engine_options(1, 0);
    o.accept_multiplier = c.multiplier;
    HoldFirstConnect hold;
    hold.install(o);
    TcpServer server(o);
    server.start();
    ASSERT_EQ(server.engine()->accept_batch(), c.batch);
    std::vector<int> fds{raw_connect(port_of(server))};
    ASSERT_TRUE(hold.wait_held());
    for (int i = 0; i < 8; ++i) fds.push_back(raw_connect(port_of(server)));
    ASSERT_TRUE(wait_until([&] { return accept_queue(port_of(server)) == 8; }));  // all waiting to be accepted
    hold.let_go();
    EXPECT_TRUE(wait_until([&] { return hold.connects.load() == 9; }));
    EXPECT_EQ(server.engine()->stats().accepted.load(), 9u);
    EXPECT_EQ(server.engine()->stats().most_accepted_at_once.load(), static_cast<std::uint64_t>(c.most));
    for (int fd : fds) ::close(fd);
    server.stop();
  }
}

// A connection whose first step is slow holds its own thread, not the
// listener: another engine thread accepts and greets the next connection
// meanwhile.
TEST(IoEngine, SlowFirstStepDoesNotHoldTheListener) {
  TcpServerOptions o = engine_options(2, 0);
  HoldFirstConnect hold;
  hold.install(o);
  TcpServer server(o);
  server.start();
  std::vector<int> fds{raw_connect(port_of(server))};
  ASSERT_TRUE(hold.wait_held());
  fds.push_back(raw_connect(port_of(server)));
  EXPECT_TRUE(wait_until([&] { return hold.connects.load() == 2; }));
  hold.let_go();
  for (int fd : fds) ::close(fd);
  server.stop();
}

// Connections accepted together are all watched before the first one's
// first step runs: a first step that waits holds no other connection of its
// accept batch. Both threads are held while six connections queue; one is
// let go and accepts them all, and the first hook it runs waits for the
// other five. They are greeted meanwhile once the other thread is let go
// (what waits on the held thread's port, the sweep deals to it).
TEST(IoEngine, FirstStepThatWaitsHoldsNoOtherConnectionOfItsAcceptBatch) {
  if (usable_processors() < 2) GTEST_SKIP() << "needs two processors";
  TcpServerOptions o = engine_options(2, 0);
  o.accept_multiplier = 4;  // one readiness takes all six
  constexpr int kQueued = 6;
  std::mutex m;
  std::condition_variable cv;
  int connects = 0, let_go = 0;
  bool waited = false, all_greeted = false;
  o.on_connect = [&](ServerContext&) {
    std::unique_lock lock(m);
    const int n = ++connects;
    cv.notify_all();
    if (n <= 2) {
      cv.wait(lock, [&] { return let_go >= n; });
    } else if (n == 3) {
      all_greeted = cv.wait_for(lock, std::chrono::seconds(10), [&] { return connects == 2 + kQueued; });
      waited = true;
      cv.notify_all();
    }
  };
  TcpServer server(o);
  server.start();
  const auto wait_for = [&](auto done) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), done);
  };
  const auto let_go_to = [&](int n) {
    {
      std::lock_guard lock(m);
      let_go = n;
    }
    cv.notify_all();
  };
  std::vector<int> fds{raw_connect(port_of(server))};
  const bool first_held = wait_for([&] { return connects == 1; });
  fds.push_back(raw_connect(port_of(server)));
  const bool both_held = first_held && wait_for([&] { return connects == 2; });
  for (int i = 0; i < kQueued; ++i) fds.push_back(raw_connect(port_of(server)));
  const bool queued = wait_until([&] { return accept_queue(port_of(server)) == kQueued; });
  let_go_to(1);
  const bool third_waits = wait_for([&] { return connects >= 3; });
  let_go_to(2);
  EXPECT_TRUE(both_held);
  EXPECT_TRUE(queued);
  EXPECT_TRUE(third_waits);
  EXPECT_TRUE(wait_for([&] { return waited; }));
  EXPECT_TRUE(all_greeted) << connects - 2 << " of " << kQueued << " greeted while the first waited";
  for (int fd : fds) ::close(fd);
  server.stop();
}

// An idle engine thread wakes once per wait time-out, and not before.
TEST(IoEngine, WaitTimeOutSetsHowOftenAnIdleThreadWakes) {
  TcpServerOptions quick = engine_options(1, 0), slow = engine_options(1, 0);
  quick.engine_wait_ms = 5;
  slow.engine_wait_ms = 100000;
  TcpServer a(quick), b(slow);
  a.start();
  b.start();
  EXPECT_TRUE(wait_until([&] { return a.engine()->stats().idle_waits.load() >= 3; }));
  EXPECT_EQ(b.engine()->stats().idle_waits.load(), 0u);
  // Waking idle changes nothing for the connections.
  const int fd = raw_connect(port_of(a));
  ASSERT_EQ(::send(fd, "ping", 4, 0), 4);
  EXPECT_EQ(recv_n(fd, 4), "ping");
  ::close(fd);
  a.stop();
  b.stop();
}

TEST(CompletionPort, PostedItemsGoOneToEachWaiterAndTheStopKeyEndsOneThread) {
  CompletionPort port;
  std::atomic<int> got{0}, stopped{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      Completion c;
      while (port.get(c, -1)) {
        if (c.key == CompletionPort::kStopKey) {
          stopped++;
          return;
        }
        got++;
      }
    });
  for (int i = 0; i < 1000; ++i) port.post(7);
  ASSERT_TRUE(wait_until([&] { return got == 1000; }));
  port.post(CompletionPort::kStopKey);
  ASSERT_TRUE(wait_until([&] { return stopped == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stopped.load(), 1);  // the other three still wait
  for (int i = 0; i < 3; ++i) port.post(CompletionPort::kStopKey);
  for (auto& t : threads) t.join();
  EXPECT_EQ(stopped.load(), 4);
}

// Connections are watched edge-triggered: each arrival is handed out once,
// unread bytes bring nothing more, and no arming is needed for the next one.
TEST(CompletionPort, EdgeTriggeredReadinessComesOncePerArrivalAndInBatches) {
  CompletionPort port;
  int a[2], b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
  port.add(a[0], 1, EPOLLIN, false);
  port.add(b[0], 2, EPOLLIN, false);
  Completion out[8];
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(::write(a[1], "x", 1), 1);
    ASSERT_EQ(::write(b[1], "y", 1), 1);
    port.post(7);
    port.post(8);
    std::set<std::uint64_t> keys;
    int posted = 0;
    while (keys.size() < 4) {
      const int n = port.get_many(out, 8, 1000);
      ASSERT_GT(n, 0);
      for (int i = 0; i < n; ++i) {
        keys.insert(out[i].key);
        posted += out[i].posted ? 1 : 0;
      }
    }
    EXPECT_EQ(keys, (std::set<std::uint64_t>{1, 2, 7, 8}));
    EXPECT_EQ(posted, 2);
    EXPECT_EQ(port.get_many(out, 8, 100), 0);  // the bytes are still unread: nothing new
  }
  port.remove(a[0]);
  port.remove(b[0]);
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

// Completions handed back by a thread that took a batch reach the idle
// waiters one each, with the events they came with; none is lost.
TEST(CompletionPort, HandedOffCompletionsAreSharedAmongIdleWaiters) {
  CompletionPort port;
  std::mutex mu;
  std::vector<std::vector<Completion>> batches;
  std::vector<std::thread> waiters;
  for (int w = 0; w < 2; ++w)
    waiters.emplace_back([&] {
      Completion out[8];
      for (;;) {
        const int n = port.get_many(out, 8, -1);
        if (n == 1 && out[0].key == CompletionPort::kStopKey) return;
        std::lock_guard lock(mu);
        batches.emplace_back(out, out + n);
      }
    });
  ASSERT_TRUE(wait_until([&] { return port.waiters() == 2; }));
  const Completion items[] = {{11, EPOLLIN, false}, {12, EPOLLIN | EPOLLRDHUP, false}, {13, EPOLLOUT, false},
                              {14, 0, true}};
  port.hand_off(items, 4);
  std::size_t total = 0;
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(mu);
    total = 0;
    for (auto& b : batches) total += b.size();
    return total == 4;
  }));
  for (int w = 0; w < 2; ++w) port.post(CompletionPort::kStopKey);
  for (auto& t : waiters) t.join();
  // The first taker found the other waiter idle and took one; which of the
  // two records its batch first is up to the scheduler.
  ASSERT_GE(batches.size(), 2u);
  std::size_t smallest = batches.front().size();
  for (auto& b : batches) smallest = std::min(smallest, b.size());
  EXPECT_EQ(smallest, 1u);
  std::map<std::uint64_t, std::pair<std::uint32_t, bool>> got;
  for (auto& b : batches)
    for (auto& c : b) EXPECT_TRUE(got.emplace(c.key, std::make_pair(c.events, c.posted)).second);
  ASSERT_EQ(got.size(), 4u);
  for (const auto& c : items) EXPECT_EQ(got[c.key], std::make_pair(c.events, c.posted)) << c.key;
}

// Batches of posted items: each item goes to one waiter, what does not fit
// a batch wakes another, and a stop key comes alone, so that each of them
// ends exactly one waiter.
TEST(CompletionPort, BatchesTakeEveryPostedItemOnceAndOneStopKeyEach) {
  CompletionPort port;
  constexpr int kWaiters = 4, kItems = 1000;
  std::atomic<int> taken{0}, stopped{0}, sum{0};
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w)
    waiters.emplace_back([&] {
      Completion out[8];
      for (;;) {
        const int n = port.get_many(out, 3, -1);
        bool stop = false;
        for (int i = 0; i < n; ++i) {
          if (out[i].key == CompletionPort::kStopKey) {
            EXPECT_EQ(n, 1);  // alone in its batch
            stop = true;
            continue;
          }
          taken++;
          sum += static_cast<int>(out[i].key);
        }
        if (stop) {
          stopped++;
          return;
        }
      }
    });
  for (int i = 1; i <= kItems; ++i) port.post(static_cast<std::uint64_t>(i));
  EXPECT_TRUE(wait_until([&] { return taken.load() == kItems; }));
  for (int w = 0; w < kWaiters; ++w) port.post(CompletionPort::kStopKey);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(stopped.load(), kWaiters);
  EXPECT_EQ(taken.load(), kItems);
  EXPECT_EQ(sum.load(), kItems * (kItems + 1) / 2);
}

TEST(CompletionPort, OneShotReadinessComesOnceUntilArmedAgain) {
  CompletionPort port;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  port.add(sv[0], 42, EPOLLIN);
  ASSERT_EQ(::write(sv[1], "x", 1), 1);
  Completion c;
  ASSERT_TRUE(port.get(c, 1000));
  EXPECT_EQ(c.key, 42u);
  EXPECT_FALSE(c.posted);
  EXPECT_FALSE(port.get(c, 100));  // still readable, but not armed
  port.rearm(sv[0], 42, EPOLLIN);
  EXPECT_TRUE(port.get(c, 1000));
  port.remove(sv[0]);
  ::close(sv[0]);
  ::close(sv[1]);
}

// Many clients at once, each echoing a series of messages of every size
// class; one connection's steps never overlap.
class EngineEcho : public ::testing::TestWithParam<std::tuple<int, int, bool>> {};

TEST_P(EngineEcho, ManyClientsEchoEverySize) {
  const auto [threads, workops, tls] = GetParam();
  TcpServer server(engine_options(threads, workops, tls));
  server.start();
  const auto port = port_of(server);
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < 8; ++k)
    clients.emplace_back([&, k] {
      TcpClientOptions o;
      o.host = tls ? "localhost" : "127.0.0.1";
      o.port = port;
      o.read_timeout_ms = 20000;
      if (tls) {
        TlsOptions t;
        t.root_cert_file = Certs::get().ca;
        t.verify_peer = true;
        o.tls = TlsContext::create(t);
      }
      TcpClient client(o);
      auto conn = client.connect();
      conn->set_reader();
      std::mt19937 rng(static_cast<unsigned>(k));
      bool good = true;
      for (std::size_t n : {1u, 125u, 126u, 65535u, 65536u, 300000u, 2u << 20}) {
        std::string data(n, '\0');
        for (auto& ch : data) ch = static_cast<char>(rng());
        conn->write(data);
        std::string back;
        conn->read_bytes(back, n);
        good = good && back == data;
      }
      if (good) ok++;
      client.disconnect();
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 8);
  ASSERT_TRUE(wait_until([&] { return server.count() == 0; }));
  ASSERT_NE(server.engine(), nullptr);
  EXPECT_EQ(server.engine()->stats().overlaps.load(), 0u);
  EXPECT_EQ(server.engine()->yarn_count(), 0u);
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(Threads, EngineEcho,
                         ::testing::Combine(::testing::Values(1, 4, 16), ::testing::Values(0, 4), ::testing::Bool()),
                         [](const auto& info) {
                           return "T" + std::to_string(std::get<0>(info.param)) + "W" +
                                  std::to_string(std::get<1>(info.param)) + (std::get<2>(info.param) ? "Tls" : "Plain");
                         });

// Echoes 20 rounds over `connections` connections and records the threads
// that ran each connection's steps; `before_stop` looks at the server last.
std::map<const ServerContext*, std::map<std::thread::id, int>> threads_per_connection(
    TcpServerOptions o, int connections, const std::function<void(TcpServer&)>& before_stop = {}) {
  std::mutex m;
  std::map<const ServerContext*, std::map<std::thread::id, int>> seen;  // steps per thread
  o.on_execute = [&](ServerContext& c) {
    {
      std::lock_guard l(m);
      seen[&c][std::this_thread::get_id()]++;
    }
    echo_step(c);
  };
  TcpServer server(o);
  server.start();
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) fds.push_back(raw_connect(port_of(server)));
  for (int round = 0; round < 20; ++round)
    for (int fd : fds) {
      EXPECT_EQ(::send(fd, "ping", 4, 0), 4);
      EXPECT_EQ(recv_n(fd, 4), "ping");
    }
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(wait_until([&] { return server.count() == 0; }));
  if (before_stop) before_stop(server);
  server.stop();
  return seen;
}

// With work threads, every step of one connection runs on one thread.
TEST(IoEngine, StepsOfOneConnectionStayOnOneWorkThread) {
  const auto seen = threads_per_connection(engine_options(2, 4), 6);
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& [ctx, ids] : seen) EXPECT_EQ(ids.size(), 1u);
}

// Each connection belongs to one engine thread, the one with the fewest
// connections when it came: eight connections on four threads use all
// four, and a connection's steps run on its own thread. A step that takes
// long may deal the rest of its batch to idle threads, so the thread that
// ran most of a connection's steps is taken as its own.
TEST(IoEngine, ConnectionsSpreadOverEngineThreadsAndStayOnTheirs) {
  std::uint64_t stolen = 0;
  const auto seen = threads_per_connection(engine_options(4, 0), 8, [&](TcpServer& server) {
    stolen = server.engine()->stats().stolen.load();
  });
  ASSERT_EQ(seen.size(), 8u);
  if (stolen > 0) GTEST_SKIP() << "a step was held past the steal time on this machine";
  std::map<std::thread::id, int> per_thread;
  for (const auto& [ctx, steps] : seen) {
    auto own = steps.begin();
    int total = 0;
    for (auto it = steps.begin(); it != steps.end(); ++it) {
      total += it->second;
      if (it->second > own->second) own = it;
    }
    EXPECT_GT(own->second * 2, total);
    per_thread[own->first]++;
  }
  // As many threads serve as there are processors, up to the four asked
  // for. Two threads accepting at once may both see the same fewest count.
  const int serving = std::min(4, usable_processors());
  EXPECT_EQ(per_thread.size(), static_cast<std::size_t>(serving));
  for (const auto& [id, n] : per_thread) EXPECT_LE(n, 8 / serving + 1);
}

int first_cpu(const cpu_set_t& set) {
  int cpu = 0;
  while (!CPU_ISSET(cpu, &set)) ++cpu;
  return cpu;
}

// Pins the calling thread to one processor for its lifetime, so that what
// it starts (an engine's threads) runs there; the old set comes back after.
struct PinnedToOneCpu {
  cpu_set_t old{};
  bool pinned = false;
  PinnedToOneCpu() {
    if (sched_getaffinity(0, sizeof old, &old) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first_cpu(old), &one);
    pinned = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~PinnedToOneCpu() {
    if (pinned) sched_setaffinity(0, sizeof old, &old);
  }
};

// Starts the server with its threads on one processor; false when the test
// cannot pin.
bool start_on_one_cpu(TcpServer& server) {
  PinnedToOneCpu pin;
  if (!pin.pinned) return false;
  server.start();
  return true;
}

// Records the thread of every step and echoes; a step that starts with 'x'
// holds its thread until a step that starts with 'y' ran.
struct StepLog {
  std::mutex m;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  bool holding = false, y_served = false;

  void install(TcpServerOptions& o) {
    o.on_execute = [this](ServerContext& c) {
      auto& in = c.connection().input_buffer();
      const char first = in.size() ? static_cast<char>(in.view()[0]) : 0;
      {
        std::unique_lock l(m);
        threads.insert(std::this_thread::get_id());
        if (first == 'x') {
          holding = true;
          cv.notify_all();
          cv.wait_for(l, std::chrono::seconds(30), [&] { return y_served; });
        }
      }
      echo_step(c);
      if (first == 'y') {
        std::lock_guard l(m);
        y_served = true;
        cv.notify_all();
      }
    };
  }
  std::set<std::thread::id> take() {
    std::lock_guard l(m);
    return std::exchange(threads, {});
  }
};

bool echoes(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) && recv_n(fd, text.size()) == text;
}

double process_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Clients on pinned processors echo over a few connections each; the
// engine's steps are recorded once the connections had a few hundred steps.
// Returns, per client, the thread that ran most of each of its
// connections' recorded steps (empty when a client could not pin itself).
std::vector<std::vector<std::thread::id>> own_threads_of_pinned_clients(TcpServer& server, std::mutex& m,
                                                                        bool& recording,
                                                                        std::map<const ServerContext*, std::map<std::thread::id, int>>& seen,
                                                                        std::map<int, const ServerContext*>& by_port,
                                                                        const std::vector<int>& cpus, int per_client) {
  constexpr int kWarm = 600, kRecorded = 100;
  std::vector<std::vector<int>> ports(cpus.size());
  std::atomic<int> bad{0}, unpinned{0};
  std::barrier halfway(static_cast<std::ptrdiff_t>(cpus.size()), [&]() noexcept {
    std::lock_guard l(m);
    recording = true;
  });
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < cpus.size(); ++c)
    clients.emplace_back([&, c] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpus[c], &one);
      if (sched_setaffinity(0, sizeof one, &one) != 0) unpinned++;
      std::vector<int> fds;
      for (int i = 0; i < per_client; ++i) {
        fds.push_back(raw_connect(port_of(server)));
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fds.back(), reinterpret_cast<sockaddr*>(&a), &len);
        ports[c].push_back(ntohs(a.sin_port));
      }
      for (int round = 0; round < kWarm + kRecorded; ++round) {
        if (round == kWarm) halfway.arrive_and_wait();
        for (int fd : fds)
          if (!echoes(fd, "round " + std::to_string(round) + " of " + std::to_string(fd))) bad++;
      }
      for (int fd : fds) ::close(fd);
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad.load(), 0);
  std::vector<std::vector<std::thread::id>> out;
  if (unpinned.load() > 0) return out;
  std::lock_guard l(m);
  for (const auto& client : ports) {
    out.emplace_back();
    for (int port : client) {
      const auto it = by_port.find(port);
      if (it == by_port.end() || seen[it->second].empty()) {
        ADD_FAILURE() << "no recorded step for the connection from port " << port;
        continue;
      }
      const auto& steps = seen[it->second];
      out.back().push_back(std::max_element(steps.begin(), steps.end(), [](const auto& a, const auto& b) {
                             return a.second < b.second;
                           })->first);
    }
  }
  return out;
}

// An engine whose steps note their thread per connection once `recording`
// is set, and whose connections are found by their peer's port.
struct RecordingEngine {
  std::mutex m;
  bool recording = false;
  std::map<const ServerContext*, std::map<std::thread::id, int>> seen;
  std::map<int, const ServerContext*> by_port;
  TcpServer server;

  RecordingEngine() : server(options()) { server.start(); }
  TcpServerOptions options() {
    auto o = engine_options(4, 0);
    o.on_connect = [this](ServerContext& c) {
      std::lock_guard l(m);
      by_port[c.connection().peer().port] = &c;
    };
    o.on_execute = [this](ServerContext& c) {
      {
        std::lock_guard l(m);
        if (recording) seen[&c][std::this_thread::get_id()]++;
      }
      echo_step(c);
    };
    return o;
  }
};

// Processors of this process's set, one for each of `n` residues modulo n;
// empty when the set has none for some residue.
std::vector<int> cpus_with_distinct_residues(int n) {
  cpu_set_t set;
  std::vector<int> out(static_cast<std::size_t>(n), -1);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set) && out[static_cast<std::size_t>(cpu % n)] < 0) out[static_cast<std::size_t>(cpu % n)] = cpu;
  if (std::count(out.begin(), out.end(), -1) > 0) return {};
  return out;
}

// The packets of a loopback connection are received on the sending
// thread's processor. Clients pinned to as many processors as threads
// serve end up with each client's connections on one thread of their own,
// though the connections came spread over all of them; every echo comes
// back whole and in order throughout the moves. A busy machine can hold an
// engine thread long enough for the sweep to change the serving threads,
// or preempt a step past the hand-off time: a few tries.
TEST(IoEngine, ConnectionsReceivedOnOneProcessorShareAThread) {
  if (usable_processors() < 2) GTEST_SKIP() << "one processor";
  std::string last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    RecordingEngine e;
    const int serving = e.server.engine()->serving();
    const auto cpus = cpus_with_distinct_residues(serving);
    if (cpus.empty()) GTEST_SKIP() << "no processor for every thread";
    const auto own = own_threads_of_pinned_clients(e.server, e.m, e.recording, e.seen, e.by_port, cpus, 4);
    if (own.empty()) GTEST_SKIP() << "cannot pin";
    ASSERT_GT(e.server.engine()->stats().regrouped.load(), 0u);
    std::set<std::thread::id> threads;
    bool grouped = true;
    for (const auto& client : own) {
      ASSERT_EQ(client.size(), 4u);
      grouped = grouped && std::set<std::thread::id>(client.begin(), client.end()).size() == 1;
      threads.insert(client.front());
    }
    e.server.stop();
    if (grouped && threads.size() == own.size()) return;
    last = "threads of the clients: " + std::to_string(threads.size()) + (grouped ? "" : ", a client on several");
  }
  ADD_FAILURE() << last;
}

// Connections that all come from one processor gather on its thread only
// as far as the threads' counts stay within a few of each other.
TEST(IoEngine, ConnectionsOfOneProcessorStaySpreadOverTheThreads) {
  if (usable_processors() < 2) GTEST_SKIP() << "one processor";
  RecordingEngine e;
  const int serving = e.server.engine()->serving();
  const auto cpus = cpus_with_distinct_residues(serving);
  if (cpus.empty()) GTEST_SKIP() << "no processor for every thread";
  const auto own = own_threads_of_pinned_clients(e.server, e.m, e.recording, e.seen, e.by_port, {cpus[0]}, 16);
  if (own.empty()) GTEST_SKIP() << "cannot pin";
  ASSERT_EQ(own.size(), 1u);
  std::map<std::thread::id, int> per_thread;
  for (const auto& id : own[0]) per_thread[id]++;
  EXPECT_EQ(per_thread.size(), static_cast<std::size_t>(serving));
  int most = 0, fewest = 16;
  for (const auto& [id, n] : per_thread) {
    most = std::max(most, n);
    fewest = std::min(fewest, n);
  }
  // Two above the fewest, and one more for counts read while another
  // thread moved a connection.
  EXPECT_LE(most - fewest, 3);
  e.server.stop();
}

// Requests that follow their answers within a few tens of microseconds
// are caught by the engine thread's poll, without a sleep between them;
// requests after longer pauses are answered as well, and once they stop
// the thread sleeps again: the idle process uses next to no processor time.
TEST(IoEngine, QuickRoundTripsArePolledForAndAQuietThreadSleeps) {
  if (usable_processors() < 2) GTEST_SKIP() << "one processor: no polling";
  TcpServer server(engine_options(1, 0));
  server.start();
  const int fd = raw_connect(port_of(server));
  const auto pause = [](std::chrono::microseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  // A busy machine can delay every round trip past the poll; a few more
  // rounds give the poll its chance.
  for (int round = 0; round < 10 && server.engine()->stats().polled.load() == 0; ++round)
    for (int i = 0; i < 2000; ++i) {
      pause(std::chrono::microseconds(20));
      ASSERT_TRUE(echoes(fd, std::to_string(i).insert(0, "ping ")));
    }
  EXPECT_GT(server.engine()->stats().polled.load(), 0u);
  for (const int us : {0, 50, 150, 400, 2000, 20000, 0, 0}) {
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    ASSERT_TRUE(echoes(fd, std::to_string(us).insert(0, "after ")));
  }
  const double before = process_cpu_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(process_cpu_ms() - before, 30.0);
  EXPECT_TRUE(echoes(fd, "after the pause"));
  ::close(fd);
  server.stop();
}

// On one processor the engine keeps its two threads but one serves: short
// connections and keep-alive bursts from several clients at once are all
// answered, by that one thread.
TEST(IoEngine, OnOneProcessorOneThreadServesEveryRequest) {
  auto o = engine_options(0, 0);
  StepLog log;
  log.install(o);
  TcpServer server(o);
  if (!start_on_one_cpu(server)) GTEST_SKIP() << "cannot pin";
  ASSERT_EQ(server.engine()->threads(), 2);
  EXPECT_EQ(server.engine()->serving(), 1);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      const int kept = raw_connect(port_of(server));
      for (int i = 0; i < 40; ++i) {
        const int fd = raw_connect(port_of(server));
        if (echoes(fd, "short " + std::to_string(t) + " " + std::to_string(i))) answered++;
        ::close(fd);
        // A burst of requests sent back to back before any answer is read.
        std::string burst;
        for (int k = 0; k < 16; ++k) burst += "burst " + std::to_string(k) + ";";
        if (echoes(kept, burst)) answered++;
      }
      ::close(kept);
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), 4 * 40 * 2);
  // One thread ran every step, unless one was held so long that the spare
  // took over.
  if (server.engine()->stats().rehomed.load() == 0) {
    EXPECT_EQ(log.take().size(), 1u);
  }
  EXPECT_EQ(server.engine()->serving(), 1);
  server.stop();
}

// Pins every thread of the engine to the first processor of the set.
void pin_engine_threads(const cpu_set_t& to) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("Thread_IO", 0) == 0 || name == "qir-sweep")
      sched_setaffinity(std::stoi(entry.path().filename().string()), sizeof to, &to);
  }
}

// Re-pinned from several processors to one, the engine lets one thread
// serve and moves the other threads' connections to it; they go on being
// answered throughout, and new ones come to that thread too.
TEST(IoEngine, ConnectionsMoveToOneThreadWhenTheCpuSetShrinks) {
  if (usable_processors() < 2) GTEST_SKIP() << "one processor";
  auto o = engine_options(4, 0);
  StepLog log;
  log.install(o);
  TcpServer server(o);
  server.start();
  ASSERT_GE(server.engine()->serving(), 2);
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) fds.push_back(raw_connect(port_of(server)));
  auto round = [&] {
    for (int fd : fds) EXPECT_TRUE(echoes(fd, "ping"));
  };
  round();
  EXPECT_GE(log.take().size(), 2u);
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  CPU_SET(first_cpu(all), &one);
  pin_engine_threads(one);
  EXPECT_TRUE(wait_until([&] {
    round();
    return server.engine()->serving() == 1 && log.take().size() == 1;
  }));
  EXPECT_GT(server.engine()->stats().rehomed.load(), 0u);
  fds.push_back(raw_connect(port_of(server)));
  fds.push_back(raw_connect(port_of(server)));
  log.take();
  round();
  EXPECT_EQ(log.take().size(), 1u);
  for (int fd : fds) ::close(fd);
  server.stop();
}

// On one processor, a step that blocks holds the one serving thread: the
// spare takes its place, so the held thread's other connection is answered
// and a new connection accepted before the held step ends.
TEST(IoEngine, OnOneProcessorAHeldThreadGivesWayToTheSpare) {
  auto o = engine_options(2, 0);
  StepLog log;
  log.install(o);
  TcpServer server(o);
  if (!start_on_one_cpu(server)) GTEST_SKIP() << "cannot pin";
  ASSERT_EQ(server.engine()->serving(), 1);
  const int held = raw_connect(port_of(server));
  const int behind = raw_connect(port_of(server));
  ASSERT_TRUE(echoes(held, "a"));
  ASSERT_TRUE(echoes(behind, "b"));
  ASSERT_EQ(::send(held, "x", 1, 0), 1);
  {
    std::unique_lock l(log.m);
    ASSERT_TRUE(log.cv.wait_for(l, std::chrono::seconds(10), [&] { return log.holding; }));
  }
  const int late = raw_connect(port_of(server));
  EXPECT_TRUE(echoes(late, "c"));
  EXPECT_TRUE(echoes(behind, "y"));  // lets the held step go
  EXPECT_EQ(recv_n(held, 1), "x");
  EXPECT_EQ(server.engine()->serving(), 1);
  for (int fd : {held, behind, late}) ::close(fd);
  server.stop();
}

// Three connections on two engine threads: two of them share a thread.
// The first of those holds its step until the other was answered, which
// only the sweep's hand-on to the free thread can do.
TEST(IoEngine, ConnectionBehindALongStepIsServedByAnotherThread) {
  auto o = engine_options(2, 0);
  std::mutex m;
  std::condition_variable cv;
  bool holding = false, other_served = false;
  std::map<std::uint16_t, std::thread::id> home;  // by the client's port
  o.on_connect = [&](ServerContext& c) {
    std::lock_guard l(m);
    home[c.connection().peer().port] = std::this_thread::get_id();
  };
  o.on_execute = [&](ServerContext& c) {
    auto& in = c.connection().input_buffer();
    if (in.size() == 0) return;
    const char first = static_cast<char>(in.view()[0]);
    if (first == 'x') {
      std::unique_lock l(m);
      holding = true;
      cv.wait_for(l, std::chrono::seconds(30), [&] { return other_served; });
    }
    echo_step(c);
    if (first == 'y') {
      {
        std::lock_guard l(m);
        other_served = true;
      }
      cv.notify_all();
    }
  };
  TcpServer server(o);
  server.start();
  std::vector<int> fds;
  // One at a time: a batch of one is never dealt to another thread, so each
  // connect hook runs on the connection's own thread.
  for (std::size_t i = 0; i < 3; ++i) {
    fds.push_back(raw_connect(port_of(server)));
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard l(m);
      return home.size() == i + 1;
    }));
  }
  auto thread_of = [&](int fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    std::lock_guard l(m);
    return home.at(ntohs(local.sin_port));
  };
  int held = -1, behind = -1;
  for (int i = 0; i < 3 && held < 0; ++i)
    for (int j = i + 1; j < 3 && held < 0; ++j)
      if (thread_of(fds[i]) == thread_of(fds[j])) {
        held = fds[i];
        behind = fds[j];
      }
  ASSERT_GE(held, 0);
  ASSERT_EQ(::send(held, "x", 1, 0), 1);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard l(m);
    return holding;
  }));
  ASSERT_EQ(::send(behind, "y", 1, 0), 1);
  EXPECT_EQ(recv_n(behind, 1), "y");  // while the held step still holds its thread
  EXPECT_EQ(recv_n(held, 1), "x");
  EXPECT_GT(server.engine()->stats().stolen.load(), 0u);
  for (int fd : fds) ::close(fd);
  server.stop();
}

// An engine of two threads whose steps can be held ('h', until released)
// or long ('s'); 'q' is answered and then ended from our side; every step
// notes the thread it ran on. hold_batch() holds one thread in a step while
// bytes arrive for others of its connections, so that its next wait takes
// them in one batch.
struct BatchRig {
  std::mutex m;
  std::condition_variable cv;
  bool holding = false, release = false;
  bool released_by_r = false, w_saw_r = false;  // 'W' waits until an 'R' was served
  std::map<std::uint16_t, std::thread::id> home, ran;  // by the client's port
  std::atomic<int> connects{0}, disconnects{0};
  TcpServerOptions options = engine_options(2, 0);

  BatchRig() {
    options.on_connect = [this](ServerContext& c) {
      connects++;
      std::lock_guard l(m);
      home[c.connection().peer().port] = std::this_thread::get_id();
    };
    options.on_disconnect = [this](ServerContext&) { disconnects++; };
    options.on_execute = [this](ServerContext& c) {
      auto& in = c.connection().input_buffer();
      if (in.size() == 0) return;
      const char first = static_cast<char>(in.view()[0]);
      if (first == 'h') {
        std::unique_lock l(m);
        holding = true;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(30), [&] { return release; });
      } else if (first == 's') {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // well past the hand-off time
      } else if (first == 'W') {
        std::unique_lock l(m);
        w_saw_r = cv.wait_for(l, std::chrono::seconds(10), [&] { return released_by_r; });
      }
      {
        std::lock_guard l(m);
        ran[c.connection().peer().port] = std::this_thread::get_id();
      }
      echo_step(c);
      if (first == 'q') c.connection().disconnect(false);
      if (first == 'R') {
        {
          std::lock_guard l(m);
          released_by_r = true;
        }
        cv.notify_all();
      }
    };
  }
  static std::uint16_t client_port(int fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    return ntohs(local.sin_port);
  }
  // n new connections, the ones that share the busier thread first; that
  // thread's id.
  std::pair<std::vector<int>, std::thread::id> connect_sharing(std::uint16_t port, std::size_t n) {
    std::vector<int> fds;
    for (std::size_t i = 0; i < n; ++i) {
      const int fd = raw_connect(port);
      const auto p = client_port(fd);
      fds.push_back(fd);
      if (!wait_until([&] {
            std::lock_guard l(m);
            return home.count(p) == 1;
          }))
        return {};
    }
    // A connection's first step may have been dealt to the other thread
    // (its thread busy with the others' setup): a lone round trip shows
    // its own.
    std::map<std::thread::id, std::vector<int>> by_thread;
    for (int fd : fds) {
      if (::send(fd, "p", 1, 0) != 1 || recv_n(fd, 1) != "p") return {};
      by_thread[ran_on(fd)].push_back(fd);
    }
    auto busier = by_thread.begin();
    for (auto it = by_thread.begin(); it != by_thread.end(); ++it)
      if (it->second.size() > busier->second.size()) busier = it;
    std::vector<int> out = busier->second;
    for (auto& [id, v] : by_thread)
      if (id != busier->first) out.insert(out.end(), v.begin(), v.end());
    return {out, busier->first};
  }
  // Holds `held`'s thread, runs `arrive` meanwhile, lets it go.
  template <typename F>
  bool hold_batch(int held, F arrive) {
    if (::send(held, "h", 1, 0) != 1) return false;
    {
      std::unique_lock l(m);
      if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return holding; })) return false;
    }
    arrive();
    {
      std::lock_guard l(m);
      release = true;
    }
    cv.notify_all();
    const bool answered = recv_n(held, 1) == "h";
    std::lock_guard l(m);
    holding = release = false;
    return answered;
  }
  std::thread::id ran_on(int fd) {
    std::lock_guard l(m);
    return ran.at(client_port(fd));
  }
  // Sends one byte and waits until the server's socket holds it (and so
  // until its readiness is queued on the engine's port).
  static bool send_arrived(int client_fd, char byte) {
    if (::send(client_fd, &byte, 1, 0) != 1) return false;
    const auto p = client_port(client_fd);
    return wait_until([&] {
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != p)
          continue;
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) return true;
      }
      return false;
    });
  }
};

// Three connections ready in one batch of a thread, the first with a long
// step: the next runs when that step ends, but the last is not kept
// waiting behind them while the other engine thread has been idle all
// along, it is served there.
TEST(IoEngine, RestOfABatchBehindALongStepGoesToAnIdleThread) {
  if (usable_processors() < 2) GTEST_SKIP() << "needs two processors";
  BatchRig rig;
  TcpServer server(rig.options);
  server.start();
  // Seven on two threads: four share one.
  auto [fds, own] = rig.connect_sharing(port_of(server), 7);
  ASSERT_EQ(fds.size(), 7u);
  const int held = fds[0], slow = fds[1], next = fds[2], last = fds[3];
  // In this order on its port.
  ASSERT_TRUE(rig.hold_batch(held, [&] {
    ASSERT_TRUE(BatchRig::send_arrived(slow, 's'));
    ASSERT_TRUE(BatchRig::send_arrived(next, 'n'));
    ASSERT_TRUE(BatchRig::send_arrived(last, 'l'));
  }));
  EXPECT_EQ(recv_n(slow, 1), "s");
  EXPECT_EQ(recv_n(next, 1), "n");
  EXPECT_EQ(recv_n(last, 1), "l");
  EXPECT_NE(rig.ran_on(last), own);
  EXPECT_GT(server.engine()->stats().handed_off.load(), 0u);
  for (int fd : fds) ::close(fd);
  server.stop();
}

// A step that waits (a handler asleep) first in a batch: the rest of that
// batch is not kept behind it while the other thread could serve it; the
// sweep takes it once the step has held its thread long. Here the waiting
// step ends only when the next one of its batch has been served.
TEST(IoEngine, RestOfABatchBehindAStepThatWaitsGoesToAnotherThread) {
  if (usable_processors() < 2) GTEST_SKIP() << "needs two processors";
  BatchRig rig;
  TcpServer server(rig.options);
  server.start();
  // Five on two threads: three share one.
  auto [fds, own] = rig.connect_sharing(port_of(server), 5);
  ASSERT_EQ(fds.size(), 5u);
  const int held = fds[0], waits = fds[1], next = fds[2];
  // In this order on its port, taken in one batch when `held` lets go.
  ASSERT_TRUE(rig.hold_batch(held, [&] {
    ASSERT_TRUE(BatchRig::send_arrived(waits, 'W'));
    ASSERT_TRUE(BatchRig::send_arrived(next, 'R'));
  }));
  EXPECT_EQ(recv_n(next, 1), "R");
  EXPECT_EQ(recv_n(waits, 1), "W");
  {
    std::lock_guard l(rig.m);
    EXPECT_TRUE(rig.w_saw_r);
  }
  EXPECT_NE(rig.ran_on(next), own);
  // Taken by the sweep; on a slow machine dealt on already as the waiting
  // step began.
  const auto& stats = server.engine()->stats();
  EXPECT_GT(stats.stolen.load() + stats.handed_off.load(), 0u);
  for (int fd : fds) ::close(fd);
  server.stop();
}

// Completions handed on from a batch while their connections end: the peer
// resets right after sending, our step ends one, a third one hangs up
// before its answer is read. Each connection gets one disconnect, no two
// steps of one overlap, the ones still open are answered, nothing is left.
TEST(IoEngine, HandedOnCompletionsOfConnectionsThatEndMeanwhile) {
  if (usable_processors() < 2) GTEST_SKIP() << "needs two processors";
  BatchRig rig;
  TcpServer server(rig.options);
  server.start();
  for (int round = 0; round < 12; ++round) {
    // Nine on two threads: five share one.
    auto [fds, own] = rig.connect_sharing(port_of(server), 9);
    ASSERT_EQ(fds.size(), 9u);
    const int held = fds[0], slow = fds[1], reset = fds[2], ended = fds[3], gone = fds[4];
    ASSERT_TRUE(rig.hold_batch(held, [&, reset = reset, slow = slow, ended = ended, gone = gone] {
      ASSERT_TRUE(BatchRig::send_arrived(slow, 's'));  // first in the batch
      ASSERT_EQ(::send(reset, "b", 1, 0), 1);
      linger l{1, 0};
      ::setsockopt(reset, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(reset);
      ASSERT_EQ(::send(ended, "q", 1, 0), 1);
      ASSERT_EQ(::send(gone, "g", 1, 0), 1);
      ::shutdown(gone, SHUT_RDWR);
    }));
    EXPECT_EQ(recv_n(slow, 1), "s");
    EXPECT_EQ(recv_n(ended, 1), "q");
    char byte;
    EXPECT_EQ(::recv(ended, &byte, 1, 0), 0);  // ended by our side
    for (int fd : fds)
      if (fd != reset) ::close(fd);
  }
  ASSERT_TRUE(all_released(server, rig.connects, rig.disconnects));
  EXPECT_EQ(server.engine()->stats().overlaps.load(), 0u);
  EXPECT_GT(server.engine()->stats().handed_off.load(), 0u);
  server.stop();
}

// A peer whose line is still incomplete holds no engine thread: a fast
// peer on the same single thread is served meanwhile.
TEST(IoEngine, SlowPeerDoesNotStallOthers) {
  auto o = engine_options(1, 0);
  // Answers whole lines only; a partial line waits in the buffer.
  o.on_execute = [](ServerContext& c) {
    auto& io = c.connection();
    auto& in = io.input_buffer();
    const auto lf = in.find("\n");
    if (lf == InputBuffer::npos) return;
    io.write(in.text().substr(0, lf + 1));
    in.consume(lf + 1);
  };
  TcpServer server(o);
  server.start();
  const int slow = raw_connect(port_of(server));
  const int fast = raw_connect(port_of(server));
  // The slow line trickles in a byte between the fast peer's round trips and
  // stays open until they are all answered.
  const std::string line = "slowline";
  for (std::size_t i = 0; i < 50; ++i) {
    if (i % 6 == 0 && i / 6 < line.size()) {
      ASSERT_EQ(::send(slow, &line[i / 6], 1, 0), 1);
    }
    ASSERT_EQ(::send(fast, "quick\n", 6, 0), 6);
    ASSERT_EQ(recv_n(fast, 6), "quick\n");
  }
  ASSERT_EQ(::send(slow, "\n", 1, 0), 1);
  EXPECT_EQ(recv_n(slow, 9), "slowline\n");
  ::close(slow);
  ::close(fast);
  server.stop();
}

// A peer that reads nothing: its queued output is bounded and the
// connection is closed, never cut silently.
TEST(IoEngine, QueuedOutputOverItsBoundClosesTheConnection) {
  auto o = engine_options(2, 0);
  o.write_queue_limit = 1 << 20;
  std::atomic<int> disconnects{0};
  std::atomic<bool> overflowed{false};
  o.on_execute = [&](ServerContext& c) {
    auto& io = c.connection();
    io.input_buffer().consume(io.input_size());
    const std::string chunk(256 << 10, 'z');
    try {
      for (int i = 0; i < 64; ++i) io.write(chunk);  // 16 MiB to a peer that does not read
    } catch (const SocketError& e) {
      if (e.code() == ENOBUFS) overflowed = true;
      throw;
    }
  };
  o.on_disconnect = [&](ServerContext&) { disconnects++; };
  o.on_exception = [](ServerContext&, const std::exception&) {};
  TcpServer server(o);
  server.start();
  const int fd = raw_connect(port_of(server));
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(::send(fd, "go", 2, 0), 2);
  ASSERT_TRUE(wait_until([&] { return disconnects == 1; }));
  EXPECT_TRUE(overflowed.load());
  ::close(fd);
  server.stop();
}

TEST(IoEngine, QueuedOutputPastTheWriteTimeOutClosesTheConnection) {
  auto o = engine_options(2, 0);
  o.write_queue_limit = 256u << 20;
  std::atomic<int> disconnects{0};
  o.on_connect = [](ServerContext& c) { c.connection().set_write_timeout(300); };
  o.on_execute = [&](ServerContext& c) {
    auto& io = c.connection();
    io.input_buffer().consume(io.input_size());
    // Loopback takes about 4 MiB before it stops; the rest stays queued
    // because the peer does not read.
    io.write(std::string(16 << 20, 'z'));
  };
  o.on_disconnect = [&](ServerContext&) { disconnects++; };
  TcpServer server(o);
  server.start();
  const int fd = raw_connect(port_of(server));
  ASSERT_EQ(::send(fd, "go", 2, 0), 2);
  const auto start = std::chrono::steady_clock::now();
  // The close takes the time-out plus one scan (about 0.6 s idle); the
  // limit only guards against a connection that is never closed.
  ASSERT_TRUE(wait_until([&] { return disconnects == 1; }, 30000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  ::close(fd);
  server.stop();
}

// A queued write is finished on writability: a peer that reads late gets
// every byte.
TEST(IoEngine, QueuedOutputIsFinishedOnWritability) {
  auto o = engine_options(1, 0);
  const std::size_t total = 8 << 20;
  o.on_execute = [&](ServerContext& c) {
    auto& io = c.connection();
    io.input_buffer().consume(io.input_size());
    std::string data(total, '\0');
    for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<char>(i * 7);
    io.write(data);
  };
  TcpServer server(o);
  server.start();
  const int fd = raw_connect(port_of(server));
  ASSERT_EQ(::send(fd, "go", 2, 0), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server's send buffer fills meanwhile
  const std::string back = recv_n(fd, total);
  ASSERT_EQ(back.size(), total);
  bool same = true;
  for (std::size_t i = 0; i < total && same; ++i) same = back[i] == static_cast<char>(i * 7);
  EXPECT_TRUE(same);
  ::close(fd);
  server.stop();
}

// The TLS client's bytes arrive one at a time: records (and the handshake)
// are kept until whole and resumed on the next readiness.
TEST(IoEngine, TlsRecordsSplitAtEveryByte) {
  TcpServer server(engine_options(2, 0, true));
  server.start();
  const int fd = raw_connect(port_of(server));
  TlsOptions t;
  t.mode = TlsMode::Client;
  t.root_cert_file = Certs::get().ca;
  t.verify_peer = true;
  auto ctx = TlsContext::create(t);
  SSL* ssl = SSL_new(ctx->native());
  BIO* rb = BIO_new(BIO_s_mem());
  BIO* wb = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rb, -1);
  SSL_set_bio(ssl, rb, wb);
  SSL_set_connect_state(ssl);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set1_host(ssl, "localhost");
  // Sends what the client produced byte by byte, then reads what came back.
  auto pump = [&] {
    char* p = nullptr;
    const long n = BIO_get_mem_data(wb, &p);
    std::string out(p, static_cast<std::size_t>(n));
    (void)BIO_reset(wb);
    for (char ch : out) {
      ASSERT_EQ(::send(fd, &ch, 1, 0), 1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    pollfd pf{fd, POLLIN, 0};
    while (::poll(&pf, 1, 200) > 0) {
      char buf[16384];
      const ssize_t rc = ::recv(fd, buf, sizeof buf, 0);
      if (rc <= 0) break;
      BIO_write(rb, buf, static_cast<int>(rc));
    }
  };
  for (int i = 0; i < 20 && SSL_do_handshake(ssl) != 1; ++i) pump();
  ASSERT_TRUE(SSL_is_init_finished(ssl));
  const std::string msg = "split at every byte";
  ASSERT_EQ(SSL_write(ssl, msg.data(), static_cast<int>(msg.size())), static_cast<int>(msg.size()));
  std::string back;
  for (int i = 0; i < 20 && back.size() < msg.size(); ++i) {
    pump();
    char buf[256];
    int rc;
    while ((rc = SSL_read(ssl, buf, sizeof buf)) > 0) back.append(buf, static_cast<std::size_t>(rc));
  }
  EXPECT_EQ(back, msg);
  SSL_free(ssl);
  ::close(fd);
  server.stop();
}

// Bytes and the peer's FIN that arrive together bring one readiness: the
// step reads on to the end of stream, and every connection is released.
TEST(IoEngine, BytesFollowedByAHangUpEndTheConnection) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto o = engine_options(2, 0, tls);
    std::atomic<int> disconnects{0};
    std::atomic<std::size_t> received{0};
    o.on_execute = [&](ServerContext& c) {
      auto& in = c.connection().input_buffer();
      received += in.size();
      in.consume(in.size());  // no answer: nothing else brings a step
    };
    o.on_disconnect = [&](ServerContext&) { disconnects++; };
    TcpServer server(o);
    server.start();
    constexpr int kPeers = 100;
    for (int i = 0; i < kPeers; ++i) {
      const int fd = raw_connect(port_of(server));
      ASSERT_GE(fd, 0);
      if (!tls) {
        ASSERT_EQ(::send(fd, "bytes then FIN", 14, MSG_NOSIGNAL), 14);
      } else {
        // A ClientHello, then the hang-up: the handshake never ends.
        TlsOptions t;
        t.mode = TlsMode::Client;
        auto ctx = TlsContext::create(t);
        SSL* ssl = SSL_new(ctx->native());
        BIO* rb = BIO_new(BIO_s_mem());
        BIO* wb = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, rb, wb);
        SSL_set_connect_state(ssl);
        SSL_do_handshake(ssl);
        char* p = nullptr;
        const long n = BIO_get_mem_data(wb, &p);
        ASSERT_EQ(::send(fd, p, static_cast<std::size_t>(n), MSG_NOSIGNAL), n);
        SSL_free(ssl);
      }
      ::close(fd);
    }
    // Counted as released, so a count of 0 is not a backlog still to be accepted.
    EXPECT_TRUE(wait_until(
        [&] { return server.engine()->stats().released.load() == kPeers && server.count() == 0; }, 20000))
        << server.engine()->stats().released.load() << " " << server.count();
    if (!tls) {
      EXPECT_EQ(disconnects.load(), kPeers);
      EXPECT_EQ(received.load(), 14u * kPeers);
    }
    server.stop();
  }
}

// Connects and closes from both sides, some peers vanishing with a reset:
// every connect gets exactly one disconnect, and nothing is left behind.
TEST(IoEngine, TenThousandConnectsLeaveNoDescriptorsOrYarns) {
  auto o = engine_options(4, 0);
  std::atomic<int> connects{0}, disconnects{0};
  o.on_connect = [&](ServerContext&) { connects++; };
  o.on_disconnect = [&](ServerContext&) { disconnects++; };
  o.on_execute = [](ServerContext& c) {
    auto& io = c.connection();
    echo_step(c);
    if (c.connection().peer().port % 3 == 0) io.disconnect(false);  // some end from our side
  };
  TcpServer server(o);
  server.start();
  const int fds_before = testkit::count_fds();
  const auto port = port_of(server);
  std::vector<std::thread> clients;
  for (int k = 0; k < 4; ++k)
    clients.emplace_back([&, k] {
      for (int i = 0; i < 2500; ++i) {
        const int fd = raw_connect(port);
        if (fd < 0) continue;
        if (i % 2 == 0) ::send(fd, "x", 1, MSG_NOSIGNAL);
        if ((i + k) % 5 == 0) {
          linger l{1, 0};  // vanishes with a reset
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd);
      }
    });
  for (auto& t : clients) t.join();
  // Connections still in the listen backlog are accepted after the clients
  // are done: the count can touch 0 before the last of them comes.
  ASSERT_TRUE(all_released(server, connects, disconnects));
  EXPECT_GT(connects.load(), 9000);
  EXPECT_EQ(server.engine()->stats().overlaps.load(), 0u);
  ASSERT_TRUE(wait_until([&] { return testkit::count_fds() <= fds_before; }));
  server.stop();
}

// Slots come back under a new key, also one freed before its key was put
// to use (a connection refused during setup, whose watch may have reported
// under it); no two live connections share one; an old key still leads to
// its slot, where it finds another key.
TEST(IoEngine, YarnSlotsComeBackUnderNewKeys) {
  YarnTable table;
  std::set<IoYarn*> live;
  std::vector<std::pair<IoYarn*, std::uint64_t>> taken;
  for (int i = 0; i < 300; ++i) taken.push_back(table.acquire());  // more than one chunk
  for (const auto& [y, key] : taken) {
    EXPECT_TRUE(live.insert(y).second);
    EXPECT_EQ(table.at(key), y);
    EXPECT_NE(key >> 32, 0u);
  }
  auto [unset, unset_key] = taken[7];
  table.free(*unset);
  auto [used, used_key] = taken[260];
  table.free(*used);
  EXPECT_EQ(table.live(), 298u);
  const auto again1 = table.acquire();
  const auto again2 = table.acquire();
  const std::set<IoYarn*> back{again1.first, again2.first};
  EXPECT_EQ(back, (std::set<IoYarn*>{unset, used}));
  for (const auto& [y, key] : {again1, again2}) {
    const auto old_key = y == used ? used_key : unset_key;
    EXPECT_EQ(key & YarnTable::kSlotMask, old_key & YarnTable::kSlotMask);
    EXPECT_NE(key, old_key);
    EXPECT_EQ(table.at(old_key), y);  // an old key leads to live memory
  }
  const auto fresh = table.acquire();  // the free list is empty again: a new slot
  EXPECT_EQ(live.count(fresh.first), 0u);
}

// Readiness, posts and wakes that are under way when their connection ends
// (ended by us, by the peer, by a reset) while new connections take the
// place it leaves: no step, wake or release ever reaches a connection that
// was released, and each connection is released once. A waker thread keeps
// asking every connection it has seen (live or gone) for steps, from
// outside, the whole time.
TEST(IoEngine, EventsForReleasedConnectionsNeverReachThem) {
  struct Seen {
    std::atomic<bool> gone{false};
  };
  const struct {
    int threads, workops;
  } cases[] = {{6, 0}, {3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " engine threads, " << c.workops << " work threads");
    auto o = engine_options(c.threads, c.workops);
    std::atomic<int> connects{0}, disconnects{0}, late{0};
    o.on_connect = [&](ServerContext& ctx) {
      ctx.set_data(std::make_shared<Seen>());
      connects++;
    };
    o.on_disconnect = [&](ServerContext& ctx) {
      if (ctx.data_as<Seen>()->gone.exchange(true)) late++;  // released twice
      disconnects++;
    };
    o.on_execute = [&](ServerContext& ctx) {
      if (ctx.data_as<Seen>()->gone.load()) late++;  // a step after its release
      auto& io = ctx.connection();
      auto& in = io.input_buffer();
      const auto bytes = in.view();
      const bool quit = std::find(bytes.begin(), bytes.end(), std::uint8_t{'q'}) != bytes.end();
      echo_step(ctx);
      if (quit) io.disconnect(false);
    };
    o.on_exception = [](ServerContext&, const std::exception&) {};  // echoes into resets
    TcpServer server(o);
    server.start();
    const auto port = port_of(server);
    std::atomic<bool> done{false};
    std::thread waker([&] {
      std::vector<std::shared_ptr<ServerContext>> held;  // kept past their release
      std::minstd_rand rng(7);
      while (!done.load()) {
        {
          auto list = server.lock_list();
          for (const auto& ctx : list.contexts())
            if (held.size() < 256)
              held.push_back(ctx);
            else
              held[rng() % held.size()] = ctx;
        }
        for (const auto& ctx : held) ctx->connection().request_step();
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // pace: posts are not coalesced
      }
    });
    std::vector<std::thread> clients;
    for (int k = 0; k < 4; ++k)
      clients.emplace_back([&, k] {
        for (int i = 0; i < 600; ++i) {
          const int fd = raw_connect(port);
          if (fd < 0) continue;
          switch ((i + k) % 4) {
            case 0:  // we end it, while its echo may still be under way
              ::send(fd, "xq", 2, MSG_NOSIGNAL);
              recv_n(fd, 2);
              break;
            case 1:  // bytes and a reset at once
              ::send(fd, "xx", 2, MSG_NOSIGNAL);
              {
                linger l{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
              }
              break;
            case 2:  // an echo, then the peer closes
              ::send(fd, "abc", 3, MSG_NOSIGNAL);
              recv_n(fd, 3);
              break;
            default:  // closes at once
              break;
          }
          ::close(fd);
        }
      });
    for (auto& t : clients) t.join();
    ASSERT_TRUE(all_released(server, connects, disconnects));
    done = true;
    waker.join();
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(server.engine()->stats().overlaps.load(), 0u);
    EXPECT_GT(connects.load(), 2000);
    server.stop();
  }
}

// A readiness that another thread takes while the connection's step runs
// (the sweep hands on what waits behind a long step) makes that step go
// round once more: edge-triggered, a readiness dropped there never comes
// again and the bytes would wait in the socket for good.
TEST(IoEngine, ReadinessTakenByAnotherThreadDuringAStepIsNotLost) {
  auto o = engine_options(2, 0);
  o.on_execute = [](ServerContext& ctx) {
    const auto bytes = ctx.connection().input_buffer().view();
    const bool slow = std::find(bytes.begin(), bytes.end(), std::uint8_t{'s'}) != bytes.end();
    echo_step(ctx);
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(400));  // held past the sweep's hand-on
  };
  TcpServer server(o);
  server.start();
  const int fd = raw_connect(port_of(server));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "s", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(recv_n(fd, 1), "s");  // the long step runs now
  ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(recv_n(fd, 1), "x");
  ::close(fd);
  ASSERT_TRUE(wait_until([&] { return server.count() == 0; }));
  EXPECT_EQ(server.engine()->stats().overlaps.load(), 0u);
  server.stop();
}

// Out of descriptors: accepting pauses (a few looks a second, no spinning)
// and goes on once descriptors are free again.
TEST(IoEngine, AcceptPausesWhileDescriptorsRunOut) {
  TcpServer server(engine_options(2, 0));
  server.start();
  const auto port = port_of(server);
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int probe = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ::close(probe);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(probe);  // no descriptor left to accept into
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : clients) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto pauses = server.engine()->stats().accept_pauses.load();
  const auto steps = server.engine()->stats().steps.load();
  EXPECT_EQ(server.count(), 0u);
  EXPECT_GE(pauses, 1u);
  EXPECT_LE(pauses, 30u);  // about ten looks a second
  EXPECT_EQ(steps, 0u);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(wait_until([&] { return server.count() == 3; }, 3000));
  for (int fd : clients) {
    ASSERT_EQ(::send(fd, "ok", 2, 0), 2);
    EXPECT_EQ(recv_n(fd, 2), "ok");
    ::close(fd);
  }
  server.stop();
}

// Steps are counted on whichever thread runs them (engine threads, work
// threads): every answered round trip is at least one step, and the count
// read by two readers at once never goes back.
TEST(IoEngine, StepCountCoversEveryThreadAndNeverGoesBack) {
  const struct {
    int threads, workops;
  } cases[] = {{1, 0}, {4, 0}, {2, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threads * 10 + c.workops);
    TcpServer server(engine_options(c.threads, c.workops));
    server.start();
    std::atomic<bool> done{false};
    std::atomic<bool> backwards{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
      readers.emplace_back([&] {
        std::uint64_t last = 0;
        while (!done.load()) {
          const std::uint64_t now = server.engine()->stats().steps.load();
          if (now < last) backwards = true;
          last = now;
          std::this_thread::yield();
        }
      });
    constexpr int kConns = 6, kTrips = 20;
    std::vector<int> fds;
    for (int i = 0; i < kConns; ++i) fds.push_back(raw_connect(port_of(server)));
    int answered = 0;
    for (int t = 0; t < kTrips; ++t)
      for (int fd : fds)
        if (::send(fd, "x", 1, 0) == 1 && recv_n(fd, 1) == "x") ++answered;
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(answered, kConns * kTrips);
    EXPECT_FALSE(backwards.load());
    EXPECT_GE(server.engine()->stats().steps.load(), static_cast<std::uint64_t>(kConns * kTrips));
    for (int fd : fds) ::close(fd);
    server.stop();
  }
}

// Stopping with live connections (idle, and one in a step's queue) ends
// each of them once and frees the engine after its threads are gone.
TEST(IoEngine, StopEndsLiveConnectionsOnce) {
  auto o = engine_options(3, 2);
  std::atomic<int> connects{0}, disconnects{0};
  o.on_connect = [&](ServerContext&) { connects++; };
  o.on_disconnect = [&](ServerContext&) { disconnects++; };
  TcpServer server(o);
  server.start();
  std::vector<int> fds;
  for (int i = 0; i < 50; ++i) fds.push_back(raw_connect(port_of(server)));
  ASSERT_TRUE(wait_until([&] { return connects == 50; }));
  const int threads_running = testkit::count_threads();
  EXPECT_LE(threads_running, 3 + 2 + 1 + 8);  // engine, work, sweep threads (and the test's own)
  server.stop();
  EXPECT_EQ(disconnects.load(), 50);
  for (int fd : fds) {
    char ch;
    EXPECT_EQ(::recv(fd, &ch, 1, 0), 0);  // closed by the server
    ::close(fd);
  }
  // Starts again on the same object.
  server.start();
  const int fd = raw_connect(port_of(server));
  ASSERT_EQ(::send(fd, "again", 5, 0), 5);
  EXPECT_EQ(recv_n(fd, 5), "again");
  ::close(fd);
  server.stop();
}

}  // namespace
}  // namespace plat
