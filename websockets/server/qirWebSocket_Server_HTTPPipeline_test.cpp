// The request pipeline on the platform HTTP engine, driven by curl.
#include "websockets/server/qirWebSocket_Server_HTTPPipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>

#include "testing/ServerTestKit.h"
#include "websockets/core/base/qirBase_ReadBatch.h"

namespace qir {
namespace {

using testkit::Shell;

// Runs each path through both functions, since resolving a name and opening it must agree: a path
// that resolves to nothing must not open either.
TEST(DocumentRootFile, StaysInsideTheRoot) {
  testkit::TempDir dir("docroot");
  dir.Write("root/index.html", "<p>hi</p>");
  dir.Write("root/sub/a.css", "b{}");
  dir.Write("secret.txt", "secret");
  std::filesystem::create_symlink(dir.path() / "secret.txt", dir.path() / "root/link.txt");
  // This link points at the parent of the root, so "/up/secret.txt" leaves the root without
  // holding a single "..". A check of the text alone would let it through; only resolving the
  // links shows where it leads.
  std::filesystem::create_symlink(dir.path(), dir.path() / "root/up");
  // Absolute, but leading to a file inside the root.
  std::filesystem::create_symlink(dir.path() / "root/index.html", dir.path() / "root/abs.html");
  const std::string root = (dir.path() / "root").string();
  // The length 16 in the NUL case is 11 characters of "/index.html", the NUL and 4 of ".png".
  // Without it the string would end at the NUL and become the plain "/index.html", which is
  // served.
  struct Case {
    std::string document;
    bool served;
  } cases[] = {
      {"/index.html", true},
      {"/sub/a.css", true},
      {"/sub/../index.html", false},  // ".." is refused even when it stays inside
      {"/../secret.txt", false},
      {"/..\\secret.txt", false},
      {"/sub\\..\\..\\secret.txt", false},
      {"/link.txt", false},  // a link that leads outside
      {"/abs.html", true},
      {"/up/secret.txt", false},
      {std::string("/index.html\0.png", 16), false},
      {"/sub", false},  // a folder
      {"/missing.html", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string file = ResolveDocumentRootFile(root, c.document);
    EXPECT_EQ(!file.empty(), c.served) << c.document;
    if (!file.empty()) {
      // The root is made canonical because the temporary folder may itself be reached through a
      // link. The added "/" keeps a neighbour such as "root2" from matching, and rfind from
      // position 0 accepts the prefix only at the start.
      EXPECT_EQ(file.rfind(std::filesystem::canonical(root).string() + "/", 0), 0u);
    }
    const int fd = OpenDocumentRootFile(root, c.document);
    EXPECT_EQ(fd >= 0, c.served) << "opened " << c.document;
    // The descriptor belongs to the caller, so every successful open is closed here.
    if (fd >= 0) ::close(fd);
  }
  // An empty root means that nothing is served. Taken as a plain prefix it would turn
  // "/index.html" into a path from the top of the file system.
  EXPECT_EQ(ResolveDocumentRootFile("", "/index.html"), "");
  EXPECT_EQ(OpenDocumentRootFile("", "/index.html"), -1);
}

// A pipeline with the server's hooks answered by the test.
class TestPipeline : public TqirWSHTTPPipeline {
 public:
  // Connection threads get this object by reference and without a lock, so tests fill it before
  // Start.
  TqirWSAuthenticationServer_Options auth;
  bool ssl = false;
  std::string altSvc;
  std::atomic<int> apiCalls{0};
  std::vector<plat::HttpCookie> apiCookies;  // set before Start
  // Written by a connection thread, read by the test after curl returns.
  std::string ApiBody() {
    std::lock_guard g(apiMu);
    return apiBody;
  }

 private:
  std::mutex apiMu;
  std::string apiBody;

 protected:
  const TqirWSAuthenticationServer_Options& PipelineAuthentication() override { return auth; }
  bool PipelineSSL() override { return ssl; }
  std::string PipelineSoftware() override { return kqirSoftware; }
  std::string AltSvcLine(plat::ServerContext&) override { return altSvc; }
  // Returning false for other documents lets the request go on to the document root and the
  // application. The answer repeats method, query and body unchanged, so a test can compare the
  // bytes that arrived.
  bool DoAPIHTTPRequest(const std::string& aMethod, const std::string& aDocument, const std::string& aQueryParams,
                        const std::string& aContent, const plat::HeaderList&, plat::HttpRequestInfo&,
                        TqirWSHTTPAPIResponse& aResponse) override {
    if (aDocument != "/authoptions") return false;
    ++apiCalls;
    {
      std::lock_guard g(apiMu);
      apiBody = aContent;
    }
    aResponse.Code = 200;
    aResponse.ContentType = "application/json";
    aResponse.Cookies = apiCookies;
    aResponse.Content =
        "{\"method\":\"" + aMethod + "\",\"query\":\"" + aQueryParams + "\",\"body\":\"" + aContent + "\"}";
    return true;
  }
  void DoAuthenticate(plat::ServerContext&, const std::string& aUser, const std::string& aPassword,
                      bool& Authenticated) override {
    // Only ever raises the flag. A user already accepted from AuthUsers stays accepted, and an
    // unknown one stays refused unless it is bob with this password.
    if (aUser == "bob" && aPassword == "hook") Authenticated = true;
  }
  bool DoUnknownAuthentication(plat::ServerContext&, const std::string& AuthType, const std::string& AuthData,
                               std::string& aUser, std::string& aPassword) override {
    // Anything but "Token abc" stays unhandled, which leaves the engine to answer 401. The
    // accepted token only yields a name and password; they still have to match an AuthUsers entry.
    if (AuthType != "Token" || AuthData != "abc") return false;
    aUser = "tok";
    aPassword = "en";
    return true;
  }
};

// Each test sets up pipe_ and http_ first and calls Start last. Requests then arrive over a real
// loopback connection, and appCalls_ tells whether the application was reached or an earlier step
// gave the answer.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, so the handlers stay unset and the test body does not run.
    if (!testkit::HaveProgram("curl")) GTEST_SKIP() << "curl missing";
    pipe_.SetOnCommandGet([this](plat::ServerContext&, plat::HttpRequestInfo& rq, plat::HttpResponseInfo& rs) {
      ++appCalls_;
      // Paths the document root declines fall through to this handler. Answering 404 here lets the
      // traversal tests tell a declined path from a served file by the status alone.
      if (rq.document == "/missing" || rq.document.find("secret") != std::string::npos ||
          rq.document.find("..") != std::string::npos) {
        rs.response_no = 404;
        return;
      }
      rs.content_type = "text/plain";
      // The suffix " session" shows whether the engine had attached a session before the handler
      // ran.
      rs.content_text = "app " + rq.command + " " + rq.document + (rq.session ? " session" : "");
    });
    pipe_.SetOnCommandOther([this](plat::ServerContext&, plat::HttpRequestInfo& rq, plat::HttpResponseInfo& rs) {
      ++appCalls_;
      rs.content_type = "text/plain";
      rs.content_text = "other " + rq.command;
    });
  }
  // Stopped before the members go away: pipe_ is declared after http_ and so destroyed first,
  // while connection threads would still call into it.
  void TearDown() override { http_.stop(); }

