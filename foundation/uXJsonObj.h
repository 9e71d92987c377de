// JSON document model: a tree of TXJsonObject (ordered, possibly duplicate
// members) and TXJsonArray (ordered items) with tagged leaf values, its
// reader (UTF-8 and UTF-16 text) and its compact and indented writer.
//
//   auto doc = TXJsonBaseObject::ParseUtf8(text);        // nullptr for blank text
//   auto* obj = dynamic_cast<TXJsonObject*>(doc.get());
//   std::string id = obj->GetString("id");               // "" when missing
//   TXJsonObject req; req.SetString("type", "request");
//   std::string out = req.ToJSON();                      // compact
//
// Text convention (whole project): text is UTF-8 in std::string. UTF-16
// exists only at the UTF-16 reader entry points (std::u16string_view) and
// where a count of UTF-16 code units is asked for. Numbers are converted to
// and from text without the C locale ("." separator always).
//
// Ownership: a document owns its whole tree. Containers returned by
// GetArray/GetObject/AddArray/AddObject belong to their parent; those from
// Extract.../Clone/Parse... belong to the caller (std::unique_ptr). A
// container is adopted by at most one parent and never below itself.
//
// Not thread-safe: one document, one thread. The module-wide configuration
// is set at start-up and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/uXJsonObj_Pool.h"
#include "foundation/uXJsonObj_Variant.h"

// The runtime's conversion error (a text that is not a number or date, a
// number out of the requested range).
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The runtime's list error ("List index out of bounds (%d)").
class EListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The runtime's encoding error (bytes that decode to no text).
class EEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EJsonException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "Cannot cast %s into %s", "VarType %d is not supported".
class EJsonCastException : public EJsonException {
 public:
  using EJsonException::EJsonException;
};

// A syntax error; with Line > 0 the message ends in " (line, column)".
class EJsonParserException : public EJsonException {
 public:
  EJsonParserException(const std::string& Msg, std::int64_t Position, std::int64_t Column, std::int64_t Line);
  std::int64_t Column() const { return FColumn; }
  std::int64_t Position() const { return FPosition; }
  std::int64_t LineNum() const { return FLineNum; }

 private:
  std::int64_t FColumn;
  std::int64_t FPosition;
  std::int64_t FLineNum;
};

enum TJsonDataType : std::uint8_t {
  jdtNone,
  jdtString,
  jdtInt,
  jdtLong,
  jdtULong,
  jdtFloat,
  jdtDateTime,
  jdtUtcDateTime,
  jdtBool,
  jdtArray,
  jdtObject
};

// "null", "String", "Integer", ... as used in cast messages.
const char* JsonDataTypeName(TJsonDataType Typ);

struct TJsonSerializationConfig {
  std::string LineBreak = "\n";
  char IndentChar = '\t';
  bool UseUtcTime = true;
  bool NullConvertsToValueTypes = false;
};

// Module-wide; change only before any document is used.
extern TJsonSerializationConfig JsonSerializationConfig;

// Nesting limit of the reader: deeper input raises EJsonParserException.
inline constexpr int JsonMaxDepth = 512;

enum class TJsonEncoding { UTF8, UTF16LE, UTF16BE, ANSI };

using TJsonReaderProgressProc = void (*)(void* Data, int Percentage, std::int64_t Position, std::int64_t Size);

struct TJsonReaderProgressRec {
  void* Data = nullptr;
  // Bytes between calls; 0: whenever the percentage changes; < 0: never.
  std::int64_t Threshold = 0;
  TJsonReaderProgressProc Progress = nullptr;

  static TJsonReaderProgressRec Init(void* AData, TJsonReaderProgressProc AProgress, std::int64_t AThreshold = 0) {
    return TJsonReaderProgressRec{AData, AThreshold, AProgress};
  }
};

class TXJsonArray;
class TXJsonObject;
class TXJsonBaseObject;
class TJsonOutputWriter;
class TJsonDataValueHelper;
class TXJsonArrayEnumerator;
class TXJsonObjectEnumerator;
struct TJsonClassInfo;

// "Invalid JSON path "%s"", "JSON path contains null value ("%s")",
// "JSON path index out of bounds (%d) "%s"".
class EJsonPathException : public EJsonException {
 public:
  using EJsonException::EJsonException;
};

