// The WebSocket client's connection: opening handshake, reads, close and pings.
#include "websockets/core/clients/qirWebSocket_Client.h"

#include "websockets/core/protocol/qirWebSocket_Const.h"
#include "websockets/core/protocol/qirWebSocket_Handshake.h"
#include "websockets/core/protocol/qirWebSocket_Helpers.h"
#include "websockets/core/clients/qirWebSocket_Client_Internal.h"

namespace qir {

using namespace wsclient;

namespace {

// Looks for a whole element of a comma-separated list, ignoring case in aValue only: aToken must
// be passed in lower case. "keep-alive, Upgrade" contains "upgrade", but "upgraded" does not
// match.
bool HasToken(const std::string& aValue, const std::string& aToken) {
  size_t p = 0;
  while (p <= aValue.size()) {
    size_t q = aValue.find(',', p);
    if (q == std::string::npos) q = aValue.size();
    if (Lower(TrimText(std::string_view(aValue).substr(p, q - p))) == aToken) return true;
    p = q + 1;
  }
  return false;
}

}  // namespace

// ---- TqirWSConnectionClient ----

TqirWSConnectionClient::TqirWSConnectionClient() {
  // RFC 6455 requires a client to mask the frames it sends.
  Masked = true;
  Specification = TwsSpecification::spRFC6455;
}

std::string TqirWSConnectionClient::Key() const {
  std::lock_guard l(FieldsLock);
  return key_;
}

// Every call makes a new key and stores it in key_, where CheckReply later finds it through Key().
// The lines sent must therefore come from the latest call, or the server's accept key will not
// match.
std::vector<std::string> TqirWSConnectionClient::BuildRequest() {
  std::vector<std::string> h;
  h.push_back("GET " + Options.Parameters() + " HTTP/1.1");
  // Ports 80 and 443 are left out of the Host line; port 8080 on host h gives "Host: h:8080".
  if (Port == 80 || Port == 443)
    h.push_back("Host: " + Host);
  else
    h.push_back("Host: " + Host + ":" + std::to_string(Port));
  h.push_back("Upgrade: websocket");
  h.push_back("Connection: Upgrade");
  const std::string key = NewWebSocketKey();
  {
    std::lock_guard l(FieldsLock);
    key_ = key;
  }
  h.push_back("Sec-WebSocket-Key: " + key);
  h.push_back("Origin: " + (Options.Origin.empty() ? Host : Options.Origin));
  const std::string protocol = Protocol();
  if (!protocol.empty()) h.push_back("Sec-WebSocket-Protocol: " + protocol);
  if (Authentication.Enabled) {
    if (Authentication.Basic.Enabled)
      h.push_back("Authorization: Basic " + EncodeBase64(Authentication.User + ":" + Authentication.Password, true));
    if (Authentication.Token.Enabled)
      h.push_back("Authorization: " + Authentication.Token.AuthName + " " + Authentication.Token.AuthToken);
  }
  Extensions().WriteHeader(h);
  h.push_back("Sec-WebSocket-Version: 13");
  return h;
}

// Raw TCP has no opening handshake, so the connection is enabled at once. Otherwise the request is
// only written here, and the connection stays disabled until DoReadData has taken the reply.
void TqirWSConnectionClient::DoInitialize() {
  if (Transport.load() == TwsTransport::trpTCP) {
    SetEnabled(true);
    if (OnEnabled) OnEnabled();
    return;
  }
  Transport = TwsTransport::trpRFC6455;
  auto& headers = HeadersResponse();
  headers = BuildRequest();
  if (auto h = OnHandshake()) h(Self(), headers);
  // The handler may have added lines: none may break the request apart.
  for (const auto& line : headers) CheckRequestText(line, "a request header");
  std::string request;
  for (const auto& line : headers) request += line + "\r\n";
  // The empty line ends the header block; without it the server would go on waiting for more
  // headers.
  request += "\r\n";
  // One write outside the frame buffer, so a traffic log shows it as sent.
  WriteBytes(AsBytes(request));
}

// Reads header lines up to the first empty one and leaves what follows for the frame reader. The
// line length and the number of lines are both limited, so an endless reply cannot fill the
// memory. With no lines at all, CheckReply fails on the missing accept key.
void TqirWSConnectionClient::DoHandshake() {
  auto io = TCPConnection();
  if (!io) return;
  std::vector<std::string> lines;
  for (;;) {
    std::string line = io->read_line(kMaxReplyLine);
    if (line.empty()) break;
    if (lines.size() >= kMaxReplyLines) throw TqirWSException("Error Decoding Header: too many header lines");
    lines.push_back(std::move(line));
  }
  CheckReply(lines);
}

// Collects the reply's fields first, publishes them in handshake_, then checks them. SetEnabled
// comes last, so a reply that fails a check leaves by an exception before the connection counts as
// open.
void TqirWSConnectionClient::CheckReply(const std::vector<std::string>& aLines) {
  auto hs = std::make_unique<TqirWSHandShakeClient>();
  for (const auto& line : aLines) {
    if (line.size() >= 5 && Lower(line.substr(0, 5)) == "http/") {
      // Position 9 is just past "HTTP/1.1 ", so "HTTP/1.1 101 Switching Protocols" leaves "101
      // Switching Protocols". A status starting with "30" is a redirect; any other one without 101
      // is refused.
      hs->Status = line.size() > 9 ? line.substr(9) : std::string();
      if (hs->Status.rfind("30", 0) == 0) {
        hs->Redirect = true;
      } else if (hs->Status.find("101") == std::string::npos) {
        throw std::runtime_error(WSMessage(TqirWSMsg::HeaderSwitchingProtocols) + " [" + line + "]");
      }
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = Lower(TrimText(std::string_view(line).substr(0, colon)));
    const std::string value = TrimText(std::string_view(line).substr(colon + 1));
    // After a redirect status only the location counts; the upgrade headers are skipped, and the
    // search stops at the first location found.
    if (hs->Redirect) {
      if (name == "location") {
        hs->Location = value;
        break;
      }
      continue;
    }
    if (name == "upgrade") {
      if (Lower(value) != "websocket") throw TqirWSException(WSMessage(TqirWSMsg::HeaderUpgrade));
      hs->Upgrade = true;
    } else if (name == "connection") {
      if (!HasToken(value, "upgrade")) throw TqirWSException(WSMessage(TqirWSMsg::HeaderUpgrade));
      hs->Connection = true;
    } else if (name == "sec-websocket-accept") {
      hs->Accept = value;
    } else if (name == "sec-websocket-protocol") {
      hs->Protocols = value;
    } else if (name == "sec-websocket-extensions") {
      // A repeated extensions header is joined into one list: "a" followed by "b" becomes "a, b".
      hs->Extensions += (hs->Extensions.empty() ? "" : ", ") + value;
    }
  }
  // The plain pointer is taken before the move, because hs is empty afterwards. It stays valid as
  // long as handshake_ holds this object.
  const auto* reply = hs.get();
  {
    std::lock_guard l(FieldsLock);
    handshake_ = std::move(hs);
  }
  // A redirect leaves the connection disabled and hands the new address to OnRedirect. One without
  // a location falls through and fails at the accept key, which was never read.
  if (reply->Redirect && !reply->Location.empty()) {
    if (!OnRedirect) throw TqirWSException("Redirect to: " + reply->Location);
    OnRedirect(reply->Location);
    return;
  }
  // The expected value is computed from the key of this request, so a matching reply shows that
  // the server has processed this very handshake.
  if (TqirWSHandshake::GetAcceptKey(Key()) != reply->Accept)
    throw TqirWSException(WSMessage(TqirWSMsg::InvalidAcceptKey));
  // RFC 6455 4.1: a reply without both upgrade headers is no WebSocket reply.
  if (!reply->Upgrade || !reply->Connection) throw TqirWSException(WSMessage(TqirWSMsg::HeaderUpgrade));
  const std::string requested = Protocol();
  if (!requested.empty() || !reply->Protocols.empty()) {
    bool found = false;
    size_t p = 0;
    // The reply must name exactly one of the requested protocols, with case counting: for "a, b"
    // the reply "b" passes, while "B" and "a, b" do not. No protocol in the reply to a request
    // that named some is refused too, as is a protocol nobody asked for.
    while (!found && p <= requested.size()) {
      size_t q = requested.find(',', p);
      if (q == std::string::npos) q = requested.size();
      found = TrimText(std::string_view(requested).substr(p, q - p)) == reply->Protocols && !reply->Protocols.empty();
      p = q + 1;
    }
    if (!found) throw TqirWSException(WSMessage(TqirWSMsg::ClientProtocolNotSupported, reply->Protocols));
  }
  // The agreed protocol takes the place of the requested list, so this must follow the comparison
  // above.
  SetProtocol(reply->Protocols);
  if (!reply->Extensions.empty()) Extensions().DecodeExtensions(reply->Extensions);
  SetEnabled(true);
  if (OnEnabled) OnEnabled();
}

// The first call on a new connection finishes the handshake, then goes straight on to the frames,
// since some may have arrived along with the reply. A redirect leaves the connection disabled and
// ends the call.
void TqirWSConnectionClient::DoReadData(bool /*aMasked*/) {
  SetLastMsgRcv(CoarseNow());
  if (FDoDisconnect.load()) return;
  if (!Enabled()) {
    DoHandshake();
    if (!Enabled()) return;
  }
  auto io = TCPConnection();
  // Frames are read also after our close frame went out: the peer's answer
  // ends the connection.
  while (io && TransportAssigned() && !FDoDisconnect.load() && !MustDisconnect && HasPendingInput()) {
    if (Transport.load() == TwsTransport::trpTCP)
      ReadTCPData();
    else
      ReadFrameRFC6455(false);
    if (FDoDisconnect.load() || MustDisconnect) break;
    // With nothing pending, wait up to ReadTimeOut for more; if none is reported, return to the
    // caller.
    if (!HasPendingInput() && !io->check_for_data(ReadTimeOut)) break;
  }
}

void TqirWSConnectionClient::DoReadFrameComplete(wsframe::TqirWSReadEvent& aEvent) {
  // The peer's close is answered with its code before the connection ends.
  if (aEvent.Kind == wsframe::TqirWSReadEvent::Message && aEvent.Msg && aEvent.Msg->OpCode == TOpcode::opClose &&
      !closeSent_.load()) {
    // A close without a code is answered with kqirCloseNormal. A failed write is ignored, because
    // the peer may be gone already and the base must still process the close.
    try {
      WriteClose(aEvent.Code > 0 ? aEvent.Code : kqirCloseNormal);
    } catch (...) {
    }
  }
  TqirWSConnection_Indy::DoReadFrameComplete(aEvent);
}

void TqirWSConnectionClient::WriteClose(int32_t aCloseCode) {
  // The exchange lets one caller through, even when the reading thread and another thread close
  // together, so a second close frame is never written from here.
  if (closeSent_.exchange(true)) return;
  // Unlike the base, bytes already received stay: the peer's messages sent
  // before its close frame are still delivered.
  TqirWSConnection::WriteClose(aCloseCode);
  if (!IsFrameTransport()) return;
  plat::MemoryStream payload(ClosePayload(aCloseCode));
  WriteFrameStream(payload, TOpcode::opClose, false, false);
}

void TqirWSConnectionClient::DoDisconnect(const std::string& aMsg, int32_t aCloseCode) {
  // The handler runs once however often DoDisconnect is called, and what it throws is dropped so
  // that the base can still disconnect.
  if (!beforeDisconnectDone_.exchange(true) && OnBeforeDisconnect) {
    try {
      OnBeforeDisconnect();
    } catch (...) {
    }
  }
  TqirWSConnection_Indy::DoDisconnect(aMsg, aCloseCode);
}

void TqirWSConnectionClient::DoPing(const std::string& aText) {
  TDateTime zero{};
  // Only a zero time is replaced, so this keeps the start of the unanswered stretch: pings at 0,
  // 10 and 20 seconds leave it at 0. The heartbeat time-out measures from here and clears it once
  // a pong has come.
  firstUnanswered_.compare_exchange_strong(zero, std::chrono::system_clock::now());
  TqirWSConnection_Indy::DoPing(aText);
}

}  // namespace qir
