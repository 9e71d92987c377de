/*
 * Implements a TCP client in layers: a polling read thread, a transport that owns the socket
 * client and that thread, a connection that cuts received bytes into frames, and a component that
 * adds commands, timers and events. Received data goes from Run() through OnRead and OnReadEvent()
 * to DoReadData(), which hands frames to OnBinary. The ways a connection can end meet in
 * NotifyDisconnectOnce(), so one loss is announced once. In the component, mu_ guards the
 * transport, connection and last error, activeMu_ serialises SetActive(), and timersMu_ guards the
 * timers. Objects are moved out under a lock and stopped after it is released, because their
 * callbacks take the same locks.
 */
#include "websockets/core/clients/qirTCP_Client.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/net/NetErrors.h"
#include "websockets/core/protocol/qirWebSocket_Const.h"

namespace qir {

namespace {
std::string ExceptionText(const std::exception_ptr& e) {
  std::string text;
  WithException(e, [&](const std::exception& ex) { text = ex.what(); });
  return text;
}

// Rethrowing is how the type inside an exception_ptr is tested, and derived types match too. The
// pointer must not be null.
bool IsSilent(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const plat::SilentError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// OnReadExceptionEvent() uses this to decide whether it announces the disconnect itself.
bool IsClosedSocket(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const plat::ClosedSocket&) {
    return true;
  } catch (...) {
    return false;
  }
}
}  // namespace

// ---- TqirTCPReadThread -------------------------------------------------------

TqirTCPReadThread::TqirTCPReadThread(TqirIdTCPClient* aClient, TqirTCPMode aMode) : TCPMode(aMode), client_(aClient) {}

// Does one pass and returns. OnReadThread runs even while ReadSocket is false, which lets queued
// commands proceed without a connection. Terminated() is asked again after each step because a
// handler may have stopped the thread meanwhile.
void TqirTCPReadThread::Run() {
  Executed = true;
  if (!Terminated() && OnReadThread) OnReadThread();
  if (!ReadSocket || Terminated()) {
    // A short pause keeps the idle thread from spinning.
    WaitStep(std::chrono::milliseconds(1));
    return;
  }
  auto c = client_->Connection();
  if (!c) {
    WaitStep(std::chrono::milliseconds(1));
    return;
  }
  if (!c->is_reader()) c->set_reader();
  if (!Terminated() && c->input_size() == 0) {
    // Only the state query needs the critical section; the wait for data comes after LeaveCS(), so
    // other threads can enter it meanwhile.
    client_->EnterCS();
    const bool up = c->connected();
    client_->LeaveCS();
    if (!up) throw plat::ClosedGracefully();
    c->check_for_data(10);
  }
  if (!Terminated() && c->input_size() > 0) {
    // StopReadThread() reads this flag to tell whether a handler is running, so it has to be
    // cleared on the throwing path as well.
    SetExecuting(true);
    try {
      if (OnReadMessage) OnReadMessage();
    } catch (...) {
      SetExecuting(false);
      throw;
    }
    SetExecuting(false);
  }
  if (!Terminated()) c->check_for_disconnect(false);
}

void TqirTCPReadThread::DoRunException(std::exception_ptr e) noexcept {
  // Stopped by its owner: the end of reading is the owner's own doing, and
  // the owner may be gone already.
  if (Terminated()) return;
  // In command mode the thread must survive a lost connection, since a queued command may connect
  // again; it merely stops reading. In the other modes it ends.
  if (TCPMode == TqirTCPMode::tcpmCommands)
    ReadSocket = false;
  else
    Terminate();
  // The function is noexcept, so an exception escaping from the handler would end the process; it
  // is swallowed here.
  try {
    SetExecuting(true);
    if (OnReadException) OnReadException(e);
  } catch (...) {
  }
  SetExecuting(false);
}

// ---- TqirIdTCPClient ---------------------------------------------------------

TqirIdTCPClient::~TqirIdTCPClient() { StopReadThread(); }

// Creates the thread object on first use. TCPMode is copied at that moment, while the lambdas look
// up OnRead and the others at each call, so those may be assigned later. The reference is valid
// only until StopReadThread() takes the object away.
TqirTCPReadThread& TqirIdTCPClient::TCPRead() {
  std::lock_guard l(threadMu_);
  if (!read_) {
    read_ = std::make_unique<TqirTCPReadThread>(this, TCPMode);
    read_->SetDebugName("TCPRead");
    read_->OnReadMessage = [this] {
      if (OnRead) OnRead();
    };
    read_->OnReadThread = [this] {
      if (OnThread) OnThread();
    };
    read_->OnReadException = [this](std::exception_ptr e) {
      if (OnReadException) OnReadException(e);
    };
  }
  return *read_;
}

// Asks without creating the thread, which TCPRead() would do.
bool TqirIdTCPClient::HasReadThread() {
  std::lock_guard l(threadMu_);
  return read_ != nullptr;
}

bool TqirIdTCPClient::IsReadThread() {
  std::lock_guard l(threadMu_);
  return read_ && read_->IsCurrentThread();
}

// Stops the thread in one of two ways: by waiting for its end, or by leaving it to free itself
// when waiting is impossible or unwanted. A second caller finds no thread and returns.
void TqirIdTCPClient::StopReadThread(bool aWaitInHandler) {
  std::unique_ptr<TqirTCPReadThread> t;
  {
    // Ownership moves out under the lock and the waiting happens after it; a handler that calls
    // IsReadThread() or TCPRead() needs this mutex to finish.
    std::lock_guard l(threadMu_);
    t = std::move(read_);
  }
  if (!t) return;
  if (!aWaitInHandler && !t->IsCurrentThread()) {
    // Gives a running handler up to 11 waits of 1 ms to finish before the thread is left to
    // itself.
    for (int i = 0; i < 11 && t->IsExecuting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A thread cannot wait for its own end. If SetFreeOnTerminate() returns false, ownership stays
  // here and the code falls through to TerminateAndWait().
  const bool leave = t->IsCurrentThread() || (!aWaitInHandler && t->IsExecuting());
  if (leave && t->SetFreeOnTerminate()) {
    // Called from one of its own handlers: the thread ends after the handler
    // returns and frees itself; it touches nothing of this client any more.
    t->Terminate();
    // Only the pointer is given up: the thread may already be deleting itself, so the object must
    // not be touched or deleted here.
    t.release();
    return;
  }
  t->TerminateAndWait();
}

void TqirIdTCPClient::StartReading() {
  auto& r = TCPRead();
  // Set before Start(), so the first pass already reads. If the thread is running in command mode,
  // this flag is what resumes reading.
  r.ReadSocket = true;
  r.Start();
}

void TqirIdTCPClient::Connect() {
  // In command mode the thread is kept, because this call may be running on it through the command
  // queue.
  if (TCPMode == TqirTCPMode::tcpmDefault) StopReadThread();
  auto c = client_.connect();
  c->on_status = [this](plat::ConnectionStatus s) {
    if (OnStatus) OnStatus(s);
  };
  try {
    // Runs before reading starts, so the handler has its connection object in place when the first
    // bytes are read.
    if (OnConnected) OnConnected(c);
  } catch (...) {
    c->disconnect(false);  // refused by the handler: no socket stays behind
    throw;
  }
  try {
    StartReading();
  } catch (...) {
    c->disconnect(true);
    throw;
  }
}

bool TqirIdTCPClient::Connected() {
  EnterCS();
  const bool up = client_.connected();
  LeaveCS();
  return up;
}

void TqirIdTCPClient::Disconnect(bool aNotifyPeer) {
  // Command mode pauses reading and keeps the thread for the queue. The HasReadThread() check
  // avoids creating a thread merely to pause it.
  if (TCPMode == TqirTCPMode::tcpmCommands) {
    if (HasReadThread()) TCPRead().ReadSocket = false;
  } else {
    StopReadThread();
  }
  if (auto c = client_.connection()) {
    c->disconnect(aNotifyPeer);
    // Unread bytes are dropped so that they cannot reach a handler after the disconnect.
    c->clear_input();
  }
}

void TqirIdTCPClient::EnterCS() {
  // DisableCS must not change between EnterCS() and its LeaveCS(), or the lock would be left held
  // or be unlocked without being held.
  if (!DisableCS) lock_.lock();
}

void TqirIdTCPClient::LeaveCS() {
  if (!DisableCS) lock_.unlock();
}

// ---- TqirTCPConnectionClient -------------------------------------------------

bool TqirTCPConnectionClient::GetActive() {
  auto c = TCPConnection();
  return c && c->open();
}

// Counts the whole frame, end mark included. shared_from_this() requires the connection to be
// owned by a shared_ptr, as CreateTCPConnection() arranges.
void TqirTCPConnectionClient::Deliver(std::string aBytes) {
  RecBytes += static_cast<int64_t>(aBytes.size());
  plat::MemoryStream s(std::move(aBytes));
  if (OnBinary) OnBinary(std::static_pointer_cast<TqirTCPConnection>(shared_from_this()), s);
}

// Appends the input to pending_, then delivers according to the scan mode: everything at once
// without an end mark, the whole buffer when it ends with the mark, or one piece per mark found.
// Incomplete data stays in pending_ for the next read.
void TqirTCPConnectionClient::DoReadData() {
  auto c = TCPConnection();
  if (!c) return;
  const size_t n = c->input_size();
  // Straight from the input buffer (what input_size() counts is there).
  if (n > 0) c->input_buffer().extract(pending_, n);
  // Mode and mark are taken once, so a change made by a handler during this call applies from the
  // next read.
  const auto scan = TCPEndOfFrameScanBuffer.load();
  const auto eof = TCPEndOfFrame();
  if (scan == TtcpEOFScanBuffer::eofScanNone || eof.empty()) {
    if (pending_.empty()) return;
    // The buffer comes back for the next read, unless it grew large: no
    // allocation and no heap trim per read.
    plat::MemoryStream stream(std::move(pending_));
    // A moved-from string is valid but its content is unspecified; clearing it makes the emptiness
    // test after the handler meaningful.
    pending_.clear();
    RecBytes += static_cast<int64_t>(stream.size());
    if (OnBinary) OnBinary(std::static_pointer_cast<TqirTCPConnection>(shared_from_this()), stream);
    // If pending_ was filled while the handler ran, the old buffer is not swapped in, as that
    // would lose those bytes.
    if (pending_.empty()) {
      std::string back = stream.release();
      back.clear();
      if (back.capacity() <= kReusedReadBuffer) pending_.swap(back);
    }
    return;
  }
  const std::string_view mark(reinterpret_cast<const char*>(eof.data()), eof.size());
  if (scan == TtcpEOFScanBuffer::eofScanLatestBytes) {
    // Marks in the middle do not split: with a line feed as the mark, "a\nb" waits, and a
    // following "c\n" delivers "a\nbc\n" as one frame.
    if (pending_.size() >= mark.size() && std::string_view(pending_).substr(pending_.size() - mark.size()) == mark)
      Deliver(std::exchange(pending_, {}));
  } else {
    for (;;) {
      // With a line feed as the mark, "a\nb\nc" delivers "a\n" and "b\n" and keeps "c". Each piece
      // leaves pending_ before its delivery, so a throwing handler does not get it twice.
      const auto p = pending_.find(mark);
      if (p == std::string::npos) break;
      std::string piece = pending_.substr(0, p + mark.size());
      pending_.erase(0, p + mark.size());
      Deliver(std::move(piece));
    }
  }
  // The limit applies to what is left after the scan, so complete frames already delivered do not
  // count. OnReadEvent() catches the exception, reports it and disconnects the peer.
  if (pending_.size() > MaxPendingBytes) {
    pending_.clear();
    throw TqirWSException("End of frame not found within " + std::to_string(MaxPendingBytes) + " bytes.");
  }
}

// ---- TqirTCPCLient_Common ----------------------------------------------------

TqirTCPCLient_Common::TqirTCPCLient_Common() {
  Proxy.Port = 8080;
  WatchDog.Interval = 10;
  SetNotifyEvents(TwsNotifyEvent::neAsynchronous);
}

TqirTCPCLient_Common::~TqirTCPCLient_Common() {
  // Order matters: events stop first, then the connection closes, then the timers go, and the
  // transport goes last, so that no watchdog tick can reconnect through a transport being freed.
  StopEvents();
  try {
    SetActive(false);
  } catch (...) {
  }
  {
    // Freed outside timersMu_, because a running watchdog tick may need that mutex in
    // DoStopWatchDog().
    std::unique_ptr<TqirTimer> hb, wd;
    {
      std::lock_guard l(timersMu_);
      hb = std::move(heartBeatTimer_);
      wd = std::move(watchDogTimer_);
    }
    FreeTimer(hb);
    FreeTimer(wd);
  }
  FreeTransport();
}

void TqirTCPCLient_Common::FreeTransport() {
  std::unique_ptr<TqirIdTCPClient> c;
  {
    // Released before the thread is stopped, since its handlers call Connection(), which locks
    // mu_.
    std::lock_guard l(mu_);
    c = std::move(client_);
  }
  ReleaseTransport(std::move(c));
}

void TqirTCPCLient_Common::ReleaseTransport(std::unique_ptr<TqirIdTCPClient> aClient) {
  if (!aClient) return;
  // On its own reading thread the transport's thread frees itself; the
  // transport object goes now.
  aClient->StopReadThread();
  aClient.reset();
}

// Builds the transport on first use and routes its callbacks to this component. The reference
// stays valid until FreeTransport() or, in default mode, the next connect replaces the transport.
TqirIdTCPClient& TqirTCPCLient_Common::Client() {
  std::lock_guard l(mu_);
  if (!client_) {
    client_ = std::make_unique<TqirIdTCPClient>();
    client_->TCPMode = TCPMode;
    client_->OnRead = [this] { OnReadEvent(); };
    client_->OnReadException = [this](std::exception_ptr e) { OnReadExceptionEvent(e); };
    client_->OnThread = [this] {
      if (TCPMode == TqirTCPMode::tcpmCommands) DoProcessCommands();
    };
    client_->OnConnected = [this](const std::shared_ptr<plat::Connection>& c) { OnConnectedEvent(c); };
    client_->OnStatus = [this](plat::ConnectionStatus s) {
      if (s == plat::ConnectionStatus::Disconnected) OnDisconnectedEvent();
    };
  }
  return *client_;
}

TqirTCPConnectionClientPtr TqirTCPCLient_Common::Connection() const {
  std::lock_guard l(mu_);
  return connection_;
}

bool TqirTCPCLient_Common::Active() {
  // The lock order here is mu_ first, then the transport's critical section inside Connected().
  std::lock_guard l(mu_);
  return client_ && client_->Connected();
}

void TqirTCPCLient_Common::Configure(TqirIdTCPClient& aClient) {
  auto& o = aClient.Options();
  o.host = Host;
  o.port = static_cast<uint16_t>(Port);
  o.use_nagle = UseNagle;
  o.ip_version = IPVersion;
  o.connect_timeout_ms = ConnectTimeout;
  // Only the combination of -1 and TLS 1.3 is replaced by 100; a ReadTimeout of 5000 stays 5000,
  // and -1 with another version stays -1.
  o.read_timeout_ms = (ReadTimeout == -1 && TLSOptions.Version == TwsTLSVersions::tls1_3) ? 100 : ReadTimeout;
  o.bound_port_min = BoundPortMin;
  o.bound_port_max = BoundPortMax;
  o.linger_seconds = LingerState;
  o.write_timeout_ms = WriteTimeout > 0 ? WriteTimeout : 0;
  o.keep_alive.enabled = TCPKeepAlive.Enabled;
  o.keep_alive.time_ms = TCPKeepAlive.Time;
  o.keep_alive.interval_ms = TCPKeepAlive.Interval;
  // Server name and certificate check are the target's, also through a proxy.
  o.tls = nullptr;
  o.tls_engine = nullptr;
  o.tls_host_name.clear();
  // The TLS fields were just cleared because command mode reuses the transport; otherwise turning
  // TLS off would leave the earlier settings in force.
  if (TLS) {
    TqirClientTLSEvents ev;
    ev.Sender = this;
    ev.OnSSLVerifyPeer = OnSSLVerifyPeer;
    ev.OnSSLAfterCreateHandler = OnSSLAfterCreateHandler;
    ev.OnSChannelVerifyPeer = OnSChannelVerifyPeer;
    ApplyClientTLS(o, TLSOptions, Host, ev);
  }
  // The proxy's current settings on every connect.
  ApplyClientProxy(o, Proxy);
}

void TqirTCPCLient_Common::SetActive(bool aValue) {
  if (IsDestroying() && aValue) return;
  // Held through the whole connect, so a second caller waits and then finds the transport
  // connected.
  std::lock_guard g(activeMu_);
  if (aValue) {
    {
      std::lock_guard l(mu_);
      if (client_ && client_->Connected()) return;
    }
    try {
      // Default mode starts each connect with a new transport. Command mode keeps it, since its
      // thread works through the queue and may be the one running this code.
      if (TCPMode == TqirTCPMode::tcpmDefault) {
        std::unique_ptr<TqirIdTCPClient> old;
        {
          std::lock_guard l(mu_);
          old = std::move(client_);
        }
        ReleaseTransport(std::move(old));
      }
      auto& c = Client();
      Configure(c);
      // Remembers that the connection is wanted. SetActive(false) clears it, which lets
      // DoEventDisconnect() tell a lost connection from a deliberate close.
      watchDogEnabled_ = WatchDog.Enabled;
      // Keeps a watchdog tick from starting another attempt; both the success and the failure path
      // must reset it.
      connecting_ = true;
      c.Connect();
      connecting_ = false;
      std::lock_guard l(mu_);
      lastConnectError_.clear();
    } catch (...) {
      connecting_ = false;
      auto e = std::current_exception();
      {
        std::lock_guard l(mu_);
        // Stored before the exception is reported, so a handler can already read
        // LastConnectError(); that getter locks mu_, hence the narrow scope.
        lastConnectError_ = ExceptionText(e);
      }
      TqirTCPComponent::DoException(Connection(), ExceptionText(e), e);
      if (watchDogEnabled_) DoStartWatchDog();
    }
    return;
  }
  watchDogEnabled_ = false;
  auto conn = Connection();
  if (!conn) {
    // Without a connection the watchdog may still be retrying, and closing has to end that too.
    DoStopWatchDog();
    return;
  }
  DoStopHeartBeat();
  TqirIdTCPClient* client;
  {
    // client_ changes only under activeMu_, which this thread holds.
    std::lock_guard l2(mu_);
    client = client_.get();
  }
  // Called without mu_, because the resulting status callback reaches OnDisconnectedEvent(), which
  // needs it.
  if (client) client->Disconnect(false);
}

bool TqirTCPCLient_Common::Connect(int32_t aTimeout) {
  const int32_t keep = ConnectTimeout;
  ConnectTimeout = 0;
  SetActive(true);
  ConnectTimeout = keep;
  // SetActive() reports a failed connect instead of returning it, so the result is read from the
  // connection. With none present and no attempt running, waiting out the timeout would be
  // pointless.
  if (!Connection() && !connecting_) return false;
  return stateWait_.WaitFor(aTimeout, [this] { return Connection() != nullptr; });
}

bool TqirTCPCLient_Common::Disconnect(int32_t aTimeout) {
  SetActive(false);
  // Satisfied once NotifyDisconnectOnce() has cleared the connection and signalled stateWait_.
  return stateWait_.WaitFor(aTimeout, [this] { return Connection() == nullptr; });
}

void TqirTCPCLient_Common::AddCommand(TqirTCPCommands aCommand) {
  auto item = std::make_shared<TqirQueueCommand>();
  item->Command = aCommand;
  // Queued before the thread is started, so its first pass finds the command. The list lock lasts
  // only for this statement.
  TqirQueueCommands::Locked(commands_)->push_back(std::move(item));
  auto& t = Client().TCPRead();
  t.Start();
}

void TqirTCPCLient_Common::AddBytes(ByteSpan aBytes) {
  auto item = std::make_shared<TqirQueueCommand>();
  item->Command = TqirTCPCommands::tcmWriteBytes;
  // The bytes are copied, so the caller's buffer may go away as soon as this returns.
  item->Bytes.assign(aBytes.begin(), aBytes.end());
  TqirQueueCommands::Locked(commands_)->push_back(std::move(item));
  Client().TCPRead().Start();
}

// Empties the queue on the read thread. Each item is removed under the list lock but executed
// without it, so a handler can queue more, which the same loop picks up. A command that does not
// fit the state, such as tcmActive while connected, is dropped without DoAfterCommand().
void TqirTCPCLient_Common::DoProcessCommands() {
  for (;;) {
    std::shared_ptr<TqirQueueCommand> item;
    {
      TqirQueueCommands::Locked list(commands_);
      if (list->empty()) return;
      item = list->front();
      list->erase(list->begin());
    }
    try {
      switch (item->Command) {
        case TqirTCPCommands::tcmActive:
          if (!Connection()) {
            Connect(10000);
            DoAfterCommand(item->Command);
          }
          break;
        case TqirTCPCommands::tcmNotActive:
          if (Connection()) {
            Disconnect(10000);
            DoAfterCommand(item->Command);
          }
          break;
        case TqirTCPCommands::tcmWriteBytes:
          if (auto c = Connection()) {
            c->WriteBytes(item->Bytes);
            DoAfterCommand(item->Command);
          }
          break;
        default:
          break;
      }
    } catch (...) {
      // A failing command is reported and the loop goes on with the next one.
      auto e = std::current_exception();
      TqirTCPComponent::DoException(Connection(), ExceptionText(e), e);
    }
  }
}

void TqirTCPCLient_Common::OnConnectedEvent(const std::shared_ptr<plat::Connection>& aConnection) {
  if (WriteTimeout > 0) aConnection->set_send_timeout(WriteTimeout);
  if (TCPKeepAlive.Enabled) aConnection->set_keep_alive(true, TCPKeepAlive.Time, TCPKeepAlive.Interval);
  // Traffic log first, throttle after it.
  std::shared_ptr<plat::Intercept> first;
  if (LogFile.Enabled && !LogFile.FileName.empty())
    first = std::make_shared<TqirIdLogFileBase>(std::make_shared<TqirLogFileWriter>(LogFile.FileName));
  if (Throttle.Enabled) {
    auto t = std::make_shared<plat::ThrottleIntercept>(static_cast<uint64_t>(Throttle.BitsPerSec));
    if (first)
      first->next = t;
    else
      first = t;
  }
  // With both options off, first is null and no interceptor is set; with both on, the log is the
  // head and the throttle its successor.
  aConnection->set_intercept(first);
  auto c = CreateTCPConnection(aConnection);
  {
    // Published before the signal and before DoConnected(), because waiters and handlers both look
    // at Connection().
    std::lock_guard l(mu_);
    connection_ = c;
  }
  stateWait_.Changed();
  DoConnected(c);
  DoStartHeartBeat();
}

TqirTCPConnectionClientPtr TqirTCPCLient_Common::CreateTCPConnection(
    const std::shared_ptr<plat::Connection>& aConnection) {
  auto c = std::make_shared<TqirTCPConnectionClient>();
  c->SetTCPConnection(aConnection);
  // The frame settings are copied into the connection, so later changes to the component affect
  // only the next one.
  c->TCPEndOfFrameScanBuffer = EndOfFrameScan;
  for (auto b : EndOfFrame) c->AddTCPEndOfFrame(b);
  c->OnBinary = [this](const TqirTCPConnectionPtr& conn, plat::MemoryStream& data) {
    if (IsDestroying()) return;
    conn->MsgBinaryReceived().assign(data.bytes());
    DoNotifyBinary(conn);
  };
  return c;
}

std::string TqirTCPCLient_Common::LastConnectError() const {
  std::lock_guard l(mu_);
  return lastConnectError_;
}

// Runs on the read thread. Errors from reading or from a frame handler are caught here, reported
// and answered by disconnecting the peer.
void TqirTCPCLient_Common::OnReadEvent() {
  if (IsDestroying()) return;
  auto c = Connection();
  if (!c || c->SocketDisconnected()) return;
  try {
    c->DoReadData();
  } catch (...) {
    auto e = std::current_exception();
    TqirTCPComponent::DoException(c, ExceptionText(e), e);
    c->DisconnectPeer(false);
  }
}

void TqirTCPCLient_Common::OnReadExceptionEvent(std::exception_ptr e) {
  if (IsDestroying()) return;
  auto c = Connection();
  // Silent exceptions skip the report but still go through the cleanup below.
  if (!IsSilent(e)) TqirTCPComponent::DoException(c, ExceptionText(e), e);
  if (!c) return;
  c->ClearInputBuffer();
  if (auto io = c->TCPConnection()) io->disconnect(false);
  // Comes after the socket is closed, so handlers see a finished connection. If closing already
  // announced it through the status callback, this call does nothing.
  if (!IsClosedSocket(e)) NotifyDisconnectOnce(c);
}

void TqirTCPCLient_Common::OnDisconnectedEvent() {
  if (IsDestroying()) return;
  NotifyDisconnectOnce(Connection());
}

void TqirTCPCLient_Common::NotifyDisconnectOnce(const TqirTCPConnectionClientPtr& c) {
  if (!c) return;
  {
    std::lock_guard l(mu_);
    // Only the first path clears the current connection; the others find
    // another (or none) and do nothing.
    if (connection_ != c) return;
    connection_.reset();
  }
  // Signalled after the reset, so a waiting Disconnect() sees the empty pointer. The handlers
  // below run without mu_ and may call Connection().
  stateWait_.Changed();
  DoStopHeartBeat();
  DoDisconnected(c);
}

void TqirTCPCLient_Common::DoEventDisconnect(const TqirTCPConnectionPtr& c) {
  TqirTCPComponent::DoEventDisconnect(c);
  // Checked after the event handlers, so a handler that calls SetActive(false) prevents the
  // reconnect.
  if (watchDogEnabled_) DoStartWatchDog();
}

// ---- timers ----

void TqirTCPCLient_Common::DoStartHeartBeat() {
  if (!HeartBeat.Enabled || IsDestroying()) return;
  std::lock_guard l(timersMu_);
  // The timer is created once and reused after a reconnect; interval and enabled state are
  // refreshed at each start.
  if (!heartBeatTimer_) {
    heartBeatTimer_ = std::make_unique<TqirTimer>();
    heartBeatTimer_->SetDebugName("HeartBeat");
    heartBeatTimer_->SetNotifyEvents(NotifyEvents());
    heartBeatTimer_->SetOnTimer([this](TqirTimer*) { OnHeartBeatEvent(); });
    heartBeatTimer_->SetOnException([this](void*, const std::exception& e) { OnHeartBeatExceptionEvent(e); });
  }
  // An Interval of 15 is passed on as 15000; 0 or less does not enable the timer.
  heartBeatTimer_->SetInterval(HeartBeat.Interval * 1000);
  if (HeartBeat.Interval > 0 && !heartBeatTimer_->Enabled()) heartBeatTimer_->SetEnabled(true);
}

void TqirTCPCLient_Common::DoStopHeartBeat() {
  std::lock_guard l(timersMu_);
  if (heartBeatTimer_) heartBeatTimer_->SetEnabled(false);
}

void TqirTCPCLient_Common::DoStartWatchDog() {
  if (!WatchDog.Enabled || IsDestroying()) return;
  std::lock_guard l(timersMu_);
  if (!watchDogTimer_) {
    watchDogTimer_ = std::make_unique<TqirTimer>();
    watchDogTimer_->SetDebugName("WatchDog");
    watchDogTimer_->SetNotifyEvents(NotifyEvents());
    watchDogTimer_->SetOnTimer([this](TqirTimer*) { OnWatchDogEvent(); });
    watchDogTimer_->SetOnException([this](void*, const std::exception& e) { OnWatchDogExceptionEvent(e); });
  }
  watchDogTimer_->SetInterval(WatchDog.Interval * 1000);
  if (WatchDog.Interval > 0 && !watchDogTimer_->Enabled()) watchDogTimer_->SetEnabled(true);
}

void TqirTCPCLient_Common::DoStopWatchDog() {
  std::unique_ptr<TqirTimer> t;
  {
    std::lock_guard l(timersMu_);
    // Taken out under the lock and freed after it; a later DoStartWatchDog() builds a new timer.
    t = std::move(watchDogTimer_);
  }
  FreeTimer(t);
}

// Makes one reconnect attempt per tick. A failure inside SetActive() is reported there, so success
// is judged by Connection().
void TqirTCPCLient_Common::OnWatchDogEvent() {
  if (IsDestroying() || connecting_) return;
  if (!Connection()) SetActive(true);
  if (Connection()) {
    attemptCount_ = 0;
    DoStopWatchDog();
    return;
  }
  // Counting from 0 with Attempts at 3, the third failed tick stops the timer; with Attempts at 0
  // it keeps trying.
  if (WatchDog.Attempts >= 1 && ++attemptCount_ >= WatchDog.Attempts) DoStopWatchDog();
}

void TqirTCPCLient_Common::OnHeartBeatExceptionEvent(const std::exception& E) {
  // Only the message survives: the handler receives a new runtime_error, not the original
  // exception type.
  TqirTCPComponent::DoException(Connection(), E.what(), std::make_exception_ptr(std::runtime_error(E.what())));
}

void TqirTCPCLient_Common::OnWatchDogExceptionEvent(const std::exception& E) {
  TqirTCPComponent::DoException(Connection(), E.what(), std::make_exception_ptr(std::runtime_error(E.what())));
}

}  // namespace qir
