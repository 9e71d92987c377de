/*
 * Implements a recursive lock that records its owner, a gate that lets a closing object wait out
 * calls on other threads, and a string list guarded by that lock. A gate pass is recorded twice:
 * in an atomic slot shared between threads, which Close() sums, and in a thread-local list, which
 * tells a thread its own depth. Enter() and Leave() must therefore run on the same thread. Until
 * the gate is closed both work on atomics alone; afterwards each count down goes through the mutex
 * so that the waiting Close() is woken.
 */
#include "websockets/core/protocol/qirBase_Classes.h"

#include <cstdio>
#include <strings.h>

namespace qir {

void TqirCriticalSection::Acquire() noexcept {
  // Only the owner itself can find its own id here.
  const auto self = std::this_thread::get_id();
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return;
  }
  try {
    mutex_.lock();
  } catch (...) {
    return;  // the system refused; lock operations never throw
  }
  depth_ = 1;
  owner_.store(self, std::memory_order_release);
}

void TqirCriticalSection::Release() noexcept {
  if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
  if (--depth_ > 0) return;
  // The owner is cleared while the mutex is still held. After the unlock, this store could
  // overwrite the id of the next owner.
  owner_.store(std::thread::id(), std::memory_order_release);
  mutex_.unlock();
}

bool TqirCriticalSection::TryAcquire() noexcept {
  const auto self = std::this_thread::get_id();
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return true;
  }
  // Reached only by a thread that is not the owner, because try_lock on a std::mutex the caller
  // already holds is undefined.
  if (!mutex_.try_lock()) return false;
  depth_ = 1;
  owner_.store(self, std::memory_order_release);
  return true;
}

bool TqirCriticalSection::CanFree() const noexcept {
  return owner_.load(std::memory_order_acquire) == std::thread::id();
}

bool TqirCriticalSection::IsOwnedByCurrentThread() const noexcept {
  return owner_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

namespace {

// The gates the calling thread is inside, with its depth in each.
struct GatePass {
  const TqirCallGate* gate;
  int depth;
  std::shared_ptr<TqirCallGate> keep;  // closed from inside: alive until the last Leave
};
thread_local std::vector<GatePass> tlsGatePasses;

GatePass* FindPass(const TqirCallGate* g) {
  for (auto& p : tlsGatePasses)
    if (p.gate == g) return &p;
  return nullptr;
}

}  // namespace

int TqirCallGate::OwnDepth() const {
  const GatePass* p = FindPass(this);
  return p ? p->depth : 0;
}

TqirCallGate::Slot& TqirCallGate::OwnSlot() {
  static std::atomic<unsigned> next{0};
  // The index is drawn once per thread and serves all gates. The ninth thread gets 8 % 8 = 0 and
  // shares slot 0 with the first, which is harmless because slots are only summed.
  thread_local const unsigned index = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slots_[index];
}

uint64_t TqirCallGate::Inside() const {
  uint64_t n = 0;
  // The mask removes the closed mark in bit 63, so a closed slot with two calls inside adds 2.
  for (const Slot& s : slots_) n += s.state.load(std::memory_order_acquire) & ~kClosed;
  return n;
}

void TqirCallGate::Drop(Slot& aSlot) {
  uint64_t cur = aSlot.state.load(std::memory_order_acquire);
  while (!(cur & kClosed)) {
    // Succeeds only while the slot is unmarked. If Close() marks it in between, the exchange
    // fails, cur is reloaded and the loop ends in the locked path below.
    if (aSlot.state.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) return;
  }
  // Closed: counted down under the lock, so a waiting Close() returns (and
  // the gate may go) only after this thread is done with it.
  std::lock_guard l(mu);
  aSlot.state.fetch_sub(1, std::memory_order_acq_rel);
  cv.notify_all();
}

bool TqirCallGate::Enter() {
  Slot& slot = OwnSlot();
  // Counted before the closed flag is looked at: a Close() that marked this
  // slot either sees this pass or this pass sees the mark.
  if (slot.state.fetch_add(1, std::memory_order_acq_rel) & kClosed) {
    Drop(slot);
    return false;
  }
  if (GatePass* p = FindPass(this)) {
    ++p->depth;
  } else {
    try {
      tlsGatePasses.push_back({this, 1, nullptr});
    } catch (...) {
      // Takes the count back, since a pass without a list entry could never be left and Close()
      // would wait forever.
      Drop(slot);
      throw;
    }
  }
  return true;
}

void TqirCallGate::Leave() {
  GatePass* p = FindPass(this);
  if (!p) return;
  std::shared_ptr<TqirCallGate> keep;  // released after the last use of this gate
  if (--p->depth == 0) {
    // Moved out before the last entry of the list overwrites this one.
    keep = std::move(p->keep);
    *p = std::move(tlsGatePasses.back());
    tlsGatePasses.pop_back();
  }
  Drop(OwnSlot());
}

bool TqirCallGate::Busy() { return Inside() != 0; }

bool TqirCallGate::BusyOnCurrentThread() { return OwnDepth() > 0; }

void TqirCallGate::Close() {
  for (Slot& s : slots_) s.state.fetch_or(kClosed, std::memory_order_acq_rel);
  GatePass* pass = FindPass(this);
  // With two nested passes on this thread, own is 2 and the wait below ends once only those two
  // remain.
  const uint64_t own = pass ? static_cast<uint64_t>(pass->depth) : 0;
  // Gives null for a gate not owned by a std::shared_ptr; closing still works, but nothing
  // prolongs its life.
  if (pass && !pass->keep) pass->keep = weak_from_this().lock();
  std::unique_lock l(mu);
  cv.notify_all();
  cv.wait(l, [&] { return Inside() <= own; });
}

void TqirCallGate::Notify() {
  // Without the lock, a waiter that has just tested its predicate but is not yet asleep would miss
  // the wake-up.
  std::lock_guard l(mu);
  cv.notify_all();
}

std::string DuplicateItemMessage(const void* item) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "List does not allow duplicates ($0%llx)",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(item)));
  return buf;
}

