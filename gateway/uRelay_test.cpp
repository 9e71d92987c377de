// The connector's events, the relay and package installation, driven
// through fake connections (write and close seams) from test threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/TempDir.h"
#include "testing/ZipBuild.h"
#include "foundation/uXJsonObj.h"
#include "testing/GatewayTestPeer.h"
#include "gateway/uCompletionString.h"
#include "platform/runtime/Crypto.h"

namespace fs = std::filesystem;

namespace {

// Reads the file as raw bytes. A file that cannot be opened gives an empty string, so a missing
// file shows up as a failed comparison and not as an exception.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the frame by which the connector answers a request; CompleteRequest finds the waiter by
// its "id". The payload goes in as a JSON string, so it may itself be JSON text.
std::string response(const std::string& id, const std::string& payload) {
  TXJsonObject o;
  o.SetString("type", "response");
  o.SetString("id", id);
  o.SetString("payload", payload);
  return o.ToJSON();
}

// `extra` is pasted unescaped before the closing brace, so it has to begin with a comma: auth("s",
// ",\"version\":6") gives {"type":"auth","token":"s","version":6}.
std::string auth(const std::string& token, const std::string& extra = "") {
  return R"({"type":"auth","token":")" + token + "\"" + extra + "}";
}

// Takes only frames that hold a JSON object: for another JSON value the cast gives null, which is
// dereferenced here.
std::string field(const std::string& frame, const char* name) {
  auto doc = TXJsonBaseObject::ParseUtf8(frame);
  return dynamic_cast<TXJsonObject*>(doc.get())->GetString(name);
}

class RelayTest : public ::testing::Test {
 protected:
  // Declared before the gateway, which is built from it. Members are destroyed in reverse order,
  // so the folder outlives the gateway.
  TempDir dir;
  GatewayFixture gw{dir};
};

// Checks what ApiRequest relies on: a limit of 0 returns at once, a negative one waits without
// end, a time-out gives an empty string, and a result can be read more than once.
TEST(CompletionString, WaitOutcomes) {
  TCompletionString a;
  EXPECT_EQ(a.WaitForResult(0), "");
  a.SetResult("x");
  EXPECT_EQ(a.WaitForResult(0), "x");
  EXPECT_EQ(a.WaitForResult(-1), "x");

  TCompletionString b;
  // The result may be set before or after the wait begins; both orders have to give "late".
  std::thread t([&] { b.SetResult("late"); });
  EXPECT_EQ(b.WaitForResult(-1), "late");  // no limit
  t.join();

  TCompletionString c;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.WaitForResult(50), "");
  // The wait must not end early. A steady clock keeps changes of the system time out of the
  // measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));

  // Cancel wakes a waiter without a result; a result set first stays.
  TCompletionString d;
  std::thread canceller([&] { d.Cancel(); });
  EXPECT_EQ(d.WaitForResult(-1), "");
  canceller.join();
  EXPECT_TRUE(d.Cancelled());
  EXPECT_FALSE(d.HasResult());
  TCompletionString e;
  e.SetResult("kept");
  e.Cancel();
  // ApiRequest asks Cancelled() before it uses the result, so an answer that came just before the
  // connection went must not be turned into a 503.
  EXPECT_FALSE(e.Cancelled());
  EXPECT_EQ(e.WaitForResult(0), "kept");
}

// A connection that has not authenticated counts as no connector: nothing is written to it and no
// waiter is registered. The caller's answer keeps its old value, since ApiRequest assigns it only
// after a wait that was not cancelled.
TEST_F(RelayTest, NoConnectorOrNotAuthenticatedGives503) {
  std::string answer = "unchanged";
  EXPECT_EQ(gw.relay("action=x", answer), 503);
  EXPECT_EQ(answer, "unchanged");
  auto c = gw.connect();
  EXPECT_EQ(gw.relay("action=x", answer), 503);
  EXPECT_TRUE(c->frames().empty());
  EXPECT_EQ(gw.pending(), 0u);
}

