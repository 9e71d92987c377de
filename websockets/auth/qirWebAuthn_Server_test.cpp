/*
 * Checks the WebAuthn engine and the HTTP API on top of it by running ceremonies and comparing
 * replies or error texts exactly. The vector tests share a fixture: it loads the published
 * vectors, writes a metadata file, builds an engine, and plants a pending ceremony under the
 * vector's fixed challenge before the browser's answer is verified. The order matters there:
 * options first, then the pending entry, then the verification that uses it up. The later tests
 * need no vectors and drive origin rules, option requests and endpoint routing directly.
 */
#include "websockets/auth/qirWebAuthn_Server.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/SourceDir.h"
#include "websockets/auth/qirWSServer_API_WebAuthn.h"

namespace qir {
namespace {

// Turns a refusal into a comparable string, so one EXPECT_EQ covers both that the call threw and
// what it said. An exception not derived from std::exception passes through and fails the test.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

using Vector = std::map<std::string, std::string>;

// The W3C WebAuthn Level 3 test vectors (rpId example.org).
std::map<std::string, Vector> W3CVectors() {
  // The path is resolved by the test kit, so the working directory of the test run plays no part
  // here.
  std::ifstream in(plat::testkit::source_path("tests/webauthn_w3c_vectors.json"));
  std::stringstream ss;
  ss << in.rdbuf();
  TqirJSON doc;
  doc.Read(ss.str());
  std::map<std::string, Vector> out;
  // Not found: no vectors.
  if (!doc.GetNode("vectors") || !doc.GetNode("vectors")->GetJSONObject()) return out;
  const IqirJSON list = doc.GetNode("vectors")->GetJSONObject();
  for (int i = 0; i < list->GetCount(); ++i) {
    const IqirJSON v = list->GetItem(i)->GetJSONObject();
    Vector m;
    // Fields stay strings, mostly hexadecimal, and are converted where they are used. Tests read
    // them with at(), so a misspelt field throws instead of yielding an empty value.
    for (int k = 0; k < v->GetCount(); ++k) m[v->GetItem(k)->GetName()] = JSONUnescape(v->GetItem(k)->GetValue());
    // Keyed by the vector's own name field; if two vectors had the same name, the later one would
    // replace the earlier.
    out[m["name"]] = m;
  }
  return out;
}

std::string Upper(std::string h) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

// The vectors are hexadecimal while the browser's JSON carries base64url, so binary fields go
// through here on their way into a payload.
std::string B64(std::string_view hex) { return EncodeBase64Url(HexToBytes(hex)); }

// Base of the vector tests. A test calls Pending or PendingAssertion, then verifies the matching
// RegistrationJSON or AssertionJSON; both sides must come from the same vector, since the
// challenge links them.
class W3CEngine : public ::testing::Test {
 protected:
  // Google Test runs this even when SetUp stopped early; blob is then still empty and the remove
  // simply fails.
  void TearDown() override { std::remove(blob.c_str()); }
  void SetUp() override {
    vectors = W3CVectors();
    // A fatal check: without vectors the test body is skipped instead of failing on its first
    // lookup.
    ASSERT_FALSE(vectors.empty());
    options.RelyingParty = "example.org";
    options.Algorithms = 0x0F;  // ES256, ES384, ES512, RS256
    // A metadata BLOB that knows no authenticator.
    // One file per test process: CTest runs these tests side by side.
    blob = ::testing::TempDir() + "webauthn-blob-" + std::to_string(::getpid()) + ".jwt";
    // Three parts joined by dots, as in a JWT, with the entries in the middle one. The stream is a
    // temporary, so the file is flushed and closed at the end of this statement, before Reset
    // builds an engine that is pointed at it.
    std::ofstream(blob) << "e30." << EncodeBase64Url(AsBytes(R"({"entries":[]})")) << ".c2ln\n";
    options.MetadataFile = blob;
    Reset();
  }

