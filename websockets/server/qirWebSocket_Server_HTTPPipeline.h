// The request pipeline of the WebSocket+HTTP server: what happens to an
// HTTP request between the HTTP engine and the application's OnCommandGet.
//
//   forward (seam) -> OnBeforeCommand veto -> authorization (OAuth2, provider,
//   JWT through seams; Basic) -> registered API -> document root ->
//   OnCommandGet / OnCommandOther -> Alt-Svc header
//
// Refusals are answered through the engine's response (status, reason,
// challenge, "close"), so exactly one answer reaches the client. Hooks that
// need the server's connection objects or later components are virtual and
// answer "nothing here" by default. All operations run on the request's
// connection thread; the events are read under a lock and called outside it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "platform/http/HttpRequestInfo.h"
#include "platform/http/HttpResponseInfo.h"
#include "platform/http/HttpServer.h"
#include "websockets/core/protocol/qirBase_ReadMostly.h"
#include "websockets/core/protocol/qirWebSocket_Types.h"
#include "websockets/server/qirWebSocket_Server_Options.h"

namespace qir {

using TqirHTTPCommandOptions = std::set<TqirHTTPCommandOption>;

// OnBeforeCommand: aOptions starts empty; hcoUnauthorized refuses with 401,
// the hcoAuthorized* entries skip that scheme's check.
using TqirHTTPBeforeCommandEvent =
    std::function<void(const TqirWSConnectionPtr& aConnection, plat::HttpRequestInfo& ARequestInfo,
                       plat::HttpResponseInfo& AResponseInfo, TqirHTTPCommandOptions& aOptions)>;

class TqirWSServerForwardHTTP;
// Forwarding (qirWebSocket_Server_Forward.cpp): OnBeforeForwardHTTP fills the
// connection's forward settings (Enabled turns the server into a reverse
// proxy for the request); OnAfterForwardHTTP sees the answer, with the error
// when sending failed (E null on success).
using TqirWSBeforeForwardHTTPEvent = std::function<void(
    const TqirWSConnectionPtr& Connection, plat::HttpRequestInfo& ARequestInfo, TqirWSServerForwardHTTP& aForward)>;
using TqirWSAfterForwardHTTPEvent =
    std::function<void(const TqirWSConnectionPtr& Connection, plat::HttpRequestInfo& ARequestInfo,
                       plat::HttpResponseInfo& AResponseInfo, const std::exception* E)>;

// The answer a registered API gives for a request it handled.
struct TqirWSHTTPAPIResponse {
  int32_t Code = 200;
  std::string Content;
  std::string ContentType;
  // Each replaces a cookie of the same name already in the answer (such as
  // the session cookie of a session started for this request).
  std::vector<plat::HttpCookie> Cookies;
};

// Small files of the document root read before, each checked against the
// file system (one stat of its path: same file, size and times) before it is
// served again. Bounded in entries and bytes; a full cache drops its oldest.
class TqirDocumentRootCache {
 public:
  static constexpr size_t kMaxFileSize = 64 * 1024;
  static constexpr size_t kMaxEntries = 1024;
  static constexpr size_t kMaxBytes = 16 * 1024 * 1024;
  static constexpr size_t kMaxKey = 4096;  // root and document
  // The cached text of that file when it is still what was read; aType
  // (when given) gets the content type kept with it.
  std::shared_ptr<const std::string> Find(const std::string& root, const std::string& document,
                                          std::string* aType = nullptr);
  // Keeps the text read from a file with that status (small files only) and
  // its content type.
  void Put(const std::string& root, const std::string& document, const struct stat& st,
           std::shared_ptr<const std::string> text, std::string type = {});
  void Put(const std::string& root, const std::string& document, const struct stat& st, std::string text) {
    Put(root, document, st, std::make_shared<const std::string>(std::move(text)));
  }
  size_t Bytes();

