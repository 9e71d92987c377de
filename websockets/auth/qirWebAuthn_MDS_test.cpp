#include "websockets/auth/qirWebAuthn_MDS.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/runtime/Paths.h"

namespace qir {
namespace {

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

std::string Blob(const std::string& payload) {
  return "eyJhbGciOiJub25lIn0.\n" + EncodeBase64Url(AsBytes(payload)) + "\r\n.c2lnbmF0dXJl";
}

const char* kPayload = R"({"entries":[
 {"aaguid":"ignored","metadataStatement":{"aaguid":"0000","attestationTypes":["attca"]}},
 {"metadataStatement":{"authenticatorGetInfo":{"aaguid":"ABCDEF00112233445566778899AABBCC"},
   "attestationTypes":["basic_full","anonca","other"],"attestationRootCertificates":["MIIB","MIIC"]}},
 {"metadataStatement":{"authenticatorGetInfo":{"aaguid":"abcdef00112233445566778899aabbcc"},
   "attestationTypes":["attca"]}}]})";

TEST(WebAuthnMDS, Lookup) {
  const std::string path = ::testing::TempDir() + "mds-blob.jwt";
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
  EXPECT_EQ(mds.GetAuthenticatorAttestationRootCertificates("ABCDEF00112233445566778899AABBCC"), "[]");
  // A missing file is downloaded; a download that fails raises and leaves
  // no file behind.
  std::filesystem::remove(path);
  mds.URL = "https://127.0.0.1:1/blob.jwt";
  EXPECT_EQ(ErrorOf([&] { mds.GetAuthenticatorAttestationTypes("ab"); }).rfind("Cannot connect to server.", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WebAuthnMDS, RelativeNameBesideTheProgram) {
  TqirWebAuthn_MDS mds;
  EXPECT_EQ(mds.GetPath(), (std::filesystem::path(plat::program_folder()) / "blob.jwt").string());
  mds.Filename = "/abs/blob.jwt";
  EXPECT_EQ(mds.GetPath(), "/abs/blob.jwt");
}

}  // namespace
}  // namespace qir
