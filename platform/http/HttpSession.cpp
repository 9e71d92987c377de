#include "platform/http/HttpSession.h"

#include <pthread.h>

#include "platform/runtime/Crypto.h"

namespace plat {

HttpSession::HttpSession(std::string id, std::string remote_host)
    : id_(std::move(id)), remote_host_(std::move(remote_host)), last_access_(Clock::now()) {}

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
      if (value.empty())
        values_.erase(it);
      else
        it->second.assign(value);
      return;
    }
  }
  if (!value.empty()) values_.emplace_back(std::string(name), std::string(value));
}

void HttpSession::remove_value(std::string_view name) { set_value(name, {}); }

std::vector<std::pair<std::string, std::string>> HttpSession::content() const {
  std::lock_guard lock(m_);
  return values_;
}

HttpSession::Clock::time_point HttpSession::last_access() const {
  std::lock_guard lock(m_);
  return last_access_;
}

void HttpSession::touch() {
  std::lock_guard lock(m_);
  last_access_ = Clock::now();
}

HttpSessionList::HttpSessionList(std::chrono::milliseconds timeout, size_t max_sessions)
    : timeout_(timeout), max_sessions_(max_sessions == 0 ? 1 : max_sessions) {}

HttpSessionList::~HttpSessionList() {
  {
    std::lock_guard lock(m_);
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
  for (unsigned char b : bytes) {
    id.push_back(digits[b >> 4]);
    id.push_back(digits[b & 15]);
  }
  return id;
}

bool HttpSessionList::expired(const HttpSession& s, HttpSession::Clock::time_point now) const {
  return timeout_.count() > 0 && now - s.last_access() >= timeout_;
}

void HttpSessionList::fire(const Event& e, const HttpSessionPtr& s) {
  if (!e) return;
  try {
    e(s);
  } catch (...) {
    // Event handlers must not break the engine; nothing sensible to do here.
  }
}

HttpSessionPtr HttpSessionList::create(std::string_view remote_host) {
  while (true) {
    auto s = std::make_shared<HttpSession>(new_session_id(), std::string(remote_host));
    if (add(s)) return s;
  }
}

bool HttpSessionList::add(const HttpSessionPtr& session) {
  HttpSessionPtr evicted;
  {
    std::lock_guard lock(m_);
    if (sessions_.count(session->id())) return false;
    if (sessions_.size() >= max_sessions_) {
      auto oldest = sessions_.begin();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
        if (it->second->last_access() < oldest->second->last_access()) oldest = it;
      evicted = oldest->second;
      sessions_.erase(oldest);
    }
    session->touch();
    sessions_.emplace(session->id(), session);
    if (!timer_.joinable() && !stopping_) timer_ = std::thread([this] { timer_loop(); });
  }
  cv_.notify_all();
  if (evicted) fire(on_session_end, evicted);
  fire(on_session_start, session);
  return true;
}

HttpSessionPtr HttpSessionList::find(std::string_view id) {
  HttpSessionPtr stale;
  {
    std::lock_guard lock(m_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    if (!expired(*it->second, HttpSession::Clock::now())) {
      it->second->touch();
      return it->second;
    }
    stale = it->second;
    sessions_.erase(it);
  }
  fire(on_session_end, stale);
  return nullptr;
}

bool HttpSessionList::end(std::string_view id) {
  HttpSessionPtr s;
  {
    std::lock_guard lock(m_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    s = it->second;
    sessions_.erase(it);
  }
  fire(on_session_end, s);
  return true;
}

void HttpSessionList::clear() {
  std::map<std::string, HttpSessionPtr, std::less<>> all;
  {
    std::lock_guard lock(m_);
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) fire(on_session_end, s);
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
  cv_.notify_all();
}

void HttpSessionList::timer_loop() {
  pthread_setname_np(pthread_self(), "HttpSessions");
  std::unique_lock lock(m_);
  while (!stopping_) {
    try {
      auto now = HttpSession::Clock::now();
      std::vector<HttpSessionPtr> ended;
      auto next = HttpSession::Clock::time_point::max();
      if (timeout_.count() > 0) {
        for (auto it = sessions_.begin(); it != sessions_.end();) {
          auto deadline = it->second->last_access() + timeout_;
          if (deadline <= now) {
            ended.push_back(it->second);
            it = sessions_.erase(it);
          } else {
            if (deadline < next) next = deadline;
            ++it;
          }
        }
      }
      if (!ended.empty()) {
        lock.unlock();
        for (auto& s : ended) fire(on_session_end, s);
        lock.lock();
        continue;
      }
      if (next == HttpSession::Clock::time_point::max())
        cv_.wait(lock);
      else
        cv_.wait_until(lock, next);
    } catch (...) {
      // Keep the timer alive; a failed round is retried on the next wake.
      if (!lock.owns_lock()) lock.lock();
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
}

}  // namespace plat
