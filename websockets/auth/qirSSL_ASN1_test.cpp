/*
 * Checks the DER reader against hand-written byte strings and the X.509 routines against
 * certificates generated on the spot. The reader tests cover tags, lengths, nesting and refusals,
 * and one table also compares the results with the openssl command where it is installed. The
 * certificate tests build small chains with MakeCert, pass them through ToDER and ask
 * VerifyX509Chain which roots and intermediates make a leaf acceptable. No stored keys or
 * certificates are needed.
 */
#include "websockets/auth/qirSSL_ASN1.h"

#include <openssl/ec.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/TempDir.h"

namespace qir {
namespace {

// Spaces are dropped so that the cases can be written byte by byte.
TBytes Hex(std::string_view hex) {
  std::string compact;
  for (char c : hex)
    if (c != ' ') compact += c;
  return HexToBytes(compact);
}

TEST(TqirASN1, SequenceWithChildren) {
  TqirASN1 node(Hex("30 06 02 01 05 01 01 FF"));
  EXPECT_EQ(node.Tag, asn1Sequence);
  // Size counts the content alone: two children of three bytes each, without the outer 30 06.
  EXPECT_EQ(node.Size, 6);
  ASSERT_EQ(node.Children.size(), 2u);
  EXPECT_EQ(node.Children[0]->Tag, asn1Integer);
  EXPECT_EQ(node.Children[0]->Data, Hex("05"));
  EXPECT_EQ(node.Children[1]->Tag, asn1Boolean);
  EXPECT_TRUE(node.Children[1]->GetBoolean());
}

TEST(TqirASN1, IdentifiersToTags) {
  // Covers unlisted identifiers too: 14 is universal, 40 application and C0 private, and all three
  // give asn1Unknown. The last row has a tag number in high form, 81 00 = 128, whose digits must
  // be passed over to find the zero length. Empty times such as 17 00 pass because the content is
  // not examined.
  const std::pair<const char*, TqirASN1Tag> cases[] = {
      {"01 01 00", asn1Boolean},      {"02 01 00", asn1Integer},    {"03 01 00", asn1BitString},
      {"04 00", asn1OctetString},     {"05 00", asn1Null},          {"06 03 2B 06 01", ans1OID},
      {"0A 01 01", asn1Enumerated},   {"0C 01 41", asn1UTF8String}, {"13 01 41", asn1PrintableString},
      {"16 01 41", asn1IA5String},    {"17 00", asn1UTCTime},       {"18 00", asn1GeneralizedTime},
      {"1E 02 00 41", asn1BMPString}, {"31 00", asn1Set},           {"80 00", asn1ContextSpecific},
      {"14 00", asn1Unknown},         {"40 00", asn1Unknown},       {"C0 00", asn1Unknown},
      {"1F 81 00 00", asn1Unknown},
  };
  for (const auto& [hex, tag] : cases) {
    TqirASN1 node(Hex(hex));
    EXPECT_EQ(node.Tag, tag) << hex;
  }
}

TEST(TqirASN1, ContextSpecificNodes) {
  TqirASN1 a1(Hex("A1 03 02 01 00"));
  EXPECT_EQ(a1.Tag, asn1ContextSpecific);
  EXPECT_EQ(a1.TagClass, tcContextSpecific);
  EXPECT_TRUE(a1.Constructed);
  EXPECT_EQ(a1.TagNumber, 1);
  // The INTEGER inside stays as raw bytes in Data; only SEQUENCE and SET get child nodes.
  EXPECT_TRUE(a1.Children.empty());
  EXPECT_EQ(a1.GetInteger(), 0);

  // The tag digits 85 3E give 5 * 128 + 62 = 702. The content is 02 02 01 00, whose value bytes 01
  // 00 make 256.
  TqirASN1 high(Hex("BF 85 3E 04 02 02 01 00"));
  EXPECT_EQ(high.TagNumber, 702);
  EXPECT_EQ(high.GetInteger(), 256);
  EXPECT_EQ(high.GetEnumerated(), 256);

  TqirASN1 set(Hex("A0 05 31 03 02 01 02"));
  EXPECT_EQ(set.GetSetOfInteger(0), 2);
  // Past the last element the answer is 0, the same as for a stored zero.
  EXPECT_EQ(set.GetSetOfInteger(1), 0);
  TqirASN1 set2(Hex("A0 08 31 06 02 01 07 02 01 09"));
  EXPECT_EQ(set2.GetSetOfInteger(1), 9);
  // The element inside the SET is an OCTET STRING (04), so the walk stops with 0.
  TqirASN1 mixed(Hex("A0 05 31 03 04 01 02"));
  EXPECT_EQ(mixed.GetSetOfInteger(0), 0);
  // The inner length claims 5 bytes where one is left. Construction still succeeds because a
  // wrapper's content is not parsed, and GetSetOfInteger finds the mismatch itself.
  TqirASN1 cut(Hex("A0 05 31 03 02 05 02"));
  EXPECT_EQ(cut.GetSetOfInteger(0), 0);
}

TEST(TqirASN1, LongLengthsAndStrings) {
  // 82 01 00 is a two-byte length of 256, which makes the header four bytes long.
  TBytes der = Hex("04 82 01 00");
  der.resize(4 + 256, 0xAB);
  TqirASN1 node(der);
  EXPECT_EQ(node.Size, 256);
  EXPECT_EQ(node.GetOctetString().size(), 256u);
  EXPECT_EQ(TqirASN1(Hex("0C 03 E2 82 AC")).GetString(), "\xE2\x82\xAC");
  // C1 is outside 7-bit ASCII and comes out as a question mark.
  EXPECT_EQ(TqirASN1(Hex("13 02 41 C1")).GetString(), "A?");
  EXPECT_EQ(TqirASN1(Hex("04 01 41")).GetString(), "");
  TqirASN1 first;
  EXPECT_EQ(first.DecodeNext(Hex("02 01 05 FF FF")), 3u);  // bytes after the element are left
  EXPECT_EQ(first.Data, Hex("05"));
}

// DER's rules beside the verdict of `openssl asn1parse`, which reads BER:
// it takes indefinite and overlong lengths and a run of top-level elements,
// so it accepts input that DER forbids. Each row records both verdicts; the
// openssl column is checked when the command is there.
TEST(TqirASN1, DerRulesBesideOpensslAsn1parse) {
  struct Row {
    const char* hex;
    size_t fill;          // zero bytes appended after hex
    const char* refusal;  // our error, or null when we accept
    bool opensslAccepts;
  };
  // The fill completes rows whose length is 128: 04 81 80 is the shortest form, while 04 82 00 80
  // says the same with a leading zero byte. 9F 1E carries number 30, which fits in the identifier
  // byte, and 9F 80 1F starts with an empty digit.
  const Row rows[] = {
      {"30 06 02 01 05 01 01 FF", 0, nullptr, true},
      {"02 01 05", 0, nullptr, true},
      {"04 81 80", 128, nullptr, true},  // long form needed from 128 on
      {"9F 1F 01 00", 0, nullptr, true},  // tag number 31: the first in high form
      {"30 06 02 01 05 01 01 FF 00", 0, "bytes after the element", false},
      {"30 03 02 01 05 05 00", 0, "bytes after the element", true},  // a second whole element
      {"30 80 02 01 05 00 00", 0, "indefinite length", true},
      {"30 04 30 80 00 00", 0, "indefinite length", true},
      {"30 81 03 02 01 05", 0, "length not in its shortest form", true},
      {"30 04 04 81 01 41", 0, "length not in its shortest form", true},
      {"30 82 00 03 02 01 05", 0, "length not in its shortest form", true},
      {"04 82 00 80", 128, "length not in its shortest form", true},
      {"9F 1E 01 00", 0, "tag number not in its shortest form", true},
      {"9F 80 1F 01 00", 0, "tag number not in its shortest form", true},
  };
  // Without the command the rows still test our own verdict, and only the comparison is skipped.
  const bool haveOpenssl = std::system("openssl version >/dev/null 2>&1") == 0;
  TempDir dir;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hex);
    TBytes der = Hex(r.hex);
    der.resize(der.size() + r.fill, 0);
    TqirASN1 node;
    if (r.refusal) {
      // Caught by hand instead of with EXPECT_THROW because the text matters: it shows which rule
      // refused the input.
      try {
        node.Decode(der);
        ADD_FAILURE() << "accepted";
      } catch (const TqirASN1Exception& e) {
        EXPECT_EQ(std::string(e.what()), std::string("ASN.1: ") + r.refusal);
      }
    } else {
      EXPECT_EQ(node.Decode(der), der.size());
    }
    if (!haveOpenssl) continue;
    const std::string path = dir.file("case.der");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // openssl opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(der.data()),
                                                static_cast<std::streamsize>(der.size()));
    const int rc = std::system(("openssl asn1parse -inform DER -in " + path + " >/dev/null 2>&1").c_str());
    EXPECT_EQ(rc == 0, r.opensslAccepts) << "openssl asn1parse";
  }
}

