/*
 * Moves WebSocket, Hixie-76, raw TCP and event-stream data between a platform connection and the
 * event methods, and writes HTTP replies to the same peer. DoReadData runs the handshake until the
 * connection is enabled, then loops: FillInput brings bytes into in_, the reader for the transport
 * consumes them through inPos_, and complete messages go to the events. DoWriteData picks a frame
 * form, and WriteLocked sends it under the general lock. The input buffer is used without that
 * lock and belongs to the reading thread. FDoDisconnect marks that closing has begun.
 */
#include "websockets/core/qirWebSocket_Indy.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/net/NetErrors.h"
#include "websockets/core/qirBase_Helpers.h"
#include "websockets/core/qirSocket_LogFile.h"
#include "websockets/core/qirWebSocket_Const.h"

namespace qir {

namespace {

// Holds the connection's general lock for a scope.
class GeneralLock {
 public:
  // The destructor leaves the lock, so an exception in a write cannot keep it held.
  // WriteFrameStream, WriteFrameBytes and WriteLocked nest these scopes on one thread, so the lock
  // has to be re-entrant.
  explicit GeneralLock(TqirSocketConnection_Base& c) : c_(c) { c_.DoEnterCS(); }
  ~GeneralLock() { c_.DoLeaveCS(); }
  // A copy would leave the lock twice for one entry.
  GeneralLock(const GeneralLock&) = delete;
  GeneralLock& operator=(const GeneralLock&) = delete;

 private:
  TqirSocketConnection_Base& c_;
};

// opContinuation does not count, so a continued piece of a message is not compressed on its own.
bool IsDataOpcode(TOpcode op) { return op == TOpcode::opText || op == TOpcode::opBinary; }

size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and add nothing, so the two bytes 0xC3 0xA9
  // count as one character.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && plat::iequals(text.substr(0, prefix.size()), prefix);
}

std::string FrameLogText(TOpcode op, std::string_view payload, bool fragmented) {
  std::string s = fragmented ? "[fragmented] " : "";
  s += "[";
  s += OpcodeLogName(op);
  s += "] ";
  s += payload;
  return s;
}

}  // namespace

// ---- TqirThreadListQueuePings ------------------------------------------------------

void TqirThreadListQueuePings::AddPing(std::string aText) {
  auto ping = std::make_shared<TqirPing>();
  ping->Date = std::chrono::system_clock::now();
  ping->Text = std::move(aText);
  Locked l(*this);
  l->push_back(std::move(ping));
  // Dropping the oldest entry keeps the list bounded when a peer does not answer; a late pong for
  // a dropped ping then finds no match.
  if (l->size() > kqirMaxQueuedPings) l->erase(l->begin());
}

bool TqirThreadListQueuePings::MatchPong(const std::string& aText) {
  Locked l(*this);
  // The search runs from the front, so of several pings with the same text the oldest matches.
  // With A, B and C queued, a pong for B removes A and B and leaves C; an unknown text removes
  // nothing.
  auto it = std::find_if(l->begin(), l->end(), [&](const Item& p) { return p->Text == aText; });
  if (it == l->end()) return false;
  // The peer may answer only the latest of several pings: the older ones
  // are answered with it.
  l->erase(l->begin(), it + 1);
  return true;
}

// ---- TqirWSServerForwardHTTP -------------------------------------------------------

void TqirWSServerForwardHTTP::Clear() {
  Enabled = false;
  NoCache = true;
  Document.clear();
  Host.clear();
  LogFilename.clear();
  Origin.clear();
  QueryParams.clear();
  URL.clear();
  customHeaders_.clear();
}

// URL and Document are joined as they are, so one of them has to bring the slash between them.
std::string TqirWSServerForwardHTTP::GetForwardURL() const {
  std::string s = URL + Document;
  if (!QueryParams.empty()) s += "?" + QueryParams;
  return s;
}

// ---- TqirWSConnection_Base_Indy ----------------------------------------------------

TqirWSConnection_Base_Indy::TqirWSConnection_Base_Indy() : extHook_(Extensions()) {}

TqirWSConnection_Base_Indy::~TqirWSConnection_Base_Indy() = default;

// Returns a copy made under the lock, so the caller can go on using it while another thread sets a
// new value.
std::string TqirWSConnection_Base_Indy::AltSvc() const {
  std::lock_guard l(FieldsLock);
  return FAltSvc;
}

void TqirWSConnection_Base_Indy::SetAltSvc(std::string aValue) {
  std::lock_guard l(FieldsLock);
  FAltSvc = std::move(aValue);
}

bool TqirWSConnection_Base_Indy::IsFrameTransport() const {
  // Loaded once, so the three comparisons judge the same value even if the transport is switched
  // meanwhile.
  const TwsTransport t = Transport.load();
  return t == TwsTransport::trpRFC6455 || t == TwsTransport::trpFlash || t == TwsTransport::trpRFC8441;
}

uint64_t TqirWSConnection_Base_Indy::GetPayloadLength() {
  const wsframe::TqirWSMsg* m = reader_.Current();
  return m ? m->PayLoadLength : 0;
}

// ---- closing ----

