/*
 * Exercises the timers, the release and parking of connections, the Guid cache and the API
 * hand-over through small concrete subclasses of the server and client components. No socket takes
 * part: fake connections are reported straight through DoNotifyConnect and DoNotifyDisconnect.
 * Most tests run under neNoSync, so handlers run on the reporting thread and results can be
 * checked as soon as the call returns. Weak pointers show when the component has dropped its last
 * reference, and a helper thread holds a connection's lock where parking is wanted.
 */
#include "websockets/core/websocket/qirWebSocket_Component_Server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <thread>

#include "websockets/core/protocol/qirWebSocket_Const.h"

namespace qir {
namespace {

// Writes go nowhere and it always counts as active, so what the tests observe is its Guid, its
// lock and its lifetime.
class FakeConnection : public TqirWSConnection {
 public:
  bool GetActive() override { return true; }
  TwsIPVersion GetIPVersion() override { return TwsIPVersion::ipV4; }
  std::string GetURL() override { return "/"; }
  void DoWriteData(const std::string&, int32_t, TwsStreaming) override {}
  void DoWriteData(plat::MemoryStream&, int32_t, TwsStreaming) override {}
};

class TestServer : public TqirWSComponent_Server {
 public:
  // Under neNoSync a timer's handler runs on the timer's own thread. No test here serves the
  // main-thread queue, so in another mode the heartbeat would never be counted.
  TestServer() { SetNotifyEvents(TwsNotifyEvent::neNoSync); }
  // The timers call the overrides and counters of this class, so they must end while it is still
  // whole. Left to the base destructor, a late tick would meet a pure virtual handler and
  // destroyed counters.
  ~TestServer() override {
    BeginDestroy();
    FreeServerTimers();
    StopEvents();
  }
  // Runs one watchdog event on the calling thread, so attempts can be used up without waiting for
  // the interval.
  void Tick() { OnWatchDogEvent(); }
  std::atomic<int> beats{0};
  std::atomic<int> watchdogTicks{0};

 protected:
  void OnHeartBeatEvent() override { ++beats; }
  void OnHeartBeatExceptionEvent(const std::exception&) override {}
  void OnHeartBeatTimeoutEvent() override {}
  void OnHeartBeatTimeoutExceptionEvent(const std::exception&) override {}
  void OnWatchDogEvent() override {
    ++watchdogTicks;
    // The base counts the attempt and stops the timer at the limit; without this call the watchdog
    // would go on for ever.
    TqirWSComponent_Server::OnWatchDogEvent();
  }
  void OnWatchDogExceptionEvent(const std::exception&) override {}
};

class TestClient : public TqirWSComponent_Client {
 public:
  ~TestClient() override { StopEvents(); }
  // Keeps the address so a test can see that RegisterAPI passed the API's URL on.
  void SetURL(const std::string& u) override { url = u; }
  void WriteData(const std::string&) override {}
  void WriteData(plat::MemoryStream&) override {}
  std::string WriteAndWaitData(const std::string&, int) override { return {}; }
  std::string url;

