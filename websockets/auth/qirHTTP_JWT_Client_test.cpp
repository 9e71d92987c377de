/*
 * Tests the client component end to end: a signed token must pass the server component, failures
 * must arrive through the error event, and refreshed tokens must carry new times. Reports records
 * what the events deliver, and the refresh test replaces the clock to stay deterministic.
 */
#include "websockets/auth/qirHTTP_JWT_Client.h"

#include <gtest/gtest.h>

#include "websockets/auth/qirHTTP_JWT_Server.h"

namespace qir {
namespace {

// The handlers capture this, so a bound Reports must stay in place for as long as the client can
// fire events.
struct Reports {
  std::string type, token, error, description;
  void Bind(TqirHTTPComponentClient_JWT& c) {
    c.OnAuthToken = [this](auto&, const std::string& t, const std::string& tok, const std::string&) {
      type = t;
      token = tok;
    };
    c.OnAuthTokenError = [this](auto&, const std::string& e, const std::string& d, const std::string&) {
      error = e;
      description = d;
    };
  }
};

TEST(JWTClient, StartHandsOverABearerTokenTheServerAccepts) {
  TqirHTTPComponentClient_JWT client;
  Reports r;
  r.Bind(client);
  client.JWTOptions.Header.alg = jwtHS384;
  client.JWTOptions.Algorithms.HS.Secret = "k";
  client.JWTOptions.Payload.sub = "me";
  client.Start();
  EXPECT_EQ(r.type, "Bearer");
  TqirHTTPComponentServer_JWT server;
  server.JWTOptions.Algorithms.HS.Secret = "k";
  EXPECT_TRUE(server.IsJWTTokenValid(nullptr, r.token));
}

// The key goes into the RS options only, so the jwtHS256 case runs with an empty HS secret. The
// jwtNone case reaches no signer: its text comes from Start.
TEST(JWTClient, ErrorsAreReported) {
  struct Case {
    TqirHTTP_JWT_Algorithm alg;
    std::string key;
    const char* description;
  } cases[] = {
      {jwtNone, "", "JWT Token cannot be empty."},
      {jwtRS256, "not a key", "Unable to load private key"},
      {jwtHS256, "", "HS secret is empty"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.description);
    TqirHTTPComponentClient_JWT client;
    Reports r;
    r.Bind(client);
    client.JWTOptions.Header.alg = k.alg;
    client.JWTOptions.Algorithms.RS.PrivateKey = {k.key};
    client.Start();
    EXPECT_EQ(r.token, "");
    EXPECT_EQ(r.error, "JWT Error");
    EXPECT_EQ(r.description, k.description);
  }
}

// The clock starts at 1700000000, giving exp 1700000060. One second later both claims move by one,
// so the signed text and therefore the token differ.
TEST(JWTClient, RefreshTokenAfterStampsFreshTimes) {
  TqirHTTPComponentClient_JWT client;
  int64_t now = 1700000000;
  client.Now = [&] { return now; };
  client.JWTOptions.Header.alg = jwtHS256;
  client.JWTOptions.Algorithms.HS.Secret = "k";
  client.JWTOptions.RefreshTokenAfter = 60;
  const std::string first = client.Sign();
  EXPECT_EQ(client.JWTOptions.Payload.exp - client.JWTOptions.Payload.iat, 60);
  now += 1;
  EXPECT_NE(client.Sign(), first);
  EXPECT_EQ(client.JWTOptions.Payload.iat, now);
  EXPECT_EQ(client.JWTOptions.Payload.exp, now + 60);
}

}  // namespace
}  // namespace qir
