/*
 * Drives the provider component's login, callback, token and private-endpoint paths in-process:
 * request lines go in, and the answer object that would be sent is inspected. A fixture holds one
 * component with one registered provider and a clock the tests move by hand, so logins and tokens
 * expire without waiting. Most flows start with a login, whose state and cookie then feed a
 * callback, or with a token added directly, whose identifier is then presented as cookie or
 * bearer. Only the REST calls at the end use a real socket, against a small echoing server on the
 * loopback address.
 */
#include "websockets/auth/qirHTTP_OAuth2_Provider.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "platform/http/HttpServer.h"
#include "platform/http/HttpText.h"

namespace qir {
namespace {

using Clock = TqirOAuth2Clock;

// Each test gets a new fixture, so providers, pending logins, tokens and the clock start afresh
// and no test depends on another.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads the member at each call, so adding seconds to now ages every login and
    // token the component already holds.
    p.Now = [this] { return now; };
    // The authorize URL already has a query, so the login parameters must be joined with & and not
    // a second question mark. The two scopes are separated by a line break and reach the redirect
    // as read+write.
    ASSERT_TRUE(p.RegisterProvider("prov", "cid", "sec", "https://as.example/authorize?x=1", "https://as.example/token",
                                   "read\nwrite", "/login", "https://me.example/cb/back"));
    p.OnOAuth2IsPrivateEndpoint = [](auto&, const std::string& e, bool& priv) { priv = e == "/private"; };
  }

  // The answer of the component's own paths; taken reports whether it took the request.
  plat::HttpResponseInfo Ask(const THeaderLines& lines, bool& taken) {
    plat::HttpResponseInfo r;
    // Zero marks an answer nobody filled in: ProcessRequest leaves response_no alone when there is
    // nothing to send, which the expired-login case relies on.
    r.response_no = 0;
    taken = p.ProcessRequest(nullptr, lines, r);
    return r;
  }

  // A login: its state (from the redirect) and the state cookie's value.
  std::pair<std::string, std::string> Login() {
    // The checks in this helper are EXPECT, because the ASSERT macros need a function that returns
    // void.
    bool taken = false;
    auto r = Ask({"GET /login HTTP/1.1", "Host: me.example"}, taken);
    EXPECT_TRUE(taken);
    EXPECT_EQ(r.response_no, 302);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.location, m, std::regex("[?&]state=([0-9A-F]{32})(&|$)"))) << r.location;
    // Copied out as a string before the loop below reuses m for the header lines.
    const std::string state = m[1];
    std::string cookie;
    for (const auto& line : r.custom_headers.lines())
      if (std::regex_search(line, m, std::regex("^Set-Cookie: qirOAuth2State=([^;]*);"))) cookie = m[1];
    return {state, cookie};
  }

  TqirHTTPOAuthProviderPtr Provider() { return p.Providers().GetProvider("prov"); }

  TqirHTTPComponentServer_OAuth2_Provider p;
  Clock::time_point now = Clock::now();
};

TEST_F(ProviderTest, LoginRedirectsToProviderWithFreshStateAndStateCookie) {
  bool taken = false;
  // The query after /login must not stop the path from matching.
  auto r = Ask({"GET /login?next=1 HTTP/1.1", "Host: me.example"}, taken);
  ASSERT_TRUE(taken);
  EXPECT_EQ(r.response_no, 302);
  // Searching backwards from position 0 makes this a starts-with test; the state that follows is
  // random and cannot be part of a fixed text.
  EXPECT_EQ(r.location.rfind("https://as.example/authorize?x=1&response_type=code&client_id=cid&redirect_uri="
                             "https%3A%2F%2Fme.example%2Fcb%2Fback&scope=read+write&state=",
                             0),
            0u)
      << r.location;
  // The state cookie is limited to the callback's path, /cb/back, and its Max-Age of 600 is the
  // default LoginLifetime.
  ASSERT_EQ(r.custom_headers.size(), 1u);
  EXPECT_TRUE(std::regex_match(r.custom_headers[0],
                               std::regex("Set-Cookie: qirOAuth2State=[0-9A-F]{32}; Path=/cb/back; Max-Age=600; "
                                          "Secure; HttpOnly; SameSite=Lax")))
      << r.custom_headers[0];
  const auto [s1, c1] = Login();
  const auto [s2, c2] = Login();
  // The cookie carries the state itself, which is what lets the callback compare the two, and a
  // second login gets a different one.
  EXPECT_EQ(s1, c1);
  EXPECT_NE(s1, s2);
  // One login from the direct request plus two from Login; each stays pending until it is used,
  // dropped or expired.
  EXPECT_EQ(Provider()->ClientCount(), 3);
}

