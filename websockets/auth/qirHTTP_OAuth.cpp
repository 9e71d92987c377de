/*
 * Keeps the server's lists of OAuth applications and of outside sign-in providers, and matches
 * incoming GET requests to a provider. The parts of a provider sign-in fit together in this order:
 * GetProviderByLoginRequest picks the provider from the path, GetClient stores a pending login
 * under its state, GetProviderByCallbackRequest recognises the returning browser, and TakeClient
 * hands that login out once. PurgeClients limits how many logins wait in between. Each list has
 * its own lock, and the request matching works on a copy of the provider list, so it holds no lock
 * while it compares.
 */
#include "websockets/auth/qirHTTP_OAuth.h"

#include <algorithm>

#include "platform/runtime/Crypto.h"
#include "websockets/auth/qirHTTP_OAuth2_Client.h"
#include "websockets/core/protocol/qirBase_Helpers.h"

namespace qir {

TqirHTTPOAuthAppPtr TqirHTTPOAuthApps::AddApp(const std::string& aName, const std::string& aRedirectURI,
                                              const std::string& aClientId, const std::string& aClientSecret,
                                              int32_t aExpiresIn, bool aRefreshToken,
                                              const TqirOAuth2AllowedGrantTypes& aAllowedGrantTypes) {
  auto app = std::make_shared<TqirHTTPOAuthApp>();
  app->ID = aName;
  app->AppName = aName;
  app->RedirectURI = aRedirectURI;
  app->ClientId = aClientId;
  app->ClientSecret = aClientSecret;
  app->ExpiresIn = aExpiresIn;
  app->RefreshToken = aRefreshToken;
  app->AllowedGrantTypes = aAllowedGrantTypes;
  AddItem(app);
  return app;
}

TqirHTTPOAuthAppPtr TqirHTTPOAuthApps::GetAppByClientId(std::string_view aClientId) {
  Locked list(*this);
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    auto app = std::dynamic_pointer_cast<TqirHTTPOAuthApp>(*it);
    if (app && app->ClientId == aClientId) return app;
  }
  return nullptr;
}

bool TqirHTTPComponentServer_OAuth::RegisterApp(const std::string& aName, const std::string& aRedirectURI,
                                                std::string& ClientId, std::string& ClientSecret) {
  {
    // One lock spans the duplicate check and the insertion, so two threads cannot both register
    // the same name. On a duplicate the function returns before ClientId and ClientSecret are
    // written, so the caller's strings keep their old contents.
    TqirHTTPOAuthApps::Locked list(FApps);
    for (const auto& item : *list)
      if (item->ID == aName) return false;
    ClientId = NewGuidText();
    ClientSecret = NewGuidText();
    auto app = std::make_shared<TqirHTTPOAuthApp>();
    app->ID = aName;
    app->AppName = aName;
    app->RedirectURI = aRedirectURI;
    app->ClientId = ClientId;
    app->ClientSecret = ClientSecret;
    list->push_back(app);
  }
  return true;
}

// ---------------------------------------------------------------- providers

namespace {

// A GET request's target split at its first "?" (HTTP/2: ":path").
bool GetTarget(const THeaderLines& aHeaders, std::string& aPath, std::string& aQuery) {
  if (aHeaders.empty()) return false;
  const std::string& first = aHeaders.front();
  // HTTP/2 headers begin with a ":method=" line, HTTP/1 headers with the request line. The space
  // in "GET " is part of the test, so a longer method name that merely begins with GET is refused.
  if (first.rfind(":method=", 0) == 0) {
    if (first != ":method=GET") return false;
  } else if (first.rfind("GET ", 0) != 0) {
    return false;
  }
  const std::string target = GetRequestPath(aHeaders);
  if (target.empty()) return false;
  const size_t q = target.find('?');
  aPath = target.substr(0, q);
  aQuery = q == std::string::npos ? std::string() : target.substr(q + 1);
  return true;
}

}  // namespace

// Defined here rather than in the header, which only forward-declares the OAuth2 client:
// unique_ptr needs the complete type to delete it.
TqirHTTPOAuthProviderClient::TqirHTTPOAuthProviderClient() = default;
TqirHTTPOAuthProviderClient::~TqirHTTPOAuthProviderClient() = default;

std::string TqirHTTPOAuthProvider::CallbackQuery() const {
  std::string path, params;
  ParseURL(CallbackURL, nullptr, nullptr, nullptr, &path, &params);
  // A callback URL without a path is requested by browsers as "/", so it has to compare equal to
  // that.
  if (path.empty()) path.push_back('/');
  if (!params.empty()) {
    path.push_back('?');
    path.append(params);
  }
  return path;
}

TqirHTTPOAuthProviderClientPtr TqirHTTPOAuthProvider::GetClient(std::string_view aName, bool aCreateIfNotExists,
                                                                std::chrono::system_clock::time_point aDeadline) {
  TqirHTTPOAuthProviderClients::Locked list(FClients);
  // An existing login is returned as it is; aDeadline applies only to a new one and does not
  // extend it.
  for (const auto& item : *list)
    if (item->ID == aName) return std::static_pointer_cast<TqirHTTPOAuthProviderClient>(item);
  if (!aCreateIfNotExists) return nullptr;
  auto c = std::make_unique<TqirHTTPComponentClient_OAuth2>();
  c->OAuth2Options.ClientId = ClientId;
  c->OAuth2Options.ClientSecret = ClientSecret;
  c->OAuth2Options.GrantType = TqirOAuth2GrantTypes::auth2Code;
  c->AuthorizationServerOptions.AuthURL = AuthorizeURL;
  c->AuthorizationServerOptions.TokenURL = TokenURL;
  c->AuthorizationServerOptions.Scope = Scope;
  c->LocalServerOptions.RedirectURL = CallbackURL;
  // The state travels to the provider and back in the callback, where it is the key for
  // TakeClient. ID and state must therefore stay the same text.
  c->OAuth2Options.SetState(std::string(aName));
  auto item = std::make_shared<TqirHTTPOAuthProviderClient>();
  item->ID = std::string(aName);
  item->Client = std::move(c);
  item->Deadline = aDeadline;
  list->push_back(item);
  return item;
}

