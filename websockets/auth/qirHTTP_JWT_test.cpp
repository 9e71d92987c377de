#include "websockets/auth/qirHTTP_JWT.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "websockets/auth/qirHTTP_JWT_Server.h"

namespace qir {
namespace {

// RFC 7515 A.1: HS256 with a binary key, exp 1300819380.
constexpr const char* kA1Token =
    "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ.dBjftJeZ4CVP-"
    "mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kA1Key = "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow";
// RFC 7520 4.4: HS256 with kid.
constexpr const char* k744Token =
    "eyJhbGciOiJIUzI1NiIsImtpZCI6IjAxOGMwYWU1LTRkOWItNDcxYi1iZmQ2LWVlZjMxNGJjNzAzNyJ9."
    "SXTigJlzIGEgZGFuZ2Vyb3VzIGJ1c2luZXNzLCBGcm9kbywgZ29pbmcgb3V0IHlvdXIgZG9vci4gWW91IHN0ZXAgb250byB0aGUgcm9hZCwgYW5kIG"
    "lmIHlvdSBkb24ndCBrZWVwIHlvdXIgZmVldCwgdGhlcmXigJlzIG5vIGtub3dpbmcgd2hlcmUgeW91IG1pZ2h0IGJlIHN3ZXB0IG9mZiB0by4."
    "s0h6KThzkfBBBkLspW1h84VsJZFTsPPqMDA7g1Md7p0";
constexpr const char* k744Key = "hJtXIZ2uSN5kbQfbtTNWbpdmhkV8FJG-Onbc6mxCcYg";

// RFC 7515 A.2: RS256; the key's modulus and exponent.
constexpr const char* kA2Token =
    "eyJhbGciOiJSUzI1NiJ9."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
    "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_"
    "O8W2Fp5jujGbds9uJdbF9CUAr7t1dnZ"
    "cAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--"
    "xi12jzDwusC-e"
    "OkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUPQGe77Rw";
constexpr const char* kA2N =
    "ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-"
    "pCgNMs"
    "D1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-"
    "UTo7WTBEMa2R2CapHg665xsmtdV"
    "MTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ";
// RFC 7515 A.3: ES256; the key's private scalar (the public point is
// computed from it).
constexpr const char* kA3Token =
    "eyJhbGciOiJFUzI1NiJ9."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
    "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
constexpr const char* kA3D = "jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fCE9-E9LI";
// RFC 7520 4.1: RS256 over a non-JSON payload.
constexpr const char* k741Token =
    "eyJhbGciOiJSUzI1NiIsImtpZCI6ImJpbGJvLmJhZ2dpbnNAaG9iYml0b24uZXhhbXBsZSJ9."
    "SXTigJlzIGEgZGFuZ2Vyb3VzIGJ1c2luZXNzLCBGcm9kbyw"
    "gZ29pbmcgb3V0IHlvdXIgZG9vci4gWW91IHN0ZXAgb250byB0aGUgcm9hZCwgYW5kIGlmIHlvdSBkb24ndCBrZWVwIHlvdXIgZmVldCwgdGhlcmXig"
    "JlzIG5"
    "vIGtub3dpbmcgd2hlcmUgeW91IG1pZ2h0IGJlIHN3ZXB0IG9mZiB0by4.MRjdkly7_-"
    "oTPTS3AXP41iQIGKa80A0ZmTuV5MEaHoxnW2e5CZ5NlKtainoFmKZ"
    "opdHM1O2U4mwzJdQx996ivp83xuglII7PNDi84wnB-BDkoBwA78185hX-Es4JIwmDLJK3lfWRa-XtL0RnltuYv746iYTh_"
    "qHRD68BNt1uSNCrUCTJDt5aAE6"
    "x8wW1Kt9eRo4QPocSadnHXFxnt8Is9UzpERV0ePPQdLuW3IS_de3xyIrDaLGdjluPxUAhb6L2aXic1U12podGU0KLUQSE_oI-"
    "ZnmKJ3F4uOZDnd6QZWJushZ"
    "41Axf_fcIe8u9ipH84ogoree7vjbU5y18kDquDg";
constexpr const char* k741N =
    "n4EPtAOCc9AlkeQHPzHStgAbgs7bTZLwUBZdR8_KuKPEHLd4rHVTeT-O-XV2jRojdNhxJWTDvNd7nqQ0VEiZQHz_AJmSCpMaJMRBSFKrKb2wqVwGU_"
    "NsYOYL"
    "-QtiWN2lbzcEe6XC0dApr5ydQLrHqkHHig3RBordaZ6Aj-oBHqFEHYpPe7Tpe-"
    "OfVfHd1E6cS6M1FZcD1NNLYD5lFHpPI9bTwJlsde3uhGqC0ZCuEHg8lhzw"
    "OHrtIQbS0FVbb9k3-tVTU4fg_3L_vniUFAKwuCLqKnS2BYwdq_mzSnbLY7h_qixoR7jig3__kRhuaxwUkRz5iaiQkqgc5gHdrNP5zw";
// RFC 7520 4.3: ES512; R begins with a zero byte.
constexpr const char* k743Token =
    "eyJhbGciOiJFUzUxMiIsImtpZCI6ImJpbGJvLmJhZ2dpbnNAaG9iYml0b24uZXhhbXBsZSJ9."
    "SXTigJlzIGEgZGFuZ2Vyb3VzIGJ1c2luZXNzLCBGcm9kbyw"
    "gZ29pbmcgb3V0IHlvdXIgZG9vci4gWW91IHN0ZXAgb250byB0aGUgcm9hZCwgYW5kIGlmIHlvdSBkb24ndCBrZWVwIHlvdXIgZmVldCwgdGhlcmXig"
    "JlzIG5"
    "vIGtub3dpbmcgd2hlcmUgeW91IG1pZ2h0IGJlIHN3ZXB0IG9mZiB0by4.AE_R_YZCChjn4791jSQCrdPZCNYqHXCTZH0-"
    "JZGYNlaAjP2kqaluUIIUnC9qvbu"
    "9Plon7KRTzoNEuT4Va2cmL1eJAQy3mtPBu_u_sDDyYjnAMDxXPn7XrT0lw-kvAD890jl8e2puQens_IEKBpHABlsbEPX6sFY8OcGDqoRuBomu9xQ2";
constexpr const char* k743X =
    "AHKZLLOsCOzz5cY97ewNUajB957y-C-U88c3v13nmGZx6sYl_oJXu9A5RkTKqjqvjyekWF-7ytDyRXYgCF5cj0Kt";
constexpr const char* k743Y =
    "AdymlHvOiLxXkEhayXQnNCvDX4h9htZaCJN34kfmC6pV5OhQHiraVySsUdaQkAgDPrwQrJmbnX9cwlGfP-HqHZR1";

std::string B64(std::string_view t) {
  std::string out;
  EXPECT_TRUE(JWTBase64UrlDecode(t, out));
  return out;
}

struct Parts {
  std::string h, p, s;
};
Parts Split(const std::string& t) {
  const size_t a = t.find('.'), b = t.find('.', a + 1);
  return {t.substr(0, a), t.substr(a + 1, b - a - 1), t.substr(b + 1)};
}

// One character of the signature segment changed (keeps it base64url).
std::string Flip(std::string s, size_t at) {
  s[at] = s[at] == 'A' ? 'B' : 'A';
  return s;
}

struct KeyPair {
  std::string priv, pub, pubPKCS1;
};

std::string Encode(EVP_PKEY* k, int selection, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(k, selection, "PEM", structure, nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1);
  OSSL_ENCODER_CTX_free(ctx);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

KeyPair MakeKey(const char* type, const char* param) {
  EVP_PKEY* k = std::string(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                           : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", param);
  KeyPair kp;
  kp.priv = Encode(k, EVP_PKEY_KEYPAIR, "PrivateKeyInfo");
  kp.pub = Encode(k, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
  if (std::string(type) == "RSA") kp.pubPKCS1 = Encode(k, EVP_PKEY_PUBLIC_KEY, "type-specific");
  EVP_PKEY_free(k);
  return kp;
}

const KeyPair& Rsa() {
  static KeyPair k = MakeKey("RSA", nullptr);
  return k;
}
const KeyPair& P256() {
  static KeyPair k = MakeKey("EC", "P-256");
  return k;
}
const KeyPair& P384() {
  static KeyPair k = MakeKey("EC", "P-384");
  return k;
}
const KeyPair& P521() {
  static KeyPair k = MakeKey("EC", "P-521");
  return k;
}

BIGNUM* Bn(std::string_view b64) {
  const std::string bytes = B64(b64);
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
}

EVP_PKEY* FromData(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

// SubjectPublicKeyInfo PEM of an RSA key given as JWK modulus and exponent.
std::string RsaPem(std::string_view n, std::string_view e) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM *bn = Bn(n), *be = Bn(e);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  EVP_PKEY* key = FromData("RSA", bld);
  BN_free(bn);
  BN_free(be);
  std::string pem = Encode(key, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
  EVP_PKEY_free(key);
  return pem;
}

// SubjectPublicKeyInfo PEM of an EC public point (uncompressed octets).
std::string EcPem(const char* group, const std::string& point) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  EVP_PKEY* key = FromData("EC", bld);
  std::string pem = Encode(key, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
  EVP_PKEY_free(key);
  return pem;
}

std::string EcPemXY(const char* group, std::string_view x, std::string_view y) {
  return EcPem(group, "\x04" + B64(x) + B64(y));
}

// The public point d*G of a P-256 private scalar.
std::string EcPemFromD(std::string_view d) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* p = EC_POINT_new(g);
  BIGNUM* bd = Bn(d);
  EXPECT_EQ(EC_POINT_mul(g, p, bd, nullptr, nullptr, nullptr), 1);
  unsigned char buf[65];
  EXPECT_EQ(EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, buf, sizeof(buf), nullptr), 65u);
  BN_free(bd);
  EC_POINT_free(p);
  EC_GROUP_free(g);
  return EcPem("P-256", std::string(reinterpret_cast<char*>(buf), 65));
}

TEST(JWT, RfcSignatureVectorsVerifyAndOneChangedCharacterFails) {
  TqirHTTP_JWT_RSA rsa;
  TqirHTTP_JWT_ES es;
  const std::string a2 = RsaPem(kA2N, "AQAB"), r741 = RsaPem(k741N, "AQAB");
  const std::string a3 = EcPemFromD(kA3D), e743 = EcPemXY("P-521", k743X, k743Y);
  struct Case {
    const char* name;
    const char* token;
    std::function<bool(const Parts&)> verify;
  } cases[] = {
      {"RFC 7515 A.2", kA2Token, [&](const Parts& t) { return rsa.ValidateRSA256(t.h, t.p, t.s, a2); }},
      {"RFC 7515 A.3", kA3Token, [&](const Parts& t) { return es.ValidateES256(t.h, t.p, t.s, a3); }},
      {"RFC 7520 4.1", k741Token, [&](const Parts& t) { return rsa.ValidateRSA256(t.h, t.p, t.s, r741); }},
      {"RFC 7520 4.3", k743Token, [&](const Parts& t) { return es.ValidateES512(t.h, t.p, t.s, e743); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parts t = Split(c.token);
    EXPECT_TRUE(c.verify(t));
    EXPECT_FALSE(c.verify({t.h, t.p, Flip(t.s, 7)}));
    EXPECT_FALSE(c.verify({t.h, Flip(t.p, 7), t.s}));
  }
  EXPECT_EQ(B64(Split(k743Token).s)[0], '\0');
}

TEST(JWT, RfcHmacVectorsVerifyAndOneChangedCharacterFails) {
  TqirHTTP_JWT_HMAC hmac;
  for (auto [token, key] : {std::pair{kA1Token, kA1Key}, std::pair{k744Token, k744Key}}) {
    SCOPED_TRACE(token);
    Parts t = Split(token);
    const std::string secret = B64(key);
    EXPECT_TRUE(hmac.ValidateHMAC256(t.h, t.p, t.s, secret));
    EXPECT_FALSE(hmac.ValidateHMAC256(t.h, t.p, Flip(t.s, 5), secret));
    EXPECT_FALSE(hmac.ValidateHMAC256(Flip(t.h, 3), t.p, t.s, secret));
    // Same letters, other case: the decoded bytes differ.
    std::string upper = t.s;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_FALSE(hmac.ValidateHMAC256(t.h, t.p, upper, secret));
    EXPECT_EQ(JWTBase64UrlEncode(hmac.SignHMAC256(t.h + "." + t.p, secret)), t.s);
  }
}

TEST(JWT, HmacRefusesEmptyAndPemSecrets) {
  TqirHTTP_JWT_HMAC hmac;
  const std::string input = "a.b";
  EXPECT_FALSE(hmac.ValidateHMAC256("a", "b", JWTBase64UrlEncode(hmac.SignHMAC256(input, "")), ""));
  const std::string pem = Rsa().pub;
  EXPECT_FALSE(hmac.ValidateHMAC256("a", "b", JWTBase64UrlEncode(hmac.SignHMAC256(input, pem)), pem));
}

TEST(JWT, Base64UrlIsStrict) {
  std::string out = "x";
  for (const char* bad : {"a", "AB", "AAB", "ab=c", "ab+c", "ab/c", "a b", "abcde", "ab\"c"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(JWTBase64UrlDecode(bad, out));
  }
  EXPECT_TRUE(JWTBase64UrlDecode("", out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(JWTBase64UrlDecode("_-8", out));
  EXPECT_EQ(out, "\xff\xef");
  EXPECT_EQ(JWTBase64UrlEncode("\xff\xef"), "_-8");
  EXPECT_TRUE(JWTBase64UrlDecode("AA", out));
  EXPECT_EQ(out, std::string(1, '\0'));
}

TEST(JWT, HeaderAndPayloadText) {
  TqirHTTP_JWTHeader h;
  EXPECT_EQ(h.JSONText(), R"({"alg":"","typ":"JWT"})");
  h.alg = jwtHS256;
  h.kid = "k\"1";
  EXPECT_EQ(h.JSONText(), R"({"alg":"HS256","typ":"JWT","kid":"k\"1"})");
  TqirHTTP_JWTPayload p;
  p.sub = "me";
  EXPECT_EQ(p.JSONText(), R"({"sub":"me"})");
  p.iat = 10;
  p.exp = 20;
  p.AddKeyValue("n", "123");
  p.AddKeyValue("b", "true");
  p.AddKeyValue("s", "12a");
  p.AddKeyValue("f", false);
  EXPECT_EQ(p.JSONText(), R"({"sub":"me","iat":10,"exp":20,"n":123,"b":true,"s":"12a","f":false})");
}

TEST(JWT, AlgorithmTextsAreExact) {
  EXPECT_EQ(TextToJWTAlgorithm("ES512"), jwtES512);
  EXPECT_EQ(TextToJWTAlgorithm("hs256"), jwtNone);
  EXPECT_EQ(TextToJWTAlgorithm("none"), jwtNone);
  EXPECT_EQ(JWTAlgorithmToText(jwtRS384), "RS384");
}

TEST(JWT, RsaSignAndVerifyBothPublicKeyForms) {
  TqirHTTP_JWT_RSA rsa;
  const std::string sig = JWTBase64UrlEncode(rsa.SignRSA256("h.p", Rsa().priv));
  EXPECT_TRUE(rsa.ValidateRSA256("h", "p", sig, Rsa().pub));
  EXPECT_TRUE(rsa.ValidateRSA256("h", "p", sig, Rsa().pubPKCS1));
  EXPECT_FALSE(rsa.ValidateRSA256("h", "q", sig, Rsa().pub));
  EXPECT_FALSE(rsa.ValidateRSA384("h", "p", sig, Rsa().pub));
  EXPECT_FALSE(rsa.ValidateRSA256("h", "p", Flip(sig, 10), Rsa().pub));
  EXPECT_THROW(rsa.ValidateRSA256("h", "p", sig, "junk"), std::runtime_error);
  EXPECT_THROW(rsa.SignRSA256("h.p", "junk"), std::runtime_error);
}

TEST(JWT, EsSignaturesHaveFixedSizesAndCurvesMustMatch) {
  TqirHTTP_JWT_ES es;
  for (int i = 0; i < 20; ++i) {  // leading zero bytes in R or S keep the size
    EXPECT_EQ(es.SignES256("h.p", P256().priv).size(), 64u);
    EXPECT_EQ(es.SignES384("h.p", P384().priv).size(), 96u);
    EXPECT_EQ(es.SignES512("h.p", P521().priv).size(), 132u);
  }
  const std::string sig = JWTBase64UrlEncode(es.SignES512("h.p", P521().priv));
  EXPECT_TRUE(es.ValidateES512("h", "p", sig, P521().pub));
  EXPECT_FALSE(es.ValidateES512("h", "p", Flip(sig, 20), P521().pub));
  EXPECT_THROW(es.SignES256("h.p", P384().priv), std::runtime_error);
  EXPECT_THROW(es.SignES256("h.p", Rsa().priv), std::runtime_error);
  const std::string s384 = JWTBase64UrlEncode(es.SignES384("h.p", P384().priv));
  EXPECT_FALSE(es.ValidateES256("h", "p", s384, P384().pub));
  EXPECT_FALSE(es.ValidateES384("h", "p", s384.substr(0, s384.size() - 4), P384().pub));
}

// Keys are kept parsed by their text. Many keys in turn (more than are
// kept), each signs and verifies as itself and as no other; a secret is
// kept per hash size; a public key text kept for one family is not taken
// for another.
TEST(JWT, KeptKeysStayApart) {
  TqirHTTP_JWT_ES es;
  std::vector<KeyPair> keys;
  for (int i = 0; i < 80; ++i) keys.push_back(MakeKey("EC", "P-256"));
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string sig = JWTBase64UrlEncode(es.SignES256("h.p", keys[i].priv));
      EXPECT_TRUE(es.ValidateES256("h", "p", sig, keys[i].pub)) << i;
      EXPECT_FALSE(es.ValidateES256("h", "p", sig, keys[(i + 1) % keys.size()].pub)) << i;
    }
  }

  TqirHTTP_JWT_HMAC hs;
  const std::string a(100, 'k'), b = a + "x";
  auto oneShot = [](const EVP_MD* md, const std::string& key) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>("v"), 1, out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
  };
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(hs.SignHMAC256("v", a), oneShot(EVP_sha256(), a));
    EXPECT_EQ(hs.SignHMAC384("v", a), oneShot(EVP_sha384(), a));
    EXPECT_EQ(hs.SignHMAC512("v", a), oneShot(EVP_sha512(), a));
    EXPECT_EQ(hs.SignHMAC256("v", b), oneShot(EVP_sha256(), b));
  }

  TqirHTTP_JWT_RSA rsa;
  const std::string rsaSig = JWTBase64UrlEncode(rsa.SignRSA256("h.p", Rsa().priv));
  EXPECT_TRUE(rsa.ValidateRSA256("h", "p", rsaSig, Rsa().pub));
  EXPECT_THROW(es.ValidateES256("h", "p", rsaSig, Rsa().pub), std::runtime_error);
  EXPECT_THROW(es.SignES256("h.p", Rsa().priv), std::runtime_error);
  for (int round = 0; round < 2; ++round)  // a text that failed is not kept as a key
    EXPECT_THROW(rsa.SignRSA256("h.p", "-----BEGIN PRIVATE KEY-----\njunk\n-----END PRIVATE KEY-----\n"),
                 std::runtime_error);
}

// One kept key used from several threads at once.
TEST(JWT, KeptKeysSharedBetweenThreads) {
  std::vector<KeyPair> keys{P256(), MakeKey("EC", "P-256"), MakeKey("EC", "P-256")};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      TqirHTTP_JWT_ES es;
      TqirHTTP_JWT_HMAC hs;
      for (int i = 0; i < 100; ++i) {
        const KeyPair& k = keys[static_cast<size_t>(i + t) % keys.size()];
        const std::string input = "h" + std::to_string(i) + ".p";
        const std::string sig = JWTBase64UrlEncode(es.SignES256(input, k.priv));
        if (!es.ValidateES256("h" + std::to_string(i), "p", sig, k.pub)) ++wrong;
        const std::string secret = "secret " + std::to_string(i % 5);
        const std::string mac = JWTBase64UrlEncode(hs.SignHMAC256(input, secret));
        if (!hs.ValidateHMAC256("h" + std::to_string(i), "p", mac, secret)) ++wrong;
        if (hs.ValidateHMAC256("h" + std::to_string(i), "p", mac, secret + "!")) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- The server's token check

struct Check {
  TqirHTTPComponentServer_JWT jwt;
  std::string error, exception;
  Check() {
    jwt.OnJWTAfterValidateToken = [this](auto&, auto&, auto&, auto&, auto&, const std::string& e, bool&) { error = e; };
    jwt.OnJWTException = [this](auto&, auto&, const std::exception& e) { exception = e.what(); };
  }
  bool operator()(const std::string& token) {
    error.clear();
    exception.clear();
    return jwt.IsJWTTokenValid(nullptr, token);
  }
};

std::string Token(TqirHTTP_JWT_Algorithm alg, const std::string& key, TqirHTTP_JWTPayload p = {}) {
  TqirHTTP_JWTHeader h;
  h.alg = alg;
  return JWTSign(h, p, key);
}

std::string Seg(const std::string& json) { return JWTBase64UrlEncode(json); }

TEST(JWTServer, RfcA1FailsOnlyOnExpiry) {
  Check c;
  c.jwt.JWTOptions.Algorithms.HS.Secret = B64(kA1Key);
  EXPECT_FALSE(c(kA1Token));
  EXPECT_EQ(c.error, "Invalid exp value. ");
  c.jwt.Now = [] { return int64_t{1300819380}; };
  EXPECT_TRUE(c(kA1Token));
}

TEST(JWTServer, AlgorithmConfusionTable) {
  Check c;  // defaults: every family enabled, empty HS secret
  c.jwt.JWTOptions.Algorithms.RS.PublicKey = {Rsa().pub};
  const std::string pub = Rsa().pub;
  TqirHTTP_JWT_HMAC hmac;
  auto hsWith = [&](const std::string& header, const std::string& key) {
    const std::string in = Seg(header) + "." + Seg(R"({"sub":"x"})");
    return in + "." + JWTBase64UrlEncode(hmac.SignHMAC256(in, key));
  };
  TqirHTTP_JWT_ES es;
  // An ES256 signature in DER form instead of raw R || S.
  std::string derToken;
  {
    const std::string in = Seg(R"({"alg":"ES256","typ":"JWT"})") + "." + Seg("{}");
    const std::string raw = es.SignES256(in, P256().priv);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(sig, &der);
    derToken = in + "." + JWTBase64UrlEncode(std::string(reinterpret_cast<char*>(der), len));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
  }
  const std::string good = Token(jwtRS256, Rsa().priv);
  Check esCheck;
  esCheck.jwt.JWTOptions.Algorithms.ES.PublicKey = {P384().pub};
  Check es256Check;
  es256Check.jwt.JWTOptions.Algorithms.ES.PublicKey = {P256().pub};
  struct Case {
    const char* name;
    Check* check;
    std::string token;
  } cases[] = {
      {"alg none", &c, Seg(R"({"alg":"none"})") + "." + Seg("{}") + "."},
      {"alg None", &c, Seg(R"({"alg":"None"})") + "." + Seg("{}") + "."},
      {"alg hs256", &c, hsWith(R"({"alg":"hs256"})", "")},
      {"HS256 with the public key PEM", &c, hsWith(R"({"alg":"HS256"})", pub)},
      {"HS256 with the empty key", &c, hsWith(R"({"alg":"HS256"})", "")},
      {"ES256 with a DER signature", &es256Check, derToken},
      {"ES256 against a P-384 key", &esCheck, Token(jwtES256, P256().priv)},
      {"two segments", &c, good.substr(0, good.rfind('.'))},
      {"four segments", &c, good + ".AAAA"},
      {"blank inside", &c, good.substr(0, 10) + " " + good.substr(10)},
      {"quote inside", &c, "\"" + good + "\""},
      {"signature not base64url", &c, good + "="},
      {"empty", &c, ""},
  };
  EXPECT_TRUE(c(good));
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_FALSE((*k.check)(k.token));
  }
  EXPECT_FALSE(c(Seg(R"({"alg":"none"})") + "." + Seg("{}") + "."));
  EXPECT_EQ(c.exception, "JWT cannot be validated");
  EXPECT_FALSE(c(good + ".AAAA"));
  EXPECT_EQ(c.exception, "JWT is invalid, cannot be splitted.");
  // Even a server given the PEM text as HS secret refuses to use it.
  c.jwt.JWTOptions.Algorithms.HS.Secret = pub;
  EXPECT_FALSE(c(hsWith(R"({"alg":"HS256"})", pub)));
  EXPECT_EQ(c.error, "HS secret is PEM text");
}

TEST(JWTServer, TimeClaimsWithLeeway) {
  Check c;
  c.jwt.JWTOptions.Algorithms.HS.Secret = "s3cret";
  const int64_t now = 1700000000;
  c.jwt.Now = [now] { return now; };
  auto withClaims = [](int64_t iat, int64_t nbf, int64_t exp) {
    TqirHTTP_JWTPayload p;
    p.iat = iat;
    p.nbf = nbf;
    p.exp = exp;
    return Token(jwtHS256, "s3cret", p);
  };
  struct Case {
    int64_t iat, nbf, exp;
    bool valid;
    const char* error;
  };
  auto run = [&](std::initializer_list<Case> cases) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::to_string(k.iat - now) + " " + std::to_string(k.nbf - now) + " " +
                   std::to_string(k.exp - now));
      EXPECT_EQ(c(withClaims(k.iat, k.nbf, k.exp)), k.valid);
      EXPECT_EQ(c.error, k.error);
    }
  };
  // No clock skew unless asked for: a token that expires this very second
  // still passes, one that expired 20 s ago does not.
  EXPECT_EQ(c.jwt.JWTOptions.Validations.Leeway, 0);
  run({
      {now, now, now, true, ""},
      {0, 0, now - 20, false, "Invalid exp value. "},
      {0, 0, now - 1, false, "Invalid exp value. "},
      {now + 1, 0, 0, false, "Invalid iat value. "},
      {0, now + 1, 0, false, "Invalid nbf value. "},
      {0, 0, 0, true, ""},
  });
  c.jwt.JWTOptions.Validations.Leeway = 30;
  run({
      {now + 1, 0, 0, true, ""},  // a peer's clock a second ahead
      {now + 30, now + 30, now - 30, true, ""},
      {0, 0, now - 20, true, ""},
      {now + 31, 0, 0, false, "Invalid iat value. "},
      {0, now + 31, 0, false, "Invalid nbf value. "},
      {0, 0, now - 31, false, "Invalid exp value. "},
      {0, now + 60, now - 60, false, "Invalid nbf value. Invalid exp value. "},
      {0, 0, 0, true, ""},
  });
  c.jwt.JWTOptions.Validations.Issued = false;
  EXPECT_TRUE(c(withClaims(now + 60, 0, 0)));
}

TEST(JWTServer, EventsAndDisabledFamilies) {
  Check c;
  c.jwt.JWTOptions.Algorithms.HS.Secret = "k";
  c.jwt.JWTOptions.Algorithms.HS.Enabled = false;
  EXPECT_FALSE(c(Token(jwtHS256, "k")));
  EXPECT_EQ(c.error, "HS Algorithm not supported");
  c.jwt.JWTOptions.Algorithms.HS.Enabled = true;
  c.jwt.OnJWTBeforeValidateSignature = [](auto&, auto&, auto&, auto&, std::string& key) { key = "other"; };
  EXPECT_TRUE(c(Token(jwtHS256, "other")));
  c.jwt.OnJWTBeforeValidateSignature = [](auto&, auto&, auto&, auto&, std::string& key) { key.clear(); };
  EXPECT_FALSE(c(Token(jwtHS256, "k")));
  EXPECT_EQ(c.error, "No key for HS256");
  c.jwt.OnJWTBeforeValidateToken = [](auto&, auto&, auto&, bool& cancel) { cancel = true; };
  EXPECT_FALSE(c(Token(jwtHS256, "k")));

  EXPECT_FALSE(c.jwt.IsJWTTokenValid(nullptr, THeaderLines{"GET / HTTP/1.1"}));
  c.jwt.OnJWTBeforeRequest = [](auto&, auto&, auto&, bool& cancel) { cancel = true; };
  EXPECT_TRUE(c.jwt.IsJWTTokenValid(nullptr, THeaderLines{"GET / HTTP/1.1"}));
  EXPECT_TRUE(c.jwt.IsJWTUnauthorized(nullptr));
  c.jwt.OnJWTUnauthorized = [](auto&, auto&, bool& d) { d = false; };
  EXPECT_FALSE(c.jwt.IsJWTUnauthorized(nullptr));
  int code = 0;
  std::string text;
  THeaderLines hdrs;
  c.jwt.GetJWTResponseError(nullptr, code, text, hdrs);
  EXPECT_EQ(code, 401);
  EXPECT_EQ(text, "Unauthorized");
}

TEST(JWTServer, ValidateGivesDecodedTexts) {
  TqirHTTPComponentServer_JWT jwt;
  jwt.JWTOptions.Algorithms.ES.PublicKey = {P256().pub};
  std::string h, p, e;
  TqirHTTP_JWTPayload pl;
  pl.sub = "me";
  EXPECT_TRUE(jwt.Validate(Token(jwtES256, P256().priv, pl), h, p, e));
  EXPECT_EQ(h, R"({"alg":"ES256","typ":"JWT"})");
  EXPECT_EQ(p, R"({"sub":"me"})");
  EXPECT_THROW(jwt.Validate("a.b", h, p, e), std::runtime_error);
}

}  // namespace
}  // namespace qir

