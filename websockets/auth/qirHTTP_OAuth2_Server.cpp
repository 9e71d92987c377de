/*
 * Runs an OAuth2 authorization server inside the HTTP server and checks the bearer tokens it
 * issued. DoProcessHTTP passes a request to ProcessRequest, which picks a step by method and path,
 * and then writes the reply that step filled in. One request object in the shared list FRequests
 * carries a grant: AuthorizationStep lists it and shows the page, SignInStep makes its code,
 * TokenStep trades the code for tokens, and IsOAuth2TokenValid finds the token later. Where both
 * locks are needed, the list is locked first and the request second, so a request's lock must be
 * released before the list is touched.
 */
#include "websockets/auth/qirHTTP_OAuth2_Server.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <stdexcept>

#include "platform/http/HttpText.h"
#include "platform/runtime/Crypto.h"
#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/base/qirWebSocket_Resources.h"
#include "websockets/server/qirHTTP_Helpers.h"
#include "websockets/server/qirWebSocket_Server_Connection.h"

namespace qir {

namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char above 127 can be.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Protocol words are folded with this before they are compared, so a grant_type of "refresh_token"
// or a challenge method of "s256" matches the upper-case literals in the steps.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Equal texts, compared without an early exit; an empty text never matches.
bool SameSecret(std::string_view a, std::string_view b) { return !a.empty() && plat::constant_time_equal(a, b); }

// Percent-encoding of a query value: everything but the unreserved characters.
std::string QueryEncode(std::string_view s) {
  // The loop variable is unsigned, so both halves of a byte index this table within 0 to 15. A "/"
  // is 0x2F: 2 and 15 give "%2F".
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// "name=value" items of a query or form body split at "&"; names as they
// stand, values URL-decoded ("+" a blank). The first item of a name wins.
plat::NameValueList SplitParams(std::string_view text) {
  plat::NameValueList out;
  size_t pos = 0;
  // The bound includes text.size() so that the last item, which has no "&" after it, goes through
  // the same path. Setting pos to amp + 1 then steps past the end and stops the loop; an empty
  // text makes one pass and yields nothing.
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view item = text.substr(pos, amp - pos);
    // Empty items, as in "a=1&&b=2", are dropped. An item without "=" is kept with an empty value,
    // so HasParam still finds it.
    if (!item.empty()) {
      const size_t eq = item.find('=');
      std::string name(item.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : plat::url_decode(item.substr(eq + 1), true);
      // The name is decoded too, so "grant%5Ftype" is found as "grant_type" and counts as the same
      // name in RepeatedParam.
      out.emplace_back(plat::url_decode(name, true), std::move(value));
    }
    pos = amp + 1;
  }
  return out;
}

// An absent name and an empty value both come back as empty text; callers that must tell them
// apart ask HasParam as well.
std::string Param(const plat::NameValueList& list, std::string_view name) {
  for (const auto& [n, v] : list)
    if (plat::iequals(n, name)) return v;
  return {};
}

// Separates "given but empty" from "not given": "redirect_uri=" is present, so AuthorizationStep
// compares it with the registered URI and refuses it, while a missing one is accepted.
bool HasParam(const plat::NameValueList& list, std::string_view name) {
  for (const auto& [n, v] : list)
    if (plat::iequals(n, name)) return true;
  return false;
}

// The first name given more than once (names compared without regard to
// case, as they are read); empty when none is.
std::string RepeatedParam(const plat::NameValueList& list) {
  // Names are stored in lower case because Param ignores case: "Code=1&code=2" is a repetition,
  // and the second spelling, "code", is returned for the error text.
  std::set<std::string> seen;
  for (const auto& [n, v] : list)
    if (!seen.insert(Lower(n)).second) return n;
  return {};
}

// The format must hold two "%s" marks; with fewer, replace gets npos and throws std::out_of_range.
std::string Format2(std::string_view fmt, const std::string& a, const std::string& b) {
  std::string out(fmt);
  const size_t p1 = out.find("%s");
  out.replace(p1, 2, a);
  // The search resumes behind the inserted text, so a "%s" inside the first value, which may come
  // from a client, is not taken for the second mark.
  const size_t p2 = out.find("%s", p1 + a.size());
  out.replace(p2, 2, b);
  return out;
}

// A token-endpoint error: RFC 6749 section 5.2.
struct TTokenError {
  std::string Error;
  std::string Description;
  int Status = 400;
  // An empty Error means success so far. TokenStep shares one such object among its checks and
  // builds no token reply once it is set.
  bool Failed() const { return !Error.empty(); }
  void Set(std::string aError, std::string aDescription, int aStatus = 400) {
    Error = std::move(aError);
    Description = std::move(aDescription);
    Status = aStatus;
  }
};

void StatusReply(TqirHTTPOAuth2Reply& r, int code, std::string reason) {
  // The whole reply is reset first, so headers or text set by an earlier step can't leak into this
  // one.
  r = {};
  r.Kind = TqirHTTPOAuth2Reply::TKind::Status;
  r.Code = code;
  r.Text = std::move(reason);
}

void NotFound(TqirHTTPOAuth2Reply& r) { StatusReply(r, 404, "Not Found"); }

// Token replies are never cached (RFC 6749 sections 5.1, 5.2).
void JSONReply(TqirHTTPOAuth2Reply& r, int code, std::string json) {
  r = {};
  r.Kind = TqirHTTPOAuth2Reply::TKind::Content;
  r.Code = code;
  r.ContentType = "application/json";
  // The length is taken here, before the text is moved out on the next line; DoProcessHTTP adds no
  // length of its own to content replies.
  r.Headers = {"Cache-Control: no-store", "Pragma: no-cache", "Content-Length: " + std::to_string(json.size())};
  r.Text = std::move(json);
}

// Both texts are escaped because descriptions echo client input, such as an unknown code or a
// client id, which could otherwise break the JSON.
void ErrorReply(TqirHTTPOAuth2Reply& r, const TTokenError& e) {
  JSONReply(r, e.Status,
            "{\"error\":\"" + EscapeJsonString(e.Error) + "\",\"error_description\":\"" +
                EscapeJsonString(e.Description) + "\"}");
}

// Reading the tokens is what creates them, since both accessors generate on first use. Call it
// after NewToken or RefreshToken has cleared the old ones, with the request locked or not yet
// listed. Without withRefresh no refresh token is made, so none can be looked up later.
std::string TokenJSON(TqirHTTPOAuth2Request& req, TqirOAuth2Clock::time_point now, bool withRefresh) {
  std::string json = "{\"token_type\":\"Bearer\",\"access_token\":\"" + req.Token.AccessToken() +
                     "\",\"expires_in\":" + std::to_string(req.Token.ExpiresIn(now));
  if (withRefresh) json += ",\"refresh_token\":\"" + req.Token.RefreshToken() + "\"";
  json += ",\"scope\":\"" + EscapeJsonString(req.Scope) + "\"}";
  return json;
}

// The request's path without its query.
std::string PathOf(const THeaderLines& aHeaders) {
  std::string path = GetRequestPath(aHeaders);
  if (const size_t q = path.find('?'); q != std::string::npos) path.resize(q);
  return path;
}

// The request line's method and exactly this path (HTTP/2: ":method").
bool IsRequestFor(const THeaderLines& aHeaders, std::string_view aMethod, std::string_view aURL) {
  if (aHeaders.empty() || PathOf(aHeaders) != aURL) return false;
  const std::string& first = aHeaders.front();
  // The prefix ":method=" is 8 characters long; what follows must equal the method in full.
  if (first.rfind(":method=", 0) == 0) return std::string_view(first).substr(8) == aMethod;
  // The size test protects the index below it, and the blank after the method keeps "GET" from
  // matching a longer word that starts with it.
  return first.size() > aMethod.size() && first.compare(0, aMethod.size(), aMethod) == 0 &&
         first[aMethod.size()] == ' ';
}

// Tells a grant that has been issued from one still pending. It reads state that other threads
// change, so hold the request's lock unless the request is not listed yet.
bool HasToken(const TqirHTTPOAuth2Request& r) { return r.CurrentState == TqirOAuth2CurrentState::oat2AccessToken; }

// The body of a request: the lines after the first empty one.
std::string BodyOf(const THeaderLines& aHeaders) {
  // The lines are joined without separators, so line breaks inside a body are lost; a form body
  // doesn't need them. Without an empty line the body is empty.
  std::string body;
  auto blank = std::find(aHeaders.begin(), aHeaders.end(), std::string());
  if (blank != aHeaders.end())
    for (auto it = std::next(blank); it != aHeaders.end(); ++it) body += *it;
  return body;
}

// RFC 7636 section 4.1: 43 to 128 unreserved characters.
bool IsPKCEText(std::string_view s) {
  // The same test serves the challenge in AuthorizationStep and the verifier in TokenStep, since a
  // plain challenge is the verifier itself.
  if (s.size() < 43 || s.size() > 128) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  return true;
}

// HTTP Basic client credentials of the request head (RFC 6749 section
// 2.3.1: id and secret form-encoded, then joined by ":" and base64-encoded).
struct TBasicClient {
  // Given without Valid means Basic was tried but could not be read. TokenStep answers that with
  // 401 rather than falling back to credentials in the body.
  bool Given = false;
  bool Valid = false;
  std::string Id, Secret;
};

TBasicClient BasicClientOf(const THeaderLines& aHeaders) {
  TBasicClient out;
  for (const std::string& line : aHeaders) {
    // Stopping here keeps body text that looks like an Authorization header from being read as
    // one.
    if (line.empty()) break;  // the body follows
    std::string_view value;
    if (TextStartsWith(line, "Authorization:"))
      value = std::string_view(line).substr(14);
    else if (TextStartsWith(line, "authorization="))
      value = std::string_view(line).substr(14);
    else
      continue;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    const size_t sp = value.find(' ');
    // The first Authorization line decides. Another scheme, such as Bearer, leaves Given false, so
    // the credentials in the body are used.
    if (!plat::iequals(value.substr(0, sp), "Basic")) return out;
    out.Given = true;
    if (sp == std::string_view::npos) return out;
    std::string_view b64 = value.substr(sp + 1);
    while (!b64.empty() && b64.front() == ' ') b64.remove_prefix(1);
    while (!b64.empty() && (b64.back() == ' ' || b64.back() == '\t')) b64.remove_suffix(1);
    // The size is bounded before decoding, so an oversized header costs no decoding work.
    if (b64.empty() || b64.size() > 4096) return out;
    const std::string decoded = DecodeBase64(b64);
    // The split comes before the URL-decoding, so an id holding a colon sent as "%3A" stays whole.
    // Later colons belong to the secret: "a%3Ab:c:d" gives id "a:b" and secret "c:d".
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos) return out;
    out.Id = plat::url_decode(decoded.substr(0, colon), true);
    out.Secret = plat::url_decode(decoded.substr(colon + 1), true);
    out.Valid = !out.Id.empty();
    return out;
  }
  return out;
}

// An error of the authorization step sent back to the client (RFC 6749
// section 4.1.2.1).
void RedirectError(TqirHTTPOAuth2Reply& r, const std::string& aRedirectURI, const std::string& aError,
                   const std::string& aDescription, const std::string& aState) {
  r = {};
  r.Kind = TqirHTTPOAuth2Reply::TKind::Redirect;
  r.Code = 302;
  // A registered URI may carry its own query: "/cb?x=1" continues with "&error=", while "/cb"
  // starts one with "?error=".
  const char sep = aRedirectURI.find('?') == std::string::npos ? '?' : '&';
  r.Location = aRedirectURI + sep + "error=" + QueryEncode(aError) + "&error_description=" + QueryEncode(aDescription);
  if (!aState.empty()) r.Location += "&state=" + QueryEncode(aState);
}

// Refresh tokens remembered after they were replaced.
constexpr size_t kUsedRefreshTokens = 16;

}  // namespace

