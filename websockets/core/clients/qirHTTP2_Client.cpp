#include "websockets/core/clients/qirHTTP2_Client.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <sstream>
#include <utility>

#include "platform/http/ContentCoding.h"
#include "platform/runtime/MainThreadQueue.h"
#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/protocol/qirHTTP2_Const.h"
#include "websockets/core/protocol/qirHTTP2_Helpers.h"

namespace qir {

namespace {

// Output gathered beyond which a writer waits for the socket.
constexpr size_t kMaxQueuedOutput = 1024 * 1024;

// Set on a reading thread while it raises the events of one read step:
// requests queued by the handlers wake the request thread once, after it.
thread_local const void* tReadStepOwner = nullptr;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string Trim(std::string_view s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  const size_t b = s.find_last_not_of(" \t");
  return std::string(s.substr(a, b - a + 1));
}

const std::string* FindField(const TqirHTTP2_HeaderList& l, std::string_view name) {
  for (const auto& f : l)
    if (f.FName == name) return &f.FValue;
  return nullptr;
}

std::vector<std::string> Lines(const TqirHTTP2_HeaderList& l) {
  std::vector<std::string> out;
  out.reserve(l.size());
  for (const auto& f : l) out.push_back(f.FName + "=" + f.FValue);
  return out;
}

// Splits an absolute URL; the port defaults by the scheme (80 for "http",
// else 443). False without a host.
bool SplitURL(const std::string& aURL, std::string& aScheme, std::string& aHost, int& aPort, std::string& aPath) {
  if (!ParseHTTP2URL(aURL, aScheme, aHost, aPath, aPort) || aHost.empty()) return false;
  const size_t start = aURL.find("//");
  const std::string_view authority = std::string_view(aURL).substr(start + 2, aURL.find('/', start + 2) - (start + 2));
  const size_t close = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  const bool explicitPort = colon != std::string_view::npos && (close == std::string_view::npos || colon > close);
  if (!explicitPort && aScheme == "http") aPort = 80;
  return true;
}

std::string Base64Of(std::string_view s) { return EncodeBase64(s, true); }

}  // namespace

// ---- helpers ----

std::string NewHTTP2RequestID() {
  static const std::string prefix = NewGuidText().substr(0, 16);
  static std::atomic<uint64_t> counter{0};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id = prefix;
  id.resize(32);
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  for (int i = 31; i >= 16; --i, n >>= 4) id[static_cast<size_t>(i)] = kHex[n & 15];
  return id;
}

bool IsHTTP2ClientExcludedField(std::string_view n, std::string_view aValue) {
  if (n == "te") return Lower(Trim(aValue)) != "trailers";
  return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
         n == "upgrade" || n == "host";
}

TqirHTTP2_HeaderList BuildHTTP2RequestHeaders(Th2Methods aMethod, const std::string& aScheme, const std::string& aPath,
                                              const std::string& aAuthority, const TqirHTTP2Request* r,
                                              const std::string* aBody) {
  TqirHTTP2_HeaderList l;
  l.reserve(16);
  l.push_back({":method", std::string(H2MethodText(aMethod))});
  l.push_back({":scheme", aScheme});
  l.push_back({":path", aPath});
  l.push_back({":authority", aAuthority});
  if (aBody) l.push_back({"content-length", std::to_string(aBody->size())});
  const auto add = [&](const char* name, const std::string& v) {
    if (!v.empty()) l.push_back({name, v});
  };
  if (!r) {
    l.push_back({"accept", "text/html"});
    return l;
  }
  add("accept", r->Accept);
  add("accept-charset", r->AcceptCharSet);
  // The codings the client decodes, unless the request names its own.
  add("accept-encoding", r->AcceptEncoding.empty() ? std::string(plat::HttpClient::kDecodedCodings) : r->AcceptEncoding);
  add("accept-language", r->AcceptLanguage);
  add("cache-control", r->CacheControl);
  if (!r->ContentType.empty())
    l.push_back({"content-type", r->CharSet.empty() ? r->ContentType : r->ContentType + "; charset=" + r->CharSet});
  add("content-disposition", r->ContentDisposition);
  add("content-version", r->ContentVersion);
  add("date", r->Date);
  add("etag", r->ETag);
  add("expires", r->Expires);
  add("from", r->From);
  add("if-modified-since", r->LastModified);
  add("referer", r->Referer);
  add("user-agent", r->UserAgent);
  if (r->BasicAuthentication) l.push_back({"authorization", "Basic " + Base64Of(r->Username + ":" + r->Password)});
  if (r->BearerAuthentication) l.push_back({"authorization", "Bearer " + r->BearerToken});
  if (const std::string c = r->GetCookiesHeader(); !c.empty()) l.push_back({"cookie", c});
  for (const auto& line : r->CustomHeaders) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string name = Lower(Trim(std::string_view(line).substr(0, colon)));
    std::string value = Trim(std::string_view(line).substr(colon + 1));
    if (name.empty() || IsHTTP2ClientExcludedField(name, value)) continue;
    l.push_back({std::move(name), std::move(value)});
  }
  return l;
}

bool InflateHTTP2Body(std::string_view aCoding, std::string_view aBody, uint64_t aLimit, std::string& aOut,
                      std::string* aError) {
  if (!plat::ContentDecoder::supported(aCoding)) {
    aOut.assign(aBody);
    return true;
  }
  try {
    aOut = plat::decode_content(aCoding, aBody, aLimit);
    return true;
  } catch (const plat::ContentDecodingError& e) {
    aOut.clear();
    if (aError) *aError = e.what();
    return false;
  }
}

std::string TqirHTTP2ResponseProperty::Charset() const {
  TqirHTTP2Response r;
  r.Headers = Headers;
  return r.CharSet();
}

int TqirHTTP2ResponseProperty::Status() const {
  TqirHTTP2Response r;
  r.Headers = Headers;
  return r.Status();
}

std::string TqirHTTP2ResponseProperty::HeaderValue(std::string_view aName) const {
  TqirHTTP2Response r;
  r.Headers = Headers;
  return r.HeaderValue(aName);
}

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
  Flush();
}