TEST_F(ProviderTest, OnlyExactLoginAndCallbackPathsAreTaken) {
  // Near misses: a longer path, a path that only ends in /login, another method, the login path
  // inside a different header, and a path that merely begins with the callback's.
  const THeaderLines notTaken[] = {
      {"GET /login2 HTTP/1.1"},
      {"GET /x/login HTTP/1.1"},
      {"POST /login HTTP/1.1"},
      {"GET /other HTTP/1.1", "Referer: https://x/GET/login"},
      {"GET /cb/backdoor?state=A HTTP/1.1"},
  };
  for (const auto& lines : notTaken) {
    bool taken = true;
    Ask(lines, taken);
    EXPECT_FALSE(taken) << lines[0];
  }
  EXPECT_EQ(Provider()->ClientCount(), 0);
}

TEST_F(ProviderTest, CallbackNeedsTheLoginsStateCookie) {
  struct Case {
    const char* name;
    bool sendCookie;
    std::string extraQuery;
    bool expired;
    bool taken;
    int status;
  };
  // No case has the cookie, a code and a live login together, so none gets as far as redeeming a
  // code and the token URL is never contacted. Status 0 means the request was not taken and
  // nothing was written.
  const Case cases[] = {
      {"no state cookie (login CSRF)", false, "&code=abc", false, true, 401},
      {"provider error", true, "&error=access_denied", false, true, 401},
      {"no code", true, "", false, true, 401},
      {"expired login", true, "&code=abc", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [state, cookie] = Login();
    // One second past the 600 second lifetime. The clock is not set back, which is fine because
    // each case starts its own login at the current time.
    if (c.expired) now += std::chrono::seconds(601);
    THeaderLines lines = {"GET /cb/back?state=" + state + c.extraQuery + " HTTP/1.1", "Host: me.example"};
    // The unrelated cookie in front checks that the state cookie is found by name and not by
    // position.
    if (c.sendCookie) lines.push_back("Cookie: a=b; qirOAuth2State=" + cookie);
    bool taken = false;
    auto r = Ask(lines, taken);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(r.response_no, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.reason(), "Unauthorized");
      ASSERT_EQ(r.custom_headers.size(), 1u);
      // A refused callback also clears the cookie. Max-Age=0 deletes it, and the path must equal
      // the one it was set with, or the browser would keep the old cookie.
      EXPECT_EQ(r.custom_headers[0],
                "Set-Cookie: qirOAuth2State=; Path=/cb/back; Max-Age=0; Secure; HttpOnly; "
                "SameSite=Lax");
    }
    // Used or expired, the login is gone: the same callback again is not taken.
    Ask(lines, taken);
    EXPECT_FALSE(taken);
    EXPECT_EQ(Provider()->ClientCount(), 0);
  }
  EXPECT_EQ(p.Tokens().Count(), 0);
}

TEST_F(ProviderTest, ForeignOrMissingStateIsLeftToTheServer) {
  Login();
  for (const char* q : {"?state=0123456789ABCDEF0123456789ABCDEF&code=x", "?code=x", ""}) {
    bool taken = true;
    // In the first case cookie and query agree, yet the state belongs to no pending login, so
    // agreement alone is not enough.
    Ask({std::string("GET /cb/back") + q + " HTTP/1.1", "Cookie: qirOAuth2State=0123456789ABCDEF0123456789ABCDEF"},
        taken);
    EXPECT_FALSE(taken) << q;
  }
  // The genuine login survives these requests; only a callback with its own state uses it up.
  EXPECT_EQ(Provider()->ClientCount(), 1);
}

