/*
 * Answers the web app's HTTP requests. Handle turns exceptions into status 500 and lets Dispatch
 * route by path to the two kinds of mailed links, to the API, or to pages and files. Password
 * logins and links first reserve an attempt in the shared refusal counter, then ask the connector
 * through FDeps.ApiRequest. A successful login puts a token into the session, and that token later
 * opens the generic relay and the pages. The methods are const; what changes between requests lies
 * in the session, in FRefusals and behind the callbacks.
 */
#include "gateway/uWebHandler.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "foundation/uLogger.h"
#include "foundation/uTokenHelper.h"
#include "foundation/uXJsonObj.h"
#include "websockets/core/protocol/qirRefusalLimit.h"
#include "platform/http/HttpText.h"
#include "platform/runtime/Paths.h"

namespace {

constexpr std::string_view kNoCache = "no-cache, no-store, must-revalidate";

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// An answer that carries the JSON key "error".
bool IsErrorAnswer(std::string_view answer) { return Contains(answer, "\"error\":"); }

// The extension of a path: from its last "." after the last "/", or empty.
std::string_view Extension(std::string_view path) {
  // "/css/a.css" gives ".css". "/v1.2/page" gives nothing, because its last dot stands before the
  // last slash.
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && slash > dot) return {};
  return path.substr(dot);
}

// Works without the locale and leaves bytes above 127 alone, so UTF-8 text passes through
// unchanged.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `marker` (lower case) at position `at` of `text`, ignoring ASCII case.
bool MarkerAt(std::string_view text, size_t at, std::string_view marker) {
  // `at` must not be beyond the end of the text, or the unsigned subtraction wraps round.
  // FillTemplate calls this only with a position inside the text.
  if (text.size() - at < marker.size()) return false;
  for (size_t i = 0; i < marker.size(); ++i)
    if (LowerAscii(text[at + i]) != marker[i]) return false;
  return true;
}

// Both kinds of quotes are replaced too, so the value can also stand inside a quoted attribute.
void AppendHtml(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// The inside of a JSON string literal (the template supplies the quotes).
void AppendJson(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : value) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and so be taken for a
    // control character below.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
}

// One-character answers ("0", "1", "3"). Assigning a fresh string (rather
// than a literal) keeps g++ 12 from a false -Wrestrict warning at -O2.
void SetFlag(plat::HttpResponseInfo& response, char flag) { response.content_text = std::string(1, flag); }

// A user name as a log line may show it: control bytes replaced, cut short.
std::string Printable(std::string_view text) {
  // Line breaks count as control bytes, so a user name cannot start a log line of its own. The 64
  // are bytes, and with the dots the result has at most 67.
  std::string out(text.substr(0, 64));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  if (text.size() > 64) out += "...";
  return out;
}

// The name has to match in case, and a parameter with an empty value counts as present.
bool Has(const plat::NameValueList& params, std::string_view name) {
  for (const auto& [n, v] : params)
    if (n == name) return true;
  return false;
}

// For answers that depend on the session or the current settings, which must not come back from a
// cache. The date lies 25569 days of 86400 s before 1970, which gives the number below.
void SetNeverCache(plat::HttpResponseInfo& response) {
  response.cache_control = std::string(kNoCache);
  response.pragma = "no-cache";
  // The zero date of the original runtime: 1899-12-30 00:00:00 UTC.
  response.expires = std::chrono::system_clock::time_point(std::chrono::seconds(-2209161600LL));
}

}  // namespace

// These pages are fixed texts: nothing from the request is put into them, so they need no
// escaping.
const std::string TWebHandler::kQuestLinkInvalid =
    "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"></head><body><p><b>Der Link ist leider "
    "ungültig.</b></p></body></html>";
const std::string TWebHandler::kQuestLinkExpired =
    "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"></head><body><p><b>Der Link ist leider "
    "abgelaufen. Bitte fordern Sie ihn erneut an und nutzen Sie ihn zeitig.</b></p></body></html>";
const std::string TWebHandler::kResetLinkInvalid =
    "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"></head><body><p><b>Der Link ist leider "
    "ungültig oder abgelaufen.</b></p></body></html>";
const std::string TWebHandler::kResetLinkDone =
    "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"></head><body><p><b>Das Kennwort wurde "
    "zurückgesetzt!</b></p><p>Sie erhalten in Kürze eine E-Mail mit dem neuen Kennwort.</p></body></html>";
