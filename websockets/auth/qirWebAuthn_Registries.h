// The relying party's registries: pending registrations and pending
// authentications (looked up by challenge), and known credentials.
//
// Pending entries expire after Timeout milliseconds; an expired entry stays
// findable (and reports its expired state) for one more Timeout, then it is
// removed by the next add. The options requests that create pending entries
// come from unauthenticated clients, so each registry keeps at most
// MaxEntries of them, and at most MaxPerClient for one client address: a new
// entry pushes out the oldest one (of that client first), it never refuses.
// All registry operations are thread-safe; entries are shared so that one
// removed while a request still works on it stays valid for that request.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "websockets/auth/qirWebAuthn_Messages.h"
#include "websockets/core/protocol/qirPendingList.h"

namespace qir {

// Monotonic: a change of the wall clock neither extends nor cuts a pending
// entry's lifetime.
using TqirWebAuthnClock = std::chrono::steady_clock;

class TqirWebAuthn_Credential {
 public:
  const std::string& GetID() const { return CredentialRecord.UserId; }
  TqirWebAuthn_CredentialRecord CredentialRecord;
};

class TqirWebAuthn_Credentials {
 public:
  // Throws "The Credential Id %s already exists." (with the user id) when the
  // user has a credential already; otherwise keeps a copy of the record.
  void AddCredential(const TqirWebAuthn_CredentialRecord& aRecord);
  std::shared_ptr<TqirWebAuthn_Credential> GetCredentialByCredentialId(std::string_view aCredentialId) const;
  // Appends copies of the records of aUserName (of every user when empty).
  void GetCredentialRecordsByUserName(std::string_view aUserName, TqirWebAuthn_CredentialRecords& aRecords) const;
  size_t Count() const;

 private:
  mutable std::mutex FLock;
  std::vector<std::shared_ptr<TqirWebAuthn_Credential>> FItems;
};

class TqirWebAuthn_Registration {
 public:
  TqirWebAuthn_Registration() : CreatedAt(TqirWebAuthnClock::now()) {}
  // The options state turns into the expired state once ExpiresAt has passed.
  TqirWebAuthnRegistrationState GetState();
  // Under the entry's lock: from the (unexpired) options state to the verify
  // state; false when another verification got there first or it expired.
  bool MarkVerified();

  TqirWebAuthnClock::time_point CreatedAt;
  TqirWebAuthnClock::time_point ExpiresAt;
  std::unique_ptr<TqirWebAuthn_RegistrationOptions_Request> Request;
  std::unique_ptr<TqirWebAuthn_RegistrationOptions_Response> Response;
  TqirWebAuthnRegistrationState State = waunrsUndefined;
  // The name had credentials already and their user allowed this one.
  bool ExistingUserAccepted = false;

 private:
  std::mutex FLock;
};

class TqirWebAuthn_Authentication {
 public:
  TqirWebAuthn_Authentication() : CreatedAt(TqirWebAuthnClock::now()) {}
  TqirWebAuthnAuthenticationState GetState();
  void SetState(TqirWebAuthnAuthenticationState aValue);
  // Under the entry's lock: applies the expiry, and when the entry is in the
  // options state moves it to the verify state. Returns the state found
  // (after the expiry test), so only one caller ever sees the options state.
  TqirWebAuthnAuthenticationState BeginVerify();
  TqirWebAuthn_Credential& GetCredential();

  TqirWebAuthnClock::time_point CreatedAt;
  TqirWebAuthnClock::time_point ExpiresAt;
  std::unique_ptr<TqirWebAuthn_AuthenticationOptions_Request> Request;
  std::unique_ptr<TqirWebAuthn_AuthenticationOptions_Response> Response;
  std::unique_ptr<TqirWebAuthn_CredentialRecords> CredentialRecords;
  TqirWebAuthnAuthenticationState State = waunasUndefined;

 private:
  std::mutex FLock;
  std::unique_ptr<TqirWebAuthn_Credential> FCredential;
};

class TqirWebAuthn_Registrations {
 public:
  static constexpr size_t kDefaultMaxEntries = 10000;
  static constexpr size_t kDefaultMaxPerClient = 100;

  // Throws "Challenge %s already exists." for a repeated challenge. aClient
  // (the client's address) counts against MaxPerClient.
  std::shared_ptr<TqirWebAuthn_Registration> AddRegistration(
      std::unique_ptr<TqirWebAuthn_RegistrationOptions_Request> aRequest,
      std::unique_ptr<TqirWebAuthn_RegistrationOptions_Response> aResponse, const std::string& aClient = {});
  std::shared_ptr<TqirWebAuthn_Registration> GetRegistration(std::string_view aChallenge) const;
  TqirWebAuthnRegistrationState GetRegistrationState(std::string_view aChallenge) const;
  size_t Count() const;
  size_t ClientCount(const std::string& aClient) const;
  // Entries pushed out by newer ones so far.
  size_t Dropped() const;

  std::atomic<int> Timeout{60000};
  std::atomic<size_t> MaxEntries{kDefaultMaxEntries};
  std::atomic<size_t> MaxPerClient{kDefaultMaxPerClient};

 private:
  mutable std::mutex FLock;
  mutable TqirPendingList<std::shared_ptr<TqirWebAuthn_Registration>> FItems{kDefaultMaxEntries, kDefaultMaxPerClient};
  size_t FDropped = 0;
};

class TqirWebAuthn_Authentications {
 public:
  static constexpr size_t kDefaultMaxEntries = 10000;
  static constexpr size_t kDefaultMaxPerClient = 100;

  // As AddRegistration; also takes the candidate records.
  std::shared_ptr<TqirWebAuthn_Authentication> AddAuthentication(
      std::unique_ptr<TqirWebAuthn_AuthenticationOptions_Request> aRequest,
      std::unique_ptr<TqirWebAuthn_AuthenticationOptions_Response> aResponse,
      std::unique_ptr<TqirWebAuthn_CredentialRecords> aCredentialRecords, const std::string& aClient = {});
  std::shared_ptr<TqirWebAuthn_Authentication> GetAuthentication(std::string_view aChallenge) const;
  size_t Count() const;
  size_t ClientCount(const std::string& aClient) const;
  size_t Dropped() const;

  std::atomic<int> Timeout{60000};
  std::atomic<size_t> MaxEntries{kDefaultMaxEntries};
  std::atomic<size_t> MaxPerClient{kDefaultMaxPerClient};

 private:
  mutable std::mutex FLock;
  mutable TqirPendingList<std::shared_ptr<TqirWebAuthn_Authentication>> FItems{kDefaultMaxEntries,
                                                                              kDefaultMaxPerClient};
  size_t FDropped = 0;
};

}  // namespace qir
