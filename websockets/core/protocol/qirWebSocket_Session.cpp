/*
 * Turns the received bytes of one connection into events and builds the bytes to send back. Input
 * gathers in in_, with inPos_ marking how far it has been read, and Read passes the waiting part
 * to the reader of the chosen framing. RFC 6455 input takes two steps, ReadFrame and then
 * Complete, while Hixie-76 and raw TCP fill the event directly. Replies owed to the peer collect
 * in out_ until TakeOutput. The encoders touch neither buffer: they return their result or hand it
 * to the caller's string or sink. QueuePing and the pong case of Complete meet in pings_.
 */
#include "websockets/core/protocol/qirWebSocket_Session.h"

#include <algorithm>

#include "websockets/core/protocol/qirWebSocket_Const.h"

namespace qir {

namespace {

bool IsDataOpcode(TOpcode op) { return op == TOpcode::opText || op == TOpcode::opBinary; }

// Folds only A to Z, independent of locale; other bytes must be equal. "Data: x" starts with
// "data:", and a text shorter than the prefix never matches.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

// ---- TqirThreadListQueuePings ------------------------------------------------------

void TqirThreadListQueuePings::AddPing(std::string aText) {
  // The ping is built before the lock is taken, so the lock covers only the list change.
  auto ping = std::make_shared<TqirPing>();
  ping->Date = std::chrono::system_clock::now();
  ping->Text = std::move(aText);
  Locked l(*this);
  l->push_back(std::move(ping));
  // Each call adds one ping, so dropping one is enough to keep the bound: the 257th push removes
  // the oldest and leaves 256.
  if (l->size() > kqirMaxQueuedPings) l->erase(l->begin());
}

bool TqirThreadListQueuePings::MatchPong(const std::string& aText) {
  Locked l(*this);
  // The search runs from the oldest ping and compares the whole text. With a, b, c queued, a pong
  // b removes a and b and leaves c. Of two pings with equal text the older one matches and the
  // newer stays queued. Without a match the list is unchanged.
  auto it = std::find_if(l->begin(), l->end(), [&](const Item& p) { return p->Text == aText; });
  if (it == l->end()) return false;
  // The peer may answer only the latest of several pings: the older ones
  // are answered with it.
  l->erase(l->begin(), it + 1);
  return true;
}

// ---- input ----

void WebSocketSession::Receive(std::string_view aBytes) {
  if (aBytes.empty()) return;
  // Once everything is read, the buffer starts over, which keeps it from growing for the life of
  // the connection. While bytes still wait, new ones are appended behind them and inPos_ stays
  // valid.
  if (inPos_ >= in_.size()) {
    in_.clear();
    inPos_ = 0;
  }
  in_.insert(in_.end(), aBytes.begin(), aBytes.end());
}

TBytes* WebSocketSession::EmptyInput() {
  // Since inPos_ is back at 0, whatever the caller writes into the buffer counts as waiting input
  // at once, without a call to Receive.
  if (inPos_ < in_.size()) return nullptr;
  in_.clear();
  inPos_ = 0;
  return &in_;
}

// Bytes a frame reader or the raw TCP cutter has already taken are not affected.
void WebSocketSession::ClearInput() {
  in_.clear();
  inPos_ = 0;
}

bool WebSocketSession::Read(TWebSocketFraming aFraming, WebSocketEvent& ev) {
  // The framing-specific readers rely on this reset: they set only the fields they need, and a
  // false return leaves Kind at None.
  ev = WebSocketEvent{};
  switch (aFraming) {
    case TWebSocketFraming::Hixie76:
      return ReadHixie76(ev);
    case TWebSocketFraming::RawTCP:
      return ReadRawTCP(ev);
    case TWebSocketFraming::RFC6455:
      break;
  }
  wsframe::TqirWSReadEvent frame;
  if (!ReadFrame(frame)) return false;
  Complete(frame, ev);
  return true;
}

// Options() hands out a reference that may be changed at any time, so the frame reader's copy is
// refreshed before every read.
void WebSocketSession::SyncReaderOptions() {
  auto& o = reader_.Options();
  o.RequireMasked = opt_.RequireMasked;
  o.RejectMasked = opt_.RejectMasked;
  o.ValidateUTF8 = opt_.ValidateUTF8;
  o.FragmentedMessages = opt_.FragmentedMessages;
  o.MaxMessageSize = opt_.MaxMessageSize;
  o.Extensions = opt_.Extensions;
  o.Memory = opt_.Memory;
}

bool WebSocketSession::ReadFrame(wsframe::TqirWSReadEvent& aEvent) {
  SyncReaderOptions();
  // Without waiting bytes the reader is still called when it has an event due.
  if (inPos_ >= in_.size() && !reader_.HasPendingEvent()) return false;
  // The position moves by what the reader used even when no event came of it, so a frame arriving
  // in parts is not fed twice.
  inPos_ += reader_.Read(in_.data() + inPos_, in_.size() - inPos_, aEvent);
  return aEvent.Kind != wsframe::TqirWSReadEvent::None;
}

// Leaves in_ and inPos_ alone. Bytes can be used without producing an event, so the caller must
// look at aEvent.Kind as well as at the count.
size_t WebSocketSession::ReadFrameFrom(const uint8_t* aData, size_t aSize, wsframe::TqirWSReadEvent& aEvent) {
  aEvent = wsframe::TqirWSReadEvent{};
  SyncReaderOptions();
  if (aSize == 0 && !reader_.HasPendingEvent()) return 0;
  return reader_.Read(aData, aSize, aEvent);
}

size_t WebSocketSession::ReadWholeFrameFrom(const uint8_t* aData, size_t aSize, wsframe::TqirWSReadEvent& aEvent) {
  SyncReaderOptions();
  return reader_.ReadWholeFrame(aData, aSize, aEvent);
}

// Fills in the event only; queuing a close frame is left to the callers, because two of the
// framings have none. OpCode and Data keep what was set before: text with invalid UTF-8 is
// reported with Data still pointing at it.
void WebSocketSession::Fail(WebSocketEvent& ev, int aCode, std::string aText) {
  ev.Kind = WebSocketEvent::TKind::Error;
  ev.Code = aCode;
  ev.Text = std::move(aText);
}

// Errors, drops and fragments leave in the first switch. A whole message goes on to be inflated,
// rewound and handled by its opcode. Msg must be set for fragments and messages, and Data points
// into it rather than to a copy.
void WebSocketSession::Complete(wsframe::TqirWSReadEvent& aEvent, WebSocketEvent& ev) {
  ev = WebSocketEvent{};
  switch (aEvent.Kind) {
    case wsframe::TqirWSReadEvent::Error: {
      Fail(ev, aEvent.Code, aEvent.Text);
      if (opt_.CleanDisconnect) {
        std::string frame;
        EncodeFrame(frame, TOpcode::opClose, false, false, opt_.Masked, ClosePayload(aEvent.Code));
        Emit(frame);
      }
      return;
    }
    case wsframe::TqirWSReadEvent::Drop:
      ev.Kind = WebSocketEvent::TKind::Drop;
      return;
    case wsframe::TqirWSReadEvent::Fragment: {
      // A fragment goes out as the reader gave it: the inflate and UTF-8 steps below run on whole
      // messages only.
      wsframe::TqirWSMsg& m = *aEvent.Msg;
      m.Stream().seek(0);
      ev.Kind = WebSocketEvent::TKind::Fragment;
      ev.OpCode = m.OpCode;
      ev.More = aEvent.More;
      ev.Data = &m.Stream();
      return;
    }
    case wsframe::TqirWSReadEvent::Message:
      break;
    default:
      return;
  }
  wsframe::TqirWSMsg& m = *aEvent.Msg;
  plat::MemoryStream& s = m.Stream();
  // Runs before OpCode and Data are set, so this error event carries no payload.
  const auto tooBig = [&] {
    Fail(ev, kqirCloseTooBig, std::string(kqirMessageTooBigError));
    if (opt_.CleanDisconnect) {
      std::string frame;
      EncodeFrame(frame, TOpcode::opClose, false, false, opt_.Masked, ClosePayload(kqirCloseTooBig));
      Emit(frame);
    }
  };
  if (IsDataOpcode(m.OpCode) && m.Compressed) {
    bool fits = true;
    if (opt_.Inflate) {
      try {
        // Bounded while inflating: a small payload never becomes a huge
        // message, and the output counts against the shared bound.
        const uint64_t input = m.HeldMemory();
        fits = opt_.Inflate(s, opt_.MaxMessageSize,
                            [&](uint64_t aBytes) { return m.HoldMemory(opt_.Memory, input + aBytes); });
      } catch (const std::exception& e) {
        throw TqirWSException(qir::WSMessage(TqirWSMsg::DeflatingFrameError, e.what()));
      }
    }
    // The size is checked here too because Inflate may be unset, in which case the compressed
    // payload itself must keep to the bound.
    if (!fits || s.size() > opt_.MaxMessageSize) return tooBig();
  }
  s.seek(0);
  ev.OpCode = m.OpCode;
  ev.Data = &s;
  switch (m.OpCode) {
    case TOpcode::opText:
      // Uncompressed text was checked by the reader already.
      if (m.Compressed && opt_.ValidateUTF8 && !IsValidUTF8(s.view())) {
        Fail(ev, kqirCloseInvalidData, std::string(WSMessageText(TqirWSMsg::InvalidUTF8)));
        if (opt_.CleanDisconnect) {
          std::string frame;
          EncodeFrame(frame, TOpcode::opClose, false, false, opt_.Masked, ClosePayload(kqirCloseInvalidData));
          Emit(frame);
        }
        return;
      }
      // A large text leaves Data empty (see TakeMessageText).
      ev.Kind = WebSocketEvent::TKind::Text;
      ev.Text = TakeMessageText(s);
      return;
    case TOpcode::opBinary:
      ev.Kind = WebSocketEvent::TKind::Binary;
      return;
    case TOpcode::opClose: {
      ev.Kind = WebSocketEvent::TKind::Close;
      ev.Code = aEvent.Code;
      ev.Text = aEvent.Text;
      // A received close is always answered, echoing its code (an empty
      // close with an empty one); CleanDisconnect governs only the closes
      // this side starts.
      std::string frame;
      // A code of 1000 is echoed as 1000; a code of 0 or less becomes -1, the value used for an
      // empty close payload.
      EncodeFrame(frame, TOpcode::opClose, false, false, opt_.Masked, ClosePayload(aEvent.Code > 0 ? aEvent.Code : -1));
      Emit(frame);
      return;
    }
    case TOpcode::opPing: {
      // The pong echoes the ping's payload.
      ev.Kind = WebSocketEvent::TKind::Ping;
      std::string frame;
      EncodeFrame(frame, TOpcode::opPong, false, false, opt_.Masked, s.view());
      Emit(frame);
      return;
    }
    case TOpcode::opPong:
      ev.Kind = WebSocketEvent::TKind::Pong;
      ev.Text.assign(s.view());
      // Unsolicited pongs are allowed and ignored.
      ev.Matched = pings_.MatchPong(ev.Text);
      return;
    default:
      // OpCode and Data were already set above, so they are wiped again and an unhandled opcode
      // gives an empty event.
      ev = WebSocketEvent{};
      return;
  }
}

bool WebSocketSession::ReadHixie76(WebSocketEvent& ev) {
  if (inPos_ >= in_.size()) return false;
  // Set on every call so that a changed option applies to the next bytes.
  hixie_.SetMaxMessage(opt_.MaxMessageSize);
  wsframe::TqirHixie76Event h;
  inPos_ += hixie_.Read(in_.data() + inPos_, in_.size() - inPos_, h);
  switch (h.Kind) {
    case wsframe::TqirHixie76Event::Message:
      ev.Kind = WebSocketEvent::TKind::Text;
      ev.OpCode = TOpcode::opText;
      ev.Text = std::move(h.Text);
      return true;
    case wsframe::TqirHixie76Event::Close:
      // The closing handshake is answered; the connection stays.
      ev.Kind = WebSocketEvent::TKind::Close;
      ev.OpCode = TOpcode::opClose;
      Emit(wsframe::Hixie76Frame(TOpcode::opClose));
      return true;
    case wsframe::TqirHixie76Event::Error:
      // No close frame on this framing.
      Fail(ev, h.Code, std::move(h.Text));
      return true;
    default:
      // No event yet, but inPos_ has already passed the bytes used, so the next call continues
      // after them.
      return false;
  }
}

bool WebSocketSession::ReadRawTCP(WebSocketEvent& ev) {
  // The cutter is made at the first read, which fixes the scan mode and end marker from then on;
  // only the size bound is refreshed later.
  if (!cutter_) {
    cutter_ = std::make_unique<wsframe::TqirTCPFrameCutter>(opt_.TCPEndOfFrameScanBuffer, opt_.TCPEndOfFrame,
                                                            opt_.MaxMessageSize);
  }
  cutter_->SetMaxMessage(opt_.MaxMessageSize);
  // There is no early return on empty input, since one Feed may hold several messages: after three
  // arrive together, the next two calls get theirs from Next alone. HasPendingInput does not count
  // messages held in the cutter, so callers should repeat Read until it returns false.
  if (inPos_ < in_.size()) {
    const std::string_view bytes(reinterpret_cast<const char*>(in_.data()) + inPos_, in_.size() - inPos_);
    // All bytes count as read before the result of Feed is known, so input that fails is not fed
    // again.
    inPos_ = in_.size();
    if (!cutter_->Feed(bytes)) {
      // No close frame on this framing.
      Fail(ev, kqirCloseTooBig, std::string(kqirMessageTooBigError));
      return true;
    }
  }
  std::string message;
  if (!cutter_->Next(message)) return false;
  // Kept in a member because ev.Data must outlive this call; the next raw TCP message overwrites
  // it.
  tcpMessage_.assign(std::move(message));
  ev.Kind = WebSocketEvent::TKind::Binary;
  ev.OpCode = TOpcode::opBinary;
  ev.Data = &tcpMessage_;
  return true;
}

// ---- output ----

std::string WebSocketSession::TakeOutput() {
  // The swap empties out_, so each reply is handed out once. Replies of several reads come in the
  // order they were queued.
  std::string out;
  out.swap(out_);
  return out;
}

// ---- encoding ----

bool WebSocketSession::CompressMessage(std::string_view aPayload, TOpcode aOpCode, bool aFragmented, bool aCompress,
                                       std::string& aCompressed) const {
  // False means the payload is to be sent as it is, and aCompressed is untouched. Control frames,
  // pieces of a message and empty payloads are never compressed.
  if (!aCompress || !IsDataOpcode(aOpCode) || aFragmented || aPayload.empty() || !opt_.Deflate || !opt_.Extensions ||
      !opt_.Extensions->Compression())
    return false;
  try {
    opt_.Deflate(aPayload, aCompressed);
  } catch (const std::exception& e) {
    throw TqirWSException(qir::WSMessage(TqirWSMsg::InflatingFrameError, e.what()));
  }
  return true;
}

void WebSocketSession::CutFragments(std::string_view aPayload, TOpcode aOpCode, int32_t aFragmentSize,
                                    bool aContinuation, const TPieceSink& aSend) const {
  // Declared at function level because aPayload may become a view of it. The pieces given to aSend
  // may therefore be used only during that call.
  std::string compressed;
  bool rsv1 = false;
  // The message is compressed as a whole and cut afterwards, so the pieces are slices of one
  // compressed payload and only the first carries RSV1.
  if (!aContinuation && CompressMessage(aPayload, aOpCode, false, true, compressed)) {
    aPayload = compressed;
    rsv1 = true;
  }
  // An empty payload gives no piece at all: aSend is not called.
  if (aPayload.empty()) return;
  const size_t piece = aFragmentSize > 0 ? static_cast<size_t>(aFragmentSize) : aPayload.size();
  const TOpcode first = aContinuation ? TOpcode::opContinuation : aOpCode;
  if (aPayload.size() <= piece) {
    // One piece is the whole message: it ends it.
    aSend(first, false, rsv1, aPayload);
    return;
  }
  // Ten bytes cut at 4 give pieces of 4, 4 and 2. The first has the message's opcode, the others
  // are continuations, and at position 8 the sum 8 + 4 reaches 10, which marks the last piece.
  for (size_t pos = 0; pos < aPayload.size(); pos += piece) {
    const bool last = pos + piece >= aPayload.size();
    aSend(pos == 0 ? first : TOpcode::opContinuation, !last, pos == 0 && rsv1, aPayload.substr(pos, piece));
  }
}

std::string WebSocketSession::QueuePing(std::string_view aText) {
  // A ping carries at most 125 bytes; the queued text is what was sent.
  std::string text(CutUTF8(aText, kqirMaxControlPayload));
  // Queued before the text is returned, so a caller that sends afterwards cannot receive the pong
  // before the ping is known. The returned text must be sent unchanged, as MatchPong compares it
  // exactly.
  pings_.AddPing(text);
  return text;
}

std::string WebSocketSession::EncodeSSE(std::string_view aText, bool aFirst) {
  std::string out;
  if (aFirst) {
    out =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/event-stream\r\n"
        "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
        "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\n"
        "Pragma: no-cache\r\n"
        "Connection: close\r\n"
        "\r\n";
  }
  // A text that begins with one of these fields is taken as an event already formatted and is
  // copied unchanged; only its beginning is looked at.
  if (StartsWithNoCase(aText, "data:") || StartsWithNoCase(aText, "retry:") || StartsWithNoCase(aText, "event:") ||
      StartsWithNoCase(aText, "id:")) {
    out += aText;
  } else {
    // Every line (ended by CR LF, LF or CR) is a data line of its own: the
    // receiver joins them with LF.
    size_t start = 0;
    for (;;) {
      const size_t end = aText.find_first_of("\r\n", start);
      out += "data: ";
      out += aText.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (end == std::string_view::npos) break;
      // CR LF is skipped as one break: in "a\r\nb" the break is at 1 and the next line starts at
      // 3. A break at the very end leaves start equal to the size, which adds one last empty data
      // line.
      start = end + (aText.compare(end, 2, "\r\n") == 0 ? 2 : 1);
      out += "\r\n";
    }
  }
  // A blank line ends the event.
  out += "\r\n\r\n";
  return out;
}

// Every entry gets a CR LF, so the empty last entry becomes the blank line between head and body.
// No length header is added; one that is needed must be among the lines.
std::string WebSocketSession::EncodeHTTP(const std::vector<std::string>& aLines, std::string_view aBody) {
  std::string out;
  for (const auto& line : aLines) {
    out += line;
    out += "\r\n";
  }
  out += aBody;
  return out;
}

std::vector<std::string> WebSocketSession::HTTPResponseLines(int aStatusCode, const std::string& aContentType,
                                                             const std::string& aAltSvc,
                                                             const std::vector<std::string>& aHeaders,
                                                             const std::string& aSoftware) {
  std::vector<std::string> lines;
  lines.push_back("HTTP/1.1 " + std::to_string(aStatusCode) + " OK");
  lines.push_back("Cache-Control: no-cache");
  lines.push_back("Content-Type: " + aContentType);
  // aAltSvc and the entries of aHeaders are complete header lines, whereas aSoftware is only the
  // value of Server.
  if (!aAltSvc.empty()) lines.push_back(aAltSvc);
  lines.insert(lines.end(), aHeaders.begin(), aHeaders.end());
  if (!aSoftware.empty()) lines.push_back("Server: " + aSoftware);
  // The empty entry that ends the head once EncodeHTTP joins the lines.
  lines.emplace_back();
  return lines;
}

// Adds only the status line and the closing empty entry; every other header must come from
// aHeaders.
std::vector<std::string> WebSocketSession::HTTPStatusLines(int aStatusCode, const std::string& aReason,
                                                           const std::vector<std::string>& aHeaders) {
  std::vector<std::string> lines;
  lines.push_back("HTTP/1.1 " + std::to_string(aStatusCode) + " " + aReason);
  lines.insert(lines.end(), aHeaders.begin(), aHeaders.end());
  lines.emplace_back();
  return lines;
}

std::vector<std::string> WebSocketSession::HTTPRedirectLines(const std::string& aLocation,
                                                             const std::vector<std::string>& aHeaders,
                                                             const std::string& aSoftware) {
  // The fixed lines come first, then the caller's headers, then Server. aLocation is written as
  // given.
  std::vector<std::string> lines{"HTTP/1.1 302 Moved Temporarily", "Connection: close", "Location: " + aLocation};
  lines.insert(lines.end(), aHeaders.begin(), aHeaders.end());
  if (!aSoftware.empty()) lines.push_back("Server: " + aSoftware);
  lines.emplace_back();
  return lines;
}

// ---- state ----

void WebSocketSession::ReleaseIdleBuffers() {
  // Waiting bytes keep the buffer. Otherwise swapping with a temporary frees its storage, which
  // clear() would keep for reuse, and inPos_ returns to 0 to fit the empty buffer.
  if (inPos_ >= in_.size()) {
    TBytes().swap(in_);
    inPos_ = 0;
  }
  reader_.ReleaseIdleBuffers();
}

}  // namespace qir
