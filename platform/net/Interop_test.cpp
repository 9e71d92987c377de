// Our TLS server and client against openssl s_server / s_client, python3's
// ssl module and curl.
#include "platform/net/NetErrors.h"
#include "testing/NetTestKit.h"
#include "platform/net/TcpClient.h"
#include "platform/net/TcpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

namespace plat {
namespace {

using testkit::Certs;
using testkit::Process;

// Builds options for an echo server on a port the kernel picks (port 0). The certificate and key
// in `tls` are overwritten with the test ones; everything else the caller set is kept. The result
// is plain options, so a test can still replace callbacks before it constructs the server.
TcpServerOptions tls_echo(TlsOptions tls = {}) {
  TcpServerOptions o;
  o.bindings = {{"127.0.0.1", 0, IpVersion::V4}};
  tls.cert_file = Certs::get().server_cert;
  tls.key_file = Certs::get().server_key;
  o.tls = tls;
  o.on_exception = [](ServerContext&, const std::exception&) {};  // refusals are expected here
  o.on_execute = [](ServerContext& c) {
    auto& io = c.connection();
    if (!io.check_for_data(50)) return;
    // The view points into the input buffer, so it has to be written before clear() drops those
    // bytes.
    io.write(io.input_buffer().view());
    io.input_buffer().clear();
  };
  return o;
}

// Call it only after start(): the options ask for port 0, so the real number is known from the
// active bindings alone.
std::string port_text(const TcpServer& s) { return std::to_string(s.active_bindings().at(0).port); }

// Runs s_client against the server with stdin closed; true when the
// handshake succeeded (exit code 0).
bool s_client_ok(const TcpServer& server, std::vector<std::string> extra, std::string* output = nullptr) {
  std::vector<std::string> argv = {"openssl", "s_client",      "-connect",    "127.0.0.1:" + port_text(server),
                                   "-CAfile", Certs::get().ca, "-servername", "localhost"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Process p(argv);
  // End of input makes s_client leave once the handshake is over; with stdin open it would wait
  // for more to send.
  p.close_stdin();
  const int rc = p.wait_exit();
  if (output) *output = p.output();
  // The exit code alone is not enough: without -verify_return_error s_client carries on after a
  // failed certificate check and only prints the result, so the printed verdict is matched too.
  return rc == 0 && p.output().find("Verify return code: 0 (ok)") != std::string::npos;
}

TEST(Interop, VersionRangesAndCipherListAgainstOpensslClient) {
  struct Case {
    const char* name;
    TlsVersion min, max;
    std::string ciphers;
    std::vector<std::string> client;
    bool ok;
  };
  // The cipher cases pin both sides to TLS 1.2 because s_client's -cipher option does not govern
  // the TLS 1.3 suites. Both names use ECDHE-ECDSA, so the refused case differs from the accepted
  // one only in the bulk cipher and not in the key type.
  const Case cases[] = {
      {"1.2 only, 1.3 client", TlsVersion::Tls1_2, TlsVersion::Tls1_2, "", {"-tls1_3"}, false},
      {"1.2 only, 1.2 client", TlsVersion::Tls1_2, TlsVersion::Tls1_2, "", {"-tls1_2"}, true},
      {"1.3 only, 1.2 client", TlsVersion::Tls1_3, TlsVersion::Tls1_3, "", {"-tls1_2"}, false},
      {"1.3 only, 1.3 client", TlsVersion::Tls1_3, TlsVersion::Tls1_3, "", {"-tls1_3"}, true},
      {"range 1.2-1.3, 1.2 client", TlsVersion::Tls1_2, TlsVersion::Tls1_3, "", {"-tls1_2"}, true},
      {"cipher outside list",
       TlsVersion::Tls1_2,
       TlsVersion::Tls1_2,
       "ECDHE-ECDSA-AES128-GCM-SHA256",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
       false},
      {"cipher in list",
       TlsVersion::Tls1_2,
       TlsVersion::Tls1_2,
       "ECDHE-ECDSA-AES128-GCM-SHA256",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
       true},
  };
  for (const auto& c : cases) {
    TlsOptions t;
    t.min_version = c.min;
    t.max_version = c.max;
    t.cipher_list = c.ciphers;
    // A server per case, since the version range and cipher list are part of the options it is
    // constructed with.
    TcpServer server(tls_echo(t));
    server.start();
    std::string out;
    EXPECT_EQ(s_client_ok(server, c.client, &out), c.ok) << c.name << "\n" << out;
    server.stop();
  }
}

TEST(Interop, AlpnSelectsH2WhenOffered) {
  TlsOptions t;
  t.on_alpn_select = [](const std::vector<std::string>& offered) {
    for (const auto& p : offered)
      if (p == "h2") return std::string("h2");
    // An empty string selects nothing. The handshake must still succeed then, which the offer of
    // http/1.1 alone checks below.
    return std::string();
  };
  TcpServer server(tls_echo(t));
  server.start();
  std::string out;
  // The client names http/1.1 first, so getting h2 shows that the server's callback decides and
  // not the client's order.
  ASSERT_TRUE(s_client_ok(server, {"-alpn", "http/1.1,h2"}, &out)) << out;
  EXPECT_NE(out.find("ALPN protocol: h2"), std::string::npos) << out;
  ASSERT_TRUE(s_client_ok(server, {"-alpn", "http/1.1"}, &out)) << out;
  EXPECT_NE(out.find("No ALPN negotiated"), std::string::npos) << out;

  // Our client offers, the server chooses.
  for (const auto& [offer, expected] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"http/1.1", "h2"}, "h2"}, {{"http/1.1"}, ""}, {{}, ""}}) {
    TlsOptions ct;
    ct.root_cert_file = Certs::get().ca;
    ct.verify_peer = true;
    ct.alpn_protocols = offer;
    TcpClientOptions co;
    co.host = "localhost";
    co.port = server.active_bindings()[0].port;
    co.tls = TlsContext::create(ct);
    TcpClient client(co);
    EXPECT_EQ(client.connect()->alpn_protocol(), expected);
  }
  server.stop();
}

