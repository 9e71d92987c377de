// The HTTP/2 layer of a WebSocket connection object: the same object serves
// WebSocket, HTTP/1.1 and HTTP/2 (after the server switched its transport to
// trpHTTP2).
//
// The frame engine (qirHTTP2_Frame.h) does the protocol work: this layer
// owns a reader and a writer attached to it, feeds received bytes to the
// reader, hands every complete request to OnHTTP2Request, writes replies as
// HEADERS and DATA, and turns protocol errors into GOAWAY or RST_STREAM.
//
// Writing: every frame of the connection (replies, ACKs, WINDOW_UPDATE,
// DATA, GOAWAY, PINGs) is built per call under one lock, the stream
// records' lock of the frame engine (the reader also holds it while it
// dispatches a read step), and appended in that order to the connection's
// output. One thread at a time writes the output to the socket, outside
// that lock, taking whatever gathered meanwhile: frames of concurrent
// replies go out together. Replies may come from any thread. The read step
// writes its output at its end; a reply it made is written as soon as it is
// whole when no other frame of the step, no promise and no worker's stream
// can follow it.
//
//   c.HTTP2Settings.MaxConcurrentStreams = 100;
//   c.SetOnHTTP2Request([](TqirWSConnection_Base_HTTP2& c, TqirHTTP2RequestData& r) {
//     c.WriteHTTP2Reply(r.StreamIdentifier, 200, {{"content-type", "text/plain"}}, "hi", false);
//   });
//   c.DoHTTP2Start();                    // our SETTINGS
//   ... DoHTTP2ReadBytes() on every read step of the connection's thread
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/net/HeaderList.h"
#include "platform/runtime/MemoryStream.h"
#include "websockets/core/base/qirBase_Output.h"
#include "websockets/core/protocol/qirHTTP2_Frame.h"
#include "websockets/core/protocol/qirHTTP2_Types.h"
#include "websockets/core/websocket/qirWebSocket_Classes.h"

namespace qir {

class TqirWSConnection_Base_HTTP2;

// Output gathered beyond which a writer of frames waits for the socket.
inline constexpr size_t kqirHTTP2MaxQueuedOutput = 1024 * 1024;

// One complete request stream: its fields as decoded (pseudo fields
// included), its body, its stream and, for a pushed resource, the promised
// stream that carries the answer.
struct TqirHTTP2RequestData {
  TqirHTTP2_HeaderList Fields;
  std::string Bytes;
  uint32_t StreamIdentifierRequest = 0;
  uint32_t StreamIdentifierPush = 0;
};

// The request is lent for the call: a handler that keeps it moves from it.
using TqirWSHTTP2RequestEvent =
    std::function<void(TqirWSConnection_Base_HTTP2& Connection, TqirHTTP2RequestData& aRequest)>;
using TqirHTTP2Fields = std::vector<std::pair<std::string, std::string>>;

// The value of the first "name=value" line of that name (exact name).
std::string HTTP2HeaderValue(const std::vector<std::string>& aHeaders, std::string_view aName);
// The value of the first field of that name (exact name); empty when none.
std::string_view HTTP2FieldValue(const TqirHTTP2_HeaderList& aFields, std::string_view aName);
// Connection-specific fields that never go out on HTTP/2.
bool IsHTTP2ConnectionField(std::string_view aName);

// Limits of the peer's behaviour.
inline constexpr int kqirHTTP2DefaultMaxResetsPerSecond = 200;
inline constexpr uint64_t kqirHTTP2DefaultMaxRequestBody = 16ull * 1024 * 1024;
inline constexpr uint64_t kqirHTTP2DefaultMaxBufferedBodies = 64ull * 1024 * 1024;
inline constexpr int kqirHTTP2DefaultSendStallTimeOut = 30000;
// Reply body bytes one connection may hold while they wait for the peer's
// window.
inline constexpr uint64_t kqirHTTP2DefaultMaxQueuedReplyBytes = 64ull * 1024 * 1024;
// A connection without an open stream for this long is closed (ms).
inline constexpr int kqirHTTP2DefaultIdleTimeOut = 30000;
// A reply body is queued in slices of this size, the next once the peer's
// window let the last one go.
inline constexpr size_t kqirHTTP2ReplySlice = 256 * 1024;

// The work a complete request stream has queued or running on the server.
// Its flag is set when the stream is reset (by either side) or the
// connection goes away: work not yet started is then dropped. The record
// is its task's; the connection lists it from BeginStreamWork until
// EndStreamWork, which its owner calls before the record goes.
class TqirHTTP2StreamWork {
 public:
  TqirHTTP2StreamWork(uint32_t aStream, uint64_t aBytes) : Stream(aStream), Bytes(aBytes) {}
  TqirHTTP2StreamWork(const TqirHTTP2StreamWork&) = delete;
  TqirHTTP2StreamWork& operator=(const TqirHTTP2StreamWork&) = delete;
  const uint32_t Stream;
  const uint64_t Bytes;  // the request body it holds
  std::atomic<bool> Cancelled{false};

