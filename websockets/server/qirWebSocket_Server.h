// The library's server components over the platform TCP server.
//
//   TqirWebSocketServer server;
//   server.SetPort(9999);
//   server.SetNotifyEvents(TwsNotifyEvent::neNoSync);
//   server.SetOnMessage([](const TqirWSConnectionPtr& c, const std::string& t) { c->WriteData(t); });
//   server.SetActive(true);                  // throws: port in use, bad certificate
//   ...
//   server.Start(); server.Stop(); server.ReStart();   // on threads of their own
//
// Each accepted connection gets a TqirWSConnectionServer in its context's data
// slot and runs the read loop (DoServerExecute) on its own thread. Timers of
// the component base keep the server alive: heartbeat pings, the heartbeat
// time-out, the parked-connection release and the watchdog, which restarts a
// stopped server and may check it through a monitor connection.
//
// Lifetime: the component owns its inner server, its option objects, its
// timers and its start/stop threads; the destructor stops the server, joins
// those threads and frees the timers. A subclass that overrides hooks or
// keeps state its handlers use calls DestroyServer() first in its own
// destructor, so no connection thread runs into a half-destroyed object.
// Connections are shared (see the lifetime model in qirBase_Classes.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/HttpServer.h"
#include "platform/net/TcpServer.h"
#include "websockets/core/websocket/qirWebSocket_Component_Server.h"
#include "websockets/core/clients/qirWebSocket_LoadBalancer_Client.h"
#include "websockets/server/qirWebSocket_Server_Connection.h"
#include "websockets/server/qirWebSocket_Server_Fallbacks.h"
#include "websockets/server/qirWebSocket_Server_Groups.h"
#include "websockets/server/qirWebSocket_Server_HTTPPipeline.h"
#include "websockets/server/qirWebSocket_Server_Options.h"
#include "websockets/server/qirWebSocket_Server_Upload.h"

namespace qir {

using TNotifyEvent = std::function<void(void* Sender)>;
using TqirWSOnTCPConnect = std::function<void(const TqirWSConnectionPtr& Connection, bool& Accept)>;
using TqirWSOnBeforeHeartBeatEvent =
    std::function<void(void* Sender, const TqirWSConnectionPtr& Connection, bool& Handled)>;
using TqirWSSSLALPNSelectEvent =
    std::function<void(void* Sender, const std::vector<std::string>& aProtocols, std::string& aProtocol)>;
using TqirWSSSLVerifyPeerEvent = std::function<void(void* Sender, const plat::TlsVerifyInfo& Certificate, bool AOk,
                                                    int ADepth, int AError, bool& Accept)>;
// The server needs a TLS handler: a server context supplied here is used as
// it is (SSLOptions and OnSSLAfterCreateHandler do not apply to it).
using TqirWSSSLGetHandlerEvent =
    std::function<void(void* Sender, TwsSSLHandler aType, std::shared_ptr<plat::TlsContext>& aSSLHandler)>;
// A handler may replace the TLS options the server built before they are used.
using TqirWSSSLAfterCreateHandlerEvent =
    std::function<void(void* Sender, TwsSSLHandler aType, plat::TlsOptions& aOptions)>;

class TqirWSServer_Indy_Base;

// One-shot thread that starts, stops or restarts a server off its caller's
// thread. The server owns these threads and joins them in its destructor.
class TServerThread {
 public:
  static void Start(TqirWSServer_Indy_Base& aServer);
  static void Stop(TqirWSServer_Indy_Base& aServer);
  static void ReStart(TqirWSServer_Indy_Base& aServer);
};

class TqirWSServer_Indy_Base : public TqirWSComponent_Server {
 public:
  // The connection object a context carries. Inside a TContextPass on this
  // thread it is the one looked up when the pass began (the slot is read
  // once per pass); elsewhere the slot is read.
  static TqirWSConnectionServerPtr ContextConnection(plat::ServerContext& AContext);
  // Empties the context's slot (and the pass's copy of it).
  static void DetachContext(plat::ServerContext& AContext);
  // One pass (or the disconnect step) of a context on its own thread.
  class TContextPass {
   public:
    explicit TContextPass(plat::ServerContext& AContext);
    ~TContextPass();
    TContextPass(const TContextPass&) = delete;
    TContextPass& operator=(const TContextPass&) = delete;

