/*
 * Runs the OAuth2 client without a real authorization server. The first tests check pure text
 * work: form encoding, scope joining, the random state and the PKCE values in the authorization
 * URL. The later ones call Start, with settings missing or with a harmless program in place of the
 * browser, and then play the browser's part by sending the callback to the local server
 * themselves.
 */
#include "websockets/auth/qirHTTP_OAuth2_Client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "platform/http/HttpText.h"
#include "platform/runtime/Crypto.h"
#include "platform/runtime/OpenUrl.h"

namespace qir {
namespace {

TEST(OAuth2ClientTest, FormEncodeRoundTripsEveryByte) {
  const std::string cases[] = {"s&e=c+r%t", "a b", "\xC3\xA9\x01/?#", "plain-._~"};
  for (const auto& v : cases) {
    const std::string enc = OAuth2FormEncode(v);
    EXPECT_EQ(enc.find('&'), std::string::npos);
    EXPECT_EQ(enc.find('='), std::string::npos);
    // Decoding with true turns "+" back into a blank, so "a b" survives whichever way its blank
    // was encoded.
    EXPECT_EQ(plat::url_decode(enc, true), v);
  }
}

TEST(OAuth2ClientTest, ScopeLinesJoinedAndEncoded) {
  TqirHTTPOAuth_AuthorizationServer a;
  a.Scope = "\n  read \nwrite\n\n";
  EXPECT_EQ(a.GetScopeUnEncoded(), "read write");
  EXPECT_EQ(a.GetScope(), "read+write");
}

TEST(OAuth2ClientTest, StateIsRandomHexKeptUntilCleared) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    TqirHTTPOAuth2_Options o;
    const std::string s = o.State();
    EXPECT_EQ(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(o.State(), s);
    o.ClearState();
    EXPECT_NE(o.State(), s);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 8u);
}

class PKCEProbe : public TqirHTTPComponentClient_OAuth2 {
 public:
  using TqirHTTPComponentClient_OAuth2::DoPKCE;
};

TEST(OAuth2ClientTest, AuthorizationURLCarriesMatchingS256Challenge) {
  PKCEProbe c;
  c.OAuth2Options.GrantType = TqirOAuth2GrantTypes::auth2CodePKCE;
  c.OAuth2Options.ClientId = "id 1";
  c.AuthorizationServerOptions.AuthURL = "https://as/authorize";
  c.LocalServerOptions.Port = 9;
  c.DoPKCE();
  // 32 bytes make 43 characters in base64url without padding: 256 bits at 6 bits each, rounded up.
  EXPECT_EQ(c.PKCE_CodeVerifier().size(), 43u);
  EXPECT_EQ(c.PKCE_CodeChallenge(), plat::base64url_encode(plat::digest(plat::Digest::sha256, c.PKCE_CodeVerifier())));
  const std::string url = c.GetAuthorizationURL();
  // rfind with position 0 is a prefix test: it matches at the start or not at all, so whatever
  // follows the port is left open.
  EXPECT_EQ(
      url.rfind("https://as/authorize?response_type=code&client_id=id+1&redirect_uri=http%3A%2F%2F127.0.0.1%3A9", 0),
      0u)
      << url;
  EXPECT_NE(url.find("&code_challenge=" + c.PKCE_CodeChallenge() + "&code_challenge_method=S256"), std::string::npos);
}

TEST(OAuth2ClientTest, OpenUrlReportsWhetherTheProgramStarted) {
  EXPECT_TRUE(plat::open_url("https://example.invalid/", "true"));
  EXPECT_FALSE(plat::open_url("https://example.invalid/", "/nonexistent/browser-program"));
}

TEST(OAuth2ClientTest, MissingSettingsRaiseFromStart) {
  TqirHTTPComponentClient_OAuth2 c;
  c.LocalServerOptions.Port = 0;
  EXPECT_THROW(c.Start(), std::runtime_error);
}

// A refused callback stops the callback server from a thread of its own;
// the client may be destroyed at that very moment (while the callback's
// error event still runs, or just after).
TEST(OAuth2ClientTest, DestroyedRightAfterARefusedCallback) {
  // The four pairs of event speed and query come up ten times each: i % 4 of 0 and 1 have the slow
  // event, and odd i sends the foreign state.
  for (int i = 0; i < 40; ++i) {
    std::atomic<int> errors{0};
    auto c = std::make_unique<TqirHTTPComponentClient_OAuth2>();
    c->AuthorizationServerOptions.AuthURL = "https://as.invalid/authorize";
    c->AuthorizationServerOptions.TokenURL = "https://as.invalid/token";
    c->OAuth2Options.ClientId = "id";
    c->LocalServerOptions.Port = 0;
    c->BrowserCommand = "true";
    const bool slowEvent = i % 4 < 2;
    c->OnAuthTokenError = [&](auto&, auto&, auto&, auto&) {
      if (slowEvent) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++errors;
    };
    c->Start();
    const std::string query =
        i % 2 ? "/?state=FOREIGN&code=x" : "/?error=access_denied&state=" + c->OAuth2Options.State();
    TqirIdHTTP http;
    // The refused request may end in an exception here; only the error event counts for this test.
    try {
      http.Get(c->GetRedirectURL() + query);
    } catch (const std::exception&) {
    }
    // The destructor has to wait for an event still running. The handler writes to errors, and the
    // count is read straight afterwards.
    c.reset();
    EXPECT_EQ(errors.load(), 1);
  }
}

}  // namespace
}  // namespace qir
