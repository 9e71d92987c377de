// The SChannel engine: credential choice, ALPN buffer, tables, and the
// engine against openssl s_server and nghttpd with certificates made by
// python3-cryptography (tests/schannel_certs.py).
#include "websockets/core/tls/qirSSL_SChannel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/net/NetErrors.h"
#include "platform/net/TcpClient.h"
#include "testing/NetTestKit.h"
#include "testing/SourceDir.h"
#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/tls/qirSSL_SChannel_Indy.h"
#include "websockets/core/clients/qirTCP_Client.h"
#include "websockets/core/clients/qirTCP_ClientTLS.h"

namespace qir {
namespace {

using plat::testkit::Process;
namespace sspi = plat::sspi;

// ---------------------------------------------------------------- tables

TEST(SChannelCredentials, VersionMasksNeverEnableSsl3AndMapToRanges) {
  // For each version setting, the bit mask handed to the credentials and the OpenSSL version range
  // which that mask must give. The undefined version enables all three: 0xC0 | 0x300 | 0xC00 =
  // 0xFC0.
  struct Case {
    TwsTLSVersions version;
    uint32_t mask;
    int min, max;
  };
  const Case cases[] = {
      {TwsTLSVersions::tlsUndefined, 0xFC0, TLS1_VERSION, TLS1_2_VERSION},
      {TwsTLSVersions::tls1_0, 0xC0, TLS1_VERSION, TLS1_VERSION},
      {TwsTLSVersions::tls1_1, 0x300, TLS1_1_VERSION, TLS1_1_VERSION},
      {TwsTLSVersions::tls1_2, 0xC00, TLS1_2_VERSION, TLS1_2_VERSION},
      // The version-4 structure knows no TLS 1.3: TLS 1.2 only.
      {TwsTLSVersions::tls1_3, 0xC00, TLS1_2_VERSION, TLS1_2_VERSION},
  };
  for (const auto& c : cases) {
    const uint32_t mask = SChannelEnabledProtocols(c.version);
    EXPECT_EQ(mask, c.mask) << static_cast<int>(c.version);
    // Checked apart from the exact mask, so that an edit of the table above can't let the SSL 3.0
    // bits in unnoticed.
    EXPECT_EQ(mask & 0x30u, 0u) << "SSL 3.0 enabled for " << static_cast<int>(c.version);
    const auto r = sspi::enabled_protocol_range(mask);
    EXPECT_EQ(r.min_version, c.min) << static_cast<int>(c.version);
    EXPECT_EQ(r.max_version, c.max) << static_cast<int>(c.version);
  }
  // A mask of SSL 3.0 alone enables nothing.
  EXPECT_TRUE(sspi::enabled_protocol_range(0x30).none);
}

// The list is split at colons and looked up name by name. An unknown or empty name is dropped
// without an error, and the names around it still count.
TEST(SChannelCredentials, CipherNamesOutsideTheTableAreSkipped) {
  struct Case {
    std::string list;
    std::vector<uint32_t> algs;
    std::string openssl;
  };
  // The expected cipher list joins each cipher with the key exchange: with AES-128, AES-256 and
  // RSA in the list, two terms come out, "AES128+kRSA" and "AES256+kRSA". A cipher without a key
  // exchange stands alone.
  const Case cases[] = {
      {"", {}, ""},
      {"AES128:calg_aes_128:CALG_NOPE::", {}, ""},  // exact, case-sensitive names only
      {"CALG_AES_128", {0x660e}, "AES128"},
      {"CALG_AES_256:BOGUS:CALG_ECDH_EPHEM", {0x6610, 0xae06}, "AES256+kECDHE"},
      {"CALG_AES_128:CALG_AES_256:CALG_RSA_KEYX", {0x660e, 0x6610, 0xa400}, "AES128+kRSA:AES256+kRSA"},
      {"CALG_SCHANNEL_MAC_KEY", {0x4c03}, ""},  // known, without a cipher-list term
  };
  for (const auto& c : cases) {
    const auto algs = SChannelSupportedAlgs(c.list);
    EXPECT_EQ(algs, c.algs) << c.list;
    EXPECT_EQ(sspi::cipher_list_for(algs), c.openssl) << c.list;
  }
}

// The version-4 structure is used when either argument is true: the user's own setting, or a
// system older than build 20348.
TEST(SChannelCredentials, StructureChoiceAndVersionProbe) {
  EXPECT_FALSE(sspi::windows_older_than_20348());  // answers as a current system
  EXPECT_FALSE(SChannelUseLegacy(false, false));
  EXPECT_TRUE(SChannelUseLegacy(true, false));
  struct Case {
    uint16_t major, build;
    bool older;
  };
  // The major version decides first: 6 is older whatever its build, and 11 is newer even with
  // build 100. The build only counts within major version 10, where 20348 itself is no longer old.
  for (const Case c : {Case{10, 19045, true}, Case{10, 20348, false}, Case{10, 22631, false}, Case{6, 30000, true},
                       Case{11, 100, false}})
    EXPECT_EQ(SChannelOlderThan20348(c.major, c.build), c.older) << c.major << "." << c.build;
  // Build 19045: the version-4 structure even without UseLegacyCredentials.
  EXPECT_TRUE(SChannelUseLegacy(false, SChannelOlderThan20348(10, 19045)));
  EXPECT_FALSE(SChannelUseLegacy(false, SChannelOlderThan20348(10, 20348)));
}

TEST(SChannelAlpn, BufferLayout) {
  const auto b = SChannelALPNBuffer({"h2", "", "http/1.1"});
  // All numbers are little-endian. The list is 1 + 2 bytes for "h2" and 1 + 8 for "http/1.1",
  // which makes 12; the leading 18 counts what follows it: 4 bytes for the second field, 2 for the
  // list length and those 12. The empty name between the two is left out, as ALPN allows no name
  // of length zero.
  const std::vector<uint8_t> expect = {18,  0,   0, 0,   2,   0,   0,   0,   12,  0,   2,
                                       'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  EXPECT_EQ(b, expect);
  // With no usable name there is no buffer at all, rather than a header with an empty list.
  EXPECT_TRUE(SChannelALPNBuffer({}).empty());
  EXPECT_TRUE(SChannelALPNBuffer({""}).empty());
}

TEST(SChannelTables, AlgorithmsVerifyErrorsAndHex) {
  EXPECT_EQ(SChannelAlgorithms().size(), 50u);
  // Two names share this id, so going from name to id and back may change the name: "CALG_SHA1"
  // gives 0x8004, which gives "CALG_SHA".
  EXPECT_EQ(SChannelAlgorithmName(0x8004), "CALG_SHA");  // shared with CALG_SHA1: the first wins
  EXPECT_EQ(SChannelAlgorithmId("CALG_SHA1"), 0x8004u);
  EXPECT_EQ(SChannelAlgorithmName(0x1234), "");
  struct Case {
    uint32_t status;
    TqirSChannelVerifyError error;
  };
  using E = TqirSChannelVerifyError;
  const Case cases[] = {{0x800B0109, E::ecCertUntrustedRoot},
                        {0x800B010F, E::ecCertChainPolicySSLCNNoMatch},
                        {0x800B0101, E::ecCertExpired},
                        {0x800B0110, E::ecCertWrongUsage},
                        {0x80096004, E::ecTrustCertSignature},
                        {0x800B010A, E::ecCertChaining},
                        {0x800B0103, E::ecCertChainPolicySSLRole},
                        {0, E::ecUnknown},
                        {0x12345678, E::ecUnknown}};
  // Status 0 has no entry of its own and maps to ecUnknown like an unlisted code, so a peer check
  // sees ecUnknown for a good chain too.
  for (const auto& c : cases) EXPECT_EQ(SChannelVerifyError(c.status), c.error) << SChannelHex(c.status);
  EXPECT_EQ(SChannelHex(0x800B0109), "800B0109");
  // Padded with zeros to eight digits, so 0x90317 gains three.
  EXPECT_EQ(SChannelHex(0x90317), "00090317");
}

// The name sent and checked must belong to the server at the far end of the tunnel. If the proxy's
// name were used, the certificate of the real target would fail the name check.
TEST(SChannelHandler, ServerNameIsTheTargetNeverTheProxy) {
  TqirSocketTLS_Options t;
  t.IOHandler = TwsTLSIOHandler::iohSChannel;
  plat::TcpClientOptions o;
  o.proxy.enabled = true;
  o.proxy.host = "proxy.example";
  o.host = "target.example";
  ApplyClientTLS(o, t, "target.example");
  EXPECT_EQ(o.tls_host_name, "target.example");
  // Just one of the two may be set: the engine is there and the OpenSSL side stays empty.
  EXPECT_TRUE(o.tls_engine);
  EXPECT_FALSE(o.tls);
  TqirIdSSLIOHandlerSocketSChannel h;
  h.Host = "target.example";
  EXPECT_EQ(h.ServerName(), "target.example");
  // URIToCheck takes precedence over the Host set above, and its user, port and path are stripped.
  h.URIToCheck = "http://user@checked.example:8443/x";
  EXPECT_EQ(h.ServerName(), "checked.example");
}

// ---------------------------------------------------------------- real peers

struct Files {
  // Without a trailing slash; both methods below add it.
  std::string dir;
  std::string operator()(const std::string& name) const { return dir + "/" + name; }
  // Gives the content unchanged, with a trailing newline if the file has one, and an empty string
  // if the file can't be opened.
  std::string read(const std::string& name) const {
    std::ifstream f(dir + "/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

const Files& Certs() {
  // The static makes the script run once per process, on the first call, and the certificates are
  // shared by the tests after that. If the script fails, the exception leaves the static unset and
  // the next call tries again.
  static const Files files = [] {
    // A writable array, since mkdtemp puts the chosen name in place of the X's.
    char tmpl[] = "/tmp/qir-schannel-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    const std::string script = plat::testkit::source_path("tests/schannel_certs.py");
    plat::testkit::run_or_throw("python3 " + script + " " + tmpl);
    ::setenv("QIR_CERT_STORES", (std::string(tmpl) + "/stores").c_str(), 1);
    return Files{tmpl};
  }();
  return files;
}

// A port nobody listens on now (for nghttpd, which takes a number).
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname tells
  // which. The result stays 0 if either call fails.
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// openssl s_server answering each line reversed.
struct Server {
  std::unique_ptr<Process> p;
  uint16_t port = 0;
  // The argument is the base name of a certificate and its key in the directory of Certs().
  // Calling Certs() here also means that the store variable is set before a test connects to this
  // server.
  explicit Server(const std::string& cert, std::vector<std::string> extra = {}) {
    const auto& f = Certs();
    // Port 0 lets the system choose, so that servers of several tests never compete for a fixed
    // number.
    std::vector<std::string> argv = {"openssl",        "s_server", "-accept",        "127.0.0.1:0", "-cert",
                                     f(cert + ".pem"), "-key",     f(cert + ".key"), "-rev"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    p = std::make_unique<Process>(argv);
    // The real port is read from the ACCEPT line. If that line never comes, port stays 0, which is
    // why the tests check it first and print the server's output.
    if (p->wait_for_line("ACCEPT")) port = static_cast<uint16_t>(plat::testkit::accept_port(p->output()));
  }
};

// Either conn is set and error is empty, or conn is null and error tells why.
struct Result {
  std::unique_ptr<plat::TcpClient> client;  // owns the connection
  std::shared_ptr<plat::Connection> conn;
  std::string error;
  // Stays -1 unless the failure was an ESChannelException, which brings its own status.
  int64_t code = -1;
};

// Turns a failed connect into text, so that tests can compare the exact message instead of
// catching exceptions themselves.
Result Connect(TqirIdSSLIOHandlerSocketSChannel& h, uint16_t port) {
  Result r;
  r.client = std::make_unique<plat::TcpClient>();
  auto& o = r.client->options();
  o.host = "127.0.0.1";
  o.port = port;
  // Both limits make a peer that hangs fail the test after ten seconds instead of blocking the
  // run.
  o.tls_handshake_timeout_ms = 10000;
  o.read_timeout_ms = 10000;
  if (h.Host.empty()) h.Host = "localhost";
  h.Apply(o);
  try {
    r.conn = r.client->connect();
  } catch (const ESChannelException& e) {
    // Handlers are tried in order, so this one comes first to keep the status code that the
    // general one below can't give.
    r.error = e.what();
    r.code = e.Code;
  } catch (const std::exception& e) {
    // The prefix keeps a socket or timeout error from matching a text expected from SChannel.
    r.error = std::string("other: ") + e.what();
  }
  return r;
}

// One line through the reversing server.
std::string Roundtrip(plat::Connection& c, const std::string& line) {
  // Needs a server started with -rev: "abc" comes back as "cba", which shows that data passes
  // decrypted in both directions.
  c.write_line(line);
  return c.read_line();
}

// TLSVersion is left at its default, tls1_0, yet TLS 1.2 and 1.3 are both reached: without
// UseLegacyCredentials the setting doesn't hold the engine to that one version.
TEST(SChannelPeer, HandshakeAlpnAndInfoAtTls12And13) {
  struct Case {
    const char* version;
    TwsTLSVersions protocol;
  };
  for (const Case c : {Case{"-tls1_2", TwsTLSVersions::tls1_2}, Case{"-tls1_3", TwsTLSVersions::tls1_3}}) {
    // The server is pinned to one version, so the Protocol reported below can only be right if the
    // engine reads it from the connection.
    Server s("server", {c.version, "-alpn", "h2,http/1.1"});
    ASSERT_GT(s.port, 0) << s.p->output();
    TqirIdSSLIOHandlerSocketSChannel h;
    h.SetALPNProtocols({"h2", "http/1.1"});
    h.Certificate().VerifyCertificate = true;
    auto r = Connect(h, s.port);
    ASSERT_TRUE(r.conn) << c.version << ": " << r.error;
    EXPECT_EQ(TqirIdSSLIOHandlerSocketSChannel::GetALPNProtocol(*r.conn), "h2") << c.version;
    const auto info = TqirIdSSLIOHandlerSocketSChannel::GetInfo(*r.conn);
    EXPECT_EQ(info.Protocol, c.protocol) << c.version;
    EXPECT_FALSE(info.Cipher.empty()) << c.version;
    EXPECT_EQ(info.Exchange, "CALG_ECDH_EPHEM") << c.version;
    EXPECT_EQ(Roundtrip(*r.conn, "hello"), "olleh") << c.version;
    const std::string line(10000, 'x');
    // The "y" at the end must come back first, so lost or reordered bytes show. Comparing inside
    // EXPECT_TRUE keeps two strings of 10,001 characters out of the failure output.
    EXPECT_TRUE(Roundtrip(*r.conn, line + "y") == "y" + line) << c.version;
  }
}

TEST(SChannelPeer, NoAlpnAnswerGivesEmpty) {
  // Started without -alpn, so the server ignores the client's offer. That must not fail the
  // handshake; the protocol is just empty.
  Server s("server", {"-tls1_3"});
  ASSERT_GT(s.port, 0) << s.p->output();
  TqirIdSSLIOHandlerSocketSChannel h;
  h.SetALPNProtocols({"h2"});
  auto r = Connect(h, s.port);
  ASSERT_TRUE(r.conn) << r.error;
  EXPECT_EQ(TqirIdSSLIOHandlerSocketSChannel::GetALPNProtocol(*r.conn), "");
}

TEST(SChannelPeer, LegacyCredentialsAndCipherList) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    TwsTLSVersions version;
    std::string ciphers;
    bool ok;
  };
  // A case fails when the two sides share no version or no cipher. The last two differ only in the
  // client's list, which shows that the list really limits what is offered; a list with no known
  // name limits nothing.
  const Case cases[] = {
      // tls1_3 with the version-4 structure enables TLS 1.2 only.
      {"1.3 server, legacy tls1_3", {"-tls1_3"}, TwsTLSVersions::tls1_3, "", false},
      {"1.2 server, legacy tls1_3", {"-tls1_2"}, TwsTLSVersions::tls1_3, "", true},
      {"names outside the table: defaults", {"-tls1_2"}, TwsTLSVersions::tls1_2, "NOPE:ALSO_NOPE", true},
      {"AES-256 only against an AES-128 server",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
       TwsTLSVersions::tls1_2,
       "CALG_AES_256",
       false},
      {"AES-128 against an AES-128 server",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
       TwsTLSVersions::tls1_2,
       "CALG_AES_128",
       true},
  };
  for (const auto& c : cases) {
    Server s("server", c.server);
    ASSERT_GT(s.port, 0) << s.p->output();
    TqirIdSSLIOHandlerSocketSChannel h;
    // Forces the version-4 structure, the one in which TLSVersion and CipherList take effect here.
    h.UseLegacyCredentials = true;
    h.TLSVersion = c.version;
    h.CipherList = c.ciphers;
    auto r = Connect(h, s.port);
    EXPECT_EQ(static_cast<bool>(r.conn), c.ok) << c.name << ": " << r.error;
    if (r.conn) {
      EXPECT_EQ(Roundtrip(*r.conn, "abc"), "cba") << c.name;
      // TLS 1.2 in every successful case, even where tls1_3 was asked for.
      EXPECT_EQ(TqirIdSSLIOHandlerSocketSChannel::GetInfo(*r.conn).Protocol, TwsTLSVersions::tls1_2) << c.name;
    } else {
      // Only the start of the message is compared; the status after it is left open.
      EXPECT_NE(r.error.find("SChannel initialization error: InitializeSecurityContext returns "), std::string::npos)
          << c.name << ": " << r.error;
    }
  }
}

TEST(SChannelPeer, ChainChecksGiveStatusErrorAndText) {
  struct Case {
    const char* cert;
    uint32_t status;
    TqirSChannelVerifyError error;
  };
  using E = TqirSChannelVerifyError;
  // One certificate per kind of chain error, with the policy status and the value it maps to. The
  // same status later appears in the exception's text and in its code.
  const Case cases[] = {
      {"unknown", 0x800B0109, E::ecCertUntrustedRoot},
      {"unknown-leaf-only", 0x800B010A, E::ecCertChaining},
      {"wrongname", 0x800B010F, E::ecCertChainPolicySSLCNNoMatch},
      {"expired", 0x800B0101, E::ecCertExpired},
      {"usage", 0x800B0110, E::ecCertWrongUsage},
  };
  for (const auto& c : cases) {
    // Each certificate is tried twice: the handler first leaves the verdict alone, then overrides
    // it. The first must fail with the status, the second must give a working connection.
    for (const bool override_accept : {false, true}) {
      const std::string cert = c.cert;
      // Not a certificate of its own: the server runs with "unknown" but doesn't send the root.
      // The chain then can't be completed, which gives ecCertChaining instead of
      // ecCertUntrustedRoot.
      const bool leaf_only = cert == "unknown-leaf-only";
      // The server sends the unknown root with its certificate, except in the leaf-only case.
      Server s(leaf_only ? "unknown" : cert, cert == "unknown"
                                                 ? std::vector<std::string>{"-cert_chain", Certs()("unknown.pem")}
                                                 : std::vector<std::string>{});
      ASSERT_GT(s.port, 0) << s.p->output();
      TqirIdSSLIOHandlerSocketSChannel h;
      h.Certificate().VerifyCertificate = true;
      int calls = 0;
      // These start at values the test doesn't expect, so a handler that is never called, or is
      // called with the wrong verdict, shows up below.
      E seen = E::ecUnknown;
      bool accept_in = true;
      std::string subject;
      // Capturing locals by reference works because the handshake, and with it this call, ends
      // before Connect returns.
      h.OnVerifyPeer = [&](void*, const TqirSChannelContext& ctx, E e, bool& Accept) {
        ++calls;
        seen = e;
        accept_in = Accept;
        subject = ctx.Context ? ctx.Context->subject() : "";
        if (override_accept) Accept = true;
      };
      auto r = Connect(h, s.port);
      // Exactly one call per handshake, made with the verdict already at false.
      EXPECT_EQ(calls, 1) << c.cert;
      EXPECT_EQ(seen, c.error) << c.cert;
      EXPECT_FALSE(accept_in) << c.cert;
      EXPECT_NE(subject.find(leaf_only ? "unknown" : cert), std::string::npos) << subject;
      if (override_accept) {
        ASSERT_TRUE(r.conn) << c.cert << ": " << r.error;
        EXPECT_EQ(Roundtrip(*r.conn, "ok"), "ko");
      } else {
        EXPECT_FALSE(r.conn);
        EXPECT_EQ(r.error,
                  "SChannel initialization error: CertVerifyCertificateChainPolicy.vStatus = " + SChannelHex(c.status))
            << c.cert;
        EXPECT_EQ(r.code, c.status) << c.cert;
      }
    }
  }
  // The trusted server passes; the peer check sees no error and may refuse.
  Server s("server");
  TqirIdSSLIOHandlerSocketSChannel h;
  h.Certificate().VerifyCertificate = true;
  // A good chain arrives as ecUnknown with Accept true. The handler can still turn it down, and
  // the error then carries status 0, printed as eight zeros.
  h.OnVerifyPeer = [](void*, const TqirSChannelContext&, E e, bool& Accept) {
    EXPECT_EQ(e, E::ecUnknown);
    EXPECT_TRUE(Accept);
    Accept = false;
  };
  auto r = Connect(h, s.port);
  EXPECT_FALSE(r.conn);
  EXPECT_EQ(r.error, "SChannel initialization error: CertVerifyCertificateChainPolicy.vStatus = 00000000");
}

TEST(SChannelPeer, ClientCertificates) {
  const auto& f = Certs();
  // One way to choose the client certificate: by hash in a store, from a PFX file, or with nothing
  // set, when the server's issuer list picks one from the store.
  struct Case {
    const char* name;
    std::string hash, file, password;
    TqirSChannelCertStoreName store;
    std::string error;  // empty: accepted by the server
  };
  // The SHA-1 hash as 40 hexadecimal digits, two for each of its 20 bytes.
  const std::string hash = f.read("client.sha1");
  const std::string other = f.read("other.sha1");
  // The length is checked before the digits are decoded, and decoding comes before the search. So
  // 39 digits give the length error, 40 times 'Z' the conversion error, and 40 zeros, which are
  // valid digits, get as far as "not found".
  const Case cases[] = {
      {"by hash from MY", hash, "", "", TqirSChannelCertStoreName::scsnMY, ""},
      {"hash in lower case",
       [&] {
         std::string s = hash;
         for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
         return s;
       }(),
       "", "", TqirSChannelCertStoreName::scsnMY, ""},
      {"hash of 39", hash.substr(0, 39), "", "", TqirSChannelCertStoreName::scsnMY,
       "Invalid Certificate Hash Length, must be 40."},
      {"hash of 41", hash + "0", "", "", TqirSChannelCertStoreName::scsnMY,
       "Invalid Certificate Hash Length, must be 40."},
      {"not hexadecimal", std::string(40, 'Z'), "", "", TqirSChannelCertStoreName::scsnMY,
       "Error calling method CryptStringToBinary."},
      {"not in the store", std::string(40, '0'), "", "", TqirSChannelCertStoreName::scsnMY,
       "Certificate not found in Store MY with Hash " + std::string(40, '0')},
      {"store that does not exist", hash, "", "", TqirSChannelCertStoreName::scsnTrust,
       "Cannot Open Certificate Store."},
      {"PFX file", "", f("client.pfx"), "secret", TqirSChannelCertStoreName::scsnMY, ""},
      {"PFX file, wrong password", "", f("client.pfx"), "wrong", TqirSChannelCertStoreName::scsnMY,
       "Cannot import the certificate."},
      {"PFX file missing", "", f("missing.pfx"), "", TqirSChannelCertStoreName::scsnMY,
       "Cannot import the certificate."},
      // MY holds a_other.pem first, whose issuer the server does not accept.
      {"from MY by the issuer list", "", "", "", TqirSChannelCertStoreName::scsnMY, ""},
  };
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    // With -Verify the server demands a certificate, and -verify_return_error makes it drop a
    // client whose certificate doesn't verify against clientca.pem. So a connection that works
    // proves that the right certificate was sent.
    Server s("server", {version, "-Verify", "1", "-verify_return_error", "-CAfile", f("clientca.pem")});
    ASSERT_GT(s.port, 0) << s.p->output();
    // The cases share one server, so a failed handshake must not keep the next client from
    // connecting.
    for (const auto& c : cases) {
      TqirIdSSLIOHandlerSocketSChannel h;
      h.Certificate().CertHash = c.hash;
      h.Certificate().CertFile = c.file;
      h.Certificate().CertFilePassword = c.password;
      h.Certificate().CertStoreName = c.store;
      auto r = Connect(h, s.port);
      if (c.error.empty()) {
        ASSERT_TRUE(r.conn) << version << " " << c.name << ": " << r.error;
        EXPECT_EQ(Roundtrip(*r.conn, "client"), "tneilc") << version << " " << c.name;
      } else {
        EXPECT_EQ(r.error, "SChannel initialization error: " + c.error) << version << " " << c.name;
      }
    }
    // The other certificate, chosen by its hash, is refused by the server.
    TqirIdSSLIOHandlerSocketSChannel h;
    h.Certificate().CertHash = other;
    auto r = Connect(h, s.port);
    // In TLS 1.3 the client finishes its handshake before the server has checked the client's
    // certificate. Connect may therefore succeed, and the refusal shows only at the first read.
    bool refused = !r.conn;
    if (r.conn) {
      try {
        // "x" reversed is still "x", so that reply would mean the server had accepted the client.
        refused = Roundtrip(*r.conn, "x") != "x";
      } catch (const std::exception&) {
        refused = true;
      }
    }
    EXPECT_TRUE(refused) << version;
  }
}

TEST(SChannelPeer, RefusedWithoutACertificateInMY) {
  const auto& f = Certs();
  // The server names root.pem as the accepted issuer, so the search in MY by issuer finds nothing.
  // The handshake then ends on the client's side with a text of its own.
  Server s("server", {"-tls1_2", "-Verify", "1", "-CAfile", f("root.pem")});  // no client is issued by it
  ASSERT_GT(s.port, 0) << s.p->output();
  TqirIdSSLIOHandlerSocketSChannel h;
  int asked = 0;
  // Counts how often the engine asks for credentials: once, although no certificate is found
  // afterwards.
  h.OnCredentials = [&](void*) { ++asked; };
  auto r = Connect(h, s.port);
  EXPECT_FALSE(r.conn);
  EXPECT_EQ(r.error, "SChannel initialization error: CertFindChainInStore returns nil");
  EXPECT_EQ(asked, 1);
}

// Two threads fail in different ways at the same time, ten connections each. If the error text
// were kept in shared state, one thread would now and then read the other's.
TEST(SChannelPeer, FailureTextIsPerConnection) {
  // Called before the threads start, so the environment variable isn't set while they run.
  const auto& f = Certs();
  Server bad_root("unknown", {"-cert_chain", f("unknown.pem")});
  Server needs_cert("server", {"-Verify", "1", "-verify_return_error", "-CAfile", f("clientca.pem")});
  ASSERT_GT(bad_root.port, 0);
  ASSERT_GT(needs_cert.port, 0);
  // The threads only count mismatches; the check is made once, after both have been joined.
  std::atomic<int> wrong{0};
  auto run = [&](bool verify) {
    for (int i = 0; i < 10; ++i) {
      TqirIdSSLIOHandlerSocketSChannel h;
      if (verify)
        h.Certificate().VerifyCertificate = true;
      else
        h.Certificate().CertHash = "ABC";
      // The two modes fail at different steps: the verifying one at the server's untrusted root,
      // the other at a hash of 3 characters instead of 40.
      auto r = Connect(h, verify ? bad_root.port : needs_cert.port);
      const std::string want = verify ? "CertVerifyCertificateChainPolicy.vStatus = 800B0109"
                                      : "Invalid Certificate Hash Length, must be 40.";
      if (r.error != "SChannel initialization error: " + want) ++wrong;
    }
  };
  std::thread a(run, true), b(run, false);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SChannelPeer, ContextReleasedAfterAFailedHandshake) {
  Server s("unknown", {"-cert_chain", Certs()("unknown.pem")});
  TqirSChannelSettings st;
  st.ServerName = "localhost";
  st.Certificate.VerifyCertificate = true;
  // The test keeps its own reference, so the state can still be read after the client has given up
  // the connection.
  auto session = std::make_shared<TqirSChannelSession>(st);
  plat::TcpClient client;
  client.options().host = "127.0.0.1";
  client.options().port = s.port;
  // Returns the same session on each call, unlike the factory of Apply. That is enough here,
  // because the test connects only once.
  client.options().tls_engine = [session](const std::string&) { return session; };
  EXPECT_THROW(client.connect(), ESChannelException);
  // A failed handshake must free the context and the credentials itself and set Init back to 0.
  // ChainStatus is kept, so the reason can still be read.
  EXPECT_FALSE(session->State().Context);
  EXPECT_FALSE(session->State().CredentialsHandle);
  EXPECT_EQ(session->State().Init, 0);
  EXPECT_EQ(session->State().ChainStatus, 0x800B0109u);
}

TEST(SChannelPeer, NghttpdNegotiatesH2) {
  const auto& f = Certs();
  const uint16_t port = FreePort();
  // nghttpd has no line like ACCEPT to read a port from here, so the port is chosen beforehand and
  // passed as a number.
  Process srv({"nghttpd", "-a", "127.0.0.1", std::to_string(port), f("server.key"), f("server.pem")});
  // The server needs a moment before it listens. Plain connections without an engine are tried
  // until one succeeds, for ten seconds at most; a refused one just means another try.
  ASSERT_TRUE(plat::testkit::wait_until(
      [&] {
        try {
          plat::TcpClient probe;
          probe.options().host = "127.0.0.1";
          probe.options().port = port;
          probe.connect();
          return true;
        } catch (...) {
          return false;
        }
      },
      10000))
      << srv.output();
  TqirIdSSLIOHandlerSocketSChannel h;
  h.SetALPNProtocols({"h2"});
  h.Certificate().VerifyCertificate = true;
  auto r = Connect(h, port);
  ASSERT_TRUE(r.conn) << r.error;
  EXPECT_EQ(TqirIdSSLIOHandlerSocketSChannel::GetALPNProtocol(*r.conn), "h2");
  // Preface and an empty SETTINGS frame; the server's first frame is SETTINGS.
  r.conn->write(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9));
  std::vector<uint8_t> head;
  // An HTTP/2 frame header has nine bytes: three of length, one of type, one of flags and four of
  // stream id. Type 4 is SETTINGS, which belongs to stream 0.
  r.conn->read_bytes(head, 9);
  EXPECT_EQ(head[3], 4) << "frame type";
  EXPECT_EQ(head[8] & 0x7F, 0) << "stream";
}

class SChannelTCPClient : public TqirTCPCLient_Common {
 public:
  // Stops the events while the object is still whole; the base class destructor runs only after
  // this body.
  ~SChannelTCPClient() override { StopEvents(); }
};

// The TCP client component takes the engine from its TLS options and
// reaches nghttpd with ALPN "h2".
TEST(SChannelPeer, TcpClientComponentNegotiatesH2WithNghttpd) {
  const auto& f = Certs();
  const uint16_t port = FreePort();
  Process srv({"nghttpd", "-a", "127.0.0.1", std::to_string(port), f("server.key"), f("server.pem")});
  // Same wait as in the test above: the component connects once, so the server must be listening
  // by then.
  ASSERT_TRUE(plat::testkit::wait_until(
      [&] {
        try {
          plat::TcpClient probe;
          probe.options().host = "127.0.0.1";
          probe.options().port = port;
          probe.connect();
          return true;
        } catch (...) {
          return false;
        }
      },
      10000))
      << srv.output();
  SChannelTCPClient c;
  c.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  c.Host = "localhost";
  c.Port = port;
  c.TLS = true;
  // Selects the SChannel engine; the other TLS options are then carried over to its handler by the
  // component.
  c.TLSOptions.IOHandler = TwsTLSIOHandler::iohSChannel;
  c.TLSOptions.VerifyCertificate = true;
  c.TLSOptions.ALPNProtocols = {"h2"};
  std::atomic<int> verified{0};
  // Counts only calls that arrive with a good verdict, so the 1 expected below shows both that the
  // event reached the component and that the chain passed.
  c.OnSChannelVerifyPeer = [&](void*, const TqirSChannelContext&, TqirSChannelVerifyError, bool& Accept) {
    if (Accept) ++verified;
  };
  std::string got;
  std::mutex mu;
  // Data may arrive in several pieces and while the test is reading, so the pieces are joined
  // under the lock.
  c.SetOnBinary([&](const TqirTCPConnectionPtr&, plat::MemoryStream& d) {
    std::lock_guard l(mu);
    got += d.view();
  });
  ASSERT_TRUE(c.Connect(5000));
  EXPECT_EQ(verified.load(), 1);
  EXPECT_EQ(c.Connection()->ALPNProtocol(), "h2");
  // The explicit length 9 is needed because the frame header contains zero bytes: built from the
  // literal alone, the string would end at the first one and be empty.
  c.Connection()->WriteBytes(
      AsBytes(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9)));
  // Looks up to 400 times, 5 ms apart, so about two seconds in all. The lock is released before
  // each sleep; otherwise the handler couldn't add the data being waited for.
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard l(mu);
      if (got.size() >= 9) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard l(mu);
    // Fails here if the loop ran out of time, before got[3] is read from a string that may be too
    // short.
    ASSERT_GE(got.size(), 9u);
    EXPECT_EQ(got[3], 4) << "the server's first frame is SETTINGS";
  }
  c.Disconnect(0);
}

}  // namespace
}  // namespace qir
