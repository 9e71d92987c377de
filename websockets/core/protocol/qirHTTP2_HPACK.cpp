/*
 * Implements HPACK header compression for HTTP/2 in both directions, together with checks on field
 * names and values. Encoding tries a memory of fields written before at the same position, then
 * the static and dynamic tables, then falls back to a literal that may be Huffman coded and added
 * to the table. Decoding is a state machine that can stop at an octet boundary inside a field and
 * resume with the next buffer. Encoding and decoding change the same FHeaderTable, so one object
 * is to serve a single direction. Blocks must be handled in the order sent, since entries added by
 * one change the indexes of the next. BeginBlock and EndBlock bracket the decoding of a block, and
 * a decoding failure is remembered so that later calls throw again.
 */
#include "websockets/core/protocol/qirHTTP2_HPACK.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/http/HttpText.h"

namespace qir {

namespace {

struct StaticEntry {
  std::string_view name, value;
};

// The order is part of the wire format: the entry at position i has header index i + 1, so
// {":status", "404"} at position 12 is index 13. Entries of one name must also stay adjacent,
// because the name search keeps just the first and scans on from there.
constexpr std::array<StaticEntry, TqirHTTP2_HeaderTable::kStaticCount> kStaticTable = {{
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
}};

struct HuffCode {
  uint32_t code;
  uint8_t bits;
};

// RFC 7541 Appendix B: code (right-aligned) and bit length of each symbol;
// 256 is EOS.
constexpr std::array<HuffCode, 257> kHuffCodes = {{
    {0x1ff8, 13},    {0x7fffd8, 23},   {0xfffffe2, 28}, {0xfffffe3, 28}, {0xfffffe4, 28},  {0xfffffe5, 28},
    {0xfffffe6, 28}, {0xfffffe7, 28},  {0xfffffe8, 28}, {0xffffea, 24},  {0x3ffffffc, 30}, {0xfffffe9, 28},
    {0xfffffea, 28}, {0x3ffffffd, 30}, {0xfffffeb, 28}, {0xfffffec, 28}, {0xfffffed, 28},  {0xfffffee, 28},
    {0xfffffef, 28}, {0xffffff0, 28},  {0xffffff1, 28}, {0xffffff2, 28}, {0x3ffffffe, 30}, {0xffffff3, 28},
    {0xffffff4, 28}, {0xffffff5, 28},  {0xffffff6, 28}, {0xffffff7, 28}, {0xffffff8, 28},  {0xffffff9, 28},
    {0xffffffa, 28}, {0xffffffb, 28},  {0x14, 6},       {0x3f8, 10},     {0x3f9, 10},      {0xffa, 12},
    {0x1ff9, 13},    {0x15, 6},        {0xf8, 8},       {0x7fa, 11},     {0x3fa, 10},      {0x3fb, 10},
    {0xf9, 8},       {0x7fb, 11},      {0xfa, 8},       {0x16, 6},       {0x17, 6},        {0x18, 6},
    {0x0, 5},        {0x1, 5},         {0x2, 5},        {0x19, 6},       {0x1a, 6},        {0x1b, 6},
    {0x1c, 6},       {0x1d, 6},        {0x1e, 6},       {0x1f, 6},       {0x5c, 7},        {0xfb, 8},
    {0x7ffc, 15},    {0x20, 6},        {0xffb, 12},     {0x3fc, 10},     {0x1ffa, 13},     {0x21, 6},
    {0x5d, 7},       {0x5e, 7},        {0x5f, 7},       {0x60, 7},       {0x61, 7},        {0x62, 7},
    {0x63, 7},       {0x64, 7},        {0x65, 7},       {0x66, 7},       {0x67, 7},        {0x68, 7},
    {0x69, 7},       {0x6a, 7},        {0x6b, 7},       {0x6c, 7},       {0x6d, 7},        {0x6e, 7},
    {0x6f, 7},       {0x70, 7},        {0x71, 7},       {0x72, 7},       {0xfc, 8},        {0x73, 7},
    {0xfd, 8},       {0x1ffb, 13},     {0x7fff0, 19},   {0x1ffc, 13},    {0x3ffc, 14},     {0x22, 6},
    {0x7ffd, 15},    {0x3, 5},         {0x23, 6},       {0x4, 5},        {0x24, 6},        {0x5, 5},
    {0x25, 6},       {0x26, 6},        {0x27, 6},       {0x6, 5},        {0x74, 7},        {0x75, 7},
    {0x28, 6},       {0x29, 6},        {0x2a, 6},       {0x7, 5},        {0x2b, 6},        {0x76, 7},
    {0x2c, 6},       {0x8, 5},         {0x9, 5},        {0x2d, 6},       {0x77, 7},        {0x78, 7},
    {0x79, 7},       {0x7a, 7},        {0x7b, 7},       {0x7ffe, 15},    {0x7fc, 11},      {0x3ffd, 14},
    {0x1ffd, 13},    {0xffffffc, 28},  {0xfffe6, 20},   {0x3fffd2, 22},  {0xfffe7, 20},    {0xfffe8, 20},
    {0x3fffd3, 22},  {0x3fffd4, 22},   {0x3fffd5, 22},  {0x7fffd9, 23},  {0x3fffd6, 22},   {0x7fffda, 23},
    {0x7fffdb, 23},  {0x7fffdc, 23},   {0x7fffdd, 23},  {0x7fffde, 23},  {0xffffeb, 24},   {0x7fffdf, 23},
    {0xffffec, 24},  {0xffffed, 24},   {0x3fffd7, 22},  {0x7fffe0, 23},  {0xffffee, 24},   {0x7fffe1, 23},
    {0x7fffe2, 23},  {0x7fffe3, 23},   {0x7fffe4, 23},  {0x1fffdc, 21},  {0x3fffd8, 22},   {0x7fffe5, 23},
    {0x3fffd9, 22},  {0x7fffe6, 23},   {0x7fffe7, 23},  {0xffffef, 24},  {0x3fffda, 22},   {0x1fffdd, 21},
    {0xfffe9, 20},   {0x3fffdb, 22},   {0x3fffdc, 22},  {0x7fffe8, 23},  {0x7fffe9, 23},   {0x1fffde, 21},
    {0x7fffea, 23},  {0x3fffdd, 22},   {0x3fffde, 22},  {0xfffff0, 24},  {0x1fffdf, 21},   {0x3fffdf, 22},
    {0x7fffeb, 23},  {0x7fffec, 23},   {0x1fffe0, 21},  {0x1fffe1, 21},  {0x3fffe0, 22},   {0x1fffe2, 21},
    {0x7fffed, 23},  {0x3fffe1, 22},   {0x7fffee, 23},  {0x7fffef, 23},  {0xfffea, 20},    {0x3fffe2, 22},
    {0x3fffe3, 22},  {0x3fffe4, 22},   {0x7ffff0, 23},  {0x3fffe5, 22},  {0x3fffe6, 22},   {0x7ffff1, 23},
    {0x3ffffe0, 26}, {0x3ffffe1, 26},  {0xfffeb, 20},   {0x7fff1, 19},   {0x3fffe7, 22},   {0x7ffff2, 23},
    {0x3fffe8, 22},  {0x1ffffec, 25},  {0x3ffffe2, 26}, {0x3ffffe3, 26}, {0x3ffffe4, 26},  {0x7ffffde, 27},
    {0x7ffffdf, 27}, {0x3ffffe5, 26},  {0xfffff1, 24},  {0x1ffffed, 25}, {0x7fff2, 19},    {0x1fffe3, 21},
    {0x3ffffe6, 26}, {0x7ffffe0, 27},  {0x7ffffe1, 27}, {0x3ffffe7, 26}, {0x7ffffe2, 27},  {0xfffff2, 24},
    {0x1fffe4, 21},  {0x1fffe5, 21},   {0x3ffffe8, 26}, {0x3ffffe9, 26}, {0xffffffd, 28},  {0x7ffffe3, 27},
    {0x7ffffe4, 27}, {0x7ffffe5, 27},  {0xfffec, 20},   {0xfffff3, 24},  {0xfffed, 20},    {0x1fffe6, 21},
    {0x3fffe9, 22},  {0x1fffe7, 21},   {0x1fffe8, 21},  {0x7ffff3, 23},  {0x3fffea, 22},   {0x3fffeb, 22},
    {0x1ffffee, 25}, {0x1ffffef, 25},  {0xfffff4, 24},  {0xfffff5, 24},  {0x3ffffea, 26},  {0x7ffff4, 23},
    {0x3ffffeb, 26}, {0x7ffffe6, 27},  {0x3ffffec, 26}, {0x3ffffed, 26}, {0x7ffffe7, 27},  {0x7ffffe8, 27},
    {0x7ffffe9, 27}, {0x7ffffea, 27},  {0x7ffffeb, 27}, {0xffffffe, 28}, {0x7ffffec, 27},  {0x7ffffed, 27},
    {0x7ffffee, 27}, {0x7ffffef, 27},  {0x7fffff0, 27}, {0x3ffffee, 26}, {0x3fffffff, 30},
}};

// Decoding looks up the next eight bits: every code of at most eight bits
// (the common characters) in one step. A longer one is the last code, left-
// aligned to 32 bits, at or below the next 32 bits: the code is complete, so
// the codes split the 32-bit numbers into ranges. Small enough to stay in
// cache between requests.
struct HuffShort {
  uint8_t sym;
  uint8_t bits;  // 0: the code is longer than eight bits
};

struct HuffLong {
  uint32_t left;  // the code at the top of 32 bits
  uint16_t sym;   // 256 is EOS
  uint8_t bits;
};

// Built once from kHuffCodes: `fast` resolves codes of up to eight bits by direct lookup, and
// `codes` serves the binary search for longer ones.
struct HuffDecoder {
  std::array<HuffShort, 256> fast{};
  std::array<HuffLong, 257> codes{};  // ascending by left