// One stored value. Strings are held inline; containers are owned.
class TJsonDataValue {
 public:
  TJsonDataValue() noexcept : FTyp(jdtNone) { FValue.L = 0; }
  TJsonDataValue(TJsonDataValue&& Other) noexcept : FTyp(Other.FTyp) { TakeFrom(Other); }
  TJsonDataValue& operator=(TJsonDataValue&& Other) noexcept {
    if (this != &Other) {
      Release();
      FTyp = Other.FTyp;
      TakeFrom(Other);
    }
    return *this;
  }
  TJsonDataValue(const TJsonDataValue&) = delete;
  TJsonDataValue& operator=(const TJsonDataValue&) = delete;
  ~TJsonDataValue() { Release(); }

  TJsonDataType Typ() const { return FTyp; }
  // jdtNone, or an object-kind value without object (JSON null).
  bool IsNull() const;

  // Conversions (the cast table): raise EJsonCastException or EConvertError.
  std::string AsString() const;
  std::int32_t AsInt() const;
  std::int64_t AsLong() const;
  std::uint64_t AsULong() const;
  double AsFloat() const;
  TDateTime AsDateTime() const;
  TDateTime AsUtcDateTime() const;
  bool AsBool() const;
  // The container, nullptr for null; any other kind raises the cast error.
  TXJsonArray* AsArray() const;
  TXJsonObject* AsObject() const;
  // The matching variant kind; a UTC date-time comes back as a local date,
  // a null as TJsonNull. An array raises "VarType 8192 is not supported",
  // an object "VarType 73 is not supported".
  TJsonVariant AsVariant() const;
  // The value a variant is stored as: strings, integers (8 to 32 bits
  // signed, 8 and 16 bits unsigned: Integer; unsigned 32 and signed 64 bits:
  // Long; unsigned 64 bits: ULong), floats and currency (Float), dates
  // (DateTime), Booleans; empty and null give a null. Other kinds raise
  // EJsonCastException "VarType %d is not supported".
  static TJsonDataValue FromVariant(const TJsonVariant& Value);

 private:
  friend class TXJsonBaseObject;
  friend class TXJsonArray;
  friend class TXJsonObject;
  friend class TJsonOutputWriter;
  friend class TJsonReader;
  friend class TJsonDataValueHelper;

  union Payload {
    Payload() : L(0) {}
    ~Payload() {}
    std::string S;
    std::int32_t I;
    std::int64_t L;
    std::uint64_t U;
    double F;  // float and both date-time kinds
    bool B;
    TXJsonBaseObject* C;  // owned array or object, or nullptr (null)
  } FValue;
  TJsonDataType FTyp;

  void Release() noexcept {
    if (FTyp == jdtString)
      FValue.S.~basic_string();
    else if ((FTyp == jdtArray || FTyp == jdtObject) && FValue.C)
      FreeContainer();
    FTyp = jdtNone;
    FValue.L = 0;
  }
  void FreeContainer() noexcept;
  // FTyp is set already; Other is left empty.
  void TakeFrom(TJsonDataValue& Other) noexcept {
    if (FTyp == jdtString) {
      new (&FValue.S) std::string(std::move(Other.FValue.S));
      Other.FValue.S.~basic_string();
    } else {
      FValue.L = Other.FValue.L;
    }
    Other.FTyp = jdtNone;
    Other.FValue.L = 0;
  }
  [[noreturn]] void CastError(TJsonDataType Requested) const;
  // Containers stored here are owned; the caller has set their parent.
  void AssignString(std::string&& Value) {
    if (FTyp == jdtString) {
      FValue.S = std::move(Value);
      return;
    }
    Release();
    new (&FValue.S) std::string(std::move(Value));
    FTyp = jdtString;
  }
  // Only into an empty value (jdtNone).
  void InitString(std::string_view Value) {
    new (&FValue.S) std::string(Value);
    FTyp = jdtString;
  }
  void AssignContainer(TJsonDataType Typ, TXJsonBaseObject* Owned) {
    Release();
    FTyp = Typ;
    FValue.C = Owned;
  }
  template <class T>
  void AssignScalar(TJsonDataType Typ, T Value) {
    Release();
    FTyp = Typ;
    if constexpr (std::is_same_v<T, std::int32_t>)
      FValue.I = Value;
    else if constexpr (std::is_same_v<T, std::int64_t>)
      FValue.L = Value;
    else if constexpr (std::is_same_v<T, std::uint64_t>)
      FValue.U = Value;
    else if constexpr (std::is_same_v<T, double>)
      FValue.F = Value;
    else
      FValue.B = Value;
  }
  std::int64_t IntegerOf(TJsonDataType Requested, int Bits) const;
};

