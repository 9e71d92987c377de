// Text encodings at the edges: program text is UTF-8 std::string throughout;
// other encodings exist only where bytes come from or go to files and peers.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// Decodes one UTF-8 sequence at s[i] into cp; returns its length, or 0 when
// the bytes there are not well-formed (overlong forms, surrogates and values
// above U+10FFFF included). i must be below s.size().
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);
bool is_valid_utf8(std::string_view bytes);
// Valid UTF-8 as it is; otherwise a copy with U+FFFD for each byte that does
// not start a well-formed sequence.
std::string sanitize_utf8(std::string_view bytes);
// Windows-1252 bytes to UTF-8 (undefined code points map to U+FFFD).
std::string cp1252_to_utf8(std::string_view bytes);
// Stored text to UTF-8: by its byte-order mark (UTF-8, UTF-16 LE/BE), else
// as UTF-8 when valid, else as Windows-1252.
std::string decode_text_file(std::string_view bytes);
// UTF-16 code units (host order) to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view s);
// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view s);
void append_utf8(std::string& out, char32_t cp);
// A-Z to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace plat