  HuffDecoder() {
    for (int s = 0; s < 257; ++s) {
      const HuffCode& h = kHuffCodes[s];
      // Aligning the codes to the top of 32 bits makes codes of different lengths comparable as
      // plain numbers, which the sort and the search rely on.
      codes[s] = {h.code << (32 - h.bits), static_cast<uint16_t>(s), h.bits};
      if (h.bits > 8) continue;
      // A short code fills the slots of all octets that begin with it. For 'a', code 0x3 in 5
      // bits, first is 0x3 << 3 = 0x18 and the eight slots 0x18 to 0x1F are set. Slots that no
      // short code reaches keep bits at 0, which sends the decoder to the long search.
      const uint32_t first = h.code << (8 - h.bits);
      for (uint32_t x = 0; x < (1u << (8 - h.bits)); ++x)
        fast[first + x] = {static_cast<uint8_t>(s), h.bits};
    }
    std::sort(codes.begin(), codes.end(), [](const HuffLong& x, const HuffLong& y) { return x.left < y.left; });
  }
};

const HuffDecoder& Huff() {
  static const HuffDecoder d;
  return d;
}

// Raised as a GO_AWAY error rather than one for a single stream: the compression state is shared
// by the streams of a connection, so a block that cannot be decoded affects the blocks after it.
[[noreturn]] void Compression(const std::string& msg) {
  throw TqirHTTP2Exception(h2erCOMPRESSION_ERROR, msg, Th2ErrorResponse::h2errGO_AWAY, 0);
}

// Upper bound for decoded integers. ReadIntCont checks it after adding an octet, so a value that
// passes also fits the uint32_t and size_t it is later converted to.
constexpr uint64_t kMaxInteger = std::numeric_limits<int32_t>::max();

}  // namespace

namespace {
// Characters of received field names, looked up per byte.
struct FieldChars {
  uint8_t NameOk[256] = {};  // a lower-case token character
  uint8_t ValueBad[256] = {};  // NUL, CR, LF
  FieldChars() {
    // Stored as exactly 0 or 1, which lets HTTP2NameCharsOk combine the entries with a bitwise
    // and.
    for (int c = 0; c < 256; ++c) NameOk[c] = plat::is_tchar(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'Z');
    ValueBad[0] = ValueBad['\r'] = ValueBad['\n'] = 1;
  }
};
// Made on first use: the static table is built with it, maybe while other
// units are still being initialised.
const FieldChars& Chars() {
  static const FieldChars c;
  return c;
}
}  // namespace

bool HTTP2NameCharOk(unsigned char c) { return Chars().NameOk[c] != 0; }

// Skips one leading colon, so pseudo-header names such as ":path" pass; a colon elsewhere is
// judged by the table. An empty name yields true, which is why HTTP2FieldClean tests for emptiness
// itself. The loop has no early exit and gathers the result in `ok`.
bool HTTP2NameCharsOk(std::string_view aName) {
  const auto& chars = Chars();
  uint8_t ok = 1;
  for (size_t i = !aName.empty() && aName[0] == ':' ? 1 : 0; i < aName.size(); ++i)
    ok &= chars.NameOk[static_cast<unsigned char>(aName[i])];
  return ok != 0;
}

// Whether a value holds NUL, CR or LF: eight octets at a time.
bool HTTP2ValueHasStop(std::string_view v) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  // Nonzero exactly when x has a zero octet: subtracting one sets the top bit of a zero octet, and
  // ~x removes octets whose top bit was set already. A borrow can also mark an octet above a zero
  // one, so the result tells whether there is a match, not where. XOR with a repeated CR or LF
  // turns that character into zero for the same test.
  const auto zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, v.data() + i, sizeof x);
    if (zero(x) | zero(x ^ (kOnes * '\r')) | zero(x ^ (kOnes * '\n'))) return true;
  }
  // Reached with one to seven octets left after at least one full word, so reading back eight
  // octets from the end stays inside the value. For 13 octets the words start at 0 and 5. Values
  // shorter than eight octets use the table below instead.
  if (i > 0 && i < v.size()) {
    // The last eight octets, overlapping those seen.
    uint64_t x;
    std::memcpy(&x, v.data() + v.size() - 8, sizeof x);
    return (zero(x) | zero(x ^ (kOnes * '\r')) | zero(x ^ (kOnes * '\n'))) != 0;
  }
  uint8_t stop = 0;
  for (; i < v.size(); ++i) stop |= Chars().ValueBad[static_cast<unsigned char>(v[i])];
  return stop != 0;
}

