/*
 * Sends Web Push notifications: a subscription's JSON is read into an endpoint and keys, the text
 * is encrypted for that browser, and the result is posted with a signed VAPID token. LoadFromPEM
 * must fill the VAPID options, or the caller must set them, before SendNotification runs. Each
 * send builds a fresh message object, whose EncryptPayload chains ECDH, HKDF and AES-128-GCM into
 * one binary body. The free functions on top wrap OpenSSL and hold keys as raw bytes, while the
 * option and message classes hold them as base64url text. The client keeps one HTTP client across
 * sends, guarded by a mutex.
 */
#include "websockets/auth/qirHTTP_API_WebPush.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <chrono>
#include <initializer_list>
#include <stdexcept>

#include "platform/http/HttpClient.h"
#include "platform/net/NetErrors.h"
#include "platform/net/Tls.h"
#include "websockets/auth/qirHTTP_JWT_Client.h"
#include "websockets/core/clients/qirTCP_ClientTLS.h"
#include "websockets/core/protocol/qirJSON.h"

namespace qir {

namespace {

// Deleters that let unique_ptr own OpenSSL handles, so they are released on the early returns and
// throws below.
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
// Clears the number before freeing it, because these BIGNUMs hold private scalars.
struct BNFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;

// Takes the oldest entry from this thread's OpenSSL error queue, then empties the rest so that a
// later failure doesn't report a stale cause.
std::string OpenSSLErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

[[noreturn]] void RaiseHKDF() {
  // Peek leaves the entry in the queue, so the text fetched next describes the same error as the
  // number.
  unsigned long e = ERR_peek_error();
  std::string text = OpenSSLErrorText();
  throw std::runtime_error("HKDF Error Code " + std::to_string(e) + ": " + text);
}

// A writable array, not a literal pointer, because OSSL_PARAM_construct_utf8_string takes a char*.
char kGroup[] = "prime256v1";

// A P-256 public key from its encoded point; null when it is not one.
PKey PublicFromPoint(ByteSpan aPoint) {
  // An uncompressed point is 65 bytes: the 0x04 marker, then 32 bytes each for x and y. Compressed
  // points, which are 33 bytes long, are refused here.
  if (aPoint.size() != 65 || aPoint[0] != 0x04) return nullptr;
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(aPoint.data()), aPoint.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    // A bad point is an ordinary answer, not an exception, so its errors are dropped from the
    // queue before they can show up in another message.
    ERR_clear_error();
    return nullptr;
  }
  // Ownership is taken before the second check, so a failing check also frees the key.
  PKey out(key);
  // The import decodes the point; check it lies on the curve as well.
  PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return out;
}

// Builds a private key from a big-endian scalar of 1 to 32 bytes; shorter input counts as having
// leading zeros. Returns null for a scalar out of range and throws only if the BIGNUM cannot be
// made. The key is imported without a public point, which is enough for the ECDH derivation that
// uses it.
PKey PrivateFromScalar(ByteSpan aScalar) {
  if (aScalar.empty() || aScalar.size() > 32) return nullptr;
  std::unique_ptr<BIGNUM, BNFree> bn(BN_bin2bn(aScalar.data(), static_cast<int>(aScalar.size()), nullptr));
  if (!bn) throw std::runtime_error("Failed to create BIGNUM object from private key bytes.");
  // A private key lies in [1, n-1], n the group order.
  static const uint8_t kOrder[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                   0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
  std::unique_ptr<BIGNUM, BNFree> order(BN_bin2bn(kOrder, sizeof kOrder, nullptr));
  // Zero and values from n upwards are refused: n-1 is the largest scalar that passes.
  if (!order || BN_is_zero(bn.get()) || BN_cmp(bn.get(), order.get()) >= 0) return nullptr;
  uint8_t le[32] = {};
  // OSSL_PARAM_BN carries native byte order.
  if (BN_bn2nativepad(bn.get(), le, sizeof le) < 0) return nullptr;
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0),
                         OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, le, sizeof le), OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  const bool ok =
      ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0 && EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params) > 0;
  // The scalar copy on the stack is wiped on success and failure alike, hence the result is kept
  // in ok first.
  OPENSSL_cleanse(le, sizeof le);
  if (!ok) {
    ERR_clear_error();
    return nullptr;
  }
  return PKey(key);
}

