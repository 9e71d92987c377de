// Registered OAuth applications shared by the library's OAuth servers (the
// authorization server and the provider sign-in): name, client id and
// secret, redirect URI, token lifetime and the grants each one may use.
//
// Thread-safe: every registry operation runs under the registry's lock; a
// looked-up app is shared and stays valid after it is removed.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "websockets/core/qirHTTP_Classes.h"
#include "websockets/core/qirBase_Queues.h"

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

// The provider registry of the provider sign-in; empty here.
class TqirHTTPOAuthProviders : public TqirQueue {
 public:
  TqirHTTPOAuthProviders() { OwnObjects = true; }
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

 private:
  TqirHTTPOAuthApps FApps;
  TqirHTTPOAuthProviders FProviders;
};

}  // namespace qir
