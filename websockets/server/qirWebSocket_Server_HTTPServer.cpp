#include "websockets/server/qirWebSocket_Server_HTTPServer.h"

#include "websockets/server/qirWebSocket_Server_HTTP.h"

namespace qir {

// ================================================================ TqirWSHTTPServer

TqirWSHTTPServer::TqirWSHTTPServer() : FDispatch(std::make_unique<TqirWSHTTPServerDispatch>(*this)) {
  FServerType = TwsServerType::wsHTTP;
  BindInnerServer(FHTTPServer.tcp().options());
  FHTTPServer.options().reply_memory = replyMemory_;
  FDispatch->BindHTTPServer(FHTTPServer.options());
  BindUploadHooks();
  SetPort(80);
}

TqirWSHTTPServer::~TqirWSHTTPServer() { DestroyServer(); }

std::string TqirWSHTTPServer::DocumentRoot() { return rootSettings_.Get()->FDocumentRoot; }

void TqirWSHTTPServer::SetDocumentRoot(std::string v) {
  if (!v.empty() && (v.back() == '/' || v.back() == '\\')) v.pop_back();
  rootSettings_.Update([&](RootSettings& s) { s.FDocumentRoot = std::move(v); });
}

void TqirWSHTTPServer::SetOnHTTP2BeforeAsyncRequest(TqirWSHTTP2BeforeAsyncRequestEvent h) {
  rootSettings_.Update([&](RootSettings& s) { s.FOnHTTP2BeforeAsyncRequest = std::move(h); });
}

void TqirWSHTTPServer::DoServerDisconnect(plat::ServerContext& AContext) {
  TContextPass pass(AContext);
  DisconnectStep(AContext);
  DetachContext(AContext);
}
TqirWebSocketHTTPServer::~TqirWebSocketHTTPServer() { DestroyServer(); }

}  // namespace qir
