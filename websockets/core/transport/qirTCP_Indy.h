// Plain TCP connection objects over a platform connection (TCP clients and
// the HTTP/2 client), and the TLS handler the library's clients create.
//
// TqirTCPConnection_Indy reads and writes through a plat::Connection that it
// shares (set by its client). Reads come from the client's reading thread;
// writes from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/net/Connection.h"
#include "platform/net/Tls.h"
#include "websockets/core/protocol/qirBase_Classes.h"
#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/base/qirSocket_Classes.h"

namespace qir {

class TqirTCPConnection_Indy : public TqirTCPConnection {
 public:
  ~TqirTCPConnection_Indy() override;

  // Binds the transport and reads the peer's and the local address at once.
  void SetTCPConnection(std::shared_ptr<plat::Connection> aConnection);
  std::shared_ptr<plat::Connection> TCPConnection() const { return FTCPConnection.load(); }

  // Raised first by DisconnectPeer (the disconnecting thread).
  std::function<void(TqirTCPConnection_Indy& Sender)> OnBeforeDisconnect;

  virtual bool TransportAssigned() { return TCPConnection() != nullptr; }
  virtual void DoBeforeDisconnect();
  virtual void ClearInputBuffer();
  // Marks the connection disconnected, drops buffered bytes both ways, then
  // disconnects without notifying the peer; or, when aCallOnDisconnectIfClosed
  // and the socket is already closed, raises the transport's status event.
  virtual void DisconnectPeer(bool aCallOnDisconnectIfClosed);
  // Writes all bytes; returns the new SendBytes total.
  virtual int64_t WriteBytes(ByteSpan aBytes);
  virtual void WriteLn(const std::string& aText);
  virtual void WriteBufferOpen();
  virtual void WriteBufferFlush();
  virtual void WriteBufferClose();
  // Exactly aCount bytes appended to aBytes, waiting for them up to the
  // connection's read time-out. Callers ask for at most GetInputBufferSize
  // bytes (the count is bounded by the caller).
  virtual void ReadBytes(TBytes& aBytes, int aCount);
  virtual int GetInputBufferSize();

  bool GetActive() override;
  std::string GetIP() override;
  std::string GetLocalIP() override;
  int GetPort() override;
  int GetLocalPort() override;
  TwsIPVersion GetIPVersion() override;
  // The protocol agreed by ALPN; empty when none.
  std::string ALPNProtocol();

 private:
  std::atomic<std::shared_ptr<plat::Connection>> FTCPConnection;
  plat::Endpoint peer_, local_;
};

// The TLS side of a client: the context made from the options, and a lock
// for callers that must keep other TLS record operations of the connection
// out. The platform connection already makes each SSL_read and SSL_write of
// one connection exclusive.
class TqirIdSSLIOHandlerSocketOpenSSL {
 public:
  explicit TqirIdSSLIOHandlerSocketOpenSSL(plat::TlsOptions aOptions = {});
  virtual ~TqirIdSSLIOHandlerSocketOpenSSL() = default;

  plat::TlsOptions& SSLOptions() { return options_; }
  // No TLS: bytes pass through as they are.
  std::atomic<bool> PassThrough{false};

  // Built on first use from the options; throws plat::TlsError.
  std::shared_ptr<plat::TlsContext> Context();
  // Starts TLS on the connection unless PassThrough.
  void StartSSL(plat::Connection& aConnection, const std::string& aHostName, int aTimeOutMs);
  // False at once when neither passing through nor running TLS on the
  // connection; else waits up to aMSec for bytes.
  bool Readable(plat::Connection& aConnection, int aMSec);

  virtual void Lock();
  virtual void Unlock();

 private:
  plat::TlsOptions options_;
  std::mutex contextLock_;
  std::shared_ptr<plat::TlsContext> context_;
  std::unique_ptr<TqirCriticalSection> lock_ = std::make_unique<TqirCriticalSection>();
};

}  // namespace qir
