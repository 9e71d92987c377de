// The clients' shared pieces: token step and state wait (see the header).
#include "websockets/core/clients/qirClient_Base.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "platform/http/HttpText.h"

namespace qir {

// The callbacks are copied into the handlers, so the caller's function objects may go away
// afterwards. Binding a source again replaces its handlers but lists it once, which keeps one
// entry per source for Unbind.
void TqirClientAuthToken::Bind(TqirHTTPComponentClientAuthToken_Base& aSource, const TqirOnToken& aOnToken,
                               const TqirOnTokenError& aOnError) {
  if (std::find(bound_.begin(), bound_.end(), &aSource) == bound_.end()) bound_.push_back(&aSource);
  aSource.OnAuthToken = [aOnToken](TqirHTTPComponentClientAuthToken_Base&, const std::string& aType,
                                   const std::string& aToken, const std::string&) { aOnToken(aType, aToken); };
  aSource.OnAuthTokenError = [aOnError](TqirHTTPComponentClientAuthToken_Base&, const std::string& aError,
                                        const std::string& aDescription,
                                        const std::string&) { aOnError(aError, aDescription); };
}

std::string TqirClientAuthToken::Step(TqirHTTPComponentClientAuthToken_Base* aSource, int32_t aTimeout,
                                      const TqirOnToken& aOnToken, const TqirOnTokenError& aOnError) {
  if (!aSource) return {};
  std::unique_lock lk(mu_);
  // An expiry of 0 skips this test, so such a token is kept until Set or Refresh replaces it.
  if (!token_.empty() && expiry_ != 0 && ClientNowMs() >= expiry_) {
    token_.clear();
    type_.clear();
    expiry_ = 0;
  }
  if (token_.empty()) {
    error_.clear();
    if (bound_.empty()) Bind(*aSource, aOnToken, aOnError);
    // Set and Failed lock mu_ themselves. A source that answers from inside Start would deadlock
    // if the lock were still held.
    lk.unlock();
    aSource->Start();
    lk.lock();
    // The predicate is tested before sleeping, so an answer that came during Start is not missed.
    // A negative timeout becomes 0, which tests once without waiting.
    cv_.wait_for(lk, std::chrono::milliseconds(std::max<int32_t>(aTimeout, 0)),
                 [this] { return !token_.empty() || !error_.empty(); });
    if (!error_.empty()) throw std::runtime_error(std::exchange(error_, {}));
  }
  if (token_.empty()) return {};  // none in time: sent without
  return type_ + " " + token_;
}

void TqirClientAuthToken::Refresh(TqirHTTPComponentClientAuthToken_Base& aSource, const TqirOnToken& aOnToken,
                                  const TqirOnTokenError& aOnError) {
  {
    std::lock_guard g(mu_);
    token_.clear();
    expiry_ = 0;
    Bind(aSource, aOnToken, aOnError);
  }
  aSource.Start();
}

int64_t TqirClientAuthToken::ExpiryOf(const TqirHTTPComponentClientAuthToken_Base* aOAuth,
                                      const TqirHTTPComponentClientAuthToken_Base* aJWT) {
  const TqirHTTPComponentClientAuthToken_Base* src = aOAuth ? aOAuth : aJWT;
  // The lifetime counts only when the JWT source is the one in use. It is in seconds: 3600 gives
  // now + 3600000 ms, widened to 64 bits before the multiplication so that long lifetimes do not
  // overflow.
  const int32_t life = src && src == aJWT ? src->TokenLifetime() : 0;
  return life > 0 ? ClientNowMs() + int64_t(life) * 1000 : 0;
}

void TqirClientAuthToken::Set(const std::string& aToken, const std::string& aTokenType, int64_t aExpiresAtMs) {
  {
    std::lock_guard g(mu_);
    token_ = plat::strip_crlf(aToken);
    type_ = plat::strip_crlf(aTokenType);
    expiry_ = aExpiresAtMs;
  }
  cv_.notify_all();
}

void TqirClientAuthToken::Failed(const std::string& aError, const std::string& aDescription) {
  {
    std::lock_guard g(mu_);
    error_ = "Error " + aError + ". " + aDescription;
  }
  cv_.notify_all();
}

void TqirClientAuthToken::Unbind() {
  // Runs under the same lock as Bind, so the list cannot change while the handlers are being
  // cleared.
  std::lock_guard g(mu_);
  for (auto* src : bound_) {
    src->OnAuthToken = nullptr;
    src->OnAuthTokenError = nullptr;
  }
  bound_.clear();
}

}  // namespace qir
