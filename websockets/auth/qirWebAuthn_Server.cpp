/*
 * Runs the server side of WebAuthn registration and sign-in. Each takes two calls: the first
 * issues options with a fresh challenge and files the request and response under it, the second
 * finds that entry by the challenge in the browser's reply and checks the reply against it. A
 * challenge passes verification once, so a new attempt after that needs new options. Settings are
 * read as an immutable snapshot, and FLock guards the snapshot pointer and the creation of the
 * registries. Application handlers can supply credentials, refuse a step and receive the resulting
 * record, which this code does not store by itself.
 */
#include "websockets/auth/qirWebAuthn_Server.h"

#include <algorithm>
#include <cctype>

#include "websockets/auth/qirWebAuthn_Errors.h"
#include "websockets/auth/qirWebAuthn_Helpers.h"
#include "websockets/auth/qirWebAuthn_MDS.h"
#include "websockets/auth/qirWebAuthn_TPM.h"

namespace qir {

namespace {

constexpr const char* kVerified = "{\"verified\": \"ok\"}";
constexpr const char* kUnauthorized = "Unauthorized HTTP Request.";
// Used twice: when options are requested, and again at completion if the name was taken in
// between.
constexpr const char* kUserExists = "The user name is registered already.";
constexpr const char* kAuthenticationError = "There was an error during the Authentication.";

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char holding a non-ASCII byte can have.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Compares whole hosts, so an entry "example.com" does not cover "login.example.com". The callers
// pass a host without its port, so an entry written as "example.com:8443" never matches.
bool ListedIgnoreCase(const std::vector<std::string>& aList, std::string_view aHost) {
  const std::string h = Lower(aHost);
  return std::any_of(aList.begin(), aList.end(), [&](const std::string& s) { return Lower(s) == h; });
}

// scheme ("http" for http and https), TLS, host (without port and slashes).
struct ParsedOrigin {
  std::string scheme;
  bool tls = false;
  std::string host;
};

ParsedOrigin ParseOrigin(std::string aText) {
  // Turns JSON-escaped slashes into plain ones. Each replacement shortens the text by one
  // character, so the loop ends.
  for (size_t p; (p = aText.find("\\/")) != std::string::npos;) aText.replace(p, 2, "/");
  ParsedOrigin o;
  const size_t colon = aText.find(':');
  // Text without a colon yields an empty host and scheme, which cannot match a listed host.
  if (colon == std::string::npos) return o;
  const std::string scheme = Lower(aText.substr(0, colon));
  // Must be read from the original scheme, because the next line folds https into http and wss
  // into ws and so loses the difference.
  o.tls = scheme == "https" || scheme == "wss";
  o.scheme = (scheme == "http" || scheme == "https") ? "http" : (scheme == "wss" ? "ws" : scheme);
  std::string rest = aText.substr(colon + 1);
  rest.erase(std::remove(rest.begin(), rest.end(), '/'), rest.end());
  // An IPv6 host contains colons itself, so it is cut after its bracket: "[::1]:8443" becomes
  // "[::1]". Cutting at the first colon would leave just "[".
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    o.host = rest.substr(0, close == std::string::npos ? rest.size() : close + 1);
  } else {
    o.host = rest.substr(0, rest.find(':'));
  }
  return o;
}

TBytes ConcatBytes(const TBytes& a, const TBytes& b) {
  TBytes out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

// Starts with default options so that the snapshot can be dereferenced before the application sets
// any.
TqirWebAuthn_Server::TqirWebAuthn_Server() : FOptions(std::make_shared<TqirWSWebAuthn_Options>()) {}

TqirWebAuthn_Server::~TqirWebAuthn_Server() = default;

// The copy is made before the lock is taken, which keeps the locked part to a pointer swap.
// Requests already running keep the snapshot they fetched and finish under the old settings.
void TqirWebAuthn_Server::SetWebAuthnOptions(const TqirWSWebAuthn_Options& aValue) {
  auto copy = std::make_shared<const TqirWSWebAuthn_Options>(aValue);
  std::lock_guard<std::mutex> lock(FLock);
  FOptions = std::move(copy);
}

// Returns shared ownership, so the snapshot stays valid for the caller even if new options are set
// meanwhile. Callers fetch it once per request to keep all checks on the same settings.
std::shared_ptr<const TqirWSWebAuthn_Options> TqirWebAuthn_Server::GetWebAuthnOptions() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FOptions;
}

TqirWebAuthn_Registrations& TqirWebAuthn_Server::Registrations() {
  // Has to come before the lock: GetWebAuthnOptions takes the same FLock, and a std::mutex locked
  // twice by one thread would deadlock.
  const int timeout = GetWebAuthnOptions()->Timeout;
  std::lock_guard<std::mutex> lock(FLock);
  if (!FRegistrations) FRegistrations = std::make_unique<TqirWebAuthn_Registrations>();
  // Refreshed on every access, so a changed timeout takes effect without recreating the registry
  // and losing its pending challenges.
  FRegistrations->Timeout = timeout;
  return *FRegistrations;
}

TqirWebAuthn_Authentications& TqirWebAuthn_Server::Authentications() {
  // Read before FLock is taken, for the same reason as in Registrations.
  const int timeout = GetWebAuthnOptions()->Timeout;
  std::lock_guard<std::mutex> lock(FLock);
  if (!FAuthentications) FAuthentications = std::make_unique<TqirWebAuthn_Authentications>();
  FAuthentications->Timeout = timeout;
  return *FAuthentications;
}

TqirWebAuthn_Credentials& TqirWebAuthn_Server::Credentials() {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FCredentials) FCredentials = std::make_unique<TqirWebAuthn_Credentials>();
  return *FCredentials;
}

