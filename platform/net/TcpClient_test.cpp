/*
 * Runs the client against real sockets on the loopback address: local port ranges, refusals,
 * time-outs, and tunnels through a small Python proxy in a process of its own. The line server
 * puts the port of its peer in front of each answer, which lets a test check which socket the
 * request came from. Proxy tests write the script to a fresh folder, start it with the credentials
 * it should accept and read its port from its output. They then compare the proxy's log, or the
 * text of the exception, with what each case expects.
 */
#include "platform/net/TcpClient.h"

#include "platform/net/NetErrors.h"
#include "testing/NetTestKit.h"
#include "platform/net/TcpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace plat {
namespace {

using testkit::Certs;
using testkit::Process;

// Answers every line with "<local port of the server side>:<the line>".
TcpServerOptions line_server(bool tls) {
  TcpServerOptions o;
  // Port 0 lets the system choose, so tests must read the real port from active_bindings() after
  // start().
  o.bindings = {{"127.0.0.1", 0, IpVersion::V4}};
  if (tls) {
    TlsOptions t;
    t.cert_file = Certs::get().server_cert;
    t.key_file = Certs::get().server_key;
    o.tls = t;
  }
  o.on_execute = [](ServerContext& c) {
    auto& io = c.connection();
    // Keeps a handler from waiting forever when a test fails before sending its line.
    io.set_read_timeout(20000);
    const std::string line = io.read_line();
    // The peer's port is the client's local port on a direct connection, but that of the proxy's
    // outgoing socket when a tunnel is used.
    io.write_line(std::to_string(io.peer().port) + ":" + line);
  };
  return o;
}

TEST(TcpClient, BoundPortRangeAndKeepAlive) {
  TcpServer server(line_server(false));
  server.start();
  // A free range of three ports: bind three sockets, note, release.
  TcpClientOptions o;
  o.host = "127.0.0.1";
  o.port = server.active_bindings()[0].port;
  o.read_timeout_ms = 10000;
  o.keep_alive = {true, 60000, 5000};
  // Being bound is enough to make the port unavailable; this socket never listens.
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The address still has port 0, so the system assigns a free one, and getsockname() then reports
  // which.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t taken = ntohs(a.sin_port);
  // The first port of the range is taken: the client moves on to the next.
  o.bound_ip = "127.0.0.1";
  o.bound_port_min = taken;
  // Fifty further candidates leave room for neighbouring ports that other programs hold.
  o.bound_port_max = static_cast<std::uint16_t>(taken + 50);
  TcpClient client(o);
  auto conn = client.connect();
  // Strictly greater: landing on the first port would mean that the blocker had no effect.
  EXPECT_GT(conn->local().port, taken);
  EXPECT_LE(conn->local().port, taken + 50);
  conn->write_line("hi");
  // The server saw the same port that the client reports, so the chosen port is the one really
  // used for the connection.
  EXPECT_EQ(conn->read_line(), std::to_string(conn->local().port) + ":hi");
  // A range with every port taken fails with the errno of the bind.
  o.bound_port_min = o.bound_port_max = taken;
  // Equal ends still form a valid range of one port, so there is a single bind attempt and nothing
  // to move on to.
  TcpClient blocked(o);
  try {
    blocked.connect();
    FAIL() << "bound to a taken port";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.code(), EADDRINUSE);
  }
  ::close(blocker);
  server.stop();
}

TEST(TcpClient, ConnectErrors) {
  // Refused: a port with nothing listening.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The socket is bound but not listening. That reserves the port, so no other program can start
  // answering on it, while connections to it are refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);
  TcpClientOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  // With a limit set, a refusal must still surface as SocketError and not as ConnectTimeout.
  o.connect_timeout_ms = 5000;
  try {
    TcpClient(o).connect();
    FAIL();
  } catch (const SocketError& e) {
    EXPECT_EQ(e.code(), ECONNREFUSED);
  }

  // Time-out: a listener that never accepts, its backlog full, drops SYNs.
  ASSERT_EQ(::listen(s, 0), 0);
  std::vector<int> fillers;
  o.connect_timeout_ms = 300;
  bool timed_out = false;
  // Even a backlog of 0 lets some connections complete, and how many depends on the system. The
  // loop therefore keeps adding until one attempt hangs for the full 300 ms, with eight as the
  // upper bound.
  for (int i = 0; i < 8 && !timed_out; ++i) {
    try {
      // Uses the bare function because the descriptors have to stay open to keep the queue full; a
      // temporary TcpClient would disconnect as it is destroyed.
      fillers.push_back(connect_socket(o.host, o.port, o));
    } catch (const ConnectTimeout&) {
      timed_out = true;
    }
  }
  EXPECT_TRUE(timed_out);
  for (int f : fillers) ::close(f);
  ::close(s);

  // Names under .invalid are reserved and do not resolve, so the failure comes from the lookup,
  // before a socket is made.
  o.host = "no-such-host.invalid";
  EXPECT_THROW(TcpClient(o).connect(), NetError);
}