 private:
  friend class TqirWSConnection_Base_HTTP2;
  size_t at_ = 0;  // its place in its connection's list (under the list's lock)
};

class TqirWSConnection_Base_HTTP2 : public TqirWSConnection_Abstract {
 public:
  TqirWSConnection_Base_HTTP2();
  ~TqirWSConnection_Base_HTTP2() override;

  // The frame objects (created on first use).
  TqirHTTP2_Frame& GetHTTP2FrameRead();
  TqirHTTP2_Frame& GetHTTP2FrameWrite();

  // Our SETTINGS, announced by DoHTTP2Start; set before it.
  TqirHTTP2Settings HTTP2Settings;
  // Streams reset per second, by the peer or by us (its errors, refused
  // streams), before the connection closes with ENHANCE_YOUR_CALM; <= 0:
  // no limit.
  std::atomic<int> MaxResetsPerSecond{kqirHTTP2DefaultMaxResetsPerSecond};

  // Largest request body; a larger one (declared or received) is answered
  // 413 and the stream reset (NO_ERROR). Set before the start.
  std::atomic<uint64_t> MaxRequestBody{kqirHTTP2DefaultMaxRequestBody};
  // Request body bytes the connection may hold at once, gathered or
  // waiting to be served; the stream that would pass it is refused.
  std::atomic<uint64_t> MaxBufferedBodies{kqirHTTP2DefaultMaxBufferedBodies};
  // A reply whose DATA the peer's window holds back longer than this (ms)
  // is reset (CANCEL) and its queued DATA dropped.
  std::atomic<int> SendStallTimeOut{kqirHTTP2DefaultSendStallTimeOut};
  // Reply bodies that wait for the peer's window, in bytes: a reply that
  // would pass it (beside another one) is reset (CANCEL) and let go at once,
  // and no further request of the connection is served until there is room.
  std::atomic<uint64_t> MaxQueuedReplyBytes{kqirHTTP2DefaultMaxQueuedReplyBytes};
  // A connection that has had no open stream for this long (ms) is closed
  // with GOAWAY (HTTP2IdleCheck); <= 0: never.
  std::atomic<int> IdleTimeOut{kqirHTTP2DefaultIdleTimeOut};

  // Before a worker serves a request: waits while the replies waiting for
  // the window fill MaxQueuedReplyBytes. False when the peer's window held
  // the connection's replies back past SendStallTimeOut: the request is
  // then refused unserved.
  bool WaitReplyRoom();
  // Called when the connection reads nothing more (closed, or its read in
  // another thread's stead failed): every reply waiting for the peer's
  // window, or for room, gives up at once.
  void HTTP2ReadEnded();
  // The peer's window held every reply of the connection back past
  // SendStallTimeOut, and has let nothing go nor been opened since.
  bool HTTP2SendStalled();
  // On the connection's thread, when it waits for bytes: closes the
  // connection (GOAWAY NO_ERROR) once it has had no open stream for
  // IdleTimeOut; otherwise answers when to look again (max: never).
  std::chrono::steady_clock::time_point HTTP2IdleCheck();

  // Work of a complete request, listed before it is queued and ended once
  // it ran or was dropped (by its owner, before the record goes). False
  // when aMax works of this connection are outstanding already, their
  // bodies would pass MaxBufferedBodies, the stream has work listed or a
  // GOAWAY went.
  bool BeginStreamWork(TqirHTTP2StreamWork& aWork, size_t aMax);
  // Takes it off the list (nothing when a reset or GOAWAY did).
  void EndStreamWork(TqirHTTP2StreamWork& aWork);
  size_t StreamWorkCount();
  // Refuses a new stream with RST_STREAM REFUSED_STREAM (a reset we send).
  void RefuseHTTP2Stream(uint32_t aStream);

  void SetOnHTTP2Request(TqirWSHTTP2RequestEvent h);

