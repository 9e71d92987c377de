#include "platform/net/IoEngine.h"

#include "platform/net/NetErrors.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <utility>

namespace plat {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxAcceptBatch = 1 << 16;
// Completions taken per wait: fewer wake-ups and system calls under load;
// a batch's steps run one after the other on the thread that took it,
// unless they would wait long while another engine thread idles.
constexpr int kBatch = 8;
// A batch's rest waiting longer than this behind the taker's steps goes to
// idle engine threads.
constexpr auto kHandOffAfter = std::chrono::microseconds(200);
constexpr int kMaxPasses = 64;  // execute passes per step before others get a turn
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kSweepInterval = std::chrono::milliseconds(100);
constexpr auto kOverdueScanInterval = std::chrono::milliseconds(250);
constexpr int kMallocArenas = 2;

void name_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

// A connection is allocated on the engine thread that accepted it and freed
// on the release thread; with glibc's default of up to eight arenas per
// core, every engine thread fills an arena of its own and the process grows
// under connect/close churn without reusing what was freed. A few shared
// arenas keep it level. The user's MALLOC_ARENA_MAX, when set, wins.
void limit_malloc_arenas() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, kMallocArenas);
  });
}

}  // namespace

int usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int engine_thread_count(int wanted) {
  if (wanted <= 0) wanted = usable_processors() * 2;
  return std::clamp(wanted, 1, 64);
}

IoEngine::IoEngine(TcpServer& server) : server_(server) {}

IoEngine::~IoEngine() { stop(); }

void IoEngine::start() {
  limit_malloc_arenas();
  port_ = std::make_shared<CompletionPort>();
  const auto& run = server_.run_;
  threads_ = engine_thread_count(run.engine_threads);
  accept_batch_ = static_cast<int>(
      std::min<long long>(kMaxAcceptBatch, static_cast<long long>(threads_) * std::max(1, run.accept_multiplier)));
  wait_ms_ = run.engine_wait_ms > 0 ? run.engine_wait_ms : 10000;
  paused_.assign(server_.listeners_.size(), Clock::time_point{});
  for (std::size_t i = 0; i < server_.listeners_.size(); ++i)
    port_->add(server_.listeners_[i]->fd, kListenerBit | i, EPOLLIN);
  std::vector<std::thread::id> ids;
  release_thread_ = std::thread([this] { release_loop(); });
  ids.push_back(release_thread_.get_id());
  for (int i = 0; i < std::min(run.workop_threads, 64); ++i) {
    auto w = std::make_unique<WorkOp>();
    WorkOp* raw = w.get();
    w->thread = std::thread([this, raw, i] { workop_loop(raw, i); });
    ids.push_back(w->thread.get_id());
    workops_.push_back(std::move(w));
  }
  for (int i = 0; i < threads_; ++i) {
    engine_threads_.emplace_back([this, i] { engine_loop(i); });
    ids.push_back(engine_threads_.back().get_id());
  }
  std::lock_guard lock(server_.list_mutex_);
  server_.listener_ids_.insert(server_.listener_ids_.end(), ids.begin(), ids.end());
}

void IoEngine::stop() {
  if (!port_) return;
  for (auto& l : server_.listeners_) port_->remove(l->fd);
  server_.disconnect_all();
  {
    std::unique_lock lock(server_.list_mutex_);
    server_.list_cv_.wait(lock, [&] { return server_.contexts_.empty(); });
  }
  for (std::size_t i = 0; i < engine_threads_.size(); ++i) port_->post(CompletionPort::kStopKey);
  for (auto& t : engine_threads_) t.join();
  engine_threads_.clear();
  for (auto& w : workops_) {
    {
      std::lock_guard lock(w->mutex);
      w->stop = true;
    }
    w->cv.notify_one();
    w->thread.join();
  }
  workops_.clear();
  {
    std::lock_guard lock(release_mutex_);
    release_stop_ = true;
  }
  release_cv_.notify_one();
  release_thread_.join();
  for (auto& sh : shards_) {
    std::lock_guard lock(sh.mutex);
    sh.yarns.clear();
  }
  port_.reset();
}

std::size_t IoEngine::yarn_count() const {
  std::size_t n = 0;
  for (auto& sh : shards_) {
    std::lock_guard lock(sh.mutex);
    n += sh.yarns.size();
  }
  return n;
}

