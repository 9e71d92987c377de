/*
 * Runs the WebSocket server inside the test process on loopback ports and talks to it over plain
 * sockets, so that exact bytes, closes and events can be checked. TestServer echoes text messages
 * and records errors, connects and disconnects, while Peer sends handmade requests and gathers
 * what comes back. A test sets its options and handlers, activates the server and then asks for
 * the bound port, since the port is chosen at activation. Events arrive on the server's threads,
 * so shared records sit behind a mutex or in atomics and the tests poll for them. Some tests need
 * no socket and call option, context or connection objects directly.
 */
#include "websockets/server/qirWebSocket_Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/server/qirWebSocket_Server_TLS.h"

namespace qir {
namespace {

using namespace std::chrono_literals;

// The condition is tested before the deadline, so it runs at least once even with a limit of 0. It
// runs on the calling thread and has to take any lock its data needs.
bool WaitUntil(const std::function<bool()>& done, int ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A blocking test peer on a plain socket.
class Peer {
 public:
  explicit Peer(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is kept, not asserted, so a test can tell a failed connect from a connection that
    // was accepted and then dropped.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Peer() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a SIGPIPE
  // that would end the test process.
  void Send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
  // Reads until `until` appears, the peer closes, or the time passes.
  std::string ReadUntil(const std::string& until, int ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Earlier input stays in the buffer and is searched too, so text that has already arrived
    // returns at once. An empty search text reads until the close or the deadline.
    while (until.empty() || in_.find(until) == std::string::npos) {
      // The remaining time is worked out anew on each round, so ms limits the whole call and not
      // each wait.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result an error such as a reset. Both count as
      // closed, because a server that drops unread input may cause either.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      in_.append(buf, static_cast<size_t>(n));
    }
    return in_;
  }
  // True when the server closes within ms.
  bool Closed(int ms = 10000) {
    // Searches for a marker the replies do not contain, so reading goes on until the peer closes
    // or the time is up. Whatever arrives meanwhile stays available through In().
    ReadUntil("\x01never\x02", ms);
    return closed_;
  }
  std::string& In() { return in_; }
  // A masked client frame.
  void Frame(uint8_t opcode, const std::string& payload) {
    std::string f;
    // The high bit marks a final frame. Frame(0x1, "hi") sends 81 82, four zero bytes and "hi",
    // and the echo comes back unmasked as 81 02 and "hi".
    f += static_cast<char>(0x80 | opcode);
    // The high bit announces a mask, which clients must use. The other seven bits hold lengths up
    // to 125, since 126 and 127 announce a longer length field.
    f += static_cast<char>(0x80 | payload.size());  // short payloads only
    f += std::string(4, '\0');                      // zero mask
    f += payload;
    Send(f);
  }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string in_;
};

// The extra text must consist of whole header lines, each with its own line end, because the blank
// line that closes the head follows it directly.
std::string Upgrade(const std::string& path = "/", const std::string& extra = "") {
  return "GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extra + "\r\n";
}

class TestServer : public TqirWebSocketServer {
 public:
  TestServer() {
    SetNotifyEvents(TwsNotifyEvent::neNoSync);
    // Port 0 lets the system pick a free port, so tests do not collide. BoundPort() tells which
    // one it was.
    SetPort(0);
    Bindings() = {{"127.0.0.1", 0}};
    SetOnError([this](const TqirWSConnectionPtr&, const std::string& e) {
      std::lock_guard<std::mutex> g(mu);
      errors.push_back(e);
    });
    SetOnConnect([this](const TqirWSConnectionPtr& c) {
      std::lock_guard<std::mutex> g(mu);
      connected.push_back(c->Guid());
    });
    SetOnDisconnect([this](const TqirWSConnectionPtr&, int32_t) { ++disconnects; });
    SetOnMessage([](const TqirWSConnectionPtr& c, const std::string& t) { c->WriteData(t); });
  }
  // The hooks above use this object's members: stop before they go.
  ~TestServer() override { DestroyServer(); }
  // Gives 0 while no binding is active, so it is of use only after the server has started.
  int BoundPort() {
    auto b = ActiveBindings();
    return b.empty() ? 0 : b.front().port;
  }
  bool HasError(const std::string& e) {
    std::lock_guard<std::mutex> g(mu);
    for (auto& x : errors)
      if (x == e) return true;
    return false;
  }
  // Returns a copy made under the lock, in the order in which the connections were announced.
  std::vector<std::string> Connected() {
    std::lock_guard<std::mutex> g(mu);
    return connected;
  }
  // Stops the inner TCP server directly, bypassing Stop() and SetActive(), to imitate a listener
  // that went down by itself.
  void StopInner() { GetInnerServer().stop(); }
  std::atomic<int> passes{0};
  std::atomic<int> disconnects{0};

 protected:
  void DoServerExecute(plat::ServerContext& c) override {
    // Counted before the base class runs, so a pass that is still waiting for data is already
    // included.
    ++passes;
    TqirWebSocketServer::DoServerExecute(c);
  }

 private:
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<std::string> connected;
};

TEST(ServerOptions, DefaultsAndCopies) {
  TqirWSOptionsServer o;
  EXPECT_EQ(o.ReadTimeOut(), 10);
  // Zero is raised to 1, the smallest timeout the option keeps.
  o.SetReadTimeOut(0);
  EXPECT_EQ(o.ReadTimeOut(), 1);
  EXPECT_TRUE(o.JavascriptFiles);
  EXPECT_EQ(o.Software, "qirWebSockets 2025.5.0");
  TqirWSOptionsServer p;
  p.WriteTimeOut = 5;
  p.Software = "x";
  p.Assign(o);
  EXPECT_EQ(p.WriteTimeOut, 5);  // not copied
  EXPECT_EQ(p.Software, "x");    // not copied
  EXPECT_EQ(p.ReadTimeOut(), 1);
  TqirWSSecurity_Options sec;
  // Options of an unrelated type are refused with an exception instead of being ignored.
  EXPECT_THROW(p.Assign(sec), EConvertError);
  TqirWSAuthenticationServer_Options a;
  EXPECT_TRUE(a.URL.Enabled && a.Session.Enabled && !a.Basic.Enabled && !a.Enabled);
  TqirWSHTTP2Server_Options h2;
  EXPECT_EQ(h2.Settings.MaxConcurrentStreams, 2147483647);

  TestServer s;
  EXPECT_TRUE(s.Optimizations.Connections.Enabled);
  EXPECT_EQ(s.Optimizations.Connections.CacheSize, 100);
  EXPECT_EQ(s.MaxReadBufferSize.load(), 1024000);
  EXPECT_EQ(s.ServerType(), TwsServerType::wsTCP);
}

// A pass reads a context's slot once; what it detaches is gone for it at
// once (and no longer held by it), other contexts are read from their slot,
// and after the pass the slot is read again.
TEST(ServerContextPass, LooksUpOnceAndForgetsWhatItDetaches) {
  using Base = TqirWSServer_Indy_Base;
  // The contexts need no real connection here, because the test uses nothing but their data slot.
  plat::ServerContext a(nullptr, nullptr, {}), b(nullptr, nullptr, {});
  auto ca = std::make_shared<TqirWSConnectionServer>();
  auto cb = std::make_shared<TqirWSConnectionServer>();
  a.set_data(ca);
  b.set_data(cb);
  EXPECT_EQ(Base::ContextConnection(a), ca);
  {
    Base::TContextPass pass(a);
    EXPECT_EQ(Base::ContextConnection(a), ca);
    // The pass belongs to the first context, so this lookup has to go to the second one's own
    // slot.
    EXPECT_EQ(Base::ContextConnection(b), cb);
    {
      // Passes can nest. When the inner one ends, the outer one must still be in force for its own
      // context.
      Base::TContextPass inner(b);
      Base::DetachContext(b);
      EXPECT_EQ(Base::ContextConnection(b), nullptr);
      EXPECT_EQ(Base::ContextConnection(a), ca);
    }
    // Detaching empties the slot itself, not just what the pass remembers, so the connection does
    // not reappear after the pass.
    EXPECT_EQ(b.data(), nullptr);
    Base::DetachContext(a);
    EXPECT_EQ(Base::ContextConnection(a), nullptr);
    EXPECT_EQ(a.data(), nullptr);
    // A count of 1 leaves the test's own pointer as the sole owner. A reference kept by the pass
    // would delay the release of a detached connection.
    EXPECT_EQ(ca.use_count(), 1);  // the pass let go of it
    Base::DetachContext(a);        // twice is harmless
  }
  a.set_data(ca);
  EXPECT_EQ(Base::ContextConnection(a), ca);
}

// The request's lines are split from its text when they are first asked
// for; setting either replaces the other, and the URL follows.
TEST(ServerConnection, RequestTextBecomesLinesOnDemand) {
  TqirWSConnectionServer c;
  c.SetRequestText("GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.GetURL(), "/a?x=1");
  // The blank line that ends the head becomes one empty last entry, and the final line end adds no
  // further one.
  EXPECT_EQ(c.RequestLines(), (THeaderLines{"GET /a?x=1 HTTP/1.1", "Host: h", ""}));
  c.SetRequestText("POST /b HTTP/1.1\r\n");
  EXPECT_EQ(c.GetURL(), "/b");
  c.SetRequestLines({"GET /c HTTP/1.1"});
  EXPECT_EQ(c.GetURL(), "/c");
  EXPECT_EQ(c.RequestLines(), (THeaderLines{"GET /c HTTP/1.1"}));
  // The length is given because the text contains a zero byte: 22 characters, the zero and "rest"
  // make 27. The lines stop at the zero.
  c.SetRequestText(std::string_view("<policy-file-request/>\0rest", 27));
  EXPECT_EQ(c.RequestLines(), (THeaderLines{"<policy-file-request/>"}));
}

TEST(ServerTLS, PortsAndMonitorTarget) {
  // A TLS port of 0 stands for all ports. Any other value has to equal the port being asked about.
  EXPECT_TRUE(QuerySSLPort(0, 1234));
  EXPECT_TRUE(QuerySSLPort(9989, 9989));
  EXPECT_FALSE(QuerySSLPort(9989, 8080));
  // Every binding TLS (SSLOptions.Port 0, as on the app-connector endpoint):
  // the monitor goes to the server's port, not to port 0.
  auto t = MonitorTarget({}, true, 0, 9999);
  EXPECT_EQ(t.Host, "127.0.0.1");
  EXPECT_EQ(t.Port, 9999);
  // With TLS on a port of its own, the host comes from the binding but the port is 9443 instead of
  // 80. Without TLS, the server's port 80 stays.
  t = MonitorTarget({{"10.0.0.1", 80}}, true, 9443, 80);
  EXPECT_EQ(t.Host, "10.0.0.1");
  EXPECT_EQ(t.Port, 9443);
  EXPECT_EQ(MonitorTarget({{"0.0.0.0", 80}}, false, 9443, 80).Port, 80);

  TqirWSSSL_Options ssl;
  ssl.Version = TwsTLSVersions::tls1_2;
  ssl.OpenSSL_Options.CipherList = "ECDH+AESGCM";
  // With Version alone set, it becomes both the lower and the upper bound. Setting VersionMin
  // below then moves the lower bound down to 1.1.
  auto o = ServerTlsOptions(ssl);
  EXPECT_EQ(o.min_version, plat::TlsVersion::Tls1_2);
  EXPECT_EQ(o.max_version, plat::TlsVersion::Tls1_2);
  EXPECT_EQ(o.cipher_list, "ECDH+AESGCM");
  EXPECT_FALSE(o.verify_peer);
  ssl.OpenSSL_Options.VersionMin = TwsTLSVersions::tls1_1;
  EXPECT_EQ(ServerTlsOptions(ssl).min_version, plat::TlsVersion::Tls1_1);
}

TEST(ServerSetup, TCPConnectRefusalDropsBeforeAnyByte) {
  TestServer s;
  s.SetOnTCPConnect([](const TqirWSConnectionPtr&, bool& accept) { accept = false; });
  s.SetActive(true);
  Peer p(s.BoundPort());
  // The system completes the TCP connect before the server's handler can object, so a refusal
  // shows up as a close without data and not as a failed connect.
  ASSERT_TRUE(p.connected());
  EXPECT_TRUE(p.Closed());
  EXPECT_EQ(p.In(), "");
  EXPECT_TRUE(WaitUntil([&] { return s.HasError("Connection rejected by server."); }));
}

TEST(ServerHandshake, RefusalsReachOnErrorAndGetNoReply) {
  TestServer s;
  s.SecurityOptions.OriginsAllowed = "*.example.org";
  std::mutex mu;
  // Weak pointers let the test watch the connections without keeping them alive.
  std::vector<std::weak_ptr<TqirWSConnection>> made;
  s.SetOnTCPConnect([&](const TqirWSConnectionPtr& c, bool&) {
    std::lock_guard<std::mutex> g(mu);
    made.push_back(c);
  });
  s.SetActive(true);
  struct Case {
    std::string request, error;
  } cases[] = {
      {"GET / HTTP/1.0\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: abc\r\n\r\n",
       "Error Decoding Header: GET"},
      {Upgrade("/", "Origin: https://evil.test\r\n"), "Origin https://evil.test not allowed"},
      {Upgrade("/", "Sec-WebSocket-Protocol: c\r\n"), "Error Protocol: c not supported."},
  };
  for (const auto& c : cases) {
    Peer p(s.BoundPort());
    p.Send(c.request);
    EXPECT_TRUE(p.Closed()) << c.error;
    EXPECT_EQ(p.In(), "") << c.error;
    EXPECT_TRUE(WaitUntil([&] { return s.HasError(c.error); })) << c.error;
  }
  // A refused handshake was never announced as connected, so no disconnect may follow for it.
  EXPECT_EQ(s.disconnects.load(), 0);
  // Every connection object made for a refused handshake is released.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(mu);
    for (auto& w : made)
      if (!w.expired()) return false;
    // Requiring three entries proves that each case really produced a connection. An empty list
    // would otherwise pass as fully released.
    return made.size() == 3;
  }));
}

TEST(ServerHandshake, Hixie76AnswersWithTheDraftChallenge) {
  TestServer s;
  // The request asks for this protocol, and an unregistered one would be refused as in the test
  // above.
  s.RegisterProtocol("sample");
  s.SetActive(true);
  Peer p(s.BoundPort());
  // The draft's own example request.
  p.Send(
      "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nSec-WebSocket-Protocol: sample\r\nUpgrade: WebSocket\r\n"
      "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n^n:ds[4U");
  // The 16 bytes after the reply's head answer the two keys together with the 8 bytes that follow
  // the request's blank line. No Content-Length announces those 8 bytes, so the server has to read
  // them as part of the handshake.
  const auto reply = p.ReadUntil("8jKS'y:G*Co,Wxa-");
  EXPECT_EQ(reply.rfind("HTTP/1.1 101 WebSocket Protocol Handshake\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Sec-WebSocket-Location: ws://example.com/demo\r\n"), std::string::npos);
  EXPECT_NE(reply.find("Sec-WebSocket-Origin: http://example.com\r\n"), std::string::npos);
  EXPECT_NE(reply.find("Sec-WebSocket-Protocol: sample\r\n"), std::string::npos);
  EXPECT_NE(reply.find("\r\n\r\n8jKS'y:G*Co,Wxa-"), std::string::npos);
}

TEST(ServerAuthentication, BasicUrlAndCloseCode) {
  TestServer s;
  s.Authentication.Enabled = true;
  s.Authentication.Basic.Enabled = true;
  // Entries are name=password. For "alice:pa:ss" the credentials must be split at the first colon,
  // giving alice and pa:ss.
  s.Authentication.AuthUsers = {"alice=pa:ss", "bob=pw"};
  std::atomic<bool> closeWith4001{false};
  s.SetOnAuthentication([&](const TqirWSConnectionPtr& c, const std::string& user, const std::string&, bool& ok) {
    // The flag comes in with the result of the user check, so the close code is set for bob only
    // after his password was accepted.
    if (user == "bob" && ok && closeWith4001)
      std::static_pointer_cast<TqirWSConnectionServer>(c)->SetAuthenticationCloseCode(4001);
  });
  s.SetActive(true);
  auto basic = [](const std::string& creds) { return "Authorization: Basic " + EncodeBase64(creds, true) + "\r\n"; };
  {  // a password with ":" in it
    Peer p(s.BoundPort());
    p.Send(Upgrade("/", basic("alice:pa:ss")));
    EXPECT_NE(p.ReadUntil("\r\n\r\n").find("101 Switching Protocols"), std::string::npos);
  }
  // Waits until the first peer's disconnect has been counted, so that it cannot fall into the
  // comparison of the next block.
  ASSERT_TRUE(WaitUntil([&] { return s.disconnects.load() == 1; }));
  {  // a wrong password: no reply, closed, no events
    const int before = s.disconnects;
    Peer p(s.BoundPort());
    p.Send(Upgrade("/", basic("alice:wrong")));
    EXPECT_TRUE(p.Closed());
    EXPECT_EQ(p.In(), "");
    // Allows a wrongly raised disconnect some time to arrive before the count is compared.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(s.disconnects.load(), before);
  }
  {  // user and password in the URL
    Peer p(s.BoundPort());
    p.Send(Upgrade("/qir/auth/url/bob/pw"));
    EXPECT_NE(p.ReadUntil("\r\n\r\n").find("101 Switching Protocols"), std::string::npos);
  }
  {  // the handler sets 4001: the upgrade completes, then the close frame carries 4001
    closeWith4001 = true;
    Peer p(s.BoundPort());
    p.Send(Upgrade("/qir/auth/url/bob/pw"));
    // 88 is a final close frame, 02 its length and 0f a1 the code: 15 * 256 + 161 = 4001.
    const auto in = p.ReadUntil(std::string("\x88\x02\x0f\xa1", 4));
    EXPECT_NE(in.find("101 Switching Protocols"), std::string::npos);
    EXPECT_NE(in.find(std::string("\x88\x02\x0f\xa1", 4)), std::string::npos);
  }
}

TEST(ServerReadLoop, EarlyFramesAfterTheHeaderBlockAreKept) {
  TestServer s;
  s.SetActive(true);
  Peer p(s.BoundPort());
  // A final text frame whose second byte combines the mask bit with the length 5.
  std::string frame = "\x81\x85";
  frame += std::string(4, '\0') + "early";
  // Head and frame go out in one send, so the server may read both at once and must hand the
  // surplus bytes to the frame reader.
  p.Send(Upgrade() + frame);
  // The literal is split because "e" and "a" are hex digits and would otherwise be taken into the
  // \x05 escape.
  EXPECT_NE(p.ReadUntil("\x81\x05"
                        "early")
                .find("\x81\x05"
                      "early"),
            std::string::npos);
}

TEST(ServerReadLoop, AHeadSplitAcrossSlowSegmentsIsStillAnUpgrade) {
  // Gaps far above ReadTimeOut between the pieces of one head, as a slow
  // network or a loaded client produces.
  TestServer s;
  s.SetActive(true);
  Peer p(s.BoundPort());
  const std::string req = Upgrade();
  // The pieces are 2 bytes, 18 bytes, all the rest but one, and the final line feed alone. The
  // head thus stays incomplete until the very last byte.
  const size_t cuts[] = {0, 2, 20, req.size() - 1, req.size()};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    p.Send(req.substr(cuts[i], cuts[i + 1] - cuts[i]));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  EXPECT_NE(p.ReadUntil("\r\n\r\n").find("101 Switching Protocols"), std::string::npos);
  // A frame after the slow head shows that the reader stands at the right byte once the upgrade is
  // done.
  p.Frame(0x1, "hi");
  EXPECT_NE(p.ReadUntil("\x81\x02hi").find("\x81\x02hi"), std::string::npos);
}

TEST(ServerReadLoop, OtherRequestsAndUnknownProtocols) {
  TestServer s;
  std::atomic<bool> accept{false};
  std::mutex mu;
  std::string raw;
  s.SetOnUnknownProtocol([&](const TqirWSConnectionPtr&, bool& a) { a = accept.load(); });
  s.SetOnBinary([&](const TqirWSConnectionPtr& c, plat::MemoryStream& data) {
    std::lock_guard<std::mutex> g(mu);
    raw.append(data.view());
    c->WriteData(data);
  });
  s.SetActive(true);
  // While the handler declines, each of these gets a close and not a single byte, even the
  // well-formed HTTP requests, because this server has no HTTP answers to give.
  for (const std::string& request : std::vector<std::string>{
           "GET /qir/req/auth/session/ HTTP/1.1\r\nHost: x\r\n\r\n", "GET /image.png HTTP/1.1\r\nHost: x\r\n\r\n",
           "POST /qir/xhr/abc HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "<policy-file-request/>",
           std::string("\x16\x03\x01raw", 7)}) {
    Peer p(s.BoundPort());
    p.Send(request);
    EXPECT_TRUE(p.Closed()) << request;
    EXPECT_EQ(p.In(), "") << request;
  }
  accept = true;
  Peer p(s.BoundPort());
  // Once accepted, the bytes that served to recognise the protocol must reach the binary handler
  // as well, or the start of the stream would be lost.
  p.Send("HELO raw protocol");
  EXPECT_NE(p.ReadUntil("HELO raw protocol").find("HELO raw protocol"), std::string::npos);
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(raw, "HELO raw protocol");
  // The five declined connections raised no connect event; the accepted one did.
  EXPECT_TRUE(s.Connected().size() == 1);
}

TEST(ServerReadLoop, IdleConnectionsDoNotSpin) {
  TestServer s;
  s.SetActive(true);
  Peer p(s.BoundPort());
  p.Send(Upgrade());
  p.ReadUntil("\r\n\r\n");
  // Waits for the connect event first, so that the passes spent on the handshake are not counted
  // as idle ones.
  ASSERT_TRUE(WaitUntil([&] { return s.Connected().size() == 1; }));
  const int before = s.passes;
  std::this_thread::sleep_for(300ms);
  // A 10 ms poll would have made about 30 passes.
  EXPECT_LE(s.passes - before, 2);
  // The quiet connection must still wake up when data comes.
  p.Frame(0x1, "wake");
  EXPECT_NE(p.ReadUntil("wake").find("wake"), std::string::npos);
}

TEST(ServerSending, BroadcastIncludeExcludeAndWriteDataByGuid) {
  TestServer s;
  s.SetActive(true);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<Peer>(s.BoundPort()));
    peers.back()->Send(Upgrade());
    peers.back()->ReadUntil("\r\n\r\n");
    // Waiting after each peer fixes the order of the Guids, so g[i] belongs to peers[i].
    ASSERT_TRUE(WaitUntil([&] { return s.Connected().size() == static_cast<size_t>(i + 1); }));
  }
  const auto g = s.Connected();
  // The first two are included and the second is also excluded. Exclusion wins, and the third is
  // not on the list, so the first alone gets the text.
  s.Broadcast("only-first", "", "", g[1], g[0] + "," + g[1]);
  EXPECT_NE(peers[0]->ReadUntil("only-first").find("only-first"), std::string::npos);
  EXPECT_TRUE(s.WriteData(g[2], "direct"));
  EXPECT_NE(peers[2]->ReadUntil("direct").find("direct"), std::string::npos);
  // Absence can be shown only by waiting, so this read is given a short limit of 200 ms.
  EXPECT_EQ(peers[1]->ReadUntil("only-first", 200).find("only-first"), std::string::npos);
  EXPECT_EQ(peers[2]->In().find("only-first"), std::string::npos);
  // An unknown Guid is reported by the result, not by an exception.
  EXPECT_FALSE(s.WriteData("00000000000000000000000000000000", "nobody"));
  EXPECT_EQ(s.Count(), 3);
  EXPECT_EQ(s.GetConnectionByGuid(g[1])->Guid(), g[1]);
}

