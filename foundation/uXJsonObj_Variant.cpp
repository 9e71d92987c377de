// Variants in the JSON document model: their kind codes, how a variant is
// stored and how a stored value reads back as one.
#include <string>
#include <type_traits>
#include <utility>

#include "foundation/uXJsonObj.h"

namespace {

// Marked noreturn because AsVariant calls it as the last statement of a case with no break, so
// control can never run on into the next case.
[[noreturn]] void RaiseVarType(unsigned VarType) {
  throw EJsonCastException("VarType " + std::to_string(VarType) + " is not supported");
}

}  // namespace

// Picks the code from the C++ type the variant holds, so std::int16_t{7} gives varSmallint
// whatever its value. The last branch is reached only by TJsonOtherVariant, which carries its own
// code. A new alternative of TJsonVariant without a VarType member fails to compile until it gets
// a branch here.
std::uint16_t JsonVarType(const TJsonVariant& V) {
  return std::visit(
      [](const auto& x) -> std::uint16_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return varEmpty;
        else if constexpr (std::is_same_v<T, TJsonNull>)
          return varNull;
        else if constexpr (std::is_same_v<T, std::int8_t>)
          return varShortInt;
        else if constexpr (std::is_same_v<T, std::uint8_t>)
          return varByte;
        else if constexpr (std::is_same_v<T, std::int16_t>)
          return varSmallint;
        else if constexpr (std::is_same_v<T, std::uint16_t>)
          return varWord;
        else if constexpr (std::is_same_v<T, std::int32_t>)
          return varInteger;
        else if constexpr (std::is_same_v<T, std::uint32_t>)
          return varLongWord;
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return varInt64;
        else if constexpr (std::is_same_v<T, std::uint64_t>)
          return varUInt64;
        else if constexpr (std::is_same_v<T, float>)
          return varSingle;
        else if constexpr (std::is_same_v<T, double>)
          return varDouble;
        else if constexpr (std::is_same_v<T, TJsonCurrency>)
          return varCurrency;
        else if constexpr (std::is_same_v<T, TJsonDateTime>)
          return varDate;
        else if constexpr (std::is_same_v<T, bool>)
          return varBoolean;
        else if constexpr (std::is_same_v<T, std::string>)
          return varUString;
        else
          return x.VarType;
      },
      V);
}

// Narrow kinds are widened to the few stored ones, so the original width is lost: an std::int8_t
// of -8 is stored as jdtInt and reads back as std::int32_t. Currency is divided by its scale, so
// TJsonCurrency{12345} becomes the float 1.2345. An unsupported kind raises before anything is
// returned, which lets callers convert first and change their container afterwards.
TJsonDataValue TJsonDataValue::FromVariant(const TJsonVariant& Value) {
  TJsonDataValue out;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Empty and null share one stored form, an object with a null pointer. The writer prints
        // that as null and AsVariant reads it as TJsonNull, so an empty variant comes back as
        // null.
        if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, TJsonNull>)
          out.AssignContainer(jdtObject, nullptr);
        else if constexpr (std::is_same_v<T, bool>)
          out.AssignScalar(jdtBool, x);
        else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t> ||
                           std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::uint16_t> ||
                           std::is_same_v<T, std::int32_t>)
          out.AssignScalar(jdtInt, static_cast<std::int32_t>(x));
        else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int64_t>)
          out.AssignScalar(jdtLong, static_cast<std::int64_t>(x));  // every unsigned 32-bit value fits
        else if constexpr (std::is_same_v<T, std::uint64_t>)
          out.AssignScalar(jdtULong, x);
        else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>)
          out.AssignScalar(jdtFloat, static_cast<double>(x));
        else if constexpr (std::is_same_v<T, TJsonCurrency>)
          out.AssignScalar(jdtFloat, static_cast<double>(x.Value) / 10000.0);
        else if constexpr (std::is_same_v<T, TJsonDateTime>)
          out.AssignScalar(jdtDateTime, x.Value);
        else if constexpr (std::is_same_v<T, std::string>)
          out.AssignString(x);
        else
          RaiseVarType(x.VarType);
      },
      Value);
  return out;
}

// Scalars come back in the type they are stored in, not the type they were set from. Containers
// cannot be expressed as a variant and raise, unless their pointer is null.
TJsonVariant TJsonDataValue::AsVariant() const {
  switch (FTyp) {
    case jdtNone:
      return TJsonNull{};
    case jdtString:
      return std::string(Str());
    case jdtInt:
      return FValue.I;
    case jdtLong:
      return FValue.L;
    case jdtULong:
      return FValue.U;
    case jdtFloat:
      return FValue.F;
    case jdtDateTime:
      return TJsonDateTime{FValue.F};
    case jdtUtcDateTime:
      // TJsonDateTime means local time, so a UTC value goes through AsDateTime instead of handing
      // out the raw field as the local kind does.
      return TJsonDateTime{AsDateTime()};
    case jdtBool:
      return FValue.B;
    case jdtArray:
      if (!FValue.C) return TJsonNull{};
      RaiseVarType(varArray);
    case jdtObject:
      if (!FValue.C) return TJsonNull{};
      RaiseVarType(varObject);
  }
  // Each case above returns or throws, so only an FTyp value without a case gets here.
  return TJsonNull{};
}

void TXJsonArray::SetVariant(int Index, const TJsonVariant& Value) {
  // The conversion on the next line finishes before the assignment, so when it raises the old item
  // is still in place.
  TJsonDataValue& slot = Item(Index);
  slot = TJsonDataValue::FromVariant(Value);
}

void TXJsonArray::Add(const TJsonVariant& Value) {
  // Converted before AppendSlot grows the array. In the other order, an unsupported kind would
  // raise with an extra item already appended.
  TJsonDataValue v = TJsonDataValue::FromVariant(Value);
  AppendSlot() = std::move(v);
}

void TXJsonArray::Insert(int Index, const TJsonVariant& Value) {
  // As in Add, the conversion comes before the array is touched, so a raise shifts no items.
  TJsonDataValue v = TJsonDataValue::FromVariant(Value);
  InsertSlot(Index) = std::move(v);
}
