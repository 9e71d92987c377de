#include "platform/net/TcpServer.h"

#include "platform/net/NetErrors.h"
#include "platform/net/ReadyOrder.h"
#include "testing/NetTestKit.h"
#include "platform/net/TcpClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace plat {
namespace {

// On one processor a process has one thread more from its first server's
// start on, the watcher of the connection threads' turns: made before any
// test counts threads.
[[maybe_unused]] const bool turns_prepared = (ReadyOrder::prepare(), true);

using testkit::Certs;
using testkit::wait_until;

TlsOptions server_tls() {
  TlsOptions o;
  o.cert_file = Certs::get().server_cert;
  o.key_file = Certs::get().server_key;
  return o;
}

std::shared_ptr<TlsContext> client_tls(TlsOptions o = {}) {
  o.mode = TlsMode::Client;
  if (o.root_cert_file.empty()) o.root_cert_file = Certs::get().ca;
  o.verify_peer = true;
  return TlsContext::create(o);
}

// Echoes every byte back.
void echo(ServerContext& c) { testkit::echo_arrived(c, 50); }

TcpServerOptions echo_options(bool tls) {
  TcpServerOptions o;
  o.bindings = {{"127.0.0.1", 0, IpVersion::V4}};
  o.on_execute = echo;
  if (tls) o.tls = server_tls();
  return o;
}

std::uint16_t port_of(const TcpServer& s) { return s.active_bindings().at(0).port; }

TcpClientOptions client_options(std::uint16_t port, bool tls) {
  TcpClientOptions o;
  o.host = tls ? "localhost" : "127.0.0.1";
  o.port = port;
  o.connect_timeout_ms = 10000;
  o.read_timeout_ms = 20000;
  if (tls) o.tls = client_tls();
  return o;
}

TcpClient client_for(std::uint16_t port, bool tls) { return TcpClient(client_options(port, tls)); }

// A raw TCP connection to 127.0.0.1:port (blocking).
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
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

class EchoTest : public ::testing::TestWithParam<bool> {};

TEST_P(EchoTest, LargeTransferBothWays) {
  const bool tls = GetParam();
  TcpServer server(echo_options(tls));
  server.start();
  TcpClient client = client_for(port_of(server), tls);
  auto conn = client.connect();
  if (tls) {
    EXPECT_FALSE(conn->tls_version().empty());
  }

  std::string data(8 << 20, '\0');
  std::mt19937 rng(42);
  for (auto& ch : data) ch = static_cast<char>(rng());
  std::string back;
  std::exception_ptr failure;
  std::thread reader([&] {
    conn->set_reader();
    try {
      conn->read_bytes(back, data.size());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // Writes of many sizes, some through the write buffer.
  std::size_t pos = 0, step = 1;
  while (pos < data.size()) {
    const std::size_t n = std::min(step, data.size() - pos);
    if (step % 3 == 0) {
      conn->write_buffer_open();
      conn->write(std::string_view(data).substr(pos, n / 2));
      conn->write(std::string_view(data).substr(pos + n / 2, n - n / 2));
      conn->write_buffer_close();
    } else {
      conn->write(std::string_view(data).substr(pos, n));
    }
    pos += n;
    step = step * 7 % 100003 + 1;
  }
  reader.join();
  if (failure) std::rethrow_exception(failure);
  EXPECT_TRUE(back == data);
  client.disconnect();
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, EchoTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(TcpServer, HooksRunInOrderAndExceptionsAreReported) {
  std::mutex m;
  std::vector<std::string> events;
  auto log = [&](std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  };
  TcpServerOptions o = echo_options(false);
  o.on_connect = [&](ServerContext& c) {
    c.set_data(std::make_shared<int>(7));
    log("connect");
  };
  o.on_execute = [&](ServerContext& c) {
    std::string line = c.connection().read_line();
    log("execute " + line);
    if (line == "fail") throw std::runtime_error("boom");
    c.connection().write_line("ok " + line);
  };
  o.on_disconnect = [&](ServerContext& c) { log("disconnect " + std::to_string(*c.data_as<int>())); };
  o.on_exception = [&](ServerContext&, const std::exception& e) { log(std::string("exception ") + e.what()); };
  TcpServer server(o);
  server.start();

  TcpClient client = client_for(port_of(server), false);
  auto conn = client.connect();
  conn->write_line("one");
  EXPECT_EQ(conn->read_line(), "ok one");
  conn->write_line("fail");
  EXPECT_THROW(conn->read_line(), ClosedGracefully);
  ASSERT_TRUE(wait_until([&] { return server.count() == 0; }));

  // A peer that just goes away ends the connection quietly.
  auto conn2 = client.connect();
  conn2->write_line("two");
  EXPECT_EQ(conn2->read_line(), "ok two");
  client.disconnect();
  ASSERT_TRUE(wait_until([&] { return server.count() == 0; }));
  server.stop();

  const std::vector<std::string> expected = {"connect",      "execute one", "execute fail", "exception boom",
                                             "disconnect 7", "connect",     "execute two",  "disconnect 7"};
  EXPECT_EQ(events, expected);
}

TEST(TcpServer, StopWithLiveConnectionsLeavesNoThreadOrDescriptor) {
  const int fds_before = testkit::count_fds();
  const int threads_before = testkit::count_threads();
  for (bool tls : {false, true}) {
    TcpServer server(echo_options(tls));
    std::atomic<int> disconnects{0};
    server.options().on_disconnect = [&](ServerContext&) { ++disconnects; };
    server.start();
    std::deque<TcpClient> clients;
    for (int i = 0; i < 6; ++i) {
      clients.emplace_back(client_options(port_of(server), tls));
      auto c = clients.back().connect();
      c->write("ping");
      std::string s;
      c->read_bytes(s, 4);
    }
    // And one that is still in (or never starts) its TLS handshake.
    const int silent = raw_connect(port_of(server));
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(wait_until([&] { return server.count() == 7; }));
    server.stop();
    EXPECT_EQ(server.count(), 0u);
    EXPECT_EQ(disconnects.load(), 6 + (tls ? 0 : 1));
    // Every client sees its end.
    for (auto& c : clients) {
      auto conn = c.connection();
      conn->set_read_timeout(10000);
      std::string s;
      EXPECT_THROW(conn->read_bytes(s, 1), ClosedGracefully);
    }
    char b;
    EXPECT_EQ(::recv(silent, &b, 1, 0), 0);
    ::close(silent);
    server.stop();  // again: nothing
  }
  EXPECT_EQ(testkit::count_threads(), threads_before);
  // Certificates were made before the first count; nothing else may stay open.
  EXPECT_EQ(testkit::count_fds(), fds_before);
}

TEST(TcpServer, TlsHandshakeTimeOutDropsSilentClient) {
  TcpServerOptions o = echo_options(true);
  o.tls_handshake_timeout_ms = 300;
  std::atomic<bool> connected{false};
  std::mutex m;
  std::string error;
  o.on_connect = [&](ServerContext&) { connected = true; };
  o.on_exception = [&](ServerContext&, const std::exception& e) {
    std::lock_guard lock(m);
    error = e.what();
  };
  TcpServer server(o);
  server.start();
  const int fd = raw_connect(port_of(server));
  ASSERT_GE(fd, 0);
  char b;
  EXPECT_EQ(::recv(fd, &b, 1, 0), 0);  // closed by the server, well before our 20 s guard
  ::close(fd);
  ASSERT_TRUE(wait_until([&] { return server.count() == 0; }));
  EXPECT_FALSE(connected.load());
  std::lock_guard lock(m);
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
}

TEST(TcpServer, MaxConnectionsClosesTheExtraOnes) {
  const int before = testkit::count_threads();
  TcpServerOptions o = echo_options(false);
  o.max_connections = 2;
  o.max_idle_threads = 1;
  TcpServer server(o);
  server.start();
  TcpClient a = client_for(port_of(server), false), b = client_for(port_of(server), false);
  a.connect();
  b.connect();
  ASSERT_TRUE(wait_until([&] { return server.count() == 2; }));
  // A flood of connects over the limit: each is closed, and none of them
  // starts a thread (two serving, the waiting one, at most one parked).
  for (int i = 0; i < 100; ++i) {
    const int extra = raw_connect(port_of(server));
    ASSERT_GE(extra, 0);
    char ch;
    EXPECT_EQ(::recv(extra, &ch, 1, 0), 0);
    ::close(extra);
  }
  EXPECT_LE(testkit::count_threads(), before + 2 + 1 + 1);
  EXPECT_EQ(server.count(), 2u);
  a.connection()->write("x");
  std::string s;
  a.connection()->read_bytes(s, 1);
  EXPECT_EQ(s, "x");
  a.disconnect();
  ASSERT_TRUE(wait_until([&] { return server.count() == 1; }));
  TcpClient c = client_for(port_of(server), false);
  auto conn = c.connect();  // room again
  conn->write("y");
  conn->read_bytes(s, 1);
  EXPECT_EQ(s, "xy");
  server.stop();
}

// With a first-bytes time-out a connection reaches the server only with its
// first bytes (or its close): a silent peer holds no thread and runs no hook
// while it waits, and a peer that speaks is served as usual.
TEST(TcpServer, FirstBytesTimeOutKeepsSilentPeersAway) {
  TcpServerOptions o = echo_options(false);
  o.first_bytes_timeout_ms = 60000;
  std::atomic<int> connects{0}, disconnects{0};
  o.on_connect = [&](ServerContext&) { ++connects; };
  o.on_disconnect = [&](ServerContext&) { ++disconnects; };
  TcpServer server(o);
  server.start();
  const int silent = raw_connect(port_of(server));
  const int closing = raw_connect(port_of(server));
  ASSERT_GE(silent, 0);
  ASSERT_GE(closing, 0);
  ::close(closing);  // its FIN hands it over without a byte
  TcpClient client = client_for(port_of(server), false);
  auto conn = client.connect();
  conn->write("hello");
  std::string s;
  conn->read_bytes(s, 5);
  EXPECT_EQ(s, "hello");
  client.disconnect();
  // Both served ones gone; the silent one never arrived.
  EXPECT_TRUE(wait_until([&] { return disconnects.load() == 2 && server.count() == 0; }));
  server.stop();
  ::close(silent);  // only now: its close would hand it over
  EXPECT_EQ(connects.load(), 2);
}

// With a descriptor reserve the listener leaves connections in the backlog
// while the next descriptor would eat into the reserve, and takes them once
// descriptors are free again. The soft limit is lowered for the test only.
TEST(TcpServer, DescriptorReserveLeavesConnectionsWaiting) {
  constexpr int kReserve = 8;
  TcpServerOptions o = echo_options(false);
  o.descriptor_reserve = kReserve;
  TcpServer server(o);
  server.start();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit lim;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &lim); }
  } restore{saved};
  // A descriptor in use above the lowest free number, as a process may
  // inherit one: the room is counted in free numbers, not from the lowest.
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  const int placeholder = ::fcntl(0, F_DUPFD_CLOEXEC, lowest + 2);
  ASSERT_GE(placeholder, 0);
  struct CloseAtEnd {
    int fd;
    ~CloseAtEnd() { ::close(fd); }
  } close_placeholder{placeholder};
  // Room for two connections (a client and a server descriptor each): the
  // accept of the second one probes the fourth free number.
  std::vector<int> free_numbers;
  for (int n = 0; free_numbers.size() < 4; ++n)
    if (::fcntl(n, F_GETFD) < 0 && errno == EBADF) free_numbers.push_back(n);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(free_numbers[3] + kReserve + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const int a = raw_connect(port_of(server)), b = raw_connect(port_of(server));
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(wait_until([&] { return server.count() == 2; }));
  const int c = raw_connect(port_of(server));  // completes in the backlog
  ASSERT_GE(c, 0);
  ASSERT_EQ(::send(c, "z", 1, MSG_NOSIGNAL), 1);
  pollfd pf{c, POLLIN, 0};
  EXPECT_EQ(::poll(&pf, 1, 500), 0);  // not accepted: no echo
  EXPECT_EQ(server.count(), 2u);
  ::close(a);
  char ch = 0;
  EXPECT_EQ(::recv(c, &ch, 1, 0), 1);  // accepted once a descriptor was free
  EXPECT_EQ(ch, 'z');
  ::close(b);
  ::close(c);
  server.stop();
}

// A burst of connections larger than a small backlog, while the server
// accepts none (its descriptor reserve cannot be met): every connect still
// completes and waits in the kernel, instead of SYNs dropped and retried
// seconds later.
TEST(TcpServer, ConnectBurstWaitsInTheBacklog) {
  constexpr int kBurst = 300;
  int somaxconn = 0;
  if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    if (std::fscanf(f, "%d", &somaxconn) != 1) somaxconn = 0;
    std::fclose(f);
  }
  if (somaxconn < kBurst + 10) GTEST_SKIP() << "net.core.somaxconn is " << somaxconn;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 4 * kBurst) GTEST_SKIP() << "too few descriptors";
  TcpServerOptions o = echo_options(false);
  // Never room enough: the server leaves every connection in the backlog.
  o.descriptor_reserve = lim.rlim_cur == RLIM_INFINITY ? (1 << 30) : static_cast<int>(lim.rlim_cur);
  TcpServer server(o);
  server.start();
  const std::uint16_t port = port_of(server);
  std::vector<int> fds;
  struct CloseAll {
    std::vector<int>& v;
    ~CloseAll() {
      for (int fd : v) ::close(fd);
    }
  } close_all{fds};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kBurst; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
  }
  // Completed by the kernel alone; a dropped SYN would be retried only
  // after a second, then three, seven...
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int completed = 0;
  for (int fd : fds) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    int err = -1;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
      ++completed;
  }
  EXPECT_EQ(completed, kBurst);
  EXPECT_EQ(server.count(), 0u);
  server.stop();
}

