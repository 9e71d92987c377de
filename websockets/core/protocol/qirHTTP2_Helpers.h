// Byte helpers of the HTTP/2 layer and the URL splitter of the HTTP/2
// client. Header names and values are byte strings throughout: sizes are
// octet counts, never character counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qir {

// The unsigned big-endian value of aCount bytes (1-4) at aPos; 0 for any
// other count or a range outside aBytes.
uint32_t BytesToIntBE(std::string_view aBytes, size_t aCount, size_t aPos);
inline uint32_t BytesToIntBE(const uint8_t* p, size_t aCount) {
  return BytesToIntBE(std::string_view(reinterpret_cast<const char*>(p), aCount), aCount, 0);
}

// Writes exactly aCount bytes (1-4) at aPos: the low aCount bytes of aValue,
// big-endian. aBytes grows when the range reaches past its end; a count
// outside 1-4 writes nothing.
void IntToBytesBE(uint32_t aValue, size_t aPos, size_t aCount, std::string& aBytes);
// Appends the 4 (or aCount) big-endian bytes of aValue.
void AppendIntBE(std::string& aBytes, uint32_t aValue, size_t aCount = 4);

// HPACK sizes count octets: the byte length of the text as sent.
inline size_t ASCIIByteCount(std::string_view aText) { return aText.size(); }

// Splits "scheme://host[:port]/path": scheme lower-cased without ":", port
// 443 when absent, path "/" when empty. False when there is no host part.
bool ParseHTTP2URL(std::string_view aURL, std::string& aScheme, std::string& aHost, std::string& aPath, int& aPort);

}  // namespace qir
