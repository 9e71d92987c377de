/*
 * Drives the OAuth2 server through ProcessRequest without a network: raw request lines and a null
 * connection go in, and the filled reply is checked. The fixture's helpers follow the code flow in
 * order: Authorize fetches the page and cuts out the request id, SignIn posts the form for that
 * id, Code takes the code from the redirect, and Post sends it to the token endpoint. State lives
 * in the component's request registry, so many checks count or look up its entries to see what was
 * dropped or revoked. Time moves only when a test adds to the fixture's clocks.
 */
#include "websockets/auth/qirHTTP_OAuth2_Server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/http/HttpText.h"
#include "websockets/core/protocol/qirBase_Helpers.h"

namespace qir {
namespace {

using Clock = TqirOAuth2Clock;
using Kind = TqirHTTPOAuth2Reply::TKind;

constexpr const char* kRedirect = "https://app.example/cb";

// The S256 challenge is the unpadded base64url form of the verifier's SHA-256, so this constant
// and the next must change together.
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";  // RFC 7636 appendix B
// At 43 characters it is also just long enough to serve as a "plain" challenge, which
// TokenEndpointErrors relies on.
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

// The value of a string member of a token reply.
std::string Member(const std::string& json, const std::string& name) {
  // The key takes in the value's opening quote, so a number such as expires_in is not found and
  // gives an empty text. Escapes are not decoded, which is enough for hex tokens and error names.
  const std::string key = "\"" + name + "\":\"";
  const size_t at = json.find(key);
  if (at == std::string::npos) return {};
  // The length is the closing quote's position less the value's start. In {"error":"x"} the key is
  // 9 long and found at 1, so the value starts at 10, the quote is at 11 and the length is 1.
  return json.substr(at + key.size(), json.find('"', at + key.size()) - at - key.size());
}

// A component with one app "demo" (client "cid", secret "sec"), users
// "alice"/"pw one" and hand-moved clocks. PKCE is off unless a test turns it
// on (the PKCE tests do).
class OAuth2Server : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 60 is the token lifetime in seconds; the expires_in check and the 61-second step in
    // TokensExpire depend on it.
    app = c.Apps().AddApp("demo", kRedirect, "cid", "sec", 60, true,
                          {TqirOAuth2GrantTypes::auth2Code, TqirOAuth2GrantTypes::auth2ClientCredentials});
    // With PKCE on, a request without a challenge is redirected with an error instead of getting
    // the page, and Authorize would fail its check for 200.
    SetPKCE(false);
    // The lambda reads the member at each call, so adding to it in a test moves the component's
    // time at once.
    c.Now = [this] { return now; };
    // The sign-in limit runs on a clock of its own, so a test can expire codes without also ending
    // the sign-in window, and the reverse.
    c.SteadyNow = [this] { return steady; };
    c.OnOAuth2Authentication = [](const auto&, const auto&, const std::string& u, const std::string& p, bool& ok) {
      ok = u == "alice" && p == "pw one";
    };
  }

