// The WebSocket+HTTP server's read loop and request pipeline bound to the
// server component: TqirWSHTTPServer owns one TqirWSHTTPServerDispatch,
// which answers the loop's and the pipeline's hooks from the server's
// options, its connection objects and its operations.
//
// Lifetime: created by the server's constructor, destroyed with the server
// after the inner server stopped. Per-connection loop counters live in the
// connection objects.
#pragma once

#include <mutex>

#include "websockets/server/qirWebSocket_Server.h"
#include "websockets/server/qirWebSocket_Server_HTTP2.h"
#include "websockets/server/qirWebSocket_Server_HTTPLoop.h"
#include "websockets/server/qirWebSocket_Server_HTTPPipeline.h"

namespace qir {

class TqirWSHTTPServerDispatch : public TqirWSHTTPReadLoop, public TqirWSHTTPPipeline {
 public:
  explicit TqirWSHTTPServerDispatch(TqirWSHTTPServer& aServer);
  ~TqirWSHTTPServerDispatch() override;
  // The pipeline of a server (for settings the server does not publish itself).
  static TqirWSHTTPPipeline& PipelineOf(TqirWSHTTPServer& aServer) { return *aServer.FDispatch; }

 protected:
  // Read loop.
  TLoopSettings LoopSettings() override;
  bool LoopDestroying() override;
  TLoopConnection LoopConnectionState(plat::ServerContext& AContext) override;
  TqirWSHTTPReadCounters& LoopCounters(plat::ServerContext& AContext) override;
  int LoopIdleWait(plat::ServerContext& AContext, TLoopConnection aState, const TLoopSettings& s) override;
  bool LoopAwaitCloseAnswer(plat::ServerContext& AContext) override;
  void LoopSetTransport(plat::ServerContext& AContext, TwsTransport aTransport) override;
  void LoopSetHeaders(plat::ServerContext& AContext, THeaderLines aHeaders) override;
  void LoopSetHeadText(plat::ServerContext& AContext, std::string_view aText) override;
  void LoopFlushAndPing(plat::ServerContext& AContext) override;
  void LoopReadData(plat::ServerContext& AContext) override;
  void LoopCloseIdle(plat::ServerContext& AContext) override;
  void LoopDisconnectAndFree(plat::ServerContext& AContext) override;
  void LoopError(plat::ServerContext& AContext, const std::string& aMessage) override;
  bool LoopUpgradeAllowed(plat::ServerContext& AContext, const THeaderLines& aHeaders) override;
  void LoopSessionRequest(plat::ServerContext& AContext, const THeaderLines& aHeaders) override;
  void LoopXHRRequest(plat::ServerContext& AContext, const THeaderLines& aHeaders) override;
  void LoopProtocolRequest(plat::ServerContext& AContext, const THeaderLines& aHeaders) override;
  bool LoopOAuth2ProcessHTTP(plat::ServerContext& AContext, const THeaderLines& aHeaders) override;
  bool LoopOAuth2ProviderProcessHTTP(plat::ServerContext& AContext, const THeaderLines& aHeaders) override;
  bool LoopStartHTTP2(plat::ServerContext& AContext) override;
  bool LoopBuiltInFiles(plat::ServerContext& AContext, const std::string& aGetLine) override;
  bool LoopMayBeBuiltIn(std::string_view aGetLine) override;
  bool LoopFlashPolicy(plat::ServerContext& AContext) override;
  bool LoopEventStream(plat::ServerContext& AContext, const THeaderLines& aHeaders) override;
  void LoopExecuteHTTP(plat::ServerContext& AContext) override;
  bool LoopUnknownProtocol(plat::ServerContext& AContext) override;

