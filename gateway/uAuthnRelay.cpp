/*
 * Turns WebAuthn events into url-encoded connector queries and reads the answers back as
 * credential records, an accept flag or a session login. HTTPRequest runs first on a connection
 * thread and leaves the session token and the refusal flag in thread-local variables, which the
 * registration and exception events of the same request then read. Every query goes through Relay,
 * which empties the answer on failure, so callers can treat a failed call as one without data.
 * Repeated error lines pass through a log window that counts what it holds back.
 */
#include "gateway/uAuthnRelay.h"

#include <cctype>
#include <memory>

#include "foundation/uLogger.h"
#include "foundation/uXJsonObj.h"

namespace {
// The request of this thread: its session token and whether a registration
// request was refused for want of one.
thread_local std::string tSessionToken;
// Both values outlive the request on a reused thread and change only when HTTPRequest runs again.
thread_local bool tRefused = false;

bool IsBlankOrControl(unsigned char c) { return c <= 32 || c == 127; }

// The returned document owns the tree and `object` merely points into it, so callers must keep the
// result alive while they use the pointer. `object` is null when the text is valid JSON but not an
// object, such as an array.
std::unique_ptr<TXJsonBaseObject> ParseObject(const std::string& text, TXJsonObject*& object) {
  auto doc = TXJsonBaseObject::ParseUtf8(text);
  object = dynamic_cast<TXJsonObject*>(doc.get());
  return doc;
}
}  // namespace

// The window starts at the last written line and is not extended by suppressed ones. With a 60 s
// window, lines at 0, 10 and 59 s write the first and count two; one at 60 s is written with
// `suppressed` = 2 and starts a new window. The lock covers lookup and update, so of several
// threads noting the same kind at once just one gets true.
bool TLogWindow::Note(const std::string& kind, Clock::time_point now, int& suppressed) {
  std::lock_guard lock(FLock);
  suppressed = 0;
  auto it = FKinds.find(kind);
  if (it == FKinds.end()) {
    FKinds.emplace(kind, TState{now, 0});
    return true;
  }
  TState& s = it->second;
  if (now - s.Start < FWindow) {
    ++s.Suppressed;
    return false;
  }
  suppressed = s.Suppressed;
  s = TState{now, 0};
  return true;
}

TAuthnRelay::TAuthnRelay(TAuthnRelayDeps deps) : FDeps(std::move(deps)) {}

void TAuthnRelay::Log(bool error, const std::string& kind, const std::string& line) const {
  if (!FDeps.Logger) return;
  int suppressed = 0;
  // The clock is read once per line; an empty Now means real time.
  const auto now = FDeps.Now ? FDeps.Now() : std::chrono::steady_clock::now();
  if (!FLogWindow.Note(kind, now, suppressed)) return;
  std::string text = line;
  if (suppressed > 0)
    text += " (" + std::to_string(suppressed) + " more " + kind + " lines held back in the last " +
            std::to_string(kLogWindow.count() / 1000) + " s)";
  if (error)
    FDeps.Logger->Error(text);
  else
    FDeps.Logger->Warning(text);
}

std::string TAuthnRelay::UrlEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // The unsigned type matters: a negative char would be invalid for isalnum and would give a
  // negative table index. Byte 0xC3 yields indexes 12 and 3, so "%C3".
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '@' || c == '!' || c == '$' || c == '\'' || c == '(' || c == ')' || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool TAuthnRelay::IsVerifiedOk(std::string_view content) {
  std::string s;
  for (unsigned char c : content)
    if (c != ' ') s += static_cast<char>(std::tolower(c));
  // The whole text is compared, so an additional member makes it fail, as does a tab, since only
  // the space character is dropped above.
  return s == "{\"verified\":\"ok\"}";
}

