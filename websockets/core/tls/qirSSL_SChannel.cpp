/*
 * Runs the client side of TLS through the platform's security calls and keeps all connection state
 * in one TSSLInfo. SChannelConnect copies the settings into it, acquires credentials and exchanges
 * handshake tokens over the socket, switching to a client certificate midway if the server asks
 * for one. It then checks the server's chain if that is enabled and sizes the record buffers.
 * SChannelDecrypt and SChannelEncrypt depend on that context and those buffers, so they come after
 * a successful connect; they only convert bytes and leave socket traffic to the caller. Handshake
 * helpers report failure by recording it in the state and returning false, while the record
 * functions throw.
 */
#include "websockets/core/tls/qirSSL_SChannel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

namespace qir {

namespace sspi = plat::sspi;

namespace {

constexpr uint32_t kRequestFlags = 0xC11C;  // sequence, replay, confidentiality, allocate, extended error, stream
constexpr uint32_t kCredFlags = sspi::SCH_CRED_NO_DEFAULT_CREDS | sspi::SCH_CRED_MANUAL_CRED_VALIDATION;
constexpr size_t kHandshakeBuffer = 65536;

// Searched from the top in both directions, so order matters where an identifier repeats: 0x8004
// belongs to CALG_SHA and CALG_SHA1, and looking it up gives "CALG_SHA". No entry may have
// identifier 0, because SChannelAlgorithmId returns 0 for a name it does not find.
constexpr TqirSChannelAlgorithm kAlgorithms[] = {
    {"CALG_3DES", 0x6603},
    {"CALG_3DES_112", 0x6609},
    {"CALG_AES", 0x6611},
    {"CALG_AES_128", 0x660e},
    {"CALG_AES_192", 0x660f},
    {"CALG_AES_256", 0x6610},
    {"CALG_AGREEDKEY_ANY", 0xaa03},
    {"CALG_CYLINK_MEK", 0x660c},
    {"CALG_DES", 0x6601},
    {"CALG_DESX", 0x6604},
    {"CALG_DH_EPHEM", 0xaa02},
    {"CALG_DH_SF", 0xaa01},
    {"CALG_DSS_SIGN", 0x2200},
    {"CALG_ECDH", 0xaa05},
    {"CALG_ECDH_EPHEM", 0xae06},
    {"CALG_ECDSA", 0x2203},
    {"CALG_ECMQV", 0xa001},
    {"CALG_HASH_REPLACE_OWF", 0x800b},
    {"CALG_HUGHES_MD5", 0xa003},
    {"CALG_HMAC", 0x8009},
    {"CALG_KEA_KEYX", 0xaa04},
    {"CALG_MAC", 0x8005},
    {"CALG_MD2", 0x8001},
    {"CALG_MD4", 0x8002},
    {"CALG_MD5", 0x8003},
    {"CALG_NO_SIGN", 0x2000},
    {"CALG_OID_INFO_CNG_ONLY", 0xffffffff},
    {"CALG_OID_INFO_PARAMETERS", 0xfffffffe},
    {"CALG_PCT1_MASTER", 0x4c04},
    {"CALG_RC2", 0x6602},
    {"CALG_RC4", 0x6801},
    {"CALG_RC5", 0x660d},
    {"CALG_RSA_KEYX", 0xa400},
    {"CALG_RSA_SIGN", 0x2400},
    {"CALG_SCHANNEL_ENC_KEY", 0x4c07},
    {"CALG_SCHANNEL_MAC_KEY", 0x4c03},
    {"CALG_SCHANNEL_MASTER_HASH", 0x4c02},
    {"CALG_SEAL", 0x6802},
    {"CALG_SHA", 0x8004},
    {"CALG_SHA1", 0x8004},
    {"CALG_SHA_256", 0x800c},
    {"CALG_SHA_384", 0x800d},
    {"CALG_SHA_512", 0x800e},
    {"CALG_SKIPJACK", 0x660a},
    {"CALG_SSL2_MASTER", 0x4c05},
    {"CALG_SSL3_MASTER", 0x4c01},
    {"CALG_SSL3_SHAMD5", 0x8008},
    {"CALG_TEK", 0x660b},
    {"CALG_TLS1_MASTER", 0x4c06},
    {"CALG_TLS1PRF", 0x800a},
};

// The provider, loaded on first use and dropped after the failures that
// call for a fresh one; a failed load is never remembered as loaded.
std::mutex gProviderLock;
// Read and written only while gProviderLock is held.
bool gProviderLoaded = false;

// Tests the provider by acquiring a throwaway credential with the same flags as real connections.
// The lock is held during the test, so connections that start together wait for one result instead
// of each probing. A failure sets only ErrorText; Error keeps the 0 that SChannelConnect stored.
bool LoadProvider(TSSLInfo& s) {
  std::lock_guard l(gProviderLock);
  if (gProviderLoaded) return true;
  sspi::CredHandle probe;
  sspi::SchCredentials c;
  c.dwFlags = kCredFlags;
  if (sspi::acquire_credentials_handle(sspi::UNISP_NAME, sspi::SECPKG_CRED_OUTBOUND, c, probe) != sspi::SEC_E_OK) {
    s.ErrorText = "InitSecurityInterface() returns nil";
    return false;
  }
  gProviderLoaded = true;
  return true;
}

// Clears only the flag, which makes the next SChannelConnect probe the provider again before it
// does anything else.
void UnloadProvider() {
  std::lock_guard l(gProviderLock);
  gProviderLoaded = false;
}

// Always returns false, so a caller can record a failure and leave in one statement. ChainStatus
// is not touched; VerifyServer sets that itself.
bool Fail(TSSLInfo& s, const std::string& aText, uint32_t aCode) {
  s.ErrorText = aText;
  s.Error = aCode;
  return false;
}

bool AcquireCredentials(TSSLInfo& s) {
  // The new handle is built in a local, so a failed acquisition leaves the one in use untouched.
  // SChannelClientCertificate needs this when it tries several certificates in turn during a
  // handshake.
  sspi::CredHandle h;
  const sspi::SecStatus st =
      s.UseV4 ? sspi::acquire_credentials_handle(sspi::UNISP_NAME, sspi::SECPKG_CRED_OUTBOUND, s.CredentialsLegacy, h)
              : sspi::acquire_credentials_handle(sspi::UNISP_NAME, sspi::SECPKG_CRED_OUTBOUND, s.Credentials, h);
  if (st != sspi::SEC_E_OK) return Fail(s, "AcquireCredentialsHandle returns " + SChannelHex(st), st);
  s.CredentialsHandle = h;  // the old handle is released here
  s.Init |= 1;
  return true;
}

bool SendAll(TSSLInfo& s, plat::TlsEngine::Io& aIo, std::span<const uint8_t> aBytes) {
  // A handshake step may produce no token, and having nothing to send counts as success.
  if (aBytes.empty()) return true;
  try {
    aIo.send(aBytes);
  } catch (const plat::SocketError& e) {
    return Fail(s, "send returns " + std::to_string(e.code()), static_cast<uint32_t>(e.code()));
  } catch (const plat::NetError&) {
    // This kind of error is recorded without a code of its own, so EPIPE is stored to keep Error
    // nonzero.
    return Fail(s, "send returns " + std::to_string(EPIPE), EPIPE);
  }
  return true;
}

// The credentials ask for manual validation, so the security layer does not judge the server
// certificate and this function decides. The callback receives the verdict so far and may turn it
// either way: it can accept a chain with a nonzero status or refuse one with status 0. ChainStatus
// keeps the real status even when the callback overrules it.
bool VerifyServer(TSSLInfo& s) {
  plat::CertContext cert;
  const sspi::SecStatus st = sspi::query_remote_certificate(s.Context, cert);
  if (st != sspi::SEC_E_OK) return Fail(s, "QueryCredentialsAttributes returns " + SChannelHex(st), st);
  plat::CertChain chain;
  const uint32_t status = plat::verify_ssl_server_chain(cert, s.Servername, &chain);
  s.ChainStatus = status;
  // An unknown root would be accepted only by an additional root check;
  // none exists.
  bool accept = status == 0;
  if (s.FOnSChannelVerifyPeer) s.FOnSChannelVerifyPeer(cert, chain, status, accept);
  if (!accept) return Fail(s, "CertVerifyCertificateChainPolicy.vStatus = " + SChannelHex(status), status);
  return true;
}

// Repeats the security call until the handshake completes or fails. aRead tells whether the next
// round must first fetch bytes from the peer. Bytes collect in RecvBuffer, with RecvCount marking
// how many are valid, so a message split over several reads is offered again in full each time.
bool HandshakeLoop(TSSLInfo& s, plat::TlsEngine::Io& aIo, bool aRead) {
  std::vector<uint8_t> token;
  for (;;) {
    if (aRead) {
      // A full buffer that still holds no complete message cannot make progress. Without this test
      // the next receive would be given a length of zero.
      if (s.RecvCount >= s.RecvBuffer.size())
        return Fail(s, "InitializeSecurityContext returns " + SChannelHex(sspi::SEC_E_ILLEGAL_MESSAGE),
                    sspi::SEC_E_ILLEGAL_MESSAGE);
      size_t n = 0;
      try {
        n = aIo.receive(s.RecvBuffer.data() + s.RecvCount, s.RecvBuffer.size() - s.RecvCount);
      } catch (const plat::SocketError& e) {
        return Fail(s, "recv returns " + SChannelHex(static_cast<uint32_t>(e.code())), static_cast<uint32_t>(e.code()));
      } catch (const plat::TlsError& e) {
        // A TlsError from the socket layer is recorded as a timeout, with its own text kept in
        // brackets.
        return Fail(s, "recv returns " + SChannelHex(ETIMEDOUT) + " (" + e.what() + ")", ETIMEDOUT);
      }
      // Zero bytes means the peer closed the connection in the middle of the handshake. Error is 0
      // here, so only the return value and ErrorText show the failure.
      if (n == 0) return Fail(s, "recv returns " + SChannelHex(0), 0);
      s.RecvCount += static_cast<uint32_t>(n);
    }
    sspi::SecBuffer in[2];
    in[0] = {sspi::SECBUFFER_TOKEN, s.RecvCount, s.RecvBuffer.data()};
    // Left empty for the call to fill in: it becomes an EXTRA buffer when bytes after the handled
    // message were not consumed.
    in[1] = {};
    const sspi::SecStatus st =
        sspi::initialize_security_context(s.CredentialsHandle, s.Context, nullptr, kRequestFlags, in, token);
    // The token goes out before the status is examined, because a final handshake message
    // accompanies success and a failing call may produce an alert for the peer.
    if (!SendAll(s, aIo, token)) return false;
    if (in[1].BufferType == sspi::SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
      // The unconsumed bytes are the tail of the buffer and move to its front. With RecvCount 300
      // and 100 extra bytes, offsets 200 to 299 move to 0 and RecvCount becomes 100. The ranges
      // can overlap, hence memmove.
      std::memmove(s.RecvBuffer.data(), s.RecvBuffer.data() + (s.RecvCount - in[1].cbBuffer), in[1].cbBuffer);
      s.RecvCount = in[1].cbBuffer;
    } else if (st != sspi::SEC_E_INCOMPLETE_MESSAGE) {
      // Everything was consumed. After an incomplete message the count must stay as it is, so that
      // the next receive appends to the partial message instead of overwriting it.
      s.RecvCount = 0;
    }
    if (st == sspi::SEC_E_INCOMPLETE_MESSAGE || st == sspi::SEC_I_CONTINUE_NEEDED) {
      aRead = true;
      continue;
    }
    // The server asked for a client certificate. The new credentials are used at once, without
    // reading, because the server is waiting for the client's answer and would not send anything
    // more.
    if (st == sspi::SEC_I_INCOMPLETE_CREDENTIALS) {
      if (!SChannelClientCertificate(s)) return false;
      aRead = false;
      continue;
    }
    if (st != sspi::SEC_E_OK) return Fail(s, "InitializeSecurityContext returns " + SChannelHex(st), st);
    // Bytes left over at this point already belong to the encrypted stream. They stay in
    // RecvBuffer, and SChannelDecrypt appends later input behind them.
    return true;
  }
}

bool Handshake(TSSLInfo& s, plat::TlsEngine::Io& aIo) {
  // Must outlive the first security call, since the input buffer only points into it.
  std::vector<uint8_t> alpn = SChannelALPNBuffer(s.ALPNProtocols);
  std::vector<sspi::SecBuffer> input;
  if (!alpn.empty())
    input.push_back({sspi::SECBUFFER_APPLICATION_PROTOCOLS, static_cast<uint32_t>(alpn.size()), alpn.data()});
  std::vector<uint8_t> token;
  const sspi::SecStatus st =
      sspi::initialize_security_context(s.CredentialsHandle, s.Context, &s.Servername, kRequestFlags, input, token);
  // A client cannot finish in its first step because it needs the server's reply, so any other
  // status, even SEC_E_OK, is a failure.
  if (st != sspi::SEC_I_CONTINUE_NEEDED)
    return Fail(s, "First call to InitializeSecurityContext returns " + SChannelHex(st), st);
  s.Init |= 2;
  if (!SendAll(s, aIo, token)) return false;
  // This size is also the limit for handshake bytes waiting to be processed; HandshakeLoop fails
  // once the buffer is full.
  s.RecvBuffer.assign(kHandshakeBuffer, 0);
  s.RecvCount = 0;
  if (!HandshakeLoop(s, aIo, true)) return false;
  // The chain check and the verify callback both run only when CertVerify is set, and
  // TqirSChannelCertificate leaves it off by default. The check comes before the stream sizes are
  // fetched, so a refused server never reaches the data phase.
  if (s.CertVerify && !VerifyServer(s)) return false;
  const sspi::SecStatus qs = sspi::query_stream_sizes(s.Context, s.BuffSizes);
  if (qs != sspi::SEC_E_OK)
    return Fail(s, "QueryContextAttributes(SECPKG_ATTR_STREAM_SIZES) returns " + SChannelHex(qs), qs);
  // The largest record the context can produce. For example, a header of 13, a maximum message of
  // 16384 and a trailer of 16 give 16413 bytes.
  const size_t record = s.BuffSizes.cbHeader + s.BuffSizes.cbMaximumMessage + s.BuffSizes.cbTrailer;
  // The buffer never shrinks below RecvCount, which would cut off encrypted bytes that arrived
  // with the end of the handshake. With a record size of 16413 and 20000 bytes waiting, it stays
  // at 20000.
  s.RecvBuffer.resize(std::max<size_t>(record, s.RecvCount));
  s.SendBuffer.assign(record, 0);
  s.DataCount = s.DataStart = 0;
  return true;
}

plat::CertStoreLocation StoreLocation(TqirSChannelCertStorePath p) {
  return p == TqirSChannelCertStorePath::scspStoreLocalMachine ? plat::CertStoreLocation::LocalMachine
                                                               : plat::CertStoreLocation::CurrentUser;
}

// Values other than the three named cases select the personal store, "MY".
const char* StoreName(TqirSChannelCertStoreName n) {
  switch (n) {
    case TqirSChannelCertStoreName::scsnRoot:
      return "Root";
    case TqirSChannelCertStoreName::scsnTrust:
      return "Trust";
    case TqirSChannelCertStoreName::scsnCA:
      return "CA";
    default:
      return "MY";
  }
}

// Turns two digits of either case into one byte: for "a1", v goes from 0x0A to 0xA1. An odd length
// is refused before aOut is touched, but a bad character later on leaves the bytes converted so
// far in aOut, so use it only when the result is true.
bool HexToBinary(const std::string& aHex, std::vector<uint8_t>& aOut) {
  if (aHex.size() % 2) return false;
  aOut.clear();
  for (size_t i = 0; i < aHex.size(); i += 2) {
    unsigned v = 0;
    for (size_t k = 0; k < 2; ++k) {
      const char c = aHex[i + k];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        return false;
    }
    aOut.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Attaches aCert to the structure in use (both versions) and acquires new
// credentials with it.
bool UseCertificate(TSSLInfo& s, const plat::CertContext& aCert) {
  // Both structures receive the certificate, so this function need not know which one
  // AcquireCredentials picks through UseV4.
  s.CredentialsLegacy.paCred = {aCert};
  s.Credentials.paCred = {aCert};
  return AcquireCredentials(s);
}

}  // namespace

// ---------------------------------------------------------------- helpers

void TqirSChannelCertificate::Assign(const TqirPersistent& Source) {
  // The cast gives null for a source of another class, and that case is passed to AssignError. A
  // match copies every setting, including the password.
  auto s = dynamic_cast<const TqirSChannelCertificate*>(&Source);
  if (!s) return AssignError(Source);
  *this = *s;
}

bool TqirSChannelStream::LoadFromFile(const std::string& aFileName, size_t aMax) {
  Data.clear();
  DataSize = 0;
  std::ifstream f(aFileName, std::ios::binary);
  if (!f) return false;
  char buf[8192];
  while (f) {
    f.read(buf, sizeof buf);
    // The last read is usually short and sets the stream's fail state, yet gcount still tells how
    // many bytes it delivered, so they are kept before the loop ends.
    Data.insert(Data.end(), buf, buf + f.gcount());
    // Checked after each chunk, so an oversized file is dropped after at most one chunk beyond
    // aMax instead of being read to its end. DataSize stays 0 in that case.
    if (Data.size() > aMax) {
      Data.clear();
      return false;
    }
  }
  DataSize = Data.size();
  return true;
}

std::span<const TqirSChannelAlgorithm> SChannelAlgorithms() { return kAlgorithms; }

uint32_t SChannelAlgorithmId(std::string_view aName) {
  for (const auto& a : kAlgorithms)
    if (a.Name == aName) return a.Id;
  return 0;
}

std::string SChannelAlgorithmName(uint32_t aId) {
  for (const auto& a : kAlgorithms)
    if (a.Id == aId) return std::string(a.Name);
  return {};
}

// Each protocol takes two bits, one for the server and one for the client side. Removing the SSL
// 3.0 bits turns 0xFF0 into 0xFC0 for the undefined version and 0xF0 into 0xC0 for tls1_0.
uint32_t SChannelEnabledProtocols(TwsTLSVersions aVersion) {
  constexpr uint32_t kSsl3 = 0x30;  // never enabled
  switch (aVersion) {
    case TwsTLSVersions::tlsUndefined:
      return 0xFF0 & ~kSsl3;
    case TwsTLSVersions::tls1_0:
      return 0xF0 & ~kSsl3;
    case TwsTLSVersions::tls1_1:
      return 0x300;
    case TwsTLSVersions::tls1_2:
    case TwsTLSVersions::tls1_3:
      return 0xC00;
  }
  return 0xC00;
}

// Keeps the order and any repeats of the list, and compares names exactly, so spaces around a name
// make it unknown. "CALG_AES_256:foo:CALG_SHA_384" gives 0x6610 and 0x800d. An empty list is
// looked up once as an empty name and yields no identifiers.
std::vector<uint32_t> SChannelSupportedAlgs(const std::string& aCipherList) {
  std::vector<uint32_t> algs;
  size_t start = 0;
  while (start <= aCipherList.size()) {
    size_t end = aCipherList.find(':', start);
    if (end == std::string::npos) end = aCipherList.size();
    if (const uint32_t id = SChannelAlgorithmId(std::string_view(aCipherList).substr(start, end - start)))
      algs.push_back(id);
    start = end + 1;
  }
  return algs;
}

// The build counts only when the major version is 10. So 10 with build 19045 is older, 10 with
// build 20348 is not, 6 is older with any build, and 11 never is.
bool SChannelOlderThan20348(uint16_t aMajor, uint16_t aBuild) {
  return aMajor < 10 || (aMajor == 10 && aBuild < 20348);
}

bool SChannelUseLegacy(bool aUseLegacyCredentials, bool aOlderThan20348) {
  return aUseLegacyCredentials || aOlderThan20348;
}

// Writes a length, the extension type, a list size and then the names, each preceded by its own
// length byte. "h2" and "http/1.1" make a list of 3 + 9 = 12 bytes, so the size field holds 12,
// the first field 12 + 6 = 18, and the result is 22 bytes long.
std::vector<uint8_t> SChannelALPNBuffer(const std::vector<std::string>& aProtocols) {
  std::vector<uint8_t> list;
  for (const auto& p : aProtocols) {
    // One length byte cannot describe more than 255 characters, and an empty name is not valid in
    // ALPN. Such names are skipped and the others are still offered.
    if (p.empty() || p.size() > 255) continue;
    list.push_back(static_cast<uint8_t>(p.size()));
    list.insert(list.end(), p.begin(), p.end());
  }
  // The list size has to fit in 16 bits. A longer list gives an empty result, and the handshake
  // then goes ahead without offering ALPN.
  if (list.empty() || list.size() > 0xFFFF) return {};
  std::vector<uint8_t> out(10);
  const uint32_t rest = static_cast<uint32_t>(list.size() + 6);
  const uint32_t ext = sspi::SecApplicationProtocolNegotiationExt_ALPN;
  const uint16_t size = static_cast<uint16_t>(list.size());
  std::memcpy(out.data(), &rest, 4);
  std::memcpy(out.data() + 4, &ext, 4);
  std::memcpy(out.data() + 8, &size, 2);
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

// Status 0, meaning no error, also ends in the default case and gives ecUnknown, so callers should
// test for 0 first.
TqirSChannelVerifyError SChannelVerifyError(uint32_t aStatus) {
  using E = TqirSChannelVerifyError;
  switch (aStatus) {
    case 0x80096004:
      return E::ecTrustCertSignature;
    case 0x80092010:
      return E::ecCryptRevoked;
    case 0x800B0109:
      return E::ecCertUntrustedRoot;
    case 0x800B010D:
      return E::ecCertUntrustedTestRoot;
    case 0x800B010A:
      return E::ecCertChaining;
    case 0x800B0110:
      return E::ecCertWrongUsage;
    case 0x800B0101:
      return E::ecCertExpired;
    case 0x800B0114:
      return E::ecCertInvalidName;
    case 0x800B0113:
      return E::ecCertInvalidPolicy;
    case 0x80096019:
      return E::ecTrustBasicConstraints;
    case 0x800B0105:
      return E::ecCertCritical;
    case 0x800B0102:
      return E::ecCertValidityPeriodNesting;
    case 0x80092012:
      return E::ecCryptNoRevocationCheck;
    case 0x80092013:
      return E::ecCryptRevocationOffline;
    case 0x800B0106:
      return E::ecCertSSLPurpose;
    case 0x800B010C:
      return E::ecCertChainPolicyAuthenticodeRevoked;
    case 0x800B010E:
      return E::ecCertChainPolicyAuthenticodeRevocationFailure;
    case 0x800B010F:
      return E::ecCertChainPolicySSLCNNoMatch;
    case 0x800B0103:
      return E::ecCertChainPolicySSLRole;
    default:
      return E::ecUnknown;
  }
}

std::string SChannelHex(uint32_t aValue) {
  // Room for eight digits and the terminating null; a 32-bit value never needs more.
  char buf[9];
  std::snprintf(buf, sizeof buf, "%.8X", aValue);
  return buf;
}

// ---------------------------------------------------------------- engine

bool SChannelConnect(TSSLInfo& s, plat::TlsEngine::Io& aIo, const TqirSChannelSettings& aSettings) {
  // Handles from an earlier use of the same state are released first. The failure fields are
  // cleared separately, because SChannelClean leaves them alone.
  SChannelClean(s);
  s.ErrorText.clear();
  s.Error = 0;
  s.ChainStatus = 0;
  if (!LoadProvider(s)) return false;
  s.UserData = aSettings.Owner;
  s.CredentialsCallBack = aSettings.CredentialsCallBack;
  s.Servername = aSettings.ServerName;
  s.Version = aSettings.Version;
  s.ALPNProtocols = aSettings.ALPNProtocols;
  s.CertVerify = aSettings.Certificate.VerifyCertificate;
  // The certificate settings are only stored here. SChannelClientCertificate reads them later, if
  // the server asks for a certificate during the handshake.
  s.CertHash = aSettings.Certificate.CertHash;
  s.CertFile = aSettings.Certificate.CertFile;
  s.CertFilePassword = aSettings.Certificate.CertFilePassword;
  s.CertStorePath = aSettings.Certificate.CertStorePath;
  s.CertStoreName = aSettings.Certificate.CertStoreName;
  s.UseLegacyCredentials = aSettings.UseLegacyCredentials;
  s.CipherList = aSettings.CipherList;
  s.FOnSChannelVerifyPeer = aSettings.OnVerifyPeer;
  // Credential choice.
  s.UseV4 = SChannelUseLegacy(s.UseLegacyCredentials, sspi::windows_older_than_20348());
  // Version and CipherList take effect only through the legacy structure; the other branch uses
  // neither. Resetting the chosen structure also drops a client certificate attached by an earlier
  // connection.
  if (s.UseV4) {
    s.CredentialsLegacy = {};
    s.CredentialsLegacy.grbitEnabledProtocols = SChannelEnabledProtocols(s.Version);
    s.CredentialsLegacy.dwFlags = kCredFlags;
    s.CredentialsLegacy.palgSupportedAlgs = SChannelSupportedAlgs(s.CipherList);
  } else {
    s.Credentials = {};
    s.Credentials.dwFlags = kCredFlags;
    s.Credentials.pTlsParameters = {sspi::TlsParameters{0, kCredFlags}};
  }
  bool ok = AcquireCredentials(s) && Handshake(s, aIo);
  if (!ok) {
    SChannelClean(s);
    // Error is still valid after the clean-up, which does not reset it. These two statuses make
    // the next connection probe the provider again.
    if (s.Error == sspi::SEC_E_ILLEGAL_MESSAGE || s.Error == sspi::SEC_E_INTERNAL_ERROR) UnloadProvider();
  }
  return ok;
}

// The sources are tried in a fixed order: the hash, then the PFX file, then the personal store.
// The first one configured is final, so a hash that is not found is an error and does not fall
// through to the file.
bool SChannelClientCertificate(TSSLInfo& s) {
  if (!s.CertHash.empty()) {
    auto store = plat::CertStore::open(StoreLocation(s.CertStorePath), StoreName(s.CertStoreName), true);
    if (!store) return Fail(s, "Cannot Open Certificate Store.", 0);
    // A SHA-1 hash has 20 bytes, which makes 40 hex digits.
    if (s.CertHash.size() != 40) return Fail(s, "Invalid Certificate Hash Length, must be 40.", 0);
    std::vector<uint8_t> hash;
    if (!HexToBinary(s.CertHash, hash)) return Fail(s, "Error calling method CryptStringToBinary.", 0);
    auto cert = store->find_by_sha1(hash);
    if (!cert)
      return Fail(
          s, "Certificate not found in Store " + std::string(StoreName(s.CertStoreName)) + " with Hash " + s.CertHash,
          0);
    return UseCertificate(s, cert);
  }
  if (!s.CertFile.empty()) {
    TqirSChannelStream f;
    std::shared_ptr<plat::CertStore> store;
    if (f.LoadFromFile(s.CertFile)) store = plat::CertStore::import_pfx(f.Data, s.CertFilePassword);
    // The first certificate in the file is the one used. It must come with a private key, because
    // the client has to prove that it owns the certificate.
    if (!store || store->certificates().empty() || !store->certificates().front()->key())
      return Fail(s, "Cannot import the certificate.", 0);
    return UseCertificate(s, store->certificates().front());
  }
  // Runs before the issuer search and does not replace it: the search below follows whatever the
  // callback did.
  if (s.CredentialsCallBack) s.CredentialsCallBack(s, s.UserData);
  std::vector<std::vector<uint8_t>> issuers;
  const sspi::SecStatus st = sspi::query_issuer_list(s.Context, issuers);
  if (st != sspi::SEC_E_OK)
    return Fail(s, "QueryContextAttributes(SECPKG_ATTR_ISSUER_LIST_EX) returns " + SChannelHex(st), st);
  auto my = plat::CertStore::open(StoreLocation(TqirSChannelCertStorePath::scspStoreCurrentUser), "MY", false);
  plat::CertContext cert;
  // Passing the previous certificate back continues the search after it. A certificate whose
  // credentials cannot be acquired is passed over for the next match, and the failure text it
  // recorded is replaced if none works.
  while ((cert = my->find_chain_by_issuer(issuers, cert)))
    if (UseCertificate(s, cert)) return true;
  return Fail(s, "CertFindChainInStore returns nil", 0);
}

// Runs before each connect, after a failed one and from the session's destructor, so it must work
// on a state that holds no handles. Error, ErrorText and ChainStatus are kept, because the caller
// reads them after a failure.
void SChannelClean(TSSLInfo& s) {
  // The context is released in every case, not only after a failure.
  sspi::delete_security_context(s.Context);
  sspi::free_credentials_handle(s.CredentialsHandle);
  s.Init = 0;
  s.ConnectionInfo.reset();
}

bool SChannelDecrypt(TSSLInfo& s, std::span<const uint8_t> aRaw, plat::InputBuffer& aPlain,
                     std::vector<uint8_t>& aReply) {
  if (!s.Context) throw ESChannelException("DecryptMessage without a context", sspi::SEC_E_INVALID_HANDLE);
  if (!aRaw.empty()) {
    // Input can hold several records or only part of one, so the buffer grows past the size of one
    // record when the waiting and the new bytes need it.
    if (s.RecvBuffer.size() < s.RecvCount + aRaw.size()) s.RecvBuffer.resize(s.RecvCount + aRaw.size());
    std::memcpy(s.RecvBuffer.data() + s.RecvCount, aRaw.data(), aRaw.size());
    s.RecvCount += static_cast<uint32_t>(aRaw.size());
  }
  while (s.RecvCount > 0) {
    // Decryption works in place and relabels these four buffers. Plain data and leftover bytes are
    // therefore found by their type, not by their position.
    sspi::SecBuffer b[4];
    b[0] = {sspi::SECBUFFER_DATA, s.RecvCount, s.RecvBuffer.data()};
    const sspi::SecStatus st = sspi::decrypt_message(s.Context, b);
    // The partial record stays in RecvBuffer and is completed by the bytes of a later call.
    if (st == sspi::SEC_E_INCOMPLETE_MESSAGE) break;
    // Data decrypted earlier in this call has already been added to aPlain and remains usable.
    if (st == sspi::SEC_I_CONTEXT_EXPIRED) return false;
    if (st == sspi::SEC_E_DECRYPT_FAILURE)
      throw ESChannelException("DecryptMessage returns SEC_E_DECRYPT_FAILURE", sspi::SEC_E_DECRYPT_FAILURE);
    if (st != sspi::SEC_E_OK && st != sspi::SEC_I_RENEGOTIATE)
      throw ESChannelException("DecryptMessage returns " + SChannelHex(st), st);
    const sspi::SecBuffer* extra = nullptr;
    for (const auto& x : b) {
      // The data lies inside RecvBuffer, so it has to be appended before the move below overwrites
      // it.
      if (x.BufferType == sspi::SECBUFFER_DATA && x.cbBuffer > 0) aPlain.append({x.pvBuffer, x.cbBuffer});
      if (x.BufferType == sspi::SECBUFFER_EXTRA && x.cbBuffer > 0) extra = &x;
    }
    if (extra) {
      const uint32_t n = extra->cbBuffer;
      // Brings the next record to the front for another round. If 1500 bytes are waiting and the
      // first record takes 1000, the last 500 move to offset 0 and RecvCount becomes 500.
      std::memmove(s.RecvBuffer.data(), s.RecvBuffer.data() + (s.RecvCount - n), n);
      s.RecvCount = n;
    } else {
      s.RecvCount = 0;
    }
    // The peer wants a further handshake step. There is no socket at hand here, so the resulting
    // token goes into aReply for the caller to send.
    if (st == sspi::SEC_I_RENEGOTIATE) {
      std::vector<uint8_t> token;
      const sspi::SecStatus r =
          sspi::initialize_security_context(s.CredentialsHandle, s.Context, nullptr, kRequestFlags, {}, token);
      if (r != sspi::SEC_E_OK) throw ESChannelException("InitializeSecurityContext returns " + SChannelHex(r), r);
      aReply.insert(aReply.end(), token.begin(), token.end());
    }
  }
  return true;
}

// Splits the data into records of at most cbMaximumMessage bytes; with a maximum of 16384, 40000
// bytes become pieces of 16384, 16384 and 7232. Empty input produces no record. SendBuffer and the
// sizes must come from a completed handshake, since each record is assembled there.
void SChannelEncrypt(TSSLInfo& s, std::span<const uint8_t> aData, std::vector<uint8_t>& aOut) {
  if (!s.Context) throw ESChannelException("EncryptMessage without a context", sspi::SEC_E_INVALID_HANDLE);
  const uint32_t h = s.BuffSizes.cbHeader, t = s.BuffSizes.cbTrailer, max = s.BuffSizes.cbMaximumMessage;
  size_t done = 0;
  while (done < aData.size()) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(max, aData.size() - done));
    // The data is placed after the room for the header because encryption happens in place and
    // needs header, data and trailer next to each other.
    std::memcpy(s.SendBuffer.data() + h, aData.data() + done, n);
    sspi::SecBuffer b[4];
    b[0] = {sspi::SECBUFFER_STREAM_HEADER, h, s.SendBuffer.data()};
    b[1] = {sspi::SECBUFFER_DATA, n, s.SendBuffer.data() + h};
    b[2] = {sspi::SECBUFFER_STREAM_TRAILER, t, s.SendBuffer.data() + h + n};
    b[3] = {};
    const sspi::SecStatus st = sspi::encrypt_message(s.Context, b);
    if (st != sspi::SEC_E_OK) {
      s.ErrorText = "EncryptMessage returns " + SChannelHex(st);
      throw ESChannelException(s.ErrorText, st);
    }
    // Uses the trailer length reported by the call, which can be smaller than the space reserved
    // for it.
    aOut.insert(aOut.end(), s.SendBuffer.data(), s.SendBuffer.data() + h + n + b[2].cbBuffer);
    done += n;
  }
}

std::string SChannelALPN(TSSLInfo& s) {
  const sspi::SecStatus st = sspi::query_application_protocol(s.Context, s.alpn_result);
  if (st != sspi::SEC_E_OK) {
    s.ErrorText = "QueryContextAttributes(SECPKG_ATTR_APPLICATION_PROTOCOL) returns " + SChannelHex(st);
    return {};
  }
  // A server that chose no protocol is not an error: the result is empty and ErrorText stays
  // unchanged. Only a failed query writes ErrorText.
  if (s.alpn_result.ProtoNegoStatus == sspi::SecApplicationProtocolNegotiationStatus_Success &&
      s.alpn_result.ProtoNegoExt == sspi::SecApplicationProtocolNegotiationExt_ALPN)
    return s.alpn_result.ProtocolId;
  return {};
}

const TqirSChannelConnectionInfo* SChannelInfo(TSSLInfo& s) {
  // The first successful query is cached until SChannelClean drops it, so the returned pointer
  // must not be kept beyond that. A failed query caches nothing and is tried again on the next
  // call.
  if (s.ConnectionInfo) return s.ConnectionInfo.get();
  sspi::ConnectionInfo ci;
  if (sspi::query_connection_info(s.Context, ci) != sspi::SEC_E_OK) return nullptr;
  auto info = std::make_unique<TqirSChannelConnectionInfo>();
  // The context reports the client-side bit of the protocol in use. TLS 1.2 is 0x800 here, while
  // SChannelEnabledProtocols uses 0xC00 for it, which covers both sides.
  switch (ci.dwProtocol) {
    case 0x80:
      info->Protocol = TwsTLSVersions::tls1_0;
      break;
    case 0x200:
      info->Protocol = TwsTLSVersions::tls1_1;
      break;
    case 0x800:
      info->Protocol = TwsTLSVersions::tls1_2;
      break;
    case 0x2000:
      info->Protocol = TwsTLSVersions::tls1_3;
      break;
    default:
      info->Protocol = TwsTLSVersions::tlsUndefined;
  }
  info->CipherId = ci.aiCipher;
  info->CiperStrength = ci.dwCipherStrength;
  info->Cipher = SChannelAlgorithmName(ci.aiCipher);
  info->HashId = ci.aiHash;
  info->HashStrength = ci.dwHashStrength;
  info->Hash = SChannelAlgorithmName(ci.aiHash);
  info->ExchangeId = ci.aiExch;
  info->ExchangeStrength = ci.dwExchStrength;
  info->Exchange = SChannelAlgorithmName(ci.aiExch);
  s.ConnectionInfo = std::move(info);
  return s.ConnectionInfo.get();
}

// ---------------------------------------------------------------- session

void TqirSChannelSession::handshake(Io& io) {
  // The exception carries the chain status, not Error. It is 0 when the handshake failed before
  // the chain was checked, and then only the text gives the cause.
  if (!SChannelConnect(FState, io, FSettings))
    throw ESChannelException("SChannel initialization error: " + FState.ErrorText, FState.ChainStatus);
}

bool TqirSChannelSession::received(std::span<const std::uint8_t> raw, plat::InputBuffer& plain,
                                   std::vector<std::uint8_t>& reply) {
  return SChannelDecrypt(FState, raw, plain, reply);
}

void TqirSChannelSession::encrypt(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& records) {
  SChannelEncrypt(FState, plain, records);
}

std::vector<std::uint8_t> TqirSChannelSession::close_notify() {
  std::vector<uint8_t> token;
  if (FState.Context) sspi::shutdown_token(FState.Context, token);
  return token;
}

std::string TqirSChannelSession::alpn_protocol() const {
  // Shares a lock with Info because both write to the state although they look like plain queries:
  // this one stores alpn_result and possibly ErrorText, which is also why the const is cast away.
  std::lock_guard l(FQueryLock);
  return FState.Context ? SChannelALPN(const_cast<TSSLInfo&>(FState)) : std::string();
}

std::string TqirSChannelSession::version() const { return sspi::context_version(FState.Context); }
std::string TqirSChannelSession::cipher() const { return sspi::context_cipher(FState.Context); }

TqirSChannelConnectionInfo TqirSChannelSession::Info() {
  std::lock_guard l(FQueryLock);
  const auto* i = SChannelInfo(FState);
  // Returns a copy, so the caller's values survive the release of the cached ones. A failed query
  // gives default values with the protocol undefined.
  return i ? *i : TqirSChannelConnectionInfo{};
}

}  // namespace qir
