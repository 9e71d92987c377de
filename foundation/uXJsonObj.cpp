/*
 * Holds a JSON document as a tree of tagged values, converts values between types on request and
 * edits arrays and objects in place. A value owns the container it points to, and each container
 * knows its parent, so a container moves between trees by being taken out of its slot and adopted
 * elsewhere. Objects keep names and values in two parallel lists: position i in one belongs to
 * position i in the other, and each edit must touch both. Adding goes through Grow() and an empty
 * slot that is then assigned. Copying and freeing are built to cope with very deep trees.
 */
#include "foundation/uXJsonObj.h"

#include <charconv>
#include <cstring>
#include <utility>

#include "foundation/uXJsonObj_Text.h"

// Read at the moment of each conversion, so a change also affects values that are already stored.
TJsonSerializationConfig JsonSerializationConfig;

namespace {

// Indexed directly by TJsonDataType, so the order must follow the enum, with jdtObject last.
const char* const kTypeNames[] = {"null",     "String",       "Integer", "Long",  "ULong", "Float",
                                  "DateTime", "UTC-DateTime", "Bool",    "Array", "Object"};

[[noreturn]] void RaiseIndex(int Index) {
  throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
}

// Folds only A to Z. Bytes of multi-byte UTF-8 characters must be identical, so accented letters
// that differ in case make different names. Folding never changes the length, which is why unequal
// sizes can be refused at once.
bool SameNameAscii(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(A[i]), b = static_cast<unsigned char>(B[i]);
    if (a == b) continue;
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

template <class Int>
std::string DecimalText(Int V) {
  // The longest results have 20 characters: the largest unsigned value, or a minus sign with 19
  // digits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, V);
  return std::string(buf, r.ptr);
}

}  // namespace

const char* JsonDataTypeName(TJsonDataType Typ) { return Typ <= jdtObject ? kTypeNames[Typ] : "?"; }

EJsonParserException::EJsonParserException(const std::string& Msg, std::int64_t Position, std::int64_t Column,
                                           std::int64_t Line)
    : EJsonException(Line > 0 ? Msg + " (" + std::to_string(Line) + ", " + std::to_string(Column) + ")" : Msg),
      FColumn(Column),
      FPosition(Position),
      FLineNum(Line) {}

// ---------------------------------------------------------------------------
// TJsonDataValue

void TJsonDataValue::FreeContainer() noexcept {
  std::unique_ptr<TXJsonBaseObject> owned(FValue.C);  // freed without recursion
}

// There are two forms of null: an untyped value and an object without a container. Conversions
// treat them differently, because the second converts only when NullConvertsToValueTypes is set,
// while the first does so regardless.
bool TJsonDataValue::IsNull() const { return FTyp == jdtNone || (FTyp == jdtObject && !FValue.C); }

void TJsonDataValue::CastError(TJsonDataType Requested) const {
  throw EJsonCastException(std::string("Cannot cast ") + JsonDataTypeName(FTyp) + " into " +
                           JsonDataTypeName(Requested));
}

// Containers do not convert; a null object converts as "none" only when the
// configuration allows it. Returns true when the "none" result applies.
#define XJSON_CONTAINER_CASES(REQUESTED)                                      \
  case jdtArray:                                                              \
    CastError(REQUESTED);                                                     \
  case jdtObject:                                                             \
    if (!FValue.C && JsonSerializationConfig.NullConvertsToValueTypes) break; \
    CastError(REQUESTED);

std::string TJsonDataValue::AsString() const {
  switch (FTyp) {
    case jdtNone:
      break;
    case jdtString:
      return std::string(Str());
    case jdtInt:
      return DecimalText(FValue.I);
    case jdtLong:
      return DecimalText(FValue.L);
    case jdtULong:
      return DecimalText(FValue.U);
    case jdtFloat:
      return xjson::FloatText(FValue.F);
    case jdtDateTime:
      // A local date follows UseUtcTime when written out; a value already tagged as UTC ignores
      // that setting.
      return TXJsonBaseObject::DateTimeToJSON(FValue.F, JsonSerializationConfig.UseUtcTime);
    case jdtUtcDateTime:
      return TXJsonBaseObject::UtcDateTimeToJSON(FValue.F);
    case jdtBool:
      return FValue.B ? "true" : "false";
      XJSON_CONTAINER_CASES(jdtString)
  }
  return std::string();
}

// Shared core of AsInt, AsLong and AsULong. Bits is 32 or 64 for signed results and 0 for unsigned
// 64-bit ones, whose bits are carried in the signed return type and cast back by AsULong.
std::int64_t TJsonDataValue::IntegerOf(TJsonDataType Requested, int Bits) const {
  const char* name = JsonDataTypeName(Requested);
  switch (FTyp) {
    case jdtNone:
      break;
    case jdtString: {
      std::int64_t v;
      if (Bits == 0) {
        std::uint64_t u;
        if (xjson::TryTextToUInt64(Str(), u)) return static_cast<std::int64_t>(u);
      } else if (xjson::TryTextToInt(Str(), Bits, v)) {
        return v;
      }
      double f;
      // Text that did not parse as an integer of the wanted kind gets a second chance as a
      // floating value, which is then truncated. Only text that fails both ways raises the "not a
      // float" error.
      if (!xjson::TryTextToFloat(Str(), f)) xjson::RaiseNotAFloat(Str());
      if (Bits == 0) return static_cast<std::int64_t>(xjson::TruncToUInt64(f, name));
      return xjson::TruncToInt(f, Bits, name);
    }
    case jdtInt:
      // The value is widened with its sign before it becomes unsigned, so an Int of -1 read
      // through AsULong gives 18446744073709551615.
      return Bits == 0 ? static_cast<std::int64_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(FValue.I)))
                       : FValue.I;
    case jdtLong:
      // Narrowing to 32 bits keeps the low half without a range check: 4294967297 becomes 1.
      return Bits == 32 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(FValue.L)) : FValue.L;
    case jdtULong:
      return Bits == 32 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(FValue.U))
                        : static_cast<std::int64_t>(FValue.U);
    case jdtFloat:
    case jdtDateTime:
    case jdtUtcDateTime:
      if (Bits == 0) return static_cast<std::int64_t>(xjson::TruncToUInt64(FValue.F, name));
      return xjson::TruncToInt(FValue.F, Bits, name);
    case jdtBool:
      return FValue.B ? 1 : 0;
      XJSON_CONTAINER_CASES(Requested)
  }
  return 0;
}