TEST_F(ProviderTest, PendingLoginsAreBoundedOldestFirst) {
  // OAuth2Options returns a copy, so the changed limit takes effect only once it is handed back.
  auto o = p.OAuth2Options();
  o.MaxPendingLogins = 3;
  p.SetOAuth2Options(o);
  std::vector<std::string> states;
  // With a limit of 3, the fourth login pushes out states[0] and the fifth states[1], leaving
  // states[2] to states[4].
  for (int i = 0; i < 5; ++i) states.push_back(Login().first);
  EXPECT_EQ(Provider()->ClientCount(), 3);
  EXPECT_FALSE(Provider()->GetClient(states[0], false));
  EXPECT_FALSE(Provider()->GetClient(states[1], false));
  EXPECT_TRUE(Provider()->GetClient(states[4], false));
  // Expired ones go at the next login.
  now += std::chrono::seconds(601);
  // The three old logins are now 601 seconds old and are removed as this one starts, so just the
  // new one remains.
  Login();
  EXPECT_EQ(Provider()->ClientCount(), 1);
}

TEST_F(ProviderTest, TokenReplyLifetime) {
  struct Case {
    std::string json;
    bool valid;
    int64_t expiresIn;
  };
  // Numbers are judged by value, so 120.0 passes and 12.5 does not. A negative number is accepted
  // but a signed text is not, and anything above 2147483647 fails in either form. The access token
  // must itself be a string, hence the refusal of 7.
  const Case cases[] = {
      {R"({"access_token":"t"})", true, 3600},
      {R"({"access_token":"t","expires_in":null})", true, 3600},
      {R"({"access_token":"t","expires_in":120})", true, 120},
      {R"({"access_token":"t","expires_in":"120"})", true, 120},
      {R"({"access_token":"t","expires_in":120.0})", true, 120},
      {R"({"access_token":"t","expires_in":-5})", true, -5},
      {R"({"access_token":"t","expires_in":12.5})", false, 0},
      {R"({"access_token":"t","expires_in":"12.5"})", false, 0},
      {R"({"access_token":"t","expires_in":"-5"})", false, 0},
      {R"({"access_token":"t","expires_in":"soon"})", false, 0},
      {R"({"access_token":"t","expires_in":""})", false, 0},
      {R"({"access_token":"t","expires_in":true})", false, 0},
      {R"({"access_token":"t","expires_in":[1]})", false, 0},
      {R"({"access_token":"t","expires_in":99999999999})", false, 0},
      {R"({"access_token":"t","expires_in":"99999999999999999999999"})", false, 0},
      {R"({"access_token":"t","expires_in":1e300})", false, 0},
      {R"({"token_type":"Bearer","expires_in":60})", false, 0},
      {R"({"access_token":7})", false, 0},
      {"not json", false, 0},
  };
  for (const auto& c : cases) {
    const auto r = ParseOAuth2ProviderTokenReply(c.json);
    EXPECT_EQ(r.Valid, c.valid) << c.json;
    // The lifetime has no meaning in an invalid reply, so it is compared for valid ones only.
    if (c.valid) {
      EXPECT_EQ(r.ExpiresIn, c.expiresIn) << c.json;
    }
  }
}

