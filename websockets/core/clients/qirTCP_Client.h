// Outgoing TCP connections of the library's clients: the transport with its
// reading thread (TqirIdTCPClient, TqirTCPReadThread), and the component
// base of plain TCP clients (TqirTCPCLient_Common).
//
// The reading thread waits for bytes and hands them to OnRead; in
// tcpmCommands mode it also carries out queued connects, disconnects and
// writes. Whoever stops the thread from one of its own handlers does not
// wait for it: the thread ends after the handler returns and frees itself.
//
//   qir::TqirTCPCLient_Common c;      // (a subclass implementing the timers)
//   c.Host = "127.0.0.1"; c.Port = 5000;
//   c.SetOnBinary([](auto& conn, plat::MemoryStream& data) { ... });
//   c.Connect(5000);
//   c.Connection()->WriteBytes(...);
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/TcpClient.h"
#include "websockets/core/base/qirBase_Thread.h"
#include "websockets/core/base/qirBase_Timer.h"
#include "websockets/core/base/qirSocket_LogFile.h"
#include "websockets/core/base/qirSocket_Options.h"
#include "websockets/core/clients/qirClient_Base.h"
#include "websockets/core/clients/qirTCP_ClientTLS.h"
#include "websockets/core/base/qirTCP_Component.h"
#include "websockets/core/transport/qirTCP_Indy.h"

namespace qir {

enum class TqirTCPMode : uint8_t { tcpmDefault, tcpmCommands };
enum class TqirTCPCommands : uint8_t { tcmNone, tcmActive, tcmNotActive, tcmWriteBytes };

using TqirReadThreadExceptionEvent = std::function<void(std::exception_ptr aException)>;

class TqirIdTCPClient;

class TqirTCPReadThread : public TqirIdThread {
 public:
  TqirTCPReadThread(TqirIdTCPClient* aClient, TqirTCPMode aMode);

  std::atomic<bool> ReadSocket{false};
  std::atomic<bool> Executed{false};
  const TqirTCPMode TCPMode;
  // Set before Start.
  std::function<void()> OnReadMessage;
  std::function<void()> OnReadThread;
  TqirReadThreadExceptionEvent OnReadException;

 protected:
  void Run() override;
  void DoRunException(std::exception_ptr e) noexcept override;

 private:
  TqirIdTCPClient* client_;  // not owned; outlives every pass that is not terminated
};

// The transport of one client: connects through plat::TcpClient and owns the
// reading thread. Handlers are set before the first Connect.
class TqirIdTCPClient {
 public:
  TqirIdTCPClient() = default;
  // Stops the reading thread: waits for it, unless called on it.
  ~TqirIdTCPClient();
  TqirIdTCPClient(const TqirIdTCPClient&) = delete;
  TqirIdTCPClient& operator=(const TqirIdTCPClient&) = delete;

  plat::TcpClientOptions& Options() { return client_.options(); }
  std::shared_ptr<plat::Connection> Connection() const { return client_.connection(); }

  TqirTCPMode TCPMode = TqirTCPMode::tcpmDefault;
  std::atomic<bool> DisableCS{false};

  std::function<void()> OnThread;
  std::function<void()> OnRead;
  TqirReadThreadExceptionEvent OnReadException;
  // On the connecting thread, after the socket (and TLS) is up and before
  // reading starts.
  std::function<void(const std::shared_ptr<plat::Connection>&)> OnConnected;
  std::function<void(plat::ConnectionStatus)> OnStatus;

  // Connects (throws what plat::TcpClient throws), then starts reading.
  void Connect();
  bool Connected();
  // Stops reading (tcpmDefault: ends the thread), then disconnects.
  void Disconnect(bool aNotifyPeer);
  // The reading thread, created on first use (not started).
  TqirTCPReadThread& TCPRead();
  bool HasReadThread();
  bool IsReadThread();
  // Ends the reading thread; waits for it unless called on it. With
  // aWaitInHandler false a thread inside its read handler gets 11 ms to
  // leave it and is then left to end (and free itself) on its own.
  void StopReadThread(bool aWaitInHandler = true);

  void EnterCS();
  void LeaveCS();

 private:
  void StartReading();

  plat::TcpClient client_;
  std::recursive_mutex lock_;
  std::mutex threadMu_;
  std::unique_ptr<TqirTCPReadThread> read_;
};

// A queued command of the reading thread.
class TqirQueueCommand {
 public:
  TqirTCPCommands Command = TqirTCPCommands::tcmNone;
  TBytes Bytes;
  std::string ID = NewGuidText();
};

class TqirQueueCommands : public TqirThreadList<TqirQueueCommand> {};

// A plain TCP session of a client: all bytes that arrive go to OnBinary,
// whole or cut at the end-of-frame bytes (TCPEndOfFrameScanBuffer).
class TqirTCPConnectionClient : public TqirTCPConnection_Indy {
 public:
  TqirTCPConnectionClient() { Transport = TwsTransport::trpTCP; }

  TqirTCPBinaryEvent OnBinary;
  // Reading thread: takes what waits in the input buffer. With
  // eofScanLatestBytes the bytes are delivered once they end with the
  // end-of-frame bytes, with eofScanAllBytes each piece up to and including
  // an end-of-frame is delivered on its own; bytes not yet delivered wait for
  // the next read (at most MaxPendingBytes, then the connection is dropped).
  void DoReadData();
  bool GetActive() override;
  TwsIPVersion GetIPVersion() override { return TwsIPVersion::ipV4; }
  size_t PendingBytes() const { return pending_.size(); }