void TqirWebAuthn_Server::AddCredential(const TqirWebAuthn_CredentialRecord& aCredential) {
  Credentials().AddCredential(aCredential);
}

// Parses into a local record and then takes the same path as the other overload, so a user id that
// exists already throws here too.
void TqirWebAuthn_Server::AddCredential(std::string_view aJSON) {
  TqirWebAuthn_CredentialRecord record;
  record.ReadJSON(aJSON);
  AddCredential(record);
}

// The result is the registry key as well as the challenge, so it must be unique: adding an
// existing one throws. Two GUIDs are joined to make a longer text than one gives.
std::string TqirWebAuthn_Server::NewChallenge() { return Lower(NewGuidText() + NewGuidText()); }

// ---- Origins ---------------------------------------------------------------------------

bool TqirWebAuthn_Server::IsOriginAllowed(const TqirWSWebAuthn_Options& aOptions, std::string_view aOrigin) {
  const ParsedOrigin o = ParseOrigin(std::string(aOrigin));
  if (o.scheme == "http" && o.tls && Lower(o.host) == Lower(aOptions.RelyingParty)) return true;
  return !o.host.empty() && ListedIgnoreCase(aOptions.Origins.Origins, o.host);
}

bool TqirWebAuthn_Server::IsTopOriginAllowed(const TqirWSWebAuthn_Options& aOptions, std::string_view aTopOrigin) {
  // Whatever is accepted as an origin is accepted as a top origin too. The TopOrigins list adds
  // further hosts, but for https alone: wss is folded to "ws" and fails the scheme test.
  if (IsOriginAllowed(aOptions, aTopOrigin)) return true;
  const ParsedOrigin o = ParseOrigin(std::string(aTopOrigin));
  return o.scheme == "http" && o.tls && !o.host.empty() && ListedIgnoreCase(aOptions.Origins.TopOrigins, o.host);
}

bool TqirWebAuthn_Server::IsCrossOriginAllowed(const TqirWSWebAuthn_Options& aOptions, bool aCrossOrigin) {
  // False in one case only: the client reports a cross-origin call and the options do not allow
  // it.
  return !(aCrossOrigin && !aOptions.Origins.AllowCrossOrigins);
}

// ---- Registration -------------------------------------------------------------------------

std::string TqirWebAuthn_Server::GetRegistrationOptionsResponse(std::string_view aPayload,
                                                                const std::string& aClient) {
  return DoGetRegistrationOptions(aPayload, aClient);
}

bool TqirWebAuthn_Server::DoRegistrationExistingUserEvent(const TqirWebAuthn_RegistrationOptions_Request& aRequest,
                                                          bool* aExisting) {
  // Returns true when the name is free or the application lets its owner go on. aExisting may be
  // null and is written just in the second case, so the caller can tell the two apart.
  TqirWebAuthn_CredentialRecords records;
  Credentials().GetCredentialRecordsByUserName(aRequest.Username, records);
  if (records.Count() == 0) {
    // The application's store: what it hands over for a sign-in of that name.
    TqirWebAuthn_AuthenticationOptions_Request lookup;
    lookup.Username = aRequest.Username;
    // This raises the sign-in event during a registration, with nothing but the name set by this
    // code. A handler with side effects must expect that. Its accept answer is ignored, as just
    // the records matter here.
    DoAuthenticationOptionsRequestEvent(lookup, records);
    // A handler may return records for other users. Left in, they would make a free name look
    // taken.
    std::erase_if(records.Items, [&](const auto& r) { return r->Username != aRequest.Username; });
  }
  if (records.Count() == 0) return true;
  // Starts as false, so without a handler a name that exists is refused.
  bool accept = false;
  if (OnWebAuthnRegistrationExistingUser) OnWebAuthnRegistrationExistingUser(aRequest, records, accept);
  if (accept && aExisting) *aExisting = true;
  return accept;
}

