#include "websockets/auth/qirHTTP_OAuth.h"

#include "websockets/core/qirBase_Helpers.h"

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

}  // namespace qir
