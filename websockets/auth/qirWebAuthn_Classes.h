// The WebAuthn relying party's data model: enumerations with their text and
// COSE forms, stored credential records (JSON), authenticator data with its
// attested credential data, COSE public keys and the attestation object.
//
//   TqirWebAuthn_AttestationObject att;
//   att.ReadCBOR(base64url);               // fmt, attStmt, authData
//   att.GetAuthData().GetFlags().UserVerified;
//   att.GetAuthData().GetCredentialData().GetCredentialPublicKey().Alg;
//
// Errors are TqirWebAuthnException (plus the CBOR decoder's and the byte
// cursor's own).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "websockets/auth/qirCBOR.h"
#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/protocol/qirJSON.h"

namespace qir {

class TqirWebAuthnException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Enumerations -----------------------------------------------------------

enum TqirWebAuthnUserVerification : uint8_t { waunuvPreferred, waunuvRequired, waunuvDiscouraged };
enum TqirWebAuthnResidentKey : uint8_t { waunrkPreferred, waunrkRequired, waunrkDiscouraged };
enum TqirWebAuthnAttestation : uint8_t { waunaNone, waunaIndirect, waunaDirect, waunaEnterprise };
enum TqirWebAuthnAttachment : uint8_t { waunamAllSupported, waunamCrossPlatform, waunamPlatform };
enum TqirWebAuthnRegistrationState : uint8_t {
  waunrsUndefined,
  waunrsRegistrationOptions,
  waunrsRegistrationOptionsExpired,
  waunrsRegistrationVerify
};
enum TqirWebAuthnAuthenticationState : uint8_t {
  waunasUndefined,
  waunasAuthenticationOptions,
  waunasAuthenticationOptionsExpired,
  waunasAuthenticationVerify
};
enum TqirWebAuthnBackupEligibility : uint8_t { waunbeUndefined, waunbeSingleDevice, waunbeMultiDevice };
enum TqirWebAuthnAttestationType : uint8_t { waunatNone, waunatBasic, waunatSelf, waunatAttCa, waunatAnonCa };
enum TqirWebAuthnAttestationStamentFormat : uint8_t {
  waunasfUnknown,
  waunasfNone,
  waunasfPacked,
  waunasfTPM,
  waunasfAndroidKey,
  waunasfAndroidSafetynet,
  waunasfFidoU2f,
  waunasfApple
};
enum TqirWebAuthnAuthenticatorAttestationType : uint8_t {
  waunaatBasicFull,
  waunaatBasicSurrogate,
  waunaatECDAA,
  waunaatATTCA,
  waunaatANONCA,
  waunaatNONE
};
using TqirWebAuthnAuthenticatorAttestationTypes = uint8_t;  // bit n for ordinal n

enum TqirWebAuthnAlgorithm : uint8_t {
  waunalgES256,
  waunalgES384,
  waunalgES512,
  waunalgRS256,
  waunalgRS384,
  waunalgRS512,
  waunalgRS1
};
using TqirWebAuthnAlgorithms = uint8_t;  // bit n for ordinal n

enum TqirWebAuthnCOSEKeyType : uint8_t { wauncktUnknown, wauncktOKP, wauncktEC2, wauncktRSA };
enum TqirWebAuthnAlgorithmCurve : uint8_t {
  waunalgcUnknown,
  waunalgcP256,
  waunalgcP384,
  waunalgcP521,
  waunalgcX25519,
  waunalgcX448,
  waunalgcEd25519,
  waunalgcEd448
};

// TPM 2.0 identifiers as the "tpm" attestation carries them (big-endian on
// the wire); the From... functions map a wire value, anything unknown to the
// first value.
enum TqirWebAuthnTpmAlgPublic : uint8_t { wauntapUnknown, wauntapRSA, wauntapECC };
enum TqirWebAuthnTpmAlgIdHash : uint8_t {
  wauntaihUnknown,
  wauntaihSHA1,
  wauntaihSHA256,
  wauntaihSHA384,
  wauntaihSHA512
};
enum TqirWebAuthnTpmiAlgSymObject : uint8_t { wautasoUnknown, wautasoTpmAlgNull };
enum TqirWebAuthnTpmiAlgRsaScheme : uint8_t { wautarsUnknown, wautarsTpmAlgNull };
enum TqirWebAuthnTpmiAlgEccScheme : uint8_t { wautaesUnknown, wautaesTpmAlgNull };
enum TqirWebAuthnTpmiAlgKdf : uint8_t { wautakUnknown, wautakTpmAlgNull };
enum TqirWebAuthnTpmiEccCurve : uint8_t {
  wautecUnknown,
  wautecTpmEccNistP256,
  wautecTpmEccNistP384,
  wautecTpmEccNistP512
};
enum TqirWebAuthnTpmObjectAttribute : uint8_t {
  wauntoaFixedTpm,
  wauntoaStClear,
  wauntoaFixedParent,
  wauntoaSensitiveDataOrigin,
  wauntoaUserWithAuth,
  wauntoaAdminWithPolicy,
  wauntoaNoDa,
  wauntoaEncryptedDuplication,
  wauntoaRestricted,
  wauntoaDecrypt,
  wauntoaSignEncrypt,
  wauntoaX509Sign
};
using TqirWebAuthnTpmObjectAttributes = uint16_t;  // bit n for ordinal n

TqirWebAuthnTpmAlgPublic TpmAlgPublicFromWire(uint16_t aValue);
TqirWebAuthnTpmAlgIdHash TpmAlgIdHashFromWire(uint16_t aValue);
// 0x0010 (TPM_ALG_NULL) gives the second value.
TqirWebAuthnTpmiAlgSymObject TpmiAlgSymObjectFromWire(uint16_t aValue);
TqirWebAuthnTpmiAlgRsaScheme TpmiAlgRsaSchemeFromWire(uint16_t aValue);
TqirWebAuthnTpmiAlgEccScheme TpmiAlgEccSchemeFromWire(uint16_t aValue);
TqirWebAuthnTpmiAlgKdf TpmiAlgKdfFromWire(uint16_t aValue);
// 0x0003 P-256, 0x0004 P-384, 0x0005 P-521.
TqirWebAuthnTpmiEccCurve TpmiEccCurveFromWire(uint16_t aValue);
// TPMA_OBJECT bits 1, 2, 4, 5, 6, 7, 10, 11, 16, 17, 18, 19 in ordinal order.
TqirWebAuthnTpmObjectAttributes TpmObjectAttributesFromWire(uint32_t aValue);
inline bool HasTpmAttribute(TqirWebAuthnTpmObjectAttributes aSet, TqirWebAuthnTpmObjectAttribute aValue) {
  return (aSet >> aValue) & 1;
}

std::string UserVerificationToText(TqirWebAuthnUserVerification aValue);
TqirWebAuthnUserVerification TextToUserVerification(std::string_view aValue);
std::string ResidentKeyToText(TqirWebAuthnResidentKey aValue);
TqirWebAuthnResidentKey TextToResidentKey(std::string_view aValue);
std::string AttestationToText(TqirWebAuthnAttestation aValue);
TqirWebAuthnAttestation TextToAttestation(std::string_view aValue);
std::string AttachmentToText(TqirWebAuthnAttachment aValue);
TqirWebAuthnAttachment TextToAttachment(std::string_view aValue);
std::string AuthenticationStateToText(TqirWebAuthnAuthenticationState aValue);
std::string AttestationStatementFormatToText(TqirWebAuthnAttestationStamentFormat aValue);
TqirWebAuthnAttestationStamentFormat TextToAttestationStatementFormat(std::string_view aValue);
std::string AuthenticatorAttestationTypeToText(TqirWebAuthnAuthenticatorAttestationType aValue);
TqirWebAuthnAuthenticatorAttestationType TextToAuthenticatorAttestationType(std::string_view aValue);

// "es256" ... "rs512"; RS1 gives the empty text.
std::string AlgorithmToText(TqirWebAuthnAlgorithm aValue);
// Exact lower-case texts; anything else throws "Unknown Algorithm".
TqirWebAuthnAlgorithm TextToAlgorithm(std::string_view aValue);
// -7, -35, -36, -257, -258, -259, -65535; a value outside the table gives -1.
int AlgorithmToCOSE(TqirWebAuthnAlgorithm aValue);
// Throws "Unknown Algorithm" for a number outside the table.
TqirWebAuthnAlgorithm COSEToAlgorithm(int64_t aValue);

// ---- JSON member access -------------------------------------------------------

// The plain text of a JSON string body (escapes resolved).
std::string JSONUnescape(std::string_view aBody);
// A member's value as text: strings unescaped, objects and arrays as their
// JSON text, scalars as written. Absent members give false.
bool JSONMemberText(const TqirJSON& aJSON, std::string_view aName, std::string& aValue);

// ---- Base classes ---------------------------------------------------------------

class TqirWebAuthn_Class {
 public:
  virtual ~TqirWebAuthn_Class() = default;
};

class TqirWebAuthn_JSON : public TqirWebAuthn_Class {
 public:
  void ReadJSON(std::string_view aValue) { DoReadJSON(aValue); }
  TqirJSON& JSON();
  // Frees the document read last (the fields copied from it stay).
  void ReleaseJSON() { FJSON.reset(); }

