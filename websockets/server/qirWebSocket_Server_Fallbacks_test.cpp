/*
 * Checks the fallback helpers on fixed inputs, then the session-id calls of a server object that
 * never listens. The text tests call free functions and compare whole strings, so each expected
 * value spells out the exact bytes. The session tests go through the server: an id is added, an
 * upgrade path carrying it is authenticated on a fresh connection object, and the id must then be
 * gone. One test repeats that last step from several threads at once.
 */
#include "websockets/server/qirWebSocket_Server_Fallbacks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "websockets/server/qirWebSocket_Server.h"

namespace qir {
namespace {

TEST(SessionIDList, LinesKeepUserAndPasswordApart) {
  TqirWSSessionIDList list;
  list.Add("AB", "ann", "pa:ss:word");
  list.Add("AB", "bob", "other");  // an id is listed once
  // "ABC" begins with "AB", so a lookup has to compare the whole id and not just the start of a
  // line. The empty password checks that nothing after the colon still counts as found.
  list.Add("ABC", "carl", "");
  EXPECT_EQ(list.Count(), 2u);
  struct Case {
    std::string id;
    bool found;
    std::string user, password;
  };
  // The misses cover a shorter prefix, a different letter case and the empty id.
  for (const auto& k : std::vector<Case>{{"AB", true, "ann", "pa:ss:word"},
                                         {"ABC", true, "carl", ""},
                                         {"A", false, "", ""},
                                         {"ab", false, "", ""},
                                         {"", false, "", ""}}) {
    // Fresh strings for each case: on a miss they must still be empty afterwards.
    std::string u, p;
    EXPECT_EQ(list.Credentials(k.id, u, p), k.found) << k.id;
    EXPECT_EQ(u, k.user) << k.id;
    EXPECT_EQ(p, k.password) << k.id;
  }
  std::string u, p;
  EXPECT_TRUE(list.Take("AB", u, p));
  // The first Take removed the line, so the same id fails the second time while "ABC" stays
  // listed.
  EXPECT_FALSE(list.Take("AB", u, p));
  EXPECT_TRUE(list.Has("ABC"));
  list.Delete("ABC");
  EXPECT_EQ(list.Count(), 0u);
}

// A leading "/" yields an empty first part, so in "/qir/auth/session/ID" the id is part 4 counted
// from 0. Dropping empty parts would shift that position.
TEST(FallbackTexts, SplitStrictKeepsEmptyParts) {
  struct Case {
    std::string text;
    std::vector<std::string> parts;
  };
  for (const auto& k :
       std::vector<Case>{{"", {""}},
                         {"/", {"", ""}},
                         {"/qir/auth/session/ID", {"", "qir", "auth", "session", "ID"}},
                         {"/qir/req/auth/session/u/p/x", {"", "qir", "req", "auth", "session", "u", "p", "x"}},
                         {"a//b", {"a", "", "b"}}})
    EXPECT_EQ(SplitStrict(k.text, '/'), k.parts) << k.text;
}

TEST(FallbackTexts, FlashPolicyEndsWithNulAndLineEnd) {
  // The tail needs its explicit length 3: built from a plain literal, the string would end at the
  // NUL.
  const std::string expected = std::string(
                                   "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"*\" />"
                                   "</cross-domain-policy>") +
                               std::string("\0\r\n", 3);
  EXPECT_EQ(FlashPolicyAnswer("*", "*"), expected);
  // The first 88 characters are enough to show both arguments in place; the cut falls inside the
  // closing tag.
  EXPECT_EQ(FlashPolicyAnswer("example.org", "80,443").substr(0, 88),
            "<cross-domain-policy><allow-access-from domain=\"example.org\" to-ports=\"80,443\" /></cross");
}

TEST(FallbackTexts, PolicyRequestWithItsNul) {
  EXPECT_TRUE(IsPolicyFileRequest({"<policy-file-request/>"}));
  // The tag has 22 characters, so length 23 includes one NUL, which is accepted, and 24 includes
  // two, which is not.
  EXPECT_TRUE(IsPolicyFileRequest({std::string("<policy-file-request/>\0", 23)}));
  EXPECT_FALSE(IsPolicyFileRequest({std::string("<policy-file-request/>\0\0", 24)}));
  EXPECT_FALSE(IsPolicyFileRequest({"<policy-file-request/>x"}));
}

TEST(FallbackTexts, RetryCountsSeconds) {
  TqirWSFallBack_Options o;
  EXPECT_EQ(o.ServerSentEvents.Retry, 3);
  EXPECT_EQ(EventStreamRetryLine(o.ServerSentEvents.Retry), "retry: 3000");
  EXPECT_EQ(EventStreamRetryLine(5), "retry: 5000");
  EXPECT_EQ(EventStreamRetryLine(0), "retry: 0");
  // A negative wait is sent as 0.
  EXPECT_EQ(EventStreamRetryLine(-1), "retry: 0");
  // The product exceeds 32 bits, so the multiplication has to be done in a wider type.
  EXPECT_EQ(EventStreamRetryLine(2147483647), "retry: 2147483647000");
}

TEST(FallbackTexts, SessionAnswerHasThreeTrimmedLines) {
  // The empty extensions value still gets its CR LF, which keeps the protocol on the third line.
  EXPECT_EQ(SessionAnswerBody(" ID ", "", "chat "), "ID\r\n\r\nchat\r\n");
}

// Server side: the session ids of a component that is not listening.
class SessionIDs : public ::testing::Test {
 protected:
  TqirWebSocketServer server;
  TqirWSConnectionServerPtr Conn() { return std::make_shared<TqirWSConnectionServer>(); }
};

TEST_F(SessionIDs, AnIdAuthenticatesOneUpgrade) {
  server.AddSessionID("0123456789ABCDEF0123456789ABCDEF", "ann", "se:cret");
  EXPECT_TRUE(server.IsSessionID("0123456789ABCDEF0123456789ABCDEF"));
  auto c = Conn();
  EXPECT_TRUE(server.AuthenticateSession(c, "/qir/auth/session/0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_EQ(c->Authentication().User, "ann");
  EXPECT_EQ(c->Authentication().Password, "se:cret");
  EXPECT_EQ(c->Authentication().AuthType, TwsAuthentication::authSession);
  EXPECT_FALSE(server.IsSessionID("0123456789ABCDEF0123456789ABCDEF"));
  // A new connection is used, so the refusal comes from the spent id and not from the state of the
  // first connection.
  EXPECT_FALSE(server.AuthenticateSession(Conn(), "/qir/auth/session/0123456789ABCDEF0123456789ABCDEF"));
}

TEST_F(SessionIDs, MalformedPathsFail) {
  server.AddSessionID("ID", "u", "p");
  // With an empty id added as well, "/qir/auth/session/" must still fail.
  server.AddSessionID("", "u", "p");
  for (std::string uri : {"/qir/auth/session/", "/qir/auth/session", "/qir/auth", "", "/qir/auth/session//ID"})
    EXPECT_FALSE(server.AuthenticateSession(Conn(), uri)) << uri;
  // None of the refused paths, not even the one ending in "//ID", may use up the listed id.
  EXPECT_TRUE(server.IsSessionID("ID"));
}

// Eight threads present the same id in each of 20 rounds. Looking up and deleting must be one step
// under the server's lock; if they were separate, two threads could both find the id before either
// deleted it.
TEST_F(SessionIDs, RacingUpgradesShareOneId) {
  for (int round = 0; round < 20; ++round) {
    const std::string id = "RACE" + std::to_string(round);
    server.AddSessionID(id, "u", "p");
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        // Made before the wait, so that after the start signal the threads go straight to the
        // contested call.
        auto c = Conn();
        while (!go) std::this_thread::yield();
        if (server.AuthenticateSession(c, "/qir/auth/session/" + id)) ++winners;
      });
    go = true;
    // The threads use this round's locals by reference, so all must end before the count is read
    // and the locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1) << id;
  }
}

TEST_F(SessionIDs, CredentialsAndDelete) {
  server.AddSessionID("X", "bob", "a:b");
  std::string u, p;
  // Reading the credentials does not use up the id, unlike authenticating with it; only the delete
  // below ends it.
  EXPECT_TRUE(server.GetSessionCredentials("X", u, p));
  EXPECT_EQ(u, "bob");
  EXPECT_EQ(p, "a:b");
  server.DeleteSessionID("X");
  EXPECT_FALSE(server.GetSessionCredentials("X", u, p));
}

}  // namespace
}  // namespace qir
