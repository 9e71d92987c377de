/*
 * Turns a client's TLS and proxy settings into the options that plat::TcpClient connects with.
 * ApplyClientTLS picks the engine: SChannel settings go through SChannelClientHandler, the rest
 * through ClientTlsOptions into a TLS context. ApplyClientProxy fills the proxy part independently
 * of TLS. The results are copies of the settings, so a later change counts only after another
 * call, made before connecting.
 */
#include "websockets/core/clients/qirTCP_ClientTLS.h"

namespace qir {

plat::TlsOptions ClientTlsOptions(const TqirSocketTLS_Options& aTLS, const TqirClientTLSEvents& aEvents) {
  plat::TlsOptions o;
  o.mode = plat::TlsMode::Client;
  // Version tls1_3 with VersionMin tls1_2 gives the range Tls1_2 to Tls1_3; with the two swapped,
  // both ends are Tls1_2.
  const auto range =
      plat::version_range(ToTlsVersion(aTLS.Version), ToTlsVersion(aTLS.OpenSSL_Options.VersionMin));
  o.min_version = range.min;
  o.max_version = range.max;
  o.alpn_protocols = aTLS.ALPNProtocols;
  o.cert_file = aTLS.CertFile;
  o.key_file = aTLS.KeyFile;
  o.root_cert_file = aTLS.RootCertFile;
  o.password = aTLS.Password;
  o.curve_list = aTLS.OpenSSL_Options.CurveList;
  if (aTLS.VerifyCertificate) {
    o.verify_peer = true;
    if (aTLS.VerifyDepth >= 0) o.verify_depth = aTLS.VerifyDepth;
    if (aEvents.OnSSLVerifyPeer) {
      // Copied because the lambda is called during the handshake, when aEvents may be gone. Sender
      // stays a bare pointer and must outlive the options.
      auto handler = aEvents.OnSSLVerifyPeer;
      void* sender = aEvents.Sender;
      o.on_verify = [handler, sender](const plat::TlsVerifyInfo& info) {
        // A handler that leaves accept alone keeps OpenSSL's verdict.
        bool accept = info.preverify_ok;
        handler(sender, info, info.preverify_ok, info.depth, info.error, accept);
        return accept;
      };
    }
  }
  // Called last, so the handler sees the finished options and can override any of them,
  // verification included.
  if (aEvents.OnSSLAfterCreateHandler) aEvents.OnSSLAfterCreateHandler(aEvents.Sender, o);
  return o;
}

std::shared_ptr<TqirIdSSLIOHandlerSocketSChannel> SChannelClientHandler(const TqirSocketTLS_Options& aTLS,
                                                                        const std::string& aHostToCheck,
                                                                        const TqirClientTLSEvents& aEvents) {
  auto h = std::make_shared<TqirIdSSLIOHandlerSocketSChannel>();
  h->Owner = aEvents.Sender;
  h->Host = aHostToCheck;
  h->TLSVersion = aTLS.Version;
  h->Certificate().VerifyCertificate = aTLS.VerifyCertificate;
  h->Certificate().CertHash = aTLS.SChannel_Options.CertHash;
  h->Certificate().CertStorePath = aTLS.SChannel_Options.CertStorePath;
  h->Certificate().CertStoreName = aTLS.SChannel_Options.CertStoreName;
  h->CipherList = aTLS.SChannel_Options.CipherList;
  h->UseLegacyCredentials = aTLS.SChannel_Options.UseLegacyCredentials;
  h->SetALPNProtocols(aTLS.ALPNProtocols);
  h->Certificate().CertFile = aTLS.CertFile;
  h->Certificate().CertFilePassword = aTLS.Password;
  h->OnVerifyPeer = aEvents.OnSChannelVerifyPeer;
  return h;
}

void ApplyClientTLS(plat::TcpClientOptions& aOptions, const TqirSocketTLS_Options& aTLS,
                    const std::string& aHostToCheck, const TqirClientTLSEvents& aEvents) {
  // Drops an engine set by an earlier call, so that switching back to OpenSSL takes effect.
  aOptions.tls_engine = nullptr;
  if (aTLS.IOHandler == TwsTLSIOHandler::iohSChannel) {
    SChannelClientHandler(aTLS, aHostToCheck, aEvents)->Apply(aOptions);
    return;
  }
  // If create throws, tls and tls_host_name keep their former values.
  aOptions.tls = plat::TlsContext::create(ClientTlsOptions(aTLS, aEvents));
  aOptions.tls_host_name = aHostToCheck;
}

plat::ProxyType ClientProxyType(TwsProxy aType) {
  switch (aType) {
    case TwsProxy::pxySocks4:
      return plat::ProxyType::Socks4;
    case TwsProxy::pxySocks4A:
      return plat::ProxyType::Socks4A;
    case TwsProxy::pxySocks5:
      return plat::ProxyType::Socks5;
    // Everything that is not a SOCKS type is treated as an HTTP proxy.
    default:
      return plat::ProxyType::Http;
  }
}

void ApplyClientProxy(plat::TcpClientOptions& aOptions, const TqirSocketProxy_Options& aProxy) {
  // Reset before the check, so disabling the proxy also clears old host and login data.
  aOptions.proxy = {};
  if (!aProxy.Enabled) return;
  aOptions.proxy.enabled = true;
  aOptions.proxy.host = aProxy.Host;
  aOptions.proxy.port = static_cast<uint16_t>(aProxy.Port);
  aOptions.proxy.username = aProxy.Username;
  aOptions.proxy.password = aProxy.Password;
  aOptions.proxy.type = ClientProxyType(aProxy.ProxyType);
}

}  // namespace qir
