/*
 * Holds pending registrations and authentications by challenge within count and byte limits, and
 * known credentials in a plain list. An add frees the request's JSON, sets expiry and state,
 * estimates the entry's size and only then passes it to the bounded list. The first add also
 * starts a thread that removes expired entries when no further add comes. Lookups return shared
 * pointers and each entry has its own lock, so work on an entry does not hold up the registry.
 */
#include "websockets/auth/qirWebAuthn_Registries.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qir {

namespace {

// Heap bytes of a text: its buffer when it is not held inline.
size_t TextBytes(const std::string& aText) {
  // Up to 15 characters fit inside the string object in libstdc++, so only a larger capacity adds
  // a heap buffer, plus one byte for the terminator. A capacity of 64 adds 65 bytes; a capacity of
  // 15 adds none.
  return sizeof(std::string) + (aText.capacity() > 15 ? aText.capacity() + 1 : 0);
}

size_t TextsBytes(const std::vector<std::string>& aTexts) {
  size_t n = sizeof(aTexts);
  for (const auto& t : aTexts) n += TextBytes(t);
  return n;
}

constexpr size_t kEntryOverhead = 1024;  // the objects themselves, list and index nodes

size_t RecordBytes(const TqirWebAuthn_CredentialRecord& r) {
  return sizeof(r) + TextBytes(r.CredentialType) + TextBytes(r.CredentialId) + TextBytes(r.PublicKey) +
         TextBytes(r.Transports) + TextBytes(r.AttestationObject) + TextBytes(r.AttestationClientDataJSON) +
         TextBytes(r.UserId) + TextBytes(r.Username);
}

size_t RegistrationBytes(const TqirWebAuthn_Registration& e) {
  size_t n = kEntryOverhead;
  if (e.Request) n += TextBytes(e.Request->Username) + TextsBytes(e.Request->Algorithms) + TextsBytes(e.Request->Hints);
  if (const auto* r = e.Response.get())
    n += TextBytes(r->Rp.Id) + TextBytes(r->Rp.Name) + TextBytes(r->User.DisplayName) + TextBytes(r->User.Id) +
         TextBytes(r->User.Name) + TextBytes(r->Challenge) + TextsBytes(r->PubKeyCredParams) + TextsBytes(r->Hints);
  return n;
}

size_t AuthenticationBytes(const TqirWebAuthn_Authentication& e) {
  size_t n = kEntryOverhead;
  if (e.Request) n += TextBytes(e.Request->Username);
  if (const auto* r = e.Response.get()) {
    n += TextBytes(r->Challenge) + TextBytes(r->RpId) + TextsBytes(r->Hints) + TextsBytes(r->AttestationFormats);
    for (const auto& c : r->AllowCredentials.Items)
      n += sizeof(c) + TextBytes(c.Id) + TextBytes(c._Type) + TextsBytes(c.Transports);
  }
  if (e.CredentialRecords)
    for (const auto& r : e.CredentialRecords->Items) n += sizeof(r) + RecordBytes(*r);
  return n;
}

// Freed memory goes back to the system, not only to the allocator's lists.
void ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

constexpr size_t kTrimAfterBytes = 256u << 10;
// Removals are gathered: the thread wakes this much after the oldest entry's end.
constexpr auto kSweepSlack = std::chrono::seconds(1);

}  // namespace

// The limits of one are placeholders: Add sets the real ones before it inserts anything.
template <class T>
TqirWebAuthnPendingEntries<T>::TqirWebAuthnPendingEntries() : FItems(1, 1) {}

template <class T>
TqirWebAuthnPendingEntries<T>::~TqirWebAuthnPendingEntries() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Set under the lock, so the sweeper cannot test FStop, miss the change and then go to sleep.
    FStop = true;
  }
  FWake.notify_all();
  // Joined without the lock, which Sweep must take again to see FStop.
  if (FSweeper.joinable()) FSweeper.join();
}