  // Also checks that the component took the request; use ProcessRequest directly for a path it
  // should leave alone.
  TqirHTTPOAuth2Reply Get(const std::string& target) {
    TqirHTTPOAuth2Reply r;
    EXPECT_TRUE(c.ProcessRequest(nullptr, {"GET " + target + " HTTP/1.1", "Host: x", ""}, r)) << target;
    return r;
  }
  // Options are replaced as a whole, so the current ones are copied first to keep the other
  // settings.
  void SetPKCE(bool on) {
    auto o = c.OAuth2Options();
    o.PKCE = on;
    c.SetOAuth2Options(o);
  }
  TqirHTTPOAuth2Reply Post(const std::string& body, const std::string& path = "/qir/oauth2/token",
                           const std::string& header = "Host: x") {
    TqirHTTPOAuth2Reply r;
    // The empty element ends the headers and the body follows as one more element, the layout the
    // component reads a POST from.
    EXPECT_TRUE(c.ProcessRequest(
        nullptr, {"POST " + path + " HTTP/1.1", header, "Content-Length: " + std::to_string(body.size()), "", body},
        r));
    return r;
  }
  // The page's request id (response_type "code" unless the query has one).
  std::string Authorize(std::string query) {
    if (query.find("response_type=") == std::string::npos) query = "response_type=code&" + query;
    auto r = Get("/qir/oauth2/auth?" + query);
    EXPECT_EQ(r.Code, 200);
    // The number 17 below is the length of this search text, and 64 is the fixed length of a
    // request ID. Change them together with the page's form field.
    const size_t at = r.Text.find("name=\"id\" value=\"");
    if (at == std::string::npos) return {};
    return r.Text.substr(at + 17, 64);
  }
  // The page's form, POSTed.
  TqirHTTPOAuth2Reply SignIn(const std::string& id, const std::string& user = "alice",
                             const std::string& password = "pw+one") {
    // User and password are inserted as given, so callers pass them form-encoded: the default
    // "pw+one" arrives as "pw one". The request is found by the id in the body, which is why the
    // fixed client_id in the path also serves tests with another app.
    return Post("request_type=sign-in&username=" + user + "&password=" + password + "&id=" + id,
                "/qir/oauth2/auth?response_type=code&client_id=cid");
  }
  static std::string QueryValue(const std::string& location, const std::string& name) {
    // Without a "?" the find gives npos, and npos + 1 wraps to 0, so the whole text is parsed as a
    // query.
    const size_t q = location.find('?');
    for (const auto& [n, v] : plat::decode_params(location.substr(q + 1)))
      if (n == name) return v;
    // A marker rather than an empty text, so that a missing parameter can be told from one with an
    // empty value.
    return "<none>";
  }
  // A code ready for the token request.
  std::string Code(const std::string& extra = "") {
    // The extra text is appended to a finished query, so it must start with "&".
    const std::string id = Authorize("response_type=code&client_id=cid&state=s1" + extra);
    return QueryValue(SignIn(id).Location, "code");
  }

  TqirHTTPComponentServer_OAuth2 c;
  TqirHTTPOAuthAppPtr app;
  Clock::time_point now = Clock::now();
  TqirRefusalLimit::Clock::time_point steady{};
};

TEST_F(OAuth2Server, RedirectURIMustBeTheRegisteredOne) {
  struct Case {
    std::string query;
    int code;
  } cases[] = {
      {"response_type=code&client_id=cid&redirect_uri=https%3A%2F%2Fapp.example%2Fcb", 200},
      {"response_type=code&client_id=cid", 200},
      {"response_type=code&client_id=cid&redirect_uri=https%3A%2F%2Fevil.example%2Fcb", 404},
      {"response_type=code&client_id=cid&redirect_uri=https%3A%2F%2Fapp.example%2Fcb%2Fx", 404},
      {"response_type=code&client_id=cid&redirect_uri=https%3A%2F%2Fapp.example%2Fcb%3Fx%3D1", 404},
      {"response_type=code&client_id=cid&redirect_uri=", 404},
      {"response_type=code&client_id=other&redirect_uri=https%3A%2F%2Fapp.example%2Fcb", 404},
      // Not to be sent back to an unknown or unregistered address either.
      {"response_type=token&client_id=cid&redirect_uri=https%3A%2F%2Fevil.example%2Fcb", 404},
      {"", 404},
  };
  // A redirect_uri left out is accepted, but an empty one is refused, as is the registered one
  // with a path or query added. These refusals are a plain 404 and not a redirect, since the
  // address given may not be the client's.
  for (const auto& k : cases) EXPECT_EQ(Get("/qir/oauth2/auth?" + k.query).Code, k.code) << k.query;
  // One pending request for each of the two 200 cases; the refused ones must leave nothing behind.
  EXPECT_EQ(c.Requests().Count(), 2);
}

