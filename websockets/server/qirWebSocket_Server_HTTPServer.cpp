/*
 * Ties the HTTP engine FHTTPServer into the WebSocket server. The constructor fills the engine's
 * options step by step: the inner server's connection handling, the request pipeline of FDispatch,
 * the upload hooks and the session events. The setters do not touch those options later; they
 * update shared holders, and the session hooks look up the current handler each time they are
 * raised.
 */
#include "websockets/server/qirWebSocket_Server_HTTPServer.h"

#include "websockets/server/qirWebSocket_Server_HTTP.h"

namespace qir {

// ================================================================ TqirWSHTTPServer

TqirWSHTTPServer::TqirWSHTTPServer() : FDispatch(std::make_unique<TqirWSHTTPServerDispatch>(*this)) {
  FServerType = TwsServerType::wsHTTP;
  BindInnerServer(FHTTPServer.tcp().options());
  // Set before BindHTTPServer, which gives the pipeline its count of answer bytes for forwarded
  // answers.
  FHTTPServer.options().reply_memory = replyMemory_;
  FDispatch->BindHTTPServer(FHTTPServer.options());
  BindUploadHooks();
  BindSessionEvents();
  SetPort(80);
}

void TqirWSHTTPServer::BindSessionEvents() {
  auto& o = FHTTPServer.options();
  // The hooks capture this holder and not the server object.
  auto events = sessionEvents_;
  o.on_create_session = [events](plat::HttpRequestInfo& rq) -> plat::HttpSessionPtr {
    // The snapshot in e serves both the test and the call, so a setter running at the same time
    // cannot empty the handler in between. Without a handler the result is null.
    auto e = events->Get();
    return e->FOnCreateSession ? e->FOnCreateSession(rq) : nullptr;
  };
  o.on_invalid_session = [events](plat::HttpRequestInfo& rq, plat::HttpResponseInfo& rs, bool& go_on) {
    if (auto e = events->Get(); e->FOnInvalidSession) e->FOnInvalidSession(rq, rs, go_on);
  };
  o.on_session_start = [events](const plat::HttpSessionPtr& s) {
    if (auto e = events->Get(); e->FOnSessionStart) e->FOnSessionStart(s);
  };
  o.on_session_end = [events](const plat::HttpSessionPtr& s) {
    if (auto e = events->Get(); e->FOnSessionEnd) e->FOnSessionEnd(s);
  };
}

void TqirWSHTTPServer::SetOnCreateSession(std::function<plat::HttpSessionPtr(plat::HttpRequestInfo&)> h) {
  sessionEvents_->Update([&](SessionEvents& e) { e.FOnCreateSession = std::move(h); });
}
void TqirWSHTTPServer::SetOnInvalidSession(
    std::function<void(plat::HttpRequestInfo&, plat::HttpResponseInfo&, bool& go_on)> h) {
  sessionEvents_->Update([&](SessionEvents& e) { e.FOnInvalidSession = std::move(h); });
}
void TqirWSHTTPServer::SetOnSessionStart(plat::HttpSessionList::Event h) {
  sessionEvents_->Update([&](SessionEvents& e) { e.FOnSessionStart = std::move(h); });
}
void TqirWSHTTPServer::SetOnSessionEnd(plat::HttpSessionList::Event h) {
  sessionEvents_->Update([&](SessionEvents& e) { e.FOnSessionEnd = std::move(h); });
}

// Runs in the destructor's body, while the members and this class's overrides still exist.
TqirWSHTTPServer::~TqirWSHTTPServer() { DestroyServer(); }

std::string TqirWSHTTPServer::DocumentRoot() { return rootSettings_.Get()->FDocumentRoot; }

void TqirWSHTTPServer::SetDocumentRoot(std::string v) {
  // Removes one separator only: "/srv/www//" keeps a "/", and "/" alone becomes the empty root.
  if (!v.empty() && (v.back() == '/' || v.back() == '\\')) v.pop_back();
  rootSettings_.Update([&](RootSettings& s) { s.FDocumentRoot = std::move(v); });
}

void TqirWSHTTPServer::SetOnHTTP2BeforeAsyncRequest(TqirWSHTTP2BeforeAsyncRequestEvent h) {
  rootSettings_.Update([&](RootSettings& s) { s.FOnHTTP2BeforeAsyncRequest = std::move(h); });
}

void TqirWSHTTPServer::DoServerDisconnect(plat::ServerContext& AContext) {
  // Declared first and so destroyed last, after the context has been detached.
  TContextPass pass(AContext);
  DisconnectStep(AContext);
  DetachContext(AContext);
}
TqirWebSocketHTTPServer::~TqirWebSocketHTTPServer() { DestroyServer(); }

}  // namespace qir
