/*
 * Decides whether a compact JWT, taken from request headers or passed in directly, is accepted.
 * CheckSignature splits and decodes the token, checks both JSON texts, picks the key by the
 * header's algorithm and verifies the signature; IsJWTTokenValid then checks the time claims and
 * fires the events around these steps. Malformed tokens raise inside CheckSignature, while a
 * disabled algorithm, a missing key or a mismatch returns false. IsJWTTokenValid turns those
 * exceptions into false plus OnJWTException, but Validate lets them through to its caller.
 */
#include "websockets/auth/qirHTTP_JWT_Server.h"

#include <charconv>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string_view>

#include "platform/runtime/Encoding.h"
#include "websockets/core/protocol/qirJSON.h"
#include "websockets/core/protocol/qirWebSocket_Helpers.h"

namespace qir {

namespace {

// Compact tokens only: exactly three segments, split at "." alone.
bool SplitToken(const std::string& aToken, std::string& h, std::string& p, std::string& s) {
  // For "a.b.c" the dots are at 1 and 3, so the middle segment is substr(2, 1). Empty segments
  // pass here; an empty header or payload fails later as it is not a JSON object.
  const size_t a = aToken.find('.');
  if (a == std::string::npos) return false;
  const size_t b = aToken.find('.', a + 1);
  if (b == std::string::npos || aToken.find('.', b + 1) != std::string::npos) return false;
  h = aToken.substr(0, a);
  p = aToken.substr(a + 1, b - a - 1);
  s = aToken.substr(b + 1);
  return true;
}

// A strict reader of one JSON text (RFC 8259): it only answers whether the
// text is well formed and whether an object names one member twice
// (compared after unescaping). Nesting is bounded.
class StrictJSON {
 public:
  explicit StrictJSON(std::string_view aText) : FText(aText) {}

  // The text is one JSON object, with nothing but blanks around it.
  bool IsObject() {
    Blanks();
    if (Peek() != '{' || !Value(0)) return false;
    Blanks();
    // Without this test, text after the closing brace would go unnoticed, as in "{} x".
    return FPos == FText.size();
  }
  // IsObject failed on a repeated member name.
  bool Duplicate() const { return FDuplicate; }

 private:
  // The outermost object has depth 0, so 64 nested levels are read and the 65th is refused. This
  // bounds the recursion of Value, whose input comes from the token.
  static constexpr int kMaxDepth = 64;
  std::string_view FText;
  // Index of the next unread byte. A reader that succeeds leaves it just past what it read; after
  // a failure it has no useful value, because the whole check ends there.
  size_t FPos = 0;
  bool FDuplicate = false;

