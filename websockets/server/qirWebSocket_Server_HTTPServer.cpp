#include "websockets/server/qirWebSocket_Server_HTTPServer.h"

#include "websockets/server/qirWebSocket_Server_HTTP.h"

namespace qir {

// ================================================================ TqirWSHTTPServer

TqirWSHTTPServer::TqirWSHTTPServer() : FDispatch(std::make_unique<TqirWSHTTPServerDispatch>(*this)) {
  FServerType = TwsServerType::wsHTTP;
  BindInnerServer(FHTTPServer.tcp().options());
  FDispatch->BindHTTPServer(FHTTPServer.options());
  BindUploadHooks();
  SetPort(80);
}

TqirWSHTTPServer::~TqirWSHTTPServer() { DestroyServer(); }

std::string TqirWSHTTPServer::DocumentRoot() {
  std::lock_guard<std::mutex> g(rootMu_);
  if (!FDocumentRoot.empty() && (FDocumentRoot.back() == '/' || FDocumentRoot.back() == '\\')) FDocumentRoot.pop_back();
  return FDocumentRoot;
}

void TqirWSHTTPServer::SetDocumentRoot(std::string v) {
  std::lock_guard<std::mutex> g(rootMu_);
  FDocumentRoot = std::move(v);
}

void TqirWSHTTPServer::SetOnHTTP2BeforeAsyncRequest(TqirWSHTTP2BeforeAsyncRequestEvent h) {
  std::lock_guard<std::mutex> g(rootMu_);
  FOnHTTP2BeforeAsyncRequest = std::move(h);
}

void TqirWSHTTPServer::DoServerDisconnect(plat::ServerContext& AContext) {
  DisconnectStep(AContext);
  AContext.set_data(nullptr);
  FDispatch->Forget(AContext);
}
TqirWebSocketHTTPServer::~TqirWebSocketHTTPServer() { DestroyServer(); }

}  // namespace qir
