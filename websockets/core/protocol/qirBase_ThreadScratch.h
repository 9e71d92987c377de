// A per-thread object reused from call to call; a call made while this
// thread's object is in use (a write from within a write) gets one of its own.
#pragma once

namespace qir {

template <class T>
class TqirThreadScratch {
 public:
  TqirThreadScratch() : held_(!Busy()) {
    if (held_) Busy() = true;
  }
  ~TqirThreadScratch() {
    if (held_) Busy() = false;
  }
  TqirThreadScratch(const TqirThreadScratch&) = delete;
  TqirThreadScratch& operator=(const TqirThreadScratch&) = delete;

  T& Get() { return held_ ? Shared() : own_; }

 private:
  static T& Shared() {
    thread_local T shared;
    return shared;
  }
  static bool& Busy() {
    thread_local bool busy = false;
    return busy;
  }
  bool held_;
  T own_;
};

}  // namespace qir
