// Memory a server keeps for connections that have ended: cycles of many
// connections opened, upgraded, used and closed must leave the heap where the
// first cycle left it.
#include "websockets/server/qirWebSocket_Server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace qir {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif
#else
constexpr bool kOwnAllocator = false;
#endif

size_t HeapInUse() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

bool WaitUntil(const std::function<bool()>& done, int ms = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until `until` is in what arrived (true) or the peer closes or 10 s pass.
bool ReadUntil(int fd, const std::string& until) {
  std::string in;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (in.find(until) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool SendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// A masked client frame with a zero mask (payload below 126 bytes).
std::string ClientFrame(uint8_t opcode, const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  f += static_cast<char>(0x80 | payload.size());
  f += std::string(4, '\0');
  return f + payload;
}

const std::string kUpgrade =
    "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
    "User-Agent: memory-cycles\r\n\r\n";

const std::string kGet = "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: memory-cycles\r\n\r\n";

// The WebSocket server, or the WebSocket and HTTP server (the gateway's
// web endpoint) answering plain requests as well.
template <class Base>
class EchoServer : public Base {
 public:
  EchoServer() {
    this->SetNotifyEvents(TwsNotifyEvent::neNoSync);
    this->SetPort(0);
    this->Bindings() = {{"127.0.0.1", 0}};
    this->SetOnMessage([](const TqirWSConnectionPtr& c, const std::string& t) { c->WriteData(t); });
    if constexpr (std::is_base_of_v<TqirWSHTTPServer, Base>) {
      this->SetKeepAlive(true);
      this->SetOnCommandGet([](plat::ServerContext&, plat::HttpRequestInfo&, plat::HttpResponseInfo& rs) {
        rs.content_type = "text/plain";
        rs.content_text = "hello page";
      });
    }
  }
  ~EchoServer() override { this->DestroyServer(); }
  int BoundPort() {
    auto b = this->ActiveBindings();
    return b.empty() ? 0 : b.front().port;
  }
};

// One cycle: n connections open at once; each upgrades and exchanges a
// message (with `http`, every other one makes two keep-alive requests
// instead); half end with a close frame, half drop the socket. Then the
// server is idle again. Connections are made in batches within the listen
// backlog.
template <class Server>
void Cycle(Server& s, int port, int n, bool http) {
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(n));
  auto upgraded = [&](size_t i) { return !http || i % 2 == 0; };
  constexpr int kBatch = 64;
  for (int first = 0; first < n; first += kBatch) {
    const size_t from = fds.size();
    for (int i = first; i < std::min(n, first + kBatch); ++i) {
      const int fd = Connect(port);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      ASSERT_TRUE(SendAll(fd, upgraded(fds.size() - 1) ? kUpgrade : kGet));
    }
    for (size_t i = from; i < fds.size(); ++i) ASSERT_TRUE(ReadUntil(fds[i], upgraded(i) ? "\r\n\r\n" : "hello page"));
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    if (upgraded(i)) {
      ASSERT_TRUE(SendAll(fds[i], ClientFrame(1, "hello")));
      ASSERT_TRUE(ReadUntil(fds[i], "hello"));
    } else {
      ASSERT_TRUE(SendAll(fds[i], kGet));
      ASSERT_TRUE(ReadUntil(fds[i], "hello page"));
    }
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    if (upgraded(i) && i % 4 == 0) SendAll(fds[i], ClientFrame(8, std::string("\x03\xe8", 2)));
    ::close(fds[i]);
  }
  ASSERT_TRUE(WaitUntil([&] { return s.Count() == 0; })) << s.Count() << " connections left";
}

template <class Base>
void CheckCycles(bool http) {
  EchoServer<Base> s;
  s.SetActive(true);
  const int port = s.BoundPort();
  ASSERT_GT(port, 0);
  constexpr int kConnections = 500;
  Cycle(s, port, kConnections, http);
  std::this_thread::sleep_for(50ms);
  const size_t base = HeapInUse();
  size_t last = base;
  for (int cycle = 2; cycle <= 10; ++cycle) {
    Cycle(s, port, kConnections, http);
    std::this_thread::sleep_for(50ms);
    last = HeapInUse();
    std::fprintf(stderr, "cycle %d: heap in use %zu (first cycle %zu)\n", cycle, last, base);
  }
  // About 1 KB per connection of one cycle; parked connection threads keep
  // some freed blocks in their caches. A closed connection that stays
  // referenced costs over 20 KB.
  EXPECT_LT(last, base + 512 * 1024) << "heap grew by " << (static_cast<long>(last) - static_cast<long>(base))
                                     << " bytes over 9 cycles";
  s.SetActive(false);
}

TEST(ServerMemory, ClosedConnectionsLeaveNothingOnTheHeap) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator does not report through mallinfo2";
  CheckCycles<TqirWebSocketServer>(false);
}

TEST(ServerMemory, ClosedHTTPAndWebSocketConnectionsLeaveNothingOnTheHeap) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator does not report through mallinfo2";
  CheckCycles<TqirWebSocketHTTPServer>(true);
}

}  // namespace
}  // namespace qir
