/*
 * Carries connection events to the application's handlers. A DoNotify call either runs the
 * matching DoEvent method at once or stores the event in its kind's pending list and has Dispatch
 * post a drain, which Drain later works off on the main thread. Text and binary events may be
 * parked once more in the held lists while QueueMessages is on. Posted drains share a call gate
 * with the component, and StopEvents closes it before the lists are emptied, so teardown has to
 * begin there.
 */
#include "websockets/core/base/qirTCP_Component.h"

#include "platform/runtime/MainThreadQueue.h"
#include "websockets/core/protocol/qirBase_Helpers.h"

namespace qir {

// ---- TqirTCPObjectList ----

// ---- TqirTCPComponent ----

namespace {
// The handler is copied under the lock and called after it is released. A handler may therefore
// replace itself through a SetOn method without deadlocking on the mutex, and the running copy
// stays alive if it does.
template <class H>
H Copy(std::mutex& mu, const H& h) {
  std::lock_guard l(mu);
  return h;
}
}  // namespace

TqirTCPComponent::TqirTCPComponent() : gate_(std::make_shared<TqirCallGate>()) {}

// Derived members are already gone here, which is too late for handlers that use them; hence
// derived destructors call StopEvents first and this call merely repeats it.
TqirTCPComponent::~TqirTCPComponent() { StopEvents(); }

void TqirTCPComponent::StopEvents() {
  BeginDestroy();
  // The gate closes before queued drains are withdrawn, so a drain that slips past the cancel
  // still fails at Enter and does not touch the component.
  gate_->Close();
  plat::MainThreadQueue::main().cancel(gate_.get());
  notify_[kDisconnect].DeleteAll(true);  // pending disconnects release their connections
  for (auto& l : notify_) l.Clear();
  heldMessages_.Clear();
  heldBinaries_.Clear();
}

void TqirTCPComponent::SetOnConnect(TqirTCPConnectEvent h) {
  std::lock_guard l(handlersMu_);
  onConnect_ = std::move(h);
}
void TqirTCPComponent::SetOnDisconnect(TqirTCPDisconnectEvent h) {
  std::lock_guard l(handlersMu_);
  onDisconnect_ = std::move(h);
}
void TqirTCPComponent::SetOnMessage(TqirTCPMessageEvent h) {
  std::lock_guard l(handlersMu_);
  onMessage_ = std::move(h);
}
void TqirTCPComponent::SetOnBinary(TqirTCPBinaryEvent h) {
  std::lock_guard l(handlersMu_);
  onBinary_ = std::move(h);
}
void TqirTCPComponent::SetOnException(TqirTCPExceptionEvent h) {
  std::lock_guard l(handlersMu_);
  onException_ = std::move(h);
}

// ---- handlers ----

void TqirTCPComponent::DoEventConnect(const TqirTCPConnectionPtr& c) {
  if (auto h = Copy(handlersMu_, onConnect_)) h(c);
}

void TqirTCPComponent::DoEventDisconnect(const TqirTCPConnectionPtr& c) {
  if (auto h = Copy(handlersMu_, onDisconnect_)) h(c);
}

void TqirTCPComponent::DoEventMessage(const TqirTCPConnectionPtr& c, const std::string& text) {
  auto h = Copy(handlersMu_, onMessage_);
  // Without a handler the message is dropped, not held, even while QueueMessages is on.
  if (!h) return;
  if (QueueMessages()) {
    heldMessages_.AddText(c, text);
    return;
  }
  h(c, text);
}

void TqirTCPComponent::DoEventBinary(const TqirTCPConnectionPtr& c, plat::MemoryStream& data) {
  auto h = Copy(handlersMu_, onBinary_);
  if (!h) return;
  if (QueueMessages()) {
    heldBinaries_.AddStream(c, data);
    return;
  }
  h(c, data);
}

void TqirTCPComponent::DoEventException(const TqirTCPConnectionPtr& c, const std::string& text, std::exception_ptr e) {
  auto h = Copy(handlersMu_, onException_);
  if (!h) return;
  // Stays false unless e carries a std::exception with a non-empty message. Otherwise the handler
  // gets a runtime_error made from text, so an exception with an empty what() and the text "socket
  // reset" arrives as "socket reset".
  bool usable = false;
  WithException(e, [&](const std::exception& ex) { usable = ex.what() && *ex.what(); });
  if (!usable) e = std::make_exception_ptr(std::runtime_error(text));
  WithException(e, [&](const std::exception& ex) { h(c, ex); });
}

// ---- notifications ----

void TqirTCPComponent::Dispatch(Kind k) {
  // The lambda owns a share of the gate, so Enter can be called even after the component is gone;
  // this is used only once Enter has succeeded.
  auto gate = gate_;
  auto drain = [this, gate, k] {
    if (!gate->Enter()) return;
    // Handlers may throw out of Drain, and the gate must be left on that path too.
    struct Leave {
      TqirCallGate& g;
      ~Leave() { g.Leave(); }
    } leave{*gate};
    Drain(k);
  };
  try {
    if (NotifyEvents() == TwsNotifyEvent::neSynchronous)
      SynchronizeMethod(drain, gate.get());
    else
      QueueMethod(drain, gate.get());
  } catch (const plat::QueueCancelled&) {
    // the component is going away; its pending events go with it
  }
}

void TqirTCPComponent::Drain(Kind k) {
  if (IsDestroying()) return;
  TqirTCPObjectList::Locked list(notify_[k]);
  // A handler can cause a nested drain of its own kind. Returning here keeps the order, since the
  // outer loop checks the list again and picks up whatever was added.
  if (draining_[k]) return;  // a drain of this kind runs further up this thread
  draining_[k] = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{draining_[k]};
  // A throwing handler ends this loop with later items still in the list. They are not lost when
  // further events were reported, because each report posted its own drain.
  while (!list->empty() && !IsDestroying()) {
    auto item = list->front();
    list->erase(list->begin());  // removed first: a raising handler does not see it again
    switch (k) {
      case kConnect:
        DoEventConnect(item->Connection);
        break;
      case kDisconnect:
        try {
          DoEventDisconnect(item->Connection);
        } catch (...) {
          FreeAfterDisconnect(item->Connection);
          throw;
        }
        FreeAfterDisconnect(item->Connection);
        break;
      case kMessage:
        DoEventMessage(item->Connection, item->Text);
        break;
      case kBinary:
        DoEventBinary(item->Connection, item->Stream);
        break;
      case kException:
        DoEventException(item->Connection, item->Text, item->RawException);
        break;
      case kKinds:
        break;
    }
  }
}

// Also runs while a handler's exception is being passed on, so a failure here is swallowed and
// does not replace that exception.
void TqirTCPComponent::FreeAfterDisconnect(const TqirTCPConnectionPtr& c) noexcept {
  try {
    DoFreeConnection(c);
  } catch (...) {
  }
}

void TqirTCPComponent::DoNotifyConnect(const TqirTCPConnectionPtr& c) {
  if (IsDestroying() || !c) return;
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) return DoEventConnect(c);
  // Stored before the drain is posted; the other way round the drain could run first, find nothing
  // and leave the event waiting.
  notify_[kConnect].AddConnection(c);
  Dispatch(kConnect);
}

