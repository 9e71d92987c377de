/*
 * Carries websocket events from connections to user handlers, either at once on the calling thread
 * or through per-kind lists drained by a call sent to the main thread. A DoNotify method checks
 * for shutdown, passes the component's gate, then calls the matching DoEvent method or appends to
 * a list and posts a drain. TqirWSComponent adds routing in front of that: first to protocol
 * objects matching the connection's protocol, then to a registered API, otherwise to its own
 * handlers. A disconnect carries a shared release token, and the connection is freed when its last
 * holder lets go. Shutdown runs through StopEvents, which closes the gate before it empties the
 * lists.
 */
#include "websockets/core/websocket/qirWebSocket_Component.h"

#include "platform/net/HeaderList.h"

#include <algorithm>
#include <utility>

#include "platform/runtime/MainThreadQueue.h"
#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/websocket/qirWebSocket_API.h"

namespace qir {

namespace {

// Passes a call gate for a scope.
// A pass through a call gate for a scope. The gate is held by a plain
// pointer: the caller's reference keeps it for the call, and one closed from
// inside the call keeps itself until the pass ends.
class GateScope {
 public:
  // A null gate counts as a refusal, so callers test the scope and need no null check of their
  // own.
  explicit GateScope(const std::shared_ptr<TqirCallGate>& gate)
      : gate_(gate.get()), entered_(gate && gate->Enter()) {}
  // aHeld: the caller's step keeps the gate's owner alive; no pass is taken.
  GateScope(const std::shared_ptr<TqirCallGate>& gate, bool aHeld)
      : gate_(aHeld ? nullptr : gate.get()), entered_(aHeld || (gate && gate->Enter())) {}
  ~GateScope() { Leave(); }
  GateScope(const GateScope&) = delete;
  GateScope& operator=(const GateScope&) = delete;
  explicit operator bool() const { return entered_; }
  // Clearing entered_ makes this repeatable: notifiers leave early before they post, and the
  // destructor then leaves nothing a second time. After an early leave the scope also tests false.
  void Leave() {
    if (entered_ && gate_) gate_->Leave();
    entered_ = false;
  }

