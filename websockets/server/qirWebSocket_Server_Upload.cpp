// TqirWSHTTPServer's upload hooks (see qirWebSocket_Server_Upload.h).
#include "websockets/server/qirWebSocket_Server_Upload.h"

#include <exception>

#include "websockets/core/base/qirBase_FileStream.h"
#include "websockets/server/qirHTTP_Helpers.h"
#include "websockets/server/qirHTTP_Multipart.h"
#include "websockets/server/qirWebSocket_Server.h"

namespace qir {

namespace {

// Tries each start position and folds only A to Z, so the result does not depend on the locale. An
// empty what is found in any text.
bool ContainsNoCase(std::string_view text, std::string_view what) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (what.size() > text.size()) return false;
  for (size_t i = 0; i + what.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < what.size() && lower(text[i + j]) == lower(what[j])) ++j;
    if (j == what.size()) return true;
  }
  return false;
}

// A content length as sent; 0 when it is not a plain decimal number.
int64_t LengthOf(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // Eighteen digits reach at most 999999999999999999, which fits in int64_t, so the loop below
  // cannot overflow; nineteen digits could.
  if (v.empty() || v.size() > 18) return 0;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The value of the first "name=value" line of that (lower-case) name.
std::string H2Header(const THeaderLines& aHeaders, std::string_view aName) {
  // The '=' must stand right after the name: for "content-type", 12 characters long, line[12] is
  // checked and the value starts at 13. A line "content-type-x=1" has '-' there and is skipped.
  // The size test keeps the index in range.
  for (const auto& line : aHeaders)
    if (line.size() > aName.size() && line[aName.size()] == '=' && line.compare(0, aName.size(), aName) == 0)
      return line.substr(aName.size() + 1);
  return {};
}

}  // namespace

void TqirWSHTTPServer::BindUploadHooks() {
  auto& o = FHTTPServer.options();
  // Both callbacks hold this, so the engine may call them only while the server object is alive.
  o.on_create_post_stream = [this](plat::ServerContext& c, const plat::HeaderList& h) {
    return DoCreatePostStream(c, h);
  };
  o.on_done_with_post_stream = [this](plat::ServerContext& c, plat::HttpRequestInfo& r) { DoDoneWithPostStream(c, r); };
}

void TqirWSHTTPServer::SetOnHTTPUploadBeforeSaveFile(TqirWSHTTPUploadBeforeSaveFileEvent h) {
  std::lock_guard g(FUpload.mu);
  FUpload.BeforeSaveFile = std::move(h);
}
void TqirWSHTTPServer::SetOnHTTPUploadAfterSaveFile(TqirWSHTTPUploadAfterSaveFileEvent h) {
  std::lock_guard g(FUpload.mu);
  FUpload.AfterSaveFile = std::move(h);
}
void TqirWSHTTPServer::SetOnHTTPUploadReadInput(TqirWSHTTPUploadReadInputEvent h) {
  std::lock_guard g(FUpload.mu);
  FUpload.ReadInput = std::move(h);
}

// The handler is copied under the lock and called outside it, so a slow handler holds up neither
// other uploads nor a setter. One replaced in the meantime may still get this call. The same holds
// for the two methods below.
void TqirWSHTTPServer::DoHTTPUploadBeforeSaveFile(std::string& aFileName, std::string& aFilePath) {
  TqirWSHTTPUploadBeforeSaveFileEvent h;
  {
    std::lock_guard g(FUpload.mu);
    h = FUpload.BeforeSaveFile;
  }
  if (h) h(this, aFileName, aFilePath);
}
void TqirWSHTTPServer::DoHTTPUploadAfterSaveFile(const std::string& aFileName, const std::string& aFilePath) {
  TqirWSHTTPUploadAfterSaveFileEvent h;
  {
    std::lock_guard g(FUpload.mu);
    h = FUpload.AfterSaveFile;
  }
  if (h) h(this, aFileName, aFilePath);
}
void TqirWSHTTPServer::DoHTTPUploadReadInput(const std::string& aName, const std::string& aValue) {
  TqirWSHTTPUploadReadInputEvent h;
  {
    std::lock_guard g(FUpload.mu);
    h = FUpload.ReadInput;
  }
  if (h) h(this, aName, aValue);
}

// Shared by the HTTP/1 and HTTP/2 hooks. A null result means that no upload file is made for this
// body; an exception means that the file could not be created.
std::shared_ptr<plat::PostStream> TqirWSHTTPServer::CreateUploadStream(const std::string& aContentType,
                                                                       const std::string& aContentLength) {
  const auto& o = HTTPUploadFiles;
  if (o.StreamType != TwsPostStreamType::pstFileStream) return nullptr;
  // With MinSize 1000 a length of "999" gives no file stream. Neither does a missing or malformed
  // length, which counts as 0. Without a MinSize the length is not looked at.
  int64_t length = o.MinSize > 0 ? LengthOf(aContentLength) : 0;
  if ((o.MinSize > 0 && length < o.MinSize) || !ContainsNoCase(aContentType, "multipart/form-data")) return nullptr;
  std::string prefix = o.SaveDirectory;
  // "up" becomes "up/", but an empty directory stays empty, because a lone slash would point at
  // the root directory.
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  try {
    std::shared_ptr<TqirFileStream> s = TqirFileStream::CreateUnique(prefix, ".qir_ps");
    s->SetMaxSize(FHTTPServer.options().limits.max_body);
    return s;
  } catch (const std::exception& e) {
    // The request cannot be taken: the connection ends without an answer.
    DoError(nullptr, std::string("Upload: ") + e.what());
    throw;
  }
}

