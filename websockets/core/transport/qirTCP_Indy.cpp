/*
 * Forwards a connection object's reads, writes, buffering and disconnect to a shared platform
 * connection, and supplies the TLS context its clients start TLS with. The forwarding calls load
 * the shared pointer into a local first, so a transport swapped or cleared by another thread stays
 * alive until the call returns. With no transport bound they do nothing, or answer with zero,
 * false or an empty string. The addresses are copied under FieldsLock at bind time and served from
 * that copy.
 */
#include "websockets/core/transport/qirTCP_Indy.h"

#include <algorithm>
#include <climits>

#include "platform/net/NetErrors.h"

namespace qir {

// ---- TqirTCPConnection_Indy ----------------------------------------------------------

TqirTCPConnection_Indy::~TqirTCPConnection_Indy() { FTCPConnection.store(nullptr); }

// A null connection unbinds the transport but leaves the last addresses in place, so GetIP and
// GetPort still answer afterwards. Addresses are stored before the pointer, so a thread that sees
// the new transport also finds its addresses.
void TqirTCPConnection_Indy::SetTCPConnection(std::shared_ptr<plat::Connection> aConnection) {
  if (aConnection) {
    std::lock_guard l(FieldsLock);
    peer_ = aConnection->peer();
    local_ = aConnection->local();
  }
  FTCPConnection.store(std::move(aConnection));
}

void TqirTCPConnection_Indy::DoBeforeDisconnect() {
  if (OnBeforeDisconnect) OnBeforeDisconnect(*this);
}

void TqirTCPConnection_Indy::ClearInputBuffer() {
  if (auto c = TCPConnection()) c->clear_input();
}

void TqirTCPConnection_Indy::DisconnectPeer(bool aCallOnDisconnectIfClosed) {
  // Runs before the transport is looked up and before the flag below is set, so a handler is
  // called even when nothing is bound.
  DoBeforeDisconnect();
  auto c = TCPConnection();
  if (!c) return;
  SetSocketDisconnected(true);
  c->write_buffer_clear();
  c->clear_input();
  if (!aCallOnDisconnectIfClosed || c->open()) {
    c->disconnect(false);
  } else {
    c->notify_status(plat::ConnectionStatus::Disconnected);
  }
}

int64_t TqirTCPConnection_Indy::WriteBytes(ByteSpan aBytes) {
  if (auto c = TCPConnection()) {
    c->write(aBytes);
    // Counted after the write returns, so a write that throws leaves the total alone. Writes of 3
    // and then 4 bytes return 3 and 7.
    return SendBytes += static_cast<int64_t>(aBytes.size());
  }
  return SendBytes.load();
}

void TqirTCPConnection_Indy::WriteLn(const std::string& aText) {
  if (auto c = TCPConnection()) c->write_line(aText);
}

void TqirTCPConnection_Indy::WriteBufferOpen() {
  if (auto c = TCPConnection()) c->write_buffer_open();
}

void TqirTCPConnection_Indy::WriteBufferFlush() {
  if (auto c = TCPConnection()) c->write_buffer_flush();
}

void TqirTCPConnection_Indy::WriteBufferClose() {
  if (auto c = TCPConnection()) c->write_buffer_close();
}

void TqirTCPConnection_Indy::ReadBytes(TBytes& aBytes, int aCount) {
  auto c = TCPConnection();
  // A negative count has to stop here: cast to size_t, -1 would become an enormous length.
  if (!c || aCount <= 0) return;
  c->read_bytes(aBytes, static_cast<size_t>(aCount));
  RecBytes += aCount;
}

int TqirTCPConnection_Indy::GetInputBufferSize() {
  auto c = TCPConnection();
  // Clamped before narrowing, as a size above INT_MAX could turn negative in the cast.
  return c ? static_cast<int>(std::min<size_t>(c->input_size(), INT_MAX)) : 0;
}

bool TqirTCPConnection_Indy::GetActive() {
  try {
    auto c = TCPConnection();
    return c && c->connected();
  } catch (...) {
    return false;
  }
}

std::string TqirTCPConnection_Indy::GetIP() {
  std::lock_guard l(FieldsLock);
  return peer_.ip;
}

std::string TqirTCPConnection_Indy::GetLocalIP() {
  std::lock_guard l(FieldsLock);
  return local_.ip;
}

int TqirTCPConnection_Indy::GetPort() {
  std::lock_guard l(FieldsLock);
  return peer_.port;
}

int TqirTCPConnection_Indy::GetLocalPort() {
  std::lock_guard l(FieldsLock);
  return local_.port;
}

TwsIPVersion TqirTCPConnection_Indy::GetIPVersion() {
  std::lock_guard l(FieldsLock);
  // Whatever is not V6 is reported as IPv4.
  return peer_.version == plat::IpVersion::V6 ? TwsIPVersion::ipV6 : TwsIPVersion::ipV4;
}

std::string TqirTCPConnection_Indy::ALPNProtocol() {
  auto c = TCPConnection();
  return c ? c->alpn_protocol() : std::string();
}

// ---- TqirIdSSLIOHandlerSocketOpenSSL --------------------------------------------------

TqirIdSSLIOHandlerSocketOpenSSL::TqirIdSSLIOHandlerSocketOpenSSL(plat::TlsOptions aOptions)
    : options_(std::move(aOptions)) {}

std::shared_ptr<plat::TlsContext> TqirIdSSLIOHandlerSocketOpenSSL::Context() {
  // Concurrent first callers wait here and share one context. If create throws, context_ stays
  // empty and the next call tries again; once it is built, later changes to the options have no
  // effect on it.
  std::lock_guard l(contextLock_);
  if (!context_) context_ = plat::TlsContext::create(options_);
  return context_;
}

void TqirIdSSLIOHandlerSocketOpenSSL::StartSSL(plat::Connection& aConnection, const std::string& aHostName,
                                               int aTimeOutMs) {
  if (PassThrough) return;
  aConnection.start_tls(Context(), aHostName, aTimeOutMs);
}

bool TqirIdSSLIOHandlerSocketOpenSSL::Readable(plat::Connection& aConnection, int aMSec) {
  if (!PassThrough && !aConnection.tls()) return false;
  return aConnection.check_for_data(aMSec);
}

void TqirIdSSLIOHandlerSocketOpenSSL::Lock() {
  if (lock_) lock_->Acquire();
}

void TqirIdSSLIOHandlerSocketOpenSSL::Unlock() {
  if (lock_) lock_->Release();
}

}  // namespace qir