TEST_F(RelayTest, RequestFrameAndAnswer) {
  auto c = gw.connect_authenticated();
  // relay() blocks its caller until the answer is in, so the answer has to come from a second
  // thread.
  std::thread responder([&] {
    std::string f = c->next_frame();
    gw.message(c, response(field(f, "id"), "{\"token\":\"T\"}"));
  });
  std::string answer;
  // The query holds a quote, a backslash and a non-ASCII letter. In the frame the first two must
  // be escaped, while the letter stays as plain UTF-8.
  EXPECT_EQ(gw.relay("action=login&user=a\"b\\c&pw=ü", answer), 200);
  responder.join();
  EXPECT_EQ(answer, "{\"token\":\"T\"}");
  ASSERT_EQ(c->frames().size(), 1u);
  // Fixes the exact frame: member order type, id, payload, no blanks, and the id as an upper-case
  // version 4 GUID in braces, whose fourth group starts with 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(
      c->frames()[0],
      std::regex(R"(\{"type":"request","id":"\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\}",)"
                 R"("payload":"action=login&user=a\\"b\\\\c&pw=ü"\})")))
      << c->frames()[0];
  EXPECT_EQ(gw.pending(), 0u);
}

// Each answer repeats the query of its own request, so an answer given to the wrong caller would
// show in the comparison.
TEST_F(RelayTest, ConcurrentRelaysAnsweredOutOfOrder) {
  auto c = gw.connect_authenticated();
  constexpr int kCount = 24;
  std::thread responder([&] {
    std::vector<std::string> frames;
    // All 24 frames are collected before the first answer goes out, so all callers are pending
    // together; the answers then go back in reverse order.
    for (int i = 0; i < kCount; ++i) frames.push_back(c->next_frame());
    for (auto it = frames.rbegin(); it != frames.rend(); ++it)
      gw.message(c, response(field(*it, "id"), "answer:" + field(*it, "payload")));
  });
  std::vector<std::thread> callers;
  // Both vectors get their full size before the threads start. Each caller writes only its own
  // element and nothing is reallocated, so no lock is needed; they are read after the joins.
  std::vector<std::string> answers(kCount);
  std::vector<int> codes(kCount);
  for (int i = 0; i < kCount; ++i)
    callers.emplace_back([&, i] { codes[i] = gw.relay("action=n&i=" + std::to_string(i), answers[i]); });
  for (auto& t : callers) t.join();
  responder.join();
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(codes[i], 200);
    EXPECT_EQ(answers[i], "answer:action=n&i=" + std::to_string(i));
  }
  EXPECT_EQ(gw.pending(), 0u);
}

// Status 408 has two causes, a time-out and an empty answer, because the waiter returns an empty
// string for both.
TEST_F(RelayTest, TimeoutEmptyAnswerAndLateAnswer) {
  auto c = gw.connect_authenticated();
  gw.set_timeout(100);
  std::string answer = "x";
  EXPECT_EQ(gw.relay("action=slow", answer), 408);
  // Unlike a 503, a 408 does overwrite the caller's answer, here "x" with an empty string.
  EXPECT_EQ(answer, "");
  EXPECT_EQ(gw.pending(), 0u);
  // The late answer finds no waiter and changes nothing.
  gw.message(c, response(field(c->next_frame(), "id"), "late"));
  EXPECT_EQ(gw.pending(), 0u);

  // With a limit of 10 s, a 408 in less than 5 s can only come from the empty answer and not from
  // the time-out.
  gw.set_timeout(10000);
  std::thread responder([&] { gw.message(c, response(field(c->next_frame(), "id"), "")); });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(gw.relay("action=empty", answer), 408);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  responder.join();
  // A duplicate answer for the same id is ignored.
  gw.message(c, response(field(c->frames().at(1), "id"), "dup"));
  EXPECT_EQ(gw.pending(), 0u);
}

// ApiRequest registers the waiter before it writes, so a failing write has to remove it again:
// pending() must be back at 0.
TEST_F(RelayTest, WriteFailureGives503) {
  auto c = gw.connect_authenticated();
  c->fail_writes = true;
  std::string answer = "unchanged";
  EXPECT_EQ(gw.relay("action=x", answer), 503);
  EXPECT_EQ(answer, "unchanged");
  EXPECT_EQ(gw.pending(), 0u);
}

