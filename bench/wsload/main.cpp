// wsload: WebSocket echo load. Threads each drive many connections through
// epoll, one message in flight per connection: send a masked binary (or
// text) message, wait for the whole echo, record the round trip, send the
// next. Prints throughput and latency percentiles over the measured time.
//
//   wsload HOST PORT CONNECTIONS SIZE SECONDS [THREADS] [--text] [--path P]
//
// It speaks only what an echo needs (client handshake, masked frames out,
// unmasked frames in, pings answered) and is independent of the library, so
// every server in a table gets the same load.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Round trips in microseconds: 1 us steps below 100 ms, 1 ms steps up to
// 100 s, one bucket above.
struct Histogram {
  static constexpr uint64_t kFine = 100000;
  static constexpr size_t kBuckets = kFine + 100000;
  std::vector<uint64_t> counts = std::vector<uint64_t>(kBuckets + 1);
  uint64_t total = 0;
  uint64_t max_us = 0;
  static size_t index(uint64_t us) {
    return us < kFine ? us : std::min<uint64_t>(kFine + (us - kFine) / 1000, kBuckets);
  }
  static uint64_t value(size_t i) { return i < kFine ? i : kFine + (i - kFine) * 1000; }
  void add(uint64_t us) {
    ++counts[index(us)];
    ++total;
    max_us = std::max(max_us, us);
  }
  void merge(const Histogram& o) {
    for (size_t i = 0; i <= kBuckets; ++i) counts[i] += o.counts[i];
    total += o.total;
    max_us = std::max(max_us, o.max_us);
  }
  uint64_t percentile(double p) const {
    if (total == 0) return 0;
    const uint64_t want = static_cast<uint64_t>(p / 100.0 * static_cast<double>(total - 1)) + 1;
    uint64_t seen = 0;
    for (size_t i = 0; i <= kBuckets; ++i) {
      seen += counts[i];
      if (seen >= want) return std::min(value(i), max_us);
    }
    return max_us;
  }
};

struct Options {
  std::string host;
  int port = 0;
  int connections = 1;
  size_t size = 32;
  double seconds = 3;
  int threads = 1;
  bool text = false;
  std::string path = "/";
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "wsload: %s\n", what.c_str());
  std::exit(1);
}

std::string frame(uint8_t opcode, const std::string& payload, std::mt19937& rng) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  const size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((static_cast<uint64_t>(n) >> s) & 0xFF);
  }
  uint8_t key[4];
  for (auto& k : key) k = static_cast<uint8_t>(rng());
  f.append(reinterpret_cast<const char*>(key), 4);
  const size_t at = f.size();
  f += payload;
  for (size_t i = 0; i < n; ++i) f[at + i] = static_cast<char>(f[at + i] ^ key[i & 3]);
  return f;
}

struct Conn {
  int fd = -1;
  std::string out;  // the message frame, sent again for every round trip
  size_t sent = 0;
  std::string pending;  // control answers waiting to go out before the next message
  std::vector<uint8_t> in;
  size_t in_len = 0;
  size_t echoed = 0;  // payload bytes of the current echo so far
  Clock::time_point started;
  bool want_out = false;
};

int connect_to(const Options& o) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(o.host.c_str(), std::to_string(o.port).c_str(), &hints, &res) != 0 || !res)
    die("cannot resolve " + o.host);
  const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    freeaddrinfo(res);
    die("cannot connect to " + o.host + ":" + std::to_string(o.port) + ": " + std::strerror(errno));
  }
  freeaddrinfo(res);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string req = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) die("handshake send");
  // Byte by byte up to the blank line: nothing of a following frame is taken.
  std::string head;
  char c;
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) die("server closed during the handshake");
    head += c;
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) die("handshake refused: " + head.substr(0, head.find("\r\n")));
  return fd;
}

