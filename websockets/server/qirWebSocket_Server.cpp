/*
 * Starts, stops and restarts the server around an inner TCP server supplied by a subclass.
 * Requests through TServerThread run on short-lived threads and end in SetActive(), which sets the
 * inner server's options, starts or stops it, wakes those waiting for the change and then switches
 * the timers. The inner server calls back through the hooks set in BindInnerServer().
 * DestroyServer() must run while the inner server still exists: it bars new threads, joins the
 * running ones and only then stops the server.
 */
#include "websockets/server/qirWebSocket_Server.h"

#include "websockets/core/base/qirSocket_LogFile_Server.h"
#include "websockets/core/clients/qirWebSocket_Client.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/protocol/qirWebSocket_Const.h"
#include "websockets/server/qirWebSocket_Server_TLS.h"

// Server lifecycle: server threads, start and stop, TLS set-up, the watchdog
// and the handler setters. Connections and broadcast are in
// qirWebSocket_Server_Connections.cpp, the WebSocket read loop in
// qirWebSocket_Server_ReadLoop.cpp.

namespace qir {

namespace {

// Linux allows 15 characters plus the closing NUL in a thread name; "qirServerThread" uses exactly
// 15.
void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// ---------------------------------------------------------------- threads

void TServerThread::Start(TqirWSServer_Indy_Base& aServer) {
  // Returns at once; the start happens later on its own thread, and a failure there is reported
  // through DoNotifyException(), not to the caller. The server is captured by reference, so it has
  // to outlive the thread, which JoinServerThreads() sees to.
  aServer.SpawnServerThread([&aServer] { aServer.RunServerThread("start"); });
}
void TServerThread::Stop(TqirWSServer_Indy_Base& aServer) {
  aServer.SpawnServerThread([&aServer] { aServer.RunServerThread("stop"); });
}
void TServerThread::ReStart(TqirWSServer_Indy_Base& aServer) {
  aServer.SpawnServerThread([&aServer] { aServer.RunServerThread("restart"); });
}

void TqirWSServer_Indy_Base::SpawnServerThread(std::function<void()> body) {
  std::lock_guard<std::mutex> g(threadsMu_);
  if (joiningThreads_) return;  // the component is going away
  // Finished threads are collected on each new request, so the list does not grow with every start
  // and stop.
  ReapServerThreadsLocked();
  // The thread object is added while threadsMu_ is held, and the new thread needs that lock to
  // report its end. Its id therefore cannot appear in finishedThreads_ before its handle is in the
  // list.
  serverThreads_.emplace_back([this, body = std::move(body)] {
    NameThread("qirServerThread");
    try {
      body();
    } catch (...) {
      // RunServerThread reports its own failures; nothing may leave a thread.
    }
    std::lock_guard<std::mutex> g2(threadsMu_);
    finishedThreads_.push_back(std::this_thread::get_id());
    threadsCv_.notify_all();
  });
}

// The caller must hold threadsMu_. A listed thread has already given up that lock and has only to
// exit, so the join is short. A server thread that spawns another, as RestartBody() does, is not
// listed yet and so never joins itself.
void TqirWSServer_Indy_Base::ReapServerThreadsLocked() {
  for (auto it = serverThreads_.begin(); it != serverThreads_.end();) {
    auto f = std::find(finishedThreads_.begin(), finishedThreads_.end(), it->get_id());
    if (f != finishedThreads_.end()) {
      finishedThreads_.erase(f);
      it->join();
      it = serverThreads_.erase(it);
    } else {
      ++it;
    }
  }
}

// The list is taken out under the lock but joined without it, because a thread needs threadsMu_ to
// finish and would otherwise block the join forever. Once joiningThreads_ is set, later requests
// are dropped.
void TqirWSServer_Indy_Base::JoinServerThreads() {
  std::list<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(threadsMu_);
    joiningThreads_ = true;
    threads.swap(serverThreads_);
  }
  // A thread cannot join itself, so when this runs on one of the server threads, that one is
  // detached.
  for (auto& t : threads)
    if (t.joinable() && t.get_id() != std::this_thread::get_id())
      t.join();
    else if (t.joinable())
      t.detach();
}

void TqirWSServer_Indy_Base::RunServerThread(const std::string& aMethod) {
  // Restart must not hold the general lock: it waits for a stop running on another thread, and
  // that thread needs the lock.
  if (aMethod == "restart") return RestartBody();
  // The general lock serialises start and stop; the guard leaves it on every
  // path, so a failed start (port in use) never blocks later ones.
  struct GeneralLock {
    TqirSocketComponent_Base& c;
    explicit GeneralLock(TqirSocketComponent_Base& x) : c(x) { c.EnterCS(); }
    ~GeneralLock() { c.LeaveCS(); }
  } lock(*this);
  try {
    SetActive(aMethod == "start");
  } catch (const std::exception& e) {
    DoNotifyException(e.what(), std::current_exception());
  } catch (...) {
    DoNotifyException("server thread: unknown exception", std::current_exception());
  }
}

// Uses up to three threads: this one waits, a second stops the server and a third starts it. If
// the server is already stopped, the wait ends at once and only the start follows.
void TqirWSServer_Indy_Base::RestartBody() {
  if (IsDestroying()) return;
  if (Active()) TServerThread::Stop(*this);
  const int limit = ReStartWaitLimit.load();
  {
    std::unique_lock<std::mutex> l(activeWaitMu_);
    // wait_for returns the condition's final value, so a stop that completes just as the time runs
    // out still counts. Destruction also ends the wait, and the check at the end then prevents a
    // new start.
    const bool stopped = activeCv_.wait_for(l, std::chrono::milliseconds(limit),
                                            [this] { return IsDestroying() || !GetInnerServer().active(); });
    if (!stopped) {
      // Released first so that the exception handler does not run under a lock that
      // NotifyActiveChanged() needs.
      l.unlock();
      DoNotifyException("ReStart: the server did not stop within " + std::to_string(limit) + " ms; not restarted",
                        nullptr);
      return;
    }
  }
  if (!IsDestroying()) TServerThread::Start(*this);
}

// ---------------------------------------------------------------- life

TqirWSServer_Indy_Base::TqirWSServer_Indy_Base() { Extensions().SetMode(TwsApplicationMode::appServer); }

// Subclass destructors have run DestroyServer (it needs the inner server).
TqirWSServer_Indy_Base::~TqirWSServer_Indy_Base() = default;

void TqirWSServer_Indy_Base::DestroyServer() {
  // Only the first call does the work; repeated calls return here.
  if (destroyed_.exchange(true)) return;
  // The order matters. The destroying state comes first, then the wake-up, so that a restart
  // waiting in RestartBody() gives up at once and the join does not last for the whole
  // ReStartWaitLimit.
  BeginDestroy();
  NotifyActiveChanged();
  JoinServerThreads();
  try {
    if (GetInnerServer().active()) {
      // Stops the inner server directly and not through SetActive(), so DoAfterStop() is not run.
      // Exceptions are swallowed so that the clean-up below still happens.
      std::lock_guard<std::mutex> g(activeMu_);
      DoInnerStop();
    }
  } catch (...) {
  }
  FreeLoadBalancer();
  FreeServerTimers();
  StopEvents();
}

bool TqirWSServer_Indy_Base::Active() { return GetInnerServer().active(); }

void TqirWSServer_Indy_Base::NotifyActiveChanged() {
  { std::lock_guard<std::mutex> g(activeWaitMu_); }
  activeCv_.notify_all();
}

// Does nothing when the state already matches. Throws when the chosen I/O handler is not available
// or the inner server fails; the calling thread in RunServerThread() reports that.
void TqirWSServer_Indy_Base::SetActive(bool Value) {
  std::unique_lock<std::mutex> l(activeMu_);
  auto& inner = GetInnerServer();
  if (Value && inner.active()) return;
  if (!Value && !inner.active()) return;
  if (Value) {
    // Both availability checks come before the options are touched, so a refused start leaves the
    // earlier settings as they were.
    if (IOHandlerOptions.IOHandlerType == TwsIOHandler::iohEPOLL)
      throw std::runtime_error(WSMessage(TqirWSMsg::IOHandlerNotAvailable, std::string("EPOLL")));
    auto& o = inner.options();
    if (IOHandlerOptions.IOHandlerType == TwsIOHandler::iohIOCP) {
      if (!EngineSteps()) throw std::runtime_error(WSMessage(TqirWSMsg::IOHandlerNotAvailable, std::string("IOCP")));
      o.scheduler = plat::TcpScheduler::Engine;
      o.engine_threads = IOHandlerOptions.IOCP.IOCPThreads;
      o.workop_threads = IOHandlerOptions.IOCP.WorkOpThreads;
      o.accept_multiplier = IOHandlerOptions.IOCP.AcceptExMultiplier;  // <= 0: 1
      o.engine_wait_ms = IOHandlerOptions.IOCP.TimeOut;                // <= 0: 10000
    } else {
      o.scheduler = plat::TcpScheduler::ThreadPerConnection;
    }
    DoPrepareIOHandler();
  }
  // At this point an active server means a stop and an inactive one a start. A stop first
  // disconnects the clients; a start first ends timers that may remain from an earlier run.
  if (inner.active()) {
    DisconnectAll();
  } else {
    DoStopHeartBeatTimeout();
    DoStopHeartBeat();
    DoStopConnectionsFree();
  }
  inner.options().use_nagle = UseNagle.load();
  try {
    if (Value)
      DoInnerStart();
    else
      DoInnerStop();
  } catch (...) {
    // Unlocked before the wake-up, as on the normal path, so that a failed change also lets
    // waiters look at the state again.
    l.unlock();
    NotifyActiveChanged();
    throw;
  }
  // The state is read back from the inner server and not assumed from Value. The follow-up work
  // then runs without activeMu_, so it does not hold up another state change.
  const bool now = inner.active();
  l.unlock();
  NotifyActiveChanged();
  if (now)
    DoAfterStart();
  else
    DoAfterStop();
}

uint16_t TqirWSServer_Indy_Base::Port() { return GetInnerServer().options().default_port; }
void TqirWSServer_Indy_Base::SetPort(int aPort) {
  GetInnerServer().options().default_port = static_cast<uint16_t>(aPort);
}
std::vector<plat::ServerBinding>& TqirWSServer_Indy_Base::Bindings() { return GetInnerServer().options().bindings; }
int TqirWSServer_Indy_Base::MaxConnections() { return GetInnerServer().options().max_connections; }
void TqirWSServer_Indy_Base::SetMaxConnections(int n) { GetInnerServer().options().max_connections = n; }
int TqirWSServer_Indy_Base::DescriptorReserve() { return GetInnerServer().options().descriptor_reserve; }
void TqirWSServer_Indy_Base::SetDescriptorReserve(int n) { GetInnerServer().options().descriptor_reserve = n; }
// The bindings really in use, as opposed to the configured ones in Bindings(); DoWatchDogMonitor()
// needs them when the configured port is 0.
std::vector<plat::ServerBinding> TqirWSServer_Indy_Base::ActiveBindings() { return GetInnerServer().active_bindings(); }

std::string TqirWSServer_Indy_Base::WatchDogMonitorSecret() {
  std::lock_guard<std::mutex> g(secretMu_);
  return FWatchDogMonitorSecret;
}

// The hooks capture this, so the inner server must be stopped before the component goes away.
void TqirWSServer_Indy_Base::BindInnerServer(plat::TcpServerOptions& o) {
  o.on_connect = [this](plat::ServerContext& c) { DoServerConnect(c); };
  o.on_execute = [this](plat::ServerContext& c) { DoServerExecute(c); };
  o.on_disconnect = [this](plat::ServerContext& c) { DoServerDisconnect(c); };
  o.on_exception = [this](plat::ServerContext& c, const std::exception& e) { DoServerException(c, e); };
  o.on_startup = [this] { DoServerStartup(); };
  o.on_shutdown = [this] { DoServerShutdown(); };
  o.on_query_tls = [this](uint16_t port) { return DoQuerySSLPort(port); };
}

// ---------------------------------------------------------------- TLS

void TqirWSServer_Indy_Base::DoPrepareIOHandler() {
  auto& inner = GetInnerServer();
  inner.options().make_intercept = MakeLogIntercept(LogFile());
  // Both TLS settings are cleared on every start, so switching SSL off between two runs really
  // gives a plain server and an old context is not used again.
  inner.options().tls.reset();
  inner.options().tls_context.reset();
  if (!SSL) return;
  std::shared_ptr<plat::TlsContext> supplied;
  if (auto h = Handler(FOnSSLGetHandler)) h(this, TwsSSLHandler::sslServer, supplied);
  // A context supplied by the handler is used as it stands: SSLOptions, the verify and ALPN
  // callbacks and FOnSSLAfterCreateHandler are all passed over.
  if (supplied) {
    inner.options().tls_context = std::move(supplied);
    return;
  }
  auto tls = ServerTlsOptions(SSLOptions);
  tls.on_verify = [this](const plat::TlsVerifyInfo& info) {
    // The TLS library's own verdict is the default; a handler may overturn it in either direction.
    bool accept = info.preverify_ok;
    if (auto h = Handler(FOnSSLVerifyPeer)) h(this, info, info.preverify_ok, info.depth, info.error, accept);
    return accept;
  };
  tls.on_alpn_select = [this](const std::vector<std::string>& offered) { return DoSSLALPNSelect(offered); };
  // Called last, when the options and callbacks are filled in, so the handler can change any of
  // them before they are used.
  if (auto h = Handler(FOnSSLAfterCreateHandler)) h(this, TwsSSLHandler::sslServer, tls);
  inner.options().tls = std::move(tls);
}

std::string TqirWSServer_Indy_Base::DoSSLALPNSelect(const std::vector<std::string>& aProtocols) {
  // With HTTP/2 enabled, an offered "h2" wins without asking the handler. Otherwise the handler
  // decides, and with no handler the result is empty.
  if (HTTP2Options.Enabled && std::find(aProtocols.begin(), aProtocols.end(), "h2") != aProtocols.end()) return "h2";
  std::string chosen;
  if (auto h = Handler(FOnSSLALPNSelect)) h(this, aProtocols, chosen);
  return chosen;
}

void TqirWSServer_Indy_Base::DoSSLECDHE() {
  if (!SSL || !SSLOptions.OpenSSL_Options.ECDHE) return;
  if (auto ctx = GetInnerServer().tls_context()) EnableECDHE(*ctx, SSLOptions.OpenSSL_Options);
}

bool TqirWSServer_Indy_Base::DoQuerySSLPort(int aPort) { return QuerySSLPort(SSLOptions.Port, aPort); }

// ---------------------------------------------------------------- start/stop

void TqirWSServer_Indy_Base::DoServerStartup() {
  {
    std::lock_guard<std::mutex> g(secretMu_);
    // Each start gets a new secret, which forms the path the watchdog requests. It is cleared at
    // shutdown, and an empty secret makes DoWatchDogMonitor() report success without connecting.
    FWatchDogMonitorSecret = NewGuidText();
  }
  if (auto h = Handler(FOnStartup)) h(this);
  if (LoadBalancer.Enabled) DoLoadBalancerStart();
  // A failure to set up ECDHE is reported but does not abort the start.
  try {
    DoSSLECDHE();
  } catch (const std::exception& E) {
    DoNotifyException(E.what(), std::current_exception());
  }
}

void TqirWSServer_Indy_Base::DoServerShutdown() {
  {
    std::lock_guard<std::mutex> g(secretMu_);
    FWatchDogMonitorSecret.clear();
  }
  DoLoadBalancerStop();
  if (auto h = Handler(FOnShutdown)) h(this);
}

void TqirWSServer_Indy_Base::DoAfterStart() {
  DoStartHeartBeat();
  DoStartConnectionsFree();
  // The timer is started only after the enabled state has been set; DoAfterStop() likewise clears
  // that state before stopping it.
  SetWatchDogEnabled(WatchDog.Enabled);
  if (WatchDog.Enabled) DoStartWatchDog();
}

void TqirWSServer_Indy_Base::DoAfterStop() {
  SetWatchDogEnabled(false);
  DoStopWatchDog();
  DoStopConnectionsFree();
  DoStopHeartBeatTimeout();
  DoStopHeartBeat();
}

void TqirWSServer_Indy_Base::OnWatchDogEvent() {
  if (IsDestroying()) return;
  // A stopped server is started again; a running one is restarted only if monitoring is on and the
  // test connection fails.
  auto work = [this] {
    if (!Active())
      Start();
    else if (WatchDog.Monitor.Enabled && !DoWatchDogMonitor())
      ReStart();
  };
  if (NotifyEvents() == TwsNotifyEvent::neNoSync)
    work();
  else
    QueueMethod(work, this);
  TqirWSComponent_Server::OnWatchDogEvent();
}

void TqirWSServer_Indy_Base::OnWatchDogExceptionEvent(const std::exception& E) {
  // E is known only by its base class, and copying it would lose the derived part, so a new
  // exception carrying the same text is passed on.
  DoNotifyException(E.what(), std::make_exception_ptr(std::runtime_error(E.what())));
}

// Connects to this server as an ordinary client and returns whether that worked; false makes
// OnWatchDogEvent() restart the server.
bool TqirWSServer_Indy_Base::DoWatchDogMonitor() {
  const std::string secret = WatchDogMonitorSecret();
  if (secret.empty()) return true;
  auto target = MonitorTarget(Bindings(), SSL, SSLOptions.Port, Port());
  if (target.Port == 0) {
    // Listening on a port the system chose.
    const auto active = ActiveBindings();
    if (!active.empty()) target.Port = active.front().port;
  }
  TqirWSClient client;
  client.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  client.Host = target.Host;
  client.Port = target.Port;
  client.TLS = SSL;
  // The client takes over the server's TLS version and library version, so that a mismatch between
  // the two ends is not mistaken for a dead server.
  client.TLSOptions.Version = SSLOptions.Version;
  client.TLSOptions.OpenSSL_Options.APIVersion = SSLOptions.OpenSSL_Options.APIVersion;
  client.Options.SetParameters("/" + secret);
  return client.Connect(WatchDog.Monitor.Timeout * 1000);
}

}  // namespace qir

