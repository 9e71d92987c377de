// TWebHandler: the gateway's answer to every HTTP request the web endpoint
// hands to the application: the signed quest link, the password-reset link,
// the "/api" relay rules and the web application from the web root.
//
//   TWebHandlerDeps deps;
//   deps.ApiRequest = [&](const std::string& q, std::string& a) { return gw.ApiRequest(q, a); };
//   ... (SendAccountMail, AppInfo, WebRoot, MimeMap, Pause, Logger)
//   TWebHandler handler(std::move(deps));
//   handler.Handle(request, response);   // on the HTTP connection's thread
//
// The "/api" rules decide on the percent-decoded parameters and relay a
// query rebuilt from them, so the connector reads exactly what was decided
// on. Between requests the handler keeps what it writes into the request's
// session ("token", "name") and the counts of refused logins and links per
// user name and client address. It may serve any number of threads at once;
// each call may block for a relay, a mail exchange or the one-second pause
// after a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/HttpRequestInfo.h"
#include "platform/http/HttpResponseInfo.h"
#include "platform/http/HttpText.h"
#include "platform/http/MimeTable.h"

class TLogger;
namespace qir {
class TqirRefusalLimit;
}
using TRefusalLimit = qir::TqirRefusalLimit;

// What the connector announced in its last valid "auth" message, copied out
// as one consistent value (the connector's thread may change it meanwhile).
struct TWebAppInfo {
  std::string AppName;
  int32_t Version = 0;
  bool AppChat = false;
  bool AppLab = false;
  bool AppLabAdd = false;
  bool AppDoc = false;
  bool AppDocAdd = false;
  bool AppAppts = false;
};

struct TWebHandlerDeps {
  // Relays a query text to the connector. Answers 200 with the answer text,
  // 408 (time-out or empty answer) or 503 (no connector, connector gone, or write failed).
  std::function<int(const std::string& query, std::string& answer)> ApiRequest;
  // Sends the mails a mail description (JSON text) asks for; throws on any
  // failure. Runs on the calling thread.
  std::function<void(const std::string& description)> SendAccountMail;
  // A snapshot of title, version and feature flags.
  std::function<TWebAppInfo()> AppInfo;
  // Folder of the web application; files are looked up only inside it.
  std::string WebRoot;
  // Extension to content type; must outlive the handler.
  const plat::MimeTable* MimeMap = nullptr;
  // The pause before answering a failed or refused link, login or reset.
  // Tests count the calls instead of sleeping.
  std::function<void(std::chrono::milliseconds)> Pause;
  // Warnings of the generic relay and of the refusal bounds; may be null.
  TLogger* Logger = nullptr;
  // Gives the request's session a new id and sets its cookie in the
  // response; called whenever a login stores "token". Null: the id stays.
  std::function<void(const plat::HttpRequestInfo&, plat::HttpResponseInfo&)> RenewSession;
  // Clock of the refusal bounds (tests move it by hand).
  std::function<std::chrono::steady_clock::time_point()> Now;
};

class TWebHandler {
 public:
  // HMAC key of quest-link tokens, shared with the side that issues them.
  static constexpr std::string_view kQuestKey = "KORVALIN";
  static constexpr std::string_view kQuestPrefix = "/ffeb087";
  static constexpr std::string_view kResetPrefix = "/c8Hg4p9";
  static constexpr std::chrono::milliseconds kFailurePause{1000};
  // Refused logins (per user name and per client address) and refused
  // links (per client address) within one window; beyond that every try
  // is refused without relaying until the window passes.
  static constexpr int kRefusalLimit = 5;
  static constexpr std::chrono::milliseconds kRefusalWindow{60000};

  static const std::string kQuestLinkInvalid;
  static const std::string kQuestLinkExpired;
  static const std::string kResetLinkInvalid;
  static const std::string kResetLinkDone;
  static const std::string kConnectorError;

  explicit TWebHandler(TWebHandlerDeps deps);
  ~TWebHandler();

