// Common bases of the HTTP authorization components: token-producing clients
// report their token (or why there is none) through two events; the servers'
// token checks share a base of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "websockets/core/protocol/qirBase_Classes.h"

namespace qir {

class TqirHTTPComponent_Base : public TqirComponent_Base {};
class TqirHTTPComponentClient_Base : public TqirHTTPComponent_Base {};
class TqirHTTPComponentServer_Base : public TqirHTTPComponent_Base {};
class TqirHTTPComponentServerAuthToken_Base : public TqirHTTPComponentServer_Base {};

class TqirHTTPComponentClientAuthToken_Base : public TqirHTTPComponentClient_Base {
 public:
  using TqirOnAuthToken =
      std::function<void(TqirHTTPComponentClientAuthToken_Base& Sender, const std::string& TokenType,
                         const std::string& Token, const std::string& Data)>;
  using TqirOnAuthTokenError =
      std::function<void(TqirHTTPComponentClientAuthToken_Base& Sender, const std::string& Error,
                         const std::string& ErrorDescription, const std::string& Data)>;
  TqirOnAuthToken OnAuthToken;
  TqirOnAuthTokenError OnAuthTokenError;

  // Asks for a token, reported through the events (now or later, on any thread).
  virtual void Start() {}
  // Seconds a reported token stays usable; 0: until replaced.
  virtual int32_t TokenLifetime() const { return 0; }

 protected:
  virtual void DoAuthToken(const std::string& TokenType, const std::string& Token, const std::string& Data) {
    if (OnAuthToken) OnAuthToken(*this, TokenType, Token, Data);
  }
  virtual void DoAuthTokenError(const std::string& Error, const std::string& ErrorDescription,
                                const std::string& Data) {
    if (OnAuthTokenError) OnAuthTokenError(*this, Error, ErrorDescription, Data);
  }
};

}  // namespace qir
