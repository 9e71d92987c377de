// A small security layer in the shape of the Windows security support
// provider interface with its TLS package, over OpenSSL memory BIOs; the
// client side only. What a TLS client engine written for that interface
// expects: credentials from the version-4 and version-5 structures, a
// token-in/token-out handshake step with its status codes, record
// encryption and decryption with header, trailer and maximum message sizes,
// and the context queries.
//
//   plat::sspi::CredHandle cred;
//   acquire_credentials_handle(sch_credentials, cred);
//   plat::sspi::CtxtHandle ctx;
//   status = initialize_security_context(cred, ctx, &host, flags, input, token);
//   ... send token, receive, call again until SEC_E_OK ...
//
// Records arrive whole or not at all: a buffer that does not hold a whole
// record answers SEC_E_INCOMPLETE_MESSAGE and is left to the caller; bytes
// after what a call consumed come back as an extra buffer. Records longer
// than the protocol allows are refused (SEC_E_ILLEGAL_MESSAGE) before any
// of them is kept.
#pragma once

#include "platform/net/CertStore.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace plat::sspi {

using SecStatus = std::uint32_t;

constexpr SecStatus SEC_E_OK = 0;
constexpr SecStatus SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr SecStatus SEC_I_CONTEXT_EXPIRED = 0x00090317;
constexpr SecStatus SEC_I_INCOMPLETE_CREDENTIALS = 0x00090320;
constexpr SecStatus SEC_I_RENEGOTIATE = 0x00090321;
constexpr SecStatus SEC_E_INVALID_HANDLE = 0x80090301;
constexpr SecStatus SEC_E_UNSUPPORTED_FUNCTION = 0x80090302;
constexpr SecStatus SEC_E_INTERNAL_ERROR = 0x80090304;
constexpr SecStatus SEC_E_SECPKG_NOT_FOUND = 0x80090305;
constexpr SecStatus SEC_E_INVALID_TOKEN = 0x80090308;
constexpr SecStatus SEC_E_NO_CREDENTIALS = 0x8009030E;
constexpr SecStatus SEC_E_MESSAGE_ALTERED = 0x8009030F;
constexpr SecStatus SEC_E_INCOMPLETE_MESSAGE = 0x80090318;
constexpr SecStatus SEC_E_BUFFER_TOO_SMALL = 0x80090321;
constexpr SecStatus SEC_E_UNTRUSTED_ROOT = 0x80090325;
constexpr SecStatus SEC_E_ILLEGAL_MESSAGE = 0x80090326;
constexpr SecStatus SEC_E_CERT_UNKNOWN = 0x80090327;
constexpr SecStatus SEC_E_DECRYPT_FAILURE = 0x80090330;
constexpr SecStatus SEC_E_ALGORITHM_MISMATCH = 0x80090331;

// Buffer types.
constexpr std::uint32_t SECBUFFER_EMPTY = 0;
constexpr std::uint32_t SECBUFFER_DATA = 1;
constexpr std::uint32_t SECBUFFER_TOKEN = 2;
constexpr std::uint32_t SECBUFFER_EXTRA = 5;
constexpr std::uint32_t SECBUFFER_STREAM_TRAILER = 6;
constexpr std::uint32_t SECBUFFER_STREAM_HEADER = 7;
constexpr std::uint32_t SECBUFFER_ALERT = 17;
constexpr std::uint32_t SECBUFFER_APPLICATION_PROTOCOLS = 18;

// Protocol bits (client side; the server bits are one lower).
constexpr std::uint32_t SP_PROT_SSL3_CLIENT = 0x20;
constexpr std::uint32_t SP_PROT_TLS1_0_CLIENT = 0x80;
constexpr std::uint32_t SP_PROT_TLS1_1_CLIENT = 0x200;
constexpr std::uint32_t SP_PROT_TLS1_2_CLIENT = 0x800;
constexpr std::uint32_t SP_PROT_TLS1_3_CLIENT = 0x2000;

// Credential flags.
constexpr std::uint32_t SCH_CRED_MANUAL_CRED_VALIDATION = 0x08;
constexpr std::uint32_t SCH_CRED_NO_DEFAULT_CREDS = 0x10;

constexpr std::uint32_t SCHANNEL_CRED_VERSION = 4;
constexpr std::uint32_t SCH_CREDENTIALS_VERSION = 5;
constexpr std::uint32_t SECPKG_CRED_OUTBOUND = 2;
constexpr const char* UNISP_NAME = "Microsoft Unified Security Protocol Provider";

// Application-protocol negotiation (status, extension).
constexpr std::uint32_t SecApplicationProtocolNegotiationStatus_Success = 1;
constexpr std::uint32_t SecApplicationProtocolNegotiationExt_ALPN = 2;

struct SecBuffer {
  std::uint32_t BufferType = SECBUFFER_EMPTY;
  std::uint32_t cbBuffer = 0;
  std::uint8_t* pvBuffer = nullptr;
};

// Version 4.
struct SchannelCred {
  std::uint32_t dwVersion = SCHANNEL_CRED_VERSION;
  std::vector<CertContext> paCred;               // at most one is used
  std::uint32_t grbitEnabledProtocols = 0;       // 0: the provider's defaults
  std::vector<std::uint32_t> palgSupportedAlgs;  // algorithm identifiers; empty: defaults
  std::uint32_t dwFlags = 0;
};

