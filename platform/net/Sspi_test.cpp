// The security layer against an OpenSSL server over memory BIOs: token
// exchange with incomplete messages and extra bytes, records, sizes,
// refusals; certificate stores as folders.
#include "platform/net/Sspi.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "testing/NetTestKit.h"

namespace plat::sspi {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testkit::Certs;

// OpenSSL in the server role, fed and drained by hand.
struct Server {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;
  BIO* out = nullptr;
  Bytes pending;  // what the server wrote after the handshake (tickets)

  explicit Server(int version = 0, const char* ciphers = nullptr, bool ask_cert = false) {
    ctx = SSL_CTX_new(TLS_server_method());
    // Certificate and key are files made by the test kit; the suites with ECDSA in their name
    // further down rely on this certificate's key type.
    SSL_CTX_use_certificate_chain_file(ctx, Certs::get().server_cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, Certs::get().server_key.c_str(), SSL_FILETYPE_PEM);
    if (version) {
      SSL_CTX_set_min_proto_version(ctx, version);
      SSL_CTX_set_max_proto_version(ctx, version);
    }
    // This list governs TLS 1.2 and older. The TLS 1.3 suites are set by another call, so the TLS
    // 1.3 case passes null here.
    if (ciphers) SSL_CTX_set_cipher_list(ctx, ciphers);
    if (ask_cert) {
      // SSL_VERIFY_PEER makes the server request a certificate. Without
      // SSL_VERIFY_FAIL_IF_NO_PEER_CERT a client that has none may still finish the handshake,
      // which the incomplete-credentials test depends on.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
      // The names in this list travel inside the certificate request, and query_issuer_list()
      // reads them back on the client side. The context takes ownership of the list.
      SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(Certs::get().ca.c_str()));
    }
    ssl = SSL_new(ctx);
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    // An empty input BIO then means "try again later" and not end of stream, so a handshake can
    // pause between two calls of feed().
    BIO_set_mem_eof_return(in, -1);
    // The SSL object now owns both BIOs; that is why the destructor frees only ssl and ctx.
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
  }
  ~Server() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  Bytes take() {
    Bytes b(BIO_ctrl_pending(out));
    if (!b.empty()) BIO_read(out, b.data(), static_cast<int>(b.size()));
    return b;
  }
  // Moves the handshake on with what the client sent and returns the server's answer. Empty input
  // is allowed, and once the handshake is finished the bytes just stay in the BIO until receive()
  // reads them.
  Bytes feed(const Bytes& b) {
    if (!b.empty()) BIO_write(in, b.data(), static_cast<int>(b.size()));
    if (!SSL_is_init_finished(ssl)) SSL_do_handshake(ssl);
    return take();
  }
  Bytes send(const std::string& text) {
    SSL_write(ssl, text.data(), static_cast<int>(text.size()));
    Bytes b = take();
    // Records must reach the client in the order they were written, since each is protected under
    // a running sequence number. Whatever the server wrote at the end of the handshake therefore
    // goes in front, once.
    b.insert(b.begin(), pending.begin(), pending.end());
    pending.clear();
    return b;
  }
  std::string receive(const Bytes& b) {
    BIO_write(in, b.data(), static_cast<int>(b.size()));
    std::string got;
    char buf[20000];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    // The read that ends the loop can leave an entry in OpenSSL's per-thread error queue, where it
    // would confuse the next call's error check.
    ERR_clear_error();
    return got;
  }
};

// Manual validation leaves judging the server certificate to the caller, so these tests need no
// trust setup on the client side.
CredHandle Credentials(std::uint32_t flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS) {
  SchCredentials c;
  c.dwFlags = flags;
  CredHandle h;
  EXPECT_EQ(acquire_credentials_handle(UNISP_NAME, SECPKG_CRED_OUTBOUND, c, h), SEC_E_OK);
  return h;
}

// One client step with `data` as input: status, output token, extra count.
struct Step {
  SecStatus status;
  Bytes token;
  std::uint32_t extra = 0;
};
// Takes the data by value because the buffer needs a writable pointer. The second buffer goes in
// with its default type, and the security layer turns it into SECBUFFER_EXTRA when bytes at the
// end were not used.
Step Next(const CredHandle& cred, CtxtHandle& ctx, Bytes data) {
  SecBuffer in[2];
  in[0] = {SECBUFFER_TOKEN, static_cast<std::uint32_t>(data.size()), data.data()};
  Step s;
  s.status = initialize_security_context(cred, ctx, nullptr, 0, in, s.token);
  if (in[1].BufferType == SECBUFFER_EXTRA) s.extra = in[1].cbBuffer;
  return s;
}

