/*
 * Turns the head of a WebSocket upgrade request into a handshake object and builds the text of the
 * reply. FindHeaderBlock cuts a complete head out of the received bytes, and a handshake
 * constructor sorts its lines and passes the known ones to ParseLine, which stores their values or
 * throws TqirWSException. SelectProtocol and CheckOrigin then decide on the parsed values, one of
 * the Reply functions lists the answer's lines, and SerializeReply joins them for sending. Further
 * helpers split decoded Basic credentials and URI paths.
 */
#include "websockets/server/qirWebSocket_Server_Handshake.h"

#include "platform/http/HttpParser.h"
#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/protocol/qirWebSocket_Const.h"

namespace qir {

namespace {

// The result points into the caller's text and lives no longer than that. A carriage return is
// removed only at the end, where a line end may have left it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Empty items are dropped, so "a, ,b," gives "a" and "b". The items are views into s, whose text
// must outlive them.
std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto p = s.find(',');
    auto item = Trim(s.substr(0, p));
    if (!item.empty()) out.push_back(item);
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

// A prefix of the same length is the whole text, so this is equality under the case rule of
// TextStartsWith.
bool SameText(std::string_view a, std::string_view b) { return a.size() == b.size() && TextStartsWith(a, b); }

[[noreturn]] void Fail(TqirWSMsg id) { throw TqirWSException(WSMessage(id)); }

}  // namespace

// Copies sessionID_ directly and not through SessionID(), so an id that was not yet made stays
// empty and each object later makes its own. A source of another type goes to AssignError.
void TqirWSConnectionAuthentication::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSConnectionAuthentication*>(&Source);
  if (!s) return AssignError(Source);
  Authenticated = s->Authenticated;
  AuthType = s->AuthType;
  Password = s->Password;
  User = s->User;
  sessionID_ = s->sessionID_;
}

// The id is made at the first call and stays the same from then on, unless Assign replaces it.
std::string TqirWSConnectionAuthentication::SessionID() {
  if (sessionID_.empty()) sessionID_ = NewGuidText();
  return sessionID_;
}

// ---- parser -------------------------------------------------------------

TqirWSHandShakeServer_Base::TqirWSHandShakeServer_Base(const THeaderLines& aHeaders) {
  // Key1 and Key2 are not in this table, so through this constructor only Sec-WebSocket-Key can
  // satisfy RequireKey.
  static const std::pair<const char*, Line> masks[] = {
      {"GET /*", Line::Get},
      {"Upgrade: *", Line::Upgrade},
      {"Connection: *", Line::Connection},
      {"Host: *", Line::Host},
      {"Sec-WebSocket-Key: *", Line::Key},
      {"Origin: *", Line::Origin},
      {"Sec-WebSocket-Protocol: *", Line::Protocol},
      {"Sec-WebSocket-Version: *", Line::Version},
      {"Sec-WebSocket-Extensions: *", Line::Extensions},
  };
  for (const auto& line : aHeaders) {
    // The first matching mask decides and ends the search; a line that matches none is ignored.
    for (const auto& [mask, kind] : masks) {
      if (TextMatchesMask(line, mask)) {
        ParseLine(kind, line);
        break;
      }
    }
  }
  RequireKey();
}

// One key of any kind is enough here. The check runs after all lines are read, because headers may
// come in any order.
void TqirWSHandShakeServer_Base::RequireKey() const {
  if (!FIsKey && !FIsKey1 && !FIsKey2) Fail(TqirWSMsg::HeaderWebSocketKey);
}

