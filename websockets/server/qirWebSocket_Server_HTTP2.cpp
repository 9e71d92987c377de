#include "websockets/server/qirWebSocket_Server_HTTP2.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <sstream>

#include "platform/net/IoEngine.h"
#include "platform/net/ShortPoll.h"
#include "platform/runtime/Guid.h"
#include "websockets/server/qirWebSocket_Server_HTTP.h"

namespace qir {

// ---------------------------------------------------------------- stream runner

namespace {

// The runner's lock is held for a few hundred instructions at a time by
// many threads: a waiter that tries a while before it sleeps mostly gets
// it without a system call.
template <class L>
void LockBrief(L& aLock) {
  for (int i = 0; i < 64; ++i) {
    if (aLock.try_lock()) return;
    plat::short_poll::cpu_relax();
  }
  aLock.lock();
}
// Whether a thread of this process runs or waits for a processor (rather
// than sleeps or waits for I/O); true when that cannot be read.
bool ThreadRuns(pid_t aTid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(aTid));
  FILE* f = std::fopen(path, "re");
  if (!f) return true;
  char buf[256];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // "tid (name) S ...": the state follows the name's closing parenthesis.
  const char* paren = std::strrchr(buf, ')');
  return !paren || paren[1] != ' ' || paren[2] == 'R';
}

// Moves the calling thread from scheduling class aFrom to aTo; false when it
// is in another class or may not move.
bool MoveThread(int aFrom, int aTo) {
  int policy = 0;
  sched_param param{};
  return ::pthread_getschedparam(::pthread_self(), &policy, &param) == 0 && policy == aFrom &&
         ::pthread_setschedparam(::pthread_self(), aTo, &param) == 0;
}

pid_t CurrentTid() {
  static thread_local const pid_t tid = ::gettid();
  return tid;
}
}  // namespace

void TqirHTTP2StreamRunner::After(std::shared_ptr<void> aKeep, void (*aDone)(void*), void* aArg) {
  Later now{std::move(aKeep), aDone, aArg};
  if (Later* later = tlsLater_) {
    Later displaced = later->Replace(std::move(now));
    RunLater(displaced);
    return;
  }
  RunLater(now);
}

void TqirHTTP2StreamRunner::RunLater(Later& aLater) {
  Later l = std::exchange(aLater, {});
  if (!l) return;
  try {
    l.Done(l.Arg);
  } catch (...) {
    // Reported by whoever uses its result.
  }
}

TqirHTTP2StreamRunner::Later TqirHTTP2StreamRunner::TakePendingLocked(Slot& aSlot) {
  if (aSlot.Pending) --pendingLaters_;
  return std::exchange(aSlot.Pending, {});
}

TqirHTTP2StreamRunner::TqirHTTP2StreamRunner(size_t aMaxThreads, size_t aMaxQueued, int aIdleMs, size_t aPerOwner)
    : maxThreads_(std::max<size_t>(1, aMaxThreads)),
      coreThreads_(std::min(maxThreads_, static_cast<size_t>(std::max(4, plat::usable_processors())))),
      maxQueued_(aMaxQueued),
      idleMs_(aIdleMs),
      perOwner_(aPerOwner ? aPerOwner : maxThreads_) {
  supervisor_ = std::thread([this] { Supervisor(); });
}

TqirHTTP2StreamRunner::~TqirHTTP2StreamRunner() {
  std::list<Slot> threads;
  {
    std::unique_lock l(mu_);
    stopping_ = true;
    cv_.notify_all();
    supervisorCv_.notify_all();
  }
  supervisor_.join();
  {
    std::unique_lock l(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.Thread.joinable()) t.Thread.join();
}

void TqirHTTP2StreamRunner::ReapLocked() {
  for (Slot* slot : finished_) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (&*it == slot) {
        it->Thread.join();  // it has left its loop: the join is immediate
        threads_.erase(it);
        break;
      }
    }
  }
  finished_.clear();
}

void TqirHTTP2StreamRunner::SpawnLocked() {
  Slot& slot = threads_.emplace_back();
  slot.Thread = std::thread([this, &slot] { Worker(slot); });
}

void TqirHTTP2StreamRunner::MakeReadyLocked(const void* aKey, Owner& aOwner) {
  if (aOwner.Ready || aOwner.Queue.empty() || aOwner.Running >= perOwner_) return;
  aOwner.Ready = true;
  ready_.push_back(aKey);
}

void TqirHTTP2StreamRunner::PurgeLocked() {
  for (auto it = owners_.begin(); it != owners_.end();) {
    Owner& o = it->second;
    const size_t before = o.Queue.size();
    std::erase_if(o.Queue, [](const Item& i) { return i.Cancel && i.Cancel->load(); });
    queued_ -= before - o.Queue.size();
    // Owners in turn leave it when a worker meets them empty.
    if (o.Queue.empty() && o.Running == 0 && !o.Ready)
      it = owners_.erase(it);
    else
      ++it;
  }
}

size_t TqirHTTP2StreamRunner::RunningWorkersLocked(Clock::time_point aNow, size_t aEnough) const {
  size_t running = 0;
  for (const Slot& w : threads_) {
    // Between two tasks counts as running (asked only when none is idle),
    // also while it waits for this lock after one.
    bool runs =
        !w.InTask.load(std::memory_order_relaxed) || aNow - w.Since < std::chrono::milliseconds(kqirHTTP2RunnerStallMs);
    if (!runs && w.Tid != 0) {
      // A task that went on for a while: does its thread run or wait?
      runs = ThreadRuns(w.Tid);
      // It may have ended its task meanwhile and wait for this lock.
      if (!w.InTask.load(std::memory_order_relaxed)) runs = true;
    }
    if (runs && ++running >= aEnough) break;
  }
  return running;
}

bool TqirHTTP2StreamRunner::Submit(const void* aOwner, std::function<void()> aTask, TCancel aCancel) {
  const auto now = Clock::now();
  std::unique_lock l(mu_, std::defer_lock);
  LockBrief(l);
  if (stopping_) return false;
  if (queued_ >= maxQueued_) PurgeLocked();
  if (queued_ >= maxQueued_) return false;
  return SubmitLocked(aOwner, {std::move(aTask), std::move(aCancel), now});
}

