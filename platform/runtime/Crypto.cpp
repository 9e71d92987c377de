#include "platform/runtime/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace plat {
namespace {

const EVP_MD* md_of(Digest kind) {
  switch (kind) {
    case Digest::md5:
      return EVP_md5();
    case Digest::sha1:
      return EVP_sha1();
    case Digest::sha256:
      return EVP_sha256();
    case Digest::sha384:
      return EVP_sha384();
    case Digest::sha512:
      return EVP_sha512();
  }
  return EVP_sha256();
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string digest(Digest kind, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md_of(kind), nullptr) != 1)
    throw std::runtime_error("digest failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmac(Digest kind, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC() with an empty key needs a non-null pointer.
  static const unsigned char empty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&empty) : key.data();
  if (!HMAC(md_of(kind), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len))
    throw std::runtime_error("HMAC failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string to_hex_lower(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = hex[b >> 4];
    out[2 * i + 1] = hex[b & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return to_hex_lower(digest(Digest::sha256, data)); }

void random_fill(void* buf, size_t n) {
  if (n && RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) != 1)
    throw std::runtime_error("random generator failed");
}

std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  random_fill(s.data(), n);
  return s;
}

namespace {

constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Two output characters for each 12 bits of input, in output order: one
// table look-up per pair instead of one per character.
using PairTable = std::array<std::uint16_t, 4096>;
PairTable make_pairs(const char* alphabet) {
  PairTable t{};
  for (unsigned i = 0; i < 4096; ++i) {
    const char two[2] = {alphabet[i >> 6], alphabet[i & 63]};
    std::memcpy(&t[i], two, 2);
  }
  return t;
}
const PairTable& pairs_of(const char* alphabet) {
  static const PairTable standard = make_pairs(kB64), url = make_pairs(kB64Url);
  return alphabet == kB64Url ? url : standard;
}

#if defined(__x86_64__)
// Twelve input bytes to sixteen characters per step (SSSE3): the bytes are
// spread so that each 32-bit lane holds one 3-byte group, the four 6-bit
// indices are moved into place with two multiplies, and each index gets the
// offset of its alphabet range from a 16-entry table. Reads 16 bytes per
// step, so it stops while at least 16 are left; returns the bytes consumed.
__attribute__((target("ssse3"))) size_t encode_b64_ssse3(const unsigned char* p, size_t n, char* o, bool url) {
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i mask_hi = _mm_set1_epi32(0x0fc0fc00), mul_hi = _mm_set1_epi32(0x04000040);
  const __m128i mask_lo = _mm_set1_epi32(0x003f03f0), mul_lo = _mm_set1_epi32(0x01000010);
  // Index range to table slot: 0..25 -> 13, 26..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12.
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, static_cast<char>((url ? '-' : '+') - 62),
                                        static_cast<char>((url ? '_' : '/') - 63), 'A', 0, 0);
  size_t i = 0;
  for (; i + 16 <= n; i += 12, o += 16) {
    const __m128i in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), spread);
    const __m128i hi = _mm_mulhi_epu16(_mm_and_si128(in, mask_hi), mul_hi);
    const __m128i lo = _mm_mullo_epi16(_mm_and_si128(in, mask_lo), mul_lo);
    const __m128i idx = _mm_or_si128(hi, lo);
    __m128i slot = _mm_subs_epu8(idx, _mm_set1_epi8(51));
    slot = _mm_or_si128(slot, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), idx), _mm_set1_epi8(13)));
    const __m128i chars = _mm_add_epi8(_mm_shuffle_epi8(offsets, slot), idx);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), chars);
  }
  return i;
}

// Forty-eight input bytes to sixty-four characters per step (AVX-512 VBMI):
// each 32-bit lane gets one group's bytes as b1 b0 b2 b1, a multishift picks
// the four 6-bit indices into bytes, and a byte permute reads the alphabet.
// Reads 64 bytes per step; returns the bytes consumed.
// GCC 12 warns inside its own AVX-512 headers (an undefined vector it
// starts the permutes from).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) size_t encode_b64_vbmi(const unsigned char* p, size_t n,
                                                                              char* o, const char* alphabet) {
  const __m512i lookup = _mm512_loadu_si512(alphabet);
  const __m512i spread = _mm512_setr_epi32(0x01020001, 0x04050304, 0x07080607, 0x0a0b090a, 0x0d0e0c0d, 0x10110f10,
                                           0x13141213, 0x16171516, 0x191a1819, 0x1c1d1b1c, 0x1f201e1f, 0x22232122,
                                           0x25262425, 0x28292728, 0x2b2c2a2b, 0x2e2f2d2e);
  const __m512i shifts = _mm512_set1_epi64(0x3036242a1016040a);
  size_t i = 0;
  for (; i + 64 <= n; i += 48, o += 64) {
    const __m512i in = _mm512_permutexvar_epi8(spread, _mm512_loadu_si512(p + i));
    _mm512_storeu_si512(o, _mm512_permutexvar_epi8(_mm512_multishift_epi64_epi8(shifts, in), lookup));
  }
  return i;
}
#pragma GCC diagnostic pop
#endif