 protected:
  // Clears the document and reads the text into it; descendants call this
  // first and then copy members.
  virtual void DoReadJSON(std::string_view aValue);

 private:
  std::unique_ptr<TqirJSON> FJSON;
};

class TqirWebAuthn_Request : public TqirWebAuthn_JSON {};

// Base of the relying-party engine.
class TqirWebAuthn_Component {
 public:
  virtual ~TqirWebAuthn_Component() = default;
};
class TqirWebAuthn_Response : public TqirWebAuthn_Class {};

class TqirWebAuthn_CBOR : public TqirWebAuthn_Class {
 public:
  void ReadCBOR(std::string_view aValue) { DoReadCBOR(aValue); }
  TqirCBOR& CBOR();

 protected:
  virtual void DoReadCBOR(std::string_view aValue);

 private:
  std::unique_ptr<TqirCBOR> FCBOR;
};

// ---- Credential records -----------------------------------------------------------

class TqirWebAuthn_CredentialRecord : public TqirWebAuthn_JSON {
 public:
  void Assign(const TqirWebAuthn_CredentialRecord& aValue);
  // The thirteen members in their fixed order; strings quoted and escaped,
  // PublicKey embedded as an object.
  std::string AsJSON();

  std::string CredentialType;
  std::string CredentialId;
  std::string PublicKey;
  TqirWebAuthnAlgorithm PublicKeyAlgorithm = waunalgES256;
  uint32_t SignCount = 0;
  bool UVInitialized = false;
  std::string Transports;
  bool BackupEligible = false;
  bool BackupState = false;
  std::string AttestationObject;
  std::string AttestationClientDataJSON;
  std::string UserId;
  std::string Username;

