/*
 * Exercises the plain TCP connection and the TLS handler over real loopback sockets, with both
 * ends living in one process. The first test follows a connection from unbound through binding,
 * writing and reading to two disconnects; the second runs a handshake with ALPN, reads through it,
 * and then repeats the read with TLS switched off.
 */
#include "websockets/core/transport/qirTCP_Indy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "testing/NetTestKit.h"

namespace qir {
namespace {

// Both ends of a loopback TCP connection.
std::pair<std::shared_ptr<plat::Connection>, std::shared_ptr<plat::Connection>> LoopbackPair() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address was zeroed, so the port is 0 and the system picks a free one; getsockname below
  // fetches it for the client.
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(listener, 1);
  socklen_t len = sizeof(a);
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  // Connecting before accept works on one thread, because the kernel completes the connection in
  // the listen backlog.
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  const int server = accept(listener, nullptr, nullptr);
  close(listener);
  // The accepted end comes first, the connecting end second.
  return {std::make_shared<plat::Connection>(server), std::make_shared<plat::Connection>(client)};
}

TEST(TqirTCPConnection_Indy, ReadsWritesAndDisconnects) {
  auto [server, client] = LoopbackPair();
  auto conn = std::make_shared<TqirTCPConnection_Indy>();
  EXPECT_FALSE(conn->GetActive());
  EXPECT_EQ(conn->GetInputBufferSize(), 0);
  conn->SetTCPConnection(client);
  client->set_reader();
  EXPECT_TRUE(conn->TransportAssigned());
  EXPECT_EQ(conn->GetIP(), "127.0.0.1");
  // Each end's peer port has to be the other end's local port.
  EXPECT_EQ(conn->GetPort(), server->local().port);
  EXPECT_EQ(conn->GetLocalPort(), server->peer().port);
  EXPECT_EQ(conn->GetIPVersion(), TwsIPVersion::ipV4);
  EXPECT_TRUE(conn->GetActive());

  EXPECT_EQ(conn->WriteBytes(AsBytes("abc")), 3);
  conn->WriteBufferOpen();
  conn->WriteLn("line");
  conn->WriteLn("");
  conn->WriteBufferClose();
  // Eleven bytes are expected: 3 for abc, 6 for line with its CRLF, and 2 for the empty line.
  std::string got;
  server->set_reader();
  while (got.size() < 11 && server->check_for_data(2000)) got = std::string(server->input_buffer().text());
  EXPECT_EQ(got, "abcline\r\n\r\n");

  server->write("hello");
  // Data may already sit in the input buffer, so the buffered size is accepted as well as a fresh
  // arrival.
  ASSERT_TRUE(plat::testkit::wait_until([&] { return client->check_for_data(50) || conn->GetInputBufferSize() >= 5; }));
  // A byte placed in front shows that ReadBytes appends and does not overwrite.
  TBytes in{'>'};
  conn->ReadBytes(in, 5);
  EXPECT_EQ(std::string(in.begin(), in.end()), ">hello");
  EXPECT_EQ(conn->RecBytes.load(), 5);

  int before = 0;
  // Adds 1 when the connection is not yet marked and 100 when it is, so a total of 1 proves both a
  // single call and the order.
  conn->OnBeforeDisconnect = [&](TqirTCPConnection_Indy& c) { before += c.SocketDisconnected() ? 100 : 1; };
  conn->DisconnectPeer(false);
  EXPECT_EQ(before, 1);  // raised before the connection was marked
  EXPECT_TRUE(conn->SocketDisconnected());
  EXPECT_FALSE(conn->GetActive());
  // Already closed: only the status event.
  int status = 0;
  // Installed after the first disconnect, so the count covers the second call alone.
  client->on_status = [&](plat::ConnectionStatus s) { status += s == plat::ConnectionStatus::Disconnected; };
  conn->DisconnectPeer(true);
  EXPECT_EQ(status, 1);
}

TEST(TqirIdSSLIOHandlerSocketOpenSSL, HandshakeAlpnAndReadable) {
  const auto& certs = plat::testkit::Certs::get();
  plat::TlsOptions so;
  so.mode = plat::TlsMode::Server;
  so.cert_file = certs.server_cert;
  so.key_file = certs.server_key;
  so.on_alpn_select = [](const std::vector<std::string>& offered) {
    return std::find(offered.begin(), offered.end(), "h2") != offered.end() ? std::string("h2") : std::string();
  };
  plat::TlsOptions co;
  co.root_cert_file = certs.ca;
  co.verify_peer = true;
  co.alpn_protocols = {"h2", "http/1.1"};
  TqirIdSSLIOHandlerSocketOpenSSL server_tls(so), client_tls(co);

  auto [server, client] = LoopbackPair();
  client->set_reader();
  // A zero wait keeps this check from blocking.
  EXPECT_FALSE(client_tls.Readable(*client, 0));  // no TLS yet, not passing through
  std::exception_ptr server_error;
  // The handshake needs both ends active at once, so the server side gets its own thread. An
  // exception leaving a thread would end the process, so it is kept and checked after the join.
  std::thread t([&, s = server] {
    try {
      s->set_reader();
      server_tls.StartSSL(*s, {}, 10000);
      s->write("secret");
    } catch (...) {
      server_error = std::current_exception();
    }
  });
  client_tls.StartSSL(*client, "localhost", 10000);
  t.join();
  ASSERT_FALSE(server_error);
  auto conn = std::make_shared<TqirTCPConnection_Indy>();
  conn->SetTCPConnection(client);
  EXPECT_EQ(conn->ALPNProtocol(), "h2");
  // The secret is 6 bytes long, and some of it may have been buffered before the wait began.
  ASSERT_TRUE(plat::testkit::wait_until([&] { return client_tls.Readable(*client, 50) || client->input_size() >= 6; }));
  TBytes in;
  conn->ReadBytes(in, 6);
  EXPECT_EQ(std::string(in.begin(), in.end()), "secret");
  client_tls.Lock();
  client_tls.Unlock();

  // Pass-through: no TLS, plain reads.
  auto [s2, c2] = LoopbackPair();
  c2->set_reader();
  TqirIdSSLIOHandlerSocketOpenSSL plain;
  plain.PassThrough = true;
  plain.StartSSL(*c2, "localhost", 1000);
  EXPECT_FALSE(c2->tls());
  s2->write("x");
  EXPECT_TRUE(plain.Readable(*c2, 2000));
}

}  // namespace
}  // namespace qir
