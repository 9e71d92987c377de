#include "websockets/core/http2/qirHTTP2_Connection.h"

#include <algorithm>

#include "websockets/core/protocol/qirHTTP2_Const.h"

namespace qir {

namespace {

thread_local const TqirWSConnection_Base_HTTP2* tlsConnection = nullptr;
thread_local uint32_t tlsStream = 0;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string Trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t");
  return std::string(s.substr(a, b - a + 1));
}

// "Name: value" lines into fields.
void AddLines(TqirHTTP2Fields& out, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    size_t colon = line.find(':', line.empty() || line[0] != ':' ? 0 : 1);
    if (colon == std::string::npos || colon == 0) continue;
    out.emplace_back(Trim(std::string_view(line).substr(0, colon)), Trim(std::string_view(line).substr(colon + 1)));
  }
}

bool BodilessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

std::string HTTP2HeaderValue(const std::vector<std::string>& aHeaders, std::string_view aName) {
  for (const auto& line : aHeaders) {
    // Pseudo fields start with ':': the separator is the first '=' after the name.
    if (line.size() > aName.size() && line.compare(0, aName.size(), aName) == 0 && line[aName.size()] == '=')
      return line.substr(aName.size() + 1);
  }
  return {};
}

bool IsHTTP2ConnectionField(std::string_view aName) {
  const std::string n = Lower(aName);
  return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
         n == "upgrade";
}

TqirHTTP2StreamScope::TqirHTTP2StreamScope(const TqirWSConnection_Base_HTTP2* aConnection, uint32_t aStreamIdentifier)
    : prevConnection_(tlsConnection), prevStream_(tlsStream) {
  tlsConnection = aConnection;
  tlsStream = aStreamIdentifier;
}

TqirHTTP2StreamScope::~TqirHTTP2StreamScope() {
  tlsConnection = prevConnection_;
  tlsStream = prevStream_;
}

uint32_t TqirHTTP2StreamScope::Current(const TqirWSConnection_Base_HTTP2* aConnection) {
  return tlsConnection == aConnection ? tlsStream : 0;
}

TqirWSConnection_Base_HTTP2::TqirWSConnection_Base_HTTP2() = default;
TqirWSConnection_Base_HTTP2::~TqirWSConnection_Base_HTTP2() = default;

void TqirWSConnection_Base_HTTP2::EnsureFrames() {
  std::call_once(framesOnce_, [this] {
    auto reader = std::make_unique<TqirHTTP2_Frame>(Th2FrameRole::h2frServerRead);
    auto writer = std::make_unique<TqirHTTP2_Frame>(Th2FrameRole::h2frServerWrite);
    writer->OnWriteBytes = [this](std::string_view b) { DoHTTP2WriteBytes(b); };
    reader->AttachWriter(*writer);
    reader->OnReadStreamResponse = [this](TqirHTTP2_StreamResponse& s) { OnReadRequest(s); };
    reader->OnReadFrameRSTStream = [this](const TqirHTTP2_Frame_RSTStream&) { OnReadReset(); };
    FHTTP2FrameWrite = std::move(writer);
    FHTTP2FrameRead = std::move(reader);
  });
}

TqirHTTP2_Frame& TqirWSConnection_Base_HTTP2::GetHTTP2FrameRead() {
  EnsureFrames();
  return *FHTTP2FrameRead;
}

TqirHTTP2_Frame& TqirWSConnection_Base_HTTP2::GetHTTP2FrameWrite() {
  EnsureFrames();
  return *FHTTP2FrameWrite;
}

void TqirWSConnection_Base_HTTP2::SetOnHTTP2Request(TqirWSHTTP2RequestEvent h) {
  std::lock_guard g(handlerMu_);
  FOnHTTP2Request = std::move(h);
}

uint32_t TqirWSConnection_Base_HTTP2::HTTP2LastStreamId() {
  auto& streams = GetHTTP2FrameRead().Streams();
  std::lock_guard g(streams.Lock);
  return streams.FLastOdd;
}

