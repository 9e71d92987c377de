/*
 * Checks the connection and component roots through a bare connection and a bare component that
 * add no behaviour of their own. Connections are made with std::make_shared, as the library does,
 * and several cases run extra threads, because the Guid, the general lock, the byte counters and
 * the stored exception are all used across threads. Those threads are joined, or their futures
 * read, before the final values are compared.
 */
#include "websockets/core/base/qirSocket_Classes.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

namespace qir {
namespace {

// Fills in the two pure virtuals that keep the base abstract; the rest is inherited code under
// test.
struct TestConn : TqirTCPConnection {
  bool GetActive() override { return true; }
  TwsIPVersion GetIPVersion() override { return TwsIPVersion::ipV6; }
};

TEST(TqirSocketConnection, GuidIsMadeOnceAndStable) {
  auto c = std::make_shared<TestConn>();
  // Several threads ask for a new connection's Guid at once: one value.
  std::vector<std::future<std::string>> reads;
  // std::launch::async forces real threads. With the default policy the calls could be deferred to
  // r.get() and run one after another, and the first-use race would not be tried.
  for (int i = 0; i < 4; ++i) reads.push_back(std::async(std::launch::async, [&] { return c->Guid(); }));
  std::set<std::string> seen;
  for (auto& r : reads) seen.insert(r.get());
  ASSERT_EQ(seen.size(), 1u);
  const std::string g = *seen.begin();
  EXPECT_EQ(g, c->Guid());
  ASSERT_EQ(g.size(), 32u);
  EXPECT_EQ(g.find_first_not_of("0123456789ABCDEF"), std::string::npos) << g;
  EXPECT_NE(std::make_shared<TestConn>()->Guid(), g);
}

TEST(TqirSocketConnection, CanFreeFollowsTheGeneralLock) {
  auto c = std::make_shared<TestConn>();
  EXPECT_TRUE(c->CanFree());
  c->DoEnterCS(3);  // a numbered lock does not count
  EXPECT_TRUE(c->CanFree());
  c->DoLeaveCS(3);
  // The two promises fix the order: inside tells that the lock is held, leave keeps it held until
  // the check has been made.
  std::promise<void> inside, leave;
  std::thread t([&] {
    c->DoEnterCS();
    inside.set_value();
    leave.get_future().wait();
    c->DoLeaveCS();
  });
  inside.get_future().wait();
  EXPECT_FALSE(c->CanFree());
  leave.set_value();
  t.join();
  EXPECT_TRUE(c->CanFree());
  // A check that only tried to enter a re-entrant lock would succeed for the holder, so the
  // holding thread is tested apart from a foreign one.
  c->DoEnterCS();
  EXPECT_FALSE(c->CanFree()) << "the owner itself";
  c->DoLeaveCS();
  c->DoEnterCS(6);  // outside 0..5: ignored, never raises
  c->DoLeaveCS(-1);
}

TEST(TqirSocketConnection, FieldsAndCounters) {
  auto c = std::make_shared<TestConn>();
  EXPECT_EQ(c->RecBytes, 0);
  EXPECT_EQ(c->Data(), nullptr);
  EXPECT_EQ(c->Transport, TwsTransport::trpUndefined);
  EXPECT_EQ(c->TCPEndOfFrameScanBuffer, TtcpEOFScanBuffer::eofScanNone);
  EXPECT_LE(c->CreatedAt, std::chrono::system_clock::now());
  c->AddTCPEndOfFrame(0x0D);
  c->AddTCPEndOfFrame(0x0A);
  EXPECT_EQ(c->TCPEndOfFrame(), (std::vector<uint8_t>{0x0D, 0x0A}));
  c->ClearTCPEndOfFrame();
  EXPECT_TRUE(c->TCPEndOfFrame().empty());

  // Four threads add 2 and 1 ten thousand times each, giving 4 * 10000 * 2 = 80000 and 40000. A
  // lost update would leave a smaller sum.
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c->RecBytes += 2;
        c->SendBytes += 1;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(c->RecBytes, 80000);
  EXPECT_EQ(c->SendBytes, 40000);
}

TEST(TqirSocketConnection, RawExceptionOutlivesItsRaiser) {
  auto c = std::make_shared<TestConn>();
  // The raising thread has ended by the time the exception is read, so only the connection's
  // std::exception_ptr still keeps the object alive.
  std::thread([&] {
    try {
      throw std::runtime_error("reset by peer");
    } catch (...) {
      c->SetRawException(std::current_exception());
    }
  }).join();
  std::string seen;
  WithException(c->RawException(), [&](const std::exception& e) { seen = e.what(); });
  EXPECT_EQ(seen, "reset by peer");
}

TEST(TqirSocketComponent, LocksAndNotifyEvents) {
  struct Comp : TqirTCPComponent_Base {
    using TqirSocketComponent_Base::DoFreeConnection;
  } comp;
  EXPECT_EQ(comp.NotifyEvents(), TwsNotifyEvent::neAsynchronous);
  comp.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  EXPECT_EQ(comp.NotifyEvents(), TwsNotifyEvent::neNoSync);
  EXPECT_TRUE(comp.AssignedCS());
  EXPECT_TRUE(comp.AssignedCS(5));
  EXPECT_FALSE(comp.AssignedCS(6));
  comp.EnterCS();
  comp.EnterCS(0);
  comp.LeaveCS(0);
  comp.LeaveCS();

  auto c = std::make_shared<TestConn>();
  // A weak_ptr watches without owning. Since c is moved into the call, the object can outlive it
  // only if the component kept a reference.
  std::weak_ptr<TestConn> watch = c;
  comp.DoFreeConnection(std::move(c));  // the component's claim was the last one
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace qir