TEST(Interop, OpensslClientEchoesThroughOurServer) {
  TcpServer server(tls_echo());
  server.start();
  // -verify_return_error makes a bad certificate end the connection, and -quiet keeps session
  // details out of the output. s_client does not print what it is given to send, so the line can
  // appear there only by coming back from the server.
  Process p({"openssl", "s_client", "-connect", "127.0.0.1:" + port_text(server), "-quiet", "-CAfile", Certs::get().ca,
             "-verify_return_error", "-servername", "localhost"});
  p.write("hello from s_client\n");
  EXPECT_TRUE(p.wait_for("hello from s_client")) << p.output();
  server.stop();
}

TEST(Interop, OurClientAgainstOpensslServer) {
  // s_server -rev answers each line reversed.
  Process srv({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", Certs::get().server_cert, "-key",
               Certs::get().server_key, "-rev", "-naccept", "1"});
  // The port is known only once s_server has printed its ACCEPT line, so the wait must come before
  // accept_port() parses the output.
  ASSERT_TRUE(srv.wait_for_line("ACCEPT")) << srv.output();
  const int port = testkit::accept_port(srv.output());
  ASSERT_GT(port, 0) << srv.output();

  TlsOptions t;
  t.root_cert_file = Certs::get().ca;
  t.verify_peer = true;
  TcpClientOptions co;
  co.host = "localhost";
  co.port = static_cast<std::uint16_t>(port);
  co.read_timeout_ms = 20000;
  co.tls = TlsContext::create(t);
  TcpClient client(co);
  auto conn = client.connect();
  // Many lines, sent in one go through the write buffer, answered in order.
  std::string line;
  for (int i = 0; i < 300; ++i) line += static_cast<char>('a' + i % 26);
  conn->write_buffer_open();
  // The number goes in front of the 300 letters, which makes every line distinct. All 2000 lines,
  // over 600000 bytes together, are written before the first answer is read.
  for (int i = 0; i < 2000; ++i) conn->write_line(std::to_string(i) + line);
  conn->write_buffer_close();
  const std::string reversed_tail(line.rbegin(), line.rend());
  for (int i = 0; i < 2000; ++i) {
    const std::string got = conn->read_line();
    const std::string num = std::to_string(i);
    ASSERT_EQ(got, reversed_tail + std::string(num.rbegin(), num.rend())) << i;
  }
}

