// The WebAuthn relying-party engine: registration and authentication
// options, and the verification of both ceremonies.
//
//   TqirWebAuthn_Server rp;
//   rp.SetWebAuthnOptions(options);                  // RelyingParty, Origins, ...
//   reply = rp.GetRegistrationOptionsResponse(R"({"username":"ann"})");
//   rp.ValidateRegistrationOptions(browser_json);    // {"verified": "ok"} or throws
//
// Every request works on one snapshot of the options, taken when it starts.
// Failures are TqirWebAuthnException (and the readers' own errors).
//
// Attestation formats "none", "packed", "tpm", "android-key", "fido-u2f" and
// "apple" go through the virtual DoValidateAttestation... operations; a
// certificate-based registration must chain to the metadata's roots.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <string_view>

#include "websockets/auth/qirWebAuthn_Messages.h"
#include "websockets/auth/qirWebAuthn_Options.h"
#include "websockets/auth/qirWebAuthn_Registries.h"

namespace qir {

// The attestation result.
class TqirWebAuthnValidateAttestationStatement {
 public:
  TqirWebAuthnAttestationStamentFormat Fmt = waunasfUnknown;
  TqirWebAuthnAttestationType AttestationType = waunatNone;
  TqirWebAuthnAuthenticatorAttestationTypes AttestationTypes = 0;
  std::string AttestationTrustPath;
  // The statement's further "x5c" certificates (base64url DER), passed to the
  // chain check as intermediates.
  std::vector<std::string> AttestationIntermediates;
  std::string AttestationRootCertificates;
  std::string AttestationGuid;
};

using TqirWebAuthnOnRegistrationValidateCredentialId =
    std::function<void(const std::string& aCredentialId, bool& Accept)>;
using TqirWebAuthnOnRegistrationOptionsRequest =
    std::function<void(const TqirWebAuthn_RegistrationOptions_Request& aRequest, bool& Accept)>;
using TqirWebAuthnOnRegistrationOptionsResponse = std::function<void(
    const TqirWebAuthn_RegistrationOptions_Request& aRequest, TqirWebAuthn_RegistrationOptions_Response& aResponse)>;
using TqirWebAuthnOnRegistrationSuccessful =
    std::function<void(const TqirWebAuthn_Registration& aRegistration,
                       const TqirWebAuthn_CredentialRecord& aCredentialRecord, bool& Accept)>;
// aRegistration is null when the pending registration was not found.
using TqirWebAuthnOnRegistrationError =
    std::function<void(const TqirWebAuthn_RegistrationVerify_Request& aRequest,
                       const TqirWebAuthn_Registration* aRegistration, const std::string& aError)>;
using TqirWebAuthnOnAuthenticationOptionsRequest =
    std::function<void(const TqirWebAuthn_AuthenticationOptions_Request& aRequest,
                       TqirWebAuthn_CredentialRecords& CredentialRecords, bool& Accept)>;
using TqirWebAuthnOnAuthenticationOptionsResponse =
    std::function<void(const TqirWebAuthn_AuthenticationOptions_Request& aRequest,
                       TqirWebAuthn_AuthenticationOptions_Response& aResponse)>;
using TqirWebAuthnOnAuthenticationSuccessful =
    std::function<void(const TqirWebAuthn_AuthenticationVerify_Request& aRequest,
                       TqirWebAuthn_Authentication& aAuthentication, bool& Accept)>;
// A registration names a user who has credentials already (the engine's own,
// and those the authentication-options event hands over for that name).
// Only that user may add one: Accept starts false, and the handler sets it
// when the request is authenticated as that user.
using TqirWebAuthnOnRegistrationExistingUser =
    std::function<void(const TqirWebAuthn_RegistrationOptions_Request& aRequest,
                       const TqirWebAuthn_CredentialRecords& aRecords, bool& Accept)>;
using TqirWebAuthnOnAuthenticationError =
    std::function<void(const TqirWebAuthn_AuthenticationVerify_Request& aRequest, const std::string& aError)>;

class TqirWebAuthn_Server : public TqirWebAuthn_Component {
 public:
  TqirWebAuthn_Server();
  ~TqirWebAuthn_Server() override;

