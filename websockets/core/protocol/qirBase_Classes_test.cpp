/*
 * Exercises the locks, the call gate, the shared lists and the component state, both on one thread
 * and with several competing. Checks that need a second thread either run through a helper that
 * blocks until its answer is there, which keeps the steps in a fixed order, or use promises to
 * hold a thread at a known point. Lifetime is observed through weak pointers, which show when the
 * last reference went without prolonging it. The concurrent cases end in exact totals, so a lost
 * update or a broken duplicate check shows as a wrong number.
 */
#include "websockets/core/protocol/qirBase_Classes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace qir {
namespace {

// The async policy forces a separate thread, and get() waits for it, so fn may capture the
// caller's locals by reference.
bool OnOtherThread(std::function<bool()> fn) { return std::async(std::launch::async, fn).get(); }

TEST(TqirCriticalSection, RecursiveAndOwnership) {
  TqirCriticalSection cs;
  EXPECT_TRUE(cs.CanFree());
  cs.Acquire();
  cs.Acquire();  // the owner enters again
  ASSERT_TRUE(cs.TryAcquire()) << "the owner enters without waiting";
  // Three entries were made, so the depth goes from 3 to 2 here, and two more releases by this
  // thread are needed to free the lock.
  cs.Release();
  EXPECT_FALSE(cs.CanFree()) << "owner inside";
  EXPECT_FALSE(OnOtherThread([&] { return cs.CanFree(); })) << "seen from another thread";
  EXPECT_FALSE(OnOtherThread([&] { return cs.TryAcquire(); }));
  OnOtherThread([&] {
    cs.Release();  // not the owner: ignored
    return true;
  });
  cs.Release();
  EXPECT_FALSE(cs.CanFree()) << "one level still held";
  cs.Release();
  EXPECT_TRUE(cs.CanFree());
  // Entering and releasing happen in the same lambda because ownership belongs to the thread,
  // which ends with it.
  EXPECT_TRUE(OnOtherThread([&] {
    bool ok = cs.TryAcquire();
    cs.Release();
    return ok;
  }));
  cs.Release();  // extra release by a thread that does not hold it: no effect
  EXPECT_TRUE(cs.CanFree());
}

TEST(TqirCriticalSection, ExcludesOtherThreads) {
  TqirCriticalSection cs;
  // Deliberately not atomic: only the lock keeps the increments apart, so 4 threads times 20000
  // rounds must give 80000.
  long counter = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard g(cs);
        // Takes the counting path of the owner. Its destructor runs first and only lowers the
        // depth; the mutex is released by g.
        std::lock_guard g2(cs);
        ++counter;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 80000);
  EXPECT_TRUE(cs.CanFree());
}

struct Obj {
  int v = 0;
};

TEST(TqirCallGate, PassesAreCountedPerThread) {
  TqirCallGate gate;
  EXPECT_FALSE(gate.Busy());
  ASSERT_TRUE(gate.Enter());
  ASSERT_TRUE(gate.Enter());  // nested on the same thread
  EXPECT_TRUE(gate.Busy());
  EXPECT_TRUE(gate.BusyOnCurrentThread());
  // Busy() sums the slots of all threads, while BusyOnCurrentThread() looks only in the caller's
  // own list, so the two differ here.
  EXPECT_TRUE(OnOtherThread([&] { return gate.Busy() && !gate.BusyOnCurrentThread(); }));
  // A thread that never passed cannot end this thread's pass.
  OnOtherThread([&] {
    gate.Leave();
    return true;
  });
  gate.Leave();
  EXPECT_TRUE(gate.BusyOnCurrentThread()) << "one pass left";
  gate.Leave();
  EXPECT_FALSE(gate.Busy());
  EXPECT_FALSE(gate.BusyOnCurrentThread());
}

TEST(TqirCallGate, CloseWaitsForCallsOnOtherThreads) {
  TqirCallGate gate;
  std::promise<void> inside, leave;
  std::thread caller([&] {
    const bool in = gate.Enter();
    EXPECT_TRUE(in);
    // Signalled after Enter(), so the closer starts with a call already inside and has something
    // to wait for.
    inside.set_value();
    leave.get_future().wait();
    if (in) gate.Leave();
  });
  inside.get_future().wait();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    gate.Close();
    closed = true;
  });
  // Passes are refused once Close has begun; it cannot have returned while
  // the caller is still inside.
  while (OnOtherThread([&] {
    const bool in = gate.Enter();
    if (in) gate.Leave();
    return in;
  })) {
    // The closer may not have marked the slots yet; a probe that still got in has left again, so
    // it does not hold Close() up.
    std::this_thread::yield();
  }
  EXPECT_FALSE(closed.load());
  // Only now may the caller leave. Its slot is marked closed, so that Leave() counts down under
  // the lock and wakes the closer.
  leave.set_value();
  caller.join();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(gate.Busy());
}