bool TqirHTTP2StreamRunner::SubmitLocked(const void* aOwner, Item aItem) {
  Owner& o = owners_[aOwner];
  o.Queue.push_back(std::move(aItem));
  ++queued_;
  MakeReadyLocked(aOwner, o);
  if (!o.Ready) return true;  // it starts when one of its owner's tasks ends
  StartWorkerLocked();
  return true;
}

void TqirHTTP2StreamRunner::StartWorkerLocked() {
  if (!finished_.empty()) ReapLocked();
  if (spinner_) {
    // A worker that just ran out of work looks for more: it takes this one
    // without being woken.
    spinner_ = false;
    claimed_.store(true, std::memory_order_release);
  } else if (idle_ >= ready_.size()) {
    cv_.notify_one();
  } else if (threads_.size() < coreThreads_) {
    SpawnLocked();
  } else {
    cv_.notify_one();
    if (idle_ == 0) WakeSupervisorLocked();  // it may add a worker if the busy ones wait
  }
}

bool TqirHTTP2StreamRunner::Holds(bool aDriven) {
  if (!aDriven) return true;
  const auto until = engineHoldOff_.load(std::memory_order_relaxed);
  if (until == 0) return true;
  if (Clock::now().time_since_epoch().count() < until) return false;
  auto expected = until;
  engineHoldOff_.compare_exchange_strong(expected, 0, std::memory_order_relaxed);
  return true;
}

size_t TqirHTTP2StreamRunner::CpuShard() {
  const int cpu = ::sched_getcpu();
  return cpu < 0 ? 0 : static_cast<size_t>(cpu) % kTurnShards;
}

size_t TqirHTTP2StreamRunner::Held() const {
  size_t held = 0;
  for (const TurnShard& shard : shards_) held += shard.Held.load(std::memory_order_relaxed);
  return held;
}

size_t TqirHTTP2StreamRunner::ServingTurns() const {
  size_t serving = 0;
  for (const TurnShard& shard : shards_) serving += shard.Serving.load();
  return serving;
}

