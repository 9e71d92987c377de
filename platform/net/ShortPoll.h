// A short poll before a thread sleeps. Waking a sleeping thread, above all
// on a virtual machine whose idle processors halt, takes longer than a peer
// that answers at once: a thread whose waits tend to end that quickly looks
// for its next input a few times over a bounded budget before it sleeps.
// The engine's threads poll their port; a connection's own thread polls its
// socket (ReceivePoll).
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace plat::short_poll {

using Clock = std::chrono::steady_clock;

constexpr auto kMaxPoll = std::chrono::microseconds(100);
constexpr auto kMinPoll = std::chrono::microseconds(10);
// Between two looks: a few system calls per wait, not one after the other.
constexpr auto kPollGap = std::chrono::microseconds(2);
// A blocking wait that returned within this long found its input there and
// never slept: it tells nothing about how soon input follows a wait.
constexpr auto kFoundAtOnce = std::chrono::microseconds(5);

// The processors this process may run on (its CPU set), read again at most
// every 100 ms.
int processors_now() noexcept;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// One waiter's budget. It doubles after a sleep that a longer poll would
// have spared and halves after one longer than the cap, down to none, so a
// quiet waiter sleeps at once.
class PollBudget {
 public:
  Clock::duration get() const noexcept { return budget_; }
  // The waiter slept d (after its poll, if any) until its input came or
  // its wait ended otherwise.
  void slept(Clock::duration d) noexcept {
    if (d <= kMaxPoll)
      budget_ = std::clamp<Clock::duration>(budget_ * 2, kMinPoll, kMaxPoll);
    else
      budget_ = budget_ / 2 < kMinPoll ? Clock::duration::zero() : budget_ / 2;
  }

 private:
  Clock::duration budget_{};
};

// Calls look() every kPollGap, pausing between, until it answers true
// (true) or `until` passes (false).
template <class Look>
bool poll_until(Clock::time_point until, Look&& look) {
  for (auto t = Clock::now(); t < until; t = Clock::now()) {
    for (const auto next = std::min(until, t + kPollGap); Clock::now() < next;) cpu_relax();
    if (look()) return true;
  }
  return false;
}

}  // namespace plat::short_poll

namespace plat {

// Connection threads polling their socket before a blocking receive. Over
// the process at most half the usable processors poll at once (none on one
// processor, where a poll only holds off the peer); a thread that finds
// the bound full blocks at once. Nobody polls while more server connection
// threads serve a connection than there are usable processors: their
// processors never idle then, and a poller would only keep a thread with
// work waiting. The processor count is read again at most every 100 ms.
class ReceivePoll {
 public:
  struct Stats {
    std::atomic<std::uint64_t> polls{0};    // waits that polled
    std::atomic<std::uint64_t> caught{0};   // of them, ended by the poll
    std::atomic<std::uint64_t> refused{0};  // waits that found the bound full
    std::atomic<int> peak{0};               // most threads polling at once
  };
  static Stats& stats() noexcept;
  // Threads that may poll at once now.
  static int bound() noexcept;

  // Held by a server's connection thread while it serves a connection.
  class Serving {
   public:
    Serving() noexcept { serving_.fetch_add(1, std::memory_order_relaxed); }
    ~Serving() { serving_.fetch_sub(1, std::memory_order_relaxed); }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
  };

  // A place among the pollers while it lives, when one is free.
  class Slot {
   public:
    Slot() noexcept : held_(enter()) {}
    ~Slot() {
      if (held_) leave();
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    explicit operator bool() const noexcept { return held_; }

   private:
    bool held_;
  };

  // A wait that may poll: when `budget` allows and a slot is free, looks
  // once, then polls with look() until the budget or `cap` runs out. True
  // when look() found the input; false: block (and tell the budget how long
  // that took).
  template <class Look>
  static bool wait_briefly(const short_poll::PollBudget& budget, short_poll::Clock::time_point cap, Look&& look) {
    const auto b = budget.get();
    if (b <= short_poll::Clock::duration::zero()) return false;
    // Without a slot the wait blocks at once: one call, as without a poll.
    Slot slot;
    if (!slot) return false;
    if (look()) return true;
    Stats& s = stats();
    s.polls.fetch_add(1, std::memory_order_relaxed);
    // Connection threads may outnumber the processors: before each look the
    // poller yields, so a thread with work waiting for this processor runs
    // first.
    const auto yield_then_look = [&] {
      ::sched_yield();
      return look();
    };
    if (!short_poll::poll_until(std::min(cap, short_poll::Clock::now() + b), yield_then_look)) return false;
    s.caught.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

 private:
  static bool enter() noexcept;
  static void leave() noexcept;
  static inline std::atomic<int> serving_{0};
};

}  // namespace plat