TEST(TqirCallGate, ClosedFromInsideStaysAliveUntilTheLastLeave) {
  // Must be owned by a std::shared_ptr, or Close() could not take the reference that keeps the
  // gate alive.
  auto gate = std::make_shared<TqirCallGate>();
  std::weak_ptr<TqirCallGate> watch = gate;
  TqirCallGate* raw = gate.get();
  ASSERT_TRUE(raw->Enter());
  ASSERT_TRUE(raw->Enter());
  // Returns at once: two calls are inside and both belong to this thread, so 2 <= 2 holds.
  raw->Close();  // the closing thread's own passes are not waited for
  EXPECT_FALSE(OnOtherThread([&] { return raw->Enter(); }));
  // From here the only reference is the one Close() stored in this thread's pass entry.
  gate.reset();  // the owner lets go while the passes run
  EXPECT_FALSE(watch.expired());
  raw->Leave();
  EXPECT_FALSE(watch.expired());
  raw->Leave();
  EXPECT_TRUE(watch.expired()) << "released with the last pass";
}

TEST(TqirCallGate, ManyGatesAtOnceOnOneThread) {
  // More gates than a thread keeps in place, left in no particular order,
  // two of them closed from inside while their owners let go.
  constexpr int kGates = 13;
  std::vector<std::shared_ptr<TqirCallGate>> gates;
  std::vector<TqirCallGate*> raw;
  for (int i = 0; i < kGates; ++i) {
    gates.push_back(std::make_shared<TqirCallGate>());
    raw.push_back(gates.back().get());
    ASSERT_TRUE(raw[i]->Enter());
    // Gates 0, 3, 6, 9 and 12 are entered twice, so single and nested passes are mixed in one
    // thread's list.
    if (i % 3 == 0) {
      ASSERT_TRUE(raw[i]->Enter());
    }
  }
  std::weak_ptr<TqirCallGate> early = gates[2], late = gates[11];
  raw[2]->Close();
  raw[11]->Close();
  gates[2].reset();
  gates[11].reset();
  // Names each gate once. Leaving gate 4 first moves the last entry, gate 12, into its place, so
  // later lookups must cope with a reordered list.
  const int order[kGates] = {4, 11, 0, 9, 2, 12, 7, 1, 10, 5, 3, 8, 6};
  for (int k = 0; k < kGates; ++k) {
    const int i = order[k];
    for (int j = 0; j < kGates; ++j) {
      const bool left = std::find(order, order + k, j) != order + k;
      EXPECT_EQ(raw[j]->BusyOnCurrentThread(), !left) << "gate " << j << " after " << k << " leaves";
    }
    if (i % 3 == 0) {
      raw[i]->Leave();
      EXPECT_TRUE(raw[i]->BusyOnCurrentThread()) << i;
    }
    if (i == 2 || i == 11) {
      EXPECT_FALSE((i == 2 ? early : late).expired());
    }
    raw[i]->Leave();
    // Gates 2 and 11 lost their owners above and end with this Leave(), so only the weak pointers
    // can be asked about them.
    if (i == 2 || i == 11) {
      EXPECT_TRUE((i == 2 ? early : late).expired()) << i;
    } else {
      EXPECT_FALSE(raw[i]->Busy()) << i;
    }
  }
}

TEST(TqirThreadList, DuplicateModes) {
  struct Case {
    TDuplicates mode;
    size_t count;
    bool throws;
  };
  // The same item is added twice: the second add is dropped, stored or refused, leaving 1, 2 or 1
  // entries.
  for (const Case& c : {Case{dupIgnore, 1, false}, Case{dupAccept, 2, false}, Case{dupError, 1, true}}) {
    TqirThreadList<Obj> l;
    l.Duplicates = c.mode;
    auto a = std::make_shared<Obj>();
    l.Add(a);
    if (c.throws) {
      try {
        l.Add(a);
        ADD_FAILURE() << "no error";
      } catch (const EListError& e) {
        // Only the start is compared, because the rest of the message is the item's address and
        // differs between runs.
        EXPECT_EQ(std::string(e.what()).rfind("List does not allow duplicates ($0", 0), 0u) << e.what();
      }
    } else {
      l.Add(a);
    }
    TqirThreadList<Obj>::Locked list(l);
    EXPECT_EQ(list->size(), c.count) << c.mode;
  }
}

