#include "websockets/core/protocol/qirHTTP2_Stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

using namespace qir;

namespace {

// The table against a plain map of the same operations: every lookup, the
// order of the records and the per-side counts must agree after each step.
void ExpectSame(const TqirHTTP2_StreamResponses& t, const std::map<uint32_t, int>& model,
                const std::vector<uint32_t>& order, uint32_t maxId) {
  ASSERT_EQ(t.Count(), model.size());
  for (uint32_t id = 1; id <= maxId; ++id) {
    const auto r = t.GetStream(id);
    ASSERT_EQ(r != nullptr, model.count(id) == 1) << "stream " << id;
    if (r) {
      ASSERT_EQ(r->FStreamIdentifier, id);
    }
  }
  std::vector<uint32_t> items;
  for (const auto& r : t.Items()) items.push_back(r->FStreamIdentifier);
  ASSERT_EQ(items, order);
  const auto odd = std::count_if(order.begin(), order.end(), [](uint32_t id) { return id & 1; });
  ASSERT_EQ(t.CountOf(true), static_cast<size_t>(odd));
  ASSERT_EQ(t.CountOf(false), order.size() - static_cast<size_t>(odd));
}

}  // namespace

TEST(HTTP2Streams, LookupsMatchAMapThroughAddsDeletesAndGrowth) {
  // Seeded: the same sequence every run. Identifiers of both sides, deletes
  // in any order (the table's probe chains must survive every removal),
  // enough live records at once to grow the table several times.
  std::mt19937 rng(7);
  TqirHTTP2_StreamResponses t;
  std::map<uint32_t, int> model;
  std::vector<uint32_t> order;
  uint32_t nextOdd = 1, nextEven = 2;
  for (int step = 0; step < 4000; ++step) {
    const bool grow = model.size() < 200 && (rng() % 3 != 0 || model.empty());
    if (grow) {
      uint32_t& next = rng() % 4 == 0 ? nextEven : nextOdd;
      const uint32_t id = next;
      next += 2;
      t.AddStream(id, Th2StreamState::h2ssOpen, 65535, 65535);
      model[id] = 1;
      order.push_back(id);
    } else {
      const uint32_t id = order[rng() % order.size()];
      t.DeleteStream(id);
      model.erase(id);
      order.erase(std::find(order.begin(), order.end(), id));
    }
    if (step % 97 == 0) ExpectSame(t, model, order, std::max(nextOdd, nextEven));
  }
  ExpectSame(t, model, order, std::max(nextOdd, nextEven));
  for (const uint32_t id : std::vector<uint32_t>(order)) t.DeleteStream(id);
  ExpectSame(t, {}, {}, std::max(nextOdd, nextEven));
}

TEST(HTTP2Streams, ClosedRecordsComeBackFreshAndHeldOnesAreNotTaken) {
  TqirHTTP2_StreamResponses t;
  auto a = t.AddStream(1, Th2StreamState::h2ssOpen, 100, 200);
  a->FHeaders.push_back({":path", "/a", false});
  a->FTrailers.push_back({"x", "y", false});
  a->FBody = "body";
  a->FBodyLength = 4;
  a->FContentLength = 4;
  a->FHeadersDone = true;
  a->FReadConsumed = 9;
  a->FPending.push_back({"queued", 0, true});
  a->FStreamState = Th2StreamState::h2ssClosed;
  t.DeleteStream(1);
  EXPECT_TRUE(t.WasClosed(1));
  EXPECT_FALSE(t.WasReset(1));

  // Still held here: the next stream gets a record of its own.
  auto b = t.AddStream(3, Th2StreamState::h2ssOpen, 300, 400);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->FStreamIdentifier, 1u);
  EXPECT_EQ(a->FBody, "body");

  a.reset();
  auto c = t.AddStream(5, Th2StreamState::h2ssHalfClosedRemote, 500, 600);
  // Whether or not it is the same object, nothing of stream 1 shows.
  EXPECT_EQ(c->FStreamIdentifier, 5u);
  EXPECT_EQ(c->FStreamState, Th2StreamState::h2ssHalfClosedRemote);
  EXPECT_EQ(c->FWindowSize, 500);
  EXPECT_EQ(c->FReadWindowSize, 600);
  EXPECT_EQ(c->FReadConsumed, 0);
  EXPECT_TRUE(c->FHeaders.empty());
  EXPECT_TRUE(c->FTrailers.empty());
  EXPECT_TRUE(c->FBody.empty());
  EXPECT_EQ(c->FBodyLength, 0u);
  EXPECT_EQ(c->FContentLength, -1);
  EXPECT_FALSE(c->FHeadersDone);
  EXPECT_TRUE(c->FPending.empty());
  EXPECT_EQ(t.GetStream(5), c);
  EXPECT_EQ(t.GetStream(3), b);
  EXPECT_EQ(t.GetStream(1), nullptr);
}

