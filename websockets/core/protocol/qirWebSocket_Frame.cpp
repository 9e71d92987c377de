/*
 * Builds and parses WebSocket frames, and checks text for valid UTF-8 on the way. Outgoing data
 * runs through BuildFrame, which encodes the header, copies the payload and masks it. Incoming
 * bytes go to TqirWSFrameReader, a state machine that accepts input cut at any point and reports
 * at most one event per call; the message in an event belongs to the reader and is cleared by a
 * later call. TqirMessageMemory counts the bytes held for messages against one shared bound.
 * Separate readers handle Hixie-76 framing and raw TCP data divided by a marker.
 */
#include "websockets/core/protocol/qirWebSocket_Frame.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qir {

namespace {

// The top bit of each of eight bytes. A word whose AND with this is zero holds nothing but ASCII.
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// memcpy allows unaligned addresses and avoids aliasing trouble. The value is in the machine's own
// byte order, which does no harm here: callers test all bytes alike or XOR and store back in the
// same order.
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

inline bool IsCont(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

// The table is indexed by the enumerator's value, so its order must follow the declaration of
// TOpcode. A value past the table gives 0xFF, which is no wire opcode.
uint8_t WireOpcode(TOpcode op) {
  static constexpr uint8_t table[] = {0x0, 0x1, 0x2, 0x8, 0x9, 0xA};
  const auto i = static_cast<size_t>(op);
  return i < sizeof(table) ? table[i] : 0xFF;
}

std::string_view OpcodeLogName(TOpcode op) {
  switch (op) {
    case TOpcode::opContinuation:
      return "continuation";
    case TOpcode::opText:
      return "text";
    case TOpcode::opBinary:
      return "binary";
    case TOpcode::opClose:
      return "close";
    case TOpcode::opPing:
      return "ping";
    case TOpcode::opPong:
      return "pong";
    default:
      return "none";
  }
}

// Refuses, among others, 1004 to 1006 and 1012 to 2999; codes from 3000 to 4999 all pass.
bool IsValidCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

// Decides by the lead byte how many bytes must follow and narrows the range of the second one
// where needed. A sequence cut off by the end of input is invalid, so callers must pass whole
// text, not arbitrary pieces.
bool IsValidUTF8Scalar(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    // ASCII runs a word pair at a time.
    while (i + 16 <= n && ((Load64(s + i) | Load64(s + i + 8)) & kHighBits) == 0) i += 16;
    if (i + 8 <= n && (Load64(s + i) & kHighBits) == 0) i += 8;
    if (i >= n) break;
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c < 0xC2) return false;  // continuation byte or overlong lead
    if (c < 0xE0) {
      if (i + 1 >= n || !IsCont(s[i + 1])) return false;
      i += 2;
      continue;
    }
    if (c < 0xF0) {
      if (i + 2 >= n) return false;
      const uint8_t c1 = s[i + 1];
      // E0 A0 80 is U+0800, the first code point that needs three bytes, so a lower second byte
      // after E0 would encode something shorter.
      const uint8_t lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlongs
      // ED A0 80 would be U+D800, the first surrogate, hence the upper bound 9F after ED.
      const uint8_t hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
      if (c1 < lo || c1 > hi || !IsCont(s[i + 2])) return false;
      i += 3;
      continue;
    }
    if (c < 0xF5) {
      if (i + 3 >= n) return false;
      const uint8_t c1 = s[i + 1];
      const uint8_t lo = c == 0xF0 ? 0x90 : 0x80;  // no overlongs
      // F4 8F BF BF is U+10FFFF; F4 90 80 80 would already be U+110000.
      const uint8_t hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
      if (c1 < lo || c1 > hi || !IsCont(s[i + 2]) || !IsCont(s[i + 3])) return false;
      i += 4;
      continue;
    }
    return false;
  }
  return true;
}

