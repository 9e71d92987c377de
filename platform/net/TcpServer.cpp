#include "platform/net/TcpServer.h"

#include "platform/net/IoEngine.h"
#include "platform/net/NetErrors.h"
#include "platform/net/ReadyOrder.h"
#include "platform/net/ShortPoll.h"
#include "platform/net/SocketUtil.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

namespace plat {

namespace {

std::string binding_text(const ServerBinding& b) {
  const std::string ip = b.ip.empty() ? (b.version == IpVersion::V6 ? "::" : "0.0.0.0") : b.ip;
  return (b.version == IpVersion::V6 ? "[" + ip + "]" : ip) + ":" + std::to_string(b.port);
}

// Opens a listening socket; errno-style failures throw SocketError with the
// binding in the message. `absent` is set (and nothing thrown) when the
// system has no such address family, for the implicit IPv6 binding.
// first_bytes_ms > 0: accept returns a connection only once its first bytes
// arrived, or once it stayed silent that long. no_delay: accepted sockets
// inherit TCP_NODELAY from the listener.
int open_listener(ServerBinding& b, int backlog, int first_bytes_ms, bool no_delay, Endpoint& local, bool* absent) {
  sockaddr_storage addr;
  socklen_t len;
  if (!make_address(b.ip, b.port, b.version, addr, len)) throw NetError("Invalid binding address '" + b.ip + "'");
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (absent && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
      *absent = true;
      return -1;
    }
    throw SocketError(errno, "Could not create socket for " + binding_text(b));
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (b.version == IpVersion::V6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (no_delay) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    const int e = errno;
    ::close(fd);
    if (absent && e == EADDRNOTAVAIL) {
      *absent = true;
      return -1;
    }
    throw SocketError(e, "Could not bind socket to " + binding_text(b));
  }
  if (first_bytes_ms > 0) {
    // Whole seconds; the kernel rounds up again to its SYN-ACK retransmissions.
    const int seconds = std::min(first_bytes_ms / 1000 + (first_bytes_ms % 1000 != 0), 3600);
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
  }
  if (::listen(fd, backlog) != 0) {
    const int e = errno;
    ::close(fd);
    throw SocketError(e, "Could not listen on " + binding_text(b));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
    local = endpoint_of(bound);
    b.port = local.port;
  }
  return fd;
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Pause while short of descriptors or memory: connections wait in the
// backlog meanwhile. Returns at once when the server stops.
void pause_on(int wake_fd) {
  pollfd p{wake_fd, POLLIN, 0};
  ::poll(&p, 1, 100);
}

}  // namespace

void ServerContext::set_data(std::shared_ptr<void> data) {
  std::lock_guard lock(data_mutex_);
  data_ = std::move(data);
}

std::shared_ptr<void> ServerContext::data() const {
  std::lock_guard lock(data_mutex_);
  return data_;
}

TcpServer::TcpServer() = default;
TcpServer::TcpServer(TcpServerOptions options) : options_(std::move(options)) {}

TcpServer::~TcpServer() {
  try {
    stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "TcpServer destroyed from its own thread: %s\n", e.what());
    std::terminate();
  }
}

void TcpServer::start() {
  std::lock_guard state(state_mutex_);
  if (active_) return;
  ReadyOrder::prepare();
  TcpServerOptions run = options_;
  if (!run.on_execute) throw NetError("TcpServer needs an execute handler");
  std::shared_ptr<TlsContext> tls;
  if (run.tls_context) {
    if (!run.tls_context->server()) throw TlsError("the TLS context given to the server is a client context");
    tls = run.tls_context;
  } else if (run.tls) {
    TlsOptions o = *run.tls;
    o.mode = TlsMode::Server;
    tls = TlsContext::create(o);  // certificate and key problems surface here
  }
  std::vector<ServerBinding> wanted = run.bindings;
  bool implicit = false;
  if (wanted.empty()) {
    implicit = true;
    wanted.push_back({"", run.default_port, IpVersion::V4});
    wanted.push_back({"", run.default_port, IpVersion::V6});
  }
  std::vector<std::unique_ptr<Listener>> listeners;
  auto close_all = [&] {
    for (auto& l : listeners)
      if (l->fd >= 0) ::close(l->fd);
  };
  try {
    for (auto b : wanted) {
      if (b.port == 0) b.port = run.default_port;
      // Implicit bindings share one port: the IPv6 one follows the
      // IPv4 one's when the default port is 0.
      if (implicit && b.version == IpVersion::V6 && !listeners.empty()) b.port = listeners[0]->binding.port;
      bool absent = false;
      Endpoint local;
      const int fd = open_listener(b, run.listen_backlog, run.first_bytes_timeout_ms, !run.use_nagle, local,
                                   implicit && b.version == IpVersion::V6 ? &absent : nullptr);
      if (absent) continue;
      auto l = std::make_unique<Listener>();
      l->fd = fd;
      l->binding = b;
      // Bound to one address: every connection it accepts has that one.
      if (!local.ip.empty() && local.ip != "0.0.0.0" && local.ip != "::") l->local = std::move(local);
      listeners.push_back(std::move(l));
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw SocketError(errno, "eventfd");
    blocking_accept_ = run.scheduler == TcpScheduler::ThreadPerConnection && listeners.size() == 1;
    if (blocking_accept_) {
      make_blocking_listener(listeners[0]->fd, run.idle_thread_timeout_ms);
    } else if (run.scheduler == TcpScheduler::ThreadPerConnection) {
      waiting_fd_ = open_waiting_set(listeners);
    }
  } catch (...) {
    close_all();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
    throw;
  }
  run_ = std::move(run);
  tls_ = std::move(tls);
  stopping_ = false;
  listeners_ = std::move(listeners);
  active_ = true;
  if (run_.on_startup) {
    try {
      run_.on_startup();
    } catch (...) {
      // Starting does not depend on the observer.
    }
  }
  // A start that fails leaves the server as it was before it.
  auto undo = [&] {
    stopping_ = true;
    engine_.reset();
    for (auto& l : listeners_) ::close(l->fd);
    listeners_.clear();
    ::close(wake_fd_);
    wake_fd_ = -1;
    if (waiting_fd_ >= 0) ::close(waiting_fd_);
    waiting_fd_ = -1;
    active_ = false;
  };
  if (run_.scheduler == TcpScheduler::Engine) {
    {
      std::lock_guard lock(list_mutex_);
      listener_ids_.clear();
    }
    try {
      engine_ = std::make_unique<IoEngine>(*this);
      engine_->start();
    } catch (...) {
      undo();
      throw;
    }
    return;
  }
  std::lock_guard lock(list_mutex_);
  listener_ids_.clear();
  listen_waiters_ = static_cast<std::size_t>(std::max(2, usable_processors()));
  try {
    spawn_worker();
  } catch (...) {
    undo();
    throw;
  }
}

bool TcpServer::on_own_thread() const {
  const auto self = std::this_thread::get_id();
  std::lock_guard lock(list_mutex_);
  for (const auto& id : listener_ids_)
    if (id == self) return true;
  for (const auto* workers : {&busy_, &idle_, &parked_})
    for (const auto& w : *workers)
      if (w.id == self) return true;
  return false;
}

void TcpServer::stop() {
  // Checked before taking the state lock: a hook calling stop() while
  // another thread stops the server must not wait for that thread.
  if (on_own_thread()) throw std::logic_error("TcpServer::stop called from one of the server's own threads");
  std::lock_guard state(state_mutex_);
  if (!active_) return;
  stopping_ = true;
  if (engine_) {
    engine_->stop();
    engine_.reset();
    {
      std::lock_guard lock(list_mutex_);
      listener_ids_.clear();
    }
    for (auto& l : listeners_) ::close(l->fd);
    listeners_.clear();
  }
  // Waiting threads see the event (it stays readable) and end; no thread
  // waits again once stopping_ is set.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(wake_fd_, &one, sizeof one);
  // Threads blocked in accept wake when the listener stops listening (the
  // descriptor stays theirs until they are joined).
  if (blocking_accept_)
    for (auto& l : listeners_) ::shutdown(l->fd, SHUT_RD);
  {
    // Parked threads wait under the list lock: none misses stopping_.
    std::lock_guard lock(list_mutex_);
    for (auto& w : parked_) w.call.notify_one();
  }
  disconnect_all();
  std::list<Worker> done;
  {
    std::unique_lock lock(list_mutex_);
    list_cv_.wait(lock, [&] { return contexts_.empty(); });
    list_cv_.wait(lock, [&] { return busy_.empty() && idle_.empty() && parked_.empty(); });
    done.splice(done.end(), done_);
  }
  for (auto& w : done) join_worker(w);
  if (waiting_fd_ >= 0) ::close(waiting_fd_);
  waiting_fd_ = -1;
  // Closed only now: no thread accepts on a number that could be reused.
  for (auto& l : listeners_) ::close(l->fd);
  listeners_.clear();
  ::close(wake_fd_);
  wake_fd_ = -1;
  tls_.reset();
  active_ = false;
  if (run_.on_shutdown) {
    try {
      run_.on_shutdown();
    } catch (...) {
    }
  }
}

std::vector<ServerBinding> TcpServer::active_bindings() const {
  std::vector<ServerBinding> out;
  for (const auto& l : listeners_) out.push_back(l->binding);
  return out;
}

std::shared_ptr<TlsContext> TcpServer::tls_context() const { return tls_; }

void TcpServer::disconnect_all() {
  std::lock_guard lock(list_mutex_);
  for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
    try {
      (*it)->connection().disconnect(false);
    } catch (...) {
      // One connection's trouble does not keep the others open.
    }
  }
}

std::size_t TcpServer::count() const {
  std::lock_guard lock(list_mutex_);
  return contexts_.size();
}

void TcpServer::join_worker(Worker& w) noexcept {
  if (!w.joinable) return;
  ::pthread_join(w.handle, nullptr);
  w.joinable = false;
}

int TcpServer::open_waiting_set(const std::vector<std::unique_ptr<Listener>>& listeners) const {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) throw SocketError(errno, "Could not create the connection threads' wait set");
  auto add = [&](int fd, std::uint32_t events, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    return ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  // The stop event stays readable: every waiter sees it in turn.
  bool ok = add(wake_fd_, EPOLLIN, listeners.size());
  // Edge-triggered: each new connection wakes one waiter, the one that began
  // to wait last (its core most likely still awake).
  for (std::size_t i = 0; ok && i < listeners.size(); ++i) ok = add(listeners[i]->fd, EPOLLIN | EPOLLET, i);
  if (!ok) {
    const int e = errno;
    ::close(ep);
    throw SocketError(e, "Could not create the connection threads' wait set");
  }
  return ep;
}

void TcpServer::make_blocking_listener(int fd, int idle_timeout_ms) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    throw SocketError(errno, "Could not prepare the listening socket");
  // A parked thread's accept returns once its idle time is over. The floor
  // keeps the last waiting thread (which never ends) from waking often.
  const int ms = std::max(idle_timeout_ms, 50);
  const timeval tv{ms / 1000, (ms % 1000) * 1000};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    throw SocketError(errno, "Could not prepare the listening socket");
}

