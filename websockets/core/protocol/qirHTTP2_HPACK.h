// HPACK header compression (RFC 7541) without I/O: an encoder that turns a
// header list into a header block and a resumable decoder that turns header
// blocks back into fields.
//
// Names and values are byte strings; table sizes count octets. Every
// decoding error (and a block that ends inside a representation) throws
// TqirHTTP2Exception with h2erCOMPRESSION_ERROR as a connection error; the
// decoder is spent afterwards, since its table no longer matches the peer's.
//
//   TqirHTTP2_HPACK dec;
//   TqirHTTP2_HeaderList fields;
//   dec.Decode(block.data(), block.size(), fields);          // a whole block
//
//   dec.BeginBlock();                                         // or resumably:
//   while (more input) {
//     size_t used = dec.Decode(p, n);                        // at most one field
//     p += used, n -= used;
//     if (dec.FieldReady()) handle(dec.TakeField());
//   }
//   dec.EndBlock();                                           // throws when cut
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "websockets/core/protocol/qirHTTP2_Types.h"

namespace qir {

// One header field; also a dynamic table entry.
struct TqirHTTP2_TableEntry {
  std::string FName;
  std::string FValue;
  bool FSensitive = false;  // never indexed
  // Taken from a table entry whose characters were checked when it was made
  // (HTTP2FieldClean): a receiver need not check them again.
  bool FClean = false;

  // Name and value octets plus 32.
  static size_t SizeOf(std::string_view aName, std::string_view aValue) { return aName.size() + aValue.size() + 32; }
  size_t Size() const { return SizeOf(FName, FValue); }
  bool operator==(const TqirHTTP2_TableEntry& o) const { return FName == o.FName && FValue == o.FValue; }
};
using TqirHTTP2_HeaderList = std::vector<TqirHTTP2_TableEntry>;

// Largest header list a decoder accepts unless told otherwise (sum of the
// field sizes as SETTINGS_MAX_HEADER_LIST_SIZE counts them).
inline constexpr uint32_t kqirHTTP2DefaultMaxHeaderListSize = 65536;
// Largest string literal (raw octets) a decoder accepts.
inline constexpr uint32_t kqirHTTP2MaxStringLength = 1048576;

// The dynamic table, newest entry first.
class TqirHTTP2_DynamicTable {
 public:
  // Evicts oldest entries until the new one fits. An entry larger than the
  // maximum empties the table and is not added.
  void AddItem(std::string_view aName, std::string_view aValue);
  void DeleteItem(size_t aIndex);
  // 0 = newest; nullptr beyond the end.
  const TqirHTTP2_TableEntry* GetItem(size_t aIndex) const {
    return aIndex < count_ ? &entries_[aIndex] : nullptr;
  }
  // Position of the first full match, else of the first name match, else -1.
  int GetBestMatchingIndex(const TqirHTTP2_TableEntry& aField, bool& aIsFullMatch) const {
    return GetBestMatchingIndex(aField.FName, aField.FValue, aIsFullMatch);
  }
  int GetBestMatchingIndex(std::string_view aName, std::string_view aValue, bool& aIsFullMatch) const;
  size_t GetUsedSize() const { return FUsedSize; }
  size_t GetMaxTableSize() const { return FMaxTableSize; }
  size_t Length() const { return count_; }
  // Evicts oldest entries until the used size fits.
  void SetMaxTableSize(size_t aValue);
  // Entries added so far: the one added as the n-th stands at Added() - n
  // while that is below Length() (eviction takes the oldest first; a table
  // DeleteItem was used on does not keep this).
  uint64_t Added() const { return added_; }

 private:
  void EvictTo(size_t target);
  std::deque<TqirHTTP2_TableEntry> entries_;
  size_t count_ = 0;  // entries_.size(), which a deque works out each time
  uint64_t added_ = 0;
  size_t FMaxTableSize = 4096;
  size_t FUsedSize = 0;
};

// The static table (1-61) followed by the dynamic table (62 = newest).
class TqirHTTP2_HeaderTable {
 public:
  static constexpr size_t kStaticCount = 61;

