#include "websockets/auth/qirHTTP_JWT.h"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "websockets/auth/qirHTTP_JWT_Server.h"

namespace qir {
namespace {

// RFC 7515 A.1: HS256 with a binary key, exp 1300819380.
constexpr const char* kA1Token =
    "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ.dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kA1Key = "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow";
// RFC 7520 4.4: HS256 with kid.
constexpr const char* k744Token =
    "eyJhbGciOiJIUzI1NiIsImtpZCI6IjAxOGMwYWU1LTRkOWItNDcxYi1iZmQ2LWVlZjMxNGJjNzAzNyJ9.SXTigJlzIGEgZGFuZ2Vyb3VzIGJ1c2luZXNzLCBGcm9kbywgZ29pbmcgb3V0IHlvdXIgZG9vci4gWW91IHN0ZXAgb250byB0aGUgcm9hZCwgYW5kIGlmIHlvdSBkb24ndCBrZWVwIHlvdXIgZmVldCwgdGhlcmXigJlzIG5vIGtub3dpbmcgd2hlcmUgeW91IG1pZ2h0IGJlIHN3ZXB0IG9mZiB0by4.s0h6KThzkfBBBkLspW1h84VsJZFTsPPqMDA7g1Md7p0";
constexpr const char* k744Key = "hJtXIZ2uSN5kbQfbtTNWbpdmhkV8FJG-Onbc6mxCcYg";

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
  for (const char* bad : {"a", "ab=c", "ab+c", "ab/c", "a b", "abcde", "ab\"c"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(JWTBase64UrlDecode(bad, out));
  }
  EXPECT_TRUE(JWTBase64UrlDecode("", out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(JWTBase64UrlDecode("_-8", out));
  EXPECT_EQ(out, "\xff\xef");
  EXPECT_EQ(JWTBase64UrlEncode("\xff\xef"), "_-8");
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

// ---- The server's token check

struct Check {
  TqirHTTPComponentServer_JWT jwt;
  std::string error, exception;
  Check() {
    jwt.OnJWTAfterValidateToken = [this](auto&, auto&, auto&, auto&, auto&, const std::string& e, bool&) {
      error = e;
    };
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
  } cases[] = {
      {now + 1, 0, 0, true, ""},  // a peer's clock a second ahead
      {now + 30, now + 30, now - 30, true, ""},
      {now + 31, 0, 0, false, "Invalid iat value. "},
      {0, now + 31, 0, false, "Invalid nbf value. "},
      {0, 0, now - 31, false, "Invalid exp value. "},
      {0, now + 60, now - 60, false, "Invalid nbf value. Invalid exp value. "},
      {0, 0, 0, true, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    EXPECT_EQ(c(withClaims(k.iat, k.nbf, k.exp)), k.valid);
    EXPECT_EQ(c.error, k.error);
  }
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
