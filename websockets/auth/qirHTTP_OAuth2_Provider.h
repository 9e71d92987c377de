// Sign-in through external OAuth2 providers for the library's HTTPS servers.
// A browser that asks for a provider's login path is sent to the provider's
// authorization page with a fresh random state, which a short-lived cookie
// ties to that browser; the provider sends it back to the callback URL with
// a code, which is redeemed with an OAuth2 client only when the browser
// still holds the state's cookie. The provider's token is kept under a
// random identifier (64 lower-case hex digits) that the browser gets in a
// cookie; endpoints the application declares private then need a live
// identifier (cookie or bearer token). The REST calls send the provider's
// token with requests to the provider's API.
// Fills the servers' seam Authentication.OAuth.OAuth2Provider.
//
//   qir::TqirHTTPComponentServer_OAuth2_Provider p;
//   p.RegisterProvider("github", id, secret, authorizeURL, tokenURL, "read:user",
//                      "/login/github", "https://me.example/callback");
//   p.OnOAuth2IsPrivateEndpoint = [](auto&, const std::string& e, bool& priv) { priv = e == "/me"; };
//   p.OnOAuth2ProviderTokenValid = [](auto&, auto&, auto&, auto&) {};  // sends the cookie
//   server.Authentication.OAuth.OAuth2Provider = &p;
//
// Logins that do not come back within LoginLifetime seconds are dropped, and
// at most MaxPendingLogins are kept per provider (the oldest goes first).
//
// Thread-safe: requests arrive on the servers' connection threads. Providers,
// logins and tokens are lock-protected queues; a login is taken out of its
// queue before its code is redeemed, so one callback at most uses it.
// Options may be set at any time; events must not change while a server
// uses the component.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/HttpRequestInfo.h"
#include "platform/http/HttpResponseInfo.h"
#include "websockets/auth/qirHTTP_OAuth2_Client.h"
#include "websockets/auth/qirHTTP_OAuth2_Server.h"

namespace qir {

class TqirHTTPOAuth2ProviderToken : public TqirQueueItemBase {
 public:
  TqirHTTPOAuthProviderPtr Provider;
  std::string AccessToken, RefreshToken, Scope;
  TqirOAuth2Clock::time_point Expires{};
};
using TqirHTTPOAuth2ProviderTokenPtr = std::shared_ptr<TqirHTTPOAuth2ProviderToken>;

class TqirHTTPOAuth2ProviderTokens : public TqirQueue {
 public:
  TqirHTTPOAuth2ProviderTokens() { OwnObjects = true; }
  // The token with that identifier (compared in constant time), live or not.
  TqirHTTPOAuth2ProviderTokenPtr GetTokenByID(std::string_view aID);
};

// What the application answers in the events. DoResponse puts it into the
// answer of the request being served (the HTTP engine's reply, or the one
// the component writes for its own paths); elsewhere (a WebSocket upgrade,
// a bearer check of the engine) nothing is sent.
class TqirHTTPOAuth2ProviderResponse {
 public:
  virtual ~TqirHTTPOAuth2ProviderResponse() = default;
  int ErrorCode = 0;
  std::string Content;
  std::string ContentType = "text/html";
  std::string RedirectURL;
  std::vector<std::string> CustomHeaders;  // "Name: value" lines
  TqirWSConnectionServerPtr Connection;

  // RedirectURL set: 302 to it; else ErrorCode > 0: that status with Content
  // as reason; else non-empty Content: 200 with it; else nothing.
  virtual void DoResponse();

  plat::HttpResponseInfo* ResponseInfo = nullptr;  // the answer being built
};

struct TqirHTTPOAuth2ServerCookies_Options {
  bool Enabled = true;
  std::string CookieName = "qirOAuth2Token";
  int32_t MaxAge = 0;  // seconds; 0: not sent
  bool HttpOnly = true;
  bool Secure = true;
  std::string Domain;
  std::string SameSite;
};

struct TqirHTTPOAuth2ServerProvider_Options {
  TqirHTTPOAuth2ServerCookies_Options Cookies;
  TqirHTTPClient_Options HTTPClientOptions;
  // Seconds a login may take to come back; also the life of its state cookie.
  int32_t LoginLifetime = 600;
  // Logins in progress kept per provider.
  int32_t MaxPendingLogins = 1000;
  // The cookie that ties a login's state to the browser that started it.
  std::string StateCookieName = "qirOAuth2State";
};

// A provider's token reply: "expires_in" is a JSON integer or a text of
// digits; missing (or null) means one hour. Valid is false without
// "access_token" or for any other "expires_in" (a fraction, a sign in a
// text, a value past 2^31-1).
struct TqirOAuth2ProviderTokenReply {
  bool Valid = false;
  std::string AccessToken, TokenType, RefreshToken, Scope;
  int64_t ExpiresIn = 3600;
};
TqirOAuth2ProviderTokenReply ParseOAuth2ProviderTokenReply(const std::string& aJSON);

class TqirHTTPComponentServer_OAuth2_Provider : public TqirHTTPComponentServer_OAuth2_Base {
 public:
  using TokenPtr = TqirHTTPOAuth2ProviderTokenPtr;
  using Response = TqirHTTPOAuth2ProviderResponse;
  using Sender = TqirHTTPComponentServer_OAuth2_Provider;

  TqirHTTPOAuth2ServerProvider_Options OAuth2Options() const;
  void SetOAuth2Options(const TqirHTTPOAuth2ServerProvider_Options& aOptions);
  TqirHTTPOAuth2ProviderTokens& Tokens() { return FTokens; }

