// Bytes of answers that connections hold while their peers take them,
// shared by the connections of a server. An answer that would pass the
// limit closes the connections that have held theirs longest until it
// fits; an answer larger than the whole limit is the only one held.
//
//   auto memory = std::make_shared<plat::ReplyMemory>(64 << 20);
//   auto hold = memory->hold(body.size(), [w = std::weak_ptr(conn)] {
//     if (auto c = w.lock()) c->disconnect();
//   });
//   conn->write(body);  // the hold ends with its scope
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace plat {

class ReplyMemory : public std::enable_shared_from_this<ReplyMemory> {
  struct Entry {
    std::uint64_t bytes = 0;
    std::function<void()> drop;  // ends the holder; called without the lock
    bool dropped = false;
  };

 public:
  static constexpr std::uint64_t kDefaultLimit = 256ull << 20;

  explicit ReplyMemory(std::uint64_t limit = kDefaultLimit) : limit_(limit) {}
  ReplyMemory(const ReplyMemory&) = delete;
  ReplyMemory& operator=(const ReplyMemory&) = delete;

  // A holder's share; ends (and gives its bytes back) when destroyed.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : memory_(std::move(o.memory_)), entry_(o.entry_) {}
    Hold& operator=(Hold&& o) noexcept;
    ~Hold() { release(); }
    // Adds n bytes; false when this holder was dropped, or would alone pass
    // the limit (nothing is added then).
    bool grow(std::uint64_t n);
    // Whether a newer answer made this holder give way.
    bool dropped() const;
    void release() noexcept;
    explicit operator bool() const noexcept { return memory_ != nullptr; }

   private:
    friend class ReplyMemory;
    std::shared_ptr<ReplyMemory> memory_;
    std::list<Entry>::iterator entry_{};
  };

  // Holds n bytes for a new holder; `drop` is called when a newer answer
  // needs the room (from that answer's thread).
  Hold hold(std::uint64_t n, std::function<void()> drop);

  std::uint64_t used() const;
  std::uint64_t limit() const noexcept { return limit_.load(std::memory_order_relaxed); }
  void set_limit(std::uint64_t limit) noexcept { limit_.store(limit, std::memory_order_relaxed); }

 private:
  // Adds n to `e`, dropping the oldest others while the total would pass
  // the limit; their drops are moved to `drops` (mutex_ held).
  void take(std::list<Entry>::iterator e, std::uint64_t n, std::list<std::function<void()>>& drops);
  static void run(std::list<std::function<void()>>& drops) noexcept;

  std::atomic<std::uint64_t> limit_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // oldest first
  std::uint64_t used_ = 0;
};

}  // namespace plat
