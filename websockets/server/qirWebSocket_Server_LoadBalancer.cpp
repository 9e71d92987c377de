// The server's side of the load-balancer link: the link's life with the
// listening server, the announcements each time it connects, the messages
// for connections that open and close, sends and broadcasts handed to the
// balancer, and the balancer's requests run on this server.
//
// Announcements and connection messages pass one lock, so the balancer
// always hears the server data, the bindings, the open connections and the
// ready text first, and each connection's opening once per link session
// before its closing. The connection list's lock is held only to copy it.
#include <exception>
#include <set>

#include "websockets/core/protocol/qirWebSocket_Helpers.h"
#include "websockets/server/qirWebSocket_Server.h"

namespace qir {

// Locks nest in one direction: code holding announceMu goes on to take linkMu (through Existing)
// or handlersMu (through the error event). Taking announceMu while holding either of those could
// deadlock.
struct TqirWSServer_Indy_Base::TLoadBalancerState {
  std::mutex linkMu;  // creation and release of the link
  std::unique_ptr<TqirWSLoadBalancerClient> link;
  // Set while the server listens with the link on.
  std::atomic<bool> wanted{false};

  // Recursive: a connection dropped while it is announced reports its
  // disconnect on the announcing thread.
  std::recursive_mutex announceMu;
  bool announced = false;                // the ready text went on this link session
  // Guarded by announceMu together with announced. Both describe one link session and are reset
  // together when the link connects or disconnects.
  std::set<std::string> announcedGuids;  // connections the balancer holds as open

  // Guards the three handlers below. Events copy a handler under this lock and call it after
  // release, so a handler may itself set a new one.
  std::mutex handlersMu;
  TqirWSConnectEvent onConnect;
  TqirWSDisconnectEvent onDisconnect;
  TqirWSLoadBalancerErrorEvent onError;