template <class T>
void TqirWebAuthnPendingEntries<T>::RemoveExpired(std::vector<std::shared_ptr<T>>& aGone) {
  // An entry goes once its ExpiresAt lies more than a Timeout back: with 60000, one made at 0 s
  // expires at 60 s and is removed after 120 s. The walk starts at the oldest and stops at the
  // first entry not yet due.
  const auto limit = TqirWebAuthnClock::now() - std::chrono::milliseconds(FTimeout > 0 ? FTimeout : 0);
  FItems.DropOldestWhile([&](const std::shared_ptr<T>& e) {
    if (!(e->ExpiresAt < limit)) return false;
    aGone.push_back(e);
    return true;
  });
}

template <class T>
void TqirWebAuthnPendingEntries<T>::Add(const std::string& aChallenge, const std::string& aClient,
                                        std::shared_ptr<T> aEntry, size_t aBytes,
                                        const TqirWebAuthnPendingLimits& aLimits) {
  std::vector<std::shared_ptr<T>> gone;  // freed after the lock is let go
  std::lock_guard<std::mutex> lock(FLock);
  // Tested before the expired entries go, so a challenge still listed is refused even when its
  // entry is overdue for removal.
  if (FItems.Find(aChallenge)) throw TqirWebAuthnException("Challenge " + aChallenge + " already exists.");
  FTimeout = aLimits.Timeout;
  RemoveExpired(gone);
  FItems.SetLimits(aLimits.MaxEntries, aLimits.MaxPerClient);
  FItems.SetByteLimits(aLimits.MaxBytes, aLimits.MaxBytesPerClient);
  if (!FItems.Fits(aBytes)) throw TqirWebAuthnException("The request is too large.");
  // Read before the insert. With entries already present the sweeper is waiting for the oldest
  // one's end, and a newer entry gives it no reason to wake earlier.
  const bool wasEmpty = FItems.Size() == 0;
  FDropped += FItems.Add(aChallenge, aClient, std::move(aEntry), aBytes);
  if (!FSweeper.joinable())
    FSweeper = std::thread([this] { Sweep(); });
  else if (wasEmpty)
    FWake.notify_one();
}

template <class T>
void TqirWebAuthnPendingEntries<T>::Sweep() {
  std::unique_lock<std::mutex> lock(FLock);
  while (!FStop) {
    try {
      std::vector<std::shared_ptr<T>> gone;
      const size_t before = FItems.Bytes();
      RemoveExpired(gone);
      const size_t freed = before - FItems.Bytes();
      if (!gone.empty()) {
        // Entries are released without the lock, so requests need not wait for that. FStop may
        // have been set meanwhile, hence the jump back to the loop's test.
        lock.unlock();
        gone.clear();
        if (freed >= kTrimAfterBytes) ReturnFreedMemory();
        lock.lock();
        continue;
      }
      const std::shared_ptr<T>* oldest = FItems.Oldest();
      if (!oldest) {
        FWake.wait(lock);
      } else {
        // Computed before waiting, because the wait releases the lock and the oldest entry may be
        // gone by then. With a Timeout of 60000, an entry made at 0 s ends at 120 s and the
        // wake-up comes at 121 s.
        const auto end = (*oldest)->ExpiresAt + std::chrono::milliseconds(FTimeout > 0 ? FTimeout : 0);
        FWake.wait_until(lock, end + kSweepSlack);
      }
    } catch (...) {
      // Out of memory while gathering: try again later.
      if (!lock.owns_lock()) lock.lock();
      FWake.wait_for(lock, kSweepSlack);
    }
  }
}

// Also returns expired entries awaiting removal, so callers have to check the state.
template <class T>
std::shared_ptr<T> TqirWebAuthnPendingEntries<T>::Find(std::string_view aChallenge) const {
  std::lock_guard<std::mutex> lock(FLock);
  auto* found = FItems.Find(std::string(aChallenge));
  return found ? *found : nullptr;
}

