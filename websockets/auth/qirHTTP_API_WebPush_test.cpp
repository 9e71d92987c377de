#include "websockets/auth/qirHTTP_API_WebPush.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <stdexcept>

#include "websockets/auth/qirHTTP_JWT.h"
#include "websockets/core/protocol/qirJSON.h"

namespace qir {
namespace {

// RFC 8291 section 5.
constexpr const char* kPlain = "When I grow up, I want to be a watermelon";
constexpr const char* kASPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
constexpr const char* kASPublic =
    "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8";
constexpr const char* kUAPrivate = "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94";
constexpr const char* kUAPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr const char* kAuth = "BTBZMqHH6r4Tts7J_aSIgg";
constexpr const char* kSalt = "DGv6ra1nlYgDCS1FRnbzlw";
constexpr const char* kBody =
    "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_"
    "c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A_"
    "yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN";

TBytes B(const char* s) { return DecodeBase64Url(s); }

TBytes Hex(std::string_view h) {
  TBytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The receiving side of RFC 8291, written out independently for the tests:
// the plaintext with its delimiter, or throws.
std::string Decrypt(const TBytes& body, const TBytes& uaPrivate, const TBytes& uaPublic, const TBytes& auth) {
  if (body.size() < 86 + 17) throw std::runtime_error("short body");
  TBytes salt(body.begin(), body.begin() + 16);
  TBytes asPublic(body.begin() + 21, body.begin() + 86);
  TBytes ecdh = ECDHSharedSecret(asPublic, uaPrivate);
  TBytes prkKey = HKDFExtract(auth, ecdh, 32);
  static const char kInfo[] = "WebPush: info";  // with its zero byte
  TBytes info(std::begin(kInfo), std::end(kInfo));
  info.insert(info.end(), uaPublic.begin(), uaPublic.end());
  info.insert(info.end(), asPublic.begin(), asPublic.end());
  TBytes ikm = HKDFExpand(prkKey, info, 32);
  TBytes prk = HKDFExtract(salt, ikm, 32);
  std::string_view cekInfo("Content-Encoding: aes128gcm\0", 28), nonceInfo("Content-Encoding: nonce\0", 24);
  TBytes cek = HKDFExpand(prk, AsBytes(cekInfo), 16);
  TBytes nonce = HKDFExpand(prk, AsBytes(nonceInfo), 12);
  const size_t n = body.size() - 86 - 16;
  std::string out(n, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, cek.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &len, body.data() + 86,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(body.data() + 86 + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx, nullptr, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("tag mismatch");
  return out;
}

TEST(WebPushMessage, RFC8291ExampleByteForByte) {
  TqirHTTP_API_WebPush_Message m;
  m.ASPrivateKey = kASPrivate;
  m.ASPublicKey = kASPublic;
  m.UAPublicKey = kUAPublic;
  m.AuthSecret = kAuth;
  m.SetSalt(kSalt);
  EXPECT_EQ(EncodeBase64Url(m.EncryptPayload(kPlain)), kBody);
  // The receiver's view of the same body.
  EXPECT_EQ(Decrypt(B(kBody), B(kUAPrivate), B(kUAPublic), B(kAuth)), std::string(kPlain) + '\x02');
}

TEST(WebPushHelpers, ECDHAgreesBothWaysAndRefusesPointsOffTheCurve) {
  EXPECT_EQ(ECDHSharedSecret(B(kUAPublic), B(kASPrivate)), ECDHSharedSecret(B(kASPublic), B(kUAPrivate)));
  EXPECT_EQ(ECDHSharedSecret(B(kUAPublic), B(kASPrivate)).size(), 32u);
  TBytes off = B(kUAPublic);
  off[64] ^= 1;
  TBytes compressed = B(kUAPublic);
  compressed.resize(33);
  compressed[0] = 0x02;
  for (const TBytes& bad : {off, compressed, TBytes{}, TBytes(65, 0)}) {
    try {
      ECDHSharedSecret(bad, B(kASPrivate));
      ADD_FAILURE() << "accepted a bad point of " << bad.size() << " bytes";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failed to convert public key from hex string.");
    }
    EXPECT_FALSE(IsP256PublicPoint(bad));
  }
  EXPECT_TRUE(IsP256PublicPoint(B(kUAPublic)));
  // Zero and the group order are no private keys.
  EXPECT_TRUE(ECDHSharedSecret(B(kUAPublic), TBytes(32, 0)).empty());
  EXPECT_TRUE(
      ECDHSharedSecret(B(kUAPublic), Hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551")).empty());
}

TEST(WebPushHelpers, HKDFMatchesRFC5869FirstCase) {
  const TBytes ikm(22, 0x0b);
  const TBytes salt = Hex("000102030405060708090a0b0c");
  const TBytes info = Hex("f0f1f2f3f4f5f6f7f8f9");
  const TBytes prk = HKDFExtract(salt, ikm, 32);
  EXPECT_EQ(prk, Hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
  EXPECT_EQ(HKDFExpand(prk, info, 42),
            Hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

// A subscriber's key pair and secret, fresh for each test.
struct Subscriber {
  TBytes priv, pub, auth;
  Subscriber() {
    TqirHTTP_API_WebPush_Message keys;  // borrows the message's key maker
    keys.UAPublicKey = kUAPublic;
    keys.AuthSecret = kAuth;
    keys.EncryptPayload("");
    priv = B(keys.ASPrivateKey.c_str());
    pub = B(keys.ASPublicKey.c_str());
    auth = B("AAECAwQFBgcICQoLDA0ODw");
  }
};

TEST(WebPushMessage, BodyLayoutAndSizesForPayloadsUpToTheLimit) {
  Subscriber s;
  for (size_t n : {size_t{0}, size_t{1}, size_t{100}, size_t{3993}}) {
    SCOPED_TRACE(n);
    TqirHTTP_API_WebPush_Message m;
    m.UAPublicKey = EncodeBase64Url(s.pub);
    m.AuthSecret = EncodeBase64Url(s.auth);
    const std::string text(n, 'a' + n % 26);
    const TBytes body = m.EncryptPayload(text);
    ASSERT_EQ(body.size(), 16 + 4 + 1 + 65 + n + 1 + 16);
    EXPECT_EQ(EncodeBase64Url(TBytes(body.begin(), body.begin() + 16)), m.Salt());
    EXPECT_EQ(TBytes(body.begin() + 16, body.begin() + 21), (TBytes{0, 0, 0x10, 0, 65}));
    EXPECT_EQ(EncodeBase64Url(TBytes(body.begin() + 21, body.begin() + 86)), m.ASPublicKey);
    EXPECT_EQ(body[21], 0x04);
    EXPECT_EQ(Decrypt(body, s.priv, s.pub, s.auth), text + '\x02');
  }
}

TEST(WebPushMessage, PayloadAboveTheLimitRaises) {
  Subscriber s;
  TqirHTTP_API_WebPush_Message m;
  m.UAPublicKey = EncodeBase64Url(s.pub);
  m.AuthSecret = EncodeBase64Url(s.auth);
  EXPECT_THROW(m.EncryptPayload(std::string(3994, 'x')), std::runtime_error);
  // UTF-8 bytes count, not characters: 1997 two-byte characters are 3994 bytes.
  std::string wide;
  for (int i = 0; i < 1997; ++i) wide += "\xC3\xA9";
  EXPECT_THROW(m.EncryptPayload(wide), std::runtime_error);
}

TEST(WebPushMessage, EveryMessageHasItsOwnKeyPairAndSalt) {
  Subscriber s;
  std::set<std::string> salts, keys;
  std::set<int> saltBytes;
  const int kMessages = 1000;
  for (int i = 0; i < kMessages; ++i) {
    TqirHTTP_API_WebPush_Message m;
    m.UAPublicKey = EncodeBase64Url(s.pub);
    m.AuthSecret = EncodeBase64Url(s.auth);
    const TBytes body = m.EncryptPayload("same text");
    salts.insert(m.Salt());
    keys.insert(m.ASPublicKey);
    for (int k = 0; k < 16; ++k) saltBytes.insert(body[k]);
    ASSERT_EQ(DecodeBase64Url(m.Salt()).size(), 16u);
  }
  EXPECT_EQ(salts.size(), static_cast<size_t>(kMessages));
  EXPECT_EQ(keys.size(), static_cast<size_t>(kMessages));
  // 16000 random bytes: every value, 0 and 255 included, shows up.
  EXPECT_EQ(saltBytes.size(), 256u);
  // The salt stays for the message's lifetime.
  TqirHTTP_API_WebPush_Message m;
  EXPECT_EQ(m.Salt(), m.Salt());
}

TEST(WebPushSubscription, BaseURLIsTheOriginWithItsPort) {
  struct Case {
    const char* endpoint;
    const char* origin;
  };
  for (const Case& c :
       {Case{"https://push.example.net/wpush/v2/abc", "https://push.example.net"},
        Case{"https://push.example.net:8443/abc", "https://push.example.net:8443"},
        Case{"https://push.example.net:443/abc", "https://push.example.net"},
        Case{"http://127.0.0.1:8080/p?x=1", "http://127.0.0.1:8080"}, Case{"http://h:80/", "http://h"},
        Case{"ftp://h/x", ""}, Case{"/relative/path", ""}, Case{"javascript:alert(1)", ""}, Case{"", ""}}) {
    TqirHTTP_API_WebPush_PushSubscription s;
    s.Endpoint = c.endpoint;
    EXPECT_EQ(s.BaseURL(), c.origin) << c.endpoint;
  }
}

TEST(WebPushSubscription, ReadTakesWhatIsPresentAndUnescapes) {
  TqirHTTP_API_WebPush_PushSubscription s;
  s.PublicKey = "kept";
  const std::string text = R"({"subscription":{"endpoint":"https:\/\/push.example.net\/a\u0062c"}})";
  s.Read(text);
  EXPECT_EQ(s.Endpoint, "https://push.example.net/abc");
  EXPECT_EQ(s.PublicKey, "kept");
  EXPECT_EQ(s.RawText(), text);
  s.Read(std::string(R"({"subscription":{"endpoint":"https://e/1","keys":{"p256dh":")") + kUAPublic + R"(","auth":")" +
         kAuth + R"("}}})");
  EXPECT_EQ(s.PublicKey, kUAPublic);
  EXPECT_EQ(s.AuthSecret, kAuth);
  EXPECT_EQ(s.Validate(), "");
}

TEST(WebPushSubscription, ValidateRefusesWhatCannotBeSentTo) {
  TBytes compressed = B(kUAPublic);
  compressed.resize(33);
  compressed[0] = 0x03;
  TBytes off = B(kUAPublic);
  off[10] ^= 0x40;
  struct Case {
    std::string endpoint, p256dh, auth;
  };
  for (const Case& c :
       {Case{"", kUAPublic, kAuth}, Case{"ftp://push/x", kUAPublic, kAuth},
        Case{"push.example.net/x", kUAPublic, kAuth}, Case{"https://e/x", "", kAuth},
        Case{"https://e/x", EncodeBase64Url(compressed), kAuth}, Case{"https://e/x", EncodeBase64Url(off), kAuth},
        Case{"https://e/x", kUAPublic, ""}, Case{"https://e/x", kUAPublic, "BTBZMqHH6r4Tts7J_aSI"},
        Case{"https://e/x", kUAPublic, "BTBZMqHH6r4Tts7J_aSIggAA"}}) {
    TqirHTTP_API_WebPush_PushSubscription s;
    s.Endpoint = c.endpoint;
    s.PublicKey = c.p256dh;
    s.AuthSecret = c.auth;
    EXPECT_NE(s.Validate(), "") << c.endpoint << " " << c.p256dh << " " << c.auth;
  }
}

constexpr const char* kVapidPEM =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgyfWPiYE+n46HLnH0\n"
    "KqZOF1fJJU3MYrct3AELtAQ+oRyhRANCAAT+M/SrDepxkU21WCP3O1SUj0EwbZIH\n"
    "Mtu5pZpTKGSCIA5Zent7wmC6HCJ5mFgJkuk5cwAvMBKiiujwa7t45ewP\n"
    "-----END PRIVATE KEY-----\n";

TEST(WebPushVAPID, DERFormsComeFromThePEM) {
  TqirHTTP_API_WebPush_VAPID_Options v;
  v.LoadFromPEM(kVapidPEM);
  EXPECT_EQ(v.DER.PrivateKey, kASPrivate);
  EXPECT_EQ(v.DER.PublicKey, kASPublic);
  EXPECT_EQ(v.PEM.PrivateKey.size(), 5u);
  EXPECT_THROW(v.LoadFromPEM("not a key"), std::runtime_error);
}

TEST(WebPushVAPID, TokenClaimsAudienceIsTheOrigin) {
  TqirHTTP_API_WebPush_Client c;
  c.VAPID.LoadFromPEM(kVapidPEM);
  c.Now = [] { return int64_t{1700000000}; };
  struct Case {
    const char* endpoint;
    const char* mailto;
    const char* aud;
    const char* sub;
  };
  for (const Case& tc : {Case{"https://push.example.net:8443/send/1", "ops@example.org",
                              "https://push.example.net:8443", "mailto:ops@example.org"},
                         Case{"https://fcm.googleapis.com/fcm/send/x", "", "https://fcm.googleapis.com", "mailto:"}}) {
    c.VAPID.Details.MailTo = tc.mailto;
    TqirHTTP_API_WebPush_PushSubscription s;
    s.Endpoint = tc.endpoint;
    const std::string token = c.VAPIDToken(s);
    const size_t d1 = token.find('.'), d2 = token.rfind('.');
    std::string header, payload;
    ASSERT_TRUE(JWTBase64UrlDecode(token.substr(0, d1), header));
    ASSERT_TRUE(JWTBase64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1), payload));
    IqirJSON h = GetJSONInstance(), p = GetJSONInstance();
    h->Read(header);
    p->Read(payload);
    EXPECT_EQ(h->GetNode("alg")->GetValue(), "ES256");
    auto text = [&](const char* name) {  // the stored string body, "\/" written back as "/"
      std::string v = p->GetNode(name)->GetValue();
      for (size_t at = v.find("\\/"); at != std::string::npos; at = v.find("\\/", at)) v.erase(at, 1);
      return v;
    };
    EXPECT_EQ(text("aud"), tc.aud);
    EXPECT_EQ(text("sub"), tc.sub);
    EXPECT_EQ(p->GetNode("exp")->GetValue(), "1700043200");
  }
}

TEST(WebPushClient, ChecksRunBeforeAnythingIsSent) {
  struct Case {
    bool pem;
    const char* endpoint;
    const char* p256dh;
    const char* auth;
    const char* error;
  };
  for (const Case& c :
       {Case{false, "http://127.0.0.1:9/", kUAPublic, kAuth, "PEM Private Key cannot be empty!"},
        Case{true, "", kUAPublic, kAuth, "Push Subscription Endpoint cannot be empty!"},
        Case{true, "http://127.0.0.1:9/", "", kAuth, "Push Subscription Public Key cannot be empty!"},
        Case{true, "http://127.0.0.1:9/", kUAPublic, "", "Push Subscription Auth Secret cannot be empty!"},
        Case{true, "http://127.0.0.1:9/", kUAPublic, kAuth,
             "Push Subscription Endpoint is not an https URL: nothing is sent in clear."},
        Case{true, "127.0.0.1:9/", kUAPublic, kAuth,
             "Push Subscription Endpoint is not an https URL: nothing is sent in clear."}}) {
    TqirHTTP_API_WebPush_Client cl;
    if (c.pem) cl.VAPID.LoadFromPEM(kVapidPEM);
    TqirHTTP_API_WebPush_PushSubscription s;
    s.Endpoint = c.endpoint;
    s.PublicKey = c.p256dh;
    s.AuthSecret = c.auth;
    try {
      cl.SendNotification(s, "x");
      ADD_FAILURE() << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // A subscription read without keys stops at the public key.
  TqirHTTP_API_WebPush_Client cl;
  cl.VAPID.LoadFromPEM(kVapidPEM);
  TqirHTTP_API_WebPush_PushSubscription s;
  s.Read(R"({"subscription":{"endpoint":"http://127.0.0.1:9/x"}})");
  try {
    cl.SendNotification(s, "x");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Push Subscription Public Key cannot be empty!");
  }
}

}  // namespace
}  // namespace qir