#if defined(__x86_64__)
// Sixteen bytes at a time with SSSE3 table look-ups (the method of Keiser
// and Lemire, "Validating UTF-8 in less than one instruction per byte"):
// each byte pair is classified by three 16-entry tables whose AND is zero
// for a valid pair; three- and four-byte sequences are checked by where
// their continuation bytes must be. ASCII blocks are skipped whole.
namespace {

constexpr uint8_t kTooShort = 1 << 0;
constexpr uint8_t kTooLong = 1 << 1;
constexpr uint8_t kOverlong3 = 1 << 2;
constexpr uint8_t kTooLarge = 1 << 3;
constexpr uint8_t kSurrogate = 1 << 4;
constexpr uint8_t kOverlong2 = 1 << 5;
// Shares bit 6 with kOverlong4. Both concern a second byte of 80 to 8F, and the low nibble of the
// first byte keeps them apart: 0 for F0, which is overlong, and 5 or more for leads that are too
// large.
constexpr uint8_t kTooLarge1000 = 1 << 6;
constexpr uint8_t kOverlong4 = 1 << 6;
// Not an error by itself: two continuation bytes in a row are right inside longer sequences. Its
// value 0x80 must stay equal to the bit that must23_80 uses, since the two are XORed.
constexpr uint8_t kTwoConts = 1 << 7;
// These classes depend on the high nibbles alone, so each entry of the low-nibble table has to let
// them through.
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("ssse3"))) inline __m128i Utf8BlockErrors(__m128i input, __m128i prev_input) {
  const __m128i low4 = _mm_set1_epi8(0x0F);
  // Lines up each byte with the one before it; the first position takes the last byte of the
  // previous block, so pairs across a block border are checked too.
  const __m128i prev1 = _mm_alignr_epi8(input, prev_input, 15);
  // There is no byte-wise shift, so 16-bit lanes are shifted and the mask removes the bits that
  // came over from the neighbouring byte.
  const __m128i byte_1_high = _mm_shuffle_epi8(
      _mm_setr_epi8(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts,
                    kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                    kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
      _mm_and_si128(_mm_srli_epi16(prev1, 4), low4));
  const __m128i byte_1_low = _mm_shuffle_epi8(
      _mm_setr_epi8(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
                    kCarry | kTooLarge, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                    kCarry | kTooLarge | kTooLarge1000 | kSurrogate, kCarry | kTooLarge | kTooLarge1000,
                    kCarry | kTooLarge | kTooLarge1000),
      _mm_and_si128(prev1, low4));
  const __m128i byte_2_high = _mm_shuffle_epi8(
      _mm_setr_epi8(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                    static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4),
                    static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge),
                    static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),
                    static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge), kTooShort, kTooShort,
                    kTooShort, kTooShort),
      _mm_and_si128(_mm_srli_epi16(input, 4), low4));
  // A bit survives only if all three tables agree. For C0 80 they have just kOverlong2 in common,
  // so the pair is reported.
  const __m128i special = _mm_and_si128(_mm_and_si128(byte_1_high, byte_1_low), byte_2_high);
  // Third and fourth bytes of a sequence must be continuation bytes, and
  // only those may be where the tables expect a second continuation.
  const __m128i prev2 = _mm_alignr_epi8(input, prev_input, 14);
  const __m128i prev3 = _mm_alignr_epi8(input, prev_input, 13);
  // The saturating subtraction sets the top bit only for leads: E0 - 60 = 80 while DF - 60 = 7F,
  // and F0 - 70 = 80. So it marks the positions where a third or fourth byte is due.
  const __m128i must23 =
      _mm_or_si128(_mm_subs_epu8(prev2, _mm_set1_epi8(0x60)), _mm_subs_epu8(prev3, _mm_set1_epi8(0x70)));
  const __m128i must23_80 = _mm_and_si128(must23, _mm_set1_epi8(static_cast<char>(0x80)));
  // In E2 82 AC the last byte gives 0x80 on both sides, and the XOR yields zero. If only one side
  // is set, a continuation byte is missing or stands where none belongs, and the bit remains as an
  // error.
  return _mm_xor_si128(must23_80, special);
}

__attribute__((target("ssse3"))) bool IsValidUTF8Ssse3(const uint8_t* s, size_t n) {
  // Bytes of a sequence still open at the end of a block.
  const __m128i max_complete =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                    static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
  // Errors are only collected and looked at once at the end, which keeps branches out of the loop;
  // invalid input therefore costs as much as valid input.
  __m128i error = _mm_setzero_si128();
  __m128i prev_input = _mm_setzero_si128();
  __m128i prev_incomplete = _mm_setzero_si128();
  size_t i = 0;
  auto block = [&](__m128i input) {
    if (_mm_movemask_epi8(input) == 0) {
      // ASCII: only a sequence left open by the block before is an error.
      error = _mm_or_si128(error, prev_incomplete);
      prev_incomplete = _mm_setzero_si128();
    } else {
      error = _mm_or_si128(error, Utf8BlockErrors(input, prev_input));
      // Leaves a nonzero byte if the last byte is C0 or above, the one before it E0 or above, or
      // the third from the end F0 or above: in each case the sequence needs bytes from the next
      // block.
      prev_incomplete = _mm_subs_epu8(input, max_complete);
    }
    prev_input = input;
  };
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
    // One test for 64 ASCII bytes. An open sequence from before must still be recorded as an error
    // here, because its continuation did not come.
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) {
      error = _mm_or_si128(error, prev_incomplete);
      prev_incomplete = _mm_setzero_si128();
      prev_input = d;
      continue;
    }
    block(a);
    block(b);
    block(c);
    block(d);
  }
  for (; i + 16 <= n; i += 16) block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
  // The rest padded with zero bytes, which also end the input: a sequence
  // still open meets an ASCII byte and is refused.
  alignas(16) uint8_t tail[16] = {};
  // Between 0 and 15 bytes remain, so the padded block has at least one zero and runs even when
  // the length is a multiple of 16.
  std::memcpy(tail, s + i, n - i);
  block(_mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
  error = _mm_or_si128(error, prev_incomplete);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}

}  // namespace
#endif

bool IsValidUTF8(const uint8_t* s, size_t n) {
#if defined(__x86_64__)
  // The processor is asked once, on the first call; initialisation of a local static is
  // thread-safe. Both routines must accept exactly the same input, as the machine decides which
  // one runs.
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) return IsValidUTF8Ssse3(s, n);
#endif
  return IsValidUTF8Scalar(s, n);
}

namespace {

// XORs n bytes in place, byte i with rotated[i % 8] (the key twice, from
// the byte the first one takes): 16 bytes a step where SSE2 is there.
inline void XorRotatedKey(uint8_t* p, size_t n, const uint8_t (&rotated)[8]) {
  // The key is loaded in the same byte order as the data, so byte j of the word always meets byte
  // j of the data.
  const uint64_t k = Load64(rotated);
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i k16 = _mm_set1_epi64x(static_cast<long long>(k));
  for (; i + 32 <= n; i += 32) {
    auto* a = reinterpret_cast<__m128i*>(p + i);
    _mm_storeu_si128(a, _mm_xor_si128(_mm_loadu_si128(a), k16));
    _mm_storeu_si128(a + 1, _mm_xor_si128(_mm_loadu_si128(a + 1), k16));
  }
#endif
  // The steps of 32 and 8 are multiples of the 8-byte pattern, so each one starts at rotated[0],
  // and the byte loop goes on with i & 7 without any realignment.
  for (; i + 8 <= n; i += 8) Store64(p + i, Load64(p + i) ^ k);
  for (; i < n; ++i) p[i] ^= rotated[i & 7];
}

}  // namespace