void TqirWSConnection_Base_Indy::DoDisconnect(const std::string& aMsg, int32_t aCloseCode) {
  if (FDoDisconnect.load() || (!TransportAssigned() && !Disconnected())) return;
  // Two threads may both pass the test above; the exchange lets only the first go on, so the peer
  // is closed once.
  if (FDoDisconnect.exchange(true)) return;
  // Set before the close frame goes out, so the loop in DoReadData stops taking further messages
  // while the closing is under way.
  SetDisconnected(true);
  if (!aMsg.empty()) SetMsgError(aMsg);
  if (CleanDisconnect) {
    try {
      // A failure here is swallowed, because the peer may be gone already and the disconnect below
      // must still run.
      WriteClose(aCloseCode);
    } catch (...) {
    }
  }
  try {
    DisconnectPeer(false);
  } catch (const plat::SilentError&) {
    // These two exception types are passed on only when RaiseDisconnectExceptions asks for them;
    // other types leave this method in either case.
    if (RaiseDisconnectExceptions) throw;
  } catch (const plat::ClosedSocket&) {
    if (RaiseDisconnectExceptions) throw;
  }
  // Thrown last, so a caller that catches the error finds the closing already carried out.
  if (!aMsg.empty() && RaiseDisconnectExceptions) throw TqirWSException(aMsg);
}

void TqirWSConnection_Base_Indy::Disconnect(int32_t aCloseCode) {
  TqirWSConnection::Disconnect(aCloseCode);
  // With an empty message no error text is stored and no TqirWSException is thrown at the end.
  DoDisconnect({}, aCloseCode);
}

void TqirWSConnection_Base_Indy::WriteClose(int32_t aCloseCode) {
  TqirWSConnection::WriteClose(aCloseCode);
  // Drops input that arrived but was not read, before the close frame is sent; the peer's answer
  // to that frame comes later and can still be read.
  ClearInputBuffer();
  // Other transports have no close frame, so for them the work ends with the base part and the
  // cleared input.
  if (!IsFrameTransport()) return;
  plat::MemoryStream payload(ClosePayload(aCloseCode));
  WriteFrameStream(payload, TOpcode::opClose, false, false);
}

void TqirWSConnection_Base_Indy::Close(int32_t aCloseCode) {
  TqirWSConnection::Close(aCloseCode);
  if (IsFrameTransport()) {
    // The peer's answering close frame ends the connection.
    WriteClose(aCloseCode);
  } else if (Transport.load() == TwsTransport::trpHTTP2) {
    // GOAWAY speaks HTTP/2 error codes, not WebSocket close codes.
    DoHTTP2GoAway(aCloseCode == kqirCloseNormal || aCloseCode == 1001 ? h2erNO_ERROR : h2erINTERNAL_ERROR, {});
  } else {
    // The remaining transports have no closing message to exchange, so the connection is ended at
    // once.
    DoDisconnect({}, aCloseCode);
  }
}

void TqirWSConnection_Base_Indy::DropConnection() {
  if (FDoDisconnect.load() || Disconnected()) {
    SetDisconnected(true);
    return;
  }
  FDoDisconnect = true;
  SetDisconnected(true);
  // Unlike DoDisconnect, no close frame is sent. The argument true makes DisconnectPeer report the
  // end even if the socket is already closed.
  DisconnectPeer(true);
}

// ---- writing ----

void TqirWSConnection_Base_Indy::RaiseWriteError(std::exception_ptr e) {
  // Rethrows the stored exception to sort it by type. A TqirWSException passes unchanged, so its
  // text is not wrapped twice. Handlers are tried in order, so the general std::exception stands
  // last.
  try {
    std::rethrow_exception(e);
  } catch (const TqirWSException&) {
    throw;
  } catch (const plat::SocketError& x) {
    const int code = x.code();
    // With these three codes the connection itself is gone, so it is marked as disconnected; other
    // socket errors are reported without changing that state.
    if (code == ENETRESET || code == ECONNABORTED || code == ECONNRESET) SetDisconnected(true);
    throw TqirWSException(qir::WSMessage(TqirWSMsg::WriteMessageError, x.what()));
  } catch (const plat::SilentError& x) {
    // With RaiseDisconnectExceptions off, this handler and the next return normally, and the
    // writer's caller goes on without an exception.
    if (RaiseDisconnectExceptions) throw TqirWSException(qir::WSMessage(TqirWSMsg::WriteMessageError, x.what()));
  } catch (const plat::ClosedSocket& x) {
    if (RaiseDisconnectExceptions) throw TqirWSException(qir::WSMessage(TqirWSMsg::WriteMessageError, x.what()));
  } catch (const std::exception& x) {
    throw TqirWSException(qir::WSMessage(TqirWSMsg::WriteMessageError, x.what()));
  }
}

void TqirWSConnection_Base_Indy::WriteLocked(std::string_view aBytes) {
  GeneralLock lock(*this);
  try {
    // Everything between open and close happens under one lock, so the bytes of two writers do not
    // mix on the wire.
    WriteBufferOpen();
    WriteBytes(AsBytes(aBytes));
    WriteBufferFlush();
    WriteBufferClose();
  } catch (...) {
    // Saved first, because closing the buffer may throw as well. That second error is dropped and
    // the first one, which names the cause, is reported.
    auto e = std::current_exception();
    try {
      WriteBufferClose();
    } catch (...) {
    }
    RaiseWriteError(e);
  }
}

void TqirWSConnection_Base_Indy::WriteFrameBytes(TOpcode aOpCode, bool aFragmented, bool aRsv1,
                                                 std::string_view aPayload) {
  // frame_ is shared by the writers of this connection, so the lock has to cover building the
  // frame as well as sending it.
  GeneralLock lock(*this);
  BuildFrame(frame_, aOpCode, aFragmented, aRsv1, Masked, aPayload);
  WriteLocked(frame_);
  // Kept for the next frame unless it grew large.
  if (frame_.capacity() > kqirKeepBuffer) std::string().swap(frame_);
}