std::int32_t TJsonDataValue::AsInt() const { return static_cast<std::int32_t>(IntegerOf(jdtInt, 32)); }

std::int64_t TJsonDataValue::AsLong() const { return IntegerOf(jdtLong, 64); }

std::uint64_t TJsonDataValue::AsULong() const { return static_cast<std::uint64_t>(IntegerOf(jdtULong, 0)); }

double TJsonDataValue::AsFloat() const {
  switch (FTyp) {
    case jdtNone:
      break;
    case jdtString: {
      double f;
      if (!xjson::TryTextToFloat(Str(), f)) xjson::RaiseNotAFloat(Str());
      return f;
    }
    case jdtInt:
      return FValue.I;
    case jdtLong:
      return static_cast<double>(FValue.L);
    case jdtULong:
      return static_cast<double>(FValue.U);
    case jdtFloat:
    case jdtDateTime:
    case jdtUtcDateTime:
      return FValue.F;
    case jdtBool:
      return FValue.B ? 1.0 : 0.0;
      XJSON_CONTAINER_CASES(jdtFloat)
  }
  return 0.0;
}

// Returns local time. Text is parsed with the local flag and UTC values are shifted, while a value
// already tagged as local, a number or a Bool passes through AsFloat unchanged, as the day count
// itself.
TDateTime TJsonDataValue::AsDateTime() const {
  switch (FTyp) {
    case jdtString:
      return TXJsonBaseObject::JSONToDateTime(Str(), true);
    case jdtUtcDateTime:
      return xjson::UtcToLocal(FValue.F);
    case jdtNone:
      break;
    case jdtArray:
    case jdtObject:
      // An array always raises. An object gives 0.0 only if it is null and the configuration
      // allows it.
      if (FTyp == jdtObject && !FValue.C && JsonSerializationConfig.NullConvertsToValueTypes) break;
      CastError(jdtDateTime);
    default:
      return AsFloat();
  }
  return 0.0;
}

// Mirror image of AsDateTime: here local values are shifted and values tagged as UTC pass through
// AsFloat as they are.
TDateTime TJsonDataValue::AsUtcDateTime() const {
  switch (FTyp) {
    case jdtString:
      return TXJsonBaseObject::JSONToDateTime(Str(), false);
    case jdtDateTime:
      return xjson::LocalToUtc(FValue.F);
    case jdtNone:
      break;
    case jdtArray:
    case jdtObject:
      if (FTyp == jdtObject && !FValue.C && JsonSerializationConfig.NullConvertsToValueTypes) break;
      CastError(jdtUtcDateTime);
    default:
      return AsFloat();
  }
  return 0.0;
}

