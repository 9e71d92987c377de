/*
 * Drives the web handler through Handle and checks, request by request, what reached the
 * connector, what the browser gets and what the session keeps. A Fakes object stands in for
 * everything the handler calls outside itself: relay, mail, pause, clock and session renewal. Most
 * tests are tables whose rows get a new Fakes, handler, session and response, so script positions
 * and refusal counts do not carry over from row to row. The refusal tests do the opposite and send
 * many requests to one handler, because the counts live there. The web application tests also
 * write a small web root into a temporary folder and compare the pages built from it.
 */
#include "gateway/uWebHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "testing/TempDir.h"
#include "foundation/uLogger.h"
#include "foundation/uTokenHelper.h"

namespace {

// One relay result. A negative status makes the fake relay throw, with the answer as the
// exception's message; other statuses are returned to the handler as they are.
struct Scripted {
  int status;
  std::string answer;
};

// Fakes of the relay and the mail: record what they were asked, answer from
// a script (the last entry repeats).
struct Fakes {
  // Doubles as the position in the script: the number of queries recorded so far selects the next
  // entry.
  std::vector<std::string> queries;
  // Must hold at least one entry, since the relay computes script.size() - 1, which wraps around
  // for an empty vector. The default plays a gateway without a connector.
  std::vector<Scripted> script{{503, ""}};
  std::vector<std::string> mails;
  // When set, the fake mail throws this text and records nothing, so mails lists only those that
  // went out.
  std::string mail_error;
  int pauses = 0;
  // Filled by position: chat, lab add and document add are on; lab, document and appointments are
  // off. This is why "xapplabx" in main.html turns into "hideme" in the Files test.
  TWebAppInfo info{"Praxis <A&B>", 42, true, false, true, false, true, false};
  plat::MimeTable mime{false};
  std::unique_ptr<TLogger> logger;
  // Stands still unless a test adds to it, so a refusal window cannot run out while a test is
  // working.
  std::chrono::steady_clock::time_point now{};
  // Session values at each renewal of the session id.
  std::vector<std::string> renewed;

  // The lambdas capture this object, so it must stay in place and outlive the handler; the tests
  // declare it first. Script, mail_error, info and now are read at each call and may be changed
  // between requests. The logger pointer and the root are copied here, so they must be set before
  // deps() is called.
  TWebHandlerDeps deps(const std::string& root = "") {
    TWebHandlerDeps d;
    d.ApiRequest = [this](const std::string& q, std::string& a) {
      // The entry is chosen before the query is recorded. With two entries, the first query gets
      // index 0, the second index 1, and a third min(2, 1) = 1 again.
      const Scripted& s = script[std::min(queries.size(), script.size() - 1)];
      // Recorded before a possible throw, so a relay that fails with an exception still counts as
      // asked.
      queries.push_back(q);
      if (s.status < 0) throw std::runtime_error(s.answer);
      a = s.answer;
      return s.status;
    };
    d.SendAccountMail = [this](const std::string& text) {
      if (!mail_error.empty()) throw std::runtime_error(mail_error);
      mails.push_back(text);
    };
    d.AppInfo = [this] { return info; };
    d.WebRoot = root;
    d.MimeMap = &mime;
    d.Pause = [this](std::chrono::milliseconds ms) {
      // Compared with the plain number, so a change of kFailurePause shows up here as well.
      EXPECT_EQ(ms.count(), 1000);
      ++pauses;
    };
    d.Logger = logger.get();
    d.Now = [this] { return now; };
    // Notes the session as it is at the moment of renewal: an entry "T9/Anna" proves that token
    // and name were stored before the hook ran. rq.session is used without a null check, so the
    // handler must not call this for a request without a session. The cookie shows that the hook
    // was given the real response.
    d.RenewSession = [this](const plat::HttpRequestInfo& rq, plat::HttpResponseInfo& rs) {
      renewed.push_back(rq.session->value("token") + "/" + rq.session->value("name"));
      rs.cookies.emplace_back().name = "renewed";
    };
    return d;
  }
};

plat::HttpRequestInfo Request(const std::string& target, const plat::HttpSessionPtr& session,
                              const std::string& remote_ip = "10.0.0.1") {
  plat::HttpRequestInfo rq;
  rq.remote_ip = remote_ip;
  rq.set_command("GET");
  rq.set_target(target);
  rq.decode_parameters();
  rq.session = session;
  return rq;
}

// An empty token means "not logged in": the generic relay sends nothing for such a session.
plat::HttpSessionPtr Session(const std::string& token = "", const std::string& name = "") {
  auto s = std::make_shared<plat::HttpSession>("S1", "127.0.0.1");
  s->set_value("token", token);
  s->set_value("name", name);
  return s;
}

// A quest token without "_" inside its random part and signature, which
// the validation could not split.
std::string QuestToken(int ttl, std::string_view key = TWebHandler::kQuestKey) {
  // Draws a new token until exactly two "_" separate its three parts. One more "_" inside a part
  // makes the count three, and that token is thrown away.
  for (;;) {
    std::string t = TTokenHelper::GenerateToken(key, ttl);
    if (std::count(t.begin(), t.end(), '_') == 2) return t;
  }
}

}  // namespace

