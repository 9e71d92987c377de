// The WebSocket+HTTP server component end to end: curl (HTTP/1.0, 1.1, plain
// and TLS) and python3-websockets on one port.
#include "websockets/server/qirWebSocket_Server_HTTP.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "testing/NetTestKit.h"
#include "websockets/core/websocket/qirWebSocket_Classes.h"
#include "testing/ServerTestKit.h"

namespace qir {
namespace {

using testkit::Shell;

// Echoes text messages; half a second after connecting (when told) it sends
// a plain HTTP request on the same port with urllib.
constexpr const char* kWsClient = R"(
import asyncio, ssl, sys, urllib.request
import websockets

async def main(url, ca):
    ctx = None
    if url.startswith('wss'):
        ctx = ssl.create_default_context(cafile=ca)
    async with websockets.connect(url, ssl=ctx) as ws:
        await ws.send('hello')
        print('echo:' + await asyncio.wait_for(ws.recv(), 10))
        http = url.replace('ws', 'http', 1).rsplit('/', 1)[0] + '/page'
        body = await asyncio.get_running_loop().run_in_executor(
            None, lambda: urllib.request.urlopen(http, context=ctx, timeout=10).read().decode())
        print('http:' + body)
        await ws.send('again')
        print('echo:' + await asyncio.wait_for(ws.recv(), 10))

asyncio.run(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None))
)";

// Sets up a server that is configured but not yet listening, so that a test can still change its
// settings before it calls Start(). The helpers then drive it from outside, through curl or Python
// processes.
class HTTPServerComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also skips the test body, but TearDown still runs, so it has to cope with a
    // server that was never activated.
    if (!testkit::HaveProgram("curl")) GTEST_SKIP() << "curl missing";
    server_.SetPort(0);  // any free port
    server_.Bindings() = {{"127.0.0.1", 0}};
    server_.SetKeepAlive(false);
    server_.SetSessionState(true);
    server_.SetAutoStartSession(true);
    server_.SetSessionTimeOut(900000);
    server_.SetNotifyEvents(TwsNotifyEvent::neNoSync);
    // The answer repeats path and version, which shows a test what request arrived: "/page" over
    // HTTP/1.1 gives "page /page HTTP/1.1".
    server_.SetOnCommandGet([](plat::ServerContext&, plat::HttpRequestInfo& rq, plat::HttpResponseInfo& rs) {
      rs.content_type = "text/plain";
      rs.content_text = "page " + rq.document + " " + rq.version;
    });
    server_.SetOnMessage([](const TqirWSConnectionPtr& c, const std::string& text) { c->WriteData(text); });
    // Errors can be reported from a connection's thread while the test reads the list, so both
    // sides take mu_, and the notify wakes WaitError.
    server_.SetOnError([this](const TqirWSConnectionPtr&, const std::string& e) {
      std::lock_guard g(mu_);
      errors_.push_back(e);
      cv_.notify_all();
    });
  }
  // The OnError handler uses mu_, cv_ and errors_, which are declared after server_ and so
  // destroyed before it. Stopping the server here, while they still exist, keeps a late error from
  // reaching them.
  void TearDown() override { server_.SetActive(false); }

  // Settings that must hold from the first connection go before this call. Url() is usable only
  // afterwards, as port_ is 0 until the listener has its port.
  void Start() {
    server_.SetActive(true);
    port_ = server_.ActiveBindings().at(0).port;
  }
  std::string Url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The -i puts status line and headers in front of the body, so one string can be searched for
  // all of them. Callers quote the URL themselves, and the time limit keeps a hanging server from
  // blocking the run.
  std::string Curl(const std::string& args) { return Shell("curl -s -i --max-time 20 " + args + " 2>&1"); }
  // Waits up to ten seconds for exactly this text. The predicate is tested before the first wait,
  // so an error recorded before the call counts too.
  bool WaitError(const std::string& e) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(10),
                        [&] { return std::find(errors_.begin(), errors_.end(), e) != errors_.end(); });
  }
  // An empty ca vanishes from the unquoted command line; the script then sees one argument and
  // uses no certificate file. The outer timeout ends a client that hangs.
  std::string WsClient(const std::string& url, const std::string& ca = "") {
    testkit::TempDir dir("wsclient");
    auto script = dir.Write("client.py", kWsClient);
    return Shell("timeout 30 /usr/bin/python3 " + script.string() + " " + url + " " + ca + " 2>&1");
  }

  TqirWebSocketHTTPServer server_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> errors_;
};

