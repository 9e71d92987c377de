// How a server component's TLS settings become the platform's TLS options,
// which listening ports speak TLS, and where the watchdog's monitor connects.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/net/TcpServer.h"
#include "platform/net/Tls.h"
#include "websockets/core/base/qirSocket_Options.h"

namespace qir {

// The server TLS options of aSSL: certificate, key and root files, password,
// version (exactly Version, or VersionMin..Version when VersionMin is set and
// not above it; tlsUndefined negotiates the highest common one), cipher and
// curve lists, and peer verification (FailIfNoCertificate, VerifyClientOnce,
// VerifyDepth when >= 0) when VerifyCertificate.
plat::TlsOptions ServerTlsOptions(const TqirWSSSL_Options& aSSL);

// Key exchange by elliptic-curve Diffie-Hellman only, on a live server
// context (connections made after the call): the groups X25519, P-256, X448,
// P-521 and P-384 unless aOpenSSL.CurveList names its own; the cipher list
// "EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH" unless aOpenSSL.CipherList
// names its own. Throws plat::TlsError when OpenSSL refuses a list.
void EnableECDHE(plat::TlsContext& aContext, const TqirOpenSSLServer_Options& aOpenSSL);

// Whether a connection accepted on aPort speaks TLS: every port when
// aSSLPort is 0, else only aSSLPort.
inline bool QuerySSLPort(int32_t aSSLPort, int aPort) { return aSSLPort == 0 || aSSLPort == aPort; }

// Host and port the watchdog's monitor connects to: the first binding's IP
// (the loopback address for a wildcard or none); with TLS the TLS port, or
// the server's port when every port speaks TLS (aSSLPort 0).
struct TqirMonitorTarget {
  std::string Host;
  int Port = 0;
};
TqirMonitorTarget MonitorTarget(const std::vector<plat::ServerBinding>& aBindings, bool aSSL, int32_t aSSLPort,
                                int aPort);

}  // namespace qir
