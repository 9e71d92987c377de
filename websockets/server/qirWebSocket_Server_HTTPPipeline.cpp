#include "websockets/server/qirWebSocket_Server_HTTPPipeline.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/http/MimeTable.h"

namespace qir {

namespace {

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

const plat::MimeTable& Mime() {
  static const plat::MimeTable table;
  return table;
}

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
  size_t start = value.find_first_not_of(' ');
  list.add(line.substr(0, colon), start == std::string::npos ? std::string() : value.substr(start));
}

void Unauthorized(plat::HttpResponseInfo& r) {
  r.response_no = 401;
  r.response_text = "Unauthorized";
  r.close_connection = true;
}

}  // namespace

std::string ResolveDocumentRootFile(const std::string& root, const std::string& document) {
  if (root.empty() || document.find('\0') != std::string::npos) return {};
  std::string path = document;
  for (char& c : path)
    if (c == '\\') c = '/';
  // Reject every ".." segment before touching the file system.
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    if (path.compare(pos, next - pos, "..") == 0 && next - pos == 2) return {};
    pos = next + 1;
  }
  std::string realRoot = RealPath(root);
  if (realRoot.empty()) return {};
  std::string joined = realRoot;
  if (!path.empty() && path.front() != '/') joined += '/';
  joined += path;
  std::string realFile = RealPath(joined);
  if (realFile.empty()) return {};
  std::string prefix = realRoot == "/" ? realRoot : realRoot + "/";
  if (realFile.compare(0, prefix.size(), prefix) != 0) return {};
  struct stat st {};
  if (::stat(realFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return realFile;
}

TqirWSHTTPPipeline::TqirWSHTTPPipeline() = default;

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
}

void TqirWSHTTPPipeline::SetOnBeforeCommand(TqirHTTPBeforeCommandEvent h) {
  std::lock_guard g(mu_);
  FOnBeforeCommand = std::move(h);
}
void TqirWSHTTPPipeline::SetOnCommandGet(plat::HttpServerOptions::CommandEvent h) {
  std::lock_guard g(mu_);
  FOnCommandGet = std::move(h);
}
void TqirWSHTTPPipeline::SetOnCommandOther(plat::HttpServerOptions::CommandEvent h) {
  std::lock_guard g(mu_);
  FOnCommandOther = std::move(h);
}

std::string TqirWSHTTPPipeline::DocumentRoot() {
  std::lock_guard g(mu_);
  if (!FDocumentRoot.empty() && (FDocumentRoot.back() == '/' || FDocumentRoot.back() == '\\')) FDocumentRoot.pop_back();
  return FDocumentRoot;
}
void TqirWSHTTPPipeline::SetDocumentRoot(std::string aRoot) {
  std::lock_guard g(mu_);
  FDocumentRoot = std::move(aRoot);
}
std::string TqirWSHTTPPipeline::Charset() {
  std::lock_guard g(mu_);
  return FCharset;
}
void TqirWSHTTPPipeline::SetCharset(std::string aCharset) {
  std::lock_guard g(mu_);
  FCharset = std::move(aCharset);
}

void TqirWSHTTPPipeline::DoCommandGet(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo,
                                      plat::HttpResponseInfo& AResponseInfo) {
  if (DoForwardHTTP(AContext, ARequestInfo, AResponseInfo)) return;
  if (!DoAuthorization(AContext, ARequestInfo, 0, AResponseInfo)) return;
  if (DoDocumentRoot(AContext, ARequestInfo, AResponseInfo)) return;
  plat::HttpServerOptions::CommandEvent handler;
  {
    std::lock_guard g(mu_);
    handler = FOnCommandGet;
  }
  if (!handler) return;
  handler(AContext, ARequestInfo, AResponseInfo);
  DoAltSvcHeader(AContext, AResponseInfo);
}

void TqirWSHTTPPipeline::DoCommandOther(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo,
                                        plat::HttpResponseInfo& AResponseInfo) {
  if (DoForwardHTTP(AContext, ARequestInfo, AResponseInfo)) return;
  if (!DoAuthorization(AContext, ARequestInfo, 0, AResponseInfo)) return;
  plat::HttpServerOptions::CommandEvent handler;
  {
    std::lock_guard g(mu_);
    handler = FOnCommandOther;
  }
  if (!handler) return;
  handler(AContext, ARequestInfo, AResponseInfo);
  DoAltSvcHeader(AContext, AResponseInfo);
}

bool TqirWSHTTPPipeline::DoBeforeCommand(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo,
                                         plat::HttpResponseInfo& AResponseInfo, TqirHTTPCommandOptions& aOptions) {
  TqirHTTPBeforeCommandEvent handler;
  {
    std::lock_guard g(mu_);
    handler = FOnBeforeCommand;
  }
  if (!handler) return true;
  handler(PipelineConnection(AContext), ARequestInfo, AResponseInfo, aOptions);
  return !aOptions.contains(TqirHTTPCommandOption::hcoUnauthorized);
}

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
    return false;
  }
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
    for (const std::string& line : auth.AuthUsers) {
      size_t eq = line.find('=');
      std::string_view name = std::string_view(line).substr(0, eq);
      if (!SameTextNoCase(name, user)) continue;
      authenticated = eq != std::string::npos && line.compare(eq + 1, std::string::npos, password) == 0;
      break;
    }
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

bool TqirWSHTTPPipeline::DoDocumentRoot(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo,
                                        plat::HttpResponseInfo& AResponseInfo) {
  (void)AContext;
  std::string root = PipelineDocumentRoot();
  if (root.empty()) return false;
  std::string file = ResolveDocumentRootFile(root, ARequestInfo.document);
  if (file.empty()) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read " + file);
  AResponseInfo.char_set = PipelineCharset();
  AResponseInfo.content_type = Mime().lookup(file);
  AResponseInfo.content_stream = std::make_unique<std::istringstream>(std::move(data).str());
  return true;
}

void TqirWSHTTPPipeline::DoAltSvcHeader(plat::ServerContext& AContext, plat::HttpResponseInfo& AResponseInfo) {
  std::string line = AltSvcLine(AContext);
  if (!line.empty()) AddHeaderLine(AResponseInfo.custom_headers, line);
}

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
    if (auth.JWT.JWT)
      return IsBearerTokenValid(AContext, TwsAuthentication::authJWT, AAuthData) || !IsJWTUnauthorized(AContext);
  }
  return DoUnknownAuthentication(AContext, AAuthType, AAuthData, VUsername, VPassword);
}

}  // namespace qir
