// HTTP/2 streams of the WebSocket+HTTP server: the read loop switches a
// connection that opened with the HTTP/2 preface to the connection's HTTP/2
// layer (qirHTTP2_Connection.h); every complete request stream is then
// handed off, turned into the platform's request and response objects, run
// through the same steps as HTTP/1.1 (built-in files, authorization
// header, session, request pipeline) and answered on its stream.
//
// Hand-off: built-in files, and requests whose handler declared that it
// never waits (OnHTTP2BeforeAsyncRequest leaves Async false), are served on
// the connection's thread, their replies written with the read step's
// output. Every other request goes to TqirHTTP2StreamRunner: the
// connection's thread serves the requests of its read step itself after
// the step, and as soon as one of them runs long (a relay waiting for its
// answer) the rest go to the runner's workers (threads made on demand,
// parked when idle) and a worker reads the connection meanwhile. With
// HTTP2Options.PoolOfThreads on they run on the server's fixed pool
// (TqirHTTP2PoolOfThreads) instead. A handler that waits therefore holds
// up neither PINGs, WINDOW_UPDATEs nor the other streams of its connection
// for more than a moment. A queued request holds its connection and its
// context, so both live until it was answered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "platform/net/IoEngine.h"
#include "websockets/core/http2/qirHTTP2_Classes.h"
#include "websockets/core/websocket/qirWebSocket_Classes_Threads.h"

namespace qir {

// Runs tasks on worker threads made on demand: an idle worker takes the
// next task. Up to one worker per usable processor starts as tasks arrive;
// more (up to aMaxThreads) only when a task has waited
// kqirHTTP2RunnerStallMs with no worker idle and fewer workers than
// processors are running (the others wait inside their tasks, e.g. for
// relays). A server busy computing keeps one worker per processor; one
// whose handlers wait still serves. Workers idle for aIdleMs end. The
// queue is bounded: Submit answers false when it is full.
//
// Tasks belong to an owner (a connection): owners take turns, and no more
// than aPerOwner tasks of one owner run at once, so one peer's waiting
// requests leave workers for the others. A task whose cancel flag is set
// before it starts is dropped unrun.
class TqirHTTP2StreamRunner {
 public:
  using TCancel = std::shared_ptr<const std::atomic<bool>>;
  using Clock = std::chrono::steady_clock;
  class Turn;
  TqirHTTP2StreamRunner(size_t aMaxThreads, size_t aMaxQueued, int aIdleMs = 10000, size_t aPerOwner = 0);
  // Runs the queued tasks to the end and joins every worker.
  ~TqirHTTP2StreamRunner();
  TqirHTTP2StreamRunner(const TqirHTTP2StreamRunner&) = delete;
  TqirHTTP2StreamRunner& operator=(const TqirHTTP2StreamRunner&) = delete;

  bool Submit(std::function<void()> aTask) { return Submit(nullptr, std::move(aTask), nullptr); }
  // aCancel set: the task is dropped unrun once it is; the runner keeps it
  // with the task until the task ran or was dropped (so its owner may hold
  // what the task works on).
  bool Submit(const void* aOwner, std::function<void()> aTask, TCancel aCancel);
  // Called by a task: aDone(aArg) runs once this worker ends its run of
  // tasks of the same owner, or when the task it runs next takes longer
  // than kqirHTTP2RunnerLaterUs (then on another thread); aKeep lives
  // until then. Outside a worker aDone runs at once.
  static void After(std::shared_ptr<void> aKeep, void (*aDone)(void*), void* aArg);
  size_t Threads();
  // Tasks waiting to start (cancelled ones included until dropped).
  size_t Queued();

