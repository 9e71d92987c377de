// The HTTP/2 frame layer (RFC 9113) without I/O: a resumable reader that
// turns received bytes into checked frames, header lists, requests or
// responses, and a writer that serializes frames and sends DATA as the
// peer's flow-control windows allow.
//
// One TqirHTTP2_Frame serves one direction of one connection (FFrameRole).
// A connection attaches its writer to its reader:
//
//   TqirHTTP2_Frame reader(Th2FrameRole::h2frServerRead), writer(Th2FrameRole::h2frServerWrite);
//   writer.OnWriteBytes = [&](std::string_view b) { socket.send(b); };
//   reader.AttachWriter(writer);        // shared stream records; peer SETTINGS,
//                                       // WINDOW_UPDATE, ACKs go to the writer
//   reader.OnReadStreamResponse = [&](TqirHTTP2_StreamResponse& s) { ... };
//   writer.WriteSettings(mySettings);   // also tells the reader our limits
//   try { reader.ReadBytes(p, n); }     // after the client preface
//   catch (const TqirHTTP2Exception& e) { GOAWAY or RST_STREAM, then for a
//                                         stream error ReadBytes(nullptr, 0)
//                                         goes on with what is buffered }
//
// Every check throws TqirHTTP2Exception; a connection error leaves the reader
// spent. A stream error has consumed its frame and closed (freed) the
// stream; the caller answers RST_STREAM and may go on reading.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "websockets/core/protocol/qirHTTP2_HPACK.h"
#include "websockets/core/protocol/qirHTTP2_Stream.h"
#include "websockets/core/protocol/qirHTTP2_Types.h"

namespace qir {

inline constexpr size_t kqirHTTP2FrameHeaderSize = 9;
inline constexpr std::string_view kqirHTTP2ClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr uint32_t kqirHTTP2MinFrameSize = 16384;
inline constexpr uint32_t kqirHTTP2MaxFrameSize = 16777215;
// Largest body gathered for one stream in h2fdOnlyBuffer / h2fdAll.
inline constexpr uint64_t kqirHTTP2DefaultMaxBodySize = 64ull * 1024 * 1024;

enum : uint8_t {
  kH2FlagEndStream = 0x1,
  kH2FlagAck = 0x1,
  kH2FlagEndHeaders = 0x4,
  kH2FlagPadded = 0x8,
  kH2FlagPriority = 0x20,
};

enum : uint16_t {
  kH2SettingHeaderTableSize = 1,
  kH2SettingEnablePush = 2,
  kH2SettingMaxConcurrentStreams = 3,
  kH2SettingInitialWindowSize = 4,
  kH2SettingMaxFrameSize = 5,
  kH2SettingMaxHeaderListSize = 6,
  kH2SettingEnableConnectProtocol = 8,
};

// ---- Frame objects: the fields of one frame of each type ----

class TqirHTTP2_Frame_Base {
 public:
  explicit TqirHTTP2_Frame_Base(Th2FrameRole aFrameRole) : FFrameRole(aFrameRole) {}
  virtual ~TqirHTTP2_Frame_Base() = default;
  virtual Th2FrameType Type() const = 0;
  // Resets the fields.
  virtual void Clear() {}
  virtual void ReadFlags(uint8_t) {}
  virtual uint8_t Flags() const { return 0; }
  // Parses a whole payload; throws TqirHTTP2Exception for one that is too
  // short for its fields or inconsistent.
  virtual void ReadPayload(std::string_view aPayload) = 0;
  // Appends the payload this frame writes.
  virtual void BuildPayload(std::string& aOut) const = 0;

  Th2FrameRole FFrameRole;
  uint32_t FStreamIdentifier = 0;
  uint32_t FFrameLength = 0;
};

class TqirHTTP2_Frame_Data : public TqirHTTP2_Frame_Base {
 public:
  using TqirHTTP2_Frame_Base::TqirHTTP2_Frame_Base;
  Th2FrameType Type() const override { return Th2FrameType::h2ftDATA; }
  void Clear() override { *this = TqirHTTP2_Frame_Data(FFrameRole); }
  void ReadFlags(uint8_t f) override;
  uint8_t Flags() const override;
  // FData is the payload without padding.
  void ReadPayload(std::string_view aPayload) override;
  void BuildPayload(std::string& aOut) const override;