 protected:
  // All thirteen members are required; a SignCount outside 0..2^32-1 and an
  // unknown algorithm number are refused. On failure the fields are unchanged.
  void DoReadJSON(std::string_view aValue) override;
};

class TqirWebAuthn_CredentialRecords {
 public:
  // Reads the text into a new record; a record with the same CredentialId
  // already listed keeps the list as it was. Read errors propagate.
  void AddCredentialRecordFromJSON(std::string_view aValue);
  TqirWebAuthn_CredentialRecord* GetCredentialRecordFromId(std::string_view aId) const;
  size_t Count() const { return Items.size(); }

  std::vector<std::unique_ptr<TqirWebAuthn_CredentialRecord>> Items;
};

// "usb,nfc": entries joined by commas; one holding a blank, a comma or a
// quotation mark is put in quotation marks.
std::string JoinTransports(const std::vector<std::string>& aValues);

// ---- Authenticator data -------------------------------------------------------------

// The single-bit flags of the authenticator data.
struct TqirWebAuthn_AttestationObject_AuthData_Flags {
  static constexpr uint8_t kUP = 0x01, kRFU1 = 0x02, kUV = 0x04, kBE = 0x08, kBS = 0x10, kRFU2 = 0x20, kAT = 0x40,
                           kED = 0x80;
  void SetValue(uint8_t aValue);

