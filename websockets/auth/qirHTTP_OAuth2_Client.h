// OAuth2 client: gets an access token by the authorization-code grant (with
// or without PKCE, the browser returning to a small local callback server),
// client credentials or the resource-owner password grant, renews it with the
// refresh token on a timer, and reports it through OnAuthToken.
//
//   qir::TqirHTTPComponentClient_OAuth2 c;
//   c.AuthorizationServerOptions.AuthURL = "https://as/authorize";
//   c.AuthorizationServerOptions.TokenURL = "https://as/token";
//   c.OAuth2Options.ClientId = "id";
//   c.OnAuthToken = [](auto&, auto& type, auto& token, auto&) { ... };
//   c.Start();
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/http/HttpServer.h"
#include "websockets/auth/qirHTTP_OAuth.h"
#include "websockets/core/websocket/qirHTTP_Classes.h"
#include "websockets/core/clients/qirHTTP_Client.h"

namespace qir {

class TqirHTTPOAuth_AuthorizationServer {
 public:
  std::string AuthURL;
  std::string TokenURL;
  std::string Scope;  // one scope per line
  // The lines trimmed and joined with single blanks.
  std::string GetScopeUnEncoded() const;
  std::string GetScope() const;
};

class TqirHTTPOAuth_LocalServerOptions {
 public:
  std::string IP = "127.0.0.1";
  int32_t Port = 8080;  // 0: any free port
  std::string RedirectURL;
  bool SSL = false;
  std::string CertFile, KeyFile;  // with SSL
};

class TqirHTTPOAuth2_Options {
 public:
  std::string ClientId, ClientSecret, Username, Password;
  TqirOAuth2GrantTypes GrantType = TqirOAuth2GrantTypes::auth2Code;
  // Made on first read when empty: 32 hex digits of a cryptographic source.
  const std::string& State();
  void SetState(std::string aState) { FState = std::move(aState); }
  void ClearState() { FState.clear(); }

 private:
  std::string FState;
};

class TqirHTTPClient_Options {
 public:
  TqirIdHTTPTLS_Options TLSOptions;
  TqirHttpLogFile LogOptions;
};

// Form encoding (application/x-www-form-urlencoded) of one value.
std::string OAuth2FormEncode(std::string_view aValue);

class TqirHTTPComponentClient_OAuth : public TqirHTTPComponentClientAuthToken_Base {
 public:
  TqirHTTPComponentClient_OAuth() = default;
  ~TqirHTTPComponentClient_OAuth() override;

  TqirHTTPOAuth_AuthorizationServer AuthorizationServerOptions;
  TqirHTTPOAuth_LocalServerOptions LocalServerOptions;
  // Browser program; empty: $BROWSER, else xdg-open.
  std::string BrowserCommand;

  virtual void Stop() { DoStopServer(); }
  virtual std::string GetRedirectURL();

 protected:
  virtual void DoHTTPCommandGet(plat::HttpRequestInfo& aRequest, plat::HttpResponseInfo& aResponse) = 0;
  virtual void DoStartServer();
  virtual void DoStopServer();
  virtual bool OpenWebBrowser(const std::string& aURL);
  // Stops the callback server from a thread of its own: a callback's
  // connection thread cannot stop the server it runs in. That thread is
  // joined by the next stop and by the destructor.
  void StopServerLater();

  std::unique_ptr<plat::HttpServer> FHTTPServer;
  std::mutex FServerLock;

 private:
  void StopServerNow();
  void JoinStopper();
  std::thread FStopper;  // under FServerLock
};

class TqirHTTPComponentClient_OAuth2 : public TqirHTTPComponentClient_OAuth {
 public:
  using TqirOnAuth2BeforeAuthorizeCode =
      std::function<void(TqirHTTPComponentClient_OAuth2& Sender, std::string& URL, bool& Handled)>;
  using TqirOnAuth2AfterAuthorizeCode =
      std::function<void(TqirHTTPComponentClient_OAuth2& Sender, const std::string& Code, const std::string& State,
                         const std::string& Scope, const std::string& RawParams, bool& Handled)>;
  using TqirOnAuth2ErrorAuthorizeCode = std::function<void(
      TqirHTTPComponentClient_OAuth2& Sender, const std::string& Error, const std::string& Error_Description,
      const std::string& Error_URI, const std::string& State, const std::string& RawParams)>;
  using TqirOnAuth2BeforeAccessToken = std::function<void(TqirHTTPComponentClient_OAuth2& Sender, std::string& URL,
                                                          std::string& Parameters, bool& Handled)>;
  using TqirOnAuth2BeforeRefreshToken = TqirOnAuth2BeforeAccessToken;
  using TqirOnAuth2AfterAccessToken =
      std::function<void(TqirHTTPComponentClient_OAuth2& Sender, const std::string& Access_Token,
                         const std::string& Token_Type, const std::string& Expires_In, const std::string& Refresh_Token,
                         const std::string& Scope, const std::string& RawParams, bool& Handled)>;
  using TqirOnAuth2AfterRefreshToken = TqirOnAuth2AfterAccessToken;
  using TqirOnAuth2ErrorAccessToken = std::function<void(TqirHTTPComponentClient_OAuth2& Sender,
                                                         const std::string& Error, const std::string& Error_Description,
                                                         const std::string& Error_URI, const std::string& RawParams)>;
  using TqirOnAuth2ErrorRefreshToken = TqirOnAuth2ErrorAccessToken;
  using TqirOnAuth2HTTPResponse =
      std::function<void(TqirHTTPComponentClient_OAuth2& Sender, int& Code, std::string& Text)>;

