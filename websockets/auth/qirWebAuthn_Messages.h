// The JSON messages of the WebAuthn relying party: the options requests the
// page sends, the options replies for the browser's credential calls, the
// verify requests carrying the browser's credential, the client data and the
// error reply. Readers use ReadJSON, writers AsJSON; every string member is
// written quoted and escaped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "websockets/auth/qirWebAuthn_Classes.h"

namespace qir {

// The longest user name (which is also the display name) the options
// requests take, in bytes; a longer one, or one that is not a JSON string,
// fails the request.
inline constexpr size_t kqirWebAuthnMaxUserName = 256;

// Algorithms as their texts ("es256", ...; RS1 as the empty text).
class TqirWebAuthnAlgorithmList : public std::vector<std::string> {
 public:
  void AddAlgorithm(TqirWebAuthnAlgorithm aValue) { push_back(AlgorithmToText(aValue)); }
  // Whether the value's text is listed (ignoring case).
  bool AlgorithmExists(TqirWebAuthnAlgorithm aValue) const;
};

// ---- Requests ---------------------------------------------------------------------

class TqirWebAuthn_RegistrationOptions_Request : public TqirWebAuthn_Request {
 public:
  std::string Username;
  TqirWebAuthnUserVerification UserVerification = waunuvPreferred;
  TqirWebAuthnAttestation Attestation = waunaNone;
  TqirWebAuthnAttachment Attachment = waunamAllSupported;
  TqirWebAuthnResidentKey DiscoverableCredential = waunrkPreferred;
  TqirWebAuthnAlgorithmList Algorithms;
  std::vector<std::string> Hints;
  TqirWebAuthnBackupEligibility BackupEligibility = waunbeUndefined;

 protected:
  void DoReadJSON(std::string_view aValue) override;
};

class TqirWebAuthn_AuthenticationOptions_Request : public TqirWebAuthn_Request {
 public:
  std::string Username;
  TqirWebAuthnUserVerification UserVerification = waunuvPreferred;

 protected:
  void DoReadJSON(std::string_view aValue) override;
};

struct TqirWebAuthn_RegistrationVerifyClientExtensionResultsCredProps_Request {
  bool Rk = false;
};
struct TqirWebAuthn_RegistrationVerifyClientExtensionResults_Request {
  TqirWebAuthn_RegistrationVerifyClientExtensionResultsCredProps_Request CredProps;
};

class TqirWebAuthn_AuthenticatorResponse {
 public:
  virtual ~TqirWebAuthn_AuthenticatorResponse() = default;
  // The bytes the browser sent, base64url-decoded.
  std::string GetDecodedClientDataJSON() const { return DecodeBase64UrlText(ClientDataJSON); }
  // SHA-256 over exactly those bytes.
  TBytes GetHashClientDataJSON() const { return SHA256Bytes(DecodeBase64Url(ClientDataJSON)); }

  std::string ClientDataJSON;
};

class TqirWebAuthn_AuthenticatorAttestationResponse : public TqirWebAuthn_AuthenticatorResponse {
 public:
  std::string AttestationObject;
  std::vector<std::string> Transports;
  int PublicKeyAlgorithm = 0;
  std::string PublicKey;
  std::string AuthenticatorData;
};

class TqirWebAuthn_AuthenticatorAssertionResponse : public TqirWebAuthn_AuthenticatorResponse {
 public:
  std::string AuthenticatorData;
  std::string Signature;
  std::string UserHandle;
  std::string AttestationObject;
};

class TqirWebAuthn_PublicKeyCredential : public TqirWebAuthn_Request {
 public:
  std::string Id;
  std::string RawId;
  std::string _Type;
  TqirWebAuthn_RegistrationVerifyClientExtensionResults_Request ClientExtensionResults;
  TqirWebAuthnAttachment AuthenticatorAttachment = waunamAllSupported;

 protected:
  void DoReadJSON(std::string_view aValue) override;
};

class TqirWebAuthn_RegistrationVerify_Request : public TqirWebAuthn_PublicKeyCredential {
 public:
  TqirWebAuthn_AuthenticatorAttestationResponse Response;