std::string ListIndexMessage(long long index) { return "List index out of bounds (" + std::to_string(index) + ")"; }

// ---- TqirThreadSafeStringList ----

bool TqirThreadSafeStringList::Equal(std::string_view a, std::string_view b) const {
  // Equal lengths are required first, so strncasecmp never reads past the end of b.
  if (a.size() != b.size()) return false;
  if (CaseSensitive) return a == b;
  return strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int TqirThreadSafeStringList::Add(const std::string& s) {
  std::lock_guard g(Lock);
  items_.push_back(s);
  return static_cast<int>(items_.size()) - 1;
}

void TqirThreadSafeStringList::Clear() {
  std::lock_guard g(Lock);
  items_.clear();
}

void TqirThreadSafeStringList::Delete(int index) {
  std::lock_guard g(Lock);
  if (index < 0 || static_cast<size_t>(index) >= items_.size()) throw EListError(ListIndexMessage(index));
  items_.erase(items_.begin() + index);
}

int TqirThreadSafeStringList::IndexOf(std::string_view s) const {
  std::lock_guard g(Lock);
  for (size_t i = 0; i < items_.size(); ++i)
    if (Equal(items_[i], s)) return static_cast<int>(i);
  return -1;
}

int TqirThreadSafeStringList::IndexOfName(std::string_view name) const {
  std::lock_guard g(Lock);
  for (size_t i = 0; i < items_.size(); ++i) {
    std::string_view line = items_[i];
    size_t eq = line.find('=');
    // Only the first '=' splits: "a=b=c" has the name "a", and a line without '=' is skipped.
    if (eq != std::string_view::npos && Equal(line.substr(0, eq), name)) return static_cast<int>(i);
  }
  return -1;
}

int TqirThreadSafeStringList::Count() const {
  std::lock_guard g(Lock);
  return static_cast<int>(items_.size());
}

std::string TqirThreadSafeStringList::Get(int index) const {
  std::lock_guard g(Lock);
  if (index < 0 || static_cast<size_t>(index) >= items_.size()) throw EListError(ListIndexMessage(index));
  return items_[index];
}

std::vector<std::string> TqirThreadSafeStringList::Snapshot() const {
  std::lock_guard g(Lock);
  // Copied under the lock, so the caller can walk the result without holding it.
  return items_;
}

}  // namespace qir
