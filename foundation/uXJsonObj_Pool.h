// Storage of the JSON document model: containers and their item and name
// lists come from the pool of the parse that made them (a few large blocks
// instead of one heap allocation each), or from the heap outside a parse.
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
#include <new>

namespace xjson {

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

// From the current pool, or the heap.
inline void* PoolAllocate(std::size_t N) {
  TJsonPool* pool = TJsonPool::Current();
  if (pool && N <= TJsonPool::kMaxPooled) return pool->Take(N);
  auto* h = static_cast<void**>(::operator new(N + sizeof(void*)));
  *h = nullptr;
  return h + 1;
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
  static void Flush() noexcept;
  static constinit thread_local int tDepth;
  static constinit thread_local void* tBlock;
  static constinit thread_local std::size_t tCount;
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

}  // namespace xjson
