#include "websockets/server/qirWebSocket_Server.h"

#include "websockets/core/qirSocket_LogFile_Server.h"
#include "websockets/core/qirWebSocket_Client.h"
#include "websockets/server/qirWebSocket_Server_HTTP.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "platform/net/NetErrors.h"
#include "websockets/core/qirBase_Helpers.h"
#include "websockets/core/qirWebSocket_Const.h"
#include "websockets/server/qirWebSocket_Server_TLS.h"

namespace qir {

namespace {

std::vector<std::string> SplitGuids(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    auto p = text.find(',', start);
    if (p == std::string::npos) p = text.size();
    if (p > start) out.push_back(text.substr(start, p - start));
    start = p + 1;
  }
  return out;
}

bool ListHas(const std::vector<std::string>& list, const std::string& guid) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& g) { return g.size() == guid.size() && TextStartsWith(g, guid); });
}

// Local time as "yyyymmddhhnnsszzz".
std::string PingStamp() {
  const auto now = std::chrono::system_clock::now();
  const auto t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

int64_t SecondsSince(TDateTime t) {
  if (t == TDateTime{}) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - t).count();
}

int64_t MillisSince(TDateTime t) {
  if (t == TDateTime{}) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - t).count();
}

void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// ---------------------------------------------------------------- threads

void TServerThread::Start(TqirWSServer_Indy_Base& aServer) {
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
  ReapServerThreadsLocked();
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

void TqirWSServer_Indy_Base::JoinServerThreads() {
  std::list<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(threadsMu_);
    joiningThreads_ = true;
    threads.swap(serverThreads_);
  }
  for (auto& t : threads)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
}

void TqirWSServer_Indy_Base::RunServerThread(const std::string& aMethod) {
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

void TqirWSServer_Indy_Base::RestartBody() {
  if (IsDestroying()) return;
  if (Active()) TServerThread::Stop(*this);
  const int limit = ReStartWaitLimit.load();
  {
    std::unique_lock<std::mutex> l(activeMu_);
    const bool stopped = activeCv_.wait_for(l, std::chrono::milliseconds(limit),
                                            [this] { return IsDestroying() || !GetInnerServer().active(); });
    if (!stopped) {
      l.unlock();
      DoNotifyException("ReStart: the server did not stop within " + std::to_string(limit) + " ms; not restarted",
                        nullptr);
      return;
    }
  }
  if (!IsDestroying()) TServerThread::Start(*this);
}

// ---------------------------------------------------------------- life

TqirWSServer_Indy_Base::TqirWSServer_Indy_Base() {
  Extensions().SetMode(TwsApplicationMode::appServer);
}

// Subclass destructors have run DestroyServer (it needs the inner server).
TqirWSServer_Indy_Base::~TqirWSServer_Indy_Base() = default;

void TqirWSServer_Indy_Base::DestroyServer() {
  if (destroyed_.exchange(true)) return;
  BeginDestroy();
  activeCv_.notify_all();
  JoinServerThreads();
  try {
    if (GetInnerServer().active()) {
      std::lock_guard<std::mutex> g(activeMu_);
      DoInnerStop();
    }
  } catch (...) {
  }
  FreeServerTimers();
  StopEvents();
}

bool TqirWSServer_Indy_Base::Active() { return GetInnerServer().active(); }

void TqirWSServer_Indy_Base::SetActive(bool Value) {
  std::unique_lock<std::mutex> l(activeMu_);
  auto& inner = GetInnerServer();
  if (Value && inner.active()) return;
  if (!Value && !inner.active()) return;
  if (Value) {
    if (IOHandlerOptions.IOHandlerType == TwsIOHandler::iohEPOLL)
      throw std::runtime_error(WSMessage(TqirWSMsg::IOHandlerNotAvailable, std::string("EPOLL")));
    DoPrepareIOHandler();
  }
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
    l.unlock();
    activeCv_.notify_all();
    throw;
  }
  const bool now = inner.active();
  l.unlock();
  activeCv_.notify_all();
  if (now)
    DoAfterStart();
  else
    DoAfterStop();
}

uint16_t TqirWSServer_Indy_Base::Port() { return GetInnerServer().options().default_port; }
void TqirWSServer_Indy_Base::SetPort(int aPort) { GetInnerServer().options().default_port = static_cast<uint16_t>(aPort); }
std::vector<plat::ServerBinding>& TqirWSServer_Indy_Base::Bindings() { return GetInnerServer().options().bindings; }
int TqirWSServer_Indy_Base::MaxConnections() { return GetInnerServer().options().max_connections; }
void TqirWSServer_Indy_Base::SetMaxConnections(int n) { GetInnerServer().options().max_connections = n; }
int TqirWSServer_Indy_Base::DescriptorReserve() { return GetInnerServer().options().descriptor_reserve; }
void TqirWSServer_Indy_Base::SetDescriptorReserve(int n) { GetInnerServer().options().descriptor_reserve = n; }
std::vector<plat::ServerBinding> TqirWSServer_Indy_Base::ActiveBindings() { return GetInnerServer().active_bindings(); }

