// The server side of the WebSocket opening handshake, without I/O: the
// request-header parser, sub-protocol choice, origin masks, the reply lines
// of RFC 6455 and of the Hixie-76 draft, the authentication state of a
// connection and the credential splitting of the upgrade authentication
// chain. TqirWSConnectionServer drives these over its transport.
//
//   TqirWSHandShakeServer hs(lines, read8);  // throws TqirWSException
//   auto protocol = SelectProtocol(hs.Protocols, "chat,superchat");
//   CheckOrigin(allowed, hs);
//   auto reply = ReplyRFC6455(protocol, acceptKey, software, extensionLines);
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "websockets/core/base/qirSocket_Options.h"
#include "websockets/core/protocol/qirWebSocket_Helpers.h"
#include "websockets/core/protocol/qirWebSocket_Types.h"

namespace qir {

// Authentication state of one server connection.
class TqirWSConnectionAuthentication : public TqirPersistent {
 public:
  std::string ClassName() const override { return "TqirWSConnectionAuthentication"; }
  void Assign(const TqirPersistent& Source) override;

  bool Authenticated = false;
  TwsAuthentication AuthType = TwsAuthentication::authNone;
  std::string Password;
  std::string User;
  // Made on first read (32 hex digits) when empty.
  std::string SessionID();
  void SetSessionID(std::string id) { sessionID_ = std::move(id); }

 private:
  std::string sessionID_;
};

// The parsed upgrade request. The base parses a plain list of lines with
// masks and knows no Hixie-76 keys; TqirWSHandShakeServer dispatches on line
// prefixes, knows Key1/Key2 and takes the 8-byte third key.
class TqirWSHandShakeServer_Base {
 public:
  // Throws TqirWSException "Error Decoding Header: ..." for a line that fails
  // its check and when no key line was seen.
  explicit TqirWSHandShakeServer_Base(const THeaderLines& aHeaders);
  virtual ~TqirWSHandShakeServer_Base() = default;

  TwsSpecification Specification() const { return FIsKey1 ? TwsSpecification::spHixie76 : TwsSpecification::spRFC6455; }

  std::string Protocols;   // the client's Sec-WebSocket-Protocol text
  std::string Extensions;  // the client's Sec-WebSocket-Extensions text
  std::string FGet, FHost, FOrigin, FKey, FVersion;
  bool FIsConnection = false, FIsGET = false, FIsHost = false, FIsKey = false, FIsOrigin = false, FIsProtocols = false,
       FIsUpgrade = false, FIsVersion = false, FIsExtensions = false, FIsKey1 = false, FIsKey2 = false;
  std::string FKey1, FKey2, FKey3;

 protected:
  TqirWSHandShakeServer_Base() = default;
  enum class Line { Get, Upgrade, Connection, Host, Key, Origin, Protocol, Version, Extensions, Key1, Key2 };
  void ParseLine(Line kind, const std::string& line);
  void RequireKey() const;
};

class TqirWSHandShakeServer : public TqirWSHandShakeServer_Base {
 public:
  // Reads the draft's third key: asked for 8 bytes, answers what it has (at
  // most 8; fewer leave the key empty).
  using ReadKey3 = std::function<std::string(size_t count)>;
  TqirWSHandShakeServer(const THeaderLines& aHeaders, const ReadKey3& aReadKey3);
};

// The header block at the start of buf: its lines (without line ends) and
// the number of bytes up to and including the blank line; nothing while the
// blank line has not arrived. Lines may end with CR LF or LF.
struct TqirHeaderBlock {
  THeaderLines Lines;
  size_t Length = 0;
};
std::optional<TqirHeaderBlock> FindHeaderBlock(std::string_view buf);
// Every line of buf (the block when complete, else whatever arrived).
THeaderLines SplitHeaderLines(std::string_view buf);
// True when buf starts like the request line of a known method (a part of
// the token counts): the rest of the head is on its way and is worth waiting
// for. Other first bytes (raw protocols, the policy request) are not.
bool IsBegunHTTPHead(std::string_view buf);
// How long a begun head may take in all to arrive before it is classified.
inline constexpr int kBegunHeadTimeOutMs = 10000;

// The first name of the client's comma list (in the client's order) that the
// server's comma list holds, ignoring case; the client's spelling. Empty for
// an empty client list; throws TqirWSException "Error Protocol: %s not
// supported." when none matches.
std::string SelectProtocol(std::string_view aClientProtocols, std::string_view aServerProtocols);

// Throws TqirWSException "Origin %s not allowed" when aAllowed (comma list of
// masks) is not empty, the request had an Origin and no mask matches it.
void CheckOrigin(std::string_view aAllowed, const TqirWSHandShakeServer_Base& aHandshake);

// Reply lines without line ends. aExtensionLines follow the RFC 6455 lines.
std::vector<std::string> ReplyRFC6455(const std::string& aProtocol, const std::string& aAcceptKey,
                                      const std::string& aSoftware, const std::vector<std::string>& aExtensionLines);
std::vector<std::string> ReplyHixie76(const TqirWSHandShakeServer_Base& aHandshake, const std::string& aProtocol,
                                      const std::string& aSoftware);
// Lines joined with CR LF, a blank line, then the body bytes.
std::string SerializeReply(const std::vector<std::string>& aLines, std::string_view aBody = {});

// "user:password" split at the first ":"; nothing without one.
std::optional<std::pair<std::string, std::string>> SplitBasicCredentials(std::string_view aCredentials);
// The request URI split at "/": part i (0-based); nothing when it has fewer
// than aMinParts parts. "/qir/auth/url/u/p" has the parts "", "qir", "auth",
// "url", "u", "p".
std::optional<std::string> URIPart(std::string_view aURI, size_t aIndex, size_t aMinParts);

}  // namespace qir