void TqirWSConnection_Base_HTTP2::DoHTTP2Start(bool aNotify) {
  GetHTTP2FrameWrite().WriteSettings(HTTP2Settings);
  FlushHTTP2Output();
  SetEnabled(true);
  if (aNotify) DoEventUpdate(1);
}

void TqirWSConnection_Base_HTTP2::DoHTTP2WriteBytes(std::string_view aBytes) {
  // A large body goes out as it is built rather than all in memory; the
  // socket's write time-out bounds the wait.
  if (out_.Append(aBytes)) FlushHTTP2Output();
}

void TqirWSConnection_Base_HTTP2::FlushHTTP2Output(bool aDrain) {
  out_.Flush([this](std::string_view aChunk) { WriteBytes(AsBytes(aChunk)); }, aDrain);
}

void TqirWSConnection_Base_HTTP2::DoHTTP2GoAway(uint32_t aErrorCode, const std::string& aDebugData) {
  if (goAwaySent_.exchange(true)) return;
  try {
    auto& w = GetHTTP2FrameWrite();
    w.WriteGoAway(HTTP2LastStreamId(), aErrorCode, aDebugData);
    // Another thread may be writing: the GOAWAY must be on the wire before
    // the socket closes.
    FlushHTTP2Output(true);
  } catch (const std::exception&) {
    // The peer is gone: nothing more to tell it.
  }
  HTTP2Drop();
}

void TqirWSConnection_Base_HTTP2::DoHTTP2Exception(const TqirHTTP2Exception& E) {
  if (E.ErrorResponse == Th2ErrorResponse::h2errGO_AWAY) {
    DoHTTP2GoAway(E.ErrorCode, E.what());
  } else {
    GetHTTP2FrameWrite().WriteRSTStream(E.StreamIdentifier, E.ErrorCode);
    FlushHTTP2Output();
  }
}

void TqirWSConnection_Base_HTTP2::OnReadFirstFrame(bool aSettings) {
  if (!aSettings) throw TqirHTTP2Exception(h2erPROTOCOL_ERROR, HTTP2Message(TqirHTTP2Msg::FirstFrameNotSettings));
  FSettingsReceived = true;
}

void TqirWSConnection_Base_HTTP2::DoHTTP2ReadBytes() {
  auto& reader = GetHTTP2FrameRead();
  const int waiting = GetInputBufferSize();
  if (waiting <= 0) return;
  TBytes bytes;
  ReadBytes(bytes, waiting);
  if (bytes.empty() || goAwaySent_.load()) return;
  try {
    if (!FSettingsReceived) {
      // The type octet of the peer's first frame decides once it arrived.
      const size_t have = reader.Buffered();
      if (have <= 3 && have + bytes.size() > 3)
        OnReadFirstFrame(bytes[3 - have] == static_cast<uint8_t>(Th2FrameType::h2ftSETTINGS));
    }
    reader.ReadBytes(bytes.data(), bytes.size());
    FlushHTTP2Output();  // ACKs, WINDOW_UPDATEs and the DATA they let go
  } catch (const TqirHTTP2Exception& e) {
    DoHTTP2Exception(e);
    // A stream error consumed its frame: the frames buffered behind it are
    // read now, each stream error answered in turn.
    for (int guard = 0; e.ErrorResponse == Th2ErrorResponse::h2errRST_STREAM && !goAwaySent_.load(); ++guard) {
      try {
        reader.ReadBytes(nullptr, 0);
        break;
      } catch (const TqirHTTP2Exception& e2) {
        DoHTTP2Exception(e2);
        if (e2.ErrorResponse == Th2ErrorResponse::h2errGO_AWAY) break;
      }
    }
    if (!goAwaySent_.load()) FlushHTTP2Output();
  }
}

