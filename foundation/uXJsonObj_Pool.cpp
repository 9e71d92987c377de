#include "foundation/uXJsonObj_Pool.h"

#include <algorithm>

namespace xjson {

constinit thread_local TJsonPool* TJsonPool::tCurrent = nullptr;
std::atomic<std::size_t> TJsonPool::sLiveBlocks{0};

void TJsonPool::FreeBlock(Block* B) noexcept {
  B->~Block();
  ::operator delete(B);
  sLiveBlocks.fetch_sub(1, std::memory_order_release);
}

TJsonPool::TJsonPool(std::size_t FirstBlock) noexcept
    : FNextSize(std::clamp<std::size_t>(FirstBlock, 1024, kMaxBlock)), FPrevious(tCurrent) {
  tCurrent = this;
}

TJsonPool::~TJsonPool() {
  Seal();
  tCurrent = FPrevious;
}

void* TJsonPool::Take(std::size_t N) {
  const std::size_t need = ((N + 7) & ~std::size_t(7)) + sizeof(void*);
  if (static_cast<std::size_t>(FEnd - FCur) < need) NewBlock(need);
  auto* h = reinterpret_cast<void**>(FCur);
  *h = FBlock;
  FCur += need;
  ++FTaken;
  return h + 1;
}

void TJsonPool::NewBlock(std::size_t N) {
  const std::size_t size = std::max(FNextSize, N + kHeader);
  char* raw = static_cast<char*>(::operator new(size));
  Seal();
  FBlock = new (raw) Block{{kHold}};
  sLiveBlocks.fetch_add(1, std::memory_order_relaxed);
  FCur = raw + kHeader;
  FEnd = raw + size;
  FTaken = 0;
  FNextSize = std::min(size * 2, kMaxBlock);
}

void TJsonPool::Seal() noexcept {
  if (!FBlock) return;
  Block* b = FBlock;
  FBlock = nullptr;
  FCur = FEnd = nullptr;
  const std::size_t add = FTaken - kHold;  // modular: the hold is given back
  if (b->Live.fetch_add(add, std::memory_order_acq_rel) + add == 0) FreeBlock(b);
}

void PoolFree(void* P) noexcept {
  if (!P) return;
  void** h = static_cast<void**>(P) - 1;
  auto* b = static_cast<TJsonPool::Block*>(*h);
  if (!b) {
    ::operator delete(h);
    return;
  }
  if (TJsonFreeBatch::tDepth > 0) {
    if (b == TJsonFreeBatch::tBlock) {
      ++TJsonFreeBatch::tCount;
      return;
    }
    TJsonFreeBatch::Flush();
    TJsonFreeBatch::tBlock = b;
    TJsonFreeBatch::tCount = 1;
    return;
  }
  if (b->Live.fetch_sub(1, std::memory_order_acq_rel) == 1) TJsonPool::FreeBlock(b);
}

constinit thread_local int TJsonFreeBatch::tDepth = 0;
constinit thread_local void* TJsonFreeBatch::tBlock = nullptr;
constinit thread_local std::size_t TJsonFreeBatch::tCount = 0;

void TJsonFreeBatch::Flush() noexcept {
  auto* b = static_cast<TJsonPool::Block*>(tBlock);
  if (!b) return;
  const std::size_t n = tCount;
  tBlock = nullptr;
  tCount = 0;
  if (b->Live.fetch_sub(n, std::memory_order_acq_rel) == n) TJsonPool::FreeBlock(b);
}

}  // namespace xjson
