// Marks the requests a thread serves from one read of its connection. Every
// one of them was received before the mark was set, so a check of outside
// state (a file's status, say) made once while the mark holds is at least as
// new as each of those requests and may answer them all.
//
//   {
//     TqirReadBatch batch;          // after the bytes were read
//     ... serve the requests they hold; TqirReadBatch::Current() != 0
//   }
#pragma once

#include <cstdint>

namespace qir {

class TqirReadBatch {
 public:
  TqirReadBatch() : prev_(current_) { current_ = ++next_; }
  ~TqirReadBatch() { current_ = prev_; }
  TqirReadBatch(const TqirReadBatch&) = delete;
  TqirReadBatch& operator=(const TqirReadBatch&) = delete;

  // The batch this thread serves now (unique per mark within the thread:
  // what it marks is the thread's own), 0 outside any.
  static uint64_t Current() { return current_; }

 private:
  uint64_t prev_;
  static inline thread_local uint64_t current_ = 0;
  static inline thread_local uint64_t next_ = 0;
};

}  // namespace qir