 protected:
  void OnHeartBeatEvent() override {}
  void OnHeartBeatExceptionEvent(const std::exception&) override {}
  void OnHeartBeatTimeoutEvent() override {}
  void OnHeartBeatTimeoutExceptionEvent(const std::exception&) override {}
  void OnWatchDogExceptionEvent(const std::exception&) override {}
};

class EchoAPI : public TqirWSAPI_server {
 public:
  ~EchoAPI() override { StopEvents(); }
  // Returns the request body unchanged, which lets a test compare it byte for byte.
  bool DoCustomHTTPRequest(TqirHTTPRequest& rq, TqirHTTPResponse& rs) override {
    rs.Code = 200;
    rs.Content = rq.Content;
    return true;
  }
};

class ClientAPI : public TqirWSAPI_client {
 public:
  ~ClientAPI() override { StopEvents(); }
  std::string GetURL() override { return "ws://example.org/x"; }
};

TEST(ComponentTimers, HeartBeatWithIntervalZeroMakesATimerThatNeverRuns) {
  TestServer s;
  s.HeartBeat().Enabled = true;
  s.HeartBeat().Interval = 0;
  s.DoStartHeartBeat();
  EXPECT_FALSE(s.HeartBeatTimerEnabled());
  // With Enabled off the interval of 1 must not be taken over, although the timer from the first
  // start still exists.
  s.HeartBeat().Enabled = false;
  s.HeartBeat().Interval = 1;
  s.DoStartHeartBeat();  // disabled options: nothing changes
  EXPECT_FALSE(s.HeartBeatTimerEnabled());
}

TEST(ComponentTimers, TimeoutTimerOnlyFromOneSecond) {
  TestServer s;
  s.HeartBeat().Timeout = 0;
  s.DoStartHeartBeatTimeout();
  EXPECT_FALSE(s.HeartBeatTimeoutTimerExists());
  s.HeartBeat().Timeout = 1;
  s.DoStartHeartBeatTimeout();
  EXPECT_TRUE(s.HeartBeatTimeoutTimerExists());
}

TEST(ComponentTimers, HeartBeatFiresAgainAfterStopAndStart) {
  TestServer s;
  s.HeartBeat().Enabled = true;
  s.HeartBeat().Interval = 1;
  s.DoStartHeartBeat();
  // One limit of 10 seconds covers both waits. With an interval of 1 second a beat is due well
  // within it, and the loops end as soon as it comes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (s.beats < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(s.beats.load(), 1);
  s.DoStopHeartBeat();
  EXPECT_FALSE(s.HeartBeatTimerEnabled());
  // The count is taken after the stop, so a higher value later shows that the restarted timer
  // fires again.
  const int before = s.beats;
  s.DoStartHeartBeat();
  EXPECT_TRUE(s.HeartBeatTimerEnabled());
  while (s.beats <= before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(s.beats.load(), before);
}

TEST(ComponentTimers, WatchDogAttemptsEndTheTimerAndAStartMakesANewOne) {
  TestServer s;
  s.WatchDog.Enabled = true;
  // A minute between real ticks keeps the timer's thread out of the count, leaving the calls to
  // Tick.
  s.WatchDog.Interval = 60;
  s.WatchDog.Attempts = 3;
  s.DoStartWatchDog();
  ASSERT_TRUE(s.WatchDogTimerExists());
  s.Tick();
  s.Tick();
  EXPECT_TRUE(s.WatchDogTimerExists());
  // The third tick brings the count to Attempts = 3, and the watchdog frees its timer from within
  // the event.
  s.Tick();
  EXPECT_FALSE(s.WatchDogTimerExists());
  s.DoStartWatchDog();
  EXPECT_TRUE(s.WatchDogTimerExists());
  // Unlimited attempts count nothing.
  s.WatchDog.Attempts = 0;
  for (int i = 0; i < 5; ++i) s.Tick();
  EXPECT_TRUE(s.WatchDogTimerExists());
}

// Holds a connection's general lock on a thread of its own until released.
class LockHolder {
 public:
  // Returns once the new thread owns the lock, so a disconnect reported next is sure to find it
  // taken. The lock needs its own thread because parking depends on another thread holding it.
  explicit LockHolder(std::shared_ptr<TqirWSConnection> c) {
    std::promise<void> entered;
    thread_ = std::thread([this, c = std::move(c), &entered] {
      c->DoEnterCS();
      entered.set_value();
      leave_.get_future().wait();
      c->DoLeaveCS();
    });
    entered.get_future().wait();
  }
  ~LockHolder() { Release(); }
  void Release() {
    // Release may be called by the test and again by the destructor. After the join the thread is
    // no longer joinable, so the promise is not set twice, which would throw.
    if (!thread_.joinable()) return;
    leave_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> leave_;
  std::thread thread_;
};

// A closed connection is released when its disconnect has been delivered;
// only one whose lock another thread still holds is parked, and it goes with
// the next release once that thread has let go (no timer needed).
TEST(ServerBase, DisconnectReleasesOrParks) {
  struct Row {
    bool parking, locked;
  };
  for (const Row r : {Row{false, false}, Row{true, false}, Row{true, true}}) {
    TestServer s;
    s.Optimizations.ConnectionsFree.Enabled = r.parking;
    int disconnects = 0;
    s.SetOnDisconnect([&](const TqirWSConnectionPtr&, int32_t) { ++disconnects; });
    std::weak_ptr<TqirWSConnection> weak;
    // Declared outside the block so the lock is still held after the test's own reference to the
    // connection has gone.
    std::unique_ptr<LockHolder> holder;
    {
      auto c = std::make_shared<FakeConnection>();
      weak = c;
      if (r.locked) holder = std::make_unique<LockHolder>(c);
      s.DoNotifyConnect(c);
      s.DoNotifyDisconnect(c);
    }
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(weak.expired(), !r.locked) << r.parking;
    EXPECT_EQ(s.ConnectionsFree().Count(), r.locked ? 1 : 0);
    if (!r.locked) continue;
    // Ending the thread also drops the reference its lambda held. From here the parking list alone
    // keeps the connection alive.
    holder->Release();
    EXPECT_FALSE(weak.expired()) << "no release since";
    // The release of this second connection also goes through the parked ones. It is not locked
    // itself, so the list ends up empty.
    auto next = std::make_shared<FakeConnection>();
    s.DoNotifyConnect(next);
    s.DoNotifyDisconnect(next);
    EXPECT_TRUE(weak.expired()) << "released with the next connection";
    EXPECT_EQ(s.ConnectionsFree().Count(), 0);
  }
}

TEST(ServerBase, StoppingReleasesParkedConnectionsOnlyWhenNobodyHoldsThem) {
  TestServer s;
  s.DoStartConnectionsFree();
  auto kept = std::make_shared<FakeConnection>();
  std::weak_ptr<TqirWSConnection> dropped;
  {
    auto c = std::make_shared<FakeConnection>();
    dropped = c;
    // Both locks are let go at the end of the block, before the stop. The list is then the only
    // owner of the first connection, while the test still owns the other.
    LockHolder a(c), b(kept);
    s.DoNotifyConnect(c);
    s.DoNotifyDisconnect(c);
    s.DoNotifyConnect(kept);
    s.DoNotifyDisconnect(kept);
    EXPECT_EQ(s.ConnectionsFree().Count(), 2);
  }
  s.DoStopConnectionsFree();
  EXPECT_FALSE(s.ConnectionsFreeTimerExists());
  EXPECT_EQ(s.ConnectionsFree().Count(), 0);
  EXPECT_TRUE(dropped.expired());
  EXPECT_EQ(kept->Guid().size(), 32u);  // still a live object for its holder
}

TEST(ServerBase, ConnectionCacheFindsConnectedConnectionsByGuid) {
  TestServer s;
  auto c = std::make_shared<FakeConnection>();
  s.DoNotifyConnect(c);
  // The test holds its own reference throughout, so the null result after the disconnect means
  // removal from the cache and not an expired object.
  EXPECT_EQ(s.ConnectionCache().GetConnection(c->Guid()), c);
  s.DoNotifyDisconnect(c);
  EXPECT_EQ(s.ConnectionCache().GetConnection(c->Guid()), nullptr);
}

TEST(ServerBase, APIRegistrationChecksTheSide) {
  TestServer server;
  ClientAPI client_api;
  try {
    server.RegisterAPI(&client_api);
    FAIL() << "a client API was accepted by a server";
  } catch (const std::exception& e) {
    // The placeholder is filled with the class name of the API, without its namespace.
    EXPECT_STREQ(e.what(), "Error API: ClientAPI not supported.");
  }
  EXPECT_EQ(server.API(), nullptr);

  TestClient client;
  EchoAPI server_api;
  EXPECT_THROW(client.RegisterAPI(&server_api), std::runtime_error);
  EXPECT_EQ(client.API(), nullptr);
  client.RegisterAPI(&client_api);
  EXPECT_EQ(client.url, "ws://example.org/x");
  client.UnRegisterAPI(&client_api);
}

TEST(ServerBase, APIRequestBodiesArriveAsUTF8) {
  TestServer s;
  TqirHTTPResponse none;
  EXPECT_FALSE(s.DoAPIHTTPRequest("POST", "/x", "", nullptr, {}, nullptr, none));
  EchoAPI api;
  // Registers the API with the server, so the same kind of request that returned false above is
  // now answered.
  api.SetServer(&s);
  // The two escaped bytes are one UTF-8 letter, making 11 characters in 12 bytes. Any recoding on
  // the way would change the length or the bytes.
  const std::string body = "name=M\xC3\xBCller";
  TqirHTTPResponse rs;
  EXPECT_TRUE(s.DoAPIHTTPRequest("POST", "/x", "a=1", &body, {"Host: h"}, nullptr, rs));
  EXPECT_EQ(rs.Content, body);
  api.SetServer(nullptr);
}

TEST(ServerBase, UnknownProtocolIsRefusedWithoutAHandler) {
  TestServer s;
  auto c = std::make_shared<FakeConnection>();
  EXPECT_FALSE(s.DoEventUnknownProtocol(c));
  s.SetOnUnknownProtocol([](const TqirWSConnectionPtr&, bool& accept) { accept = true; });
  EXPECT_TRUE(s.DoEventUnknownProtocol(c));
}

TEST(ClientBase, NoSyncKeepsTheLastConnectionUntilTheNext) {
  TestClient client;
  client.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  // The flag starts false; choosing neNoSync turns it on.
  EXPECT_TRUE(client.FreeConnectionOnDestroy);
  std::weak_ptr<TqirWSConnection> first;
  {
    auto c = std::make_shared<FakeConnection>();
    first = c;
    client.DoNotifyConnect(c);
    client.DoNotifyDisconnect(c);
  }
  EXPECT_FALSE(first.expired());
  {
    auto c = std::make_shared<FakeConnection>();
    client.DoNotifyConnect(c);
    client.DoNotifyDisconnect(c);
  }
  // The second disconnect put its own connection in the place of the first, which had no other
  // owner.
  EXPECT_TRUE(first.expired());
}

}  // namespace
}  // namespace qir