TEST_F(HTTPServerComponentTest, HttpAndWebSocketOnOnePort) {
  Start();
  // Keep-alive is off in SetUp, so both versions must be answered with "Connection: close". The
  // cookie comes from the automatically started session.
  for (const char* version : {"--http1.1", "--http1.0"}) {
    std::string r = Curl(std::string(version) + " '" + Url("http", "/index.html") + "'");
    EXPECT_NE(r.find("page /index.html"), std::string::npos) << r;
    EXPECT_NE(r.find("Connection: close"), std::string::npos) << r;
    EXPECT_NE(r.find("Set-Cookie: IDHTTPSESSIONID="), std::string::npos) << r;
  }
  if (!testkit::HavePythonModule("websockets")) GTEST_SKIP() << "python3-websockets missing";
  std::string out = WsClient(Url("ws", "/chat"));
  // The order of the three lines matters: the second echo comes after the plain HTTP request, so
  // the WebSocket was still served while the same port answered another connection.
  EXPECT_NE(out.find("echo:hello\nhttp:page /page HTTP/1.1\necho:again\n"), std::string::npos) << out;
}

TEST_F(HTTPServerComponentTest, KeepAliveServesLaterRequestsInTheEngine) {
  server_.SetKeepAlive(true);
  Start();
  // Both URLs go to one curl process, since only then can it reuse the connection. Its note about
  // the reuse is part of the -v output on standard error, hence the redirection.
  std::string r = Shell("curl -sv --max-time 20 '" + Url("http", "/a") + "' '" + Url("http", "/b") + "' 2>&1");
  EXPECT_NE(r.find("page /a"), std::string::npos) << r;
  EXPECT_NE(r.find("page /b"), std::string::npos) << r;
  EXPECT_NE(r.find("Re-using existing connection"), std::string::npos) << r;
}

TEST_F(HTTPServerComponentTest, TlsHttpAndWebSocket) {
  const auto& certs = plat::testkit::Certs::get();
  // TLS is configured before Start(), so that the listener's first connection already finds
  // certificate, key and version in place.
  server_.SSL = true;
  server_.SSLOptions.CertFile = certs.server_cert;
  server_.SSLOptions.KeyFile = certs.server_key;
  server_.SSLOptions.Version = TwsTLSVersions::tls1_3;
  Start();
  const std::string ca = "--cacert " + certs.ca + " ";
  for (const char* version : {"--http1.1", "--http1.0"}) {
    std::string r = Curl(ca + version + " '" + Url("https", "/secure") + "'");
    EXPECT_NE(r.find("page /secure"), std::string::npos) << r;
  }
  // A client capped at TLS 1.2 shares no version with this server. The handshake fails before any
  // HTTP, and curl writes "000" when it received no status.
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 20 --tls-max 1.2 " + ca + "'" +
                  Url("https", "/x") + "'"),
            "000");
  if (!testkit::HavePythonModule("websockets")) GTEST_SKIP() << "python3-websockets missing";
  std::string out = WsClient(Url("wss", "/chat"), certs.ca);
  EXPECT_NE(out.find("echo:hello\nhttp:page /page HTTP/1.1\necho:again\n"), std::string::npos) << out;
}