// offset is the place of data[0] within the frame's payload. With offset 3 the pattern starts
// key[3], key[0], key[1], key[2], so a payload may be handled in pieces. XOR undoes itself, so the
// same call masks and unmasks.
void MaskPayload(uint8_t* data, size_t n, const std::array<uint8_t, 4>& key, size_t offset) {
  uint8_t rotated[8];
  for (size_t j = 0; j < 8; ++j) rotated[j] = key[(offset + j) & 3];
  XorRotatedKey(data, n, rotated);
}

std::array<uint8_t, 4> GetMaskKey() {
  // Pool of generator output per thread: one RAND_bytes call per 64 keys.
  struct Pool {
    uint8_t bytes[256];
    // Starting at the end marks the pool as empty, so a thread's first key fills it.
    size_t pos = sizeof(bytes);
  };
  thread_local Pool pool;
  std::array<uint8_t, 4> key{};
  size_t k = 0;
  while (k < 4) {
    if (pool.pos == sizeof(pool.bytes)) {
      // Throws before pos is reset: the pool still counts as used up, and the next call asks the
      // generator again.
      if (RAND_bytes(pool.bytes, sizeof(pool.bytes)) != 1) throw TqirWSException("Random generator failed");
      pool.pos = 0;
    }
    const uint8_t b = pool.bytes[pool.pos++];
    // Bytes of 0xFF are skipped, so a key may use up more than four pool bytes and a refill can
    // fall in the middle of a key.
    if (b != 0xFF) key[k++] = b;  // uniform in 0..254
  }
  return key;
}

// A whole text frame gives 0x81, or 0xC1 with rsv1; with fragmented set, the FIN bit stays off and
// text gives 0x01.
uint8_t GetFrameFirstByte(TOpcode op, bool fragmented, bool rsv1) {
  uint8_t b = WireOpcode(op) & 0x0F;
  if (!fragmented) b |= 0x80;
  if (rsv1) b |= 0x40;
  return b;
}

// Writes the shortest length form, high byte first, and returns the header size. A length of 125
// fits the second byte, 126 becomes 7E 00 7E, and 65536 takes 7F and eight bytes. out needs room
// for up to 14 bytes: 2, then 8 of length, then 4 of key.
size_t EncodeFrameHeader(uint8_t first_byte, uint64_t length, bool masked, const std::array<uint8_t, 4>& key,
                         uint8_t* out) {
  size_t n = 0;
  out[n++] = first_byte;
  const uint8_t mask_bit = masked ? 0x80 : 0x00;
  if (length < 126) {
    out[n++] = static_cast<uint8_t>(mask_bit | length);
  } else if (length <= 0xFFFF) {
    out[n++] = mask_bit | 126;
    out[n++] = static_cast<uint8_t>(length >> 8);
    out[n++] = static_cast<uint8_t>(length);
  } else {
    out[n++] = mask_bit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<uint8_t>(length >> shift);
  }
  if (masked) {
    std::memcpy(out + n, key.data(), 4);
    n += 4;
  }
  return n;
}

// Replaces the whole content of out and reuses its capacity. payload must not point into out,
// which is resized and overwritten before the payload is copied. An oversized control payload
// throws before out is touched.
void BuildFrame(std::string& out, TOpcode op, bool fragmented, bool rsv1, bool masked, std::string_view payload) {
  if (IsControlOpcode(op) && payload.size() > kqirMaxControlPayload)
    throw TqirWSException(std::string(WSMessageText(TqirWSMsg::ControlFrameTooLong)));
  const std::array<uint8_t, 4> key = masked ? GetMaskKey() : std::array<uint8_t, 4>{};
  uint8_t header[kqirMaxFrameHeader];
  const size_t h = EncodeFrameHeader(GetFrameFirstByte(op, fragmented, rsv1), payload.size(), masked, key, header);
  out.resize(h + payload.size());
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  std::memcpy(p, header, h);
  // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) {
    std::memcpy(p + h, payload.data(), payload.size());
    if (masked) MaskPayload(p + h, payload.size(), key);
  }
}

// The result may be shorter than max but does not end inside a character. For 61 C3 A9 and max 2,
// text[2] is a continuation byte, so n goes back to 1 and only the 61 remains.
std::string_view CutUTF8(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t n = max;
  // Step back over continuation bytes to the lead of the cut sequence.
  while (n > 0 && IsCont(static_cast<uint8_t>(text[n]))) --n;
  return text.substr(0, n);
}

// A negative code gives an empty payload and the reason is dropped with it. Otherwise the code
// goes first, high byte leading: 1000 becomes 03 E8. The reason is cut so that both fit a control
// frame.
std::string ClosePayload(int code, std::string_view reason) {
  std::string p;
  if (code < 0) return p;
  p.push_back(static_cast<char>((code >> 8) & 0xFF));
  p.push_back(static_cast<char>(code & 0xFF));
  p.append(CutUTF8(reason, kqirMaxControlPayload - 2));
  return p;
}

// Threads get slot numbers in turn and keep them for life. With more than kSlots threads a slot is
// shared, which is why credits are changed by atomic operations even on a thread's own slot.
TqirMessageMemory::Slot& TqirMessageMemory::OwnSlot() {
  static std::atomic<unsigned> next{0};
  thread_local const unsigned index = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slots_[index];
}

bool TqirMessageMemory::TakeShared(uint64_t n) {
  uint64_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t limit = limit_.load(std::memory_order_relaxed);
    // Written as a subtraction after n > limit is ruled out, because used + n could wrap. A failed
    // exchange reloads used, and the limit is read again on each round.
    if (n > limit || used > limit - n) return false;
    if (used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed)) return true;
  }
}

