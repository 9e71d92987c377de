// TTokenHelper: expiring tokens "expiry_random_signature" signed with
// HMAC-SHA256. expiry is seconds since 1970 of the local wall clock read as
// UTC; random and signature are Base64Url (runtime base64 with a CR LF every
// 76 characters, "+" -> "-", "/" -> "_", "=" removed).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class TValidateResult { vtInvalid, vtExpired, vtValid };

class TTokenHelper {
 public:
  static std::string GenerateToken(std::string_view SecretKey, int32_t TTLSeconds);
  // Never throws. Signatures compare ignoring ASCII case, in constant time.
  static TValidateResult ValidateToken(std::string_view Token, std::string_view SecretKey);

  static std::string Base64Url(std::string_view bytes);
  static std::string Signature(std::string_view payload, std::string_view SecretKey);
  // Now, in the token's clock.
  static int64_t NowSeconds();
};
