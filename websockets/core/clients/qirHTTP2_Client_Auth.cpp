// The HTTP/2 client's authorization: answers to 401 and the OAuth2/JWT token step.
#include "websockets/core/clients/qirHTTP2_Client.h"

#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/clients/qirHTTP2_Client_Internal.h"

namespace qir {

using namespace h2client;

void TqirHTTP2CLient_Base::Authorization(TqirHTTP2ConnectionClient& c, const TqirHTTP2_StreamContextPtr& ctx,
                                         const TqirHTTP2ResponseProperty& aResponse) {
  auto keep = std::static_pointer_cast<TqirHTTP2ConnectionClient>(c.shared_from_this());
  const bool retried = ctx->Item && ctx->Item->AuthRetried;
  if (!OnHTTP2Authorization || retried) {
    // Without credentials (or after they were refused once) the answer is
    // the 401 itself.
    TqirHTTP2RequestProperty req = RequestPropertyOf(ctx);
    Notify(false, [this, keep, req = std::move(req), resp = aResponse] {
      if (OnHTTP2Response) OnHTTP2Response(*this, *keep, req, resp);
    });
    return;
  }
  std::string authData = aResponse.HeaderValue("www-authenticate");
  std::string authType = authData.substr(0, authData.find(' '));
  authData = authData.find(' ') == std::string::npos ? "" : authData.substr(authData.find(' ') + 1);
  std::string user, password, token;
  bool handled = false;
  Notify(true, [&] {
    if (OnHTTP2Authorization) OnHTTP2Authorization(*this, c, authType, authData, user, password, token, handled);
  });
  if (handled) return;
  auto item = ctx->Item;
  if (!item) return;
  if (authType == "Basic") {
    item->Request.BasicAuthentication = true;
    item->Request.Username = user;
    item->Request.Password = password;
  } else if (authType == "Bearer") {
    item->Request.BearerAuthentication = true;
    item->Request.BearerToken = token;
  } else {
    ReportError(&c, "Unauthorized");
    return;
  }
  // The same request again (method and body), once.
  item->AuthRetried = true;
  item->Request.Redirect = false;
  {
    std::lock_guard g(queueMu_);
    FRequests.push_front(item);
  }
  WakeRequestThread();
}

// ---- tokens ----

void TqirHTTP2CLient_Base::DoTokenStep(TqirHTTP2Request& aRequest) {
  TqirHTTPComponentClientAuthToken_Base* src =
      Authentication.Token.OAuth ? Authentication.Token.OAuth : Authentication.Token.JWT;
  if (!src) return;
  std::unique_lock lk(FTokenLock);
  if (!FAuthToken.empty() && FAuthTokenExpiry != 0 && NowMs() >= FAuthTokenExpiry) {
    FAuthToken.clear();
    FAuthTokenType.clear();
    FAuthTokenExpiry = 0;
  }
  if (FAuthToken.empty()) {
    FTokenError.clear();
    if (!FTokenBound) {
      src->OnAuthToken = [this](TqirHTTPComponentClientAuthToken_Base&, const std::string& aType,
                                const std::string& aToken, const std::string&) { DoAuthToken(aType, aToken); };
      src->OnAuthTokenError = [this](TqirHTTPComponentClientAuthToken_Base&, const std::string& aError,
                                     const std::string& aDescription,
                                     const std::string&) { DoAuthTokenError(aError, aDescription); };
      FTokenBound = true;
    }
    lk.unlock();
    src->Start();
    lk.lock();
    FTokenCV.wait_for(lk, std::chrono::milliseconds(std::max<int32_t>(Authentication.Token.ReadTimeout, 0)),
                      [this] { return !FAuthToken.empty() || !FTokenError.empty(); });
    if (!FTokenError.empty()) throw std::runtime_error(std::exchange(FTokenError, {}));
  }
  if (FAuthToken.empty()) return;  // none in time: sent without
  std::erase_if(aRequest.CustomHeaders, [](const std::string& line) {
    return line.size() >= 13 && Lower(std::string_view(line).substr(0, 13)) == "authorization";
  });
  aRequest.CustomHeaders.push_back("Authorization: " + FAuthTokenType + " " + FAuthToken);
}

void TqirHTTP2CLient_Base::DoAuthToken(const std::string& aTokenType, const std::string& aToken) {
  const TqirHTTPComponentClientAuthToken_Base* src =
      Authentication.Token.OAuth ? Authentication.Token.OAuth : Authentication.Token.JWT;
  const int32_t life = src && src == Authentication.Token.JWT ? src->TokenLifetime() : 0;
  DoSetToken(aToken, aTokenType, life > 0 ? NowMs() + int64_t(life) * 1000 : 0);
}

void TqirHTTP2CLient_Base::DoSetToken(const std::string& aToken, const std::string& aTokenType, int64_t aExpiresAtMs) {
  const auto clean = [](std::string s) {
    std::erase_if(s, [](char ch) { return ch == '\r' || ch == '\n'; });
    return s;
  };
  {
    std::lock_guard g(FTokenLock);
    FAuthToken = clean(aToken);
    FAuthTokenType = clean(aTokenType);
    FAuthTokenExpiry = aExpiresAtMs;
  }
  FTokenCV.notify_all();
}

void TqirHTTP2CLient_Base::DoAuthTokenError(const std::string& aError, const std::string& aErrorDescription) {
  {
    std::lock_guard g(FTokenLock);
    FTokenError = "Error " + aError + ". " + aErrorDescription;
  }
  FTokenCV.notify_all();
}

// ---- TqirHTTPClient ----

bool TqirHTTPClient::RefreshToken(const std::string& aToken) {
  (void)aToken;
  auto* src = Authentication.Token.OAuth;
  if (!src) return false;
  {
    std::lock_guard g(FTokenLock);
    FAuthToken.clear();
    FAuthTokenExpiry = 0;
  }
  src->OnAuthToken = [this](TqirHTTPComponentClientAuthToken_Base&, const std::string& aType, const std::string& aTok,
                            const std::string&) { DoAuthToken(aType, aTok); };
  src->OnAuthTokenError = [this](TqirHTTPComponentClientAuthToken_Base&, const std::string& aError,
                                 const std::string& aDescription,
                                 const std::string&) { DoAuthTokenError(aError, aDescription); };
  src->Start();
  return true;
}

void TqirHTTPClient::DoAuthToken(const std::string& aTokenType, const std::string& aToken) {
  TqirHTTP2CLient_Base::DoAuthToken(aTokenType, aToken);
  if (OnAuthToken) OnAuthToken(*this, aTokenType, aToken);
}

void TqirHTTPClient::DoAuthTokenError(const std::string& aError, const std::string& aErrorDescription) {
  if (OnAuthTokenError) OnAuthTokenError(*this, aError, aErrorDescription);
  TqirHTTP2CLient_Base::DoAuthTokenError(aError, aErrorDescription);
}

}  // namespace qir
