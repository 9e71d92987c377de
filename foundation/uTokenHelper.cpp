/*
 * Issues and checks signed tokens that carry their own expiry, so nothing has to be stored between
 * the two steps. GenerateToken joins expiry and random text into a payload and appends its
 * Signature. ValidateToken recomputes that signature with the same key and looks at the expiry
 * only after it matches.
 */
#include "foundation/uTokenHelper.h"

#include <charconv>
#include <ctime>
#include <vector>

#include "platform/runtime/Crypto.h"
#include "platform/runtime/Encoding.h"

namespace {

bool signature_matches(std::string_view payload, std::string_view sig, std::string_view key) {
  return plat::constant_time_equal(plat::ascii_lower(TTokenHelper::Signature(payload, key)), plat::ascii_lower(sig));
}

TValidateResult check_expiry(std::string_view expiry) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), v);
  // The number must fill the whole field: "12x" parses as 12 but leaves p short of the end and is
  // rejected.
  if (ec != std::errc() || p != expiry.data() + expiry.size() || expiry.empty()) return TValidateResult::vtInvalid;
  // The comparison is strict, so a token is still valid during the second it names.
  return v < TTokenHelper::NowSeconds() ? TValidateResult::vtExpired : TValidateResult::vtValid;
}

}  // namespace

int64_t TTokenHelper::NowSeconds() {
  time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  // Reading local fields as UTC shifts the value by the zone offset: at UTC+2 it is 7200 above
  // Unix time. Issuer and checker must therefore share a zone.
  return static_cast<int64_t>(timegm(&t));
}

std::string TTokenHelper::Base64Url(std::string_view bytes) {
  std::string s = plat::base64_encode(bytes, true);
  std::string r;
  r.reserve(s.size());
  for (char c : s) {
    if (c == '=') continue;
    r += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return r;
}

std::string TTokenHelper::Signature(std::string_view payload, std::string_view key) {
  // The digest is encoded as hex text, not as raw bytes: 32 bytes give 64 digits and then 86
  // Base64 characters plus one CR LF.
  return Base64Url(plat::to_hex_lower(plat::hmac(plat::Digest::sha256, key, payload)));
}

std::string TTokenHelper::GenerateToken(std::string_view SecretKey, int32_t TTLSeconds) {
  std::string payload = std::to_string(NowSeconds() + TTLSeconds) + "_" + Base64Url(plat::random_bytes(16));
  return payload + "_" + Signature(payload, SecretKey);
}

TValidateResult TTokenHelper::ValidateToken(std::string_view Token, std::string_view SecretKey) {
  try {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
      size_t p = Token.find('_', start);
      parts.push_back(Token.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
      if (p == std::string_view::npos) break;
      start = p + 1;
    }
    if (parts.size() < 3) return TValidateResult::vtInvalid;
    std::string payload = std::string(parts[0]) + "_" + std::string(parts[1]);
    // Splitting at each "_" fits the plain case and ignores parts after the third.
    if (signature_matches(payload, parts[2], SecretKey)) return check_expiry(parts[0]);
    // Random parts and signatures may themselves contain "_": read the
    // expiry up to the first "_", the signature after the last one.
    size_t first = Token.find('_'), last = Token.rfind('_');
    if (first == last) return TValidateResult::vtInvalid;
    if (signature_matches(Token.substr(0, last), Token.substr(last + 1), SecretKey))
      return check_expiry(Token.substr(0, first));
    return TValidateResult::vtInvalid;
  } catch (...) {
    return TValidateResult::vtInvalid;
  }
}
