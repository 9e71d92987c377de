// OAuth2 authorization server for the library's HTTPS servers: registered
// apps (TqirHTTPComponentServer_OAuth), an authorization endpoint serving a
// sign-in page that redirects back with a code, a token endpoint
// (authorization code with PKCE, client credentials, refresh) and the
// registry of issued tokens that the server's authorization checks ask.
// Fills the servers' seam Authentication.OAuth.OAuth2.
//
// A code is redeemable only after a successful sign-in and for at most
// CodeLifetime seconds; requests that never reach a token expire then, and
// at most MaxPendingRequests of them are kept (the oldest goes first).
// Redirect URIs must equal the app's registered one. Secrets, codes and
// tokens are compared in constant time.
//
// With PKCE on, every code request carries a challenge ("S256", or "plain"
// with 43 to 128 characters); one without, or with another method, is sent
// back to the client with invalid_request. Only response_type "code" is
// served (else unsupported_response_type). The sign-in form is POSTed (a GET
// carrying credentials is refused) and refused sign-ins are limited per user
// and per client address (SignInLimit per SignInWindow seconds). The token
// endpoint takes client credentials as HTTP Basic or in the body (an unknown
// client is invalid_client, 401) and refuses a body that gives any
// parameter twice (invalid_request). A code
// used twice revokes the tokens issued for it; a refresh hands out a new
// refresh token, and an old one used again ends all tokens of its grant.
//
// Thread-safe: requests arrive on the servers' connection threads. Each
// registry has its own lock; each request has a lock of its own, taken
// after the registry's when both are held, never the other way round.
// Options and events must not change while a server uses the component.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "websockets/auth/qirHTTP_OAuth.h"
#include "websockets/core/protocol/qirRefusalLimit.h"
#include "websockets/server/qirWebSocket_Server_Options.h"

namespace qir {

enum class TqirOAuth2CurrentState : uint8_t { oat2RequestAuthorization, oat2AuthorizationCode, oat2AccessToken };

using TqirOAuth2Clock = std::chrono::system_clock;

class TqirHTTPOAuth2Authentication {
 public:
  std::string User;
  std::string Password;
};

// Access and refresh token of one request; used under the request's lock.
class TqirHTTPOAuth2AccessToken {
 public:
  virtual ~TqirHTTPOAuth2AccessToken() = default;
  // Made on first read: 64 lower-case hex digits each, independent.
  const std::string& AccessToken();
  const std::string& RefreshToken();
  // The current values without making new ones ("" when not made yet).
  const std::string& PeekAccessToken() const { return FAccessToken; }
  const std::string& PeekRefreshToken() const { return FRefreshToken; }
  TqirOAuth2Clock::time_point Expires() const { return FExpires; }
  // Whole seconds from aNow until Expires when aNow is earlier, else -1.
  int64_t ExpiresIn(TqirOAuth2Clock::time_point aNow) const;
  // Tokens issued elsewhere.
  void SetTokens(const std::string& aAccessToken, const std::string& aRefreshToken,
                 TqirOAuth2Clock::time_point aExpires);
  // Clears both tokens (fresh ones on the next read).
  virtual void DoNewToken(TqirOAuth2Clock::time_point aExpires);
  // Clears the access token only.
  virtual void DoRefreshToken(TqirOAuth2Clock::time_point aExpires);

 private:
  std::string FAccessToken;
  std::string FRefreshToken;
  TqirOAuth2Clock::time_point FExpires{};
};

// One authorization transaction. Fields other than ID are read and written
// under Lock once the request is listed.
class TqirHTTPOAuth2Request : public TqirQueueItemBase {
 public:
  TqirHTTPOAuth2Request();  // ID: 64 lower-case hex digits

  TqirHTTPOAuthAppPtr App;
  std::string Client_Id, Redirect_URI, Response_Type, Scope, State;
  std::string PKCE_CodeChallenge, PKCE_CodeChallengeMethod, PKCE_CodeVerifier;
  TqirOAuth2GrantTypes GrantType = TqirOAuth2GrantTypes::auth2Code;
  TqirOAuth2CurrentState CurrentState = TqirOAuth2CurrentState::oat2RequestAuthorization;
  // The sign-in succeeded: the code may be redeemed.
  bool SignedIn = false;
  // A request without a token (pending, or holding an unredeemed code) ends here.
  TqirOAuth2Clock::time_point Deadline{};
  TqirHTTPOAuth2Authentication Authentication;
  TqirHTTPOAuth2AccessToken Token;