  void AddItem(std::string_view aName, std::string_view aValue) { FDynamicTable.AddItem(aName, aValue); }
  TqirHTTP2_HeaderTable();
  // nullptr for 0 and for indices beyond the dynamic table.
  const TqirHTTP2_TableEntry* GetItem(size_t aIndex) const {
    if (aIndex - 1 < kStaticCount) return statics_ + (aIndex - 1);
    return aIndex ? FDynamicTable.GetItem(aIndex - kStaticCount - 1) : nullptr;
  }
  // A full match (static first, then dynamic newest first), else the first
  // static name match, else the first dynamic name match; 0 when none.
  size_t GetBestMatchingIndex(const TqirHTTP2_TableEntry& aField, bool& aIsFullMatch) const {
    return GetBestMatchingIndex(aField.FName, aField.FValue, aIsFullMatch);
  }
  size_t GetBestMatchingIndex(std::string_view aName, std::string_view aValue, bool& aIsFullMatch) const;
  size_t GetDynamicTableLength() const { return FDynamicTable.Length(); }
  size_t GetMaxDynamicTableSize() const { return FDynamicTable.GetMaxTableSize(); }
  size_t GetUsedDynamicTableSize() const { return FDynamicTable.GetUsedSize(); }
  void SetMaxDynamicTableSize(size_t v) { FDynamicTable.SetMaxTableSize(v); }
  const TqirHTTP2_DynamicTable& Dynamic() const { return FDynamicTable; }

 private:
  const TqirHTTP2_TableEntry* statics_;  // the static table's entries, made once per process
  TqirHTTP2_DynamicTable FDynamicTable;
};

// Characters of received fields: a name of lower-case token characters
// (after the ':' of a pseudo field), a value without NUL, CR or LF.
bool HTTP2NameCharOk(unsigned char c);
bool HTTP2NameCharsOk(std::string_view aName);
bool HTTP2ValueHasStop(std::string_view aValue);
// Both, the name not empty and the value not beginning or ending with a
// blank: a field whose characters a receiver takes as they are.
bool HTTP2FieldClean(std::string_view aName, std::string_view aValue);

// Huffman coding of RFC 7541 Appendix B. Decoding looks the next eight bits
// up in a table and throws TqirHTTP2Exception (COMPRESSION_ERROR) on bad
// input.
size_t HuffmanEncodedLength(std::string_view aText);
void HuffmanEncode(std::string_view aText, std::string& aOut);
void HuffmanDecode(const uint8_t* aData, size_t aLength, std::string& aOut);

class TqirHTTP2_HPACK {
 public:
  TqirHTTP2_HPACK();

  // ---- Encoder ----

  // Appends the block of aHeaders to aOut (any pending size updates first).
  // Every field is written; the table changes only for fields written with
  // incremental indexing.
  void Encode(const TqirHTTP2_HeaderList& aHeaders, std::string& aOut);
  // The same a field at a time: BeginEncode, then each field with its
  // position in the list.
  void BeginEncode(std::string& aOut);
  // aLower: the name's ASCII capitals are written lower-cased (a name seen
  // at that position before is not copied again).
  void EncodeField(size_t aAt, std::string_view aName, std::string_view aValue, bool aSensitive, std::string& aOut,
                   bool aLower = false);
  // Changes the encoder's table maximum (evicting) and signals the change at
  // the start of the next block: the smallest value set since the last
  // block, then the final one. Values above the limit are cut to it.
  void SetDynamicTableSize(uint32_t aValue);
  TqirHPackHuffmanStrategy FHuffmanStrategy = TqirHPackHuffmanStrategy::h2huIfSmaller;

  // ---- Decoder ----

  // Decodes one whole block into aHeaders (cleared first).
  void Decode(const uint8_t* aBuffer, size_t aLength, TqirHTTP2_HeaderList& aHeaders);
  // Starts a block: size updates are allowed until the first field.
  void BeginBlock();
  // Decodes from the bytes given, resuming where the last call stopped,
  // until one field is complete (FieldReady) or the bytes are used up;
  // returns the bytes consumed. Size updates before a field are applied on
  // the way.
  size_t Decode(const uint8_t* aBuffer, size_t aLength);
  bool FieldReady() const { return FDecoderDone; }
  TqirHTTP2_TableEntry TakeField();
  // The same, appended to a list (moved once).
  void TakeField(TqirHTTP2_HeaderList& aInto);
  // Decodes all the bytes given into aInto: Decode and TakeField in turn,
  // an indexed field taken straight from its entry.
  void DecodeFields(const uint8_t* aBuffer, size_t aLength, TqirHTTP2_HeaderList& aInto);
  // Ends a block: throws when it stopped inside a representation.
  void EndBlock();
  // Bound of the decoded list of one block (field sizes as name + value +
  // 32); 0 restores the default.
  void SetMaxHeaderListSize(uint32_t aValue);
  uint32_t FMaxStringLength = kqirHTTP2MaxStringLength;

