// The WebSocket client against the library's own server: events, one
// disconnect per connection on every path, watchdog reconnect, the server's
// monitor, and destruction from the client's own handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/net/TcpServer.h"
#include "websockets/core/clients/qirWebSocket_Client.h"
#include "websockets/core/protocol/qirWebSocket_Handshake.h"
#include "websockets/server/qirWebSocket_Server.h"

namespace qir {
namespace {

using namespace std::chrono_literals;

// Polls every 5 ms until the condition holds or the limit runs out, so f runs many times and must
// be cheap to repeat. The limit bounds the polling, not a call of f that blocks.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts.
  return f();
}

class EchoServer : public TqirWebSocketServer {
 public:
  // Port 0 lets the system pick a free port, which BoundPort reads back once the server is active.
  // The handler echoes a text unless it is one of the two commands that make the server end the
  // connection itself.
  EchoServer() {
    SetNotifyEvents(TwsNotifyEvent::neNoSync);
    SetPort(0);
    Bindings() = {{"127.0.0.1", 0}};
    SetOnMessage([](const TqirWSConnectionPtr& c, const std::string& t) {
      // "close:4002" leaves "4002" after the six characters of the prefix, so the server closes
      // with 4002. A text without digits there would make stoi throw.
      if (t.rfind("close:", 0) == 0) return c->Close(std::stoi(t.substr(6)));
      if (t == "drop") return c->Disconnect();
      c->WriteData(t);
    });
  }
  // Shuts down while the object is still an EchoServer; in the base destructor virtual calls would
  // no longer reach this class.
  ~EchoServer() override { DestroyServer(); }
  int BoundPort() {
    auto b = ActiveBindings();
    return b.empty() ? 0 : b.front().port;
  }
  bool Monitor() { return DoWatchDogMonitor(); }
};

// The bound handlers capture this object, so it must outlive the client: each test declares it
// first. The counters are atomic because a test polls them while handlers run on other threads;
// texts needs mu.
struct Counts {
  std::atomic<int> connects{0}, disconnects{0}, messages{0}, errors{0};
  std::atomic<int> lastCode{0};
  std::mutex mu;
  std::vector<std::string> texts;
  void Bind(TqirWSClient& c) {
    c.SetOnConnect([this](const TqirWSConnectionPtr&) { ++connects; });
    c.SetOnDisconnect([this](const TqirWSConnectionPtr& conn, int32_t code) {
      // An event that reports 0 falls back to the connection's own CloseCode. The code is stored
      // before the count goes up, so a test that has seen the disconnect reads the finished value.
      lastCode = code ? code : conn->CloseCode.load();
      ++disconnects;
    });
    c.SetOnMessage([this](const TqirWSConnectionPtr&, const std::string& t) {
      std::lock_guard l(mu);
      texts.push_back(t);
      ++messages;
    });
    c.SetOnException([this](const TqirWSConnectionPtr&, const std::exception& e) {
      std::lock_guard l(mu);
      texts.push_back(std::string("exception ") + e.what());
      ++errors;
    });
  }
};

class ServerClient : public ::testing::Test {
 protected:
  void SetUp() override {
    server.SetActive(true);
    port = server.BoundPort();
    ASSERT_GT(port, 0);
  }
  std::unique_ptr<TqirWSClient> MakeClient(Counts& n) {
    auto c = std::make_unique<TqirWSClient>();
    c->SetNotifyEvents(TwsNotifyEvent::neNoSync);
    c->SetURL("ws://127.0.0.1:" + std::to_string(port) + "/");
    n.Bind(*c);
    return c;
  }
  EchoServer server;
  int port = 0;
};

TEST_F(ServerClient, EchoAndOneDisconnectOnEveryPath) {
  // A code of 0 means that path's close code is not checked, as with the client's own 4001.
  struct Path {
    const char* name;
    std::function<void(TqirWSClient&)> end;
    int code;
  };
  const Path paths[] = {
      {"client deactivates", [](TqirWSClient& c) { c.SetActive(false); }, 0},
      {"client closes", [](TqirWSClient& c) { c.Connection()->Close(4001); }, 0},
      {"server closes", [](TqirWSClient& c) { c.WriteData("close:4002"); }, 4002},
      {"server drops", [](TqirWSClient& c) { c.WriteData("drop"); }, 0},
      {"client drops", [](TqirWSClient& c) { c.Connection()->Disconnect(); }, 0},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.name);
    Counts n;
    auto c = MakeClient(n);
    ASSERT_TRUE(c->Connect(5000));
    c->WriteData("hello");
    // The echo proves both directions work before the path under test ends the connection.
    ASSERT_TRUE(Eventually([&] { return n.messages >= 1; }));
    p.end(*c);
    ASSERT_TRUE(Eventually([&] { return n.disconnects >= 1; }));
    // Gives a second disconnect event time to arrive; without the pause a duplicate could slip
    // past the exact count below.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(n.connects.load(), 1);
    EXPECT_EQ(n.disconnects.load(), 1);
    if (p.code) {
      EXPECT_EQ(n.lastCode.load(), p.code);
    }
    EXPECT_EQ(c->Connection(), nullptr);
    // The server drops its side on its own threads, so its count is awaited. This also lets the
    // next path start with an empty server.
    EXPECT_TRUE(Eventually([&] { return server.Count() == 0; }));
  }
}