std::string TqirWSServer_Indy_Base::WatchDogMonitorSecret() {
  std::lock_guard<std::mutex> g(secretMu_);
  return FWatchDogMonitorSecret;
}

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
  if (!SSL) {
    inner.options().tls.reset();
    return;
  }
  auto tls = ServerTlsOptions(SSLOptions);
  tls.on_verify = [this](const plat::TlsVerifyInfo& info) {
    bool accept = info.preverify_ok;
    if (auto h = Handler(FOnSSLVerifyPeer)) h(this, info, info.preverify_ok, info.depth, info.error, accept);
    return accept;
  };
  tls.on_alpn_select = [this](const std::vector<std::string>& offered) { return DoSSLALPNSelect(offered); };
  if (auto h = Handler(FOnSSLAfterCreateHandler)) h(this, TwsSSLHandler::sslServer, tls);
  inner.options().tls = std::move(tls);
}

std::string TqirWSServer_Indy_Base::DoSSLALPNSelect(const std::vector<std::string>& aProtocols) {
  if (HTTP2Options.Enabled && std::find(aProtocols.begin(), aProtocols.end(), "h2") != aProtocols.end()) return "h2";
  std::string chosen;
  if (auto h = Handler(FOnSSLALPNSelect)) h(this, aProtocols, chosen);
  return chosen;
}

bool TqirWSServer_Indy_Base::DoQuerySSLPort(int aPort) { return QuerySSLPort(SSLOptions.Port, aPort); }

// ---------------------------------------------------------------- start/stop

void TqirWSServer_Indy_Base::DoServerStartup() {
  {
    std::lock_guard<std::mutex> g(secretMu_);
    FWatchDogMonitorSecret = NewGuidText();
  }
  if (auto h = Handler(FOnStartup)) h(this);
}

void TqirWSServer_Indy_Base::DoServerShutdown() {
  {
    std::lock_guard<std::mutex> g(secretMu_);
    FWatchDogMonitorSecret.clear();
  }
  if (auto h = Handler(FOnShutdown)) h(this);
}

