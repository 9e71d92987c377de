// Outgoing TCP connections, plain or TLS, directly or through a proxy.
//
//   plat::TcpClient client;
//   client.options().host = "example.org";
//   client.options().port = 443;
//   client.options().tls = plat::TlsContext::create(tls_options);
//   client.connect();                       // throws on failure
//   client.connection()->write("...");
//
// The connection belongs to the client until the next connect(); whoever
// reads it on another thread calls set_reader() there first.
#pragma once

#include "platform/net/Connection.h"
#include "platform/net/Proxy.h"
#include "platform/net/Tls.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace plat {

struct KeepAliveOptions {
  bool enabled = false;
  int time_ms = 7200000;
  int interval_ms = 1000;
};

struct TcpClientOptions {
  std::string host;
  std::uint16_t port = 0;
  IpVersion ip_version = IpVersion::V4;
  int connect_timeout_ms = 0;                            // <= 0: the system's own limit
  int read_timeout_ms = -1;                              // handed to the connection
  int write_timeout_ms = 0;                              // handed to the connection; 0: none
  std::string bound_ip;                                  // local address to bind, empty: any
  std::uint16_t bound_port = 0;                          // a single local port, or
  std::uint16_t bound_port_min = 0, bound_port_max = 0;  // the first free one of a range
  bool use_nagle = false;
  int linger_seconds = -1;  // < 0: system default
  KeepAliveOptions keep_alive;
  // TLS (client mode) when set; SNI and certificate name come from
  // tls_host_name, or from host when that is empty.
  std::shared_ptr<TlsContext> tls;
  std::string tls_host_name;
  int tls_handshake_timeout_ms = 30000;
  // TLS by an engine of the caller's in place of `tls`: made for each
  // connection with the server name (tls_host_name, or host).
  std::function<std::shared_ptr<TlsEngine>(const std::string& server_name)> tls_engine;
  ProxyOptions proxy;
};

class TcpClient {
 public:
  TcpClient() = default;
  explicit TcpClient(TcpClientOptions options) : options_(std::move(options)) {}
  ~TcpClient();

  TcpClientOptions& options() noexcept { return options_; }

  // Connects (through the proxy when enabled, then TLS when set), replacing
  // a previous connection. Throws ConnectTimeout, SocketError (errno of the
  // last address tried), NetError (resolution), ProxyError, TlsError.
  std::shared_ptr<Connection> connect();
  // The current connection, null before connect().
  std::shared_ptr<Connection> connection() const;
  bool connected() const;
  // Disconnects the current connection (idempotent, any thread).
  void disconnect(bool notify_peer = true);

 private:
  TcpClientOptions options_;
  mutable std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
};

// Connects a socket to host:port within timeout_ms, bound as the options say.
// Returns the connected, non-blocking descriptor.
int connect_socket(const std::string& host, std::uint16_t port, const TcpClientOptions& options);

}  // namespace plat
