// Sessions of the HTTP engine: a session is found by the "IDHTTPSESSIONID"
// cookie, holds name=value entries, and ends after a time without requests.
//
//   HttpSessionList list(std::chrono::minutes(15));
//   list.on_session_end = [](const HttpSessionPtr& s) { ... };
//   auto s = list.create("10.0.0.1");   // new random id, start event
//   list.find(id);                      // refreshes the session, or null
//   list.renew(*s);                     // same session, new id (at a login)
//
// Sessions are shared: the list, the requests that use one and the end event
// all hold a std::shared_ptr; values and the id are guarded per session, so
// concurrent requests of one browser may read and write them. The list runs
// one timer thread that ends sessions when their time-out passes.
//
// The list keeps its sessions ordered by last request, apart for sessions
// that hold values and those that hold nothing (as found at their last
// request or renewal, or when they gained values since): adding, finding,
// renewing, expiring and ending the longest idle are O(log n). When the list
// is full, a new session replaces the longest idle session that holds
// nothing; one that holds values (a login) is never ended to make room.
//
// A renewal remembers the id it replaced for a short while (bounded in
// number): requests the browser sent before it saw the new id still arrive
// with the old one, and the server must not answer them with a cookie that
// overwrites the new id (renewed_lately).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace plat {

inline constexpr std::string_view kSessionCookieName = "IDHTTPSESSIONID";

class HttpSession {
 public:
  using Clock = std::chrono::steady_clock;

  HttpSession(std::string id, std::string remote_host);

  // A copy: the list may give the session a new id (renew) at any time.
  std::string id() const;
  const std::string& remote_host() const { return remote_host_; }

  // Value of an entry, "" when absent.
  std::string value(std::string_view name) const;
  // Sets an entry; an empty value removes it.
  void set_value(std::string_view name, std::string_view value);
  void remove_value(std::string_view name);
  // Copy of all entries in the order they were first set.
  std::vector<std::pair<std::string, std::string>> content() const;
  // True while the session holds no entry.
  bool empty() const;

  Clock::time_point last_access() const;
  void touch();

 private:
  friend class HttpSessionList;
  void set_id(std::string id);

  std::string id_;
  const std::string remote_host_;
  mutable std::mutex m_;
  std::vector<std::pair<std::string, std::string>> values_;
  Clock::time_point last_access_;
};

using HttpSessionPtr = std::shared_ptr<HttpSession>;

class HttpSessionList {
 public:
  using Event = std::function<void(const HttpSessionPtr&)>;

  // timeout: time without requests after which a session ends; zero or less
  // means sessions end only when the list is full or cleared.
  // renewed_grace: how long a renewal's old id counts as renewed_lately.
  explicit HttpSessionList(std::chrono::milliseconds timeout, size_t max_sessions = 100000,
                           std::chrono::milliseconds renewed_grace = std::chrono::seconds(60));
  // Ends every session (end event for each) and joins the timer thread.
  ~HttpSessionList();
  HttpSessionList(const HttpSessionList&) = delete;
  HttpSessionList& operator=(const HttpSessionList&) = delete;

  // Set before the list is used; called on the thread that starts or ends
  // the session (the timer thread for expiry). Exceptions they throw are
  // swallowed.
  Event on_session_start;
  Event on_session_end;

  // A new session with a fresh random id. When the list is full the longest
  // idle session that holds nothing is ended first; null when every session
  // in the full list holds values.
  HttpSessionPtr create(std::string_view remote_host);
  // Adds a session made elsewhere (its id must be unique); start event.
  // Returns false when the id is taken or the list is full of sessions
  // that hold values.
  bool add(const HttpSessionPtr& session);
  // The live session with this id, refreshed; null when unknown or expired.
  HttpSessionPtr find(std::string_view id);
  // Gives a session of the list a fresh random id, keeping its values; the
  // old id is unknown from then on. No start or end event: it is the same
  // session. Returns the new id, or "" when the session is not in the list.
  std::string renew(HttpSession& session);
  // True when a renewal replaced this id within the grace time (and it is
  // among the last kMaxRenewedIds replaced).
  bool renewed_lately(std::string_view id);
  // Ends the session now (end event). False when it was not in the list.
  bool end(std::string_view id);
  // Ends every session.
  void clear();
  size_t size() const;

  std::chrono::milliseconds timeout() const;
  void set_timeout(std::chrono::milliseconds t);

  // 32 upper-case hexadecimal digits from 16 random bytes.
  static std::string new_session_id();

  static constexpr size_t kMaxRenewedIds = 4096;

 private:
  using Clock = HttpSession::Clock;
  // Position in an access-ordered index: last request, then a sequence
  // number that keeps keys unique.
  using AccessKey = std::pair<Clock::time_point, uint64_t>;
  struct Entry {
    HttpSessionPtr session;
    AccessKey key;
    bool holds = false;  // indexed in holding_ (else in idle_)
  };
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  // Ids are random, so lookups stay short whatever id a client sends.
  using ById = std::unordered_map<std::string, Entry, IdHash, std::equal_to<>>;
  // Elements of an unordered_map keep their address until erased.
  using Node = ById::value_type;
  using ByAccess = std::map<AccessKey, Node*>;

  enum class AddResult { added, id_taken, full };
  AddResult add_locked(const HttpSessionPtr& session, HttpSessionPtr& evicted, bool& wake);
  ByAccess& index_of(const Entry& e) { return e.holds ? holding_ : idle_; }
  // Puts the entry into its index at `now` (the latest time there is),
  // classified by its content.
  void index(Node* n, Clock::time_point now);
  void unindex(Node* n);
  void erase(Node* n);
  // The longest idle session that holds nothing, moving sessions that
  // gained values meanwhile to the holding index; null when none.
  Node* oldest_idle();
  // The entry whose time-out passes first; null when the list is empty.
  Node* earliest();
  bool expired(const Entry& e, Clock::time_point now) const;
  // Forgets renewed ids past the grace time or beyond the bound.
  void prune_renewed(Clock::time_point now);
  void timer_loop();
  void fire(const Event& e, const HttpSessionPtr& s);

  mutable std::mutex m_;
  std::condition_variable cv_;
  ById sessions_;
  ByAccess idle_;
  ByAccess holding_;
  uint64_t next_seq_ = 0;
  std::chrono::milliseconds timeout_;
  size_t max_sessions_;
  const std::chrono::milliseconds renewed_grace_;
  // Ids replaced by renewals, oldest first, and the same ids for lookup.
  std::deque<std::pair<std::string, Clock::time_point>> renewed_order_;
  std::unordered_map<std::string, Clock::time_point, IdHash, std::equal_to<>> renewed_;
  // When the timer thread wakes next (max: only when told).
  Clock::time_point timer_wake_ = Clock::time_point::max();
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace plat