// Lengths running past the data, and headers cut short, are refused.
TEST(TqirASN1, LengthsAreCheckedAgainstTheBytesLeft) {
  // Different checks are reached here. 84 FF FF FF FF is an allowed length size with a value
  // beyond the data, while 85 has too many length bytes. BF 85 ends inside the tag number and BF
  // 85 3E before the length. The last row has more tag digits than the four allowed.
  const char* cases[] = {
      "",
      "30",
      "30 03 02 01",
      "30 05 02 04 00 00 00",  // child runs past its parent
      "04 84 FF FF FF FF 00",
      "04 85 00 00 00 00 01 00",
      "04 82 01",
      "BF 85",
      "BF 85 3E",
      "1F FF FF FF FF 7F 00",
  };
  for (const char* hex : cases) {
    TqirASN1 node;
    EXPECT_THROW(node.Decode(Hex(hex)), TqirASN1Exception) << hex;
  }
}

TEST(TqirASN1, NestingIsBounded) {
  TBytes der;
  // Wraps from the inside out, starting with an empty SEQUENCE. The content reaches 78 bytes at
  // most, so a single length byte is enough throughout.
  for (int i = 0; i < 40; ++i) {
    TBytes outer = {0x30, static_cast<uint8_t>(der.size())};
    outer.insert(outer.end(), der.begin(), der.end());
    der = std::move(outer);
  }
  TqirASN1 node;
  // The SEQUENCE at depth 32 still has content, which the default limit refuses. The same node is
  // then decoded again with a higher limit, which works because decoding resets it.
  EXPECT_THROW(node.Decode(der), TqirASN1Exception);
  EXPECT_NO_THROW(node.Decode(der, 41));
}