// Public point (65 bytes) and private scalar (32 bytes) of a P-256 key.
void KeyParts(EVP_PKEY* aKey, TBytes& aPublic, TBytes& aPrivate) {
  // Providers may report the same curve under either name, so both are accepted.
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(aKey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1 ||
      (std::string_view(group) != "prime256v1" && std::string_view(group) != "P-256"))
    throw std::runtime_error("The VAPID key is not a P-256 key.");
  aPublic.assign(65, 0);
  if (EVP_PKEY_get_octet_string_param(aKey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, aPublic.data(), aPublic.size(), &len) !=
          1 ||
      len != 65 || aPublic[0] != 0x04)
    throw std::runtime_error("Cannot read the public point: " + OpenSSLErrorText());
  // Starting from null makes OpenSSL allocate the number, and the caller then owns it; hold frees
  // and clears it.
  BIGNUM* priv = nullptr;
  if (EVP_PKEY_get_bn_param(aKey, OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1)
    throw std::runtime_error("Cannot read the private key: " + OpenSSLErrorText());
  std::unique_ptr<BIGNUM, BNFree> hold(priv);
  // Padding keeps the length fixed: a scalar of 1 becomes 31 zero bytes followed by 0x01. Without
  // it, keys with leading zero bytes would come out shorter than 32.
  aPrivate.assign(32, 0);
  if (BN_bn2binpad(priv, aPrivate.data(), 32) != 32) throw std::runtime_error("Private key longer than 32 bytes.");
}

// An empty result from non-empty text is taken as a decoding failure, and aWhat names the field in
// the error. Empty text passes as empty bytes, so callers check lengths themselves.
TBytes Decode(const std::string& aText, const char* aWhat) {
  TBytes b = DecodeBase64Url(aText);
  if (b.empty() && !aText.empty()) throw std::runtime_error(std::string(aWhat) + " is not base64url.");
  return b;
}

void Append(TBytes& out, ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); }
void Append(TBytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Body of a JSON string (as the JSON model stores it) back to UTF-8.
std::string JSONStringValue(const std::string& s) {
  std::string out;
  // Text that cannot be unescaped is returned as it was stored.
  return JSONUnescapeString(s, out) ? out : s;
}

// Walks nested objects by name and returns the string at the end. The found flag tells a missing
// or non-string value from a string that is really empty. The path needs at least one name, since
// the first is read without a check.
std::string StringAt(TqirJSON& doc, std::initializer_list<std::string_view> path, bool& found) {
  found = false;
  IqirObjectJSON node = doc.GetNode(*path.begin());
  for (auto it = path.begin() + 1; node && it != path.end(); ++it) {
    // A step can only go down through an object; an array or plain value on the way ends the
    // search as not found.
    if (node->GetJSONType() != qirJSONObject) return {};
    node = node->GetJSONObject()->GetNode(*it);
  }
  if (!node || node->GetJSONType() != qirJSONString) return {};
  found = true;
  return JSONStringValue(node->GetValue());
}

// An absolute https URL the HTTP client accepts.
bool IsHttpsURL(const std::string& aURL) {
  // Parse throws on malformed text, which counts here as not https.
  try {
    return plat::HttpUrl::parse(aURL).tls();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// ---- helpers ------------------------------------------------------------------

bool IsP256PublicPoint(ByteSpan aPoint) { return PublicFromPoint(aPoint) != nullptr; }

// Returns the 32-byte shared secret. The two inputs fail differently: a bad peer point throws,
// while an unusable private scalar gives an empty result, which DoSharedSecret turns into an
// exception.
TBytes ECDHSharedSecret(ByteSpan aPeerPublicKey, ByteSpan aPrivateKey) {
  PKey peer = PublicFromPoint(aPeerPublicKey);
  if (!peer) throw std::runtime_error("Failed to convert public key from hex string.");
  PKey own = PrivateFromScalar(aPrivateKey);
  if (!own) return {};
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  size_t len = 32;
  TBytes out(32);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != 32)
    throw std::runtime_error(OpenSSLErrorText());
  return out;
}

// Runs one half of HKDF-SHA-256, chosen by aMode: the salt is used only when extracting, the info
// only when expanding. Throws unless exactly aLength bytes come out. Extract yields one SHA-256
// digest, so aLength must be 32 there; expand can give at most 255 * 32 = 8160 bytes.
static TBytes HKDF(int aMode, ByteSpan aSaltOrNone, ByteSpan aKey, ByteSpan aInfo, size_t aLength) {
  PKeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0) RaiseHKDF();
  if (EVP_PKEY_CTX_set_hkdf_mode(ctx.get(), aMode) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0)
    RaiseHKDF();
  // Stands in as a valid address for empty spans, whose data() may be null; the length passed
  // along is still 0.
  static const uint8_t none = 0;
  if (aMode == EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY &&
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), aSaltOrNone.empty() ? &none : aSaltOrNone.data(),
                                  static_cast<int>(aSaltOrNone.size())) <= 0)
    RaiseHKDF();
  if (EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), aKey.empty() ? &none : aKey.data(), static_cast<int>(aKey.size())) <= 0)
    RaiseHKDF();
  if (aMode == EVP_PKEY_HKDEF_MODE_EXPAND_ONLY && !aInfo.empty() &&
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), aInfo.data(), static_cast<int>(aInfo.size())) <= 0)
    RaiseHKDF();
  TBytes out(aLength);
  size_t len = aLength;
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != aLength) RaiseHKDF();
  return out;
}

