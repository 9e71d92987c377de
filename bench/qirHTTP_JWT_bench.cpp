// JWT signing and verifying through the library's primitives (the key as
// PEM text or secret on every call, as callers hand it over) beside a plain
// OpenSSL loop that loaded the key once and fetched its digest once:
// Sign/<alg> and Verify/<alg> against OpenSSLSign/<alg> and
// OpenSSLVerify/<alg>, for HS256, RS256 (2048-bit) and ES256 (P-256).
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "websockets/auth/qirHTTP_JWT.h"

namespace {

using namespace qir;

// Signs and verifies one fixed token text in two ways: through the library's classes, which get
// the PEM text or secret on each call, and through OpenSSL with keys and digest already loaded.
// Both use the same keys, so the gap between paired runs shows the cost around the cryptography
// rather than a difference in keys. Keys and peer objects are created on first use and then
// shared; each run touches them before its loop, because generating an RSA key would otherwise
// distort the timing. Each side verifies a signature it made itself before the loop.
struct Keys {
  EVP_PKEY* rsa = nullptr;
  EVP_PKEY* ec = nullptr;
  std::string rsaPrivate, rsaPublic, ecPrivate, ecPublic;
  std::string secret = "a secret of thirty-two bytes....";
};

std::string Pem(EVP_PKEY* aKey, bool aPrivate) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher writes the private key unencrypted, so no passphrase is needed to read it
  // back.
  const int ok = aPrivate ? PEM_write_bio_PrivateKey(bio, aKey, nullptr, nullptr, 0, nullptr, nullptr)
                          : PEM_write_bio_PUBKEY(bio, aKey);
  if (ok != 1) throw std::runtime_error("PEM");
  char* data = nullptr;
  // data points into the BIO's own buffer and has no terminating zero, so the text is copied by
  // length before the BIO is freed.
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

const Keys& TheKeys() {
  static const Keys keys = [] {
    Keys k;
    // The function is variadic and reads the RSA size as a size_t; a plain int literal could be
    // passed with the wrong width.
    k.rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    k.ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    k.rsaPrivate = Pem(k.rsa, true);
    k.rsaPublic = Pem(k.rsa, false);
    k.ecPrivate = Pem(k.ec, true);
    k.ecPublic = Pem(k.ec, false);
    return k;
  }();
  return keys;
}

// All three algorithms sign this same header text; in these runs the Alg argument decides which
// one is used.
const std::string kHeader = JWTBase64UrlEncode(R"({"alg":"ES256","typ":"JWT"})");
const std::string kPayload =
    JWTBase64UrlEncode(R"({"iss":"gateway","sub":"user-1234","aud":"api","iat":1760000000,"exp":1760003600})");
// Must stay below the two constants it joins: namespace-scope objects in one source are
// initialised in order of definition.
const std::string kInput = kHeader + "." + kPayload;

enum Alg { HS, RS, ES };

std::string OurSign(Alg aAlg) {
  const Keys& k = TheKeys();
  // A new object and the key in text form on every call, so any parsing of the key is part of the
  // measured time.
  switch (aAlg) {
    case HS:
      return TqirHTTP_JWT_HMAC().SignHMAC256(kInput, k.secret);
    case RS:
      return TqirHTTP_JWT_RSA().SignRSA256(kInput, k.rsaPrivate);
    default:
      return TqirHTTP_JWT_ES().SignES256(kInput, k.ecPrivate);
  }
}

void Sign(benchmark::State& State, Alg aAlg) {
  TheKeys();  // made before the clock runs
  for (auto _ : State) benchmark::DoNotOptimize(OurSign(aAlg));
  State.SetItemsProcessed(State.iterations());
}

void Verify(benchmark::State& State, Alg aAlg) {
  const Keys& k = TheKeys();
  // Encoded once up front, because the validators are handed the signature in the form it has
  // inside a token.
  const std::string sig = JWTBase64UrlEncode(OurSign(aAlg));
  for (auto _ : State) {
    bool ok = false;
    switch (aAlg) {
      case HS:
        ok = TqirHTTP_JWT_HMAC().ValidateHMAC256(kHeader, kPayload, sig, k.secret);
        break;
      case RS:
        ok = TqirHTTP_JWT_RSA().ValidateRSA256(kHeader, kPayload, sig, k.rsaPublic);
        break;
      case ES:
        ok = TqirHTTP_JWT_ES().ValidateES256(kHeader, kPayload, sig, k.ecPublic);
        break;
    }
    // Without this check a quick rejection would look like a fast verification.
    if (!ok) State.SkipWithError("signature not valid");
    benchmark::DoNotOptimize(ok);
  }
  State.SetItemsProcessed(State.iterations());
}

// The peer: keys parsed and the digest and MAC fetched before the loop.
struct Peer {
  // Member initialisers run in declaration order and before the constructor body, so hmac is set
  // when the context is made from it.
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mac = nullptr;
  Peer() {
    mac = EVP_MAC_CTX_new(hmac);
    char digest[] = "SHA256";
    // The parameter takes a writable char pointer, hence the local array; length 0 lets OpenSSL
    // measure the string itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    const std::string& s = TheKeys().secret;
    EVP_MAC_init(mac, reinterpret_cast<const unsigned char*>(s.data()), s.size(), params);
  }
  std::string Hmac(std::string_view aValue) {
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    // A null key restarts the MAC with the key and digest set in the constructor, so the secret
    // isn't processed anew for each message.
    EVP_MAC_init(mac, nullptr, 0, nullptr);
    EVP_MAC_update(mac, reinterpret_cast<const unsigned char*>(aValue.data()), aValue.size());
    EVP_MAC_final(mac, out, &len, sizeof out);
    return std::string(reinterpret_cast<char*>(out), len);
  }
  std::string Sign(EVP_PKEY* aKey, std::string_view aValue) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    std::string sig;
    // The first EVP_DigestSign has no buffer and only reports the space needed; the second one
    // signs. If the setup or the size query fails, the result stays empty.
    if (EVP_DigestSignInit(ctx, nullptr, sha256, nullptr, aKey) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aValue.data()), aValue.size()) ==
            1) {
      sig.resize(len);
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(aValue.data()), aValue.size());
      // The reported size is an upper limit. A P-256 signature in DER form takes up to 72 bytes
      // and is often shorter, while RSA with 2048 bits fills its 256.
      sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  bool Verify(EVP_PKEY* aKey, std::string_view aValue, const std::string& aSig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Both calls signal success with 1 and may return 0 or a negative value otherwise, so the
    // comparison has to be with 1.
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, sha256, nullptr, aKey) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(aSig.data()), aSig.size(),
                                     reinterpret_cast<const unsigned char*>(aValue.data()), aValue.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }
};