struct TlsParameters {
  std::uint32_t grbitDisabledProtocols = 0;
  std::uint32_t dwFlags = 0;
};

// Version 5.
struct SchCredentials {
  std::uint32_t dwVersion = SCH_CREDENTIALS_VERSION;
  std::uint32_t dwFlags = 0;
  std::vector<CertContext> paCred;
  std::vector<TlsParameters> pTlsParameters;
};

class Credentials;
class SecurityContext;
using CredHandle = std::shared_ptr<Credentials>;
using CtxtHandle = std::shared_ptr<SecurityContext>;

// The protocols a version-4 mask enables, as an OpenSSL version range plus
// exclusions; SSL 3.0 is never enabled. Exposed for tests.
struct ProtocolRange {
  int min_version = 0;  // OpenSSL version constants; 0: no bound
  int max_version = 0;
  bool none = false;  // the mask enables nothing this layer offers
};
ProtocolRange enabled_protocol_range(std::uint32_t enabled_client_mask);
// The OpenSSL cipher list (TLS 1.2 and below) a list of algorithm
// identifiers leaves; empty for "the defaults". Exposed for tests.
std::string cipher_list_for(const std::vector<std::uint32_t>& algorithms);

SecStatus acquire_credentials_handle(const std::string& package, std::uint32_t use, const SchannelCred& cred,
                                     CredHandle& out);
SecStatus acquire_credentials_handle(const std::string& package, std::uint32_t use, const SchCredentials& cred,
                                     CredHandle& out);
void free_credentials_handle(CredHandle& cred);

// One handshake step. `ctx` null: the first call, which creates it (target:
// the server name; input may hold an application-protocols buffer).
// Later calls: input[0] a token buffer with the received bytes, input[1] an
// empty buffer that may come back as SECBUFFER_EXTRA. Returns
// SEC_I_CONTINUE_NEEDED, SEC_E_INCOMPLETE_MESSAGE,
// SEC_I_INCOMPLETE_CREDENTIALS (the server asked for a client certificate
// and the credentials hold none: call again with new credentials, or the
// same to go on without one), SEC_E_OK, or a failure (the output may then
// hold an alert for the server).
SecStatus initialize_security_context(const CredHandle& cred, CtxtHandle& ctx, const std::string* target,
                                      std::uint32_t flags, std::span<SecBuffer> input,
                                      std::vector<std::uint8_t>& output, std::uint32_t* attributes = nullptr);
void delete_security_context(CtxtHandle& ctx);

// buffers[0]: SECBUFFER_DATA with received bytes; three more (empty). One
// record is decrypted: header, data (valid until the next call on ctx),
// trailer and, for bytes after the record, extra. SEC_I_CONTEXT_EXPIRED:
// the peer closed the session; SEC_I_RENEGOTIATE: the peer started a step
// that needs an answer (call initialize_security_context with no input).
SecStatus decrypt_message(const CtxtHandle& ctx, std::span<SecBuffer> buffers);
// Header, data and trailer buffers, adjacent in memory, sized by
// query_stream_sizes: the record is written over them and the trailer's
// size set to what it used.
SecStatus encrypt_message(const CtxtHandle& ctx, std::span<SecBuffer> buffers);
// The close_notify alert to send.
SecStatus shutdown_token(const CtxtHandle& ctx, std::vector<std::uint8_t>& output);

struct StreamSizes {
  std::uint32_t cbHeader = 0, cbTrailer = 0, cbMaximumMessage = 0, cBuffers = 0, cbBlockSize = 0;
};
struct ApplicationProtocol {
  std::uint32_t ProtoNegoStatus = 0;
  std::uint32_t ProtoNegoExt = 0;
  std::string ProtocolId;
};
struct ConnectionInfo {
  std::uint32_t dwProtocol = 0;
  std::uint32_t aiCipher = 0, dwCipherStrength = 0;
  std::uint32_t aiHash = 0, dwHashStrength = 0;
  std::uint32_t aiExch = 0, dwExchStrength = 0;
};

SecStatus query_stream_sizes(const CtxtHandle& ctx, StreamSizes& out);
SecStatus query_application_protocol(const CtxtHandle& ctx, ApplicationProtocol& out);
SecStatus query_connection_info(const CtxtHandle& ctx, ConnectionInfo& out);
// The server's certificate; its extra certificates are the rest of the
// chain the server sent.
SecStatus query_remote_certificate(const CtxtHandle& ctx, CertContext& out);
// DER names of the issuers the server accepts for a client certificate.
SecStatus query_issuer_list(const CtxtHandle& ctx, std::vector<std::vector<std::uint8_t>>& out);
// OpenSSL's names of the version and cipher (for logs).
std::string context_version(const CtxtHandle& ctx);
std::string context_cipher(const CtxtHandle& ctx);

// The version probe: whether the system is older than Windows 10 build
// 20348. This layer answers as a current system.
bool windows_older_than_20348();

}  // namespace plat::sspi