TEST_F(ServerClient, WatchDogReconnects) {
  Counts n;
  auto c = MakeClient(n);
  c->WatchDog.Enabled = true;
  c->WatchDog.Interval = 1;
  ASSERT_TRUE(c->Connect(5000));
  server.SetActive(false);
  ASSERT_TRUE(Eventually([&] { return n.disconnects == 1; }));
  // The client's URL still names the first port. Restarting on port 0 could bind another one, and
  // the watchdog would never find the server.
  server.SetPort(port);
  server.Bindings() = {{"127.0.0.1", static_cast<uint16_t>(port)}};
  server.SetActive(true);
  // The first connect came from Connect, the second can only come from the watchdog, as the test
  // makes no further call to connect.
  EXPECT_TRUE(Eventually([&] { return n.connects == 2; }, 10000ms));
  c->WriteData("back");
  EXPECT_TRUE(Eventually([&] { return n.messages == 1; }));
  c->SetActive(false);
}

TEST_F(ServerClient, MonitorAnswersWhileTheServerRuns) {
  EXPECT_TRUE(server.Monitor());
  // The monitor's connection is internal: no connect event, nothing left.
  EXPECT_TRUE(Eventually([&] { return server.Count() == 0; }));
  server.SetActive(false);
  EXPECT_TRUE(server.Monitor());  // stopped: no secret, nothing to test
}

TEST_F(ServerClient, FreedFromItsOwnDisconnectHandler) {
  for (int round = 0; round < 5; ++round) {
    Counts n;
    // The handler below owns the deletion, so the unique_ptr gives the client up; keeping it would
    // delete twice.
    auto* c = MakeClient(n).release();
    std::atomic<bool> freed{false};
    // Replaces the disconnect handler that Counts bound, so n.disconnects stays 0 here and freed
    // is the signal to wait for.
    c->SetOnDisconnect([&, c](const TqirWSConnectionPtr&, int32_t) {
      delete c;  // on the client's reading thread
      freed = true;
    });
    ASSERT_TRUE(c->Connect(5000));
    c->WriteData("drop");
    ASSERT_TRUE(Eventually([&] { return freed.load(); }));
  }
}

TEST_F(ServerClient, FreedWhileConnectedWithTimersRunning) {
  for (int round = 0; round < 5; ++round) {
    Counts n;
    auto c = MakeClient(n);
    c->HeartBeat().Enabled = true;
    c->HeartBeat().Interval = 1;
    c->HeartBeat().Timeout = 1;
    c->WatchDog.Enabled = true;
    ASSERT_TRUE(c->Connect(5000));
    c->WriteData("x");
    // Destroys the client with heartbeat and watchdog enabled and the echo of "x" possibly still
    // on its way. Counts is declared earlier, so late handlers still have a live target.
    c.reset();
  }
  EXPECT_TRUE(Eventually([&] { return server.Count() == 0; }));
}

// A ping every second, a time-out check every two: the first check comes
// with the third ping, before its pong. A peer that answered the ping before
// it is not timed out.
TEST_F(ServerClient, HeartBeatPingsAreAnswered) {
  Counts n;
  auto c = MakeClient(n);
  std::atomic<int> beats{0};
  c->SetOnBeforeHeartBeat([&](void*, const TqirWSConnectionPtr&, bool&) { ++beats; });
  c->HeartBeat().Enabled = true;
  c->HeartBeat().Interval = 1;
  c->HeartBeat().Timeout = 2;
  ASSERT_TRUE(c->Connect(5000));
  // The fourth beat follows the first check.
  ASSERT_TRUE(Eventually([&] { return beats >= 4; }, 10000ms));
  // A heartbeat time-out would show up as an error or a disconnect, so both must still be zero
  // after the check has run.
  EXPECT_EQ(n.errors.load(), 0);
  EXPECT_EQ(n.disconnects.load(), 0);
  ASSERT_NE(c->Connection(), nullptr);
  // A default TDateTime would mean that no pong was ever recorded.
  EXPECT_NE(c->Connection()->LastPong(), TDateTime{});
}