  // Starts over with an engine that has no pending ceremonies, credentials or other event
  // handlers. The record member is not cleared: it keeps the last registered credential until
  // another registration succeeds.
  void Reset() {
    rp = std::make_unique<TqirWebAuthn_Server>();
    rp->SetWebAuthnOptions(options);
    rp->OnWebAuthnRegistrationSuccessful = [this](const auto&, const TqirWebAuthn_CredentialRecord& r, bool&) {
      record.Assign(r);
    };
  }

  // A pending registration under the vector's challenge.
  void Pending(const Vector& v, TqirWebAuthnUserVerification uv = waunuvDiscouraged,
               std::vector<TqirWebAuthnAlgorithm> offered = {waunalgES256, waunalgES384, waunalgES512, waunalgRS256}) {
    // The entry goes straight into the registry because the vector's client data is signed over a
    // fixed challenge; one issued by the engine could never match it.
    auto req = std::make_unique<TqirWebAuthn_RegistrationOptions_Request>();
    req->Username = "ann";
    req->UserVerification = uv;
    auto rsp = std::make_unique<TqirWebAuthn_RegistrationOptions_Response>();
    // Client data carries the challenge as base64url, so the pending entry has to hold the same
    // form to be found.
    rsp->Challenge = B64(v.at("registration_challenge"));
    rsp->User.Id = "0123456789abcdef0123456789abcdef";
    rsp->User.Name = "ann";
    for (auto a : offered) rsp->PubKeyCredParams.AddAlgorithm(a);
    // Ownership moves to the registry; req and rsp are null from here on.
    rp->Registrations().AddRegistration(std::move(req), std::move(rsp));
  }

  static std::string RegistrationJSON(const Vector& v, std::string id = "") {
    // By default the id repeats the credential id. Passing another one makes id and rawId
    // disagree, which RegistrationRefusals uses.
    if (id.empty()) id = B64(v.at("credential_id"));
    return R"({"id":")" + id + R"(","rawId":")" + B64(v.at("credential_id")) +
           R"(","type":"public-key","response":{"clientDataJSON":")" + B64(v.at("registration_client_data")) +
           R"(","attestationObject":")" + B64(v.at("attestation_object")) + R"(","transports":["usb"]}})";
  }

  // A pending authentication under the vector's challenge with the record.
  std::shared_ptr<TqirWebAuthn_Authentication> PendingAssertion(const Vector& v,
                                                                const TqirWebAuthn_CredentialRecord& r) {
    auto req = std::make_unique<TqirWebAuthn_AuthenticationOptions_Request>();
    req->Username = "ann";
    auto rsp = std::make_unique<TqirWebAuthn_AuthenticationOptions_Response>();
    rsp->Challenge = B64(v.at("authentication_challenge"));
    auto records = std::make_unique<TqirWebAuthn_CredentialRecords>();
    // The record travels as JSON into a new list, so the pending authentication has its own copy
    // and the caller's r stays as it was.
    TqirWebAuthn_CredentialRecord copy;
    copy.Assign(r);
    records->AddCredentialRecordFromJSON(copy.AsJSON());
    // The shared entry is returned so that a test can change it while it is pending, as the expiry
    // test does.
    return rp->Authentications().AddAuthentication(std::move(req), std::move(rsp), std::move(records));
  }

  static std::string AssertionJSON(const Vector& v) {
    return R"({"id":")" + B64(v.at("credential_id")) + R"(","rawId":")" + B64(v.at("credential_id")) +
           R"(","type":"public-key","response":{"clientDataJSON":")" + B64(v.at("client_data")) +
           R"(","authenticatorData":")" + B64(v.at("authenticator_data")) + R"(","signature":")" +
           B64(v.at("signature")) + R"(","userHandle":""}})";
  }

  // The record a registration of the vector would make (for the formats
  // whose attestation is not checked here).
  static TqirWebAuthn_CredentialRecord RecordOf(const Vector& v) {
    // Only parses the attestation object; no signature or certificate is checked, so assertions
    // can be tested without a registration that has to pass first.
    TqirWebAuthn_AttestationObject att;
    att.ReadCBOR(B64(v.at("attestation_object")));
    TqirWebAuthn_CredentialRecord r;
    auto& cd = att.GetAuthData().GetCredentialData();
    r.CredentialType = "public-key";
    r.CredentialId = EncodeBase64Url(cd.CredentialId);
    // The key is kept in its raw encoded form, beside its algorithm, just as the attestation
    // object delivered it.
    r.PublicKey = cd.GetCredentialPublicKey().RawCredentialPublicKey;
    r.PublicKeyAlgorithm = cd.GetCredentialPublicKey().Alg;
    // Backup eligibility is fixed for a credential's lifetime in WebAuthn, so the record takes the
    // vector's flags instead of defaults that a later assertion might contradict.
    r.BackupEligible = att.GetAuthData().Flags.BackupEligibility;
    r.BackupState = att.GetAuthData().Flags.BackupState;
    // The same user id that Pending puts in its response, so both ways of getting a record agree
    // on the user.
    r.UserId = "0123456789abcdef0123456789abcdef";
    r.Username = "ann";
    return r;
  }

  std::string blob;
  std::map<std::string, Vector> vectors;
  // The baseline that Reset applies. Tests which need other settings change a copy, so later steps
  // can return to this one.
  TqirWSWebAuthn_Options options;
  std::unique_ptr<TqirWebAuthn_Server> rp;
  // Filled by the success event that Reset installs.
  TqirWebAuthn_CredentialRecord record;
};

