/*
 * Builds the header lists of requests and steers a client's connection from set-up to loss.
 * CreateTCPConnection wraps the socket in an HTTP/2 session; DoConnected publishes and starts it,
 * then opens the request queue; DoDisconnected closes the queue, ends the open streams and decides
 * which requests survive. The queue and its flags are shared under queueMu_, the current
 * connection under connMu_. Events pass through Notify, which runs them on the calling thread or
 * on the main thread, except those of DoEventException, which calls its handler directly.
 */
#include "websockets/core/clients/qirHTTP2_Client.h"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <sstream>
#include <utility>

#include "platform/http/ContentCoding.h"
#include "platform/runtime/MainThreadQueue.h"
#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/protocol/qirHTTP2_Const.h"
#include "websockets/core/protocol/qirHTTP2_Helpers.h"
#include "websockets/core/clients/qirHTTP2_Client_Internal.h"

namespace qir {

using namespace h2client;

namespace {

std::string Base64Of(std::string_view s) { return EncodeBase64(s, true); }

}  // namespace

// ---- helpers ----

void NewHTTP2RequestID(std::string& id) {
  static const std::string prefix = NewGuidText().substr(0, 16);
  static std::atomic<uint64_t> counter{0};
  static constexpr char kHex[] = "0123456789ABCDEF";
  id.assign(prefix);
  id.resize(32);
  // Relaxed order is enough, as the counter only has to give each caller a different number.
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  // Writes the counter from the right, four bits per digit, over the last 16 places. A count of 26
  // gives fourteen zeros and "1A"; 16 digits hold the whole 64-bit value.
  for (int i = 31; i >= 16; --i, n >>= 4) id[static_cast<size_t>(i)] = kHex[n & 15];
}

std::string NewHTTP2RequestID() {
  std::string id;
  NewHTTP2RequestID(id);
  return id;
}

void TqirHTTP2_Request::Recycle() {
  NewHTTP2RequestID(ID);
  NumReq = 0;
  Redirects = 0;
  Pending = false;
  AuthRetried = false;
  Refused = false;
  Spare = false;
}

bool IsHTTP2ClientExcludedField(std::string_view n, std::string_view aValue) {
  // The name is compared as it stands, so callers lower it first. The value is normalised here: "
  // Trailers" passes, "gzip" is left out.
  if (n == "te") return Lower(Trim(aValue)) != "trailers";
  return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
         n == "upgrade" || n == "host";
}

void FillHTTP2RequestHeaders(TqirHTTP2_HeaderList& l, Th2Methods aMethod, std::string_view aScheme,
                             std::string_view aPath, std::string_view aAuthority, const TqirHTTP2Request* r,
                             const std::string* aBody) {
  // Written over the fields already there: a reused list keeps its strings.
  size_t n = 0;
  const auto put = [&](std::string_view name, std::string_view value) {
    // n counts the fields written so far, and the list grows only when n reaches its size.
    // Refilling a list of 14 with 9 fields overwrites the first nine, and the resize at the end
    // cuts the other five.
    if (n == l.size()) l.emplace_back();
    auto& f = l[n++];
    f.FName.assign(name);
    f.FValue.assign(value);
    // A reused entry may still carry the flag of the field it held before.
    f.FSensitive = false;
  };
  const auto add = [&](std::string_view name, const std::string& v) {
    if (!v.empty()) put(name, v);
  };
  put(":method", H2MethodText(aMethod));
  put(":scheme", aScheme);
  put(":path", aPath);
  put(":authority", aAuthority);
  // A null body sends no content-length, while an empty one sends "0". The 24 characters have room
  // for the 20 digits of the largest 64-bit size.
  if (aBody) {
    char digits[24];
    const auto e = std::to_chars(digits, digits + sizeof digits, aBody->size());
    put("content-length", std::string_view(digits, static_cast<size_t>(e.ptr - digits)));
  }
  if (!r) {
    put("accept", "text/html");
    // This early return needs its own resize, or fields of the list's former request would go out
    // with this one.
    l.resize(n);
    return;
  }
  add("accept", r->Accept);
  add("accept-charset", r->AcceptCharSet);
  // The codings the client decodes, unless the request names its own.
  if (const std::string_view coding = r->AcceptEncoding.empty() ? std::string_view(plat::HttpClient::kDecodedCodings)
                                                                  : std::string_view(r->AcceptEncoding);
      !coding.empty())
    put("accept-encoding", coding);
  add("accept-language", r->AcceptLanguage);
  add("cache-control", r->CacheControl);
  // "text/html" with the charset "utf-8" gives "text/html; charset=utf-8". A charset without a
  // content type is not sent.
  if (!r->ContentType.empty())
    put("content-type", r->CharSet.empty() ? r->ContentType : r->ContentType + "; charset=" + r->CharSet);
  add("content-disposition", r->ContentDisposition);
  add("content-version", r->ContentVersion);
  add("date", r->Date);
  add("etag", r->ETag);
  add("expires", r->Expires);
  add("from", r->From);
  add("if-modified-since", r->LastModified);
  add("referer", r->Referer);
  add("user-agent", r->UserAgent);
  if (r->BasicAuthentication) put("authorization", "Basic " + Base64Of(r->Username + ":" + r->Password));
  if (r->BearerAuthentication) put("authorization", "Bearer " + r->BearerToken);
  if (!r->Cookies.empty())
    if (const std::string c = r->GetCookiesHeader(); !c.empty()) put("cookie", c);
  for (const auto& line : r->CustomHeaders) {
    const size_t colon = line.find(':');
    // Lines without a colon are skipped, and so are those that begin with one, so a custom line
    // cannot add a pseudo field such as ":path". "X-Id: 7" goes out as "x-id" with the value "7".
    if (colon == std::string::npos || colon == 0) continue;
    std::string name = Lower(Trim(std::string_view(line).substr(0, colon)));
    std::string value = Trim(std::string_view(line).substr(colon + 1));
    if (name.empty() || IsHTTP2ClientExcludedField(name, value)) continue;
    put(name, value);
  }
  l.resize(n);
}

TqirHTTP2_HeaderList BuildHTTP2RequestHeaders(Th2Methods aMethod, const std::string& aScheme, const std::string& aPath,
                                              const std::string& aAuthority, const TqirHTTP2Request* r,
                                              const std::string* aBody) {
  TqirHTTP2_HeaderList l;
  l.reserve(16);
  FillHTTP2RequestHeaders(l, aMethod, aScheme, aPath, aAuthority, r, aBody);
  return l;
}

bool InflateHTTP2Body(std::string_view aCoding, std::string_view aBody, uint64_t aLimit, std::string& aOut,
                      std::string* aError) {
  if (!plat::ContentDecoder::supported(aCoding)) {
    aOut.assign(aBody);
    return true;
  }
  try {
    aOut = plat::decode_content(aCoding, aBody, aLimit);
    return true;
  } catch (const plat::ContentDecodingError& e) {
    // When decoding throws, the assignment has not happened and aOut still holds the caller's old
    // text, which must not pass for the body. Other exception types go on to the caller.
    aOut.clear();
    if (aError) *aError = e.what();
    return false;
  }
}

std::string TqirHTTP2ResponseProperty::Charset() const { return HTTP2HeaderLinesCharSet(Headers); }

int TqirHTTP2ResponseProperty::Status() const { return HTTP2HeaderLinesStatus(Headers); }

std::string TqirHTTP2ResponseProperty::HeaderValue(std::string_view aName) const {
  return HTTP2HeaderLineValue(Headers, aName);
}

// ---- TqirHTTP2CLient_Base ---------------------------------------------------

TqirHTTP2CLient_Base::TqirHTTP2CLient_Base() {
  SetNotifyEvents(TwsNotifyEvent::neNoSync);
  TCPMode = TqirTCPMode::tcpmCommands;
  TLS = true;
  auto& alpn = TLSOptions.ALPNProtocols;
  // CreateTCPConnection rejects a TLS connection that did not negotiate "h2", so it has to be
  // offered; the search avoids listing it twice.
  if (std::find(alpn.begin(), alpn.end(), "h2") == alpn.end()) alpn.push_back("h2");
  TLSOptions.Version = TwsTLSVersions::tls1_2;
  TLSOptions.VerifyCertificate = false;
}

void TqirHTTP2CLient_Base::StopClient() {
  FAuthToken.Unbind();  // token sources keep no handler pointing at a freed client
  StopEvents();
  // Notify posts its callbacks under this client's pointer, and they capture it, so those still
  // queued have to go before the client does.
  plat::MainThreadQueue::main().cancel(this);
  StopRequestThread();
  // This runs inside destructors, where an escaping exception would end the program.
  try {
    SetActive(false);
  } catch (...) {
  }
}

TqirHTTP2CLient_Base::~TqirHTTP2CLient_Base() {
  StopClient();
  FreeTransport();
  std::vector<std::pair<uint32_t, TqirHTTP2_StreamContextPtr>> rest;
  // Contexts still registered may have a synchronous caller waiting on them; without the wake-up
  // below it would sleep until its time-out.
  if (auto c = HTTP2Connection()) rest = c->TakeAllContexts();
  for (auto& [id, ctx] : rest)
    if (ctx->Wait) {
      std::lock_guard g(ctx->Wait->Mu);
      ctx->Wait->Done = true;
      ctx->Wait->Error = "The client was destroyed.";
      ctx->Wait->CV.notify_all();
    }
}

// Returns a shared pointer by value, so the caller's connection stays alive even if DoDisconnected
// resets the member meanwhile.
TqirHTTP2ConnectionClientPtr TqirHTTP2CLient_Base::HTTP2Connection() const {
  std::lock_guard g(connMu_);
  return connection_;
}

TqirHTTP2Response TqirHTTP2CLient_Base::Response() const {
  std::lock_guard g(responseMu_);
  return lastResponse_;
}

std::string HTTP2Authority(const std::string& aHost, int aPort, bool aTLS) {
  std::string host = aHost;
  // A colon in the host marks an IPv6 literal: "::1" on port 8443 gives "[::1]:8443". With TLS,
  // "example.org" on port 443 stays without a port.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return aPort == (aTLS ? 443 : 80) ? host : host + ":" + std::to_string(aPort);
}

std::string TqirHTTP2CLient_Base::AuthorityOf(const std::string& aHost, int aPort) const {
  return HTTP2Authority(aHost, aPort, TLS);
}

void TqirHTTP2CLient_Base::Notify(bool aWait, std::function<void()> aEvent) {
  if (IsDestroying()) return;
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) return aEvent();
  auto run = [this, ev = std::move(aEvent)] {
    // Tested again because the client may have begun to go away between posting and running.
    if (IsDestroying()) return;
    ev();
  };
  switch (NotifyEvents()) {
    case TwsNotifyEvent::neNoSync:
      return;
    case TwsNotifyEvent::neAsynchronous:
      // A caller that needs the handler's answer cannot go on before it has run, so with aWait the
      // asynchronous mode behaves like the synchronous one.
      if (!aWait) {
        plat::MainThreadQueue::main().post(std::move(run), this);
        return;
      }
      [[fallthrough]];
    case TwsNotifyEvent::neSynchronous:
      try {
        // If the queue cancels the callback, the handler has not run and the caller goes on with
        // the values it had set beforehand.
        plat::MainThreadQueue::main().post_and_wait(std::move(run), this);
      } catch (const plat::QueueCancelled&) {
      }
      return;
  }
}

