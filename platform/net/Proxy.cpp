/*
 * Performs the client side of a proxy handshake over a connection that already reaches the proxy.
 * open_proxy_tunnel picks one routine by proxy type; each writes its request, reads the reply in
 * full and throws ProxyError on refusal. On success the reply has been consumed to its last byte,
 * so the next byte read from the connection belongs to the tunnelled peer. Nothing is kept between
 * calls.
 */
#include "platform/net/Proxy.h"

#include "platform/net/NetErrors.h"
#include "platform/net/SocketUtil.h"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace plat {

namespace {

constexpr std::size_t kMaxReplyLine = 8192;
constexpr int kMaxReplyLines = 100;

std::string base64(const std::string& in) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 9 input bytes need 12 + 1. The resize below drops the NUL, which n
  // does not count.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string host_port(const std::string& host, std::uint16_t port) {
  // A bare IPv6 address needs brackets to keep its colons apart from the port's: "::1" and 443
  // give "[::1]:443". One already bracketed is left alone.
  const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string read_exact(Connection& c, std::size_t n) {
  std::string s;
  c.read_bytes(s, n);
  return s;
}

void http_connect(Connection& c, const ProxyOptions& p, const std::string& host, std::uint16_t port) {
  const std::string target = host_port(host, port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!p.username.empty()) req += "Proxy-Authorization: Basic " + base64(p.username + ":" + p.password) + "\r\n";
  req += "\r\n";
  c.write(req);
  const std::string status = c.read_line(kMaxReplyLine);
  // "HTTP/1.x 2xx reason"
  const auto sp = status.find(' ');
  // Three characters must follow the space: "HTTP/1.1 200" has its space at 8 and size 12, which
  // just passes.
  if (status.compare(0, 5, "HTTP/") != 0 || sp == std::string::npos || sp + 4 > status.size())
    throw ProxyError("Malformed answer from HTTP proxy: " + status.substr(0, 200));
  const std::string code = status.substr(sp + 1, 3);
  // The headers are drained up to the blank line before the code is judged; left unread, they
  // would come out as tunnel data. The blank line counts towards the limit.
  for (int i = 0;; ++i) {
    if (i >= kMaxReplyLines) throw ProxyError("HTTP proxy answer has too many header lines");
    if (c.read_line(kMaxReplyLine).empty()) break;
  }
  if (code.size() != 3 || code[0] != '2')
    throw ProxyError("HTTP proxy refused CONNECT " + target + ": " + status.substr(0, 200));
}

void socks4(Connection& c, const ProxyOptions& p, const std::string& host, std::uint16_t port, bool v4a) {
  std::string req;
  req += '\x04';
  req += '\x01';
  // High byte first, as network order wants: 443 goes out as 0x01 0xBB.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xFF);
  // Only 4A lets the proxy resolve a name; plain SOCKS4, or a literal address, is resolved to IPv4
  // here.
  const bool send_name = v4a && !is_ip_literal(host);
  if (send_name) {
    req.append("\x00\x00\x00\x01", 4);  // 0.0.0.x: the proxy resolves the name
  } else {
    const auto addrs = resolve(host, port, IpVersion::V4);
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addrs.front());
    // s_addr is already in network order, so its bytes are copied unswapped.
    req.append(reinterpret_cast<const char*>(&a->sin_addr.s_addr), 4);
  }
  req += p.username;
  // The terminator goes out even when the user name is empty, since the proxy finds the field's
  // end by it.
  req += '\0';
  if (send_name) {
    req += host;
    req += '\0';
  }
  c.write(req);
  const std::string rep = read_exact(c, 8);
  if (rep[0] != 0) throw ProxyError("Malformed answer from SOCKS4 proxy");
  if (static_cast<unsigned char>(rep[1]) != 90)
    throw ProxyError("SOCKS4 proxy refused the connection to " + host_port(host, port) + " (code " +
                     std::to_string(static_cast<unsigned char>(rep[1])) + ")");
}