TEST(Interop, ClientVerificationFailures) {
  // No -naccept here: one s_server process has to take the connections of all cases.
  Process srv({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", Certs::get().server_cert, "-key",
               Certs::get().server_key, "-rev"});
  ASSERT_TRUE(srv.wait_for_line("ACCEPT")) << srv.output();
  const auto port = static_cast<std::uint16_t>(testkit::accept_port(srv.output()));
  struct Case {
    const char* name;
    std::string host, root;
    bool accept_anyway, ok;
  };
  const Case cases[] = {
      {"right name, right root", "localhost", Certs::get().ca, false, true},
      {"IP literal in the certificate", "127.0.0.1", Certs::get().ca, false, true},
      {"wrong name", "wrong.example", Certs::get().ca, false, false},
      {"unknown root", "localhost", Certs::get().other_cert, false, false},
      {"unknown root, callback accepts", "localhost", Certs::get().other_cert, true, true},
  };
  for (const auto& c : cases) {
    TlsOptions t;
    t.root_cert_file = c.root;
    t.verify_peer = true;
    int calls = 0;
    // Counts the call and accepts whatever the preliminary verdict was (the comma operator yields
    // true).
    if (c.accept_anyway) t.on_verify = [&](const TlsVerifyInfo&) { return ++calls, true; };
    TcpClientOptions co;
    co.host = "127.0.0.1";
    co.tls_host_name = c.host;
    co.port = port;
    co.tls = TlsContext::create(t);
    TcpClient client(co);
    if (c.ok) {
      EXPECT_NO_THROW(client.connect()) << c.name;
    } else {
      try {
        client.connect();
        ADD_FAILURE() << c.name << ": connected";
      } catch (const TlsError& e) {
        // The message is matched as well, so that a TlsError from some other stage does not pass
        // for a refused certificate.
        EXPECT_NE(std::string(e.what()).find("handshake failed"), std::string::npos) << e.what();
      }
    }
    if (c.accept_anyway) {
      // Shows that the callback was really consulted, and that the connection did not succeed
      // without it.
      EXPECT_GT(calls, 0);
    }
  }
}

TEST(Interop, ServerVerifiesClientCertificates) {
  TlsOptions t;
  t.root_cert_file = Certs::get().ca;
  t.verify_peer = true;
  t.fail_if_no_peer_cert = true;
  std::mutex m;
  std::vector<std::string> seen;
  t.on_verify = [&](const TlsVerifyInfo& v) {
    // The callback runs on the server's side while the test body is on its own thread, hence the
    // lock here and the atomics below.
    std::lock_guard lock(m);
    seen.push_back(std::to_string(v.depth) + (v.preverify_ok ? " ok " : " bad ") + v.subject());
    // Passes OpenSSL's own verdict on unchanged: the callback only records.
    return v.preverify_ok;
  };
  TcpServerOptions o = tls_echo(t);
  std::atomic<int> connects{0}, errors{0};
  std::atomic<bool> sni_ok{false};
  o.on_connect = [&](ServerContext& c) {
    ++connects;
    sni_ok = c.connection().server_name() == "localhost";
  };
  // Replaces the handler of tls_echo(), which ignores errors, so that the refusal can be counted.
  o.on_exception = [&](ServerContext&, const std::exception&) { ++errors; };
  TcpServer server(o);
  server.start();
  for (bool with_cert : {true, false}) {
    TlsOptions ct;
    ct.root_cert_file = Certs::get().ca;
    ct.verify_peer = true;
    if (with_cert) {
      ct.cert_file = Certs::get().server_cert;  // signed by the CA the server trusts
      ct.key_file = Certs::get().server_key;
    }
    TcpClientOptions co;
    co.host = "localhost";
    co.port = server.active_bindings()[0].port;
    co.read_timeout_ms = 10000;
    co.tls = TlsContext::create(ct);
    TcpClient client(co);
    try {
      auto conn = client.connect();  // TLS 1.3: the server decides after the client finished
      // Under TLS 1.3 connect() can return before the server has judged the client's certificate.
      // Only the echoed byte proves acceptance; a refusal may surface as a NetError from any of
      // these calls.
      conn->write("x");
      std::string s;
      conn->read_bytes(s, 1);
      EXPECT_TRUE(with_cert);
    } catch (const NetError&) {
      EXPECT_FALSE(with_cert);
    }
    // After the refused client, waits until the server has dropped its connection. With a
    // certificate the condition holds at once.
    ASSERT_TRUE(testkit::wait_until([&] { return server.count() == 0 || with_cert; }));
  }
  server.stop();
  // The accepted client is the one that reaches on_connect; the refused one shows up as the single
  // error.
  EXPECT_EQ(connects.load(), 1);
  EXPECT_EQ(errors.load(), 1);
  EXPECT_TRUE(sni_ok.load());
  std::lock_guard lock(m);
  // Both entries come from one handshake: OpenSSL verifies from the root at depth 1 down to the
  // leaf at depth 0. The client without a certificate presents no chain and adds nothing.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "1 ok /CN=TestCA");
  EXPECT_EQ(seen[1], "0 ok /CN=localhost");
}

