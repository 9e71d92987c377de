/*
 * Reads certificates from folders of PEM, DER and PKCS#12 files with OpenSSL, picks a client
 * certificate that suits a list of accepted issuers, and judges a TLS server's chain in Windows
 * status codes. CertStore::open hands each file to a parser chosen by its extension, and the
 * parsers wrap raw OpenSSL pointers in Certificate objects, which own those references from then
 * on. No store is cached: client selection and the server check both reread the CA and Root
 * folders through stores_of, so a changed file counts from the next call.
 */
#include "platform/net/CertStore.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace plat {

namespace {

constexpr std::uint32_t kCertUntrustedRoot = 0x800B0109;
constexpr std::uint32_t kCertChaining = 0x800B010A;
constexpr std::uint32_t kCertExpired = 0x800B0101;
constexpr std::uint32_t kCertCnNoMatch = 0x800B010F;
constexpr std::uint32_t kCertWrongUsage = 0x800B0110;
constexpr std::uint32_t kTrustCertSignature = 0x80096004;
constexpr std::uint32_t kTrustBasicConstraints = 0x80096019;
constexpr std::uint32_t kCertCritical = 0x800B0105;
constexpr std::uint32_t kCertInvalidPolicy = 0x800B0113;
constexpr std::uint32_t kCryptRevoked = 0x80092010;
constexpr std::size_t kMaxStoreFile = 1 << 20;

// An empty result stands for a file that cannot be opened, is empty or is over the limit, and open
// skips all three alike. The limit is 1048576 bytes, or 128 full buffers: a file of exactly that
// size passes the loop test once more, reads 0 bytes and is kept, while one byte more makes the
// 129th read cross the limit.
std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return {};
  std::vector<std::uint8_t> data;
  char buf[8192];
  while (f && data.size() <= kMaxStoreFile) {
    f.read(buf, sizeof buf);
    data.insert(data.end(), buf, buf + f.gcount());
  }
  if (data.size() > kMaxStoreFile) return {};
  return data;
}

std::vector<std::uint8_t> name_der(const X509_NAME* name) {
  unsigned char* out = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, so it has to go back through
  // OPENSSL_free once copied.
  const int n = i2d_X509_NAME(name, &out);
  if (n <= 0) return {};
  std::vector<std::uint8_t> der(out, out + n);
  OPENSSL_free(out);
  return der;
}

std::string one_line(const X509_NAME* name) {
  if (!name) return {};
  char buf[512];
  // Names that do not fit are cut to 511 characters plus the terminator, so the text suits
  // display, not comparison; name_der serves for that.
  X509_NAME_oneline(name, buf, sizeof buf);
  return buf;
}

// Certificates (and the key matching the first) of one PEM file.
void load_pem(std::span<const std::uint8_t> data, std::vector<CertContext>& out) {
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  if (!bio) return;
  std::vector<X509*> certs;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(x);
  BIO_free(bio);
  // The first pass has read the buffer to its end, so the key search starts on a new BIO. This
  // lets the key stand before or after the certificates.
  bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  // A non-null last argument serves as the passphrase; with null, OpenSSL's default callback would
  // prompt on the terminal for an encrypted key.
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>("")) : nullptr;
  if (bio) BIO_free(bio);
  for (std::size_t i = 0; i < certs.size(); ++i) {
    EVP_PKEY* k = nullptr;
    // The key goes to each certificate it fits, whatever its position. Each Certificate frees its
    // key, so each needs a reference of its own, and the local one is dropped at the end.
    if (key && X509_check_private_key(certs[i], key) == 1) {
      k = key;
      EVP_PKEY_up_ref(k);
    }
    out.push_back(std::make_shared<Certificate>(certs[i], k));
  }
  if (key) EVP_PKEY_free(key);
}

