#include "websockets/auth/qirCBOR.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <typeinfo>

#include "platform/runtime/Crypto.h"
#include "platform/runtime/Encoding.h"

namespace qir {

namespace {

[[noreturn]] void Fail(const char* reason) { throw TqirCBORException(std::string("Error: ") + reason); }

void AppendDecimal(uint64_t n, std::string& out) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// Text that JSONEscapeString would give back unchanged: printable ASCII
// without quotation mark and backslash (nor "/" when escaping fully).
bool PlainJSONText(ByteSpan aText, bool aFull) {
  for (const uint8_t c : aText)
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || (aFull && c == '/')) return false;
  return true;
}

// One data item's head with its argument and, for byte and text strings,
// their bytes (a view into the input).
struct Item {
  int major;
  uint64_t arg;
  ByteSpan data;
};

// Reads one head (and a string's bytes), raising every error the head alone
// shows: major type 7, additional info 28 to 31, 8-byte lengths and counts,
// and lengths or counts that the bytes left cannot hold.
Item ReadItem(TqirCBOR_Input& aInput) {
  const uint8_t initial = aInput.GetByte();
  Item item{initial >> 5, uint64_t{initial & 31u}, {}};
  const int info = initial & 31;
  if (item.major == 7) Fail("Unsupported major type");
  int arg_bytes = 0;
  if (info >= 24 && info <= 27) {
    arg_bytes = 1 << (info - 24);
    switch (arg_bytes) {
      case 1:
        item.arg = aInput.GetByte();
        break;
      case 2:
        item.arg = aInput.GetShort();
        break;
      case 4:
        item.arg = aInput.GetInt();
        break;
      default:
        item.arg = aInput.GetLong();
        break;
    }
  } else if (info >= 28) {
    static const char* const kUnsupported[] = {
        "Unsupported integer type", "Unsupported integer type", "Unsupported bytes type", "Unsupported string type",
        "Unsupported array type",   "Unsupported map type",     "Unsupported tag type"};
    Fail(kUnsupported[item.major]);
  }
  switch (item.major) {
    case 2:
      if (arg_bytes == 8) Fail("Extra long bytes");
      item.data = aInput.GetBytes(item.arg);
      break;
    case 3:
      if (arg_bytes == 8) Fail("Extra long array");
      item.data = aInput.GetBytes(item.arg);
      break;
    case 4:
      if (arg_bytes == 8) Fail("Extra long array");
      // Every item takes at least one byte.
      if (item.arg > aInput.Remaining()) Fail("Unexpected end of data");
      break;
    case 5:
      if (arg_bytes == 8) Fail("Extra long map");
      if (item.arg > aInput.Remaining() / 2) Fail("Unexpected end of data");
      break;
  }
  return item;
}

// Appends a scalar's stored form: integers in decimal, byte strings as
// base64url, text strings as JSON string bodies (escaped by aEscape's rule).
void AppendScalar(const Item& aItem, bool aEscape, std::string& out) {
  switch (aItem.major) {
    case 0:
      AppendDecimal(aItem.arg, out);
      break;
    case 1:
      // -1 - n; for n = 2^64 - 1 the magnitude does not fit 64 bits.
      if (aItem.arg == std::numeric_limits<uint64_t>::max()) {
        out += "-18446744073709551616";
      } else {
        out += '-';
        AppendDecimal(aItem.arg + 1, out);
      }
      break;
    case 2:
      plat::base64url_append(AsChars(aItem.data), out);
      break;
    case 3:
      if (PlainJSONText(aItem.data, aEscape))
        out.append(AsChars(aItem.data));
      else
        out += JSONEscapeString(AsChars(aItem.data), aEscape);
      break;
  }
}

// Containers are given room for their announced items up to this many;
// more grow as they come.
constexpr uint64_t kReserveItems = 16;

}  // namespace

// ---- TqirCBOR_Input -----------------------------------------------------------

uint8_t TqirCBOR_Input::GetByte() { return GetBytes(1)[0]; }