TEST(TqirThreadList, KeysAreIgnoredAndTypeIsFixed) {
  TqirThreadList<Obj> l;
  auto a = std::make_shared<Obj>();
  l.AddKey(a, "x");
  EXPECT_EQ(l.GetValue("x"), nullptr);
  l.SetListType(tdlOnlyDictionary);
  EXPECT_EQ(l.GetListType(), tdlOnlyThread);
  // IsEmpty() reads a separate counter that UnlockList() refreshes, so this also shows that adding
  // went through the lock bracket.
  EXPECT_FALSE(l.IsEmpty());
  l.DeleteKey(0, "x");
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_THROW(l.Delete(0), EListError);
  // A negative index is refused before the cast to size_t.
  EXPECT_THROW(l.Delete(-1), EListError);
}

TEST(TqirThreadList, RemoveAndClearDropOnlyTheListsReference) {
  TqirThreadList<Obj> l;
  l.Duplicates = dupAccept;
  auto a = std::make_shared<Obj>();
  std::weak_ptr<Obj> watch = a;
  l.Add(a);
  l.Add(a);
  // No one else holds this item, so it ends when the list is cleared.
  l.Add(std::make_shared<Obj>());
  l.Remove(a);  // first occurrence only
  {
    TqirThreadList<Obj>::Locked list(l);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(list->front(), a) << "the second copy stays in front";
  }
  // Leaves the list's remaining entry as the only reference to the item.
  a.reset();
  EXPECT_FALSE(watch.expired()) << "still listed once";
  l.Clear();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(l.IsEmpty());
}

TEST(TqirThreadList, ConcurrentAddRemoveWalk) {
  TqirThreadList<Obj> l;
  constexpr int kThreads = 4, kEach = 1000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      std::vector<std::shared_ptr<Obj>> mine;
      for (int i = 0; i < kEach; ++i) {
        mine.push_back(std::make_shared<Obj>());
        l.Add(mine.back());
        l.Add(mine.back());  // dupIgnore
      }
      // Removes the even positions, 500 of each thread's 1000 items, so 4 * 1000 / 2 = 2000 remain
      // at the end.
      for (int i = 0; i < kEach; i += 2) l.Remove(mine[i]);
      TqirThreadList<Obj>::Locked list(l);
      // The walk also reaches items added by other threads, so the plain increment of v relies on
      // the list's lock.
      for (auto& p : *list) p->v++;  // walking under the lock
    });
  for (auto& t : ts) t.join();
  TqirThreadList<Obj>::Locked list(l);
  EXPECT_EQ(list->size(), size_t(kThreads * kEach / 2));
}

TEST(TqirThreadSafeStringList, GuardedOperations) {
  TqirThreadSafeStringList s;
  EXPECT_EQ(s.Add("Alpha"), 0);
  s.Add("key=value");
  EXPECT_EQ(s.IndexOf("alpha"), 0) << "case ignored by default";
  s.CaseSensitive = true;
  EXPECT_EQ(s.IndexOf("alpha"), -1);
  EXPECT_EQ(s.IndexOfName("key"), 1);
  // "value" stands after the '=', and only the part before it counts as a name.
  EXPECT_EQ(s.IndexOfName("value"), -1);
  s.Delete(0);
  // Deleting index 0 moved "key=value" down from index 1.
  EXPECT_EQ(s.Get(0), "key=value");
  EXPECT_THROW(s.Delete(5), EListError);
  s.Clear();
  EXPECT_EQ(s.Count(), 0);

  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        s.Add(std::to_string(t) + ":" + std::to_string(i));
        // Never matches, so each search walks the whole list while other threads append to it.
        s.IndexOf("nothing");
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(s.Count(), 2000);
}

TEST(TqirComponent_Base, VersionAndState) {
  struct Comp : TqirComponent_Base {
    // BeginDestroy() is protected, so a derived type has to expose it to the test.
    void Destroying() { BeginDestroy(); }
  } c;
  EXPECT_EQ(c.Version(), "2025.5.0");
  EXPECT_FALSE(c.IsDestroying());
  c.SetLoading(true);
  EXPECT_TRUE(c.IsLoading());
  c.Destroying();
  // The states are separate bits: loading (4) and destroying (2) are both set now, and the
  // designing bit (1) stays clear.
  EXPECT_TRUE(c.IsDestroying());
  EXPECT_FALSE(c.IsDesigning());
}

TEST(WithException, NonStandardExceptionsGetAStandIn) {
  std::string seen;
  WithException(std::make_exception_ptr(std::runtime_error("boom")), [&](const std::exception& e) { seen = e.what(); });
  EXPECT_EQ(seen, "boom");
  // An int is not a std::exception, so the callback receives a std::runtime_error with a fixed
  // text instead.
  WithException(std::make_exception_ptr(42), [&](const std::exception& e) { seen = e.what(); });
  EXPECT_EQ(seen, "unknown exception");
}

}  // namespace
}  // namespace qir
