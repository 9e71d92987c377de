/*
 * Converts between text, raw bytes, hex and base64, and adds digests, checked byte-array access,
 * delimited lists and hand-over to the main thread. The public functions are mostly thin: they
 * lean on the plat runtime for hashing, UTF-8 decoding, base64 and queueing, and on a few local
 * helpers for case folding, hex lookup and range checks. Larger conversions are built from smaller
 * ones, so a failure in HexToBytes also surfaces through HexToText, HexToBase64 and MD5Hex. The
 * only mutable state at file level is a pair of library paths, guarded by one mutex.
 */
#include "websockets/core/protocol/qirBase_Helpers.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "platform/runtime/Clock.h"
#include "platform/runtime/Crypto.h"
#include "platform/runtime/Encoding.h"
#include "platform/runtime/Guid.h"
#include "platform/runtime/MainThreadQueue.h"

namespace qir {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Folds by fixed offset (32 between the cases), independent of locale. Bytes outside a-z pass
// unchanged, so the parts of multi-byte UTF-8 characters are compared exactly by the case-ignoring
// searches below.
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

TBytes ToBytes(std::string_view s) { return TBytes(s.begin(), s.end()); }

// Built at compile time: 0 to 15 for the hex digits of either case, -1 for every other byte.
constexpr auto kHexValue = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) t['a' + i] = t['A' + i] = static_cast<int8_t>(10 + i);
  return t;
}();

// The cast matters where char is signed: a byte above 127 would otherwise become a negative index.
inline int HexValue(char c) { return kHexValue[static_cast<uint8_t>(c)]; }

// Any std::exception raised inside the try, including a failed allocation in ToBytes, leaves as a
// runtime_error carrying only the given text.
TBytes DigestBytes(plat::Digest kind, ByteSpan data, const char* unavailable) {
  try {
    return ToBytes(plat::digest(kind, AsChars(data)));
  } catch (const std::exception&) {
    // OpenSSL is linked in, so there is no second implementation to fall
    // back to; say which hash failed.
    throw std::runtime_error(unavailable);
  }
}

// Comparing length with size - offset avoids the sum offset + length, which could wrap. With size
// 10, offset 4 and a length of SIZE_MAX, the sum would wrap to 3 and pass; here the length is
// compared with 6 and rejected. The first test has to come first, since it keeps the subtraction
// from going below zero.
void CheckRange(size_t size, size_t offset, size_t length, const char* what) {
  if (offset > size || length > size - offset) throw std::out_of_range(std::string(what) + ": range outside the array");
}

std::mutex g_openssl_mu;
std::string g_openssl_path, g_openssl_legacy_path;

}  // namespace

// ---- Digests --------------------------------------------------------------

TBytes SHA1Bytes(ByteSpan data) { return DigestBytes(plat::Digest::sha1, data, "SHA1 hashing is not available!"); }
TBytes SHA256Bytes(ByteSpan data) {
  return DigestBytes(plat::Digest::sha256, data, "SHA256 hashing is not available!");
}
TBytes SHA384Bytes(ByteSpan data) {
  return DigestBytes(plat::Digest::sha384, data, "SHA384 hashing is not available!");
}
TBytes SHA512Bytes(ByteSpan data) {
  return DigestBytes(plat::Digest::sha512, data, "SHA512 hashing is not available!");
}
TBytes SHA256Text(std::string_view text) { return SHA256Bytes(AsBytes(text)); }

// The argument is hex, not plain text: "616263" hashes the three bytes of "abc". The digest is
// called directly rather than through DigestBytes, so its exceptions reach the caller unchanged.
std::string MD5Hex(std::string_view hex) {
  const TBytes bytes = HexToBytes(hex);
  return BytesToHex(AsBytes(plat::digest(plat::Digest::md5, AsChars(bytes))));
}

// ---- Identifiers and time -------------------------------------------------

std::string NewGuidText() { return plat::Guid::make().to_hex(); }

