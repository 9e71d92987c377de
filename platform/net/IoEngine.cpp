#include "platform/net/IoEngine.h"

#include "platform/net/NetErrors.h"
#include "platform/net/ShortPoll.h"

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
// Completions taken per wait (IoEngine::kBatch): fewer wake-ups and system
// calls under load; a batch's steps run one after the other on the thread
// that took it, unless they would wait long while another engine thread
// idles, or the thread is held in one step.
constexpr std::uint64_t TailRange(int next, int end) {
  return static_cast<std::uint64_t>(next) << 32 | static_cast<std::uint32_t>(end);
}
constexpr int TailNext(std::uint64_t range) { return static_cast<int>(range >> 32); }
constexpr int TailEnd(std::uint64_t range) { return static_cast<int>(range & 0xffffffffu); }
// A batch's rest waiting longer than this behind the taker's steps goes to
// idle engine threads. Well above a batch of short steps: each hand-off
// wakes a thread, and at a fraction of this a busy engine dealt out part of
// most full batches.
constexpr auto kHandOffAfter = std::chrono::milliseconds(1);
// What waits on the port of an engine thread held this long in one step is
// taken by the sweep thread and run by the other threads.
constexpr auto kStealAfter = std::chrono::milliseconds(50);
constexpr int kMaxPasses = 64;  // execute passes per step before others get a turn
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kSweepInterval = std::chrono::milliseconds(100);
constexpr auto kOverdueScanInterval = std::chrono::milliseconds(250);
// A connection looks up the processor that receives its packets every this
// many steps up to kRegroupSettled steps, then every kRegroupSettled steps
// (one system call each time).
constexpr std::uint32_t kRegroupEvery = 32;
constexpr std::uint32_t kRegroupSettled = 1024;

bool regroup_due(std::uint32_t steps) {
  return steps % (steps <= kRegroupSettled ? kRegroupEvery : kRegroupSettled) == 0;
}

// Index of the engine thread running this code; -1 on other threads.
thread_local int tl_engine_index = -1;
thread_local IoEngine* tl_engine = nullptr;
// The connection whose step or release this thread runs.
thread_local const IoYarn* tl_current_yarn = nullptr;
// Steps in a row that a connection's own step may ask for before its next
// one waits behind the others on the port.
constexpr int kSelfWakeRounds = 4;

// A thread whose next completion tends to come within a short poll's
// budget after its last batch (a peer that answers at once) polls its port
// for it before it sleeps. On one processor a poll would only hold off the
// peer: none there.
using short_poll::PollBudget;

void name_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

