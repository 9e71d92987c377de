// Private helpers of the JSON document model: number and date texts,
// UTF-8 / UTF-16 / Windows-1252 transcoding. Not part of the public API.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/uXJsonObj.h"

namespace xjson {

// The reader's fast member-name hash: adds the bytes of each 4-byte block and
// rotates between blocks. Cheap, and easy to make collide: the reader falls
// back to a keyed hash when a chain grows long.
inline std::uint32_t NameFastHash(std::string_view S) {
  std::uint32_t h = static_cast<std::uint32_t>(S.size());
  const auto* p = reinterpret_cast<const unsigned char*>(S.data());
  std::size_t n = S.size(), i = 0;
  while (i < n) {
    h += p[i];
    if (i + 1 >= n) break;
    h += p[i + 1];
    if (i + 2 >= n) break;
    std::uint32_t t = h + p[i + 2];
    if (i + 3 >= n) return t;
    t += p[i + 3];
    h = (t << 6) | (t >> 26);
    i += 4;
  }
  return h;
}

// Entries of the reader's member-name table compared on this thread so far:
// grows with the number of names read, whatever names a peer chooses.
std::uint64_t NameTableSteps();

// Appends the general float text: up to 15 significant digits, "." as
// separator, plain notation for decimal exponents -5 < e < 15, else
// mantissa, "E" and exponent (1E20, 1.5E-7). Non-finite: NAN, INF, -INF.
void AppendFloatText(std::string& Out, double Value);
std::string FloatText(double Value);

// Integer text of the given width: optional blanks, sign, decimal digits or
// hexadecimal after "$" or "0x". Bits: 32 or 64 signed; Unsigned: 64 bits.
bool TryTextToInt(std::string_view S, int Bits, std::int64_t& Out);
bool TryTextToUInt64(std::string_view S, std::uint64_t& Out);
// Float text with "." separator, surrounding blanks allowed.
bool TryTextToFloat(std::string_view S, double& Out);
[[noreturn]] void RaiseNotAFloat(std::string_view S);
// Truncation toward zero with a range check (EConvertError out of range).
std::int64_t TruncToInt(double V, int Bits, const char* TypeName);
std::uint64_t TruncToUInt64(double V, const char* TypeName);

// Date-times (days since 1899-12-30).
struct DateParts {
  int Year, Month, Day, Hour, Minute, Second, MSec;
};
// Raises EConvertError for non-finite or out-of-range values.
DateParts DecodeDateTime(TDateTime V);
// Raise EConvertError for impossible dates and times.
TDateTime EncodeDate(int Year, int Month, int Day);
TDateTime EncodeTime(int Hour, int Minute, int Second, int MSec);
// Time-zone conversions by the platform's rules at that instant; a value
// outside the platform's range comes back unchanged (Ok false).
TDateTime LocalToUtc(TDateTime Local, bool* Ok = nullptr);
TDateTime UtcToLocal(TDateTime Utc);
// Offset of local time from UTC at a local date-time, in minutes.
int LocalUtcOffsetMinutes(TDateTime Local);

// UTF-8 helpers.
inline void AppendUtf8(std::string& Out, char32_t C) {
  if (C < 0x80) {
    Out += static_cast<char>(C);
  } else if (C < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (C >> 6)), static_cast<char>(0x80 | (C & 0x3F))};
    Out.append(b, 2);
  } else if (C < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (C >> 12)), static_cast<char>(0x80 | ((C >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (C & 0x3F))};
    Out.append(b, 3);
  } else {
    char b[4] = {static_cast<char>(0xF0 | (C >> 18)), static_cast<char>(0x80 | ((C >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((C >> 6) & 0x3F)), static_cast<char>(0x80 | (C & 0x3F))};
    Out.append(b, 4);
  }
}
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Length of the well-formed UTF-8 sequence at P (lead byte >= 0x80), or 0
// when it is not one (overlong forms, surrogates and values above U+10FFFF
// are not well formed).
inline int Utf8SequenceLength(const unsigned char* P, const unsigned char* E) {
  unsigned char c = *P;
  auto cont = [&](int i) { return P + i < E && (P[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && P[1] < 0xA0) return 0;
    if (c == 0xED && P[1] >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && P[1] < 0x90) return 0;
    if (c == 0xF4 && P[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Decodes one code point of well-formed or ill-formed UTF-8 at P (advanced);
// an ill-formed byte gives U+FFFD and advances by one.
char32_t DecodeUtf8(const unsigned char*& P, const unsigned char* E);

std::u16string Utf8ToUtf16(std::string_view S);
void AppendUtf16AsUtf8(std::string& Out, const char16_t* P, const char16_t* E);
std::string Cp1252ToUtf8(std::string_view S);
std::u16string Cp1252ToUtf16(std::string_view S);
// Unmappable characters become "?".
std::string Utf8ToCp1252(std::string_view S);

inline std::uint64_t Load64(const void* P) {
  std::uint64_t w;
  std::memcpy(&w, P, 8);
  return w;
}

}  // namespace xjson
