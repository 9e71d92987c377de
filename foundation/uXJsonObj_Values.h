// Value proxies of the JSON document model (included by uXJsonObj.h).
//
//   TXJsonObject doc;
//   doc["count"] = 3;                        // appends "count"
//   int n = doc["count"];                    // 3
//   std::string s = doc.GetValue("missing"); // "", nothing added
//   for (auto [name, value] : doc) ...       // TJsonNameValuePair
//
// A proxy is in one of three states:
//   bound      - refers to a stored value (its container and index);
//   pending    - names a member that does not exist yet: the first write
//                appends it to its object, reading gives "", 0, false, 0.0;
//   standalone - holds a value of its own (made from a plain value).
// Assigning to a bound or pending proxy writes through into the document;
// assigning to a standalone proxy replaces the proxy. Copying a proxy copies
// the reference. A proxy is valid while its container lives; one whose item
// was deleted raises EListError when used.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/uXJsonObj.h"

// Tags for making proxies of date-times (TDateTime is a double);
// TJsonDateTime (local) comes with the variant.
struct TJsonUtcDateTime {
  TDateTime Value;
};

class TJsonDataValueHelper {
 public:
  // Standalone values. Containers are referenced, and copied deeply when
  // the proxy is stored (the caller keeps its container); nullptr is null.
  TJsonDataValueHelper() noexcept { FLongValue = 0; }
  TJsonDataValueHelper(std::nullptr_t) noexcept : TJsonDataValueHelper() {}
  TJsonDataValueHelper(std::string Value) : FValue(std::move(Value)), FTyp(jdtString) { FLongValue = 0; }
  TJsonDataValueHelper(std::string_view Value) : TJsonDataValueHelper(std::string(Value)) {}
  TJsonDataValueHelper(const char* Value) : TJsonDataValueHelper(std::string(Value ? Value : "")) {}
  // Integers up to 32 bits signed (and narrower unsigned) are Integer,
  // unsigned 32-bit and signed 64-bit Long, unsigned 64-bit ULong.
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) TJsonDataValueHelper(T Value) {
    if constexpr (std::is_signed_v<T> ? sizeof(T) <= 4 : sizeof(T) < 4) {
      FTyp = jdtInt;
      FIntValue = static_cast<std::int32_t>(Value);
    } else if constexpr (std::is_signed_v<T> || sizeof(T) == 4) {
      FTyp = jdtLong;
      FLongValue = static_cast<std::int64_t>(Value);
    } else {
      FTyp = jdtULong;
      FULongValue = static_cast<std::uint64_t>(Value);
    }
  }
  TJsonDataValueHelper(double Value) : FTyp(jdtFloat) { FFloatValue = Value; }
  TJsonDataValueHelper(long double Value) : FTyp(jdtFloat) { FFloatValue = static_cast<double>(Value); }
  TJsonDataValueHelper(TJsonDateTime Value) : FTyp(jdtDateTime) { FDateTimeValue = Value.Value; }
  TJsonDataValueHelper(TJsonUtcDateTime Value) : FTyp(jdtUtcDateTime) { FDateTimeValue = Value.Value; }
  TJsonDataValueHelper(bool Value) : FTyp(jdtBool) {
    FLongValue = 0;
    FBoolValue = Value;
  }
  TJsonDataValueHelper(TXJsonArray* Value);
  TJsonDataValueHelper(TXJsonObject* Value);
  // The value the variant is stored as (TJsonDataValue::FromVariant; empty
  // and null make a null proxy); a kind that cannot be stored raises.
  TJsonDataValueHelper(const TJsonVariant& Value);

  TJsonDataValueHelper(const TJsonDataValueHelper&) = default;
  // Bound or pending: stores Value's value in the document (a bound source
  // is copied deeply). Standalone: this proxy becomes a copy of Value.
  TJsonDataValueHelper& operator=(const TJsonDataValueHelper& Value);

  // Reading. Bound: the stored value's conversion; pending: the missing
  // member's result; standalone: by its own kind (a text that is not an
  // integer reads as 0 for the integer kinds; other failures raise).
  std::string AsString() const;
  std::int32_t AsInt() const;
  std::int64_t AsLong() const;
  std::uint64_t AsULong() const;
  double AsFloat() const;
  TDateTime AsDateTime() const;
  TDateTime AsUtcDateTime() const;
  bool AsBool() const;
  // The container; a pending proxy appends its member and a bound value of
  // kind none receives a new empty container (reading creates). A null
  // gives nullptr; other kinds raise the cast error.
  TXJsonArray* AsArray() const;
  TXJsonObject* AsObject() const;
  // Bound: the stored value's variant; pending: null; standalone: by its
  // own kind (a container raises as a stored one does).
  TJsonVariant AsVariant() const;

  operator std::string() const { return AsString(); }
  operator std::int32_t() const { return AsInt(); }
  operator std::int64_t() const { return AsLong(); }
  operator std::uint64_t() const { return AsULong(); }
  operator double() const { return AsFloat(); }
  operator bool() const { return AsBool(); }
  operator TXJsonArray*() const { return AsArray(); }
  operator TXJsonObject*() const { return AsObject(); }
  operator TJsonVariant() const { return AsVariant(); }

  // Kind of the value (jdtNone for a pending proxy).
  TJsonDataType Typ() const;
  bool IsNull() const;
  bool IsBound() const { return FState == State::Bound; }
  bool IsPending() const { return FState == State::Pending; }

  // The value as a detached stored value: containers deep-copied.
  TJsonDataValue ToDataValue() const;

 private:
  friend class TXJsonArray;
  friend class TXJsonObject;
  friend class TXJsonArrayEnumerator;
  friend class TXJsonObjectEnumerator;
  enum class State : std::uint8_t { Standalone, Bound, Pending };

  static TJsonDataValueHelper Bound(TXJsonBaseObject* Owner, int Index);
  static TJsonDataValueHelper Pending(TXJsonObject* Resolver, std::string_view Name);
  // Stores V into slot Index of Owner, taking over its container.
  static void Put(TXJsonBaseObject* Owner, TJsonDataValue& Slot, TJsonDataValue&& V);
  TJsonDataValue& Intern() const;
  // Appends the pending member (null) and binds to it.
  TJsonDataValue& Materialize() const;
  // A standalone scalar as a stored value, for the shared conversions.
  TJsonDataValue ScalarValue() const;

  mutable State FState = State::Standalone;
  // Bound: the container and index of the value (FIntern).
  mutable TXJsonBaseObject* FOwner = nullptr;
  mutable int FIndex = 0;
  // Pending: the object in which writing creates member FName.
  mutable TXJsonObject* FNameResolver = nullptr;
  std::string FName;
  // Standalone: the string payload, the kind and the other payloads.
  std::string FValue;
  TJsonDataType FTyp = jdtNone;
  union {
    std::int32_t FIntValue;
    std::int64_t FLongValue;
    std::uint64_t FULongValue;
    double FFloatValue;
    double FDateTimeValue;
    bool FBoolValue;
    TXJsonBaseObject* FObj;
  };
};