void TqirWSConnection_Base_HTTP2::OnReadReset() {
  resetsTotal_.fetch_add(1);
  const int limit = MaxResetsPerSecond.load();
  if (limit <= 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - resetWindow_ >= std::chrono::seconds(1)) {
    resetWindow_ = now;
    resetsInWindow_ = 0;
  }
  if (++resetsInWindow_ > limit) throw TqirHTTP2Exception(h2erENHANCE_YOUR_CALM, "Too many streams reset.");
}

void TqirWSConnection_Base_HTTP2::OnReadRequest(TqirHTTP2_StreamResponse& s) {
  TqirWSHTTP2RequestEvent h;
  {
    std::lock_guard g(handlerMu_);
    h = FOnHTTP2Request;
  }
  if (!h) return;
  TqirHTTP2RequestData r;
  r.Headers.reserve(s.FHeaders.size());
  for (const auto& f : s.FHeaders) r.Headers.push_back(f.FName + "=" + f.FValue);
  r.Bytes = std::move(s.FBody);
  r.StreamIdentifierRequest = s.FStreamIdentifier;
  h(*this, std::move(r));
}

void TqirWSConnection_Base_HTTP2::WriteHTTP2Reply(uint32_t aStreamIdentifier, int aStatusCode,
                                                  const TqirHTTP2Fields& aFields, std::string_view aBody, bool aNoBody,
                                                  const std::vector<std::string>& aPushLinks,
                                                  const std::string& aAuthority) {
  const uint32_t id = aStreamIdentifier ? aStreamIdentifier : TqirHTTP2StreamScope::Current(this);
  if (id == 0 || goAwaySent_.load()) return;
  auto& w = GetHTTP2FrameWrite();
  TqirHTTP2_HeaderList list;
  list.reserve(aFields.size() + 1);
  list.push_back({":status", std::to_string(aStatusCode)});
  for (const auto& [name, value] : aFields) {
    if (name.empty() || name[0] == ':' || IsHTTP2ConnectionField(name)) continue;
    list.push_back({Lower(name), value});
  }
  const bool body = !aNoBody && !BodilessStatus(aStatusCode) && !aBody.empty();
  // The last of the replies being built at once writes them all.
  replyWriters_.fetch_add(1);
  struct Leave {
    TqirWSConnection_Base_HTTP2& c;
    ~Leave() {
      if (c.replyWriters_.fetch_sub(1) == 1) {
        try {
          c.FlushHTTP2Output();
        } catch (...) {
          // The peer is gone: the reply's own flush below reports it.
        }
      }
    }
  } leave{*this};
  {
    std::lock_guard g(w.Streams().Lock);
    auto s = w.Streams().GetStream(id);
    if (!s || !(s->LocalOpen() || s->FStreamState == Th2StreamState::h2ssReservedLocal))
      return;  // reset or answered meanwhile
    w.WriteHeaders(id, list, !body);
    for (const auto& link : aPushLinks) WriteHTTP2PushPromise(id, link, aAuthority);
    if (body) w.WriteData(id, aBody, true);
  }
  if (replyWriters_.load() == 1) FlushHTTP2Output();
}

void TqirWSConnection_Base_HTTP2::WriteHTTP2ResponseStream(plat::MemoryStream& aStream, const std::string& aContentType,
                                                           int aStreamIdentifier,
                                                           const std::vector<std::string>& aHeaders, int aStatusCode) {
  TqirHTTP2Fields fields{{"cache-control", "no-cache"}, {"content-type", aContentType}};
  AddLines(fields, aHeaders);
  if (std::string sw = Software(); !sw.empty()) fields.emplace_back("server", sw);
  WriteHTTP2Reply(static_cast<uint32_t>(aStreamIdentifier), aStatusCode, fields, aStream.view(), false);
}

void TqirWSConnection_Base_HTTP2::WriteHTTP2Status(int aStatusCode, const std::string& aReason, int aStreamIdentifier,
                                                   const std::vector<std::string>& aHeaders) {
  (void)aReason;  // HTTP/2 has no reason phrase
  TqirHTTP2Fields fields;
  AddLines(fields, aHeaders);
  if (std::string sw = Software(); !sw.empty()) fields.emplace_back("server", sw);
  WriteHTTP2Reply(static_cast<uint32_t>(aStreamIdentifier), aStatusCode, fields, {}, true);
}

