// A value read on every request and set rarely (events, settings). Once a
// thread has seen the current value, reading it again takes no lock and
// writes no memory another thread touches: the thread keeps its own
// reference, with a count of its own, and looks at one version number.
// A change replaces the whole value; readers holding the old one keep it
// until they let go.
//
//   TqirReadMostly<Events> events;
//   events.Update([&](Events& e) { e.OnGet = h; });   // any thread
//   auto e = events.Get();                            // the value as it is now
//   if (e->OnGet) e->OnGet(...);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace qir {

template <class T>
class TqirReadMostly {
 public:
  TqirReadMostly() : value_(std::make_shared<const T>()) {}
  explicit TqirReadMostly(T aValue) : value_(std::make_shared<const T>(std::move(aValue))) {}
  TqirReadMostly(const TqirReadMostly&) = delete;
  TqirReadMostly& operator=(const TqirReadMostly&) = delete;

  // Changes a copy of the value and makes it the current one.
  template <class F>
  void Update(F&& aChange) {
    std::lock_guard g(mu_);
    auto next = std::make_shared<T>(*value_);
    aChange(*next);
    value_ = std::move(next);
    version_.store(NextVersion(), std::memory_order_release);
  }

  // The current value; valid as long as the pointer is held.
  std::shared_ptr<const T> Get() const {
    const uint64_t now = version_.load(std::memory_order_acquire);
    Slots& slots = ThreadSlots();
    for (auto& s : slots.Items)
      if (s.Owner == this && s.Version == now) return s.Value;
    std::shared_ptr<const T> current;
    uint64_t version;
    {
      std::lock_guard g(mu_);
      current = value_;
      version = version_.load(std::memory_order_relaxed);
    }
    Slot* slot = nullptr;
    for (auto& s : slots.Items)
      if (s.Owner == this) slot = &s;
    if (!slot) slot = &slots.Items[slots.Next++ % kSlots];
    // The thread's reference is counted apart from the other threads': its
    // copies touch memory of this thread only.
    auto own = std::make_shared<std::shared_ptr<const T>>(std::move(current));
    const T* p = own->get();
    slot->Owner = this;
    slot->Version = version;
    slot->Value = std::shared_ptr<const T>(std::move(own), p);
    return slot->Value;
  }

 private:
  static constexpr size_t kSlots = 4;  // objects of this type a thread reads in turn
  struct Slot {
    const TqirReadMostly* Owner = nullptr;
    uint64_t Version = 0;
    std::shared_ptr<const T> Value;
  };
  struct Slots {
    Slot Items[kSlots];
    size_t Next = 0;
  };
  static Slots& ThreadSlots() {
    thread_local Slots slots;
    return slots;
  }
  // Versions are unique across objects, so an object created where another
  // was never matches what a thread kept of the old one.
  static uint64_t NextVersion() {
    static std::atomic<uint64_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
  std::atomic<uint64_t> version_{NextVersion()};
};

}  // namespace qir
