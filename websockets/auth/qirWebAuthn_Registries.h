// The relying party's registries: pending registrations and pending
// authentications (looked up by challenge), and known credentials.
//
// Pending entries expire after Timeout milliseconds; an expired entry stays
// findable (and reports its expired state) for one more Timeout, then it is
// removed, by the next add or by the registry's own thread when no request
// comes. The options requests that create pending entries come from
// unauthenticated clients, so each registry keeps at most MaxEntries of them
// holding at most MaxBytes, and at most MaxPerClient holding MaxBytesPerClient
// for one client address: a new entry pushes out the oldest ones (of that
// client first), it never refuses; only an entry larger than one client's
// share is refused. All registry operations are thread-safe; entries are
// shared so that one removed while a request still works on it stays valid
// for that request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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

struct TqirWebAuthnPendingLimits {
  int Timeout = 60000;
  size_t MaxEntries = 0;
  size_t MaxPerClient = 0;
  size_t MaxBytes = 0;
  size_t MaxBytesPerClient = 0;
};

// The pending entries of one kind, by challenge, with their bounds, and the
// thread (started by the first add) that removes them once expired.
template <class T>
class TqirWebAuthnPendingEntries {
 public:
  TqirWebAuthnPendingEntries();
  ~TqirWebAuthnPendingEntries();
  // Throws "Challenge %s already exists." and, for an entry larger than one
  // client's share, "The request is too large.".
  void Add(const std::string& aChallenge, const std::string& aClient, std::shared_ptr<T> aEntry, size_t aBytes,
           const TqirWebAuthnPendingLimits& aLimits);
  std::shared_ptr<T> Find(std::string_view aChallenge) const;
  size_t Count() const {
    return Locked([&] { return FItems.Size(); });
  }
  size_t ClientCount(const std::string& aClient) const {
    return Locked([&] { return FItems.OwnerCount(aClient); });
  }
  size_t Bytes() const {
    return Locked([&] { return FItems.Bytes(); });
  }
  size_t ClientBytes(const std::string& aClient) const {
    return Locked([&] { return FItems.OwnerBytes(aClient); });
  }
  size_t Dropped() const {
    return Locked([&] { return FDropped; });
  }

 private:
  template <class F>
  size_t Locked(F aRead) const {
    std::lock_guard<std::mutex> lock(FLock);
    return aRead();
  }
  // Under FLock: moves the entries past their expiry and one more timeout
  // into aGone.
  void RemoveExpired(std::vector<std::shared_ptr<T>>& aGone);
  void Sweep();

  mutable std::mutex FLock;
  std::condition_variable FWake;
  bool FStop = false;
  int FTimeout = 60000;
  mutable TqirPendingList<std::shared_ptr<T>> FItems;
  size_t FDropped = 0;
  std::thread FSweeper;
};

class TqirWebAuthn_Registrations {
 public:
  static constexpr size_t kDefaultMaxEntries = 10000;
  static constexpr size_t kDefaultMaxPerClient = 100;
  static constexpr size_t kDefaultMaxBytes = 32u << 20;
  static constexpr size_t kDefaultMaxBytesPerClient = 2u << 20;

  // Throws "Challenge %s already exists." for a repeated challenge. aClient
  // (the client's address) counts against MaxPerClient and MaxBytesPerClient.
  // The request's JSON document is freed; its fields stay.
  std::shared_ptr<TqirWebAuthn_Registration> AddRegistration(
      std::unique_ptr<TqirWebAuthn_RegistrationOptions_Request> aRequest,
      std::unique_ptr<TqirWebAuthn_RegistrationOptions_Response> aResponse, const std::string& aClient = {});
  std::shared_ptr<TqirWebAuthn_Registration> GetRegistration(std::string_view aChallenge) const;
  TqirWebAuthnRegistrationState GetRegistrationState(std::string_view aChallenge) const;
  size_t Count() const { return FItems.Count(); }
  size_t ClientCount(const std::string& aClient) const { return FItems.ClientCount(aClient); }
  // Bytes the pending entries hold (an estimate of their heap use).
  size_t Bytes() const { return FItems.Bytes(); }
  size_t ClientBytes(const std::string& aClient) const { return FItems.ClientBytes(aClient); }
  // Entries pushed out by newer ones so far.
  size_t Dropped() const { return FItems.Dropped(); }

  std::atomic<int> Timeout{60000};
  std::atomic<size_t> MaxEntries{kDefaultMaxEntries};
  std::atomic<size_t> MaxPerClient{kDefaultMaxPerClient};
  std::atomic<size_t> MaxBytes{kDefaultMaxBytes};
  std::atomic<size_t> MaxBytesPerClient{kDefaultMaxBytesPerClient};

 private:
  TqirWebAuthnPendingEntries<TqirWebAuthn_Registration> FItems;
};

class TqirWebAuthn_Authentications {
 public:
  static constexpr size_t kDefaultMaxEntries = 10000;
  static constexpr size_t kDefaultMaxPerClient = 100;
  static constexpr size_t kDefaultMaxBytes = 32u << 20;
  static constexpr size_t kDefaultMaxBytesPerClient = 2u << 20;

  // As AddRegistration; also takes the candidate records.
  std::shared_ptr<TqirWebAuthn_Authentication> AddAuthentication(
      std::unique_ptr<TqirWebAuthn_AuthenticationOptions_Request> aRequest,
      std::unique_ptr<TqirWebAuthn_AuthenticationOptions_Response> aResponse,
      std::unique_ptr<TqirWebAuthn_CredentialRecords> aCredentialRecords, const std::string& aClient = {});
  std::shared_ptr<TqirWebAuthn_Authentication> GetAuthentication(std::string_view aChallenge) const;
  size_t Count() const { return FItems.Count(); }
  size_t ClientCount(const std::string& aClient) const { return FItems.ClientCount(aClient); }
  size_t Bytes() const { return FItems.Bytes(); }
  size_t ClientBytes(const std::string& aClient) const { return FItems.ClientBytes(aClient); }
  size_t Dropped() const { return FItems.Dropped(); }

  std::atomic<int> Timeout{60000};
  std::atomic<size_t> MaxEntries{kDefaultMaxEntries};
  std::atomic<size_t> MaxPerClient{kDefaultMaxPerClient};
  std::atomic<size_t> MaxBytes{kDefaultMaxBytes};
  std::atomic<size_t> MaxBytesPerClient{kDefaultMaxBytesPerClient};

 private:
  TqirWebAuthnPendingEntries<TqirWebAuthn_Authentication> FItems;
};

}  // namespace qir