// First HKDF step: condenses the key material and salt into a pseudorandom key, which HKDFExpand
// then takes as aPRK.
TBytes HKDFExtract(ByteSpan aSalt, ByteSpan aKey, size_t aLength) {
  return HKDF(EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY, aSalt, aKey, {}, aLength);
}

// Second HKDF step: different info strings over the same aPRK give independent outputs, which is
// how DoCEK and DoNONCE share one key.
TBytes HKDFExpand(ByteSpan aPRK, ByteSpan aInfo, size_t aLength) {
  return HKDF(EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, {}, aPRK, aInfo, aLength);
}

// ---- options --------------------------------------------------------------------

std::string TqirHTTP_API_WebPush_VAPID_PEM::PrivateKeyText() const {
  std::string out;
  for (const std::string& l : PrivateKey) {
    out += l;
    out += '\n';
  }
  return out;
}

// Fills both forms of the VAPID key from one PEM text. Despite the name, the DER fields receive
// base64url of the raw 65-byte point and 32-byte scalar, not DER structures. The key is parsed and
// checked before any field is changed, so a PEM that is rejected leaves the old values in place.
void TqirHTTP_API_WebPush_VAPID_Options::LoadFromPEM(std::string_view aPEM) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(aPEM.data(), static_cast<int>(aPEM.size())));
  PKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) throw std::runtime_error("Cannot read the VAPID private key: " + OpenSSLErrorText());
  // Other key types are turned away before KeyParts asks for EC-only parameters.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) throw std::runtime_error("The VAPID key is not a P-256 key.");
  TBytes pub, priv;
  KeyParts(key.get(), pub, priv);
  DER.PublicKey = EncodeBase64Url(pub);
  DER.PrivateKey = EncodeBase64Url(priv);
  OPENSSL_cleanse(priv.data(), priv.size());
  PEM.PrivateKey.clear();
  size_t s = 0;
  // Splits the text into lines without their endings, accepting both LF and CRLF and skipping
  // blank lines. A last line without a newline is kept too.
  while (s < aPEM.size()) {
    size_t e = aPEM.find('\n', s);
    if (e == std::string_view::npos) e = aPEM.size();
    std::string_view line = aPEM.substr(s, e - s);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) PEM.PrivateKey.emplace_back(line);
    s = e + 1;
  }
}