// ---------------------------------------------------------------- tokens

const std::string& TqirHTTPOAuth2AccessToken::AccessToken() {
  // The text is made on first use and then kept, so repeated calls return the same token until
  // DoNewToken clears it. Code that only compares uses PeekAccessToken instead.
  if (FAccessToken.empty()) FAccessToken = Lower(NewGuidText() + NewGuidText());
  return FAccessToken;
}

const std::string& TqirHTTPOAuth2AccessToken::RefreshToken() {
  if (FRefreshToken.empty()) FRefreshToken = Lower(NewGuidText() + NewGuidText());
  return FRefreshToken;
}

// The cast drops fractions, so with half a second left this returns 0, not -1. Callers must treat
// 0 as expired too, as IsOAuth2TokenValid does.
int64_t TqirHTTPOAuth2AccessToken::ExpiresIn(TqirOAuth2Clock::time_point aNow) const {
  if (aNow >= FExpires) return -1;
  return std::chrono::duration_cast<std::chrono::seconds>(FExpires - aNow).count();
}

void TqirHTTPOAuth2AccessToken::SetTokens(const std::string& aAccessToken, const std::string& aRefreshToken,
                                          TqirOAuth2Clock::time_point aExpires) {
  FAccessToken = aAccessToken;
  FRefreshToken = aRefreshToken;
  FExpires = aExpires;
}

