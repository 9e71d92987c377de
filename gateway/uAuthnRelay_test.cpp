/*
 * Tests TAuthnRelay against a scripted connector, without a network or a real gateway. Fixture
 * supplies the connector's status and answer and records queries and logins, while Request builds
 * an HTTP request with a session that may hold a token. Most tests run a table of cases and build
 * a new Fixture per row, so recorded queries don't carry over. The relay's token and refusal flag
 * are thread-local, however, so tests that depend on them call HTTPRequest first.
 */
#include "gateway/uAuthnRelay.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/uLogger.h"
#include "platform/http/HttpSession.h"
#include "testing/TempDir.h"

#include <fstream>
#include <sstream>

using namespace qir;

namespace {

// Builds a record with the fields filled that the relay needs to send it and the component needs
// to read it back from JSON.
qir::TqirWebAuthn_CredentialRecord Record(const std::string& id, const std::string& user) {
  TqirWebAuthn_CredentialRecord r;
  r.CredentialType = "public-key";
  r.CredentialId = id;
  r.PublicKey = R"({"1":2,"3":-7})";
  r.Username = user;
  return r;
}

// A relay whose connector answers from a script and records the queries.
struct Fixture {
  std::vector<std::string> queries;
  int status = 200;
  std::string answer;
  std::vector<std::pair<std::string, std::string>> logins;
  std::unique_ptr<TAuthnRelay> relay;

  Fixture() {
    TAuthnRelayDeps d;
    // Reads `status` and `answer` at call time, so a test can change them between two calls. The
    // answer is filled for failing statuses too, which lets tests show that the relay discards it.
    d.ApiRequest = [this](const std::string& q, std::string& a) {
      queries.push_back(q);
      a = answer;
      return status;
    };
    // Like the gateway's login: the renewed session's cookie joins the answer.
    d.StoreLogin = [this](const plat::HttpRequestInfo&, TqirHTTPResponse& rs, const std::string& t,
                          const std::string& n) {
      logins.emplace_back(t, n);
      plat::HttpCookie& c = rs.Cookies.emplace_back();
      c.name = "IDHTTPSESSIONID";
      c.value = "renewed";
    };
    // The callbacks hold `this`, so a Fixture has to stay at the address where it was built.
    relay = std::make_unique<TAuthnRelay>(std::move(d));
  }
};

// A request of the given endpoint, its session holding `token` (none when empty).
struct Request {
  plat::HttpRequestInfo raw;
  TqirHTTPRequest rq;
  explicit Request(const std::string& document, const std::string& token = "", const std::string& content = "") {
    raw.session = std::make_shared<plat::HttpSession>("S1", "127.0.0.1");
    if (!token.empty()) raw.session->set_value("token", token);
    rq.Document = document;
    rq.Content = content;
    // `rq` points at the `raw` member of the same object, so a Request must not be copied or
    // outlived by its `rq`.
    rq.Raw = &raw;
  }
};

}  // namespace

TEST(AuthnRelay, UrlEncodeKeepsTheQueryShape) {
  EXPECT_EQ(TAuthnRelay::UrlEncode("aZ09@!$'()*-._"), "aZ09@!$'()*-._");
  // An unencoded "&" or "=" would end the value and add a second user parameter to the query.
  EXPECT_EQ(TAuthnRelay::UrlEncode("a b&user=x"), "a+b%26user%3Dx");
  // The two UTF-8 bytes of the umlaut are encoded one by one, giving "%C3%BC"; "~" is not among
  // the kept characters and becomes "%7E".
  EXPECT_EQ(TAuthnRelay::UrlEncode("{\"k\":\"M\xC3\xBC\"}~"), "%7B%22k%22%3A%22M%C3%BC%22%7D%7E");
}