TqirHTTP_API_WebPush_Client_Options::TqirHTTP_API_WebPush_Client_Options() {
  // This default also reaches the JWT signer, since VAPIDToken copies the API version from here.
  TLSOptions.OpenSSL_Options.APIVersion = TwsOpenSSLAPI::oslAPI_3_0;
}

void TqirHTTP_API_WebPush_Client_Options::Assign(const TqirHTTP_API_WebPush_Client_Options& aSource) {
  Log = aSource.Log;
  LogOptions = aSource.LogOptions;
  TLSOptions.Assign(aSource.TLSOptions);
}

// ---- subscription -------------------------------------------------------------

void TqirHTTP_API_WebPush_PushSubscription::Read(const std::string& aText) {
  FRawText = aText;
  IqirJSON doc = GetJSONInstance();
  doc->Read(aText);
  bool found = false;
  std::string v = StringAt(*doc, {"subscription", "endpoint"}, found);
  if (found) Endpoint = v;
  v = StringAt(*doc, {"subscription", "keys", "p256dh"}, found);
  if (found) PublicKey = v;
  v = StringAt(*doc, {"subscription", "keys", "auth"}, found);
  if (found) AuthSecret = v;
}

// Returns the endpoint's origin without its path, or an empty string when it is not an absolute
// http(s) URL. VAPIDToken uses it as the token's audience.
std::string TqirHTTP_API_WebPush_PushSubscription::BaseURL() const {
  if (!TextStartsWith(Endpoint, "http://") && !TextStartsWith(Endpoint, "https://")) return {};
  try {
    plat::HttpUrl u = plat::HttpUrl::parse(Endpoint);
    if (u.host.empty()) return {};
    return u.origin();
  } catch (const std::exception&) {
    return {};
  }
}

// Returns the first problem found, or an empty string when the subscription is usable. It accepts
// http endpoints as well, while SendNotification insists on https.
std::string TqirHTTP_API_WebPush_PushSubscription::Validate() const {
  if (Endpoint.empty()) return "Push Subscription Endpoint cannot be empty!";
  if (BaseURL().empty()) return "Push Subscription Endpoint is not an absolute http(s) URL.";
  // Text that does not decode gives bytes of the wrong length, so it fails this check and the one
  // below without a separate error.
  if (!IsP256PublicPoint(DecodeBase64Url(PublicKey)))
    return "Push Subscription Public Key is not a P-256 uncompressed point.";
  if (DecodeBase64Url(AuthSecret).size() != 16) return "Push Subscription Auth Secret is not 16 bytes.";
  return {};
}

// ---- message --------------------------------------------------------------------

const std::string& TqirHTTP_API_WebPush_Message::Salt() {
  if (FSalt.empty()) {
    uint8_t salt[16];
    if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("No random bytes: " + OpenSSLErrorText());
    FSalt = EncodeBase64Url(salt);
  }
  return FSalt;
}

// Makes the sender's one-time key pair unless the caller supplied keys. Setting either one stops
// generation, so both must be set together; with just one, EncryptPayload throws later.
void TqirHTTP_API_WebPush_Message::EnsureKeys() {
  if (!ASPrivateKey.empty() || !ASPublicKey.empty()) return;
  PKey key(EVP_EC_gen(kGroup));
  if (!key) throw std::runtime_error("Cannot make a P-256 key pair: " + OpenSSLErrorText());
  TBytes pub, priv;
  KeyParts(key.get(), pub, priv);
  ASPublicKey = EncodeBase64Url(pub);
  ASPrivateKey = EncodeBase64Url(priv);
  OPENSSL_cleanse(priv.data(), priv.size());
}

TBytes TqirHTTP_API_WebPush_Message::DoSharedSecret(ByteSpan aUAPublic, ByteSpan aASPrivate) {
  TBytes s = ECDHSharedSecret(aUAPublic, aASPrivate);
  if (s.empty()) throw std::runtime_error("The application server private key is not valid.");
  return s;
}

TBytes TqirHTTP_API_WebPush_Message::DoPRKKey(ByteSpan aAuthSecret, ByteSpan aSharedSecret) {
  return HKDFExtract(aAuthSecret, aSharedSecret, 32);
}

