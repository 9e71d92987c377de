/*
 * Keeps HTTP sessions in memory and ends them on request, on time-out or to make room in a full
 * list. Each listed session has one node in sessions_, and exactly one of idle_ and holding_
 * points to that node, so the maps change together under the list's m_. The list takes its own
 * mutex before a session's, never the reverse. Methods that end sessions collect them under the
 * lock and run the events after releasing it, so a handler may call back into the list. The timer
 * thread starts with the first added session.
 */
#include "platform/http/HttpSession.h"

#include <pthread.h>

#include "platform/runtime/Crypto.h"

namespace plat {

HttpSession::HttpSession(std::string id, std::string remote_host)
    : id_(std::move(id)), remote_host_(std::move(remote_host)), last_access_(Clock::now()) {}

std::string HttpSession::id() const {
  std::lock_guard lock(m_);
  return id_;
}

void HttpSession::set_id(std::string id) {
  std::lock_guard lock(m_);
  id_ = std::move(id);
}

std::string HttpSession::value(std::string_view name) const {
  std::lock_guard lock(m_);
  for (const auto& [n, v] : values_)
    if (n == name) return v;
  return {};
}

void HttpSession::set_value(std::string_view name, std::string_view value) {
  std::lock_guard lock(m_);
  for (auto it = values_.begin(); it != values_.end(); ++it) {
    if (it->first == name) {
      // Both branches lead straight to the return, which matters after erase: it invalidates the
      // iterator.
      if (value.empty())
        values_.erase(it);
      else
        it->second.assign(value);
      return;
    }
  }
  if (!value.empty()) values_.emplace_back(std::string(name), std::string(value));
}

// Takes no lock itself: set_value locks m_, which is not recursive.
void HttpSession::remove_value(std::string_view name) { set_value(name, {}); }

std::vector<std::pair<std::string, std::string>> HttpSession::content() const {
  std::lock_guard lock(m_);
  return values_;
}

bool HttpSession::empty() const {
  std::lock_guard lock(m_);
  return values_.empty();
}

HttpSession::Clock::time_point HttpSession::last_access() const {
  std::lock_guard lock(m_);
  return last_access_;
}

// Does not postpone expiry on its own: the list orders and expires sessions by Entry::key, which
// only index() sets.
void HttpSession::touch() {
  std::lock_guard lock(m_);
  last_access_ = Clock::now();
}

// A maximum of 0 becomes 1. With 0, even an empty list would count as full with nothing to evict,
// and every create would return null.
HttpSessionList::HttpSessionList(std::chrono::milliseconds timeout, size_t max_sessions,
                                 std::chrono::milliseconds renewed_grace)
    : timeout_(timeout), max_sessions_(max_sessions == 0 ? 1 : max_sessions), renewed_grace_(renewed_grace) {}

HttpSessionList::~HttpSessionList() {
  {
    std::lock_guard lock(m_);
    // Set under the lock so the timer cannot miss it between testing stopping_ and starting to
    // wait.
    stopping_ = true;
  }
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
  clear();
}

std::string HttpSessionList::new_session_id() {
  static const char digits[] = "0123456789ABCDEF";
  std::string bytes = random_bytes(16);
  std::string id;
  id.reserve(32);
  // Unsigned, so the shift cannot yield a negative index. Byte 175 gives 175 >> 4 = 10 and 175 &
  // 15 = 15, written "AF".
  for (unsigned char b : bytes) {
    id.push_back(digits[b >> 4]);
    id.push_back(digits[b & 15]);
  }
  return id;
}

bool HttpSessionList::expired(const Entry& e, Clock::time_point now) const {
  // Reaching the time-out exactly counts as expired, so a timer waking right at key + timeout_
  // finds its session due.
  return timeout_.count() > 0 && now - e.key.first >= timeout_;
}

void HttpSessionList::fire(const Event& e, const HttpSessionPtr& s) {
  if (!e) return;
  try {
    e(s);
  } catch (...) {
    // Event handlers must not break the engine; nothing sensible to do here.
  }
}

// The entry must not be in an index at this point: key and holds are overwritten, and unindex
// needs the old ones to find it.
void HttpSessionList::index(Node* n, Clock::time_point now) {
  Entry& e = n->second;
  e.key = {now, next_seq_++};
  e.holds = !e.session->empty();
  // Keys only grow (the clock is steady, the sequence counts): at the end.
  ByAccess& by = index_of(e);
  by.emplace_hint(by.end(), e.key, n);
}

void HttpSessionList::unindex(Node* n) { index_of(n->second).erase(n->second.key); }

void HttpSessionList::erase(Node* n) {
  unindex(n);
  sessions_.erase(sessions_.find(n->first));
}

// Values are set without telling the list, so idle_ may be out of date and is corrected here from
// the front. The reverse change, a session emptied while in holding_, is noticed only at its next
// index().
HttpSessionList::Node* HttpSessionList::oldest_idle() {
  while (!idle_.empty()) {
    Node* n = idle_.begin()->second;
    if (n->second.session->empty()) return n;
    // It gained values since its last request: it keeps its place in time.
    holding_.insert(idle_.extract(idle_.begin()));
    // The flag must match the map that has the node, since index_of relies on it.
    n->second.holds = true;
  }
  return nullptr;
}

HttpSessionList::Node* HttpSessionList::earliest() {
  if (idle_.empty()) return holding_.empty() ? nullptr : holding_.begin()->second;
  if (holding_.empty()) return idle_.begin()->second;
  return idle_.begin()->first < holding_.begin()->first ? idle_.begin()->second : holding_.begin()->second;
}

HttpSessionList::AddResult HttpSessionList::add_locked(const HttpSessionPtr& session, HttpSessionPtr& evicted,
                                                       bool& wake) {
  std::string id = session->id();
  // Tested before making room, so a taken id costs no other session its place.
  if (sessions_.find(id) != sessions_.end()) return AddResult::id_taken;
  if (sessions_.size() >= max_sessions_) {
    Node* victim = oldest_idle();
    if (!victim) return AddResult::full;
    evicted = victim->second.session;
    erase(victim);
  }
  session->touch();
  Node* n = &*sessions_.emplace(std::move(id), Entry{session, {}, false}).first;
  index(n, Clock::now());
  // The timer sleeps until the earliest time-out; only an earlier one
  // needs to wake it.
  wake = timeout_.count() > 0 && n->second.key.first + timeout_ < timer_wake_;
  // The new thread blocks on m_ until the caller releases it.
  if (!timer_.joinable() && !stopping_) timer_ = std::thread([this] { timer_loop(); });
  return AddResult::added;
}

HttpSessionPtr HttpSessionList::create(std::string_view remote_host) {
  while (true) {
    auto s = std::make_shared<HttpSession>(new_session_id(), std::string(remote_host));
    HttpSessionPtr evicted;
    bool wake = false;
    AddResult r;
    {
      std::lock_guard lock(m_);
      r = add_locked(s, evicted, wake);
    }
    if (r == AddResult::full) return nullptr;
    if (r == AddResult::id_taken) continue;
    if (wake) cv_.notify_all();
    if (evicted) fire(on_session_end, evicted);
    fire(on_session_start, s);
    return s;
  }
}

bool HttpSessionList::add(const HttpSessionPtr& session) {
  HttpSessionPtr evicted;
  bool wake = false;
  {
    std::lock_guard lock(m_);
    if (add_locked(session, evicted, wake) != AddResult::added) return false;
  }
  if (wake) cv_.notify_all();
  if (evicted) fire(on_session_end, evicted);
  fire(on_session_start, session);
  return true;
}

// A session past its time-out that the timer has not reached yet is ended here, with the event on
// the caller's thread. Whoever erases it under the lock fires the event, so it fires once.
HttpSessionPtr HttpSessionList::find(std::string_view id) {
  HttpSessionPtr stale;
  {
    std::lock_guard lock(m_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    Node* n = &*it;
    auto now = Clock::now();
    if (!expired(n->second, now)) {
      // Later in time only: the timer need not wake.
      unindex(n);
      index(n, now);
      n->second.session->touch();
      return n->second.session;
    }
    stale = n->second.session;
    erase(n);
  }
  fire(on_session_end, stale);
  return nullptr;
}

std::string HttpSessionList::renew(HttpSession& session) {
  std::lock_guard lock(m_);
  auto it = sessions_.find(session.id());
  // The id alone is not enough: another session object may carry the same one.
  if (it == sessions_.end() || it->second.session.get() != &session) return {};
  std::string id;
  do {
    id = new_session_id();
  } while (sessions_.find(id) != sessions_.end());
  const auto now = Clock::now();
  // Id and pointer are taken out first, because erase destroys the node that owns them.
  std::string old_id = it->first;
  HttpSessionPtr s = it->second.session;
  erase(&*it);
  s->set_id(id);
  Node* fresh = &*sessions_.emplace(id, Entry{std::move(s), {}, false}).first;
  index(fresh, now);
  fresh->second.session->touch();
  renewed_[old_id] = now;
  renewed_order_.emplace_back(std::move(old_id), now);
  prune_renewed(now);
  return id;
}

bool HttpSessionList::renewed_lately(std::string_view id) {
  std::lock_guard lock(m_);
  prune_renewed(Clock::now());
  return renewed_.find(id) != renewed_.end();
}

void HttpSessionList::prune_renewed(Clock::time_point now) {
  while (!renewed_order_.empty() &&
         (renewed_order_.size() > kMaxRenewedIds || now - renewed_order_.front().second >= renewed_grace_)) {
    auto& [id, at] = renewed_order_.front();
    auto it = renewed_.find(id);
    // An id can be replaced twice if a session is added under it again. With records at 1 s and 5
    // s the map holds 5 s, so dropping the first record leaves the id remembered.
    if (it != renewed_.end() && it->second == at) renewed_.erase(it);
    renewed_order_.pop_front();
  }
}

bool HttpSessionList::end(std::string_view id) {
  HttpSessionPtr s;
  {
    std::lock_guard lock(m_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    s = it->second.session;
    erase(&*it);
  }
  fire(on_session_end, s);
  return true;
}

void HttpSessionList::clear() {
  ById all;
  {
    std::lock_guard lock(m_);
    // The indexes point into sessions_, so they are emptied in the same locked step; otherwise the
    // timer could follow pointers to freed nodes.
    idle_.clear();
    holding_.clear();
    renewed_.clear();
    renewed_order_.clear();
    all.swap(sessions_);
  }
  for (auto& [id, e] : all) fire(on_session_end, e.session);
}

size_t HttpSessionList::size() const {
  std::lock_guard lock(m_);
  return sessions_.size();
}

std::chrono::milliseconds HttpSessionList::timeout() const {
  std::lock_guard lock(m_);
  return timeout_;
}

void HttpSessionList::set_timeout(std::chrono::milliseconds t) {
  {
    std::lock_guard lock(m_);
    timeout_ = t;
  }
  // The timer's current sleep was computed from the old time-out; a shorter one would otherwise
  // take effect late.
  cv_.notify_all();
}

void HttpSessionList::timer_loop() {
  pthread_setname_np(pthread_self(), "HttpSessions");
  // Sessions ended per round before the lock is given up for their events.
  constexpr size_t kBatch = 1024;
  std::unique_lock lock(m_);
  while (!stopping_) {
    try {
      timer_wake_ = Clock::time_point::min();  // awake: nobody needs to wake it
      auto now = Clock::now();
      std::vector<HttpSessionPtr> ended;
      // Takes the front again after each erase. With 3000 sessions due, the rounds end 1024, 1024
      // and 952.
      for (Node* n = earliest(); n && expired(n->second, now) && ended.size() < kBatch; n = earliest()) {
        ended.push_back(n->second.session);
        erase(n);
      }
      if (!ended.empty()) {
        lock.unlock();
        for (auto& s : ended) fire(on_session_end, s);
        // Drops these references while unlocked, so sessions nobody else holds are destroyed
        // without blocking the list.
        ended.clear();
        lock.lock();
        continue;
      }
      Node* first = earliest();
      if (timeout_.count() <= 0 || !first) {
        // With max as the wake time, the next session added under a positive time-out counts as
        // earlier and wakes the timer.
        timer_wake_ = Clock::time_point::max();
        cv_.wait(lock);
      } else {
        // Waking too early is harmless: the loop looks at the earliest entry again and goes back
        // to sleep.
        timer_wake_ = first->second.key.first + timeout_;
        cv_.wait_until(lock, timer_wake_);
      }
    } catch (...) {
      // Keep the timer alive; a failed round is retried on the next wake.
      if (!lock.owns_lock()) lock.lock();
      timer_wake_ = Clock::time_point::max();
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
}

}  // namespace plat