Peer& ThePeer() {
  static Peer peer;
  return peer;
}

void OpenSSLSign(benchmark::State& State, Alg aAlg) {
  Peer& p = ThePeer();
  const Keys& k = TheKeys();
  for (auto _ : State) {
    if (aAlg == HS)
      benchmark::DoNotOptimize(p.Hmac(kInput));
    else
      benchmark::DoNotOptimize(p.Sign(aAlg == RS ? k.rsa : k.ec, kInput));
  }
  State.SetItemsProcessed(State.iterations());
}

void OpenSSLVerify(benchmark::State& State, Alg aAlg) {
  Peer& p = ThePeer();
  const Keys& k = TheKeys();
  // With HS this holds the EC key but is never used.
  EVP_PKEY* key = aAlg == RS ? k.rsa : k.ec;
  // The ES256 signature is in OpenSSL's DER form, which p.Verify expects too.
  const std::string sig = aAlg == HS ? p.Hmac(kInput) : p.Sign(key, kInput);
  for (auto _ : State) {
    bool ok;
    if (aAlg == HS) {
      const std::string mac = p.Hmac(kInput);
      // Sizes first, since CRYPTO_memcmp reads sig.size() bytes from both sides. Its running time
      // does not depend on where they differ.
      ok = mac.size() == sig.size() && CRYPTO_memcmp(mac.data(), sig.data(), sig.size()) == 0;
    } else {
      ok = p.Verify(key, kInput, sig);
    }
    if (!ok) State.SkipWithError("signature not valid");
    benchmark::DoNotOptimize(ok);
  }
  State.SetItemsProcessed(State.iterations());
}

// The second argument becomes the name suffix, as in Sign/HS256, and the third is passed as aAlg.
// Library and peer alternate so that their results appear next to each other.
BENCHMARK_CAPTURE(Sign, HS256, HS);
BENCHMARK_CAPTURE(OpenSSLSign, HS256, HS);
BENCHMARK_CAPTURE(Verify, HS256, HS);
BENCHMARK_CAPTURE(OpenSSLVerify, HS256, HS);
BENCHMARK_CAPTURE(Sign, RS256, RS);
BENCHMARK_CAPTURE(OpenSSLSign, RS256, RS);
BENCHMARK_CAPTURE(Verify, RS256, RS);
BENCHMARK_CAPTURE(OpenSSLVerify, RS256, RS);
BENCHMARK_CAPTURE(Sign, ES256, ES);
BENCHMARK_CAPTURE(OpenSSLSign, ES256, ES);
BENCHMARK_CAPTURE(Verify, ES256, ES);
BENCHMARK_CAPTURE(OpenSSLVerify, ES256, ES);

}  // namespace
