// Date-time texts of the document model.
#include <cstdio>

#include "foundation/uXJsonObj.h"
#include "foundation/uXJsonObj_Text.h"

namespace {

// The precision in each format pads with zeros, so a four-digit year gives 23 characters, as in
// "2024-02-14T08:15:30.250". No zone is written here; the callers append "Z" or an offset.
std::string IsoText(const xjson::DateParts& P) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%3.3d", P.Year, P.Month, P.Day, P.Hour, P.Minute,
                P.Second, P.MSec);
  return buf;
}

// Reads up to Max digits at S[I]; false when there is none.
bool Digits(std::string_view S, std::size_t& I, int Max, int& Out) {
  Out = 0;
  int n = 0;
  // The cap at Max bounds the value, and surplus digits stay unread for the caller's next check.
  // "99999-01-01" gives year 9999 and then fails on the fifth 9, which is not '-'.
  while (n < Max && I < S.size() && S[I] >= '0' && S[I] <= '9') {
    Out = Out * 10 + (S[I++] - '0');
    ++n;
  }
  return n > 0;
}

bool Exactly2(std::string_view S, std::size_t& I, int& Out) {
  std::size_t start = I;
  return Digits(S, I, 2, Out) && I - start == 2;
}

constexpr double kMSecsPerDay = 86400000.0;

}  // namespace

std::string TXJsonBaseObject::UtcDateTimeToJSON(TDateTime UtcDateTime) {
  return IsoText(xjson::DecodeDateTime(UtcDateTime)) + "Z";
}

std::string TXJsonBaseObject::DateTimeToJSON(TDateTime Value, bool UseUtcTime) {
  if (UseUtcTime) return UtcDateTimeToJSON(xjson::LocalToUtc(Value));
  std::string s = IsoText(xjson::DecodeDateTime(Value));
  // The offset is asked for Value itself, so a summer date and a winter date can get different
  // offsets in one zone.
  int offset = xjson::LocalUtcOffsetMinutes(Value);
  if (offset == 0) return s + "Z";
  // The sign is split off first so that division and remainder work on a positive number: -210
  // becomes 210, then 3 and 30, written "-03:30".
  int a = offset < 0 ? -offset : offset;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%.2d:%.2d", offset < 0 ? '-' : '+', a / 60, a % 60);
  return s + buf;
}

// Text that does not fit the expected shape gives 0, while well-formed fields with impossible
// values, such as month 13, raise from the encoding calls.
TDateTime TXJsonBaseObject::JSONToDateTime(std::string_view Value, bool ConvertToLocalTime) {
  if (Value.empty()) return 0;
  constexpr std::string_view dotNet = "/Date(";
  if (Value.substr(0, dotNet.size()) == dotNet) {
    // /Date(<ms>[+-zone])/ with the milliseconds since 1970 in UTC.
    std::size_t i = dotNet.size();
    std::uint64_t ms = 0;
    std::size_t start = i;
    while (i < Value.size() && Value[i] >= '0' && Value[i] <= '9') {
      // Testing before the multiplication keeps ms from wrapping: at most 10^17 enters it, and
      // about 10^18 still fits in 64 bits.
      if (ms > 100000000000000000ULL) return 0;  // far outside any date
      ms = ms * 10 + static_cast<unsigned>(Value[i++] - '0');
    }
    if (i == start) return 0;
    // The zone digits are skipped without effect, because the count is in UTC already.
    if (i < Value.size() && (Value[i] == '+' || Value[i] == '-')) {
      ++i;
      while (i < Value.size() && Value[i] >= '0' && Value[i] <= '9') ++i;
    }
    if (Value.substr(i) != ")/") return 0;
    // 25569 is the day number of 1970-01-01, so 86400000 ms gives 25570.
    TDateTime utc = static_cast<double>(ms) / kMSecsPerDay + 25569.0;
    return ConvertToLocalTime ? xjson::UtcToLocal(utc) : utc;
  }

  std::size_t i = 0;
  // A leading minus is passed over and the year is read as positive.
  if (Value[0] == '-') ++i;
  int year = 0, month = 0, day = 0;
  Digits(Value, i, 4, year);
  if (i >= Value.size() || Value[i] != '-') return 0;
  ++i;
  Digits(Value, i, 2, month);
  if (i >= Value.size() || Value[i] != '-') return 0;
  ++i;
  Digits(Value, i, 2, day);
  TDateTime date = xjson::EncodeDate(year, month, day);
  // A bare date returns before the zone step, so ConvertToLocalTime has no effect on it.
  if (i >= Value.size() || Value[i] != 'T') return date;
  ++i;

  int hour = 0, minute = 0, second = 0, msec = 0;
  if (!Exactly2(Value, i, hour) || i >= Value.size() || Value[i] != ':') return 0;
  ++i;
  if (!Exactly2(Value, i, minute)) return 0;
  if (i < Value.size() && Value[i] == ':') {
    ++i;
    if (!Exactly2(Value, i, second)) return 0;
    if (i < Value.size() && Value[i] == '.') {
      ++i;
      std::size_t start = i;
      if (!Digits(Value, i, 3, msec)) return 0;
      // A fraction of a second: ".5" is 500 ms; digits past the third are dropped.
      for (std::size_t n = i - start; n < 3; ++n) msec *= 10;
      while (i < Value.size() && Value[i] >= '0' && Value[i] <= '9') ++i;
    }
  }
  TDateTime utc = date + xjson::EncodeTime(hour, minute, second, msec);
  // With no zone text the time counts as UTC, just as with 'Z'.
  if (i < Value.size() && Value[i] != 'Z') {
    char sign = Value[i++];
    int oh = 0, om = 0;
    if ((sign != '+' && sign != '-') || !Exactly2(Value, i, oh)) return 0;
    if (i < Value.size() && Value[i] == ':') ++i;
    if (!Exactly2(Value, i, om)) return 0;
    double offset = (oh * 60 + om) / 1440.0;
    // Local time is UTC plus the offset, so reading back reverses the sign: 10:15+02:00 is 08:15
    // UTC.
    utc = sign == '+' ? utc - offset : utc + offset;
  }
  return ConvertToLocalTime ? xjson::UtcToLocal(utc) : utc;
}
