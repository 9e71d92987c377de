/*
 * Checks WebAuthn attestation statements in five formats and then decides whether the attestation
 * is trusted. Each format check ties the statement to the credential key and to this
 * registration's client data hash, and throws on the first mismatch; a normal return means
 * acceptance. The metadata step turns the authenticator's AAGUID into attestation types and root
 * certificates stored in the result. The trust step reads those fields, so it has to run after the
 * metadata step.
 */
#include "websockets/auth/qirWebAuthn_Attestation.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "websockets/auth/qirWebAuthn_Errors.h"
#include "websockets/auth/qirWebAuthn_Helpers.h"
#include "websockets/auth/qirWebAuthn_MDS.h"
#include "websockets/auth/qirWebAuthn_Server.h"
#include "websockets/auth/qirWebAuthn_TPM.h"

namespace qir {

namespace {

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

TBytes Concat(const TBytes& a, const TBytes& b) {
  TBytes out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Builds the exception without throwing it, so the throw stays visible at the call.
TqirWebAuthnException ErrorInMethod(std::string_view aMethod) {
  return TqirWebAuthnException("Error in method " + std::string(aMethod) + ".");
}

// Returns a copy, so the bytes stay valid after the certificate that owns the extension is freed.
// A missing or empty value gives an empty result, which callers test for.
TBytes ExtensionData(X509_EXTENSION* aExt) {
  const ASN1_OCTET_STRING* s = X509_EXTENSION_get_data(aExt);
  if (s == nullptr || ASN1_STRING_length(s) <= 0) return {};
  const unsigned char* p = ASN1_STRING_get0_data(s);
  return TBytes(p, p + ASN1_STRING_length(s));
}

// data := authenticator data followed by the client data hash.
TBytes SignedData(TqirWebAuthn_AttestationObject& aObject, const TqirWebAuthn_AuthenticatorResponse& aResponse) {
  return Concat(aObject.GetAuthData().GetAsBytes(), aResponse.GetHashClientDataJSON());
}

// ES256, ES384 and ES512 only; then the signature against the certificate.
void VerifyECDSACertificateSignature(TqirWebAuthnAlgorithm aAlg, ByteSpan aPEM, ByteSpan aData, ByteSpan aSig) {
  if (aAlg != waunalgES256 && aAlg != waunalgES384 && aAlg != waunalgES512)
    throw TqirWebAuthnException("The Algorithm: " + AlgorithmToText(aAlg) + " is not Supported.");
  if (!VerifySignatureWithCertificate(aAlg, aPEM, aData, aSig)) throw TqirWebAuthnException("Invalid Signature.");
}

// The extension is optional, so an empty text passes. Both sides are upper-case hex, which makes a
// plain text comparison enough.
void CheckAAGUIDMatches(const std::string& aExtension, TqirWebAuthn_AttestationObject& aObject) {
  if (aExtension.empty()) return;
  const std::string aaguid = Upper(aObject.GetAuthData().GetCredentialData().GetAaguidAsHex());
  if (aExtension != aaguid)
    throw WebAuthnInvalidExpected("id-fidogen-ce-aaguid not matches aaguid", aaguid, aExtension);
}

// Decodes the content of a DER object identifier, seven bits per byte with the high bit meaning
// that more follow. The bytes 67 81 05 02 01 give 2.23.133.2.1: 0x67 is 103, split into 2 and 103
// - 80 = 23, and 81 05 is 1 * 128 + 5 = 133.
std::string OIDText(ByteSpan aData) {
  std::string out;
  uint64_t v = 0;
  bool first = true;
  for (size_t i = 0; i < aData.size(); ++i) {
    // Shifting a larger value would lose its top bits and could turn one identifier into another.
    // The empty result matches none of the identifiers compared later.
    if (v > (UINT64_MAX >> 7)) return {};
    v = (v << 7) | (aData[i] & 0x7F);
    if (aData[i] & 0x80) continue;
    if (first) {
      // The first number packs two components as 40 * a + b. The first component is 0 or 1 below
      // 80 and 2 from there on, where b may exceed 39.
      const uint64_t a = v < 80 ? v / 40 : 2;
      out = std::to_string(a) + "." + std::to_string(v - a * 40);
      first = false;
    } else {
      out += "." + std::to_string(v);
    }
    v = 0;
  }
  return out;
}

}  // namespace

// ---- Certificate routines ------------------------------------------------------------------

std::string GetAAGUIDExtension(X509* aCert) {
  // Looks up the AAGUID extension of the certificate. Absence gives an empty text, which is
  // acceptable to callers, while a present extension of the wrong length throws.
  X509_EXTENSION* ext = GetX509ExtensionByOID(aCert, "1.3.6.1.4.1.45724.1.1.4");
  if (ext == nullptr) return {};
  TBytes data = ExtensionData(ext);
  // The value is itself a DER octet string, so its two header bytes, tag and length, go first: 18
  // bytes become the 16 of the AAGUID.
  if (data.size() > 2) data.erase(data.begin(), data.begin() + 2);
  if (data.size() != 16) throw WebAuthnInvalidLength("id-fidogen-ce-aaguid", static_cast<int64_t>(data.size()), 16);
  return Upper(BytesToHex(data));
}

// An attestation certificate must not be a CA certificate. A missing extension passes, since a
// certificate is then not marked as a CA.
void CheckBasicConstraints(X509* aCert) {
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(aCert, NID_basic_constraints, nullptr, nullptr));
  if (bc == nullptr) return;
  // The flag is copied out first so that the structure can be freed before the throw, which would
  // otherwise leak it.
  const bool ca = bc->ca != 0;
  ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(bc), ASN1_ITEM_rptr(BASIC_CONSTRAINTS));
  if (ca) throw WebAuthnInvalidExpected("Basic Extension", "true", "false");
}