void TqirHTTP2CLient_Base::ReportError(TqirHTTP2ConnectionClient* c, const std::string& aText) {
  if (!OnHTTP2Exception || aText == "Connection Closed Gracefully.") return;
  // The callback may run after this function has returned, so it holds the connection alive for
  // the handler.
  auto keep = c ? std::static_pointer_cast<TqirHTTP2ConnectionClient>(c->shared_from_this()) : nullptr;
  Notify(false, [this, keep, aText] {
    try {
      if (OnHTTP2Exception) OnHTTP2Exception(*this, keep.get(), std::runtime_error(aText));
    } catch (...) {
    }
  });
}

void TqirHTTP2CLient_Base::DoEventException(const TqirTCPConnectionPtr& c, const std::string& text,
                                            std::exception_ptr e) {
  TqirTCPCLient_Common::DoEventException(c, text, e);
  if (!OnHTTP2Exception || text == "Connection Closed Gracefully.") return;
  auto* hc = dynamic_cast<TqirHTTP2ConnectionClient*>(c.get());
  try {
    // Rethrowing gives the handler the original exception object with its own type. One not
    // derived from std::exception is reported by its text, as is a call without an exception.
    if (e) std::rethrow_exception(e);
    OnHTTP2Exception(*this, hc, std::runtime_error(text));
  } catch (const std::exception& ex) {
    try {
      OnHTTP2Exception(*this, hc, ex);
    } catch (...) {
    }
  } catch (...) {
    try {
      OnHTTP2Exception(*this, hc, std::runtime_error(text));
    } catch (...) {
    }
  }
}