TEST_F(W3CEngine, RegistrationAndAssertion) {
  const struct {
    const char* name;
    // Null leaves the baseline options; otherwise it edits the copy made for that row.
    std::function<void(TqirWSWebAuthn_Options&)> configure;
    const char* error;  // of the registration; nullptr: it passes and the assertion follows
  } cases[] = {
      {"none.ES256", nullptr, nullptr},
      {"packed-self.ES256", nullptr, nullptr},
      {"none.ES256.long-credential-id", nullptr, nullptr},
      {"none.ES256.crossOrigin", nullptr, "Invalid ClientDataJSON.CrossOrigin Value."},
      {"none.ES256.crossOrigin", [](auto& o) { o.Origins.AllowCrossOrigins = true; }, nullptr},
      {"none.ES256.topOrigin", [](auto& o) { o.Origins.AllowCrossOrigins = true; },
       "Invalid ClientDataJSON.TopOrigin Value."},
      {"none.ES256.topOrigin",
       [](auto& o) {
         // Needed as well as the list below: the row before allows cross origins alone and is
         // still refused for its top origin.
         o.Origins.AllowCrossOrigins = true;
         // Mixed case, with success expected: matching a listed top origin must not depend on
         // letter case.
         o.Origins.TopOrigins = {"EXAMPLE.com"};
       },
       nullptr},
      {"none.ES256", [](auto& o) { o.RelyingParty = "example.com"; }, "Invalid ClientDataJSON.Origin Value."},
      {"none.ES256", [](auto& o) { o.AttestationPolicy.NoneAttestation = false; },
       "The Attestation: none is not supported."},
      {"packed-self.ES256", [](auto& o) { o.AttestationPolicy.SelfAttestation = false; },
       "The Attestation: self is not supported."},
      // A model the metadata does not know: the type stays none.
      {"packed.ES256", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows reuse one vector. On a shared engine, a credential registered by an earlier row
    // would make the next registration fail as already existing.
    Reset();
    TqirWSWebAuthn_Options o = options;
    if (c.configure) c.configure(o);
    rp->SetWebAuthnOptions(o);
    const Vector& v = vectors.at(c.name);
    Pending(v);
    if (c.error) {
      EXPECT_EQ(ErrorOf([&] { rp->ValidateRegistrationOptions(RegistrationJSON(v)); }), c.error);
      continue;
    }
    EXPECT_EQ(rp->ValidateRegistrationOptions(RegistrationJSON(v)), "{\"verified\": \"ok\"}");
    EXPECT_EQ(record.CredentialId, B64(v.at("credential_id")));
    EXPECT_EQ(record.UserId, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(record.Transports, "usb");
    EXPECT_EQ(record.PublicKeyAlgorithm, waunalgES256);
    // Uses the record the event delivered, not RecordOf, so the assertion also proves that what
    // registration hands to the application is enough to sign in.
    PendingAssertion(v, record);
    EXPECT_EQ(rp->ValidateAuthenticationOptions(AssertionJSON(v)), "{\"verified\": \"ok\"}");
  }
}

// Packed full attestation against a metadata BLOB that lists the model with
// the vectors' root; without it (or with no roots) the chain is not trusted.
TEST_F(W3CEngine, PackedAttestationChainsToMetadataRoot) {
  // Read a second time because the CA certificate stands beside the vectors list at the top level,
  // and W3CVectors returns just the list.
  std::ifstream in(plat::testkit::source_path("tests/webauthn_w3c_vectors.json"));
  std::stringstream ss;
  ss << in.rdbuf();
  TqirJSON doc;
  doc.Read(ss.str());
  const std::string ca = EncodeBase64Url(HexToBytes(JSONUnescape(doc.GetNode("attestation_ca_cert")->GetValue())));
  // Roots is a piece of JSON: "[]" writes an empty list, while an empty string leaves the member
  // out altogether. With four vectors this gives 4 x 3 = 12 registrations.
  const struct {
    const char* types;
    std::string roots;
    const char* error;
  } blobs[] = {
      {R"(["basic_full"])", "[\"" + ca + "\"]", nullptr},
      {R"(["basic_full"])", "[]", "The Attestation Certificate is not trusted."},
      {R"(["attca"])", "", "The Attestation Certificate is not trusted."},
  };
  for (const char* name : {"packed.ES256", "packed.ES384", "packed.ES512", "packed.RS256"}) {
    const Vector& v = vectors.at(name);
    for (const auto& b : blobs) {
      SCOPED_TRACE(std::string(name) + " " + b.types + " " + b.roots);
      // The entry carries the vector's own aaguid, which is what ties this statement to the
      // authenticator being registered.
      std::string statement = R"({"metadataStatement":{"authenticatorGetInfo":{"aaguid":")" + v.at("aaguid") +
                              R"("},"attestationTypes":)" + b.types;
      if (!b.roots.empty()) statement += R"(,"attestationRootCertificates":)" + b.roots;
      statement += "}}";
      // Opening the stream truncates the file, so the previous row's entry is gone. It has to
      // happen before Reset, so that the new engine finds this row's metadata.
      std::ofstream(blob) << "e30." << EncodeBase64Url(AsBytes(R"({"entries":[)" + statement + "]}")) << ".c2ln\n";
      Reset();
      Pending(v);
      if (b.error)
        EXPECT_EQ(ErrorOf([&] { rp->ValidateRegistrationOptions(RegistrationJSON(v)); }), b.error);
      else
        EXPECT_EQ(rp->ValidateRegistrationOptions(RegistrationJSON(v)), "{\"verified\": \"ok\"}");
    }
  }
}

