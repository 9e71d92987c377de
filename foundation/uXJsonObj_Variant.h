// The variant of the JSON document model (included by uXJsonObj.h): one
// value of any kind a variant can hold, for GetVariant/SetVariant/Add/Insert
// of arrays, value proxies and variant properties of the object mapping.
//
//   TXJsonArray a;
//   a.Add(TJsonVariant(std::int16_t{7}));       // stored as an Integer
//   a.Add(TJsonVariant(TJsonDateTime{45000.5}));
//   TJsonVariant v = a.GetVariant(0);           // std::int32_t{7}
//   JsonVarType(v);                             // varInteger
//
// Kinds the model cannot store (an object reference, an error code, a
// variant array, ...) travel as TJsonOtherVariant with their kind code only;
// storing one raises EJsonCastException "VarType %d is not supported".
#pragma once

#include <cstdint>
#include <string>
#include <variant>

// Days since 1899-12-30; the fraction is the time of day.
using TDateTime = double;

// A date-time in local time (a double alone is a float).
struct TJsonDateTime {
  TDateTime Value;
  bool operator==(const TJsonDateTime&) const = default;
};

// The null variant; std::monostate is the empty (unassigned) one.
struct TJsonNull {
  bool operator==(const TJsonNull&) const = default;
};

// Fixed-point currency in units of 1/10000.
struct TJsonCurrency {
  std::int64_t Value;
  bool operator==(const TJsonCurrency&) const = default;
};

// A variant of a kind the document model does not store, by its kind code.
struct TJsonOtherVariant {
  std::uint16_t VarType;
  bool operator==(const TJsonOtherVariant&) const = default;
};

using TJsonVariant =
    std::variant<std::monostate, TJsonNull, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                 std::uint32_t, std::int64_t, std::uint64_t, float, double, TJsonCurrency, TJsonDateTime, bool,
                 std::string, TJsonOtherVariant>;

// Variant kind codes.
inline constexpr std::uint16_t varEmpty = 0x0000;
inline constexpr std::uint16_t varNull = 0x0001;
inline constexpr std::uint16_t varSmallint = 0x0002;
inline constexpr std::uint16_t varInteger = 0x0003;
inline constexpr std::uint16_t varSingle = 0x0004;
inline constexpr std::uint16_t varDouble = 0x0005;
inline constexpr std::uint16_t varCurrency = 0x0006;
inline constexpr std::uint16_t varDate = 0x0007;
inline constexpr std::uint16_t varDispatch = 0x0009;
inline constexpr std::uint16_t varError = 0x000A;
inline constexpr std::uint16_t varBoolean = 0x000B;
inline constexpr std::uint16_t varUnknown = 0x000D;
inline constexpr std::uint16_t varShortInt = 0x0010;
inline constexpr std::uint16_t varByte = 0x0011;
inline constexpr std::uint16_t varWord = 0x0012;
inline constexpr std::uint16_t varLongWord = 0x0013;
inline constexpr std::uint16_t varInt64 = 0x0014;
inline constexpr std::uint16_t varUInt64 = 0x0015;
// The kind reported for a stored object read as a variant.
inline constexpr std::uint16_t varObject = 0x0049;
inline constexpr std::uint16_t varUString = 0x0102;
// Flag of a variant array (combined with the element kind).
inline constexpr std::uint16_t varArray = 0x2000;

// The kind code of V.
std::uint16_t JsonVarType(const TJsonVariant& V);
