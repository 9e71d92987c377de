// Sessions of the HTTP engine: a session is found by the "IDHTTPSESSIONID"
// cookie, holds name=value entries, and ends after a time without requests.
//
//   HttpSessionList list(std::chrono::minutes(15));
//   list.on_session_end = [](const HttpSessionPtr& s) { ... };
//   auto s = list.create("10.0.0.1");   // new random id, start event
//   list.find(id);                      // refreshes the session, or null
//
// Sessions are shared: the list, the requests that use one and the end event
// all hold a std::shared_ptr; values are guarded per session, so concurrent
// requests of one browser may read and write them. The list runs one timer
// thread that ends sessions when their time-out passes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace plat {

inline constexpr std::string_view kSessionCookieName = "IDHTTPSESSIONID";

class HttpSession {
 public:
  using Clock = std::chrono::steady_clock;

  HttpSession(std::string id, std::string remote_host);

  const std::string& id() const { return id_; }
  const std::string& remote_host() const { return remote_host_; }

  // Value of an entry, "" when absent.
  std::string value(std::string_view name) const;
  // Sets an entry; an empty value removes it.
  void set_value(std::string_view name, std::string_view value);
  void remove_value(std::string_view name);
  // Copy of all entries in the order they were first set.
  std::vector<std::pair<std::string, std::string>> content() const;

  Clock::time_point last_access() const;
  void touch();

 private:
  const std::string id_;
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
  explicit HttpSessionList(std::chrono::milliseconds timeout, size_t max_sessions = 100000);
  // Ends every session (end event for each) and joins the timer thread.
  ~HttpSessionList();
  HttpSessionList(const HttpSessionList&) = delete;
  HttpSessionList& operator=(const HttpSessionList&) = delete;

  // Set before the list is used; called on the thread that starts or ends
  // the session (the timer thread for expiry). Exceptions they throw are
  // swallowed.
  Event on_session_start;
  Event on_session_end;

  // A new session with a fresh random id. When the list is full the session
  // idle the longest is ended first.
  HttpSessionPtr create(std::string_view remote_host);
  // Adds a session made elsewhere (its id must be unique); start event.
  // Returns false when the id is taken.
  bool add(const HttpSessionPtr& session);
  // The live session with this id, refreshed; null when unknown or expired.
  HttpSessionPtr find(std::string_view id);
  // Ends the session now (end event). False when it was not in the list.
  bool end(std::string_view id);
  // Ends every session.
  void clear();
  size_t size() const;

  std::chrono::milliseconds timeout() const;
  void set_timeout(std::chrono::milliseconds t);

  // 32 upper-case hexadecimal digits from 16 random bytes.
  static std::string new_session_id();

 private:
  bool expired(const HttpSession& s, HttpSession::Clock::time_point now) const;
  void timer_loop();
  void fire(const Event& e, const HttpSessionPtr& s);

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, HttpSessionPtr, std::less<>> sessions_;
  std::chrono::milliseconds timeout_;
  size_t max_sessions_;
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace plat