TqirHTTPOAuthProviderClientPtr TqirHTTPOAuthProvider::TakeClient(std::string_view aName,
                                                                 std::chrono::system_clock::time_point aNow) {
  if (aName.empty()) return nullptr;
  TqirHTTPOAuthProviderClients::Locked list(FClients);
  auto found = list->end();
  // The loop runs on after a match, and the comparison stands before the "found" test, so the time
  // taken does not show where in the list the match was.
  for (auto it = list->begin(); it != list->end(); ++it)
    if (plat::constant_time_equal((*it)->ID, aName) && found == list->end()) found = it;
  if (found == list->end()) return nullptr;
  auto item = std::static_pointer_cast<TqirHTTPOAuthProviderClient>(*found);
  // Removed before the deadline is checked, so a state works once at most, even when its login
  // turns out to be expired. A deadline equal to aNow counts as expired, as in PurgeClients.
  list->erase(found);
  return item->Deadline > aNow ? item : nullptr;
}

void TqirHTTPOAuthProvider::PurgeClients(std::chrono::system_clock::time_point aNow, int aMaxPending, int aRoomFor) {
  std::vector<TqirQueueBase::ItemPtr> dropped;  // freed outside the lock
  {
    TqirHTTPOAuthProviderClients::Locked list(FClients);
    for (auto it = list->begin(); it != list->end();) {
      if (std::static_pointer_cast<TqirHTTPOAuthProviderClient>(*it)->Deadline <= aNow) {
        dropped.push_back(std::move(*it));
        it = list->erase(it);
      } else {
        ++it;
      }
    }
    // With aMaxPending 100 and aRoomFor 1, 99 logins stay and the next one fits. A limit below 1
    // counts as 1, and the result never goes below 0, which the cast to size_t relies on.
    const size_t keep = static_cast<size_t>(std::max(0, std::max(1, aMaxPending) - aRoomFor));
    while (list->size() > keep) {
      // GetClient appends, so the front is the oldest login.
      dropped.push_back(std::move(list->front()));
      list->erase(list->begin());
    }
  }
}

std::vector<TqirHTTPOAuthProviderPtr> TqirHTTPOAuthProviders::Snapshot() {
  std::vector<TqirHTTPOAuthProviderPtr> out;
  Locked list(*this);
  out.reserve(list->size());
  for (const auto& item : *list) out.push_back(std::static_pointer_cast<TqirHTTPOAuthProvider>(item));
  return out;
}

bool TqirHTTPComponentServer_OAuth::RegisterProvider(const std::string& aName, const std::string& aClientId,
                                                     const std::string& aClientSecret, const std::string& aAuthorizeURL,
                                                     const std::string& aTokenURL, const std::string& aScope,
                                                     const std::string& aURL, const std::string& aCallbackURL) {
  TqirHTTPOAuthProviders::Locked list(FProviders);
  for (const auto& item : *list)
    if (item->ID == aName) return false;
  auto p = std::make_shared<TqirHTTPOAuthProvider>();
  p->ID = aName;
  p->ProviderName = aName;
  p->ClientId = aClientId;
  p->ClientSecret = aClientSecret;
  p->AuthorizeURL = aAuthorizeURL;
  p->TokenURL = aTokenURL;
  p->Scope = aScope;
  p->URL = aURL;
  p->CallbackURL = aCallbackURL;
  list->push_back(p);
  return true;
}

TqirHTTPOAuthProviderPtr TqirHTTPComponentServer_OAuth::GetProviderByLoginRequest(const THeaderLines& aHeaders) {
  std::string path, query;
  if (!GetTarget(aHeaders, path, query)) return nullptr;
  // An empty URL means no local login path; without that test it would equal an empty request
  // path.
  for (const auto& p : FProviders.Snapshot())
    if (!p->URL.empty() && p->URL == path) return p;
  return nullptr;
}

TqirHTTPOAuthProviderPtr TqirHTTPComponentServer_OAuth::GetProviderByCallbackRequest(const THeaderLines& aHeaders) {
  std::string path, query;
  if (!GetTarget(aHeaders, path, query)) return nullptr;
  for (const auto& p : FProviders.Snapshot()) {
    const std::string cb = p->CallbackQuery();
    const size_t q = cb.find('?');
    if (cb.substr(0, q) != path) continue;
    if (q == std::string::npos) return p;
    const std::string own = cb.substr(q + 1);
    // The callback's own parameters must end at the end of the query or at "&". With own "p=1",
    // the query "p=1&code=x" matches and "p=12&code=x" does not, because "2" follows the prefix.
    if (query.compare(0, own.size(), own) == 0 && (query.size() == own.size() || query[own.size()] == '&')) return p;
  }
  return nullptr;
}

}  // namespace qir