bool TqirHTTP2StreamRunner::Hold(Turn& aTurn, std::function<void()>&& aTask, TCancel&& aCancel) {
  const size_t at = CpuShard();
  TurnShard& shard = shards_[at];
  // The total is summed only when this shard holds more than its share.
  if (shard.Held.fetch_add(1, std::memory_order_relaxed) + 1 > maxQueued_ / kTurnShards && Held() > maxQueued_) {
    shard.Held.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  std::lock_guard g(aTurn.mu_);
  aTurn.tasks_.push_back({std::move(aTask), std::move(aCancel), {}, static_cast<uint8_t>(at)});
  return true;
}

void TqirHTTP2StreamRunner::Drop(Turn& aTurn) {
  std::vector<Item> dropped;
  {
    std::lock_guard g(aTurn.mu_);
    dropped = aTurn.tasks_.take_all();
  }
  for (const Item& i : dropped) shards_[i.HeldIn].Held.fetch_sub(1, std::memory_order_relaxed);
}

bool TqirHTTP2StreamRunner::TakeHeldLocked(Turn& aTurn, Item& aItem) {
  while (!aTurn.tasks_.empty()) {
    Item n = aTurn.tasks_.take();
    shards_[n.HeldIn].Held.fetch_sub(1, std::memory_order_relaxed);
    if (n.Cancel && n.Cancel->load()) continue;  // reset before it started
    aItem = std::move(n);
    return true;
  }
  return false;
}

void TqirHTTP2StreamRunner::Serve(Turn& aTurn) {
  Item item;
  {
    std::lock_guard g(aTurn.mu_);
    if (!TakeHeldLocked(aTurn, item)) return;
  }
  const size_t at = CpuShard();
  uint64_t lentBefore = 0;  // stand-in generation when the turn began
  {
    TurnShard& shard = shards_[at];
    std::unique_lock l(shard.Mu, std::defer_lock);
    LockBrief(l);
    aTurn.shard_at_ = at;
    aTurn.index_ = shard.Turns.size();
    shard.Turns.push_back(&aTurn);
    // Read with the supervisor's mark below: one of the two sees the other.
    shard.Serving.store(shard.Turns.size());
    ++aTurn.serve_;
    lentBefore = aTurn.generation_.load();
    aTurn.tid_ = CurrentTid();
    aTurn.step_ = aTurn.driven_ ? plat::IoEngine::current_step() : plat::IoEngine::StepMark{};
  }
  if (supervisorParked_.load()) {
    std::lock_guard l(mu_);
    WakeSupervisorLocked();
  }
  Later mine;
  Later* const outer = std::exchange(tlsLater_, &mine);
  uint64_t started = aTurn.task_.load(std::memory_order_relaxed) / 2;  // only this thread writes it now
  Later last;
  for (int served = 1;; ++served) {
    aTurn.task_.store(++started * 2 + 1, std::memory_order_relaxed);
    try {
      item.Task();
    } catch (...) {
      // Tasks report their own failures.
    }
    aTurn.task_.store(started * 2, std::memory_order_relaxed);
    item = {};
    Later old;
    bool more = false;
    {
      std::lock_guard g(aTurn.mu_);
      if (mine) old = aTurn.pending_.Replace(std::exchange(mine, {}));
      // Replies go out together, as many as a worker's run gathers.
      if (served % kqirHTTP2RunnerRun == 0 && !old) old = std::exchange(aTurn.pending_, {});
      more = TakeHeldLocked(aTurn, item);
      if (!more) last = std::exchange(aTurn.pending_, {});
    }
    RunLater(old);
    if (!more) break;
  }
  tlsLater_ = outer;
  RunLater(last);
  bool counted = false;
  {
    TurnShard& shard = shards_[aTurn.shard_at_];
    std::unique_lock l(shard.Mu, std::defer_lock);
    LockBrief(l);
    Turn* moved = shard.Turns.back();
    shard.Turns[aTurn.index_] = moved;
    moved->index_ = aTurn.index_;
    shard.Turns.pop_back();
    shard.Serving.store(shard.Turns.size(), std::memory_order_relaxed);
    counted = std::exchange(aTurn.counted_, false);
  }
  if (counted) {
    // Its tasks went to the workers, which counted this one as running.
    std::unique_lock l(mu_, std::defer_lock);
    LockBrief(l);
    if (auto it = owners_.find(aTurn.owner_); it != owners_.end()) {
      Owner& o = it->second;
      --o.Running;
      MakeReadyLocked(aTurn.owner_, o);
      if (o.Ready) StartWorkerLocked();
      if (o.Queue.empty() && o.Running == 0 && !o.Ready) owners_.erase(it);
    }
  }
  if (aTurn.generation_.load() == lentBefore) return;  // nobody read in its stead
  // Reading comes back: the stand-in ends its step and stops; what its
  // steps threw is the reader's.
  std::exception_ptr error;
  {
    std::lock_guard g(aTurn.readMu_);
    aTurn.lent_.store(false);
    error = std::exchange(aTurn.error_, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

void TqirHTTP2StreamRunner::StandInLoop(const std::shared_ptr<Turn>& aTurn, uint64_t aGeneration,
                                        const StandIn& aStep) {
  for (;;) {
    std::lock_guard g(aTurn->readMu_);
    if (!aTurn->lent_.load() || aTurn->generation_.load() != aGeneration) return;
    int got = -1;
    try {
      got = aStep(kqirHTTP2StandInWaitMs);
    } catch (...) {
      aTurn->error_ = std::current_exception();
    }
    if (got < 0) {
      // The reader finds out for itself when it is back.
      aTurn->lent_.store(false);
      return;
    }
  }
}

void TqirHTTP2StreamRunner::WatchTurnsLocked(Clock::time_point aNow, std::unique_lock<std::mutex>& aLock) {
  const auto turnWait = std::chrono::microseconds(kqirHTTP2ReaderTurnUs);
  const auto laterWait = std::chrono::microseconds(kqirHTTP2RunnerLaterUs);
  const auto nowTicks = aNow.time_since_epoch().count();
  const auto stall = std::chrono::milliseconds(kqirHTTP2RunnerStallMs);
  std::vector<Later> late;
  for (TurnShard& shard : shards_) {
    // A turn that begins meanwhile is seen on the next look.
    if (shard.Serving.load(std::memory_order_relaxed) == 0) continue;
    std::lock_guard sl(shard.Mu);
    for (Turn* t : shard.Turns) {
      // Timed from when this sees them: a new turn (its held tasks wait since
      // before it), a new task. This looks every laterWait at most, so that
      // is at most one look late.
      if (t->seenServe_ != t->serve_) {
        t->seenServe_ = t->serve_;
        t->serveSeenAt_ = aNow;
      }
      const uint64_t task = t->task_.load(std::memory_order_relaxed);
      if (task != t->seenTask_) {
        t->seenTask_ = task;
        t->taskSeenAt_ = aNow;
      }
      const bool inTask = task % 2 == 1;
      const auto ran = aNow - t->taskSeenAt_;
      const bool runs = inTask && ran >= laterWait;
      // A task that has run turnWait and sleeps waits (for a relay's answer,
      // the peer's window): its reading and the tasks after it are handed
      // on. One whose thread runs (computes, or is only waiting for a
      // processor) gets a stall time before that. The thread's state is
      // read once per task.
      bool runsLong = false;
      if (inTask && ran >= turnWait) {
        if (t->checked_ != task) {
          t->checked_ = task;
          // Only while the task still runs: a thread that left it meanwhile
          // may be waiting for the lock this holds, to end its turn.
          t->waits_ = !ThreadRuns(t->tid_) && t->task_.load(std::memory_order_acquire) == task;
          // The engine gives the thread's place to another at once.
          if (t->waits_) t->step_.waits();
        }
        runsLong = t->waits_ || ran >= stall;
      }
      std::vector<Item> spill;
      // Its held tasks wait since before its turn.
      const bool turnLong = aNow - t->serveSeenAt_ >= stall;
      // Nothing due: the turn's lock, which its reader takes per task, is
      // left alone.
      if (runs || runsLong || turnLong) {
        std::lock_guard g(t->mu_);
        // Replies of the tasks it served wait behind one that runs on.
        if (runs && t->pending_) late.push_back(std::exchange(t->pending_, {}));
        const bool waitedLong = turnLong && !t->tasks_.empty();
        if (!stopping_ && (runsLong || waitedLong)) spill = t->tasks_.take_all();
      }
      if (!spill.empty()) {
        Owner& o = owners_[t->owner_];
        if (inTask && !t->counted_) {
          t->counted_ = true;
          ++o.Running;
        }
        for (auto& i : spill) {
          shards_[i.HeldIn].Held.fetch_sub(1, std::memory_order_relaxed);
          i.Since = aNow;
          o.Queue.push_back(std::move(i));
          ++queued_;
        }
        MakeReadyLocked(t->owner_, o);
        if (o.Ready) StartWorkerLocked();
      }
      if (runsLong && !stopping_) {
        // Only a task that waits holds its engine thread for long; one that
        // computes leaves the engine as it is.
        if (t->driven_ && t->waits_)
          engineHoldOff_.store(nowTicks + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::milliseconds(kqirHTTP2EngineHoldOffMs))
                                              .count(),
                               std::memory_order_relaxed);
        if (t->standIn_ && !t->lent_.load()) {
          const uint64_t generation = t->generation_.load() + 1;
          t->generation_.store(generation);
          t->lent_.store(true);
          auto turn = t->shared_from_this();
          SubmitLocked(
              turn.get(),
              {[this, turn, generation, step = t->standIn_] { StandInLoop(turn, generation, step); }, nullptr, aNow});
        }
      }
    }
  }
  if (late.empty()) return;
  aLock.unlock();
  for (auto& l : late) RunLater(l);
  aLock.lock();
}

size_t TqirHTTP2StreamRunner::Threads() {
  std::lock_guard l(mu_);
  return threads_.size();
}

size_t TqirHTTP2StreamRunner::Queued() {
  std::lock_guard l(mu_);
  return queued_;
}

void TqirHTTP2StreamRunner::Supervisor() {
  // It looks briefly, every half millisecond while readers serve. As a batch
  // thread it takes a processor that is free, or its turn, instead of
  // preempting a thread in the middle of a request each time; a reader whose
  // task waits leaves its processor free. Only from the ordinary class.
  if (MoveThread(SCHED_OTHER, SCHED_BATCH)) supervisorBatch_.store(true);
  const auto stall = std::chrono::milliseconds(kqirHTTP2RunnerStallMs);
  const auto laterWait = std::chrono::microseconds(kqirHTTP2RunnerLaterUs);
  const auto turnWatch = std::chrono::milliseconds(kqirHTTP2TurnWatchMs);
  Clock::time_point lastTurn;  // when it last saw a reader serve
  std::unique_lock l(mu_);
  while (!stopping_) {
    auto now = Clock::now();
    const bool serving = ServingTurns() > 0;
    if (serving) {
      lastTurn = now;
      WatchTurnsLocked(now, l);
      if (stopping_) break;
      now = Clock::now();
    }
    // Readers that serve their own tasks are looked at every laterWait
    // while they do, and a while after: a reader's turn then wakes nobody.
    const bool watching = serving || now - lastTurn < turnWatch;
    if (pendingLaters_ > 0) {
      // Work a task left for after waits behind a task that runs on: it is
      // done here.
      Later late;
      for (Slot& w : threads_) {
        if (w.Pending && w.InTask.load(std::memory_order_relaxed) && now - w.Since >= laterWait) {
          late = TakePendingLocked(w);
          break;
        }
      }
      if (late) {
        l.unlock();
        RunLater(late);
        l.lock();
        continue;
      }
    }
    const auto cap = pendingLaters_ > 0 || watching ? now + laterWait : Clock::time_point::max();
    if (!RunnableLocked() || idle_ > 0) {
      if (pendingLaters_ > 0 || watching) {
        supervisorCv_.wait_until(l, cap);
        continue;
      }
      // A reader that starts serving after this sees it parked.
      supervisorParked_.store(true);
      supervisorCv_.wait(l, [this] {
        return stopping_ || (RunnableLocked() && idle_ == 0) || pendingLaters_ > 0 || ServingTurns() > 0;
      });
      supervisorParked_.store(false);
      continue;
    }
    // The task next in turn waited a whole stall time with every worker busy.
    const auto& front = owners_.at(ready_.front()).Queue;
    const auto due = (front.empty() ? now : front.front().Since) + stall;
    if (now < due) {
      supervisorCv_.wait_until(l, std::min(due, cap));
      continue;
    }
    ReapLocked();
    // Workers that compute keep the processors busy: another thread would
    // only take turns with them. One is added when some wait instead.
    if (threads_.size() < maxThreads_ && RunningWorkersLocked(now, coreThreads_) < coreThreads_) {
      SpawnLocked();
      ++idle_;  // counted until it takes a task, so one stall adds one worker
      supervisorCv_.wait_until(l, std::min(now + stall, cap));
      --idle_;
    } else {
      supervisorCv_.wait_until(l, std::min(now + stall, cap));
    }
  }
}

void TqirHTTP2StreamRunner::Worker(Slot& aSlot) {
  // One the supervisor started inherited its batch class.
  if (supervisorBatch_.load()) MoveThread(SCHED_BATCH, SCHED_OTHER);
  std::unique_lock l(mu_);
  aSlot.Tid = CurrentTid();
  bool spun = false;
  int run = 0;  // tasks of one owner in a row
  const void* key = nullptr;
  Item item;
  for (;;) {
    if (!item.Task) {
      if (ready_.empty()) {
        if (stopping_ && queued_ == 0) {
          cv_.notify_all();  // the last task ran: the others end too
          break;
        }
        if (!spun && !spinner_) {
          // One worker at a time looks for the next task a little while
          // before it sleeps: under load the next one comes sooner than a
          // wake-up would take.
          spun = true;
          spinner_ = true;
          claimed_.store(false, std::memory_order_relaxed);
          l.unlock();
          const auto until = Clock::now() + std::chrono::microseconds(kqirHTTP2RunnerSpinUs);
          for (unsigned i = 1; !claimed_.load(std::memory_order_acquire); ++i) {
            plat::short_poll::cpu_relax();
            if (i % 64 == 0 && Clock::now() >= until) break;
          }
          l.lock();
          spinner_ = false;
          continue;
        }
        ++idle_;
        const bool woke = cv_.wait_for(l, std::chrono::milliseconds(idleMs_),
                                       [this] { return (stopping_ && queued_ == 0) || !ready_.empty(); });
        --idle_;
        if (!woke) break;  // idle too long
        continue;
      }
      key = ready_.front();
      ready_.pop_front();
      auto it = owners_.find(key);
      Owner& o = it->second;
      o.Ready = false;
      if (o.Queue.empty()) {
        if (o.Running == 0) owners_.erase(it);
        continue;
      }
      Item taken = std::move(o.Queue.front());
      o.Queue.pop_front();
      --queued_;
      if (taken.Cancel && taken.Cancel->load()) {
        // Reset before it started: dropped unrun.
        MakeReadyLocked(key, o);
        if (o.Queue.empty() && o.Running == 0) owners_.erase(it);
        continue;
      }
      item = std::move(taken);
      ++o.Running;
      MakeReadyLocked(key, o);  // its next task waits for its turn again
      if (!ready_.empty() && idle_ == 0) WakeSupervisorLocked();
    }
    spun = false;
    aSlot.Since = Clock::now();
    Later mine;
    aSlot.InTask.store(true, std::memory_order_relaxed);
    l.unlock();
    tlsLater_ = &mine;
    try {
      item.Task();
    } catch (...) {
      // Tasks report their own failures.
    }
    tlsLater_ = nullptr;
    aSlot.InTask.store(false, std::memory_order_relaxed);
    item = Item{};
    LockBrief(l);
    if (mine) {
      if (!aSlot.Pending) ++pendingLaters_;
      if (Later old = aSlot.Pending.Replace(std::move(mine))) {
        l.unlock();
        RunLater(old);
        l.lock();
      }
    }
    bool next = false;
    if (auto it = owners_.find(key); it != owners_.end()) {
      Owner& done = it->second;
      --done.Running;
      // While the run leaves work for after, the same owner's next task
      // follows at once (its replies then go out together).
      if (aSlot.Pending && ++run < kqirHTTP2RunnerRun) {
        while (!next && !done.Queue.empty() && done.Running < perOwner_) {
          Item n = std::move(done.Queue.front());
          done.Queue.pop_front();
          --queued_;
          if (n.Cancel && n.Cancel->load()) continue;  // reset before it started
          item = std::move(n);
          ++done.Running;
          next = true;
        }
      }
      // Taken by this worker on its next turn, or by one already woken.
      MakeReadyLocked(key, done);
      if (done.Queue.empty() && done.Running == 0 && !done.Ready) owners_.erase(it);
    }
    if (next) {
      WakeSupervisorLocked();  // it does the held work if the next task runs long
      continue;
    }
    run = 0;
    if (aSlot.Pending) {
      Later p = TakePendingLocked(aSlot);
      l.unlock();
      RunLater(p);
      l.lock();
    }
  }
  if (!stopping_) finished_.push_back(&aSlot);
}

// ---------------------------------------------------------------- pool

TqirHttp2Thread::TqirHttp2Thread() {
  ID = plat::Guid::make().to_hex();
  SetThreadName("TqirHttp2Thread_" + ID);
}

void TqirHttp2Thread::AddRequest(std::unique_ptr<TqirHttp2AsyncRequest> aRequest) {
  {
    std::lock_guard g(mu_);
    FRequests.push_back(std::move(aRequest));
  }
  cv_.notify_one();
}

size_t TqirHttp2Thread::Pending() {
  std::lock_guard g(mu_);
  return FRequests.size();
}

void TqirHttp2Thread::OnExecuteEvent(TqirThread&) {
  std::deque<std::unique_ptr<TqirHttp2AsyncRequest>> batch;
  {
    std::unique_lock l(mu_);
    const auto stopping = [this] { return Terminated() || Thread().Terminated(); };
    cv_.wait(l, [&] { return stopping() || !FRequests.empty(); });
    if (stopping()) return;
    batch.swap(FRequests);
  }
  // Run outside the lock: new requests for this thread queue meanwhile.
  while (!batch.empty() && !Thread().Terminated()) {
    auto r = std::move(batch.front());
    batch.pop_front();
    if (r && r->Run) r->Run();
  }
}

void TqirHttp2Thread::DoStop() {
  {
    std::lock_guard g(mu_);
    Thread().Terminate();
  }
  cv_.notify_all();
  TqirPoolOfThreadsItem::DoStop();
}

int TqirHTTP2PoolOfThreads::AddRequest(std::unique_ptr<TqirHttp2AsyncRequest> aRequest) {
  std::shared_ptr<TqirHttp2Thread> target;
  int index = -1;
  {
    Locked list(*this);
    if (list->empty()) return -1;
    FThreadNum = FThreadNum + 1 >= static_cast<int>(list->size()) ? 0 : FThreadNum + 1;
    index = FThreadNum;
    target = std::dynamic_pointer_cast<TqirHttp2Thread>((*list)[static_cast<size_t>(index)]);
  }
  if (!target) return -1;
  target->AddRequest(std::move(aRequest));
  return index;
}

// ---------------------------------------------------------------- server side

TqirWSHTTPServerDispatch::TqirWSHTTPServerDispatch(TqirWSHTTPServer& aServer)
    : FHTTP2(std::make_unique<TqirWSHTTP2ServerState>()), FServer(aServer) {}

TqirWSHTTPServerDispatch::~TqirWSHTTPServerDispatch() {
  // Pool first, then the runner's workers end their requests.
  std::unique_ptr<TqirHTTP2PoolOfThreads> pool;
  std::unique_ptr<TqirHTTP2StreamRunner> runner;
  {
    std::lock_guard g(FHTTP2->Mu);
    pool = std::move(FHTTP2->Pool);
    FHTTP2->RunnerReady.store(nullptr);
    runner = std::move(FHTTP2->Runner);
  }
  if (pool) pool->Stop();
  pool.reset();
  runner.reset();
}

void TqirWSHTTPServer::PushPromiseAddPreLoadLinks(const std::string& aPathMatch,
                                                  const std::vector<std::string>& aLinks) {
  FDispatch->FHTTP2->PushPromises.AddPushPromise(aPathMatch, aLinks);
}

void TqirWSHTTPServer::PushPromiseRemovePreLoadLinks(const std::string& aPathMatch) {
  FDispatch->FHTTP2->PushPromises.RemovePushPromise(aPathMatch);
}

bool TqirWSHTTPServerDispatch::LoopStartHTTP2(plat::ServerContext& AContext) {
  auto c = Conn(AContext);
  if (!c) return false;
  // The server owns its contexts by shared pointers; none: not one of its own.
  std::shared_ptr<plat::ServerContext> ctx = AContext.weak_from_this().lock();
  if (!ctx) return false;
  plat::Connection& io = AContext.connection();
  io.input_buffer().consume(kqirHTTP2ClientPreface.size());
  LoopSetHeaders(AContext, {});
  if (FServer.Options.WriteTimeOut <= 0) io.set_send_timeout(kqirHTTP2WriteTimeOut);
  // Request bodies obey the HTTP/1.1 limit; a reply the peer's window holds
  // back as long as a write may take loses its stream.
  const int64_t maxBody = FServer.HTTPServer().options().limits.max_body;
  if (maxBody >= 0) {
    c->MaxRequestBody = static_cast<uint64_t>(maxBody);
    const uint64_t limit = static_cast<uint64_t>(maxBody);
    c->MaxBufferedBodies =
        limit > UINT64_MAX / kqirHTTP2BufferedBodiesPerLimit ? UINT64_MAX : limit * kqirHTTP2BufferedBodiesPerLimit;
  }
  c->SendStallTimeOut = FServer.Options.WriteTimeOut > 0 ? FServer.Options.WriteTimeOut : kqirHTTP2WriteTimeOut;
  // A connection without streams is closed as a silent HTTP/1.1 one is.
  c->IdleTimeOut = FServer.FirstRequestTimeOut.load();

  const auto& o = FServer.HTTP2Options;
  c->Transport = TwsTransport::trpHTTP2;
  c->NotifyConnection = o.Events.OnConnect;
  c->NotifyDisconnection = o.Events.OnDisconnect;
  TqirHTTP2Settings s;
  s.EnablePush = o.Settings.EnablePush;
  s.HeaderTableSize = static_cast<uint32_t>(std::max(0, o.Settings.HeaderTableSize));
  s.InitialWindowSize = static_cast<uint32_t>(std::clamp(o.Settings.InitialWindowSize, 0, 2147483647));
  s.MaxConcurrentStreams = std::min<uint32_t>(static_cast<uint32_t>(std::max(0, o.Settings.MaxConcurrentStreams)),
                                              kqirHTTP2MaxStreamsPerConnection);
  s.MaxFrameSize = static_cast<uint32_t>(std::clamp(o.Settings.MaxFrameSize, 16384, 16777215));
  s.MaxHeaderListSize = static_cast<uint32_t>(std::max(0, o.Settings.MaxHeaderListSize));
  s.EnableConnectProtocol = o.Settings.EnableConnectProtocol;
  c->HTTP2Settings = s;
  c->HTTP2PushScheme = io.tls() ? "https" : "http";
  std::weak_ptr<plat::Connection> wio = AContext.connection_ptr();
  c->HTTP2WriteReady = [wio] {
    auto p = wio.lock();
    return p && p->writable_now();
  };
  std::weak_ptr<plat::ServerContext> wctx = ctx;
  std::weak_ptr<TqirWSConnectionServer> wc = c;
  // A worker reads for the connection's thread while that one serves a
  // request that takes long.
  auto turn = std::make_shared<TqirHTTP2StreamRunner::Turn>(
      c.get(),
      [wctx, wc](int aWaitMs) {
        auto context = wctx.lock();
        auto conn = wc.lock();
        return context && conn ? conn->HTTP2ReadInPlace(aWaitMs) : -1;
      },
      io.driven());
  c->SetOnHTTP2Request([this, wctx, wc, turn](TqirWSConnection_Base_HTTP2&, TqirHTTP2RequestData& r) {
    auto context = wctx.lock();
    auto conn = wc.lock();
    if (context && conn) DoHTTP2Request(std::move(context), std::move(conn), r, *turn);
  });
  c->HTTP2StepEnd = [this, turn](bool aServe) {
    if (aServe)
      ServeHeldHTTP2(*turn);
    else
      DropHeldHTTP2(*turn);
  };
  c->DoHTTP2Start(true);
  // Frames that came with the preface are read now.
  if (io.input_size() > 0) c->DoReadData(true);
  // The engine runs a pass without bytes at the idle check's time.
  if (io.driven()) HTTP2IdleWait(AContext, *c);
  return true;
}

int TqirWSHTTPServerDispatch::HTTP2IdleWait(plat::ServerContext& AContext, TqirWSConnectionServer& c) {
  const auto next = c.HTTP2IdleCheck();
  if (next == std::chrono::steady_clock::time_point::max()) return -1;
  plat::Connection& io = AContext.connection();
  if (io.driven()) io.set_wake_at(next);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 1, INT32_MAX));
}

void TqirWSHTTPServerDispatch::ServeHeldHTTP2(TqirHTTP2StreamRunner::Turn& aTurn) {
  // Without a runner nothing was held.
  if (auto* runner = FHTTP2->RunnerReady.load(std::memory_order_acquire)) runner->Serve(aTurn);
}

void TqirWSHTTPServerDispatch::DropHeldHTTP2(TqirHTTP2StreamRunner::Turn& aTurn) {
  if (auto* runner = FHTTP2->RunnerReady.load(std::memory_order_acquire)) runner->Drop(aTurn);
}

namespace {
// A stream's work record with the connection that lists it: listed from
// Begin until End, which comes at the latest when the record goes.
struct ListedWork {
  ListedWork(TqirWSConnectionServerPtr aConn, uint32_t aStream, uint64_t aBytes)
      : Conn(std::move(aConn)), Work(aStream, aBytes) {}
  ListedWork(const ListedWork&) = delete;
  ListedWork& operator=(const ListedWork&) = delete;
  ~ListedWork() { End(); }
  bool Begin(size_t aMax) { return Listed = Conn->BeginStreamWork(Work, aMax); }
  void End() {
    if (std::exchange(Listed, false)) Conn->EndStreamWork(Work);
  }
  // Held until the work ended; may go then (to a flush after the task).
  TqirWSConnectionServerPtr Conn;
  TqirHTTP2StreamWork Work;
  bool Listed = false;
};

// Ends a task's work as its body leaves, however it leaves.
struct EndsWork {
  ListedWork& w;
  ~EndsWork() { w.End(); }
};

// The cancel flag of a work record, kept alive by its owner.
template <class O>
TqirHTTP2StreamRunner::TCancel CancelFlagOf(std::shared_ptr<O> aOwner, const ListedWork& aWork) {
  return {std::move(aOwner), &aWork.Work.Cancelled};
}

// What a queued stream's task keeps: its request, built in place, and its
// work record.
struct HTTP2StreamTask {
  HTTP2StreamTask(std::shared_ptr<plat::ServerContext> aContext, TqirWSConnectionServerPtr aConn, uint32_t aStream,
                  uint64_t aBytes)
      : Context(std::move(aContext)), Stream(std::move(aConn), aStream, aBytes) {}
  std::shared_ptr<plat::ServerContext> Context;
  ListedWork Stream;
  plat::HttpRequestInfo Request;
  TqirHTTP2RequestData Data;
};
}  // namespace

void TqirWSHTTPServerDispatch::DoHTTP2Request(std::shared_ptr<plat::ServerContext> AContext,
                                              TqirWSConnectionServerPtr c, TqirHTTP2RequestData& aRequest,
                                              TqirHTTP2StreamRunner::Turn& aTurn) {
  const uint32_t stream =
      aRequest.StreamIdentifierPush ? aRequest.StreamIdentifierPush : aRequest.StreamIdentifierRequest;
  const std::string_view method = HTTP2FieldValue(aRequest.Fields, ":method");
  const std::string_view path = HTTP2FieldValue(aRequest.Fields, ":path");
  std::string line;
  line.reserve(method.size() + path.size() + 8);
  line.append(method).append(" ").append(path).append(" HTTP/2");
  {
    // Built-in files are fixed answers: served here.
    TqirHTTP2StreamScope scope(c.get(), stream);
    if (FServer.DoBuiltInFiles(c, line, static_cast<int32_t>(stream), false)) return;
  }
  // The request is built in the block a queued stream's task keeps. The
  // task holds the context and the connection until it answered (the
  // reader's step holds them while this returns).
  plat::ServerContext& context = *AContext;
  TqirWSConnectionServer& conn = *c;
  auto t = std::make_shared<HTTP2StreamTask>(std::move(AContext), std::move(c), stream, aRequest.Bytes.size());
  const TqirWSConnectionServerPtr& owner = t->Stream.Conn;
  PrepareHTTP2Request(context, conn, aRequest, method, path, std::move(line), t->Request);
  bool async = true;
  {
    const auto root = FServer.rootSettings_.Get();
    if (const auto& before = root->FOnHTTP2BeforeAsyncRequest) before(owner, t->Request, async);
  }
  if (!async) {
    // Served on this thread; its reply goes out with the read step's output.
    // Not while the peer's window holds every reply back.
    if (conn.HTTP2SendStalled()) return conn.RefuseHTTP2Stream(stream);
    RunHTTP2Stream(context, owner, aRequest, t->Request, true);
    return;
  }
  // Bounded per connection: past it the stream is refused.
  if (!t->Stream.Begin(kqirHTTP2MaxWorkPerConnection)) return conn.RefuseHTTP2Stream(stream);
  // The task takes the body and the stream. The fields are in the request
  // already: they stay with the reader, whose list keeps its room for the
  // next stream, unless a body's upload hooks read them.
  TqirHTTP2RequestData& r = t->Data;
  r.StreamIdentifierRequest = aRequest.StreamIdentifierRequest;
  r.StreamIdentifierPush = aRequest.StreamIdentifierPush;
  r.Bytes = std::move(aRequest.Bytes);
  if (t->Request.command_type == plat::HttpCommandType::post && !r.Bytes.empty()) r.Fields = std::move(aRequest.Fields);
  // The block lives as long as its cancel flag, which the runner keeps with
  // the task until the task ran or went: the task holds only its address,
  // and so needs no allocation of its own.
  HTTP2StreamTask* const block = t.get();
  auto cancel = CancelFlagOf(std::move(t), block->Stream);
  auto task = [this, block] {
    HTTP2StreamTask& s = *block;
    const TqirWSConnectionServerPtr& c = s.Stream.Conn;
    const EndsWork end{s.Stream};
    // Reset (by either side) while it waited: nothing to answer.
    if (FServer.IsDestroying() || s.Stream.Work.Cancelled.load()) return;
    // Replies held back by the peer's window leave no room: refused unserved.
    if (!c->WaitReplyRoom()) return c->RefuseHTTP2Stream(s.Stream.Work.Stream);
    TqirWSConnection_Base_HTTP2::FlushLater later;
    RunHTTP2Stream(*s.Context, c, s.Data, s.Request, false);
    if (!later.Deferred()) return;
    // The work ends first: the flush then takes the task's hold on the
    // connection.
    s.Stream.End();
    FlushAfter(std::move(s.Stream.Conn));
  };
  // Not queued: the task and its record are gone, and the record's work
  // ended with them.
  if (!QueueHTTP2Task(context, conn, std::move(cancel), std::move(task), &aTurn)) conn.RefuseHTTP2Stream(stream);
}

void TqirWSHTTPServerDispatch::FlushAfter(TqirWSConnectionServerPtr c) {
  auto* const conn = c.get();
  TqirHTTP2StreamRunner::After(
      std::move(c), [](void* p) { static_cast<TqirWSConnectionServer*>(p)->FlushHTTP2Output(); }, conn);
}

bool TqirWSHTTPServerDispatch::QueueHTTP2Task(plat::ServerContext& AContext, TqirWSConnectionServer& c,
                                              TqirHTTP2StreamRunner::TCancel aCancel, std::function<void()> task,
                                              TqirHTTP2StreamRunner::Turn* aTurn) {
  const auto& o = FServer.HTTP2Options;
  const bool pooled = o.PoolOfThreads.Enabled && o.PoolOfThreads.Threads > 0;
  // The runner, once made, lives as long as this dispatch: no lock to reach it.
  if (!pooled) {
    if (auto* runner = FHTTP2->RunnerReady.load(std::memory_order_acquire)) {
      // Past the bound on held tasks it queues (or is refused) as others do.
      if (aTurn && c.HTTP2OwnReader() && runner->Holds(AContext.connection().driven()) &&
          runner->Hold(*aTurn, std::move(task), std::move(aCancel)))
        return true;
      return runner->Submit(&c, std::move(task), std::move(aCancel));
    }
  }
  std::lock_guard g(FHTTP2->Mu);
  if (pooled) {
    if (!FHTTP2->Pool) {
      auto pool = std::make_unique<TqirHTTP2PoolOfThreads>();
      pool->OnException = [this](void*, TqirThread&, const std::exception& e) {
        FServer.DoException(nullptr, e.what(), true, std::current_exception());
      };
      for (int i = 0; i < o.PoolOfThreads.Threads; ++i) pool->AddThread(std::make_shared<TqirHttp2Thread>());
      pool->Start();
      FHTTP2->Pool = std::move(pool);
    }
    auto item = std::make_unique<TqirHttp2AsyncRequest>();
    // The flag's owner may hold what the task works on.
    item->Run = [task = std::move(task), keep = std::move(aCancel)] { task(); };
    return FHTTP2->Pool->AddRequest(std::move(item)) >= 0;
  }
  if (!FHTTP2->Runner) {
    FHTTP2->Runner = std::make_unique<TqirHTTP2StreamRunner>(kqirHTTP2RunnerThreads, kqirHTTP2RunnerQueue, 10000,
                                                             kqirHTTP2RunnerPerConnection);
    FHTTP2->RunnerReady.store(FHTTP2->Runner.get(), std::memory_order_release);
  }
  return FHTTP2->Runner->Submit(&c, std::move(task), std::move(aCancel));
}

void TqirWSHTTPServerDispatch::RunHTTP2Stream(plat::ServerContext& AContext, const TqirWSConnectionServerPtr& c,
                                              TqirHTTP2RequestData& r, plat::HttpRequestInfo& rq, bool aInline) {
  const uint32_t id = r.StreamIdentifierPush ? r.StreamIdentifierPush : r.StreamIdentifierRequest;
  try {
    ServeHTTP2Stream(AContext, c, r, rq, aInline);
  } catch (const std::exception& e) {
    FServer.DoError(c, e.what());
    try {
      c->WriteHTTP2Status(500, "Internal Server Error", static_cast<int>(id), {});
    } catch (const std::exception&) {
    }
  }
  try {
    c->SendPendingPushPromises();
  } catch (const std::exception& e) {
    FServer.DoError(c, e.what());
  }
}

void TqirWSHTTPServerDispatch::PrepareHTTP2Request(const plat::ServerContext& AContext, TqirWSConnectionServer& c,
                                                   const TqirHTTP2RequestData& r, std::string_view method,
                                                   std::string_view path, std::string line, plat::HttpRequestInfo& rq) {
  rq.set_command(method);
  rq.raw_http_command = std::move(line);
  rq.version = "HTTP/2";
  rq.version_major = 2;
  rq.version_minor = 0;
  rq.set_target(path);
  rq.raw_headers.reserve(r.Fields.size());
  for (const auto& f : r.Fields) {
    if (f.FName.empty()) continue;
    if (f.FName[0] == ':') {
      if (f.FName == ":authority") rq.host = f.FValue;
      continue;
    }
    rq.raw_headers.add(f.FName, f.FValue);
  }
  rq.process_headers();
  // The transport's address is fixed from accept on: read without a lock.
  if (const auto& io = AContext.connection_ptr()) {
    rq.remote_ip = io->peer().ip;
    rq.remote_port = io->peer().port;
  } else {
    rq.remote_ip = c.GetIP();
    rq.remote_port = static_cast<uint16_t>(c.GetPort());
  }
  rq.tls = FServer.SSL.load();
  rq.keep_alive = true;
}

void TqirWSHTTPServerDispatch::ServeHTTP2Stream(plat::ServerContext& AContext, const TqirWSConnectionServerPtr& c,
                                                TqirHTTP2RequestData& r, plat::HttpRequestInfo& rq, bool aInline) {
  const uint32_t stream = r.StreamIdentifierPush ? r.StreamIdentifierPush : r.StreamIdentifierRequest;
  TqirHTTP2StreamScope scope(c.get(), stream);
  plat::HttpResponseInfo rs;
  rs.server_software = FServer.Options.Software;
  // A body the upload settings send to a file goes there, as over HTTP/1.x.
  std::shared_ptr<plat::PostStream> upload;
  // The upload hooks read the fields as "name=value" lines.
  THeaderLines lines;
  if (rq.command_type == plat::HttpCommandType::post && !r.Bytes.empty()) {
    lines.reserve(r.Fields.size());
    for (const auto& f : r.Fields) lines.push_back(f.FName + '=' + f.FValue);
    upload = FServer.DoHTTP2CreatePostStream(lines);
  }
  if (upload) {
    try {
      upload->write(r.Bytes);
    } catch (const std::exception&) {
      // Past the body limit: the file goes with the stream.
      upload.reset();
      c->WriteHTTP2Status(413, "Payload Too Large", static_cast<int>(stream), {});
      return;
    }
    r.Bytes.clear();
    rq.post_stream = upload;
  } else {
    rq.post_body = std::move(r.Bytes);
  }
  rq.decode_parameters(FServer.ParseParams());

  bool go_on = true;
  if (rq.raw_headers.has("Authorization")) {
    std::string scheme, data;
    if (!rq.parse_basic_authorization(scheme, data)) {
      if (DoParseAuthentication(AContext, scheme, data, rq.auth_username, rq.auth_password)) {
        rq.auth_exists = true;
      } else {
        rs.response_no = 401;
        go_on = false;
      }
    }
  }
  if (go_on) go_on = FServer.FHTTPServer.apply_session(rq, rs);
  if (go_on) {
    switch (rq.command_type) {
      case plat::HttpCommandType::get:
      case plat::HttpCommandType::post:
      case plat::HttpCommandType::head:
        DoCommandGet(AContext, rq, rs);
        break;
      default:
        DoCommandOther(AContext, rq, rs);
        break;
    }
  }

  // The answer, on the request's stream, whatever the handlers did.
  const bool bodyAllowed = !rq.is_head() && !plat::status_without_body(rs.response_no);
  // A status without a body states no length of its own (a 304 may carry
  // the representation's, set by its handler).
  const bool withLength = !plat::status_without_body(rs.response_no);
  rs.apply_defaults(bodyAllowed);
  // The body is read where it is (the answer's text, a text stream, bytes
  // it shares such as a cached file); only another kind of stream is read
  // out, its fields taken before.
  std::optional<plat::HeaderList> fixed;
  std::string owned;
  std::string_view body;
  auto* text = dynamic_cast<std::istringstream*>(rs.content_stream.get());
  if (bodyAllowed) {
    if (text && text->tellg() == 0) {
      body = text->view();
    } else if (rs.content_stream) {
      fixed = rs.header_fields(withLength);
      std::ostringstream out;
      out << rs.content_stream->rdbuf();
      owned = std::move(out).str();
      body = owned;
    } else if (rs.content_shared) {
      body = *rs.content_shared;
    } else {
      body = rs.content_text;
    }
  }
  std::vector<std::string> links;
  if (rq.command_type == plat::HttpCommandType::get && r.StreamIdentifierPush == 0)
    links = FHTTP2->PushPromises.GetPushPromiseLinks(rq.document);
  if (aInline && body.size() > kqirHTTP2ReplySlice) {
    // A large body waits for the peer's window on a worker, bounded like a
    // request body, so the reading thread never holds it.
    auto work = std::make_shared<ListedWork>(c, stream, body.size());
    bool queued = false;
    if (work->Begin(kqirHTTP2MaxWorkPerConnection)) {
      plat::HeaderList fields = fixed ? std::move(*fixed) : rs.header_fields(withLength);
      std::shared_ptr<const std::string> shared;
      if (!owned.empty())
        shared = std::make_shared<const std::string>(std::move(owned));
      else if (text && rs.content_stream)
        shared = std::make_shared<const std::string>(std::move(*text).str());
      else if (rs.content_shared)
        shared = rs.content_shared;
      else
        shared = std::make_shared<const std::string>(std::move(rs.content_text));
      auto cancel = CancelFlagOf(work, *work);
      // The task holds the record now: it ends with the task.
      auto task = [work = std::move(work), stream, status = rs.response_no, fields = std::move(fields),
                   body = std::move(shared), links = std::move(links), host = rq.host]() {
        const TqirWSConnectionServerPtr& c = work->Conn;
        const EndsWork end{*work};
        if (work->Work.Cancelled.load()) return;
        TqirHTTP2StreamScope scope(c.get(), stream);
        c->WriteHTTP2Reply(stream, status, fields, *body, false, links, host);
        c->SendPendingPushPromises();
      };
      queued = QueueHTTP2Task(AContext, *c, std::move(cancel), std::move(task));
    }
    if (!queued) c->RefuseHTTP2Stream(stream);
  } else if (fixed) {
    c->WriteHTTP2Reply(stream, rs.response_no, *fixed, body, !bodyAllowed, links, rq.host);
  } else {
    // The fields go straight from the answer into the header block.
    c->WriteHTTP2ReplyFields(
        stream, rs.response_no,
        [&](const TqirWSConnection_Base_HTTP2::FieldSink& aAdd) { rs.each_field(withLength, aAdd); }, body,
        !bodyAllowed, links, rq.host);
  }
  if (upload) {
    rq.post_stream.reset();
    FServer.DoHTTP2DonePostStream(lines, upload);
  }
}

}  // namespace qir
