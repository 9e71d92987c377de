/*
 * Runs the periodic timers behind WebSocket servers and clients and manages connections from
 * connect to release. A start call creates or reuses a timer under timersMu_, and its callback
 * leads back into one of the component's event methods. On a server, a connection enters the cache
 * before its connect is routed and leaves it before its disconnect is routed; DoFreeConnection
 * then releases it or parks it for a later sweep. A client may instead hold its last connection
 * until the next one ends. Timer callbacks capture the component, so the destructors free the
 * timers first.
 */
#include "websockets/core/websocket/qirWebSocket_Component_Server.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "websockets/core/protocol/qirWebSocket_Const.h"

namespace qir {

namespace {
// Yields the API's dynamic type without namespaces for error texts: "qir::TqirWSAPI_server"
// becomes "TqirWSAPI_server". If demangling fails, the raw type name is used. The demangled buffer
// comes from malloc, hence free, which accepts null.
std::string ClassNameOf(const TqirWSAPI& api) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(api).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : typeid(api).name();
  std::free(name);
  if (auto p = out.rfind("::"); p != std::string::npos) out.erase(0, p + 2);
  return out;
}
}  // namespace

// ---------------------------------------------------------------- timers

TqirWSComponent_Timed::~TqirWSComponent_Timed() { FreeTimers(); }

// The timer comes back without an interval and not yet enabled; the caller sets both. Its notify
// mode is the component's at this moment, and later changes reach it through DoSetNotifyEvents.
std::unique_ptr<TqirTimer> TqirWSComponent_Timed::MakeTimer(const char* aName, std::function<void()> onTimer,
                                                            std::function<void(const std::exception&)> onException) {
  auto t = std::make_unique<TqirTimer>();
  t->SetDebugName(aName);
  t->SetNotifyEvents(NotifyEvents());
  t->SetOnTimer([fn = std::move(onTimer)](TqirTimer*) { fn(); });
  t->SetOnException([fn = std::move(onException)](void*, const std::exception& e) { fn(e); });
  return t;
}

// The callbacks are used only when the timer is created; a repeated start changes just the
// interval. An interval of 0 or less is stored but does not enable the timer.
void TqirWSComponent_Timed::Start(std::unique_ptr<TqirTimer>& timer, const char* name, int intervalMs,
                                  std::function<void()> onTimer,
                                  std::function<void(const std::exception&)> onException) {
  std::lock_guard<std::mutex> g(timersMu_);
  // Tested under the lock that FreeTimers also takes, so once destruction is reported no start can
  // put a new timer into an emptied pointer.
  if (IsDestroying()) return;
  if (!timer) timer = MakeTimer(name, std::move(onTimer), std::move(onException));
  timer->SetInterval(intervalMs);
  if (intervalMs > 0 && !timer->Enabled()) timer->SetEnabled(true);
}

// Options are in seconds and timers in milliseconds: the default Interval of 300 gives 300000.
void TqirWSComponent_Timed::DoStartHeartBeat() {
  if (!heartBeat_.Enabled) return;
  Start(
      heartBeatTimer_, "HeartBeat", heartBeat_.Interval * 1000, [this] { OnHeartBeatEvent(); },
      [this](const std::exception& e) { OnHeartBeatExceptionEvent(e); });
}

// Depends on Timeout alone, not on the heartbeat's Enabled flag. A Timeout of 1 gives 1000 ms; the
// default 0 starts nothing.
void TqirWSComponent_Timed::DoStartHeartBeatTimeout() {
  if (heartBeat_.Timeout < 1) return;
  Start(
      heartBeatTimeoutTimer_, "HeartBeatTimeout", heartBeat_.Timeout * 1000, [this] { OnHeartBeatTimeoutEvent(); },
      [this](const std::exception& e) { OnHeartBeatTimeoutExceptionEvent(e); });
}

void TqirWSComponent_Timed::DoStartWatchDog() {
  const auto& wd = GetWatchDogOptions();
  if (!wd.Enabled) return;
  Start(
      watchDogTimer_, "WatchDog", wd.Interval * 1000, [this] { OnWatchDogEvent(); },
      [this](const std::exception& e) { OnWatchDogExceptionEvent(e); });
}

// Only disables the timer. The object stays, so the next start reuses it with its callbacks.
void TqirWSComponent_Timed::DoStopHeartBeat() {
  std::lock_guard<std::mutex> g(timersMu_);
  if (heartBeatTimer_) heartBeatTimer_->SetEnabled(false);
}

void TqirWSComponent_Timed::DoStopHeartBeatTimeout() {
  std::lock_guard<std::mutex> g(timersMu_);
  if (heartBeatTimeoutTimer_) heartBeatTimeoutTimer_->SetEnabled(false);
}

