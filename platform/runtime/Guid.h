// Random (version 4) GUIDs from the OpenSSL generator, standing in for the
// operating system's GUID service.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace plat {

struct Guid {
  std::array<uint8_t, 16> bytes{};

  // 122 random bits with the version-4 and RFC 4122 variant bits set.
  // Throws std::runtime_error when the generator fails.
  static Guid make();

  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
  std::string to_string() const;
  // The same 32 upper-case hex digits without braces and hyphens.
  std::string to_hex() const;
};

}  // namespace plat