TEST_F(HTTPServerComponentTest, PipelineOnTheComponent) {
  server_.Authentication.Enabled = true;
  server_.Authentication.Basic.Enabled = true;
  // An entry is user=password, while curl's -u option below takes the same pair with a colon.
  server_.Authentication.AuthUsers = {"eva=pw"};
  Start();
  std::string refused = Curl("'" + Url("http", "/x") + "'");
  EXPECT_NE(refused.find("HTTP/1.1 401 Unauthorized"), std::string::npos) << refused;
  EXPECT_NE(refused.find("WWW-Authenticate: Basic realm=\"qirWebSockets 2025.5.0\""), std::string::npos);
  EXPECT_NE(Curl("-u eva:pw '" + Url("http", "/x") + "'").find("page /x"), std::string::npos);
  // Another scheme through OnUnknownAuthentication, then the Basic check.
  server_.SetOnUnknownAuthentication([](const TqirWSConnectionPtr& c, const std::string& type, const std::string& data,
                                        std::string& user, std::string& password, bool& authenticated) {
    // The handler fills in valid credentials in both cases and only the flag differs. The request
    // with "xyz" must still get 401, which shows that the name and password alone do not let it
    // through.
    authenticated = c != nullptr && type == "Token" && data == "abc";
    user = "eva";
    password = "pw";
  });
  EXPECT_NE(Curl("-H 'Authorization: Token abc' '" + Url("http", "/t") + "'").find("page /t"), std::string::npos);
  EXPECT_NE(Curl("-H 'Authorization: Token xyz' '" + Url("http", "/t") + "'").find(" 401 "), std::string::npos);

  // An upgrade that no scheme authenticates gets no reply at all.
  std::string upgrade = Shell(
      "curl -s -o /dev/null -w '%{http_code}' --max-time 20 -H 'Upgrade: websocket' -H 'Connection: Upgrade' "
      "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' -H 'Sec-WebSocket-Version: 13' '" +
      Url("http", "/chat") + "'");
  // The "000" says that curl saw the connection end without a status line. The reason shows up
  // only in OnError, possibly after curl has returned, so the next check waits for it.
  EXPECT_EQ(upgrade, "000");
  EXPECT_TRUE(WaitError("Authentication Denied"));
}

TEST_F(HTTPServerComponentTest, SessionEventsFireOnTheComponent) {
  // The handlers run on server threads and hold this mutex and the lists by reference. The server
  // is therefore stopped inside the test, before these locals go away.
  std::mutex m;
  std::vector<std::string> created, started, ended, invalid;
  auto note = [&m](std::vector<std::string>& list, const std::string& v) {
    std::lock_guard g(m);
    list.push_back(v);
  };
  // Returns a copy made under the lock, so the comparison works on a list that no handler can
  // change meanwhile.
  auto seen = [&m](const std::vector<std::string>& list) {
    std::lock_guard g(m);
    return list;
  };
  server_.SetOnCreateSession([&](plat::HttpRequestInfo& rq) {
    // The id is made from the path without its slash: "/a" gives "own-a", which the cookie and the
    // lists can then be checked against.
    auto s = std::make_shared<plat::HttpSession>("own-" + rq.document.substr(1), rq.remote_ip);
    note(created, s->id());
    return s;
  });
  server_.SetOnSessionStart([&](const plat::HttpSessionPtr& s) { note(started, s->id()); });
  server_.SetOnSessionEnd([&](const plat::HttpSessionPtr& s) { note(ended, s->id()); });
  server_.SetOnInvalidSession([&](plat::HttpRequestInfo& rq, plat::HttpResponseInfo& rs, bool& go_on) {
    // The cookie still holds the id the client sent, although no such session exists. Clearing
    // go_on keeps the request from OnCommandGet, so the 403 set here is the answer.
    note(invalid, rq.cookie(plat::kSessionCookieName));
    rs.response_no = 403;
    go_on = false;
  });
  Start();
  const std::string first = Curl("'" + Url("http", "/a") + "'");
  EXPECT_NE(first.find("IDHTTPSESSIONID=own-a"), std::string::npos) << first;
  EXPECT_EQ(seen(created), std::vector<std::string>{"own-a"});
  EXPECT_EQ(seen(started), std::vector<std::string>{"own-a"});
  // A known session passes; an unknown one is stopped by the handler.
  EXPECT_NE(Curl("-b IDHTTPSESSIONID=own-a '" + Url("http", "/b") + "'").find("page /b"), std::string::npos);
  // Still one creation: the request that sent the cookie of a live session was given that session
  // and not a new one.
  EXPECT_EQ(seen(created).size(), 1u);
  const std::string refused = Curl("-b IDHTTPSESSIONID=gone '" + Url("http", "/c") + "'");
  EXPECT_NE(refused.find("HTTP/1.1 403"), std::string::npos) << refused;
  EXPECT_EQ(seen(invalid), std::vector<std::string>{"gone"});
  // The session time-out of 900000 ms is 15 minutes, so nothing can have expired by now and the
  // end seen below comes from the stop.
  EXPECT_TRUE(seen(ended).empty());
  server_.SetActive(false);  // stopping ends every session
  EXPECT_EQ(seen(ended), std::vector<std::string>{"own-a"});
}

