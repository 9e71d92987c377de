/*
 * Puts the calling thread to sleep for a block's transfer time: 1250 bytes at 1000000 bits/s wait
 * 10 ms.
 */
#include "platform/net/Intercept.h"

#include <chrono>
#include <thread>

namespace plat {

void ThrottleIntercept::pace(std::size_t n) {
  if (bps_ == 0 || n == 0) return;
  std::this_thread::sleep_for(std::chrono::microseconds(std::uint64_t(n) * 8 * 1000000 / bps_));
}

}  // namespace plat
