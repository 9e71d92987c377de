/*
 * Runs real timers against the steady clock and checks when they fire, on which thread, and how
 * they stop and get freed. Handlers record into an Events object or promises, and the test thread
 * blocks on those with a time limit instead of sleeping for a guessed time. For the two
 * main-thread delivery modes the test thread plays the main thread: handlers run only while it
 * pumps the queue. Objects a handler captures by reference must outlive the timer, so they are
 * mostly declared before it.
 */
#include "websockets/core/base/qirBase_Timer.h"

#include "platform/runtime/MainThreadQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace qir {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records firings and lets a test wait for the n-th without sleeping blindly.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> fired;
  std::vector<std::string> errors;
  std::vector<std::thread::id> threads;

  void Fire() {
    std::lock_guard l(mu);
    fired.push_back(Clock::now());
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu);
    // The count is tested under mu, so a firing that came before the call counts too. False means
    // the limit passed with fewer than n firings.
    return cv.wait_for(l, limit, [&] { return fired.size() >= n; });
  }
  size_t Count() {
    std::lock_guard l(mu);
    return fired.size();
  }
};

// The handler keeps a reference to ev, so ev must live until the timer is freed.
std::unique_ptr<TqirTimer> MakeTimer(Events& ev, int interval) {
  auto t = std::make_unique<TqirTimer>();
  t->SetDebugName("TestTimer");
  t->SetOnTimer([&ev](TqirTimer*) { ev.Fire(); });
  t->SetInterval(interval);
  return t;
}

TEST(TqirTimer, FiresEveryIntervalOnItsOwnThread) {
  Events ev;
  auto t = MakeTimer(ev, 250);
  EXPECT_EQ(t->Interval(), 250);
  EXPECT_EQ(t->NotifyEvents(), TwsNotifyEvent::neNoSync);
  t->SetEnabled(true);
  ASSERT_TRUE(ev.WaitFor(3));
  FreeTimer(t);
  EXPECT_EQ(t, nullptr);
  // FreeTimer has joined the timer's thread, so the records are final. WaitFor(3) guarantees at
  // least two gaps to compare.
  std::lock_guard l(ev.mu);
  // 250 ms rounds up to three 100 ms steps; a cycle never ends early.
  for (size_t i = 1; i < ev.fired.size(); ++i) EXPECT_GE(ev.fired[i] - ev.fired[i - 1], 295ms);
  EXPECT_NE(ev.threads[0], std::this_thread::get_id());
}

TEST(TqirTimer, DisableStopsAndEnableRestarts) {
  Events ev;
  auto t = std::make_unique<TqirTimer>();
  t->SetOnTimer([&](TqirTimer* self) {
    // Disabling comes before ev.Fire(), so once WaitFor(1) returns the timer is already off. In
    // the other order this call could run late and undo the restart below.
    self->SetEnabled(false);  // the heartbeat's stop, from its own handler
    ev.Fire();
  });
  t->SetInterval(100);
  t->SetEnabled(true);
  ASSERT_TRUE(ev.WaitFor(1));
  // 400 ms would hold about four cycles of 100 ms, enough for a timer that kept running to show
  // itself.
  EXPECT_FALSE(ev.WaitFor(2, 400ms)) << "a disabled timer fired";
  EXPECT_FALSE(t->Enabled());
  t->SetEnabled(true);  // the same object starts again
  EXPECT_TRUE(ev.WaitFor(2)) << "restart did not fire again";
}

