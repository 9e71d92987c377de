// Stateless helpers every module of the library uses: object release,
// digests, GUID texts, ticks, text and byte conversions, hex, base64 and
// base64url, JSON string escaping, byte arrays with bounds-checked
// big-endian reads, hand-over to the main thread, and the library's stream
// and list classes.
//
// Conventions: text is UTF-8 in std::string; byte arrays are TBytes (inputs
// as ByteSpan, so vectors, arrays and views all pass); a function returning
// "raw bytes in a string" says so. All functions are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/MemoryStream.h"

namespace qir {

using TBytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

inline ByteSpan AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string_view AsChars(ByteSpan b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A text that is not a number where one is required ("'x' is not a valid
// integer value").
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Object release -------------------------------------------------------

// Frees the object and empties the reference; nothing for an empty one.
template <class P>
void FreeObject(P& ref) {
  ref.reset();
}
// The same, swallowing anything the release throws.
template <class P>
void FreeObjectSilent(P& ref) noexcept {
  try {
    ref.reset();
  } catch (...) {
  }
}

// ---- Digests (raw digest bytes) -------------------------------------------

TBytes SHA1Bytes(ByteSpan data);
TBytes SHA256Bytes(ByteSpan data);
TBytes SHA384Bytes(ByteSpan data);
TBytes SHA512Bytes(ByteSpan data);
// SHA-256 of the text's UTF-8 bytes.
TBytes SHA256Text(std::string_view text);
// MD5 of the bytes written in hex, as upper-case hex. Throws EConvertError
// for a non-hex pair.
std::string MD5Hex(std::string_view hex);

// ---- Identifiers and time -------------------------------------------------

// 32 upper-case hex digits of a new random GUID (no braces, no hyphens).
std::string NewGuidText();
// Monotonic milliseconds; all library time-outs measure with these two.
uint64_t TickCount64();
uint64_t TickDiff64(uint64_t start, uint64_t now);
// Unix seconds of t as decimal text; with_ms appends its three millisecond
// digits ("1700000000007").
std::string DateTimeToUnixText(std::chrono::system_clock::time_point t, bool with_ms);

// ---- Text -----------------------------------------------------------------

// Every occurrence, case-sensitive; an empty old_part leaves text as it is.
std::string StringReplaceAll(std::string_view text, std::string_view old_part, std::string_view new_part);
// Ignoring ASCII case. An empty part is never contained.
bool TextContains(std::string_view text, std::string_view part);
// Ignoring ASCII case. Every text starts with the empty prefix.
bool TextStartsWith(std::string_view text, std::string_view prefix);

// JSON string body (no quotes): \b \t \n \f \r \" \/ \\, every other code
// unit below 32 or above 126 as \uXXXX (upper-case hex; characters outside
// the basic plane as their two surrogate escapes). Invalid UTF-8 bytes are
// escaped as \uFFFD each.
std::string EscapeJsonString(std::string_view text);

// Bytes decoded as UTF-8; invalid sequences become U+FFFD.
std::string UTF8BytesToString(ByteSpan bytes);
std::string UTF8Text(ByteSpan bytes);
TBytes StringToUTF8Bytes(std::string_view text);
// Every character above 127 becomes one "?".
TBytes StringToASCIIBytes(std::string_view text);
// Bytes as 7-bit ASCII text: bytes above 127 become "?".
std::string BytesToText(ByteSpan bytes);
// Text to Windows-1252 bytes; characters it lacks become "?".
std::string StringToAnsiBytes(std::string_view text);

// ---- Hex ------------------------------------------------------------------

// One byte per two hex digits; an odd last digit is ignored. Throws
// EConvertError for a pair that is not hex.
TBytes HexToBytes(std::string_view hex);
// The same bytes, one char each (raw bytes in a string).
std::string HexToText(std::string_view hex);
// Two upper-case hex digits per byte.
std::string BytesToHex(ByteSpan bytes);

// ---- Base64 (standard alphabet, "=" padding, no line breaks) --------------

// Base64 of the text's UTF-8 bytes, or with utf8 false of its Windows-1252
// bytes.
std::string EncodeBase64(std::string_view text, bool utf8);
// Base64 of the whole stream, read from its start.
std::string EncodeBase64Stream(plat::Stream& stream);
// Decoded bytes as 7-bit ASCII text. Text that is not base64 gives "".
std::string DecodeBase64(std::string_view text);
// Decoded bytes; text that is not base64 gives an empty array.
TBytes DecodeBase64Bytes(std::string_view text);
// Base64 of the bytes written in hex (the WebSocket accept key).
std::string HexToBase64(std::string_view hex);
// Base64 with "-" for "+", "_" for "/" and no padding.
std::string EncodeBase64Url(ByteSpan bytes);
// The reverse; accepts missing padding. Text that is not base64url gives "".
TBytes DecodeBase64Url(std::string_view text);
// Decoded bytes as UTF-8 text (invalid sequences become U+FFFD).
std::string DecodeBase64UrlText(std::string_view text);

// ---- Byte arrays ----------------------------------------------------------
// Reads and copies check their range and throw std::out_of_range rather
// than touch memory outside the array.

void AppendBytes(ByteSpan source, TBytes& target);
inline void AppendIdBytes(ByteSpan source, TBytes& target) { AppendBytes(source, target); }
void AppendByte(uint8_t value, TBytes& target);
// The four bytes of value, little-endian.
void AppendInt32(int32_t value, TBytes& target);
// Copies count bytes from the start of source to the start of target when
// count > 0; count must fit both.
void MoveBytes(ByteSpan source, std::span<uint8_t> target, size_t count);
// length bytes from offset; length 0 takes everything from offset on.
TBytes CopyBytes(ByteSpan bytes, size_t offset, size_t length);
void ReverseBytes(TBytes& bytes);
TBytes CopyBytesReversed(ByteSpan bytes, size_t offset, size_t length);
uint16_t ReadUInt16BE(ByteSpan bytes, size_t offset);
int32_t ReadInt32BE(ByteSpan bytes, size_t offset);
int64_t ReadInt64BE(ByteSpan bytes, size_t offset);
// Keeps only the last n bytes of the stream (all when it is shorter),
// moved to its start; the position is clamped to the new size.
void KeepStreamTail(plat::MemoryStream& stream, size_t n);

// ---- Paths and libraries --------------------------------------------------

// Folder of the running program with a trailing "/".
std::string GetApplicationPath();
// Where OpenSSL would be loaded from. OpenSSL is linked at build time, so
// these are kept as settings and change nothing.
void SetOpenSSLLibPath(std::string folder);
void SetOpenSSLLegacyLibPath(std::string folder);
std::string GetOpenSSLLibPath();
std::string GetOpenSSLLegacyLibPath();

// ---- Threads --------------------------------------------------------------
// owner tags the call so the owner can withdraw it before it goes away
// (plat::MainThreadQueue::main().cancel(owner)).

// Hands method to the main thread's queue and returns at once.
void QueueMethod(std::function<void()> method, const void* owner = nullptr);
// Runs method on the main thread and waits; rethrows what it throws. Runs it
// at once when called on the main thread.
void SynchronizeMethod(std::function<void()> method, const void* owner = nullptr);

// ---- Streams and lists ----------------------------------------------------

// A memory stream holding a copy of a byte array, positioned at 0.
class TqirBytesStream : public plat::MemoryStream {
 public:
  TqirBytesStream() = default;
  explicit TqirBytesStream(ByteSpan bytes) : plat::MemoryStream(std::string(AsChars(bytes))) {}
  TBytes GetBytes() const { return TBytes(bytes().begin(), bytes().end()); }
};

// A memory stream over text (UTF-8 bytes).
class TqirStringStream : public plat::MemoryStream {
 public:
  TqirStringStream() = default;
  explicit TqirStringStream(std::string text) : plat::MemoryStream(std::move(text)) {}
  const std::string& DataString() const { return bytes(); }
  void WriteString(std::string_view text) { write(text); }
  void BeginUpdate() {}
  void EndUpdate() {}
};

// A list split at one delimiter ("," unless set), strictly: exactly the
// pieces between delimiters, blanks kept, quotes not special. "" gives no
// item, "a," gives "a" and "".
class TqirDelimitedStringList {
 public:
  explicit TqirDelimitedStringList(char delimiter = ',') : delimiter_(delimiter) {}

  char Delimiter() const { return delimiter_; }
  void SetDelimiter(char d) { delimiter_ = d; }
  void SetDelimitedText(std::string_view text);
  // The items joined by the delimiter.
  std::string DelimitedText() const;

  size_t Count() const { return items_.size(); }
  const std::string& operator[](size_t i) const { return items_.at(i); }
  std::string& operator[](size_t i) { return items_.at(i); }
  void Add(std::string s) { items_.push_back(std::move(s)); }
  void Delete(size_t i) { items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i)); }
  void Clear() { items_.clear(); }
  // First index of s, ignoring ASCII case; -1 when absent.
  int IndexOf(std::string_view s) const;
  std::vector<std::string>& Items() { return items_; }
  const std::vector<std::string>& Items() const { return items_; }

 private:
  char delimiter_;
  std::vector<std::string> items_;
};

}  // namespace qir