TEST_F(ProviderTest, CookieLineFollowsOptions) {
  auto token = p.AddToken(Provider(), "at", "read", now + std::chrono::seconds(60), "");
  ASSERT_TRUE(token);
  EXPECT_TRUE(std::regex_match(token->ID, std::regex("[0-9a-f]{64}")));
  struct Case {
    std::function<void(TqirHTTPOAuth2ServerCookies_Options&)> set;
    std::string tail;
  };
  // Attributes appear in a fixed order with Path last, and those that are off, empty or zero are
  // left out altogether. The first case shows the defaults.
  const Case cases[] = {
      {[](auto&) {}, "; Secure; HttpOnly; Path=/"},
      {[](auto& c) { c.HttpOnly = false; }, "; Secure; Path=/"},
      {[](auto& c) { c.MaxAge = 3600; }, "; Secure; HttpOnly; Max-Age=3600; Path=/"},
      {[](auto& c) {
         c.Secure = false;
         c.Domain = "me.example";
         c.SameSite = "Strict";
       },
       "; HttpOnly; Domain=me.example; SameSite=Strict; Path=/"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one case's settings do not leak into the next.
    TqirHTTPOAuth2ServerProvider_Options o;
    c.set(o.Cookies);
    p.SetOAuth2Options(o);
    EXPECT_EQ(p.CookieLine(*token), "set-cookie: qirOAuth2Token=" + token->ID + c.tail);
  }
}

TEST_F(ProviderTest, AddTokenKeepsOnlyLiveTokens) {
  // An expiry equal to now already counts as expired; it has to be strictly later.
  EXPECT_FALSE(p.AddToken(Provider(), "at", "", now, ""));
  EXPECT_FALSE(p.AddToken(Provider(), "at", "", now - std::chrono::seconds(1), "rt"));
  EXPECT_EQ(p.Tokens().Count(), 0);
  auto a = p.AddToken(Provider(), "at-a", "", now + std::chrono::seconds(1), "");
  auto b = p.AddToken(Provider(), "at-b", "", now + std::chrono::seconds(1), "");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->ID, b->ID);
  EXPECT_EQ(p.GetAccessTokenByID(a->ID), "at-a");
  // The first 63 of the 64 digits must not match: identifiers are compared whole.
  EXPECT_EQ(p.GetAccessTokenByID(a->ID.substr(0, 63)), "");
  EXPECT_TRUE(p.RemoveToken(a->ID));
  // Removing the same identifier again reports false and does no harm.
  EXPECT_FALSE(p.RemoveToken(a->ID));
  EXPECT_EQ(p.GetAccessTokenByID(a->ID), "");
}

TEST_F(ProviderTest, PrivateRequestNeedsARegisteredProvider) {
  TqirHTTPComponentServer_OAuth2_Provider bare;
  // The event calls everything private, so only the lack of a provider can make the answers false.
  bare.OnOAuth2IsPrivateEndpoint = [](auto&, const std::string&, bool& priv) { priv = true; };
  EXPECT_FALSE(bare.IsPrivateRequest({"GET /private HTTP/1.1"}));
  EXPECT_FALSE(bare.IsPrivateRequest({"GET / HTTP/1.1"}));
  // The decoded path without its query is what the application judges.
  for (const char* line : {"GET /private HTTP/1.1", "GET /private?x=1 HTTP/1.1", "GET /priv%61te HTTP/1.1"})
    EXPECT_TRUE(p.IsPrivateRequest({line})) << line;
  EXPECT_FALSE(p.IsPrivateRequest({"GET /public HTTP/1.1"}));
  // Without providers nobody could sign in, so the same path that was private above is no longer
  // treated as such.
  p.ClearProviders();
  EXPECT_FALSE(p.IsPrivateRequest({"GET /private HTTP/1.1"}));
}