// Sent as the body of a generic relay that got 503. It carries the same "error" key as the
// connector's own error answers.
const std::string TWebHandler::kConnectorError =
    "{\"error\":\"Keine gültige Antwort vom App-Connector. Würden Sie es bitte nochmal versuchen?\"}";

// One login or link attempt under the refusal bounds: the constructor
// reserves it, the destructor ends it (counted when Refused() was called;
// an attempt that ended by an exception does not count).
class TWebHandler::TAttempt {
 public:
  // `user` is the user name of a login; links have none.
  TAttempt(const TWebHandler& handler, const plat::HttpRequestInfo& request, const std::string* user)
      : FHandler(handler) {
    // Lower case makes "Anna" and "ANNA" share one count. The prefixes keep a user name that looks
    // like an address apart from the address itself.
    if (user) FKeys.push_back("user:" + plat::ascii_lower(*user));
    FKeys.push_back("addr:" + request.remote_ip);
    std::string tripped;
    auto verdict = FHandler.FRefusals->Begin(FKeys, FHandler.FDeps.Now(), &tripped);
    FAllowed = verdict == TRefusalLimit::TVerdict::Allowed;
    // Only the verdict RefusedFirst is logged, so a series of refused tries does not write a line
    // for each.
    if (verdict == TRefusalLimit::TVerdict::RefusedFirst && FHandler.FDeps.Logger) {
      const std::string secs = std::to_string(kRefusalWindow.count() / 1000);
      // A "user:" key exists only when `user` was given, so it can be dereferenced in this branch.
      if (tripped.starts_with("user:"))
        FHandler.FDeps.Logger->Warning("Too many refused logins for user \"" + Printable(*user) +
                                       "\"; further tries are refused for " + secs + " s.");
      else
        FHandler.FDeps.Logger->Warning("Too many refused logins or links from " + request.remote_ip +
                                       "; further tries are refused for " + secs + " s.");
    }
  }
  ~TAttempt() {
    // An attempt that was not allowed holds no reservation, so there is none to end.
    if (FAllowed) FHandler.FRefusals->End(FKeys, FRefused, FHandler.FDeps.Now());
  }
  // A copy would end the same reservation a second time.
  TAttempt(const TAttempt&) = delete;
  TAttempt& operator=(const TAttempt&) = delete;

  bool Allowed() const { return FAllowed; }
  // Only sets the mark; the counting happens in the destructor.
  void Refused() { FRefused = true; }

 private:
  const TWebHandler& FHandler;
  std::vector<std::string> FKeys;
  bool FAllowed = false;
  bool FRefused = false;
};

// Fills in missing callbacks so that later code can call them unchecked: without a relay each
// request gets 503, and without mail an exception leads to status 500. Logger, MimeMap and
// RenewSession may stay empty and are tested where they are used.
TWebHandler::TWebHandler(TWebHandlerDeps deps)
    : FDeps(std::move(deps)), FRefusals(std::make_unique<TRefusalLimit>(kRefusalLimit, kRefusalWindow)) {
  if (!FDeps.ApiRequest) FDeps.ApiRequest = [](const std::string&, std::string&) { return 503; };
  if (!FDeps.SendAccountMail)
    FDeps.SendAccountMail = [](const std::string&) { throw std::runtime_error("No mail transport"); };
  if (!FDeps.AppInfo) FDeps.AppInfo = [] { return TWebAppInfo{}; };
  if (!FDeps.Pause) FDeps.Pause = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  if (!FDeps.Now) FDeps.Now = [] { return std::chrono::steady_clock::now(); };
}

TWebHandler::~TWebHandler() = default;

// Lets no exception out. Only the status and its text are overwritten then; whatever else was set
// in the response before stays.
void TWebHandler::Handle(const plat::HttpRequestInfo& request, plat::HttpResponseInfo& response) const {
  // Without a session of the engine, a throwaway one: nothing is remembered.
  plat::HttpSessionPtr session = request.session;
  if (!session) session = std::make_shared<plat::HttpSession>("", request.remote_ip);
  try {
    Dispatch(request, response, *session);
  } catch (const std::exception& e) {
    response.response_no = 500;
    response.response_text = e.what();
  } catch (...) {
    response.response_no = 500;
    response.response_text = "Internal error";
  }
}