void TqirWSServer_Indy_Base::DoAfterStart() {
  DoStartHeartBeat();
  DoStartConnectionsFree();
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

// ---------------------------------------------------------------- setup

void TqirWSServer_Indy_Base::DoServerConnect(plat::ServerContext& AContext) {
  if (IsDestroying()) return;
  auto& io = AContext.connection();
  if (Options.WriteTimeOut > 0) io.set_send_timeout(Options.WriteTimeOut);
  if (TCPKeepAlive().Enabled) io.set_keep_alive(true, TCPKeepAlive().Time, TCPKeepAlive().Interval);
  TqirWSConnectionServerPtr c;
  try {
    c = std::make_shared<TqirWSConnectionServer>();
    c->FServerSSL = SSL;
    c->FServerOriginsAllowed = SecurityOptions.OriginsAllowed;
    c->ValidateUTF8 = Options.ValidateUTF8;
    c->CleanDisconnect = Options.CleanDisconnect;
    c->FragmentedMessages = Options.FragmentedMessages;
    c->RaiseDisconnectExceptions = IOHandlerOptions.IOHandlerType != TwsIOHandler::iohDefault ||
                                   Options.RaiseDisconnectExceptions;
    TqirWSQueueOptions q;
    q.Text.Level = QueueOptions.Text;
    q.Binary.Level = QueueOptions.Binary;
    q.Ping.Level = QueueOptions.Ping;
    c->SetQueueOptions(q);
    c->SetExtensions(Extensions());
    c->Masked = false;
    c->FProtocols = GetProtocols();
    c->ReadTimeOut = Options.ReadTimeOut();
    c->SetSoftware(Options.Software);
    c->IOHandlerType = IOHandlerOptions.IOHandlerType;
    c->SetTCPConnection(AContext.connection_ptr());

    std::weak_ptr<TqirWSConnectionServer> weak = c;
    c->SetOnMessage([this, weak](const TqirWSConnectionPtr&, const std::string& text) {
      if (auto s = weak.lock()) DoServerMessage(s, text);
    });
    c->SetOnBinary([this, weak](const TqirWSConnectionPtr&, plat::MemoryStream& data) {
      if (auto s = weak.lock()) DoServerBinary(s, data);
    });
    c->SetOnFragmented([this, weak](const TqirWSConnectionPtr&, plat::MemoryStream& data, TOpcode op, bool cont) {
      if (auto s = weak.lock()) DoServerFragmented(s, data, op, cont);
    });
    c->SetOnUpdate([this, weak](const TqirWSConnectionPtr&, int32_t type) {
      if (auto s = weak.lock()) DoServerUpdate(s, type);
    });
    c->SetOnHandshake([this](const TqirWSConnectionPtr& conn, std::vector<std::string>&) { DoNotifyHandshake(conn); });
    c->FContext = &AContext;
    if (SSL && HTTP2Options.Enabled && HTTP2Options.AltSvc.Enabled)
      c->SetAltSvc("Alt-Svc: h2=\":" + std::to_string(SSLOptions.Port) + "\"");
    if (Optimizations.Channels.Enabled) {
      c->SetOnSubscription([this](const TqirWSConnectionPtr& conn, const std::string& channel) {
        if (IsDestroying()) return;
        auto item = std::make_shared<TqirQueueItemChannel>();
        item->SetConnection(conn);
        item->Queue = channel;
        Channels().AddItem(item);
      });
      c->SetOnUnSubscription([this](const TqirWSConnectionPtr& conn, const std::string& channel) {
        if (!IsDestroying()) Channels().DeleteItem(channel, conn->Guid());
      });
    }
    if (Authentication.Enabled) {
      c->SetOnAuthentication([this](const TqirWSConnectionPtr& conn, const std::string& u, const std::string& p, bool& ok) {
        OnServerAuthenticationEvent(conn, u, p, ok);
      });
    }
    if (Throttle.Enabled) {
      // After the traffic log, when there is one.
      auto throttle = std::make_shared<plat::ThrottleIntercept>(Throttle.BitsPerSec);
      if (io.intercept())
        io.intercept()->next = std::move(throttle);
      else
        io.set_intercept(std::move(throttle));
    }
    c->FIPVersion = AContext.binding().version;
    AContext.set_data(c);

    bool accept = true;
    if (auto h = Handler(FOnTCPConnect)) h(c, accept);
    if (!accept) throw TqirWSException(WSMessage(TqirWSMsg::ConnectionRejected));
  } catch (const std::exception& e) {
    DoError(c, e.what());
    // A connection refused here never runs its read loop.
    AContext.set_data(nullptr);
    io.disconnect(false);
  }
}

void TqirWSServer_Indy_Base::DoServerMessage(const TqirWSConnectionServerPtr& Connection, const std::string& aText) {
  if (IsDestroying()) return;
  try {
    DoNotifyMessage(Connection);
  } catch (const std::exception& e) {
    DoError(Connection, e.what());
  }
  (void)aText;
}

void TqirWSServer_Indy_Base::DoServerBinary(const TqirWSConnectionServerPtr& Connection, plat::MemoryStream&) {
  if (IsDestroying()) return;
  try {
    DoNotifyBinary(Connection);
  } catch (const std::exception& e) {
    DoError(Connection, e.what());
  }
}

void TqirWSServer_Indy_Base::DoServerFragmented(const TqirWSConnectionServerPtr& Connection, plat::MemoryStream& aData,
                                                TOpcode aOpCode, bool aContinuation) {
  if (IsDestroying()) return;
  try {
    DoNotifyFragmented(Connection, aData, aOpCode, aContinuation);
  } catch (const std::exception& e) {
    DoError(Connection, e.what());
  }
}

void TqirWSServer_Indy_Base::DoServerUpdate(const TqirWSConnectionServerPtr& Connection, int32_t aType) {
  if (aType != 1) return;
  const auto protocol = Connection->Specification.load();
  const auto trp = Connection->Transport.load();
  if ((protocol == TwsSpecification::spRFC6455 && trp == TwsTransport::trpRFC6455 && !Specifications().RFC6455) ||
      (protocol == TwsSpecification::spHixie76 && trp == TwsTransport::trpHixie76 && !Specifications().Drafts.Hixie76)) {
    Connection->Disconnect();
  }
  if (Connection->Enabled()) DoNotifyConnect(Connection);
}

void TqirWSServer_Indy_Base::DoServerException(plat::ServerContext& AContext, const std::exception& E) {
  auto c = AContext.data_as<TqirWSConnectionServer>();
  DoException(c, E.what(), true, std::make_exception_ptr(std::runtime_error(E.what())));
}

// ---------------------------------------------------------------- read-loop helpers

void TqirWSServer_Indy_Base::DoCloseConnection(const TqirWSConnectionServerPtr& Connection) {
  if (!Connection) return;
  if (auto io = Connection->TCPConnection()) {
    io->on_status = nullptr;
    io->disconnect(false);
  }
}

void TqirWSServer_Indy_Base::DoDisconnectAndFree(plat::ServerContext& AContext) {
  auto c = AContext.data_as<TqirWSConnectionServer>();
  if (!c) return;
  AContext.connection().clear_input();
  AContext.set_data(nullptr);
  DoCloseConnection(c);
}

void TqirWSServer_Indy_Base::DisconnectStep(plat::ServerContext& AContext) {
  auto c = AContext.data_as<TqirWSConnectionServer>();
  if (!c) return;
  try {
    if (!c->Enabled()) return;  // the subclass step frees it; no event
    LeaveGroups(c);
    c->SetDisconnected(true);
    if (IsDestroying()) {
      AContext.set_data(nullptr);
      return;
    }
    DoNotifyDisconnect(c);
    if (NotifyEvents() != TwsNotifyEvent::neAsynchronous) AContext.set_data(nullptr);
  } catch (const std::exception& e) {
    DoError(c, e.what());
  }
}

void TqirWSServer_Indy_Base::DoServerDisconnect(plat::ServerContext& AContext) {
  DisconnectStep(AContext);
  AContext.set_data(nullptr);
}

// ---------------------------------------------------------------- authentication

void TqirWSServer_Indy_Base::OnServerAuthenticationEvent(const TqirWSConnectionPtr& Connection, const std::string& aUser,
                                                         const std::string& aPassword, bool& Authenticated) {
  for (const auto& line : Authentication.AuthUsers) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const auto name = line.substr(0, eq);
    if (name.size() == aUser.size() && TextStartsWith(name, aUser)) {
      if (line.substr(eq + 1) == aPassword) Authenticated = true;
      break;
    }
  }
  if (auto h = Handler(FOnAuthentication)) h(Connection, aUser, aPassword, Authenticated);
  // Sessions issued by the session request come with the fallback transports.
}