// The exchange hands a credit to exactly one caller, and only the amount it returned is
// subtracted, so concurrent calls do not give the same bytes back twice.
void TqirMessageMemory::Reclaim() {
  for (Slot& s : slots_)
    if (s.credit.load(std::memory_order_relaxed) != 0)
      if (const uint64_t c = s.credit.exchange(0, std::memory_order_relaxed)) used_.fetch_sub(c, std::memory_order_relaxed);
}

// used_ covers both the bytes handed out and the credits parked in the slots. Enough credit in the
// own slot avoids touching used_. Otherwise n plus one chunk is taken and the chunk parked: for n
// = 10 and a chunk of 100, used_ grows by 110 and the credit by 100.
bool TqirMessageMemory::Take(uint64_t n) {
  if (n == 0) return true;
  Slot& s = OwnSlot();
  uint64_t have = s.credit.load(std::memory_order_relaxed);
  while (have >= n)
    if (s.credit.compare_exchange_weak(have, have - n, std::memory_order_relaxed)) return true;
  const uint64_t chunk = Chunk();
  if (chunk > 0 && n <= UINT64_MAX - chunk && TakeShared(n + chunk)) {
    s.credit.fetch_add(chunk, std::memory_order_relaxed);
    return true;
  }
  if (TakeShared(n)) return true;
  // Parked credit can make the bound look full, so it is collected from all slots before the
  // request is finally refused.
  Reclaim();
  return TakeShared(n);
}

// Credits the slot of the calling thread, which need not be the one the bytes were taken through.
// Up to two chunks stay there: with a chunk of 100, a credit that reaches 250 drops to 100, and
// 150 go back to used_.
void TqirMessageMemory::Give(uint64_t n) {
  if (n == 0) return;
  Slot& s = OwnSlot();
  const uint64_t chunk = Chunk();
  uint64_t now = s.credit.fetch_add(n, std::memory_order_relaxed) + n;
  // All but one chunk goes back once the credit passes two.
  while (now > 2 * chunk) {
    if (s.credit.compare_exchange_weak(now, chunk, std::memory_order_relaxed)) {
      used_.fetch_sub(now - chunk, std::memory_order_relaxed);
      return;
    }
  }
}

uint64_t TqirMessageMemory::Used() const {
  uint64_t credits = 0;
  for (const Slot& s : slots_) credits += s.credit.load(std::memory_order_relaxed);
  const uint64_t used = used_.load(std::memory_order_relaxed);
  // The counters are read one after another while other threads change them, so credits may come
  // out above used; the result then is 0 instead of a wrapped number.
  return used > credits ? used - credits : 0;
}