namespace qir {
namespace {

// HS256 over the given header and claims texts, signed correctly.
std::string RawHS256(const std::string& header, const std::string& claims, const std::string& secret) {
  const std::string h = JWTBase64UrlEncode(header), p = JWTBase64UrlEncode(claims);
  TqirHTTP_JWT_HMAC hmac;
  return h + "." + p + "." + JWTBase64UrlEncode(hmac.SignHMAC256(h + "." + p, secret));
}

// A correctly signed token is refused unless its claims set is exactly one
// JSON object; a header must be an object too and may name no critical
// extension.
TEST(JWTServer, HeaderAndClaimsMustBeJSONObjects) {
  TqirHTTPComponentServer_JWT jwt;
  jwt.JWTOptions.Algorithms.HS.Secret = "secret";
  const std::string hs = R"({"alg":"HS256"})";
  struct Row {
    std::string header, claims;
    const char* refusal;  // null: valid
  };
  const Row rows[] = {
      {hs, R"({})", nullptr},
      {hs, " {\"a\":[1,-2.5e+3,true,false,null,{\"b\":\"\\u00e9\\n\"}]}\r\n", nullptr},
      // Names are unique per object, compared after unescaping.
      {hs, R"({"a":1,"A":2,"b":{"a":3},"c":[{"a":4},{"a":5}]})", nullptr},
      {hs, R"({"\ud83d\ude00":1,"\ud83d":2})", nullptr},
      {hs, R"({"\ud83d":1,"\ufffd":2})", "claims set has a duplicate member."},
      {hs, R"({"exp":4102444800,"exp":946684800})", "claims set has a duplicate member."},
      {hs, R"({"a":1,"a":1})", "claims set has a duplicate member."},
      {hs, R"({"exp":1,"\u0065xp":2})", "claims set has a duplicate member."},
      {hs, "{\"\xC3\xA9\":1,\"\\u00E9\":2}", "claims set has a duplicate member."},
      {hs, "{\"\xF0\x9F\x98\x80\":1,\"\\ud83d\\ude00\":2}", "claims set has a duplicate member."},
      {hs, R"({"a\/b":1,"a/b":2})", "claims set has a duplicate member."},
      {hs, R"({"x":{"sub":"a","sub":"b"}})", "claims set has a duplicate member."},
      {hs, R"({"x":[1,{"k":1,"k":2}]})", "claims set has a duplicate member."},
      {R"({"alg":"HS256","alg":"HS256"})", R"({})", "header has a duplicate member."},
      {R"({"alg":"HS256","typ":"JWT","typ":"x"})", R"({})", "header has a duplicate member."},
      {hs, R"([{}])", "claims set is not a JSON object."},
      {hs, R"("sub")", "claims set is not a JSON object."},
      {hs, "42", "claims set is not a JSON object."},
      {hs, "", "claims set is not a JSON object."},
      {hs, R"({"a":1} {"b":2})", "claims set is not a JSON object."},
      {hs, R"({"a":1,})", "claims set is not a JSON object."},
      {hs, R"({'a':1})", "claims set is not a JSON object."},
      {hs, R"({"a":01})", "claims set is not a JSON object."},
      {hs, R"({"a":1.})", "claims set is not a JSON object."},
      {hs, R"({"a":"\x"})", "claims set is not a JSON object."},
      {hs, "{\"a\":\"tab\there\"}", "claims set is not a JSON object."},
      {hs, "{\"a\":\"\xC3\"}", "claims set is not a JSON object."},  // not UTF-8
      {hs, R"({"a":TRUE})", "claims set is not a JSON object."},
      {hs, "{\"a\":1 # note\n}", "claims set is not a JSON object."},
      {hs, std::string(100, '[') + std::string(100, ']'), "claims set is not a JSON object."},
      {R"(["HS256"])", R"({})", "header is not a JSON object."},
      {R"({"alg":"HS256","crit":["exp"],"exp":1})", R"({})", "critical header parameter not supported."},
      {R"({"alg":"HS256","crit":[]})", R"({})", "critical header parameter not supported."},
  };
  std::string deep = "{\"a\":";
  for (int i = 0; i < 10000; ++i) deep += "[";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.header + " " + r.claims);
    std::string h, p, e;
    const std::string token = RawHS256(r.header, r.claims, "secret");
    if (!r.refusal) {
      EXPECT_TRUE(jwt.Validate(token, h, p, e)) << e;
      continue;
    }
    try {
      jwt.Validate(token, h, p, e);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& ex) {
      EXPECT_EQ(std::string(ex.what()), std::string("JWT is invalid, ") + r.refusal);
    }
  }
  // Deep nesting is refused without exhausting the stack.
  std::string h, p, e;
  EXPECT_THROW(jwt.Validate(RawHS256(hs, deep, "secret"), h, p, e), std::runtime_error);
}

}  // namespace
}  // namespace qir