std::string TqirWebAuthn_Server::DoGetRegistrationOptions(std::string_view aPayload, const std::string& aClient) {
  // One snapshot serves the whole call, so the algorithms and timeout offered belong together.
  const auto options = GetWebAuthnOptions();
  auto request = std::make_unique<TqirWebAuthn_RegistrationOptions_Request>();
  request->ReadJSON(aPayload);
  // The application can refuse before a challenge is made or an entry takes up registry space.
  if (!DoRegistrationOptionsRequestEvent(*request)) throw TqirWebAuthnException(kUnauthorized);
  auto response = std::make_unique<TqirWebAuthn_RegistrationOptions_Response>();
  response->Rp.Id = response->Rp.Name = options->RelyingParty;
  response->User.Id = Lower(NewGuidText());
  // Must precede the lookup of existing users, because an empty name matches every stored
  // credential there.
  if (request->Username.empty())
    throw TqirWebAuthnDocumentException("{\"error\": \"Please enter a username to register.\"}");
  bool existing = false;
  if (!DoRegistrationExistingUserEvent(*request, &existing)) throw TqirWebAuthnException(kUserExists);
  response->User.Name = response->User.DisplayName = request->Username;
  response->Challenge = NewChallenge();
  for (const auto& text : request->Algorithms) {
    const TqirWebAuthnAlgorithm alg = TextToAlgorithm(text);
    // Algorithms is a bit mask indexed by the enum value: an algorithm with value 2 is offered
    // when bit 2, worth 4, is set. Requested ones that are switched off are left out silently.
    if ((options->Algorithms >> alg) & 1u) response->PubKeyCredParams.AddAlgorithm(alg);
  }
  // Reached when the request named no algorithm or none that is enabled. Then each enabled one is
  // offered, in enum order.
  if (response->PubKeyCredParams.empty())
    for (int a = waunalgES256; a <= waunalgRS1; ++a)
      if ((options->Algorithms >> a) & 1u)
        response->PubKeyCredParams.AddAlgorithm(static_cast<TqirWebAuthnAlgorithm>(a));
  response->Timeout = options->Timeout;
  response->AuthenticationSelection.ResidentKey = request->DiscoverableCredential;
  response->AuthenticationSelection.RequireResidentKey = false;
  response->AuthenticationSelection.UserVerification = request->UserVerification;
  response->Attestation = waunaDirect;
  response->Hints = request->Hints;
  // Must stay on in the stored response, as DoValidateRegistration refuses an entry where it is
  // off.
  response->Extensions.CredProps.Enabled = true;
  const std::string text = response->AsJSON();
  DoRegistrationOptionsResponseEvent(*request, *response);
  // The text was built earlier because the response is moved away here. The flag can be set after
  // the add, since the challenge has not yet been returned to the browser. aClient decides whose
  // share of the registry the entry uses.
  Registrations().AddRegistration(std::move(request), std::move(response), aClient)->ExistingUserAccepted = existing;
  return text;
}

std::string TqirWebAuthn_Server::ValidateRegistrationOptions(std::string_view aPayload) {
  const auto options = GetWebAuthnOptions();
  TqirWebAuthn_RegistrationVerify_Request request;
  // Declared outside the try so that the error event can receive it. It stays null when
  // DoValidateRegistration throws, so handlers must cope with a null registration.
  std::shared_ptr<TqirWebAuthn_Registration> registration;
  try {
    request.ReadJSON(aPayload);
    registration = DoValidateRegistration(*options, request);
    if (!DoCompleteRegistration(*options, *registration, request))
      throw TqirWebAuthnException("There was an error during the Registration.");
    return kVerified;
  } catch (const std::exception& e) {
    // Covers parsing, validation and completion alike, so the request may be partly filled. The
    // exception is then rethrown: the handler can report a failure but not turn it into a success.
    DoRegistrationErrorEvent(request, registration.get(), e.what());
    throw;
  }
}

