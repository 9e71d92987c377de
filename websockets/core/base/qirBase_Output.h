// Output that several threads gather and one at a time writes, outside the
// callers' own locks: the writer takes whatever gathered meanwhile, the
// others leave their bytes to it unless the output is over its bound.
//
// An idle output keeps no buffer: the written one goes to the thread that
// wrote it, and the next bytes gathered on a thread go into the buffer that
// thread wrote last. A server with many connections thus gathers in memory
// its thread has just used rather than in one cold buffer per connection.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace qir {

class TqirGatheredOutput {
 public:
  explicit TqirGatheredOutput(size_t aMaxQueued) : max_(aMaxQueued) {}

  // Adds bytes; true when more than the bound is gathered (the caller flushes).
  bool Append(std::string_view aBytes, std::string_view aMore = {}) {
    std::lock_guard g(mu_);
    if (out_.empty() && out_.capacity() < kSmall) {
      out_.swap(ThreadBuffer());
      if (out_.capacity() < kSmall) out_.reserve(std::max(kFirstRoom, aBytes.size() + aMore.size()));
    }
    out_.append(aBytes);
    out_.append(aMore);
    gathered_.store(true, std::memory_order_relaxed);
    return out_.size() > max_;
  }

  // Writes through aWrite(std::string_view) until nothing is gathered. When
  // another thread writes, returns at once unless over the bound (then waits
  // for it). aDrain: first waits for a running writer. A write that throws
  // drops what gathered and rethrows.
  template <class W>
  void Flush(W&& aWrite, bool aDrain = false) {
    // Nothing gathered: no lock. A caller's own bytes are seen here unless
    // another writer took them, which then writes them.
    if (!aDrain && !gathered_.load(std::memory_order_relaxed)) return;
    std::string chunk;
    {
      std::unique_lock l(mu_);
      if (aDrain) Wait(l, [this] { return !flushing_; });
      if (out_.empty()) return;
      if (flushing_) {
        if (out_.size() <= max_) return;
        Wait(l, [this] { return !flushing_ || out_.size() <= max_; });
        if (flushing_ || out_.empty()) return;
      }
      flushing_ = true;
      TakeLocked(chunk);
    }
    // The writer keeps its turn while more gathered, taken in the lock that
    // looks for it.
    for (bool more = false, wake = false;;) {
      try {
        aWrite(std::string_view(chunk));
      } catch (...) {
        {
          std::lock_guard g(mu_);
          flushing_ = false;
          std::string().swap(out_);
          gathered_.store(false, std::memory_order_relaxed);
          wake = waiters_ > 0;
        }
        if (wake) cv_.notify_all();
        throw;
      }
      {
        std::lock_guard g(mu_);
        more = !out_.empty();
        if (more) {
          TakeLocked(chunk);
        } else {
          flushing_ = false;
        }
        wake = waiters_ > 0;
      }
      // Writers waiting for room (or for the end of this turn) look again.
      if (wake) cv_.notify_all();
      if (more) continue;
      KeepForThread(chunk);
      return;
    }
  }

  // A thread writes, or more than half the bound is gathered.
  bool Busy() {
    std::lock_guard g(mu_);
    return flushing_ || out_.size() > max_ / 2;
  }

  // Room the output holds now (bytes): none while idle.
  size_t Room() {
    std::lock_guard g(mu_);
    return out_.capacity() < kSmall ? 0 : out_.capacity();
  }

  // No thread writes or holds the output this moment (never waits).
  bool Idle() {
    std::unique_lock l(mu_, std::try_to_lock);
    return l.owns_lock() && !flushing_;
  }

 private:
  // Takes what gathered (under mu_) into chunk; the buffer chunk held (the
  // one written last) goes to the thread or is let go, never to the output.
  void TakeLocked(std::string& chunk) {
    KeepForThread(chunk);
    std::string().swap(chunk);
    chunk.swap(out_);
    gathered_.store(false, std::memory_order_relaxed);
  }

  // The empty buffer this thread wrote last (none yet: no room).
  static std::string& ThreadBuffer() {
    thread_local std::string buffer;
    return buffer;
  }
  // A written buffer becomes the thread's unless it has one or the buffer
  // is too small or too large to keep.
  static void KeepForThread(std::string& aWritten) {
    std::string& kept = ThreadBuffer();
    if (kept.capacity() >= kSmall || aWritten.capacity() < kSmall || aWritten.capacity() > kKeptCapacity) return;
    aWritten.clear();
    kept.swap(aWritten);
  }

  template <class P>
  void Wait(std::unique_lock<std::mutex>& l, P&& aDone) {
    ++waiters_;
    cv_.wait(l, aDone);
    --waiters_;
  }

  // Room of a written buffer kept for gathering again.
  static constexpr size_t kKeptCapacity = 64 * 1024;
  static constexpr size_t kSmall = 256;  // below: no room worth keeping
  static constexpr size_t kFirstRoom = 4096;  // a buffer made for gathering
  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;        // bytes not yet written
  bool flushing_ = false;  // a thread is writing
  int waiters_ = 0;        // threads in cv_.wait
  std::atomic<bool> gathered_{false};  // out_ holds bytes; written under mu_
};

}  // namespace qir
