// The web endpoint's request event: a thin adapter from the gateway module
// to TWebHandler, which holds the rules.

#include "gateway/uModGateway.h"
#include "websockets/server/qirWebSocket_Server.h"

void TModGateway::FWebServerCommandGet(plat::ServerContext& /*AContext*/, plat::HttpRequestInfo& ARequestInfo,
                                       plat::HttpResponseInfo& AResponseInfo) {
  const TWebHandler* handler = FWebHandler.load(std::memory_order_acquire);
  if (!handler) {
    AResponseInfo.response_no = 503;
    return;
  }
  handler->Handle(ARequestInfo, AResponseInfo);
}

void TModGateway::CreateWebHandler() {
  TWebHandlerDeps deps;
  deps.ApiRequest = [this](const std::string& query, std::string& answer) { return ApiRequest(query, answer); };
  deps.SendAccountMail = [this](const std::string& description) { SendAccountMail(description); };
  deps.AppInfo = [this] {
    std::lock_guard lock(FCS);
    return TWebAppInfo{FAppName, FVersion, FAppChat, FAppLab, FAppLabAdd, FAppDoc, FAppDocAdd, FAppAppts};
  };
  deps.WebRoot = FWebRoot;
  deps.MimeMap = FMIMEMap.get();
  deps.Logger = FLogger.get();
  // Every login gets a fresh session id, so an id planted before it is
  // worth nothing after it.
  deps.RenewSession = [this](const plat::HttpRequestInfo& request, plat::HttpResponseInfo& response) {
    if (FWebServer) FWebServer->HTTPServer().renew_session(request, response);
  };
  FWebHandlerOwner = std::make_unique<TWebHandler>(std::move(deps));
  FWebHandler.store(FWebHandlerOwner.get(), std::memory_order_release);
}
