/*
 * Checks that a reader gets a change at its next Get, that a held value stays as it was, and that
 * no reader sees half a change. Since Get answers from a reference kept per thread while the
 * version matches, the tests aim at what could make that reference stale: changes from another
 * thread, more objects than slots, and reused storage.
 */
#include "websockets/core/protocol/qirBase_ReadMostly.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace qir {
namespace {

struct Pair {
  std::string A = "start";
  std::string B = "start";
};

TEST(ReadMostly, ReadersSeeEveryChangeFromAnyThread) {
  TqirReadMostly<Pair> v;
  EXPECT_EQ(v.Get()->A, "start");
  std::thread([&] { v.Update([](Pair& p) { p.A = "one"; }); }).join();
  EXPECT_EQ(v.Get()->A, "one");
  EXPECT_EQ(v.Get()->B, "start");  // the rest of the value is kept
  v.Update([](Pair& p) { p.B = "two"; });
  const auto now = v.Get();
  EXPECT_EQ(now->A, "one");
  EXPECT_EQ(now->B, "two");
}

TEST(ReadMostly, HeldValueOutlivesChangesAndOtherObjects) {
  TqirReadMostly<Pair> v;
  v.Update([](Pair& p) { p.A = std::string(100, 'a'); });
  const auto held = v.Get();
  v.Update([](Pair& p) { p.A = "changed"; });
  // More objects than a thread keeps references for, read in turn.
  std::vector<std::unique_ptr<TqirReadMostly<Pair>>> others;
  // Twelve objects go through the thread's four slots, so the entry for v is pushed out and its
  // next Get has to take the lock again.
  for (int i = 0; i < 12; ++i) {
    others.push_back(std::make_unique<TqirReadMostly<Pair>>());
    EXPECT_EQ(others.back()->Get()->A, "start");
  }
  EXPECT_EQ(v.Get()->A, "changed");
  EXPECT_EQ(held->A, std::string(100, 'a'));
}

TEST(ReadMostly, NewObjectInTheSameStorageStartsFresh) {
  alignas(TqirReadMostly<Pair>) unsigned char storage[sizeof(TqirReadMostly<Pair>)];
  auto* first = new (storage) TqirReadMostly<Pair>();
  first->Update([](Pair& p) { p.A = "old"; });
  EXPECT_EQ(first->Get()->A, "old");
  first->~TqirReadMostly();
  auto* second = new (storage) TqirReadMostly<Pair>();
  // The thread's slot still names this very address as owner; only the different version makes Get
  // fetch the new value.
  EXPECT_EQ(second->Get()->A, "start");
  second->~TqirReadMostly();
}

TEST(ReadMostly, ConcurrentReadersNeverSeeHalfAChange) {
  TqirReadMostly<Pair> v;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto p = v.Get();
        // Both strings come from one snapshot, so they could differ only if Update changed a
        // published value in place.
        if (p->A != p->B) torn.fetch_add(1);
      }
    });
  for (int i = 0; i < 2000; ++i) {
    const std::string s = std::to_string(i);
    v.Update([&](Pair& p) {
      p.A = s;
      p.B = s;
    });
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(v.Get()->A, "1999");
}

}  // namespace
}  // namespace qir