  uint8_t Value = 0;
  bool UserPresent = false;
  bool RFU1 = false;
  bool UserVerified = false;
  bool BackupEligibility = false;
  bool BackupState = false;
  bool RFU2 = false;
  bool AttestedCredentialData = false;
  bool ExtensionDataIncluded = false;
};

class TqirWebAuthn_CredentialPublicKey_Base : public TqirWebAuthn_Request {};

class TqirWebAuthn_CredentialPublicKey_ECC : public TqirWebAuthn_CredentialPublicKey_Base {
 public:
  TqirWebAuthnAlgorithmCurve Crv = waunalgcUnknown;
  std::string XCoordinate;
  std::string YCoordinate;

 protected:
  void DoReadJSON(std::string_view aValue) override;
};

class TqirWebAuthn_CredentialPublicKey_RSA : public TqirWebAuthn_CredentialPublicKey_Base {
 public:
  std::string ModulusN;
  std::string PublicExponentE;

 protected:
  void DoReadJSON(std::string_view aValue) override;
};

class TqirWebAuthn_CredentialPublicKey : public TqirWebAuthn_Request {
 public:
  TqirWebAuthn_CredentialPublicKey_ECC& ECC();
  TqirWebAuthn_CredentialPublicKey_RSA& RSA();

  std::string RawCredentialPublicKey;
  TqirWebAuthnCOSEKeyType Kty = wauncktUnknown;
  TqirWebAuthnAlgorithm Alg = waunalgES256;

 protected:
  void DoReadJSON(std::string_view aValue) override;

 private:
  std::unique_ptr<TqirWebAuthn_CredentialPublicKey_ECC> FECC;
  std::unique_ptr<TqirWebAuthn_CredentialPublicKey_RSA> FRSA;
};

// The extensions output of the authenticator data (a CBOR map as JSON).
class TqirWebAuthn_AuthData_Extensions : public TqirWebAuthn_JSON {
 public:
  std::string RawValue;

 protected:
  void DoReadJSON(std::string_view aValue) override;
};

class TqirWebAuthn_AttestationObject_AuthData_Credential_Data : public TqirWebAuthn_CBOR {
 public:
  std::string GetAaguidAsHex() const { return BytesToHex(Aaguid); }
  std::string GetCredentialIdAsHex() const { return BytesToHex(CredentialId); }
  TqirWebAuthn_CredentialPublicKey& GetCredentialPublicKey();
  TqirWebAuthn_AuthData_Extensions& GetExtensions();
  bool HasExtensions = false;

  TBytes Aaguid;
  int CredentialIdLength = 0;
  TBytes CredentialId;

 private:
  std::unique_ptr<TqirWebAuthn_CredentialPublicKey> FCredentialPublicKey;
  std::unique_ptr<TqirWebAuthn_AuthData_Extensions> FExtensions;
};

class TqirWebAuthn_AttestationObject_AuthData {
 public:
  // Reads base64url authenticator data. The attested credential data is read
  // when the AT flag is set and bytes are left; extensions (a CBOR map) follow
  // the key when the ED flag is set, and must then be there. Bytes left over
  // after that are refused.
  void Read(std::string_view aValue);
  void ReadBytes(ByteSpan aValue);
  TBytes GetAsBytes() const { return DecodeBase64Url(RawValue); }
  TqirWebAuthn_AttestationObject_AuthData_Flags& GetFlags() { return Flags; }
  TqirWebAuthn_AttestationObject_AuthData_Credential_Data& GetCredentialData();
  bool HasCredentialData() const { return FCredentialData != nullptr; }

  std::string RawValue;
  TBytes RpIdHash;
  TqirWebAuthn_AttestationObject_AuthData_Flags Flags;
  uint32_t SignCount = 0;

 private:
  std::unique_ptr<TqirWebAuthn_AttestationObject_AuthData_Credential_Data> FCredentialData;
};

// ---- Attestation statements ------------------------------------------------------

// "x5c": the certificates, base64url DER (empty when the member is absent).
class TqirWebAuthn_AttestationObject_AttSmt_Base : public TqirWebAuthn_JSON {
 public:
  std::string GetAttestnCert() const { return x5c.empty() ? std::string() : x5c.front(); }
  TBytes GetAttestnCert_AsDER() const;
  TBytes GetAttestnCert_AsPEM() const;

