/*
 * Builds TPM structures and JSON attestation statements in memory and checks what the parsers make
 * of them, including the exact error texts. The Put helpers write big-endian fields, and the area
 * and certificate-info builders stack them in wire order, so a test can spoil one field by its
 * byte offset. The first three tests go from single wire numbers to whole structures. The last one
 * loads a statement as JSON and reads it through the views for the different formats.
 */
#include <functional>

#include <gtest/gtest.h>

#include "websockets/auth/qirWebAuthn_Classes.h"
#include "websockets/auth/qirWebAuthn_TPM.h"

namespace qir {
namespace {

// Turns an exception into its message so that a test can compare the whole text; a call that
// returns normally gives "no error".
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// High byte first, so 0x0023 becomes 00 23. The parsers read the same order.
void Put16(TBytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(TBytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
// Two-byte length, then the bytes. An empty value still writes its length, 00 00, which the
// parsers expect to find.
void PutSized(TBytes& b, const TBytes& v) {
  Put16(b, static_cast<uint16_t>(v.size()));
  b.insert(b.end(), v.begin(), v.end());
}

constexpr uint32_t kSignEncrypt = 1u << 18, kRestricted = 1u << 16, kDecrypt = 1u << 17;

// With no policy the area is 86 bytes: 10 up to and including the policy size, 8 for symmetric,
// scheme, curve and KDF, and 34 for each sized coordinate. The offsets used in the tests depend on
// this layout.
TBytes EccPubArea(uint16_t curve, uint32_t attributes = kSignEncrypt) {
  TBytes b;
  Put16(b, 0x0023);
  Put16(b, 0x000B);
  Put32(b, attributes);
  Put16(b, 0);  // no policy
  for (uint16_t v : {uint16_t{0x0010}, uint16_t{0x0010}, curve, uint16_t{0x0010}}) Put16(b, v);
  PutSized(b, TBytes(32, 1));
  PutSized(b, TBytes(32, 2));
  return b;
}

// Same header as the ECC area, but the parameters end in a two-byte key size and a four-byte
// exponent, followed by one sized modulus instead of two coordinates.
TBytes RsaPubArea(uint32_t exponent) {
  TBytes b;
  Put16(b, 0x0001);
  Put16(b, 0x000B);
  Put32(b, kSignEncrypt);
  Put16(b, 0);
  Put16(b, 0x0010);  // symmetric
  Put16(b, 0x0010);  // scheme
  Put16(b, 2048);
  Put32(b, exponent);
  PutSized(b, TBytes(256, 7));
  return b;
}

TEST(WebAuthnTpm, WireValues) {
  EXPECT_EQ(TpmAlgPublicFromWire(0x0001), wauntapRSA);
  EXPECT_EQ(TpmAlgPublicFromWire(0x0023), wauntapECC);
  EXPECT_EQ(TpmAlgPublicFromWire(0x0025), wauntapUnknown);
  const std::pair<uint16_t, TqirWebAuthnTpmAlgIdHash> hashes[] = {{0x0004, wauntaihSHA1},
                                                                  {0x000B, wauntaihSHA256},
                                                                  {0x000C, wauntaihSHA384},
                                                                  {0x000D, wauntaihSHA512},
                                                                  {0x0010, wauntaihUnknown}};
  for (const auto& [wire, value] : hashes) EXPECT_EQ(TpmAlgIdHashFromWire(wire), value) << wire;
  EXPECT_EQ(TpmiEccCurveFromWire(0x0003), wautecTpmEccNistP256);
  EXPECT_EQ(TpmiEccCurveFromWire(0x0005), wautecTpmEccNistP512);
  EXPECT_EQ(TpmiEccCurveFromWire(0x0006), wautecUnknown);
  EXPECT_EQ(TpmiAlgKdfFromWire(0x0010), wautakTpmAlgNull);
  EXPECT_EQ(TpmiAlgSymObjectFromWire(0x0006), wautasoUnknown);
  // Bits 1, 2, 4, 5, 6, 7, 10, 11, 16, 17, 18, 19 in ordinal order; others ignored.
  EXPECT_EQ(TpmObjectAttributesFromWire(1u << 1), 1u << wauntoaFixedTpm);
  EXPECT_EQ(TpmObjectAttributesFromWire(1u << 18), 1u << wauntoaSignEncrypt);
  EXPECT_EQ(TpmObjectAttributesFromWire(1u << 19), 1u << wauntoaX509Sign);
  // Bits 0, 3 and 31 have no attribute, so they vanish instead of causing an error.
  EXPECT_EQ(TpmObjectAttributesFromWire((1u << 0) | (1u << 3) | (1u << 31)), 0u);
  // 0x000F0CF6 has exactly the twelve mapped bits set, which pack into the twelve low bits,
  // 0x0FFF.
  EXPECT_EQ(TpmObjectAttributesFromWire(0x000F0CF6u), 0x0FFFu);
}

TEST(WebAuthnTpm, PubArea) {
  TqirWebAuthn_AttestationObject_AttSmt_TPM_PubArea p;
  p.Read(EncodeBase64Url(EccPubArea(0x0003)));
  EXPECT_EQ(p.AlgPublic, wauntapECC);
  EXPECT_EQ(p.AlgIdHash, wauntaihSHA256);
  EXPECT_EQ(p.PublicParams.ECC.CurveId, wautecTpmEccNistP256);
  EXPECT_EQ(p.Unique.ECC.XCoordinate(), EncodeBase64Url(TBytes(32, 1)));
  EXPECT_EQ(p.Unique.ECC.YSize, 32);

  TqirWebAuthn_AttestationObject_AttSmt_TPM_PubArea r;
  // An exponent of zero on the wire stands for the TPM default, 65537; any other value, such as 3
  // below, is kept.
  r.ReadBytes(RsaPubArea(0));
  EXPECT_EQ(r.PublicParams.RSA.Exponent, 65537u);
  EXPECT_EQ(r.PublicParams.RSA.KeyBits, 2048);
  EXPECT_EQ(r.Unique.RSA.GetModulusN(), EncodeBase64Url(TBytes(256, 7)));
  r.ReadBytes(RsaPubArea(3));
  EXPECT_EQ(r.PublicParams.RSA.Exponent, 3u);

  TBytes policy_too_long = EccPubArea(0x0003);
  // Type, name hash and attributes take 8 bytes, so the policy size is at offsets 8 and 9.
  // Changing the low byte makes it 255, while 86 - 10 = 76 bytes remain, the number in the
  // expected message.
  policy_too_long[9] = 0xFF;  // authPolicy size 255 with fewer bytes left
  const struct {
    TBytes data;
    const char* error;
  } bad[] = {
      {EccPubArea(0x0003, kRestricted | kDecrypt), "Invalid wauntoaRestricted, wauntoaDecrypt Value."},
      {EccPubArea(0x0007),
       "Invalid CurveId [wautecUnknown] Value. Expected Value "
       "[wautecTpmEccNistP256,wautecTpmEccNistP384,wautecTpmEccNistP521]."},
      {policy_too_long, "Invalid AuthPolicySize [255] Length. Expected Value 76."},
      {TBytes{0x00, 0x23, 0x00}, "The Buffer is too small!!!."},
  };
  for (const auto& c : bad) {
    TqirWebAuthn_AttestationObject_AttSmt_TPM_PubArea q;
    EXPECT_EQ(ErrorOf([&] { q.ReadBytes(c.data); }), c.error);
  }
}

// The name is a parameter because its length decides how it is read; the extra bytes follow the
// last field and must be refused.
TBytes CertInfo(const TBytes& attested_name, size_t extra_bytes) {
  TBytes b;
  Put32(b, 0xFF544347);
  Put16(b, 0x8017);
  PutSized(b, {});             // qualified signer
  PutSized(b, TBytes(32, 9));  // extra data
  b.insert(b.end(), 16, 0);    // clock, resetCount, restartCount
  b.push_back(1);              // safe
  b.insert(b.end(), 8, 0);     // firmware
  PutSized(b, attested_name);
  PutSized(b, {});
  b.insert(b.end(), extra_bytes, 0);
  return b;
}

TEST(WebAuthnTpm, CertInfo) {
  // A digest name is the two-byte hash identifier, here SHA-256, followed by the digest itself, 34
  // bytes in all.
  TBytes name{0x00, 0x0B};
  name.insert(name.end(), 32, 5);
  TqirWebAuthn_AttSmt_TPM_CertInfo c;
  c.Read(EncodeBase64Url(CertInfo(name, 0)));
  EXPECT_EQ(c.Magic, 0xFF544347u);
  EXPECT_EQ(c._Type, 0x8017);
  EXPECT_EQ(c.ExtraData, TBytes(32, 9));
  EXPECT_TRUE(c.ClockInfo.Safe);
  EXPECT_EQ(c.AttestedName.Digest.HashAlg, wauntaihSHA256);
  EXPECT_EQ(c.AttestedName.Digest.Digest, TBytes(32, 5));

  // A name of four bytes is a handle and carries no digest.
  c.ReadBytes(CertInfo({0x80, 0, 0, 1}, 0));
  EXPECT_EQ(c.AttestedName.Handle, 0x80000001u);
  // The same object held a digest from the first read, so this also checks that reading again
  // clears old state.
  EXPECT_TRUE(c.AttestedName.Digest.Digest.empty());

  EXPECT_EQ(ErrorOf([&] { c.ReadBytes(CertInfo(name, 1)); }),
            "Invalid CertInfo.Remaining [1] Value. Expected Value 0.");
  EXPECT_EQ(ErrorOf([&] { c.ReadBytes(CertInfo({1, 2}, 0)); }), "Invalid Tpm2BName.Size [2] Length. Expected Value 4.");
  TBytes big = CertInfo(name, 0);
  // After the start of the name size come 2 bytes of size, 34 of name and 2 of the empty last
  // field, 38 in all. A high byte of 0x7F turns the size 34 into 32546.
  big[big.size() - 4 - 34 + 0] = 0x7F;  // attested name size far beyond the data
  EXPECT_NE(ErrorOf([&] { c.ReadBytes(big); }), "no error");
}

TEST(WebAuthnAttStmt, FormatViews) {
  TqirWebAuthn_AttestationObject att;
  // The views below share this one statement, and each picks the members its format needs.
  att.ReadAttestation(R"({"alg":-35,"sig":"AQID","x5c":["AAEC","AwQF"]})");
  auto& s = att.GetAttStmt();
  EXPECT_EQ(s._Packed().Alg, waunalgES384);
  EXPECT_EQ(s._Packed().GetSig_AsBytes(), (TBytes{1, 2, 3}));
  EXPECT_EQ(s._Packed().GetAttestnCert(), "AAEC");
  EXPECT_EQ(s._Packed().GetAttestnCert_AsDER(), (TBytes{0, 1, 2}));
  EXPECT_EQ(s.AndroidKey().x5c.size(), 2u);
  EXPECT_EQ(s.FidoU2F().Sig, "AQID");
  EXPECT_EQ(s.Apple().CACert, "AwQF");
  EXPECT_EQ(s.Apple().GetCACert_AsDER(), (TBytes{3, 4, 5}));
  const std::string pem(reinterpret_cast<const char*>(s.Apple().GetAttestnCert_AsPEM().data()),
                        s.Apple().GetAttestnCert_AsPEM().size());
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  // The "tpm" view needs ver, certInfo and pubArea.
  EXPECT_EQ(ErrorOf([&] { s.TPM(); }), "TPM attestation statement: member \"ver\" is missing.");

  // Loading succeeds and the unknown algorithm is reported when the packed view is requested.
  att.ReadAttestation(R"({"alg":-8,"sig":"AQID"})");
  EXPECT_EQ(ErrorOf([&] { att.GetAttStmt()._Packed(); }), "Unknown Algorithm");
  // An empty statement is readable as packed: absent members stay empty and HasAlg records that no
  // algorithm was given.
  att.ReadAttestation("{}");
  EXPECT_TRUE(att.GetAttStmt()._Packed().x5c.empty());
  EXPECT_TRUE(att.GetAttStmt()._Packed().GetAttestnCert_AsPEM().empty());
  EXPECT_FALSE(att.GetAttStmt()._Packed().HasAlg);

  const std::string tpm = R"({"ver":"2.0","alg":-7,"sig":"AQID","x5c":["AAEC"],"certInfo":"AAAA","pubArea":")" +
                          EncodeBase64Url(EccPubArea(0x0004)) + "\"}";
  att.ReadAttestation(tpm);
  auto& t = att.GetAttStmt().TPM();
  EXPECT_EQ(t.Ver, "2.0");
  EXPECT_EQ(t.AikCert, "AAEC");
  EXPECT_EQ(t.CertInfo, "AAAA");
  // The view decodes the nested area, so the curve 0x0004 put in by the builder comes back as
  // P-384.
  EXPECT_EQ(t.PubArea().PublicParams.ECC.CurveId, wautecTpmEccNistP384);
}

}  // namespace
}  // namespace qir