TEST(TcpServer, StartErrorsNameTheCause) {
  TcpServer first(echo_options(false));
  first.start();
  const auto port = port_of(first);

  TcpServerOptions busy = echo_options(false);
  busy.bindings = {{"127.0.0.1", port, IpVersion::V4}};
  TcpServer second(busy);
  try {
    second.start();
    FAIL() << "second bind succeeded";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.code(), EADDRINUSE);
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port)), std::string::npos) << e.what();
  }
  EXPECT_FALSE(second.active());

  struct Case {
    std::string cert, key, expected;
  };
  const Case cases[] = {
      {"/nonexistent/cert.pem", Certs::get().server_key, "certificate file '/nonexistent/cert.pem'"},
      {Certs::get().server_cert, "/nonexistent/key.pem", "key file '/nonexistent/key.pem'"},
      {Certs::get().server_cert, Certs::get().other_key, "does not match"},
  };
  for (const auto& c : cases) {
    TcpServerOptions o = echo_options(true);
    o.tls->cert_file = c.cert;
    o.tls->key_file = c.key;
    TcpServer s(o);
    try {
      s.start();
      FAIL() << "started with " << c.cert << " / " << c.key;
    } catch (const TlsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
    EXPECT_FALSE(s.active());
  }
  TcpServerOptions no_exec;
  TcpServer s3(no_exec);
  EXPECT_THROW(s3.start(), NetError);
  first.stop();
}