TEST_F(OAuth2Server, PageEscapesScopeAndNameAndFillsEveryPlaceholder) {
  c.Apps().AddApp("A&B <i>", kRedirect, "cid2", "s", 60, true, DefaultOAuth2AllowedGrantTypes());
  auto r = Get("/qir/oauth2/auth?response_type=code&client_id=cid2&scope=%3Cscript%3Ealert(1)%3C%2Fscript%3E%22");
  ASSERT_EQ(r.Code, 200);
  EXPECT_EQ(r.ContentType, "text/html");
  EXPECT_EQ(r.Text.find("<script>"), std::string::npos);
  EXPECT_NE(r.Text.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;"), std::string::npos);
  EXPECT_EQ(r.Text.find("<i>"), std::string::npos);
  size_t names = 0;
  // Stepping one past each match lets the next search go on; without it the loop would find the
  // same place for ever.
  for (size_t p = 0; (p = r.Text.find("A&amp;B &lt;i&gt;", p)) != std::string::npos; ++p) ++names;
  EXPECT_GE(names, 2u);
  // An opening "{%" left in the page would mean a template placeholder that nothing replaced.
  EXPECT_EQ(r.Text.find("{%"), std::string::npos);
}

TEST_F(OAuth2Server, RedirectEncodesCodeAndStateAndKeepsARegisteredQuery) {
  c.Apps().AddApp("q", "https://app.example/cb?tenant=7", "cidq", "s", 60, true, DefaultOAuth2AllowedGrantTypes());
  // Holds the characters that break a query when sent raw: a separator, an equals sign, a space, a
  // three-byte UTF-8 character, a plus and a percent sign.
  const std::string state = "a&b=c d\xE2\x82\xAC+%";
  const std::string id = Authorize("client_id=cidq&state=a%26b%3Dc+d%E2%82%AC%2B%25");
  auto r = SignIn(id);
  ASSERT_EQ(r.Kind, Kind::Redirect);
  // The registered address already has a query, so the code must be joined with "&"; a second "?"
  // would make it part of the tenant value.
  EXPECT_EQ(r.Location.rfind("https://app.example/cb?tenant=7&code=", 0), 0u) << r.Location;
  EXPECT_EQ(QueryValue(r.Location, "state"), state);
  EXPECT_EQ(QueryValue(r.Location, "tenant"), "7");
  EXPECT_EQ(QueryValue(r.Location, "code").size(), 32u);
  // If the "&" within the state were sent unencoded, the state would be cut to "a" and a parameter
  // named b would appear.
  EXPECT_EQ(QueryValue(r.Location, "b"), "<none>");
}

TEST_F(OAuth2Server, SignInDecodesItsParameters) {
  std::string seen;
  c.OnOAuth2Authentication = [&](const auto&, const auto&, const std::string& u, const std::string& p, bool& ok) {
    seen = u + "|" + p;
    ok = true;
  };
  // The body must be split at "&" before it is decoded: "p%26w+x%3D" holds an encoded "&", and
  // decoding first would end the password at "p".
  SignIn(Authorize("client_id=cid"), "bob+b%C3%B6", "p%26w+x%3D");
  EXPECT_EQ(seen, "bob b\xC3\xB6|p&w x=");
}

TEST_F(OAuth2Server, FailedSignInLeavesTheCodeUnusableAndARetryGetsAnError) {
  const std::string id = Authorize("client_id=cid&state=st");
  EXPECT_EQ(SignIn(id, "alice", "wrong").Code, 404);
  // The code exists now but was never granted.
  auto req = c.Requests().GetRequest(id);
  ASSERT_TRUE(req);
  std::string code;
  {
    // The request is listed, so its fields are used under its lock. This matters even for what
    // looks like a read, since AuthorizationCode makes and stores the code on first call.
    std::lock_guard g(req->Lock);
    code = req->AuthorizationCode();
  }
  auto t = Post("grant_type=authorization_code&code=" + code + "&client_id=cid&client_secret=sec");
  EXPECT_EQ(t.Code, 400);
  EXPECT_NE(t.Text.find("\"Invalid request\""), std::string::npos);
  // The right password does not revive a request whose sign-in was refused. This second try is
  // sent back to the client with an error and removes the request, so the third try below finds no
  // such id and gets 404.
  auto again = SignIn(id);
  ASSERT_EQ(again.Kind, Kind::Redirect);
  EXPECT_EQ(again.Location, std::string(kRedirect) + "?error=invalid_request&state=st");
  EXPECT_FALSE(c.Requests().GetRequest(id));
  EXPECT_EQ(SignIn(id).Code, 404);
}

TEST_F(OAuth2Server, CodeLivesTenMinutesAndPendingRequestsExpire) {
  const std::string code = Code();
  // One second past the default CodeLifetime of 600, so the result does not depend on how the
  // exact limit is treated.
  now += std::chrono::seconds(601);
  auto t = Post("grant_type=authorization_code&code=" + code + "&client_id=cid&client_secret=sec");
  EXPECT_EQ(t.Code, 400);
  // Requests never signed in go with time, on the next authorization.
  Authorize("client_id=cid");
  Authorize("client_id=cid");
  now += std::chrono::seconds(601);
  // The two requests before this one are now 601 seconds old. Expired requests are dropped when a
  // new one arrives, so only the new one remains.
  Authorize("client_id=cid");
  EXPECT_EQ(c.Requests().Count(), 1);
}

TEST_F(OAuth2Server, PendingRequestsAreCapped) {
  auto o = c.OAuth2Options();
  o.MaxPendingRequests = 3;
  c.SetOAuth2Options(o);
  // Made first, so this entry is the oldest in the list. It must still survive, because the cap
  // counts and drops only requests without a token.
  ASSERT_EQ(Post("grant_type=client_credentials&client_id=cid&client_secret=sec").Code, 200);
  std::vector<std::string> ids;
  // With room for three, the fourth request pushes out ids[0] and the fifth ids[1], leaving ids[2]
  // to ids[4].
  for (int i = 0; i < 5; ++i) ids.push_back(Authorize("client_id=cid"));
  EXPECT_EQ(c.Requests().Count(), 4);  // three pending and the token
  EXPECT_FALSE(c.Requests().GetRequest(ids[0]));
  EXPECT_FALSE(c.Requests().GetRequest(ids[1]));
  EXPECT_TRUE(c.Requests().GetRequest(ids[4]));
}

TEST_F(OAuth2Server, TokenEndpointErrors) {
  SetPKCE(true);
  const std::string challenge = kChallenge, verifier = kVerifier;
  const std::string plain = "&code_challenge=" + verifier + "&code_challenge_method=plain";
  // The authorize text goes into the authorization request and the token text into the token
  // request's body. The "redirect differs" case sends the registered address, but is refused
  // because the authorization request had not named one.
  struct Case {
    std::string name, authorize, token;
    int status;
    std::string error;
  } cases[] = {
      {"s256", "&code_challenge=" + challenge + "&code_challenge_method=S256", "&code_verifier=" + verifier, 200, ""},
      {"s256 wrong", "&code_challenge=" + challenge + "&code_challenge_method=S256", "&code_verifier=x" + verifier, 400,
       "invalid_grant"},
      {"s256 missing", "&code_challenge=" + challenge + "&code_challenge_method=S256", "", 400, "invalid_grant"},
      {"s256 given the challenge", "&code_challenge=" + challenge + "&code_challenge_method=S256",
       "&code_verifier=" + challenge, 400, "invalid_grant"},
      {"plain", "&code_challenge=" + verifier + "&code_challenge_method=plain", "&code_verifier=" + verifier, 200, ""},
      {"plain, method left out", "&code_challenge=" + verifier, "&code_verifier=" + verifier, 200, ""},
      {"plain, verifier too short", "&code_challenge=" + verifier, "&code_verifier=" + verifier.substr(0, 5), 400,
       "invalid_grant"},
      {"wrong secret", plain, "&code_verifier=" + verifier + "&client_secret=bad", 401, "invalid_client"},
      {"wrong client", plain, "&code_verifier=" + verifier + "&client_id=cid2", 400, "invalid_request"},
      {"redirect differs", plain, "&code_verifier=" + verifier + "&redirect_uri=https%3A%2F%2Fapp.example%2Fcb", 400,
       "invalid_request"},
  };
  for (const auto& k : cases) {
    // Each case gets a code of its own, so one case's redemption or refusal cannot affect the
    // next.
    const std::string code = Code(k.authorize);
    std::string body = "grant_type=authorization_code&code=" + code + k.token;
    // The usual credentials are added only when the case brings none, because a body that gives a
    // parameter twice is refused as invalid_request and would hide the error under test.
    if (k.token.find("client_secret") == std::string::npos) body += "&client_secret=sec";
    if (k.token.find("client_id") == std::string::npos) body += "&client_id=cid";
    auto r = Post(body);
    EXPECT_EQ(r.Code, k.status) << k.name << ": " << r.Text;
    EXPECT_EQ(r.ContentType, "application/json") << k.name;
    EXPECT_NE(std::find(r.Headers.begin(), r.Headers.end(), "Cache-Control: no-store"), r.Headers.end()) << k.name;
    if (!k.error.empty()) {
      EXPECT_NE(r.Text.find("\"error\":\"" + k.error + "\""), std::string::npos) << r.Text;
    }
  }
  auto unknown = Post("grant_type=password&username=a&password=b");
  // A grant type the endpoint does not serve gets a 404, not one of the JSON errors with status
  // 400 or 401 seen above.
  EXPECT_EQ(unknown.Code, 404);
  auto missing = Post("grant_type=authorization_code&code=nope&client_id=cid&client_secret=sec");
  EXPECT_EQ(missing.Code, 400);
  EXPECT_NE(missing.Text.find("Authorization Code not found nope"), std::string::npos);
}

TEST_F(OAuth2Server, ACodeRedeemedFromManyThreadsAtOnceGivesOneToken) {
  const std::string code = Code();
  const std::string body = "grant_type=authorization_code&code=" + code + "&client_id=cid&client_secret=sec";
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      TqirHTTPOAuth2Reply r;
      // The eight threads race on one code, so testing that it is unused and marking it used must
      // be one step under the request's lock. Were they apart, two threads could both pass the
      // test and both get a 200.
      c.ProcessRequest(nullptr, {"POST /qir/oauth2/token HTTP/1.1", "", body}, r);
      (r.Code == 200 ? ok : refused)++;
    });
  // The threads hold references to the reply counters and the body, so they must end before the
  // counts are read and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 7);
}