// A small proxy speaking HTTP CONNECT and SOCKS 4, 4A and 5, with optional
// credentials; prints "PORT <n>" once listening and logs each request.
const char* kProxyScript = R"PY(
import base64, socket, struct, sys, threading
USER, PASSWORD = sys.argv[1], sys.argv[2]

def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    finally:
        try: b.shutdown(socket.SHUT_WR)
        except OSError: pass

def exact(c, n):
    d = b""
    while len(d) < n:
        x = c.recv(n - len(d))
        if not x: raise EOFError
        d += x
    return d

def until_nul(c):
    d = b""
    while True:
        x = exact(c, 1)
        if x == b"\0": return d
        d += x

def serve(c):
    try:
        first = exact(c, 1)
        if first == b"\x04":
            cd, port = struct.unpack(">BH", exact(c, 3))
            ip = socket.inet_ntoa(exact(c, 4))
            user = until_nul(c).decode()
            host = until_nul(c).decode() if ip.startswith("0.0.0.") else ip
            print("socks4", host, user, flush=True)
            if user != USER:
                c.sendall(b"\0\x5b" + b"\0" * 6); return
            t = socket.create_connection((host, port))
            c.sendall(b"\0\x5a" + b"\0" * 6)
        elif first == b"\x05":
            n = exact(c, 1)[0]
            methods = exact(c, n)
            if USER:
                if 2 not in methods:
                    c.sendall(b"\x05\xff"); return
                c.sendall(b"\x05\x02")
                exact(c, 1)
                u = exact(c, exact(c, 1)[0]).decode()
                p = exact(c, exact(c, 1)[0]).decode()
                ok = u == USER and p == PASSWORD
                c.sendall(b"\x01" + (b"\0" if ok else b"\x01"))
                if not ok: return
            else:
                c.sendall(b"\x05\x00")
            ver, cmd, rsv, atyp = exact(c, 4)
            if atyp == 1: host = socket.inet_ntoa(exact(c, 4))
            elif atyp == 3: host = exact(c, exact(c, 1)[0]).decode()
            else: host = socket.inet_ntop(socket.AF_INET6, exact(c, 16))
            port = struct.unpack(">H", exact(c, 2))[0]
            print("socks5", host, flush=True)
            try:
                t = socket.create_connection((host, port))
            except OSError:
                c.sendall(b"\x05\x05\x00\x01" + b"\0" * 6); return
            c.sendall(b"\x05\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", 1))
        else:
            head = first
            while not head.endswith(b"\r\n\r\n"):
                head += exact(c, 1)
            lines = head.decode().split("\r\n")
            target = lines[0].split()[1]
            auth = [l for l in lines if l.lower().startswith("proxy-authorization:")]
            print("http", target, auth[0] if auth else "-", flush=True)
            want = "Basic " + base64.b64encode((USER + ":" + PASSWORD).encode()).decode()
            if USER and (not auth or auth[0].split(":", 1)[1].strip() != want):
                c.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"); return
            host, port = target.rsplit(":", 1)
            t = socket.create_connection((host.strip("[]"), int(port)))
            c.sendall(b"HTTP/1.1 200 Connection established\r\nX-Proxy: test\r\n\r\n")
        threading.Thread(target=pipe, args=(t, c), daemon=True).start()
        pipe(c, t)
    except (OSError, EOFError):
        pass
    finally:
        c.close()

s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
print("PORT", s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// Gives each test its own folder with the proxy script in it. The tests start the proxy
// themselves, since its credentials are fixed on the command line and differ from case to case.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/plat-net-proxy-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    // The unnamed stream is closed at the end of this statement, so the script is complete on disk
    // before Python opens it.
    std::ofstream(dir_ + "/proxy.py") << kProxyScript;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the running proxy and stores its port in `port`. The caller holds on to the process
  // for as long as it sends traffic through it.
  std::unique_ptr<Process> start_proxy(const std::string& user, const std::string& password, std::uint16_t& port) {
    auto p =
        std::make_unique<Process>(std::vector<std::string>{"/usr/bin/python3", dir_ + "/proxy.py", user, password});
    // The script prints this line only after listen(), so a client that connects afterwards cannot
    // be too early.
    EXPECT_TRUE(p->wait_for_line("PORT ")) << p->output();
    // Skips the five characters of "PORT " and reads digits up to the line end: "PORT 40123" gives
    // 40123.
    port = static_cast<std::uint16_t>(std::atoi(p->output().c_str() + p->output().find("PORT ") + 5));
    return p;
  }
  std::string dir_;
};