TEST_F(W3CEngine, AssertionsOfEveryAlgorithm) {
  for (const char* name : {"packed.ES256", "packed.ES384", "packed.ES512", "packed.RS256"}) {
    SCOPED_TRACE(name);
    const Vector& v = vectors.at(name);
    // Goes around registration, because the baseline metadata does not matter to a signature
    // check.
    PendingAssertion(v, RecordOf(v));
    EXPECT_EQ(rp->ValidateAuthenticationOptions(AssertionJSON(v)), "{\"verified\": \"ok\"}");
    // One flipped signature byte.
    std::string sig = v.at("signature");
    // Two digits make a byte, so digit 20 is the high half of byte 10. Swapping '0' for '1', and
    // anything else for '0', guarantees a change. In a DER-encoded ECDSA signature that byte lies
    // inside r, so the structure stays intact and the verification itself must refuse.
    sig[20] = sig[20] == '0' ? '1' : '0';
    Vector bad = v;
    bad["signature"] = sig;
    // The first ceremony is spent and its engine has seen this credential; a new engine leaves the
    // signature as the one difference.
    Reset();
    PendingAssertion(bad, RecordOf(v));
    // Any error will do here, since the text may depend on where the check fails.
    EXPECT_NE(ErrorOf([&] { rp->ValidateAuthenticationOptions(AssertionJSON(bad)); }), "no error");
  }
}