 private:
  struct Entry {
    std::shared_ptr<const std::string> Text;
    std::string Type;
    dev_t Dev;
    ino_t Ino;
    off_t Size;
    struct timespec MTime, CTime;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::string> order_;  // keys, oldest first
  size_t bytes_ = 0;
};

class TqirWSHTTPPipeline {
 public:
  TqirWSHTTPPipeline();
  virtual ~TqirWSHTTPPipeline() = default;

  // The engine's handlers: GET, POST, HEAD / every other method.
  virtual void DoCommandGet(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo,
                            plat::HttpResponseInfo& AResponseInfo);
  virtual void DoCommandOther(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo,
                              plat::HttpResponseInfo& AResponseInfo);
  // The engine's hook for an Authorization scheme other than Basic; true
  // when handled (credentials filled). Unhandled schemes get the engine's 401.
  virtual bool DoParseAuthentication(plat::ServerContext& AContext, const std::string& AAuthType,
                                     const std::string& AAuthData, std::string& VUsername, std::string& VPassword);

  // Binds the engine's command and authorization hooks to this pipeline.
  void BindHTTPServer(plat::HttpServerOptions& aOptions);

  // True: the request goes on to the application; false: answered here.
  // aStreamIdentifier: the HTTP/2 stream, 0 for HTTP/1.x.
  virtual bool DoAuthorization(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo,
                               int32_t aStreamIdentifier, plat::HttpResponseInfo& AResponseInfo);
  // Basic credentials against AuthUsers, then DoAuthenticate; without
  // credentials only AllowNonAuth passes. A refusal sets the realm.
  virtual bool DoBasicAuthentication(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo,
                                     plat::HttpResponseInfo& AResponseInfo);
  // A file of DocumentRoot for the request's document; true when attached.
  // Never a file outside the root: NUL, ".." segments, and paths that
  // resolve (links included) outside it are not served.
  virtual bool DoDocumentRoot(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo,
                              plat::HttpResponseInfo& AResponseInfo);
  virtual void DoAltSvcHeader(plat::ServerContext& AContext, plat::HttpResponseInfo& AResponseInfo);
  // An authorized request's body kept apart (uploads) is taken before the
  // request is served; false: refused, answered here.
  virtual bool DoReceiveBody(plat::ServerContext& /*AContext*/, plat::HttpRequestInfo& /*ARequestInfo*/,
                             plat::HttpResponseInfo& /*AResponseInfo*/) {
    return true;
  }

  // 401 answers that close the connection after they went out.
  virtual void DoBasicUnauthorized(plat::HttpResponseInfo& AResponseInfo);
  virtual void DoOAuth2Unauthorized(plat::HttpResponseInfo& AResponseInfo);
  virtual void DoJWTUnauthorized(plat::HttpResponseInfo& AResponseInfo);

  // ---- settings and events -------------------------------------------------
  void SetOnBeforeCommand(TqirHTTPBeforeCommandEvent h);
  void SetOnCommandGet(plat::HttpServerOptions::CommandEvent h);
  void SetOnCommandOther(plat::HttpServerOptions::CommandEvent h);
  void SetOnBeforeForwardHTTP(TqirWSBeforeForwardHTTPEvent h);
  void SetOnAfterForwardHTTP(TqirWSAfterForwardHTTPEvent h);
  // Read back without one trailing "/" or "\".
  std::string DocumentRoot();
  void SetDocumentRoot(std::string aRoot);
  std::string Charset();
  void SetCharset(std::string aCharset);