TEST_F(ProxyTest, EveryKindCarriesPlainAndTlsTraffic) {
  TcpServer plain(line_server(false)), tls(line_server(true));
  plain.start();
  tls.start();
  struct Case {
    ProxyType type;
    const char* host;  // target as the client names it
    std::string user, password;
    // Text the proxy must have logged. For HTTP it stops at the colon because the port changes
    // with each run.
    std::string logged;
  };
  const Case cases[] = {
      {ProxyType::Http, "localhost", "", "", "http localhost:"},
      {ProxyType::Http, "localhost", "u", "p w", "http localhost:"},
      {ProxyType::Socks4, "localhost", "u", "", "socks4 127.0.0.1 u"},
      {ProxyType::Socks4A, "localhost", "u", "", "socks4 localhost u"},
      {ProxyType::Socks5, "localhost", "", "", "socks5 localhost"},
      {ProxyType::Socks5, "127.0.0.1", "u", "secret", "socks5 127.0.0.1"},
  };
  for (const auto& c : cases) {
    std::uint16_t proxy_port = 0;
    // One proxy serves both the plain and the TLS run of a case.
    auto proxy = start_proxy(c.user, c.password, proxy_port);
    for (bool use_tls : {false, true}) {
      TcpClientOptions o;
      o.host = c.host;
      o.port = (use_tls ? tls : plain).active_bindings()[0].port;
      o.connect_timeout_ms = 10000;
      o.read_timeout_ms = 10000;
      o.proxy = {true, c.type, "127.0.0.1", proxy_port, c.user, c.password};
      if (use_tls) {
        TlsOptions t;
        t.root_cert_file = Certs::get().ca;
        t.verify_peer = true;
        o.tls = TlsContext::create(t);
        // The certificate is checked against this name and not against the host, which is an
        // address in the last case.
        o.tls_host_name = "localhost";
      }
      TcpClient client(o);
      auto conn = client.connect();
      conn->write_line("through");
      const std::string answer = conn->read_line();
      // Only the end of the answer is compared, since the port in front belongs to the proxy's
      // socket and is not known here.
      EXPECT_NE(answer.find(":through"), std::string::npos) << answer;
      EXPECT_EQ(conn->tls(), use_tls);
    }
    // The log comes from another process and can arrive after the answer, hence a wait and not a
    // single look.
    EXPECT_TRUE(proxy->wait_for(c.logged)) << proxy->output();
  }
  plain.stop();
  tls.stop();
}

TEST_F(ProxyTest, RefusalsNameTheProxysAnswer) {
  TcpServer plain(line_server(false));
  plain.start();
  std::uint16_t proxy_port = 0;
  // All cases share this proxy, which accepts only "user" with "right"; each case differs from
  // that in its own way.
  auto proxy = start_proxy("user", "right", proxy_port);
  struct Case {
    ProxyType type;
    std::string user, password, expected;
  };
  // What the script answers: status 407 for the wrong HTTP password, reply byte 0x5B (91) for the
  // unknown SOCKS 4 user, a non-zero status for the wrong SOCKS 5 password. Without credentials
  // the client does not offer method 2, so the script replies 0xFF, no acceptable method.
  const Case cases[] = {
      {ProxyType::Http, "user", "wrong", "407"},
      {ProxyType::Socks4, "nobody", "", "code 91"},
      {ProxyType::Socks5, "user", "wrong", "refused the user name or password"},
      {ProxyType::Socks5, "", "", "none of our authentication methods"},
  };
  for (const auto& c : cases) {
    TcpClientOptions o;
    o.host = "127.0.0.1";
    o.port = plain.active_bindings()[0].port;
    o.connect_timeout_ms = 10000;
    o.proxy = {true, c.type, "127.0.0.1", proxy_port, c.user, c.password};
    try {
      TcpClient(o).connect();
      // Reached only when the connection wrongly succeeds. Unlike FAIL(), this lets the remaining
      // cases run.
      ADD_FAILURE() << c.expected;
    } catch (const ProxyError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
  plain.stop();
}

}  // namespace
}  // namespace plat
