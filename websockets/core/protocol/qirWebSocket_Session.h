// The WebSocket message rules of one connection, without a socket: bytes in,
// one event at a time out, plus the bytes the session owes the peer itself
// (the pong that answers a ping, the close that answers a close or ends the
// connection on a protocol error, the Hixie-76 closing handshake). It also
// encodes outgoing messages: frames, fragmented messages, Hixie-76 frames,
// Server-Sent Events and HTTP/1.1 replies.
//
//   WebSocketSession s;
//   s.Options().RequireMasked = true;
//   s.Receive(bytes);
//   WebSocketEvent ev;
//   while (s.Read(TWebSocketFraming::RFC6455, ev)) {
//     Send(s.TakeOutput());   // before acting on the event
//     switch (ev.Kind) { ... }
//   }
//
// Threads: one thread reads (Receive, Read, TakeOutput); encoders are const
// and the ping queue is locked, so writers on other threads may use them.
// The connection classes (qirWebSocket_Indy.h) bind a session to a
// transport: they fill its input, act on its events and write its output
// under their general lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/MemoryStream.h"
#include "websockets/core/protocol/qirBase_Classes.h"
#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/protocol/qirWebSocket_Frame.h"

namespace qir {

// A ping sent and not yet answered.
class TqirPing {
 public:
  std::chrono::system_clock::time_point Date{};
  std::string Text;
};

// Pings sent and not yet answered, oldest first. At most kqirMaxQueuedPings
// are kept (the oldest go first), so a peer that never answers cannot make
// the list grow without end.
inline constexpr size_t kqirMaxQueuedPings = 256;
class TqirThreadListQueuePings : public TqirThreadList<TqirPing> {
 public:
  void AddPing(std::string aText);
  // A pong with this payload: true when a queued ping carried it; that ping
  // and every older one are removed.
  bool MatchPong(const std::string& aText);
  size_t Count() {
    Locked l(*this);
    return l->size();
  }
};

// How the bytes of a connection are framed.
enum class TWebSocketFraming { RFC6455, Hixie76, RawTCP };

// One thing the session read.
struct WebSocketEvent {
  enum class TKind {
    None,      // nothing more without further bytes
    Text,      // a whole text message in Text (a large one leaves Data empty)
    Binary,    // a whole binary message in Data
    Fragment,  // one fragment in Data: OpCode of its message, More when others follow
    Ping,      // a ping; its pong is in the output
    Pong,      // a pong with payload Text; Matched when a queued ping carried it
    Close,     // RFC 6455: the peer's close (Code, reason in Text), its answer
               // in the output; Hixie-76: the closing handshake, answered
    Error,     // protocol error: close with Code (sent in the output when
               // CleanDisconnect), raise Text
    Drop,      // a frame the reader cannot go on from: the connection is done
  };
  TKind Kind = TKind::None;
  TOpcode OpCode = TOpcode::opNone;
  bool More = false;
  bool Matched = false;
  int Code = 0;
  std::string Text;
  // Binary, Fragment, Ping and whole messages: the payload (from its start),
  // valid until the next Read. Null for Hixie-76 and raw TCP errors.
  plat::MemoryStream* Data = nullptr;
};

struct WebSocketSessionOptions {
  bool RequireMasked = true;    // server side: received frames must be masked
  bool Masked = false;          // client side: frames sent are masked
  bool RejectMasked = false;    // client side: received masked frames are a protocol error
  bool ValidateUTF8 = false;    // text messages and close reasons
  bool CleanDisconnect = true;  // end errors with a close frame (a received close is always answered)
  TwsFragmentedMessages FragmentedMessages = TwsFragmentedMessages::frgOnlyBuffer;
  // Bound of one frame, one reassembled (or inflated) message, one Hixie-76
  // frame and one raw TCP message; larger ones close with 1009.
  uint64_t MaxMessageSize = kqirDefaultMaxMessageSize;
  // The negotiated extensions (not owned; may be null).
  wsframe::TqirWSFrameExtensions* Extensions = nullptr;
  // Inflates a compressed message in place within the bound; false when it
  // would exceed it or the grow callback refuses the output's size. Throws
  // on corrupt data. Unset: compressed messages are taken as they are.
  std::function<bool(plat::MemoryStream&, uint64_t, const std::function<bool(uint64_t)>&)> Inflate;
  // Shared bound of the bytes all connections hold in messages being read
  // (not owned; may be null).
  TqirMessageMemory* Memory = nullptr;
  // Compresses a whole message into the string given (replacing it).
  // Unset: no compression.
  std::function<void(std::string_view, std::string&)> Deflate;
  // Raw TCP: how messages end.
  TtcpEOFScanBuffer TCPEndOfFrameScanBuffer = TtcpEOFScanBuffer::eofScanNone;
  std::string TCPEndOfFrame;
};

class WebSocketSession {
 public:
  WebSocketSession() = default;
  explicit WebSocketSession(WebSocketSessionOptions aOptions) : opt_(std::move(aOptions)) {}

  // Read before each Read; writers read Masked, Extensions and Deflate.
  WebSocketSessionOptions& Options() { return opt_; }

  // ---- input ----
  // Appends received bytes to those not yet read.
  void Receive(std::string_view aBytes);
  // The input buffer, emptied, to fill in place when everything received has
  // been read (no copy); null while bytes are still waiting.
  TBytes* EmptyInput();
  // Drops every byte received and not yet read.
  void ClearInput();
  // Bytes not yet read, or an event due without further bytes.
  bool HasPendingInput() const { return inPos_ < in_.size() || reader_.HasPendingEvent(); }
  // Hands out the next event of the waiting bytes. False (ev.Kind None)
  // when more bytes are needed. Throws TqirWSException when a compressed
  // message cannot be inflated.
  bool Read(TWebSocketFraming aFraming, WebSocketEvent& ev);