// A field is clean when its name is non-empty and passes the name check, and its value has no NUL,
// CR or LF and neither begins nor ends with a space or tab. An empty value is accepted. Table
// entries keep this result in FClean, so it need not be worked out again when they are referenced
// by index.
bool HTTP2FieldClean(std::string_view aName, std::string_view aValue) {
  const auto blank = [](char x) { return x == ' ' || x == '\t'; };
  return !aName.empty() && HTTP2NameCharsOk(aName) && !HTTP2ValueHasStop(aValue) &&
         (aValue.empty() || (!blank(aValue.front()) && !blank(aValue.back())));
}

// Must agree with HuffmanEncode, because EncodeString writes this length ahead of the data. The
// rounding up accounts for the padded last octet: "aa" takes 10 bits and so 2 octets.
size_t HuffmanEncodedLength(std::string_view aText) {
  uint64_t bits = 0;
  for (const char c : aText) bits += kHuffCodes[static_cast<uint8_t>(c)].bits;
  return static_cast<size_t>((bits + 7) / 8);
}

void HuffmanEncode(std::string_view aText, std::string& aOut) {
  uint64_t acc = 0;
  int n = 0;
  for (const char c : aText) {
    const HuffCode& h = kHuffCodes[static_cast<uint8_t>(c)];
    // Bits already written stay above the low n bits and are shifted out in time; masking with
    // 0xFF hides them. At most 7 bits are pending here and a code has at most 30, so the pending
    // bits fit easily in 64.
    acc = (acc << h.bits) | h.code;
    n += h.bits;
    while (n >= 8) {
      n -= 8;
      aOut += static_cast<char>((acc >> n) & 0xFF);
    }
  }
  // Fills the last octet with one bits, the padding HuffmanDecode demands. "a" leaves the 5 bits
  // 00011: shifted left by 3 they give 0x18, and 0xFF >> 5 adds 0x07, so 0x1F is written.
  if (n > 0) aOut += static_cast<char>(((acc << (8 - n)) | (0xFF >> n)) & 0xFF);
}

// Appends the decoded text to aOut, going through a small local buffer so that the string grows in
// chunks instead of by single characters. Throws when the data holds a complete EOS code, when the
// padding is not all ones, or when it is longer than 7 bits. On a throw, aOut may already hold
// part of the text.
void HuffmanDecode(const uint8_t* aData, size_t aLength, std::string& aOut) {
  const HuffDecoder& d = Huff();
  uint64_t acc = 0;  // the bits not yet decoded, from the top
  int n = 0;         // how many
  size_t i = 0;
  char out[128];
  size_t k = 0;
  for (;;) {
    // Filled again once fewer bits are left than the longest code has (30).
    if (n < 32) {
      if (i + 8 <= aLength) {
        // Eight octets at once, as many whole ones kept as fit: the bits of
        // the next one below them are its own, set again when it is taken.
        uint64_t w;
        std::memcpy(&w, aData + i, sizeof w);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
        acc |= w >> n;
        // With n = 31, `take` is 4: 32 more bits are counted and n becomes 63. The remaining bit
        // of `acc` belongs to the next octet and is not counted yet.
        const int take = (64 - n) / 8;
        i += static_cast<size_t>(take);
        n += take * 8;
      } else {
        while (n <= 56 && i < aLength) {
          acc |= static_cast<uint64_t>(aData[i++]) << (56 - n);
          n += 8;
        }
      }
    }
    if (n == 0) break;
    const HuffShort f = d.fast[acc >> 56];
    int bits = f.bits;
    uint8_t sym = f.sym;
    if (bits == 0) {
      // No short code matches, so this finds the last code whose left-aligned value is not above
      // the next 32 bits. The first element of `codes` has left 0, so upper_bound cannot return
      // begin() and stepping back one is valid.
      const auto peek = static_cast<uint32_t>(acc >> 32);
      const auto it = std::upper_bound(d.codes.begin(), d.codes.end(), peek,
                                       [](uint32_t v, const HuffLong& c) { return v < c.left; }) -
                      1;
      bits = it->bits;
      // Beyond the input the bits are zeros: a code they complete is padding.
      if (bits <= n && it->sym == 256) Compression("Encountered EOS in huffman code");
      sym = static_cast<uint8_t>(it->sym);
    }
    // The refill above leaves fewer than 32 bits only when the input is used up, and no code is
    // longer than 30 bits. So too few bits here means the end of the data, not a missing refill.
    if (bits > n) break;  // the input ends inside a code: its padding
    out[k++] = static_cast<char>(sym);
    if (k == sizeof out) {
      aOut.append(out, k);
      k = 0;
    }
    acc <<= bits;
    n -= bits;
  }
  aOut.append(out, k);
  // Ending exactly on a code boundary needs no padding. Returning here also keeps the shift by 64
  // - n below from becoming a shift by 64, which is undefined.
  if (n == 0) return;
  const bool ones = (acc >> (64 - n)) == (uint64_t{1} << n) - 1;
  if (ones && n >= 8) Compression("Padding exceeds 7 bits");
  if (!ones) Compression("Invalid padding");
}