// Checks everything in the reply against the pending entry but does not mark it used. Two replies
// with one challenge may therefore both get through here; MarkVerified in DoCompleteRegistration
// lets just one go on.
std::shared_ptr<TqirWebAuthn_Registration> TqirWebAuthn_Server::DoValidateRegistration(
    const Options& aOptions, const TqirWebAuthn_RegistrationVerify_Request& aRequest) {
  // Client data.
  TqirWebAuthn_ClientDataJSON client;
  client.ReadJSON(aRequest.Response.GetDecodedClientDataJSON());
  // The type keeps the two ceremonies apart: a sign-in reply carries "webauthn.get" and cannot
  // serve as a registration.
  if (client._Type != "webauthn.create")
    throw WebAuthnInvalidExpected("ClientDataJSON.Type", client._Type, "webauthn.create");
  // An unknown, expired or already used challenge gives the same error, so the caller cannot tell
  // which it was.
  auto registration = Registrations().GetRegistration(client.Challenge);
  if (!registration || registration->GetState() != waunrsRegistrationOptions)
    throw WebAuthnInvalidValue("ClientDataJSON.Challenge");
  if (!IsOriginAllowed(aOptions, client.Origin)) throw WebAuthnInvalidValue("ClientDataJSON.Origin");
  if (!client.TopOrigin.empty() && !IsTopOriginAllowed(aOptions, client.TopOrigin))
    throw WebAuthnInvalidValue("ClientDataJSON.TopOrigin");
  if (!IsCrossOriginAllowed(aOptions, client.CrossOrigin)) throw WebAuthnInvalidValue("ClientDataJSON.CrossOrigin");

  TqirWebAuthnValidateAttestationStatement result;
  TqirWebAuthn_AttestationObject att;
  // The authenticator's part of the reply. The reference ad points into att, which must outlive
  // the checks below.
  att.ReadCBOR(aRequest.Response.AttestationObject);
  auto& ad = att.GetAuthData();
  const auto& req = *registration->Request;
  const auto& rsp = *registration->Response;
  if (ad.RpIdHash.size() != 32)
    throw WebAuthnInvalidLength("AuthData.rpIdHash", static_cast<int64_t>(ad.RpIdHash.size()), 32);
  // The authenticator hashes the relying party id it was used for. Both sides are put in upper
  // case so that the hex comparison does not depend on how BytesToHex writes letters.
  const std::string expected_hash = Upper(BytesToHex(SHA256Text(aOptions.RelyingParty)));
  const std::string got_hash = Upper(BytesToHex(ad.RpIdHash));
  if (got_hash != expected_hash) throw WebAuthnInvalidExpected("AuthData.rpIdHash", got_hash, expected_hash);
  const auto& f = ad.Flags;
  if (!f.UserPresent) throw WebAuthnInvalidExpected("AuthData.Flags.UserPresent", "false", "true");
  // Every setting except discouraged demands user verification here, so "preferred" does as well.
  // Sign-in is more lenient and insists just for "required".
  if (req.UserVerification != waunuvDiscouraged && !f.UserVerified)
    throw WebAuthnInvalidExpected("AuthData.Flags.UserVerified", "false", "true");
  // A credential cannot be backed up if it is not eligible for backup, so this combination of
  // flags is contradictory.
  if (f.BackupState && !f.BackupEligibility)
    throw WebAuthnInvalidExpected("AuthData.Flags.BackupState", "true", "false");
  // A request limited to single-device credentials excludes those that can be synchronised,
  // whether or not they are backed up yet.
  if (req.BackupEligibility == waunbeSingleDevice && f.BackupEligibility)
    throw WebAuthnInvalidExpected("AuthData.Flags.BackupEligibility", "true", "false");
  if (req.BackupEligibility == waunbeSingleDevice && f.BackupState)
    throw WebAuthnInvalidExpected("AuthData.Flags.BackupState", "true", "false");
  // A registration must carry the new credential.
  if (!f.AttestedCredentialData || !ad.HasCredentialData())
    throw WebAuthnInvalidExpected("AuthData.Flags.AttestedCredentialData", "false", "true");
  auto& cd = ad.GetCredentialData();
  const auto& key = cd.GetCredentialPublicKey();
  if (key.RawCredentialPublicKey.empty()) throw WebAuthnFieldEmpty("CredentialPublicKey");
  // The key must use an algorithm from the stored offer, so the authenticator cannot pick one that
  // was not offered. waunalgRS1 is refused in either case.
  if (!rsp.PubKeyCredParams.AlgorithmExists(key.Alg) || key.Alg == waunalgRS1)
    throw WebAuthnInvalidExpected("CredentialPublicKey.Alg", std::to_string(AlgorithmToCOSE(key.Alg)), "Not Available");
  constexpr bool kAuthDataCredProps = true;
  if (kAuthDataCredProps != rsp.Extensions.CredProps.Enabled)
    throw WebAuthnInvalidExpected("Extensions.CredProps", "-1", rsp.Extensions.CredProps.Enabled ? "-1" : "0");
  result.Fmt = TextToAttestationStatementFormat(att.Fmt);
  // Stops here for an unknown format, before the policy switch is asked about it.
  if (result.Fmt == waunasfUnknown)
    throw TqirWebAuthnException("Invalid Attestation Statement Format " + att.Fmt + ".");
  // The order matters: this call fills result with the attestation type, trust path and AAGUID,
  // and the two calls after it work on that same result.
  ValidateAttestationStatement(aOptions, aRequest.Response, att, result);
  GetMetadataAttestation(aOptions, result);
  ValidateAttestationTrust(aOptions, result);

  // The credential id: the browser's "id" and "rawId" name the attested one.
  if (cd.CredentialId.size() >= 1024)
    throw WebAuthnInvalidLength("CredentialData.CredentialId", static_cast<int64_t>(cd.CredentialId.size()), 1023);
  const std::string attested_id = EncodeBase64Url(cd.CredentialId);
  // The browser sends the id twice outside the attested data. Both copies must equal the attested
  // one, or the record could be filed under an id the authenticator never created.
  if (aRequest.Id != attested_id) throw WebAuthnInvalidExpected("id", aRequest.Id, attested_id);
  if (aRequest.RawId != attested_id) throw WebAuthnInvalidExpected("rawId", aRequest.RawId, attested_id);
  // The hex form is for the handler and the message, while the credential store is searched by the
  // base64url form.
  const std::string hex_id = Upper(cd.GetCredentialIdAsHex());
  if (!DoValidateCredentialId(hex_id, attested_id))
    throw TqirWebAuthnException("The Credential Id " + hex_id + " already exists.");
  return registration;
}

bool TqirWebAuthn_Server::DoCompleteRegistration(const Options&, TqirWebAuthn_Registration& aRegistration,
                                                 const TqirWebAuthn_RegistrationVerify_Request& aRequest) {
  TqirWebAuthn_AttestationObject att;
  // Decodes the attestation object a second time. DoValidateRegistration must have passed first,
  // since the presence of credential data is not tested again here.
  att.ReadCBOR(aRequest.Response.AttestationObject);
  auto& ad = att.GetAuthData();
  auto& cd = ad.GetCredentialData();
  TqirWebAuthn_CredentialRecord record;
  record.CredentialType = aRequest._Type;
  record.CredentialId = EncodeBase64Url(cd.CredentialId);
  record.PublicKey = cd.GetCredentialPublicKey().RawCredentialPublicKey;
  record.PublicKeyAlgorithm = cd.GetCredentialPublicKey().Alg;
  record.SignCount = ad.SignCount;
  // Remembers whether the user was verified at registration. If not, a later sign-in with
  // verification can still set it.
  record.UVInitialized = ad.Flags.UserVerified;
  record.Transports = JoinTransports(aRequest.Response.Transports);
  record.BackupEligible = ad.Flags.BackupEligibility;
  record.BackupState = ad.Flags.BackupState;
  record.AttestationObject = aRequest.Response.AttestationObject;
  record.AttestationClientDataJSON = aRequest.Response.ClientDataJSON;
  // User id and name come from the stored response, not from the reply, so a client cannot
  // register its key under another user.
  record.UserId = aRegistration.Response->User.Id;
  record.Username = aRegistration.Response->User.Name;
  // The name may have been registered since the options were given out:
  // then only that user may go on.
  if (aRegistration.Request && !aRegistration.ExistingUserAccepted &&
      !DoRegistrationExistingUserEvent(*aRegistration.Request))
    throw TqirWebAuthnException(kUserExists);
  // Verified once: a second verification of the same challenge is refused.
  if (!aRegistration.MarkVerified()) throw WebAuthnInvalidValue("ClientDataJSON.Challenge");
  // The record is handed to the event and not added to Credentials(), so keeping it is up to the
  // handler. The challenge is already used up at this point, so a refusal by the handler means
  // starting over with new options.
  return DoRegistrationSuccessfulEvent(aRegistration, record);
}

