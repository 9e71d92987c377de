/*
 * Turns the settings of a handler into SChannel engines, one per connection. Apply stores a
 * factory in the client options; when the connection calls it, NewSession copies the certificate,
 * versions, ciphers, ALPN names and event handlers into a fresh TqirSChannelSession. The factory
 * holds a private clone, so later changes to the handler reach a client only through another
 * Apply. The static getters go the other way and read the result from the engine of a connection.
 */
#include "websockets/core/tls/qirSSL_SChannel_Indy.h"

namespace qir {

namespace {

// Host of an absolute URI ("scheme://[user@]host[:port]/..."), or of a bare host.
std::string UriHost(const std::string& aUri) {
  std::string rest = aUri;
  if (auto p = rest.find("://"); p != std::string::npos) rest = rest.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 address holds colons itself, so "[::1]:443" is cut at the bracket and gives
  // "::1".
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    return close == std::string::npos ? rest.substr(1) : rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find(':'));
}

}  // namespace

std::shared_ptr<TqirIdSSLIOHandlerSocketSChannel> TqirIdSSLIOHandlerSocketSChannel::Clone() const {
  auto h = std::make_shared<TqirIdSSLIOHandlerSocketSChannel>(*this);
  h->Owner = nullptr;
  return h;
}

std::string TqirIdSSLIOHandlerSocketSChannel::ServerName() const {
  if (!URIToCheck.empty()) {
    const std::string h = UriHost(URIToCheck);
    if (!h.empty()) return h;
  }
  return Host;
}

std::shared_ptr<TqirSChannelSession> TqirIdSSLIOHandlerSocketSChannel::NewSession(
    const std::string& aServerName) const {
  TqirSChannelSettings s;
  s.Certificate.Assign(FCertificate);
  s.ServerName = aServerName;
  s.Owner = Owner;
  s.UseLegacyCredentials = UseLegacyCredentials;
  s.CipherList = CipherList;
  s.ALPNProtocols = FALPNProtocols;
  s.Version = TLSVersion;
  if (OnVerifyPeer) {
    // Copies, not a reference to this handler: the session may outlive it.
    auto handler = OnVerifyPeer;
    void* sender = Owner;
    s.OnVerifyPeer = [handler, sender](const plat::CertContext& aServer, const plat::CertChain& aChain,
                                       uint32_t aStatus, bool& Accept) {
      TqirSChannelContext ctx;
      ctx.Certificate = aServer;
      ctx.Context = aServer;
      ctx.Chain = aChain;
      handler(sender, ctx, SChannelVerifyError(aStatus), Accept);
    };
  }
  if (OnCredentials) {
    auto handler = OnCredentials;
    s.CredentialsCallBack = [handler](TSSLInfo&, void* aUserData) { handler(aUserData); };
  }
  return std::make_shared<TqirSChannelSession>(std::move(s));
}

void TqirIdSSLIOHandlerSocketSChannel::Apply(plat::TcpClientOptions& aOptions) const {
  auto self = Clone();
  // Clone clears Owner, but the events of this copy still need their Sender.
  self->Owner = Owner;
  const std::string name = ServerName();
  aOptions.tls = nullptr;
  aOptions.tls_host_name = name;
  aOptions.tls_engine = [self, name](const std::string& aName) -> std::shared_ptr<plat::TlsEngine> {
    // The name fixed at Apply wins; the connection's own is used only if that was empty.
    return self->NewSession(name.empty() ? aName : name);
  };
}

std::string TqirIdSSLIOHandlerSocketSChannel::GetALPNProtocol(const plat::Connection& aConnection) {
  // Null for a connection with no engine or with one of another type.
  auto* s = dynamic_cast<TqirSChannelSession*>(aConnection.engine().get());
  return s ? s->alpn_protocol() : std::string();
}

TqirSChannelConnectionInfo TqirIdSSLIOHandlerSocketSChannel::GetInfo(const plat::Connection& aConnection) {
  auto* s = dynamic_cast<TqirSChannelSession*>(aConnection.engine().get());
  return s ? s->Info() : TqirSChannelConnectionInfo{};
}

}  // namespace qir
