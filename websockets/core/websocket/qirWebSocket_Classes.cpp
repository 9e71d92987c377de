/*
 * Implements the connection handle: a write goes out at once or into one of three queues, by the
 * level of its kind, and an arriving message wakes callers blocked in a write-and-wait before the
 * application's handler runs. A transport reports a message through SetMsgReceived or
 * SetMsgBinaryReceived and then raises the matching event; a flag keeps the event from counting it
 * again. Waiters share waitMu_ and waitCv_ and count themselves in before they write. FieldsLock
 * guards the descriptive strings, handlersMu_ the setting of handlers and numbered lock 0 the
 * subscriptions. Marking the connection disconnected ends the waits.
 */
#include "websockets/core/websocket/qirWebSocket_Classes.h"

#include <algorithm>

#include "platform/net/ReadyOrder.h"
#include "websockets/core/protocol/qirWebSocket_Frame.h"
#include <utility>

namespace qir {

namespace {

constexpr size_t kCopyBlock = 1048576;

// Subscribing, unsubscribing and testing all split through here, so the same text gives the same
// channel names in each.
std::vector<std::string> SplitChannels(const std::string& aChannels) {
  TqirDelimitedStringList list(',');
  list.SetDelimitedText(aChannels);
  return list.Items();
}

// A fixed point on the steady clock: changes of the wall clock do not stretch a wait, and a
// wake-up for some other reason does not start the time-out afresh.
std::chrono::steady_clock::time_point Deadline(int aTimeOut) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeOut);
}

}  // namespace

// ---- queue items and options ----

void TqirQueueObject::SetStream(plat::Stream& aSource) {
  stream_.clear();
  aSource.seek(0);
  // The block is no larger than the source. With full reads, a source of 2.5 MiB takes reads of 1,
  // 1 and 0.5 MiB and a last one that returns 0; an empty source gives an empty block and skips
  // the loop.
  std::string block(static_cast<size_t>(std::min<uint64_t>(aSource.size(), kCopyBlock)), '\0');
  while (!block.empty()) {
    const size_t n = aSource.read(block.data(), block.size());
    if (n == 0) break;
    stream_.write(block.data(), n);
  }
  // Writing left the position at the end; whoever sends the item reads from the start.
  stream_.seek(0);
}

// Swapping the list out keeps the lock short: other threads can append while the old items are
// destroyed. An item appended after the swap stays in the list.
void TqirQueueList::FreeObjects() {
  List dropped;
  {
    Locked l(*this);
    dropped.swap(*l);
  }
  // the items end here, outside the lock, first to last
  for (auto& item : dropped) item.reset();
}

void TqirWSQueue::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSQueue*>(&Source);
  // The cast gives null for a source of another type, which is passed to AssignError and leaves
  // the level as it was.
  if (!s) return AssignError(Source);
  Level = s->Level.load();
}

void TqirWSQueueOptions::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSQueueOptions*>(&Source);
  if (!s) return AssignError(Source);
  // The three levels are separate atomics stored one after the other, so a writer running
  // meanwhile can see some new levels and some old ones.
  Binary.Assign(s->Binary);
  Ping.Assign(s->Ping);
  Text.Assign(s->Text);
}

// qmNone also maps to 0. The write functions do not queue at that level, but a direct call of a
// Queue function does, and its item then lands in list 0.
int QueueListIndex(TwsQueueMsgLevels aLevel) {
  switch (aLevel) {
    case TwsQueueMsgLevels::qmLevel1:
      return 1;
    case TwsQueueMsgLevels::qmLevel2:
      return 2;
    default:
      return 0;
  }
}

// ---- TqirWSConnection ----

TqirWSConnection::TqirWSConnection() { Transport = TwsTransport::trpUndefined; }

// The lists are owned through raw pointers, so they are deleted here; a slot never used is still
// null and is skipped.
TqirWSConnection::~TqirWSConnection() {
  for (auto& q : queues_) {
    if (TqirQueueList* l = q.load()) {
      l->FreeObjects();
      delete l;
    }
  }
}

// Needs a living shared owner: called from a constructor or destructor, shared_from_this has none
// to share and throws.
TqirWSConnectionPtr TqirWSConnection::Self() { return std::static_pointer_cast<TqirWSConnection>(shared_from_this()); }