void TqirWSConnection_Base_HTTP2::WriteHTTP2Redirect(const std::string& aLocation,
                                                     const std::vector<std::string>& aHeaders, int aStreamIdentifier) {
  TqirHTTP2Fields fields{{"location", aLocation}};
  if (std::string sw = Software(); !sw.empty()) fields.emplace_back("server", sw);
  AddLines(fields, aHeaders);
  WriteHTTP2Reply(static_cast<uint32_t>(aStreamIdentifier), 302, fields, {}, true);
}

uint32_t TqirWSConnection_Base_HTTP2::WriteHTTP2PushPromise(uint32_t aStreamIdentifier, const std::string& aPath,
                                                            const std::string& aAuthority) {
  auto& w = GetHTTP2FrameWrite();
  TqirHTTP2_HeaderList request{
      {":method", "GET"}, {":scheme", HTTP2PushScheme}, {":authority", aAuthority}, {":path", aPath}};
  const uint32_t promised = w.WritePushPromise(aStreamIdentifier, request);
  if (promised == 0) return 0;
  std::lock_guard g(pushMu_);
  FHTTP2PushPromisePendingRequests.emplace_back(promised, aPath);
  return promised;
}

void TqirWSConnection_Base_HTTP2::SendPendingPushPromises() {
  std::deque<std::pair<uint32_t, std::string>> pending;
  {
    std::lock_guard g(pushMu_);
    if (FHTTP2PushPromiseSending || FHTTP2PushPromisePendingRequests.empty()) return;
    FHTTP2PushPromiseSending = true;
    pending.swap(FHTTP2PushPromisePendingRequests);
  }
  TqirWSHTTP2RequestEvent h;
  {
    std::lock_guard g(handlerMu_);
    h = FOnHTTP2Request;
  }
  for (auto& [id, path] : pending) {
    auto& streams = GetHTTP2FrameWrite().Streams();
    bool open;
    {
      std::lock_guard g(streams.Lock);
      auto s = streams.GetStream(id);
      open = s && (s->FStreamState == Th2StreamState::h2ssReservedLocal || s->LocalOpen());
    }
    if (!open || !h) continue;
    TqirHTTP2RequestData r;
    r.Headers = {":method=GET", ":path=" + path};
    r.StreamIdentifierPush = id;
    try {
      h(*this, std::move(r));
    } catch (...) {
      std::lock_guard g(pushMu_);
      FHTTP2PushPromiseSending = false;
      throw;
    }
  }
  std::lock_guard g(pushMu_);
  FHTTP2PushPromiseSending = false;
}

void TqirWSConnection_Base_HTTP2::WriteHTTP2Ping(const std::string& aText) {
  if (goAwaySent_.load() || !Enabled()) return;
  auto& w = GetHTTP2FrameWrite();
  std::string payload = aText.substr(0, 8);
  payload.resize(8, '\0');
  const bool busy = out_.Busy();
  std::unique_lock lock(w.Streams().Lock, std::defer_lock);
  if (busy || !lock.try_lock() || (HTTP2WriteReady && !HTTP2WriteReady())) {
    // Another write holds the connection (it is bounded by the write
    // time-out) or the peer reads nothing: skip this ping, and give up on a
    // peer that took none of several.
    if (missedPings_.fetch_add(1) + 1 >= kqirHTTP2MaxMissedPings) {
      lock = {};
      HTTP2Drop();
    }
    return;
  }
  missedPings_ = 0;
  w.WritePing(payload, false);
  lock.unlock();
  // Written now unless another thread writes (then it goes with its bytes).
  if (!out_.Idle()) return;
  FlushHTTP2Output();
}

}  // namespace qir