  // A connection's own reader serves the requests of its read step itself,
  // after the step (Hold, then Serve), as long as they do not wait. The
  // runner watches it while it does: once one of them has run
  // kqirHTTP2ReaderTurnUs with its thread asleep (or kqirHTTP2RunnerStallMs
  // in any case), or the next has waited kqirHTTP2RunnerStallMs, the tasks
  // still held go to the workers, and a worker reads the connection in its
  // stead (the stand-in) until the reader is done. On an engine thread a
  // task that slept that long also sends the next tasks of every
  // engine-driven connection to the workers for kqirHTTP2EngineHoldOffMs:
  // engine threads are few.
  bool Holds(bool aDriven);
  // Called by the reader during its read step. Tasks held by all readers
  // are bounded like the queue (aMaxQueued; counted per shard of processors,
  // so they may pass it by less than once more): false when full, aTask
  // then left as it was (aCancel too).
  bool Hold(Turn& aTurn, std::function<void()>&& aTask, TCancel&& aCancel);
  // One read step of the stand-in, given how long it may wait for bytes
  // (ms): 1 when it read, 0 when nothing came, -1 when the connection reads
  // no more. It may throw: the reader gets the exception from Serve.
  using StandIn = std::function<int(int)>;
  // Runs the held tasks on the calling thread; the turn's stand-in reads in
  // its stead when one runs long. Returns once they ran or went to the
  // workers and the stand-in has stopped; rethrows what the stand-in's step
  // threw.
  void Serve(Turn& aTurn);
  // Lets go of the held tasks unrun (their read step failed).
  void Drop(Turn& aTurn);
  // Tasks held by readers now.
  size_t Held() const;

 private:
  struct Item {
    std::function<void()> Task;
    TCancel Cancel;
    Clock::time_point Since;  // queued (held tasks: when they went to the queue)
    uint8_t HeldIn = 0;       // shard that counts it while a reader holds it
  };
  struct Owner {
    std::deque<Item> Queue;
    size_t Running = 0;
    bool Ready = false;  // in ready_
  };
  // What a task left for after its worker's run (After).
  struct Later {
    std::shared_ptr<void> Keep;
    void (*Done)(void*) = nullptr;
    void* Arg = nullptr;
    explicit operator bool() const { return Done != nullptr; }
    // Holds aNew instead; answers what it held when that was work for
    // another argument (to be done now by the caller).
    Later Replace(Later aNew) {
      Later displaced;
      if (Done && Arg != aNew.Arg) displaced = std::exchange(*this, {});
      *this = std::move(aNew);
      return displaced;
    }
  };
  // One worker: its thread and the task it runs.
  struct Slot {
    std::thread Thread;
    pid_t Tid = 0;
    // In a task (cleared before the worker takes the lock after it).
    std::atomic<bool> InTask{false};
    Clock::time_point Since;  // start of the task it runs
    Later Pending;            // left by its earlier tasks
  };
  // Set on a worker while it runs a task: what the task leaves for after.
  static inline thread_local Later* tlsLater_ = nullptr;
  // What the supervisor does for the readers that serve their own tasks.
  void WatchTurnsLocked(Clock::time_point aNow, std::unique_lock<std::mutex>& aLock);
  // Task of the stand-in: reads while the turn is lent under aGeneration.
  void StandInLoop(const std::shared_ptr<Turn>& aTurn, uint64_t aGeneration, const StandIn& aStep);
  // Queues a task under the lock and gets a worker to it.
  bool SubmitLocked(const void* aOwner, Item aItem);
  void StartWorkerLocked();
  static void RunLater(Later& aLater);
  // Hands a worker's pending Later to the caller (to run outside the lock).
  Later TakePendingLocked(Slot& aSlot);

  void Worker(Slot& aSlot);
  void Supervisor();
  void ReapLocked();
  void SpawnLocked();
  // Workers that run (or wait for a processor) rather than wait inside
  // their task; counted up to aEnough.
  size_t RunningWorkersLocked(Clock::time_point aNow, size_t aEnough) const;
  void WakeSupervisorLocked() {
    if (supervisorParked_) supervisorCv_.notify_one();
  }
  // Takes the turn's next held task that was not reset into aItem; false
  // when none is left.
  bool TakeHeldLocked(Turn& aTurn, Item& aItem);
  // Readers serving their own tasks now, from the shards' counts.
  size_t ServingTurns() const;
  // The shard of the processor the caller runs on: readers count and
  // register there, so the marks of one processor stay in its cache.
  static size_t CpuShard();
  // Puts the owner in turn when it has a task it may start.
  void MakeReadyLocked(const void* aKey, Owner& aOwner);
  // Drops cancelled tasks that wait (when the queue is full).
  void PurgeLocked();
  // Waiting tasks that may start now.
  bool RunnableLocked() const { return !ready_.empty(); }

