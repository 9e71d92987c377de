// The HTTP face of the WebAuthn relying party: an API component that a
// server hands its HTTP requests (after authorization, before the
// application's own handler). It answers the four JSON endpoints, the test
// page and the browser script; everything else goes on through the server.
//
//   TqirWSServer_API_WebAuthn api;
//   api.WebAuthnOptions().RelyingParty = "example.org";
//   api.SetServer(&server);
//
// Failures answer 400 (or what OnWebAuthnException sets) with {"error": ...}.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "websockets/auth/qirWebAuthn_Server.h"
#include "websockets/core/websocket/qirWebSocket_API.h"

namespace qir {

using TqirWebAuthnOnHTTPRequest =
    std::function<void(TqirWebAuthnHTTPRequestMethod aMethod, const TqirHTTPRequest& aRequest, bool& Accept)>;
using TqirWebAuthnOnHTTPResponse = std::function<void(TqirWebAuthnHTTPRequestMethod aMethod,
                                                      const TqirHTTPRequest& aRequest, TqirHTTPResponse& aResponse)>;
using TqirWebAuthnOnExceptionEvent = std::function<void(const std::exception& E, int& aResponseCode)>;

class TqirWSServer_API_WebAuthn : public TqirWSAPI_server {
 public:
  TqirWSServer_API_WebAuthn();
  ~TqirWSServer_API_WebAuthn() override;

  // The settings; change them while the server is stopped or use the
  // setters, which copy. Each request takes a snapshot of WebAuthnOptions.
  TqirWSWebAuthn_Options& WebAuthnOptions() { return FWebAuthnOptions; }
  void SetWebAuthnOptions(const TqirWSWebAuthn_Options& aValue);
  TqirWSWebAuthnEndpoints_Options& EndpointsOptions() { return FEndpointsOptions; }
  void SetEndpointsOptions(const TqirWSWebAuthnEndpoints_Options& aValue);

  bool DoCustomHTTPRequest(TqirHTTPRequest& aRequest, TqirHTTPResponse& aResponse) override;
  void ComponentDestroyed(TqirWSComponent* aComponent) override { TqirWSAPI_server::ComponentDestroyed(aComponent); }

  void AddCredential(const TqirWebAuthn_CredentialRecord& aCredential);
  void AddCredential(const std::string& aJSON);
  std::string GetRegistrationOptionsResponse(const std::string& aPayload);
  void ValidateRegistrationOptions(const std::string& aPayload);
  // The engine, made on first use; its events are this component's.
  TqirWebAuthn_Server& GetWebAuthnServer();

  // Events: assign them before the server starts.
  TqirWebAuthnOnRegistrationValidateCredentialId OnWebAuthnRegistrationValidateCredentialId;
  TqirWebAuthnOnRegistrationOptionsRequest OnWebAuthnRegistrationOptionsRequest;
  TqirWebAuthnOnRegistrationOptionsResponse OnWebAuthnRegistrationOptionsResponse;
  TqirWebAuthnOnRegistrationSuccessful OnWebAuthnRegistrationSuccessful;
  TqirWebAuthnOnRegistrationError OnWebAuthnRegistrationError;
  // Refused unless a handler accepts (see TqirWebAuthnOnRegistrationExistingUser).
  TqirWebAuthnOnRegistrationExistingUser OnWebAuthnRegistrationExistingUser;
  TqirWebAuthnOnAuthenticationOptionsRequest OnWebAuthnAuthenticationOptionsRequest;
  TqirWebAuthnOnAuthenticationOptionsResponse OnWebAuthnAuthenticationOptionsResponse;
  TqirWebAuthnOnAuthenticationSuccessful OnWebAuthnAuthenticationSuccessful;
  TqirWebAuthnOnAuthenticationError OnWebAuthnAuthenticationError;
  TqirWebAuthnOnExceptionEvent OnWebAuthnException;
  TqirWebAuthnOnHTTPRequest OnWebAuthnHTTPRequest;
  TqirWebAuthnOnHTTPResponse OnWebAuthnHTTPResponse;

 protected:
  virtual std::string GetWebAuthnScript();
  virtual std::string GetWebAuthnTestPage();
  // aClient: the client's address (bounds its share of pending ceremonies).
  virtual std::string DoRegistrationOptions(const std::string& aPayload, const std::string& aClient = {});
  virtual std::string DoRegistrationVerify(const std::string& aPayload);
  virtual std::string DoAuthenticationOptions(const std::string& aPayload, const std::string& aClient = {});
  virtual std::string DoAuthenticationVerify(const std::string& aPayload);
  virtual void DoWebAuthnExceptionEvent(const std::exception& E, int& aResponseCode);
  virtual bool DoWebAuthnHTTPRequestEvent(TqirWebAuthnHTTPRequestMethod aMethod, const TqirHTTPRequest& aRequest);
  virtual void DoWebAuthnHTTPResponseEvent(TqirWebAuthnHTTPRequestMethod aMethod, const TqirHTTPRequest& aRequest,
                                           TqirHTTPResponse& aResponse);

 private:
  std::mutex FLock;  // engine creation and the option copy
  std::unique_ptr<TqirWebAuthn_Server> FWebAuthnServer;
  TqirWSWebAuthn_Options FWebAuthnOptions;
  TqirWSWebAuthnEndpoints_Options FEndpointsOptions;
};

}  // namespace qir