   private:
    friend class TqirWSServer_Indy_Base;
    plat::ServerContext* context_;
    TqirWSConnectionPtr connection_;
    TContextPass* outer_;
    // The connection's message events in this pass use connection_.
    TqirWSConnection::TSelfScope self_;
  };

  TqirWSServer_Indy_Base();
  ~TqirWSServer_Indy_Base() override;

  // Bytes the connections hold in messages being read now
  // (Options.MaxMessageMemory bounds it).
  uint64_t MessageMemoryInUse() const { return messageMemory_->Used(); }

  // ---- activation -------------------------------------------------------
  bool Active();
  // Starts or stops listening and the timers; throws what the inner server
  // raises (binding in use, unreadable certificate or key).
  void SetActive(bool Value);
  // On threads of their own; they return at once.
  void Start() { TServerThread::Start(*this); }
  void Stop() { TServerThread::Stop(*this); }
  void ReStart() { TServerThread::ReStart(*this); }
  // How long a restart waits for the stop before it gives up (ms).
  std::atomic<int> ReStartWaitLimit{30000};

  // ---- inner server properties -----------------------------------------
  uint16_t Port();
  void SetPort(int aPort);
  // Listening addresses; none: every interface on Port.
  std::vector<plat::ServerBinding>& Bindings();
  int MaxConnections();
  void SetMaxConnections(int n);
  // Descriptors left free for the rest of the process: the endpoint stops
  // accepting short of them (plat::TcpServerOptions::descriptor_reserve).
  int DescriptorReserve();
  void SetDescriptorReserve(int n);
  // The bindings listening now (ports resolved), while active.
  std::vector<plat::ServerBinding> ActiveBindings();

  // ---- sending ----------------------------------------------------------
  void Broadcast(const std::string& aMessage, const std::string& aChannel = "", const std::string& aProtocol = "",
                 const std::string& Exclude = "", const std::string& Include = "");
  void Broadcast(plat::MemoryStream& aStream, const std::string& aChannel = "", const std::string& aProtocol = "",
                 const std::string& Exclude = "", const std::string& Include = "", int32_t aSize = 0,
                 TwsStreaming aStreaming = TwsStreaming::stmNone);
  bool WriteData(const std::string& aGuid, const std::string& aMessage);
  bool WriteData(const std::string& aGuid, plat::MemoryStream& aStream, int32_t aSize = 0,
                 TwsStreaming aStreaming = TwsStreaming::stmNone);
  void Ping(const std::string& aText = "") { DoPing(aText); }
  void DisconnectAll();

  // ---- connections --------------------------------------------------------
  TqirWSConnectionServerPtr GetConnectionByGuid(const std::string& aGuid);
  TqirWSConnectionServerPtr GetConnectionByIndex(int Index);
  int Count();
  // The live connection objects (contexts without one are skipped).
  std::vector<TqirWSConnectionServerPtr> Connections();

  // The handler every connection's authentication event is bound to while
  // Authentication.Enabled: AuthUsers, then OnAuthentication.
  void OnServerAuthenticationEvent(const TqirWSConnectionPtr& Connection, const std::string& aUser,
                                   const std::string& aPassword, bool& Authenticated);

  // ---- session ids and groups (qirWebSocket_Server_Fallbacks.cpp) ---------
  void AddSessionID(const std::string& aSessionID, const std::string& aUser, const std::string& aPassword);
  bool IsSessionID(const std::string& aSessionID);
  bool GetSessionCredentials(const std::string& aSessionID, std::string& aUser, std::string& aPassword);
  void DeleteSessionID(const std::string& aSessionID);
  // "/qir/auth/session/ID": takes the id's line (once) into the connection.
  bool AuthenticateSession(const TqirWSConnectionServerPtr& Connection, const std::string& aURI);
  TqirWSServerGroups& Groups();

