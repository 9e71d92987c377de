// The library's shared vocabulary: enumerations stored by ordinal in
// fields and by name in component settings, and the event signatures of the
// connection components.
//
// The declaration order of every enumeration is fixed: fields store
// ordinals, and transports compare and index by them (TOpcode indexes the
// frame engine's wire opcode table). Append, never reorder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/runtime/MemoryStream.h"

namespace qir {

// Ordinals are not the numbers on the wire: opClose is 3 here but 8 in a frame, opPing 4 but 9,
// opPong 5 but 10. The first three agree, which can hide a wrong cast. Convert through the wire
// opcode table when building or reading a header.
enum class TOpcode : uint8_t { opContinuation, opText, opBinary, opClose, opPing, opPong, opNone };
// Ordinals differ from the matching TwsTransport values: spRFC8441 is 2, trpRFC8441 is 7. Map
// between the two types, do not cast.
enum class TwsSpecification : uint8_t { spRFC6455, spHixie76, spRFC8441 };
enum class TwsServerType : uint8_t { wsTCP, wsHTTP };
enum class TwsNotifyEvent : uint8_t { neNoSync, neAsynchronous, neSynchronous };
// trpUndefined is zero, the value of a value-initialised field. The WebSocket entries are not
// adjacent: trpRFC8441 (7) stands apart from trpRFC6455 (1) and trpHixie76 (2), so a range
// comparison does not pick them out.
enum class TwsTransport : uint8_t {
  trpUndefined,
  trpRFC6455,
  trpHixie76,
  trpFlash,
  trpSSE,
  trpTCP,
  trpHTTP,
  trpRFC8441,
  trpHTTP2,
  trpUDP,
  trpQUIC,
  trpHTTP3
};
enum class TwsApplicationMode : uint8_t { appNone, appServer, appClient };
// frgOnlyFragmented hands out the pieces and no whole message after them: "Hello " and "world"
// arrive as two events, where a session with default options delivers "Hello world" once.
enum class TwsFragmentedMessages : uint8_t { frgOnlyBuffer, frgOnlyFragmented, frgAll };
enum class TwsStreaming : uint8_t { stmNone, stmFirst, stmContinue, stmLast, stmContinueAndLast };
enum class TwsSSLHandler : uint8_t { sslClient, sslServer, sslSession, sslProxy, sslLoadBalancer };
// There is no value for the absence of a proxy: zero is pxyHTTP, so a zeroed field already names a
// proxy type.
enum class TwsProxy : uint8_t { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };
// The digit is not the ordinal: qmNone takes 0, so qmLevel0 is 1 and qmLevel2 is 3.
enum class TwsQueueMsgLevels : uint8_t { qmNone, qmLevel0, qmLevel1, qmLevel2 };
// Not bit flags: msgText is 0 and msgBinary 1, so combining them with a bitwise or gives 1, not
// msgTextBinary, which is 2.
enum class TwsProtocolMessage : uint8_t { msgText, msgBinary, msgTextBinary };
// Stored as 0 and 1, not as 4 and 6.
enum class TwsIPVersion : uint8_t { ipV4, ipV6 };
enum class TwsAuthentication : uint8_t {
  authNone,
  authSession,
  authURL,
  authBasic,
  authOAuth2,
  authJWT,
  authOAuth2Provider
};
// Declared from oldest to newest with tlsUndefined lowest, so a test for at least tls1_2 also
// leaves an undefined version out. Keep that order when appending.
enum class TwsTLSVersions : uint8_t { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };
enum class TwsTLSIOHandler : uint8_t { iohOpenSSL, iohSChannel };
enum class TwsOpenSSLAPI : uint8_t { oslAPI_1_0, oslAPI_1_1, oslAPI_3_0 };
// With eofScanAllBytes one chunk can hold several messages: two markers in it give two, and a rest
// without a marker gives none.
enum class TtcpEOFScanBuffer : uint8_t { eofScanNone, eofScanLatestBytes, eofScanAllBytes };
enum class TwsIOHandler : uint8_t { iohDefault, iohIOCP, iohEPOLL };
enum class TqirSChannelCertStorePath : uint8_t { scspStoreCurrentUser, scspStoreLocalMachine };
enum class TqirSChannelCertStoreName : uint8_t { scsnMY, scsnRoot, scsnTrust, scsnCA };
enum class TwsPostStreamType : uint8_t { pstMemoryStream, pstFileStream };
enum class TwsOpenSSLLibPath : uint8_t { oslpNone, oslpDefaultFolder, oslpCustomPath };
enum class TwsOpenSSLSymLinks : uint8_t {
  oslsSymLinksDefault,
  oslsSymLinksLoadFirst,
  oslsSymLinksLoad,
  oslsSymLinksDontLoad
};
enum class TqirHeartBeatType : uint8_t { hbtAlways, hbtOnlyIfNoMsgRcvInterval };
// Ordinals do not line up with TwsAuthentication: hcoAuthorizedOAuth2 is 1 against 4 for
// authOAuth2, JWT 2 against 5. Basic is 3 in both, so a cast can look right.
enum class TqirHTTPCommandOption : uint8_t {
  hcoUnauthorized,
  hcoAuthorizedOAuth2,
  hcoAuthorizedJWT,
  hcoAuthorizedBasic
};
// Ordinals of its own from 0 to 19, not the Windows error codes, which are 32-bit values and do
// not fit uint8_t. A Windows code has to be mapped to one of these, not cast.
enum class TqirSChannelVerifyError : uint8_t {
  ecUnknown,
  ecTrustCertSignature,
  ecCryptRevoked,
  ecCertUntrustedRoot,
  ecCertUntrustedTestRoot,
  ecCertChaining,
  ecCertWrongUsage,
  ecCertExpired,
  ecCertInvalidName,
  ecCertInvalidPolicy,
  ecTrustBasicConstraints,
  ecCertCritical,
  ecCertValidityPeriodNesting,
  ecCryptNoRevocationCheck,
  ecCryptRevocationOffline,
  ecCertSSLPurpose,
  ecCertChainPolicyAuthenticodeRevoked,
  ecCertChainPolicyAuthenticodeRevocationFailure,
  ecCertChainPolicySSLCNNoMatch,
  ecCertChainPolicySSLRole
};

// Name table of an enumeration; specialised below for each of them.
template <class E>
struct EnumNames;

// Names in declaration order, for stored settings.
template <>
struct EnumNames<TOpcode> {
  // The array size is written out, so a new enumerator takes two edits here: the size and the
  // string. With the size alone raised, the last entry is an empty view, which EnumFromName would
  // match for an empty name. With neither, EnumName gives an empty name for the new value and
  // EnumFromOrdinal refuses it. More strings than the size do not compile.
  static constexpr std::array<std::string_view, 7> names{"opContinuation", "opText", "opBinary", "opClose",
                                                         "opPing",         "opPong", "opNone"};
};
template <>
struct EnumNames<TwsSpecification> {
  static constexpr std::array<std::string_view, 3> names{"spRFC6455", "spHixie76", "spRFC8441"};
};
template <>
struct EnumNames<TwsServerType> {
  static constexpr std::array<std::string_view, 2> names{"wsTCP", "wsHTTP"};
};
template <>
struct EnumNames<TwsNotifyEvent> {
  static constexpr std::array<std::string_view, 3> names{"neNoSync", "neAsynchronous", "neSynchronous"};
};
template <>
struct EnumNames<TwsTransport> {
  // A string's position is its value: trpSSE stands fifth and so has ordinal 4. Swapping two
  // strings would still compile and would exchange the meaning of stored names.
  static constexpr std::array<std::string_view, 12> names{"trpUndefined", "trpRFC6455", "trpHixie76", "trpFlash",
                                                          "trpSSE",       "trpTCP",     "trpHTTP",    "trpRFC8441",
                                                          "trpHTTP2",     "trpUDP",     "trpQUIC",    "trpHTTP3"};
};
template <>
struct EnumNames<TwsApplicationMode> {
  static constexpr std::array<std::string_view, 3> names{"appNone", "appServer", "appClient"};
};
template <>
struct EnumNames<TwsFragmentedMessages> {
  // Changing a string here makes EnumFromName return nothing for settings saved with the old
  // spelling.
  static constexpr std::array<std::string_view, 3> names{"frgOnlyBuffer", "frgOnlyFragmented", "frgAll"};
};
template <>
struct EnumNames<TwsStreaming> {
  static constexpr std::array<std::string_view, 5> names{"stmNone", "stmFirst", "stmContinue", "stmLast",
                                                         "stmContinueAndLast"};
};
template <>
struct EnumNames<TwsSSLHandler> {
  static constexpr std::array<std::string_view, 5> names{"sslClient", "sslServer", "sslSession", "sslProxy",
                                                         "sslLoadBalancer"};
};
template <>
struct EnumNames<TwsProxy> {
  static constexpr std::array<std::string_view, 4> names{"pxyHTTP", "pxySocks4", "pxySocks4A", "pxySocks5"};
};
template <>
struct EnumNames<TwsQueueMsgLevels> {
  static constexpr std::array<std::string_view, 4> names{"qmNone", "qmLevel0", "qmLevel1", "qmLevel2"};
};
template <>
struct EnumNames<TwsProtocolMessage> {
  static constexpr std::array<std::string_view, 3> names{"msgText", "msgBinary", "msgTextBinary"};
};
template <>
struct EnumNames<TwsIPVersion> {
  static constexpr std::array<std::string_view, 2> names{"ipV4", "ipV6"};
};
template <>
struct EnumNames<TwsAuthentication> {
  static constexpr std::array<std::string_view, 7> names{"authNone",   "authSession", "authURL",           "authBasic",
                                                         "authOAuth2", "authJWT",     "authOAuth2Provider"};
};
template <>
struct EnumNames<TwsTLSVersions> {
  // tlsUndefined has a string like the rest, so it can be stored and read back by name.
  static constexpr std::array<std::string_view, 5> names{"tlsUndefined", "tls1_0", "tls1_1", "tls1_2", "tls1_3"};
};
template <>
struct EnumNames<TwsTLSIOHandler> {
  static constexpr std::array<std::string_view, 2> names{"iohOpenSSL", "iohSChannel"};
};
template <>
struct EnumNames<TwsOpenSSLAPI> {
  static constexpr std::array<std::string_view, 3> names{"oslAPI_1_0", "oslAPI_1_1", "oslAPI_3_0"};
};
template <>
struct EnumNames<TtcpEOFScanBuffer> {
  static constexpr std::array<std::string_view, 3> names{"eofScanNone", "eofScanLatestBytes", "eofScanAllBytes"};
};
template <>
struct EnumNames<TwsIOHandler> {
  static constexpr std::array<std::string_view, 3> names{"iohDefault", "iohIOCP", "iohEPOLL"};
};
template <>
struct EnumNames<TqirSChannelCertStorePath> {
  static constexpr std::array<std::string_view, 2> names{"scspStoreCurrentUser", "scspStoreLocalMachine"};
};
template <>
struct EnumNames<TqirSChannelCertStoreName> {
  static constexpr std::array<std::string_view, 4> names{"scsnMY", "scsnRoot", "scsnTrust", "scsnCA"};
};
template <>
struct EnumNames<TwsPostStreamType> {
  static constexpr std::array<std::string_view, 2> names{"pstMemoryStream", "pstFileStream"};
};
template <>
struct EnumNames<TwsOpenSSLLibPath> {
  static constexpr std::array<std::string_view, 3> names{"oslpNone", "oslpDefaultFolder", "oslpCustomPath"};
};
template <>
struct EnumNames<TwsOpenSSLSymLinks> {
  static constexpr std::array<std::string_view, 4> names{"oslsSymLinksDefault", "oslsSymLinksLoadFirst",
                                                         "oslsSymLinksLoad", "oslsSymLinksDontLoad"};
};
template <>
struct EnumNames<TqirHeartBeatType> {
  static constexpr std::array<std::string_view, 2> names{"hbtAlways", "hbtOnlyIfNoMsgRcvInterval"};
};
template <>
struct EnumNames<TqirHTTPCommandOption> {
  static constexpr std::array<std::string_view, 4> names{"hcoUnauthorized", "hcoAuthorizedOAuth2", "hcoAuthorizedJWT",
                                                         "hcoAuthorizedBasic"};
};
template <>
struct EnumNames<TqirSChannelVerifyError> {
  // Several names share long beginnings, but EnumFromName compares whole names, so
  // ecCertChainPolicyAuthenticodeRevoked is not taken for the entry after it.
  static constexpr std::array<std::string_view, 20> names{"ecUnknown",
                                                          "ecTrustCertSignature",
                                                          "ecCryptRevoked",
                                                          "ecCertUntrustedRoot",
                                                          "ecCertUntrustedTestRoot",
                                                          "ecCertChaining",
                                                          "ecCertWrongUsage",
                                                          "ecCertExpired",
                                                          "ecCertInvalidName",
                                                          "ecCertInvalidPolicy",
                                                          "ecTrustBasicConstraints",
                                                          "ecCertCritical",
                                                          "ecCertValidityPeriodNesting",
                                                          "ecCryptNoRevocationCheck",
                                                          "ecCryptRevocationOffline",
                                                          "ecCertSSLPurpose",
                                                          "ecCertChainPolicyAuthenticodeRevoked",
                                                          "ecCertChainPolicyAuthenticodeRevocationFailure",
                                                          "ecCertChainPolicySSLCNNoMatch",
                                                          "ecCertChainPolicySSLRole"};
};

// The name of a value; empty for an ordinal outside the table.
template <class E>
constexpr std::string_view EnumName(E value) {
  // EnumNames has no general definition, so an enumeration without a table fails to compile here
  // instead of yielding an empty name.
  const auto& n = EnumNames<E>::names;
  const auto i = static_cast<size_t>(value);
  // The storage can hold a value beyond the table, for instance after a cast:
  // static_cast<TOpcode>(9) gives index 9, not below 7, and so an empty view. Names returned point
  // at string literals and stay valid for the program's life.
  return i < n.size() ? n[i] : std::string_view{};
}

// The value with that name, ignoring ASCII case; nothing for an unknown name.
template <class E>
constexpr std::optional<E> EnumFromName(std::string_view name) {
  const auto& n = EnumNames<E>::names;
  for (size_t i = 0; i < n.size(); ++i) {
    // The loop below indexes both strings with one k, so equal lengths are its precondition. This
    // also rejects a mere beginning such as "opP".
    if (n[i].size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) {
      char a = n[i][k], b = name[k];
      // Folds A to Z by adding 32: 'T' is 84 and becomes 116, 't'. Done by hand, it does not
      // depend on the locale and works in constant evaluation, which std::tolower does not.
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
      same = a == b;
    }
    // The index is the value, which holds while enumerators count up from 0 without gaps, as they
    // do above. "OPTEXT" skips the 14-letter opContinuation, matches entry 1 and returns opText.
    if (same) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The value with that ordinal; nothing outside the declared range.
template <class E>
constexpr std::optional<E> EnumFromOrdinal(int64_t ordinal) {
  // The range is checked on the 64-bit number before narrowing: 256 cast straight to uint8_t would
  // become 0 and pass as the first value. The table's size is the upper limit, so for TOpcode 6 is
  // accepted and 7 refused.
  if (ordinal < 0 || static_cast<uint64_t>(ordinal) >= EnumNames<E>::names.size()) return std::nullopt;
  return static_cast<E>(ordinal);
}

template <class E>
constexpr int EnumOrdinal(E value) {
  // Widened to int so that a stream prints a number; uint8_t would print as a character.
  return static_cast<int>(static_cast<std::underlying_type_t<E>>(value));
}

// ---------------------------------------------------------------------------
// Event signatures. Connections are shared: a handler may keep the pointer
// beyond the call (it keeps the connection alive, not connected). Streams,
// strings and lists passed by reference are valid for the call only.

class TqirWSConnection;
// Forward declarations are enough for the pointers and signatures below and keep the connection
// headers out of this one; code that calls into a connection must include the full class. An unset
// handler is an empty std::function, and calling it throws std::bad_function_call, so test it
// first.
class TqirTCPConnection;
using TqirWSConnectionPtr = std::shared_ptr<TqirWSConnection>;
using TqirTCPConnectionPtr = std::shared_ptr<TqirTCPConnection>;

using TqirWSConnectEvent = std::function<void(const TqirWSConnectionPtr& Connection)>;
using TqirWSDisconnectEvent = std::function<void(const TqirWSConnectionPtr& Connection, int32_t Code)>;
using TqirWSMessageEvent = std::function<void(const TqirWSConnectionPtr& Connection, const std::string& Text)>;
using TqirWSBinaryEvent = std::function<void(const TqirWSConnectionPtr& Connection, plat::MemoryStream& Data)>;
using TqirWSFragmentedEvent = std::function<void(const TqirWSConnectionPtr& Connection, plat::MemoryStream& Data,
                                                 TOpcode OpCode, bool Continuation)>;
using TqirWSErrorEvent = std::function<void(const TqirWSConnectionPtr& Connection, const std::string& Error)>;
using TqirExceptionEvent = std::function<void(const TqirWSConnectionPtr& Connection, const std::exception& E)>;
// Headers: the handshake's header lines in order; the handler may change them.
using TqirWSHandshakeEvent =
    std::function<void(const TqirWSConnectionPtr& Connection, std::vector<std::string>& Headers)>;
using TqirWSSubscriptionEvent =
    std::function<void(const TqirWSConnectionPtr& Connection, const std::string& Subscription)>;
using TqirWSUpdateEvent = std::function<void(const TqirWSConnectionPtr& Connection, int32_t aType)>;
using TqirWSUnknownProtocolEvent = std::function<void(const TqirWSConnectionPtr& Connection, bool& Accept)>;
using TqirWSRawMessageEvent =
    std::function<void(const TqirWSConnectionPtr& Connection, const std::string& Text, bool& Handled)>;
// Sender: the timer or worker whose body raised; identity only, not owned.
using TqirTimerOnException = std::function<void(void* Sender, const std::exception& E)>;
using TqirTCPConnectEvent = std::function<void(const TqirTCPConnectionPtr& Connection)>;
using TqirTCPDisconnectEvent = std::function<void(const TqirTCPConnectionPtr& Connection)>;
using TqirTCPMessageEvent = std::function<void(const TqirTCPConnectionPtr& Connection, const std::string& Text)>;
using TqirTCPBinaryEvent = std::function<void(const TqirTCPConnectionPtr& Connection, plat::MemoryStream& Data)>;
using TqirTCPExceptionEvent = std::function<void(const TqirTCPConnectionPtr& Connection, const std::exception& E)>;

}  // namespace qir
