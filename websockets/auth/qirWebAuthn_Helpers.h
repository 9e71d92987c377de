// Public-key and signature helpers for the WebAuthn checks: digests by
// algorithm, ECDSA and RSA PKCS#1 v1.5 verification with the key of a PEM
// certificate or with a COSE key (as the CBOR decoder's JSON), and the
// comparison of a certificate's key with a COSE key.
//
// Keys are OpenSSL EVP keys owned by the caller (EVPKeyPtr). A helper that
// cannot produce a key it needs throws TqirWebAuthnException instead of going
// on without one; an empty digest is refused the same way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "websockets/auth/qirSSL_ASN1.h"
#include "websockets/auth/qirWebAuthn_Classes.h"

namespace qir {

// An RSA signature that does not verify (carries OpenSSL's error text).
class TqirWebAuthnSignatureRefused : public TqirWebAuthnException {
 public:
  using TqirWebAuthnException::TqirWebAuthnException;
};

// SHA-256 for ES256/RS256, SHA-384 for ES384/RS384, SHA-512 for ES512/RS512,
// SHA-1 for RS1; empty for any other value.
TBytes HashByAlgorithm(TqirWebAuthnAlgorithm aAlgorithm, ByteSpan aData);
TBytes HashByTPMAlgorithm(TqirWebAuthnTpmAlgIdHash aHash, ByteSpan aData);
// The OpenSSL digest NID of an RS algorithm (sha256 672, sha384 673,
// sha512 674, sha1 64); 0 for any other.
int RSAHashNID(int aAlgorithm);

bool IsECAlgorithm(TqirWebAuthnAlgorithm aAlgorithm);
bool IsRSAAlgorithm(TqirWebAuthnAlgorithm aAlgorithm);

// aCertificate: PEM text. ES: digest, then ECDSA; RS: digest, then RSA.
// Other algorithms give false.
bool VerifySignatureWithCertificate(TqirWebAuthnAlgorithm aAlgorithm, ByteSpan aCertificate, ByteSpan aData,
                                    ByteSpan aSignature);
// The caller passes the digest. Other algorithms give false.
bool VerifySignatureWithCOSEKey(TqirWebAuthnAlgorithm aAlgorithm, std::string_view aCOSEKey, ByteSpan aDigest,
                                ByteSpan aSignature);
bool CertificateKeyEqualsCOSEKey(TqirWebAuthnAlgorithm aAlgorithm, std::string_view aCOSEKey, ByteSpan aCertificate);

// Throws "Failed to extract public key from certificate." without a key.
bool ECDSAVerifyWithCertificate(ByteSpan aCertificate, ByteSpan aDigest, ByteSpan aSignature);
// DER signature over the digest; false when it does not verify. Throws
// "Failed to extract EC key from public key." for a key that is not EC.
bool ECDSAVerifySignature(EVP_PKEY* aKey, ByteSpan aDigest, ByteSpan aSignature);
// Throws "Failed to extract public RSA key from certificate." for a
// certificate without an RSA key.
bool RSAVerifyWithCertificate(int aNID, ByteSpan aCertificate, ByteSpan aDigest, ByteSpan aSignature);
// True when it verifies; otherwise throws TqirWebAuthnSignatureRefused with
// OpenSSL's text for its latest error.
bool RSAVerifySignature(int aNID, EVP_PKEY* aKey, ByteSpan aDigest, ByteSpan aSignature);

// "Failed to parse PEM certificate." when the text holds no certificate.
EVPKeyPtr PublicKeyFromCertificate(ByteSpan aCertificate);
EVPKeyPtr RSAPublicKeyFromCertificate(ByteSpan aCertificate);
// Null when the coordinates do not make a point of the named curve.
EVPKeyPtr ECPublicKeyFromCOSE(std::string_view aCOSEKey);
// Throws when "-1" (n) or "-2" (e) is missing or the key cannot be built.
EVPKeyPtr RSAPublicKeyFromCOSE(std::string_view aCOSEKey);

// x and y big-endian at the curve's coordinate length (leading zeros kept).
// Throws "Key is not EC" or "Failed to get affine coordinates".
void ECPublicKeyCoordinates(EVP_PKEY* aKey, TBytes& aX, TBytes& aY);
void RSAKeyModulusAndExponent(EVP_PKEY* aKey, TBytes& aN, TBytes& aE);
// "3" equals aCOSENumber and the coordinates (or n and e) equal the key's.
bool ECKeyEqualsCOSEKey(int aCOSENumber, std::string_view aCOSEKey, EVP_PKEY* aKey);
bool RSAKeyEqualsCOSEKey(int aCOSENumber, std::string_view aCOSEKey, EVP_PKEY* aKey);
// The curve NID of an EC key (415, 715, 716, ...); 0 for other keys.
int ECCurveNID(EVP_PKEY* aKey);

TBytes Base64UrlToBytes(std::string_view aText);
// One entry per item of the JSON array text, decoded from base64url.
void Base64UrlArrayFromJSON(std::string_view aJSON, std::vector<TBytes>& aValues);

}  // namespace qir