// A finished handshake with `srv`.
CtxtHandle Connect(Server& srv, const CredHandle& cred) {
  CtxtHandle ctx;
  Bytes token;
  const std::string name = "localhost";
  // The first call has no input and yields the client's opening message; it is also the one that
  // names the server. The later calls go through Next() without a name.
  EXPECT_EQ(initialize_security_context(cred, ctx, &name, 0, {}, token), SEC_I_CONTINUE_NEEDED);
  // The limit turns a handshake that makes no progress into a test failure in place of an endless
  // loop.
  for (int round = 0; round < 10; ++round) {
    const Bytes reply = srv.feed(token);
    const Step s = Next(cred, ctx, reply);
    token = s.token;
    if (s.status == SEC_E_OK) {
      // The client may be done before the server is, so its last token still has to be delivered.
      // The server's output from this step is kept for send(), as dropping a record would put the
      // two sides' sequence numbers out of step.
      srv.pending = srv.feed(token);
      return ctx;
    }
    EXPECT_EQ(s.status, SEC_I_CONTINUE_NEEDED);
  }
  ADD_FAILURE() << "no handshake";
  return nullptr;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Decrypted {
  SecStatus status;
  std::string data;
  std::uint32_t extra = 0;
};
// Offers all bytes in the first buffer and leaves three for the layer to fill in. The buffers may
// point into `bytes`, so the text is copied out before returning. Since the input itself goes in
// as SECBUFFER_DATA, `data` is meaningful only when the status is SEC_E_OK.
Decrypted Decrypt(const CtxtHandle& ctx, Bytes bytes) {
  SecBuffer b[4];
  b[0] = {SECBUFFER_DATA, static_cast<std::uint32_t>(bytes.size()), bytes.data()};
  Decrypted d;
  d.status = decrypt_message(ctx, b);
  for (const auto& x : b) {
    if (x.BufferType == SECBUFFER_DATA) d.data.assign(reinterpret_cast<const char*>(x.pvBuffer), x.cbBuffer);
    if (x.BufferType == SECBUFFER_EXTRA) d.extra = x.cbBuffer;
  }
  return d;
}

TEST(Sspi, HandshakeTokensWaitForWholeRecordsAndGiveBackExtraBytes) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    Server srv(version);
    const auto cred = Credentials();
    CtxtHandle ctx;
    Bytes token;
    const std::string name = "localhost";
    ASSERT_EQ(initialize_security_context(cred, ctx, &name, 0, {}, token), SEC_I_CONTINUE_NEEDED);
    Bytes reply = srv.feed(token);
    // The slices below take up to 6 bytes and must stay shorter than the reply.
    ASSERT_GT(reply.size(), 10u);
    // Less than one record: nothing is consumed.
    EXPECT_EQ(Next(cred, ctx, Bytes(reply.begin(), reply.begin() + 3)).status, SEC_E_INCOMPLETE_MESSAGE);
    // A full 5-byte record header plus one byte of the body. Because neither short attempt
    // consumed anything, the next step passes the reply again from its first byte.
    EXPECT_EQ(Next(cred, ctx, Bytes(reply.begin(), reply.begin() + 5 + 1)).status, SEC_E_INCOMPLETE_MESSAGE);
    // The whole flight plus 3 bytes of what comes next: those come back.
    Step s = Next(cred, ctx, Concat({reply, Bytes{23, 3, 3}}));
    // The three added bytes are the beginning of an application data header, too short to be read
    // as a record, so exactly these must be reported as unused.
    EXPECT_EQ(s.extra, 3u) << version;
    while (s.status == SEC_I_CONTINUE_NEEDED) s = Next(cred, ctx, srv.feed(s.token));
    ASSERT_EQ(s.status, SEC_E_OK) << version;
    // Only with this last client token can the server complete its own side.
    srv.feed(s.token);
    EXPECT_TRUE(SSL_is_init_finished(srv.ssl)) << version;
  }
}

