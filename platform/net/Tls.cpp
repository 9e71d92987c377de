/*
 * Builds an SSL_CTX from a copy of TlsOptions and connects OpenSSL's C callbacks to the C++ hooks
 * in those options. The constructor stores its own address in the SSL_CTX, and the verify and ALPN
 * callbacks go from the SSL back through that pointer to reach the options. Settings are applied
 * in a fixed order, with the password callback before the key and the certificate before the key
 * that must match it. A setting OpenSSL rejects ends in a TlsError, and the half-built SSL_CTX is
 * freed on the way out.
 */
#include "platform/net/Tls.h"

#include "platform/net/NetErrors.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

namespace plat {

namespace {

// Undefined maps to 0, which OpenSSL reads as "no fixed bound"; the constructor skips its calls in
// that case.
int to_openssl(TlsVersion v) {
  switch (v) {
    case TlsVersion::Tls1_0:
      return TLS1_VERSION;
    case TlsVersion::Tls1_1:
      return TLS1_1_VERSION;
    case TlsVersion::Tls1_2:
      return TLS1_2_VERSION;
    case TlsVersion::Tls1_3:
      return TLS1_3_VERSION;
    case TlsVersion::Undefined:
      break;
  }
  return 0;
}

[[noreturn]] void fail(const std::string& what) { throw TlsError(what + ": " + take_openssl_errors()); }

// OpenSSL calls this while loading an encrypted key. The returned length marks the end of the
// password, so no terminator is written, and a password longer than the buffer is cut to `size`
// bytes.
int password_cb(char* buf, int size, int, void* user) {
  const auto* pw = static_cast<const std::string*>(user);
  if (!pw || size <= 0) return 0;
  const int n = static_cast<int>(std::min<std::size_t>(pw->size(), static_cast<std::size_t>(size)));
  std::memcpy(buf, pw->data(), static_cast<std::size_t>(n));
  return n;
}

// Called during the chain check, possibly several times for one certificate. Without an on_verify
// hook OpenSSL's own verdict passes through unchanged.
int verify_cb(int preverify_ok, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return preverify_ok;
  const auto* self = static_cast<const TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (!self || !self->options().on_verify) return preverify_ok;
  TlsVerifyInfo info{preverify_ok != 0, X509_STORE_CTX_get_error_depth(store), X509_STORE_CTX_get_error(store),
                     X509_STORE_CTX_get_current_cert(store)};
  try {
    const bool accept = self->options().on_verify(info);
    // Clears the stored error when the hook overrules OpenSSL; otherwise SSL_get_verify_result
    // would still report the failure after an accepted handshake.
    if (accept && !preverify_ok) X509_STORE_CTX_set_error(store, X509_V_OK);
    return accept ? 1 : 0;
  } catch (...) {
    // An exception must not unwind through OpenSSL's C frames, so it becomes a refusal here.
    return 0;
  }
}

int alpn_select_cb(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void*) {
  const auto* self = static_cast<const TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (!self || !self->options().on_alpn_select) return SSL_TLSEXT_ERR_NOACK;
  // The client's list: length-prefixed names; a malformed list is ignored.
  std::vector<std::string> offered;
  // Kept beside `offered` because the result must point at memory that survives the return, which
  // the local strings do not.
  std::vector<std::pair<const unsigned char*, unsigned char>> spans;
  for (unsigned int i = 0; i < inlen;) {
    const unsigned char len = in[i];
    // The name has to end inside the list: with inlen 3, the bytes 2,'h','2' give 0+1+2 = 3 and
    // pass, while a length byte of 3 gives 4 and drops the whole list.
    if (len == 0 || i + 1u + len > inlen) return SSL_TLSEXT_ERR_NOACK;
    offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), len);
    spans.emplace_back(in + i + 1, len);
    i += 1u + len;
  }
  std::string chosen;
  try {
    chosen = self->options().on_alpn_select(offered);
  } catch (...) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  for (std::size_t i = 0; i < offered.size(); ++i) {
    if (!chosen.empty() && offered[i] == chosen) {
      *out = spans[i].first;  // points into `in`, which outlives the callback's use
      *outlen = spans[i].second;
      return SSL_TLSEXT_ERR_OK;
    }
  }
  // NOACK lets the handshake go on without ALPN, rather than aborting it.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

std::string TlsVerifyInfo::subject() const {
  if (!certificate) return {};
  char buf[512];
  // Writes at most sizeof buf bytes including the terminator, so a very long subject comes back
  // shortened.
  X509_NAME_oneline(X509_get_subject_name(certificate), buf, sizeof buf);
  return buf;
}

std::string TlsVerifyInfo::error_text() const { return X509_verify_cert_error_string(error); }

TlsVersionRange version_range(TlsVersion version, TlsVersion version_min) {
  if (version == TlsVersion::Undefined) return {};
  // Relies on TlsVersion being declared in ascending order. (Tls1_2, Tls1_0) gives 1.0 to 1.2;
  // (Tls1_2, Tls1_3) falls through to exactly 1.2.
  if (version_min != TlsVersion::Undefined && version_min <= version) return {version_min, version};
  return {version, version};
}

std::shared_ptr<TlsContext> TlsContext::create(const TlsOptions& options) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<TlsContext>(new TlsContext(options));
}