TEST(TcpServer, StopFromItsOwnThreadIsRefused) {
  TcpServer server;
  std::atomic<int> refused{0};
  server.options() = echo_options(false);
  server.options().on_execute = [&](ServerContext& c) {
    try {
      c.server().stop();
    } catch (const std::logic_error&) {
      ++refused;
    }
    c.connection().disconnect();
  };
  server.start();
  TcpClient client = client_for(port_of(server), false);
  client.connect();
  ASSERT_TRUE(wait_until([&] { return refused.load() == 1; }));
  server.stop();
}

TEST(TcpServer, DefaultBindingsListenOnEveryInterfaceOfBothFamilies) {
  TcpServerOptions o = echo_options(false);
  o.bindings.clear();
  o.default_port = 0;
  TcpServer server(o);
  server.start();
  const auto bindings = server.active_bindings();
  ASSERT_FALSE(bindings.empty());
  for (const auto& b : bindings) {
    EXPECT_EQ(b.port, bindings[0].port);
    TcpClientOptions co;
    co.host = b.version == IpVersion::V6 ? "::1" : "127.0.0.1";
    co.ip_version = b.version;
    co.port = b.port;
    co.read_timeout_ms = 10000;
    TcpClient c(co);
    auto conn = c.connect();
    EXPECT_EQ(conn->peer().version, b.version);
    conn->write("v");
    std::string s;
    conn->read_bytes(s, 1);
    EXPECT_EQ(s, "v");
  }
  server.stop();
}