  // The end of the text reads as '\0', which starts no JSON value, so truncated input fails in the
  // ordinary branches without separate length checks.
  char Peek() const { return FPos < FText.size() ? FText[FPos] : '\0'; }
  void Blanks() {
    while (FPos < FText.size() && (FText[FPos] == ' ' || FText[FPos] == '\t' || FText[FPos] == '\n' || FText[FPos] == '\r'))
      ++FPos;
  }
  // Only the word itself is matched. In "truex" the x is left for the caller, which finds neither
  // a comma nor a closing bracket and fails.
  bool Literal(std::string_view aWord) {
    if (FText.substr(FPos, aWord.size()) != aWord) return false;
    FPos += aWord.size();
    return true;
  }
  static bool Digit(char c) { return c >= '0' && c <= '9'; }
  static int HexValue(char c) {
    if (Digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Four hex digits after "\u" (FPos on the "u"), moved past them.
  bool Hex4(char32_t& aOut) {
    // Each round steps forward before it reads, so success leaves FPos on the last digit, not past
    // it. The loop in String relies on this, as its own increment makes the final step.
    aOut = 0;
    for (int k = 0; k < 4; ++k) {
      if (++FPos >= FText.size() || HexValue(FText[FPos]) < 0) return false;
      aOut = aOut * 16 + static_cast<char32_t>(HexValue(FText[FPos]));
    }
    return true;
  }

  // A string; its unescaped value goes to aOut when given (surrogate pairs
  // joined, a lone surrogate as U+FFFD, as the document reader has it).
  bool String(std::string* aOut = nullptr) {
    if (Peek() != '"') return false;
    for (++FPos; FPos < FText.size(); ++FPos) {
      // Unsigned, because bytes of multi-byte UTF-8 characters could be negative as plain char and
      // would then be refused as control characters below.
      const auto c = static_cast<unsigned char>(FText[FPos]);
      if (c == '"') {
        ++FPos;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        if (aOut) *aOut += static_cast<char>(c);
        continue;
      }
      if (++FPos >= FText.size()) return false;
      const char e = FText[FPos];
      if (e == 'u') {
        char32_t cp = 0;
        if (!Hex4(cp)) return false;
        if (cp >= 0xD800 && cp < 0xDC00 && FText.substr(FPos + 1, 2) == "\\u") {
          const size_t back = FPos;
          FPos += 2;
          char32_t low = 0;
          if (!Hex4(low)) return false;
          if (low >= 0xDC00 && low < 0xE000)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          else
            FPos = back;
        }
        if (aOut) plat::append_utf8(*aOut, cp);
      } else if (const size_t k = std::string_view("\"\\/bfnrt").find(e); k != std::string_view::npos) {
        // The two strings run in parallel: "n" is at index 5 in the first, and index 5 of the
        // second is the line feed.
        if (aOut) *aOut += "\"\\/\b\f\n\r\t"[k];
      } else {
        return false;
      }
    }
    return false;
  }

  bool Number() {
    if (Peek() == '-') ++FPos;
    // A leading zero ends the integer part, so "01" stops after the 0 and the caller fails on the
    // 1.
    if (Peek() == '0') {
      ++FPos;
    } else if (Digit(Peek())) {
      while (Digit(Peek())) ++FPos;
    } else {
      return false;
    }
    if (Peek() == '.') {
      ++FPos;
      if (!Digit(Peek())) return false;
      while (Digit(Peek())) ++FPos;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++FPos;
      if (Peek() == '+' || Peek() == '-') ++FPos;
      if (!Digit(Peek())) return false;
      while (Digit(Peek())) ++FPos;
    }
    return true;
  }

  bool Value(int aDepth) {
    switch (Peek()) {
      case '{':
      case '[': {
        if (aDepth >= kMaxDepth) return false;
        const char close = Peek() == '{' ? '}' : ']';
        const bool object = close == '}';
        // One set per object, so {"a":{"a":1}} is accepted while {"a":1,"a":2} is not.
        std::set<std::string> names;
        ++FPos;
        Blanks();
        if (Peek() == close) {
          ++FPos;
          return true;
        }
        for (;;) {
          if (object) {
            std::string name;
            if (!String(&name)) return false;
            if (!names.insert(std::move(name)).second) {
              FDuplicate = true;
              return false;
            }
            Blanks();
            if (Peek() != ':') return false;
            ++FPos;
            Blanks();
          }
          if (!Value(aDepth + 1)) return false;
          Blanks();
          if (Peek() == close) {
            ++FPos;
            return true;
          }
          // After a comma the loop demands another member or element, so a trailing comma as in
          // [1,] fails on the next round.
          if (Peek() != ',') return false;
          ++FPos;
          Blanks();
        }
      }
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }
};

// A header or claims set must be one whole JSON object in UTF-8 whose
// objects name each member once; raises why not.
void CheckJSONObjectText(const std::string& aText, const char* aWhat) {
  // Text that is not valid UTF-8 never reaches the reader, so Duplicate stays false and the second
  // message is raised.
  StrictJSON json(aText);
  if (plat::is_valid_utf8(aText) && json.IsObject()) return;
  if (json.Duplicate()) throw std::runtime_error(std::string("JWT is invalid, ") + aWhat + " has a duplicate member.");
  throw std::runtime_error(std::string("JWT is invalid, ") + aWhat + " is not a JSON object.");
}

// A claim's value as whole seconds; false when it is not a number.
bool ClaimSeconds(const IqirObjectJSON& aNode, int64_t& aOut) {
  // Plain integers take the first conversion. For "1.7e9" that one stops after the 1, so the text
  // is read again as a double and gives 1700000000; a fraction is cut off. The limits of 9.2e18
  // lie inside the int64_t range, which keeps the cast defined.
  if (aNode->GetJSONType() != qirJSONNumber) return false;
  const std::string text = aNode->GetValue();
  auto r = std::from_chars(text.data(), text.data() + text.size(), aOut);
  if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return true;
  double d = 0;
  auto rd = std::from_chars(text.data(), text.data() + text.size(), d);
  if (rd.ec != std::errc() || rd.ptr != text.data() + text.size() || !(d > -9.2e18 && d < 9.2e18)) return false;
  aOut = static_cast<int64_t>(d);
  return true;
}

}  // namespace

std::string TqirHTTP_JWT_Server_Key_Options::PublicKeyText() const {
  std::string out;
  for (size_t i = 0; i < PublicKey.size(); ++i) {
    if (i) out += "\r\n";
    out += PublicKey[i];
  }
  return out;
}

// Returns true only when the verifier accepts the signature; time claims are not looked at.
// Reasons are appended to aError, so callers pass it in empty. A plain mismatch adds no text.
bool TqirHTTPComponentServer_JWT::CheckSignature(const Conn& aConnection, bool aEvents, const std::string& aToken,
                                                 std::string& aHeader, std::string& aPayload, std::string& aError) {
  std::string hs, ps, ss;
  if (!SplitToken(aToken, hs, ps, ss)) throw std::runtime_error("JWT is invalid, cannot be splitted.");
  std::string headerText, payloadText, sigBytes;
  if (!JWTBase64UrlDecode(hs, headerText) || !JWTBase64UrlDecode(ps, payloadText) || !JWTBase64UrlDecode(ss, sigBytes))
    throw std::runtime_error("JWT is invalid, segment is not base64url.");
  // Both texts are checked before TqirJSON reads them, so a repeated member such as alg or exp is
  // refused before a lookup would have to pick one of the two.
  CheckJSONObjectText(headerText, "header");
  CheckJSONObjectText(payloadText, "claims set");
  TqirJSON header;
  header.Read(headerText);
  // No header extension is understood here, so none may be critical.
  if (header.GetNode("crit")) throw std::runtime_error("JWT is invalid, critical header parameter not supported.");
  TqirHTTP_JWT_Algorithm alg = jwtNone;
  // A missing alg, one that is not a string and an unknown name all leave jwtNone, which is
  // refused next.
  if (auto node = header.GetNode("alg"); node && node->GetJSONType() == qirJSONString)
    alg = TextToJWTAlgorithm(node->GetValue());
  if (alg == jwtNone) throw std::runtime_error("JWT cannot be validated");

  const auto& algs = JWTOptions.Algorithms;
  bool enabled;
  std::string key;
  // Relies on the enum order HS, RS, ES, with jwtNone already excluded. Each family takes its key
  // from its own options, so the header's choice of algorithm cannot turn the RS or ES public key
  // from the options into an HMAC secret.
  if (alg <= jwtHS512) {
    enabled = algs.HS.Enabled;
    key = algs.HS.Secret;
    if (!enabled) aError += "HS Algorithm not supported";
  } else if (alg <= jwtRS512) {
    enabled = algs.RS.Enabled;
    key = algs.RS.PublicKeyText();
    if (!enabled) aError += "RS Algorithm not supported";
  } else {
    enabled = algs.ES.Enabled;
    key = algs.ES.PublicKeyText();
    if (!enabled) aError += "ES Algorithm not supported";
  }
  // Set before the enabled test, so the caller has the decoded texts even when the token is then
  // refused.
  aHeader = headerText;
  aPayload = payloadText;
  if (!enabled) return false;
  if (aEvents && OnJWTBeforeValidateSignature)
    OnJWTBeforeValidateSignature(*this, aConnection, headerText, payloadText, key);
  // Tested after the event, on the key as it stands then. It is a local copy, so changing it does
  // not alter the options.
  if (key.empty()) {
    aError += "No key for " + JWTAlgorithmToText(alg);
    return false;
  }
  if (alg <= jwtHS512 && TqirHTTP_JWT_HMAC::IsUnusableSecret(key)) {
    aError += "HS secret is PEM text";
    return false;
  }
  // The verifiers get the segments still encoded, because a JWT signature covers the base64url
  // text of header and payload, not the decoded JSON.
  switch (alg) {
    case jwtHS256:
      return FJWTHMAC.ValidateHMAC256(hs, ps, ss, key);
    case jwtHS384:
      return FJWTHMAC.ValidateHMAC384(hs, ps, ss, key);
    case jwtHS512:
      return FJWTHMAC.ValidateHMAC512(hs, ps, ss, key);
    case jwtRS256:
      return FJWTRSA.ValidateRSA256(hs, ps, ss, key);
    case jwtRS384:
      return FJWTRSA.ValidateRSA384(hs, ps, ss, key);
    case jwtRS512:
      return FJWTRSA.ValidateRSA512(hs, ps, ss, key);
    case jwtES256:
      return FJWTES.ValidateES256(hs, ps, ss, key);
    case jwtES384:
      return FJWTES.ValidateES384(hs, ps, ss, key);
    case jwtES512:
      return FJWTES.ValidateES512(hs, ps, ss, key);
    default:
      return false;
  }
}

// Cancelling here answers true without looking for a token, whereas cancelling in the token
// overload answers false. A missing header or an empty token returns false before that overload
// runs, so none of its events fire.
bool TqirHTTPComponentServer_JWT::IsJWTTokenValid(const Conn& aConnection, const THeaderLines& aHeaders) {
  bool cancel = false;
  if (OnJWTBeforeRequest) OnJWTBeforeRequest(*this, aConnection, aHeaders, cancel);
  if (cancel) return true;
  if (!HasAuthorization(aHeaders)) return false;
  const std::string token = GetBearerToken(aHeaders);
  return !token.empty() && IsJWTTokenValid(aConnection, token);
}

bool TqirHTTPComponentServer_JWT::IsJWTTokenValid(const Conn& aConnection, const std::string& aToken) {
  bool cancel = false;
  bool valid = false;
  std::string error;
  // Runs outside the try, so an exception from this handler reaches the caller instead of
  // OnJWTException.
  if (OnJWTBeforeValidateToken) OnJWTBeforeValidateToken(*this, aConnection, aToken, cancel);
  if (cancel) return false;
  try {
    std::string header, payload;
    valid = CheckSignature(aConnection, true, aToken, header, payload, error);
    if (!valid && error.empty()) error = "Invalid signature";
    if (valid) {
      const int64_t now =
          Now ? Now()
              : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
      const auto& v = JWTOptions.Validations;
      // A negative leeway counts as none. With now at 1000 and a leeway of 30, an iat or nbf of
      // 1030 passes and 1031 fails, while an exp of 971 passes and 969 fails.
      const int64_t leeway = v.Leeway > 0 ? v.Leeway : 0;
      TqirJSON claims;
      claims.Read(payload);
      int64_t t = 0;
      // Each claim is tested only if its validation is on and the claim is present; a value that
      // is not a number then fails. The three tests do not stop at the first failure, so error can
      // collect several messages.
      if (auto n = claims.GetNode("iat"); v.Issued && n && (!ClaimSeconds(n, t) || now + leeway < t)) {
        error += "Invalid iat value. ";
        valid = false;
      }
      if (auto n = claims.GetNode("nbf"); v.NotBefore && n && (!ClaimSeconds(n, t) || now + leeway < t)) {
        error += "Invalid nbf value. ";
        valid = false;
      }
      if (auto n = claims.GetNode("exp"); v.Expiration && n && (!ClaimSeconds(n, t) || now - leeway > t)) {
        error += "Invalid exp value. ";
        valid = false;
      }
    }
    // Also fires for refused tokens, but not when CheckSignature raised. An exception from this
    // handler is caught below and makes the token invalid.
    if (OnJWTAfterValidateToken) OnJWTAfterValidateToken(*this, aConnection, aToken, header, payload, error, valid);
  } catch (const std::exception& e) {
    valid = false;
    if (OnJWTException) OnJWTException(*this, aConnection, e);
  }
  return valid;
}

// Without a handler the answer is true, to disconnect.
bool TqirHTTPComponentServer_JWT::IsJWTUnauthorized(const Conn& aConnection) {
  bool disconnect = true;
  if (OnJWTUnauthorized) OnJWTUnauthorized(*this, aConnection, disconnect);
  return disconnect;
}

void TqirHTTPComponentServer_JWT::GetJWTResponseError(const Conn& aConnection, int& aResponseCode,
                                                      std::string& aResponseText, THeaderLines& aHeaders) {
  // The defaults go in before the event, so the reply is complete without a handler.
  aResponseCode = 401;
  aResponseText = "Unauthorized";
  if (OnJWTResponseError) OnJWTResponseError(*this, aConnection, aResponseCode, aResponseText, aHeaders);
}

// Checks the signature alone: no events fire and iat, nbf and exp are not tested, so an expired
// token can still return true. A mismatch returns false with aError empty, since the text "Invalid
// signature" is added only by IsJWTTokenValid.
bool TqirHTTPComponentServer_JWT::Validate(const std::string& aJWT, std::string& aHeader, std::string& aPayload,
                                           std::string& aError) {
  aError.clear();
  return CheckSignature(nullptr, false, aJWT, aHeader, aPayload, aError);
}

}  // namespace qir