  // ---- options (setters copy) --------------------------------------------
  TqirWSOptionsServer Options;
  TqirWSSecurity_Options SecurityOptions;
  TqirWSQueueServer_Options QueueOptions;
  TqirWSSSL_Options SSLOptions;
  TqirWSHTTP2Server_Options HTTP2Options;
  TqirWSThreadPool_Options ThreadPoolOptions;
  TqirWSIOHandler_Options IOHandlerOptions;
  TqirWSAuthenticationServer_Options Authentication;
  TqirWSFallBack_Options FallBack;
  TqirWSLoadBalancerServer_Options LoadBalancer;
  TqirHTTPUploadFilesServer HTTPUploadFiles;
  TqirWSThrottle Throttle;
  void SetOptions(const TqirWSOptionsServer& v) { Options.Assign(v); }
  void SetSecurityOptions(const TqirWSSecurity_Options& v) { SecurityOptions.Assign(v); }
  void SetQueueOptions(const TqirWSQueueServer_Options& v) { QueueOptions.Assign(v); }
  void SetSSLOptions(const TqirWSSSL_Options& v) { SSLOptions.Assign(v); }
  void SetHTTP2Options(const TqirWSHTTP2Server_Options& v) { HTTP2Options.Assign(v); }
  void SetThreadPoolOptions(const TqirWSThreadPool_Options& v) { ThreadPoolOptions.Assign(v); }
  void SetIOHandlerOptions(const TqirWSIOHandler_Options& v) { IOHandlerOptions.Assign(v); }
  void SetAuthentication(const TqirWSAuthenticationServer_Options& v) { Authentication.Assign(v); }
  void SetFallBack(const TqirWSFallBack_Options& v) { FallBack.Assign(v); }
  void SetLoadBalancer(const TqirWSLoadBalancerServer_Options& v) { LoadBalancer.Assign(v); }
  void SetThrottle(const TqirWSThrottle& v) { Throttle.Assign(v); }

  std::atomic<bool> SSL{false};
  std::atomic<bool> UseNagle{false};
  std::atomic<bool> ThreadPool{false};
  // Bound of the first read of a new connection.
  std::atomic<int64_t> MaxReadBufferSize{1024000};
  TwsServerType ServerType() const { return FServerType; }
  // 32 hex digits made at each start; empty while stopped.
  std::string WatchDogMonitorSecret();

  // ---- events -----------------------------------------------------------
  void SetOnStartup(TNotifyEvent h);
  void SetOnShutdown(TNotifyEvent h);
  void SetOnTCPConnect(TqirWSOnTCPConnect h);
  void SetOnBeforeHeartBeat(TqirWSOnBeforeHeartBeatEvent h);
  void SetOnAuthentication(TqirWSAuthenticationEvent h);
  void SetOnUnknownAuthentication(TqirWSUnknownAuthenticationEvent h);
  void SetOnSSLGetHandler(TqirWSSSLGetHandlerEvent h);
  void SetOnSSLAfterCreateHandler(TqirWSSSLAfterCreateHandlerEvent h);
  void SetOnSSLALPNSelect(TqirWSSSLALPNSelectEvent h);
  void SetOnSSLVerifyPeer(TqirWSSSLVerifyPeerEvent h);

 protected:
  friend class TServerThread;
  friend class TqirWSConnectionServer;

  // The inner server: created by the subclass with the component, its hooks
  // bound to the Do* operations below.
  virtual plat::TcpServer& GetInnerServer() = 0;
  virtual void DoInnerStart() { GetInnerServer().start(); }
  // Whether this server's read loop runs as engine steps (iohIOCP).
  virtual bool EngineSteps() const { return false; }
  virtual void DoInnerStop() { GetInnerServer().stop(); }
  void BindInnerServer(plat::TcpServerOptions& o);

  // Framework hooks, on the connection's thread.
  virtual void DoServerConnect(plat::ServerContext& AContext);
  virtual void DoServerExecute(plat::ServerContext& AContext) = 0;
  virtual void DoServerDisconnect(plat::ServerContext& AContext);
  virtual void DoServerException(plat::ServerContext& AContext, const std::exception& E);
  virtual void DoServerStartup();
  virtual void DoServerShutdown();
  // Whether a connection accepted on aPort speaks TLS.
  virtual bool DoQuerySSLPort(int aPort);

  // Connection relays. Messages keep the reference the connection raised
  // them with (no copy per message).
  virtual void DoServerMessage(const TqirWSConnectionPtr& Connection, const std::string& aText);
  virtual void DoServerBinary(const TqirWSConnectionPtr& Connection, plat::MemoryStream& aData);
  virtual void DoServerFragmented(const TqirWSConnectionServerPtr& Connection, plat::MemoryStream& aData,
                                  TOpcode aOpCode, bool aContinuation);
  // The connection reports state 1: handshake done.
  virtual void DoServerUpdate(const TqirWSConnectionServerPtr& Connection, int32_t aType);