void TqirHTTP2ConnectionClient::WriteOut(std::string_view aBytes) {
  bool full;
  {
    std::lock_guard g(outMu_);
    out_.append(aBytes);
    full = out_.size() > kMaxQueuedOutput;
  }
  if (full) Flush();
}

void TqirHTTP2ConnectionClient::Flush() {
  // One thread writes at a time, outside the frame layer's lock, taking
  // whatever gathered meanwhile; the others leave their bytes to it.
  std::string chunk;
  for (;;) {
    {
      std::unique_lock l(outMu_);
      if (out_.empty()) return;
      if (flushing_) {
        if (out_.size() <= kMaxQueuedOutput) return;
        outCv_.wait(l, [this] { return !flushing_ || out_.size() <= kMaxQueuedOutput; });
        if (flushing_ || out_.empty()) return;
      }
      flushing_ = true;
      chunk.clear();
      chunk.swap(out_);
    }
    try {
      WriteBytes(AsBytes(chunk));
    } catch (...) {
      {
        std::lock_guard g(outMu_);
        flushing_ = false;
        out_.clear();
      }
      outCv_.notify_all();
      throw;
    }
    {
      std::lock_guard g(outMu_);
      flushing_ = false;
    }
    outCv_.notify_all();
  }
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
  TqirHTTP2_HeaderList list = BuildHTTP2RequestHeaders(ctx->Method, FTLS ? "https" : "http", ctx->Path, FHost,
                                                       &ctx->Req(), ctx->HasBody ? &ctx->Body : nullptr);
  if (owner_->OnHTTP2BeforeRequest) {
    std::vector<std::string> lines;
    lines.reserve(list.size());
    for (const auto& f : list) lines.push_back(f.FName + ": " + f.FValue);
    owner_->Notify(true, [&] {
      if (owner_->OnHTTP2BeforeRequest) owner_->OnHTTP2BeforeRequest(*owner_, *this, lines);
    });
    // The handler's lines, held to the same rules as the request's own.
    TqirHTTP2_HeaderList edited;
    for (const auto& line : lines) {
      const size_t colon = line.find(':', !line.empty() && line[0] == ':' ? 1 : 0);
      if (colon == std::string::npos || colon == 0) continue;
      std::string name = Lower(Trim(std::string_view(line).substr(0, colon)));
      std::string value = Trim(std::string_view(line).substr(colon + 1));
      if (name.empty() || IsHTTP2ClientExcludedField(name, value)) continue;
      edited.push_back({std::move(name), std::move(value)});
    }
    list = std::move(edited);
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
    id = w.WriteHeaders(0, list, !ctx->HasBody);
    {
      std::lock_guard c(ctxMu_);
      contexts_[id] = ctx;
    }
    if (ctx->Wait) {
      std::lock_guard wl(ctx->Wait->Mu);
      ctx->Wait->StreamIdentifier = id;
    }
    if (ctx->HasBody) w.WriteData(id, ctx->Body, true);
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
  auto it = contexts_.find(aStreamIdentifier);
  if (it == contexts_.end()) return nullptr;
  auto c = std::move(it->second);
  contexts_.erase(it);
  return c;
}

std::vector<std::pair<uint32_t, TqirHTTP2_StreamContextPtr>> TqirHTTP2ConnectionClient::TakeAllContexts() {
  std::lock_guard g(ctxMu_);
  std::vector<std::pair<uint32_t, TqirHTTP2_StreamContextPtr>> out(contexts_.begin(), contexts_.end());
  contexts_.clear();
  return out;
}

void TqirHTTP2ConnectionClient::OnBytes(std::string_view aBytes) {
  lastRecv_ = NowMs();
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
  if (!closing_.load()) {
    try {
      Flush();  // ACKs, WINDOW_UPDATEs and the DATA they let go
    } catch (const std::exception&) {
      // The read side reports the dropped socket.
    }
  }
  const void* outer = tReadStepOwner;
  tReadStepOwner = owner_;
  struct Restore {
    const void* v;
    ~Restore() { tReadStepOwner = v; }
  } restore{outer};
  ProcessEvents(events);
}

void TqirHTTP2ConnectionClient::HandleProtocolError(const TqirHTTP2Exception& E, std::vector<ReadEvent>& aEvents) {
  if (E.ErrorResponse == Th2ErrorResponse::h2errGO_AWAY) {
    collect_ = nullptr;
    ProcessEvents(aEvents);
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

void TqirHTTP2ConnectionClient::ProcessEvents(std::vector<ReadEvent>& aEvents) {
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
        break;
      }
      case ReadEvent::Fragment: {
        TqirHTTP2_StreamContextPtr ctx;
        {
          std::lock_guard g(ctxMu_);
          auto it = contexts_.find(e.stream);
          if (it != contexts_.end()) ctx = it->second;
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
        owner_->WakeRequestThread();
        break;
    }
  }
  // After a GOAWAY the socket closes once the streams it lets finish are done.
  if (goingAway_ && OpenRequests() == 0 && !SocketDisconnected()) Close(h2erNO_ERROR, "");
  tReadStepOwner = nullptr;
  owner_->WakeRequestThread();
}

// ---- TqirHTTP2CLient_Base ---------------------------------------------------

TqirHTTP2CLient_Base::TqirHTTP2CLient_Base() {
  SetNotifyEvents(TwsNotifyEvent::neNoSync);
  TCPMode = TqirTCPMode::tcpmCommands;
  TLS = true;
  auto& alpn = TLSOptions.ALPNProtocols;
  if (std::find(alpn.begin(), alpn.end(), "h2") == alpn.end()) alpn.push_back("h2");
  TLSOptions.Version = TwsTLSVersions::tls1_2;
  TLSOptions.VerifyCertificate = false;
}

TqirHTTP2CLient_Base::~TqirHTTP2CLient_Base() {
  StopEvents();
  plat::MainThreadQueue::main().cancel(this);
  StopRequestThread();
  try {
    SetActive(false);
  } catch (...) {
  }
  FreeTransport();
  std::vector<std::pair<uint32_t, TqirHTTP2_StreamContextPtr>> rest;
  if (auto c = HTTP2Connection()) rest = c->TakeAllContexts();
  for (auto& [id, ctx] : rest)
    if (ctx->Wait) {
      std::lock_guard g(ctx->Wait->Mu);
      ctx->Wait->Done = true;
      ctx->Wait->Error = "The client was destroyed.";
      ctx->Wait->CV.notify_all();
    }
}

TqirHTTP2ConnectionClientPtr TqirHTTP2CLient_Base::HTTP2Connection() const {
  std::lock_guard g(connMu_);
  return connection_;
}

TqirHTTP2Response TqirHTTP2CLient_Base::Response() const {
  std::lock_guard g(responseMu_);
  return lastResponse_;
}

std::string HTTP2Authority(const std::string& aHost, int aPort, bool aTLS) {
  std::string host = aHost;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return aPort == (aTLS ? 443 : 80) ? host : host + ":" + std::to_string(aPort);
}

std::string TqirHTTP2CLient_Base::AuthorityOf(const std::string& aHost, int aPort) const {
  return HTTP2Authority(aHost, aPort, TLS);
}

void TqirHTTP2CLient_Base::Notify(bool aWait, std::function<void()> aEvent) {
  if (IsDestroying()) return;
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) return aEvent();
  auto run = [this, ev = std::move(aEvent)] {
    if (IsDestroying()) return;
    ev();
  };
  switch (NotifyEvents()) {
    case TwsNotifyEvent::neNoSync:
      return;
    case TwsNotifyEvent::neAsynchronous:
      if (!aWait) {
        plat::MainThreadQueue::main().post(std::move(run), this);
        return;
      }
      [[fallthrough]];
    case TwsNotifyEvent::neSynchronous:
      try {
        plat::MainThreadQueue::main().post_and_wait(std::move(run), this);
      } catch (const plat::QueueCancelled&) {
      }
      return;
  }
}

void TqirHTTP2CLient_Base::ReportError(TqirHTTP2ConnectionClient* c, const std::string& aText) {
  if (!OnHTTP2Exception || aText == "Connection Closed Gracefully.") return;
  auto keep = c ? std::static_pointer_cast<TqirHTTP2ConnectionClient>(c->shared_from_this()) : nullptr;
  Notify(false, [this, keep, aText] {
    try {
      if (OnHTTP2Exception) OnHTTP2Exception(*this, keep.get(), std::runtime_error(aText));
    } catch (...) {
    }
  });
}

void TqirHTTP2CLient_Base::DoEventException(const TqirTCPConnectionPtr& c, const std::string& text,
                                            std::exception_ptr e) {
  TqirTCPCLient_Common::DoEventException(c, text, e);
  if (!OnHTTP2Exception || text == "Connection Closed Gracefully.") return;
  auto* hc = dynamic_cast<TqirHTTP2ConnectionClient*>(c.get());
  try {
    if (e) std::rethrow_exception(e);
    OnHTTP2Exception(*this, hc, std::runtime_error(text));
  } catch (const std::exception& ex) {
    try {
      OnHTTP2Exception(*this, hc, ex);
    } catch (...) {
    }
  } catch (...) {
    try {
      OnHTTP2Exception(*this, hc, std::runtime_error(text));
    } catch (...) {
    }
  }
}

// ---- connection set-up and loss ----

TqirTCPConnectionClientPtr TqirHTTP2CLient_Base::CreateTCPConnection(
    const std::shared_ptr<plat::Connection>& aConnection) {
  if (TLS && aConnection->alpn_protocol() != "h2")
    throw TqirHTTP2Exception(h2erNO_ERROR, HTTP2Message(TqirHTTP2Msg::ALPNNotSupported));
  auto c = std::make_shared<TqirHTTP2ConnectionClient>(this);
  c->SetTCPConnection(aConnection);
  c->FTLS = TLS;
  c->FHost = AuthorityOf(Host, Port);
  c->OnBinary = [this](const TqirTCPConnectionPtr& conn, plat::MemoryStream& data) {
    if (IsDestroying()) return;
    static_cast<TqirHTTP2ConnectionClient&>(*conn).OnBytes(data.view());
  };
  return c;
}

void TqirHTTP2CLient_Base::DoConnected(const TqirTCPConnectionClientPtr& tc) {
  auto c = std::static_pointer_cast<TqirHTTP2ConnectionClient>(tc);
  {
    std::lock_guard g(connMu_);
    connection_ = c;
  }
  c->Start(Settings, HTTP2Options.FragmentedData, MaxInflatedSize);
  DoRequeuePendingRequests();
  Notify(false, [this, c] {
    if (OnHTTP2Connect) OnHTTP2Connect(*this, *c);
  });
  StartRequestThread();
  {
    std::lock_guard g(queueMu_);
    queueEnabled_ = true;
  }
  WakeRequestThread();
}

void TqirHTTP2CLient_Base::DoDisconnected(const TqirTCPConnectionClientPtr& tc) {
  auto c = std::static_pointer_cast<TqirHTTP2ConnectionClient>(tc);
  {
    std::lock_guard g(queueMu_);
    queueEnabled_ = false;
  }
  WakeRequestThread();
  // Every stream still open on it: synchronous waits end with an error;
  // asynchronous requests stay pending (re-sent after a reconnect).
  for (auto& [id, ctx] : c->TakeAllContexts()) DoStreamFailed(*c, ctx, "Connection lost before the response.");
  bool reconnect = false, clear = true;
  bool outstanding, refused;
  {
    std::lock_guard g(queueMu_);
    outstanding = !FRequests.empty() || !FRequestsPending.empty();
    refused = std::any_of(FRequests.begin(), FRequests.end(), [](const auto& r) { return r->Refused; });
  }
  reconnect = refused;
  if (outstanding && !IsDestroying()) {
    if (OnHTTP2PendingRequests)
      Notify(true, [&] {
        if (OnHTTP2PendingRequests) OnHTTP2PendingRequests(*this, *c, reconnect, clear);
      });
    if (clear) {
      // Requests the server never processed (GOAWAY) are always retried.
      std::lock_guard g(queueMu_);
      for (auto& item : FRequestsPending) item->Pending = false;
      FRequestsPending.clear();
      std::erase_if(FRequests, [](const auto& r) { return !r->Refused; });
      refused = !FRequests.empty();
    }
    if ((reconnect || refused) && !IsDestroying()) AddCommand(TqirTCPCommands::tcmActive);
  }
  Notify(false, [this, c] {
    if (OnHTTP2Disconnect) OnHTTP2Disconnect(*this, *c);
  });
  {
    std::lock_guard g(connMu_);
    if (connection_ == c) connection_.reset();
  }
  TqirTCPCLient_Common::DoDisconnected(tc);
}

void TqirHTTP2CLient_Base::OnHeartBeatEvent() {
  auto c = HTTP2Connection();
  if (!c || c->SocketDisconnected()) return;
  if (HeartBeat.HeartBeatType == TqirHeartBeatType::hbtOnlyIfNoMsgRcvInterval &&
      NowMs() - c->LastReceivedMs() < int64_t(HeartBeat.Interval) * 1000)
    return;
  c->Ping();
}

void TqirHTTP2CLient_Base::DoAfterCommand(TqirTCPCommands aCommand) {
  if (aCommand == TqirTCPCommands::tcmActive || aCommand == TqirTCPCommands::tcmNotActive) {
    const bool up = HTTP2Connection() != nullptr;
    {
      std::lock_guard g(queueMu_);
      queueEnabled_ = aCommand == TqirTCPCommands::tcmActive && up;
    }
    // A queued connect that failed: the waiting requests stay queued for
    // the next attempt, and the application hears why.
    if (aCommand == TqirTCPCommands::tcmActive && !up) {
      const std::string why = LastConnectError();
      ReportError(nullptr, HTTP2Message(TqirHTTP2Msg::CannotConnect) + (why.empty() ? "" : " " + why));
    }
  }
  WakeRequestThread();
}

void TqirHTTP2CLient_Base::DoProcessCommands() {
  TqirTCPCLient_Common::DoProcessCommands();
  // A server that sent GOAWAY gets the response time to finish its streams.
  auto c = HTTP2Connection();
  if (c && c->GoingAway() && !c->SocketDisconnected() && std::chrono::steady_clock::now() > c->goAwayDeadline_)
    c->Close(h2erNO_ERROR, "");
}

// ---- issuing requests ----

void TqirHTTP2CLient_Base::UseSchemeTLS(const std::string& aScheme) {
  // The URL's scheme says what is spoken, as its default port does.
  if (aScheme == "http" || aScheme == "https") TLS = aScheme == "https";
}

void TqirHTTP2CLient_Base::PrepareConnection(const std::string& aHost, int aPort, bool aSync) {
  std::lock_guard g(prepareMu_);
  auto c = HTTP2Connection();
  if (aHost != Host || aPort != Port || (c && c->TLS() != TLS)) {
    {
      std::lock_guard q(queueMu_);
      for (auto& item : FRequestsPending) item->Pending = false;
      FRequestsPending.clear();
    }
    if (c) {
      StopRequestThread();
      Disconnect(10000);
      c.reset();
    }
    Host = aHost;
    Port = aPort;
  }
  if (c && !c->SocketDisconnected()) return;
  if (aSync || TCPMode != TqirTCPMode::tcpmCommands)
    SetActive(true);
  else if (QueuedCommands() == 0)
    AddCommand(TqirTCPCommands::tcmActive);
}

TqirHTTP2Response TqirHTTP2CLient_Base::Send(Th2Methods aMethod, const std::string& aURL, const std::string* aBody) {
  std::string scheme, host, path;
  int port = 443;
  if (!SplitURL(aURL, scheme, host, port, path)) throw TqirHTTP2ClientException("Invalid URL: " + aURL);
  UseSchemeTLS(scheme);
  PrepareConnection(host, port, true);
  auto ctx = std::make_shared<TqirHTTP2_StreamContext>();
  ctx->Method = aMethod;
  ctx->URL = aURL;
  ctx->Path = path;
  ctx->Request = Request;
  ctx->HasBody = aBody != nullptr;
  if (aBody) ctx->Body = *aBody;
  ctx->Wait = std::make_shared<TqirHTTP2_StreamContext::Waiter>();
  auto c = HTTP2Connection();
  if (!c || c->SocketDisconnected()) {
    const std::string why = LastConnectError();
    throw TqirHTTP2ClientException(HTTP2Message(TqirHTTP2Msg::CannotConnect) + (why.empty() ? "" : " " + why));
  }
  if (DoRequestConnection(ctx) == 0) throw TqirHTTP2ClientException("The connection takes no new requests.");
  auto& w = *ctx->Wait;
  std::unique_lock l(w.Mu);
  if (!w.CV.wait_for(l, std::chrono::milliseconds(std::max<int32_t>(ResponseTimeout, 0)), [&] { return w.Done; })) {
    const uint32_t id = w.StreamIdentifier;
    l.unlock();
    if (auto cur = HTTP2Connection(); cur && id) {
      try {
        cur->CancelStream(id, h2erCANCEL);
      } catch (const std::exception&) {
      }
    }
    throw TqirHTTP2ClientException("No complete response within " + std::to_string(ResponseTimeout) + " ms.");
  }
  if (!w.Error.empty()) throw TqirHTTP2ClientException(w.Error);
  {
    std::lock_guard g(responseMu_);
    lastResponse_ = w.Response;
  }
  return std::move(w.Response);
}

uint32_t TqirHTTP2CLient_Base::DoRequestConnection(const TqirHTTP2_StreamContextPtr& aContext, bool aFlush) {
  auto c = HTTP2Connection();
  if (!c) return 0;
  DoTokenStep(aContext->Req());
  try {
    return c->SendRequest(aContext, aFlush);
  } catch (const TqirHTTP2Exception&) {
    throw;
  } catch (const std::exception& e) {
    // A failed write ends the connection; its loss is reported as such.
    ReportError(c.get(), e.what());
    c->DisconnectPeer(false);
    return 0;
  }
}

std::string TqirHTTP2CLient_Base::DoRequestAsync(Th2Methods aMethod, const std::string& aURL,
                                                 const std::string* aBody) {
  std::string scheme, host, path;
  int port = 443;
  if (!SplitURL(aURL, scheme, host, port, path)) throw TqirHTTP2ClientException("Invalid URL: " + aURL);
  UseSchemeTLS(scheme);
  PrepareConnection(host, port, false);
  auto item = std::make_shared<TqirHTTP2_Request>();
  item->Method = aMethod;
  item->URL = aURL;
  item->Path = path;
  item->Request = Request;
  item->HasSource = aBody != nullptr;
  if (aBody) item->Source = *aBody;
  const std::string id = item->ID;
  {
    std::lock_guard g(queueMu_);
    FRequests.push_back(std::move(item));
  }
  StartRequestThread();
  if (tReadStepOwner != this) WakeRequestThread();  // else once after the read step
  return id;
}

std::string TqirHTTP2CLient_Base::Get(const std::string& aURL) { return Send(Th2Methods::h2meGet, aURL).Content; }
void TqirHTTP2CLient_Base::Get(const std::string& aURL, std::ostream& out) { out << Get(aURL); }
std::string TqirHTTP2CLient_Base::Delete(const std::string& aURL) { return Send(Th2Methods::h2meDelete, aURL).Content; }
std::string TqirHTTP2CLient_Base::Options(const std::string& aURL) {
  return Send(Th2Methods::h2meOptions, aURL).Content;
}
std::string TqirHTTP2CLient_Base::Trace(const std::string& aURL) { return Send(Th2Methods::h2meTrace, aURL).Content; }
std::string TqirHTTP2CLient_Base::Connect(const std::string& aURL) {
  return Send(Th2Methods::h2meConnect, aURL).Content;
}
std::string TqirHTTP2CLient_Base::Post(const std::string& aURL, const std::string& aSource) {
  return Send(Th2Methods::h2mePost, aURL, &aSource).Content;
}
std::string TqirHTTP2CLient_Base::Put(const std::string& aURL, const std::string& aSource) {
  return Send(Th2Methods::h2mePut, aURL, &aSource).Content;
}
std::string TqirHTTP2CLient_Base::Patch(const std::string& aURL, const std::string& aSource) {
  return Send(Th2Methods::h2mePatch, aURL, &aSource).Content;
}

namespace {
std::string ReadAll(std::istream& in) {
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

void TqirHTTP2CLient_Base::Post(const std::string& aURL, std::istream& aSource, std::ostream& out) {
  out << Post(aURL, ReadAll(aSource));
}
void TqirHTTP2CLient_Base::Put(const std::string& aURL, std::istream& aSource, std::ostream& out) {
  out << Put(aURL, ReadAll(aSource));
}
void TqirHTTP2CLient_Base::Patch(const std::string& aURL, std::istream& aSource, std::ostream& out) {
  out << Patch(aURL, ReadAll(aSource));
}

void TqirHTTP2CLient_Base::Ping() {
  if (auto c = HTTP2Connection(); c && !c->SocketDisconnected()) c->Ping();
}

void TqirHTTP2CLient_Base::Close(uint32_t aCode, const std::string& aDescription) {
  if (auto c = HTTP2Connection()) c->Close(aCode, aDescription);
  SetActive(false);
}

size_t TqirHTTP2CLient_Base::QueuedRequests() {
  std::lock_guard g(queueMu_);
  return FRequests.size();
}

size_t TqirHTTP2CLient_Base::PendingRequests() {
  std::lock_guard g(queueMu_);
  return FRequestsPending.size();
}

// ---- the request thread ----

void TqirHTTP2CLient_Base::StartRequestThread() {
  std::lock_guard t(threadMu_);
  if (FThreadRequests.joinable() || IsDestroying()) return;
  {
    std::lock_guard g(queueMu_);
    stopThread_ = false;
  }
  FThreadRequests = std::thread([this] { RequestThread(); });
}

void TqirHTTP2CLient_Base::StopRequestThread() {
  std::lock_guard t(threadMu_);
  if (!FThreadRequests.joinable()) return;
  {
    std::lock_guard g(queueMu_);
    stopThread_ = true;
  }
  queueCv_.notify_all();
  if (FThreadRequests.get_id() == std::this_thread::get_id())
    FThreadRequests.detach();
  else
    FThreadRequests.join();
}

void TqirHTTP2CLient_Base::WakeRequestThread() {
  {
    std::lock_guard g(queueMu_);
    if (!threadWaiting_) return;  // it looks at the queue again before it sleeps
  }
  queueCv_.notify_all();
}

void TqirHTTP2CLient_Base::RequestThread() {
  std::vector<TqirHTTP2_RequestPtr> batch;
  for (;;) {
    TqirHTTP2ConnectionClientPtr c;
    batch.clear();
    {
      std::unique_lock l(queueMu_);
      for (;;) {
        if (stopThread_) return;
        if (queueEnabled_ && !FRequests.empty()) {
          // The server's first SETTINGS tell its concurrency first.
          c = HTTP2Connection();
          if (c && c->FSettingsReceived && c->CanOpenStream()) break;
        }
        threadWaiting_ = true;
        queueCv_.wait(l);
        threadWaiting_ = false;
      }
      // Everything waiting, within the server's concurrency, goes out in one
      // write.
      const size_t room = c->StreamRoom();
      while (!FRequests.empty() && batch.size() < room) {
        auto item = FRequests.front();
        FRequests.pop_front();
        // One pending entry per request, kept across reconnects.
        if (!item->Pending) {
          item->Pending = true;
          FRequestsPending.push_back(item);
        }
        item->Refused = false;
        batch.push_back(std::move(item));
      }
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      const auto& item = batch[i];
      try {
        auto ctx = std::make_shared<TqirHTTP2_StreamContext>();
        ctx->Item = item;
        ctx->Method = item->Method;
        ctx->URL = item->URL;
        ctx->Path = item->Path;
        ctx->HasBody = item->HasSource;
        ctx->Body = item->Source;
        ctx->Redirects = item->Redirects;
        if (DoRequestConnection(ctx, false) == 0) {
          // Not sent: back to the front of the queue, in order, and no
          // longer pending.
          std::lock_guard g(queueMu_);
          for (size_t k = i; k < batch.size(); ++k) {
            std::erase(FRequestsPending, batch[k]);
            batch[k]->Pending = false;
          }
          FRequests.insert(FRequests.begin(), batch.begin() + static_cast<ptrdiff_t>(i), batch.end());
          break;
        }
      } catch (const std::exception& e) {
        ReportError(c.get(), e.what());
      } catch (...) {
        ReportError(c.get(), "Unknown error in the request thread.");
      }
    }
    try {
      c->Flush();
    } catch (const std::exception&) {
      // The read side reports the dropped socket.
    }
  }
}

void TqirHTTP2CLient_Base::DoRequeuePendingRequests() {
  std::vector<TqirHTTP2_RequestPtr> dropped;
  {
    std::lock_guard g(queueMu_);
    std::vector<TqirHTTP2_RequestPtr> again;
    for (auto& item : FRequestsPending) {
      if (++item->NumReq > RequestMaxRetries)
        dropped.push_back(item);
      else
        again.push_back(item);
    }
    FRequestsPending.clear();
    for (auto& item : again) item->Pending = false;
    // Sent before, so first in line; each keeps its one entry.
    FRequests.insert(FRequests.begin(), again.begin(), again.end());
  }
  for (const auto& d : dropped)
    ReportError(nullptr, "Request " + d->URL + " dropped after " + std::to_string(RequestMaxRetries) + " retries.");
}

void TqirHTTP2CLient_Base::RequeueRefused(std::vector<TqirHTTP2_RequestPtr> aItems) {
  if (aItems.empty()) return;
  std::lock_guard g(queueMu_);
  for (auto& item : aItems) {
    std::erase(FRequestsPending, item);
    item->Pending = false;
    item->Refused = true;
  }
  FRequests.insert(FRequests.begin(), aItems.begin(), aItems.end());
}

void TqirHTTP2CLient_Base::Answered(const TqirHTTP2_RequestPtr& aItem) {
  if (!aItem) return;
  std::lock_guard g(queueMu_);
  if (aItem->Pending) std::erase(FRequestsPending, aItem);
  aItem->Pending = false;
}

// ---- answers ----

TqirHTTP2RequestProperty TqirHTTP2CLient_Base::RequestPropertyOf(const TqirHTTP2_StreamContextPtr& ctx) const {
  TqirHTTP2RequestProperty p;
  if (!ctx) return p;
  p.Method = ctx->Method;
  p.Request = ctx->Req();
  p.Request.Method = ctx->Method;
  p.Request.URL = ctx->Path;
  p.URL = ctx->URL;
  if (ctx->Item) p.ID = ctx->Item->ID;
  return p;
}

void TqirHTTP2CLient_Base::DoStreamFailed(TqirHTTP2ConnectionClient& c, const TqirHTTP2_StreamContextPtr& ctx,
                                          const std::string& aError) {
  if (ctx->Wait) {
    std::lock_guard g(ctx->Wait->Mu);
    ctx->Wait->Done = true;
    ctx->Wait->Error = aError;
    ctx->Wait->CV.notify_all();
    return;
  }
  // Lost with the connection: stays pending for a reconnect. Failed
  // otherwise: answered with the error.
  if (aError == "Connection lost before the response.") return;
  Answered(ctx->Item);
  ReportError(&c, aError);
}

void TqirHTTP2CLient_Base::DoStreamResponse(TqirHTTP2ConnectionClient& c, uint32_t aStreamIdentifier,
                                            const TqirHTTP2_StreamContextPtr& ctx, TqirHTTP2_HeaderList aHeaders,
                                            std::string aBody, const TqirHTTP2_HeaderList* aPromised) {
  const std::string* status = FindField(aHeaders, ":status");
  // Redirects: 302 only, on this connection, never to another authority.
  if (ctx && status && *status == "302") {
    const std::string* location = FindField(aHeaders, "location");
    std::string path;
    bool here = false;
    if (location && !location->empty()) {
      if ((*location)[0] == '/' && (location->size() < 2 || (*location)[1] != '/')) {
        path = *location;
        here = true;
      } else {
        std::string scheme, host, p;
        int port = 443;
        if (SplitURL(*location, scheme, host, port, p) && scheme == SchemeOf() && AuthorityOf(host, port) == c.Host()) {
          path = p;
          here = true;
        }
      }
    }
    if (here) {
      if (ctx->Redirects >= MaxRedirects) {
        DoStreamFailed(c, ctx, "Too many redirects (more than " + std::to_string(MaxRedirects) + ").");
        return;
      }
      ++ctx->Redirects;
      if (ctx->Item) ctx->Item->Redirects = ctx->Redirects;
      ctx->Method = Th2Methods::h2meGet;
      ctx->Path = path;
      ctx->HasBody = false;
      ctx->Body.clear();
      ctx->Req().Redirect = true;
      if (c.SendRequest(ctx) != 0) return;
      DoStreamFailed(c, ctx, "Connection lost before the response.");
      return;
    }
  }
  if (ctx && ctx->Wait) {
    auto& w = *ctx->Wait;
    // Decoded like the queued answers below, before the waiter sees it.
    std::string body, why;
    const std::string* coding = FindField(aHeaders, "content-encoding");
    const bool decoded = !coding || InflateHTTP2Body(*coding, aBody, MaxInflatedSize, body, &why);
    if (!coding) body = std::move(aBody);
    std::lock_guard g(w.Mu);
    w.Response.Headers = Lines(aHeaders);
    if (decoded)
      w.Response.Content = std::move(body);
    else
      w.Error = why;
    w.Done = true;
    w.CV.notify_all();
    return;
  }
  if (ctx) Answered(ctx->Item);
  TqirHTTP2ResponseProperty resp;
  resp.Headers = Lines(aHeaders);
  resp.StreamIdentifier = aStreamIdentifier;
  TqirHTTP2RequestProperty req = RequestPropertyOf(ctx);
  if (aPromised) {
    resp.PushPromise = Lines(*aPromised);
    if (const std::string* p = FindField(*aPromised, ":path")) req.URL = *p;
    if (const std::string* m = FindField(*aPromised, ":method"); m && H2MethodIndex(*m) >= 0)
      req.Method = static_cast<Th2Methods>(H2MethodIndex(*m));
    req.Request.Method = req.Method;
    req.Request.URL = req.URL;
  }
  const std::string coding = resp.HeaderValue("content-encoding");
  if (coding.empty()) {
    resp.Data = std::move(aBody);
  } else if (std::string why; !InflateHTTP2Body(coding, aBody, MaxInflatedSize, resp.Data, &why)) {
    ReportError(&c, why + " (" + req.URL + ")");
    return;
  }
  if (resp.Status() == 401 && ctx) return Authorization(c, ctx, resp);
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) {
    if (!IsDestroying() && OnHTTP2Response) OnHTTP2Response(*this, c, req, resp);
    return;
  }
  auto keep = std::static_pointer_cast<TqirHTTP2ConnectionClient>(c.shared_from_this());
  Notify(false, [this, keep, req = std::move(req), resp = std::move(resp)] {
    if (OnHTTP2Response) OnHTTP2Response(*this, *keep, req, resp);
  });
}

void TqirHTTP2CLient_Base::Authorization(TqirHTTP2ConnectionClient& c, const TqirHTTP2_StreamContextPtr& ctx,
                                         const TqirHTTP2ResponseProperty& aResponse) {
  auto keep = std::static_pointer_cast<TqirHTTP2ConnectionClient>(c.shared_from_this());
  const bool retried = ctx->Item && ctx->Item->AuthRetried;
  if (!OnHTTP2Authorization || retried) {
    // Without credentials (or after they were refused once) the answer is
    // the 401 itself.
    TqirHTTP2RequestProperty req = RequestPropertyOf(ctx);
    Notify(false, [this, keep, req = std::move(req), resp = aResponse] {
      if (OnHTTP2Response) OnHTTP2Response(*this, *keep, req, resp);
    });
    return;
  }
  std::string authData = aResponse.HeaderValue("www-authenticate");
  std::string authType = authData.substr(0, authData.find(' '));
  authData = authData.find(' ') == std::string::npos ? "" : authData.substr(authData.find(' ') + 1);
  std::string user, password, token;
  bool handled = false;
  Notify(true, [&] {
    if (OnHTTP2Authorization) OnHTTP2Authorization(*this, c, authType, authData, user, password, token, handled);
  });
  if (handled) return;
  auto item = ctx->Item;
  if (!item) return;
  if (authType == "Basic") {
    item->Request.BasicAuthentication = true;
    item->Request.Username = user;
    item->Request.Password = password;
  } else if (authType == "Bearer") {
    item->Request.BearerAuthentication = true;
    item->Request.BearerToken = token;
  } else {
    ReportError(&c, "Unauthorized");
    return;
  }
  // The same request again (method and body), once.
  item->AuthRetried = true;
  item->Request.Redirect = false;
  {
    std::lock_guard g(queueMu_);
    FRequests.push_front(item);
  }
  WakeRequestThread();
}

void TqirHTTP2CLient_Base::OnFragment(TqirHTTP2ConnectionClient& c, const TqirHTTP2_StreamContextPtr& ctx,
                                      uint32_t aStream, std::string aBytes) {
  if (!OnHTTP2ResponseFragment) return;
  auto keep = std::static_pointer_cast<TqirHTTP2ConnectionClient>(c.shared_from_this());
  TqirHTTP2ResponseFragmentProperty f;
  f.Bytes = std::move(aBytes);
  f.StreamIdentifier = aStream;
  Notify(false, [this, keep, req = RequestPropertyOf(ctx), f = std::move(f)] {
    if (OnHTTP2ResponseFragment) OnHTTP2ResponseFragment(*this, *keep, req, f);
  });
}

bool TqirHTTP2CLient_Base::OnPushPromise(TqirHTTP2ConnectionClient& c, const TqirHTTP2_Frame_PushPromise& f) {
  bool cancel = false;
  if (OnHTTP2PushPromise)
    Notify(true, [&] {
      if (OnHTTP2PushPromise) OnHTTP2PushPromise(*this, c, f, cancel);
    });
  if (cancel) c.CancelStream(f.FPromisedStreamid, h2erREFUSED_STREAM);
  return cancel;
}

void TqirHTTP2CLient_Base::OnRSTStream(TqirHTTP2ConnectionClient& c, uint32_t aStream, uint32_t aCode) {
  TqirHTTP2RSTStreamProperty p;
  p.ErrorCode = aCode;
  p.ErrorDescription = H2ErrorCodeName(aCode);
  if (OnHTTP2RSTStream)
    Notify(true, [&] {
      if (OnHTTP2RSTStream) OnHTTP2RSTStream(*this, c, p);
    });
  auto ctx = c.TakeContext(aStream);
  if (!ctx) return;
  if (aCode == h2erREFUSED_STREAM && ctx->Item && ++ctx->Item->NumReq <= RequestMaxRetries) {
    // Refused before any processing: safe to send again, a bounded number
    // of times.
    RequeueRefused({ctx->Item});
    WakeRequestThread();
    return;
  }
  DoStreamFailed(c, ctx, "Stream reset by the server: " + p.ErrorDescription + ".");
}

void TqirHTTP2CLient_Base::OnGoAway(TqirHTTP2ConnectionClient& c, const TqirHTTP2_Frame_GoAway& f) {
  c.goAwayLastStream_ = f.FLastStreamid;
  c.goAwayDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ResponseTimeout, 0));
  c.goingAway_ = true;
  if (!c.goAwaySent_.exchange(true)) {
    try {
      uint32_t last;
      {
        std::lock_guard g(c.FFrameWrite->Streams().Lock);
        last = c.FFrameWrite->Streams().FLastEven;
      }
      c.FFrameWrite->WriteGoAway(last, h2erNO_ERROR);
      c.Flush();
    } catch (const std::exception&) {
    }
  }
  TqirHTTP2GoAwayProperty p;
  p.LastStreamId = f.FLastStreamid;
  p.ErrorCode = f.FErrorCode;
  p.ErrorDescription = H2ErrorCodeName(f.FErrorCode);
  p.AdditionalDebugData = f.FAdditionalDebugData;
  auto keep = std::static_pointer_cast<TqirHTTP2ConnectionClient>(c.shared_from_this());
  Notify(false, [this, keep, p] {
    if (OnHTTP2GoAway) OnHTTP2GoAway(*this, *keep, p);
  });
  // Streams above the last one the server processes were never processed:
  // asynchronous ones are sent again on a new connection.
  std::vector<TqirHTTP2_RequestPtr> again;
  std::vector<TqirHTTP2_StreamContextPtr> failed;
  {
    std::lock_guard g(c.ctxMu_);
    for (auto it = c.contexts_.begin(); it != c.contexts_.end();) {
      if (it->first > f.FLastStreamid) {
        if (it->second->Item)
          again.push_back(it->second->Item);
        else
          failed.push_back(it->second);
        it = c.contexts_.erase(it);
      } else {
        ++it;
      }
    }
  }
  RequeueRefused(std::move(again));
  for (auto& ctx : failed) DoStreamFailed(c, ctx, "The server did not process the request (GOAWAY).");
}

