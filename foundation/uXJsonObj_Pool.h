// Storage of the JSON document model: containers, their item and name
// lists and long texts come from the pool of the parse that made them (a
// few large blocks instead of one heap allocation each), or from the heap
// outside a parse. The member names a parse reads are kept once, in a name
// table that the objects of the parse share.
//
// Every allocation carries the block it came from (nullptr: the heap), and
// each block counts its live allocations: a block is freed when the last of
// them is, so a container detached from its document, moved to another one
// or kept after the document is gone stays valid and keeps only the blocks
// it uses. The counts are atomic because a detached container may be freed
// on another thread than the one that parsed it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace xjson {

class TJsonNameTable;

class TJsonPool {
 public:
  // FirstBlock: bytes of the first block (grows from there, bounded).
  explicit TJsonPool(std::size_t FirstBlock) noexcept;
  // Later allocations on this thread come from the heap (or the pool that
  // was current before); the blocks live on as long as what they hold.
  ~TJsonPool();
  TJsonPool(const TJsonPool&) = delete;
  TJsonPool& operator=(const TJsonPool&) = delete;

  // N bytes, 8-aligned, with its block in front.
  void* Take(std::size_t N);

  // The pool serving allocations on this thread, or nullptr.
  static TJsonPool* Current() noexcept { return tCurrent; }

  // Blocks not yet given back, over all threads.
  static std::size_t LiveBlocks() noexcept { return sLiveBlocks.load(std::memory_order_acquire); }

  // The largest allocation a block serves; larger ones go to the heap.
  static constexpr std::size_t kMaxPooled = 16384;

 private:
  friend void PoolFree(void* P) noexcept;
  friend class TJsonFreeBatch;

  struct Block {
    std::atomic<std::size_t> Live;
  };
  static constexpr std::size_t kHeader = 16;
  // Stands for the pool while a block is current, so that allocations
  // freed during the parse never bring its count to zero.
  static constexpr std::size_t kHold = std::size_t(1) << 62;
  static constexpr std::size_t kMaxBlock = 256 * 1024;

  Block* FBlock = nullptr;
  char* FCur = nullptr;
  char* FEnd = nullptr;
  std::size_t FTaken = 0;  // allocations from FBlock
  std::size_t FNextSize;
  TJsonPool* FPrevious;
  static constinit thread_local TJsonPool* tCurrent;
  static std::atomic<std::size_t> sLiveBlocks;

  static void FreeBlock(Block* B) noexcept;

  void Seal() noexcept;
  void NewBlock(std::size_t N);
};

// From the current pool, or the heap. Heap pieces keep the heap's 16-byte
// alignment (long texts are copied faster to an aligned start).
inline void* PoolAllocate(std::size_t N) {
  TJsonPool* pool = TJsonPool::Current();
  if (pool && N <= TJsonPool::kMaxPooled) return pool->Take(N);
  auto* h = static_cast<void**>(::operator new(N + 2 * sizeof(void*)));
  h[1] = nullptr;
  return h + 2;
}

void PoolFree(void* P) noexcept;

// While one lives on this thread, frees into the same block are counted
// here and given back to the block in one step when it goes (or when a
// free into another block comes): a tree is freed with one atomic step per
// block rather than one per container and list.
class TJsonFreeBatch {
 public:
  TJsonFreeBatch() noexcept { ++tDepth; }
  ~TJsonFreeBatch() {
    if (--tDepth == 0) Flush();
  }
  TJsonFreeBatch(const TJsonFreeBatch&) = delete;
  TJsonFreeBatch& operator=(const TJsonFreeBatch&) = delete;

 private:
  friend void PoolFree(void* P) noexcept;
  friend class TJsonNameTable;
  static void Flush() noexcept;
  static constinit thread_local int tDepth;
  static constinit thread_local void* tBlock;
  static constinit thread_local std::size_t tCount;
  static constinit thread_local TJsonNameTable* tTable;
  static constinit thread_local std::size_t tTableCount;
};