// From "/C=US/O=Example/OU=Unit" the key "O" gives "Example". Searching with the slash and the
// equals sign keeps "O" from matching inside "OU=". A missing key gives an empty text, the same as
// an empty value.
std::string GetSubjectComponent(std::string_view aOneLine, std::string_view aKey) {
  const std::string key = "/" + std::string(aKey) + "=";
  const size_t at = aOneLine.find(key);
  if (at == std::string_view::npos) return {};
  const size_t from = at + key.size();
  const size_t to = aOneLine.find('/', from);
  return std::string(aOneLine.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
}

// Gives the slash-separated form that GetSubjectComponent searches. The buffer bounds the text to
// 1023 characters plus the terminator.
std::string SubjectOneLine(X509* aCert) {
  char buf[1024];
  if (X509_NAME_oneline(X509_get_subject_name(aCert), buf, sizeof buf) == nullptr) return {};
  return buf;
}

void ValidateCredentialPubKeyEqualsCertPubKey(ByteSpan aCertificatePEM, TqirWebAuthnAlgorithm aAlgorithm,
                                              std::string_view aCOSEKey) {
  bool equal = false;
  try {
    // Any failure while reading either key counts as a mismatch, so callers see one kind of error
    // for unequal and unreadable keys.
    equal = CertificateKeyEqualsCOSEKey(aAlgorithm, aCOSEKey, aCertificatePEM);
  } catch (const std::exception&) {
    equal = false;
  }
  if (!equal) throw ErrorInMethod("ValidateCredentialPubKeyEqualsCertPubKey");
}

// ---- TPM subject alternative name --------------------------------------------------------------

void TqirWebAuthn_AttSmt_TPM_SubjectAlternativeName::Read(X509* aCert) {
  // Values from an earlier certificate must not survive when this one has no such extension; an
  // empty Manufacturer then fails ValidateManufacturer.
  Manufacturer.clear();
  Model.clear();
  Version.clear();
  X509_EXTENSION* ext = GetX509ExtensionByOID(aCert, "2.5.29.17");
  if (ext != nullptr) ReadBytes(ExtensionData(ext));
}

// Walks the DER data in one flat loop without recursion. Containers are entered by continuing at
// their content, other elements are skipped by their length, and the last identifier seen tells
// which field the next UTF-8 string fills.
void TqirWebAuthn_AttSmt_TPM_SubjectAlternativeName::ReadBytes(ByteSpan aData) {
  std::string oid;
  size_t pos = 0;
  const size_t n = aData.size();
  while (pos < n) {
    const uint8_t tag = aData[pos++];
    if (pos >= n) break;  // a tag byte with nothing after it
    size_t len = aData[pos++];
    if (len & 0x80) {
      // A set high bit means that the low bits count the length bytes that follow: 82 01 00 is two
      // bytes with the value 256. A count of zero would be the indefinite form, which DER forbids,
      // and more than four is refused as well.
      const size_t count = len & 0x7F;
      if (count == 0 || count > 4 || count > n - pos)
        throw WebAuthnInvalidLength("SubjectAlternativeName.Length", static_cast<int64_t>(count),
                                    static_cast<int64_t>(n - pos));
      len = 0;
      for (size_t i = 0; i < count; ++i) len = (len << 8) | aData[pos++];
    }
    // Comparing with the bytes left, instead of adding to pos, cannot overflow, and it guarantees
    // that the subspan below stays inside the data.
    if (len > n - pos)
      throw WebAuthnInvalidLength("SubjectAlternativeName", static_cast<int64_t>(len), static_cast<int64_t>(n - pos));
    const ByteSpan content = aData.subspan(pos, len);
    switch (tag) {
      // These are a sequence, a set and the directory name choice of a general name. The continue
      // belongs to the loop and skips the step over the content, so pos stays at the first inner
      // byte.
      case 0x30:
      case 0x31:
      case 0xA4:
        continue;  // walk the content next
      case 0x06:
        oid = OIDText(content);
        break;
      case 0x0C: {
        const std::string text(content.begin(), content.end());
        if (oid == "2.23.133.2.1")
          Manufacturer = text;
        else if (oid == "2.23.133.2.2")
          Model = text;
        else if (oid == "2.23.133.2.3")
          Version = text;
        // An identifier applies to one string. Without this reset a later string with no
        // identifier of its own would overwrite the field.
        oid.clear();
        break;
      }
      default:
        break;
    }
    pos += len;
  }
}

bool TqirWebAuthn_AttSmt_TPM_SubjectAlternativeName::ValidateManufacturer() const {
  // The declared size has to equal the number of entries. A larger size would leave empty entries
  // at the end, and an empty Manufacturer would then be found. The match is exact, including the
  // prefix and the case of the hex digits.
  static constexpr std::array<std::string_view, 26> kVendors = {
      "id:414D4400", "id:414E5400", "id:41544D4C", "id:4252434D", "id:4353434F", "id:464C5953", "id:524F4343",
      "id:474F4F47", "id:48504900", "id:48504500", "id:48495349", "id:49424D00", "id:49465800", "id:494E5443",
      "id:4C454E00", "id:4D534654", "id:4E534D20", "id:4E545A00", "id:4E544300", "id:51434F4D", "id:534D534E",
      "id:534E5300", "id:534D5343", "id:53544D20", "id:54584E00", "id:57454300"};
  return std::find(kVendors.begin(), kVendors.end(), Manufacturer) != kVendors.end();
}

// ---- Format checks -----------------------------------------------------------------------------

void TqirWebAuthn_Server::DoValidateAttestationPacked(const Options&, const AttResponse& aResponse,
                                                      AttObj& aAttestationObject) {
  auto& stmt = aAttestationObject.GetAttStmt()._Packed();
  const auto& key = aAttestationObject.GetAuthData().GetCredentialData().GetCredentialPublicKey();
  const TBytes data = SignedData(aAttestationObject, aResponse);
  // With a certificate, its key has made the signature and the certificate itself must meet the
  // packed rules. Without one this is self attestation, and the credential's own key must have
  // signed.
  if (!stmt.GetAttestnCert().empty()) {
    const TBytes pem = stmt.GetAttestnCert_AsPEM();
    VerifyECDSACertificateSignature(stmt.Alg, pem, data, stmt.GetSig_AsBytes());
    X509Ptr cert = PEMToX509(pem);
    if (!cert) return;
    const long version = X509_get_version(cert.get());
    // The encoded version number starts at zero, so 2 means an X.509 version 3 certificate.
    if (version != 2) throw WebAuthnInvalidExpected("Attestation_Packed.Certificate", std::to_string(version), "2");
    const std::string subject = SubjectOneLine(cert.get());
    // These three components may hold any text but must be present; OU below has one fixed value.
    for (const char* k : {"C", "O", "CN"}) {
      const std::string v = GetSubjectComponent(subject, k);
      if (v.empty())
        throw WebAuthnInvalidExpected(std::string("Attestation_Packed.Certificate.Subject.") + k, v, "not_empty");
    }
    const std::string ou = GetSubjectComponent(subject, "OU");
    if (ou != "Authenticator Attestation")
      throw WebAuthnInvalidExpected("Attestation_Packed.Certificate.Subject.OU", ou, "Authenticator Attestation");
    const std::string aaguid = GetAAGUIDExtension(cert.get());
    CheckBasicConstraints(cert.get());
    CheckAAGUIDMatches(aaguid, aAttestationObject);
    return;
  }
  // HasAlg goes first because Alg means nothing when the statement had none. The statement must
  // then name the same algorithm as the credential key, as that key verifies the signature.
  if (!stmt.HasAlg || key.Alg != stmt.Alg)
    throw WebAuthnInvalidExpected("CredentialPublicKey.Alg not matches Packed.Alg", AlgorithmToText(key.Alg),
                                  stmt.HasAlg ? AlgorithmToText(stmt.Alg) : std::string());
  // The COSE key check takes a digest, so the data is hashed here, whereas the certificate check
  // above receives the data itself.
  const TBytes digest = HashByAlgorithm(stmt.Alg, data);
  if (!VerifySignatureWithCOSEKey(stmt.Alg, key.RawCredentialPublicKey, digest, stmt.GetSig_AsBytes()))
    throw TqirWebAuthnException("Invalid Signature.");
}

// Follows a chain of evidence: the public area equals the credential key, the certificate info
// holds the hash of that area and of this registration's data, and the attestation identity key
// signs the certificate info. Leaving out one link would detach the signature from the credential.
void TqirWebAuthn_Server::DoValidateAttestationTPM(const Options&, const AttResponse& aResponse,
                                                   AttObj& aAttestationObject) {
  auto& stmt = aAttestationObject.GetAttStmt().TPM();
  if (stmt.Ver != "2.0") throw WebAuthnInvalidExpected("aAttSmt.Ver", stmt.Ver, "2.0");
  auto& pub = stmt.PubArea();
  auto& key = aAttestationObject.GetAuthData().GetCredentialData().GetCredentialPublicKey();
  // 1. The public area is the credential's key.
  if (pub.AlgPublic == wauntapUnknown) throw WebAuthnInvalidValue("PubArea.AlgPublic = wauntapUnknown");
  if (key.RawCredentialPublicKey.empty()) throw WebAuthnFieldEmpty("CredentialPublicKey");
  if (pub.AlgPublic == wauntapRSA) {
    if (key.Kty != wauncktRSA) throw WebAuthnInvalidValue("PubArea.AlgPublic");
    // Each row binds a signature algorithm to the name hash it requires, so an RS256 key needs an
    // area hashed with SHA-256. A row applies when its algorithm is that of the key.
    const std::pair<TqirWebAuthnAlgorithm, TqirWebAuthnTpmAlgIdHash> pairs[] = {
        {waunalgRS256, wauntaihSHA256}, {waunalgRS384, wauntaihSHA384}, {waunalgRS512, wauntaihSHA512}};
    const char* names[] = {"PubArea.AlgIdHash <> wauntaihSHA256", "PubArea.AlgIdHash <> wauntaihSHA384",
                           "PubArea.AlgIdHash <> wauntaihSHA512"};
    for (int i = 0; i < 3; ++i)
      if (key.Alg == pairs[i].first && pub.AlgIdHash != pairs[i].second) throw WebAuthnInvalidValue(names[i]);
    if (pub.Unique.RSA.GetModulusN() != key.RSA().ModulusN) throw WebAuthnInvalidValue("PubArea.Unique.RSA.ModulusN");
    // The exponent, as the big-endian bytes of the COSE key without leading zeros.
    TBytes e;
    // Goes from the highest byte down and drops zeros until a first non-zero byte: 65537 is 00 01
    // 00 01 and gives 01 00 01. The zero in the middle stays because e is no longer empty by then.
    for (int shift = 24; shift >= 0; shift -= 8) {
      const uint8_t b = static_cast<uint8_t>(pub.PublicParams.RSA.Exponent >> shift);
      if (!e.empty() || b != 0) e.push_back(b);
    }
    // Leading zeros are stripped here too, so both encodings of one number compare equal.
    TBytes keyE = DecodeBase64Url(key.RSA().PublicExponentE);
    while (!keyE.empty() && keyE.front() == 0) keyE.erase(keyE.begin());
    if (e != keyE) throw WebAuthnInvalidValue("PubArea.Parameters.RSA.Exponent");
  } else {
    if (key.Kty != wauncktEC2) throw WebAuthnInvalidValue("PubArea.AlgPublic");
    const std::pair<TqirWebAuthnAlgorithm, TqirWebAuthnTpmiEccCurve> pairs[] = {{waunalgES256, wautecTpmEccNistP256},
                                                                                {waunalgES384, wautecTpmEccNistP384},
                                                                                {waunalgES512, wautecTpmEccNistP512}};
    const char* names[] = {"PubArea <> wautecTpmEccNistP256", "PubArea <> wautecTpmEccNistP384",
                           "PubArea <> wautecTpmEccNistP512"};
    for (int i = 0; i < 3; ++i)
      if (key.Alg == pairs[i].first && pub.PublicParams.ECC.CurveId != pairs[i].second)
        throw WebAuthnInvalidValue(names[i]);
    // Both coordinates must match, since one X on the curve belongs to two points that differ in
    // Y.
    if (pub.Unique.ECC.XCoordinate() != key.ECC().XCoordinate)
      throw WebAuthnInvalidValue("aPubArea.Unique.ECC.XCoordinate");
    if (pub.Unique.ECC.YCoordinate() != key.ECC().YCoordinate)
      throw WebAuthnInvalidValue("aPubArea.Unique.ECC.YCoordinate");
  }
  // 2.-5. The attestation names that key and this registration.
  const TBytes toBeSigned = SignedData(aAttestationObject, aResponse);
  TqirWebAuthn_AttSmt_TPM_CertInfo info;
  // The decoded bytes are kept because the signature further down covers exactly these, not the
  // parsed fields.
  const TBytes infoBytes = DecodeBase64Url(stmt.CertInfo);
  info.ReadBytes(infoBytes);
  // The messages give these constants in decimal: 0xFF544347 is 4283712327 and 0x8017 is 32791.
  // Change both forms together.
  if (info.Magic != 0xFF544347u)
    throw WebAuthnInvalidExpected("CertInfo.Magic", std::to_string(info.Magic), "4283712327");
  if (info._Type != 0x8017) throw WebAuthnInvalidExpected("CertInfo.Type", std::to_string(info._Type), "32791");
  const TBytes extra = HashByAlgorithm(stmt.Alg, toBeSigned);
  // The emptiness test is needed because an empty hash would otherwise equal an empty ExtraData
  // and the link to this registration would be lost.
  if (extra.empty() || EncodeBase64Url(info.ExtraData) != EncodeBase64Url(extra))
    throw WebAuthnInvalidValue("CertInfo.ExtraData");
  const auto& name = info.AttestedName.Digest;
  // A name that is a bare handle has no digest and cannot identify the public area, so it is
  // refused before the comparison.
  if (name.Digest.empty()) throw WebAuthnInvalidValue("CertInfo.AttestedName.Digest");
  // The name is the hash of the area as it was sent, so the raw value is decoded and hashed
  // instead of a structure rebuilt from fields. The name itself tells which hash to use.
  if (HashByTPMAlgorithm(name.HashAlg, DecodeBase64Url(pub.RawValue)) != name.Digest)
    throw WebAuthnInvalidValue("CertInfo.AttestedName.Digest");
  // 6. Signed by the attestation identity key.
  if (stmt.AikCert.empty()) throw WebAuthnFieldEmpty("aAttSmt.AikCert");
  const TBytes pem = stmt.GetAIkCert_AsPEM();
  // The signed bytes are the certificate info alone. The authenticator data and client data hash
  // are covered through ExtraData, checked above.
  if (!VerifySignatureWithCertificate(stmt.Alg, pem, infoBytes, stmt.GetSig_AsBytes()))
    throw TqirWebAuthnException("Invalid Signature.");
  // 7.-8. Its certificate.
  X509Ptr cert = PEMToX509(pem);
  if (!cert) return;
  const long version = X509_get_version(cert.get());
  if (version != 2) throw WebAuthnInvalidExpected("Attestation_TPM.Certificate", std::to_string(version), "2");
  // This kind of certificate leaves its subject empty and describes the TPM in the subject
  // alternative name, which is read next.
  if (X509_NAME_entry_count(X509_get_subject_name(cert.get())) > 0)
    throw WebAuthnInvalidExpected("Attestation_TPM.Certificate.Subject", SubjectOneLine(cert.get()), "empty");
  TqirWebAuthn_AttSmt_TPM_SubjectAlternativeName san;
  san.Read(cert.get());
  if (!san.ValidateManufacturer()) throw WebAuthnInvalidValue("Manufacturer " + san.Manufacturer);
  bool aikUsage = false;
  // Extended key usage must list the attestation identity key purpose. The extension still belongs
  // to the certificate, but the decoded list is a separate object and is freed after the loop.
  if (X509_EXTENSION* ext = GetX509ExtensionByOID(cert.get(), "2.5.29.37");
      ext != nullptr && OBJ_obj2nid(X509_EXTENSION_get_object(ext)) == NID_ext_key_usage) {
    if (auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(ext))) {
      for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
        char buf[80];
        // The last argument asks for the dotted number even when the library knows a name for the
        // identifier, so the comparison does not depend on its tables.
        OBJ_obj2txt(buf, sizeof buf, sk_ASN1_OBJECT_value(eku, i), 1);
        if (std::string_view(buf) == "2.23.133.8.3") aikUsage = true;
      }
      EXTENDED_KEY_USAGE_free(eku);
    }
  }
  if (!aikUsage) throw WebAuthnObjectNotFound("OID 2.23.133.8.3");
  CheckBasicConstraints(cert.get());
  CheckAAGUIDMatches(GetAAGUIDExtension(cert.get()), aAttestationObject);
}