 private:
  // Null when aHeld was given, so Leave just clears the flag and touches no gate.
  TqirCallGate* gate_;
  bool entered_;
};

std::vector<std::string> SplitComma(const std::string& text) {
  TqirDelimitedStringList list(',');
  list.SetDelimitedText(text);
  return list.Items();
}

}  // namespace

// ---- TqirWSRelease ----

TqirWSRelease::TqirWSRelease(TqirWSComponent_Base* owner, std::shared_ptr<TqirCallGate> gate,
                             TqirWSConnectionPtr connection)
    : owner_(owner), gate_(std::move(gate)), connection_(std::move(connection)) {}

// Runs when the last shared holder drops the token. owner_ is a plain pointer that may dangle by
// then, so it is used only after the gate, which the token co-owns, has let the call in; if the
// gate refuses, the release is skipped.
TqirWSRelease::~TqirWSRelease() {
  GateScope g(gate_);
  if (g) owner_->ReleaseConnection(connection_);
}

// ---- TqirWSObjectList ----

void TqirWSObjectList::AddFragment(const TqirWSConnectionPtr& c, const plat::MemoryStream& data, TOpcode opcode,
                                   bool continuation) {
  // The fragment's extra values travel in general fields: Int holds the opcode and Text1 holds "1"
  // for a continuation, "0" otherwise. Drain and DoProcessQueue decode exactly this form, so a
  // change here has to be made in both of them.
  auto o = std::make_shared<TqirWSNotifyObject>();
  o->Connection = c;
  o->Stream.assign(data.bytes());
  o->Int = EnumOrdinal(opcode);
  o->Text1.assign(1, continuation ? '1' : '0');
  Append(std::move(o));
}

// ---- TqirWSComponent_Base ----

thread_local const TqirWSComponent_Base* TqirWSComponent_Base::TStepScope::current_ = nullptr;

// The gate is shared because release tokens and queued calls keep it and may outlive the
// component.
TqirWSComponent_Base::TqirWSComponent_Base() : gate_(std::make_shared<TqirCallGate>()) {}

// The members of a derived class are already gone here, so a derived destructor has to call
// StopEvents itself first, as TqirWSComponent does. This call then returns at once.
TqirWSComponent_Base::~TqirWSComponent_Base() { StopEvents(); }

// The order matters: the gate closes first so that late notifiers are refused, then calls already
// queued are cancelled, and only then are the lists emptied. Emptying them earlier would let a
// notifier add an item behind the clean-up.
void TqirWSComponent_Base::StopEvents() {
  // The exchange lets one caller through, so the derived and the base destructor can both call
  // this.
  if (stopped_.exchange(true)) return;
  BeginDestroy();
  gate_->Close();
  // The gate's address is the tag Dispatch gives to its queued calls, so this finds the calls of
  // this component.
  plat::MainThreadQueue::main().cancel(gate_.get());
  notify_[kDisconnect].DeleteAll(true);
  for (auto& l : notify_) l.DeleteAll(false);
  heldMessages_.DeleteAll(false);
  heldBinaries_.DeleteAll(false);
  heldFragments_.DeleteAll(false);
}

// Returns a copy so that the handler runs after the lock is left. A handler may then replace
// handlers, itself included, without locking the mutex twice.
template <class H>
static H CopyHandler(std::mutex& mu, const H& h) {
  std::lock_guard l(mu);
  return h;
}

void TqirWSComponent_Base::SetOnConnect(TqirWSConnectEvent h) {
  std::lock_guard l(handlersMu_);
  onConnect_ = std::move(h);
}
void TqirWSComponent_Base::SetOnDisconnect(TqirWSDisconnectEvent h) {
  std::lock_guard l(handlersMu_);
  onDisconnect_ = std::move(h);
}
// Publishes a handler read without a lock; the old one stays allocated.
template <class H>
static void PublishHandler(std::vector<std::shared_ptr<const void>>& kept, std::atomic<const H*>& slot, H h) {
  // An empty handler is published as null, so readers test only the pointer. The previous one
  // stays in kept here too, because another thread may be calling through it at this moment.
  if (!h) {
    slot.store(nullptr, std::memory_order_release);
    return;
  }
  auto p = std::make_shared<const H>(std::move(h));
  // Kept before it is published, so the raw pointer in the slot has an owner from the start. The
  // vector grows by one entry for each non-empty handler set.
  kept.push_back(p);
  // Pairs with the acquire loads in the readers, which therefore see a fully built handler behind
  // the pointer.
  slot.store(p.get(), std::memory_order_release);
}

// The lock orders the setters and guards keptHandlers_; readers of onMessage_ do not take it.
void TqirWSComponent_Base::SetOnMessage(TqirWSMessageEvent h) {
  std::lock_guard l(handlersMu_);
  PublishHandler(keptHandlers_, onMessage_, std::move(h));
}
void TqirWSComponent_Base::SetOnBinary(TqirWSBinaryEvent h) {
  std::lock_guard l(handlersMu_);
  PublishHandler(keptHandlers_, onBinary_, std::move(h));
}
void TqirWSComponent_Base::SetOnFragmented(TqirWSFragmentedEvent h) {
  std::lock_guard l(handlersMu_);
  onFragmented_ = std::move(h);
}
void TqirWSComponent_Base::SetOnError(TqirWSErrorEvent h) {
  std::lock_guard l(handlersMu_);
  onError_ = std::move(h);
}
void TqirWSComponent_Base::SetOnException(TqirExceptionEvent h) {
  std::lock_guard l(handlersMu_);
  onException_ = std::move(h);
}
TqirWSConnectEvent TqirWSComponent_Base::OnConnect() const { return CopyHandler(handlersMu_, onConnect_); }
TqirWSDisconnectEvent TqirWSComponent_Base::OnDisconnect() const { return CopyHandler(handlersMu_, onDisconnect_); }
TqirWSMessageEvent TqirWSComponent_Base::OnMessage() const {
  const auto* h = onMessage_.load(std::memory_order_acquire);
  return h ? *h : TqirWSMessageEvent{};
}
TqirWSBinaryEvent TqirWSComponent_Base::OnBinary() const {
  const auto* h = onBinary_.load(std::memory_order_acquire);
  return h ? *h : TqirWSBinaryEvent{};
}
TqirWSFragmentedEvent TqirWSComponent_Base::OnFragmented() const { return CopyHandler(handlersMu_, onFragmented_); }
TqirWSErrorEvent TqirWSComponent_Base::OnError() const { return CopyHandler(handlersMu_, onError_); }
TqirExceptionEvent TqirWSComponent_Base::OnException() const { return CopyHandler(handlersMu_, onException_); }

// ---- handlers ----

void TqirWSComponent_Base::DoEventConnect(const TqirWSConnectionPtr& c) {
  if (auto h = OnConnect()) h(c);
}

void TqirWSComponent_Base::DoEventDisconnect(const TqirWSConnectionPtr& c, int32_t aCode) {
  if (auto h = OnDisconnect()) h(c, aCode);
}

// The handler is called through the published pointer without a copy, which is possible because
// keptHandlers_ keeps replaced ones alive: a handler swapped out during its own call still runs to
// its end. With no handler set the text is dropped, even while messages are being held.
void TqirWSComponent_Base::DoEventMessage(const TqirWSConnectionPtr& c, const std::string& aText) {
  const auto* h = onMessage_.load(std::memory_order_acquire);
  if (!h) return;
  if (QueueMessages()) return heldMessages_.AddText(c, aText);
  (*h)(c, aText);
}

void TqirWSComponent_Base::DoEventBinary(const TqirWSConnectionPtr& c, plat::MemoryStream& aData) {
  const auto* h = onBinary_.load(std::memory_order_acquire);
  if (!h) return;
  if (QueueMessages()) return heldBinaries_.AddStream(c, aData);
  (*h)(c, aData);
}

void TqirWSComponent_Base::DoEventFragmented(const TqirWSConnectionPtr& c, plat::MemoryStream& aData, TOpcode aOpCode,
                                             bool aContinuation) {
  auto h = OnFragmented();
  if (!h) return;
  if (QueueMessages()) return heldFragments_.AddFragment(c, aData, aOpCode, aContinuation);
  h(c, aData, aOpCode, aContinuation);
}

void TqirWSComponent_Base::DoEventError(const TqirWSConnectionPtr& c, const std::string& aText) {
  if (auto h = OnError()) h(c, aText);
}

// The handler takes a std::exception, so e is opened to see whether it gives a non-empty what().
// If not, a runtime_error built from aText stands in: with an empty what() and aText "read
// failed", the handler receives an exception that says "read failed".
void TqirWSComponent_Base::DoEventException(const TqirWSConnectionPtr& c, const std::string& aText,
                                            std::exception_ptr e) {
  auto h = OnException();
  if (!h) return;
  bool usable = false;
  WithException(e, [&](const std::exception& ex) { usable = ex.what() && *ex.what(); });
  if (!usable) e = std::make_exception_ptr(std::runtime_error(aText));
  WithException(e, [&](const std::exception& ex) { h(c, ex); });
}

// ---- delivery ----

void TqirWSComponent_Base::Dispatch(std::function<void()> fn, bool wait) {
  // The queued call owns a reference to the gate, so it can ask the gate even after the component
  // is gone. fn holds a raw this and runs only when that pass succeeds.
  auto gate = gate_;
  auto call = [gate, fn = std::move(fn)] {
    GateScope g(gate);
    if (g) fn();
  };
  try {
    if (wait)
      SynchronizeMethod(std::move(call), gate.get());
    else
      QueueMethod(std::move(call), gate.get());
  } catch (const plat::QueueCancelled&) {
    // the component is going away; its pending events go with it
  }
}

// Each append posts its own drain, but one drain empties the whole list. If three messages are
// queued before the first drain runs, it delivers all three and the other two find nothing to do.
void TqirWSComponent_Base::Post(Kind k) {
  Dispatch([this, k] { Drain(k); }, NotifyEvents() == TwsNotifyEvent::neSynchronous);
}

void TqirWSComponent_Base::Drain(Kind k) {
  if (IsDestroying()) return;
  // Finished items end after the lock is left: a disconnect's release may
  // take another list's lock (a server parks the connection).
  TqirWSObjectList::List done;
  // Declared after done, so it is unlocked before the finished items end. The list stays locked
  // while handlers run; if a handler queues another item of this kind on the same thread, the
  // nested drain returns at the flag below and this loop picks the item up.
  TqirWSObjectList::Locked list(notify_[k]);
  if (draining_[k]) return;  // a drain of this kind runs further up this thread
  draining_[k] = true;
  // Clears the flag when a handler throws as well; otherwise no later drain of this kind would
  // deliver anything. It is declared after the lock, so the flag changes while the list is still
  // locked.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{draining_[k]};
  // Shutdown is checked before each item because a handler can start it; what is left in the list
  // is then not delivered.
  while (!list->empty() && !IsDestroying()) {
    auto item = list->front();
    list->erase(list->begin());  // removed first: a raising handler does not see it again
    done.push_back(item);
    switch (k) {
      case kConnect:
        DoEventConnect(item->Connection);
        break;
      case kDisconnect:
        DoEventDisconnect(item->Connection, item->Int);
        break;
      case kMessage:
        DoEventMessage(item->Connection, item->Text);
        break;
      case kBinary:
        DoEventBinary(item->Connection, item->Stream);
        break;
      case kFragmented:
        DoEventFragmented(item->Connection, item->Stream, static_cast<TOpcode>(item->Int), item->Text1 == "1");
        break;
      case kError:
        DoEventError(item->Connection, item->Text);
        break;
      case kException:
        DoEventException(item->Connection, item->Text, item->RawException);
        break;
      case kKinds:
        break;
    }
  }
}

// Called from the destructor of the release token, where an escaping exception would end the
// process, so failures stop here.
void TqirWSComponent_Base::ReleaseConnection(const TqirWSConnectionPtr& c) noexcept {
  try {
    DoFreeConnection(c);
  } catch (...) {
  }
}

// Each call makes an independent token. One disconnect must make one and share it, since two
// tokens would free the same connection twice.
TqirWSReleasePtr TqirWSComponent_Base::MakeRelease(const TqirWSConnectionPtr& c) {
  return std::make_shared<TqirWSRelease>(this, gate_, c);
}

void TqirWSComponent_Base::DoNotifyConnect(const TqirWSConnectionPtr& c) {
  if (IsDestroying() || !c || c->IsInternal || !c->NotifyConnection) return;
  GateScope g(gate_);
  if (!g) return;
  // Without synchronisation the handler runs on the calling thread and inside the gate pass, which
  // lasts until it returns.
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) return DoEventConnect(c);
  notify_[kConnect].AddConnection(c);
  g.Leave();  // a synchronous post waits; it must not hold the gate meanwhile
  Post(kConnect);
}

