// The library's own small JSON model, used by its authentication, push and
// load-balancer code (separate from the gateway's document model).
//
// A document (TqirJSON) is an ordered list of named nodes (TqirObjectJSON);
// object and list nodes hold a child document. Scalars keep the text they
// were read with (or added with) and are written back as they are:
//   auto doc = GetJSONInstance();
//   doc->Read(R"({"a":1,"b":"x"})");
//   doc->AddPair("c", "text");          // quoted and escaped
//   doc->AddObject("d", R"({"e":2})");  // nested document, read from JSON
//   doc->GetText();                     // {"a":1,"b":"x","c":"text","d":{"e":2}}
//
// Reading is lenient and never raises: "#" comments to the end of the line,
// optional commas, true/false/null in any case, a leading "+" and leading
// zeros in numbers. Malformed input leaves the nodes read before the fault.
// Nesting deeper than MaxDepth counts as malformed.
//
// Stored values: a string node's value is the body of a JSON string (escape
// sequences kept, as between the quotes); a number node's value is its text;
// Booleans hold "true"/"false"; nulls read from text hold "null", added ones
// the empty text. What Text writes is always valid JSON.
//
// Not thread-safe: one thread at a time per document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace qir {

enum TqirJSONtype : uint8_t {
  qirJSONUndefined = 0,
  qirJSONObject = 1,
  qirJSONList = 2,
  qirJSONString = 3,
  qirJSONNumber = 4,
  qirJSONBoolean = 5,
  qirJSONNull = 6,
};

class TqirJSON;
class TqirObjectJSON;
// Documents and nodes are shared: a node still referenced after its document
// dropped it lives on until its last reference goes.
using IqirJSON = std::shared_ptr<TqirJSON>;
using IqirObjectJSON = std::shared_ptr<TqirObjectJSON>;

// Storage of a document's node list: from the blocks of the read that fills
// it, else from the heap. Stateless, so lists move between documents.
void* NodeListAllocate(size_t aBytes);
void NodeListFree(void* aPtr) noexcept;
template <class T>
struct NodeListAlloc {
  using value_type = T;
  NodeListAlloc() noexcept = default;
  template <class U>
  NodeListAlloc(const NodeListAlloc<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / 4 / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(NodeListAllocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) noexcept { NodeListFree(p); }
  friend bool operator==(const NodeListAlloc&, const NodeListAlloc&) noexcept { return true; }
};

// One node: name, type, value text, and for objects and lists the child
// document.
class TqirObjectJSON {
 public:
  TqirObjectJSON() noexcept {}  // user-provided: no zero-fill before the members are set
  virtual ~TqirObjectJSON() = default;
  TqirObjectJSON(const TqirObjectJSON&) = delete;
  TqirObjectJSON& operator=(const TqirObjectJSON&) = delete;

  // The child document, created when there is none; a node that is not a
  // list becomes an object node by this.
  IqirJSON GetJSONObject();
  void SetJSONObject(IqirJSON aValue) { FJSONObject = std::move(aValue); }
  TqirJSONtype GetJSONType() const { return FJSONType; }
  void SetJSONType(TqirJSONtype aValue) { FJSONType = aValue; }
  // The same operations on the child document (created when needed).
  IqirObjectJSON GetNode(std::string_view aName);
  void SetNode(std::string_view aName, IqirObjectJSON aValue);
  IqirObjectJSON GetItem(int i);
  void SetItem(int i, IqirObjectJSON aValue);
  // Object and list nodes: the child's JSON text; others: the stored value.
  std::string GetValue();
  // A plain store; for a string node the value is the body of a JSON string.
  void SetValue(std::string aValue) { FJSONValue = std::move(aValue); }
  // The child's node count; 0 without a child (none is created).
  int GetCount() const;
  const std::string& GetName() const { return FJSONName; }
  void SetName(std::string aValue) { FJSONName = std::move(aValue); }
  // Drops the child document; a later access creates an empty one.
  void Clear() { FJSONObject.reset(); }

 private:
  friend class TqirJSON;
  friend class JsonScanner;
  std::string FJSONName;
  TqirJSONtype FJSONType = qirJSONUndefined;
  std::string FJSONValue;
  IqirJSON FJSONObject;
};

// One document: an object, or an array when IsArray is set.
class TqirJSON {
 public:
  static constexpr int kDefaultMaxDepth = 64;

  TqirJSON() noexcept {}
  virtual ~TqirJSON();
  TqirJSON(const TqirJSON&) = delete;
  TqirJSON& operator=(const TqirJSON&) = delete;

