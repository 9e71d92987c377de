// Which push endpoints the server may post to. A browser hands over the
// endpoint URL, so without a check any client could make the server send
// requests into its own network. An endpoint must be an https URL without
// user info whose host resolves only to public addresses: no loopback,
// private, shared, link-local, unique-local, multicast or unspecified
// address, whatever its spelling ("0x7f000001", "2130706433", "127.1",
// "[::ffff:127.0.0.1]", 6to4 and NAT64 forms of such addresses).
//
//   std::string why = CheckPushEndpoint(url, options.TrustedOrigins);
//   if (!why.empty()) refuse(why);
//
// Origins listed as trusted ("https://push.lan:8443") skip the address
// checks: a push service of one's own network, or a test's. They are https
// as well: the VAPID token and the message never go out in clear.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qir {

// Longest endpoint URL accepted; real push services use a few hundred bytes.
constexpr size_t kMaxPushEndpointLength = 2048;

// The addresses of a host (an address literal gives itself): IPv4 as 4
// bytes, IPv6 as 16. False when it does not resolve.
using TqirPushResolver = std::function<bool(const std::string& aHost, std::vector<std::string>& aAddresses)>;

// The system's resolver (getaddrinfo).
bool ResolvePushHost(const std::string& aHost, std::vector<std::string>& aAddresses);

// True for an address a push endpoint must not reach (4 or 16 bytes).
bool IsNonPublicAddress(std::string_view aAddress);

// "" when the endpoint may be used, else why not.
std::string CheckPushEndpoint(std::string_view aEndpoint, const std::vector<std::string>& aTrustedOrigins,
                              const TqirPushResolver& aResolver = ResolvePushHost);

}  // namespace qir