  size_t MaxPendingBytes = 16 * 1024 * 1024;

 private:
  void Deliver(std::string aBytes);
  // Largest read buffer kept from one read to the next.
  static constexpr size_t kReusedReadBuffer = 1024 * 1024;
  std::string pending_;  // reading thread
};
using TqirTCPConnectionClientPtr = std::shared_ptr<TqirTCPConnectionClient>;

class TqirTCPCLient_Common : public TqirTCPComponent {
 public:
  TqirTCPCLient_Common();
  ~TqirTCPCLient_Common() override;

  std::string Host;
  int32_t Port = 80;
  bool TLS = false;
  TqirTCPTLS_Options TLSOptions;
  TqirTCPProxy_Options Proxy;
  TqirTCPWatchDog_Options WatchDog;
  TqirTCPHeartBeat_Options HeartBeat;
  TqirTCPKeepAlive TCPKeepAlive;
  TqirTCPLogFile LogFile;
  TqirTCPThrottle Throttle;
  int32_t ConnectTimeout = 0;
  int32_t ReadTimeout = -1;
  int32_t WriteTimeout = 0;
  TqirTCPMode TCPMode = TqirTCPMode::tcpmDefault;
  uint16_t BoundPortMin = 0, BoundPortMax = 0;
  int32_t LingerState = -1;
  bool UseNagle = false;
  plat::IpVersion IPVersion = plat::IpVersion::V4;
  // Bytes that end a frame of TCP data (see TqirTCPConnectionClient).
  TtcpEOFScanBuffer EndOfFrameScan = TtcpEOFScanBuffer::eofScanNone;
  std::vector<uint8_t> EndOfFrame;

  // Set before activation.
  TqirOnSSLVerifyPeer OnSSLVerifyPeer;
  TqirOnSSLAfterCreateClientTLS OnSSLAfterCreateHandler;
  TqirSChannelOnVerifyPeerEvent OnSChannelVerifyPeer;

  void SetTLSOptions(const TqirTCPTLS_Options& v) { TLSOptions.Assign(v); }
  void SetProxy(const TqirTCPProxy_Options& v) { Proxy.Assign(v); }
  void SetWatchDog(const TqirTCPWatchDog_Options& v) { WatchDog.Assign(v); }

  bool Active();
  void SetActive(bool aValue);
  // True once the connection object exists (Disconnect: once it is gone),
  // waiting up to aTimeout ms.
  bool Connect(int32_t aTimeout);
  bool Disconnect(int32_t aTimeout);
  TqirTCPConnectionClientPtr Connection() const;

  // Starts the reading thread when needed and queues the command (carried
  // out only in tcpmCommands mode).
  void AddCommand(TqirTCPCommands aCommand);
  void AddBytes(ByteSpan aBytes);
  size_t QueuedCommands() { return TqirQueueCommands::Locked(commands_)->size(); }

 protected:
  virtual void OnHeartBeatEvent() {}
  virtual void OnHeartBeatExceptionEvent(const std::exception& E);
  virtual void OnWatchDogEvent();
  virtual void OnWatchDogExceptionEvent(const std::exception& E);
  virtual void DoAfterCommand(TqirTCPCommands aCommand) { (void)aCommand; }
  virtual void DoProcessCommands();
  virtual void DoStartHeartBeat();
  virtual void DoStopHeartBeat();
  virtual void DoStartWatchDog();
  virtual void DoStopWatchDog();
  void DoEventDisconnect(const TqirTCPConnectionPtr& c) override;
  // The connection object of a new socket (connecting thread, before it
  // becomes current); its OnBinary receives what the reading thread reads.
  // Throwing refuses the socket.
  virtual TqirTCPConnectionClientPtr CreateTCPConnection(const std::shared_ptr<plat::Connection>& aConnection);
  // The connection became current (connecting thread): the connect event.
  virtual void DoConnected(const TqirTCPConnectionClientPtr& c) { DoNotifyConnect(c); }
  // Once per connection after it stopped being current: the disconnect event.
  virtual void DoDisconnected(const TqirTCPConnectionClientPtr& c) { DoNotifyDisconnect(c); }
  // Text of the last failed activation; empty after a successful one.
  std::string LastConnectError() const;
  // Frees the transport and waits for its reading thread (a derived
  // destructor calls it, so that no read reaches the derived object).
  void FreeTransport();

 private:
  void OnReadEvent();
  void OnReadExceptionEvent(std::exception_ptr e);
  void OnConnectedEvent(const std::shared_ptr<plat::Connection>& aConnection);
  void OnDisconnectedEvent();
  void NotifyDisconnectOnce(const TqirTCPConnectionClientPtr& c);
  void ReleaseTransport(std::unique_ptr<TqirIdTCPClient> aClient);
  TqirIdTCPClient& Client();
  void Configure(TqirIdTCPClient& aClient);

  mutable std::mutex mu_;  // client_, connection_
  std::unique_ptr<TqirIdTCPClient> client_;
  TqirTCPConnectionClientPtr connection_;
  std::recursive_mutex activeMu_;
  std::atomic<bool> connecting_{false};
  std::atomic<bool> watchDogEnabled_{false};
  std::atomic<int32_t> attemptCount_{0};
  std::mutex timersMu_;
  std::unique_ptr<TqirTimer> heartBeatTimer_;
  std::unique_ptr<TqirTimer> watchDogTimer_;
  TqirQueueCommands commands_;
  std::string lastConnectError_;  // under mu_
  TqirClientStateWait stateWait_;  // connection_ set or cleared
};

}  // namespace qir
