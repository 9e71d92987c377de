#include "websockets/auth/qirWebAuthn_Registries.h"

namespace qir {

namespace {

// Removes entries, oldest first, whose expiry lies more than one timeout in
// the past (until then they answer with their expired state), and makes room
// for aChallenge.
template <class List>
void MakeRoom(List& aItems, const std::string& aChallenge, int aTimeout, size_t aMax, size_t aMaxPerClient) {
  if (aItems.Find(aChallenge)) throw TqirWebAuthnException("Challenge " + aChallenge + " already exists.");
  const auto limit = TqirWebAuthnClock::now() - std::chrono::milliseconds(aTimeout > 0 ? aTimeout : 0);
  aItems.DropOldestWhile([&](const auto& e) { return e->ExpiresAt < limit; });
  aItems.SetLimits(aMax, aMaxPerClient);
}

}  // namespace

void TqirWebAuthn_Credentials::AddCredential(const TqirWebAuthn_CredentialRecord& aRecord) {
  std::lock_guard<std::mutex> lock(FLock);
  for (const auto& c : FItems)
    if (c->GetID() == aRecord.UserId)
      throw TqirWebAuthnException("The Credential Id " + aRecord.UserId + " already exists.");
  auto c = std::make_shared<TqirWebAuthn_Credential>();
  c->CredentialRecord.Assign(aRecord);
  FItems.push_back(std::move(c));
}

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

TqirWebAuthnRegistrationState TqirWebAuthn_Registration::GetState() {
  std::lock_guard<std::mutex> lock(FLock);
  if (State == waunrsRegistrationOptions && TqirWebAuthnClock::now() > ExpiresAt)
    State = waunrsRegistrationOptionsExpired;
  return State;
}

bool TqirWebAuthn_Registration::MarkVerified() {
  std::lock_guard<std::mutex> lock(FLock);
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
  std::lock_guard<std::mutex> lock(FLock);
  MakeRoom(FItems, challenge, Timeout, MaxEntries, MaxPerClient);
  auto r = std::make_shared<TqirWebAuthn_Registration>();
  r->ExpiresAt = r->CreatedAt + std::chrono::milliseconds(Timeout);
  r->State = waunrsRegistrationOptions;
  r->Request = std::move(aRequest);
  r->Response = std::move(aResponse);
  FDropped += FItems.Add(challenge, aClient, r);
  return r;
}

std::shared_ptr<TqirWebAuthn_Registration> TqirWebAuthn_Registrations::GetRegistration(
    std::string_view aChallenge) const {
  std::lock_guard<std::mutex> lock(FLock);
  auto* found = FItems.Find(std::string(aChallenge));
  return found ? *found : nullptr;
}

TqirWebAuthnRegistrationState TqirWebAuthn_Registrations::GetRegistrationState(std::string_view aChallenge) const {
  const auto r = GetRegistration(aChallenge);
  return r ? r->GetState() : waunrsUndefined;
}

size_t TqirWebAuthn_Registrations::Count() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FItems.Size();
}

size_t TqirWebAuthn_Registrations::ClientCount(const std::string& aClient) const {
  std::lock_guard<std::mutex> lock(FLock);
  return FItems.OwnerCount(aClient);
}

size_t TqirWebAuthn_Registrations::Dropped() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FDropped;
}

std::shared_ptr<TqirWebAuthn_Authentication> TqirWebAuthn_Authentications::AddAuthentication(
    std::unique_ptr<TqirWebAuthn_AuthenticationOptions_Request> aRequest,
    std::unique_ptr<TqirWebAuthn_AuthenticationOptions_Response> aResponse,
    std::unique_ptr<TqirWebAuthn_CredentialRecords> aCredentialRecords, const std::string& aClient) {
  if (!aResponse) throw TqirWebAuthnException("The authentication has no options reply.");
  const std::string challenge = aResponse->Challenge;
  std::lock_guard<std::mutex> lock(FLock);
  MakeRoom(FItems, challenge, Timeout, MaxEntries, MaxPerClient);
  auto a = std::make_shared<TqirWebAuthn_Authentication>();
  a->ExpiresAt = a->CreatedAt + std::chrono::milliseconds(Timeout);
  a->State = waunasAuthenticationOptions;
  a->Request = std::move(aRequest);
  a->Response = std::move(aResponse);
  a->CredentialRecords =
      aCredentialRecords ? std::move(aCredentialRecords) : std::make_unique<TqirWebAuthn_CredentialRecords>();
  FDropped += FItems.Add(challenge, aClient, a);
  return a;
}

std::shared_ptr<TqirWebAuthn_Authentication> TqirWebAuthn_Authentications::GetAuthentication(
    std::string_view aChallenge) const {
  std::lock_guard<std::mutex> lock(FLock);
  auto* found = FItems.Find(std::string(aChallenge));
  return found ? *found : nullptr;
}

size_t TqirWebAuthn_Authentications::Count() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FItems.Size();
}

size_t TqirWebAuthn_Authentications::ClientCount(const std::string& aClient) const {
  std::lock_guard<std::mutex> lock(FLock);
  return FItems.OwnerCount(aClient);
}

size_t TqirWebAuthn_Authentications::Dropped() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FDropped;
}

}  // namespace qir
