/*
 * Converts unsigned integers to and from big-endian bytes in strings, and cuts a URL into scheme,
 * host, path and port. Appending is a write placed at the string's current end. The URL splitter
 * cuts at slashes first, then looks for a port in the host piece, and fills its outputs even when
 * it returns false.
 */
#include "websockets/core/protocol/qirHTTP2_Helpers.h"

#include <cctype>
#include <charconv>
#include <vector>

namespace qir {

uint32_t BytesToIntBE(std::string_view aBytes, size_t aCount, size_t aPos) {
  // Testing aPos first keeps the subtraction from wrapping, and no sum that could overflow is
  // formed.
  if (aCount < 1 || aCount > 4 || aPos > aBytes.size() || aBytes.size() - aPos < aCount) return 0;
  uint32_t v = 0;
  for (size_t i = 0; i < aCount; ++i) v = (v << 8) | static_cast<uint8_t>(aBytes[aPos + i]);
  return v;
}

void IntToBytesBE(uint32_t aValue, size_t aPos, size_t aCount, std::string& aBytes) {
  if (aCount < 1 || aCount > 4) return;
  if (aBytes.size() < aPos + aCount) aBytes.resize(aPos + aCount, '\0');
  // 300 with a count of 2 shifts by 8, then 0, storing 0x01, 0x2C.
  for (size_t i = 0; i < aCount; ++i) aBytes[aPos + i] = static_cast<char>((aValue >> (8 * (aCount - 1 - i))) & 0xFF);
}

void AppendIntBE(std::string& aBytes, uint32_t aValue, size_t aCount) {
  IntToBytesBE(aValue, aBytes.size(), aCount, aBytes);
}

bool ParseHTTP2URL(std::string_view aURL, std::string& aScheme, std::string& aHost, std::string& aPath, int& aPort) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Pieces 0, 1 and 2 are the scheme with its colon, the empty text between the two slashes, and
  // the host; a URL without a slash still gives piece 0.
  for (;;) {
    const size_t slash = aURL.find('/', start);
    parts.push_back(aURL.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  aScheme.clear();
  aHost.clear();
  aPath.assign(1, '/');  // not a literal: GCC 12 warns falsely (-Wrestrict) on it here
  aPort = 443;
  std::string_view scheme = parts[0];
  if (!scheme.empty() && scheme.back() == ':') scheme.remove_suffix(1);
  for (const char c : scheme) aScheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (parts.size() < 3) return false;
  std::string_view host = parts[2];
  // A bracketed IPv6 literal keeps its colons.
  const size_t close = host.rfind(']');
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    int port = 0;
    const auto port_text = host.substr(colon + 1);
    const auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Text that is not wholly a number from 1 to 65535 leaves port 443.
    if (r.ec == std::errc() && r.ptr == port_text.data() + port_text.size() && port > 0 && port < 65536) aPort = port;
    host = host.substr(0, colon);
  }
  aHost = std::string(host);
  std::string path;
  for (size_t i = 3; i < parts.size(); ++i) {
    path += '/';
    path += parts[i];
  }
  if (!path.empty()) aPath = path;
  return !aHost.empty();
}

}  // namespace qir