// Mixes both public keys into the derivation, which ties the result to this receiver and this
// sender. The order is fixed, receiver first and then sender; the browser builds the same bytes,
// so swapping them makes decryption fail.
TBytes TqirHTTP_API_WebPush_Message::DoIKM(ByteSpan aPRKKey, ByteSpan aUAPublic, ByteSpan aASPublic) {
  TBytes info;
  // The explicit length of 14 keeps the final zero byte, 13 letters plus 1, which belongs to the
  // info and would be lost with a plain C string.
  Append(info, std::string_view("WebPush: info\0", 14));
  Append(info, aUAPublic);
  Append(info, aASPublic);
  return HKDFExpand(aPRKKey, info, 32);
}

TBytes TqirHTTP_API_WebPush_Message::DoPRK(ByteSpan aSalt, ByteSpan aIKM) { return HKDFExtract(aSalt, aIKM, 32); }

TBytes TqirHTTP_API_WebPush_Message::DoCEK(ByteSpan aPRK) {
  // Length 28 again includes the closing zero byte; 16 is the AES-128 key size.
  return HKDFExpand(aPRK, AsBytes(std::string_view("Content-Encoding: aes128gcm\0", 28)), 16);
}

TBytes TqirHTTP_API_WebPush_Message::DoNONCE(ByteSpan aPRK) {
  // 24 bytes with the closing zero; 12 is the usual GCM nonce size.
  return HKDFExpand(aPRK, AsBytes(std::string_view("Content-Encoding: nonce\0", 24)), 12);
}

// Returns the ciphertext followed by the 16-byte tag. The key must be 16 bytes, because OpenSSL
// reads that many from the pointer without seeing the vector's size.
TBytes TqirHTTP_API_WebPush_Message::DoEncrypt(ByteSpan aCEK, ByteSpan aNonce, ByteSpan aPlain) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // GCM does not pad, so ciphertext and plaintext have equal length and the tag starts at
  // aPlain.size().
  TBytes out(aPlain.size() + 16);
  int len = 0, fin = 0;
  // The cipher is set first without key or nonce, because the nonce length has to be known before
  // the nonce is loaded. The tag exists only after the final call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(aNonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, aCEK.data(), aNonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, aPlain.data(), static_cast<int>(aPlain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + aPlain.size()) != 1)
    throw std::runtime_error("AES-128-GCM: " + OpenSSLErrorText());
  return out;
}