class TXJsonBaseObject {
 public:
  TXJsonBaseObject(const TXJsonBaseObject&) = delete;
  TXJsonBaseObject& operator=(const TXJsonBaseObject&) = delete;
  // Frees the whole tree without recursion.
  virtual ~TXJsonBaseObject();
  // Containers made during a parse come from its pool (uXJsonObj_Pool.h).
  static void* operator new(std::size_t N) { return xjson::PoolAllocate(N); }
  static void operator delete(void* P) noexcept { xjson::PoolFree(P); }

  // The container that owns this one, or nullptr.
  TXJsonBaseObject* Parent() const { return FParent; }
  bool IsArray() const { return FIsArray; }

  // Writes this container through the output writer (no recursion).
  void WriteTo(TJsonOutputWriter& Writer) const;
  std::unique_ptr<TXJsonBaseObject> CloneBase() const;

  // Parsing. nullptr for no text or blank text; an array when the first
  // non-blank character is "[", else an object. Errors raise
  // EJsonParserException; nothing is leaked.
  // Len -1: up to the first zero byte.
  static std::unique_ptr<TXJsonBaseObject> ParseUtf8Bytes(const char* S, std::ptrdiff_t Len = -1,
                                                          const TJsonReaderProgressRec* AProgress = nullptr);
  static std::unique_ptr<TXJsonBaseObject> ParseUtf8(std::string_view S,
                                                     const TJsonReaderProgressRec* AProgress = nullptr);
  static std::unique_ptr<TXJsonBaseObject> Parse(std::u16string_view S,
                                                 const TJsonReaderProgressRec* AProgress = nullptr);
  // Len -1: up to the first zero character.
  static std::unique_ptr<TXJsonBaseObject> Parse(const char16_t* S, std::ptrdiff_t Len,
                                                 const TJsonReaderProgressRec* AProgress = nullptr);
  // ByteCount -1: the rest. No encoding means UTF-8.
  static std::unique_ptr<TXJsonBaseObject> Parse(const std::vector<std::uint8_t>& Bytes,
                                                 std::optional<TJsonEncoding> Encoding = std::nullopt,
                                                 std::ptrdiff_t ByteIndex = 0,
                                                 const TJsonReaderProgressRec* AProgress = nullptr,
                                                 std::ptrdiff_t ByteCount = -1);
  static std::unique_ptr<TXJsonBaseObject> ParseFromFile(const std::string& FileName, bool Utf8WithoutBOM = true,
                                                         const TJsonReaderProgressRec* AProgress = nullptr);
  static std::unique_ptr<TXJsonBaseObject> ParseFromStream(std::istream& Stream,
                                                           std::optional<TJsonEncoding> Encoding = std::nullopt,
                                                           bool Utf8WithoutBOM = true,
                                                           const TJsonReaderProgressRec* AProgress = nullptr);

  // Clear this container and fill it; the text must hold the same kind.
  // On error the container is left partly filled.
  void FromUtf8JSON(std::string_view S, const TJsonReaderProgressRec* AProgress = nullptr);
  void FromJSON(std::u16string_view S, const TJsonReaderProgressRec* AProgress = nullptr);
  void LoadFromFile(const std::string& FileName, bool Utf8WithoutBOM = true,
                    const TJsonReaderProgressRec* AProgress = nullptr);
  void LoadFromStream(std::istream& Stream, std::optional<TJsonEncoding> Encoding = std::nullopt,
                      bool Utf8WithoutBOM = true, const TJsonReaderProgressRec* AProgress = nullptr);

  // Writing. Text is UTF-8; indented text ends with a line break.
  std::string ToJSON(bool Compact = true) const;
  std::string ToString() const { return ToJSON(true); }
  std::string ToUtf8JSON(bool Compact = true) const { return ToJSON(Compact); }
  void ToUtf8JSON(std::vector<std::uint8_t>& Bytes, bool Compact = true) const;
  // With Utf8WithoutBOM false or a non-UTF-8 encoding, the encoding's
  // byte-order mark (if any) goes first; no encoding then means ANSI.
  void SaveToStream(std::ostream& Stream, bool Compact = true, std::optional<TJsonEncoding> Encoding = std::nullopt,
                    bool Utf8WithoutBOM = true) const;
  void SaveToFile(const std::string& FileName, bool Compact = true,
                  std::optional<TJsonEncoding> Encoding = std::nullopt, bool Utf8WithoutBOM = true) const;
  // Indented text, one entry per line, without line breaks.
  void SaveToLines(std::vector<std::string>& Lines) const;

