#include "platform/net/CompletionPort.h"

#include "platform/net/NetErrors.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace plat {

namespace {
// The eventfd's own key; never handed out.
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};
}  // namespace

CompletionPort::CompletionPort() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) throw SocketError(errno, "epoll_create1");
  event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event_fd_ < 0) {
    const int e = errno;
    ::close(epoll_fd_);
    throw SocketError(e, "eventfd");
  }
  epoll_event ev{};
  // Edge-triggered: each post wakes one waiter. Level-triggered, a pending
  // count would be handed to every waiter in turn, most of them finding
  // nothing (a thundering herd on every post).
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = kWakeKey;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, event_fd_, &ev) != 0) {
    const int e = errno;
    ::close(event_fd_);
    ::close(epoll_fd_);
    throw SocketError(e, "epoll_ctl");
  }
}

CompletionPort::~CompletionPort() {
  ::close(event_fd_);
  ::close(epoll_fd_);
}

void CompletionPort::add(int fd, std::uint64_t key, std::uint32_t events, bool one_shot) {
  epoll_event ev{};
  ev.events = events | (one_shot ? std::uint32_t{EPOLLONESHOT} : std::uint32_t{EPOLLET});
  ev.data.u64 = key;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) throw SocketError(errno, "epoll_ctl add");
}

void CompletionPort::rearm(int fd, std::uint64_t key, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = key;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) != 0) throw SocketError(errno, "epoll_ctl mod");
}

void CompletionPort::add_shared(int fd, std::uint64_t key, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events | EPOLLEXCLUSIVE;
  ev.data.u64 = key;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) throw SocketError(errno, "epoll_ctl add");
}

void CompletionPort::remove(int fd) noexcept { ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

void CompletionPort::signal() {
  const std::uint64_t one = 1;
  while (::write(event_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void CompletionPort::post(std::uint64_t key) {
  {
    std::lock_guard lock(posted_mutex_);
    posted_.push_back(Completion{key, 0, true});
  }
  signal();  // queued first: whoever takes this count finds an item
}

void CompletionPort::hand_off(const Completion* items, int n) {
  if (n <= 0) return;
  {
    std::lock_guard lock(posted_mutex_);
    posted_.insert(posted_.end(), items, items + n);
  }
  signal();
}

int CompletionPort::take_posted(Completion* out, int max) {
  std::uint64_t count = 0;
  (void)::read(event_fd_, &count, sizeof count);  // resets the count; the queue is what counts
  // Idle waiters get a share: one each, handed on by the signal below.
  if (waiters() > 0) max = std::min(max, 1);
  int n = 0;
  bool more;
  {
    std::lock_guard lock(posted_mutex_);
    while (n < max && posted_head_ < posted_.size()) {
      // A stop key ends its taker: it comes alone, so each ends one waiter.
      if (posted_[posted_head_].key == kStopKey && n > 0) break;
      out[n] = posted_[posted_head_++];
      if (out[n++].key == kStopKey) break;
    }
    more = posted_head_ < posted_.size();
    if (!more) {
      posted_.clear();
      posted_head_ = 0;
    } else if (posted_head_ >= 256 && posted_head_ * 2 >= posted_.size()) {
      // A queue that never runs empty: what was taken goes, once it is most of it.
      posted_.erase(posted_.begin(), posted_.begin() + static_cast<std::ptrdiff_t>(posted_head_));
      posted_head_ = 0;
    }
  }
  if (more) signal();  // what did not fit goes to another waiter
  return n;
}

int CompletionPort::wait(epoll_event* evs, int max, int timeout_ms) {
  waiters_.fetch_add(1, std::memory_order_relaxed);
  const int rc = ::epoll_wait(epoll_fd_, evs, max, timeout_ms);
  const int e = errno;
  waiters_.fetch_sub(1, std::memory_order_relaxed);
  errno = e;
  return rc;
}

bool CompletionPort::get(Completion& out, int timeout_ms) {
  for (;;) {
    epoll_event ev{};
    const int rc = wait(&ev, 1, timeout_ms);
    if (rc == 0) return false;
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw SocketError(errno, "epoll_wait");
    }
    if (ev.data.u64 == kWakeKey) {
      if (take_posted(&out, 1) == 1) return true;
      continue;
    }
    out.key = ev.data.u64;
    out.events = ev.events;
    out.posted = false;
    return true;
  }
}

int CompletionPort::get_many(Completion* out, int max, int timeout_ms) {
  constexpr int kMaxBatch = 64;
  epoll_event evs[kMaxBatch];
  max = std::clamp(max, 1, kMaxBatch);
  for (;;) {
    const int rc = wait(evs, max, timeout_ms);
    if (rc == 0) return 0;
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw SocketError(errno, "epoll_wait");
    }
    int n = 0;
    bool wake = false;
    for (int i = 0; i < rc; ++i) {
      if (evs[i].data.u64 == kWakeKey) {
        wake = true;
        continue;
      }
      out[n].key = evs[i].data.u64;
      out[n].events = evs[i].events;
      out[n].posted = false;
      ++n;
    }
    // Posted items fill the rest of the batch; with no room left they go to
    // another waiter.
    if (wake) {
      if (n < max)
        n += take_posted(out + n, max - n);
      else
        signal();
    }
    if (n > 0) return n;
  }
}

}  // namespace plat
