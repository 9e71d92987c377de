#include "websockets/auth/qirCBOR.h"

#include <algorithm>
#include <limits>

#include "platform/runtime/Encoding.h"

namespace qir {

namespace {

[[noreturn]] void Fail(const char* reason) { throw TqirCBORException(std::string("Error: ") + reason); }

std::string NegativeText(uint64_t n) {
  // -1 - n; for n = 2^64 - 1 the magnitude does not fit 64 bits.
  if (n == std::numeric_limits<uint64_t>::max()) return "-18446744073709551616";
  return "-" + std::to_string(n + 1);
}

// Text that JSONEscapeString would give back unchanged: printable ASCII
// without quotation mark and backslash (nor "/" when escaping fully).
bool PlainJSONText(ByteSpan aText, bool aFull) {
  for (const uint8_t c : aText)
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || (aFull && c == '/')) return false;
  return true;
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
  return *FJSON;
}

void TqirCBOR::DoClear() { JSON().Clear(); }

TBytes TqirCBOR::RemainingBytes() const {
  if (DecodedBytes >= Bytes.size()) return {};
  return TBytes(Bytes.begin() + static_cast<std::ptrdiff_t>(DecodedBytes), Bytes.end());
}

std::string TqirCBOR::Decode(std::string_view aBase64Url) { return Decode(DecodeBase64Url(aBase64Url)); }

std::string TqirCBOR::Decode(ByteSpan aValue) {
  Bytes.assign(aValue.begin(), aValue.end());
  DecodedBytes = 0;
  TqirCBOR_Input input(Bytes);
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

void TqirCBOR::OpenContainer(uint64_t aSize, TqirJSONObjectType aType) {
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
  if (static_cast<int64_t>(doc.History.size()) >= MaxDepth) Fail("Nesting too deep");
  std::string name = std::move(top->Name);
  top->Name.clear();
  top->HasName = false;
  if (aType == qirjsotMap)
    doc.AddCBORMap(std::move(name), aSize);
  else
    doc.AddCBORArray(std::move(name), aSize);
}

std::string TqirCBOR::DoDecode(TqirCBOR_Input& aInput) {
  auto& doc = JSON();
  doc.History.clear();
  doc.Complete = false;
  if (aInput.Remaining() == 0) return doc.GetText();

  while (!doc.Complete) {
    const uint8_t initial = aInput.GetByte();
    const int major = initial >> 5;
    const int info = initial & 31;
    if (major == 7) Fail("Unsupported major type");
    uint64_t arg = info;
    int arg_bytes = 0;
    if (info >= 24 && info <= 27) {
      arg_bytes = 1 << (info - 24);
      switch (arg_bytes) {
        case 1:
          arg = aInput.GetByte();
          break;
        case 2:
          arg = aInput.GetShort();
          break;
        case 4:
          arg = aInput.GetInt();
          break;
        default:
          arg = aInput.GetLong();
          break;
      }
    } else if (info >= 28) {
      static const char* const kUnsupported[] = {
          "Unsupported integer type", "Unsupported integer type", "Unsupported bytes type", "Unsupported string type",
          "Unsupported array type",   "Unsupported map type",     "Unsupported tag type"};
      Fail(kUnsupported[major]);
    }

    switch (major) {
      case 0:
        DoAddValue(std::to_string(arg), qirJSONNumber);
        break;
      case 1:
        DoAddValue(NegativeText(arg), qirJSONNumber);
        break;
      case 2: {
        if (arg_bytes == 8) Fail("Extra long bytes");
        const ByteSpan bytes = aInput.GetBytes(arg);
        DoAddValue(EncodeBase64Url(bytes), qirJSONString);
        break;
      }
      case 3: {
        if (arg_bytes == 8) Fail("Extra long array");
        const ByteSpan bytes = aInput.GetBytes(arg);
        DoAddValue(PlainJSONText(bytes, doc.EscapeStrings) ? std::string(AsChars(bytes))
                                                           : JSONEscapeString(AsChars(bytes), doc.EscapeStrings),
                   qirJSONString);
        break;
      }
      case 4:
        if (arg_bytes == 8) Fail("Extra long array");
        // Every item takes at least one byte.
        if (arg > aInput.Remaining()) Fail("Unexpected end of data");
        OpenContainer(arg, qirjsotArray);
        break;
      case 5:
        if (arg_bytes == 8) Fail("Extra long map");
        if (arg > aInput.Remaining() / 2) Fail("Unexpected end of data");
        OpenContainer(arg, qirjsotMap);
        break;
      case 6:
        // A tag: the tagged item follows and is decoded as it is.
        break;
    }
  }
  doc.History.clear();
  return doc.GetTextFor(aInput.Data.size());
}

}  // namespace qir
