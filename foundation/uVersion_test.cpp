/*
 * Checks build numbers in both directions around the slot boundaries, then their text forms. Each
 * case encodes a time and decodes the expected number, which must give the slot's start, not the
 * original minute.
 */
#include "foundation/uVersion.h"

#include <gtest/gtest.h>

namespace {

// Takes calendar values as people write them and leaves daylight saving for mktime to determine.
std::tm at(int y, int mo, int d, int h, int mi) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_isdst = -1;
  return t;
}

}  // namespace

TEST(VersionTest, GenerateAndInverse) {
  struct Case {
    int h, mi, build, slot_h, slot_mi;
  } cases[] = {
      {7, 59, 51215, 0, 0},    {8, 0, 51216, 8, 0},    {8, 15, 51216, 8, 0},  {8, 30, 51217, 8, 30},
      {19, 59, 51239, 19, 30}, {20, 10, 51240, 20, 0}, {21, 0, 51241, 21, 0}, {23, 59, 51241, 21, 0},
  };
  for (auto& c : cases) {
    std::tm t = at(2024, 2, 14, c.h, c.mi);
    EXPECT_EQ(TVersion::generate(&t), c.build) << c.h << ":" << c.mi;
    std::tm back = TVersion::getVersionTimestamp(c.build);
    EXPECT_EQ(back.tm_year + 1900, 2024);
    EXPECT_EQ(back.tm_mon + 1, 2);
    EXPECT_EQ(back.tm_mday, 14);
    EXPECT_EQ(back.tm_hour, c.slot_h);
    EXPECT_EQ(back.tm_min, c.slot_mi);
  }
  std::tm last = at(2024, 12, 31, 21, 0);  // leap year: day 366, the largest remainder
  // 366 * 27 + 26 = 9908 stays below 10000, so the day part cannot spill into the year.
  EXPECT_EQ(TVersion::generate(&last), 59908);
  EXPECT_GT(TVersion::generate(), 60000);  // now is well past 2025
}

TEST(VersionTest, Texts) {
  EXPECT_EQ(TVersion::display(64244, false), "5.6.4244");
  EXPECT_EQ(TVersion::display(64244, true), "5.6");
  EXPECT_EQ(TVersion::display(60042, false), "5.6.0042");
  EXPECT_EQ(TVersion::ResourceVersion(64244, false), "5,6,4244,0");
  // The same remainder, 42, is padded in the display form but not in the resource form.
  EXPECT_EQ(TVersion::ResourceVersion(60042, false), "5,6,42,0");
  EXPECT_EQ(TVersion::ResourceVersion(64244, true), "5,6");
  EXPECT_EQ(TVersion::paddedVersion(42), "000042");
  EXPECT_EQ(TVersion::paddedVersion(1234567), "1234567");
}
