/*
 * Turns the first SIGTERM or SIGINT, or a direct request(), into one latched stop flag. A detached
 * thread takes the signals with sigwait and calls request(), which sets the flag, wakes the
 * waiters and runs the hook; all of them share one mutex-guarded State. Nothing clears the flag,
 * so later waits return at once.
 */
#include "platform/runtime/StopSignal.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace plat {
namespace {

struct State {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  bool installed = false;
  std::function<void()> hook;
};

State& state() {
  static State* s = new State;  // never destroyed: the signal thread outlives main
  return *s;
}

}  // namespace

void StopSignal::install() {
  auto& s = state();
  {
    std::lock_guard lk(s.m);
    if (s.installed) return;
    s.installed = true;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    pthread_setname_np(pthread_self(), "signals");
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) request();
    }
  }).detach();
}

void StopSignal::request() {
  auto& s = state();
  // Copied under the lock and called after it is released, so the hook may call requested() or
  // on_stop() without deadlock.
  std::function<void()> hook;
  {
    std::lock_guard lk(s.m);
    if (s.stop) return;
    s.stop = true;
    hook = s.hook;
  }
  s.cv.notify_all();
  if (hook) {
    try {
      hook();
    } catch (...) {
    }
  }
}

bool StopSignal::requested() {
  auto& s = state();
  std::lock_guard lk(s.m);
  return s.stop;
}

bool StopSignal::wait_for(std::chrono::milliseconds timeout) {
  auto& s = state();
  std::unique_lock lk(s.m);
  return s.cv.wait_for(lk, timeout, [&] { return s.stop; });
}

void StopSignal::on_stop(std::function<void()> fn) {
  auto& s = state();
  std::lock_guard lk(s.m);
  s.hook = std::move(fn);
}

}  // namespace plat
