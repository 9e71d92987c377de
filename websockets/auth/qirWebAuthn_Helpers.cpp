/*
 * Builds OpenSSL keys from PEM certificates or COSE key JSON, checks signatures with them and
 * compares keys from the two sources. On the certificate path the raw data is hashed here, while
 * on the COSE path the caller brings the digest; both end in ECDSAVerifySignature or
 * RSAVerifySignature. These two report a mismatch differently: ECDSA returns false, RSA throws
 * with OpenSSL's error text. That text comes from OpenSSL's per-thread error queue, so the code
 * clears the queue around its calls to keep an old failure out of a new message.
 */
#include "websockets/auth/qirWebAuthn_Helpers.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <memory>

namespace qir {

namespace {

// Each deleter pairs an OpenSSL type with its own free function, so the early returns and throws
// below release what was already allocated.
struct BNDeleter {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BldDeleter {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using BNPtr = std::unique_ptr<BIGNUM, BNDeleter>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxDeleter>;

constexpr const char* kNoCertKey = "Failed to extract public key from certificate.";
constexpr const char* kNoRSACertKey = "Failed to extract public RSA key from certificate.";
constexpr const char* kNoECKey = "Failed to extract EC key from public key.";
constexpr const char* kEmptyDigest = "The digest is empty.";

// Takes the oldest queued entry and drops the rest, so leftovers cannot reach a later message. The
// fixed text covers a failure that queued nothing.
std::string OpenSSLErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "RSA signature verification failed.";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Parses the whole key on each call. A missing optional member gives an empty string, which
// ECPublicKeyFromCOSE uses to treat a missing curve like an unknown one.
std::string Member(std::string_view aCOSEKey, std::string_view aName, bool aRequired) {
  TqirJSON doc;
  doc.Read(aCOSEKey);
  std::string value;
  if (!JSONMemberText(doc, aName, value) && aRequired)
    throw TqirWebAuthnException("COSE key: member \"" + std::string(aName) + "\" is missing.");
  return value;
}

int CurveNIDFromCOSE(std::string_view aCrv) {
  if (aCrv == "1") return NID_X9_62_prime256v1;
  if (aCrv == "2") return NID_secp384r1;
  if (aCrv == "3") return NID_secp521r1;
  return 0;
}

// Bytes per coordinate, rounded up: 521 bits need 66 bytes, since 65 hold only 520. 0 marks an
// unsupported curve.
size_t CoordinateLength(int aNID) {
  switch (aNID) {
    case NID_X9_62_prime256v1:
      return 32;
    case NID_secp384r1:
      return 48;
    case NID_secp521r1:
      return 66;
    default:
      return 0;
  }
}

TBytes BNBytes(const BIGNUM* aValue, size_t aLength) {
  TBytes out(aLength);
  // Pads with zeros on the left to exactly aLength bytes and fails if the number needs more, so a
  // value is never cut short.
  if (BN_bn2binpad(aValue, out.data(), static_cast<int>(aLength)) < 0)
    throw TqirWebAuthnException("Failed to get affine coordinates");
  return out;
}

// Builds a public key from named parameters and returns null on any failure, leaving the choice of
// error to the caller. The key gets its own copy of the data, so aParams may be freed afterwards.
EVPKeyPtr KeyFromParams(const char* aType, OSSL_PARAM* aParams) {
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, aType, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, aParams) <= 0) {
    ERR_clear_error();
    return nullptr;
  }
  return EVPKeyPtr(key);
}

// HashByAlgorithm returns an empty digest for an unknown algorithm; this stops such a result from
// reaching a signature check.
void RequireDigest(ByteSpan aDigest) {
  if (aDigest.empty()) throw TqirWebAuthnException(kEmptyDigest);
}

}  // namespace

bool IsECAlgorithm(TqirWebAuthnAlgorithm a) { return a == waunalgES256 || a == waunalgES384 || a == waunalgES512; }
bool IsRSAAlgorithm(TqirWebAuthnAlgorithm a) {
  return a == waunalgRS256 || a == waunalgRS384 || a == waunalgRS512 || a == waunalgRS1;
}

TBytes HashByAlgorithm(TqirWebAuthnAlgorithm aAlgorithm, ByteSpan aData) {
  switch (aAlgorithm) {
    case waunalgES256:
    case waunalgRS256:
      return SHA256Bytes(aData);
    case waunalgES384:
    case waunalgRS384:
      return SHA384Bytes(aData);
    case waunalgES512:
    case waunalgRS512:
      return SHA512Bytes(aData);
    case waunalgRS1:
      return SHA1Bytes(aData);
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return {};
}

TBytes HashByTPMAlgorithm(TqirWebAuthnTpmAlgIdHash aHash, ByteSpan aData) {
  switch (aHash) {
    case wauntaihSHA1:
      return SHA1Bytes(aData);
    case wauntaihSHA256:
      return SHA256Bytes(aData);
    case wauntaihSHA384:
      return SHA384Bytes(aData);
    case wauntaihSHA512:
      return SHA512Bytes(aData);
    default:
      return {};
  }
}

// The 0 for other algorithms is NID_undef; no digest is found for it, so RSAVerifySignature throws
// "Unknown Algorithm".
int RSAHashNID(int aAlgorithm) {
  switch (aAlgorithm) {
    case waunalgRS256:
      return NID_sha256;
    case waunalgRS384:
      return NID_sha384;
    case waunalgRS512:
      return NID_sha512;
    case waunalgRS1:
      return NID_sha1;
    default:
      return 0;
  }
}

// aData is the raw signed data, not a digest: ES384, for example, hashes it with SHA-384 first.
// Callers must handle two kinds of failure, since an ES mismatch returns false while an RS
// mismatch throws.
bool VerifySignatureWithCertificate(TqirWebAuthnAlgorithm aAlgorithm, ByteSpan aCertificate, ByteSpan aData,
                                    ByteSpan aSignature) {
  if (IsECAlgorithm(aAlgorithm))
    return ECDSAVerifyWithCertificate(aCertificate, HashByAlgorithm(aAlgorithm, aData), aSignature);
  if (IsRSAAlgorithm(aAlgorithm))
    return RSAVerifyWithCertificate(RSAHashNID(aAlgorithm), aCertificate, HashByAlgorithm(aAlgorithm, aData),
                                    aSignature);
  return false;
}

bool VerifySignatureWithCOSEKey(TqirWebAuthnAlgorithm aAlgorithm, std::string_view aCOSEKey, ByteSpan aDigest,
                                ByteSpan aSignature) {
  if (IsECAlgorithm(aAlgorithm)) {
    EVPKeyPtr key = ECPublicKeyFromCOSE(aCOSEKey);
    // The EC builder reports an unusable key as null, whereas the RSA builder below throws by
    // itself, so only this branch needs the check.
    if (!key) throw TqirWebAuthnException(kNoECKey);
    return ECDSAVerifySignature(key.get(), aDigest, aSignature);
  }
  if (IsRSAAlgorithm(aAlgorithm)) {
    EVPKeyPtr key = RSAPublicKeyFromCOSE(aCOSEKey);
    return RSAVerifySignature(RSAHashNID(aAlgorithm), key.get(), aDigest, aSignature);
  }
  return false;
}

// A certificate whose key is of the other family throws in the extraction step; false means the
// right kind of key with a different value or algorithm number, or an algorithm that is neither EC
// nor RSA.
bool CertificateKeyEqualsCOSEKey(TqirWebAuthnAlgorithm aAlgorithm, std::string_view aCOSEKey, ByteSpan aCertificate) {
  if (IsECAlgorithm(aAlgorithm)) {
    EVPKeyPtr key = PublicKeyFromCertificate(aCertificate);
    return ECKeyEqualsCOSEKey(AlgorithmToCOSE(aAlgorithm), aCOSEKey, key.get());
  }
  if (IsRSAAlgorithm(aAlgorithm)) {
    EVPKeyPtr key = RSAPublicKeyFromCertificate(aCertificate);
    return RSAKeyEqualsCOSEKey(AlgorithmToCOSE(aAlgorithm), aCOSEKey, key.get());
  }
  return false;
}

bool ECDSAVerifyWithCertificate(ByteSpan aCertificate, ByteSpan aDigest, ByteSpan aSignature) {
  EVPKeyPtr key = PublicKeyFromCertificate(aCertificate);
  return ECDSAVerifySignature(key.get(), aDigest, aSignature);
}

bool ECDSAVerifySignature(EVP_PKEY* aKey, ByteSpan aDigest, ByteSpan aSignature) {
  if (!aKey || EVP_PKEY_base_id(aKey) != EVP_PKEY_EC) throw TqirWebAuthnException(kNoECKey);
  RequireDigest(aDigest);
  CtxPtr ctx(EVP_PKEY_CTX_new(aKey, nullptr));
  // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and a negative value for errors such as
  // malformed DER. Comparing with 1 matters, because a negative result would count as true.
  const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
                  EVP_PKEY_verify(ctx.get(), aSignature.data(), aSignature.size(), aDigest.data(), aDigest.size()) == 1;
  // A refused signature can leave queue entries that would otherwise surface in a later RSA error
  // text.
  ERR_clear_error();
  return ok;
}

bool RSAVerifyWithCertificate(int aNID, ByteSpan aCertificate, ByteSpan aDigest, ByteSpan aSignature) {
  EVPKeyPtr key = RSAPublicKeyFromCertificate(aCertificate);
  return RSAVerifySignature(aNID, key.get(), aDigest, aSignature);
}

bool RSAVerifySignature(int aNID, EVP_PKEY* aKey, ByteSpan aDigest, ByteSpan aSignature) {
  if (!aKey || EVP_PKEY_base_id(aKey) != EVP_PKEY_RSA) throw TqirWebAuthnException(kNoRSACertKey);
  RequireDigest(aDigest);
  const EVP_MD* md = EVP_get_digestbynid(aNID);
  if (!md) throw TqirWebAuthnException("Unknown Algorithm");
  // Empties the queue just before the check, so the text thrown below belongs to this attempt.
  ERR_clear_error();
  CtxPtr ctx(EVP_PKEY_CTX_new(aKey, nullptr));
  // The padding and digest can only be set after verify_init. Naming the digest makes OpenSSL also
  // check the hash identifier inside the signature and the digest's length.
  if (ctx && EVP_PKEY_verify_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0 &&
      EVP_PKEY_verify(ctx.get(), aSignature.data(), aSignature.size(), aDigest.data(), aDigest.size()) == 1) {
    ERR_clear_error();
    return true;
  }
  throw TqirWebAuthnSignatureRefused(OpenSSLErrorText());
}

// Never returns null, so callers pass key.get() on without a check.
EVPKeyPtr PublicKeyFromCertificate(ByteSpan aCertificate) {
  EVPKeyPtr key = X509PublicKeyFromPEM(aCertificate);
  if (!key) throw TqirWebAuthnException(kNoCertKey);
  return key;
}

EVPKeyPtr RSAPublicKeyFromCertificate(ByteSpan aCertificate) {
  EVPKeyPtr key = PublicKeyFromCertificate(aCertificate);
  // A key restricted to RSA-PSS has a different base id and is refused here too.
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) throw TqirWebAuthnException(kNoRSACertKey);
  return key;
}

// Returns null for an unusable curve or point, but throws when "-2" or "-3" is missing. The curve
// is settled first because it fixes the coordinate length.
EVPKeyPtr ECPublicKeyFromCOSE(std::string_view aCOSEKey) {
  const int nid = CurveNIDFromCOSE(Member(aCOSEKey, "-1", false));
  const size_t len = CoordinateLength(nid);
  if (len == 0) return nullptr;
  const TBytes x = Base64UrlToBytes(Member(aCOSEKey, "-2", true));
  const TBytes y = Base64UrlToBytes(Member(aCOSEKey, "-3", true));
  // Shorter coordinates are accepted, as leading zeros may have been dropped; longer ones cannot
  // fit the curve.
  if (x.empty() || y.empty() || x.size() > len || y.size() > len) return nullptr;
  // Uncompressed point: 0x04, x, y, each at the curve's length.
  TBytes point(1 + 2 * len, 0);
  point[0] = 0x04;
  // Right-aligns each coordinate in its slot. On P-256 a 31-byte x starts at 1 + 32 - 31 = 2,
  // leaving point[1] zero, and a 32-byte y starts at 1 + 64 - 32 = 33.
  std::copy(x.begin(), x.end(), point.begin() + 1 + static_cast<std::ptrdiff_t>(len - x.size()));
  std::copy(y.begin(), y.end(), point.begin() + 1 + static_cast<std::ptrdiff_t>(2 * len - y.size()));
  std::unique_ptr<OSSL_PARAM_BLD, BldDeleter> bld(OSSL_PARAM_BLD_new());
  // The length 0 tells OpenSSL to measure the name itself. The builder keeps pointers, not copies,
  // so point must stay alive until OSSL_PARAM_BLD_to_param has run.
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(nid), 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    return nullptr;
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return nullptr;
  EVPKeyPtr key = KeyFromParams("EC", params.get());
  if (!key) return nullptr;
  CtxPtr check(EVP_PKEY_CTX_new(key.get(), nullptr));
  // Confirms that the point lies on the curve and is usable as a public key before anyone verifies
  // with it.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return key;
}

EVPKeyPtr RSAPublicKeyFromCOSE(std::string_view aCOSEKey) {
  const TBytes n = Base64UrlToBytes(Member(aCOSEKey, "-1", true));
  const TBytes e = Base64UrlToBytes(Member(aCOSEKey, "-2", true));
  // Bytes are read as big-endian. Empty input becomes the number zero, so the zero checks below
  // also refuse an empty n or e.
  BNPtr bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  BNPtr be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, BldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!bn || !be || BN_is_zero(bn.get()) || BN_is_zero(be.get()) || !bld ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()))
    throw TqirWebAuthnException("Failed to build the RSA key.");
  // bn and be must outlive this call, because the builder refers to them until the parameters are
  // made.
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
  EVPKeyPtr key = params ? KeyFromParams("RSA", params.get()) : nullptr;
  if (!key) throw TqirWebAuthnException("Failed to build the RSA key.");
  return key;
}