TlsContext::TlsContext(const TlsOptions& options) : options_(options) {
  // Errors left on this thread by earlier calls would otherwise end up in the messages built by
  // fail().
  ERR_clear_error();
  ctx_ = SSL_CTX_new(server() ? TLS_server_method() : TLS_client_method());
  if (!ctx_) fail("Could not create TLS context");
  // A raw pointer: this object must outlive any handshake running on ctx_, since the callbacks
  // dereference it.
  SSL_CTX_set_app_data(ctx_, this);
  try {
    // Peers that drop TCP without close_notify end the stream like a
    // close; renegotiation stays off (one record operation at a time).
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // Lets a write that has to be retried pass the same bytes from a different address.
    SSL_CTX_set_mode(ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    if (options_.min_version != TlsVersion::Undefined &&
        !SSL_CTX_set_min_proto_version(ctx_, to_openssl(options_.min_version)))
      fail("Could not set the lowest TLS version");
    if (options_.max_version != TlsVersion::Undefined &&
        !SSL_CTX_set_max_proto_version(ctx_, to_openssl(options_.max_version)))
      fail("Could not set the highest TLS version");
    // Old versions need the lowest security level to be usable at all.
    if (options_.min_version == TlsVersion::Tls1_0 || options_.min_version == TlsVersion::Tls1_1)
      SSL_CTX_set_security_level(ctx_, 0);

    if (!options_.cipher_list.empty() && !SSL_CTX_set_cipher_list(ctx_, options_.cipher_list.c_str()))
      fail("Invalid cipher list '" + options_.cipher_list + "'");
    if (!options_.cipher_suites.empty() && !SSL_CTX_set_ciphersuites(ctx_, options_.cipher_suites.c_str()))
      fail("Invalid TLS 1.3 cipher suites '" + options_.cipher_suites + "'");
    if (!options_.curve_list.empty() && !SSL_CTX_set1_groups_list(ctx_, options_.curve_list.c_str()))
      fail("Invalid curve list '" + options_.curve_list + "'");

    SSL_CTX_set_default_passwd_cb(ctx_, password_cb);
    // Points into this object's own options_, not the caller's, and must be set before the key is
    // loaded below.
    SSL_CTX_set_default_passwd_cb_userdata(ctx_, &options_.password);

    if (!options_.cert_file.empty()) {
      if (SSL_CTX_use_certificate_chain_file(ctx_, options_.cert_file.c_str()) != 1)
        fail("Could not load certificate file '" + options_.cert_file + "'");
      const std::string& key = options_.key_file.empty() ? options_.cert_file : options_.key_file;
      if (SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        // Loading a key already compares it with the loaded certificate, so a mismatch can surface
        // here. Peeking leaves the error queued for fail() to report.
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH)
          fail("Key file '" + key + "' does not match certificate '" + options_.cert_file + "'");
        fail("Could not load key file '" + key + "'");
      }
      if (SSL_CTX_check_private_key(ctx_) != 1)
        fail("Key file '" + key + "' does not match certificate '" + options_.cert_file + "'");
    } else if (server()) {
      throw TlsError("TLS server needs a certificate file");
    }
    if (!options_.root_cert_file.empty() &&
        SSL_CTX_load_verify_locations(ctx_, options_.root_cert_file.c_str(), nullptr) != 1)
      fail("Could not load root certificate file '" + options_.root_cert_file + "'");

    int mode = SSL_VERIFY_NONE;
    // The two server flags only have meaning together with SSL_VERIFY_PEER, so they are ignored
    // when verify_peer is off.
    if (options_.verify_peer) {
      mode = SSL_VERIFY_PEER;
      if (server() && options_.fail_if_no_peer_cert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      if (server() && options_.verify_client_once) mode |= SSL_VERIFY_CLIENT_ONCE;
    }
    SSL_CTX_set_verify(ctx_, mode, options_.on_verify ? verify_cb : nullptr);
    if (options_.verify_depth >= 0) SSL_CTX_set_verify_depth(ctx_, options_.verify_depth);

    if (server()) {
      SSL_CTX_set_alpn_select_cb(ctx_, alpn_select_cb, nullptr);
      // Session resumption stays within this context.
      static const unsigned char sid_ctx[] = "plat";
      // sizeof counts the terminating NUL; subtracting it leaves the 4 letters.
      SSL_CTX_set_session_id_context(ctx_, sid_ctx, sizeof sid_ctx - 1);
    } else if (!options_.alpn_protocols.empty()) {
      for (const auto& p : options_.alpn_protocols) {
        // Each name is preceded by a one-byte length, hence 1 to 255: "h2" and "http/1.1" become
        // 2,h2,8,http/1.1, 12 bytes in all.
        if (p.empty() || p.size() > 255) throw TlsError("Invalid ALPN protocol name '" + p + "'");
        alpn_wire_.push_back(static_cast<unsigned char>(p.size()));
        alpn_wire_.insert(alpn_wire_.end(), p.begin(), p.end());
      }
      // Returns 0 on success, the reverse of the other setters used here.
      if (SSL_CTX_set_alpn_protos(ctx_, alpn_wire_.data(), static_cast<unsigned>(alpn_wire_.size())) != 0)
        fail("Could not set ALPN protocols");
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so ctx_ is released
    // here.
    SSL_CTX_free(ctx_);
    throw;
  }
}

// Drops one reference; an SSL created from the context holds its own.
TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

}  // namespace plat