TEST_F(RelayTest, ConnectorGoneEndsWaitingRelaysAtOnce) {
  auto c = gw.connect_authenticated();
  // The limit of 30 s is far above the 5 s allowed below, so the relays can only have been ended
  // by the disconnect.
  gw.set_timeout(30000);
  constexpr int kCount = 8;
  std::vector<std::thread> callers;
  std::vector<int> codes(kCount);
  std::vector<std::string> answers(kCount, "unchanged");
  for (int i = 0; i < kCount; ++i) callers.emplace_back([&, i] { codes[i] = gw.relay("action=n", answers[i]); });
  // ApiRequest enters its waiter in the map before it writes, so once a frame is seen here its
  // waiter is already there to be cancelled.
  for (int i = 0; i < kCount; ++i) c->next_frame();  // all of them written and waiting
  const auto t0 = std::chrono::steady_clock::now();
  gw.disconnect(c);
  for (auto& t : callers) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(codes[i], 503);
    // A cancelled wait returns 503 without touching the answer, which tells it from the 408 of a
    // time-out.
    EXPECT_EQ(answers[i], "unchanged");
  }
  EXPECT_EQ(gw.pending(), 0u);
  // The next connector's relays are not touched by the old one's going.
  auto d = gw.connect_authenticated();
  std::thread responder([&] { gw.message(d, response(field(d->next_frame(), "id"), "ok")); });
  std::string answer;
  EXPECT_EQ(gw.relay("action=x", answer), 200);
  responder.join();
  EXPECT_EQ(answer, "ok");
}

// Follows the one connector slot through its life: free with two connections waiting, taken by the
// first that authenticates, closed to others meanwhile, and free again after the holder has gone.
TEST_F(RelayTest, ConnectorSlot) {
  gw.set_log_level(TLogLevel::lglTrace);
  // Not authenticated: waits beside the free slot, holds nothing.
  auto first = gw.connect();
  auto second = gw.connect();
  EXPECT_FALSE(first->closed());
  EXPECT_FALSE(second->closed());
  std::string answer;
  EXPECT_EQ(gw.relay("action=x", answer), 503);
  // The first to authenticate takes the slot.
  gw.message(second, auth("secret"));
  EXPECT_FALSE(second->closed());
  // Authenticating while the slot is taken is refused; a connection that
  // arrives while it is taken is refused at once.
  gw.message(first, auth("secret"));
  EXPECT_TRUE(first->closed());
  gw.disconnect(first);
  auto third = gw.connect();
  EXPECT_TRUE(third->closed());
  gw.disconnect(third);
  // In order: first and second arrive, first is refused and leaves, third arrives, is refused and
  // leaves. The authentication that succeeded writes no line.
  EXPECT_EQ(gw.log_lines(),
            (std::vector<std::string>{"[TRACE] TAVO Instance connecting", "[TRACE] TAVO Instance connecting",
                                      "[TRACE] Already have connection, disconnecting new connection",
                                      "[TRACE] Disconnecting TAVO Instance", "[TRACE] TAVO Instance connecting",
                                      "[TRACE] Already have connection, disconnecting new connection",
                                      "[TRACE] Disconnecting TAVO Instance"}));
  std::thread responder([&] { gw.message(second, response(field(second->next_frame(), "id"), "ok")); });
  EXPECT_EQ(gw.relay("action=x", answer), 200);
  responder.join();
  // The request went to the holder of the slot only.
  EXPECT_TRUE(first->frames().empty());
  // What the refused one sends later counts for nothing.
  gw.message(first, R"({"type":"response","id":"x","payload":"y"})");
  // Once the kept one is gone the slot is free again.
  gw.disconnect(second);
  EXPECT_EQ(gw.relay("action=x", answer), 503);
  auto fourth = gw.connect();
  EXPECT_FALSE(fourth->closed());
  // Arriving at a free slot is not enough: until the fourth connection authenticates, relays still
  // get 503.
  EXPECT_EQ(gw.relay("action=x", answer), 503);
  gw.message(fourth, auth("secret"));
  std::thread responder2([&] { gw.message(fourth, response(field(fourth->next_frame(), "id"), "ok4")); });
  EXPECT_EQ(gw.relay("action=x", answer), 200);
  responder2.join();
  EXPECT_EQ(answer, "ok4");
}

TEST_F(RelayTest, SquattersCannotKeepTheConnectorOut) {
  // More silent connections than may wait: the oldest are closed, the
  // newest wait, and a connector that authenticates still gets the slot.
  const size_t bound = TModGateway::kMaxWaitingConnectors;
  std::vector<std::shared_ptr<FakeConnection>> squatters;
  for (size_t i = 0; i < bound + 5; ++i) squatters.push_back(gw.connect());
  // With bound + 5 connections, exactly the first five (indexes 0 to 4) have been pushed out.
  for (size_t i = 0; i < squatters.size(); ++i) EXPECT_EQ(squatters[i]->closed(), i < 5) << i;
  // Ends the connections that are already closed. The waiting places stay full, so the next
  // arrival has to push out index 5.
  for (size_t i = 0; i < 5; ++i) gw.disconnect(squatters[i]);
  auto real = gw.connect();
  EXPECT_TRUE(squatters[5]->closed());  // pushed out by the real one
  EXPECT_FALSE(real->closed());
  gw.message(real, auth("secret"));
  std::thread responder([&] { gw.message(real, response(field(real->next_frame(), "id"), "ok")); });
  std::string answer;
  EXPECT_EQ(gw.relay("action=x", answer), 200);
  responder.join();
  // A squatter that learns the token later is refused: the slot is taken.
  gw.message(squatters.back(), auth("secret"));
  EXPECT_TRUE(squatters.back()->closed());
}