// Characters the encoding of n bytes takes.
size_t encoded_size(size_t n, bool line_breaks, bool pad) {
  const size_t tail = n % 3;
  const size_t body = n / 3 * 4 + (tail == 0 ? 0 : pad ? 4 : tail + 1);
  const size_t breaks = line_breaks && body ? (body - 1) / 76 : 0;
  return body + 2 * breaks;
}

// Writes the encoding of in at o, which has room for encoded_size() chars.
// alphabet: kB64 or kB64Url.
void encode_b64_into(std::string_view in, bool line_breaks, const char* alphabet, bool pad, char* o) {
  const PairTable& pairs = pairs_of(alphabet);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t whole = in.size() / 3 * 3;
  // Groups per line: 19 groups of 4 characters make one 76-character line.
  size_t groups_left = line_breaks ? 19 : SIZE_MAX;
  size_t start = 0;
#if defined(__x86_64__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  static const bool vbmi = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
  if (!line_breaks && vbmi && in.size() >= 64) {
    start = encode_b64_vbmi(p, in.size(), o, alphabet);
    o += start / 3 * 4;
  }
  if (!line_breaks && ssse3 && in.size() - start >= 16) {
    const size_t done = encode_b64_ssse3(p + start, in.size() - start, o, alphabet == kB64Url);
    start += done;
    o += done / 3 * 4;
  }
#endif
  for (size_t i = start; i < whole; i += 3) {
    if (groups_left == 0) {
      *o++ = '\r';
      *o++ = '\n';
      groups_left = 19;
    }
    --groups_left;
    const uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    std::memcpy(o, &pairs[v >> 12], 2);
    std::memcpy(o + 2, &pairs[v & 0xFFF], 2);
    o += 4;
  }
  if (const size_t rest = in.size() - whole) {
    if (groups_left == 0) {
      *o++ = '\r';
      *o++ = '\n';
    }
    uint32_t v = p[whole] << 16;
    if (rest == 2) v |= p[whole + 1] << 8;
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    if (rest == 2)
      *o++ = alphabet[(v >> 6) & 63];
    else if (pad)
      *o++ = '=';
    if (pad) *o = '=';
  }
}

std::string encode_b64(std::string_view in, bool line_breaks, const char* alphabet, bool pad) {
  std::string out(encoded_size(in.size(), line_breaks, pad), '\0');
  encode_b64_into(in, line_breaks, alphabet, pad, out.data());
  return out;
}

}  // namespace

std::string base64_encode(std::string_view in, bool line_breaks) { return encode_b64(in, line_breaks, kB64, true); }

std::string base64url_encode(std::string_view in) { return encode_b64(in, false, kB64Url, false); }

void base64url_append(std::string_view in, std::string& out) {
  const size_t at = out.size();
  out.resize(at + encoded_size(in.size(), false, false));
  encode_b64_into(in, false, kB64Url, false, out.data() + at);
}

namespace {

// Decoding classes: 0..63 values of both alphabets, kPad "=", kSkip
// whitespace, kBad anything else.
constexpr uint8_t kPad = 64, kSkip = 65, kBad = 66;
constexpr auto kB64Dec = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<uint8_t>(i);
  t['-'] = 62;
  t['_'] = 63;
  t['='] = kPad;
  t['\r'] = t['\n'] = t[' '] = t['\t'] = kSkip;
  return t;
}();

}  // namespace

bool base64_decode(std::string_view text, std::string& out) {
  out.resize(text.size() / 4 * 3 + 3);
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  // Fast path: whole groups of four alphabet characters.
  while (i + 4 <= n) {
    const uint8_t a = kB64Dec[p[i]], b = kB64Dec[p[i + 1]], c = kB64Dec[p[i + 2]], d = kB64Dec[p[i + 3]];
    if ((a | b | c | d) >= 64) break;
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += 3;
    i += 4;
  }
  // The rest one character at a time: whitespace, padding, short groups.
  uint32_t acc = 0;
  int bits = 0;
  bool padding = false;
  for (; i < n; ++i) {
    const uint8_t v = kB64Dec[p[i]];
    if (v < 64) {
      if (padding) {  // data after padding
        out.clear();
        return false;
      }
      acc = (acc << 6) | v;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        *o++ = static_cast<char>((acc >> bits) & 0xFF);
      }
    } else if (v == kPad) {
      padding = true;
    } else if (v == kBad) {
      out.clear();
      return false;
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return true;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace plat