void TqirWSComponent_Base::DoNotifyDisconnect(const TqirWSConnectionPtr& c) {
  if (IsDestroying() || !c) return;
  DoNotifyDisconnect(c, MakeRelease(c));
}

// Each return before the append drops this call's share of release. If that is the last share, the
// connection is freed through the component that made the token, which need not be this one when
// the call was routed to a protocol or an API.
void TqirWSComponent_Base::DoNotifyDisconnect(const TqirWSConnectionPtr& c, TqirWSReleasePtr release) {
  if (IsDestroying() || !c) return;
  GateScope g(gate_);
  if (!g) return;
  c->SetDisconnected(true);
  if (c->IsInternal || !c->NotifyDisconnection) return;  // released when release goes
  // Read now and stored with the item, so a queued event reports the close code as it was at the
  // notification.
  const int32_t code = c->CloseCode;
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) {
    DoEventDisconnect(c, code);  // a raising handler still lets release go
    return;
  }
  auto item = std::make_shared<TqirWSNotifyObject>();
  item->Connection = c;
  item->Int = code;
  // The list item now holds the token, which keeps the connection from being freed until its
  // handler has run and the drain has let the item go.
  item->Release = std::move(release);
  notify_[kDisconnect].Append(std::move(item));
  g.Leave();
  Post(kDisconnect);
}