// The server side of a connection within this process: the descriptor whose
// peer is the client's local port (-1 when none).
int server_side_of(std::uint16_t server_port, std::uint16_t client_port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage a{}, b{};
    socklen_t la = sizeof a, lb = sizeof b;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0) continue;
    if (a.ss_family != AF_INET || b.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port) == server_port &&
        ntohs(reinterpret_cast<sockaddr_in&>(b).sin_port) == client_port)
      return fd;
  }
  return -1;
}

// Accepted connections: TCP_NODELAY unless Nagle is asked for, and the
// local address right whether the listener is bound to one address or to
// every interface, on both schedulers.
TEST(TcpServer, AcceptedConnectionsGetNoDelayAndTheirLocalAddress) {
  struct Case {
    const char* ip;
    bool nagle;
    TcpScheduler scheduler;
  };
  const Case cases[] = {
      {"127.0.0.1", false, TcpScheduler::ThreadPerConnection}, {"", false, TcpScheduler::ThreadPerConnection},
      {"127.0.0.1", true, TcpScheduler::ThreadPerConnection},  {"127.0.0.1", false, TcpScheduler::Engine},
      {"", false, TcpScheduler::Engine},                       {"", true, TcpScheduler::Engine},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string("ip '") + k.ip + "' nagle " + (k.nagle ? "on" : "off") +
                 (k.scheduler == TcpScheduler::Engine ? " engine" : " threads"));
    std::mutex m;
    std::vector<Endpoint> locals;
    TcpServerOptions o = echo_options(false);
    o.bindings = {{k.ip, 0, IpVersion::V4}};
    o.use_nagle = k.nagle;
    o.scheduler = k.scheduler;
    o.on_connect = [&](ServerContext& c) {
      std::lock_guard lock(m);
      locals.push_back(c.connection().local());
    };
    if (k.scheduler == TcpScheduler::Engine) {
      o.engine_threads = 1;
      o.on_execute = [](ServerContext& c) {
        auto& in = c.connection().input_buffer();
        if (in.empty()) return;
        c.connection().write(in.view());
        in.consume(in.size());
      };
    }
    TcpServer server(o);
    server.start();
    const std::uint16_t port = port_of(server);
    TcpClient client = client_for(port, false);
    auto conn = client.connect();
    conn->write("x");
    std::string s;
    conn->read_bytes(s, 1);
    const int fd = server_side_of(port, conn->local().port);
    ASSERT_GE(fd, 0);
    int nodelay = -1;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_EQ(nodelay != 0, !k.nagle);
    {
      std::lock_guard lock(m);
      ASSERT_EQ(locals.size(), 1u);
      EXPECT_EQ(locals[0].ip, "127.0.0.1");
      EXPECT_EQ(locals[0].port, port);
      EXPECT_EQ(locals[0].version, IpVersion::V4);
    }
    client.disconnect();
    server.stop();
  }
}

