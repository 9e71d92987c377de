// The server component's TLS handler: one supplied by OnSSLGetHandler, and
// ECDHE-only key exchange, with openssl s_client as the peer.
#include "websockets/server/qirWebSocket_Server_TLS.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/net/NetErrors.h"
#include "testing/NetTestKit.h"
#include "websockets/server/qirWebSocket_Server.h"

namespace qir {
namespace {

using plat::testkit::Certs;

struct Handshake {
  bool ok = false;
  std::string output;
};

// s_client with stdin closed; ok when the handshake succeeded and the
// server's certificate verified against the test CA.
Handshake SClient(std::uint16_t port, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"openssl", "s_client",      "-connect",    "127.0.0.1:" + std::to_string(port),
                                   "-CAfile", Certs::get().ca, "-servername", "localhost"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  plat::testkit::Process p(argv);
  p.close_stdin();
  const int rc = p.wait_exit();
  Handshake h;
  h.output = p.output();
  h.ok = rc == 0 && h.output.find("Verify return code: 0 (ok)") != std::string::npos;
  return h;
}

std::unique_ptr<TqirWebSocketServer> TlsServer() {
  auto s = std::make_unique<TqirWebSocketServer>();
  s->SetPort(0);
  s->Bindings() = {{"127.0.0.1", 0, plat::IpVersion::V4}};
  s->SetNotifyEvents(TwsNotifyEvent::neNoSync);
  s->SSL = true;
  s->SSLOptions.CertFile = Certs::get().server_cert;
  s->SSLOptions.KeyFile = Certs::get().server_key;
  return s;
}

std::uint16_t PortOf(TqirWebSocketServer& s) { return s.ActiveBindings().at(0).port; }

TEST(ServerTLS, HandlerFromOnSSLGetHandlerIsUsedAsItIs) {
  auto s = TlsServer();
  // Settings of the server's own handler that cannot work: the supplied
  // handler must not depend on them.
  s->SSLOptions.CertFile = "/nonexistent/server.pem";
  s->SSLOptions.KeyFile = "/nonexistent/server.key";
  int asked = 0, afterCreate = 0;
  TwsSSLHandler kind = TwsSSLHandler::sslClient;
  s->SetOnSSLGetHandler([&](void*, TwsSSLHandler aType, std::shared_ptr<plat::TlsContext>& aSSLHandler) {
    ++asked;
    kind = aType;
    plat::TlsOptions o;
    o.mode = plat::TlsMode::Server;
    o.cert_file = Certs::get().server_cert;
    o.key_file = Certs::get().server_key;
    o.max_version = plat::TlsVersion::Tls1_2;  // visible to the peer
    aSSLHandler = plat::TlsContext::create(o);
  });
  s->SetOnSSLAfterCreateHandler([&](void*, TwsSSLHandler, plat::TlsOptions&) { ++afterCreate; });
  s->SetActive(true);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(kind, TwsSSLHandler::sslServer);
  EXPECT_EQ(afterCreate, 0);
  const auto h = SClient(PortOf(*s), {});
  EXPECT_TRUE(h.ok) << h.output;
  EXPECT_NE(h.output.find("Protocol  : TLSv1.2"), std::string::npos) << h.output;
  s->SetActive(false);

  // Without a handler from the event, the server's own settings apply (and
  // fail here).
  s->SetOnSSLGetHandler([&](void*, TwsSSLHandler, std::shared_ptr<plat::TlsContext>&) { ++asked; });
  EXPECT_ANY_THROW(s->SetActive(true));
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(s->Active());
}

TEST(ServerTLS, ClientContextFromOnSSLGetHandlerIsRefused) {
  auto s = TlsServer();
  s->SetOnSSLGetHandler([](void*, TwsSSLHandler, std::shared_ptr<plat::TlsContext>& aSSLHandler) {
    aSSLHandler = plat::TlsContext::create(plat::TlsOptions{});  // client mode
  });
  EXPECT_THROW(s->SetActive(true), plat::TlsError);
  EXPECT_FALSE(s->Active());
}

// What a TLS 1.3 peer offering only the given group gets, by ECDHE and the
// server's curve list.
TEST(ServerTLS, ECDHEKeysByEllipticCurvesOnly) {
  const struct {
    bool ecdhe;
    const char* curveList;
    const char* group;
    bool ok;
    const char* tempKey;
  } cases[] = {
      {false, "", "ffdhe2048", true, "Server Temp Key: DH, 2048 bits"},
      {false, "", "P-256", true, "Server Temp Key: ECDH, prime256v1"},
      {true, "", "ffdhe2048", false, ""},
      {true, "", "P-256", true, "Server Temp Key: ECDH, prime256v1"},
      {true, "", "X25519", true, "Server Temp Key: X25519"},
      {true, "ffdhe2048", "ffdhe2048", true, "Server Temp Key: DH, 2048 bits"},  // the server's own list wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ecdhe ? "ECDHE " : "") + c.curveList + " / " + c.group);
    auto s = TlsServer();
    s->SSLOptions.OpenSSL_Options.ECDHE = c.ecdhe;
    s->SSLOptions.OpenSSL_Options.CurveList = c.curveList;
    s->SetActive(true);
    const auto h = SClient(PortOf(*s), {"-tls1_3", "-groups", c.group});
    EXPECT_EQ(h.ok, c.ok) << h.output;
    if (c.ok) {
      EXPECT_NE(h.output.find(c.tempKey), std::string::npos) << h.output;
    }
    s->SetActive(false);
  }
}

// TLS 1.2 suites: with ECDHE and no cipher list of its own, the server
// keeps to the ECDHE AES-GCM suites; its own cipher list wins.
TEST(ServerTLS, ECDHECipherListUnlessTheServerHasOne) {
  const struct {
    bool ecdhe;
    const char* cipherList;
    const char* offered;
    bool ok;
  } cases[] = {
      {false, "", "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {true, "", "ECDHE-ECDSA-CHACHA20-POLY1305", false},
      {true, "", "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {true, "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ecdhe ? "ECDHE " : "") + c.cipherList + " / " + c.offered);
    auto s = TlsServer();
    s->SSLOptions.OpenSSL_Options.ECDHE = c.ecdhe;
    s->SSLOptions.OpenSSL_Options.CipherList = c.cipherList;
    s->SetActive(true);
    const auto h = SClient(PortOf(*s), {"-tls1_2", "-cipher", c.offered});
    EXPECT_EQ(h.ok, c.ok) << h.output;
    if (c.ok) {
      EXPECT_NE(h.output.find(std::string("Cipher is ") + c.offered), std::string::npos) << h.output;
    }
    s->SetActive(false);
  }
}

}  // namespace
}  // namespace qir