  // Copies the options; requests already running keep their snapshot.
  void SetWebAuthnOptions(const TqirWSWebAuthn_Options& aValue);
  std::shared_ptr<const TqirWSWebAuthn_Options> GetWebAuthnOptions() const;

  TqirWebAuthn_Registrations& Registrations();
  TqirWebAuthn_Authentications& Authentications();
  TqirWebAuthn_Credentials& Credentials();

  // aClient (the client's address) bounds how many pending ceremonies one
  // client holds.
  std::string GetRegistrationOptionsResponse(std::string_view aPayload, const std::string& aClient = {});
  std::string ValidateRegistrationOptions(std::string_view aPayload);
  std::string GetAuthenticationOptionsResponse(std::string_view aPayload, const std::string& aClient = {});
  std::string ValidateAuthenticationOptions(std::string_view aPayload);

  void AddCredential(const TqirWebAuthn_CredentialRecord& aCredential);
  void AddCredential(std::string_view aJSON);

  // 64 lower-case hexadecimal digits (two new GUIDs).
  static std::string NewChallenge();

  // Origin rules. The port never matters.
  static bool IsOriginAllowed(const TqirWSWebAuthn_Options& aOptions, std::string_view aOrigin);
  static bool IsTopOriginAllowed(const TqirWSWebAuthn_Options& aOptions, std::string_view aTopOrigin);
  static bool IsCrossOriginAllowed(const TqirWSWebAuthn_Options& aOptions, bool aCrossOrigin);

  // Events; assign them before the engine serves requests.
  TqirWebAuthnOnRegistrationValidateCredentialId OnWebAuthnRegistrationValidateCredentialId;
  TqirWebAuthnOnRegistrationOptionsRequest OnWebAuthnRegistrationOptionsRequest;
  TqirWebAuthnOnRegistrationOptionsResponse OnWebAuthnRegistrationOptionsResponse;
  TqirWebAuthnOnRegistrationSuccessful OnWebAuthnRegistrationSuccessful;
  TqirWebAuthnOnRegistrationError OnWebAuthnRegistrationError;
  TqirWebAuthnOnRegistrationExistingUser OnWebAuthnRegistrationExistingUser;
  TqirWebAuthnOnAuthenticationOptionsRequest OnWebAuthnAuthenticationOptionsRequest;
  TqirWebAuthnOnAuthenticationOptionsResponse OnWebAuthnAuthenticationOptionsResponse;
  TqirWebAuthnOnAuthenticationSuccessful OnWebAuthnAuthenticationSuccessful;
  TqirWebAuthnOnAuthenticationError OnWebAuthnAuthenticationError;

 protected:
  using Options = TqirWSWebAuthn_Options;
  using AttObj = TqirWebAuthn_AttestationObject;
  using AttResponse = TqirWebAuthn_AuthenticatorResponse;

  // Format checks. "none": the statement must be {}; the others verify the
  // statement's signature and its certificate.
  virtual void DoValidateAttestationNone(const TqirWebAuthn_AttestationObject_AttSmt& aAttStmt);
  virtual void DoValidateAttestationPacked(const Options& aOptions, const AttResponse& aResponse,
                                           AttObj& aAttestationObject);
  virtual void DoValidateAttestationTPM(const Options& aOptions, const AttResponse& aResponse,
                                        AttObj& aAttestationObject);
  virtual void DoValidateAttestationAndroidKey(const Options& aOptions, const AttResponse& aResponse,
                                               AttObj& aAttestationObject);
  virtual void DoValidateAttestationApple(const Options& aOptions, const AttResponse& aResponse,
                                          AttObj& aAttestationObject);
  virtual void DoValidateAttestationFidoU2F(const Options& aOptions, const AttResponse& aResponse,
                                            AttObj& aAttestationObject, std::string& aAAGUID);
  // The metadata's types and roots for the certificate-based formats.
  virtual void GetMetadataAttestation(const Options& aOptions, TqirWebAuthnValidateAttestationStatement& aResult);
  // Policy of the attestation type, then the chain of the trust path (with
  // the statement's further certificates) to the metadata roots.
  virtual void ValidateAttestationTrust(const Options& aOptions, TqirWebAuthnValidateAttestationStatement& aResult);
  void ValidateAttestationStatement(const Options& aOptions, const AttResponse& aResponse, AttObj& aAttestationObject,
                                    TqirWebAuthnValidateAttestationStatement& aResult);

