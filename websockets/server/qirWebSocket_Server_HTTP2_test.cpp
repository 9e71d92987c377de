#include "websockets/server/qirWebSocket_Server_HTTP2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "platform/net/IoEngine.h"
#include "websockets/server/qirWebSocket_Server_Connection.h"

namespace qir {
namespace {

TEST(HTTP2StreamWork, RecordsAreListedByTheirOwnersUntilEnded) {
  auto c = std::make_shared<TqirWSConnectionServer>();
  TqirHTTP2StreamWork a(1, 0), b(3, 0), d(5, 0), again(3, 0), over(7, 0);
  ASSERT_TRUE(c->BeginStreamWork(a, 3));
  ASSERT_TRUE(c->BeginStreamWork(b, 3));
  ASSERT_TRUE(c->BeginStreamWork(d, 3));
  EXPECT_FALSE(c->BeginStreamWork(again, 8)) << "one record per stream";
  EXPECT_FALSE(c->BeginStreamWork(over, 3)) << "past the bound";
  EXPECT_EQ(c->StreamWorkCount(), 3u);
  // Ending the first moves the last into its place: ending the first once
  // more (as its owner does when a reset took it off already) leaves the
  // one now in that place.
  c->EndStreamWork(a);
  c->EndStreamWork(a);
  EXPECT_EQ(c->StreamWorkCount(), 2u);
  c->EndStreamWork(d);
  EXPECT_EQ(c->StreamWorkCount(), 1u);
  // Its stream may have work again once it ended.
  TqirHTTP2StreamWork a2(1, 0);
  EXPECT_TRUE(c->BeginStreamWork(a2, 8));
  // Bodies held by the listed work are bounded, and freed as work ends.
  c->MaxBufferedBodies = 100;
  TqirHTTP2StreamWork big(9, 60), more(11, 50);
  ASSERT_TRUE(c->BeginStreamWork(big, 8));
  EXPECT_FALSE(c->BeginStreamWork(more, 8));
  c->EndStreamWork(big);
  EXPECT_TRUE(c->BeginStreamWork(more, 8));
  for (auto* w : {&b, &a2, &more}) c->EndStreamWork(*w);
  EXPECT_EQ(c->StreamWorkCount(), 0u);
}

TEST(HTTP2Pool, RequestsGoRoundRobinStartingWithTheSecondThread) {
  TqirHTTP2PoolOfThreads pool;
  for (int i = 0; i < 4; ++i) pool.AddThread(std::make_shared<TqirHttp2Thread>());
  std::vector<int> got;
  for (int i = 0; i < 5; ++i) got.push_back(pool.AddRequest(std::make_unique<TqirHttp2AsyncRequest>()));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 0, 1}));
  pool.Stop();
}

TEST(HTTP2Pool, ARequestMayQueueAnotherOnItsOwnThread) {
  // The batch runs outside the thread's queue lock.
  TqirHTTP2PoolOfThreads pool;
  auto t = std::make_shared<TqirHttp2Thread>();
  pool.AddThread(t);
  pool.Start();
  std::promise<void> second;
  auto first = std::make_unique<TqirHttp2AsyncRequest>();
  first->Run = [&] {
    auto next = std::make_unique<TqirHttp2AsyncRequest>();
    next->Run = [&] { second.set_value(); };
    t->AddRequest(std::move(next));
  };
  t->AddRequest(std::move(first));
  EXPECT_EQ(second.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  pool.Stop();
}

TEST(HTTP2Pool, ThreadsAreNamedAfterTheirIdentifier) {
  TqirHttp2Thread t;
  EXPECT_EQ(t.ID.size(), 32u);
  EXPECT_EQ(t.ThreadName(), "TqirHttp2Thread_" + t.ID);
}

// Threads of this process in the batch scheduling class.
int BatchThreads() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    n += ::sched_getscheduler(static_cast<pid_t>(std::stoi(e.path().filename().string()))) == SCHED_BATCH;
  return n;
}

// Whether a thread here may move itself to the batch class (a sandbox may
// refuse it; the supervisor then stays as it was).
bool BatchAllowed() {
  bool allowed = false;
  std::thread([&] {
    sched_param param{};
    allowed = ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param) == 0;
  }).join();
  return allowed;
}

