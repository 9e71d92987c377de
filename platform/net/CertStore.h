// Certificates, certificate stores and the SSL chain policy check, standing
// in for the Windows certificate functions a TLS client engine expects.
//
// A store is a folder <root>/<CurrentUser|LocalMachine>/<MY|Root|Trust|CA>/
// of PEM files (certificates, optionally with their private key) and PKCS#12
// files (.pfx/.p12 without a password); <root> is $QIR_CERT_STORES, else
// $HOME/.qir/certstores. Certificates are found by SHA-1 thumbprint.
//
// The chain policy check answers with the Windows status codes:
//   0 accepted, 0x800B0109 unknown root, 0x800B010A no chain to an issuer,
//   0x800B0101 expired or not yet valid, 0x800B010F name mismatch,
//   0x800B0110 wrong usage, 0x80096004 bad signature, 0x80096019 basic
//   constraints, 0x800B0105 unknown critical extension, 0x800B0113 policy.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace plat {

// One certificate, with its private key when one is known, and further
// certificates that came with it (a PKCS#12 file's CAs, a peer's chain).
class Certificate {
 public:
  // Takes one reference of each.
  Certificate(X509* cert, EVP_PKEY* key, std::vector<X509*> extra = {});
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  X509* x509() const noexcept { return cert_; }
  EVP_PKEY* key() const noexcept { return key_; }
  const std::vector<X509*>& extra() const noexcept { return extra_; }
  std::vector<std::uint8_t> sha1() const;  // thumbprint (20 bytes)
  std::vector<std::uint8_t> der() const;
  std::string subject() const;  // one line
  std::string issuer() const;
  // The client-authentication usage: no extended usage, or one naming it.
  bool client_auth_usage() const;

 private:
  X509* cert_;
  EVP_PKEY* key_;
  std::vector<X509*> extra_;
};
using CertContext = std::shared_ptr<const Certificate>;

enum class CertStoreLocation { CurrentUser, LocalMachine };

// "CurrentUser" / "LocalMachine".
const char* store_location_name(CertStoreLocation location);
// The stores' root folder (no trailing "/").
std::string cert_stores_root();

class CertStore {
 public:
  // Opens <root>/<location>/<name>/; null when it does not exist and
  // existing_only, else an empty store. Unreadable files are skipped.
  static std::shared_ptr<CertStore> open(CertStoreLocation location, const std::string& name, bool existing_only);
  // Imports a PKCS#12 file held in memory; null when it cannot be read with
  // `password` (an empty password tries "no password" too).
  static std::shared_ptr<CertStore> import_pfx(std::span<const std::uint8_t> data, const std::string& password);
  // A store of the given certificates.
  static std::shared_ptr<CertStore> of(std::vector<CertContext> certificates);

  const std::vector<CertContext>& certificates() const noexcept { return certs_; }
  // The certificate with that SHA-1 thumbprint, or null.
  CertContext find_by_sha1(std::span<const std::uint8_t> hash) const;
  // Certificates with a private key and the client-authentication usage
  // whose chain (through this store, the CA stores and the roots) reaches
  // one of `issuers` (DER names), in store order, after `previous` when set.
  CertContext find_chain_by_issuer(const std::vector<std::vector<std::uint8_t>>& issuers,
                                   const CertContext& previous) const;

 private:
  std::vector<CertContext> certs_;
};

// Parses PEM or DER certificate bytes (the first certificate); null on failure.
CertContext certificate_from_bytes(std::span<const std::uint8_t> data);

// The chain built for a server certificate: leaf first.
struct CertChain {
  std::vector<CertContext> elements;
};

// Builds the chain of `cert` (with `cert`'s extra certificates and the CA
// stores as intermediates; the system's roots and the Root stores trusted)
// for the server-authentication usage and checks it, then the server name
// (DNS name or IP address; empty: not checked). Returns the status code.
std::uint32_t verify_ssl_server_chain(const CertContext& cert, const std::string& server_name,
                                      CertChain* chain = nullptr);

}  // namespace plat
