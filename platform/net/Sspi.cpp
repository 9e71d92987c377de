/*
 * Runs a TLS client session entirely in memory: the caller moves the bytes over the network, and
 * OpenSSL reads and writes two memory BIOs. Credentials hold a configured SSL_CTX; a
 * SecurityContext made from them holds the SSL object and its BIOs. Handshake steps are repeated
 * until one sets `done`, which decrypt_message, encrypt_message and some queries require. Received
 * bytes are cut into whole records before OpenSSL sees them, so a partial record stays with the
 * caller. Whatever OpenSSL wants to send piles up in wbio until take_output collects it.
 */
#include "platform/net/Sspi.h"

#include "platform/net/SocketUtil.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

namespace plat::sspi {

// ---------------------------------------------------------------- handles

class Credentials {
 public:
  ~Credentials() {
    if (ctx) SSL_CTX_free(ctx);
  }
  // Owned by this object, so the early returns in make_credentials free it through the shared
  // pointer.
  SSL_CTX* ctx = nullptr;
  CertContext cert;  // client certificate, may be null
  std::uint32_t flags = 0;
};

// State of one connection, shared between the calls through CtxtHandle. The BIO pointers are
// borrowed once SSL_set_bio has run, because the SSL object then owns them.
class SecurityContext {
 public:
  ~SecurityContext() {
    if (ssl) SSL_free(ssl);  // frees both BIOs
  }
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;
  BIO* wbio = nullptr;
  CredHandle cred;
  std::string target;
  // Set when cert_callback has paused the handshake for credentials, so it pauses at most once per
  // connection.
  bool asked_credentials = false;
  bool done = false;
  // decrypt_message hands out a pointer into this vector, so clearing or growing it invalidates
  // what the caller was given.
  std::vector<std::uint8_t> plain;  // the last decrypted record
};

namespace {

// One type byte, two version bytes and a two-byte big-endian body length.
constexpr std::size_t kRecordHeader = 5;
// TLS 1.2 allows 2^14 + 2048 bytes of ciphertext; TLS 1.3 2^14 + 256.
constexpr std::size_t kMaxRecordBody = 16384 + 2048;
// The most plaintext one TLS record can carry. Keeping within it lets a single SSL_write produce a
// single record.
constexpr std::uint32_t kMaxMessage = 16384;

// The ex-data slot under which an SSL object stores its SecurityContext. The function-level static
// reserves it once, so the code that sets the pointer and cert_callback use the same slot.
int context_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Bytes of whole records at the front of [p, p+n); bad when a record is
// longer than the protocol allows.
std::size_t whole_records(const std::uint8_t* p, std::size_t n, bool& bad, std::size_t max_records) {
  // For example, header bytes 16 03 03 00 20 announce a 32-byte body, so the record takes 37
  // bytes. With n = 40 the result is 37: the last 3 bytes are too few for another header. `off`
  // never passes n, so n - off cannot wrap.
  bad = false;
  std::size_t off = 0;
  for (std::size_t count = 0; count < max_records && n - off >= kRecordHeader; ++count) {
    const std::size_t len = (static_cast<std::size_t>(p[off + 3]) << 8) | p[off + 4];
    // Tested before asking whether the body has arrived, so an oversized record is refused from
    // its header alone instead of being reported as incomplete.
    if (len > kMaxRecordBody) {
      bad = true;
      return off;
    }
    if (n - off < kRecordHeader + len) break;
    off += kRecordHeader + len;
  }
  return off;
}

// Appends to `out` without clearing it. The vector is grown by the pending amount, then cut back
// to what BIO_read delivered; a negative result counts as 0.
void take_output(BIO* wbio, std::vector<std::uint8_t>& out) {
  const std::size_t pending = BIO_ctrl_pending(wbio);
  if (pending == 0) return;
  const std::size_t old = out.size();
  out.resize(old + pending);
  const int got = BIO_read(wbio, out.data() + old, static_cast<int>(pending));
  out.resize(old + static_cast<std::size_t>(std::max(got, 0)));
}

// Bytes the session has not read yet: they go back to the caller.
std::size_t drop_unread(BIO* rbio) {
  // The count must be taken before BIO_reset, which empties the BIO. Leaving the bytes there would
  // feed them to OpenSSL twice, since the caller passes them in again.
  const std::size_t pending = BIO_ctrl_pending(rbio);
  (void)BIO_reset(rbio);
  BIO_set_mem_eof_return(rbio, -1);
  return pending;
}

// OpenSSL calls this when the server asks for a client certificate. A result of 1 goes on, 0 fails
// the handshake, and a negative value suspends it with SSL_ERROR_WANT_X509_LOOKUP, which
// initialize_security_context turns into SEC_I_INCOMPLETE_CREDENTIALS.
int cert_callback(SSL* ssl, void*) {
  auto* c = static_cast<SecurityContext*>(SSL_get_ex_data(ssl, context_index()));
  if (!c) return 1;
  const CertContext cert = c->cred ? c->cred->cert : nullptr;
  if (cert && cert->key()) {
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (X509* x : cert->extra()) sk_X509_push(chain, x);
    const int ok = SSL_use_cert_and_key(ssl, cert->x509(), cert->key(), chain, 1);
    // Frees the stack but not the certificates in it: they were pushed without taking references,
    // and SSL_use_cert_and_key takes its own.
    sk_X509_free(chain);
    return ok == 1 ? 1 : 0;
  }
  if (!c->asked_credentials) {
    c->asked_credentials = true;
    return -1;  // the caller is asked for credentials
  }
  return 1;  // on without a certificate
}

// Shared end of both acquire_credentials_handle overloads. On failure it returns null and puts the
// reason in `status`; a range with `none` set or a cipher list OpenSSL rejects gives
// SEC_E_ALGORITHM_MISMATCH.
CredHandle make_credentials(const ProtocolRange& range, const std::string& ciphers, std::uint32_t flags,
                            const CertContext& cert, SecStatus& status) {
  auto cred = std::make_shared<Credentials>();
  cred->ctx = SSL_CTX_new(TLS_client_method());
  if (!cred->ctx) {
    status = SEC_E_INTERNAL_ERROR;
    return nullptr;
  }
  // encrypt_message has room for one record per write, as sized by query_stream_sizes; an extra
  // empty fragment in front would not fit that layout.
  SSL_CTX_set_options(cred->ctx, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS | SSL_OP_NO_RENEGOTIATION);
  // OpenSSL is told not to judge the server's chain. initialize_security_context does so after the
  // handshake, unless the credentials carry SCH_CRED_MANUAL_CRED_VALIDATION.
  SSL_CTX_set_verify(cred->ctx, SSL_VERIFY_NONE, nullptr);
  if (range.none) {
    status = SEC_E_ALGORITHM_MISMATCH;
    return nullptr;
  }
  // A zero minimum means the caller named no protocols, and TLS 1.2 becomes the floor. A zero
  // maximum leaves the upper end to OpenSSL.
  const int min = range.min_version ? range.min_version : TLS1_2_VERSION;
  SSL_CTX_set_min_proto_version(cred->ctx, min);
  if (range.max_version) SSL_CTX_set_max_proto_version(cred->ctx, range.max_version);
  std::string list = ciphers.empty() ? std::string("DEFAULT") : ciphers;
  // Versions before 1.2 sign with SHA-1, which the default level refuses.
  if (min < TLS1_2_VERSION) list += ":@SECLEVEL=0";
  ERR_clear_error();
  if (SSL_CTX_set_cipher_list(cred->ctx, list.c_str()) != 1) {
    ERR_clear_error();
    status = SEC_E_ALGORITHM_MISMATCH;
    return nullptr;
  }
  SSL_CTX_set_cert_cb(cred->ctx, cert_callback, nullptr);
  cred->cert = cert;
  cred->flags = flags;
  status = SEC_E_OK;
  return cred;
}

// Translates the result of verify_ssl_server_chain. A value without a case of its own becomes
// SEC_E_CERT_UNKNOWN, so an unfamiliar problem still counts as a failure.
SecStatus chain_to_sec_status(std::uint32_t chain_status) {
  switch (chain_status) {
    case 0:
      return SEC_E_OK;
    case 0x800B0109:
      return SEC_E_UNTRUSTED_ROOT;
    case 0x800B0101:
      return 0x80090328;  // SEC_E_CERT_EXPIRED
    case 0x800B010F:
      return 0x80090322;  // SEC_E_WRONG_PRINCIPAL
    default:
      return SEC_E_CERT_UNKNOWN;
  }
}

// `category` doubles as the index into the `terms` array of cipher_list_for, so it must stay
// within 0 to 3.
struct AlgTerm {
  std::uint32_t id;
  int category;  // 0 cipher, 1 hash, 2 exchange, 3 signature
  const char* term;
};
// Windows algorithm identifiers and the OpenSSL cipher-list term closest to each.
constexpr AlgTerm kAlgTerms[] = {
    {0x660e, 0, "AES128"}, {0x6610, 0, "AES256"}, {0x6611, 0, "AES"},    {0x6603, 0, "3DES"},   {0x6601, 0, "DES"},
    {0x6801, 0, "RC4"},    {0x6602, 0, "RC2"},    {0x8004, 1, "SHA1"},   {0x800c, 1, "SHA256"}, {0x800d, 1, "SHA384"},
    {0x8003, 1, "MD5"},    {0xae06, 2, "kECDHE"}, {0xaa05, 2, "kECDHE"}, {0xaa02, 2, "kDHE"},   {0xa400, 2, "kRSA"},
    {0x2203, 3, "aECDSA"}, {0x2400, 3, "aRSA"},   {0x2200, 3, "aDSS"},
};

}  // namespace

// ---------------------------------------------------------------- credentials

ProtocolRange enabled_protocol_range(std::uint32_t mask) {
  // The table below runs from oldest to newest, so the first match sets the minimum and the last
  // one the maximum. Mask 0xA00 (0x200 and 0x800) gives TLS 1.1 to TLS 1.2. Mask 0x20 matches
  // nothing and sets `none`, while mask 0 returns early with no bounds.
  ProtocolRange r;
  if (mask == 0) return r;
  // SSL 3.0 (0x20) is never offered.
  static constexpr std::pair<std::uint32_t, int> kBits[] = {{SP_PROT_TLS1_0_CLIENT, TLS1_VERSION},
                                                            {SP_PROT_TLS1_1_CLIENT, TLS1_1_VERSION},
                                                            {SP_PROT_TLS1_2_CLIENT, TLS1_2_VERSION},
                                                            {SP_PROT_TLS1_3_CLIENT, TLS1_3_VERSION}};
  for (const auto& [bit, version] : kBits) {
    if (!(mask & bit)) continue;
    if (!r.min_version) r.min_version = version;
    r.max_version = version;
  }
  r.none = r.min_version == 0;
  return r;
}

std::string cipher_list_for(const std::vector<std::uint32_t>& algorithms) {
  // Sorts the terms by category, dropping repeats: 0xae06 and 0xaa05 both mean kECDHE, which is
  // kept once. Identifiers missing from the table are skipped.
  std::vector<std::string> terms[4];
  for (std::uint32_t id : algorithms)
    for (const auto& t : kAlgTerms)
      if (t.id == id &&
          std::find(terms[t.category].begin(), terms[t.category].end(), t.term) == terms[t.category].end())
        terms[t.category].push_back(t.term);
  // Every combination of the named terms, one from each category that has any.
  std::vector<std::string> combos{""};
  // Starts from one empty combination and multiplies it by each category in turn. In OpenSSL's
  // syntax "+" joins terms a suite must all match, and ":" separates alternatives. Identifiers
  // 0x660e, 0x6610 and 0x800c give AES128 and AES256 as ciphers and SHA256 as hash, hence
  // "AES128+SHA256:AES256+SHA256".
  for (const auto& cat : terms) {
    if (cat.empty()) continue;
    std::vector<std::string> next;
    for (const auto& c : combos)
      for (const auto& t : cat) next.push_back(c.empty() ? t : c + "+" + t);
    combos.swap(next);
  }
  std::string out;
  for (const auto& c : combos) {
    if (c.empty()) continue;
    if (!out.empty()) out += ":";
    out += c;
  }
  return out;
}

SecStatus acquire_credentials_handle(const std::string& package, std::uint32_t use, const SchannelCred& cred,
                                     CredHandle& out) {
  // Reset first, so that a refused request does not leave the caller holding earlier credentials.
  out.reset();
  if (package != UNISP_NAME) return SEC_E_SECPKG_NOT_FOUND;
  if (use != SECPKG_CRED_OUTBOUND) return SEC_E_UNSUPPORTED_FUNCTION;
  if (cred.dwVersion != SCHANNEL_CRED_VERSION) return SEC_E_INVALID_TOKEN;
  SecStatus status = SEC_E_OK;
  const CertContext cert = cred.paCred.empty() ? nullptr : cred.paCred.front();
  out = make_credentials(enabled_protocol_range(cred.grbitEnabledProtocols), cipher_list_for(cred.palgSupportedAlgs),
                         cred.dwFlags, cert, status);
  return status;
}

SecStatus acquire_credentials_handle(const std::string& package, std::uint32_t use, const SchCredentials& cred,
                                     CredHandle& out) {
  out.reset();
  if (package != UNISP_NAME) return SEC_E_SECPKG_NOT_FOUND;
  if (use != SECPKG_CRED_OUTBOUND) return SEC_E_UNSUPPORTED_FUNCTION;
  if (cred.dwVersion != SCH_CREDENTIALS_VERSION) return SEC_E_INVALID_TOKEN;
  // Version 5 lists what to disable, so the mask starts with every offered protocol and loses
  // bits. Disabling 0x280 turns 0x2A80 into 0x2800, which is TLS 1.2 to TLS 1.3.
  std::uint32_t enabled = SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT | SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
  for (const auto& p : cred.pTlsParameters) enabled &= ~p.grbitDisabledProtocols;
  // Without exclusions the system's own lower bound applies.
  ProtocolRange range = enabled_protocol_range(enabled);
  bool any_disabled = false;
  for (const auto& p : cred.pTlsParameters) any_disabled |= p.grbitDisabledProtocols != 0;
  // With nothing disabled, the full mask would set the minimum to TLS 1.0. The empty range makes
  // make_credentials start at TLS 1.2 instead.
  if (!any_disabled) range = {};
  SecStatus status = SEC_E_OK;
  const CertContext cert = cred.paCred.empty() ? nullptr : cred.paCred.front();
  out = make_credentials(range, {}, cred.dwFlags, cert, status);
  return status;
}

void free_credentials_handle(CredHandle& cred) { cred.reset(); }

// ---------------------------------------------------------------- handshake

SecStatus initialize_security_context(const CredHandle& cred, CtxtHandle& ctx, const std::string* target, std::uint32_t,
                                      std::span<SecBuffer> input, std::vector<std::uint8_t>& output,
                                      std::uint32_t* attributes) {
  output.clear();
  if (attributes) *attributes = 0;
  if (!cred || !cred->ctx) return SEC_E_INVALID_HANDLE;
  // The first call builds the session in a local `c` and stores it in `ctx` at the end. An error
  // on the way destroys `c`, and the caller's handle stays null.
  if (!ctx) {
    auto c = std::make_shared<SecurityContext>();
    c->ssl = SSL_new(cred->ctx);
    c->rbio = BIO_new(BIO_s_mem());
    c->wbio = BIO_new(BIO_s_mem());
    if (!c->ssl || !c->rbio || !c->wbio) {
      // The BIOs have not been given to the SSL object yet, so its destructor would not free them.
      if (c->rbio) BIO_free(c->rbio);
      if (c->wbio) BIO_free(c->wbio);
      return SEC_E_INTERNAL_ERROR;
    }
    // An empty BIO has to answer -1, meaning "try again". OpenSSL then reports SSL_ERROR_WANT_READ
    // where it would otherwise see the end of the stream.
    BIO_set_mem_eof_return(c->rbio, -1);
    SSL_set_bio(c->ssl, c->rbio, c->wbio);
    // A raw pointer is enough, because the SecurityContext owns the SSL object and outlives it. A
    // shared pointer here would form a cycle.
    SSL_set_ex_data(c->ssl, context_index(), c.get());
    c->cred = cred;
    if (target) c->target = *target;
    // The server name extension carries host names and not IP addresses, so literals are left out.
    if (!c->target.empty() && !is_ip_literal(c->target)) SSL_set_tlsext_host_name(c->ssl, c->target.c_str());
    for (const auto& b : input) {
      if (b.BufferType != SECBUFFER_APPLICATION_PROTOCOLS || !b.pvBuffer) continue;
      // size of the rest (32 bits), extension (32 bits), list size (16 bits), list
      if (b.cbBuffer < 10) return SEC_E_INVALID_TOKEN;
      // The fields are copied out with memcpy because pvBuffer need not be aligned. For "h2" and
      // "http/1.1" the list takes 1+2+1+8 = 12 bytes, so the buffer must hold at least 22.
      std::uint32_t ext;
      std::uint16_t list;
      std::memcpy(&ext, b.pvBuffer + 4, 4);
      std::memcpy(&list, b.pvBuffer + 8, 2);
      if (static_cast<std::size_t>(list) + 10 > b.cbBuffer) return SEC_E_INVALID_TOKEN;
      // SSL_set_alpn_protos returns 0 on success, unlike most OpenSSL calls.
      if (ext == SecApplicationProtocolNegotiationExt_ALPN && list > 0 &&
          SSL_set_alpn_protos(c->ssl, b.pvBuffer + 10, list) != 0)
        return SEC_E_INVALID_TOKEN;
    }
    SSL_set_connect_state(c->ssl);
    ERR_clear_error();
    // Nothing has been received yet, so the normal outcome is a ClientHello in wbio and
    // SSL_ERROR_WANT_READ.
    const int rc = SSL_do_handshake(c->ssl);
    take_output(c->wbio, output);
    if (rc != 1 && SSL_get_error(c->ssl, rc) != SSL_ERROR_WANT_READ) {
      ERR_clear_error();
      return SEC_E_INTERNAL_ERROR;
    }
    ctx = c;
    return SEC_I_CONTINUE_NEEDED;
  }
  SecurityContext& c = *ctx;
  // From here on cert_callback sees the new certificate, and the flags below come from the new
  // credentials. Protocol range and ciphers stay those of the SSL_CTX the session was created
  // from.
  c.cred = cred;  // new credentials after SEC_I_INCOMPLETE_CREDENTIALS
  if (c.done) {
    take_output(c.wbio, output);  // an answer owed after a record
    return SEC_E_OK;
  }
  SecBuffer* token = nullptr;
  SecBuffer* extra = nullptr;
  for (auto& b : input) {
    if (!token && b.BufferType == SECBUFFER_TOKEN)
      token = &b;
    else if (token && !extra && b.BufferType == SECBUFFER_EMPTY)
      extra = &b;
  }
  const std::uint8_t* data = token && token->pvBuffer ? token->pvBuffer : nullptr;
  const std::size_t n = data ? token->cbBuffer : 0;
  bool bad = false;
  const std::size_t whole = data ? whole_records(data, n, bad, static_cast<std::size_t>(-1)) : 0;
  if (bad) return SEC_E_ILLEGAL_MESSAGE;
  // Nothing has been written to rbio at this point, so the caller can repeat the call with the
  // same bytes and more. With no token at all the handshake still runs, which lets it resume after
  // a pause for credentials.
  if (whole == 0 && n > 0) return SEC_E_INCOMPLETE_MESSAGE;
  if (whole > 0) BIO_write(c.rbio, data, static_cast<int>(whole));
  ERR_clear_error();
  const int rc = SSL_do_handshake(c.ssl);
  // SSL_get_error looks at the error queue and at the state of the BIOs, so it must run before
  // take_output and drop_unread touch them.
  const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(c.ssl, rc);
  take_output(c.wbio, output);
  // Counts what OpenSSL left unread plus the incomplete tail. If 300 bytes came in, 250 formed
  // whole records and 200 were read, 50 + 50 = 100 go back. They are the last 100 bytes of the
  // token; the extra buffer gets the count but no pointer.
  const std::size_t left = drop_unread(c.rbio) + (n - whole);
  if (extra && left > 0) {
    extra->BufferType = SECBUFFER_EXTRA;
    extra->cbBuffer = static_cast<std::uint32_t>(left);
  }
  if (rc == 1) {
    c.done = true;
    if (!(c.cred->flags & SCH_CRED_MANUAL_CRED_VALIDATION)) {
      CertContext peer;
      query_remote_certificate(ctx, peer);
      const SecStatus s = chain_to_sec_status(verify_ssl_server_chain(peer, c.target));
      if (s != SEC_E_OK) return s;
    }
    return SEC_E_OK;
  }
  if (err == SSL_ERROR_WANT_X509_LOOKUP) return SEC_I_INCOMPLETE_CREDENTIALS;
  if (err == SSL_ERROR_WANT_READ) return SEC_I_CONTINUE_NEEDED;
  ERR_clear_error();
  return SEC_E_ILLEGAL_MESSAGE;
}

void delete_security_context(CtxtHandle& ctx) { ctx.reset(); }

// ---------------------------------------------------------------- records

SecStatus decrypt_message(const CtxtHandle& ctx, std::span<SecBuffer> buffers) {
  if (!ctx || !ctx->done) return SEC_E_INVALID_HANDLE;
  if (buffers.size() < 4 || buffers[0].BufferType != SECBUFFER_DATA) return SEC_E_INVALID_TOKEN;
  SecurityContext& c = *ctx;
  std::uint8_t* data = buffers[0].pvBuffer;
  const std::size_t n = data ? buffers[0].cbBuffer : 0;
  bool bad = false;
  // The limit of 1 confines the call to the first record; later ones are returned as extra.
  const std::size_t record = data ? whole_records(data, n, bad, 1) : 0;
  if (bad) return SEC_E_ILLEGAL_MESSAGE;
  if (record == 0) return SEC_E_INCOMPLETE_MESSAGE;
  BIO_write(c.rbio, data, static_cast<int>(record));
  c.plain.clear();
  SecStatus status = SEC_E_OK;
  // Reads until OpenSSL asks for more input. A record without application data, such as a session
  // ticket, ends the loop at once and yields an empty data buffer with a success status.
  for (;;) {
    const std::size_t old = c.plain.size();
    c.plain.resize(old + kMaxMessage);
    ERR_clear_error();
    const int rc = SSL_read(c.ssl, c.plain.data() + old, static_cast<int>(kMaxMessage));
    c.plain.resize(old + static_cast<std::size_t>(std::max(rc, 0)));
    if (rc > 0) continue;
    const int err = SSL_get_error(c.ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
    // The peer's close_notify. The loop ends without returning, so the buffers are still filled in
    // and bytes after the record are still reported.
    if (err == SSL_ERROR_ZERO_RETURN) {
      status = SEC_I_CONTEXT_EXPIRED;
      break;
    }
    bool bad_mac = false;
    // Empties the whole error queue while looking for the one reason that means a failed
    // decryption or MAC check; other errors become SEC_E_ILLEGAL_MESSAGE.
    while (const unsigned long e = ERR_get_error())
      bad_mac |= ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC;
    drop_unread(c.rbio);
    return bad_mac ? SEC_E_DECRYPT_FAILURE : SEC_E_ILLEGAL_MESSAGE;
  }
  drop_unread(c.rbio);
  buffers[0] = {SECBUFFER_STREAM_HEADER, static_cast<std::uint32_t>(kRecordHeader), data};
  // The pointer is taken after the last resize, as growing the vector may move it. Header and
  // trailer point into the received bytes, but the data does not. With 600 bytes received and a
  // 505-byte record, the extra buffer covers the 95 bytes from data + 505.
  buffers[1] = {SECBUFFER_DATA, static_cast<std::uint32_t>(c.plain.size()), c.plain.data()};
  buffers[2] = {SECBUFFER_STREAM_TRAILER, 0, data + record};
  buffers[3] = {};
  if (n > record) buffers[3] = {SECBUFFER_EXTRA, static_cast<std::uint32_t>(n - record), data + record};
  // OpenSSL produced an answer while reading. The caller fetches it through the `done` branch of
  // initialize_security_context.
  if (status == SEC_E_OK && BIO_ctrl_pending(c.wbio) > 0) status = SEC_I_RENEGOTIATE;
  return status;
}

SecStatus encrypt_message(const CtxtHandle& ctx, std::span<SecBuffer> buffers) {
  if (!ctx || !ctx->done) return SEC_E_INVALID_HANDLE;
  if (buffers.size() < 3) return SEC_E_INVALID_TOKEN;
  SecBuffer &h = buffers[0], &d = buffers[1], &t = buffers[2];
  if (h.BufferType != SECBUFFER_STREAM_HEADER || d.BufferType != SECBUFFER_DATA ||
      t.BufferType != SECBUFFER_STREAM_TRAILER || !h.pvBuffer || !d.pvBuffer || !t.pvBuffer)
    return SEC_E_INVALID_TOKEN;
  // The finished record is copied as one run from the start of the header, so the three buffers
  // must touch.
  if (h.pvBuffer + h.cbBuffer != d.pvBuffer || d.pvBuffer + d.cbBuffer != t.pvBuffer) return SEC_E_INVALID_TOKEN;
  if (d.cbBuffer > kMaxMessage) return SEC_E_BUFFER_TOO_SMALL;
  SecurityContext& c = *ctx;
  // Older output still waiting in wbio would end up in front of this record. It has to be
  // collected first with initialize_security_context.
  if (BIO_ctrl_pending(c.wbio) > 0) return SEC_E_INTERNAL_ERROR;
  if (d.cbBuffer == 0) {
    t.cbBuffer = 0;
    return SEC_E_OK;
  }
  // The record is made from a copy: it is written over the data buffer.
  std::vector<std::uint8_t> plain(d.pvBuffer, d.pvBuffer + d.cbBuffer);
  ERR_clear_error();
  const int rc = SSL_write(c.ssl, plain.data(), static_cast<int>(plain.size()));
  std::vector<std::uint8_t> record;
  take_output(c.wbio, record);
  if (rc != static_cast<int>(plain.size())) {
    ERR_clear_error();
    return SEC_E_INTERNAL_ERROR;
  }
  // On input the trailer size is a maximum, on output the size used. Under TLS 1.3, 100 bytes of
  // data give a record of 5 + 100 + 17 = 122 bytes, and the trailer becomes 122 - 5 - 100 = 17.
  const std::size_t room = static_cast<std::size_t>(h.cbBuffer) + d.cbBuffer + t.cbBuffer;
  if (record.size() > room) return SEC_E_BUFFER_TOO_SMALL;
  if (record.size() < static_cast<std::size_t>(h.cbBuffer) + d.cbBuffer) return SEC_E_INTERNAL_ERROR;
  std::memcpy(h.pvBuffer, record.data(), record.size());
  t.cbBuffer = static_cast<std::uint32_t>(record.size() - h.cbBuffer - d.cbBuffer);
  return SEC_E_OK;
}

SecStatus shutdown_token(const CtxtHandle& ctx, std::vector<std::uint8_t>& output) {
  output.clear();
  if (!ctx || !ctx->ssl) return SEC_E_INVALID_HANDLE;
  // Before the handshake has completed there is no alert to produce: the call succeeds with empty
  // output.
  if (!ctx->done) return SEC_E_OK;
  ERR_clear_error();
  SSL_shutdown(ctx->ssl);
  ERR_clear_error();
  take_output(ctx->wbio, output);
  return SEC_E_OK;
}

// ---------------------------------------------------------------- queries

SecStatus query_stream_sizes(const CtxtHandle& ctx, StreamSizes& out) {
  if (!ctx || !ctx->done) return SEC_E_INVALID_HANDLE;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ctx->ssl);
  if (!cipher) return SEC_E_INTERNAL_ERROR;
  out = {};
  out.cbMaximumMessage = kMaxMessage;
  out.cBuffers = 4;
  out.cbHeader = kRecordHeader;
  out.cbBlockSize = 1;
  const int version = SSL_version(ctx->ssl);
  const int nid = SSL_CIPHER_get_cipher_nid(cipher);
  if (version >= TLS1_3_VERSION) {
    out.cbTrailer = 17;  // inner content type and tag
  } else if (SSL_CIPHER_is_aead(cipher)) {
    if (nid != NID_chacha20_poly1305) out.cbHeader += 8;  // explicit nonce
    out.cbTrailer = 16;
  } else {
    const EVP_CIPHER* evp = EVP_get_cipherbynid(nid);
    const EVP_MD* md = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
    const int block = evp ? EVP_CIPHER_get_block_size(evp) : 1;
    const int mac = md ? EVP_MD_get_size(md) : 0;
    if (block > 1 && version >= TLS1_1_VERSION) out.cbHeader += static_cast<std::uint32_t>(block);  // explicit IV
    out.cbTrailer = static_cast<std::uint32_t>(mac + (block > 1 ? block : 0));
    out.cbBlockSize = static_cast<std::uint32_t>(std::max(block, 1));
  }
  return SEC_E_OK;
}

SecStatus query_application_protocol(const CtxtHandle& ctx, ApplicationProtocol& out) {
  if (!ctx || !ctx->ssl) return SEC_E_INVALID_HANDLE;
  out = {};
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  // The name is borrowed from the session and has no terminating zero, hence the copy by length.
  // Without a negotiated protocol the fields stay zero and the call still succeeds.
  SSL_get0_alpn_selected(ctx->ssl, &p, &n);
  if (p && n > 0) {
    out.ProtoNegoStatus = SecApplicationProtocolNegotiationStatus_Success;
    out.ProtoNegoExt = SecApplicationProtocolNegotiationExt_ALPN;
    out.ProtocolId.assign(reinterpret_cast<const char*>(p), n);
  }
  return SEC_E_OK;
}

SecStatus query_connection_info(const CtxtHandle& ctx, ConnectionInfo& out) {
  if (!ctx || !ctx->done) return SEC_E_INVALID_HANDLE;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ctx->ssl);
  if (!cipher) return SEC_E_INTERNAL_ERROR;
  out = {};
  switch (SSL_version(ctx->ssl)) {
    case TLS1_VERSION:
      out.dwProtocol = SP_PROT_TLS1_0_CLIENT;
      break;
    case TLS1_1_VERSION:
      out.dwProtocol = SP_PROT_TLS1_1_CLIENT;
      break;
    case TLS1_2_VERSION:
      out.dwProtocol = SP_PROT_TLS1_2_CLIENT;
      break;
    case TLS1_3_VERSION:
      out.dwProtocol = SP_PROT_TLS1_3_CLIENT;
      break;
    default:
      break;
  }
  int bits = 0;
  SSL_CIPHER_get_bits(cipher, &bits);
  out.dwCipherStrength = static_cast<std::uint32_t>(bits);
  const int nid = SSL_CIPHER_get_cipher_nid(cipher);
  // A cipher without a case here leaves aiCipher at 0, although dwCipherStrength is already set.
  switch (nid) {
    case NID_aes_128_gcm:
    case NID_aes_128_cbc:
    case NID_aes_128_ccm:
      out.aiCipher = 0x660e;
      break;
    case NID_aes_256_gcm:
    case NID_aes_256_cbc:
    case NID_aes_256_ccm:
      out.aiCipher = 0x6610;
      break;
    case NID_des_ede3_cbc:
      out.aiCipher = 0x6603;
      break;
    default:
      break;
  }
  int digest = SSL_CIPHER_get_digest_nid(cipher);
  // AEAD suites have no separate MAC digest, so the handshake digest is reported for them.
  if (digest == NID_undef) {
    const EVP_MD* md = SSL_CIPHER_get_handshake_digest(cipher);
    digest = md ? EVP_MD_get_type(md) : NID_undef;
  }
  switch (digest) {
    case NID_sha1:
      out.aiHash = 0x8004, out.dwHashStrength = 160;
      break;
    case NID_sha256:
      out.aiHash = 0x800c, out.dwHashStrength = 256;
      break;
    case NID_sha384:
      out.aiHash = 0x800d, out.dwHashStrength = 384;
      break;
    default:
      break;
  }
  const int kx = SSL_CIPHER_get_kx_nid(cipher);
  // With RSA key exchange the strength is the size of the server's certificate key. Otherwise it
  // is that of the peer's temporary key, which comes with a reference that must be freed. TLS 1.3
  // suites name no key exchange and fall under 0xae06.
  if (kx == NID_kx_rsa) {
    out.aiExch = 0xa400;
    if (X509* peer = SSL_get0_peer_certificate(ctx->ssl))
      if (EVP_PKEY* k = X509_get0_pubkey(peer)) out.dwExchStrength = static_cast<std::uint32_t>(EVP_PKEY_get_bits(k));
  } else {
    out.aiExch = kx == NID_kx_dhe ? 0xaa02 : 0xae06;
    EVP_PKEY* k = nullptr;
    if (SSL_get_peer_tmp_key(ctx->ssl, &k) == 1 && k) {
      out.dwExchStrength = static_cast<std::uint32_t>(EVP_PKEY_get_bits(k));
      EVP_PKEY_free(k);
    }
  }
  return SEC_E_OK;
}