void TqirWSConnection_Base_Indy::WriteFrameText(const std::string& aText, TOpcode aOpCode, bool aFragmented) {
  if (Extensions().Compression() && IsDataOpcode(aOpCode)) {
    plat::MemoryStream s(aText);
    // The qualified call stays in this class; a plain one would reach the override in
    // TqirWSConnection_Indy and log the same text a second time.
    TqirWSConnection_Base_Indy::WriteFrameStream(s, aOpCode, aFragmented, true);
    return;
  }
  WriteFrameBytes(aOpCode, aFragmented, false, aText);
}

void TqirWSConnection_Base_Indy::WriteFrameStream(plat::MemoryStream& aStream, TOpcode aOpCode, bool aFragmented,
                                                  bool aCompress) {
  aStream.seek(0);
  // Compression and the write under one lock: the deflate context and the
  // order of compressed frames stay those of the wire.
  GeneralLock lock(*this);
  // Only a whole, non-empty data message is compressed. A first piece sent with aFragmented set
  // goes out plain and without RSV1.
  if (aCompress && IsDataOpcode(aOpCode) && !aFragmented && aStream.size() > 0 && Extensions().Compression()) {
    // Works on a copy, so the caller's stream keeps the plain payload, which TqirWSConnection_Indy
    // logs after the write.
    plat::MemoryStream compressed(std::string(aStream.view()));
    try {
      Extensions().WriteStream(compressed);
    } catch (const std::exception& e) {
      throw TqirWSException(qir::WSMessage(TqirWSMsg::InflatingFrameError, e.what()));
    }
    WriteFrameBytes(aOpCode, aFragmented, true, compressed.view());
    return;
  }
  WriteFrameBytes(aOpCode, aFragmented, false, aStream.view());
}

void TqirWSConnection_Base_Indy::WriteFragmentedText(const std::string& aText, TOpcode aOpCode,
                                                     int32_t aFragmentSize, bool aContinuation) {
  plat::MemoryStream s(aText);
  TqirWSConnection_Base_Indy::WriteFragmentedStream(s, aOpCode, aFragmentSize, aContinuation);
}

void TqirWSConnection_Base_Indy::WriteFragmentedStream(plat::MemoryStream& aStream, TOpcode aOpCode,
                                                       int32_t aFragmentSize, bool aContinuation) {
  // Held until the last piece is written, so no frame of another thread lands between the pieces
  // of this message.
  GeneralLock lock(*this);
  std::string_view src = aStream.view();
  std::string compressed;
  bool rsv1 = false;
  // The message is compressed as a whole before it is cut, which is why only its first frame
  // carries RSV1.
  if (!aContinuation && IsDataOpcode(aOpCode) && !src.empty() && Extensions().Compression()) {
    plat::MemoryStream c{std::string(src)};
    try {
      Extensions().WriteStream(c);
    } catch (const std::exception& e) {
      throw TqirWSException(qir::WSMessage(TqirWSMsg::InflatingFrameError, e.what()));
    }
    compressed = c.release();
    // The view has to move to the local string: it outlives this block, while the stream c does
    // not.
    src = compressed;
    rsv1 = true;
  }
  if (src.empty()) return;
  // A size of zero or less means no cutting: the single piece is the whole payload.
  const size_t piece = aFragmentSize > 0 ? static_cast<size_t>(aFragmentSize) : src.size();
  const TOpcode first = aContinuation ? TOpcode::opContinuation : aOpCode;
  if (src.size() <= piece) {
    // One piece is the whole message: it ends it.
    WriteFrameBytes(first, false, rsv1, src);
    return;
  }
  // 10 bytes with size 4 give pieces at 0, 4 and 8 with 4, 4 and 2 bytes; only the piece at 8 is
  // last, since 8 + 4 >= 10. Cuts fall on byte positions, so a UTF-8 character may be spread over
  // two frames.
  for (size_t pos = 0; pos < src.size(); pos += piece) {
    const bool last = pos + piece >= src.size();
    WriteFrameBytes(pos == 0 ? first : TOpcode::opContinuation, !last, pos == 0 && rsv1, src.substr(pos, piece));
  }
}

void TqirWSConnection_Base_Indy::WriteHixie76(const std::string& aText, TOpcode aOpCode) {
  const std::string frame = wsframe::Hixie76Frame(aOpCode, aText);
  if (!frame.empty()) WriteLocked(frame);
}

void TqirWSConnection_Base_Indy::WriteTCPText(const std::string& aText) { WriteLocked(aText); }

void TqirWSConnection_Base_Indy::WriteTCPStream(plat::MemoryStream& aStream) { WriteLocked(aStream.view()); }

void TqirWSConnection_Base_Indy::WriteSSE(const std::string& aText) {
  // Covers the test of sseHeadersSent_ as well as the write, so two threads cannot both send the
  // HTTP headers.
  GeneralLock lock(*this);
  std::string out;
  if (!sseHeadersSent_) {
    out =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/event-stream\r\n"
        "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
        "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\n"
        "Pragma: no-cache\r\n"
        "Connection: close\r\n"
        "\r\n";
  }
  // Text that already begins with one of these event-stream fields is sent as it stands; anything
  // else becomes a data field, so "hello" goes out as "data: hello".
  if (StartsWithNoCase(aText, "data:") || StartsWithNoCase(aText, "retry:") || StartsWithNoCase(aText, "event:") ||
      StartsWithNoCase(aText, "id:")) {
    out += aText;
  } else {
    out += "data: " + aText;
  }
  // A blank line ends the event.
  out += "\r\n\r\n";
  WriteLocked(out);
  // Set only after the write, so if that throws, the next event sends the headers again.
  sseHeadersSent_ = true;
}

