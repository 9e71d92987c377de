#include "platform/http/HttpSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

namespace plat {
namespace {

using namespace std::chrono_literals;

// Collects end events and lets a test wait for them without fixed sleeps.
struct EndLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> ids;
  void operator()(const HttpSessionPtr& s) {
    std::lock_guard lock(m);
    ids.push_back(s->id());
    cv.notify_all();
  }
  bool wait_for_count(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return ids.size() >= n; });
  }
};

TEST(HttpSession, ValuesSetReplaceAndRemove) {
  HttpSession s("ID", "127.0.0.1");
  s.set_value("token", "abc");
  s.set_value("name", "Eva");
  s.set_value("token", "def");
  EXPECT_EQ(s.value("token"), "def");
  EXPECT_EQ(s.value("missing"), "");
  s.set_value("token", "");  // empty removes the entry
  auto c = s.content();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].first, "name");
}

TEST(HttpSession, IdsAreRandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = HttpSessionList::new_session_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(HttpSession, ExpiresOnTheTimerWithEndEvent) {
  auto log = std::make_shared<EndLog>();
  HttpSessionList list(100ms);
  std::atomic<int> started{0};
  list.on_session_start = [&](const HttpSessionPtr&) { ++started; };
  list.on_session_end = [log](const HttpSessionPtr& s) { (*log)(s); };
  auto a = list.create("10.0.0.1");
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(list.find(a->id()), a);
  ASSERT_TRUE(log->wait_for_count(1));
  EXPECT_EQ(log->ids[0], a->id());
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.find(a->id()), nullptr);
  // The holder of the pointer keeps a usable object after the end.
  a->set_value("x", "1");
  EXPECT_EQ(a->value("x"), "1");
}

TEST(HttpSession, RequestsKeepTheSessionAlive) {
  HttpSessionList list(400ms);
  auto s = list.create("h");
  auto until = std::chrono::steady_clock::now() + 1200ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(list.find(s->id()), s);
    std::this_thread::sleep_for(50ms);  // pacing of the simulated requests
  }
}

TEST(HttpSession, FullListEndsTheLongestIdle) {
  EndLog log;
  HttpSessionList list(0ms, 3);
  list.on_session_end = [&](const HttpSessionPtr& s) { log(s); };
  auto a = list.create("h");
  std::this_thread::sleep_for(2ms);
  auto b = list.create("h");
  std::this_thread::sleep_for(2ms);
  auto c = list.create("h");
  std::this_thread::sleep_for(2ms);
  list.find(a->id());  // a is now the most recent
  auto d = list.create("h");
  EXPECT_EQ(list.size(), 3u);
  ASSERT_EQ(log.ids.size(), 1u);
  EXPECT_EQ(log.ids[0], b->id());
}

// A flood of new sessions replaces sessions that hold nothing, never one
// that holds a login, also one that gained its values after its last request.
TEST(HttpSession, FullListKeepsSessionsThatHoldValues) {
  EndLog log;
  HttpSessionList list(1h, 4);
  list.on_session_end = [&](const HttpSessionPtr& s) { log(s); };
  auto login = list.create("h");
  login->set_value("token", "T");  // written by the request, unknown to the list
  auto later = list.create("h");
  std::vector<std::string> flood;
  for (int i = 0; i < 1000; ++i) {
    auto s = list.create("flood");
    ASSERT_TRUE(s);
    flood.push_back(s->id());
    if (i == 1) later->set_value("name", "N");
  }
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(list.find(login->id()), login);
  EXPECT_EQ(list.find(later->id()), later);
  EXPECT_EQ(log.ids.size(), 998u);
  // The flood sessions went in the order they came.
  EXPECT_EQ(log.ids.front(), flood[0]);
  EXPECT_TRUE(list.find(flood[998]));
  EXPECT_TRUE(list.find(flood[999]));
}

TEST(HttpSession, FullListOfLoginsRefusesNewSessions) {
  EndLog log;
  HttpSessionList list(1h, 2);
  list.on_session_end = [&](const HttpSessionPtr& s) { log(s); };
  auto a = list.create("h");
  auto b = list.create("h");
  a->set_value("token", "A");
  b->set_value("token", "B");
  EXPECT_EQ(list.create("flood"), nullptr);
  EXPECT_FALSE(list.add(std::make_shared<HttpSession>("OWN", "flood")));
  EXPECT_EQ(list.size(), 2u);
  EXPECT_TRUE(log.ids.empty());
  // A logout makes its session replaceable again from its next request on.
  list.find(a->id())->remove_value("token");
  list.find(a->id());
  auto c = list.create("h");
  ASSERT_TRUE(c);
  ASSERT_EQ(log.ids.size(), 1u);
  EXPECT_EQ(log.ids[0], a->id());
  EXPECT_EQ(list.find(b->id()), b);
}

