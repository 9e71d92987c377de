/*
 * Serves WebAuthn registration and sign-in over HTTP by comparing the request path with the
 * configured endpoints and passing the body to one engine, built on first use. DoCustomHTTPRequest
 * drives it: it picks the endpoint, asks the request event for consent, runs the matching Do
 * method, then lets the response event edit the reply. FLock guards the option copies and the
 * engine's creation, and is released before the engine does its work. Exceptions derived from
 * std::exception end as a JSON error reply.
 */
#include "websockets/auth/qirWSServer_API_WebAuthn.h"

#include <cctype>

#include "platform/http/HttpRequestInfo.h"
#include "websockets/auth/qirWebAuthn_Errors.h"
#include "websockets/core/base/qirWebSocket_Resources.h"

namespace qir {

namespace {

// The cast to unsigned char matters: toupper is undefined for negative values, which a plain char
// above 127 can have.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The search goes on behind the inserted text, so a marker inside aTo is not expanded again and
// the loop ends. aFrom must not be empty, since find would then match at every position.
void ReplaceAll(std::string& aText, std::string_view aFrom, std::string_view aTo) {
  for (size_t p = 0; (p = aText.find(aFrom, p)) != std::string::npos; p += aTo.size())
    aText.replace(p, aFrom.size(), aTo);
}

}  // namespace

TqirWSServer_API_WebAuthn::TqirWSServer_API_WebAuthn() { RawMessages = true; }

TqirWSServer_API_WebAuthn::~TqirWSServer_API_WebAuthn() {
  // Unregister before the engine goes, so no request reaches a half-destroyed API.
  SetServer(nullptr);
}

// The engine is not told here; it gets the new options on the next GetWebAuthnServer call.
void TqirWSServer_API_WebAuthn::SetWebAuthnOptions(const TqirWSWebAuthn_Options& aValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FWebAuthnOptions = aValue;
}

void TqirWSServer_API_WebAuthn::SetEndpointsOptions(const TqirWSWebAuthnEndpoints_Options& aValue) {
  std::lock_guard<std::mutex> lock(FLock);
  // ContentType is not copied.
  const auto copy = [](TqirWSWebAuthnEndpoint& to, const TqirWSWebAuthnEndpoint& from) {
    // Copying field by field keeps the ContentType already held here, so one given in aValue has
    // no effect.
    to.Enabled = from.Enabled;
    to.Endpoint = from.Endpoint;
  };
  copy(FEndpointsOptions.Test, aValue.Test);
  copy(FEndpointsOptions.RegistrationOptions, aValue.RegistrationOptions);
  copy(FEndpointsOptions.RegistrationVerify, aValue.RegistrationVerify);
  copy(FEndpointsOptions.AuthenticationOptions, aValue.AuthenticationOptions);
  copy(FEndpointsOptions.AuthenticationVerify, aValue.AuthenticationVerify);
  copy(FEndpointsOptions.WebAuthn, aValue.WebAuthn);
}

// Each use of the engine goes through here. The lock ends with this method, so events fired by
// later engine calls run without FLock, and a handler may call a setter without blocking on this
// non-recursive mutex. The reference stays good as long as this component lives.
TqirWebAuthn_Server& TqirWSServer_API_WebAuthn::GetWebAuthnServer() {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FWebAuthnServer) {
    // Built in a local and moved to the member last: if the setup throws, FWebAuthnServer stays
    // empty and the next call starts again.
    auto s = std::make_unique<TqirWebAuthn_Server>();
    // The handlers are read when the event fires, so handlers assigned later count.
    s->OnWebAuthnRegistrationValidateCredentialId = [this](const std::string& id, bool& accept) {
      // Calling an empty std::function throws, hence the test here and in the forwarders below.
      // With no handler, accept keeps the value the engine gave it.
      if (OnWebAuthnRegistrationValidateCredentialId) OnWebAuthnRegistrationValidateCredentialId(id, accept);
    };
    s->OnWebAuthnRegistrationOptionsRequest = [this](const auto& req, bool& accept) {
      if (OnWebAuthnRegistrationOptionsRequest) OnWebAuthnRegistrationOptionsRequest(req, accept);
    };
    s->OnWebAuthnRegistrationOptionsResponse = [this](const auto& req, auto& rsp) {
      if (OnWebAuthnRegistrationOptionsResponse) OnWebAuthnRegistrationOptionsResponse(req, rsp);
    };
    s->OnWebAuthnRegistrationSuccessful = [this](const auto& reg, const auto& rec, bool& accept) {
      if (OnWebAuthnRegistrationSuccessful) OnWebAuthnRegistrationSuccessful(reg, rec, accept);
    };
    s->OnWebAuthnRegistrationError = [this](const auto& req, const auto* reg, const std::string& e) {
      if (OnWebAuthnRegistrationError) OnWebAuthnRegistrationError(req, reg, e);
    };
    s->OnWebAuthnRegistrationExistingUser = [this](const auto& req, const auto& records, bool& accept) {
      if (OnWebAuthnRegistrationExistingUser) OnWebAuthnRegistrationExistingUser(req, records, accept);
    };
    s->OnWebAuthnAuthenticationOptionsRequest = [this](const auto& req, auto& records, bool& accept) {
      if (OnWebAuthnAuthenticationOptionsRequest) OnWebAuthnAuthenticationOptionsRequest(req, records, accept);
    };
    s->OnWebAuthnAuthenticationOptionsResponse = [this](const auto& req, auto& rsp) {
      if (OnWebAuthnAuthenticationOptionsResponse) OnWebAuthnAuthenticationOptionsResponse(req, rsp);
    };
    s->OnWebAuthnAuthenticationSuccessful = [this](const auto& req, auto& auth, bool& accept) {
      if (OnWebAuthnAuthenticationSuccessful) OnWebAuthnAuthenticationSuccessful(req, auth, accept);
    };
    s->OnWebAuthnAuthenticationError = [this](const auto& req, const std::string& e) {
      if (OnWebAuthnAuthenticationError) OnWebAuthnAuthenticationError(req, e);
    };
    FWebAuthnServer = std::move(s);
  }
  // Done on each call, not just at creation, so that edits made through WebAuthnOptions() or the
  // setter reach an engine that already exists.
  FWebAuthnServer->SetWebAuthnOptions(FWebAuthnOptions);
  return *FWebAuthnServer;
}