void TqirWSConnection_Base_Indy::DoPing(const std::string& aText) {
  TqirWSConnection::DoPing(aText);
  switch (Transport.load()) {
    case TwsTransport::trpRFC6455:
    case TwsTransport::trpFlash:
    case TwsTransport::trpRFC8441: {
      // A ping carries at most 125 bytes; the queued text is what was sent.
      std::string text(CutUTF8(aText, kqirMaxControlPayload));
      // Queued before it is sent; a quick pong could otherwise arrive before its text is in the
      // list and find no match.
      FQueuePingList.AddPing(text);
      WriteFrameText(text, TOpcode::opPing, false);
      break;
    }
    case TwsTransport::trpSSE:
      WriteSSE("event: Ping\ndata: " + aText);
      break;
    case TwsTransport::trpTCP:
      WriteTCPText(aText);
      break;
    case TwsTransport::trpHTTP2:
      WriteHTTP2Ping(aText);
      break;
    default:
      break;
  }
}

void TqirWSConnection_Base_Indy::DoWriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) {
  // Data written before the connection is enabled is dropped without an error.
  if (!Enabled()) return;
  const TwsTransport t = Transport.load();
  // Event streams and raw TCP have no frames, so the fragment size and the streaming step do not
  // apply to them.
  if (t == TwsTransport::trpSSE) return WriteSSE(aText);
  if (t == TwsTransport::trpTCP) return WriteTCPText(aText);
  if (Specification.load() == TwsSpecification::spHixie76) return WriteHixie76(aText, TOpcode::opText);
  // Whether to cut is decided in characters: five two-byte letters are 10 bytes, but with aSize 5
  // they stay in one frame, since 5 < 5 is false.
  const bool cut = aSize > 0 && static_cast<size_t>(aSize) < Utf8Length(aText);
  // stmFirst opens a message with its data opcode, stmContinue keeps it open and stmLast ends it.
  // Nothing here checks that order, so the caller has to keep it.
  switch (aStreaming) {
    case TwsStreaming::stmNone:
      if (cut) return WriteFragmentedText(aText, TOpcode::opText, aSize, false);
      return WriteFrameText(aText, TOpcode::opText, false);
    case TwsStreaming::stmFirst:
      return WriteFrameText(aText, TOpcode::opText, true);
    case TwsStreaming::stmContinue:
      return WriteFrameText(aText, TOpcode::opContinuation, true);
    case TwsStreaming::stmLast:
      return WriteFrameText(aText, TOpcode::opContinuation, false);
    case TwsStreaming::stmContinueAndLast:
      // The last argument turns the first piece into a continuation frame, so opText does not
      // reach the wire here.
      if (cut) return WriteFragmentedText(aText, TOpcode::opText, aSize, true);
      return WriteFrameText(aText, TOpcode::opContinuation, false);
  }
}

void TqirWSConnection_Base_Indy::DoWriteData(plat::MemoryStream& aStream, int32_t aSize, TwsStreaming aStreaming) {
  if (!Enabled()) return;
  if (Transport.load() == TwsTransport::trpTCP) return WriteTCPStream(aStream);
  if (Specification.load() == TwsSpecification::spHixie76) return;  // Hixie-76 carries no binary data
  // For binary data the size is compared in bytes, not in characters as for text.
  const bool cut = aSize > 0 && static_cast<uint64_t>(aSize) < aStream.size();
  switch (aStreaming) {
    case TwsStreaming::stmNone:
      if (cut) return WriteFragmentedStream(aStream, TOpcode::opBinary, aSize, false);
      return WriteFrameStream(aStream, TOpcode::opBinary, false, true);
    case TwsStreaming::stmFirst:
      return WriteFrameStream(aStream, TOpcode::opBinary, true, true);
    case TwsStreaming::stmContinue:
      return WriteFrameStream(aStream, TOpcode::opContinuation, true, true);
    case TwsStreaming::stmLast:
      return WriteFrameStream(aStream, TOpcode::opContinuation, false, true);
    case TwsStreaming::stmContinueAndLast:
      if (cut) return WriteFragmentedStream(aStream, TOpcode::opBinary, aSize, true);
      return WriteFrameStream(aStream, TOpcode::opContinuation, false, true);
  }
}

// ---- reading ----

bool TqirWSConnection_Base_Indy::FillInput() {
  // A request to drop input is only noted in clearIn_ and carried out here, at the next read, so
  // the thread that asks does not touch in_ itself.
  if (clearIn_.exchange(false)) {
    in_.clear();
    inPos_ = 0;
  }
  // Bytes left from the last round are used up first; fetching more at this point would overwrite
  // them.
  if (inPos_ < in_.size()) return true;
  const int waiting = GetInputBufferSize();
  if (waiting <= 0) return false;
  in_.clear();
  inPos_ = 0;
  // Takes at most FReadBufferSize bytes per round. The rest waits with the peer, where
  // HasPendingInput still sees it.
  ReadBytes(in_, std::min(waiting, FReadBufferSize));
  return !in_.empty();
}

void TqirWSConnection_Base_Indy::ReleaseIdleBuffers() {
  // Only a fully consumed buffer is freed; otherwise the unread start of the next frame would be
  // lost.
  if (inPos_ >= in_.size()) {
    TBytes().swap(in_);
    inPos_ = 0;
  }
  reader_.ReleaseIdleBuffers();
  // Never waits for a writer: one may hold the lock until its peer answers,
  // and the answer is for this thread to read.
  if (!TryEnterCS()) return;
  std::string().swap(frame_);
  DoLeaveCS();
}