// Counts what passes; chained after a throttle.
struct CountingIntercept : Intercept {
  std::atomic<std::size_t> in{0}, out{0};
  void received(std::span<const std::uint8_t> b) override { in += b.size(); }
  void sent(std::span<const std::uint8_t> b) override { out += b.size(); }
};

TEST(TcpServer, InterceptsSeePlaintextAndThrottleHoldsTheRate) {
  auto counter = std::make_shared<CountingIntercept>();
  TcpServerOptions o = echo_options(true);
  o.make_intercept = [&](ServerContext&) {
    auto throttle = std::make_shared<ThrottleIntercept>(1600000);  // 200 kB/s
    throttle->next = counter;
    return throttle;
  };
  TcpServer server(o);
  server.start();
  TcpClient client = client_for(port_of(server), true);
  auto conn = client.connect();
  {
    // The live list shows the connection while it runs.
    auto list = server.lock_list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->connection().peer().port, conn->local().port);
  }
  const std::string data(20000, 'd');
  const auto started = std::chrono::steady_clock::now();
  conn->write(data);
  std::string back;
  conn->read_bytes(back, data.size());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(back, data);
  // 20 kB in and 20 kB out at 200 kB/s: at least 200 ms (a lower bound only).
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_EQ(counter->in.load(), data.size());
  EXPECT_EQ(counter->out.load(), data.size());
  server.stop();
}

TEST(TcpServer, TlsWritesToAVanishedPeerFailWithoutSignal) {
  TcpServerOptions o = echo_options(true);
  o.on_connect = [](ServerContext& c) { c.connection().disconnect(false); };
  TcpServer server(o);
  server.start();
  TcpClient client = client_for(port_of(server), true);
  auto conn = client.connect();
  ASSERT_TRUE(wait_until([&] { return server.count() == 0; }));
  // The process must survive (no SIGPIPE) and the failure must surface.
  EXPECT_THROW(for (int i = 0; i < 1000; ++i) conn->write(std::string(65536, 'x')), NetError);
  server.stop();
}

TEST(TcpServer, ManyWritersOnOneTlsConnectionWhileItsThreadReads) {
  TcpServer server(echo_options(true));
  server.start();
  TcpClient client = client_for(port_of(server), true);
  auto conn = client.connect();

  constexpr int kWriters = 8, kRecords = 400, kSize = 64;
  std::map<int, int> next_seq;
  std::string bad;
  std::thread reader([&] {
    conn->set_reader();
    try {
      std::string rec;
      for (int i = 0; i < kWriters * kRecords; ++i) {
        rec.clear();
        conn->read_bytes(rec, kSize);
        int w = -1, seq = -1;
        if (std::sscanf(rec.c_str(), "W%d:%d;", &w, &seq) != 2 || rec.back() != '\n' || next_seq[w] != seq) {
          bad = rec;
          return;
        }
        ++next_seq[w];
      }
    } catch (const std::exception& e) {
      bad = e.what();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int seq = 0; seq < kRecords; ++seq) {
        std::string rec = "W" + std::to_string(w) + ":" + std::to_string(seq) + ";";
        rec.resize(kSize - 1, '.');
        rec += '\n';
        conn->write(rec);
      }
    });
  }
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_EQ(bad, "");
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next_seq[w], kRecords);
  server.stop();
}

