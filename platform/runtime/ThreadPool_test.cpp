/*
 * Checks that the pool runs each accepted task despite exceptions, drains its queue on destruction
 * and refuses work beyond its limit.
 */
#include "platform/runtime/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

TEST(ThreadPool, RunsEveryTaskAndSurvivesThrowingOnes) {
  std::atomic<int> ran{0};
  {
    plat::ThreadPool pool("test", 3, 1000);
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE(pool.submit([&ran, i] {
        ran++;
        if (i % 7 == 0) throw std::runtime_error("task fails");
      }));
  }  // the destructor runs what is queued, then joins
  EXPECT_EQ(ran.load(), 200);
}

TEST(ThreadPool, FullQueueRefuses) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int ran = 0;
  // Declared after the mutex and condition variable its tasks use, so it is destroyed, and its
  // worker joined, before them.
  plat::ThreadPool pool("test", 1, 2);
  auto blocker = [&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    ran++;
    cv.notify_all();
  };
  // One running (taken off the queue) or queued, at most two queued.
  int accepted = 0;
  for (int i = 0; i < 10; ++i) accepted += pool.submit(blocker) ? 1 : 0;
  // Two are accepted if the worker takes no task while the loop runs, three if it takes one in
  // time.
  EXPECT_GE(accepted, 2);
  EXPECT_LE(accepted, 3);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return ran == accepted; });
  }
  EXPECT_TRUE(pool.submit([] {}));
}
