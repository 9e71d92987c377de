// TCompletionString: a one-shot string result handed from one thread to
// another. The relay creates one per request and waits on it; the
// connector's "response" handler completes it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

class TCompletionString {
 public:
  TCompletionString() = default;
  TCompletionString(const TCompletionString&) = delete;
  TCompletionString& operator=(const TCompletionString&) = delete;

  // Stores the result and wakes every waiter. Later calls replace the text.
  void SetResult(const std::string& AResult);
  // Waits up to TimeoutMS milliseconds, taken as an unsigned 32-bit count
  // (0: no wait; 0xFFFFFFFF, i.e. -1: no limit). Gives the result when it
  // was set, else "".
  std::string WaitForResult(int32_t TimeoutMS);
  bool HasResult();
  // Ends the wait without a result (the connector went away); the waiter
  // then gets "" and Cancelled() is true. A result set before stays.
  void Cancel();
  bool Cancelled();

 private:
  std::mutex FLock;
  std::condition_variable FEvent;
  std::string FResult;
  bool FHasResult = false;
  bool FCancelled = false;
};