TEST(HTTP2Streams, ARecordHoldingMuchIsNotKeptForReuse) {
  TqirHTTP2_StreamResponses t;
  auto a = t.AddStream(1, Th2StreamState::h2ssOpen, 1, 1);
  std::weak_ptr<TqirHTTP2_StreamResponse> watch = a;
  a->FBody.assign(kReusedBodyCapacity + 1, 'x');
  t.DeleteStream(1);
  a.reset();
  // Freed once its last holder let go, not parked in the table.
  EXPECT_TRUE(watch.expired());
}

TEST(HTTP2Streams, RecordsClosedInOneStepServeTheNextStepsStreamsWithinTheBound) {
  // {records closed at once, body bytes each}: a step's worth all come back;
  // beyond the count or the bytes only the most recent stay.
  struct Case {
    size_t closed;
    size_t body;
  };
  for (const Case c : {Case{40, 10}, Case{200, 10}, Case{100, 8 * 1024}}) {
    TqirHTTP2_StreamResponses t;
    std::vector<std::weak_ptr<TqirHTTP2_StreamResponse>> watch;
    uint32_t id = 1;
    for (size_t i = 0; i < c.closed; ++i, id += 2) {
      auto r = t.AddStream(id, Th2StreamState::h2ssOpen, 1, 1);
      r->FBody.assign(c.body, 'x');
      watch.push_back(r);
    }
    for (uint32_t closing = 1; closing < id; closing += 2) t.DeleteStream(closing);
    size_t kept = 0, keptBytes = 0;
    for (const auto& w : watch)
      if (auto r = w.lock()) ++kept, keptBytes += r->HeldBytes() + sizeof(TqirHTTP2_StreamResponse);
    EXPECT_LE(kept, kSpareStreamRecords) << c.closed;
    EXPECT_LE(keptBytes, kSpareStreamBytes) << c.closed;
    if (c.closed <= kSpareStreamRecords && c.body < 1024) {
      EXPECT_EQ(kept, c.closed);
    }
    EXPECT_GT(kept, 0u) << c.closed;
    // The next streams take every kept record before a new one is made.
    std::vector<TqirHTTP2_StreamResponses::Ptr> next;
    for (size_t i = 0; i < kept; ++i, id += 2) next.push_back(t.AddStream(id, Th2StreamState::h2ssOpen, 1, 1));
    for (const auto& r : next) {
      const bool reused = std::any_of(watch.begin(), watch.end(), [&](const auto& w) { return w.lock() == r; });
      EXPECT_TRUE(reused) << c.closed;
      EXPECT_TRUE(r->FBody.empty());
    }
  }
}

TEST(HTTP2Streams, ResetAndClosedMemoriesAreBounded) {
  TqirHTTP2_StreamResponses t;
  for (uint32_t id = 1; id <= 2001; id += 2) {
    t.AddStream(id, Th2StreamState::h2ssOpen, 1, 1);
    t.DeleteStream(id, true);
  }
  EXPECT_TRUE(t.WasReset(2001));
  EXPECT_TRUE(t.WasClosed(2001));
  EXPECT_FALSE(t.WasReset(1));
  EXPECT_FALSE(t.WasClosed(1));
  // A reset of a stream that has no record is still remembered.
  t.DeleteStream(4001, true);
  EXPECT_TRUE(t.WasReset(4001));
  EXPECT_FALSE(t.WasClosed(4001));
  EXPECT_EQ(t.Count(), 0u);
}