TcpServer::Accepted TcpServer::accept_blocking(Worker& w, std::chrono::steady_clock::time_point until) {
  Accepted a;
  Listener& l = *listeners_[0];
  while (!stopping_) {
    if (!descriptors_left(w.probe)) {
      pause_on(wake_fd_);
      continue;
    }
    socklen_t len = sizeof a.peer;
    const int fd = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&a.peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      w.probe.last_fd = fd;
      a.fd = fd;
      a.listener = &l;
      return a;
    }
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The listener's receive time-out: a parked thread's idle time is over.
      if (until != std::chrono::steady_clock::time_point::max()) break;
      continue;
    }
    // Out of descriptors or memory: give connections time to end. EINVAL:
    // the listener was shut down by stop().
    if (!stopping_) pause_on(wake_fd_);
  }
  return a;
}

void TcpServer::rearm_listeners(std::vector<char>& taken) noexcept {
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (!taken[i]) continue;
    taken[i] = 0;
    // Polls the listener again: a connection still waiting wakes another
    // waiter.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = i;
    ::epoll_ctl(waiting_fd_, EPOLL_CTL_MOD, listeners_[i]->fd, &ev);
  }
}

void TcpServer::spawn_worker() {
  busy_.emplace_back();
  Worker& w = busy_.back();
  w.self = std::prev(busy_.end());
  w.owner = this;
  try {
    w.taken.assign(listeners_.size(), 0);
    pthread_attr_t attr;
    if (int rc = ::pthread_attr_init(&attr)) throw SocketError(rc, "Could not start a connection thread");
    if (run_.thread_stack_size > 0) {
      const std::size_t size = std::max<std::size_t>(run_.thread_stack_size, PTHREAD_STACK_MIN);
      ::pthread_attr_setstacksize(&attr, size);
    }
    // Started under the list lock: the thread reads its handle and id (and
    // moves between the lists) only under the lock, so both are set by then.
    const int rc = ::pthread_create(
        &w.handle, &attr,
        [](void* p) -> void* {
          auto* worker = static_cast<Worker*>(p);
          worker->owner->worker_loop(worker);
          return nullptr;
        },
        &w);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) throw SocketError(rc, "Could not start a connection thread");
  } catch (...) {
    busy_.pop_back();
    throw;
  }
  w.joinable = true;
  w.id = std::thread::id(w.handle);  // libstdc++: the id is the pthread handle
  idle_.splice(idle_.end(), busy_, w.self);
  waiter_missing_.store(false, std::memory_order_relaxed);
}

