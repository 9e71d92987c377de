/*
 * Converts between values and their text: floats and integers, day-number dates and their parts,
 * and UTF-8, UTF-16 and Windows-1252. The functions that try to read a number report failure by
 * returning false, while values out of range for an integer or a date raise EConvertError. Dates
 * pass through whole milliseconds and a day count relative to 1970, which DaysFromCivil and
 * CivilFromDays turn to and from year, month and day. The transcoders don't fail: what can't be
 * decoded or represented is replaced. The results depend only on the arguments, except for the
 * local time functions, which use the time zone of the process.
 */
#include "foundation/uXJsonObj_Text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace xjson {

// Lets to_chars round to 15 significant digits, then lays them out again by the decimal exponent.
// 1234.5 becomes the digits 12345 with exponent 3: four digits before the point and one after it.
// Exponents from -4 to 14 are written plainly, others as in 1E20. Negative zero loses its sign.
void AppendFloatText(std::string& Out, double Value) {
  if (std::isnan(Value)) {
    Out += "NAN";
    return;
  }
  if (std::isinf(Value)) {
    Out += Value < 0 ? "-INF" : "INF";
    return;
  }
  if (Value == 0) {
    Out += '0';
    return;
  }
  // 15 significant digits: d.dddddddddddddde[+-]x
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::scientific, 14);
  const char* p = buf;
  const char* end = r.ptr;
  bool negative = *p == '-';
  if (negative) ++p;
  char digits[16];
  int nd = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[nd++] = *p;
  int e10 = 0;
  // from_chars does not accept a leading plus, so it is stepped over. A minus is left in place for
  // it.
  std::from_chars(p + 1 + (p[1] == '+'), end, e10);
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  if (negative) Out += '-';
  if (e10 >= 15 || e10 < -4) {
    Out += digits[0];
    if (nd > 1) {
      Out += '.';
      Out.append(digits + 1, nd - 1);
    }
    Out += 'E';
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, e10);
    Out.append(eb, er.ptr);
  } else if (e10 >= 0) {
    int intDigits = e10 + 1;
    // Fills up with the zeros that were trimmed above: 200 has the single digit 2 and exponent 2,
    // so two zeros are added.
    for (int i = 0; i < intDigits; ++i) Out += i < nd ? digits[i] : '0';
    if (nd > intDigits) {
      Out += '.';
      Out.append(digits + intDigits, nd - intDigits);
    }
  } else {
    Out += "0.";
    // For 0.00012 the exponent is -4, which puts three zeros between the point and the digits 12.
    Out.append(static_cast<std::size_t>(-e10 - 1), '0');
    Out.append(digits, nd);
  }
}

std::string FloatText(double Value) {
  std::string s;
  AppendFloatText(s, Value);
  return s;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Magnitude and sign of an integer text; false when malformed or above Max.
bool ParseMagnitude(std::string_view S, std::uint64_t Max, bool& Negative, std::uint64_t& Mag, bool& Hex) {
  std::size_t i = 0;
  while (i < S.size() && S[i] == ' ') ++i;
  Negative = false;
  if (i < S.size() && (S[i] == '+' || S[i] == '-')) Negative = S[i++] == '-';
  Hex = false;
  if (i < S.size() && S[i] == '$') {
    Hex = true;
    ++i;
  } else if (i + 1 < S.size() && S[i] == '0' && (S[i + 1] == 'x' || S[i + 1] == 'X')) {
    Hex = true;
    i += 2;
  }
  if (i == S.size()) return false;
  Mag = 0;
  for (; i < S.size(); ++i) {
    int d = Hex ? HexValue(S[i]) : (S[i] >= '0' && S[i] <= '9' ? S[i] - '0' : -1);
    if (d < 0) return false;
    unsigned base = Hex ? 16 : 10;
    // Tests before multiplying, so Mag can't wrap around. With Max 4294967295 and digit 6 the
    // quotient is 429496728, so 429496729 followed by a 6 is refused.
    if (Mag > (Max - static_cast<unsigned>(d)) / base) return false;
    Mag = Mag * base + static_cast<unsigned>(d);
  }
  return true;
}

}  // namespace

