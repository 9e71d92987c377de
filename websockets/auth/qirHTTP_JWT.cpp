#include "websockets/auth/qirHTTP_JWT.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <charconv>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "websockets/core/protocol/qirBase_Helpers.h"

namespace qir {

namespace {

constexpr const char* kAlgTexts[] = {"",      "HS256", "HS384", "HS512", "RS256",
                                     "RS384", "RS512", "ES256", "ES384", "ES512"};

bool ToInt64(std::string_view aText, int64_t& aOut) {
  if (aText.empty()) return false;
  auto r = std::from_chars(aText.data(), aText.data() + aText.size(), aOut);
  return r.ec == std::errc() && r.ptr == aText.data() + aText.size();
}

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Fetched once per process: an implicit fetch on every use costs a lookup
// under OpenSSL's store lock.
const EVP_MD* Digest(int aBits) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  switch (aBits) {
    case 256:
      return sha256 ? sha256 : EVP_sha256();
    case 384:
      return sha384 ? sha384 : EVP_sha384();
    case 512:
      return sha512 ? sha512 : EVP_sha512();
  }
  throw std::runtime_error("Unsupported signing algorithm!");
}

// Parsed keys by the text they came from, so that a key handed over as PEM
// on every call is parsed once. Bounded: the least recently
// used entry leaves when a cache is full, and texts above kMaxKeyText are
// parsed every time instead of being kept. Shared between threads; what it
// holds is never changed once made.
constexpr size_t kKeyCacheEntries = 64;
constexpr size_t kMaxKeyText = 64 * 1024;

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};

template <class T>
class KeyCache {
 public:
  using Value = std::shared_ptr<const T>;

  // The value for aText, made by aMake() when absent; aMake's exceptions
  // pass through and nothing is kept for them.
  template <class Make>
  Value Get(std::string_view aText, Make aMake) {
    if (aText.size() > kMaxKeyText) return aMake();
    {
      std::lock_guard lock(FMutex);
      const auto it = FIndex.find(aText);
      if (it != FIndex.end()) {
        FOrder.splice(FOrder.begin(), FOrder, it->second);
        return it->second->second;
      }
    }
    Value made = aMake();  // parsed outside the lock
    std::lock_guard lock(FMutex);
    const auto it = FIndex.find(aText);
    if (it != FIndex.end()) return it->second->second;  // another thread was first
    FOrder.emplace_front(std::string(aText), made);
    FIndex.emplace(FOrder.front().first, FOrder.begin());
    if (FOrder.size() > kKeyCacheEntries) {
      FIndex.erase(FOrder.back().first);
      FOrder.pop_back();
    }
    return made;
  }

 private:
  using Order = std::list<std::pair<std::string, Value>>;
  std::mutex FMutex;
  Order FOrder;  // most recently used first
  std::unordered_map<std::string_view, typename Order::iterator, TextHash, std::equal_to<>> FIndex;
};

std::string SigningInput(std::string_view aHeader, std::string_view aPayload) {
  std::string s;
  s.reserve(aHeader.size() + aPayload.size() + 1);
  s.append(aHeader).append(".").append(aPayload);
  return s;
}

PKey ParsePrivateKey(std::string_view aPEM) {
  if (aPEM.empty() || aPEM.size() > INT32_MAX) throw std::runtime_error("Unable to load private key");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(aPEM.data(), static_cast<int>(aPEM.size())));
  if (!bio) throw std::runtime_error("Unable to load private key");
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw std::runtime_error("Unable to load private key");
  return key;
}

// PKCS#1 or SubjectPublicKeyInfo PEM of the given key type ("RSA", "EC").
PKey ParsePublicKey(std::string_view aPEM, const char* aType) {
  EVP_PKEY* raw = nullptr;
  if (!aPEM.empty()) {
    OSSL_DECODER_CTX* ctx =
        OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, aType, EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
    if (ctx) {
      auto* data = reinterpret_cast<const unsigned char*>(aPEM.data());
      size_t len = aPEM.size();
      if (!OSSL_DECODER_from_data(ctx, &data, &len)) raw = nullptr;
      OSSL_DECODER_CTX_free(ctx);
    }
  }
  if (!raw) throw std::runtime_error("Cannot Load Public Key.");
  return PKey(raw);
}

int CurveOf(EVP_PKEY* aKey);