void TqirWSServer_API_WebAuthn::AddCredential(const TqirWebAuthn_CredentialRecord& aCredential) {
  GetWebAuthnServer().AddCredential(aCredential);
}

void TqirWSServer_API_WebAuthn::AddCredential(const std::string& aJSON) { GetWebAuthnServer().AddCredential(aJSON); }

std::string TqirWSServer_API_WebAuthn::GetRegistrationOptionsResponse(const std::string& aPayload) {
  return GetWebAuthnServer().GetRegistrationOptionsResponse(aPayload);
}

// Drops the text the engine returns; DoRegistrationVerify makes the same engine call and hands
// that text back.
void TqirWSServer_API_WebAuthn::ValidateRegistrationOptions(const std::string& aPayload) {
  GetWebAuthnServer().ValidateRegistrationOptions(aPayload);
}

std::string TqirWSServer_API_WebAuthn::DoRegistrationOptions(const std::string& aPayload, const std::string& aClient) {
  return GetWebAuthnServer().GetRegistrationOptionsResponse(aPayload, aClient);
}
std::string TqirWSServer_API_WebAuthn::DoRegistrationVerify(const std::string& aPayload) {
  return GetWebAuthnServer().ValidateRegistrationOptions(aPayload);
}
std::string TqirWSServer_API_WebAuthn::DoAuthenticationOptions(const std::string& aPayload,
                                                               const std::string& aClient) {
  return GetWebAuthnServer().GetAuthenticationOptionsResponse(aPayload, aClient);
}
std::string TqirWSServer_API_WebAuthn::DoAuthenticationVerify(const std::string& aPayload) {
  return GetWebAuthnServer().ValidateAuthenticationOptions(aPayload);
}

std::string TqirWSServer_API_WebAuthn::GetWebAuthnScript() { return GetResourceText("QIR_JS_WEBAUTHN"); }

std::string TqirWSServer_API_WebAuthn::GetWebAuthnTestPage() {
  std::string page = GetResourceText("QIR_HTML_WEBAUTHN");
  TqirWSWebAuthnEndpoints_Options e;
  {
    // Held for the copy only, so the replacements below work on one consistent set of endpoints
    // without blocking the setters. Enabled is not looked at: a disabled endpoint's path is still
    // written into the page.
    std::lock_guard<std::mutex> lock(FLock);
    e = FEndpointsOptions;
  }
  ReplaceAll(page, "<#webauthn_js>", e.WebAuthn.Endpoint);
  ReplaceAll(page, "<#webauthn_registration_options>", e.RegistrationOptions.Endpoint);
  ReplaceAll(page, "<#webauthn_registration_verify>", e.RegistrationVerify.Endpoint);
  ReplaceAll(page, "<#webauthn_authentication_options>", e.AuthenticationOptions.Endpoint);
  ReplaceAll(page, "<#webauthn_authentication_verify>", e.AuthenticationVerify.Endpoint);
  return page;
}

// With no handler the code passed in stands, which is 400 when DoCustomHTTPRequest calls.
void TqirWSServer_API_WebAuthn::DoWebAuthnExceptionEvent(const std::exception& E, int& aResponseCode) {
  if (OnWebAuthnException) OnWebAuthnException(E, aResponseCode);
}

bool TqirWSServer_API_WebAuthn::DoWebAuthnHTTPRequestEvent(TqirWebAuthnHTTPRequestMethod aMethod,
                                                           const TqirHTTPRequest& aRequest) {
  // Starts as true, so requests pass when no handler is assigned.
  bool accept = true;
  if (OnWebAuthnHTTPRequest) OnWebAuthnHTTPRequest(aMethod, aRequest, accept);
  return accept;
}