bool TqirWSConnection_Base_Indy::HasPendingInput() {
  // With a clear pending, the bytes in in_ no longer count, so only input still waiting at the
  // peer matters.
  if (clearIn_.load()) return GetInputBufferSize() > 0;
  return inPos_ < in_.size() || reader_.HasPendingEvent() || GetInputBufferSize() > 0;
}

void TqirWSConnection_Base_Indy::ReadFrameRFC6455(bool aMasked) {
  // The settings are handed over before each read, so a change to them takes effect from the next
  // call on.
  auto& opt = reader_.Options();
  opt.RequireMasked = aMasked;
  opt.ValidateUTF8 = ValidateUTF8;
  opt.FragmentedMessages = FragmentedMessages;
  opt.MaxMessageSize = MaxMessageSize;
  opt.Extensions = &extHook_;
  // The reader may still hold an event from earlier bytes; it is then called even though there is
  // no new input.
  if (!FillInput() && !reader_.HasPendingEvent()) return;
  wsframe::TqirWSReadEvent ev;
  // Advances only by what the reader used; the rest stays in in_ for the next turn of the loop in
  // DoReadData.
  inPos_ += reader_.Read(in_.data() + inPos_, in_.size() - inPos_, ev);
  if (ev.Kind != wsframe::TqirWSReadEvent::None && TransportAssigned()) DoReadFrameComplete(ev);
}

void TqirWSConnection_Base_Indy::DoReadFrameComplete(wsframe::TqirWSReadEvent& aEvent) {
  switch (aEvent.Kind) {
    case wsframe::TqirWSReadEvent::Error:
      DoDisconnect(aEvent.Text, aEvent.Code);
      break;
    case wsframe::TqirWSReadEvent::Drop:
      // Unlike Error, this only marks the connection: no close frame is sent from here and no
      // error text is stored.
      SetDisconnected(true);
      break;
    case wsframe::TqirWSReadEvent::Fragment:
      DoReadFragment(*aEvent.Msg, aEvent.More);
      break;
    case wsframe::TqirWSReadEvent::Message:
      DoReadMessage(*aEvent.Msg, aEvent.Code, aEvent.Text);
      break;
    default:
      break;
  }
}

void TqirWSConnection_Base_Indy::DoReadFragment(wsframe::TqirWSMsg& aMsg, bool aMore) {
  aMsg.Stream().seek(0);
  DoEventFragmented(aMsg.Stream(), aMsg.OpCode, aMore);
}

std::string TqirWSConnection_Base_Indy::DecodeTextPayload(plat::MemoryStream& aStream) {
  if (ValidateUTF8 && !IsValidUTF8(aStream.view())) {
    DoDisconnect(std::string(WSMessageText(TqirWSMsg::InvalidUTF8)), kqirCloseInvalidData);
    return {};
  }
  return std::string(aStream.view());
}

void TqirWSConnection_Base_Indy::DoReadMessage(wsframe::TqirWSMsg& aMsg, int aCloseCode,
                                               const std::string& aCloseReason) {
  plat::MemoryStream& s = aMsg.Stream();
  if (IsDataOpcode(aMsg.OpCode) && aMsg.Compressed) {
    bool fits = true;
    {
      // The lock covers the inflating alone and is released before the events below, so handlers
      // do not run inside this scope.
      GeneralLock lock(*this);
      try {
        // Bounded while inflating: a small payload never becomes a huge message.
        fits = Extensions().ReadStream(s, MaxMessageSize);
      } catch (const std::exception& e) {
        throw TqirWSException(qir::WSMessage(TqirWSMsg::DeflatingFrameError, e.what()));
      }
    }
    // Either inflating stopped at the limit or the result is over it; in both cases the message
    // does not reach an event.
    if (!fits || s.size() > MaxMessageSize) {
      DoDisconnect(std::string(kqirMessageTooBigError), kqirCloseTooBig);
      return;
    }
  }
  s.seek(0);
  LogReadFrame(aMsg.OpCode, s);
  // The log hook may have moved the position, so the stream is rewound again for whoever reads it
  // next.
  s.seek(0);
  switch (aMsg.OpCode) {
    case TOpcode::opText: {
      std::string text;
      if (aMsg.Compressed) {
        // Uncompressed text was checked by the reader already.
        const bool was = Disconnected();
        text = DecodeTextPayload(s);
        // DecodeTextPayload returns empty text for bad UTF-8 and starts closing. Comparing the
        // state before and after tells that from a valid empty message.
        if (!was && Disconnected()) return;
      } else {
        text.assign(s.view());
      }
      SetMsgReceived(text);
      DoEventMessage(text);
      break;
    }
    case TOpcode::opBinary:
      SetMsgBinaryReceived(std::string(s.view()));
      s.seek(0);
      DoEventBinary(s);
      break;
    case TOpcode::opClose:
      // Code and reason are stored before the disconnect, so they are already there for whatever
      // runs during it.
      CloseCode = aCloseCode;
      SetCloseReason(aCloseReason);
      // With CleanDisconnect on, this answers the peer's close with the normal code, whatever code
      // the peer sent.
      DoDisconnect({}, kqirCloseNormal);
      break;
    case TOpcode::opPing:
      // The pong echoes the ping's payload.
      WriteFrameStream(s, TOpcode::opPong, false, false);
      break;
    case TOpcode::opPong: {
      // Updated by any pong, also one that matches no queued ping, since it shows that the peer is
      // alive.
      SetLastPong(std::chrono::system_clock::now());
      std::string text(s.view());
      // Unsolicited pongs are allowed and ignored.
      if (FQueuePingList.MatchPong(text)) SetPong(std::move(text));
      break;
    }
    default:
      break;
  }
}

