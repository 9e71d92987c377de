#include "platform/http/ReplyMemory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plat {
namespace {

TEST(ReplyMemory, AnAnswerPastTheLimitEndsTheOldestHoldersFirst) {
  auto m = std::make_shared<ReplyMemory>(100);
  std::vector<std::string> dropped;
  auto drop = [&dropped](std::string name) { return [&dropped, name] { dropped.push_back(name); }; };
  auto a = m->hold(40, drop("a"));
  auto b = m->hold(40, drop("b"));
  auto c = m->hold(20, drop("c"));
  EXPECT_EQ(m->used(), 100u);
  EXPECT_TRUE(dropped.empty());
  // 50 more: a and b (the oldest) give way, c stays.
  auto d = m->hold(50, drop("d"));
  EXPECT_EQ(dropped, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(a.dropped());
  EXPECT_FALSE(c.dropped());
  EXPECT_EQ(m->used(), 70u);
  // A dropped holder takes nothing more and gives nothing back twice.
  EXPECT_FALSE(a.grow(1));
  a.release();
  b = {};
  EXPECT_EQ(m->used(), 70u);
  d.release();
  c.release();
  EXPECT_EQ(m->used(), 0u);
}

TEST(ReplyMemory, GrowingPastTheLimitAloneIsRefusedAndAnOversizedAnswerIsHeldAlone) {
  auto m = std::make_shared<ReplyMemory>(100);
  int drops = 0;
  auto other = m->hold(30, [&drops] { ++drops; });
  auto g = m->hold(0, {});
  EXPECT_TRUE(g.grow(60));
  EXPECT_FALSE(g.grow(41));  // 101 alone
  EXPECT_EQ(m->used(), 90u);
  EXPECT_TRUE(g.grow(20));  // the total passes: the older one gives way
  EXPECT_EQ(drops, 1);
  EXPECT_EQ(m->used(), 80u);
  g.release();
  // An answer already made that is larger than the limit ends every other.
  auto small = m->hold(10, [&drops] { ++drops; });
  auto big = m->hold(150, {});
  EXPECT_EQ(drops, 2);
  EXPECT_EQ(m->used(), 150u);
}

}  // namespace
}  // namespace plat