  // TLS.
  virtual void DoPrepareIOHandler();
  virtual std::string DoSSLALPNSelect(const std::vector<std::string>& aProtocols);
  // With SSL and SSLOptions.OpenSSL_Options.ECDHE: the TLS context in use
  // keys only by elliptic-curve Diffie-Hellman where no list says otherwise
  // (groups X25519, P-256, X448, P-521, P-384 unless CurveList is set; the
  // cipher list "EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH" unless
  // CipherList is set). Runs when listening begins, before any accept.
  virtual void DoSSLECDHE();

  // Start and stop.
  virtual void DoAfterStart();
  virtual void DoAfterStop();
  // Stops the server and its threads and timers for good; the most derived
  // destructor calls it first (idempotent).
  void DestroyServer();

  // Sending and heartbeat.
  enum class TBroadcastKind { Text, Binary, Ping };
  virtual void DoBroadcast(const std::string& aText, plat::MemoryStream* aStream, TwsStreaming aStreaming,
                           int32_t aSize, const std::string& Include, const std::string& Exclude,
                           const std::string& aProtocol, const std::string& aChannel, TBroadcastKind aKind);
  virtual void DoPing(const std::string& aText);
  // Pings one connection of an hbtOnlyIfNoMsgRcvInterval heartbeat when due;
  // answers the milliseconds until the next one may be due (-1: none).
  virtual int DoConnectionPing(const TqirWSConnectionServerPtr& Connection);

  // Timers of the component base.
  void OnHeartBeatEvent() override;
  void OnHeartBeatExceptionEvent(const std::exception& E) override;
  void OnHeartBeatTimeoutEvent() override;
  void OnHeartBeatTimeoutExceptionEvent(const std::exception& E) override;
  void OnWatchDogEvent() override;
  void OnWatchDogExceptionEvent(const std::exception& E) override;
  // Connects to the server itself; false when that failed.
  virtual bool DoWatchDogMonitor();

  // Read-loop helpers shared with the HTTP server.
  virtual void DoCloseConnection(const TqirWSConnectionServerPtr& Connection);
  virtual void DoDisconnectAndFree(plat::ServerContext& AContext);
  // Built-in files (qirWebSocket_Server_BuiltIn.h) for a request line
  // ("GET /qirWebSockets.js HTTP/1.1"; HTTP/2: method, path and " HTTP/2")
  // on aStreamIdentifier (0 on HTTP/1.x). True when the request was
  // answered or counts as answered; with aNotFound an unknown file answers
  // 404, without it the request is left to later handlers.
  virtual bool DoBuiltInFiles(const TqirWSConnectionServerPtr& Connection, const std::string& aRequestLine,
                              int32_t aStreamIdentifier, bool aNotFound);
  // Answers the files named (comma list) with their placeholders filled, or
  // 404 (aNotFound) when none of them exists; closes an HTTP connection.
  virtual bool WriteBuiltInFile(const TqirWSConnectionServerPtr& Connection, const std::string& aFileNames,
                                const std::string& aContentType, int32_t aStreamIdentifier, bool aNotFound);
  // Fallback transports (qirWebSocket_Server_Fallbacks.cpp).
  virtual void DoXHRRequest(const TqirWSConnectionServerPtr& Connection);
  virtual void DoProtocolRequest(const TqirWSConnectionServerPtr& Connection);
  virtual void DoSessionRequest(const TqirWSConnectionServerPtr& Connection);
  virtual bool DoFlashPolicy(const TqirWSConnectionServerPtr& Connection);
  virtual bool DoOpenEventStream(const TqirWSConnectionServerPtr& Connection);
  // A session-request connection that authenticated gets its id listed.
  void DoSessionAuthenticated(const TqirWSConnectionPtr& Connection, const std::string& aUser,
                              const std::string& aPassword);
  // The application's OnUnknownAuthentication (empty when none).
  TqirWSUnknownAuthenticationEvent UnknownAuthenticationHandler() { return Handler(FOnUnknownAuthentication); }
  // The upgrade authentication chain; stores and answers Authenticated.
  bool DoUpgradeAuthentication(const TqirWSConnectionServerPtr& Connection, const THeaderLines& Headers);
  // An event stream or raw protocol connection passes the same chain before
  // it is opened: true when authentication is off, the connection internal
  // or already authenticated, or the chain accepts it.
  bool FallbackAuthenticated(const TqirWSConnectionServerPtr& Connection, const THeaderLines& Headers);
  // The answer to a refused event stream.
  static constexpr const char* kEventStreamRefused =
      "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

