/*
 * Runs a worker thread that calls the virtual Run() in a loop. Flags and counters change under mu_
 * and each change notifies cv_, on which both the idle loop and the waits inside Run() sleep. Stop
 * parks the loop, while Terminate ends it for good. Destruction joins the thread first, except on
 * the thread itself.
 */
#include "websockets/core/base/qirBase_Thread.h"

#include <pthread.h>

namespace qir {

TqirIdThread::TqirIdThread() = default;

TqirIdThread::~TqirIdThread() { TerminateAndWait(); }

void TqirIdThread::Start() {
  std::lock_guard l(mu_);
  if (terminated_) return;
  stopped_ = false;
  if (!thread_.joinable() && !ended_) thread_ = std::thread([this] { Body(); });
  cv_.notify_all();
}

void TqirIdThread::Stop() {
  std::lock_guard l(mu_);
  stopped_ = true;
  ++stopGen_;
  cv_.notify_all();
}

void TqirIdThread::Terminate() {
  std::lock_guard l(mu_);
  terminated_ = true;
  cv_.notify_all();
}

void TqirIdThread::TerminateAndWait() {
  Terminate();
  std::thread t;
  {
    std::lock_guard l(mu_);
    // A thread can't join itself, and a second caller finds thread_ already moved out. The join
    // happens without mu_, which Body() needs in order to finish.
    if (!thread_.joinable() || IsCurrentThread()) return;
    t = std::move(thread_);
  }
  t.join();
}

bool TqirIdThread::IsCurrentThread() const { return threadId_.load() == std::this_thread::get_id(); }

void TqirIdThread::SetDebugName(const std::string& name) {
  std::lock_guard l(mu_);
  debugName_ = name;
}

std::string TqirIdThread::DebugName() const {
  std::lock_guard l(mu_);
  return debugName_;
}

bool TqirIdThread::SetFreeOnTerminate() {
  std::lock_guard l(mu_);
  if (ended_ || !thread_.joinable()) return false;
  freeOnTerminate_ = true;
  return true;
}

bool TqirIdThread::WaitStep(std::chrono::milliseconds d) {
  uint64_t gen = stopGen_.load();
  std::unique_lock l(mu_);
  // Comparing stopGen_ catches a Stop() followed at once by Start(), when stopped_ is false again.
  // wakeGen_ is not tested, so Wake() doesn't shorten the step.
  return !cv_.wait_for(l, d, [&] { return terminated_ || stopped_ || stopGen_ != gen; });
}

void TqirIdThread::WaitForWake(uint64_t since) {
  uint64_t gen = stopGen_.load();
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return terminated_ || stopped_ || stopGen_ != gen || wakeGen_ != since; });
}

uint64_t TqirIdThread::WakeGeneration() const {
  std::lock_guard l(mu_);
  return wakeGen_;
}

void TqirIdThread::Wake() {
  std::lock_guard l(mu_);
  ++wakeGen_;
  cv_.notify_all();
}

void TqirIdThread::Body() {
  threadId_ = std::this_thread::get_id();
  try {
    std::string name = DebugName();
    if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  } catch (...) {
    // a thread without a name works the same
  }
  for (;;) {
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return terminated_ || !stopped_; });
      if (terminated_) break;
    }
    try {
      Run();
    } catch (...) {
      DoRunException(std::current_exception());
    }
  }
  bool selfFree;
  {
    std::lock_guard l(mu_);
    ended_ = true;
    selfFree = freeOnTerminate_;
    // Destroying a joinable std::thread calls std::terminate, so it is detached before the delete,
    // which itself waits until mu_ is released.
    if (selfFree) thread_.detach();
  }
  if (selfFree) delete this;
}

}  // namespace qir