// Errors of the authorization request go back to the registered client.
TEST_F(OAuth2Server, AuthorizationRequestsNeedCodeAndPKCE) {
  SetPKCE(true);
  const std::string s256 = std::string("&code_challenge=") + kChallenge + "&code_challenge_method=S256";
  struct Case {
    std::string query, error;
  } cases[] = {
      {"response_type=token" + s256, "unsupported_response_type"},
      {"response_type=id_token" + s256, "unsupported_response_type"},
      {"response_type=" + s256, "unsupported_response_type"},
      {"client_id=cid" + s256, "unsupported_response_type"},
      {"response_type=code", "invalid_request"},
      {"response_type=code&code_challenge_method=S256", "invalid_request"},
      {"response_type=code&code_challenge=" + std::string(kChallenge) + "&code_challenge_method=S512",
       "invalid_request"},
      {"response_type=code&code_challenge=abcde&code_challenge_method=plain", "invalid_request"},
      {"response_type=code&code_challenge=" + std::string(129, 'a'), "invalid_request"},
      {"response_type=code&code_challenge=" + std::string(42, 'a') + "%21", "invalid_request"},
      {"response_type=code&code_challenge=" + std::string(kChallenge) + "A&code_challenge_method=S256",
       "invalid_request"},
  };
  for (const auto& k : cases) {
    // The state is sent encoded and must come back as "s&1". Among the challenges, 129 characters
    // is one too many, 42 plus "!" has a valid length but a forbidden character, and 44 is wrong
    // for S256, where a 32-byte hash always gives 43.
    auto r = Get("/qir/oauth2/auth?client_id=cid&state=s%261&" + k.query);
    ASSERT_EQ(r.Kind, Kind::Redirect) << k.query;
    EXPECT_EQ(QueryValue(r.Location, "error"), k.error) << k.query;
    EXPECT_EQ(QueryValue(r.Location, "state"), "s&1") << k.query;
    EXPECT_EQ(r.Location.rfind(std::string(kRedirect) + "?error=", 0), 0u) << r.Location;
  }
  // The requests were refused before being listed, so none of them takes up room among the pending
  // ones.
  EXPECT_EQ(c.Requests().Count(), 0);
  // The counterpart to the refusals: 43 characters is the shortest length allowed, and a challenge
  // without a method counts as "plain".
  EXPECT_EQ(Get("/qir/oauth2/auth?response_type=code&client_id=cid&code_challenge=" + std::string(43, 'a')).Code, 200);
}