  // Refresh tokens replaced by a refresh, newest last (a few are kept, so a
  // stolen one used after its owner refreshed is recognised).
  std::vector<std::string> UsedRefreshTokens;
  // Made on first read: 32 lower-case hex digits, then fixed.
  const std::string& AuthorizationCode();
  const std::string& PeekAuthorizationCode() const { return FAuthorizationCode; }
  // Expires := aNow + the app's lifetime; new tokens. Throws without an app.
  void NewToken(TqirOAuth2Clock::time_point aNow);
  // A new access token and a new refresh token; the old refresh token is
  // remembered as used.
  void RefreshToken(TqirOAuth2Clock::time_point aNow);

  std::mutex Lock;

 private:
  std::string FAuthorizationCode;
};
using TqirHTTPOAuth2RequestPtr = std::shared_ptr<TqirHTTPOAuth2Request>;

class TqirHTTPOAuth2Requests : public TqirQueue {
 public:
  TqirHTTPOAuth2Requests() { OwnObjects = true; }
  // The item with that ID; nothing when none or for an empty text.
  TqirHTTPOAuth2RequestPtr GetRequest(std::string_view aID);
  // The first item, in list order, whose code or refresh token equals the
  // text; nothing when none or for an empty text.
  TqirHTTPOAuth2RequestPtr GetRequestByAuthorizationCode(std::string_view aCode);
  TqirHTTPOAuth2RequestPtr GetRequestByRefreshToken(std::string_view aRefreshToken);
  // The request whose refresh token aRefreshToken was before a refresh.
  TqirHTTPOAuth2RequestPtr GetRequestByUsedRefreshToken(std::string_view aRefreshToken);
  bool RemoveRequest(const TqirHTTPOAuth2RequestPtr& aRequest);
};

struct TqirHTTPOAuth2Server_Authorization {
  bool Enabled = true;
  std::string URL = "/qir/oauth2/auth";
};
struct TqirHTTPOAuth2Server_Token {
  bool Enabled = true;
  std::string URL = "/qir/oauth2/token";
};
struct TqirHTTPOAuth2Server_Options {
  TqirHTTPOAuth2Server_Authorization Authorization;
  TqirHTTPOAuth2Server_Token Token;
  bool PKCE = true;
  // Seconds a request may wait for its sign-in, and a code for its token request.
  int32_t CodeLifetime = 600;
  // Requests without a token kept at once.
  int32_t MaxPendingRequests = 1000;
  // Refused sign-ins per user name and per client address within the window.
  int32_t SignInLimit = 5;
  int32_t SignInWindow = 60;  // seconds
};

// What DoProcessHTTP sends.
struct TqirHTTPOAuth2Reply {
  enum class TKind : uint8_t { None, Status, Content, Redirect };
  TKind Kind = TKind::None;
  int Code = 0;
  std::string Text;  // reason phrase or body
  std::string ContentType;
  std::string Location;
  std::vector<std::string> Headers;
};

class TqirHTTPComponentServer_OAuth2_Base : public TqirHTTPComponentServer_OAuth, public IqirWSServerTokenCheck {
 public:
  using Conn = TqirWSConnectionServerPtr;

  std::function<void(TqirHTTPComponentServer_OAuth2_Base& Sender, const Conn& aConnection, const THeaderLines& aHeaders,
                     bool& Cancel)>
      OnOAuth2BeforeRequest;

  // True when the request was taken (answered, or swallowed).
  virtual bool DoProcessHTTP(const Conn& aConnection, const THeaderLines& aHeaders) = 0;
  virtual bool IsOAuth2TokenValid(const Conn& aConnection, const THeaderLines& aHeaders) = 0;
  virtual bool IsOAuth2TokenValid(const Conn& aConnection, const std::string& aToken) = 0;

  // The seam the servers call.
  bool IsTokenValid(const Conn& Connection, const THeaderLines& Headers) override {
    return IsOAuth2TokenValid(Connection, Headers);
  }
  bool ProcessHTTP(const Conn& Connection, const THeaderLines& Headers) override {
    return DoProcessHTTP(Connection, Headers);
  }
};

class TqirHTTPComponentServer_OAuth2 : public TqirHTTPComponentServer_OAuth2_Base {
 public:
  using RequestPtr = TqirHTTPOAuth2RequestPtr;