TEST(ServerLifecycle, FailedStartBlocksNothingAndRestartStarts) {
  // Hold a port so the first start fails.
  plat::TcpServer blocker;
  blocker.options().bindings = {{"127.0.0.1", 0}};
  blocker.options().on_execute = [](plat::ServerContext& c) { c.connection().check_for_data(100); };
  blocker.start();
  const auto port = blocker.active_bindings().front().port;

  TestServer s;
  // Takes the port the blocker is listening on, so binding must fail.
  s.Bindings() = {{"127.0.0.1", port}};
  std::atomic<int> failures{0};
  s.SetOnException([&](const TqirWSConnectionPtr&, const std::exception&) { ++failures; });
  s.Start();
  // Start() reports its outcome through events, so the failure has to be awaited and cannot be
  // read from the call.
  ASSERT_TRUE(WaitUntil([&] { return failures.load() == 1; }));
  EXPECT_FALSE(s.Active());
  blocker.stop();
  s.Start();  // the failed start released the lock
  ASSERT_TRUE(WaitUntil([&] { return s.Active(); }));
  // Stopping runs on a thread of its own: the server reads inactive a moment
  // before its shutdown event has run, so the test waits for both.
  std::atomic<int> startups{0}, shutdowns{0};
  s.SetOnShutdown([&](void*) { ++shutdowns; });
  s.Stop();
  ASSERT_TRUE(WaitUntil([&] { return !s.Active() && shutdowns.load() == 1; }));
  // Set after the first start, so the counter covers nothing but the two restarts.
  s.SetOnStartup([&](void*) { ++startups; });
  s.ReStart();  // on an inactive server: only starts
  ASSERT_TRUE(WaitUntil([&] { return s.Active() && startups.load() == 1; }));
  // Still 1 from the explicit stop: restarting an inactive server raises no shutdown. The next
  // restart, on an active one, raises both events.
  EXPECT_EQ(shutdowns.load(), 1);
  s.ReStart();
  ASSERT_TRUE(WaitUntil([&] { return s.Active() && startups.load() == 2; }));
  EXPECT_EQ(shutdowns.load(), 2);
  Peer p(s.BoundPort());
  p.Send(Upgrade());
  EXPECT_NE(p.ReadUntil("\r\n\r\n").find("101"), std::string::npos);
}

