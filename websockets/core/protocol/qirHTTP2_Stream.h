// Stream records of one HTTP/2 connection, shared by its frame reader and
// writer: state machine, received fields and body, both flow-control
// windows and the DATA waiting for the peer's windows.
//
// A record exists while its stream is open or half-closed (or reserved);
// it is freed as soon as the stream is closed (both END_STREAMs, or a
// RST_STREAM either way), so memory does not grow per request. A stream
// without a record is idle when its identifier is above the highest one its
// side has opened, else closed.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>
#include <memory>
#include <mutex>
#include <string>

#include "websockets/core/protocol/qirHTTP2_HPACK.h"
#include "websockets/core/protocol/qirHTTP2_Types.h"

namespace qir {

// Largest flow-control window (2^31 - 1).
inline constexpr int64_t kqirHTTP2MaxWindow = 2147483647;
// Bytes a closed stream's record may hold and still be kept for the next
// stream (its body room is kept up to this too).
inline constexpr size_t kReusedBodyCapacity = 16 * 1024;
// Closed records a connection keeps for its next streams: as many as one
// read step may close before the next streams open, within a byte bound
// (the records and what they hold).
inline constexpr size_t kSpareStreamRecords = 64;
inline constexpr size_t kSpareStreamBytes = 64 * 1024;

// DATA waiting for window: the payload, how much of it is sent, and how the
// frames carrying it look.
struct TqirHTTP2_Write_Data_Frame {
  std::string FData;
  size_t FOffset = 0;
  bool FEndStream = false;
  bool FPadded = false;
  uint8_t FPadLength = 0;
};

class TqirHTTP2_StreamResponse : public std::enable_shared_from_this<TqirHTTP2_StreamResponse> {
 public:
  explicit TqirHTTP2_StreamResponse(uint32_t id) : FStreamIdentifier(id) {}

  uint32_t FStreamIdentifier;
  Th2StreamState FStreamState = Th2StreamState::h2ssIdle;
  int64_t FWindowSize = 65535;      // send window the peer granted
  int64_t FReadWindowSize = 65535;  // what the peer may still send us
  int64_t FReadConsumed = 0;        // received and consumed, not yet given back

  TqirHTTP2_HeaderList FHeaders;          // the request (server) or response (client)
  TqirHTTP2_HeaderList FTrailers;         // fields of a HEADERS frame after the first
  std::string FBody;                      // gathered DATA (h2fdOnlyBuffer, h2fdAll)
  uint64_t FBodyLength = 0;               // DATA octets received, padding excluded
  int64_t FContentLength = -1;            // from content-length; -1 when absent
  bool FHeadersDone = false;              // the first header block arrived
  bool FRequestIsHead = false;            // client: this side sent a HEAD request
  uint32_t FPromisedBy = 0;               // client: stream of the PUSH_PROMISE
  TqirHTTP2_HeaderList FPromisedRequest;  // client: the request it announced

  std::deque<TqirHTTP2_Write_Data_Frame> FPending;  // DATA waiting for window

  bool RemoteOpen() const {
    return FStreamState == Th2StreamState::h2ssOpen || FStreamState == Th2StreamState::h2ssHalfClosedLocal;
  }
  bool LocalOpen() const {
    return FStreamState == Th2StreamState::h2ssOpen || FStreamState == Th2StreamState::h2ssHalfClosedRemote;
  }
  // Makes a record of a closed stream the fresh record of another one,
  // keeping the room its lists and body had (a large body is let go).
  void Reuse(uint32_t id);
  // Bytes its fields, body and queued DATA hold.
  size_t HeldBytes() const;
  // The peer ended its side (END_STREAM received).
  void EndRemote();
  // This side ended its side (END_STREAM sent).
  void EndLocal();
};

class TqirHTTP2_StreamResponses {
 public:
  using Ptr = std::shared_ptr<TqirHTTP2_StreamResponse>;

  // Guards the records, the windows and the DATA queue. Recursive: events
  // raised by the reader under it may write.
  std::recursive_mutex Lock;

  // The record of that stream, or null; constant time.
  Ptr GetStream(uint32_t id) const;
  // The same without a reference of its own, for a caller that reads the
  // record under the lock and calls nothing before it is done with it.
  TqirHTTP2_StreamResponse* FindStream(uint32_t id) const {
    return items_.empty() ? nullptr : index_[SlotOf(id)];
  }
  // Creates the record of a new stream (the caller checked that it is idle).
  Ptr AddStream(uint32_t id, Th2StreamState state, int64_t sendWindow, int64_t readWindow);
  // Frees the record (and its queued DATA); 0 and unknown ids are ignored.
  // aReset: this side reset the stream (RST_STREAM sent), so frames the
  // peer sent meanwhile are dropped quietly.
  void DeleteStream(uint32_t id, bool aReset = false);
  // Streams in open or half-closed state opened by the client (odd) or the
  // server (even).
  int GetConcurrentStreams(bool odd) const;
  // Records of streams opened by the client (odd) or the server (even),
  // whatever their state: never below GetConcurrentStreams.
  size_t CountOf(bool odd) const { return odd ? odd_ : items_.size() - odd_; }
  size_t Count() const { return items_.size(); }
  // The records, in the order their streams were opened.
  const std::deque<Ptr>& Items() const { return items_; }

  // Highest stream identifiers opened by the client (odd) and the server
  // (even, pushes).
  uint32_t FLastOdd = 0;
  uint32_t FLastEven = 0;
  bool IsIdle(uint32_t id) const { return id > ((id & 1) ? FLastOdd : FLastEven); }
  // The stream was open and is among the most recently closed ones (a
  // bounded memory, to tell a late frame from a bad identifier).
  bool WasClosed(uint32_t id) const { return closed_.Has(id); }
  bool WasReset(uint32_t id) const { return reset_.Has(id); }
  void NoteOpened(uint32_t id) {
    uint32_t& last = (id & 1) ? FLastOdd : FLastEven;
    if (id > last) last = id;
  }

 private:
  // The last identifiers noted, oldest overwritten first.
  class Recent {
   public:
    void Add(uint32_t id);
    bool Has(uint32_t id) const;

   private:
    static constexpr size_t kSize = 128;
    uint32_t ids_[kSize] = {};
    size_t next_ = 0;
    size_t count_ = 0;
  };

  size_t Home(uint32_t id) const { return (id * 0x9E3779B1u) >> shift_; }
  size_t SlotOf(uint32_t id) const;  // its slot, or the empty slot it would take
  void Grow();

  // Open order. Streams mostly close in about the order they opened: the
  // oldest leave from the front without the others moving up.
  std::deque<Ptr> items_;
  std::vector<TqirHTTP2_StreamResponse*> index_;  // the same records, open addressing by identifier
  unsigned shift_ = 32;
  size_t odd_ = 0;
  // Records of closed streams kept for the next streams: one still held by
  // a caller is not taken.
  struct Spare {
    Ptr record;
    size_t held;  // its HeldBytes and size when it closed
  };
  std::deque<Spare> spare_;
  size_t spareBytes_ = 0;
  Recent closed_;
  Recent reset_;
};

// New stream identifiers: odd for the client, even (pushes) for the server.
class TqirHTTP2_StreamIdentifierCounter {
 public:
  explicit TqirHTTP2_StreamIdentifierCounter(Th2FrameRole role) : FFrameRole(role) {}
  // First 1 for the client roles, 2 for the server roles; then + 2. Throws
  // a connection error when the identifiers are used up.
  uint32_t GetNewIdentifier();
  int64_t FNewStreamIdentifier = 0;
  Th2FrameRole FFrameRole;
};

}  // namespace qir