  std::string FData;
  bool FEndStream = false;
  bool FPadded = false;
  uint8_t FPadLength = 0;
};

class TqirHTTP2_Frame_Headers : public TqirHTTP2_Frame_Base {
 public:
  using TqirHTTP2_Frame_Base::TqirHTTP2_Frame_Base;
  Th2FrameType Type() const override { return Th2FrameType::h2ftHEADERS; }
  void Clear() override { *this = TqirHTTP2_Frame_Headers(FFrameRole); }
  void ReadFlags(uint8_t f) override;
  uint8_t Flags() const override;
  // FBlock is the header block fragment (padding and priority removed).
  void ReadPayload(std::string_view aPayload) override;
  // The same checks and fields, but the fragment is returned (a view into
  // aPayload) instead of copied into FBlock.
  std::string_view ReadFields(std::string_view aPayload);
  void BuildPayload(std::string& aOut) const override;

  bool FEndHeaders = false;
  bool FEndStream = false;
  bool FPadded = false;
  bool FPriority = false;
  uint8_t FPadLength = 0;
  uint32_t FStreamDependency = 0;
  bool FExclusive = false;
  uint8_t FWeight = 0;
  std::string FBlock;
  TqirHTTP2_HeaderList FHeaders;  // the decoded list, once the block is whole
};

class TqirHTTP2_Frame_Priority : public TqirHTTP2_Frame_Base {
 public:
  using TqirHTTP2_Frame_Base::TqirHTTP2_Frame_Base;
  Th2FrameType Type() const override { return Th2FrameType::h2ftPRIORITY; }
  void Clear() override { *this = TqirHTTP2_Frame_Priority(FFrameRole); }
  void ReadPayload(std::string_view aPayload) override;
  void BuildPayload(std::string& aOut) const override;

  uint32_t FStreamDependency = 0;
  bool FExclusive = false;
  uint8_t FWeight = 0;
};

class TqirHTTP2_Frame_RSTStream : public TqirHTTP2_Frame_Base {
 public:
  using TqirHTTP2_Frame_Base::TqirHTTP2_Frame_Base;
  Th2FrameType Type() const override { return Th2FrameType::h2ftRST_STREAM; }
  void Clear() override { FErrorCode = 0; }
  void ReadPayload(std::string_view aPayload) override;
  void BuildPayload(std::string& aOut) const override;

  uint32_t FErrorCode = 0;  // any value; unknown codes are legal
};

class TqirHTTP2_Frame_Settings : public TqirHTTP2_Frame_Base {
 public:
  using TqirHTTP2_Frame_Base::TqirHTTP2_Frame_Base;
  Th2FrameType Type() const override { return Th2FrameType::h2ftSETTINGS; }
  void Clear() override {
    FACK = false;
    FEntries.clear();
  }
  void ReadFlags(uint8_t f) override { FACK = f & kH2FlagAck; }
  uint8_t Flags() const override { return FACK ? kH2FlagAck : 0; }
  void ReadPayload(std::string_view aPayload) override;
  void BuildPayload(std::string& aOut) const override;
  // Applies the entries, in order, onto settings.
  void ApplyTo(TqirHTTP2Settings& aSettings) const;
  // The entries of the values that differ from the protocol's defaults.
  void SetFrom(const TqirHTTP2Settings& aSettings);

  bool FACK = false;
  std::vector<std::pair<uint16_t, uint32_t>> FEntries;  // as received; unknown ids kept
};

class TqirHTTP2_Frame_PushPromise : public TqirHTTP2_Frame_Base {
 public:
  using TqirHTTP2_Frame_Base::TqirHTTP2_Frame_Base;
  Th2FrameType Type() const override { return Th2FrameType::h2ftPUSH_PROMISE; }
  void Clear() override { *this = TqirHTTP2_Frame_PushPromise(FFrameRole); }
  void ReadFlags(uint8_t f) override;
  uint8_t Flags() const override;
  void ReadPayload(std::string_view aPayload) override;
  void BuildPayload(std::string& aOut) const override;