void TqirWSConnection::SetExtensions(const TqirWSExtensions& aValue) { extensions_.Assign(aValue); }

// Creates the list without a lock: threads that find the slot empty each make a list, and the
// exchange lets one of them win.
TqirQueueList& TqirWSConnection::QueueList(int aIndex) {
  // An index out of range is moved to the nearest list, so -1 gives list 0 and 5 gives list 2.
  auto& slot = queues_[std::clamp(aIndex, 0, 2)];
  TqirQueueList* l = slot.load(std::memory_order_acquire);
  if (l) return *l;
  auto* fresh = new TqirQueueList;
  // The exchange succeeds only while the slot is still null. When it fails it loads the winner's
  // pointer into l, which is what the last line returns.
  if (slot.compare_exchange_strong(l, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;  // another thread made it first
  return *l;
}

TqirQueueList* TqirWSConnection::ExistingQueueList(int aIndex) const {
  return queues_[std::clamp(aIndex, 0, 2)].load(std::memory_order_acquire);
}

// Returns a copy made under the lock, as the other string getters do, so a setter on another
// thread cannot change the text while the caller reads it.
std::string TqirWSConnection::Protocol() const {
  std::lock_guard l(FieldsLock);
  return protocol_;
}
void TqirWSConnection::SetProtocol(std::string aValue) {
  std::lock_guard l(FieldsLock);
  protocol_ = std::move(aValue);
  // Stored while the lock is held, so that after two concurrent calls the flag still matches the
  // text that was kept.
  hasProtocol_.store(!protocol_.empty(), std::memory_order_release);
}
std::string TqirWSConnection::CloseReason() const {
  std::lock_guard l(FieldsLock);
  return closeReason_;
}
void TqirWSConnection::SetCloseReason(std::string aValue) {
  std::lock_guard l(FieldsLock);
  closeReason_ = std::move(aValue);
}
std::string TqirWSConnection::MsgError() const {
  std::lock_guard l(FieldsLock);
  return msgError_;
}
void TqirWSConnection::SetMsgError(std::string aValue) {
  std::lock_guard l(FieldsLock);
  msgError_ = std::move(aValue);
}
std::shared_ptr<void> TqirWSConnection::APIData() const {
  std::lock_guard l(FieldsLock);
  return apiData_;
}
void TqirWSConnection::SetAPIData(std::shared_ptr<void> aValue) {
  std::lock_guard l(FieldsLock);
  apiData_ = std::move(aValue);
}
std::string TqirWSConnection::LastSubscription() const {
  std::lock_guard l(FieldsLock);
  return lastSubscription_;
}
void TqirWSConnection::SetLastSubscription(std::string aValue) {
  std::lock_guard l(FieldsLock);
  lastSubscription_ = std::move(aValue);
}
std::string TqirWSConnection::LastUnSubscription() const {
  std::lock_guard l(FieldsLock);
  return lastUnSubscription_;
}
void TqirWSConnection::SetLastUnSubscription(std::string aValue) {
  std::lock_guard l(FieldsLock);
  lastUnSubscription_ = std::move(aValue);
}

void TqirWSConnection::SetDisconnected(bool aValue) {
  // The exchange lets just one of several concurrent closers see false and empty the queues. The
  // flag changes before the lists are emptied, and the call wakes waiters even when the flag was
  // set already.
  const bool was = disconnected_.exchange(aValue);
  if (!was)
    for (auto& q : queues_)
      if (TqirQueueList* l = q.load(std::memory_order_acquire)) l->FreeObjects();
  Wake();
}

void TqirWSConnection::Wake() {
  // Taking the lock orders the flag change before a waiter's predicate test.
  { std::lock_guard l(waitMu_); }
  // Without the lock taken above, a waiter that had just read the flag as false could miss this
  // notification and sleep until its deadline.
  waitCv_.notify_all();
}

std::string TqirWSConnection::Pong() const {
  std::lock_guard l(waitMu_);
  return pong_;
}

void TqirWSConnection::SetPong(std::string aText) {
  {
    std::lock_guard l(waitMu_);
    pong_ = std::move(aText);
    lastPong_ = std::chrono::system_clock::now();
  }
  // Notified after the lock is released, so the woken thread does not block on it at once.
  waitCv_.notify_all();
}

void TqirWSConnection::SetMsgReceived(std::string aText) {
  SetMsgReceived(std::make_shared<const std::string>(std::move(aText)));
}

void TqirWSConnection::SetMsgReceived(std::shared_ptr<const std::string> aText) {
  // Tells the DoEventMessage call that follows on this thread that the message has been counted.
  textReported_.store(true, std::memory_order_relaxed);
  // Read without the lock to keep a message nobody waits for cheap. A waiter raises the count
  // before it writes, so the answer to its write finds the count above zero.
  const bool waiting = textWaiters_.load() > 0;
  if (waiting) {
    std::lock_guard l(waitMu_);
    ++textSeq_;
    // Copied before the pointer is moved into the base class below; after that move aText is
    // empty.
    lastText_ = *aText;
  }
  TqirTCPConnection::SetMsgReceived(std::move(aText));
  if (waiting) waitCv_.notify_all();
}

void TqirWSConnection::SetMsgBinaryReceived(std::string aBytes) {
  binaryReported_.store(true, std::memory_order_relaxed);
  const bool waiting = binaryWaiters_.load() > 0;
  if (waiting) {
    std::lock_guard l(waitMu_);
    ++binarySeq_;
    // A copy, because the bytes themselves are moved into MsgBinaryReceived next.
    lastBinary_ = aBytes;
  }
  MsgBinaryReceived().assign(std::move(aBytes));
  if (waiting) waitCv_.notify_all();
}

void TqirWSConnection::SetMsgBinaryReceived(plat::MemoryStream& aData) {
  binaryReported_.store(true, std::memory_order_relaxed);
  const bool waiting = binaryWaiters_.load() > 0;
  if (waiting) {
    std::lock_guard l(waitMu_);
    ++binarySeq_;
    // Must come before the swap below, after which aData holds the former message.
    lastBinary_ = aData.bytes();
  }
  plat::MemoryStream& kept = MsgBinaryReceived();
  kept.swap(aData);
  // The position came over with the swapped stream; readers of MsgBinaryReceived start at the
  // first byte.
  kept.seek(0);
  aData.clear();
  // The reader keeps a buffer of this size for its next message (as it would
  // have kept its own); once two have grown, they only change places.
  if (aData.bytes().capacity() < kept.size() && kept.size() <= kqirKeepBuffer) aData.reserve(kept.size());
  if (waiting) waitCv_.notify_all();
}

// ---- writing ----

void TqirWSConnection::QueueWriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) {
  auto item = std::make_shared<TqirQueueObject>();
  item->OpCode = TOpcode::opText;
  item->Text = aText;
  item->Size = aSize;
  item->Streaming = aStreaming;
  // Each kind picks its list by its own level: text at qmLevel1 goes to list 1 while binary at
  // qmLevel2 goes to list 2. Items keep their order within one list.
  QueueList(QueueListIndex(queueOptions_.Text.Level)).Add(item);
}

void TqirWSConnection::QueueWriteData(plat::MemoryStream& aStream, int32_t aSize, TwsStreaming aStreaming) {
  auto item = std::make_shared<TqirQueueObject>();
  item->OpCode = TOpcode::opBinary;
  item->SetStream(aStream);
  item->Size = aSize;
  item->Streaming = aStreaming;
  QueueList(QueueListIndex(queueOptions_.Binary.Level)).Add(item);
}

void TqirWSConnection::QueuePing(const std::string& aText) {
  auto item = std::make_shared<TqirQueueObject>();
  item->OpCode = TOpcode::opPing;
  item->Text = aText;
  QueueList(QueueListIndex(queueOptions_.Ping.Level)).Add(item);
}

void TqirWSConnection::WriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) {
  // The level is read again when the item is queued. If another thread sets qmNone in between, the
  // message goes to list 0.
  if (queueOptions_.Text.Level != TwsQueueMsgLevels::qmNone)
    QueueWriteData(aText, aSize, aStreaming);
  else
    DoWriteData(aText, aSize, aStreaming);
}