  // YAML (uJsonYaml): this document (an object) as YAML with an indent of
  // 2; a document read from YAML (blank YAML gives an empty object).
  std::string ToYaml() const;
  static std::unique_ptr<TXJsonBaseObject> parseYaml(std::u16string_view S);
  static std::unique_ptr<TXJsonBaseObject> parseUTF8Yaml(const char* S);
  static std::unique_ptr<TXJsonBaseObject> parseUTF8Yaml(const std::string& S);

  // Date texts. Out-of-range or non-finite values raise EConvertError.
  static std::string UtcDateTimeToJSON(TDateTime UtcDateTime);
  static std::string DateTimeToJSON(TDateTime Value, bool UseUtcTime);
  // 0 for text of another shape; an impossible date raises EConvertError.
  static TDateTime JSONToDateTime(std::string_view Value, bool ConvertToLocalTime = true);

 protected:
  explicit TXJsonBaseObject(bool AIsArray) : FIsArray(AIsArray) {}

  using TItemList = std::vector<TJsonDataValue, xjson::TPoolAllocator<TJsonDataValue>>;
  using TNameList = std::vector<std::string, xjson::TPoolAllocator<std::string>>;
  // Values of this container, in order (objects keep names in parallel).
  TItemList FItems;

  // Checks and takes over a container handed in by a caller (nullptr stays
  // nullptr). A container that already has a parent is owned elsewhere: the
  // passed pointer is released (not freed) and EJsonException raised. A
  // container that is this one or above it raises and stays with the caller.
  template <class T>
  TXJsonBaseObject* Adopt(std::unique_ptr<T>& Value) {
    if (!Value) return nullptr;
    CheckAdoptable(Value.get(), [&] { (void)Value.release(); });
    Value->FParent = this;
    return Value.release();
  }
  template <class F>
  void CheckAdoptable(TXJsonBaseObject* Child, F ReleaseFalseOwner) {
    if (Child->FParent) {
      ReleaseFalseOwner();
      RaiseHasParent();
    }
    if (Child == this) RaiseCycle();
    // Only a root with contents can be above this container.
    if (!Child->FItems.empty())
      for (const TXJsonBaseObject* p = FParent; p; p = p->FParent)
        if (p == Child) RaiseCycle();
  }
  [[noreturn]] static void RaiseHasParent();
  [[noreturn]] static void RaiseCycle();
  // Stores a caller's container in a slot of this container (Typ: jdtArray
  // or jdtObject); the same container already there changes nothing.
  template <class T>
  void StoreContainer(TJsonDataValue& Slot, TJsonDataType Typ, std::unique_ptr<T>& Value);
  // Appends room for one more value following the growth rule.
  void Grow();
  void SetCapacityBase(int Value);
  // Hands the container of a value over to the caller.
  static std::unique_ptr<TXJsonBaseObject> TakeContainer(TJsonDataValue& V);
  void CopyFrom(const TXJsonBaseObject& Source);

 private:
  friend class TJsonReader;
  friend class TJsonOutputWriter;
  friend class TJsonDataValue;
  friend class TXJsonArray;
  friend class TXJsonObject;
  friend class TJsonDataValueHelper;
  TXJsonBaseObject* FParent = nullptr;
  bool FIsArray;
};

class TXJsonArray : public TXJsonBaseObject {
 public:
  TXJsonArray() : TXJsonBaseObject(true) {}

  int Count() const { return static_cast<int>(FItems.size()); }
  // Capacity := Value; new items are nulls, items beyond are freed.
  void SetCount(int Value);
  int Capacity() const { return static_cast<int>(FItems.capacity()); }
  void SetCapacity(int Value);

  std::string GetString(int Index) const { return Item(Index).AsString(); }
  std::int32_t GetInt(int Index) const { return Item(Index).AsInt(); }
  std::int64_t GetLong(int Index) const { return Item(Index).AsLong(); }
  std::uint64_t GetULong(int Index) const { return Item(Index).AsULong(); }
  double GetFloat(int Index) const { return Item(Index).AsFloat(); }
  TDateTime GetDateTime(int Index) const { return Item(Index).AsDateTime(); }
  TDateTime GetUtcDateTime(int Index) const { return Item(Index).AsUtcDateTime(); }
  bool GetBool(int Index) const { return Item(Index).AsBool(); }
  TXJsonArray* GetArray(int Index) const { return Item(Index).AsArray(); }
  TXJsonObject* GetObject(int Index) const { return Item(Index).AsObject(); }
  TJsonDataType GetType(int Index) const { return Item(Index).Typ(); }
  const TJsonDataValue& GetItem(int Index) const { return Item(Index); }
  bool IsNull(int Index) const { return Item(Index).IsNull(); }
  TJsonVariant GetVariant(int Index) const { return Item(Index).AsVariant(); }

