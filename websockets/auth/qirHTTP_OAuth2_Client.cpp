/*
 * Obtains OAuth2 tokens and renews them on a timer. For the two code grants DoStart opens a local
 * listener and sends the browser to the authorization URL; the redirect arrives in
 * DoHTTPCommandGet, which checks the state and lets GetAccessToken exchange the code. Other grants
 * go straight to GetAccessToken. A token is passed on through events and may arm the timer, whose
 * thread calls Refresh. Handlers can therefore run on the caller's thread, a connection thread or
 * the timer thread. FServerLock covers the listener and its stopper thread, FTimerLock the timer's
 * schedule.
 */
#include "websockets/auth/qirHTTP_OAuth2_Client.h"

#include <cctype>
#include <charconv>
#include <sstream>

#include "foundation/uXJsonObj.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpText.h"
#include "platform/runtime/Crypto.h"
#include "platform/runtime/OpenUrl.h"

namespace qir {

namespace {
// Set by the callback handler, run by the same connection thread once the
// answer has been written.
thread_local std::function<void()> tAfterAnswer;
}  // namespace

namespace {

// The casts to unsigned char matter: std::isspace is undefined for negative values, which bytes
// above 127 can be where char is signed.
std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

bool StartsHTTPS(const std::string& url) {
  if (url.size() < 8) return false;
  std::string p = url.substr(0, 8);
  for (auto& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return p == "https://";
}

// The fields of a token endpoint's reply as text, empty when absent. json tells a JSON object with
// missing fields from a body that was no JSON object at all.
struct TokenReply {
  std::string access_token, token_type, expires_in, refresh_token, scope;
  std::string error, error_description, error_uri;
  bool json = false;
};

// Does not fail on a malformed body: parse errors are swallowed and the caller sees json false and
// empty fields. An array or a bare value counts as malformed too, since only an object can carry
// the named fields.
TokenReply ParseReply(const std::string& body) {
  TokenReply r;
  try {
    auto doc = TXJsonBaseObject::ParseUtf8(body);
    auto* o = dynamic_cast<TXJsonObject*>(doc.get());
    if (!o) return r;
    r.json = true;
    auto get = [&](const char* n) { return o->Contains(n) ? o->GetString(n) : std::string(); };
    r.access_token = get("access_token");
    r.token_type = get("token_type");
    r.expires_in = get("expires_in");
    r.refresh_token = get("refresh_token");
    r.scope = get("scope");
    r.error = get("error");
    r.error_description = get("error_description");
    r.error_uri = get("error_uri");
  } catch (const std::exception&) {
  }
  return r;
}

// Accepts the text only when all of it is a number that fits: "3600" gives 3600, while "", "3600s"
// and an overflowing value return false and leave out unchanged. Callers that ignore the result
// thus keep the lifetime they had.
bool ToInt(const std::string& s, int32_t& out) {
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = v;
  return true;
}

}  // namespace

// Encodes byte by byte for a form body or query, so a multi-byte UTF-8 character becomes several
// escapes. "/" is 0x2F, high half 2 and low half 15, giving "%2F"; "a b/c" becomes "a+b%2Fc".
std::string OAuth2FormEncode(std::string_view aValue) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(aValue.size());
  for (unsigned char c : aValue) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Turns one scope per line into the space-separated list OAuth expects. Trim also takes off the
// "\r" of Windows line ends, and blank lines are skipped, so "openid\r\n\r\n email" gives "openid
// email".
std::string TqirHTTPOAuth_AuthorizationServer::GetScopeUnEncoded() const {
  std::istringstream in(Scope);
  std::string line, out;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty()) continue;
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

std::string TqirHTTPOAuth_AuthorizationServer::GetScope() const { return OAuth2FormEncode(GetScopeUnEncoded()); }

// Made on first use and then kept, because the value sent in the authorization URL must be the one
// the callback is compared with. 16 random bytes give 32 hex digits.
const std::string& TqirHTTPOAuth2_Options::State() {
  if (FState.empty()) {
    FState = plat::to_hex_lower(plat::random_bytes(16));
    for (auto& c : FState) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return FState;
}

// ---------------------------------------------------------------------------

TqirHTTPComponentClient_OAuth::~TqirHTTPComponentClient_OAuth() { TqirHTTPComponentClient_OAuth::DoStopServer(); }

void TqirHTTPComponentClient_OAuth::DoStartServer() {
  std::lock_guard lk(FServerLock);
  // A second start while the listener runs is a no-op, so changed LocalServerOptions take effect
  // only after a stop.
  if (FHTTPServer) return;
  auto s = std::make_unique<plat::HttpServer>();
  s->options().on_command_get = [this](plat::ServerContext&, plat::HttpRequestInfo& rq, plat::HttpResponseInfo& rs) {
    DoHTTPCommandGet(rq, rs);
  };
  auto& t = s->tcp().options();
  // What a callback left for after its answer runs once that answer is out
  // (the connection's own thread), so stopping cannot cut it off.
  t.on_disconnect = [](plat::ServerContext&) {
    // A moved-from std::function has no guaranteed state, so it is cleared explicitly; otherwise a
    // later connection on this thread could run the same action again. It is emptied before the
    // call, so an action that throws is not left behind either.
    std::function<void()> f = std::move(tAfterAnswer);
    tAfterAnswer = nullptr;
    if (!f) return;
    try {
      f();
    } catch (...) {
    }
  };
  t.bindings = {{LocalServerOptions.IP, static_cast<uint16_t>(LocalServerOptions.Port)}};
  if (LocalServerOptions.SSL) {
    plat::TlsOptions tls;
    tls.mode = plat::TlsMode::Server;
    tls.cert_file = LocalServerOptions.CertFile;
    tls.key_file = LocalServerOptions.KeyFile;
    t.tls = tls;
  }
  s->start();
  // Stored only after start() has succeeded. When it throws, FHTTPServer stays null and a later
  // start can try again.
  FHTTPServer = std::move(s);
}

void TqirHTTPComponentClient_OAuth::StopServerNow() {
  std::unique_ptr<plat::HttpServer> s;
  {
    std::lock_guard lk(FServerLock);
    // The pointer is taken out under the lock, but stop() runs without it: stopping waits for
    // connection threads, and those may need FServerLock in GetRedirectURL or StopServerLater.
    // Only one caller gets the pointer, so the listener is stopped once.
    s = std::move(FHTTPServer);
  }
  if (s) s->stop();
}

void TqirHTTPComponentClient_OAuth::JoinStopper() {
  std::thread t;
  {
    std::lock_guard lk(FServerLock);
    // A thread cannot join itself, so a call on the stopper thread leaves FStopper in place. The
    // join below happens outside the lock because the stopper takes FServerLock in StopServerNow.
    if (FStopper.joinable() && FStopper.get_id() != std::this_thread::get_id()) t = std::move(FStopper);
  }
  if (t.joinable()) t.join();
}

void TqirHTTPComponentClient_OAuth::DoStopServer() {
  // Stopping waits for the connection threads, so no callback can ask for
  // a stopper after this; then the one asked before is joined.
  StopServerNow();
  JoinStopper();
}

// Lets a connection thread end the listener it is running on. Calling StopServerNow there would
// wait for that very thread, so a separate thread does it; DoStopServer joins that thread later.
void TqirHTTPComponentClient_OAuth::StopServerLater() {
  std::thread previous;
  {
    std::lock_guard lk(FServerLock);
    if (!FHTTPServer) return;  // stopped, or being stopped
    // Moved out before the assignment, because assigning to a std::thread that is still joinable
    // terminates the process.
    previous = std::move(FStopper);
    FStopper = std::thread([this] {
      try {
        StopServerNow();
      } catch (...) {
      }
    });
  }
  if (previous.joinable()) previous.join();
}

bool TqirHTTPComponentClient_OAuth::OpenWebBrowser(const std::string& aURL) {
  return plat::open_url(aURL, BrowserCommand);
}

// A configured RedirectURL wins; otherwise the URL is built from the listener's settings. With
// Port 0 the system chooses the port, so the bound one is read from the running server; without a
// running server it stays 0. The caller must not hold FServerLock.
std::string TqirHTTPComponentClient_OAuth::GetRedirectURL() {
  if (!LocalServerOptions.RedirectURL.empty()) return LocalServerOptions.RedirectURL;
  int port = LocalServerOptions.Port;
  if (port == 0) {
    std::lock_guard lk(FServerLock);
    if (FHTTPServer) {
      auto b = FHTTPServer->tcp().active_bindings();
      if (!b.empty()) port = b.front().port;
    }
  }
  return std::string(LocalServerOptions.SSL ? "https://" : "http://") + LocalServerOptions.IP + ":" +
         std::to_string(port);
}

// ---------------------------------------------------------------------------

TqirHTTPComponentClient_OAuth2::~TqirHTTPComponentClient_OAuth2() {
  // The listener goes first, since a callback in progress can still call SetTimer and start the
  // timer thread. It cannot be left to the base destructor, which runs when this class's members
  // are already gone.
  DoStopServer();
  {
    std::lock_guard lk(FTimerLock);
    // Set under the lock so that TimerLoop cannot miss it between testing the flag and starting to
    // wait. The join then waits for a refresh that is running.
    FTimerQuit = true;
  }
  FTimerCV.notify_all();
  if (FTimer.joinable()) FTimer.join();
}

// The timer is disarmed after the listener has stopped, so one armed by a last callback is
// cancelled too. The timer thread itself stays asleep for the next SetTimer.
void TqirHTTPComponentClient_OAuth2::Stop() {
  DoStopServer();
  DisableTimer();
}

void TqirHTTPComponentClient_OAuth2::DoStart() {
  FRefreshToken.clear();
  try {
    switch (OAuth2Options.GrantType) {
      case TqirOAuth2GrantTypes::auth2Code:
      case TqirOAuth2GrantTypes::auth2CodePKCE:
        // The listener must run before the URL is built, because with Port 0 the redirect URL
        // needs the bound port. DoStart returns once the browser is open; the token comes later,
        // on a connection thread.
        DoStartServer();
        DoAuthorize();
        break;
      default: {
        std::string resp, text;
        // These grants need no browser, so the request blocks the caller. Its result is not
        // examined here, because success and failure are both reported through the events.
        GetAccessToken("", resp, text);
      }
    }
  } catch (...) {
    DoStopServer();
    throw;
  }
}

void TqirHTTPComponentClient_OAuth2::DoPKCE() {
  if (OAuth2Options.GrantType != TqirOAuth2GrantTypes::auth2CodePKCE) return;
  FPKCE_CodeVerifier = plat::base64url_encode(plat::random_bytes(32));
  // The challenge is the hash of the verifier's encoded text, not of the 32 raw bytes. The server
  // repeats this on the code_verifier that GetAccessToken sends, so the verifier must not change
  // between the two requests.
  FPKCE_CodeChallenge = plat::base64url_encode(plat::digest(plat::Digest::sha256, FPKCE_CodeVerifier));
  FPKCE_CodeChallengeMethod = "S256";
}

// For the PKCE grant DoPKCE must have run first, since the challenge is only read here. Asking for
// the state creates one if none is held yet.
std::string TqirHTTPComponentClient_OAuth2::GetAuthorizationURL() {
  std::string p = "response_type=code";
  if (!OAuth2Options.ClientId.empty()) p += "&client_id=" + OAuth2FormEncode(OAuth2Options.ClientId);
  const std::string redirect = GetRedirectURL();
  if (!redirect.empty()) p += "&redirect_uri=" + OAuth2FormEncode(redirect);
  p += "&scope=" + OAuth2FormEncode(AuthorizationServerOptions.GetScopeUnEncoded());
  p += "&state=" + OAuth2FormEncode(OAuth2Options.State());
  if (OAuth2Options.GrantType == TqirOAuth2GrantTypes::auth2CodePKCE)
    p += "&code_challenge=" + FPKCE_CodeChallenge + "&code_challenge_method=" + FPKCE_CodeChallengeMethod;
  // An authorization URL may bring parameters of its own: "/auth?tenant=1" is continued with
  // "&response_type=code", "/auth" with "?response_type=code".
  const auto& a = AuthorizationServerOptions.AuthURL;
  return a + (a.find('?') == std::string::npos ? "?" : "&") + p;
}

void TqirHTTPComponentClient_OAuth2::DoAuthorize() {
  if (AuthorizationServerOptions.AuthURL.empty()) throw std::runtime_error("Authentication URL must not be empty.");
  if (AuthorizationServerOptions.TokenURL.empty()) throw std::runtime_error("Token URL must not be empty.");
  if (OAuth2Options.ClientId.empty()) throw std::runtime_error("Client ID must not be empty.");
  // Cleared before the URL is built, because GetAuthorizationURL draws a new state when none is
  // held. DoPKCE likewise comes first, so that the URL carries the new challenge.
  OAuth2Options.ClearState();
  DoPKCE();
  std::string url = GetAuthorizationURL();
  if (DoBeforeAuthorizeCode(url))
    if (!OpenWebBrowser(url)) throw std::runtime_error("WebBrowser cannot be opened.");
}

void TqirHTTPComponentClient_OAuth2::DoHTTPCommandGet(plat::HttpRequestInfo& rq, plat::HttpResponseInfo& rs) {
  // Browsers ask for the icon on their own. Without this exit that request, which has no state,
  // would count as a failed callback and shut the listener down.
  if (rq.document == "/favicon.ico") {
    rs.response_no = 404;
    return;
  }
  auto param = [&](const char* n) { return plat::find_value(rq.params, n); };
  const std::string code = param("code"), state = param("state"), scope = param("scope"), error = param("error"),
                    desc = param("error_description"), uri = param("error_uri");
  const std::string raw = rq.unparsed_params;
  const std::string expected = OAuth2Options.State();
  // Checked before error and code are looked at, so a request that does not belong to this
  // authorization cannot deliver either of them.
  if (!plat::constant_time_equal(state, expected)) {
    std::string msg = "State Value " + state + " is different from request " + expected;
    rs.response_no = 500;
    rs.content_text = msg;
    rs.content_type = "text/plain";
    rs.close_connection = true;
    // The event and the stop wait until the connection closes, which close_connection brings
    // about, so the browser still gets its page. The values are captured by copy because this
    // function has returned by then.
    tAfterAnswer = [this, error, msg, raw, state, uri] {
      DoErrorAuthorizeCode(error, msg, raw, state, uri);
      StopServerLater();
    };
    return;
  }
  if (!error.empty()) {
    rs.content_text = error + " " + desc;
    rs.content_type = "text/plain";
    rs.close_connection = true;
    tAfterAnswer = [this, error, desc, raw, state, uri] {
      DoErrorAuthorizeCode(error, desc, raw, state, uri);
      StopServerLater();
    };
    return;
  }
  DoAfterAuthorizeCode(code, state, raw, scope);
  std::string response, text;
  // The exchange runs while the browser waits, so its outcome can be the page: FLastStatus becomes
  // the status and text the body, after OnHTTPResponse has had the chance to replace both. This
  // path does not stop the listener itself.
  GetAccessToken(code, response, text);
  int status = FLastStatus;
  DoHTTPResponse(status, text);
  rs.response_no = status;
  rs.content_text = text;
  rs.content_type = "text/plain";
}

void TqirHTTPComponentClient_OAuth2::SetupHTTP(TqirIdHTTP& h, bool aBasic) {
  h.TLSOptions.Assign(HTTPClientOptions.TLSOptions);
  h.LogOptions = HTTPClientOptions.LogOptions;
  h.Log = !HTTPClientOptions.LogOptions.FileName.empty();
  h.Request().accept = "application/json";
  h.Request().content_type = "application/x-www-form-urlencoded";
  // For the password grant the caller passes false, because the user name and password already
  // travel in the body.
  if (aBasic && !OAuth2Options.Username.empty())
    h.Request().custom_headers.add_line("Authorization: Basic " +
                                        plat::base64_encode(OAuth2Options.Username + ":" + OAuth2Options.Password));
}

// Builds the form for the configured grant, posts it and reports the outcome through the events;
// aCode matters only to the code grants. On failure it returns false, with FLastStatus and aText
// set for the browser page unless OnBeforeAccessToken took over. True means a token arrived, even
// when a handler then claimed it.
bool TqirHTTPComponentClient_OAuth2::GetAccessToken(const std::string& aCode, std::string& aResponse,
                                                    std::string& aText) {
  using G = TqirOAuth2GrantTypes;
  const G grant = OAuth2Options.GrantType;
  FLastStatus = 0;
  std::string body;
  if (grant == G::auth2Code || grant == G::auth2CodePKCE)
    body = "grant_type=authorization_code&code=" + OAuth2FormEncode(aCode);
  else if (grant == G::auth2ClientCredentials)
    body = "grant_type=client_credentials&scope=" + AuthorizationServerOptions.GetScope();
  else
    body = "grant_type=password&username=" + OAuth2FormEncode(OAuth2Options.Username) +
           "&password=" + OAuth2FormEncode(OAuth2Options.Password) + "&scope=" + AuthorizationServerOptions.GetScope();
  if (grant == G::auth2Code || grant == G::auth2CodePKCE) {
    // OAuth requires the same redirect URI here as in the authorization request, so both take it
    // from GetRedirectURL.
    const std::string redirect = GetRedirectURL();
    if (!redirect.empty()) body += "&redirect_uri=" + OAuth2FormEncode(redirect);
  }
  if (!OAuth2Options.ClientId.empty()) body += "&client_id=" + OAuth2FormEncode(OAuth2Options.ClientId);
  if (!OAuth2Options.ClientSecret.empty()) body += "&client_secret=" + OAuth2FormEncode(OAuth2Options.ClientSecret);
  if (grant == G::auth2CodePKCE) body += "&code_verifier=" + OAuth2FormEncode(FPKCE_CodeVerifier);

  std::string url = AuthorizationServerOptions.TokenURL;
  if (!DoBeforeAccessToken(url, body)) return false;
  // Tested after the event because a handler may have changed url.
  if (!StartsHTTPS(url)) {
    const std::string msg = "Token URL must use HTTPS: " + url;
    FLastStatus = 500;
    aText = msg;
    DoErrorAccessToken("invalid_request", msg, "", "");
    return false;
  }
  TqirIdHTTP http;
  SetupHTTP(http, grant != G::auth2ResourceOwnerPassword);
  try {
    aResponse = http.Post(url, body);
    FLastStatus = http.ResponseCode();
  } catch (const plat::HttpStatusError& e) {
    FLastStatus = e.status();
    aResponse = e.body();
    aText = e.body();
    const TokenReply r = ParseReply(aResponse);
    // OAuth servers answer a refused request with status 400 and a JSON error object, whose fields
    // are passed on. For other statuses or bodies the raw text serves as the description.
    if (e.status() == 400 && r.json)
      DoErrorAccessToken(r.error, r.error_description, aResponse, r.error_uri);
    else
      DoErrorAccessToken("invalid_request", aResponse, "", "");
    return false;
  } catch (const std::exception& e) {
    FLastStatus = 500;
    aText = e.what();
    DoErrorAccessToken("invalid_request", e.what(), "", "");
    return false;
  }
  const TokenReply r = ParseReply(aResponse);
  if (FLastStatus < 200 || FLastStatus > 299 || r.access_token.empty()) {
    // A 2xx reply without a token is still a failure. A 200 with "{}" becomes 502, so the browser
    // is not shown a success status.
    if (FLastStatus >= 200 && FLastStatus <= 299) FLastStatus = 502;
    aText = "No access token was received.";
    if (!r.error.empty())
      DoErrorAccessToken(r.error, r.error_description, aResponse, r.error_uri);
    else
      DoErrorAccessToken("invalid_request", "no access_token in the reply", aResponse, "");
    return false;
  }
  aText = "The operation was successful, you can close your browser now.";
  // Emptied first, so that when a handler takes the token over no refresh token is left, and a
  // timer armed earlier finds nothing to do in OnTimerEvent.
  FRefreshToken.clear();
  if (DoAfterAccessToken(r.access_token, r.token_type, r.expires_in, r.refresh_token, r.scope, aResponse)) {
    FRefreshToken = r.refresh_token;
    // An absent or unreadable lifetime leaves FExpiresIn as it was. With 3600 the timer below is
    // set to 1800 seconds; a lifetime of 1 is not halved, as integer division would give 0.
    ToInt(r.expires_in, FExpiresIn);
    DoAuthToken(r.token_type, r.access_token, aResponse);
    // Renewed at half the lifetime, so that the new token is there in time.
    if (!FRefreshToken.empty() && FExpiresIn > 0) SetTimer(FExpiresIn > 1 ? FExpiresIn / 2 : 1);
  }
  return true;
}

// On the timer path aRefreshToken refers to FRefreshToken itself, so it must not be read once a
// new token has been stored there. Only HTTP status errors are handled here; other exceptions
// reach the caller, which on the timer path is TimerLoop.
void TqirHTTPComponentClient_OAuth2::Refresh(const std::string& aRefreshToken) {
  FRefreshToken = aRefreshToken;
  std::string body = "grant_type=refresh_token&refresh_token=" + OAuth2FormEncode(aRefreshToken) +
                     "&scope=" + AuthorizationServerOptions.GetScope();
  if (!OAuth2Options.ClientId.empty()) body += "&client_id=" + OAuth2FormEncode(OAuth2Options.ClientId);
  if (!OAuth2Options.ClientSecret.empty()) body += "&client_secret=" + OAuth2FormEncode(OAuth2Options.ClientSecret);
  std::string url = AuthorizationServerOptions.TokenURL;
  if (!DoBeforeRefreshToken(url, body)) return;
  if (!StartsHTTPS(url)) {
    DoErrorRefreshToken("invalid_request", "Token URL must use HTTPS: " + url, "", "");
    return;
  }
  TqirIdHTTP http;
  SetupHTTP(http, OAuth2Options.GrantType != TqirOAuth2GrantTypes::auth2ResourceOwnerPassword);
  std::string resp;
  try {
    resp = http.Post(url, body);
  } catch (const plat::HttpStatusError& e) {
    const TokenReply r = ParseReply(e.body());
    if (e.status() == 400 && r.json)
      DoErrorRefreshToken(r.error, r.error_description, e.body(), r.error_uri);
    else
      DoErrorRefreshToken("invalid_request", e.body(), "", "");
    return;
  }
  const TokenReply r = ParseReply(resp);
  const int status = http.ResponseCode();
  if (status < 200 || status > 299 || r.access_token.empty()) {
    if (!r.error.empty())
      DoErrorRefreshToken(r.error, r.error_description, resp, r.error_uri);
    else
      DoErrorRefreshToken("invalid_request", "no access_token in the reply", resp, "");
    return;
  }
  if (DoAfterRefreshToken(r.access_token, r.token_type, r.expires_in, r.refresh_token, r.scope, resp)) {
    // A server may leave the refresh token out when the old one stays valid, so an empty field
    // must not erase it.
    if (!r.refresh_token.empty()) FRefreshToken = r.refresh_token;
    ToInt(r.expires_in, FExpiresIn);
    DoAuthToken(r.token_type, r.access_token, resp);
    if (FExpiresIn > 0) SetTimer(FExpiresIn);
  }
}

// ---- events ----------------------------------------------------------------

bool TqirHTTPComponentClient_OAuth2::DoBeforeAuthorizeCode(std::string& URL) {
  // The pattern of the Before and After events: a handler that sets handled takes the step over,
  // and the function then returns false. Without a handler the result is true and the default
  // action follows.
  bool handled = false;
  if (OnBeforeAuthorizeCode) OnBeforeAuthorizeCode(*this, URL, handled);
  return !handled;
}
bool TqirHTTPComponentClient_OAuth2::DoAfterAuthorizeCode(const std::string& Code, const std::string& State,
                                                          const std::string& RawParams, const std::string& Scope) {
  bool handled = false;
  // The event takes Scope before RawParams, the function the other way round. All are strings, so
  // the compiler would not notice a swap.
  if (OnAfterAuthorizeCode) OnAfterAuthorizeCode(*this, Code, State, Scope, RawParams, handled);
  return !handled;
}
void TqirHTTPComponentClient_OAuth2::DoErrorAuthorizeCode(const std::string& Error,
                                                          const std::string& Error_Description,
                                                          const std::string& RawParams, const std::string& State,
                                                          const std::string& Error_URI) {
  // Error events go out twice: first to the handler of this step, then through DoAuthTokenError,
  // which all three kinds of error share.
  if (OnErrorAuthorizeCode) OnErrorAuthorizeCode(*this, Error, Error_Description, Error_URI, State, RawParams);
  DoAuthTokenError(Error, Error_Description, RawParams);
}
bool TqirHTTPComponentClient_OAuth2::DoBeforeAccessToken(std::string& URL, std::string& Parameters) {
  bool handled = false;
  if (OnBeforeAccessToken) OnBeforeAccessToken(*this, URL, Parameters, handled);
  return !handled;
}
bool TqirHTTPComponentClient_OAuth2::DoAfterAccessToken(const std::string& a, const std::string& t,
                                                        const std::string& e, const std::string& r,
                                                        const std::string& s, const std::string& raw) {
  bool handled = false;
  if (OnAfterAccessToken) OnAfterAccessToken(*this, a, t, e, r, s, raw, handled);
  return !handled;
}
void TqirHTTPComponentClient_OAuth2::DoErrorAccessToken(const std::string& Error, const std::string& Error_Description,
                                                        const std::string& RawParams, const std::string& Error_URI) {
  if (OnErrorAccessToken) OnErrorAccessToken(*this, Error, Error_Description, Error_URI, RawParams);
  DoAuthTokenError(Error, Error_Description, RawParams);
}
bool TqirHTTPComponentClient_OAuth2::DoBeforeRefreshToken(std::string& URL, std::string& Parameters) {
  bool handled = false;
  if (OnBeforeRefreshToken) OnBeforeRefreshToken(*this, URL, Parameters, handled);
  return !handled;
}
bool TqirHTTPComponentClient_OAuth2::DoAfterRefreshToken(const std::string& a, const std::string& t,
                                                         const std::string& e, const std::string& r,
                                                         const std::string& s, const std::string& raw) {
  bool handled = false;
  if (OnAfterRefreshToken) OnAfterRefreshToken(*this, a, t, e, r, s, raw, handled);
  return !handled;
}
void TqirHTTPComponentClient_OAuth2::DoErrorRefreshToken(const std::string& Error, const std::string& Error_Description,
                                                         const std::string& RawParams, const std::string& Error_URI) {
  if (OnErrorRefreshToken) OnErrorRefreshToken(*this, Error, Error_Description, Error_URI, RawParams);
  DoAuthTokenError(Error, Error_Description, RawParams);
}
void TqirHTTPComponentClient_OAuth2::DoHTTPResponse(int& Code, std::string& Text) {
  if (OnHTTPResponse) OnHTTPResponse(*this, Code, Text);
}

// ---- refresh timer ---------------------------------------------------------

void TqirHTTPComponentClient_OAuth2::SetTimer(int64_t aSeconds) {
  {
    std::lock_guard lk(FTimerLock);
    // Any earlier schedule is dropped first. A delay above 2147483 seconds therefore leaves the
    // timer disarmed, although OnTimerSet is still told of it.
    FTimerArmed = false;
    if (aSeconds <= 2147483) {
      FTimerDue = std::chrono::steady_clock::now() + std::chrono::seconds(aSeconds);
      FTimerArmed = true;
      // The thread is created on first use and kept. When Refresh sets the timer from that thread,
      // it is joinable and no second one starts.
      if (!FTimer.joinable()) FTimer = std::thread([this] { TimerLoop(); });
    }
  }
  FTimerCV.notify_all();
  if (OnTimerSet) OnTimerSet(aSeconds);
}

void TqirHTTPComponentClient_OAuth2::DisableTimer() {
  {
    std::lock_guard lk(FTimerLock);
    FTimerArmed = false;
  }
  FTimerCV.notify_all();
}

void TqirHTTPComponentClient_OAuth2::TimerLoop() {
  std::unique_lock lk(FTimerLock);
  while (!FTimerQuit) {
    if (!FTimerArmed) {
      FTimerCV.wait(lk);
      continue;
    }
    // A wake-up alone proves nothing: SetTimer and DisableTimer also notify, and the schedule can
    // change while the lock is being regained. The event fires only if the timer is still armed
    // and due; otherwise the loop waits again with the current values.
    if (FTimerCV.wait_until(lk, FTimerDue) == std::cv_status::timeout && FTimerArmed &&
        std::chrono::steady_clock::now() >= FTimerDue) {
      // Disarmed before the event, so it fires once per SetTimer and a new schedule made during
      // the event is not overwritten afterwards.
      FTimerArmed = false;
      // Released because a refresh makes a network request and then calls SetTimer, which takes
      // this lock on the same thread.
      lk.unlock();
      try {
        OnTimerEvent();
      } catch (const std::exception& e) {
        // An exception that left the thread function would end the process, so it is turned into
        // an event here.
        OnTimerExceptionEvent(e);
      } catch (...) {
        OnTimerExceptionEvent(std::runtime_error("unknown exception"));
      }
      lk.lock();
    }
  }
}

void TqirHTTPComponentClient_OAuth2::OnTimerEvent() {
  if (!FRefreshToken.empty()) Refresh(FRefreshToken);
}

// Calls OnAuthTokenError directly on the timer thread, with the fixed error name "TimerException"
// and no raw reply, since none is at hand.
void TqirHTTPComponentClient_OAuth2::OnTimerExceptionEvent(const std::exception& E) {
  if (OnAuthTokenError) OnAuthTokenError(*this, "TimerException", E.what(), "");
}

}  // namespace qir