TEST(Sspi, OversizeRecordsAreRefusedBeforeBeingKept) {
  Server srv(TLS1_3_VERSION);
  const auto cred = Credentials();
  CtxtHandle ctx;
  Bytes token;
  // Starts the handshake so that the context exists and expects a server record next.
  initialize_security_context(cred, ctx, nullptr, 0, {}, token);
  // A header announcing 20000 bytes (the protocol allows 16384 + 2048).
  EXPECT_EQ(Next(cred, ctx, Bytes{22, 3, 3, 0x4E, 0x20}).status, SEC_E_ILLEGAL_MESSAGE);
  Server srv2(TLS1_3_VERSION);
  CtxtHandle done = Connect(srv2, cred);
  ASSERT_TRUE(done);
  // The length field reads 0xFFFF, or 65535, and no body follows. The refusal has to come from the
  // header alone, where an acceptable length would have given SEC_E_INCOMPLETE_MESSAGE.
  EXPECT_EQ(Decrypt(done, Bytes{23, 3, 3, 0xFF, 0xFF}).status, SEC_E_ILLEGAL_MESSAGE);
}

TEST(Sspi, RecordsOneByOneWithExtraAndIncomplete) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    Server srv(version);
    const auto ctx = Connect(srv, Credentials());
    ASSERT_TRUE(ctx);
    // The first send() also carries any tickets left from the handshake, so `a` may hold more than
    // one record while `b` and `c` hold one each.
    const Bytes a = srv.send("abc"), b = srv.send("defg"), c = srv.send("tail");
    // Four bytes of the last record are one short of its header, so not even its length is known.
    Bytes all = Concat({a, b, Bytes(c.begin(), c.begin() + 4)});
    auto d = Decrypt(ctx, all);
    // TLS 1.3: a ticket may come first, as a record without data.
    while (d.status == SEC_E_OK && d.data.empty() && d.extra > 0) {
      // Only the last d.extra bytes are still unread. A record that was already decrypted must not
      // be offered again, as the context has moved on to the next sequence number.
      all.erase(all.begin(), all.end() - d.extra);
      d = Decrypt(ctx, all);
    }
    EXPECT_EQ(d.status, SEC_E_OK);
    EXPECT_EQ(d.data, "abc");
    // One call opens one record: the whole second record and the 4 bytes of the third are handed
    // back.
    EXPECT_EQ(d.extra, b.size() + 4);
    all.erase(all.begin(), all.end() - d.extra);
    d = Decrypt(ctx, all);
    EXPECT_EQ(d.data, "defg");
    EXPECT_EQ(d.extra, 4u);
    all.erase(all.begin(), all.end() - d.extra);
    EXPECT_EQ(Decrypt(ctx, all).status, SEC_E_INCOMPLETE_MESSAGE);
    // A changed byte fails the record's check.
    Bytes bad = srv.send("secret");
    bad.back() ^= 1;
    EXPECT_EQ(Decrypt(ctx, bad).status, SEC_E_DECRYPT_FAILURE) << version;
  }
}

TEST(Sspi, CloseNotifyExpiresTheContext) {
  Server srv(TLS1_3_VERSION);
  const auto ctx = Connect(srv, Credentials());
  ASSERT_TRUE(ctx);
  // Writes the close_notify alert into the output BIO without waiting for the client's own.
  SSL_shutdown(srv.ssl);
  // Tickets from the handshake were written before the alert and have to be decrypted before it.
  Bytes alert = srv.pending;
  const Bytes rest = srv.take();
  alert.insert(alert.end(), rest.begin(), rest.end());
  Decrypted d = Decrypt(ctx, alert);
  while (d.status == SEC_E_OK && d.extra > 0) {  // a ticket first
    alert.erase(alert.begin(), alert.end() - d.extra);
    d = Decrypt(ctx, alert);
  }
  EXPECT_EQ(d.status, SEC_I_CONTEXT_EXPIRED);
}

