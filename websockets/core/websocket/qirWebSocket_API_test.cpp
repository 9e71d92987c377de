/*
 * Tests the lookup of embedded resources and the server API that answers mapped documents from
 * them, then how an API registers with components and pings a connection. The resource tests share
 * a fixture that adds the generated asset table, and compare what the lookup returns with the
 * asset files on disk. TestAPI stands in for an application: requests that the resource map does
 * not answer end in its custom handler, which records them. The registration tests use block
 * scopes to let either the API or the component go first.
 */
#include "websockets/core/websocket/qirWebSocket_API.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/SourceDir.h"
#include "websockets/core/base/qirWebSocket_Resources.h"

namespace qir {

// Generated from testdata/assets for this test binary.
std::span<const TqirResource> qirTestAssets();

namespace {

// Binary mode keeps line ends and NUL bytes as stored. A file that cannot be opened gives an empty
// string, which is why the callers assert on size or content before comparing.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Resources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite set-up can run more than once in a process, for example when tests are repeated;
    // the static flag keeps the table from being added again.
    static bool added = false;
    if (!added) AddResourceTable(qirTestAssets());
    added = true;
  }
};

TEST_F(Resources, TextAndBytesAsEmbedded) {
  const std::string script = ReadFile(plat::testkit::source_path("websockets/core/testdata/assets/qir_test_script.js"));
  const std::string movie = ReadFile(plat::testkit::source_path("websockets/core/testdata/assets/qir_test_movie.swf"));
  ASSERT_FALSE(script.empty());
  ASSERT_EQ(movie.size(), 771u);
  EXPECT_EQ(GetResourceText("QIR_TEST_SCRIPT"), script);
  plat::MemoryStream s;
  // Old content shows that a successful lookup replaces what the stream held instead of appending
  // to it.
  s.write("old");
  ASSERT_TRUE(GetResourceStream("QIR_TEST_MOVIE", s));
  EXPECT_EQ(s.bytes(), movie) << "byte for byte, NUL and 0xFF included";
  EXPECT_EQ(s.position(), 0u);
}

TEST_F(Resources, EmptyAndMissingNames) {
  EXPECT_EQ(GetResourceText(""), "");
  EXPECT_THROW(GetResourceText("QIR_NOT_THERE"), EResNotFound);
  EXPECT_THROW(GetResourceText("qir_test_script"), EResNotFound) << "names are exact";
  plat::MemoryStream s(std::string("keep"));
  // A position other than 0 lets the checks below notice a failed lookup that rewinds the stream
  // as well as one that clears it.
  s.seek(2);
  EXPECT_FALSE(GetResourceStream("", s));
  EXPECT_FALSE(GetResourceStream("QIR_NOT_THERE", s));
  EXPECT_EQ(s.bytes(), "keep");
  EXPECT_EQ(s.position(), 2u);
}

// An API whose custom handler records what reached it.
class TestAPI : public TqirWSAPI_server {
 public:
  // Events stop while custom and the override still exist; once the base destructor runs, virtual
  // calls no longer reach this class.
  ~TestAPI() override { StopEvents(); }
  bool DoCustomHTTPRequest(TqirHTTPRequest& aRequest, TqirHTTPResponse& aResponse) override {
    custom.push_back(aRequest.Document);
    // 404 with a false result cannot be confused with the 200 and true of a mapped document.
    aResponse.Code = 404;
    return false;
  }
  std::vector<std::string> custom;
};

