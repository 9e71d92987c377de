// Digests, HMAC, random bytes and the runtime's base64 over OpenSSL.
// All functions are stateless and thread-safe; inputs are raw bytes in
// std::string_view, outputs raw bytes in std::string unless named *_hex.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

enum class Digest { md5, sha1, sha256, sha384, sha512 };

std::string digest(Digest kind, std::string_view data);
std::string hmac(Digest kind, std::string_view key, std::string_view data);

std::string to_hex_lower(std::string_view bytes);
std::string sha256_hex(std::string_view data);

// Cryptographically strong random bytes; throws std::runtime_error when the
// generator fails.
std::string random_bytes(size_t n);
void random_fill(void* buf, size_t n);

// Base64 with the standard alphabet and "=" padding. With line_breaks a
// CR LF follows every 76 output characters (not after the last line).
std::string base64_encode(std::string_view bytes, bool line_breaks = false);
// Base64 with the URL alphabet ("-", "_") and no padding (RFC 4648 s. 5).
std::string base64url_encode(std::string_view bytes);
// The same text appended to out.
void base64url_append(std::string_view bytes, std::string& out);
// Decodes standard or URL alphabet, ignores whitespace and missing padding.
// Returns false on any other character.
bool base64_decode(std::string_view text, std::string& out);

// Compares two byte strings without an early exit on the first difference.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace plat
