// The WebSocket and HTTP server (TqirWSHTTPServer): the server component
// over the HTTP engine. Its read loop and request pipeline are bound to it
// in qirWebSocket_Server_HTTP.h.
#pragma once

#include "websockets/server/qirWebSocket_Server.h"
#include "websockets/core/protocol/qirBase_ReadMostly.h"

namespace qir {

class TqirWSHTTPServerDispatch;

using TqirWSHTTP2BeforeAsyncRequestEvent =
    std::function<void(const TqirWSConnectionPtr& Connection, const plat::HttpRequestInfo& ARequestInfo, bool& Async)>;

// WebSocket and HTTP server: its read loop classifies the first request of
// a connection (upgrade, library paths, HTTP/1.x, ...) and hands HTTP/1.x to
// the engine, whose requests pass the request pipeline before OnCommandGet
// (qirWebSocket_Server_HTTP.h).
class TqirWSHTTPServer : public TqirWSServer_Indy_Base {
 public:
  TqirWSHTTPServer();
  ~TqirWSHTTPServer() override;

  plat::HttpServer& HTTPServer() { return FHTTPServer; }
  bool KeepAlive() { return FHTTPServer.options().keep_alive; }
  void SetKeepAlive(bool v) { FHTTPServer.options().keep_alive = v; }
  bool AutoStartSession() { return FHTTPServer.options().auto_start_session; }
  void SetAutoStartSession(bool v) { FHTTPServer.options().auto_start_session = v; }
  bool SessionState() { return FHTTPServer.options().session_state; }
  void SetSessionState(bool v) { FHTTPServer.options().session_state = v; }
  // Milliseconds.
  int64_t SessionTimeOut() { return FHTTPServer.options().session_timeout.count(); }
  void SetSessionTimeOut(int64_t ms) { FHTTPServer.options().session_timeout = std::chrono::milliseconds(ms); }
  bool ParseParams() { return FHTTPServer.options().parse_params; }
  void SetParseParams(bool v) { FHTTPServer.options().parse_params = v; }
  // Read back without one trailing "/" or "\".
  std::string DocumentRoot();
  void SetDocumentRoot(std::string v);
  void SetOnCommandGet(plat::HttpServerOptions::CommandEvent h);
  void SetOnCommandOther(plat::HttpServerOptions::CommandEvent h);
  void SetOnBeforeCommand(TqirHTTPBeforeCommandEvent h);
  // Links pushed (HTTP/2 PUSH_PROMISE) with the answers to GET requests for
  // that path, when the client allows push.
  void PushPromiseAddPreLoadLinks(const std::string& aPathMatch, const std::vector<std::string>& aLinks);
  void PushPromiseRemovePreLoadLinks(const std::string& aPathMatch);
  // Asked on the connection's thread for every HTTP/2 request before it is
  // handed to a worker; Async starts true. A handler that never waits
  // (answers from memory or a local file) sets it false: the request is
  // then served on the connection's thread, without a hand-off. A handler
  // that waits (a relay, a slow store) must leave it true, or it holds up
  // every stream of its connection.
  void SetOnHTTP2BeforeAsyncRequest(TqirWSHTTP2BeforeAsyncRequestEvent h);
  // Sessions (SessionState on). OnCreateSession may return a session object
  // of its own (null: the default one); OnInvalidSession sees a request
  // naming a session that does not exist (any more) and may stop it by
  // clearing go_on; OnSessionStart and OnSessionEnd see every session begin
  // and end (expiry, eviction, renewal of its id, stop).
  void SetOnCreateSession(std::function<plat::HttpSessionPtr(plat::HttpRequestInfo&)> h);
  void SetOnInvalidSession(std::function<void(plat::HttpRequestInfo&, plat::HttpResponseInfo&, bool& go_on)> h);
  void SetOnSessionStart(plat::HttpSessionList::Event h);
  void SetOnSessionEnd(plat::HttpSessionList::Event h);

  std::string Charset;
  std::atomic<int> ReadEmptySource{0};
  std::atomic<int> ReadStartSSL{10};
  // Milliseconds a connection may stay silent before its first request;
  // <= 0: no limit.
  std::atomic<int> FirstRequestTimeOut{30000};

