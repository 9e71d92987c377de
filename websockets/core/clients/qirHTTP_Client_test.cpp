/*
 * Runs the HTTP client classes against a small server on the loopback address and checks both
 * sides of each exchange. The server records what it received before it answers, so a test
 * compares the text returned to the caller with the raw request that was sent. The path of a
 * request selects the behaviour: an error status, an event stream, a held answer or a plain echo
 * of method and path. Handlers and tests run on different threads, so the recorded requests and
 * the release flag share one mutex, while the counters are atomic.
 */
#include "websockets/core/clients/qirHTTP_Client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/http/HttpServer.h"
#include "platform/net/NetTestKit.h"
#include "websockets/core/clients/qirHTTP_API.h"

namespace qir {
namespace {

using plat::testkit::wait_until;

// An in-process HTTP server recording requests; "/slow" waits for Release().
class Origin {
 public:
  explicit Origin(bool tls = false) {
    // Port 0 lets the system choose a free port; the real one is read back after start().
    http_.tcp().options().bindings = {{"127.0.0.1", 0, plat::IpVersion::V4}};
    if (tls) {
      plat::TlsOptions t;
      t.cert_file = plat::testkit::Certs::get().server_cert;
      t.key_file = plat::testkit::Certs::get().server_key;
      http_.tcp().options().tls = t;
    }
    http_.options().keep_alive = true;
    auto handler = [this](plat::ServerContext&, plat::HttpRequestInfo& rq, plat::HttpResponseInfo& rs) {
      // Raises maxInside_ to the number of handlers running at once. A failed exchange reloads
      // seen, so the loop ends once the stored maximum is at least now: two overlapping requests
      // count 1 and 2 and leave 2.
      const int now = ++inside_;
      int seen = maxInside_.load();
      while (now > seen && !maxInside_.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard g(mu_);
        // Stored as "GET /a", the headers, an empty line and then the body, which is why tests cut
        // the body out after the last empty line.
        requests_.push_back(rq.command + " " + rq.uri + "\n" + rq.raw_headers.text() + "\n\n" + rq.post_body);
      }
      if (rq.document == "/slow") {
        // The predicate also covers a Release() that came before the wait, and the ten seconds
        // keep a failed test from hanging here.
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, std::chrono::seconds(10), [this] { return released_; });
      }
      if (rq.document == "/missing") {
        rs.response_no = 404;
        rs.content_type = "application/json";
        rs.content_text = "{\"error\":\"not here\"}";
      } else if (rq.document == "/sse") {
        rs.content_type = "text/event-stream";
        rs.content_text = sseBody;
      } else {
        rs.content_type = "text/plain";
        rs.content_text = "answer " + rq.command + " " + rq.document;
      }
      --inside_;
    };
    http_.options().on_command_get = handler;
    http_.options().on_command_other = handler;
    // Ignores its arguments and returns true, so made-up tokens such as tok1 are not checked here.
    http_.options().on_parse_authentication = [](plat::ServerContext&, const std::string&, const std::string&,
                                                 std::string&, std::string&) { return true; };
    http_.start();
    port_ = http_.tcp().active_bindings().front().port;
  }
  ~Origin() {
    // Wakes a handler still held in "/slow", so that stop() need not sit out its ten seconds.
    Release();
    http_.stop();
  }
  std::string Url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> Requests() {
    std::lock_guard g(mu_);
    return requests_;
  }
  void Release() {
    {
      // The flag changes under the mutex the waiter uses, so the wake-up cannot fall between its
      // check and its sleep.
      std::lock_guard g(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int MaxInside() const { return maxInside_; }
  // Read by the handler without the mutex, so set it only while no request is running.
  std::string sseBody;

 private:
  plat::HttpServer http_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> requests_;
  std::atomic<int> inside_{0}, maxInside_{0};
};

// A token source that answers on its own thread, or reports an error.
class FakeTokenSource : public TqirHTTPComponentClientAuthToken_Base {
 public:
  // Tokens are numbered by the start count, tok1 and then tok2, so a test can tell a reused token
  // from a renewed one. The error case answers on the caller's thread, before Start() returns.
  void Start() override {
    ++starts;
    if (fail) {
      DoAuthTokenError("invalid_client", "no such client", "");
      return;
    }
    if (silent) return;
    const std::string token = "tok" + std::to_string(starts.load());
    std::thread([this, token] { DoAuthToken("Bearer", token, ""); }).detach();
  }
  int32_t TokenLifetime() const override { return lifetime; }
  std::atomic<int> starts{0};
  bool fail = false, silent = false;
  int32_t lifetime = 0;
};

// The first two requests fall within the one-second lifetime and share tok1; the third, after 1100
// ms, needs a second start and carries tok2.
TEST(IdHTTP, TokenStepSendsTheBearerAndRenewsAfterItsLifetime) {
  Origin o;
  FakeTokenSource src;
  src.lifetime = 1;
  TqirIdHTTP http;
  http.Authentication.Token.JWT = &src;
  // Spelled in lower case on purpose for the check below: the old value must give way to the
  // Bearer header whatever its case.
  http.Request().custom_headers.add("authorization", "Basic old");
  http.Get(o.Url("/a"));
  http.Get(o.Url("/b"));
  EXPECT_EQ(src.starts, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the token's one second
  http.Get(o.Url("/c"));
  EXPECT_EQ(src.starts, 2);
  auto rq = o.Requests();
  ASSERT_EQ(rq.size(), 3u);
  EXPECT_NE(rq[0].find("Authorization: Bearer tok1"), std::string::npos) << rq[0];
  EXPECT_EQ(rq[0].find("Basic old"), std::string::npos);
  EXPECT_NE(rq[2].find("Authorization: Bearer tok2"), std::string::npos);

  FakeTokenSource bad;
  bad.fail = true;
  TqirIdHTTP h2;
  // An error reported by the token source must come out of Get() as an exception holding both code
  // and description.
  h2.Authentication.Token.OAuth = &bad;
  try {
    h2.Get(o.Url("/x"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error invalid_client. no such client");
  }
  FakeTokenSource quiet;
  quiet.silent = true;
  TqirIdHTTP h3;
  h3.Authentication.Token.JWT = &quiet;
  h3.Authentication.Token.ReadTimeout = 50;
  EXPECT_EQ(h3.Get(o.Url("/y")), "answer GET /y");  // no token in time: sent without
  EXPECT_EQ(o.Requests().back().find("Authorization"), std::string::npos);
}

TEST(IdHTTP, TlsFollowsTheSchemeOfEachRequest) {
  Origin tls(true), plain;
  TqirIdHTTP http;
  http.TLSOptions.VerifyCertificate = true;
  http.TLSOptions.RootCertFile = plat::testkit::Certs::get().ca;
  int made = 0;
  // Counts how often TLS is set up: two https requests in a row share one setup, and a plain
  // request between them forces a second.
  http.OnSSLAfterCreateHandler = [&](void*, plat::TlsOptions&) { ++made; };
  std::string url = tls.Url("/t", "HtTpS");
  EXPECT_EQ(http.Get(url), "answer GET /t");
  EXPECT_EQ(http.Get(tls.Url("/t", "https")), "answer GET /t");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(http.Get(plain.Url("/p")), "answer GET /p");
  EXPECT_EQ(http.Get(tls.Url("/t", "https")), "answer GET /t");
  EXPECT_EQ(made, 2) << "a plain request drops the TLS settings";
  // The plain server cannot answer a TLS handshake, so the scheme alone must make this call fail.
  EXPECT_THROW(http.Get(plain.Url("/p", "https")), plat::TlsError);
}

TEST(IdHTTP, AsyncQueueRunsInOrderWithoutHoldingTheQueueLockOrSharingTheClient) {
  Origin o;
  TqirIdHTTP http;
  std::mutex mu;
  std::vector<std::string> results;
  http.OnAsyncResult = [&](TqirIdHTTP&, const TqirHTTPAsyncRequest& rq, const plat::HttpResponse& rs) {
    std::lock_guard g(mu);
    // Builds for example "/slow 200 answer GET /slow". The cast holds because the requests that
    // succeed in this test were all queued with an ostringstream.
    results.push_back(rq.URL.substr(rq.URL.rfind('/')) + " " + std::to_string(rs.status) + " " +
                      static_cast<std::ostringstream&>(*rq.Response).str());
  };
  std::atomic<int> errors{0};
  http.OnAsyncException = [&](TqirIdHTTP&, const std::exception&) { ++errors; };
  http.GetAsync(o.Url("/slow"), std::make_unique<std::ostringstream>());
  // Once the server has recorded the request, the worker is known to be busy, which the following
  // steps depend on.
  ASSERT_TRUE(wait_until([&] { return o.Requests().size() == 1; }));
  // The worker is inside a request: queueing still goes through at once.
  http.GetAsync(o.Url("/second"), std::make_unique<std::ostringstream>());
  http.PostAsync(o.Url("/third"), std::make_unique<std::istringstream>("body"), std::make_unique<std::ostringstream>());
  // The request still running counts as pending along with the two queued ones.
  EXPECT_EQ(http.AsyncPending(), 3u);
  // A synchronous call waits for the worker's request instead of sharing the connection.
  std::thread sync([&] { EXPECT_EQ(http.Get(o.Url("/sync")), "answer GET /sync"); });
  // Gives the other thread time to reach its Get() while the worker is held; sent in parallel, it
  // would raise MaxInside() to 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  o.Release();
  sync.join();
  ASSERT_TRUE(wait_until([&] { return http.AsyncPending() == 0; }));
  EXPECT_EQ(o.MaxInside(), 1);
  EXPECT_EQ(errors, 0);
  std::lock_guard g(mu);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], "/slow 200 answer GET /slow");
  EXPECT_EQ(results[1], "/second 200 answer GET /second");
  EXPECT_EQ(results[2], "/third 200 answer POST /third");
  // The 404 arrives through OnAsyncException. The mutex is still held here, so that handler must
  // not lock it.
  http.GetAsync(o.Url("/missing"), nullptr);
  ASSERT_TRUE(wait_until([&] { return errors == 1; }));
}

TEST(IdHTTP, SSEFieldsAndCancel) {
  Origin o;
  o.sseBody = "data: a\n\ndata: b\n\n";
  TqirIdHTTP http;
  std::string got;
  // This handler gets the raw stream text, field names and blank lines included, and setting
  // Cancel does not shorten the piece already handed over.
  http.OnSSEMessage = [&](TqirIdHTTP&, const std::string& m, bool& Cancel) {
    got += m;
    Cancel = true;
  };
  http.GetSSE(o.Url("/sse"), "whatever");
  EXPECT_EQ(got, o.sseBody);
  EXPECT_NE(o.Requests().back().find("Accept: text/event-stream;charset=UTF-8"), std::string::npos);
  EXPECT_NE(o.Requests().back().find("Cache-Control: no-store"), std::string::npos);
  EXPECT_EQ(http.Request().accept, "text/event-stream;charset=UTF-8");
  http.GetSSE(o.Url("/sse"), "");
  // The line end in the search text pins the end of the value, so a header with a charset after it
  // would not match.
  EXPECT_NE(o.Requests().back().find("Accept: text/event-stream\r\n"), std::string::npos);
}

TEST(IdHTTP, TrafficLogFollowsTheSwitch) {
  Origin o;
  const std::string file = ::testing::TempDir() + "/idhttp-log.txt";
  // Text left by an earlier run could distort the searches below.
  std::remove(file.c_str());
  TqirIdHTTP http;
  http.Log = true;
  http.LogOptions.FileName = file;
  http.Get(o.Url("/logged"));
  http.Log = false;
  http.Get(o.Url("/quiet"));
  // The client still exists here, so the log must be readable without destroying it first.
  std::ifstream f(file);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_NE(ss.str().find("GET /logged HTTP/1.1"), std::string::npos);
  EXPECT_NE(ss.str().find("answer GET /logged"), std::string::npos);
  EXPECT_EQ(ss.str().find("/quiet"), std::string::npos);
  std::remove(file.c_str());
}

TEST(HTTPAPI, ErrorsBodiesAndEvents) {
  Origin o;
  TqirHTTPAPI_client api;
  try {
    api.Get(o.Url("/missing"));
    FAIL();
  } catch (const EqirHTTPAPIError& e) {
    EXPECT_EQ(e.Status, 404);
    EXPECT_EQ(std::string(e.what()), "HTTP/1.1 404 Not Found. {\"error\":\"not here\"}");
  }
  std::string seen;
  // With a handler assigned, the same 404 no longer throws; its text goes to the handler instead.
  api.OnHTTPAPIException = [&](TqirHTTPAPI_client&, const std::exception& e) { seen = e.what(); };
  EXPECT_EQ(api.Get(o.Url("/missing")), "");
  EXPECT_NE(seen.find("not here"), std::string::npos);

  // Non-ASCII bytes that Put, Patch and Post must each deliver unchanged. The text contains no
  // empty line, so cutting after the last one yields exactly the body.
  const std::string text = "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
  EXPECT_EQ(api.Put(o.Url("/put"), text, {"Content-Type: text/plain; charset=utf-8"}), "answer PUT /put");
  EXPECT_EQ(o.Requests().back().substr(o.Requests().back().rfind("\n\n") + 2), text);
  api.Patch(o.Url("/patch"), text);
  EXPECT_EQ(o.Requests().back().substr(o.Requests().back().rfind("\n\n") + 2), text);
  api.Post(o.Url("/post"), text);
  EXPECT_EQ(o.Requests().back().substr(o.Requests().back().rfind("\n\n") + 2), text);
  api.Delete(o.Url("/del"));
  EXPECT_EQ(o.Requests().back().find("Content-Length"), std::string::npos) << "no body";
  api.Delete(o.Url("/del"), {}, "x");
  EXPECT_NE(o.Requests().back().find("Content-Length: 1"), std::string::npos);

  // Covers three cases: a plain named event, two data lines joined by a line feed ("two=2a\n2b"),
  // and an event without a name ("=3").
  o.sseBody = "event: one\ndata: 1\n\nevent: two\ndata: 2a\ndata: 2b\n\ndata: 3\n\n";
  std::vector<std::string> events;
  api.OnHTTPAPISSE = [&](TqirHTTPAPI_client&, const std::string& ev, const std::string& data, bool&) {
    events.push_back(ev + "=" + data);
  };
  EXPECT_EQ(api.Get(o.Url("/sse"), {}, true), "");
  EXPECT_EQ(events, (std::vector<std::string>{"one=1", "two=2a\n2b", "=3"}));
  events.clear();
  api.OnHTTPAPISSE = [&](TqirHTTPAPI_client&, const std::string& ev, const std::string&, bool& Cancel) {
    events.push_back(ev);
    // All three events are in the same body, yet cancelling in the first must keep the other two
    // from the handler.
    Cancel = true;
  };
  api.Post(o.Url("/sse"), "q", {}, nullptr, false, true);
  EXPECT_EQ(events, (std::vector<std::string>{"one"}));
}

}  // namespace
}  // namespace qir