void TcpServer::add_waiter() {
  if (parked_.empty()) return spawn_worker();
  Worker& w = parked_.back();
  w.called = true;
  idle_.splice(idle_.end(), parked_, w.self);
  w.call.notify_one();
  waiter_missing_.store(false, std::memory_order_relaxed);
}

void TcpServer::restore_waiter() noexcept {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto due = next_spawn_try_.load(std::memory_order_relaxed);
  if (now < due) return;
  const auto next = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kSpawnRetry).count();
  if (!next_spawn_try_.compare_exchange_strong(due, next)) return;  // another thread tries
  std::lock_guard lock(list_mutex_);
  if (stopping_ || !idle_.empty()) {
    waiter_missing_.store(false, std::memory_order_relaxed);
    return;
  }
  try {
    add_waiter();
  } catch (...) {
    // Tried again later.
  }
}

bool TcpServer::descriptors_left(DescriptorProbe& l) const {
  if (run_.descriptor_reserve <= 0) return true;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return true;
  // The last accept got the lowest free number then. Far below the limit
  // and probed not long ago, the answer can only have changed by
  // descriptors opened elsewhere in between; a miss there ends in the pause
  // that EMFILE brings.
  constexpr unsigned kProbeEvery = 64;
  const auto reserve = static_cast<rlim_t>(run_.descriptor_reserve);
  if (l.last_fd >= 0 && ++l.since_probe < kProbeEvery &&
      static_cast<rlim_t>(l.last_fd) + 2 * reserve + kProbeEvery < lim.rlim_cur)
    return true;
  l.since_probe = 0;
  // The system hands out the lowest free number: when that is within the
  // reserve, every descriptor below it is in use.
  const int probe = ::fcntl(wake_fd_, F_DUPFD_CLOEXEC, 0);
  if (probe < 0) return false;
  ::close(probe);
  l.last_fd = probe;
  return static_cast<rlim_t>(probe) + reserve < lim.rlim_cur;
}