// Requires that the certificate's key signed the data and is the credential key itself, then reads
// the key description in the certificate for the challenge and for how the key was made and may be
// used.
void TqirWebAuthn_Server::DoValidateAttestationAndroidKey(const Options&, const AttResponse& aResponse,
                                                          AttObj& aAttestationObject) {
  auto& stmt = aAttestationObject.GetAttStmt().AndroidKey();
  const auto& key = aAttestationObject.GetAuthData().GetCredentialData().GetCredentialPublicKey();
  const TBytes pem = stmt.GetAttestnCert_AsPEM();
  VerifyECDSACertificateSignature(stmt.Alg, pem, SignedData(aAttestationObject, aResponse), stmt.GetSig_AsBytes());
  // Packed attestation uses a separate attestation key, but here the certificate is issued for the
  // credential, so both keys must be equal.
  ValidateCredentialPubKeyEqualsCertPubKey(pem, key.Alg, key.RawCredentialPublicKey);
  // The key description extension.
  TBytes data;
  {
    // The block limits the lifetime of the certificate. The extension pointer belongs to it, so
    // the bytes are copied into data before the block ends.
    X509Ptr cert = PEMToX509(pem);
    if (cert) {
      X509_EXTENSION* ext = GetX509ExtensionByOID(cert.get(), "1.3.6.1.4.1.11129.2.1.17");
      if (ext == nullptr) throw ErrorInMethod("ExtractKeyDescriptionFromAttestationExt");
      data = ExtensionData(ext);
    }
  }
  if (data.empty()) throw WebAuthnObjectNotFound("ValidateAttChallengeIdemClientDataHash.ExtensionData");
  TqirASN1 desc(data);
  if (desc.Tag != asn1Sequence) throw TqirWebAuthnException("Expected SEQUENCE");
  // Item 4 is the challenge, so five items are needed before it is read; the later test for eight
  // covers items 6 and 7, the two authorization lists.
  if (desc.Children.size() < 5) throw TqirWebAuthnException("Not enough items in sequence");
  if (desc.Children[4]->Data != aResponse.GetHashClientDataJSON())
    throw WebAuthnObjectNotFound("ValidateAttChallengeIdemClientDataHash");
  if (desc.Children.size() < 8) throw TqirWebAuthnException("Not enough items in sequence");
  const TqirASN1& soft = *desc.Children[6];
  const TqirASN1& tee = *desc.Children[7];
  if (soft.Tag != asn1Sequence) throw WebAuthnObjectNotFound("softwareEnforced");
  if (tee.Tag != asn1Sequence) throw WebAuthnObjectNotFound("teeEnforced");
  // List members are optional and recognised by tag number instead of position. The returned
  // pointer refers into desc and is valid as long as desc is; null means absent.
  const auto find = [](const TqirASN1& aList, int aTag) -> const TqirASN1* {
    for (const auto& c : aList.Children)
      if (c->TagClass == tcContextSpecific && c->TagNumber == aTag) return c.get();
    return nullptr;
  };
  // Tag 600 marks a key usable by all applications. Its mere presence in either list is refused,
  // as a credential key has to be scoped to the relying party.
  if (find(soft, 600)) throw ErrorInMethod("IsAllApplicationsPresent.SoftwareEnforced");
  if (find(tee, 600)) throw ErrorInMethod("IsAllApplicationsPresent.teeEnforced");
  const TqirASN1* origin = find(tee, 702);
  const TqirASN1* purpose = find(tee, 1);
  // Both values come from the hardware-enforced list: origin 0 means generated in the device and
  // purpose 2 means signing. The null tests stand first so that absent members are reported with
  // the same error instead of being dereferenced.
  if (origin == nullptr || purpose == nullptr || origin->GetInteger() != 0 || purpose->GetSetOfInteger(0) != 2)
    throw ErrorInMethod("ValidateOriginAndPurpose.teeEnforced");
}

