#include "platform/net/TcpServer.h"

#include "platform/net/IoEngine.h"
#include "platform/net/NetErrors.h"
#include "platform/net/SocketUtil.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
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

namespace plat {

namespace {

std::string binding_text(const ServerBinding& b) {
  const std::string ip = b.ip.empty() ? (b.version == IpVersion::V6 ? "::" : "0.0.0.0") : b.ip;
  return (b.version == IpVersion::V6 ? "[" + ip + "]" : ip) + ":" + std::to_string(b.port);
}

// Opens a listening socket; errno-style failures throw SocketError with the
// binding in the message. `absent` is set (and nothing thrown) when the
// system has no such address family, for the implicit IPv6 binding.
int open_listener(ServerBinding& b, int backlog, bool* absent) {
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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    const int e = errno;
    ::close(fd);
    if (absent && e == EADDRNOTAVAIL) {
      *absent = true;
      return -1;
    }
    throw SocketError(e, "Could not bind socket to " + binding_text(b));
  }
  if (::listen(fd, backlog) != 0) {
    const int e = errno;
    ::close(fd);
    throw SocketError(e, "Could not listen on " + binding_text(b));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) b.port = endpoint_of(bound).port;
  return fd;
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

constexpr int kAcceptBatch = 32;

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
      const int fd = open_listener(b, run.listen_backlog, implicit && b.version == IpVersion::V6 ? &absent : nullptr);
      if (absent) continue;
      auto l = std::make_unique<Listener>();
      l->fd = fd;
      l->binding = b;
      listeners.push_back(std::move(l));
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw SocketError(errno, "eventfd");
  } catch (...) {
    close_all();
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
  if (run_.scheduler == TcpScheduler::Engine) {
    {
      std::lock_guard lock(list_mutex_);
      listener_ids_.clear();
    }
    try {
      engine_ = std::make_unique<IoEngine>(*this);
      engine_->start();
    } catch (...) {
      stopping_ = true;
      engine_.reset();
      for (auto& l : listeners_) ::close(l->fd);
      listeners_.clear();
      ::close(wake_fd_);
      wake_fd_ = -1;
      active_ = false;
      throw;
    }
    return;
  }
  std::lock_guard lock(list_mutex_);
  listener_ids_.clear();
  for (auto& l : listeners_) {
    Listener* raw = l.get();
    l->thread = std::thread([this, raw] { listen_loop(raw); });
    listener_ids_.push_back(l->thread.get_id());
  }
}

bool TcpServer::on_own_thread() const {
  const auto self = std::this_thread::get_id();
  std::lock_guard lock(list_mutex_);
  for (const auto& id : listener_ids_)
    if (id == self) return true;
  for (const auto* workers : {&busy_, &idle_})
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
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(wake_fd_, &one, sizeof one);
  for (auto& l : listeners_) {
    if (l->thread.joinable()) l->thread.join();
    ::close(l->fd);
  }
  listeners_.clear();
  {
    std::lock_guard lock(list_mutex_);
    listener_ids_.clear();
  }
  disconnect_all();
  std::list<Worker> done;
  {
    std::unique_lock lock(list_mutex_);
    list_cv_.wait(lock, [&] { return contexts_.empty(); });
    // No thread parks once stopping_ is set; wake the parked ones. A
    // thread between parking and waiting sees stopping_ in its predicate.
    for (auto& w : idle_) w.cv.notify_one();
    list_cv_.wait(lock, [&] { return busy_.empty() && idle_.empty(); });
    done.splice(done.end(), done_);
  }
  for (auto& w : done) join_worker(w);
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

void TcpServer::reap() {
  std::list<Worker> done;
  {
    std::lock_guard lock(list_mutex_);
    done.splice(done.end(), done_);
  }
  for (auto& w : done) join_worker(w);
}

void TcpServer::join_worker(Worker& w) noexcept {
  if (!w.joinable) return;
  ::pthread_join(w.handle, nullptr);
  w.joinable = false;
}

void TcpServer::start_worker(Worker& w) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr)) throw SocketError(rc, "Could not start a connection thread");
  if (run_.thread_stack_size > 0) {
    const std::size_t size = std::max<std::size_t>(run_.thread_stack_size, PTHREAD_STACK_MIN);
    ::pthread_attr_setstacksize(&attr, size);
  }
  w.owner = this;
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
  w.joinable = true;
  w.id = std::thread::id(w.handle);  // libstdc++: the id is the pthread handle
}