class Worker {
 public:
  Worker(const Options& o, int count, unsigned seed) : o_(o), rng_(seed) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    std::string payload(o.size, '\0');
    for (auto& ch : payload) ch = static_cast<char>(o.text ? 'a' + rng_() % 26 : rng_());
    conns_.resize(static_cast<size_t>(count));
    for (auto& c : conns_) {
      c.fd = connect_to(o);
      c.out = frame(o.text ? 1 : 2, payload, rng_);
      c.in.resize(std::max<size_t>(o.size + 16, 65536));
    }
  }
  ~Worker() {
    for (auto& c : conns_) ::close(c.fd);
    ::close(ep_);
  }

  void run(Clock::time_point start, Clock::time_point stop) {
    std::this_thread::sleep_until(start);
    for (size_t i = 0; i < conns_.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, conns_[i].fd, &ev);
      begin(conns_[i], i);
    }
    std::vector<epoll_event> evs(256);
    while (Clock::now() < stop) {
      const int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 100);
      for (int k = 0; k < n; ++k) {
        const size_t i = evs[static_cast<size_t>(k)].data.u64;
        Conn& c = conns_[i];
        if (evs[static_cast<size_t>(k)].events & EPOLLOUT) flush(c, i);
        if (evs[static_cast<size_t>(k)].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) receive(c, i, stop);
      }
    }
  }
  Histogram hist;
  std::string error;

 private:
  void begin(Conn& c, size_t i) {
    c.sent = 0;
    c.echoed = 0;
    c.started = Clock::now();
    flush(c, i);
  }
  void want_out(Conn& c, size_t i, bool on) {
    if (c.want_out == on) return;
    c.want_out = on;
    epoll_event ev{};
    ev.events = EPOLLIN | (on ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }
  void flush(Conn& c, size_t i) {
    while (!c.pending.empty()) {
      const ssize_t n = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) return want_out(c, i, true);
      c.pending.erase(0, static_cast<size_t>(n));
    }
    while (c.sent < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return want_out(c, i, true);
      if (n <= 0) return fail("send: " + std::string(std::strerror(errno)));
      c.sent += static_cast<size_t>(n);
    }
    want_out(c, i, false);
  }
  void fail(const std::string& what) {
    if (error.empty()) error = what;
  }
  void receive(Conn& c, size_t i, Clock::time_point stop) {
    for (;;) {
      if (c.in_len == c.in.size()) c.in.resize(c.in.size() * 2);
      const ssize_t n = ::recv(c.fd, c.in.data() + c.in_len, c.in.size() - c.in_len, MSG_DONTWAIT);
      if (n == 0) return fail("server closed a connection");
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return fail("recv: " + std::string(std::strerror(errno)));
      }
      c.in_len += static_cast<size_t>(n);
    }
    // Whole frames from the front.
    size_t pos = 0;
    for (;;) {
      if (c.in_len - pos < 2) break;
      const uint8_t* p = c.in.data() + pos;
      const uint8_t op = p[0] & 0x0F;
      const bool fin = p[0] & 0x80;
      uint64_t len = p[1] & 0x7F;
      size_t h = 2;
      if (len == 126) {
        if (c.in_len - pos < 4) break;
        len = (uint64_t(p[2]) << 8) | p[3];
        h = 4;
      } else if (len == 127) {
        if (c.in_len - pos < 10) break;
        len = 0;
        for (int k = 0; k < 8; ++k) len = (len << 8) | p[2 + k];
        h = 10;
      }
      if (p[1] & 0x80) return fail("masked frame from the server");
      if (c.in_len - pos < h + len) {
        if (h + len > c.in.size()) c.in.resize(h + len);
        break;
      }
      if (op == 0x9) {
        std::mt19937 r(static_cast<unsigned>(len));
        c.pending += frame(0xA, std::string(reinterpret_cast<const char*>(p + h), len), r);
      } else if (op == 0x8) {
        return fail("server sent close");
      } else if (op <= 2) {
        c.echoed += len;
        if (fin) {
          if (c.echoed != o_.size) return fail("echo of " + std::to_string(c.echoed) + " bytes");
          const auto now = Clock::now();
          hist.add(
              static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - c.started).count()));
          if (now < stop) begin(c, i);
        }
      }
      pos += h + len;
    }
    if (pos > 0) {
      std::memmove(c.in.data(), c.in.data() + pos, c.in_len - pos);
      c.in_len -= pos;
    }
  }

  const Options& o_;
  std::mt19937 rng_;
  int ep_;
  std::vector<Conn> conns_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--text")
      o.text = true;
    else if (a == "--path" && i + 1 < argc)
      o.path = argv[++i];
    else
      pos.push_back(a);
  }
  if (pos.size() < 5) {
    std::fprintf(stderr, "usage: wsload HOST PORT CONNECTIONS SIZE SECONDS [THREADS] [--text] [--path P]\n");
    return 2;
  }
  o.host = pos[0];
  o.port = std::atoi(pos[1].c_str());
  o.connections = std::max(1, std::atoi(pos[2].c_str()));
  o.size = static_cast<size_t>(std::atoll(pos[3].c_str()));
  o.seconds = std::atof(pos[4].c_str());
  o.threads = pos.size() > 5 ? std::max(1, std::atoi(pos[5].c_str())) : std::min(o.connections, 4);
  o.threads = std::min(o.threads, o.connections);

  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < o.threads; ++t) {
    const int count = o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(o, count, 1234u + static_cast<unsigned>(t)));
  }
  const auto start = Clock::now() + std::chrono::milliseconds(50);
  const auto stop = start + std::chrono::microseconds(static_cast<int64_t>(o.seconds * 1e6));
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w, start, stop] { w->run(start, stop); });
  for (auto& t : threads) t.join();
  Histogram all;
  for (auto& w : workers) {
    if (!w->error.empty()) die(w->error);
    all.merge(w->hist);
  }
  if (all.total == 0) die("no echo came back");
  std::printf("%s:%d conns=%d size=%zu threads=%d: %.0f msg/s  p50 %llu us  p99 %llu us  p99.9 %llu us  max %llu us\n",
              o.host.c_str(), o.port, o.connections, o.size, o.threads, static_cast<double>(all.total) / o.seconds,
              static_cast<unsigned long long>(all.percentile(50)), static_cast<unsigned long long>(all.percentile(99)),
              static_cast<unsigned long long>(all.percentile(99.9)), static_cast<unsigned long long>(all.max_us));
  return 0;
}