  bool FEndHeaders = false;
  bool FPadded = false;
  uint8_t FPadLength = 0;
  uint32_t FPromisedStreamid = 0;
  std::string FBlock;
  TqirHTTP2_HeaderList FHeaders;
};

class TqirHTTP2_Frame_Ping : public TqirHTTP2_Frame_Base {
 public:
  using TqirHTTP2_Frame_Base::TqirHTTP2_Frame_Base;
  Th2FrameType Type() const override { return Th2FrameType::h2ftPING; }
  void Clear() override { FACK = false, FPayLoad.assign(8, '\0'); }
  void ReadFlags(uint8_t f) override { FACK = f & kH2FlagAck; }
  uint8_t Flags() const override { return FACK ? kH2FlagAck : 0; }
  void ReadPayload(std::string_view aPayload) override;
  void BuildPayload(std::string& aOut) const override;

  bool FACK = false;
  std::string FPayLoad = std::string(8, '\0');
};

class TqirHTTP2_Frame_GoAway : public TqirHTTP2_Frame_Base {
 public:
  using TqirHTTP2_Frame_Base::TqirHTTP2_Frame_Base;
  Th2FrameType Type() const override { return Th2FrameType::h2ftGOAWAY; }
  void Clear() override { *this = TqirHTTP2_Frame_GoAway(FFrameRole); }
  void ReadPayload(std::string_view aPayload) override;
  void BuildPayload(std::string& aOut) const override;

  std::string FAdditionalDebugData;
  uint32_t FErrorCode = 0;
  uint32_t FLastStreamid = 0;
};

class TqirHTTP2_Frame_WindowUpdate : public TqirHTTP2_Frame_Base {
 public:
  using TqirHTTP2_Frame_Base::TqirHTTP2_Frame_Base;
  Th2FrameType Type() const override { return Th2FrameType::h2ftWINDOW_UPDATE; }
  void Clear() override { FWindowSizeIncrement = 0; }
  // The reserved bit is ignored; an increment of 0 is PROTOCOL_ERROR (a
  // stream error on a stream).
  void ReadPayload(std::string_view aPayload) override;
  void BuildPayload(std::string& aOut) const override;

  uint32_t FWindowSizeIncrement = 0;
};

class TqirHTTP2_Frame_Continuation : public TqirHTTP2_Frame_Base {
 public:
  using TqirHTTP2_Frame_Base::TqirHTTP2_Frame_Base;
  Th2FrameType Type() const override { return Th2FrameType::h2ftCONTINUATION; }
  void Clear() override { FEndHeaders = false, FPayLoad.clear(); }
  void ReadFlags(uint8_t f) override { FEndHeaders = f & kH2FlagEndHeaders; }
  uint8_t Flags() const override { return FEndHeaders ? kH2FlagEndHeaders : 0; }
  void ReadPayload(std::string_view aPayload) override { FPayLoad.assign(aPayload); }
  void BuildPayload(std::string& aOut) const override { aOut += FPayLoad; }

  bool FEndHeaders = false;
  std::string FPayLoad;
};

// ---- The frame layer ----

class TqirHTTP2_Frame {
 public:
  using WriteBytesEvent = std::function<void(std::string_view)>;
  using StreamEvent = std::function<void(TqirHTTP2_StreamResponse&)>;
  using RequestEvent = std::function<void(TqirHTTP2_StreamResponse&, TqirHTTP2_HeaderList&, std::string&)>;
  using FragmentEvent = std::function<void(TqirHTTP2_StreamResponse&, std::string_view)>;
  template <class F>
  using FrameEvent = std::function<void(const F&)>;

  explicit TqirHTTP2_Frame(Th2FrameRole aFrameRole);
  TqirHTTP2_Frame(const TqirHTTP2_Frame&) = delete;
  TqirHTTP2_Frame& operator=(const TqirHTTP2_Frame&) = delete;