bool TJsonDataValue::AsBool() const {
  switch (FTyp) {
    case jdtNone:
      break;
    case jdtString:
      // Only the exact lower-case text counts as true; "TRUE" and "1" both give false.
      return Str() == "true";
    case jdtInt:
      return FValue.I != 0;
    case jdtLong:
      return FValue.L != 0;
    case jdtULong:
      return FValue.U != 0;
    case jdtFloat:
    case jdtDateTime:
    case jdtUtcDateTime:
      return FValue.F != 0;
    case jdtBool:
      return FValue.B;
      XJSON_CONTAINER_CASES(jdtBool)
  }
  return false;
}

// Null values return nullptr whatever the configuration says, and other kinds raise. The value
// keeps ownership, so the caller must not delete the result.
TXJsonArray* TJsonDataValue::AsArray() const {
  if (FTyp == jdtArray) return static_cast<TXJsonArray*>(FValue.C);
  if (IsNull()) return nullptr;
  CastError(jdtArray);
}

TXJsonObject* TJsonDataValue::AsObject() const {
  if (FTyp == jdtObject) return static_cast<TXJsonObject*>(FValue.C);
  if (IsNull()) return nullptr;
  CastError(jdtObject);
}

#undef XJSON_CONTAINER_CASES

// ---------------------------------------------------------------------------
// TXJsonBaseObject

namespace {
// Destruction recurses at most kMaxFreeDepth levels; deeper containers are
// handed to the outermost destructor on this thread, which frees them after
// its own subtree. So a tree of any depth is freed with a bounded stack.
constexpr int kMaxFreeDepth = 64;
// Number of nested container destructors now running on this thread; 0 means that the next one is
// the outermost.
thread_local int tFreeDepth = 0;
// Points to a local vector of the outermost destructor and is non-null only while that destructor
// runs.
thread_local std::vector<std::unique_ptr<TXJsonBaseObject>>* tDeferred = nullptr;
}  // namespace

// The outermost call does the bookkeeping and nested calls only free their children. It raises the
// depth to 1, its child raises it to 2, and so on; the container that reaches 64 hands its
// children to the deferred list instead of descending further.
TXJsonBaseObject::~TXJsonBaseObject() {
  auto freeChildren = [this] {
    for (auto& v : FItems)
      if ((v.FTyp == jdtArray || v.FTyp == jdtObject) && v.FValue.C) {
        std::unique_ptr<TXJsonBaseObject> child(v.FValue.C);
        // The slot is cleared because FItems is destroyed after this body and must not free the
        // same child again.
        v.FValue.C = nullptr;
        if (tFreeDepth >= kMaxFreeDepth) tDeferred->push_back(std::move(child));
        // else: freed here, one level deeper
      }
  };
  if (tFreeDepth > 0) {
    // Below the outermost container being freed: its batch and its list of
    // deferred containers serve this one too.
    ++tFreeDepth;
    freeChildren();
    --tFreeDepth;
    return;
  }
  xjson::TJsonFreeBatch batch;
  std::vector<std::unique_ptr<TXJsonBaseObject>> deferred;
  tDeferred = &deferred;
  ++tFreeDepth;
  freeChildren();
  while (!deferred.empty()) {
    // Moved out before pop_back because destroying the container may push more entries onto this
    // same vector. It dies at the end of the pass, at depth 1, so its subtree again gets the full
    // allowance; the loop ends once no pass defers anything.
    std::unique_ptr<TXJsonBaseObject> c = std::move(deferred.back());
    deferred.pop_back();
  }
  tDeferred = nullptr;
  --tFreeDepth;
}

void TXJsonBaseObject::RaiseHasParent() { throw EJsonException("JSON container already belongs to another container"); }

void TXJsonBaseObject::RaiseCycle() {
  throw EJsonException("JSON container cannot be added to itself or below itself");
}

template <class T>
void TXJsonBaseObject::StoreContainer(TJsonDataValue& Slot, TJsonDataType Typ, std::unique_ptr<T>& Value) {
  // Storing a container into the slot that already holds it would leave two owners of one object.
  // Releasing the caller's pointer keeps the slot as the only one.
  if (Slot.FTyp == Typ && Value && Slot.FValue.C == Value.get()) {
    (void)Value.release();  // already held by this slot
    return;
  }
  // Adopting comes before the slot is touched, so when it raises, the slot still has its old
  // value.
  TXJsonBaseObject* owned = Adopt(Value);
  Slot.AssignContainer(Typ, owned);
}

void TXJsonBaseObject::Grow() {
  std::size_t cap = FItems.capacity();
  if (FItems.size() < cap) return;
  // Starting from nothing, the requested capacities run 4, 8, 12, 28, 44, 60, 76, 95: small steps
  // at first, then a quarter more each time.
  std::size_t next = cap < 9 ? cap + 4 : cap <= 64 ? cap + 16 : cap + cap / 4;
  FItems.reserve(next);
  // The name list is given the same room, so both lists of an object grow together.
  if (!FIsArray) static_cast<TXJsonObject*>(this)->FNames.reserve(next);
}

