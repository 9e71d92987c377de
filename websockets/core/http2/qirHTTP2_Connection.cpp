#include "websockets/core/http2/qirHTTP2_Connection.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <exception>

#include "websockets/core/base/qirBase_ReadBatch.h"
#include "websockets/core/protocol/qirHTTP2_Const.h"

namespace qir {

namespace {

thread_local const TqirWSConnection_Base_HTTP2* tlsConnection = nullptr;
thread_local uint32_t tlsStream = 0;
// The connection whose bytes this thread reads now: its replies cannot
// wait for a window the same thread would have to read.
thread_local const TqirWSConnection_Base_HTTP2* tlsReading = nullptr;
// Replies written on this thread leave their flush to it (FlushLater).
thread_local bool tlsFlushLater = false;
thread_local bool tlsFlushDeferred = false;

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

// aName equals aLower, ASCII letters of aName compared lower-cased.
bool SameLower(std::string_view aName, std::string_view aLower) {
  if (aName.size() != aLower.size()) return false;
  for (size_t i = 0; i < aLower.size(); ++i) {
    const char c = aName[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != aLower[i]) return false;
  }
  return true;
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

std::string_view HTTP2FieldValue(const TqirHTTP2_HeaderList& aFields, std::string_view aName) {
  for (const auto& f : aFields)
    if (f.FName == aName) return f.FValue;
  return {};
}

bool IsHTTP2ConnectionField(std::string_view aName) {
  const auto is = [&](std::string_view lower) { return SameLower(aName, lower); };
  return is("connection") || is("keep-alive") || is("proxy-connection") || is("transfer-encoding") || is("upgrade");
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

struct alignas(64) TqirWSConnection_Base_HTTP2::State {
  // What every request reads or writes, first and together: a request
  // touches as few of the connection's cache lines as it can.
  std::unique_ptr<TqirHTTP2_Frame> FHTTP2FrameRead;
  std::unique_ptr<TqirHTTP2_Frame> FHTTP2FrameWrite;
  std::once_flag framesOnce_;
  std::atomic<int> replyWriters_{0};  // replies being built now
  bool FSettingsReceived = false;  // reader's thread
  std::atomic<bool> goAwaySent_{false};
  std::atomic<bool> sendStalled_{false};  // replies waited past the time-out
  // Nothing more is read (the connection closed): no window update can
  // come, so no reply waits for one.
  std::atomic<bool> readEnded_{false};
  std::atomic<bool> replyFull_{false};     // one was let go for want of room
  std::atomic<bool> pushPending_{false};  // promises wait in the list
  bool readerInRequest_ = false;  // the reader is in readerHandler_
  std::atomic<uint64_t> replyHeld_{0};    // bodies of the replies waiting
  std::atomic<size_t> workCount_{0};  // work_.size(), read without the lock
  std::atomic<uint64_t> handlerVersion_{0};  // raised by every SetOnHTTP2Request
  // The reading thread's copy of the handler and the version it copied.
  uint64_t readerHandlerVersion_ = 0;
  std::shared_ptr<const TqirWSHTTP2RequestEvent> readerHandler_;

  std::mutex workMu_;
  // Bounded by the caller's maximum (a few hundred): a record finds its
  // place through its own index, a stream by a scan of the identifiers.
  std::vector<TqirHTTP2StreamWork*> work_;  // owned by their tasks
  std::vector<uint32_t> workStreams_;  // work_[i]->Stream
  ptrdiff_t FindWork(uint32_t aStream) const {
    const auto it = std::find(workStreams_.begin(), workStreams_.end(), aStream);
    return it == workStreams_.end() ? -1 : it - workStreams_.begin();
  }
  void EraseWork(size_t aAt) {
    if (aAt + 1 != work_.size()) {
      work_[aAt] = std::move(work_.back());
      workStreams_[aAt] = workStreams_.back();
      work_[aAt]->at_ = aAt;
    }
    work_.pop_back();
    workStreams_.pop_back();
    // The room of a few records stays; a burst's is let go.
    if (work_.empty() && work_.capacity() > 16) {
      std::vector<TqirHTTP2StreamWork*>().swap(work_);
      std::vector<uint32_t>().swap(workStreams_);
    }
  }
  uint64_t workBytes_ = 0;  // bodies the work holds
  TqirGatheredOutput out_{kqirHTTP2MaxQueuedOutput};  // frames not yet written
  TBytes readBytes_;  // the reading thread's bytes of one read step
  // A write of the read step's output that failed inside a handler, raised
  // where the step writes its output (the reading thread's).
  std::exception_ptr readWriteFailure_;
  std::atomic<bool> FSettingsSent{false};
  std::atomic<int> missedPings_{0};
  std::atomic<uint64_t> resetsTotal_{0};
  std::mutex resetMu_;
  std::chrono::steady_clock::time_point resetWindow_{};
  int resetsInWindow_ = 0;
  std::mutex sendMu_;
  std::condition_variable sendCv_;
  uint64_t sendGeneration_ = 0;
  // Replies waiting for the peer's window (under sendMu_): how many, since
  // when none of the connection's DATA went, and the DATA sent by then.
  int stallWaiters_ = 0;
  std::chrono::steady_clock::time_point stallSince_{};
  uint64_t stallSent_ = 0;
  // DATA went since the clock last looked: the stall clock starts again
  // (under sendMu_).
  void NoteDataSent(uint64_t aSent, std::chrono::steady_clock::time_point aNow) {
    if (aSent == stallSent_) return;
    stallSent_ = aSent;
    stallSince_ = aNow;
    sendStalled_ = false;
  }
  // The idle check's (connection's thread): since when no stream was seen
  // open, the last stream seen, and since when queued DATA saw none go.
  std::chrono::steady_clock::time_point idleSince_{};
  uint32_t idleLastStream_ = 0;
  std::chrono::steady_clock::time_point queuedSince_{};
  uint64_t queuedSent_ = 0;
  bool queuedSeen_ = false;
  // Until then the check answers what it answered last, without looking.
  std::chrono::steady_clock::time_point checkAt_{};
  std::chrono::steady_clock::time_point checkNext_{};

  std::mutex pushMu_;
  std::vector<std::pair<uint32_t, std::string>> FHTTP2PushPromisePendingRequests;  // promised stream, path
  bool FHTTP2PushPromiseSending = false;

  std::mutex handlerMu_;
  std::shared_ptr<const TqirWSHTTP2RequestEvent> FOnHTTP2Request;  // null: none
};

TqirWSConnection_Base_HTTP2::TqirWSConnection_Base_HTTP2() = default;
TqirWSConnection_Base_HTTP2::~TqirWSConnection_Base_HTTP2() { delete h2_.load(); }

TqirWSConnection_Base_HTTP2::State& TqirWSConnection_Base_HTTP2::MakeH2() const {
  State* s = nullptr;
  auto fresh = std::make_unique<State>();
  // Two threads may come first at once: one state wins, the other goes.
  if (h2_.compare_exchange_strong(s, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
  return *s;
}

uint64_t TqirWSConnection_Base_HTTP2::HTTP2ResetsReceived() const {
  const State* s = h2_.load(std::memory_order_acquire);
  return s ? s->resetsTotal_.load() : 0;
}

bool TqirWSConnection_Base_HTTP2::HTTP2GoAwaySent() const {
  const State* s = h2_.load(std::memory_order_acquire);
  return s && s->goAwaySent_.load();
}

void TqirWSConnection_Base_HTTP2::EnsureFrames() {
  std::call_once(H2().framesOnce_, [this] {
    auto reader = std::make_unique<TqirHTTP2_Frame>(Th2FrameRole::h2frServerRead);
    auto writer = std::make_unique<TqirHTTP2_Frame>(Th2FrameRole::h2frServerWrite);
    writer->OnWriteBytes = [this](std::string_view b) { DoHTTP2WriteBytes(b); };
    writer->OnWriteFrame = [this](std::string_view h, std::string_view p) { DoHTTP2WriteBytes(h, p); };
    reader->AttachWriter(*writer);
    reader->OnReadRequest = [this](TqirHTTP2_StreamResponse& s, TqirHTTP2_HeaderList& aFields, std::string& aBody) {
      OnReadRequest(s, aFields, aBody);
    };
    reader->OnReadFrameRSTStream = [this](const TqirHTTP2_Frame_RSTStream& f) {
      SignalSendRoom();
      OnReadReset(f.FStreamIdentifier);
    };
    reader->OnReadFrameHeaders = [this](const TqirHTTP2_Frame_Headers& f) { OnReadHeaders(f); };
    reader->OnReadFrameData = [this](const TqirHTTP2_Frame_Data& f) { OnReadData(f); };
    // A window the peer opens lifts a stall (the clock of replies waiting
    // goes on: only DATA that goes counts as progress).
    const auto windowOpened = [this] {
      if (H2().sendStalled_.load(std::memory_order_relaxed)) H2().sendStalled_ = false;
      SignalSendRoom();
    };
    reader->OnReadFrameWindowUpdate = [windowOpened](const TqirHTTP2_Frame_WindowUpdate&) { windowOpened(); };
    reader->OnReadFrameSettings = [windowOpened](const TqirHTTP2_Frame_Settings&) { windowOpened(); };
    H2().FHTTP2FrameWrite = std::move(writer);
    H2().FHTTP2FrameRead = std::move(reader);
  });
}

TqirHTTP2_Frame& TqirWSConnection_Base_HTTP2::GetHTTP2FrameRead() {
  EnsureFrames();
  return *H2().FHTTP2FrameRead;
}

TqirHTTP2_Frame& TqirWSConnection_Base_HTTP2::GetHTTP2FrameWrite() {
  EnsureFrames();
  return *H2().FHTTP2FrameWrite;
}

void TqirWSConnection_Base_HTTP2::SetOnHTTP2Request(TqirWSHTTP2RequestEvent h) {
  std::lock_guard g(H2().handlerMu_);
  H2().FOnHTTP2Request = h ? std::make_shared<const TqirWSHTTP2RequestEvent>(std::move(h)) : nullptr;
  H2().handlerVersion_.fetch_add(1, std::memory_order_release);
}

uint32_t TqirWSConnection_Base_HTTP2::HTTP2LastStreamId() {
  auto& streams = GetHTTP2FrameRead().Streams();
  std::lock_guard g(streams.Lock);
  return streams.FLastOdd;
}

void TqirWSConnection_Base_HTTP2::DoHTTP2Start(bool aNotify) {
  // The reader's own cap stays above ours, so ours answers first (413).
  GetHTTP2FrameRead().FMaxBodySize = MaxRequestBody.load() + kqirHTTP2MaxFrameSize;
  H2().idleSince_ = std::chrono::steady_clock::now();
  GetHTTP2FrameWrite().WriteSettings(HTTP2Settings);
  FlushHTTP2Output();
  SetEnabled(true);
  if (aNotify) DoEventUpdate(1);
}

void TqirWSConnection_Base_HTTP2::DoHTTP2WriteBytes(std::string_view aBytes, std::string_view aMore) {
  // A large body goes out as it is built rather than all in memory; the
  // socket's write time-out bounds the wait.
  if (H2().out_.Append(aBytes, aMore)) FlushHTTP2Output();
}

TqirWSConnection_Base_HTTP2::FlushLater::FlushLater() : outer_(!tlsFlushLater) {
  if (outer_) {
    tlsFlushLater = true;
    tlsFlushDeferred = false;
  }
}

TqirWSConnection_Base_HTTP2::FlushLater::~FlushLater() {
  if (outer_) tlsFlushLater = tlsFlushDeferred = false;
}

bool TqirWSConnection_Base_HTTP2::FlushLater::Deferred() const { return tlsFlushDeferred; }

void TqirWSConnection_Base_HTTP2::FlushHTTP2Output(bool aDrain) {
  H2().out_.Flush([this](std::string_view aChunk) { WriteBytes(AsBytes(aChunk)); }, aDrain);
}

void TqirWSConnection_Base_HTTP2::DoHTTP2GoAway(uint32_t aErrorCode, const std::string& aDebugData) {
  if (H2().goAwaySent_.exchange(true)) return;
  CancelAllStreamWork();
  SignalSendRoom();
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
    if (H2().goAwaySent_.load()) return;  // the connection is being closed
    GetHTTP2FrameWrite().WriteRSTStream(E.StreamIdentifier, E.ErrorCode);
    FlushHTTP2Output();
    if (CountReset(E.StreamIdentifier)) DoHTTP2GoAway(h2erENHANCE_YOUR_CALM, "Too many streams reset.");
  }
}

void TqirWSConnection_Base_HTTP2::RefuseHTTP2Stream(uint32_t aStream) {
  DoHTTP2Exception(
      TqirHTTP2Exception(h2erREFUSED_STREAM, "Stream refused.", Th2ErrorResponse::h2errRST_STREAM, aStream));
}

bool TqirWSConnection_Base_HTTP2::BeginStreamWork(TqirHTTP2StreamWork& aWork, size_t aMax) {
  std::lock_guard g(H2().workMu_);
  if (H2().goAwaySent_.load() || H2().work_.size() >= aMax) return false;
  if (aWork.Bytes > 0 && H2().workBytes_ + aWork.Bytes > MaxBufferedBodies.load()) return false;
  if (H2().FindWork(aWork.Stream) >= 0) return false;
  aWork.at_ = H2().work_.size();
  H2().work_.push_back(&aWork);
  H2().workStreams_.push_back(aWork.Stream);
  H2().workBytes_ += aWork.Bytes;
  H2().workCount_.store(H2().work_.size(), std::memory_order_relaxed);
  return true;
}

void TqirWSConnection_Base_HTTP2::EndStreamWork(TqirHTTP2StreamWork& aWork) {
  std::lock_guard g(H2().workMu_);
  // Its place is its own only while it is listed: a record that left stays
  // alive with its owner, so no other record can have its address.
  const size_t at = aWork.at_;
  if (at < H2().work_.size() && H2().work_[at] == &aWork) {
    H2().workBytes_ -= aWork.Bytes;
    H2().EraseWork(at);
    H2().workCount_.store(H2().work_.size(), std::memory_order_relaxed);
  }
}

size_t TqirWSConnection_Base_HTTP2::StreamWorkCount() {
  std::lock_guard g(H2().workMu_);
  return H2().work_.size();
}

void TqirWSConnection_Base_HTTP2::CancelStreamWork(uint32_t aStream) {
  std::lock_guard g(H2().workMu_);
  const ptrdiff_t at = H2().FindWork(aStream);
  if (at < 0) return;
  TqirHTTP2StreamWork* w = H2().work_[static_cast<size_t>(at)];
  w->Cancelled.store(true);
  H2().workBytes_ -= w->Bytes;
  H2().EraseWork(static_cast<size_t>(at));
  H2().workCount_.store(H2().work_.size(), std::memory_order_relaxed);
}

void TqirWSConnection_Base_HTTP2::CancelAllStreamWork() {
  std::lock_guard g(H2().workMu_);
  for (TqirHTTP2StreamWork* w : H2().work_) w->Cancelled.store(true);
  std::vector<TqirHTTP2StreamWork*>().swap(H2().work_);
  std::vector<uint32_t>().swap(H2().workStreams_);
  H2().workBytes_ = 0;
  H2().workCount_.store(0, std::memory_order_relaxed);
}

void TqirWSConnection_Base_HTTP2::RefuseBody(uint32_t aStream) {
  // A complete answer before the whole request, then the rest is declined.
  WriteHTTP2Reply(aStream, 413, {{"content-length", "0"}}, {}, true);
  throw TqirHTTP2Exception(h2erNO_ERROR, "Body too large.", Th2ErrorResponse::h2errRST_STREAM, aStream);
}

void TqirWSConnection_Base_HTTP2::OnReadHeaders(const TqirHTTP2_Frame_Headers& f) {
  if (f.FEndStream) return;
  for (const auto& h : f.FHeaders) {
    if (std::string_view(h.FName) != "content-length") continue;
    uint64_t v = 0;
    const auto r = std::from_chars(h.FValue.data(), h.FValue.data() + h.FValue.size(), v);
    if (r.ec == std::errc() && v > MaxRequestBody.load()) RefuseBody(f.FStreamIdentifier);
  }
}

void TqirWSConnection_Base_HTTP2::OnReadData(const TqirHTTP2_Frame_Data& f) {
  auto& reader = GetHTTP2FrameRead();
  auto& streams = reader.Streams();
  std::lock_guard g(streams.Lock);
  const auto s = streams.GetStream(f.FStreamIdentifier);
  if (!s) return;
  if (s->FBodyLength > MaxRequestBody.load()) {
    // This DATA is not read on: its bytes go back to the connection window.
    reader.ConsumeData(f.FStreamIdentifier, f.FData.size());
    RefuseBody(f.FStreamIdentifier);
  }
  uint64_t held = 0;
  for (const auto& r : streams.Items()) held += r->FBody.size();
  {
    std::lock_guard w(H2().workMu_);
    held += H2().workBytes_;
  }
  if (held > MaxBufferedBodies.load()) {
    reader.ConsumeData(f.FStreamIdentifier, f.FData.size());
    throw TqirHTTP2Exception(h2erREFUSED_STREAM, "Too much request data buffered.", Th2ErrorResponse::h2errRST_STREAM,
                             f.FStreamIdentifier);
  }
}

void TqirWSConnection_Base_HTTP2::HTTP2ReadEnded() {
  H2().readEnded_.store(true);
  SignalSendRoom();
}

void TqirWSConnection_Base_HTTP2::SignalSendRoom() {
  {
    std::lock_guard g(H2().sendMu_);
    ++H2().sendGeneration_;
  }
  H2().sendCv_.notify_all();
}

size_t TqirWSConnection_Base_HTTP2::QueuedStreamData(uint32_t aStream) {
  auto& streams = GetHTTP2FrameWrite().Streams();
  std::lock_guard g(streams.Lock);
  const auto s = streams.GetStream(aStream);
  if (!s) return 0;
  size_t n = 0;
  for (const auto& item : s->FPending) n += item.FData.size() - item.FOffset;
  return n;
}

bool TqirWSConnection_Base_HTTP2::WaitSendRoom(uint32_t aStream) {
  using Clock = std::chrono::steady_clock;
  State& st = H2();
  const auto& writer = GetHTTP2FrameWrite();
  const auto stall = std::chrono::milliseconds(std::max(1, SendStallTimeOut.load()));
  auto deadline = Clock::now() + stall;
  size_t last = SIZE_MAX;
  {
    // The first reply to wait starts the connection's clock; the others
    // share it, so a window held shut ends them all within one time-out.
    std::lock_guard g(st.sendMu_);
    if (st.stallWaiters_++ == 0 && !st.sendStalled_.load()) {
      st.stallSince_ = Clock::now();
      st.stallSent_ = writer.DataSent();
    }
  }
  struct Leave {
    State& st;
    ~Leave() {
      std::lock_guard g(st.sendMu_);
      --st.stallWaiters_;
    }
  } leave{st};
  for (;;) {
    uint64_t generation;
    {
      std::lock_guard g(st.sendMu_);
      generation = st.sendGeneration_;
    }
    const size_t queued = QueuedStreamData(aStream);
    if (queued == 0 || st.goAwaySent_.load() || Disconnected()) return true;
    if (st.readEnded_.load()) return false;
    const uint64_t sent = writer.DataSent();
    const auto now = Clock::now();
    if (queued < last) {
      // Progress: the peer takes data, however slowly.
      last = queued;
      deadline = now + stall;
    }
    std::unique_lock l(st.sendMu_);
    st.NoteDataSent(sent, now);
    if (st.sendStalled_.load()) return false;
    const auto connectionDeadline = st.stallSince_ + stall;
    if (now >= connectionDeadline) {
      // Nothing of the connection went for a whole time-out: every reply
      // waiting gives up, and so does every one that comes to wait.
      st.sendStalled_ = true;
      l.unlock();
      SignalSendRoom();
      return false;
    }
    if (now >= deadline) return false;
    st.sendCv_.wait_until(l, std::min(deadline, connectionDeadline),
                          [&] { return st.sendGeneration_ != generation; });
  }
}

bool TqirWSConnection_Base_HTTP2::HTTP2SendStalled() {
  State& st = H2();
  if (!st.sendStalled_.load(std::memory_order_relaxed)) return false;
  const uint64_t sent = GetHTTP2FrameWrite().DataSent();
  std::lock_guard g(st.sendMu_);
  st.NoteDataSent(sent, std::chrono::steady_clock::now());
  return st.sendStalled_.load();
}

bool TqirWSConnection_Base_HTTP2::WaitReplyRoom() {
  State& st = H2();
  const auto full = [&] { return st.replyFull_.load() || st.replyHeld_.load() >= MaxQueuedReplyBytes.load(); };
  if (!st.sendStalled_.load(std::memory_order_relaxed) && !st.replyFull_.load(std::memory_order_relaxed) &&
      st.replyHeld_.load(std::memory_order_relaxed) < MaxQueuedReplyBytes.load(std::memory_order_relaxed))
    return true;
  if (HTTP2SendStalled()) return false;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(1, SendStallTimeOut.load()));
  std::unique_lock l(st.sendMu_);
  // The replies waiting give up within their time-out when the window stays
  // shut (and mark the stall): this waits no longer.
  while (full()) {
    if (st.sendStalled_.load() || st.goAwaySent_.load() || Disconnected() || st.readEnded_.load()) return false;
    if (st.sendCv_.wait_until(l, deadline) == std::cv_status::timeout) return false;
  }
  return !st.sendStalled_.load();
}

void TqirWSConnection_Base_HTTP2::CancelReply(uint32_t aStream) {
  auto& w = GetHTTP2FrameWrite();
  {
    std::lock_guard g(w.Streams().Lock);
    if (!w.Streams().GetStream(aStream)) return;  // ended or reset meanwhile
    w.WriteRSTStream(aStream, h2erCANCEL);
  }
  FlushHTTP2Output();
  if (CountReset(aStream)) DoHTTP2GoAway(h2erENHANCE_YOUR_CALM, "Too many streams reset.");
}

std::chrono::steady_clock::time_point TqirWSConnection_Base_HTTP2::HTTP2IdleCheck() {
  using Clock = std::chrono::steady_clock;
  State& st = H2();
  if (st.goAwaySent_.load() || !Enabled() || !st.FHTTP2FrameWrite) return Clock::time_point::max();
  const auto now = Clock::now();
  // Asked on every wait for bytes: it looks only when due.
  if (now < st.checkAt_) return st.checkNext_;
  const auto stall = std::chrono::milliseconds(std::max(1, SendStallTimeOut.load()));
  const auto next = HTTP2Check(now, stall);
  st.checkNext_ = next;
  st.checkAt_ = std::min(next, now + stall);
  return next;
}

std::chrono::steady_clock::time_point TqirWSConnection_Base_HTTP2::HTTP2Check(
    std::chrono::steady_clock::time_point now, std::chrono::milliseconds stall) {
  using Clock = std::chrono::steady_clock;
  State& st = H2();
  auto& w = GetHTTP2FrameWrite();
  auto& streams = w.Streams();
  size_t open;
  uint32_t lastStream;
  std::vector<uint32_t> held;  // streams whose DATA waits
  {
    std::lock_guard g(streams.Lock);
    open = streams.Count();
    lastStream = streams.FLastOdd;
    for (const auto& r : streams.Items())
      if (!r->FPending.empty()) held.push_back(r->FStreamIdentifier);
  }
  auto next = Clock::time_point::max();
  // DATA of replies no worker waits for (written on this thread) obeys the
  // same time-out: queued while none of the connection's DATA goes, it is
  // dropped with its stream.
  if (held.empty()) {
    st.queuedSeen_ = false;
  } else {
    const uint64_t sent = w.DataSent();
    if (!st.queuedSeen_ || sent != st.queuedSent_) {
      st.queuedSeen_ = true;
      st.queuedSent_ = sent;
      st.queuedSince_ = now;
    }
    if (now - st.queuedSince_ >= stall) {
      st.queuedSeen_ = false;
      st.sendStalled_ = true;
      SignalSendRoom();
      for (const uint32_t id : held) {
        if (st.goAwaySent_.load()) break;
        CancelReply(id);
      }
      return now + stall;
    }
    next = st.queuedSince_ + stall;
  }
  const int idle = IdleTimeOut.load();
  if (idle <= 0) return next;
  const auto limit = std::chrono::milliseconds(idle);
  if (open > 0 || lastStream != st.idleLastStream_ || st.workCount_.load(std::memory_order_relaxed) > 0) {
    // In use: looked at again within an eighth of the time-out, so the
    // idle time counts from about when the last stream ended.
    st.idleSince_ = now;
    st.idleLastStream_ = lastStream;
    return std::min(next, now + std::max<Clock::duration>(limit / 8, std::chrono::milliseconds(10)));
  }
  if (now - st.idleSince_ >= limit) {
    DoHTTP2GoAway(h2erNO_ERROR, "Idle.");
    return Clock::time_point::max();
  }
  return std::min(next, st.idleSince_ + limit);
}

bool TqirWSConnection_Base_HTTP2::CountReset(uint32_t aStream) {
  CancelStreamWork(aStream);
  H2().resetsTotal_.fetch_add(1);
  const int limit = MaxResetsPerSecond.load();
  if (limit <= 0) return false;
  std::lock_guard g(H2().resetMu_);
  const auto now = std::chrono::steady_clock::now();
  if (now - H2().resetWindow_ >= std::chrono::seconds(1)) {
    H2().resetWindow_ = now;
    H2().resetsInWindow_ = 0;
  }
  return ++H2().resetsInWindow_ > limit;
}

void TqirWSConnection_Base_HTTP2::OnReadFirstFrame(bool aSettings) {
  if (!aSettings) throw TqirHTTP2Exception(h2erPROTOCOL_ERROR, HTTP2Message(TqirHTTP2Msg::FirstFrameNotSettings));
  H2().FSettingsReceived = true;
}

void TqirWSConnection_Base_HTTP2::DoHTTP2ReadBytes() {
  auto& reader = GetHTTP2FrameRead();
  const int waiting = GetInputBufferSize();
  if (waiting <= 0) return;
  // One read step at a time: the buffer is the reading thread's.
  TBytes& bytes = H2().readBytes_;
  bytes.clear();
  if (bytes.capacity() > 256 * 1024) TBytes().swap(bytes);
  ReadBytes(bytes, waiting);
  if (bytes.empty() || H2().goAwaySent_.load()) return;
  struct Reading {
    const TqirWSConnection_Base_HTTP2* prev = tlsReading;
    explicit Reading(const TqirWSConnection_Base_HTTP2* c) { tlsReading = c; }
    ~Reading() { tlsReading = prev; }
  } reading(this);
  // The requests in these bytes were all sent before this point.
  TqirReadBatch batch;
  try {
    if (!H2().FSettingsReceived) {
      // The type octet of the peer's first frame decides once it arrived.
      const size_t have = reader.Buffered();
      if (have <= 3 && have + bytes.size() > 3)
        OnReadFirstFrame(bytes[3 - have] == static_cast<uint8_t>(Th2FrameType::h2ftSETTINGS));
    }
    reader.ReadBytes(bytes.data(), bytes.size());
    RaiseReadWriteFailure();
    FlushHTTP2Output();  // ACKs, WINDOW_UPDATEs and the DATA they let go
  } catch (const TqirHTTP2Exception& e) {
    RaiseReadWriteFailure();
    DoHTTP2Exception(e);
    // A stream error consumed its frame: the frames buffered behind it are
    // read now, each stream error answered in turn.
    for (int guard = 0; e.ErrorResponse == Th2ErrorResponse::h2errRST_STREAM && !H2().goAwaySent_.load(); ++guard) {
      try {
        reader.ReadBytes(nullptr, 0);
        break;
      } catch (const TqirHTTP2Exception& e2) {
        DoHTTP2Exception(e2);
        if (e2.ErrorResponse == Th2ErrorResponse::h2errGO_AWAY) break;
      }
    }
    if (!H2().goAwaySent_.load()) FlushHTTP2Output();
  }
}

void TqirWSConnection_Base_HTTP2::RaiseReadWriteFailure() {
  if (auto e = std::exchange(H2().readWriteFailure_, nullptr)) std::rethrow_exception(e);
}

void TqirWSConnection_Base_HTTP2::OnReadReset(uint32_t aStream) {
  if (CountReset(aStream)) throw TqirHTTP2Exception(h2erENHANCE_YOUR_CALM, "Too many streams reset.");
}

void TqirWSConnection_Base_HTTP2::OnReadRequest(TqirHTTP2_StreamResponse& s, TqirHTTP2_HeaderList& aFields,
                                                std::string& aBody) {
  // One read step at a time: the copy is taken again only after a change.
  State& st = H2();
  // Not while a call of it runs (a handler that reads in place): the copy
  // is what keeps that call's handler, which may have replaced itself.
  if (const uint64_t v = st.handlerVersion_.load(std::memory_order_acquire);
      v != st.readerHandlerVersion_ && !st.readerInRequest_) {
    std::lock_guard g(st.handlerMu_);
    st.readerHandler_ = st.FOnHTTP2Request;
    st.readerHandlerVersion_ = v;
  }
  const TqirWSHTTP2RequestEvent* const h = st.readerHandler_.get();
  if (!h) return;
  // The fields are lent to the request, and their list goes back to the
  // reader, which lets them go while still in the cache and returns the
  // list's room to the record for the next stream.
  TqirHTTP2RequestData r;
  r.Fields.swap(aFields);
  r.Bytes = std::move(aBody);
  r.StreamIdentifierRequest = s.FStreamIdentifier;
  struct GiveBack {
    TqirHTTP2RequestData& r;
    TqirHTTP2_HeaderList& to;
    ~GiveBack() { to.swap(r.Fields); }
  } giveBack{r, aFields};
  struct InRequest {
    bool& flag;
    const bool outer = std::exchange(flag, true);
    ~InRequest() { flag = outer; }
  } inRequest{st.readerInRequest_};
  (*h)(*this, r);
}

void TqirWSConnection_Base_HTTP2::WriteHTTP2Reply(uint32_t aStreamIdentifier, int aStatusCode,
                                                  const TqirHTTP2Fields& aFields, std::string_view aBody, bool aNoBody,
                                                  const std::vector<std::string>& aPushLinks,
                                                  const std::string& aAuthority) {
  SendHTTP2Reply(
      aStreamIdentifier, aStatusCode,
      [&](const FieldSink& aAdd) {
        for (const auto& [name, value] : aFields) aAdd(name, value);
      },
      aBody, aNoBody, aPushLinks, aAuthority);
}

void TqirWSConnection_Base_HTTP2::WriteHTTP2Reply(uint32_t aStreamIdentifier, int aStatusCode,
                                                  const plat::HeaderList& aFields, std::string_view aBody,
                                                  bool aNoBody, const std::vector<std::string>& aPushLinks,
                                                  const std::string& aAuthority) {
  SendHTTP2Reply(
      aStreamIdentifier, aStatusCode,
      [&](const FieldSink& aAdd) {
        for (size_t i = 0; i < aFields.size(); ++i) aAdd(aFields.name_at(i), aFields.value_at(i));
      },
      aBody, aNoBody, aPushLinks, aAuthority);
}

void TqirWSConnection_Base_HTTP2::SendHTTP2Reply(uint32_t aStreamIdentifier, int aStatusCode,
                                                 const std::function<void(const FieldSink&)>& aEachField,
                                                 std::string_view aBody, bool aNoBody,
                                                 const std::vector<std::string>& aPushLinks,
                                                 const std::string& aAuthority) {
  const uint32_t id = aStreamIdentifier ? aStreamIdentifier : TqirHTTP2StreamScope::Current(this);
  if (id == 0 || H2().goAwaySent_.load()) return;
  auto& w = GetHTTP2FrameWrite();
  char status[16];
  const auto [end, ec] = std::to_chars(status, status + sizeof status, aStatusCode);
  const std::string_view statusText(status, ec == std::errc() ? static_cast<size_t>(end - status) : 0);
  // 1xx and 204 state no length at all.
  const bool noLength = (aStatusCode >= 100 && aStatusCode < 200) || aStatusCode == 204;
  // Encoded as they come, under the writer's lock. One reference captured:
  // the calls are kept in place, not allocated.
  const struct {
    std::string_view status;
    bool noLength;
    const std::function<void(const FieldSink&)>& each;
  } reply{statusText, noLength, aEachField};
  const std::function<void(const FieldSink&)> fields = [&reply](const FieldSink& aPut) {
    aPut(":status", reply.status);
    reply.each([&reply, &aPut](std::string_view name, std::string_view value) {
      if (name.empty() || name[0] == ':' || IsHTTP2ConnectionField(name)) return;
      if (reply.noLength && SameLower(name, "content-length")) return;
      aPut(name, value);  // lower-cased as it is written
    });
  };
  const bool body = !aNoBody && !BodilessStatus(aStatusCode) && !aBody.empty();
  // On the reading thread the read step writes all it gathered at its end.
  const bool reading = tlsReading == this;
  bool waits = false;  // DATA of the reply waits for the window
  if (reading) {
    bool answered;
    {
      std::lock_guard g(w.Streams().Lock);
      const auto* s = w.Streams().FindStream(id);
      if (!s || !(s->LocalOpen() || s->FStreamState == Th2StreamState::h2ssReservedLocal)) return;
      // No window update can arrive meanwhile: what the window holds back
      // waits in the stream's DATA queue.
      WriteReplyFrames(w, id, fields, aBody, body, true, aPushLinks, aAuthority);
      // The whole answer is in the output (none waits for the window).
      s = w.Streams().FindStream(id);
      answered = aPushLinks.empty() && (!s || s->FPending.empty());
    }
    if (answered) FlushAnswered();
    return;
  }
  {
    // The last of the replies being built at once writes them all. One
    // whose thread flushes after its task (FlushLater) writes its own then,
    // and does not count.
    const bool later = tlsFlushLater;
    if (!later) H2().replyWriters_.fetch_add(1);
    struct Leave {
      TqirWSConnection_Base_HTTP2& c;
      const bool later;
      ~Leave() {
        if (later) {
          tlsFlushDeferred = true;
          return;
        }
        if (c.H2().replyWriters_.fetch_sub(1) == 1) {
          try {
            c.FlushHTTP2Output();
          } catch (...) {
            // The peer is gone: the reply's own flush below reports it.
          }
        }
      }
    } leave{*this, later};
    {
      std::lock_guard g(w.Streams().Lock);
      const auto* s = w.Streams().FindStream(id);
      if (!s || !(s->LocalOpen() || s->FStreamState == Th2StreamState::h2ssReservedLocal))
        return;  // reset or answered meanwhile
      WriteReplyFrames(w, id, fields, aBody.substr(0, kqirHTTP2ReplySlice), body,
                       aBody.size() <= kqirHTTP2ReplySlice, aPushLinks, aAuthority);
      if (body) {
        s = w.Streams().FindStream(id);
        waits = s && !s->FPending.empty();
      }
    }
    if (!later && H2().replyWriters_.load() == 1) FlushHTTP2Output();
  }
  if (!body || (!waits && aBody.size() <= kqirHTTP2ReplySlice)) return;
  // The rest waits for the window: what went before is on its way first.
  if (tlsFlushLater) FlushHTTP2Output();
  // The body is held while it waits for the window: within the
  // connection's bound, or let go at once (one reply is always let wait).
  State& st = H2();
  const uint64_t size = aBody.size();
  for (uint64_t held = st.replyHeld_.load();;) {
    if (held > 0 && held + size > MaxQueuedReplyBytes.load()) {
      st.replyFull_ = true;
      return CancelReply(id);
    }
    if (st.replyHeld_.compare_exchange_weak(held, held + size)) break;
  }
  struct Release {
    TqirWSConnection_Base_HTTP2& c;
    uint64_t n;
    ~Release() {
      c.H2().replyHeld_.fetch_sub(n);
      c.H2().replyFull_ = false;
      c.SignalSendRoom();
    }
  } release{*this, size};
  // The rest a slice at a time, each once the peer's window let the last
  // one go: what waits for the window stays bounded, and a peer that keeps
  // its window shut past the stall time-out loses the stream.
  for (std::string_view rest = aBody.substr(std::min(aBody.size(), kqirHTTP2ReplySlice));;) {
    if (!WaitSendRoom(id)) return CancelReply(id);
    if (rest.empty() || H2().goAwaySent_.load()) return;
    const std::string_view slice = rest.substr(0, kqirHTTP2ReplySlice);
    rest.remove_prefix(slice.size());
    {
      std::lock_guard g(w.Streams().Lock);
      auto s = w.Streams().GetStream(id);
      if (!s || !s->LocalOpen()) return;  // reset meanwhile
      w.WriteData(id, slice, rest.empty());
    }
    FlushHTTP2Output();
  }
}

void TqirWSConnection_Base_HTTP2::WriteReplyFrames(TqirHTTP2_Frame& w, uint32_t aId,
                                                   const std::function<void(const FieldSink&)>& aFields,
                                                   std::string_view aData, bool aBody, bool aEnd,
                                                   const std::vector<std::string>& aPushLinks,
                                                   const std::string& aAuthority) {
  if (aBody && aPushLinks.empty()) return w.WriteHeadersAndData(aId, aFields, aData, aEnd);
  // Promises go between the answer's HEADERS and its DATA.
  w.WriteHeaders(aId, aFields, !aBody);
  for (const auto& link : aPushLinks) WriteHTTP2PushPromise(aId, link, aAuthority);
  if (aBody) w.WriteData(aId, aData, aEnd);
}

void TqirWSConnection_Base_HTTP2::FlushAnswered() {
  // The rest of the read step (tearing the request down, reading frames
  // that do not answer) need not delay the answer the peer waits for. Only
  // when this step reads no other request, no promise waits to be answered
  // and no worker serves a stream of the connection: then the output is
  // this thread's alone and the write cannot wait for another writer.
  State& st = H2();
  if (st.readWriteFailure_ || st.workCount_.load(std::memory_order_relaxed) != 0 ||
      st.pushPending_.load(std::memory_order_acquire) || st.goAwaySent_.load() || !st.out_.Idle())
    return;
  if (st.FHTTP2FrameRead->WholeFrameBuffered()) return;
  try {
    FlushHTTP2Output();
  } catch (...) {
    // Raised where the read step writes its output, as before.
    st.readWriteFailure_ = std::current_exception();
  }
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
  std::lock_guard g(H2().pushMu_);
  H2().FHTTP2PushPromisePendingRequests.emplace_back(promised, aPath);
  H2().pushPending_.store(true, std::memory_order_release);
  return promised;
}

void TqirWSConnection_Base_HTTP2::SendPendingPushPromises() {
  // Most read steps and replies promise nothing: no lock for them.
  if (!H2().pushPending_.load(std::memory_order_acquire)) return;
  std::vector<std::pair<uint32_t, std::string>> pending;
  {
    std::lock_guard g(H2().pushMu_);
    if (H2().FHTTP2PushPromiseSending || H2().FHTTP2PushPromisePendingRequests.empty()) return;
    H2().FHTTP2PushPromiseSending = true;
    pending.swap(H2().FHTTP2PushPromisePendingRequests);
    H2().pushPending_.store(false, std::memory_order_relaxed);
  }
  std::shared_ptr<const TqirWSHTTP2RequestEvent> h;
  {
    std::lock_guard g(H2().handlerMu_);
    h = H2().FOnHTTP2Request;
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
    r.Fields = {{":method", "GET"}, {":path", path}};
    r.StreamIdentifierPush = id;
    try {
      (*h)(*this, r);
    } catch (...) {
      std::lock_guard g(H2().pushMu_);
      H2().FHTTP2PushPromiseSending = false;
      throw;
    }
  }
  std::lock_guard g(H2().pushMu_);
  H2().FHTTP2PushPromiseSending = false;
}

void TqirWSConnection_Base_HTTP2::WriteHTTP2Ping(const std::string& aText) {
  if (H2().goAwaySent_.load() || !Enabled()) return;
  auto& w = GetHTTP2FrameWrite();
  std::string payload = aText.substr(0, 8);
  payload.resize(8, '\0');
  const bool busy = H2().out_.Busy();
  std::unique_lock lock(w.Streams().Lock, std::defer_lock);
  if (busy || !lock.try_lock() || (HTTP2WriteReady && !HTTP2WriteReady())) {
    // Another write holds the connection (it is bounded by the write
    // time-out) or the peer reads nothing: skip this ping, and give up on a
    // peer that took none of several.
    if (H2().missedPings_.fetch_add(1) + 1 >= kqirHTTP2MaxMissedPings) {
      lock = {};
      HTTP2Drop();
    }
    return;
  }
  H2().missedPings_ = 0;
  w.WritePing(payload, false);
  lock.unlock();
  // Written now unless another thread writes (then it goes with its bytes).
  if (!H2().out_.Idle()) return;
  FlushHTTP2Output();
}

}  // namespace qir
