/*
 * Counts refused and running attempts per key in FEntries, while FOrder queues window starts so
 * the oldest can be forgotten first. Begin checks every key before it reserves any, and End gives
 * the reservation back and counts a refusal. Both reach entries through Live with FLock held,
 * which Live and Prune rely on.
 */
#include "websockets/core/protocol/qirRefusalLimit.h"

namespace qir {

TqirRefusalLimit::TqirRefusalLimit(int limit, std::chrono::milliseconds window, size_t max_keys)
    : FLimit(limit < 1 ? 1 : limit), FWindow(window), FMaxKeys(max_keys < 1 ? 1 : max_keys) {}

void TqirRefusalLimit::Prune(Clock::time_point now) {
  while (!FOrder.empty()) {
    const auto& [start, key] = FOrder.front();
    auto it = FEntries.find(key);
    if (it != FEntries.end() && it->second.Start == start) {
      // Strictly below the maximum, so the entry Live adds next still fits: with FMaxKeys 100, a
      // full map shrinks to 99.
      if (now - start < FWindow && FEntries.size() < FMaxKeys) break;
      // Its window passed, or room is needed: the oldest window goes.
      FEntries.erase(it);
    }
    FOrder.pop_front();
  }
}

TqirRefusalLimit::TEntry& TqirRefusalLimit::Live(std::string_view key, Clock::time_point now) {
  std::string k(key);
  auto it = FEntries.find(k);
  if (it != FEntries.end()) {
    if (now - it->second.Start < FWindow) return it->second;
    // Running carries over because those attempts have yet to reach End; only the refusals start
    // again at 0.
    it->second = TEntry{now, 0, it->second.Running, false};
    FOrder.emplace_back(now, std::move(k));
    return it->second;
  }
  Prune(now);
  FOrder.emplace_back(now, k);
  return FEntries.emplace(std::move(k), TEntry{now}).first->second;
}

TqirRefusalLimit::TVerdict TqirRefusalLimit::Begin(const std::vector<std::string>& keys, Clock::time_point now,
                                             std::string* tripped) {
  std::lock_guard lock(FLock);
  for (const std::string& key : keys) {
    TEntry& e = Live(key, now);
    if (e.Refused + e.Running < FLimit) continue;
    if (tripped) tripped->assign(key);
    if (e.Reported) return TVerdict::Refused;
    e.Reported = true;
    return TVerdict::RefusedFirst;
  }
  // Looked up afresh, since Live may prune an earlier key while adding a later one.
  for (const std::string& key : keys) ++Live(key, now).Running;
  return TVerdict::Allowed;
}

void TqirRefusalLimit::End(const std::vector<std::string>& keys, bool refused, Clock::time_point now) {
  std::lock_guard lock(FLock);
  for (const std::string& key : keys) {
    auto it = FEntries.find(key);
    if (it == FEntries.end()) continue;  // forgotten meanwhile
    TEntry& e = Live(key, now);
    if (e.Running > 0) --e.Running;
    if (refused) ++e.Refused;
  }
}

size_t TqirRefusalLimit::KeyCount() const {
  std::lock_guard lock(FLock);
  return FEntries.size();
}

}  // namespace qir
