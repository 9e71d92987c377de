// JSON Web Tokens in compact form (header.payload.signature): header and
// payload objects, base64url segments, and the HS/RS/ES 256/384/512 signers
// and verifiers over OpenSSL's EVP interfaces.
//
// Signers raise std::runtime_error on bad keys. Verifiers return false for
// any signature that does not match, is malformed or has the wrong size; they
// raise only when the key cannot be loaded. HMAC verification refuses an
// empty secret and a secret that is PEM text, so a published public key
// never serves as HMAC key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "websockets/core/protocol/qirJSON.h"

namespace qir {

enum TqirHTTP_JWT_Algorithm : uint8_t {
  jwtNone = 0,
  jwtHS256,
  jwtHS384,
  jwtHS512,
  jwtRS256,
  jwtRS384,
  jwtRS512,
  jwtES256,
  jwtES384,
  jwtES512,
};

// "HS256".."ES512"; "" for jwtNone.
std::string JWTAlgorithmToText(TqirHTTP_JWT_Algorithm aAlg);
// Exact, case-sensitive; anything else gives jwtNone.
TqirHTTP_JWT_Algorithm TextToJWTAlgorithm(std::string_view aText);

// base64url without padding.
std::string JWTBase64UrlEncode(std::string_view aBytes);
// Strict: only the base64url alphabet, no padding, no length of 1 mod 4,
// unused bits of the last character zero.
// False (aOut untouched) for anything else.
bool JWTBase64UrlDecode(std::string_view aText, std::string& aOut);

class TqirHTTP_JWTBase_JSON {
 public:
  virtual ~TqirHTTP_JWTBase_JSON() = default;
  // Extra members, kept until cleared: "true"/"false" become Booleans, text
  // that is a signed 64-bit integer a number, anything else a string.
  void AddKeyValue(const std::string& aKey, const std::string& aValue);
  void AddKeyValue(const std::string& aKey, bool aValue);
  void AddKeyValue(const std::string& aKey, const char* aValue) { AddKeyValue(aKey, std::string(aValue)); }
  void ClearKeyValues() { FKeyValue.clear(); }
  // Rebuilt on every read.
  std::string GetJSONText();
  std::string JSONText() { return GetJSONText(); }

 protected:
  virtual void DoBuildJSON(TqirJSON& aJSON) = 0;

 private:
  std::vector<std::pair<std::string, std::string>> FKeyValue;
};

class TqirHTTP_JWTHeader : public TqirHTTP_JWTBase_JSON {
 public:
  void Assign(const TqirHTTP_JWTHeader& aSource);
  TqirHTTP_JWT_Algorithm alg = jwtNone;
  std::string kid;
  std::string typ = "JWT";

 protected:
  void DoBuildJSON(TqirJSON& aJSON) override;
};

class TqirHTTP_JWTPayload : public TqirHTTP_JWTBase_JSON {
 public:
  void Assign(const TqirHTTP_JWTPayload& aSource);
  std::string aud, iss, sub, jti;
  int64_t exp = 0, iat = 0, nbf = 0;

 protected:
  void DoBuildJSON(TqirJSON& aJSON) override;
};

class TqirHTTP_JWT_Base {
 public:
  virtual ~TqirHTTP_JWT_Base() = default;
};

// Byte strings throughout: aValue is the signing input, aKey the secret.
class TqirHTTP_JWT_HMAC : public TqirHTTP_JWT_Base {
 public:
  std::string SignHMAC256(std::string_view aValue, std::string_view aKey) const;
  std::string SignHMAC384(std::string_view aValue, std::string_view aKey) const;
  std::string SignHMAC512(std::string_view aValue, std::string_view aKey) const;
  bool ValidateHMAC256(std::string_view aHeader, std::string_view aPayload, std::string_view aSignature,
                       std::string_view aSecret) const;
  bool ValidateHMAC384(std::string_view aHeader, std::string_view aPayload, std::string_view aSignature,
                       std::string_view aSecret) const;
  bool ValidateHMAC512(std::string_view aHeader, std::string_view aPayload, std::string_view aSignature,
                       std::string_view aSecret) const;
  // True for a secret that must not be used as HMAC key: empty, or PEM text.
  static bool IsUnusableSecret(std::string_view aSecret);
};

// aKey of the signers: PEM private key text. aPublicKey of the verifiers: PEM
// public key text (RSA: PKCS#1 or SubjectPublicKeyInfo).
class TqirHTTP_JWT_RSA : public TqirHTTP_JWT_Base {
 public:
  std::string SignRSA256(std::string_view aValue, std::string_view aKey) const;
  std::string SignRSA384(std::string_view aValue, std::string_view aKey) const;
  std::string SignRSA512(std::string_view aValue, std::string_view aKey) const;
  bool ValidateRSA256(std::string_view aHeader, std::string_view aPayload, std::string_view aSignature,
                      std::string_view aPublicKey) const;
  bool ValidateRSA384(std::string_view aHeader, std::string_view aPayload, std::string_view aSignature,
                      std::string_view aPublicKey) const;
  bool ValidateRSA512(std::string_view aHeader, std::string_view aPayload, std::string_view aSignature,
                      std::string_view aPublicKey) const;
};

// Signatures are raw R || S of 64, 96 or 132 bytes; the key's curve must be
// P-256, P-384 or P-521 to match.
class TqirHTTP_JWT_ES : public TqirHTTP_JWT_Base {
 public:
  std::string SignES256(std::string_view aValue, std::string_view aKey) const;
  std::string SignES384(std::string_view aValue, std::string_view aKey) const;
  std::string SignES512(std::string_view aValue, std::string_view aKey) const;
  bool ValidateES256(std::string_view aHeader, std::string_view aPayload, std::string_view aSignature,
                     std::string_view aPublicKey) const;
  bool ValidateES384(std::string_view aHeader, std::string_view aPayload, std::string_view aSignature,
                     std::string_view aPublicKey) const;
  bool ValidateES512(std::string_view aHeader, std::string_view aPayload, std::string_view aSignature,
                     std::string_view aPublicKey) const;
};

// Signs header and payload with the algorithm in the header: the complete
// token; "" for jwtNone. aKey: HMAC secret or PEM private key text.
std::string JWTSign(TqirHTTP_JWTHeader& aHeader, TqirHTTP_JWTPayload& aPayload, std::string_view aKey);

}  // namespace qir