TEST(ServerLifecycle, ReStartGivesUpOnASlowStopWithinItsLimit) {
  // A busy message handler keeps the stop (which holds the activation lock)
  // going for up to 1.5 s; the restart's 300 ms limit must still fire, be
  // reported, and leave the server stopped once the stop ends.
  TestServer s;
  s.ReStartWaitLimit = 300;
  std::promise<void> inside, reported;
  auto wasReported = reported.get_future().share();
  std::atomic<bool> reportSeen{false};
  std::mutex textMu;
  std::string text;
  s.SetOnException([&](const TqirWSConnectionPtr&, const std::exception& e) {
    std::lock_guard<std::mutex> g(textMu);
    text = e.what();
    // A promise can be fulfilled once, and a second set_value would throw, so the exchange lets
    // just the first report through.
    if (!reportSeen.exchange(true)) reported.set_value();
  });
  s.SetOnMessage([&, wasReported](const TqirWSConnectionPtr&, const std::string&) {
    inside.set_value();
    // Holds the handler until the restart's failure is reported, or for 1.5 s at most, so the test
    // cannot hang if no report comes.
    wasReported.wait_for(1500ms);
  });
  std::atomic<int> startups{0}, shutdowns{0};
  s.SetOnStartup([&](void*) { ++startups; });
  s.SetOnShutdown([&](void*) { ++shutdowns; });
  s.SetActive(true);
  Peer p(s.BoundPort());
  p.Send(Upgrade());
  ASSERT_NE(p.ReadUntil("\r\n\r\n").find("101"), std::string::npos);
  p.Frame(0x1, "busy");
  // The restart must not begin before the handler is really busy, or the stop could finish within
  // the limit.
  inside.get_future().wait();
  s.ReStart();
  ASSERT_TRUE(WaitUntil([&] { return reportSeen.load(); }));
  {
    std::lock_guard<std::mutex> g(textMu);
    EXPECT_NE(text.find("did not stop within 300 ms"), std::string::npos) << text;
  }
  ASSERT_TRUE(WaitUntil([&] { return shutdowns.load() == 1; }));
  std::this_thread::sleep_for(500ms);  // a restart would have started by now
  EXPECT_FALSE(s.Active());
  // The one startup is that of the first activation.
  EXPECT_EQ(startups.load(), 1);
}

