/*
 * Answers HTTP requests for the WebSocket server: the bound engine callbacks lead to DoCommandGet
 * or DoCommandOther, which try forwarding first, then authorization, then the body, and stop as
 * soon as one step has dealt with the request. GET requests next look for a file beneath the
 * document root and reach the application handler only when none is found. Files are opened in a
 * way that keeps them inside the root, and small ones are kept in a mutex-guarded cache that
 * checks each entry against the file system, at most once per thread and read batch for a repeated
 * document.
 */
#include "websockets/server/qirWebSocket_Server_HTTPPipeline.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "platform/http/MimeTable.h"
#include "websockets/core/base/qirBase_ReadBatch.h"

namespace qir {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale: 'B' (66) becomes 'b'
// (98), while bytes outside A to Z must match exactly.
bool SameTextNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The function-local static is built once, on first use, even when several threads arrive
// together.
const plat::MimeTable& Mime() {
  static const plat::MimeTable table;
  return table;
}

// Resolves links and dots to an absolute path. The path must exist; a failure gives an empty
// string, which callers treat as not found.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return {};
  return buf;
}

// "Name: value" into a header list; lines without a colon are skipped.
void AddHeaderLine(plat::HeaderList& list, const std::string& line) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  std::string value = line.substr(colon + 1);
  // Only leading spaces are dropped: "X-A:  b" adds "X-A" with "b", and "X-A:" adds an empty
  // value.
  size_t start = value.find_first_not_of(' ');
  list.add(line.substr(0, colon), start == std::string::npos ? std::string() : value.substr(start));
}

// Shared by the Basic, OAuth2 and JWT refusals, all of which ask for the connection to be closed.
// A refusal by the before-command handler does not come through here.
void Unauthorized(plat::HttpResponseInfo& r) {
  r.response_no = 401;
  r.response_text = "Unauthorized";
  r.close_connection = true;
}

}  // namespace

namespace {
// The requested document with forward slashes, or nothing when it holds a
// NUL or any ".." segment: refused before the file system is touched.
std::optional<std::string> DocumentPath(const std::string& root, const std::string& document) {
  if (root.empty() || document.find('\0') != std::string::npos) return std::nullopt;
  std::string path = document;
  // Backslashes are turned first so that "..\x" is split into segments and refused like "../x".
  for (char& c : path)
    if (c == '\\') c = '/';
  size_t pos = 0;
  // Walks the segments between slashes. "/a/../b" gives "", "a" and then "..", which refuses it,
  // while "a..b" is one ordinary segment and passes. The <= lets a trailing slash end in an empty
  // segment.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    if (path.compare(pos, next - pos, "..") == 0 && next - pos == 2) return std::nullopt;
    pos = next + 1;
  }
  return path;
}
}  // namespace