// ---- Tables ----

namespace {
// Equality of the short strings of header fields without a call: whole
// words, the last one overlapping.
template <class T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline bool SameOctets(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    // Stops before the last word, which the return below compares by counting back from the end.
    // For 11 octets it compares the words at 0 and 3; for exactly 8 the loop body does not run.
    for (size_t i = 0; i + 8 < n; i += 8)
      if (Load<uint64_t>(p + i) != Load<uint64_t>(q + i)) return false;
    return Load<uint64_t>(p + n - 8) == Load<uint64_t>(q + n - 8);
  }
  if (n >= 4) return Load<uint32_t>(p) == Load<uint32_t>(q) && Load<uint32_t>(p + n - 4) == Load<uint32_t>(q + n - 4);
  for (size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}
}  // namespace

// Removes entries from the back, which are the oldest because AddItem pushes to the front, until
// the used size is within the target or nothing is left.
void TqirHTTP2_DynamicTable::EvictTo(size_t target) {
  while (FUsedSize > target && !entries_.empty()) {
    FUsedSize -= entries_.back().Size();
    entries_.pop_back();
    --count_;
  }
  if (entries_.empty()) FUsedSize = 0;
}

// Makes room first and then inserts at the front, so the newest entry has position 0 and the
// others move up by one. The views must not refer to text held by entries of this table, since
// eviction runs before the text is copied.
void TqirHTTP2_DynamicTable::AddItem(std::string_view aName, std::string_view aValue) {
  const size_t s = TqirHTTP2_TableEntry::SizeOf(aName, aValue);
  // An entry larger than the whole table empties it and is not stored. `added_` then stays
  // unchanged, which is how EncodeNewField learns that nothing was inserted. The early return also
  // keeps FMaxTableSize - s from wrapping around.
  if (s > FMaxTableSize) {
    EvictTo(0);
    return;
  }
  EvictTo(FMaxTableSize - s);
  entries_.push_front(TqirHTTP2_TableEntry{std::string(aName), std::string(aValue), false, HTTP2FieldClean(aName, aValue)});
  ++count_;
  FUsedSize += s;
  // Counts insertions and is not lowered by eviction. The difference between two readings tells
  // how far an entry has moved back, which WrittenIndex uses to find it again.
  ++added_;
}

void TqirHTTP2_DynamicTable::DeleteItem(size_t aIndex) {
  if (aIndex >= count_) return;
  FUsedSize -= entries_[aIndex].Size();
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(aIndex));
  --count_;
  if (entries_.empty()) FUsedSize = 0;
}

// Searches from newest to oldest and returns at once on a match of name and value. Otherwise it
// gives the newest entry with the same name, or -1. Positions are zero-based within the dynamic
// table; the header table turns them into HPACK indexes.
int TqirHTTP2_DynamicTable::GetBestMatchingIndex(std::string_view aName, std::string_view aValue,
                                                 bool& aIsFullMatch) const {
  int name_match = -1;
  int i = -1;
  for (const auto& e : entries_) {
    ++i;
    if (!SameOctets(e.FName, aName)) continue;
    if (SameOctets(e.FValue, aValue)) {
      aIsFullMatch = true;
      return i;
    }
    if (name_match < 0) name_match = i;
  }
  aIsFullMatch = false;
  return name_match;
}

void TqirHTTP2_DynamicTable::SetMaxTableSize(size_t aValue) {
  FMaxTableSize = aValue;
  EvictTo(aValue);
}

TqirHTTP2_HeaderTable::TqirHTTP2_HeaderTable() {
  // Built once and shared by all header tables; `statics_` points into this static array, so it
  // remains valid for the lifetime of each of them.
  static const auto statics = [] {
    std::array<TqirHTTP2_TableEntry, kStaticCount> a;
    for (size_t i = 0; i < kStaticCount; ++i)
      a[i] = TqirHTTP2_TableEntry{std::string(kStaticTable[i].name), std::string(kStaticTable[i].value), false,
                                  HTTP2FieldClean(kStaticTable[i].name, kStaticTable[i].value)};
    return a;
  }();
  statics_ = statics.data();
}

namespace {
// First static entry of each name (entries of one name are adjacent), found
// through a small open-addressed table on length and three octets.
class StaticNames {
 public:
  StaticNames() {
    // Slots hold the position plus one, leaving 0 to mark a free slot. Repeated names are skipped,
    // so for ":status" just the entry with "200" is recorded.
    for (size_t i = 0; i < kStaticTable.size(); ++i) {
      if (i > 0 && kStaticTable[i].name == kStaticTable[i - 1].name) continue;
      size_t slot = Hash(kStaticTable[i].name);
      while (slots_[slot] != 0) slot = (slot + 1) % kSlots;
      slots_[slot] = static_cast<uint8_t>(i + 1);
    }
  }
  // Position in the static table of the first entry of that name, or -1.
  int Find(std::string_view name) const {
    if (name.empty()) return -1;
    // Linear probing ends at the matching name or at the first free slot. It relies on the table
    // having free slots; filling it completely would make the search for an unknown name endless.
    for (size_t slot = Hash(name);; slot = (slot + 1) % kSlots) {
      const uint8_t e = slots_[slot];
      if (e == 0) return -1;
      if (SameOctets(kStaticTable[e - 1].name, name)) return e - 1;
    }
  }

 private:
  static constexpr size_t kSlots = 128;  // more than twice the names: short probes
  static size_t Hash(std::string_view n) {
    const auto c = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(n[i])); };
    // Reads the first, last and middle octets, so the name must not be empty; Find tests for that
    // beforehand. For ":path" the sum is 155 + 406 + 312 + 97 = 970, which gives slot 74.
    return (n.size() * 31 + c(0) * 7 + c(n.size() - 1) * 3 + c(n.size() / 2)) % kSlots;
  }
  uint8_t slots_[kSlots] = {};
};
const StaticNames& StaticNameTable() {
  static const StaticNames names;
  return names;
}
}  // namespace

