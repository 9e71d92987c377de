/*
 * Reads CLOCK_MONOTONIC and folds seconds and nanoseconds into whole milliseconds, dropping the
 * remainder.
 */
#include "platform/runtime/Clock.h"

#include <time.h>

namespace plat {

uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace plat