  const TqirHTTPOAuth2Server_Options& OAuth2Options() const { return FOptions; }
  void SetOAuth2Options(const TqirHTTPOAuth2Server_Options& aOptions);
  TqirHTTPOAuth2Requests& Requests() { return FRequests; }

  std::function<void(TqirHTTPComponentServer_OAuth2& Sender, const RequestPtr& OAuth2, std::string& HTML)>
      OnOAuth2BeforeDispatchPage;
  std::function<void(const Conn& Connection, const RequestPtr& OAuth2, const std::string& aUser,
                     const std::string& aPassword, bool& Authenticated)>
      OnOAuth2Authentication;
  std::function<void(TqirHTTPComponentServer_OAuth2& Sender, const Conn& Connection, const RequestPtr& OAuth2,
                     const std::string& aResponse)>
      OnOAuth2AfterAccessToken;
  std::function<void(TqirHTTPComponentServer_OAuth2& Sender, const Conn& Connection, const RequestPtr& OAuth2,
                     const std::string& aResponse)>
      OnOAuth2AfterRefreshToken;
  std::function<void(TqirHTTPComponentServer_OAuth2& Sender, const Conn& Connection, const RequestPtr& OAuth2,
                     bool& IsValid)>
      OnOAuth2AfterValidateAccessToken;
  std::function<void(TqirHTTPComponentServer_OAuth2& Sender, const Conn& aConnection, bool& Disconnect)>
      OnOAuth2Unauthorized;
  std::function<void(TqirHTTPComponentServer_OAuth2& Sender, const Conn& aConnection, int& aResponseCode,
                     std::string& aResponseText, THeaderLines& aHeaders)>
      OnOAuth2ResponseError;

  // A token issued elsewhere. False for an unknown app, or when aExpires is
  // not later than now and there is no refresh token.
  bool AddToken(const std::string& aAppName, const std::string& aToken, TqirOAuth2Clock::time_point aExpires,
                const std::string& aRefreshToken, const std::string& aScope);
  // Removes the last request holding that access token.
  bool RemoveToken(const std::string& aToken);

  bool DoProcessHTTP(const Conn& aConnection, const THeaderLines& aHeaders) override;
  // The request's answer without sending it; true when taken.
  bool ProcessRequest(const Conn& aConnection, const THeaderLines& aHeaders, TqirHTTPOAuth2Reply& aReply);
  bool IsOAuth2TokenValid(const Conn& aConnection, const THeaderLines& aHeaders) override;
  bool IsOAuth2TokenValid(const Conn& aConnection, const std::string& aToken) override;
  // True: refuse and close; OnOAuth2Unauthorized may clear it.
  bool IsOAuth2Unauthorized(const Conn& aConnection);
  void GetOAuth2ResponseError(const Conn& aConnection, int& aResponseCode, std::string& aResponseText,
                              THeaderLines& aHeaders);
  bool IsUnauthorized(const Conn& Connection) override { return IsOAuth2Unauthorized(Connection); }

  // The clock of codes and tokens; the system clock unless set.
  std::function<TqirOAuth2Clock::time_point()> Now;
  // The clock of the sign-in limit; the steady clock unless set.
  std::function<TqirRefusalLimit::Clock::time_point()> SteadyNow;

 private:
  TqirOAuth2Clock::time_point CurrentTime() const { return Now ? Now() : TqirOAuth2Clock::now(); }
  bool AuthorizationStep(const Conn& aConnection, const std::string& aQuery, TqirHTTPOAuth2Reply& aReply);
  bool SignInStep(const Conn& aConnection, const std::string& aBody, TqirHTTPOAuth2Reply& aReply);
  bool TokenStep(const Conn& aConnection, const THeaderLines& aHeaders, TqirHTTPOAuth2Reply& aReply);
  // Drops requests whose deadline has passed, then the oldest pending ones
  // while there are at least aRoomFor fewer than allowed.
  void PurgePending(TqirOAuth2Clock::time_point aNow, int aRoomFor);

  TqirHTTPOAuth2Server_Options FOptions;
  TqirHTTPOAuth2Requests FRequests;
  std::unique_ptr<TqirRefusalLimit> FSignIns =
      std::make_unique<TqirRefusalLimit>(FOptions.SignInLimit, std::chrono::seconds(FOptions.SignInWindow));
};

}  // namespace qir
