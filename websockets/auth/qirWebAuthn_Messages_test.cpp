/*
 * Checks that the WebAuthn messages write and read the JSON a browser exchanges with the relying
 * party. Replies are filled field by field and compared through AsJSON, either against literal
 * text or by parsing the result back; requests go the other way, from literal JSON through
 * ReadJSON into fields. Client data is checked for its hash and its required members, extensions
 * for their switches. The tests share only two constant texts.
 */
#include "websockets/auth/qirWebAuthn_Messages.h"

#include <functional>

#include <gtest/gtest.h>

namespace qir {
namespace {

const std::string kUserId(32, 'a');
const std::string kChallenge(64, 'b');

TEST(WebAuthnReplies, RegistrationOptionsInOrder) {
  TqirWebAuthn_RegistrationOptions_Response r;
  r.Rp = {"localhost", "localhost"};
  r.User = {"ann", kUserId, "ann"};
  r.Challenge = kChallenge;
  r.PubKeyCredParams.AddAlgorithm(waunalgES256);
  r.PubKeyCredParams.AddAlgorithm(waunalgRS256);
  r.Timeout = 60000;
  r.Attestation = waunaDirect;
  // The whole text is compared, so member order counts, and so do members left at their defaults,
  // such as the empty excludeCredentials. alg is written as a quoted string (ES256 gives "-7"),
  // and authenticatorAttachment is absent because it was not set.
  EXPECT_EQ(r.AsJSON(),
            R"({"rp":{"name":"localhost","id":"localhost"},"user":{"id":")" + kUserId +
                R"(","name":"ann","displayName":"ann"},"challenge":")" + kChallenge +
                R"(","pubKeyCredParams":[{"type":"public-key","alg":"-7"},{"type":"public-key","alg":"-257"}],)"
                R"("timeout":60000,"excludeCredentials":[],"authenticatorSelection":{"residentKey":"preferred",)"
                R"("requireResidentKey":false,"userVerification":"preferred"},"attestation":"direct",)"
                R"("hints":[],"extensions":{"credProps":true}})");
}

TEST(WebAuthnReplies, UserTextIsQuotedNotEmbedded) {
  TqirWebAuthn_RegistrationOptions_Response r;
  // Pasted in without quotes, this name would read as an object followed by an extra member evil,
  // giving user four members instead of three.
  r.User.Name = R"({"x":1}", "evil":")";
  r.User.DisplayName = "[1]";
  r.Hints = {"security-key", "a\"b"};
  r.AuthenticationSelection.AuthenticatorAttachment = waunamPlatform;
  const std::string text = r.AsJSON();
  TqirJSON doc;
  doc.Read(text);
  const IqirJSON user = doc.GetNode("user")->GetJSONObject();
  EXPECT_EQ(user->GetCount(), 3);
  EXPECT_EQ(user->GetNode("name")->GetJSONType(), qirJSONString);
  EXPECT_EQ(JSONUnescape(user->GetNode("name")->GetValue()), r.User.Name);
  EXPECT_EQ(user->GetNode("displayName")->GetJSONType(), qirJSONString);
  EXPECT_NE(text.find(R"("authenticatorAttachment":"platform")"), std::string::npos);
  EXPECT_NE(text.find(R"("hints":["security-key","a\"b"])"), std::string::npos) << text;

  TqirWebAuthn_Response_Error e;
  e.Error = R"({"a":1})";
  EXPECT_EQ(e.AsJSON(), R"({"error":"{\"a\":1}"})");
  // The flag alone decides how the same text is written: quoted and escaped when false, placed as
  // a JSON value when true.
  e.ErrorIsDocument = true;
  EXPECT_EQ(e.AsJSON(), R"({"error":{"a":1}})");
  e.Error = "The Payload cannot be empty.";
  e.ErrorIsDocument = false;
  EXPECT_EQ(e.AsJSON(), R"({"error":"The Payload cannot be empty."})");
}

TEST(WebAuthnReplies, AuthenticationOptions) {
  TqirWebAuthn_AuthenticationOptions_Response r;
  r.Challenge = kChallenge;
  r.Timeout = 60000;
  r.RpId = "localhost";
  EXPECT_EQ(r.AsJSON(),
            R"({"challenge":")" + kChallenge +
                R"(","timeout":60000,"rpId":"localhost","allowCredentials":[],"userVerification":"preferred",)"
                R"("hints":[],"attestation":"none","attestationFormats":[],"extensions":{}})");
  TqirWebAuthn_CredentialRecord with, without;
  with.CredentialId = "AAEC";
  with.CredentialType = "public-key";
  // The second transport contains a comma, so this checks that joining into one field and
  // splitting again gives two items, not three.
  with.Transports = JoinTransports({"usb", "a,b"});
  // No transports are set here, and the expected text then has no transports member at all, rather
  // than an empty array.
  without.CredentialId = "AQID";
  without.CredentialType = "public-key";
  r.AllowCredentials.AddCredential(with);
  r.AllowCredentials.AddCredential(without);
  const std::string text = r.AsJSON();
  EXPECT_NE(text.find(R"("allowCredentials":[{"id":"AAEC","type":"public-key","transports":["usb","a,b"]},)"
                      R"({"id":"AQID","type":"public-key"}])"),
            std::string::npos)
      << text;
  EXPECT_NE(r.AllowCredentials.GetCredential("AQID"), nullptr);
  // Credential ids are base64url, where case carries data, so the lookup must not fold it.
  EXPECT_EQ(r.AllowCredentials.GetCredential("aqid"), nullptr);
}