// The member bodies are in this source file, so any other entry type needs its own instantiation
// here to link.
template class TqirWebAuthnPendingEntries<TqirWebAuthn_Registration>;
template class TqirWebAuthnPendingEntries<TqirWebAuthn_Authentication>;

void TqirWebAuthn_Credentials::AddCredential(const TqirWebAuthn_CredentialRecord& aRecord) {
  // Test and insert share one lock, so two simultaneous adds for the same user id cannot both
  // pass.
  std::lock_guard<std::mutex> lock(FLock);
  for (const auto& c : FItems)
    if (c->GetID() == aRecord.UserId)
      throw TqirWebAuthnException("The Credential Id " + aRecord.UserId + " already exists.");
  auto c = std::make_shared<TqirWebAuthn_Credential>();
  c->CredentialRecord.Assign(aRecord);
  FItems.push_back(std::move(c));
}

// The result is the stored credential, not a copy, and FLock no longer covers it once this
// returns.
std::shared_ptr<TqirWebAuthn_Credential> TqirWebAuthn_Credentials::GetCredentialByCredentialId(
    std::string_view aCredentialId) const {
  std::lock_guard<std::mutex> lock(FLock);
  for (const auto& c : FItems)
    if (c->CredentialRecord.CredentialId == aCredentialId) return c;
  return nullptr;
}

void TqirWebAuthn_Credentials::GetCredentialRecordsByUserName(std::string_view aUserName,
                                                              TqirWebAuthn_CredentialRecords& aRecords) const {
  std::lock_guard<std::mutex> lock(FLock);
  for (const auto& c : FItems) {
    if (!aUserName.empty() && c->CredentialRecord.Username != aUserName) continue;
    auto copy = std::make_unique<TqirWebAuthn_CredentialRecord>();
    copy->Assign(c->CredentialRecord);
    aRecords.Items.push_back(std::move(copy));
  }
}

size_t TqirWebAuthn_Credentials::Count() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FItems.size();
}

// Nothing flips the state on a timer; expiry shows when the state is asked for. Only the options
// state can expire, so a verified entry does not turn expired.
TqirWebAuthnRegistrationState TqirWebAuthn_Registration::GetState() {
  std::lock_guard<std::mutex> lock(FLock);
  if (State == waunrsRegistrationOptions && TqirWebAuthnClock::now() > ExpiresAt)
    State = waunrsRegistrationOptionsExpired;
  return State;
}

bool TqirWebAuthn_Registration::MarkVerified() {
  std::lock_guard<std::mutex> lock(FLock);
  // The expiry test is repeated instead of calling GetState, which would lock the same
  // non-recursive mutex a second time.
  if (State == waunrsRegistrationOptions && TqirWebAuthnClock::now() > ExpiresAt)
    State = waunrsRegistrationOptionsExpired;
  if (State != waunrsRegistrationOptions) return false;
  State = waunrsRegistrationVerify;
  return true;
}

TqirWebAuthnAuthenticationState TqirWebAuthn_Authentication::BeginVerify() {
  std::lock_guard<std::mutex> lock(FLock);
  if (State == waunasAuthenticationOptions && TqirWebAuthnClock::now() > ExpiresAt)
    State = waunasAuthenticationOptionsExpired;
  // Kept from before the change: the first caller gets the options state, a second one the verify
  // state.
  const TqirWebAuthnAuthenticationState found = State;
  if (State == waunasAuthenticationOptions) State = waunasAuthenticationVerify;
  return found;
}

TqirWebAuthnAuthenticationState TqirWebAuthn_Authentication::GetState() {
  std::lock_guard<std::mutex> lock(FLock);
  if (State == waunasAuthenticationOptions && TqirWebAuthnClock::now() > ExpiresAt)
    State = waunasAuthenticationOptionsExpired;
  return State;
}