TEST_F(W3CEngine, RegistrationRefusals) {
  const Vector& v = vectors.at("none.ES256");
  Pending(v);
  // The browser's id must name the attested credential.
  EXPECT_EQ(ErrorOf([&] { rp->ValidateRegistrationOptions(RegistrationJSON(v, "AAAA")); }),
            "Invalid id [AAAA] Value. Expected Value " + B64(v.at("credential_id")) + ".");
  // Preferred user verification still wants the UV flag.
  const Vector& p = vectors.at("none.ES256.long-credential-id");
  // The vector's authenticator data lacks the UV flag, so the same vector passes under the
  // discouraged setting used elsewhere.
  Pending(p, waunuvPreferred);
  EXPECT_EQ(ErrorOf([&] { rp->ValidateRegistrationOptions(RegistrationJSON(p)); }),
            "Invalid AuthData.Flags.UserVerified [false] Value. Expected Value true.");
  // The key's algorithm must have been offered.
  const Vector& c = vectors.at("none.ES256.crossOrigin");
  // The key is ES256, COSE number -7 in the expected message, while RS256 is all that was offered.
  Pending(c, waunuvDiscouraged, {waunalgRS256});
  TqirWSWebAuthn_Options cross = options;
  // Without this the cross-origin check would refuse the response first and the algorithm would
  // never be reached.
  cross.Origins.AllowCrossOrigins = true;
  rp->SetWebAuthnOptions(cross);
  EXPECT_EQ(ErrorOf([&] { rp->ValidateRegistrationOptions(RegistrationJSON(c)); }),
            "Invalid CredentialPublicKey.Alg [-7] Value. Expected Value Not Available.");
  // The registration of v has been pending since the start of the test. The success below
  // therefore also shows that a refused attempt does not use it up.
  rp->SetWebAuthnOptions(options);
  // Verified once: the same data again is refused.
  EXPECT_EQ(rp->ValidateRegistrationOptions(RegistrationJSON(v)), "{\"verified\": \"ok\"}");
  // The complaint is about the challenge because the finished registration is no longer pending
  // under it.
  EXPECT_EQ(ErrorOf([&] { rp->ValidateRegistrationOptions(RegistrationJSON(v)); }),
            "Invalid ClientDataJSON.Challenge Value.");
  // A known credential id is refused (compared in the records' own form).
  const Vector& s = vectors.at("packed-self.ES256");
  TqirWebAuthn_CredentialRecord same = RecordOf(s);
  // A different owner: the id must be refused even when it belongs to someone else.
  same.UserId = "another";
  rp->AddCredential(same);
  Pending(s);
  EXPECT_EQ(ErrorOf([&] { rp->ValidateRegistrationOptions(RegistrationJSON(s)); }),
            "The Credential Id " + Upper(s.at("credential_id")) + " already exists.");
}

TEST_F(W3CEngine, AssertionStateAndExpiry) {
  const Vector& v = vectors.at("packed.ES256");
  // Two verifications of one challenge at once: exactly one passes.
  for (int round = 0; round < 20; ++round) {
    // Each round gives four threads one challenge, so 80 attempts in total must produce 20
    // successes.
    PendingAssertion(v, RecordOf(v));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        // An exception leaving a thread's function would end the whole process, so the losing
        // threads must catch theirs.
        try {
          rp->ValidateAuthenticationOptions(AssertionJSON(v));
          ++ok;
        } catch (const std::exception&) {
        }
      });
    // All threads must be finished before the count is read and before Reset destroys the engine
    // they use.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    Reset();
  }
  auto a = PendingAssertion(v, RecordOf(v));
  // Moves the deadline into the past through the shared entry, which spares the test a real wait.
  a->ExpiresAt = TqirWebAuthnClock::now() - std::chrono::milliseconds(1);
  EXPECT_EQ(ErrorOf([&] { rp->ValidateAuthenticationOptions(AssertionJSON(v)); }),
            "The Authentication " + a->Response->Challenge + " has expired.");
  EXPECT_EQ(ErrorOf([&] { rp->ValidateAuthenticationOptions(""); }), "The Payload cannot be empty.");
}