TEST(AuthnRelay, VerifiedOkIgnoresBlanksAndCaseOnly) {
  const struct {
    const char* content;
    bool ok;
  } cases[] = {
      {R"({"verified":"ok"})", true},
      {R"( { "Verified" : "OK" } )", true},
      {R"({"VERIFIED":"Ok"})", true},
      {R"({"verified":"no"})", false},
      {R"({"verified":"ok","x":1})", false},
      {"{\"verified\":\t\"ok\"}", false},
      {R"({"error":"Invalid Signature"})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TAuthnRelay::IsVerifiedOk(c.content), c.ok) << c.content;
}

// `queries` tells how far each case gets: 0 when the path or the verify answer stops it before the
// connector is asked, 1 when gettoken was sent. A login needs more than that one query: status 200
// and a non-empty token, so the 503, 408, error and empty-token rows send it and still store
// nothing.
TEST(AuthnRelay, LoginOnlyAfterAVerifiedAssertion) {
  const struct {
    const char* document;
    const char* verify;
    int status;
    const char* answer;
    size_t queries;
    bool login;
  } cases[] = {
      {"/authverify", R"( {"Verified": "OK"} )", 200, R"({"token":"T1","name":"Demo"})", 1, true},
      {"/AuthVerify", R"({"verified":"ok"})", 200, R"({"token":"T1","name":"Demo"})", 1, true},
      {"/authverify", R"({"verified":"no"})", 200, R"({"token":"T1","name":"Demo"})", 0, false},
      {"/regverify", R"({"verified":"ok"})", 200, R"({"token":"T1","name":"Demo"})", 0, false},
      {"/authverify", R"({"verified":"ok"})", 503, R"({"token":"T1","name":"Demo"})", 1, false},
      {"/authverify", R"({"verified":"ok"})", 408, "", 1, false},
      {"/authverify", R"({"verified":"ok"})", 200, R"({"error":"unknown credential"})", 1, false},
      {"/authverify", R"({"verified":"ok"})", 200, R"({"token":"","name":"Demo"})", 1, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.status = c.status;
    f.answer = c.answer;
    // The id contains "&" and "=" to show that it reaches the query as one value, "a%26b%3Dc".
    Request r(c.document, "", R"({"id":"a&b=c","response":{}})");
    TqirHTTPResponse rs;
    rs.Content = c.verify;
    f.relay->HTTPResponse(r.rq, rs);
    ASSERT_EQ(f.queries.size(), c.queries) << c.document << " " << c.verify;
    // Guards the index: rows that expect no query leave the vector empty.
    if (c.queries) {
      EXPECT_EQ(f.queries[0], "action=gettoken&user=a%26b%3Dc");
    }
    EXPECT_EQ(f.logins.size(), c.login ? 1u : 0u) << c.verify << " " << c.status << " " << c.answer;
    // The verify answer goes out as the component made it, with the new
    // session cookie after a login.
    EXPECT_EQ(rs.Content, c.verify);
    EXPECT_EQ(rs.Cookies.size(), c.login ? 1u : 0u);
    if (c.login) {
      EXPECT_EQ(f.logins[0], std::make_pair(std::string("T1"), std::string("Demo")));
      EXPECT_EQ(rs.Cookies[0].value, "renewed");
    }
  }
}

// The verify answer is a good one here, so the exception comes from parsing the request body, and
// it comes before gettoken is sent.
TEST(AuthnRelay, VerifyRequestThatIsNoJsonRaises) {
  Fixture f;
  Request r("/authverify", "", "not json");
  TqirHTTPResponse rs;
  rs.Content = R"({"verified":"ok"})";
  EXPECT_ANY_THROW(f.relay->HTTPResponse(r.rq, rs));
  EXPECT_TRUE(f.queries.empty());
}

TEST(AuthnRelay, RegistrationNeedsALoggedInSession) {
  const struct {
    TqirWebAuthnHTTPRequestMethod method;
    const char* token;
    bool accept;
  } cases[] = {
      {waunhrmRegistrationOptions, "", false},  {waunhrmRegistrationVerify, "", false},
      {waunhrmRegistrationOptions, "T1", true}, {waunhrmRegistrationVerify, "T1", true},
      {waunhrmAuthenticationOptions, "", true}, {waunhrmAuthenticationVerify, "", true},
  };
  for (const auto& c : cases) {
    Fixture f;
    Request r("/x", c.token);
    // Starts with the opposite of the expected value, so the check fails if HTTPRequest leaves the
    // flag untouched.
    bool accept = !c.accept;
    f.relay->HTTPRequest(c.method, r.rq, accept);
    EXPECT_EQ(accept, c.accept) << int(c.method) << " " << c.token;
    int code = 400;
    // Runs on the same thread as HTTPRequest and so sees its refusal flag: 400 turns into 401 for
    // the refused rows and stays 400 for the others, although the exception is the same.
    f.relay->Exception(std::runtime_error("Unauthorized HTTP Request."), code);
    EXPECT_EQ(code, c.accept ? 400 : 401);
  }
}

// Only a logged-in session, status 200 and a JSON object without "error" together lead to
// acceptance. The rows break one condition at a time; "garbage" covers the parse error that
// RegistrationSuccessful catches itself instead of passing on.
TEST(AuthnRelay, RegistrationStoredOrRefused) {
  const struct {
    const char* token;
    int status;
    const char* answer;
    bool accept;
  } cases[] = {
      {"T1", 200, R"({"stored":true})", true},
      {"T1", 503, "", false},
      {"T1", 408, "", false},
      {"T1", 200, "", false},
      {"T1", 200, R"({"error":"not logged in as this user"})", false},
      {"T1", 200, "garbage", false},
      {"", 200, R"({"stored":true})", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.status = c.status;
    f.answer = c.answer;
    Request r("/regverify", c.token);
    bool accept = true;
    // Puts the row's token into the thread-local variable that RegistrationSuccessful reads;
    // without this call the token of an earlier row would still be there.
    f.relay->HTTPRequest(waunhrmRegistrationVerify, r.rq, accept);
    // Set to the wrong value again, because HTTPRequest has just written to it.
    accept = !c.accept;
    auto record = Record("AAEC", "de mo&user=x");
    f.relay->RegistrationSuccessful(record, accept);
    EXPECT_EQ(accept, c.accept) << c.token << " " << c.status << " " << c.answer;
    // With a token exactly one storecred query goes out, whatever the connector answers; without
    // one the relay returns before asking.
    if (*c.token) {
      ASSERT_EQ(f.queries.size(), 1u);
      EXPECT_EQ(f.queries[0],
                "action=storecred&user=de+mo%26user%3Dx&cred=" + TAuthnRelay::UrlEncode(record.AsJSON()) + "&token=T1");
    } else {
      EXPECT_TRUE(f.queries.empty());
    }
  }
}

TEST(AuthnRelay, GetcredsLinesBecomeRecords) {
  Fixture f;
  // Mixes the separators on purpose: leading blanks, a tab before CR LF, empty lines and a lone CR
  // at the end. Trimming and skipping empty lines must leave exactly two records.
  f.answer = "  " + Record("AAEC", "demo").AsJSON() + "\t\r\n\r\n\n" + Record("AAED", "demo").AsJSON() + "\r";
  TqirWebAuthn_CredentialRecords records;
  f.relay->AuthenticationOptionsRequest("de mo&x=1", records);
  ASSERT_EQ(f.queries.size(), 1u);
  EXPECT_EQ(f.queries[0], "action=getcreds&user=de+mo%26x%3D1");
  EXPECT_EQ(records.Count(), 2u);
  EXPECT_NE(records.GetCredentialRecordFromId("AAED"), nullptr);
  // A failed relay adds nothing.
  f.status = 503;
  // The script still holds both records, so a count of 0 shows that the relay drops the answer of
  // a failed call.
  TqirWebAuthn_CredentialRecords none;
  f.relay->AuthenticationOptionsRequest("demo", none);
  EXPECT_EQ(none.Count(), 0u);
}

// A flood of refused requests writes one line per window and kind, and the
// next line after the window says how many were held back.
TEST(AuthnRelay, RefusalsAreLoggedOncePerWindowWithACount) {
  TempDir dir;
  auto logger = std::make_unique<TLogger>(dir.file("gateway.log"));
  logger->SetLogLevel(TLogLevel::lglWarning);
  // A hand-moved clock, captured by reference below, so that changing `now` moves the relay's time
  // without waiting.
  std::chrono::steady_clock::time_point now{};
  TAuthnRelayDeps d;
  d.Logger = logger.get();
  d.Now = [&now] { return now; };
  TAuthnRelay relay(std::move(d));
  const std::runtime_error refused("Unauthorized HTTP Request.");
  // Time stands still during the loop, so each of the two kinds writes its first line and counts
  // the other 999.
  for (int i = 0; i < 1000; ++i) {
    int code = 400;
    relay.Exception(refused, code);
    relay.AuthenticationError("unknown credential");
  }
  // Moves exactly one window length. The window is over once the elapsed time is no longer smaller
  // than its length, so the next line is written at this very moment.
  now += TAuthnRelay::kLogWindow;
  int code = 400;
  relay.Exception(refused, code);
  std::ifstream in(dir.file("gateway.log"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One first line per kind plus the exception line after the window. The 999 held-back
  // authentication errors stay unreported, as no further line of that kind follows.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[ERROR] Authentication Exception: Unauthorized HTTP Request."), std::string::npos);
  EXPECT_NE(lines[1].find("[WARN] Authentication Error: unknown credential"), std::string::npos);
  EXPECT_NE(lines[2].find("Authentication Exception: Unauthorized HTTP Request. (999 more Authentication Exception "
                          "lines held back in the last 60 s)"),
            std::string::npos);
}

TEST(AuthnRelay, ExistingUserNeedsALoggedInSession) {
  for (const std::string token : {"", "T1"}) {
    Fixture f;
    Request r("/regoptions", token);
    bool accept = true;
    // Needed for the token it records on this thread; its own verdict in `accept` is overwritten
    // on the next line with the opposite of what RegistrationExistingUser should give.
    f.relay->HTTPRequest(waunhrmRegistrationOptions, r.rq, accept);
    accept = token.empty();
    f.relay->RegistrationExistingUser(accept);
    EXPECT_EQ(accept, !token.empty()) << token;
  }
}