  // Null until ClientLoadBalancer has made the link and again once FreeLoadBalancer has taken it,
  // so callers test the result.
  TqirWSLoadBalancerClient* Existing() {
    std::lock_guard<std::mutex> g(linkMu);
    return link.get();
  }
};

namespace {

// The link's connection once its handshake is done.
bool LinkUp(TqirWSLoadBalancerClient& aLink) {
  auto c = aLink.Connection();
  return c && c->Enabled() && !c->Disconnected();
}

// {"a", "b"} gives "a,b" and an empty list gives "". The comma depends on out being non-empty, so
// there is none at the start or the end.
std::string JoinChannels(const std::vector<std::string>& aChannels) {
  std::string out;
  for (const auto& ch : aChannels) {
    if (!out.empty()) out += ',';
    out += ch;
  }
  return out;
}

}  // namespace

// Made on first use; call_once lets threads that arrive together share one state.
TqirWSServer_Indy_Base::TLoadBalancerState& TqirWSServer_Indy_Base::LoadBalancerState() {
  std::call_once(lbOnce_, [this] { lb_ = std::make_shared<TLoadBalancerState>(); });
  return *lb_;
}

// Creates the link on the first call and returns the same one until FreeLoadBalancer. All handlers
// are set before the link is stored, so no caller gets a half-wired one. They capture this, so the
// link must not outlive the server.
TqirWSLoadBalancerClient& TqirWSServer_Indy_Base::ClientLoadBalancer() {
  auto& st = LoadBalancerState();
  std::lock_guard<std::mutex> g(st.linkMu);
  if (!st.link) {
    auto link = std::make_unique<TqirWSLoadBalancerClient>();
    link->SetOnConnect([this](const TqirWSConnectionPtr& c) { OnLoadBalancerConnectEvent(c); });
    link->SetOnDisconnect(
        [this](const TqirWSConnectionPtr& c, int32_t code) { OnLoadBalancerDisconnectEvent(c, code); });
    link->SetOnError([this](const TqirWSConnectionPtr&, const std::string& e) { OnLoadBalancerErrorEvent(e); });
    link->SetOnException(
        [this](const TqirWSConnectionPtr&, const std::exception& e) { OnLoadBalancerExceptionEvent(e); });
    // The watchdog reconnects only while the server wants the link.
    link->SetOnBeforeWatchDog([this](void*, bool& Handled) { Handled = !LoadBalancerState().wanted; });
    link->SetOnWriteDataText([this](const std::string& g, const std::string& t) { OnLoadBalancerWriteText(g, t); });
    link->SetOnWriteDataBinary(
        [this](const std::string& g, plat::MemoryStream& s) { OnLoadBalancerWriteBinary(g, s); });
    link->SetOnBroadCastText([this](const std::string& t, const std::string& ch, const std::string& p,
                                    const std::string& ex,
                                    const std::string& in) { OnLoadBalancerBroadcastText(t, ch, p, ex, in); });
    link->SetOnBroadCastBinary([this](plat::MemoryStream& s, const std::string& ch, const std::string& p,
                                      const std::string& ex, const std::string& in, int32_t size, TwsStreaming mode) {
      OnLoadBalancerBroadcastBinary(s, ch, p, ex, in, size, mode);
    });
    st.link = std::move(link);
  }
  return *st.link;
}

// This setter and the two below may run while the link is active: an event already under way keeps
// its copy, and the next one uses the new handler.
void TqirWSServer_Indy_Base::SetOnLoadBalancerConnect(TqirWSConnectEvent h) {
  auto& st = LoadBalancerState();
  std::lock_guard<std::mutex> g(st.handlersMu);
  st.onConnect = std::move(h);
}
void TqirWSServer_Indy_Base::SetOnLoadBalancerDisconnect(TqirWSDisconnectEvent h) {
  auto& st = LoadBalancerState();
  std::lock_guard<std::mutex> g(st.handlersMu);
  st.onDisconnect = std::move(h);
}
void TqirWSServer_Indy_Base::SetOnLoadBalancerError(TqirWSLoadBalancerErrorEvent h) {
  auto& st = LoadBalancerState();
  std::lock_guard<std::mutex> g(st.handlersMu);
  st.onError = std::move(h);
}

// ---------------------------------------------------------------- on and off

void TqirWSServer_Indy_Base::DoLoadBalancerStart() {
  auto& link = ClientLoadBalancer();
  // Must come before Start: a connect event that finds wanted false stops the link again.
  LoadBalancerState().wanted = true;
  // The settings are copied on each start, so a change to LoadBalancer reaches the link only at
  // the next one.
  link.Host = LoadBalancer.Host;
  link.Port = LoadBalancer.Port;
  link.WatchDog.Interval = LoadBalancer.AutoRestart;
  // An AutoRestart of 0 or less turns reconnecting off; 10 gives an interval of 10 with the
  // watchdog on.
  link.WatchDog.Enabled = LoadBalancer.AutoRestart > 0;
  // Listening never waits for the balancer.
  link.Start();
}

void TqirWSServer_Indy_Base::DoLoadBalancerStop() {
  auto& st = LoadBalancerState();
  // Cleared before the link closes, so that the watchdog does not bring it straight back and a
  // late connect event stops itself.
  st.wanted = false;
  auto* link = st.Existing();
  if (!link) return;
  try {
    // The link object is kept for a later start. A failure to close is reported as a link error
    // and does not interrupt the caller.
    link->SetActive(false);
  } catch (const std::exception& e) {
    OnLoadBalancerErrorEvent(e.what());
  }
}

void TqirWSServer_Indy_Base::FreeLoadBalancer() {
  auto& st = LoadBalancerState();
  st.wanted = false;
  std::unique_ptr<TqirWSLoadBalancerClient> link;
  {
    std::lock_guard<std::mutex> g(st.linkMu);
    // Moved out under the lock but destroyed after it. A connect event still running calls
    // Existing, which needs linkMu, so destroying the link with the lock held could leave both
    // waiting.
    link = std::move(st.link);
  }
  link.reset();
}

// ---------------------------------------------------------------- link events

void TqirWSServer_Indy_Base::OnLoadBalancerConnectEvent(const TqirWSConnectionPtr& Connection) {
  if (IsDestroying()) return;
  auto& st = LoadBalancerState();
  if (!st.wanted) {
    // A start that arrived after the stop.
    if (auto* link = st.Existing()) link->Stop();
    return;
  }
  TqirWSConnectEvent h;
  {
    std::lock_guard<std::mutex> g(st.handlersMu);
    h = st.onConnect;
  }
  // The handler runs before the announcement and outside the locks. If it throws, the error is
  // reported and the announcement still goes out.
  if (h) {
    try {
      h(Connection);
    } catch (const std::exception& e) {
      OnLoadBalancerErrorEvent(e.what());
    }
  }
  // Held for the whole announcement. A connection that closes on another thread meanwhile waits in
  // LoadBalancerConnection, then finds announced true and its Guid in the set, so its closing
  // follows its opening.
  std::lock_guard<std::recursive_mutex> g(st.announceMu);
  // A new session starts with a balancer that has been told nothing, so the record of the last one
  // must not suppress any opening.
  st.announced = false;
  st.announcedGuids.clear();
  try {
    DoLoadBalancerServerData();
    DoLoadBalancerBindings();
    DoLoadBalancerConnections();
    DoLoadBalancerReady();
    // Reached only when all four steps return. After an exception it stays false, and no single
    // connection messages go out until the link connects again.
    st.announced = true;
  } catch (const std::exception& e) {
    OnLoadBalancerErrorEvent(e.what());
  }
}

void TqirWSServer_Indy_Base::OnLoadBalancerDisconnectEvent(const TqirWSConnectionPtr& Connection, int32_t aCode) {
  auto& st = LoadBalancerState();
  {
    // Waits for a running announcement, then clears the record. From here until the next
    // announcement, openings and closings are not sent.
    std::lock_guard<std::recursive_mutex> g(st.announceMu);
    st.announced = false;
    st.announcedGuids.clear();
  }
  TqirWSDisconnectEvent h;
  {
    std::lock_guard<std::mutex> g(st.handlersMu);
    h = st.onDisconnect;
  }
  if (!h) return;
  try {
    h(Connection, aCode);
  } catch (const std::exception& e) {
    OnLoadBalancerErrorEvent(e.what());
  }
}

// The common end for link errors; without a handler the text is dropped. It can be called with
// announceMu held, so a handler must not wait for another thread that is opening or closing a
// connection.
void TqirWSServer_Indy_Base::OnLoadBalancerErrorEvent(const std::string& aError) {
  auto& st = LoadBalancerState();
  TqirWSLoadBalancerErrorEvent h;
  {
    std::lock_guard<std::mutex> g(st.handlersMu);
    h = st.onError;
  }
  if (!h) return;
  try {
    h(this, aError);
  } catch (...) {
    // Errors of the link never stop the server.
  }
}

void TqirWSServer_Indy_Base::OnLoadBalancerExceptionEvent(const std::exception& E) {
  OnLoadBalancerErrorEvent(E.what());
}

// ---------------------------------------------------------------- announcements

void TqirWSServer_Indy_Base::LoadBalancerSend(const std::string& aText) {
  // Without a link the text is dropped silently. Errors from WriteData pass to the caller, which
  // decides whether the announcement goes on.
  if (auto* link = LoadBalancerState().Existing()) link->WriteData(aText);
}

std::string TqirWSServer_Indy_Base::GetLoadBalancerConnectionMessage(const TqirWSConnectionServerPtr& Connection,
                                                                     bool aActive) {
  // Openings and closings share this form and differ only in Active. Channels are those subscribed
  // at the time of the call, so a closing can list others than its opening did.
  TqirWSLoadBalancerClientConnection m;
  m.Active = aActive;
  m.Guid = Connection->Guid();
  m.IP = Connection->GetIP();
  m.Protocol = Connection->Protocol();
  m.Channel = JoinChannels(Connection->Subscriptions());
  return m.Write();
}

void TqirWSServer_Indy_Base::DoLoadBalancerServerData() {
  TqirWSLoadBalancerServerData m;
  m.Guid = LoadBalancer.Guid;
  LoadBalancerSend(m.Write());
}

void TqirWSServer_Indy_Base::DoLoadBalancerBindings() {
  // Two sources are sent one after the other: the addresses the server listens on, if enabled, and
  // the configured lines. They are not compared, so an address in both is sent twice.
  if (LoadBalancer.AutoRegisterBindings) {
    for (const auto& b : ActiveBindings()) {
      TqirWSLoadBalancerServerBinding m;
      m.Protocol = FServerType == TwsServerType::wsHTTP ? "http" : "websocket";
      // Whether a client on that port is to speak TLS.
      m.SSL = SSL && DoQuerySSLPort(b.port);
      m.Host = b.ip;
      m.Port = b.port;
      LoadBalancerSend(m.Write());
    }
  }
  for (const auto& line : LoadBalancer.Bindings) {
    TqirWSLoadBalancerServerBinding m;
    int port = 0;
    try {
      // The URL fills protocol, host, TLS flag and port. A line that cannot be parsed is skipped
      // and the others still go out.
      if (!ParseWebSocketUrl(line, m.Protocol, m.Host, m.SSL, port)) continue;
    } catch (const std::exception&) {
      continue;  // a port that is not a number
    }
    // A line can parse and still lack a protocol or host; it is skipped as well.
    if (m.Protocol.empty() || m.Host.empty()) continue;
    m.Port = port;
    LoadBalancerSend(m.Write());
  }
}

void TqirWSServer_Indy_Base::DoLoadBalancerConnections() {
  // Runs under the announcement lock (OnLoadBalancerConnectEvent). The
  // list's lock is held only while Connections() copies it.
  auto& st = *lb_;
  for (const auto& c : Connections()) {
    try {
      // Connections that finished their handshake and are still open.
      if (!c->Enabled() || c->Disconnected()) continue;
      // insert reports false for a Guid already held, which prevents a second opening. The Guid is
      // recorded before the send, so if the send throws, the later closing is still sent.
      if (!st.announcedGuids.insert(c->Guid()).second) continue;
      LoadBalancerSend(GetLoadBalancerConnectionMessage(c, true));
    } catch (const std::exception& e) {
      // Caught per connection: one failure goes to that connection's exception event, and the rest
      // and the ready text still follow.
      DoException(c, e.what(), true, std::current_exception());
    }
  }
}

// The caller sets announced once this returns; from then on connections are reported one by one.
void TqirWSServer_Indy_Base::DoLoadBalancerReady() { LoadBalancerSend(std::string(kLoadBalancerServerReady)); }

void TqirWSServer_Indy_Base::LoadBalancerConnection(const TqirWSConnectionPtr& c, bool aActive) {
  // Connections of other classes are ignored, since the message is built from the server class.
  auto s = std::dynamic_pointer_cast<TqirWSConnectionServer>(c);
  if (!s) return;
  auto& st = LoadBalancerState();
  std::lock_guard<std::recursive_mutex> g(st.announceMu);
  // Before the ready text the announcement's copy of the list covers it.
  if (!st.announced) return;
  const auto guid = s->Guid();
  // An opening goes on only if insert added the Guid, a closing only if erase removed it. For a
  // Guid already sent with the announcement, the opening returns here, the first closing is sent
  // and a second one finds nothing to erase.
  if (aActive ? !st.announcedGuids.insert(guid).second : st.announcedGuids.erase(guid) == 0) return;
  try {
    LoadBalancerSend(GetLoadBalancerConnectionMessage(s, aActive));
  } catch (const std::exception& e) {
    OnLoadBalancerErrorEvent(e.what());
  }
}

void TqirWSServer_Indy_Base::DoNotifyConnect(const TqirWSConnectionPtr& c) {
  // The base runs first on opening and last on closing, so the balancer knows a connection only
  // within the time the base does.
  TqirWSComponent_Server::DoNotifyConnect(c);
  if (LoadBalancer.Enabled && !IsDestroying()) LoadBalancerConnection(c, true);
}

void TqirWSServer_Indy_Base::DoNotifyDisconnect(const TqirWSConnectionPtr& c) {
  if (LoadBalancer.Enabled && !IsDestroying()) LoadBalancerConnection(c, false);
  TqirWSComponent_Server::DoNotifyDisconnect(c);
}

// ---------------------------------------------------------------- through the link

bool TqirWSServer_Indy_Base::LoadBalancerBroadcast(const std::string& aMessage, const std::string& aChannel,
                                                   const std::string& aProtocol, const std::string& Exclude,
                                                   const std::string& Include) {
  // False means nothing was handed to the balancer or the link's own call returned false. The link
  // must be enabled, wanted, created and past its handshake; the tests run in that order, so
  // Broadcast is never called on a missing link.
  if (!LoadBalancer.Enabled) return false;
  auto& st = LoadBalancerState();
  auto* link = st.wanted ? st.Existing() : nullptr;
  return link && LinkUp(*link) && link->Broadcast(aMessage, aChannel, aProtocol, Exclude, Include);
}

bool TqirWSServer_Indy_Base::LoadBalancerBroadcast(const plat::MemoryStream& aStream, const std::string& aChannel,
                                                   const std::string& aProtocol, const std::string& Exclude,
                                                   const std::string& Include, int32_t aSize, TwsStreaming aStreaming) {
  // Same conditions as for text; size and streaming mode go to the link unchanged.
  if (!LoadBalancer.Enabled) return false;
  auto& st = LoadBalancerState();
  auto* link = st.wanted ? st.Existing() : nullptr;
  return link && LinkUp(*link) && link->Broadcast(aStream, aChannel, aProtocol, Exclude, Include, aSize, aStreaming);
}

bool TqirWSServer_Indy_Base::LoadBalancerWriteData(const std::string& aGuid, const std::string& aMessage) {
  // Same conditions again, for a single connection named by its Guid. Whether this server holds
  // that Guid is not looked up here.
  if (!LoadBalancer.Enabled) return false;
  auto& st = LoadBalancerState();
  auto* link = st.wanted ? st.Existing() : nullptr;
  return link && LinkUp(*link) && link->WriteData(aGuid, aMessage);
}

bool TqirWSServer_Indy_Base::LoadBalancerWriteData(const std::string& aGuid, const plat::MemoryStream& aStream,
                                                   int32_t aSize, TwsStreaming aStreaming) {
  // The binary form of the send above, with the same conditions and the same meaning of false.
  if (!LoadBalancer.Enabled) return false;
  auto& st = LoadBalancerState();
  auto* link = st.wanted ? st.Existing() : nullptr;
  return link && LinkUp(*link) && link->WriteData(aGuid, aStream, aSize, aStreaming);
}

// ---------------------------------------------------------------- the balancer's requests

bool TqirWSServer_Indy_Base::OnLoadBalancerWriteText(const std::string& aGuid, const std::string& aText) {
  // Never handed back to the balancer: a Guid not held here is dropped.
  auto c = GetConnectionByGuid(aGuid);
  if (!c || !c->Enabled() || c->Disconnected()) return false;
  try {
    c->WriteData(aText);
    return true;
  } catch (const std::exception& e) {
    // A failed write is reported on the connection concerned, not as a link error, and does not
    // reach the link's callback.
    DoError(c, e.what());
    return false;
  }
}

bool TqirWSServer_Indy_Base::OnLoadBalancerWriteBinary(const std::string& aGuid, plat::MemoryStream& aStream) {
  auto c = GetConnectionByGuid(aGuid);
  if (!c || !c->Enabled() || c->Disconnected()) return false;
  try {
    // Copies from the current position to the end into a new stream. With 100 bytes and the
    // position at 20, the payload is the last 80 and the request header stays out of the message.
    plat::MemoryStream payload(std::string(aStream.view().substr(aStream.position())));
    c->WriteData(payload, 0, TwsStreaming::stmNone);
    return true;
  } catch (const std::exception& e) {
    DoError(c, e.what());
    return false;
  }
}

void TqirWSServer_Indy_Base::OnLoadBalancerBroadcastText(const std::string& aText, const std::string& aChannel,
                                                         const std::string& aProtocol, const std::string& aExclude,
                                                         const std::string& aInclude) {
  // DoBroadcast takes the include list before the exclude list, the reverse of this method's
  // parameters. Both are strings, so a swap would compile and reach the wrong connections.
  DoBroadcast(aText, nullptr, TwsStreaming::stmNone, 0, aInclude, aExclude, aProtocol, aChannel, TBroadcastKind::Text);
}

void TqirWSServer_Indy_Base::OnLoadBalancerBroadcastBinary(plat::MemoryStream& aStream, const std::string& aChannel,
                                                           const std::string& aProtocol, const std::string& aExclude,
                                                           const std::string& aInclude, int32_t aSize,
                                                           TwsStreaming aStreaming) {
  // The received request is positioned at its payload.
  plat::MemoryStream payload(std::string(aStream.view().substr(aStream.position())));
  // The text is empty because the payload stream carries the data. Size and streaming mode come
  // from the request, where the text form passes fixed values; include again goes before exclude.
  DoBroadcast("", &payload, aStreaming, aSize, aInclude, aExclude, aProtocol, aChannel, TBroadcastKind::Binary);
}

}  // namespace qir