  // ---- multipart uploads into files (qirWebSocket_Server_Upload.h) -----
  void SetOnHTTPUploadBeforeSaveFile(TqirWSHTTPUploadBeforeSaveFileEvent h);
  void SetOnHTTPUploadAfterSaveFile(TqirWSHTTPUploadAfterSaveFileEvent h);
  void SetOnHTTPUploadReadInput(TqirWSHTTPUploadReadInputEvent h);
  // HTTP/2 body-stream hooks, called by the stream reader.
  std::shared_ptr<plat::PostStream> DoHTTP2CreatePostStream(const THeaderLines& aHeaders);
  void DoHTTP2DonePostStream(const THeaderLines& aHeaders, const std::shared_ptr<plat::PostStream>& aStream);
  // Splits a body that went into a file into saved files and fields
  // (RemoveBoundaries), before the request is served. False when the body
  // was refused: the answer is then set (400, 413 or 500, the reason as
  // text) and nothing of it was saved.
  bool DoHTTPUploadDecode(plat::HttpRequestInfo& ARequestInfo, plat::HttpResponseInfo& AResponseInfo);

 protected:
  plat::TcpServer& GetInnerServer() override { return FHTTPServer.tcp(); }
  // HTTP/1.x body-stream hooks of the engine, and the event relays.
  virtual std::shared_ptr<plat::PostStream> DoCreatePostStream(plat::ServerContext& AContext,
                                                               const plat::HeaderList& AHeaders);
  virtual void DoDoneWithPostStream(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo);
  virtual void DoHTTPUploadBeforeSaveFile(std::string& aFileName, std::string& aFilePath);
  virtual void DoHTTPUploadAfterSaveFile(const std::string& aFileName, const std::string& aFilePath);
  virtual void DoHTTPUploadReadInput(const std::string& aName, const std::string& aValue);
  // The engine's settings are set before it listens: its connection threads
  // read them without a lock.
  void DoInnerStart() override {
    FHTTPServer.options().server_software = Options.Software;
    FHTTPServer.start();
  }
  void DoInnerStop() override { FHTTPServer.stop(); }
  void DoServerExecute(plat::ServerContext& AContext) override;
  void DoServerDisconnect(plat::ServerContext& AContext) override;
  bool EngineSteps() const override { return true; }

 private:
  friend class TqirWSHTTPServerDispatch;

using TqirWSHTTP2BeforeAsyncRequestEvent =
    std::function<void(const TqirWSConnectionPtr& Connection, const plat::HttpRequestInfo& ARequestInfo, bool& Async)>;
  plat::HttpServer FHTTPServer;
  // Read by every request without a lock.
  struct RootSettings {
    std::string FDocumentRoot;  // without one trailing "/" or "\"
    TqirWSHTTP2BeforeAsyncRequestEvent FOnHTTP2BeforeAsyncRequest;
  };
  TqirReadMostly<RootSettings> rootSettings_;
  // Shared with the engine's hooks, which the session list may call after
  // this object is gone.
  struct SessionEvents {
    std::function<plat::HttpSessionPtr(plat::HttpRequestInfo&)> FOnCreateSession;
    std::function<void(plat::HttpRequestInfo&, plat::HttpResponseInfo&, bool&)> FOnInvalidSession;
    plat::HttpSessionList::Event FOnSessionStart, FOnSessionEnd;
  };
  std::shared_ptr<TqirReadMostly<SessionEvents>> sessionEvents_ = std::make_shared<TqirReadMostly<SessionEvents>>();
  void BindSessionEvents();
  std::unique_ptr<TqirWSHTTPServerDispatch> FDispatch;
  void BindUploadHooks();
  std::shared_ptr<plat::PostStream> CreateUploadStream(const std::string& aContentType,
                                                       const std::string& aContentLength);
  void DoneUploadStream(plat::PostStream* aStream);
  TqirWSHTTPUploadHandlers FUpload;
};

class TqirWebSocketHTTPServer : public TqirWSHTTPServer {
 public:
  ~TqirWebSocketHTTPServer() override;
};

}  // namespace qir