// Sets the capacity to the given size and drops elements from the end when there are more than
// that: Value 3 on five elements frees the last two, and 0 empties the container.
void TXJsonBaseObject::SetCapacityBase(int Value) {
  if (Value < 0) throw EListError("List capacity out of bounds (" + std::to_string(Value) + ")");
  auto n = static_cast<std::size_t>(Value);
  while (FItems.size() > n) FItems.pop_back();
  // A vector's reserve never shrinks it, so the remaining values are moved into a fresh one of the
  // wanted size.
  TItemList items;
  items.reserve(n);
  for (auto& v : FItems) items.emplace_back(std::move(v));
  FItems.swap(items);
  if (!FIsArray) {
    auto& names = static_cast<TXJsonObject*>(this)->FNames;
    // Names of dropped members go too, which restores equal lengths before the storage is resized.
    names.resize(FItems.size());
    names.Reallocate(n);
  }
}

// Detaches a container without freeing it. The slot keeps its type but loses the pointer, and the
// parent link is cleared so that the container can be added elsewhere. Scalars and null objects
// give nullptr.
std::unique_ptr<TXJsonBaseObject> TXJsonBaseObject::TakeContainer(TJsonDataValue& V) {
  if ((V.FTyp == jdtArray || V.FTyp == jdtObject) && V.FValue.C) {
    std::unique_ptr<TXJsonBaseObject> c(V.FValue.C);
    V.FValue.C = nullptr;
    c->FParent = nullptr;
    return c;
  }
  return nullptr;
}

namespace {
std::unique_ptr<TXJsonBaseObject> NewContainer(bool IsArray) {
  if (IsArray) return std::make_unique<TXJsonArray>();
  return std::make_unique<TXJsonObject>();
}
}  // namespace

void TXJsonBaseObject::CopyFrom(const TXJsonBaseObject& Source) {
  // Explicit work list: deep trees are copied without recursion.
  std::vector<std::pair<const TXJsonBaseObject*, TXJsonBaseObject*>> work{{&Source, this}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    // Copies are added behind whatever the target already holds, hence the sum; callers here pass
    // a new, empty container.
    dst->FItems.reserve(dst->FItems.size() + src->FItems.size());
    if (!src->FIsArray) {
      auto& dn = static_cast<TXJsonObject*>(dst)->FNames;
      const auto& sn = static_cast<const TXJsonObject*>(src)->FNames;
      dn.AppendCopy(sn);
    }
    for (const auto& v : src->FItems) {
      TJsonDataValue& nv = dst->FItems.emplace_back();
      switch (v.FTyp) {
        case jdtString:
          nv.InitString(v.Str());
          break;
        case jdtArray:
        case jdtObject:
          if (v.FValue.C) {
            auto c = NewContainer(v.FTyp == jdtArray);
            c->FParent = dst;
            // The empty child is hung into the new tree first and filled when its pair leaves the
            // work list. It therefore has an owner from the start, and its address stays the same
            // however the item lists move.
            TXJsonBaseObject* raw = c.release();
            nv.AssignContainer(v.FTyp, raw);
            work.emplace_back(v.FValue.C, raw);
          } else {
            nv.AssignContainer(v.FTyp, nullptr);
          }
          break;
        default:
          nv.FTyp = v.FTyp;
          // Scalars travel as the 64 bits of L whatever their type, so numbers, dates and booleans
          // need no cases of their own.
          nv.FValue.L = v.FValue.L;
          break;
      }
    }
  }
}

std::unique_ptr<TXJsonBaseObject> TXJsonBaseObject::CloneBase() const {
  // The kind must equal this container's, because CopyFrom casts both sides to the type given by
  // the source.
  auto c = NewContainer(FIsArray);
  c->CopyFrom(*this);
  return c;
}

// ---------------------------------------------------------------------------
// TXJsonArray

const TJsonDataValue& TXJsonArray::Item(int Index) const {
  if (Index < 0 || Index >= Count()) RaiseIndex(Index);
  return FItems[static_cast<std::size_t>(Index)];
}

TJsonDataValue& TXJsonArray::Item(int Index) {
  if (Index < 0 || Index >= Count()) RaiseIndex(Index);
  return FItems[static_cast<std::size_t>(Index)];
}

void TXJsonArray::SetCapacity(int Value) { SetCapacityBase(Value); }

// Makes the array exactly Value long. Shrinking happens inside SetCapacityBase; growing from 2 to
// 5 adds three null objects, for which IsNull() is true.
void TXJsonArray::SetCount(int Value) {
  if (Value < 0) throw EListError("List count out of bounds (" + std::to_string(Value) + ")");
  SetCapacityBase(Value);
  while (Count() < Value) FItems.emplace_back().AssignContainer(jdtObject, nullptr);
}

