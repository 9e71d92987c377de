// SIGTERM/SIGINT as a stop request that a supervising loop waits for.
// install() blocks both signals in the calling thread (call it before any
// other thread starts, so every thread inherits the mask) and starts one
// thread that receives them with sigwait. Child processes must reset the
// mask (the process spawner does).
#pragma once

#include <chrono>
#include <functional>

namespace plat {

class StopSignal {
 public:
  static void install();
  // Waits up to timeout for a stop request; true when one has arrived.
  static bool wait_for(std::chrono::milliseconds timeout);
  static bool requested();
  // Asks for a stop as a signal would (tests, service stop requests).
  static void request();
  // Called on the signal thread once, at the first stop request.
  static void on_stop(std::function<void()> fn);
};

}  // namespace plat
