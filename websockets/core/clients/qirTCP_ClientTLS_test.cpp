/*
 * Tests how client TLS settings become platform options, in two stages. The first tests look only
 * at the fields ClientTlsOptions fills and need no network. The ClientTLSHandshake tests then
 * connect to a local TLS server through ApplyClientTLS, to show that the settings decide whether a
 * handshake succeeds and what it negotiates.
 */
#include "websockets/core/clients/qirTCP_ClientTLS.h"

#include <gtest/gtest.h>

#include "platform/net/NetErrors.h"
#include "platform/net/NetTestKit.h"
#include "platform/net/TcpServer.h"

namespace qir {
namespace {

using plat::TlsVersion;
using plat::testkit::Certs;

// Each row gives Version and VersionMin, then the expected lowest and highest version. With
// Version undefined the range stays open even when VersionMin is set, as the second row shows.
TEST(ClientTLS, VersionRangeFromVersionAndVersionMin) {
  struct Case {
    TwsTLSVersions version, min;
    TlsVersion lo, hi;
  } cases[] = {
      {TwsTLSVersions::tlsUndefined, TwsTLSVersions::tlsUndefined, TlsVersion::Undefined, TlsVersion::Undefined},
      {TwsTLSVersions::tlsUndefined, TwsTLSVersions::tls1_2, TlsVersion::Undefined, TlsVersion::Undefined},
      {TwsTLSVersions::tls1_2, TwsTLSVersions::tlsUndefined, TlsVersion::Tls1_2, TlsVersion::Tls1_2},
      {TwsTLSVersions::tls1_3, TwsTLSVersions::tlsUndefined, TlsVersion::Tls1_3, TlsVersion::Tls1_3},
      {TwsTLSVersions::tls1_3, TwsTLSVersions::tls1_2, TlsVersion::Tls1_2, TlsVersion::Tls1_3},
      {TwsTLSVersions::tls1_2, TwsTLSVersions::tls1_3, TlsVersion::Tls1_2, TlsVersion::Tls1_2},  // min above: ignored
  };
  for (const auto& c : cases) {
    TqirSocketTLS_Options t;
    t.Version = c.version;
    t.OpenSSL_Options.VersionMin = c.min;
    const auto o = ClientTlsOptions(t);
    EXPECT_EQ(o.min_version, c.lo) << int(c.version) << "/" << int(c.min);
    EXPECT_EQ(o.max_version, c.hi) << int(c.version) << "/" << int(c.min);
  }
}

TEST(ClientTLS, FilesAlpnAndVerification) {
  TqirSocketTLS_Options t;
  t.CertFile = "c.pem";
  t.KeyFile = "k.pem";
  t.RootCertFile = "r.pem";
  t.Password = "pw";
  t.ALPNProtocols = {"h2", "http/1.1"};
  t.VerifyDepth = 3;
  auto o = ClientTlsOptions(t);
  EXPECT_EQ(o.mode, plat::TlsMode::Client);
  EXPECT_EQ(o.cert_file, "c.pem");
  EXPECT_EQ(o.key_file, "k.pem");
  EXPECT_EQ(o.root_cert_file, "r.pem");
  EXPECT_EQ(o.password, "pw");
  EXPECT_EQ(o.alpn_protocols, t.ALPNProtocols);
  EXPECT_FALSE(o.verify_peer);  // off: depth and event unused
  EXPECT_EQ(o.verify_depth, -1);

  // The same settings object is converted again: VerifyDepth 3 was ignored while verification was
  // off and is copied now. A depth of -1 is not copied, so the platform's default of -1 remains.
  t.VerifyCertificate = true;
  o = ClientTlsOptions(t);
  EXPECT_TRUE(o.verify_peer);
  EXPECT_EQ(o.verify_depth, 3);
  t.VerifyDepth = -1;
  EXPECT_EQ(ClientTlsOptions(t).verify_depth, -1);
}

// Real handshakes against a TLS server whose certificate is for localhost and
// 127.0.0.1, signed by the test CA.
class ClientTLSHandshake : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so the real one can be read from active_bindings
  // only after start.
  void SetUp() override {
    plat::TcpServerOptions o;
    o.bindings = {{"127.0.0.1", 0, plat::IpVersion::V4}};
    plat::TlsOptions t;
    t.cert_file = Certs::get().server_cert;
    t.key_file = Certs::get().server_key;
    // Picks the last protocol offered. A client offering h2 and http/1.1 therefore gets http/1.1,
    // which shows that the whole list arrived and not just its first entry.
    t.on_alpn_select = [](const std::vector<std::string>& offered) {
      return offered.empty() ? std::string() : offered.back();
    };
    o.tls = t;
    o.on_execute = [](plat::ServerContext& c) {
      c.connection().set_read_timeout(10000);
      c.connection().write_line("hello");
    };
    server_ = std::make_unique<plat::TcpServer>(o);
    server_->start();
    port_ = server_->active_bindings().front().port;
  }
  // Connects with aTLS checking aName; returns the line read or throws.
  std::string Talk(const TqirSocketTLS_Options& aTLS, const std::string& aName, const TqirClientTLSEvents& ev = {},
                   std::string* alpn = nullptr, std::string* version = nullptr) {
    // A new client for each call, so no TLS state or option carries over from one check to the
    // next. A refused handshake surfaces as plat::TlsError, which the callers expect.
    plat::TcpClient c;
    c.options().host = "127.0.0.1";
    c.options().port = port_;
    ApplyClientTLS(c.options(), aTLS, aName, ev);
    auto conn = c.connect();
    conn->set_read_timeout(10000);
    if (alpn) *alpn = conn->alpn_protocol();
    if (version) *version = conn->tls_version();
    return conn->read_line();
  }
  std::unique_ptr<plat::TcpServer> server_;
  uint16_t port_ = 0;
};

// The settings are changed step by step, so the order of the checks matters: right root and name,
// wrong name, wrong root, then verification off with both wrong.
TEST_F(ClientTLSHandshake, RootFileAndNameDecide) {
  TqirSocketTLS_Options t;
  t.VerifyCertificate = true;
  t.RootCertFile = Certs::get().ca;
  EXPECT_EQ(Talk(t, "localhost"), "hello");
  EXPECT_EQ(Talk(t, "127.0.0.1"), "hello");
  EXPECT_THROW(Talk(t, "wrong.example"), plat::TlsError);  // name not in the certificate
  t.RootCertFile = Certs::get().other_cert;                // a root that did not sign it
  EXPECT_THROW(Talk(t, "localhost"), plat::TlsError);
  t.VerifyCertificate = false;  // off: anything goes
  EXPECT_EQ(Talk(t, "wrong.example"), "hello");
  // The root file is loaded even with verification off, so a missing one fails while the context
  // is built. The exception comes before the assignment, which leaves co.tls empty.
  t.RootCertFile = "/nonexistent/root.pem";
  plat::TcpClientOptions co;
  EXPECT_THROW(ApplyClientTLS(co, t, "localhost"), plat::TlsError);
  EXPECT_FALSE(co.tls);
}

// Covers both directions: the event accepts a chain that OpenSSL refused, then refuses one that
// OpenSSL accepted.
TEST_F(ClientTLSHandshake, VerifyEventHasFinalSay) {
  TqirSocketTLS_Options t;
  t.VerifyCertificate = true;
  t.RootCertFile = Certs::get().other_cert;
  std::vector<std::pair<bool, int>> seen;
  int sender = 0;
  TqirClientTLSEvents ev;
  ev.Sender = &sender;
  ev.OnSSLVerifyPeer = [&](void* s, const plat::TlsVerifyInfo&, bool ok, int depth, int, bool& accept) {
    EXPECT_EQ(s, &sender);
    // Accept must arrive preset to OpenSSL's verdict.
    EXPECT_EQ(accept, ok);
    seen.emplace_back(ok, depth);
    accept = true;
  };
  EXPECT_EQ(Talk(t, "localhost", ev), "hello");
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(seen.front().first);  // OpenSSL refused, the event accepted

  // With the right root OpenSSL has no objection, so only the event can cause the failure. Depth 0
  // is the server's own certificate; the CA above it is still accepted.
  t.RootCertFile = Certs::get().ca;
  ev.OnSSLVerifyPeer = [](void*, const plat::TlsVerifyInfo&, bool, int depth, int, bool& accept) {
    if (depth == 0) accept = false;
  };
  EXPECT_THROW(Talk(t, "localhost", ev), plat::TlsError);
}

TEST_F(ClientTLSHandshake, VersionAndAlpnReachTheHandshake) {
  TqirSocketTLS_Options t;
  t.ALPNProtocols = {"h2", "http/1.1"};
  t.Version = TwsTLSVersions::tls1_2;
  std::string alpn, version;
  EXPECT_EQ(Talk(t, "localhost", {}, &alpn, &version), "hello");
  EXPECT_EQ(alpn, "http/1.1");
  EXPECT_EQ(version, "TLSv1.2");
  // With no version set, both sides settle on the highest they share, here TLS 1.3.
  t.Version = TwsTLSVersions::tlsUndefined;
  EXPECT_EQ(Talk(t, "localhost", {}, nullptr, &version), "hello");
  EXPECT_EQ(version, "TLSv1.3");
  TqirClientTLSEvents ev;
  // The hook replaces the list after it was copied from the settings. The server picks the last
  // entry offered, so h2 instead of http/1.1 proves that the hook's list was sent.
  ev.OnSSLAfterCreateHandler = [&](void*, plat::TlsOptions& o) { o.alpn_protocols = {"h2"}; };
  EXPECT_EQ(Talk(t, "localhost", ev, &alpn), "hello");
  EXPECT_EQ(alpn, "h2");
}

}  // namespace
}  // namespace qir
