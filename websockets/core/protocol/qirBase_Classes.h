// Locks, locked lists and the root component class of the qir core library.
//
// Lifetime model of the whole library
// -----------------------------------
// * Connections are shared: every connection object is created by
//   std::make_shared and handed around as std::shared_ptr. The transport that
//   runs the connection, the server's connection lists, pending events,
//   parked-connection lists and queued items each hold their own reference.
// * "Freeing" a connection (or any other list item) means dropping one
//   reference. The object ends when its last holder lets go, so nothing ever
//   uses memory that another thread freed.
// * "Has it been freed?" is answered by the reference count: whoever needs to
//   ask keeps a std::weak_ptr and tests expired(). There is no Freed flag in
//   the object itself.
// * CanFree (may a parked connection be released now?) is answered by the
//   object's general lock being free; releasing is only dropping a reference,
//   so a thread that still uses the object keeps it alive through its own.
// * Items returned from a list are shared references: they stay valid for the
//   caller even when another thread deletes them from the list meanwhile.
// * Lists own their items through these references. OwnObjects tells whether
//   a list is the items' owner; with shared references removing an item always
//   drops the list's reference, and an item nobody else holds ends with it.
// * Members a getter used to create lazily are created in constructors (or
//   under std::call_once), so two threads never race to create one.
// * Components and timers are owned by their creators (std::unique_ptr or a
//   member). Work they hand to the main thread passes a TqirCallGate first,
//   so a queued call never reaches an object that has gone; their
//   destructors close the gate and wait for calls running on other threads.
//   A handler must not destroy the component that called it (a timer handler
//   may free its own timer with FreeTimer).
// * No raw pointer to a connection outlives the call that received it.
#pragma once

#include <algorithm>
#include <exception>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qir {

// The list error of the runtime (duplicates refused, index out of range).
class EListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Recursive lock that knows whether any thread holds it. Lock operations
// never throw. Satisfies Lockable, so std::lock_guard/std::unique_lock work.
// Entering again from the owning thread only counts (no system lock).
class TqirCriticalSection {
 public:
  TqirCriticalSection() = default;
  TqirCriticalSection(const TqirCriticalSection&) = delete;
  TqirCriticalSection& operator=(const TqirCriticalSection&) = delete;
  virtual ~TqirCriticalSection() = default;

  // Enters, waiting as long as it takes; the owner may enter again.
  virtual void Acquire() noexcept;
  // Leaves one level; a call from a thread that does not own it is ignored.
  virtual void Release() noexcept;
  // Enters without waiting; true when entered.
  bool TryAcquire() noexcept;
  // True when no thread (the caller included) holds the lock at this moment.
  bool CanFree() const noexcept;
  // True when the calling thread holds the lock.
  bool IsOwnedByCurrentThread() const noexcept;

  void lock() noexcept { Acquire(); }
  void unlock() noexcept { Release(); }
  bool try_lock() noexcept { return TryAcquire(); }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // written only by the owner
};

// Guards calls handed to another thread (the main thread's queue) against the
// end of the object they call. A call passes the gate before it touches the
// object and leaves it afterwards; Close() stops new passes and waits for the
// ones running on other threads (one running on the closing thread itself is
// that thread's own stack and is not waited for). Calls hold the gate by a
// std::shared_ptr, so the gate outlives the object.
//
// Passing and leaving take no lock: the calls inside are counted in a few
// slots (a thread always uses the same one, so threads passing at once do
// not share a counter), each thread's own passes in a thread-local list; the
// lock is taken only to wake a Close() that waits. A gate closed by a thread inside it stays alive
// until that thread's last Leave(), so a call may hold it by a plain pointer
// while the closing object drops its reference.
class TqirCallGate : public std::enable_shared_from_this<TqirCallGate> {
 public:
  TqirCallGate() = default;
  TqirCallGate(const TqirCallGate&) = delete;
  TqirCallGate& operator=(const TqirCallGate&) = delete;
  // False once closed: the caller must not touch the object.
  bool Enter();
  // Ends a pass of the calling thread; nothing when it has none.
  void Leave();
  // True while a call is between Enter and Leave.
  bool Busy();
  // True while a call is between Enter and Leave on the calling thread.
  bool BusyOnCurrentThread();
  void Close();
  // Wakes threads waiting on cv (their predicate decides).
  void Notify();

  std::mutex mu;
  std::condition_variable cv;

 private:
  static constexpr uint64_t kClosed = uint64_t{1} << 63;
  static constexpr int kSlots = 8;
  struct alignas(64) Slot {
    std::atomic<uint64_t> state{0};  // calls inside, kClosed once closed
  };
  // The calling thread's slot.
  Slot& OwnSlot();
  // Passes of the calling thread through this gate.
  int OwnDepth() const;
  // Calls inside, over all slots.
  uint64_t Inside() const;
  // One pass fewer in the slot; wakes a waiting Close() once closed.
  void Drop(Slot& aSlot);

  Slot slots_[kSlots];
};

enum TDuplicates { dupIgnore, dupAccept, dupError };

enum TqirThreadListType { tdlThreadDictionary, tdlOnlyThread, tdlOnlyDictionary };

// Calls fn with the exception held by e (a std::runtime_error stands in for
// one that is not a std::exception). Nothing for an empty e.
template <class Fn>
void WithException(const std::exception_ptr& e, Fn&& fn) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    fn(ex);
  } catch (...) {
    const std::runtime_error unknown("unknown exception");
    fn(unknown);
  }
}

std::string DuplicateItemMessage(const void* item);
std::string ListIndexMessage(long long index);