namespace wsframe {

// ---- TqirWSMsg ---------------------------------------------------------------

bool TqirWSMsg::HoldMemory(TqirMessageMemory* aMemory, uint64_t aTotal) {
  // Without a memory object nothing is counted and the message is bounded only by its own size
  // limit.
  if (!aMemory) return true;
  if (memory_ != aMemory) {
    ReleaseMemory();
    memory_ = aMemory;
  }
  if (aTotal <= held_) return true;
  // Only the growth is taken: with 100 held and a total of 250, another 150. On refusal held_
  // keeps its old value, so what was counted before is still given back later.
  if (!aMemory->Take(aTotal - held_)) return false;
  held_ = aTotal;
  return true;
}

void TqirWSMsg::ReleaseMemory() {
  if (memory_ && held_) memory_->Give(held_);
  // Setting held_ to zero makes a second call harmless; memory_ stays set for the next message.
  held_ = 0;
}

void TqirWSMsg::Clear() {
  Continuation = false;
  Fragmented = false;
  MaskIndex = 0;
  OpCode = TOpcode::opNone;
  PayLoad = TPayload::pa7bits;
  PayLoadLength = 0;
  PLState = 0;
  if (ReadBuffer.capacity() != 0) ClearReadBuffer();
  ReadMasked = false;
  State = 0;
  Mask = {};
  Compressed = false;
  Remaining = 0;
  FrameOffset = 0;
  ClearStream();
}

// HoldMemory sets memory_ before it raises held_, so a nonzero held_ is enough to allow the call
// through memory_.
void TqirWSMsg::ClearStream() {
  // A small count stays for the next message, as the buffer it counts does;
  // ReleaseIdleBuffer() and the end of the message object give it back.
  // Once the bound is half taken every count goes back at once, so counts
  // kept by idle connections never refuse the others.
  if (held_ > kqirKeepHeld || (held_ && !memory_->UnderHalf())) ReleaseMemory();
  // The buffer is kept for the next message unless it grew large.
  if (stream_.bytes().capacity() > kqirKeepBuffer) {
    (void)stream_.release();  // frees the allocation (assigning an empty string would keep it)
  } else {
    stream_.clear();
  }
}

// ---- TqirWSFrameReader -------------------------------------------------------

void TqirWSFrameReader::Reset() {
  data_.Clear();
  control_.Clear();
  cur_ = nullptr;
  pending_ = Pending::Nothing;
  deliver_after_fragment_ = false;
  failed_ = false;
}

void TqirWSFrameReader::ReleaseIdleBuffers() {
  // data_ still holds a message that the next Read must deliver. Past this point Settle clears the
  // last event's message, so the caller must have finished with it.
  if (deliver_after_fragment_) return;
  Settle();
  data_.ReleaseIdleBuffer();
  control_.ReleaseIdleBuffer();
}

// Always returns true, so a caller can return its result directly as "an event is ready". failed_
// stays set until Reset, and meanwhile Read swallows its input.
bool TqirWSFrameReader::Fail(TqirWSReadEvent& ev, int code, std::string text) {
  failed_ = true;
  ev.Kind = TqirWSReadEvent::Error;
  ev.Code = code;
  ev.Text = std::move(text);
  return true;
}

// Does the clean-up that the last event put off. An event points at the reader's own message, so
// the content has to survive until the caller comes back.
void TqirWSFrameReader::Settle() {
  switch (pending_) {
    case Pending::Nothing:
      break;
    case Pending::ClearCurrent:
      if (cur_) cur_->Clear();
      cur_ = nullptr;
      break;
    case Pending::FragmentDone:
      // frgOnlyFragmented: each fragment stands alone; frgAll keeps gathering.
      if (!data_.Fragmented) {
        data_.Clear();
      } else {
        if (opt_.FragmentedMessages == TwsFragmentedMessages::frgOnlyFragmented) data_.ClearStream();
        // Only the parse position is reset. OpCode and Fragmented stay, as they are what lets the
        // next continuation frame be accepted.
        data_.State = 0;
        data_.PLState = 0;
      }
      cur_ = nullptr;
      break;
  }
  pending_ = Pending::Nothing;
}

// Picks the message that the frame belongs to. Data and control frames have separate objects, so a
// ping between two fragments leaves the gathered data alone. Returns true only when it has filled
// ev with an error.
bool TqirWSFrameReader::FirstByte(uint8_t b, TqirWSReadEvent& ev) {
  const uint8_t op = b & 0x0F;
  const bool fin = (b & 0x80) != 0;
  const uint8_t rsv = b & 0x70;
  TqirWSMsg* m = nullptr;
  bool control = false;
  switch (op) {
    case 0x0:
      // A continuation belongs to the open data message, whatever control
      // frames came in between.
      if (data_.OpCode == TOpcode::opNone || !data_.Fragmented)
        return Fail(ev, kqirCloseProtocolError, std::string(WSMessageText(MsgId::UnfragmentedAfterContinuation)));
      m = &data_;
      m->Continuation = true;
      break;
    case 0x1:
    case 0x2:
      if (data_.OpCode != TOpcode::opNone && data_.Fragmented)
        return Fail(ev, kqirCloseProtocolError,
                    std::string(WSMessageText(op == 1 ? MsgId::TextAfterOpenContinuation
                                                      : MsgId::BinaryAfterOpenContinuation)));
      m = &data_;
      // A message delivered was cleared then already.
      if (m->OpCode != TOpcode::opNone) m->Clear();
      m->OpCode = op == 1 ? TOpcode::opText : TOpcode::opBinary;
      break;
    case 0x8:
    case 0x9:
    case 0xA:
      m = &control_;
      if (m->OpCode != TOpcode::opNone) m->Clear();
      m->OpCode = op == 0x8 ? TOpcode::opClose : op == 0x9 ? TOpcode::opPing : TOpcode::opPong;
      control = true;
      break;
    default:
      return Fail(ev, kqirCloseProtocolError, std::string(WSMessageText(MsgId::InvalidControlOpCode)));
  }
  cur_ = m;
  m->Fragmented = !fin;
  if (rsv) {
    // Only RSV bits a negotiated extension gives meaning to, and only on the
    // first frame of a data message.
    const TqirWSFrameExtensions* ext = opt_.Extensions;
    const uint8_t claimed = ext && ext->ExtensionNegotiated() ? ext->ClaimedRSV() : 0;
    // rsv & ~claimed leaves the bits nobody claimed: with 0x40 claimed, 0x40 passes, while 0x60
    // leaves 0x20 and is refused.
    if (control || m->Continuation || (rsv & ~claimed))
      return Fail(ev, kqirCloseProtocolError, std::string(WSMessageText(MsgId::InvalidRSV)));
  }
  // Extensions see just the first frame of a data message; continuation frames keep the Compressed
  // state it set.
  if (!control && !m->Continuation) {
    if (opt_.Extensions && opt_.Extensions->ExtensionNegotiated()) opt_.Extensions->DecodeHeader(b);
    m->Compressed = (rsv & 0x40) != 0;
  }
  if (control && !fin)
    return Fail(ev, kqirCloseProtocolError, std::string(WSMessageText(MsgId::ControlMessageFragmented)));
  m->State = 1;
  return false;
}

bool TqirWSFrameReader::SecondByte(uint8_t b, TqirWSReadEvent& ev) {
  TqirWSMsg* m = cur_;
  m->ReadMasked = true;
  if (!(b & 0x80)) {
    if (opt_.RequireMasked)
      return Fail(ev, kqirCloseProtocolError, std::string(WSMessageText(MsgId::MessageNotMasked)));
    m->ReadMasked = false;
  } else if (opt_.RejectMasked) {
    return Fail(ev, kqirCloseProtocolError, "Masked frame from server");
  }
  m->MaskIndex = 0;
  const uint8_t len = b & 0x7F;
  // 126 and 127 announce an extended length, which control frames, limited to 125 bytes, may not
  // use.
  if (IsControlOpcode(m->OpCode) && len >= 126)
    return Fail(ev, kqirCloseProtocolError, std::string(WSMessageText(MsgId::ControlFrameTooLong)));
  m->PLState = 0;
  if (len < 126) {
    m->PayLoad = TPayload::pa7bits;
    m->PayLoadLength = len;
    return LengthDone(ev);
  }
  m->PayLoad = len == 126 ? TPayload::pa16bits : TPayload::pa64bits;
  // Read shifts the length bytes into this field, so it must start from zero.
  m->PayLoadLength = 0;
  m->State = 2;
  return false;
}

bool TqirWSFrameReader::LengthDone(TqirWSReadEvent& ev) {
  TqirWSMsg* m = cur_;
  // Bounded before a byte of the payload is stored.
  const uint64_t gathered = m->Stream().size();
  // Earlier fragments count too: with a limit of 1000 and 600 bytes gathered, a frame of 500 is
  // refused, although it would fit alone.
  if (m->PayLoadLength > opt_.MaxMessageSize || gathered + m->PayLoadLength > opt_.MaxMessageSize)
    return Fail(ev, kqirCloseTooBig, std::string(kqirMessageTooBigError));
  // The bytes announced count against the bound all connections share.
  if (m == &data_ && !m->HoldMemory(opt_.Memory, gathered + m->PayLoadLength))
    return Fail(ev, kqirCloseTooBig, std::string(kqirMessageTooBigError));
  m->Remaining = m->PayLoadLength;
  m->FrameOffset = 0;
  if (m->PayLoadLength > 0) {
    // Room for the whole frame at once (bounded: a peer's claim alone does
    // not make a large allocation).
    m->Stream().reserve(gathered + std::min<uint64_t>(m->PayLoadLength, kqirKeepBuffer));
    m->Stream().seek(gathered);
  }
  // The key follows even when the length is zero, so a masked empty frame is completed in state 3,
  // after its four key bytes.
  if (m->ReadMasked) {
    m->State = 3;
    return false;
  }
  if (m->PayLoadLength == 0) {
    if (m->PayLoad == TPayload::pa7bits) return FrameComplete(ev);
    // An extended length of zero on an unmasked frame leaves the payload
    // state with nothing to read; the connection is given up.
    failed_ = true;
    ev.Kind = TqirWSReadEvent::Drop;
    return true;
  }
  m->State = 4;
  return false;
}

// An empty payload is valid and leaves the code at 0; a single byte cannot hold a code and is
// refused. 03 E8 reads as 1000, and whatever follows is the reason.
bool TqirWSFrameReader::CloseFrame(TqirWSReadEvent& ev) {
  TqirWSMsg* m = cur_;
  const std::string& p = m->Stream().bytes();
  ev.Code = 0;
  if (p.size() == 1) return Fail(ev, kqirCloseProtocolError, std::string(WSMessageText(MsgId::InvalidCloseCodeLength)));
  if (p.size() >= 2) {
    const int code = (static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]);
    if (!IsValidCloseCode(code))
      return Fail(ev, kqirCloseProtocolError, std::string(WSMessageText(MsgId::InvalidCloseCode)));
    std::string_view reason(p.data() + 2, p.size() - 2);
    if (opt_.ValidateUTF8 && !IsValidUTF8(reason))
      return Fail(ev, kqirCloseInvalidData, std::string(WSMessageText(MsgId::InvalidUTF8)));
    ev.Code = code;
    ev.Text.assign(reason);
  }
  m->Stream().seek(0);
  ev.Kind = TqirWSReadEvent::Message;
  ev.Msg = m;
  pending_ = Pending::ClearCurrent;
  return true;
}