  // Takes the connection out of every server group.
  virtual void LeaveGroups(const TqirWSConnectionServerPtr& Connection);
  // Leaves the connection's groups and marks it disconnected, then the
  // component's disconnect notification. Shared by both servers.
  void DisconnectStep(plat::ServerContext& AContext);

  TwsServerType FServerType = TwsServerType::wsTCP;
  std::atomic<bool> FDisconnecting{false};

 private:
  void SpawnServerThread(std::function<void()> body);
  void ReapServerThreadsLocked();
  void JoinServerThreads();
  void RunServerThread(const std::string& aMethod);
  void RestartBody();

  std::mutex threadsMu_;
  std::list<std::thread> serverThreads_;
  std::vector<std::thread::id> finishedThreads_;
  bool joiningThreads_ = false;
  std::condition_variable threadsCv_;
  std::atomic<bool> destroyed_{false};

  std::mutex activeMu_;  // serialises SetActive
  // A restart waits here for the stop. Not activeMu_: a slow stop holds that
  // one, and the wait must be able to time out meanwhile.
  std::mutex activeWaitMu_;
  std::condition_variable activeCv_;
  void NotifyActiveChanged();

  mutable std::mutex secretMu_;
  std::string FWatchDogMonitorSecret;

  // Options.Software as the text every new connection shares; made again
  // when the option changes.
  std::shared_ptr<const std::string> SharedSoftware();
  std::atomic<std::shared_ptr<const std::string>> software_;

  // Shared by every connection: bytes held in messages being read.
  std::shared_ptr<TqirMessageMemory> messageMemory_ = std::make_shared<TqirMessageMemory>(kqirDefaultMaxMessageMemory);

 protected:
  // Shared by every connection: bytes held in answers being written
  // (Options.MaxAnswerMemory).
  std::shared_ptr<plat::ReplyMemory> replyMemory_ = std::make_shared<plat::ReplyMemory>(kqirDefaultMaxAnswerMemory);

 private:

  TqirWSSessionIDList FSessionIDList;  // numbered lock 1
  TqirWSServerGroups FGroups;

  std::mutex handlersMu_;
  TNotifyEvent FOnStartup, FOnShutdown;
  TqirWSOnTCPConnect FOnTCPConnect;
  TqirWSOnBeforeHeartBeatEvent FOnBeforeHeartBeat;
  TqirWSAuthenticationEvent FOnAuthentication;
  TqirWSUnknownAuthenticationEvent FOnUnknownAuthentication;
  TqirWSSSLGetHandlerEvent FOnSSLGetHandler;
  TqirWSSSLAfterCreateHandlerEvent FOnSSLAfterCreateHandler;
  TqirWSSSLALPNSelectEvent FOnSSLALPNSelect;
  TqirWSSSLVerifyPeerEvent FOnSSLVerifyPeer;
  template <class H>
  H Handler(const H& h) {
    std::lock_guard<std::mutex> g(handlersMu_);
    return h;
  }

  // ---- load-balancer link (qirWebSocket_Server_LoadBalancer.cpp) ---------
 public:
  // The link to the balancer, created on first use. With LoadBalancer.Enabled
  // it is switched on when the server listens and off when it stops.
  TqirWSLoadBalancerClient& ClientLoadBalancer();
  void SetOnLoadBalancerConnect(TqirWSConnectEvent h);
  void SetOnLoadBalancerDisconnect(TqirWSDisconnectEvent h);
  void SetOnLoadBalancerError(TqirWSLoadBalancerErrorEvent h);
  // With the link up the balancer hears of each connection that opens or
  // closes.
  void DoNotifyConnect(const TqirWSConnectionPtr& c) override;
  void DoNotifyDisconnect(const TqirWSConnectionPtr& c) override;
  using TqirWSComponent_Server::DoNotifyDisconnect;

