#include "websockets/core/base/qirBase_Timer.h"

#include "platform/runtime/MainThreadQueue.h"
#include "websockets/core/protocol/qirBase_Classes.h"
#include "websockets/core/protocol/qirBase_Helpers.h"

namespace qir {

TqirTimer::TqirTimer() : gate_(std::make_shared<TqirCallGate>()) {}

TqirTimer::~TqirTimer() {
  gate_->Close();
  TerminateAndWait();
  plat::MainThreadQueue::main().cancel(gate_.get());  // drop deliveries not yet run
}

void TqirTimer::SetEnabled(bool value) {
  enabled_ = value;
  if (value)
    Start();
  else
    Stop();
}

void TqirTimer::SetInterval(int ms) {
  interval_ = ms;
  Wake();
}

bool TqirTimer::IsExecuting() const { return gate_->Busy(); }

void TqirTimer::SetOnTimer(TimerEvent handler) {
  std::lock_guard l(handlersMu_);
  onTimer_ = std::move(handler);
}

void TqirTimer::SetOnException(TqirTimerOnException handler) {
  std::lock_guard l(handlersMu_);
  onException_ = std::move(handler);
}

void TqirTimer::Terminate() {
  TqirIdThread::Terminate();
  gate_->Notify();  // wakes a synchronous delivery that waits for the main thread
}

void TqirTimer::Run() {
  const uint64_t wake = WakeGeneration();  // before reading Interval: no lost change
  const int interval = Interval();
  if (interval <= 0) {
    WaitForWake(wake);
    return;
  }
  const long long steps = (static_cast<long long>(interval) + 99) / 100;
  if (!WaitStep(std::chrono::milliseconds(steps * 100))) return;  // disabled or terminated
  Fire();
}

void TqirTimer::Fire() {
  switch (NotifyEvents()) {
    case TwsNotifyEvent::neNoSync:
      if (gate_->Enter()) {
        DoTimer();
        gate_->Leave();
      }
      break;
    case TwsNotifyEvent::neAsynchronous: {
      auto gate = gate_;
      QueueMethod(
          [gate, this] {
            if (!gate->Enter()) return;
            DoTimer();
            gate->Leave();
          },
          gate.get());
      break;
    }
    case TwsNotifyEvent::neSynchronous: {
      auto gate = gate_;
      auto done = std::make_shared<bool>(false);
      QueueMethod(
          [gate, done, this] {
            if (gate->Enter()) {
              DoTimer();
              gate->Leave();
            }
            std::lock_guard l(gate->mu);
            *done = true;
            gate->cv.notify_all();
          },
          gate.get());
      std::unique_lock l(gate->mu);
      gate->cv.wait(l, [&] { return *done || Terminated(); });
      break;
    }
  }
}

void TqirTimer::DoTimer() {
  TimerEvent onTimer;
  TqirTimerOnException onException;
  {
    std::lock_guard l(handlersMu_);
    onTimer = onTimer_;
    onException = onException_;
  }
  if (!onTimer) return;
  try {
    onTimer(this);
  } catch (...) {
    // The handler may have freed this timer: use only the copied handler.
    if (onException) {
      try {
        WithException(std::current_exception(), [&](const std::exception& e) { onException(this, e); });
      } catch (...) {
      }
    }
  }
}

void TqirTimer::DoException(std::exception_ptr e) noexcept {
  TqirTimerOnException onException;
  {
    std::lock_guard l(handlersMu_);
    onException = onException_;
  }
  if (!onException || !gate_->Enter()) return;
  try {
    WithException(e, [&](const std::exception& ex) { onException(this, ex); });
  } catch (...) {
  }
  gate_->Leave();
}

void TqirTimer::DoRunException(std::exception_ptr e) noexcept { DoException(e); }

void FreeTimer(std::unique_ptr<TqirTimer>& aTimer) {
  if (!aTimer) return;
  TqirTimer* t = aTimer.get();
  // Inside one of its own handlers (on its thread or on the main thread) the
  // caller cannot wait for the timer: the timer's thread frees it. Any other
  // caller waits until a running handler has returned.
  if (t->IsCurrentThread() || t->gate_->BusyOnCurrentThread()) {
    if (t->SetFreeOnTerminate()) {
      t->Terminate();
      aTimer.release();  // the timer's thread deletes it when it ends
      return;
    }
  }
  aTimer.reset();
}

}  // namespace qir