std::shared_ptr<IoYarn> IoEngine::find(std::uint64_t key) const {
  Shard& sh = shard(key);
  std::lock_guard lock(sh.mutex);
  const auto it = sh.yarns.find(key);
  return it == sh.yarns.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- threads

void IoEngine::engine_loop(int index) noexcept {
  name_thread("Thread_IO " + std::to_string(index));
  Completion batch[kBatch];
  Clock::duration step_average{};  // of this thread's completions, smoothed
  for (;;) {
    int n = 0;
    try {
      n = port_->get_many(batch, kBatch, wait_ms_);
    } catch (...) {
      continue;
    }
    if (n == 0) stats_.idle_waits++;
    bool stop = false;
    const auto batch_start = Clock::now();
    auto item_start = batch_start;
    for (int i = 0; i < n; ++i) {
      // The rest of the batch would wait long behind this thread's steps
      // while another thread idles: it goes to the idle ones. Short steps
      // stay together (a hand-off costs a wake-up).
      if (i + 1 < n && (item_start - batch_start) + step_average > kHandOffAfter && port_->waiters() > 0) {
        try {
          port_->hand_off(batch + i + 1, n - i - 1);
          n = i + 1;
        } catch (...) {
          // Run here after all.
        }
      }
      const Completion& c = batch[i];
      if (c.key == CompletionPort::kStopKey) {
        stop = true;
        continue;
      }
      try {
        if (c.key & kListenerBit) {
          accept_ready(static_cast<std::size_t>(c.key & ~kListenerBit));
        } else if (auto y = find(c.key)) {
          // A hang-up that came with bytes may have no readiness of its own
          // after they are read: the step reads on to the end of stream.
          if (c.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) y->hangup = true;
          dispatch(y);
        }
      } catch (...) {
        // A completion's trouble never ends the engine thread.
      }
      const auto now = Clock::now();
      step_average += (now - item_start - step_average) / 8;
      item_start = now;
    }
    if (stop) return;
  }
}

void IoEngine::workop_loop(WorkOp* w, int index) noexcept {
  name_thread("Thread WorkOp " + std::to_string(index));
  std::unique_lock lock(w->mutex);
  for (;;) {
    w->cv.wait(lock, [&] { return w->stop || !w->queue.empty(); });
    if (w->queue.empty()) return;  // stopped
    auto y = std::move(w->queue.front());
    w->queue.pop_front();
    lock.unlock();
    run_yarn(y);
    y.reset();
    lock.lock();
  }
}

void IoEngine::dispatch(const std::shared_ptr<IoYarn>& y) {
  if (workops_.empty()) return run_yarn(y);
  int t;
  {
    std::lock_guard lock(y->mutex);
    if (y->thread_id < 0) {
      thread_local std::minstd_rand rng(std::random_device{}());
      y->thread_id = static_cast<int>(rng() % workops_.size());
    }
    t = y->thread_id;
  }
  WorkOp& w = *workops_[static_cast<std::size_t>(t)];
  {
    std::lock_guard lock(w.mutex);
    if (w.stop) return;
    w.queue.push_back(y);
  }
  w.cv.notify_one();
}

// ---------------------------------------------------------------- accepting

void IoEngine::pause_listener(std::size_t li) {
  stats_.accept_pauses++;
  std::lock_guard lock(paused_mutex_);
  paused_[li] = Clock::now() + kAcceptPause;
}

void IoEngine::accept_ready(std::size_t li) noexcept {
  if (li >= server_.listeners_.size() || server_.stopping_) return;
  auto& l = *server_.listeners_[li];
  std::uint64_t taken = 0;
  auto count_taken = [&] {
    std::uint64_t most = stats_.most_accepted_at_once.load();
    while (taken > most && !stats_.most_accepted_at_once.compare_exchange_weak(most, taken)) {
    }
  };
  for (int i = 0; i < accept_batch_; ++i) {
    if (server_.stopping_) return count_taken();
    if (!server_.descriptors_left(l)) {
      count_taken();
      return pause_listener(li);
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        count_taken();
        return pause_listener(li);  // armed again by the sweep, not spun on
      }
      break;  // EAGAIN: nothing more waiting
    }
    l.last_fd = fd;
    ++taken;
    stats_.accepted++;
    try {
      accepted(li, fd, peer);
    } catch (...) {
      // The connection was closed; the listener goes on.
    }
  }
  count_taken();
  try {
    port_->rearm(l.fd, kListenerBit | li, EPOLLIN);
  } catch (...) {
    pause_listener(li);
  }
}

