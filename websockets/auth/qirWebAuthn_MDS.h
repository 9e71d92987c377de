// Look-up of an authenticator model in a FIDO metadata BLOB file (a JWS
// whose payload lists metadata statements keyed by AAGUID). The BLOB's
// signature is not checked; nothing is cached, each look-up reads the file.
#pragma once

#include <string>
#include <string_view>

#include "websockets/auth/qirWebAuthn_Classes.h"

namespace qir {

class TqirWebAuthn_MDS {
 public:
  static constexpr size_t kMaxFileSize = 64u << 20;

  TqirWebAuthn_MDS();
  virtual ~TqirWebAuthn_MDS() = default;

  bool Download() { return DoDownload(GetPath()); }
  // Filename, taken beside the program when relative.
  std::string GetPath() const;

  // The first entry whose metadataStatement.authenticatorGetInfo.aaguid
  // equals aAAGUID ignoring case, as JSON text; "" when none.
  std::string GetMetadataStatementByAAGUID(std::string_view aAAGUID);
  TqirWebAuthnAuthenticatorAttestationTypes GetAuthenticatorAttestationTypes(std::string_view aAAGUID);
  // The entry's attestationRootCertificates array as JSON text; "[]" when none.
  std::string GetAuthenticatorAttestationRootCertificates(std::string_view aAAGUID);

  std::string Filename = "blob.jwt";
  std::string URL = "https://mds3.fidoalliance.org/";

 protected:
  // Fetches URL into the file. The download comes with the HTTP/2 client;
  // until then there is none: false.
  virtual bool DoDownload(const std::string& aFileName);

 private:
  // The file check: a missing file is downloaded, else "The File %s does
  // not exists.". A file larger than kMaxFileSize is refused.
  std::string ReadFile();
};

}  // namespace qir
