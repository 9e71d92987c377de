/*
 * Builds GUIDs from random bytes and prints them as upper-case hex, bare or in braces with dashes.
 */
#include "platform/runtime/Guid.h"

#include "platform/runtime/Crypto.h"

namespace plat {
namespace {
constexpr char kHex[] = "0123456789ABCDEF";
}

Guid Guid::make() {
  Guid g;
  random_fill(g.bytes.data(), g.bytes.size());
  // Fixes the version to 4 and, below, the variant bits to 10, leaving 122 random bits.
  g.bytes[6] = static_cast<uint8_t>((g.bytes[6] & 0x0F) | 0x40);
  g.bytes[8] = static_cast<uint8_t>((g.bytes[8] & 0x3F) | 0x80);
  return g;
}

std::string Guid::to_hex() const {
  std::string s(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    s[2 * i] = kHex[bytes[i] >> 4];
    s[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return s;
}

std::string Guid::to_string() const {
  const std::string h = to_hex();
  std::string s;
  // 32 digits, four dashes and two braces.
  s.reserve(38);
  s += '{';
  for (size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) s += '-';
    s += h[i];
  }
  s += '}';
  return s;
}

}  // namespace plat