void TWebHandler::Dispatch(const plat::HttpRequestInfo& request, plat::HttpResponseInfo& response,
                           plat::HttpSession& session) const {
  // The default for all routes; WebApp replaces it with 404 until it has found something to send.
  response.response_no = 200;
  const std::string& path = request.document;
  if (path.starts_with(kQuestPrefix)) {
    // A token longer than 290 characters is cut and not refused here; reset tokens are cut at 190.
    QuestLink(path.substr(kQuestPrefix.size(), 290), request, response, session);
  } else if (path.starts_with(kResetPrefix)) {
    ResetLink(path.substr(kResetPrefix.size(), 190), request, response);
  } else if (path == "/api") {
    // Only the exact path counts: "/api/x" is treated as a file of the web app.
    Api(request, response, session);
  } else {
    WebApp(path, response, session);
  }
}

void TWebHandler::QuestLink(const std::string& token, const plat::HttpRequestInfo& request,
                            plat::HttpResponseInfo& response, plat::HttpSession& session) const {
  // Lives until the method returns, so the reservation also covers the relay and the pause after a
  // failure.
  TAttempt attempt(*this, request, nullptr);
  if (!attempt.Allowed()) return Refuse(response);
  // Checked here first, so an invalid or expired link never reaches the connector.
  switch (TTokenHelper::ValidateToken(token, kQuestKey)) {
    case TValidateResult::vtInvalid:
      attempt.Refused();
      response.content_text = kQuestLinkInvalid;
      PauseAfterFailure();
      return;
    case TValidateResult::vtExpired:
      attempt.Refused();
      response.content_text = kQuestLinkExpired;
      PauseAfterFailure();
      return;
    case TValidateResult::vtValid:
      break;
  }
  // Parts beyond the signature are not checked, so the token may hold
  // anything: it goes into the query escaped.
  std::string answer;
  int status = Relay("action=questlink&token=" + QueryEscape(token), answer);
  if (status != 200 || IsErrorAnswer(answer)) {
    // Only an error answer from the connector counts against the sender. A 503 or 408 says nothing
    // about the token.
    if (status == 200) attempt.Refused();
    SetFlag(response, '0');
    PauseAfterFailure();
    return;
  }
  // LogIn writes '1' or '0' into the response itself; only the counting and the pause are left to
  // do here.
  if (!LogIn(answer, request, response, session)) {
    attempt.Refused();
    PauseAfterFailure();
  }
}

void TWebHandler::ResetLink(const std::string& token, const plat::HttpRequestInfo& request,
                            plat::HttpResponseInfo& response) const {
  // Reset tokens are not checked here; the connector alone decides, and it is asked only while the
  // address is within its bounds.
  TAttempt attempt(*this, request, nullptr);
  if (!attempt.Allowed()) return Refuse(response);
  std::string answer;
  int status = Relay("action=resetpwlink&token=" + QueryEscape(token), answer);
  if (status != 200 || IsErrorAnswer(answer)) {
    if (status == 200) attempt.Refused();
    response.content_text = kResetLinkInvalid;
    PauseAfterFailure();
    return;
  }
  // If this throws, Handle answers 500 and the attempt is not counted. The page reporting success
  // is therefore set afterwards.
  FDeps.SendAccountMail(answer);
  response.content_text = kResetLinkDone;
}

// The order of the tests decides: action=resetpw with both user and password is a login, and
// LogMeOut wins over walogin1 and walogin2.
TWebHandler::TApiKind TWebHandler::Classify(const plat::NameValueList& params) {
  int actions = 0;
  std::string_view action;
  for (const auto& [name, value] : params) {
    if (name != "action") continue;
    // With two actions, the one judged here could differ from the one the receiver picks, so the
    // request is refused.
    if (++actions > 1) return TApiKind::Refused;
    action = value;
  }
  if (Has(params, "user") && Has(params, "password")) return TApiKind::Login;
  if (action == "resetpw") return TApiKind::ResetRequest;
  if (Has(params, "LogMeOut")) return TApiKind::LogOut;
  if (action == "walogin1") return TApiKind::WaLogin1;
  if (action == "walogin2") return TApiKind::WaLogin2;
  return TApiKind::Relay;
}