void ECPublicKeyCoordinates(EVP_PKEY* aKey, TBytes& aX, TBytes& aY) {
  if (!aKey || EVP_PKEY_base_id(aKey) != EVP_PKEY_EC) throw TqirWebAuthnException("Key is not EC");
  // Starting from null makes OpenSSL allocate the numbers, which then belong to this function.
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  const bool ok = EVP_PKEY_get_bn_param(aKey, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                  EVP_PKEY_get_bn_param(aKey, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
  // Ownership is taken before the result is tested, so x is freed even when reading y failed.
  BNPtr bx(x), by(y);
  ERR_clear_error();
  if (!ok) throw TqirWebAuthnException("Failed to get affine coordinates");
  // Rounds the key's bits up to bytes: 256 gives 32 and 521 gives 66. The fixed length keeps the
  // leading zeros that the comparison with a COSE key relies on.
  const size_t len = (static_cast<size_t>(EVP_PKEY_get_bits(aKey)) + 7) / 8;
  aX = BNBytes(bx.get(), len);
  aY = BNBytes(by.get(), len);
}

// Does not throw for a null or non-RSA key: both outputs are left empty, and the caller must test
// for that.
void RSAKeyModulusAndExponent(EVP_PKEY* aKey, TBytes& aN, TBytes& aE) {
  aN.clear();
  aE.clear();
  if (!aKey) return;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  const bool ok = EVP_PKEY_get_bn_param(aKey, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                  EVP_PKEY_get_bn_param(aKey, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  BNPtr bn(n), be(e);
  ERR_clear_error();
  if (!ok) return;
  // The minimal length has no leading zeros: exponent 65537 becomes the three bytes 01 00 01.
  aN.resize(static_cast<size_t>(BN_num_bytes(bn.get())));
  aE.resize(static_cast<size_t>(BN_num_bytes(be.get())));
  BN_bn2bin(bn.get(), aN.data());
  BN_bn2bin(be.get(), aE.data());
}

// Compares text, not numbers: the key's coordinates are encoded to base64url and must match the
// members exactly. A COSE coordinate with its leading zero dropped therefore counts as different.
// A missing member gives false, while a key that is not EC throws.
bool ECKeyEqualsCOSEKey(int aCOSENumber, std::string_view aCOSEKey, EVP_PKEY* aKey) {
  TBytes x, y;
  ECPublicKeyCoordinates(aKey, x, y);
  TqirJSON doc;
  doc.Read(aCOSEKey);
  std::string alg, cx, cy;
  if (!JSONMemberText(doc, "3", alg) || alg != std::to_string(aCOSENumber)) return false;
  if (!JSONMemberText(doc, "-2", cx) || cx != EncodeBase64Url(x)) return false;
  return JSONMemberText(doc, "-3", cy) && cy == EncodeBase64Url(y);
}

bool RSAKeyEqualsCOSEKey(int aCOSENumber, std::string_view aCOSEKey, EVP_PKEY* aKey) {
  TBytes n, e;
  RSAKeyModulusAndExponent(aKey, n, e);
  // Empty output means there was no RSA key to compare, which is an error rather than a mismatch.
  if (n.empty() || e.empty()) throw TqirWebAuthnException(kNoRSACertKey);
  TqirJSON doc;
  doc.Read(aCOSEKey);
  std::string alg, cn, ce;
  if (!JSONMemberText(doc, "3", alg) || alg != std::to_string(aCOSENumber)) return false;
  if (!JSONMemberText(doc, "-1", cn) || cn != EncodeBase64Url(n)) return false;
  return JSONMemberText(doc, "-2", ce) && ce == EncodeBase64Url(e);
}

int ECCurveNID(EVP_PKEY* aKey) {
  if (!aKey || EVP_PKEY_base_id(aKey) != EVP_PKEY_EC) return 0;
  char name[80];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(aKey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
    ERR_clear_error();
    return 0;
  }
  const int nid = OBJ_sn2nid(name);
  // The group may be reported under its short name, such as prime256v1, or its NIST name, such as
  // P-256. The second lookup handles the latter, and both lead to the same NID. A name unknown to
  // both gives 0.
  return nid == NID_undef ? EC_curve_nist2nid(name) : nid;
}

TBytes Base64UrlToBytes(std::string_view aText) { return DecodeBase64Url(aText); }

void Base64UrlArrayFromJSON(std::string_view aJSON, std::vector<TBytes>& aValues) {
  TqirJSON doc;
  doc.Read(aJSON);
  // Old entries are dropped only after the text has been read; the output is then refilled in
  // array order.
  aValues.clear();
  for (int i = 0; i < doc.GetCount(); ++i) {
    const IqirObjectJSON item = doc.GetItem(i);
    std::string text = item->GetValue();
    // GetValue hands back string content with its JSON escapes still in place, so they are
    // resolved before decoding. Items of other types are decoded from their text as it stands.
    if (item->GetJSONType() == qirJSONString) text = JSONUnescape(text);
    aValues.push_back(DecodeBase64Url(text));
  }
}

}  // namespace qir