bool TqirWSServer_Indy_Base::DoUpgradeAuthentication(const TqirWSConnectionServerPtr& c, const THeaderLines& Headers) {
  auto& auth = Authentication;
  bool ok = false;
  {
    std::lock_guard<std::mutex> g(c->AuthenticationLock());
    ok = c->Authentication().Authenticated;
  }
  auto setCreds = [&](TwsAuthentication type, const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> g(c->AuthenticationLock());
    c->Authentication().AuthType = type;
    c->Authentication().User = user;
    c->Authentication().Password = password;
  };
  const auto getLine = GetRequestLineGET(Headers);
  if (auth.OAuth.OAuth2) {
    ok = auth.OAuth.OAuth2->IsTokenValid(c, Headers);
    if (!ok) ok = !auth.OAuth.OAuth2->IsUnauthorized(c);
  } else if (auth.OAuth.OAuth2Provider && auth.OAuth.OAuth2Provider->IsTokenValid(c, Headers)) {
    ok = true;
  } else if (auth.JWT.JWT) {
    ok = auth.JWT.JWT->IsTokenValid(c, Headers);
    if (!ok) ok = !auth.JWT.JWT->IsUnauthorized(c);
  } else if (auth.Basic.Enabled && HasBasicAuthorization(Headers)) {
    auto creds = SplitBasicCredentials(GetBasicAuthorization(Headers));
    if (!creds) {
      ok = false;
    } else {
      setCreds(TwsAuthentication::authBasic, creds->first, creds->second);
      ok = c->DoAuthentication();
    }
  } else if (auth.URL.Enabled && TextContains(getLine, "GET /qir/auth/url/")) {
    const auto uri = GetRequestURI(Headers);
    auto user = URIPart(uri, 4, 6), password = URIPart(uri, 5, 6);
    if (!user || !password) {
      ok = false;
    } else {
      setCreds(TwsAuthentication::authURL, *user, *password);
      ok = c->DoAuthentication();
    }
  } else if (auth.Session.Enabled && TextContains(getLine, "GET /qir/auth/session/")) {
    // Session ids are issued by the session request of the fallback
    // transports; none exists until they do.
    ok = false;
  } else if (HasAuthorization(Headers)) {
    ok = false;
    if (auto h = Handler(FOnUnknownAuthentication)) {
      std::string value;
      for (const auto& l : Headers)
        if (TextStartsWith(l, "Authorization: ")) {
          value = l.substr(15);
          break;
        }
      const auto sp = value.find(' ');
      const std::string type = value.substr(0, sp), data = sp == std::string::npos ? "" : value.substr(sp + 1);
      std::string user, password;
      {
        std::lock_guard<std::mutex> g(c->AuthenticationLock());
        user = c->Authentication().User;
        password = c->Authentication().Password;
      }
      h(c, type, data, user, password, ok);
      if (ok) {
        std::lock_guard<std::mutex> g(c->AuthenticationLock());
        c->Authentication().User = user;
        c->Authentication().Password = password;
      }
    }
  } else {
    if (auto h = Handler(FOnAuthentication)) h(c, "", "", ok);
  }
  std::lock_guard<std::mutex> g(c->AuthenticationLock());
  c->Authentication().Authenticated = ok;
  return ok;
}

