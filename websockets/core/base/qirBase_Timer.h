// TqirTimer: a timer that is a thread of its own, counting in 100 ms steps.
//
//   auto t = std::make_unique<TqirTimer>();
//   t->SetDebugName("HeartBeat");
//   t->SetOnTimer([this](TqirTimer*) { Beat(); });
//   t->SetInterval(300000);
//   t->SetEnabled(true);          // counting starts here
//   ...
//   t->SetEnabled(false);         // stops firing; SetEnabled(true) restarts
//   FreeTimer(t);                 // also allowed from inside OnTimer
//
// A cycle waits ceil(Interval/100) x 100 ms on a condition variable and then
// fires once: on the timer's thread (neNoSync), handed to the main thread
// (neAsynchronous), or on the main thread while the timer waits (neSynchronous).
// An Interval of 0 or less never fires. Disabling or terminating interrupts a
// waiting cycle at once, without firing. Handler exceptions go to OnException
// and never end the timer.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "websockets/core/protocol/qirBase_Classes.h"
#include "websockets/core/base/qirBase_Thread.h"
#include "websockets/core/protocol/qirWebSocket_Types.h"

namespace qir {

class TqirTimer : public TqirIdThread {
 public:
  using TimerEvent = std::function<void(TqirTimer* Sender)>;

  TqirTimer();
  ~TqirTimer() override;

  bool Enabled() const { return enabled_.load(); }
  // true: start counting (or resume); false: stop firing, the thread stays.
  void SetEnabled(bool value);

  int Interval() const { return interval_.load(); }
  // Milliseconds; a change applies from the next cycle (a timer idling on an
  // Interval <= 0 picks it up at once).
  void SetInterval(int ms);

  TwsNotifyEvent NotifyEvents() const { return notify_.load(); }
  void SetNotifyEvents(TwsNotifyEvent value) { notify_.store(value); }

  // True while a handler of this timer runs (on any thread).
  bool IsExecuting() const override;

  // Handlers; may be replaced while the timer runs.
  void SetOnTimer(TimerEvent handler);
  void SetOnException(TqirTimerOnException handler);

  void Terminate() override;

 protected:
  void Run() override;
  void DoRunException(std::exception_ptr e) noexcept override;
  // Calls OnTimer; a handler exception goes to DoException.
  virtual void DoTimer();
  // Calls OnException; its own exceptions are swallowed.
  virtual void DoException(std::exception_ptr e) noexcept;

 private:
  friend void FreeTimer(std::unique_ptr<TqirTimer>& aTimer);
  void Fire();

  std::shared_ptr<TqirCallGate> gate_;
  std::mutex handlersMu_;
  TimerEvent onTimer_;
  TqirTimerOnException onException_;
  std::atomic<bool> enabled_{false};
  std::atomic<int> interval_{60000};
  std::atomic<TwsNotifyEvent> notify_{TwsNotifyEvent::neNoSync};
};

// Stops and frees a timer and clears the reference; nothing for an empty one.
// From the timer's own thread, or from inside one of its handlers running on
// the main thread, it terminates the timer and returns at once; the timer's
// thread then frees the object when it ends. From anywhere else it waits
// until a running handler has returned and the timer's thread has ended, so
// nothing of the timer runs once it returns.
void FreeTimer(std::unique_ptr<TqirTimer>& aTimer);

}  // namespace qir