// ---- X.509 ----------------------------------------------------------------------

struct KeyAndCert {
  // Kept with the certificate because signing a child needs the issuer's private key.
  EVPKeyPtr key;
  X509Ptr cert;
};

// An EC P-256 certificate for CN=name, signed by issuer (self-signed when
// null), with a basic-constraints extension.
KeyAndCert MakeCert(const char* name, const KeyAndCert* issuer, bool ca, int days = 2) {
  KeyAndCert out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  X509* c = out.cert.get();
  // The field counts from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 1000 + name[0]);
  // Valid from an hour ago, so that the check at the current time falls inside the period.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400L * days);
  X509_NAME* subject = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // Chain building matches a certificate's issuer name to the subject of the one above it, so the
  // name is copied from there.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer->cert.get()) : subject);
  X509_set_pubkey(c, out.key.get());
  // OpenSSL accepts a certificate as an issuer only if it may act as a CA, so roots and
  // intermediates need CA:TRUE.
  X509_EXTENSION* bc =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  X509_add_ext(c, bc, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(bc);
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

TBytes ToDER(X509* cert) {
  unsigned char* buf = nullptr;
  // With a null pointer passed in, i2d_X509 allocates the buffer itself, and it must go back
  // through OPENSSL_free.
  const int n = i2d_X509(cert, &buf);
  TBytes der(buf, buf + n);
  OPENSSL_free(buf);
  return der;
}

TEST(X509, DERToPEMAndBack) {
  const auto root = MakeCert("root", nullptr, true);
  const TBytes der = ToDER(root.cert.get());
  const TBytes pem = DERToPEM(der);
  const std::string text(pem.begin(), pem.end());
  EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
  // 27 is the two line-end characters plus the 25 of the closing line.
  EXPECT_EQ(text.substr(text.size() - 27), "\r\n-----END CERTIFICATE-----");
  X509Ptr back = PEMToX509(pem);
  ASSERT_TRUE(back);
  EXPECT_EQ(X509_cmp(back.get(), root.cert.get()), 0);
  // Text without a certificate gives null here, whereas X509PublicKeyFromPEM below throws for it.
  EXPECT_FALSE(PEMToX509(AsBytes("not a certificate")));
  EXPECT_FALSE(PEMToX509(ByteSpan()));
  EVPKeyPtr key = X509PublicKeyFromPEM(pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), root.key.get()), 1);
  EXPECT_THROW(X509PublicKeyFromPEM(AsBytes("nothing")), TqirX509Exception);
}