uint64_t TickCount64() { return plat::monotonic_ms(); }

uint64_t TickDiff64(uint64_t start, uint64_t now) { return now >= start ? now - start : UINT64_MAX - start + now; }

std::string DateTimeToUnixText(std::chrono::system_clock::time_point t, bool with_ms) {
  using namespace std::chrono;
  const int64_t ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000, rest = ms % 1000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. Borrowing one
  // second rounds down instead: -1500 ms splits into -1 and -500, then becomes -2 and 500.
  if (rest < 0) rest += 1000, --secs;
  std::string out = std::to_string(secs);
  if (with_ms) {
    // Three digits are written one by one to keep leading zeros: 7 ms gives "007".
    out += static_cast<char>('0' + rest / 100);
    out += static_cast<char>('0' + rest / 10 % 10);
    out += static_cast<char>('0' + rest % 10);
  }
  return out;
}

// ---- Text -----------------------------------------------------------------

std::string StringReplaceAll(std::string_view text, std::string_view old_part, std::string_view new_part) {
  // An empty old_part would match at the same place forever, because i would never advance.
  if (old_part.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  // The search resumes after the match in the source text, so inserted text is never scanned
  // again: replacing "aa" by "a" in "aaa" gives "aa".
  for (size_t p; (p = text.find(old_part, i)) != std::string_view::npos; i = p + old_part.size()) {
    out.append(text.substr(i, p - i));
    out.append(new_part);
  }
  out.append(text.substr(i));
  return out;
}

bool TextContains(std::string_view text, std::string_view part) {
  // Besides settling the empty case, this guarantees text.size() - part.size() cannot wrap in the
  // pointer arithmetic below.
  if (part.empty() || part.size() > text.size()) return false;
  // A character of the part that is no letter matches itself alone: memchr
  // finds its places, and only there is the rest compared.
  size_t anchor = 0;
  while (anchor < part.size() && AsciiUpper(part[anchor]) != AsciiLower(part[anchor])) ++anchor;
  if (anchor < part.size()) {
    // For the part "keep-alive" the anchor is the "-" at index 4. Starting at index 4 of the text
    // and stopping at last keeps the whole candidate, from p - anchor on, inside the text.
    const char* const last = text.data() + (text.size() - part.size()) + anchor;  // last place of the anchor
    for (const char* p = text.data() + anchor; p <= last; ++p) {
      p = static_cast<const char*>(std::memchr(p, part[anchor], static_cast<size_t>(last - p) + 1));
      if (!p) return false;
      const char* const at = p - anchor;
      size_t k = 0;
      while (k < part.size() && AsciiUpper(at[k]) == AsciiUpper(part[k])) ++k;
      if (k == part.size()) return true;
    }
    return false;
  }
  // Reached only when the part is all letters. Either case may then occur in the text, so a search
  // for one exact byte would miss matches, and each position is tested by its folded first letter.
  const char first = AsciiUpper(part[0]);
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (AsciiUpper(text[i]) != first) continue;
    size_t k = 1;
    while (k < part.size() && AsciiUpper(text[i + k]) == AsciiUpper(part[k])) ++k;
    if (k == part.size()) return true;
  }
  return false;
}

