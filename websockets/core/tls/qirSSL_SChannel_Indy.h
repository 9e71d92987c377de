// The SChannel TLS handler of the TCP, WebSocket and HTTP clients: its
// settings make one engine (TqirSChannelSession) per connection, which
// plat::Connection runs in place of its OpenSSL session.
//
//   auto h = std::make_shared<qir::TqirIdSSLIOHandlerSocketSChannel>();
//   h->TLSVersion = TwsTLSVersions::tls1_2;
//   h->SetALPNProtocols({"h2", "http/1.1"});
//   h->Host = "example.org";
//   h->Apply(tcp_client.options());   // each connect starts TLS on this engine
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/TcpClient.h"
#include "websockets/core/tls/qirSSL_SChannel.h"

namespace qir {

// Final say on the server certificate: the context, the mapped chain
// status and the verdict so far.
using TqirSChannelOnVerifyPeerEvent = std::function<void(void* Sender, const TqirSChannelContext& aContext,
                                                         TqirSChannelVerifyError aError, bool& Accept)>;

class TqirIdSSLIOHandlerSocketSChannel {
 public:
  TqirIdSSLIOHandlerSocketSChannel() = default;
  // A new handler with the same settings and no owner.
  std::shared_ptr<TqirIdSSLIOHandlerSocketSChannel> Clone() const;

  const std::vector<std::string>& ALPNProtocols() const { return FALPNProtocols; }
  void SetALPNProtocols(const std::vector<std::string>& v) { FALPNProtocols = v; }
  TqirSChannelCertificate& Certificate() { return FCertificate; }
  void SetCertificate(const TqirSChannelCertificate& v) { FCertificate.Assign(v); }
  std::string CipherList;
  TwsTLSVersions TLSVersion = TwsTLSVersions::tls1_0;
  bool UseLegacyCredentials = false;
  std::function<void(void* Sender)> OnCredentials;
  TqirSChannelOnVerifyPeerEvent OnVerifyPeer;
  void* Owner = nullptr;  // the Sender of the events

  // The target: the name sent and checked is the host of URIToCheck when
  // set, else Host; a proxy's host never is.
  std::string Host;
  std::string URIToCheck;
  std::string ServerName() const;

  // A new engine for one connection with the current settings.
  std::shared_ptr<TqirSChannelSession> NewSession(const std::string& aServerName) const;
  // Makes every connect of aOptions start TLS on this handler's engine.
  void Apply(plat::TcpClientOptions& aOptions) const;

  // From a connection that runs this engine: empty / default otherwise.
  static std::string GetALPNProtocol(const plat::Connection& aConnection);
  static TqirSChannelConnectionInfo GetInfo(const plat::Connection& aConnection);

 private:
  std::vector<std::string> FALPNProtocols;
  TqirSChannelCertificate FCertificate;
};

}  // namespace qir