// A list of shared references guarded by its own recursive lock; the root of
// every queue, notify list and connection list of the library.
//
// Walking or changing the inner list directly: bracket with LockList() and
// UnlockList(), or hold a TqirThreadList::Locked for the scope.
template <class T>
class TqirThreadList {
 public:
  using Item = std::shared_ptr<T>;
  using List = std::vector<Item>;

  TqirThreadList() = default;
  TqirThreadList(const TqirThreadList&) = delete;
  TqirThreadList& operator=(const TqirThreadList&) = delete;
  virtual ~TqirThreadList() = default;

  // Holds the list's lock for a scope and gives access to the inner list.
  class Locked {
   public:
    explicit Locked(TqirThreadList& owner) : owner_(owner), list_(owner.LockList()) {}
    ~Locked() { owner_.UnlockList(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    List& operator*() { return list_; }
    List* operator->() { return &list_; }

   private:
    TqirThreadList& owner_;
    List& list_;
  };

  List& LockList() {
    Lock.Acquire();
    return FList;
  }
  void UnlockList() {
    count_.store(FList.size(), std::memory_order_relaxed);
    Lock.Release();
  }

  // Appends unless the item is already listed and Duplicates forbids it
  // (dupIgnore: nothing happens; dupError: throws EListError).
  void Add(const Item& item) {
    Locked list(*this);
    if (Duplicates != dupAccept && std::find(list->begin(), list->end(), item) != list->end()) {
      if (Duplicates == dupError) throw EListError(DuplicateItemMessage(item.get()));
      return;
    }
    list->push_back(item);
  }
  // Keys are ignored: the list type is always tdlOnlyThread.
  void AddKey(const Item& item, std::string_view /*key*/) { Add(item); }

  // Throws EListError when index is out of range.
  void Delete(long long index) {
    Locked list(*this);
    if (index < 0 || static_cast<size_t>(index) >= list->size()) throw EListError(ListIndexMessage(index));
    list->erase(list->begin() + index);
  }
  void DeleteKey(long long index, std::string_view /*key*/) { Delete(index); }

  // Removes the first occurrence; nothing when the item is not listed.
  void Remove(const T* item) {
    Locked list(*this);
    auto it = std::find_if(list->begin(), list->end(), [item](const Item& p) { return p.get() == item; });
    if (it != list->end()) list->erase(it);
  }
  void Remove(const Item& item) { Remove(item.get()); }

  // Empties the list; items live on while others hold them.
  virtual void Clear() {
    Locked list(*this);
    list->clear();
  }

  Item GetValue(std::string_view /*key*/) const { return nullptr; }

  // Read without the lock: a snapshot that may be stale at once.
  bool IsEmpty() const { return count_.load(std::memory_order_relaxed) == 0; }

  TqirThreadListType GetListType() const { return tdlOnlyThread; }
  void SetListType(TqirThreadListType) { listType_ = tdlOnlyThread; }

  TDuplicates Duplicates = dupIgnore;
  TqirCriticalSection Lock;

 protected:
  List FList;

 private:
  std::atomic<size_t> count_{0};
  TqirThreadListType listType_ = tdlOnlyThread;
};

// A list of strings guarded by its own lock. Every operation locks (the
// string list of the runtime left most of them unguarded). Comparisons
// ignore case unless CaseSensitive is set, as the runtime's string list does.
class TqirThreadSafeStringList {
 public:
  // Appends and returns the new index.
  int Add(const std::string& s);
  void Clear();
  // Throws EListError when index is out of range.
  void Delete(int index);
  // Index of the first equal string, -1 when none.
  int IndexOf(std::string_view s) const;
  // Index of the first "name=value" line whose name equals name, -1 when none.
  int IndexOfName(std::string_view name) const;
  int Count() const;
  // Throws EListError when index is out of range.
  std::string Get(int index) const;
  std::vector<std::string> Snapshot() const;

  bool CaseSensitive = false;
  mutable TqirCriticalSection Lock;

 private:
  bool Equal(std::string_view a, std::string_view b) const;
  std::vector<std::string> items_;
};

// An object with one lock that descendants enter and leave.
class TqirThreadSafeBase {
 public:
  virtual ~TqirThreadSafeBase() = default;

 protected:
  virtual void DoEnterCS() { FLock.Acquire(); }
  virtual void DoLeaveCS() { FLock.Release(); }
  TqirCriticalSection FLock;
};

class TqirThreadSafe : public TqirThreadSafeBase {
 public:
  void EnterCS() { DoEnterCS(); }
  void LeaveCS() { DoLeaveCS(); }
};

inline constexpr const char* kqirVersion = "2025.5.0";

// Root of the library's components. Every event dispatcher returns at once
// while IsDestroying() is true; a component's most derived destructor calls
// BeginDestroy() first so that threads still reporting see it.
class TqirComponent_Base {
 public:
  TqirComponent_Base() = default;
  TqirComponent_Base(const TqirComponent_Base&) = delete;
  TqirComponent_Base& operator=(const TqirComponent_Base&) = delete;
  virtual ~TqirComponent_Base() = default;

  std::string Version() const { return kqirVersion; }

  virtual bool IsDesigning() const { return state_.load() & csDesigning; }
  virtual bool IsDestroying() const { return state_.load() & csDestroying; }
  virtual bool IsLoading() const { return state_.load() & csLoading; }

  void SetLoading(bool on) { SetState(csLoading, on); }

 protected:
  enum : unsigned { csDesigning = 1, csDestroying = 2, csLoading = 4 };
  void BeginDestroy() { SetState(csDestroying, true); }
  void SetState(unsigned flag, bool on) {
    if (on)
      state_.fetch_or(flag);
    else
      state_.fetch_and(~flag);
  }

 private:
  std::atomic<unsigned> state_{0};
};

}  // namespace qir