// ---- connection set-up and loss ----

TqirTCPConnectionClientPtr TqirHTTP2CLient_Base::CreateTCPConnection(
    const std::shared_ptr<plat::Connection>& aConnection) {
  // Under TLS, ALPN tells whether the server agreed to HTTP/2. A plain connection negotiates
  // nothing and is taken to speak it from the first byte.
  if (TLS && aConnection->alpn_protocol() != "h2")
    throw TqirHTTP2Exception(h2erNO_ERROR, HTTP2Message(TqirHTTP2Msg::ALPNNotSupported));
  auto c = std::make_shared<TqirHTTP2ConnectionClient>(this);
  c->SetTCPConnection(aConnection);
  c->FTLS = TLS;
  c->FHost = AuthorityOf(Host, Port);
  c->OnBinary = [this](const TqirTCPConnectionPtr& conn, plat::MemoryStream& data) {
    if (IsDestroying()) return;
    // The cast relies on this handler being set only on the session object created above.
    static_cast<TqirHTTP2ConnectionClient&>(*conn).OnBytes(data.view());
  };
  return c;
}

void TqirHTTP2CLient_Base::DoConnected(const TqirTCPConnectionClientPtr& tc) {
  auto c = std::static_pointer_cast<TqirHTTP2ConnectionClient>(tc);
  {
    std::lock_guard g(connMu_);
    connection_ = c;
  }
  c->Start(Settings, HTTP2Options.FragmentedData, MaxInflatedSize);
  DoRequeuePendingRequests();
  Notify(false, [this, c] {
    if (OnHTTP2Connect) OnHTTP2Connect(*this, *c);
  });
  StartRequestThread();
  {
    // The queue is enabled last, once the session has started and the pending requests have been
    // dealt with, so that new sends do not overtake that set-up.
    std::lock_guard g(queueMu_);
    queueEnabled_ = true;
  }
  WakeRequestThread();
}

