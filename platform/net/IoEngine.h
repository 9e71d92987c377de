// The engine scheduler of TcpServer: a few threads serve every connection
// in steps instead of a thread per connection.
//
// Each engine thread ("Thread_IO N") waits on a CompletionPort of its own,
// taking up to 32 completions per wait and running them in turn. As many
// threads serve as the process has processors (its CPU set, re-read by the
// sweep); the others stand by, and one of them takes the place of a serving
// thread held long in one step (at once when its step is said to wait:
// current_step). A connection belongs to one serving thread
// (the one with the fewest connections when it was accepted; moved when its
// thread stops serving): its readiness and its wakes go to that
// thread's port, so a readiness that comes during its step waits there for
// the step's end instead of waking another thread. Once it has run a few
// dozen steps, and now and then after that, it moves to the serving
// thread assigned to the processor that receives its packets (where the
// kernel signals its readiness), as far as the threads' counts stay within
// a few of each other: each port then hears from few processors, and its
// wait-queue lock and ready list stay in fewer caches. When the rest of a
// batch would wait long (steps that take long) while other engine threads
// have been idle since the batch began, the rest goes to the idle ones
// (not to a thread that only paused between batches); what waits on the
// port of a thread held in one step for long is taken by the sweep thread
// and handed to the other threads. A listener's
// readiness accepts what is waiting (every port watches every listener,
// and a new connection wakes one waiting thread); a
// connection's readiness runs one step of it: queued output is sent, what
// the socket holds is read (TLS through memory BIOs, the handshake first),
// the connect hook runs once, then the execute hook as long as it consumes
// input. Connections are watched edge-triggered for reading and writing
// from accept to release, so no arming follows a step: a readiness comes
// for every new arrival and for room after a full send buffer, and a step
// that leaves bytes in the socket (its read bound) posts itself. With work
// threads ("Thread WorkOp N") the steps run there, each connection on one
// work thread drawn at random on its first step.
//
// A listener's readiness accepts up to engine threads x accept_multiplier
// waiting connections; each engine thread waits at most engine_wait_ms for
// a completion (TcpServerOptions).
//
// Guarantees: one connection's steps never overlap (a readiness or a wake
// that comes during a step makes that step go round once more); a step never
// waits; a connection's disconnect hook and its release happen once, on the
// thread that ran its last step, before its descriptor is closed (the close
// ends its watch); readiness or wakes that come for it from then on, or
// after its slot went to another connection, are dropped; no descriptor is
// closed while a step of it runs. Accepting pauses (without spinning) while
// descriptors run short.
#pragma once

#include "platform/net/CompletionPort.h"
#include "platform/net/TcpServer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace plat {

// Processors this process may run on (its CPU set), at least 1.
int usable_processors();

// Engine threads for a wanted count: <= 0 gives usable processors x 2; the
// result lies in 1..64.
int engine_thread_count(int wanted);

// Engine threads that serve connections at once: one per usable processor
// (`processors`, as usable_processors() gives), at most `threads`, at least 1.
int engine_concurrency(int threads, int processors);

// One connection as the engine runs it. Its slot outlives it: once
// released, the slot waits for the next connection under a new key.
//
// What a step touches sits on the first cache line; the mutex and what
// only setup, rehoming and work threads read sit on the second.
struct alignas(64) IoYarn {
  static constexpr std::uint64_t kFinished = std::uint64_t{1} << 61;  // released, or about to be; set while free
  static constexpr std::uint64_t kRunning = std::uint64_t{1} << 62;   // a step is under way
  static constexpr std::uint64_t kAgain = std::uint64_t{1} << 63;     // readiness or a wake came during the step
  static constexpr std::uint64_t kKeyMask = kFinished - 1;
  // The key (slot in the low 32 bits, generation in bits 32-60, never 0;
  // a new one each time the slot is taken) and the flags above, in one
  // word: a step starts and ends with one compare-and-swap each.
  // Readiness, posts and wakes carry the key. The key changes only while
  // the slot is free; kFinished is set and cleared under mutex.
  std::atomic<std::uint64_t> tag{kFinished};
  std::shared_ptr<ServerContext> ctx;
  std::atomic<int> home{0};  // engine thread whose port watches it
  std::atomic<bool> in_step{false};
  std::atomic<bool> hangup{false};  // a readiness said the peer hung up
  bool before_run = false;
  bool connect_called = false;
  bool first_executed = false;
  bool draining = false;    // peer gone; only queued output is left to send
  bool self_wake = false;   // its own step (or release) asked for a step; its thread only
  std::uint32_t steps = 0;  // steps run so far; the step's thread only

  alignas(64) std::mutex mutex;
  int fd = -1;
  int thread_id = -1;  // work thread, drawn on the first step

  std::uint64_t key() const noexcept { return tag.load(std::memory_order_relaxed) & kKeyMask; }
};