const char* socks5_reason(unsigned code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
  }
  return "unknown error";
}

void socks5(Connection& c, const ProxyOptions& p, const std::string& host, std::uint16_t port) {
  const bool auth = !p.username.empty();
  // Each length travels in a single byte; 256 would be sent as 0.
  if (auth && (p.username.size() > 255 || p.password.size() > 255))
    throw ProxyError("SOCKS5 user name and password are limited to 255 bytes");
  if (auth)
    c.write(std::string("\x05\x02\x00\x02", 4));
  else
    c.write(std::string("\x05\x01\x00", 3));
  const std::string method = read_exact(c, 2);
  if (method[0] != 5) throw ProxyError("Malformed answer from SOCKS5 proxy");
  const unsigned m = static_cast<unsigned char>(method[1]);
  // Method 2 counts only if it was offered. A proxy that picks 0 gets no credentials, even when
  // some are set.
  if (m == 2 && auth) {
    std::string req;
    req += '\x01';
    req += static_cast<char>(p.username.size());
    req += p.username;
    req += static_cast<char>(p.password.size());
    req += p.password;
    c.write(req);
    const std::string rep = read_exact(c, 2);
    if (rep[1] != 0) throw ProxyError("SOCKS5 proxy refused the user name or password");
  } else if (m != 0) {
    throw ProxyError("SOCKS5 proxy accepts none of our authentication methods");
  }
  std::string req("\x05\x01\x00", 3);
  std::string h = host;
  // inet_pton takes no brackets: "[::1]" becomes "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr a4;
  in6_addr a6;
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(&a4), 4);
  } else if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<const char*>(&a6), 16);
  } else {
    if (h.empty() || h.size() > 255) throw ProxyError("Host name too long for SOCKS5: " + h.substr(0, 64));
    req += '\x03';
    req += static_cast<char>(h.size());
    req += h;
  }
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xFF);
  c.write(req);
  const std::string head = read_exact(c, 4);
  if (head[0] != 5) throw ProxyError("Malformed answer from SOCKS5 proxy");
  const unsigned rep = static_cast<unsigned char>(head[1]);
  if (rep != 0)
    throw ProxyError("SOCKS5 proxy refused the connection to " + host_port(host, port) + ": " + socks5_reason(rep));
  // Bound address, then port; read and dropped.
  switch (static_cast<unsigned char>(head[3])) {
    // The bound address varies in length by type, so the type decides how much to drop before
    // tunnel data starts.
    case 1:
      read_exact(c, 4 + 2);
      break;
    case 4:
      read_exact(c, 16 + 2);
      break;
    case 3: {
      const std::string len = read_exact(c, 1);
      // Unsigned, so that a length of 200 gives 202 bytes with the port rather than a negative
      // count.
      read_exact(c, static_cast<unsigned char>(len[0]) + 2u);
      break;
    }
    default:
      throw ProxyError("Malformed answer from SOCKS5 proxy (address type)");
  }
}

}  // namespace

void open_proxy_tunnel(Connection& conn, const ProxyOptions& proxy, const std::string& host, std::uint16_t port,
                       int timeout_ms) {
  const int saved = conn.read_timeout();
  // Zero and negative values both become -1.
  conn.set_read_timeout(timeout_ms > 0 ? timeout_ms : -1);
  try {
    switch (proxy.type) {
      case ProxyType::Http:
        http_connect(conn, proxy, host, port);
        break;
      case ProxyType::Socks4:
        socks4(conn, proxy, host, port, false);
        break;
      case ProxyType::Socks4A:
        socks4(conn, proxy, host, port, true);
        break;
      case ProxyType::Socks5:
        socks5(conn, proxy, host, port);
        break;
    }
  } catch (...) {
    // The caller's read timeout comes back on failure too.
    conn.set_read_timeout(saved);
    throw;
  }
  conn.set_read_timeout(saved);
}

}  // namespace plat