// Tells when its events have stopped (DestroyServer returned).
struct StoppedServer : TestServer {
  explicit StoppedServer(std::atomic<bool>& aStopped) : stopped(aStopped) {}
  ~StoppedServer() override {
    // The base destructor calls DestroyServer() again afterwards, so a second call has to be
    // harmless.
    DestroyServer();
    stopped = true;
  }
  // A reference, because the flag is read after the server object is gone.
  std::atomic<bool>& stopped;
};

TEST(ServerLifecycle, DestroyingTheServerWaitsForAMessageHandlerOnItsConnection) {
  // A handler still running on a connection's pass keeps the server whole:
  // its events stop only after the handler has returned.
  for (const auto io : {TwsIOHandler::iohDefault, TwsIOHandler::iohIOCP}) {
    SCOPED_TRACE(io == TwsIOHandler::iohIOCP ? "engine" : "thread per connection");
    // Starts as true, so the test also fails if the handler never gets to store its reading.
    std::atomic<bool> stopped{false}, stoppedInHandler{true};
    auto s = std::make_unique<StoppedServer>(stopped);
    s->IOHandlerOptions.IOHandlerType = io;
    s->IOHandlerOptions.IOCP.IOCPThreads = 2;
    std::promise<void> inside, release;
    auto released = release.get_future().share();
    s->SetOnBinary([&, released](const TqirWSConnectionPtr&, plat::MemoryStream&) {
      inside.set_value();
      released.wait();
      // Read after the release: if the destruction had not waited, the flag would already be true
      // here.
      stoppedInHandler = stopped.load();
    });
    s->SetActive(true);
    Peer p(s->BoundPort());
    p.Send(Upgrade());
    ASSERT_NE(p.ReadUntil("\r\n\r\n").find("101"), std::string::npos);
    p.Frame(0x2, "hold");
    inside.get_future().wait();
    // Runs on a thread of its own because the reset blocks until the handler returns, and this
    // thread has to release that handler.
    std::thread killer([&] { s.reset(); });
    std::this_thread::sleep_for(100ms);  // the destruction is under way
    release.set_value();
    killer.join();
    EXPECT_FALSE(stoppedInHandler.load()) << "the events stopped while a handler ran";
    EXPECT_TRUE(stopped.load());
  }
}

