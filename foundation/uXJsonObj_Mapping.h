// Mapping between a JSON object and an object's declared properties
// (included by uXJsonObj.h).
//
// A class takes part by declaring its properties, in order, in a static
// JsonTypeInfo():
//
//   struct TBook {
//     std::string Title;
//     int Pages = 0;
//     static const TJsonClassInfo& JsonTypeInfo() {
//       static const TJsonClassInfo info{"TBook", {
//           JsonProperty("Title", &TBook::Title),
//           JsonProperty("Pages", &TBook::Pages)}};
//       return info;
//     }
//   };
//   doc.FromSimpleObject(book, /*ALowerCamelCase=*/true);  // {"title":..,"pages":..}
//   doc.ToSimpleObject(book);
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>
#include <vector>

#include "foundation/uXJsonObj.h"

// Kinds of declared properties.
enum class TJsonPropertyKind : std::uint8_t {
  pkInteger,      // 32-bit integer
  pkChar,         // character (8-bit)
  pkWChar,        // wide character (16-bit)
  pkEnumeration,  // ordinal, with element names
  pkBoolean,
  pkFloat,
  pkDateTime,  // date, time or date-time (TDateTime)
  pkString,
  pkSet,  // bit i = element i (up to 64 elements), text "a,b"
  pkInt64,
  pkVariant,
  pkClass  // not mapped
};

// Transport of property values: integers, characters, enumeration
// ordinals and set bits as int64/uint64, Booleans as bool, floats and
// date-times as double, strings as text, variants as TJsonVariant.
using TJsonPropertyValue = std::variant<std::int64_t, std::uint64_t, double, bool, std::string, TJsonVariant>;

struct TJsonPropertyInfo {
  std::string Name;
  TJsonPropertyKind Kind;
  // Either may be empty (write-only or read-only property).
  std::function<TJsonPropertyValue(const void*)> Get;
  std::function<void(void*, const TJsonPropertyValue&)> Set;
  bool Stored = true;
  // Element names of enumerations and sets, by ordinal.
  std::vector<std::string> Names;
};

struct TJsonClassInfo {
  std::string ClassName;
  std::vector<TJsonPropertyInfo> Properties;
};

// Text form of a set ("a,b"; "" for the empty set) and its reading (blanks
// and surrounding brackets allowed; an unknown element raises EConvertError).
std::string JsonSetToString(std::uint64_t Bits, const std::vector<std::string>& Names);
std::uint64_t JsonStringToSet(std::string_view Text, const std::vector<std::string>& Names);

namespace xjson_mapping {

template <class C, class M>
TJsonPropertyInfo Member(std::string Name, TJsonPropertyKind Kind, M C::*Field, bool Stored,
                         std::vector<std::string> Names = {}) {
  TJsonPropertyInfo p{std::move(Name), Kind, nullptr, nullptr, Stored, std::move(Names)};
  p.Get = [Field](const void* O) -> TJsonPropertyValue {
    const M& v = static_cast<const C*>(O)->*Field;
    if constexpr (std::is_same_v<M, bool>)
      return v;
    else if constexpr (std::is_same_v<M, std::string>)
      return v;
    else if constexpr (std::is_same_v<M, TJsonVariant>)
      return v;
    else if constexpr (std::is_floating_point_v<M>)
      return static_cast<double>(v);
    else if constexpr (std::is_same_v<M, char>)
      return static_cast<std::int64_t>(static_cast<unsigned char>(v));
    else if constexpr (std::is_enum_v<M>)
      return static_cast<std::int64_t>(v);
    else if constexpr (std::is_unsigned_v<M>)
      return static_cast<std::uint64_t>(v);
    else
      return static_cast<std::int64_t>(v);
  };
  p.Set = [Field](void* O, const TJsonPropertyValue& V) {
    M& v = static_cast<C*>(O)->*Field;
    if constexpr (std::is_same_v<M, bool>)
      v = std::get<bool>(V);
    else if constexpr (std::is_same_v<M, std::string>)
      v = std::get<std::string>(V);
    else if constexpr (std::is_same_v<M, TJsonVariant>)
      v = std::get<TJsonVariant>(V);
    else if constexpr (std::is_floating_point_v<M>)
      v = static_cast<M>(std::get<double>(V));
    else if constexpr (std::is_enum_v<M>)
      v = static_cast<M>(std::get<std::int64_t>(V));
    else if constexpr (std::is_unsigned_v<M>)
      v = static_cast<M>(std::holds_alternative<std::uint64_t>(V)
                             ? std::get<std::uint64_t>(V)
                             : static_cast<std::uint64_t>(std::get<std::int64_t>(V)));
    else
      v = static_cast<M>(std::get<std::int64_t>(V));
  };
  return p;
}

}  // namespace xjson_mapping

