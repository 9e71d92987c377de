#include "websockets/core/protocol/qirRefusalLimit.h"

#include <gtest/gtest.h>

namespace {

using qir::TqirRefusalLimit;

using namespace std::chrono_literals;
using V = TqirRefusalLimit::TVerdict;
const TqirRefusalLimit::Clock::time_point t0{};

TEST(RefusalLimit, RefusesAfterTheLimitUntilTheWindowPasses) {
  TqirRefusalLimit limit(3, 60s);
  const std::vector<std::string> k{"u:a"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(limit.Begin(k, t0 + i * 1s), V::Allowed);
    limit.End(k, true, t0 + i * 1s);
  }
  EXPECT_EQ(limit.Begin(k, t0 + 5s), V::RefusedFirst);
  EXPECT_EQ(limit.Begin(k, t0 + 6s), V::Refused);
  EXPECT_EQ(limit.Begin(k, t0 + 59s), V::Refused);
  // The window opened with the first attempt; the next one counts anew.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(limit.Begin(k, t0 + 60s + i * 1s), V::Allowed);
    limit.End(k, true, t0 + 60s + i * 1s);
  }
  EXPECT_EQ(limit.Begin(k, t0 + 63s), V::RefusedFirst);  // reported again in the new window
}

TEST(RefusalLimit, AttemptsThatSucceedDoNotCount) {
  TqirRefusalLimit limit(2, 60s);
  const std::vector<std::string> k{"u:a"};
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(limit.Begin(k, t0), V::Allowed);
    limit.End(k, false, t0);
  }
}

TEST(RefusalLimit, RunningAttemptsCountUntilTheyEnd) {
  TqirRefusalLimit limit(5, 60s);
  const std::vector<std::string> k{"a:10.0.0.1"};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(limit.Begin(k, t0), V::Allowed);
  EXPECT_EQ(limit.Begin(k, t0), V::RefusedFirst);  // parallel guesses stop here
  limit.End(k, false, t0);
  EXPECT_EQ(limit.Begin(k, t0), V::Allowed);
}

TEST(RefusalLimit, EveryKeyMustAllowAndOnlyAllowedAttemptsReserve) {
  TqirRefusalLimit limit(1, 60s);
  std::string tripped;
  ASSERT_EQ(limit.Begin({"u:a", "a:1"}, t0), V::Allowed);
  limit.End({"u:a", "a:1"}, true, t0);
  // Another user from the same address: refused by the address.
  EXPECT_EQ(limit.Begin({"u:b", "a:1"}, t0, &tripped), V::RefusedFirst);
  EXPECT_EQ(tripped, "a:1");
  // The same user from another address: refused by the user.
  EXPECT_EQ(limit.Begin({"u:a", "a:2"}, t0, &tripped), V::RefusedFirst);
  EXPECT_EQ(tripped, "u:a");
  // Neither refused attempt reserved anything under the other key.
  EXPECT_EQ(limit.Begin({"u:b", "a:2"}, t0), V::Allowed);
}

TEST(RefusalLimit, KeysAreBounded) {
  TqirRefusalLimit limit(1, 60s, 100);
  for (int i = 0; i < 10000; ++i) {
    std::vector<std::string> k{"u:" + std::to_string(i)};
    ASSERT_EQ(limit.Begin(k, t0 + i * 1ms), V::Allowed);
    limit.End(k, true, t0 + i * 1ms);
  }
  EXPECT_LE(limit.KeyCount(), 100u);
  // The newest keys are kept.
  EXPECT_EQ(limit.Begin({"u:9999"}, t0 + 10s), V::RefusedFirst);
  // Passed windows are forgotten when new keys come.
  EXPECT_EQ(limit.Begin({"u:new"}, t0 + 200s), V::Allowed);
  EXPECT_EQ(limit.KeyCount(), 1u);
}

}  // namespace