TEST(WebAuthnRequests, RegistrationOptions) {
  TqirWebAuthn_RegistrationOptions_Request r;
  r.ReadJSON(R"({"username":"ann \"a\"","user_verification":"REQUIRED","attestation":"direct",)"
             R"("attachment":"platform","discoverable_credential":"required","algorithms":[],"hints":["hybrid"]})");
  EXPECT_EQ(r.Username, "ann \"a\"");
  // The upper-case REQUIRED is not taken as required; the field ends up at preferred.
  EXPECT_EQ(r.UserVerification, waunuvPreferred);
  EXPECT_EQ(r.Attestation, waunaDirect);
  EXPECT_EQ(r.Attachment, waunamPlatform);
  EXPECT_EQ(r.DiscoverableCredential, waunrkRequired);
  EXPECT_TRUE(r.Algorithms.empty());
  EXPECT_EQ(r.Hints, std::vector<std::string>{"hybrid"});
  r.ReadJSON(R"({"algorithms":["es256","RS256"]})");
  EXPECT_TRUE(r.Algorithms.AlgorithmExists(waunalgRS256));
  EXPECT_FALSE(r.Algorithms.AlgorithmExists(waunalgES384));
  // Text that is not JSON raises no exception here, and neither this read nor the one before it,
  // which had no username, clears the name from the first.
  r.ReadJSON("not json");
  EXPECT_EQ(r.Username, "ann \"a\"");
}

TEST(WebAuthnRequests, VerifyRequests) {
  TqirWebAuthn_RegistrationVerify_Request reg;
  reg.ReadJSON(R"({"id":"AAEC","rawId":"AAEC","type":"public-key","authenticatorAttachment":"cross-platform",)"
               R"("clientExtensionResults":{"credProps":{"rk":true}},"response":{"attestationObject":"o2Nm",)"
               R"("clientDataJSON":"eyJ9","transports":["usb","nfc"],"publicKeyAlgorithm":-7,"publicKey":"MFkw"}})");
  EXPECT_EQ(reg.Id, "AAEC");
  EXPECT_EQ(reg._Type, "public-key");
  EXPECT_TRUE(reg.ClientExtensionResults.CredProps.Rk);
  EXPECT_EQ(reg.AuthenticatorAttachment, waunamCrossPlatform);
  EXPECT_EQ(reg.Response.AttestationObject, "o2Nm");
  EXPECT_EQ(reg.Response.Transports, (std::vector<std::string>{"usb", "nfc"}));
  EXPECT_EQ(reg.Response.PublicKeyAlgorithm, -7);

  TqirWebAuthn_AuthenticationVerify_Request auth;
  auth.ReadJSON(R"({"id":"x","response":{"authenticatorData":"ad","signature":"sig","userHandle":"uh",)"
                R"("clientDataJSON":"cd"}})");
  EXPECT_EQ(auth.Response.Signature, "sig");
  EXPECT_EQ(auth.Response.UserHandle, "uh");
  EXPECT_EQ(auth.Response.ClientDataJSON, "cd");
}

TEST(WebAuthnClientData, HashOverTheSentBytes) {
  // Escapes and spacing as a browser may send them; the hash is over these
  // bytes, not over a re-encoded text.
  const std::string sent =
      R"({"type" : "webauthn.get","challenge":"YWJj","origin":"https:\/\/localhost","x":"\u00e9"})";
  TqirWebAuthn_AuthenticatorAssertionResponse r;
  // The field carries base64url text, so hashing has to start from its decoded bytes.
  r.ClientDataJSON = EncodeBase64Url(AsBytes(sent));
  EXPECT_EQ(r.GetDecodedClientDataJSON(), sent);
  EXPECT_EQ(r.GetHashClientDataJSON(), SHA256Bytes(AsBytes(sent)));
  TqirWebAuthn_ClientDataJSON cd;
  cd.ReadJSON(r.GetDecodedClientDataJSON());
  EXPECT_EQ(cd._Type, "webauthn.get");
  // The escaped slashes are resolved in the parsed field only, while the hashed text keeps them.
  EXPECT_EQ(cd.Origin, "https://localhost");
  EXPECT_FALSE(cd.CrossOrigin);
  // Each text lacks one of type, challenge and origin, or is no JSON at all; unlike the options
  // request, client data refuses these with an exception.
  for (const char* bad : {R"({"challenge":"a","origin":"o"})", R"({"type":"t","origin":"o"})",
                          R"({"type":"t","challenge":"c"})", "garbage"})
    EXPECT_THROW(cd.ReadJSON(bad), TqirWebAuthnException) << bad;
}

TEST(WebAuthnExtensions, CredProtect) {
  TqirWebAuthn_Extensions e;
  EXPECT_TRUE(e.CredProps.Enabled);
  // Cleared first, since the default of true would hide whether a read sets it. An unrelated
  // member leaves it false; credProtect turns it on again.
  e.CredProps.Enabled = false;
  e.ReadJSON(R"({"other":1})");
  EXPECT_FALSE(e.CredProps.Enabled);
  e.ReadJSON(R"({"credProtect":2})");
  EXPECT_TRUE(e.CredProps.Enabled);
  EXPECT_EQ(e.CredProps.CredProtect, 2);
}

}  // namespace
}  // namespace qir
