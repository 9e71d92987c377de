/*
 * Runs the server side of an OAuth2 login. A login request is answered with a redirect to the
 * authorization server and a state cookie; the callback must bring that state back, and its code
 * is then exchanged for an access token. The token stays in a list on the server, and the browser
 * or caller holds only a random ID for it. Later requests to private endpoints are checked by that
 * ID, from a cookie or a bearer header, and the REST calls swap it for the real access token.
 * Answers are built in a response object that reaches its target through a thread-local pointer,
 * so they must be made on the thread that is answering the request.
 */
#include "websockets/auth/qirHTTP_OAuth2_Provider.h"

#include <cmath>
#include <limits>

#include "foundation/uXJsonObj.h"
#include "platform/http/HttpText.h"
#include "platform/runtime/Crypto.h"
#include "websockets/core/clients/qirHTTP_API.h"
#include "websockets/server/qirHTTP_Helpers.h"
#include "websockets/server/qirWebSocket_Server_Connection.h"

namespace qir {

namespace {

// Page text for a finished login when the token request leaves its own text empty.
constexpr const char* kSuccessText = "The operation was successful, you can close your browser now.";

// The answer being built on this thread, while a request is answered.
thread_local plat::HttpResponseInfo* tTarget = nullptr;

// Points tTarget at one answer for the life of a block and then puts the former pointer back, so
// scopes can nest and an early return or exception leaves no dangling pointer behind.
class TargetScope {
 public:
  explicit TargetScope(plat::HttpResponseInfo& t) : previous_(tTarget) { tTarget = &t; }
  ~TargetScope() { tTarget = previous_; }
  TargetScope(const TargetScope&) = delete;
  TargetScope& operator=(const TargetScope&) = delete;