// ---------------------------------------------------------------- connections

std::vector<TqirWSConnectionServerPtr> TqirWSServer_Indy_Base::Connections() {
  std::vector<TqirWSConnectionServerPtr> out;
  auto list = GetInnerServer().lock_list();
  out.reserve(list.size());
  for (const auto& ctx : list)
    if (auto c = ctx->data_as<TqirWSConnectionServer>()) out.push_back(std::move(c));
  return out;
}

int TqirWSServer_Indy_Base::Count() { return static_cast<int>(GetInnerServer().count()); }

TqirWSConnectionServerPtr TqirWSServer_Indy_Base::GetConnectionByIndex(int Index) {
  auto list = GetInnerServer().lock_list();
  if (Index < 0 || static_cast<size_t>(Index) >= list.size()) return nullptr;
  return list[Index]->data_as<TqirWSConnectionServer>();
}

TqirWSConnectionServerPtr TqirWSServer_Indy_Base::GetConnectionByGuid(const std::string& aGuid) {
  if (Optimizations.Connections.Enabled)
    return std::dynamic_pointer_cast<TqirWSConnectionServer>(ConnectionCache().GetConnection(aGuid));
  for (auto& c : Connections())
    if (c->Guid() == aGuid) return c;
  return nullptr;
}

// ---------------------------------------------------------------- sending

void TqirWSServer_Indy_Base::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                       const std::string& aProtocol, const std::string& Exclude,
                                       const std::string& Include) {
  DoBroadcast(aMessage, nullptr, TwsStreaming::stmNone, 0, Include, Exclude, aProtocol, aChannel, TBroadcastKind::Text);
}

void TqirWSServer_Indy_Base::Broadcast(plat::MemoryStream& aStream, const std::string& aChannel,
                                       const std::string& aProtocol, const std::string& Exclude,
                                       const std::string& Include, int32_t aSize, TwsStreaming aStreaming) {
  DoBroadcast("", &aStream, aStreaming, aSize, Include, Exclude, aProtocol, aChannel, TBroadcastKind::Binary);
}

void TqirWSServer_Indy_Base::DoBroadcast(const std::string& aText, plat::MemoryStream* aStream, TwsStreaming aStreaming,
                                         int32_t aSize, const std::string& Include, const std::string& Exclude,
                                         const std::string& aProtocol, const std::string& aChannel,
                                         TBroadcastKind aKind) {
  const auto include = SplitGuids(Include), exclude = SplitGuids(Exclude);
  std::vector<TqirWSConnectionServerPtr> targets;
  bool channelTest = true;
  if (!aChannel.empty() && Optimizations.Channels.Enabled) {
    std::vector<std::shared_ptr<TqirSocketConnection_Base>> conns;
    Channels().GetConnections(aChannel, conns);
    for (auto& c : conns)
      if (auto s = std::dynamic_pointer_cast<TqirWSConnectionServer>(c)) targets.push_back(std::move(s));
    channelTest = false;
  } else {
    targets = Connections();
    std::reverse(targets.begin(), targets.end());
  }
  for (auto& c : targets) {
    try {
      if (!c->Enabled() || (c->Disconnected() && aKind != TBroadcastKind::Ping)) continue;
      const auto guid = c->Guid();
      if (ListHas(exclude, guid) || (!include.empty() && !ListHas(include, guid))) continue;
      if (aKind == TBroadcastKind::Ping) {
        if (HeartBeat().HearBeatType != TqirHeartBeatType::hbtAlways) {
          const auto interval = HeartBeat().Interval;
          if (SecondsSince(c->LastPing()) < interval || SecondsSince(c->LastMsgRcv()) < interval) continue;
        }
        bool handled = false;
        if (auto h = Handler(FOnBeforeHeartBeat)) h(this, c, handled);
        c->FCustomHeartBeat = handled;
        if (!handled) {
          if (!DoAPIKeepAlive(c, aText)) c->Ping(aText);
        }
        continue;
      }
      if (c->Transport == TwsTransport::trpHTTP2) continue;
      const auto proto = c->Protocol();
      if (!(proto.size() == aProtocol.size() && TextStartsWith(proto, aProtocol))) continue;
      if (channelTest && !c->Subscribed(aChannel)) continue;
      if (aKind == TBroadcastKind::Text)
        c->WriteData(aText);
      else if (aStream)
        c->WriteData(*aStream, aSize, aStreaming);
    } catch (const std::exception& e) {
      DoException(c, e.what(), true, std::current_exception());
    }
  }
}