TEST_F(ProviderTest, PrivateEndpointNeedsLiveIdentifier) {
  auto token = p.AddToken(Provider(), "at", "", now + std::chrono::seconds(10), "");
  ASSERT_TRUE(token);
  std::string unknownEndpoint;
  int unknownCalls = 0;
  struct Case {
    std::string name;
    std::string endpoint;
    THeaderLines lines;
    bool passes;
  };
  // The identifier is accepted from a cookie, a bearer header or the HTTP/2 form of the header
  // lines. The provider's own access token, here "at", is refused as bearer, since only the random
  // identifier stands for a sign-in.
  const Case cases[] = {
      {"public", "/public", {"GET /public HTTP/1.1"}, true},
      {"cookie", "/private", {"GET /private HTTP/1.1", "Cookie: x=1; qirOAuth2Token=" + token->ID}, true},
      {"bearer", "/private", {"GET /private HTTP/1.1", "Authorization: Bearer " + token->ID}, true},
      {"http/2 cookie", "/private", {":method=GET", ":path=/private", "cookie=qirOAuth2Token=" + token->ID}, true},
      {"nothing", "/private", {"GET /private HTTP/1.1"}, false},
      {"foreign cookie",
       "/private",
       {"GET /private HTTP/1.1", "Cookie: qirOAuth2Token=" + std::string(64, 'a')},
       false},
      {"provider token as bearer", "/private", {"GET /private HTTP/1.1", "Authorization: Bearer at"}, false},
      {"basic", "/private", {"GET /private HTTP/1.1", "Authorization: Basic dTpw"}, false},
  };
  p.OnOAuth2ProviderTokenUnknown = [&](auto&, auto&, const std::string& endpoint, auto&) {
    unknownEndpoint = endpoint;
    ++unknownCalls;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unknownCalls = 0;
    plat::HttpResponseInfo r;
    // Preset to the refusal the server would send, so a change made by the component would show.
    r.response_no = 401;
    EXPECT_EQ(p.CheckRequest(nullptr, c.endpoint, c.lines, r), c.passes);
    EXPECT_EQ(r.response_no, 401);  // the event left the answer alone
    EXPECT_EQ(unknownCalls, c.passes ? 0 : 1);
    if (!c.passes) {
      EXPECT_EQ(unknownEndpoint, "/private");
    }
  }
  // Expired: refused, and the token is gone.
  now += std::chrono::seconds(10);
  plat::HttpResponseInfo r;
  EXPECT_FALSE(p.CheckRequest(nullptr, "/private", cases[1].lines, r));
  EXPECT_EQ(p.Tokens().Count(), 0);
}

TEST_F(ProviderTest, TokenUnknownAnswerComesFromTheEvent) {
  struct Case {
    std::function<void(TqirHTTPOAuth2ProviderResponse&)> set;
    int status;
    std::string content, type, location, reason;
  };
  // A redirect gives 302, an error code gives that status with Content as the reason and no body,
  // and Content alone gives 200. An event that sets nothing leaves the server's 401 in place.
  const Case cases[] = {
      {[](auto& r) { r.Content = "<p>sign in first</p>"; }, 200, "<p>sign in first</p>", "text/html", "", "OK"},
      {[](auto& r) { r.RedirectURL = "/login"; }, 302, "", "", "/login", "Found"},
      {[](auto& r) {
         r.ErrorCode = 403;
         r.Content = "Go away";
       },
       403, "", "", "", "Go away"},
      {[](auto&) {}, 401, "", "", "", "Unauthorized"},
  };
  for (const auto& c : cases) {
    // The lambda refers to the loop's current case, so it has to be assigned again in each pass.
    p.OnOAuth2ProviderTokenUnknown = [&](auto&, auto&, auto&, TqirHTTPOAuth2ProviderResponse& r) { c.set(r); };
    plat::HttpResponseInfo r;
    r.response_no = 401;
    r.response_text = "Unauthorized";
    EXPECT_FALSE(p.CheckRequest(nullptr, "/private", {"GET /private HTTP/1.1"}, r));
    EXPECT_EQ(r.response_no, c.status);
    EXPECT_EQ(r.content_text, c.content);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(r.location, c.location);
    EXPECT_EQ(r.reason(), c.reason);
  }
}

TEST_F(ProviderTest, BeforeRequestCancelPassesTheCheck) {
  p.OnOAuth2BeforeRequest = [](auto&, auto&, auto&, bool& cancel) { cancel = true; };
  plat::HttpResponseInfo r;
  // The bearer value x is no kept identifier, so the pass can come only from the cancel flag,
  // which ends the check before the token decides.
  EXPECT_TRUE(p.CheckRequest(nullptr, "/private", {"GET /private HTTP/1.1", "Authorization: Bearer x"}, r));
}