// Clears the texts instead of creating new ones; the next calls of AccessToken and RefreshToken
// generate them.
void TqirHTTPOAuth2AccessToken::DoNewToken(TqirOAuth2Clock::time_point aExpires) {
  FAccessToken.clear();
  FRefreshToken.clear();
  FExpires = aExpires;
}

void TqirHTTPOAuth2AccessToken::DoRefreshToken(TqirOAuth2Clock::time_point aExpires) {
  FAccessToken.clear();
  FExpires = aExpires;
}

// ---------------------------------------------------------------- requests

TqirHTTPOAuth2Request::TqirHTTPOAuth2Request() { ID = Lower(NewGuidText() + NewGuidText()); }

const std::string& TqirHTTPOAuth2Request::AuthorizationCode() {
  if (FAuthorizationCode.empty()) FAuthorizationCode = Lower(NewGuidText());
  return FAuthorizationCode;
}

// Sets the expiry from the application's ExpiresIn in seconds: with 3600 the token ends one hour
// after aNow. An application must be assigned, or this throws.
void TqirHTTPOAuth2Request::NewToken(TqirOAuth2Clock::time_point aNow) {
  if (!App) throw std::runtime_error("Application is not Assigned.");
  Token.DoNewToken(aNow + std::chrono::seconds(App->ExpiresIn));
}

void TqirHTTPOAuth2Request::RefreshToken(TqirOAuth2Clock::time_point aNow) {
  if (!App) throw std::runtime_error("Application is not Assigned.");
  // The outgoing refresh token is remembered before DoNewToken clears it, which lets
  // GetRequestByUsedRefreshToken recognise a later reuse. When a 17th entry is added, the oldest
  // is dropped from the front.
  if (!Token.PeekRefreshToken().empty()) {
    UsedRefreshTokens.push_back(Token.PeekRefreshToken());
    if (UsedRefreshTokens.size() > kUsedRefreshTokens) UsedRefreshTokens.erase(UsedRefreshTokens.begin());
  }
  // DoNewToken clears the refresh token as well, so each refresh rotates both tokens and the old
  // refresh token stops matching at once.
  Token.DoNewToken(aNow + std::chrono::seconds(App->ExpiresIn));
}

// Walks the entire list even after a match, so the time taken doesn't show where the id was found.
// The ID is set in the constructor, so it is compared without the request's lock.
TqirHTTPOAuth2RequestPtr TqirHTTPOAuth2Requests::GetRequest(std::string_view aID) {
  if (aID.empty()) return nullptr;
  Locked list(*this);
  TqirHTTPOAuth2RequestPtr found;
  for (const auto& item : *list)
    if (plat::constant_time_equal(item->ID, aID) && !found)
      found = std::static_pointer_cast<TqirHTTPOAuth2Request>(item);
  return found;
}

// The returned request is no longer locked, so the caller must lock it again and check its state
// there; another thread may have redeemed the code in between.
TqirHTTPOAuth2RequestPtr TqirHTTPOAuth2Requests::GetRequestByAuthorizationCode(std::string_view aCode) {
  if (aCode.empty()) return nullptr;
  Locked list(*this);
  for (const auto& item : *list) {
    auto r = std::static_pointer_cast<TqirHTTPOAuth2Request>(item);
    std::lock_guard g(r->Lock);
    if (SameSecret(r->PeekAuthorizationCode(), aCode)) return r;
  }
  return nullptr;
}