// Returns a one-based HPACK index, static entries first and dynamic ones after them, or 0 when not
// even the name is known. The order of preference is a full static match, a full dynamic match, a
// static name, then a dynamic name. For ":path" with "/x" and no full match in the dynamic table,
// the result is 4, the first ":path" entry.
size_t TqirHTTP2_HeaderTable::GetBestMatchingIndex(std::string_view aName, std::string_view aValue,
                                                   bool& aIsFullMatch) const {
  size_t static_name = 0;
  if (const int first = StaticNameTable().Find(aName); first >= 0) {
    static_name = static_cast<size_t>(first) + 1;
    for (size_t i = static_cast<size_t>(first); i < kStaticCount && SameOctets(kStaticTable[i].name, aName); ++i) {
      if (SameOctets(kStaticTable[i].value, aValue)) {
        aIsFullMatch = true;
        return i + 1;
      }
    }
  }
  bool full = false;
  const int dyn = FDynamicTable.GetBestMatchingIndex(aName, aValue, full);
  if (full) {
    aIsFullMatch = true;
    return static_cast<size_t>(dyn) + kStaticCount + 1;
  }
  aIsFullMatch = false;
  if (static_name) return static_name;
  return dyn >= 0 ? static_cast<size_t>(dyn) + kStaticCount + 1 : 0;
}

// ---- HPACK ----

TqirHTTP2_HPACK::TqirHTTP2_HPACK() { FHeaderTable.SetMaxDynamicTableSize(FDynamicTableSizeLimit); }

// Sets the limit and the current size together and drops pending size updates, so nothing is
// announced to the peer. Use it for a size both ends already agree on; SetDynamicTableSize is for
// changes that must be signalled.
void TqirHTTP2_HPACK::SetInitialTableSize(uint32_t aValue) {
  FDynamicTableSizeLimit = aValue;
  FHeaderTable.SetMaxDynamicTableSize(aValue);
  FTableSizeUpdateMinValue = FTableSizeUpdateFinalValue = -1;
}

// Writes an integer that does not fit in the prefix. The value must be at least 2^prefix - 1, or
// the subtraction wraps around. The prefix is filled with ones and the rest follows in groups of
// seven bits, lowest first, with the top bit set on all but the last. For 300 with a 7-bit prefix
// and pattern 0, the remainder is 173 and the octets are 7F AD 01.
void TqirHTTP2_HPACK::EncodeLongInt(std::string& out, uint8_t pattern, int prefix, uint32_t value) {
  const uint32_t max = (1u << prefix) - 1;
  out += static_cast<char>(pattern | max);
  value -= max;
  while (value >= 128) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void TqirHTTP2_HPACK::EncodeString(std::string& out, std::string_view s) {
  bool huffman = false;
  size_t hlen = 0;
  if (FHuffmanStrategy != TqirHPackHuffmanStrategy::h2huNever) {
    hlen = HuffmanEncodedLength(s);
    // Unless Huffman coding is forced, it is used only when strictly shorter; on a tie the plain
    // text is written, which costs no decoding.
    huffman = FHuffmanStrategy == TqirHPackHuffmanStrategy::h2huAlways || hlen < s.size();
  }
  if (huffman) {
    EncodeInt(out, 0x80, 7, static_cast<uint32_t>(hlen));
    HuffmanEncode(s, out);
  } else {
    EncodeInt(out, 0x00, 7, static_cast<uint32_t>(s.size()));
    out.append(s);
  }
}

// Changes the encoder's table at once and leaves the announcement to the next BeginEncode. A value
// above the limit is lowered to it, and setting the current size again does nothing.
void TqirHTTP2_HPACK::SetDynamicTableSize(uint32_t aValue) {
  if (aValue > FDynamicTableSizeLimit) aValue = FDynamicTableSizeLimit;
  if (aValue == FHeaderTable.GetMaxDynamicTableSize()) return;
  FTableSizeUpdateFinalValue = aValue;
  // Keeps the smallest size set since the last block. Going from 4096 to 0 and back to 4096 evicts
  // all entries here, and the peer does the same only if it is told of the 0 as well as of the
  // final 4096.
  if (FTableSizeUpdateMinValue < 0 || aValue < FTableSizeUpdateMinValue) FTableSizeUpdateMinValue = aValue;
  FHeaderTable.SetMaxDynamicTableSize(aValue);
}

void TqirHTTP2_HPACK::Encode(const TqirHTTP2_HeaderList& aHeaders, std::string& aOut) {
  BeginEncode(aOut);
  for (size_t at = 0; at < aHeaders.size(); ++at) {
    const auto& h = aHeaders[at];
    EncodeField(at, h.FName, h.FValue, h.FSensitive, aOut);
  }
}

// Must run before the first field of a block, since size updates are accepted only there. It
// writes the minimum first when it is below the final size: for 0 followed by 4096 the octets are
// 20, then 3F E1 1F. With no change pending it writes nothing.
void TqirHTTP2_HPACK::BeginEncode(std::string& aOut) {
  if (FTableSizeUpdateFinalValue < 0) return;
  if (FTableSizeUpdateMinValue < FTableSizeUpdateFinalValue)
    EncodeInt(aOut, 0x20, 5, static_cast<uint32_t>(FTableSizeUpdateMinValue));
  EncodeInt(aOut, 0x20, 5, static_cast<uint32_t>(FTableSizeUpdateFinalValue));
  FTableSizeUpdateMinValue = FTableSizeUpdateFinalValue = -1;
}

namespace {
// Copies aSize octets to aTo with ASCII capitals lower-cased, eight at a
// step: a capital is an octet below 0x80 at or above 'A' and below 'Z' + 1.
void CopyLower(const char* aFrom, size_t aSize, char* aTo) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const auto lower = [](uint64_t x) {
    // Clearing the top bits keeps the additions from carrying into the next octet. For 'G' (0x47)
    // the sums are 0x86 and 0x6C: only the first has its top bit set, so the XOR marks a capital,
    // and 0x80 >> 2 is the 0x20 to add. For '[' (0x5B) both sums have it and the marks cancel.
    const uint64_t b = x & (kOnes * 0x7F);
    const uint64_t capital = ((b + kOnes * (0x80 - 'A')) ^ (b + kOnes * (0x80 - 'Z' - 1))) & ~x & (kOnes * 0x80);
    return x | (capital >> 2);
  };
  size_t i = 0;
  for (; i + 8 <= aSize; i += 8) {
    uint64_t x;
    std::memcpy(&x, aFrom + i, 8);
    x = lower(x);
    std::memcpy(aTo + i, &x, 8);
  }
  for (; i < aSize; ++i) {
    const char c = aFrom[i];
    aTo[i] = static_cast<char>(c + ((c >= 'A' && c <= 'Z') ? 32 : 0));
  }
}

}  // namespace