void TqirWSConnection::WriteData(plat::MemoryStream& aStream, int32_t aSize, TwsStreaming aStreaming) {
  if (queueOptions_.Binary.Level != TwsQueueMsgLevels::qmNone)
    QueueWriteData(aStream, aSize, aStreaming);
  else
    DoWriteData(aStream, aSize, aStreaming);
}

void TqirWSConnection::Ping(const std::string& aText) {
  if (queueOptions_.Ping.Level != TwsQueueMsgLevels::qmNone)
    QueuePing(aText);
  else
    DoPing(aText);
}

bool TqirWSConnection::Ping(const std::string& aText, int aTimeOut) {
  {
    // A pong from an earlier ping must not answer this one.
    std::lock_guard l(waitMu_);
    pong_.clear();
  }
  Ping(aText);
  // The ping has gone out by now; a time-out of 0 only means that nobody waits for the pong.
  if (aTimeOut <= 0) return false;
  plat::ReadyOrder::step_aside();  // the pong comes on this connection's reader
  std::unique_lock l(waitMu_);
  // The wait also ends on a disconnect, so the pong is compared once more to tell the two apart. A
  // matching pong that came just before the disconnect still counts.
  return waitCv_.wait_until(l, Deadline(aTimeOut), [&] { return pong_ == aText || Disconnected(); }) && pong_ == aText;
}