bool TqirWSServer_Indy_Base::WriteData(const std::string& aGuid, const std::string& aMessage) {
  auto c = GetConnectionByGuid(aGuid);
  if (!c || !c->Enabled() || c->Disconnected()) return false;
  try {
    c->WriteData(aMessage);
    return true;
  } catch (const std::exception& e) {
    DoError(c, e.what());
    return false;
  }
}

bool TqirWSServer_Indy_Base::WriteData(const std::string& aGuid, plat::MemoryStream& aStream, int32_t aSize,
                                       TwsStreaming aStreaming) {
  auto c = GetConnectionByGuid(aGuid);
  if (!c || !c->Enabled() || c->Disconnected()) return false;
  try {
    c->WriteData(aStream, aSize, aStreaming);
    return true;
  } catch (const std::exception& e) {
    DoError(c, e.what());
    return false;
  }
}

void TqirWSServer_Indy_Base::DoPing(const std::string& aText) {
  DoBroadcast(aText.empty() ? PingStamp() : aText, nullptr, TwsStreaming::stmNone, 0, "", "", "", "",
              TBroadcastKind::Ping);
}

int TqirWSServer_Indy_Base::DoConnectionPing(const TqirWSConnectionServerPtr& c) {
  const auto trp = c->Transport.load();
  if (trp != TwsTransport::trpRFC6455 && trp != TwsTransport::trpTCP) return -1;
  const int64_t intervalMs = static_cast<int64_t>(HeartBeat().Interval) * 1000;
  if (intervalMs <= 0) return -1;
  const int64_t since = std::min(MillisSince(c->LastPing()), MillisSince(c->LastMsgRcv()));
  if (since >= intervalMs) {
    bool handled = false;
    if (auto h = Handler(FOnBeforeHeartBeat)) h(this, c, handled);
    c->FCustomHeartBeat = handled;
    if (!handled) c->Ping(PingStamp());
    return static_cast<int>(intervalMs);
  }
  return static_cast<int>(intervalMs - since);
}

void TqirWSServer_Indy_Base::DisconnectAll() {
  FDisconnecting = true;
  auto conns = Connections();
  std::reverse(conns.begin(), conns.end());
  for (auto& c : conns) {
    try {
      if (c->GetActive() && !c->Disconnected()) c->DisconnectPeer(false);
    } catch (const std::exception& e) {
      DoException(c, e.what(), true, std::current_exception());
    }
  }
  FDisconnecting = false;
}

// ---------------------------------------------------------------- timers

void TqirWSServer_Indy_Base::OnHeartBeatEvent() {
  DoPing("");
  DoStartHeartBeatTimeout();
}

void TqirWSServer_Indy_Base::OnHeartBeatExceptionEvent(const std::exception& E) {
  DoNotifyException(E.what(), std::make_exception_ptr(std::runtime_error(E.what())));
}

void TqirWSServer_Indy_Base::OnHeartBeatTimeoutEvent() {
  if (IsDestroying()) return;
  const int64_t timeout = HeartBeat().Timeout, interval = HeartBeat().Interval;
  auto conns = Connections();
  std::reverse(conns.begin(), conns.end());
  for (auto& c : conns) {
    const auto trp = c->Transport.load();
    if (trp != TwsTransport::trpRFC6455 && trp != TwsTransport::trpHixie76 && trp != TwsTransport::trpFlash &&
        trp != TwsTransport::trpRFC8441)
      continue;
    if (c->FCustomHeartBeat) continue;
    const auto lastPing = c->LastPing(), lastPong = c->LastPong();
    if (lastPing != TDateTime{} && lastPong != TDateTime{}) {
      const auto gap = std::chrono::duration_cast<std::chrono::seconds>(lastPing > lastPong ? lastPing - lastPong
                                                                                             : lastPong - lastPing);
      if (gap.count() < timeout && lastPong >= lastPing) {
        c->ClearFirstUnansweredPing();
        continue;
      }
    }
    const auto exceeded = WSMessage(TqirWSMsg::HeartBeatTimeout);
    if (interval >= timeout) {
      if (lastPing != TDateTime{} && SecondsSince(lastPing) >= timeout)
        DoException(c, exceeded, true, std::make_exception_ptr(TqirWSException(exceeded)));
      continue;
    }
    const auto first = c->FirstUnansweredPing();
    if (first != TDateTime{} && SecondsSince(first) >= timeout)
      DoException(c, exceeded, true, std::make_exception_ptr(TqirWSException(exceeded)));
  }
}