TEST(X509, ExtensionByOID) {
  const auto root = MakeCert("root", nullptr, true);
  X509_EXTENSION* bc = GetX509ExtensionByOID(root.cert.get(), "2.5.29.19");
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(X509_EXTENSION_get_critical(bc), 1);
  EXPECT_EQ(GetX509ExtensionByOID(root.cert.get(), "1.3.6.1.4.1.45724.1.1.4"), nullptr);
  // The extension's value read with the DER reader: SEQUENCE { BOOLEAN TRUE }.
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(bc);
  TqirASN1 node(ByteSpan(ASN1_STRING_get0_data(value), ASN1_STRING_length(value)));
  ASSERT_EQ(node.Tag, asn1Sequence);
  ASSERT_EQ(node.Children.size(), 1u);
  EXPECT_TRUE(node.Children[0]->GetBoolean());
}

TEST(X509, ChainVerification) {
  const auto root = MakeCert("root", nullptr, true);
  const auto mid = MakeCert("mid", &root, true);
  const auto leaf = MakeCert("leaf", &mid, false);
  const auto other = MakeCert("other", nullptr, true);
  const TBytes r = ToDER(root.cert.get()), m = ToDER(mid.cert.get()), l = ToDER(leaf.cert.get()),
               o = ToDER(other.cert.get());
  EXPECT_TRUE(VerifyX509Chain({r}, l, {m}));
  EXPECT_TRUE(VerifyX509Chain({o, r}, l, {m}));
  // Without the intermediate nothing links the leaf to the root. The next two cases have the link
  // but no matching anchor.
  EXPECT_FALSE(VerifyX509Chain({r}, l, {}));
  EXPECT_FALSE(VerifyX509Chain({o}, l, {m}));
  EXPECT_FALSE(VerifyX509Chain({}, l, {m}));
  // An unreadable leaf is a plain false, while an unreadable root or intermediate throws, as the
  // next two lines show.
  EXPECT_FALSE(VerifyX509Chain({r}, AsBytes("junk"), {m}));
  EXPECT_THROW(VerifyX509Chain(std::vector<TBytes>{TBytes{1, 2, 3}}, l, {m}), TqirX509Exception);
  EXPECT_THROW(VerifyX509Chain({r}, l, {TBytes{1, 2, 3}}), TqirX509Exception);
  // 30 00 is well-formed DER, an empty SEQUENCE, but not a certificate.
  EXPECT_THROW(CreateX509Store({TBytes{0x30, 0x00}}), TqirX509Exception);
}

// A listed intermediate is an anchor of its own; an unlisted one in the
// chain, or a root that only the chain carries, is not.
TEST(X509, ListedIntermediateIsAnAnchor) {
  const auto root = MakeCert("root", nullptr, true);
  const auto mid = MakeCert("mid", &root, true);
  const auto leaf = MakeCert("leaf", &mid, false);
  const auto other = MakeCert("other", nullptr, true);
  const auto otherMid = MakeCert("other mid", &other, true);
  const TBytes r = ToDER(root.cert.get()), m = ToDER(mid.cert.get()), l = ToDER(leaf.cert.get()),
               o = ToDER(other.cert.get()), om = ToDER(otherMid.cert.get());
  // The chain stops at the listed intermediate, so the root is not needed.
  EXPECT_TRUE(VerifyX509Chain({m}, l, {}));
  EXPECT_TRUE(VerifyX509Chain({m}, l, {m}));
  EXPECT_TRUE(VerifyX509Chain({om, m}, l, {}));
  // The intermediate that signed the leaf is only a link here, and the listed one did not issue
  // anything in this chain.
  EXPECT_FALSE(VerifyX509Chain({om}, l, {m}));
  // The chain is complete up to its self-signed root, but that root came with the intermediates
  // and so is not trusted.
  EXPECT_FALSE(VerifyX509Chain({o}, l, {m, r}));
  EXPECT_FALSE(VerifyX509Chain({om}, l, {m, r}));
}

}  // namespace
}  // namespace qir