void IoEngine::accepted(std::size_t li, int fd, const sockaddr_storage& peer) {
  const auto& run = server_.run_;
  if (run.max_connections > 0 && server_.count() >= static_cast<std::size_t>(run.max_connections)) {
    ::close(fd);
    return;
  }
  if (!run.use_nagle) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  auto conn = std::make_shared<Connection>(fd, peer);  // owns fd from here
  const std::uint64_t key = next_key_++;
  std::weak_ptr<CompletionPort> port = port_;
  conn->set_driven(
      [port, key] {
        if (auto p = port.lock()) p->post(key);
      },
      run.write_queue_limit);
  const auto& binding = server_.listeners_[li]->binding;
  auto ctx = std::make_shared<ServerContext>(&server_, conn, binding);
  if (run.make_intercept) conn->set_intercept(run.make_intercept(*ctx));
  if (server_.tls_ && (!run.on_query_tls || run.on_query_tls(binding.port))) conn->start_tls_driven(server_.tls_);
  auto y = std::make_shared<IoYarn>();
  y->key = key;
  y->fd = fd;
  y->ctx = ctx;
  {
    std::lock_guard lock(server_.list_mutex_);
    if (server_.stopping_) return;  // conn closes its descriptor
    server_.contexts_.push_back(ctx);
  }
  {
    Shard& sh = shard(key);
    std::lock_guard lock(sh.mutex);
    sh.yarns.emplace(key, y);
  }
  try {
    // Edge-triggered for good: no arming per step (a system call fewer per
    // message); run_yarn keeps one step at a time.
    port_->add(fd, key, EPOLLIN | EPOLLOUT | EPOLLRDHUP, false);
  } catch (...) {
    {
      std::lock_guard lock(y->mutex);
      y->finished = true;
    }
    retire(y);
    throw;
  }
  dispatch(y);  // before-run step at once
}

// ---------------------------------------------------------------- steps

void IoEngine::run_yarn(const std::shared_ptr<IoYarn>& y) noexcept {
  {
    std::lock_guard lock(y->mutex);
    if (y->finished) return;
    if (y->running) {
      y->again = true;
      return;
    }
    y->running = true;
  }
  for (;;) {
    if (y->in_step.exchange(true)) stats_.overlaps++;
    const bool go_on = step(*y);
    y->in_step = false;
    std::unique_lock lock(y->mutex);
    if (go_on && y->again) {
      y->again = false;
      continue;
    }
    y->running = false;
    if (go_on) return;  // the next readiness, post or wake brings the next step
    y->finished = true;
    lock.unlock();
    retire(y);
    return;
  }
}

bool IoEngine::step(IoYarn& y) noexcept {
  ServerContext& ctx = *y.ctx;
  Connection& io = ctx.connection();
  const auto& run = server_.run_;
  stats_.steps++;
  io.set_reader();
  // Left behind by a hook, OpenSSL's error queue would be read as this
  // connection's: plain connections never look at it.
  if (io.tls()) ERR_clear_error();
  bool own_io = true;  // the engine's own read or send, not a hook's
  try {
    if (server_.stopping_ || !io.open() || io.closed()) return false;
    if (io.output_pending()) io.flush_output();
    if (io.output_overdue()) return false;
    if (y.draining) return io.output_pending();
    // Before anything is read (after the handshake under TLS).
    auto before_run = [&] {
      if (y.before_run) return;
      y.before_run = true;
      y.connect_called = true;
      const bool own = std::exchange(own_io, false);
      if (run.on_connect) run.on_connect(ctx);
      own_io = own;
    };
    if (!io.tls_handshaking()) before_run();
    io.pump_input(y.hangup.exchange(false));
    // Edge-triggered: bytes left behind by the read bound bring no new
    // readiness, so a step of its own comes for them.
    bool more = !io.pump_drained() && !io.peer_closed();
    if (io.tls_handshaking()) {
      if (more) port_->post(y.key);
      return !io.peer_closed();
    }
    own_io = false;
    before_run();
    // A pass without input: the first after connecting when asked for,
    // and one at the owner's wake time.
    bool bare = io.wake_due();
    if (bare) io.clear_wake();
    if (!y.first_executed) {
      y.first_executed = true;
      bare = bare || run.execute_on_connect;
    }
    for (int pass = 0; io.open(); ++pass) {
      const std::size_t before = io.input_size();
      if (before == 0 && !(pass == 0 && bare)) break;
      if (pass == kMaxPasses) {
        more = true;
        break;
      }
      run.on_execute(ctx);
      if (io.input_size() == before || io.input_size() == 0) break;  // waits for more bytes
    }
    if (!io.open()) return false;
    if (io.peer_closed()) {
      if (!io.output_pending()) return false;
      y.draining = true;  // the answer goes out, then the connection ends
      return true;
    }
    if (more) {
      port_->post(y.key);  // the rest after the others had their turn
    } else if (io.input_size() == 0) {
      io.input_buffer().shrink(0);  // an idle connection keeps no read buffer
    }
    return true;
  } catch (const SilentError&) {
    return false;
  } catch (const SocketError& e) {
    // A peer that vanished with a reset while nothing of ours ran just leaves.
    if (!own_io || (e.code() != ECONNRESET && e.code() != EPIPE)) server_.report(ctx, e);
    return false;
  } catch (const std::exception& e) {
    server_.report(ctx, e);
    return false;
  } catch (...) {
    server_.report(ctx, NetError("unknown exception in a connection step"));
    return false;
  }
}