TJsonDataValue& TXJsonArray::AppendSlot() {
  Grow();
  return FItems.emplace_back();
}

// Index may equal Count(), which appends. The returned reference lasts only until the list changes
// again, so callers assign to it at once.
TJsonDataValue& TXJsonArray::InsertSlot(int Index) {
  if (Index < 0 || Index > Count()) RaiseIndex(Index);
  Grow();
  return *FItems.emplace(FItems.begin() + Index);
}

void TXJsonArray::SetString(int Index, std::string Value) {
  TJsonDataValue& v = Item(Index);
  // Setting the same text again leaves the stored string untouched.
  if (v.FTyp == jdtString && v.Str() == Value) return;
  v.AssignString(Value);
}
// The indexed setters replace an existing element and raise for an index outside the list; they do
// not extend the array.
void TXJsonArray::SetInt(int Index, std::int32_t Value) { Item(Index).AssignScalar(jdtInt, Value); }
void TXJsonArray::SetLong(int Index, std::int64_t Value) { Item(Index).AssignScalar(jdtLong, Value); }
void TXJsonArray::SetULong(int Index, std::uint64_t Value) { Item(Index).AssignScalar(jdtULong, Value); }
void TXJsonArray::SetFloat(int Index, double Value) { Item(Index).AssignScalar(jdtFloat, Value); }
void TXJsonArray::SetDateTime(int Index, TDateTime Value) { Item(Index).AssignScalar(jdtDateTime, Value); }
void TXJsonArray::SetUtcDateTime(int Index, TDateTime Value) { Item(Index).AssignScalar(jdtUtcDateTime, Value); }
void TXJsonArray::SetBool(int Index, bool Value) { Item(Index).AssignScalar(jdtBool, Value); }
void TXJsonArray::SetArray(int Index, std::unique_ptr<TXJsonArray>&& Value) {
  StoreContainer(Item(Index), jdtArray, Value);
}
void TXJsonArray::SetObject(int Index, std::unique_ptr<TXJsonObject>&& Value) {
  StoreContainer(Item(Index), jdtObject, Value);
}

void TXJsonArray::Add(std::string Value) { AppendSlot().AssignString(Value); }
void TXJsonArray::Add(std::int32_t Value) { AppendSlot().AssignScalar(jdtInt, Value); }
void TXJsonArray::Add(std::int64_t Value) { AppendSlot().AssignScalar(jdtLong, Value); }
void TXJsonArray::Add(std::uint64_t Value) { AppendSlot().AssignScalar(jdtULong, Value); }
void TXJsonArray::Add(double Value) { AppendSlot().AssignScalar(jdtFloat, Value); }
void TXJsonArray::Add(bool Value) { AppendSlot().AssignScalar(jdtBool, Value); }
// Dates and floats are both read from FValue.F, so the tag given here is all that tells them apart
// later.
void TXJsonArray::AddDateTime(TDateTime Value) { AppendSlot().AssignScalar(jdtDateTime, Value); }
void TXJsonArray::AddUtcDateTime(TDateTime Value) { AppendSlot().AssignScalar(jdtUtcDateTime, Value); }

void TXJsonArray::Add(std::unique_ptr<TXJsonArray>&& Value) {
  TXJsonBaseObject* owned = Adopt(Value);  // checks before the slot exists
  AppendSlot().AssignContainer(jdtArray, owned);
}

void TXJsonArray::Add(std::unique_ptr<TXJsonObject>&& Value) {
  TXJsonBaseObject* owned = Adopt(Value);
  AppendSlot().AssignContainer(jdtObject, owned);
}

// The raw pointer is taken before ownership moves into the array. It stays usable until the
// element is removed or replaced, or the array is freed.
TXJsonArray* TXJsonArray::AddArray() {
  auto a = std::make_unique<TXJsonArray>();
  TXJsonArray* raw = a.get();
  Add(std::move(a));
  return raw;
}

TXJsonObject* TXJsonArray::AddObject() {
  auto o = std::make_unique<TXJsonObject>();
  TXJsonObject* raw = o.get();
  Add(std::move(o));
  return raw;
}

