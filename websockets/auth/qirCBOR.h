// CBOR (RFC 8949) to JSON, for the structures WebAuthn hands over: the
// attestation object, COSE keys and authenticator extensions.
//
//   TqirCBOR cbor;
//   std::string json = cbor.Decode(bytes);   // {"fmt":"none","attStmt":{},...}
//   cbor.DecodedBytes;                       // bytes the first item used
//   cbor.RemainingBytes();                   // what follows it
//
// One call decodes one data item: a top-level map becomes the document's
// members, a top-level array makes the document an array; nested maps and
// arrays become nested objects and arrays. Map keys become member names
// (integers in decimal, byte strings as base64url); integers are written in
// decimal (the full 64-bit range), byte strings as base64url text without
// padding, text strings as escaped UTF-8. Tags are skipped. Floats, simple
// values and indefinite lengths are refused.
//
// Errors: TqirCBORException with "Error: <reason>"; truncated input, lengths
// or counts beyond the bytes left, and nesting deeper than MaxDepth included.
// Nothing is allocated for a length before it is checked against the input.
//
// Decode writes the text straight from the bytes when the document is empty;
// the document behind JSON() is then built from the same bytes the first time
// it is asked for (or before the next Decode adds to it). A derived decoder
// always builds the document, so that its overrides see every item.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/protocol/qirJSON.h"

namespace qir {

class TqirCBORException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bounds-checked big-endian reader over the input; every read past the end
// throws TqirCBORException ("Error: Unexpected end of data").
class TqirCBOR_Input {
 public:
  explicit TqirCBOR_Input(ByteSpan aData) : Data(aData) {}
  bool HasBytes(uint64_t aCount) const { return aCount <= Data.size() - Position; }
  uint64_t Remaining() const { return Data.size() - Position; }
  uint8_t GetByte();
  uint16_t GetShort();
  uint32_t GetInt();
  uint64_t GetLong();
  // The next aCount bytes, as a view into Data.
  ByteSpan GetBytes(uint64_t aCount);

  ByteSpan Data;
  size_t Position = 0;
};

enum TqirJSONObjectType : uint8_t { qirjsotMap = 0, qirjsotArray = 1 };

// One open container on the decoder's stack.
struct TqirObjectJSON_CBOR {
  // The container's document: the output itself at the top, else the child
  // of a node in the output tree (owned by the tree; only ancestors of the
  // current position are on the stack, so it outlives its entry).
  TqirJSON* JSON = nullptr;
  TqirJSONObjectType _Type = qirjsotMap;
  uint64_t Count = 0;      // items (arrays) or pairs (maps) announced
  uint64_t Remaining = 0;  // values still expected
  bool HasName = false;    // a map key has been read and waits for its value
  std::string Name;        // that key, as a member name
};

// The output document of the decoder, with its stack of open containers.
class TqirCBOR_JSON : public TqirJSON {
 public:
  // Opens a map or array as member aName of the current container (the
  // document itself when the stack is empty) and pushes it.
  void AddCBORMap(std::string aName, uint64_t aSize);
  void AddCBORArray(std::string aName, uint64_t aSize);
  // Adds a scalar (kind String: stored-form text; Number: decimal text) to the
  // current container, then counts it.
  void AddCBORValue(std::string aName, std::string aValue, TqirJSONtype aType);
  // Counts one finished value against the top container; finished
  // containers are popped and count as a value of their parent.
  void DecObject();
  // The top entry; null when the stack is empty.
  TqirObjectJSON_CBOR* GetCurrentObject() { return History.empty() ? nullptr : &History.back(); }

  // The document's JSON text (as GetText), its room sized for aInputSize
  // bytes of input.
  std::string GetTextFor(size_t aInputSize) const;

  std::vector<TqirObjectJSON_CBOR> History;
  // The top-level item is finished.
  bool Complete = false;

 private:
  // Member aName of the current container; a map member of the same name is
  // replaced in place (the later value wins).
  IqirObjectJSON PutMember(std::string aName, TqirJSONtype aType, std::string aValue);
  void Open(std::string aName, uint64_t aSize, TqirJSONObjectType aType);
};

class TqirCBOR {
 public:
  static constexpr int kDefaultMaxDepth = 16;

  TqirCBOR() = default;
  virtual ~TqirCBOR() = default;

  // Decodes the first data item of aValue into the document and returns the
  // document's JSON text. The document is not emptied first (see Clear).
  std::string Decode(ByteSpan aValue);
  // The same for base64url text.
  std::string Decode(std::string_view aBase64Url);
  // Empties the output document.
  void Clear() { DoClear(); }
  TqirCBOR_JSON& JSON();
  // Input bytes after the decoded item.
  TBytes RemainingBytes() const;
  // Input of the last decode.
  const TBytes& Bytes() const { return FBytes; }

  // How many bytes of Bytes() the item took (on an error: where decoding
  // stopped).
  size_t DecodedBytes = 0;
  // Deepest nesting of maps and arrays accepted.
  int MaxDepth = kDefaultMaxDepth;

 protected:
  virtual std::string DoDecode(TqirCBOR_Input& aInput);
  virtual void DoClear();
  // One decoded scalar (stored-form text) for the current container: a map
  // key when the map waits for one, else a value.
  virtual void DoAddValue(std::string aValue, TqirJSONtype aType);

 private:
  // Decodes Bytes() into the document and returns the document's text.
  std::string DecodeInput();
  // Decodes the item at aInput into the document, node by node.
  void BuildDocument(TqirCBOR_Input& aInput, int aMaxDepth);
  // Writes the text of the item at aInput to aOut as BuildDocument followed
  // by the document's text would give it for an empty document; false when
  // only the document gives it (a repeated map key, a container as a map key,
  // nesting at MaxDepth or deeper than 16, more than 64 keys in open maps).
  // Raises TqirCBORException or gives false wherever BuildDocument raises.
  bool WriteText(TqirCBOR_Input& aInput, bool aEscape, std::string& aOut) const;
  void OpenContainer(uint64_t aSize, TqirJSONObjectType aType, int aMaxDepth);

  std::unique_ptr<TqirCBOR_JSON> FJSON;
  TBytes FBytes;
  // The last decode wrote its text without the document: JSON() builds it
  // from FBytes with the depth bound that decode had.
  bool FDocumentPending = false;
  int FPendingMaxDepth = kDefaultMaxDepth;
};

}  // namespace qir