// Unlike the heartbeat stops, this gives the timer up, and the next start builds a new one. The
// pointer is moved out under the lock and freed outside it, because the timer's own callback can
// come through here and needs timersMu_.
void TqirWSComponent_Timed::DoStopWatchDog() {
  std::unique_ptr<TqirTimer> t;
  {
    std::lock_guard<std::mutex> g(timersMu_);
    t = std::move(watchDogTimer_);
  }
  FreeTimer(t);
}

// With Attempts at 3, the third tick raises the count to 3 and stops the watchdog. Below 1 there
// is no limit and nothing is counted.
void TqirWSComponent_Timed::OnWatchDogEvent() {
  const int32_t attempts = GetWatchDogOptions().Attempts;
  if (attempts < 1) return;
  if (++attemptCount_ >= attempts) DoStopWatchDog();
}

void TqirWSComponent_Timed::DoSetNotifyEvents(TwsNotifyEvent value) {
  TqirWSComponent::DoSetNotifyEvents(value);
  std::lock_guard<std::mutex> g(timersMu_);
  for (auto* t : {heartBeatTimer_.get(), heartBeatTimeoutTimer_.get(), watchDogTimer_.get()})
    if (t) t->SetNotifyEvents(value);
}

// Empties the three pointers in one locked step, so concurrent stops find nothing left to take,
// then frees the timers unlocked. Derived destructors call this too, because callbacks must end
// while the derived part still exists.
void TqirWSComponent_Timed::FreeTimers() {
  std::unique_ptr<TqirTimer> a, b, c;
  {
    std::lock_guard<std::mutex> g(timersMu_);
    a = std::move(watchDogTimer_);
    b = std::move(heartBeatTimeoutTimer_);
    c = std::move(heartBeatTimer_);
  }
  FreeTimer(a);
  FreeTimer(b);
  FreeTimer(c);
}

bool TqirWSComponent_Timed::HeartBeatTimerEnabled() {
  std::lock_guard<std::mutex> g(timersMu_);
  return heartBeatTimer_ && heartBeatTimer_->Enabled();
}

// Existence does not mean running: the timer remains after DoStopHeartBeatTimeout has disabled it.
bool TqirWSComponent_Timed::HeartBeatTimeoutTimerExists() {
  std::lock_guard<std::mutex> g(timersMu_);
  return heartBeatTimeoutTimer_ != nullptr;
}

bool TqirWSComponent_Timed::WatchDogTimerExists() {
  std::lock_guard<std::mutex> g(timersMu_);
  return watchDogTimer_ != nullptr;
}

// ---------------------------------------------------------------- server base

TqirWSComponent_Server::TqirWSComponent_Server() {
  connectionsFree_.OwnObjects = true;
  // Server defaults; the option classes' own are off.
  Optimizations.Connections.Enabled = true;
  Optimizations.Connections.CacheSize = 100;
  Optimizations.Connections.GroupLevel = 1;
  Optimizations.Channels.Enabled = true;
}

// The sweep timer must be gone before the parked list it works on is cleared and destroyed.
TqirWSComponent_Server::~TqirWSComponent_Server() {
  FreeServerTimers();
  connectionsFree_.Clear();
}

void TqirWSComponent_Server::FreeServerTimers() {
  std::unique_ptr<TqirTimer> t;
  {
    std::lock_guard<std::mutex> g(timersMu_);
    t = std::move(connectionsFreeTimer_);
  }
  FreeTimer(t);
  FreeTimers();
}

void TqirWSComponent_Server::SetOnUnknownProtocol(TqirWSUnknownProtocolEvent h) {
  std::lock_guard<std::mutex> g(unknownMu_);
  onUnknownProtocol_ = std::move(h);
}

// The type is checked before the base registers anything, so a refused API leaves the earlier
// registration in place. Null passes the check.
void TqirWSComponent_Server::RegisterAPI(TqirWSAPI* aAPI) {
  if (aAPI && !dynamic_cast<TqirWSAPI_server*>(aAPI))
    throw std::runtime_error(WSMessage(TqirWSMsg::APINotSupported, ClassNameOf(*aAPI)));
  TqirWSComponent::RegisterAPI(aAPI);
}

// Size and group level are copied from the options on first use only, so set them before the first
// connection. call_once makes threads arriving together wait until both are set.
TqirCacheQueueListConnections& TqirWSComponent_Server::ConnectionCache() {
  std::call_once(cacheOnce_, [this] {
    cache_.SetCacheSize(Optimizations.Connections.CacheSize);
    cache_.SetGroupLevel(Optimizations.Connections.GroupLevel);
  });
  return cache_;
}

