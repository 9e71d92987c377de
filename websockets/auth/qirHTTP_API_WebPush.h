// Web Push sender: one notification to one browser push subscription.
//
// The payload is encrypted in the "aes128gcm" content coding (RFC 8291 over
// RFC 8188) with a fresh P-256 key pair and a fresh random salt per message;
// the application server identifies itself with a VAPID token (ES256 JWT,
// RFC 8292) and the body is POSTed with the library's HTTP/1.1 client.
//
//   TqirHTTP_API_WebPush_Client c;
//   c.VAPID.LoadFromPEM(pemText);      // fills PEM and DER forms
//   TqirHTTP_API_WebPush_PushSubscription s;
//   s.Read(R"({"subscription":{"endpoint":"https://...","keys":{...}}})");
//   c.SendNotification(s, R"({"title":"Hi"})");
//
// Over https the push service's certificate chain and host name must verify
// against the system's trusted CAs, plus those in
// WebPushOptions.TLSOptions.RootCertFile when it is set; otherwise nothing
// is sent and the send raises "Push service ORIGIN failed the TLS check: ...".
//
// Keys and secrets are base64url text. Failures are exceptions
// (std::runtime_error and the HTTP client's errors); nothing is retried.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/clients/qirHTTP_Client.h"

namespace qir {

inline constexpr const char* kqirWebPushUserAgent = "qirWebSockets 2025.5.0";
inline constexpr const char* kqirWebPushDefaultMailTo = "webpush@example.org";

class TqirHTTP_API_WebPush_VAPID_DER {
 public:
  void Assign(const TqirHTTP_API_WebPush_VAPID_DER& aSource) { *this = aSource; }
  std::string PublicKey;   // base64url, 65-byte uncompressed point
  std::string PrivateKey;  // base64url, 32-byte scalar
};

class TqirHTTP_API_WebPush_VAPID_PEM {
 public:
  void Assign(const TqirHTTP_API_WebPush_VAPID_PEM& aSource) { *this = aSource; }
  std::vector<std::string> PrivateKey;  // PEM lines
  // The lines joined with LF; "" when there are none.
  std::string PrivateKeyText() const;
};

class TqirHTTP_API_WebPush_VAPID_Details {
 public:
  void Assign(const TqirHTTP_API_WebPush_VAPID_Details& aSource) { *this = aSource; }
  std::string MailTo = kqirWebPushDefaultMailTo;
};

class TqirHTTP_API_WebPush_VAPID_Options {
 public:
  void Assign(const TqirHTTP_API_WebPush_VAPID_Options& aSource) { *this = aSource; }
  // Takes a P-256 private key in PEM form and fills PEM and DER from it.
  // Raises for text that is not such a key.
  void LoadFromPEM(std::string_view aPEM);
  TqirHTTP_API_WebPush_VAPID_DER DER;
  TqirHTTP_API_WebPush_VAPID_PEM PEM;
  TqirHTTP_API_WebPush_VAPID_Details Details;
};

class TqirHTTP_API_WebPush_Client_Options {
 public:
  TqirHTTP_API_WebPush_Client_Options();
  void Assign(const TqirHTTP_API_WebPush_Client_Options& aSource);
  bool Log = false;
  TqirHttpLogFile LogOptions;
  TqirIdHTTPTLS_Options TLSOptions;
};

class TqirHTTP_API_WebPush_PushSubscription {
 public:
  std::string Endpoint;
  std::string PublicKey;   // "p256dh"
  std::string AuthSecret;  // "auth"

  // Stores aText and takes "subscription"."endpoint" and "keys"."p256dh" /
  // "keys"."auth", each only when present.
  void Read(const std::string& aText);
  const std::string& RawText() const { return FRawText; }
  // The endpoint's origin: scheme, "://", host and the port when it is not
  // the scheme's default. "" for an endpoint that is not an http(s) URL.
  std::string BaseURL() const;
  // "" when the endpoint is an absolute http(s) URL, the public key a valid
  // 65-byte uncompressed P-256 point and the secret 16 bytes; else why not.
  std::string Validate() const;