  void Start() {
    // Port 0 lets the system choose a free port, so parallel test runs do not collide.
    http_.tcp().options().bindings = {{"127.0.0.1", 0}};
    http_.options().read_timeout_ms = 10000;
    pipe_.BindHTTPServer(http_.options());
    http_.start();
    // The chosen port is known only after start. A restart within a test may get another one, so
    // URLs are built after each Start and not kept.
    port_ = http_.tcp().active_bindings().at(0).port;
  }
  // The single quotes keep the shell from interpreting "?" and "&" in a query.
  std::string Url(const std::string& path) const { return "'http://127.0.0.1:" + std::to_string(port_) + path + "'"; }
  // Status line, headers and body of one curl call.
  std::string Curl(const std::string& args) { return Shell("curl -s -i --max-time 20 " + args); }
  // Gives the status code only; the body is thrown away, so the result compares directly with
  // "200" or "401".
  std::string Code(const std::string& args) {
    return Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 20 " + args);
  }

  plat::HttpServer http_;
  TestPipeline pipe_;
  uint16_t port_ = 0;
  std::atomic<int> appCalls_{0};
};

TEST_F(PipelineTest, BasicAuthentication) {
  pipe_.auth.Enabled = true;
  pipe_.auth.Basic.Enabled = true;
  // An entry is the name, "=" and the password. "max=" is a user with an empty password, which is
  // different from sending no credentials.
  pipe_.auth.AuthUsers = {"eva=se:cret", "max="};
  pipe_.auth.Basic.CustomHeaders = {"X-Extra: 1"};
  Start();

  std::string refused = Curl(Url("/x"));
  EXPECT_NE(refused.find("HTTP/1.1 401 Unauthorized"), std::string::npos) << refused;
  EXPECT_NE(refused.find("WWW-Authenticate: Basic realm=\"qirWebSockets 2025.5.0\""), std::string::npos) << refused;
  EXPECT_NE(refused.find("X-Extra: 1"), std::string::npos);
  EXPECT_NE(refused.find("Server: qirWebSockets 2025.5.0"), std::string::npos);
  EXPECT_NE(refused.find("Connection: close"), std::string::npos);
  // The refusal comes before the application's handler, which must not see the request at all.
  EXPECT_EQ(appCalls_.load(), 0);

  // In "eva:se:cret" the first ":" ends the name, leaving "se:cret" as the password; "max:" gives
  // the empty one. -I sends HEAD, and DELETE shows that methods of the other handler are
  // authorized too, with OPTIONS as the exception.
  struct Case {
    std::string args;
    std::string code;
  } cases[] = {
      {"-u 'eva:se:cret'", "200"},                               // the password may hold ":"
      {"-u 'EVA:se:cret'", "200"},                               // user names ignore case
      {"-u 'eva:SE:CRET'", "401"},                               // passwords do not
      {"-u 'max:'", "200"},           {"-u 'bob:hook'", "200"},  // OnAuthentication decides for unknown users
      {"-u 'bob:nope'", "401"},       {"-0", "401"},             // HTTP/1.0 without credentials
      {"-X OPTIONS", "200"},                                     // pre-flight passes without credentials
      {"-X DELETE", "401"},           {"-I", "401"},
      {"-I -u 'eva:se:cret'", "200"},
  };
  for (const auto& c : cases) EXPECT_EQ(Code(c.args + " " + Url("/x")), c.code) << c.args;

  // Checks that the pre-flight reaches OnCommandOther, since its status 200 alone would not show
  // who answered.
  std::string options = Curl("-X OPTIONS " + Url("/x"));
  EXPECT_NE(options.find("other OPTIONS"), std::string::npos) << options;
  EXPECT_EQ(options.find("WWW-Authenticate"), std::string::npos) << options;
  std::string head = Curl("-I -u 'eva:se:cret' " + Url("/x"));
  EXPECT_EQ(head.find("app HEAD"), std::string::npos) << head;  // no body for HEAD

  // Changed while stopped: connection threads read the settings unlocked.
  http_.stop();
  // The request without credentials that was refused above now passes, with the users and Basic
  // left as they were.
  pipe_.auth.AllowNonAuth = true;
  Start();
  EXPECT_EQ(Code(Url("/x")), "200");
}

TEST_F(PipelineTest, OtherAuthorizationSchemes) {
  pipe_.auth.Enabled = true;
  pipe_.auth.Basic.Enabled = true;
  pipe_.auth.AuthUsers = {"tok=en"};
  Start();
  // A scheme the hook knows gives credentials that Basic then checks.
  EXPECT_EQ(Code("-H 'Authorization: Token abc' " + Url("/x")), "200");
  EXPECT_EQ(Code("-H 'Authorization: Token xyz' " + Url("/x")), "401");
  // Bearer without a token component is refused like any unknown scheme.
  EXPECT_EQ(Code("-H 'Authorization: Bearer abc' " + Url("/x")), "401");
  // Three requests were sent, but only the accepted one was counted.
  EXPECT_EQ(appCalls_.load(), 1);
}

TEST_F(PipelineTest, BeforeCommandOptions) {
  pipe_.auth.Enabled = true;
  pipe_.auth.Basic.Enabled = true;
  pipe_.SetOnBeforeCommand(
      [](const TqirWSConnectionPtr&, plat::HttpRequestInfo& rq, plat::HttpResponseInfo&, TqirHTTPCommandOptions& o) {
        // The options start empty for every request, so what "/open" was granted cannot carry over
        // to "/other".
        EXPECT_TRUE(o.empty());
        if (rq.document == "/veto") o.insert(TqirHTTPCommandOption::hcoUnauthorized);
        // Skips the Basic check for this request only; authentication stays enabled for the
        // server.
        if (rq.document == "/open") o.insert(TqirHTTPCommandOption::hcoAuthorizedBasic);
      });
  Start();
  std::string veto = Curl(Url("/veto"));
  EXPECT_NE(veto.find("HTTP/1.1 401 Unauthorized"), std::string::npos) << veto;
  // A veto is a 401 without a challenge, so a browser has no reason to ask the user for a
  // password.
  EXPECT_EQ(veto.find("WWW-Authenticate"), std::string::npos) << veto;
  EXPECT_EQ(appCalls_.load(), 0);
  EXPECT_EQ(Code(Url("/open")), "200");
  EXPECT_EQ(Code(Url("/other")), "401");
  EXPECT_EQ(appCalls_.load(), 1);
}

TEST_F(PipelineTest, APIDispatchAndAltSvc) {
  pipe_.altSvc = "Alt-Svc: h2=\":9989\"";
  // With these options a request that brings no session cookie gets a new session, which the
  // application answer below reports.
  http_.options().session_state = true;
  http_.options().auto_start_session = true;
  http_.options().session_timeout = std::chrono::minutes(15);
  Start();
  // The body reaches the API as the UTF-8 bytes it was sent as.
  std::string api = Curl("--data-binary 'n=\xC3\xBC' " + Url("/authoptions?x=1"));
  EXPECT_NE(api.find("{\"method\":\"POST\",\"query\":\"x=1\",\"body\":\"n=\xC3\xBC\"}"), std::string::npos) << api;
  EXPECT_NE(api.find("Content-Type: application/json"), std::string::npos) << api;
  EXPECT_NE(api.find("Alt-Svc: h2=\":9989\""), std::string::npos) << api;
  EXPECT_EQ(pipe_.ApiBody(), "n=\xC3\xBC");
  // An API answer ends the pipeline, so the application is not called as well.
  EXPECT_EQ(appCalls_.load(), 0);

  std::string app = Curl(Url("/api?a=1"));
  // "/api" is not the document the test's API knows, so the request goes on to the application.
  EXPECT_NE(app.find("app GET /api session"), std::string::npos) << app;
  EXPECT_NE(app.find("Set-Cookie: IDHTTPSESSIONID="), std::string::npos) << app;
  EXPECT_NE(app.find("Alt-Svc: h2=\":9989\""), std::string::npos) << app;

  // Not on answers the application did not give.
  http_.stop();
  pipe_.auth.Enabled = true;
  pipe_.auth.Basic.Enabled = true;
  Start();
  std::string refused = Curl(Url("/api"));
  // A refused request leaves the pipeline before the step that adds the Alt-Svc header.
  EXPECT_EQ(refused.find("Alt-Svc"), std::string::npos) << refused;
}

// An API's cookies go out with its answer; one named like a cookie the
// answer already has (the session cookie of a session started for this
// request) takes its place instead of adding a second one.
TEST_F(PipelineTest, APICookies) {
  http_.options().session_state = true;
  http_.options().auto_start_session = true;
  http_.options().session_timeout = std::chrono::minutes(15);
  plat::HttpCookie renewed;
  // The same name the engine gives its session cookie, which the auto-started session has already
  // put into the answer.
  renewed.name = "IDHTTPSESSIONID";
  renewed.value = "renewed";
  renewed.path = "/";
  renewed.http_only = true;
  plat::HttpCookie other;
  other.name = "seen";
  other.value = "1";
  pipe_.apiCookies = {renewed, other};
  Start();
  std::string api = Curl("--data-binary x " + Url("/authoptions"));
  EXPECT_NE(api.find("Set-Cookie: IDHTTPSESSIONID=renewed; Path=/; HttpOnly"), std::string::npos) << api;
  // First and last position are equal only when the name occurs once. Both would also be equal if
  // it were absent, which the check before this one rules out.
  EXPECT_EQ(api.find("IDHTTPSESSIONID="), api.rfind("IDHTTPSESSIONID=")) << api;
  EXPECT_NE(api.find("Set-Cookie: seen=1"), std::string::npos) << api;
}

TEST_F(PipelineTest, DocumentRoot) {
  testkit::TempDir dir("docroot_http");
  dir.Write("root/site.css", "b{color:red}");
  dir.Write("root/page.html", "<p>page</p>");
  dir.Write("secret.txt", "secret");
  // The trailing "/" is given on purpose: SetDocumentRoot drops it, and the files must still be
  // found.
  pipe_.SetDocumentRoot((dir.path() / "root").string() + "/");
  pipe_.SetCharset("utf-8");
  Start();

  std::string css = Curl(Url("/site.css"));
  EXPECT_NE(css.find("HTTP/1.1 200"), std::string::npos) << css;
  EXPECT_NE(css.find("Content-Type: text/css"), std::string::npos) << css;
  EXPECT_NE(css.find("b{color:red}"), std::string::npos);
  EXPECT_NE(Curl("-0 " + Url("/page.html")).find("<p>page</p>"), std::string::npos);
  // A file that was attached is the whole answer; the application is not asked.
  EXPECT_EQ(appCalls_.load(), 0);

  // No such file exists, so the application's handler decides, and it answers 404.
  EXPECT_EQ(Code(Url("/missing")), "404");
  // The encoded forms become "..", "/" and "\" only when the server decodes the path, so the check
  // has to look at the decoded document.
  for (const char* path : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%5csecret.txt", "/%2E%2E%2Fsecret.txt",
                           "/x/..%2f..%2fsecret.txt"}) {
    // Without --path-as-is curl would itself fold "/../secret.txt" into "/secret.txt" and the
    // server would never see the "..".
    std::string r = Curl("--path-as-is " + Url(path));
    EXPECT_NE(r.find("HTTP/1.1 404"), std::string::npos) << path << "\n" << r;
    EXPECT_EQ(r.find("secret\n"), std::string::npos) << path;
    EXPECT_EQ(r.find("\r\n\r\nsecret"), std::string::npos) << path;
  }
}

