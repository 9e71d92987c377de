#include "platform/net/ReadyOrder.h"

#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/ShortPoll.h"

namespace plat {

namespace {

using Clock = ReadyOrder::Clock;

enum : std::uint32_t {
  kRunning = 0,  // not waiting
  kParked = 1,   // waiting for its socket
  kHanded = 2,   // its socket is readable, and it holds the turn
  kLead = 3,     // it holds the turn and watches every socket
  kPending = 4,  // its socket became readable while it was not waiting
};

constexpr int kBatch = 64;
// The doorbell's key: no socket's (a socket's generation is never zero).
constexpr std::uint64_t kDoorbell = 0xffffffffu;

thread_local bool t_serving = false;
thread_local std::uint64_t t_turn = 0;  // the turn this thread was given; current while it equals turn_no

std::atomic<int> test_processors{0};
std::atomic<Clock::rep> stall_limit{std::chrono::duration_cast<Clock::duration>(ReadyOrder::kStallLimit).count()};

void futex_wake(std::atomic<std::uint32_t>& word) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Waits while word holds value, until deadline (when limited).
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t value, bool limited, Clock::time_point deadline) noexcept {
  timespec ts{};
  if (limited) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, limited ? &ts : nullptr,
            nullptr, 0);
}

int ms_left(bool limited, Clock::time_point deadline) {
  if (!limited) return -1;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up: a wait never ends before its deadline.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

// Everything below under m, but a waiter's state word, which its owner also
// reads while it sleeps.
struct ReadyOrderState {
  struct Entry {
    ReadyOrder::Waiter* w = nullptr;
    std::uint32_t generation = 0;
  };

  std::mutex m;
  std::condition_variable watcher_cv;
  int ep = -1;
  epoll_event batch[kBatch]{};
  int batch_n = 0, batch_i = 0;  // readiness taken from the kernel, not yet handed
  bool held = false;             // somebody holds the turn
  ReadyOrder::Waiter* leader = nullptr;  // whose holder sleeps in epoll_wait, watching
  int doorbell = -1;             // an eventfd among the sockets: wakes the leader
  std::uint64_t turn_no = 0;     // the current turn
  std::uint64_t progress = 0;    // counts handed and kept turns
  bool watcher_started = false;
  bool watcher_idle = false;
  std::uint32_t generations = 0;
  std::vector<Entry> by_fd;
  ReadyOrder::Waiter* parked_head = nullptr;
  ReadyOrder::Waiter* parked_tail = nullptr;

  void park(ReadyOrder::Waiter& w) {
    if (w.parked_) return;
    w.parked_ = true;
    w.next_ = nullptr;
    w.prev_ = parked_tail;
    (parked_tail ? parked_tail->next_ : parked_head) = &w;
    parked_tail = &w;
  }

  void unpark(ReadyOrder::Waiter& w) {
    if (!w.parked_) return;
    w.parked_ = false;
    (w.prev_ ? w.prev_->next_ : parked_head) = w.next_;
    (w.next_ ? w.next_->prev_ : parked_tail) = w.prev_;
    w.prev_ = w.next_ = nullptr;
  }

  // The waiter of the next socket in the ready list that waits for it;
  // those that do not wait just now look before they next wait.
  // refill: when the batch runs out, takes what the kernel has ready now.
  ReadyOrder::Waiter* next_ready(bool refill) {
    for (;;) {
      if (batch_i == batch_n) {
        batch_i = 0;
        batch_n = refill ? std::max(0, ::epoll_wait(ep, batch, kBatch, 0)) : 0;
        if (batch_n == 0) return nullptr;
      }
      const std::uint64_t key = batch[batch_i++].data.u64;
      if (key == kDoorbell) {
        std::uint64_t rings;
        [[maybe_unused]] const ssize_t r = ::read(doorbell, &rings, sizeof rings);
        continue;
      }
      const auto fd = static_cast<std::size_t>(key & 0xffffffffu);
      if (fd >= by_fd.size() || by_fd[fd].w == nullptr || by_fd[fd].generation != static_cast<std::uint32_t>(key >> 32))
        continue;
      ReadyOrder::Waiter* w = by_fd[fd].w;
      const std::uint32_t s = w->state_.load(std::memory_order_relaxed);
      if (s == kParked) return w;
      if (s == kRunning) w->state_.store(kPending, std::memory_order_relaxed);
      // Given the turn to watch, it now has its own input as well.
      if (s == kLead) w->state_.store(kHanded, std::memory_order_relaxed);
    }
  }

  // After m is let go: woken under m, w would find m taken, and the switch
  // to it and back would be for nothing. w may have gone meanwhile (its wait
  // timed out and found the turn granted): a wake at its address then wakes
  // nobody, or a waiter there now, which looks again.
  static void wake(ReadyOrder::Waiter* w) noexcept {
    if (w) futex_wake(w->state_);
  }

  // The caller wakes w once it has let go of m.
  ReadyOrder::Waiter* grant(ReadyOrder::Waiter& w, std::uint32_t how) {
    unpark(w);
    held = true;
    w.turn_ = ++turn_no;
    ++progress;
    w.state_.store(how, std::memory_order_release);
    return &w;
  }

  // The holder goes: the turn passes to the next readable socket's waiter,
  // or to a parked waiter to watch them all, or lapses. Returns whom to wake.
  ReadyOrder::Waiter* pass_on() {
    if (ReadyOrder::Waiter* o = next_ready(true)) {
      ReadyOrder::stats().handed.fetch_add(1, std::memory_order_relaxed);
      return grant(*o, kHanded);
    }
    if (parked_head) return grant(*parked_head, kLead);
    held = false;
    ++turn_no;
    return nullptr;
  }

  bool mine() const { return held && t_turn == turn_no; }

  // The epoll instance and the watcher, once. False when either is missing.
  bool start() noexcept {
    if (ep < 0) {
      const int e = ::epoll_create1(EPOLL_CLOEXEC);
      if (e < 0) return false;
      const int bell = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLET;
      ev.data.u64 = kDoorbell;
      if (bell < 0 || ::epoll_ctl(e, EPOLL_CTL_ADD, bell, &ev) != 0) {
        if (bell >= 0) ::close(bell);
        ::close(e);
        return false;
      }
      ep = e;
      doorbell = bell;
    }
    if (!watcher_started) {
      try {
        std::thread([this] { watch(); }).detach();
        watcher_started = true;
      } catch (...) {
        return false;
      }
    }
    return true;
  }

  // Hands the turn on when its holder neither waits nor hands it on.
  void watch() noexcept {
    try {
      std::unique_lock lk(m);
      std::uint64_t seen = 0;
      bool watching = false;
      Clock::time_point since;
      for (;;) {
        if (!(held && !leader && parked_head)) {
          watching = false;
          watcher_idle = true;
          watcher_cv.wait(lk);
          watcher_idle = false;
          continue;
        }
        const Clock::duration limit(stall_limit.load(std::memory_order_relaxed));
        const auto now = Clock::now();
        if (!watching || progress != seen) {
          watching = true;
          seen = progress;
          since = now;
        } else if (now - since >= limit) {
          ReadyOrder::stats().stalled.fetch_add(1, std::memory_order_relaxed);
          ReadyOrder::Waiter* o = pass_on();
          watching = false;
          lk.unlock();
          wake(o);
          lk.lock();
          continue;
        }
        watcher_cv.wait_until(lk, since + limit);
      }
    } catch (...) {
      // Nothing here throws but a failed lock; the holders then hand on alone.
    }
  }
};

namespace {

ReadyOrderState& turns() {
  static auto* s = new ReadyOrderState;  // never destroyed: detached threads use it
  return *s;
}

}  // namespace

ReadyOrder::Stats& ReadyOrder::stats() noexcept {
  static Stats s;
  return s;
}

void ReadyOrder::configure_for_test(int processors, Clock::duration limit) noexcept {
  test_processors.store(processors);
  if (limit <= Clock::duration::zero()) limit = std::chrono::duration_cast<Clock::duration>(kStallLimit);
  stall_limit.store(limit.count());
  ReadyOrderState& t = turns();
  std::lock_guard lk(t.m);
  t.watcher_cv.notify_all();
}

bool ReadyOrder::on_one_processor() noexcept {
  const int forced = test_processors.load(std::memory_order_relaxed);
  return (forced > 0 ? forced : short_poll::processors_now()) == 1;
}

bool ReadyOrder::applies() noexcept { return t_serving && on_one_processor(); }

void ReadyOrder::prepare() noexcept {
  if (!on_one_processor()) return;
  ReadyOrderState& t = turns();
  std::lock_guard lk(t.m);
  t.start();
}

bool ReadyOrder::enrol(Waiter& w, int fd) noexcept {
  if (fd < 0 || w.enrolled()) return w.enrolled();
  ReadyOrderState& t = turns();
  std::lock_guard lk(t.m);
  if (!t.start()) return false;
  try {
    if (static_cast<std::size_t>(fd) >= t.by_fd.size()) t.by_fd.resize(static_cast<std::size_t>(fd) + 64);
  } catch (...) {
    return false;
  }
  if (++t.generations == 0) ++t.generations;  // zero is the doorbell's
  const std::uint32_t gen = t.generations;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = static_cast<std::uint64_t>(static_cast<std::uint32_t>(fd)) | (static_cast<std::uint64_t>(gen) << 32);
  if (::epoll_ctl(t.ep, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  t.by_fd[static_cast<std::size_t>(fd)] = {&w, gen};
  w.fd_ = fd;
  w.generation_ = gen;
  w.state_.store(kRunning, std::memory_order_relaxed);
  return true;
}

void ReadyOrder::withdraw(Waiter& w) noexcept {
  if (!w.enrolled()) return;
  ReadyOrderState& t = turns();
  std::lock_guard lk(t.m);
  auto& e = t.by_fd[static_cast<std::size_t>(w.fd_)];
  if (e.w == &w) e = {};
  ::epoll_ctl(t.ep, EPOLL_CTL_DEL, w.fd_, nullptr);
  w.fd_ = -1;
  // A waiter parked on another thread looks at its socket, now closed; one
  // that leads is woken by the doorbell (its socket's readiness went with
  // the withdraw).
  if (w.parked_) {
    t.unpark(w);
    w.state_.store(kPending, std::memory_order_release);
    futex_wake(w.state_);
  } else if (t.leader == &w) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = ::write(t.doorbell, &one, sizeof one);
  }
}

bool ReadyOrder::wait(Waiter& w, bool limited, Clock::time_point deadline) {
  ReadyOrderState& t = turns();
  std::unique_lock lk(t.m);
  if (!w.enrolled()) return true;
  if (w.state_.load(std::memory_order_relaxed) == kPending) {
    w.state_.store(kRunning, std::memory_order_relaxed);
    return true;
  }
  w.state_.store(kParked, std::memory_order_relaxed);
  bool mine = t.mine();
  Waiter* handed = nullptr;  // woken once m is let go
  const auto take_turn = [&w] {
    t_turn = w.turn_;
    w.state_.store(kRunning, std::memory_order_relaxed);
    return true;
  };
  for (;;) {
    if (!t.held) {
      // Nobody watches the sockets: this thread does.
      t.unpark(w);
      t.held = true;
      t_turn = ++t.turn_no;
      mine = true;
    }
    if (mine) {
      // From the batch first; when it is empty, one epoll_wait takes
      // whatever is ready or, when nothing is, sleeps as the leader.
      if (Waiter* o = t.next_ready(false)) {
        if (o == &w) {
          ++t.progress;
          stats().kept.fetch_add(1, std::memory_order_relaxed);
          w.state_.store(kRunning, std::memory_order_relaxed);
          return true;
        }
        stats().handed.fetch_add(1, std::memory_order_relaxed);
        handed = t.grant(*o, kHanded);
        mine = false;
      } else {
        // The holder watches every socket, its own among them.
        const int ms = ms_left(limited, deadline);
        epoll_event got[kBatch];
        t.leader = &w;
        stats().waiting.fetch_add(1, std::memory_order_relaxed);
        lk.unlock();
        const int n = ::epoll_wait(t.ep, got, kBatch, ms);
        stats().waiting.fetch_sub(1, std::memory_order_relaxed);
        lk.lock();
        t.leader = nullptr;
        if (n > 0) {
          // Only the holder takes from the batch, and it was empty.
          std::copy(got, got + n, t.batch);
          t.batch_i = 0;
          t.batch_n = n;
        }
        // Serving from here on: the watcher looks out for a holder that
        // does not come back.
        if (t.parked_head && t.watcher_idle) t.watcher_cv.notify_one();
        if (!w.enrolled() || (n <= 0 && ms_left(limited, deadline) == 0)) {
          const bool look = !w.enrolled();  // else its time is up
          w.state_.store(kRunning, std::memory_order_relaxed);
          Waiter* o = t.pass_on();
          lk.unlock();
          ReadyOrderState::wake(o);
          return look;
        }
        continue;
      }
    }
    t.park(w);
    if (t.watcher_idle && t.held && !t.leader) t.watcher_cv.notify_one();
    stats().waiting.fetch_add(1, std::memory_order_relaxed);
    lk.unlock();
    ReadyOrderState::wake(handed);
    handed = nullptr;
    futex_wait(w.state_, kParked, limited, deadline);
    stats().waiting.fetch_sub(1, std::memory_order_relaxed);
    // Handed the turn: only this thread changes the state from here, and
    // the turn's number was written before it.
    if (w.state_.load(std::memory_order_acquire) == kHanded) return take_turn();
    lk.lock();
    switch (w.state_.load(std::memory_order_acquire)) {
      case kHanded:
        return take_turn();
      case kLead:
        t_turn = w.turn_;
        w.state_.store(kParked, std::memory_order_relaxed);
        mine = t.mine();
        continue;
      case kPending:
        w.state_.store(kRunning, std::memory_order_relaxed);
        return true;
      default:
        break;
    }
    if (!w.enrolled()) return true;
    if (ms_left(limited, deadline) == 0) {
      t.unpark(w);
      w.state_.store(kRunning, std::memory_order_relaxed);
      return false;
    }
  }
}

void ReadyOrder::step_aside() noexcept {
  if (t_turn == 0) return;
  ReadyOrderState& t = turns();
  Waiter* o = nullptr;
  {
    std::lock_guard lk(t.m);
    if (t.mine()) o = t.pass_on();
  }
  ReadyOrderState::wake(o);
  t_turn = 0;
}

ReadyOrder::Serving::Serving() noexcept { t_serving = true; }

ReadyOrder::Serving::~Serving() {
  step_aside();  // a turn it holds goes on
  t_serving = false;
}

}  // namespace plat