// Writes the decoded parameters as a fresh query, so "a b" with value "1&2" becomes a%20b=1%262.
// Every parameter named `drop` is left out; an empty `drop` keeps all of them.
std::string TWebHandler::BuildQuery(const plat::NameValueList& params, std::string_view drop) {
  std::string query;
  for (const auto& [name, value] : params) {
    if (!drop.empty() && name == drop) continue;
    if (!query.empty()) query += '&';
    query += QueryEscape(name);
    query += '=';
    query += QueryEscape(value);
  }
  return query;
}

void TWebHandler::Api(const plat::HttpRequestInfo& request, plat::HttpResponseInfo& response,
                      plat::HttpSession& session) const {
  // Decoded once: the kind is judged from the same list that BuildQuery later sends on.
  const plat::NameValueList params = plat::decode_params(request.unparsed_params);
  std::string answer;
  switch (Classify(params)) {
    case TApiKind::Refused:
      return Refuse(response);
    case TApiKind::Login: {
      const std::string user = plat::find_value(params, "user");
      TAttempt attempt(*this, request, &user);
      if (!attempt.Allowed()) return Refuse(response);
      // The action is the one decided on, whatever the browser sent.
      int status = Relay("action=login&" + BuildQuery(params, "action"), answer);
      // A login the connector did not answer with 200 gets status 500 and '3' below, apart from
      // the '0' of a rejected one, and is not counted.
      if (status == 200) {
        if (IsErrorAnswer(answer)) {
          attempt.Refused();
          SetFlag(response, '0');
          PauseAfterFailure();
        } else if (!LogIn(answer, request, response, session)) {
          attempt.Refused();
          PauseAfterFailure();
        }
        return;
      }
      response.response_no = 500;
      SetFlag(response, '3');
      break;
    }
    case TApiKind::ResetRequest: {
      int status = Relay(BuildQuery(params), answer);
      // A failure leaves the body empty just as a success does, so the body does not tell whether
      // the account exists.
      if (status != 200 || IsErrorAnswer(answer)) {
        PauseAfterFailure();
        return;
      }
      // The answer describes the mail with the reset token: it goes to the
      // mail, never to the browser.
      FDeps.SendAccountMail(answer);
      return;
    }
    case TApiKind::LogOut:
      // The token is what makes a session a logged-in one; without it the relay and the protected
      // pages are closed.
      session.remove_value("token");
      return;
    case TApiKind::WaLogin1:
      // The status need not be looked at: Relay empties the answer unless it is 200, so a failure
      // gives an empty body.
      Relay(BuildQuery(params), answer);
      response.content_text = answer;
      break;
    case TApiKind::WaLogin2:
      Relay(BuildQuery(params), answer);
      LogIn(answer, request, response, session);
      return;
    case TApiKind::Relay:
      break;
  }

  // Generic relay, for logged-in sessions only. The session's token is the
  // only "token" the connector gets.
  const std::string token = session.value("token");
  // A session without a login ends here, with whatever the switch has put into the response.
  if (token.empty()) return;
  response.content_type = "application/json";
  response.char_set = "utf-8";
  response.response_no = 200;
  // A token sent by the browser is dropped and the session's is added: action=x&token=a with
  // session token T becomes action=x&token=T. Without other parameters there is no leading "&".
  std::string query = BuildQuery(params, "token");
  if (!query.empty()) query += '&';
  // A failed write reaches us as 503 (the connector is going), never as a
  // session fault.
  int status = Relay(query + "token=" + QueryEscape(token), answer);
  // Other failures, such as 408, reach the browser as an empty body, since Relay has cleared the
  // answer.
  if (status == 503) {
    response.content_text = kConnectorError;
    if (FDeps.Logger) FDeps.Logger->Warning("API: Keine gültige Antwort vom App-Connector.");
  } else {
    response.content_text = answer;
  }
}

