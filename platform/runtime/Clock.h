// Monotonic milliseconds for time-outs. Never goes back and is unaffected by
// changes of the wall clock; the origin is unspecified (boot time on Linux).
#pragma once

#include <cstdint>

namespace plat {

uint64_t monotonic_ms();

}  // namespace plat