  // A sign-in succeeded: Response carries the default page and the cookie
  // lines. Without this event nothing is sent.
  std::function<void(Sender& aSender, const Conn& Connection, const TokenPtr& Token, Response& aResponse)>
      OnOAuth2ProviderTokenValid;
  // A private endpoint was asked for without a live identifier. Without this
  // event the server's own 401 answers.
  std::function<void(Sender& aSender, const Conn& Connection, const std::string& Endpoint, Response& aResponse)>
      OnOAuth2ProviderTokenUnknown;
  std::function<void(Sender& aSender, const std::string& aEndpoint, bool& IsPrivate)> OnOAuth2IsPrivateEndpoint;

  // A new token under a new identifier; kept and returned only when aExpires
  // is later than now.
  TokenPtr AddToken(const TqirHTTPOAuthProviderPtr& aProvider, const std::string& aToken, const std::string& aScope,
                    TqirOAuth2Clock::time_point aExpires, const std::string& aRefreshToken);
  bool RemoveToken(const std::string& aID);
  // The provider's access token of a live identifier, "" when there is none;
  // expired tokens met on the way are removed.
  std::string GetAccessTokenByID(const std::string& aID);

  bool IsPrivateEndpoint(const std::string& aEndpoint);
  // The request's decoded path is private and a provider is registered.
  virtual bool IsPrivateRequest(const THeaderLines& aHeaders);
  // The identifier cookie of a request ("" with cookies off).
  virtual std::string GetTokenID(const plat::HttpRequestInfo& aRequestInfo);

  bool DoProcessHTTP(const Conn& aConnection, const THeaderLines& aHeaders) override;
  // The answer to a login or callback request without sending it
  // (response_no left as it was: nothing to send); true when taken.
  bool ProcessRequest(const Conn& aConnection, const THeaderLines& aHeaders, plat::HttpResponseInfo& aReply);
  bool IsOAuth2TokenValid(const Conn& aConnection, const THeaderLines& aHeaders) override;
  bool IsOAuth2TokenValid(const Conn& aConnection, const std::string& aToken) override;
  bool IsUnauthorized(const Conn&) override { return true; }
  bool CheckRequest(const Conn& Connection, const std::string& aEndpoint, const THeaderLines& Headers,
                    plat::HttpResponseInfo& aResponse) override;

  // REST calls with the provider's token of an identifier (an unknown or
  // expired one sends an empty token); the response text.
  std::string Get(const std::string& aToken, const std::string& aURL, const std::vector<std::string>& aHeaders = {});
  std::string Post(const std::string& aToken, const std::string& aURL, const std::string& aBody,
                   const std::vector<std::string>& aHeaders = {});
  std::string Put(const std::string& aToken, const std::string& aURL, const std::string& aBody,
                  const std::vector<std::string>& aHeaders = {});
  std::string Patch(const std::string& aToken, const std::string& aURL, const std::string& aBody,
                    const std::vector<std::string>& aHeaders = {});
  std::string Delete(const std::string& aToken, const std::string& aURL, const std::vector<std::string>& aHeaders = {},
                     const std::string& aBody = {});
  // The same with the identifier of a request's cookie.
  std::string Get(const plat::HttpRequestInfo& aRequestInfo, const std::string& aURL,
                  const std::vector<std::string>& aHeaders = {});
  std::string Post(const plat::HttpRequestInfo& aRequestInfo, const std::string& aURL, const std::string& aBody,
                   const std::vector<std::string>& aHeaders = {});
  std::string Put(const plat::HttpRequestInfo& aRequestInfo, const std::string& aURL, const std::string& aBody,
                  const std::vector<std::string>& aHeaders = {});
  std::string Patch(const plat::HttpRequestInfo& aRequestInfo, const std::string& aURL, const std::string& aBody,
                    const std::vector<std::string>& aHeaders = {});
  std::string Delete(const plat::HttpRequestInfo& aRequestInfo, const std::string& aURL,
                     const std::vector<std::string>& aHeaders = {}, const std::string& aBody = {});

  // The identifier cookie's Set-Cookie line for a token.
  std::string CookieLine(const TqirHTTPOAuth2ProviderToken& aToken) const;

  // The clock of logins and tokens; the system clock unless set.
  std::function<TqirOAuth2Clock::time_point()> Now;

 protected:
  virtual void DoTokenUnknown(const Conn& aConnection, const std::string& aEndpoint);
  virtual void DoTokenValid(const Conn& aConnection, const TokenPtr& aToken, const std::string& aContent,
                            const std::vector<std::string>& aHeaders);
  // A response for the request being answered on this thread.
  Response NewResponse(const Conn& aConnection) const;

 private:
  TqirOAuth2Clock::time_point CurrentTime() const { return Now ? Now() : TqirOAuth2Clock::now(); }
  void LoginStep(const Conn& aConnection, const TqirHTTPOAuthProviderPtr& aProvider);
  bool CallbackStep(const Conn& aConnection, const TqirHTTPOAuthProviderPtr& aProvider, const THeaderLines& aHeaders);
  // The token check of an identifier; DoTokenUnknown only with aReportUnknown.
  bool CheckToken(const Conn& aConnection, const THeaderLines& aHeaders, const std::string& aToken,
                  const std::string& aEndpoint, bool aReportUnknown);
  bool CheckHeaders(const Conn& aConnection, const THeaderLines& aHeaders, const std::string& aEndpoint);
  std::string StateCookieLine(const TqirHTTPOAuthProvider& aProvider, const std::string& aState, int32_t aMaxAge) const;
  std::string Call(const char* aVerb, const std::string& aToken, const std::string& aURL, const std::string* aBody,
                   const std::vector<std::string>& aHeaders);

  mutable std::mutex FOptionsLock;
  TqirHTTPOAuth2ServerProvider_Options FOptions;
  TqirHTTPOAuth2ProviderTokens FTokens;
};

}  // namespace qir