TEST_F(PipelineTest, DocumentRootServesWhatTheFileHoldsNow) {
  // A file served once is remembered; every change to it on disk is seen
  // by the next request. Without a file the application answers.
  testkit::TempDir dir("docroot_change");
  dir.Write("root/a.txt", "first");
  dir.Write("secret.txt", "SECRET");
  const auto file = dir.path() / "root/a.txt";
  pipe_.SetDocumentRoot((dir.path() / "root").string());
  Start();
  // The cases run in order, each on the file the one before left. "first", "other" and "third" all
  // have five bytes, so the size cannot give the change away; the file's times or its identity
  // must.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string body;
  } cases[] = {
      {"same size, new text", [&] { dir.Write("root/a.txt", "other"); }, "other"},
      {"renamed over", [&] {
         dir.Write("root/b.txt", "third");
         std::filesystem::rename(dir.path() / "root/b.txt", file);
       }, "third"},
      {"a link leading outside", [&] {
         // A link cannot be created under a name that exists, so the file is removed first.
         std::filesystem::remove(file);
         std::filesystem::create_symlink(dir.path() / "secret.txt", file);
       }, "app GET /a.txt"},
      {"back", [&] {
         // The link is removed before writing, so that the text cannot land in the file outside
         // the root.
         std::filesystem::remove(file);
         dir.Write("root/a.txt", "fourth");
       }, "fourth"},
      {"removed", [&] { std::filesystem::remove(file); }, "app GET /a.txt"},
  };
  // This first request puts the file into the cache; without it the cases would not test a
  // remembered file.
  EXPECT_NE(Curl(Url("/a.txt")).find("\r\n\r\nfirst"), std::string::npos);
  for (const auto& c : cases) {
    c.change();
    const std::string r = Curl(Url("/a.txt"));
    EXPECT_NE(r.find("\r\n\r\n" + c.body), std::string::npos) << c.what << "\n" << r;
    // The upper case text cannot come from the application's echo of the path, so finding it would
    // mean the outside file was sent.
    EXPECT_EQ(r.find("SECRET"), std::string::npos) << c.what;
  }
}

