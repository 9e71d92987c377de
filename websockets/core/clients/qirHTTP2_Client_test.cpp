// The HTTP/2 client against real peers: nghttpd (files, uploads, small
// windows, no header table, push) and a scripted python3-h2 server (GOAWAY,
// RST_STREAM, a first frame other than SETTINGS, redirects, 401, gzip, a
// stalled stream, dropped connections), and openssl s_server without ALPN.
#include "websockets/core/clients/qirHTTP2_Client.h"

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/MainThreadQueue.h"
#include "testing/H2TestPeers.h"
#include "testing/NetTestKit.h"
#include "testing/TempDir.h"

namespace qir {
namespace {

using h2test::H2Nghttpd;
using h2test::H2Scripted;
using plat::testkit::Certs;
using plat::testkit::wait_until;

// Fills n bytes from a 32-bit linear congruential generator, so equal arguments give equal bytes
// and a test can rebuild what it sent. Unsigned arithmetic wraps by definition. With n zero the
// loop does not run and the result is empty.
std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The added 1 keeps seed 0 from starting at state 0: Files passes the size as seed, so f0 starts
  // from 1.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // The top byte is used because the low bits of a generator modulo a power of two repeat after
    // very few steps.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Turns the outcome of f into text. A call that throws nothing gives "no error", so a comparison
// with an expected message fails instead of passing unnoticed. Anything not derived from
// std::exception goes through to the test.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Must run before the first request, since the connection is made with these settings.
// Verification is on against the test kit's own CA, so a TLS test also covers the certificate
// check. Callers can pass the server's tls flag straight through.
void UseTLS(TqirHTTP2CLient_Base& c, bool tls) {
  c.TLS = tls;
  c.TLSOptions.VerifyCertificate = true;
  c.TLSOptions.RootCertFile = Certs::get().ca;
}

// Collects the asynchronous answers of a client.
struct Answers {
  // Guards both vectors: the handlers fill them while the test thread waits. cv is notified for
  // answers and errors alike, and each wait checks its own count.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<TqirHTTP2RequestProperty, TqirHTTP2ResponseProperty>> responses;
  std::vector<std::string> errors;

  // Takes over both event handlers of the client. A test that sets OnHTTP2Response or
  // OnHTTP2Exception itself afterwards replaces the collection here.
  void Attach(TqirHTTP2CLient_Base& c) {
    c.OnHTTP2Response = [this](TqirHTTP2CLient_Base&, TqirHTTP2ConnectionClient&, const TqirHTTP2RequestProperty& q,
                               const TqirHTTP2ResponseProperty& r) {
      std::lock_guard g(mu);
      // Request and response arrive as const references and are copied, so the test can read them
      // after the event has returned.
      responses.emplace_back(q, r);
      cv.notify_all();
    };
    c.OnHTTP2Exception = [this](TqirHTTP2CLient_Base&, TqirHTTP2ConnectionClient*, const std::exception& e) {
      std::lock_guard g(mu);
      errors.push_back(e.what());
      cv.notify_all();
    };
  }
  // Returns false on timeout. It is satisfied as soon as n answers are there and says nothing
  // about surplus ones; tests that need an exact count sleep a little afterwards and then compare
  // the size.
  bool WaitResponses(size_t n, int ms = 10000) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return responses.size() >= n; });
  }
  bool WaitErrors(size_t n, int ms = 10000) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return errors.size() >= n; });
  }
  // Finds the first collected answer whose request URL ends with urlSuffix. A suffix of "/f1" does
  // not match a URL ending in "/f1m". The lock is taken here, so the caller must not hold mu
  // already.
  std::string Body(const std::string& urlSuffix) {
    std::lock_guard g(mu);
    for (auto& [q, r] : responses)
      if (q.URL.size() >= urlSuffix.size() &&
          q.URL.compare(q.URL.size() - urlSuffix.size(), urlSuffix.size(), urlSuffix) == 0)
        return r.Data;
    // A marker instead of an empty string, because an empty body is a valid answer for f0 and for
    // empty uploads.
    return "<none>";
  }
};

// ---- without a peer ----

TEST(HTTP2ClientHeaders, NamesLowerCaseAndConnectionFieldsLeftOut) {
  TqirHTTP2Request r;
  // This property has to come out as if-modified-since, while the next two belong to a single
  // HTTP/1.1 connection and HTTP/2 forbids them.
  r.LastModified = "Sat, 01 Jan 2000 00:00:00 GMT";
  r.Connection = "keep-alive";
  r.TransferEncoding = "chunked";
  // Three rules are mixed here: names go to lower case, connection fields are dropped, and Host is
  // dropped because :authority carries it. TE survives only with the value trailers, so "TE: gzip"
  // goes and "te: trailers" stays. A line without a colon is not a field and is skipped.
  r.CustomHeaders = {"X-Mixed-Case: Value",
                     "If-None-Match: \"e\"",
                     "Connection: close",
                     "Keep-Alive: 5",
                     "Transfer-Encoding: chunked",
                     "Upgrade: h2c",
                     "Proxy-Connection: x",
                     "Host: evil",
                     "TE: gzip",
                     "te: trailers",
                     "no colon"};
  // A body pointer, even to an empty string, is different from no body; here its 3 bytes produce
  // content-length: 3.
  const std::string body = "abc";
  const auto l = BuildHTTP2RequestHeaders(Th2Methods::h2mePost, "http", "/p?q", "h:8080", &r, &body);
  std::vector<std::string> got;
  for (const auto& f : l) got.push_back(f.FName + ": " + f.FValue);
  // The comparison includes the order. HTTP/2 requires the fields starting with a colon to come
  // before the ordinary ones, and the custom fields keep their given order at the end.
  const std::vector<std::string> want = {":method: POST",
                                         ":scheme: http",
                                         ":path: /p?q",
                                         ":authority: h:8080",
                                         "content-length: 3",
                                         "accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
                                         "accept-encoding: gzip, deflate",
                                         "if-modified-since: Sat, 01 Jan 2000 00:00:00 GMT",
                                         "user-agent: Mozilla/5.0 (qirWebSockets 2025.5.0)",
                                         "x-mixed-case: Value",
                                         "if-none-match: \"e\"",
                                         "te: trailers"};
  EXPECT_EQ(got, want);
}

