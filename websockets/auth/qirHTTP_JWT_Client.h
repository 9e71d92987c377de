// Client component that signs a JSON Web Token from its options and hands it
// to a WebSocket or HTTP client as bearer token (OnAuthToken), or reports
// why it could not (OnAuthTokenError, "JWT Error").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "websockets/core/websocket/qirHTTP_Classes.h"
#include "websockets/auth/qirHTTP_JWT.h"
#include "websockets/core/base/qirSocket_Options.h"

namespace qir {

struct TqirHTTP_JWT_Client_HS_Options {
  std::string Secret;
};
struct TqirHTTP_JWT_Client_Key_Options {
  std::vector<std::string> PrivateKey;  // PEM lines
  // The lines joined with CR LF.
  std::string PrivateKeyText() const;
};
using TqirHTTP_JWT_Client_RS_Options = TqirHTTP_JWT_Client_Key_Options;
using TqirHTTP_JWT_Client_ES_Options = TqirHTTP_JWT_Client_Key_Options;

struct TqirHTTP_JWT_Client_Algorithms_Options {
  TqirHTTP_JWT_Client_ES_Options ES;
  TqirHTTP_JWT_Client_HS_Options HS;
  TqirHTTP_JWT_Client_RS_Options RS;
};

class TqirHTTP_JWT_Client_Options {
 public:
  void Assign(const TqirHTTP_JWT_Client_Options& aSource);
  TqirHTTP_JWT_Client_Algorithms_Options Algorithms;
  TqirHTTP_JWTHeader Header;
  TqirHTTP_JWTPayload Payload;
  TqirSocketOpenSSL_Options OpenSSL_Options;
  // > 0: every Sign stamps iat := now and exp := now + this many seconds.
  int32_t RefreshTokenAfter = 0;
};

class TqirHTTPComponentClient_JWT : public TqirHTTPComponentClientAuthToken_Base {
 public:
  TqirHTTP_JWT_Client_Options JWTOptions;
  void SetJWTOptions(const TqirHTTP_JWT_Client_Options& v) { JWTOptions.Assign(v); }

  // The token; "" for jwtNone. Raises what the signers raise.
  std::string Sign();
  // Signs and reports through OnAuthToken / OnAuthTokenError.
  void Start() override;
  int32_t TokenLifetime() const override { return JWTOptions.RefreshTokenAfter; }

  // Seconds since 1970 for RefreshTokenAfter; the system clock unless set.
  std::function<int64_t()> Now;

 protected:
  virtual std::string DoSignHS();
  virtual std::string DoSignRS();
  virtual std::string DoSignES();

 private:
  std::string DoSign(std::string_view aKey);
};

}  // namespace qir