void TqirHTTP2CLient_Base::DoDisconnected(const TqirTCPConnectionClientPtr& tc) {
  auto c = std::static_pointer_cast<TqirHTTP2ConnectionClient>(tc);
  {
    // Closed before the streams are failed, so that requests are not taken for a connection that
    // is already lost.
    std::lock_guard g(queueMu_);
    queueEnabled_ = false;
  }
  WakeRequestThread();
  // Every stream still open on it: synchronous waits end with an error;
  // asynchronous requests stay pending (re-sent after a reconnect).
  for (auto& [id, ctx] : c->TakeAllContexts()) DoStreamFailed(*c, ctx, "Connection lost before the response.");
  // These are the defaults when no handler is set: unanswered requests are dropped and no
  // reconnect is made, except for refused ones.
  bool reconnect = false, clear = true;
  bool outstanding, refused;
  {
    std::lock_guard g(queueMu_);
    outstanding = !FRequests.empty() || !FRequestsPending.empty();
    refused = std::any_of(FRequests.begin(), FRequests.end(), [](const auto& r) { return r->Refused; });
  }
  reconnect = refused;
  if (outstanding && !IsDestroying()) {
    // The handler changes reconnect and clear by reference, and the decision below reads them, so
    // this event has to be waited for.
    if (OnHTTP2PendingRequests)
      Notify(true, [&] {
        if (OnHTTP2PendingRequests) OnHTTP2PendingRequests(*this, *c, reconnect, clear);
      });
    if (clear) {
      // Requests the server never processed (GOAWAY) are always retried.
      std::lock_guard g(queueMu_);
      // Pending mirrors membership of the pending list, so the flag is reset together with the
      // list.
      for (auto& item : FRequestsPending) item->Pending = false;
      FRequestsPending.clear();
      // With A refused and B new in the queue and C pending, only A is left. refused then stays
      // true, and the client reconnects even if the handler set reconnect to false.
      std::erase_if(FRequests, [](const auto& r) { return !r->Refused; });
      refused = !FRequests.empty();
    }
    if ((reconnect || refused) && !IsDestroying()) AddCommand(TqirTCPCommands::tcmActive);
  }
  Notify(false, [this, c] {
    if (OnHTTP2Disconnect) OnHTTP2Disconnect(*this, *c);
  });
  {
    std::lock_guard g(connMu_);
    // A newer connection may have been published by now; only the lost one is cleared.
    if (connection_ == c) connection_.reset();
  }
  TqirTCPCLient_Common::DoDisconnected(tc);
}