 protected:
  // ---- hooks of the server -----------------------------------------------
  virtual const TqirWSAuthenticationServer_Options& PipelineAuthentication() = 0;
  virtual bool PipelineSSL() = 0;
  // "Server" header of the 401 answers; empty: none.
  virtual std::string PipelineSoftware() = 0;
  // Document root and charset of its files (default: this object's own).
  virtual std::string PipelineDocumentRoot() { return DocumentRoot(); }
  virtual std::string PipelineCharset() { return Charset(); }
  // The library's connection object of the request (null when none).
  virtual TqirWSConnectionPtr PipelineConnection(plat::ServerContext& /*AContext*/) { return nullptr; }
  // The connection's Alt-Svc header line ("Alt-Svc: ..."); empty: none.
  virtual std::string AltSvcLine(plat::ServerContext& /*AContext*/) { return {}; }
  // Forwarding to another HTTP server; true when forwarded.
  virtual bool DoForwardHTTP(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo,
                             plat::HttpResponseInfo& AResponseInfo);
  // A registered API answers the request; true when it did. aContent is the
  // body as received (UTF-8 text for text bodies).
  virtual bool DoAPIHTTPRequest(const std::string& /*aMethod*/, const std::string& /*aDocument*/,
                                const std::string& /*aQueryParams*/, const std::string& /*aContent*/,
                                const plat::HeaderList& /*aRawHeaders*/, plat::HttpRequestInfo& /*aRequest*/,
                                TqirWSHTTPAPIResponse& /*aResponse*/) {
    return false;
  }
  // Raises OnAuthentication for Basic credentials; may change Authenticated.
  virtual void DoAuthenticate(plat::ServerContext& /*AContext*/, const std::string& /*aUser*/,
                              const std::string& /*aPassword*/, bool& /*Authenticated*/) {}
  // Token schemes of the authorization components (OAuth2 server, OAuth2
  // provider, JWT). IsAuthenticatedAs: the connection already passed that
  // scheme. IsUnauthorized: the component refuses the request.
  virtual bool IsAuthenticatedAs(plat::ServerContext& /*AContext*/, TwsAuthentication /*aType*/) { return false; }
  virtual bool IsOAuth2Unauthorized(plat::ServerContext& /*AContext*/) { return false; }
  // True when the provider sign-in refuses the request; AResponseInfo then
  // holds the answer.
  virtual bool IsOAuth2ProviderUnauthorized(plat::ServerContext& /*AContext*/, plat::HttpRequestInfo& /*ARequestInfo*/,
                                            plat::HttpResponseInfo& /*AResponseInfo*/) {
    return false;
  }
  virtual bool IsJWTUnauthorized(plat::ServerContext& /*AContext*/) { return false; }
  // A bearer token for the component of aType; true when accepted.
  virtual bool IsBearerTokenValid(plat::ServerContext& /*AContext*/, TwsAuthentication /*aType*/,
                                  const std::string& /*aToken*/) {
    return false;
  }
  // OnUnknownAuthentication; true when it authenticated the request.
  virtual bool DoUnknownAuthentication(plat::ServerContext& /*AContext*/, const std::string& /*AuthType*/,
                                       const std::string& /*AuthData*/, std::string& /*aUser*/,
                                       std::string& /*aPassword*/) {
    return false;
  }

 private:
  bool DoBeforeCommand(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo,
                       plat::HttpResponseInfo& AResponseInfo, TqirHTTPCommandOptions& aOptions);

  // Events and settings, read by every request without a lock.
  struct Settings {
    TqirHTTPBeforeCommandEvent FOnBeforeCommand;
    plat::HttpServerOptions::CommandEvent FOnCommandGet;
    plat::HttpServerOptions::CommandEvent FOnCommandOther;
    TqirWSBeforeForwardHTTPEvent FOnBeforeForwardHTTP;
    TqirWSAfterForwardHTTPEvent FOnAfterForwardHTTP;
    std::string FDocumentRoot;  // without one trailing "/" or "\"
    std::string FCharset;
  };
  TqirReadMostly<Settings> settings_;
  TqirDocumentRootCache FRootCache;
  // The engine's count of answer bytes, which forwarded answers join while
  // they arrive (set by BindHTTPServer).
  std::shared_ptr<plat::ReplyMemory> replyMemory_;
};

// The file of `root` that `document` (a decoded request path) names, or ""
// when there is none inside root: empty root, NUL, a ".." segment ("\" counts
// as a separator), a path that resolves outside root, or not a regular file.
std::string ResolveDocumentRootFile(const std::string& root, const std::string& document);
// The same file opened for reading (a descriptor the caller closes), or -1;
// the kernel keeps the resolution inside root where it can.
int OpenDocumentRootFile(const std::string& root, const std::string& document);

}  // namespace qir