TcpServer::Accepted TcpServer::next_connection(Worker& w, std::chrono::steady_clock::time_point until, bool wait,
                                               bool found_empty) {
  if (blocking_accept_) {
    if (wait) return accept_blocking(w, until);
    return {};
  }
  Accepted a;
  const std::size_t n = listeners_.size();
  bool woken = false;  // took a listener's edge from the wait set
  while (!stopping_) {
    // First whatever waits in a backlog, listeners in turn; backlogs just
    // found empty are not asked again before the wait: a connection that
    // came since then is an edge in the wait set.
    bool paused = false;
    for (std::size_t k = 0; k < n && !stopping_ && !found_empty; ++k) {
      const std::size_t i = (w.next_listener + k) % n;
      if (!descriptors_left(w.probe)) {
        if (!wait) return a;
        pause_on(wake_fd_);
        paused = true;
        break;
      }
      socklen_t len = sizeof a.peer;
      // Blocking: the connection's thread waits in recv, and no call would
      // make it so per connection.
      const int fd = ::accept4(listeners_[i]->fd, reinterpret_cast<sockaddr*>(&a.peer), &len, SOCK_CLOEXEC);
      if (fd >= 0) {
        w.probe.last_fd = fd;
        w.next_listener = i + 1;
        a.fd = fd;
        a.listener = listeners_[i].get();
        // The edges this thread took may stand for more than this one
        // connection.
        if (woken) rearm_listeners(w.taken);
        return a;
      }
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
        --k;  // the same listener again
        continue;
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (!wait) return a;
        // Out of descriptors or memory: give connections time to end.
        pause_on(wake_fd_);
        paused = true;
        break;
      }
      // EAGAIN: this backlog is empty.
    }
    if (!wait) return a;
    found_empty = false;
    if (paused || stopping_) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    const int wait_ms =
        static_cast<int>(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), 1 << 30));
    epoll_event ev[4];
    const int rc = ::epoll_wait(waiting_fd_, ev, 4, wait_ms);
    for (int k = 0; k < rc; ++k) {
      if (ev[k].data.u64 < n) {
        w.taken[ev[k].data.u64] = 1;
        woken = true;
      }
    }
    if (rc < 0 && errno != EINTR) pause_on(wake_fd_);
  }
  // Leaving without a connection: what the taken edges announced is for
  // the other waiters.
  if (woken) rearm_listeners(w.taken);
  return a;
}