// Caching comes first so that a connect handler can already find the connection in the cache.
void TqirWSComponent_Server::DoNotifyConnect(const TqirWSConnectionPtr& c) {
  if (IsDestroying() || !c) return;
  if (Optimizations.Connections.Enabled) {
    auto item = std::make_shared<TqirQueueItemConnection>();
    item->SetConnection(c);
    ConnectionCache().AddItem(item);
  }
  TqirWSComponent::DoNotifyConnect(c);
}

void TqirWSComponent_Server::DoNotifyDisconnect(const TqirWSConnectionPtr& c) {
  if (IsDestroying() || !c) return;
  // The Guid is the key for both removals. They precede the routing, so a disconnect handler no
  // longer finds the connection there.
  const auto guid = c->Guid();
  if (Optimizations.Channels.Enabled) channels_.DeleteItem(guid);
  if (Optimizations.Connections.Enabled) ConnectionCache().DeleteItem(guid);
  TqirWSComponent::DoNotifyDisconnect(c);
}

void TqirWSComponent_Server::DoFreeConnection(std::shared_ptr<TqirSocketConnection_Base> aConnection) {
  if (!aConnection) return;
  if (Optimizations.ConnectionsFree.Enabled && !IsDestroying()) {
    // Parked only while a thread still holds its lock; the timer is the
    // fallback, not the rule: what a closed connection holds goes when it
    // ends. Earlier parked connections that are free now go with it.
    const bool park = !aConnection->CanFree();
    if (park) connectionsFree_.AddConnection(aConnection);
    if (connectionsFree_.Count() > 0) connectionsFree_.ClearConnections();
    // A parked connection must not reach the base release below while a thread still holds its
    // lock. The sweep, here or from the timer, deals with it later.
    if (park) return;
    aConnection->SetSocketDisconnected(true);
  }
  TqirWSComponent::DoFreeConnection(std::move(aConnection));
}

void TqirWSComponent_Server::DoSetNotifyEvents(TwsNotifyEvent value) {
  // The base call takes timersMu_ itself, and that mutex is not recursive, so it must come before
  // the lock here.
  TqirWSComponent_Timed::DoSetNotifyEvents(value);
  std::lock_guard<std::mutex> g(timersMu_);
  if (connectionsFreeTimer_) connectionsFreeTimer_->SetNotifyEvents(value);
}

void TqirWSComponent_Server::DoStartConnectionsFree() {
  if (!Optimizations.ConnectionsFree.Enabled) return;
  std::lock_guard<std::mutex> g(timersMu_);
  if (IsDestroying()) return;
  if (!connectionsFreeTimer_) {
    connectionsFreeTimer_ = MakeTimer(
        "ConnectionsFree", [this] { OnConnectionsFreeEvent(); },
        [this](const std::exception& e) { OnConnectionsFreeExceptionEvent(e); });
    // Set only on creation: 60 seconds gives 60000 ms. A changed Interval takes effect after a
    // stop and a new start.
    connectionsFreeTimer_->SetInterval(Optimizations.ConnectionsFree.Interval * 1000);
  }
  if (!connectionsFreeTimer_->Enabled()) connectionsFreeTimer_->SetEnabled(true);
}

void TqirWSComponent_Server::DoStopConnectionsFree() {
  std::unique_ptr<TqirTimer> t;
  {
    std::lock_guard<std::mutex> g(timersMu_);
    // Without a running timer the whole stop is skipped, including the clearing of the parked
    // list.
    if (!connectionsFreeTimer_ || !connectionsFreeTimer_->Enabled()) return;
    connectionsFreeTimer_->SetEnabled(false);
    t = std::move(connectionsFreeTimer_);
  }
  FreeTimer(t);
  // Drops only the list's references: a connection that a handler or a
  // writer still holds stays alive with them.
  connectionsFree_.Clear();
}

bool TqirWSComponent_Server::ConnectionsFreeTimerExists() {
  std::lock_guard<std::mutex> g(timersMu_);
  return connectionsFreeTimer_ != nullptr;
}

void TqirWSComponent_Server::OnConnectionsFreeEvent() { connectionsFree_.ClearConnections(); }

void TqirWSComponent_Server::OnConnectionsFreeExceptionEvent(const std::exception& E) {
  // Copying E through its base type would slice it, so a runtime_error carrying the same text is
  // passed on. Handlers see the message but not the original type.
  DoNotifyException(E.what(), std::make_exception_ptr(std::runtime_error(E.what())));
}