TEST(DocumentRootCache, BoundedDropsOldest) {
  TqirDocumentRootCache cache;
  testkit::TempDir dir("docroot_bound");
  // Exactly the largest size that is still kept; the limit itself is included.
  dir.Write("f", std::string(TqirDocumentRootCache::kMaxFileSize, 'x'));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "f").c_str(), &st), 0);
  const std::string root = dir.path().string();
  cache.Put(root, "/f", st, std::string(TqirDocumentRootCache::kMaxFileSize, 'x'));
  ASSERT_NE(cache.Find(root, "/f"), nullptr);
  // Entries under other names (never on disk) push it out in the end.
  const size_t n = TqirDocumentRootCache::kMaxBytes / TqirDocumentRootCache::kMaxFileSize + 2;
  // n is 16 MiB / 64 KiB + 2 = 258, while 256 such texts fit. The byte limit is therefore reached
  // long before the 1024 entries, and "/f", the oldest, is dropped first.
  for (size_t i = 0; i < n; ++i)
    cache.Put(root, "/other" + std::to_string(i), st, std::string(TqirDocumentRootCache::kMaxFileSize, 'x'));
  EXPECT_LE(cache.Bytes(), TqirDocumentRootCache::kMaxBytes);
  // The file on disk is unchanged, so a null result here means the entry was pushed out and not
  // that it was found stale.
  EXPECT_EQ(cache.Find(root, "/f"), nullptr);
  // Too large or not what the status says: not kept.
  TqirDocumentRootCache small;
  small.Put(root, "/f", st, std::string(TqirDocumentRootCache::kMaxFileSize + 1, 'x'));
  // Five bytes against the 65536 of the status: text and status do not describe the same file, as
  // when it changes while being read.
  small.Put(root, "/f", st, "short");
  EXPECT_EQ(small.Bytes(), 0u);
}