  const size_t maxThreads_;
  const size_t coreThreads_;
  const size_t maxQueued_;
  const int idleMs_;
  const size_t perOwner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable supervisorCv_;
  std::unordered_map<const void*, Owner> owners_;
  std::deque<const void*> ready_;  // owners in turn
  size_t queued_ = 0;
  std::list<Slot> threads_;
  std::thread supervisor_;
  std::vector<Slot*> finished_;
  size_t idle_ = 0;
  // Waits for a task no idle worker takes (written under mu_, read by
  // readers without it).
  std::atomic<bool> supervisorParked_{false};
  size_t pendingLaters_ = 0;          // workers holding a Later
  bool spinner_ = false;              // a worker looks for work before it sleeps
  std::atomic<bool> claimed_{false};  // a task was left to that worker
  bool stopping_ = false;
  std::atomic<bool> supervisorBatch_{false};  // the supervisor runs as a batch thread
  // Readers serving their own tasks, in shards with a lock each: readers
  // come and go without the runner's lock or a counter all threads share.
  // Order: mu_, a shard, a turn.
  static constexpr size_t kTurnShards = 16;
  struct alignas(64) TurnShard {
    std::mutex Mu;
    std::vector<Turn*> Turns;
    std::atomic<size_t> Serving{0};  // Turns.size(), for the supervisor without the lock
    std::atomic<size_t> Held{0};     // tasks in the turns counted here
  };
  TurnShard shards_[kTurnShards];
  std::atomic<Clock::rep> engineHoldOff_{0};  // engine readers hold nothing before it

 public:
  class Turn : public std::enable_shared_from_this<Turn> {
   public:
    // aDriven: the reader is an engine thread.
    Turn(const void* aOwner, StandIn aStandIn, bool aDriven)
        : owner_(aOwner),
          driven_(aDriven),
          standIn_(std::move(aStandIn)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    friend class TqirHTTP2StreamRunner;
    const void* const owner_;
    const bool driven_;
    const StandIn standIn_;
    // Held tasks in arrival order. The room of a few stays for the next ones
    // (a deque gives its block back each time it empties); more is let go.
    struct Held {
      static constexpr size_t kKept = 16;
      std::vector<Item> items;
      size_t head = 0;
      bool empty() const { return head == items.size(); }
      void push_back(Item&& aItem) { items.push_back(std::move(aItem)); }
      Item take() {
        Item i = std::move(items[head++]);
        if (head == items.size()) Reset();
        return i;
      }
      std::vector<Item> take_all() {
        std::vector<Item> all(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(head)),
                              std::make_move_iterator(items.end()));
        Reset();
        return all;
      }
      void Reset() {
        if (items.capacity() > kKept)
          std::vector<Item>().swap(items);
        else
          items.clear();
        head = 0;
      }
    };
    std::mutex mu_;  // tasks_, pending_
    Held tasks_;
    Later pending_;  // left for after by its finished tasks
    // Tasks the reader started, twice, plus one while one runs. The reader
    // reads no clock: the supervisor times a task from when it first saw it.
    std::atomic<uint64_t> task_{0};
    // Under its shard's lock:
    pid_t tid_ = 0;                  // its reader's thread
    plat::IoEngine::StepMark step_;  // the engine thread's step it serves in
    uint64_t serve_ = 0;             // its reader's turns
    size_t shard_at_ = 0;            // the shard it is in while it serves
    size_t index_ = 0;               // in that shard
    bool counted_ = false;           // its reader's task counts as running for its owner
    // The supervisor's: the turn and the task it saw and since when, the
    // task whose thread it looked at, and whether that one slept then.
    uint64_t seenServe_ = 0;
    Clock::time_point serveSeenAt_;
    uint64_t seenTask_ = 0;
    Clock::time_point taskSeenAt_;
    uint64_t checked_ = 0;
    bool waits_ = false;
    // The stand-in: reads under readMu_ while lent_ and its generation is current.
    std::mutex readMu_;
    std::atomic<bool> lent_{false};
    std::atomic<uint64_t> generation_{0};
    std::exception_ptr error_;  // thrown by a stand-in's step (readMu_)
  };
};

// One request waiting in a pool thread's queue.
class TqirHttp2AsyncRequest {
 public:
  std::function<void()> Run;
};

// A worker of the HTTP/2 pool: its own queue, woken when a request arrives.
// A batch is taken out of the queue under its lock and run outside it.
class TqirHttp2Thread : public TqirPoolOfThreadsItem {
 public:
  TqirHttp2Thread();
  void AddRequest(std::unique_ptr<TqirHttp2AsyncRequest> aRequest);
  size_t Pending();

