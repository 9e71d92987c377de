/*
 * Runs the component against fake connections and checks which handlers run, on which thread and
 * in what order. Report plays a transport and sends one connection through its life, and Recorder
 * logs what arrives along with the releases. The test thread acts as the main thread: in the two
 * main-thread modes nothing is delivered until it pumps the queue, so those tests report from
 * another thread or pump afterwards.
 */
#include "websockets/core/base/qirTCP_Component.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/runtime/MainThreadQueue.h"

namespace qir {
namespace {

using namespace std::chrono_literals;

// Counts drops instead of closing anything. The counter is atomic because the drop happens on the
// reporting thread while the test reads it from its own.
struct TestConn : TqirTCPConnection {
  bool GetActive() override { return true; }
  TwsIPVersion GetIPVersion() override { return TwsIPVersion::ipV4; }
  void DropConnection() override { ++drops; }
  std::atomic<int> drops{0};
};

// Records what reaches the application and which connections were released.
struct Recorder : TqirTCPComponent {
  Recorder() {
    SetOnConnect([this](const TqirTCPConnectionPtr&) { Log("connect"); });
    SetOnDisconnect([this](const TqirTCPConnectionPtr&) { Log("disconnect"); });
    SetOnMessage([this](const TqirTCPConnectionPtr&, const std::string& t) {
      // Throws before logging, so a "raise" message leaves no entry in the log.
      if (t == "raise") throw std::runtime_error("handler failed");
      Log("text:" + t);
    });
    SetOnBinary([this](const TqirTCPConnectionPtr&, plat::MemoryStream& d) { Log("binary:" + d.bytes()); });
    SetOnException(
        [this](const TqirTCPConnectionPtr&, const std::exception& e) { Log(std::string("exception:") + e.what()); });
  }
  // The handlers capture this and use mu and log, which are destroyed before the base destructor
  // runs, so events must stop here.
  ~Recorder() override { StopEvents(); }