void TqirHTTP2CLient_Base::OnHeartBeatEvent() {
  auto c = HTTP2Connection();
  if (!c || c->SocketDisconnected()) return;
  // In this mode recent traffic replaces the ping. With an interval of 30 seconds and bytes
  // received 12 seconds ago, 12000 is below 30000 and no ping goes out.
  if (HeartBeat.HeartBeatType == TqirHeartBeatType::hbtOnlyIfNoMsgRcvInterval &&
      ClientNowMs() - c->LastReceivedMs() < int64_t(HeartBeat.Interval) * 1000)
    return;
  c->Ping();
}

void TqirHTTP2CLient_Base::DoAfterCommand(TqirTCPCommands aCommand) {
  if (aCommand == TqirTCPCommands::tcmActive || aCommand == TqirTCPCommands::tcmNotActive) {
    const bool up = HTTP2Connection() != nullptr;
    {
      std::lock_guard g(queueMu_);
      // Sending is allowed only after a connect command that left a connection; a failed connect
      // or a disconnect closes the queue.
      queueEnabled_ = aCommand == TqirTCPCommands::tcmActive && up;
    }
    // A queued connect that failed: the waiting requests stay queued for
    // the next attempt, and the application hears why.
    if (aCommand == TqirTCPCommands::tcmActive && !up) {
      const std::string why = LastConnectError();
      ReportError(nullptr, HTTP2Message(TqirHTTP2Msg::CannotConnect) + (why.empty() ? "" : " " + why));
    }
  }
  WakeRequestThread();
}

void TqirHTTP2CLient_Base::DoProcessCommands() {
  TqirTCPCLient_Common::DoProcessCommands();
  // A server that sent GOAWAY gets the response time to finish its streams.
  auto c = HTTP2Connection();
  // GoingAway is tested before the deadline because goAwayDeadline_ starts at the clock's epoch,
  // which would otherwise count as passed and close a healthy connection.
  if (c && c->GoingAway() && !c->SocketDisconnected() && std::chrono::steady_clock::now() > c->goAwayDeadline_)
    c->Close(h2erNO_ERROR, "");
}

}  // namespace qir