void TqirWSServer_Indy_Base::OnHeartBeatTimeoutExceptionEvent(const std::exception& E) {
  DoNotifyException(E.what(), std::make_exception_ptr(std::runtime_error(E.what())));
}

void TqirWSServer_Indy_Base::OnWatchDogEvent() {
  if (IsDestroying()) return;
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
  DoNotifyException(E.what(), std::make_exception_ptr(std::runtime_error(E.what())));
}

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
  client.TLSOptions.Version = SSLOptions.Version;
  client.TLSOptions.OpenSSL_Options.APIVersion = SSLOptions.OpenSSL_Options.APIVersion;
  client.Options.SetParameters("/" + secret);
  return client.Connect(WatchDog.Monitor.Timeout * 1000);
}

// ================================================================ TqirWSServer

TqirWSServer::TqirWSServer() {
  FServerType = TwsServerType::wsTCP;
  BindInnerServer(FTCPServer.options());
  SetPort(80);
}

TqirWSServer::~TqirWSServer() { DestroyServer(); }

void TqirWSServer::DoServerDisconnect(plat::ServerContext& AContext) {
  DisconnectStep(AContext);
  if (auto c = AContext.data_as<TqirWSConnectionServer>(); c && !c->Enabled()) c->SetDisconnected(true);
  AContext.set_data(nullptr);
}

void TqirWSServer::WaitForInput(plat::Connection& io, const TqirWSConnectionServerPtr& c) {
  const int wait = IdleWait(c);
  if (!c || (wait >= 0 && wait <= kIdleTrimMs)) {
    io.check_for_data(wait);
    return;
  }
  if (io.check_for_data(kIdleTrimMs) || !io.open() || io.peer_closed()) return;
  // Idle: the buffers kept for reuse go back until the next message.
  c->ReleaseIdleBuffers();
  io.trim_buffers();
  io.check_for_data(wait < 0 ? -1 : wait - kIdleTrimMs);
}

int TqirWSServer::IdleWait(const TqirWSConnectionServerPtr& c) {
  if (!c) return 0;
  int wait = -1;
  if (c->Enabled() && QueueOptions.AnyQueued() && IOHandlerOptions.IOHandlerType == TwsIOHandler::iohDefault)
    wait = Options.ReadTimeOut();
  if (c->Enabled() && HeartBeat().Enabled && HeartBeat().HearBeatType == TqirHeartBeatType::hbtOnlyIfNoMsgRcvInterval) {
    const int due = DoConnectionPing(c);
    if (due >= 0) wait = wait < 0 ? due : std::min(wait, due);
  }
  return wait;
}

void TqirWSServer::GatherRequest(plat::Connection& io) {
  const int timeout = Options.ReadTimeOut();
  const auto limit = static_cast<size_t>(std::max<int64_t>(MaxReadBufferSize.load(), 0));
  // A begun HTTP head is not classified half-read just because a segment came
  // late: it gets up to kBegunHeadTimeOutMs in all to complete.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBegunHeadTimeOutMs);
  while (io.input_size() <= limit) {
    if (FindHeaderBlock(io.input_buffer().text())) return;
    if (io.check_for_data(timeout)) continue;
    if (!IsBegunHTTPHead(io.input_buffer().text())) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !io.check_for_data(static_cast<int>(left.count()))) return;
  }
}