void TWebHandler::WebApp(const std::string& path, plat::HttpResponseInfo& response, plat::HttpSession& session) const {
  // Each early return below leaves this status standing.
  response.response_no = 404;
  // Pages are reached only by their name without extension.
  if (plat::ascii_lower(Extension(path)) == ".html") return;
  std::optional<std::string> relative = RelativePath(path);
  if (!relative) return;
  const std::string& file = *relative;
  const std::string_view ext = Extension(file);

  if (ext.empty()) {
    std::string page = file.empty() ? std::string("main.html") : file + ".html";
    // Without a login every page name leads to the login page, even one that does not exist,
    // except resetpw and names containing "install". With a login an unknown name gives 404.
    if (session.value("token").empty() && page != "resetpw.html" && !Contains(page, "install")) page = "login.html";
    if (!IsFile(page)) return;
    std::string text = ReadText("index.html");
    size_t at = text.find("$(content)");
    // 10 is the length of "$(content)". The page goes in before the markers are filled, so its own
    // markers are filled too. If the frame lacks the placeholder, it is sent without the page.
    if (at != std::string::npos) text.replace(at, 10, ReadText(page));
    text = FillTemplate(text, session.value("name"), FDeps.AppInfo(), TTemplateEscape::Html);
    SetNeverCache(response);
    response.char_set = "utf-8";
    response.content_text = std::move(text);
    response.response_no = 200;
    response.content_type = MimeType(".html");
  } else if (file == "manifest.json") {
    response.response_no = 200;
    SetNeverCache(response);
    // Served without a login. The values stand inside JSON strings here, hence the other way of
    // escaping.
    response.content_text = FillTemplate(ReadText(file), session.value("name"), FDeps.AppInfo(), TTemplateEscape::Json);
    response.content_type = MimeType(ext);
  } else {
    // Files with an extension are sent to sessions without a login as well; the login page needs
    // its styles and scripts.
    if (!IsFile(file)) return;
    auto stream = std::make_unique<std::ifstream>(FilePath(file), std::ios::binary);
    if (!stream->is_open()) throw std::runtime_error("Cannot open file \"" + file + "\"");
    response.response_no = 200;
    // The response takes over the open stream, which is read only after this method has returned.
    response.content_stream = std::move(stream);
    response.content_type = MimeType(ext);
  }
  const std::string& type = response.content_type;
  if (type == "text/html" || type == "text/javascript" || type == "text/css") response.char_set = "utf-8";
}

// Turns the connector's answer into a login and writes '1' or '0' as the body. An answer that is
// no object, or has no token, is a failed login; counting it and pausing are left to the caller.
bool TWebHandler::LogIn(const std::string& answer, const plat::HttpRequestInfo& request,
                        plat::HttpResponseInfo& response, plat::HttpSession& session) const {
  auto doc = TXJsonBaseObject::ParseUtf8(answer);
  auto* object = dynamic_cast<TXJsonObject*>(doc.get());
  std::string token = object && object->Contains("token") ? object->GetString("token") : std::string();
  // An empty token would leave the session logged out: that is no login.
  if (token.empty()) {
    SetFlag(response, '0');
    return false;
  }
  // A token that is not empty can only have come from the object, so the pointer is not null here.
  StoreLogin(request, response, session, token, object->GetString("name"));
  SetFlag(response, '1');
  return true;
}

void TWebHandler::StoreLogin(const plat::HttpRequestInfo& request, plat::HttpResponseInfo& response,
                             plat::HttpSession& session, const std::string& token, const std::string& name) const {
  session.set_value("token", token);
  session.set_value("name", name);
  // After the values: the session list then files it as one holding a login.
  if (FDeps.RenewSession && request.session.get() == &session) FDeps.RenewSession(request, response);
}

// A try beyond the bounds looks like a rejected login: '0' after the same pause. It is not counted
// as a further refusal here.
void TWebHandler::Refuse(plat::HttpResponseInfo& response) const {
  SetFlag(response, '0');
  PauseAfterFailure();
}

// The answer is empty unless the status is 200, so callers may pass it on without looking at the
// status and never send half an answer or an old one.
int TWebHandler::Relay(const std::string& query, std::string& answer) const {
  answer.clear();
  int status = FDeps.ApiRequest(query, answer);
  if (status != 200) answer.clear();
  return status;
}

// The default Pause sleeps, so the thread that serves the request is held for this time.
void TWebHandler::PauseAfterFailure() const { FDeps.Pause(kFailurePause); }

// Checks nothing itself: the argument has to be a fixed page name or come from RelativePath.
std::string TWebHandler::FilePath(const std::string& relative) const {
  return plat::join_path(FDeps.WebRoot, relative);
}

bool TWebHandler::IsFile(const std::string& relative) const {
  std::error_code ec;
  // With the error code, a missing or unreachable path gives false and no exception.
  return std::filesystem::is_regular_file(FilePath(relative), ec);
}