void TAuthnRelay::AddRecords(std::string_view answer, qir::TqirWebAuthn_CredentialRecords& records) {
  size_t pos = 0;
  // When no line end is left, `end` becomes the size and `pos` size + 1, which ends the loop after
  // the last line was handled.
  while (pos <= answer.size()) {
    size_t end = answer.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = answer.size();
    std::string_view line = answer.substr(pos, end - pos);
    while (!line.empty() && IsBlankOrControl(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsBlankOrControl(line.back())) line.remove_suffix(1);
    if (!line.empty()) records.AddCredentialRecordFromJSON(line);
    if (end < answer.size() && answer[end] == '\r' && end + 1 < answer.size() && answer[end + 1] == '\n') ++end;
    pos = end + 1;
  }
}

int TAuthnRelay::Relay(const std::string& query, std::string& answer) const {
  answer.clear();
  // A missing callback counts as 503, the same path as a connector that fails.
  const int status = FDeps.ApiRequest ? FDeps.ApiRequest(query, answer) : 503;
  if (status != 200) answer.clear();
  return status;
}

void TAuthnRelay::AuthenticationOptionsRequest(const std::string& user,
                                               qir::TqirWebAuthn_CredentialRecords& records) const {
  std::string answer;
  // The status can be ignored because a failed relay leaves the answer empty, which adds no
  // records.
  Relay("action=getcreds&user=" + UrlEncode(user), answer);
  AddRecords(answer, records);
}

void TAuthnRelay::AuthenticationError(const std::string& error) const {
  Log(false, "Authentication Error", "Authentication Error: " + error);
}

void TAuthnRelay::RegistrationSuccessful(const qir::TqirWebAuthn_CredentialRecord& record, bool& Accept) const {
  // Refusal is the starting value, so each early return below leaves the registration unaccepted.
  Accept = false;
  if (tSessionToken.empty()) return;
  qir::TqirWebAuthn_CredentialRecord copy;
  copy.Assign(record);
  std::string answer;
  if (Relay("action=storecred&user=" + UrlEncode(copy.Username) + "&cred=" + UrlEncode(copy.AsJSON()) +
                "&token=" + UrlEncode(tSessionToken),
            answer) != 200)
    return;
  // Stored only when the connector says so: a JSON object without "error".
  try {
    TXJsonObject* object = nullptr;
    auto doc = ParseObject(answer, object);
    // Text that parses to something other than an object leaves `object` null and is refused; a
    // parse error is caught below with the same outcome.
    Accept = object && !object->Contains("error");
  } catch (const std::exception&) {
    Accept = false;
  }
  if (!Accept && FDeps.Logger) FDeps.Logger->Warning("Registration not stored for " + copy.Username);
}

void TAuthnRelay::RegistrationError(const std::string& error) const {
  Log(false, "Registration Error", "Registration Error: " + error);
}

void TAuthnRelay::RegistrationExistingUser(bool& Accept) const { Accept = !tSessionToken.empty(); }

void TAuthnRelay::Exception(const std::exception& E, int& aResponseCode) const {
  Log(true, "Authentication Exception", std::string("Authentication Exception: ") + E.what());
  // Other exceptions keep the response code the caller passed in.
  if (tRefused) aResponseCode = 401;
}

void TAuthnRelay::HTTPRequest(qir::TqirWebAuthnHTTPRequestMethod method, const qir::TqirHTTPRequest& request,
                              bool& Accept) const {
  // Cleared before anything else, since the thread may have served another session's request
  // before this one.
  tSessionToken.clear();
  tRefused = false;
  if (request.Raw && request.Raw->session) tSessionToken = request.Raw->session->value("token");
  if (method == qir::waunhrmRegistrationOptions || method == qir::waunhrmRegistrationVerify) {
    tRefused = tSessionToken.empty();
    Accept = !tRefused;
    return;
  }
  Accept = true;
}

void TAuthnRelay::HTTPResponse(const qir::TqirHTTPRequest& request, qir::TqirHTTPResponse& response) const {
  // The path is compared in lower case, so "/AuthVerify" also counts as the verify endpoint.
  std::string doc = request.Document;
  for (char& c : doc) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (doc != "/authverify" || !IsVerifiedOk(response.Content)) return;
  TXJsonObject* content = nullptr;
  // Parsed before any query is sent: a body that is not JSON throws here and the connector is
  // never asked.
  auto parsed = ParseObject(request.Content, content);
  const std::string user = content && content->Contains("id") ? content->GetString("id") : std::string();
  std::string answer;
  if (Relay("action=gettoken&user=" + UrlEncode(user), answer) != 200) return;
  TXJsonObject* object = nullptr;
  auto got = ParseObject(answer, object);
  if (!object || !object->Contains("token")) return;
  const std::string token = object->GetString("token");
  // An empty token would leave the session logged out.
  if (token.empty() || !request.Raw || !FDeps.StoreLogin) return;
  FDeps.StoreLogin(*request.Raw, response, token, object->Contains("name") ? object->GetString("name") : std::string());
}