// True lets the request go on, also when there is nothing to split: no body, another kind of
// stream, or RemoveBoundaries off. False means that AResponseInfo already holds the error answer.
bool TqirWSHTTPServer::DoHTTPUploadDecode(plat::HttpRequestInfo& ARequestInfo, plat::HttpResponseInfo& AResponseInfo) {
  auto* fs = dynamic_cast<TqirFileStream*>(ARequestInfo.post_stream.get());
  const auto& o = HTTPUploadFiles;
  if (!fs || o.StreamType != TwsPostStreamType::pstFileStream || !o.RemoveBoundaries) return true;
  int status = 0;
  std::string text;
  try {
    TqirHTTPMultipartFormDataDecoder decoder;
    decoder.MaxParts = o.MaxParts;
    decoder.MaxFiles = o.MaxFiles;
    // The name and path go through by reference, so what the handler changes reaches the decoder.
    decoder.OnBeforeSaveFile = [this](void*, std::string& n, std::string& p) { DoHTTPUploadBeforeSaveFile(n, p); };
    decoder.OnAfterSaveFile = [this](void*, const std::string& n, const std::string& p) {
      DoHTTPUploadAfterSaveFile(n, p);
    };
    decoder.OnReadInput = [this](void*, const std::string& n, const std::string& v) { DoHTTPUploadReadInput(n, v); };
    // The event handlers run inside this call, so an exception thrown by one of them is also
    // caught below and turned into an answer.
    decoder.ExtractFiles(*fs, GetMultipartBoundary(ARequestInfo.header("Content-Type")), o.SaveDirectory);
  } catch (const TqirHTTPMultipartRefused& e) {
    // A refusal brings its own status and a text meant for the client; the other two handlers set
    // 500. Status 0 stands for success, so every handler has to set it.
    status = e.Status;
    text = e.what();
  } catch (const std::exception& e) {
    status = 500;
    text = e.what();
  } catch (...) {
    status = 500;
    text = "unknown exception";
  }
  if (status == 0) return true;
  DoError(nullptr, "Upload: " + text);
  // The client learns why its body was refused; a failure of ours stays in
  // the report (it may name folders).
  AResponseInfo.response_no = status;
  AResponseInfo.content_type = "text/plain";
  AResponseInfo.char_set = "utf-8";
  AResponseInfo.content_text = (status == 500 ? std::string("Upload failed") : text) + "\n";
  return false;
}

void TqirWSHTTPServer::DoneUploadStream(plat::PostStream* aStream) {
  // The cast gives null for a null pointer as well as for another stream type, so both are left
  // alone.
  auto* fs = dynamic_cast<TqirFileStream*>(aStream);
  if (!fs || HTTPUploadFiles.StreamType != TwsPostStreamType::pstFileStream) return;
  // Without RemoveBoundaries the raw body stays; otherwise it was split
  // before the request was served, or the request never got that far.
  if (!HTTPUploadFiles.RemoveBoundaries) fs->SetKeep(true);
  fs->Close();
}

std::shared_ptr<plat::PostStream> TqirWSHTTPServer::DoCreatePostStream(plat::ServerContext& AContext,
                                                                       const plat::HeaderList& AHeaders) {
  (void)AContext;
  return CreateUploadStream(AHeaders.value("Content-Type"), AHeaders.value("Content-Length"));
}

void TqirWSHTTPServer::DoDoneWithPostStream(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo) {
  (void)AContext;
  DoneUploadStream(ARequestInfo.post_stream.get());
  // Drops the request's reference once the stream is closed, so nothing reads it through the
  // request afterwards.
  ARequestInfo.post_stream.reset();
}

std::shared_ptr<plat::PostStream> TqirWSHTTPServer::DoHTTP2CreatePostStream(const THeaderLines& aHeaders) {
  // HTTP/2 field names are lower-case by the standard, so H2Header can compare them exactly.
  return CreateUploadStream(H2Header(aHeaders, "content-type"), H2Header(aHeaders, "content-length"));
}

void TqirWSHTTPServer::DoHTTP2DonePostStream(const THeaderLines& aHeaders,
                                             const std::shared_ptr<plat::PostStream>& aStream) {
  (void)aHeaders;
  // The pointer is const here, so unlike the HTTP/1 hook this one cannot release it: the stream is
  // closed but lives on until its owner lets go.
  DoneUploadStream(aStream.get());
}

}  // namespace qir