void TXJsonArray::Insert(int Index, std::string Value) { InsertSlot(Index).AssignString(Value); }
void TXJsonArray::Insert(int Index, std::int32_t Value) { InsertSlot(Index).AssignScalar(jdtInt, Value); }
void TXJsonArray::Insert(int Index, std::int64_t Value) { InsertSlot(Index).AssignScalar(jdtLong, Value); }
void TXJsonArray::Insert(int Index, std::uint64_t Value) { InsertSlot(Index).AssignScalar(jdtULong, Value); }
void TXJsonArray::Insert(int Index, double Value) { InsertSlot(Index).AssignScalar(jdtFloat, Value); }
void TXJsonArray::Insert(int Index, bool Value) { InsertSlot(Index).AssignScalar(jdtBool, Value); }
void TXJsonArray::InsertDateTime(int Index, TDateTime Value) { InsertSlot(Index).AssignScalar(jdtDateTime, Value); }
void TXJsonArray::InsertUtcDateTime(int Index, TDateTime Value) {
  InsertSlot(Index).AssignScalar(jdtUtcDateTime, Value);
}

void TXJsonArray::Insert(int Index, std::unique_ptr<TXJsonArray>&& Value) {
  // Checked before adoption: afterwards the container is held only by a raw pointer, and an index
  // error from InsertSlot would leave it without an owner.
  if (Index < 0 || Index > Count()) RaiseIndex(Index);
  TXJsonBaseObject* owned = Adopt(Value);
  InsertSlot(Index).AssignContainer(jdtArray, owned);
}

void TXJsonArray::InsertObject(int Index, std::unique_ptr<TXJsonObject>&& Value) {
  if (Index < 0 || Index >= Count()) RaiseIndex(Index);
  TXJsonBaseObject* owned = Adopt(Value);
  InsertSlot(Index).AssignContainer(jdtObject, owned);
}

TXJsonArray* TXJsonArray::InsertArray(int Index) {
  auto a = std::make_unique<TXJsonArray>();
  TXJsonArray* raw = a.get();
  Insert(Index, std::move(a));
  return raw;
}

TXJsonObject* TXJsonArray::InsertObject(int Index) {
  // Index equal to Count() is accepted and puts the new object at the end.
  if (Index < 0 || Index > Count()) RaiseIndex(Index);
  auto o = std::make_unique<TXJsonObject>();
  TXJsonObject* raw = o.get();
  TXJsonBaseObject* owned = Adopt(o);
  InsertSlot(Index).AssignContainer(jdtObject, owned);
  return raw;
}

void TXJsonArray::Delete(int Index) {
  // Called only for its bounds check, which must come before the iterator is formed.
  Item(Index);
  FItems.erase(FItems.begin() + Index);
}

// The container is taken out first because erasing the element would free it. The element is
// removed in any case, so extracting a number drops it and returns nullptr.
std::unique_ptr<TXJsonBaseObject> TXJsonArray::Extract(int Index) {
  auto c = TakeContainer(Item(Index));
  Delete(Index);
  return c;
}

std::unique_ptr<TXJsonArray> TXJsonArray::ExtractArray(int Index) {
  Item(Index).AsArray();  // raises for other kinds before anything changes
  auto c = Extract(Index);
  return std::unique_ptr<TXJsonArray>(static_cast<TXJsonArray*>(c.release()));
}

std::unique_ptr<TXJsonObject> TXJsonArray::ExtractObject(int Index) {
  // Raises for any value that is neither an object nor null, which also makes the downcast below
  // valid. A null element passes, is removed and gives nullptr.
  Item(Index).AsObject();
  auto c = Extract(Index);
  return std::unique_ptr<TXJsonObject>(static_cast<TXJsonObject*>(c.release()));
}

void TXJsonArray::Clear() { FItems.clear(); }

// Replaces the content with a deep copy. A null Source empties the array and also gives up its
// storage, whereas Clear() keeps the capacity for reuse.
void TXJsonArray::Assign(const TXJsonArray* Source) {
  if (!Source) {
    TItemList().swap(FItems);
    return;
  }
  if (Source == this) return;
  // Copy first: Source may live below this array.
  TXJsonArray copy;
  copy.CopyFrom(*Source);
  // Freeing the old content is possible only now: with Source being element 0 of this array,
  // clearing first would have destroyed what was to be copied.
  FItems.clear();
  FItems.swap(copy.FItems);
  // The swapped-in children still name the local copy as their parent, and it is about to be
  // destroyed, so they are linked to this array.
  for (auto& v : FItems)
    if ((v.FTyp == jdtArray || v.FTyp == jdtObject) && v.FValue.C) v.FValue.C->FParent = this;
}

std::unique_ptr<TXJsonArray> TXJsonArray::Clone() const {
  auto c = std::make_unique<TXJsonArray>();
  c->CopyFrom(*this);
  return c;
}

// ---------------------------------------------------------------------------
// TXJsonObject

void TXJsonObject::SetCapacity(int Value) { SetCapacityBase(Value); }

void TXJsonObject::CheckIndex(int Index) const {
  if (Index < 0 || Index >= Count()) RaiseIndex(Index);
}