TEST(Sspi, EncryptFillsHeaderDataAndTrailerForEachCipherKind) {
  struct Case {
    const char* name;
    int version;
    const char* ciphers;
    std::uint32_t header;
  };
  // Expected header sizes: the 5-byte record header, plus whatever the cipher sends in clear
  // before the data. TLS 1.2 AES-GCM adds an 8-byte nonce (5 + 8 = 13), AES-CBC a 16-byte IV (5 +
  // 16 = 21); ChaCha20 and TLS 1.3 add nothing.
  const Case cases[] = {
      {"TLS 1.3", TLS1_3_VERSION, nullptr, 5},
      {"TLS 1.2 AES-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", 13},
      {"TLS 1.2 ChaCha20", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", 5},
      {"TLS 1.2 AES-CBC", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", 21},
  };
  for (const auto& c : cases) {
    Server srv(c.version, c.ciphers);
    const auto ctx = Connect(srv, Credentials());
    ASSERT_TRUE(ctx) << c.name;
    StreamSizes sizes;
    // The sizes depend on the negotiated cipher, so they can be asked for only after the
    // handshake.
    ASSERT_EQ(query_stream_sizes(ctx, sizes), SEC_E_OK);
    EXPECT_EQ(sizes.cbHeader, c.header) << c.name;
    EXPECT_EQ(sizes.cbMaximumMessage, 16384u);
    // The smallest message, a middling one and the largest that fits one record.
    for (const std::size_t n : {std::size_t{1}, std::size_t{1000}, std::size_t{16384}}) {
      std::string text(n, 'q');
      // A differing first byte makes a shift of the text visible, which a run of equal letters
      // would hide.
      text[0] = 'A';
      // Header, data and trailer lie side by side in one block, so the encrypted record can be
      // sent as it stands.
      Bytes buf(sizes.cbHeader + n + sizes.cbTrailer);
      std::memcpy(buf.data() + sizes.cbHeader, text.data(), n);
      SecBuffer b[4];
      b[0] = {SECBUFFER_STREAM_HEADER, sizes.cbHeader, buf.data()};
      b[1] = {SECBUFFER_DATA, static_cast<std::uint32_t>(n), buf.data() + sizes.cbHeader};
      b[2] = {SECBUFFER_STREAM_TRAILER, sizes.cbTrailer, buf.data() + sizes.cbHeader + n};
      ASSERT_EQ(encrypt_message(ctx, b), SEC_E_OK) << c.name << " " << n;
      EXPECT_LE(b[2].cbBuffer, sizes.cbTrailer);
      // The trailer size asked for is an upper bound and the call stores the length really used.
      // Without cutting the block to it, the spare bytes would reach the server as the start of
      // another record.
      buf.resize(sizes.cbHeader + n + b[2].cbBuffer);
      EXPECT_TRUE(srv.receive(buf) == text) << c.name << " " << n;
    }
    // One byte above the limit, with full room for header and trailer, so that only the message
    // length can be the reason for the refusal.
    Bytes big(sizes.cbHeader + 16385 + sizes.cbTrailer);
    SecBuffer b[4];
    b[0] = {SECBUFFER_STREAM_HEADER, sizes.cbHeader, big.data()};
    b[1] = {SECBUFFER_DATA, 16385, big.data() + sizes.cbHeader};
    b[2] = {SECBUFFER_STREAM_TRAILER, sizes.cbTrailer, big.data() + sizes.cbHeader + 16385};
    EXPECT_EQ(encrypt_message(ctx, b), SEC_E_BUFFER_TOO_SMALL) << c.name;
  }
}

TEST(Sspi, ServerAskingForACertificateGivesIncompleteCredentialsAndIssuers) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    Server srv(version, nullptr, true);
    const auto cred = Credentials();
    CtxtHandle ctx;
    Bytes token;
    initialize_security_context(cred, ctx, nullptr, 0, {}, token);
    // Bytes after what a step consumed (extra) go in front of the next input.
    Bytes input = srv.feed(token);
    // Next() works on a copy, so `input` can be trimmed afterwards to its unused tail: with 900
    // bytes in and an extra of 200, the last 200 stay and the next reply is appended behind them.
    auto step = [&](Bytes more) {
      input.insert(input.end(), more.begin(), more.end());
      Step st = Next(cred, ctx, input);
      input.erase(input.begin(), input.end() - st.extra);
      return st;
    };
    // The server's first reply is already in `input`, so nothing is added here.
    Step s = step({});
    for (int i = 0; i < 10 && s.status == SEC_I_CONTINUE_NEEDED; ++i) s = step(srv.feed(s.token));
    // The handshake pauses here to let the caller pick a certificate; the context stays usable and
    // carries on with the next step.
    ASSERT_EQ(s.status, SEC_I_INCOMPLETE_CREDENTIALS) << version;
    std::vector<Bytes> issuers;
    ASSERT_EQ(query_issuer_list(ctx, issuers), SEC_E_OK);
    // The server named the single authority from the test kit's CA file.
    ASSERT_EQ(issuers.size(), 1u) << version;
    // The same credentials again: on without a certificate.
    s = step({});
    for (int i = 0; i < 10 && s.status == SEC_I_CONTINUE_NEEDED; ++i) s = step(srv.feed(s.token));
    EXPECT_EQ(s.status, SEC_E_OK) << version;
  }
}