TEST(HttpSession, RenewGivesANewIdAndKeepsTheValues) {
  std::atomic<int> started{0}, ended{0};
  HttpSessionList list(1h);
  list.on_session_start = [&](const HttpSessionPtr&) { ++started; };
  list.on_session_end = [&](const HttpSessionPtr&) { ++ended; };
  auto s = list.create("h");
  const std::string old_id = s->id();
  s->set_value("token", "T");
  const std::string new_id = list.renew(*s);
  EXPECT_EQ(new_id.size(), 32u);
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(s->id(), new_id);
  EXPECT_EQ(list.find(old_id), nullptr);
  EXPECT_EQ(list.find(new_id), s);
  EXPECT_EQ(s->value("token"), "T");
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(ended.load(), 0);
  // A session of no list, or one that ended, is not renewed.
  HttpSession other(new_id, "h");
  EXPECT_EQ(list.renew(other), "");
  EXPECT_TRUE(list.end(new_id));
  EXPECT_EQ(list.renew(*s), "");
  EXPECT_EQ(s->id(), new_id);
}

// The id a renewal replaced is remembered for the grace time, bounded in
// number (the oldest go first); unknown and live ids never count.
TEST(HttpSession, RenewedIdsAreRememberedForAWhile) {
  HttpSessionList list(1h);
  auto s = list.create("h");
  const std::string first = s->id();
  list.renew(*s);
  EXPECT_TRUE(list.renewed_lately(first));
  EXPECT_FALSE(list.renewed_lately(s->id()));
  EXPECT_FALSE(list.renewed_lately(HttpSessionList::new_session_id()));
  EXPECT_FALSE(list.renewed_lately(""));
  // Ids renewed once each; only the last kMaxRenewedIds are kept.
  std::string second;
  for (size_t i = 0; i < HttpSessionList::kMaxRenewedIds; ++i) {
    if (i == 0) second = s->id();
    list.renew(*s);
  }
  EXPECT_FALSE(list.renewed_lately(first));
  EXPECT_TRUE(list.renewed_lately(second));
  list.clear();
  EXPECT_FALSE(list.renewed_lately(second));
}

TEST(HttpSession, RenewedIdsAreForgottenAfterTheGrace) {
  HttpSessionList list(1h, 100, 50ms);
  auto s = list.create("h");
  const std::string old_id = s->id();
  const auto renewed_at = std::chrono::steady_clock::now();
  list.renew(*s);
  // Polled: the lookup itself forgets what is past the grace.
  while (list.renewed_lately(old_id)) {
    ASSERT_LT(std::chrono::steady_clock::now() - renewed_at, 10s);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - renewed_at, 50ms);
}

TEST(HttpSession, RenewedSessionExpiresOnTheTimer) {
  EndLog log;
  HttpSessionList list(150ms);
  list.on_session_end = [&](const HttpSessionPtr& s) { log(s); };
  auto idle = list.create("h");
  auto login = list.create("h");
  login->set_value("token", "T");
  std::string id = list.renew(*login);
  ASSERT_TRUE(log.wait_for_count(2));
  EXPECT_EQ(list.size(), 0u);
  EXPECT_TRUE(std::find(log.ids.begin(), log.ids.end(), id) != log.ids.end());
}

// Sessions added while the timer sleeps towards a far time-out do not end
// early, and an earlier time-out (a shorter setting) still ends them.
TEST(HttpSession, TimerFollowsTheEarliestTimeOut) {
  EndLog log;
  HttpSessionList list(1h);
  list.on_session_end = [&](const HttpSessionPtr& s) { log(s); };
  auto a = list.create("h");
  auto b = list.create("h");
  b->set_value("token", "T");
  std::this_thread::sleep_for(50ms);  // let the timer settle on the hour
  EXPECT_TRUE(log.ids.empty());
  list.set_timeout(100ms);
  ASSERT_TRUE(log.wait_for_count(2));
  EXPECT_EQ(log.ids[0], a->id());  // the longer idle first
  EXPECT_EQ(log.ids[1], b->id());
}

TEST(HttpSession, ConcurrentRequestsOnOneSession) {
  HttpSessionList list(10s);
  auto s = list.create("h");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto found = list.find(s->id());
        ASSERT_TRUE(found);
        std::string name = "k" + std::to_string(t);
        found->set_value(name, std::to_string(i));
        EXPECT_EQ(found->value(name), std::to_string(i));
        found->set_value("shared", std::to_string(i));
        (void)found->content();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(s->content().size(), 9u);
  EXPECT_EQ(s->value("k3"), "1999");
}

TEST(HttpSession, DestroyingTheListEndsEverySession) {
  EndLog log;
  {
    HttpSessionList list(1h);
    list.on_session_end = [&](const HttpSessionPtr& s) { log(s); };
    list.create("a");
    list.create("b");
    EXPECT_TRUE(list.end(list.create("c")->id()));
    EXPECT_EQ(log.ids.size(), 1u);
  }
  EXPECT_EQ(log.ids.size(), 3u);
}

}  // namespace
}  // namespace plat