  Th2FrameRole FrameRole() const { return FFrameRole; }
  TqirHTTP2_HPACK& GetHPACK() { return FHPACK; }
  TqirHTTP2_StreamIdentifierCounter& GetStreamIdentifierCounter() { return FStreamIdentifierCounter; }
  TqirHTTP2_StreamResponses& Streams() { return *FStreams; }

  // ---- Reading (h2frServerRead, h2frClientRead) ----

  // Shares this reader's stream records with the writer; the peer's
  // SETTINGS, WINDOW_UPDATE frames and the ACKs of SETTINGS and PING go to
  // it, and the writer's SETTINGS set this reader's limits.
  void AttachWriter(TqirHTTP2_Frame& aWriter);
  // Feeds received bytes (after the preface): every whole frame is checked
  // and dispatched before it returns; the rest waits. Throws
  // TqirHTTP2Exception (see the header comment).
  void ReadBytes(const uint8_t* aBytes, size_t aLength);
  void ReadBytes(std::string_view b) { ReadBytes(reinterpret_cast<const uint8_t*>(b.data()), b.size()); }
  // Our own settings: frame size, header table size, header list size,
  // concurrency and the stream receive window. Called by the attached
  // writer's WriteSettings.
  void SetLocalSettings(const TqirHTTP2Settings& aSettings);
  // Settings just sent: the stricter values take effect with their ACK.
  void SetPendingLocalSettings(const TqirHTTP2Settings& aSettings);
  // Gives received DATA back to the peer's windows (after FAutoConsume is
  // cleared, the owner calls it as it consumes the data).
  void ConsumeData(uint32_t aStreamIdentifier, size_t aLength);
  // Raises the connection's receive window to aWindow (never lowers it):
  // sends the WINDOW_UPDATE on stream 0 that grants the difference.
  void RaiseConnectionReadWindow(int64_t aWindow);
  // Received bytes not yet read as a whole frame.
  size_t Buffered() const { return FReadBuffer.size() - FReadPos; }
  // A whole frame waits to be dispatched (while one is dispatched: the one
  // this read step dispatches next).
  bool WholeFrameBuffered() const;

  Th2FragmentedData FFragmentedData = Th2FragmentedData::h2fdOnlyBuffer;
  bool FAutoConsume = true;  // DATA counts as consumed once delivered
  uint64_t FMaxBodySize = kqirHTTP2DefaultMaxBodySize;
  // Complete request (server) or response (client): fields, body, trailers.
  StreamEvent OnReadStreamResponse;
  // Server, in place of the above: the request's fields and body, taken from
  // the record under the stream table's lock and lent for the call (made
  // without it); the list's room goes back to the record after.
  RequestEvent OnReadRequest;
  // Each DATA payload as it arrives (h2fdOnlyFragmented, h2fdAll).
  FragmentEvent OnReadStreamResponseFragment;
  FrameEvent<TqirHTTP2_Frame_Data> OnReadFrameData;
  // A whole header block; its list is the stream record's, lent for the call.
  FrameEvent<TqirHTTP2_Frame_Headers> OnReadFrameHeaders;
  FrameEvent<TqirHTTP2_Frame_Priority> OnReadFramePriority;
  FrameEvent<TqirHTTP2_Frame_RSTStream> OnReadFrameRSTStream;
  FrameEvent<TqirHTTP2_Frame_Settings> OnReadFrameSettings;
  FrameEvent<TqirHTTP2_Frame_PushPromise> OnReadFramePushPromise;
  FrameEvent<TqirHTTP2_Frame_Ping> OnReadFramePing;
  FrameEvent<TqirHTTP2_Frame_GoAway> OnReadFrameGoAway;
  FrameEvent<TqirHTTP2_Frame_WindowUpdate> OnReadFrameWindowUpdate;
  FrameEvent<TqirHTTP2_Frame_Continuation> OnReadFrameContinuation;

  // ---- Writing (h2frServerWrite, h2frClientWrite) ----

  WriteBytesEvent OnWriteBytes;
  // When set, a frame goes out as its header and its payload (not copied
  // into one buffer first); else through OnWriteBytes.
  std::function<void(std::string_view, std::string_view)> OnWriteFrame;