// One row per /api rule: what is relayed, what the browser gets, what the
// session keeps, and whether the answer waited a second.
TEST(WebHandlerApi, Rules) {
  struct Case {
    const char* what;
    std::string params;
    std::string token;  // session token before
    std::vector<Scripted> script;
    // The complete list in order; an empty list demands that nothing was relayed at all.
    std::vector<std::string> queries;
    int status;
    std::string body;
    // Empty when the handler must leave the type unset. In this table only answers of the generic
    // relay carry one.
    std::string content_type;
    std::string token_after;
    int pauses;
    size_t mails;
  };
  const std::string ok_login = R"({"token":"T9","name":"Anna"})";
  // Some requests pass through two rules. A login that times out (408) goes on to the generic
  // relay, which sends a second query when the session has a token; without a connector (503) it
  // ends with status 500 and "3". A logged-in walogin1 is also relayed twice, and the second
  // answer "B" replaces the first. A reset request stops after its own rule and has an empty body
  // whether a mail went out or not.
  const std::vector<Case> cases = {
      {"login",
       "user=a&password=b",
       "",
       {{200, ok_login}},
       {"action=login&user=a&password=b"},
       200,
       "1",
       "",
       "T9",
       0,
       0},
      {"login refused",
       "user=a&password=b",
       "",
       {{200, R"({"error":"no"})"}},
       {"action=login&user=a&password=b"},
       200,
       "0",
       "",
       "",
       1,
       0},
      {"login answer without token",
       "user=a&password=b",
       "",
       {{200, R"({"name":"x"})"}},
       {"action=login&user=a&password=b"},
       200,
       "0",
       "",
       "",
       1,
       0},
      {"login answer with empty token",
       "user=a&password=b",
       "",
       {{200, R"({"token":"","name":"x"})"}},
       {"action=login&user=a&password=b"},
       200,
       "0",
       "",
       "",
       1,
       0},
      {"login without connector",
       "user=a&password=b",
       "",
       {{503, ""}},
       {"action=login&user=a&password=b"},
       500,
       "3",
       "",
       "",
       0,
       0},
      {"login time-out while logged in goes on to the relay",
       "user=a&password=b",
       "T1",
       {{408, ""}, {200, "{}"}},
       {"action=login&user=a&password=b", "user=a&password=b&token=T1"},
       200,
       "{}",
       "application/json",
       "T1",
       0,
       0},
      {"reset request",
       "action=resetpw&user=a",
       "",
       {{200, R"({"email":"a@b","name":"A","resettoken":"R"})"}},
       {"action=resetpw&user=a"},
       200,
       "",
       "",
       "",
       0,
       1},
      {"reset request while logged in is not relayed on",
       "action=resetpw&user=a",
       "T1",
       {{200, R"({"email":"a@b","name":"A","resettoken":"R"})"}},
       {"action=resetpw&user=a"},
       200,
       "",
       "",
       "T1",
       0,
       1},
      {"reset request refused",
       "action=resetpw&user=a",
       "",
       {{200, R"({"error":"unknown"})"}},
       {"action=resetpw&user=a"},
       200,
       "",
       "",
       "",
       1,
       0},
      {"reset request time-out",
       "action=resetpw&user=a",
       "",
       {{408, ""}},
       {"action=resetpw&user=a"},
       200,
       "",
       "",
       "",
       1,
       0},
      {"logout", "LogMeOut=1", "T1", {{200, "x"}}, {}, 200, "", "", "", 0, 0},
      {"walogin1",
       "action=walogin1&user=a",
       "",
       {{200, R"({"challenge":"c"})"}},
       {"action=walogin1&user=a"},
       200,
       R"({"challenge":"c"})",
       "",
       "",
       0,
       0},
      {"walogin1 while logged in also relays generically",
       "action=walogin1",
       "T1",
       {{200, "A"}, {200, "B"}},
       {"action=walogin1", "action=walogin1&token=T1"},
       200,
       "B",
       "application/json",
       "T1",
       0,
       0},
      {"walogin2",
       "action=walogin2&x=1",
       "",
       {{200, R"({"token":"W","name":"N"})"}},
       {"action=walogin2&x=1"},
       200,
       "1",
       "",
       "W",
       0,
       0},
      {"walogin2 time-out", "action=walogin2", "", {{408, ""}}, {"action=walogin2"}, 200, "0", "", "", 0, 0},
      {"relay without token", "action=getdata", "", {{200, "x"}}, {}, 200, "", "", "", 0, 0},
      {"relay",
       "action=getdata&id=7",
       "T1",
       {{200, R"({"data":1})"}},
       {"action=getdata&id=7&token=T1"},
       200,
       R"({"data":1})",
       "application/json",
       "T1",
       0,
       0},
      {"relay time-out",
       "action=getdata",
       "T1",
       {{408, ""}},
       {"action=getdata&token=T1"},
       200,
       "",
       "application/json",
       "T1",
       0,
       0},
      {"relay without connector",
       "action=getdata",
       "T1",
       {{503, ""}},
       {"action=getdata&token=T1"},
       200,
       TWebHandler::kConnectorError,
       "application/json",
       "T1",
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fakes f;
    f.script = c.script;
    TWebHandler h(f.deps());
    auto session = Session(c.token);
    plat::HttpResponseInfo rs;
    h.Handle(Request("/api?" + c.params, session), rs);
    EXPECT_EQ(f.queries, c.queries);
    EXPECT_EQ(rs.response_no, c.status);
    EXPECT_EQ(rs.content_text, c.body);
    EXPECT_EQ(rs.content_type, c.content_type);
    // Only answers with a content type must name a character set; for the others it is left
    // unchecked.
    if (!c.content_type.empty()) {
      EXPECT_EQ(rs.char_set, "utf-8");
    }
    EXPECT_EQ(session->value("token"), c.token_after);
    EXPECT_EQ(f.pauses, c.pauses);
    EXPECT_EQ(f.mails.size(), c.mails);
  }
}

// The decision is taken on decoded parameters, as the connector reads them.
TEST(WebHandlerApi, Classify) {
  using K = TWebHandler::TApiKind;
  // The rows fix the order of the rules: a repeated "action" is refused even beside user and
  // password, a login wins over any action, and "LogMeOut" wins over walogin1. Names count by
  // presence, so empty user and password still make a login. Names and values are compared exactly
  // and with case: "ACTION" is another parameter and no repetition, and "walogin2+" decodes to a
  // value with a trailing space, which falls to the relay.
  const std::vector<std::pair<std::string, K>> cases = {
      {"user=a&password=b", K::Login},
      {"password=&user=", K::Login},
      {"us%65r=a&pass%77ord=b", K::Login},
      {"username=a&password=b", K::Relay},
      {"action=resetpw&user=a&password=b", K::Login},
      {"action=resetpw&user=a", K::ResetRequest},
      {"action=%72esetpw&user=demo&x=walogin1", K::ResetRequest},
      {"act%69on=resetpw", K::ResetRequest},
      {"action=resetpwlink&token=t", K::Relay},
      {"action=%72esetpwlink&token=t&x=walogin1", K::Relay},
      {"action=questlink&token=forged&x=walogin2", K::Relay},
      {"action=whoami&x=walogin1", K::Relay},
      {"x=action%3Dresetpw", K::Relay},
      {"action=walogin1&user=a", K::WaLogin1},
      {"action=walogin1x", K::Relay},
      {"action=walogin2+", K::Relay},
      {"action=%77alogin2", K::WaLogin2},
      {"LogMeOut", K::LogOut},
      {"LogMeOut=1&action=walogin1", K::LogOut},
      {"x=LogMeOut", K::Relay},
      {"action=getdata&action=resetpw", K::Refused},
      {"action=walogin1&act%69on=x", K::Refused},
      {"user=a&password=b&action=x&action=x", K::Refused},
      {"action=x&ACTION=resetpw", K::Relay},
      {"", K::Relay},
  };
  for (const auto& [params, kind] : cases) {
    SCOPED_TRACE(params);
    EXPECT_EQ(TWebHandler::Classify(plat::decode_params(params)), kind);
  }
}

TEST(WebHandlerApi, BuildQuery) {
  struct Case {
    std::string params;
    std::string drop;
    std::string query;
  };
  // Decoding and encoding again gives one spelling: "+" becomes a space and then "%20", "b"
  // without a value becomes "b=", and the empty piece in "&&" vanishes. Bytes that are not UTF-8,
  // such as E4 FC, pass unchanged. The name to drop is compared after decoding, so "tok%65n" goes
  // as well as "token".
  const std::vector<Case> cases = {
      {"action=echo&text=hallo", "", "action=echo&text=hallo"},
      {"a=x+y%26z%3Dw&b", "", "a=x%20y%26z%3Dw&b="},
      {"%61ction=%72esetpw", "", "action=resetpw"},
      {"n%3Dx=1&&c=%E4%FC", "", "n%3Dx=1&c=%E4%FC"},
      {"token=VICTIM&action=x&tok%65n=V2", "token", "action=x"},
      {"action=x&y=1", "action", "y=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(TWebHandler::BuildQuery(plat::decode_params(c.params), c.drop), c.query);
  }
}

// The attacks on the rules: what reaches the connector, what the browser
// and the session get.
TEST(WebHandlerApi, DecodedRulesAndRebuiltQueries) {
  struct Case {
    const char* what;
    std::string params;
    std::string token;
    std::vector<std::string> queries;
    std::string body;
    std::string token_after;
    int pauses;
    size_t mails;
  };
  // Serves every row. It has neither "error" nor "token", so a reset request turns it into a mail,
  // while a login ends with "0": "resettoken" does not count as a token.
  const std::string reset_answer = R"({"email":"a@b","name":"A","resettoken":"R"})";
  // Without a session token the generic rule relays nothing and answers an empty body without a
  // pause, whereas a repeated action gets "0" and the pause even when logged in. A token sent by
  // the browser is removed and the session's own is appended last, itself encoded: "T&a=b" arrives
  // as "T%26a%3Db" and stays one value.
  const std::vector<Case> cases = {
      {"encoded reset request goes to the mail",
       "action=%72esetpw&user=demo&x=walogin1",
       "",
       {"action=resetpw&user=demo&x=walogin1"},
       "",
       "",
       0,
       1},
      {"encoded reset link via the API needs a login", "action=%72esetpwlink&token=R&x=walogin1", "", {}, "", "", 0, 0},
      {"quest link via the API needs a login", "action=questlink&token=forged&x=walogin2", "", {}, "", "", 0, 0},
      {"any action without a login", "action=whoami&x=walogin1", "", {}, "", "", 0, 0},
      {"action twice", "action=getdata&action=resetpw", "T1", {}, "0", "T1", 1, 0},
      {"action twice, one encoded", "action=walogin2&%61ction=getdata", "", {}, "0", "", 1, 0},
      {"browser token dropped",
       "action=getdata&token=VICTIM&tok%65n=V2",
       "T1",
       {"action=getdata&token=T1"},
       reset_answer,
       "T1",
       0,
       0},
      {"values re-encoded",
       "action=echo&text=a+b%26c%3Dd",
       "T1",
       {"action=echo&text=a%20b%26c%3Dd&token=T1"},
       reset_answer,
       "T1",
       0,
       0},
      {"nothing but the token", "", "T1", {"token=T1"}, reset_answer, "T1", 0, 0},
      {"session token escaped", "action=x", "T&a=b", {"action=x&token=T%26a%3Db"}, reset_answer, "T&a=b", 0, 0},
      {"login relays its own action only",
       "action=resetpw&user=a&password=b",
       "",
       {"action=login&user=a&password=b"},
       "0",
       "",
       1,
       0},
      {"walogin1 exactly", "action=walogin1&user=a%20b", "", {"action=walogin1&user=a%20b"}, reset_answer, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fakes f;
    f.script = {{200, reset_answer}};
    TWebHandler h(f.deps());
    auto session = Session(c.token);
    plat::HttpResponseInfo rs;
    h.Handle(Request("/api?" + c.params, session), rs);
    EXPECT_EQ(f.queries, c.queries);
    EXPECT_EQ(rs.response_no, 200);
    EXPECT_EQ(rs.content_text, c.body);
    EXPECT_EQ(session->value("token"), c.token_after);
    EXPECT_EQ(f.pauses, c.pauses);
    EXPECT_EQ(f.mails.size(), c.mails);
  }
}

// Every way of logging in stores the login first, then renews the id;
// refusals keep the id.
TEST(WebHandlerApi, LoginsRenewTheSessionId) {
  const std::string ok = R"({"token":"T9","name":"Anna"})";
  struct Case {
    const char* what;
    std::string target;
    std::string answer;
    std::vector<std::string> renewed;
  };
  // The quest token is encoded because its signature contains a line break, which a request target
  // cannot carry as it is.
  const std::vector<Case> cases = {
      {"password", "/api?user=a&password=b", ok, {"T9/Anna"}},
      {"quest link", "/ffeb087" + TWebHandler::QueryEscape(QuestToken(3600)), ok, {"T9/Anna"}},
      {"walogin2", "/api?action=walogin2", ok, {"T9/Anna"}},
      {"refused password", "/api?user=a&password=b", R"({"error":"x"})", {}},
      {"walogin2 without token", "/api?action=walogin2", "{}", {}},
      {"logout", "/api?LogMeOut", ok, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fakes f;
    f.script = {{200, c.answer}};
    TWebHandler h(f.deps());
    plat::HttpResponseInfo rs;
    h.Handle(Request(c.target, Session()), rs);
    EXPECT_EQ(f.renewed, c.renewed);
    // The fake adds one cookie per renewal, so equal counts also show that the handler sets no
    // other cookie on these paths.
    EXPECT_EQ(rs.cookies.size(), c.renewed.size());
  }
  // Without a session of the engine there is nothing to renew.
  Fakes f;
  f.script = {{200, ok}};
  TWebHandler h(f.deps());
  plat::HttpResponseInfo rs;
  // The login is still answered with "1"; just the renewal is left out, which the fake depends on
  // because it would dereference the null session.
  h.Handle(Request("/api?user=a&password=b", nullptr), rs);
  EXPECT_EQ(rs.content_text, "1");
  EXPECT_TRUE(f.renewed.empty());
}

// Calls the method directly, as a login outside Handle would, so no relay is involved. The session
// passed in is the same object as rq.session; the renewal hook reads the latter and would
// otherwise not see the stored values.
TEST(WebHandlerApi, StoreLoginIsTheHookForOtherLogins) {
  Fakes f;
  TWebHandler h(f.deps());
  auto session = Session();
  plat::HttpRequestInfo rq = Request("/authverify", session);
  plat::HttpResponseInfo rs;
  h.StoreLogin(rq, rs, *session, "W1", "Wanda");
  EXPECT_EQ(session->value("token"), "W1");
  EXPECT_EQ(session->value("name"), "Wanda");
  EXPECT_EQ(f.renewed, std::vector<std::string>{"W1/Wanda"});
}

namespace {

// The answer of one login, link or reset request to a handler.
struct Try {
  std::string body;
  size_t relayed;
  int pauses;
};

// Returns differences rather than totals, so one try in a long series can be judged alone. Each
// try gets a new session, which leaves the user name and the address as the only things that
// connect it with earlier ones.
Try Attempt(Fakes& f, TWebHandler& h, const std::string& target, const std::string& ip) {
  size_t queries = f.queries.size();
  int pauses = f.pauses;
  plat::HttpResponseInfo rs;
  h.Handle(Request(target, Session(), ip), rs);
  return {rs.content_text, f.queries.size() - queries, f.pauses - pauses};
}

}  // namespace

TEST(WebHandlerRefusals, LoginsPerUserAndPerAddress) {
  TempDir dir;
  Fakes f;
  // Has to exist before f.deps() is called, because that copies the raw pointer.
  f.logger = std::make_unique<TLogger>(dir.file("gateway.log"));
  f.logger->SetLogLevel(TLogLevel::lglWarning);
  f.script = {{200, R"({"error":"Benutzer oder Kennwort falsch"})"}};
  TWebHandler h(f.deps());
  const std::string wrong = "/api?user=demo&password=guess";
  // Five refused logins bring both counts to the limit at once, the one for "demo" and the one for
  // 10.0.0.1. The tries themselves must still be relayed; ASSERT stops the test otherwise, since
  // the cases below rest on the full counts.
  for (int i = 0; i < TWebHandler::kRefusalLimit; ++i) {
    Try t = Attempt(f, h, wrong, "10.0.0.1");
    ASSERT_EQ(t.relayed, 1u);
    ASSERT_EQ(t.body, "0");
  }
  // From here the connector would accept every login, so a "0" below can only come from the
  // handler's own bound.
  f.script = {{200, R"({"token":"T","name":"Demo"})"}};
  struct Case {
    const char* what;
    std::string target;
    std::string ip;
    size_t relayed;
    std::string body;
  };
  // Each row shows which count applies. The user's count holds from other addresses, for the right
  // password and for "DEMO", so user names are matched without case. The address's count holds for
  // other users and for quest links, whose malformed token gets "0" instead of the invalid-link
  // text because the bound is checked first. Only a new user from a new address is relayed.
  const std::vector<Case> cases = {
      {"same user, same address", wrong, "10.0.0.1", 0, "0"},
      {"same user, right password, other address", "/api?user=demo&password=demo", "10.0.0.2", 0, "0"},
      {"same user in other case", "/api?user=DEMO&password=x", "10.0.0.3", 0, "0"},
      {"other user, same address", "/api?user=anna&password=x", "10.0.0.1", 0, "0"},
      {"quest link from the same address", "/ffeb087abc", "10.0.0.1", 0, "0"},
      {"other user, other address", "/api?user=anna&password=x", "10.0.0.4", 1, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Try t = Attempt(f, h, c.target, c.ip);
    EXPECT_EQ(t.relayed, c.relayed);
    EXPECT_EQ(t.body, c.body);
    EXPECT_EQ(t.pauses, c.relayed ? 0 : 1);
  }
  std::string log = f.logger->getText();
  EXPECT_NE(log.find("[WARN] Too many refused logins for user \"demo\"; further tries are refused for 60 s."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARN] Too many refused logins or links from 10.0.0.1; further tries are refused for 60 s."),
            std::string::npos)
      << log;

  // Once the window passed, the user may try again; the log tells of the
  // next window's first refusal only.
  size_t lines = std::count(log.begin(), log.end(), '\n');
  // All tries so far happened at the same clock value, so moving by exactly the window, 60000 ms,
  // tests its edge: at that point the counts no longer apply.
  f.now += TWebHandler::kRefusalWindow;
  Try t = Attempt(f, h, "/api?user=demo&password=demo", "10.0.0.1");
  EXPECT_EQ(t.relayed, 1u);
  EXPECT_EQ(t.body, "1");
  log = f.logger->getText();
  // The successful login adds no warning, so the number of lines stays as it was.
  EXPECT_EQ(static_cast<size_t>(std::count(log.begin(), log.end(), '\n')), lines);
}

TEST(WebHandlerRefusals, LinksPerAddress) {
  Fakes f;
  f.script = {{200, R"({"error":"invalid"})"}};
  TWebHandler h(f.deps());
  // Forged quest links and refused reset links count alike.
  for (int i = 0; i < TWebHandler::kRefusalLimit; ++i) {
    // With i from 0 to 4 this sends three reset links (0, 2, 4) and two quest links (1, 3).
    // Neither kind reaches five alone, so the refusal below proves that they share one count per
    // address.
    Try t = Attempt(f, h, i % 2 ? "/ffeb087forged" : "/c8Hg4p9guess" + std::to_string(i), "10.0.0.9");
    ASSERT_EQ(t.pauses, 1);
  }
  Try t = Attempt(f, h, "/c8Hg4p9guess", "10.0.0.9");
  EXPECT_EQ(t.relayed, 0u);
  // A blocked link gets the bare "0", not the text for an invalid link, which the next try from
  // another address still receives.
  EXPECT_EQ(t.body, "0");
  EXPECT_EQ(t.pauses, 1);
  t = Attempt(f, h, "/c8Hg4p9guess", "10.0.0.10");
  EXPECT_EQ(t.relayed, 1u);
  EXPECT_EQ(t.body, TWebHandler::kResetLinkInvalid);
}

TEST(WebHandlerRefusals, FailuresOfTheConnectorAndSuccessesDoNotCount) {
  Fakes f;
  TWebHandler h(f.deps());
  // Fifteen tries bring each outcome, 503, 408 and success, five times. If failures were added up
  // without a reset, the limit would be reached early and a later try would not be relayed.
  for (int i = 0; i < 3 * TWebHandler::kRefusalLimit; ++i) {
    // A time-out sends a login on to the generic relay, but the session here has no token, so
    // exactly one query remains.
    f.script = {{i % 3 == 0 ? 503 : 408, ""}};
    if (i % 3 == 2) f.script = {{200, R"({"token":"T","name":"N"})"}};
    Try t = Attempt(f, h, "/api?user=demo&password=demo", "10.0.0.1");
    ASSERT_EQ(t.relayed, 1u) << i;
  }
}

TEST(WebHandlerApi, LoginKeepsNameAndReplacesEarlierLogin) {
  Fakes f;
  // The additional member "other" must be ignored; only token and name are taken over.
  f.script = {{200, R"({"token":"NEW","name":"Bea","other":1})"}};
  TWebHandler h(f.deps());
  auto session = Session("OLD", "Al");
  plat::HttpResponseInfo rs;
  h.Handle(Request("/api?user=b&password=c", session), rs);
  EXPECT_EQ(rs.content_text, "1");
  EXPECT_EQ(session->value("token"), "NEW");
  EXPECT_EQ(session->value("name"), "Bea");
}

TEST(WebHandlerApi, ResetRequestAnswerGoesToTheMailOnly) {
  Fakes f;
  const std::string answer = R"({"email":"a@b","name":"A","resettoken":"SECRET","URL":"https://x"})";
  // The second entry would become the body if the request went on to the generic relay, which the
  // session's token would allow. One recorded query shows that it did not.
  f.script = {{200, answer}, {200, "relayed"}};
  TWebHandler h(f.deps());
  plat::HttpResponseInfo rs;
  h.Handle(Request("/api?action=resetpw&user=a", Session("T1")), rs);
  ASSERT_EQ(f.mails, std::vector<std::string>{answer});
  EXPECT_EQ(rs.content_text.find("SECRET"), std::string::npos);
  EXPECT_EQ(f.queries.size(), 1u);
}

TEST(WebHandlerApi, FailuresBecomeStatus500WithTheirMessage) {
  {
    SCOPED_TRACE("relay throws after the content type was set");
    Fakes f;
    f.script = {{-1, "relay broke"}};
    TWebHandler h(f.deps());
    plat::HttpResponseInfo rs;
    h.Handle(Request("/api?action=x", Session("T1")), rs);
    EXPECT_EQ(rs.response_no, 500);
    EXPECT_EQ(rs.response_text, "relay broke");
    // The type is set before the relay is asked and survives the exception.
    EXPECT_EQ(rs.content_type, "application/json");
  }
  {
    SCOPED_TRACE("login answer that is not JSON");
    Fakes f;
    f.script = {{200, "<html>"}};
    TWebHandler h(f.deps());
    auto session = Session();
    plat::HttpResponseInfo rs;
    h.Handle(Request("/api?user=a&password=b", session), rs);
    EXPECT_EQ(rs.response_no, 500);
    // The wording comes from the JSON parser, so only its presence is checked.
    EXPECT_FALSE(rs.response_text.empty());
    EXPECT_EQ(session->value("token"), "");
  }
  {
    SCOPED_TRACE("mail failure on a reset request");
    Fakes f;
    f.script = {{200, R"({"email":"a@b","name":"A","resettoken":"R"})"}};
    // A mail that cannot be sent gives status 500, unlike a reset the connector refuses, which
    // ends with 200 and an empty body.
    f.mail_error = "SMTP refused";
    TWebHandler h(f.deps());
    plat::HttpResponseInfo rs;
    h.Handle(Request("/api?action=resetpw&user=a", Session()), rs);
    EXPECT_EQ(rs.response_no, 500);
    EXPECT_EQ(rs.response_text, "SMTP refused");
  }
}

TEST(WebHandlerApi, GenericRelayFailuresAreLoggedAsWarnings) {
  TempDir dir;
  Fakes f;
  f.logger = std::make_unique<TLogger>(dir.file("gateway.log"));
  f.logger->SetLogLevel(TLogLevel::lglWarning);
  f.script = {{503, ""}};
  TWebHandler h(f.deps());
  auto session = Session("T1");
  plat::HttpResponseInfo rs;
  h.Handle(Request("/api?action=x", session), rs);
  std::string log = f.logger->getText();
  EXPECT_NE(log.find("API: Keine gültige Antwort vom App-Connector."), std::string::npos) << log;
}

TEST(WebHandlerLinks, QuestLink) {
  const std::string token = QuestToken(3600);
  // The signature carries a CR LF; links carry it percent-encoded.
  ASSERT_NE(token.find("\r\n"), std::string::npos);
  // Replaces the two raw characters in a copy; the original token is needed below to compare with
  // the relayed query.
  const std::string link = "/ffeb087" + std::string(token).replace(token.find("\r\n"), 2, "%0D%0A");

  struct Case {
    const char* what;
    std::string target;
    std::vector<Scripted> script;
    std::string body;
    int pauses;
    std::string token_after;
    size_t relayed;
  };
  // A forged, malformed or expired token is answered by the handler alone, so the connector is not
  // asked. The negative lifetime yields a token that is correctly signed but already expired,
  // which has its own text. A missing connector gives "0" after the pause here, while a password
  // login answers 500 with "3".
  const std::vector<Case> cases = {
      {"valid", link, {{200, R"({"token":"Q1","name":"Q"})"}}, "1", 0, "Q1", 1},
      {"valid, connector refuses", link, {{200, R"({"error":"used"})"}}, "0", 1, "", 1},
      {"valid, no connector", link, {{503, ""}}, "0", 1, "", 1},
      {"forged", "/ffeb087" + QuestToken(3600, "OTHERKEY"), {{200, "{}"}}, TWebHandler::kQuestLinkInvalid, 1, "", 0},
      {"garbage", "/ffeb087abc", {{200, "{}"}}, TWebHandler::kQuestLinkInvalid, 1, "", 0},
      {"nothing after the prefix", "/ffeb087", {{200, "{}"}}, TWebHandler::kQuestLinkInvalid, 1, "", 0},
      {"expired", "/ffeb087" + QuestToken(-120), {{200, "{}"}}, TWebHandler::kQuestLinkExpired, 1, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fakes f;
    f.script = c.script;
    TWebHandler h(f.deps());
    auto session = Session();
    plat::HttpResponseInfo rs;
    h.Handle(Request(c.target, session), rs);
    EXPECT_EQ(rs.response_no, 200);
    EXPECT_EQ(rs.content_text, c.body);
    EXPECT_EQ(f.pauses, c.pauses);
    EXPECT_EQ(session->value("token"), c.token_after);
    ASSERT_EQ(f.queries.size(), c.relayed);
    if (c.relayed) {
      // Compares with the raw token: the path was decoded back to the real line break and then
      // encoded once more for the query, without double encoding.
      EXPECT_EQ(f.queries[0], "action=questlink&token=" + TWebHandler::QueryEscape(token));
    }
  }
}

TEST(WebHandlerLinks, QuestTokenCannotAddParameters) {
  // Parts after the signature are ignored by the validation, so they pass.
  const std::string token = QuestToken(3600) + "_&action=other&x=";
  Fakes f;
  f.script = {{200, R"({"token":"Q1"})"}};
  TWebHandler h(f.deps());
  plat::HttpResponseInfo rs;
  h.Handle(Request("/ffeb087" + TWebHandler::QueryEscape(token), Session()), rs);
  ASSERT_EQ(f.queries.size(), 1u);
  EXPECT_EQ(f.queries[0].find("&action=other"), std::string::npos) << f.queries[0];
  // The single "&" is the one between action and token, so everything from the link stayed inside
  // the token's value.
  EXPECT_EQ(std::count(f.queries[0].begin(), f.queries[0].end(), '&'), 1);
}

TEST(WebHandlerLinks, ResetLink) {
  const std::string mail = R"({"email":"a@b","name":"A","pw":"neu"})";
  struct Case {
    const char* what;
    std::string target;
    std::vector<Scripted> script;
    std::string query;
    std::string body;
    int pauses;
    size_t mails;
  };
  // The done text requires both a connector answer without an error and a sent mail. A long token
  // is cut, not refused: of 300 characters the first 190 are relayed. "a%26b%3Dc%20d" is decoded
  // to "a&b=c d" and encoded again, so it arrives as one parameter.
  const std::vector<Case> cases = {
      {"valid", "/c8Hg4p9tok123", {{200, mail}}, "action=resetpwlink&token=tok123", TWebHandler::kResetLinkDone, 0, 1},
      {"escaped into the query",
       "/c8Hg4p9a%26b%3Dc%20d",
       {{200, mail}},
       "action=resetpwlink&token=a%26b%3Dc%20d",
       TWebHandler::kResetLinkDone,
       0,
       1},
      {"refused",
       "/c8Hg4p9tok",
       {{200, R"({"error":"expired"})"}},
       "action=resetpwlink&token=tok",
       TWebHandler::kResetLinkInvalid,
       1,
       0},
      {"no connector",
       "/c8Hg4p9tok",
       {{503, ""}},
       "action=resetpwlink&token=tok",
       TWebHandler::kResetLinkInvalid,
       1,
       0},
      {"at most 190 characters",
       "/c8Hg4p9" + std::string(300, 'k'),
       {{408, ""}},
       "action=resetpwlink&token=" + std::string(190, 'k'),
       TWebHandler::kResetLinkInvalid,
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fakes f;
    f.script = c.script;
    TWebHandler h(f.deps());
    plat::HttpResponseInfo rs;
    h.Handle(Request(c.target, Session()), rs);
    EXPECT_EQ(f.queries, std::vector<std::string>{c.query});
    EXPECT_EQ(rs.response_no, 200);
    EXPECT_EQ(rs.content_text, c.body);
    EXPECT_EQ(f.pauses, c.pauses);
    EXPECT_EQ(f.mails.size(), c.mails);
  }
}

TEST(WebHandlerLinks, ResetLinkMailFailureIs500) {
  Fakes f;
  f.script = {{200, R"({"email":"a@b","name":"A","pw":"x"})"}};
  f.mail_error = "Connection refused";
  TWebHandler h(f.deps());
  plat::HttpResponseInfo rs;
  h.Handle(Request("/c8Hg4p9tok", Session()), rs);
  EXPECT_EQ(rs.response_no, 500);
  EXPECT_EQ(rs.response_text, "Connection refused");
  // The done text may be set only after the mail went out, or the user would read of a success
  // together with the 500.
  EXPECT_EQ(rs.content_text, "");
}

TEST(WebHandlerTemplate, FillTemplate) {
  // Lab, document and document add are off, so exactly "xapplabx", "xappdocx" and "xappdocaddx"
  // must become "hideme".
  const TWebAppInfo info{"Praxis \"Süd\" <&>", 17, true, false, true, false, false, true};
  using E = TWebHandler::TTemplateEscape;
  struct Case {
    const char* what;
    std::string text;
    std::string name;
    E escape;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"case ignored, every occurrence", "$(TITLE)|$(title)|$(Title)", "", E::Html,
       "Praxis &quot;Süd&quot; &lt;&amp;&gt;|Praxis &quot;Süd&quot; &lt;&amp;&gt;|Praxis &quot;Süd&quot; "
       "&lt;&amp;&gt;"},
      {"name and version", "Hallo $(patname), v$(VERSION)", "O'Brien <b>", E::Html, "Hallo O&#39;Brien &lt;b&gt;, v17"},
      {"disabled features hidden, enabled stay",
       "xappchatx xapplabx xapplabaddx xappdocx xappdocaddx xappapptsx XAPPLABX", "", E::Html,
       "xappchatx hideme xapplabaddx hideme hideme xappapptsx hideme"},
      {"values are not scanned again", "$(patname)", "$(title) xapplabx", E::Html, "$(title) xapplabx"},
      {"json", R"j({"name":"$(title)","short":"$(patname)"})j", "a\\b\n\x01", E::Json,
       R"j({"name":"Praxis \"Süd\" <&>","short":"a\\b\n\u0001"})j"},
      {"unfinished markers stay", "$(titl $( xappchat", "", E::Html, "$(titl $( xappchat"},
      {"no markers", "", "", E::Html, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TWebHandler::FillTemplate(c.text, c.name, info, c.escape), c.expected);
  }
}

TEST(WebHandlerPaths, RelativePath) {
  struct Case {
    std::string path;
    std::optional<std::string> expected;
  };
  // An empty result is valid and means the start page; nullopt means refused. Exactly one leading
  // slash is dropped, so "//etc/passwd" leaves an absolute path. Dot segments are refused, not
  // resolved: "/sub/.." fails although it would end inside the root. The last row gives its length
  // because the literal would otherwise end at the NUL.
  const std::vector<Case> cases = {
      {"/", ""},
      {"", ""},
      {"/main", "main"},
      {"/sub/page", "sub/page"},
      {"/logo.png", "logo.png"},
      {"/C:/Windows/win.ini", "C:/Windows/win.ini"},  // an ordinary name here
      {"/..", std::nullopt},
      {"/../gateway.ini", std::nullopt},
      {"/sub/../../x", std::nullopt},
      {"/sub/..", std::nullopt},
      {"/./x", std::nullopt},
      {"/..\\gateway.ini", std::nullopt},
      {"/a\\b", std::nullopt},
      {"//etc/passwd", std::nullopt},
      {"/sub//x", std::nullopt},
      {"/sub/", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(TWebHandler::RelativePath(c.path), c.expected);
  }
}

TEST(WebHandlerPaths, QueryEscape) {
  EXPECT_EQ(TWebHandler::QueryEscape("aZ09-._~"), "aZ09-._~");
  // A space becomes "%20" and a plus sign "%2B", so the two cannot be confused when decoded. The
  // umlaut is encoded byte by byte, as C3 and BC.
  EXPECT_EQ(TWebHandler::QueryEscape("a&b=c d+%\r\n\xC3\xBC"), "a%26b%3Dc%20d%2B%25%0D%0A%C3%BC");
}

namespace {

// A web root with the fixed files, a page in a folder, a binary file and a
// secret beside (outside) the root.
struct WebRoot {
  // Declared before root, whose initializer calls dir.file(); members are initialized in this
  // order.
  TempDir dir;
  std::string root = dir.file("app");
  // The explicit length of 10 keeps the NUL and the byte after it; without it the string would end
  // before the NUL.
  std::string png = std::string("\x89PNG\r\n\x1a\n\0\xff", 10);

  WebRoot() {
    std::filesystem::create_directories(root + "/sub");
    // A folder whose name looks like a file with an extension; asking for it must give 404.
    std::filesystem::create_directories(root + "/folder.d");
    // Starts with a UTF-8 byte order mark, as main.html does. The expected pages contain none, so
    // it must be removed on reading, or the inner one would land in the middle of the page.
    write("index.html", "\xEF\xBB\xBF<html><title>$(title)</title>$(content)</html>");
    write("main.html", "\xEF\xBB\xBF<p>Hallo $(patname) v$(version) xapplabx</p>");
    write("login.html", "<form>login</form>");
    write("resetpw.html", "<form>reset</form>");
    write("install-step.html", "<p>install</p>");
    write("sub/page.html", "<p>sub</p>");
    // The raw string needs the delimiter "j" because the text contains a closing parenthesis
    // followed by a quote, which would end a plain one.
    write("manifest.json", R"j({"name":"$(title)","short_name":"$(patname)"})j");
    write("logo.png", png);
    write("style.css", "body{}");
    write("app.mjs", "export{}");
    std::ofstream(dir.file("secret.txt")) << "secret";
  }
  void write(const std::string& name, const std::string& bytes) {
    // Binary mode keeps the line breaks inside the PNG bytes unchanged on each platform. The
    // temporary stream closes at the end of the statement, so the file is complete on return.
    std::ofstream(root + "/" + name, std::ios::binary) << bytes;
  }
};

// Takes the body from wherever the handler put it, stream or text. Reading uses up the stream, so
// call it once per response.
std::string Body(plat::HttpResponseInfo& rs) {
  if (!rs.content_stream) return rs.content_text;
  std::ostringstream out;
  out << rs.content_stream->rdbuf();
  return out.str();
}

}  // namespace

TEST(WebHandlerApp, Files) {
  WebRoot web;
  struct Case {
    std::string target;
    std::string token;
    int status;
    std::string body;  // empty: not compared
    std::string content_type;
    std::string char_set;
  };
  const std::string frame_login = "<html><title>Praxis &lt;A&amp;B&gt;</title><form>login</form></html>";
  // Paths without an extension are pages put into the index.html frame. Without a token the login
  // page takes their place, even for a missing page, except for resetpw and install-step; with a
  // token a missing page is 404. Files with an extension are served without a login, but .html
  // files cannot be fetched directly, whatever their case. Paths are checked after decoding, so
  // "%2e%2e" and "%5c" are caught too.
  const std::vector<Case> cases = {
      {"/", "", 200, frame_login, "text/html", "utf-8"},
      {"/main", "", 200, frame_login, "text/html", "utf-8"},
      {"/missing", "", 200, frame_login, "text/html", "utf-8"},  // the login page stands in
      {"/", "T", 200, "<html><title>Praxis &lt;A&amp;B&gt;</title><p>Hallo Dr. &lt;X&gt; v42 hideme</p></html>",
       "text/html", "utf-8"},
      {"/resetpw", "", 200, "<html><title>Praxis &lt;A&amp;B&gt;</title><form>reset</form></html>", "text/html",
       "utf-8"},
      {"/install-step", "", 200, "<html><title>Praxis &lt;A&amp;B&gt;</title><p>install</p></html>", "text/html",
       "utf-8"},
      {"/sub/page", "T", 200, "<html><title>Praxis &lt;A&amp;B&gt;</title><p>sub</p></html>", "text/html", "utf-8"},
      {"/index.html", "T", 404, "", "", ""},
      {"/main.html", "T", 404, "", "", ""},
      {"/Main.HTML", "T", 404, "", "", ""},
      {"/missing", "T", 404, "", "", ""},
      {"/sub", "T", 404, "", "", ""},
      {"/folder.d", "T", 404, "", "", ""},
      {"/manifest.json", "", 200, R"({"name":"Praxis <A&B>","short_name":"Dr. <X>"})", "application/json", ""},
      {"/logo.png", "", 200, web.png, "image/png", ""},
      {"/style.css", "", 200, "body{}", "text/css", "utf-8"},
      {"/app.mjs", "", 200, "export{}", "text/javascript", "utf-8"},
      {"/nothing.png", "", 404, "", "", ""},
      {"/../secret.txt", "T", 404, "", "", ""},
      {"/sub/../../secret.txt", "T", 404, "", "", ""},
      {"/%2e%2e/secret.txt", "T", 404, "", "", ""},
      {"/..%5csecret.txt", "T", 404, "", "", ""},
      {"/" + web.dir.file("secret.txt"), "T", 404, "", "", ""},
      {"/sub/%00", "T", 404, "", "", ""},
      {"/C:/Windows/win.ini", "T", 404, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " token=" + c.token);
    Fakes f;
    f.mime.add(".html", "text/html");
    f.mime.add(".json", "application/json");
    f.mime.add(".png", "image/png");
    f.mime.add(".css", "text/css");
    f.mime.add(".mjs", "text/javascript");
    TWebHandler h(f.deps(web.root));
    plat::HttpResponseInfo rs;
    // The name is set even when the token is empty, which is why the manifest row without a login
    // still shows "Dr. <X>".
    h.Handle(Request(c.target, Session(c.token, "Dr. <X>")), rs);
    EXPECT_EQ(rs.response_no, c.status);
    std::string body = Body(rs);
    if (c.status == 404) {
      EXPECT_EQ(body, "");
    }
    if (!c.body.empty()) {
      EXPECT_EQ(body, c.body);
    }
    EXPECT_EQ(rs.content_type, c.content_type);
    EXPECT_EQ(rs.char_set, c.char_set);
    // Selects the responses filled from templates, the pages and the manifest, whose content
    // depends on the session and the connector. The type is enough to tell them apart because the
    // table has no ordinary JSON file.
    bool never_cache = c.status == 200 && (c.content_type == "text/html" || c.content_type == "application/json");
    EXPECT_EQ(rs.cache_control, never_cache ? "no-cache, no-store, must-revalidate" : "");
    EXPECT_EQ(rs.pragma, never_cache ? "no-cache" : "");
    EXPECT_EQ(rs.expires.has_value(), never_cache);
    EXPECT_TRUE(f.queries.empty());
    EXPECT_EQ(f.pauses, 0);
  }
}

TEST(WebHandlerApp, NeverCacheExpiresLongAgo) {
  WebRoot web;
  Fakes f;
  TWebHandler h(f.deps(web.root));
  plat::HttpResponseInfo rs;
  h.Handle(Request("/manifest.json", Session()), rs);
  ASSERT_TRUE(rs.expires.has_value());
  // A default time point of the system clock is the start of 1970, so the expiry must lie before
  // that.
  EXPECT_LT(*rs.expires, std::chrono::system_clock::time_point{});
}

TEST(WebHandlerApp, MissingFixedFilesAre500) {
  WebRoot web;
  std::filesystem::remove(web.root + "/manifest.json");
  std::filesystem::remove(web.root + "/index.html");
  Fakes f;
  TWebHandler h(f.deps(web.root));
  // With a token, "/" finds main.html but not the frame around it. The handler needs both removed
  // files itself, so their absence is a 500 and not the 404 of an ordinary missing file.
  for (const char* target : {"/manifest.json", "/"}) {
    SCOPED_TRACE(target);
    plat::HttpResponseInfo rs;
    h.Handle(Request(target, Session("T")), rs);
    EXPECT_EQ(rs.response_no, 500);
    // For "/" the character at index 1 is the terminating zero, which selects "index.html"; for
    // the other target it is "m".
    EXPECT_NE(rs.response_text.find(target[1] ? "manifest.json" : "index.html"), std::string::npos) << rs.response_text;
    // The message names the file inside the web root, never the folder.
    EXPECT_EQ(rs.response_text.find(web.root), std::string::npos);
  }
}

TEST(WebHandler, WithoutSessionNothingIsRemembered) {
  Fakes f;
  f.script = {{200, R"({"token":"T9","name":"Anna"})"}};
  TWebHandler h(f.deps());
  // With a null session the handler must still have somewhere to store the login, so the request
  // succeeds, but no session is left afterwards that holds the token.
  plat::HttpRequestInfo rq = Request("/api?user=a&password=b", nullptr);
  plat::HttpResponseInfo rs;
  h.Handle(rq, rs);
  EXPECT_EQ(rs.content_text, "1");
}
