// Small socket helpers shared by the server, the client and the proxies.
#pragma once

#include "platform/net/Connection.h"

#include <sys/socket.h>

#include <string>
#include <vector>

namespace plat {

// IP text, port and family of a socket address.
Endpoint endpoint_of(const sockaddr_storage& address);
// True for dotted IPv4 and for IPv6 text (with or without brackets).
bool is_ip_literal(const std::string& host);
// Socket address for an IP literal ("" = any address of the family); false
// when the text is not an address of that family.
bool make_address(const std::string& ip, std::uint16_t port, IpVersion version, sockaddr_storage& out,
                  socklen_t& length);
// Whether the system can make sockets of this family.
bool ip_version_available(IpVersion version);
// Addresses of host:port in the family (getaddrinfo); throws NetError naming
// the host when it cannot be resolved.
std::vector<sockaddr_storage> resolve(const std::string& host, std::uint16_t port, IpVersion version);

}  // namespace plat
