/*
 * Checks the thread loop and the pool with real threads: the order of starts and stops, double
 * adds, the path of a step's exception and a stop without a start. Worker logs on the calling
 * thread in DoStart and DoStop, so the order of the log does not depend on how the threads are
 * scheduled. The steps run on the worker threads, and the tests meet them through atomics,
 * promises and joins.
 */
#include "websockets/core/websocket/qirWebSocket_Classes_Threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

namespace qir {
namespace {

// Records its start and stop in a shared log; its step throws once when asked.
class Worker : public TqirPoolOfThreadsItem {
 public:
  Worker(std::string name, std::vector<std::string>& log, std::mutex& mu)
      : name_(std::move(name)), log_(log), mu_(mu) {}
  std::atomic<bool> throwOnce{false};
  std::atomic<int> steps{0};

 protected:
  void OnExecuteEvent(TqirThread& t) override {
    ++steps;
    // exchange clears the flag as it reads it, so a single step throws; that step is already
    // counted.
    if (throwOnce.exchange(false)) throw std::runtime_error("step failed");
    // Steps 1 to 3 return without waiting and the loop calls again; step 4 waits inside the base
    // step.
    if (steps > 3) TqirPoolOfThreadsItem::OnExecuteEvent(t);  // then wait for Stop
  }
  void DoStart() override {
    {
      std::lock_guard g(mu_);
      log_.push_back("start " + name_);
    }
    TqirPoolOfThreadsItem::DoStart();
  }
  void DoStop() override {
    {
      std::lock_guard g(mu_);
      log_.push_back("stop " + name_);
    }
    TqirPoolOfThreadsItem::DoStop();
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  std::mutex& mu_;
};

TEST(PoolOfThreads, StartsFirstToLastStopsLastToFirstAndEmpties) {
  std::vector<std::string> log;
  std::mutex mu;
  TqirPoolOfThreads pool;
  for (const char* n : {"a", "b", "c"}) {
    auto w = std::make_shared<Worker>(n, log, mu);
    w->ID = n;
    pool.AddThread(w);
  }
  pool.Start();
  pool.Stop();
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "start c", "stop c", "stop b", "stop a"}));
  EXPECT_EQ(pool.Count(), 0);
  pool.Stop();  // an empty pool: nothing
}

TEST(PoolOfThreads, AddingTwiceKeepsOne) {
  std::vector<std::string> log;
  std::mutex mu;
  TqirPoolOfThreads pool;
  auto w = std::make_shared<Worker>("a", log, mu);
  pool.AddThread(w);
  pool.AddThread(w);
  EXPECT_EQ(pool.Count(), 1);
  EXPECT_TRUE(pool.RemoveThread(*w));
  EXPECT_EQ(pool.Count(), 0);
}

TEST(PoolOfThreads, StepExceptionReachesThePoolAndTheWorkerGoesOn) {
  std::vector<std::string> log;
  std::mutex mu;
  TqirPoolOfThreads pool;
  auto w = std::make_shared<Worker>("a", log, mu);
  w->throwOnce = true;
  std::promise<std::pair<void*, TqirThread*>> reported;
  std::atomic<bool> once{false};
  pool.OnException = [&](void* sender, TqirThread& t, const std::exception& e) {
    EXPECT_STREQ(e.what(), "step failed");
    // A second set_value would throw, so only the first report fills the promise.
    if (!once.exchange(true)) reported.set_value({sender, &t});
  };
  pool.AddThread(w);
  pool.Start();
  auto f = reported.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [sender, thread] = f.get();
  EXPECT_EQ(sender, &pool);
  EXPECT_EQ(thread, &w->Thread());
  // Polls for about 1000 x 10 ms = 10 s at most. Step 1 threw, so a count of 3 means that two more
  // steps began after it.
  for (int i = 0; i < 1000 && w->steps < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(w->steps.load(), 3);  // it kept running after the exception
  pool.Stop();
}

TEST(PoolOfThreads, StoppingAWorkerNeverStartedDoesNotWait) {
  std::vector<std::string> log;
  std::mutex mu;
  Worker w("idle", log, mu);
  w.Stop();
  EXPECT_TRUE(w.Terminated());
}

TEST(Thread, NamedAndRunsItsStepUntilTerminated) {
  TqirThread t;
  t.SetThreadName("worker");
  std::atomic<int> steps{0};
  std::promise<void> enough;
  t.OnExecute = [&](TqirThread& self) {
    // Terminate only sets the flag: the loop sees it once this step returns, so there is no sixth
    // step.
    if (++steps == 5) {
      self.Terminate();
      enough.set_value();
    }
  };
  t.Start();
  ASSERT_EQ(enough.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  t.WaitFor();
  EXPECT_EQ(steps.load(), 5);
  EXPECT_EQ(t.ThreadName(), "worker");
}

}  // namespace
}  // namespace qir