 protected:
  void DoReadJSON(std::string_view aValue) override;
};

class TqirWebAuthn_AuthenticationVerify_Request : public TqirWebAuthn_PublicKeyCredential {
 public:
  TqirWebAuthn_AuthenticatorAssertionResponse Response;

 protected:
  void DoReadJSON(std::string_view aValue) override;
};

// The decoded client data: "type", "challenge" and "origin" are required.
class TqirWebAuthn_ClientDataJSON : public TqirWebAuthn_Request {
 public:
  std::string _Type;
  std::string Challenge;
  std::string Origin;
  std::string TopOrigin;
  bool CrossOrigin = false;

 protected:
  void DoReadJSON(std::string_view aValue) override;
};

// ---- Replies -------------------------------------------------------------------------

struct TqirWebAuthn_Registration_Rp {
  std::string Id;
  std::string Name;
};

struct TqirWebAuthn_Registration_User {
  std::string DisplayName;
  std::string Id;
  std::string Name;
};

struct TqirWebAuthn_Registration_AuthenticationSelection {
  TqirWebAuthnAttachment AuthenticatorAttachment = waunamAllSupported;
  bool RequireResidentKey = false;
  TqirWebAuthnResidentKey ResidentKey = waunrkPreferred;
  TqirWebAuthnUserVerification UserVerification = waunuvPreferred;
};

struct TqirWebAuthn_Extension_CredProps {
  int CredProtect = 0;
  bool Enabled = true;
};

class TqirWebAuthn_Extensions : public TqirWebAuthn_JSON {
 public:
  TqirWebAuthn_Extension_CredProps CredProps;

 protected:
  void DoReadJSON(std::string_view aValue) override;
};

class TqirWebAuthn_RegistrationOptions_Response : public TqirWebAuthn_Response {
 public:
  std::string AsJSON() const;

  TqirWebAuthn_Registration_Rp Rp;
  TqirWebAuthn_Registration_User User;
  std::string Challenge;
  TqirWebAuthnAlgorithmList PubKeyCredParams;
  int Timeout = 0;
  TqirWebAuthn_Registration_AuthenticationSelection AuthenticationSelection;
  TqirWebAuthnAttestation Attestation = waunaNone;
  std::vector<std::string> Hints;
  TqirWebAuthn_Extensions Extensions;
};

class TqirWebAuthn_AllowCredential {
 public:
  std::string AsJSON() const;

  std::string Id;
  std::string _Type;
  std::vector<std::string> Transports;
};

class TqirWebAuthn_AllowCredentials {
 public:
  // An entry with the record's id, type and transports (split at commas).
  void AddCredential(const TqirWebAuthn_CredentialRecord& aRecord);
  TqirWebAuthn_AllowCredential* GetCredential(std::string_view aId);

  std::vector<TqirWebAuthn_AllowCredential> Items;
};

// The inverse of JoinTransports.
std::vector<std::string> SplitTransports(std::string_view aValue);

class TqirWebAuthn_AuthenticationOptions_Response : public TqirWebAuthn_Response {
 public:
  std::string AsJSON() const;

  std::string Challenge;
  int Timeout = 0;
  std::string RpId;
  TqirWebAuthn_AllowCredentials AllowCredentials;
  TqirWebAuthnUserVerification UserVerification = waunuvPreferred;
  std::vector<std::string> Hints;
  TqirWebAuthnAttestation Attestation = waunaNone;
  std::vector<std::string> AttestationFormats;
  TqirWebAuthn_Extensions Extensions;
};

// {"error": Error}; ErrorIsDocument embeds Error as a nested JSON document
// (for errors that are themselves JSON), otherwise it is a quoted string.
class TqirWebAuthn_Response_Error : public TqirWebAuthn_JSON {
 public:
  std::string AsJSON();

  std::string Error;
  bool ErrorIsDocument = false;

 protected:
  void DoReadJSON(std::string_view aValue) override;
};

}  // namespace qir
