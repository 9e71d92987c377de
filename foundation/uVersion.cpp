/*
 * Packs a local date and time into one sortable integer, unpacks it again and renders it as text.
 * generate() and getVersionTimestamp() are inverses down to the start of a slot, so slot_of() and
 * the decoding branches must change together.
 */
#include "foundation/uVersion.h"

namespace {

int slot_of(int hour, int minute) {
  if (hour < 8) return 0;
  // Half hours from 8:00 to 19:59 take slots 1 to 24: 8:00 gives 16 - 14 - 1 = 1 and 19:30 gives
  // 38 - 14 = 24.
  if (hour < 20) return hour * 2 - 14 - (minute < 30 ? 1 : 0);
  if (hour < 21) return 25;
  return 26;
}

}  // namespace

int32_t TVersion::generate(const std::tm* aDate) {
  std::tm t{};
  if (aDate) {
    t = *aDate;
    t.tm_isdst = -1;
    std::mktime(&t);  // fills tm_yday
  } else {
    time_t now = std::time(nullptr);
    localtime_r(&now, &t);
  }
  // 14 February 2024 at 8:00 is day 45: 5 * 10000 + 45 * 27 + 1 = 51216.
  return (t.tm_year + 1900 - 2019) * 10000 + (t.tm_yday + 1) * 27 + slot_of(t.tm_hour, t.tm_min);
}

std::string TVersion::display(int32_t v, bool shortForm) {
  std::string r = "5." + std::to_string(v / 10000);
  if (shortForm) return r;
  std::string rest = std::to_string(v % 10000);
  // Keeps the last group at four digits, so 60042 reads "5.6.0042".
  if (rest.size() < 4) rest.insert(0, 4 - rest.size(), '0');
  return r + "." + rest;
}

std::string TVersion::paddedVersion(int32_t v) {
  std::string s = std::to_string(v);
  if (s.size() < 6) s.insert(0, 6 - s.size(), '0');
  return s;
}

std::string TVersion::ResourceVersion(int32_t v, bool shortForm) {
  std::string r = "5," + std::to_string(v / 10000);
  if (shortForm) return r;
  return r + "," + std::to_string(v % 10000) + ",0";
}

std::tm TVersion::getVersionTimestamp(int32_t v) {
  int year = 2019 + v / 10000;
  int day = (v % 10000) / 27;
  int s = (v % 10000) % 27;
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = 0;
  t.tm_mday = day;  // mktime normalises day-of-year into month and day
  t.tm_isdst = -1;
  if (s >= 1 && s <= 24) {
    t.tm_hour = 8 + (s - 1) / 2;
    t.tm_min = (s - 1) % 2 ? 30 : 0;
  } else if (s == 25) {
    t.tm_hour = 20;
  } else if (s == 26) {
    t.tm_hour = 21;
  }
  std::mktime(&t);
  return t;
}