bool TqirWebAuthn_Server::DoValidateCredentialId(const std::string& aCredentialId, const std::string& aBase64Url) {
  // The store's answer is the starting value, and the handler can overrule it in both directions,
  // for example to refuse an id known just to the application's own database.
  bool accept = Credentials().GetCredentialByCredentialId(aBase64Url) == nullptr;
  if (OnWebAuthnRegistrationValidateCredentialId) OnWebAuthnRegistrationValidateCredentialId(aCredentialId, accept);
  return accept;
}

// ---- Attestation ---------------------------------------------------------------------------

void TqirWebAuthn_Server::ValidateAttestationStatement(const Options& aOptions, const AttResponse& aResponse,
                                                       AttObj& aAttestationObject,
                                                       TqirWebAuthnValidateAttestationStatement& aResult) {
  const auto& policy = aOptions.AttestationPolicy;
  const std::string fmt = AttestationStatementFormatToText(aResult.Fmt);
  // Built once before the switch, so that a format disabled by policy and one without a case give
  // the same message.
  const TqirWebAuthnException unsupported("The Attestation: " + fmt + " is not supported.");
  auto& stmt = aAttestationObject.GetAttStmt();
  // The certificates after the first one lead to the roots.
  const auto Intermediates = [&](const std::vector<std::string>& aX5c) {
    // A chain of three certificates yields the last two. With one certificate or none the list is
    // left as it was.
    if (aX5c.size() > 1) aResult.AttestationIntermediates.assign(aX5c.begin() + 1, aX5c.end());
  };
  switch (aResult.Fmt) {
    case waunasfNone:
      if (!policy.NoneAttestation) throw unsupported;
      aResult.AttestationType = waunatNone;
      DoValidateAttestationNone(stmt);
      break;
    case waunasfPacked:
      if (!policy.PackedAttestation) throw unsupported;
      // Without an attestation certificate the statement is signed by the new credential key
      // itself, so there is no trust path to record.
      if (!stmt._Packed().GetAttestnCert().empty()) {
        aResult.AttestationTrustPath = stmt._Packed().GetAttestnCert();
        Intermediates(stmt._Packed().x5c);
      } else {
        aResult.AttestationType = waunatSelf;
      }
      DoValidateAttestationPacked(aOptions, aResponse, aAttestationObject);
      break;
    case waunasfTPM:
      if (!policy.TPMAttestation) throw unsupported;
      DoValidateAttestationTPM(aOptions, aResponse, aAttestationObject);
      aResult.AttestationType = waunatAttCa;
      aResult.AttestationTrustPath = stmt.TPM().AikCert;
      Intermediates(stmt.TPM().x5c);
      break;
    case waunasfAndroidKey:
      if (!policy.AndroidKeyAttestation) throw unsupported;
      DoValidateAttestationAndroidKey(aOptions, aResponse, aAttestationObject);
      aResult.AttestationType = waunatBasic;
      aResult.AttestationTrustPath = stmt.AndroidKey().GetAttestnCert();
      Intermediates(stmt.AndroidKey().x5c);
      break;
    case waunasfFidoU2f: {
      if (!policy.FidoU2FAttestation) throw unsupported;
      std::string aaguid;
      // This format delivers its identifier through the aaguid argument. If that comes back empty,
      // the fallback after the switch applies.
      DoValidateAttestationFidoU2F(aOptions, aResponse, aAttestationObject, aaguid);
      aResult.AttestationGuid = aaguid;
      aResult.AttestationType = waunatNone;
      aResult.AttestationTrustPath = stmt.FidoU2F().GetAttestnCert();
      break;
    }
    case waunasfApple:
      if (!policy.AppleAttestation) throw unsupported;
      DoValidateAttestationApple(aOptions, aResponse, aAttestationObject);
      aResult.AttestationType = waunatAnonCa;
      aResult.AttestationTrustPath = stmt.Apple().GetAttestnCert();
      Intermediates(stmt.Apple().x5c);
      break;
    default:
      throw unsupported;
  }
  // Takes the identifier from the credential data unless a case has set one. Both callers make
  // sure beforehand that credential data is present.
  if (aResult.AttestationGuid.empty())
    aResult.AttestationGuid = Upper(aAttestationObject.GetAuthData().GetCredentialData().GetAaguidAsHex());
}

void TqirWebAuthn_Server::DoValidateAttestationNone(const TqirWebAuthn_AttestationObject_AttSmt& aAttStmt) {
  // The "none" format promises nothing, so its statement has to be an empty map. Extra content
  // means the reply is malformed.
  if (aAttStmt.RawValue != "{}") throw WebAuthnInvalidExpected("AttStmt", aAttStmt.RawValue, "{}");
}

// The format checks, the metadata lookup and the trust step: qirWebAuthn_Attestation.cpp.

// ---- Authentication ---------------------------------------------------------------------------