// A linear scan, so lookups cost time in proportion to the member count. If several names are
// equal apart from ASCII case, the first one wins; -1 means not found.
int TXJsonObject::IndexOf(std::string_view Name) const {
  for (std::size_t i = 0; i < FNames.size(); ++i)
    if (SameNameAscii(FNames[i], Name)) return static_cast<int>(i);
  return -1;
}

// The pointer leads into FItems and is valid only until members are added or removed.
const TJsonDataValue* TXJsonObject::Find(std::string_view Name) const {
  int i = IndexOf(Name);
  return i < 0 ? nullptr : &FItems[static_cast<std::size_t>(i)];
}

// Does not look for an existing name, so callers search first. The name and its value are added
// together to keep the two lists in step.
TJsonDataValue& TXJsonObject::Append(std::string_view Name) {
  Grow();
  FNames.push_back(Name);
  return FItems.emplace_back();
}

// Gives the setters their create-or-replace behaviour. An existing member keeps its original
// spelling: after "ID" was added, setting "id" changes that member and leaves its name as it was.
TJsonDataValue& TXJsonObject::Slot(std::string_view Name) {
  int i = IndexOf(Name);
  if (i >= 0) return FItems[static_cast<std::size_t>(i)];
  return Append(Name);
}

// The typed getters return an empty or zero value for a missing name, without adding it. A member
// that exists but cannot be converted still raises.
std::string TXJsonObject::GetString(std::string_view Name) const {
  const TJsonDataValue* v = Find(Name);
  return v ? v->AsString() : std::string();
}
std::int32_t TXJsonObject::GetInt(std::string_view Name) const {
  const TJsonDataValue* v = Find(Name);
  return v ? v->AsInt() : 0;
}
std::int64_t TXJsonObject::GetLong(std::string_view Name) const {
  const TJsonDataValue* v = Find(Name);
  return v ? v->AsLong() : 0;
}
std::uint64_t TXJsonObject::GetULong(std::string_view Name) const {
  const TJsonDataValue* v = Find(Name);
  return v ? v->AsULong() : 0;
}
double TXJsonObject::GetFloat(std::string_view Name) const {
  const TJsonDataValue* v = Find(Name);
  return v ? v->AsFloat() : 0.0;
}
TDateTime TXJsonObject::GetDateTime(std::string_view Name) const {
  const TJsonDataValue* v = Find(Name);
  return v ? v->AsDateTime() : 0.0;
}
TDateTime TXJsonObject::GetUtcDateTime(std::string_view Name) const {
  const TJsonDataValue* v = Find(Name);
  return v ? v->AsUtcDateTime() : 0.0;
}
bool TXJsonObject::GetBool(std::string_view Name) const {
  const TJsonDataValue* v = Find(Name);
  return v ? v->AsBool() : false;
}

// Unlike the scalar getters, this adds an empty array when the name is missing, so a read can
// change the object. A member that exists but is null is left alone and gives nullptr.
TXJsonArray* TXJsonObject::GetArray(std::string_view Name) {
  if (const TJsonDataValue* v = Find(Name)) return v->AsArray();
  auto a = std::make_unique<TXJsonArray>();
  TXJsonArray* raw = a.get();
  TXJsonBaseObject* owned = Adopt(a);
  Append(Name).AssignContainer(jdtArray, owned);
  return raw;
}

// Creates a missing member in the same way as GetArray, so nested paths can be built by chaining
// calls. Check for nullptr where the member may be null.
TXJsonObject* TXJsonObject::GetObject(std::string_view Name) {
  if (const TJsonDataValue* v = Find(Name)) return v->AsObject();
  auto o = std::make_unique<TXJsonObject>();
  TXJsonObject* raw = o.get();
  TXJsonBaseObject* owned = Adopt(o);
  Append(Name).AssignContainer(jdtObject, owned);
  return raw;
}

// jdtNone stands for a missing name as well as an untyped null; a null object member reports
// jdtObject. IsNull() covers all three.
TJsonDataType TXJsonObject::GetType(std::string_view Name) const {
  const TJsonDataValue* v = Find(Name);
  return v ? v->Typ() : jdtNone;
}

bool TXJsonObject::IsNull(std::string_view Name) const {
  const TJsonDataValue* v = Find(Name);
  return !v || v->IsNull();
}

