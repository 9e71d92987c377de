// Value proxies and enumerators of the JSON document model.
#include <utility>

#include "foundation/uXJsonObj.h"
#include "foundation/uXJsonObj_Text.h"

// Keeps a pointer to the caller's array without taking ownership, so the array must outlive this
// proxy. Null gives kind jdtNone, the same as a default proxy.
TJsonDataValueHelper::TJsonDataValueHelper(TXJsonArray* Value) {
  FTyp = Value ? jdtArray : jdtNone;
  FObj = Value;
}

TJsonDataValueHelper::TJsonDataValueHelper(TXJsonObject* Value) {
  FTyp = Value ? jdtObject : jdtNone;
  FObj = Value;
}

TJsonDataValueHelper::TJsonDataValueHelper(const TJsonVariant& Value) {
  TJsonDataValue v = TJsonDataValue::FromVariant(Value);
  FLongValue = 0;
  if (v.IsNull()) return;  // a null proxy
  FTyp = v.FTyp;
  // The variant's stored form is a local that ends with this constructor, so its text is copied
  // into FValue. Other kinds carry their payload over as the raw 64 bits of the union, whichever
  // member is active.
  if (v.FTyp == jdtString)
    FValue = std::string(v.Str());
  else
    FLongValue = v.FValue.L;
}

// Does not check Index; Intern does that each time the proxy is used.
TJsonDataValueHelper TJsonDataValueHelper::Bound(TXJsonBaseObject* Owner, int Index) {
  TJsonDataValueHelper h;
  h.FState = State::Bound;
  h.FOwner = Owner;
  h.FIndex = Index;
  return h;
}

TJsonDataValueHelper TJsonDataValueHelper::Pending(TXJsonObject* Resolver, std::string_view Name) {
  TJsonDataValueHelper h;
  h.FState = State::Pending;
  h.FNameResolver = Resolver;
  // The name is copied because the caller's view may be gone by the time the first write needs it.
  h.FName = std::string(Name);
  return h;
}

// Looks the value up again on each use instead of holding a pointer to it. The proxy therefore
// stands for a position: only the index range is checked, not whether the same value is still
// there.
TJsonDataValue& TJsonDataValueHelper::Intern() const {
  auto& items = FOwner->FItems;
  if (FIndex < 0 || static_cast<std::size_t>(FIndex) >= items.size())
    throw EListError("List index out of bounds (" + std::to_string(FIndex) + ")");
  return items[static_cast<std::size_t>(FIndex)];
}

// Const because reading a container through a pending proxy also lands here; the state fields are
// mutable for that reason. Append puts the member last, so its index is Count() - 1. FOwner is set
// only now, and callers use it as the parent right afterwards.
TJsonDataValue& TJsonDataValueHelper::Materialize() const {
  TJsonDataValue& v = FNameResolver->Append(FName);
  FState = State::Bound;
  FOwner = FNameResolver;
  FIndex = FNameResolver->Count() - 1;
  return v;
}

void TJsonDataValueHelper::Put(TXJsonBaseObject* Owner, TJsonDataValue& Slot, TJsonDataValue&& V) {
  if (&Slot == &V) return;
  Slot = std::move(V);
  // A container that moves in must name its new owner as parent. A stored null has no container to
  // update.
  if ((Slot.FTyp == jdtArray || Slot.FTyp == jdtObject) && Slot.FValue.C) Slot.FValue.C->FParent = Owner;
}