// Out is written only on success. Bits 32 selects the narrow limits; any other value is treated as
// 64.
bool TryTextToInt(std::string_view S, int Bits, std::int64_t& Out) {
  bool negative, hex;
  std::uint64_t mag;
  // Hexadecimal texts may use the full unsigned width (as the bit pattern).
  std::uint64_t maxHex = Bits == 32 ? 0xFFFFFFFFULL : ~0ULL;
  std::uint64_t maxPos = Bits == 32 ? 0x7FFFFFFFULL : 0x7FFFFFFFFFFFFFFFULL;
  if (!ParseMagnitude(S, maxHex, negative, mag, hex)) return false;
  if (hex) {
    // The bit pattern is reinterpreted as signed: with 32 bits, $FFFFFFFF gives -1.
    std::int64_t v =
        Bits == 32 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(mag)) : static_cast<std::int64_t>(mag);
    Out = negative ? static_cast<std::int64_t>(0ULL - static_cast<std::uint64_t>(v)) : v;
    if (Bits == 32) Out = static_cast<std::int32_t>(Out);
    return true;
  }
  // The negative side reaches one further: -2147483648 fits in 32 bits, 2147483648 does not.
  if (mag > maxPos + (negative ? 1 : 0)) return false;
  // Negates in unsigned arithmetic, because the lowest 64-bit value has no positive counterpart
  // and negating it as signed would overflow.
  Out = negative ? static_cast<std::int64_t>(0ULL - mag) : static_cast<std::int64_t>(mag);
  return true;
}

bool TryTextToUInt64(std::string_view S, std::uint64_t& Out) {
  bool negative, hex;
  std::uint64_t mag;
  if (!ParseMagnitude(S, ~0ULL, negative, mag, hex)) return false;
  // "-0" is accepted as zero; other negative numbers are not.
  if (negative && mag != 0) return false;
  Out = mag;
  return true;
}

bool TryTextToFloat(std::string_view S, double& Out) {
  std::size_t b = 0, e = S.size();
  while (b < e && S[b] == ' ') ++b;
  while (e > b && S[e - 1] == ' ') --e;
  // from_chars takes no plus sign, so one is skipped here. The next line rejects a second sign
  // after it or a plus after a minus.
  if (b < e && S[b] == '+') ++b;
  if (b == e || S[b] == '+' || (S[b] == '-' && b + 1 < e && S[b + 1] == '+')) return false;
  double v = 0;
  auto r = std::from_chars(S.data() + b, S.data() + e, v, std::chars_format::general);
  // The whole text has to be used up, so "1.5x" fails and does not read as 1.5.
  if (r.ptr != S.data() + e) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: decide by the exponent's sign.
    std::string_view t = S.substr(b, e - b);
    auto ep = t.find_first_of("eE");
    bool negExp = ep != std::string_view::npos && ep + 1 < t.size() && t[ep + 1] == '-';
    bool neg = t[0] == '-';
    v = negExp ? 0.0 : std::numeric_limits<double>::infinity();
    if (neg) v = -v;
  } else if (r.ec != std::errc()) {
    return false;
  }
  Out = v;
  return true;
}

void RaiseNotAFloat(std::string_view S) {
  throw EConvertError("'" + std::string(S) + "' is not a valid floating point value");
}

static std::string RangeMessage(double V, const char* TypeName) {
  return "Value " + FloatText(V) + " is out of range for " + TypeName;
}

// Drops the fraction first, so 2147483647.9 still fits in 32 bits. The upper bound is exclusive
// because the largest 64-bit integer has no exact double, whereas the power of two above it has.
std::int64_t TruncToInt(double V, int Bits, const char* TypeName) {
  double t = std::trunc(V);
  double lo = Bits == 32 ? -2147483648.0 : -9223372036854775808.0;
  double hiExcl = Bits == 32 ? 2147483648.0 : 9223372036854775808.0;
  // Written as a negated range test so that NaN, for which each comparison is false, is refused
  // too.
  if (!(t >= lo && t < hiExcl)) throw EConvertError(RangeMessage(V, TypeName));
  return static_cast<std::int64_t>(t);
}

std::uint64_t TruncToUInt64(double V, const char* TypeName) {
  double t = std::trunc(V);
  if (!(t >= 0.0 && t < 18446744073709551616.0)) throw EConvertError(RangeMessage(V, TypeName));
  return static_cast<std::uint64_t>(t);
}

// ---- Dates ----