TEST_F(RelayTest, AuthTokenAndSettings) {
  auto c = gw.connect();
  // The token is compared with regard to case: "Secret" is not "secret". The title sent with a
  // wrong token must not be taken over.
  gw.message(c, auth("Secret", R"(,"apptitle":"Nope")"));
  EXPECT_TRUE(c->closed());
  EXPECT_EQ(gw.app_name(), "");
  gw.disconnect(c);

  c = gw.connect();
  gw.message(c, auth("secret", R"(,"apptitle":"Praxis Süd","appchat":"y","applab":"Y","applabadd":"Y",)"
                               R"("appdoc":"N","appappts":"Y")"));
  EXPECT_FALSE(c->closed());
  EXPECT_EQ(gw.app_name(), "Praxis Süd");
  // One digit per feature, in the order chat, lab, labadd, doc, docadd, appts. Only an upper-case
  // "Y" switches on: chat sent "y" and doc "N", and docadd was not sent, hence 011001.
  EXPECT_EQ(gw.flags(), "011001");
  // Title and flags follow every valid auth; missing members switch off.
  gw.message(c, auth("secret", R"(,"appchat":"Y")"));
  EXPECT_EQ(gw.app_name(), "");
  EXPECT_EQ(gw.flags(), "100000");
  EXPECT_EQ(gw.log_lines(), std::vector<std::string>{});
}

// Text that is not JSON, cut-off JSON and JSON that is no object raise an exception. Blank frames,
// unknown or missing types and unknown ids pass without effect and without a log line.
TEST_F(RelayTest, MalformedMessagesRaiseAndUnknownOnesAreIgnored) {
  auto c = gw.connect_authenticated();
  EXPECT_THROW(gw.message(c, "[1,2]"), std::exception);
  EXPECT_THROW(gw.message(c, "{\"type\":"), std::exception);
  EXPECT_THROW(gw.message(c, "not json"), std::exception);
  EXPECT_NO_THROW(gw.message(c, ""));
  EXPECT_NO_THROW(gw.message(c, "  \r\n"));
  EXPECT_NO_THROW(gw.message(c, R"({"type":"whatever","id":"1"})"));
  EXPECT_NO_THROW(gw.message(c, R"({"id":"1"})"));
  EXPECT_NO_THROW(gw.message(c, response("{nope}", "x")));
  EXPECT_EQ(gw.log_lines(), std::vector<std::string>{});
}

TEST_F(RelayTest, UnauthenticatedConnectionIsIgnoredAndClosedAfterGrace) {
  gw.set_auth_grace(std::chrono::milliseconds(150));
  auto c = gw.connect();
  // Its "response" completes nothing and its "mail" sends nothing.
  gw.message(c, R"({"type":"mail","payload":"{\"pw\":1,\"email\":\"a@b\",\"name\":\"n\"}"})");
  // Mails are handled in tasks of their own; without this wait the check for an empty log could
  // run too early.
  gw.wait_mail_tasks();
  EXPECT_EQ(gw.log_lines(), std::vector<std::string>{});
  EXPECT_TRUE(c->wait_closed(std::chrono::seconds(10)));
  // Past its deadline even the right token does not take the slot.
  gw.message(c, auth("secret"));
  std::string answer;
  EXPECT_EQ(gw.relay("action=x", answer), 503);
  gw.disconnect(c);

  // Each waiting connection has its own deadline; one that authenticated
  // in time is kept.
  auto d = gw.connect();
  // When `e` arrives, `d` has used 100 of its 150 ms, so a deadline shared by both would close `e`
  // too early or `d` too late.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto e = gw.connect();
  gw.message(e, auth("secret"));
  EXPECT_TRUE(d->wait_closed(std::chrono::seconds(10)));
  // 600 ms is well past the grace of 150 ms, so authenticating has really ended the deadline for
  // `e`.
  EXPECT_FALSE(e->wait_closed(std::chrono::milliseconds(600)));
}

