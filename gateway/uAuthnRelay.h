// TAuthnRelay: what the gateway does for the WebAuthn component's events.
// The gateway keeps no credentials: options, registrations and the login
// after a verified assertion are relayed to the connector.
//
//   TAuthnRelayDeps deps;
//   deps.ApiRequest = [&](const std::string& q, std::string& a) { return gw.ApiRequest(q, a); };
//   deps.StoreLogin = [&](const plat::HttpRequestInfo& rq, qir::TqirHTTPResponse& rs,
//                         const std::string& token, const std::string& name) {...};
//   TAuthnRelay relay(std::move(deps));
//
// All calls run on the HTTP connection thread of the request that raised
// the event; the request event of that thread must come first (it records
// the session token the registration is stored with).
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/http/HttpRequestInfo.h"
#include "websockets/auth/qirWebAuthn_Classes.h"
#include "websockets/auth/qirWebAuthn_Options.h"
#include "websockets/core/websocket/qirWebSocket_API.h"

class TLogger;

// Lines that any client can cause (refused requests, unknown users) are
// written once per window and kind: the first as it is, the rest counted and
// reported with the next line of that kind after the window has passed.
class TLogWindow {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TLogWindow(std::chrono::milliseconds window) : FWindow(window) {}
  // True when a line of this kind is to be written now; `suppressed`
  // receives how many were held back since the last one written.
  bool Note(const std::string& kind, Clock::time_point now, int& suppressed);

 private:
  struct TState {
    Clock::time_point Start;
    int Suppressed = 0;
  };
  const std::chrono::milliseconds FWindow;
  std::mutex FLock;
  std::map<std::string, TState> FKinds;  // a few fixed kinds
};

struct TAuthnRelayDeps {
  // Relays a query to the connector: 200 with the answer, else a failure.
  std::function<int(const std::string& query, std::string& answer)> ApiRequest;
  // Stores the login in the request's session; the renewed session cookie
  // goes into the answer's cookies.
  std::function<void(const plat::HttpRequestInfo& request, qir::TqirHTTPResponse& response, const std::string& token,
                     const std::string& name)>
      StoreLogin;
  TLogger* Logger = nullptr;
  // Clock of the log window (tests move it by hand); steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> Now;
};

class TAuthnRelay {
 public:
  static constexpr std::chrono::milliseconds kLogWindow{60000};

  explicit TAuthnRelay(TAuthnRelayDeps deps);

  // Letters, digits and @ ! $ ' ( ) * - . _ stay; a blank becomes "+";
  // every other byte "%" and two upper-case hex digits.
  static std::string UrlEncode(std::string_view value);
  // The verify answer ignoring blanks and letter case is {"verified":"ok"}.
  static bool IsVerifiedOk(std::string_view content);
  // Adds every non-empty line of a getcreds answer (CR, LF or CR LF end a
  // line), trimmed of blanks and control characters.
  static void AddRecords(std::string_view answer, qir::TqirWebAuthn_CredentialRecords& records);

  void AuthenticationOptionsRequest(const std::string& user, qir::TqirWebAuthn_CredentialRecords& records) const;
  void AuthenticationError(const std::string& error) const;
  // Accept only when the connector confirmed storing the record for the
  // logged-in session of this thread's request.
  void RegistrationSuccessful(const qir::TqirWebAuthn_CredentialRecord& record, bool& Accept) const;
  void RegistrationError(const std::string& error) const;
  // A registration for a user name that has credentials: accepted only for
  // a logged-in session (the connector stores it for that session's user).
  void RegistrationExistingUser(bool& Accept) const;
  // 401 for a registration request refused for want of a login.
  void Exception(const std::exception& E, int& aResponseCode) const;
  // Registration requests need a logged-in session; the rest are accepted.
  void HTTPRequest(qir::TqirWebAuthnHTTPRequestMethod method, const qir::TqirHTTPRequest& request, bool& Accept) const;
  // After a verified assertion: gettoken for the credential id, then the
  // session login (its cookie added to the answer). Throws for content
  // that is not JSON.
  void HTTPResponse(const qir::TqirHTTPRequest& request, qir::TqirHTTPResponse& response) const;

 private:
  int Relay(const std::string& query, std::string& answer) const;
  // Writes through the log window.
  void Log(bool error, const std::string& kind, const std::string& line) const;
  TAuthnRelayDeps FDeps;
  mutable TLogWindow FLogWindow{kLogWindow};
};
