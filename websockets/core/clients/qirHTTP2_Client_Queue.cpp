// The HTTP/2 client's requests: issuing, the request thread, requeuing refused ones.
#include "websockets/core/clients/qirHTTP2_Client.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "platform/runtime/MainThreadQueue.h"
#include "websockets/core/protocol/qirHTTP2_Const.h"
#include "websockets/core/clients/qirHTTP2_Client_Internal.h"

namespace qir {

using namespace h2client;

// ---- issuing requests ----

void TqirHTTP2CLient_Base::UseSchemeTLS(const std::string& aScheme) {
  // The URL's scheme says what is spoken, as its default port does. Written
  // only when it changes: the connection's thread reads it meanwhile.
  if (aScheme != "http" && aScheme != "https") return;
  if (const bool tls = aScheme == "https"; TLS != tls) TLS = tls;
}

// Makes the connection match the URL's host, port and TLS setting, then connects if there is no
// live one. TLS must already be set by UseSchemeTLS, because it is compared here. For example, a
// request for another host while connected forgets the pending requests, stops the request thread,
// disconnects, stores the new host and then activates. Requests still in FRequests are kept.
void TqirHTTP2CLient_Base::PrepareConnection(const std::string& aHost, int aPort, bool aSync) {
  std::lock_guard g(prepareMu_);
  auto c = HTTP2Connection();
  if (aHost != Host || aPort != Port || (c && c->TLS() != TLS)) {
    {
      std::lock_guard q(queueMu_);
      // Emptied before the disconnect, so that DoRequeuePendingRequests finds no request of the
      // old host to put back in line.
      for (auto& item : FRequestsPending) item->Pending = false;
      FRequestsPending.clear();
    }
    if (c) {
      // Called without queueMu_, which StopRequestThread takes itself. DoRequestAsync starts the
      // thread again after it has queued its item.
      StopRequestThread();
      Disconnect(10000);
      c.reset();
    }
    Host = aHost;
    Port = aPort;
  }
  if (c && !c->SocketDisconnected()) return;
  if (aSync || TCPMode != TqirTCPMode::tcpmCommands)
    SetActive(true);
  else if (QueuedCommands() == 0)
    AddCommand(TqirTCPCommands::tcmActive);
}

// Sends on the caller's own thread, past the queue, and blocks until the waiter is marked done or
// the timeout ends. Failures to connect, send or get an answer in time are thrown, not retried.
TqirHTTP2Response TqirHTTP2CLient_Base::Send(Th2Methods aMethod, const std::string& aURL, const std::string* aBody) {
  std::string scheme, host, path;
  int port = 443;
  if (!SplitURL(aURL, scheme, host, port, path)) throw TqirHTTP2ClientException("Invalid URL: " + aURL);
  UseSchemeTLS(scheme);
  PrepareConnection(host, port, true);
  auto ctx = std::make_shared<TqirHTTP2_StreamContext>();
  ctx->Method = aMethod;
  ctx->URL = aURL;
  ctx->Path = path;
  // The context gets its own copy of the client's request settings, so changing them later does
  // not affect this request.
  ctx->Request.emplace(Request);
  ctx->HasBody = aBody != nullptr;
  if (aBody) ctx->Body = *aBody;
  // The waiter marks the context as synchronous: SendRequest stores the stream number in it, and
  // KeepStreamContext does not reuse such a context.
  ctx->Wait = std::make_shared<TqirHTTP2_StreamContext::Waiter>();
  auto c = HTTP2Connection();
  if (!c || c->SocketDisconnected()) {
    const std::string why = LastConnectError();
    throw TqirHTTP2ClientException(HTTP2Message(TqirHTTP2Msg::CannotConnect) + (why.empty() ? "" : " " + why));
  }
  if (DoRequestConnection(ctx) == 0) throw TqirHTTP2ClientException("The connection takes no new requests.");
  auto& w = *ctx->Wait;
  std::unique_lock l(w.Mu);
  // The predicate covers an answer that came before the wait began, as well as spurious wakeups. A
  // negative timeout counts as 0, which checks Done without waiting.
  if (!w.CV.wait_for(l, std::chrono::milliseconds(std::max<int32_t>(ResponseTimeout, 0)), [&] { return w.Done; })) {
    const uint32_t id = w.StreamIdentifier;
    // SendRequest locks Mu while it holds the frame layer's lock. Releasing Mu before CancelStream
    // writes its frame avoids taking the two in the opposite order.
    l.unlock();
    if (auto cur = HTTP2Connection(); cur && id) {
      try {
        // This also takes the context off the connection, so a late answer finds no context and is
        // dropped.
        cur->CancelStream(id, h2erCANCEL);
      } catch (const std::exception&) {
      }
    }
    throw TqirHTTP2ClientException("No complete response within " + std::to_string(ResponseTimeout) + " ms.");
  }
  if (!w.Error.empty()) throw TqirHTTP2ClientException(w.Error);
  {
    std::lock_guard g(responseMu_);
    // The copy must come before the move in the return statement, which empties w.Response.
    lastResponse_ = w.Response;
  }
  return std::move(w.Response);
}

// Returns the stream number, or 0 when the request was not sent: no connection, no room for a
// stream, or a failed write. With aFlush false the bytes may stay gathered until the caller
// flushes.
uint32_t TqirHTTP2CLient_Base::DoRequestConnection(const TqirHTTP2_StreamContextPtr& aContext, bool aFlush) {
  auto c = HTTP2Connection();
  if (!c) return 0;
  // Comes before SendRequest, which builds the header list from the request edited here.
  DoTokenStep(aContext->Req());
  try {
    return c->SendRequest(aContext, aFlush);
  } catch (const TqirHTTP2Exception&) {
    // Listed ahead of the general handler, so that a protocol exception reaches the caller without
    // the connection being dropped here.
    throw;
  } catch (const std::exception& e) {
    // A failed write ends the connection; its loss is reported as such.
    ReportError(c.get(), e.what());
    c->DisconnectPeer(false);
    return 0;
  }
}

bool TqirHTTP2CLient_Base::SplitURLCached(const std::string& aURL, std::string& aScheme, std::string& aHost,
                                          int& aPort, std::string& aPath) {
  std::lock_guard g(urlMu_);
  if (!urlCache_.Valid || urlCache_.URL != aURL) {
    // A failed split may leave the fields half written, so the entry counts as invalid until all
    // of them are set.
    urlCache_.Valid = false;
    if (!SplitURL(aURL, urlCache_.Scheme, urlCache_.Host, urlCache_.Port, urlCache_.Path)) return false;
    urlCache_.URL = aURL;
    urlCache_.Valid = true;
  }
  aScheme = urlCache_.Scheme;
  aHost = urlCache_.Host;
  aPort = urlCache_.Port;
  aPath = urlCache_.Path;
  return true;
}

// Queues the request and returns its ID without waiting for the answer. The item goes into the
// queue before the thread is started or woken, so the thread finds it on its first look.
std::string TqirHTTP2CLient_Base::DoRequestAsync(Th2Methods aMethod, const std::string& aURL,
                                                 const std::string* aBody) {
  // The parts of the last URL are kept: requests to one URL split it once.
  thread_local std::string scheme, host, path;
  int port = 443;
  if (!SplitURLCached(aURL, scheme, host, port, path)) throw TqirHTTP2ClientException("Invalid URL: " + aURL);
  UseSchemeTLS(scheme);
  PrepareConnection(host, port, false);
  TqirHTTP2_RequestPtr item;
  {
    std::lock_guard g(queueMu_);
    // The most recently answered ones are still held by their stream's
    // context while its event runs: looked for from the back.
    for (auto it = spareItems_.end(); it != spareItems_.begin();) {
      --it;
      // A count of 1 means that just the spare list still holds the item, so no context or queue
      // can see it being overwritten.
      if (it->use_count() != 1) continue;
      item = std::move(*it);
      spareItems_.erase(it);
      break;
    }
  }
  if (item)
    item->Recycle();
  else
    item = std::make_shared<TqirHTTP2_Request>();
  item->Method = aMethod;
  item->URL = aURL;
  item->Path = path;
  item->Request = Request;
  item->HasSource = aBody != nullptr;
  if (aBody)
    item->Source = *aBody;
  else
    item->Source.clear();
  // Copied before the item is moved into the queue, where another thread may take it at once.
  const std::string id = item->ID;
  {
    std::lock_guard g(queueMu_);
    FRequests.push_back(std::move(item));
  }
  StartRequestThread();
  if (tReadStepOwner != this) WakeRequestThread();  // else once after the read step
  return id;
}

// The helpers without a source pass a null body, so HasBody is false. Post, Put and Patch pass a
// pointer even for an empty string, which therefore still counts as a body.
std::string TqirHTTP2CLient_Base::Get(const std::string& aURL) { return Send(Th2Methods::h2meGet, aURL).Content; }
void TqirHTTP2CLient_Base::Get(const std::string& aURL, std::ostream& out) { out << Get(aURL); }
std::string TqirHTTP2CLient_Base::Delete(const std::string& aURL) { return Send(Th2Methods::h2meDelete, aURL).Content; }
std::string TqirHTTP2CLient_Base::Options(const std::string& aURL) {
  return Send(Th2Methods::h2meOptions, aURL).Content;
}
std::string TqirHTTP2CLient_Base::Trace(const std::string& aURL) { return Send(Th2Methods::h2meTrace, aURL).Content; }
std::string TqirHTTP2CLient_Base::Connect(const std::string& aURL) {
  return Send(Th2Methods::h2meConnect, aURL).Content;
}
std::string TqirHTTP2CLient_Base::Post(const std::string& aURL, const std::string& aSource) {
  return Send(Th2Methods::h2mePost, aURL, &aSource).Content;
}
std::string TqirHTTP2CLient_Base::Put(const std::string& aURL, const std::string& aSource) {
  return Send(Th2Methods::h2mePut, aURL, &aSource).Content;
}
std::string TqirHTTP2CLient_Base::Patch(const std::string& aURL, const std::string& aSource) {
  return Send(Th2Methods::h2mePatch, aURL, &aSource).Content;
}

namespace {
// Reads the stream to its end into memory, so the whole body is held before anything is sent.
std::string ReadAll(std::istream& in) {
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

void TqirHTTP2CLient_Base::Post(const std::string& aURL, std::istream& aSource, std::ostream& out) {
  out << Post(aURL, ReadAll(aSource));
}
void TqirHTTP2CLient_Base::Put(const std::string& aURL, std::istream& aSource, std::ostream& out) {
  out << Put(aURL, ReadAll(aSource));
}
void TqirHTTP2CLient_Base::Patch(const std::string& aURL, std::istream& aSource, std::ostream& out) {
  out << Patch(aURL, ReadAll(aSource));
}

void TqirHTTP2CLient_Base::Ping() {
  if (auto c = HTTP2Connection(); c && !c->SocketDisconnected()) c->Ping();
}

// The connection's Close sends its GOAWAY first; deactivating the client earlier could take away
// the socket it needs.
void TqirHTTP2CLient_Base::Close(uint32_t aCode, const std::string& aDescription) {
  if (auto c = HTTP2Connection()) c->Close(aCode, aDescription);
  SetActive(false);
}

size_t TqirHTTP2CLient_Base::QueuedRequests() {
  std::lock_guard g(queueMu_);
  return FRequests.size();
}

// Counts queued requests that were taken for sending and are not yet answered; those made by Send
// are not among them.
size_t TqirHTTP2CLient_Base::PendingRequests() {
  std::lock_guard g(queueMu_);
  return FRequestsPending.size();
}

// ---- the request thread ----

void TqirHTTP2CLient_Base::StartRequestThread() {
  // A quick test without the lock for the usual case. The test under threadMu_ decides, so two
  // callers at once start one thread.
  if (threadRunning_.load(std::memory_order_acquire)) return;
  std::lock_guard t(threadMu_);
  if (FThreadRequests.joinable() || IsDestroying()) return;
  {
    std::lock_guard g(queueMu_);
    // An earlier StopRequestThread leaves this true, and the new thread would return at once.
    stopThread_ = false;
  }
  FThreadRequests = std::thread([this] { RequestThread(); });
  threadRunning_.store(true, std::memory_order_release);
}

void TqirHTTP2CLient_Base::StopRequestThread() {
  std::lock_guard t(threadMu_);
  if (!FThreadRequests.joinable()) return;
  threadRunning_.store(false, std::memory_order_release);
  {
    std::lock_guard g(queueMu_);
    // Set under queueMu_, so it cannot slip in between the thread's test of the flag and its wait.
    stopThread_ = true;
  }
  queueCv_.notify_all();
  // A handler running on the request thread may end up here, and a thread cannot join itself.
  if (FThreadRequests.get_id() == std::this_thread::get_id())
    FThreadRequests.detach();
  else
    FThreadRequests.join();
}

void TqirHTTP2CLient_Base::WakeRequestThread() {
  {
    std::lock_guard g(queueMu_);
    if (!threadWaiting_) return;  // it looks at the queue again before it sleeps
  }
  queueCv_.notify_all();
}

// The caller must hold queueMu_. With a limit of 100 streams and 97 open, three of five waiting
// requests are taken and two stay queued.
size_t TqirHTTP2CLient_Base::TakeBatch(TqirHTTP2ConnectionClient& c, std::vector<TqirHTTP2_RequestPtr>& aBatch) {
  // Everything waiting, within the server's concurrency, goes out in one
  // write.
  const size_t room = c.StreamRoom();
  while (!FRequests.empty() && aBatch.size() < room) {
    auto item = std::move(FRequests.front());
    FRequests.pop_front();
    // One pending entry per request, kept across reconnects.
    if (!item->Pending) {
      item->Pending = true;
      FRequestsPending.push_back(item);
    }
    item->Refused = false;
    aBatch.push_back(std::move(item));
  }
  return aBatch.size();
}

// Runs without queueMu_ but with sending_ set by the caller, which keeps other senders out. An
// exception is reported and the loop goes on with the next request, while a result of 0 ends the
// batch.
void TqirHTTP2CLient_Base::SendBatch(TqirHTTP2ConnectionClient& c, std::vector<TqirHTTP2_RequestPtr>& aBatch) {
  for (size_t i = 0; i < aBatch.size(); ++i) {
    const auto& item = aBatch[i];
    try {
      auto ctx = NewStreamContext();
      ctx->Item = item;
      ctx->Method = item->Method;
      ctx->Path = item->Path;
      ctx->HasBody = item->HasSource;
      ctx->Redirects = item->Redirects;
      if (DoRequestConnection(ctx, false) == 0) {
        // Not sent: back to the front of the queue, in order, and no
        // longer pending.
        std::lock_guard g(queueMu_);
        // If the third of five requests (i = 2) is not sent, items 2, 3 and 4 go back in that
        // order, ahead of anything queued since.
        for (size_t k = i; k < aBatch.size(); ++k) {
          // Left in the pending list, an item could be queued a second time by
          // DoRequeuePendingRequests.
          std::erase(FRequestsPending, aBatch[k]);
          aBatch[k]->Pending = false;
        }
        FRequests.insert(FRequests.begin(), aBatch.begin() + static_cast<ptrdiff_t>(i), aBatch.end());
        break;
      }
    } catch (const std::exception& e) {
      ReportError(&c, e.what());
    } catch (...) {
      ReportError(&c, "Unknown error in the request thread.");
    }
  }
  aBatch.clear();
}

bool TqirHTTP2CLient_Base::CanSendOnReadingThread() const {
  // Nothing on the way may wait: no token to fetch, no before-request event
  // posted to the main thread.
  return !Authentication.Token.OAuth && !Authentication.Token.JWT &&
         (!OnHTTP2BeforeRequest || NotifyEvents() == TwsNotifyEvent::neNoSync);
}

// Lets the reading thread send what is queued at the end of a read step. It does not flush:
// OnBytes does so afterwards, which joins these requests with the other output of that step.
void TqirHTTP2CLient_Base::SendQueuedOnReadingThread(TqirHTTP2ConnectionClient& c) {
  if (!CanSendOnReadingThread()) return WakeRequestThread();
  auto& batch = c.sendBatch_;
  {
    std::lock_guard g(queueMu_);
    // The request thread is sending: it looks at the queue again after.
    if (sending_ || stopThread_ || !queueEnabled_ || FRequests.empty()) return;
    // A connection that has since been replaced must not take requests meant for the current one.
    if (!c.FSettingsReceived || !c.CanOpenStream() || HTTP2Connection().get() != &c) return;
    if (TakeBatch(c, batch) == 0) return;
    // Set under the same lock as TakeBatch, so no other sender can take later requests and
    // overtake this batch.
    sending_ = true;
  }
  SendBatch(c, batch);
  {
    std::lock_guard g(queueMu_);
    sending_ = false;
    // The request thread may have gone to sleep because sending_ was set. It is woken if requests
    // were queued or put back meanwhile.
    if (!threadWaiting_ || FRequests.empty()) return;
  }
  queueCv_.notify_all();
}

// Sleeps until there is something to send and a connection that can take it, then takes a batch
// under queueMu_ and sends it with the lock released. The stop flag is tested first after each
// wakeup.
void TqirHTTP2CLient_Base::RequestThread() {
  std::vector<TqirHTTP2_RequestPtr> batch;
  for (;;) {
    TqirHTTP2ConnectionClientPtr c;
    {
      std::unique_lock l(queueMu_);
      for (;;) {
        if (stopThread_) return;
        // One sender at a time (this thread or a reading thread), so that
        // requests go out in the order they were queued.
        if (queueEnabled_ && !FRequests.empty() && !sending_) {
          // The server's first SETTINGS tell its concurrency first.
          c = HTTP2Connection();
          if (c && c->FSettingsReceived && c->CanOpenStream() && TakeBatch(*c, batch) > 0) break;
        }
        // Set under queueMu_, which the wait releases as it starts to sleep. WakeRequestThread
        // therefore either sees the flag and notifies, or has changed the queue before this
        // thread's next look.
        threadWaiting_ = true;
        queueCv_.wait(l);
        threadWaiting_ = false;
      }
      sending_ = true;
    }
    SendBatch(*c, batch);
    {
      std::lock_guard g(queueMu_);
      sending_ = false;
    }
    try {
      // SendBatch asks for no flush, so the gathered requests go out here.
      c->Flush();
    } catch (const std::exception&) {
      // The read side reports the dropped socket.
    }
  }
}

// Puts the pending requests back in line after counting one more try for each, and drops those
// over the limit.
void TqirHTTP2CLient_Base::DoRequeuePendingRequests() {
  std::vector<TqirHTTP2_RequestPtr> dropped;
  {
    std::lock_guard g(queueMu_);
    std::vector<TqirHTTP2_RequestPtr> again;
    for (auto& item : FRequestsPending) {
      // With RequestMaxRetries at 3, a request is put back with NumReq 1, 2 and 3, and dropped
      // when it reaches 4.
      if (++item->NumReq > RequestMaxRetries)
        dropped.push_back(item);
      else
        again.push_back(item);
    }
    FRequestsPending.clear();
    // Cleared so that TakeBatch enters the request in the pending list again when it is next sent.
    for (auto& item : again) item->Pending = false;
    // Sent before, so first in line; each keeps its one entry.
    FRequests.insert(FRequests.begin(), again.begin(), again.end());
  }
  // Reported after the lock is released, since an error handler that queues a request would need
  // queueMu_ itself.
  for (const auto& d : dropped)
    ReportError(nullptr, "Request " + d->URL + " dropped after " + std::to_string(RequestMaxRetries) + " retries.");
}

// Unlike DoRequeuePendingRequests, this leaves NumReq alone, so being refused does not use up a
// retry.
void TqirHTTP2CLient_Base::RequeueRefused(std::vector<TqirHTTP2_RequestPtr> aItems) {
  if (aItems.empty()) return;
  std::lock_guard g(queueMu_);
  for (auto& item : aItems) {
    std::erase(FRequestsPending, item);
    item->Pending = false;
    item->Refused = true;
  }
  FRequests.insert(FRequests.begin(), aItems.begin(), aItems.end());
}

namespace {
// Spare requests and contexts kept at most, and the string room one may hold.
constexpr size_t kSpareRecords = 128;
// Compared with capacity, not length: a cleared string can keep its memory, and one large body
// would otherwise stay allocated in a spare.
constexpr size_t kSpareRoom = 4096;
}  // namespace

// Ends a request's pending state and offers the item for reuse. A null item, as in the context of
// a synchronous request, is ignored.
void TqirHTTP2CLient_Base::Answered(const TqirHTTP2_RequestPtr& aItem) {
  if (!aItem) return;
  std::lock_guard g(queueMu_);
  if (aItem->Pending) {
    // One entry per request.
    if (auto it = std::find(FRequestsPending.begin(), FRequestsPending.end(), aItem); it != FRequestsPending.end())
      FRequestsPending.erase(it);
  }
  aItem->Pending = false;
  // Taken for a new request only once nothing else holds it (an answer
  // retried after a 401 is queued again meanwhile).
  if (!aItem->Spare && spareItems_.size() < kSpareRecords &&
      aItem->Source.capacity() + aItem->URL.capacity() + aItem->Path.capacity() <= kSpareRoom) {
    // Keeps an item that is answered twice, such as after a 401, from entering the spare list
    // twice.
    aItem->Spare = true;
    spareItems_.push_back(aItem);
  }
}

// Needs no clearing here, because KeepStreamContext resets a context before storing it.
TqirHTTP2_StreamContextPtr TqirHTTP2CLient_Base::NewStreamContext() {
  {
    std::lock_guard g(spareMu_);
    if (!spareContexts_.empty()) {
      auto ctx = std::move(spareContexts_.back());
      spareContexts_.pop_back();
      return ctx;
    }
  }
  return std::make_shared<TqirHTTP2_StreamContext>();
}

// Takes the pointer by value, so the caller has to move its reference in; a copy left behind makes
// the count 2 and the context is not kept.
void TqirHTTP2CLient_Base::KeepStreamContext(TqirHTTP2_StreamContextPtr aContext) {
  // Only an asynchronous request's, with nothing of a synchronous call in it.
  if (!aContext || aContext.use_count() != 1 || aContext->Wait || aContext->Request || !aContext->URL.empty() ||
      !aContext->Body.empty() || aContext->Path.capacity() > kSpareRoom)
    return;
  // Releases the request item, which can bring its count down to the 1 that DoRequestAsync looks
  // for.
  aContext->Item.reset();
  aContext->Method = Th2Methods::h2meGet;
  aContext->Path.clear();
  aContext->HasBody = false;
  aContext->Redirects = 0;
  std::lock_guard g(spareMu_);
  if (spareContexts_.size() < kSpareRecords) spareContexts_.push_back(std::move(aContext));
}

}  // namespace qir
