#include "platform/net/Intercept.h"

#include <thread>

namespace plat {

void ThrottleIntercept::pace(std::size_t n) {
    if (bps_ == 0 || n == 0) return;
    std::chrono::steady_clock::time_point due;
    {
        std::lock_guard lock(mutex_);
        bits_ += std::uint64_t(n) * 8;
        due = start_ + std::chrono::microseconds(bits_ * 1000000 / bps_);
    }
    std::this_thread::sleep_until(due);
}

}  // namespace plat