// Returns true if the finished frame produces an event. With frgOnlyBuffer a frame that is not the
// last gives none: the reader goes back to state 0, and the stream keeps growing.
bool TqirWSFrameReader::FrameComplete(TqirWSReadEvent& ev) {
  TqirWSMsg* m = cur_;
  m->PayLoadLength = 0;
  m->Remaining = 0;
  if (m->OpCode == TOpcode::opClose) return CloseFrame(ev);
  if (m == &control_) {
    m->Stream().seek(0);
    ev.Kind = TqirWSReadEvent::Message;
    ev.Msg = m;
    pending_ = Pending::ClearCurrent;
    return true;
  }
  const bool last = !m->Fragmented;
  if (opt_.FragmentedMessages == TwsFragmentedMessages::frgOnlyBuffer) {
    if (!last) {
      m->State = 0;
      m->PLState = 0;
      cur_ = nullptr;
      return false;
    }
  } else {
    m->Stream().seek(0);
    ev.Kind = TqirWSReadEvent::Fragment;
    ev.Msg = m;
    ev.More = !last;
    if (opt_.FragmentedMessages == TwsFragmentedMessages::frgOnlyFragmented || !last) {
      pending_ = Pending::FragmentDone;
    } else {
      // frgAll: the whole message follows the last fragment.
      pending_ = Pending::Nothing;
      // The last fragment and the whole message are two events, and a call reports just one. The
      // caller must therefore call Read again after this one, even if no bytes are left.
      deliver_after_fragment_ = true;
    }
    return true;
  }
  return DeliverMessage(ev);
}

// Text is checked when it is complete, because a character may be split between fragments.
// Compressed messages are passed over here, as their bytes are not yet text.
bool TqirWSFrameReader::DeliverMessage(TqirWSReadEvent& ev) {
  TqirWSMsg* m = &data_;
  if (opt_.ValidateUTF8 && m->OpCode == TOpcode::opText && !m->Compressed) {
    const std::string& p = m->Stream().bytes();
    if (!IsValidUTF8(p)) return Fail(ev, kqirCloseInvalidData, std::string(WSMessageText(MsgId::InvalidUTF8)));
  }
  m->Stream().seek(0);
  ev.Kind = TqirWSReadEvent::Message;
  ev.Msg = m;
  cur_ = m;
  pending_ = Pending::ClearCurrent;
  return true;
}

void TqirWSFrameReader::Unread(TqirWSMsg& m) { m.Clear(); }