  // SETTINGS with the values that differ from the defaults; also sets the
  // attached reader's limits.
  void WriteSettings(const TqirHTTP2Settings& aSettings);
  void WriteSettingsAck();
  void WritePing(std::string_view aPayload8, bool aAck = false);
  void WriteGoAway(uint32_t aLastStreamId, uint32_t aErrorCode, std::string_view aDebugData = {});
  // Closes (frees) the stream and drops its queued DATA.
  void WriteRSTStream(uint32_t aStreamIdentifier, uint32_t aErrorCode);
  void WriteWindowUpdate(uint32_t aStreamIdentifier, uint32_t aIncrement);
  // Encodes the list and writes it as HEADERS, followed by CONTINUATION
  // frames when the block exceeds the peer's maximum frame size. Stream 0
  // opens a new stream (client); returns the stream identifier.
  uint32_t WriteHeaders(uint32_t aStreamIdentifier, const TqirHTTP2_HeaderList& aHeaders, bool aEndStream,
                        int aPadLength = -1);
  // The same for an answer on a stream the peer opened (or one reserved for
  // a push): the fields are encoded as aEachField hands them to its sink,
  // names lower-cased.
  using FieldSink = std::function<void(std::string_view, std::string_view)>;
  void WriteHeaders(uint32_t aStreamIdentifier, const std::function<void(const FieldSink&)>& aEachField,
                    bool aEndStream);
  // Those HEADERS followed by aData, ending the stream's side when
  // aEndStream: in one write when the windows take the data in one frame,
  // else the data as WriteData sends or queues it.
  void WriteHeadersAndData(uint32_t aStreamIdentifier, const std::function<void(const FieldSink&)>& aEachField,
                           std::string_view aData, bool aEndStream);
  // PUSH_PROMISE on a client stream for a new even stream; returns it.
  uint32_t WritePushPromise(uint32_t aStreamIdentifier, const TqirHTTP2_HeaderList& aRequest);
  // Queues a body part and sends what the windows allow (frames of at most
  // the peer's maximum frame size; END_STREAM on the frame that completes
  // it). A pad length >= 0 pads every frame.
  void WriteData(uint32_t aStreamIdentifier, std::string_view aData, bool aEndStream, int aPadLength = -1);
  // The peer's settings: max frame size, header table size, and a new
  // initial window changes every stream's send window by the difference.
  void ApplyPeerSettings(const TqirHTTP2Settings& aSettings);
  // A WINDOW_UPDATE received: grows the connection or stream send window
  // and sends queued DATA. Throws FLOW_CONTROL_ERROR above 2^31-1.
  void ApplyWindowUpdate(uint32_t aStreamIdentifier, uint32_t aIncrement);
  // Sends queued DATA of every stream, oldest stream first.
  void SendAll();
  int64_t ConnectionSendWindow() const { return FConnectionWindowSize; }
  const TqirHTTP2Settings& PeerSettings() const { return FPeerSettings; }
  // Bytes of DATA queued and not yet sent.
  size_t QueuedData();
  // DATA payload bytes sent so far (any thread; changes under the stream
  // records' lock).
  uint64_t DataSent() const { return data_sent_.load(std::memory_order_relaxed); }

 private:
  [[noreturn]] void ConnectionError(Th2ErrorCodes code, const std::string& msg);
  [[noreturn]] void StreamError(uint32_t id, Th2ErrorCodes code, const std::string& msg);
  bool DoReadStep();
  void CheckHeader();
  void DoPayload(std::string_view payload);
  void ReadData(std::string_view payload);
  void ReadHeaders(std::string_view payload);
  void ReadPushPromise(std::string_view payload);
  void ReadContinuation(std::string_view payload);
  void DecodeFragment(std::string_view block, bool endHeaders);
  void FinishHeaderBlock();
  void ValidateFields(const TqirHTTP2_HeaderList& fields, bool trailers, uint32_t id, bool request);
  void Deliver(const TqirHTTP2_StreamResponses::Ptr& s);
  void CloseIfDone(const TqirHTTP2_StreamResponses::Ptr& s);
  void GiveBack(const TqirHTTP2_StreamResponses::Ptr& s, size_t n);
  void WriteOwn(std::string_view bytes);