void TqirWSConnection_Base_Indy::ReadFrameHixie76() {
  if (!FillInput()) return;
  hixie_.SetMaxMessage(MaxMessageSize);
  wsframe::TqirHixie76Event ev;
  inPos_ += hixie_.Read(in_.data() + inPos_, in_.size() - inPos_, ev);
  switch (ev.Kind) {
    case wsframe::TqirHixie76Event::Message:
      SetMsgReceived(ev.Text);
      DoEventMessage(ev.Text);
      break;
    case wsframe::TqirHixie76Event::Close:
      // Answers the peer's close with a close frame of its own; the connection is not disconnected
      // at this point.
      WriteHixie76({}, TOpcode::opClose);
      break;
    case wsframe::TqirHixie76Event::Error:
      DoDisconnect(ev.Text, ev.Code);
      break;
    default:
      break;
  }
}

void TqirWSConnection_Base_Indy::ReadTCPData() {
  if (!FillInput()) return;
  // Created with the first data, so marker and scan mode are those set by then. Later changes to
  // them do not reach the cutter, while the size limit is passed on with each call.
  if (!cutter_) {
    const auto marker = TCPEndOfFrame();
    cutter_ = std::make_unique<wsframe::TqirTCPFrameCutter>(TCPEndOfFrameScanBuffer.load(),
                                                             std::string(marker.begin(), marker.end()), MaxMessageSize);
  }
  cutter_->SetMaxMessage(MaxMessageSize);
  const std::string_view bytes(reinterpret_cast<const char*>(in_.data()) + inPos_, in_.size() - inPos_);
  // All bytes count as consumed, because the cutter gets the whole rest. The view still points
  // into in_, which must therefore stay unchanged until Feed returns.
  inPos_ = in_.size();
  if (!cutter_->Feed(bytes)) {
    DoDisconnect(std::string(kqirMessageTooBigError), kqirCloseTooBig);
    return;
  }
  // One read may complete several messages or none, so the loop runs until the cutter has no whole
  // message left.
  for (std::string message; cutter_->Next(message);) {
    // Has to come before the move in the next line, which takes the text out of message.
    plat::MemoryStream s(message);
    SetMsgBinaryReceived(std::move(message));
    DoEventBinary(s);
    // A moved-from string has unspecified content, so it is emptied before the cutter fills it
    // again.
    message.clear();
  }
}

void TqirWSConnection_Base_Indy::DiscardInput() {
  in_.clear();
  inPos_ = 0;
  const int waiting = GetInputBufferSize();
  // The bytes are read only to be thrown away; left with the peer, they would keep HasPendingInput
  // true and DoReadData would loop over them.
  if (waiting > 0) ReadBytes(in_, waiting);
  in_.clear();
}

// ---- TqirWSConnection_Indy ---------------------------------------------------------

TqirWSConnection_Indy::~TqirWSConnection_Indy() { FTCPConnection.store(nullptr); }

void TqirWSConnection_Indy::SetTCPConnection(std::shared_ptr<plat::Connection> aConnection) {
  // The addresses are kept as copies, so GetIP and the port methods still answer after the
  // connection is gone; a null pointer leaves the last ones in place.
  if (aConnection) {
    std::lock_guard l(FieldsLock);
    peer_ = aConnection->peer();
    local_ = aConnection->local();
    haveAddress_ = true;
  }
  // Stored after the addresses, so a thread that sees the new connection finds them already set.
  FTCPConnection.store(std::move(aConnection));
}

int TqirWSConnection_Indy::GetInputBufferSize() {
  // The local pointer keeps the connection alive for this call, even if another thread replaces
  // the member meanwhile. The other methods here use the same pattern.
  auto c = TCPConnection();
  if (!c) return 0;
  // Capped before the cast; a larger size could turn negative, and FillInput would take it for no
  // data.
  return static_cast<int>(std::min<size_t>(c->input_size(), INT_MAX));
}

void TqirWSConnection_Indy::ReadBytes(TBytes& aBytes, int aCount) {
  auto c = TCPConnection();
  if (!c || aCount <= 0) return;
  // Limited to what has arrived, so the call does not ask for bytes that are still on their way.
  const size_t n = std::min<size_t>(static_cast<size_t>(aCount), c->input_size());
  if (n == 0) return;
  c->read_bytes(aBytes, n);
  RecBytes += static_cast<int64_t>(n);
}

void TqirWSConnection_Indy::WriteBytes(ByteSpan aBytes) {
  auto c = TCPConnection();
  if (!c) return;
  c->write(aBytes);
  // Counted after the write, so one that throws adds nothing.
  SendBytes += static_cast<int64_t>(aBytes.size());
}

void TqirWSConnection_Indy::WriteLn(const std::string& aText) {
  auto c = TCPConnection();
  if (!c) return;
  c->write_line(aText);
  // The two extra bytes are the line end.
  SendBytes += static_cast<int64_t>(aText.size() + 2);
}

void TqirWSConnection_Indy::WriteBufferOpen() {
  // Turns the log's SentData off, and WriteBufferClose turns it on again, so each open needs its
  // close even after an error.
  DoBeforeWriteFrame();
  if (auto c = TCPConnection()) c->write_buffer_open();
}

void TqirWSConnection_Indy::WriteBufferFlush() {
  if (auto c = TCPConnection()) c->write_buffer_flush();
}

void TqirWSConnection_Indy::WriteBufferClose() {
  try {
    if (auto c = TCPConnection()) c->write_buffer_close();
  } catch (...) {
    // Repeated on the failing path, because SentData would otherwise stay false after an error.
    DoAfterWriteFrame();
    throw;
  }
  DoAfterWriteFrame();
}

