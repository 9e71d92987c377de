// The relying party's configuration and the API component's endpoints.
// Plain values: copying one is Assign.
#pragma once

#include <string>
#include <vector>

#include "websockets/auth/qirWebAuthn_Classes.h"

namespace qir {

struct TqirWSWebAuthnCredentials_Options {
  bool AllowCredentials = false;
  int Limit = 20;
};

struct TqirWSWebAuthnOrigins_Options {
  bool AllowCrossOrigins = false;
  std::vector<std::string> Origins;
  std::vector<std::string> TopOrigins;
};

struct TqirWSWebAuthnAttestation_Policy {
  bool NoneAttestation = true;
  bool SelfAttestation = true;
  bool PackedAttestation = true;
  bool TPMAttestation = true;
  bool AndroidKeyAttestation = true;
  bool AppleAttestation = true;
  bool FidoU2FAttestation = true;
};

struct TqirWSWebAuthn_Options {
  // Each algorithm's enum value is its bit position in the set, so another one is added by or-ing
  // in 1u shifted by its value.
  TqirWebAuthnAlgorithms Algorithms = (1u << waunalgES256) | (1u << waunalgRS256);
  TqirWSWebAuthnCredentials_Options Credentials;
  // In WebAuthn, a signature counter that fails to grow can be a sign of a cloned authenticator.
  bool AllowSignCountLessOrEqualStoredValue = false;
  TqirWSWebAuthnOrigins_Options Origins;
  std::string RelyingParty = "localhost";
  TqirWSWebAuthnAttestation_Policy AttestationPolicy;
  // The same figure as the default of the registries' own Timeout, which counts milliseconds: one
  // minute.
  int Timeout = 60000;
  // The metadata BLOB file; a relative name is taken beside the program.
  std::string MetadataFile = "blob.jwt";
};

// The defaults below fill these fields by position, so the order ContentType, Enabled, Endpoint
// must stay.
struct TqirWSWebAuthnEndpoint {
  std::string ContentType;
  bool Enabled = true;
  std::string Endpoint;
};

struct TqirWSWebAuthnEndpoints_Options {
  // The only endpoint that starts switched off.
  TqirWSWebAuthnEndpoint Test{"text/html; charset=utf-8", false, "/qirWebAuthn.html"};
  TqirWSWebAuthnEndpoint RegistrationOptions{"application/json", true, "/qirWebAuthn/Registration/Options"};
  TqirWSWebAuthnEndpoint RegistrationVerify{"application/json", true, "/qirWebAuthn/Registration/Verify"};
  TqirWSWebAuthnEndpoint AuthenticationOptions{"application/json", true, "/qirWebAuthn/Authentication/Options"};
  TqirWSWebAuthnEndpoint AuthenticationVerify{"application/json", true, "/qirWebAuthn/Authentication/Verify"};
  TqirWSWebAuthnEndpoint WebAuthn{"application/javascript; charset=utf-8", true, "/qirWebAuthn.js"};
};

// Zero is the unknown method, so a zero-initialised value names no request. The other four match
// the JSON endpoints above; Test and WebAuthn have no value here.
enum TqirWebAuthnHTTPRequestMethod : uint8_t {
  waunhrmUnknown,
  waunhrmRegistrationOptions,
  waunhrmRegistrationVerify,
  waunhrmAuthenticationOptions,
  waunhrmAuthenticationVerify
};

}  // namespace qir