// Returns false when no server API is registered, leaving aResponse untouched; otherwise the API's
// own answer is returned. A null aPostBody leaves Content empty, so the API cannot tell it from an
// empty body.
bool TqirWSComponent_Server::DoAPIHTTPRequest(const std::string& aMethod, const std::string& aDocument,
                                              const std::string& aQueryParams, const std::string* aPostBody,
                                              const std::vector<std::string>& aRawHeaders,
                                              plat::HttpRequestInfo* aRequest, TqirHTTPResponse& aResponse) {
  auto* api = dynamic_cast<TqirWSAPI_server*>(API());
  if (!api) return false;
  TqirHTTPRequest request;
  request.Method = aMethod;
  request.Document = aDocument;
  request.QueryParams = aQueryParams;
  if (aPostBody) request.Content = *aPostBody;  // UTF-8 as sent: "Müller" stays "Müller"
  request.Headers = aRawHeaders;
  request.Raw = aRequest;
  return api->DoHTTPRequest(request, aResponse);
}

bool TqirWSComponent_Server::DoEventUnknownProtocol(const TqirWSConnectionPtr& c) {
  TqirWSUnknownProtocolEvent h;
  {
    std::lock_guard<std::mutex> g(unknownMu_);
    // Copied so that the handler runs without the lock and may itself call SetOnUnknownProtocol.
    // With no handler the answer is false.
    h = onUnknownProtocol_;
  }
  bool accept = false;
  if (h) h(c, accept);
  return accept;
}

// True means only that a server API was there to receive the text.
bool TqirWSComponent_Server::DoAPIKeepAlive(const TqirWSConnectionPtr& c, const std::string& aText) {
  auto* api = dynamic_cast<TqirWSAPI_server*>(API());
  if (!api) return false;
  api->KeepAlive(c, aText);
  return true;
}

// ---------------------------------------------------------------- client base

TqirWSComponent_Client::~TqirWSComponent_Client() {
  FreeTimers();
  std::lock_guard<std::mutex> g(delayedMu_);
  delayed_.reset();
}

void TqirWSComponent_Client::RegisterAPI(TqirWSAPI* aAPI) {
  auto* client = dynamic_cast<TqirWSAPI_client*>(aAPI);
  if (aAPI && !client) throw std::runtime_error(WSMessage(TqirWSMsg::APINotSupported, ClassNameOf(*aAPI)));
  TqirWSComponent::RegisterAPI(aAPI);
  // An API without a URL leaves the client's current one unchanged.
  if (client) {
    const auto url = client->URL();
    if (!url.empty()) SetURL(url);
  }
}

// The base clears the registration whatever it is given, so the type check here keeps a non-client
// API from removing the registered one.
void TqirWSComponent_Client::UnRegisterAPI(TqirWSAPI* aAPI) {
  if (aAPI && !dynamic_cast<TqirWSAPI_client*>(aAPI))
    throw std::runtime_error(WSMessage(TqirWSMsg::APINotSupported, ClassNameOf(*aAPI)));
  TqirWSComponent::UnRegisterAPI(aAPI);
}

void TqirWSComponent_Client::DoSetNotifyEvents(TwsNotifyEvent value) {
  TqirWSComponent_Timed::DoSetNotifyEvents(value);
  // With neNoSync, handlers run on the reporting thread, so the release is delayed. Each mode
  // change overwrites a value set by hand.
  FreeConnectionOnDestroy = value == TwsNotifyEvent::neNoSync;
}

// With the delay on, this is a one-place buffer: when A ends it is held, when B ends A is let go
// and B held. The destructor drops the last one. Letting go outside the lock keeps a connection's
// destructor from running under delayedMu_.
void TqirWSComponent_Client::DoFreeConnection(std::shared_ptr<TqirSocketConnection_Base> aConnection) {
  if (!FreeConnectionOnDestroy) return TqirWSComponent::DoFreeConnection(std::move(aConnection));
  std::shared_ptr<TqirSocketConnection_Base> previous;
  {
    std::lock_guard<std::mutex> g(delayedMu_);
    previous = std::move(delayed_);
    delayed_ = std::move(aConnection);
  }
  // previous is released here, outside the lock.
}

void TqirWSComponent_Client::DoEventConnect(const TqirWSConnectionPtr& c) {
  DoStopWatchDog();
  TqirWSComponent::DoEventConnect(c);
  // Reset after the event is delivered, so the attempt count is still there during delivery. If
  // delivery raises, it is not reset.
  SetWatchDogAttemptCount(0);
}

// Opens and closes nothing itself: it gives a client API its step before connecting, and only
// while the component is inactive. False is ignored.
void TqirWSComponent_WSClient::SetActive(bool aValue) {
  if (!aValue) return;
  if (auto* api = dynamic_cast<TqirWSAPI_client*>(API())) {
    if (api->Client() && !GetActive()) api->DoBeforeConnect();
  }
}

}  // namespace qir
