#include "websockets/core/protocol/qirPendingList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qir {
namespace {

// The values pushed out reach the caller: the owner's oldest first, then
// the oldest of all; a touched entry counts as new.
TEST(PendingList, DroppedValuesReachTheCaller) {
  TqirPendingList<std::string> list(4, 2);
  std::vector<std::string> dropped;
  auto add = [&](const std::string& key, const std::string& owner) {
    return list.Add(key, owner, "v" + key, [&](std::string&& v) { dropped.push_back(std::move(v)); });
  };
  EXPECT_EQ(add("a1", "A"), 0u);
  EXPECT_EQ(add("b1", "B"), 0u);
  EXPECT_EQ(add("a2", "A"), 0u);
  list.Touch("a1");
  EXPECT_EQ(add("a3", "A"), 1u);  // A's oldest is a2 now
  EXPECT_EQ(dropped, std::vector<std::string>{"va2"});
  EXPECT_EQ(add("c1", "C"), 0u);
  EXPECT_EQ(add("d1", "D"), 1u);  // full: the oldest of all
  EXPECT_EQ(dropped, (std::vector<std::string>{"va2", "vb1"}));
  EXPECT_EQ(list.Size(), 4u);
  EXPECT_EQ(list.OwnerCount("A"), 2u);
  EXPECT_EQ(list.Find("b1"), nullptr);
  ASSERT_NE(list.Find("a1"), nullptr);
  EXPECT_EQ(*list.Find("a1"), "va1");
}

}  // namespace
}  // namespace qir