std::string TWebHandler::ReadText(const std::string& relative) const {
  std::ifstream in(FilePath(relative), std::ios::binary);
  if (!in.is_open()) throw std::runtime_error("Cannot open file \"" + relative + "\"");
  // The extra parentheses keep this from being read as a function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Cannot read file \"" + relative + "\"");
  // Drops a UTF-8 byte order mark, which would otherwise end up in the middle of the page when the
  // text is inserted into index.html.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

std::string TWebHandler::MimeType(std::string_view file_or_ext) const {
  if (!FDeps.MimeMap) return "application/octet-stream";
  return FDeps.MimeMap->lookup(file_or_ext);
}

// Goes through the text once and never looks at what it has inserted, so a name containing
// "$(version)" appears literally. The app name and the user's name are escaped for the target
// format; the other values are fixed words or a number.
std::string TWebHandler::FillTemplate(std::string_view Text, std::string_view PatName, const TWebAppInfo& Info,
                                      TTemplateEscape Escape) {
  struct Marker {
    std::string_view name;  // lower case
    std::string_view value;
    bool escape;
  };
  // Kept in a variable because the marker table only holds views; a temporary would be gone before
  // the loop runs.
  const std::string version = std::to_string(Info.Version);
  std::array<Marker, 9> markers{{
      {"$(title)", Info.AppName, true},
      {"$(patname)", PatName, true},
      {"$(version)", version, false},
      {"xappchatx", Info.AppChat ? std::string_view() : "hideme", false},
      {"xapplabx", Info.AppLab ? std::string_view() : "hideme", false},
      {"xapplabaddx", Info.AppLabAdd ? std::string_view() : "hideme", false},
      {"xappdocx", Info.AppDoc ? std::string_view() : "hideme", false},
      {"xappdocaddx", Info.AppDocAdd ? std::string_view() : "hideme", false},
      {"xappapptsx", Info.AppAppts ? std::string_view() : "hideme", false},
  }};
  // Feature markers of enabled features stay: they are not markers then.
  size_t active = 3;
  // Moves the markers of switched-off features up to directly behind the three fixed ones. With
  // only chat and doc on, entries 4, 5, 7 and 8 move to 3 to 6 and `active` becomes 7. The target
  // is never ahead of `i`, so no unread entry is overwritten.
  for (size_t i = 3; i < markers.size(); ++i)
    if (!markers[i].value.empty()) markers[active++] = markers[i];

  std::string out;
  out.reserve(Text.size() + 64);
  size_t i = 0;
  while (i < Text.size()) {
    char c = LowerAscii(Text[i]);
    const Marker* hit = nullptr;
    // All marker names begin with one of these two characters, so other positions need no search.
    // A marker with another first letter has to be added here too.
    if (c == '$' || c == 'x') {
      // No marker name is the beginning of another, so the order of the table does not affect
      // which one is found.
      for (size_t m = 0; m < active; ++m) {
        if (MarkerAt(Text, i, markers[m].name)) {
          hit = &markers[m];
          break;
        }
      }
    }
    if (!hit) {
      // Copies the original character and not the lower-case one used for comparing.
      out += Text[i++];
      continue;
    }
    if (!hit->escape)
      out += hit->value;
    else if (Escape == TTemplateEscape::Html)
      AppendHtml(out, hit->value);
    else
      AppendJson(out, hit->value);
    i += hit->name.size();
  }
  return out;
}

// Returns an empty string for "/", "css/a.css" for "/css/a.css", and nothing for "//etc", "/a/" or
// "/a/../b". The path has to be decoded already, or an encoded ".." would go unnoticed.
std::optional<std::string> TWebHandler::RelativePath(std::string_view decoded_path) {
  std::string_view p = decoded_path;
  if (p.starts_with('/')) p.remove_prefix(1);
  if (p.empty()) return std::string();
  // File functions taking C strings would stop at a zero byte, and a backslash separates folders
  // on Windows, which the segment test below does not look for.
  if (p.find('\0') != std::string_view::npos || p.find('\\') != std::string_view::npos) return std::nullopt;
  // Every segment must name an entry of its folder: no absolute path (a
  // second leading "/"), no "", "." or "..".
  size_t start = 0;
  for (;;) {
    size_t end = p.find('/', start);
    std::string_view segment = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(p);
}

// Keeps the unreserved URL characters and writes every other byte as %XX: "ü" in UTF-8 becomes
// %C3%BC, a blank %20. As "&" and "=" are escaped too, a value cannot add a parameter to the
// query.
std::string TWebHandler::QueryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // A negative char would give an index outside kHex.
    auto u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}