// The link to this registration is a nonce inside the certificate instead of a signature in the
// statement, so the check compares that nonce and then the certificate's key.
void TqirWebAuthn_Server::DoValidateAttestationApple(const Options&, const AttResponse& aResponse,
                                                     AttObj& aAttestationObject) {
  auto& stmt = aAttestationObject.GetAttStmt().Apple();
  const auto& key = aAttestationObject.GetAuthData().GetCredentialData().GetCredentialPublicKey();
  // ES256 is named here to select the hash, whatever algorithm the credential uses; the
  // certificate's value is likewise required to be 32 bytes.
  const TBytes nonce = HashByAlgorithm(waunalgES256, SignedData(aAttestationObject, aResponse));
  const TBytes pem = stmt.GetAttestnCert_AsPEM();
  TBytes value;
  {
    X509Ptr cert = PEMToX509(pem);
    // Without a certificate or extension, value stays empty and cannot equal the nonce, so the
    // comparison below reports the absence as well.
    X509_EXTENSION* ext = cert ? GetX509ExtensionByOID(cert.get(), "1.2.840.113635.100.8.2") : nullptr;
    if (ext != nullptr) {
      // Expected is a sequence with one context-tagged element around an octet string: 30 24 A1 22
      // 04 20 and then 32 bytes. The lengths are 32, 32 + 2 = 34 and 34 + 2 = 36.
      TqirASN1 seq(ExtensionData(ext));
      if (seq.Tag != asn1Sequence) throw ErrorInMethod("GetOIDExtensionValue_Apple[Tag <> asn1Sequence]");
      if (seq.Children.size() != 1) throw ErrorInMethod("GetOIDExtensionValue_Apple[Children.count <> 1]");
      if (seq.Children[0]->TagClass != tcContextSpecific)
        throw ErrorInMethod("GetOIDExtensionValue_Apple[Children[0].TagClass <> tcContextSpecific]");
      // The content of the tagged element is DER again and needs a second parse to reach the octet
      // string.
      TqirASN1 inner(seq.Children[0]->Data);
      if (inner.Tag != asn1OctetString || inner.Data.size() != 32)
        throw ErrorInMethod("GetOIDExtensionValue_Apple[ASN1_Context invalid]");
      value = inner.Data;
    }
  }
  if (EncodeBase64Url(nonce) != EncodeBase64Url(value))
    throw WebAuthnInvalidValue("value of the OID 1.2.840.113635.100.8.2 in credCert");
  ValidateCredentialPubKeyEqualsCertPubKey(pem, key.Alg, key.RawCredentialPublicKey);
}