 private:
  plat::HttpResponseInfo* previous_;
};

// "name=value" items of a query split at "&", both URL-decoded ("+" a
// blank). The first item of a name wins.
std::string QueryParam(std::string_view query, std::string_view name) {
  size_t pos = 0;
  // The test is <= so that an empty last item is still looked at. The last item sets amp to the
  // size, pos becomes size + 1 and the loop ends.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view item = query.substr(pos, amp - pos);
    const size_t eq = item.find('=');
    // The split comes before the decoding, so an encoded "&" or "=" stays part of its value:
    // "code=a%26b" gives "a&b". Without "=", substr(0, npos) takes the whole item as the name and
    // the value is empty, which callers can't tell from a missing name.
    if (plat::url_decode(item.substr(0, eq), true) == name)
      return eq == std::string_view::npos ? std::string() : plat::url_decode(item.substr(eq + 1), true);
    pos = amp + 1;
  }
  return {};
}

// The value of the first cookie of that name in the request's Cookie lines
// (HTTP/2: "cookie=" entries).
std::string CookieValue(const THeaderLines& aHeaders, std::string_view aName) {
  for (size_t i = 1; i < aHeaders.size(); ++i) {
    const std::string& line = aHeaders[i];
    if (line.empty()) break;  // the body follows
    std::string_view value;
    // Both prefixes are 7 characters long, hence the same substr(7) in either branch.
    if (line.size() >= 7 && plat::iequals(std::string_view(line).substr(0, 7), "cookie:"))
      value = std::string_view(line).substr(7);
    else if (line.size() >= 7 && plat::iequals(std::string_view(line).substr(0, 7), "cookie="))
      value = std::string_view(line).substr(7);
    else
      continue;
    plat::NameValueList cookies;
    plat::parse_cookie_header(value, cookies);
    for (const auto& [n, v] : cookies)
      if (n == aName) return v;
  }
  return {};
}

// The decoded path of a request, without its query.
std::string RequestEndpoint(const THeaderLines& aHeaders) {
  std::string path = GetRequestPath(aHeaders);
  // The query is cut off before decoding. The other way round, a "%3F" inside the path would
  // become "?" and shorten the endpoint that the privacy check sees.
  if (const size_t q = path.find('?'); q != std::string::npos) path.resize(q);
  return plat::url_decode(path, false);
}

// The provider's callback setting without its query, used as the Path of the state cookie; a
// cookie path holding a query would not match the callback request.
std::string CallbackPath(const TqirHTTPOAuthProvider& aProvider) {
  std::string cb = aProvider.CallbackQuery();
  if (const size_t q = cb.find('?'); q != std::string::npos) cb.resize(q);
  return cb;
}

// Refuses empty text, signs and blanks, all of which std::stoll would either throw on or quietly
// accept.
bool DigitsOnly(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- token reply

TqirOAuth2ProviderTokenReply ParseOAuth2ProviderTokenReply(const std::string& aJSON) {
  // Valid is set only at the very end, so each early return hands back a refused reply. Some text
  // fields may already be filled by then, so callers must look at Valid first.
  TqirOAuth2ProviderTokenReply r;
  std::unique_ptr<TXJsonBaseObject> doc;
  try {
    doc = TXJsonBaseObject::ParseUtf8(aJSON);
  } catch (const std::exception&) {
    return r;
  }
  const auto* o = dynamic_cast<const TXJsonObject*>(doc.get());
  if (!o) return r;
  // A member that is not a JSON string counts as empty, so a numeric access_token is refused just
  // like a missing one.
  auto text = [&](const char* n) { return o->GetType(n) == jdtString ? o->GetString(n) : std::string(); };
  r.AccessToken = text("access_token");
  r.TokenType = text("token_type");
  r.RefreshToken = text("refresh_token");
  r.Scope = text("scope");
  if (r.AccessToken.empty()) return r;
  // Lifetimes are limited to 2147483647 seconds whichever JSON type carries them, which also keeps
  // the later sum with the clock time small.
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (o->Contains("expires_in") && !o->IsNull("expires_in")) {  // null: as if missing
    switch (o->GetType("expires_in")) {
      case jdtInt:
      case jdtLong: {
        const int64_t v = o->GetLong("expires_in");
        // Only the upper end is checked. A negative lifetime passes here, but AddToken then
        // refuses it because the expiry does not lie ahead.
        if (v > kMax) return r;
        r.ExpiresIn = v;
        break;
      }
      case jdtULong: {
        const uint64_t v = o->GetULong("expires_in");
        if (v > static_cast<uint64_t>(kMax)) return r;
        r.ExpiresIn = static_cast<int64_t>(v);
        break;
      }
      case jdtFloat: {
        const double v = o->GetFloat("expires_in");
        // Whole numbers only: 3600.0 is taken, 3600.5 is not. Infinity, NaN and large values must
        // be ruled out before the cast, which is undefined for a value that does not fit.
        if (!std::isfinite(v) || v != std::floor(v) || v > static_cast<double>(kMax) || v < -static_cast<double>(kMax))
          return r;
        r.ExpiresIn = static_cast<int64_t>(v);
        break;
      }
      case jdtString: {
        const std::string v = o->GetString("expires_in");
        // The length test has to come before std::stoll, which throws on a number too long for it.
        // Ten digits are enough for the limit: "2147483647" passes, "2147483648" has the right
        // length but fails the comparison.
        if (!DigitsOnly(v) || v.size() > 10 || std::stoll(v) > kMax) return r;
        r.ExpiresIn = std::stoll(v);
        break;
      }
      default:
        return r;
    }
  }
  r.Valid = true;
  return r;
}

// ---------------------------------------------------------------- tokens

TqirHTTPOAuth2ProviderTokenPtr TqirHTTPOAuth2ProviderTokens::GetTokenByID(std::string_view aID) {
  if (aID.empty()) return nullptr;
  Locked list(*this);
  TqirHTTPOAuth2ProviderTokenPtr found;
  // The comparison stands before !found and the loop has no break, so every item is compared and
  // the time taken does not show where the match was. Expiry plays no part here;
  // GetAccessTokenByID looks at that.
  for (const auto& item : *list)
    if (plat::constant_time_equal(item->ID, aID) && !found)
      found = std::static_pointer_cast<TqirHTTPOAuth2ProviderToken>(item);
  return found;
}

// ---------------------------------------------------------------- response

void TqirHTTPOAuth2ProviderResponse::DoResponse() {
  if (!ResponseInfo) return;
  plat::HttpResponseInfo& rs = *ResponseInfo;
  // A redirect wins over an error code, and an error code over plain content. With none of the
  // three the target stays untouched, and the custom headers are not added either.
  const bool redirect = !RedirectURL.empty(), status = !redirect && ErrorCode > 0;
  if (!redirect && !status && Content.empty()) return;
  // Whatever an earlier response put into these fields is removed first, so a body can't remain
  // under a redirect or status. Header lines are not cleared; those of a second response are added
  // to the first.
  rs.content_text.clear();
  rs.content_stream.reset();
  rs.content_shared.reset();
  rs.response_text.clear();
  rs.location.clear();
  rs.auth_realm.clear();
  if (redirect) {
    rs.response_no = 302;
    rs.location = RedirectURL;
  } else if (status) {
    rs.response_no = ErrorCode;
    // For a status the content becomes the reason text, not a body. DoProcessHTTP then finds
    // content_text empty and writes a status answer.
    rs.response_text = Content;
  } else {
    rs.response_no = 200;
    rs.content_text = Content;
    rs.content_type = ContentType;
  }
  for (const std::string& line : CustomHeaders) rs.custom_headers.add_line(line);
}

// ---------------------------------------------------------------- component

TqirHTTPOAuth2ServerProvider_Options TqirHTTPComponentServer_OAuth2_Provider::OAuth2Options() const {
  // Returns a copy made under the lock. Methods take it once at their start, so a concurrent
  // SetOAuth2Options can't change the settings halfway through a request.
  std::lock_guard g(FOptionsLock);
  return FOptions;
}

void TqirHTTPComponentServer_OAuth2_Provider::SetOAuth2Options(const TqirHTTPOAuth2ServerProvider_Options& aOptions) {
  std::lock_guard g(FOptionsLock);
  FOptions = aOptions;
}

TqirHTTPOAuth2ProviderTokenPtr TqirHTTPComponentServer_OAuth2_Provider::AddToken(
    const TqirHTTPOAuthProviderPtr& aProvider, const std::string& aToken, const std::string& aScope,
    TqirOAuth2Clock::time_point aExpires, const std::string& aRefreshToken) {
  // A token must still have time to live. A lifetime of 0 gives an expiry equal to now, so nothing
  // is stored and the caller gets null.
  if (aExpires <= CurrentTime()) return nullptr;
  auto t = std::make_shared<TqirHTTPOAuth2ProviderToken>();
  // 32 random bytes give an ID of 64 hex digits. It has no relation to the access token, so the
  // cookie carrying it does not reveal the token.
  t->ID = plat::to_hex_lower(plat::random_bytes(32));
  t->Provider = aProvider;
  t->AccessToken = aToken;
  t->RefreshToken = aRefreshToken;
  t->Scope = aScope;
  t->Expires = aExpires;
  FTokens.AddItem(t);
  return t;
}

bool TqirHTTPComponentServer_OAuth2_Provider::RemoveToken(const std::string& aID) {
  if (aID.empty()) return false;
  // Declared before the lock so that it is destroyed after it: the item is moved here and its last
  // reference, if this is it, is released once the list is unlocked.
  std::vector<TqirQueueBase::ItemPtr> dropped;
  TqirHTTPOAuth2ProviderTokens::Locked list(FTokens);
  for (auto it = list->begin(); it != list->end(); ++it)
    if (plat::constant_time_equal((*it)->ID, aID)) {
      dropped.push_back(std::move(*it));
      list->erase(it);
      return true;
    }
  return false;
}

std::string TqirHTTPComponentServer_OAuth2_Provider::GetAccessTokenByID(const std::string& aID) {
  const auto now = CurrentTime();
  std::vector<TqirQueueBase::ItemPtr> dropped;  // freed after the lock
  std::string found;
  {
    TqirHTTPOAuth2ProviderTokens::Locked list(FTokens);
    // Goes from the end to the front, so erasing item i shifts only items already visited. Expired
    // items are dropped on the way, before their ID is compared, so an expired token is never
    // returned. The walk stops at a match and leaves earlier items for a later call; an empty aID
    // matches nothing and sweeps the whole list.
    for (size_t i = list->size(); i-- > 0;) {
      auto t = std::static_pointer_cast<TqirHTTPOAuth2ProviderToken>((*list)[i]);
      if (t->Expires <= now) {
        dropped.push_back(std::move((*list)[i]));
        list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (!aID.empty() && plat::constant_time_equal(t->ID, aID)) {
        found = t->AccessToken;
        break;
      }
    }
  }
  return found;
}

// Without a handler no endpoint is private, so protection starts only once the application assigns
// the event.
bool TqirHTTPComponentServer_OAuth2_Provider::IsPrivateEndpoint(const std::string& aEndpoint) {
  bool isPrivate = false;
  if (OnOAuth2IsPrivateEndpoint) OnOAuth2IsPrivateEndpoint(*this, aEndpoint, isPrivate);
  return isPrivate;
}

bool TqirHTTPComponentServer_OAuth2_Provider::IsPrivateRequest(const THeaderLines& aHeaders) {
  return Providers().Count() > 0 && IsPrivateEndpoint(RequestEndpoint(aHeaders));
}

// Gives the token ID from the cookie, not the access token; Call makes the exchange. Empty when
// cookies are disabled or the request has none of that name.
std::string TqirHTTPComponentServer_OAuth2_Provider::GetTokenID(const plat::HttpRequestInfo& aRequestInfo) {
  const auto o = OAuth2Options();
  if (!o.Cookies.Enabled) return {};
  for (const auto& [n, v] : aRequestInfo.cookies)
    if (n == o.Cookies.CookieName) return v;
  return {};
}

TqirHTTPOAuth2ProviderResponse TqirHTTPComponentServer_OAuth2_Provider::NewResponse(const Conn& aConnection) const {
  Response r;
  r.Connection = aConnection;
  // Outside a TargetScope this is null, and DoResponse then does nothing.
  r.ResponseInfo = tTarget;
  return r;
}

std::string TqirHTTPComponentServer_OAuth2_Provider::CookieLine(const TqirHTTPOAuth2ProviderToken& aToken) const {
  const auto c = OAuth2Options().Cookies;
  std::string line = "set-cookie: " + c.CookieName + "=" + aToken.ID;
  if (c.Secure) line += "; Secure";
  if (c.HttpOnly) line += "; HttpOnly";
  // Zero or less leaves Max-Age out, which makes it a session cookie for the browser.
  if (c.MaxAge > 0) line += "; Max-Age=" + std::to_string(c.MaxAge);
  if (!c.Domain.empty()) line += "; Domain=" + c.Domain;
  if (!c.SameSite.empty()) line += "; SameSite=" + c.SameSite;
  // Without a path the cookie would stay in the callback's folder.
  line += "; Path=/";
  return line;
}

std::string TqirHTTPComponentServer_OAuth2_Provider::StateCookieLine(const TqirHTTPOAuthProvider& aProvider,
                                                                     const std::string& aState, int32_t aMaxAge) const {
  // The path keeps this cookie to the callback address. SameSite has to be Lax, since the callback
  // is a top-level navigation coming from the authorization server's site, and a Strict cookie
  // would be held back there. An empty state with aMaxAge 0 makes the browser delete the cookie.
  return "Set-Cookie: " + OAuth2Options().StateCookieName + "=" + aState + "; Path=" + CallbackPath(aProvider) +
         "; Max-Age=" + std::to_string(aMaxAge) + "; Secure; HttpOnly; SameSite=Lax";
}

bool TqirHTTPComponentServer_OAuth2_Provider::DoProcessHTTP(const Conn& aConnection, const THeaderLines& aHeaders) {
  plat::HttpResponseInfo reply;
  // 0 marks a reply nobody filled. If it is still 0 after ProcessRequest, the request counts as
  // handled but nothing is written.
  reply.response_no = 0;
  if (!ProcessRequest(aConnection, aHeaders, reply)) return false;
  if (!aConnection || reply.response_no <= 0) return true;
  // The server closes the connection after the component's answer (the
  // redirect writer says so itself).
  // Lines from the application go out without line breaks of their own.
  auto clean = [](std::string s) {
    std::erase_if(s, [](char c) { return c == '\r' || c == '\n'; });
    return s;
  };
  std::vector<std::string> headers;
  for (const std::string& line : reply.custom_headers.lines()) headers.push_back(clean(line));
  // The redirect gets only its length line here, the other answers also "Connection: close", as
  // the redirect writer adds that by itself.
  if (reply.response_no == 302) {
    headers.push_back("Content-Length: 0");
    aConnection->WriteHTTPRedirect(clean(reply.location), headers);
    return true;
  }
  headers.push_back("Connection: close");
  headers.push_back("Content-Length: " + std::to_string(reply.content_text.size()));
  if (reply.content_text.empty())
    aConnection->WriteHTTPStatus(reply.response_no, reply.reason(), 0, headers);
  else
    aConnection->WriteHTTPResponse(reply.content_text, reply.content_type, 0, headers, reply.response_no);
  return true;
}

bool TqirHTTPComponentServer_OAuth2_Provider::ProcessRequest(const Conn& aConnection, const THeaderLines& aHeaders,
                                                             plat::HttpResponseInfo& aReply) {
  // From here on each Response made by NewResponse on this thread writes into aReply, including
  // those passed to application events.
  TargetScope scope(aReply);
  std::string path = GetRequestPath(aHeaders);
  if (const size_t q = path.find('?'); q != std::string::npos) path.resize(q);
  // Browsers ask for this icon unprompted; it is answered before the providers are consulted.
  if (path == "/favicon.ico") {
    Response r = NewResponse(aConnection);
    r.ErrorCode = 404;
    r.Content = "Not Found";
    r.DoResponse();
    return true;
  }
  if (auto p = GetProviderByLoginRequest(aHeaders)) {
    LoginStep(aConnection, p);
    return true;
  }
  // The result is passed on because a callback address with an unknown state is not treated as
  // handled.
  if (auto p = GetProviderByCallbackRequest(aHeaders)) return CallbackStep(aConnection, p, aHeaders);
  return false;
}

void TqirHTTPComponentServer_OAuth2_Provider::LoginStep(const Conn& aConnection,
                                                        const TqirHTTPOAuthProviderPtr& aProvider) {
  const auto o = OAuth2Options();
  // At least one second: with 0 the cookie would carry Max-Age=0 and be deleted at once, so no
  // callback could succeed.
  const int32_t lifetime = std::max<int32_t>(1, o.LoginLifetime);
  const auto now = CurrentTime();
  aProvider->PurgeClients(now, o.MaxPendingLogins, 1);
  // 16 random bytes become 32 hex digits, then upper case, the same form the client's own State()
  // has. The characters need no encoding in the URL or the cookie.
  std::string state = plat::to_hex_lower(plat::random_bytes(16));
  for (auto& c : state) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The pending login is filed under the state, which is how CallbackStep finds it again. Its
  // expiry and the cookie's Max-Age come from the same lifetime, so both run out together.
  auto login = aProvider->GetClient(state, true, now + std::chrono::seconds(lifetime));
  Response r = NewResponse(aConnection);
  r.RedirectURL = login->Client->GetAuthorizationURL();
  r.CustomHeaders.push_back(StateCookieLine(*aProvider, state, lifetime));
  r.DoResponse();
}

bool TqirHTTPComponentServer_OAuth2_Provider::CallbackStep(const Conn& aConnection,
                                                           const TqirHTTPOAuthProviderPtr& aProvider,
                                                           const THeaderLines& aHeaders) {
  const auto o = OAuth2Options();
  const std::string query = GetRequestQueryString(aHeaders);
  const std::string state = QueryParam(query, "state");
  const std::string code = QueryParam(query, "code");
  const std::string error = QueryParam(query, "error");
  const auto now = CurrentTime();
  aProvider->PurgeClients(now, o.MaxPendingLogins, 0);
  // The login is looked up before anything else is judged, so even an error callback must name a
  // state that is pending.
  auto login = aProvider->TakeClient(state, now);
  if (!login) return false;  // no login of this state in progress
  // Sent with a refusal as well as with a success: the state is used up either way and the browser
  // can forget its cookie.
  const std::string clearState = StateCookieLine(*aProvider, "", 0);
  auto refuse = [&] {
    Response r = NewResponse(aConnection);
    r.ErrorCode = 401;
    r.Content = "Unauthorized";
    r.CustomHeaders.push_back(clearState);
    r.DoResponse();
    return true;
  };
  // The state must come back to the browser that started the login.
  if (!plat::constant_time_equal(CookieValue(aHeaders, o.StateCookieName), state)) return refuse();
  if (!error.empty() || code.empty()) return refuse();
  TqirHTTPComponentClient_OAuth2& client = *login->Client;
  // Must be set before GetAccessToken, which makes the HTTP request these options are for.
  client.HTTPClientOptions = o.HTTPClientOptions;
  // The reply is read here; the client neither reports it nor arms its timer.
  client.OnAfterAccessToken = [](auto&, auto&, auto&, auto&, auto&, auto&, auto&, bool& Handled) { Handled = true; };
  std::string response, text;
  try {
    if (!client.GetAccessToken(code, response, text)) return refuse();
  } catch (const std::exception&) {
    return refuse();
  }
  const TqirOAuth2ProviderTokenReply reply = ParseOAuth2ProviderTokenReply(response);
  if (!reply.Valid) return refuse();
  // The lifetime counts from the time taken before the token request. If that request takes 2
  // seconds and expires_in is 3600, the token is dropped 3598 seconds after the answer, so the
  // error is on the early side.
  auto token = AddToken(aProvider, reply.AccessToken, reply.Scope, now + std::chrono::seconds(reply.ExpiresIn),
                        reply.RefreshToken);
  if (!token) return refuse();
  std::vector<std::string> lines;
  if (o.Cookies.Enabled) lines.push_back(CookieLine(*token));
  lines.push_back(clearState);
  DoTokenValid(aConnection, token, text.empty() ? kSuccessText : text, lines);
  return true;
}

void TqirHTTPComponentServer_OAuth2_Provider::DoTokenValid(const Conn& aConnection, const TokenPtr& aToken,
                                                           const std::string& aContent,
                                                           const std::vector<std::string>& aHeaders) {
  if (!OnOAuth2ProviderTokenValid) return;
  Response r = NewResponse(aConnection);
  // The response is filled before the event runs, so the handler starts from the finished page and
  // cookie lines, and DoResponse afterwards writes what it left there.
  r.Content = aContent;
  r.ContentType = "text/html";
  r.CustomHeaders = aHeaders;
  OnOAuth2ProviderTokenValid(*this, aConnection, aToken, r);
  r.DoResponse();
}

void TqirHTTPComponentServer_OAuth2_Provider::DoTokenUnknown(const Conn& aConnection, const std::string& aEndpoint) {
  if (!OnOAuth2ProviderTokenUnknown) return;
  Response r = NewResponse(aConnection);
  // Here the handler starts from an empty response. If it leaves it so, DoResponse changes nothing
  // in the target.
  OnOAuth2ProviderTokenUnknown(*this, aConnection, aEndpoint, r);
  r.DoResponse();
}

bool TqirHTTPComponentServer_OAuth2_Provider::CheckToken(const Conn& aConnection, const THeaderLines& aHeaders,
                                                         const std::string& aToken, const std::string& aEndpoint,
                                                         bool aReportUnknown) {
  bool cancel = false;
  if (OnOAuth2BeforeRequest) OnOAuth2BeforeRequest(*this, aConnection, aHeaders, cancel);
  // Cancelling ends the check with true: the request is accepted and the token is not looked up.
  if (cancel) return true;
  // An empty access token stands for an unknown or expired ID, so this lookup also clears expired
  // entries.
  if (!GetAccessTokenByID(aToken).empty()) return true;
  if (aReportUnknown) DoTokenUnknown(aConnection, aEndpoint);
  return false;
}

bool TqirHTTPComponentServer_OAuth2_Provider::CheckHeaders(const Conn& aConnection, const THeaderLines& aHeaders,
                                                           const std::string& aEndpoint) {
  const auto o = OAuth2Options();
  if (o.Cookies.Enabled) {
    const std::string id = CookieValue(aHeaders, o.Cookies.CookieName);
    // A cookie that fails is not reported, because a bearer header may still be good: a browser
    // with an outdated cookie and a valid bearer ID gets through. The unknown-token event is thus
    // raised at most once per request, while OnOAuth2BeforeRequest may run for both attempts.
    if (!id.empty() && CheckToken(aConnection, aHeaders, id, aEndpoint, false)) return true;
  }
  if (HasAuthorization(aHeaders)) {
    const std::string bearer = GetBearerToken(aHeaders);
    if (!bearer.empty()) return CheckToken(aConnection, aHeaders, bearer, aEndpoint, true);
  }
  // Reached when no bearer value was found. With no cookie ID either, OnOAuth2BeforeRequest has
  // not been called.
  DoTokenUnknown(aConnection, aEndpoint);
  return false;
}

bool TqirHTTPComponentServer_OAuth2_Provider::IsOAuth2TokenValid(const Conn& aConnection,
                                                                 const THeaderLines& aHeaders) {
  // Sets no target of its own. Outside a request being answered on this thread, the response given
  // to the unknown-token event has nowhere to go.
  return CheckHeaders(aConnection, aHeaders, RequestEndpoint(aHeaders));
}

bool TqirHTTPComponentServer_OAuth2_Provider::IsOAuth2TokenValid(const Conn& aConnection, const std::string& aToken) {
  const THeaderLines lines = aConnection ? aConnection->RequestLines() : THeaderLines{};
  return CheckToken(aConnection, lines, aToken, RequestEndpoint(lines), true);
}

bool TqirHTTPComponentServer_OAuth2_Provider::CheckRequest(const Conn& Connection, const std::string& aEndpoint,
                                                           const THeaderLines& Headers,
                                                           plat::HttpResponseInfo& aResponse) {
  // True means the request may go on. Without providers or for a public endpoint that is settled
  // before any event about tokens; after a false, aResponse holds what the unknown-token handler
  // put there.
  if (Providers().Count() == 0 || !IsPrivateEndpoint(aEndpoint)) return true;
  TargetScope scope(aResponse);
  return CheckHeaders(Connection, Headers, aEndpoint);
}

// ---------------------------------------------------------------- REST calls

std::string TqirHTTPComponentServer_OAuth2_Provider::Call(const char* aVerb, const std::string& aToken,
                                                          const std::string& aURL, const std::string* aBody,
                                                          const std::vector<std::string>& aHeaders) {
  const auto o = OAuth2Options();
  std::vector<std::string> headers = aHeaders;
  // aToken is the ID handed out by AddToken; the real access token is fetched only here, after the
  // caller's own header lines.
  headers.push_back("Authorization: Bearer " + GetAccessTokenByID(aToken));
  TqirHTTPAPI_client api;
  api.TLSOptions.Assign(o.HTTPClientOptions.TLSOptions);
  api.FLogFileName = o.HTTPClientOptions.LogOptions.FileName;
  // Logging is on exactly when a file name is set.
  api.FLog = !api.FLogFileName.empty();
  // Copied into a std::string so that == below compares the text; on const char* it would compare
  // addresses.
  const std::string verb = aVerb;
  const std::string body = aBody ? *aBody : std::string();
  if (verb == "GET") return api.Get(aURL, headers);
  if (verb == "POST") return api.Post(aURL, body, headers);
  if (verb == "PUT") return api.Put(aURL, body, headers);
  if (verb == "PATCH") return api.Patch(aURL, body, headers);
  // Any verb not matched above ends up here, so a new verb needs its own line before this one.
  return api.Delete(aURL, headers, body);
}

std::string TqirHTTPComponentServer_OAuth2_Provider::Get(const std::string& aToken, const std::string& aURL,
                                                         const std::vector<std::string>& aHeaders) {
  return Call("GET", aToken, aURL, nullptr, aHeaders);
}
std::string TqirHTTPComponentServer_OAuth2_Provider::Post(const std::string& aToken, const std::string& aURL,
                                                          const std::string& aBody,
                                                          const std::vector<std::string>& aHeaders) {
  return Call("POST", aToken, aURL, &aBody, aHeaders);
}
std::string TqirHTTPComponentServer_OAuth2_Provider::Put(const std::string& aToken, const std::string& aURL,
                                                         const std::string& aBody,
                                                         const std::vector<std::string>& aHeaders) {
  return Call("PUT", aToken, aURL, &aBody, aHeaders);
}
std::string TqirHTTPComponentServer_OAuth2_Provider::Patch(const std::string& aToken, const std::string& aURL,
                                                           const std::string& aBody,
                                                           const std::vector<std::string>& aHeaders) {
  return Call("PATCH", aToken, aURL, &aBody, aHeaders);
}
// Headers come before the body here, the reverse of Post, Put and Patch.
std::string TqirHTTPComponentServer_OAuth2_Provider::Delete(const std::string& aToken, const std::string& aURL,
                                                            const std::vector<std::string>& aHeaders,
                                                            const std::string& aBody) {
  return Call("DELETE", aToken, aURL, &aBody, aHeaders);
}
// These overloads take the token ID from the request's cookie, then go on to the overloads above.
// A caller that uses bearer headers has to pass the ID itself, since GetTokenID reads cookies
// only.
std::string TqirHTTPComponentServer_OAuth2_Provider::Get(const plat::HttpRequestInfo& aRequestInfo,
                                                         const std::string& aURL,
                                                         const std::vector<std::string>& aHeaders) {
  return Get(GetTokenID(aRequestInfo), aURL, aHeaders);
}
std::string TqirHTTPComponentServer_OAuth2_Provider::Post(const plat::HttpRequestInfo& aRequestInfo,
                                                          const std::string& aURL, const std::string& aBody,
                                                          const std::vector<std::string>& aHeaders) {
  return Post(GetTokenID(aRequestInfo), aURL, aBody, aHeaders);
}
std::string TqirHTTPComponentServer_OAuth2_Provider::Put(const plat::HttpRequestInfo& aRequestInfo,
                                                         const std::string& aURL, const std::string& aBody,
                                                         const std::vector<std::string>& aHeaders) {
  return Put(GetTokenID(aRequestInfo), aURL, aBody, aHeaders);
}
std::string TqirHTTPComponentServer_OAuth2_Provider::Patch(const plat::HttpRequestInfo& aRequestInfo,
                                                           const std::string& aURL, const std::string& aBody,
                                                           const std::vector<std::string>& aHeaders) {
  return Patch(GetTokenID(aRequestInfo), aURL, aBody, aHeaders);
}
std::string TqirHTTPComponentServer_OAuth2_Provider::Delete(const plat::HttpRequestInfo& aRequestInfo,
                                                            const std::string& aURL,
                                                            const std::vector<std::string>& aHeaders,
                                                            const std::string& aBody) {
  return Delete(GetTokenID(aRequestInfo), aURL, aHeaders, aBody);
}

}  // namespace qir