// ---- tokens ----

void TqirHTTP2CLient_Base::DoTokenStep(TqirHTTP2Request& aRequest) {
  TqirHTTPComponentClientAuthToken_Base* src =
      Authentication.Token.OAuth ? Authentication.Token.OAuth : Authentication.Token.JWT;
  if (!src) return;
  std::unique_lock lk(FTokenLock);
  if (!FAuthToken.empty() && FAuthTokenExpiry != 0 && NowMs() >= FAuthTokenExpiry) {
    FAuthToken.clear();
    FAuthTokenType.clear();
    FAuthTokenExpiry = 0;
  }
  if (FAuthToken.empty()) {
    FTokenError.clear();
    if (!FTokenBound) {
      src->OnAuthToken = [this](TqirHTTPComponentClientAuthToken_Base&, const std::string& aType,
                                const std::string& aToken, const std::string&) { DoAuthToken(aType, aToken); };
      src->OnAuthTokenError = [this](TqirHTTPComponentClientAuthToken_Base&, const std::string& aError,
                                     const std::string& aDescription,
                                     const std::string&) { DoAuthTokenError(aError, aDescription); };
      FTokenBound = true;
    }
    lk.unlock();
    src->Start();
    lk.lock();
    FTokenCV.wait_for(lk, std::chrono::milliseconds(std::max<int32_t>(Authentication.Token.ReadTimeout, 0)),
                      [this] { return !FAuthToken.empty() || !FTokenError.empty(); });
    if (!FTokenError.empty()) throw std::runtime_error(std::exchange(FTokenError, {}));
  }
  if (FAuthToken.empty()) return;  // none in time: sent without
  std::erase_if(aRequest.CustomHeaders, [](const std::string& line) {
    return line.size() >= 13 && Lower(std::string_view(line).substr(0, 13)) == "authorization";
  });
  aRequest.CustomHeaders.push_back("Authorization: " + FAuthTokenType + " " + FAuthToken);
}

