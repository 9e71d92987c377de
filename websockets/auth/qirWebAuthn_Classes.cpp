/*
 * Turns WebAuthn messages and stored credentials into typed fields, and credential records back
 * into JSON. An attestation object is decoded from CBOR to JSON text and split into format,
 * statement and authenticator data; the latter is walked byte by byte, and its COSE key goes
 * through JSON again into an ECC or RSA view. Nested parts are created on first access, so a
 * getter by itself does not prove that anything was read. Required members and unknown algorithm
 * numbers raise exceptions, while most option texts fall back to a default.
 */
#include "websockets/auth/qirWebAuthn_Classes.h"

#include <array>
#include <charconv>

#include "platform/runtime/Encoding.h"
#include "websockets/auth/qirByte_Classes.h"

namespace qir {

namespace {

// A value past the table gives the empty text. waunaatNONE relies on this: it is ordinal 5 and
// kAAGTexts has five entries, 0 to 4.
template <size_t N>
std::string EnumText(const std::array<const char*, N>& aTexts, size_t aValue) {
  return aValue < N ? aTexts[aValue] : "";
}

// The index of aValue in aTexts from aFirst on; aDefault when absent.
template <size_t N>
size_t TextIndex(const std::array<const char*, N>& aTexts, std::string_view aValue, size_t aFirst, size_t aDefault) {
  for (size_t i = aFirst; i < N; ++i)
    if (aValue == aTexts[i]) return i;
  return aDefault;
}

// The position in each text table is the enum's ordinal, so entries must keep the order of the
// enum in the header. This table serves both user verification and resident key, whose enums share
// one order.
constexpr std::array<const char*, 3> kPreferredTexts{"preferred", "required", "discouraged"};
constexpr std::array<const char*, 4> kAttestationTexts{"none", "indirect", "direct", "enterprise"};
constexpr std::array<const char*, 3> kAttachmentTexts{"all", "cross-platform", "platform"};
constexpr std::array<const char*, 4> kAuthStateTexts{"undefined", "authentication_options",
                                                     "authentication_options_expired", "authentication_verify"};
constexpr std::array<const char*, 8> kFormatTexts{
    "", "none", "packed", "tpm", "android-key", "android-safetynet", "fido-u2f", "apple"};
constexpr std::array<const char*, 5> kAAGTexts{"basic_full", "basic_surrogate", "ecdaa", "attca", "anonca"};
constexpr std::array<const char*, 7> kAlgorithmTexts{"es256", "es384", "es512", "rs256", "rs384", "rs512", ""};
// Runs parallel to kAlgorithmTexts: index 3 is "rs256" in one and -257 in the other.
constexpr std::array<int, 7> kAlgorithmCOSE{-7, -35, -36, -257, -258, -259, -65535};

constexpr const char* kUnknownAlgorithm = "Unknown Algorithm";

// The whole text must be one decimal integer: "12x", "1.5" and numbers beyond 64 bits give false.
// For "12x" aValue has already become 12 by then, so callers must look at the result first.
bool ParseInt64(std::string_view aText, int64_t& aValue) {
  if (aText.empty()) return false;
  const auto [ptr, ec] = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
  return ec == std::errc() && ptr == aText.data() + aText.size();
}

std::string RequiredText(const TqirJSON& aJSON, std::string_view aName, std::string_view aWhat) {
  std::string value;
  if (!JSONMemberText(aJSON, aName, value))
    throw TqirWebAuthnException(std::string(aWhat) + ": member \"" + std::string(aName) + "\" is missing.");
  return value;
}

// RequiredText runs first and throws on an absent member, which is why GetNode can be dereferenced
// afterwards. The type test refuses a quoted number such as "5", whose text alone would parse.
int64_t RequiredInt(const TqirJSON& aJSON, std::string_view aName, std::string_view aWhat) {
  const std::string text = RequiredText(aJSON, aName, aWhat);
  int64_t v = 0;
  if (aJSON.GetNode(aName)->GetJSONType() != qirJSONNumber || !ParseInt64(text, v))
    throw TqirWebAuthnException(std::string(aWhat) + ": member \"" + std::string(aName) + "\" is not an integer.");
  return v;
}

// Checks the JSON type as well as the text, so the string "true" is refused.
bool RequiredBool(const TqirJSON& aJSON, std::string_view aName, std::string_view aWhat) {
  const std::string text = RequiredText(aJSON, aName, aWhat);
  if (aJSON.GetNode(aName)->GetJSONType() != qirJSONBoolean)
    throw TqirWebAuthnException(std::string(aWhat) + ": member \"" + std::string(aName) + "\" is not a Boolean.");
  if (text == "true") return true;
  if (text == "false") return false;
  throw TqirWebAuthnException(std::string(aWhat) + ": member \"" + std::string(aName) + "\" is not a Boolean.");
}

}  // namespace

// ---- Enumerations -------------------------------------------------------------

std::string UserVerificationToText(TqirWebAuthnUserVerification aValue) { return EnumText(kPreferredTexts, aValue); }
// The search skips entry 0 because the default is 0 anyway: "preferred", an empty text and an
// unknown word all give waunuvPreferred. The other searches starting at 1 work the same way with
// their own first value.
TqirWebAuthnUserVerification TextToUserVerification(std::string_view aValue) {
  return static_cast<TqirWebAuthnUserVerification>(TextIndex(kPreferredTexts, aValue, 1, 0));
}
std::string ResidentKeyToText(TqirWebAuthnResidentKey aValue) { return EnumText(kPreferredTexts, aValue); }
TqirWebAuthnResidentKey TextToResidentKey(std::string_view aValue) {
  return static_cast<TqirWebAuthnResidentKey>(TextIndex(kPreferredTexts, aValue, 1, 0));
}
std::string AttestationToText(TqirWebAuthnAttestation aValue) { return EnumText(kAttestationTexts, aValue); }
TqirWebAuthnAttestation TextToAttestation(std::string_view aValue) {
  return static_cast<TqirWebAuthnAttestation>(TextIndex(kAttestationTexts, aValue, 1, 0));
}
std::string AttachmentToText(TqirWebAuthnAttachment aValue) { return EnumText(kAttachmentTexts, aValue); }
TqirWebAuthnAttachment TextToAttachment(std::string_view aValue) {
  return static_cast<TqirWebAuthnAttachment>(TextIndex(kAttachmentTexts, aValue, 1, 0));
}
std::string AuthenticationStateToText(TqirWebAuthnAuthenticationState aValue) {
  return EnumText(kAuthStateTexts, aValue);
}
std::string AttestationStatementFormatToText(TqirWebAuthnAttestationStamentFormat aValue) {
  return EnumText(kFormatTexts, aValue);
}
TqirWebAuthnAttestationStamentFormat TextToAttestationStatementFormat(std::string_view aValue) {
  return static_cast<TqirWebAuthnAttestationStamentFormat>(TextIndex(kFormatTexts, aValue, 1, 0));
}
std::string AuthenticatorAttestationTypeToText(TqirWebAuthnAuthenticatorAttestationType aValue) {
  return EnumText(kAAGTexts, aValue);
}
// Searches from entry 0, because the default here is the value after the last text and
// "basic_full" must be told apart from an unknown word.
TqirWebAuthnAuthenticatorAttestationType TextToAuthenticatorAttestationType(std::string_view aValue) {
  return static_cast<TqirWebAuthnAuthenticatorAttestationType>(TextIndex(kAAGTexts, aValue, 0, waunaatNONE));
}

std::string AlgorithmToText(TqirWebAuthnAlgorithm aValue) { return EnumText(kAlgorithmTexts, aValue); }

TqirWebAuthnAlgorithm TextToAlgorithm(std::string_view aValue) {
  // The empty text matches the RS1 entry at index 6 and an unknown text gives 7; both are refused.
  // RS1 can therefore be reached by its COSE number but not by text.
  const size_t i = TextIndex(kAlgorithmTexts, aValue, 0, kAlgorithmTexts.size());
  if (aValue.empty() || i >= waunalgRS1) throw TqirWebAuthnException(kUnknownAlgorithm);
  return static_cast<TqirWebAuthnAlgorithm>(i);
}

// The fallback -1 is not in the table, so COSEToAlgorithm would refuse it.
int AlgorithmToCOSE(TqirWebAuthnAlgorithm aValue) {
  return aValue < kAlgorithmCOSE.size() ? kAlgorithmCOSE[aValue] : -1;
}

TqirWebAuthnAlgorithm COSEToAlgorithm(int64_t aValue) {
  for (size_t i = 0; i < kAlgorithmCOSE.size(); ++i)
    if (kAlgorithmCOSE[i] == aValue) return static_cast<TqirWebAuthnAlgorithm>(i);
  throw TqirWebAuthnException(kUnknownAlgorithm);
}

// ---- JSON member access -------------------------------------------------------

std::string JSONUnescape(std::string_view s) {
  // Bodies come from the JSON reader, whose escapes are checked.
  std::string out;
  return JSONUnescapeString(s, out) ? out : std::string(s);
}

// Leaves aValue untouched when the member is absent, so a caller that ignores the result keeps its
// earlier value. Only strings are unescaped; doing that to an object's text would damage the
// escapes inside its own strings.
bool JSONMemberText(const TqirJSON& aJSON, std::string_view aName, std::string& aValue) {
  const IqirObjectJSON node = aJSON.GetNode(aName);
  if (!node) return false;
  const std::string value = node->GetValue();
  aValue = node->GetJSONType() == qirJSONString ? JSONUnescape(value) : value;
  return true;
}

// ---- Base classes -------------------------------------------------------------------

TqirJSON& TqirWebAuthn_JSON::JSON() {
  // Also makes a new, empty document after ReleaseJSON; references taken before the release are no
  // longer valid.
  if (!FJSON) FJSON = std::make_unique<TqirJSON>();
  return *FJSON;
}

void TqirWebAuthn_JSON::DoReadJSON(std::string_view aValue) {
  JSON().Clear();
  JSON().Read(aValue);
}

TqirCBOR& TqirWebAuthn_CBOR::CBOR() {
  if (!FCBOR) FCBOR = std::make_unique<TqirCBOR>();
  return *FCBOR;
}

// Ignores the text and only installs a fresh decoder, so no leftover bytes of an earlier decode
// remain. References from an earlier CBOR() call become invalid.
void TqirWebAuthn_CBOR::DoReadCBOR(std::string_view) { FCBOR = std::make_unique<TqirCBOR>(); }

// ---- Credential records ---------------------------------------------------------

void TqirWebAuthn_CredentialRecord::Assign(const TqirWebAuthn_CredentialRecord& a) {
  // Copies the data fields but not the JSON document of the base class. A new field has to be
  // added here, in AsJSON and in DoReadJSON, or it is lost when a record is read or stored.
  CredentialType = a.CredentialType;
  CredentialId = a.CredentialId;
  PublicKey = a.PublicKey;
  PublicKeyAlgorithm = a.PublicKeyAlgorithm;
  SignCount = a.SignCount;
  UVInitialized = a.UVInitialized;
  Transports = a.Transports;
  BackupEligible = a.BackupEligible;
  BackupState = a.BackupState;
  AttestationObject = a.AttestationObject;
  AttestationClientDataJSON = a.AttestationClientDataJSON;
  UserId = a.UserId;
  Username = a.Username;
}

std::string TqirWebAuthn_CredentialRecord::AsJSON() {
  // Builds the text in the document that ReadJSON also uses, so what was read last is gone from
  // JSON() afterwards; the fields are not affected.
  TqirJSON& doc = JSON();
  doc.Clear();
  doc.AddPair("CredentialType", CredentialType);
  doc.AddPair("CredentialId", CredentialId);
  doc.AddObject("PublicKey", PublicKey);
  // Stored as the COSE number, not the enum ordinal: waunalgRS256 is written as -257 and mapped
  // back by COSEToAlgorithm on reading.
  doc.AddPair("PublicKeyAlgorithm", static_cast<int32_t>(AlgorithmToCOSE(PublicKeyAlgorithm)));
  // Widened to 64 bits so that counts above 2147483647 stay positive; the reader refuses negative
  // ones.
  doc.AddPair("SignCount", static_cast<int64_t>(SignCount));
  doc.AddPair("UVInitialized", UVInitialized);
  doc.AddPair("Transports", Transports);
  doc.AddPair("BackupEligible", BackupEligible);
  doc.AddPair("BackupState", BackupState);
  doc.AddPair("AttestationObject", AttestationObject);
  doc.AddPair("AttestationClientDataJSON", AttestationClientDataJSON);
  doc.AddPair("UserId", UserId);
  doc.AddPair("UserName", Username);
  return doc.GetText();
}

void TqirWebAuthn_CredentialRecord::DoReadJSON(std::string_view aValue) {
  TqirWebAuthn_JSON::DoReadJSON(aValue);
  const TqirJSON& doc = JSON();
  static constexpr std::string_view kWhat = "Credential record";
  // Members are collected in a temporary record and assigned at the end, so an exception halfway
  // leaves this record's fields as they were. The document behind JSON() has been replaced by
  // then.
  TqirWebAuthn_CredentialRecord r;
  r.CredentialType = RequiredText(doc, "CredentialType", kWhat);
  r.CredentialId = RequiredText(doc, "CredentialId", kWhat);
  r.PublicKey = RequiredText(doc, "PublicKey", kWhat);
  // RequiredText gives text for a member of any type, so a quoted string would pass without this
  // test, yet AsJSON embeds the key as an object.
  if (doc.GetNode("PublicKey")->GetJSONType() != qirJSONObject)
    throw TqirWebAuthnException("Credential record: PublicKey is not an object.");
  r.PublicKeyAlgorithm = COSEToAlgorithm(RequiredInt(doc, "PublicKeyAlgorithm", kWhat));
  const int64_t count = RequiredInt(doc, "SignCount", kWhat);
  // Must come before the cast, which would turn 4294967296 into 0.
  if (count < 0 || count > 0xFFFFFFFFLL) throw TqirWebAuthnException("Credential record: SignCount out of range.");
  r.SignCount = static_cast<uint32_t>(count);
  r.UVInitialized = RequiredBool(doc, "UVInitialized", kWhat);
  r.Transports = RequiredText(doc, "Transports", kWhat);
  r.BackupEligible = RequiredBool(doc, "BackupEligible", kWhat);
  r.BackupState = RequiredBool(doc, "BackupState", kWhat);
  r.AttestationObject = RequiredText(doc, "AttestationObject", kWhat);
  r.AttestationClientDataJSON = RequiredText(doc, "AttestationClientDataJSON", kWhat);
  r.UserId = RequiredText(doc, "UserId", kWhat);
  r.Username = RequiredText(doc, "UserName", kWhat);
  Assign(r);
}

void TqirWebAuthn_CredentialRecords::AddCredentialRecordFromJSON(std::string_view aValue) {
  // The record is parsed in full before the duplicate check, so faulty text throws even when its
  // id is already listed. With a duplicate the first record stays and the new one is freed.
  auto record = std::make_unique<TqirWebAuthn_CredentialRecord>();
  record->ReadJSON(aValue);
  if (GetCredentialRecordFromId(record->CredentialId)) return;
  Items.push_back(std::move(record));
}

TqirWebAuthn_CredentialRecord* TqirWebAuthn_CredentialRecords::GetCredentialRecordFromId(std::string_view aId) const {
  // The returned pointer belongs to the list. It survives further additions, since the vector
  // moves only the owning pointers, but not the removal of that record.
  for (const auto& r : Items)
    if (r->CredentialId == aId) return r.get();
  return nullptr;
}

std::string JoinTransports(const std::vector<std::string>& aValues) {
  std::string out;
  for (const auto& v : aValues) {
    if (!out.empty()) out += ',';
    if (v.find_first_of(" ,\"") != std::string::npos) {
      out += '"';
      for (char c : v) {
        // Doubles a quotation mark inside a quoted entry: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    } else {
      out += v;
    }
  }
  return out;
}

// ---- Authenticator data -------------------------------------------------------------

void TqirWebAuthn_AttestationObject_AuthData_Flags::SetValue(uint8_t v) {
  // The Booleans are copies of the bits in Value and agree with it only when set through here. For
  // example 0x45 sets UserPresent (0x01), UserVerified (0x04) and AttestedCredentialData (0x40).
  Value = v;
  UserPresent = v & kUP;
  RFU1 = v & kRFU1;
  UserVerified = v & kUV;
  BackupEligibility = v & kBE;
  BackupState = v & kBS;
  RFU2 = v & kRFU2;
  AttestedCredentialData = v & kAT;
  ExtensionDataIncluded = v & kED;
}

TqirWebAuthn_CredentialPublicKey_ECC& TqirWebAuthn_CredentialPublicKey::ECC() {
  // An ECC view exists after any call, even for an RSA key, and then has empty coordinates; Kty
  // tells which view was filled.
  if (!FECC) FECC = std::make_unique<TqirWebAuthn_CredentialPublicKey_ECC>();
  return *FECC;
}

TqirWebAuthn_CredentialPublicKey_RSA& TqirWebAuthn_CredentialPublicKey::RSA() {
  if (!FRSA) FRSA = std::make_unique<TqirWebAuthn_CredentialPublicKey_RSA>();
  return *FRSA;
}

void TqirWebAuthn_CredentialPublicKey_ECC::DoReadJSON(std::string_view aValue) {
  TqirWebAuthn_JSON::DoReadJSON(aValue);
  std::string text;
  int64_t crv = 0;
  // COSE curve numbers 1 to 7 equal the enum's ordinals, so 1 is waunalgcP256 and 8 becomes
  // waunalgcUnknown. Absent members do not throw here; the fields keep their values.
  if (JSONMemberText(JSON(), "-1", text) && ParseInt64(text, crv))
    Crv = crv >= 1 && crv <= 7 ? static_cast<TqirWebAuthnAlgorithmCurve>(crv) : waunalgcUnknown;
  JSONMemberText(JSON(), "-2", XCoordinate);
  JSONMemberText(JSON(), "-3", YCoordinate);
}

void TqirWebAuthn_CredentialPublicKey_RSA::DoReadJSON(std::string_view aValue) {
  TqirWebAuthn_JSON::DoReadJSON(aValue);
  // COSE reuses its negative labels per key type: -1 is the modulus here but the curve in an EC2
  // key. That is why each type has its own reader and Kty must be known first.
  JSONMemberText(JSON(), "-1", ModulusN);
  JSONMemberText(JSON(), "-2", PublicExponentE);
}

void TqirWebAuthn_CredentialPublicKey::DoReadJSON(std::string_view aValue) {
  TqirWebAuthn_JSON::DoReadJSON(aValue);
  RawCredentialPublicKey = std::string(aValue);
  static constexpr std::string_view kWhat = "COSE key";
  // Label 1 is the key type and label 3 the algorithm. The algorithm is mapped first, so a number
  // outside the table throws "Unknown Algorithm" whatever the key type is.
  const int64_t kty = RequiredInt(JSON(), "1", kWhat);
  const int64_t alg = RequiredInt(JSON(), "3", kWhat);
  Alg = COSEToAlgorithm(alg);
  Kty = kty >= 1 && kty <= 3 ? static_cast<TqirWebAuthnCOSEKeyType>(kty) : wauncktUnknown;
  switch (Kty) {
    case wauncktEC2:
      ECC().ReadJSON(aValue);
      break;
    case wauncktRSA:
      RSA().ReadJSON(aValue);
      break;
    // An OKP key is accepted with Kty and Alg only; its other members stay in
    // RawCredentialPublicKey.
    case wauncktOKP:
      break;
    default:
      throw TqirWebAuthnException("Invalid CredentialPublicKey.Kty unknown Value.");
  }
}

void TqirWebAuthn_AuthData_Extensions::DoReadJSON(std::string_view aValue) {
  TqirWebAuthn_JSON::DoReadJSON(aValue);
  RawValue = std::string(aValue);
}

TqirWebAuthn_CredentialPublicKey& TqirWebAuthn_AttestationObject_AuthData_Credential_Data::GetCredentialPublicKey() {
  if (!FCredentialPublicKey) FCredentialPublicKey = std::make_unique<TqirWebAuthn_CredentialPublicKey>();
  return *FCredentialPublicKey;
}

TqirWebAuthn_AuthData_Extensions& TqirWebAuthn_AttestationObject_AuthData_Credential_Data::GetExtensions() {
  if (!FExtensions) FExtensions = std::make_unique<TqirWebAuthn_AuthData_Extensions>();
  return *FExtensions;
}

TqirWebAuthn_AttestationObject_AuthData_Credential_Data& TqirWebAuthn_AttestationObject_AuthData::GetCredentialData() {
  if (!FCredentialData) FCredentialData = std::make_unique<TqirWebAuthn_AttestationObject_AuthData_Credential_Data>();
  return *FCredentialData;
}

void TqirWebAuthn_AttestationObject_AuthData::Read(std::string_view aValue) {
  const TBytes bytes = DecodeBase64Url(aValue);
  ReadBytes(bytes);
  // Has to follow ReadBytes, which sets RawValue to its own encoding of the bytes; this keeps the
  // caller's text.
  RawValue = std::string(aValue);
}

void TqirWebAuthn_AttestationObject_AuthData::ReadBytes(ByteSpan aValue) {
  RawValue = EncodeBase64Url(aValue);
  // Drops the credential data of an earlier read, so HasCredentialData() speaks for this input
  // only.
  FCredentialData.reset();
  TqirByteArray data(aValue);
  // The fixed part takes 37 bytes: a 32-byte hash, one flags byte and a 4-byte counter.
  RpIdHash = data.ReadBytes(32);
  Flags.SetValue(data.ReadByte());
  const TBytes count = data.ReadBytes(4);
  // Big-endian: 00 00 01 02 gives 258. The casts keep the shifts unsigned, since a first byte of
  // 0x80 or more would not fit a signed int.
  SignCount = (uint32_t{count[0]} << 24) | (uint32_t{count[1]} << 16) | (uint32_t{count[2]} << 8) | count[3];
  TBytes rest;
  if (data.HasData() && Flags.AttestedCredentialData) {
    auto& cd = GetCredentialData();
    cd.Aaguid = data.ReadBytes(16);
    const TBytes len = data.ReadBytes(2);
    // Also big-endian: 00 40 announces a credential id of 64 bytes.
    cd.CredentialIdLength = (len[0] << 8) | len[1];
    cd.CredentialId = data.ReadBytes(cd.CredentialIdLength);
    cd.ReadCBOR("");
    // The key carries no length of its own. The decoder gets everything that is left, takes one
    // CBOR item as the key and hands back the remainder, which can only be extensions.
    const TBytes key_bytes = data.ReadRemainingBytes();
    const std::string key = cd.CBOR().Decode(key_bytes);
    cd.GetCredentialPublicKey().ReadJSON(key);
    rest = cd.CBOR().RemainingBytes();
  } else {
    rest = data.ReadRemainingBytes();
  }
  // The ED flag and the remaining bytes must agree in both directions: a set flag needs bytes, and
  // bytes need the flag.
  if (Flags.ExtensionDataIncluded && rest.empty())
    throw TqirWebAuthnException("Authenticator data: the ED flag is set but no extensions follow.");
  if (!rest.empty()) {
    if (!Flags.ExtensionDataIncluded)
      throw TqirWebAuthnException("Authenticator data: bytes left after the attested credential data.");
    // The top three bits of a CBOR item's first byte are its major type, and 5 is a map: 0xA1 >> 5
    // is 5, while an array such as 0x81 gives 4.
    if ((rest[0] >> 5) != 5) throw TqirWebAuthnException("Authenticator data: the extensions are not a map.");
    TqirCBOR ext;
    const std::string text = ext.Decode(rest);
    if (!ext.RemainingBytes().empty())
      throw TqirWebAuthnException("Authenticator data: bytes left after the extensions.");
    // Extensions are kept in the credential data object, which is created here if there was no
    // attested credential. HasCredentialData() is then true with an empty CredentialId, so the AT
    // flag tells the two cases apart.
    auto& cd = GetCredentialData();
    cd.GetExtensions().ReadJSON(text);
    cd.HasExtensions = true;
  }
}

// ---- Attestation object -------------------------------------------------------------

TqirWebAuthn_AttestationObject_AttSmt& TqirWebAuthn_AttestationObject::GetAttStmt() {
  if (!FAttStmt) FAttStmt = std::make_unique<TqirWebAuthn_AttestationObject_AttSmt>();
  return *FAttStmt;
}

TqirWebAuthn_AttestationObject_AuthData& TqirWebAuthn_AttestationObject::GetAuthData() {
  if (!FAuthData) FAuthData = std::make_unique<TqirWebAuthn_AttestationObject_AuthData>();
  return *FAuthData;
}

void TqirWebAuthn_AttestationObject::ReadAttestation(std::string_view aValue) {
  // RawValue is the text the format views are read from, and ReadJSON forgets views of an earlier
  // statement, so both steps belong together.
  GetAttStmt().RawValue = std::string(aValue);
  GetAttStmt().ReadJSON(aValue);
}

void TqirWebAuthn_AttestationObject::DoReadCBOR(std::string_view aValue) {
  TqirWebAuthn_CBOR::DoReadCBOR(aValue);
  TqirJSON doc;
  doc.Read(CBOR().Decode(aValue));
  static constexpr std::string_view kWhat = "Attestation object";
  // The three members are fetched before the nested readers run, so an object lacking one throws
  // before the statement or the authenticator data is changed. Fmt is kept as received; an unknown
  // format is not refused at this point.
  Fmt = RequiredText(doc, "fmt", kWhat);
  const std::string att_stmt = RequiredText(doc, "attStmt", kWhat);
  const std::string auth_data = RequiredText(doc, "authData", kWhat);
  ReadAttestation(att_stmt);
  GetAuthData().Read(auth_data);
}

}  // namespace qir