// Returns the real path of a regular file under the root, or an empty string for anything else.
// Both sides are resolved before they are compared, so a link inside the root that points
// elsewhere is refused.
std::string ResolveDocumentRootFile(const std::string& root, const std::string& document) {
  const auto checked = DocumentPath(root, document);
  if (!checked) return {};
  const std::string& path = *checked;
  std::string realRoot = RealPath(root);
  if (realRoot.empty()) return {};
  std::string joined = realRoot;
  if (!path.empty() && path.front() != '/') joined += '/';
  joined += path;
  std::string realFile = RealPath(joined);
  if (realFile.empty()) return {};
  // The closing slash keeps siblings out: with root "/srv/www" the prefix is "/srv/www/", which
  // "/srv/www2/x" does not match. The root "/" already ends in one.
  std::string prefix = realRoot == "/" ? realRoot : realRoot + "/";
  if (realFile.compare(0, prefix.size(), prefix) != 0) return {};
  struct stat st {};
  if (::stat(realFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return realFile;
}

// Returns a descriptor of a regular file that the caller must close, or -1. The type is checked on
// the open descriptor, so the check concerns the very file that will be read.
int OpenDocumentRootFile(const std::string& root, const std::string& document) {
  const auto checked = DocumentPath(root, document);
  if (!checked) return -1;
  const std::string& path = *checked;
  // Leading slashes are skipped because RESOLVE_BENEATH rejects absolute paths. A document of
  // slashes alone names the root itself, which is no file.
  const size_t first = path.find_first_not_of('/');
  if (first == std::string::npos) return -1;
  // O_PATH is enough here, as the descriptor only serves as the starting point for openat2.
  const int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  // The kernel resolves the path, links included, without leaving the root.
  open_how how{};
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; the regular-file check below then turns both away.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir, path.c_str() + first, &how, sizeof how));
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(dir);
  // Other errors, such as ENOENT, are final and do not start a second lookup.
  if (fd < 0 && (err == ENOSYS || err == EPERM || err == EXDEV)) {
    // No openat2 here, or a link the kernel would not follow beneath the
    // root (an absolute one): resolved in user space.
    const std::string file = ResolveDocumentRootFile(root, document);
    if (file.empty()) return -1;
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {
// The NUL keeps root and document apart: without it, "/a" with "b" and "/ab" with "" would share a
// key. Find builds the same layout by hand, so the two must change together.
std::string CacheKey(const std::string& root, const std::string& document) {
  std::string key;
  key.reserve(root.size() + document.size() + 1);
  key.append(root).push_back('\0');
  key.append(document);
  return key;
}
bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
}  // namespace

namespace {
// The last file this thread found valid, and in which read batch: a request
// of the same batch was sent before that check, so it may take the answer.
struct FoundInBatch {
  uint64_t Batch = 0;
  const TqirDocumentRootCache* Cache = nullptr;
  std::string Root, Document, Type;
  std::shared_ptr<const std::string> Text;
};
// One slot per thread, so it needs no lock. It serves every cache on the thread, which is why the
// cache pointer is part of the match, and its shared text stays alive until another find replaces
// it.
thread_local FoundInBatch tlsFound;
}  // namespace

// Returns the cached text, or null when the document is absent or its file has changed; the caller
// then reads the file and calls Put. aType is written only on a hit.
std::shared_ptr<const std::string> TqirDocumentRootCache::Find(const std::string& root, const std::string& document,
                                                              std::string* aType) {
  const uint64_t batch = TqirReadBatch::Current();
  FoundInBatch& found = tlsFound;
  // Batch 0 counts as no batch, so outside a batch the file is checked on each call.
  if (batch != 0 && found.Batch == batch && found.Cache == this && found.Document == document && found.Root == root) {
    if (aType) *aType = found.Type;
    return found.Text;
  }
  if (root.size() + document.size() + 1 > kMaxKey) return nullptr;  // never kept
  // Key and path in buffers this thread keeps.
  thread_local std::string key, path;
  key.clear();
  key.append(root).push_back('\0');
  key.append(document);
  Entry e;
  {
    std::lock_guard g(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    // The entry is copied so that the stat below runs without the lock; the shared text survives
    // even if another thread evicts the entry meanwhile.
    e = it->second;
  }
  // The path as it resolves now must still lead to the very file read.
  path.assign(root);
  if (document.empty() || document.front() != '/') path += '/';
  path += document;
  struct stat st {};
  // Device and inode reveal a file swapped in by rename, size and mtime an ordinary write, and
  // ctime a change whose mtime was set back. A stale entry stays in the map until Put replaces or
  // evicts it.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != e.Dev || st.st_ino != e.Ino ||
      st.st_size != e.Size || !SameTime(st.st_mtim, e.MTime) || !SameTime(st.st_ctim, e.CTime))
    return nullptr;
  if (batch != 0) {
    found.Batch = batch;
    found.Cache = this;
    found.Root = root;
    found.Document = document;
    found.Type = e.Type;
    found.Text = e.Text;
  }
  // The type may be moved out only now, after the batch slot has taken its copy.
  if (aType) *aType = std::move(e.Type);
  return e.Text;
}

void TqirDocumentRootCache::Put(const std::string& root, const std::string& document, const struct stat& st,
                               std::shared_ptr<const std::string> text, std::string type) {
  // The text must be as long as the stat says. This leaves out a file that reports size 0 but
  // yields data, and one that came up short while being read; a truly empty file passes.
  if (!text || text->size() > kMaxFileSize || text->size() != static_cast<size_t>(st.st_size)) return;
  std::string key = CacheKey(root, document);
  if (key.size() > kMaxKey) return;
  std::lock_guard g(mu_);
  auto it = entries_.find(key);
  // A replaced entry gives back its bytes and its place in order_, so a key is queued once and
  // counts once. Text and key sizes are read before the erase destroys them.
  if (it != entries_.end()) {
    bytes_ -= it->second.Text->size() + it->first.size();
    entries_.erase(it);
    std::erase(order_, key);
  }
  // Evicts in order of insertion, since Find does not move entries. Both limits are tested with
  // the new entry in mind, and an empty queue ends the loop. Answers still holding an evicted text
  // keep it alive.
  while (!order_.empty() && (entries_.size() >= kMaxEntries || bytes_ + text->size() + key.size() > kMaxBytes)) {
    auto old = entries_.find(order_.front());
    if (old != entries_.end()) {
      bytes_ -= old->second.Text->size() + old->first.size();
      entries_.erase(old);
    }
    order_.pop_front();
  }
  // Counted before the text and key are moved from; order_ likewise takes its copy of the key
  // before the map takes the original.
  bytes_ += text->size() + key.size();
  Entry e{std::move(text), std::move(type), st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  order_.push_back(key);
  entries_.emplace(std::move(key), std::move(e));
}

size_t TqirDocumentRootCache::Bytes() {
  std::lock_guard g(mu_);
  return bytes_;
}

TqirWSHTTPPipeline::TqirWSHTTPPipeline() = default;

// The callbacks capture this, so the pipeline must outlive the server that runs them.
void TqirWSHTTPPipeline::BindHTTPServer(plat::HttpServerOptions& o) {
  o.on_command_get = [this](plat::ServerContext& c, plat::HttpRequestInfo& rq, plat::HttpResponseInfo& rs) {
    DoCommandGet(c, rq, rs);
  };
  o.on_command_other = [this](plat::ServerContext& c, plat::HttpRequestInfo& rq, plat::HttpResponseInfo& rs) {
    DoCommandOther(c, rq, rs);
  };
  o.on_parse_authentication = [this](plat::ServerContext& c, const std::string& scheme, const std::string& data,
                                     std::string& user, std::string& password) {
    return DoParseAuthentication(c, scheme, data, user, password);
  };
  replyMemory_ = o.reply_memory;
}

namespace {
std::string WithoutTrailingSeparator(std::string aRoot) {
  // Removes at most one separator: "/srv/www/" becomes "/srv/www".
  if (!aRoot.empty() && (aRoot.back() == '/' || aRoot.back() == '\\')) aRoot.pop_back();
  return aRoot;
}
}  // namespace

void TqirWSHTTPPipeline::SetOnBeforeCommand(TqirHTTPBeforeCommandEvent h) {
  settings_.Update([&](Settings& s) { s.FOnBeforeCommand = std::move(h); });
}
void TqirWSHTTPPipeline::SetOnCommandGet(plat::HttpServerOptions::CommandEvent h) {
  settings_.Update([&](Settings& s) { s.FOnCommandGet = std::move(h); });
}
void TqirWSHTTPPipeline::SetOnCommandOther(plat::HttpServerOptions::CommandEvent h) {
  settings_.Update([&](Settings& s) { s.FOnCommandOther = std::move(h); });
}

std::string TqirWSHTTPPipeline::DocumentRoot() { return settings_.Get()->FDocumentRoot; }
void TqirWSHTTPPipeline::SetDocumentRoot(std::string aRoot) {
  settings_.Update([&](Settings& s) { s.FDocumentRoot = WithoutTrailingSeparator(std::move(aRoot)); });
}
std::string TqirWSHTTPPipeline::Charset() { return settings_.Get()->FCharset; }
void TqirWSHTTPPipeline::SetCharset(std::string aCharset) {
  settings_.Update([&](Settings& s) { s.FCharset = std::move(aCharset); });
}

// The order matters: a forwarded request never reaches the local steps, and authorization comes
// before the body is received and before files are looked up. A false from authorization or body
// means the request ends here.
void TqirWSHTTPPipeline::DoCommandGet(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo,
                                      plat::HttpResponseInfo& AResponseInfo) {
  if (DoForwardHTTP(AContext, ARequestInfo, AResponseInfo)) return;
  if (!DoAuthorization(AContext, ARequestInfo, 0, AResponseInfo)) return;
  if (!DoReceiveBody(AContext, ARequestInfo, AResponseInfo)) return;
  if (DoDocumentRoot(AContext, ARequestInfo, AResponseInfo)) return;
  const auto settings = settings_.Get();
  // A reference into the settings object, so the local settings must stay in scope while the
  // handler runs.
  const auto& handler = settings->FOnCommandGet;
  if (!handler) return;
  handler(AContext, ARequestInfo, AResponseInfo);
  DoAltSvcHeader(AContext, AResponseInfo);
}

// Same path as DoCommandGet, but without the document root, so files are served only through the
// GET callback.
void TqirWSHTTPPipeline::DoCommandOther(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo,
                                        plat::HttpResponseInfo& AResponseInfo) {
  if (DoForwardHTTP(AContext, ARequestInfo, AResponseInfo)) return;
  if (!DoAuthorization(AContext, ARequestInfo, 0, AResponseInfo)) return;
  if (!DoReceiveBody(AContext, ARequestInfo, AResponseInfo)) return;
  const auto settings = settings_.Get();
  const auto& handler = settings->FOnCommandOther;
  if (!handler) return;
  handler(AContext, ARequestInfo, AResponseInfo);
  DoAltSvcHeader(AContext, AResponseInfo);
}

// Returns false only when the handler sets hcoUnauthorized. Without a handler the request goes on
// with the options unchanged.
bool TqirWSHTTPPipeline::DoBeforeCommand(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo,
                                         plat::HttpResponseInfo& AResponseInfo, TqirHTTPCommandOptions& aOptions) {
  const auto settings = settings_.Get();
  const auto& handler = settings->FOnBeforeCommand;
  if (!handler) return true;
  handler(PipelineConnection(AContext), ARequestInfo, AResponseInfo, aOptions);
  return !aOptions.contains(TqirHTTPCommandOption::hcoUnauthorized);
}

// False means the response is already filled in and the caller must stop, which covers both a
// refusal and a request answered by the API. True lets the request continue.
bool TqirWSHTTPPipeline::DoAuthorization(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo,
                                         int32_t aStreamIdentifier, plat::HttpResponseInfo& AResponseInfo) {
  (void)aStreamIdentifier;
  TqirHTTPCommandOptions options;
  if (!DoBeforeCommand(AContext, ARequestInfo, AResponseInfo, options)) {
    // A plain 401 without challenge; the connection may stay.
    AResponseInfo.response_no = 401;
    AResponseInfo.response_text = "Unauthorized";
    AResponseInfo.auth_realm.clear();
    AResponseInfo.content_text.clear();
    AResponseInfo.content_stream.reset();
    AResponseInfo.content_shared.reset();
    return false;
  }
  // Each enabled scheme is checked in turn, and passing one does not skip the next. The
  // before-command handler can waive a scheme through its hcoAuthorized option, and the token
  // schemes also accept a connection already authenticated that way.
  const TqirWSAuthenticationServer_Options& auth = PipelineAuthentication();
  if (auth.Enabled) {
    const bool ssl = PipelineSSL();
    if (ssl && auth.OAuth.OAuth2 && !options.contains(TqirHTTPCommandOption::hcoAuthorizedOAuth2) &&
        !IsAuthenticatedAs(AContext, TwsAuthentication::authOAuth2) && IsOAuth2Unauthorized(AContext)) {
      DoOAuth2Unauthorized(AResponseInfo);
      return false;
    }
    if (ssl && auth.OAuth.OAuth2Provider && !options.contains(TqirHTTPCommandOption::hcoAuthorizedOAuth2) &&
        !IsAuthenticatedAs(AContext, TwsAuthentication::authOAuth2Provider) &&
        IsOAuth2ProviderUnauthorized(AContext, ARequestInfo, AResponseInfo))
      return false;
    if (auth.JWT.JWT && !options.contains(TqirHTTPCommandOption::hcoAuthorizedJWT) &&
        !IsAuthenticatedAs(AContext, TwsAuthentication::authJWT) && IsJWTUnauthorized(AContext)) {
      DoJWTUnauthorized(AResponseInfo);
      return false;
    }
    if (auth.Basic.Enabled && !options.contains(TqirHTTPCommandOption::hcoAuthorizedBasic) &&
        !DoBasicAuthentication(AContext, ARequestInfo, AResponseInfo)) {
      // The failed Basic check has already set the realm, so it is cleared to keep a challenge out
      // of the pre-flight reply.
      if (ARequestInfo.command_type == plat::HttpCommandType::options) {
        // Pre-flight requests reach the application without credentials.
        AResponseInfo.auth_realm.clear();
        return true;
      }
      DoBasicUnauthorized(AResponseInfo);
      return false;
    }
  }
  TqirWSHTTPAPIResponse api;
  if (DoAPIHTTPRequest(ARequestInfo.command, ARequestInfo.document, ARequestInfo.query_params, ARequestInfo.post_body,
                       ARequestInfo.raw_headers, ARequestInfo, api)) {
    AResponseInfo.content_text = api.Content;
    AResponseInfo.response_no = api.Code;
    AResponseInfo.content_type = api.ContentType;
    for (auto& cookie : api.Cookies) {
      // An API cookie replaces those of the same name, so the response does not carry both an old
      // and a new "sid".
      std::erase_if(AResponseInfo.cookies, [&](const plat::HttpCookie& c) { return c.name == cookie.name; });
      AResponseInfo.cookies.push_back(std::move(cookie));
    }
    DoAltSvcHeader(AContext, AResponseInfo);
    return false;
  }
  return true;
}

bool TqirWSHTTPPipeline::DoBasicAuthentication(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo,
                                               plat::HttpResponseInfo& AResponseInfo) {
  const TqirWSAuthenticationServer_Options& auth = PipelineAuthentication();
  bool authenticated = false;
  if (ARequestInfo.auth_exists) {
    const std::string& user = ARequestInfo.auth_username;
    const std::string& password = ARequestInfo.auth_password;
    // The first line whose name matches decides, and later duplicates are not read. Names ignore
    // case, passwords do not. "bob=a=b" splits at the first '=', giving the password "a=b"; a line
    // without '=' matches as a name but authenticates nobody.
    for (const std::string& line : auth.AuthUsers) {
      size_t eq = line.find('=');
      std::string_view name = std::string_view(line).substr(0, eq);
      if (!SameTextNoCase(name, user)) continue;
      authenticated = eq != std::string::npos && line.compare(eq + 1, std::string::npos, password) == 0;
      break;
    }
    // DoAuthenticate is asked whenever the list did not accept the user, including a listed name
    // with another password, and answers through its last argument.
    if (!authenticated) DoAuthenticate(AContext, user, password, authenticated);
  } else {
    authenticated = auth.AllowNonAuth;
  }
  if (!authenticated) AResponseInfo.auth_realm = kqirSoftware;
  return authenticated;
}

void TqirWSHTTPPipeline::DoBasicUnauthorized(plat::HttpResponseInfo& AResponseInfo) {
  Unauthorized(AResponseInfo);
  AResponseInfo.auth_realm = kqirSoftware;  // the engine writes the Basic challenge
  AResponseInfo.server_software = PipelineSoftware();
  for (const std::string& line : PipelineAuthentication().Basic.CustomHeaders)
    AddHeaderLine(AResponseInfo.custom_headers, line);
}

void TqirWSHTTPPipeline::DoOAuth2Unauthorized(plat::HttpResponseInfo& AResponseInfo) { Unauthorized(AResponseInfo); }

void TqirWSHTTPPipeline::DoJWTUnauthorized(plat::HttpResponseInfo& AResponseInfo) { Unauthorized(AResponseInfo); }

// Returns true once the response holds the file. False, for no root or no servable file, lets
// DoCommandGet go on to the application handler.
bool TqirWSHTTPPipeline::DoDocumentRoot(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo,
                                        plat::HttpResponseInfo& AResponseInfo) {
  (void)AContext;
  std::string root = PipelineDocumentRoot();
  if (root.empty()) return false;
  const std::string& file = ARequestInfo.document;
  // A cached file is shared with its answers, not copied into each.
  if (auto text = FRootCache.Find(root, file, &AResponseInfo.content_type)) {
    AResponseInfo.char_set = PipelineCharset();
    AResponseInfo.content_stream.reset();
    AResponseInfo.content_shared = std::move(text);
    return true;
  }
  const int fd = OpenDocumentRootFile(root, ARequestInfo.document);
  if (fd < 0) return false;
  // Closes the descriptor on every way out, including the throw in the read loop.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Taken before the read, and these values go into the cache: a write during the read alters the
  // file's times, so a later Find compares unequal and the file is read again.
  if (::fstat(fd, &st) != 0) return false;
  // What the file holds now; one more read only when it reports no size.
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // With a reported size of 10, the loop ends once 10 bytes are in, even if the file has grown, or
  // earlier at end of file. With size 0 the buffer grows by 4096 whenever it is full, until read
  // returns 0.
  for (;;) {
    if (got == data.size()) {
      if (st.st_size > 0) break;
      data.resize(data.size() + 4096);
    }
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("Cannot read " + ARequestInfo.document);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts off the unused part of the buffer, as after a file that shrank or one that reported no
  // size.
  data.resize(got);
  auto text = std::make_shared<const std::string>(std::move(data));
  AResponseInfo.char_set = PipelineCharset();
  AResponseInfo.content_type = Mime().lookup(file);
  // The cache and this response share one string, so keeping the file costs no second copy.
  if (got <= TqirDocumentRootCache::kMaxFileSize) FRootCache.Put(root, file, st, text, AResponseInfo.content_type);
  AResponseInfo.content_stream.reset();
  AResponseInfo.content_shared = std::move(text);
  return true;
}

// An empty line from AltSvcLine means there is nothing to announce, and no header is added.
void TqirWSHTTPPipeline::DoAltSvcHeader(plat::ServerContext& AContext, plat::HttpResponseInfo& AResponseInfo) {
  std::string line = AltSvcLine(AContext);
  if (!line.empty()) AddHeaderLine(AResponseInfo.custom_headers, line);
}

// Returns whether the engine may go on with the request. The bearer branches leave the user name
// and password untouched; other schemes, and a bearer token with no token component configured, go
// to DoUnknownAuthentication.
bool TqirWSHTTPPipeline::DoParseAuthentication(plat::ServerContext& AContext, const std::string& AAuthType,
                                               const std::string& AAuthData, std::string& VUsername,
                                               std::string& VPassword) {
  const TqirWSAuthenticationServer_Options& auth = PipelineAuthentication();
  if (SameTextNoCase(AAuthType, "BEARER")) {
    // The first configured token component decides; a refused token gets
    // the engine's 401 and the request goes no further.
    if (auth.OAuth.OAuth2) return IsBearerTokenValid(AContext, TwsAuthentication::authOAuth2, AAuthData);
    if (auth.OAuth.OAuth2Provider)
      return IsBearerTokenValid(AContext, TwsAuthentication::authOAuth2Provider, AAuthData);
    // A token that fails the JWT check is still let through when IsJWTUnauthorized does not demand
    // a refusal for this connection.
    if (auth.JWT.JWT)
      return IsBearerTokenValid(AContext, TwsAuthentication::authJWT, AAuthData) || !IsJWTUnauthorized(AContext);
  }
  return DoUnknownAuthentication(AContext, AAuthType, AAuthData, VUsername, VPassword);
}

}  // namespace qir
