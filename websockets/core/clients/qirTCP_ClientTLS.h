// How a client component's TLS settings become the platform's TLS options,
// shared by every client (HTTP, HTTP/2, TCP, WebSocket).
//
//   qir::TqirClientTLSEvents ev{this, FOnSSLVerifyPeer};
//   qir::ApplyClientTLS(tcp.options(), TLSOptions, Host, ev);
//   tcp.connect();
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/net/TcpClient.h"
#include "platform/net/Tls.h"
#include "websockets/core/tls/qirSSL_SChannel_Indy.h"
#include "websockets/core/base/qirSocket_Options.h"

namespace qir {

// Verify event of a client: the certificate, OpenSSL's verdict (AOk), its
// depth in the chain and the error code; Accept starts as AOk and the handler
// may change it.
using TqirOnSSLVerifyPeer = std::function<void(void* Sender, const plat::TlsVerifyInfo& Certificate, bool AOk,
                                               int ADepth, int AError, bool& Accept)>;
// A handler may adjust the built TLS options before the context is made.
using TqirOnSSLAfterCreateClientTLS = std::function<void(void* Sender, plat::TlsOptions& aOptions)>;

struct TqirClientTLSEvents {
  void* Sender = nullptr;
  TqirOnSSLVerifyPeer OnSSLVerifyPeer;
  TqirOnSSLAfterCreateClientTLS OnSSLAfterCreateHandler;
  TqirSChannelOnVerifyPeerEvent OnSChannelVerifyPeer;
};

// Client-mode TLS options of aTLS: Version alone selects exactly that
// version, with OpenSSL_Options.VersionMin set and not above it every version
// from VersionMin to Version, tlsUndefined every version OpenSSL allows; ALPN
// list; certificate, key and root files; key password; OpenSSL curve list.
// VerifyCertificate turns on peer verification (VerifyDepth copied when >= 0)
// with aEvents.OnSSLVerifyPeer as the final say; off, nothing is verified.
// The SChannel handler has no counterpart here: its settings that exist for
// OpenSSL too (version, verification, ALPN, certificate file, password) are
// used the same way.
plat::TlsOptions ClientTlsOptions(const TqirSocketTLS_Options& aTLS, const TqirClientTLSEvents& aEvents = {});

// Builds the context for aTLS (throws plat::TlsError naming the faulty file or
// setting) and sets it on aOptions with aHostToCheck as the server name sent
// and, when verification is on, checked against the certificate (DNS name or
// IP address). IOHandler iohSChannel sets the SChannel engine instead
// (SChannelClientHandler).
void ApplyClientTLS(plat::TcpClientOptions& aOptions, const TqirSocketTLS_Options& aTLS,
                    const std::string& aHostToCheck, const TqirClientTLSEvents& aEvents = {});

// The SChannel handler of aTLS: version, verification, certificate hash and
// store, cipher list, legacy flag, ALPN list, PFX file and its password;
// OnVerifyPeer from aEvents.OnSChannelVerifyPeer.
std::shared_ptr<TqirIdSSLIOHandlerSocketSChannel> SChannelClientHandler(const TqirSocketTLS_Options& aTLS,
                                                                        const std::string& aHostToCheck,
                                                                        const TqirClientTLSEvents& aEvents = {});

// The platform's proxy type for a proxy setting.
plat::ProxyType ClientProxyType(TwsProxy aType);

// Sets aOptions' proxy from aProxy's current settings (cleared when it is
// not enabled).
void ApplyClientProxy(plat::TcpClientOptions& aOptions, const TqirSocketProxy_Options& aProxy);

}  // namespace qir