std::shared_ptr<CertStore> parse_pfx(std::span<const std::uint8_t> data, const char* password) {
  const unsigned char* p = data.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(data.size()));
  if (!p12) return nullptr;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  const int ok = PKCS12_parse(p12, password, &key, &cert, &ca);
  PKCS12_free(p12);
  if (ok != 1) return nullptr;
  std::vector<X509*> extra;
  for (int i = 0; ca && i < sk_X509_num(ca); ++i) {
    X509* x = sk_X509_value(ca, i);
    // The stack's own references go with sk_X509_pop_free below, so one more is taken here to keep
    // the certificate alive past it.
    X509_up_ref(x);
    extra.push_back(x);
  }
  sk_X509_pop_free(ca, X509_free);
  std::vector<CertContext> certs;
  if (cert) {
    // Each CA ends up with two owners: the leaf's extra list and its own entry in the store. The
    // reference taken above covers one of them, this one the other.
    for (X509* x : extra) X509_up_ref(x);
    certs.push_back(std::make_shared<Certificate>(cert, key, extra));
  } else if (key) {
    // Without a certificate there is no Certificate object to own the key, so it is released here.
    EVP_PKEY_free(key);
  }
  for (X509* x : extra) certs.push_back(std::make_shared<Certificate>(x, nullptr));
  return CertStore::of(std::move(certs));
}

std::vector<CertContext> stores_of(const char* name) {
  std::vector<CertContext> all;
  // The user's certificates come before the machine's. A store that does not exist adds nothing,
  // and duplicates between the two are kept.
  for (auto loc : {CertStoreLocation::CurrentUser, CertStoreLocation::LocalMachine})
    if (auto s = CertStore::open(loc, name, true))
      all.insert(all.end(), s->certificates().begin(), s->certificates().end());
  return all;
}

// Several OpenSSL errors share one status: a certificate that is not yet valid gives 0x800B0101
// just as an expired one does. Errors not listed fall to kCertChaining, so an unknown failure is
// still nonzero and cannot read as acceptance.
std::uint32_t map_verify_error(int err) {
  switch (err) {
    case X509_V_OK:
      return 0;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return kCertUntrustedRoot;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return kCertChaining;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return kCertExpired;
    case X509_V_ERR_INVALID_PURPOSE:
      return kCertWrongUsage;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return kTrustCertSignature;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return kTrustBasicConstraints;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
      return kCertCritical;
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
    case X509_V_ERR_NO_EXPLICIT_POLICY:
      return kCertInvalidPolicy;
    case X509_V_ERR_CERT_REVOKED:
      return kCryptRevoked;
    default:
      return kCertChaining;
  }
}

}  // namespace

// ---------------------------------------------------------------- Certificate

Certificate::Certificate(X509* cert, EVP_PKEY* key, std::vector<X509*> extra)
    : cert_(cert), key_(key), extra_(std::move(extra)) {}

// Pointers got from x509(), key() and extra() are borrowed and end here, unless the caller took a
// reference of its own.
Certificate::~Certificate() {
  X509_free(cert_);
  if (key_) EVP_PKEY_free(key_);
  for (X509* x : extra_) X509_free(x);
}

std::vector<std::uint8_t> Certificate::sha1() const {
  // Sized for the largest digest OpenSSL can write, then cut to the length it reports.
  std::vector<std::uint8_t> md(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  X509_digest(cert_, EVP_sha1(), md.data(), &n);
  md.resize(n);
  return md;
}

std::vector<std::uint8_t> Certificate::der() const {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert_, &out);
  if (n <= 0) return {};
  std::vector<std::uint8_t> d(out, out + n);
  OPENSSL_free(out);
  return d;
}

std::string Certificate::subject() const { return one_line(X509_get_subject_name(cert_)); }
std::string Certificate::issuer() const { return one_line(X509_get_issuer_name(cert_)); }

bool Certificate::client_auth_usage() const {
  const std::uint32_t flags = X509_get_extension_flags(cert_);
  // A certificate without the extended key usage extension is not restricted to particular uses,
  // so it qualifies.
  if (!(flags & EXFLAG_XKUSAGE)) return true;
  return (X509_get_extended_key_usage(cert_) & XKU_SSL_CLIENT) != 0;
}

