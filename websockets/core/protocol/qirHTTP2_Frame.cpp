/*
 * Cuts the incoming byte stream into HTTP/2 frames and applies them to the streams they name.
 * ReadBytes buffers input and steps between a header and a payload state; header blocks are
 * gathered over CONTINUATION frames, checked, stored on the stream's record and delivered once the
 * peer ends the stream. A reader and its attached writer share one stream table and its lock, and
 * the reader's own replies go out through the writer. A stream error drops that stream and is
 * thrown as a reset; a connection error is remembered and thrown again by later reads.
 */
#include "websockets/core/protocol/qirHTTP2_Frame.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>

#include "platform/http/HttpText.h"
#include "websockets/core/protocol/qirHTTP2_Frame_Internal.h"
#include "websockets/core/protocol/qirHTTP2_Helpers.h"

namespace qir {

using namespace h2frame;

// ---- The frame layer ----

TqirHTTP2_Frame::TqirHTTP2_Frame(Th2FrameRole aFrameRole)
    : FFrameRole(aFrameRole),
      reader_(aFrameRole == Th2FrameRole::h2frServerRead || aFrameRole == Th2FrameRole::h2frClientRead),
      client_(aFrameRole == Th2FrameRole::h2frClientRead || aFrameRole == Th2FrameRole::h2frClientWrite),
      FStreamIdentifierCounter(aFrameRole),
      FStreams(std::make_shared<TqirHTTP2_StreamResponses>()) {
  // Brings the limits derived from the settings in line with the defaults. The stream table must
  // exist by now, as the call takes its lock.
  SetLocalSettings(FLocalSettings);
}

// The two are linked by plain pointers and neither owns the other. The writer gives up its own
// stream table for the reader's, so streams it had opened before this call would be left behind.
void TqirHTTP2_Frame::AttachWriter(TqirHTTP2_Frame& aWriter) {
  FWriter = &aWriter;
  aWriter.FReader = this;
  aWriter.FStreams = FStreams;
}

// A non-empty failed_ is the mark of a dead connection that ReadBytes tests, so the message must
// not be empty.
[[noreturn]] void TqirHTTP2_Frame::ConnectionError(Th2ErrorCodes code, const std::string& msg) {
  failed_ = msg;
  failed_code_ = code;
  throw TqirHTTP2Exception(code, msg, Th2ErrorResponse::h2errGO_AWAY, 0);
}

// The stream leaves the table before the throw. A caller that catches this can therefore give data
// back to the connection only, as ReadData does.
[[noreturn]] void TqirHTTP2_Frame::StreamError(uint32_t id, Th2ErrorCodes code, const std::string& msg) {
  FStreams->DeleteStream(id, true);
  throw TqirHTTP2Exception(code, msg, Th2ErrorResponse::h2errRST_STREAM, id);
}

void TqirHTTP2_Frame::SetLocalSettings(const TqirHTTP2Settings& s) {
  std::lock_guard lock(FStreams->Lock);
  // The change is applied to the open streams as a signed difference, so a window may go below
  // zero: with 1000 left, going from 65535 to 16384 gives 1000 - 49151 = -48151.
  const int64_t delta = static_cast<int64_t>(s.InitialWindowSize) - FLocalSettings.InitialWindowSize;
  if (delta != 0)
    for (const auto& r : FStreams->Items()) r->FReadWindowSize += delta;
  FLocalSettings = s;
  FMaxFrameSize = std::clamp(s.MaxFrameSize, kqirHTTP2MinFrameSize, kqirHTTP2MaxFrameSize);
  FMaxConcurrentStreams = s.MaxConcurrentStreams;
  // Only a reader decodes header blocks, so only it passes these limits to its HPACK state.
  if (reader_) {
    FHPACK.SetDynamicTableSizeLimit(s.HeaderTableSize);
    FHPACK.SetMaxHeaderListSize(s.MaxHeaderListSize == 2147483647 ? 0 : s.MaxHeaderListSize);
  }
}

void TqirHTTP2_Frame::RaiseConnectionReadWindow(int64_t aWindow) {
  std::lock_guard lock(FStreams->Lock);
  // Data received and not yet given back still counts against the window.
  const int64_t granted = FReadWindowSize + FReadConsumed;
  // With 40000 left in the window and 25535 consumed but not given back, 65535 is granted; a
  // target of 1000000 then sends an increment of 934465. A target at or below the granted amount
  // sends nothing, so this call cannot shrink the window.
  const int64_t target = std::min(aWindow, kqirHTTP2MaxWindow);
  if (target <= granted) return;
  const auto inc = static_cast<uint32_t>(target - granted);
  FReadWindowSize += inc;
  std::string payload;
  AppendIntBE(payload, inc);
  WriteFrame(Th2FrameType::h2ftWINDOW_UPDATE, 0, 0, payload);
}

// With a writer attached, its callback is the only way out: if that is not set the bytes are
// dropped, even when this object has a callback of its own.
void TqirHTTP2_Frame::WriteOwn(std::string_view bytes) {
  if (FWriter) {
    if (FWriter->OnWriteBytes) FWriter->OnWriteBytes(bytes);
  } else if (OnWriteBytes) {
    OnWriteBytes(bytes);
  }
}

void TqirHTTP2_Frame::ReadBytes(const uint8_t* aBytes, size_t aLength) {
  if (!failed_.empty()) throw TqirHTTP2Exception(failed_code_, failed_, Th2ErrorResponse::h2errGO_AWAY, 0);
  std::lock_guard lock(FStreams->Lock);
  // Read bytes are cut off only when the buffer is used up or more than 65536 lie behind, which
  // saves moving the rest for every small frame. It has to happen here, outside the steps, because
  // payload views point into the buffer.
  if (FReadPos > 0 && (FReadPos == FReadBuffer.size() || FReadPos > 65536)) {
    FReadBuffer.erase(0, FReadPos);
    FReadPos = 0;
  }
  if (aLength) FReadBuffer.append(reinterpret_cast<const char*>(aBytes), aLength);
  // After a stream error the position is already past the bad frame, so the caller can go on with
  // the next call, even one with no new bytes.
  try {
    while (DoReadStep()) {
    }
  } catch (const TqirHTTP2Exception& e) {
    // This also remembers connection errors thrown by other code than ConnectionError.
    if (e.ErrorResponse == Th2ErrorResponse::h2errGO_AWAY) {
      failed_ = e.what();
      failed_code_ = e.ErrorCode;
    }
    throw;
  }
}

// Tells whether a next step could finish a frame, without consuming anything. Between frames it
// peeks at the length in the header; once the header is read, FFrameLength already holds it. It
// takes no lock itself.
bool TqirHTTP2_Frame::WholeFrameBuffered() const {
  const size_t avail = Buffered();
  if (FReadState == TqirHTTP2ReadState::h2rsPayload || FReadState == TqirHTTP2ReadState::h2rsPayloadWait)
    return avail >= FFrameLength;
  if (avail < kqirHTTP2FrameHeaderSize) return false;
  const std::string_view h(FReadBuffer.data() + FReadPos, kqirHTTP2FrameHeaderSize);
  return avail - kqirHTTP2FrameHeaderSize >= BytesToIntBE(h, 3, 0);
}

bool TqirHTTP2_Frame::DoReadStep() {
  const size_t avail = FReadBuffer.size() - FReadPos;
  if (FReadState == TqirHTTP2ReadState::h2rsHeader || FReadState == TqirHTTP2ReadState::h2rsHeaderWait) {
    if (avail < kqirHTTP2FrameHeaderSize) {
      FReadState = TqirHTTP2ReadState::h2rsHeaderWait;
      return false;
    }
    const std::string_view h(FReadBuffer.data() + FReadPos, kqirHTTP2FrameHeaderSize);
    FReadPos += kqirHTTP2FrameHeaderSize;
    const uint8_t type = static_cast<uint8_t>(h[3]);
    // Unknown types keep their length, so their payload is still read off the stream before it is
    // ignored.
    FFrameType = type <= 9 ? static_cast<Th2FrameType>(type) : Th2FrameType::h2ftUNKNOWN;
    FFrameLength = BytesToIntBE(h, 3, 0);
    FFrameFlags = static_cast<uint8_t>(h[4]);
    // The top bit is reserved and must be ignored on receipt.
    FStreamIdentifier = BE32(h, 5) & 0x7FFFFFFFu;
    FReadState = TqirHTTP2ReadState::h2rsPayload;
    // Checked before the payload has arrived, so an oversized frame is refused without being
    // buffered.
    CheckHeader();
    return true;
  }
  if (avail < FFrameLength) {
    FReadState = TqirHTTP2ReadState::h2rsPayloadWait;
    return false;
  }
  // The payload is a view into the read buffer, not a copy. Position and state move on before it
  // is handled, so an exception from the handler leaves the reader at the start of the next frame.
  const std::string_view payload(FReadBuffer.data() + FReadPos, FFrameLength);
  FReadPos += FFrameLength;
  FReadState = TqirHTTP2ReadState::h2rsHeader;
  DoPayload(payload);
  return true;
}

// Checks what the nine header bytes alone can show: size, order within a header block, and whether
// the type may name stream 0. Everything found here is an error of the whole connection.
void TqirHTTP2_Frame::CheckHeader() {
  using T = Th2FrameType;
  const T t = FFrameType;
  if (FFrameLength > FMaxFrameSize)
    ConnectionError(h2erFRAME_SIZE_ERROR, "Frame size greater than MaxFrameSize: " + std::to_string(FMaxFrameSize));
  // While a block is open no other frame may come in between, not even one of another stream.
  if (block_stream_ != 0) {
    if (t != T::h2ftCONTINUATION || FStreamIdentifier != block_stream_)
      ConnectionError(h2erPROTOCOL_ERROR,
                      "A header block without END_HEADERS must be followed by CONTINUATION "
                      "frames of its stream.");
  } else if (t == T::h2ftCONTINUATION) {
    ConnectionError(h2erPROTOCOL_ERROR,
                    "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION.");
  }
  const bool zero = FStreamIdentifier == 0;
  switch (t) {
    case T::h2ftDATA:
      if (zero) ConnectionError(h2erPROTOCOL_ERROR, "DATA FRAME: Stream Identifier can not be zero.");
      break;
    case T::h2ftHEADERS:
      if (zero) ConnectionError(h2erPROTOCOL_ERROR, "HEADER FRAME: Stream Identifier can not be zero.");
      break;
    case T::h2ftPRIORITY:
      if (zero) ConnectionError(h2erPROTOCOL_ERROR, "PRIORITY FRAME: Stream Identifier can not be zero.");
      break;
    case T::h2ftRST_STREAM:
      if (zero) ConnectionError(h2erPROTOCOL_ERROR, "RST_STREAM FRAME: Stream Identifier can not be zero.");
      if (FFrameLength != 4) ConnectionError(h2erFRAME_SIZE_ERROR, "Frame Size Error.");
      break;
    case T::h2ftPUSH_PROMISE:
      if (zero) ConnectionError(h2erPROTOCOL_ERROR, "PUSH PROMISE FRAME: Stream Identifier can not be zero.");
      break;
    case T::h2ftCONTINUATION:
      if (zero) ConnectionError(h2erPROTOCOL_ERROR, "CONTINUATION FRAME: Stream Identifier can not be zero.");
      break;
    case T::h2ftSETTINGS:
      if (!zero) ConnectionError(h2erPROTOCOL_ERROR, "SETTINGS FRAME: Stream Identifier can not be greater than zero.");
      if ((FFrameFlags & kH2FlagAck) && FFrameLength != 0)
        ConnectionError(h2erFRAME_SIZE_ERROR, "When Settings FRAME has ACK enabled, payload must be empty.");
      // Each setting takes two octets for its identifier and four for its value.
      if (FFrameLength % 6)
        ConnectionError(h2erFRAME_SIZE_ERROR, "SETTINGS FRAME: Payload must be multiple of 6 octets.");
      break;
    case T::h2ftPING:
      if (!zero) ConnectionError(h2erPROTOCOL_ERROR, "PING FRAME: Stream Identifier can not be greater than zero.");
      if (FFrameLength != 8) ConnectionError(h2erFRAME_SIZE_ERROR, "PING FRAME: Frame size must be 8 octets.");
      break;
    case T::h2ftGOAWAY:
      // The two fixed fields, last stream and error code, take four octets each; debug data may
      // follow.
      if (!zero) ConnectionError(h2erPROTOCOL_ERROR, "GO AWAY: Stream Identifier can not be greater than zero.");
      if (FFrameLength < 8) ConnectionError(h2erFRAME_SIZE_ERROR, "GO AWAY: Payload too short for its fields.");
      break;
    case T::h2ftWINDOW_UPDATE:
      // Stream 0 is allowed here, unlike for DATA or HEADERS: it then means the connection's
      // window.
      if (FFrameLength != 4) ConnectionError(h2erFRAME_SIZE_ERROR, "WINDOW UPDATE FRAME: Payload must be 4 octets.");
      break;
    default:
      break;
  }
}

void TqirHTTP2_Frame::DoPayload(std::string_view p) {
  using T = Th2FrameType;
  const uint32_t id = FStreamIdentifier;
  switch (FFrameType) {
    case T::h2ftDATA:
      ReadData(p);
      return;
    case T::h2ftHEADERS:
      ReadHeaders(p);
      return;
    case T::h2ftPUSH_PROMISE:
      ReadPushPromise(p);
      return;
    case T::h2ftCONTINUATION:
      ReadContinuation(p);
      return;
    case T::h2ftPRIORITY: {
      TqirHTTP2_Frame_Priority f(FFrameRole);
      f.FStreamIdentifier = id;
      f.FFrameLength = FFrameLength;
      // A malformed PRIORITY costs only its stream, whatever response the parser's exception asked
      // for.
      try {
        f.ReadPayload(p);
      } catch (const TqirHTTP2Exception& e) {
        StreamError(id, e.ErrorCode, e.what());
      }
      if (f.FStreamDependency == id) StreamError(id, h2erPROTOCOL_ERROR, "Stream cannot depends on itself.");
      if (OnReadFramePriority) OnReadFramePriority(f);
      return;
    }
    case T::h2ftRST_STREAM: {
      TqirHTTP2_Frame_RSTStream f(FFrameRole);
      f.FStreamIdentifier = id;
      f.FFrameLength = FFrameLength;
      f.ReadPayload(p);
      // A reset for a stream that has already gone is accepted, since both sides may close it at
      // the same time; one for a stream never opened is an error of the connection.
      if (!FStreams->GetStream(id) && FStreams->IsIdle(id))
        ConnectionError(h2erPROTOCOL_ERROR, "Idle Stream only accepts HEADERS or PUSHPROMISE frames.");
      // The record is gone before the handler runs, so the handler cannot look the stream up any
      // more.
      FStreams->DeleteStream(id);
      if (OnReadFrameRSTStream) OnReadFrameRSTStream(f);
      return;
    }
    case T::h2ftSETTINGS: {
      TqirHTTP2_Frame_Settings f(FFrameRole);
      f.FFrameLength = FFrameLength;
      f.ReadFlags(FFrameFlags);
      f.ReadPayload(p);
      // Our own settings take effect only when the peer acknowledges them. Acknowledgements come
      // in the order of sending, so each one belongs to the oldest pending entry.
      if (f.FACK && !pending_local_.empty()) {
        SetLocalSettings(pending_local_.front());
        pending_local_.pop_front();
        // A smaller window may leave consumed data to give back now.
        for (const auto& r : FStreams->Items()) GiveBack(r, 0);
      }
      if (!f.FACK) {
        f.ApplyTo(peer_settings_);
        if (FWriter) {
          // The values are in force before the acknowledgement goes out, because it tells the peer
          // that they are.
          FWriter->ApplyPeerSettings(peer_settings_);
          FWriter->WriteSettingsAck();
        }
      }
      if (OnReadFrameSettings) OnReadFrameSettings(f);
      return;
    }
    case T::h2ftPING: {
      TqirHTTP2_Frame_Ping f(FFrameRole);
      f.ReadFlags(FFrameFlags);
      f.ReadPayload(p);
      // An ACK is not answered; otherwise the two sides would send pings back and forth without
      // end.
      if (!f.FACK && FWriter) FWriter->WritePing(f.FPayLoad, true);
      if (OnReadFramePing) OnReadFramePing(f);
      return;
    }
    case T::h2ftGOAWAY: {
      TqirHTTP2_Frame_GoAway f(FFrameRole);
      f.ReadPayload(p);
      if (OnReadFrameGoAway) OnReadFrameGoAway(f);
      return;
    }
    case T::h2ftWINDOW_UPDATE: {
      TqirHTTP2_Frame_WindowUpdate f(FFrameRole);
      f.FStreamIdentifier = id;
      f.ReadPayload(p);
      // How far a zero increment reaches depends on where it is aimed: on stream 0 or an idle
      // stream it ends the connection, on any other only that stream.
      if (f.FWindowSizeIncrement == 0) {
        if (id == 0)
          ConnectionError(h2erPROTOCOL_ERROR,
                          "WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^31-1");
        if (FStreams->IsIdle(id) && !FStreams->GetStream(id))
          ConnectionError(h2erPROTOCOL_ERROR, "Idle Stream only accepts HEADERS or PUSHPROMISE frames.");
        StreamError(id, h2erPROTOCOL_ERROR,
                    "WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^31-1");
      }
      if (id != 0 && !FStreams->GetStream(id) && FStreams->IsIdle(id))
        ConnectionError(h2erPROTOCOL_ERROR, "Idle Stream only accepts HEADERS or PUSHPROMISE frames.");
      // The increment concerns what may be sent, so it goes to the writer; the reader's windows
      // stay untouched.
      if (FWriter) FWriter->ApplyWindowUpdate(id, f.FWindowSizeIncrement);
      if (OnReadFrameWindowUpdate) OnReadFrameWindowUpdate(f);
      return;
    }
    default:
      return;  // unknown types are ignored
  }
}

void TqirHTTP2_Frame::ReadData(std::string_view p) {
  const uint32_t id = FStreamIdentifier;
  TqirHTTP2_Frame_Data f(FFrameRole);
  f.FStreamIdentifier = id;
  f.FFrameLength = FFrameLength;
  f.ReadFlags(FFrameFlags);
  f.ReadPayload(p);
  // Flow control counts the whole payload, with padding and its length byte, and not just the
  // data.
  const int64_t len = FFrameLength;
  if (len > FReadWindowSize) ConnectionError(h2erFLOW_CONTROL_ERROR, "DATA FRAME: connection window exceeded.");
  // The connection is charged before the stream is looked up, because DATA for a stream that has
  // gone used up its window as well. Each early exit below returns the amount, or the window would
  // shrink for good.
  FReadWindowSize -= len;
  auto s = FStreams->GetStream(id);
  if (!s) {
    if (FStreams->IsIdle(id))
      ConnectionError(h2erPROTOCOL_ERROR, "Idle Stream only accepts HEADERS or PUSHPROMISE frames.");
    GiveBack(nullptr, static_cast<size_t>(len));
    if (FStreams->WasReset(id)) return;  // sent before the peer saw our RST_STREAM
    StreamError(id, h2erSTREAM_CLOSED, "DATA FRAME: Stream Identifier already closed.");
  }
  if (!s->RemoteOpen() || !s->FHeadersDone) {
    GiveBack(nullptr, static_cast<size_t>(len));
    StreamError(id, h2erSTREAM_CLOSED, "DATA FRAME: the stream is not open for DATA.");
  }
  if (len > s->FReadWindowSize) {
    GiveBack(nullptr, static_cast<size_t>(len));
    StreamError(id, h2erFLOW_CONTROL_ERROR, "DATA FRAME: stream window exceeded.");
  }
  s->FReadWindowSize -= len;
  const size_t n = f.FData.size();
  // Padding is consumed at once.
  GiveBack(s, static_cast<size_t>(len) - n);
  try {
    s->FBodyLength += n;
    // Too much data is caught at once, too little only in Deliver. A length of -1 means that none
    // was declared.
    if (s->FContentLength >= 0 && s->FBodyLength > static_cast<uint64_t>(s->FContentLength))
      StreamError(id, h2erPROTOCOL_ERROR, "CONTENT-LENGTH is not equal the DATA frame payload length");
    // The size limit applies to the kept body only; data passed on purely in fragments is not
    // added up against it.
    if (FFragmentedData != Th2FragmentedData::h2fdOnlyFragmented) {
      if (s->FBody.size() + n > FMaxBodySize) StreamError(id, h2erCANCEL, "Body too large.");
      // A body in one frame is taken, not copied, unless the frame is passed on.
      if (s->FBody.empty() && FFragmentedData == Th2FragmentedData::h2fdOnlyBuffer && !OnReadFrameData)
        s->FBody.swap(f.FData);
      else
        s->FBody += f.FData;
    }
  } catch (const TqirHTTP2Exception&) {
    // The refused data still counts for the connection: give it back.
    GiveBack(nullptr, n);
    throw;
  }
  // f.FData is still whole here: it was swapped away only in buffer-only mode without
  // OnReadFrameData, and then neither of these two calls runs.
  if (FFragmentedData != Th2FragmentedData::h2fdOnlyBuffer && OnReadStreamResponseFragment)
    OnReadStreamResponseFragment(*s, f.FData);
  if (OnReadFrameData) OnReadFrameData(f);
  if (f.FEndStream) {
    s->EndRemote();
    // The peer sends no more on this stream, so only the connection needs the room back. That
    // happens before Deliver, whose handler may take long while other streams want to send.
    if (FAutoConsume) GiveBack(nullptr, n);
    Deliver(s);
    CloseIfDone(s);
  } else if (FAutoConsume) {
    GiveBack(s, n);
  }
}

// Counts consumed bytes and returns them in batches, first for the connection and then for the
// stream; without a stream, only for the connection.
void TqirHTTP2_Frame::GiveBack(const TqirHTTP2_StreamResponses::Ptr& s, size_t n) {
  FReadConsumed += static_cast<int64_t>(n);
  // With a window of 65535 and frames of 16384, the first leaves 49151 and sends nothing. The
  // second leaves 32767 with 32768 consumed, so one update of 32768 brings the window back to
  // 65535.
  if (FReadConsumed > 0 && (FReadConsumed >= 32768 || FReadWindowSize < 32768)) {
    const uint32_t inc = static_cast<uint32_t>(FReadConsumed);
    FReadWindowSize += FReadConsumed;
    FReadConsumed = 0;
    TqirHTTP2_Frame_WindowUpdate w(FFrameRole);
    w.FWindowSizeIncrement = inc;
    std::string payload;
    w.BuildPayload(payload);
    WriteFrame(Th2FrameType::h2ftWINDOW_UPDATE, 0, 0, payload);
  }
  // A stream that can receive no more DATA gets no update, which the peer could not use.
  if (!s || !s->RemoteOpen() || !s->FHeadersDone) return;
  s->FReadConsumed += static_cast<int64_t>(n);
  // Half the initial window, rounded up: 32768 for 65535. The minimum of 1 keeps an initial window
  // of 0 from giving a threshold of 0.
  const int64_t threshold = std::max<int64_t>(1, (static_cast<int64_t>(FLocalSettings.InitialWindowSize) + 1) / 2);
  if (s->FReadConsumed >= threshold || s->FReadWindowSize < threshold) {
    const uint32_t inc = static_cast<uint32_t>(s->FReadConsumed);
    // A small window can bring us here with nothing consumed, and an update with increment 0 is a
    // protocol error.
    if (inc == 0) return;
    s->FReadWindowSize += s->FReadConsumed;
    s->FReadConsumed = 0;
    std::string payload;
    AppendIntBE(payload, inc);
    WriteFrame(Th2FrameType::h2ftWINDOW_UPDATE, 0, s->FStreamIdentifier, payload);
  }
}

// For use when FAutoConsume is off and the owner reports what it has processed. If the stream has
// gone, the connection still gets its share back. The lock is recursive, so a callback running
// under ReadBytes may call this.
void TqirHTTP2_Frame::ConsumeData(uint32_t aStreamIdentifier, size_t aLength) {
  std::lock_guard lock(FStreams->Lock);
  GiveBack(FStreams->GetStream(aStreamIdentifier), aLength);
}

void TqirHTTP2_Frame::ReadHeaders(std::string_view p) {
  const uint32_t id = FStreamIdentifier;
  TqirHTTP2_Frame_Headers f(FFrameRole);
  f.FStreamIdentifier = id;
  f.FFrameLength = FFrameLength;
  f.ReadFlags(FFrameFlags);
  const std::string_view fragment = f.ReadFields(p);
  block_stream_ = id;
  block_type_ = Th2FrameType::h2ftHEADERS;
  block_end_stream_ = f.FEndStream;
  block_stream_error_ = 0;
  block_ignore_ = false;
  block_fields_.clear();
  auto s = FStreams->GetStream(id);
  // Stream errors are put off until the whole block is decoded, because all streams share one
  // HPACK table and skipping fields would garble later blocks. The first error noted wins.
  const auto fail_later = [&](Th2ErrorCodes code, const char* msg) {
    if (block_stream_error_) return;
    block_stream_error_ = id;
    block_error_code_ = code;
    block_error_ = msg;
  };
  if (!s && FStreams->WasReset(id)) {
    // Sent before the peer saw our RST_STREAM: decoded (the table must stay
    // in step) and dropped.
    block_ignore_ = true;
  } else if (!s) {
    // New streams must come with rising ids, so an id that is no longer idle is either closed or
    // was passed over; both end the connection.
    if (!FStreams->IsIdle(id)) {
      if (FStreams->WasClosed(id))
        ConnectionError(h2erSTREAM_CLOSED, "HEADER FRAME: Stream Identifier already closed.");
      ConnectionError(h2erPROTOCOL_ERROR,
                      "StreamIdentifier: " + std::to_string(id) +
                          " is lower than LAST Stream Received: " + std::to_string(FLastStreamIdentifierRecv) + ".");
    }
    if (client_) ConnectionError(h2erPROTOCOL_ERROR, "HEADERS on a stream the client did not open.");
    // Streams opened by a client have odd ids.
    if ((id & 1) == 0) ConnectionError(h2erPROTOCOL_ERROR, "Received Stream Identifier is Even.");
    FLastStreamIdentifierRecv = id;
    // A stream over the limit gets no record, but its block is still decoded before it is refused.
    if (FStreams->CountOf(true) >= FMaxConcurrentStreams &&
        static_cast<uint32_t>(FStreams->GetConcurrentStreams(true)) >= FMaxConcurrentStreams) {
      FStreams->NoteOpened(id);
      fail_later(h2erREFUSED_STREAM, "CONCURRENT STREAM limit has been exceeded.");
    } else {
      // The send window starts at what the peer announced, or at the protocol's default of 65535
      // when there is no writer to know it.
      const int64_t send = FWriter ? FWriter->FPeerSettings.InitialWindowSize : 65535;
      s = FStreams->AddStream(id, Th2StreamState::h2ssOpen, send, FLocalSettings.InitialWindowSize);
    }
  } else if (s->FStreamState == Th2StreamState::h2ssReservedRemote) {
    // HEADERS on a promised stream start the pushed response: the server may now send, while this
    // side never could.
    s->FStreamState = Th2StreamState::h2ssHalfClosedLocal;
  } else if (!s->RemoteOpen()) {
    fail_later(h2erSTREAM_CLOSED,
               "Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.");
  }
  if (f.FPriority && f.FStreamDependency == id) fail_later(h2erPROTOCOL_ERROR, "Stream cannot depends on itself.");
  FHPACK.BeginBlock();
  DecodeFragment(fragment, f.FEndHeaders);
}

void TqirHTTP2_Frame::ReadPushPromise(std::string_view p) {
  const uint32_t id = FStreamIdentifier;
  if (!client_) ConnectionError(h2erPROTOCOL_ERROR, "PUSH_PROMISE frames are sent by servers only.");
  if (!FLocalSettings.EnablePush) ConnectionError(h2erPROTOCOL_ERROR, "PUSH_PROMISE received with push disabled.");
  TqirHTTP2_Frame_PushPromise f(FFrameRole);
  f.FStreamIdentifier = id;
  f.ReadFlags(FFrameFlags);
  f.ReadPayload(p);
  auto s = FStreams->GetStream(id);
  if (!s || !s->RemoteOpen()) ConnectionError(h2erPROTOCOL_ERROR, "PUSH_PROMISE on a stream that is not open.");
  const uint32_t promised = f.FPromisedStreamid;
  // The promised id must be even, not 0 and not used before; each of these failures gives the same
  // message.
  if ((promised & 1) || promised == 0 || !FStreams->IsIdle(promised))
    ConnectionError(h2erPROTOCOL_ERROR, "Received Stream Identifier is Odd.");
  const int64_t send = FWriter ? FWriter->FPeerSettings.InitialWindowSize : 65535;
  auto r = FStreams->AddStream(promised, Th2StreamState::h2ssReservedRemote, send, FLocalSettings.InitialWindowSize);
  r->FPromisedBy = id;
  // The block belongs to the stream that carried the promise, since CONTINUATION frames will name
  // that one. The promised id is kept apart until the block is complete.
  block_stream_ = id;
  block_type_ = Th2FrameType::h2ftPUSH_PROMISE;
  block_promised_ = promised;
  block_end_stream_ = false;
  block_stream_error_ = 0;
  block_ignore_ = false;
  block_fields_.clear();
  FHPACK.BeginBlock();
  DecodeFragment(f.FBlock, f.FEndHeaders);
}

void TqirHTTP2_Frame::ReadContinuation(std::string_view p) {
  TqirHTTP2_Frame_Continuation f(FFrameRole);
  f.FStreamIdentifier = FStreamIdentifier;
  f.ReadFlags(FFrameFlags);
  // The frame object is filled only for the handler; decoding works on the payload itself.
  if (OnReadFrameContinuation) {
    f.ReadPayload(p);
    OnReadFrameContinuation(f);
  }
  DecodeFragment(p, f.FEndHeaders);
}

// Fragments are decoded as they arrive and their fields pile up in block_fields_. Nothing is
// checked or delivered before the one with END_HEADERS.
void TqirHTTP2_Frame::DecodeFragment(std::string_view block, bool endHeaders) {
  FHPACK.DecodeFields(reinterpret_cast<const uint8_t*>(block.data()), block.size(), block_fields_);
  if (!endHeaders) return;
  FHPACK.EndBlock();
  FinishHeaderBlock();
}

void TqirHTTP2_Frame::FinishHeaderBlock() {
  const uint32_t id = block_stream_;
  // Cleared first, so that an error thrown below does not leave the reader waiting for
  // CONTINUATION.
  block_stream_ = 0;
  TqirHTTP2_HeaderList fields;
  fields.swap(block_fields_);
  if (block_type_ == Th2FrameType::h2ftPUSH_PROMISE) {
    const uint32_t promised = block_promised_;
    auto r = FStreams->GetStream(promised);
    // An invalid promise resets the promised stream and leaves the one that carried it alone.
    ValidateFields(fields, false, promised, true);
    if (r) r->FPromisedRequest = fields;
    TqirHTTP2_Frame_PushPromise f(FFrameRole);
    f.FStreamIdentifier = id;
    f.FPromisedStreamid = promised;
    f.FEndHeaders = true;
    f.FHeaders = std::move(fields);
    if (OnReadFramePushPromise) OnReadFramePushPromise(f);
    return;
  }
  if (block_ignore_) return;
  // The table is in step now, so the error noted in ReadHeaders can be thrown.
  if (block_stream_error_) StreamError(id, block_error_code_, block_error_);
  auto s = FStreams->GetStream(id);
  if (!s) return;
  // A second block on the same stream is taken as trailers.
  bool trailers = s->FHeadersDone;
  if (trailers && client_) {
    // A final response may follow informational (1xx) ones.
    const auto* st = Find(s->FHeaders, ":status");
    if (st && st->FValue.size() == 3 && st->FValue[0] == '1') trailers = false;
  }
  ValidateFields(fields, trailers, id, !client_);
  if (trailers) {
    if (!block_end_stream_) StreamError(id, h2erPROTOCOL_ERROR, "Trailers must end the stream.");
    s->FTrailers.swap(fields);
  } else {
    s->FHeadersDone = true;
    s->FContentLength = -1;
    for (const auto& f : fields) {
      if (std::string_view(f.FName) != "content-length") continue;
      uint64_t v = 0;
      const auto r = std::from_chars(f.FValue.data(), f.FValue.data() + f.FValue.size(), v);
      // The whole value must be a number of at most 2^62, and repeated fields must agree: "5"
      // twice passes, "5" with "6" fails, and so does "5x", where parsing stops before the end.
      if (r.ec != std::errc() || r.ptr != f.FValue.data() + f.FValue.size() || f.FValue.empty() || v > (1ull << 62) ||
          (s->FContentLength >= 0 && static_cast<uint64_t>(s->FContentLength) != v))
        StreamError(id, h2erPROTOCOL_ERROR, "CONTENT-LENGTH is not a valid length.");
      s->FContentLength = static_cast<int64_t>(v);
    }
    s->FHeaders.swap(fields);
    if (client_) {
      const auto* st = Find(s->FHeaders, ":status");
      // An informational response has no body, so a length it names must not be held against the
      // final one.
      if (st && st->FValue.size() == 3 && st->FValue[0] == '1' && !block_end_stream_) s->FContentLength = -1;
    }
  }
  // The list the record held before (a reused record's) keeps its room for
  // the next block.
  fields.clear();
  block_fields_.swap(fields);
  if (OnReadFrameHeaders) {
    TqirHTTP2_Frame_Headers f(FFrameRole);
    f.FStreamIdentifier = id;
    f.FEndHeaders = true;
    f.FEndStream = block_end_stream_;
    // Lent to the frame for the call, not copied.
    TqirHTTP2_HeaderList& kept = trailers ? s->FTrailers : s->FHeaders;
    // The destructor swaps the list back even when the handler throws, so the record does not lose
    // its fields.
    struct Lend {
      TqirHTTP2_HeaderList& a;
      TqirHTTP2_HeaderList& b;
      Lend(TqirHTTP2_HeaderList& x, TqirHTTP2_HeaderList& y) : a(x), b(y) { a.swap(b); }
      ~Lend() { a.swap(b); }
    } lend(f.FHeaders, kept);
    OnReadFrameHeaders(f);
  }
  if (block_end_stream_) {
    // The peer's side is marked closed before delivery; the record goes only if our side has ended
    // as well.
    s->EndRemote();
    Deliver(s);
    CloseIfDone(s);
  }
}

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

void TqirHTTP2_Frame::ValidateFields(const TqirHTTP2_HeaderList& fields, bool trailers, uint32_t id, bool request) {
  // This does not return, because StreamError throws. The code below relies on it, for instance
  // when it uses a pointer right after the test that it is set.
  const auto bad = [&](const std::string& msg) { StreamError(id, h2erPROTOCOL_ERROR, msg); };
  bool regular_seen = false;
  // The values of the known pseudo fields, noted on the way (each at most
  // once); other pseudo names in a few slots, a further one an error.
  const std::string *method = nullptr, *scheme = nullptr, *path = nullptr, *authority = nullptr,
                    *protocol = nullptr, *status = nullptr;
  std::string_view unknown_slots[8];
  size_t unknown_count = 0;
  for (const auto& f : fields) {
    const std::string_view n = f.FName;
    // A field from a table entry had its characters checked when the entry
    // was made.
    if (!f.FClean) {
      if (n.empty()) bad("HEADER name cannot be empty.");
      if (HTTP2ValueHasStop(f.FValue)) bad("HEADER value contains NUL, CR or LF.");
      if (!f.FValue.empty() && (IsBlank(f.FValue.front()) || IsBlank(f.FValue.back())))
        bad("HEADER value begins or ends with a blank.");
      // The quick test covers the usual case; the loop runs only to choose the message. It starts
      // after a leading colon, which is allowed in that place alone.
      if (!HTTP2NameCharsOk(n)) {
        for (size_t i = n[0] == ':' ? 1 : 0; i < n.size(); ++i) {
          const auto c = static_cast<unsigned char>(n[i]);
          if (HTTP2NameCharOk(c)) continue;
          if (c >= 'A' && c <= 'Z') bad("HEADER name cannot contain UPPERCASE letters.");
          bad("HEADER name contains a character that is not a token character.");
        }
      }
    }
    const bool is_pseudo = n[0] == ':';
    if (is_pseudo) {
      if (trailers) bad("PSEUDO-HEADER fields are not allowed in trailers.");
      if (regular_seen) bad("PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field.");
      const std::string** known = nullptr;
      // Sorting by length first leaves at most three names to compare.
      switch (n.size()) {
        case 5:
          if (n == ":path") known = &path;
          break;
        case 7:
          known = n == ":method" ? &method : n == ":scheme" ? &scheme : n == ":status" ? &status : nullptr;
          break;
        case 9:
          if (n == ":protocol") known = &protocol;
          break;
        case 10:
          if (n == ":authority") known = &authority;
          break;
      }
      if (known) {
        if (*known) bad("PSEUDO-HEADER field cannot be duplicated.");
        *known = &f.FValue;
        continue;
      }
      // Unknown names are refused further down in any case; they are noted here so that a
      // duplicate is reported as one.
      const auto unknown = std::span<const std::string_view>(unknown_slots, unknown_count);
      if (std::ranges::find(unknown, n) != unknown.end()) bad("PSEUDO-HEADER field cannot be duplicated.");
      if (unknown_count == std::size(unknown_slots)) bad("PSEUDO-HEADER field is Unknown.");
      unknown_slots[unknown_count++] = n;
      continue;
    }
    regular_seen = true;
    if (n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" || n == "upgrade")
      bad("CONNECTION HEADER fields are not allowed.");
    if (n == "te" && f.FValue != "trailers") bad("TE HEADER must not contain any value other than \"trailers\".");
  }
  if (trailers) return;
  const auto invalid = [&](std::string_view name, const std::string& v) {
    bad("PSEUDO-HEADER " + std::string(name) + " value \"" + v + "\" is invalid.");
  };
  if (!request) {
    if (unknown_count || method || scheme || path || authority || protocol) bad("PSEUDO-HEADER field is Unknown.");
    const std::string* st = status;
    if (!st) bad("PSEUDO-HEADER :status not found.");
    if (st->size() != 3 || !std::all_of(st->begin(), st->end(), [](char c) { return c >= '0' && c <= '9'; }))
      invalid(":status", *st);
    return;
  }
  const bool connect_protocol = FLocalSettings.EnableConnectProtocol;
  // A request may carry :protocol only if our settings announced extended CONNECT.
  if (unknown_count || status || (protocol && !connect_protocol)) bad("PSEUDO-HEADER field is Unknown.");
  if (!method) bad("PSEUDO-HEADER :method not found.");
  if (H2MethodIndex(*method) < 0) invalid(":method", *method);
  // A plain CONNECT names just an authority, so :scheme and :path are refused. With :protocol it
  // needs both, like any other request.
  const bool plain_connect = *method == "CONNECT" && !protocol;
  if (protocol && *method != "CONNECT") bad("PSEUDO-HEADER field is Unknown.");
  if (plain_connect) {
    if (scheme || path) bad("PSEUDO-HEADER field is Unknown.");
    if (!authority) bad("PSEUDO-HEADER :authority not found.");
    if (authority->empty()) invalid(":authority", *authority);
    return;
  }
  for (const auto& [name, v] : {std::pair{":authority", authority}, std::pair{":path", path}, std::pair{":scheme", scheme}}) {
    if (!v) bad("PSEUDO-HEADER " + std::string(name) + " not found.");
    if (v->empty()) invalid(name, *v);
  }
}

void TqirHTTP2_Frame::Deliver(const TqirHTTP2_StreamResponses::Ptr& s) {
  bool check = s->FContentLength >= 0;
  if (client_ && check) {
    const auto* st = Find(s->FHeaders, ":status");
    // Answers to HEAD and 304 may state the length of a body that is not sent, so they are not
    // measured against it.
    if (s->FRequestIsHead || (st && st->FValue == "304")) check = false;
  }
  if (check && static_cast<uint64_t>(s->FContentLength) != s->FBodyLength)
    StreamError(s->FStreamIdentifier, h2erPROTOCOL_ERROR, "CONTENT-LENGTH is not equal the DATA frame payload length");
  if (client_) {
    // Unlike the request handlers below, this one runs with the stream table locked.
    if (OnReadStreamResponse) OnReadStreamResponse(*s);
    return;
  }
  if (!OnReadRequest && !OnReadStreamResponse) return;
  // A request is served or handed on without the stream table, which other
  // threads need meanwhile to write replies on the connection; the record
  // is held (and not reused) until the call returns.
  struct Unlocked {
    std::recursive_mutex& m;
    // This releases one level of the recursive lock, so other threads get in only if the caller
    // holds it once, as ReadBytes does.
    explicit Unlocked(std::recursive_mutex& aLock) : m(aLock) { m.unlock(); }
    ~Unlocked() { m.lock(); }
  };
  if (!OnReadRequest) {
    Unlocked unlocked(FStreams->Lock);
    OnReadStreamResponse(*s);
    return;
  }
  // Taken while the table is still held; let go before it is held again.
  TqirHTTP2_HeaderList fields;
  fields.swap(s->FHeaders);
  std::string body = std::move(s->FBody);
  {
    // The lock is taken again even when the handler throws, so the guard in ReadBytes still
    // releases a lock it holds.
    Unlocked unlocked(FStreams->Lock);
    OnReadRequest(*s, fields, body);
    fields.clear();
  }
  // The emptied list goes back to the record for its room, unless the record has received new
  // fields meanwhile.
  if (s->FHeaders.empty()) s->FHeaders.swap(fields);
}

// Removes the record only when both directions have ended; a request still waiting for its reply
// keeps its stream.
void TqirHTTP2_Frame::CloseIfDone(const TqirHTTP2_StreamResponses::Ptr& s) {
  if (s->FStreamState == Th2StreamState::h2ssClosed) FStreams->DeleteStream(s->FStreamIdentifier);
}

}  // namespace qir