// Yarn slots by number. A slot, once made, stays where it is until the
// table goes (after the engine's threads have ended and the last wake hook
// has let go), so a key that outlived its connection always leads to live
// memory: its user takes the slot's mutex and finds another key (or
// `finished`) there.
class YarnTable {
 public:
  static constexpr std::uint64_t kSlotMask = 0xFFFFFFFFu;
  static constexpr std::size_t kChunk = 256;           // slots made at once
  static constexpr std::size_t kMaxChunks = 1u << 13;  // 2M slots

  YarnTable();
  ~YarnTable();
  YarnTable(const YarnTable&) = delete;
  YarnTable& operator=(const YarnTable&) = delete;

  // The slot a key names; nullptr for a slot never made.
  IoYarn* at(std::uint64_t key) const noexcept {
    const std::uint64_t slot = key & kSlotMask;
    if (slot >= kChunk * kMaxChunks) return nullptr;
    IoYarn* chunk = chunks_[slot / kChunk].load(std::memory_order_acquire);
    return chunk ? chunk + slot % kChunk : nullptr;
  }
  // A free slot, under a key of its own (set in it, `finished` still true).
  // Throws std::bad_alloc when none is left.
  std::pair<IoYarn*, std::uint64_t> acquire();
  // Back to the free list; its connection is released and its step over.
  void free(IoYarn& y) noexcept;
  std::size_t live() const noexcept { return live_.load(std::memory_order_relaxed); }
  // Slots made so far (a bound for `at`).
  std::size_t made() const noexcept { return made_.load(std::memory_order_acquire); }

 private:
  std::unique_ptr<std::atomic<IoYarn*>[]> chunks_;
  std::mutex mutex_;
  std::vector<std::uint32_t> free_;
  std::atomic<std::size_t> made_{0};
  std::atomic<std::size_t> live_{0};
};

class IoEngine {
 public:
  explicit IoEngine(TcpServer& server);
  ~IoEngine();
  IoEngine(const IoEngine&) = delete;
  IoEngine& operator=(const IoEngine&) = delete;

  void start();  // threads up, listeners watched; throws on failure
  void stop();   // connections ended and released, threads joined

  struct Stats {
    std::atomic<std::uint64_t> steps{0};
    std::atomic<std::uint64_t> overlaps{0};       // never above 0
    std::atomic<std::uint64_t> accept_pauses{0};  // EMFILE/ENFILE, descriptor reserve
    std::atomic<std::uint64_t> released{0};
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> most_accepted_at_once{0};  // by one readiness of a listener
    std::atomic<std::uint64_t> idle_waits{0};             // engine waits that ended without a completion
    std::atomic<std::uint64_t> stolen{0};                 // completions taken from a thread held in a long step
    std::atomic<std::uint64_t> handed_off{0};             // completions dealt from a batch to idle threads
    std::atomic<std::uint64_t> rehomed{0};                // connections moved off a thread that stopped serving
    std::atomic<std::uint64_t> regrouped{0};  // connections moved to the thread of their receiving processor
    std::atomic<std::uint64_t> polled{0};     // batches a thread's poll caught before it slept
  };
  // Steps are counted per engine thread and summed here.
  const Stats& stats() const noexcept;

  // The step this engine thread runs, for another thread to tell the
  // engine that it waits (a handler asleep inside it): the thread's place
  // and what waits on its port then go to the other engine threads at the
  // sweep's next look, which comes at once, instead of after a long step's
  // time. Empty (engine null) off an engine thread. Valid only while that
  // step runs.
  struct StepMark {
    IoEngine* engine = nullptr;
    int thread = -1;
    std::chrono::steady_clock::rep since = 0;
    explicit operator bool() const { return engine != nullptr; }
    void waits() const {
      if (engine) engine->step_waits(thread, since);
    }
  };
  static StepMark current_step();
  std::size_t yarn_count() const;
  int threads() const noexcept { return threads_; }
  // Engine threads that take connections now (the concurrency).
  int serving() const;
  // Connections one readiness of a listener may accept.
  int accept_batch() const noexcept { return accept_batch_; }

 private:
  struct WorkOp {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::pair<IoYarn*, std::uint64_t>> queue;  // slot, key
    bool stop = false;
    std::thread thread;
  };
  static constexpr std::uint64_t kListenerBit = std::uint64_t{1} << 62;