// ---------------------------------------------------------------- stores

const char* store_location_name(CertStoreLocation location) {
  return location == CertStoreLocation::LocalMachine ? "LocalMachine" : "CurrentUser";
}

std::string cert_stores_root() {
  // A variable that is set but empty counts as unset. Trailing slashes are dropped, so
  // "/data/certs//" becomes "/data/certs", while a lone "/" stays.
  if (const char* r = std::getenv("QIR_CERT_STORES"); r && *r) {
    std::string s(r);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.qir/certstores";
}

std::shared_ptr<CertStore> CertStore::open(CertStoreLocation location, const std::string& name, bool existing_only) {
  namespace fs = std::filesystem;
  // A store name is one folder, never a path.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return nullptr;
  const fs::path dir = fs::path(cert_stores_root()) / store_location_name(location) / name;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return existing_only ? nullptr : std::make_shared<CertStore>();
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) files.push_back(e.path());
  // Directory iteration has no defined order. Sorting by path keeps the store order stable, and
  // find_chain_by_issuer returns the first match in that order.
  std::sort(files.begin(), files.end());
  auto store = std::make_shared<CertStore>();
  for (const auto& f : files) {
    const auto data = read_file(f);
    if (data.empty()) continue;
    std::string ext = f.extension().string();
    // Lower-casing makes ".PFX" and ".pfx" equal. The unsigned char parameter matters because
    // std::tolower is undefined for negative values.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".pfx" || ext == ".p12") {
      if (auto s = import_pfx(data, "")) store->certs_.insert(store->certs_.end(), s->certs_.begin(), s->certs_.end());
    } else if (ext == ".der" || ext == ".cer") {
      // Both extensions may hold PEM or DER, as certificate_from_bytes tries each. Only the first
      // certificate is taken, without a key.
      if (auto c = certificate_from_bytes(data)) store->certs_.push_back(c);
    } else {
      // Any other name, even one without an extension, is tried as PEM; a file with no PEM
      // certificate adds nothing.
      load_pem(data, store->certs_);
    }
  }
  return store;
}

std::shared_ptr<CertStore> CertStore::import_pfx(std::span<const std::uint8_t> data, const std::string& password) {
  if (data.empty()) return nullptr;
  if (auto s = parse_pfx(data, password.c_str())) return s;
  // PKCS#12 key derivation tells an empty password from an absent one, so a file may open with
  // only one of them.
  if (password.empty()) return parse_pfx(data, nullptr);
  return nullptr;
}

std::shared_ptr<CertStore> CertStore::of(std::vector<CertContext> certificates) {
  auto s = std::make_shared<CertStore>();
  s->certs_ = std::move(certificates);
  return s;
}

CertContext CertStore::find_by_sha1(std::span<const std::uint8_t> hash) const {
  for (const auto& c : certs_) {
    const auto h = c->sha1();
    // The four-iterator form compares lengths too, so a truncated or empty hash matches nothing.
    if (std::equal(h.begin(), h.end(), hash.begin(), hash.end())) return c;
  }
  return nullptr;
}

