/*
 * Translates the component's TLS settings into platform options, adjusts an existing context for
 * ECDHE and picks the address the monitor connects to. The functions keep no state of their own;
 * EnableECDHE replaces only the lists that the settings leave empty, so it does not undo what
 * ServerTlsOptions passed on.
 */
#include "websockets/server/qirWebSocket_Server_TLS.h"

#include <openssl/ssl.h>

#include "platform/net/NetErrors.h"

namespace qir {

plat::TlsOptions ServerTlsOptions(const TqirWSSSL_Options& aSSL) {
  plat::TlsOptions o;
  o.mode = plat::TlsMode::Server;
  o.cert_file = aSSL.CertFile;
  o.key_file = aSSL.KeyFile;
  o.root_cert_file = aSSL.RootCertFile;
  o.password = aSSL.Password;
  const auto range = plat::version_range(ToTlsVersion(aSSL.Version), ToTlsVersion(aSSL.OpenSSL_Options.VersionMin));
  o.min_version = range.min;
  o.max_version = range.max;
  o.cipher_list = aSSL.OpenSSL_Options.CipherList;
  o.curve_list = aSSL.OpenSSL_Options.CurveList;
  if (aSSL.VerifyCertificate) {
    o.verify_peer = true;
    o.fail_if_no_peer_cert = aSSL.VerifyCertificate_Options.FailIfNoCertificate;
    o.verify_client_once = aSSL.VerifyCertificate_Options.VerifyClientOnce;
    if (aSSL.VerifyDepth >= 0) o.verify_depth = aSSL.VerifyDepth;
  }
  return o;
}

void EnableECDHE(plat::TlsContext& aContext, const TqirOpenSSLServer_Options& aOpenSSL) {
  SSL_CTX* ctx = aContext.native();
  if (aOpenSSL.CurveList.empty() && SSL_CTX_set1_groups_list(ctx, "X25519:P-256:X448:P-521:P-384") != 1)
    throw plat::TlsError("OpenSSL refused the ECDHE groups");
  // In OpenSSL this list governs TLS 1.2 and below; for TLS 1.3 the key exchange depends on the
  // groups set above.
  if (aOpenSSL.CipherList.empty() &&
      SSL_CTX_set_cipher_list(ctx, "EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH") != 1)
    throw plat::TlsError("OpenSSL refused the ECDHE cipher list");
}

TqirMonitorTarget MonitorTarget(const std::vector<plat::ServerBinding>& aBindings, bool aSSL, int32_t aSSLPort,
                                int aPort) {
  TqirMonitorTarget t;
  if (!aBindings.empty()) t.Host = aBindings.front().ip;
  if (t.Host.empty() || t.Host == "0.0.0.0" || t.Host == "0:0:0:0:0:0:0:0" || t.Host == "::") t.Host = "127.0.0.1";
  // With TLS on, aSSLPort 443 and aPort 80 give 443, while aSSLPort 0 gives 80.
  t.Port = aSSL && aSSLPort != 0 ? aSSLPort : aPort;
  return t;
}

}  // namespace qir
