/*
 * Passes a string from the thread that produces it to one that waits, using a mutex and a
 * condition variable. A wait ends with the result, a cancel or the timeout, and the last two both
 * give an empty string.
 */
#include "gateway/uCompletionString.h"

#include "platform/net/ReadyOrder.h"

#include <chrono>

void TCompletionString::SetResult(const std::string& AResult) {
  {
    std::lock_guard lk(FLock);
    FResult = AResult;
    FHasResult = true;
  }
  FEvent.notify_all();
}

std::string TCompletionString::WaitForResult(int32_t TimeoutMS) {
  // -1 becomes UINT32_MAX and waits without a limit.
  const uint32_t ms = static_cast<uint32_t>(TimeoutMS);
  // The answer comes on another connection's thread.
  plat::ReadyOrder::step_aside();
  std::unique_lock lk(FLock);
  if (ms == UINT32_MAX) {
    FEvent.wait(lk, [this] { return FHasResult || FCancelled; });
  } else if (!FEvent.wait_for(lk, std::chrono::milliseconds(ms), [this] { return FHasResult || FCancelled; })) {
    return "";
  }
  return FHasResult ? FResult : std::string();
}

bool TCompletionString::HasResult() {
  std::lock_guard lk(FLock);
  return FHasResult;
}

void TCompletionString::Cancel() {
  {
    std::lock_guard lk(FLock);
    // A result that is already stored wins over a later cancel.
    if (FHasResult) return;
    FCancelled = true;
  }
  FEvent.notify_all();
}

bool TCompletionString::Cancelled() {
  std::lock_guard lk(FLock);
  return FCancelled;
}