void TqirWSServer::DoServerExecute(plat::ServerContext& AContext) {
  if (IsDestroying()) {
    AContext.connection().disconnect(false);
    return;
  }
  auto& io = AContext.connection();
  auto c = AContext.data_as<TqirWSConnectionServer>();
  if (io.input_size() == 0) WaitForInput(io, c);
  if (!c || c->Disconnected()) {
    io.clear_input();
    io.disconnect(false);
    return;
  }
  if (QueueOptions.AnyQueued() && IOHandlerOptions.IOHandlerType == TwsIOHandler::iohDefault) DoFlushQueue(c);
  if (io.input_size() == 0) return;

  try {
    bool upgraded = c->Enabled();
    THeaderLines headers;
    if (!upgraded) {
      GatherRequest(io);
      const std::string text = std::string(io.input_buffer().text());
      auto block = FindHeaderBlock(text);
      headers = block ? block->Lines : SplitHeaderLines(text);
      const auto first = headers.empty() ? std::string() : headers.front();
      auto captureHeaders = [&] {
        c->SetRequestLines(headers);
        io.input_buffer().consume(block ? block->Length : text.size());
      };
      if (IsRequestAuthSession(headers)) {
        c->SetRequestLines(headers);
        if (Authentication.Enabled && Authentication.Session.Enabled) DoSessionRequest(c);
        return DoDisconnectAndFree(AContext);
      } else if (IsWebSocketUpgrade(headers)) {
        // Only the header block is the request; what follows it (the draft's
        // third key, early frames) stays for the handshake and the reader.
        captureHeaders();
        const auto secret = WatchDogMonitorSecret();
        if (WatchDog.Enabled && WatchDog.Monitor.Enabled && !secret.empty() &&
            TextMatchesMask(first, "*/" + secret + "*")) {
          c->IsInternal = true;
          c->NotifyConnection = false;
          c->NotifyDisconnection = false;
        }
        upgraded = true;
      } else if (IsXHRRequest(headers)) {
        c->Transport = TwsTransport::trpHTTP;
        captureHeaders();
        DoXHRRequest(c);
        return DoDisconnectAndFree(AContext);
      } else if (IsPolicyFileRequest(headers)) {
        c->Transport = TwsTransport::trpFlash;
        c->SetRequestLines({});
        io.clear_input();
        if (!(FallBack.Flash.Enabled && DoFlashPolicy(c))) return DoDisconnectAndFree(AContext);
        upgraded = true;
      } else if (IsEventStreamRequest(headers)) {
        c->Transport = TwsTransport::trpSSE;
        captureHeaders();
        io.clear_input();
        if (!(FallBack.ServerSentEvents.Enabled && DoOpenEventStream(c))) return DoDisconnectAndFree(AContext);
        c->SetEnabled(true);
        upgraded = true;
      } else if (IsProtocolRequest(headers)) {
        c->Transport = TwsTransport::trpHTTP;
        captureHeaders();
        DoProtocolRequest(c);
        return DoDisconnectAndFree(AContext);
      } else {
        const auto getLine = GetRequestLineGET(headers);
        if (DoBuiltInFiles(c, getLine, 0, true)) return DoDisconnectAndFree(AContext);
        if (!DoEventUnknownProtocol(c)) return DoDisconnectAndFree(AContext);
        c->Transport = TwsTransport::trpTCP;
        c->SetEnabled(true);
        DoServerUpdate(c, 1);
        c->DoReadData(false);
        upgraded = true;
      }
    }

    if (upgraded && Authentication.Enabled && !c->IsInternal) {
      bool authenticated;
      {
        std::lock_guard<std::mutex> g(c->AuthenticationLock());
        authenticated = c->Authentication().Authenticated;
      }
      if (!authenticated && !c->Enabled() && !DoUpgradeAuthentication(c, headers)) {
        // The connection no longer receives events from this server; the
        // next pass finds no connection and closes the socket.
        AContext.set_data(nullptr);
        if (c->AuthenticationCloseCode() == 1000) {
          io.clear_input();
          return;
        }
      }
    }
    c->DoReadData(true);
  } catch (const plat::SilentError&) {
    throw;
  } catch (const std::exception& e) {
    DoError(c, e.what());
  }
}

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

void TqirWSHTTPServer::DoServerDisconnect(plat::ServerContext& AContext) {
  DisconnectStep(AContext);
  AContext.set_data(nullptr);
  FDispatch->Forget(AContext);
}

TqirWebSocketServer::~TqirWebSocketServer() { DestroyServer(); }
TqirWebSocketHTTPServer::~TqirWebSocketHTTPServer() { DestroyServer(); }

}  // namespace qir

namespace qir {

#define QIR_SETTER(Name, Type, Field)                  \
  void TqirWSServer_Indy_Base::Name(Type h) {          \
    std::lock_guard<std::mutex> g(handlersMu_);        \
    Field = std::move(h);                              \
  }
QIR_SETTER(SetOnStartup, TNotifyEvent, FOnStartup)
QIR_SETTER(SetOnShutdown, TNotifyEvent, FOnShutdown)
QIR_SETTER(SetOnTCPConnect, TqirWSOnTCPConnect, FOnTCPConnect)
QIR_SETTER(SetOnBeforeHeartBeat, TqirWSOnBeforeHeartBeatEvent, FOnBeforeHeartBeat)
QIR_SETTER(SetOnAuthentication, TqirWSAuthenticationEvent, FOnAuthentication)
QIR_SETTER(SetOnUnknownAuthentication, TqirWSUnknownAuthenticationEvent, FOnUnknownAuthentication)
QIR_SETTER(SetOnSSLAfterCreateHandler, TqirWSSSLAfterCreateHandlerEvent, FOnSSLAfterCreateHandler)
QIR_SETTER(SetOnSSLALPNSelect, TqirWSSSLALPNSelectEvent, FOnSSLALPNSelect)
QIR_SETTER(SetOnSSLVerifyPeer, TqirWSSSLVerifyPeerEvent, FOnSSLVerifyPeer)
#undef QIR_SETTER

}  // namespace qir