// A parsed key with what every use asks of it.
struct LoadedKey {
  PKey key;
  int baseId = 0;
  int curve = 0;  // NID of an EC key's curve, else NID_undef
  explicit LoadedKey(PKey aKey)
      : key(std::move(aKey)), baseId(EVP_PKEY_get_base_id(key.get())), curve(CurveOf(key.get())) {}
};
using Loaded = std::shared_ptr<const LoadedKey>;

Loaded LoadPrivateKey(std::string_view aPEM) {
  static KeyCache<LoadedKey> cache;
  return cache.Get(aPEM, [&] { return std::make_shared<const LoadedKey>(ParsePrivateKey(aPEM)); });
}

Loaded LoadPublicKey(std::string_view aPEM, const char* aType) {
  static KeyCache<LoadedKey> rsa, ec;
  return (aType[0] == 'R' ? rsa : ec).Get(aPEM, [&] {
    return std::make_shared<const LoadedKey>(ParsePublicKey(aPEM, aType));
  });
}

std::string DigestSign(EVP_PKEY* aKey, int aBits, std::string_view aValue) {
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, Digest(aBits), nullptr, aKey) != 1)
    throw std::runtime_error("Unable to init context");
  if (EVP_DigestSignUpdate(ctx.get(), aValue.data(), aValue.size()) != 1)
    throw std::runtime_error("Unable to update context with payload");
  size_t len = 0;
  if (EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1) throw std::runtime_error("Unable to sign");
  std::string sig(len, '\0');
  if (EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len) != 1)
    throw std::runtime_error("Unable to sign");
  sig.resize(len);
  return sig;
}

bool DigestVerify(EVP_PKEY* aKey, int aBits, std::string_view aValue, std::string_view aSig) {
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, Digest(aBits), nullptr, aKey) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(aSig.data()), aSig.size(),
                          reinterpret_cast<const unsigned char*>(aValue.data()), aValue.size()) == 1;
}

// ---- HMAC

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// HMAC contexts keyed once, kept per thread for a few secrets (the oldest
// slot is replaced): a use re-initialises one with its key as it stands, no
// lock and no copy. A replaced secret is wiped.
MacCtx KeyMac(int aBits, std::string_view aKey) {
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  const char* name = aBits == 256 ? "SHA256" : aBits == 384 ? "SHA384" : "SHA512";
  MacCtx ctx(hmac ? EVP_MAC_CTX_new(hmac) : nullptr);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(name), 0),
                         OSSL_PARAM_construct_end()};
  static const unsigned char kNoKey = 0;
  const auto* key = aKey.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(aKey.data());
  if (!ctx || EVP_MAC_init(ctx.get(), key, aKey.size(), params) != 1)
    throw std::runtime_error("SHA" + std::to_string(aBits) + " hashing is not available!");
  return ctx;
}

EVP_MAC_CTX* MacFor(int aBits, std::string_view aKey) {
  struct Slot {
    int bits = 0;
    std::string key;
    MacCtx ctx;
    ~Slot() { OPENSSL_cleanse(key.data(), key.size()); }
  };
  constexpr size_t kSlots = 4;
  thread_local Slot slots[kSlots];
  thread_local size_t next = 0;
  for (Slot& s : slots) {
    if (s.ctx && s.bits == aBits && s.key == aKey) {
      if (EVP_MAC_init(s.ctx.get(), nullptr, 0, nullptr) != 1)
        throw std::runtime_error("SHA" + std::to_string(aBits) + " hashing is not available!");
      return s.ctx.get();
    }
  }
  MacCtx made = KeyMac(aBits, aKey);
  Slot& s = slots[next++ % kSlots];
  OPENSSL_cleanse(s.key.data(), s.key.size());
  s.key.assign(aKey);
  s.bits = aBits;
  s.ctx = std::move(made);
  return s.ctx.get();
}

// HMAC of the concatenated parts into aOut (EVP_MAX_MD_SIZE bytes); returns
// its length.
size_t HMACInto(int aBits, std::initializer_list<std::string_view> aParts, std::string_view aKey,
                unsigned char* aOut) {
  EVP_MAC_CTX* ctx = MacFor(aBits, aKey);
  for (std::string_view part : aParts)
    if (EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(part.data()), part.size()) != 1)
      throw std::runtime_error("SHA" + std::to_string(aBits) + " hashing is not available!");
  size_t len = 0;
  if (EVP_MAC_final(ctx, aOut, &len, EVP_MAX_MD_SIZE) != 1)
    throw std::runtime_error("SHA" + std::to_string(aBits) + " hashing is not available!");
  return len;
}