TEST(HTTP2StreamRunner, WaitingTasksDoNotHoldUpTheNextOne) {
  const int ours = ::sched_getscheduler(0);
  const int batchBefore = BatchThreads();
  TqirHTTP2StreamRunner runner(64, 100);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // More waiting tasks than one worker per processor.
  const int waiting = static_cast<int>(std::max(4u, std::thread::hardware_concurrency())) + 2;
  for (int i = 0; i < waiting; ++i) ASSERT_TRUE(runner.Submit([released] { released.wait(); }));
  std::promise<int> quick;
  ASSERT_TRUE(runner.Submit([&] { quick.set_value(::sched_getscheduler(0)); }));
  auto policy = quick.get_future();
  ASSERT_EQ(policy.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The supervisor started that worker: it serves in the class of the
  // process, while the supervisor itself yields as a batch thread.
  EXPECT_EQ(policy.get(), ours);
  if (ours == SCHED_OTHER && BatchAllowed()) {
    EXPECT_EQ(BatchThreads(), batchBefore + 1);
  }
  release.set_value();
}

TEST(HTTP2StreamRunner, AFullQueueRefuses) {
  TqirHTTP2StreamRunner runner(1, 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(runner.Submit([&, released] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();
  EXPECT_TRUE(runner.Submit([] {}));
  EXPECT_TRUE(runner.Submit([] {}));
  EXPECT_FALSE(runner.Submit([] {}));
  release.set_value();
}

TEST(HTTP2StreamRunner, EndsWithItsQueueRun) {
  std::atomic<int> ran{0};
  {
    TqirHTTP2StreamRunner runner(2, 1000);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(runner.Submit([&] { ++ran; }));
  }
  EXPECT_EQ(ran.load(), 200);
}

TEST(HTTP2StreamRunner, OneOwnersWaitingTasksLeaveWorkersForOthers) {
  TqirHTTP2StreamRunner runner(64, 1000, 10000, 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0}, most{0};
  int busy = 0;
  // One owner with many waiting tasks: two run at once, the rest wait.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(runner.Submit(
        &busy,
        [&, released] {
          const int now = ++running;
          for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
          }
          released.wait();
          --running;
        },
        nullptr));
  // Another owner's task runs meanwhile.
  int other = 0;
  std::promise<void> quick;
  ASSERT_TRUE(runner.Submit(
      &other, [&] { quick.set_value(); }, nullptr));
  EXPECT_EQ(quick.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_LE(most.load(), 2);
  release.set_value();
}

TEST(HTTP2StreamRunner, WorkersThatComputeAreNotJoinedByMore) {
  // Tasks that keep their processor busy past the stall time: more threads
  // would only take turns with them.
  const size_t cores = static_cast<size_t>(std::max(4, plat::usable_processors()));
  std::atomic<int> ran{0};
  size_t most = 0;
  {
    TqirHTTP2StreamRunner runner(256, 1000);
    const int tasks = static_cast<int>(cores) * 3;
    for (int i = 0; i < tasks; ++i)
      ASSERT_TRUE(runner.Submit([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(40);
        while (std::chrono::steady_clock::now() < until) {
        }
        ++ran;
      }));
    while (ran.load() < tasks) {
      most = std::max(most, runner.Threads());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_LE(most, cores);
}

TEST(HTTP2StreamRunner, WorkLeftForAfterIsDoneWhenTheNextTaskWaits) {
  // Outside a worker it is done at once.
  int direct = 0;
  TqirHTTP2StreamRunner::After(
      nullptr, [](void* p) { ++*static_cast<int*>(p); }, &direct);
  EXPECT_EQ(direct, 1);

  std::promise<void> done;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> doneCalls{0};
  struct Arg {
    std::promise<void>* done;
    std::atomic<int>* calls;
  } arg{&done, &doneCalls};
  {
    TqirHTTP2StreamRunner runner(8, 100);
    int owner = 0;
    auto keep = std::make_shared<int>(7);
    std::weak_ptr<int> kept = keep;
    // The second task of the owner waits: what the first left is not held
    // back behind it, and is done once.
    ASSERT_TRUE(runner.Submit(
        &owner,
        [&arg, keep]() mutable {
          TqirHTTP2StreamRunner::After(
              std::move(keep),
              [](void* p) {
                auto* a = static_cast<Arg*>(p);
                if (a->calls->fetch_add(1) == 0) a->done->set_value();
              },
              &arg);
        },
        nullptr));
    keep.reset();
    ASSERT_TRUE(runner.Submit(
        &owner, [released] { released.wait(); }, nullptr));
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    release.set_value();
    // Let go once done.
    for (int i = 0; i < 1000 && !kept.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(kept.expired());
  }
  EXPECT_EQ(doneCalls.load(), 1);
}

TEST(HTTP2StreamRunner, CancelledTasksAreDroppedAndFreeTheQueue) {
  std::atomic<int> ran{0};
  {
    TqirHTTP2StreamRunner runner(1, 3, 10000, 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    int owner = 0;
    ASSERT_TRUE(runner.Submit(
        &owner,
        [&, released] {
          started.set_value();
          released.wait();
        },
        nullptr));
    started.get_future().wait();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(runner.Submit(
          &owner, [&] { ++ran; }, cancel));
    EXPECT_FALSE(runner.Submit(
        &owner, [&] { ran += 100; }, nullptr))
        << "full";
    // Cancelled tasks make room and never run.
    cancel->store(true);
    ASSERT_TRUE(runner.Submit(
        &owner, [&] { ran += 1000; }, nullptr));
    EXPECT_EQ(runner.Queued(), 1u);
    release.set_value();
  }
  EXPECT_EQ(ran.load(), 1000);
}

TEST(HTTP2StreamRunner, TheReaderServesWhatItHeldUntilATaskWaits) {
  TqirHTTP2StreamRunner runner(16, 100, 10000, 2);
  int owner = 0;
  std::atomic<int> steps{0};
  std::atomic<bool> serving{true}, stepAfter{false};
  auto turn = std::make_shared<TqirHTTP2StreamRunner::Turn>(
      &owner,
      [&](int aWaitMs) {
        ++steps;
        if (!serving.load()) stepAfter = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(aWaitMs));
        return 0;
      },
      false);
  const auto reader = std::this_thread::get_id();
  std::atomic<int> onReader{0};
  auto cancelled = std::make_shared<std::atomic<bool>>(true);
  for (int i = 0; i < 3; ++i)
    runner.Hold(
        *turn, [&] { onReader += std::this_thread::get_id() == reader; }, nullptr);
  runner.Hold(
      *turn, [&] { onReader += 100; }, cancelled);
  runner.Serve(*turn);
  EXPECT_EQ(onReader.load(), 3) << "served in turn on the reader; a reset one never";
  EXPECT_EQ(steps.load(), 0) << "nobody reads in its stead for quick ones";

  // The first waits until the ones after it ran: only workers can run them.
  // They run no more at once than the owner's limit, the reader's task
  // counted; meanwhile a worker reads in the reader's stead, and stops
  // before Serve returns.
  std::atomic<int> running{0}, most{0}, done{0}, elsewhere{0};
  runner.Hold(
      *turn,
      [&] {
        for (int i = 0; i < 10000 && done.load() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      nullptr);
  for (int i = 0; i < 5; ++i) {
    runner.Hold(
        *turn,
        [&] {
          const int now = ++running;
          for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
          }
          elsewhere += std::this_thread::get_id() != reader;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          --running;
          ++done;
        },
        nullptr);
  }
  runner.Serve(*turn);
  serving = false;
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(elsewhere.load(), 5);
  EXPECT_EQ(most.load(), 1);
  EXPECT_GE(steps.load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(stepAfter.load());
  EXPECT_EQ(runner.Held(), 0u);
}

TEST(HTTP2StreamRunner, HeldTasksAreBoundedLikeTheQueue) {
  TqirHTTP2StreamRunner runner(2, 3);
  int owner = 0;
  auto turn = std::make_shared<TqirHTTP2StreamRunner::Turn>(
      &owner, [](int) { return -1; }, false);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(runner.Hold(
        *turn, [&] { ++ran; }, nullptr));
  // Refused past the bound; the task stays with the caller.
  std::function<void()> fourth = [&] { ran += 100; };
  EXPECT_FALSE(runner.Hold(*turn, std::move(fourth), nullptr));
  ASSERT_TRUE(fourth);
  runner.Serve(*turn);
  EXPECT_EQ(ran.load(), 3);
  EXPECT_TRUE(runner.Hold(*turn, std::move(fourth), nullptr));
  runner.Drop(*turn);
  EXPECT_EQ(runner.Held(), 0u);
  EXPECT_EQ(ran.load(), 3);
}

TEST(HTTP2StreamRunner, ReadersOnManyProcessorsHoldNoMoreThanTwiceTheBound) {
  // Counted per processor: a share each before the total is summed.
  constexpr size_t kBound = 64;
  TqirHTTP2StreamRunner runner(2, kBound);
  constexpr int kReaders = 8;
  std::vector<int> owners(kReaders);
  std::vector<std::shared_ptr<TqirHTTP2StreamRunner::Turn>> turns;
  for (auto& o : owners)
    turns.push_back(std::make_shared<TqirHTTP2StreamRunner::Turn>(&o, [](int) { return -1; }, false));
  std::atomic<size_t> held{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      for (int i = 0; i < 100; ++i) {
        if (runner.Hold(*turns[r], [] {}, nullptr)) ++held;
        if (i % 10 == 0) std::this_thread::yield();  // readers move between processors
      }
    });
  for (auto& t : readers) t.join();
  EXPECT_GE(held.load(), kBound);
  EXPECT_LT(held.load(), 2 * kBound);
  EXPECT_EQ(runner.Held(), held.load());
  for (auto& t : turns) runner.Drop(*t);
  EXPECT_EQ(runner.Held(), 0u);
}

TEST(HTTP2StreamRunner, EngineReadersWhoseTasksComputeLongNeverHoldOff) {
  // Tasks that compute past the reader's turn time, each reader ending its
  // turn at once after: one that finished its task and waits to end its
  // turn is not one whose task waits.
  TqirHTTP2StreamRunner runner(4, 1000);
  constexpr int kReaders = 6;
  std::vector<int> owners(kReaders);
  std::atomic<bool> stop{false};
  std::atomic<int> tasks{0}, heldOff{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      auto turn = std::make_shared<TqirHTTP2StreamRunner::Turn>(&owners[r], [](int) { return -1; }, true);
      while (!stop.load()) {
        runner.Hold(
            *turn,
            [&] {
              const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1600);
              while (std::chrono::steady_clock::now() < until) {
              }
              ++tasks;
            },
            nullptr);
        runner.Serve(*turn);
        if (!runner.Holds(true)) ++heldOff;
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(tasks.load(), kReaders * 20);
  EXPECT_EQ(heldOff.load(), 0);
}

TEST(HTTP2StreamRunner, EngineReadersHoldOffAfterATaskThatWaitedAndAStandInsFailureReachesTheReader) {
  TqirHTTP2StreamRunner runner(4, 100);
  int owner = 0;
  std::atomic<bool> fail{false}, stoodIn{false};
  std::promise<void> standIn;
  auto turn = std::make_shared<TqirHTTP2StreamRunner::Turn>(
      &owner,
      [&](int aWaitMs) -> int {
        if (fail.load()) {
          if (!stoodIn.exchange(true)) standIn.set_value();
          throw std::runtime_error("reset by peer");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(aWaitMs));
        return 0;
      },
      true);
  EXPECT_TRUE(runner.Holds(true));
  // One that computes as long keeps the engine readers serving.
  runner.Hold(
      *turn,
      [] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
        while (std::chrono::steady_clock::now() < until) {
        }
      },
      nullptr);
  runner.Serve(*turn);
  EXPECT_TRUE(runner.Holds(true));
  fail = true;
  // It sleeps until a stand-in has read in its stead (however slow the
  // supervisor is to see it asleep).
  runner.Hold(
      *turn, [stood = standIn.get_future().share()] { stood.wait_for(std::chrono::seconds(10)); }, nullptr);
  EXPECT_THROW(runner.Serve(*turn), std::runtime_error);
  // A task that held an engine thread: engine readers hand theirs to the
  // workers for a while; a connection's own thread still serves.
  EXPECT_FALSE(runner.Holds(true));
  EXPECT_TRUE(runner.Holds(false));
}

}  // namespace
}  // namespace qir