TEST_F(OAuth2Server, SignInOnlyByPostAndLimitedPerUserAndAddress) {
  const std::string id = Authorize("client_id=cid");
  // Credentials in the URL are not taken, and do not use up the request.
  EXPECT_EQ(Get("/qir/oauth2/auth?request_type=sign-in&username=alice&password=pw+one&id=" + id).Code, 404);
  EXPECT_EQ(SignIn(id).Kind, Kind::Redirect);
  int tried = 0;
  // Counting the calls shows whether a sign-in reached the password check at all, which the reply
  // code alone does not prove.
  c.OnOAuth2Authentication = [&](const auto&, const auto&, const std::string& u, const std::string& p, bool& ok) {
    ++tried;
    ok = u == "alice" && p == "pw one";
  };
  std::vector<int> codes;
  // Every guess gets a fresh request, since a refused one cannot be retried. The limit must
  // therefore hold across requests: the first 5 guesses reach the handler and get 404, the other
  // 15 get 429 without it.
  for (int i = 0; i < 20; ++i) codes.push_back(SignIn(Authorize("client_id=cid"), "alice", "guess").Code);
  EXPECT_EQ(tried, 5);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 404), 5);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 429), 15);
  // While the limit holds, even the right password is turned away, and the handler is not asked.
  EXPECT_EQ(SignIn(Authorize("client_id=cid")).Code, 429);
  EXPECT_EQ(tried, 5);
  // Exactly one SignInWindow later the user may sign in again. Only the steady clock moves, so the
  // limit does not depend on the system time.
  steady += std::chrono::seconds(60);
  EXPECT_EQ(SignIn(Authorize("client_id=cid")).Kind, Kind::Redirect);
}