  TqirHTTPComponentClient_OAuth2() = default;
  ~TqirHTTPComponentClient_OAuth2() override;

  TqirHTTPOAuth2_Options OAuth2Options;
  TqirHTTPClient_Options HTTPClientOptions;

  TqirOnAuth2BeforeAuthorizeCode OnBeforeAuthorizeCode;
  TqirOnAuth2AfterAuthorizeCode OnAfterAuthorizeCode;
  TqirOnAuth2ErrorAuthorizeCode OnErrorAuthorizeCode;
  TqirOnAuth2BeforeAccessToken OnBeforeAccessToken;
  TqirOnAuth2BeforeRefreshToken OnBeforeRefreshToken;
  TqirOnAuth2AfterAccessToken OnAfterAccessToken;
  TqirOnAuth2AfterRefreshToken OnAfterRefreshToken;
  TqirOnAuth2ErrorAccessToken OnErrorAccessToken;
  TqirOnAuth2ErrorRefreshToken OnErrorRefreshToken;
  TqirOnAuth2HTTPResponse OnHTTPResponse;
  // Called whenever the refresh timer is (re)armed, with its seconds.
  std::function<void(int64_t aSeconds)> OnTimerSet;

  void Start() override { DoStart(); }
  void Stop() override;
  void Refresh(const std::string& aRefreshToken);
  int32_t TokenLifetime() const override { return FExpiresIn; }

  // Token request for aCode; true for a 2xx answer carrying a token.
  virtual bool GetAccessToken(const std::string& aCode, std::string& aResponse, std::string& aText);
  virtual std::string GetAuthorizationURL();

  const std::string& PKCE_CodeVerifier() const { return FPKCE_CodeVerifier; }
  const std::string& PKCE_CodeChallenge() const { return FPKCE_CodeChallenge; }
  const std::string& RefreshToken() const { return FRefreshToken; }

 protected:
  void DoHTTPCommandGet(plat::HttpRequestInfo& aRequest, plat::HttpResponseInfo& aResponse) override;
  virtual void DoPKCE();
  virtual void OnTimerEvent();
  virtual void OnTimerExceptionEvent(const std::exception& E);
  virtual void DoAuthorize();
  virtual void DoStart();
  virtual bool DoBeforeAuthorizeCode(std::string& URL);
  virtual bool DoAfterAuthorizeCode(const std::string& Code, const std::string& State, const std::string& RawParams,
                                    const std::string& Scope);
  virtual void DoErrorAuthorizeCode(const std::string& Error, const std::string& Error_Description,
                                    const std::string& RawParams, const std::string& State,
                                    const std::string& Error_URI);
  virtual bool DoBeforeAccessToken(std::string& URL, std::string& Parameters);
  virtual bool DoAfterAccessToken(const std::string& Access_Token, const std::string& Token_Type,
                                  const std::string& Expires_In, const std::string& Refresh_Token,
                                  const std::string& Scope, const std::string& RawParams);
  virtual void DoErrorAccessToken(const std::string& Error, const std::string& Error_Description,
                                  const std::string& RawParams, const std::string& Error_URI);
  virtual bool DoBeforeRefreshToken(std::string& URL, std::string& Parameters);
  virtual bool DoAfterRefreshToken(const std::string& Access_Token, const std::string& Token_Type,
                                   const std::string& Expires_In, const std::string& Refresh_Token,
                                   const std::string& Scope, const std::string& RawParams);
  virtual void DoErrorRefreshToken(const std::string& Error, const std::string& Error_Description,
                                   const std::string& RawParams, const std::string& Error_URI);
  virtual void DoHTTPResponse(int& Code, std::string& Text);

  void SetTimer(int64_t aSeconds);
  void DisableTimer();
  void SetupHTTP(TqirIdHTTP& aHTTP, bool aBasic);

  std::string FPKCE_CodeVerifier, FPKCE_CodeChallenge, FPKCE_CodeChallengeMethod;
  std::string FRefreshToken;
  int32_t FExpiresIn = 0;
  int FLastStatus = 0;  // of the last token request

 private:
  void TimerLoop();
  std::mutex FTimerLock;
  std::condition_variable FTimerCV;
  std::thread FTimer;
  bool FTimerArmed = false, FTimerQuit = false;
  std::chrono::steady_clock::time_point FTimerDue;
};

}  // namespace qir