std::shared_ptr<ServerContext> TcpServer::admit(const Accepted& a) {
  // Owns fd from here; TCP_NODELAY came with it from the listener.
  auto conn = std::make_shared<Connection>(a.fd, a.peer, a.listener->local ? &*a.listener->local : nullptr);
  conn->set_blocking_descriptor();
  conn->set_reader();
  return std::make_shared<ServerContext>(this, std::move(conn), a.listener->binding);
}

void TcpServer::worker_loop(Worker* w) noexcept {
  // The one thread that waits plus the parked ones.
  const auto max_waiting = static_cast<std::size_t>(std::max(run_.max_idle_threads, 0)) + 1;
  const auto idle_timeout = std::chrono::milliseconds(std::max(run_.idle_thread_timeout_ms, 0));
  name_thread("qir-conn");
  // Until when this thread waits for a connection; the only waiting thread
  // waits without a time-out. List lock held.
  auto wait_limit = [&] {
    return idle_.size() > 1 ? std::chrono::steady_clock::now() + idle_timeout
                            : std::chrono::steady_clock::time_point::max();
  };
  auto room = [&] {
    return run_.max_connections <= 0 || contexts_.size() < static_cast<std::size_t>(run_.max_connections);
  };
  std::unique_lock lock(list_mutex_);
  std::list<Worker>* home = &idle_;  // spawn_worker put it there
  auto until = wait_limit();
  lock.unlock();
  bool found_empty = false;  // the backlogs, right before this thread waits
  for (;;) {
    Accepted a;
    try {
      a = next_connection(*w, until, true, std::exchange(found_empty, false));
    } catch (...) {
    }
    std::shared_ptr<ServerContext> ctx;
    if (a.fd >= 0) {
      try {
        ctx = admit(a);
      } catch (...) {
        // Connection closed the descriptor if it took it.
      }
    }
    lock.lock();
    if (stopping_) break;  // ctx (if any) closes with its connection
    if (a.fd < 0 && idle_.size() > 1) break;  // timed out: the last waiting thread stays
    if (!ctx || !room()) {
      until = wait_limit();
      lock.unlock();
      ctx.reset();  // over the limit: closes at once
      continue;
    }
    busy_.splice(busy_.end(), idle_, w->self);
    home = &busy_;
    contexts_.push_back(ctx);
    // Serves this connection, then those it finds waiting in a backlog when
    // it ends: one turn of the list lock per connection.
    std::shared_ptr<ServerContext> previous, surplus;
    for (;;) {
      if (idle_.empty() && !stopping_) {
        try {
          add_waiter();
        } catch (...) {
          // The connection threads try again between their steps and when
          // their connections end, so that somebody waits again.
          waiter_missing_.store(true, std::memory_order_relaxed);
          next_spawn_try_.store(0, std::memory_order_relaxed);
        }
      }
      std::list<Worker> done;
      done.splice(done.end(), done_);
      lock.unlock();
      for (auto& d : done) join_worker(d);
      done.clear();
      // The previous context (with the owner's data) goes, outside the
      // lock, before this thread serves another connection.
      previous.reset();
      run_connection(*ctx);
      // A blocking listener: the next connection is taken by accept once
      // this thread waits again.
      std::shared_ptr<ServerContext> next = stopping_ || blocking_accept_ ? nullptr : take_waiting(*w);
      lock.lock();
      remove_context(*ctx);
      list_cv_.notify_all();
      if (!next || stopping_ || !room()) {
        found_empty = !next && !blocking_accept_;
        surplus = std::move(next);  // closes at once
        break;
      }
      contexts_.push_back(next);
      previous = std::exchange(ctx, std::move(next));
    }
    const bool listen = !stopping_ && idle_.size() < std::min(max_waiting, listen_waiters_);
    const bool park = !listen && !stopping_ && idle_.size() + parked_.size() < max_waiting;
    if (listen) {
      idle_.splice(idle_.end(), busy_, w->self);
      home = &idle_;
      waiter_missing_.store(false, std::memory_order_relaxed);
      until = wait_limit();
    } else if (park) {
      w->called = false;
      parked_.splice(parked_.end(), busy_, w->self);
      home = &parked_;
    }
    lock.unlock();
    // The context goes, outside the lock, before this thread can take
    // another connection.
    ctx.reset();
    surplus.reset();
    if (listen) continue;
    lock.lock();
    if (!park) break;
    const auto parked_until = std::chrono::steady_clock::now() + idle_timeout;
    w->call.wait_until(lock, parked_until, [&] { return w->called || stopping_.load(); });
    if (!w->called) break;  // idle too long, or the server stops
    home = &idle_;
    until = wait_limit();
    lock.unlock();
  }
  // From here on the handle belongs to whoever joins; w is not touched
  // after the lock is released.
  done_.splice(done_.end(), *home, w->self);
  list_cv_.notify_all();
}