  // The RFC 6455 read in its two steps: the frame reader's next event, and
  // the rules applied to it (inflate, UTF-8, pong, close, pong matching).
  bool ReadFrame(wsframe::TqirWSReadEvent& aEvent);
  // The frame reader's next event from bytes the caller holds, read in
  // place (nothing of the session's own input may be waiting); returns the
  // bytes used, which the caller drops from its buffer.
  size_t ReadFrameFrom(const uint8_t* aData, size_t aSize, wsframe::TqirWSReadEvent& aEvent);
  // The same for a whole text or binary message in one frame only (see
  // TqirWSFrameReader::ReadWholeFrame), which needs no Complete: the
  // message in aEvent.Msg is whole, checked and rewound. 0 when the bytes
  // need ReadFrameFrom.
  size_t ReadWholeFrameFrom(const uint8_t* aData, size_t aSize, wsframe::TqirWSReadEvent& aEvent);
  void Complete(wsframe::TqirWSReadEvent& aEvent, WebSocketEvent& ev);

  // ---- output the session owes the peer ----
  bool HasOutput() const { return !out_.empty(); }
  std::string TakeOutput();

  // ---- encoding ----
  // Writers pass the connection's Masked: the options belong to the reading
  // thread.
  //
  // One frame, replacing aOut (its capacity reused). Throws TqirWSException
  // for a control payload above 125 bytes.
  static void EncodeFrame(std::string& aOut, TOpcode aOpCode, bool aFragmented, bool aRsv1, bool aMasked,
                          std::string_view aPayload) {
    BuildFrame(aOut, aOpCode, aFragmented, aRsv1, aMasked, aPayload);
  }
  // A whole data message (not a piece of one) with compression negotiated
  // and asked for: true and the compressed payload in aCompressed (sent with
  // RSV1). Throws TqirWSException when compression fails.
  bool CompressMessage(std::string_view aPayload, TOpcode aOpCode, bool aFragmented, bool aCompress,
                       std::string& aCompressed) const;
  // The pieces of a message cut at aFragmentSize bytes (<= 0: one piece),
  // compressed first unless aContinuation: each piece handed to aSend with
  // its opcode, FIN clear when more follow, and RSV1.
  using TPieceSink = std::function<void(TOpcode aOpCode, bool aFragmented, bool aRsv1, std::string_view aPiece)>;
  void CutFragments(std::string_view aPayload, TOpcode aOpCode, int32_t aFragmentSize, bool aContinuation,
                    const TPieceSink& aSend) const;
  // The text of a ping (cut to 125 bytes at a UTF-8 boundary), queued to be
  // matched by its pong.
  std::string QueuePing(std::string_view aText);
  TqirThreadListQueuePings& QueuePingList() { return pings_; }

  static std::string EncodeHixie76(TOpcode aOpCode, std::string_view aText) {
    return wsframe::Hixie76Frame(aOpCode, aText);
  }
  // One Server-Sent Event; with aFirst the reply's head goes before it.
  static std::string EncodeSSE(std::string_view aText, bool aFirst);
  // An HTTP/1.1 reply of status lines (the last one empty) and a body.
  static std::string EncodeHTTP(const std::vector<std::string>& aLines, std::string_view aBody);
  // The lines of a reply with a body, of a bare status and of a redirect
  // (each ends with the empty line). Empty aAltSvc and aSoftware add nothing.
  static std::vector<std::string> HTTPResponseLines(int aStatusCode, const std::string& aContentType,
                                                    const std::string& aAltSvc,
                                                    const std::vector<std::string>& aHeaders,
                                                    const std::string& aSoftware);
  static std::vector<std::string> HTTPStatusLines(int aStatusCode, const std::string& aReason,
                                                  const std::vector<std::string>& aHeaders);
  static std::vector<std::string> HTTPRedirectLines(const std::string& aLocation,
                                                    const std::vector<std::string>& aHeaders,
                                                    const std::string& aSoftware);

  // ---- state ----
  wsframe::TqirWSFrameReader& Reader() { return reader_; }
  // Hixie-76 reader state: 0 between frames, 1 inside a text frame.
  int Hixie76State() const { return hixie_.State() == 1 ? 1 : 0; }
  void ResetHixie76() { hixie_.Reset(); }
  // While idle: gives back the input and message buffers kept for reuse.
  void ReleaseIdleBuffers();
  // The last event is done with: its message's memory goes back now.
  void EndEvent() { reader_.EndEvent(); }

 private:
  bool ReadHixie76(WebSocketEvent& ev);
  bool ReadRawTCP(WebSocketEvent& ev);
  void SyncReaderOptions();
  // Ends the connection with a close frame of this code (when clean).
  void Fail(WebSocketEvent& ev, int aCode, std::string aText);
  void Emit(std::string_view aBytes) { out_.append(aBytes); }

  WebSocketSessionOptions opt_;
  wsframe::TqirWSFrameReader reader_;
  wsframe::TqirHixie76Reader hixie_;
  std::unique_ptr<wsframe::TqirTCPFrameCutter> cutter_;
  plat::MemoryStream tcpMessage_;
  TBytes in_;  // received, not yet read from inPos_ on
  size_t inPos_ = 0;
  std::string out_;
  TqirThreadListQueuePings pings_;
};

}  // namespace qir
