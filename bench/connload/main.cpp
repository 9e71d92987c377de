// connload: a new connection per request. Threads each drive their share of
// CONNECTIONS through epoll in a closed loop: connect, send one GET with
// "Connection: close", read the whole answer, close, connect again. Each
// request's time runs from the connect call to the answer's last byte, so a
// connection that waits in the server's accept queue (or for a SYN to be
// sent again) counts with all of its wait. Prints the rate and the plain
// percentiles of these times, with no correction of any kind.
//
//   connload PORT CONNECTIONS SECONDS [THREADS] [PATH]
//
// Talks to 127.0.0.1. Independent of the library, so that every server in a
// table gets the same load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Samples kept per thread; enough for minutes of loopback load.
constexpr std::size_t kMaxSamples = 1u << 24;
// An answer is a small page: anything longer is read and dropped.
constexpr std::size_t kHeadLimit = 16384;

struct Conn {
  int fd = -1;
  bool sent = false;
  Clock::time_point start;
  std::string head;  // bytes up to the end of the head
  long long body_left = -1;
};

struct Result {
  std::vector<double> ms;
  long long errors = 0;
};

sockaddr_in g_addr{};
std::string g_request;

bool open_conn(int ep, Conn& c) {
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return false;
  const int one = 1;
  ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c.sent = false;
  c.head.clear();
  c.body_left = -1;
  c.start = Clock::now();
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&g_addr), sizeof g_addr) != 0 && errno != EINPROGRESS) {
    ::close(c.fd);
    c.fd = -1;
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLIN;
  ev.data.ptr = &c;
  return ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev) == 0;
}

void restart(int ep, Conn& c, Result& r, bool done) {
  if (done) {
    if (r.ms.size() < kMaxSamples)
      r.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c.start).count());
  } else {
    ++r.errors;
  }
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  while (!open_conn(ep, c)) {
    ++r.errors;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // out of ports or descriptors
  }
}

// Content-Length of a complete head (0 when absent).
long long content_length(const std::string& head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::atoll(lower.c_str() + at + 17);
}

// Reads what is there; true once the whole answer arrived.
bool read_answer(Conn& c, bool& failed) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      if (errno == EINTR) continue;
      failed = true;
      return false;
    }
    if (n == 0) {
      failed = c.body_left != 0;
      return !failed;
    }
    std::size_t used = 0;
    if (c.body_left < 0) {
      const std::size_t before = c.head.size();
      c.head.append(buf, static_cast<std::size_t>(n));
      const auto end = c.head.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (c.head.size() > kHeadLimit) {
          failed = true;
          return false;
        }
        continue;
      }
      used = end + 4 - before;
      c.head.resize(end + 4);
      c.body_left = content_length(c.head);
    }
    c.body_left -= static_cast<long long>(static_cast<std::size_t>(n) - used);
    if (c.body_left <= 0) return true;
  }
}

void drive(int connections, Clock::time_point until, Result& r) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns(static_cast<std::size_t>(connections));
  for (auto& c : conns)
    if (!open_conn(ep, c)) ++r.errors;
  std::vector<epoll_event> events(256);
  while (Clock::now() < until) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    for (int i = 0; i < n; ++i) {
      Conn& c = *static_cast<Conn*>(events[i].data.ptr);
      if (c.fd < 0) continue;
      if (events[i].events & (EPOLLERR | EPOLLHUP) && !(events[i].events & EPOLLIN)) {
        restart(ep, c, r, false);
        continue;
      }
      if (!c.sent && (events[i].events & EPOLLOUT)) {
        const ssize_t w = ::send(c.fd, g_request.data(), g_request.size(), MSG_NOSIGNAL);
        if (w != static_cast<ssize_t>(g_request.size())) {
          restart(ep, c, r, false);
          continue;
        }
        c.sent = true;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &c;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
      }
      if (c.sent && (events[i].events & (EPOLLIN | EPOLLHUP))) {
        bool failed = false;
        if (read_answer(c, failed))
          restart(ep, c, r, true);
        else if (failed)
          restart(ep, c, r, false);
      }
    }
  }
  for (auto& c : conns)
    if (c.fd >= 0) ::close(c.fd);
  ::close(ep);
}

double at(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: connload PORT CONNECTIONS SECONDS [THREADS] [PATH]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int connections = std::max(1, std::atoi(argv[2]));
  const double seconds = std::atof(argv[3]);
  const int threads = std::clamp(argc > 4 ? std::atoi(argv[4]) : 1, 1, connections);
  const std::string path = argc > 5 ? argv[5] : "/";
  g_addr.sin_family = AF_INET;
  g_addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &g_addr.sin_addr);
  g_request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

  const auto begin = Clock::now();
  const auto until = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<Result> results(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    const int share = connections / threads + (t < connections % threads ? 1 : 0);
    workers.emplace_back([share, until, &r = results[static_cast<std::size_t>(t)]] { drive(share, until, r); });
  }
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

  std::vector<double> all;
  long long errors = 0;
  for (auto& r : results) {
    all.insert(all.end(), r.ms.begin(), r.ms.end());
    errors += r.errors;
  }
  std::sort(all.begin(), all.end());
  double sum = 0;
  for (double v : all) sum += v;
  std::printf("requests %zu rate %.0f errors %lld mean %.3f p50 %.3f p99 %.3f p99.9 %.3f max %.3f ms\n", all.size(),
              static_cast<double>(all.size()) / elapsed, errors, all.empty() ? 0.0 : sum / static_cast<double>(all.size()),
              at(all, 0.5), at(all, 0.99), at(all, 0.999), all.empty() ? 0.0 : all.back());
  return 0;
}