// Builds a value that shares nothing with its source, so the result can be stored anywhere. A
// pending proxy gives a null object, which means that storing a missing member writes a JSON null.
TJsonDataValue TJsonDataValueHelper::ToDataValue() const {
  TJsonDataValue out;
  if (FState == State::Pending) {
    out.AssignContainer(jdtObject, nullptr);
    return out;
  }
  if (FState == State::Bound) {
    const TJsonDataValue& src = Intern();
    switch (src.FTyp) {
      case jdtString:
        out.InitString(src.Str());
        break;
      case jdtArray:
      case jdtObject:
        // The clone's ownership passes to out through release(). A null container keeps its kind
        // and stays null.
        out.AssignContainer(src.FTyp, src.FValue.C ? src.FValue.C->CloneBase().release() : nullptr);
        break;
      default:
        out.FTyp = src.FTyp;
        out.FValue.L = src.FValue.L;
        break;
    }
    return out;
  }
  switch (FTyp) {
    case jdtNone:
      out.AssignContainer(jdtObject, nullptr);  // a null proxy stores null
      break;
    case jdtString:
      out.AssignString(FValue);
      break;
    case jdtArray:
    case jdtObject:
      // The caller's container is cloned here, at the time of storing, so changes made to it
      // before that are included and later ones are not.
      out.AssignContainer(FTyp, FObj ? FObj->CloneBase().release() : nullptr);
      break;
    case jdtInt:
      out.AssignScalar(jdtInt, FIntValue);
      break;
    case jdtLong:
      out.AssignScalar(jdtLong, FLongValue);
      break;
    case jdtULong:
      out.AssignScalar(jdtULong, FULongValue);
      break;
    case jdtFloat:
    case jdtDateTime:
    case jdtUtcDateTime:
      out.AssignScalar(FTyp, FFloatValue);
      break;
    case jdtBool:
      out.AssignScalar(jdtBool, FBoolValue);
      break;
  }
  return out;
}

// For o["x"] = 5 with no "x" yet, the right side is a standalone jdtInt and the left side is
// pending: ToDataValue yields 5, Materialize appends "x", and Put fills the new slot. A standalone
// left side takes over the reference instead, and no document changes.
TJsonDataValueHelper& TJsonDataValueHelper::operator=(const TJsonDataValueHelper& Value) {
  if (this == &Value) return *this;
  if (FState == State::Standalone) {
    FState = Value.FState;
    FOwner = Value.FOwner;
    FIndex = Value.FIndex;
    FNameResolver = Value.FNameResolver;
    FName = Value.FName;
    FValue = Value.FValue;
    FTyp = Value.FTyp;
    // Copies the whole union, including a container pointer, which stays unowned.
    FULongValue = Value.FULongValue;
    return *this;
  }
  // The value is copied before the target exists, so a source inside the
  // target (or the target's own object) is copied as it was.
  TJsonDataValue v = Value.ToDataValue();
  // If copying the source raised, this line is not reached and no member has been appended.
  TJsonDataValue& slot = FState == State::Pending ? Materialize() : Intern();
  Put(FOwner, slot, std::move(v));
  return *this;
}

// Wraps the payload as a stored value so that standalone and bound proxies share one set of
// conversions.
TJsonDataValue TJsonDataValueHelper::ScalarValue() const {
  TJsonDataValue v;
  switch (FTyp) {
    case jdtString:
      v.AssignString(FValue);
      break;
    case jdtArray:
    case jdtObject:
      v.FTyp = FTyp;
      // A pointer left here would hand v a container that belongs to the caller.
      v.FValue.C = nullptr;  // only the kind matters: containers do not convert
      break;
    default:
      v.FTyp = FTyp;
      v.FValue.L = FLongValue;
      break;
  }
  return v;
}

TJsonDataType TJsonDataValueHelper::Typ() const {
  switch (FState) {
    case State::Bound:
      return Intern().Typ();
    case State::Pending:
      return jdtNone;
    default:
      return FTyp;
  }
}

bool TJsonDataValueHelper::IsNull() const {
  switch (FState) {
    case State::Bound:
      return Intern().IsNull();
    case State::Pending:
      return true;
    default:
      // A null has two forms: kind jdtNone, or a container kind without a container.
      return FTyp == jdtNone || ((FTyp == jdtObject || FTyp == jdtArray) && !FObj);
  }
}

