/*
 * Checks the certificate helpers that work on plain bytes and text, so no real certificate is
 * needed: the DER walk that finds the TPM manufacturer, and the lookup of one component in a
 * one-line subject. Small builders assemble the DER input, and a thrown error is turned into its
 * message, so accepted and refused input can share one table.
 */
#include "websockets/auth/qirWebAuthn_Attestation.h"

#include <functional>

#include <gtest/gtest.h>

namespace qir {
namespace {

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// OID 2.23.133.2.1 and a UTF8String value.
TBytes Attribute(const std::string& aValue) {
  // Both lengths are single short-form bytes, so the value has to stay well under 128 bytes. For
  // the 11 characters of "id:414D4400" the SEQUENCE length is 7 (the OID element) + 2 (the
  // string's header) + 11 = 20.
  TBytes v{0x30, static_cast<uint8_t>(7 + 2 + aValue.size()), 0x06, 0x05, 0x67, 0x81, 0x05, 0x02, 0x01,
           0x0C, static_cast<uint8_t>(aValue.size())};
  v.insert(v.end(), aValue.begin(), aValue.end());
  return v;
}

// GeneralNames { directoryName { SET { the attribute } } }.
TBytes Wrapped(const TBytes& aAttribute) {
  const auto n = static_cast<uint8_t>(aAttribute.size());
  TBytes v;
  // Each length counts the headers inside it: around a 22-byte attribute the SET holds 22, the
  // directory name 24 and the outer SEQUENCE 26.
  for (uint8_t b :
       {uint8_t{0x30}, static_cast<uint8_t>(n + 4), uint8_t{0xA4}, static_cast<uint8_t>(n + 2), uint8_t{0x31}, n})
    v.push_back(b);
  for (uint8_t b : aAttribute) v.push_back(b);
  return v;
}

// In the messages the bracketed number is the length asked for and "Expected Value" the bytes left
// at that point. Five length bytes are refused even when all five are there.
TEST(TPMSubjectAlternativeName, WalkChecksEveryLength) {
  const TBytes good = Attribute("id:414D4400");
  const struct {
    const char* name;
    TBytes data;
    const char* error;  // nullptr: the manufacturer is read
  } cases[] = {
      {"attribute", good, nullptr},
      {"in a directory name", Wrapped(good), nullptr},
      {"long form length", {0x04, 0x81, 0x01, 0x00}, nullptr},
      {"trailing tag byte", {0x05}, nullptr},
      {"length beyond the data", {0x04, 0x10, 0x00}, "Invalid SubjectAlternativeName [16] Length. Expected Value 1."},
      {"value beyond the data", {0x0C, 0x7F, 'a'}, "Invalid SubjectAlternativeName [127] Length. Expected Value 1."},
      {"long form without its bytes",
       {0x04, 0x84, 0x01},
       "Invalid SubjectAlternativeName.Length [4] Length. Expected Value 1."},
      {"long form of five bytes",
       {0x04, 0x85, 0, 0, 0, 0, 1},
       "Invalid SubjectAlternativeName.Length [5] Length. Expected Value 5."},
      {"huge length",
       {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF},
       "Invalid SubjectAlternativeName [4294967295] Length. Expected Value 0."},
      {"indefinite length",
       {0x30, 0x80, 0x00, 0x00},
       "Invalid SubjectAlternativeName.Length [0] Length. Expected Value 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TqirWebAuthn_AttSmt_TPM_SubjectAlternativeName san;
    const std::string error = ErrorOf([&] { san.ReadBytes(c.data); });
    if (c.error) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_EQ(error, "no error");
    }
  }
  TqirWebAuthn_AttSmt_TPM_SubjectAlternativeName san;
  san.ReadBytes(good);
  EXPECT_EQ(san.Manufacturer, "id:414D4400");
  EXPECT_TRUE(san.ValidateManufacturer());
  // The vendor list compares exactly.
  for (const char* m : {"id:414d4400", "id:414D440", "", "id:FFFFFFFF"}) {
    // The field is public, so the comparison can be tested without building DER for each value.
    san.Manufacturer = m;
    EXPECT_FALSE(san.ValidateManufacturer()) << m;
  }
}

TEST(AttestationCertificate, SubjectComponents) {
  const std::string line = "/C=US/O=Example Inc./OU=Authenticator Attestation/CN=Batch 1";
  EXPECT_EQ(GetSubjectComponent(line, "C"), "US");
  EXPECT_EQ(GetSubjectComponent(line, "O"), "Example Inc.");
  EXPECT_EQ(GetSubjectComponent(line, "OU"), "Authenticator Attestation");
  EXPECT_EQ(GetSubjectComponent(line, "CN"), "Batch 1");
  EXPECT_EQ(GetSubjectComponent("/CN=x", "O"), "");
}

}  // namespace
}  // namespace qir
