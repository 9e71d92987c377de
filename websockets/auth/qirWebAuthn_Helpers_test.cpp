/*
 * Checks the digest, key and decoding helpers against fixed sizes, OpenSSL NIDs and a freshly
 * generated P-384 key. The key tests turn that key into COSE-style JSON through COSEOf, then feed
 * the JSON back to the comparison, rebuild and verify helpers. Both ways of refusing are pinned:
 * some bad input throws, other bad input gives false or an empty result.
 */
#include "websockets/auth/qirWebAuthn_Helpers.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace qir {
namespace {

// The algorithm and curve labels come from the caller, not from the key, so a test can pair real
// coordinates with labels that contradict them.
std::string COSEOf(EVP_PKEY* aKey, int aAlg, int aCrv) {
  TBytes x, y;
  ECPublicKeyCoordinates(aKey, x, y);
  return R"({"1":2,"3":)" + std::to_string(aAlg) + R"(,"-1":)" + std::to_string(aCrv) + R"(,"-2":")" +
         EncodeBase64Url(x) + R"(","-3":")" + EncodeBase64Url(y) + R"("})";
}

TEST(WebAuthnHelpers, DigestsAndNIDs) {
  const uint8_t data[] = {'a', 'b', 'c'};
  EXPECT_EQ(HashByAlgorithm(waunalgES256, data).size(), 32u);
  EXPECT_EQ(HashByAlgorithm(waunalgRS384, data).size(), 48u);
  EXPECT_EQ(HashByAlgorithm(waunalgES512, data).size(), 64u);
  EXPECT_EQ(HashByAlgorithm(waunalgRS1, data).size(), 20u);
  // A value outside the known algorithms gives an empty digest instead of throwing.
  EXPECT_TRUE(HashByAlgorithm(static_cast<TqirWebAuthnAlgorithm>(7), data).empty());
  EXPECT_TRUE(HashByTPMAlgorithm(wauntaihUnknown, data).empty());
  EXPECT_EQ(HashByTPMAlgorithm(wauntaihSHA384, data), SHA384Bytes(data));
  EXPECT_EQ(RSAHashNID(waunalgRS256), 672);
  EXPECT_EQ(RSAHashNID(waunalgRS384), 673);
  EXPECT_EQ(RSAHashNID(waunalgRS512), 674);
  EXPECT_EQ(RSAHashNID(waunalgRS1), 64);
}

TEST(WebAuthnHelpers, ECKeysAndCOSE) {
  EVPKeyPtr key(EVP_EC_gen("P-384"));
  ASSERT_TRUE(key);
  EXPECT_EQ(ECCurveNID(key.get()), 715);
  TBytes x, y;
  ECPublicKeyCoordinates(key.get(), x, y);
  // 384 bits are 48 bytes, and the key is random, so both coordinates must come out at full width
  // even when one starts with a zero byte.
  EXPECT_EQ(x.size(), 48u);
  EXPECT_EQ(y.size(), 48u);
  const std::string cose = COSEOf(key.get(), -35, 2);
  EXPECT_TRUE(ECKeyEqualsCOSEKey(-35, cose, key.get()));
  // Same coordinates, but the algorithm asked for, -7, differs from the -35 in the JSON.
  EXPECT_FALSE(ECKeyEqualsCOSEKey(-7, cose, key.get()));
  EVPKeyPtr rebuilt = ECPublicKeyFromCOSE(cose);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(EVP_PKEY_eq(rebuilt.get(), key.get()), 1);
  // The same coordinates under the P-256 label make no key.
  EXPECT_FALSE(ECPublicKeyFromCOSE(COSEOf(key.get(), -35, 1)));
  EXPECT_FALSE(ECPublicKeyFromCOSE(COSEOf(key.get(), -35, 9)));

  const TBytes digest = SHA384Bytes(x);
  // In these calls x stands in the signature position. A key that cannot be built or an empty
  // digest throws; a usable key with a signature that does not match only returns false.
  EXPECT_THROW(VerifySignatureWithCOSEKey(waunalgES384, COSEOf(key.get(), -35, 1), digest, x), TqirWebAuthnException);
  EXPECT_THROW(VerifySignatureWithCOSEKey(waunalgES384, cose, TBytes{}, x), TqirWebAuthnException);
  EXPECT_FALSE(VerifySignatureWithCOSEKey(waunalgES384, cose, digest, x));  // not a signature
  EXPECT_FALSE(VerifySignatureWithCOSEKey(static_cast<TqirWebAuthnAlgorithm>(9), cose, digest, x));
  EXPECT_THROW(ECPublicKeyCoordinates(nullptr, x, y), TqirWebAuthnException);
  EXPECT_THROW(RSAPublicKeyFromCOSE(R"({"1":3,"3":-257})"), TqirWebAuthnException);
}

TEST(WebAuthnHelpers, Base64UrlArray) {
  std::vector<TBytes> out;
  Base64UrlArrayFromJSON(R"(["AAEC","AQID/w=="])", out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (TBytes{0, 1, 2}));
  // The second text uses "/" and "=" padding from the plain base64 alphabet, and the decoder takes
  // it too.
  EXPECT_EQ(out[1], (TBytes{1, 2, 3, 255}));
}

}  // namespace
}  // namespace qir