std::string TqirWSConnection::WriteAndWaitData(const std::string& aText, int aTimeOut) {
  uint64_t start;
  {
    std::lock_guard l(waitMu_);
    // The count at the start is the mark: with textSeq_ at 7, the next message seen makes it 8 and
    // can be the answer. Mark and waiter count are set under one lock and before the write, so
    // even an immediate answer is counted.
    start = textSeq_;
    // A flag left over from an earlier report would make DoEventMessage take the next message for
    // one already counted.
    textReported_ = false;
    lastText_.clear();
    ++textWaiters_;
  }
  // Counts the waiter out on every way out, also when the write throws. It is declared before the
  // lock l below and so ends after it; the other way round its destructor would lock waitMu_ while
  // this thread still holds it.
  struct Done {
    TqirWSConnection& c;
    ~Done() {
      std::lock_guard l(c.waitMu_);
      if (--c.textWaiters_ == 0) c.lastText_.clear();
    }
  } done{*this};
  // Clears the stored text through the base class directly; this class's own version would count
  // the empty text as a message.
  TqirTCPConnection::SetMsgReceived(std::string());
  WriteData(aText, 0, TwsStreaming::stmNone);
  if (aTimeOut <= 0) return {};
  plat::ReadyOrder::step_aside();  // the answer comes on this connection's reader
  std::unique_lock l(waitMu_);
  // An empty message raises the count but leaves lastText_ empty. From a start of 7 it gives 8 and
  // the wait goes on; a following "ok" gives 9 and ends it.
  auto answered = [&] { return textSeq_ != start && !lastText_.empty(); };
  waitCv_.wait_until(l, Deadline(aTimeOut), [&] { return answered() || Disconnected(); });
  // a copy: the next message does not change what the caller got
  return answered() ? lastText_ : std::string();
}

// Works like the text version with its own counter, flag and buffer, so a text message does not
// end a wait for binary. MsgBinaryReceived is not cleared first.
std::unique_ptr<plat::MemoryStream> TqirWSConnection::WriteAndWaitData(plat::MemoryStream& aStream, int32_t aSize,
                                                                       int aTimeOut, TwsStreaming aStreaming) {
  uint64_t start;
  {
    std::lock_guard l(waitMu_);
    start = binarySeq_;
    binaryReported_ = false;
    lastBinary_.clear();
    ++binaryWaiters_;
  }
  struct Done {
    TqirWSConnection& c;
    ~Done() {
      std::lock_guard l(c.waitMu_);
      if (--c.binaryWaiters_ == 0) c.lastBinary_.clear();
    }
  } done{*this};
  WriteData(aStream, aSize, aStreaming);
  if (aTimeOut <= 0) return nullptr;
  plat::ReadyOrder::step_aside();  // the answer comes on this connection's reader
  std::unique_lock l(waitMu_);
  auto answered = [&] { return binarySeq_ != start && !lastBinary_.empty(); };
  waitCv_.wait_until(l, Deadline(aTimeOut), [&] { return answered() || Disconnected(); });
  // Asks for the answer, not for the reason of the wake-up: a message that arrived before the
  // disconnect is still returned.
  if (!answered()) return nullptr;
  return std::make_unique<plat::MemoryStream>(lastBinary_);
}