  void Log(const std::string& s) {
    std::lock_guard l(mu);
    log.push_back(s);
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> Log() {
    std::lock_guard l(mu);
    return log;
  }
  size_t Size() {
    std::lock_guard l(mu);
    return log.size();
  }
  // Runs after the disconnect handler and logs "free", which makes the order of the two visible.
  // Keeping the pointer in freed holds the connection until the recorder itself dies.
  void DoFreeConnection(std::shared_ptr<TqirSocketConnection_Base> c) override {
    std::lock_guard l(mu);
    log.push_back("free");
    threads.push_back(std::this_thread::get_id());
    freed.push_back(c);
  }
  using TqirTCPComponent::DoEventMessage;

  std::mutex mu;
  std::vector<std::string> log;
  std::vector<std::thread::id> threads;
  std::vector<std::shared_ptr<TqirSocketConnection_Base>> freed;
};

void Report(TqirTCPComponent& comp, const std::shared_ptr<TestConn>& c) {
  comp.DoNotifyConnect(c);
  c->SetMsgReceived("hello");
  comp.DoNotifyMessage(c);
  c->MsgBinaryReceived().assign("\x01\x02");
  comp.DoNotifyBinary(c);
  {
    std::runtime_error local("socket reset");  // dies before a later delivery
    // make_exception_ptr copies local, so the stored exception outlives this block.
    comp.DoException(c, "socket reset", std::make_exception_ptr(local));
  }
  comp.DoNotifyDisconnect(c);
}

// Five reports give six entries: "free" has no report of its own and follows from the disconnect.
const std::vector<std::string> kExpected = {"connect",    "text:hello", "binary:\x01\x02", "exception:socket reset",
                                            "disconnect", "free"};

// Pumps in slices of 20 ms so that pred is checked often, and gives up after ten seconds so that a
// lost event fails the test instead of hanging it.
bool PumpUntil(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    plat::MainThreadQueue::main().pump(20ms);
  }
  return true;
}

TEST(TqirTCPComponent, NoSyncRunsOnTheReportingThread) {
  Recorder comp;
  comp.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  auto c = std::make_shared<TestConn>();
  std::thread::id worker;
  std::thread t([&] {
    worker = std::this_thread::get_id();
    Report(comp, c);
  });
  t.join();
  EXPECT_EQ(comp.Log(), kExpected);
  // Read without the lock, which is fine once the worker has been joined.
  for (auto id : comp.threads) EXPECT_EQ(id, worker);
  EXPECT_EQ(c->drops, 1) << "an exception report drops the connection";
}

TEST(TqirTCPComponent, MainThreadModes) {
  for (auto mode : {TwsNotifyEvent::neAsynchronous, TwsNotifyEvent::neSynchronous}) {
    Recorder comp;
    comp.SetNotifyEvents(mode);
    auto c = std::make_shared<TestConn>();
    std::atomic<bool> reported{false};
    std::thread t([&] {
      Report(comp, c);
      reported = true;
    });
    // Waiting for the log alone is not enough: with neSynchronous the reporter may still be inside
    // its last call, and reported shows it has returned before the pumping stops.
    ASSERT_TRUE(PumpUntil([&] { return comp.Size() >= kExpected.size() && reported; })) << EnumName(mode);
    t.join();
    // One drain per kind; kinds are drained in the order they were posted.
    EXPECT_EQ(comp.Log(), kExpected) << EnumName(mode);
    for (auto id : comp.threads) EXPECT_EQ(id, std::this_thread::get_id()) << EnumName(mode);
  }
}

TEST(TqirTCPComponent, SynchronousReporterWaitsForTheHandler) {
  Recorder comp;
  comp.SetNotifyEvents(TwsNotifyEvent::neSynchronous);
  auto c = std::make_shared<TestConn>();
  c->SetMsgReceived("sync");
  auto done = std::async(std::launch::async, [&] {
    comp.DoNotifyMessage(c);
    // Read right after the report returns; a size of 1 means the handler had already run by then.
    return comp.Size();
  });
  // Polls with a zero timeout, since blocking on the future would stop the pump that the reporter
  // is waiting for.
  ASSERT_TRUE(PumpUntil([&] { return done.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(done.get(), 1u) << "the handler ran before the report returned";
}

TEST(TqirTCPComponent, DisconnectWithoutHandlersStillReleases) {
  struct Bare : TqirTCPComponent {
    ~Bare() override { StopEvents(); }
    void DoFreeConnection(std::shared_ptr<TqirSocketConnection_Base>) override { ++frees; }
    int frees = 0;
  } comp;
  comp.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  auto c = std::make_shared<TestConn>();
  comp.DoNotifyDisconnect(c);
  EXPECT_EQ(comp.frees, 1);
  // There is neither a handler nor an exception object, yet the drop still has to happen.
  comp.DoException(c, "x", nullptr);  // no OnException: dropped anyway
  EXPECT_EQ(c->drops, 1);
  comp.DoNotifyMessage(nullptr);  // no connection: nothing
}

TEST(TqirTCPComponent, RaisingHandlerLosesOnlyItsMessage) {
  Recorder comp;
  comp.SetNotifyEvents(TwsNotifyEvent::neAsynchronous);
  std::vector<std::exception_ptr> errors;
  plat::MainThreadQueue::main().set_error_handler([&](std::exception_ptr e) { errors.push_back(e); });
  auto c = std::make_shared<TestConn>();
  // Posts three drains. The first throws on "raise", the second delivers "two" and "three", and
  // the third finds the list empty, which gives two log entries and one error.
  for (auto t : {"raise", "two", "three"}) {
    c->SetMsgReceived(t);
    comp.DoNotifyMessage(c);
  }
  ASSERT_TRUE(PumpUntil([&] { return comp.Size() >= 2; }));
  plat::MainThreadQueue::main().pump(0ms);
  // The error handler refers to the local errors vector, so it must be removed before the test
  // returns.
  plat::MainThreadQueue::main().set_error_handler(nullptr);
  EXPECT_EQ(comp.Log(), (std::vector<std::string>{"text:two", "text:three"}));
  EXPECT_EQ(errors.size(), 1u);
}

TEST(TqirTCPComponent, HeldMessagesTextsFirstEachOnce) {
  Recorder comp;
  comp.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  comp.SetQueueMessages(true);
  auto c = std::make_shared<TestConn>();
  c->MsgBinaryReceived().assign("B1");
  // The binary is reported before the texts but has to come out after them.
  comp.DoNotifyBinary(c);
  c->SetMsgReceived("T1");
  comp.DoNotifyMessage(c);
  c->SetMsgReceived("T2");
  comp.DoNotifyMessage(c);
  EXPECT_TRUE(comp.Log().empty());
  comp.SetQueueMessages(false);
  EXPECT_EQ(comp.Log(), (std::vector<std::string>{"text:T1", "text:T2", "binary:B1"}));
  // Switching off again works through empty lists, so the count stays at three.
  comp.SetQueueMessages(false);
  EXPECT_EQ(comp.Size(), 3u);

  comp.SetQueueMessages(true);
  comp.DoNotifyMessage(c);
  comp.QueueClear();
  comp.SetQueueMessages(false);
  EXPECT_EQ(comp.Size(), 3u) << "cleared messages are not delivered";
}

TEST(TqirTCPComponent, DestructionReleasesPendingEventsAndDeliversNothing) {
  std::weak_ptr<TestConn> watch;
  auto comp = std::make_unique<Recorder>();
  comp->SetNotifyEvents(TwsNotifyEvent::neAsynchronous);
  {
    auto c = std::make_shared<TestConn>();
    watch = c;
    // Nothing pumps the queue in this test, so both events are still pending when the component is
    // destroyed.
    comp->DoNotifyDisconnect(c);
    c->SetMsgReceived("late");
    comp->DoNotifyMessage(c);
  }
  EXPECT_FALSE(watch.expired()) << "pending events hold their connection";
  comp.reset();
  // Expiry shows that neither a pending list nor a queued drain still holds the connection.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(plat::MainThreadQueue::main().pump(0ms), 0u) << "drains of a destroyed component were withdrawn";
}

TEST(TqirTCPComponent, ConcurrentReportersOneMainThread) {
  Recorder comp;
  comp.SetNotifyEvents(TwsNotifyEvent::neAsynchronous);
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      // Each thread has its own connection, so the threads meet only in the component: 4 times 200
      // gives 800 messages.
      auto c = std::make_shared<TestConn>();
      for (int i = 0; i < kEach; ++i) {
        c->SetMsgReceived("m");
        comp.DoNotifyMessage(c);
      }
    });
  ASSERT_TRUE(PumpUntil([&] { return comp.Size() >= size_t(kThreads * kEach); }));
  for (auto& t : ts) t.join();
  // Runs whatever drains are left; the count must stay at 800, which rules out a second delivery.
  plat::MainThreadQueue::main().pump(0ms);
  EXPECT_EQ(comp.Size(), size_t(kThreads * kEach));
}

}  // namespace
}  // namespace qir
