/*
 * Drives the client side of a WebSocket or plain TCP session from settings to teardown. Activate
 * settles the server, the credentials and the path, ConnectTransport builds a fresh TCP client,
 * and OnConnectedEvent wraps its socket in a connection object that then handles the session. The
 * transport's callbacks feed incoming data and failures back in, and the ways a connection ends
 * meet in NotifyDisconnectOnce. mu_ guards the transport and connection pointers, activeMu_ keeps
 * activation and deactivation apart, and stateWait_ wakes the blocking Connect and Disconnect.
 * Handlers may free the client, so code that runs after them first checks its own copy of alive_.
 */
#include "websockets/core/clients/qirWebSocket_Client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

#include "platform/net/NetErrors.h"
#include "platform/runtime/Crypto.h"
#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/clients/qirHTTP_Client.h"
#include "websockets/core/protocol/qirJSON.h"
#include "websockets/core/protocol/qirWebSocket_Const.h"
#include "websockets/core/protocol/qirWebSocket_Handshake.h"
#include "websockets/core/protocol/qirWebSocket_Helpers.h"
#include "websockets/core/clients/qirWebSocket_Client_Internal.h"

namespace qir {

using namespace wsclient;

namespace {

// The text stays empty if WithException does not run the callback, so callers must cope with an
// empty message.
std::string ExceptionText(const std::exception_ptr& e) {
  std::string text;
  WithException(e, [&](const std::exception& ex) { text = ex.what(); });
  return text;
}

// Tests the type by rethrowing and catching, so classes derived from T match too. The pointer must
// hold an exception, because rethrowing a null one is undefined.
template <class T>
bool IsA(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const T&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// ---- options ----

void TqirWSOptionsClient::Assign(const TqirPersistent& Source) {
  // A Source of another class goes to AssignError before any field has changed. parameters_ is
  // copied as stored, perhaps without its leading slash, which Parameters() adds on the next read.
  auto s = dynamic_cast<const TqirWSOptionsClient*>(&Source);
  if (!s) return AssignError(Source);
  CleanDisconnect = s->CleanDisconnect;
  FragmentedMessages = s->FragmentedMessages;
  Origin = s->Origin;
  parameters_ = s->parameters_;
  RaiseDisconnectExceptions = s->RaiseDisconnectExceptions;
  ValidateUTF8 = s->ValidateUTF8;
}

// Stores the corrected text back, so reading changes the object: an empty value becomes "/" and
// "chat" becomes "/chat", while "/chat" stays as it is.
std::string TqirWSOptionsClient::Parameters() {
  if (parameters_.empty() || parameters_[0] != '/') parameters_ = "/" + parameters_;
  return parameters_;
}

void TqirWSOptionsClient::SetParameters(std::string aValue) { parameters_ = std::move(aValue); }

// Nested options are copied field by field, and Token goes through its own Assign, which also
// carries over the pointers to the token sources.
void TqirWSAuthenticationClient_Options::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSAuthenticationClient_Options*>(&Source);
  if (!s) return AssignError(Source);
  Enabled = s->Enabled;
  User = s->User;
  Password = s->Password;
  URL.Enabled = s->URL.Enabled;
  Session.Enabled = s->Session.Enabled;
  Session.ID = s->Session.ID;
  Session.Extensions = s->Session.Extensions;
  Session.Protocols = s->Session.Protocols;
  Basic.Enabled = s->Basic.Enabled;
  Token.Assign(s->Token);
}

void TqirWSAuthenticationClient_Token::Assign(const TqirPersistent& Source) {
  TqirWSAuthentication_Token::Assign(Source);
  // The shared token fields go through the base class first. A Source that is not the client class
  // leaves OAuth and JWT as they were. Only the pointers are copied, so both objects then refer to
  // the same token source.
  if (auto s = dynamic_cast<const TqirWSAuthenticationClient_Token*>(&Source)) {
    OAuth = s->OAuth;
    JWT = s->JWT;
  }
}

void TqirWSLoadBalancerClient_Options::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSLoadBalancerClient_Options*>(&Source);
  if (!s) return AssignError(Source);
  Enabled = s->Enabled;
  Host = s->Host;
  Port = s->Port;
  Servers = s->Servers;
  TLS = s->TLS;
}

// ---- helpers ----

std::string NewWebSocketKey() { return plat::base64_encode(plat::random_bytes(16)); }

void CheckRequestText(const std::string& aText, const char* aWhat) {
  // Reading bytes as unsigned lets UTF-8 text pass: where char is signed, a byte such as 0xC3
  // would be negative, fall below 0x20 and be refused.
  for (unsigned char ch : aText)
    if (ch < 0x20 || ch == 0x7F)
      throw TqirWSException(std::string("Invalid character in ") + aWhat + ": control characters are not allowed.");
}

// ---- TqirWSClient ----

TqirWSClient::TqirWSClient() {
  Port = 80;
  Extensions().SetMode(TwsApplicationMode::appClient);
  Specifications().Drafts.Hixie76 = false;
  SetNotifyEvents(TwsNotifyEvent::neAsynchronous);
}

// Shuts down in steps: alive_ turns false first, so code returning from a handler stops touching
// members, then events and the gate for detached work are closed, and the watchdog is switched off
// before the transport goes so that it does not reconnect. An exception from StopTransport is
// swallowed because a destructor must not let one out.
TqirWSClient::~TqirWSClient() {
  *alive_ = false;
  BeginDestroy();
  StopEvents();
  workGate_->Close();
  SetWatchDogEnabled(false);
  try {
    StopTransport();
  } catch (...) {
  }
  FreeTimers();
  std::lock_guard l(mu_);
  connection_.reset();
}

// Switches Hixie76 off again on each call, so a value set through an earlier reference does not
// last past this point.
TqirWSSpecifications& TqirWSClient::GetSpecifications() {
  Specifications().Drafts.Hixie76 = false;
  return Specifications();
}

// Splits the address into the connection settings. With scheme wss, no port, path "/chat" and
// params "x=1", it sets TLS, port 443 and the request path "/chat?x=1".
void TqirWSClient::SetURL(const std::string& aURL) {
  std::string scheme, host, port, path, params;
  ParseURL(aURL, &scheme, &host, &port, &path, &params);
  int value = 0;
  // The port is checked before any member changes, so a bad one throws and leaves the previous
  // address whole.
  if (!port.empty()) {
    for (char ch : port)
      if (!std::isdigit(static_cast<unsigned char>(ch)))
        throw EConvertError("'" + port + "' is not a valid integer value");
    // At most nine digits are converted, and 999999999 still fits an int, so stoi cannot throw for
    // range. A result of 0 counts as no port and selects the default below.
    value = std::stoi(port.substr(0, 9));
  }
  Host = host;
  if (scheme == "wss" || scheme == "tcps") {
    TLS = true;
    Port = value ? value : 443;
  } else {
    TLS = false;
    Port = value ? value : 80;
  }
  // The tcp and tcps schemes turn RFC6455 off, which later makes OnConnectedEvent choose the plain
  // TCP transport.
  Specifications().RFC6455 = !(scheme == "tcp" || scheme == "tcps");
  Options.SetParameters(params.empty() ? path : path + "?" + params);
}

TqirWSConnectionClientPtr TqirWSClient::Connection() const {
  std::lock_guard l(mu_);
  return connection_;
}

// Asks the transport, not the session: an enabled connection is not required, so this can be true
// before the handshake is done. Connect therefore tests Enabled() instead.
bool TqirWSClient::Connected() {
  std::lock_guard l(mu_);
  return client_ && client_->Connected();
}

// Active means that a connection object is held. That begins before the session is initialized and
// ends in NotifyDisconnectOnce, just before the disconnect handlers run.
bool TqirWSClient::GetActive() { return Connection() != nullptr; }

// Ignored once destruction has begun, so late calls from handlers or worker threads cannot start a
// new connect.
void TqirWSClient::SetActive(bool aValue) {
  if (IsDestroying()) return;
  TqirWSComponent_WSClient::SetActive(aValue);
  if (aValue)
    Activate(false);
  else
    Deactivate();
}

void TqirWSClient::StopTransport() {
  std::unique_ptr<TqirIdTCPClient> old;
  {
    std::lock_guard l(mu_);
    // The client is moved out under the lock but stopped outside it. The transport's callbacks
    // take mu_ themselves, so waiting for the reading thread with the lock held could deadlock.
    old = std::move(client_);
  }
  if (!old) return;
  old->StopReadThread();
  if (auto io = old->Connection()) io->disconnect(false);
  old.reset();
}

// Runs at the start of ConnectTransport, after Activate may have put a session ID or the user and
// password into the path, so those are checked as part of Parameters.
void TqirWSClient::CheckRequestTexts() {
  CheckRequestText(Host, "Host");
  CheckRequestText(Options.Parameters(), "Parameters");
  CheckRequestText(Options.Origin, "Origin");
  CheckRequestText(Protocol(), "the protocols");
  if (Authentication.Enabled) {
    CheckRequestText(Authentication.User, "the user");
    CheckRequestText(Authentication.Password, "the password");
    CheckRequestText(Authentication.Token.AuthName, "the token name");
    CheckRequestText(Authentication.Token.AuthToken, "the token");
  }
}

void TqirWSClient::Configure(TqirIdTCPClient& aClient) {
  auto& o = aClient.Options();
  o.host = Host;
  o.port = static_cast<uint16_t>(Port);
  o.bound_ip = BoundIP;
  o.bound_port = BoundPort;
  o.bound_port_min = BoundPortMin;
  o.bound_port_max = BoundPortMax;
  o.use_nagle = UseNagle;
  o.ip_version = IPVersion;
  o.connect_timeout_ms = ConnectTimeout;
  // The 100 ms default applies when three things hold together: a plain TCP session, ReadTimeout
  // left at -1 and a TLS version setting of 1.3 or above. A ReadTimeout of 5000, or RFC6455 being
  // on, passes ReadTimeout through unchanged.
  o.read_timeout_ms = (Specifications().RFC6455 || ReadTimeout != -1 || TLSOptions.Version < TwsTLSVersions::tls1_3)
                          ? ReadTimeout
                          : 100;
  o.linger_seconds = LingerState;
  // Server name and certificate check are the target's, also through a proxy.
  o.tls = nullptr;
  o.tls_engine = nullptr;
  o.tls_host_name.clear();
  if (TLS) {
    // The handlers are copied under their lock and handed over as a set, so ApplyClientTLS runs
    // without holding handlersMu_.
    TqirClientTLSEvents ev;
    ev.Sender = this;
    {
      std::lock_guard l(handlersMu_);
      ev.OnSSLVerifyPeer = onSSLVerifyPeer_;
      ev.OnSSLAfterCreateHandler = onSSLAfterCreate_;
      ev.OnSChannelVerifyPeer = onSChannelVerifyPeer_;
    }
    ApplyClientTLS(o, TLSOptions, Host, ev);
  }
  // The proxy's current settings on every connect.
  ApplyClientProxy(o, Proxy);
}

// Prepares and starts one connect attempt. Failures inside the try block are reported through
// events and not thrown to the caller; the watchdog, if enabled, then takes over the retry. An
// attempt on a client that is already connected does nothing.
void TqirWSClient::Activate(bool aRedirect) {
  if (IsDestroying()) return;
  std::lock_guard g(activeMu_);
  if (Connected()) return;
  // A redirect keeps the count, so a chain of redirects adds up, while an ordinary activation
  // starts again from zero.
  if (!aRedirect) redirects_ = 0;
  try {
    // Timers and transport left from an earlier connection must be gone before a new client takes
    // their place.
    DoStopHeartBeatTimeout();
    DoStopHeartBeat();
    StopTransport();
    // The handler is copied out and called without handlersMu_, which is not recursive, so it may
    // call the SetOn methods itself. It runs before the settings are read below, so its changes
    // count for this connect.
    if (auto h = [this] {
          std::lock_guard l(handlersMu_);
          return onBeforeConnect_;
        }())
      h(this);
    if (LoadBalancer.Enabled) DoLoadBalancer();
    // Deactivate switches the watchdog off, so each activation has to restore it from the setting.
    SetWatchDogEnabled(WatchDog.Enabled);
    if (Authentication.Enabled) {
      auto& token = Authentication.Token;
      // OAuth wins when both sources are set. An enabled token with no source falls through and
      // connects with the AuthName and AuthToken already stored.
      if (auto* source = token.Enabled ? (token.OAuth ? token.OAuth : token.JWT) : nullptr) {
        // The connect follows when the token arrives (on any thread).
        auto gate = workGate_;
        source->OnAuthToken = [this, gate](TqirHTTPComponentClientAuthToken_Base&, const std::string& type,
                                           const std::string& value, const std::string&) {
          if (!gate->Enter()) return;
          try {
            OnAuthTokenEvent(type, value);
          } catch (...) {
          }
          gate->Leave();
        };
        source->OnAuthTokenError = [this, gate](TqirHTTPComponentClientAuthToken_Base&, const std::string& error,
                                                const std::string& description, const std::string&) {
          if (!gate->Enter()) return;
          try {
            OnAuthTokenErrorEvent(error, description);
          } catch (...) {
          }
          gate->Leave();
        };
        // Set before Start, because a token delivered from within Start would end the connecting
        // state, and setting it afterwards would leave Connect waiting. activeMu_ is recursive, so
        // such a call on the same thread can lock it again.
        connecting_ = true;  // until the token (or its error) arrives
        source->Start();
        return;
      }
      // Without a token, Session comes before URL, and either one replaces the path given earlier.
      // User "ann" with password "pw" gives "/qir/auth/url/ann/pw". A session path is set only if
      // DoSessionRequest succeeds.
      if (!token.Enabled) {
        if (Authentication.Session.Enabled) {
          if (DoSessionRequest()) Options.SetParameters("/qir/auth/session/" + Authentication.Session.ID);
        } else if (Authentication.URL.Enabled) {
          Options.SetParameters("/qir/auth/url/" + Authentication.User + "/" + Authentication.Password);
        }
      }
    }
    ConnectTransport();
  } catch (...) {
    // Ends the connecting state first, so a thread waiting in Connect wakes up and finds neither a
    // connect nor a connection.
    SetConnecting(false);
    auto e = std::current_exception();
    ReportException(Connection(), e);
    if (WatchDogEnabled()) DoStartWatchDog();
  }
}

// Resumes the activation that stopped to wait for a token. The token is stored even if a
// connection already exists, so the next connect can use it. An empty token is treated as an
// error.
void TqirWSClient::OnAuthTokenEvent(const std::string& aTokenType, const std::string& aToken) {
  if (IsDestroying()) return;
  if (aToken.empty()) return OnAuthTokenErrorEvent("OAuth Error", "Token is empty");
  std::lock_guard g(activeMu_);
  Authentication.Token.AuthName = aTokenType;
  Authentication.Token.AuthToken = aToken;
  if (Connected()) return;
  try {
    ConnectTransport();
  } catch (...) {
    SetConnecting(false);
    ReportException(Connection(), std::current_exception());
    if (WatchDogEnabled()) DoStartWatchDog();
  }
}

// Reports without a connection, since none has been made yet, then releases a thread waiting in
// Connect.
void TqirWSClient::OnAuthTokenErrorEvent(const std::string& aError, const std::string& aDescription) {
  const std::string text = TrimText(aError + " " + aDescription);
  ReportException(nullptr, std::make_exception_ptr(TqirWSException(text)));
  SetConnecting(false);
}

void TqirWSClient::ConnectTransport() {
  {
    CheckRequestTexts();
    auto client = std::make_unique<TqirIdTCPClient>();
    client->DisableCS = DisableCS.load();
    client->OnConnected = [this](const std::shared_ptr<plat::Connection>& c) { OnConnectedEvent(c); };
    // Of the status changes only Disconnected matters here; the connect itself arrives through
    // OnConnected.
    client->OnStatus = [this](plat::ConnectionStatus s) {
      if (s == plat::ConnectionStatus::Disconnected) OnDisconnectedEvent();
    };
    client->OnRead = [this] { OnReadEvent(); };
    client->OnReadException = [this](std::exception_ptr e) { OnReadExceptionEvent(e); };
    client->OnThread = [this] {
      if (IsDestroying()) return;
      auto c = Connection();
      if (!c || !c->Enabled()) return;
      // With all three queue levels at qmNone nothing is queued for later sending, so the flush is
      // skipped.
      if (QueueOptions.Text.Level == TwsQueueMsgLevels::qmNone &&
          QueueOptions.Binary.Level == TwsQueueMsgLevels::qmNone &&
          QueueOptions.Ping.Level == TwsQueueMsgLevels::qmNone)
        return;
      try {
        DoFlushQueue(c);
      } catch (const std::exception& e) {
        DoError(c, e.what());
      }
    };
    Configure(*client);
    // Ownership moves to client_, so a raw pointer is kept for Connect. That call is made without
    // mu_, because OnConnectedEvent locks it to store the connection.
    TqirIdTCPClient* raw = client.get();
    {
      std::lock_guard l(mu_);
      client_ = std::move(client);
    }
    connecting_ = true;
    raw->Connect();
    SetConnecting(false);
  }
}

// Turns a new socket into a session. The settings are copied into the connection object here, so
// later changes to the client's options take effect at the next connect.
void TqirWSClient::OnConnectedEvent(const std::shared_ptr<plat::Connection>& aConnection) {
  if (IsDestroying()) return;
  if (WriteTimeout > 0) aConnection->set_send_timeout(WriteTimeout);
  if (TCPKeepAlive().Enabled) aConnection->set_keep_alive(true, TCPKeepAlive().Time, TCPKeepAlive().Interval);
  // Traffic log first (the frame engine finds it there), throttle after it.
  std::shared_ptr<plat::Intercept> first;
  if (LogFile().Enabled && !LogFile().FileName.empty()) {
    auto log = std::make_shared<TqirWSIdLogFileClient>(std::make_shared<TqirLogFileWriter>(LogFile().FileName));
    log->Raw = LogFile().Raw;
    log->UnMaskFrames = LogFile().UnMaskFrames;
    first = log;
  }
  // With both log and throttle on, the throttle is linked behind the log; with one of them on,
  // that one is the whole chain.
  if (Throttle.Enabled) {
    auto t = std::make_shared<plat::ThrottleIntercept>(static_cast<uint64_t>(Throttle.BitsPerSec));
    if (first)
      first->next = t;
    else
      first = t;
  }
  if (first) aConnection->set_intercept(first);

  auto c = std::make_shared<TqirWSConnectionClient>();
  c->Specification = TwsSpecification::spRFC6455;
  c->Transport = Specifications().RFC6455 ? TwsTransport::trpRFC6455 : TwsTransport::trpTCP;
  c->SetExtensions(Extensions());
  // RFC 6455 requires a client to mask the frames it sends.
  c->Masked = true;
  c->SetProtocol(Protocol());
  c->Host = Host;
  c->Port = Port;
  c->Options.Assign(Options);
  c->Authentication.Assign(Authentication);
  c->ValidateUTF8 = Options.ValidateUTF8;
  c->CleanDisconnect = Options.CleanDisconnect;
  c->RaiseDisconnectExceptions = Options.RaiseDisconnectExceptions;
  c->FragmentedMessages = Options.FragmentedMessages;
  c->SetQueueOptions(QueueOptions);
  // The connection stores the OnEnabled callback itself, so a strong pointer in it would form a
  // cycle and the object would never be freed.
  std::weak_ptr<TqirWSConnectionClient> weak = c;
  c->SetOnHandshake([this](const TqirWSConnectionPtr& conn, std::vector<std::string>&) {
    if (!IsDestroying()) DoNotifyHandshake(conn);
  });
  c->SetOnMessage([this](const TqirWSConnectionPtr& conn, const std::string&) {
    if (!IsDestroying()) DoNotifyMessage(conn);
  });
  c->SetOnBinary([this](const TqirWSConnectionPtr& conn, plat::MemoryStream&) {
    if (!IsDestroying()) DoNotifyBinary(conn);
  });
  c->SetOnFragmented([this](const TqirWSConnectionPtr& conn, plat::MemoryStream& data, TOpcode op, bool cont) {
    if (!IsDestroying()) DoNotifyFragmented(conn, data, op, cont);
  });
  c->OnEnabled = [this, weak] {
    stateWait_.Changed();
    if (IsDestroying()) return;
    if (auto s = weak.lock()) DoNotifyConnect(s);
  };
  c->OnBeforeDisconnect = [this] { OnBeforeDisconnectEvent(); };
  c->OnRedirect = [this](const std::string& loc) { OnRedirectEvent(loc); };
  // The socket is attached and the callbacks are in place before connection_ is published, so
  // another thread that picks it up finds it complete.
  c->SetTCPConnection(aConnection);
  {
    std::lock_guard l(mu_);
    connection_ = c;
  }
  // Only now: Connect's wait must never see neither a connect nor a connection.
  SetConnecting(false);
  try {
    // Must follow the publishing of connection_: a plain TCP session is enabled at once, and the
    // waiter woken by OnEnabled looks for it through Connection().
    c->DoInitialize();
    DoStartHeartBeat();
  } catch (const std::exception& e) {
    DoError(c, e.what());
  }
}

void TqirWSClient::OnReadEvent() {
  if (IsDestroying()) return;
  auto c = Connection();
  if (!c || c->DoDisconnectStarted()) {
    // Nothing reads these bytes any more.
    std::shared_ptr<plat::Connection> io;
    {
      std::lock_guard l(mu_);
      if (client_) io = client_->Connection();
    }
    if (io) io->clear_input();
    return;
  }
  auto alive = alive_;
  try {
    // The argument is false because frames from a server arrive unmasked. Handlers run inside this
    // call and may free the client, hence the check of alive before reporting.
    c->DoReadData(false);
  } catch (...) {
    if (*alive) ReportException(c, std::current_exception());
  }
}

// A failure with a connection goes through DoException, one before or after it through
// DoNotifyException, so errors without a connection reach the handlers as well.
void TqirWSClient::ReportException(const TqirWSConnectionPtr& c, std::exception_ptr e) {
  if (IsDestroying()) return;
  const std::string text = ExceptionText(e);
  if (c)
    DoException(c, text, true, e);
  else
    DoNotifyException(text, e);
}

void TqirWSClient::OnReadExceptionEvent(std::exception_ptr e) {
  if (IsDestroying()) return;
  // Handlers run from here may free this client.
  auto alive = alive_;
  auto c = Connection();
  // The end of a connection that is already ending is no news.
  const bool ending = !c || c->DoDisconnectStarted() || c->SocketDisconnected();
  const bool quiet = IsA<plat::SilentError>(e) || IsA<plat::ClosedSocket>(e);
  // Silent and closed-socket errors are dropped if RaiseDisconnectExceptions is off or the
  // connection is already ending. Other errors are reported in either case.
  if (!(quiet && (!Options.RaiseDisconnectExceptions || ending))) ReportException(c, e);
  if (!c || !*alive) return;
  c->ClearInputBuffer();
  if (auto io = c->TCPConnection()) io->disconnect(false);
  // A closed socket is not announced here; OnDisconnectedEvent does that when the status changes.
  // Should both paths run, the connection's own flag lets just one through.
  if (*alive && !IsA<plat::ClosedSocket>(e)) NotifyDisconnectOnce(c);
}

void TqirWSClient::OnDisconnectedEvent() {
  if (IsDestroying()) return;
  NotifyDisconnectOnce(Connection());
}

// Several threads can arrive here for the same connection, and the first to take its flag does the
// work while the rest return.
void TqirWSClient::NotifyDisconnectOnce(const TqirWSConnectionClientPtr& c) {
  if (!c || !c->TakeDisconnectNotification()) return;
  {
    std::lock_guard l(mu_);
    // Cleared only if it is still this connection, so a late notification cannot drop a newer one.
    if (connection_ == c) connection_.reset();
  }
  // Waiters are woken before the handlers run, so Disconnect can return while the disconnect event
  // is still being handled.
  stateWait_.Changed();
  disconnecting_ = true;
  auto alive = alive_;
  try {
    DoNotifyDisconnect(c);
  } catch (...) {
  }
  if (*alive) disconnecting_ = false;
}

void TqirWSClient::DoEventDisconnect(const TqirWSConnectionPtr& c, int32_t aCode) {
  DoStopHeartBeatTimeout();
  DoStopHeartBeat();
  auto alive = alive_;
  TqirWSComponent_WSClient::DoEventDisconnect(c, aCode);
  // alive is tested first, so no member is read if a handler has freed the client. After
  // Deactivate the watchdog is off and no reconnect is started.
  if (*alive && WatchDogEnabled() && !IsDestroying()) DoStartWatchDog();
}

void TqirWSClient::OnBeforeDisconnectEvent() {
  DoStopHeartBeatTimeout();
  DoStopHeartBeat();
  if (auto c = Connection()) c->MustDisconnect = true;
}

// Switches the watchdog off before anything else, because DoEventDisconnect would otherwise see it
// enabled and reconnect a client that was closed on purpose.
void TqirWSClient::Deactivate() {
  std::lock_guard g(activeMu_);
  SetWatchDogEnabled(false);
  auto c = Connection();
  // Without a connection only the watchdog and the transport are left to stop. If a disconnect
  // notification is running while a connection is held, the transport is left alone.
  if (!c || disconnecting_) {
    DoStopWatchDog();
    if (!c) StopTransport();
    return;
  }
  // The closing message is a courtesy: if sending it fails, the teardown goes on.
  if (Options.CleanDisconnect) {
    try {
      c->Close();
    } catch (...) {
    }
  }
  DoStopHeartBeatTimeout();
  DoStopHeartBeat();
  TqirIdTCPClient* client;
  {
    std::lock_guard l(mu_);
    client = client_.get();
  }
  if (client) client->StopReadThread(false);
  if (auto io = c->TCPConnection()) {
    // Unsent and unread data is dropped before the socket is closed.
    io->write_buffer_clear();
    io->clear_input();
  }
  // Raises the disconnect notification through the status event.
  if (client) client->Disconnect(false);
  // Covers the case where no status event arrived; if one did, the notification is already taken
  // and this returns at once.
  NotifyDisconnectOnce(c);
}

// Activates, then waits up to aTimeout for the session to be enabled, not merely for the socket.
// ConnectTimeout is 0 during activation, as Configure copies it into the transport, and gets its
// value back afterwards.
bool TqirWSClient::Connect(int32_t aTimeout) {
  const int32_t keep = ConnectTimeout;
  ConnectTimeout = 0;
  SetActive(true);
  ConnectTimeout = keep;
  if (!connecting_ && !Connection()) return false;
  bool connected = false;
  // The wait also ends when neither a connect nor a connection is left. connected then stays
  // false, so a failed attempt returns without using up the whole time.
  stateWait_.WaitFor(aTimeout, [&] {
    auto c = Connection();
    if (c && c->Enabled()) return connected = true;
    return !c && !connecting_;
  });
  return connected;
}

// False means that a connection was still held when the time ran out.
bool TqirWSClient::Disconnect(int32_t aTimeout) {
  SetActive(false);
  return stateWait_.WaitFor(aTimeout, [this] { return Connection() == nullptr; });
}

// The thread owns a copy of the gate and runs fn only if Enter succeeds, so work that starts too
// late does not touch the client. Exceptions stop here, since one leaving a thread function would
// terminate the program.
void TqirWSClient::RunDetached(std::function<void()> fn) {
  auto gate = workGate_;
  std::thread([gate, fn = std::move(fn)] {
    if (!gate->Enter()) return;
    try {
      fn();
    } catch (...) {
    }
    gate->Leave();
  }).detach();
}

// Returns at once, and the outcome is seen through the events. Exceptions are caught inside so
// that LeaveCS follows EnterCS.
void TqirWSClient::Start() {
  if (IsDestroying()) return;
  threadStart_ = true;
  RunDetached([this] {
    EnterCS();
    try {
      SetActive(true);
    } catch (...) {
    }
    LeaveCS();
  });
}

void TqirWSClient::Stop() {
  RunDetached([this] {
    EnterCS();
    try {
      SetActive(false);
    } catch (...) {
    }
    LeaveCS();
  });
}

// Checks a redirect and hands the reconnect to another thread. Refusals are thrown to the caller,
// before the current connection has been touched.
void TqirWSClient::OnRedirectEvent(const std::string& aLocation) {
  std::string location = aLocation;
  std::string scheme, host, port, path, params;
  if (!location.empty() && location[0] == '/') {
    // A location that is only a path stays on the current server: "/new" on a plain connection to
    // port 80 becomes a ws address with the same host, port 80 and "/new".
    location = std::string(TLS ? "wss" : "ws") + "://" + Host + ":" + std::to_string(Port) + location;
  }
  ParseURL(location, &scheme, &host, &port, &path, &params);
  // With a limit of 5 the count goes from 0 to 5 over five redirects, and the sixth throws.
  if (redirects_.load() >= kMaxRedirects)
    throw TqirWSException("Redirect to: " + aLocation + " (more than " + std::to_string(kMaxRedirects) + " redirects)");
  const bool tls = scheme == "wss" || scheme == "tcps";
  // A TLS session must not move to a plain one, where credentials and data would travel
  // unencrypted.
  if (TLS && !tls) throw TqirWSException("Redirect to: " + aLocation + " (refused: from TLS to plain)");
  if (scheme != "ws" && scheme != "wss") throw TqirWSException("Redirect to: " + aLocation + " (unsupported scheme)");
  ++redirects_;
  // Runs on its own thread because Disconnect stops the reading thread, which is the one that
  // reads the reply. activeMu_ is held from the disconnect to the new connect, and being recursive
  // it lets Deactivate and Activate lock it again.
  RunDetached([this, location] {
    std::lock_guard g(activeMu_);
    if (IsDestroying()) return;
    Disconnect(10000);
    const std::string oldHost = Host;
    const int32_t oldPort = Port;
    try {
      SetURL(location);
    } catch (...) {
    }
    // Hosts are compared without regard to case, but the port must match too: the same host moving
    // from 80 to 443 counts as a different server and loses the credentials.
    if (Lower(Host) != Lower(oldHost) || Port != oldPort) {
      // Credentials stay with the host they were given for.
      Authentication.Enabled = false;
      Authentication.User.clear();
      Authentication.Password.clear();
      Authentication.Token.AuthToken.clear();
    }
    Activate(true);
  });
}

// Without a connection the text is dropped silently. The local shared pointer keeps the connection
// object alive during the write, and standard exceptions go to DoError instead of the caller.
void TqirWSClient::WriteData(const std::string& aText) {
  auto c = Connection();
  if (!c) return;
  try {
    c->WriteData(aText);
  } catch (const std::exception& e) {
    DoError(c, e.what());
  }
}

void TqirWSClient::WriteData(plat::MemoryStream& aStream) {
  auto c = Connection();
  if (!c) return;
  try {
    c->WriteData(aStream);
  } catch (const std::exception& e) {
    DoError(c, e.what());
  }
}

// Returns an empty string both without a connection and after an error, so the result alone does
// not tell these apart.
std::string TqirWSClient::WriteAndWaitData(const std::string& aText, int aTimeOut) {
  auto c = Connection();
  if (!c) return {};
  try {
    return c->WriteAndWaitData(aText, aTimeOut);
  } catch (const std::exception& e) {
    DoError(c, e.what());
  }
  return {};
}

// True means the ping was handed over without an exception, not that it was answered. An empty
// text is replaced by PingText().
bool TqirWSClient::Ping(const std::string& aText) {
  auto c = Connection();
  if (!c) return false;
  try {
    c->Ping(aText.empty() ? PingText() : aText);
    return true;
  } catch (const std::exception& e) {
    DoError(c, e.what());
  }
  return false;
}

// Unlike the version without a time-out, this returns the connection's own result for the given
// wait.
bool TqirWSClient::Ping(int aTimeout, const std::string& aText) {
  auto c = Connection();
  if (!c) return false;
  try {
    return c->Ping(aText.empty() ? PingText() : aText, aTimeout);
  } catch (const std::exception& e) {
    DoError(c, e.what());
  }
  return false;
}

// ---- handlers ----

void TqirWSClient::SetOnBeforeConnect(TqirWSOnBeforeConnectEvent h) {
  // Handlers are replaced under the lock that Activate holds while copying them, so a call in
  // progress finishes with its own copy.
  std::lock_guard l(handlersMu_);
  onBeforeConnect_ = std::move(h);
}
void TqirWSClient::SetOnBeforeHeartBeat(TqirWSOnBeforeHeartBeatEvent h) {
  std::lock_guard l(handlersMu_);
  onBeforeHeartBeat_ = std::move(h);
}
void TqirWSClient::SetOnBeforeWatchDog(TqirWSOnBeforeWatchDogEvent h) {
  std::lock_guard l(handlersMu_);
  onBeforeWatchDog_ = std::move(h);
}
void TqirWSClient::SetOnLoadBalancerError(TqirWSLoadBalancerErrorEvent h) {
  std::lock_guard l(handlersMu_);
  onLoadBalancerError_ = std::move(h);
}
// Configure reads the TLS handlers when it sets up a transport, so a change made during a
// connection counts from the next connect.
void TqirWSClient::SetOnSSLVerifyPeer(TqirOnSSLVerifyPeer h) {
  std::lock_guard l(handlersMu_);
  onSSLVerifyPeer_ = std::move(h);
}
void TqirWSClient::SetOnSSLAfterCreateHandler(TqirOnSSLAfterCreateClientTLS h) {
  std::lock_guard l(handlersMu_);
  onSSLAfterCreate_ = std::move(h);
}

void TqirWSClient::SetOnSChannelVerifyPeer(TqirSChannelOnVerifyPeerEvent h) {
  std::lock_guard l(handlersMu_);
  onSChannelVerifyPeer_ = std::move(h);
}

}  // namespace qir