TEST(Sspi, CredentialsRefuseWhatTheyCannotOffer) {
  CredHandle h;
  SchannelCred v4;
  v4.grbitEnabledProtocols = 0x30;  // SSL 3.0 only
  EXPECT_EQ(acquire_credentials_handle(UNISP_NAME, SECPKG_CRED_OUTBOUND, v4, h), SEC_E_ALGORITHM_MISMATCH);
  // A failed call must leave the handle empty.
  EXPECT_FALSE(h);
  // The last call of this test succeeds with the same mask, so the two refusals before it can only
  // come from the package name and from the requested use.
  v4.grbitEnabledProtocols = 0xC00;
  EXPECT_EQ(acquire_credentials_handle("Other Package", SECPKG_CRED_OUTBOUND, v4, h), SEC_E_SECPKG_NOT_FOUND);
  EXPECT_EQ(acquire_credentials_handle(UNISP_NAME, 1, v4, h), SEC_E_UNSUPPORTED_FUNCTION);
  EXPECT_EQ(acquire_credentials_handle(UNISP_NAME, SECPKG_CRED_OUTBOUND, v4, h), SEC_E_OK);
  EXPECT_TRUE(h);
}

TEST(CertStore, FoldersFoundByNameNeverOutsideTheRoot) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's folders.
  const fs::path root = fs::temp_directory_path() / ("qir-stores-" + std::to_string(::getpid()));
  fs::create_directories(root / "CurrentUser" / "MY");
  fs::create_directories(root / "LocalMachine" / "CA");
  fs::copy_file(Certs::get().server_cert, root / "CurrentUser" / "MY" / "server.pem");
  // A readable certificate directly in the root: a store named ".." under CurrentUser would lead
  // here if such names were followed.
  fs::copy_file(Certs::get().other_cert, root / "escaped.pem");
  { std::ofstream(root / "CurrentUser" / "MY" / "junk.pem") << "not a certificate"; }
  ::setenv("QIR_CERT_STORES", root.c_str(), 1);
  EXPECT_EQ(cert_stores_root(), root.string());
  auto my = CertStore::open(CertStoreLocation::CurrentUser, "MY", true);
  ASSERT_TRUE(my);
  // The unreadable junk.pem is passed over and does not make the whole store fail.
  ASSERT_EQ(my->certificates().size(), 1u);
  const auto hash = my->certificates()[0]->sha1();
  EXPECT_EQ(hash.size(), 20u);
  EXPECT_TRUE(my->find_by_sha1(hash));
  auto other = hash;
  other[0] ^= 1;
  EXPECT_FALSE(my->find_by_sha1(other));
  // The last argument decides about a missing folder: true gives null, false gives a store without
  // certificates.
  EXPECT_FALSE(CertStore::open(CertStoreLocation::CurrentUser, "Root", true));
  auto empty = CertStore::open(CertStoreLocation::CurrentUser, "Root", false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->certificates().empty());
  EXPECT_TRUE(CertStore::open(CertStoreLocation::LocalMachine, "CA", true));
  // Each of these paths leads to a folder that exists, so null shows that the name was refused and
  // not that nothing was found. The empty name and "." would stand for CurrentUser itself.
  for (const char* name : {"..", "../..", "MY/..", "", "."})
    EXPECT_FALSE(CertStore::open(CertStoreLocation::CurrentUser, name, true)) << name;
  ::unsetenv("QIR_CERT_STORES");
  fs::remove_all(root);
}

}  // namespace
}  // namespace plat::sspi