void TXJsonObject::SetString(std::string_view Name, std::string Value) {
  TJsonDataValue& v = Slot(Name);
  if (v.FTyp == jdtString && v.Str() == Value) return;
  v.AssignString(Value);
}
void TXJsonObject::SetInt(std::string_view Name, std::int32_t Value) { Slot(Name).AssignScalar(jdtInt, Value); }
void TXJsonObject::SetLong(std::string_view Name, std::int64_t Value) { Slot(Name).AssignScalar(jdtLong, Value); }
void TXJsonObject::SetULong(std::string_view Name, std::uint64_t Value) { Slot(Name).AssignScalar(jdtULong, Value); }
void TXJsonObject::SetFloat(std::string_view Name, double Value) { Slot(Name).AssignScalar(jdtFloat, Value); }
void TXJsonObject::SetDateTime(std::string_view Name, TDateTime Value) { Slot(Name).AssignScalar(jdtDateTime, Value); }
void TXJsonObject::SetUtcDateTime(std::string_view Name, TDateTime Value) {
  Slot(Name).AssignScalar(jdtUtcDateTime, Value);
}
void TXJsonObject::SetBool(std::string_view Name, bool Value) { Slot(Name).AssignScalar(jdtBool, Value); }

void TXJsonObject::SetArray(std::string_view Name, std::unique_ptr<TXJsonArray>&& Value) {
  int i = IndexOf(Name);
  // An existing member goes through StoreContainer, which also handles being given the very
  // container it already holds.
  if (i >= 0) return StoreContainer(FItems[static_cast<std::size_t>(i)], jdtArray, Value);
  TXJsonBaseObject* owned = Adopt(Value);  // checks before the member exists
  Append(Name).AssignContainer(jdtArray, owned);
}

void TXJsonObject::SetObject(std::string_view Name, std::unique_ptr<TXJsonObject>&& Value) {
  int i = IndexOf(Name);
  if (i >= 0) return StoreContainer(FItems[static_cast<std::size_t>(i)], jdtObject, Value);
  TXJsonBaseObject* owned = Adopt(Value);
  Append(Name).AssignContainer(jdtObject, owned);
}

// A missing name is ignored here, while Delete() raises for a bad index.
void TXJsonObject::Remove(std::string_view Name) {
  int i = IndexOf(Name);
  if (i >= 0) Delete(i);
}

// Removes the member even when its value is a scalar, in which case the result is nullptr, just as
// for a missing name.
std::unique_ptr<TXJsonBaseObject> TXJsonObject::Extract(std::string_view Name) {
  int i = IndexOf(Name);
  if (i < 0) return nullptr;
  auto c = TakeContainer(FItems[static_cast<std::size_t>(i)]);
  Delete(i);
  return c;
}

std::unique_ptr<TXJsonArray> TXJsonObject::ExtractArray(std::string_view Name) {
  if (const TJsonDataValue* v = Find(Name)) v->AsArray();  // raises before anything changes
  auto c = Extract(Name);
  return std::unique_ptr<TXJsonArray>(static_cast<TXJsonArray*>(c.release()));
}

std::unique_ptr<TXJsonObject> TXJsonObject::ExtractObject(std::string_view Name) {
  // Called only for its type check. A missing name skips it, and Extract then returns nullptr.
  if (const TJsonDataValue* v = Find(Name)) v->AsObject();
  auto c = Extract(Name);
  return std::unique_ptr<TXJsonObject>(static_cast<TXJsonObject*>(c.release()));
}

const std::string& TXJsonObject::GetName(int Index) const {
  CheckIndex(Index);
  return FNames[static_cast<std::size_t>(Index)];
}

const TJsonDataValue& TXJsonObject::GetItem(int Index) const {
  CheckIndex(Index);
  return FItems[static_cast<std::size_t>(Index)];
}

// Both lists lose the same position, so later members move down by one and still match their
// names.
void TXJsonObject::Delete(int Index) {
  CheckIndex(Index);
  FItems.erase(FItems.begin() + Index);
  FNames.erase(static_cast<std::size_t>(Index));
}

void TXJsonObject::Clear() {
  FItems.clear();
  FNames.clear();
}

// Works like the array version, with the names copied and swapped along with the values. The copy
// is finished before Clear(), since Source may be a descendant of this object.
void TXJsonObject::Assign(const TXJsonObject* Source) {
  if (!Source) {
    TItemList().swap(FItems);
    // Assigning null releases the storage of both lists, not just their content.
    FNames.Free();
    return;
  }
  if (Source == this) return;
  TXJsonObject copy;
  copy.CopyFrom(*Source);
  Clear();
  FItems.swap(copy.FItems);
  FNames.swap(copy.FNames);
  for (auto& v : FItems)
    if ((v.FTyp == jdtArray || v.FTyp == jdtObject) && v.FValue.C) v.FValue.C->FParent = this;
}

// The result shares no containers with this object, so either can be changed or freed without
// affecting the other.
std::unique_ptr<TXJsonObject> TXJsonObject::Clone() const {
  auto c = std::make_unique<TXJsonObject>();
  c->CopyFrom(*this);
  return c;
}
