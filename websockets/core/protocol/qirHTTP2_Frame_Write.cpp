// The HTTP/2 frame layer's writing side: frames out, flow control, settings.
#include "websockets/core/protocol/qirHTTP2_Frame.h"

#include <algorithm>

#include "websockets/core/protocol/qirBase_ThreadScratch.h"
#include "websockets/core/protocol/qirHTTP2_Helpers.h"
#include "websockets/core/protocol/qirHTTP2_Frame_Internal.h"

namespace qir {

using namespace h2frame;

// ---- Writing ----

void TqirHTTP2_Frame::WriteFrame(Th2FrameType type, uint8_t flags, uint32_t stream, std::string_view payload) {
  const auto head = FrameHead(type, flags, stream, payload.size());
  // The writing side can hand over head and payload as two pieces, which saves copying the
  // payload. Both are views, and the head lives on this stack frame, so the callback must finish
  // with them before it returns.
  if (!reader_ && OnWriteFrame) {
    OnWriteFrame(std::string_view(head.data(), head.size()), payload);
    return;
  }
  // One buffer per thread, reused; a frame written from within OnWriteBytes
  // gets its own.
  TqirThreadScratch<std::string> scratch;
  std::string& out = scratch.Get();
  // The scratch buffer may still hold the previous frame, so it is emptied before the capacity
  // check; shrinking works on the size, which is then zero.
  out.clear();
  if (out.capacity() > 64 * 1024) out.shrink_to_fit();  // a large frame does not stay held
  out.reserve(kqirHTTP2FrameHeaderSize + payload.size());
  out.append(head.data(), head.size());
  out += payload;
  // A reading instance sends its own frames through WriteOwn and does not use the write callbacks.
  if (reader_)
    WriteOwn(out);
  else if (OnWriteBytes)
    OnWriteBytes(out);
}

void TqirHTTP2_Frame::WriteSettings(const TqirHTTP2Settings& aSettings) {
  TqirHTTP2_Frame_Settings f(FFrameRole);
  f.SetFrom(aSettings);
  std::string p;
  f.BuildPayload(p);
  {
    // The lock covers just the write. It is released before the reader is told, which takes the
    // lock of its own FStreams.
    std::lock_guard lock(FStreams->Lock);
    WriteFrame(Th2FrameType::h2ftSETTINGS, 0, 0, p);
  }
  if (FReader) FReader->SetPendingLocalSettings(aSettings);
}

void TqirHTTP2_Frame::SetPendingLocalSettings(const TqirHTTP2Settings& aSettings) {
  std::lock_guard lock(FStreams->Lock);
  // Until the peer acknowledges them, it may still act on the old values:
  // the more lenient of both hold meanwhile.
  pending_local_.push_back(aSettings);
  // Starting from the new settings means that those not merged below, such as
  // MaxConcurrentStreams, take effect at once.
  TqirHTTP2Settings now = aSettings;
  // Lowering the window from 65535 to 1000 keeps 65535 for now; raising it from 1000 to 65535
  // counts immediately.
  now.InitialWindowSize = std::max(aSettings.InitialWindowSize, FLocalSettings.InitialWindowSize);
  now.MaxFrameSize = std::max(aSettings.MaxFrameSize, FLocalSettings.MaxFrameSize);
  now.HeaderTableSize = std::max(aSettings.HeaderTableSize, FLocalSettings.HeaderTableSize);
  now.MaxHeaderListSize = std::max(aSettings.MaxHeaderListSize, FLocalSettings.MaxHeaderListSize);
  now.EnablePush = aSettings.EnablePush || FLocalSettings.EnablePush;
  SetLocalSettings(now);
}

void TqirHTTP2_Frame::WriteSettingsAck() {
  std::lock_guard lock(FStreams->Lock);
  WriteFrame(Th2FrameType::h2ftSETTINGS, kH2FlagAck, 0, {});
}

void TqirHTTP2_Frame::WritePing(std::string_view aPayload8, bool aAck) {
  TqirHTTP2_Frame_Ping f(FFrameRole);
  // Longer input is cut here and shorter input is filled with zeros by BuildPayload, so the frame
  // always has eight octets.
  f.FPayLoad.assign(aPayload8.substr(0, 8));
  std::string p;
  f.BuildPayload(p);
  // The payload is built before locking, so the lock is held just while the frame goes out.
  std::lock_guard lock(FStreams->Lock);
  WriteFrame(Th2FrameType::h2ftPING, aAck ? kH2FlagAck : 0, 0, p);
}

void TqirHTTP2_Frame::WriteGoAway(uint32_t aLastStreamId, uint32_t aErrorCode, std::string_view aDebugData) {
  TqirHTTP2_Frame_GoAway f(FFrameRole);
  f.FLastStreamid = aLastStreamId;
  f.FErrorCode = aErrorCode;
  f.FAdditionalDebugData.assign(aDebugData);
  std::string p;
  f.BuildPayload(p);
  std::lock_guard lock(FStreams->Lock);
  WriteFrame(Th2FrameType::h2ftGOAWAY, 0, 0, p);
}

void TqirHTTP2_Frame::WriteRSTStream(uint32_t aStreamIdentifier, uint32_t aErrorCode) {
  std::string p;
  AppendIntBE(p, aErrorCode);
  std::lock_guard lock(FStreams->Lock);
  // Stream and frame are handled under one lock, so no other thread's write under that lock can
  // put a frame for this stream between the two steps.
  FStreams->DeleteStream(aStreamIdentifier, true);
  WriteFrame(Th2FrameType::h2ftRST_STREAM, 0, aStreamIdentifier, p);
}

void TqirHTTP2_Frame::WriteWindowUpdate(uint32_t aStreamIdentifier, uint32_t aIncrement) {
  std::string p;
  AppendIntBE(p, aIncrement & 0x7FFFFFFFu);
  std::lock_guard lock(FStreams->Lock);
  // Stream 0 stands for the connection's window, another identifier for that stream's.
  WriteFrame(Th2FrameType::h2ftWINDOW_UPDATE, 0, aStreamIdentifier, p);
}

// Encodes a header block and writes it as HEADERS plus as many CONTINUATION frames as it needs.
// The caller holds the lock and has checked that the stream may send. If aData is given and can go
// at once, it leaves in the same write and *aData is emptied, which tells the caller that nothing
// remains to be sent.
template <class E>
void TqirHTTP2_Frame::WriteHeaderBlock(uint32_t id, const TqirHTTP2_StreamResponses::Ptr& s, E&& aEncode,
                                       bool aEndStream, int aPadLength, std::string_view* aData, bool aDataEnd) {
  // The block and the frames are built in buffers the writer keeps (under
  // the lock); a write from within OnWriteBytes gets its own.
  std::string ownBlock, ownOut;
  const bool reuse = !headers_busy_;
  std::string& block = reuse ? headers_block_ : ownBlock;
  std::string& out = reuse ? headers_out_ : ownOut;
  struct Hold {
    bool& busy;
    const bool was;
    // The earlier value is restored rather than false: when a nested call ends, the outer one is
    // still using the kept buffers.
    explicit Hold(bool& b) : busy(b), was(b) { busy = true; }
    ~Hold() {
      busy = was;
    }
  } hold(headers_busy_);
  block.clear();
  out.clear();
  // Encoding can change the HPACK table that the peer mirrors, so blocks must go out in the order
  // they were encoded. Holding the lock from here through the write ensures that.
  aEncode(block);
  const size_t max = FPeerSettings.MaxFrameSize;
  const bool padded = aPadLength >= 0;
  const uint8_t pad = padded ? static_cast<uint8_t>(std::min(aPadLength, 255)) : 0;
  const size_t overhead = padded ? 1 + static_cast<size_t>(pad) : 0;
  // The first fragment leaves room for the padding; CONTINUATION frames
  // carry the rest, all written in one piece so nothing can come between.
  const size_t first = std::min(block.size(), max > overhead ? max - overhead : 0);
  // The 2 allows for the HEADERS head and for that of a DATA frame that may follow.
  out.reserve(block.size() + overhead + kqirHTTP2FrameHeaderSize * (2 + block.size() / std::max<size_t>(max, 1)));
  const auto head = [&](Th2FrameType type, uint8_t flags, size_t length) {
    const auto h = FrameHead(type, flags, id, length);
    out.append(h.data(), h.size());
  };
  uint8_t flags = (aEndStream ? kH2FlagEndStream : 0) | (padded ? kH2FlagPadded : 0);
  // END_HEADERS belongs on the last frame of the block alone, while END_STREAM stays on HEADERS
  // even when CONTINUATION frames follow.
  if (first == block.size()) flags |= kH2FlagEndHeaders;
  head(Th2FrameType::h2ftHEADERS, flags, first + overhead);
  AppendPadded(out, padded, pad, std::string_view(block).substr(0, first));
  for (size_t pos = first; pos < block.size();) {
    const size_t n = std::min(max, block.size() - pos);
    head(Th2FrameType::h2ftCONTINUATION, pos + n == block.size() ? kH2FlagEndHeaders : 0, n);
    out.append(block, pos, n);
    pos += n;
  }
  // Buffers grown by a large block do not stay held.
  const auto trim = [](std::string& b) {
    if (b.capacity() > 64 * 1024) std::string().swap(b);
  };
  const int64_t dataSize = aData ? static_cast<int64_t>(aData->size()) : 0;
  if (dataSize > 0 && !aEndStream && !reader_ && OnWriteFrame && DataGoesNow(*s, dataSize)) {
    // The DATA frame's head follows the block; its payload is not copied.
    head(Th2FrameType::h2ftDATA, aDataEnd ? kH2FlagEndStream : 0, static_cast<size_t>(dataSize));
    // The first piece holds the header frames and the DATA head, the second the data itself.
    OnWriteFrame(out, *aData);
    *aData = {};
    SpendWindows(*s, dataSize);
    // The DATA frame now carries the end of the stream, so the closing step below has to follow
    // its flag.
    aEndStream = aDataEnd;
  } else if (OnWriteBytes) {
    OnWriteBytes(out);
  }
  trim(block);
  trim(out);
  // The state changes after the write, since closing may remove the stream.
  if (aEndStream) {
    s->EndLocal();
    CloseIfDone(s);
  }
}

uint32_t TqirHTTP2_Frame::WriteHeaders(uint32_t aStreamIdentifier, const TqirHTTP2_HeaderList& aHeaders,
                                       bool aEndStream, int aPadLength) {
  std::lock_guard lock(FStreams->Lock);
  uint32_t id = aStreamIdentifier;
  auto s = id ? FStreams->GetStream(id) : nullptr;
  if (!s) {
    // The identifier is taken under the same lock as the write, so new streams reach the wire in
    // rising order, as HTTP/2 demands.
    if (id == 0) id = FStreamIdentifierCounter.GetNewIdentifier();
    if (!FStreams->IsIdle(id)) return id;  // closed or reset meanwhile: nothing to write
    // The stream starts with the peer's initial window and our own; 65535 is the protocol's
    // default where there is no reader to ask.
    s = FStreams->AddStream(id, Th2StreamState::h2ssIdle, FPeerSettings.InitialWindowSize,
                            FReader ? FReader->FLocalSettings.InitialWindowSize : 65535);
  }
  if (s->FStreamState == Th2StreamState::h2ssIdle) {
    s->FStreamState = Th2StreamState::h2ssOpen;
    // The method is looked up just when the stream leaves idle, so a later block, such as
    // trailers, does not alter FRequestIsHead.
    const auto* m = Find(aHeaders, ":method");
    s->FRequestIsHead = m && m->FValue == "HEAD";
  } else if (s->FStreamState == Th2StreamState::h2ssReservedLocal) {
    // This is the response on a promised stream; the peer has nothing to send there, so its side
    // counts as closed.
    s->FStreamState = Th2StreamState::h2ssHalfClosedRemote;
  } else if (!s->LocalOpen()) {
    // Our side has already ended. The identifier is returned all the same, so it is no proof that
    // something was written.
    return id;
  }
  WriteHeaderBlock(id, s, [&](std::string& block) { FHPACK.Encode(aHeaders, block); }, aEndStream, aPadLength);
  return id;
}

void TqirHTTP2_Frame::WriteHeaders(uint32_t aStreamIdentifier, const std::function<void(const FieldSink&)>& aEachField,
                                   bool aEndStream) {
  std::lock_guard lock(FStreams->Lock);
  WriteFieldsLocked(aStreamIdentifier, aEachField, aEndStream, nullptr, false);
}

void TqirHTTP2_Frame::WriteHeadersAndData(uint32_t aStreamIdentifier,
                                          const std::function<void(const FieldSink&)>& aEachField,
                                          std::string_view aData, bool aEndStream) {
  // WriteData locks again on this thread, so Lock has to be recursive.
  std::lock_guard lock(FStreams->Lock);
  // Without data the HEADERS end the stream's side themselves.
  if (!WriteFieldsLocked(aStreamIdentifier, aEachField, aData.empty() && aEndStream, &aData, aEndStream)) return;
  // aData is empty here if the header write already took it; otherwise it goes through the normal
  // queue and window rules.
  if (!aData.empty()) WriteData(aStreamIdentifier, aData, aEndStream);
}

bool TqirHTTP2_Frame::WriteFieldsLocked(uint32_t aStreamIdentifier,
                                        const std::function<void(const FieldSink&)>& aEachField, bool aEndStream,
                                        std::string_view* aData, bool aDataEnd) {
  // Unlike the overload taking a header list, this does not open a stream: an unknown one yields
  // false and nothing is encoded, which leaves the HPACK table untouched.
  auto s = FStreams->GetStream(aStreamIdentifier);
  if (!s) return false;
  if (s->FStreamState == Th2StreamState::h2ssReservedLocal)
    s->FStreamState = Th2StreamState::h2ssHalfClosedRemote;
  else if (!s->LocalOpen())
    return false;
  WriteHeaderBlock(
      aStreamIdentifier, s,
      [&](std::string& block) {
        FHPACK.BeginEncode(block);
        // One reference captured: the sink is kept in place, not allocated.
        struct {
          TqirHTTP2_HPACK& hpack;
          std::string& block;
          size_t at = 0;
        } to{FHPACK, block};
        // The sink runs once per field; at passes the field's position in the block to the
        // encoder, starting from 0.
        aEachField([&to](std::string_view name, std::string_view value) {
          to.hpack.EncodeField(to.at++, name, value, false, to.block, true);
        });
      },
      aEndStream, -1, aData, aDataEnd);
  return true;
}

uint32_t TqirHTTP2_Frame::WritePushPromise(uint32_t aStreamIdentifier, const TqirHTTP2_HeaderList& aRequest) {
  std::lock_guard lock(FStreams->Lock);
  auto s = FStreams->GetStream(aStreamIdentifier);
  // 0 is not a usable stream identifier, so it can report that no push was made. A client may not
  // push, nor may a server whose peer has turned push off.
  if (!s || !FPeerSettings.EnablePush || client_) return 0;
  const uint32_t promised = FStreamIdentifierCounter.GetNewIdentifier();
  // The promised stream waits in the reserved state until WriteHeaders sends its response.
  FStreams->AddStream(promised, Th2StreamState::h2ssReservedLocal, FPeerSettings.InitialWindowSize,
                      FReader ? FReader->FLocalSettings.InitialWindowSize : 65535);
  std::string block;
  // The identifier goes in front of the encoded fields in the same buffer, so the split counts it:
  // with a maximum of 16384 the first frame has room for 16380 octets of fields.
  AppendIntBE(block, promised);
  FHPACK.Encode(aRequest, block);
  const size_t max = FPeerSettings.MaxFrameSize;
  std::string out;
  size_t pos = 0;
  bool firstFrame = true;
  do {
    const size_t n = std::min(max, block.size() - pos);
    const bool last = pos + n == block.size();
    const auto head = FrameHead(firstFrame ? Th2FrameType::h2ftPUSH_PROMISE : Th2FrameType::h2ftCONTINUATION,
                                last ? kH2FlagEndHeaders : 0, aStreamIdentifier, n);
    out.append(head.data(), head.size());
    out.append(block, pos, n);
    pos += n;
    firstFrame = false;
  } while (pos < block.size());
  // The frames go out in one call, because nothing may come between a PUSH_PROMISE and its
  // CONTINUATION frames.
  if (OnWriteBytes) OnWriteBytes(out);
  return promised;
}

void TqirHTTP2_Frame::WriteData(uint32_t aStreamIdentifier, std::string_view aData, bool aEndStream, int aPadLength) {
  std::lock_guard lock(FStreams->Lock);
  auto s = FStreams->GetStream(aStreamIdentifier);
  if (!s || !s->LocalOpen()) return;  // reset or finished: the data has nowhere to go
  const auto size = static_cast<int64_t>(aData.size());
  // Padded data takes the queue, as does an empty write without an end, which SendStream then
  // discards.
  if (aPadLength < 0 && (size > 0 || aEndStream) && DataGoesNow(*s, size)) {
    // Nothing queued and the windows take it: one frame now, no copy.
    WriteFrame(Th2FrameType::h2ftDATA, aEndStream ? kH2FlagEndStream : 0, s->FStreamIdentifier, aData);
    SpendWindows(*s, size);
    if (aEndStream) s->EndLocal();
    CloseIfDone(s);
    return;
  }
  TqirHTTP2_Write_Data_Frame item;
  // What cannot go now may wait for a WINDOW_UPDATE, long after the caller's view has ended, so
  // the item owns a copy.
  item.FData.assign(aData);
  item.FEndStream = aEndStream;
  item.FPadded = aPadLength >= 0;
  item.FPadLength = item.FPadded ? static_cast<uint8_t>(std::min(aPadLength, 255)) : 0;
  // Joining at the back and sending from the front keeps the stream's data in order.
  s->FPending.push_back(std::move(item));
  SendStream(*s);
  CloseIfDone(s);
}

// Sends queued items until the queue is empty or a window stops it. The caller holds the lock and
// must see to closing the stream afterwards; here it is only marked as ended, so s stays valid.
void TqirHTTP2_Frame::SendStream(TqirHTTP2_StreamResponse& s) {
  const size_t max = FPeerSettings.MaxFrameSize;
  while (!s.FPending.empty()) {
    auto& item = s.FPending.front();
    const size_t remaining = item.FData.size() - item.FOffset;
    const size_t overhead = item.FPadded ? 1 + static_cast<size_t>(item.FPadLength) : 0;
    if (remaining == 0 && !item.FEndStream && overhead == 0) {
      s.FPending.pop_front();
      continue;
    }
    // With 5000 left on the connection, 3000 on the stream and a maximum of 16384, a frame may
    // take 3000. The result can be negative after the peer lowers its initial window.
    const int64_t window = std::min<int64_t>({FConnectionWindowSize, s.FWindowSize, static_cast<int64_t>(max)});
    // Padding and its length octet count against the windows. Asking for at least one data octet
    // as well avoids frames of mere padding while data waits. An empty, unpadded end of stream
    // needs nothing and goes out even with a closed window.
    const size_t need = overhead + (remaining > 0 ? 1 : 0);
    if (need > 0 && window < static_cast<int64_t>(need)) return;  // wait for WINDOW_UPDATE
    // A negative window gets here only when need is 0, and is raised to 0 so that the cast does
    // not wrap. A window of 3000 with a padding of 10 leaves 2989 for data.
    const size_t chunk = std::min(remaining, static_cast<size_t>(std::max<int64_t>(window, 0)) - overhead);
    const bool last = chunk == remaining;
    std::string payload;
    AppendPadded(payload, item.FPadded, item.FPadLength, std::string_view(item.FData).substr(item.FOffset, chunk));
    // An item may span several frames; each repeats the padding, but END_STREAM goes on the last.
    const uint8_t flags = (last && item.FEndStream ? kH2FlagEndStream : 0) | (item.FPadded ? kH2FlagPadded : 0);
    WriteFrame(Th2FrameType::h2ftDATA, flags, s.FStreamIdentifier, payload);
    const auto used = static_cast<int64_t>(chunk + overhead);
    SpendWindows(s, used);
    item.FOffset += chunk;
    if (last) {
      const bool end = item.FEndStream;
      s.FPending.pop_front();
      if (end) {
        s.EndLocal();
        return;
      }
    }
  }
}

void TqirHTTP2_Frame::SendAll() {
  std::lock_guard lock(FStreams->Lock);
  // Deleting a stream inside the loop would change the list being walked, so the identifiers are
  // collected and the streams removed afterwards.
  std::vector<uint32_t> closed;
  for (const auto& s : FStreams->Items()) {
    // The connection window is shared by the streams, so the walk ends once it is used up.
    if (FConnectionWindowSize <= 0) break;
    if (s->FPending.empty()) continue;
    SendStream(*s);
    if (s->FStreamState == Th2StreamState::h2ssClosed) closed.push_back(s->FStreamIdentifier);
  }
  for (const uint32_t id : closed) FStreams->DeleteStream(id);
}

size_t TqirHTTP2_Frame::QueuedData() {
  std::lock_guard lock(FStreams->Lock);
  size_t n = 0;
  // Counts unsent data octets without padding; FOffset is the part of an item already sent.
  for (const auto& s : FStreams->Items())
    for (const auto& item : s->FPending) n += item.FData.size() - item.FOffset;
  return n;
}

void TqirHTTP2_Frame::ApplyWindowUpdate(uint32_t aStreamIdentifier, uint32_t aIncrement) {
  std::lock_guard lock(FStreams->Lock);
  if (aStreamIdentifier == 0) {
    FConnectionWindowSize += aIncrement;
    // Exceeding the connection's window ends the whole connection, as Throw raises a GOAWAY error.
    if (FConnectionWindowSize > kqirHTTP2MaxWindow)
      Throw(h2erFLOW_CONTROL_ERROR, "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^31-1.");
    SendAll();
    return;
  }
  auto s = FStreams->GetStream(aStreamIdentifier);
  if (!s) return;  // closed: a late update is harmless
  s->FWindowSize += aIncrement;
  // Here just the one stream is at fault, so it alone is reset and the connection goes on.
  if (s->FWindowSize > kqirHTTP2MaxWindow) {
    FStreams->DeleteStream(aStreamIdentifier, true);
    throw TqirHTTP2Exception(h2erFLOW_CONTROL_ERROR, "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^31-1.",
                             Th2ErrorResponse::h2errRST_STREAM, aStreamIdentifier);
  }
  SendStream(*s);
  CloseIfDone(s);
}

void TqirHTTP2_Frame::ApplyPeerSettings(const TqirHTTP2Settings& aSettings) {
  std::lock_guard lock(FStreams->Lock);
  // The change applies to open streams too, but not to the connection window. Going from 65535 to
  // 1000 gives -64535, so a stream with 500 left drops to -64035 and must wait until updates bring
  // it above zero.
  const int64_t delta = static_cast<int64_t>(aSettings.InitialWindowSize) - FPeerSettings.InitialWindowSize;
  if (delta != 0) {
    for (const auto& s : FStreams->Items()) {
      s->FWindowSize += delta;
      if (s->FWindowSize > kqirHTTP2MaxWindow)
        Throw(h2erFLOW_CONTROL_ERROR, "SETTINGS: Initial Window Size takes a stream window above 2^31-1.");
    }
  }
  FHPACK.SetDynamicTableSizeLimit(aSettings.HeaderTableSize);
  // The table is only shrunk to fit; a higher limit by itself does not enlarge it.
  if (FHPACK.GetDynamicTableSize() > aSettings.HeaderTableSize) FHPACK.SetDynamicTableSize(aSettings.HeaderTableSize);
  // Stored after the delta is computed from the old value, and before SendAll, whose frames follow
  // the new MaxFrameSize.
  FPeerSettings = aSettings;
  // Queued data can gain room only when the windows have grown.
  if (delta > 0) SendAll();
}

}  // namespace qir
