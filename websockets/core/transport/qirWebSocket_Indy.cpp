/*
 * Runs WebSocket connections over a platform transport: it turns messages into frames, raw TCP
 * data, server-sent events or HTTP replies, and turns received bytes into application events.
 * DoReadData picks a reader by transport and specification; the session parses the bytes, and
 * DoSessionEvent delivers messages, answers pings or ends the connection. Writers share frame_ and
 * the compression state under the general lock, which is taken again in nested calls and so must
 * be recursive. Closing runs through closeWritten_, which lets one close frame out, and
 * FDoDisconnect, which lets one caller tear the transport down.
 */
#include "websockets/core/transport/qirWebSocket_Indy.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "platform/net/NetErrors.h"
#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/base/qirSocket_LogFile.h"
#include "websockets/core/protocol/qirWebSocket_Const.h"

namespace qir {

namespace {

// Continuation frames do not count, so a later piece of a fragmented message is not taken for a
// whole one.
bool IsDataOpcode(TOpcode op) { return op == TOpcode::opText || op == TOpcode::opBinary; }

// Counts characters by skipping continuation bytes, those of the form 10xxxxxx. The bytes 61 C3 A9
// give 2, since A9 is skipped.
size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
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

// ---- TqirWSServerForwardHTTP -------------------------------------------------------

void TqirWSServerForwardHTTP::Clear() {
  Enabled = false;
  // Resets to true, unlike Enabled above.
  NoCache = true;
  Document.clear();
  Host.clear();
  LogFilename.clear();
  Origin.clear();
  QueryParams.clear();
  URL.clear();
  customHeaders_.clear();
}

std::string TqirWSServerForwardHTTP::GetForwardURL() const {
  std::string s = URL + Document;
  // URL and Document are joined without adding a slash. With URL base, Document /a and QueryParams
  // x=1 the result is base/a?x=1; without parameters no question mark is added.
  if (!QueryParams.empty()) s += "?" + QueryParams;
  return s;
}

// ---- TqirWSConnection_Base_Indy ----------------------------------------------------

TqirWSConnection_Base_Indy::TqirWSConnection_Base_Indy() : extHook_(Extensions()) {
  // The session keeps a pointer to extHook_ and callbacks that capture this, so the options are
  // tied to this object's address.
  auto& o = session_.Options();
  o.Extensions = &extHook_;
  o.Inflate = [this](plat::MemoryStream& aStream, uint64_t aLimit, const std::function<bool(uint64_t)>& aGrow) {
    // The frame readers here do not hold the general lock when they call the session, so inflating
    // takes it to keep writers away from the extension state.
    GeneralLock lock(*this);
    return Extensions().ReadStream(aStream, aLimit, aGrow);
  };
  // Writers hold the general lock while they compress.
  o.Deflate = [this](std::string_view aMessage, std::string& aOut) { Extensions().Deflate(aMessage, aOut); };
}

TqirWSConnection_Base_Indy::~TqirWSConnection_Base_Indy() = default;

std::string TqirWSConnection_Base_Indy::AltSvc() const {
  std::lock_guard l(FieldsLock);
  return FAltSvc;
}

void TqirWSConnection_Base_Indy::SetAltSvc(std::string aValue) {
  std::lock_guard l(FieldsLock);
  FAltSvc = std::move(aValue);
}

// HTTP/2 itself is not a frame transport here, while a WebSocket carried over HTTP/2 by RFC 8441
// is.
bool TqirWSConnection_Base_Indy::IsFrameTransport() const {
  const TwsTransport t = Transport.load();
  return t == TwsTransport::trpRFC6455 || t == TwsTransport::trpFlash || t == TwsTransport::trpRFC8441;
}

uint64_t TqirWSConnection_Base_Indy::GetPayloadLength() {
  const wsframe::TqirWSMsg* m = session_.Reader().Current();
  return m ? m->PayLoadLength : 0;
}

// ---- closing ----

void TqirWSConnection_Base_Indy::DoDisconnect(const std::string& aMsg, int32_t aCloseCode) {
  // The exchange stands last so that a call made with no transport, on a connection not yet marked
  // disconnected, does not use up the flag. Of several concurrent callers, the one that flips it
  // goes on; the others drop the pending close frame and return.
  if (FDoDisconnect.load() || (!TransportAssigned() && !Disconnected()) || FDoDisconnect.exchange(true)) {
    closeOut_.clear();
    return;
  }
  SetDisconnected(true);
  if (!aMsg.empty()) SetMsgError(aMsg);
  if (CleanDisconnect) {
    try {
      // An empty closeOut_ means that the session has prepared no close frame, so this side writes
      // its own. Otherwise the prepared bytes go out as they are, without passing through the
      // closeWritten_ check.
      if (closeOut_.empty()) {
        WriteClose(aCloseCode);
      } else {
        // The session's close frame (the answer to the peer's close, or the
        // close of a protocol error).
        TqirWSConnection::WriteClose(aCloseCode);
        ClearInputBuffer();
        std::string frame;
        frame.swap(closeOut_);
        if (IsFrameTransport()) {
          WriteLocked(frame);
          plat::MemoryStream payload(ClosePayload(aCloseCode));
          LogWriteStream(payload, TOpcode::opClose, false);
        }
      }
    } catch (...) {
    }
  }
  // Cleared again here, because a base call that throws above would leave the frame behind.
  closeOut_.clear();
  // Silent and closed-socket errors are expected while tearing down and pass on only if
  // RaiseDisconnectExceptions asks for them. Other exceptions leave this method either way.
  try {
    DisconnectPeer(false);
  } catch (const plat::SilentError&) {
    if (RaiseDisconnectExceptions) throw;
  } catch (const plat::ClosedSocket&) {
    if (RaiseDisconnectExceptions) throw;
  }
  // Thrown last, so the transport has already been taken down when the caller sees the error.
  if (!aMsg.empty() && RaiseDisconnectExceptions) throw TqirWSException(aMsg);
}

void TqirWSConnection_Base_Indy::Disconnect(int32_t aCloseCode) {
  TqirWSConnection::Disconnect(aCloseCode);
  DoDisconnect({}, aCloseCode);
}

void TqirWSConnection_Base_Indy::WriteClose(int32_t aCloseCode) {
  TqirWSConnection::WriteClose(aCloseCode);
  ClearInputBuffer();
  // One close frame per connection.
  if (!IsFrameTransport() || closeWritten_.exchange(true)) return;
  // Set before the frame is written, so time spent in a slow write counts against the wait for the
  // answer.
  closeAnswerDue_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kqirCloseAnswerWaitMs);
  plat::MemoryStream payload(ClosePayload(aCloseCode));
  WriteFrameStream(payload, TOpcode::opClose, false, false);
}

// True from the moment our close frame is claimed until DoDisconnect or DropConnection starts.
// DoReadData uses it to keep reading a connection that is already marked disconnected.
bool TqirWSConnection_Base_Indy::AwaitingCloseAnswer() const {
  return closeWritten_.load() && !FDoDisconnect.load() && !MustDisconnect;
}

// Goes negative once the deadline has passed.
std::chrono::steady_clock::duration TqirWSConnection_Base_Indy::CloseAnswerTimeLeft() const {
  return closeAnswerDue_.load() - std::chrono::steady_clock::now();
}

// The three kinds of transport end differently. HTTP/2 sends GOAWAY and returns without
// DoDisconnect, mapping kqirCloseNormal and 1001 to NO_ERROR and other codes to INTERNAL_ERROR.
// Frame transports send a close frame and wait for the reading side to see the answer. The rest
// disconnect at once.
void TqirWSConnection_Base_Indy::Close(int32_t aCloseCode) {
  if (!IsFrameTransport() && Transport.load() == TwsTransport::trpHTTP2) {
    // GOAWAY speaks HTTP/2 error codes, not WebSocket close codes. It is
    // written before the connection counts as closed: the reading thread
    // drops a closed connection at once.
    DoHTTP2GoAway(aCloseCode == kqirCloseNormal || aCloseCode == 1001 ? h2erNO_ERROR : h2erINTERNAL_ERROR, {});
    TqirWSConnection::Close(aCloseCode);
    return;
  }
  TqirWSConnection::Close(aCloseCode);
  if (IsFrameTransport()) {
    // The peer's answering close frame ends the connection.
    WriteClose(aCloseCode);
  } else {
    DoDisconnect({}, aCloseCode);
  }
}

void TqirWSConnection_Base_Indy::DropConnection() {
  if (FDoDisconnect.load() || Disconnected()) {
    SetDisconnected(true);
    return;
  }
  // Claims the teardown without writing a close frame; a later DoDisconnect finds the flag set and
  // returns.
  FDoDisconnect = true;
  SetDisconnected(true);
  // Passing true makes a socket that is already closed still raise the transport's status event.
  DisconnectPeer(true);
}

// ---- writing ----

void TqirWSConnection_Base_Indy::RaiseWriteError(std::exception_ptr e) {
  // Rethrown so that the handlers below can sort the error by type. Silent and closed-socket
  // errors may be swallowed, so this method can return normally and callers must not count the
  // bytes as sent after it. An error that is already a TqirWSException passes unchanged and is not
  // wrapped twice.
  try {
    std::rethrow_exception(e);
  } catch (const TqirWSException&) {
    throw;
  } catch (const plat::SocketError& x) {
    const int code = x.code();
    // These codes mean that the connection itself is gone, so it is marked disconnected before the
    // error goes up.
    if (code == ENETRESET || code == ECONNABORTED || code == ECONNRESET) SetDisconnected(true);
    throw TqirWSException(qir::WSMessage(TqirWSMsg::WriteMessageError, x.what()));
  } catch (const plat::SilentError& x) {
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
    // The four steps belong together: the buffer opened here has to be closed on the failure path
    // too, or later writes would be held back in it.
    WriteBufferOpen();
    WriteBytes(AsBytes(aBytes));
    WriteBufferFlush();
    WriteBufferClose();
  } catch (...) {
    // Captured before the clean-up, whose own failure is ignored, so the caller hears about the
    // first error.
    auto e = std::current_exception();
    try {
      WriteBufferClose();
    } catch (...) {
    }
    RaiseWriteError(e);
  }
}

void TqirWSConnection_Base_Indy::WriteLockedParts(std::string_view aHead, std::string_view aBody) {
  // With no body the head goes out directly. WriteFrameBytes passes a view of frame_ itself this
  // way, so frame_ must not be rebuilt from it.
  if (aBody.empty()) return WriteLocked(aHead);
  GeneralLock lock(*this);
  frame_.assign(aHead).append(aBody);
  WriteLocked(frame_);
  // Swapping with an empty string gives the memory back, which clear() would not do.
  if (frame_.capacity() > kqirKeepBuffer) std::string().swap(frame_);
}

void TqirWSConnection_Base_Indy::WriteFrameBytes(TOpcode aOpCode, bool aFragmented, bool aRsv1,
                                                 std::string_view aPayload) {
  GeneralLock lock(*this);
  // Masking changes the payload's bytes, so a masked frame cannot send the caller's buffer. An
  // oversized control payload is left to EncodeFrame as well.
  if (!Masked && !(IsControlOpcode(aOpCode) && aPayload.size() > kqirMaxControlPayload)) {
    // Unmasked: the header and the caller's payload go out as they are.
    uint8_t header[kqirMaxFrameHeader];
    const size_t h =
        EncodeFrameHeader(GetFrameFirstByte(aOpCode, aFragmented, aRsv1), aPayload.size(), false, {}, header);
    WriteLockedParts({reinterpret_cast<const char*>(header), h}, aPayload);
    return;
  }
  WebSocketSession::EncodeFrame(frame_, aOpCode, aFragmented, aRsv1, Masked, aPayload);
  WriteLockedParts(frame_, {});
  // Kept for the next frame unless it grew large.
  if (frame_.capacity() > kqirKeepBuffer) std::string().swap(frame_);
}

// Text is offered for compression each time; CompressMessage decides whether it takes place.
void TqirWSConnection_Base_Indy::WriteFrameText(const std::string& aText, TOpcode aOpCode, bool aFragmented) {
  WriteFramePayload(aText, aOpCode, aFragmented, true);
}

void TqirWSConnection_Base_Indy::WriteFrameStream(plat::MemoryStream& aStream, TOpcode aOpCode, bool aFragmented,
                                                  bool aCompress) {
  aStream.seek(0);
  WriteFramePayload(aStream.view(), aOpCode, aFragmented, aCompress);
}

void TqirWSConnection_Base_Indy::WriteFramePayload(std::string_view aPayload, TOpcode aOpCode, bool aFragmented,
                                                   bool aCompress) {
  // Compression and the write under one lock: the deflate context and the
  // order of compressed frames stay those of the wire. The message is
  // compressed from where it is, not from a copy.
  GeneralLock lock(*this);
  std::string compressed;
  // True means that compressed holds the payload to send, and RSV1 tells the peer to inflate it.
  // On false the original bytes go out with RSV1 clear.
  if (session_.CompressMessage(aPayload, aOpCode, aFragmented, aCompress, compressed)) {
    WriteFrameBytes(aOpCode, aFragmented, true, compressed);
    return;
  }
  WriteFrameBytes(aOpCode, aFragmented, false, aPayload);
}

void TqirWSConnection_Base_Indy::WriteFragmentedText(const std::string& aText, TOpcode aOpCode, int32_t aFragmentSize,
                                                     bool aContinuation) {
  plat::MemoryStream s(aText);
  // Names the base method explicitly, because a virtual call would reach the override that logs,
  // and the text would be logged twice.
  TqirWSConnection_Base_Indy::WriteFragmentedStream(s, aOpCode, aFragmentSize, aContinuation);
}

void TqirWSConnection_Base_Indy::WriteFragmentedStream(plat::MemoryStream& aStream, TOpcode aOpCode,
                                                       int32_t aFragmentSize, bool aContinuation) {
  // Every piece in one transport write: no other writer's frame comes
  // between them, also one that takes no lock (see WriteWholeFrame).
  GeneralLock lock(*this);
  // Collects the finished pieces, as frame_ is overwritten by each one. Text cut into three pieces
  // therefore leaves as one block of three frames.
  std::string frames;
  session_.CutFragments(aStream.view(), aOpCode, aFragmentSize, aContinuation,
                        [this, &frames](TOpcode aOp, bool aFragmented, bool aRsv1, std::string_view aPiece) {
                          WebSocketSession::EncodeFrame(frame_, aOp, aFragmented, aRsv1, Masked, aPiece);
                          frames += frame_;
                        });
  if (frame_.capacity() > kqirKeepBuffer) std::string().swap(frame_);
  // When the session hands out no piece, nothing is written.
  if (!frames.empty()) WriteLockedParts(frames, {});
}

void TqirWSConnection_Base_Indy::WriteHixie76(const std::string& aText, TOpcode aOpCode) {
  const std::string frame = WebSocketSession::EncodeHixie76(aOpCode, aText);
  // An empty result means there is no frame to send for this opcode and text.
  if (!frame.empty()) WriteLocked(frame);
}

void TqirWSConnection_Base_Indy::WriteTCPText(const std::string& aText) { WriteLocked(aText); }

void TqirWSConnection_Base_Indy::WriteTCPStream(plat::MemoryStream& aStream) { WriteLocked(aStream.view()); }

void TqirWSConnection_Base_Indy::WriteSSE(const std::string& aText) {
  GeneralLock lock(*this);
  // The headers are asked for until one write has returned. The flag is set afterwards, so an
  // event whose write throws leaves them due for the next one, and the lock keeps two first events
  // from both carrying them.
  WriteLocked(WebSocketSession::EncodeSSE(aText, !sseHeadersSent_));
  sseHeadersSent_ = true;
}

void TqirWSConnection_Base_Indy::DoPing(const std::string& aText) {
  TqirWSConnection::DoPing(aText);
  switch (Transport.load()) {
    case TwsTransport::trpRFC6455:
    case TwsTransport::trpFlash:
    case TwsTransport::trpRFC8441:
      // The ping carries the text QueuePing returns, which may differ from aText. A pong that the
      // session reports as Matched later hands its text to SetPong.
      WriteFrameText(session_.QueuePing(aText), TOpcode::opPing, false);
      break;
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
  // Once our close frame is out no more data may follow it, so the message is dropped without an
  // error.
  if (!Enabled() || closeWritten_.load()) return;
  const TwsTransport t = Transport.load();
  // Server-sent events, raw TCP and Hixie-76 send the text whole; aSize and aStreaming have no
  // effect on them.
  if (t == TwsTransport::trpSSE) return WriteSSE(aText);
  if (t == TwsTransport::trpTCP) return WriteTCPText(aText);
  if (Specification.load() == TwsSpecification::spHixie76) return WriteHixie76(aText, TOpcode::opText);
  // aSize counts characters here, not bytes. Three two-byte characters make 6 bytes but length 3,
  // so a size of 3 does not cut and a size of 2 does; zero or a negative size turns cutting off.
  const bool cut = aSize > 0 && static_cast<size_t>(aSize) < Utf8Length(aText);
  // A message sent in three steps becomes a text frame without FIN, a continuation without FIN,
  // and a continuation with FIN. The application has to keep that order, as nothing is checked
  // here.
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
      if (cut) return WriteFragmentedText(aText, TOpcode::opText, aSize, true);
      return WriteFrameText(aText, TOpcode::opContinuation, false);
  }
}

void TqirWSConnection_Base_Indy::DoWriteData(plat::MemoryStream& aStream, int32_t aSize, TwsStreaming aStreaming) {
  if (!Enabled() || closeWritten_.load()) return;
  if (Transport.load() == TwsTransport::trpTCP) return WriteTCPStream(aStream);
  if (Specification.load() == TwsSpecification::spHixie76) return;  // Hixie-76 carries no binary data
  // For binary data aSize counts bytes. A stream of exactly aSize bytes still goes out as one
  // frame.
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
  // The old input is dropped before new bytes are fetched, so a clear request does not take them
  // with it. The exchange makes one request clear once.
  if (clearIn_.exchange(false)) session_.ClearInput();
  TBytes* in = session_.EmptyInput();
  // Null means that the session still holds unread input; it is parsed first and nothing is
  // fetched on top of it.
  if (!in) return true;
  const int waiting = GetInputBufferSize();
  if (waiting <= 0) return false;
  // Bounded by FReadBufferSize, so a large backlog is taken over several calls. With 10000 bytes
  // waiting and a size of 4096, this call asks for 4096.
  ReadBytes(*in, std::min(waiting, FReadBufferSize));
  return !in->empty();
}

void TqirWSConnection_Base_Indy::ReleaseIdleBuffers() {
  session_.ReleaseIdleBuffers();
  // Never waits for a writer: one may hold the lock until its peer answers,
  // and the answer is for this thread to read.
  if (!TryEnterCS()) return;
  // frame_ belongs to whoever holds the general lock, so it is freed only after the lock was won.
  std::string().swap(frame_);
  DoLeaveCS();
}

bool TqirWSConnection_Base_Indy::HasPendingInput() {
  // Input due to be cleared does not count as pending, since the next read drops it; bytes in the
  // transport still do.
  if (!clearIn_.load() && session_.HasPendingInput()) return true;
  return GetInputBufferSize() > 0;
}

// Copies the connection's settings into the session. The readers call it before they parse, so a
// setting changed between frames applies from the next read.
void TqirWSConnection_Base_Indy::SyncSessionOptions() {
  auto& o = session_.Options();
  o.ValidateUTF8 = ValidateUTF8;
  o.FragmentedMessages = FragmentedMessages;
  o.MaxMessageSize = MaxMessageSize;
  o.Memory = messageMemory_.get();
  o.Masked = Masked;
  o.CleanDisconnect = CleanDisconnect;
}

void TqirWSConnection_Base_Indy::ReadFrameRFC6455(bool aMasked) {
  SyncSessionOptions();
  session_.Options().RequireMasked = aMasked;
  // A side that masks is a client: a server never masks its frames.
  session_.Options().RejectMasked = Masked;
  // The plain load comes first to spare the common case an atomic exchange on each frame.
  if (clearIn_.load(std::memory_order_relaxed) && clearIn_.exchange(false)) session_.ClearInput();
  wsframe::TqirWSReadEvent ev;
  // The direct path needs the transport that DoReadData has put in readConn_ and a session without
  // leftover bytes. Leftovers came first on the wire, so they have to be parsed first by the path
  // below.
  if (readConn_ && session_.EmptyInput()) {
    // Frames straight from the transport's buffer: what is there is read in
    // one go and the payload copied once, into the message.
    plat::InputBuffer& in = readConn_->input_buffer();
    const auto bytes = in.view();
    // A whole message in one frame goes straight to the application; the
    // rest (fragments, control frames, compression, errors, a frame not yet
    // whole) through the session's rules.
    size_t used = session_.ReadWholeFrameFrom(bytes.data(), bytes.size(), ev);
    // Zero bytes used means that the quick reader declined the frame, and the full reader gets the
    // same bytes from the start.
    const bool whole = used != 0;
    if (!whole) used = session_.ReadFrameFrom(bytes.data(), bytes.size(), ev);
    // The view in bytes points into this buffer and must not be used after this call.
    in.consume(used);
    // Only the reading thread counts received bytes: no read-modify-write.
    RecBytes.store(RecBytes.load(std::memory_order_relaxed) + static_cast<int64_t>(used), std::memory_order_relaxed);
    // Even without an event the consumed bytes are counted, as part of a frame may have been taken
    // in.
    if (ev.Kind == wsframe::TqirWSReadEvent::None || !TransportAssigned()) return;
    if (whole)
      DeliverWholeMessage(*ev.Msg);
    else
      DoReadFrameComplete(ev);
    return;
  }
  // An event the reader still holds is handled even when no new bytes have come.
  if (!FillInput() && !session_.Reader().HasPendingEvent()) return;
  if (session_.ReadFrame(ev) && TransportAssigned()) DoReadFrameComplete(ev);
}

// Complete applies the session's rules to the frame event and turns it into a session event. The
// memory is released after delivery, because ev.Data may still point to the message while the
// handlers run.
void TqirWSConnection_Base_Indy::DoReadFrameComplete(wsframe::TqirWSReadEvent& aEvent) {
  WebSocketEvent ev;
  session_.Complete(aEvent, ev);
  DoSessionEvent(ev);
  // Delivered or refused: a large message's memory goes back at once.
  session_.EndEvent();
}

void TqirWSConnection_Base_Indy::DeliverWholeMessage(wsframe::TqirWSMsg& aMsg) {
  if (closeWritten_.load()) return session_.EndEvent();  // after our close: only its answer counts
  plat::MemoryStream& s = aMsg.Stream();
  LogReadFrame(aMsg.OpCode, s);
  // Logging may leave the position elsewhere, so the handler gets the stream from its start.
  s.seek(0);
  if (aMsg.OpCode == TOpcode::opText)
    DeliverText(TakeMessageText(s));
  else
    DeliverBinary(s);
  // Delivered: a large message's memory goes back at once.
  session_.EndEvent();
}

void TqirWSConnection_Base_Indy::DeliverText(std::string aText) {
  // MsgReceived and the event share the message's text.
  auto text = std::make_shared<const std::string>(std::move(aText));
  SetMsgReceived(text);
  // The local shared pointer keeps the string alive for the handler, even if MsgReceived is
  // replaced meanwhile.
  DoEventMessage(*text);
}

void TqirWSConnection_Base_Indy::DeliverBinary(plat::MemoryStream& aData) {
  // The message moves into MsgBinaryReceived (the reader's stream gets that
  // one's buffer for the next message): delivered from there.
  SetMsgBinaryReceived(aData);
  DoEventBinary(MsgBinaryReceived());
}

void TqirWSConnection_Base_Indy::DoSessionEvent(WebSocketEvent& aEvent) {
  switch (aEvent.Kind) {
    case WebSocketEvent::TKind::Error:
      if (aEvent.Data) LogReadFrame(aEvent.OpCode, *aEvent.Data);
      // The connection ends with the failure's code (also when no close
      // frame tells the peer).
      if (CloseCode.load() == 0) CloseCode = aEvent.Code;
      // Handed over through closeOut_, so DoDisconnect sends the session's own close frame and
      // does not build another one.
      closeOut_ = session_.TakeOutput();
      DoDisconnect(aEvent.Text, aEvent.Code);
      return;
    case WebSocketEvent::TKind::Drop:
      // Marks the connection without writing anything or closing the transport; unless a close
      // answer is awaited, the loop in DoReadData stops on the mark.
      SetDisconnected(true);
      return;
    case WebSocketEvent::TKind::Fragment:
      // Pieces are passed on as they arrive, but like whole messages they are dropped once our
      // close has been sent.
      if (!closeWritten_.load()) DoEventFragmented(*aEvent.Data, aEvent.OpCode, aEvent.More);
      return;
    case WebSocketEvent::TKind::Text:
    case WebSocketEvent::TKind::Binary:
    case WebSocketEvent::TKind::Ping:
      // After our close only its answer counts.
      if (closeWritten_.load()) return;
      break;
    default:
      break;
  }
  if (aEvent.Kind == WebSocketEvent::TKind::None) return;
  const bool hixie = aEvent.Data == nullptr;  // Hixie-76 events carry no stream
  // An empty stream beside a Text event means that its bytes were moved into aEvent.Text, or that
  // the message was empty. The text is lent to a temporary stream for the log and taken back for
  // delivery.
  if (!hixie && aEvent.Kind == WebSocketEvent::TKind::Text && aEvent.Data->size() == 0) {
    // The text took the payload's bytes: logged from there, not copied.
    plat::MemoryStream text(std::move(aEvent.Text));
    LogReadFrame(aEvent.OpCode, text);
    aEvent.Text = text.release();
  } else if (!hixie) {
    LogReadFrame(aEvent.OpCode, *aEvent.Data);
    aEvent.Data->seek(0);
  }
  switch (aEvent.Kind) {
    case WebSocketEvent::TKind::Text:
      DeliverText(std::move(aEvent.Text));
      break;
    case WebSocketEvent::TKind::Binary:
      DeliverBinary(*aEvent.Data);
      break;
    case WebSocketEvent::TKind::Close:
      if (hixie) {
        // The closing handshake answered; the connection stays.
        if (session_.HasOutput()) WriteLocked(session_.TakeOutput());
        break;
      }
      CloseCode = aEvent.Code;
      SetCloseReason(aEvent.Text);
      closeOut_ = session_.TakeOutput();
      // If this close answers ours, no further close frame may go out. Otherwise, with
      // CleanDisconnect set, closeOut_ stays filled and DoDisconnect writes it; without it
      // DoDisconnect would skip the frame, so the branch below sends it here.
      if (CloseAlreadySent()) {
        closeOut_.clear();
      } else if (!CleanDisconnect) {
        // The peer's close is answered whatever CleanDisconnect says.
        try {
          if (IsFrameTransport() && !closeOut_.empty()) {
            WriteLocked(closeOut_);
            // A close without a status code is logged with -1 as its code, while DoDisconnect
            // below is given kqirCloseNormal.
            plat::MemoryStream payload(ClosePayload(aEvent.Code > 0 ? aEvent.Code : -1));
            LogWriteStream(payload, TOpcode::opClose, false);
          }
        } catch (...) {
        }
        closeOut_.clear();
      }
      DoDisconnect({}, aEvent.Code > 0 ? aEvent.Code : kqirCloseNormal);
      break;
    case WebSocketEvent::TKind::Ping: {
      // The pong the session built.
      const std::string pong = session_.TakeOutput();
      WriteLocked(pong);
      // A pong repeats the ping's payload, so the ping's data serves for the log line.
      LogWriteStream(*aEvent.Data, TOpcode::opPong, false);
      break;
    }
    case WebSocketEvent::TKind::Pong:
      // Any pong renews the time; the text is stored for a matched one alone.
      SetLastPong(std::chrono::system_clock::now());
      if (aEvent.Matched) SetPong(std::move(aEvent.Text));
      break;
    default:
      break;
  }
}

std::string TqirWSConnection_Base_Indy::DecodeTextPayload(plat::MemoryStream& aStream) {
  // The failure is signalled by the disconnect and not by the result, as a valid empty payload
  // also gives an empty string.
  if (ValidateUTF8 && !IsValidUTF8(aStream.view())) {
    DoDisconnect(std::string(WSMessageText(TqirWSMsg::InvalidUTF8)), kqirCloseInvalidData);
    return {};
  }
  return std::string(aStream.view());
}

void TqirWSConnection_Base_Indy::ReadFrameHixie76() {
  if (!FillInput()) return;
  SyncSessionOptions();
  WebSocketEvent ev;
  // Handles one event per call; the loop in DoReadData comes back while input is pending.
  if (session_.Read(TWebSocketFraming::Hixie76, ev)) DoSessionEvent(ev);
}

void TqirWSConnection_Base_Indy::ReadTCPData() {
  if (!FillInput()) return;
  SyncSessionOptions();
  // The end marker is copied while tcpMarkerSet_ is clear, so a marker changed after the first
  // read is not picked up by later ones.
  if (!tcpMarkerSet_) {
    const auto marker = TCPEndOfFrame();
    session_.Options().TCPEndOfFrameScanBuffer = TCPEndOfFrameScanBuffer.load();
    session_.Options().TCPEndOfFrame.assign(marker.begin(), marker.end());
    tcpMarkerSet_ = true;
  }
  // Every message of these bytes (raw messages are not logged as frames).
  for (WebSocketEvent ev; session_.Read(TWebSocketFraming::RawTCP, ev);) {
    // Anything other than a message, such as an error, goes through the common handling and ends
    // the loop, as the connection may be closing.
    if (ev.Kind != WebSocketEvent::TKind::Binary) {
      DoSessionEvent(ev);
      break;
    }
    // MsgBinaryReceived gets a copy of its own, while the event below works on the session's
    // stream.
    SetMsgBinaryReceived(std::string(ev.Data->view()));
    ev.Data->seek(0);
    DoEventBinary(*ev.Data);
  }
}

// Drops the session's bytes and those waiting in the transport. Reading them out is what lowers
// the waiting count.
void TqirWSConnection_Base_Indy::DiscardInput() {
  session_.ClearInput();
  TBytes discard;
  const int waiting = GetInputBufferSize();
  if (waiting > 0) ReadBytes(discard, waiting);
}

// ---- TqirWSConnection_Indy ---------------------------------------------------------

TqirWSConnection_Indy::~TqirWSConnection_Indy() {
  // tcpRaw_ owns nothing, so it is cleared before the reference that keeps its target alive is
  // given up.
  tcpRaw_.store(nullptr);
  FTCPConnection.store(nullptr);
}

void TqirWSConnection_Indy::SetTCPConnection(std::shared_ptr<plat::Connection> aConnection) {
  std::lock_guard l(FieldsLock);
  if (aConnection) {
    peer_ = aConnection->peer();
    local_ = aConnection->local();
    haveAddress_ = true;
  }
  // A transport bound before stays referenced: a thread may still use it
  // through Tcp().
  if (auto old = FTCPConnection.load(); old && old != aConnection) retiredTCP_.push_back(std::move(old));
  // Has to come before the move below, which leaves aConnection empty. The raw pointer stays valid
  // because its target is owned by FTCPConnection or, after a replacement, by retiredTCP_.
  tcpRaw_.store(aConnection.get(), std::memory_order_release);
  FTCPConnection.store(std::move(aConnection));
}

int TqirWSConnection_Indy::GetInputBufferSize() {
  plat::Connection* c = Tcp();
  if (!c) return 0;
  return static_cast<int>(std::min<size_t>(c->input_size(), INT_MAX));
}

void TqirWSConnection_Indy::ReadBytes(TBytes& aBytes, int aCount) {
  plat::Connection* c = Tcp();
  if (!c || aCount <= 0) return;
  // Limited to what is already buffered, so this read does not wait for the network. Asked for 100
  // bytes with 40 buffered, it appends 40 and counts 40.
  const size_t n = std::min<size_t>(static_cast<size_t>(aCount), c->input_size());
  if (n == 0) return;
  c->read_bytes(aBytes, n);
  RecBytes += static_cast<int64_t>(n);
}

void TqirWSConnection_Indy::WriteBytes(ByteSpan aBytes) {
  plat::Connection* c = Tcp();
  if (!c) return;
  c->write(aBytes);
  SendBytes += static_cast<int64_t>(aBytes.size());
}

void TqirWSConnection_Indy::WriteLn(const std::string& aText) {
  auto c = TCPConnection();
  if (!c) return;
  c->write_line(aText);
  // The 2 stands for the CR and LF that end the line, so a text of 4 characters counts as 6 bytes.
  SendBytes += static_cast<int64_t>(aText.size() + 2);
}

// Replaces the joining version of the base: head and body go to the transport as two parts in one
// call, so the payload is not copied into frame_. The lock is still needed for the log flag and
// the order of writers.
void TqirWSConnection_Indy::WriteLockedParts(std::string_view aHead, std::string_view aBody) {
  GeneralLock lock(*this);
  plat::Connection* c = Tcp();
  if (!c) return;
  // The client log skips the raw bytes of frames it logs decoded.
  TqirWSIdLogFileClient* log = ClientLogOf(*c);
  if (log) log->SentData = false;
  try {
    c->write_parts(AsBytes(aHead), AsBytes(aBody));
  } catch (...) {
    // Restored before the error is raised, because RaiseWriteError usually throws and would leave
    // the log muted.
    if (log) log->SentData = true;
    RaiseWriteError(std::current_exception());
    // Reached when the error was swallowed; the bytes are then not counted as sent.
    return;
  }
  SendBytes += static_cast<int64_t>(aHead.size() + aBody.size());
  if (log) log->SentData = true;
}

void TqirWSConnection_Indy::WriteBufferOpen() {
  // Paired with DoAfterWriteFrame in WriteBufferClose, which runs it on failure too, so the log
  // flag does not stay off.
  DoBeforeWriteFrame();
  if (plat::Connection* c = Tcp()) c->write_buffer_open();
}

void TqirWSConnection_Indy::WriteBufferFlush() {
  if (plat::Connection* c = Tcp()) c->write_buffer_flush();
}

void TqirWSConnection_Indy::WriteBufferClose() {
  try {
    if (plat::Connection* c = Tcp()) c->write_buffer_close();
  } catch (...) {
    DoAfterWriteFrame();
    throw;
  }
  DoAfterWriteFrame();
}

void TqirWSConnection_Indy::ClearInputBuffer() {
  if (auto c = TCPConnection()) c->clear_input();
  // The transport's buffer is cleared at once, but the session may be in use by the reading
  // thread, so its input is dropped by that thread at its next read.
  RequestInputClear();
}

void TqirWSConnection_Indy::HTTP2Drop() {
  plat::Connection* c = Tcp();
  // Has to be set before the base class drops the connection, and is asked for only after a GOAWAY
  // was sent.
  if (c && HTTP2GoAwaySent()) c->set_graceful_close();
  TqirWSConnection_Base_Indy::HTTP2Drop();
}

void TqirWSConnection_Indy::DisconnectPeer(bool aCallOnDisconnectIfClosed) {
  auto c = TCPConnection();
  if (!c) return;
  try {
    SetDisconnected(true);
    // Unsent bytes are dropped, so whatever must still reach the peer, such as a close frame, has
    // to be flushed before this call.
    c->write_buffer_clear();
    c->clear_input();
    RequestInputClear();
    // An open socket is disconnected either way. The flag matters for a closed one, where true
    // reports the status and false calls disconnect regardless.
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
  try {
    plat::Connection* c = Tcp();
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
  SetLastMsgRcv(CoarseNow());
  // Until the connection is enabled its input belongs to the handshake. The call returns after
  // that step, and messages are read from the next call on.
  if (!Enabled()) {
    DoHandshake();
    ResetHixie76();
    return;
  }
  // A transport replaced meanwhile stays alive with this connection.
  plat::Connection* c = Tcp();
  // Puts the former readConn_ back on return and on an exception. A handler may call DoReadData
  // again from inside a read, and the outer call then finds its own value restored.
  struct ReadScope {
    plat::Connection*& slot;
    plat::Connection* before;
    ~ReadScope() { slot = before; }
  } scope{readConn_, std::exchange(readConn_, c)};
  // Asked once per step: after a step, what is waiting decides whether
  // another one runs.
  // A connection marked disconnected reads on while its close awaits the
  // peer's answer.
  const auto reading = [this] { return !MustDisconnect && (!Disconnected() || AwaitingCloseAnswer()); };
  bool pending = HasPendingInput();
  while (c && IsReadable() && pending && reading()) {
    switch (Transport.load()) {
      case TwsTransport::trpTCP:
        ReadTCPData();
        break;
      case TwsTransport::trpRFC8441:
        // Raw input is not parsed as frames on this transport. It is read and thrown away, which
        // also lets the pending check below come to an end.
        DiscardInput();
        break;
      case TwsTransport::trpHTTP2: {
        // Names this connection as the reader for the length of the step. The former value returns
        // on both paths, and HTTP2StepEnd learns by its argument whether the step finished or
        // threw.
        const void* outer = std::exchange(tlsOwnReader_, this);
        try {
          DoHTTP2ReadBytes();
        } catch (...) {
          tlsOwnReader_ = outer;
          if (HTTP2StepEnd) HTTP2StepEnd(false);
          throw;
        }
        tlsOwnReader_ = outer;
        if (HTTP2StepEnd) HTTP2StepEnd(true);
        break;
      }
      default:
        if (Specification.load() == TwsSpecification::spHixie76) {
          ReadFrameHixie76();
        } else {
          ReadFrameRFC6455(aMasked);
        }
        break;
    }
    // Checked before the wait below, so a connection closed by a handler does not block for
    // ReadTimeOut.
    if (!reading() || !TransportAssigned()) break;
    // Waits only if nothing is buffered; when the wait ends without data the loop stops and the
    // caller gets control back.
    pending = HasPendingInput() || c->check_for_data(ReadTimeOut);
  }
  DoAfterReadData();
}

// Lets a thread read HTTP/2 input itself while it waits for something. Returns 1 after a read
// step, 0 when nothing came in time, and -1 when this connection can no longer be read here.
int TqirWSConnection_Indy::HTTP2ReadInPlace(int aWaitMs) {
  // Reading ends here while the reader may itself wait for the peer's
  // window: replies waiting for it are told at once.
  struct Ended {
    TqirWSConnection_Indy& c;
    bool reads = false;
    ~Ended() {
      if (!reads) c.HTTP2ReadEnded();
    }
  } ended{*this};
  plat::Connection* c = Tcp();
  if (!c || MustDisconnect || Disconnected() || Transport.load() != TwsTransport::trpHTTP2 || !c->open() ||
      c->peer_closed())
    return -1;
  if (!HasPendingInput() && !c->read_in_place(aWaitMs)) {
    // A wait that ran out and a peer that closed both end without data; the state of the
    // connection tells them apart.
    ended.reads = !c->peer_closed() && c->open();
    return ended.reads ? 0 : -1;
  }
  SetLastMsgRcv(CoarseNow());
  DoHTTP2ReadBytes();
  DoAfterReadData();
  // Set after the step, so an exception from it also counts as the end of reading and wakes the
  // waiting replies.
  ended.reads = true;
  return 1;
}

void TqirWSConnection_Indy::WriteClose(int32_t aCloseCode) {
  // Comes first because it sets the deadline from which the wake time below is taken.
  TqirWSConnection_Base_Indy::WriteClose(aCloseCode);
  plat::Connection* c = Tcp();
  // The engine's step at the end of the wait (an answer brings one sooner).
  if (c && c->driven() && AwaitingCloseAnswer())
    c->set_wake_at(std::chrono::steady_clock::now() + CloseAnswerTimeLeft());
}

// Reads on until the peer answers our close or the time runs out. True means that an engine drives
// the connection and will resume the wait later; false means that there is nothing left to wait
// for.
bool TqirWSConnection_Indy::AwaitCloseAnswer() {
  plat::Connection* c = Tcp();
  while (c && c->open() && Enabled() && AwaitingCloseAnswer()) {
    if (HasPendingInput()) {
      // The argument demands masked frames, as a server does of its client.
      DoReadData(true);
      continue;
    }
    // Rounded up, so a remaining 0.4 ms is waited as 1 ms; rounding down would give 0 and end the
    // wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(CloseAnswerTimeLeft()).count();
    if (left <= 0 || c->peer_closed()) return false;
    if (c->driven()) {
      // Bytes that came in after the check above are handled now and do not have to wait for the
      // wake-up.
      if (c->check_for_data(0)) continue;
      c->set_wake_at(std::chrono::steady_clock::now() + std::chrono::milliseconds(left));
      return true;
    }
    // The result does not matter, as the loop looks again at the input, the deadline and the peer.
    c->check_for_data(static_cast<int>(left));
  }
  return false;
}

void TqirWSConnection_Indy::DoAfterReadData() {
  // Pushes are sent after the read step and not during it.
  if (Transport.load() == TwsTransport::trpHTTP2) SendPendingPushPromises();
}

// ---- writes with their log lines ----

bool TqirWSConnection_Indy::WriteWholeFrame(TOpcode aOpCode, bool aFragmented, std::string_view aPayload) {
  // Sends an unfragmented, unmasked data message without the general lock, which works because
  // header and payload leave in one transport write. False means that nothing was sent and the
  // locked path has to do it.
  if (!IsDataOpcode(aOpCode) || aFragmented || Masked.load(std::memory_order_relaxed)) return false;
  plat::Connection* c = Tcp();
  // An intercept needs the log flag switched around the write, and compression needs frames in the
  // order they were compressed; both depend on the lock.
  if (!c || c->intercept() || Extensions().Compression()) return false;
  uint8_t header[kqirMaxFrameHeader];
  // FIN and the data opcode (text or binary, checked above).
  const uint8_t first = aOpCode == TOpcode::opText ? 0x81 : 0x82;
  // By the standard, a text of 5 bytes gets the header 81 05, and 300 bytes of binary data get 82
  // 7E 01 2C.
  const size_t h = EncodeFrameHeader(first, aPayload.size(), false, {}, header);
  try {
    c->write_parts({header, h}, AsBytes(aPayload));
  } catch (...) {
    RaiseWriteError(std::current_exception());
    // True even though the write failed: the error has been dealt with, and false would make the
    // caller send the message again.
    return true;
  }
  SendBytes.fetch_add(static_cast<int64_t>(h + aPayload.size()), std::memory_order_relaxed);
  return true;
}

void TqirWSConnection_Indy::WriteFrameText(const std::string& aText, TOpcode aOpCode, bool aFragmented) {
  if (!WriteWholeFrame(aOpCode, aFragmented, aText))
    TqirWSConnection_Base_Indy::WriteFrameText(aText, aOpCode, aFragmented);
  // Logged after the write, so a message whose write throws leaves no line.
  LogWriteText(aText, aOpCode, false);
}

void TqirWSConnection_Indy::WriteFrameStream(plat::MemoryStream& aStream, TOpcode aOpCode, bool aFragmented,
                                             bool aCompress) {
  aStream.seek(0);
  if (!WriteWholeFrame(aOpCode, aFragmented, aStream.view()))
    TqirWSConnection_Base_Indy::WriteFrameStream(aStream, aOpCode, aFragmented, aCompress);
  // Logs the stream as the application gave it, before any compression.
  LogWriteStream(aStream, aOpCode, false);
}

void TqirWSConnection_Indy::WriteFragmentedText(const std::string& aText, TOpcode aOpCode, int32_t aFragmentSize,
                                                bool aContinuation) {
  TqirWSConnection_Base_Indy::WriteFragmentedText(aText, aOpCode, aFragmentSize, aContinuation);
  LogWriteText(aText, aOpCode, false);
}

void TqirWSConnection_Indy::WriteFragmentedStream(plat::MemoryStream& aStream, TOpcode aOpCode, int32_t aFragmentSize,
                                                  bool aContinuation) {
  TqirWSConnection_Base_Indy::WriteFragmentedStream(aStream, aOpCode, aFragmentSize, aContinuation);
  LogWriteStream(aStream, aOpCode, false);
}

// ---- HTTP replies ----

void TqirWSConnection_Indy::WriteHTTPLines(const std::vector<std::string>& aLines, std::string_view aBody) {
  auto c = TCPConnection();
  if (!c) return;
  // Encoded before the lock is taken, so other writers do not wait for it.
  const std::string bytes = WebSocketSession::EncodeHTTP(aLines, aBody);
  GeneralLock lock(*this);
  c->write_buffer_open();
  try {
    c->write(bytes);
    c->write_buffer_flush();
    c->write_buffer_close();
    SendBytes += static_cast<int64_t>(bytes.size());
  } catch (...) {
    // The buffer is closed even after a failure, and an error from that is ignored so that the
    // first one reaches the caller.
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
  WriteHTTPResponse(std::make_unique<TqirStringStream>(aText), aContentType, aStreamIdentifier, aHeaders, aStatusCode);
}

void TqirWSConnection_Indy::WriteHTTPResponse(std::unique_ptr<plat::MemoryStream> aStream,
                                              const std::string& aContentType, int aStreamIdentifier,
                                              const std::vector<std::string>& aHeaders, int aStatusCode) {
  // A null stream stands for an empty body.
  if (!aStream) aStream = std::make_unique<plat::MemoryStream>();
  // HTTP/2 replies go to the stream named by aStreamIdentifier; on other transports that argument
  // is not used.
  if (Transport.load() == TwsTransport::trpHTTP2) {
    WriteHTTP2ResponseStream(*aStream, aContentType, aStreamIdentifier, aHeaders, aStatusCode);
    return;
  }
  WriteHTTPLines(WebSocketSession::HTTPResponseLines(aStatusCode, aContentType, AltSvc(), aHeaders, Software()),
                 aStream->view());
}

void TqirWSConnection_Indy::WriteHTTPStatus(int aStatusCode, const std::string& aReason, int aStreamIdentifier,
                                            const std::vector<std::string>& aHeaders) {
  if (Transport.load() == TwsTransport::trpHTTP2) {
    WriteHTTP2Status(aStatusCode, aReason, aStreamIdentifier, aHeaders);
    return;
  }
  WriteHTTPLines(WebSocketSession::HTTPStatusLines(aStatusCode, aReason, aHeaders), {});
}

void TqirWSConnection_Indy::WriteHTTPRedirect(const std::string& aLocation, const std::vector<std::string>& aHeaders) {
  if (Transport.load() == TwsTransport::trpHTTP2) {
    WriteHTTP2Redirect(aLocation, aHeaders, 0);
    return;
  }
  WriteHTTPLines(WebSocketSession::HTTPRedirectLines(aLocation, aHeaders, Software()), {});
}

// ---- log hooks ----

TqirWSIdLogFileClient* TqirWSConnection_Indy::ClientLogOf(plat::Connection& aConnection) {
  plat::Intercept* i = aConnection.intercept().get();
  if (!i) return nullptr;
  auto* log = dynamic_cast<TqirWSIdLogFileClient*>(i);
  // A log that does not unmask frames counts as none, so it records the raw bytes and gets no
  // decoded lines.
  return log && log->UnMaskFrames ? log : nullptr;
}

TqirWSIdLogFileClient* TqirWSConnection_Indy::ClientLog() const {
  plat::Connection* c = Tcp();
  return c ? ClientLogOf(*c) : nullptr;
}

void TqirWSConnection_Indy::DoBeforeWriteFrame() {
  if (auto* log = ClientLog()) log->SentData = false;
}

void TqirWSConnection_Indy::DoAfterWriteFrame() {
  if (auto* log = ClientLog()) log->SentData = true;
}

void TqirWSConnection_Indy::LogReadFrame(TOpcode aOpCode, plat::MemoryStream& aStream) {
  plat::Connection* c = Tcp();
  if (!c || !c->intercept()) return;
  // Received frames are decoded for a server's log and sent frames for a client's, the directions
  // in which frames travel masked.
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