// A null standalone proxy reads as an empty text, whereas a bound one follows the stored value's
// rules, where a JSON null raises the cast error.
std::string TJsonDataValueHelper::AsString() const {
  if (FState == State::Bound) return Intern().AsString();
  if (FState == State::Pending || FTyp == jdtNone) return std::string();
  if (FTyp == jdtString) return FValue;
  return ScalarValue().AsString();
}

namespace {
// A standalone text as an integer of that width; 0 when it is not one.
std::int64_t TextIntOrZero(const std::string& S, int Bits) {
  // Bits 0 selects unsigned 64-bit. The result travels as the same bit pattern:
  // "18446744073709551615" becomes -1 here, and AsULong casts it back to the full value.
  if (Bits == 0) {
    std::uint64_t u;
    return xjson::TryTextToUInt64(S, u) ? static_cast<std::int64_t>(u) : 0;
  }
  std::int64_t v;
  return xjson::TryTextToInt(S, Bits, v) ? v : 0;
}
}  // namespace

std::int32_t TJsonDataValueHelper::AsInt() const {
  if (FState == State::Bound) return Intern().AsInt();
  if (FState == State::Pending || FTyp == jdtNone) return 0;
  // Text takes its own path because "12.9" or "abc" has to read as 0 here instead of raising.
  if (FTyp == jdtString) return static_cast<std::int32_t>(TextIntOrZero(FValue, 32));
  return ScalarValue().AsInt();
}

std::int64_t TJsonDataValueHelper::AsLong() const {
  if (FState == State::Bound) return Intern().AsLong();
  if (FState == State::Pending || FTyp == jdtNone) return 0;
  if (FTyp == jdtString) return TextIntOrZero(FValue, 64);
  return ScalarValue().AsLong();
}

std::uint64_t TJsonDataValueHelper::AsULong() const {
  if (FState == State::Bound) return Intern().AsULong();
  if (FState == State::Pending || FTyp == jdtNone) return 0;
  if (FTyp == jdtString) return static_cast<std::uint64_t>(TextIntOrZero(FValue, 0));
  return ScalarValue().AsULong();
}

double TJsonDataValueHelper::AsFloat() const {
  if (FState == State::Bound) return Intern().AsFloat();
  if (FState == State::Pending || FTyp == jdtNone) return 0.0;
  // Text has no shortcut here, unlike in the integer readers, so "abc" raises EConvertError.
  return ScalarValue().AsFloat();
}

TDateTime TJsonDataValueHelper::AsDateTime() const {
  if (FState == State::Bound) return Intern().AsDateTime();
  if (FState == State::Pending || FTyp == jdtNone) return 0.0;
  return ScalarValue().AsDateTime();
}

TDateTime TJsonDataValueHelper::AsUtcDateTime() const {
  if (FState == State::Bound) return Intern().AsUtcDateTime();
  if (FState == State::Pending || FTyp == jdtNone) return 0.0;
  return ScalarValue().AsUtcDateTime();
}

bool TJsonDataValueHelper::AsBool() const {
  if (FState == State::Bound) return Intern().AsBool();
  if (FState == State::Pending || FTyp == jdtNone) return false;
  return ScalarValue().AsBool();
}

TXJsonArray* TJsonDataValueHelper::AsArray() const {
  if (FState == State::Standalone) {
    // Returns the caller's own array, not a copy.
    if (FTyp == jdtArray) return static_cast<TXJsonArray*>(FObj);
    if (FTyp == jdtNone) return nullptr;
    return ScalarValue().AsArray();  // raises the cast error
  }
  TJsonDataValue& v = FState == State::Pending ? Materialize() : Intern();
  // Only kind jdtNone is filled. A JSON null is stored as jdtObject without a container, so it
  // stays null and the call returns nullptr.
  if (v.FTyp == jdtNone) {  // also a member just appended
    auto a = std::make_unique<TXJsonArray>();
    // This path does not go through Put, so the parent has to be set by hand.
    a->FParent = FOwner;
    v.AssignContainer(jdtArray, a.release());
  }
  return v.AsArray();
}