namespace qir {

// Generates one setter per event. The lock covers only the assignment, so handlers can be replaced
// from another thread; connections already set up with TLS callbacks look the handler up again at
// each call.
#define QIR_SETTER(Name, Type, Field)           \
  void TqirWSServer_Indy_Base::Name(Type h) {   \
    std::lock_guard<std::mutex> g(handlersMu_); \
    Field = std::move(h);                       \
  }
QIR_SETTER(SetOnStartup, TNotifyEvent, FOnStartup)
QIR_SETTER(SetOnShutdown, TNotifyEvent, FOnShutdown)
QIR_SETTER(SetOnTCPConnect, TqirWSOnTCPConnect, FOnTCPConnect)
QIR_SETTER(SetOnBeforeHeartBeat, TqirWSOnBeforeHeartBeatEvent, FOnBeforeHeartBeat)
QIR_SETTER(SetOnAuthentication, TqirWSAuthenticationEvent, FOnAuthentication)
QIR_SETTER(SetOnUnknownAuthentication, TqirWSUnknownAuthenticationEvent, FOnUnknownAuthentication)
QIR_SETTER(SetOnSSLGetHandler, TqirWSSSLGetHandlerEvent, FOnSSLGetHandler)
QIR_SETTER(SetOnSSLAfterCreateHandler, TqirWSSSLAfterCreateHandlerEvent, FOnSSLAfterCreateHandler)
QIR_SETTER(SetOnSSLALPNSelect, TqirWSSSLALPNSelectEvent, FOnSSLALPNSelect)
QIR_SETTER(SetOnSSLVerifyPeer, TqirWSSSLVerifyPeerEvent, FOnSSLVerifyPeer)
#undef QIR_SETTER

}  // namespace qir