  std::vector<std::string> x5c;

 protected:
  void DoReadJSON(std::string_view aValue) override;
};

// "sig", base64url.
class TqirWebAuthn_AttestationObject_AttSmt_Sig : public TqirWebAuthn_AttestationObject_AttSmt_Base {
 public:
  TBytes GetSig_AsBytes() const { return DecodeBase64Url(Sig); }

  std::string Sig;

 protected:
  void DoReadJSON(std::string_view aValue) override;
};

// "alg", a COSE number; an unknown one throws "Unknown Algorithm".
class TqirWebAuthn_AttestationObject_AttSmt_SigAlg : public TqirWebAuthn_AttestationObject_AttSmt_Sig {
 public:
  TqirWebAuthnAlgorithm Alg = waunalgES256;
  bool HasAlg = false;

 protected:
  void DoReadJSON(std::string_view aValue) override;
};

class TqirWebAuthn_AttestationObject_AttSmt_Packed : public TqirWebAuthn_AttestationObject_AttSmt_SigAlg {};
class TqirWebAuthn_AttestationObject_AttSmt_AndroidKey : public TqirWebAuthn_AttestationObject_AttSmt_SigAlg {};
class TqirWebAuthn_AttestationObject_AttSmt_FidoU2F : public TqirWebAuthn_AttestationObject_AttSmt_Sig {};

class TqirWebAuthn_AttestationObject_AttSmt_Apple : public TqirWebAuthn_AttestationObject_AttSmt_Base {
 public:
  TBytes GetCACert_AsDER() const { return DecodeBase64Url(CACert); }
  TBytes GetCACert_AsPEM() const;

  std::string CACert;  // the second "x5c" entry, when there is one

 protected:
  void DoReadJSON(std::string_view aValue) override;
};

class TqirWebAuthn_AttestationObject_AttSmt_TPM;

// The attestation statement as read from the attestation object (RawValue,
// its JSON text); each format's view is read from it on first use and
// raises that format's read errors.
class TqirWebAuthn_AttestationObject_AttSmt : public TqirWebAuthn_Request {
 public:
  TqirWebAuthn_AttestationObject_AttSmt();
  ~TqirWebAuthn_AttestationObject_AttSmt() override;

  TqirWebAuthn_AttestationObject_AttSmt_Packed& _Packed();
  TqirWebAuthn_AttestationObject_AttSmt_TPM& TPM();
  TqirWebAuthn_AttestationObject_AttSmt_AndroidKey& AndroidKey();
  TqirWebAuthn_AttestationObject_AttSmt_FidoU2F& FidoU2F();
  TqirWebAuthn_AttestationObject_AttSmt_Apple& Apple();

  std::string RawValue;

 protected:
  // Forgets the format views read from an earlier text.
  void DoReadJSON(std::string_view aValue) override;

 private:
  std::unique_ptr<TqirWebAuthn_AttestationObject_AttSmt_Packed> FPacked;
  std::unique_ptr<TqirWebAuthn_AttestationObject_AttSmt_TPM> FTPM;
  std::unique_ptr<TqirWebAuthn_AttestationObject_AttSmt_AndroidKey> FAndroidKey;
  std::unique_ptr<TqirWebAuthn_AttestationObject_AttSmt_FidoU2F> FFidoU2F;
  std::unique_ptr<TqirWebAuthn_AttestationObject_AttSmt_Apple> FApple;
};

class TqirWebAuthn_AttestationObject : public TqirWebAuthn_CBOR {
 public:
  TqirWebAuthn_AttestationObject_AttSmt& GetAttStmt();
  TqirWebAuthn_AttestationObject_AuthData& GetAuthData();
  void ReadAttestation(std::string_view aValue);

  std::string Fmt;

 protected:
  void DoReadCBOR(std::string_view aValue) override;

 private:
  std::unique_ptr<TqirWebAuthn_AttestationObject_AttSmt> FAttStmt;
  std::unique_ptr<TqirWebAuthn_AttestationObject_AuthData> FAuthData;
};

}  // namespace qir