// A shortcut for one complete, uncompressed, unfragmented data frame at the start of the input. It
// returns the frame's size, or 0 if Read has to handle the same bytes, including those that lead
// to an error. Unlike Read it does not reset ev, and Settle may have run even when it returns 0.
size_t TqirWSFrameReader::ReadWholeFrame(const uint8_t* data, size_t n, TqirWSReadEvent& ev) {
  if (n < 2 || failed_ || deliver_after_fragment_ || opt_.FragmentedMessages != TwsFragmentedMessages::frgOnlyBuffer)
    return 0;
  // The last event's message is done with (as Read does first).
  if (pending_ != Pending::Nothing) Settle();
  // Usable only between messages: neither an open fragmented message nor a half-read frame,
  // control frames included, may be pending.
  if (data_.OpCode != TOpcode::opNone || (cur_ && cur_->State != 0)) return 0;
  const uint8_t b0 = data[0];
  const uint8_t b1 = data[1];
  // FIN, no RSV bit, text or binary.
  if (b0 != 0x81 && b0 != 0x82) return 0;
  const bool masked = (b1 & 0x80) != 0;
  if (masked ? opt_.RejectMasked : opt_.RequireMasked) return 0;
  uint64_t len = b1 & 0x7F;
  size_t h = 2;
  if (len >= 126) {
    h = len == 126 ? 4 : 10;
    if (n < h) return 0;
    len = 0;
    for (size_t i = 2; i < h; ++i) len = (len << 8) | data[i];
    // Refused (top bit of a 64-bit length) or dropped (an empty unmasked
    // extended length) by Read.
    if ((len >> 63) != 0 || (len == 0 && !masked)) return 0;
  }
  const size_t head = masked ? h + 4 : h;
  // len is compared with n - head after n < head is ruled out, so neither side can wrap. A frame
  // that has not fully arrived is left to Read.
  if (n < head || len > n - head || len > opt_.MaxMessageSize) return 0;
  TqirWSMsg& m = data_;
  if (!m.HoldMemory(opt_.Memory, len)) return 0;
  plat::MemoryStream& s = m.Stream();
  s.write(data + head, static_cast<size_t>(len));
  if (masked) {
    std::memcpy(m.Mask.data(), data + h, 4);
    // The payload starts at offset 0, so the key is repeated twice without rotation.
    uint8_t rotated[8];
    std::memcpy(rotated, data + h, 4);
    std::memcpy(rotated + 4, data + h, 4);
    XorRotatedKey(reinterpret_cast<uint8_t*>(s.data()), static_cast<size_t>(len), rotated);
  }
  const bool text = b0 == 0x81;
  if (text && opt_.ValidateUTF8 && !IsValidUTF8(reinterpret_cast<const uint8_t*>(s.data()), s.size())) {
    Unread(m);  // Read refuses it
    return 0;
  }
  if (opt_.Extensions && opt_.Extensions->ExtensionNegotiated()) opt_.Extensions->DecodeHeader(b0);
  m.OpCode = text ? TOpcode::opText : TOpcode::opBinary;
  m.ReadMasked = masked;
  m.MaskIndex = masked ? 4 : 0;
  m.PayLoad = h == 2 ? TPayload::pa7bits : h == 4 ? TPayload::pa16bits : TPayload::pa64bits;
  s.seek(0);
  cur_ = &m;
  pending_ = Pending::ClearCurrent;
  ev.Kind = TqirWSReadEvent::Message;
  ev.Msg = &m;
  // For a masked text of 5 bytes this is 2 + 4 + 5 = 11.
  return head + static_cast<size_t>(len);
}

// Returns how many bytes were used, stopping right after the one that completed an event; the
// caller goes on with the rest. ev.Msg stays valid until the next call. After a failure all input
// is reported as used and no event follows.
size_t TqirWSFrameReader::Read(const uint8_t* data, size_t n, TqirWSReadEvent& ev) {
  ev = TqirWSReadEvent{};
  if (failed_) return n;
  Settle();
  if (deliver_after_fragment_) {
    deliver_after_fragment_ = false;
    if (DeliverMessage(ev)) return 0;
  }
  size_t i = 0;
  while (i < n) {
    if (!cur_) cur_ = &data_;
    TqirWSMsg* m = cur_;
    // States: 0 first byte, 1 second byte, 2 extended length, 3 mask key, 4 payload. The state
    // lives in the message, so a frame may be cut between calls at any byte.
    switch (m->State) {
      case 0:
        if (FirstByte(data[i++], ev)) return i;
        break;
      case 1:
        if (SecondByte(data[i++], ev)) return i;
        break;
      case 2: {
        const uint8_t b = data[i++];
        if (m->PayLoad == TPayload::pa64bits && m->PLState == 0 && (b & 0x80))
          return Fail(ev, kqirCloseProtocolError, std::string(kqirFrameLengthError)), i;
        // High byte first: 01 00 gives 256.
        m->PayLoadLength = (m->PayLoadLength << 8) | b;
        ++m->PLState;
        if (m->PLState == (m->PayLoad == TPayload::pa16bits ? 2 : 8) && LengthDone(ev)) return i;
        break;
      }
      case 3:
        // Takes the key in one step if all of it is there; otherwise byte by byte, with MaskIndex
        // remembering the place across calls.
        if (m->MaskIndex == 0 && n - i >= 4) {
          std::memcpy(m->Mask.data(), data + i, 4);
          i += 4;
          m->MaskIndex = 4;
        } else {
          m->Mask[m->MaskIndex++] = data[i++];
        }
        if (m->MaskIndex == 4) {
          if (m->PayLoadLength > 0) {
            m->State = 4;
          } else if (FrameComplete(ev)) {
            return i;
          }
        }
        break;
      case 4: {
        // Remaining bounds the amount, so bytes of a following frame in the same input stay
        // unread.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(m->Remaining, n - i));
        plat::MemoryStream& s = m->Stream();
        const size_t old = s.size();
        s.seek(old);
        s.write(data + i, take);
        // Only the new bytes are unmasked, with the key advanced by what the frame has already
        // received: after 5 bytes it goes on with key byte 1.
        if (m->ReadMasked)
          MaskPayload(reinterpret_cast<uint8_t*>(s.data()) + old, take, m->Mask,
                      static_cast<size_t>(m->FrameOffset & 3));
        i += take;
        m->Remaining -= take;
        m->FrameOffset += take;
        if (m->Remaining == 0 && FrameComplete(ev)) return i;
        break;
      }
      default:
        failed_ = true;
        ev.Kind = TqirWSReadEvent::Drop;
        return i;
    }
  }
  return i;
}