void TqirWSComponent_Base::DoNotifyMessage(const TqirWSConnectionPtr& c) {
  if (!c) return;
  DoNotifyMessage(c, c->MsgReceived());
}

void TqirWSComponent_Base::DoNotifyMessage(const TqirWSConnectionPtr& c, const std::string& aText) {
  if (IsDestroying() || !c || c->IsInternal) return;
  // If this thread is already inside a step of this component, that step keeps it alive and no
  // pass is taken; the Leave below then has no gate to touch.
  GateScope g(gate_, TStepScope::InStepOf(this));
  if (!g) return;
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) return DoEventMessage(c, aText);
  notify_[kMessage].AddText(c, aText);
  g.Leave();
  Post(kMessage);
}

void TqirWSComponent_Base::DoNotifyBinary(const TqirWSConnectionPtr& c) {
  if (!c) return;
  DoNotifyBinary(c, c->MsgBinaryReceived());
}

void TqirWSComponent_Base::DoNotifyBinary(const TqirWSConnectionPtr& c, plat::MemoryStream& aData) {
  if (IsDestroying() || !c || c->IsInternal) return;
  GateScope g(gate_, TStepScope::InStepOf(this));
  if (!g) return;
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) return DoEventBinary(c, aData);
  notify_[kBinary].AddStream(c, aData);
  g.Leave();
  Post(kBinary);
}

void TqirWSComponent_Base::DoNotifyFragmented(const TqirWSConnectionPtr& c, plat::MemoryStream& aData, TOpcode aOpCode,
                                              bool aContinuation) {
  if (IsDestroying() || !c || c->IsInternal) return;
  GateScope g(gate_);
  if (!g) return;
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) return DoEventFragmented(c, aData, aOpCode, aContinuation);
  notify_[kFragmented].AddFragment(c, aData, aOpCode, aContinuation);
  g.Leave();
  Post(kFragmented);
}

void TqirWSComponent_Base::DoNotifyError(const TqirWSConnectionPtr& c) {
  if (IsDestroying() || !c || c->IsInternal) return;
  GateScope g(gate_);
  if (!g) return;
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) return DoEventError(c, c->MsgError());
  notify_[kError].AddText(c, c->MsgError());
  g.Leave();
  Post(kError);
}

void TqirWSComponent_Base::DoNotifyException(const TqirWSConnectionPtr& c) {
  if (IsDestroying() || !c || c->IsInternal) return;
  GateScope g(gate_);
  if (!g) return;
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) return DoEventException(c, c->MsgException(), c->RawException());
  notify_[kException].AddException(c, c->MsgException(), c->RawException());
  g.Leave();
  Post(kException);
}

// For failures that belong to no connection. The handler then receives a null connection, both on
// the direct path and after queueing.
void TqirWSComponent_Base::DoNotifyException(const std::string& aText, std::exception_ptr e) {
  if (IsDestroying()) return;
  GateScope g(gate_);
  if (!g) return;
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) return DoEventException(nullptr, aText, e);
  notify_[kException].AddException(nullptr, aText, std::move(e));
  g.Leave();
  Post(kException);
}

// ---- failures ----

void TqirWSComponent_Base::DoError(const TqirWSConnectionPtr& c, const std::string& aText) noexcept {
  // With a connection given, an error ends in dropping it whether or not a handler is set; the
  // handler only decides whether the text is reported first.
  try {
    if (IsDestroying()) return;
    if (OnError()) {
      if (c) {
        c->SetMsgError(aText);
        // Has its own try so that a throwing handler cannot skip the DropConnection that follows.
        try {
          DoNotifyError(c);
        } catch (...) {
        }
        c->DropConnection();
      } else {
        DoEventError(nullptr, aText);
      }
    } else if (c) {
      c->DropConnection();
    }
  } catch (...) {
  }
}