bool TextStartsWith(std::string_view text, std::string_view prefix) {
  if (prefix.size() > text.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (AsciiUpper(text[i]) != AsciiUpper(prefix[i])) return false;
  return true;
}

std::string EscapeJsonString(std::string_view text) {
  // 0: copy; 1: two-character escape in kShort; 2: \u escape.
  static constexpr auto kClass = [] {
    std::array<uint8_t, 256> c{};
    for (int i = 0; i < 256; ++i) c[i] = (i < 32 || i > 126) ? 2 : 0;
    c['\b'] = c['\t'] = c['\n'] = c['\f'] = c['\r'] = c['"'] = c['/'] = c['\\'] = 1;
    return c;
  }();
  auto short_escape = [](char c) -> char {
    switch (c) {
      case '\b':
        return 'b';
      case '\t':
        return 't';
      case '\n':
        return 'n';
      case '\f':
        return 'f';
      case '\r':
        return 'r';
      default:
        return c;  // " / and backslash stand for themselves
    }
  };
  auto unit = [](std::string& out, uint32_t u) {
    char buf[6] = {
        '\\', 'u', kHexUpper[(u >> 12) & 15], kHexUpper[(u >> 8) & 15], kHexUpper[(u >> 4) & 15], kHexUpper[u & 15]};
    out.append(buf, 6);
  };

  std::string out;
  out.reserve(text.size() + text.size() / 8 + 8);
  size_t i = 0;
  while (i < text.size()) {
    // Plain bytes are gathered into a run and appended at once; the loop below it stops at the
    // first byte needing an escape.
    size_t run = i;
    while (run < text.size() && kClass[static_cast<uint8_t>(text[run])] == 0) ++run;
    out.append(text.data() + i, run - i);
    if (run == text.size()) break;
    i = run;
    const char c = text[i];
    if (kClass[static_cast<uint8_t>(c)] == 1) {
      out += '\\';
      out += short_escape(c);
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = plat::decode_utf8(text, i, cp);
    // A zero length means the bytes at i do not decode. Consuming exactly one byte guarantees
    // progress and lets decoding resume at the very next byte.
    if (!n) {
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    if (cp >= 0x10000) {
      const uint32_t v = cp - 0x10000;
      unit(out, 0xD800 + (v >> 10));
      unit(out, 0xDC00 + (v & 0x3FF));
    } else {
      unit(out, cp);
    }
  }
  return out;
}

std::string UTF8BytesToString(ByteSpan bytes) { return plat::sanitize_utf8(AsChars(bytes)); }
std::string UTF8Text(ByteSpan bytes) { return plat::sanitize_utf8(AsChars(bytes)); }
// Copies the bytes without checking them, so invalid UTF-8 passes through, unlike in UTF8Text.
TBytes StringToUTF8Bytes(std::string_view text) { return ToBytes(text); }

TBytes StringToASCIIBytes(std::string_view text) {
  TBytes out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = plat::decode_utf8(text, i, cp);
    out.push_back(n == 1 ? static_cast<uint8_t>(cp) : '?');
    i += n ? n : 1;
  }
  return out;
}

std::string BytesToText(ByteSpan bytes) {
  std::string out(AsChars(bytes));
  for (char& c : out)
    if (static_cast<uint8_t>(c) > 127) c = '?';
  return out;
}

std::string StringToAnsiBytes(std::string_view text) {
  // Code points of Windows-1252 bytes 0x80..0x9F; 0 where the byte is unused
  // (those bytes map to the same C1 control).
  static constexpr char16_t k80[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                       0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = plat::decode_utf8(text, i, cp);
    i += n ? n : 1;
    if (!n) {
      out += '?';
    } else if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out += static_cast<char>(cp);
    } else {
      char b = '?';
      // U+20AC matches slot 0 and gives byte 0x80; U+0081 matches the zero in slot 1 and gives
      // 0x81. U+0080 matches nothing, since slot 0 is taken, and stays "?".
      for (int k = 0; k < 32; ++k)
        if (k80[k] == cp || (k80[k] == 0 && cp == static_cast<char32_t>(0x80 + k))) b = static_cast<char>(0x80 + k);
      out += b;
    }
  }
  return out;
}

// ---- Hex ------------------------------------------------------------------

TBytes HexToBytes(std::string_view hex) {
  TBytes out(hex.size() / 2);
  for (size_t k = 0; k < out.size(); ++k) {
    const int hi = HexValue(hex[2 * k]), lo = HexValue(hex[2 * k + 1]);
    // The invalid marker -1 has its sign bit set, so the OR is negative when either digit is bad.
    if ((hi | lo) < 0) {
      std::string m("'$");
      m.append(hex.substr(2 * k, 2)).append("' is not a valid integer value");
      throw EConvertError(m);
    }
    out[k] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string HexToText(std::string_view hex) {
  const TBytes b = HexToBytes(hex);
  return std::string(AsChars(b));
}

std::string BytesToHex(ByteSpan bytes) {
  std::string out(bytes.size() * 2, '0');
  char* p = out.data();
  for (uint8_t b : bytes) {
    *p++ = kHexUpper[b >> 4];
    *p++ = kHexUpper[b & 15];
  }
  return out;
}

// ---- Base64 ---------------------------------------------------------------

std::string EncodeBase64(std::string_view text, bool utf8) {
  return utf8 ? plat::base64_encode(text) : plat::base64_encode(StringToAnsiBytes(text));
}

std::string EncodeBase64Stream(plat::Stream& stream) { return plat::base64_encode(stream.read_all()); }

std::string DecodeBase64(std::string_view text) {
  std::string raw;
  // A failed decode returns the same empty result as valid empty input; callers cannot tell the
  // two apart. The other decoders here behave alike.
  if (!plat::base64_decode(text, raw)) return {};
  return BytesToText(AsBytes(raw));
}

TBytes DecodeBase64Bytes(std::string_view text) {
  std::string raw;
  if (!plat::base64_decode(text, raw)) return {};
  return ToBytes(raw);
}

std::string HexToBase64(std::string_view hex) { return plat::base64_encode(HexToText(hex)); }

std::string EncodeBase64Url(ByteSpan bytes) { return plat::base64url_encode(AsChars(bytes)); }

TBytes DecodeBase64Url(std::string_view text) {
  // The runtime decoder takes both alphabets and missing padding, which is
  // what the "-" -> "+", "_" -> "/" and "=" padding steps amount to.
  std::string raw;
  if (!plat::base64_decode(text, raw)) return {};
  return ToBytes(raw);
}

std::string DecodeBase64UrlText(std::string_view text) {
  const TBytes b = DecodeBase64Url(text);
  return plat::sanitize_utf8(AsChars(b));
}

// ---- Byte arrays ----------------------------------------------------------

void AppendBytes(ByteSpan source, TBytes& target) { target.insert(target.end(), source.begin(), source.end()); }
void AppendByte(uint8_t value, TBytes& target) { target.push_back(value); }

// The low byte goes first: 258 is appended as 02 01 00 00. ReadInt32BE expects the opposite order,
// so the two do not round-trip.
void AppendInt32(int32_t value, TBytes& target) {
  const auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) target.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void MoveBytes(ByteSpan source, std::span<uint8_t> target, size_t count) {
  // A zero count returns before the pointers are used, so empty spans are fine. Past the check,
  // memmove permits source and target to overlap.
  if (count == 0) return;
  if (count > source.size() || count > target.size()) throw std::out_of_range("MoveBytes: count exceeds an array");
  std::memmove(target.data(), source.data(), count);
}

TBytes CopyBytes(ByteSpan bytes, size_t offset, size_t length) {
  // An offset equal to the size is allowed and gives an empty array. The check must precede the
  // subtraction, which would wrap for a larger offset.
  if (length == 0) {
    if (offset > bytes.size()) throw std::out_of_range("CopyBytes: offset outside the array");
    length = bytes.size() - offset;
  }
  CheckRange(bytes.size(), offset, length, "CopyBytes");
  return TBytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

void ReverseBytes(TBytes& bytes) { std::reverse(bytes.begin(), bytes.end()); }

TBytes CopyBytesReversed(ByteSpan bytes, size_t offset, size_t length) {
  TBytes out = CopyBytes(bytes, offset, length);
  ReverseBytes(out);
  return out;
}

uint16_t ReadUInt16BE(ByteSpan bytes, size_t offset) {
  CheckRange(bytes.size(), offset, 2, "ReadUInt16BE");
  return static_cast<uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

int32_t ReadInt32BE(ByteSpan bytes, size_t offset) {
  CheckRange(bytes.size(), offset, 4, "ReadInt32BE");
  // Accumulating in an unsigned type keeps the shifts well defined when the top bit is set; the
  // final cast restores the sign, so FF FF FF FE reads as -2.
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | bytes[offset + i];
  return static_cast<int32_t>(v);
}

int64_t ReadInt64BE(ByteSpan bytes, size_t offset) {
  CheckRange(bytes.size(), offset, 8, "ReadInt64BE");
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | bytes[offset + i];
  return static_cast<int64_t>(v);
}

void KeepStreamTail(plat::MemoryStream& stream, size_t n) {
  if (n >= stream.size()) return;
  // The tail is copied out first, since the view refers to the contents that assign replaces.
  std::string tail(stream.view().substr(stream.size() - n));
  const uint64_t pos = stream.position();
  stream.assign(std::move(tail));
  // The old position is kept as a number, not moved along with the data: keeping 4 of 10 bytes
  // turns position 8 into 4 but leaves position 2 at 2.
  stream.seek(std::min<uint64_t>(pos, n));
}

// ---- Paths and libraries --------------------------------------------------

std::string GetApplicationPath() {
  std::string buf(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return "./";
  // readlink writes no terminator and reports the length, so the buffer is cut to it before
  // searching for the last slash.
  buf.resize(static_cast<size_t>(n));
  const size_t slash = buf.rfind('/');
  return slash == std::string::npos ? "./" : buf.substr(0, slash + 1);
}

void SetOpenSSLLibPath(std::string folder) {
  std::lock_guard lk(g_openssl_mu);
  g_openssl_path = std::move(folder);
}
void SetOpenSSLLegacyLibPath(std::string folder) {
  std::lock_guard lk(g_openssl_mu);
  g_openssl_legacy_path = std::move(folder);
}
// Returns a copy made while the lock is held, so a later setter call cannot affect it.
std::string GetOpenSSLLibPath() {
  std::lock_guard lk(g_openssl_mu);
  return g_openssl_path;
}
std::string GetOpenSSLLegacyLibPath() {
  std::lock_guard lk(g_openssl_mu);
  return g_openssl_legacy_path;
}

// ---- Threads --------------------------------------------------------------

void QueueMethod(std::function<void()> method, const void* owner) {
  plat::MainThreadQueue::main().post(std::move(method), owner);
}

// The caller blocks until the main thread has run the method, so it must not hold a lock the main
// thread needs to get there.
void SynchronizeMethod(std::function<void()> method, const void* owner) {
  plat::MainThreadQueue::main().post_and_wait(std::move(method), owner);
}

// ---- Lists ----------------------------------------------------------------

void TqirDelimitedStringList::SetDelimitedText(std::string_view text) {
  // Clearing first means text must not view one of this list's own items.
  items_.clear();
  if (text.empty()) return;
  size_t start = 0;
  for (;;) {
    const size_t p = text.find(delimiter_, start);
    if (p == std::string_view::npos) {
      items_.emplace_back(text.substr(start));
      return;
    }
    items_.emplace_back(text.substr(start, p - start));
    // After a final delimiter, start equals the text size; find then fails and substr gives the
    // empty last item. "a,,b" yields "a", "" and "b".
    start = p + 1;
  }
}

// An empty list and a list with one empty item both give "", which SetDelimitedText reads back as
// no items.
std::string TqirDelimitedStringList::DelimitedText() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i) out += delimiter_;
    out += items_[i];
  }
  return out;
}

int TqirDelimitedStringList::IndexOf(std::string_view s) const {
  // Equal sizes turn the prefix test into a full comparison that ignores ASCII case.
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].size() == s.size() && TextStartsWith(items_[i], s)) return static_cast<int>(i);
  return -1;
}

}  // namespace qir
