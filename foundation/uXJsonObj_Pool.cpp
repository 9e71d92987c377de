/*
 * Serves allocations by moving a pointer through large blocks, and frees a block when its count of
 * live pieces reaches zero. Take counts pieces in a plain field, and Seal adds them to the block
 * in one atomic step. Frees are deducted at once or gathered per thread by TJsonFreeBatch; name
 * tables count their references in the same way.
 */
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

// FPrevious saves the current pool before it is replaced, so pools nest and must end in reverse
// order on the same thread.
TJsonPool::TJsonPool(std::size_t FirstBlock) noexcept
    : FNextSize(std::clamp<std::size_t>(FirstBlock, 1024, kMaxBlock)), FPrevious(tCurrent) {
  tCurrent = this;
}

TJsonPool::~TJsonPool() {
  Seal();
  tCurrent = FPrevious;
}

void* TJsonPool::Take(std::size_t N) {
  // Rounds up to 8 and adds the block pointer: N = 13 needs 16 + 8 = 24 bytes. Without a block
  // both pointers are null, so the first call always makes one.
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
  // Allocated before Seal, so a throw here leaves the current block in use.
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
  // With 5 pieces taken and 2 already freed, Live is kHold - 2; adding 5 - kHold leaves 3. If all
  // 5 were freed the sum is 0 and the block goes now.
  const std::size_t add = FTaken - kHold;  // modular: the hold is given back
  if (b->Live.fetch_add(add, std::memory_order_acq_rel) + add == 0) FreeBlock(b);
}

void PoolFree(void* P) noexcept {
  if (!P) return;
  void** h = static_cast<void**>(P) - 1;
  auto* b = static_cast<TJsonPool::Block*>(*h);
  // A heap piece has two words in front, the second one null, so the allocation starts one word
  // before h.
  if (!b) {
    ::operator delete(h - 1);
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
constinit thread_local TJsonNameTable* TJsonFreeBatch::tTable = nullptr;
constinit thread_local std::size_t TJsonFreeBatch::tTableCount = 0;

void TJsonFreeBatch::Flush() noexcept {
  if (TJsonNameTable* t = tTable) {
    const std::size_t n = tTableCount;
    tTable = nullptr;
    tTableCount = 0;
    TJsonNameTable::Drop(t, n);
  }
  auto* b = static_cast<TJsonPool::Block*>(tBlock);
  if (!b) return;
  const std::size_t n = tCount;
  tBlock = nullptr;
  tCount = 0;
  // fetch_sub returns the earlier value, so equality with n means that none are left.
  if (b->Live.fetch_sub(n, std::memory_order_acq_rel) == n) TJsonPool::FreeBlock(b);
}

// ---------------------------------------------------------------------------
// Name tables and lists

std::atomic<std::size_t> TJsonNameTable::sLive{0};

void TJsonNameTable::Drop(TJsonNameTable* T, std::size_t N) noexcept {
  if (T->FRefs.fetch_sub(N, std::memory_order_acq_rel) == N) delete T;
}

void TJsonNameTable::Release(TJsonNameTable* T) noexcept {
  if (TJsonFreeBatch::tDepth > 0) {
    if (T == TJsonFreeBatch::tTable) {
      ++TJsonFreeBatch::tTableCount;
      return;
    }
    // Only the old table's counts are given back; the gathered block frees stay pending.
    if (TJsonNameTable* old = TJsonFreeBatch::tTable) Drop(old, TJsonFreeBatch::tTableCount);
    TJsonFreeBatch::tTable = T;
    TJsonFreeBatch::tTableCount = 1;
    return;
  }
  Drop(T, 1);
}

// With Counts 0 and no other references the table deletes itself here.
void TJsonNameTable::Seal(std::size_t Counts) noexcept {
  const std::size_t add = Counts - kHold;  // modular: the hold is given back
  if (FRefs.fetch_add(add, std::memory_order_acq_rel) + add == 0) delete this;
}

void TJsonNameList::Reset() noexcept {
  // FOwned lets a list of purely shared names skip the scan.
  if (FOwned)
    for (std::uintptr_t e : FList)
      if (e & 1) delete reinterpret_cast<std::string*>(e & ~std::uintptr_t(1));
  FOwned = 0;
  FList.clear();
  if (FTable) {
    TJsonNameTable::Release(FTable);
    FTable = nullptr;
  }
}

// Only the tagged words are copied, so the strings keep their addresses and their owner.
void TJsonNameList::Reallocate(std::size_t N) {
  TList l;
  l.reserve(N);
  l.assign(FList.begin(), FList.end());
  FList.swap(l);
}

void TJsonNameList::push_back(std::string_view Name) {
  FList.reserve(FList.size() + 1);  // no allocation can fail after the name's
  auto* s = new std::string(Name);
  // Strings are aligned, which leaves bit 0 of their address free as the ownership mark.
  FList.push_back(reinterpret_cast<std::uintptr_t>(s) | 1);
  ++FOwned;
}

void TJsonNameList::AppendCopy(const TJsonNameList& Other) {
  FList.reserve(FList.size() + Other.FList.size());
  bool share = false;
  if (Other.FTable) {
    const TUse use = UseTable(Other.FTable);
    // Taken before the loop, so Reset still balances the count if copying a name throws.
    if (use == kTaken) Other.FTable->Retain();
    share = use != kOther;
  }
  for (std::size_t i = 0; i < Other.FList.size(); ++i) {
    if (share && !(Other.FList[i] & 1))
      FList.push_back(Other.FList[i]);
    else
      push_back(Other[i]);
  }
}

// A shared name stays in the table, and the list keeps its count even when no shared name remains.
void TJsonNameList::erase(std::size_t I) noexcept {
  const std::uintptr_t e = FList[I];
  if (e & 1) {
    delete reinterpret_cast<std::string*>(e & ~std::uintptr_t(1));
    --FOwned;
  }
  FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(I));
}

void TJsonNameList::resize(std::size_t N) {
  while (FList.size() > N) erase(FList.size() - 1);
  while (FList.size() < N) push_back(std::string_view());
}

}  // namespace xjson