TEST(TqirTimer, DisableInterruptsAWaitingCycleWithoutFiring) {
  Events ev;
  auto t = std::make_unique<TqirTimer>();
  t->SetOnTimer([&](TqirTimer* self) {
    // Set before ev.Fire(), and the cycle that fires next reads it on entry to Run(), so only one
    // short cycle can happen.
    self->SetInterval(60000);  // the next cycle waits a minute
    ev.Fire();
  });
  t->SetInterval(100);
  t->SetEnabled(true);
  // Stop() advances stopGen_, so a cycle already waiting ends without firing even though the timer
  // is enabled again at once.
  t->SetEnabled(false);
  t->SetEnabled(true);  // restart: counts a fresh cycle
  ASSERT_TRUE(ev.WaitFor(1));
  t->SetEnabled(false);
  auto freeStart = Clock::now();
  FreeTimer(t);  // a one-minute cycle is waiting: freeing must not wait for it
  EXPECT_LT(Clock::now() - freeStart, 5s);
  // One firing in total: neither the cycle cut short at the start nor the one-minute cycle has
  // fired.
  EXPECT_EQ(ev.Count(), 1u);
}

TEST(TqirTimer, ZeroOrNegativeIntervalNeverFires) {
  // Rounding alone would give zero steps for both values, (0 + 99) / 100 = 0 and (-5 + 99) / 100 =
  // 0, and so fire without pause. Run() must therefore catch them before it computes the steps.
  for (int interval : {0, -5}) {
    Events ev;
    auto t = MakeTimer(ev, interval);
    t->SetEnabled(true);
    EXPECT_FALSE(ev.WaitFor(1, 350ms)) << interval;
    t->SetInterval(100);  // an idle timer picks up a usable interval at once
    EXPECT_TRUE(ev.WaitFor(1)) << interval;
  }
}

TEST(TqirTimer, HandlerExceptionsGoToOnExceptionAndTheTimerGoesOn) {
  Events ev;
  std::mutex mu;
  std::vector<std::string> errors;
  auto t = std::make_unique<TqirTimer>();
  void* sender = nullptr;
  t->SetOnTimer([&](TqirTimer*) {
    ev.Fire();
    throw std::runtime_error("handler failed");
  });
  t->SetOnException([&](void* s, const std::exception& e) {
    std::lock_guard l(mu);
    sender = s;
    errors.push_back(e.what());
  });
  t->SetInterval(100);
  t->SetEnabled(true);
  ASSERT_TRUE(ev.WaitFor(3));
  // Keeps the address for the comparison, since FreeTimer clears t.
  void* self = t.get();
  FreeTimer(t);
  std::lock_guard l(mu);
  // A firing is counted before the throw, so the third one proves only that the two earlier errors
  // were delivered.
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[0], "handler failed");
  EXPECT_EQ(sender, self);
}

// Reports which thread destroys the timer. Its destructor stops the thread first, as the most
// derived class must, and the promise is shared so that the test's future gets the result after
// the object is gone.
struct ProbeTimer : TqirTimer {
  explicit ProbeTimer(std::shared_ptr<std::promise<std::thread::id>> gone) : gone_(std::move(gone)) {}
  ~ProbeTimer() override {
    TerminateAndWait();
    gone_->set_value(std::this_thread::get_id());
  }
  std::shared_ptr<std::promise<std::thread::id>> gone_;
};

TEST(TqirTimer, FreedFromItsOwnHandler) {
  auto gone = std::make_shared<std::promise<std::thread::id>>();
  auto fut = gone->get_future();
  std::unique_ptr<TqirTimer> t = std::make_unique<ProbeTimer>(gone);
  std::promise<bool> returned;
  std::thread::id timerThread;
  t->SetOnTimer([&](TqirTimer*) {
    // Written before the timer is released and read only after fut is ready, so the promise orders
    // the two accesses.
    timerThread = std::this_thread::get_id();
    FreeTimer(t);  // must not wait for its own thread
    returned.set_value(t == nullptr);
  });
  t->SetInterval(100);
  t->SetEnabled(true);
  EXPECT_TRUE(returned.get_future().get());
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready) << "the timer did not free itself";
  EXPECT_EQ(fut.get(), timerThread) << "freed by its own thread";
}

TEST(TqirTimer, FreeTimerOnEmptyAndNeverStartedTimers) {
  std::unique_ptr<TqirTimer> none;
  FreeTimer(none);
  // Without a thread there is nothing to join, so the destructor returns at once.
  auto t = std::make_unique<TqirTimer>();
  FreeTimer(t);
  EXPECT_EQ(t, nullptr);
}