// Passing the last result as `previous` steps through the candidates. It is compared by pointer,
// so it must come from this same store object: one from a reopened store is not recognised, and
// the result is null.
CertContext CertStore::find_chain_by_issuer(const std::vector<std::vector<std::uint8_t>>& issuers,
                                            const CertContext& previous) const {
  std::vector<CertContext> pool = certs_;
  for (const char* n : {"CA", "Root"}) {
    auto more = stores_of(n);
    pool.insert(pool.end(), more.begin(), more.end());
  }
  const auto accepted = [&](const X509_NAME* name) {
    const auto der = name_der(name);
    // Names match by their exact DER bytes, not by their text.
    return std::find(issuers.begin(), issuers.end(), der) != issuers.end();
  };
  bool past_previous = !previous;
  for (const auto& c : certs_) {
    if (!past_previous) {
      past_previous = c == previous;
      continue;
    }
    if (!c->key() || !c->client_auth_usage()) continue;
    // Any issuer on the way up counts; an empty list accepts every one.
    bool match = issuers.empty();
    X509* cur = c->x509();
    for (int depth = 0; !match && cur && depth < 10; ++depth) {
      if (accepted(X509_get_issuer_name(cur)) || accepted(X509_get_subject_name(cur))) {
        match = true;
        break;
      }
      if (X509_check_issued(cur, cur) == X509_V_OK) break;  // self-signed: top reached
      X509* next = nullptr;
      // Certificates that came with the candidate take precedence; the pool is consulted only when
      // none of them issued the current one.
      for (X509* x : c->extra())
        if (X509_check_issued(x, cur) == X509_V_OK) next = x;
      for (const auto& p : pool)
        if (!next && X509_check_issued(p->x509(), cur) == X509_V_OK) next = p->x509();
      cur = next;
    }
    if (match) return c;
  }
  return nullptr;
}

CertContext certificate_from_bytes(std::span<const std::uint8_t> data) {
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  if (!bio) return nullptr;
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) {
    // d2i_X509 moves the pointer it is given, so it works on a copy, starting again from the first
    // byte after the PEM attempt.
    const unsigned char* p = data.data();
    x = d2i_X509(nullptr, &p, static_cast<long>(data.size()));
  }
  return x ? std::make_shared<Certificate>(x, nullptr) : nullptr;
}

// ---------------------------------------------------------------- chain policy

std::uint32_t verify_ssl_server_chain(const CertContext& cert, const std::string& server_name, CertChain* chain) {
  if (!cert) return kCertChaining;
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  std::uint32_t status = kCertChaining;
  if (store && untrusted && ctx) {
    X509_STORE_set_default_paths(store);
    // The store takes its own reference to each root, so the temporary list may go after the loop.
    for (const auto& r : stores_of("Root")) X509_STORE_add_cert(store, r->x509());
    for (X509* x : cert->extra()) sk_X509_push(untrusted, x);
    // The untrusted stack only borrows its pointers. This list must therefore outlive
    // verification, and the stack is later freed with sk_X509_free, which leaves the certificates
    // alone.
    const auto cas = stores_of("CA");
    for (const auto& c : cas) sk_X509_push(untrusted, c->x509());
    if (X509_STORE_CTX_init(ctx, store, cert->x509(), untrusted) == 1) {
      X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
      const int ok = X509_verify_cert(ctx);
      status = ok == 1 ? 0 : map_verify_error(X509_STORE_CTX_get_error(ctx));
      // The chain is filled in on failure as well, so a caller can inspect a rejected one. OpenSSL
      // lends these certificates only as long as the context lives, hence the added references.
      if (chain) {
        chain->elements.clear();
        STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx);
        for (int i = 0; built && i < sk_X509_num(built); ++i) {
          X509* x = sk_X509_value(built, i);
          X509_up_ref(x);
          chain->elements.push_back(std::make_shared<Certificate>(x, nullptr));
        }
        if (chain->elements.empty()) chain->elements.push_back(cert);
      }
    }
  }
  if (ctx) X509_STORE_CTX_free(ctx);
  if (untrusted) sk_X509_free(untrusted);
  if (store) X509_STORE_free(store);
  // The name is checked only once the chain has passed, so a chain error takes precedence over a
  // mismatch. The name is tried as an IP address first, and as a host name if that does not match.
  if (status == 0 && !server_name.empty()) {
    const bool ip = X509_check_ip_asc(cert->x509(), server_name.c_str(), 0) == 1;
    const bool host = !ip && X509_check_host(cert->x509(), server_name.c_str(), server_name.size(), 0, nullptr) == 1;
    if (!ip && !host) status = kCertCnNoMatch;
  }
  return status;
}

}  // namespace plat