  // Writes our SETTINGS, marks the connection enabled and raises
  // OnUpdate(1) when aNotify.
  virtual void DoHTTP2Start(bool aNotify = true);
  // Appends the bytes of one or more whole frames (aBytes, then aMore) to
  // the output (under the write lock); past kqirHTTP2MaxQueuedOutput the
  // output is written first.
  virtual void DoHTTP2WriteBytes(std::string_view aBytes, std::string_view aMore = {});
  // Writes the gathered output unless another thread is writing it (that
  // one takes what gathered before it stops).
  // aDrain: also waits for a write in progress on another thread, so all that
  // was queued is written on return.
  void FlushHTTP2Output(bool aDrain = false);
  // While one lives on a thread, the replies that thread writes outside a
  // read step leave their output gathered (the later slices of a large
  // body excepted): a thread that writes several replies of one connection
  // in a row then writes them at once. Deferred(): a reply left output
  // that the thread must flush (FlushHTTP2Output) itself.
  class FlushLater {
   public:
    FlushLater();
    ~FlushLater();
    FlushLater(const FlushLater&) = delete;
    FlushLater& operator=(const FlushLater&) = delete;
    bool Deferred() const;

   private:
    bool outer_;
  };
  // A GOAWAY with the highest stream identifier received, the error code and
  // the debug text, then the connection is dropped. Once per connection.
  virtual void DoHTTP2GoAway(uint32_t aErrorCode, const std::string& aDebugData);
  // Reads the waiting bytes into the HTTP/2 frame reader. A stream error is
  // answered with RST_STREAM and the buffered frames behind it are read;
  // a connection error with GOAWAY and the close.
  virtual void DoHTTP2ReadBytes();
  void DoHTTP2Exception(const TqirHTTP2Exception& E);

  // ---- replies (any thread) ----
  // HEADERS (":status", the fields with connection-specific ones left out,
  // names lower-cased) and, unless aNoBody, the body as DATA on the stream.
  // 1xx, 204 and 304 never carry a body. A stream that is closed (reset
  // by the peer) gets nothing. Stream 0 takes the stream of the request
  // this thread serves (TqirHTTP2StreamScope); without one nothing is sent:
  // a reply never opens a stream of its own.
  // aPushLinks: paths promised (PUSH_PROMISE on aAuthority) between the
  // HEADERS and the body.
  virtual void WriteHTTP2Reply(uint32_t aStreamIdentifier, int aStatusCode, const TqirHTTP2Fields& aFields,
                               std::string_view aBody, bool aNoBody, const std::vector<std::string>& aPushLinks = {},
                               const std::string& aAuthority = {});
  // The same with fields given one by one to aEachField's sink.
  using FieldSink = std::function<void(std::string_view, std::string_view)>;
  void WriteHTTP2ReplyFields(uint32_t aStreamIdentifier, int aStatusCode,
                             const std::function<void(const FieldSink&)>& aEachField, std::string_view aBody,
                             bool aNoBody, const std::vector<std::string>& aPushLinks = {},
                             const std::string& aAuthority = {}) {
    SendHTTP2Reply(aStreamIdentifier, aStatusCode, aEachField, aBody, aNoBody, aPushLinks, aAuthority);
  }
  // The same with the fields of "Name: value" lines.
  void WriteHTTP2Reply(uint32_t aStreamIdentifier, int aStatusCode, const plat::HeaderList& aFields,
                       std::string_view aBody, bool aNoBody, const std::vector<std::string>& aPushLinks = {},
                       const std::string& aAuthority = {});
  virtual void WriteHTTP2ResponseStream(plat::MemoryStream& aStream, const std::string& aContentType,
                                        int aStreamIdentifier, const std::vector<std::string>& aHeaders,
                                        int aStatusCode = 200);
  virtual void WriteHTTP2Status(int aStatusCode, const std::string& aReason, int aStreamIdentifier,
                                const std::vector<std::string>& aHeaders);
  virtual void WriteHTTP2Redirect(const std::string& aLocation, const std::vector<std::string>& aHeaders,
                                  int aStreamIdentifier);
  // PUSH_PROMISE for aPath on aStreamIdentifier when the peer allows push;
  // the promised stream is answered after the read step
  // (SendPendingPushPromises). Returns the promised stream or 0.
  virtual uint32_t WriteHTTP2PushPromise(uint32_t aStreamIdentifier, const std::string& aPath,
                                         const std::string& aAuthority);
  // A PING frame without ACK carrying the first 8 bytes of the text. Never
  // waits: skipped while another write holds the connection or the socket
  // does not take bytes now (HTTP2WriteReady); a peer that took none of the
  // last kqirHTTP2MaxMissedPings pings is dropped.
  virtual void WriteHTTP2Ping(const std::string& aText);
  // Asks for the pushed resources promised during the read step.
  void SendPendingPushPromises();