 protected:
  void OnExecuteEvent(TqirThread& Sender) override;
  void DoStop() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<TqirHttp2AsyncRequest>> FRequests;
};

// The server's pool: requests go round robin to its threads (the first to
// the second thread).
class TqirHTTP2PoolOfThreads : public TqirPoolOfThreads {
 public:
  // Index of the thread that got the last request; -1 when there is none.
  int AddRequest(std::unique_ptr<TqirHttp2AsyncRequest> aRequest);
  int FThreadNum = 0;
};

// What the HTTP server keeps for its HTTP/2 streams; the pool is created on
// first use and stopped before the runner joins its workers.
class TqirWSHTTP2ServerState {
 public:
  std::mutex Mu;
  std::unique_ptr<TqirHTTP2StreamRunner> Runner;
  std::atomic<TqirHTTP2StreamRunner*> RunnerReady{nullptr};  // Runner once made
  std::unique_ptr<TqirHTTP2PoolOfThreads> Pool;
  TqirHTTP2PushPromiseList PushPromises;
};

// Streams a connection may run at once (our MAX_CONCURRENT_STREAMS when
// the options allow more): bounds the requests one peer keeps in flight.
inline constexpr uint32_t kqirHTTP2MaxStreamsPerConnection = 128;
// Bounds of the stream runner.
inline constexpr size_t kqirHTTP2RunnerThreads = 256;
inline constexpr size_t kqirHTTP2RunnerQueue = 16384;
inline constexpr int kqirHTTP2RunnerStallMs = 10;
// How long a worker out of work looks for the next task before it sleeps.
inline constexpr int kqirHTTP2RunnerSpinUs = 50;
// Tasks of one owner a worker runs in a row while they leave work for
// after (replies written out together), and how long that work may wait
// for a task that runs on.
inline constexpr int kqirHTTP2RunnerRun = 16;
inline constexpr int kqirHTTP2RunnerLaterUs = 500;
// A task the reader serves itself that runs this long hands its reading and
// the tasks after it to the workers; engine readers then hold nothing for
// a while.
inline constexpr int kqirHTTP2ReaderTurnUs = 1000;
inline constexpr int kqirHTTP2EngineHoldOffMs = 1000;
// How long a stand-in waits for bytes in one step (ms), and how long the
// supervisor keeps watching after the last reader's turn.
inline constexpr int kqirHTTP2StandInWaitMs = 2;
inline constexpr int kqirHTTP2TurnWatchMs = 50;
// Tasks of one connection that run at once on the runner.
inline constexpr size_t kqirHTTP2RunnerPerConnection = 8;
// Requests of one connection queued or running; past it new streams are
// refused (REFUSED_STREAM).
inline constexpr size_t kqirHTTP2MaxWorkPerConnection = 128;
// Request body bytes one connection may hold, in bodies of the largest size.
inline constexpr uint64_t kqirHTTP2BufferedBodiesPerLimit = 4;
// Bound of one write on an HTTP/2 connection when the server sets none (ms).
inline constexpr int kqirHTTP2WriteTimeOut = 30000;

}  // namespace qir
