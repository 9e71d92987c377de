/*
 * Turns attestation statements, and the TPM structures inside them, into typed fields; it parses
 * but verifies no signature or certificate. The statement object keeps its JSON text, and an
 * accessor such as TPM() parses that text on first use into the view for one format. Each view
 * reads its base class first, so x5c, sig and alg are filled before the fields that build on them.
 * TPM data is decoded from base64url and read through one moving cursor, so the reads must stay in
 * wire order.
 */
#include <charconv>

#include "websockets/auth/qirSSL_ASN1.h"
#include "websockets/auth/qirWebAuthn_Classes.h"
#include "websockets/auth/qirWebAuthn_Errors.h"
#include "websockets/auth/qirWebAuthn_TPM.h"

namespace qir {

namespace {

// Each element of an array member as text; absent or not an array: empty.
std::vector<std::string> StringList(const TqirJSON& aJSON, std::string_view aName) {
  std::vector<std::string> out;
  const IqirObjectJSON node = aJSON.GetNode(aName);
  if (!node || node->GetJSONType() != qirJSONList) return out;
  const IqirJSON list = node->GetJSONObject();
  for (int i = 0; i < list->GetCount(); ++i) {
    const IqirObjectJSON item = list->GetItem(i);
    const std::string v = item->GetValue();
    // Only strings carry JSON escapes; other kinds keep the text that GetValue gives.
    out.push_back(item->GetJSONType() == qirJSONString ? JSONUnescape(v) : v);
  }
  return out;
}

std::string RequiredMember(const TqirJSON& aJSON, std::string_view aName, std::string_view aWhat) {
  std::string v;
  if (!JSONMemberText(aJSON, aName, v))
    throw TqirWebAuthnException(std::string(aWhat) + ": member \"" + std::string(aName) + "\" is missing.");
  return v;
}

TBytes PEMOf(const std::string& aBase64Url) {
  // A missing certificate thus gives an empty result, not a PEM frame around nothing.
  if (aBase64Url.empty()) return {};
  return DERToPEM(DecodeBase64Url(aBase64Url));
}

// TPM numbers are big-endian: bytes 01 2C give 256 + 44 = 300. The indexing relies on ReadBytes
// never returning fewer bytes than asked for, as it does in ReadU32.
uint16_t ReadU16(TqirByteArray& d) {
  const TBytes b = d.ReadBytes(2);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t ReadU32(TqirByteArray& d) {
  const TBytes b = d.ReadBytes(4);
  // Each byte is widened before its shift, because a byte promotes to signed int and 0x80 shifted
  // by 24 would not fit.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

uint64_t ReadU64(TqirByteArray& d) {
  // Read in a statement of its own: the order of two calls within one expression is not fixed, and
  // the halves could be swapped.
  const uint64_t hi = ReadU32(d);
  return (hi << 32) | ReadU32(d);
}

// A 16-bit size, then that many bytes (refused when fewer are left).
TBytes ReadSized(TqirByteArray& d, std::string_view aField, uint16_t& aSize) {
  aSize = ReadU16(d);
  // Tested before reading so that the error names the field and both numbers, such as 32 claimed
  // with 20 left.
  if (aSize > d.Remaining()) throw WebAuthnInvalidLength(aField, aSize, static_cast<int64_t>(d.Remaining()));
  return d.ReadBytes(aSize);
}

// The TPM's null algorithm. The symmetric, scheme and KDF mappers below know only this value;
// others become Unknown, which the public area reader refuses.
constexpr uint16_t kTpmAlgNull = 0x0010;

// The whole text must be one integer that fits: "-7" passes, while "1.5" stops at the dot and
// fails, as do empty and overflowing text.
bool ParseInt64(std::string_view aText, int64_t& aValue) {
  if (aText.empty()) return false;
  const auto [ptr, ec] = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
  return ec == std::errc() && ptr == aText.data() + aText.size();
}

}  // namespace

// ---- TPM identifiers ------------------------------------------------------------------

TqirWebAuthnTpmAlgPublic TpmAlgPublicFromWire(uint16_t aValue) {
  return aValue == 0x0001 ? wauntapRSA : aValue == 0x0023 ? wauntapECC : wauntapUnknown;
}

// An unlisted id gives wauntaihUnknown without an exception, and the readers below store it as it
// is. Code that needs the hash must test for that value.
TqirWebAuthnTpmAlgIdHash TpmAlgIdHashFromWire(uint16_t aValue) {
  switch (aValue) {
    case 0x0004:
      return wauntaihSHA1;
    case 0x000B:
      return wauntaihSHA256;
    case 0x000C:
      return wauntaihSHA384;
    case 0x000D:
      return wauntaihSHA512;
    default:
      return wauntaihUnknown;
  }
}

TqirWebAuthnTpmiAlgSymObject TpmiAlgSymObjectFromWire(uint16_t aValue) {
  return aValue == kTpmAlgNull ? wautasoTpmAlgNull : wautasoUnknown;
}
TqirWebAuthnTpmiAlgRsaScheme TpmiAlgRsaSchemeFromWire(uint16_t aValue) {
  return aValue == kTpmAlgNull ? wautarsTpmAlgNull : wautarsUnknown;
}
TqirWebAuthnTpmiAlgEccScheme TpmiAlgEccSchemeFromWire(uint16_t aValue) {
  return aValue == kTpmAlgNull ? wautaesTpmAlgNull : wautaesUnknown;
}
TqirWebAuthnTpmiAlgKdf TpmiAlgKdfFromWire(uint16_t aValue) {
  return aValue == kTpmAlgNull ? wautakTpmAlgNull : wautakUnknown;
}

TqirWebAuthnTpmiEccCurve TpmiEccCurveFromWire(uint16_t aValue) {
  switch (aValue) {
    case 0x0003:
      return wautecTpmEccNistP256;
    case 0x0004:
      return wautecTpmEccNistP384;
    case 0x0005:
      return wautecTpmEccNistP512;
    default:
      return wautecUnknown;
  }
}

TqirWebAuthnTpmObjectAttributes TpmObjectAttributesFromWire(uint32_t aValue) {
  // Entry i is the wire bit that becomes output bit i, which closes the gaps left by reserved
  // bits. For example 0x00040072 has bits 1, 4, 5, 6 and 18 set, which are entries 0, 2, 3, 4 and
  // 10, giving 0x41D. Changing the order renumbers the flags; wire bits not listed are dropped.
  static constexpr int kBits[] = {1, 2, 4, 5, 6, 7, 10, 11, 16, 17, 18, 19};
  TqirWebAuthnTpmObjectAttributes out = 0;
  for (int i = 0; i < 12; ++i)
    if ((aValue >> kBits[i]) & 1u) out |= static_cast<TqirWebAuthnTpmObjectAttributes>(1u << i);
  return out;
}

// ---- Statement classes ----------------------------------------------------------------------

void TqirWebAuthn_AttestationObject_AttSmt_Base::DoReadJSON(std::string_view aValue) {
  TqirWebAuthn_JSON::DoReadJSON(aValue);
  x5c = StringList(JSON(), "x5c");
}

TBytes TqirWebAuthn_AttestationObject_AttSmt_Base::GetAttestnCert_AsDER() const {
  return DecodeBase64Url(GetAttestnCert());
}

TBytes TqirWebAuthn_AttestationObject_AttSmt_Base::GetAttestnCert_AsPEM() const { return PEMOf(GetAttestnCert()); }

void TqirWebAuthn_AttestationObject_AttSmt_Sig::DoReadJSON(std::string_view aValue) {
  TqirWebAuthn_AttestationObject_AttSmt_Base::DoReadJSON(aValue);
  // Cleared first so that a second read cannot keep an old signature. A missing sig is no error
  // here, since the result of the lookup is ignored.
  Sig.clear();
  JSONMemberText(JSON(), "sig", Sig);
}

void TqirWebAuthn_AttestationObject_AttSmt_SigAlg::DoReadJSON(std::string_view aValue) {
  TqirWebAuthn_AttestationObject_AttSmt_Sig::DoReadJSON(aValue);
  std::string v;
  HasAlg = JSONMemberText(JSON(), "alg", v);
  // Only a placeholder when alg is absent, so check HasAlg before using Alg.
  Alg = waunalgES256;
  if (!HasAlg) return;
  int64_t n = 0;
  // The member must be a JSON number and an integer: -7 is accepted and mapped to ES256, but the
  // string "-7" is refused.
  if (JSON().GetNode("alg")->GetJSONType() != qirJSONNumber || !ParseInt64(v, n))
    throw TqirWebAuthnException("Unknown Algorithm");
  Alg = COSEToAlgorithm(n);
}

void TqirWebAuthn_AttestationObject_AttSmt_Apple::DoReadJSON(std::string_view aValue) {
  TqirWebAuthn_AttestationObject_AttSmt_Base::DoReadJSON(aValue);
  // The second certificate is taken as the issuer; with fewer than two the field is empty, and
  // further ones stay in x5c only.
  CACert = x5c.size() >= 2 ? x5c[1] : std::string();
}

TBytes TqirWebAuthn_AttestationObject_AttSmt_Apple::GetCACert_AsPEM() const { return PEMOf(CACert); }

void TqirWebAuthn_AttestationObject_AttSmt_TPM::DoReadJSON(std::string_view aValue) {
  TqirWebAuthn_AttestationObject_AttSmt_SigAlg::DoReadJSON(aValue);
  static constexpr std::string_view kWhat = "TPM attestation statement";
  AikCert = x5c.empty() ? std::string() : x5c[0];
  CACert = x5c.size() >= 2 ? x5c[1] : std::string();
  // From here on a missing member throws, unlike sig and alg, which may be absent at this level.
  Ver = RequiredMember(JSON(), "ver", kWhat);
  CertInfo = RequiredMember(JSON(), "certInfo", kWhat);
  // The public area is decoded at once, so a malformed one fails the whole statement. CertInfo
  // stays base64url text until a caller reads it.
  FPubArea.Read(RequiredMember(JSON(), "pubArea", kWhat));
}

TBytes TqirWebAuthn_AttestationObject_AttSmt_TPM::GetAIkCert_AsPEM() const { return PEMOf(AikCert); }

TqirWebAuthn_AttestationObject_AttSmt::TqirWebAuthn_AttestationObject_AttSmt() = default;
TqirWebAuthn_AttestationObject_AttSmt::~TqirWebAuthn_AttestationObject_AttSmt() = default;

void TqirWebAuthn_AttestationObject_AttSmt::DoReadJSON(std::string_view aValue) {
  TqirWebAuthn_Request::DoReadJSON(aValue);
  // The views were parsed from the earlier text and must be rebuilt on next use. References handed
  // out by the accessors are invalid after this.
  FPacked.reset();
  FTPM.reset();
  FAndroidKey.reset();
  FFidoU2F.reset();
  FApple.reset();
}

namespace {
// Parses once and caches. The slot is filled only after ReadJSON succeeds, so a failed parse
// leaves no half-read view and the next call tries again. There is no lock, so calls on one object
// must not overlap.
template <class T>
T& View(std::unique_ptr<T>& aSlot, const std::string& aText) {
  if (!aSlot) {
    auto v = std::make_unique<T>();
    // Empty text is read as an empty object: optional members stay empty, while the TPM view
    // throws for its required ones.
    v->ReadJSON(aText.empty() ? std::string_view("{}") : std::string_view(aText));
    aSlot = std::move(v);
  }
  return *aSlot;
}
}  // namespace

TqirWebAuthn_AttestationObject_AttSmt_Packed& TqirWebAuthn_AttestationObject_AttSmt::_Packed() {
  return View(FPacked, RawValue);
}
TqirWebAuthn_AttestationObject_AttSmt_TPM& TqirWebAuthn_AttestationObject_AttSmt::TPM() { return View(FTPM, RawValue); }
TqirWebAuthn_AttestationObject_AttSmt_AndroidKey& TqirWebAuthn_AttestationObject_AttSmt::AndroidKey() {
  return View(FAndroidKey, RawValue);
}
TqirWebAuthn_AttestationObject_AttSmt_FidoU2F& TqirWebAuthn_AttestationObject_AttSmt::FidoU2F() {
  return View(FFidoU2F, RawValue);
}
TqirWebAuthn_AttestationObject_AttSmt_Apple& TqirWebAuthn_AttestationObject_AttSmt::Apple() {
  return View(FApple, RawValue);
}

// ---- TPM structures ---------------------------------------------------------------------------

void TqirWebAuthn_AttestationObject_AttSmt_TPM_PubArea::Read(std::string_view aValue) {
  // Keeps the encoded text; calling ReadBytes directly leaves RawValue as it was.
  RawValue = std::string(aValue);
  ReadBytes(DecodeBase64Url(aValue));
}

void TqirWebAuthn_AttestationObject_AttSmt_TPM_PubArea::ReadBytes(ByteSpan aValue) {
  TqirByteArray d(aValue);
  AlgPublic = TpmAlgPublicFromWire(ReadU16(d));
  AlgIdHash = TpmAlgIdHashFromWire(ReadU16(d));
  ObjectAttributes = TpmObjectAttributesFromWire(ReadU32(d));
  // Only the size is kept, but the bytes must be consumed to reach the parameters: a 32-byte
  // policy moves the cursor by 34.
  TBytes policy = ReadSized(d, "AuthPolicySize", AuthPolicySize);
  // The layout of the rest depends on the key type, so reading stops here. PublicParams and Unique
  // are then not filled, and callers must check AlgPublic before using them.
  if (AlgPublic == wauntapUnknown) return;

  const bool restricted = HasTpmAttribute(ObjectAttributes, wauntoaRestricted);
  const bool decrypt = HasTpmAttribute(ObjectAttributes, wauntoaDecrypt);
  // Applies to both key types, and comes before the parameters are read.
  if (restricted && decrypt) throw WebAuthnInvalidValue("wauntoaRestricted, wauntoaDecrypt");
  if (AlgPublic == wauntapRSA) {
    auto& p = PublicParams.RSA;
    p.SymmetricAlgorithm = TpmiAlgSymObjectFromWire(ReadU16(d));
    if (p.SymmetricAlgorithm != wautasoTpmAlgNull)
      throw WebAuthnInvalidExpected("SymmetricAlgorithm", "wautasoUnknown", "wautasoTpmAlgNull");
    const bool sign = HasTpmAttribute(ObjectAttributes, wauntoaSignEncrypt);
    // An RSA key must be unrestricted and able to sign or decrypt. Sign alone passes; restricted
    // with sign throws, and so does a key with neither use.
    if (restricted || !(sign || decrypt))
      throw WebAuthnInvalidValue("UnrestrictedSigningKey or UnrestrictedDecryptionKey");
    p.Scheme = TpmiAlgRsaSchemeFromWire(ReadU16(d));
    if (p.Scheme != wautarsTpmAlgNull) throw WebAuthnInvalidExpected("Scheme", "wautarsUnknown", "wautarsTpmAlgNull");
    p.KeyBits = ReadU16(d);
    p.Exponent = ReadU32(d);
    // Zero is the TPM's short form for the default exponent, 2^16 + 1, so later code sees the real
    // number.
    if (p.Exponent == 0) p.Exponent = 65537;
    auto& u = Unique.RSA;
    u.Buffer = ReadSized(d, "Unique.RSA.Size", u.Size);
    if (u.Size == 0) throw WebAuthnInvalidValue("Size = 0");
  } else {
    auto& p = PublicParams.ECC;
    p.SymmetricAlgorithm = TpmiAlgSymObjectFromWire(ReadU16(d));
    if (p.SymmetricAlgorithm != wautasoTpmAlgNull)
      throw WebAuthnInvalidExpected("SymmetricAlgorithm", "wautasoUnknown", "wautasoTpmAlgNull");
    p.Scheme = TpmiAlgEccSchemeFromWire(ReadU16(d));
    if (p.Scheme != wautaesTpmAlgNull) throw WebAuthnInvalidExpected("Scheme", "wautaesUnknown", "wautaesTpmAlgNull");
    p.CurveId = TpmiEccCurveFromWire(ReadU16(d));
    // Unlike an unknown hash, an unknown curve is refused at once.
    if (p.CurveId == wautecUnknown)
      throw WebAuthnInvalidExpected("CurveId", "wautecUnknown",
                                    "[wautecTpmEccNistP256,wautecTpmEccNistP384,wautecTpmEccNistP521]");
    p.KdfScheme = TpmiAlgKdfFromWire(ReadU16(d));
    if (p.KdfScheme != wautakTpmAlgNull)
      throw WebAuthnInvalidExpected("KdfScheme", "wautakUnknown", "wautakTpmAlgNull");
    auto& u = Unique.ECC;
    // Each coordinate has its own size prefix, and X comes first on the wire. An empty coordinate
    // is refused, as is an empty RSA modulus above.
    u.XBuffer = ReadSized(d, "Unique.ECC.XSize", u.XSize);
    if (u.XSize == 0) throw WebAuthnInvalidValue("XSize = 0");
    u.YBuffer = ReadSized(d, "Unique.ECC.YSize", u.YSize);
    if (u.YSize == 0) throw WebAuthnInvalidValue("YSize = 0");
  }
}

// Size selects the form: 0 is no name, 4 is a handle, and more is a two-byte hash id followed by
// the digest. A SHA-256 name has size 34, so 32 digest bytes are read. Sizes 1 to 3 fit no form
// and throw.
void TqirWebAuthn_AttSmt_TPM_Tpm2BName::Read(TqirByteArray& aData) {
  Size = ReadU16(aData);
  // Both are reset so that a reused object does not show the handle or digest of an earlier read.
  Handle = 0;
  Digest = {};
  if (Size == 0) return;
  if (Size < 4) throw WebAuthnInvalidLength("Tpm2BName.Size", Size, 4);
  if (Size == 4) {
    Handle = ReadU32(aData);
    return;
  }
  // Checks the full length before either part is read. Size is above 4 here, so Size - 2 cannot
  // drop below zero.
  aData.ValidateRead(Size);
  Digest.HashAlg = TpmAlgIdHashFromWire(ReadU16(aData));
  Digest.Digest = aData.ReadBytes(Size - 2);
}

// Takes 17 bytes: 8 for the clock, 4 for each counter and 1 for the flag.
void TqirWebAuthn_AttSmt_TPM_ClockInfo::Read(TqirByteArray& aData) {
  Clock = ReadU64(aData);
  ResetCount = ReadU32(aData);
  RestartCount = ReadU32(aData);
  const uint8_t safe = aData.ReadByte();
  // The flag is a strict yes or no: values other than 0 and 1 are refused, not taken as true.
  if (safe > 1) throw WebAuthnInvalidValue("ClockInfo.Safe");
  Safe = safe == 1;
}

void TqirWebAuthn_AttSmt_TPM_CertInfo::Read(std::string_view aValue) { ReadBytes(DecodeBase64Url(aValue)); }

// Magic and _Type are stored as read, with no test of their values here. With empty names and no
// extra data the structure takes 39 bytes: 4 + 2 + 2 + 2 + 17 + 8 + 2 + 2.
void TqirWebAuthn_AttSmt_TPM_CertInfo::ReadBytes(ByteSpan aValue) {
  TqirByteArray d(aValue);
  Magic = ReadU32(d);
  _Type = ReadU16(d);
  Tpm2BName.Read(d);
  uint16_t size = 0;
  ExtraData = ReadSized(d, "CertInfo.ExtraData", size);
  ClockInfo.Read(d);
  FirmwareVersion = ReadU64(d);
  AttestedName.Read(d);
  AttestedQualifiedName.Read(d);
  // The structure must fill the buffer exactly; leftover bytes mean the sizes and the data
  // disagree.
  if (d.Remaining() != 0) throw WebAuthnInvalidExpected("CertInfo.Remaining", std::to_string(d.Remaining()), "0");
}

}  // namespace qir
