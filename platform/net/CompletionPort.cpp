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
  event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  if (event_fd_ < 0) {
    const int e = errno;
    ::close(epoll_fd_);
    throw SocketError(e, "eventfd");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: every pending post keeps it readable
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

void CompletionPort::remove(int fd) noexcept { ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

void CompletionPort::post(std::uint64_t key) {
  {
    std::lock_guard lock(posted_mutex_);
    posted_.push_back(key);
  }
  const std::uint64_t one = 1;
  // Queued first: whoever takes this count finds an item.
  while (::write(event_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool CompletionPort::take_posted(Completion& out) {
  std::uint64_t count = 0;
  if (::read(event_fd_, &count, sizeof count) != sizeof count) return false;  // another waiter took it
  std::lock_guard lock(posted_mutex_);
  if (posted_.empty()) return false;
  out.key = posted_.front();
  out.events = 0;
  out.posted = true;
  posted_.pop_front();
  return true;
}

bool CompletionPort::get(Completion& out, int timeout_ms) {
  for (;;) {
    epoll_event ev{};
    const int rc = ::epoll_wait(epoll_fd_, &ev, 1, timeout_ms);
    if (rc == 0) return false;
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw SocketError(errno, "epoll_wait");
    }
    if (ev.data.u64 == kWakeKey) {
      if (take_posted(out)) return true;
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
    const int rc = ::epoll_wait(epoll_fd_, evs, max, timeout_ms);
    if (rc == 0) return 0;
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw SocketError(errno, "epoll_wait");
    }
    int n = 0;
    for (int i = 0; i < rc; ++i) {
      if (evs[i].data.u64 == kWakeKey) {
        if (take_posted(out[n])) ++n;
        continue;
      }
      out[n].key = evs[i].data.u64;
      out[n].events = evs[i].events;
      out[n].posted = false;
      ++n;
    }
    if (n > 0) return n;
  }
}

}  // namespace plat