// Kernel thread ids are not recycled at once, unlike pthread ids (a new
// thread often gets the handle and stack of one just joined).
long kernel_tid() { return ::syscall(SYS_gettid); }

// Sequential connections are served by the waiting threads (the one that
// always waits and the one back from the previous connection), no new thread
// each time; a reused thread starts each connection as a new thread would:
// its name, no data of the previous context, hooks, exception reports and
// the stop() refusal unchanged.
TEST(TcpServer, SequentialConnectionsReuseOneThreadAndCarryNothingOver) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    std::mutex m;
    std::vector<long> tids;
    std::vector<std::string> names;
    std::atomic<int> leaked{0}, refused{0}, exceptions{0}, disconnects{0};
    TcpServerOptions o = echo_options(tls);
    o.on_connect = [&](ServerContext& c) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lock(m);
        tids.push_back(kernel_tid());
        names.push_back(name);
      }
      if (c.data()) ++leaked;
      c.set_data(std::make_shared<int>(1));
    };
    o.on_execute = [&](ServerContext& c) {
      const std::string line = c.connection().read_line();
      if (line == "stop") {
        try {
          c.server().stop();
        } catch (const std::logic_error&) {
          ++refused;
        }
      }
      if (line == "fail") throw std::runtime_error("boom");
      c.connection().write_line(line);
    };
    o.on_disconnect = [&](ServerContext&) { ++disconnects; };
    o.on_exception = [&](ServerContext&, const std::exception& e) {
      if (std::string(e.what()) == "boom") ++exceptions;
    };
    TcpServer server(o);
    server.start();
    TcpClient client = client_for(port_of(server), tls);
    for (const std::string line : {"one", "stop", "fail", "two", "three"}) {
      auto conn = client.connect();
      conn->write_line(line);
      if (line == "fail")
        EXPECT_ANY_THROW(conn->read_line());
      else
        EXPECT_EQ(conn->read_line(), line);
      client.disconnect();
      // The thread parks in the same step as its context leaves the list.
      ASSERT_TRUE(wait_until([&] { return server.count() == 0; }));
    }
    server.stop();
    ASSERT_EQ(tids.size(), 5u);
    EXPECT_LE(std::set<long>(tids.begin(), tids.end()).size(), 2u);
    for (const auto& n : names) EXPECT_EQ(n, "qir-conn");
    EXPECT_EQ(leaked.load(), 0);
    EXPECT_EQ(refused.load(), 1);
    EXPECT_EQ(exceptions.load(), 1);
    EXPECT_EQ(disconnects.load(), 5);
  }
}

// A thread that may not park (none allowed) or whose idle time runs out
// ends; the next connection gets a new one.
TEST(TcpServer, ConnectionThreadEndsWhenItMayNotParkOrIdlesOut) {
  // One listener: the threads wait in accept; several: on all of them.
  struct Case {
    int max_idle, timeout_ms, listeners;
  };
  for (const Case c : {Case{0, 30000, 1}, Case{64, 100, 1}, Case{0, 30000, 2}, Case{64, 100, 2}}) {
    SCOPED_TRACE(testing::Message() << c.max_idle << " parked, " << c.listeners << " listeners");
    const int before = testkit::count_threads();
    TcpServerOptions o = echo_options(false);
    o.bindings.assign(c.listeners, {"127.0.0.1", 0, IpVersion::V4});
    o.max_idle_threads = c.max_idle;
    o.idle_thread_timeout_ms = c.timeout_ms;
    TcpServer server(o);
    server.start();
    for (int i = 0; i < 2; ++i) {
      const int fd = raw_connect(port_of(server));
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(wait_until([&] { return server.count() == 1; }));
      EXPECT_EQ(testkit::count_threads(), before + 2);  // listener and connection
      ::close(fd);
      ASSERT_TRUE(wait_until([&] { return testkit::count_threads() == before + 1; }));
    }
    server.stop();
    // A joined thread can stay listed by the kernel for a moment.
    EXPECT_TRUE(wait_until([&] { return testkit::count_threads() == before; }));
  }
}

