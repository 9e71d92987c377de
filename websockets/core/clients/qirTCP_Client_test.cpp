/*
 * Tests the plain TCP client from the bottom up. Pair and Feed drive TqirTCPConnectionClient
 * directly over a socket pair, to check how bytes are cut into frames. Echo and FakeProxy are
 * local servers for whole clients: connecting, echoing, disconnecting, queued commands and proxy
 * settings. Client events can arrive on the reading thread, so the handlers use atomics or a mutex
 * and the tests poll with a time limit.
 */
#include "websockets/core/clients/qirTCP_Client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/net/TcpServer.h"
#include "websockets/core/clients/qirWebSocket_Client.h"
#include "websockets/core/protocol/qirWebSocket_Const.h"

namespace qir {
namespace {

// A connection over one end of a socket pair; the test writes into the other.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    io = std::make_shared<plat::Connection>(fds[0]);
    io->set_reader();
    peer = fds[1];
  }
  ~Pair() { ::close(peer); }
  // The wait compares the buffer with this string's size alone, so the buffer must be empty
  // beforehand; Feed ensures that by calling DoReadData after each Send. It gives up after 200
  // tries, so a lost byte fails the test instead of hanging it.
  void Send(const std::string& s) {
    ASSERT_EQ(::write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    // Until the bytes are in the input buffer.
    for (int i = 0; i < 200 && io->input_size() < s.size(); ++i) io->check_for_data(10);
  }
  std::shared_ptr<plat::Connection> io;
  int peer = -1;
};

// Plays each string as one separate read with '|' as the end-of-frame byte. Returns the deliveries
// in order and sets pending to the number of bytes still held back at the end.
std::vector<std::string> Feed(TtcpEOFScanBuffer scan, const std::vector<std::string>& reads, size_t* pending) {
  Pair p;
  auto c = std::make_shared<TqirTCPConnectionClient>();
  c->SetTCPConnection(p.io);
  c->TCPEndOfFrameScanBuffer = scan;
  c->AddTCPEndOfFrame('|');
  std::vector<std::string> got;
  c->OnBinary = [&](const TqirTCPConnectionPtr&, plat::MemoryStream& data) { got.emplace_back(data.view()); };
  for (const auto& r : reads) {
    p.Send(r);
    c->DoReadData();
  }
  *pending = c->PendingBytes();
  return got;
}

TEST(TCPConnectionClient, NoBytesAreDropped) {
  struct Case {
    TtcpEOFScanBuffer scan;
    std::vector<std::string> reads;
    std::vector<std::string> delivered;
    size_t pending;
  };
  // In the last row the first read delivers "ab|" and "cd|" and keeps "e"; the second read adds
  // "f|", so "ef|" is delivered and nothing is left. With eofScanLatestBytes only the end of the
  // data counts: "a|b" ends in 'b', so all 3 bytes wait despite the '|' inside.
  const Case cases[] = {
      {TtcpEOFScanBuffer::eofScanNone, {"ab", "c|d"}, {"ab", "c|d"}, 0},
      // Bytes short of the end-of-frame wait for it.
      {TtcpEOFScanBuffer::eofScanLatestBytes, {"ab", "c|"}, {"abc|"}, 0},
      {TtcpEOFScanBuffer::eofScanLatestBytes, {"a|b"}, {}, 3},
      // Each piece up to an end-of-frame; what follows the last one waits.
      {TtcpEOFScanBuffer::eofScanAllBytes, {"ab|cd|e"}, {"ab|", "cd|"}, 1},
      {TtcpEOFScanBuffer::eofScanAllBytes, {"ab|cd|e", "f|"}, {"ab|", "cd|", "ef|"}, 0},
  };
  for (const auto& c : cases) {
    size_t pending = 0;
    EXPECT_EQ(Feed(c.scan, c.reads, &pending), c.delivered);
    EXPECT_EQ(pending, c.pending);
  }
}

// Ten bytes without a '|' exceed the limit of 8. The read throws and the held bytes are discarded,
// so a peer that never ends its frame cannot make the buffer grow.
TEST(TCPConnectionClient, UnendedFrameIsBounded) {
  Pair p;
  auto c = std::make_shared<TqirTCPConnectionClient>();
  c->SetTCPConnection(p.io);
  c->TCPEndOfFrameScanBuffer = TtcpEOFScanBuffer::eofScanAllBytes;
  c->AddTCPEndOfFrame('|');
  c->MaxPendingBytes = 8;
  p.Send("0123456789");
  EXPECT_THROW(c->DoReadData(), TqirWSException);
  EXPECT_EQ(c->PendingBytes(), 0u);
}

// An echo server on the platform's TCP server.
struct Echo {
  Echo() {
    server.options().default_port = 0;
    server.options().bindings = {{"127.0.0.1", 0}};
    server.options().on_execute = [](plat::ServerContext& ctx) {
      auto& io = ctx.connection();
      // Waits briefly for data, then sends back whatever has arrived, which may be only part of a
      // message. The disconnect check runs on every pass, so that a closed peer is noticed when no
      // data comes.
      if (io.check_for_data(50)) {
        std::string s;
        io.read_bytes(s, io.input_size());
        io.write(s);
      }
      io.check_for_disconnect();
    };
    server.start();
    port = server.active_bindings().front().port;
  }
  ~Echo() { server.stop(); }
  plat::TcpServer server;
  int port = 0;
};

class TestTCPClient : public TqirTCPCLient_Common {
 public:
  // Runs while the object is still a TestTCPClient, before the base class destructor begins.
  ~TestTCPClient() override { StopEvents(); }
};

TEST(TCPClientCommon, ConnectsEchoesAndDisconnectsOnce) {
  Echo echo;
  TestTCPClient c;
  c.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  c.Host = "127.0.0.1";
  c.Port = echo.port;
  std::atomic<int> connects{0}, disconnects{0};
  std::string got;
  std::mutex mu;
  c.SetOnConnect([&](const TqirTCPConnectionPtr&) { ++connects; });
  c.SetOnDisconnect([&](const TqirTCPConnectionPtr&) { ++disconnects; });
  c.SetOnBinary([&](const TqirTCPConnectionPtr&, plat::MemoryStream& d) {
    std::lock_guard l(mu);
    // Appends, because TCP may deliver "ping" in several pieces; the loop below waits for the
    // whole text for about 2.5 seconds.
    got += d.view();
  });
  ASSERT_TRUE(c.Connect(5000));
  c.Connection()->WriteBytes(AsBytes(std::string_view("ping")));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard l(mu);
      if (got == "ping") break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard l(mu);
    EXPECT_EQ(got, "ping");
  }
  EXPECT_FALSE(c.Disconnect(0));  // false even when it worked
  for (int i = 0; i < 200 && disconnects == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait above ends at the first disconnect event. This extra pause gives a wrongly repeated
  // one time to arrive, or the count of 1 would prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(connects.load(), 1);
  EXPECT_EQ(disconnects.load(), 1);
  EXPECT_EQ(c.Connection(), nullptr);
}

// The connection ends from the server's side here, without a call to Disconnect, and must still
// raise the event exactly once. Echo is held by pointer so that it can be destroyed before the
// client.
TEST(TCPClientCommon, PeerCloseRaisesOneDisconnect) {
  auto echo = std::make_unique<Echo>();
  TestTCPClient c;
  c.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  c.Host = "127.0.0.1";
  c.Port = echo->port;
  std::atomic<int> disconnects{0};
  c.SetOnDisconnect([&](const TqirTCPConnectionPtr&) { ++disconnects; });
  ASSERT_TRUE(c.Connect(5000));
  echo.reset();  // the server drops every connection
  for (int i = 0; i < 400 && disconnects == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(disconnects.load(), 1);
}

TEST(TCPClientCommon, CommandsRunOnTheReadingThread) {
  Echo echo;
  TestTCPClient c;
  c.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  c.TCPMode = TqirTCPMode::tcpmCommands;
  c.Host = "127.0.0.1";
  c.Port = echo.port;
  std::atomic<int> connects{0};
  std::string got;
  std::mutex mu;
  c.SetOnConnect([&](const TqirTCPConnectionPtr&) { ++connects; });
  c.SetOnBinary([&](const TqirTCPConnectionPtr&, plat::MemoryStream& d) {
    std::lock_guard l(mu);
    got += d.view();
  });
  // Nothing is connected yet: the first command starts the reading thread, which then connects by
  // itself. The order matters, since the queued bytes need the connection that tcmActive opens.
  c.AddCommand(TqirTCPCommands::tcmActive);
  const std::string bytes = "queued";
  c.AddBytes(AsBytes(std::string_view(bytes)));
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard l(mu);
      if (got == "queued") break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(connects.load(), 1);
  std::lock_guard l(mu);
  EXPECT_EQ(got, "queued");
}

// A proxy that records the CONNECT line it gets and refuses it.
struct FakeProxy {
  FakeProxy() {
    server.options().bindings = {{"127.0.0.1", 0}};
    server.options().on_execute = [this](plat::ServerContext& ctx) {
      auto& io = ctx.connection();
      const std::string line = io.read_line();
      {
        std::lock_guard l(mu);
        lines.push_back(line);
      }
      // Reads the remaining header lines up to the blank one, so the whole request is consumed
      // before the refusal is sent.
      while (!io.read_line().empty()) {
      }
      io.write(std::string_view("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
      io.disconnect();
    };
    server.start();
    port = server.active_bindings().front().port;
  }
  // Stops the server before any member is destroyed. Members go in reverse order, so lines and mu
  // would otherwise disappear while a handler could still use them.
  ~FakeProxy() { server.stop(); }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu);
    return lines;
  }
  plat::TcpServer server;
  int port = 0;
  std::mutex mu;
  std::vector<std::string> lines;
};

// Two proxies show which settings each attempt used. The target name is never contacted; it only
// has to appear in the CONNECT line. Both attempts return false because the proxy answers 403.
TEST(TCPClientCommon, ProxySettingsOfEachConnect) {
  FakeProxy a, b;
  TestTCPClient c;
  c.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  c.Host = "target.example";
  c.Port = 7000;
  c.Proxy.Enabled = true;
  c.Proxy.Host = "127.0.0.1";
  c.Proxy.Port = a.port;
  EXPECT_FALSE(c.Connect(200));
  c.Proxy.Port = b.port;
  c.Port = 7001;
  EXPECT_FALSE(c.Connect(200));
  // One line per proxy means that the second attempt did not go back to the first proxy. The size
  // is asserted first because the checks below index element 0.
  ASSERT_EQ(a.Lines().size(), 1u);
  ASSERT_EQ(b.Lines().size(), 1u);
  EXPECT_EQ(a.Lines()[0], "CONNECT target.example:7000 HTTP/1.1");
  EXPECT_EQ(b.Lines()[0], "CONNECT target.example:7001 HTTP/1.1");
}

TEST(WSClientProxy, SettingsOfEachConnect) {
  FakeProxy a, b;
  TqirWSClient c;
  c.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  c.SetURL("ws://target.example:7000/");
  c.Proxy.Enabled = true;
  c.Proxy.Host = "127.0.0.1";
  c.Proxy.Port = a.port;
  EXPECT_FALSE(c.Connect(200));
  c.Proxy.Port = b.port;
  // Port is set after SetURL and replaces the 7000 taken from the URL, while the host stays; the
  // second proxy therefore sees target.example:7001.
  c.Port = 7001;
  EXPECT_FALSE(c.Connect(200));
  ASSERT_EQ(a.Lines().size(), 1u);
  ASSERT_EQ(b.Lines().size(), 1u);
  EXPECT_EQ(a.Lines()[0], "CONNECT target.example:7000 HTTP/1.1");
  EXPECT_EQ(b.Lines()[0], "CONNECT target.example:7001 HTTP/1.1");
}

}  // namespace
}  // namespace qir