// aAt is the position of the field in its list. Successive lists often repeat the same field at
// the same position, so that memory is tried first, which saves lower-casing and the table search.
void TqirHTTP2_HPACK::EncodeField(size_t aAt, std::string_view aName, std::string_view aValue, bool aSensitive,
                                  std::string& aOut, bool aLower) {
  size_t idx = 0;
  if (WrittenIndex(aAt, aName, aValue, aLower, idx)) {
    EncodeInt(aOut, 0x80, 7, static_cast<uint32_t>(idx));
    return;
  }
  EncodeNewField(aAt, aName, aValue, aSensitive, aOut, aLower);
}

void TqirHTTP2_HPACK::EncodeNewField(size_t aAt, std::string_view aName, std::string_view aValue, bool aSensitive,
                                     std::string& aOut, bool aLower) {
  // Keeps the name in the caller's spelling, because NoteWritten must store what WrittenIndex will
  // compare next time, before any lower-casing.
  const std::string_view given = aName;
  char small[64];
  std::string large;
  if (aLower) {
    // Names of up to 64 octets are lower-cased on the stack; only longer ones need a heap buffer.
    // Both buffers outlive the uses of aName below.
    char* to = small;
    if (aName.size() > sizeof small) {
      large.resize(aName.size());
      to = large.data();
    }
    CopyLower(aName.data(), aName.size(), to);
    aName = std::string_view(to, aName.size());
  }
  bool full = false;
  const size_t idx = FHeaderTable.GetBestMatchingIndex(aName, aValue, full);
  if (full) {
    NoteWritten(aAt, given, aValue, aLower, idx);
    EncodeInt(aOut, 0x80, 7, static_cast<uint32_t>(idx));
    return;
  }
  bool add = false;
  // Chooses the literal form: 0x10 for a sensitive field that must never be indexed, 0x40 for one
  // that is also added to the table, and 0x00 for one too large for the table. Adding the last
  // kind would only empty the table.
  if (aSensitive) {
    EncodeInt(aOut, 0x10, 4, static_cast<uint32_t>(idx));
  } else if (TqirHTTP2_TableEntry::SizeOf(aName, aValue) <= FHeaderTable.GetMaxDynamicTableSize()) {
    EncodeInt(aOut, 0x40, 6, static_cast<uint32_t>(idx));
    add = true;
  } else {
    EncodeInt(aOut, 0x00, 4, static_cast<uint32_t>(idx));
  }
  // Index 0 tells the decoder that the name follows as a string; otherwise idx supplies it. The
  // table is changed only after the field is written, matching the decoder, which resolves the
  // name index before it inserts.
  if (idx == 0) EncodeString(aOut, aName);
  EncodeString(aOut, aValue);
  if (add) {
    const uint64_t before = FHeaderTable.Dynamic().Added();
    FHeaderTable.AddItem(aName, aValue);
    if (FHeaderTable.Dynamic().Added() != before)
      NoteWritten(aAt, given, aValue, aLower, TqirHTTP2_HeaderTable::kStaticCount + 1);
  }
}

// Tells whether the field last noted at this position is the same and can still be referenced, and
// gives its current index. The Lower flag must match too, since the same spelling with and without
// lower-casing stands for different names.
bool TqirHTTP2_HPACK::WrittenIndex(size_t aAt, std::string_view aName, std::string_view aValue, bool aLower,
                                   size_t& aIndex) const {
  if (aAt >= written_.size()) return false;
  const Written& w = written_[aAt];
  if (w.Lower != aLower || w.NameSize != aName.size() || w.ValueSize != aValue.size()) return false;
  const char* const text = writtenText_.data() + w.At;
  if (!SameOctets({text, w.NameSize}, aName) || !SameOctets({text + w.NameSize, w.ValueSize}, aValue)) return false;
  if (w.Static) {
    aIndex = w.Static;
    return true;
  }
  const auto& table = FHeaderTable.Dynamic();
  // Zero marks a position for which no table entry has been noted, such as one created only to
  // fill a gap in written_.
  if (w.Added == 0) return false;
  // The number of insertions since this entry is its current position. If it was insertion 5 and
  // the count is now 7, the position is 2 and the index is 64 with 61 static entries. With only
  // two entries left in the table, it has been evicted.
  const uint64_t at = table.Added() - w.Added;
  if (at >= table.Length()) return false;  // evicted
  aIndex = static_cast<size_t>(at) + TqirHTTP2_HeaderTable::kStaticCount + 1;
  return true;
}

// Remembers which table entry stands for the field at this position. The texts lie end to end in
// writtenText_, name then value, in order of position. Fields beyond the limits are not noted and
// are simply searched for again. The limits must keep the total text small enough for the 16-bit
// offsets.
void TqirHTTP2_HPACK::NoteWritten(size_t aAt, std::string_view aName, std::string_view aValue, bool aLower,
                                  size_t aIndex) {
  if (aAt >= kWrittenFields || aName.size() + aValue.size() > kWrittenBytes) return;
  // New positions start empty at the end of the text.
  if (aAt >= written_.size()) written_.resize(aAt + 1, Written{static_cast<uint16_t>(writtenText_.size())});
  Written& w = written_[aAt];
  const size_t had = w.NameSize + w.ValueSize;
  const size_t size = aName.size() + aValue.size();
  if (size != had) {
    // The texts of the positions after it move.
    writtenText_.replace(w.At, had, size, '\0');
    // Shifts the later offsets by the change in length: when a text shrinks from 10 to 4 octets,
    // an offset of 30 becomes 24.
    for (size_t i = aAt + 1; i < written_.size(); ++i)
      written_[i].At = static_cast<uint16_t>(written_[i].At + size - had);
  }
  std::copy(aName.begin(), aName.end(), writtenText_.begin() + w.At);
  std::copy(aValue.begin(), aValue.end(), writtenText_.begin() + w.At + static_cast<ptrdiff_t>(aName.size()));
  w.NameSize = static_cast<uint16_t>(aName.size());
  w.ValueSize = static_cast<uint16_t>(aValue.size());
  w.Lower = aLower;
  const auto& table = FHeaderTable.Dynamic();
  if (aIndex <= TqirHTTP2_HeaderTable::kStaticCount) {
    w.Static = static_cast<uint8_t>(aIndex);
    w.Added = 0;
  } else {
    w.Static = 0;
    // Stores the insertion number of the entry rather than its index, because the index moves with
    // later insertions. At a count of 7, index 64 is position 2 and so insertion 5. The result is
    // at least 1, which leaves 0 free as the empty mark.
    w.Added = table.Added() - (aIndex - TqirHTTP2_HeaderTable::kStaticCount - 1);
  }
}