void TqirWSHandShakeServer_Base::ParseLine(Line kind, const std::string& line) {
  // Gives the trimmed value behind the first n characters, where n is the length of the header
  // name with colon and space: 6 for "Host: ". The min keeps substr from throwing on a shorter
  // line.
  auto after = [&line](size_t n) { return std::string(Trim(std::string_view(line).substr(std::min(n, line.size())))); };
  switch (kind) {
    case Line::Get: {
      FIsGET = true;
      auto http = line.find("HTTP");
      if (http == std::string::npos) Fail(TqirWSMsg::HeaderGET);
      auto slash = line.find("HTTP/");
      if (slash != std::string::npos && Trim(std::string_view(line).substr(slash + 5)) == "1.0")
        Fail(TqirWSMsg::HeaderGET);
      auto end = line.find(" HTTP");
      // For "GET /chat HTTP/1.1" the blank before HTTP is at 9, so five characters from 4 on give
      // "/chat". The test for 4 keeps the unsigned subtraction from wrapping around.
      FGet = end != std::string::npos && end >= 4 ? line.substr(4, end - 4) : std::string();
      break;
    }
    case Line::Upgrade:
      FIsUpgrade = true;
      if (!TextMatchesMask(line, "*websocket")) Fail(TqirWSMsg::HeaderWebSocket);
      break;
    case Line::Connection:
      FIsConnection = true;
      // Upgrade may stand anywhere in this line, as in "keep-alive, Upgrade", whereas the mask for
      // the Upgrade header wants websocket at the end.
      if (!TextMatchesMask(line, "*Upgrade*")) Fail(TqirWSMsg::HeaderUpgrade);
      break;
    case Line::Host:
      // A second Host line names a second target.
      if (FIsHost || !TextMatchesMask(line, "Host: *")) Fail(TqirWSMsg::HeaderHost);
      // Set only after the check, which reads the flag to tell a second Host line from the first.
      FIsHost = true;
      FHost = after(6);
      break;
    case Line::Key:
      FIsKey = true;
      if (!TextMatchesMask(line, "Sec-WebSocket-Key: *")) Fail(TqirWSMsg::HeaderWebSocketKey);
      FKey = after(19);
      break;
    case Line::Origin:
      FIsOrigin = true;
      if (!TextMatchesMask(line, "Origin: *")) Fail(TqirWSMsg::HeaderOrigin);
      FOrigin = after(8);
      break;
    case Line::Protocol:
      FIsProtocols = true;
      // Kept as the client's raw comma list; SelectProtocol splits it later.
      Protocols = after(24);
      break;
    case Line::Version:
      FIsVersion = true;
      if (!TextMatchesMask(line, "Sec-WebSocket-Version: *")) Fail(TqirWSMsg::HeaderWebSocketVersion);
      FVersion = after(23);
      break;
    case Line::Extensions:
      FIsExtensions = true;
      Extensions = after(26);
      break;
    case Line::Key1:
      FIsKey1 = true;
      if (!TextMatchesMask(line, "Sec-WebSocket-Key1: *")) Fail(TqirWSMsg::HeaderWebSocketKey1);
      FKey1 = after(20);
      break;
    case Line::Key2:
      FIsKey2 = true;
      if (!TextMatchesMask(line, "Sec-WebSocket-Key2: *")) Fail(TqirWSMsg::HeaderWebSocketKey2);
      FKey2 = after(20);
      break;
  }
}

// Differs from the base constructor by matching prefixes and by knowing Key1 and Key2. The colon
// in each prefix keeps "Sec-WebSocket-Key: " from taking a Key1 line.
TqirWSHandShakeServer::TqirWSHandShakeServer(const THeaderLines& aHeaders, const ReadKey3& aReadKey3) {
  static const std::pair<std::string_view, Line> prefixes[] = {
      {"GET /", Line::Get},
      {"Upgrade: ", Line::Upgrade},
      {"Connection: ", Line::Connection},
      {"Host: ", Line::Host},
      {"Sec-WebSocket-Key: ", Line::Key},
      {"Origin: ", Line::Origin},
      {"Sec-WebSocket-Protocol: ", Line::Protocol},
      {"Sec-WebSocket-Version: ", Line::Version},
      {"Sec-WebSocket-Extensions: ", Line::Extensions},
      {"Sec-WebSocket-Key1: ", Line::Key1},
      {"Sec-WebSocket-Key2: ", Line::Key2},
  };
  for (const auto& line : aHeaders) {
    for (const auto& [prefix, kind] : prefixes) {
      if (TextStartsWith(line, prefix)) {
        ParseLine(kind, line);
        break;
      }
    }
  }
  // The third key of the older handshake is 8 bytes behind the head that no header announces. They
  // are asked for only when both other keys are present, since reading them otherwise would take
  // bytes that belong to something else.
  if (FIsKey1 && FIsKey2 && aReadKey3) {
    auto key3 = aReadKey3(8);
    // A short read leaves FKey3 unset instead of storing part of a key.
    if (key3.size() == 8) FKey3 = std::move(key3);
  }
  RequireKey();
}

// ---- header block ---------------------------------------------------------

