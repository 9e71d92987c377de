/*
 * Checks group membership, its events and masked broadcasts through recording connections, whose
 * written frames can be read back. Each test builds its own TqirWSServerGroups, so no group or
 * handler carries over to the next. Results come from the answers of Add and the lookups, from the
 * events, and from the payloads the connections recorded.
 */
#include "websockets/server/qirWebSocket_Server_Groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "websockets/core/testing/RecordingConnection.h"

namespace qir {
namespace {

using testing::RecordingConnection;

std::shared_ptr<RecordingConnection> Member() {
  auto c = std::make_shared<RecordingConnection>();
  c->SetEnabled(true);
  return c;
}

// Copied out, so a list or count taken before a broadcast does not change with it.
std::vector<std::string> Texts(const RecordingConnection& c) {
  std::vector<std::string> out;
  for (auto& f : c.Frames()) out.push_back(f.payload);
  return out;
}

TEST(ServerGroups, NothingHappensBeforeTheFirstAdd) {
  TqirWSServerGroups groups;
  auto c = Member();
  groups.BroadCast("room*", "hi");
  groups.Remove(c);
  EXPECT_TRUE(c->Frames().empty());
  EXPECT_EQ(groups.Count(), 0);
  EXPECT_EQ(groups.GetGroup(0), nullptr);
}

TEST(ServerGroups, MasksChooseTheGroups) {
  TqirWSServerGroups groups;
  std::map<std::string, std::shared_ptr<RecordingConnection>> members;
  // room1 and r0om1 differ only in the second character, which the ? in r?om1 covers; room2 fails
  // that mask at its last one.
  for (std::string name : {"room1", "room2", "r0om1", "lobby"}) {
    members[name] = Member();
    ASSERT_TRUE(groups.Add(name, members[name]));
  }
  struct Case {
    std::string mask;
    std::vector<std::string> reached;
  };
  const std::vector<Case> cases = {
      {"room*", {"room1", "room2"}},
      {"r?om1", {"r0om1", "room1"}},
      {"ROOM2", {"room2"}},
      {"*", {"lobby", "r0om1", "room1", "room2"}},
      {"kitchen", {}},
  };
  for (const auto& k : cases) {
    // The cases share the members and their frames pile up, so only texts past the earlier count
    // belong to this mask: room1 holds one text after room*, and r?om1 is judged by its second.
    std::map<std::string, size_t> before;
    for (auto& [n, c] : members) before[n] = Texts(*c).size();
    groups.BroadCast(k.mask, "to " + k.mask);
    std::vector<std::string> reached;
    // Walks the map in name order, with 0 before o, so the expected lists are sorted by name and
    // say nothing of the sending order.
    for (auto& [n, c] : members) {
      auto texts = Texts(*c);
      texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(before[n]));
      if (texts.empty()) continue;
      EXPECT_EQ(texts, std::vector<std::string>{"to " + k.mask}) << n;
      reached.push_back(n);
    }
    EXPECT_EQ(reached, k.reached) << k.mask;
  }
}

TEST(ServerGroups, AMemberJoinsOnceAndIsAnnouncedOnce) {
  TqirWSServerGroups groups;
  int added = 0;
  groups.SetOnClientAdded([&](void* sender, const TqirWSServerGroupItem& g, const TqirWSConnectionPtr&) {
    EXPECT_EQ(sender, &groups);
    EXPECT_EQ(g.ID, "room1");
    ++added;
  });
  auto c = Member();
  EXPECT_TRUE(groups.Add("room1", c));
  EXPECT_FALSE(groups.Add("room1", c));
  EXPECT_EQ(added, 1);
  EXPECT_EQ(groups.GetGroupByName("room1")->Clients().Count(), 1);
  groups.BroadCast("room1", "once");
  EXPECT_EQ(Texts(*c), std::vector<std::string>{"once"});
}

TEST(ServerGroups, RemoveLeavesEveryGroupWithOneEventEach) {
  TqirWSServerGroups groups;
  std::vector<std::string> removed;
  groups.SetOnClientRemoved(
      [&](void*, const TqirWSServerGroupItem& g, const TqirWSConnectionPtr&) { removed.push_back(g.ID); });
  auto a = Member(), b = Member();
  for (std::string n : {"g1", "g2", "g3"}) groups.Add(n, a);
  groups.Add("g2", b);
  groups.Remove(a);
  EXPECT_EQ(removed, (std::vector<std::string>{"g3", "g2", "g1"}));  // last group first
  // a is in no group by now, so no event follows and the count stays at three.
  groups.Remove(a);
  EXPECT_EQ(removed.size(), 3u);
  groups.BroadCast("*", "left");
  EXPECT_TRUE(a->Frames().empty());
  EXPECT_EQ(Texts(*b), std::vector<std::string>{"left"});
}

TEST(ServerGroups, AFailingMemberDoesNotStopTheOthers) {
  TqirWSServerGroups groups;
  auto first = Member(), dead = Member(), last = Member();
  // dead sits in the middle: members are written first to last, so last is reached only if the
  // failure is passed over.
  for (auto& c : {first, dead, last}) groups.Add("room", c);
  dead->FailWrites = 1000;
  groups.BroadCast("room", "still");
  EXPECT_EQ(Texts(*first), std::vector<std::string>{"still"});
  EXPECT_EQ(Texts(*last), std::vector<std::string>{"still"});
}

TEST(ServerGroups, ClientsByIndex) {
  TqirWSServerGroups groups;
  auto c = Member();
  groups.Add("g", c);
  // The temporary group pointer ends with this statement; the reference stays valid because groups
  // still holds the group.
  auto& clients = groups.GetGroupByName("g")->Clients();
  ASSERT_NE(clients.GetClientByIndex(0), nullptr);
  EXPECT_EQ(clients.GetClientByIndex(0)->ID, c->Guid());
  EXPECT_EQ(clients.GetClientByIndex(1), nullptr);
  EXPECT_EQ(clients.GetClientByIndex(-1), nullptr);
}

}  // namespace
}  // namespace qir
