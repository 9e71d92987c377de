/*
 * Runs the server's half of the opening handshake and holds what it needs of the request. The
 * request arrives as text or lines and is split only when GetURL or RequestLines asks, under
 * urlMu_; the login state has its own lock, authMu_. DoHandshake parses the request, settles
 * protocol, origin and extensions, lets the handshake event see the reply, writes it, and only
 * then enables the connection. The request must be set before that, and the parsed handshake
 * exists only while it runs.
 */
#include "websockets/server/qirWebSocket_Server_Connection.h"

#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/protocol/qirWebSocket_Const.h"
#include "websockets/core/protocol/qirWebSocket_Handshake.h"

namespace qir {

TqirWSConnectionServer::TqirWSConnectionServer() { CleanDisconnect = false; }

TqirWSConnectionServer::~TqirWSConnectionServer() = default;

// Callers already hold urlMu_, which is not recursive, so this must not lock it again.
void TqirWSConnectionServer::SplitPendingLines() {
  if (!linesPending_) return;
  requestLines_ = HeaderLinesOfText(requestText_);
  // Swapping with an empty string gives the memory back, where clear() may keep the capacity.
  std::string().swap(requestText_);
  linesPending_ = false;
}

std::string TqirWSConnectionServer::GetURL() {
  std::lock_guard<std::mutex> g(urlMu_);
  if (!urlKnown_) {
    SplitPendingLines();
    const auto& lines = requestLines_;
    url_ = GetRequestURI(lines);
    if (url_.empty()) url_ = GetPOSTRequestURI(lines);
    // Without any lines the URL stays unknown, so a call made before the request arrives does not
    // pin an empty answer.
    urlKnown_ = !lines.empty();
  }
  return url_;
}

THeaderLines TqirWSConnectionServer::RequestLines() {
  std::lock_guard<std::mutex> g(urlMu_);
  SplitPendingLines();
  return requestLines_;
}

void TqirWSConnectionServer::SetRequestLines(THeaderLines aLines) {
  std::lock_guard<std::mutex> g(urlMu_);
  requestLines_ = std::move(aLines);
  std::string().swap(requestText_);
  linesPending_ = false;
  urlKnown_ = false;
}

void TqirWSConnectionServer::SetRequestText(std::string_view aText) {
  std::lock_guard<std::mutex> g(urlMu_);
  THeaderLines().swap(requestLines_);
  // Copies the text, since the view's buffer belongs to the caller.
  requestText_.assign(aText);
  linesPending_ = true;
  urlKnown_ = false;
}

void TqirWSConnectionServer::SendResponseHTTP(const std::string& aContent, const std::string& aContentType) {
  WriteHTTPResponse(aContent, aContentType, 0, {}, 200);
}

void TqirWSConnectionServer::SetOnAuthentication(TqirWSAuthenticationEvent h) {
  std::lock_guard<std::mutex> g(authMu_);
  FOnAuthentication = std::move(h);
}

bool TqirWSConnectionServer::DoAuthentication() {
  TqirWSAuthenticationEvent handler;
  std::string user, password;
  bool authenticated;
  {
    std::lock_guard<std::mutex> g(authMu_);
    handler = FOnAuthentication;
    authenticated = FAuthentication.Authenticated;
    user = FAuthentication.User;
    password = FAuthentication.Password;
  }
  // The handler runs on copies with authMu_ released, so it may take AuthenticationLock() itself
  // without a deadlock. It starts from the current state, which stands if it leaves the flag
  // alone.
  if (!handler) return authenticated;
  handler(Self(), user, password, authenticated);
  std::lock_guard<std::mutex> g(authMu_);
  FAuthentication.Authenticated = authenticated;
  return authenticated;
}

void TqirWSConnectionServer::DoSelectProtocolFromURL() {
  const auto url = GetURL();
  std::string chosen;
  std::string_view list = FProtocols;
  while (!list.empty()) {
    auto p = list.find(',');
    std::string name(list.substr(0, p));
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // The server's order decides. With "chat, mqtt" and the URL "/mqtt", "chat" fails and the
    // trimmed "mqtt" matches "*mqtt*".
    if (!name.empty() && TextMatchesMask(url, "*" + name + "*")) {
      chosen = name;
      break;
    }
    if (p == std::string_view::npos) break;
    list.remove_prefix(p + 1);
  }
  SetProtocol(chosen);
}

void TqirWSConnectionServer::DoPing(const std::string& aText) {
  // Later pings keep the oldest open time. It is set before the ping goes out, so the answer
  // cannot come ahead of it.
  if (firstUnanswered_.load() == TDateTime{}) firstUnanswered_ = std::chrono::system_clock::now();
  TqirWSConnection_Indy::DoPing(aText);
}

std::string TqirWSConnectionServer::ReadWaiting(size_t count) {
  auto io = TCPConnection();
  if (!io) return {};
  const int timeout = ReadTimeOut.load();
  while (io->input_size() < count && io->check_for_data(timeout)) {
  }
  std::string out;
  // After a time-out fewer bytes may be there than asked for; bytes beyond count stay in the
  // buffer for the next reader.
  io->input_buffer().extract(out, std::min(count, io->input_size()));
  return out;
}

void TqirWSConnectionServer::DoCheckOrigin() { CheckOrigin(FServerOriginsAllowed, *FHandshake); }

void TqirWSConnectionServer::DoDecodeExtensions() {
  if (FHandshake->FIsExtensions) Extensions().DecodeExtensions(FHandshake->Extensions);
}

void TqirWSConnectionServer::DoHandshake() {
  // A connection that is already enabled never answers a second handshake.
  if (Enabled()) return;
  // The draft's third key follows the header block: up to 8 bytes, waiting
  // up to ReadTimeOut for them.
  auto readKey3 = [this](size_t count) { return ReadWaiting(count); };
  FHandshake = std::make_unique<TqirWSHandShakeServer>(RequestLines(), readKey3);
  const bool hixie = FHandshake->Specification() == TwsSpecification::spHixie76;
  Specification = FHandshake->Specification();

  // Protocol and extensions must be settled before the reply is built, because its header lines
  // are made from them.
  SetProtocol(SelectProtocol(FHandshake->Protocols, FProtocols));
  HeadersResponse().clear();
  DoCheckOrigin();
  DoDecodeExtensions();

  std::string body;
  if (!hixie) {
    if (Transport == TwsTransport::trpUndefined) Transport = TwsTransport::trpRFC6455;
    std::vector<std::string> extensionLines;
    Extensions().WriteHeader(extensionLines);
    HeadersResponse() =
        ReplyRFC6455(Protocol(), TqirWSHandshake::GetAcceptKey(FHandshake->FKey), Software(), extensionLines);
  } else {
    if (Transport == TwsTransport::trpUndefined) Transport = TwsTransport::trpHixie76;
    HeadersResponse() = ReplyHixie76(*FHandshake, Protocol(), Software());
    const auto answer =
        TqirWSHandshake::GetHixie76Answer(FHandshake->FKey1, FHandshake->FKey2, BytesToHex(AsBytes(FHandshake->FKey3)));
    body.assign(answer.begin(), answer.end());
  }

  // The handler gets the finished lines by reference before anything is sent, so its changes go
  // out with the reply.
  if (auto handler = OnHandshake()) handler(Self(), HeadersResponse());

  WriteBufferOpen();
  try {
    const auto reply = SerializeReply(HeadersResponse(), body);
    WriteBytes(AsBytes(reply));
    WriteBufferFlush();
  } catch (...) {
    try {
      // A second failure while closing the buffer is swallowed, so the caller gets the original
      // one.
      WriteBufferClose();
    } catch (...) {
    }
    throw;
  }
  WriteBufferClose();
  // What only the handshake needed goes now: an idle connection keeps
  // neither the request's parts, the reply's lines nor the reply's buffer.
  FHandshake.reset();
  std::vector<std::string>().swap(HeadersResponse());
  if (auto c = TCPConnection()) c->trim_buffers();

  SetEnabled(true);
  DoEventUpdate(1);
  const int32_t code = FAuthenticationCloseCode.load();
  // The close comes after the reply because a close code can only travel over an opened WebSocket.
  // The default 1000 leaves the connection open.
  if (code != 1000) Close(code);
}

}  // namespace qir