TEST(WebAuthnEngine, Origins) {
  TqirWSWebAuthn_Options o;
  // These run on default options, where the host must be localhost and the scheme https. Case and
  // port are ignored, and slashes escaped as in JSON are accepted; a bare host without a scheme is
  // not.
  const struct {
    const char* origin;
    bool allowed;
  } cases[] = {{"https://LOCALHOST:8443", true}, {"https:\\/\\/localhost", true}, {"http://localhost", false},
               {"wss://localhost", false},       {"https://evil.test", false},    {"localhost", false}};
  for (const auto& c : cases) EXPECT_EQ(TqirWebAuthn_Server::IsOriginAllowed(o, c.origin), c.allowed) << c.origin;
  o.Origins.Origins = {"localhost"};
  // Plain http was refused above; naming the host in the list is what admits it.
  EXPECT_TRUE(TqirWebAuthn_Server::IsOriginAllowed(o, "http://localhost:8080"));
  o.Origins.TopOrigins = {"top.test"};
  EXPECT_TRUE(TqirWebAuthn_Server::IsTopOriginAllowed(o, "https://top.test"));
  // Unlike listed origins, a listed top origin still requires https.
  EXPECT_FALSE(TqirWebAuthn_Server::IsTopOriginAllowed(o, "http://top.test"));
  EXPECT_FALSE(TqirWebAuthn_Server::IsCrossOriginAllowed(o, true));
  EXPECT_TRUE(TqirWebAuthn_Server::IsCrossOriginAllowed(o, false));
}

// A registration under a name that has credentials needs its user: the
// application says so through the event, refusing by default.
TEST(WebAuthnEngine, RegisteringAnExistingNameNeedsTheEvent) {
  TqirWebAuthn_Server rp;
  rp.SetWebAuthnOptions(TqirWSWebAuthn_Options());
  TqirWebAuthn_CredentialRecord r;
  r.CredentialType = "public-key";
  r.CredentialId = "c1";
  r.UserId = "0123456789abcdef0123456789abcdef";
  r.Username = "ann";
  rp.AddCredential(r);
  // No handler is assigned, so acceptance keeps its initial false and the request is refused.
  EXPECT_EQ(ErrorOf([&] { rp.GetRegistrationOptionsResponse(R"({"username":"ann"})"); }),
            "The user name is registered already.");
  EXPECT_NO_THROW(rp.GetRegistrationOptionsResponse(R"({"username":"bob"})"));
  int asked = 0;
  rp.OnWebAuthnRegistrationExistingUser = [&](const auto& req, const TqirWebAuthn_CredentialRecords& records,
                                              bool& accept) {
    ++asked;
    EXPECT_EQ(req.Username, "ann");
    EXPECT_EQ(records.Count(), 1u);
    // The handler must find a refusal as the starting value, so that one which does nothing lets
    // nobody in.
    EXPECT_FALSE(accept);
    accept = true;
  };
  EXPECT_NO_THROW(rp.GetRegistrationOptionsResponse(R"({"username":"ann"})"));
  EXPECT_EQ(asked, 1);
  // Names the application keeps: what it hands over for a sign-in counts.
  rp.OnWebAuthnRegistrationExistingUser = nullptr;
  TqirWebAuthn_CredentialRecord carl;
  carl.Assign(r);
  carl.Username = "carl";
  carl.CredentialId = "c2";
  // The engine itself holds no record for carl. Registration has to ask this sign-in event too, or
  // a name known just to the application could be claimed by anyone.
  rp.OnWebAuthnAuthenticationOptionsRequest = [&](const auto& req, TqirWebAuthn_CredentialRecords& records, bool&) {
    if (req.Username == "carl") records.AddCredentialRecordFromJSON(carl.AsJSON());
  };
  EXPECT_EQ(ErrorOf([&] { rp.GetRegistrationOptionsResponse(R"({"username":"carl"})"); }),
            "The user name is registered already.");
  // The same handler adds nothing for dora, so merely having a handler does not block new names.
  EXPECT_NO_THROW(rp.GetRegistrationOptionsResponse(R"({"username":"dora"})"));
}