  // Pipeline.
  const TqirWSAuthenticationServer_Options& PipelineAuthentication() override { return FServer.Authentication; }
  bool PipelineSSL() override { return FServer.SSL.load(); }
  std::string PipelineSoftware() override { return FServer.Options.Software; }
  std::string PipelineDocumentRoot() override { return FServer.DocumentRoot(); }
  std::string PipelineCharset() override;
  TqirWSConnectionPtr PipelineConnection(plat::ServerContext& AContext) override;
  std::string AltSvcLine(plat::ServerContext& AContext) override;
  bool DoReceiveBody(plat::ServerContext& /*AContext*/, plat::HttpRequestInfo& ARequestInfo,
                     plat::HttpResponseInfo& AResponseInfo) override {
    return FServer.DoHTTPUploadDecode(ARequestInfo, AResponseInfo);
  }
  bool DoAPIHTTPRequest(const std::string& aMethod, const std::string& aDocument, const std::string& aQueryParams,
                        const std::string& aContent, const plat::HeaderList& aRawHeaders,
                        plat::HttpRequestInfo& aRequest, TqirWSHTTPAPIResponse& aResponse) override;
  void DoAuthenticate(plat::ServerContext& AContext, const std::string& aUser, const std::string& aPassword,
                      bool& Authenticated) override;
  bool IsAuthenticatedAs(plat::ServerContext& AContext, TwsAuthentication aType) override;
  bool IsOAuth2Unauthorized(plat::ServerContext& AContext) override;
  bool IsOAuth2ProviderUnauthorized(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo,
                                    plat::HttpResponseInfo& AResponseInfo) override;
  bool IsJWTUnauthorized(plat::ServerContext& AContext) override;
  bool IsBearerTokenValid(plat::ServerContext& AContext, TwsAuthentication aType, const std::string& aToken) override;
  bool DoUnknownAuthentication(plat::ServerContext& AContext, const std::string& AuthType, const std::string& AuthData,
                               std::string& aUser, std::string& aPassword) override;

 private:
  TqirWSConnectionServerPtr Conn(plat::ServerContext& AContext) {
    return TqirWSHTTPServer::ContextConnection(AContext);
  }

  // HTTP/2 streams (qirWebSocket_Server_HTTP2.cpp).
  friend class TqirWSHTTPServer;
  // aTurn: what the connection's own reader serves after its read step.
  // The task it queues takes over AContext and c.
  void DoHTTP2Request(std::shared_ptr<plat::ServerContext> AContext, TqirWSConnectionServerPtr c,
                      TqirHTTP2RequestData& aRequest, TqirHTTP2StreamRunner::Turn& aTurn);
  // After a read step of the connection's own reader: serves what it held.
  void ServeHeldHTTP2(TqirHTTP2StreamRunner::Turn& aTurn);
  // After a read step that threw: lets go of what it held.
  void DropHeldHTTP2(TqirHTTP2StreamRunner::Turn& aTurn);
  // The request object of a stream, all but its body and parameters.
  void PrepareHTTP2Request(const plat::ServerContext& AContext, TqirWSConnectionServer& c,
                           const TqirHTTP2RequestData& r, std::string_view method, std::string_view path,
                           std::string line, plat::HttpRequestInfo& rq);
  // Serves it and answers on its stream (500 when it throws), then the
  // pushes it promised. aInline: on the connection's reading thread.
  void RunHTTP2Stream(plat::ServerContext& AContext, const TqirWSConnectionServerPtr& c, TqirHTTP2RequestData& r,
                      plat::HttpRequestInfo& rq, bool aInline);
  void ServeHTTP2Stream(plat::ServerContext& AContext, const TqirWSConnectionServerPtr& c,
                        TqirHTTP2RequestData& aRequest, plat::HttpRequestInfo& rq, bool aInline);
  // An HTTP/2 connection waiting for bytes: its idle and stall time-outs
  // (it may close); the ms to wait before looking again (-1: none).
  int HTTP2IdleWait(plat::ServerContext& AContext, TqirWSConnectionServer& c);
  // Queues a task of a stream on the pool or the runner; false when full.
  // On the connection's own reader the runner may hold it for the reader
  // (aTurn) instead.
  // aCancel: the task's work record's flag, kept with the task until it
  // ran or went.
  bool QueueHTTP2Task(plat::ServerContext& AContext, TqirWSConnectionServer& c, TqirHTTP2StreamRunner::TCancel aCancel,
                      std::function<void()> task, TqirHTTP2StreamRunner::Turn* aTurn = nullptr);
  // Writes the connection's gathered replies once the worker's run of its
  // tasks ends (at once outside the runner).
  static void FlushAfter(TqirWSConnectionServerPtr c);
  std::unique_ptr<TqirWSHTTP2ServerState> FHTTP2;

  TqirWSHTTPServer& FServer;
};

}  // namespace qir
