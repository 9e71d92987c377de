/*
 * Keeps the byte account behind each Hold: every holder owns one list entry, and used_ is the sum
 * of the entries' bytes. Growth picks victims and books the bytes under the mutex, then calls the
 * victims' callbacks once it is unlocked.
 */
#include "platform/http/ReplyMemory.h"

namespace plat {

ReplyMemory::Hold& ReplyMemory::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    release();
    memory_ = std::move(o.memory_);
    entry_ = o.entry_;
  }
  return *this;
}

void ReplyMemory::Hold::release() noexcept {
  if (!memory_) return;
  {
    std::lock_guard lock(memory_->mutex_);
    // A dropped entry already has 0 bytes, so nothing is given back twice.
    memory_->used_ -= entry_->bytes;
    memory_->entries_.erase(entry_);
  }
  // Stays outside the lock: this may be the last reference, and the mutex must not be destroyed
  // while held.
  memory_.reset();
}

bool ReplyMemory::Hold::dropped() const {
  if (!memory_) return false;
  std::lock_guard lock(memory_->mutex_);
  return entry_->dropped;
}

bool ReplyMemory::Hold::grow(std::uint64_t n) {
  if (!memory_) return false;
  std::list<std::function<void()>> drops;
  {
    std::lock_guard lock(memory_->mutex_);
    if (entry_->dropped || entry_->bytes + n > memory_->limit()) return false;
    memory_->take(entry_, n, drops);
  }
  // Runs unlocked because a callback may release its own Hold, which locks the same non-recursive
  // mutex.
  run(drops);
  return true;
}

ReplyMemory::Hold ReplyMemory::hold(std::uint64_t n, std::function<void()> drop) {
  Hold h;
  std::list<std::function<void()>> drops;
  {
    std::lock_guard lock(mutex_);
    auto e = entries_.insert(entries_.end(), Entry{0, std::move(drop), false});
    take(e, n, drops);
    h.memory_ = shared_from_this();
    h.entry_ = e;
  }
  run(drops);
  return h;
}

void ReplyMemory::take(std::list<Entry>::iterator e, std::uint64_t n, std::list<std::function<void()>>& drops) {
  const std::uint64_t limit = this->limit();
  // With 40, 40 and 20 held of 100, adding 50 drops the first two: 20 + 50 = 70 fits. Dropped
  // entries stay listed until their Hold releases them.
  for (auto it = entries_.begin(); it != entries_.end() && used_ + n > limit; ++it) {
    if (it == e || it->dropped) continue;
    it->dropped = true;
    used_ -= it->bytes;
    it->bytes = 0;
    if (it->drop) drops.push_back(std::move(it->drop));
  }
  e->bytes += n;
  used_ += n;
}

void ReplyMemory::run(std::list<std::function<void()>>& drops) noexcept {
  for (auto& d : drops) {
    try {
      d();
    } catch (...) {
    }
  }
}

std::uint64_t ReplyMemory::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

}  // namespace plat
