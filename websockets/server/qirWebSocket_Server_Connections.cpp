/*
 * Takes a server connection from accept to teardown. DoServerConnect builds the connection object,
 * copies the server's options into it, routes its events back to the server and puts it in the
 * context's slot. Code that works on one context reads it back through ContextConnection, while
 * broadcasts and heartbeat checks collect their targets first and then write to them without the
 * inner server's list lock. A thread-local chain of TContextPass objects keeps the current
 * connection at hand until DetachContext empties both the pass and the slot. Authentication state
 * is guarded by a mutex in each connection.
 */
#include "websockets/server/qirWebSocket_Server.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "platform/net/NetErrors.h"
#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/protocol/qirWebSocket_Const.h"

// Server connections: set-up and teardown of a connection, upgrade
// authentication, lookups, broadcast, pings and the heartbeat timers.

namespace qir {

namespace {

// Empty pieces are dropped, so ",a,,b" gives a and b, and an empty text gives an empty list, which
// DoBroadcast takes as no restriction. Blanks are kept: "a, b" yields " b", with the blank.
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
  // With equal sizes the prefix test covers the whole text, so a Guid that only begins like a
  // listed one does not match.
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& g) { return g.size() == guid.size() && TextStartsWith(g, guid); });
}

// Local time as "yyyymmddhhnnsszzz".
std::string PingStamp() {
  const auto now = std::chrono::system_clock::now();
  const auto t = std::chrono::system_clock::to_time_t(now);
  // Comes from the same clock reading as the seconds, so both belong to one instant. The remainder
  // is 0 to 999 and is padded to three digits: 7 ms prints as 007.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

int64_t SecondsSince(TDateTime t) {
  // A default time means nothing has happened yet. It counts as endlessly long ago, so a
  // connection never pinged passes the "interval has elapsed" tests.
  if (t == TDateTime{}) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - t).count();
}

int64_t MillisSince(TDateTime t) {
  // Same rule as in SecondsSince. DoConnectionPing takes the smaller of two such values, so an
  // unset time never hides a set one.
  if (t == TDateTime{}) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - t).count();
}

}  // namespace

// ---------------------------------------------------------------- context slot

namespace {
// Innermost pass of this thread. Passes link through outer_, so nested work on another context
// leaves the outer pass reachable.
thread_local TqirWSServer_Indy_Base::TContextPass* tlsPass = nullptr;
}  // namespace

// Opens a pass: while it lives, ContextConnection answers for this context from connection_ and
// does not read the slot. Use it as a scoped object only, since it becomes the head of the
// thread's chain.
TqirWSServer_Indy_Base::TContextPass::TContextPass(plat::ServerContext& AContext)
    : context_(&AContext),
      connection_(std::static_pointer_cast<TqirWSConnectionServer>(AContext.owner_data())),
      outer_(tlsPass),
      self_(connection_) {
  tlsPass = this;
}

// Restores the previous head, so passes must end in reverse order and on the thread that opened
// them.
TqirWSServer_Indy_Base::TContextPass::~TContextPass() { tlsPass = outer_; }

// Searches this thread's passes from the innermost outwards. A match is final even if its
// connection_ is null by now, so after DetachContext the caller gets null. The slot is read only
// when no pass covers the context.
TqirWSConnectionServerPtr TqirWSServer_Indy_Base::ContextConnection(plat::ServerContext& AContext) {
  for (TContextPass* p = tlsPass; p; p = p->outer_)
    if (p->context_ == &AContext) return std::static_pointer_cast<TqirWSConnectionServer>(p->connection_);
  return AContext.data_as<TqirWSConnectionServer>();
}