  // Answers one request. The path rules work on the percent-decoded path
  // (request.document), the API rules on request.unparsed_params. The
  // session is request.session (without one, nothing is remembered). Any
  // exception becomes status 500 with its message as reason phrase; the body
  // keeps what was set before it.
  void Handle(const plat::HttpRequestInfo& request, plat::HttpResponseInfo& response) const;

  // How template values are written into their file.
  enum class TTemplateEscape { Html, Json };

  // Fills the markers "$(title)", "$(patname)", "$(version)" and, for every
  // disabled feature, its marker ("xappchatx", ...) with "hideme". Markers
  // match ignoring ASCII case; inserted values are escaped for their file
  // and never scanned for markers again.
  static std::string FillTemplate(std::string_view Text, std::string_view PatName, const TWebAppInfo& Info,
                                  TTemplateEscape Escape);

  // The web-root relative file path for a decoded request path (its leading
  // "/" dropped), or nullopt when the path could leave the web root: NUL,
  // "\", an empty, "." or ".." segment, or an absolute path.
  static std::optional<std::string> RelativePath(std::string_view decoded_path);

  // Percent-encodes everything but unreserved characters (A-Z a-z 0-9 - . _ ~),
  // so a value cannot add parameters to a query text.
  static std::string QueryEscape(std::string_view value);

  // What an "/api" request is, decided on its decoded parameters.
  enum class TApiKind {
    Refused,       // "action" more than once
    Login,         // "user" and "password" present
    ResetRequest,  // action "resetpw"
    LogOut,        // "LogMeOut" present
    WaLogin1,      // action "walogin1"
    WaLogin2,      // action "walogin2"
    Relay,         // anything else: the generic relay
  };
  static TApiKind Classify(const plat::NameValueList& params);
  // The query text of `params` in their order, each name and value
  // percent-encoded (QueryEscape); parameters named `drop` are left out.
  static std::string BuildQuery(const plat::NameValueList& params, std::string_view drop = {});

  // Stores a login in `session` (the request's session, or a stand-in):
  // "token" and "name", then a new session id with its cookie in
  // `response`, so that an id known before the login is worth nothing
  // after it. Every login goes through here: password, quest link,
  // walogin2 and the WebAuthn verification.
  void StoreLogin(const plat::HttpRequestInfo& request, plat::HttpResponseInfo& response, plat::HttpSession& session,
                  const std::string& token, const std::string& name) const;

 private:
  class TAttempt;
  void Dispatch(const plat::HttpRequestInfo& request, plat::HttpResponseInfo& response,
                plat::HttpSession& session) const;
  void QuestLink(const std::string& token, const plat::HttpRequestInfo& request, plat::HttpResponseInfo& response,
                 plat::HttpSession& session) const;
  void ResetLink(const std::string& token, const plat::HttpRequestInfo& request,
                 plat::HttpResponseInfo& response) const;
  void Api(const plat::HttpRequestInfo& request, plat::HttpResponseInfo& response, plat::HttpSession& session) const;
  void WebApp(const std::string& path, plat::HttpResponseInfo& response, plat::HttpSession& session) const;

  // Logs the user in from a connector answer: "1" and the session's token
  // and name when the answer is an object with a non-empty "token", else "0".
  bool LogIn(const std::string& answer, const plat::HttpRequestInfo& request, plat::HttpResponseInfo& response,
             plat::HttpSession& session) const;
  // "0" after the pause, for a request refused before anything was relayed.
  void Refuse(plat::HttpResponseInfo& response) const;
  int Relay(const std::string& query, std::string& answer) const;
  void PauseAfterFailure() const;
  std::string FilePath(const std::string& relative) const;
  bool IsFile(const std::string& relative) const;
  std::string ReadText(const std::string& relative) const;
  std::string MimeType(std::string_view file_or_ext) const;

  TWebHandlerDeps FDeps;
  std::unique_ptr<TRefusalLimit> FRefusals;
};
