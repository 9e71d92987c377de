/*
 * Finds the metadata entry of one authenticator model and draws its attestation types or root
 * certificates from it. Both getters go through GetMetadataStatementByAAGUID, which takes the text
 * from ReadFile, splits it and walks the decoded payload; the getters then parse the returned
 * entry again. A look-up downloads only when the file is absent, so replacing an existing file
 * takes a call to Download. No matching entry gives an empty result, while file and download
 * failures throw.
 */
#include "websockets/auth/qirWebAuthn_MDS.h"

#include <cctype>
#include <filesystem>
#include <fstream>

#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/http/HttpText.h"
#include "platform/runtime/Paths.h"
#include "websockets/core/clients/qirHTTP2_Client.h"

namespace qir {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

TqirWebAuthn_MDS::TqirWebAuthn_MDS() = default;

std::string TqirWebAuthn_MDS::GetPath() const {
  const std::filesystem::path p(Filename);
  if (p.is_absolute()) return Filename;
  return (std::filesystem::path(plat::program_folder()) / p).string();
}

bool TqirWebAuthn_MDS::DoDownload(const std::string& aFileName) {
  TqirHTTPClient client;
  client.TLS = plat::istarts_with(URL, "https:");
  client.TLSOptions.VerifyCertificate = true;
  // X509_get_default_cert_file gives the path built into the OpenSSL library.
  client.TLSOptions.RootCertFile = RootCertFile.empty() ? X509_get_default_cert_file() : RootCertFile;
  const TqirHTTP2Response r = client.Send(Th2Methods::h2meGet, URL);
  // All checks on the answer come before the disk is touched, so a refused answer leaves an
  // existing file as it was.
  if (r.Status() != 200)
    throw TqirWebAuthnException("The metadata download from " + URL + " answered " + std::to_string(r.Status()) + ".");
  if (r.Content.empty()) throw TqirWebAuthnException("The metadata download from " + URL + " has no body.");
  if (r.Content.size() > kMaxFileSize) throw TqirWebAuthnException("The metadata from " + URL + " is too large.");
  // Written beside the target and renamed over it: a reader sees the whole
  // file or none.
  std::string tmp = aFileName + ".XXXXXX";
  // mkstemp replaces the X's in tmp itself, hence the writable data(). The temporary shares the
  // target's directory, which keeps both on one file system, as rename needs.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw TqirWebAuthnException("Cannot write " + aFileName + ": " + std::strerror(errno) + ".");
  bool ok = true;
  // write may take fewer bytes than asked, so done advances by what was accepted. An interrupted
  // call is repeated; a return of 0 counts as failure, or the loop could spin forever.
  for (size_t done = 0; ok && done < r.Content.size();) {
    const ssize_t n = ::write(fd, r.Content.data() + done, r.Content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // mkstemp creates the file readable by its owner alone, so the mode is widened here. The fsync
  // comes before the rename so that the final name does not appear ahead of the data after a
  // crash.
  ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  // close stands on the left of && so that the descriptor is released even after an earlier step
  // failed.
  ok = (::close(fd) == 0) && ok;
  // The rename is tried only when every earlier step succeeded.
  if (!ok || std::rename(tmp.c_str(), aFileName.c_str()) != 0) {
    // Copied before unlink, which may change errno.
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    throw TqirWebAuthnException("Cannot write " + aFileName + ": " + why + ".");
  }
  return true;
}

std::string TqirWebAuthn_MDS::ReadFile() {
  const std::string path = GetPath();
  std::error_code ec;
  // An override of DoDownload may return false instead of throwing; that ends in the error below.
  if (!std::filesystem::exists(path, ec) && !DoDownload(path))
    throw TqirWebAuthnException("The File " + path + " does not exists.");
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw TqirWebAuthnException("The File " + path + " does not exists.");
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (size > kMaxFileSize) throw TqirWebAuthnException("The File " + path + " is too large.");
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  // Trims the buffer to what was really read, in case the file became shorter after its size was
  // taken.
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::string TqirWebAuthn_MDS::GetMetadataStatementByAAGUID(std::string_view aAAGUID) {
  const std::string text = ReadFile();
  // Three parts joined by "."; white space and line breaks are dropped.
  std::vector<std::string> fields(1);
  // The list starts with one empty field and each dot adds another, so two dots make the three
  // parts required below.
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (c == '.')
      fields.emplace_back();
    else
      fields.back().push_back(c);
  }
  if (fields.size() != 3) return "";
  std::string payload;
  try {
    // The middle part holds the payload; text that does not decode is treated like a file without
    // a match.
    payload = DecodeBase64UrlText(fields[1]);
  } catch (const std::exception&) {
    return "";
  }
  TqirJSON doc;
  doc.Read(payload);
  const IqirObjectJSON entries = doc.GetNode("entries");
  if (!entries || entries->GetJSONType() != qirJSONList) return "";
  const IqirJSON list = entries->GetJSONObject();
  const std::string want = Lower(aAAGUID);
  for (int i = 0; i < list->GetCount(); ++i) {
    const IqirObjectJSON entry = list->GetItem(i);
    // An entry of an unexpected shape is skipped, so it does not hide a later match.
    if (entry->GetJSONType() != qirJSONObject) continue;
    const IqirObjectJSON ms = entry->GetJSONObject()->GetNode("metadataStatement");
    if (!ms || ms->GetJSONType() != qirJSONObject) continue;
    const IqirObjectJSON info = ms->GetJSONObject()->GetNode("authenticatorGetInfo");
    if (!info || info->GetJSONType() != qirJSONObject) continue;
    std::string aaguid;
    if (!JSONMemberText(*info->GetJSONObject(), "aaguid", aaguid)) continue;
    // Returns the whole entry, not just its statement, which is why the getters step through
    // "metadataStatement" again.
    if (Lower(aaguid) == want) return entry->GetValue();
  }
  return "";
}

TqirWebAuthnAuthenticatorAttestationTypes TqirWebAuthn_MDS::GetAuthenticatorAttestationTypes(std::string_view aAAGUID) {
  TqirWebAuthnAuthenticatorAttestationTypes out = 0;
  const std::string statement = GetMetadataStatementByAAGUID(aAAGUID);
  if (statement.empty()) return out;
  TqirJSON doc;
  doc.Read(statement);
  const IqirObjectJSON ms = doc.GetNode("metadataStatement");
  if (!ms || ms->GetJSONType() != qirJSONObject) return out;
  const IqirObjectJSON types = ms->GetJSONObject()->GetNode("attestationTypes");
  if (!types || types->GetJSONType() != qirJSONList) return out;
  const IqirJSON list = types->GetJSONObject();
  for (int i = 0; i < list->GetCount(); ++i) {
    const IqirObjectJSON t = list->GetItem(i);
    const std::string v = t->GetJSONType() == qirJSONString ? JSONUnescape(t->GetValue()) : t->GetValue();
    // Each type sets the bit at its enum value, so order and duplicates do not matter: two types
    // with values 0 and 2 would give 1 | 4 = 5.
    out |= static_cast<TqirWebAuthnAuthenticatorAttestationTypes>(1u << TextToAuthenticatorAttestationType(v));
  }
  return out;
}

// No entry, no statement and no certificate member all give "[]", so a caller needs no separate
// test for an unknown model.
std::string TqirWebAuthn_MDS::GetAuthenticatorAttestationRootCertificates(std::string_view aAAGUID) {
  const std::string statement = GetMetadataStatementByAAGUID(aAAGUID);
  if (statement.empty()) return "[]";
  TqirJSON doc;
  doc.Read(statement);
  const IqirObjectJSON ms = doc.GetNode("metadataStatement");
  if (!ms || ms->GetJSONType() != qirJSONObject) return "[]";
  const IqirObjectJSON roots = ms->GetJSONObject()->GetNode("attestationRootCertificates");
  if (!roots) return "[]";
  return roots->GetValue();
}

}  // namespace qir