TEST_F(OAuth2Server, PKCEOffChecksNoVerifier) {
  auto o = c.OAuth2Options();
  o.PKCE = false;
  c.SetOAuth2Options(o);
  // With PKCE on, this 3-character challenge would be refused at once. With it off the challenge
  // is ignored, and the code is redeemed without a verifier.
  const std::string code = Code("&code_challenge=abc&code_challenge_method=S256");
  EXPECT_EQ(Post("grant_type=authorization_code&code=" + code + "&client_id=cid&client_secret=sec").Code, 200);
}

TEST_F(OAuth2Server, AReplayedCodeRevokesItsTokens) {
  const std::string code = Code();
  const std::string body = "grant_type=authorization_code&code=" + code + "&client_id=cid&client_secret=sec";
  auto first = Post(body);
  ASSERT_EQ(first.Code, 200) << first.Text;
  const std::string access = Member(first.Text, "access_token"), refresh = Member(first.Text, "refresh_token");
  EXPECT_TRUE(c.IsOAuth2TokenValid(nullptr, access));
  // The second use is refused and also ends what the first use gave out, since one of the two
  // senders may not be the rightful client.
  auto second = Post(body);
  EXPECT_EQ(second.Code, 400);
  EXPECT_NE(second.Text.find("Invalid request"), std::string::npos);
  EXPECT_FALSE(c.IsOAuth2TokenValid(nullptr, access));
  EXPECT_EQ(Post("grant_type=refresh_token&refresh_token=" + refresh + "&client_id=cid&client_secret=sec").Code, 400);
  // The whole entry is removed, not just its access token, which is why the refresh token above
  // fails as well.
  EXPECT_EQ(c.Requests().Count(), 0);
}