void TqirWSComponent_Base::DoException(const TqirWSConnectionPtr& c, const std::string& aText, bool aDisconnect,
                                       std::exception_ptr e) noexcept {
  // aDisconnect counts only when an exception handler is set. With a handler and false the
  // connection stays open; with no handler it is dropped even for false, since nobody would learn
  // of the failure.
  try {
    if (IsDestroying()) return;
    if (OnException()) {
      if (c) {
        c->SetMsgException(aText);
        c->SetRawException(e);
        // Caught separately so that the aDisconnect step below still runs after a throwing
        // handler.
        try {
          DoNotifyException(c);
        } catch (...) {
        }
        if (aDisconnect) c->DropConnection();
      } else {
        DoNotifyException(aText, e);
      }
    } else if (c) {
      c->DropConnection();
    }
  } catch (...) {
  }
}

// ---- held messages ----

void TqirWSComponent_Base::SetQueueMessages(bool value) {
  // A call made while held items are being delivered, for instance from one of their handlers, is
  // ignored completely and the value is not stored.
  if (queueProcessing_) return;
  queueMessages_ = value;
  // The flag must already be false here. Otherwise the DoEvent methods would put each item back
  // into the held list and the delivery loop would not end.
  if (!value) DoProcessQueue();
}

// Delivers by kind, texts first, then binaries, then fragments, so order is kept within a kind but
// not between kinds: text A, binary B, text C arrive at the handlers as A, C, B.
void TqirWSComponent_Base::DoProcessQueue() {
  queueProcessing_ = true;
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag = false; }
  } reset{queueProcessing_};
  auto deliver = [](TqirWSObjectList& held, auto&& fn) {
    TqirWSObjectList::Locked list(held);
    while (!list->empty()) {
      auto item = list->front();
      // Removed before the handler runs, so a throwing handler does not get the item twice. The
      // exception then leaves DoProcessQueue and the items not yet reached stay held.
      list->erase(list->begin());
      fn(*item);
    }
  };
  deliver(heldMessages_, [&](TqirWSNotifyObject& i) { DoEventMessage(i.Connection, i.Text); });
  deliver(heldBinaries_, [&](TqirWSNotifyObject& i) { DoEventBinary(i.Connection, i.Stream); });
  deliver(heldFragments_, [&](TqirWSNotifyObject& i) {
    DoEventFragmented(i.Connection, i.Stream, static_cast<TOpcode>(i.Int), i.Text1 == "1");
  });
}

// Discards held items undelivered. Events still waiting in the notify_ lists are not touched.
void TqirWSComponent_Base::DoQueueClear() {
  heldMessages_.DeleteAll(false);
  heldBinaries_.DeleteAll(false);
  heldFragments_.DeleteAll(false);
}

// ---- options ----

void TqirWSDrafts::Assign(const TqirPersistent& Source) {
  // A source of another type goes to AssignError before any option here is changed.
  auto s = dynamic_cast<const TqirWSDrafts*>(&Source);
  if (!s) return AssignError(Source);
  Hixie76 = s->Hixie76;
}

void TqirWSSpecifications::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSSpecifications*>(&Source);
  if (!s) return AssignError(Source);
  Drafts.Assign(s->Drafts);
  RFC6455 = s->RFC6455;
  RFC8441 = s->RFC8441;
}

// ---- TqirWSComponent ----

struct TqirWSComponent::APIRef {
  // Non-null exactly while this object owns a pass through the API's gate, so one pointer answers
  // both whether the API can be called and whether the destructor has to leave the gate.
  TqirWSAPI* api = nullptr;
  std::shared_ptr<TqirCallGate> gate;
  APIRef() = default;
  APIRef(TqirWSAPI* a, std::shared_ptr<TqirCallGate> g) : api(a), gate(std::move(g)) {
    if (!api || !gate || !gate->Enter()) api = nullptr;
  }
  // Takes the pointer out of the source, so the pass is left once, by the new owner.
  APIRef(APIRef&& o) noexcept : api(std::exchange(o.api, nullptr)), gate(std::move(o.gate)) {}
  APIRef& operator=(APIRef&&) = delete;
  ~APIRef() {
    if (api) gate->Leave();
  }
  TqirWSAPI* operator->() const { return api; }
  explicit operator bool() const { return api != nullptr; }
};

TqirWSComponent::TqirWSComponent() {
  keepAlive_.Enabled = false;
  keepAlive_.Time = 7200000;
  keepAlive_.Interval = 1000;
}

TqirWSComponent::~TqirWSComponent() {
  // Has to come first, while the members of this class that routing uses still exist.
  StopEvents();
  TqirWSAPI* api;
  {
    std::lock_guard l(routeMu_);
    hasAPI_.store(false, std::memory_order_release);
    api = std::exchange(api_, nullptr);
    apiGate_.reset();
    protocols_.clear();
  }
  // Called after routeMu_ is left, so the API can call back into UnRegisterAPI or API without
  // locking that mutex twice.
  if (api) api->ComponentDestroyed(this);
}