// A connection is allocated on the engine thread that accepted it and freed
// on whichever thread ran its last step; with glibc's default of up to
// eight arenas per core, every thread fills an arena of its own and the
// process grows under connect/close churn without reusing what was freed.
// One arena per engine thread that can run at once, as many again for the
// threads they hand requests to (which free what the engine threads
// allocated) and one more keep it level without making these threads wait
// for each other's arena: a request's allocations run in parallel as they
// do with a thread per connection. The user's MALLOC_ARENA_MAX, when set,
// wins.
void limit_malloc_arenas(int engine_threads) {
  static std::once_flag once;
  std::call_once(once, [engine_threads] {
    const int arenas = std::max(2, 2 * std::min(engine_threads, usable_processors()) + 1);
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, arenas);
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

int engine_concurrency(int threads, int processors) { return std::clamp(processors, 1, std::max(1, threads)); }

// ---------------------------------------------------------------- yarn slots

// Why a key never touches a released connection nor frees one under a step:
// - Slots are never freed while the engine runs: the table lives in the hub,
//   which goes after the engine's threads have ended and the last wake hook
//   has let go. Any key, however old, leads to a live IoYarn.
// - A yarn's key changes only under its mutex, when a new connection takes
//   the slot; that happens only after the slot was freed, which the thread
//   that ran the last step does at the end of the release, after it set
//   kFinished under the mutex.
// - Key and flags share one word. Everyone who acts on a key leaves unless
//   the key matches and kFinished is clear: run_yarn by one compare-and-swap
//   on the whole word (so a key that matched cannot have been replaced when
//   kRunning is set), dispatch and the rehoming sweep under the slot's
//   mutex. A step runs only on the thread that set kRunning. So a readiness, post or wake that comes after its
//   connection ended finds a finished slot or another key, and leaves without reading anything else; it never starts a
//   step of the slot's next connection.
// - A stale readiness (a descriptor closed while another process still
//   held it, so that its watch outlived it) carries the old key: the same.
// Generations wrap after 2^29 connections in one slot, far beyond what a
// completion can wait in a queue.
YarnTable::YarnTable() : chunks_(std::make_unique<std::atomic<IoYarn*>[]>(kMaxChunks)) {}

YarnTable::~YarnTable() {
  for (std::size_t i = 0; i < kMaxChunks; ++i) delete[] chunks_[i].load(std::memory_order_relaxed);
}

std::pair<IoYarn*, std::uint64_t> YarnTable::acquire() {
  std::uint32_t slot;
  {
    std::lock_guard lock(mutex_);
    if (free_.empty()) {
      const std::size_t made = made_.load(std::memory_order_relaxed);
      if (made >= kChunk * kMaxChunks) throw std::bad_alloc();
      free_.reserve(made + kChunk);
      auto* chunk = new IoYarn[kChunk];
      for (std::size_t i = 0; i < kChunk; ++i)
        chunk[i].tag.store((made + i) | IoYarn::kFinished,
                           std::memory_order_relaxed);  // generation 0: never handed out
      for (std::size_t i = kChunk; i-- > 0;) free_.push_back(static_cast<std::uint32_t>(made + i));
      chunks_[made / kChunk].store(chunk, std::memory_order_release);
      made_.store(made + kChunk, std::memory_order_release);
    }
    slot = free_.back();
    free_.pop_back();
  }
  live_.fetch_add(1, std::memory_order_relaxed);
  IoYarn* y = at(slot);
  std::lock_guard lock(y->mutex);
  std::uint64_t generation = ((y->key() >> 32) + 1) & ((std::uint64_t{1} << 29) - 1);
  if (generation == 0) generation = 1;
  // Set at once, kFinished still set: even a key that is never put to use
  // (a connection refused during setup) is not handed out again.
  const std::uint64_t key = generation << 32 | slot;
  y->tag.store(key | IoYarn::kFinished, std::memory_order_release);
  return {y, key};
}

void YarnTable::free(IoYarn& y) noexcept {
  std::uint32_t slot;
  {
    std::lock_guard lock(y.mutex);
    slot = static_cast<std::uint32_t>(y.key() & kSlotMask);
  }
  live_.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  free_.push_back(slot);  // room reserved when the slot was made
}

constexpr std::size_t kStepSlots = 65;  // up to 64 engine threads and one for the rest

IoEngine::IoEngine(TcpServer& server) : server_(server), step_counts_(std::make_unique<StepCount[]>(kStepSlots)) {}

void IoEngine::count_step() noexcept {
  const int i = tl_engine_index;
  if (i >= 0 && static_cast<std::size_t>(i) + 1 < kStepSlots) {
    // Only engine thread i writes slot i.
    auto& n = step_counts_[static_cast<std::size_t>(i)].n;
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  } else {
    step_counts_[kStepSlots - 1].n.fetch_add(1, std::memory_order_relaxed);
  }
}

const IoEngine::Stats& IoEngine::stats() const noexcept {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kStepSlots; ++i) sum += step_counts_[i].n.load(std::memory_order_relaxed);
  // Readers at once never make it go back.
  std::uint64_t seen = stats_.steps.load(std::memory_order_relaxed);
  while (sum > seen && !stats_.steps.compare_exchange_weak(seen, sum, std::memory_order_relaxed)) {
  }
  return stats_;
}

IoEngine::~IoEngine() { stop(); }

void IoEngine::start() {
  const auto& run = server_.run_;
  threads_ = engine_thread_count(run.engine_threads);
  limit_malloc_arenas(threads_);
  auto hub = std::make_shared<Hub>();
  for (int i = 0; i < threads_; ++i) hub->ports.push_back(std::make_unique<CompletionPort>());
  hub_ = std::move(hub);
  homed_ = std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(threads_));
  // More threads than processors run one step each at once and the kernel
  // time-slices them: a connection on a preempted thread waits a slice. So
  // only as many threads as processors take connections; the others stand
  // by for threads held long in one step.
  serving_ = std::make_unique<std::atomic<bool>[]>(static_cast<std::size_t>(threads_));
  const int processors = usable_processors();
  one_processor_.store(processors < 2, std::memory_order_relaxed);
  const int concurrency = engine_concurrency(threads_, processors);
  for (int i = 0; i < threads_; ++i) serving_[static_cast<std::size_t>(i)].store(i < concurrency);
  clocks_ = std::make_unique<ThreadClock[]>(static_cast<std::size_t>(threads_));
  tails_ = std::make_unique<BatchTail[]>(static_cast<std::size_t>(threads_));
  accept_batch_ = static_cast<int>(
      std::min<long long>(kMaxAcceptBatch, static_cast<long long>(threads_) * std::max(1, run.accept_multiplier)));
  wait_ms_ = run.engine_wait_ms > 0 ? run.engine_wait_ms : 10000;
  paused_.assign(server_.listeners_.size(), Clock::time_point{});
  for (std::size_t i = 0; i < server_.listeners_.size(); ++i) watch_listener(i);
  std::vector<std::thread::id> ids;
  sweep_thread_ = std::thread([this] { sweep_loop(); });
  ids.push_back(sweep_thread_.get_id());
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
  if (!hub_) return;
  {
    std::lock_guard lock(paused_mutex_);
    for (std::size_t i = 0; i < server_.listeners_.size(); ++i) unwatch_listener(i);
  }
  server_.disconnect_all();
  {
    std::unique_lock lock(server_.list_mutex_);
    server_.list_cv_.wait(lock, [&] { return server_.contexts_.empty(); });
  }
  for (std::size_t i = 0; i < engine_threads_.size(); ++i) port(static_cast<int>(i)).post(CompletionPort::kStopKey);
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
    std::lock_guard lock(sweep_mutex_);
    sweep_stop_ = true;
  }
  sweep_cv_.notify_one();
  sweep_thread_.join();
  hub_.reset();
}

