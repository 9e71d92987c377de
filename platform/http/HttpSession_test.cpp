#include "platform/http/HttpSession.h"

#include <gtest/gtest.h>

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