void TqirTCPComponent::DoNotifyDisconnect(const TqirTCPConnectionPtr& c) {
  if (IsDestroying() || !c) return;
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) {
    try {
      DoEventDisconnect(c);
    } catch (...) {
      FreeAfterDisconnect(c);
      throw;
    }
    FreeAfterDisconnect(c);
    return;
  }
  notify_[kDisconnect].AddConnection(c);
  Dispatch(kDisconnect);
}

void TqirTCPComponent::DoNotifyMessage(const TqirTCPConnectionPtr& c) {
  if (IsDestroying() || !c) return;
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) return DoEventMessage(c, c->MsgReceived());
  // The text is stored with the event because the connection's MsgReceived may be overwritten by
  // the next message before the drain runs.
  notify_[kMessage].AddText(c, c->MsgReceived());
  Dispatch(kMessage);
}

void TqirTCPComponent::DoNotifyBinary(const TqirTCPConnectionPtr& c) {
  if (IsDestroying() || !c) return;
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) return DoEventBinary(c, c->MsgBinaryReceived());
  notify_[kBinary].AddStream(c, c->MsgBinaryReceived());
  Dispatch(kBinary);
}

void TqirTCPComponent::DoNotifyException(const TqirTCPConnectionPtr& c) {
  if (IsDestroying() || !c) return;
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) return DoEventException(c, c->MsgException(), c->RawException());
  notify_[kException].AddException(c, c->MsgException(), c->RawException());
  Dispatch(kException);
}

void TqirTCPComponent::DoException(const TqirTCPConnectionPtr& c, const std::string& text,
                                   std::exception_ptr e) noexcept {
  try {
    if (IsDestroying() || !c) return;
    if (Copy(handlersMu_, onException_)) {
      c->SetMsgException(text);
      c->SetRawException(e);
      try {
        DoNotifyException(c);
      } catch (...) {
      }
    }
    // Reached even if the handler threw or none is set. With neAsynchronous the drop comes right
    // after queueing, so it can precede the handler.
    c->DropConnection();
  } catch (...) {
  }
}

// ---- held messages ----

void TqirTCPComponent::SetQueueMessages(bool value) {
  // Ignored while held messages are being delivered. If a handler could switch holding on again,
  // DoEventMessage would put each item back into the list being emptied and the loop would not
  // end.
  if (queueProcessing_) return;
  queueMessages_ = value;
  if (!value) DoProcessQueue();
}

void TqirTCPComponent::DoProcessQueue() {
  queueProcessing_ = true;
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag = false; }
  } reset{queueProcessing_};
  {
    TqirTCPObjectList::Locked list(heldMessages_);
    while (!list->empty()) {
      auto item = list->front();
      list->erase(list->begin());
      // Goes through DoEventMessage again, so the handler set now is used, not the one set when
      // the message was held.
      DoEventMessage(item->Connection, item->Text);
    }
  }
  TqirTCPObjectList::Locked list(heldBinaries_);
  while (!list->empty()) {
    auto item = list->front();
    list->erase(list->begin());
    DoEventBinary(item->Connection, item->Stream);
  }
}

void TqirTCPComponent::DoQueueClear() {
  heldMessages_.Clear();
  heldBinaries_.Clear();
}

}  // namespace qir