  void SetString(int Index, std::string Value);
  void SetInt(int Index, std::int32_t Value);
  void SetLong(int Index, std::int64_t Value);
  void SetULong(int Index, std::uint64_t Value);
  void SetFloat(int Index, double Value);
  void SetDateTime(int Index, TDateTime Value);
  void SetUtcDateTime(int Index, TDateTime Value);
  void SetBool(int Index, bool Value);
  void SetArray(int Index, std::unique_ptr<TXJsonArray>&& Value);
  void SetObject(int Index, std::unique_ptr<TXJsonObject>&& Value);
  // Variants as TJsonDataValue::FromVariant stores them; a kind that cannot
  // be stored raises and leaves the array unchanged.
  void SetVariant(int Index, const TJsonVariant& Value);

  void Add(std::string Value);
  void Add(const char* Value) { Add(std::string(Value)); }
  void Add(std::int32_t Value);
  void Add(std::int64_t Value);
  void Add(std::uint64_t Value);
  void Add(double Value);
  void Add(bool Value);
  // nullptr adds a null.
  void Add(std::unique_ptr<TXJsonArray>&& Value);
  void Add(std::unique_ptr<TXJsonObject>&& Value);
  void Add(const TJsonVariant& Value);
  void AddDateTime(TDateTime Value);
  void AddUtcDateTime(TDateTime Value);
  TXJsonArray* AddArray();
  TXJsonObject* AddObject();

  // 0 <= Index <= Count; the rest shifts up.
  void Insert(int Index, std::string Value);
  void Insert(int Index, const char* Value) { Insert(Index, std::string(Value)); }
  void Insert(int Index, std::int32_t Value);
  void Insert(int Index, std::int64_t Value);
  void Insert(int Index, std::uint64_t Value);
  void Insert(int Index, double Value);
  void Insert(int Index, bool Value);
  void Insert(int Index, std::unique_ptr<TXJsonArray>&& Value);
  void Insert(int Index, const TJsonVariant& Value);
  void InsertDateTime(int Index, TDateTime Value);
  void InsertUtcDateTime(int Index, TDateTime Value);
  TXJsonArray* InsertArray(int Index);
  TXJsonObject* InsertObject(int Index);
  // Only existing indexes.
  void InsertObject(int Index, std::unique_ptr<TXJsonObject>&& Value);

  void Delete(int Index);
  // The item's container (or nullptr for a null or a scalar, which is freed).
  std::unique_ptr<TXJsonBaseObject> Extract(int Index);
  std::unique_ptr<TXJsonArray> ExtractArray(int Index);
  std::unique_ptr<TXJsonObject> ExtractObject(int Index);
  void Clear();
  // Deep copy; nullptr empties this array and frees its storage.
  void Assign(const TXJsonArray* Source);
  std::unique_ptr<TXJsonArray> Clone() const;

  // Value proxies (uXJsonObj_Values.h): bound to the item at Index.
  TJsonDataValueHelper GetValue(int Index);
  TJsonDataValueHelper operator[](int Index);
  void SetValue(int Index, const TJsonDataValueHelper& Value);
  TXJsonArrayEnumerator GetEnumerator();
  TXJsonArrayEnumerator begin();
  TXJsonArrayEnumerator end();

 private:
  friend class TJsonDataValueHelper;
  const TJsonDataValue& Item(int Index) const;
  TJsonDataValue& Item(int Index);
  TJsonDataValue& InsertSlot(int Index);
  friend class TJsonReader;
  TJsonDataValue& AppendSlot();
};

class TXJsonObject : public TXJsonBaseObject {
 public:
  TXJsonObject() : TXJsonBaseObject(false) {}

  int Count() const { return static_cast<int>(FItems.size()); }
  int Capacity() const { return static_cast<int>(FItems.capacity()); }
  void SetCapacity(int Value);