// ---- Hixie-76 ----------------------------------------------------------------

size_t TqirHixie76Reader::Read(const uint8_t* data, size_t n, TqirHixie76Event& ev) {
  // A text message stands between 00 and FF, and FF 00 is a close. state_ is 0 between frames, 1
  // inside text and 2 after an FF.
  ev = TqirHixie76Event{};
  if (failed_) return n;
  size_t i = 0;
  while (i < n) {
    if (state_ == 1) {
      const auto* end = static_cast<const uint8_t*>(std::memchr(data + i, 0xFF, n - i));
      const size_t stop = end ? static_cast<size_t>(end - data) : n;
      // Checked before the append and with earlier pieces included, so text_ does not grow past
      // max_ while the closing FF is still to come.
      if (text_.size() + (stop - i) > max_) {
        failed_ = true;
        text_.clear();
        ev.Kind = TqirHixie76Event::Error;
        ev.Code = kqirCloseTooBig;
        ev.Text = std::string(kqirMessageTooBigError);
        return n;
      }
      text_.append(reinterpret_cast<const char*>(data + i), stop - i);
      i = stop;
      if (end) {
        ++i;
        state_ = 0;
        ev.Kind = TqirHixie76Event::Message;
        ev.Text = std::move(text_);
        text_.clear();
        return i;
      }
      continue;
    }
    const uint8_t b = data[i++];
    if (state_ == 0) {
      if (b == 0x00) {
        state_ = 1;
        text_.clear();
      } else if (b == 0xFF) {
        state_ = 2;
      }
    } else {  // after 0xFF
      if (b == 0x00) {
        state_ = 0;
        ev.Kind = TqirHixie76Event::Close;
        return i;
      }
      // A further FF keeps waiting, so FF FF 00 is a close as well; any other byte returns to
      // looking for a frame.
      if (b != 0xFF) state_ = 0;
    }
  }
  return i;
}

// Opcodes other than text and close give an empty string. The close is built with an explicit
// length because of its zero byte.
std::string Hixie76Frame(TOpcode op, std::string_view text) {
  std::string out;
  if (op == TOpcode::opText) {
    out.reserve(text.size() + 2);
    out.push_back('\x00');
    out.append(text);
    out.push_back('\xFF');
  } else if (op == TOpcode::opClose) {
    out = std::string("\xFF\x00", 2);
  }
  return out;
}

// ---- Raw TCP -------------------------------------------------------------------

bool TqirTCPFrameCutter::Feed(std::string_view bytes) {
  if (bytes.empty()) return true;
  // Unfinished and new bytes count together against max_. On overflow the unfinished part is
  // dropped and false returned, while messages already cut stay available to Next.
  if (Buffered() + bytes.size() > max_) {
    buf_.clear();
    head_ = 0;
    return false;
  }
  switch (mode_) {
    case TtcpEOFScanBuffer::eofScanNone:
      ready_.emplace_back(bytes);
      return true;
    case TtcpEOFScanBuffer::eofScanLatestBytes:
      buf_.append(bytes);
      // Looks only at the end of the bytes just received, so a marker in their middle does not
      // divide them: with a line feed as marker, "a\nb\n" arriving at once is a single message.
      if (bytes.size() >= marker_.size() && bytes.substr(bytes.size() - marker_.size()) == marker_) {
        ready_.push_back(std::move(buf_));
        buf_.clear();
        head_ = 0;
      }
      return true;
    case TtcpEOFScanBuffer::eofScanAllBytes: {
      if (marker_.empty()) {
        ready_.emplace_back(bytes);
        return true;
      }
      // Only the new bytes and the marker's length before them can hold a
      // marker not found before.
      const size_t old = buf_.size();
      buf_.append(bytes);
      // With 10 bytes pending and a marker of 3, the search starts at 8, the first place where a
      // marker could reach into the new bytes. With fewer pending than the marker's length it
      // starts at head_, past what was already cut.
      size_t from = old - head_ >= marker_.size() ? old - (marker_.size() - 1) : head_;
      for (;;) {
        const size_t p = buf_.find(marker_, from);
        if (p == std::string::npos) break;
        const size_t end = p + marker_.size();
        // The marker stays at the end of the message.
        ready_.emplace_back(buf_, head_, end - head_);
        head_ = end;
        from = end;
      }
      if (head_ == buf_.size()) {
        buf_.clear();
        head_ = 0;
      } else if (head_ > 65536 && head_ > buf_.size() / 2) {
        // Moving the rest to the front is put off until more than 64 KiB and over half of the
        // buffer are spent, so many small messages do not each cause a move.
        buf_.erase(0, head_);
        head_ = 0;
      }
      return true;
    }
  }
  return true;
}

// Messages come out in the order they were cut, by moving an index forward; the list is emptied
// only once all are taken. On false, message is left as it was.
bool TqirTCPFrameCutter::Next(std::string& message) {
  if (ready_head_ >= ready_.size()) {
    ready_.clear();
    ready_head_ = 0;
    return false;
  }
  message = std::move(ready_[ready_head_++]);
  return true;
}

}  // namespace wsframe
}  // namespace qir