TEST(WebAuthnEngine, Options) {
  TqirWebAuthn_Server rp;
  TqirWSWebAuthn_Options o;
  rp.SetWebAuthnOptions(o);
  // The defaults enable ES256 (-7) and RS256 (-257). Asking for es384, which is not enabled, falls
  // back to both, while rs256 narrows the list to itself. Names are case-sensitive, so "ES256" is
  // unknown.
  const struct {
    const char* request;
    const char* error;
    const char* algs;
  } cases[] = {
      {R"({"username":"ann","algorithms":["es384"]})", nullptr,
       R"([{"type":"public-key","alg":"-7"},{"type":"public-key","alg":"-257"}])"},
      {R"({"username":"ann","algorithms":["rs256"]})", nullptr, R"([{"type":"public-key","alg":"-257"}])"},
      {R"({"username":"ann","algorithms":["ES256"]})", "Unknown Algorithm", nullptr},
      {R"({"algorithms":[]})", R"({"error": "Please enter a username to register."})", nullptr},
  };
  for (const auto& c : cases) {
    if (c.error) {
      EXPECT_EQ(ErrorOf([&] { rp.GetRegistrationOptionsResponse(c.request); }), c.error);
      continue;
    }
    const std::string reply = rp.GetRegistrationOptionsResponse(c.request);
    // Compared as raw text, so the order of the algorithms and the quoted numbers are part of what
    // is checked.
    EXPECT_NE(reply.find(std::string("\"pubKeyCredParams\":") + c.algs), std::string::npos) << reply;
  }
  // Two of the four requests succeeded; the refused ones must leave nothing pending.
  EXPECT_EQ(rp.Registrations().Count(), 2u);
  // Authentication options need records.
  EXPECT_EQ(ErrorOf([&] { rp.GetAuthenticationOptionsResponse(R"({"username":"ann"})"); }),
            "Unauthorized HTTP Request.");
  TqirWebAuthn_CredentialRecords five;
  o.Credentials.AllowCredentials = true;
  // The handler below supplies five records, id0 to id4. With a limit of 2, id0 and id1 are listed
  // and id2 is cut.
  o.Credentials.Limit = 2;
  rp.SetWebAuthnOptions(o);
  rp.OnWebAuthnAuthenticationOptionsRequest = [](const auto&, TqirWebAuthn_CredentialRecords& records, bool&) {
    for (int i = 0; i < 5; ++i) {
      auto r = std::make_unique<TqirWebAuthn_CredentialRecord>();
      r->CredentialType = "public-key";
      r->CredentialId = "id" + std::to_string(i);
      records.Items.push_back(std::move(r));
    }
  };
  const std::string reply = rp.GetAuthenticationOptionsResponse(R"({"username":"ann"})");
  EXPECT_NE(reply.find("id1"), std::string::npos);
  EXPECT_EQ(reply.find("id2"), std::string::npos);
  // The handler supplies its records here as well, but a request without a user name must not get
  // credential ids back.
  EXPECT_EQ(rp.GetAuthenticationOptionsResponse(R"({"username":""})").find("id0"), std::string::npos);
}