uint16_t TqirCBOR_Input::GetShort() {
  const ByteSpan b = GetBytes(2);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint32_t TqirCBOR_Input::GetInt() {
  const ByteSpan b = GetBytes(4);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

uint64_t TqirCBOR_Input::GetLong() {
  const uint64_t high = GetInt();
  return high << 32 | GetInt();
}

ByteSpan TqirCBOR_Input::GetBytes(uint64_t aCount) {
  if (!HasBytes(aCount)) Fail("Unexpected end of data");
  const ByteSpan b = Data.subspan(Position, static_cast<size_t>(aCount));
  Position += static_cast<size_t>(aCount);
  return b;
}

// ---- TqirCBOR_JSON --------------------------------------------------------------

IqirObjectJSON TqirCBOR_JSON::PutMember(std::string aName, TqirJSONtype aType, std::string aValue) {
  TqirObjectJSON_CBOR* top = GetCurrentObject();
  TqirJSON& target = top ? *top->JSON : *this;
  const bool in_map = !top || top->_Type == qirjsotMap;
  if (in_map && target.GetNode(aName)) {
    auto node = std::make_shared<TqirObjectJSON>();
    node->SetName(aName);
    node->SetJSONType(aType);
    node->SetValue(std::move(aValue));
    target.SetNode(aName, node);
    return node;
  }
  return target.AppendNode(std::move(aName), aType, std::move(aValue));
}

void TqirCBOR_JSON::Open(std::string aName, uint64_t aSize, TqirJSONObjectType aType) {
  auto node = PutMember(std::move(aName), aType == qirjsotArray ? qirJSONList : qirJSONObject, {});
  TqirObjectJSON_CBOR entry;
  entry.JSON = node->GetJSONObject().get();
  entry.JSON->SetIsArray(aType == qirjsotArray);
  entry.JSON->Reserve(static_cast<size_t>(std::min(aSize, kReserveItems)));
  entry._Type = aType;
  entry.Count = entry.Remaining = aSize;
  History.push_back(std::move(entry));
  if (aSize == 0) {
    History.pop_back();
    DecObject();
  }
}

void TqirCBOR_JSON::AddCBORMap(std::string aName, uint64_t aSize) { Open(std::move(aName), aSize, qirjsotMap); }
void TqirCBOR_JSON::AddCBORArray(std::string aName, uint64_t aSize) { Open(std::move(aName), aSize, qirjsotArray); }

void TqirCBOR_JSON::AddCBORValue(std::string aName, std::string aValue, TqirJSONtype aType) {
  PutMember(std::move(aName), aType, std::move(aValue));
  DecObject();
}

void TqirCBOR_JSON::DecObject() {
  while (!History.empty()) {
    auto& top = History.back();
    if (top.Remaining > 0) --top.Remaining;
    if (top.Remaining > 0) return;
    History.pop_back();
    if (History.empty()) Complete = true;
    // The finished container is one value of its parent: go on counting.
  }
}

std::string TqirCBOR_JSON::GetTextFor(size_t aInputSize) const {
  // Byte strings grow by a third as base64url, and names and punctuation
  // add a little: one allocation for the usual item.
  std::string out;
  out.reserve(aInputSize / 3 * 4 + aInputSize / 2 + 16);
  const bool array = GetIsArray();
  out += array ? '[' : '{';
  bool first = true;
  for (int i = 0, n = GetCount(); i < n; ++i) {
    const auto node = GetItem(i);
    if (!node || node->GetJSONType() == qirJSONUndefined) continue;
    if (!first) out += ',';
    first = false;
    DoWriteNode(out, *node, array);
  }
  out += array ? ']' : '}';
  return out;
}

// ---- TqirCBOR --------------------------------------------------------------------

TqirCBOR_JSON& TqirCBOR::JSON() {
  if (!FJSON) FJSON = std::make_unique<TqirCBOR_JSON>();
  if (FDocumentPending) {
    FDocumentPending = false;
    TqirCBOR_Input input(FBytes);
    BuildDocument(input, FPendingMaxDepth);
  }
  return *FJSON;
}

void TqirCBOR::DoClear() {
  // A pending document is dropped unbuilt, in the state that building and
  // then emptying it would leave.
  const bool pending = FDocumentPending;
  FDocumentPending = false;
  auto& doc = JSON();
  doc.Clear();
  doc.SetIsArray(false);
  if (pending) {
    doc.History.clear();
    doc.Complete = true;
  }
}

TBytes TqirCBOR::RemainingBytes() const {
  if (DecodedBytes >= FBytes.size()) return {};
  return TBytes(FBytes.begin() + static_cast<std::ptrdiff_t>(DecodedBytes), FBytes.end());
}

std::string TqirCBOR::Decode(std::string_view aBase64Url) {
  if (FDocumentPending) JSON();  // the document of the last decode, before its bytes go
  FBytes = DecodeBase64Url(aBase64Url);
  return DecodeInput();
}

std::string TqirCBOR::Decode(ByteSpan aValue) {
  if (FDocumentPending) JSON();
  FBytes = TBytes(aValue.begin(), aValue.end());
  return DecodeInput();
}

std::string TqirCBOR::DecodeInput() {
  DecodedBytes = 0;
  TqirCBOR_Input input(FBytes);
  try {
    std::string text = DoDecode(input);
    DecodedBytes = input.Position;
    return text;
  } catch (...) {
    DecodedBytes = input.Position;
    throw;
  }
}

void TqirCBOR::DoAddValue(std::string aValue, TqirJSONtype aType) {
  auto& doc = JSON();
  TqirObjectJSON_CBOR* top = doc.GetCurrentObject();
  if (!top) {
    // A lone scalar as the whole item: nothing to add to the document.
    doc.Complete = true;
    return;
  }
  if (top->_Type == qirjsotMap && !top->HasName) {
    top->Name = std::move(aValue);
    top->HasName = true;
    return;
  }
  std::string name = std::move(top->Name);
  top->Name.clear();
  top->HasName = false;
  doc.AddCBORValue(std::move(name), std::move(aValue), aType);
}

void TqirCBOR::OpenContainer(uint64_t aSize, TqirJSONObjectType aType, int aMaxDepth) {
  auto& doc = JSON();
  TqirObjectJSON_CBOR* top = doc.GetCurrentObject();
  if (!top) {
    // The top-level container is the document itself.
    if (aType == qirjsotArray) doc.SetIsArray(true);
    if (aSize == 0) {
      doc.Complete = true;
      return;
    }
    doc.Reserve(static_cast<size_t>(doc.GetCount()) + static_cast<size_t>(std::min(aSize, kReserveItems)));
    if (doc.History.capacity() == 0) doc.History.reserve(4);
    TqirObjectJSON_CBOR entry;
    entry.JSON = &doc;
    entry._Type = aType;
    entry.Count = entry.Remaining = aSize;
    doc.History.push_back(std::move(entry));
    return;
  }
  if (top->_Type == qirjsotMap && !top->HasName) Fail("Unsupported map key");
  if (static_cast<int64_t>(doc.History.size()) >= aMaxDepth) Fail("Nesting too deep");
  std::string name = std::move(top->Name);
  top->Name.clear();
  top->HasName = false;
  if (aType == qirjsotMap)
    doc.AddCBORMap(std::move(name), aSize);
  else
    doc.AddCBORArray(std::move(name), aSize);
}

void TqirCBOR::BuildDocument(TqirCBOR_Input& aInput, int aMaxDepth) {
  auto& doc = JSON();
  doc.History.clear();
  doc.Complete = false;
  if (aInput.Remaining() == 0) return;

  while (!doc.Complete) {
    const Item item = ReadItem(aInput);
    switch (item.major) {
      case 0:
      case 1:
      case 2:
      case 3: {
        std::string value;
        AppendScalar(item, doc.EscapeStrings, value);
        DoAddValue(std::move(value), item.major < 2 ? qirJSONNumber : qirJSONString);
        break;
      }
      case 4:
        OpenContainer(item.arg, qirjsotArray, aMaxDepth);
        break;
      case 5:
        OpenContainer(item.arg, qirjsotMap, aMaxDepth);
        break;
      case 6:
        // A tag: the tagged item follows and is decoded as it is.
        break;
    }
  }
  doc.History.clear();
}

bool TqirCBOR::WriteText(TqirCBOR_Input& aInput, bool aEscape, std::string& aOut) const {
  // One open map or array; the document's own container is frames[0].
  struct Frame {
    uint64_t remaining;  // values still expected
    size_t keys_from;    // its keys in keys[keys_from, key_count)
    bool map;
    bool key_next;  // a map waiting for a key
    bool first;     // nothing written in it yet
  };
  // A map key as written: aOut[at, at + size).
  struct Key {
    size_t at;
    size_t size;
  };
  constexpr int kFrames = kDefaultMaxDepth;
  constexpr size_t kKeys = 64;
  Frame frames[kFrames];
  Key keys[kKeys];
  int depth = 0;
  size_t key_count = 0;

  const size_t size = aInput.Data.size();
  aOut.reserve(size / 3 * 4 + size / 2 + 16);
  for (;;) {
    const Item item = ReadItem(aInput);
    if (item.major == 6) continue;  // tags are skipped
    const bool container = item.major >= 4;
    const bool map = item.major == 5;
    if (depth == 0) {
      // A container at the top is the document; a lone scalar adds nothing.
      if (!container) {
        aOut = "{}";
        return true;
      }
      if (item.arg == 0) {
        aOut = map ? "{}" : "[]";
        return true;
      }
      aOut += map ? '{' : '[';
      frames[depth++] = Frame{item.arg, key_count, map, map, true};
      continue;
    }
    Frame& top = frames[depth - 1];
    if (top.key_next) {
      if (container) return false;
      if (!top.first) aOut += ',';
      top.first = false;
      aOut += '"';
      const size_t at = aOut.size();
      AppendScalar(item, aEscape, aOut);
      const size_t key_size = aOut.size() - at;
      // A repeated key keeps its first place with the last value: the
      // document does that.
      for (size_t k = top.keys_from; k < key_count; ++k)
        if (keys[k].size == key_size && aOut.compare(keys[k].at, key_size, aOut, at, key_size) == 0) return false;
      if (key_count == kKeys) return false;
      keys[key_count++] = Key{at, key_size};
      aOut += "\":";
      top.key_next = false;
      continue;
    }
    if (!top.map) {
      if (!top.first) aOut += ',';
      top.first = false;
    }
    if (container) {
      if (depth >= MaxDepth || depth == kFrames) return false;
      if (item.arg > 0) {
        aOut += map ? '{' : '[';
        frames[depth++] = Frame{item.arg, key_count, map, map, true};
        continue;
      }
      aOut += map ? "{}" : "[]";
    } else if (item.major >= 2) {
      aOut += '"';
      AppendScalar(item, aEscape, aOut);
      aOut += '"';
    } else {
      AppendScalar(item, aEscape, aOut);
    }
    // A value is complete: count it, closing each container it finishes
    // (a finished container is one value of its parent).
    for (;;) {
      Frame& f = frames[depth - 1];
      if (--f.remaining > 0) {
        f.key_next = f.map;
        break;
      }
      aOut += f.map ? '}' : ']';
      key_count = f.keys_from;
      if (--depth == 0) return true;
    }
  }
}

std::string TqirCBOR::DoDecode(TqirCBOR_Input& aInput) {
  // A plain decoder whose document is empty writes the text directly and
  // leaves the document to be built on demand. Anything else, and any item
  // WriteText declines or fails on, goes through the document, which then
  // raises the error in its own state.
  const bool empty_document = !FJSON || (FJSON->GetCount() == 0 && !FJSON->GetIsArray());
  if (typeid(*this) == typeid(TqirCBOR) && empty_document && aInput.Position == 0 && aInput.Remaining() > 0 &&
      aInput.Data.data() == FBytes.data() && aInput.Data.size() == FBytes.size()) {
    std::string text;
    bool written = false;
    try {
      written = WriteText(aInput, FJSON && FJSON->EscapeStrings, text);
    } catch (const TqirCBORException&) {
    }
    if (written) {
      FDocumentPending = true;
      FPendingMaxDepth = MaxDepth;
      return text;
    }
    aInput.Position = 0;
  }
  BuildDocument(aInput, MaxDepth);
  return JSON().GetTextFor(aInput.Data.size());
}

}  // namespace qir