// Rebuilds the message that a U2F device signs at registration, since it differs from
// authenticator data plus hash, and verifies it with the certificate's P-256 key. The AAGUID found
// in the certificate goes out through aAAGUID.
void TqirWebAuthn_Server::DoValidateAttestationFidoU2F(const Options&, const AttResponse& aResponse,
                                                       AttObj& aAttestationObject, std::string& aAAGUID) {
  auto& stmt = aAttestationObject.GetAttStmt().FidoU2F();
  auto& ad = aAttestationObject.GetAuthData();
  auto& cd = ad.GetCredentialData();
  auto& key = cd.GetCredentialPublicKey();
  // 1. One certificate with a P-256 key.
  if (stmt.x5c.size() != 1) throw WebAuthnInvalidLength("aAttStmt.x5c", static_cast<int64_t>(stmt.x5c.size()), 1);
  const TBytes pem = stmt.GetAttestnCert_AsPEM();
  EVPKeyPtr certKey;
  // A parse failure leaves certKey null, so an exception and a null result end in the same error
  // below.
  try {
    certKey = X509PublicKeyFromPEM(pem);
  } catch (const std::exception&) {
  }
  if (!certKey) throw ErrorInMethod("DoValidateCertificate_FidoU2F.PubKey");
  // The expected texts are OpenSSL's numbers for these constants: 408 is the EC key type and 415
  // the P-256 curve.
  if (EVP_PKEY_base_id(certKey.get()) != EVP_PKEY_EC)
    throw WebAuthnInvalidExpected("PublicKey Type", std::to_string(EVP_PKEY_base_id(certKey.get())), "408");
  if (ECCurveNID(certKey.get()) != NID_X9_62_prime256v1)
    throw WebAuthnInvalidExpected("PublicKey Curve", std::to_string(ECCurveNID(certKey.get())), "415");
  // 2. The credential key as an uncompressed point.
  if (key.Kty != wauncktEC2) throw WebAuthnInvalidLength("Cose X", 0, 32);
  // ECC() is used after the key type has been confirmed as EC2. Exactly 32 bytes are required
  // because the point has no length fields, so a shorter coordinate would shift what follows.
  const TBytes x = DecodeBase64Url(key.ECC().XCoordinate);
  const TBytes y = DecodeBase64Url(key.ECC().YCoordinate);
  if (x.size() != 32) throw WebAuthnInvalidLength("Cose X", static_cast<int64_t>(x.size()), 32);
  if (y.size() != 32) throw WebAuthnInvalidLength("Cose Y", static_cast<int64_t>(y.size()), 32);
  // 04 marks an uncompressed point; with X and Y it makes 1 + 32 + 32 = 65 bytes.
  TBytes point{0x04};
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  // 3. The U2F registration signature.
  TBytes data{0x00};
  // The order is fixed by the signature: zero byte, RP ID hash, client data hash, credential id,
  // public key. A credential id of 64 bytes gives 1 + 32 + 32 + 64 + 65 = 194 bytes.
  data = Concat(data, ad.RpIdHash);
  data = Concat(data, aResponse.GetHashClientDataJSON());
  data = Concat(data, cd.CredentialId);
  data = Concat(data, point);
  // This call takes a finished digest, unlike VerifySignatureWithCertificate, which is given the
  // data. The hash choice is fixed and does not look at the statement's algorithm.
  if (!ECDSAVerifyWithCertificate(pem, HashByAlgorithm(waunalgES256, data), stmt.GetSig_AsBytes()))
    throw TqirWebAuthnException("Invalid Signature.");
  // 4. The model's AAGUID, when the certificate names one.
  X509Ptr cert = PEMToX509(pem);
  // Set after the checks above have passed, so an earlier throw leaves the caller's text
  // unchanged. Empty means that the certificate names no model.
  aAAGUID = cert ? GetAAGUIDExtension(cert.get()) : std::string();
}