std::string HMACBytes(int aBits, std::string_view aValue, std::string_view aKey) {
  unsigned char out[EVP_MAX_MD_SIZE];
  const size_t len = HMACInto(aBits, {aValue}, aKey, out);
  return std::string(reinterpret_cast<char*>(out), len);
}

// base64url text of aIn (no padding) into aOut, 4 * ceil(n / 3) bytes at
// most; returns its length.
size_t Base64UrlInto(const unsigned char* aIn, size_t aLen, char* aOut) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  char* o = aOut;
  size_t i = 0;
  for (; i + 3 <= aLen; i += 3) {
    const uint32_t v = uint32_t{aIn[i]} << 16 | uint32_t{aIn[i + 1]} << 8 | aIn[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (aLen - i == 1) {
    const uint32_t v = uint32_t{aIn[i]} << 16;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
  } else if (aLen - i == 2) {
    const uint32_t v = uint32_t{aIn[i]} << 16 | uint32_t{aIn[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
  }
  return static_cast<size_t>(o - aOut);
}

// The computed HMAC's base64url text against the signature text: equal texts
// are the only ones that decode (strictly) to the same bytes.
bool HMACVerify(int aBits, std::string_view aHeader, std::string_view aPayload, std::string_view aSignature,
                std::string_view aSecret) {
  if (TqirHTTP_JWT_HMAC::IsUnusableSecret(aSecret)) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  const size_t len = HMACInto(aBits, {aHeader, ".", aPayload}, aSecret, mac);
  char text[(EVP_MAX_MD_SIZE + 2) / 3 * 4];
  const size_t n = Base64UrlInto(mac, len, text);
  return aSignature.size() == n && CRYPTO_memcmp(aSignature.data(), text, n) == 0;
}

// ---- RSA

std::string RSASign(int aBits, std::string_view aValue, std::string_view aKey) {
  const Loaded key = LoadPrivateKey(aKey);
  if (key->baseId != EVP_PKEY_RSA) throw std::runtime_error("Unable to extract private key");
  return DigestSign(key->key.get(), aBits, aValue);
}

bool RSAVerify(int aBits, std::string_view aHeader, std::string_view aPayload, std::string_view aSignature,
               std::string_view aPublicKey) {
  const Loaded key = LoadPublicKey(aPublicKey, "RSA");
  if (key->baseId != EVP_PKEY_RSA) return false;
  std::string sig;
  if (!JWTBase64UrlDecode(aSignature, sig) || sig.empty()) return false;
  return DigestVerify(key->key.get(), aBits, SigningInput(aHeader, aPayload), sig);
}

// ---- ECDSA

int CurveOf(EVP_PKEY* aKey) {
  if (EVP_PKEY_get_base_id(aKey) != EVP_PKEY_EC) return NID_undef;
  char name[80] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(aKey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &len) != 1)
    return NID_undef;
  int nid = OBJ_sn2nid(name);
  if (nid == NID_undef) nid = OBJ_txt2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  return nid;
}

int CurveNid(int aBits) {
  switch (aBits) {
    case 256:
      return NID_X9_62_prime256v1;
    case 384:
      return NID_secp384r1;
    default:
      return NID_secp521r1;
  }
}
size_t HalfSize(int aBits) { return aBits == 512 ? 66 : static_cast<size_t>(aBits / 8); }

bool KeyOnCurve(const LoadedKey& aKey, int aBits) {
  return aKey.baseId == EVP_PKEY_EC && aKey.curve != NID_undef && aKey.curve == CurveNid(aBits);
}

std::string ESSign(int aBits, std::string_view aValue, std::string_view aKey) {
  const Loaded key = LoadPrivateKey(aKey);
  if (key->baseId != EVP_PKEY_EC) throw std::runtime_error("Unable to get EC Key");
  if (!KeyOnCurve(*key, aBits)) throw std::runtime_error("EC key is not on the curve of ES" + std::to_string(aBits));
  const std::string der = DigestSign(key->key.get(), aBits, aValue);
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) throw std::runtime_error("Unable to sign ECDSA");
  const size_t half = HalfSize(aBits);
  std::string raw(half * 2, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, static_cast<int>(half)) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + half, static_cast<int>(half)) < 0)
    throw std::runtime_error("Unable to sign ECDSA");
  return raw;
}