  void engine_loop(int index) noexcept;
  // Hands completions to engine threads idle since `idle_before` or earlier
  // (never a stop key, which ends its taker); false when no other thread
  // is.
  bool hand_off(int from, const Completion* items, int n, bool& stop, std::chrono::steady_clock::rep idle_before);
  using Ports = std::vector<std::unique_ptr<CompletionPort>>;
  // The ports and the yarn slots, shared with the connections' wake hooks
  // so that a hook that runs during stop finds both in place.
  struct Hub {
    Ports ports;
    YarnTable yarns;
  };
  CompletionPort& port(int i) const { return *hub_->ports[static_cast<std::size_t>(i)]; }
  CompletionPort& home_port(const IoYarn& y) const { return port(y.home.load(std::memory_order_relaxed)); }
  bool serves(int i) const { return serving_[static_cast<std::size_t>(i)].load(std::memory_order_relaxed); }
  // Serving thread with the fewest connections; of equals `first`, else the
  // next ones round.
  int pick_home(int first) const;
  void watch_listener(std::size_t listener);  // on the serving threads' ports
  void unwatch_listener(std::size_t listener) noexcept;
  // Sweep thread: as many serving threads as usable processors, a thread
  // held long in one step replaced by a free one; the connections of
  // threads that no longer serve move to serving ones.
  void update_serving(std::chrono::steady_clock::time_point now);
  void rehome_strays();
  // From its own step: the connection moves to the serving thread that
  // takes the connections whose packets the same processor receives, unless
  // that thread would hold more than a few above the fewest.
  void follow_receiving_cpu(IoYarn& y) noexcept;
  void workop_loop(WorkOp* w, int index) noexcept;
  void sweep_loop() noexcept;
  void accept_ready(std::size_t listener) noexcept;
  void accepted(std::size_t listener, int fd, const sockaddr_storage& peer);
  void pause_listener(std::size_t listener);
  // A readiness, post or wake for `key` (hangup: the readiness said the
  // peer hung up); nothing when its connection is gone.
  void dispatch(IoYarn& y, std::uint64_t key, bool hangup);
  void run_yarn(IoYarn& y, std::uint64_t key, bool hangup) noexcept;
  bool step(IoYarn& y) noexcept;
  void retire(IoYarn& y) noexcept;
  void release_one(IoYarn& y) noexcept;
  void sweep() noexcept;
  // Sweep thread: completions waiting on the port of a thread held long
  // in one step go to the other threads.
  void steal(std::chrono::steady_clock::time_point now);

  TcpServer& server_;
  // Ports, one per engine thread; wake hooks post to a connection's home of
  // the moment.
  std::shared_ptr<Hub> hub_;
  // Per engine thread: it takes connections and watches the listeners
  // (written under paused_mutex_ by start and the sweep).
  std::unique_ptr<std::atomic<bool>[]> serving_;
  // The process may run on one processor only (CPU set read by start and
  // the sweep): its threads do not poll before they sleep.
  std::atomic<bool> one_processor_{false};
  std::unique_ptr<std::atomic<int>[]> homed_;  // connections per engine thread
  // Per engine thread, a cache line each (written per completion by its
  // thread, read by the others and the sweep): start of the completion it
  // runs (steady clock ticks), 0 while it waits; end of its last batch.
  struct alignas(64) ThreadClock {
    std::atomic<std::chrono::steady_clock::rep> busy_since{0};
    std::atomic<std::chrono::steady_clock::rep> idle_since{0};
    std::atomic<std::chrono::steady_clock::rep> waits{0};  // busy_since of a step said to wait
  };
  // Per engine thread, what is left of the batch it runs: items [next, end)
  // of `items`, not yet begun (range = next << 32 | end). Its thread claims
  // each item before it runs it; the sweep takes the rest of a held
  // thread's batch under `mutex`, which the thread takes before it fills
  // the batch again, so the items stay as they were while they are copied.
  // Also the connections it accepted in one go and has not set up yet
  // (`accepts` from `accepts_next`, under `mutex`).
  static constexpr int kBatch = 32;
  struct PendingAccept {
    int fd = -1;
    std::size_t listener = 0;
    sockaddr_storage peer{};
  };
  struct alignas(64) BatchTail {
    std::mutex mutex;
    std::atomic<std::uint64_t> range{0};
    Completion items[kBatch];
    std::vector<PendingAccept> accepts;
    std::size_t accepts_next = 0;
  };
  std::unique_ptr<BatchTail[]> tails_;
  void step_waits(int thread, std::chrono::steady_clock::rep since);
  // Held long in one step, or in a step said to wait.
  bool held_in_step(std::size_t thread, std::chrono::steady_clock::time_point now) const;
  std::unique_ptr<ThreadClock[]> clocks_;
  int threads_ = 1;
  int accept_batch_ = 1;
  int wait_ms_ = 10000;
  std::vector<std::thread> engine_threads_;
  std::vector<std::unique_ptr<WorkOp>> workops_;
  mutable Stats stats_;

  // Steps per engine thread, one cache line each; the last slot counts
  // steps run on other threads (work threads).
  struct alignas(64) StepCount {
    std::atomic<std::uint64_t> n{0};
  };
  std::unique_ptr<StepCount[]> step_counts_;
  void count_step() noexcept;

  std::mutex paused_mutex_;                                    // listener watches, pauses and the serving set
  std::vector<std::chrono::steady_clock::time_point> paused_;  // per listener; epoch: not paused

  // Overdue output, wake times and paused listeners, every 100 ms.
  std::mutex sweep_mutex_;
  std::condition_variable sweep_cv_;
  bool sweep_stop_ = false;
  bool sweep_now_ = false;  // a step said it waits
  std::thread sweep_thread_;
  std::chrono::steady_clock::time_point next_overdue_scan_{};  // sweep thread only
};

}  // namespace plat