TEST(Interop, Python3SslClient) {
  TcpServer server(tls_echo());
  server.start();
  // mkdtemp() replaces the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/plat-net-py-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const std::string script = std::string(tmpl) + "/client.py";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python opens it. The script sends 1048576 bytes (256 * 4096) in 16 chunks of
  // 65536 and reads each echo back in full before sending the next.
  std::ofstream(script) << R"PY(
import socket, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
data = bytes(range(256)) * 4096
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20) as raw:
    with ctx.wrap_socket(raw, server_hostname="localhost") as s:
        got = bytearray()
        for i in range(0, len(data), 65536):
            chunk = data[i:i + 65536]
            s.sendall(chunk)
            want = len(got) + len(chunk)
            while len(got) < want:
                b = s.recv(65536)
                if not b:
                    break
                got += b
        print("version", s.version(), "match", bytes(got) == data, flush=True)
)PY";
  Process p({"/usr/bin/python3", script, port_text(server), Certs::get().ca});
  EXPECT_EQ(p.wait_exit(30000), 0) << p.output();
  EXPECT_NE(p.output().find("version TLSv1.3 match True"), std::string::npos) << p.output();
  server.stop();
  std::filesystem::remove_all(tmpl);
}

TEST(Interop, CurlGetsTheWholeAnswerBeforeTheClose) {
  TcpServerOptions o = tls_echo();
  const std::string body(300000, 'b');
  o.on_execute = [&](ServerContext& c) {
    auto& io = c.connection();
    io.set_read_timeout(10000);
    // Reads the request up to the blank line that ends its headers; a plain GET has no body after
    // it.
    while (!io.read_line().empty()) {
    }
    io.write_buffer_open();
    io.write_line("HTTP/1.1 200 OK");
    io.write_line("Content-Type: text/plain");
    io.write_line("Content-Length: " + std::to_string(body.size()));
    io.write_line("Connection: close");
    io.write_line("");
    io.write(body);
    io.write_buffer_close();
    // Disconnects straight after handing over the answer: output not yet sent must still reach the
    // client, or curl would see fewer than the announced 300000 bytes.
    io.disconnect();
  };
  TcpServer server(o);
  server.start();
  // --http1.1 is needed because the handler speaks HTTP/1.1 text only. The doubled backslash
  // passes "\n" on for curl itself to expand.
  Process p({"curl", "-sS", "--http1.1", "--cacert", Certs::get().ca, "-o", "/dev/null", "-w",
             "%{http_code} %{size_download}\\n", "https://localhost:" + port_text(server) + "/"});
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
  EXPECT_NE(p.output().find("200 300000"), std::string::npos) << p.output();
  server.stop();
}

}  // namespace
}  // namespace plat