// A field as a property; the kind follows the field's type: bool, char
// (pkChar), char16_t (pkWChar), integers up to 32 bits (pkInteger), 64-bit
// integers (pkInt64), floating point (pkFloat), std::string, TJsonVariant.
template <class C, class M>
TJsonPropertyInfo JsonProperty(std::string Name, M C::*Field, bool Stored = true) {
  TJsonPropertyKind k;
  if constexpr (std::is_same_v<M, bool>)
    k = TJsonPropertyKind::pkBoolean;
  else if constexpr (std::is_same_v<M, char>)
    k = TJsonPropertyKind::pkChar;
  else if constexpr (std::is_same_v<M, char16_t>)
    k = TJsonPropertyKind::pkWChar;
  else if constexpr (std::is_same_v<M, std::string>)
    k = TJsonPropertyKind::pkString;
  else if constexpr (std::is_same_v<M, TJsonVariant>)
    k = TJsonPropertyKind::pkVariant;
  else if constexpr (std::is_floating_point_v<M>)
    k = TJsonPropertyKind::pkFloat;
  else if constexpr (std::is_integral_v<M> && sizeof(M) == 8)
    k = TJsonPropertyKind::pkInt64;
  else {
    static_assert(std::is_integral_v<M>, "no property kind for this field type");
    k = TJsonPropertyKind::pkInteger;
  }
  return xjson_mapping::Member(std::move(Name), k, Field, Stored);
}

// A TDateTime field (date, time or date-time).
template <class C>
TJsonPropertyInfo JsonDateTimeProperty(std::string Name, TDateTime C::*Field, bool Stored = true) {
  return xjson_mapping::Member(std::move(Name), TJsonPropertyKind::pkDateTime, Field, Stored);
}

// An enumeration field with its element names by ordinal.
template <class C, class E>
TJsonPropertyInfo JsonEnumProperty(std::string Name, E C::*Field, std::vector<std::string> Names, bool Stored = true) {
  static_assert(std::is_enum_v<E>);
  return xjson_mapping::Member(std::move(Name), TJsonPropertyKind::pkEnumeration, Field, Stored, std::move(Names));
}

// A set held as bits (bit i: element i) in an unsigned field.
template <class C, class M>
TJsonPropertyInfo JsonSetProperty(std::string Name, M C::*Field, std::vector<std::string> Names, bool Stored = true) {
  static_assert(std::is_unsigned_v<M>);
  return xjson_mapping::Member(std::move(Name), TJsonPropertyKind::pkSet, Field, Stored, std::move(Names));
}

template <class T>
void TXJsonObject::FromSimpleObject(const T& AObject, bool ALowerCamelCase) {
  if constexpr (requires { T::JsonTypeInfo(); })
    FromSimpleObject(&T::JsonTypeInfo(), T::JsonTypeInfo().ClassName, &AObject, ALowerCamelCase);
  else
    FromSimpleObject(nullptr, typeid(T).name(), &AObject, ALowerCamelCase);
}

template <class T>
void TXJsonObject::ToSimpleObject(T& AObject, bool ACaseSensitive) const {
  if constexpr (requires { T::JsonTypeInfo(); })
    ToSimpleObject(&T::JsonTypeInfo(), T::JsonTypeInfo().ClassName, &AObject, ACaseSensitive);
  else
    ToSimpleObject(nullptr, typeid(T).name(), &AObject, ACaseSensitive);
}