std::string TqirWebAuthn_Server::GetAuthenticationOptionsResponse(std::string_view aPayload,
                                                                  const std::string& aClient) {
  return DoGetAuthenticationOptions(aPayload, aClient);
}

std::string TqirWebAuthn_Server::DoGetAuthenticationOptions(std::string_view aPayload, const std::string& aClient) {
  const auto options = GetWebAuthnOptions();
  auto records = std::make_unique<TqirWebAuthn_CredentialRecords>();
  auto request = std::make_unique<TqirWebAuthn_AuthenticationOptions_Request>();
  auto response = std::make_unique<TqirWebAuthn_AuthenticationOptions_Response>();
  request->ReadJSON(aPayload);
  // The handler can refuse the sign-in or fill records from the application's own store.
  if (!DoAuthenticationOptionsRequestEvent(*request, *records)) throw TqirWebAuthnException(kUnauthorized);
  // The built-in store is asked just when the handler supplied nothing. An empty user name selects
  // every credential, which serves sign-ins where the user is known only from the reply.
  if (records->Count() == 0) Credentials().GetCredentialRecordsByUserName(request->Username, *records);
  // An unknown name gives the same text as a refusal by the handler, so the reply does not reveal
  // which names exist.
  if (records->Count() == 0) throw TqirWebAuthnException(kUnauthorized);
  response->Challenge = NewChallenge();
  response->Timeout = options->Timeout;
  response->RpId = options->RelyingParty;
  response->UserVerification = waunuvPreferred;
  // Without a user name the list stays empty and the authenticator offers its own credentials.
  // Naming them all would expose the ids of every user.
  if (options->Credentials.AllowCredentials && !request->Username.empty()) {
    int n = 0;
    for (const auto& r : records->Items) {
      // A Limit of 0 or less means no limit. With Limit 2 and five records the first two are
      // listed, and DoValidateAssertion later refuses the other three.
      if (options->Credentials.Limit > 0 && n >= options->Credentials.Limit) break;
      response->AllowCredentials.AddCredential(*r);
      ++n;
    }
  }
  // Comes before AsJSON so that changes made by the handler reach both the browser and the stored
  // entry.
  DoAuthenticationOptionsResponseEvent(*request, *response);
  const std::string text = response->AsJSON();
  // The entry takes over the records, and verification searches these, not the store. A credential
  // added after this point is not found for this challenge.
  Authentications().AddAuthentication(std::move(request), std::move(response), std::move(records), aClient);
  return text;
}

std::string TqirWebAuthn_Server::ValidateAuthenticationOptions(std::string_view aPayload) {
  const auto options = GetWebAuthnOptions();
  TqirWebAuthn_AuthenticationVerify_Request request;
  try {
    if (aPayload.empty()) throw TqirWebAuthnException("The Payload cannot be empty.");
    request.ReadJSON(aPayload);
    // A false result means the success handler refused; failed checks throw with their own
    // message. Both end up in the error event.
    if (!DoValidateAuthentication(*options, request)) throw TqirWebAuthnException(kAuthenticationError);
    return kVerified;
  } catch (const std::exception& e) {
    DoAuthenticationErrorEvent(request, e.what());
    throw;
  }
}

bool TqirWebAuthn_Server::DoValidateAuthentication(const Options& aOptions,
                                                   const TqirWebAuthn_AuthenticationVerify_Request& aRequest) {
  TqirJSON client;
  // Reads just the challenge, which is needed to find the entry. DoValidateAssertion parses the
  // client data in full later.
  client.Read(aRequest.Response.GetDecodedClientDataJSON());
  std::string challenge;
  if (!JSONMemberText(client, "challenge", challenge)) throw WebAuthnFieldEmpty("response.challenge");
  auto authentication = Authentications().GetAuthentication(challenge);
  if (!authentication) throw TqirWebAuthnException(kAuthenticationError);
  // The pointer refers to a record owned by the entry, which the shared pointer above keeps alive
  // even if the registry drops it meanwhile.
  const TqirWebAuthn_CredentialRecord* record =
      authentication->CredentialRecords->GetCredentialRecordFromId(aRequest.Id);
  if (!record) throw WebAuthnObjectNotFound("Credential Record with id " + aRequest.Id);
  // From here on the challenge is used up, even if a later check fails. An unknown challenge or
  // credential id was refused earlier and leaves the entry as it was.
  DoCheckAuthenticationState(*authentication);
  // The private copy that the checks update; made after the state test, so
  // only the one verification that passed it writes it.
  authentication->GetCredential().CredentialRecord.Assign(*record);
  DoValidateAssertion(aOptions, aRequest, *authentication);
  // The entry now holds the record with its new counter and flags. This event is where the
  // application gets it and can save it; the store is not updated here.
  return DoAuthenticationSuccessfulEvent(aRequest, *authentication);
}

void TqirWebAuthn_Server::DoCheckAuthenticationState(TqirWebAuthn_Authentication& aAuthentication) {
  // Found and marked used under the entry's lock: of two verifications of
  // one challenge only one passes.
  const TqirWebAuthnAuthenticationState found = aAuthentication.BeginVerify();
  // Expiry has a message of its own. Any other state than open options, such as a verification
  // already begun, is reported by its name.
  if (found == waunasAuthenticationOptionsExpired)
    throw TqirWebAuthnException("The Authentication " + aAuthentication.Response->Challenge + " has expired.");
  if (found != waunasAuthenticationOptions)
    throw WebAuthnInvalidExpected("State", AuthenticationStateToText(found), "authentication_options");
}

