// The engine scheduler of TcpServer: a few threads serve every connection
// in steps instead of a thread per connection.
//
// Engine threads ("Thread_IO N") wait on one CompletionPort, each taking up
// to eight completions per wait and running them in turn; when the rest of
// a batch would wait long (steps that take long) while another engine
// thread is idle, the rest goes to the idle ones. A listener's
// readiness accepts what is waiting (listeners are armed one-shot); a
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
// release thread, after the descriptor has left the port and before it is
// closed; no descriptor is closed while a step of it runs. Accepting pauses
// (without spinning) while descriptors run short.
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
#include <unordered_map>
#include <vector>

namespace plat {

// Processors this process may run on (its CPU set), at least 1.
int usable_processors();

// Engine threads for a wanted count: <= 0 gives usable processors x 2; the
// result lies in 1..64.
int engine_thread_count(int wanted);

// One connection as the engine runs it.
struct IoYarn {
  std::uint64_t key = 0;
  int fd = -1;
  std::shared_ptr<ServerContext> ctx;
  std::mutex mutex;
  bool running = false;   // a step is under way
  bool again = false;     // readiness or a wake came during the step
  bool finished = false;  // handed to the release thread
  bool before_run = false;
  bool connect_called = false;
  bool first_executed = false;
  bool draining = false;  // peer gone; only queued output is left to send
  int thread_id = -1;     // work thread, drawn on the first step
  std::atomic<bool> in_step{false};
  std::atomic<bool> hangup{false};  // a readiness said the peer hung up
};

class IoEngine {
 public:
  explicit IoEngine(TcpServer& server);
  ~IoEngine();
  IoEngine(const IoEngine&) = delete;
  IoEngine& operator=(const IoEngine&) = delete;

  void start();  // threads up, listeners armed; throws on failure
  void stop();   // connections ended and released, threads joined

  struct Stats {
    std::atomic<std::uint64_t> steps{0};
    std::atomic<std::uint64_t> overlaps{0};       // never above 0
    std::atomic<std::uint64_t> accept_pauses{0};  // EMFILE/ENFILE, descriptor reserve
    std::atomic<std::uint64_t> released{0};
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> most_accepted_at_once{0};  // by one readiness of a listener
    std::atomic<std::uint64_t> idle_waits{0};             // engine waits that ended without a completion
  };
  const Stats& stats() const noexcept { return stats_; }
  std::size_t yarn_count() const;
  int threads() const noexcept { return threads_; }
  // Connections one readiness of a listener may accept.
  int accept_batch() const noexcept { return accept_batch_; }

 private:
  struct WorkOp {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<IoYarn>> queue;
    bool stop = false;
    std::thread thread;
  };
  static constexpr std::uint64_t kListenerBit = std::uint64_t{1} << 62;

  void engine_loop(int index) noexcept;
  void workop_loop(WorkOp* w, int index) noexcept;
  void release_loop() noexcept;
  void accept_ready(std::size_t listener) noexcept;
  void accepted(std::size_t listener, int fd, const sockaddr_storage& peer);
  void pause_listener(std::size_t listener);
  void dispatch(const std::shared_ptr<IoYarn>& y);
  void run_yarn(const std::shared_ptr<IoYarn>& y) noexcept;
  bool step(IoYarn& y) noexcept;
  void retire(const std::shared_ptr<IoYarn>& y) noexcept;
  void release_one(const std::shared_ptr<IoYarn>& y) noexcept;
  void sweep() noexcept;
  std::shared_ptr<IoYarn> find(std::uint64_t key) const;

  TcpServer& server_;
  std::shared_ptr<CompletionPort> port_;
  int threads_ = 1;
  int accept_batch_ = 1;
  int wait_ms_ = 10000;
  std::vector<std::thread> engine_threads_;
  std::vector<std::unique_ptr<WorkOp>> workops_;
  std::atomic<std::uint64_t> next_key_{1};
  Stats stats_;

  // Live yarns by key, in shards so that engine threads rarely meet.
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<IoYarn>> yarns;
  };
  static constexpr std::size_t kShards = 64;
  Shard& shard(std::uint64_t key) const { return shards_[key % kShards]; }
  mutable Shard shards_[kShards];

  std::mutex paused_mutex_;
  std::vector<std::chrono::steady_clock::time_point> paused_;  // per listener; epoch: not paused

  std::mutex release_mutex_;
  std::condition_variable release_cv_;
  std::vector<std::shared_ptr<IoYarn>> release_;
  bool release_stop_ = false;
  std::thread release_thread_;
  std::chrono::steady_clock::time_point next_overdue_scan_{};  // release thread only
};

}  // namespace plat
