// Bearer JSON Web Token check for the library's servers: fills the servers'
// token-check seam (Authentication.JWT.JWT).
//
// A token is split at "." into exactly three base64url segments; header
// and claims set must each be a JSON object naming no member twice (at any
// depth, after unescaping), and a header naming critical
// extensions ("crit") is refused, since none is understood; the header's
// "alg" picks the verifier; the key is the HS secret or the RS/ES
// public key PEM, possibly replaced by OnJWTBeforeValidateSignature. An
// empty key, or an HS secret that is PEM text, makes the token invalid.
// Time claims are checked against the clock as they are; Validations.Leeway
// (0 unless set) allows that many seconds of clock skew.
//
// Thread-safe: the servers call it from several connection threads; the
// options must not change while a server uses the component.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "websockets/core/websocket/qirHTTP_Classes.h"
#include "websockets/auth/qirHTTP_JWT.h"
#include "websockets/server/qirWebSocket_Server_Options.h"

namespace qir {

struct TqirHTTP_JWT_Server_Algorithm_Options {
  bool Enabled = true;
};
struct TqirHTTP_JWT_Server_HS_Options : TqirHTTP_JWT_Server_Algorithm_Options {
  std::string Secret;
};
struct TqirHTTP_JWT_Server_Key_Options : TqirHTTP_JWT_Server_Algorithm_Options {
  std::vector<std::string> PublicKey;  // PEM lines
  // The lines joined with CR LF.
  std::string PublicKeyText() const;
};
using TqirHTTP_JWT_Server_RS_Options = TqirHTTP_JWT_Server_Key_Options;
using TqirHTTP_JWT_Server_ES_Options = TqirHTTP_JWT_Server_Key_Options;

struct TqirHTTP_JWT_Server_Algorithms_Options {
  TqirHTTP_JWT_Server_ES_Options ES;
  TqirHTTP_JWT_Server_HS_Options HS;
  TqirHTTP_JWT_Server_RS_Options RS;
};

struct TqirHTTP_JWT_Server_Validations_Options {
  bool Expiration = true;
  bool Issued = true;
  bool NotBefore = true;
  int64_t Leeway = 0;  // seconds of clock skew allowed for iat, nbf and exp
};

struct TqirHTTP_JWT_Server_Options {
  TqirHTTP_JWT_Server_Algorithms_Options Algorithms;
  TqirHTTP_JWT_Server_Validations_Options Validations;
};

class TqirHTTPComponentServer_JWT : public TqirHTTPComponentServerAuthToken_Base, public IqirWSServerTokenCheck {
 public:
  using Conn = TqirWSConnectionServerPtr;

  TqirHTTP_JWT_Server_Options JWTOptions;

  std::function<void(TqirHTTPComponentServer_JWT&, const Conn&, const THeaderLines&, bool& Cancel)> OnJWTBeforeRequest;
  std::function<void(TqirHTTPComponentServer_JWT&, const Conn&, const std::string& aToken, bool& Cancel)>
      OnJWTBeforeValidateToken;
  std::function<void(TqirHTTPComponentServer_JWT&, const Conn&, const std::string& aHeader, const std::string& aPayload,
                     std::string& Secret)>
      OnJWTBeforeValidateSignature;
  std::function<void(TqirHTTPComponentServer_JWT&, const Conn&, const std::string& aToken, const std::string& aHeader,
                     const std::string& aPayload, const std::string& aError, bool& Valid)>
      OnJWTAfterValidateToken;
  std::function<void(TqirHTTPComponentServer_JWT&, const Conn&, const std::exception& E)> OnJWTException;
  std::function<void(TqirHTTPComponentServer_JWT&, const Conn&, bool& Disconnect)> OnJWTUnauthorized;
  std::function<void(TqirHTTPComponentServer_JWT&, const Conn&, int& aResponseCode, std::string& aResponseText,
                     THeaderLines& aHeaders)>
      OnJWTResponseError;

  bool IsJWTTokenValid(const Conn& aConnection, const THeaderLines& aHeaders);
  bool IsJWTTokenValid(const Conn& aConnection, const std::string& aToken);
  bool IsJWTUnauthorized(const Conn& aConnection);
  void GetJWTResponseError(const Conn& aConnection, int& aResponseCode, std::string& aResponseText,
                           THeaderLines& aHeaders);
  // Split, algorithm, key and signature only: no claim checks, no events;
  // raises on malformed tokens.
  bool Validate(const std::string& aJWT, std::string& aHeader, std::string& aPayload, std::string& aError);

  // The seam the servers call.
  bool IsTokenValid(const TqirWSConnectionServerPtr& Connection, const THeaderLines& Headers) override {
    return IsJWTTokenValid(Connection, Headers);
  }
  bool IsUnauthorized(const TqirWSConnectionServerPtr& Connection) override { return IsJWTUnauthorized(Connection); }

  // Seconds since 1970 used for the time claims; the system clock unless set.
  std::function<int64_t()> Now;

 private:
  // Steps shared by the token check and Validate: true when the signature is
  // valid; aError collects why not.
  bool CheckSignature(const Conn& aConnection, bool aEvents, const std::string& aToken, std::string& aHeader,
                      std::string& aPayload, std::string& aError);
  TqirHTTP_JWT_HMAC FJWTHMAC;
  TqirHTTP_JWT_RSA FJWTRSA;
  TqirHTTP_JWT_ES FJWTES;
};

}  // namespace qir