void TqirWebAuthn_Server::DoValidateAssertion(const Options& aOptions,
                                              const TqirWebAuthn_AuthenticationVerify_Request& aRequest,
                                              TqirWebAuthn_Authentication& aAuthentication) {
  // A reference to the entry's private copy. It is written at the very end, so a failed check
  // leaves its counter and flags unchanged.
  auto& record = aAuthentication.GetCredential().CredentialRecord;
  const auto& rsp = *aAuthentication.Response;
  const auto& req = *aAuthentication.Request;
  const auto& r = aRequest.Response;
  // An empty list means that no restriction was sent. The list can be shorter than the entry's
  // records because of Limit, so finding the record earlier is not enough.
  if (!rsp.AllowCredentials.Items.empty() &&
      !const_cast<TqirWebAuthn_AllowCredentials&>(rsp.AllowCredentials).GetCredential(aRequest.Id))
    throw TqirWebAuthnException("The Credential Id " + aRequest.Id + " does not exists.");
  // With a user name the account is known, so the user handle is optional but must fit if sent.
  // Without one the handle is what identifies the user and has to be there.
  if (!req.Username.empty()) {
    if (aRequest.RawId != record.CredentialId)
      throw WebAuthnInvalidExpected("credentialRecord.id", aRequest.RawId, record.CredentialId);
    if (!r.UserHandle.empty() && r.UserHandle != record.UserId)
      throw WebAuthnInvalidExpected("credentialRecord.UserHandle", r.UserHandle, record.UserId);
  } else {
    if (r.UserHandle.empty()) throw WebAuthnFieldEmpty("response.userHandle");
    if (r.UserHandle != record.UserId)
      throw WebAuthnInvalidExpected("credentialRecord.UserHandle", r.UserHandle, record.UserId);
  }
  TqirWebAuthn_ClientDataJSON client;
  client.ReadJSON(r.GetDecodedClientDataJSON());
  if (client._Type != "webauthn.get")
    throw WebAuthnInvalidExpected("ClientDataJSON.Type", client._Type, "webauthn.get");
  // Ties the fully parsed client data to the entry that was found through the separate challenge
  // read.
  if (client.Challenge != rsp.Challenge)
    throw WebAuthnInvalidExpected("ClientDataJSON.Challenge", client.Challenge, rsp.Challenge);
  if (!IsOriginAllowed(aOptions, client.Origin)) throw WebAuthnInvalidValue("ClientDataJSON.Origin");
  if (!client.TopOrigin.empty() && !IsTopOriginAllowed(aOptions, client.TopOrigin))
    throw WebAuthnInvalidValue("ClientDataJSON.TopOrigin");

  TqirWebAuthn_AttestationObject_AuthData ad;
  ad.Read(r.AuthenticatorData);
  const std::string expected_hash = Upper(BytesToHex(SHA256Text(aOptions.RelyingParty)));
  const std::string got_hash = Upper(BytesToHex(ad.RpIdHash));
  if (got_hash != expected_hash) throw WebAuthnInvalidExpected("AuthData.rpIdHash", got_hash, expected_hash);
  const auto& f = ad.Flags;
  if (!f.UserPresent) throw WebAuthnInvalidExpected("AuthData.Flags.UserPresent", "false", "true");
  // DoGetAuthenticationOptions sends "preferred", so this applies just when the options handler
  // has raised it to required.
  if (rsp.UserVerification == waunuvRequired && !f.UserVerified)
    throw WebAuthnInvalidExpected("AuthData.Flags.UserVerified", "false", "true");
  if (f.BackupState && !f.BackupEligibility)
    throw WebAuthnInvalidExpected("AuthData.Flags.BackupState", "true", "false");
  // Backup eligibility is fixed when a credential is created, so this check and the next refuse a
  // change in either direction.
  if (record.BackupEligible && !f.BackupEligibility)
    throw WebAuthnInvalidExpected("AuthData.Flags.BackupEligibility", "true", "false");
  if (!record.BackupEligible && f.BackupEligibility)
    throw WebAuthnInvalidExpected("AuthData.Flags.BackupEligibility", "false", "true");

  // The signature covers the authenticator data followed by the hash of the client data, in that
  // order. Without extensions that is 37 + 32 = 69 bytes. Other bytes or another order would make
  // every signature fail.
  const TBytes data = ConcatBytes(ad.GetAsBytes(), r.GetHashClientDataJSON());
  if (record.PublicKeyAlgorithm == waunalgRS1)
    throw TqirWebAuthnException("The Algorithm: " + AlgorithmToText(record.PublicKeyAlgorithm) + " is not Supported.");
  const TBytes digest = HashByAlgorithm(record.PublicKeyAlgorithm, data);
  if (!VerifySignatureWithCOSEKey(record.PublicKeyAlgorithm, record.PublicKey, digest, DecodeBase64Url(r.Signature)))
    throw TqirWebAuthnException("Invalid Signature.");
  // Compared after the signature check because the counter is part of the signed data. With 5
  // stored, a received 5 is refused unless the option allows it, while 6 passes. Authenticators
  // without a counter keep sending 0, and 0 against a stored 0 passes.
  if (record.SignCount > 0 && ad.SignCount > 0 && record.SignCount >= ad.SignCount &&
      !aOptions.AllowSignCountLessOrEqualStoredValue)
    throw TqirWebAuthnException(
        "The value of authData.Signcount: " + std::to_string(ad.SignCount) +
        " is equal or less than credentialRecord.Signcount: " + std::to_string(record.SignCount) + ".");
  // A sign-in may carry an attestation object too. It must describe the very key on record, or it
  // would vouch for a different credential.
  if (!r.AttestationObject.empty()) {
    TqirWebAuthnValidateAttestationStatement result;
    TqirWebAuthn_AttestationObject att;
    att.ReadCBOR(r.AttestationObject);
    auto& aad = att.GetAuthData();
    if (!aad.Flags.AttestedCredentialData || !aad.HasCredentialData())
      throw WebAuthnInvalidExpected("AuthData.Flags.AttestedCredentialData", "false", "true");
    const std::string key = aad.GetCredentialData().GetCredentialPublicKey().RawCredentialPublicKey;
    if (key != record.PublicKey)
      throw WebAuthnInvalidExpected("AuthData.CredentialData.CredentialPublicKey", key, record.PublicKey);
    result.Fmt = TextToAttestationStatementFormat(att.Fmt);
    if (result.Fmt == waunasfUnknown)
      throw TqirWebAuthnException("Invalid Attestation Statement Format " + att.Fmt + ".");
    ValidateAttestationStatement(aOptions, r, att, result);
    GetMetadataAttestation(aOptions, result);
  }
  // Reached when every check has passed. The counter stored here is the value the next sign-in is
  // compared with, once the application has saved the record.
  record.SignCount = ad.SignCount;
  record.BackupState = f.BackupState;
  // Goes from false to true and never back, so one sign-in without user verification does not undo
  // an earlier one with it.
  if (!record.UVInitialized) record.UVInitialized = f.UserVerified;
  // The two fields are replaced together, because an attestation can be checked again only with
  // the client data it was made for.
  if (!r.AttestationObject.empty()) {
    record.AttestationObject = r.AttestationObject;
    record.AttestationClientDataJSON = r.ClientDataJSON;
  }
}

