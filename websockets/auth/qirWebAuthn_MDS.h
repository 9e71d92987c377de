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
  // Root certificates (PEM) the download's server is verified against;
  // empty: the system's.
  std::string RootCertFile;

 protected:
  // Fetches URL into the file with one HTTP/2 GET (TLS verified for an
  // "https" URL). Only a complete 200 answer with a body is saved, through a
  // temporary file renamed into place; anything else throws and leaves no
  // file.
  virtual bool DoDownload(const std::string& aFileName);

 private:
  // The file check: a missing file is downloaded, else "The File %s does
  // not exists.". A file larger than kMaxFileSize is refused.
  std::string ReadFile();
};

}  // namespace qir