SecStatus query_remote_certificate(const CtxtHandle& ctx, CertContext& out) {
  out.reset();
  if (!ctx || !ctx->ssl) return SEC_E_INVALID_HANDLE;
  X509* peer = SSL_get1_peer_certificate(ctx->ssl);
  if (!peer) return SEC_E_NO_CREDENTIALS;
  std::vector<X509*> extra;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ctx->ssl);
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    X509* x = sk_X509_value(chain, i);
    // On the client side the chain OpenSSL returns includes the server's own certificate, which
    // would otherwise appear twice.
    if (X509_cmp(x, peer) == 0) continue;
    // Entries of the chain are borrowed from the session, while `peer` came with its own
    // reference. Taking one here puts both on the same footing.
    X509_up_ref(x);
    extra.push_back(x);
  }
  out = std::make_shared<Certificate>(peer, nullptr, std::move(extra));
  return SEC_E_OK;
}

SecStatus query_issuer_list(const CtxtHandle& ctx, std::vector<std::vector<std::uint8_t>>& out) {
  out.clear();
  if (!ctx || !ctx->ssl) return SEC_E_INVALID_HANDLE;
  STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ctx->ssl);
  for (int i = 0; names && i < sk_X509_NAME_num(names); ++i) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509_NAME allocates the buffer itself, so it is released with
    // OPENSSL_free after copying. A name that cannot be encoded is skipped.
    const int n = i2d_X509_NAME(sk_X509_NAME_value(names, i), &der);
    if (n <= 0) continue;
    out.emplace_back(der, der + n);
    OPENSSL_free(der);
  }
  return SEC_E_OK;
}

std::string context_version(const CtxtHandle& ctx) { return ctx && ctx->ssl ? SSL_get_version(ctx->ssl) : ""; }

std::string context_cipher(const CtxtHandle& ctx) {
  if (!ctx || !ctx->ssl) return {};
  const char* n = SSL_get_cipher_name(ctx->ssl);
  return n ? n : "";
}

bool windows_older_than_20348() { return false; }

}  // namespace plat::sspi
