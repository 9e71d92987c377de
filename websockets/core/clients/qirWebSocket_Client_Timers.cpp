// The WebSocket client's timers: heartbeat, its time-out, and the watchdog.
#include "websockets/core/clients/qirWebSocket_Client.h"

#include <chrono>

#include "websockets/core/clients/qirWebSocket_Client_Internal.h"

namespace qir {

using namespace wsclient;

namespace {

// The distance in either direction, cut to whole seconds: 9.9 seconds count as 9.
int64_t SecondsBetween(TDateTime a, TDateTime b) {
  const auto d = a > b ? a - b : b - a;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

// ---- timers ----

void TqirWSClient::OnHeartBeatEvent() {
  if (IsDestroying()) return;
  auto c = Connection();
  if (!c || c->Disconnected()) return;
  // A message received within the interval already shows that the link is alive. With an interval
  // of 30, one from 29 seconds ago suppresses the ping and one from 30 seconds ago does not.
  if (HeartBeat().HearBeatType == TqirHeartBeatType::hbtOnlyIfNoMsgRcvInterval &&
      SecondsBetween(std::chrono::system_clock::now(), c->LastMsgRcv()) < HeartBeat().Interval)
    return;
  bool handled = false;
  // The lambda frees the lock before the handler is called. A handler that sets handled takes
  // over, and no ping is sent.
  if (auto h = [this] {
        std::lock_guard l(handlersMu_);
        return onBeforeHeartBeat_;
      }())
    h(this, c, handled);
  if (handled) return;
  try {
    c->Ping(PingText());
    // Started after the ping, so a ping that throws starts no time-out.
    DoStartHeartBeatTimeout();
  } catch (...) {
    ReportException(c, std::current_exception());
  }
}

void TqirWSClient::OnHeartBeatExceptionEvent(const std::exception& E) {
  // E is known only by its base type, and copying it would slice off the text; a new runtime_error
  // carries the message on.
  ReportException(Connection(), std::make_exception_ptr(std::runtime_error(E.what())));
}

void TqirWSClient::OnHeartBeatTimeoutEvent() {
  if (IsDestroying()) return;
  auto c = Connection();
  if (!c) return;
  const TDateTime lastPing = c->LastPing(), lastPong = c->LastPong();
  const int64_t timeout = HeartBeat().Timeout, interval = HeartBeat().Interval;
  // Answered: the last pong lies less than Timeout from the last ping, in
  // either order (a ping sent just before this check has had no time for its
  // pong, but the one before it was answered).
  if (lastPing == TDateTime{} || (lastPong != TDateTime{} && SecondsBetween(lastPing, lastPong) < timeout)) {
    c->ClearFirstUnansweredPing();
    return;
  }
  const auto now = std::chrono::system_clock::now();
  bool exceeded = false;
  // When pings are at least Timeout apart, the age of the last one decides. With interval 5 and
  // timeout 20 the last ping is seldom older than 5 seconds, so the age of the first unanswered
  // one is used instead.
  if (interval >= timeout)
    exceeded = SecondsBetween(now, lastPing) >= timeout;
  else if (c->FirstUnansweredPing() != TDateTime{})
    exceeded = SecondsBetween(now, c->FirstUnansweredPing()) >= timeout;
  if (!exceeded) return;
  // Stopped before the exception is raised, so the timer does not report the same silence again.
  DoStopHeartBeatTimeout();
  const auto text = WSMessage(TqirWSMsg::HeartBeatTimeout);
  DoException(c, text, true, std::make_exception_ptr(TqirWSException(text)));
}

void TqirWSClient::OnHeartBeatTimeoutExceptionEvent(const std::exception& E) {
  ReportException(Connection(), std::make_exception_ptr(std::runtime_error(E.what())));
}

void TqirWSClient::OnWatchDogEvent() {
  if (IsDestroying() || connecting_) return;
  // Attempts below 1 means no limit.
  if (WatchDog.Attempts >= 1 && WatchDogAttemptCount() >= WatchDog.Attempts) return;
  bool handled = false;
  if (auto h = [this] {
        std::lock_guard l(handlersMu_);
        return onBeforeWatchDog_;
      }())
    h(this, handled);
  // The connection is looked up after the handler has run, so one it has opened itself is not
  // started twice. The base is called in either case.
  if (!handled && !Connection()) Start();
  TqirWSComponent_WSClient::OnWatchDogEvent();
}

void TqirWSClient::OnWatchDogExceptionEvent(const std::exception& E) {
  ReportException(nullptr, std::make_exception_ptr(std::runtime_error(E.what())));
}

}  // namespace qir