// Records the message before throwing. Later blocks are then refused with the same error, because
// the table may no longer agree with the peer's.
[[noreturn]] void TqirHTTP2_HPACK::Fail(const char* msg) {
  failed_ = msg;
  Compression(msg);
}

void TqirHTTP2_HPACK::SetMaxHeaderListSize(uint32_t aValue) {
  max_header_list_ = aValue ? aValue : kqirHTTP2DefaultMaxHeaderListSize;
}

// Starts a block: clears what is left of a field, resets the list size and allows table size
// updates again. The dynamic table is kept, as it carries over from block to block.
void TqirHTTP2_HPACK::BeginBlock() {
  if (!failed_.empty()) Compression(failed_);
  step_ = Step::First;
  rep_ = Rep::None;
  have_name_ = false;
  FDecoderDone = false;
  FDecoderAllowTableSizeUpdates = true;
  FDecoderHeaderSize = 0;
}

// Throws if the block stopped partway through a field. Decode cannot judge this itself, since
// running out of input there may just mean that more is to come.
void TqirHTTP2_HPACK::EndBlock() {
  if (!failed_.empty()) Compression(failed_);
  if (step_ != Step::First || rep_ != Rep::None) Fail("Header block ends inside a field");
}

// Hands over the completed field by moving it out. Take it before decoding further, because the
// next Decode clears the ready mark and later overwrites the field.
TqirHTTP2_TableEntry TqirHTTP2_HPACK::TakeField() {
  FDecoderDone = false;
  return std::move(FDecoderHeaderField);
}

void TqirHTTP2_HPACK::TakeField(TqirHTTP2_HeaderList& aInto) {
  FDecoderDone = false;
  aInto.push_back(std::move(FDecoderHeaderField));
}

// Octets that the string being read may still use. The 32 is the overhead HPACK counts for each
// entry, and a name already read is included. With a limit of 100, nothing decoded so far and a
// 10-octet name, 58 remain. It stops at 0 instead of wrapping around.
size_t TqirHTTP2_HPACK::Budget() const {
  const size_t used = FDecoderHeaderSize + 32 + (have_name_ ? name_.size() : 0);
  return used >= max_header_list_ ? 0 : max_header_list_ - used;
}

// Begins an integer from the low bits of an octet. A prefix that is not all ones is already the
// whole value and goes straight to AfterInt; otherwise more octets are needed. int_target_ must be
// set beforehand, since AfterInt uses it to tell a string length from an index or size.
void TqirHTTP2_HPACK::StartInt(uint8_t first, int prefix) {
  const uint8_t max = static_cast<uint8_t>((1u << prefix) - 1);
  FDecodeIntResult = first & max;
  int_shift_ = 0;
  if (FDecodeIntResult < max) {
    step_ = Step::First;  // AfterInt sets the next step
    AfterInt();
  } else {
    step_ = Step::Int;
  }
}

// Adds continuation octets until one has its top bit clear. It returns false when the input runs
// out, with the partial sum and shift kept for the next buffer. For 7F AD 01 the sum is 127 + 45 +
// 128 = 300. At most five such octets are taken, so a long run of them cannot shift out of range.
bool TqirHTTP2_HPACK::ReadIntCont(const uint8_t*& p, const uint8_t* end) {
  while (p < end) {
    const uint8_t b = *p++;
    if (int_shift_ > 28) Fail("Invalid Integer.");
    FDecodeIntResult += static_cast<uint64_t>(b & 0x7F) << int_shift_;
    int_shift_ += 7;
    if (FDecodeIntResult > kMaxInteger) Fail("Invalid Integer.");
    if (!(b & 0x80)) return true;
  }
  return false;
}

void TqirHTTP2_HPACK::StartString() {
  step_ = Step::StrLen;
  int_target_ = 1;
}

void TqirHTTP2_HPACK::AfterInt() {
  const uint64_t v = FDecodeIntResult;
  if (int_target_ == 1) {
    if (v > FMaxStringLength) Fail("Maximum string length exceeded");
    // Every symbol takes at most 30 bits: a Huffman string of n octets
    // decodes to at least n * 8 / 30 octets.
    const uint64_t least = FDecodeStrHuffman ? v * 8 / 30 : v;
    if (least > Budget()) Fail("Header list size limit exceeded");
    FDecodeStrLength = static_cast<uint32_t>(v);
    FDecodeStrBuffer.clear();
    // An empty string is finished at once: the loop in Decode runs only while input is left, so an
    // empty value at the end of a block would otherwise never complete.
    if (v == 0) {
      FinishString(nullptr, 0);
    } else {
      step_ = Step::StrData;
    }
    return;
  }
  switch (rep_) {
    case Rep::Indexed: {
      const auto* e = FHeaderTable.GetItem(static_cast<size_t>(v));
      if (!e) Fail("Table Header item not found.");
      FDecoderHeaderField.FName = e->FName;
      FDecoderHeaderField.FValue = e->FValue;
      FDecoderHeaderField.FSensitive = false;
      FDecoderHeaderField.FClean = e->FClean;
      CompleteField();
      return;
    }
    case Rep::SizeUpdate:
      if (v > FDynamicTableSizeLimit) Fail("Table size limit exceeded");
      FHeaderTable.SetMaxDynamicTableSize(static_cast<size_t>(v));
      // Leaves FDecoderAllowTableSizeUpdates set, so a second update may follow directly, as
      // BeginEncode writes when the size went down and up again.
      rep_ = Rep::None;
      step_ = Step::First;
      return;
    default: {
      const auto* e = FHeaderTable.GetItem(static_cast<size_t>(v));
      if (!e) Fail("Table Header item not found.");
      // The name is copied because adding the finished field may evict the very entry it came
      // from.
      name_ = e->FName;
      have_name_ = true;
      StartString();
      return;
    }
  }
}

