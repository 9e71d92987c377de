// Built-in files: the registry and the request-line helpers, then both
// server components answering curl over IPv4 and IPv6, plain and TLS.
#include "websockets/server/qirWebSocket_Server_BuiltIn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <tuple>

#include "testing/NetTestKit.h"
#include "websockets/core/protocol/qirWebSocket_Helpers.h"
#include "websockets/core/base/qirWebSocket_Resources.h"
#include "testing/ServerTestKit.h"
#include "websockets/server/qirWebSocket_Server.h"

namespace qir {
namespace {

using testkit::Shell;

// The expected texts come from the same resources the server reads, so editing an asset needs no
// change in the tests. Unlike the server's own reader, these let the exception for a missing asset
// through.
std::string Js() { return GetResourceText("QIR_JS_QIRWEBSOCKETS"); }
std::string FlashJs() { return GetResourceText("QIR_JS_QIRWEBSOCKETSFLASH"); }
std::string EventSourceJs() { return GetResourceText("QIR_JS_QIRWEBSOCKETSEVENTSOURCE"); }
std::string Page() { return GetResourceText("QIR_HTML_QIRWEBSOCKETS"); }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search goes on one character after each hit, so overlapping hits would count too.
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

TEST(BuiltInAssets, AllPresentAndThePagePlaceholdersTwiceEach) {
  for (const char* name : {"QIR_JS_QIRWEBSOCKETS", "QIR_JS_QIRWEBSOCKETSFLASH", "QIR_JS_QIRWEBSOCKETSEVENTSOURCE",
                           "QIR_HTML_QIRWEBSOCKETS"})
    EXPECT_FALSE(GetResourceText(name).empty()) << name;
  plat::MemoryStream swf;
  ASSERT_TRUE(GetResourceStream("QIR_WEBSOCKETMAIN_SWF", swf));
  // A compressed Flash movie starts with these three letters.
  EXPECT_EQ(swf.view().substr(0, 3), "CWS");
  for (const char* placeholder : {"{%ssl%}", "{%host%}", "{%port%}"}) {
    // The server test below depends on this number when it looks for two complete addresses in the
    // filled page.
    EXPECT_EQ(Count(Page(), placeholder), 2u) << placeholder;
    // The server replaces placeholders in scripts as well. Having none there lets the tests
    // compare script bodies with the raw assets.
    EXPECT_EQ(Count(Js() + FlashJs() + EventSourceJs(), placeholder), 0u) << placeholder;
  }
}

TEST(BuiltInRegistry, ResponseMessageByNames) {
  const std::string crlf = "\r\n";
  // Each file found brings its own CR LF, a name asked for twice is sent twice, and unknown or
  // empty names between commas leave no trace, not even a line end.
  const struct {
    const char* names;
    std::string expected;
  } cases[] = {
      {"qirWebSockets.js", Js() + crlf},
      {"QIRWEBSOCKETS.JS", Js() + crlf},
      {"qirWebSockets.html", Page() + crlf},
      {"qirWebSocketsEventSource.js,qirWebSocketsFlash.js,qirWebSockets.js",
       EventSourceJs() + crlf + FlashJs() + crlf + Js() + crlf},
      {"unknown.js,qirWebSocketsFlash.js,,unknown.css", FlashJs() + crlf},
      {"qirWebSockets.js,qirWebSockets.js", Js() + crlf + Js() + crlf},
      {"unknown.js", ""},
      {"", ""},
      {",", ""},
      {" qirWebSockets.js", ""},  // strict: no blanks trimmed
      {"qirWebSockets.js;x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TqirWSHTTPResponse::GetResponseMessage(c.names), c.expected) << c.names;
}

class TestFile : public TqirWSHTTPResponse_Base {
 public:
  static std::string GetFileName() { return "registered-test.txt"; }
  std::string GetContent() const override { return "first"; }
};
// Differs from TestFile's name only in capitals, so both compete for the same requests.
class TestFileAgain : public TqirWSHTTPResponse_Base {
 public:
  static std::string GetFileName() { return "Registered-Test.txt"; }
  std::string GetContent() const override { return "second"; }
};
class TestFileMissingAsset : public TqirWSHTTPResponse_Base {
 public:
  static std::string GetFileName() { return "missing-asset.js"; }
  // Turns the missing resource into an empty text, as the built-in classes do, since an exception
  // would escape GetResponseMessage.
  std::string GetContent() const override {
    try {
      return GetResourceText("QIR_NO_SUCH_ASSET");
    } catch (const EResNotFound&) {
      return {};
    }
  }
};

// The registry belongs to the process and has no removal, so these classes stay for the tests that
// run afterwards. Their names must therefore differ from those other tests expect to be unknown.
TEST(BuiltInRegistry, RegisteredClassesFirstOneWinsEmptyContentIsUnknown) {
  TqirWSHTTPResponse::RegisterFileName(TqirWSHTTPResponseClass::Of<TestFile>());
  TqirWSHTTPResponse::RegisterFileName(TqirWSHTTPResponseClass::Of<TestFileAgain>());
  TqirWSHTTPResponse::RegisterFileName(TqirWSHTTPResponseClass::Of<TestFileMissingAsset>());
  // A default class has two null pointers; had it been stored, the lookups below would call one of
  // them.
  TqirWSHTTPResponse::RegisterFileName({});  // ignored
  EXPECT_EQ(TqirWSHTTPResponse::GetResponseMessage("REGISTERED-TEST.TXT"), "first\r\n");
  EXPECT_EQ(TqirWSHTTPResponse::GetResponseMessage("missing-asset.js"), "");
  // An empty file adds nothing, not even CR LF, and does not stop the names after it.
  EXPECT_EQ(TqirWSHTTPResponse::GetResponseMessage("missing-asset.js,registered-test.txt"), "first\r\n");
}

TEST(BuiltInHelpers, RequestLineWithoutQuery) {
  // Only the part between the method and " HTTP" is cut. "/no-version?x" has no " HTTP" after it
  // and so keeps its query.
  const struct {
    const char* line;
    const char* expected;
  } cases[] = {
      {"GET /qirWebSockets.js HTTP/1.1", "GET /qirWebSockets.js HTTP/1.1"},
      {"GET /qirWebSockets.html?send=hi HTTP/1.1", "GET /qirWebSockets.html HTTP/1.1"},
      {"GET /a/b.js?x=1.html&y=2 HTTP/1.0", "GET /a/b.js HTTP/1.0"},
      {"GET /page.html#top HTTP/1.1", "GET /page.html HTTP/1.1"},
      {"GET /?q=a.js HTTP/1.1", "GET / HTTP/1.1"},
      {"GET /qirWebSockets.js?v=1 HTTP/2", "GET /qirWebSockets.js HTTP/2"},
      {"GET /no-version?x", "GET /no-version?x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BuiltInRequestLine(c.line), c.expected) << c.line;
}

TEST(BuiltInHelpers, PreFilterPassesEveryBuiltInName) {
  // The filter may pass lines no mask takes, never drop one a mask takes.
  const char* const masks[] = {"GET *.js *", "GET *.html *", "GET *.css *", "GET *WebSocketMain.swf *",
                               "GET *favicon*"};
  // The letter runs shift the searched part across the blocks of eight, and the near misses put
  // several starting characters into one block. The 0x0E octets become '.' once the 0x20 bit is
  // set, so they are tried and have to fail.
  const struct {
    const char* line;
    bool may;
  } cases[] = {
      {"GET /qirWebSockets.js HTTP/1.1", true},
      {"get /QIRWEBSOCKETS.JS HTTP/2", true},
      {"GET /page.HTML?x=1 HTTP/1.1", true},
      {"GET /style.css#top HTTP/1.1", true},
      {"GET /WebSocketMain.swf HTTP/1.1", true},
      {"GET /favicon.ico HTTP/2", true},
      {"GET /?q=a.js HTTP/1.1", true},  // passes; the masks then decide
      // Wherever the part stands: past a block of eight, after near misses
      // in one block, in the last few octets.
      {"GET /aaaaaaaaaaaaaaaaaaaa/x.CSS HTTP/1.1", true},
      {"GET /wwffw.f.wFAVICON HTTP/2", true},
      {"GET /a.JS", true},
      {"GET /abcdeghijklmnopqrstuvxyz.js", true},
      {"GET /abcdeghijklmnopqrstuvxyz.jx", false},
      {"GET /abcdefghijkWebSocketMain.SWF", true},
      {"GET /\x0e\x0ejs/\x0ehtm/webfav HTTP/1.1", false},
      {"GET /file HTTP/2", false},
      {"GET /index.txt HTTP/1.1", false},
      {"POST /a.js HTTP/1.1", false},
      {"GETX /a.js HTTP/1.1", false},
      {"GET", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MayBeBuiltInRequest(c.line), c.may) << c.line;
    // The masks see the line without its query while the filter sees the whole line, the same as
    // in DoBuiltInFiles.
    const std::string line = BuiltInRequestLine(c.line);
    for (const char* mask : masks) {
      // Checked in one direction only: a mask that matches demands a pass from the filter, but a
      // pass does not demand a match.
      if (TextMatchesMask(line, mask)) {
        EXPECT_TRUE(MayBeBuiltInRequest(c.line)) << c.line << " / " << mask;
      }
    }
  }
}

TEST(BuiltInHelpers, ReplaceAllIgnoringCase) {
  // The cases cover other capitals in the text, neighbouring hits, a new text equal to the old
  // one, a placeholder cut off at the end, and an empty search text.
  const struct {
    const char* text;
    const char* old;
    const char* now;
    const char* expected;
  } cases[] = {
      {"ws{%ssl%}://{%HOST%}:{%Port%}/", "{%host%}", "[::1]", "ws{%ssl%}://[::1]:{%Port%}/"},
      {"{%ssl%}{%SSL%}x{%ssl%}", "{%ssl%}", "", "x"},
      {"{%port%}", "{%port%}", "{%port%}", "{%port%}"},  // no second pass over what was put in
      {"{%por", "{%port%}", "1", "{%por"},
      {"abc", "", "x", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAllNoCase(c.text, c.old, c.now), c.expected) << c.text;
}

// ---------------------------------------------------------------- against curl

// (HTTP server, TLS, IPv6)
using Target = std::tuple<bool, bool, bool>;

struct CurlReply {
  int status = 0;  // 0: no reply
  std::string headers, body;
  // Finds the first header of that name, compared with exact case, and returns an empty text if
  // there is none.
  std::string Header(const std::string& name) const {
    std::istringstream in(headers);
    std::string line;
    while (std::getline(in, line)) {
      // The line split leaves the CR of each CR LF behind, which would spoil the comparison of
      // values.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The colon is part of the comparison, so a longer header name with the same start does not
      // match. For "Content-Type: text/css" the name has 12 characters and the value starts at 14,
      // past the colon and the blank.
      if (line.size() > name.size() && line.compare(0, name.size() + 1, name + ":") == 0)
        return line.substr(name.size() + 2);
    }
    return {};
  }
};

// Runs each test against both server kinds, with and without TLS, over IPv4 and IPv6. SetUp only
// prepares the server; a test sets its options first and then calls Start, which also supplies the
// port that Get and FilledPage need.
class BuiltInServerTest : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    // Skipping here leaves server_ null, which is why TearDown checks it.
    if (!testkit::HaveProgram("curl")) GTEST_SKIP() << "curl missing";
    std::tie(http_, tls_, v6_) = GetParam();
    if (http_) {
      auto s = std::make_unique<TqirWebSocketHTTPServer>();
      s->SetKeepAlive(false);
      // Stands for the application. Echoing the document shows that a request was passed on, and
      // with which path, rather than answered as a built-in file.
      s->SetOnCommandGet([](plat::ServerContext&, plat::HttpRequestInfo& rq, plat::HttpResponseInfo& rs) {
        rs.content_type = "text/plain";
        rs.content_text = "application " + rq.document;
      });
      server_ = std::move(s);
    } else {
      server_ = std::make_unique<TqirWebSocketServer>();
    }
    // Port 0 lets the system choose a free one, so parallel test runs do not collide; Start reads
    // back the real number.
    server_->SetPort(0);
    server_->Bindings() = {{v6_ ? "::1" : "127.0.0.1", 0, v6_ ? plat::IpVersion::V6 : plat::IpVersion::V4}};
    server_->SetNotifyEvents(TwsNotifyEvent::neNoSync);
    if (tls_) {
      const auto& certs = plat::testkit::Certs::get();
      server_->SSL = true;
      server_->SSLOptions.CertFile = certs.server_cert;
      server_->SSLOptions.KeyFile = certs.server_key;
    }
  }
  void TearDown() override {
    // Stops the server while the fixture's members still exist.
    if (server_) server_->SetActive(false);
  }

  void Start() {
    try {
      server_->SetActive(true);
    } catch (const std::exception& e) {
      // A failed start on IPv6 is taken for a machine without it and reported as a skip; on IPv4
      // the exception goes on and fails the test.
      if (v6_) GTEST_SKIP() << "no IPv6 loopback: " << e.what();
      throw;
    }
    // Read after every start, because a restart on port 0 may bring another number.
    port_ = server_->ActiveBindings().at(0).port;
  }

  // Options change while the server is stopped: its connection threads read
  // them without a lock.
  template <class F>
  void Reconfigure(F change) {
    server_->SetActive(false);
    change();
    Start();
  }

  // Same form as the server puts in place of {%host%}, brackets included, so it serves both for
  // URLs and for the expected page.
  std::string Host() const { return v6_ ? "[::1]" : "127.0.0.1"; }

  CurlReply Get(const std::string& path) {
    testkit::TempDir dir("builtin");
    // Headers and body go to separate files, which leaves curl's standard output to the status
    // number alone.
    const auto head = dir.path() / "head", body = dir.path() / "body";
    // -g keeps curl from reading the brackets of [::1] as a pattern, and --path-as-is sends the
    // path unchanged. The time limit ends a test whose server never answers or closes.
    std::string cmd = "curl -s -g --http1.1 --path-as-is --max-time 20 -o " + body.string() + " -D " + head.string() +
                      " -w '%{http_code}' ";
    const std::string port = std::to_string(port_);
    if (tls_) {
      // The URL names localhost so that the certificate check is made against that name, while
      // --resolve sends the connection to the loopback address of the family under test.
      cmd += "--cacert " + plat::testkit::Certs::get().ca + " --resolve 'localhost:" + port + ":" +
             (v6_ ? "::1" : "127.0.0.1") + "' 'https://localhost:" + port + path + "'";
    } else {
      cmd += "'http://" + Host() + ":" + port + path + "'";
    }
    CurlReply r;
    // Without a reply curl prints 000, which becomes the status 0 that ExpectNotServed looks for.
    r.status = std::atoi(Shell(cmd + " 2>/dev/null").c_str());
    // A file curl did not create reads as an empty text, so a closed connection gives empty
    // headers and body.
    auto read = [](const std::filesystem::path& p) {
      std::ifstream in(p, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    r.headers = read(head);
    r.body = read(body);
    return r;
  }

  void ExpectFile(const std::string& path, const std::string& type, const std::string& body) {
    CurlReply r = Get(path);
    EXPECT_EQ(r.status, 200) << path << "\n" << r.headers;
    EXPECT_EQ(r.Header("Content-Type"), type) << path;
    // Compared as a condition so that a failure prints at most 400 characters instead of two whole
    // scripts.
    EXPECT_TRUE(r.body == body) << path << " answered:\n" << r.body.substr(0, 400);
  }

  // The WebSocket server answers 404 where the HTTP server leaves the
  // request to the application.
  void ExpectUnknown(const std::string& path, const std::string& document) {
    CurlReply r = Get(path);
    if (http_) {
      // The application answers 200 for any path, so the body is what tells the two apart.
      EXPECT_EQ(r.status, 200) << path;
      EXPECT_EQ(r.body, "application " + document) << path;
    } else {
      EXPECT_EQ(r.status, 404) << path;
      EXPECT_NE(r.headers.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << path << r.headers;
      EXPECT_EQ(r.body, "") << path;
    }
  }

  // Not a built-in request: the application's on the HTTP server, closed
  // without a reply on the WebSocket server.
  void ExpectNotServed(const std::string& path, const std::string& document) {
    CurlReply r = Get(path);
    if (http_) {
      // The status alone would not show who answered; the echoed document does.
      EXPECT_EQ(r.body, "application " + document) << path;
    } else {
      EXPECT_EQ(r.status, 0) << path << r.headers;
      EXPECT_EQ(r.body, "") << path;
    }
  }

  // Fills the page the way the server does and adds the CR LF that the registry puts after each
  // file. Needs port_, so it is valid only after Start and has to be built again after a
  // Reconfigure.
  std::string FilledPage() {
    std::string page = Page();
    page = ReplaceAllNoCase(page, "{%ssl%}", tls_ ? "s" : "");
    page = ReplaceAllNoCase(page, "{%host%}", Host());
    page = ReplaceAllNoCase(page, "{%port%}", std::to_string(port_));
    return page + "\r\n";
  }

  bool http_ = false, tls_ = false, v6_ = false;
  // Held by the common base class, so the tests set options and fallbacks alike for both kinds of
  // server.
  std::unique_ptr<TqirWSServer_Indy_Base> server_;
  uint16_t port_ = 0;
};

TEST_P(BuiltInServerTest, EachFileByNameWithPlaceholdersFilled) {
  // The page is off by default, as the test of switched-off files shows.
  server_->Options.HTMLFiles = true;
  Start();
  const std::string js = "text/javascript; charset=utf-8";
  ExpectFile("/qirWebSockets.js", js, Js() + "\r\n");
  ExpectFile("/qirWebSocketsFlash.js", js, FlashJs() + "\r\n");
  ExpectFile("/qirWebSocketsEventSource.js", js, EventSourceJs() + "\r\n");
  // Neither the folders in front of the name nor the query after it change which file is found.
  ExpectFile("/deep/path/qirWebSockets.js?v=2", js, Js() + "\r\n");
  ExpectFile("/qirWebSockets.html", "text/html", FilledPage());
  ExpectFile("/demo/qirwebsockets.HTML?send=hello", "text/html", FilledPage());
  const std::string filled = FilledPage();
  const std::string address =
      std::string("ws") + (tls_ ? "s" : "") + "://" + Host() + ":" + std::to_string(port_) + "/";
  EXPECT_EQ(Count(filled, address), 2u) << filled;
  EXPECT_EQ(filled.find("{%"), std::string::npos);

  plat::MemoryStream swf;
  ASSERT_TRUE(GetResourceStream("QIR_WEBSOCKETMAIN_SWF", swf));
  // Compared without an added CR LF, since the movie does not pass through the registry.
  ExpectFile("/WebSocketMain.swf", "application/x-shockwave-flash", std::string(swf.view()));
  // Closed after the answer: curl reads up to the end of the connection.
  EXPECT_NE(Get("/qirWebSockets.js").headers.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
}

TEST_P(BuiltInServerTest, FallbackScriptsComeFirstInOrder) {
  server_->FallBack.Flash.Enabled = true;
  server_->FallBack.ServerSentEvents.Enabled = true;
  Start();
  const std::string js = "text/javascript; charset=utf-8";
  ExpectFile("/qirWebSockets.js", js, EventSourceJs() + "\r\n" + FlashJs() + "\r\n" + Js() + "\r\n");
  // The prefixes are for the exact name only; the registry still finds the
  // file in other capitals.
  ExpectFile("/QIRWEBSOCKETS.JS", js, Js() + "\r\n");
  // A fallback script asked for by its own name comes alone; only the client script gets others in
  // front.
  ExpectFile("/qirWebSocketsFlash.js", js, FlashJs() + "\r\n");

  // Each fallback is also tried alone, to show that neither depends on the other being on.
  Reconfigure([&] { server_->FallBack.ServerSentEvents.Enabled = false; });
  ExpectFile("/qirWebSockets.js", js, FlashJs() + "\r\n" + Js() + "\r\n");
  Reconfigure([&] {
    server_->FallBack.Flash.Enabled = false;
    server_->FallBack.ServerSentEvents.Enabled = true;
  });
  ExpectFile("/qirWebSockets.js", js, EventSourceJs() + "\r\n" + Js() + "\r\n");
}

TEST_P(BuiltInServerTest, UnknownNamesCommaListsAndSwitchedOffFiles) {
  Start();  // HTML files off
  // JavaScript files are on by default, so an unknown script reaches the registry and counts as
  // unknown instead of not served.
  ExpectUnknown("/app.js", "/app.js");
  ExpectUnknown("/lib/qirWebSocketsX.js", "/lib/qirWebSocketsX.js");
  // One file per request: a comma list names none, whatever it holds.
  ExpectUnknown("/qirWebSockets.html,x.js", "/qirWebSockets.html,x.js");
  ExpectUnknown("/qirWebSocketsFlash.js,qirWebSockets.js", "/qirWebSocketsFlash.js,qirWebSockets.js");
  // With HTML files off the name is not even looked up, so the WebSocket server closes without the
  // 404 it gives for unknown scripts.
  ExpectNotServed("/qirWebSockets.html", "/qirWebSockets.html");
  ExpectNotServed("/style.css", "/style.css");
  ExpectNotServed("/favicon.ico", "/favicon.ico");
  ExpectNotServed("/image.png", "/image.png");

  Reconfigure([&] { server_->Options.HTMLFiles = true; });
  // The same path was not served a moment ago. With the option on it reaches the registry, which
  // has no such file, and becomes a 404.
  ExpectUnknown("/style.css", "/style.css");
  ExpectUnknown("/other.html", "/other.html");
  ExpectUnknown("/qirWebSockets.js,qirWebSockets.html", "/qirWebSockets.js,qirWebSockets.html");

  Reconfigure([&] { server_->Options.JavascriptFiles = false; });
  // The file exists, yet its switch is tested before the lookup, so the request is passed on like
  // one for a foreign file.
  ExpectNotServed("/qirWebSockets.js", "/qirWebSockets.js");
}

// GoogleTest wants unique names without punctuation; a TLS web server on IPv6 becomes
// "HTTPTLSIPv6".
std::string TargetName(const ::testing::TestParamInfo<Target>& info) {
  return std::string(std::get<0>(info.param) ? "HTTP" : "WebSocket") + (std::get<1>(info.param) ? "TLS" : "Plain") +
         (std::get<2>(info.param) ? "IPv6" : "IPv4");
}

// Three yes-or-no parameters give 2 x 2 x 2 = 8 runs of each test.
INSTANTIATE_TEST_SUITE_P(Servers, BuiltInServerTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(), ::testing::Bool()), TargetName);

}  // namespace
}  // namespace qir