// Builds the whole aes128gcm body as one record: salt, record size, key length, sender's public
// key, ciphertext with tag. The salt and keys stay in the object, so encrypting twice with it
// would repeat the AES key and nonce, which breaks GCM; use a new message for each payload.
TBytes TqirHTTP_API_WebPush_Message::EncryptPayload(const std::string& aText) {
  if (aText.size() > kMaxPayload)
    throw std::runtime_error("Web Push payload of " + std::to_string(aText.size()) + " bytes exceeds " +
                             std::to_string(kMaxPayload) + " bytes.");
  // The record adds 17 bytes to the text: 1 delimiter and 16 for the tag. A text of 100 bytes thus
  // needs a RecordSize of at least 117.
  if (RecordSize < 18 || static_cast<size_t>(RecordSize) < aText.size() + 17)
    throw std::runtime_error("Web Push payload does not fit the record size.");
  // Must run before the keys are decoded, as it may be what fills them.
  EnsureKeys();
  const TBytes salt = Decode(Salt(), "Salt");
  if (salt.size() != 16) throw std::runtime_error("The salt must be 16 bytes.");
  const TBytes asPrivate = Decode(ASPrivateKey, "AS private key");
  const TBytes asPublic = Decode(ASPublicKey, "AS public key");
  const TBytes uaPublic = Decode(UAPublicKey, "UA public key");
  const TBytes auth = Decode(AuthSecret, "Auth secret");
  // The receiver's point is fully checked in the ECDH step, but this one is only copied into the
  // derivation and the header, so its form is checked here.
  if (asPublic.size() != 65 || asPublic[0] != 0x04)
    throw std::runtime_error("The application server public key is not an uncompressed P-256 point.");
  if (auth.size() != 16) throw std::runtime_error("The auth secret must be 16 bytes.");

  TBytes ecdh = DoSharedSecret(uaPublic, asPrivate);
  TBytes prkKey = DoPRKKey(auth, ecdh);
  TBytes ikm = DoIKM(prkKey, uaPublic, asPublic);
  TBytes prk = DoPRK(salt, ikm);
  TBytes cek = DoCEK(prk);
  TBytes nonce = DoNONCE(prk);
  TBytes plain(aText.begin(), aText.end());
  // The delimiter 2 marks the last record; the receiver strips it after decrypting. There is only
  // one record, so the derived nonce is used as it is.
  plain.push_back(2);
  TBytes record = DoEncrypt(cek, nonce, plain);
  // OPENSSL_cleanse is used because a plain fill just before destruction may be optimised away.
  for (TBytes* b : {&ecdh, &prkKey, &ikm, &prk, &cek, &plain}) OPENSSL_cleanse(b->data(), b->size());

  TBytes body;
  // The header takes 16 + 4 + 1 + 65 = 86 bytes. With a 100-byte text the record is 117 bytes and
  // the body 203.
  body.reserve(16 + 4 + 1 + asPublic.size() + record.size());
  Append(body, salt);
  const uint32_t rs = static_cast<uint32_t>(RecordSize);
  // Writes the record size in big-endian order: 4096 becomes 00 00 10 00.
  for (int shift : {24, 16, 8, 0}) body.push_back(static_cast<uint8_t>(rs >> shift));
  body.push_back(static_cast<uint8_t>(asPublic.size()));
  Append(body, asPublic);
  Append(body, record);
  return body;
}

// ---- client ---------------------------------------------------------------------

TqirHTTP_API_WebPush_Client::TqirHTTP_API_WebPush_Client() = default;
TqirHTTP_API_WebPush_Client::~TqirHTTP_API_WebPush_Client() = default;

// Signs a short-lived ES256 token that identifies the sender to the push service. It is bound to
// the endpoint's origin, so a token for one service is no use at another.
std::string TqirHTTP_API_WebPush_Client::VAPIDToken(const TqirHTTP_API_WebPush_PushSubscription& aPushSubscription) {
  const std::string aud = aPushSubscription.BaseURL();
  if (aud.empty()) throw std::runtime_error("Push Subscription Endpoint is not an absolute http(s) URL.");
  TqirHTTPComponentClient_JWT jwt;
  jwt.JWTOptions.OpenSSL_Options.APIVersion = WebPushOptions.TLSOptions.OpenSSL_Options.APIVersion;
  // Signing uses the PEM lines; the DER fields play no part in the token.
  jwt.JWTOptions.Algorithms.ES.PrivateKey = VAPID.PEM.PrivateKey;
  jwt.JWTOptions.Header.alg = jwtES256;
  // The Now hook, when set, replaces the system clock; it must return Unix seconds.
  const int64_t now =
      Now ? Now()
          : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  jwt.JWTOptions.Payload.aud = aud;
  // Valid for 43200 seconds, so a clock value of 1000 gives an expiry of 44200.
  jwt.JWTOptions.Payload.exp = now + 12 * 3600;
  // MailTo must hold the bare address, since the scheme is added here.
  jwt.JWTOptions.Payload.sub = "mailto:" + VAPID.Details.MailTo;
  return jwt.Sign();
}