// Starts with a web root that holds only old.html; whether that file is still there tells if the
// web root was replaced.
class InstallTest : public RelayTest {
 protected:
  void SetUp() override {
    fs::create_directories(gw.web_root());
    std::ofstream(gw.web_root() + "/old.html") << "old";
  }
  // Gives the package in the form the "app" member carries it: a ZIP archive in base64.
  std::string package(const std::vector<ziptest::Item>& items) {
    return plat::base64_encode(ziptest::make_zip(dir, items));
  }
  // Writes the version as a JSON number and puts `app` in quotes unescaped, so `app` must not
  // contain quotes or backslashes; base64 has neither.
  void send_auth(const std::shared_ptr<FakeConnection>& c, int version, const std::string& app) {
    gw.message(c, auth("secret", ",\"version\":" + std::to_string(version) + ",\"app\":\"" + app + "\""));
  }
  std::string ini() { return slurp(gw.root_path() + "vytAppGateway.ini"); }
};

TEST_F(InstallTest, NewerVersionReplacesWebRootThenCustomOverrides) {
  std::ofstream(gw.root_path() + "custom.zip", std::ios::binary)
      << ziptest::make_zip(dir, {{"logo.png", "custom logo"}, {"extra/c.txt", "c"}});
  auto c = gw.connect();
  gw.set_version(5);
  send_auth(c, 5, package({{"index.html", "v5"}}));  // equal: nothing
  EXPECT_EQ(gw.version(), 5);
  EXPECT_TRUE(fs::exists(gw.web_root() + "/old.html"));
  EXPECT_FALSE(fs::exists(gw.root_path() + "vytAppGateway.ini"));

  send_auth(c, 6, package({{"index.html", "v6"}, {"css\\a.css", "a"}, {"logo.png", "package logo"}}));
  EXPECT_EQ(gw.log_lines(), std::vector<std::string>{});
  EXPECT_EQ(gw.version(), 6);
  EXPECT_EQ(slurp(gw.web_root() + "/index.html"), "v6");
  // The package names this entry with a backslash, css\a.css; it has to end up in a folder css and
  // not as a file with a backslash in its name.
  EXPECT_EQ(slurp(gw.web_root() + "/css/a.css"), "a");
  // Both archives hold logo.png: custom.zip is laid over the package, so its file wins.
  EXPECT_EQ(slurp(gw.web_root() + "/logo.png"), "custom logo");
  EXPECT_EQ(slurp(gw.web_root() + "/extra/c.txt"), "c");
  // The web root is replaced as a whole and not merged, so files missing from the new package
  // disappear.
  EXPECT_FALSE(fs::exists(gw.web_root() + "/old.html"));
  EXPECT_NE(ini().find("version=6"), std::string::npos);
  // No staging or old folder is left beside the web root.
  std::vector<std::string> beside;
  for (auto& e : fs::directory_iterator(fs::path(gw.web_root()).parent_path())) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"app"});

  send_auth(c, -3, package({{"index.html", "neg"}}));  // older: nothing
  EXPECT_EQ(slurp(gw.web_root() + "/index.html"), "v6");
}

TEST_F(InstallTest, FailedPackageKeepsOldWebRootAndVersion) {
  auto c = gw.connect();
  struct Case {
    const char* what;
    std::string app;
  };
  std::string good = ziptest::make_zip(dir, {{"index.html", std::string(5000, 'x')}});
  std::string flipped = good;
  // A local ZIP header takes 30 bytes plus the name, here 10 characters. Without an extra field
  // the data starts at byte 40, so byte 45 lies inside it and one of its bits is flipped.
  flipped[45] ^= 0x40;
  const Case cases[] = {
      {"bad base64", "***"},
      {"not a zip", plat::base64_encode("hello")},
      {"empty", ""},
      {"truncated", plat::base64_encode(good.substr(0, good.size() / 2))},
      {"damaged data", plat::base64_encode(flipped)},
  };
  int n = 0;
  for (const Case& k : cases) {
    // Every case sends version 7 over the same connection. The installed version stays 0 after
    // each failure, so 7 is still newer and each package is really tried.
    send_auth(c, 7, k.app);
    auto lines = gw.log_lines();
    // Each failure adds exactly one line. The assertion stops the test on a mismatch, because
    // back() on an empty list would be undefined.
    ASSERT_EQ(lines.size(), static_cast<size_t>(++n)) << k.what;
    EXPECT_EQ(lines.back().rfind("[ERROR] Parsing configuration failed: ", 0), 0u) << k.what;
    EXPECT_EQ(gw.version(), 0) << k.what;
    EXPECT_EQ(slurp(gw.web_root() + "/old.html"), "old") << k.what;
    EXPECT_FALSE(fs::exists(gw.root_path() + "vytAppGateway.ini")) << k.what;
  }
  std::vector<std::string> beside;
  for (auto& e : fs::directory_iterator(fs::path(gw.web_root()).parent_path())) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"app"});
}