TEST_F(OAuth2Server, RefreshTokensRotateAndAnOldOneEndsTheFamily) {
  auto first = Post("grant_type=authorization_code&code=" + Code() + "&client_id=cid&client_secret=sec");
  ASSERT_EQ(first.Code, 200) << first.Text;
  EXPECT_EQ(first.Text.rfind("{\"token_type\":\"Bearer\",\"access_token\":\"", 0), 0u);
  // The full lifetime of 60 appears because the fixture's clock stands still between issuing the
  // token and writing the reply.
  EXPECT_NE(first.Text.find("\"expires_in\":60,"), std::string::npos);
  const std::string access = Member(first.Text, "access_token"), refresh = Member(first.Text, "refresh_token");
  EXPECT_TRUE(c.IsOAuth2TokenValid(nullptr, THeaderLines{"GET / HTTP/1.1", "Authorization: Bearer " + access}));
  // Header name and scheme are matched without regard to case; only the token itself must be
  // exact.
  EXPECT_TRUE(c.IsOAuth2TokenValid(nullptr, THeaderLines{"GET / HTTP/1.1", "authorization: bearer " + access}));
  auto refreshBody = [](const std::string& token, const std::string& extra = "&client_id=cid&client_secret=sec") {
    return "grant_type=refresh_token&refresh_token=" + token + extra;
  };
  // Neither this refusal nor the next, which asks for a scope that was not granted, may use up the
  // refresh token: the same one must still work afterwards.
  EXPECT_EQ(Post(refreshBody(refresh, "&client_id=cid&client_secret=bad")).Code, 401);
  EXPECT_EQ(Post(refreshBody(refresh, "&scope=more&client_id=cid&client_secret=sec")).Code, 400);
  auto r = Post(refreshBody(refresh));
  ASSERT_EQ(r.Code, 200) << r.Text;
  const std::string access2 = Member(r.Text, "access_token"), refresh2 = Member(r.Text, "refresh_token");
  EXPECT_EQ(access2.size(), 64u);
  EXPECT_EQ(refresh2.size(), 64u);
  EXPECT_NE(refresh2, refresh);
  EXPECT_FALSE(c.IsOAuth2TokenValid(nullptr, access));
  EXPECT_TRUE(c.IsOAuth2TokenValid(nullptr, access2));
  // A second refresh makes the first token two generations old, so the replay below is recognised
  // only if more than the last replaced token is remembered.
  auto r3 = Post(refreshBody(refresh2));
  ASSERT_EQ(r3.Code, 200) << r3.Text;
  const std::string access3 = Member(r3.Text, "access_token"), refresh3 = Member(r3.Text, "refresh_token");
  // The first refresh token again: refused, and the whole grant ends.
  auto stolen = Post(refreshBody(refresh));
  EXPECT_EQ(stolen.Code, 400);
  EXPECT_FALSE(c.IsOAuth2TokenValid(nullptr, access3));
  // The newest refresh token ends too, because the server cannot tell whether the thief or the
  // owner holds it.
  EXPECT_EQ(Post(refreshBody(refresh3)).Code, 400);
  EXPECT_EQ(c.Requests().Count(), 0);
}

TEST_F(OAuth2Server, TokensExpire) {
  auto first = Post("grant_type=authorization_code&code=" + Code() + "&client_id=cid&client_secret=sec");
  const std::string refresh = Member(first.Text, "refresh_token");
  now += std::chrono::seconds(61);
  // The token asked for does not matter here; what counts is that a token check also clears out
  // expired entries.
  EXPECT_FALSE(c.IsOAuth2TokenValid(nullptr, "x"));
  // This lookup is given no time to compare with, so finding nothing means that the entry has left
  // the list.
  EXPECT_FALSE(c.Requests().GetRequestByRefreshToken(refresh));
  auto late = Post("grant_type=refresh_token&refresh_token=" + refresh + "&client_id=cid&client_secret=sec");
  EXPECT_NE(late.Text.find("Refresh Token not found "), std::string::npos);
}

TEST_F(OAuth2Server, ClientCredentialsFollowTheAppsGrantsAndRefreshSetting) {
  std::string id, secret;
  ASSERT_TRUE(c.RegisterApp("reg", "https://r.example/", id, secret));
  // A name can be registered once. The request below uses the id and secret from the first call,
  // so the refused one must leave both usable.
  EXPECT_FALSE(c.RegisterApp("reg", "https://r.example/", id, secret));
  EXPECT_EQ(id.size(), 32u);
  auto ok = Post("grant_type=client_credentials&client_id=" + id + "&client_secret=" + secret + "&scope=a+b");
  ASSERT_EQ(ok.Code, 200);
  EXPECT_NE(ok.Text.find("\"refresh_token\":\""), std::string::npos);
  EXPECT_NE(ok.Text.find("\"scope\":\"a b\""), std::string::npos);
  c.Apps().AddApp("nocc", kRedirect, "nocc", "s", 60, false, {TqirOAuth2GrantTypes::auth2Code});
  // A known client whose app does not allow the grant gets 400, while the unknown client below
  // gets 401 with invalid_client.
  auto refused = Post("grant_type=client_credentials&client_id=nocc&client_secret=s");
  EXPECT_EQ(refused.Code, 400);
  EXPECT_NE(refused.Text.find("Currenty GrantType is not Allowed by the Application Configuration"), std::string::npos);
  auto nobody = Post("grant_type=client_credentials&client_id=nobody&client_secret=s");
  EXPECT_EQ(nobody.Code, 401);
  EXPECT_EQ(Member(nobody.Text, "error"), "invalid_client");
}