  // Members by name: first match, ASCII letter case ignored.
  // Missing members give "", 0, 0.0 or false and add nothing.
  std::string GetString(std::string_view Name) const;
  std::int32_t GetInt(std::string_view Name) const;
  std::int64_t GetLong(std::string_view Name) const;
  std::uint64_t GetULong(std::string_view Name) const;
  double GetFloat(std::string_view Name) const;
  TDateTime GetDateTime(std::string_view Name) const;
  TDateTime GetUtcDateTime(std::string_view Name) const;
  bool GetBool(std::string_view Name) const;
  // A missing member is added as a new empty container; a null gives nullptr.
  TXJsonArray* GetArray(std::string_view Name);
  TXJsonObject* GetObject(std::string_view Name);
  TJsonDataType GetType(std::string_view Name) const;
  bool IsNull(std::string_view Name) const;
  bool Contains(std::string_view Name) const { return IndexOf(Name) >= 0; }
  int IndexOf(std::string_view Name) const;

  // Replace the first member of that name, or append one under Name.
  void SetString(std::string_view Name, std::string Value);
  void SetString(std::string_view Name, const char* Value) { SetString(Name, std::string(Value)); }
  void SetInt(std::string_view Name, std::int32_t Value);
  void SetLong(std::string_view Name, std::int64_t Value);
  void SetULong(std::string_view Name, std::uint64_t Value);
  void SetFloat(std::string_view Name, double Value);
  void SetDateTime(std::string_view Name, TDateTime Value);
  void SetUtcDateTime(std::string_view Name, TDateTime Value);
  void SetBool(std::string_view Name, bool Value);
  // nullptr stores a null.
  void SetArray(std::string_view Name, std::unique_ptr<TXJsonArray>&& Value);
  void SetObject(std::string_view Name, std::unique_ptr<TXJsonObject>&& Value);

  void Remove(std::string_view Name);
  std::unique_ptr<TXJsonBaseObject> Extract(std::string_view Name);
  std::unique_ptr<TXJsonArray> ExtractArray(std::string_view Name);
  std::unique_ptr<TXJsonObject> ExtractObject(std::string_view Name);

  const std::string& GetName(int Index) const;
  const TJsonDataValue& GetItem(int Index) const;
  void Delete(int Index);
  void Clear();
  void Assign(const TXJsonObject* Source);
  std::unique_ptr<TXJsonObject> Clone() const;

  // Value proxies (uXJsonObj_Values.h): the first member of that name (ASCII
  // case ignored), or a pending proxy that appends the member on first write.
  TJsonDataValueHelper GetValue(std::string_view Name);
  TJsonDataValueHelper operator[](std::string_view Name);
  void SetValue(std::string_view Name, const TJsonDataValueHelper& Value);
  TXJsonObjectEnumerator GetEnumerator();
  TXJsonObjectEnumerator begin();
  TXJsonObjectEnumerator end();

  // Paths: names separated by ".", array items by "[n]"; names compare
  // exactly (case-sensitive). Reading creates the objects and arrays along
  // the path but not the last member. Errors raise EJsonPathException.
  TJsonDataValueHelper GetPath(std::string_view NamePath);
  void SetPath(std::string_view NamePath, const TJsonDataValueHelper& Value);

  // Object mapping (uXJsonObj_Mapping.h) through a class's declared
  // property list (a static JsonTypeInfo()); a class without one raises
  // EJsonException "Class "..." doesn't have type information.".
  template <class T>
  void FromSimpleObject(const T& AObject, bool ALowerCamelCase = false);
  template <class T>
  void ToSimpleObject(T& AObject, bool ACaseSensitive = true) const;
  void FromSimpleObject(const TJsonClassInfo* Info, std::string_view ClassName, const void* AObject,
                        bool ALowerCamelCase);
  void ToSimpleObject(const TJsonClassInfo* Info, std::string_view ClassName, void* AObject, bool ACaseSensitive) const;

 private:
  friend class TJsonDataValueHelper;
  friend class TXJsonBaseObject;
  friend class TJsonReader;
  friend class TJsonOutputWriter;
  TNameList FNames;

  void CheckIndex(int Index) const;
  // Slot of the first member Name, appended when missing.
  TJsonDataValue& Slot(std::string_view Name);
  const TJsonDataValue* Find(std::string_view Name) const;
  TJsonDataValue& Append(std::string Name);
};

#include "foundation/uXJsonObj_Values.h"
#include "foundation/uXJsonObj_Mapping.h"
