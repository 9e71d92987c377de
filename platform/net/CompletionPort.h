// Completion-port semantics on epoll: any number of threads wait on one
// port and each wait hands out one completion, either a descriptor's
// readiness or an item posted to the port.
//
// Descriptors are armed one-shot: a readiness is handed to exactly one
// waiting thread and the descriptor stays silent until it is armed again, so
// one connection has at most one outstanding "receive" at a time. Or they
// are watched edge-triggered (add with one_shot false): each new readiness
// is handed out once, without arming again, and the owner keeps its own
// handling of one descriptor to one thread at a time. Posted
// items (post) wake one waiter through an edge-triggered eventfd (what a
// waiter cannot take wakes the next); a stop key is taken alone and ends
// the waiter that takes it.
//
//   plat::CompletionPort port;
//   port.add(fd, key, EPOLLIN);            // armed once
//   plat::Completion c;
//   while (port.get(c, -1) && c.key != plat::CompletionPort::kStopKey) { ...; port.rearm(fd, key, EPOLLIN); }
#pragma once

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <mutex>
#include <vector>

struct epoll_event;

namespace plat {

struct Completion {
  std::uint64_t key = 0;
  std::uint32_t events = 0;  // EPOLL* bits of a readiness; 0 for a posted item
  bool posted = false;
};

// A cache line of its own: its waiter count changes twice per wait.
class alignas(64) CompletionPort {
 public:
  static constexpr std::uint64_t kStopKey = 0xF0F0F0F0;

  CompletionPort();  // throws SocketError
  ~CompletionPort();
  CompletionPort(const CompletionPort&) = delete;
  CompletionPort& operator=(const CompletionPort&) = delete;

  // Watches fd for `events` (EPOLLIN, EPOLLOUT, ...), one-shot; events 0
  // registers it disarmed. one_shot false: edge-triggered, never disarmed.
  // Throws SocketError.
  void add(int fd, std::uint64_t key, std::uint32_t events, bool one_shot = true);
  // Arms fd again for `events`, one-shot. Throws SocketError.
  void rearm(int fd, std::uint64_t key, std::uint32_t events);
  // Level-triggered, for a descriptor several ports watch (a listener): a
  // readiness wakes one of the ports that wait for it, not all of them.
  void add_shared(int fd, std::uint64_t key, std::uint32_t events);
  // Stops watching fd (before it is closed). Never throws.
  void remove(int fd) noexcept;
  // Queues an item for one waiter.
  void post(std::uint64_t key);
  // Queues completions taken by get_many (their events kept) for other
  // waiters, one system call for all of them.
  void hand_off(const Completion* items, int n);
  // Threads waiting in get / get_many now.
  int waiters() const noexcept { return waiters_.load(std::memory_order_relaxed); }
  // Waits up to timeout_ms (< 0: no limit) for one completion; false on
  // time-out.
  bool get(Completion& out, int timeout_ms);
  // Up to `max` completions at once; 0 on time-out.
  int get_many(Completion* out, int max, int timeout_ms);

 private:
  // Up to max posted items (one while other threads wait idle, so that
  // they share them); what stays queued wakes another waiter.
  int take_posted(Completion* out, int max);
  void signal();
  int wait(epoll_event* evs, int max, int timeout_ms);

  int epoll_fd_ = -1;
  int event_fd_ = -1;
  std::atomic<int> waiters_{0};
  std::mutex posted_mutex_;
  // Queued items from posted_head_ on; the storage is kept and reused once
  // the queue runs empty, so a post allocates nothing in the steady state.
  std::vector<Completion> posted_;
  std::size_t posted_head_ = 0;
};

}  // namespace plat