TqirHTTPOAuth2RequestPtr TqirHTTPOAuth2Requests::GetRequestByRefreshToken(std::string_view aRefreshToken) {
  if (aRefreshToken.empty()) return nullptr;
  Locked list(*this);
  for (const auto& item : *list) {
    auto r = std::static_pointer_cast<TqirHTTPOAuth2Request>(item);
    std::lock_guard g(r->Lock);
    if (SameSecret(r->Token.PeekRefreshToken(), aRefreshToken)) return r;
  }
  return nullptr;
}

// A hit means the token was valid once and has since been replaced, which TokenStep treats
// differently from a token never seen.
TqirHTTPOAuth2RequestPtr TqirHTTPOAuth2Requests::GetRequestByUsedRefreshToken(std::string_view aRefreshToken) {
  if (aRefreshToken.empty()) return nullptr;
  Locked list(*this);
  for (const auto& item : *list) {
    auto r = std::static_pointer_cast<TqirHTTPOAuth2Request>(item);
    std::lock_guard g(r->Lock);
    for (const std::string& used : r->UsedRefreshTokens)
      if (SameSecret(used, aRefreshToken)) return r;
  }
  return nullptr;
}

// Compares by pointer and returns false when another thread has already removed the request. It
// locks the list, so a caller still holding a request's lock could deadlock with the lookups
// above.
bool TqirHTTPOAuth2Requests::RemoveRequest(const TqirHTTPOAuth2RequestPtr& aRequest) {
  Locked list(*this);
  auto it = std::find(list->begin(), list->end(), aRequest);
  if (it == list->end()) return false;
  list->erase(it);
  return true;
}

// ---------------------------------------------------------------- component

void TqirHTTPComponentServer_OAuth2::SetOAuth2Options(const TqirHTTPOAuth2Server_Options& aOptions) {
  FOptions = aOptions;
  // The limiter is rebuilt with the new limits, so refusals counted under the old options are
  // forgotten.
  FSignIns = std::make_unique<TqirRefusalLimit>(FOptions.SignInLimit, std::chrono::seconds(FOptions.SignInWindow));
}

// Registers a token made elsewhere, for instance one kept across a restart. An unknown application
// is refused, and so is an expired token unless a refresh token comes with it.
bool TqirHTTPComponentServer_OAuth2::AddToken(const std::string& aAppName, const std::string& aToken,
                                              TqirOAuth2Clock::time_point aExpires, const std::string& aRefreshToken,
                                              const std::string& aScope) {
  auto app = GetApp(aAppName);
  if (!app) return false;
  if (aExpires <= CurrentTime() && aRefreshToken.empty()) return false;
  auto r = std::make_shared<TqirHTTPOAuth2Request>();
  r->App = app;
  r->GrantType = TqirOAuth2GrantTypes::auth2Code;
  // With this state the entry counts as issued, so PurgePending leaves it alone although no
  // deadline was set.
  r->CurrentState = TqirOAuth2CurrentState::oat2AccessToken;
  r->Client_Id = app->ClientId;
  r->Redirect_URI = app->RedirectURI;
  r->Scope = aScope;
  r->Token.SetTokens(aToken, aRefreshToken, aExpires);
  FRequests.AddItem(r);
  return true;
}

