// One HTTP/2 client connection: frame layer, output, read steps and their events.
#include "websockets/core/clients/qirHTTP2_Client.h"

#include <algorithm>
#include <utility>

#include "websockets/core/protocol/qirHTTP2_Const.h"
#include "websockets/core/clients/qirHTTP2_Client_Internal.h"

namespace qir {

using namespace h2client;

// ---- TqirHTTP2ConnectionClient ----------------------------------------------

// What a read step found; handled after it, outside the frame layer's lock.
struct TqirHTTP2ConnectionClient::ReadEvent {
  enum Kind { Response, Fragment, PushPromise, RSTStream, GoAway, Settings, StreamError } kind;
  explicit ReadEvent(Kind k) : kind(k) {}
  uint32_t stream = 0;
  uint32_t code = 0;
  TqirHTTP2_HeaderList headers;
  TqirHTTP2_HeaderList promised;
  bool pushed = false;
  std::string bytes;
  std::unique_ptr<TqirHTTP2_Frame_PushPromise> push;
  std::unique_ptr<TqirHTTP2_Frame_GoAway> goAway;
};

TqirHTTP2ConnectionClient::TqirHTTP2ConnectionClient(TqirHTTP2CLient_Base* aOwner) : owner_(aOwner) {
  Transport = TwsTransport::trpHTTP2;
  FFrameRead = std::make_unique<TqirHTTP2_Frame>(Th2FrameRole::h2frClientRead);
  FFrameWrite = std::make_unique<TqirHTTP2_Frame>(Th2FrameRole::h2frClientWrite);
  FFrameWrite->OnWriteBytes = [this](std::string_view b) { WriteOut(b); };
  FFrameRead->AttachWriter(*FFrameWrite);
  auto& r = *FFrameRead;
  r.OnReadStreamResponse = [this](TqirHTTP2_StreamResponse& s) {
    if (!collect_) return;
    ReadEvent e(ReadEvent::Response);
    e.stream = s.FStreamIdentifier;
    e.headers = std::move(s.FHeaders);  // the record is done with them
    e.bytes = std::move(s.FBody);
    e.pushed = s.FPromisedBy != 0;
    if (e.pushed) e.promised = s.FPromisedRequest;
    collect_->push_back(std::move(e));
  };
  r.OnReadStreamResponseFragment = [this](TqirHTTP2_StreamResponse& s, std::string_view data) {
    if (!collect_) return;
    ReadEvent e(ReadEvent::Fragment);
    e.stream = s.FStreamIdentifier;
    e.bytes.assign(data);
    collect_->push_back(std::move(e));
  };
  r.OnReadFramePushPromise = [this](const TqirHTTP2_Frame_PushPromise& f) {
    if (!collect_) return;
    ReadEvent e(ReadEvent::PushPromise);
    e.stream = f.FPromisedStreamid;
    e.push = std::make_unique<TqirHTTP2_Frame_PushPromise>(f);
    collect_->push_back(std::move(e));
  };
  r.OnReadFrameRSTStream = [this](const TqirHTTP2_Frame_RSTStream& f) {
    if (!collect_) return;
    ReadEvent e(ReadEvent::RSTStream);
    e.stream = f.FStreamIdentifier;
    e.code = f.FErrorCode;
    collect_->push_back(std::move(e));
  };
  r.OnReadFrameGoAway = [this](const TqirHTTP2_Frame_GoAway& f) {
    if (!collect_) return;
    ReadEvent e(ReadEvent::GoAway);
    e.goAway = std::make_unique<TqirHTTP2_Frame_GoAway>(f);
    collect_->push_back(std::move(e));
  };
  r.OnReadFrameSettings = [this](const TqirHTTP2_Frame_Settings& f) {
    if (f.FACK) {
      FSettingsSent = true;
      return;
    }
    const bool first = !FSettingsReceived.exchange(true);
    if (collect_) {
      ReadEvent e(ReadEvent::Settings);
      e.code = first ? 1 : 0;
      collect_->push_back(std::move(e));
    }
  };
}

TqirHTTP2ConnectionClient::~TqirHTTP2ConnectionClient() = default;

void TqirHTTP2ConnectionClient::Start(const TqirHTTP2Settings& aSettings, Th2FragmentedData aFragmented,
                                      uint64_t aMaxBody) {
  FFrameRead->FFragmentedData = aFragmented;
  FFrameRead->FMaxBodySize = aMaxBody;
  WriteOut(kqirHTTP2ClientPreface);
  FFrameWrite->WriteSettings(aSettings);
  // A stream window above the protocol's default would be capped by the
  // connection's: the connection takes at least as much.
  FFrameRead->RaiseConnectionReadWindow(aSettings.InitialWindowSize);
  Flush();
}

void TqirHTTP2ConnectionClient::WriteOut(std::string_view aBytes) {
  if (out_.Append(aBytes)) Flush();
}

void TqirHTTP2ConnectionClient::Flush() {
  // Outside the frame layer's lock; see TqirGatheredOutput.
  out_.Flush([this](std::string_view aChunk) { WriteBytes(AsBytes(aChunk)); });
}

size_t TqirHTTP2ConnectionClient::OpenRequests() {
  std::lock_guard g(ctxMu_);
  return contexts_.size();
}

size_t TqirHTTP2ConnectionClient::StreamRoom() {
  uint32_t limit;
  {
    std::lock_guard g(FFrameWrite->Streams().Lock);
    limit = FFrameWrite->PeerSettings().MaxConcurrentStreams;
  }
  std::lock_guard g(ctxMu_);
  return contexts_.size() < limit ? limit - contexts_.size() : 0;
}

bool TqirHTTP2ConnectionClient::CanOpenStream() {
  if (goingAway_ || SocketDisconnected() || !GetActive()) return false;
  uint32_t limit;
  {
    std::lock_guard g(FFrameWrite->Streams().Lock);
    limit = FFrameWrite->PeerSettings().MaxConcurrentStreams;
  }
  std::lock_guard g(ctxMu_);
  return contexts_.size() < limit;
}

uint32_t TqirHTTP2ConnectionClient::SendRequest(const TqirHTTP2_StreamContextPtr& ctx, bool aFlush) {
  if (goingAway_ || SocketDisconnected()) return 0;
  // Each sending thread fills its own list, reused from one request to the next.
  thread_local TqirHTTP2_HeaderList reused;
  TqirHTTP2_HeaderList edited;
  FillHTTP2RequestHeaders(reused, ctx->Method, FTLS ? "https" : "http", ctx->Path, FHost, &ctx->Req(),
                          ctx->HasBody ? &ctx->BodyText() : nullptr);
  const TqirHTTP2_HeaderList* use = &reused;
  if (owner_->OnHTTP2BeforeRequest) {
    const TqirHTTP2_HeaderList& list = reused;
    std::vector<std::string> lines;
    lines.reserve(list.size());
    for (const auto& f : list) lines.push_back(f.FName + ": " + f.FValue);
    owner_->Notify(true, [&] {
      if (owner_->OnHTTP2BeforeRequest) owner_->OnHTTP2BeforeRequest(*owner_, *this, lines);
    });
    // The handler's lines, held to the same rules as the request's own.
    for (const auto& line : lines) {
      const size_t colon = line.find(':', !line.empty() && line[0] == ':' ? 1 : 0);
      if (colon == std::string::npos || colon == 0) continue;
      std::string name = Lower(Trim(std::string_view(line).substr(0, colon)));
      std::string value = Trim(std::string_view(line).substr(colon + 1));
      if (name.empty() || IsHTTP2ClientExcludedField(name, value)) continue;
      edited.push_back({std::move(name), std::move(value)});
    }
    use = &edited;
  }
  uint32_t id;
  {
    auto& w = *FFrameWrite;
    std::lock_guard g(w.Streams().Lock);
    // The server's limit is checked under the lock its SETTINGS are applied
    // and acknowledged under: a room counted before they arrived may be
    // stale, and a stream above an acknowledged limit ends the connection.
    {
      std::lock_guard c(ctxMu_);
      if (contexts_.size() >= w.PeerSettings().MaxConcurrentStreams) return 0;
    }
    id = w.WriteHeaders(0, *use, !ctx->HasBody);
    {
      std::lock_guard c(ctxMu_);
      contexts_.Put(id, ctx);
    }
    if (ctx->Wait) {
      std::lock_guard wl(ctx->Wait->Mu);
      ctx->Wait->StreamIdentifier = id;
    }
    if (ctx->HasBody) w.WriteData(id, ctx->BodyText(), true);
  }
  if (aFlush) Flush();
  return id;
}

void TqirHTTP2ConnectionClient::CancelStream(uint32_t aStreamIdentifier, Th2ErrorCodes aError) {
  TakeContext(aStreamIdentifier);
  if (SocketDisconnected()) return;
  FFrameWrite->WriteRSTStream(aStreamIdentifier, aError);
  Flush();
}

void TqirHTTP2ConnectionClient::Ping() {
  FFrameWrite->WritePing(std::string(8, '\0'), false);
  Flush();
}

void TqirHTTP2ConnectionClient::Close(uint32_t aCode, const std::string& aDescription) {
  closing_ = true;
  if (!goAwaySent_.exchange(true)) {
    try {
      uint32_t last;
      {
        std::lock_guard g(FFrameWrite->Streams().Lock);
        last = FFrameWrite->Streams().FLastEven;
      }
      FFrameWrite->WriteGoAway(last, aCode, aDescription);
      Flush();
    } catch (const std::exception&) {
      // The peer is gone: nothing more to tell it.
    }
  }
  std::this_thread::yield();
  DisconnectPeer(false);
}

TqirHTTP2_StreamContextPtr TqirHTTP2ConnectionClient::TakeContext(uint32_t aStreamIdentifier) {
  std::lock_guard g(ctxMu_);
  return contexts_.Take(aStreamIdentifier);
}

std::vector<std::pair<uint32_t, TqirHTTP2_StreamContextPtr>> TqirHTTP2ConnectionClient::TakeAllContexts() {
  std::lock_guard g(ctxMu_);
  std::vector<std::pair<uint32_t, TqirHTTP2_StreamContextPtr>> out(contexts_.begin(), contexts_.end());
  contexts_.clear();
  return out;
}

void TqirHTTP2ConnectionClient::OnBytes(std::string_view aBytes) {
  lastRecv_ = ClientNowMs();
  if (aBytes.empty() || closing_.load()) return;
  std::vector<ReadEvent> events;
  collect_ = &events;
  struct Reset {
    std::vector<ReadEvent>*& p;
    ~Reset() { p = nullptr; }
  } reset{collect_};
  auto& reader = *FFrameRead;
  try {
    if (!FSettingsReceived) {
      // The type octet of the server's first frame decides once it arrived.
      const size_t have = reader.Buffered();
      if (have <= 3 && have + aBytes.size() > 3 &&
          static_cast<uint8_t>(aBytes[3 - have]) != static_cast<uint8_t>(Th2FrameType::h2ftSETTINGS))
        throw TqirHTTP2Exception(h2erPROTOCOL_ERROR, HTTP2Message(TqirHTTP2Msg::FirstFrameNotSettings));
    }
    reader.ReadBytes(reinterpret_cast<const uint8_t*>(aBytes.data()), aBytes.size());
  } catch (const TqirHTTP2Exception& e) {
    HandleProtocolError(e, events);
  }
  collect_ = nullptr;
  const auto flush = [this] {
    if (closing_.load()) return;
    try {
      Flush();
    } catch (const std::exception&) {
      // The read side reports the dropped socket.
    }
  };
  // ACKs, WINDOW_UPDATEs and the DATA they let go; with the events raised
  // here, together with the requests they send (one write per step).
  // Events handed to another thread may wait for it: the peer is answered
  // first.
  const bool here = owner_->NotifyEvents() == TwsNotifyEvent::neNoSync;
  if (!here || events.empty()) flush();
  const void* outer = tReadStepOwner;
  tReadStepOwner = owner_;
  struct Restore {
    const void* v;
    ~Restore() { tReadStepOwner = v; }
  } restore{outer};
  ProcessEvents(events, true);
  flush();
}

void TqirHTTP2ConnectionClient::HandleProtocolError(const TqirHTTP2Exception& E, std::vector<ReadEvent>& aEvents) {
  if (E.ErrorResponse == Th2ErrorResponse::h2errGO_AWAY) {
    collect_ = nullptr;
    ProcessEvents(aEvents, false);
    aEvents.clear();
    owner_->ReportError(this, E.what());
    Close(E.ErrorCode, E.what());
    return;
  }
  // A stream error consumed its frame: RST_STREAM, then the frames behind it.
  const TqirHTTP2Exception* cur = &E;
  std::unique_ptr<TqirHTTP2Exception> next;
  for (int guard = 0; guard < 1000; ++guard) {
    ReadEvent ev(ReadEvent::StreamError);
    ev.stream = cur->StreamIdentifier;
    ev.code = cur->ErrorCode;
    ev.bytes = cur->what();
    aEvents.push_back(std::move(ev));
    FFrameWrite->WriteRSTStream(cur->StreamIdentifier, cur->ErrorCode);
    try {
      FFrameRead->ReadBytes(nullptr, 0);
      return;
    } catch (const TqirHTTP2Exception& e2) {
      if (e2.ErrorResponse == Th2ErrorResponse::h2errGO_AWAY) return HandleProtocolError(e2, aEvents);
      next = std::make_unique<TqirHTTP2Exception>(e2);
      cur = next.get();
    }
  }
}

void TqirHTTP2ConnectionClient::ProcessEvents(std::vector<ReadEvent>& aEvents, bool aSend) {
  auto self = std::static_pointer_cast<TqirHTTP2ConnectionClient>(shared_from_this());
  std::vector<uint32_t> refused;  // pushed streams cancelled in this step
  for (auto& e : aEvents) {
    if ((e.kind == ReadEvent::Response || e.kind == ReadEvent::Fragment) &&
        std::find(refused.begin(), refused.end(), e.stream) != refused.end())
      continue;
    switch (e.kind) {
      case ReadEvent::Response: {
        auto ctx = e.pushed ? nullptr : TakeContext(e.stream);
        if (!e.pushed && !ctx) break;
        owner_->DoStreamResponse(*this, e.stream, ctx, std::move(e.headers), std::move(e.bytes),
                                 e.pushed ? &e.promised : nullptr);
        owner_->KeepStreamContext(std::move(ctx));
        break;
      }
      case ReadEvent::Fragment: {
        TqirHTTP2_StreamContextPtr ctx;
        {
          std::lock_guard g(ctxMu_);
          ctx = contexts_.Find(e.stream);
        }
        owner_->OnFragment(*this, ctx, e.stream, std::move(e.bytes));
        break;
      }
      case ReadEvent::PushPromise:
        if (owner_->OnPushPromise(*this, *e.push)) refused.push_back(e.stream);
        break;
      case ReadEvent::RSTStream:
        owner_->OnRSTStream(*this, e.stream, e.code);
        break;
      case ReadEvent::StreamError:
        if (auto ctx = TakeContext(e.stream)) owner_->DoStreamFailed(*this, ctx, e.bytes);
        break;
      case ReadEvent::GoAway:
        owner_->OnGoAway(*this, *e.goAway);
        break;
      case ReadEvent::Settings:
        if (e.code) owner_->DoNotifyConnect(self);  // the server's first SETTINGS
        break;
    }
  }
  tReadStepOwner = nullptr;
  // What the events queued (or the server's SETTINGS and answers let go).
  if (aSend && !closing_.load())
    owner_->SendQueuedOnReadingThread(*this);
  else
    owner_->WakeRequestThread();
  // After a GOAWAY the socket closes once the streams it lets finish are done.
  if (goingAway_ && OpenRequests() == 0 && !SocketDisconnected()) Close(h2erNO_ERROR, "");
}

}  // namespace qir
