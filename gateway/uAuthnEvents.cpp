// The WebAuthn component's events: relays to the connector (TAuthnRelay)
// and the session login after a verified assertion.

#include "gateway/uAuthnRelay.h"
#include "gateway/uModGateway.h"
#include "websockets/auth/qirWSServer_API_WebAuthn.h"

// Connects the events of the WebAuthn server component to one TAuthnRelay, which turns them into
// connector queries and, after a verified assertion, a session login. The dependencies are filled
// first and moved into the relay, then each handler is assigned with a plain pointer to it.
// FAuthnRelay owns the relay, so it must stay in place as long as the component can raise events.
// The request handler also has to run before the others on a thread, because it records the
// session token they read.
void TModGateway::BindAuthnEvents() {
  using namespace qir;
  TAuthnRelayDeps deps;
  deps.ApiRequest = [this](const std::string& query, std::string& answer) { return ApiRequest(query, answer); };
  deps.Logger = FLogger.get();
  // The web handler's login: the values, then a new session id whose
  // cookie goes out with the verify answer, as after a password login.
  deps.StoreLogin = [this](const plat::HttpRequestInfo& request, TqirHTTPResponse& response, const std::string& token,
                           const std::string& name) {
    // Without a published handler or a session there is nothing to log in to: the callback returns
    // and the response gets no cookie.
    const TWebHandler* handler = FWebHandler.load(std::memory_order_acquire);
    if (!handler || !request.session) return;
    // A scratch response for the handler to write to; just its cookies are carried over, so the
    // component's own status and content stay as they are.
    plat::HttpResponseInfo renewed;
    handler->StoreLogin(request, renewed, *request.session, token, name);
    for (auto& cookie : renewed.cookies) response.Cookies.push_back(std::move(cookie));
  };
  FAuthnRelay = std::make_unique<TAuthnRelay>(std::move(deps));
  // The handlers capture a plain pointer because std::function needs copyable callables, which a
  // captured unique_ptr would prevent.
  const TAuthnRelay* relay = FAuthnRelay.get();
  auto& api = *FAuthnServer;
  api.OnWebAuthnAuthenticationOptionsRequest = [relay](const TqirWebAuthn_AuthenticationOptions_Request& aRequest,
                                                       TqirWebAuthn_CredentialRecords& CredentialRecords, bool&) {
    relay->AuthenticationOptionsRequest(aRequest.Username, CredentialRecords);
  };
  // Accepted without asking the connector here; the login itself follows in the response event,
  // once the verify answer exists.
  api.OnWebAuthnAuthenticationSuccessful = [](const TqirWebAuthn_AuthenticationVerify_Request&,
                                              TqirWebAuthn_Authentication&, bool& Accept) { Accept = true; };
  api.OnWebAuthnAuthenticationError = [relay](const TqirWebAuthn_AuthenticationVerify_Request&,
                                              const std::string& aError) { relay->AuthenticationError(aError); };
  api.OnWebAuthnRegistrationSuccessful = [relay](const TqirWebAuthn_Registration&,
                                                 const TqirWebAuthn_CredentialRecord& aCredentialRecord, bool& Accept) {
    relay->RegistrationSuccessful(aCredentialRecord, Accept);
  };
  api.OnWebAuthnRegistrationExistingUser = [relay](const TqirWebAuthn_RegistrationOptions_Request&,
                                                   const TqirWebAuthn_CredentialRecords&,
                                                   bool& Accept) { relay->RegistrationExistingUser(Accept); };
  api.OnWebAuthnRegistrationError = [relay](const TqirWebAuthn_RegistrationVerify_Request&,
                                            const TqirWebAuthn_Registration*,
                                            const std::string& aError) { relay->RegistrationError(aError); };
  api.OnWebAuthnException = [relay](const std::exception& E, int& aResponseCode) {
    relay->Exception(E, aResponseCode);
  };
  api.OnWebAuthnHTTPRequest = [relay](TqirWebAuthnHTTPRequestMethod aMethod, const TqirHTTPRequest& aRequest,
                                      bool& Accept) { relay->HTTPRequest(aMethod, aRequest, Accept); };
  api.OnWebAuthnHTTPResponse = [relay](TqirWebAuthnHTTPRequestMethod, const TqirHTTPRequest& aRequest,
                                       TqirHTTPResponse& aResponse) { relay->HTTPResponse(aRequest, aResponse); };
}
