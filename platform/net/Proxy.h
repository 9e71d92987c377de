// Tunnels through proxies for outgoing connections: HTTP CONNECT (with Basic
// authorization) and SOCKS 4, 4A and 5 (with user name and password).
#pragma once

#include "platform/net/Connection.h"

#include <cstdint>
#include <string>

namespace plat {

enum class ProxyType { Http, Socks4, Socks4A, Socks5 };

struct ProxyOptions {
  bool enabled = false;
  ProxyType type = ProxyType::Http;
  std::string host;
  std::uint16_t port = 8080;
  std::string username;  // empty: no authentication
  std::string password;
};

// Asks the proxy at the other end of `conn` to connect to host:port and reads
// its answer, all within timeout_ms (<= 0: no limit). Afterwards `conn`
// carries the tunnel. Throws ProxyError on a refusal or a malformed answer
// (proxy replies are bounded), NetError/SocketError on transport errors.
void open_proxy_tunnel(Connection& conn, const ProxyOptions& proxy, const std::string& host, std::uint16_t port,
                       int timeout_ms);

}  // namespace plat
