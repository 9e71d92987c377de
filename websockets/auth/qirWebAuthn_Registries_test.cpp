/*
 * Tests the in-memory stores that hold pending WebAuthn challenges and known credentials.
 * Registrations and authentications are added under their challenge text and looked up by it. The
 * tests push entries past limits on time, entry count, client share and bytes, then check which
 * remain. Expiry is mostly provoked by moving ExpiresAt into the past, while one test waits for
 * removal by the clock. Entries are shared pointers, so a test can still inspect one after its
 * registry has dropped it.
 */
#include "websockets/auth/qirWebAuthn_Registries.h"

#include <gtest/gtest.h>

#include <thread>

namespace qir {
namespace {

// Fills in just the challenge, because that text is the key the registry files the entry under.
std::unique_ptr<TqirWebAuthn_RegistrationOptions_Response> Reply(const std::string& aChallenge) {
  auto r = std::make_unique<TqirWebAuthn_RegistrationOptions_Response>();
  r->Challenge = aChallenge;
  return r;
}

std::unique_ptr<TqirWebAuthn_AuthenticationOptions_Response> AuthReply(const std::string& aChallenge) {
  auto r = std::make_unique<TqirWebAuthn_AuthenticationOptions_Response>();
  r->Challenge = aChallenge;
  return r;
}

TEST(WebAuthnRegistrations, StatesAndExpiry) {
  TqirWebAuthn_Registrations regs;
  // In milliseconds. It sets both how long the options stay valid and how much longer an expired
  // entry is kept, which the ages below rely on.
  regs.Timeout = 60000;
  auto r = regs.AddRegistration(nullptr, Reply("c1"));
  EXPECT_EQ(regs.GetRegistrationState("c1"), waunrsRegistrationOptions);
  EXPECT_EQ(regs.GetRegistrationState("c2"), waunrsUndefined);
  try {
    // A duplicate key must throw and not replace the entry, or a second request could take over a
    // challenge already given out.
    regs.AddRegistration(nullptr, Reply("c1"));
    FAIL();
  } catch (const TqirWebAuthnException& e) {
    EXPECT_STREQ(e.what(), "Challenge c1 already exists.");
  }
  r->ExpiresAt = TqirWebAuthnClock::now() - std::chrono::milliseconds(1);
  EXPECT_EQ(regs.GetRegistrationState("c1"), waunrsRegistrationOptionsExpired);
  // Still there for one more timeout, then removed by the next add.
  regs.AddRegistration(nullptr, Reply("c2"));
  EXPECT_NE(regs.GetRegistration("c1"), nullptr);
  // 60001 ms past expiry is one more than Timeout, so adding c3 sweeps c1 out. c2 and c3 remain,
  // hence the count of 2 below.
  r->ExpiresAt = TqirWebAuthnClock::now() - std::chrono::milliseconds(60001);
  regs.AddRegistration(nullptr, Reply("c3"));
  EXPECT_EQ(regs.GetRegistration("c1"), nullptr);
  EXPECT_EQ(regs.Count(), 2u);
  EXPECT_EQ(r->GetState(), waunrsRegistrationOptionsExpired);  // a holder keeps its entry
}

TEST(WebAuthnRegistrations, AFullRegistryDropsItsOldestEntry) {
  TqirWebAuthn_Registrations regs;
  regs.MaxEntries = 3;
  // Each address adds one entry here, so the total bound does the dropping and not the client
  // share.
  regs.MaxPerClient = 3;
  std::vector<std::shared_ptr<TqirWebAuthn_Registration>> held;
  for (int i = 0; i < 3; ++i)
    held.push_back(regs.AddRegistration(nullptr, Reply("c" + std::to_string(i)), "10.0.0." + std::to_string(i)));
  // The newcomer is kept; the oldest entry goes, whoever made it.
  EXPECT_NO_THROW(regs.AddRegistration(nullptr, Reply("c9"), "10.0.0.9"));
  EXPECT_EQ(regs.Count(), 3u);
  EXPECT_EQ(regs.GetRegistration("c0"), nullptr);
  EXPECT_NE(regs.GetRegistration("c1"), nullptr);
  EXPECT_NE(regs.GetRegistration("c9"), nullptr);
  EXPECT_EQ(regs.Dropped(), 1u);
  EXPECT_EQ(held[0]->GetState(), waunrsRegistrationOptions);  // a holder keeps its entry

  TqirWebAuthn_Authentications auths;
  auths.MaxEntries = 1;
  auto a = auths.AddAuthentication(nullptr, AuthReply("a1"), nullptr);
  EXPECT_EQ(a->GetState(), waunasAuthenticationOptions);
  EXPECT_NO_THROW(auths.AddAuthentication(nullptr, AuthReply("a2"), nullptr));
  EXPECT_EQ(auths.GetAuthentication("a1"), nullptr);
  EXPECT_NE(auths.GetAuthentication("a2"), nullptr);
  // Once verification has begun, the past ExpiresAt set on the next line no longer changes what
  // GetState returns.
  a->SetState(waunasAuthenticationVerify);
  a->ExpiresAt = TqirWebAuthnClock::now() - std::chrono::milliseconds(1);
  EXPECT_EQ(a->GetState(), waunasAuthenticationVerify);  // only the options state expires
}

// One address floods; the others' entries stay and the flood only ever
// holds its share.
TEST(WebAuthnAuthentications, OneClientHoldsItsShareOnly) {
  TqirWebAuthn_Authentications auths;
  auths.MaxEntries = 100;
  auths.MaxPerClient = 5;
  auths.AddAuthentication(nullptr, AuthReply("ann"), nullptr, "192.0.2.1");
  auths.AddAuthentication(nullptr, AuthReply("bob"), nullptr, "192.0.2.2");
  // With a share of 5, x995 to x999 remain of the 1000 adds and x994 is the newest one dropped.
  // Together with ann and bob that makes 7 entries.
  for (int i = 0; i < 1000; ++i) auths.AddAuthentication(nullptr, AuthReply("x" + std::to_string(i)), nullptr, "198.51.100.7");
  EXPECT_EQ(auths.ClientCount("198.51.100.7"), 5u);
  EXPECT_EQ(auths.Count(), 7u);
  EXPECT_NE(auths.GetAuthentication("ann"), nullptr);
  EXPECT_NE(auths.GetAuthentication("bob"), nullptr);
  // The flooder's newest entries are the ones kept.
  EXPECT_NE(auths.GetAuthentication("x999"), nullptr);
  EXPECT_EQ(auths.GetAuthentication("x994"), nullptr);
  // Many addresses: the total stays at its bound.
  for (int i = 0; i < 1000; ++i)
    auths.AddAuthentication(nullptr, AuthReply("y" + std::to_string(i)), nullptr, "10.1." + std::to_string(i));
  EXPECT_EQ(auths.Count(), 100u);
  EXPECT_NE(auths.GetAuthentication("y999"), nullptr);
}

// One hint string of aBytes characters gives the request a known minimum weight in the byte count.
std::unique_ptr<TqirWebAuthn_RegistrationOptions_Request> HintsOf(size_t aBytes) {
  auto r = std::make_unique<TqirWebAuthn_RegistrationOptions_Request>();
  r->Hints.assign(1, std::string(aBytes, 'h'));
  return r;
}

// Bytes as counts: one client holds its share, all clients the total, the
// newest entries stay; only an entry larger than a share is refused.
TEST(WebAuthnRegistrations, BoundedInBytes) {
  TqirWebAuthn_Registrations regs;
  regs.MaxBytesPerClient = 64u << 10;
  regs.MaxBytes = 256u << 10;
  for (int i = 0; i < 100; ++i) regs.AddRegistration(HintsOf(10000), Reply("a" + std::to_string(i)), "192.0.2.1");
  // The share is 65536 bytes, so at most six entries of 10000 hint bytes fit. Asking for at least
  // four leaves room for up to 16384 bytes an entry, overhead included.
  EXPECT_LE(regs.ClientBytes("192.0.2.1"), 64u << 10);
  EXPECT_GE(regs.ClientCount("192.0.2.1"), 4u);
  EXPECT_NE(regs.GetRegistration("a99"), nullptr);
  EXPECT_EQ(regs.GetRegistration("a0"), nullptr);
  for (int i = 0; i < 100; ++i)
    regs.AddRegistration(HintsOf(10000), Reply("b" + std::to_string(i)), "10.2." + std::to_string(i));
  // The total is 262144 bytes and each address adds one entry, so this bound, not the share, does
  // the dropping.
  EXPECT_LE(regs.Bytes(), 256u << 10);
  EXPECT_GE(regs.Count(), 16u);
  EXPECT_NE(regs.GetRegistration("b99"), nullptr);
  try {
    // 70000 bytes exceed the 65536 of a whole share, so no amount of dropping could make room. The
    // refusal must also leave the existing entries alone.
    regs.AddRegistration(HintsOf(70000), Reply("huge"), "10.3.0.1");
    FAIL();
  } catch (const TqirWebAuthnException& e) {
    EXPECT_STREQ(e.what(), "The request is too large.");
  }
  EXPECT_EQ(regs.GetRegistration("huge"), nullptr);
  EXPECT_NE(regs.GetRegistration("b99"), nullptr);
}

// Expired and past one more timeout, entries go without another request.
TEST(WebAuthnAuthentications, ExpiredEntriesAreRemovedByTime) {
  TqirWebAuthn_Authentications auths;
  // An entry expires after 100 ms and may go after another 100 ms, so the wait normally ends long
  // before the deadline.
  auths.Timeout = 100;
  auto records = std::make_unique<TqirWebAuthn_CredentialRecords>();
  records->Items.push_back(std::make_unique<TqirWebAuthn_CredentialRecord>());
  // The credential records held by an entry count towards its bytes, which the size check below
  // shows.
  records->Items.back()->AttestationObject.assign(100000, 'o');
  auths.AddAuthentication(nullptr, AuthReply("a1"), std::move(records));
  EXPECT_GT(auths.Bytes(), 100000u);
  // Both waiting loops share this one 20 second limit, so a registry that never cleans up fails
  // the test and does not hang it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (auths.Count() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(auths.Count(), 0u);
  EXPECT_EQ(auths.Bytes(), 0u);
  // The registry takes new entries afterwards, and frees them again.
  auths.AddAuthentication(nullptr, AuthReply("a2"), nullptr);
  EXPECT_NE(auths.GetAuthentication("a2"), nullptr);
  while (auths.Count() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(auths.Count(), 0u);
}

TEST(WebAuthnCredentials, OnePerUserAndCopies) {
  TqirWebAuthn_Credentials creds;
  TqirWebAuthn_CredentialRecord r;
  r.UserId = "u1";
  r.CredentialId = "id1";
  r.Username = "ann";
  creds.AddCredential(r);
  // Changing r after the add must not touch the stored record, which is still found as id1 further
  // down. The second add fails because the user id u1 is unchanged.
  r.CredentialId = "id2";
  try {
    creds.AddCredential(r);
    FAIL();
  } catch (const TqirWebAuthnException& e) {
    EXPECT_STREQ(e.what(), "The Credential Id u1 already exists.");
  }
  r.UserId = "u2";
  r.Username = "bob";
  creds.AddCredential(r);
  EXPECT_EQ(creds.GetCredentialByCredentialId("id2")->GetID(), "u2");
  // Credential ids are base64url text, where case carries meaning, so the lookup is exact.
  EXPECT_EQ(creds.GetCredentialByCredentialId("ID2"), nullptr);
  TqirWebAuthn_CredentialRecords list;
  creds.GetCredentialRecordsByUserName("ann", list);
  ASSERT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.Items[0]->CredentialId, "id1");
  // An empty name matches every credential, and the lookup appends to the list without clearing
  // it: one entry from before plus two gives 3.
  creds.GetCredentialRecordsByUserName("", list);
  EXPECT_EQ(list.Count(), 3u);
}

}  // namespace
}  // namespace qir
