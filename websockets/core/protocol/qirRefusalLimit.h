// TqirRefusalLimit: bounds refused attempts (logins, links) per key, such as a
// user name or a client address, within a fixed window.
//
//   TqirRefusalLimit limit(5, std::chrono::minutes(1));
//   auto v = limit.Begin({"u:demo", "a:10.0.0.1"}, now, &tripped);
//   if (v != TqirRefusalLimit::TVerdict::Allowed) ...refuse without trying
//   ... try ...
//   limit.End({"u:demo", "a:10.0.0.1"}, refused, now);
//
// A key's window opens with its first attempt; once `limit` attempts under
// it were refused, further attempts are refused until the window passes.
// Attempts still running count as refused, so parallel attempts cannot
// pass the bound before their outcome is known. Thread-safe; the number of
// keys kept is bounded (the oldest windows are forgotten first).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qir {

class TqirRefusalLimit {
 public:
  using Clock = std::chrono::steady_clock;
  enum class TVerdict {
    Allowed,
    // Refused; the first refusal of this key's window (worth a log line).
    RefusedFirst,
    Refused,
  };

  TqirRefusalLimit(int limit, std::chrono::milliseconds window, size_t max_keys = 100000);

  // Reserves one attempt under every key, or none when one of them is used
  // up; `tripped` (may be null) receives the key that refused.
  TVerdict Begin(const std::vector<std::string>& keys, Clock::time_point now, std::string* tripped = nullptr);
  // Ends an attempt that Begin allowed; a refused attempt counts.
  void End(const std::vector<std::string>& keys, bool refused, Clock::time_point now);

  size_t KeyCount() const;

 private:
  struct TEntry {
    Clock::time_point Start;
    int Refused = 0;
    int Running = 0;
    bool Reported = false;
  };
  using TEntries = std::unordered_map<std::string, TEntry>;

  // The key's entry with a window that has not passed; a new one when
  // there was none or its window passed.
  TEntry& Live(std::string_view key, Clock::time_point now);
  void Prune(Clock::time_point now);

  const int FLimit;
  const std::chrono::milliseconds FWindow;
  const size_t FMaxKeys;
  mutable std::mutex FLock;
  TEntries FEntries;
  // Window starts in time order; a record is stale when its key's window
  // restarted since.
  std::deque<std::pair<Clock::time_point, std::string>> FOrder;
};

}  // namespace qir
