/*
 * Signs a token from JWTOptions and hands it over as a bearer token. Start calls Sign, which first
 * stamps the times into the payload if a refresh interval is set, then picks the key by the family
 * of Header.alg. DoSign sets the OpenSSL path before JWTSign reads the same header again to choose
 * the signer.
 */
#include "websockets/auth/qirHTTP_JWT_Client.h"

#include <chrono>
#include <stdexcept>

#include "websockets/core/protocol/qirBase_Helpers.h"

namespace qir {

// No line break follows the last line: {"a", "b"} gives "a\r\nb", and an empty list gives "".
std::string TqirHTTP_JWT_Client_Key_Options::PrivateKeyText() const {
  std::string out;
  for (size_t i = 0; i < PrivateKey.size(); ++i) {
    if (i) out += "\r\n";
    out += PrivateKey[i];
  }
  return out;
}

// SetJWTOptions copies through here, so a new option field needs its own line or it is lost.
void TqirHTTP_JWT_Client_Options::Assign(const TqirHTTP_JWT_Client_Options& aSource) {
  Header.Assign(aSource.Header);
  Payload.Assign(aSource.Payload);
  Algorithms = aSource.Algorithms;
  RefreshTokenAfter = aSource.RefreshTokenAfter;
  OpenSSL_Options.Assign(aSource.OpenSSL_Options);
}

std::string TqirHTTPComponentClient_JWT::DoSign(std::string_view aKey) {
  // OpenSSL is linked at build time: the library folder is kept as a setting.
  const auto& ssl = JWTOptions.OpenSSL_Options;
  if (ssl.LibPath == TwsOpenSSLLibPath::oslpDefaultFolder)
    SetOpenSSLLibPath(GetApplicationPath());
  else if (ssl.LibPath == TwsOpenSSLLibPath::oslpCustomPath)
    SetOpenSSLLibPath(ssl.LibPathCustom);
  return JWTSign(JWTOptions.Header, JWTOptions.Payload, aKey);
}

std::string TqirHTTPComponentClient_JWT::DoSignHS() { return DoSign(JWTOptions.Algorithms.HS.Secret); }
std::string TqirHTTPComponentClient_JWT::DoSignRS() { return DoSign(JWTOptions.Algorithms.RS.PrivateKeyText()); }
std::string TqirHTTPComponentClient_JWT::DoSignES() { return DoSign(JWTOptions.Algorithms.ES.PrivateKeyText()); }

// The stamps overwrite iat and exp in JWTOptions itself; with RefreshTokenAfter at 0 the caller's
// own values are signed.
std::string TqirHTTPComponentClient_JWT::Sign() {
  if (JWTOptions.RefreshTokenAfter > 0) {
    const int64_t now =
        Now ? Now()
            : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    JWTOptions.Payload.iat = now;
    JWTOptions.Payload.exp = now + JWTOptions.RefreshTokenAfter;
  }
  // The range tests rely on each family's three values being consecutive in the enum.
  const auto alg = JWTOptions.Header.alg;
  if (alg >= jwtHS256 && alg <= jwtHS512) return DoSignHS();
  if (alg >= jwtRS256 && alg <= jwtRS512) return DoSignRS();
  if (alg >= jwtES256 && alg <= jwtES512) return DoSignES();
  return "";
}

// The try also covers DoAuthToken, so a std::exception raised during the handover is reported as a
// JWT error too.
void TqirHTTPComponentClient_JWT::Start() {
  try {
    const std::string token = Sign();
    if (!token.empty())
      DoAuthToken("Bearer", token, "");
    else
      DoAuthTokenError("JWT Error", "JWT Token cannot be empty.", "");
  } catch (const std::exception& e) {
    DoAuthTokenError("JWT Error", e.what(), "");
  }
}

}  // namespace qir
