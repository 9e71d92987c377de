// Certificate routines of the attestation checks.
#pragma once

#include <string>
#include <string_view>

#include "websockets/auth/qirSSL_ASN1.h"
#include "websockets/auth/qirWebAuthn_Classes.h"

namespace qir {

// Raised by the trust step when the attestation certificate does not chain
// to the model's metadata roots.
inline constexpr const char* kAttestationNotTrusted = "The Attestation Certificate is not trusted.";

// The 16 bytes of extension 1.3.6.1.4.1.45724.1.1.4 as upper-case
// hexadecimal; empty without the extension. Another length throws.
std::string GetAAGUIDExtension(X509* aCert);
// Throws when the certificate's basic constraints have the CA flag set.
void CheckBasicConstraints(X509* aCert);
// The value of "/<aKey>=" in OpenSSL's one-line subject, up to the next "/".
std::string GetSubjectComponent(std::string_view aOneLine, std::string_view aKey);
// OpenSSL's one-line form of the certificate's subject.
std::string SubjectOneLine(X509* aCert);
// Throws "Error in method ValidateCredentialPubKeyEqualsCertPubKey." when the
// certificate's key is not the credential's key.
void ValidateCredentialPubKeyEqualsCertPubKey(ByteSpan aCertificatePEM, TqirWebAuthnAlgorithm aAlgorithm,
                                              std::string_view aCOSEKey);

// The manufacturer, model and version of a TPM attestation identity key
// certificate's subject alternative name.
class TqirWebAuthn_AttSmt_TPM_SubjectAlternativeName {
 public:
  void Read(X509* aCert);
  // Walks the extension's DER bytes; every length is checked against what is left.
  void ReadBytes(ByteSpan aData);
  bool ValidateManufacturer() const;

  std::string Manufacturer;
  std::string Model;
  std::string Version;
};

}  // namespace qir