int IoEngine::serving() const {
  int n = 0;
  for (int i = 0; hub_ && i < threads_; ++i) n += serves(i) ? 1 : 0;
  return n;
}

int IoEngine::pick_home(int first) const {
  int home = -1;
  for (int k = 0; k < threads_; ++k) {
    const int j = (first + k) % threads_;
    if (!serves(j)) continue;
    if (home < 0 || homed_[j].load(std::memory_order_relaxed) < homed_[home].load(std::memory_order_relaxed)) home = j;
  }
  return home < 0 ? first : home;
}

std::size_t IoEngine::yarn_count() const { return hub_ ? hub_->yarns.live() : 0; }

// ---------------------------------------------------------------- threads

bool IoEngine::hand_off(int from, const Completion* items, int n, bool& stop, Clock::rep idle_before) {
  int idle[64];
  int m = 0;
  // A thread that only paused between two batches of its own is about to
  // get its next one: waking it costs a switch and gains nothing.
  for (int j = 0; j < threads_ && m < 64; ++j) {
    if (j == from || !serves(j) || port(j).waiters() == 0) continue;
    const ThreadClock& c = clocks_[static_cast<std::size_t>(j)];
    if (c.busy_since.load(std::memory_order_relaxed) == 0 &&
        c.idle_since.load(std::memory_order_relaxed) <= idle_before)
      idle[m++] = j;
  }
  if (m == 0) return false;
  // Round the idle threads, one completion each in turn.
  Completion share[kBatch];
  for (int k = 0; k < m; ++k) {
    int count = 0;
    for (int i = k; i < n; i += m) {
      if (items[i].key == CompletionPort::kStopKey) {
        stop = true;  // ours: it ends this thread after its batch
        continue;
      }
      share[count++] = items[i];
    }
    port(idle[k]).hand_off(share, count);
    stats_.handed_off += static_cast<std::uint64_t>(count);
  }
  return true;
}