// ---- Metadata and trust --------------------------------------------------------------------

void TqirWebAuthn_Server::GetMetadataAttestation(const Options& aOptions,
                                                 TqirWebAuthnValidateAttestationStatement& aResult) {
  // The formats listed have metadata to look up; for others the result is left as it came in.
  switch (aResult.Fmt) {
    case waunasfPacked:
    case waunasfTPM:
    case waunasfAndroidKey:
    case waunasfFidoU2f:
    case waunasfApple:
      break;
    default:
      return;
  }
  {
    TqirWebAuthn_MDS mds;
    mds.Filename = aOptions.MetadataFile;
    aResult.AttestationTypes = mds.GetAuthenticatorAttestationTypes(aResult.AttestationGuid);
  }
  // AttestationTypes is a bit mask with the enumerator as bit position, so an enumerator of value
  // 3 is tested with the mask 8.
  const auto has = [&](TqirWebAuthnAuthenticatorAttestationType t) { return (aResult.AttestationTypes >> t) & 1u; };
  // When metadata lists several types the first match in this order wins: basic, then attestation
  // CA, then anonymization CA. With none of them the type set earlier remains.
  if (has(waunaatBasicFull))
    aResult.AttestationType = waunatBasic;
  else if (has(waunaatATTCA))
    aResult.AttestationType = waunatAttCa;
  else if (has(waunaatANONCA))
    aResult.AttestationType = waunatAnonCa;
  TqirWebAuthn_MDS mds;
  mds.Filename = aOptions.MetadataFile;
  // The roots are stored as JSON text, which ValidateAttestationTrust parses into certificates.
  aResult.AttestationRootCertificates = mds.GetAuthenticatorAttestationRootCertificates(aResult.AttestationGuid);
}