// Empties slot and pass together; otherwise ContextConnection would go on returning a connection
// that the slot no longer holds. A repeated call within a pass ends at the null check, so
// DoServerDisconnect can call it after a step that may have detached already.
void TqirWSServer_Indy_Base::DetachContext(plat::ServerContext& AContext) {
  for (TContextPass* p = tlsPass; p; p = p->outer_)
    if (p->context_ == &AContext) {
      if (!p->connection_) return;  // the slot is empty already: only this thread fills it
      AContext.set_data(nullptr);
      p->connection_.reset();
      return;
    }
  AContext.set_data(nullptr);
}

// ---------------------------------------------------------------- setup

void TqirWSServer_Indy_Base::DoServerConnect(plat::ServerContext& AContext) {
  if (IsDestroying()) return;
  auto& io = AContext.connection();
  io.set_send_timeout(Options.WriteTimeOut > 0 ? Options.WriteTimeOut : kqirDefaultWriteTimeOut);
  // Set again at each connect, like the messageMemory_ limit below, so a changed option takes
  // effect with the next connection. Both objects belong to the server, not to one connection.
  replyMemory_->set_limit(Options.MaxAnswerMemory);
  if (TCPKeepAlive().Enabled) io.set_keep_alive(true, TCPKeepAlive().Time, TCPKeepAlive().Interval);
  // Declared outside the try so that the catch can hand it to DoError; it is still null there if
  // creating the object failed.
  TqirWSConnectionServerPtr c;
  try {
    c = std::make_shared<TqirWSConnectionServer>();
    c->FServerSSL = SSL;
    c->FServerOriginsAllowed = SecurityOptions.OriginsAllowed;
    c->ValidateUTF8 = Options.ValidateUTF8;
    c->CleanDisconnect = Options.CleanDisconnect;
    c->FragmentedMessages = Options.FragmentedMessages;
    c->MaxMessageSize = Options.MaxMessageSize;
    messageMemory_->SetLimit(Options.MaxMessageMemory);
    c->SetMessageMemory(messageMemory_);
    c->RaiseDisconnectExceptions =
        IOHandlerOptions.IOHandlerType != TwsIOHandler::iohDefault || Options.RaiseDisconnectExceptions;
    // Levels only: the same as an Assign of the server's queue options.
    c->QueueOptions().Text.Level = QueueOptions.Text;
    c->QueueOptions().Binary.Level = QueueOptions.Binary;
    c->QueueOptions().Ping.Level = QueueOptions.Ping;
    c->SetExtensions(Extensions());
    // In RFC 6455 only the client masks its frames; a client has to fail the connection on a
    // masked frame from the server.
    c->Masked = false;
    c->FProtocols = GetProtocols();
    c->ReadTimeOut = Options.ReadTimeOut();
    c->SetSoftware(SharedSoftware());
    c->IOHandlerType = IOHandlerOptions.IOHandlerType;
    c->SetTCPConnection(AContext.connection_ptr());

    // The connection raises these with itself as the first argument; a
    // handler that holds nothing but the server is stored inside the
    // std::function (no allocation per connection, none per call). All are
    // set in one step.
    TqirWSConnection::THandlers h;
    // These handlers capture the server as a bare pointer, so it has to outlive each connection
    // that can still raise them.
    h.OnMessage = [this](const TqirWSConnectionPtr& conn, const std::string& text) {
      if (conn) DoServerMessage(conn, text);
    };
    h.OnBinary = [this](const TqirWSConnectionPtr& conn, plat::MemoryStream& data) {
      if (conn) DoServerBinary(conn, data);
    };
    h.OnFragmented = [this](const TqirWSConnectionPtr& conn, plat::MemoryStream& data, TOpcode op, bool cont) {
      if (conn) DoServerFragmented(std::static_pointer_cast<TqirWSConnectionServer>(conn), data, op, cont);
    };
    h.OnUpdate = [this](const TqirWSConnectionPtr& conn, int32_t type) {
      if (conn) DoServerUpdate(std::static_pointer_cast<TqirWSConnectionServer>(conn), type);
    };
    h.OnHandshake = [this](const TqirWSConnectionPtr& conn, std::vector<std::string>&) { DoNotifyHandshake(conn); };
    if (Optimizations.Channels.Enabled) {
      // Keeps the channel index that DoBroadcast reads: one entry for a channel and a connection,
      // removed again by channel name and Guid.
      h.OnSubscription = [this](const TqirWSConnectionPtr& conn, const std::string& channel) {
        if (IsDestroying()) return;
        auto item = std::make_shared<TqirQueueItemChannel>();
        item->SetConnection(conn);
        item->Queue = channel;
        Channels().AddItem(item);
      };
      h.OnUnSubscription = [this](const TqirWSConnectionPtr& conn, const std::string& channel) {
        if (!IsDestroying()) Channels().DeleteItem(channel, conn->Guid());
      };
    }
    c->SetHandlers(std::move(h));
    c->FContext = &AContext;
    if (SSL && HTTP2Options.Enabled && HTTP2Options.AltSvc.Enabled)
      c->SetAltSvc("Alt-Svc: h2=\":" + std::to_string(SSLOptions.Port) + "\"");
    if (Authentication.Enabled) {
      c->SetOnAuthentication([this](const TqirWSConnectionPtr& conn, const std::string& u, const std::string& p,
                                    bool& ok) { OnServerAuthenticationEvent(conn, u, p, ok); });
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
    // From here on, lookups that read the slot can find the object, so its options and handlers
    // have to be set before this line.
    AContext.set_data(c);

    bool accept = true;
    if (auto h = Handler(FOnTCPConnect)) h(c, accept);
    // A refusal takes the same path as a failure above: the catch reports it, empties the slot and
    // closes the socket.
    if (!accept) throw TqirWSException(WSMessage(TqirWSMsg::ConnectionRejected));
  } catch (const std::exception& e) {
    DoError(c, e.what());
    // A connection refused here never runs its read loop.
    DetachContext(AContext);
    io.disconnect(false);
  }
}

// Shares one string among the connections instead of storing a copy in each. A changed
// Options.Software leads to a new string, while holders of the old one keep it alive. Two threads
// may build the same text at once; the later store stays.
std::shared_ptr<const std::string> TqirWSServer_Indy_Base::SharedSoftware() {
  auto text = software_.load(std::memory_order_acquire);
  if (!text || *text != Options.Software) {
    text = std::make_shared<const std::string>(Options.Software);
    software_.store(text, std::memory_order_release);
  }
  return text;
}

// An exception thrown by the message event ends here in DoError and does not travel back into the
// connection that raised it. The binary and fragmented versions follow the same rule.
void TqirWSServer_Indy_Base::DoServerMessage(const TqirWSConnectionPtr& Connection, const std::string& aText) {
  if (IsDestroying()) return;
  try {
    DoNotifyMessage(Connection, aText);
  } catch (const std::exception& e) {
    DoError(Connection, e.what());
  }
}

void TqirWSServer_Indy_Base::DoServerBinary(const TqirWSConnectionPtr& Connection, plat::MemoryStream& aData) {
  if (IsDestroying()) return;
  try {
    // Puts the stream at its start, so the event does not begin reading where the last access
    // stopped.
    aData.seek(0);
    DoNotifyBinary(Connection, aData);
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

// Acts on update type 1 only. A connection is dropped when specification and transport both name
// the same protocol and the server has that one switched off; RFC 6455 over another transport is
// not touched by this test.
void TqirWSServer_Indy_Base::DoServerUpdate(const TqirWSConnectionServerPtr& Connection, int32_t aType) {
  if (aType != 1) return;
  const auto protocol = Connection->Specification.load();
  const auto trp = Connection->Transport.load();
  if ((protocol == TwsSpecification::spRFC6455 && trp == TwsTransport::trpRFC6455 && !Specifications().RFC6455) ||
      (protocol == TwsSpecification::spHixie76 && trp == TwsTransport::trpHixie76 &&
       !Specifications().Drafts.Hixie76)) {
    Connection->Disconnect();
  }
  if (Connection->Enabled()) DoNotifyConnect(Connection);
}

void TqirWSServer_Indy_Base::DoServerException(plat::ServerContext& AContext, const std::exception& E) {
  auto c = ContextConnection(AContext);
  // The new runtime_error carries only the text of E; its concrete type is not passed on. The
  // connection is null if it has been detached already.
  DoException(c, E.what(), true, std::make_exception_ptr(std::runtime_error(E.what())));
}

// ---------------------------------------------------------------- read-loop helpers

void TqirWSServer_Indy_Base::DoCloseConnection(const TqirWSConnectionServerPtr& Connection) {
  if (!Connection) return;
  if (auto io = Connection->TCPConnection()) {
    // Cleared before the disconnect, so that closing does not call back through it.
    io->on_status = nullptr;
    io->disconnect(false);
  }
}

// Closes a connection without raising the disconnect event here. The local pointer keeps the
// object alive past DetachContext, so DoCloseConnection can still reach its socket.
void TqirWSServer_Indy_Base::DoDisconnectAndFree(plat::ServerContext& AContext) {
  auto c = ContextConnection(AContext);
  if (!c) return;
  AContext.connection().clear_input();
  DetachContext(AContext);
  DoCloseConnection(c);
}

void TqirWSServer_Indy_Base::DisconnectStep(plat::ServerContext& AContext) {
  auto c = ContextConnection(AContext);
  if (!c) return;
  try {
    // Replies waiting for an HTTP/2 peer's window wait no more.
    if (c->Transport.load() == TwsTransport::trpHTTP2) c->HTTP2ReadEnded();
    if (!c->Enabled()) return;  // the subclass step frees it; no event
    // Leaving the groups and setting the disconnected mark come before the event, so a handler
    // that broadcasts a message no longer reaches this connection.
    LeaveGroups(c);
    c->SetDisconnected(true);
    if (IsDestroying()) {
      DetachContext(AContext);
      return;
    }
    DoNotifyDisconnect(c);
    // With asynchronous events the slot stays filled here and the caller empties it.
    if (NotifyEvents() != TwsNotifyEvent::neAsynchronous) DetachContext(AContext);
  } catch (const std::exception& e) {
    DoError(c, e.what());
  }
}

// Detaches whichever way DisconnectStep ends: early return, asynchronous event or exception. The
// last call does nothing if the step has detached already.
void TqirWSServer_Indy_Base::DoServerDisconnect(plat::ServerContext& AContext) {
  TContextPass pass(AContext);
  DisconnectStep(AContext);
  DetachContext(AContext);
}

// ---------------------------------------------------------------- authentication

void TqirWSServer_Indy_Base::OnServerAuthenticationEvent(const TqirWSConnectionPtr& Connection,
                                                         const std::string& aUser, const std::string& aPassword,
                                                         bool& Authenticated) {
  for (const auto& line : Authentication.AuthUsers) {
    // Lines read "name=password" and split at the first '=', so "ann=a=b" means user ann with
    // password "a=b". Lines without '=' are skipped.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const auto name = line.substr(0, eq);
    if (name.size() == aUser.size() && TextStartsWith(name, aUser)) {
      // A matching name ends the search even if the password differs, so a second line for that
      // name is not read.
      if (line.substr(eq + 1) == aPassword) Authenticated = true;
      break;
    }
  }
  // The handler sees the list's verdict and can change it either way; session data is recorded
  // only after that.
  if (auto h = Handler(FOnAuthentication)) h(Connection, aUser, aPassword, Authenticated);
  if (Authenticated) DoSessionAuthenticated(Connection, aUser, aPassword);
}

// Tries the authentication methods in a fixed order and stores the verdict in the connection. The
// first branch whose condition holds decides alone: with an OAuth2 component set, for example, a
// Basic header is not looked at. Lacking any match, the earlier verdict stands unless
// FOnAuthentication changes it.
bool TqirWSServer_Indy_Base::DoUpgradeAuthentication(const TqirWSConnectionServerPtr& c, const THeaderLines& Headers) {
  auto& auth = Authentication;
  bool ok = false;
  {
    std::lock_guard<std::mutex> g(c->AuthenticationLock());
    ok = c->Authentication().Authenticated;
  }
  // The lock ends with this lambda and is not held while DoAuthentication or a handler runs.
  // DoSessionAuthenticated, reached from the authentication event, locks the same mutex, and one
  // thread cannot lock a std::mutex twice.
  auto setCreds = [&](TwsAuthentication type, const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> g(c->AuthenticationLock());
    c->Authentication().AuthType = type;
    c->Authentication().User = user;
    c->Authentication().Password = password;
  };
  const auto getLine = GetRequestLineGET(Headers);
  if (auth.OAuth.OAuth2) {
    ok = auth.OAuth.OAuth2->IsTokenValid(c, Headers);
    // A failed token check is not the last word: the request still passes if IsUnauthorized
    // returns false. The JWT branch works the same way.
    if (!ok) ok = !auth.OAuth.OAuth2->IsUnauthorized(c);
  } else if (auth.OAuth.OAuth2Provider && auth.OAuth.OAuth2Provider->IsTokenValid(c, Headers)) {
    // The provider's token check is part of the branch condition, so a failed check moves on to
    // the next method instead of refusing.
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
    // Split at the slashes, "/qir/auth/url/ann/pw" has six parts, the first one empty, which puts
    // ann at index 4 and pw at index 5.
    auto user = URIPart(uri, 4, 6), password = URIPart(uri, 5, 6);
    if (!user || !password) {
      ok = false;
    } else {
      setCreds(TwsAuthentication::authURL, *user, *password);
      ok = c->DoAuthentication();
    }
  } else if (auth.Session.Enabled && TextContains(getLine, "GET /qir/auth/session/")) {
    ok = AuthenticateSession(c, GetRequestURI(Headers));
  } else if (HasAuthorization(Headers)) {
    ok = false;
    if (auto h = Handler(FOnUnknownAuthentication)) {
      std::string value;
      for (const auto& l : Headers)
        if (TextStartsWith(l, "Authorization: ")) {
          value = l.substr(15);
          break;
        }
      // "Digest abc" gives type Digest and data abc. Without a blank, substr(0, npos) makes the
      // whole value the type, and data is empty.
      const auto sp = value.find(' ');
      const std::string type = value.substr(0, sp), data = sp == std::string::npos ? "" : value.substr(sp + 1);
      std::string user, password;
      {
        std::lock_guard<std::mutex> g(c->AuthenticationLock());
        user = c->Authentication().User;
        password = c->Authentication().Password;
      }
      h(c, type, data, user, password, ok);
      // The handler was given copies; they go back into the connection only if it accepted.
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

// Lets internal connections and those already authenticated pass without a second check. The lock
// sits in its own block because DoUpgradeAuthentication locks the same mutex.
bool TqirWSServer_Indy_Base::FallbackAuthenticated(const TqirWSConnectionServerPtr& c, const THeaderLines& Headers) {
  if (!Authentication.Enabled || c->IsInternal) return true;
  {
    std::lock_guard<std::mutex> g(c->AuthenticationLock());
    if (c->Authentication().Authenticated) return true;
  }
  return DoUpgradeAuthentication(c, Headers);
}

// ---------------------------------------------------------------- connections

std::vector<TqirWSConnectionServerPtr> TqirWSServer_Indy_Base::Connections() {
  // The result is a snapshot: the list lock ends with this call, and the shared pointers keep the
  // objects alive while the caller uses them. Contexts with an empty slot are left out, so it can
  // be shorter than Count().
  std::vector<TqirWSConnectionServerPtr> out;
  auto list = GetInnerServer().lock_list();
  out.reserve(list.size());
  for (const auto& ctx : list)
    if (auto c = ctx->data_as<TqirWSConnectionServer>()) out.push_back(std::move(c));
  return out;
}

int TqirWSServer_Indy_Base::Count() { return static_cast<int>(GetInnerServer().count()); }

// Returns null for an index out of range and also for a context with an empty slot. The list is
// locked for this call only, so an index may mean another connection at the next call.
TqirWSConnectionServerPtr TqirWSServer_Indy_Base::GetConnectionByIndex(int Index) {
  auto list = GetInnerServer().lock_list();
  if (Index < 0 || static_cast<size_t>(Index) >= list.size()) return nullptr;
  return list[Index]->data_as<TqirWSConnectionServer>();
}

TqirWSConnectionServerPtr TqirWSServer_Indy_Base::GetConnectionByGuid(const std::string& aGuid) {
  // With the cache enabled its answer is final: a Guid missing there is not searched for in the
  // list.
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
  // True means the load balancer has taken the broadcast over, and nothing more is sent from here.
  if (LoadBalancerBroadcast(aMessage, aChannel, aProtocol, Exclude, Include)) return;
  DoBroadcast(aMessage, nullptr, TwsStreaming::stmNone, 0, Include, Exclude, aProtocol, aChannel, TBroadcastKind::Text);
}

void TqirWSServer_Indy_Base::Broadcast(plat::MemoryStream& aStream, const std::string& aChannel,
                                       const std::string& aProtocol, const std::string& Exclude,
                                       const std::string& Include, int32_t aSize, TwsStreaming aStreaming) {
  if (LoadBalancerBroadcast(aStream, aChannel, aProtocol, Exclude, Include, aSize, aStreaming)) return;
  DoBroadcast("", &aStream, aStreaming, aSize, Include, Exclude, aProtocol, aChannel, TBroadcastKind::Binary);
}

// Common path of text, binary and ping. It picks the targets, then filters each one by state, Guid
// lists, protocol and channel. Pings branch off before the last two tests and also go to
// connections marked disconnected. Each target has its own try, so one failing peer is reported
// and the rest are still served.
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
    // The index has picked the subscribers already. Without it, each connection is asked through
    // Subscribed, even for an empty channel name.
    channelTest = false;
  } else {
    targets = Connections();
    std::reverse(targets.begin(), targets.end());
  }
  for (auto& c : targets) {
    try {
      if (!c->Enabled() || (c->Disconnected() && aKind != TBroadcastKind::Ping)) continue;
      const auto guid = c->Guid();
      // Exclude wins over Include: with Include "a,b" and Exclude "b", only a is served.
      if (ListHas(exclude, guid) || (!include.empty() && !ListHas(include, guid))) continue;
      if (aKind == TBroadcastKind::Ping) {
        if (HeartBeat().HearBeatType != TqirHeartBeatType::hbtAlways) {
          const auto interval = HeartBeat().Interval;
          // Recent traffic in either direction makes a ping needless. With an interval of 30, a
          // last ping 40 s ago and a message 10 s ago, the connection is passed over.
          if (SecondsSince(c->LastPing()) < interval || SecondsSince(c->LastMsgRcv()) < interval) continue;
        }
        bool handled = false;
        if (auto h = Handler(FOnBeforeHeartBeat)) h(this, c, handled);
        // Kept for OnHeartBeatTimeoutEvent, which leaves out connections whose heartbeat the
        // handler took over.
        c->FCustomHeartBeat = handled;
        if (!handled) {
          if (!DoAPIKeepAlive(c, aText)) c->Ping(aText);
        }
        continue;
      }
      if (c->Transport == TwsTransport::trpHTTP2) continue;
      const auto proto = c->Protocol();
      // An empty aProtocol is no wildcard: it matches only connections whose protocol is empty
      // too.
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

// Writes to a connection of this server if there is a usable one. Otherwise, and also when the
// local write throws, the load balancer gets the message and its answer is returned.
bool TqirWSServer_Indy_Base::WriteData(const std::string& aGuid, const std::string& aMessage) {
  auto c = GetConnectionByGuid(aGuid);
  if (!c || !c->Enabled() || c->Disconnected()) return LoadBalancerWriteData(aGuid, aMessage);
  try {
    c->WriteData(aMessage);
    return true;
  } catch (const std::exception& e) {
    DoError(c, e.what());
    return LoadBalancerWriteData(aGuid, aMessage);
  }
}

bool TqirWSServer_Indy_Base::WriteData(const std::string& aGuid, plat::MemoryStream& aStream, int32_t aSize,
                                       TwsStreaming aStreaming) {
  auto c = GetConnectionByGuid(aGuid);
  if (!c || !c->Enabled() || c->Disconnected()) return LoadBalancerWriteData(aGuid, aStream, aSize, aStreaming);
  try {
    c->WriteData(aStream, aSize, aStreaming);
    return true;
  } catch (const std::exception& e) {
    DoError(c, e.what());
    return LoadBalancerWriteData(aGuid, aStream, aSize, aStreaming);
  }
}

void TqirWSServer_Indy_Base::DoPing(const std::string& aText) {
  // The stamp is made once for a round, so all its connections get the same text.
  DoBroadcast(aText.empty() ? PingStamp() : aText, nullptr, TwsStreaming::stmNone, 0, "", "", "", "",
              TBroadcastKind::Ping);
}

// Pings one connection if it is due and returns the milliseconds until the next check, or -1 if
// this heartbeat does not apply. The more recent of last ping and last received message counts:
// with an interval of 30, a ping 12 s ago and a message 5 s ago, it returns 25000. With neither
// yet, the ping is due at once.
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
  // Set while the loop runs. Exceptions are caught for each connection, so one that fails does not
  // keep the others open or the flag set.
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
  // The pings go out before the time-out timer is started, so the later check can judge them.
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
    // The server sent no ping of its own here, so there is no pong to wait for.
    if (c->FCustomHeartBeat) continue;
    const auto lastPing = c->LastPing(), lastPong = c->LastPong();
    if (lastPing != TDateTime{} && lastPong != TDateTime{}) {
      const auto gap = std::chrono::duration_cast<std::chrono::seconds>(lastPing > lastPong ? lastPing - lastPong
                                                                                            : lastPong - lastPing);
      // In either order: a ping sent just before this check has had no time
      // for its pong, but the one before it was answered.
      if (gap.count() < timeout) {
        c->ClearFirstUnansweredPing();
        continue;
      }
    }
    const auto exceeded = WSMessage(TqirWSMsg::HeartBeatTimeout);
    // Pings are at least one time-out apart, so the age of the last one tells: with interval 30
    // and time-out 10, it is reported from 10 s on.
    if (interval >= timeout) {
      if (lastPing != TDateTime{} && SecondsSince(lastPing) >= timeout)
        DoException(c, exceeded, true, std::make_exception_ptr(TqirWSException(exceeded)));
      continue;
    }
    // Pings come faster than the time-out, so the last one is too young to judge by. With interval
    // 5, time-out 12 and no pong ever, at second 13 the last ping is 3 s old, but a first
    // unanswered one from second 0 is 13 s old and is reported.
    const auto first = c->FirstUnansweredPing();
    if (first != TDateTime{} && SecondsSince(first) >= timeout)
      DoException(c, exceeded, true, std::make_exception_ptr(TqirWSException(exceeded)));
  }
}

void TqirWSServer_Indy_Base::OnHeartBeatTimeoutExceptionEvent(const std::exception& E) {
  DoNotifyException(E.what(), std::make_exception_ptr(std::runtime_error(E.what())));
}
}  // namespace qir
