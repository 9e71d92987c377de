/*
 * Tests the queue with real threads: order and thread of execution, waiting and rethrowing,
 * timeouts, error reporting and cancellation. Promises and futures fix the order of events between
 * threads where a test depends on it. Long limits such as 20 seconds only turn a hang into a
 * failure and are not reached when the queue works.
 */
#include "platform/runtime/MainThreadQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using plat::MainThreadQueue;

// Pumps on this thread until done() or a generous deadline.
template <class F>
void PumpUntil(MainThreadQueue& q, F done) {
  // If a task gets lost, the loop ends here and the caller's expectations fail, instead of the
  // test hanging. Each pump waits at most 50 ms, so done() is looked at regularly.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done() && std::chrono::steady_clock::now() < deadline) q.pump(50ms);
}

// Eight producers post 500 numbered tasks each, 4000 in all. Order is checked per producer only,
// because the interleaving between producers is left to the scheduler.
TEST(MainThreadQueue, PostFromManyThreadsRunsEveryTaskOnThePumpingThread) {
  MainThreadQueue q;
  constexpr int kThreads = 8, kPerThread = 500;
  const auto main_id = std::this_thread::get_id();
  int ran = 0;  // touched only on the pumping thread
  std::atomic<int> wrong_thread{0};
  std::vector<std::vector<int>> order(kThreads);  // per producer, in run order
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        q.post([&, t, i] {
          if (std::this_thread::get_id() != main_id) ++wrong_thread;
          order[t].push_back(i);
          ++ran;
        });
    });
  // The condition runs on this thread, as the tasks do, so it may read the plain int without a
  // lock.
  PumpUntil(q, [&] { return ran == kThreads * kPerThread; });
  for (auto& p : producers) p.join();
  EXPECT_EQ(ran, kThreads * kPerThread);
  EXPECT_EQ(wrong_thread, 0);
  for (const auto& o : order) {
    ASSERT_EQ(o.size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(o[i], i);  // FIFO per producer
  }
}

TEST(MainThreadQueue, PostAndWaitReturnsAfterRunAndRethrowsInTheWaiter) {
  MainThreadQueue q;
  std::atomic<bool> stop{false};
  // The short timeout bounds how long the loop takes to notice stop once no more tasks arrive.
  std::thread pumper([&] {
    while (!stop) q.pump(20ms);
  });
  int value = 0;
  q.post_and_wait([&] { value = 42; });
  EXPECT_EQ(value, 42);  // ran before post_and_wait returned
  EXPECT_THROW(q.post_and_wait([] { throw std::logic_error("boom"); }), std::logic_error);
  try {
    q.post_and_wait([] { throw std::runtime_error("from main"); });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "from main");
  }
  // From inside a task (on the pumping thread) it runs at once, no deadlock.
  bool inner = false;
  q.post_and_wait([&] { q.post_and_wait([&] { inner = true; }); });
  EXPECT_TRUE(inner);
  stop = true;
  pumper.join();
}

TEST(MainThreadQueue, PumpWaitsUpToTimeoutAndWakesOnPost) {
  MainThreadQueue q;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(q.pump(30ms), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);

  std::promise<void> pumping;
  auto waiter = std::async(std::launch::async, [&] {
    pumping.set_value();
    return q.pump(60s);  // must return as soon as the post arrives
  });
  // Waits until the other thread is about to pump. The post may come just before or during its
  // wait; in both cases pump returns 1.
  pumping.get_future().wait();
  q.post([] {});
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 1u);

  // A task that posts again is run by the next pump, not this one.
  int runs = 0;
  // Posting passes a copy of the function, so each run leaves exactly one new item behind.
  std::function<void()> again = [&] {
    ++runs;
    q.post(again);
  };
  q.post(again);
  EXPECT_EQ(q.pump(0ms), 1u);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(q.pending(), 1u);
  // The item left over has no owner, so the nullptr tag withdraws it.
  q.cancel(nullptr);
}

TEST(MainThreadQueue, ErrorsOfPostedTasksGoToTheHandler) {
  MainThreadQueue q;
  std::string seen;
  // The handler is called from inside pump, here on the test's own thread, so seen needs no
  // synchronisation.
  q.set_error_handler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      seen = ex.what();
    }
  });
  int after = 0;
  q.post([] { throw std::runtime_error("posted failure"); });
  // Shows that a failing task does not stop the pump; the failed one is counted too, hence 2
  // below.
  q.post([&] { ++after; });
  EXPECT_EQ(q.pump(0ms), 2u);
  EXPECT_EQ(seen, "posted failure");
  EXPECT_EQ(after, 1);
}

TEST(MainThreadQueue, CancelByOwner) {
  MainThreadQueue q;
  int a = 0, b = 0;
  // Only the addresses serve as tags; the equal values play no part.
  const int owner_a = 0, owner_b = 0;
  q.post([&] { ++a; }, &owner_a);
  q.post([&] { ++b; }, &owner_b);
  q.post([&] { ++a; }, &owner_a);
  q.cancel(&owner_a);
  EXPECT_EQ(q.pump(0ms), 1u);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);

  // A waiter whose task is withdrawn is released with QueueCancelled.
  auto waiter = std::async(std::launch::async, [&] { q.post_and_wait([&] { ++a; }, &owner_a); });
  while (q.pending() == 0) std::this_thread::yield();
  q.cancel(&owner_a);
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  EXPECT_THROW(waiter.get(), plat::QueueCancelled);
  EXPECT_EQ(a, 0);
}

TEST(MainThreadQueue, CancelWaitsForARunningTaskOfTheOwner) {
  MainThreadQueue q;
  const int owner = 0;
  std::promise<void> started, release;
  std::atomic<bool> finished{false};
  q.post(
      [&] {
        started.set_value();
        release.get_future().wait();
        finished = true;
      },
      &owner);
  // A zero timeout is enough because the task is already queued.
  std::thread pumper([&] { q.pump(0ms); });
  started.get_future().wait();
  // Reads finished right after cancel returns, so the result is true only if cancel waited for the
  // task.
  auto canceller = std::async(std::launch::async, [&] {
    q.cancel(&owner);
    return finished.load();
  });
  EXPECT_EQ(canceller.wait_for(50ms), std::future_status::timeout);  // still blocked by the running task
  release.set_value();
  ASSERT_EQ(canceller.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(canceller.get());  // returned only after the task ended
  pumper.join();
}

}  // namespace