// After a burst only max_idle_threads stay parked; they serve the next
// connections without new threads, and stop() joins them.
TEST(TcpServer, BurstLeavesAtMostMaxIdleParkedAndStopJoinsThem) {
  const int before = testkit::count_threads();
  constexpr int kBurst = 200, kIdle = 8;
  TcpServerOptions o = echo_options(false);
  o.max_idle_threads = kIdle;
  TcpServer server(o);
  server.start();
  std::vector<int> fds;
  for (int i = 0; i < kBurst; ++i) {
    fds.push_back(raw_connect(port_of(server)));
    ASSERT_GE(fds.back(), 0);
  }
  ASSERT_TRUE(wait_until([&] { return server.count() == kBurst; }, 60000));
  EXPECT_EQ(testkit::count_threads(), before + 1 + kBurst);
  for (int fd : fds) ::close(fd);
  fds.clear();
  ASSERT_TRUE(wait_until([&] { return server.count() == 0 && testkit::count_threads() == before + 1 + kIdle; }, 60000));

  for (int i = 0; i < kIdle; ++i) {
    fds.push_back(raw_connect(port_of(server)));
    ASSERT_GE(fds.back(), 0);
  }
  ASSERT_TRUE(wait_until([&] { return server.count() == kIdle; }));
  EXPECT_EQ(testkit::count_threads(), before + 1 + kIdle);
  for (int fd : fds) {
    ASSERT_EQ(::send(fd, "x", 1, 0), 1);
    char ch = 0;
    EXPECT_EQ(::recv(fd, &ch, 1, 0), 1);
    ::close(fd);
  }
  ASSERT_TRUE(wait_until([&] { return server.count() == 0; }));
  server.stop();
  EXPECT_EQ(testkit::count_threads(), before);
  server.start();  // and starts again from nothing
  const int fd = raw_connect(port_of(server));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "y", 1, 0), 1);
  char ch = 0;
  EXPECT_EQ(::recv(fd, &ch, 1, 0), 1);
  ::close(fd);
  server.stop();
  EXPECT_EQ(testkit::count_threads(), before);
}

}  // namespace
}  // namespace plat

namespace plat {
namespace {

// Connection threads get the stack size asked for; 0 leaves the system's.
TEST(TcpServer, ConnectionThreadsHaveTheConfiguredStackSize) {
  pthread_attr_t def;
  ASSERT_EQ(::pthread_attr_init(&def), 0);
  std::size_t system_default = 0;
  ::pthread_attr_getstacksize(&def, &system_default);
  ::pthread_attr_destroy(&def);
  struct Row {
    std::size_t asked, expected;
  };
  for (const Row r : {Row{kDefaultConnectionStackSize, kDefaultConnectionStackSize}, Row{512 * 1024, 512 * 1024},
                      Row{0, system_default}}) {
    std::atomic<std::size_t> seen{0};
    TcpServerOptions o;
    o.bindings = {{"127.0.0.1", 0}};
    o.thread_stack_size = r.asked;
    o.on_execute = [&](ServerContext& c) {
      pthread_attr_t a;
      if (::pthread_getattr_np(::pthread_self(), &a) == 0) {
        std::size_t size = 0;
        ::pthread_attr_getstacksize(&a, &size);
        ::pthread_attr_destroy(&a);
        seen = size;
      }
      c.connection().check_for_data(50);
    };
    TcpServer server(o);
    server.start();
    const int fd = raw_connect(server.active_bindings().at(0).port);
    EXPECT_TRUE(wait_until([&] { return seen.load() != 0; }));
    // The C library may hand over the cached stack of an ended thread,
    // which can be up to four times the size asked for.
    EXPECT_GE(seen.load(), r.expected) << r.asked;
    EXPECT_LE(seen.load(), 4 * r.expected) << r.asked;
    ::close(fd);
    server.stop();
  }
}

}  // namespace
}  // namespace plat