 private:
  std::string FRawText;
};

// P-256 ECDH: the 32-byte shared secret. Raises for a point that is not on
// the curve or a scalar that is not a valid private key.
TBytes ECDHSharedSecret(ByteSpan aPeerPublicKey, ByteSpan aPrivateKey);
// HKDF-SHA-256 extract-only and expand-only steps.
TBytes HKDFExtract(ByteSpan aSalt, ByteSpan aKey, size_t aLength);
TBytes HKDFExpand(ByteSpan aPRK, ByteSpan aInfo, size_t aLength);
// True for a 65-byte uncompressed point on P-256.
bool IsP256PublicPoint(ByteSpan aPoint);

// One encrypted message. Without keys set, a fresh application server key
// pair is made on first use; without a salt, 16 random bytes. Tests set both.
class TqirHTTP_API_WebPush_Message {
 public:
  // Largest payload that fits one 4096-byte body (RFC 8291 section 4).
  static constexpr size_t kMaxPayload = 3993;

  TqirHTTP_API_WebPush_Message() = default;
  virtual ~TqirHTTP_API_WebPush_Message() = default;

  std::string ASPrivateKey, ASPublicKey;  // base64url
  std::string UAPublicKey, AuthSecret;    // base64url
  int32_t RecordSize = 4096;
  void SetSalt(std::string aValue) { FSalt = std::move(aValue); }
  // Made on first read when empty.
  const std::string& Salt();

  // The "aes128gcm" body: header (salt, rs, idlen, keyid) and one record.
  // Raises for a payload above kMaxPayload bytes and for bad keys.
  TBytes EncryptPayload(const std::string& aText);

 protected:
  virtual TBytes DoSharedSecret(ByteSpan aUAPublic, ByteSpan aASPrivate);
  virtual TBytes DoPRKKey(ByteSpan aAuthSecret, ByteSpan aSharedSecret);
  virtual TBytes DoIKM(ByteSpan aPRKKey, ByteSpan aUAPublic, ByteSpan aASPublic);
  virtual TBytes DoPRK(ByteSpan aSalt, ByteSpan aIKM);
  virtual TBytes DoCEK(ByteSpan aPRK);
  virtual TBytes DoNONCE(ByteSpan aPRK);
  virtual TBytes DoEncrypt(ByteSpan aCEK, ByteSpan aNonce, ByteSpan aPlain);

 private:
  void EnsureKeys();
  std::string FSalt;
};

class TqirHTTP_API_WebPush_Client {
 public:
  TqirHTTP_API_WebPush_Client();
  virtual ~TqirHTTP_API_WebPush_Client();
  TqirHTTP_API_WebPush_Client(const TqirHTTP_API_WebPush_Client&) = delete;
  TqirHTTP_API_WebPush_Client& operator=(const TqirHTTP_API_WebPush_Client&) = delete;

  TqirHTTP_API_WebPush_VAPID_Options VAPID;
  TqirHTTP_API_WebPush_Client_Options WebPushOptions;
  void SetVAPID(const TqirHTTP_API_WebPush_VAPID_Options& v) { VAPID.Assign(v); }
  void SetWebPushOptions(const TqirHTTP_API_WebPush_Client_Options& v) { WebPushOptions.Assign(v); }
  // Seconds since 1970 for the token's "exp"; the system clock unless set.
  std::function<int64_t()> Now;

  // Encrypts aText and POSTs it; a status outside 2xx raises
  // plat::HttpStatusError. One send at a time per client.
  void SendNotification(const TqirHTTP_API_WebPush_PushSubscription& aPushSubscription, const std::string& aText);
  // The signed VAPID token for that subscription (aud: its origin, exp: now
  // plus 12 hours, sub: "mailto:" and MailTo).
  std::string VAPIDToken(const TqirHTTP_API_WebPush_PushSubscription& aPushSubscription);

 private:
  std::mutex FLock;
  std::unique_ptr<TqirIdHTTP> FHttp;
};

}  // namespace qir
