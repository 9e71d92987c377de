// The HTTP/2 client's authorization: answers to 401 and the OAuth2/JWT token step.
#include "websockets/core/clients/qirHTTP2_Client.h"

#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/clients/qirHTTP2_Client_Internal.h"

namespace qir {

using namespace h2client;

// Handles a 401 answer and puts access tokens on outgoing requests. Authorization asks the
// application for credentials, writes them into the queued item and puts it at the front of
// FRequests, so the normal sending path repeats the request; AuthRetried limits this to one
// repeat. DoTokenStep runs from DoRequestConnection before a request is sent and sets its
// Authorization header from FAuthToken. What the token step obtains comes back through DoAuthToken
// or DoAuthTokenError, which update FAuthToken, and TqirHTTPClient's versions also raise its
// events.
void TqirHTTP2CLient_Base::Authorization(TqirHTTP2ConnectionClient& c, const TqirHTTP2_StreamContextPtr& ctx,
                                         const TqirHTTP2ResponseProperty& aResponse) {
  // An owning reference for the response lambda below, so the connection still exists if the event
  // runs after this call returns.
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
  // "Basic realm=x" gives the type "Basic" and the data "realm=x". Without a space, substr takes
  // the whole value as the type and the data stays empty.
  std::string authType = authData.substr(0, authData.find(' '));
  authData = authData.find(' ') == std::string::npos ? "" : authData.substr(authData.find(' ') + 1);
  std::string user, password, token;
  bool handled = false;
  // The lambda fills locals by reference and they are read right after, so this notification has
  // to finish before Notify returns.
  Notify(true, [&] {
    if (OnHTTP2Authorization) OnHTTP2Authorization(*this, c, authType, authData, user, password, token, handled);
  });
  if (handled) return;
  auto item = ctx->Item;
  // Send puts no Item in its context, so a synchronous request is not queued again here.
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
  const std::string value = FAuthToken.Step(
      TqirClientAuthToken::SourceOf(Authentication.Token.OAuth, Authentication.Token.JWT),
      Authentication.Token.ReadTimeout,
      [this](const std::string& aType, const std::string& aToken) { DoAuthToken(aType, aToken); },
      [this](const std::string& aError, const std::string& aDescription) { DoAuthTokenError(aError, aDescription); });
  // With no token value, an Authorization line the caller set stays as it is.
  if (value.empty()) return;
  std::erase_if(aRequest.CustomHeaders, [](const std::string& line) {
    // 13 is the length of "authorization". The old line goes first, so a request sent again
    // carries the new token instead of two headers.
    return line.size() >= 13 && Lower(std::string_view(line).substr(0, 13)) == "authorization";
  });
  aRequest.CustomHeaders.push_back("Authorization: " + value);
}

void TqirHTTP2CLient_Base::DoAuthToken(const std::string& aTokenType, const std::string& aToken) {
  DoSetToken(aToken, aTokenType, TqirClientAuthToken::ExpiryOf(Authentication.Token.OAuth, Authentication.Token.JWT));
}

void TqirHTTP2CLient_Base::DoSetToken(const std::string& aToken, const std::string& aTokenType, int64_t aExpiresAtMs) {
  FAuthToken.Set(aToken, aTokenType, aExpiresAtMs);
}

void TqirHTTP2CLient_Base::DoAuthTokenError(const std::string& aError, const std::string& aErrorDescription) {
  FAuthToken.Failed(aError, aErrorDescription);
}

// ---- TqirHTTPClient ----

bool TqirHTTPClient::RefreshToken(const std::string& aToken) {
  (void)aToken;
  auto* src = Authentication.Token.OAuth;
  // A JWT source alone is not refreshed here and gives false. True says that Refresh was called;
  // its outcome arrives through the two callbacks.
  if (!src) return false;
  FAuthToken.Refresh(
      *src, [this](const std::string& aType, const std::string& aTok) { DoAuthToken(aType, aTok); },
      [this](const std::string& aError, const std::string& aDescription) { DoAuthTokenError(aError, aDescription); });
  return true;
}

void TqirHTTPClient::DoAuthToken(const std::string& aTokenType, const std::string& aToken) {
  // The token is stored before the event, so it is already in place when the handler runs.
  TqirHTTP2CLient_Base::DoAuthToken(aTokenType, aToken);
  if (OnAuthToken) OnAuthToken(*this, aTokenType, aToken);
}

void TqirHTTPClient::DoAuthTokenError(const std::string& aError, const std::string& aErrorDescription) {
  if (OnAuthTokenError) OnAuthTokenError(*this, aError, aErrorDescription);
  TqirHTTP2CLient_Base::DoAuthTokenError(aError, aErrorDescription);
}

}  // namespace qir
