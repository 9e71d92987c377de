/*
 * Pins the WebAuthn value types to literal expectations: enum conversions, flag bits,
 * authenticator data, COSE keys and the credential record list. Most checks run over small tables
 * whose failing input is streamed into the message. Expected failures go through ErrorOf, which
 * turns an exception into its text, so one comparison shows both whether a call threw and with
 * which words. Each test builds its own objects and shares no state with the others, so they can
 * run in any order.
 */
#include "websockets/auth/qirWebAuthn_Classes.h"

#include <functional>

#include <gtest/gtest.h>

namespace qir {
namespace {

// Gives "no error" when f returns normally, so tables can list success beside the error texts.
// Only std::exception is caught; anything else escapes to the test framework.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(WebAuthnEnums, AlgorithmForms) {
  const struct {
    TqirWebAuthnAlgorithm alg;
    const char* text;
    int cose;
  } cases[] = {{waunalgES256, "es256", -7},   {waunalgES384, "es384", -35},  {waunalgES512, "es512", -36},
               {waunalgRS256, "rs256", -257}, {waunalgRS384, "rs384", -258}, {waunalgRS512, "rs512", -259},
               {waunalgRS1, "", -65535}};
  for (const auto& c : cases) {
    EXPECT_EQ(AlgorithmToText(c.alg), c.text);
    EXPECT_EQ(AlgorithmToCOSE(c.alg), c.cose);
    EXPECT_EQ(COSEToAlgorithm(c.cose), c.alg);
    // RS1 has a COSE number but an empty text, so its text cannot be read back; the empty string
    // must throw, as checked below.
    if (*c.text) {
      EXPECT_EQ(TextToAlgorithm(c.text), c.alg);
    }
  }
  // The -1 fallback does not round trip: COSEToAlgorithm refuses -1 below.
  EXPECT_EQ(AlgorithmToCOSE(static_cast<TqirWebAuthnAlgorithm>(9)), -1);
  // Matching is exact, so upper case and an inner space are refused, and so is "rs1" although its
  // number -65535 is accepted.
  for (const char* t : {"", "rs1", "ES256", "es 256"})
    EXPECT_EQ(ErrorOf([&] { TextToAlgorithm(t); }), "Unknown Algorithm") << t;
  for (int64_t n : {-8, 0, -1, -65536}) EXPECT_EQ(ErrorOf([&] { COSEToAlgorithm(n); }), "Unknown Algorithm") << n;
}

// Unlike the algorithm conversions, these readers do not throw on unknown text but settle on a
// fixed value, so a misspelt option goes unreported.
TEST(WebAuthnEnums, TextsFallBackToTheFirstValue) {
  EXPECT_EQ(TextToUserVerification("required"), waunuvRequired);
  // Wrong case counts as unknown text and yields preferred, not required.
  EXPECT_EQ(TextToUserVerification("REQUIRED"), waunuvPreferred);
  EXPECT_EQ(TextToResidentKey("discouraged"), waunrkDiscouraged);
  EXPECT_EQ(TextToAttestation("enterprise"), waunaEnterprise);
  EXPECT_EQ(TextToAttestation("none"), waunaNone);
  EXPECT_EQ(TextToAttachment("cross-platform"), waunamCrossPlatform);
  EXPECT_EQ(TextToAttachment("all"), waunamAllSupported);
  EXPECT_EQ(TextToAttestationStatementFormat("android-safetynet"), waunasfAndroidSafetynet);
  EXPECT_EQ(TextToAttestationStatementFormat(""), waunasfUnknown);
  EXPECT_EQ(TextToAuthenticatorAttestationType("anonca"), waunaatANONCA);
  EXPECT_EQ(TextToAuthenticatorAttestationType("x"), waunaatNONE);
  EXPECT_EQ(AuthenticationStateToText(waunasAuthenticationOptionsExpired), "authentication_options_expired");
}

TEST(WebAuthnFlags, SingleBits) {
  using F = TqirWebAuthn_AttestationObject_AuthData_Flags;
  // value: UP RFU1 UV BE BS RFU2 AT ED
  const struct {
    // Columns run from bit 0 upward. 0x45 is 0100 0101, so bits 0, 2 and 6 give UP, UV and AT;
    // 0x22 sets just the two reserved bits.
    uint8_t value;
    bool up, rfu1, uv, be, bs, rfu2, at, ed;
  } cases[] = {
      {0x00, 0, 0, 0, 0, 0, 0, 0, 0}, {0x01, 1, 0, 0, 0, 0, 0, 0, 0}, {0x05, 1, 0, 1, 0, 0, 0, 0, 0},
      {0x45, 1, 0, 1, 0, 0, 0, 1, 0}, {0x5D, 1, 0, 1, 1, 1, 0, 1, 0}, {0xC5, 1, 0, 1, 0, 0, 0, 1, 1},
      {0x22, 0, 1, 0, 0, 0, 1, 0, 0}, {0xFF, 1, 1, 1, 1, 1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    F f;
    f.SetValue(c.value);
    // The cast to int makes a failure print the flag byte as a number instead of a character.
    EXPECT_EQ(f.UserPresent, c.up) << int(c.value);
    EXPECT_EQ(f.RFU1, c.rfu1) << int(c.value);
    EXPECT_EQ(f.UserVerified, c.uv) << int(c.value);
    EXPECT_EQ(f.BackupEligibility, c.be) << int(c.value);
    EXPECT_EQ(f.BackupState, c.bs) << int(c.value);
    EXPECT_EQ(f.RFU2, c.rfu2) << int(c.value);
    EXPECT_EQ(f.AttestedCredentialData, c.at) << int(c.value);
    EXPECT_EQ(f.ExtensionDataIncluded, c.ed) << int(c.value);
  }
}

TEST(WebAuthnAuthData, BareAssertionData) {
  // 37 bytes is the shortest valid input: a 32-byte hash, one flags byte and a 4-byte counter.
  TBytes data(37, 0xAB);
  data[32] = 0x45;  // AT set, but nothing follows
  // The counter is big-endian: 80 00 00 01 reads as 0x80000001. The set top bit would show up as a
  // negative number if the value were treated as signed.
  data[33] = 0x80;
  data[34] = 0;
  data[35] = 0;
  data[36] = 1;
  TqirWebAuthn_AttestationObject_AuthData ad;
  ad.ReadBytes(data);
  EXPECT_EQ(ad.SignCount, 0x80000001u);
  EXPECT_FALSE(ad.HasCredentialData());
  EXPECT_EQ(ad.GetAsBytes(), data);
  // One byte short of the fixed part must be refused, even on an object that has already parsed
  // good data.
  data.resize(36);
  EXPECT_EQ(ErrorOf([&] { ad.ReadBytes(data); }), "The Buffer is too small!!!.");
}

// The ED flag promises extensions (a CBOR map) after the counter or the
// credential data; the bytes must be there, and only then.
TEST(WebAuthnAuthData, ExtensionFlagNeedsExtensions) {
  // CBOR for a map with one pair: A1 opens the map, 6B announces an 11-character text key, and 01
  // is the value.
  const TBytes map = {0xA1, 0x6B, 'c', 'r', 'e', 'd', 'P', 'r', 'o', 't', 'e', 'c', 't', 0x01};
  const struct {
    // 0x85 is UP, UV and ED; 0x05 is the same without ED. The lone byte 0x01 in the third case is
    // a CBOR integer, hence "not a map".
    uint8_t flags;
    TBytes tail;
    const char* error;
  } cases[] = {
      {0x85, {}, "Authenticator data: the ED flag is set but no extensions follow."},
      {0x85, map, "no error"},
      {0x85, {0x01}, "Authenticator data: the extensions are not a map."},
      {0x05, map, "Authenticator data: bytes left after the attested credential data."},
      {0x05, {}, "no error"},
  };
  for (const auto& c : cases) {
    TBytes data(37, 0);
    data[32] = c.flags;
    data.insert(data.end(), c.tail.begin(), c.tail.end());
    TqirWebAuthn_AttestationObject_AuthData ad;
    EXPECT_EQ(ErrorOf([&] { ad.ReadBytes(data); }), c.error) << int(c.flags) << " " << c.tail.size();
  }
}

TEST(WebAuthnCOSEKey, Kinds) {
  TqirWebAuthn_CredentialPublicKey key;
  // Member "-1" depends on the key type: the curve number for EC2, the modulus for RSA.
  // Coordinates stay base64url text and are not decoded here.
  key.ReadJSON(R"({"1":2,"3":-7,"-1":1,"-2":"eA","-3":"eQ"})");
  EXPECT_EQ(key.Kty, wauncktEC2);
  EXPECT_EQ(key.Alg, waunalgES256);
  EXPECT_EQ(key.ECC().Crv, waunalgcP256);
  EXPECT_EQ(key.ECC().XCoordinate, "eA");
  EXPECT_EQ(key.ECC().YCoordinate, "eQ");
  key.ReadJSON(R"({"1":3,"3":-257,"-1":"bg","-2":"AQAB"})");
  EXPECT_EQ(key.Kty, wauncktRSA);
  EXPECT_EQ(key.RSA().ModulusN, "bg");
  EXPECT_EQ(key.RSA().PublicExponentE, "AQAB");
  // The algorithm is checked before the key type: with both wrong the algorithm is reported, and
  // only with a known one does key type 9 surface.
  EXPECT_EQ(ErrorOf([&] { key.ReadJSON(R"({"1":9,"3":-8})"); }), "Unknown Algorithm");
  EXPECT_EQ(ErrorOf([&] { key.ReadJSON(R"({"1":9,"3":-7})"); }), "Invalid CredentialPublicKey.Kty unknown Value.");
  EXPECT_NE(ErrorOf([&] { key.ReadJSON(R"({"3":-7})"); }), "no error");
  EXPECT_NE(ErrorOf([&] { key.ReadJSON(R"({"1":2})"); }), "no error");
}

TEST(WebAuthnRecords, DuplicateIdKeepsTheFirst) {
  TqirWebAuthn_CredentialRecord r;
  r.CredentialType = "public-key";
  r.CredentialId = "AAEC";
  r.PublicKey = R"({"1":2,"3":-7})";
  // The largest 32-bit value must be written as 4294967295, not as -1.
  r.SignCount = 4294967295u;
  r.Username = "first";
  const std::string text = r.AsJSON();
  // The key is embedded as a nested JSON object, not as a quoted string.
  EXPECT_NE(text.find(R"("PublicKey":{"1":2,"3":-7})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("SignCount":4294967295)"), std::string::npos) << text;
  TqirWebAuthn_CredentialRecords list;
  list.AddCredentialRecordFromJSON(text);
  r.Username = "second";
  // Adding the same id again neither throws nor replaces: the count stays 1 and the first username
  // survives.
  list.AddCredentialRecordFromJSON(r.AsJSON());
  ASSERT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.GetCredentialRecordFromId("AAEC")->Username, "first");
  // Ids are base64url text, where case carries data, so lookup is case-sensitive; a miss gives
  // null.
  EXPECT_EQ(list.GetCredentialRecordFromId("aaec"), nullptr);
  EXPECT_EQ(list.Items[0]->AsJSON(), text);
  EXPECT_NE(ErrorOf([&] { list.AddCredentialRecordFromJSON("{}"); }), "no error");
  EXPECT_EQ(list.Count(), 1u);
}

TEST(WebAuthnRecords, Transports) {
  EXPECT_EQ(JoinTransports({"usb", "nfc", "hybrid"}), "usb,nfc,hybrid");
  // An item holding a space, comma or quote is wrapped in quotes and inner quotes are doubled, so
  // e"f becomes "e""f".
  EXPECT_EQ(JoinTransports({"a b", "c,d", "e\"f"}), "\"a b\",\"c,d\",\"e\"\"f\"");
  EXPECT_EQ(JoinTransports({}), "");
}

}  // namespace
}  // namespace qir