TEST(WebAuthnAPI, Endpoints) {
  TqirWSServer_API_WebAuthn api;
  api.EndpointsOptions().RegistrationOptions.Endpoint = "/regoptions";
  // Returns whether the API took the request, which is separate from the status code: a refusal is
  // still an answer.
  auto call = [&](const std::string& doc, const std::string& body, TqirHTTPResponse& rsp) {
    TqirHTTPRequest req;
    req.Document = doc;
    req.Content = body;
    req.Method = "POST";
    return api.DoCustomHTTPRequest(req, rsp);
  };
  TqirHTTPResponse r;
  // Upper case against the configured lower-case path: endpoints match regardless of case.
  EXPECT_TRUE(call("/REGOPTIONS", R"({"username":"ann"})", r));
  EXPECT_EQ(r.Code, 200);
  EXPECT_EQ(r.ContentType, "application/json");
  // The test page is off by default: not answered here.
  TqirHTTPResponse untouched;
  EXPECT_FALSE(call("/qirWebAuthn.html", "", untouched));
  // A request that is not taken must leave the response as it was, so the caller can still answer
  // it.
  EXPECT_EQ(untouched.Code, 0);
  api.EndpointsOptions().Test.Enabled = true;
  TqirHTTPResponse page;
  EXPECT_TRUE(call("/qirWebAuthn.html", "", page));
  // The page must carry the configured path, not the default one, and the next check wants no
  // template tag left unreplaced.
  EXPECT_NE(page.Content.find("\"/regoptions\""), std::string::npos);
  EXPECT_EQ(page.Content.find("<#webauthn"), std::string::npos);
  TqirHTTPResponse js;
  EXPECT_TRUE(call("/qirwebauthn.js", "", js));
  EXPECT_EQ(js.ContentType, "application/javascript; charset=utf-8");
  // Two endpoints on one path: the earlier one answers.
  api.EndpointsOptions().AuthenticationVerify.Endpoint = "/regoptions";
  TqirHTTPResponse again;
  call("/regoptions", "", again);
  // The user name message shows that registration options answered, not verification. The engine's
  // error text is itself JSON, so it is nested as an object rather than quoted as a string.
  EXPECT_EQ(again.Content, R"({"error":{"error":"Please enter a username to register."}})");
  EXPECT_EQ(again.Code, 400);
  // The exception handler chooses the code.
  api.OnWebAuthnException = [](const std::exception&, int& code) { code = 401; };
  TqirHTTPResponse moved;
  EXPECT_FALSE(call("/qirWebAuthn/Authentication/Verify", "", moved));  // the default path is gone
  api.EndpointsOptions().AuthenticationVerify.Endpoint = "/authverify";
  TqirHTTPResponse refused;
  call("/authverify", "", refused);
  EXPECT_EQ(refused.Code, 401);
  // Plain text, by contrast, becomes a JSON string.
  EXPECT_EQ(refused.Content, R"({"error":"The Payload cannot be empty."})");
  // The request event refuses before the engine runs.
  api.OnWebAuthnHTTPRequest = [](TqirWebAuthnHTTPRequestMethod, const TqirHTTPRequest&, bool& accept) {
    accept = false;
  };
  TqirHTTPResponse unauthorized;
  // The body is valid and was accepted earlier, so the refusal can come from the event alone.
  call("/regoptions", R"({"username":"ann"})", unauthorized);
  EXPECT_EQ(unauthorized.Content, R"({"error":"Unauthorized HTTP Request."})");
}

TEST(WebAuthnAPI, ErrorRepliesAreJSON) {
  TqirWSServer_API_WebAuthn api;
  // Client data whose type holds quotes, a backslash and a control character.
  const std::string client = R"({"type":"x\"}\\\u0001","challenge":"c","origin":"https://localhost"})";
  const std::string body = R"({"id":"a","rawId":"a","type":"public-key","response":{"clientDataJSON":")" +
                           EncodeBase64Url(AsBytes(client)) + R"(","attestationObject":"oA"}})";
  // The path is the default verification endpoint, since this API object keeps its initial
  // options.
  TqirHTTPRequest req;
  req.Document = "/qirWebAuthn/Registration/Verify";
  req.Content = body;
  TqirHTTPResponse rsp;
  ASSERT_TRUE(api.DoCustomHTTPRequest(req, rsp));
  EXPECT_EQ(rsp.Code, 400);
  // Reading the reply back with the message class proves both that it is valid JSON and that the
  // text survives the round trip.
  TqirWebAuthn_Response_Error back;
  back.ReadJSON(rsp.Content);
  // The escape \x01 ends at the bracket because that is not a hexadecimal digit; a digit or a
  // letter from a to f there would be absorbed into it.
  EXPECT_EQ(back.Error, "Invalid ClientDataJSON.Type [x\"}\\\x01] Value. Expected Value webauthn.create.")
      << rsp.Content;
}

}  // namespace
}  // namespace qir