  void WriteFrame(Th2FrameType type, uint8_t flags, uint32_t stream, std::string_view payload);
  void SendStream(TqirHTTP2_StreamResponse& s);

  Th2FrameRole FFrameRole;
  bool reader_;
  bool client_;
  TqirHTTP2_StreamIdentifierCounter FStreamIdentifierCounter;
  TqirHTTP2_HPACK FHPACK;
  std::shared_ptr<TqirHTTP2_StreamResponses> FStreams;
  TqirHTTP2_Frame* FWriter = nullptr;
  TqirHTTP2_Frame* FReader = nullptr;

  // Reader state.
  std::string FReadBuffer;
  size_t FReadPos = 0;
  TqirHTTP2ReadState FReadState = TqirHTTP2ReadState::h2rsHeader;
  Th2FrameType FFrameType = Th2FrameType::h2ftUNKNOWN;
  uint8_t FFrameFlags = 0;
  uint32_t FFrameLength = 0;
  uint32_t FStreamIdentifier = 0;
  std::string failed_;  // set by a connection error
  Th2ErrorCodes failed_code_ = h2erNO_ERROR;
  TqirHTTP2Settings peer_settings_;  // as received, applied onto the writer
  // The header block being received: its stream (0: none) and kind.
  uint32_t block_stream_ = 0;
  Th2FrameType block_type_ = Th2FrameType::h2ftUNKNOWN;
  bool block_end_stream_ = false;
  uint32_t block_promised_ = 0;
  uint32_t block_stream_error_ = 0;  // stream error found before the block ended
  bool block_ignore_ = false;        // a late block of a stream we reset
  Th2ErrorCodes block_error_code_ = h2erNO_ERROR;
  std::string block_error_;
  TqirHTTP2_HeaderList block_fields_;
  TqirHTTP2Settings FLocalSettings;
  std::deque<TqirHTTP2Settings> pending_local_;  // sent, not yet acknowledged
  int64_t FReadWindowSize = 65535;               // connection receive window
  int64_t FReadConsumed = 0;
  uint32_t FMaxFrameSize = kqirHTTP2MinFrameSize;
  uint32_t FMaxConcurrentStreams = 2147483647;
  uint32_t FLastStreamIdentifierRecv = 0;

  // Writer state.
  // With aData: one DATA frame of it goes with the block when nothing waits
  // before it and the windows take it (*aData is then cleared); aDataEnd
  // ends the stream's side with it.
  template <class E>
  void WriteHeaderBlock(uint32_t id, const TqirHTTP2_StreamResponses::Ptr& s, E&& aEncode, bool aEndStream,
                        int aPadLength, std::string_view* aData = nullptr, bool aDataEnd = false);
  // One DATA frame of aSize may go now, unqueued and unpadded.
  bool DataGoesNow(const TqirHTTP2_StreamResponse& s, int64_t aSize) const {
    return s.FPending.empty() && aSize <= static_cast<int64_t>(FPeerSettings.MaxFrameSize) &&
           aSize <= FConnectionWindowSize && aSize <= s.FWindowSize;
  }
  std::string headers_block_, headers_out_;  // reused by WriteHeaders
  // The field HEADERS under the lock; false when the stream takes none.
  bool WriteFieldsLocked(uint32_t aStreamIdentifier, const std::function<void(const FieldSink&)>& aEachField,
                         bool aEndStream, std::string_view* aData, bool aDataEnd);
  bool headers_busy_ = false;
  TqirHTTP2Settings FPeerSettings;
  int64_t FConnectionWindowSize = 65535;
  std::atomic<uint64_t> data_sent_{0};
  void CountSent(int64_t n) { data_sent_.store(data_sent_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  // DATA of n octets went on the stream: both windows shrink by it.
  void SpendWindows(TqirHTTP2_StreamResponse& s, int64_t n) {
    FConnectionWindowSize -= n;
    s.FWindowSize -= n;
    CountSent(n);
  }
};

}  // namespace qir