// ---- subscriptions ----

void TqirWSConnection::DoSubscribe(const std::string& aChannels) {
  for (const auto& channel : SplitChannels(aChannels)) {
    bool added = false;
    // Search and insertion share one hold of the lock, so two threads cannot both add a channel.
    // The text "a,b,a" adds a and b, finds the second a present and raises the event twice in all.
    DoEnterCS(0);
    if (std::find(subscriptions_.begin(), subscriptions_.end(), channel) == subscriptions_.end()) {
      subscriptions_.push_back(channel);
      added = true;
    }
    DoLeaveCS(0);
    if (added)
      if (auto h = Handler(onSubscription_)) h(Self(), channel);
  }
}

void TqirWSConnection::DoUnSubscribe(const std::string& aChannels) {
  for (const auto& channel : SplitChannels(aChannels)) {
    bool removed = false;
    DoEnterCS(0);
    auto it = std::find(subscriptions_.begin(), subscriptions_.end(), channel);
    if (it != subscriptions_.end()) {
      subscriptions_.erase(it);
      removed = true;
    }
    // Released before the handler runs, which may then call the subscription functions itself.
    DoLeaveCS(0);
    if (removed)
      if (auto h = Handler(onUnSubscription_)) h(Self(), channel);
  }
}

bool TqirWSConnection::Subscribed(const std::string& aChannel) {
  if (aChannel.empty()) return true;
  // Split before the lock is taken to keep the hold short. One match is enough: "a,b" is true when
  // only b is subscribed.
  const auto names = SplitChannels(aChannel);
  DoEnterCS(0);
  bool found = false;
  for (const auto& n : names)
    if (std::find(subscriptions_.begin(), subscriptions_.end(), n) != subscriptions_.end()) {
      found = true;
      break;
    }
  DoLeaveCS(0);
  return found;
}

std::vector<std::string> TqirWSConnection::Subscriptions() {
  DoEnterCS(0);
  auto copy = subscriptions_;
  DoLeaveCS(0);
  return copy;
}

// ---- handlers ----

void TqirWSConnection::SetOnUpdate(TqirWSUpdateEvent h) {
  std::lock_guard l(handlersMu_);
  onUpdate_ = std::move(h);
}
void TqirWSConnection::SetOnMessage(TqirWSMessageEvent h) {
  std::lock_guard l(handlersMu_);
  // Message and binary handlers are published through an atomic pointer, so raising them takes no
  // lock; handlersMu_ only keeps setters apart. The other handlers are copied under that lock each
  // time they are raised.
  onMessage_.Set(std::move(h));
}
void TqirWSConnection::SetOnBinary(TqirWSBinaryEvent h) {
  std::lock_guard l(handlersMu_);
  onBinary_.Set(std::move(h));
}
void TqirWSConnection::SetOnFragmented(TqirWSFragmentedEvent h) {
  std::lock_guard l(handlersMu_);
  onFragmented_ = std::move(h);
}
void TqirWSConnection::SetOnHandshake(TqirWSHandshakeEvent h) {
  std::lock_guard l(handlersMu_);
  onHandshake_ = std::move(h);
}
void TqirWSConnection::SetOnSubscription(TqirWSSubscriptionEvent h) {
  std::lock_guard l(handlersMu_);
  onSubscription_ = std::move(h);
}
void TqirWSConnection::SetOnUnSubscription(TqirWSSubscriptionEvent h) {
  std::lock_guard l(handlersMu_);
  onUnSubscription_ = std::move(h);
}
// The one lock keeps other setters out, but the message and binary handlers are read without it,
// so a message arriving meanwhile may meet the new one of the two and the old other.
void TqirWSConnection::SetHandlers(THandlers h) {
  std::lock_guard l(handlersMu_);
  onUpdate_ = std::move(h.OnUpdate);
  onMessage_.Set(std::move(h.OnMessage));
  onBinary_.Set(std::move(h.OnBinary));
  onFragmented_ = std::move(h.OnFragmented);
  onHandshake_ = std::move(h.OnHandshake);
  onSubscription_ = std::move(h.OnSubscription);
  onUnSubscription_ = std::move(h.OnUnSubscription);
}
TqirWSHandshakeEvent TqirWSConnection::OnHandshake() const { return Handler(onHandshake_); }

