// Registered OAuth applications shared by the library's OAuth servers (the
// authorization server and the provider sign-in): name, client id and
// secret, redirect URI, token lifetime and the grants each one may use; and
// the external providers that the provider sign-in signs users in with.
//
// Thread-safe: every registry operation runs under the registry's lock; a
// looked-up app is shared and stays valid after it is removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "websockets/core/websocket/qirHTTP_Classes.h"
#include "websockets/core/base/qirBase_Queues.h"
#include "websockets/core/protocol/qirWebSocket_Helpers.h"

namespace qir {

enum class TqirOAuth2GrantTypes : uint8_t {
  auth2Code,
  auth2CodePKCE,
  auth2ClientCredentials,
  auth2ResourceOwnerPassword
};
using TqirOAuth2AllowedGrantTypes = std::set<TqirOAuth2GrantTypes>;

inline TqirOAuth2AllowedGrantTypes DefaultOAuth2AllowedGrantTypes() {
  return {TqirOAuth2GrantTypes::auth2Code, TqirOAuth2GrantTypes::auth2ClientCredentials};
}

class TqirHTTPOAuthApp : public TqirQueueItemBase {
 public:
  std::string AppName;  // also the item's ID
  std::string ClientId;
  std::string ClientSecret;
  std::string RedirectURI;
  int32_t ExpiresIn = 3600;  // seconds
  bool RefreshToken = true;
  TqirOAuth2AllowedGrantTypes AllowedGrantTypes = DefaultOAuth2AllowedGrantTypes();
};
using TqirHTTPOAuthAppPtr = std::shared_ptr<TqirHTTPOAuthApp>;

class TqirHTTPOAuthApps : public TqirQueue {
 public:
  TqirHTTPOAuthApps() { OwnObjects = true; }
  // Adds an app with exactly these values (no check for an existing name).
  TqirHTTPOAuthAppPtr AddApp(const std::string& aName, const std::string& aRedirectURI, const std::string& aClientId,
                             const std::string& aClientSecret, int32_t aExpiresIn, bool aRefreshToken,
                             const TqirOAuth2AllowedGrantTypes& aAllowedGrantTypes);
  bool RemoveApp(std::string_view aName) { return DeleteItem(aName); }
  TqirHTTPOAuthAppPtr GetApp(std::string_view aName) { return GetItemAs<TqirHTTPOAuthApp>(aName); }
  // The last registered app whose client id equals the text; nothing when none.
  TqirHTTPOAuthAppPtr GetAppByClientId(std::string_view aClientId);
};

class TqirHTTPComponentClient_OAuth2;

// One sign-in through a provider in progress: the OAuth2 client that
// redeems its code. ID: the login's state.
class TqirHTTPOAuthProviderClient : public TqirQueueItemBase {
 public:
  TqirHTTPOAuthProviderClient();
  ~TqirHTTPOAuthProviderClient() override;
  std::unique_ptr<TqirHTTPComponentClient_OAuth2> Client;
  // A login that has not come back by then is dropped.
  std::chrono::system_clock::time_point Deadline{};
};
using TqirHTTPOAuthProviderClientPtr = std::shared_ptr<TqirHTTPOAuthProviderClient>;

class TqirHTTPOAuthProviderClients : public TqirQueue {
 public:
  TqirHTTPOAuthProviderClients() { OwnObjects = true; }
};

// An external OAuth2 provider the server's users sign in with. The settings
// are fixed once the provider is registered; its logins in progress have a
// lock of their own.
class TqirHTTPOAuthProvider : public TqirQueueItemBase {
 public:
  std::string ProviderName;  // also the item's ID
  std::string ClientId, ClientSecret, AuthorizeURL, TokenURL;
  std::string Scope;        // one scope per line
  std::string URL;          // the local login path
  std::string CallbackURL;  // the full callback URL registered at the provider

  // Path and document of CallbackURL, then "?" and its parameters when it
  // has any.
  std::string CallbackQuery() const;
  // The login of that name; when there is none and aCreateIfNotExists, a new
  // one until aDeadline whose OAuth2 client carries the provider's settings
  // and the name as its state.
  TqirHTTPOAuthProviderClientPtr GetClient(
      std::string_view aName, bool aCreateIfNotExists,
      std::chrono::system_clock::time_point aDeadline = std::chrono::system_clock::time_point::max());
  bool DeleteProviderClient(std::string_view aName) { return FClients.DeleteItem(aName); }
  // Removes the login of that name (compared in constant time) and returns
  // it when its deadline is later than aNow; nothing otherwise.
  TqirHTTPOAuthProviderClientPtr TakeClient(std::string_view aName, std::chrono::system_clock::time_point aNow);
  // Drops the logins whose deadline has passed, then the oldest while more
  // than aMaxPending - aRoomFor are left.
  void PurgeClients(std::chrono::system_clock::time_point aNow, int aMaxPending, int aRoomFor);
  int ClientCount() { return FClients.Count(); }

 private:
  TqirHTTPOAuthProviderClients FClients;
};
using TqirHTTPOAuthProviderPtr = std::shared_ptr<TqirHTTPOAuthProvider>;

class TqirHTTPOAuthProviders : public TqirQueue {
 public:
  TqirHTTPOAuthProviders() { OwnObjects = true; }
  TqirHTTPOAuthProviderPtr GetProvider(std::string_view aName) { return GetItemAs<TqirHTTPOAuthProvider>(aName); }
  // Every provider, in registry order.
  std::vector<TqirHTTPOAuthProviderPtr> Snapshot();
};

class TqirHTTPComponentServer_OAuth : public TqirHTTPComponentServerAuthToken_Base {
 public:
  TqirHTTPOAuthApps& Apps() { return FApps; }
  TqirHTTPOAuthProviders& Providers() { return FProviders; }

  // False when an app of that name exists; otherwise new client id and
  // secret (32 hex digits each), lifetime 3600 s, refresh tokens on and the
  // default grants.
  bool RegisterApp(const std::string& aName, const std::string& aRedirectURI, std::string& ClientId,
                   std::string& ClientSecret);
  bool UnRegisterApp(std::string_view aName) { return FApps.RemoveApp(aName); }
  TqirHTTPOAuthAppPtr GetApp(std::string_view aName) { return FApps.GetApp(aName); }
  TqirHTTPOAuthAppPtr GetAppByClientId(std::string_view aClientId) { return FApps.GetAppByClientId(aClientId); }

  // False when a provider of that name exists.
  bool RegisterProvider(const std::string& aName, const std::string& aClientId, const std::string& aClientSecret,
                        const std::string& aAuthorizeURL, const std::string& aTokenURL, const std::string& aScope,
                        const std::string& aURL, const std::string& aCallbackURL);
  bool UnRegisterProvider(std::string_view aName) { return FProviders.DeleteItem(aName); }
  void ClearProviders() { FProviders.Clear(); }
  // The first provider, in registry order, whose login path the request is
  // a GET of (the path without its query, exactly); nothing when none.
  TqirHTTPOAuthProviderPtr GetProviderByLoginRequest(const THeaderLines& aHeaders);
  // The first whose callback path the request is a GET of, carrying the
  // callback URL's own parameters first in its query.
  TqirHTTPOAuthProviderPtr GetProviderByCallbackRequest(const THeaderLines& aHeaders);

 private:
  TqirHTTPOAuthApps FApps;
  TqirHTTPOAuthProviders FProviders;
};

}  // namespace qir