TEST(DocumentRootCache, OneCheckServesTheRestOfItsReadBatchOnly) {
  // Requests read together were all sent before the first check of the
  // batch, so they share it; the next batch, and any check outside a batch,
  // looks at the file again.
  testkit::TempDir dir("docroot_batch");
  dir.Write("f", "first");
  const std::string root = dir.path().string();
  TqirDocumentRootCache cache;
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "f").c_str(), &st), 0);
  cache.Put(root, "/f", st, "first");
  {
    TqirReadBatch batch;
    // The first lookup of the batch checks the file, and its result holds for this file until the
    // batch ends.
    auto a = cache.Find(root, "/f");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(*a, "first");
    // The text grows from 5 to 8 bytes, so any new check would notice it by the size alone.
    dir.Write("f", "changed!");
    auto b = cache.Find(root, "/f");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(*b, "first");
    // Another file of the same batch is checked on its own.
    EXPECT_EQ(cache.Find(root, "/g"), nullptr);
    // Joined together, root + "/" and "f" give the same text as root and "/f". The lookup must
    // still miss, so the key has to keep root and document apart.
    EXPECT_EQ(cache.Find(root + "/", "f"), nullptr);
  }
  // The batch has ended, so the file is checked again and its new size no longer fits the entry.
  EXPECT_EQ(cache.Find(root, "/f"), nullptr);
  {
    TqirReadBatch batch;
    EXPECT_EQ(cache.Find(root, "/f"), nullptr);
  }
  // A fresh status is needed, because the old one says 5 bytes and the text now has 8.
  ASSERT_EQ(::stat((dir.path() / "f").c_str(), &st), 0);
  cache.Put(root, "/f", st, "changed!");
  {
    TqirReadBatch batch;
    ASSERT_NE(cache.Find(root, "/f"), nullptr);
    std::filesystem::remove(dir.path() / "f");
    {
      TqirReadBatch next;  // a batch read within another one checks anew
      // The outer batch's check does not count in here: the file is gone, so the lookup fails.
      EXPECT_EQ(cache.Find(root, "/f"), nullptr);
    }
    // Once the inner batch ends, the outer one's earlier check applies again. The failed lookup
    // inside must not have taken that result away.
    EXPECT_NE(cache.Find(root, "/f"), nullptr);
  }
  EXPECT_EQ(cache.Find(root, "/f"), nullptr);
}

}  // namespace
}  // namespace qir