// Pumps the main-thread queue on the calling thread until pred holds.
template <class Pred>
bool PumpUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
  // The predicate is tested before the deadline, so a condition that already holds succeeds
  // without pumping.
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    plat::MainThreadQueue::main().pump(20ms);
  }
  return true;
}

TEST(TqirTimer, MainThreadDeliveryModes) {
  for (auto mode : {TwsNotifyEvent::neAsynchronous, TwsNotifyEvent::neSynchronous}) {
    Events ev;
    auto t = MakeTimer(ev, 100);
    t->SetNotifyEvents(mode);
    t->SetEnabled(true);
    ASSERT_TRUE(PumpUntil([&] { return ev.Count() >= 3; })) << EnumName(mode);
    t->SetEnabled(false);
    {
      std::lock_guard l(ev.mu);
      // The handler runs inside pump(), hence on this thread and not on the timer's.
      for (auto id : ev.threads) EXPECT_EQ(id, std::this_thread::get_id()) << EnumName(mode);
    }
    size_t before = ev.Count();
    t->SetEnabled(true);
    EXPECT_TRUE(PumpUntil([&] { return ev.Count() > before; })) << "restart, " << EnumName(mode);
    FreeTimer(t);  // from the main thread, outside a handler; must not wait for a pump
    plat::MainThreadQueue::main().pump(0ms);
  }
}

TEST(TqirTimer, SynchronousTimerFreedWhileWaitingForTheMainThread) {
  Events ev;
  std::atomic<bool> entered{false};
  auto t = std::make_unique<TqirTimer>();
  t->SetNotifyEvents(TwsNotifyEvent::neSynchronous);
  t->SetOnTimer([&](TqirTimer*) { entered = true; });
  t->SetInterval(100);
  t->SetEnabled(true);
  // Wait until the timer has handed over a call that nobody pumps yet.
  auto end = Clock::now() + 10s;
  while (plat::MainThreadQueue::main().pending() == 0 && Clock::now() < end) std::this_thread::yield();
  // A pending call means the timer thread has queued its delivery and is in, or about to enter,
  // its wait for the result.
  ASSERT_GT(plat::MainThreadQueue::main().pending(), 0u);
  FreeTimer(t);  // the timer thread waits for the main thread: terminating wakes it
  // The destructor closed the gate and cancelled the queued call, so pumping now must not reach
  // the handler.
  plat::MainThreadQueue::main().pump(0ms);
  EXPECT_FALSE(entered) << "a freed timer's handler ran";
}

// Here the handler runs on the pumping thread, so IsCurrentThread() is false and FreeTimer has to
// recognise the case by BusyOnCurrentThread(). Waiting instead would block inside the timer's own
// handler.
TEST(TqirTimer, FreedFromItsOwnHandlerOnTheMainThread) {
  for (auto mode : {TwsNotifyEvent::neAsynchronous, TwsNotifyEvent::neSynchronous}) {
    auto gone = std::make_shared<std::promise<std::thread::id>>();
    auto fut = gone->get_future();
    std::unique_ptr<TqirTimer> t = std::make_unique<ProbeTimer>(gone);
    std::atomic<int> calls{0};
    t->SetNotifyEvents(mode);
    t->SetOnTimer([&](TqirTimer*) {
      ++calls;
      FreeTimer(t);
    });
    t->SetInterval(100);
    t->SetEnabled(true);
    ASSERT_TRUE(PumpUntil([&] { return calls > 0; })) << EnumName(mode);
    EXPECT_EQ(t, nullptr);
    // Nothing is pumped during this wait, so the timer's thread must end and delete the object
    // without help from the main thread.
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready) << EnumName(mode);
    plat::MainThreadQueue::main().pump(0ms);
    EXPECT_EQ(calls, 1) << EnumName(mode);
  }
}

}  // namespace
}  // namespace qir