// A raw Python client on the port in argv[1]: upgrade_request(path) gives an
// upgrade request's bytes, read_head() the reply head.
constexpr const char* kPyUpgradeClient =
    "import socket,sys,time\n"
    "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
    "s.settimeout(10)\n"
    "def upgrade_request(path):\n"
    "    return (b'GET '+path+b' HTTP/1.1\\r\\nHost: x\\r\\nUpgrade: websocket\\r\\n'\n"
    "            b'Connection: Upgrade\\r\\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\n'\n"
    "            b'Sec-WebSocket-Version: 13\\r\\n\\r\\n')\n"
    "def read_head():\n"
    "    data=b''\n"
    "    while b'\\r\\n\\r\\n' not in data:\n"
    "        c=s.recv(4096)\n"
    "        if not c: break\n"
    "        data+=c\n"
    "    return data\n";

// The cuts fall at awkward places: the first piece is "GE", the second ends after the "U" of
// "Upgrade". The server has to keep each incomplete head and go on reading, without refusing it or
// taking it for another protocol.
TEST_F(HTTPServerComponentTest, UpgradeHeadSplitAcrossSlowSegments) {
  Start();
  testkit::TempDir dir("slowhead");
  // Pieces of one upgrade head 150 ms apart, far above the read time-out.
  auto script = dir.Write("slow.py", std::string(kPyUpgradeClient) +
                                         "req=upgrade_request(b'/chat')\n"
                                         "for a,b in ((0,2),(2,30),(30,len(req))):\n"
                                         "    s.sendall(req[a:b]); time.sleep(0.15)\n"
                                         "print(read_head().split(b'\\r\\n')[0].decode())\n");
  EXPECT_EQ(Shell("/usr/bin/python3 " + script.string() + " " + std::to_string(port_)),
            "HTTP/1.1 101 Switching Protocols\n");
}

// Each upgrade reply names the software as the option reads when the
// connection is accepted, also after the option changed.
TEST_F(HTTPServerComponentTest, UpgradeReplyNamesTheCurrentSoftware) {
  Start();
  testkit::TempDir dir("software");
  auto script = dir.Write("upgrade.py", std::string(kPyUpgradeClient) +
                                            "s.sendall(upgrade_request(b'/'))\n"
                                            "lines=read_head().decode().split('\\r\\n')\n"
                                            "print(lines[0]+'|'+','.join(l for l in lines if l.startswith('Server:')))\n");
  // Each call opens a new connection, which is what lets a changed option show in the next reply.
  const auto upgrade = [&] { return Shell("/usr/bin/python3 " + script.string() + " " + std::to_string(port_)); };
  EXPECT_EQ(upgrade(), "HTTP/1.1 101 Switching Protocols|Server: qirWebSockets 2025.5.0\n");
  server_.Options.Software = "Other/1.0";
  EXPECT_EQ(upgrade(), "HTTP/1.1 101 Switching Protocols|Server: Other/1.0\n");
  server_.Options.Software = "";
  // An empty name drops the whole Server line, so nothing follows the bar.
  EXPECT_EQ(upgrade(), "HTTP/1.1 101 Switching Protocols|\n");
}

TEST_F(HTTPServerComponentTest, SilentClientsAreDropped) {
  // Far below the client's own limit of 10 s, so an empty recv means that the server closed the
  // connection. If it stayed open, the client would fail with a time-out and print neither word.
  server_.FirstRequestTimeOut = 300;
  Start();
  testkit::TempDir dir("silent");
  auto script = dir.Write("silent.py",
                          "import socket,sys\n"
                          "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
                          "s.settimeout(10)\n"
                          "print('closed' if s.recv(10)==b'' else 'data')\n");
  EXPECT_EQ(Shell("/usr/bin/python3 " + script.string() + " " + std::to_string(port_)), "closed\n");
}

}  // namespace
}  // namespace qir