bool ESVerify(int aBits, std::string_view aHeader, std::string_view aPayload, std::string_view aSignature,
              std::string_view aPublicKey) {
  const Loaded key = LoadPublicKey(aPublicKey, "EC");
  if (!KeyOnCurve(*key, aBits)) return false;
  std::string raw;
  const size_t half = HalfSize(aBits);
  if (!JWTBase64UrlDecode(aSignature, raw) || raw.size() != half * 2) return false;
  auto* in = reinterpret_cast<const unsigned char*>(raw.data());
  BIGNUM* r = BN_bin2bn(in, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(in + half, static_cast<int>(half), nullptr);
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    throw std::runtime_error("Error setting ECDSA_SIG values.");
  }
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return false;
  const bool ok = DigestVerify(key->key.get(), aBits, SigningInput(aHeader, aPayload),
                               std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return ok;
}

}  // namespace

std::string JWTAlgorithmToText(TqirHTTP_JWT_Algorithm aAlg) { return aAlg <= jwtES512 ? kAlgTexts[aAlg] : ""; }

TqirHTTP_JWT_Algorithm TextToJWTAlgorithm(std::string_view aText) {
  for (uint8_t i = jwtHS256; i <= jwtES512; ++i)
    if (aText == kAlgTexts[i]) return static_cast<TqirHTTP_JWT_Algorithm>(i);
  return jwtNone;
}