namespace {

constexpr std::int64_t kMSecsPerDay = 86400000;
constexpr double kUnixDelta = 25569.0;  // 1970-01-01 as a day number

// Days since 1970-01-01 for a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, which puts the leap day at its end. 1970-01-01 thus
  // counts as day 306 of year 1969, and the sum 584388 + 135080 - 719468 gives 0.
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, again with years from March inside blocks of 400 years, or 146097
// days. Months counted as 10 and 11 are January and February, so the year goes up by one for them
// at the end.
void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Day numbers of 0001-01-01 and 10000-01-01.
constexpr double kMinDateTime = -693593.0;
constexpr double kMaxDateTimeExcl = 2958466.0;

}  // namespace

DateParts DecodeDateTime(TDateTime V) {
  if (!(V >= kMinDateTime && V < kMaxDateTimeExcl)) throw EConvertError("Invalid date-time value " + FloatText(V));
  // Rounds to the millisecond before splitting, so a time a hair below a full second does not
  // decode as the second before it.
  std::int64_t ms = std::llround(V * static_cast<double>(kMSecsPerDay));
  std::int64_t days = ms / kMSecsPerDay;
  // The time comes from the magnitude, also for days below zero: -1.25 is day -1 at 06:00, not a
  // moment before that day.
  std::int64_t time = (ms < 0 ? -ms : ms) % kMSecsPerDay;
  DateParts p{};
  CivilFromDays(days - static_cast<std::int64_t>(kUnixDelta), p.Year, p.Month, p.Day);
  p.Hour = static_cast<int>(time / 3600000);
  p.Minute = static_cast<int>(time / 60000 % 60);
  p.Second = static_cast<int>(time / 1000 % 60);
  p.MSec = static_cast<int>(time % 1000);
  return p;
}

TDateTime EncodeDate(int Year, int Month, int Day) {
  // The month is checked before DaysInMonth is called, which uses it as an index.
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > DaysInMonth(Year, Month))
    throw EConvertError("Invalid argument to date encode");
  return static_cast<double>(DaysFromCivil(Year, static_cast<unsigned>(Month), static_cast<unsigned>(Day))) +
         kUnixDelta;
}

TDateTime EncodeTime(int Hour, int Minute, int Second, int MSec) {
  if (Hour < 0 || Hour > 23 || Minute < 0 || Minute > 59 || Second < 0 || Second > 59 || MSec < 0 || MSec > 999)
    throw EConvertError("Invalid argument to time encode");
  // The result is the fraction of a day: 12:00 gives 0.5. The limits above refuse 24:00 and a leap
  // second.
  return (Hour * 3600000.0 + Minute * 60000.0 + Second * 1000.0 + MSec) / kMSecsPerDay;
}

namespace {

// Seconds since the epoch of a date-time read as UTC, with the milliseconds apart.
// Rounded to the millisecond first, so that a value meant as a whole second
// (often a hair below it in binary) falls on that second and not the one
// before, which matters at a zone's transition.
bool SplitUnix(TDateTime V, std::time_t& Secs, double& FracDays) {
  if (!std::isfinite(V)) return false;
  double msd = std::round((V - kUnixDelta) * 86400000.0);
  // Keeps the cast below within range.
  if (!(msd > -6.7e13 && msd < 2.6e14)) return false;
  auto ms = static_cast<std::int64_t>(msd);
  // Rounds down also before 1970: -1 ms belongs to second -1, and -1001 ms to second -2.
  std::int64_t s = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  Secs = static_cast<std::time_t>(s);
  // What is left is in days and can be slightly negative when V was rounded up to the second.
  // Adding it back keeps the precision of the original value.
  FracDays = V - (static_cast<double>(Secs) / 86400.0 + kUnixDelta);
  return true;
}

}  // namespace

// A value that can't be converted comes back unchanged, without any sign of it.
TDateTime UtcToLocal(TDateTime Utc) {
  std::time_t secs;
  double frac;
  if (!SplitUnix(Utc, secs, frac)) return Utc;
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return Utc;
  return Utc + static_cast<double>(tm.tm_gmtoff) / 86400.0;
}

