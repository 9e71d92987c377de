// Observers of the bytes a connection moves (traffic logs, throttles).
//
// An intercept sees plaintext: what the reader received (after TLS
// decryption) and what a writer is about to send. Intercepts chain through
// `next`, called after this one. Set a connection's intercept before other
// threads use the connection; received() runs on the reading thread, sent()
// on the writing threads (one at a time per connection).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace plat {

class Intercept {
 public:
  virtual ~Intercept() = default;
  virtual void received(std::span<const std::uint8_t> bytes) { (void)bytes; }
  virtual void sent(std::span<const std::uint8_t> bytes) { (void)bytes; }

  std::shared_ptr<Intercept> next;
};

// Holds a connection to a rate: each block waits as long as moving it takes
// at `bits_per_second` (idle time earns no burst). 0 = no limit.
class ThrottleIntercept : public Intercept {
 public:
  explicit ThrottleIntercept(std::uint64_t bits_per_second) : bps_(bits_per_second) {}
  void received(std::span<const std::uint8_t> bytes) override { pace(bytes.size()); }
  void sent(std::span<const std::uint8_t> bytes) override { pace(bytes.size()); }

 private:
  void pace(std::size_t n);
  std::uint64_t bps_;
};

}  // namespace plat