void IoEngine::retire(const std::shared_ptr<IoYarn>& y) noexcept {
  port_->remove(y->fd);  // no readiness of it from here on
  {
    std::lock_guard lock(release_mutex_);
    release_.push_back(y);
  }
  release_cv_.notify_one();
}

// ---------------------------------------------------------------- release

void IoEngine::release_loop() noexcept {
  name_thread("qir-release");
  std::unique_lock lock(release_mutex_);
  for (;;) {
    release_cv_.wait_for(lock, kSweepInterval, [&] { return release_stop_ || !release_.empty(); });
    std::vector<std::shared_ptr<IoYarn>> batch;
    batch.swap(release_);
    const bool stop = release_stop_;
    lock.unlock();
    // Every yarn waiting, in one pass.
    for (auto& y : batch) release_one(y);
    batch.clear();
    sweep();
    lock.lock();
    if (stop && release_.empty()) return;
  }
}

void IoEngine::release_one(const std::shared_ptr<IoYarn>& y) noexcept {
  {
    Shard& sh = shard(y->key);
    std::lock_guard lock(sh.mutex);
    sh.yarns.erase(y->key);
  }
  ServerContext& ctx = *y->ctx;
  Connection& io = ctx.connection();
  ERR_clear_error();
  if (y->connect_called && server_.run_.on_disconnect) {
    try {
      server_.run_.on_disconnect(ctx);
    } catch (const SilentError&) {
    } catch (const std::exception& e) {
      server_.report(ctx, e);
    } catch (...) {
    }
  }
  try {
    io.flush_output();
  } catch (...) {
  }
  try {
    io.disconnect(false);
  } catch (...) {
  }
  io.close();
  {
    std::lock_guard lock(server_.list_mutex_);
    auto& list = server_.contexts_;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->get() == &ctx) {
        list.erase(it);
        break;
      }
    }
  }
  stats_.released++;
  server_.list_cv_.notify_all();
  ERR_clear_error();
}

void IoEngine::sweep() noexcept {
  try {
    const auto now = Clock::now();
    if (now >= next_overdue_scan_) {
      next_overdue_scan_ = now + kOverdueScanInterval;
      std::vector<std::shared_ptr<ServerContext>> overdue, due;
      {
        std::lock_guard lock(server_.list_mutex_);
        for (const auto& c : server_.contexts_) {
          if (c->connection().output_overdue())
            overdue.push_back(c);
          else if (c->connection().wake_due())
            due.push_back(c);
        }
      }
      for (auto& c : overdue) c->connection().disconnect(false);
      for (auto& c : due) c->connection().request_step();
    }
    std::lock_guard lock(paused_mutex_);
    for (std::size_t i = 0; i < paused_.size(); ++i) {
      if (paused_[i] == Clock::time_point{} || paused_[i] > now || server_.stopping_) continue;
      paused_[i] = Clock::time_point{};
      port_->rearm(server_.listeners_[i]->fd, kListenerBit | i, EPOLLIN);
    }
  } catch (...) {
  }
}

}  // namespace plat
