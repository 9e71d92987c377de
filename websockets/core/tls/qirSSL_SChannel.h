// The SChannel TLS client engine: credential choice, the handshake loop,
// record encryption and decryption, the ALPN offer and result, client
// certificates (by hash from a store, from a PFX file, or from the personal
// store by the server's issuer list), the server chain check and the
// connection information. It runs on the platform's security layer
// (platform/net/Sspi.h) over a socket that plat::Connection reads and writes.
//
// Failure text, code and chain status are kept per connection (in its
// TSSLInfo), never in process-wide slots.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/CertStore.h"
#include "platform/net/Connection.h"
#include "platform/net/NetErrors.h"
#include "platform/net/Sspi.h"
#include "websockets/core/protocol/qirPersistent.h"
#include "websockets/core/protocol/qirWebSocket_Types.h"

namespace qir {

// A failure of the engine; Code is the status it carries.
class ESChannelException : public plat::TlsError {
 public:
  ESChannelException(const std::string& aMessage, int64_t aCode) : plat::TlsError(aMessage), Code(aCode) {}
  int64_t Code;
};

class TqirSChannelCertificate : public TqirPersistent {
 public:
  std::string ClassName() const override { return "TqirSChannelCertificate"; }
  void Assign(const TqirPersistent& Source) override;
  std::string CertFilePassword;
  std::string CertHash;
  std::string CertFile;
  TqirSChannelCertStoreName CertStoreName = TqirSChannelCertStoreName::scsnMY;
  TqirSChannelCertStorePath CertStorePath = TqirSChannelCertStorePath::scspStoreCurrentUser;
  bool VerifyCertificate = false;
};

struct TqirSChannelConnectionInfo {
  TwsTLSVersions Protocol = TwsTLSVersions::tlsUndefined;
  std::string Cipher;
  uint32_t CipherId = 0;
  uint32_t CiperStrength = 0;
  std::string Hash;
  uint32_t HashId = 0;
  uint32_t HashStrength = 0;
  std::string Exchange;
  uint32_t ExchangeId = 0;
  uint32_t ExchangeStrength = 0;
};

// What the peer check is given: the server certificate (with the chain it
// sent) and the chain built for it.
struct TqirSChannelContext {
  plat::CertContext Certificate;  // information of the server certificate
  plat::CertContext Context;      // the server certificate
  plat::CertChain Chain;
};

// Whole file (or stream rest) in memory.
struct TqirSChannelStream {
  std::vector<uint8_t> Data;
  size_t DataSize = 0;
  // Reads a file of at most aMax bytes; false when it cannot be read or is larger.
  bool LoadFromFile(const std::string& aFileName, size_t aMax = 16u * 1024 * 1024);
};

struct TSSLInfo;
// Final say on the server certificate: chain status and the verdict so far.
using TqirSChannelOnVerifyPeer = std::function<void(const plat::CertContext& aServer, const plat::CertChain& aChain,
                                                    uint32_t aStatus, bool& Accept)>;
using TSChannelCredentialsCallBack = std::function<void(TSSLInfo& aState, void* aUserData)>;

// Per-connection TLS state.
struct TSSLInfo {
  uint8_t Init = 0;          // bit 0: credentials acquired; bit 1: context created
  uint32_t Error = 0;        // last status of a socket or security call
  std::string ErrorText;     // the failure recorded for this connection
  uint32_t ChainStatus = 0;  // the last chain policy status
  TSChannelCredentialsCallBack CredentialsCallBack;
  void* UserData = nullptr;
  std::string Servername;
  bool UseV4 = false;  // which credential structure is in use
  plat::sspi::SchannelCred CredentialsLegacy;
  plat::sspi::SchCredentials Credentials;
  plat::sspi::CredHandle CredentialsHandle;
  plat::sspi::CtxtHandle Context;
  std::vector<uint8_t> RecvBuffer;
  uint32_t RecvCount = 0;
  std::vector<uint8_t> DataBuffer;
  uint32_t DataCount = 0;
  uint32_t DataStart = 0;
  plat::sspi::StreamSizes BuffSizes;
  std::vector<uint8_t> SendBuffer;
  TwsTLSVersions Version = TwsTLSVersions::tlsUndefined;
  std::vector<std::string> ALPNProtocols;
  plat::sspi::ApplicationProtocol alpn_result;
  bool CertVerify = false;
  std::string CertHash, CertFile, CertFilePassword;
  TqirSChannelCertStorePath CertStorePath = TqirSChannelCertStorePath::scspStoreCurrentUser;
  TqirSChannelCertStoreName CertStoreName = TqirSChannelCertStoreName::scsnMY;
  bool UseLegacyCredentials = false;
  std::string CipherList;
  std::unique_ptr<TqirSChannelConnectionInfo> ConnectionInfo;
  TqirSChannelOnVerifyPeer FOnSChannelVerifyPeer;
};

// ---- algorithm table -------------------------------------------------------
struct TqirSChannelAlgorithm {
  std::string_view Name;
  uint32_t Id;
};
// The 50 entries, in table order.
std::span<const TqirSChannelAlgorithm> SChannelAlgorithms();
// By exact, case-sensitive name; 0 when not in the table.
uint32_t SChannelAlgorithmId(std::string_view aName);
// By identifier, the first entry wins; empty when not in the table.
std::string SChannelAlgorithmName(uint32_t aId);

// ---- credential choice (exposed for tests) --------------------------------
// Enabled-protocol mask of the version-4 structure; SSL 3.0 is never in it.
uint32_t SChannelEnabledProtocols(TwsTLSVersions aVersion);
// Algorithm identifiers of a ":"-separated list; names not in the table skipped.
std::vector<uint32_t> SChannelSupportedAlgs(const std::string& aCipherList);
// The version probe's answer for a file version (major, build); the minor
// version is not looked at. This system's probe answers as a current one.
bool SChannelOlderThan20348(uint16_t aMajor, uint16_t aBuild);
// Whether the version-4 structure is used.
bool SChannelUseLegacy(bool aUseLegacyCredentials, bool aOlderThan20348);
// The ALPN input buffer's bytes; empty without names.
std::vector<uint8_t> SChannelALPNBuffer(const std::vector<std::string>& aProtocols);
// The verify error of a chain policy status.
TqirSChannelVerifyError SChannelVerifyError(uint32_t aStatus);
// "%.8X".
std::string SChannelHex(uint32_t aValue);

// ---- engine ---------------------------------------------------------------
struct TqirSChannelSettings {
  TqirSChannelCertificate Certificate;
  std::string ServerName;
  TqirSChannelOnVerifyPeer OnVerifyPeer;
  void* Owner = nullptr;
  bool UseLegacyCredentials = false;
  std::string CipherList;
  std::vector<std::string> ALPNProtocols;
  TwsTLSVersions Version = TwsTLSVersions::tls1_0;
  TSChannelCredentialsCallBack CredentialsCallBack;
};

// Fills a new state and runs the handshake over aIo. On failure the state is
// cleaned and its ErrorText, Error and ChainStatus say why; returns false.
bool SChannelConnect(TSSLInfo& aState, plat::TlsEngine::Io& aIo, const TqirSChannelSettings& aSettings);
// Chooses and attaches a client certificate (after the server asked for
// one); false with the failure recorded.
bool SChannelClientCertificate(TSSLInfo& aState);
// Releases the credentials and the context (always) and the information.
void SChannelClean(TSSLInfo& aState);
// Encrypted bytes received: decrypted bytes appended to aPlain, bytes owed
// to the peer to aReply. False when the peer closed the session. Throws
// ESChannelException.
bool SChannelDecrypt(TSSLInfo& aState, std::span<const uint8_t> aRaw, plat::InputBuffer& aPlain,
                     std::vector<uint8_t>& aReply);
// Records for aData appended to aOut; throws ESChannelException.
void SChannelEncrypt(TSSLInfo& aState, std::span<const uint8_t> aData, std::vector<uint8_t>& aOut);
std::string SChannelALPN(TSSLInfo& aState);
const TqirSChannelConnectionInfo* SChannelInfo(TSSLInfo& aState);

// One connection's engine, as plat::Connection runs it.
class TqirSChannelSession : public plat::TlsEngine {
 public:
  explicit TqirSChannelSession(TqirSChannelSettings aSettings) : FSettings(std::move(aSettings)) {}
  ~TqirSChannelSession() override { SChannelClean(FState); }
  // Throws ESChannelException "SChannel initialization error: " + the
  // failure text, Code = the chain status.
  void handshake(Io& io) override;
  bool received(std::span<const std::uint8_t> raw, plat::InputBuffer& plain, std::vector<std::uint8_t>& reply) override;
  void encrypt(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& records) override;
  std::vector<std::uint8_t> close_notify() override;
  std::string alpn_protocol() const override;
  std::string version() const override;
  std::string cipher() const override;
  TqirSChannelConnectionInfo Info();
  TSSLInfo& State() { return FState; }

 private:
  TqirSChannelSettings FSettings;
  TSSLInfo FState;
  mutable std::mutex FQueryLock;  // ALPN and information asked from other threads
};

}  // namespace qir