TEST_F(OAuth2Server, AddAndRemoveTokens) {
  EXPECT_FALSE(c.AddToken("none", "t1", now + std::chrono::seconds(5), "", ""));
  // An expiry equal to the current time is not later than it, and without a refresh token such an
  // entry could never be of use.
  EXPECT_FALSE(c.AddToken("demo", "t1", now, "", ""));
  EXPECT_TRUE(c.AddToken("demo", "t1", now + std::chrono::seconds(5), "", "s"));
  EXPECT_TRUE(c.IsOAuth2TokenValid(nullptr, "t1"));
  // A beginning of a token must not match. Nor may the empty text below, since a pending request's
  // access token is empty until it is made.
  EXPECT_FALSE(c.IsOAuth2TokenValid(nullptr, "t"));
  EXPECT_FALSE(c.IsOAuth2TokenValid(nullptr, ""));
  EXPECT_TRUE(c.RemoveToken("t1"));
  EXPECT_FALSE(c.RemoveToken("t1"));
  EXPECT_FALSE(c.IsOAuth2TokenValid(nullptr, "t1"));
}

TEST_F(OAuth2Server, FaviconAndOtherPathsAndBeforeRequest) {
  // Get expects the request to be taken, so this one is swallowed: no reply is sent, and it is not
  // passed on either.
  EXPECT_EQ(Get("/favicon.ico").Kind, Kind::None);
  TqirHTTPOAuth2Reply r;
  // False leaves the path to the server's own handling; a POST to the sign-in address without any
  // fields is taken and answered with 404.
  EXPECT_FALSE(c.ProcessRequest(nullptr, {"GET /protected HTTP/1.1", ""}, r));
  EXPECT_TRUE(c.ProcessRequest(nullptr, {"POST /qir/oauth2/auth HTTP/1.1", ""}, r));
  EXPECT_EQ(r.Code, 404);
  // Setting Cancel stops the component from answering, yet the request still counts as taken, even
  // for a path it would otherwise leave alone.
  c.OnOAuth2BeforeRequest = [](auto&, const auto&, const THeaderLines&, bool& cancel) { cancel = true; };
  EXPECT_TRUE(c.ProcessRequest(nullptr, {"GET /protected HTTP/1.1", ""}, r));
  EXPECT_EQ(r.Kind, Kind::None);
  EXPECT_TRUE(c.IsOAuth2TokenValid(nullptr, "anything"));
}

TEST(OAuth2AccessToken, TokensAreMadeOnReadAndRenewed) {
  TqirHTTPOAuth2AccessToken t;
  const auto now = Clock::now();
  t.DoNewToken(now + std::chrono::seconds(10));
  const std::string a = t.AccessToken(), r = t.RefreshToken();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, r);
  EXPECT_EQ(a, t.AccessToken());
  EXPECT_EQ(t.ExpiresIn(now), 10);
  // At the moment of expiry the result is -1 and not 0, so 0 can only mean that less than a whole
  // second is left.
  EXPECT_EQ(t.ExpiresIn(now + std::chrono::seconds(10)), -1);
  // Clears the access token alone, so the next read makes a new one while the refresh token stays
  // the same. Replacing the refresh token too is the job of the request's RefreshToken.
  t.DoRefreshToken(now + std::chrono::seconds(20));
  EXPECT_NE(t.AccessToken(), a);
  EXPECT_EQ(t.RefreshToken(), r);
  TqirHTTPOAuth2Request req;
  // The token lifetime comes from the app, and this request has none.
  EXPECT_THROW(req.NewToken(now), std::runtime_error);
  EXPECT_EQ(req.ID.size(), 64u);
  EXPECT_EQ(req.AuthorizationCode(), req.AuthorizationCode());
}

}  // namespace
}  // namespace qir