// Pointer and gate are read, and the gate entered, under one lock, so the API cannot be
// unregistered in between. The pass outlives the lock, so calls into the API run without routeMu_.
// The result tests false when there is no API or its gate refuses.
TqirWSComponent::APIRef TqirWSComponent::EnterAPI() const {
  if (!hasAPI_.load(std::memory_order_acquire)) return {};
  std::lock_guard l(routeMu_);
  return APIRef(api_, apiGate_);
}

// Replaces an API registered earlier. hasAPI_ is set last, so the lock-free checks see it only
// once pointer and gate are in place.
void TqirWSComponent::RegisterAPI(TqirWSAPI* aAPI) {
  if (!aAPI) return;
  aAPI->SetNotifyEvents(NotifyEvents());
  std::lock_guard l(routeMu_);
  api_ = aAPI;
  apiGate_ = aAPI->Gate();
  hasAPI_.store(true, std::memory_order_release);
}

void TqirWSComponent::UnRegisterAPI(TqirWSAPI*) {
  std::lock_guard l(routeMu_);
  hasAPI_.store(false, std::memory_order_release);
  api_ = nullptr;
  apiGate_.reset();
}

// Gives a bare pointer without a gate pass, so it does not keep the API usable for the caller; the
// routing methods use EnterAPI for that.
TqirWSAPI* TqirWSComponent::API() const {
  if (!hasAPI_.load(std::memory_order_acquire)) return nullptr;  // the common case: no lock
  std::lock_guard l(routeMu_);
  return api_;
}

// Compares without regard to case, with or without the "Guid." prefix, against the whole text and
// then against each comma-separated item. With Guid "g1" and Protocol "chat,news", the names
// "g1.news", "NEWS" and "chat,news" all match.
bool TqirWSComponent::IsSameProtocol(const std::string& aProtocol, const TqirWSProtocol& aObject) {
  const std::string protocol = aObject.Protocol();
  const std::string prefix = aObject.Guid + ".";
  if (plat::iequals(aProtocol, prefix + protocol) || plat::iequals(aProtocol, protocol)) return true;
  if (protocol.find(',') == std::string::npos) return false;
  for (const auto& item : SplitComma(protocol))
    if (plat::iequals(aProtocol, prefix + item) || plat::iequals(aProtocol, item)) return true;
  return false;
}

// Returns a copy of the list, so callers can run handlers on the protocol objects without holding
// routeMu_, and the shared pointers keep those objects alive if one is unregistered meanwhile.
std::vector<std::shared_ptr<TqirWSProtocol>> TqirWSComponent::Protocols() const {
  std::lock_guard l(routeMu_);
  return protocols_;
}

// More than one object can match; they come back in registration order.
std::vector<std::shared_ptr<TqirWSProtocol>> TqirWSComponent::Matching(const std::string& protocol) const {
  std::vector<std::shared_ptr<TqirWSProtocol>> found;
  for (auto& p : Protocols())
    if (IsSameProtocol(protocol, *p)) found.push_back(p);
  return found;
}

void TqirWSComponent::DoRegisterProtocol(std::shared_ptr<TqirWSProtocol> aObject) {
  if (!aObject) return;
  aObject->SetNotifyEvents(NotifyEvents());
  std::lock_guard l(routeMu_);
  protocols_.push_back(std::move(aObject));
}

// Does nothing if an object with exactly this name exists. A new object takes the component's
// handlers as they are at this moment, so handlers set on the component afterwards do not reach it
// through this call.
void TqirWSComponent::DoRegisterProtocol(const std::string& aName) {
  {
    // The lock ends with this block because the other DoRegisterProtocol takes it again.
    std::lock_guard l(routeMu_);
    for (auto& p : protocols_)
      if (p->Protocol() == aName) return;
  }
  auto p = std::make_shared<TqirWSProtocol>();
  p->SetProtocol(aName);
  p->SetOnConnect(OnConnect());
  p->SetOnDisconnect(OnDisconnect());
  p->SetOnMessage(OnMessage());
  p->SetOnBinary(OnBinary());
  p->SetOnFragmented(OnFragmented());
  p->SetOnError(OnError());
  p->SetOnException(OnException());
  DoRegisterProtocol(std::move(p));
}

void TqirWSComponent::DoUnRegisterProtocol(const TqirWSProtocol* aObject) {
  std::lock_guard l(routeMu_);
  auto it = std::find_if(protocols_.begin(), protocols_.end(), [&](auto& p) { return p.get() == aObject; });
  if (it != protocols_.end()) protocols_.erase(it);
}