void TqirWSServer_API_WebAuthn::DoWebAuthnHTTPResponseEvent(TqirWebAuthnHTTPRequestMethod aMethod,
                                                            const TqirHTTPRequest& aRequest,
                                                            TqirHTTPResponse& aResponse) {
  if (OnWebAuthnHTTPResponse) OnWebAuthnHTTPResponse(aMethod, aRequest, aResponse);
}

// False means no endpoint matched and aResponse is untouched. True means the reply is complete, be
// it a result or an error.
bool TqirWSServer_API_WebAuthn::DoCustomHTTPRequest(TqirHTTPRequest& aRequest, TqirHTTPResponse& aResponse) {
  TqirWSWebAuthnEndpoints_Options e;
  {
    // The lock must be gone before the calls below: GetWebAuthnTestPage and GetWebAuthnServer take
    // FLock themselves and would deadlock. The copy outlives the try block, so the endpoint
    // pointer into it stays valid.
    std::lock_guard<std::mutex> lock(FLock);
    e = FEndpointsOptions;
  }
  const std::string doc = Upper(aRequest.Document);
  // Paths match whole and without regard to case: "/Auth/Verify" meets "/auth/verify", but not
  // "/auth/verify/".
  const auto hit = [&](const TqirWSWebAuthnEndpoint& ep) { return ep.Enabled && Upper(ep.Endpoint) == doc; };
  try {
    TqirWebAuthnHTTPRequestMethod method = waunhrmUnknown;
    const TqirWSWebAuthnEndpoint* endpoint = nullptr;
    // The first match wins if two endpoints share a path. The test page and the script leave
    // method unknown and endpoint null, so they skip both the request and the response event.
    if (hit(e.Test)) {
      aResponse.Content = GetWebAuthnTestPage();
      aResponse.ContentType = e.Test.ContentType;
    } else if (hit(e.WebAuthn)) {
      aResponse.Content = GetWebAuthnScript();
      aResponse.ContentType = e.WebAuthn.ContentType;
    } else if (hit(e.RegistrationOptions)) {
      method = waunhrmRegistrationOptions;
      endpoint = &e.RegistrationOptions;
    } else if (hit(e.RegistrationVerify)) {
      method = waunhrmRegistrationVerify;
      endpoint = &e.RegistrationVerify;
    } else if (hit(e.AuthenticationOptions)) {
      method = waunhrmAuthenticationOptions;
      endpoint = &e.AuthenticationOptions;
    } else if (hit(e.AuthenticationVerify)) {
      method = waunhrmAuthenticationVerify;
      endpoint = &e.AuthenticationVerify;
    } else {
      return false;
    }
    if (endpoint) {
      // Asked before the body is handed to the engine. A refusal takes the same way as other
      // failures: the catch block, OnWebAuthnException and a 400 unless that handler changes it.
      if (!DoWebAuthnHTTPRequestEvent(method, aRequest)) throw TqirWebAuthnException("Unauthorized HTTP Request.");
      // Raw may be null; the engine then gets an empty client address.
      const std::string client = aRequest.Raw ? aRequest.Raw->remote_ip : std::string();
      switch (method) {
        case waunhrmRegistrationOptions:
          aResponse.Content = DoRegistrationOptions(aRequest.Content, client);
          break;
        case waunhrmRegistrationVerify:
          aResponse.Content = DoRegistrationVerify(aRequest.Content);
          break;
        case waunhrmAuthenticationOptions:
          aResponse.Content = DoAuthenticationOptions(aRequest.Content, client);
          break;
        // Only waunhrmAuthenticationVerify gets here, because endpoint is set together with one of
        // the four methods.
        default:
          aResponse.Content = DoAuthenticationVerify(aRequest.Content);
          break;
      }
      aResponse.ContentType = endpoint->ContentType;
    }
    // Set before the response event, so a handler can replace the code, content or type. If that
    // handler throws, the catch block overwrites all three.
    aResponse.Code = 200;
    if (method != waunhrmUnknown) DoWebAuthnHTTPResponseEvent(method, aRequest, aResponse);
    return true;
  } catch (const std::exception& E) {
    int code = 400;
    // Runs before the reply is written, so the handler's code is the one sent. An exception thrown
    // by the handler itself leaves this method, as the catch block does not cover its own body.
    DoWebAuthnExceptionEvent(E, code);
    TqirWebAuthn_Response_Error error;
    error.Error = E.what();
    // The pointer form of dynamic_cast gives null for other exception types instead of throwing.
    error.ErrorIsDocument = dynamic_cast<const TqirWebAuthnDocumentException*>(&E) != nullptr;
    aResponse.Code = code;
    aResponse.Content = error.AsJSON();
    aResponse.ContentType = "application/json";
    return true;
  }
}

}  // namespace qir