namespace plat {
namespace {

// Connections that arrive together, on one listener or several, are all
// taken while the earlier ones are still being served, also when parked
// threads wait for them: each on_connect holds its thread until every
// connection of the round has one.
TEST(TcpServer, ConnectionsArrivingTogetherAreAllTakenWhileOthersAreServed) {
  struct Row {
    int listeners, per_listener;
  };
  for (const Row r : {Row{1, 16}, Row{3, 8}}) {
    SCOPED_TRACE(r.listeners);
    const int total = r.listeners * r.per_listener;
    std::mutex m;
    std::condition_variable cv;
    int inside = 0, round = 0, gave_up = 0;
    TcpServerOptions o = echo_options(false);
    o.bindings.assign(r.listeners, {"127.0.0.1", 0, IpVersion::V4});
    o.max_idle_threads = total;
    o.on_connect = [&](ServerContext&) {
      std::unique_lock lock(m);
      const int mine = round;
      ++inside;
      cv.notify_all();
      if (!cv.wait_for(lock, std::chrono::seconds(15), [&] { return inside >= total * (mine + 1); })) ++gave_up;
    };
    TcpServer server(o);
    server.start();
    // The second round finds the threads of the first one parked.
    for (int k = 0; k < 2; ++k) {
      {
        std::lock_guard lock(m);
        round = k;
      }
      std::vector<int> fds;
      for (const auto& b : server.active_bindings())
        for (int i = 0; i < r.per_listener; ++i) fds.push_back(raw_connect(b.port));
      for (int fd : fds) {
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
      }
      for (int fd : fds) {
        char ch = 0;
        EXPECT_EQ(::recv(fd, &ch, 1, 0), 1);
        ::close(fd);
      }
      ASSERT_TRUE(wait_until([&] { return server.count() == 0; }));
    }
    server.stop();
    EXPECT_EQ(gave_up, 0);
  }
}

}  // namespace
}  // namespace plat

namespace plat {
namespace {

// Threads of this process now in system call `nr` (as /proc shows them).
int threads_in_syscall(long nr) {
  int n = 0;
  const std::string task = "/proc/self/task";
  for (const auto& e : std::filesystem::directory_iterator(task)) {
    std::ifstream f(e.path() / "syscall");
    long current = -1;
    if (f >> current && current == nr) ++n;
  }
  return n;
}

// Idle threads beyond one per processor (at least two) wait off the
// listeners, so that a new connection does not wake one of many sleepers
// nor make them all take the listener's lock; they still serve a burst that
// needs them all, end after their idle time and are joined by stop().
TEST(TcpServer, IdleThreadsBeyondOnePerProcessorParkOffTheListeners) {
  // Two processors at most for this thread and the server's threads.
  cpu_set_t all, two;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&two);
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &two);
      ++n;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  struct Restore {
    cpu_set_t set;
    ~Restore() { ::sched_setaffinity(0, sizeof set, &set); }
  } restore{all};
  struct Row {
    int listeners;
    long waiting_call;
  };
  for (const Row r : {Row{1, SYS_accept4}, Row{2, SYS_epoll_wait}}) {
    SCOPED_TRACE(r.listeners);
    constexpr int kBurst = 12, kIdle = 8;
    const int before = testkit::count_threads();
    TcpServerOptions o = echo_options(false);
    o.bindings.assign(r.listeners, {"127.0.0.1", 0, IpVersion::V4});
    o.max_idle_threads = kIdle;
    o.idle_thread_timeout_ms = 3000;
    TcpServer server(o);
    server.start();
    const std::uint16_t port = server.active_bindings().at(0).port;
    for (int round = 0; round < 2; ++round) {
      std::vector<int> fds;
      for (int i = 0; i < kBurst; ++i) {
        fds.push_back(raw_connect(port));
        ASSERT_GE(fds.back(), 0);
      }
      ASSERT_TRUE(wait_until([&] { return server.count() == kBurst; }));
      for (int fd : fds) {
        ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
        char ch = 0;
        EXPECT_EQ(::recv(fd, &ch, 1, 0), 1);
        ::close(fd);
      }
      ASSERT_TRUE(wait_until([&] { return server.count() == 0 && testkit::count_threads() == before + 1 + kIdle; }));
      EXPECT_TRUE(wait_until([&] { return threads_in_syscall(r.waiting_call) >= 1; }));
      EXPECT_LE(threads_in_syscall(r.waiting_call), 2);
    }
    // Parked or waiting, the idle threads end; the last waiting one stays.
    EXPECT_TRUE(wait_until([&] { return testkit::count_threads() == before + 1; }, 10000));
    const int fd = raw_connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "y", 1, MSG_NOSIGNAL), 1);
    char ch = 0;
    EXPECT_EQ(::recv(fd, &ch, 1, 0), 1);
    ::close(fd);
    server.stop();
    EXPECT_TRUE(wait_until([&] { return testkit::count_threads() == before; }));
  }
}

}  // namespace
}  // namespace plat