TEST_F(ProviderTest, FaviconIsAnsweredNotFound) {
  bool taken = false;
  // Browsers ask for this icon by themselves; the component takes the request although it is
  // neither a login nor a callback path.
  auto r = Ask({"GET /favicon.ico HTTP/1.1"}, taken);
  EXPECT_TRUE(taken);
  EXPECT_EQ(r.response_no, 404);
}

// An origin that answers every request with its method, Authorization and body.
class Echo {
 public:
  Echo() {
    auto handler = [](plat::ServerContext&, plat::HttpRequestInfo& rq, plat::HttpResponseInfo& rs) {
      rs.content_type = "text/plain";
      rs.content_text = rq.command + "|" + rq.header("Authorization") + "|" + rq.header("X-Extra") + "|" + rq.post_body;
    };
    // GET has its own event and the other methods share a second one, so both need the handler for
    // all five verbs to be echoed.
    http_.options().on_command_get = handler;
    http_.options().on_command_other = handler;
    // Reports every Authorization value as handled without reading it; the handler echoes the raw
    // header instead.
    http_.options().on_parse_authentication = [](plat::ServerContext&, const std::string&, const std::string&,
                                                 std::string&, std::string&) { return true; };
    // Port 0 lets the system pick a free port, so the real number can be read only after start.
    http_.tcp().options().bindings = {{"127.0.0.1", 0}};
    http_.start();
    port_ = http_.tcp().active_bindings().front().port;
  }
  ~Echo() { http_.stop(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

 private:
  plat::HttpServer http_;
  uint16_t port_ = 0;
};

TEST_F(ProviderTest, RestCallsSendTheProvidersTokenAndBody) {
  Echo echo;
  // The echo test goes back to the system clock, so the expiry below is counted from Clock::now()
  // and not from the fixture's now.
  p.Now = nullptr;
  auto token = p.AddToken(Provider(), "provider-at", "", Clock::now() + std::chrono::seconds(60), "");
  ASSERT_TRUE(token);
  const std::vector<std::string> extra = {"X-Extra: 1"};
  struct Case {
    std::string verb;
    std::function<std::string(const std::string&)> call;
    std::string body;
  };
  // Delete takes its headers before the body, unlike Post, Put and Patch, because its body is
  // optional.
  const Case cases[] = {
      {"GET", [&](const std::string& id) { return p.Get(id, echo.Url(), extra); }, ""},
      {"POST", [&](const std::string& id) { return p.Post(id, echo.Url(), "b=1", extra); }, "b=1"},
      {"PUT", [&](const std::string& id) { return p.Put(id, echo.Url(), "b=2", extra); }, "b=2"},
      {"PATCH", [&](const std::string& id) { return p.Patch(id, echo.Url(), "b=3", extra); }, "b=3"},
      {"DELETE", [&](const std::string& id) { return p.Delete(id, echo.Url(), extra, "b=4"); }, "b=4"},
  };
  for (const auto& c : cases) {
    // The echo joins method, Authorization, X-Extra and body, so the POST case reads POST|Bearer
    // provider-at|1|b=1. The provider's token is sent, not the identifier passed in.
    EXPECT_EQ(c.call(token->ID), c.verb + "|Bearer provider-at|1|" + c.body);
    // An unknown identifier sends an empty token.
    EXPECT_EQ(c.call("unknown"), c.verb + "|Bearer|1|" + c.body);
  }
  // The identifier of a request's cookie.
  plat::HttpRequestInfo rq;
  // This overload finds the identifier under the default cookie name and then behaves like the
  // call with an explicit identifier.
  rq.cookies = {{"qirOAuth2Token", token->ID}};
  EXPECT_EQ(p.Put(rq, echo.Url(), "b=5", extra), "PUT|Bearer provider-at|1|b=5");
}

}  // namespace
}  // namespace qir
