// The WebSocket frame engine without I/O: RFC 6455 frame reading and
// writing, masking, UTF-8 checks, close-code rules, the Hixie-76 framing and
// the cutting of raw TCP streams into messages.
//
// Everything here takes bytes and gives bytes or events; nothing touches a
// socket or a connection. The connection classes (qirWebSocket_Indy.h) drive
// it over the platform's connections; tests and fuzzers drive it directly.
//
//   wsframe::TqirWSFrameReader reader(options);
//   while (!input.empty()) {
//     wsframe::TqirWSReadEvent ev;
//     size_t used = reader.Read(input.data(), input.size(), ev);
//     input.remove_prefix(used);
//     if (ev.Kind != wsframe::TqirWSReadEvent::None) handle(ev);   // before the next Read
//   }
//
// The reader stops after each event, so the event's message stays valid
// until the next Read. Every step is resumable at any byte boundary.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/MemoryStream.h"
#include "websockets/core/protocol/qirWebSocket_Const.h"
#include "websockets/core/protocol/qirWebSocket_Types.h"

namespace qir {

// Close codes the engine sends.
inline constexpr int kqirCloseNormal = 1000;
inline constexpr int kqirCloseProtocolError = 1002;
inline constexpr int kqirCloseInvalidData = 1007;
inline constexpr int kqirCloseTooBig = 1009;

// Default bound of one frame's payload and of one reassembled message (also
// of a Hixie-76 frame and a raw TCP message): larger ones close with 1009
// before anything is allocated for them.
inline constexpr uint64_t kqirDefaultMaxMessageSize = 64ull * 1024 * 1024;
// Default bound of the bytes a server's connections together hold in
// messages being read.
inline constexpr uint64_t kqirDefaultMaxMessageMemory = 512ull * 1024 * 1024;

// Largest payload of a control frame.
inline constexpr size_t kqirMaxControlPayload = 125;

// Texts of the refusals that have no entry in the message table.
inline constexpr std::string_view kqirFrameLengthError = "Invalid frame length";
inline constexpr std::string_view kqirMessageTooBigError = "Message too big";

// The wire opcode of an opcode (opNone has none: 0xFF).
uint8_t WireOpcode(TOpcode op);
// "continuation", "text", "binary", "close", "ping", "pong", else "none".
std::string_view OpcodeLogName(TOpcode op);
inline bool IsControlOpcode(TOpcode op) {
  return op == TOpcode::opClose || op == TOpcode::opPing || op == TOpcode::opPong;
}

// Close codes a peer may send: 1000-1003, 1007-1011 and 3000-4999.
bool IsValidCloseCode(int code);

// Exactly the well-formed UTF-8 of RFC 3629 (no surrogates, no overlongs,
// nothing above U+10FFFF, no sequence cut off at the end). Sixteen bytes at
// a time where the processor has SSSE3; ASCII runs are skipped whole.
bool IsValidUTF8(const uint8_t* data, size_t n);
// The same byte by byte (words over ASCII runs); the reference of the above.
bool IsValidUTF8Scalar(const uint8_t* data, size_t n);
inline bool IsValidUTF8(std::string_view s) {
  return IsValidUTF8(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// XORs n bytes with the key, byte i with key[(offset + i) % 4]. Word-wise.
void MaskPayload(uint8_t* data, size_t n, const std::array<uint8_t, 4>& key, size_t offset = 0);

// A fresh masking key from OpenSSL's generator (a per-thread pool of
// RAND_bytes output); each byte is uniform in 0..254.
std::array<uint8_t, 4> GetMaskKey();

// The first byte of a frame: FIN unless fragmented, RSV1 when asked, the wire
// opcode.
uint8_t GetFrameFirstByte(TOpcode op, bool fragmented, bool rsv1);

// Largest frame header: 2 + 8 length bytes + 4 mask bytes.
inline constexpr size_t kqirMaxFrameHeader = 14;
// Message and frame buffers up to this size are kept between messages for
// reuse; a larger one is given back once used.
inline constexpr size_t kqirKeepBuffer = 256 * 1024;
// Bytes of message memory a connection's reader stays counted for between
// messages (the buffer it keeps holds at least as much).
inline constexpr uint64_t kqirKeepHeld = 4 * 1024;

// A message's text: a large one takes the stream's bytes (no second copy;
// the stream is then empty), a small one is copied and the buffer kept.
inline std::string TakeMessageText(plat::MemoryStream& s) {
  return s.size() > kqirKeepBuffer ? s.release() : std::string(s.view());
}

// Bytes that every connection of a server together may hold in messages
// being read (gathered frames and inflated output). A connection that would
// pass the bound is refused the bytes and closes with 1009.
//
// The bytes held never pass the limit: the shared count is never raised
// above it. So that threads do not meet on that count for every message,
// each thread takes bytes through a credit of its own (one of kSlots, picked
// per thread): a take that its credit covers touches only the credit; one
// that it does not cover takes the bytes plus Chunk() more from the shared
// count; bytes given back go to the giver's credit, and a credit above two
// chunks returns all but one chunk. Credits count as used in the shared
// count, so at most kSlots * 2 * Chunk() (2 MiB at the default limit) of the
// limit may sit unused in credits; a take the shared count refuses first
// takes every credit back, so a message is refused only when the bytes held
// plus the credits other threads took meanwhile leave no room.
class TqirMessageMemory {
 public:
  static constexpr int kSlots = 16;
  static constexpr uint64_t kMaxChunk = 64 * 1024;

  explicit TqirMessageMemory(uint64_t aLimit) : limit_(aLimit) {}
  TqirMessageMemory(const TqirMessageMemory&) = delete;
  TqirMessageMemory& operator=(const TqirMessageMemory&) = delete;
  // Takes n bytes; false (nothing taken) when that would pass the limit.
  bool Take(uint64_t n);
  void Give(uint64_t n);
  // Bytes held by messages (the shared count less the credits).
  uint64_t Used() const;
  uint64_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  void SetLimit(uint64_t aLimit) { limit_.store(aLimit, std::memory_order_relaxed); }
  // Bytes a credit takes ahead: a 64th of the limit, at most kMaxChunk.
  uint64_t Chunk() const { return std::min(Limit() / 64, kMaxChunk); }
  // Less than half the limit taken (credits included); a relaxed look.
  bool UnderHalf() const { return used_.load(std::memory_order_relaxed) < Limit() / 2; }

 private:
  struct alignas(64) Slot {
    std::atomic<uint64_t> credit{0};
  };
  Slot& OwnSlot();
  bool TakeShared(uint64_t n);
  // Every credit back into the shared count.
  void Reclaim();

  alignas(64) std::atomic<uint64_t> limit_;
  std::atomic<uint64_t> used_{0};  // bytes held plus credits
  Slot slots_[kSlots];
};

// Writes the length field (and the mask key when masked) after the first
// byte into out; returns the header size (2 to 14 bytes).
size_t EncodeFrameHeader(uint8_t first_byte, uint64_t length, bool masked, const std::array<uint8_t, 4>& key,
                         uint8_t* out);

// Replaces out by one whole frame: header, then the payload, masked with a
// fresh key when masked. out's capacity is reused, so a caller that keeps
// one buffer allocates nothing per frame. Throws TqirWSException for a
// control frame above 125 bytes (never written).
void BuildFrame(std::string& out, TOpcode op, bool fragmented, bool rsv1, bool masked, std::string_view payload);

// The payload of a close frame: the code as two bytes big-endian when
// code >= 0 (else nothing), then the reason cut to fit 125 bytes.
std::string ClosePayload(int code, std::string_view reason = {});

// Cuts text to at most max bytes without splitting a UTF-8 sequence.
std::string_view CutUTF8(std::string_view text, size_t max);

// The reader's own types. They live in a namespace of their own because
// qir::TqirWSMsg names the message-table identifiers (qirWebSocket_Const.h);
// here TqirWSMsg is the read state of one message, MsgId the identifiers.
namespace wsframe {

using MsgId = ::qir::TqirWSMsg;

enum class TPayload : uint8_t { pa7bits, pa16bits, pa64bits };

// The compression hook of the reader and writer: the connection's extension
// set as the frame engine sees it.
class TqirWSFrameExtensions {
 public:
  virtual ~TqirWSFrameExtensions() = default;
  // An extension was negotiated on this connection.
  virtual bool ExtensionNegotiated() const = 0;
  // RSV bits (of 0x70) that the negotiated extensions give a meaning to.
  virtual uint8_t ClaimedRSV() const = 0;
  // A compression extension is active (outgoing data frames are compressed).
  virtual bool Compression() const = 0;
  // Told the first byte of every received data frame that opens a message.
  virtual void DecodeHeader(uint8_t first_byte) { (void)first_byte; }
};

// Read state of one message (the data message, or the control frame being
// read). Fields keep the names the connection's callers know.
class TqirWSMsg {
 public:
  TqirWSMsg() { Clear(); }
  ~TqirWSMsg() { ReleaseMemory(); }
  TqirWSMsg(const TqirWSMsg&) = delete;
  TqirWSMsg& operator=(const TqirWSMsg&) = delete;

  bool Continuation;  // the last frame read was a continuation frame
  bool Fragmented;    // the last frame had FIN clear
  int MaskIndex;      // masking key bytes read so far (0..4)
  TOpcode OpCode;     // of the message; opNone while none is open
  TPayload PayLoad;
  uint64_t PayLoadLength;           // of the frame being read
  int PLState;                      // extended-length bytes read so far
  std::vector<uint8_t> ReadBuffer;  // raw TCP: bytes not yet cut into a message
  bool ReadMasked;
  int State;  // 0 first byte, 1 second byte, 2 length, 3 mask, 4 payload
  std::array<uint8_t, 4> Mask;
  bool Compressed;       // RSV1 on the message's first frame
  uint64_t Remaining;    // payload bytes of the frame still to come
  uint64_t FrameOffset;  // payload bytes of the frame read so far

  // The message payload; unmasked bytes gathered from all its frames.
  plat::MemoryStream& Stream() { return stream_; }

  // Resets every field; the stream is emptied (a large buffer is released).
  void Clear();
  void ClearStream();
  // Makes the bytes this message holds aTotal in aMemory's count (never
  // less than already counted); false when aMemory refuses them. Clearing
  // the stream gives them back, except up to kqirKeepHeld bytes that stay
  // counted for the next message (so a stream of small messages does not
  // take and give for each); ReleaseIdleBuffer() and the destructor give
  // those back.
  bool HoldMemory(TqirMessageMemory* aMemory, uint64_t aTotal);
  uint64_t HeldMemory() const { return held_; }
  void ReleaseMemory();
  void ClearReadBuffer() { std::vector<uint8_t>().swap(ReadBuffer); }
  // Gives back the payload buffer when it holds no bytes, and its count.
  void ReleaseIdleBuffer() {
    if (stream_.size() != 0) return;
    (void)stream_.release();  // frees the allocation
    ReleaseMemory();
  }

 private:
  plat::MemoryStream stream_;
  TqirMessageMemory* memory_ = nullptr;
  uint64_t held_ = 0;
};

struct TqirWSReadEvent {
  enum TKind {
    None,      // all input consumed; more bytes needed
    Message,   // a whole message (text, binary, close, ping, pong)
    Fragment,  // one fragment (frgOnlyFragmented, frgAll)
    Error,     // protocol error: close with Code, raise Text
    Drop,      // a frame the reader cannot go on from: mark disconnected
  };
  TKind Kind = None;
  TqirWSMsg* Msg = nullptr;  // Message/Fragment: valid until the next Read
  bool More = false;         // Fragment: the frame had FIN clear
  int Code = 0;              // Error: close code; close Message: the peer's code (0: none)
  std::string Text;          // Error: message; close Message: the peer's reason
};

struct TqirWSReaderOptions {
  bool RequireMasked = true;  // server side: frames must be masked
  bool RejectMasked = false;  // client side: masked frames are a protocol error
  bool ValidateUTF8 = false;  // check text messages and close reasons
  TwsFragmentedMessages FragmentedMessages = TwsFragmentedMessages::frgOnlyBuffer;
  uint64_t MaxMessageSize = kqirDefaultMaxMessageSize;
  TqirWSFrameExtensions* Extensions = nullptr;  // not owned; may be null
  // Shared bound of data messages being gathered (not owned; may be null).
  TqirMessageMemory* Memory = nullptr;
};

// The RFC 6455 frame reader as a resumable state machine.
class TqirWSFrameReader {
 public:
  explicit TqirWSFrameReader(TqirWSReaderOptions options = {}) : opt_(options) {}

  TqirWSReaderOptions& Options() { return opt_; }

  // Consumes bytes until an event or the end of the input; returns how many
  // were consumed. Call it again (also with no bytes) until it reports None:
  // with frgAll the whole message follows its last fragment without further
  // input. After an Error or Drop the reader is spent: it consumes
  // everything and reports nothing.
  size_t Read(const uint8_t* data, size_t n, TqirWSReadEvent& ev);
  size_t Read(std::string_view data, TqirWSReadEvent& ev) {
    return Read(reinterpret_cast<const uint8_t*>(data.data()), data.size(), ev);
  }
  // The common case in one step: between messages, a whole text or binary
  // message in one frame (FIN set, no RSV bit, masked as required) that the
  // n bytes hold entirely. Decided and checked as Read would (lengths, the
  // bounds, UTF-8); returns the bytes used with ev a Message, or 0 when the
  // frame needs Read (every other frame, also one that Read refuses), having
  // only ended the last event as Read would.
  size_t ReadWholeFrame(const uint8_t* data, size_t n, TqirWSReadEvent& ev);

  TqirWSMsg& DataMessage() { return data_; }
  TqirWSMsg& ControlMessage() { return control_; }
  // The message of the frame being read.
  TqirWSMsg* Current() { return cur_; }
  bool Failed() const { return failed_; }
  // An event is due without further input (frgAll: the message after its
  // last fragment).
  bool HasPendingEvent() const { return deliver_after_fragment_; }
  // Forgets every message, the failure included.
  void Reset();
  // Between reads: gives back the message buffers that hold nothing (a
  // message being gathered keeps its bytes). Ends the last event's life.
  void ReleaseIdleBuffers();
  // The last event is done with: its message is cleared now (what it held
  // is given back) rather than at the next read.
  void EndEvent() { Settle(); }

 private:
  bool Fail(TqirWSReadEvent& ev, int code, std::string text);
  bool FirstByte(uint8_t b, TqirWSReadEvent& ev);
  bool SecondByte(uint8_t b, TqirWSReadEvent& ev);
  bool LengthDone(TqirWSReadEvent& ev);
  bool FrameComplete(TqirWSReadEvent& ev);
  bool CloseFrame(TqirWSReadEvent& ev);
  bool DeliverMessage(TqirWSReadEvent& ev);
  void Settle();
  // Undoes what ReadWholeFrame put into m (rare: out of line).
  [[gnu::cold, gnu::noinline]] static void Unread(TqirWSMsg& m);

  TqirWSReaderOptions opt_;
  TqirWSMsg data_, control_;
  TqirWSMsg* cur_ = nullptr;
  // What to undo before reading on after the last event.
  enum class Pending { Nothing, ClearCurrent, FragmentDone } pending_ = Pending::Nothing;
  bool deliver_after_fragment_ = false;  // frgAll: the message follows its last fragment
  bool failed_ = false;
};

// The Hixie-76 framing: 0x00, UTF-8 text, 0xFF; 0xFF 0x00 closes.
struct TqirHixie76Event {
  enum TKind { None, Message, Close, Error } Kind = None;
  std::string Text;  // Message: the frame's text; Error: the refusal
  int Code = 0;      // Error: 1009
};

class TqirHixie76Reader {
 public:
  explicit TqirHixie76Reader(uint64_t max_message = kqirDefaultMaxMessageSize) : max_(max_message) {}
  // Consumes bytes until an event or the end of the input.
  size_t Read(const uint8_t* data, size_t n, TqirHixie76Event& ev);
  // 0 between frames, 1 inside a text frame, 2 after 0xFF between frames.
  int State() const { return state_; }
  void SetMaxMessage(uint64_t max_message) { max_ = max_message; }
  void Reset() {
    state_ = 0;
    text_.clear();
  }

 private:
  uint64_t max_;
  int state_ = 0;
  std::string text_;
  bool failed_ = false;
};

// A Hixie-76 frame of text (opText) or the closing handshake (opClose);
// other opcodes give nothing.
std::string Hixie76Frame(TOpcode op, std::string_view text = {});

// Cuts a raw TCP byte stream into messages by an end-of-frame marker.
class TqirTCPFrameCutter {
 public:
  TqirTCPFrameCutter(TtcpEOFScanBuffer mode, std::string marker, uint64_t max_message = kqirDefaultMaxMessageSize)
      : mode_(mode), marker_(std::move(marker)), max_(max_message) {}

  // Takes the bytes of one read. False when the gathered message would grow
  // beyond the bound (nothing is kept then; close with 1009).
  bool Feed(std::string_view bytes);
  // The next complete message, if any.
  bool Next(std::string& message);
  size_t Buffered() const { return buf_.size() - head_; }
  void SetMaxMessage(uint64_t max_message) { max_ = max_message; }

 private:
  TtcpEOFScanBuffer mode_;
  std::string marker_;
  uint64_t max_;
  std::string buf_;  // gathered bytes from head_ on
  size_t head_ = 0;
  std::vector<std::string> ready_;
  size_t ready_head_ = 0;
};

}  // namespace wsframe
}  // namespace qir