  // The scheme of pushed requests; set before the start.
  std::string HTTP2PushScheme = "https";
  // Whether the socket takes bytes now without waiting; set before the
  // start (none: always).
  std::function<bool()> HTTP2WriteReady;

  // Highest stream identifier the peer opened.
  uint32_t HTTP2LastStreamId();
  // Streams reset so far, by the peer or by us.
  uint64_t HTTP2ResetsReceived() const;

 protected:
  // Drops the socket after a GOAWAY or a stalled peer.
  virtual void HTTP2Drop() { Disconnect(1000); }
  // A GOAWAY went out (or is going): the connection is closing.
  bool HTTP2GoAwaySent() const;

 private:
  void SendHTTP2Reply(uint32_t aStreamIdentifier, int aStatusCode,
                      const std::function<void(const FieldSink&)>& aEachField, std::string_view aBody, bool aNoBody,
                      const std::vector<std::string>& aPushLinks, const std::string& aAuthority);
  // A reply's HEADERS, its push promises and its first DATA (aData, when
  // aBody; aEnd ends the stream), under the stream table's lock.
  void WriteReplyFrames(TqirHTTP2_Frame& w, uint32_t aId, const std::function<void(const FieldSink&)>& aFields,
                        std::string_view aData, bool aBody, bool aEnd, const std::vector<std::string>& aPushLinks,
                        const std::string& aAuthority);
  void EnsureFrames();
  // On the reading thread, once a reply is whole in the output: writes it
  // now when nothing else of the read step or of a worker can follow it.
  void FlushAnswered();
  // Rethrows a failed write of FlushAnswered (reading thread).
  void RaiseReadWriteFailure();
  void OnReadRequest(TqirHTTP2_StreamResponse& s, TqirHTTP2_HeaderList& aFields, std::string& aBody);
  void OnReadReset(uint32_t aStream);
  void OnReadHeaders(const TqirHTTP2_Frame_Headers& f);
  void OnReadData(const TqirHTTP2_Frame_Data& f);
  // Answers 413 on a stream whose body is too large and resets it.
  [[noreturn]] void RefuseBody(uint32_t aStream);
  // Window changes: reply writers waiting for room look again.
  void SignalSendRoom();
  // Waits until the stream has no DATA queued (or is gone); false when the
  // peer's window held it back for SendStallTimeOut, or held every reply of
  // the connection back that long.
  bool WaitSendRoom(uint32_t aStream);
  // The peer let DATA go or opened its window: the connection is no longer
  // stalled.
  void NoteSendProgress(uint64_t aSent);
  // Resets a reply's stream (CANCEL) and counts the reset.
  void CancelReply(uint32_t aStream);
  // HTTP2IdleCheck's look at the streams, now.
  std::chrono::steady_clock::time_point HTTP2Check(std::chrono::steady_clock::time_point now,
                                                   std::chrono::milliseconds stall);
  size_t QueuedStreamData(uint32_t aStream);
  // A reset by either side: the stream's work is cancelled and the reset
  // counted; true when the count passes MaxResetsPerSecond.
  bool CountReset(uint32_t aStream);
  void CancelStreamWork(uint32_t aStream);
  void CancelAllStreamWork();
  void OnReadFirstFrame(bool aSettings);

  // What only HTTP/2 uses (frame layers, stream work, output, pushes),
  // made when the connection first needs it: a WebSocket or HTTP/1.1
  // connection never carries it.
  struct State;
  State& H2() const {
    if (State* s = h2_.load(std::memory_order_acquire)) return *s;
    return MakeH2();
  }
  State& MakeH2() const;
  mutable std::atomic<State*> h2_{nullptr};
};

// Pings a heartbeat may skip in a row before the peer counts as stalled.
inline constexpr int kqirHTTP2MaxMissedPings = 3;

// Marks the HTTP/2 stream whose request the calling thread serves, so that
// replies written without a stream (redirects, status answers) go out on it.
class TqirHTTP2StreamScope {
 public:
  TqirHTTP2StreamScope(const TqirWSConnection_Base_HTTP2* aConnection, uint32_t aStreamIdentifier);
  ~TqirHTTP2StreamScope();
  TqirHTTP2StreamScope(const TqirHTTP2StreamScope&) = delete;
  TqirHTTP2StreamScope& operator=(const TqirHTTP2StreamScope&) = delete;
  // The stream of this thread's request on that connection, or 0.
  static uint32_t Current(const TqirWSConnection_Base_HTTP2* aConnection);

 private:
  const TqirWSConnection_Base_HTTP2* prevConnection_;
  uint32_t prevStream_;
};

}  // namespace qir
