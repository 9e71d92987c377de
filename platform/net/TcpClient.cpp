/*
 * Opens outgoing connections in stages: resolve the host, try its addresses in turn under one
 * shared deadline, then apply socket options, the proxy tunnel and TLS. connect() works on its own
 * copy of the options and stores the new connection only after every stage has passed, so a
 * failure leaves the previous one in place. The mutex guards just the connection pointer; the
 * options have no lock and must not change while connect() copies them. connected() and
 * disconnect() act on a copy of the pointer, outside the lock.
 */
#include "platform/net/TcpClient.h"

#include "platform/net/NetErrors.h"
#include "platform/net/SocketUtil.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace plat {

namespace {

using Clock = std::chrono::steady_clock;

// Binds fd as the options ask; throws SocketError when no port can be used.
void bind_local(int fd, const TcpClientOptions& o, IpVersion version) {
  // A range counts only with both ends set and in order, and then takes precedence over
  // bound_port. With just an address given, the loop runs once with port 0 and the system picks
  // the port.
  const bool range = o.bound_port_max > 0 && o.bound_port_min > 0 && o.bound_port_min <= o.bound_port_max;
  if (o.bound_ip.empty() && o.bound_port == 0 && !range) return;
  const unsigned first = range ? o.bound_port_min : o.bound_port;
  const unsigned last = range ? o.bound_port_max : o.bound_port;
  int err = 0;
  // The counter is wider than a port number, so a range ending at 65535 still terminates.
  for (unsigned port = first; port <= last; ++port) {
    sockaddr_storage addr;
    socklen_t len;
    if (!make_address(o.bound_ip, static_cast<std::uint16_t>(port), version, addr, len))
      throw NetError("Invalid bound address '" + o.bound_ip + "'");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return;
    err = errno;
    // Only a taken or forbidden port is worth another try: with 5000 to 5002 and 5000 in use, 5001
    // is next. Other errors, such as an address this machine lacks, would repeat for each port.
    if (err != EADDRINUSE && err != EACCES) break;
  }
  throw SocketError(err, "Could not bind local address " + (o.bound_ip.empty() ? std::string("*") : o.bound_ip) + ":" +
                             std::to_string(first) + (range ? "-" + std::to_string(last) : ""));
}

}  // namespace

int connect_socket(const std::string& host, std::uint16_t port, const TcpClientOptions& o) {
  const auto addresses = resolve(host, port, o.ip_version);
  const bool limited = o.connect_timeout_ms > 0;
  // One deadline covers all addresses: with 500 ms allowed and the first refused after 400, the
  // second has 100 left.
  const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? o.connect_timeout_ms : 0);
  int last_error = ECONNREFUSED;
  for (const auto& a : addresses) {
    const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    // A failed bind ends the whole attempt, without trying further addresses; the descriptor has
    // no owner yet and must be closed here.
    try {
      bind_local(fd, o, a.ss_family == AF_INET6 ? IpVersion::V6 : IpVersion::V4);
    } catch (...) {
      ::close(fd);
      throw;
    }
    const socklen_t len = a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), len);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      for (;;) {
        int wait = -1;
        if (limited) {
          // Worked out anew on each pass, so that signals interrupting poll() cannot stretch the
          // limit.
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
          // poll() takes a negative time as "wait forever", hence the floor of 0.
          wait = left < 0 ? 0 : static_cast<int>(left);
        }
        rc = ::poll(&p, 1, wait);
        if (rc < 0 && errno == EINTR) continue;
        break;
      }
      if (rc == 0) {
        ::close(fd);
        throw ConnectTimeout();
      }
      // The socket also becomes ready when connecting failed; SO_ERROR tells which it was. The
      // result goes into errno so that the code below handles immediate and delayed outcomes
      // alike.
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      if (rc < 0)
        soerr = errno;
      else
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      errno = soerr;
      rc = soerr == 0 ? 0 : -1;
    }
    if (rc == 0) return fd;
    // Saved before close(), which may overwrite errno.
    last_error = errno;
    ::close(fd);
    if (limited && Clock::now() >= deadline) throw ConnectTimeout();
  }
  throw SocketError(last_error, "Could not connect to " + host + ":" + std::to_string(port));
}

TcpClient::~TcpClient() {
  try {
    disconnect(false);
  } catch (...) {
  }
}

std::shared_ptr<Connection> TcpClient::connect() {
  const TcpClientOptions o = options_;
  if (o.host.empty()) throw NetError("No host to connect to");
  const bool proxied = o.proxy.enabled;
  if (proxied && o.proxy.host.empty()) throw NetError("Proxy enabled without a proxy host");
  const auto started = Clock::now();
  const int fd = proxied ? connect_socket(o.proxy.host, o.proxy.port, o) : connect_socket(o.host, o.port, o);
  auto conn = std::make_shared<Connection>(fd);
  if (!o.use_nagle) conn->set_no_delay(true);
  if (o.linger_seconds >= 0) conn->set_linger(o.linger_seconds);
  if (o.keep_alive.enabled) conn->set_keep_alive(true, o.keep_alive.time_ms, o.keep_alive.interval_ms);
  conn->set_write_timeout(o.write_timeout_ms);
  if (proxied) {
    int left = 0;
    if (o.connect_timeout_ms > 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      // At least 1, because 0 is what gets passed when there is no limit: 1000 ms allowed and 1000
      // spent gives 1.
      left = std::max<int>(1, o.connect_timeout_ms - static_cast<int>(spent));
    }
    open_proxy_tunnel(*conn, o.proxy, o.host, o.port, left);
    // Bytes already buffered here arrived unencrypted, and would otherwise be mixed into the TLS
    // stream.
    if ((o.tls || o.tls_engine) && conn->input_size() > 0) throw ProxyError("Proxy sent data before the TLS handshake");
  }
  const std::string& server_name = o.tls_host_name.empty() ? o.host : o.tls_host_name;
  if (o.tls_engine)
    conn->start_engine(o.tls_engine(server_name), o.tls_handshake_timeout_ms);
  else if (o.tls)
    conn->start_tls(o.tls, server_name, o.tls_handshake_timeout_ms);
  // Set last, since the tunnel and the handshake run under limits of their own.
  conn->set_read_timeout(o.read_timeout_ms);
  std::shared_ptr<Connection> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(connection_);
    connection_ = conn;
  }
  // Done after the lock is released, so a slow disconnect does not hold up threads asking for the
  // connection.
  if (old) old->disconnect(false);
  return conn;
}

std::shared_ptr<Connection> TcpClient::connection() const {
  std::lock_guard lock(mutex_);
  return connection_;
}

bool TcpClient::connected() const {
  const auto c = connection();
  return c && c->connected();
}

void TcpClient::disconnect(bool notify_peer) {
  const auto c = connection();
  if (c) c->disconnect(notify_peer);
}

}  // namespace plat