void IoEngine::engine_loop(int index) noexcept {
  name_thread("Thread_IO " + std::to_string(index));
  tl_engine_index = index;
  tl_engine = this;
  CompletionPort& own = port(index);
  BatchTail& tail = tails_[static_cast<std::size_t>(index)];
  Completion* const batch = tail.items;
  Clock::duration step_average{};  // of this thread's completions, smoothed
  PollBudget poll;
  for (;;) {
    int n = 0;
    {
      // The sweep may still be copying the rest of the last batch.
      std::lock_guard wait_for_taker(tail.mutex);
    }
    try {
      const auto budget = one_processor_.load(std::memory_order_relaxed) ? Clock::duration::zero() : poll.get();
      if (budget > Clock::duration::zero()) {
        const auto until = Clock::now() + budget;
        if ((n = own.get_many(batch, kBatch, 0)) == 0 &&
            short_poll::poll_until(until, [&] { return (n = own.get_many(batch, kBatch, 0)) > 0; }))
          stats_.polled.fetch_add(1, std::memory_order_relaxed);
      }
      if (n == 0) {
        const auto slept = Clock::now();
        n = own.get_many(batch, kBatch, wait_ms_);
        poll.slept(Clock::now() - slept);  // a time-out counts as a long sleep
      }
    } catch (...) {
      continue;
    }
    if (n == 0) stats_.idle_waits++;
    tail.range.store(TailRange(0, n), std::memory_order_release);
    bool stop = false;
    const auto batch_start = Clock::now();
    auto item_start = batch_start;
    ThreadClock& clock = clocks_[static_cast<std::size_t>(index)];
    for (;;) {
      // Only this thread raises next; the sweep only lowers end.
      std::uint64_t range = tail.range.load(std::memory_order_relaxed);
      const int i = TailNext(range);
      const int end = TailEnd(range);
      if (i >= end) break;
      clock.busy_since.store(item_start.time_since_epoch().count(), std::memory_order_relaxed);
      if (!tail.range.compare_exchange_strong(range, TailRange(i + 1, end), std::memory_order_relaxed)) continue;
      // The rest of the batch would wait long behind this thread's steps
      // while another thread has had nothing to do all the while: it goes
      // to the idle ones. Short steps stay together (a hand-off costs a
      // wake-up).
      if (i + 1 < end && (item_start - batch_start) + step_average > kHandOffAfter) {
        std::uint64_t rest = TailRange(i + 1, end);
        if (tail.range.compare_exchange_strong(rest, TailRange(i + 1, i + 1), std::memory_order_relaxed)) {
          bool given = false;
          try {
            given = hand_off(index, batch + i + 1, end - i - 1, stop, batch_start.time_since_epoch().count());
          } catch (...) {
            // Run here after all.
          }
          // Nobody takes from an empty rest: it is put back as it was.
          if (!given) tail.range.store(TailRange(i + 1, end), std::memory_order_release);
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
        } else if (IoYarn* y = hub_->yarns.at(c.key)) {
          // A hang-up that came with bytes may have no readiness of its own
          // after they are read: the step reads on to the end of stream.
          dispatch(*y, c.key, (c.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
        }
      } catch (...) {
        // A completion's trouble never ends the engine thread.
      }
      const auto now = Clock::now();
      step_average += (now - item_start - step_average) / 8;
      item_start = now;
    }
    if (n > 0) clock.idle_since.store(item_start.time_since_epoch().count(), std::memory_order_relaxed);
    clock.busy_since.store(0, std::memory_order_relaxed);
    if (stop) return;
  }
}

void IoEngine::workop_loop(WorkOp* w, int index) noexcept {
  name_thread("Thread WorkOp " + std::to_string(index));
  std::unique_lock lock(w->mutex);
  for (;;) {
    w->cv.wait(lock, [&] { return w->stop || !w->queue.empty(); });
    if (w->queue.empty()) return;  // stopped
    const auto [y, key] = w->queue.front();
    w->queue.pop_front();
    lock.unlock();
    run_yarn(*y, key, false);
    lock.lock();
  }
}

void IoEngine::dispatch(IoYarn& y, std::uint64_t key, bool hangup) {
  if (workops_.empty()) return run_yarn(y, key, hangup);
  int t;
  {
    std::lock_guard lock(y.mutex);
    const std::uint64_t tag = y.tag.load(std::memory_order_relaxed);
    if ((tag & IoYarn::kKeyMask) != key) return;
    if (hangup) y.hangup = true;  // kept even during setup: see run_yarn
    if (tag & IoYarn::kFinished) return;
    if (y.thread_id < 0) {
      thread_local std::minstd_rand rng(std::random_device{}());
      y.thread_id = static_cast<int>(rng() % workops_.size());
    }
    t = y.thread_id;
  }
  WorkOp& w = *workops_[static_cast<std::size_t>(t)];
  {
    std::lock_guard lock(w.mutex);
    if (w.stop) return;
    w.queue.emplace_back(&y, key);
  }
  w.cv.notify_one();
}

// ---------------------------------------------------------------- accepting

// Every serving thread's port watches every listener, level-triggered and
// exclusive: a connection that comes wakes one waiting thread, which
// accepts it, so no one thread accepts for all.
void IoEngine::watch_listener(std::size_t li) {
  for (int i = 0; i < threads_; ++i)
    if (serves(i)) port(i).add_shared(server_.listeners_[li]->fd, kListenerBit | li, EPOLLIN);
}

void IoEngine::unwatch_listener(std::size_t li) noexcept {
  for (int i = 0; i < threads_; ++i) port(i).remove(server_.listeners_[li]->fd);
}

void IoEngine::pause_listener(std::size_t li) {
  std::lock_guard lock(paused_mutex_);
  if (paused_[li] != Clock::time_point{}) return;  // another thread paused it first
  stats_.accept_pauses++;
  paused_[li] = Clock::now() + kAcceptPause;
  unwatch_listener(li);  // watched again by the sweep, not spun on
}

// The batch is taken off the backlog before any of it is set up, so that
// other engine threads accept the next connections while this one runs the
// batch's first steps.
void IoEngine::accept_ready(std::size_t li) noexcept {
  // Only engine threads take a listener's readiness.
  if (li >= server_.listeners_.size() || server_.stopping_ || tl_engine_index < 0) return;
  auto& l = *server_.listeners_[li];
  BatchTail& tail = tails_[static_cast<std::size_t>(tl_engine_index)];
  thread_local std::vector<PendingAccept> batch;
  batch.clear();
  bool pause = false;
  for (int i = 0; i < accept_batch_; ++i) {
    if (server_.stopping_) break;
    if (!server_.descriptors_left(l)) {
      pause = true;
      break;
    }
    PendingAccept t{-1, li, {}};
    socklen_t len = sizeof t.peer;
    t.fd = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&t.peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (t.fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pause = true;
      break;  // EAGAIN: nothing more waiting
    }
    l.last_fd = t.fd;
    try {
      batch.push_back(t);
    } catch (...) {
      ::close(t.fd);
      pause = true;
      break;
    }
  }
  const std::uint64_t taken = batch.size();
  stats_.accepted += taken;
  std::uint64_t most = stats_.most_accepted_at_once.load();
  while (taken > most && !stats_.most_accepted_at_once.compare_exchange_weak(most, taken)) {
  }
  if (pause) pause_listener(li);
  // Each is set up, and its first step run, in turn; the ones still waiting
  // for that are where the sweep takes them while a first step holds this
  // thread.
  {
    std::lock_guard lock(tail.mutex);
    tail.accepts.swap(batch);
    tail.accepts_next = 0;
  }
  batch.clear();
  for (;;) {
    PendingAccept p;
    {
      std::lock_guard lock(tail.mutex);
      if (tail.accepts_next >= tail.accepts.size()) {
        tail.accepts.clear();
        tail.accepts_next = 0;
        break;
      }
      p = tail.accepts[tail.accepts_next++];
    }
    try {
      accepted(p.listener, p.fd, p.peer);
    } catch (...) {
      // The connection was closed; the listener goes on.
    }
  }
}

void IoEngine::accepted(std::size_t li, int fd, const sockaddr_storage& peer) {
  const auto& run = server_.run_;
  if (run.max_connections > 0 && server_.count() >= static_cast<std::size_t>(run.max_connections)) {
    ::close(fd);
    return;
  }
  // Owns fd from here; TCP_NODELAY came with it from the listener.
  const auto& local = server_.listeners_[li]->local;
  auto conn = std::make_shared<Connection>(fd, peer, local ? &*local : nullptr);
  YarnTable& yarns = hub_->yarns;
  const auto [yp, key] = yarns.acquire();
  IoYarn& y = *yp;
  // Its engine thread: the serving one with the fewest connections; of
  // equals, the thread that accepted it (no hand-over), else the next ones
  // round.
  const int first =
      tl_engine_index >= 0 ? tl_engine_index : static_cast<int>(key % static_cast<std::uint64_t>(threads_));
  const int home = pick_home(first);
  // Nobody acts on the slot while it is `finished`: until then, whatever
  // key leads here is dropped.
  y.fd = fd;
  y.home.store(home, std::memory_order_relaxed);
  y.before_run = y.connect_called = y.first_executed = y.draining = y.self_wake = false;
  y.steps = 0;
  y.thread_id = -1;
  y.in_step.store(false, std::memory_order_relaxed);
  y.hangup.store(false, std::memory_order_relaxed);
  try {
    // A wake goes to the connection's home of the moment (the sweep may
    // move it); after release or stop it goes nowhere.
    conn->set_driven(
        [hub = std::weak_ptr<Hub>(hub_), yp = &y, key = key] {
          const auto h = hub.lock();
          if (!h) return;
          // Asked for by its own step (a disconnect, output left queued): the
          // step that runs now goes round once more, no post needed. (This
          // thread runs the slot's step: its key cannot change meanwhile.)
          if (tl_current_yarn == yp && yp->key() == key) {
            yp->self_wake = true;
            return;
          }
          h->ports[static_cast<std::size_t>(yp->home.load(std::memory_order_relaxed))]->post(key);
        },
        run.write_queue_limit);
    const auto& binding = server_.listeners_[li]->binding;
    y.ctx = std::make_shared<ServerContext>(&server_, conn, binding);
    if (run.make_intercept) conn->set_intercept(run.make_intercept(*y.ctx));
    if (server_.tls_ && (!run.on_query_tls || run.on_query_tls(binding.port))) conn->start_tls_driven(server_.tls_);
    // Edge-triggered for good: no arming per step (a system call fewer per
    // message); run_yarn keeps one step at a time. A readiness before the
    // slot goes live below starts no step: the first step reads its bytes
    // anyway, and its hang-up is kept for that step (run_yarn).
    port(home).add(fd, key, EPOLLIN | EPOLLOUT | EPOLLRDHUP, false);
    std::lock_guard lock(server_.list_mutex_);
    if (server_.stopping_) throw SilentError("stopping");  // conn closes its descriptor, ending the watch
    server_.contexts_.push_back(y.ctx);
  } catch (...) {
    y.ctx.reset();
    yarns.free(y);
    throw;
  }
  homed_[home].fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(y.mutex);
    y.tag.fetch_and(~IoYarn::kFinished, std::memory_order_release);  // from here on its key starts steps
  }
  // The before-run step at once, on its own thread.
  if (home == tl_engine_index || !workops_.empty())
    dispatch(y, key, false);
  else
    port(home).post(key);
}

// ---------------------------------------------------------------- steps

void IoEngine::run_yarn(IoYarn& y, std::uint64_t key, bool hangup) noexcept {
  if (hangup) {
    std::lock_guard lock(y.mutex);
    // Kept even while the connection is still being set up (its watch
    // starts before its steps may): that readiness is dropped and the first
    // step reads the bytes anyway, but a short read stops before the end of
    // stream and, edge-triggered, no later readiness reports the hang-up
    // again. After the release the flag is harmless: the next connection
    // in the slot starts without it. (Under the mutex: the key cannot change
    // between the check and the store.)
    if (y.key() != key) return;
    y.hangup.store(true, std::memory_order_relaxed);
  }
  std::uint64_t tag = y.tag.load(std::memory_order_acquire);
  for (;;) {
    if ((tag & IoYarn::kKeyMask) != key || (tag & IoYarn::kFinished)) return;  // gone, or not yet live
    if (tag & IoYarn::kRunning) {
      // The thread running it goes round once more and sees what was done
      // before this call (a release even where kAgain is set already).
      if (y.tag.compare_exchange_weak(tag, tag | IoYarn::kAgain, std::memory_order_release, std::memory_order_acquire))
        return;
      continue;
    }
    if (y.tag.compare_exchange_weak(tag, tag | IoYarn::kRunning, std::memory_order_acquire, std::memory_order_acquire))
      break;
  }
  int self_rounds = 0;
  for (;;) {
    if (y.in_step.exchange(true)) stats_.overlaps++;
    const IoYarn* outer = std::exchange(tl_current_yarn, &y);
    const bool go_on = step(y);
    tl_current_yarn = outer;
    const bool self_wake = std::exchange(y.self_wake, false);
    y.in_step.store(false, std::memory_order_relaxed);
    if (go_on) {
      if (y.tag.load(std::memory_order_acquire) & IoYarn::kAgain) {
        y.tag.fetch_and(~IoYarn::kAgain, std::memory_order_acq_rel);
        continue;
      }
      if (self_wake && ++self_rounds <= kSelfWakeRounds) continue;
      // Ends the step unless a readiness or a wake came meanwhile. (Only
      // this thread may free the slot, and it has not: the key is unchanged.)
      std::uint64_t running = key | IoYarn::kRunning;
      if (!y.tag.compare_exchange_strong(running, key, std::memory_order_acq_rel, std::memory_order_acquire)) {
        y.tag.fetch_and(~IoYarn::kAgain, std::memory_order_acq_rel);
        continue;
      }
      // After the others had their turn.
      if (self_wake) home_port(y).post(key);
      return;  // the next readiness, post or wake brings the next step
    }
    {
      std::lock_guard lock(y.mutex);
      y.tag.store(key | IoYarn::kFinished, std::memory_order_release);
    }
    retire(y);
    return;
  }
}

bool IoEngine::step(IoYarn& y) noexcept {
  ServerContext& ctx = *y.ctx;
  Connection& io = ctx.connection();
  const auto& run = server_.run_;
  count_step();
  const std::uint32_t steps = ++y.steps;
  io.set_reader();
  // Left behind by a hook, OpenSSL's error queue would be read as this
  // connection's: plain connections never look at it.
  if (io.tls()) ERR_clear_error();
  bool own_io = true;  // the engine's own read or send, not a hook's
  try {
    if (server_.stopping_ || io.closed()) return false;
    if (!io.open()) return io.linger_round();  // a graceful close reads to the peer's end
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
    // A plain load first: no locked write per step when no hang-up came.
    io.pump_input(y.hangup.load(std::memory_order_relaxed) && y.hangup.exchange(false));
    // Edge-triggered: bytes left behind by the read bound bring no new
    // readiness, so a step of its own comes for them.
    bool more = !io.pump_drained() && !io.peer_closed();
    if (io.tls_handshaking()) {
      if (more) home_port(y).post(y.key());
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
    if (!io.open()) return io.linger_round();
    if (io.peer_closed()) {
      if (!io.output_pending()) return false;
      y.draining = true;  // the answer goes out, then the connection ends
      return true;
    }
    if (more) {
      home_port(y).post(y.key());  // the rest after the others had their turn
    } else if (io.input_size() == 0) {
      io.input_buffer().shrink(0);  // an idle connection keeps no read buffer
    }
    if (regroup_due(steps)) follow_receiving_cpu(y);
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

// Released on the thread that ran the last step: a hand-off to one release
// thread per connection made that thread the limit of every server that
// closes after each answer.
//
// No EPOLL_CTL_DEL first: the release closes the descriptor, and the
// engine never shares or keeps one, so the close itself ends the watch (a
// system call fewer per connection). Where another process briefly holds
// the socket (a spawn between fork and exec), the watch outlives the close
// until that copy goes; what it reports carries this connection's key and
// finds the slot finished or taken by another key.
void IoEngine::retire(IoYarn& y) noexcept { release_one(y); }

// ---------------------------------------------------------------- release

void IoEngine::sweep_loop() noexcept {
  name_thread("qir-sweep");
  std::unique_lock lock(sweep_mutex_);
  while (!sweep_stop_) {
    sweep_cv_.wait_for(lock, kSweepInterval, [&] { return sweep_stop_ || sweep_now_; });
    if (sweep_stop_) return;
    sweep_now_ = false;
    lock.unlock();
    sweep();
    lock.lock();
  }
}

void IoEngine::release_one(IoYarn& y) noexcept {
  homed_[y.home.load(std::memory_order_relaxed)].fetch_sub(1, std::memory_order_relaxed);
  ServerContext& ctx = *y.ctx;
  Connection& io = ctx.connection();
  // As before a step: plain connections never read OpenSSL's error queue,
  // and what this release leaves is cleared before the next TLS step here.
  if (io.tls()) ERR_clear_error();
  // Wakes from here on find it finished: none is posted.
  const IoYarn* outer = std::exchange(tl_current_yarn, &y);
  if (y.connect_called && server_.run_.on_disconnect) {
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
  tl_current_yarn = outer;
  const std::shared_ptr<ServerContext> gone = std::move(y.ctx);
  hub_->yarns.free(y);  // the slot may serve another connection from here on
  {
    std::lock_guard lock(server_.list_mutex_);
    server_.remove_context(*gone);
  }
  stats_.released++;
  server_.list_cv_.notify_all();
}

IoEngine::StepMark IoEngine::current_step() {
  IoEngine* e = tl_engine;
  if (!e || tl_engine_index < 0) return {};
  const auto i = static_cast<std::size_t>(tl_engine_index);
  return {e, tl_engine_index, e->clocks_[i].busy_since.load(std::memory_order_relaxed)};
}

void IoEngine::step_waits(int thread, Clock::rep since) {
  if (thread < 0 || thread >= threads_ || since == 0) return;
  clocks_[static_cast<std::size_t>(thread)].waits.store(since, std::memory_order_relaxed);
  {
    std::lock_guard lock(sweep_mutex_);
    sweep_now_ = true;
  }
  sweep_cv_.notify_one();
}

bool IoEngine::held_in_step(std::size_t thread, Clock::time_point now) const {
  const Clock::rep since = clocks_[thread].busy_since.load(std::memory_order_relaxed);
  if (since == 0) return false;
  return now - Clock::time_point(Clock::duration(since)) >= kStealAfter ||
         clocks_[thread].waits.load(std::memory_order_relaxed) == since;
}

void IoEngine::steal(Clock::time_point now) {
  if (threads_ < 2) return;
  std::vector<PendingAccept> accepts;
  for (int j = 0; j < threads_; ++j) {
    if (!held_in_step(static_cast<std::size_t>(j), now)) continue;
    CompletionPort& held = port(j);
    // The rest of the batch it runs first (it came before), then its port.
    Completion taken[2 * kBatch];
    int n = 0;
    {
      BatchTail& tail = tails_[static_cast<std::size_t>(j)];
      std::lock_guard lock(tail.mutex);
      std::uint64_t range = tail.range.load(std::memory_order_acquire);
      while (TailNext(range) < TailEnd(range) &&
             !tail.range.compare_exchange_weak(range, TailRange(TailNext(range), TailNext(range)),
                                               std::memory_order_acq_rel, std::memory_order_acquire)) {
      }
      for (int i = TailNext(range); i < TailEnd(range); ++i) taken[n++] = tail.items[i];
      // Connections it accepted and has not set up yet: set up from here,
      // their first steps go to their threads.
      for (std::size_t i = tail.accepts_next; i < tail.accepts.size(); ++i) accepts.push_back(tail.accepts[i]);
      tail.accepts_next = tail.accepts.size();
    }
    for (const PendingAccept& p : accepts) {
      try {
        accepted(p.listener, p.fd, p.peer);
      } catch (...) {
        // The connection was closed.
      }
      stats_.stolen++;
    }
    accepts.clear();
    n += held.get_many(taken + n, kBatch, 0);
    int next = j;
    for (int i = 0; i < n; ++i) {
      if (taken[i].key == CompletionPort::kStopKey) {
        held.post(CompletionPort::kStopKey);  // ends that thread, not another
        continue;
      }
      // Idle threads first, else the next one round.
      int to = -1;
      for (int k = 1; k < threads_ && to < 0; ++k) {
        const int c = (next + k) % threads_;
        if (c != j && port(c).waiters() > 0) to = c;
      }
      if (to < 0) to = (next + 1) % threads_ == j ? (next + 2) % threads_ : (next + 1) % threads_;
      next = to;
      port(to).hand_off(&taken[i], 1);
      stats_.stolen++;
    }
  }
}

void IoEngine::update_serving(Clock::time_point now) {
  const int processors = usable_processors();
  one_processor_.store(processors < 2, std::memory_order_relaxed);
  if (threads_ < 2) return;
  const int want = engine_concurrency(threads_, processors);
  const auto n = static_cast<std::size_t>(threads_);
  bool strays = false;
  {
    std::lock_guard lock(paused_mutex_);
    if (server_.stopping_) return;
    std::vector<char> held(n), on(n);
    int count = 0;
    for (std::size_t j = 0; j < n; ++j) {
      held[j] = held_in_step(j, now);
      on[j] = serving_[j].load(std::memory_order_relaxed);
      count += on[j];
    }
    auto first_free = [&]() -> std::size_t {
      for (std::size_t k = 0; k < n; ++k)
        if (!on[k] && !held[k]) return k;
      return n;
    };
    // A thread held long in one step gives its place to a free one.
    for (std::size_t j = 0; j < n; ++j) {
      if (!on[j] || !held[j]) continue;
      const std::size_t k = first_free();
      if (k == n) break;
      on[k] = 1;
      on[j] = 0;
    }
    // Fewer processors: the last serving threads stop, held ones first.
    while (count > want) {
      std::size_t drop = n;
      for (std::size_t j = n; j-- > 0 && drop == n;)
        if (on[j] && held[j]) drop = j;
      for (std::size_t j = n; j-- > 0 && drop == n;)
        if (on[j]) drop = j;
      on[drop] = 0;
      --count;
    }
    // More processors: free threads join.
    while (count < want) {
      const std::size_t k = first_free();
      if (k == n) break;
      on[k] = 1;
      ++count;
    }
    for (std::size_t j = 0; j < n; ++j) {
      if (on[j] == static_cast<char>(serving_[j].load(std::memory_order_relaxed))) continue;
      serving_[j].store(on[j] != 0, std::memory_order_relaxed);
      CompletionPort& p = port(static_cast<int>(j));
      for (std::size_t li = 0; li < paused_.size(); ++li) {
        const int fd = server_.listeners_[li]->fd;
        p.remove(fd);
        if (!on[j] || paused_[li] != Clock::time_point{}) continue;
        try {
          p.add_shared(fd, kListenerBit | li, EPOLLIN);
        } catch (...) {
          // The other serving threads accept.
        }
      }
    }
    for (std::size_t j = 0; j < n; ++j)
      if (!on[j] && homed_[j].load(std::memory_order_relaxed) > 0) strays = true;
  }
  if (strays) rehome_strays();
}

// Moves every connection of a thread that no longer serves to the serving
// thread with the fewest. Adding it to the new port reports what is ready
// now (edge-triggered too), so nothing that came meanwhile is missed; a step
// under way on the old thread finishes there, and one that the new thread
// is asked for meanwhile follows it (run_yarn keeps one at a time).
void IoEngine::rehome_strays() {
  YarnTable& yarns = hub_->yarns;
  const std::size_t made = yarns.made();
  for (std::size_t slot = 0; slot < made; ++slot) {
    IoYarn& y = *yarns.at(slot);
    if (serves(y.home.load(std::memory_order_relaxed))) continue;
    std::shared_ptr<ServerContext> lost;
    std::uint64_t key;
    {
      std::lock_guard lock(y.mutex);  // release waits: its descriptor stays open
      const int from = y.home.load(std::memory_order_relaxed);
      const std::uint64_t tag = y.tag.load(std::memory_order_relaxed);
      if ((tag & IoYarn::kFinished) || serves(from)) continue;
      key = tag & IoYarn::kKeyMask;
      const int to = pick_home(from);
      if (to == from) continue;
      port(from).remove(y.fd);
      y.home.store(to, std::memory_order_relaxed);
      homed_[from].fetch_sub(1, std::memory_order_relaxed);
      homed_[to].fetch_add(1, std::memory_order_relaxed);
      stats_.rehomed++;
      try {
        port(to).add(y.fd, key, EPOLLIN | EPOLLOUT | EPOLLRDHUP, false);
      } catch (...) {
        lost = y.ctx;  // watched nowhere: it ends
      }
    }
    if (lost) {
      lost->connection().disconnect(false);
      home_port(y).post(key);
    }
  }
}

// The kernel signals a connection's readiness on the processor that
// receives its packets (for loopback, the sending thread's), taking its
// port's locks and ready list there. Connections received on one processor
// share a thread, so each port is written from few processors instead of
// all of them; how many a thread holds stays within a few of the fewest.
// Moved like rehome_strays moves one; a step already posted to the old port
// runs there, one at a time with those on the new one.
void IoEngine::follow_receiving_cpu(IoYarn& y) noexcept {
  if (threads_ < 2) return;
  int serving[64];
  int n = 0;
  int fewest = 0;
  long total = 0;
  for (int j = 0; j < threads_ && n < 64; ++j) {
    if (!serves(j)) continue;
    const int homed = homed_[j].load(std::memory_order_relaxed);
    fewest = n == 0 ? homed : std::min(fewest, homed);
    total += homed;
    serving[n++] = j;
  }
  if (n < 2) return;
  int cpu = -1;
  socklen_t len = sizeof cpu;
  if (::getsockopt(y.fd, SOL_SOCKET, SO_INCOMING_CPU, &cpu, &len) != 0 || cpu < 0) return;
  const int to = serving[cpu % n];
  const int slack = std::max<int>(2, static_cast<int>(total / n / 16));
  if (homed_[to].load(std::memory_order_relaxed) + 1 > fewest + slack) return;
  std::lock_guard lock(y.mutex);  // against rehome_strays
  const int from = y.home.load(std::memory_order_relaxed);
  const std::uint64_t key = y.key();
  if (to == from || !serves(from)) return;  // a stray moves with the sweep
  // The place is taken before the move: threads that move connections to
  // the same thread at once cannot together pass the bound.
  for (int count = homed_[to].load(std::memory_order_relaxed);;) {
    if (count + 1 > fewest + slack) return;
    if (homed_[to].compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) break;
  }
  port(from).remove(y.fd);
  try {
    port(to).add(y.fd, key, EPOLLIN | EPOLLOUT | EPOLLRDHUP, false);
  } catch (...) {
    homed_[to].fetch_sub(1, std::memory_order_relaxed);
    try {
      port(from).add(y.fd, key, EPOLLIN | EPOLLOUT | EPOLLRDHUP, false);
    } catch (...) {
      try {
        y.ctx->connection().disconnect(false);  // watched nowhere: it ends with this step
      } catch (...) {
      }
    }
    return;
  }
  y.home.store(to, std::memory_order_relaxed);
  homed_[from].fetch_sub(1, std::memory_order_relaxed);
  stats_.regrouped++;
}

void IoEngine::sweep() noexcept {
  try {
    const auto now = Clock::now();
    update_serving(now);
    steal(now);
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
      try {
        watch_listener(i);
        paused_[i] = Clock::time_point{};
      } catch (...) {
        unwatch_listener(i);
        paused_[i] = now + kAcceptPause;  // tried again at the next sweep
      }
    }
  } catch (...) {
  }
}

}  // namespace plat