void TqirHTTP2CLient_Base::DoAuthToken(const std::string& aTokenType, const std::string& aToken) {
  const TqirHTTPComponentClientAuthToken_Base* src =
      Authentication.Token.OAuth ? Authentication.Token.OAuth : Authentication.Token.JWT;
  const int32_t life = src && src == Authentication.Token.JWT ? src->TokenLifetime() : 0;
  DoSetToken(aToken, aTokenType, life > 0 ? NowMs() + int64_t(life) * 1000 : 0);
}

void TqirHTTP2CLient_Base::DoSetToken(const std::string& aToken, const std::string& aTokenType, int64_t aExpiresAtMs) {
  const auto clean = [](std::string s) {
    std::erase_if(s, [](char ch) { return ch == '\r' || ch == '\n'; });
    return s;
  };
  {
    std::lock_guard g(FTokenLock);
    FAuthToken = clean(aToken);
    FAuthTokenType = clean(aTokenType);
    FAuthTokenExpiry = aExpiresAtMs;
  }
  FTokenCV.notify_all();
}

void TqirHTTP2CLient_Base::DoAuthTokenError(const std::string& aError, const std::string& aErrorDescription) {
  {
    std::lock_guard g(FTokenLock);
    FTokenError = "Error " + aError + ". " + aErrorDescription;
  }
  FTokenCV.notify_all();
}