TEST_F(Resources, ServerAPIAnswersMappedDocuments) {
  TestAPI api;
  api.InitializeResources();
  // All three good entries name the same resource, so only the document's extension can decide the
  // content type, and the mixed case shows that case does not matter there.
  api.Resources() = {"/app.JS=QIR_TEST_SCRIPT", "/page.html=QIR_TEST_SCRIPT", "/style.Css=QIR_TEST_SCRIPT",
                     "/gone.js=QIR_MISSING"};
  const std::string script = GetResourceText("QIR_TEST_SCRIPT");
  struct Case {
    const char* document;
    const char* type;
  };
  for (const Case& tc :
       {Case{"/app.JS", "application/javascript"}, Case{"/page.html", "text/html"}, Case{"/style.Css", "text/css"}}) {
    TqirHTTPRequest req;
    req.Document = tc.document;
    TqirHTTPResponse res;
    EXPECT_TRUE(api.DoHTTPRequest(req, res)) << tc.document;
    EXPECT_EQ(res.Code, 200);
    EXPECT_EQ(res.ContentType, tc.type);
    EXPECT_EQ(res.Content, script);
  }
  TqirHTTPRequest req;
  TqirHTTPResponse res;
  req.Document = "/app.js";  // not the mapped spelling
  EXPECT_FALSE(api.DoHTTPRequest(req, res));
  EXPECT_EQ(res.Code, 404);
  // One entry only: the three mapped documents were answered without reaching the custom handler.
  EXPECT_EQ(api.custom, std::vector<std::string>{"/app.js"});
  // This document is mapped, so the missing resource throws instead of falling through to the
  // custom handler.
  req.Document = "/gone.js";
  EXPECT_THROW(api.DoHTTPRequest(req, res), EResNotFound);
  // The map still holds four lines here, so the empty list below proves that the call clears it.
  api.InitializeResources();
  EXPECT_TRUE(api.Resources().empty());
}

TEST(TqirWSAPI, MovingBetweenServers) {
  TqirWSComponent a, b;
  a.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  {
    TestAPI api;
    api.SetServer(&a);
    EXPECT_EQ(a.API(), &api);
    EXPECT_EQ(api.NotifyEvents(), TwsNotifyEvent::neNoSync) << "taken from the component at registration";
    api.SetServer(&b);
    EXPECT_EQ(a.API(), nullptr);
    EXPECT_EQ(b.API(), &api);
    api.SetServer(nullptr);
    EXPECT_EQ(b.API(), nullptr);
    // Registers once more so that the end of the scope has a registration to remove.
    api.SetServer(&a);
  }
  EXPECT_EQ(a.API(), nullptr) << "an API that goes unregisters itself";

  TestAPI api;
  {
    TqirWSComponent c;
    api.SetServer(&c);
  }
  EXPECT_EQ(api.Server(), nullptr) << "a component that goes clears the API's server";

  // While loading only the value is stored; Loaded registers.
  TestAPI loading;
  loading.SetLoading(true);
  loading.SetServer(&b);
  EXPECT_EQ(b.API(), nullptr);
  loading.Loaded();
  EXPECT_EQ(b.API(), &loading);
}

TEST(TqirWSAPI, KeepAlivePingsTheConnection) {
  // Overrides what is needed to create a connection and records pings. DoPing does not call the
  // base version, so the ping times stay unset.
  struct Conn : TqirWSConnection_Abstract {
    std::string GetURL() override { return {}; }
    bool GetActive() override { return true; }
    TwsIPVersion GetIPVersion() override { return TwsIPVersion::ipV4; }
    void DoWriteData(const std::string&, int32_t, TwsStreaming) override {}
    void DoWriteData(plat::MemoryStream&, int32_t, TwsStreaming) override {}
    void DoPing(const std::string& t) override { pings.push_back(t); }
    int GetInputBufferSize() override { return 0; }
    void ReadBytes(TBytes&, int) override {}
    void WriteBytes(ByteSpan) override {}
    void WriteLn(const std::string&) override {}
    void WriteBufferOpen() override {}
    void WriteBufferFlush() override {}
    void WriteBufferClose() override {}
    std::vector<std::string> pings;
  };
  auto c = std::make_shared<Conn>();
  TestAPI api;
  api.KeepAlive(c, "hb");
  EXPECT_EQ(c->pings, std::vector<std::string>{"hb"});
}

}  // namespace
}  // namespace qir