// Entries that lead out of the web root are left out without a log line, and the rest of the
// package is still installed.
TEST_F(InstallTest, HostileEntriesStayInsideWebRoot) {
  auto c = gw.connect();
  send_auth(c, 8,
            package({{"../gateway.ini", "pwned"},
                     {"../app/old.html", "pwned"},
                     {"..\\..\\escape.txt", "pwned"},
                     {"/tmp/qir-relay-abs.txt", "pwned"},
                     {"link", "/etc", false, true},
                     {"index.html", "new"}}));
  EXPECT_EQ(gw.log_lines(), std::vector<std::string>{});
  EXPECT_EQ(slurp(gw.web_root() + "/index.html"), "new");
  EXPECT_FALSE(fs::exists(dir.file("web/gateway.ini")));
  EXPECT_FALSE(fs::exists(dir.file("escape.txt")));
  EXPECT_FALSE(fs::exists("/tmp/qir-relay-abs.txt"));
  EXPECT_FALSE(fs::exists(gw.web_root() + "/link"));
  // The new web root does not take over the old file, so old.html could only be here if the entry
  // "../app/old.html" had been followed.
  EXPECT_FALSE(fs::exists(gw.web_root() + "/old.html"));
}

TEST_F(InstallTest, StagingOfAnEarlierRunIsRemoved) {
  const fs::path beside = fs::path(gw.web_root()).parent_path();
  // Only the first two names fit: the web root's name, ".staging." or ".old.", then exactly six
  // characters. The others have five or eight characters, another base name, or no second dot.
  for (const char* name : {"app.staging.a1B2c3", "app.old.Zz9Yy8", "app.staging.short", "app.staging.toolong1",
                           "other.staging.abcdef", "app.stagingXabcdef"}) {
    // Nested folders with a file at the bottom: the removal has to be recursive.
    fs::create_directories(beside / name / "deep" / "er");
    std::ofstream(beside / name / "deep" / "er" / "f.bin") << "x";
  }
  std::ofstream(beside / "app.staging.file01") << "a file, not a folder";
  // file01 and link01 do have six characters, so only their kind, a file and a link, keeps them
  // from being removed. The link is made before its target exists.
  fs::create_directory_symlink(dir.file("elsewhere"), beside / "app.staging.link01");
  fs::create_directories(dir.file("elsewhere"));
  std::ofstream(dir.file("elsewhere/keep.txt")) << "k";
  // The trailing slash must not change which folder's neighbours are searched. The removed paths
  // are expected in sorted order, "old" before "staging".
  EXPECT_EQ(TModGateway::RemoveStaleStaging(gw.web_root() + "/"),
            (std::vector<std::string>{(beside / "app.old.Zz9Yy8").string(), (beside / "app.staging.a1B2c3").string()}));
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(beside)) left.push_back(e.path().filename());
  // A directory iterator gives its entries in no fixed order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"app", "app.staging.file01", "app.staging.link01", "app.staging.short",
                                            "app.staging.toolong1", "app.stagingXabcdef", "other.staging.abcdef"}));
  // The link was not followed either: its target still has its file.
  EXPECT_TRUE(fs::exists(dir.file("elsewhere/keep.txt")));
  EXPECT_TRUE(fs::exists(gw.web_root() + "/old.html"));
  EXPECT_TRUE(TModGateway::RemoveStaleStaging("").empty());
}

// There is no old web root to move aside here, and the package's own subfolder has to be created
// as well.
TEST_F(InstallTest, MissingWebRootIsCreated) {
  fs::remove_all(gw.web_root());
  auto c = gw.connect();
  send_auth(c, 1, package({{"a/b.txt", "b"}}));
  EXPECT_EQ(slurp(gw.web_root() + "/a/b.txt"), "b");
}

}  // namespace
