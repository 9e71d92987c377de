// What the TCP, WebSocket, HTTP/1.1 and HTTP/2 clients share: the monotonic
// millisecond clock, a wait on a connection state, and the OAuth2/JWT token
// step.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/Clock.h"
#include "websockets/core/websocket/qirHTTP_Classes.h"

namespace qir {

// Milliseconds on the monotonic clock.
inline int64_t ClientNowMs() { return static_cast<int64_t>(plat::monotonic_ms()); }

// A state that client threads change and callers wait on (connected,
// disconnected). Whoever changes what a waiter's predicate reads calls
// Changed() afterwards, holding none of the locks the predicate takes.
class TqirClientStateWait {
 public:
  void Changed() {
    { std::lock_guard g(mu_); }
    cv_.notify_all();
  }

  // Waits up to aTimeout ms for done(); false at once for aTimeout <= 0.
  template <class F>
  bool WaitFor(int32_t aTimeout, F done) {
    if (aTimeout <= 0) return false;
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(aTimeout), done);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// The token step of the HTTP clients: asks the bound OAuth2 or JWT component
// for a token, waits for it (or its error), keeps it until it expires, and
// gives the value of the "Authorization" header for each request.
class TqirClientAuthToken {
 public:
  using TqirOnToken = std::function<void(const std::string& aTokenType, const std::string& aToken)>;
  using TqirOnTokenError = std::function<void(const std::string& aError, const std::string& aDescription)>;

  // The token component in use: OAuth2 before JWT; none: no token step.
  static TqirHTTPComponentClientAuthToken_Base* SourceOf(TqirHTTPComponentClientAuthToken_Base* aOAuth,
                                                         TqirHTTPComponentClientAuthToken_Base* aJWT) {
    return aOAuth ? aOAuth : aJWT;
  }

  // "type token" for the request; empty without aSource or when no token came
  // within aTimeout ms (the request goes without). On the first call binds
  // aSource's events to aOnToken/aOnError (which end in Set/Failed).
  // Throws the component's error text.
  std::string Step(TqirHTTPComponentClientAuthToken_Base* aSource, int32_t aTimeout, const TqirOnToken& aOnToken,
                   const TqirOnTokenError& aOnError);

  // Binds aSource's events and asks it for a new token, forgetting the one
  // held.
  void Refresh(TqirHTTPComponentClientAuthToken_Base& aSource, const TqirOnToken& aOnToken,
               const TqirOnTokenError& aOnError);

  // When a token the component in use gives now expires (ClientNowMs; 0:
  // never): a JWT component's tokens after its lifetime, OAuth2 tokens when
  // replaced.
  static int64_t ExpiryOf(const TqirHTTPComponentClientAuthToken_Base* aOAuth,
                          const TqirHTTPComponentClientAuthToken_Base* aJWT);
  // The token to send until aExpiresAtMs on ClientNowMs (0: until replaced).
  void Set(const std::string& aToken, const std::string& aTokenType, int64_t aExpiresAtMs);
  void Failed(const std::string& aError, const std::string& aDescription);

  // Clears the events of every component bound here, so that none calls
  // into a client being freed (its destructor calls this first).
  void Unbind();

 private:
  // Under mu_.
  void Bind(TqirHTTPComponentClientAuthToken_Base& aSource, const TqirOnToken& aOnToken,
            const TqirOnTokenError& aOnError);

  std::mutex mu_;
  std::condition_variable cv_;
  std::string token_, type_, error_;
  int64_t expiry_ = 0;  // ClientNowMs; 0: none
  std::vector<TqirHTTPComponentClientAuthToken_Base*> bound_;
};

}  // namespace qir