 protected:
  virtual void OnLoadBalancerConnectEvent(const TqirWSConnectionPtr& Connection);
  virtual void OnLoadBalancerDisconnectEvent(const TqirWSConnectionPtr& Connection, int32_t aCode);
  virtual void OnLoadBalancerErrorEvent(const std::string& aError);
  virtual void OnLoadBalancerExceptionEvent(const std::exception& E);
  virtual std::string GetLoadBalancerConnectionMessage(const TqirWSConnectionServerPtr& Connection, bool aActive);
  // The announcements, in this order, each time the link connects.
  virtual void DoLoadBalancerServerData();
  virtual void DoLoadBalancerBindings();
  virtual void DoLoadBalancerConnections();
  virtual void DoLoadBalancerReady();
  // The balancer's requests, run on this server only. The writes answer
  // whether the local connection took the message.
  virtual bool OnLoadBalancerWriteText(const std::string& aGuid, const std::string& aText);
  virtual bool OnLoadBalancerWriteBinary(const std::string& aGuid, plat::MemoryStream& aStream);
  virtual void OnLoadBalancerBroadcastText(const std::string& aText, const std::string& aChannel,
                                           const std::string& aProtocol, const std::string& aExclude,
                                           const std::string& aInclude);
  virtual void OnLoadBalancerBroadcastBinary(plat::MemoryStream& aStream, const std::string& aChannel,
                                             const std::string& aProtocol, const std::string& aExclude,
                                             const std::string& aInclude, int32_t aSize, TwsStreaming aStreaming);
  // Sends and broadcasts handed to the link: false when the link is not up
  // or refused them (the caller then stays local).
  bool LoadBalancerBroadcast(const std::string& aMessage, const std::string& aChannel, const std::string& aProtocol,
                             const std::string& Exclude, const std::string& Include);
  bool LoadBalancerBroadcast(const plat::MemoryStream& aStream, const std::string& aChannel,
                             const std::string& aProtocol, const std::string& Exclude, const std::string& Include,
                             int32_t aSize, TwsStreaming aStreaming);
  bool LoadBalancerWriteData(const std::string& aGuid, const std::string& aMessage);
  bool LoadBalancerWriteData(const std::string& aGuid, const plat::MemoryStream& aStream, int32_t aSize,
                             TwsStreaming aStreaming);
  // Switches the link on (on a thread of its own) and off; the last frees it.
  void DoLoadBalancerStart();
  void DoLoadBalancerStop();
  void FreeLoadBalancer();

 private:
  struct TLoadBalancerState;
  TLoadBalancerState& LoadBalancerState();
  void LoadBalancerSend(const std::string& aText);
  void LoadBalancerConnection(const TqirWSConnectionPtr& c, bool aActive);
  std::once_flag lbOnce_;
  std::shared_ptr<TLoadBalancerState> lb_;
};

// WebSocket server: the read loop classifies the first request of a
// connection and then reads frames.
class TqirWSServer : public TqirWSServer_Indy_Base {
 public:
  TqirWSServer();
  ~TqirWSServer() override;

 protected:
  plat::TcpServer& GetInnerServer() override { return FTCPServer; }
  void DoServerExecute(plat::ServerContext& AContext) override;
  void DoServerDisconnect(plat::ServerContext& AContext) override;
  bool EngineSteps() const override { return true; }

 private:
  // Waits for more of a request while it grows (header block complete, the
  // buffer above MaxReadBufferSize or ReadTimeOut without new bytes end it;
  // a begun HTTP head waits up to kBegunHeadTimeOutMs for its end). On an
  // engine-driven connection nothing waits: false when a begun head is not
  // complete yet (its bytes stay for the next step).
  bool GatherRequest(plat::Connection& io);
  // Milliseconds the idle wait of one pass may last (-1: until data or a
  // disconnect).
  int IdleWait(const TqirWSConnectionServerPtr& Connection);
  // Waits for bytes up to IdleWait; a connection idle for kIdleTrimMs gives
  // back the buffers it keeps for reuse while it waits on.
  void WaitForInput(plat::Connection& io, const TqirWSConnectionServerPtr& Connection);
  static constexpr int kIdleTrimMs = 1000;

  plat::TcpServer FTCPServer;
};

class TqirWebSocketServer : public TqirWSServer {
 public:
  ~TqirWebSocketServer() override;
};

}  // namespace qir

// The WebSocket and HTTP server has a file of its own.
#include "websockets/server/qirWebSocket_Server_HTTPServer.h"