// ---- TqirHTTPClient ----

bool TqirHTTPClient::RefreshToken(const std::string& aToken) {
  (void)aToken;
  auto* src = Authentication.Token.OAuth;
  if (!src) return false;
  {
    std::lock_guard g(FTokenLock);
    FAuthToken.clear();
    FAuthTokenExpiry = 0;
  }
  src->OnAuthToken = [this](TqirHTTPComponentClientAuthToken_Base&, const std::string& aType, const std::string& aTok,
                            const std::string&) { DoAuthToken(aType, aTok); };
  src->OnAuthTokenError = [this](TqirHTTPComponentClientAuthToken_Base&, const std::string& aError,
                                 const std::string& aDescription,
                                 const std::string&) { DoAuthTokenError(aError, aDescription); };
  src->Start();
  return true;
}

void TqirHTTPClient::DoAuthToken(const std::string& aTokenType, const std::string& aToken) {
  TqirHTTP2CLient_Base::DoAuthToken(aTokenType, aToken);
  if (OnAuthToken) OnAuthToken(*this, aTokenType, aToken);
}

void TqirHTTPClient::DoAuthTokenError(const std::string& aError, const std::string& aErrorDescription) {
  if (OnAuthTokenError) OnAuthTokenError(*this, aError, aErrorDescription);
  TqirHTTP2CLient_Base::DoAuthTokenError(aError, aErrorDescription);
}

}  // namespace qir