// Serves both strings of a literal: the first call without a name stores one and asks for the
// value, and the next completes the field.
void TqirHTTP2_HPACK::FinishString(const uint8_t* data, size_t n) {
  std::string s;
  if (FDecodeStrHuffman) {
    s.reserve(n + n / 2);
    HuffmanDecode(data, n, s);
  } else {
    if (n) s.assign(reinterpret_cast<const char*>(data), n);
  }
  // Only now may the buffer be cleared, because `data` may point into it.
  FDecodeStrBuffer.clear();
  // Needed after decoding as well: for Huffman data AfterInt could test only the least possible
  // size.
  if (s.size() > Budget()) Fail("Header list size limit exceeded");
  if (!have_name_) {
    name_ = std::move(s);
    have_name_ = true;
    StartString();
    return;
  }
  FDecoderHeaderField.FName = std::move(name_);
  FDecoderHeaderField.FValue = std::move(s);
  FDecoderHeaderField.FSensitive = rep_ == Rep::NeverIndexed;
  FDecoderHeaderField.FClean = false;
  if (rep_ == Rep::Incremental) FHeaderTable.AddItem(FDecoderHeaderField.FName, FDecoderHeaderField.FValue);
  CompleteField();
}

// Counts the field against the list limit and marks it ready, which makes the loop in Decode stop.
// From here on a table size update in this block is an error. name_ is cleared explicitly, since
// it may have been moved from.
void TqirHTTP2_HPACK::CompleteField() {
  FDecoderHeaderSize += FDecoderHeaderField.Size();
  if (FDecoderHeaderSize > max_header_list_) Fail("Header list size limit exceeded");
  FDecoderDone = true;
  FDecoderAllowTableSizeUpdates = false;
  step_ = Step::First;
  rep_ = Rep::None;
  have_name_ = false;
  name_.clear();
}

// Consumes input until one field is complete or the buffer ends, and returns the number of octets
// used. The caller takes the field and calls again with the rest. All progress within a field is
// kept in members, so a block may be split at any octet.
size_t TqirHTTP2_HPACK::Decode(const uint8_t* aBuffer, size_t aLength) {
  if (!failed_.empty()) Compression(failed_);
  FDecoderDone = false;
  const uint8_t* p = aBuffer;
  const uint8_t* const end = aBuffer + aLength;
  try {
    while (p < end && !FDecoderDone) {
      switch (step_) {
        case Step::First: {
          const uint8_t b = *p++;
          int_target_ = 0;
          have_name_ = false;
          // The leading bits select the form: 1 an indexed field, 01 a literal to be added to the
          // table, 001 a table size update, 0001 a literal never to be indexed and 0000 one just
          // not added. For the literals, an index of zero means the name follows as a string.
          if (b & 0x80) {
            rep_ = Rep::Indexed;
            StartInt(b, 7);
          } else if ((b & 0xC0) == 0x40) {
            rep_ = Rep::Incremental;
            if (b == 0x40)
              StartString();
            else
              StartInt(b, 6);
          } else if ((b & 0xE0) == 0x20) {
            if (!FDecoderAllowTableSizeUpdates) Fail("Table update is not allowed.");
            rep_ = Rep::SizeUpdate;
            StartInt(b, 5);
          } else {
            rep_ = (b & 0x10) ? Rep::NeverIndexed : Rep::WithoutIndexing;
            if ((b & 0x0F) == 0)
              StartString();
            else
              StartInt(b, 4);
          }
          break;
        }
        case Step::Int:
          if (ReadIntCont(p, end)) {
            step_ = Step::First;
            AfterInt();
          }
          break;
        case Step::StrLen: {
          const uint8_t b = *p++;
          FDecodeStrHuffman = (b & 0x80) != 0;
          StartInt(b, 7);
          break;
        }
        case Step::StrData: {
          const size_t want = FDecodeStrLength - FDecodeStrBuffer.size();
          const size_t avail = static_cast<size_t>(end - p);
          // Only a string that is whole in this buffer and has no part stored earlier is decoded
          // in place. Otherwise the pieces are gathered: for 10 octets arriving as 4 and 6, the
          // first pass stores 4 and the second wants the remaining 6.
          if (FDecodeStrBuffer.empty() && avail >= want) {
            // Whole string at hand: decode it in place.
            const uint8_t* s = p;
            p += want;
            step_ = Step::First;
            FinishString(s, want);
          } else {
            const size_t take = std::min(want, avail);
            FDecodeStrBuffer.append(reinterpret_cast<const char*>(p), take);
            p += take;
            if (FDecodeStrBuffer.size() == FDecodeStrLength) {
              step_ = Step::First;
              FinishString(reinterpret_cast<const uint8_t*>(FDecodeStrBuffer.data()), FDecodeStrBuffer.size());
            }
          }
          break;
        }
      }
    }
  } catch (const TqirHTTP2Exception& e) {
    failed_ = e.what();
    throw;
  }
  return static_cast<size_t>(p - aBuffer);
}

// Decodes one piece of a block and appends its fields to aInto. It may be called repeatedly for
// successive pieces, with BeginBlock before the first and EndBlock after the last.
void TqirHTTP2_HPACK::DecodeFields(const uint8_t* aBuffer, size_t aLength, TqirHTTP2_HeaderList& aInto) {
  const uint8_t* p = aBuffer;
  const uint8_t* const end = aBuffer + aLength;
  while (p < end) {
    // Between fields, an index of one octet that finds its entry within the
    // list's bound; anything else (errors too) takes the general way.
    if (step_ == Step::First && (*p & 0x80) && *p != 0xFF && failed_.empty()) {
      if (const auto* e = FHeaderTable.GetItem(*p & 0x7F)) {
        const size_t size = FDecoderHeaderSize + e->Size();
        if (size <= max_header_list_) {
          ++p;
          auto& f = aInto.emplace_back();
          f.FName = e->FName;
          f.FValue = e->FValue;
          f.FClean = e->FClean;
          FDecoderHeaderSize = size;
          FDecoderAllowTableSizeUpdates = false;
          continue;
        }
      }
    }
    p += Decode(p, static_cast<size_t>(end - p));
    if (FieldReady()) TakeField(aInto);
  }
}

// Decodes a complete block held in one buffer, replacing the contents of aHeaders. If it throws,
// the list may hold the fields decoded up to then.
void TqirHTTP2_HPACK::Decode(const uint8_t* aBuffer, size_t aLength, TqirHTTP2_HeaderList& aHeaders) {
  aHeaders.clear();
  BeginBlock();
  DecodeFields(aBuffer, aLength, aHeaders);
  EndBlock();
}

}  // namespace qir