void TqirWebAuthn_Authentication::SetState(TqirWebAuthnAuthenticationState aValue) {
  std::lock_guard<std::mutex> lock(FLock);
  State = aValue;
}

// Created on first use. The lock covers the creation, not later use of the reference, which is
// valid only while the entry lives.
TqirWebAuthn_Credential& TqirWebAuthn_Authentication::GetCredential() {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FCredential) FCredential = std::make_unique<TqirWebAuthn_Credential>();
  return *FCredential;
}

std::shared_ptr<TqirWebAuthn_Registration> TqirWebAuthn_Registrations::AddRegistration(
    std::unique_ptr<TqirWebAuthn_RegistrationOptions_Request> aRequest,
    std::unique_ptr<TqirWebAuthn_RegistrationOptions_Response> aResponse, const std::string& aClient) {
  if (!aResponse) throw TqirWebAuthnException("The registration has no options reply.");
  const std::string challenge = aResponse->Challenge;
  // Freed before the size is estimated, as RegistrationBytes counts the fields but no JSON
  // document.
  if (aRequest) aRequest->ReleaseJSON();
  auto r = std::make_shared<TqirWebAuthn_Registration>();
  r->ExpiresAt = r->CreatedAt + std::chrono::milliseconds(Timeout);
  r->State = waunrsRegistrationOptions;
  r->Request = std::move(aRequest);
  r->Response = std::move(aResponse);
  // The entry must be complete by now: once listed, other threads can find it.
  FItems.Add(challenge, aClient, r, RegistrationBytes(*r),
             {Timeout, MaxEntries, MaxPerClient, MaxBytes, MaxBytesPerClient});
  return r;
}

std::shared_ptr<TqirWebAuthn_Registration> TqirWebAuthn_Registrations::GetRegistration(
    std::string_view aChallenge) const {
  return FItems.Find(aChallenge);
}

TqirWebAuthnRegistrationState TqirWebAuthn_Registrations::GetRegistrationState(std::string_view aChallenge) const {
  const auto r = GetRegistration(aChallenge);
  // An unknown or already removed challenge reads as undefined; an unverified one still listed
  // past its expiry reads as expired.
  return r ? r->GetState() : waunrsUndefined;
}

std::shared_ptr<TqirWebAuthn_Authentication> TqirWebAuthn_Authentications::AddAuthentication(
    std::unique_ptr<TqirWebAuthn_AuthenticationOptions_Request> aRequest,
    std::unique_ptr<TqirWebAuthn_AuthenticationOptions_Response> aResponse,
    std::unique_ptr<TqirWebAuthn_CredentialRecords> aCredentialRecords, const std::string& aClient) {
  if (!aResponse) throw TqirWebAuthnException("The authentication has no options reply.");
  const std::string challenge = aResponse->Challenge;
  if (aRequest) aRequest->ReleaseJSON();
  auto a = std::make_shared<TqirWebAuthn_Authentication>();
  a->ExpiresAt = a->CreatedAt + std::chrono::milliseconds(Timeout);
  a->State = waunasAuthenticationOptions;
  a->Request = std::move(aRequest);
  a->Response = std::move(aResponse);
  // Replaced by an empty set when null, so the loop below can use the pointer untested.
  a->CredentialRecords =
      aCredentialRecords ? std::move(aCredentialRecords) : std::make_unique<TqirWebAuthn_CredentialRecords>();
  for (auto& r : a->CredentialRecords->Items) r->ReleaseJSON();
  FItems.Add(challenge, aClient, a, AuthenticationBytes(*a),
             {Timeout, MaxEntries, MaxPerClient, MaxBytes, MaxBytesPerClient});
  return a;
}

std::shared_ptr<TqirWebAuthn_Authentication> TqirWebAuthn_Authentications::GetAuthentication(
    std::string_view aChallenge) const {
  return FItems.Find(aChallenge);
}

}  // namespace qir