// Ok is cleared first, so each early return reports failure and hands back Local as it came.
TDateTime LocalToUtc(TDateTime Local, bool* Ok) {
  if (Ok) *Ok = false;
  std::time_t secs;
  double frac;
  if (!SplitUnix(Local, secs, frac)) return Local;
  // Broken-down local fields of the value, then mktime for the offset in force.
  std::tm fields{};
  // gmtime_r is used only to split the value into fields without applying a zone. mktime then
  // reads those fields as local time, and tm_isdst = -1 leaves it to find out whether summer time
  // applies.
  if (!gmtime_r(&secs, &fields)) return Local;
  fields.tm_isdst = -1;
  std::time_t utc = std::mktime(&fields);
  if (utc == static_cast<std::time_t>(-1) && fields.tm_year != 69) return Local;
  if (Ok) *Ok = true;
  return static_cast<double>(utc) / 86400.0 + kUnixDelta + frac;
}

// Positive east of UTC: two hours ahead gives 120. A failed conversion gives 0, the same as UTC
// itself.
int LocalUtcOffsetMinutes(TDateTime Local) {
  bool ok = false;
  TDateTime utc = LocalToUtc(Local, &ok);
  if (!ok) return 0;
  return static_cast<int>(std::lround((Local - utc) * 1440.0));
}

// ---- Transcoding ----

char32_t DecodeUtf8(const unsigned char*& P, const unsigned char* E) {
  unsigned char c = *P;
  if (c < 0x80) {
    ++P;
    return c;
  }
  int n = Utf8SequenceLength(P, E);
  if (n == 0) {
    ++P;
    return kReplacementChar;
  }
  char32_t cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (int i = 1; i < n; ++i) cp = (cp << 6) | (P[i] & 0x3F);
  P += n;
  return cp;
}

std::u16string Utf8ToUtf16(std::string_view S) {
  std::u16string out;
  // Large enough at once, since no character needs more UTF-16 units than it has UTF-8 bytes.
  out.reserve(S.size());
  auto p = reinterpret_cast<const unsigned char*>(S.data());
  auto e = p + S.size();
  while (p < e) {
    char32_t c = DecodeUtf8(p, e);
    if (c >= 0x10000) {
      // Splits the code point into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper
      // bits give D83D and lower ten bits DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

void AppendUtf16AsUtf8(std::string& Out, const char16_t* P, const char16_t* E) {
  while (P < E) {
    char32_t c = *P++;
    // The check P < E keeps a high surrogate at the end of the text from looking past it; it then
    // becomes U+FFFD like any other lone one.
    if (c >= 0xD800 && c <= 0xDBFF && P < E && *P >= 0xDC00 && *P <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (*P++ - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacementChar;
    }
    AppendUtf8(Out, c);
  }
}

namespace {
// Windows-1252 0x80..0x9F; 0 marks the five undefined bytes (mapped to C1 controls).
const char16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char16_t Cp1252Char(unsigned char b) {
  if (b >= 0x80 && b < 0xA0) {
    char16_t c = kCp1252High[b - 0x80];
    return c ? c : b;
  }
  return b;
}
}  // namespace

std::string Cp1252ToUtf8(std::string_view S) {
  std::string out;
  out.reserve(S.size());
  // The unsigned loop variable matters: as a signed char, bytes from 0x80 up would be negative and
  // miss the table.
  for (unsigned char b : S) AppendUtf8(out, Cp1252Char(b));
  return out;
}

std::u16string Cp1252ToUtf16(std::string_view S) {
  std::u16string out;
  out.reserve(S.size());
  for (unsigned char b : S) out += Cp1252Char(b);
  return out;
}

std::string Utf8ToCp1252(std::string_view S) {
  std::string out;
  out.reserve(S.size());
  auto p = reinterpret_cast<const unsigned char*>(S.data());
  auto e = p + S.size();
  while (p < e) {
    char32_t c = DecodeUtf8(p, e);
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    // Stays a question mark when the character has no place in Windows-1252. The table is searched
    // backwards, so U+20AC gives 0x80, and the controls of the five undefined bytes return to the
    // byte they came from.
    char mapped = '?';
    for (int i = 0; i < 32; ++i)
      if (kCp1252High[i] == c || (kCp1252High[i] == 0 && c == static_cast<char32_t>(0x80 + i)))
        mapped = static_cast<char>(0x80 + i);
    out += mapped;
  }
  return out;
}

}  // namespace xjson
