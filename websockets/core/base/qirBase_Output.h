// Output that several threads gather and one at a time writes, outside the
// callers' own locks: the writer takes whatever gathered meanwhile, the
// others leave their bytes to it unless the output is over its bound.
#pragma once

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
  bool Append(std::string_view aBytes) {
    std::lock_guard g(mu_);
    out_.append(aBytes);
    return out_.size() > max_;
  }

  // Writes through aWrite(std::string_view) until nothing is gathered. When
  // another thread writes, returns at once unless over the bound (then waits
  // for it). aDrain: first waits for a running writer. A write that throws
  // drops what gathered and rethrows.
  template <class W>
  void Flush(W&& aWrite, bool aDrain = false) {
    std::string chunk;
    struct Keep {
      TqirGatheredOutput& o;
      std::string& chunk;
      // The written buffer becomes the next one to gather in (a large one
      // is let go).
      ~Keep() {
        if (chunk.capacity() < kSmall || chunk.capacity() > kKeptCapacity) return;
        std::lock_guard g(o.mu_);
        if (o.spare_.capacity() < kSmall) {
          chunk.clear();
          o.spare_.swap(chunk);
        }
      }
    } keep{*this, chunk};
    for (;;) {
      {
        std::unique_lock l(mu_);
        if (aDrain) cv_.wait(l, [this] { return !flushing_; });
        if (out_.empty()) return;
        if (flushing_) {
          if (out_.size() <= max_) return;
          cv_.wait(l, [this] { return !flushing_ || out_.size() <= max_; });
          if (flushing_ || out_.empty()) return;
        }
        flushing_ = true;
        chunk.clear();
        chunk.swap(out_);
        // Gathering goes on in a buffer written before.
        if (out_.capacity() > kKeptCapacity) std::string().swap(out_);
        if (out_.capacity() < kSmall) out_.swap(spare_);
      }
      try {
        aWrite(std::string_view(chunk));
      } catch (...) {
        {
          std::lock_guard g(mu_);
          flushing_ = false;
          out_.clear();
        }
        cv_.notify_all();
        throw;
      }
      {
        std::lock_guard g(mu_);
        flushing_ = false;
      }
      cv_.notify_all();
    }
  }

  // A thread writes, or more than half the bound is gathered.
  bool Busy() {
    std::lock_guard g(mu_);
    return flushing_ || out_.size() > max_ / 2;
  }

  // No thread writes or holds the output this moment (never waits).
  bool Idle() {
    std::unique_lock l(mu_, std::try_to_lock);
    return l.owns_lock() && !flushing_;
  }

 private:
  // Room of a written buffer kept for gathering again.
  static constexpr size_t kKeptCapacity = 64 * 1024;
  static constexpr size_t kSmall = 256;  // below: no room worth keeping
  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;        // bytes not yet written
  std::string spare_;      // an empty buffer written before, kept for its room
  bool flushing_ = false;  // a thread is writing
};

}  // namespace qir