THeaderLines SplitHeaderLines(std::string_view buf) {
  THeaderLines lines;
  while (!buf.empty()) {
    auto nl = buf.find('\n');
    auto line = buf.substr(0, nl);
    // Lines may end in "\r\n" or in "\n" alone.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() && nl != std::string_view::npos) break;  // the blank line ends the block
    lines.emplace_back(line);
    // A last piece without a line end still counts as a line: "a\r\nb" gives "a" and "b".
    if (nl == std::string_view::npos) break;
    buf.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<TqirHeaderBlock> FindHeaderBlock(std::string_view buf) {
  const size_t size = plat::request_head_size(buf);
  // No complete head yet: the caller can read more and ask again with the longer buffer.
  if (size == 0) return std::nullopt;
  TqirHeaderBlock block;
  block.Lines = SplitHeaderLines(buf.substr(0, size));
  // Tells the caller how many bytes the head took, so that whatever follows it can be kept.
  block.Length = size;
  return block;
}

bool IsBegunHTTPHead(std::string_view buf) {
  static constexpr std::string_view kMethods[] = {"GET ",     "POST ",  "HEAD ",    "PUT ", "DELETE ",
                                                  "OPTIONS ", "PATCH ", "CONNECT ", "PRI "};
  if (buf.empty()) return false;
  for (const auto m : kMethods) {
    // A buffer shorter than the method is compared with the method's beginning, so "PO" is
    // accepted as a possible "POST " while "GEX" is not. The blank in each entry rejects longer
    // words such as "GETX".
    if (buf.size() < m.size() ? m.substr(0, buf.size()) == buf : buf.substr(0, m.size()) == m) return true;
  }
  return false;
}

// ---- choices ----------------------------------------------------------------

std::string SelectProtocol(std::string_view aClientProtocols, std::string_view aServerProtocols) {
  // A client that names no protocol gets an empty result, and the RFC 6455 reply then has no
  // protocol line.
  if (Trim(aClientProtocols).empty()) return {};
  auto server = SplitComma(aServerProtocols);
  // The client's order decides: "b, a" against a server list "a,b" gives "b", in the client's
  // spelling. If nothing matches, the exception below refuses the handshake.
  for (auto wanted : SplitComma(aClientProtocols)) {
    for (auto known : server)
      if (SameText(wanted, known)) return std::string(wanted);
  }
  throw TqirWSException(WSMessage(TqirWSMsg::ProtocolNotSupported, std::string(aClientProtocols)));
}

void CheckOrigin(std::string_view aAllowed, const TqirWSHandShakeServer_Base& aHandshake) {
  // An empty list allows every origin, and a request without an Origin header passes too, as
  // programs other than browsers often send none.
  if (Trim(aAllowed).empty() || !aHandshake.FIsOrigin) return;
  for (auto mask : SplitComma(aAllowed))
    if (TextMatchesMask(aHandshake.FOrigin, mask)) return;
  throw TqirWSException(WSMessage(TqirWSMsg::OriginNotAllowed, aHandshake.FOrigin));
}

// ---- replies ----------------------------------------------------------------

std::vector<std::string> ReplyRFC6455(const std::string& aProtocol, const std::string& aAcceptKey,
                                      const std::string& aSoftware, const std::vector<std::string>& aExtensionLines) {
  std::vector<std::string> lines{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade"};
  if (!aProtocol.empty()) lines.push_back("Sec-WebSocket-Protocol: " + aProtocol);
  lines.push_back("Sec-WebSocket-Accept: " + aAcceptKey);
  if (!aSoftware.empty()) lines.push_back("Server: " + aSoftware);
  lines.insert(lines.end(), aExtensionLines.begin(), aExtensionLines.end());
  return lines;
}

std::vector<std::string> ReplyHixie76(const TqirWSHandShakeServer_Base& aHandshake, const std::string& aProtocol,
                                      const std::string& aSoftware) {
  std::vector<std::string> lines{"HTTP/1.1 101 WebSocket Protocol Handshake",
                                 "Upgrade: WebSocket",
                                 "Connection: Upgrade",
                                 "Sec-WebSocket-Origin: " + aHandshake.FOrigin,
                                 "Sec-WebSocket-Location: ws://" + aHandshake.FHost + aHandshake.FGet,
                                 "Sec-WebSocket-Protocol: " + (aProtocol.empty() ? std::string("*") : aProtocol)};
  if (!aSoftware.empty()) lines.push_back("Server: " + aSoftware);
  return lines;
}

std::string SerializeReply(const std::vector<std::string>& aLines, std::string_view aBody) {
  std::string out;
  for (const auto& l : aLines) {
    // A handler may have changed the lines: a line end inside one would split
    // the reply.
    for (char c : l)
      if (c != '\r' && c != '\n') out += c;
    out += "\r\n";
  }
  // The blank line ends the head even when there is no body. The body follows unfiltered, so
  // binary bytes in it stay as they are.
  out += "\r\n";
  out.append(aBody);
  return out;
}

// ---- credentials ------------------------------------------------------------

std::optional<std::pair<std::string, std::string>> SplitBasicCredentials(std::string_view aCredentials) {
  // Only the first colon separates, so a password may contain more: "eva:a:b" gives "eva" and
  // "a:b". Either side may be empty.
  auto p = aCredentials.find(':');
  if (p == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(aCredentials.substr(0, p)), std::string(aCredentials.substr(p + 1)));
}

std::optional<std::string> URIPart(std::string_view aURI, size_t aIndex, size_t aMinParts) {
  std::vector<std::string_view> parts;
  while (true) {
    auto p = aURI.find('/');
    parts.push_back(aURI.substr(0, p));
    if (p == std::string_view::npos) break;
    aURI.remove_prefix(p + 1);
  }
  // A leading slash makes an empty first part: "/chat/room" has three parts and index 1 is "chat".
  // With aMinParts 4 the same path gives no result.
  if (parts.size() < aMinParts || aIndex >= parts.size()) return std::nullopt;
  return std::string(parts[aIndex]);
}

}  // namespace qir