void TqirWSConnection::DoEventMessage(const std::string& aText) {
  // Counted already when the transport reported it through SetMsgReceived
  // (the flag is set on this thread; a waiter only clears it).
  const bool reported = textReported_.load(std::memory_order_relaxed);
  // Taken back so that a later message raised without a report is counted here.
  if (reported) textReported_.store(false, std::memory_order_relaxed);
  if (!reported && textWaiters_.load() > 0) {
    {
      std::lock_guard l(waitMu_);
      ++textSeq_;
      lastText_ = aText;
    }
    waitCv_.notify_all();
  }
  // The pointer stays valid when the handler is replaced during the call, because handlers once
  // set are kept until the connection ends.
  if (const auto* h = onMessage_.Get()) WithSelf([&](const TqirWSConnectionPtr& aSelf) { (*h)(aSelf, aText); });
}

void TqirWSConnection::DoEventBinary(plat::MemoryStream& aData) {
  const bool reported = binaryReported_.load(std::memory_order_relaxed);
  if (reported) binaryReported_.store(false, std::memory_order_relaxed);
  if (!reported && binaryWaiters_.load() > 0) {
    {
      std::lock_guard l(waitMu_);
      ++binarySeq_;
      // Copied before the handler runs, since the handler receives the stream itself and may
      // change it.
      lastBinary_ = aData.bytes();
    }
    waitCv_.notify_all();
  }
  if (const auto* h = onBinary_.Get()) WithSelf([&](const TqirWSConnectionPtr& aSelf) { (*h)(aSelf, aData); });
}

void TqirWSConnection::DoEventFragmented(plat::MemoryStream& aData, TOpcode aOpCode, bool aContinuation) {
  // Runs a copy of the handler outside the lock, so the handler may replace itself or set others
  // without blocking.
  if (auto h = Handler(onFragmented_)) h(Self(), aData, aOpCode, aContinuation);
}

void TqirWSConnection::DoEventUpdate(int32_t aType) {
  if (auto h = Handler(onUpdate_)) h(Self(), aType);
}

// ---- closing ----

void TqirWSConnection::Disconnect() { SetDisconnected(true); }
// The code is not used at this level, and CloseCode keeps its value.
void TqirWSConnection::Disconnect(int32_t) { SetDisconnected(true); }
void TqirWSConnection::WriteClose(int32_t) { SetDisconnected(true); }
void TqirWSConnection::Close() { SetDisconnected(true); }
void TqirWSConnection::Close(int32_t) { SetDisconnected(true); }

void TqirWSConnection::DoPing(const std::string&) {
  const auto now = std::chrono::system_clock::now();
  TDateTime zero{};
  // The exchange succeeds only while the time is still zero. Pings at 10:00 and 10:05 leave
  // FirstPing at 10:00 and LastPing at 10:05.
  firstPing_.compare_exchange_strong(zero, now);
  lastPing_ = now;
}

// ---- TqirWSConnection_Abstract ----

namespace {
// Built once, on first use, and shared by the connections created afterwards, so a new connection
// copies a pointer and not the text.
const std::shared_ptr<const std::string>& DefaultSoftware() {
  static const auto text = std::make_shared<const std::string>(std::string("qirWebSockets ") + kqirVersion);
  return text;
}
}  // namespace

TqirWSConnection_Abstract::TqirWSConnection_Abstract() : software_(DefaultSoftware()) {}

std::string TqirWSConnection_Abstract::Software() const {
  std::lock_guard l(FieldsLock);
  return *software_;
}

void TqirWSConnection_Abstract::SetSoftware(std::string aValue) {
  SetSoftware(std::make_shared<const std::string>(std::move(aValue)));
}

void TqirWSConnection_Abstract::SetSoftware(std::shared_ptr<const std::string> aValue) {
  // Software() dereferences the pointer without a test, so null is replaced by an empty text here.
  if (!aValue) aValue = std::make_shared<const std::string>();
  std::lock_guard l(FieldsLock);
  software_ = std::move(aValue);
}

}  // namespace qir
