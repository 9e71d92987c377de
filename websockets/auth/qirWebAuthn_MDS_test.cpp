/*
 * Runs the metadata look-up on small blobs built in place, first from a local file and then
 * through a real TLS download from a test server. The local test covers matching, unusable content
 * and a refused connection. The download test counts the server's requests to show that later
 * look-ups use the saved file, and counts directory entries to show that failures leave nothing
 * behind.
 */
#include "websockets/auth/qirWebAuthn_MDS.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/runtime/Paths.h"
#include "testing/H2TestPeers.h"
#include "testing/TempDir.h"

namespace qir {
namespace {

// Turns an exception into its message so that tests can compare text; "no error" marks a call that
// returned normally.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Puts line breaks around the middle part on purpose, so each look-up through this blob also
// exercises the dropping of white space.
std::string Blob(const std::string& payload) {
  return "eyJhbGciOiJub25lIn0.\n" + EncodeBase64Url(AsBytes(payload)) + "\r\n.c2lnbmF0dXJl";
}

// The first entry has identifiers only in places the look-up ignores. The other two share one key
// in different case, with different types, so a result shows which of them was picked.
const char* kPayload = R"({"entries":[
 {"aaguid":"ignored","metadataStatement":{"aaguid":"0000","attestationTypes":["attca"]}},
 {"metadataStatement":{"authenticatorGetInfo":{"aaguid":"ABCDEF00112233445566778899AABBCC"},
   "attestationTypes":["basic_full","anonca","other"],"attestationRootCertificates":["MIIB","MIIC"]}},
 {"metadataStatement":{"authenticatorGetInfo":{"aaguid":"abcdef00112233445566778899aabbcc"},
   "attestationTypes":["attca"]}}]})";

TEST(WebAuthnMDS, Lookup) {
  const std::string path = ::testing::TempDir() + "mds-blob.jwt";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the look-up reads it.
  std::ofstream(path, std::ios::binary) << Blob(kPayload);
  TqirWebAuthn_MDS mds;
  mds.Filename = path;
  // The first entry whose key matches, ignoring case.
  EXPECT_EQ(mds.GetAuthenticatorAttestationTypes("abcdef00112233445566778899AABBCC"),
            (1u << waunaatBasicFull) | (1u << waunaatANONCA) | (1u << waunaatNONE));
  EXPECT_EQ(mds.GetAuthenticatorAttestationRootCertificates("ABCDEF00112233445566778899AABBCC"), R"(["MIIB","MIIC"])");
  // Keys come from authenticatorGetInfo only.
  EXPECT_EQ(mds.GetMetadataStatementByAAGUID("0000"), "");
  EXPECT_EQ(mds.GetAuthenticatorAttestationTypes("ffff"), 0u);
  EXPECT_EQ(mds.GetAuthenticatorAttestationRootCertificates("ffff"), "[]");

  // A file that is not three dot-separated parts (say an error page) knows nothing.
  std::ofstream(path, std::ios::binary) << "<html>error.</html>";
  // The page has a single dot and so splits into two parts, not three. The same object sees the
  // new content because it keeps nothing from the earlier read.
  EXPECT_EQ(mds.GetAuthenticatorAttestationRootCertificates("ABCDEF00112233445566778899AABBCC"), "[]");
  // A missing file is downloaded; a download that fails raises and leaves
  // no file behind.
  std::filesystem::remove(path);
  mds.URL = "https://127.0.0.1:1/blob.jwt";
  // rfind with position 0 can match only at the start, so 0 means the message begins with this
  // text.
  EXPECT_EQ(ErrorOf([&] { mds.GetAuthenticatorAttestationTypes("ab"); }).rfind("Cannot connect to server.", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Downloads from nghttpd over TLS, verified against the test CA.
TEST(WebAuthnMDS, DownloadSavesOnlyACompleteAnswer) {
  // Server and client get separate directories, so the entry counts below see only what the client
  // wrote.
  TempDir served("mdsserve"), local("mdslocal");
  served.Write("blob.jwt", Blob(kPayload));
  served.Write("empty.jwt", "");
  // The "-v" output lists request headers, which the counter below searches for paths.
  h2test::H2Nghttpd srv(served.path, {"-v"});
  const auto requests = [&] {
    size_t n = 0;
    const std::string out = srv.Output();
    // Stepping p past each hit keeps find from returning the same one again.
    for (size_t p = 0; (p = out.find(":path: /", p)) != std::string::npos; ++p) ++n;
    return n;
  };

  TqirWebAuthn_MDS mds;
  mds.Filename = local.file("blob.jwt");
  mds.URL = srv.URL("/blob.jwt");
  mds.RootCertFile = plat::testkit::Certs::get().ca;
  // The first look-up fetches the file, the next ones read it.
  EXPECT_EQ(mds.GetAuthenticatorAttestationRootCertificates("ABCDEF00112233445566778899AABBCC"), R"(["MIIB","MIIC"])");
  EXPECT_EQ(mds.GetAuthenticatorAttestationTypes("abcdef00112233445566778899aabbcc"),
            (1u << waunaatBasicFull) | (1u << waunaatANONCA) | (1u << waunaatNONE));
  // Two look-ups, one request: the second was answered from the saved file.
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(local.path()), {}), 1);  // no temporary left

  // A 404 page, an empty body, an unverifiable server: an error and no file.
  struct Case {
    const char* name;
    std::string path;
    std::string root;
    std::string error;
  } cases[] = {
      {"not found", "/missing.jwt", plat::testkit::Certs::get().ca, "answered 404."},
      {"empty body", "/empty.jwt", plat::testkit::Certs::get().ca, "has no body."},
      {"unknown root", "/blob.jwt", plat::testkit::Certs::get().other_cert, "Cannot connect to server."},
  };
  for (const auto& c : cases) {
    TqirWebAuthn_MDS m;
    // Each case has its own name that does not exist yet, because a look-up downloads only when
    // the file is missing.
    m.Filename = local.file(std::string("x-") + c.name);
    m.URL = srv.URL(c.path);
    m.RootCertFile = c.root;
    const std::string e = ErrorOf([&] { m.GetAuthenticatorAttestationTypes("ab"); });
    // Searched for inside the message, since the status and body errors also contain the URL.
    EXPECT_NE(e.find(c.error), std::string::npos) << c.name << ": " << e;
    EXPECT_FALSE(std::filesystem::exists(m.Filename)) << c.name;
  }
  // Still just the blob from the first download: the failed cases left neither a target nor a
  // temporary under another name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(local.path()), {}), 1);
}

TEST(WebAuthnMDS, RelativeNameBesideTheProgram) {
  TqirWebAuthn_MDS mds;
  // Filename is untouched here, so this also pins its default.
  EXPECT_EQ(mds.GetPath(), (std::filesystem::path(plat::program_folder()) / "blob.jwt").string());
  mds.Filename = "/abs/blob.jwt";
  EXPECT_EQ(mds.GetPath(), "/abs/blob.jwt");
}

}  // namespace
}  // namespace qir