// Follows the same steps as AsArray, so o["a"].AsObject() on a missing "a" appends an empty object
// and returns it, still owned by the document.
TXJsonObject* TJsonDataValueHelper::AsObject() const {
  if (FState == State::Standalone) {
    if (FTyp == jdtObject) return static_cast<TXJsonObject*>(FObj);
    if (FTyp == jdtNone) return nullptr;
    return ScalarValue().AsObject();
  }
  TJsonDataValue& v = FState == State::Pending ? Materialize() : Intern();
  if (v.FTyp == jdtNone) {
    auto o = std::make_unique<TXJsonObject>();
    o->FParent = FOwner;
    v.AssignContainer(jdtObject, o.release());
  }
  return v.AsObject();
}

TJsonVariant TJsonDataValueHelper::AsVariant() const {
  if (FState == State::Bound) return Intern().AsVariant();
  if (FState == State::Pending || FTyp == jdtNone) return TJsonNull{};
  // Must come before ScalarValue, which drops the container pointer and would make a real
  // container look like a null.
  if ((FTyp == jdtArray || FTyp == jdtObject) && FObj)
    throw EJsonCastException(std::string("VarType ") + std::to_string(FTyp == jdtArray ? varArray : varObject) +
                             " is not supported");
  return ScalarValue().AsVariant();
}

// ---------------------------------------------------------------------------
// Containers

TJsonDataValueHelper TXJsonArray::GetValue(int Index) {
  // Called only for its range check, so a bad index raises here and not at the proxy's first use.
  Item(Index);
  return TJsonDataValueHelper::Bound(this, Index);
}

TJsonDataValueHelper TXJsonArray::operator[](int Index) { return GetValue(Index); }

void TXJsonArray::SetValue(int Index, const TJsonDataValueHelper& Value) {
  // Raises on a bad index before a deep copy is made. The slot is fetched again after the copy.
  Item(Index);
  TJsonDataValue v = Value.ToDataValue();
  TJsonDataValueHelper::Put(this, Item(Index), std::move(v));
}

TXJsonArrayEnumerator TXJsonArray::GetEnumerator() { return TXJsonArrayEnumerator(this, -1); }
TXJsonArrayEnumerator TXJsonArray::begin() { return TXJsonArrayEnumerator(this, 0); }
// The count is read once, when the loop starts, so items appended in the loop body are not
// visited. MoveNext reads the count afresh on each call.
TXJsonArrayEnumerator TXJsonArray::end() { return TXJsonArrayEnumerator(this, Count()); }

// A missing name adds nothing to the object; the pending proxy remembers the object and the name
// until a write.
TJsonDataValueHelper TXJsonObject::GetValue(std::string_view Name) {
  int i = IndexOf(Name);
  if (i >= 0) return TJsonDataValueHelper::Bound(this, i);
  return TJsonDataValueHelper::Pending(this, Name);
}

TJsonDataValueHelper TXJsonObject::operator[](std::string_view Name) { return GetValue(Name); }

void TXJsonObject::SetValue(std::string_view Name, const TJsonDataValueHelper& Value) {
  // The copy comes before Slot, which may add the member. Storing {"v":1} into itself under "me"
  // thus gives {"v":1,"me":{"v":1}}, with no "me" inside the inner object.
  TJsonDataValue v = Value.ToDataValue();
  TJsonDataValueHelper::Put(this, Slot(Name), std::move(v));
}

TXJsonObjectEnumerator TXJsonObject::GetEnumerator() { return TXJsonObjectEnumerator(this, -1); }
TXJsonObjectEnumerator TXJsonObject::begin() { return TXJsonObjectEnumerator(this, 0); }
TXJsonObjectEnumerator TXJsonObject::end() { return TXJsonObjectEnumerator(this, Count()); }

// FIndex must name an existing member, so call this only after MoveNext returned true or on an
// iterator short of end().
TJsonNameValuePair TXJsonObjectEnumerator::GetCurrent() const {
  return TJsonNameValuePair{FObject->GetName(FIndex), TJsonDataValueHelper::Bound(FObject, FIndex)};
}