TEST(HTTP2ClientHeaders, AuthorityCarriesOnlyANonDefaultPort) {
  // The default port depends on the scheme: 443 is left out with TLS and 80 without, so 80 with
  // TLS is written. An IPv6 address needs brackets to separate it from the port, and one that
  // already has them must not get a second pair.
  struct Case {
    const char* host;
    int port;
    bool tls;
    const char* want;
  } cases[] = {
      {"example.org", 443, true, "example.org"},   {"example.org", 80, true, "example.org:80"},
      {"example.org", 80, false, "example.org"},   {"example.org", 443, false, "example.org:443"},
      {"127.0.0.1", 8443, true, "127.0.0.1:8443"}, {"::1", 443, true, "[::1]"},
      {"::1", 8080, false, "[::1]:8080"},          {"[::1]", 8080, false, "[::1]:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(HTTP2Authority(c.host, c.port, c.tls), c.want) << c.host << " " << c.port;
}

TEST(HTTP2ClientInflate, BoundedAndChecked) {
  // Compresses s in one call. The bits argument selects the wrapping as zlib defines it: 15 gives
  // a zlib stream, 16 + 15 gives gzip and -15 gives raw deflate with no header.
  const auto gz = [](const std::string& s, int bits) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY);
    // compressBound covers the zlib wrapping; the extra 64 bytes leave room for the larger gzip
    // header and trailer, so the single Z_FINISH call can complete.
    std::string out(compressBound(s.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    z.avail_in = static_cast<uInt>(s.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Cuts the buffer to the bytes really produced; the zero bytes left at the end would otherwise
    // count as part of the body.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  };
  const std::string text = std::string(5000, 'a') + "end";
  // 4 MiB of zeros compress to a few kilobytes, so a check on the compressed size would not notice
  // them.
  const std::string zeros(4 << 20, '\0');
  // The limit is inclusive and counts decoded bytes: 4194304 zeros pass at 4 << 20 and fail at 1
  // << 20. A coding that is not decoded is copied without the limit, as "xyz" with limit 1 shows.
  // Input that ends before the compressed stream does is a failure, not a short result. Coding
  // names match in either letter case.
  struct Case {
    const char* name;
    std::string coding, body;
    uint64_t limit;
    bool ok;
    std::string out;
  } cases[] = {
      {"gzip", "gzip", gz(text, 16 + 15), 1 << 20, true, text},
      {"deflate as zlib", "deflate", gz(text, 15), 1 << 20, true, text},
      {"deflate raw", "Deflate", gz(text, -15), 1 << 20, true, text},
      {"identity copied", "br", "xyz", 1, true, "xyz"},
      {"bomb over the limit", "gzip", gz(zeros, 16 + 15), 1 << 20, false, ""},
      {"exactly the limit", "gzip", gz(zeros, 16 + 15), 4 << 20, true, zeros},
      {"not gzip", "gzip", "plain text", 1 << 20, false, ""},
      {"cut short", "gzip", gz(text, 16 + 15).substr(0, 20), 1 << 20, false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(InflateHTTP2Body(c.coding, c.body, c.limit, out), c.ok) << c.name;
    // The output is compared only on success; after a failure its content is left open.
    if (c.ok) {
      EXPECT_TRUE(out == c.out) << c.name;
    }
  }
}

TEST(HTTP2Client, NoServerRaisesCannotConnect) {
  TqirHTTP2CLient_Base c;
  c.TLS = false;
  // No server is started on this port, so the connect has to fail.
  const int port = h2test::FreePort();
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(
      ErrorOf([&] { c.Get("http://127.0.0.1:" + std::to_string(port) + "/"); }).rfind("Cannot connect to server.", 0),
      0u);
  // Queued: the failed connect is reported and the request waits for the next one.
  Answers a;
  a.Attach(c);
  c.GetAsync("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(a.WaitErrors(1));
  EXPECT_EQ(a.errors[0].rfind("Cannot connect to server.", 0), 0u) << a.errors[0];
  EXPECT_EQ(c.QueuedRequests(), 1u);
}

// ---- nghttpd ----

struct Files {
  TempDir dir{"h2files"};
  std::map<std::string, std::string> content;
  // Each size meets a different boundary: no DATA payload, a single byte, exactly the default
  // maximum frame of 16384 bytes, and 1 MiB, which exceeds the default window of 65535 and needs
  // window updates. The bytes written to disk are kept in content for comparison.
  Files() {
    for (auto [name, size] : {std::pair<const char*, size_t>{"f0", 0}, {"f1", 1}, {"f16k", 16384}, {"f1m", 1 << 20}})
      dir.Write(name, content[name] = Bytes(size, static_cast<unsigned>(size)));
  }
};

TEST(HTTP2ClientNghttpd, FilesByteExact) {
  Files files;
  // The same files go over TLS and plain connections, with the server's windows at 10 bits and
  // with its header table at size 0, so that field compression has to work without stored entries.
  const std::vector<std::vector<std::string>> servers = {
      {}, {"--no-tls"}, {"--no-tls", "-w", "10", "-W", "10"}, {"-w", "10", "-W", "10"}, {"--no-tls", "-c", "0"}};
  for (const auto& opts : servers) {
    H2Nghttpd srv(files.dir.path, opts);
    TqirHTTP2CLient_Base c;
    UseTLS(c, srv.tls);
    for (const auto& [name, data] : files.content) {
      const TqirHTTP2Response r = c.Send(Th2Methods::h2meGet, srv.URL("/" + name));
      EXPECT_EQ(r.Status(), 200) << name;
      // A plain boolean check, since EXPECT_EQ would print up to a megabyte of binary data on
      // failure; the size is enough to see a truncated body.
      EXPECT_TRUE(r.Content == data) << name << " " << r.Content.size() << " bytes";
    }
    // The same files asynchronously on the same connection.
    Answers a;
    // Attached after the synchronous calls have returned, so what is collected belongs to the
    // asynchronous requests below.
    a.Attach(c);
    for (const auto& [name, data] : files.content) c.GetAsync(srv.URL("/" + name));
    ASSERT_TRUE(a.WaitResponses(files.content.size()));
    for (const auto& [name, data] : files.content) EXPECT_TRUE(a.Body("/" + name) == data) << name;
    // An answered request must also have left the client's pending list.
    EXPECT_EQ(c.PendingRequests(), 0u);
  }
}

// Uploads test the other direction of flow control. With -w 10 the server grants 1023 bytes at a
// time, so a body of 1 MiB has to be stopped and resumed on window updates many times.
TEST(HTTP2ClientNghttpd, EchoUploadMethods) {
  TempDir dir("h2echo");
  for (const auto& opts : std::vector<std::vector<std::string>>{
           {"--echo-upload"}, {"--no-tls", "--echo-upload", "-w", "10", "-W", "10"}}) {
    H2Nghttpd srv(dir.path, opts);
    TqirHTTP2CLient_Base c;
    UseTLS(c, srv.tls);
    // nghttpd echoes POST and PUT; PATCH goes to the scripted server below.
    for (const auto m : {Th2Methods::h2mePost, Th2Methods::h2mePut})
      for (const size_t n : {size_t(0), size_t(1), size_t(16384), size_t(1) << 20}) {
        // The seed is shifted from the one Files uses, so an echoed body differs from a file of
        // the same size.
        const std::string body = Bytes(n, static_cast<unsigned>(n) + 7);
        const TqirHTTP2Response r = c.Send(m, srv.URL("/up"), &body);
        EXPECT_EQ(r.Status(), 200) << H2MethodText(m) << " " << n;
        EXPECT_TRUE(r.Content == body) << H2MethodText(m) << " " << n << " got " << r.Content.size();
      }
    // Asynchronous uploads too.
    Answers a;
    a.Attach(c);
    const std::string big = Bytes(1 << 20, 99);
    c.PostAsync(srv.URL("/a"), big);
    c.PutAsync(srv.URL("/b"), "put");
    c.PostAsync(srv.URL("/c"), "");
    ASSERT_TRUE(a.WaitResponses(3));
    EXPECT_TRUE(a.Body("/a") == big);
    EXPECT_EQ(a.Body("/b"), "put");
    EXPECT_EQ(a.Body("/c"), "");
  }
  H2Scripted peer("echo");
  TqirHTTP2CLient_Base c;
  c.TLS = false;
  for (const size_t n : {size_t(0), size_t(1), size_t(16384), size_t(1) << 20}) {
    const std::string body = Bytes(n, static_cast<unsigned>(n) + 3);
    const TqirHTTP2Response r = c.Send(Th2Methods::h2mePatch, peer.URL("/patch"), &body);
    // The method is read back from the peer's answer, which proves what was sent rather than what
    // was asked for.
    EXPECT_EQ(r.HeaderValue("x-method"), "PATCH");
    EXPECT_TRUE(r.Content == body) << n << " got " << r.Content.size();
  }
}

TEST(HTTP2ClientNghttpd, HundredAsyncGetsAnsweredOnceEach) {
  Files files;
  H2Nghttpd srv(files.dir.path, {"--no-tls"});
  TqirHTTP2CLient_Base c;
  UseTLS(c, false);
  Answers a;
  a.Attach(c);
  // GetAsync returns the request's ID. Collecting the IDs in a set makes repeats visible as a size
  // below 100.
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.insert(c.GetAsync(srv.URL("/f16k")));
  ASSERT_EQ(ids.size(), 100u);
  ASSERT_TRUE(a.WaitResponses(100));
  // WaitResponses returns at the hundredth answer; the pause gives a duplicate time to arrive
  // before the count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard g(a.mu);
  EXPECT_EQ(a.responses.size(), 100u);
  std::set<std::string> answered;
  for (auto& [q, r] : a.responses) {
    answered.insert(q.ID);
    EXPECT_TRUE(r.Data == files.content["f16k"]);
  }
  // With exactly 100 answers, equal sets mean that no ID was answered twice and none was left out.
  EXPECT_EQ(answered, ids);
  EXPECT_EQ(c.PendingRequests(), 0u);
  EXPECT_EQ(c.QueuedRequests(), 0u);
}

// Requests sent from the answers' events, with methods, paths and bodies
// changing from one to the next: each answer belongs to its own request
// (ID, URL, method, body), whatever the client made its records from.
TEST(HTTP2ClientNghttpd, RequestsSentFromTheAnswersAreEachTheirOwn) {
  Files files;
  H2Nghttpd srv(files.dir.path, {"--no-tls", "--echo-upload"});
  struct Case {
    Th2Methods method;
    std::string path;
    std::string body;  // sent by POST and PUT, echoed back
  };
  // Neighbouring entries differ in method, path or body length, so a value left over from the
  // previous request would show up in the next one.
  const std::vector<Case> cases = {
      {Th2Methods::h2mePost, "/up", Bytes(3000, 1)}, {Th2Methods::h2meGet, "/f1", ""},
      {Th2Methods::h2mePut, "/up", "put"},          {Th2Methods::h2meGet, "/f16k", ""},
      {Th2Methods::h2mePost, "/up", ""},            {Th2Methods::h2meGet, "/f0", ""},
  };
  // 300 requests pass through the 6 cases 50 times. Twenty are started at first and each answer
  // starts one more, so no more than 20 are open at once.
  constexpr size_t kTotal = 300, kInFlight = 20;
  TqirHTTP2CLient_Base c;
  UseTLS(c, false);
  std::mutex mu;
  std::condition_variable cv;
  // Holds only the open requests; an entry is removed when its answer arrives.
  std::map<std::string, size_t> asked;  // ID -> case
  std::vector<std::string> wrong;
  size_t sent = 0, answered = 0;
  std::function<void()> sendNext;  // under mu
  // The ID is known only once the call has returned, while the answer may already be on its way in
  // another thread. Holding mu over both the call and the store makes the handler wait until the
  // ID is recorded. It also means that the asynchronous calls must not raise the response event on
  // the calling thread, since mu is not recursive.
  sendNext = [&] {
    // The cases are taken in turn: the seventh request has sent at 6, and 6 % 6 gives case 0
    // again.
    const size_t k = sent++ % cases.size();
    const Case& q = cases[k];
    const std::string url = srv.URL(q.path);
    asked[q.method == Th2Methods::h2meGet ? c.GetAsync(url)
          : q.method == Th2Methods::h2mePost ? c.PostAsync(url, q.body)
                                              : c.PutAsync(url, q.body)] = k;
  };
  c.OnHTTP2Response = [&](TqirHTTP2CLient_Base&, TqirHTTP2ConnectionClient&, const TqirHTTP2RequestProperty& q,
                          const TqirHTTP2ResponseProperty& r) {
    std::lock_guard g(mu);
    const auto it = asked.find(q.ID);
    // Because answered IDs are erased, a second answer to the same request ends up here as well as
    // one nobody asked for.
    if (it == asked.end()) {
      wrong.push_back("unknown or repeated ID " + q.ID);
    } else {
      const Case& k = cases[it->second];
      const std::string& want = k.method == Th2Methods::h2meGet ? files.content[k.path.substr(1)] : k.body;
      if (q.Method != k.method || q.URL != srv.URL(k.path) || r.Status() != 200 || r.Data != want)
        wrong.push_back(q.URL + " as " + std::string(H2MethodText(q.Method)) + ": status " + std::to_string(r.Status()) + ", " +
                        std::to_string(r.Data.size()) + " bytes");
      asked.erase(it);
    }
    ++answered;
    // Sends from inside the response event, with mu still held as sendNext requires. This is the
    // reentrant use the test is about.
    if (sent < kTotal) sendNext();
    cv.notify_all();
  };
  {
    // The handler can run as soon as the first request is out; the lock keeps it off asked and
    // sent until the first batch is recorded.
    std::lock_guard g(mu);
    for (size_t i = 0; i < kInFlight; ++i) sendNext();
  }
  std::unique_lock l(mu);
  // Waits for equality, with the lock still held for the two checks that follow. On timeout the
  // message shows how many answers came.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return answered == kTotal; })) << answered;
  EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
  EXPECT_TRUE(asked.empty());
}

// Requests queued before the connection exist go out in one batch: never
// more streams than the server's limit, whenever its SETTINGS arrive (a
// stream above an acknowledged limit ends the whole connection).
TEST(HTTP2ClientNghttpd, QueuedBatchKeepsToTheServersConcurrency) {
  Files files;
  for (const std::string tls : {"--no-tls", ""}) {
    // Whether the server's SETTINGS arrive before or after the first batch depends on timing, so
    // the run is repeated with a new server and client.
    for (int round = 0; round < 5; ++round) {
      // With 3 streams at a time, 30 requests need at least ten turns, so the client has to hold
      // most of them back and release them as streams close.
      std::vector<std::string> opts = {"-m", "3"};
      if (!tls.empty()) opts.push_back(tls);
      H2Nghttpd srv(files.dir.path, opts);
      TqirHTTP2CLient_Base c;
      UseTLS(c, srv.tls);
      Answers a;
      a.Attach(c);
      std::set<std::string> ids;
      for (int i = 0; i < 30; ++i) ids.insert(c.GetAsync(srv.URL("/f16k")));
      ASSERT_TRUE(a.WaitResponses(30)) << a.responses.size() << " errors " << testing::PrintToString(a.errors);
      std::lock_guard g(a.mu);
      std::set<std::string> answered;
      for (auto& [q, r] : a.responses) answered.insert(q.ID);
      EXPECT_EQ(answered, ids);
      // A request that failed once and was sent again could still be answered, so the reported
      // errors are checked as well.
      EXPECT_TRUE(a.errors.empty()) << testing::PrintToString(a.errors);
    }
  }
}

TEST(HTTP2ClientNghttpd, PushPromiseEventAndCancel) {
  Files files;
  for (const bool cancel : {false, true}) {
    // A request for /f1 makes the server push /f16k too. The -v option makes it log frames, which
    // the cancelled case searches below.
    H2Nghttpd srv(files.dir.path, {"--no-tls", "-v", "--push=/f1=/f16k"});
    TqirHTTP2CLient_Base c;
    UseTLS(c, false);
    Answers a;
    a.Attach(c);
    std::atomic<int> promises{0};
    std::string promised;
    c.OnHTTP2PushPromise = [&](TqirHTTP2CLient_Base&, TqirHTTP2ConnectionClient&, const TqirHTTP2_Frame_PushPromise& f,
                               bool& Cancel) {
      for (const auto& h : f.FHeaders)
        if (h.FName == ":path") promised = h.FValue;
      // An output parameter: setting it to true makes the client refuse the promised stream.
      Cancel = cancel;
      ++promises;
    };
    c.GetAsync(srv.URL("/f1"));
    // An accepted push is delivered as a second response; a refused one leaves only the answer to
    // /f1.
    ASSERT_TRUE(a.WaitResponses(cancel ? 1 : 2)) << cancel;
    // Gives a refused push time to turn up wrongly as a response, and the server time to log the
    // reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(promises.load(), 1);
    EXPECT_EQ(promised, "/f16k");
    std::lock_guard g(a.mu);
    ASSERT_EQ(a.responses.size(), cancel ? 1u : 2u);
    if (!cancel) {
      // The two answers may arrive in either order. The pushed one is told apart by its URL, which
      // is the bare path from the promise and not a full URL.
      const auto& pushed = a.responses[0].first.URL == "/f16k" ? a.responses[0] : a.responses[1];
      EXPECT_EQ(pushed.first.URL, "/f16k");
      EXPECT_TRUE(pushed.second.Data == files.content["f16k"]);
      EXPECT_FALSE(pushed.second.PushPromise.empty());
    } else {
      EXPECT_NE(srv.Output().find("RST_STREAM"), std::string::npos);
      EXPECT_NE(srv.Output().find("error_code=REFUSED_STREAM"), std::string::npos);
    }
  }
}

TEST(HTTP2ClientNghttpd, FragmentsConnectAndDisconnectEvents) {
  Files files;
  H2Nghttpd srv(files.dir.path, {"--no-tls"});
  TqirHTTP2CLient_Base c;
  UseTLS(c, false);
  // Fragments come in addition to the complete response: the test expects the joined pieces and
  // the final body both to equal the file.
  c.HTTP2Options.FragmentedData = Th2FragmentedData::h2fdAll;
  Answers a;
  a.Attach(c);
  std::mutex mu;
  std::string joined;
  size_t pieces = 0;
  std::atomic<int> connects{0}, disconnects{0};
  c.OnHTTP2ResponseFragment = [&](TqirHTTP2CLient_Base&, TqirHTTP2ConnectionClient&, const TqirHTTP2RequestProperty& q,
                                  const TqirHTTP2ResponseFragmentProperty& f) {
    std::lock_guard g(mu);
    EXPECT_EQ(q.URL, srv.URL("/f1m"));
    // Appending in order of arrival is enough, since DATA frames of one stream keep their order.
    joined += f.Bytes;
    ++pieces;
  };
  c.OnHTTP2Connect = [&](TqirHTTP2CLient_Base&, TqirHTTP2ConnectionClient&) { ++connects; };
  c.OnHTTP2Disconnect = [&](TqirHTTP2CLient_Base&, TqirHTTP2ConnectionClient&) { ++disconnects; };
  c.GetAsync(srv.URL("/f1m"));
  ASSERT_TRUE(a.WaitResponses(1));
  EXPECT_TRUE(a.Body("/f1m") == files.content["f1m"]);
  {
    std::lock_guard g(mu);
    EXPECT_TRUE(joined == files.content["f1m"]);
    EXPECT_GT(pieces, 1u);
  }
  EXPECT_EQ(connects.load(), 1);
  c.Disconnect(5000);
  // The event is waited for, so the test does not depend on its being raised before Disconnect
  // returns.
  EXPECT_TRUE(wait_until([&] { return disconnects.load() == 1; }));
}

TEST(HTTP2ClientNghttpd, EventsOnTheMainThreadQueue) {
  Files files;
  H2Nghttpd srv(files.dir.path, {"--no-tls"});
  TqirHTTP2CLient_Base c;
  UseTLS(c, false);
  // Events are now queued for the main thread and run only while it pumps the queue, which is why
  // the variables below need no lock.
  c.SetNotifyEvents(TwsNotifyEvent::neAsynchronous);
  std::thread::id on;
  std::string body;
  c.OnHTTP2Response = [&](TqirHTTP2CLient_Base&, TqirHTTP2ConnectionClient&, const TqirHTTP2RequestProperty&,
                          const TqirHTTP2ResponseProperty& r) {
    on = std::this_thread::get_id();
    body = r.Data;
  };
  c.GetAsync(srv.URL("/f16k"));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A non-empty body is the sign that the event ran, so the file must not be f0. The deadline ends
  // the loop if no answer comes; on then keeps its default value and the check after the loop
  // fails.
  while (body.empty() && std::chrono::steady_clock::now() < end)
    plat::MainThreadQueue::main().pump(std::chrono::milliseconds(50));
  EXPECT_EQ(on, std::this_thread::get_id());
  EXPECT_TRUE(body == files.content["f16k"]);
}

TEST(HTTP2ClientNghttpd, ConcurrentSynchronousCallsGetTheirOwnAnswers) {
  Files files;
  H2Nghttpd srv(files.dir.path, {});
  TqirHTTP2CLient_Base c;
  UseTLS(c, true);
  // Opens the connection before the threads start, so they share it instead of racing to connect.
  c.Get(srv.URL("/f1"));  // connected first
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  const std::vector<std::string> names = {"f0", "f1", "f16k", "f1m"};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // The thread number shifts the starting point: thread 0 begins with f0 and thread 1 with
        // f1. Calls running at the same time therefore mostly expect different bodies, and a
        // swapped answer is counted as wrong.
        const std::string& n = names[(t + i) % names.size()];
        if (c.Get(srv.URL("/" + n)) != files.content[n]) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(HTTP2ClientOpenSSL, ServerWithoutALPNIsRefused) {
  const int port = h2test::FreePort();
  plat::testkit::Process srv({"openssl", "s_server", "-accept", std::to_string(port), "-cert", Certs::get().server_cert,
                              "-key", Certs::get().server_key, "-www"});
  // The process needs a moment to listen; without this wait the client could fail with a connect
  // error instead of the ALPN one.
  ASSERT_TRUE(wait_until([&] { return h2test::Accepts(port); }));
  TqirHTTP2CLient_Base c;
  UseTLS(c, true);
  const std::string e = ErrorOf([&] { c.Get("https://127.0.0.1:" + std::to_string(port) + "/"); });
  EXPECT_NE(e.find("ALPN h2 is not supported."), std::string::npos) << e;
  // The TLS handshake alone must not leave a usable connection behind.
  EXPECT_EQ(c.HTTP2Connection(), nullptr);
}

// ---- the scripted server ----

TEST(HTTP2ClientScripted, FieldsAsSent) {
  H2Scripted peer("headers");
  ASSERT_GT(peer.port, 0);
  TqirHTTP2CLient_Base c;
  c.TLS = false;
  c.Request.CustomHeaders = {"If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT", "X-Mixed: 1", "Connection: close",
                             "Transfer-Encoding: chunked", "Host: evil.example"};
  std::vector<std::string> seen;
  // The handler gets the field list before it is sent and may change it. What it adds passes
  // through the same rules as custom fields: the X- name goes out in lower case and Upgrade is
  // removed.
  c.OnHTTP2BeforeRequest = [&](TqirHTTP2CLient_Base&, TqirHTTP2ConnectionClient&, std::vector<std::string>& h) {
    // Copied before the additions, so it shows what the client itself had prepared.
    seen = h;
    h.push_back("X-Added-By-Handler: yes");
    h.push_back("Upgrade: websocket");
  };
  EXPECT_EQ(c.Get(peer.URL("/headers")), "ok");
  ASSERT_TRUE(peer.WaitLines("HEADERS ", 1));
  const std::string line = peer.Lines("HEADERS ")[0];
  EXPECT_NE(line.find("[\":scheme\", \"http\"]"), std::string::npos) << line;
  EXPECT_NE(line.find("[\":authority\", \"127.0.0.1:" + std::to_string(peer.port) + "\"]"), std::string::npos);
  EXPECT_NE(line.find("[\"if-modified-since\", "), std::string::npos);
  EXPECT_NE(line.find("[\"x-mixed\", \"1\"]"), std::string::npos);
  EXPECT_NE(line.find("[\"x-added-by-handler\", \"yes\"]"), std::string::npos);
  // The quote after host ties the search to the end of a quoted string, as in a field name.
  // "If-Modified" in capitals checks that no copy in the original letter case was sent beside the
  // lower-case one.
  for (const char* gone : {"connection", "transfer-encoding", "host\"", "upgrade", "If-Modified"})
    EXPECT_EQ(line.find(gone), std::string::npos) << gone << " in " << line;
  EXPECT_FALSE(seen.empty());
}

TEST(HTTP2ClientScripted, ConnectionWindowTakesAtLeastTheStreamWindow) {
  // The peer's view of our windows when the request arrives: a stream window
  // above the default raises the connection's too; a smaller one leaves the
  // connection at the default.
  struct Case {
    uint32_t streamWindow;
    const char* expected;
  };
  // SETTINGS change only stream windows; the connection starts at 65535 and grows by
  // WINDOW_UPDATE. For 1048575 the increment is 1048575 - 65535 = 983040. The last case is the
  // largest window HTTP/2 allows, so adding the full value instead of the difference would
  // overflow it.
  for (const Case& k : {Case{65535, "connection 65535 stream 65535"},
                        Case{(1u << 20) - 1, "connection 1048575 stream 1048575"},
                        Case{16384, "connection 65535 stream 16384"},
                        Case{2147483647, "connection 2147483647 stream 2147483647"}}) {
    H2Scripted peer("window");
    ASSERT_GT(peer.port, 0);
    TqirHTTP2CLient_Base c;
    c.TLS = false;
    // Set before the first request, because the peer learns it from the SETTINGS sent on
    // connecting.
    c.Settings.InitialWindowSize = k.streamWindow;
    EXPECT_EQ(c.Get(peer.URL("/w")), k.expected) << k.streamWindow;
  }
}

TEST(HTTP2ClientScripted, GoAwayLetsEarlierStreamsFinishAndRetriesTheRest) {
  H2Scripted peer("goaway");
  TqirHTTP2CLient_Base c;
  c.TLS = false;
  Answers a;
  a.Attach(c);
  std::atomic<int> goaways{0};
  uint32_t last = 0;
  c.OnHTTP2GoAway = [&](TqirHTTP2CLient_Base&, TqirHTTP2ConnectionClient&, const TqirHTTP2GoAwayProperty& p) {
    // Written before the atomic counter is raised and read after the counter has been loaded, so
    // the test thread sees the value.
    last = p.LastStreamId;
    ++goaways;
  };
  // Client streams have odd numbers, so these four become streams 1, 3, 5 and 7. A last stream ID
  // of 3 then covers /a and /b and leaves /c and /d to be sent again.
  for (const char* p : {"/a", "/b", "/c", "/d"}) c.GetAsync(peer.URL(p));
  ASSERT_TRUE(a.WaitResponses(4, 15000)) << testing::PrintToString(peer.Lines("")) << a.responses.size() << " errors "
                                         << testing::PrintToString(a.errors);
  // Leaves time for a second GOAWAY event or a repeated answer to appear before the counts are
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(goaways.load(), 1);
  EXPECT_EQ(last, 3u);
  for (const char* p : {"/a", "/b", "/c", "/d"}) EXPECT_EQ(a.Body(p), p);
  {
    std::lock_guard g(a.mu);
    EXPECT_EQ(a.responses.size(), 4u);  // each once
  }
  // /a and /b were processed on the first connection only; /c and /d
  // counted as never processed and went again on a second one.
  std::map<std::string, std::vector<std::string>> byPath;
  // The peer's record names the connection first and then the stream, so grouping the connection
  // numbers by path shows where each request went and how often.
  for (const auto& l : peer.Lines("REQ ")) {
    std::istringstream in(l);
    std::string tag, conn, stream, method, path;
    in >> tag >> conn >> stream >> method >> path;
    byPath[path].push_back(conn);
  }
  EXPECT_EQ(byPath["/a"], std::vector<std::string>{"1"});
  EXPECT_EQ(byPath["/b"], std::vector<std::string>{"1"});
  EXPECT_EQ(byPath["/c"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(byPath["/d"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(c.PendingRequests(), 0u);
}

TEST(HTTP2ClientScripted, RSTStream) {
  H2Scripted peer("rst");
  TqirHTTP2CLient_Base c;
  c.TLS = false;
  // The reset reaches a synchronous caller as an exception that names the HTTP/2 error code.
  EXPECT_EQ(ErrorOf([&] { c.Get(peer.URL("/reset")); }), "Stream reset by the server: INTERNAL_ERROR.");
  EXPECT_EQ(c.Get(peer.URL("/ok")), "fine");  // the connection goes on
  Answers a;
  a.Attach(c);
  std::vector<uint32_t> codes;
  // Set after the synchronous reset above, so codes holds only the asynchronous one.
  c.OnHTTP2RSTStream = [&](TqirHTTP2CLient_Base&, TqirHTTP2ConnectionClient&, const TqirHTTP2RSTStreamProperty& p) {
    codes.push_back(p.ErrorCode);
  };
  c.GetAsync(peer.URL("/reset"));
  ASSERT_TRUE(a.WaitErrors(1));
  // 2 is the code HTTP/2 assigns to INTERNAL_ERROR, the name the synchronous message carried.
  EXPECT_EQ(codes, std::vector<uint32_t>{2});
  EXPECT_EQ(c.PendingRequests(), 0u);
}

TEST(HTTP2ClientScripted, FirstFrameNotSettingsEndsWithGoAway) {
  H2Scripted peer("ping-first");
  TqirHTTP2CLient_Base c;
  c.TLS = false;
  c.ResponseTimeout = 3000;
  Answers a;
  a.Attach(c);
  const std::string e = ErrorOf([&] { c.Get(peer.URL("/")); });
  // The waiting caller learns only that the connection was lost; the actual reason goes to the
  // exception event, checked at the end. It is also not the timeout message, so the call ended
  // because of the loss and not after the 3000 ms.
  EXPECT_EQ(e, "Connection lost before the response.");
  ASSERT_TRUE(peer.WaitLines("CLOSED ", 1));
  EXPECT_EQ(peer.Lines("GOAWAY "), std::vector<std::string>{"GOAWAY 1 1"});
  ASSERT_TRUE(a.WaitErrors(1));
  EXPECT_EQ(a.errors[0], "First frame received must be settings.");
}

TEST(HTTP2ClientScripted, Redirects) {
  H2Scripted peer("redirect");
  TqirHTTP2CLient_Base c;
  c.TLS = false;
  // A status of 0 marks a case that must throw, with the expected message in bodyOrError. The
  // limit counts redirects, not requests: /r10 needs ten to reach /r0 and passes, /r11 needs one
  // more and fails.
  struct Case {
    const char* path;
    int status;
    std::string bodyOrError;
  } cases[] = {
      {"/r3", 200, "done /r0"},
      {"/r10", 200, "done /r0"},
      {"/abs", 200, "done /r0"},
      {"/r11", 0, "Too many redirects (more than 10)."},
      {"/loop", 0, "Too many redirects (more than 10)."},
      {"/other", 302, "moved"},  // another authority: returned, never sent here as a path
  };
  for (const auto& k : cases) {
    if (k.status == 0) {
      EXPECT_EQ(ErrorOf([&] { c.Get(peer.URL(k.path)); }), k.bodyOrError) << k.path;
      continue;
    }
    const TqirHTTP2Response r = c.Send(Th2Methods::h2meGet, peer.URL(k.path));
    EXPECT_EQ(r.Status(), k.status) << k.path;
    EXPECT_EQ(r.Content, k.bodyOrError) << k.path;
  }
  size_t loops = 0, strays = 0;
  for (const auto& l : peer.Lines("REQ ")) {
    // The blanks around the path make it match as a whole word. The comparison adds 0 or 1.
    loops += l.find(" /loop ") != std::string::npos;
    strays += l.find(" /x ") != std::string::npos;
  }
  EXPECT_EQ(loops, 11u);  // the request and 10 redirects
  EXPECT_EQ(strays, 0u);
}

TEST(HTTP2ClientScripted, UnauthorizedRetriedOnceWithMethodAndBody) {
  H2Scripted peer("auth");
  // authSent is what the peer must have recorded on the second request. The last case supplies a
  // wrong password, so the retry is refused as well and its 401 becomes the final answer.
  struct Case {
    Th2Methods method;
    const char* path;
    std::string user, password, token;
    int status;
    std::string body;
    std::string authSent;
  } cases[] = {
      {Th2Methods::h2mePost, "/basic", "u", "p", "", 200, "POST hello", "Basic_dTpw"},
      {Th2Methods::h2mePut, "/bearer", "", "", "tok", 200, "PUT hello", "Bearer_tok"},
      {Th2Methods::h2mePatch, "/basic", "u", "wrong", "", 401, "no", "Basic_dTp3cm9uZw=="},
  };
  for (const auto& k : cases) {
    TqirHTTP2CLient_Base c;
    c.TLS = false;
    Answers a;
    a.Attach(c);
    std::vector<std::string> types;
    // Called when the server demands authorization. The client builds the field from whichever of
    // user, password and token the handler fills in.
    c.OnHTTP2Authorization = [&](TqirHTTP2CLient_Base&, TqirHTTP2ConnectionClient&, const std::string& type,
                                 const std::string& data, std::string& user, std::string& pass, std::string& token,
                                 bool&) {
      types.push_back(type + " " + data);
      user = k.user;
      pass = k.password;
      token = k.token;
    };
    // The cases share one peer, so its record already holds earlier requests; this index marks
    // where the new ones begin.
    const size_t before = peer.Lines("REQ ").size();
    const std::string body = "hello";
    c.DoRequestAsync(k.method, peer.URL(k.path), &body);
    ASSERT_TRUE(a.WaitResponses(1)) << k.path;
    // A third attempt, or a second answer, would show up during this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(a.responses.size(), 1u);
    EXPECT_EQ(a.responses[0].second.Status(), k.status) << k.path;
    EXPECT_EQ(a.responses[0].second.Data, k.body) << k.path;
    EXPECT_EQ(types.size(), 1u);
    const auto reqs = peer.Lines("REQ ");
    // Exactly two requests: the first with "-" for no authorization, the second with the
    // credentials. Both must show the same method and the 5 bytes of "hello", so the body has to
    // be kept for the retry.
    ASSERT_EQ(reqs.size() - before, 2u);
    const std::string m(H2MethodText(k.method));
    EXPECT_NE(reqs[before].find(" " + m + " " + k.path + " - 5"), std::string::npos) << reqs[before];
    EXPECT_NE(reqs[before + 1].find(" " + m + " " + k.path + " " + k.authSent + " 5"), std::string::npos)
        << reqs[before + 1];
  }
}

// A token source that answers at once from its Start.
class FixedToken : public TqirHTTPComponentClientAuthToken_Base {
 public:
  std::atomic<int> starts{0};
  void Start() override {
    ++starts;
    // The token is delivered before Start returns, so the client must be ready to receive it
    // inside its own call.
    DoAuthToken("Bearer", "tok", "");
  }
};

TEST(HTTP2ClientScripted, TokenFromAnAttachedComponent) {
  H2Scripted peer("auth");
  FixedToken token;
  TqirHTTPClient c;
  c.TLS = false;
  // The client is given a pointer only. The token is declared before the client and therefore
  // outlives it.
  c.Authentication.Token.JWT = &token;
  std::vector<std::string> told;
  c.OnAuthToken = [&](TqirHTTPClient&, const std::string& type, const std::string& t) {
    told.push_back(type + " " + t);
  };
  // An older authorization field in different letter case stays set for both requests, which must
  // still succeed with the component's token.
  c.Request.CustomHeaders = {"AUTHORIZATION: old"};
  EXPECT_EQ(c.Put(peer.URL("/bearer"), "x"), "PUT x");
  EXPECT_EQ(c.Put(peer.URL("/bearer"), "y"), "PUT y");
  EXPECT_EQ(token.starts.load(), 1);  // held between requests
  EXPECT_EQ(told, std::vector<std::string>{"Bearer tok"});
}

TEST(HTTP2ClientScripted, ContentEncodingInflatedWithinBound) {
  H2Scripted peer("gzip");
  TqirHTTP2CLient_Base c;
  c.TLS = false;
  // Bounds the decoded size at 1048576 bytes, the number the error message for /bomb repeats.
  c.MaxInflatedSize = 1 << 20;
  Answers a;
  a.Attach(c);
  c.GetAsync(peer.URL("/gz"));
  c.GetAsync(peer.URL("/deflate"));
  c.GetAsync(peer.URL("/bomb"));
  c.GetAsync(peer.URL("/broken"));
  c.GetAsync(peer.URL("/plain"));
  ASSERT_TRUE(a.WaitResponses(3));
  // Three bodies decode and two fail, and a failed one produces an error in place of a response.
  // Both counts are needed to know that the five requests are finished.
  ASSERT_TRUE(a.WaitErrors(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string hello;
  for (int i = 0; i < 1000; ++i) hello += "hello ";
  std::string abc;
  for (int i = 0; i < 500; ++i) abc += "abc";
  EXPECT_EQ(a.Body("/gz"), hello);
  EXPECT_EQ(a.Body("/deflate"), abc);
  EXPECT_EQ(a.Body("/plain"), "plain");
  EXPECT_EQ(a.Body("/bomb"), "<none>");
  // Taken only now, because Body locks the same mutex and calling it under this lock would block
  // for good.
  std::lock_guard g(a.mu);
  EXPECT_EQ(a.responses.size(), 3u);
  ASSERT_EQ(a.errors.size(), 2u);
  // Each failure says why: the bomb passes the bound, the broken body is corrupt.
  const std::string both = a.errors[0] + "\n" + a.errors[1];
  EXPECT_NE(both.find("decodes to more than 1048576 bytes (" + peer.URL("/bomb")), std::string::npos) << both;
  EXPECT_NE(both.find(peer.URL("/broken")), std::string::npos) << both;
  EXPECT_TRUE(c.HTTP2Connection() != nullptr);  // the stream failed, not the connection
}

TEST(HTTP2ClientScripted, StalledStreamTimesOutAndIsCancelled) {
  H2Scripted peer("stall");
  TqirHTTP2CLient_Base c;
  c.TLS = false;
  // Short enough to keep the test quick; the value reappears in the expected message.
  c.ResponseTimeout = 500;
  EXPECT_EQ(ErrorOf([&] { c.Get(peer.URL("/stall")); }), "No complete response within 500 ms.");
  ASSERT_TRUE(peer.WaitLines("RST ", 1));
  EXPECT_EQ(peer.Lines("RST ")[0], "RST 1 1 8");  // CANCEL on the stalled stream
  // Only the stalled stream was given up: the client has to answer a further request normally.
  EXPECT_EQ(c.Get(peer.URL("/quick")), "quick");
}

TEST(HTTP2ClientScripted, DroppedConnectionRetriesPendingRequests) {
  // With a handler that asks to reconnect, each request is sent once and retried twice, 1 + 2 = 3
  // times, then reported as dropped, which gives two errors for two requests. Without a handler
  // nothing is sent again and no such error appears.
  struct Case {
    bool handler;  // answers reconnect, keep
    size_t sendsEach;
    size_t droppedErrors;
  } cases[] = {{true, 3, 2}, {false, 1, 0}};
  for (const auto& k : cases) {
    H2Scripted peer("drop");
    TqirHTTP2CLient_Base c;
    c.TLS = false;
    c.RequestMaxRetries = 2;
    Answers a;
    a.Attach(c);
    std::atomic<int> pendingEvents{0};
    if (k.handler)
      c.OnHTTP2PendingRequests = [&](TqirHTTP2CLient_Base&, TqirHTTP2ConnectionClient&, bool& reconnect, bool& clear) {
        ++pendingEvents;
        // reconnect asks for a new connection, and clear set to false keeps the pending requests
        // so that they go out on it.
        reconnect = true;
        clear = false;
      };
    c.GetAsync(peer.URL("/p1"));
    c.GetAsync(peer.URL("/p2"));
    ASSERT_TRUE(peer.WaitLines("REQ ", 2 * k.sendsEach));
    if (k.droppedErrors) {
      ASSERT_TRUE(a.WaitErrors(k.droppedErrors));
    }
    // A request waiting to be sent again may be in either list, so both must be empty before it
    // counts as given up.
    ASSERT_TRUE(wait_until([&] { return c.PendingRequests() == 0 && c.QueuedRequests() == 0; }));
    // One retry too many would reach the peer during this pause and spoil the counts below.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    size_t p1 = 0, p2 = 0;
    for (const auto& l : peer.Lines("REQ ")) {
      p1 += l.find(" /p1 ") != std::string::npos;
      p2 += l.find(" /p2 ") != std::string::npos;
    }
    EXPECT_EQ(p1, k.sendsEach);
    EXPECT_EQ(p2, k.sendsEach);
    std::lock_guard g(a.mu);
    size_t dropped = 0;
    for (const auto& e : a.errors) dropped += e.find("dropped after 2 retries") != std::string::npos;
    EXPECT_EQ(dropped, k.droppedErrors);
    EXPECT_TRUE(a.responses.empty());
  }
}

TEST(HTTP2ClientScripted, ConcurrentSynchronousCallsOnOneConnection) {
  H2Scripted peer("slow");
  TqirHTTP2CLient_Base c;
  c.TLS = false;
  // Makes the connection first, so that the two calls below meet on it rather than while
  // connecting.
  c.Get(peer.URL("/warm"));
  std::string slow, fast;
  std::thread t([&] { slow = c.Get(peer.URL("/slow")); });
  // Gives the slow request time to go out first, so the fast one is sent while the other is still
  // open.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fast = c.Get(peer.URL("/fast"));
  // slow is written by the other thread and may be read only after the join.
  t.join();
  EXPECT_EQ(slow, "slow body");
  EXPECT_EQ(fast, "fast /fast");
}

}  // namespace
}  // namespace qir