struct TJsonNameValuePair {
  std::string Name;
  TJsonDataValueHelper Value;
};

// Start before the first element: MoveNext, then GetCurrent. Also usable as
// a range-for iterator (begin()/end() of the container).
class TXJsonArrayEnumerator {
 public:
  TXJsonArrayEnumerator(TXJsonArray* AArray, int AIndex) : FIndex(AIndex), FArray(AArray) {}
  bool MoveNext() { return ++FIndex < FArray->Count(); }
  TJsonDataValueHelper GetCurrent() const { return FArray->GetValue(FIndex); }
  TJsonDataValueHelper operator*() const { return GetCurrent(); }
  TXJsonArrayEnumerator& operator++() {
    ++FIndex;
    return *this;
  }
  bool operator!=(const TXJsonArrayEnumerator& Other) const { return FIndex != Other.FIndex; }

  int FIndex;
  TXJsonArray* FArray;
};

class TXJsonObjectEnumerator {
 public:
  TXJsonObjectEnumerator(TXJsonObject* AObject, int AIndex) : FIndex(AIndex), FObject(AObject) {}
  bool MoveNext() { return ++FIndex < FObject->Count(); }
  TJsonNameValuePair GetCurrent() const;
  TJsonNameValuePair operator*() const { return GetCurrent(); }
  TXJsonObjectEnumerator& operator++() {
    ++FIndex;
    return *this;
  }
  bool operator!=(const TXJsonObjectEnumerator& Other) const { return FIndex != Other.FIndex; }

  int FIndex;
  TXJsonObject* FObject;
};