void TcpServer::listen_loop(Listener* listener) noexcept {
  name_thread("qir-listen");
  pollfd fds[2] = {{listener->fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!stopping_) {
    try {
      const int rc = ::poll(fds, 2, 1000);
      if (stopping_) break;
      reap();
      if (rc <= 0) continue;
      if (fds[1].revents) break;
      // What waits in the backlog, up to a batch, before polling again:
      // one wake-up for a burst of connections.
      for (int i = 0; i < kAcceptBatch && !stopping_; ++i) {
        if (!descriptors_left(*listener)) {
          // Short of descriptors: leave the connection in the backlog
          // and pause instead of spinning on a readable listener.
          ::poll(&fds[1], 1, 100);
          break;
        }
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd =
            ::accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors or memory: give connections time to end.
            ::poll(&fds[1], 1, 100);
          }
          break;  // EAGAIN: the backlog is empty
        }
        listener->last_fd = fd;
        try {
          accept_one(*listener, fd, peer);
        } catch (...) {
          // The failed connection was closed; the next one is taken.
        }
      }
    } catch (...) {
      // The listener keeps serving; the failed connection was closed.
    }
  }
}

bool TcpServer::descriptors_left(Listener& l) const {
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
  const int probe = ::fcntl(l.fd, F_DUPFD_CLOEXEC, 0);
  if (probe < 0) return false;
  ::close(probe);
  l.last_fd = probe;
  return static_cast<rlim_t>(probe) + reserve < lim.rlim_cur;
}

void TcpServer::accept_one(Listener& listener, int fd, const sockaddr_storage& peer) {
  if (run_.max_connections > 0 && count() >= static_cast<std::size_t>(run_.max_connections)) {
    ::close(fd);
    return;
  }
  if (!run_.use_nagle) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  auto conn = std::make_shared<Connection>(fd, peer);  // owns fd from here
  auto ctx = std::make_shared<ServerContext>(this, std::move(conn), listener.binding);
  std::lock_guard lock(list_mutex_);
  contexts_.push_back(ctx);
  if (!idle_.empty()) {
    // The most recently parked thread: the others are left to time out.
    const auto w = std::prev(idle_.end());
    ctx->connection_->set_reader(w->id);
    w->next = std::move(ctx);
    busy_.splice(busy_.end(), idle_, w);
    w->cv.notify_one();
    return;
  }
  bool added = false;
  try {
    busy_.emplace_back();
    added = true;
    Worker& w = busy_.back();
    w.self = std::prev(busy_.end());
    w.next = ctx;
    // Started under the list lock: the thread reads its handle and id
    // (and leaves its list) only under the lock, so both are set by then.
    start_worker(w);
    ctx->connection_->set_reader(w.id);
  } catch (...) {
    if (added) busy_.pop_back();
    contexts_.pop_back();
    throw;
  }
}

void TcpServer::worker_loop(Worker* w) noexcept {
  const auto max_idle = static_cast<std::size_t>(std::max(run_.max_idle_threads, 0));
  const auto idle_timeout = std::chrono::milliseconds(std::max(run_.idle_thread_timeout_ms, 0));
  std::unique_lock lock(list_mutex_);
  std::list<Worker>* home = &busy_;
  std::shared_ptr<ServerContext> ctx = std::move(w->next);
  while (ctx) {
    lock.unlock();
    run_connection(*ctx);
    lock.lock();
    for (auto it = contexts_.begin(); it != contexts_.end(); ++it) {
      if (it->get() == ctx.get()) {
        contexts_.erase(it);
        break;
      }
    }
    list_cv_.notify_all();
    const bool park = !stopping_ && idle_.size() < max_idle;
    if (park) {
      idle_.splice(idle_.end(), busy_, w->self);
      home = &idle_;
    }
    lock.unlock();
    // The context (with the owner's data) goes, outside the lock, before
    // this thread can take another connection.
    ctx.reset();
    lock.lock();
    if (!park) break;
    w->cv.wait_for(lock, idle_timeout, [&] { return w->next || stopping_; });
    ctx = std::move(w->next);
    if (ctx) home = &busy_;  // accept_one moved it there
  }
  // From here on the handle belongs to whoever joins; w is not touched
  // after the lock is released.
  done_.splice(done_.end(), *home, w->self);
  list_cv_.notify_all();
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

void TcpServer::run_connection(ServerContext& ctx) noexcept {
  // Per connection: a hook may have renamed the thread or left OpenSSL
  // errors in this thread's queue.
  name_thread("qir-conn");
  // Plain connections never read OpenSSL's error queue.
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
    while (!stopping_ && io.connected()) run_.on_execute(ctx);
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
  if (tls_) ERR_clear_error();
}

}  // namespace plat