// A token source that reports its token from a thread of its own.
class FakeTokenSource : public TqirHTTPComponentClientAuthToken_Base {
 public:
  explicit FakeTokenSource(std::string aToken) : token_(std::move(aToken)) {}
  ~FakeTokenSource() override {
    // The thread uses this object's token and methods, so it has to finish before they go.
    if (t_.joinable()) t_.join();
  }
  void Start() override {
    // Assigning to a std::thread that is still joinable terminates the program, so a repeated
    // Start waits for the earlier run.
    if (t_.joinable()) t_.join();
    t_ = std::thread([this] {
      // The delay makes the token arrive after Start has returned, so Connect has to wait for it.
      std::this_thread::sleep_for(20ms);
      if (token_.empty())
        DoAuthTokenError("invalid_grant", "no token for you", {});
      else
        DoAuthToken("Bearer", token_, {});
    });
  }

 private:
  std::string token_;
  std::thread t_;
};

TEST_F(ServerClient, TokenFromASourceIsSentAsAuthorization) {
  std::mutex mu;
  std::string authorization;
  // DoHandshake calls this before it writes the "101" reply, so the header is stored by the time
  // the client is connected. The lock is needed because the handler runs on a server thread.
  server.SetOnHandshake([&](const TqirWSConnectionPtr& c, std::vector<std::string>&) {
    auto s = std::dynamic_pointer_cast<TqirWSConnectionServer>(c);
    if (!s) return;
    for (const auto& line : s->RequestLines())
      if (line.rfind("Authorization: ", 0) == 0) {
        std::lock_guard l(mu);
        authorization = line;
      }
  });
  // Declared ahead of the clients, which are given only their addresses. The empty token makes the
  // second source report an error.
  FakeTokenSource good("tok.en"), bad("");
  {
    Counts n;
    auto c = MakeClient(n);
    c->Authentication.Enabled = true;
    c->Authentication.Token.Enabled = true;
    c->Authentication.Token.JWT = &good;
    EXPECT_TRUE(c->Connect(5000));
    std::lock_guard l(mu);
    EXPECT_EQ(authorization, "Authorization: Bearer tok.en");
  }
  Counts n;
  auto c = MakeClient(n);
  c->Authentication.Enabled = true;
  c->Authentication.Token.Enabled = true;
  c->Authentication.Token.OAuth = &bad;
  // The refused token makes Connect answer false, and the reason arrives through the exception
  // event, which Counts records with its "exception " prefix.
  EXPECT_FALSE(c->Connect(2000));
  std::lock_guard l(n.mu);
  ASSERT_FALSE(n.texts.empty());
  EXPECT_EQ(n.texts.back(), "exception invalid_grant no token for you");
}

TEST(ClientSession, TicketFromTheSessionRequestOpensTheConnection) {
  // Answers the session request with a ticket, then the upgrade request.
  std::mutex mu;
  std::vector<std::string> requests;
  plat::TcpServer raw;
  raw.options().bindings = {{"127.0.0.1", 0}};
  // Serves both requests with one handler: the request line decides which answer is sent. The
  // client must therefore open two connections, as the first answer ends its own.
  raw.options().on_execute = [&](plat::ServerContext& ctx) {
    auto& io = ctx.connection();
    const std::string first = io.read_line();
    std::string key;
    // Reads up to the empty line that ends the header block. The prefix is 19 characters long, so
    // substr(19) is the bare key.
    for (std::string line; !(line = io.read_line()).empty();)
      if (line.rfind("Sec-WebSocket-Key: ", 0) == 0) key = line.substr(19);
    {
      std::lock_guard l(mu);
      requests.push_back(first);
    }
    if (first.rfind("GET /qir/req/auth/session/", 0) == 0) {
      // The body is 16 bytes, which Content-Length announces; its first line is what the client
      // must take as its session ID.
      const std::string body = "TICKET42\r\nx\r\ny\r\n";
      io.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      io.disconnect();
      return;
    }
    // The accept value must be derived from this client's key, since a WebSocket client rejects a
    // "101" with any other.
    io.write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        TqirWSHandshake::GetAcceptKey(key) + "\r\n\r\n");
    while (io.connected()) io.check_for_data(50);
    io.check_for_disconnect();
  };
  raw.start();
  const int port = raw.active_bindings().front().port;
  TqirWSClient c;
  c.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  c.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/");
  c.Authentication.Enabled = true;
  c.Authentication.Session.Enabled = true;
  c.Authentication.User = "u";
  c.Authentication.Password = "p";
  ASSERT_TRUE(c.Connect(5000));
  EXPECT_EQ(c.Authentication.Session.ID, "TICKET42");
  {
    std::lock_guard l(mu);
    // An assertion rather than an expectation, because the next lines index both entries.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET /qir/req/auth/session/u/p HTTP/1.1");
    EXPECT_EQ(requests[1], "GET /qir/auth/session/TICKET42 HTTP/1.1");
  }
  // Ends the client first, so the handler, which loops while its socket is connected, can finish
  // before the server stops.
  c.SetActive(false);
  raw.stop();
}

}  // namespace
}  // namespace qir