  virtual std::string DoGetRegistrationOptions(std::string_view aPayload, const std::string& aClient);
  // True when the request's user has no credentials yet, or the
  // existing-user event accepts the request (then aExisting, when given, is
  // set).
  virtual bool DoRegistrationExistingUserEvent(const TqirWebAuthn_RegistrationOptions_Request& aRequest,
                                               bool* aExisting = nullptr);
  virtual std::shared_ptr<TqirWebAuthn_Registration> DoValidateRegistration(
      const Options& aOptions, const TqirWebAuthn_RegistrationVerify_Request& aRequest);
  virtual bool DoCompleteRegistration(const Options& aOptions, TqirWebAuthn_Registration& aRegistration,
                                      const TqirWebAuthn_RegistrationVerify_Request& aRequest);
  virtual void DoCheckAuthenticationState(TqirWebAuthn_Authentication& aAuthentication);
  virtual void DoValidateAssertion(const Options& aOptions, const TqirWebAuthn_AuthenticationVerify_Request& aRequest,
                                   TqirWebAuthn_Authentication& aAuthentication);
  virtual bool DoValidateAuthentication(const Options& aOptions,
                                        const TqirWebAuthn_AuthenticationVerify_Request& aRequest);
  virtual std::string DoGetAuthenticationOptions(std::string_view aPayload, const std::string& aClient);
  // aCredentialId: upper-case hexadecimal; aBase64Url: the same id as the
  // records store it.
  virtual bool DoValidateCredentialId(const std::string& aCredentialId, const std::string& aBase64Url);

  virtual bool DoRegistrationOptionsRequestEvent(const TqirWebAuthn_RegistrationOptions_Request& aRequest);
  virtual void DoRegistrationOptionsResponseEvent(const TqirWebAuthn_RegistrationOptions_Request& aRequest,
                                                  TqirWebAuthn_RegistrationOptions_Response& aResponse);
  virtual bool DoRegistrationSuccessfulEvent(const TqirWebAuthn_Registration& aRegistration,
                                             const TqirWebAuthn_CredentialRecord& aRecord);
  virtual void DoRegistrationErrorEvent(const TqirWebAuthn_RegistrationVerify_Request& aRequest,
                                        const TqirWebAuthn_Registration* aRegistration, const std::string& aError);
  virtual bool DoAuthenticationSuccessfulEvent(const TqirWebAuthn_AuthenticationVerify_Request& aRequest,
                                               TqirWebAuthn_Authentication& aAuthentication);
  virtual bool DoAuthenticationOptionsRequestEvent(const TqirWebAuthn_AuthenticationOptions_Request& aRequest,
                                                   TqirWebAuthn_CredentialRecords& aRecords);
  virtual void DoAuthenticationOptionsResponseEvent(const TqirWebAuthn_AuthenticationOptions_Request& aRequest,
                                                    TqirWebAuthn_AuthenticationOptions_Response& aResponse);
  virtual void DoAuthenticationErrorEvent(const TqirWebAuthn_AuthenticationVerify_Request& aRequest,
                                          const std::string& aError);

 private:
  mutable std::mutex FLock;
  std::shared_ptr<const TqirWSWebAuthn_Options> FOptions;
  std::unique_ptr<TqirWebAuthn_Registrations> FRegistrations;
  std::unique_ptr<TqirWebAuthn_Authentications> FAuthentications;
  std::unique_ptr<TqirWebAuthn_Credentials> FCredentials;
};

}  // namespace qir