// Allocator of the item and name lists; stateless, so lists swap and move
// between containers of any document.
template <class T>
struct TPoolAllocator {
  using value_type = T;
  static_assert(alignof(T) <= alignof(void*), "pooled storage is pointer-aligned");
  TPoolAllocator() noexcept = default;
  template <class U>
  TPoolAllocator(const TPoolAllocator<U>&) noexcept {}
  T* allocate(std::size_t N) {
    if (N > static_cast<std::size_t>(-1) / 2 / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(PoolAllocate(N * sizeof(T)));
  }
  void deallocate(T* P, std::size_t) noexcept { PoolFree(P); }
  friend bool operator==(const TPoolAllocator&, const TPoolAllocator&) noexcept { return true; }
};

// The member names of one parse, each stored once at a fixed address. It
// lives while an object refers to it: each object whose name list uses it
// holds one count (atomic: objects may be freed on any thread). The parse
// that fills it holds it meanwhile and hands over the counts of the objects
// it made in one step.
class TJsonNameTable {
 public:
  TJsonNameTable() noexcept { sLive.fetch_add(1, std::memory_order_relaxed); }
  ~TJsonNameTable() { sLive.fetch_sub(1, std::memory_order_release); }
  // Tables not yet freed, over all threads.
  static std::size_t Live() noexcept { return sLive.load(std::memory_order_acquire); }
  TJsonNameTable(const TJsonNameTable&) = delete;
  TJsonNameTable& operator=(const TJsonNameTable&) = delete;

  const std::string* Add(std::string_view Name) { return &FNames.emplace_back(Name); }
  void Retain() noexcept { FRefs.fetch_add(1, std::memory_order_relaxed); }
  // Gives one count back (deferred while a TJsonFreeBatch lives).
  static void Release(TJsonNameTable* T) noexcept;
  // The filling parse ends: Counts objects refer to the table.
  void Seal(std::size_t Counts) noexcept;

 private:
  static constexpr std::size_t kHold = std::size_t(1) << 62;
  std::atomic<std::size_t> FRefs{kHold};
  std::deque<std::string> FNames;
  static std::atomic<std::size_t> sLive;
  static void Drop(TJsonNameTable* T, std::size_t N) noexcept;
  friend class TJsonFreeBatch;
};

// The name list of an object: names of its own, or names of a parse's
// table (which the list then holds a count of).
class TJsonNameList {
 public:
  TJsonNameList() noexcept = default;
  TJsonNameList(const TJsonNameList&) = delete;
  TJsonNameList& operator=(const TJsonNameList&) = delete;
  ~TJsonNameList() { Reset(); }

  std::size_t size() const noexcept { return FList.size(); }
  bool empty() const noexcept { return FList.empty(); }
  std::size_t capacity() const noexcept { return FList.capacity(); }
  const std::string& operator[](std::size_t I) const noexcept {
    return *reinterpret_cast<const std::string*>(FList[I] & ~std::uintptr_t(1));
  }
  void reserve(std::size_t N) { FList.reserve(N); }
  // Capacity exactly N (N >= size()).
  void Reallocate(std::size_t N);
  // Appends a name of its own.
  void push_back(std::string_view Name);
  // Before names of table T are appended. kTaken: the list had no table
  // and now holds a count of T, which the caller provides (Retain, or the
  // filling parse's Seal); kSame: it uses T already; kOther: it uses another
  // table (names of T must be copied).
  enum TUse { kOther, kSame, kTaken };
  TUse UseTable(TJsonNameTable* T) noexcept {
    if (FTable == T) return kSame;
    if (FTable) return kOther;
    FTable = T;
    return kTaken;
  }
  // A name of this list's table (after UseTable; room reserved).
  void PushShared(const std::string* Name) { FList.push_back(reinterpret_cast<std::uintptr_t>(Name)); }
  void PushShared(const std::string* const* Names, std::size_t N) {
    if (N == 0) return;
    const std::size_t at = FList.size();
    FList.resize(at + N);
    std::memcpy(FList.data() + at, Names, N * sizeof(std::uintptr_t));
  }
  // Appends copies of Other's names (sharing its table where it can).
  void AppendCopy(const TJsonNameList& Other);
  void erase(std::size_t I) noexcept;
  // Truncates, or appends empty names.
  void resize(std::size_t N);
  void clear() noexcept { Reset(); }
  void swap(TJsonNameList& Other) noexcept {
    FList.swap(Other.FList);
    std::swap(FTable, Other.FTable);
    std::swap(FOwned, Other.FOwned);
  }
  // Frees the names and gives the storage back.
  void Free() noexcept {
    Reset();
    TList().swap(FList);
  }

 private:
  using TList = std::vector<std::uintptr_t, TPoolAllocator<std::uintptr_t>>;
  // Bit 0 set: a std::string of this list's own; else one of FTable.
  TList FList;
  TJsonNameTable* FTable = nullptr;  // one count held while set
  std::size_t FOwned = 0;            // names of its own in FList
  void Reset() noexcept;
};

}  // namespace xjson