std::string JWTBase64UrlEncode(std::string_view aBytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((aBytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(aBytes[k])); };
  for (; i + 3 <= aBytes.size(); i += 3) {
    const uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = aBytes.size() - i;
  if (rest == 1) {
    const uint32_t v = b(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

bool JWTBase64UrlDecode(std::string_view aText, std::string& aOut) {
  if (aText.size() % 4 == 1) return false;
  std::string out;
  out.reserve(aText.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : aText) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else
      return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The unused low bits of the last character must be zero: one text per
  // byte string.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return false;
  aOut = std::move(out);
  return true;
}

// ---- Header and payload

void TqirHTTP_JWTBase_JSON::AddKeyValue(const std::string& aKey, const std::string& aValue) {
  FKeyValue.emplace_back(aKey, aValue);
}

void TqirHTTP_JWTBase_JSON::AddKeyValue(const std::string& aKey, bool aValue) {
  FKeyValue.emplace_back(aKey, aValue ? "true" : "false");
}

std::string TqirHTTP_JWTBase_JSON::GetJSONText() {
  TqirJSON json;
  DoBuildJSON(json);
  for (const auto& [name, value] : FKeyValue) {
    int64_t n;
    if (value == "true")
      json.AddPair(name, true);
    else if (value == "false")
      json.AddPair(name, false);
    else if (ToInt64(value, n))
      json.AddPair(name, n);
    else
      json.AppendNode(EscapeJsonString(name), qirJSONString, EscapeJsonString(value));
  }
  return json.GetText();
}

void TqirHTTP_JWTHeader::Assign(const TqirHTTP_JWTHeader& aSource) {
  alg = aSource.alg;
  typ = aSource.typ;
  kid = aSource.kid;
}

void TqirHTTP_JWTHeader::DoBuildJSON(TqirJSON& aJSON) {
  aJSON.Clear();
  aJSON.AppendNode("alg", qirJSONString, JWTAlgorithmToText(alg));
  aJSON.AppendNode("typ", qirJSONString, EscapeJsonString(typ));
  if (!kid.empty()) aJSON.AppendNode("kid", qirJSONString, EscapeJsonString(kid));
}

void TqirHTTP_JWTPayload::Assign(const TqirHTTP_JWTPayload& aSource) {
  aud = aSource.aud;
  exp = aSource.exp;
  iat = aSource.iat;
  iss = aSource.iss;
  sub = aSource.sub;
  nbf = aSource.nbf;
  jti = aSource.jti;
}

void TqirHTTP_JWTPayload::DoBuildJSON(TqirJSON& aJSON) {
  aJSON.Clear();
  for (const auto& [name, value] :
       {std::pair<const char*, const std::string*>{"iss", &iss}, {"sub", &sub}, {"aud", &aud}, {"jti", &jti}})
    if (!value->empty()) aJSON.AppendNode(name, qirJSONString, EscapeJsonString(*value));
  for (const auto& [name, value] : {std::pair<const char*, int64_t>{"iat", iat}, {"exp", exp}, {"nbf", nbf}})
    if (value > 0) aJSON.AddPair(name, value);
}

// ---- Signers and verifiers

std::string TqirHTTP_JWT_HMAC::SignHMAC256(std::string_view v, std::string_view k) const {
  return HMACBytes(256, v, k);
}
std::string TqirHTTP_JWT_HMAC::SignHMAC384(std::string_view v, std::string_view k) const {
  return HMACBytes(384, v, k);
}
std::string TqirHTTP_JWT_HMAC::SignHMAC512(std::string_view v, std::string_view k) const {
  return HMACBytes(512, v, k);
}
bool TqirHTTP_JWT_HMAC::ValidateHMAC256(std::string_view h, std::string_view p, std::string_view s,
                                        std::string_view k) const {
  return HMACVerify(256, h, p, s, k);
}
bool TqirHTTP_JWT_HMAC::ValidateHMAC384(std::string_view h, std::string_view p, std::string_view s,
                                        std::string_view k) const {
  return HMACVerify(384, h, p, s, k);
}
bool TqirHTTP_JWT_HMAC::ValidateHMAC512(std::string_view h, std::string_view p, std::string_view s,
                                        std::string_view k) const {
  return HMACVerify(512, h, p, s, k);
}
bool TqirHTTP_JWT_HMAC::IsUnusableSecret(std::string_view aSecret) {
  return aSecret.empty() || aSecret.find("-----BEGIN") != std::string_view::npos;
}

std::string TqirHTTP_JWT_RSA::SignRSA256(std::string_view v, std::string_view k) const { return RSASign(256, v, k); }
std::string TqirHTTP_JWT_RSA::SignRSA384(std::string_view v, std::string_view k) const { return RSASign(384, v, k); }
std::string TqirHTTP_JWT_RSA::SignRSA512(std::string_view v, std::string_view k) const { return RSASign(512, v, k); }
bool TqirHTTP_JWT_RSA::ValidateRSA256(std::string_view h, std::string_view p, std::string_view s,
                                      std::string_view k) const {
  return RSAVerify(256, h, p, s, k);
}
bool TqirHTTP_JWT_RSA::ValidateRSA384(std::string_view h, std::string_view p, std::string_view s,
                                      std::string_view k) const {
  return RSAVerify(384, h, p, s, k);
}
bool TqirHTTP_JWT_RSA::ValidateRSA512(std::string_view h, std::string_view p, std::string_view s,
                                      std::string_view k) const {
  return RSAVerify(512, h, p, s, k);
}

std::string TqirHTTP_JWT_ES::SignES256(std::string_view v, std::string_view k) const { return ESSign(256, v, k); }
std::string TqirHTTP_JWT_ES::SignES384(std::string_view v, std::string_view k) const { return ESSign(384, v, k); }
std::string TqirHTTP_JWT_ES::SignES512(std::string_view v, std::string_view k) const { return ESSign(512, v, k); }
bool TqirHTTP_JWT_ES::ValidateES256(std::string_view h, std::string_view p, std::string_view s,
                                    std::string_view k) const {
  return ESVerify(256, h, p, s, k);
}
bool TqirHTTP_JWT_ES::ValidateES384(std::string_view h, std::string_view p, std::string_view s,
                                    std::string_view k) const {
  return ESVerify(384, h, p, s, k);
}
bool TqirHTTP_JWT_ES::ValidateES512(std::string_view h, std::string_view p, std::string_view s,
                                    std::string_view k) const {
  return ESVerify(512, h, p, s, k);
}

std::string JWTSign(TqirHTTP_JWTHeader& aHeader, TqirHTTP_JWTPayload& aPayload, std::string_view aKey) {
  if (aHeader.alg == jwtNone || aHeader.alg > jwtES512) return "";
  const std::string input =
      JWTBase64UrlEncode(aHeader.GetJSONText()) + "." + JWTBase64UrlEncode(aPayload.GetJSONText());
  const int bits = 256 + 128 * ((aHeader.alg - 1) % 3);
  std::string sig;
  if (aHeader.alg <= jwtHS512) {
    if (aKey.empty()) throw std::runtime_error("HS secret is empty");
    sig = HMACBytes(bits, input, aKey);
  } else if (aHeader.alg <= jwtRS512) {
    sig = RSASign(bits, input, aKey);
  } else {
    sig = ESSign(bits, input, aKey);
  }
  return input + "." + JWTBase64UrlEncode(sig);
}

}  // namespace qir