// Applies the policy to attestation without a chain, and requires a chain to a metadata root for
// the types that have one. Returning normally means that the attestation is accepted.
void TqirWebAuthn_Server::ValidateAttestationTrust(const Options& aOptions,
                                                   TqirWebAuthnValidateAttestationStatement& aResult) {
  const auto& policy = aOptions.AttestationPolicy;
  if (aResult.AttestationType == waunatNone && !policy.NoneAttestation)
    throw TqirWebAuthnException("The Attestation: none is not supported.");
  if (aResult.AttestationType == waunatSelf && !policy.SelfAttestation)
    throw TqirWebAuthnException("The Attestation: self is not supported.");
  // None and self attestation carry no certificate chain, so once the policy has allowed them
  // there is nothing more to verify.
  if (aResult.AttestationType != waunatBasic && aResult.AttestationType != waunatAttCa &&
      aResult.AttestationType != waunatAnonCa)
    return;
  if (aResult.AttestationTrustPath.empty()) throw WebAuthnFieldEmpty("Attestation Trust Path");
  if (aResult.AttestationRootCertificates.empty()) throw WebAuthnFieldEmpty("Attestation Root Certificate");
  // The text tested above can be non-empty and still hold an empty array, "[]", so the parsed list
  // gets its own test before the chain is verified.
  std::vector<TBytes> roots;
  Base64UrlArrayFromJSON(aResult.AttestationRootCertificates, roots);
  std::vector<TBytes> intermediates;
  // Intermediates come with the attestation and are handed over apart from the roots, because they
  // may help to build the path but must not end it.
  for (const auto& c : aResult.AttestationIntermediates) intermediates.push_back(Base64UrlToBytes(c));
  // No roots: nothing can be trusted.
  if (roots.empty() || !VerifyX509Chain(roots, Base64UrlToBytes(aResult.AttestationTrustPath), intermediates))
    throw TqirWebAuthnException(kAttestationNotTrusted);
}

}  // namespace qir