void TqirHTTP_API_WebPush_Client::SendNotification(const TqirHTTP_API_WebPush_PushSubscription& aPushSubscription,
                                                   const std::string& aText) {
  // Held for the whole send, network time included, because the HTTP client and its request fields
  // are shared; concurrent calls wait for each other.
  std::lock_guard<std::mutex> g(FLock);
  if (!FHttp) {
    FHttp = std::make_unique<TqirIdHTTP>();
    FHttp->TLSOptions.OpenSSL_Options.APIVersion = TwsOpenSSLAPI::oslAPI_1_1;
    // The push service receives the VAPID token and the message: its chain
    // and host name are checked against the system's trusted CAs and the
    // extra CA file (TLSOptions.RootCertFile) when one is set.
    FHttp->OnSSLGetHandler = [](TqirIdHTTP& http, TwsSSLHandler, std::shared_ptr<plat::TlsContext>& ctx) {
      ctx = plat::TlsContext::create(ClientTlsOptions(http.TLSOptions));
      if (SSL_CTX_set_default_verify_paths(ctx->native()) != 1) {
        ERR_clear_error();
        throw std::runtime_error("Push service: cannot load the system's trusted certificates");
      }
    };
  }
  FHttp->TLSOptions.Assign(WebPushOptions.TLSOptions);
  // Must follow the Assign above, which would otherwise let the caller's options switch
  // verification off.
  FHttp->TLSOptions.VerifyCertificate = true;
  FHttp->Log = WebPushOptions.Log;
  FHttp->LogOptions = WebPushOptions.LogOptions;
  // Clears the fields of the previous send; the client is reused, so old headers such as
  // Authorization would otherwise pile up.
  FHttp->Request() = plat::HttpRequestFields{};

  // Missing settings are reported before any encryption or network work. The DER private key is
  // only tested for presence here; signing uses the PEM and the header below uses the public key.
  if (VAPID.PEM.PrivateKeyText().empty()) throw std::runtime_error("PEM Private Key cannot be empty!");
  if (VAPID.DER.PrivateKey.empty()) throw std::runtime_error("DER Private Key cannot be empty!");
  if (VAPID.DER.PublicKey.empty()) throw std::runtime_error("DER Public Key cannot be empty!");
  if (aPushSubscription.Endpoint.empty()) throw std::runtime_error("Push Subscription Endpoint cannot be empty!");
  if (aPushSubscription.PublicKey.empty()) throw std::runtime_error("Push Subscription Public Key cannot be empty!");
  if (aPushSubscription.AuthSecret.empty()) throw std::runtime_error("Push Subscription Auth Secret cannot be empty!");
  // The VAPID token and the message never go out in clear.
  if (!IsHttpsURL(aPushSubscription.Endpoint))
    throw std::runtime_error("Push Subscription Endpoint is not an https URL: nothing is sent in clear.");

  // A fresh key pair and salt for every message (the VAPID key only signs).
  TqirHTTP_API_WebPush_Message message;
  message.UAPublicKey = aPushSubscription.PublicKey;
  message.AuthSecret = aPushSubscription.AuthSecret;
  // Encryption and signing both finish before the request is filled in, so a failure in either
  // sends nothing.
  const TBytes body = message.EncryptPayload(aText);
  const std::string token = VAPIDToken(aPushSubscription);

  plat::HttpRequestFields& r = FHttp->Request();
  r.content_type = "application/octet-stream";
  r.user_agent = kqirWebPushUserAgent;
  r.custom_headers.add_line("Content-Encoding: aes128gcm");
  // Asks the push service to hold the message for up to 60 seconds if the browser is offline.
  r.custom_headers.add_line("ttl: 60");
  r.custom_headers.add_line("Authorization: WebPush " + token);
  // Gives the service the public key that verifies the token's signature. The one-time encryption
  // key is different and travels inside the body.
  r.custom_headers.add_line("Crypto-Key: p256ecdsa=" + VAPID.DER.PublicKey);
  try {
    // The body is binary and may contain zero bytes, so the string is built from iterators, not
    // from a C string.
    FHttp->Post(aPushSubscription.Endpoint, std::string(body.begin(), body.end()));
  } catch (const plat::TlsError& e) {
    // The error names just the origin, not the full endpoint, whose path identifies the
    // subscriber.
    throw std::runtime_error("Push service " + aPushSubscription.BaseURL() + " failed the TLS check: " + e.what());
  }
  // Only a 2xx answer takes the message (redirects are not followed, so a
  // 3xx delivered nothing).
  if (const int status = FHttp->ResponseCode(); status < 200 || status > 299)
    throw plat::HttpStatusError(FHttp->Response());
}

}  // namespace qir