void TqirWSComponent::DoUnRegisterProtocol(const std::string& aName) {
  std::vector<std::shared_ptr<TqirWSProtocol>> removed;  // end outside the lock
  std::lock_guard l(routeMu_);
  // Walks backwards so that an erase shifts only entries already visited.
  for (size_t i = protocols_.size(); i-- > 0;)
    if (protocols_[i]->Protocol() == aName) {
      removed.push_back(protocols_[i]);
      protocols_.erase(protocols_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// Builds the comma-separated list with the broker protocol first, once and without a prefix,
// however often and wherever it was registered. With "chat" under Guid "g1", then the broker, then
// "a,b" without a Guid, the text is the broker name followed by ",g1.chat,a,b".
std::string TqirWSComponent::GetProtocols() const {
  std::vector<std::string> names;
  const auto list = Protocols();
  bool broker = false;
  for (auto& p : list)
    if (p->Protocol() == kqirBrokerProtocol) broker = true;
  if (broker) names.emplace_back(kqirBrokerProtocol);
  for (auto& p : list) {
    const std::string protocol = p->Protocol();
    if (protocol == kqirBrokerProtocol) continue;
    const std::string prefix = p->Guid.empty() ? std::string() : p->Guid + ".";
    if (protocol.find(',') != std::string::npos) {
      for (const auto& item : SplitComma(protocol)) names.push_back(prefix + item);
    } else {
      names.push_back(prefix + protocol);
    }
  }
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) text += (i ? "," : "") + names[i];
  return text;
}

// ---- routing ----

void TqirWSComponent::DoNotifyConnect(const TqirWSConnectionPtr& c) {
  if (IsDestroying() || !c) return;
  // A connection with a protocol belongs to the matching protocol objects alone: when none
  // matches, the event ends here and does not fall through to the API or to this component's
  // handlers.
  if (const auto protocol = c->HasProtocol() ? c->Protocol() : std::string(); !protocol.empty()) {
    for (auto& p : Matching(protocol)) p->DoNotifyConnect(c);
    return;
  }
  if (auto api = EnterAPI()) {
    // A failure in the API is kept back so that this component's own handler still gets the event
    // in raw mode, and is rethrown afterwards.
    std::exception_ptr failed;
    try {
      api->DoNotifyConnect(c);
    } catch (...) {
      failed = std::current_exception();
    }
    if (api->RawMessages) TqirWSComponent_Base::DoNotifyConnect(c);
    if (failed) std::rethrow_exception(failed);
    return;
  }
  TqirWSComponent_Base::DoNotifyConnect(c);
}

void TqirWSComponent::DoNotifyDisconnect(const TqirWSConnectionPtr& c) {
  if (IsDestroying() || !c) return;
  // Every delivery below holds this; the connection is released through this
  // component once, after the last of them.
  auto release = MakeRelease(c);
  if (const auto protocol = c->HasProtocol() ? c->Protocol() : std::string(); !protocol.empty()) {
    auto found = Matching(protocol);
    // Second try for a protocol text that matches no object as a whole but contains the broker
    // name.
    if (found.empty() && TextContains(protocol, kqirBrokerProtocol)) found = Matching(kqirBrokerProtocol);
    if (!found.empty()) {
      c->SetDisconnected(true);
      // Only the first match is told of the disconnect, although a connect goes to each match; the
      // token moves with it.
      return found.front()->DoNotifyDisconnect(c, std::move(release));
    }
    // Unlike a connect, a disconnect without a matching protocol object is handled by this
    // component itself, so the connection is still marked and released.
    return TqirWSComponent_Base::DoNotifyDisconnect(c, std::move(release));
  }
  if (auto api = EnterAPI()) {
    c->SetDisconnected(true);
    std::exception_ptr failed;
    try {
      api->DoNotifyDisconnect(c, release);
    } catch (...) {
      failed = std::current_exception();
    }
    if (api->RawMessages) TqirWSComponent_Base::DoNotifyDisconnect(c, release);
    // Drops this function's share before a possible rethrow and while the API pass is still held.
    // If nothing was queued, this is the last share and the connection is freed here.
    release.reset();
    if (failed) std::rethrow_exception(failed);
    return;
  }
  TqirWSComponent_Base::DoNotifyDisconnect(c, std::move(release));
}

void TqirWSComponent::DoNotifyMessage(const TqirWSConnectionPtr& c, const std::string& aText) {
  if (IsDestroying() || !c) return;
  if (const auto protocol = c->HasProtocol() ? c->Protocol() : std::string(); !protocol.empty()) {
    for (auto& p : Matching(protocol)) p->DoNotifyMessage(c, aText);
    return;
  }
  // Without a registered API (the usual case) no call to look for one.
  if (hasAPI_.load(std::memory_order_acquire)) {
    if (auto api = EnterAPI()) {
      // An API without RawMessages takes the message alone. With RawMessages it is given the bare
      // text first, and the message then goes on to this component's handlers.
      if (!api->RawMessages) return api->DoNotifyMessage(c, aText);
      api->DoRawMessage(aText);
      return TqirWSComponent_Base::DoNotifyMessage(c, aText);
    }
  }
  TqirWSComponent_Base::DoNotifyMessage(c, aText);
}

void TqirWSComponent::DoNotifyBinary(const TqirWSConnectionPtr& c, plat::MemoryStream& aData) {
  if (IsDestroying() || !c) return;
  if (const auto protocol = c->HasProtocol() ? c->Protocol() : std::string(); !protocol.empty()) {
    for (auto& p : Matching(protocol)) p->DoNotifyBinary(c, aData);
    return;
  }
  if (hasAPI_.load(std::memory_order_acquire)) {
    if (auto api = EnterAPI()) {
      // In raw mode binary data has no call of its own into the API and goes straight to this
      // component's handlers.
      if (!api->RawMessages) return api->DoNotifyBinary(c, aData);
    }
  }
  TqirWSComponent_Base::DoNotifyBinary(c, aData);
}

void TqirWSComponent::DoNotifyFragmented(const TqirWSConnectionPtr& c, plat::MemoryStream& aData, TOpcode aOpCode,
                                         bool aContinuation) {
  if (IsDestroying() || !c) return;
  if (const auto protocol = c->HasProtocol() ? c->Protocol() : std::string(); !protocol.empty()) {
    for (auto& p : Matching(protocol)) p->DoNotifyFragmented(c, aData, aOpCode, aContinuation);
    return;
  }
  if (auto api = EnterAPI()) {
    // Raw mode leaves fragments to this component as well; errors and exceptions below follow the
    // same rule.
    if (!api->RawMessages) return api->DoNotifyFragmented(c, aData, aOpCode, aContinuation);
  }
  TqirWSComponent_Base::DoNotifyFragmented(c, aData, aOpCode, aContinuation);
}

void TqirWSComponent::DoNotifyError(const TqirWSConnectionPtr& c) {
  if (IsDestroying() || !c) return;
  if (const auto protocol = c->HasProtocol() ? c->Protocol() : std::string(); !protocol.empty()) {
    for (auto& p : Matching(protocol)) p->DoNotifyError(c);
    return;
  }
  if (auto api = EnterAPI()) {
    if (!api->RawMessages) return api->DoNotifyError(c);
  }
  TqirWSComponent_Base::DoNotifyError(c);
}

void TqirWSComponent::DoNotifyException(const TqirWSConnectionPtr& c) {
  if (IsDestroying() || !c) return;
  if (const auto protocol = c->HasProtocol() ? c->Protocol() : std::string(); !protocol.empty()) {
    for (auto& p : Matching(protocol)) p->DoNotifyException(c);
    return;
  }
  if (auto api = EnterAPI()) {
    if (!api->RawMessages) return api->DoNotifyException(c);
  }
  TqirWSComponent_Base::DoNotifyException(c);
}

// ---- send queue ----

void TqirWSComponent::DoFlushQueue(const TqirWSConnectionPtr& c) {
  if (!c) return;
  // The three lists are flushed in index order, so everything waiting in list 0 is written before
  // list 1 is looked at. An index without a list gives null and is skipped.
  for (int i = 0; i < 3; ++i)
    if (TqirQueueList* l = c->ExistingQueueList(i)) FlushQueueList(c, *l);
}

void TqirWSComponent::FlushQueueList(const TqirWSConnectionPtr& c, TqirQueueList& list) {
  // While the connection is not enabled the items stay where they are, for a later flush.
  if (list.IsEmpty() || !c->Enabled()) return;
  TqirQueueList::List moved;
  {
    // Takes the whole content in one swap so that the writes run without the list's lock. Items
    // queued during the writes land in the emptied list and wait for the next flush.
    TqirQueueList::Locked l(list);
    moved.swap(*l);
  }
  for (auto& item : moved) {
    switch (item->OpCode) {
      case TOpcode::opBinary:
        c->DoWriteData(item->Stream(), item->Size, item->Streaming);
        break;
      case TOpcode::opPing:
        c->DoPing(item->Text);
        break;
      // Every opcode other than binary and ping is written from the item's Text.
      default:
        c->DoWriteData(item->Text, item->Size, item->Streaming);
        break;
    }
    // Lets each payload go once it is written instead of holding them all until the loop ends.
    item.reset();
  }
}

// ---- handshake ----

void TqirWSComponent::SetOnHandshake(TqirWSHandshakeEvent h) {
  std::lock_guard l(handshakeMu_);
  onHandshake_ = std::move(h);
}

TqirWSHandshakeEvent TqirWSComponent::OnHandshake() const {
  std::lock_guard l(handshakeMu_);
  return onHandshake_;
}

void TqirWSComponent::DoEventHandshake(const TqirWSConnectionPtr& c, std::vector<std::string>& aHeaders) {
  if (auto h = OnHandshake()) h(c, aHeaders);
}

void TqirWSComponent::DoNotifyHandshake(const TqirWSConnectionPtr& c) {
  if (IsDestroying() || !c) return;
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) {
    // On the direct path nothing else guards the handler call, so the gate is passed here;
    // Dispatch does the same for the other modes.
    GateScope g(Gate());
    if (g) DoEventHandshake(c, c->HeadersResponse());
    return;
  }
  // The caller waits for the main thread only when there is a handler to run.
  if (!OnHandshake()) return;
  // Waits in every mode that reaches this line, even one that otherwise only queues: the handler
  // gets the response headers by reference and may change them, so it has to finish before the
  // caller goes on. Capturing c by value keeps the connection alive for the call.
  Dispatch([this, c] { DoEventHandshake(c, c->HeadersResponse()); }, true);
}

}  // namespace qir
