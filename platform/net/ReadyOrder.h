// Connection threads on one processor taking turns in the order their
// sockets became readable. Left to the fair scheduler, dozens of runnable
// connection threads on one processor run in the order of the CPU time each
// was charged last, and whoever was charged for an interrupt waits a
// multiple of it: a few answers take many times the average. Here a waiting
// thread sleeps on a word of its own; the sockets are watched by one epoll
// instance, and the thread that holds the turn, when it comes to wait, wakes
// the owner of the next readable socket and hands it the turn. Sockets
// become readable, and are served, in the order of the kernel's ready list,
// and only a thread or two is runnable at once.
//
// A thread that holds the turn and blocks elsewhere (a handler waiting for
// another connection, a full send buffer) would hold up the others: a
// watcher hands the turn on when its holder has neither waited nor handed
// it on for kStallLimit while others are parked.
//
// Only server connection threads on plain sockets take part, and only when
// the process may run on one processor: with more, the scheduler spreads
// runnable threads over them and one turn would keep all but one idle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace plat {

class ReadyOrder {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kStallLimit = std::chrono::microseconds(1000);

  // One socket's place; a member of its connection.
  class Waiter {
   public:
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    bool enrolled() const noexcept { return fd_ >= 0; }

   private:
    friend class ReadyOrder;
    friend struct ReadyOrderState;
    std::atomic<std::uint32_t> state_{0};
    int fd_ = -1;
    std::uint32_t generation_ = 0;
    std::uint64_t turn_ = 0;  // the turn it was given
    Waiter* prev_ = nullptr;  // among the parked
    Waiter* next_ = nullptr;
    bool parked_ = false;
  };

  struct Stats {
    std::atomic<std::uint64_t> handed{0};   // turns handed to another thread
    std::atomic<std::uint64_t> kept{0};     // the next readable socket was the holder's own
    std::atomic<std::uint64_t> stalled{0};  // turns taken from a holder that did not come back
    std::atomic<int> waiting{0};            // threads asleep in wait() now, parked or watching
  };
  static Stats& stats() noexcept;

  // True on a server connection thread of a process that may run on one
  // processor only.
  static bool applies() noexcept;

  // The process may run on one processor only.
  static bool on_one_processor() noexcept;
  // On one processor: the epoll instance and the watcher thread, made now
  // rather than when a connection first waits (a server's start calls it).
  static void prepare() noexcept;

  // Watches fd for input (edge triggered): after enrol, the caller looks
  // for input itself before its first wait. False when the epoll instance
  // refused it; the caller then waits on its own.
  static bool enrol(Waiter& w, int fd) noexcept;
  // Before fd closes.
  static void withdraw(Waiter& w) noexcept;
  // Sleeps until w's socket may have input (true; a look may still find it
  // empty) or until deadline passes (false). The caller has just found the
  // socket empty.
  static bool wait(Waiter& w, bool limited, Clock::time_point deadline);
  // The calling thread is about to block on something other than its
  // socket (another connection's answer, say): a turn it holds goes on now
  // rather than after kStallLimit.
  static void step_aside() noexcept;

  // Held by a server's connection thread while it serves a connection.
  class Serving {
   public:
    Serving() noexcept;
    ~Serving();
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
  };

  // Tests: the processor count applies() sees instead of the CPU set's
  // (0: the CPU set's), and the stall limit (zero: kStallLimit).
  static void configure_for_test(int processors, Clock::duration stall_limit) noexcept;
};

}  // namespace plat