void TqirWSConnection_Indy::ClearInputBuffer() {
  // There are two buffers to empty: the peer's own, cleared at once, and in_, for which only a
  // request is left.
  if (auto c = TCPConnection()) c->clear_input();
  RequestInputClear();
}

void TqirWSConnection_Indy::DisconnectPeer(bool aCallOnDisconnectIfClosed) {
  auto c = TCPConnection();
  if (!c) return;
  try {
    SetDisconnected(true);
    // Unsent output and unread input are dropped first, so nothing left over is handled during the
    // disconnect.
    c->write_buffer_clear();
    c->clear_input();
    RequestInputClear();
    // If the caller asked for a report and the socket is already closed, there is nothing to
    // disconnect; the status is then announced directly.
    if (!aCallOnDisconnectIfClosed || c->open()) {
      c->disconnect(false);
    } else {
      c->notify_status(plat::ConnectionStatus::Disconnected);
    }
  } catch (const plat::SilentError&) {
    if (RaiseDisconnectExceptions) throw;
  } catch (const plat::ClosedSocket&) {
    if (RaiseDisconnectExceptions) throw;
  }
}

bool TqirWSConnection_Indy::GetActive() {
  // A check that throws counts as not active, so callers need no handler of their own.
  try {
    auto c = TCPConnection();
    return c && c->connected();
  } catch (...) {
    return false;
  }
}

std::string TqirWSConnection_Indy::GetIP() {
  std::lock_guard l(FieldsLock);
  return peer_.ip;
}

std::string TqirWSConnection_Indy::GetLocalIP() {
  std::lock_guard l(FieldsLock);
  return local_.ip;
}

int TqirWSConnection_Indy::GetPort() {
  std::lock_guard l(FieldsLock);
  return peer_.port;
}

int TqirWSConnection_Indy::GetLocalPort() {
  std::lock_guard l(FieldsLock);
  return local_.port;
}

TwsIPVersion TqirWSConnection_Indy::GetIPVersion() {
  std::lock_guard l(FieldsLock);
  return peer_.version == plat::IpVersion::V6 ? TwsIPVersion::ipV6 : TwsIPVersion::ipV4;
}

void TqirWSConnection_Indy::DoReadData(bool aMasked) {
  SetLastMsgRcv(std::chrono::system_clock::now());
  // Until the handshake has enabled the connection, input belongs to it; frames are read from a
  // later call on.
  if (!Enabled()) {
    DoHandshake();
    ResetHixie76();
    return;
  }
  auto c = TCPConnection();
  // Tested again each round, because an event handler may have disconnected or set MustDisconnect.
  while (c && IsReadable() && HasPendingInput() && !Disconnected() && !MustDisconnect) {
    switch (Transport.load()) {
      case TwsTransport::trpTCP:
        ReadTCPData();
        break;
      case TwsTransport::trpRFC8441:
        DiscardInput();
        break;
      case TwsTransport::trpHTTP2:
        DoHTTP2ReadBytes();
        break;
      default:
        if (Specification.load() == TwsSpecification::spHixie76) {
          ReadFrameHixie76();
        } else {
          ReadFrameRFC6455(aMasked);
        }
        break;
    }
    // Comes before the wait below, so a connection that has ended does not spend ReadTimeOut
    // waiting for data.
    if (Disconnected() || MustDisconnect || !TransportAssigned()) break;
    // Waiting here for more data keeps a busy connection inside the loop; when none comes, the
    // call ends.
    if (!HasPendingInput() && !c->check_for_data(ReadTimeOut)) break;
  }
  DoAfterReadData();
}

void TqirWSConnection_Indy::DoAfterReadData() {
  if (Transport.load() == TwsTransport::trpHTTP2) SendPendingPushPromises();
}

// ---- writes with their log lines ----

void TqirWSConnection_Indy::WriteFrameText(const std::string& aText, TOpcode aOpCode, bool aFragmented) {
  // Writes first and logs afterwards, so a frame whose write throws is not logged. The other three
  // overrides keep the same order.
  TqirWSConnection_Base_Indy::WriteFrameText(aText, aOpCode, aFragmented);
  LogWriteText(aText, aOpCode, false);
}

void TqirWSConnection_Indy::WriteFrameStream(plat::MemoryStream& aStream, TOpcode aOpCode, bool aFragmented,
                                             bool aCompress) {
  TqirWSConnection_Base_Indy::WriteFrameStream(aStream, aOpCode, aFragmented, aCompress);
  LogWriteStream(aStream, aOpCode, false);
}

void TqirWSConnection_Indy::WriteFragmentedText(const std::string& aText, TOpcode aOpCode, int32_t aFragmentSize,
                                                bool aContinuation) {
  TqirWSConnection_Base_Indy::WriteFragmentedText(aText, aOpCode, aFragmentSize, aContinuation);
  LogWriteText(aText, aOpCode, false);
}

void TqirWSConnection_Indy::WriteFragmentedStream(plat::MemoryStream& aStream, TOpcode aOpCode,
                                                  int32_t aFragmentSize, bool aContinuation) {
  TqirWSConnection_Base_Indy::WriteFragmentedStream(aStream, aOpCode, aFragmentSize, aContinuation);
  LogWriteStream(aStream, aOpCode, false);
}

// ---- HTTP replies ----