std::shared_ptr<ServerContext> TcpServer::take_waiting(Worker& w) noexcept {
  Accepted a;
  try {
    a = next_connection(w, {}, false, false);
  } catch (...) {
  }
  if (a.fd < 0) return nullptr;
  try {
    return admit(a);
  } catch (...) {
    return nullptr;  // Connection closed the descriptor if it took it
  }
}

void TcpServer::report(ServerContext& ctx, const std::exception& e) noexcept {
  try {
    if (run_.on_exception)
      run_.on_exception(ctx, e);
    else
      std::fprintf(stderr, "connection %s:%u: %s\n", ctx.connection().peer().ip.c_str(),
                   unsigned(ctx.connection().peer().port), e.what());
  } catch (...) {
  }
}

void TcpServer::remove_context(const ServerContext& ctx) {
  // Short-lived connections sit near the end.
  for (auto it = contexts_.end(); it != contexts_.begin();) {
    --it;
    if (it->get() == &ctx) {
      contexts_.erase(it);
      return;
    }
  }
}

void TcpServer::run_connection(ServerContext& ctx) noexcept {
  const ReceivePoll::Serving serving;
  const ReadyOrder::Serving in_turn;
  // A hook may have left OpenSSL errors in this thread's queue; plain
  // connections never read it.
  if (tls_) ERR_clear_error();
  Connection& io = ctx.connection();
  io.set_reader();
  bool connect_called = false;
  try {
    if (run_.make_intercept) io.set_intercept(run_.make_intercept(ctx));
    if (tls_ && (!run_.on_query_tls || run_.on_query_tls(ctx.binding_.port)))
      io.start_tls(tls_, "", run_.tls_handshake_timeout_ms);
    connect_called = true;
    if (run_.on_connect) run_.on_connect(ctx);
    while (!stopping_ && io.connected()) {
      if (waiter_missing_.load(std::memory_order_relaxed)) restore_waiter();
      run_.on_execute(ctx);
    }
  } catch (const SilentError&) {
    // Peer close or our own disconnect: nothing to report.
  } catch (const std::exception& e) {
    report(ctx, e);
  } catch (...) {
    report(ctx, NetError("unknown exception in connection thread"));
  }
  if (connect_called && run_.on_disconnect) {
    try {
      run_.on_disconnect(ctx);
    } catch (const SilentError&) {
    } catch (const std::exception& e) {
      report(ctx, e);
    } catch (...) {
    }
  }
  try {
    io.disconnect(false);
    io.close();
  } catch (...) {
  }
}

}  // namespace plat
