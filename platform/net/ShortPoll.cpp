#include "platform/net/ShortPoll.h"

#include "platform/net/IoEngine.h"

namespace plat {

namespace {

constexpr auto kProcessorsReread = std::chrono::milliseconds(100);

std::atomic<int> pollers{0};
std::atomic<int> processors{0};
std::atomic<std::int64_t> processors_due{0};  // steady clock, ns; when to read the count again

}  // namespace

int short_poll::processors_now() noexcept {
  const std::int64_t now = short_poll::Clock::now().time_since_epoch().count();
  std::int64_t due = processors_due.load(std::memory_order_relaxed);
  // One thread reads the CPU set again; the others go on with the count it last read.
  if (now >= due && processors_due.compare_exchange_strong(
                        due, now + std::chrono::duration_cast<short_poll::Clock::duration>(kProcessorsReread).count(),
                        std::memory_order_relaxed))
    processors.store(usable_processors(), std::memory_order_relaxed);
  return processors.load(std::memory_order_relaxed);
}

namespace {

// Half the processors may poll at once; none on one processor.
int poll_limit(int processors) noexcept { return processors < 2 ? 0 : processors / 2; }

}  // namespace

ReceivePoll::Stats& ReceivePoll::stats() noexcept {
  static Stats s;
  return s;
}

int ReceivePoll::bound() noexcept { return poll_limit(short_poll::processors_now()); }

bool ReceivePoll::enter() noexcept {
  const int processors_now = short_poll::processors_now();
  const int limit = poll_limit(processors_now);
  int now = pollers.load(std::memory_order_relaxed);
  do {
    if (now >= limit || serving_.load(std::memory_order_relaxed) > processors_now) {
      stats().refused.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  } while (!pollers.compare_exchange_weak(now, now + 1, std::memory_order_acquire, std::memory_order_relaxed));
  std::atomic<int>& peak = stats().peak;
  for (int p = peak.load(std::memory_order_relaxed); p < now + 1 && !peak.compare_exchange_weak(p, now + 1);) {
  }
  return true;
}

void ReceivePoll::leave() noexcept { pollers.fetch_sub(1, std::memory_order_release); }

}  // namespace plat
