// Constants and helpers shared by Connection's source files; not its interface.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace plat::connection_detail {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16384;
// Bytes one engine step reads at most (a 64 KiB frame and its header in one).
constexpr std::size_t kDrivenReadBound = 16 * kReadChunk;
// Bytes one waiting read of a connection's own thread takes at most.
constexpr std::size_t kWaitingReadBound = 4 * kReadChunk;
// A graceful close waits this long at most for the peer's end, and drops
// at most this many of its bytes meanwhile.
constexpr int kLingerMs = 2000;
constexpr std::size_t kLingerBytes = std::size_t{4} << 20;

// Set by the TLS socket BIO: its last receive on this thread got fewer
// bytes than it asked for, so the socket had no more then.
inline thread_local bool tls_socket_read_short = false;

// Milliseconds left until `deadline`, for poll: -1 when there is no deadline.
inline int remaining_ms(bool limited, Clock::time_point deadline) {
  if (!limited) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace plat::connection_detail