  // ---- Both ----

  // Largest table size the peer's decoder allows (encoder) or that a size
  // update may ask for (decoder).
  void SetDynamicTableSizeLimit(uint32_t aValue) { FDynamicTableSizeLimit = aValue; }
  uint32_t GetDynamicTableSizeLimit() const { return FDynamicTableSizeLimit; }
  // Sets both the limit and the table maximum as both ends start with them,
  // without a size update.
  void SetInitialTableSize(uint32_t aValue);
  size_t GetDynamicTableLength() const { return FHeaderTable.GetDynamicTableLength(); }
  size_t GetDynamicTableSize() const { return FHeaderTable.GetMaxDynamicTableSize(); }
  size_t GetDynamicTableUsedSize() const { return FHeaderTable.GetUsedDynamicTableSize(); }
  const TqirHTTP2_HeaderTable& HeaderTable() const { return FHeaderTable; }

 private:
  enum class Rep : uint8_t { None, Indexed, Incremental, WithoutIndexing, NeverIndexed, SizeUpdate };
  enum class Step : uint8_t { First, Int, StrLen, StrData };

  // The index each position of the last blocks was written with: replies
  // of a connection mostly repeat their fields in the same order.
  // The texts of all positions lie in order in one string (writtenText_): a
  // reply's lookups touch a few lines of memory.
  struct Written {
    uint16_t At = 0;         // its name (as given, before any lower-casing), then its value, in writtenText_
    uint16_t NameSize = 0;
    uint16_t ValueSize = 0;
    bool Lower = false;      // written lower-cased
    uint8_t Static = 0;      // static index, else 0
    uint64_t Added = 0;      // the dynamic entry's number (TqirHTTP2_DynamicTable::Added)
  };
  static constexpr size_t kWrittenFields = 16;
  static constexpr size_t kWrittenBytes = 256;  // name and value of one position
  bool WrittenIndex(size_t aAt, std::string_view aName, std::string_view aValue, bool aLower, size_t& aIndex) const;
  // EncodeField for a field not written at that position before.
  [[gnu::noinline]] void EncodeNewField(size_t aAt, std::string_view aName, std::string_view aValue, bool aSensitive,
                                        std::string& aOut, bool aLower);
  void NoteWritten(size_t aAt, std::string_view aName, std::string_view aValue, bool aLower, size_t aIndex);
  std::vector<Written> written_;
  std::string writtenText_;  // at most kWrittenFields * kWrittenBytes

  void EncodeInt(std::string& out, uint8_t pattern, int prefix, uint32_t value) {
    if (value < (1u << prefix) - 1) {
      out.push_back(static_cast<char>(pattern | value));
      return;
    }
    EncodeLongInt(out, pattern, prefix, value);
  }
  void EncodeLongInt(std::string& out, uint8_t pattern, int prefix, uint32_t value);
  void EncodeString(std::string& out, std::string_view s);
  [[noreturn]] void Fail(const char* msg);
  bool ReadIntCont(const uint8_t*& p, const uint8_t* end);
  void StartInt(uint8_t first, int prefix);
  void StartString();
  void FinishString(const uint8_t* data, size_t n);
  void AfterInt();
  void CompleteField();
  size_t Budget() const;

  TqirHTTP2_HeaderTable FHeaderTable;
  uint32_t FDynamicTableSizeLimit = 4096;
  int64_t FTableSizeUpdateMinValue = -1;
  int64_t FTableSizeUpdateFinalValue = -1;

  // Decoder state: the scalars a block's fields touch first, together.
  Step step_ = Step::First;
  Rep rep_ = Rep::None;
  bool FDecodeStrHuffman = false;
  bool have_name_ = false;
  bool FDecoderDone = false;
  bool FDecoderAllowTableSizeUpdates = true;
  int int_shift_ = 0;
  int int_target_ = 0;  // 0 index/size, 1 string length
  uint32_t FDecodeStrLength = 0;
  uint32_t max_header_list_ = kqirHTTP2DefaultMaxHeaderListSize;
  uint64_t FDecodeIntResult = 0;
  size_t name_index_ = 0;
  size_t FDecoderHeaderSize = 0;
  std::string failed_;  // set once a decoding error was raised
  std::string FDecodeStrBuffer;
  std::string name_;
  TqirHTTP2_TableEntry FDecoderHeaderField;
};

}  // namespace qir