  int GetCount() const { return static_cast<int>(FData.size()); }
  // Room for aCount nodes in all (no effect on the content).
  void Reserve(size_t aCount) { FData.reserve(aCount); }
  // The first node whose name equals aName exactly; null when none.
  IqirObjectJSON GetNode(std::string_view aName) const;
  // Puts aValue in the place of the first node named aName; nothing when none.
  void SetNode(std::string_view aName, IqirObjectJSON aValue);
  // Null (and nothing for SetItem) at or past Count; std::out_of_range for a
  // negative index.
  IqirObjectJSON GetItem(int i) const;
  void SetItem(int i, IqirObjectJSON aValue);
  bool GetIsArray() const { return FIsArray; }
  void SetIsArray(bool aValue) { FIsArray = aValue; }

  // Members. A name that exists already gets the new value and its type in
  // place (no second member); otherwise a node is appended. Names and string
  // values are escaped (fully when EscapeStrings is set, else only what JSON
  // requires), and strings are always written in quotes.
  IqirObjectJSON AddPair(std::string_view aName, std::string_view aValue);
  IqirObjectJSON AddPair(std::string_view aName, const char* aValue) {
    return AddPair(aName, std::string_view(aValue));
  }
  IqirObjectJSON AddPair(std::string_view aName, const std::string& aValue) {
    return AddPair(aName, std::string_view(aValue));
  }
  IqirObjectJSON AddPair(std::string_view aName, int32_t aValue);
  IqirObjectJSON AddPair(std::string_view aName, int64_t aValue);
  // Written in "%.15g" form with "." as separator; NaN and infinities as null.
  IqirObjectJSON AddPair(std::string_view aName, double aValue);
  IqirObjectJSON AddPair(std::string_view aName, bool aValue);
  // A null member.
  IqirObjectJSON AddPair(std::string_view aName);
  // The explicit ways to embed JSON: an object or list member whose content is
  // read from the JSON text aValue (leniently, as Read does).
  IqirObjectJSON AddObject(std::string_view aName, std::string_view aValue);
  IqirObjectJSON AddArray(std::string_view aName, std::string_view aValue);

  // Removes every node.
  void Clear();
  // Replaces the content with what the text holds: an array when its first
  // character is "[", else an object. Never raises for malformed JSON.
  void Read(std::string_view aText);
  // Compact JSON text: "{}" or "[]" when empty.
  std::string GetText() const;
  std::string Text() const { return GetText(); }

  // Appends one node as given (name and value already in stored form), with
  // no look-up of an existing name.
  IqirObjectJSON AppendNode(std::string aName, TqirJSONtype aType, std::string aValue);

  bool EscapeStrings = false;
  // Deepest nesting Read accepts (this document is level 1).
  int MaxDepth = kDefaultMaxDepth;

 protected:
  enum class NodeKind { String, Number, Boolean, Null, Object, List };
  // The body of every add: replaces an existing member's value or appends.
  // For String the value is plain text (escaped here); for Number its JSON
  // text; for Object and List the JSON text of the content.
  virtual IqirObjectJSON DoAddNode(std::string_view aName, std::string_view aValue, NodeKind aKind);
  // Serialises one node onto out.
  virtual void DoWriteNode(std::string& out, TqirObjectJSON& aNode, bool aInArray) const;
  // Escapes a name or string value by this document's setting.
  std::string EscapeText(std::string_view aText) const;

 private:
  friend class JsonScanner;
  void WriteTo(std::string& out, bool as_array) const;
  bool FIsArray = false;
  std::vector<IqirObjectJSON, NodeListAlloc<IqirObjectJSON>> FData;
};

// Escapes for a JSON string body: quotation mark, backslash and characters
// below 32 ("\b", "\t", "\n", "\f", "\r", else "\u00XX"); with aFull also "/"
// and every character from 128 up as "\uXXXX" (UTF-16 code units, upper-case
// hex). Invalid UTF-8 bytes become U+FFFD.
std::string JSONEscapeString(std::string_view aText, bool aFull);
// The body of a JSON string back to UTF-8 text: false (aText unspecified) on
// a malformed escape; a lone surrogate becomes U+FFFD.
bool JSONUnescapeString(std::string_view aBody, std::string& aText);

// A document without an owner, for short-lived use.
IqirJSON GetJSONInstance();
// Empties the document and drops this reference to it.
void FreeJSONInstance(IqirJSON& aJSON);

}  // namespace qir