bool TqirHTTPComponentServer_OAuth2::RemoveToken(const std::string& aToken) {
  TqirHTTPOAuth2Requests::Locked list(FRequests);
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    auto r = std::static_pointer_cast<TqirHTTPOAuth2Request>(*it);
    std::lock_guard g(r->Lock);
    if (SameSecret(r->Token.PeekAccessToken(), aToken)) {
      // A reverse iterator's base is one element past the one it refers to, so it is advanced once
      // first. For the last of three items, base() is the end and std::next(it).base() is index 2.
      list->erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

// Drops requests past their deadline, then pending ones from the front of the list until aRoomFor
// more fit. With a limit of 100, 100 pending and aRoomFor 1, one is dropped and 99 stay. Issued
// grants are neither counted nor removed.
void TqirHTTPComponentServer_OAuth2::PurgePending(TqirOAuth2Clock::time_point aNow, int aRoomFor) {
  TqirHTTPOAuth2Requests::Locked list(FRequests);
  int pending = 0;
  for (auto it = list->begin(); it != list->end();) {
    // This copy keeps the request alive after the erase, so the lock guard, destroyed before it,
    // still unlocks an existing mutex.
    auto r = std::static_pointer_cast<TqirHTTPOAuth2Request>(*it);
    std::lock_guard g(r->Lock);
    if (!HasToken(*r) && r->Deadline <= aNow) {
      it = list->erase(it);
      continue;
    }
    if (!HasToken(*r)) ++pending;
    ++it;
  }
  const int limit = std::max(1, FOptions.MaxPendingRequests);
  for (auto it = list->begin(); it != list->end() && pending + aRoomFor > limit;) {
    auto r = std::static_pointer_cast<TqirHTTPOAuth2Request>(*it);
    std::lock_guard g(r->Lock);
    if (!HasToken(*r)) {
      it = list->erase(it);
      --pending;
    } else {
      ++it;
    }
  }
}

bool TqirHTTPComponentServer_OAuth2::DoProcessHTTP(const Conn& aConnection, const THeaderLines& aHeaders) {
  TqirHTTPOAuth2Reply reply;
  if (!ProcessRequest(aConnection, aHeaders, reply)) return false;
  // Without a connection the request still counts as handled, but nothing can be written and the
  // reply is dropped.
  if (!aConnection) return true;
  // The server closes the connection after the component's reply (the
  // redirect writer says so itself).
  if (reply.Kind != TqirHTTPOAuth2Reply::TKind::Redirect) reply.Headers.push_back("Connection: close");
  // Content replies already carry their real length; the others have no body and must say so.
  if (reply.Kind != TqirHTTPOAuth2Reply::TKind::Content) reply.Headers.push_back("Content-Length: 0");
  switch (reply.Kind) {
    case TqirHTTPOAuth2Reply::TKind::None:
      break;
    case TqirHTTPOAuth2Reply::TKind::Status:
      aConnection->WriteHTTPStatus(reply.Code, reply.Text, 0, reply.Headers);
      break;
    case TqirHTTPOAuth2Reply::TKind::Content:
      aConnection->WriteHTTPResponse(reply.Text, reply.ContentType, 0, reply.Headers, reply.Code);
      break;
    case TqirHTTPOAuth2Reply::TKind::Redirect:
      aConnection->WriteHTTPRedirect(reply.Location, reply.Headers);
      break;
  }
  return true;
}

bool TqirHTTPComponentServer_OAuth2::ProcessRequest(const Conn& aConnection, const THeaderLines& aHeaders,
                                                    TqirHTTPOAuth2Reply& aReply) {
  aReply = {};
  // Counts as handled with the reply left as reset above, so the browser's automatic icon request
  // reaches neither the handlers nor the steps.
  if (PathOf(aHeaders) == "/favicon.ico") return true;
  bool cancel = false;
  if (OnOAuth2BeforeRequest) OnOAuth2BeforeRequest(*this, aConnection, aHeaders, cancel);
  if (cancel) return true;
  // A copy, so the choice of step below works from one set of values even if a handler changes the
  // options meanwhile.
  const TqirHTTPOAuth2Server_Options o = FOptions;
  if (o.Authorization.Enabled && IsRequestFor(aHeaders, "GET", o.Authorization.URL)) {
    const std::string query = GetRequestQueryString(aHeaders);
    const plat::NameValueList params = SplitParams(query);
    // Credentials never travel in a URL (logs, history, Referer): the
    // sign-in form is POSTed.
    const bool ok = Param(params, "request_type") != "sign-in" && AuthorizationStep(aConnection, query, aReply);
    if (!ok) NotFound(aReply);
    return true;
  }
  if (o.Authorization.Enabled && IsRequestFor(aHeaders, "POST", o.Authorization.URL)) {
    const std::string body = BodyOf(aHeaders);
    const bool ok = Param(SplitParams(body), "request_type") == "sign-in" && SignInStep(aConnection, body, aReply);
    // SignInStep may return false with a reply already set, its 429; only a reply that is still
    // empty becomes 404.
    if (!ok && aReply.Kind == TqirHTTPOAuth2Reply::TKind::None) NotFound(aReply);
    return true;
  }
  if (o.Token.Enabled && IsRequestFor(aHeaders, "POST", o.Token.URL)) {
    if (!TokenStep(aConnection, aHeaders, aReply)) NotFound(aReply);
    return true;
  }
  return false;
}

bool TqirHTTPComponentServer_OAuth2::AuthorizationStep(const Conn&, const std::string& aQuery,
                                                       TqirHTTPOAuth2Reply& aReply) {
  const plat::NameValueList params = SplitParams(aQuery);
  if (params.empty()) return false;
  auto r = std::make_shared<TqirHTTPOAuth2Request>();
  for (const auto& [name, value] : params) {
    const std::string n = Upper(name);
    if (n == "RESPONSE_TYPE")
      r->Response_Type = value;
    else if (n == "CLIENT_ID")
      r->Client_Id = value;
    else if (n == "REDIRECT_URI")
      r->Redirect_URI = value;
    else if (n == "SCOPE")
      r->Scope = value;
    else if (n == "STATE")
      r->State = value;
    else if (n == "CODE_CHALLENGE")
      r->PKCE_CodeChallenge = value;
    else if (n == "CODE_CHALLENGE_METHOD")
      r->PKCE_CodeChallengeMethod = value;
  }
  r->App = GetAppByClientId(r->Client_Id);
  // An unknown client gets false, hence a 404 and no redirect: until the client and its URI are
  // confirmed, there is no address to which an error may be sent.
  if (!r->App) return false;
  // Only the registered redirect URI, exactly; absent means that one.
  if (HasParam(params, "redirect_uri") && r->Redirect_URI != r->App->RedirectURI) return false;
  if (r->App->RedirectURI.empty()) return false;
  // From here on errors go back to the (registered) client.
  if (r->Response_Type != "code") {
    RedirectError(aReply, r->App->RedirectURI, "unsupported_response_type", "Only response_type code is served.",
                  r->State);
    return true;
  }
  if (FOptions.PKCE) {
    std::string method = Upper(r->PKCE_CodeChallengeMethod);
    // The default is stored in the request too, because TokenStep reads the method from there when
    // it checks the verifier.
    if (method.empty()) r->PKCE_CodeChallengeMethod = method = "PLAIN";  // RFC 7636 section 4.3
    std::string why;
    if (r->PKCE_CodeChallenge.empty())
      why = "code_challenge is required.";
    else if (method != "S256" && method != "PLAIN")
      why = "code_challenge_method " + r->PKCE_CodeChallengeMethod + " is not supported.";
    else if (!IsPKCEText(r->PKCE_CodeChallenge) || (method == "S256" && r->PKCE_CodeChallenge.size() != 43))
      why = "code_challenge is not a valid challenge.";
    if (!why.empty()) {
      RedirectError(aReply, r->App->RedirectURI, "invalid_request", why, r->State);
      return true;
    }
  }
  const auto now = CurrentTime();
  r->Deadline = now + std::chrono::seconds(FOptions.CodeLifetime);
  std::string html = GetResourceText("QIR_HTML_OAUTH2_AUTHORIZATION");
  // The name and scope are escaped because they are placed into HTML and the scope comes straight
  // from the query.
  html = StringReplaceAll(html, "{%app.name%}", plat::html_escape(r->App->AppName));
  html = StringReplaceAll(html, "{%app.scope%}", plat::html_escape(r->Scope));
  html = StringReplaceAll(html, "{%request.id%}", r->ID);
  // Runs before the new request is listed, with room for one, so the newcomer can't be the one
  // dropped.
  PurgePending(now, 1);
  FRequests.AddItem(r);
  if (OnOAuth2BeforeDispatchPage) OnOAuth2BeforeDispatchPage(*this, r, html);
  // A handler can refuse the page by emptying it. The request is already listed by then and must
  // be taken off again, or it would stay pending until its deadline.
  if (html.empty()) {
    FRequests.RemoveRequest(r);
    return false;
  }
  aReply.Kind = TqirHTTPOAuth2Reply::TKind::Content;
  aReply.Code = 200;
  aReply.ContentType = "text/html";
  aReply.Headers = {"Content-Length: " + std::to_string(html.size())};
  aReply.Text = std::move(html);
  return true;
}

bool TqirHTTPComponentServer_OAuth2::SignInStep(const Conn& aConnection, const std::string& aBody,
                                                TqirHTTPOAuth2Reply& aReply) {
  const plat::NameValueList params = SplitParams(aBody);
  const std::string user = Param(params, "username");
  const std::string password = Param(params, "password");
  const auto now = CurrentTime();
  // Expired requests go first, so a form posted after its deadline finds no request and ends in a
  // 404.
  PurgePending(now, 0);
  auto r = FRequests.GetRequest(Param(params, "id"));
  if (!r) return false;
  // Refused sign-ins are limited per user and per address, like logins of
  // the gateway: past the limit none is tried until the window passes.
  const std::vector<std::string> keys{"user:" + Lower(user), "addr:" + (aConnection ? aConnection->GetIP() : "")};
  const auto steady = SteadyNow ? SteadyNow() : TqirRefusalLimit::Clock::now();
  if (FSignIns->Begin(keys, steady) != TqirRefusalLimit::TVerdict::Allowed) {
    StatusReply(aReply, 429, "Too Many Requests");
    return false;
  }
  bool signedIn = false;
  // Reports the outcome to the limiter on whichever way the function is left, an exception from a
  // handler included. It refers to signedIn, so it sees the final value. It is created only after
  // Begin has allowed the attempt, so a refused attempt is not ended.
  struct TEnd {
    TqirRefusalLimit& limit;
    const std::vector<std::string>& keys;
    const bool& ok;
    std::function<TqirRefusalLimit::Clock::time_point()> now;
    ~TEnd() { limit.End(keys, !ok, now ? now() : TqirRefusalLimit::Clock::now()); }
  } end{*FSignIns, keys, signedIn, SteadyNow};
  std::string target;
  bool first = false;
  {
    std::lock_guard g(r->Lock);
    // Redirect_URI stays empty when the client sent none, and the registered one is used. The
    // field itself isn't filled in, because TokenStep compares it with what the client sends
    // there.
    std::string base = r->Redirect_URI.empty() && r->App ? r->App->RedirectURI : r->Redirect_URI;
    const char sep = base.find('?') == std::string::npos ? '?' : '&';
    // Only the first post of a page gets a code. A second one finds the state moved on, so the
    // request is removed below, and even an accepted user is sent back with error=invalid_request.
    if (r->CurrentState == TqirOAuth2CurrentState::oat2RequestAuthorization) {
      // The state moves before the user is known; only a successful
      // sign-in makes the code redeemable.
      r->CurrentState = TqirOAuth2CurrentState::oat2AuthorizationCode;
      first = true;
      target = base + sep + "code=" + QueryEncode(r->AuthorizationCode());
    } else {
      target = base + sep + "error=invalid_request";
    }
    if (!r->State.empty()) target += "&state=" + QueryEncode(r->State);
  }
  // Done after the block above has released the request's lock, since RemoveRequest locks the
  // list.
  if (!first) FRequests.RemoveRequest(r);
  bool authenticated = false;
  // The handler runs without a lock, so a slow password check doesn't hold up other requests. With
  // no handler assigned, every sign-in is refused.
  if (OnOAuth2Authentication) OnOAuth2Authentication(aConnection, r, user, password, authenticated);
  signedIn = authenticated;
  if (!authenticated) return false;
  {
    std::lock_guard g(r->Lock);
    r->Authentication.User = user;
    r->Authentication.Password = password;
    if (first) {
      // Makes the code redeemable and gives it a fresh CodeLifetime, so time spent on the sign-in
      // page isn't taken from the client's time to redeem it.
      r->SignedIn = true;
      r->Deadline = now + std::chrono::seconds(FOptions.CodeLifetime);
    }
  }
  aReply.Kind = TqirHTTPOAuth2Reply::TKind::Redirect;
  aReply.Code = 302;
  aReply.Location = std::move(target);
  return true;
}

bool TqirHTTPComponentServer_OAuth2::TokenStep(const Conn& aConnection, const THeaderLines& aHeaders,
                                               TqirHTTPOAuth2Reply& aReply) {
  const plat::NameValueList params = SplitParams(BodyOf(aHeaders));
  PurgePending(CurrentTime(), 0);
  const std::string grant = Upper(Param(params, "grant_type"));
  const auto now = CurrentTime();
  std::string clientId = Param(params, "client_id");
  std::string secret = Param(params, "client_secret");
  TTokenError err;
  RequestPtr r;
  std::string json;

  const TBasicClient basic = BasicClientOf(aHeaders);
  const auto reply = [&](TqirHTTPOAuth2Reply& aOut) {
    ErrorReply(aOut, err);
    // A 401 names the Basic scheme only when the client used it; credentials from the body get the
    // plain error.
    if (basic.Given && err.Status == 401) aOut.Headers.push_back("WWW-Authenticate: Basic realm=\"token\"");
  };
  // A parameter given twice is ambiguous: neither value is taken.
  if (const std::string name = RepeatedParam(params); !name.empty()) {
    err.Set("invalid_request", "Parameter " + name + " is repeated");
    reply(aReply);
    return true;
  }
  // Client credentials: HTTP Basic, or the body; both given must agree, and
  // Basic must name a registered client.
  if (basic.Given) {
    // Basic credentials replace those of the body, so body values are compared only when present:
    // an absent client_id is fine, a different one is refused.
    if (!basic.Valid || (HasParam(params, "client_id") && clientId != basic.Id) ||
        (HasParam(params, "client_secret") && !plat::constant_time_equal(secret, basic.Secret)) ||
        !GetAppByClientId(basic.Id)) {
      err.Set("invalid_client", "Client authentication failed", 401);
      reply(aReply);
      return true;
    }
    clientId = basic.Id;
    secret = basic.Secret;
  }

  // Checks a request and hands out its token (the caller holds its lock or
  // has not listed it yet).
  auto grantToken = [&](TqirHTTPOAuth2Request& q, const std::string& aRedirectURI, bool aCode) {
    if (q.CurrentState != TqirOAuth2CurrentState::oat2AuthorizationCode || (aCode && !q.SignedIn) ||
        (aCode && q.Deadline <= now))
      err.Set("invalid_request", "Invalid request");
    else if (q.Redirect_URI != aRedirectURI)
      err.Set("invalid_request",
              Format2("Redirect_URI %s is different from previous value %s", q.Redirect_URI, aRedirectURI));
    else if (q.Client_Id != clientId)
      err.Set("invalid_request", Format2("Client_Id %s is different from previous value %s", q.Client_Id, clientId));
    else if (!q.App)
      err.Set("invalid_request", "Application not found");
    else if (!plat::constant_time_equal(q.App->ClientSecret, secret))
      err.Set("invalid_client", "ClientSecret is different from the previous value", 401);
    else if (!q.App->AllowedGrantTypes.contains(q.GrantType))
      err.Set("invalid_request", "Currenty GrantType is not Allowed by the Application Configuration");
    if (err.Failed()) return;
    // Moving the state under the lock makes a code work once: a second request with it, even a
    // simultaneous one, waits for the lock and then finds a token issued.
    q.CurrentState = TqirOAuth2CurrentState::oat2AccessToken;
    q.NewToken(now);
    json = TokenJSON(q, now, q.App->RefreshToken);
  };

  if (grant == "AUTHORIZATION_CODE") {
    const std::string code = Param(params, "code");
    r = FRequests.GetRequestByAuthorizationCode(code);
    bool replayed = false;
    if (!r) {
      err.Set("invalid_request", "Authorization Code not found " + code);
    } else {
      std::lock_guard g(r->Lock);
      // A code used again: whoever holds it, the tokens issued for it are
      // no longer safe (RFC 6749 section 4.1.2).
      replayed = r->GrantType == TqirOAuth2GrantTypes::auth2Code && HasToken(*r);
      if (replayed) {
        err.Set("invalid_request", "Invalid request");
      } else if (FOptions.PKCE) {
        r->PKCE_CodeVerifier = Param(params, "code_verifier");
        const std::string method = Upper(r->PKCE_CodeChallengeMethod);
        if (method != "S256" && method != "PLAIN") {
          err.Set("invalid_grant", "Invalid PKCE Code Challenge Method.");
        } else if (!IsPKCEText(r->PKCE_CodeVerifier)) {
          err.Set("invalid_grant", "Invalid PKCE Code Verifier.");
        } else if (method == "S256") {
          if (!plat::constant_time_equal(EncodeBase64Url(SHA256Text(r->PKCE_CodeVerifier)), r->PKCE_CodeChallenge))
            err.Set("invalid_grant", "Invalid PKCE Code Verifier.");
        } else if (!SameSecret(r->PKCE_CodeVerifier, r->PKCE_CodeChallenge)) {
          err.Set("invalid_grant", "Invalid PKCE Code Verifier.");
        }
      }
      // Runs only when the PKCE checks passed, so a wrong verifier leaves the state as it was and
      // issues nothing.
      if (!err.Failed()) grantToken(*r, Param(params, "redirect_uri"), true);
    }
    // Removing the request ends its access and refresh token together, as both are looked up
    // through the list. The flag carries the decision out of the locked block because
    // RemoveRequest needs the list lock.
    if (replayed) FRequests.RemoveRequest(r);
    if (err.Failed()) {
      reply(aReply);
      return true;
    }
    // The reply gets its own copy of json, so the handler called next sees the same text but can't
    // alter what is sent.
    JSONReply(aReply, 200, json);
    if (OnOAuth2AfterAccessToken) OnOAuth2AfterAccessToken(*this, aConnection, r, json);
    return true;
  }

  if (grant == "CLIENT_CREDENTIALS") {
    r = std::make_shared<TqirHTTPOAuth2Request>();
    r->GrantType = TqirOAuth2GrantTypes::auth2ClientCredentials;
    // grantToken accepts only this state. No code is involved, so this grant starts there and
    // passes aCode as false, which skips the sign-in and the deadline.
    r->CurrentState = TqirOAuth2CurrentState::oat2AuthorizationCode;
    r->Client_Id = clientId;
    r->Redirect_URI = Param(params, "redirect_uri");
    r->Scope = Param(params, "scope");
    r->App = GetAppByClientId(clientId);
    if (!r->App)
      err.Set("invalid_client", "Client authentication failed", 401);
    else
      grantToken(*r, r->Redirect_URI, false);
    if (err.Failed()) {
      reply(aReply);
      return true;
    }
    // Listed only once it holds a token, so a failed attempt leaves nothing behind and
    // PurgePending never sees it as pending.
    FRequests.AddItem(r);
    JSONReply(aReply, 200, json);
    if (OnOAuth2AfterAccessToken) OnOAuth2AfterAccessToken(*this, aConnection, r, json);
    return true;
  }

  if (grant == "REFRESH_TOKEN") {
    const std::string refresh = Param(params, "refresh_token");
    r = FRequests.GetRequestByRefreshToken(refresh);
    if (!r) {
      err.Set("invalid_request", "Refresh Token not found " + refresh);
      // A refresh token that was replaced already: someone else has it too,
      // so every token of that grant ends.
      if (auto stolen = FRequests.GetRequestByUsedRefreshToken(refresh)) FRequests.RemoveRequest(stolen);
    } else {
      std::lock_guard g(r->Lock);
      // An omitted scope asks for the one granted (RFC 6749 section 6).
      const std::string scope = HasParam(params, "scope") ? Param(params, "scope") : r->Scope;
      if (!HasToken(*r) || !r->App || !r->App->RefreshToken)
        err.Set("invalid_request", "Invalid request");
      else if (scope != r->Scope)
        err.Set("invalid_request", Format2("Scope %s is different from the previous value %s", r->Scope, scope));
      else if (r->Client_Id != clientId)
        err.Set("invalid_request",
                Format2("Client_Id %s is different from the previous value %s", r->Client_Id, clientId));
      else if (!plat::constant_time_equal(r->App->ClientSecret, secret))
        err.Set("invalid_client", "ClientSecret is different from the previous value", 401);
      if (!err.Failed()) {
        // Must come before TokenJSON: it clears the old tokens, and TokenJSON then generates and
        // prints the new pair.
        r->RefreshToken(now);
        json = TokenJSON(*r, now, true);
      }
    }
    if (err.Failed()) {
      reply(aReply);
      return true;
    }
    JSONReply(aReply, 200, json);
    if (OnOAuth2AfterRefreshToken) OnOAuth2AfterRefreshToken(*this, aConnection, r, json);
    return true;
  }
  // An unknown grant_type sets no reply, and ProcessRequest turns the false into a 404.
  return false;
}

bool TqirHTTPComponentServer_OAuth2::IsOAuth2TokenValid(const Conn& aConnection, const THeaderLines& aHeaders) {
  if (!HasAuthorization(aHeaders)) return false;
  const std::string token = GetBearerToken(aHeaders);
  return !token.empty() && IsOAuth2TokenValid(aConnection, token);
}

bool TqirHTTPComponentServer_OAuth2::IsOAuth2TokenValid(const Conn& aConnection, const std::string& aToken) {
  bool cancel = false;
  if (OnOAuth2BeforeRequest)
    OnOAuth2BeforeRequest(*this, aConnection, aConnection ? aConnection->RequestLines() : THeaderLines{}, cancel);
  if (cancel) return true;
  const auto now = CurrentTime();
  RequestPtr found;
  {
    TqirHTTPOAuth2Requests::Locked list(FRequests);
    // Going from the back by index lets entries be erased on the way: only those already visited
    // shift. With three entries i runs 2, 1, 0, and testing before the decrement stops it without
    // wrapping below zero.
    for (size_t i = list->size(); i-- > 0;) {
      auto r = std::static_pointer_cast<TqirHTTPOAuth2Request>((*list)[i]);
      std::unique_lock g(r->Lock);
      if (!HasToken(*r)) continue;
      if (r->Token.ExpiresIn(now) <= 0) {
        g.unlock();
        list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (SameSecret(r->Token.PeekAccessToken(), aToken)) {
        // The shared pointer keeps the request alive after the list is unlocked, even if another
        // thread removes it before the handler runs.
        found = r;
        break;
      }
    }
  }
  if (!found) return false;
  // The handler can still turn down a token that was found, for example by its scope, and runs
  // after the locks are released.
  bool valid = true;
  if (OnOAuth2AfterValidateAccessToken) OnOAuth2AfterValidateAccessToken(*this, aConnection, found, valid);
  return valid;
}

// Without a handler the answer is true, so the caller is told to disconnect unless one decides
// otherwise.
bool TqirHTTPComponentServer_OAuth2::IsOAuth2Unauthorized(const Conn& aConnection) {
  bool disconnect = true;
  if (OnOAuth2Unauthorized) OnOAuth2Unauthorized(*this, aConnection, disconnect);
  return disconnect;
}

void TqirHTTPComponentServer_OAuth2::GetOAuth2ResponseError(const Conn& aConnection, int& aResponseCode,
                                                            std::string& aResponseText, THeaderLines& aHeaders) {
  // The defaults are set before the handler is called, so it starts from a complete 401 answer and
  // changes only what it needs to.
  aResponseCode = 401;
  aResponseText = "Unauthorized";
  if (OnOAuth2ResponseError) OnOAuth2ResponseError(*this, aConnection, aResponseCode, aResponseText, aHeaders);
}

}  // namespace qir
