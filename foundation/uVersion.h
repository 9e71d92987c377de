// TVersion: build numbers that encode the local build time, and their texts.
// number = (year - 2019) * 10000 + day of year * 27 + half-hour slot.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

class TVersion {
 public:
  // Build number of a local date-time; nullptr means now.
  static int32_t generate(const std::tm* aDate = nullptr);
  static std::string display(int32_t aVersion, bool shortForm);
  static std::string paddedVersion(int32_t aVersion);
  static std::string ResourceVersion(int32_t aVersion, bool shortForm);
  // Local date-time at which the slot of aVersion begins (tm_yday, tm_wday
  // and tm_isdst are normalised).
  static std::tm getVersionTimestamp(int32_t aVersion);
};