TEST(ServerLifecycle, WatchDogStartsAStoppedServerAgain) {
  TestServer s;
  s.WatchDog.Enabled = true;
  s.WatchDog.Interval = 1;
  s.SetActive(true);
  EXPECT_TRUE(s.WatchDogTimerExists());
  // Active() follows the inner server and turns false, although nobody asked the component to
  // stop. That difference is what the watchdog acts on.
  s.StopInner();  // stopped behind the component's back
  EXPECT_FALSE(s.Active());
  EXPECT_TRUE(WaitUntil([&] { return s.Active(); }, 5000));
}

TEST(ServerLifecycle, StopAndStartKeepTheHeartbeat) {
  TestServer s;
  TqirWSHeartBeat_Options hb;
  hb.Enabled = true;
  hb.Interval = 1;
  s.SetHeartBeat(hb);
  s.SetActive(true);
  EXPECT_TRUE(s.HeartBeatTimerEnabled());
  // Stopping switches the timer off but keeps the options, so the next start enables it again
  // without another SetHeartBeat().
  s.SetActive(false);
  EXPECT_FALSE(s.HeartBeatTimerEnabled());
  s.SetActive(true);
  EXPECT_TRUE(s.HeartBeatTimerEnabled());
}

}  // namespace
}  // namespace qir
