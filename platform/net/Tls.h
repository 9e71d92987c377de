// TLS contexts over OpenSSL 3.
//
// A TlsContext is one SSL_CTX built from TlsOptions; it is shared
// (std::shared_ptr) by every connection that runs TLS with those settings and
// stays alive as long as any of them does. Per-connection TLS state lives in
// Connection (start_tls).
//
//   auto ctx = plat::TlsContext::create(opts);   // throws TlsError, clear message
//   conn.start_tls(ctx, "example.org", 10000);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

namespace plat {

enum class TlsVersion { Undefined, Tls1_0, Tls1_1, Tls1_2, Tls1_3 };
enum class TlsMode { Client, Server };

// What the verification callback is told about one certificate of the chain.
struct TlsVerifyInfo {
  bool preverify_ok;               // OpenSSL's own verdict
  int depth;                       // 0 = the peer's certificate
  int error;                       // X509_V_ERR_* (0 when ok)
  X509* certificate;               // borrowed, valid during the call; may be null
  std::string subject() const;     // one-line subject name
  std::string error_text() const;  // X509_verify_cert_error_string
};

struct TlsOptions {
  TlsMode mode = TlsMode::Client;
  std::string cert_file;       // PEM certificate chain (leaf first)
  std::string key_file;        // PEM private key; empty: taken from cert_file
  std::string root_cert_file;  // PEM trusted roots for verifying the peer
  std::string password;        // of an encrypted key
  std::string cipher_list;     // TLS 1.2 and below, OpenSSL syntax; empty: default
  std::string cipher_suites;   // TLS 1.3 suites; empty: default
  std::string curve_list;      // groups, e.g. "X25519:P-256"; empty: default
  // Allowed version range; Undefined leaves that end to OpenSSL. An exact
  // version is min == max. See version_range() for the framework's rules.
  TlsVersion min_version = TlsVersion::Undefined;
  TlsVersion max_version = TlsVersion::Undefined;

  bool verify_peer = false;           // request and check the peer's certificate
  bool fail_if_no_peer_cert = false;  // server: refuse clients without one
  bool verify_client_once = false;    // server: not again on renegotiation
  int verify_depth = -1;              // < 0: OpenSSL's default
  // Final say over each certificate of the chain: return whether to accept.
  // Runs on the handshaking thread; an exception counts as "refuse".
  std::function<bool(const TlsVerifyInfo&)> on_verify;

  // Client: protocols offered by ALPN, in order of preference.
  std::vector<std::string> alpn_protocols;
  // Server: picks one of the client's offered protocols (client order);
  // empty answer or an answer not offered means "no protocol".
  std::function<std::string(const std::vector<std::string>& offered)> on_alpn_select;
};

// Range of a "method" version plus an optional lower bound: a set version
// alone selects exactly that version; with `version_min` set and not above
// `version`, every version from `version_min` to `version` is allowed;
// Undefined allows every version OpenSSL permits.
struct TlsVersionRange {
  TlsVersion min = TlsVersion::Undefined;
  TlsVersion max = TlsVersion::Undefined;
};
TlsVersionRange version_range(TlsVersion version, TlsVersion version_min = TlsVersion::Undefined);

class TlsContext {
 public:
  // Builds the SSL_CTX; throws TlsError naming the file or setting at fault.
  static std::shared_ptr<TlsContext> create(const TlsOptions& options);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* native() const noexcept { return ctx_; }
  const TlsOptions& options() const noexcept { return options_; }
  bool server() const noexcept { return options_.mode == TlsMode::Server; }

 private:
  explicit TlsContext(const TlsOptions& options);
  SSL_CTX* ctx_ = nullptr;
  TlsOptions options_;
  std::vector<unsigned char> alpn_wire_;
};

}  // namespace plat