// ---- Events ---------------------------------------------------------------------------------

bool TqirWebAuthn_Server::DoRegistrationOptionsRequestEvent(const TqirWebAuthn_RegistrationOptions_Request& aRequest) {
  // Accepted by default, so a server without a handler serves every request.
  bool accept = true;
  if (OnWebAuthnRegistrationOptionsRequest) OnWebAuthnRegistrationOptionsRequest(aRequest, accept);
  return accept;
}

void TqirWebAuthn_Server::DoRegistrationOptionsResponseEvent(const TqirWebAuthn_RegistrationOptions_Request& aRequest,
                                                             TqirWebAuthn_RegistrationOptions_Response& aResponse) {
  if (OnWebAuthnRegistrationOptionsResponse) OnWebAuthnRegistrationOptionsResponse(aRequest, aResponse);
}

bool TqirWebAuthn_Server::DoRegistrationSuccessfulEvent(const TqirWebAuthn_Registration& aRegistration,
                                                        const TqirWebAuthn_CredentialRecord& aRecord) {
  // Without a handler the registration counts as successful, but then nothing receives the record.
  bool accept = true;
  if (OnWebAuthnRegistrationSuccessful) OnWebAuthnRegistrationSuccessful(aRegistration, aRecord, accept);
  return accept;
}

void TqirWebAuthn_Server::DoRegistrationErrorEvent(const TqirWebAuthn_RegistrationVerify_Request& aRequest,
                                                   const TqirWebAuthn_Registration* aRegistration,
                                                   const std::string& aError) {
  if (OnWebAuthnRegistrationError) OnWebAuthnRegistrationError(aRequest, aRegistration, aError);
}

bool TqirWebAuthn_Server::DoAuthenticationSuccessfulEvent(const TqirWebAuthn_AuthenticationVerify_Request& aRequest,
                                                          TqirWebAuthn_Authentication& aAuthentication) {
  bool accept = true;
  // The handler gets the entry as a modifiable object, with the updated credential record inside.
  // Setting accept to false makes the whole sign-in fail.
  if (OnWebAuthnAuthenticationSuccessful) OnWebAuthnAuthenticationSuccessful(aRequest, aAuthentication, accept);
  return accept;
}

bool TqirWebAuthn_Server::DoAuthenticationOptionsRequestEvent(
    const TqirWebAuthn_AuthenticationOptions_Request& aRequest, TqirWebAuthn_CredentialRecords& aRecords) {
  bool accept = true;
  // Called for sign-in options and also from DoRegistrationExistingUserEvent to look up a name.
  // Records added by the handler take precedence over the built-in store.
  if (OnWebAuthnAuthenticationOptionsRequest) OnWebAuthnAuthenticationOptionsRequest(aRequest, aRecords, accept);
  return accept;
}

void TqirWebAuthn_Server::DoAuthenticationOptionsResponseEvent(
    const TqirWebAuthn_AuthenticationOptions_Request& aRequest,
    TqirWebAuthn_AuthenticationOptions_Response& aResponse) {
  if (OnWebAuthnAuthenticationOptionsResponse) OnWebAuthnAuthenticationOptionsResponse(aRequest, aResponse);
}

void TqirWebAuthn_Server::DoAuthenticationErrorEvent(const TqirWebAuthn_AuthenticationVerify_Request& aRequest,
                                                     const std::string& aError) {
  // There is no accept flag, as the caller rethrows the error in any case.
  if (OnWebAuthnAuthenticationError) OnWebAuthnAuthenticationError(aRequest, aError);
}

}  // namespace qir