void TqirWSConnection_Indy::WriteHTTPLines(const std::vector<std::string>& aLines, std::string_view aBody) {
  auto c = TCPConnection();
  if (!c) return;
  // The same lock as for frames, so a reply and a frame from another thread do not mix.
  GeneralLock lock(*this);
  c->write_buffer_open();
  try {
    size_t n = 0;
    for (const auto& line : aLines) {
      c->write_line(line);
      n += line.size() + 2;
    }
    if (!aBody.empty()) c->write(aBody);
    c->write_buffer_flush();
    c->write_buffer_close();
    // Added only after flush and close have succeeded; n already includes two bytes of line end
    // per line.
    SendBytes += static_cast<int64_t>(n + aBody.size());
  } catch (...) {
    // The buffer is closed after an error too. A failure of that close is dropped, and the throw
    // below passes on the first exception.
    try {
      c->write_buffer_close();
    } catch (...) {
    }
    throw;
  }
}

void TqirWSConnection_Indy::WriteHTTPResponse(const std::string& aText, const std::string& aContentType,
                                              int aStreamIdentifier, const std::vector<std::string>& aHeaders,
                                              int aStatusCode) {
  WriteHTTPResponse(std::make_unique<TqirStringStream>(aText), aContentType, aStreamIdentifier, aHeaders,
                    aStatusCode);
}

void TqirWSConnection_Indy::WriteHTTPResponse(std::unique_ptr<plat::MemoryStream> aStream,
                                              const std::string& aContentType, int aStreamIdentifier,
                                              const std::vector<std::string>& aHeaders, int aStatusCode) {
  // A missing stream becomes an empty one, so the reply consists of its header lines alone.
  if (!aStream) aStream = std::make_unique<plat::MemoryStream>();
  if (Transport.load() == TwsTransport::trpHTTP2) {
    WriteHTTP2ResponseStream(*aStream, aContentType, aStreamIdentifier, aHeaders, aStatusCode);
    return;
  }
  std::vector<std::string> lines;
  lines.push_back("HTTP/1.1 " + std::to_string(aStatusCode) + " OK");
  lines.push_back("Cache-Control: no-cache");
  lines.push_back("Content-Type: " + aContentType);
  // The text is added as a complete header line, so it must bring its own field name; an empty one
  // is left out.
  if (std::string alt = AltSvc(); !alt.empty()) lines.push_back(alt);
  lines.insert(lines.end(), aHeaders.begin(), aHeaders.end());
  if (std::string sw = Software(); !sw.empty()) lines.push_back("Server: " + sw);
  // The empty line ends the header block, so it has to stay last; the body follows it directly.
  lines.emplace_back();
  WriteHTTPLines(lines, aStream->view());
}

void TqirWSConnection_Indy::WriteHTTPStatus(int aStatusCode, const std::string& aReason, int aStreamIdentifier,
                                            const std::vector<std::string>& aHeaders) {
  if (Transport.load() == TwsTransport::trpHTTP2) {
    WriteHTTP2Status(aStatusCode, aReason, aStreamIdentifier, aHeaders);
    return;
  }
  std::vector<std::string> lines;
  lines.push_back("HTTP/1.1 " + std::to_string(aStatusCode) + " " + aReason);
  lines.insert(lines.end(), aHeaders.begin(), aHeaders.end());
  lines.emplace_back();
  WriteHTTPLines(lines, {});
}

void TqirWSConnection_Indy::WriteHTTPRedirect(const std::string& aLocation, const std::vector<std::string>& aHeaders) {
  if (Transport.load() == TwsTransport::trpHTTP2) {
    WriteHTTP2Redirect(aLocation, aHeaders, 0);
    return;
  }
  std::vector<std::string> lines{"HTTP/1.1 302 Moved Temporarily", "Connection: close", "Location: " + aLocation};
  lines.insert(lines.end(), aHeaders.begin(), aHeaders.end());
  if (std::string sw = Software(); !sw.empty()) lines.push_back("Server: " + sw);
  lines.emplace_back();
  WriteHTTPLines(lines, {});
}

// ---- log hooks ----

TqirWSIdLogFileClient* TqirWSConnection_Indy::ClientLog() const {
  auto c = TCPConnection();
  if (!c) return nullptr;
  auto* log = dynamic_cast<TqirWSIdLogFileClient*>(c->intercept().get());
  // Gives null unless the interceptor is a client log with UnMaskFrames on, so the write hooks
  // need only this one test.
  return log && log->UnMaskFrames ? log : nullptr;
}

void TqirWSConnection_Indy::DoBeforeWriteFrame() {
  if (auto* log = ClientLog()) log->SentData = false;
}

void TqirWSConnection_Indy::DoAfterWriteFrame() {
  if (auto* log = ClientLog()) log->SentData = true;
}

void TqirWSConnection_Indy::LogReadFrame(TOpcode aOpCode, plat::MemoryStream& aStream) {
  auto c = TCPConnection();
  if (!c) return;
  // Received frames are logged through the server's log and sent ones through the client's,
  // because client-to-server frames are the masked ones.
  auto* log = dynamic_cast<TqirWSIdLogFileServerConnection*>(c->intercept().get());
  if (log && log->UnMaskFrames) log->LogRecvDecodedString(FrameLogText(aOpCode, aStream.view(), false));
}

void TqirWSConnection_Indy::LogWriteText(const std::string& aText, TOpcode aOpCode, bool aFragmented) {
  if (auto* log = ClientLog()) log->LogSendDecodedString(FrameLogText(aOpCode, aText, aFragmented));
}

void TqirWSConnection_Indy::LogWriteStream(plat::MemoryStream& aStream, TOpcode aOpCode, bool aFragmented) {
  if (auto* log = ClientLog()) log->LogSendDecodedString(FrameLogText(aOpCode, aStream.view(), aFragmented));
}

}  // namespace qir
