/*
 * Funnels synchronous, event-stream and queued requests into DoRequest, which takes FRequestLock,
 * lets Prepare copy the settings into FHttp and then sends. Bodies come back as a string or pass
 * through a sink piece by piece; RunSSE uses such a sink to feed OnSSEMessage. Queued items are
 * run by a single worker thread, started on first use. FQueueLock guards the queue, FBusy and
 * FStopping and is not held while a request runs, so callers can queue more work meanwhile.
 */
#include "websockets/core/clients/qirHTTP_Client.h"

#include <pthread.h>

#include <chrono>

#include "platform/http/EventStream.h"
#include "platform/http/HttpText.h"
#include "websockets/core/protocol/qirBase_Helpers.h"

namespace qir {

namespace {

// Thrown inside the body sink when OnSSEMessage cancels.
struct SSECancelled {};

// Writes received pieces into a stream.
plat::HttpClient::BodySink StreamSink(std::ostream& s) {
  // Holds s by reference, so the stream must outlive the request. A failed write throws, which
  // breaks off the request instead of losing part of the body unnoticed.
  return [&s](std::string_view piece) {
    s.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!s) throw std::runtime_error("Cannot write the response content");
  };
}

}  // namespace

// Copies field by field from another TLS options object and leaves this object's VerifyDepth as it
// was; a source of another kind goes to the inherited Assign.
void TqirIdHTTPTLS_Options::Assign(const TqirPersistent& Source) {
  const auto* s = dynamic_cast<const TqirTCPTLS_Options*>(&Source);
  if (!s) return TqirTCPTLS_Options::Assign(Source);
  CertFile = s->CertFile;
  KeyFile = s->KeyFile;
  Password = s->Password;
  RootCertFile = s->RootCertFile;
  Version = s->Version;
  VerifyCertificate = s->VerifyCertificate;
  IOHandler = s->IOHandler;
  ALPNProtocols = s->ALPNProtocols;
  OpenSSL_Options.Assign(s->OpenSSL_Options);
  SChannel_Options.Assign(s->SChannel_Options);
}

TqirIdHTTP::TqirIdHTTP() {
  FHttp.request.user_agent = kqirHTTPUserAgent;
  // Goes through the virtual method, so a subclass's context is used for connections made later.
  FHttp.tls_provider = [this](const plat::HttpUrl& u) { return DoCreateTLSContext(u); };
  // Gives a new connection the log in force at that moment, null when logging is off. Prepare does
  // the same for a connection that is already open.
  FHttp.on_connected = [this](plat::Connection& c) { c.set_intercept(FLogIntercept); };
}

// The order matters: set the flag, wake the worker, break its running request, then join. Only
// after the join is the worker finished with the queue and the token, so they are released last.
TqirIdHTTP::~TqirIdHTTP() {
  {
    std::lock_guard g(FQueueLock);
    // Set under the lock, so the worker cannot miss it between testing its wait condition and
    // going to sleep.
    FStopping = true;
  }
  FQueueCV.notify_all();
  FHttp.disconnect();  // a running request of the worker ends now
  if (FWorker.joinable()) FWorker.join();
  // Requests that had not started are dropped without a result or an exception event.
  FQueue.clear();
  FAuthToken.Unbind();
}

// Tries three sources in turn: the context kept from before, one supplied by OnSSLGetHandler, and
// one built from TLSOptions. The result is kept, so later changes to TLSOptions take effect here
// only after Prepare has dropped it for a URL that is not https.
std::shared_ptr<plat::TlsContext> TqirIdHTTP::DoCreateTLSContext(const plat::HttpUrl&) {
  if (FTLSContext) return FTLSContext;
  std::shared_ptr<plat::TlsContext> ctx;
  if (OnSSLGetHandler) OnSSLGetHandler(*this, TwsSSLHandler::sslClient, ctx);
  if (!ctx) {
    TqirClientTLSEvents ev;
    ev.Sender = this;
    ev.OnSSLVerifyPeer = OnSSLVerifyPeer;
    ev.OnSSLAfterCreateHandler = OnSSLAfterCreateHandler;
    ctx = plat::TlsContext::create(ClientTlsOptions(TLSOptions, ev));
  }
  FTLSContext = ctx;
  return ctx;
}

// Must run under FRequestLock and before the request is sent, because it rewrites the state of
// FHttp that the request reads.
void TqirIdHTTP::Prepare(const std::string& AURL) {
  // 1. Token.
  DoTokenStep();
  // 2. Log.
  if (Log && !LogOptions.FileName.empty()) {
    // The writer is kept while the file name stays the same, and a new name starts a new one.
    if (!FLogWriter || FLogWriter->FileName() != LogOptions.FileName) {
      FLogWriter = std::make_shared<TqirLogFileWriter>(LogOptions.FileName);
      FLogIntercept = std::make_shared<TqirIdLogFileBase>(FLogWriter);
    }
  } else {
    FLogIntercept.reset();
    FLogWriter.reset();
  }
  // A kept connection does not pass through on_connected again, so a log switched on, off or to
  // another file has to be set on it here.
  if (auto c = FHttp.connection()) c->set_intercept(FLogIntercept);
  // 3. TLS by scheme: a plain request drops the TLS settings made before.
  if (!plat::istarts_with(AURL, "https")) FTLSContext.reset();
  // Proxy and connection settings, afresh for every request.
  auto& t = FHttp.tcp_options();
  t.proxy.enabled = Proxy.Enabled;
  t.proxy.type = ClientProxyType(Proxy.ProxyType);
  t.proxy.host = Proxy.Host;
  t.proxy.port = static_cast<uint16_t>(Proxy.Port);
  t.proxy.username = Proxy.Username;
  t.proxy.password = Proxy.Password;
  t.connect_timeout_ms = ConnectTimeout;
  // The SChannel engine for https; the name sent and checked is the URL's host.
  t.tls_engine = nullptr;
  // The engine was cleared just before, so one left by an earlier https request is not applied to
  // a plain URL.
  if (TLSOptions.IOHandler == TwsTLSIOHandler::iohSChannel && plat::istarts_with(AURL, "https")) {
    TqirClientTLSEvents ev;
    ev.Sender = this;
    ev.OnSChannelVerifyPeer = OnSChannelVerifyPeer;
    SChannelClientHandler(TLSOptions, {}, ev)->Apply(t);
  }
  // 5000 stays 5000, while 0 and negative values all become -1, no limit.
  FHttp.read_timeout_ms = ReadTimeout > 0 ? ReadTimeout : -1;
  FHttp.version = ProtocolVersion;
  FHttp.handle_redirects = HandleRedirects;
  FHttp.max_redirects = RedirectMaximum;
  FHttp.decode_content = DecodeContent;
  FHttp.max_decoded_body = MaxDecodedSize;
}

// The lock is recursive because RunSSE and DoAsyncRequest already hold it when they call this.
// Without a sink the body is collected and returned.
std::string TqirIdHTTP::DoRequest(const std::string& aMethod, const std::string& AURL, const plat::HttpBody& aBody,
                                  const plat::HttpClient::BodySink& aSink) {
  std::lock_guard g(FRequestLock);
  Prepare(AURL);
  return FHttp.request_url(aMethod, AURL, aBody, aSink).body;
}

// ---- token step ------------------------------------------------------------------

void TqirIdHTTP::DoTokenStep() {
  // Step is given the attached component and two callbacks that lead to DoAuthToken and
  // DoAuthTokenError, so subclasses can step in at either point.
  const std::string value = FAuthToken.Step(
      TqirClientAuthToken::SourceOf(Authentication.Token.OAuth, Authentication.Token.JWT),
      Authentication.Token.ReadTimeout,
      [this](const std::string& aType, const std::string& aToken) { DoAuthToken(aType, aToken); },
      [this](const std::string& aError, const std::string& aDescription) { DoAuthTokenError(aError, aDescription); });
  // With no token the headers stay as they are and the request still goes out.
  if (value.empty()) return;
  auto& h = FHttp.request.custom_headers;
  // The header list lives on between requests; without the removal a second request would carry
  // two Authorization lines.
  h.remove("Authorization");
  h.add("Authorization", value);
}

// Adds the expiry known to the attached component. Note that DoSetToken takes the token first and
// the type second, the reverse of this method.
void TqirIdHTTP::DoAuthToken(const std::string& aTokenType, const std::string& aToken) {
  DoSetToken(aToken, aTokenType, TqirClientAuthToken::ExpiryOf(Authentication.Token.OAuth, Authentication.Token.JWT));
}

void TqirIdHTTP::DoSetToken(const std::string& aToken, const std::string& aTokenType, int64_t aExpiresAtMs) {
  FAuthToken.Set(aToken, aTokenType, aExpiresAtMs);
}

void TqirIdHTTP::DoAuthTokenError(const std::string& aError, const std::string& aErrorDescription) {
  FAuthToken.Failed(aError, aErrorDescription);
}

// ---- synchronous forms ------------------------------------------------------------

std::string TqirIdHTTP::Get(const std::string& AURL) { return DoRequest("GET", AURL, {}); }
// The body goes to the stream as it arrives, so a large answer need not fit in memory. The stream
// forms of Post, Put and Patch work the same way.
void TqirIdHTTP::Get(const std::string& AURL, std::ostream& AResponseContent) {
  DoRequest("GET", AURL, {}, StreamSink(AResponseContent));
}
std::string TqirIdHTTP::Post(const std::string& AURL, const std::string& aBody) {
  return DoRequest("POST", AURL, plat::HttpBody::from_text(aBody));
}
void TqirIdHTTP::Post(const std::string& AURL, std::istream& aSource, std::ostream& AResponseContent) {
  DoRequest("POST", AURL, plat::HttpBody::from_stream(aSource), StreamSink(AResponseContent));
}
std::string TqirIdHTTP::Post(const std::string& AURL, const plat::HttpMultipartForm& aForm) {
  return DoRequest("POST", AURL, plat::HttpBody::from_form(aForm));
}
std::string TqirIdHTTP::Put(const std::string& AURL, const std::string& aBody) {
  return DoRequest("PUT", AURL, plat::HttpBody::from_text(aBody));
}
void TqirIdHTTP::Put(const std::string& AURL, std::istream& aSource, std::ostream& AResponseContent) {
  DoRequest("PUT", AURL, plat::HttpBody::from_stream(aSource), StreamSink(AResponseContent));
}
std::string TqirIdHTTP::Patch(const std::string& AURL, const std::string& aBody) {
  return DoRequest("PATCH", AURL, plat::HttpBody::from_text(aBody));
}
void TqirIdHTTP::Patch(const std::string& AURL, std::istream& aSource, std::ostream& AResponseContent) {
  DoRequest("PATCH", AURL, plat::HttpBody::from_stream(aSource), StreamSink(AResponseContent));
}
// Empty text means no body at all, rather than a text body of length zero.
std::string TqirIdHTTP::Delete(const std::string& AURL, const std::string& aBody) {
  return DoRequest("DELETE", AURL, aBody.empty() ? plat::HttpBody{} : plat::HttpBody::from_text(aBody));
}
std::string TqirIdHTTP::Options(const std::string& AURL) { return DoRequest("OPTIONS", AURL, {}); }
// Returns nothing; the status and header lines are read through Response.
void TqirIdHTTP::Head(const std::string& AURL) { DoRequest("HEAD", AURL, {}); }

// ---- server-sent events ------------------------------------------------------------

void TqirIdHTTP::DoSSEWrite(std::string_view aBytes) {
  // The joiner holds back a character cut by a piece boundary. If a piece ends in C3, the first
  // byte of "é", that byte waits and comes out with A9 from the next piece.
  const std::string text = FSSEJoiner ? FSSEJoiner->feed(aBytes) : std::string(aBytes);
  // Text is empty when a piece held only the start of a character; the handler is not called for
  // it.
  if (text.empty() || !OnSSEMessage) return;
  bool cancel = false;
  OnSSEMessage(*this, text, cancel);
  // A sink has no return value to stop with, so the exception unwinds the request up to RunSSE.
  if (cancel) throw SSECancelled{};
}

// Blocks until the stream ends. A null aBody sends no body.
void TqirIdHTTP::RunSSE(const std::string& aMethod, const std::string& AURL, std::istream* aBody,
                        const std::string& aCharset) {
  // Taken before the request fields and FSSEJoiner change, so a request on another thread cannot
  // run with them half set.
  std::lock_guard g(FRequestLock);
  Request().accept = aCharset.empty() ? "text/event-stream" : "text/event-stream;charset=UTF-8";
  Request().cache_control = "no-store";
  plat::Utf8Joiner joiner;
  FSSEJoiner = &joiner;
  // The joiner is a local, so the pointer to it must be cleared on every way out, exceptions
  // included. Declared after the joiner, this object is destroyed before it.
  struct Reset {
    TqirIdHTTP* self;
    ~Reset() { self->FSSEJoiner = nullptr; }
  } reset{this};
  // A cancel and a SilentError end the stream quietly; other errors, such as a status error, reach
  // the caller.
  try {
    DoRequest(aMethod, AURL, aBody ? plat::HttpBody::from_stream(*aBody) : plat::HttpBody{},
              [this](std::string_view piece) { DoSSEWrite(piece); });
    // Delivers what the joiner still holds, such as a character the server never finished. Cancel
    // is ignored here, as the stream is already over.
    const std::string rest = joiner.flush();
    if (!rest.empty() && OnSSEMessage) {
      bool cancel = false;
      OnSSEMessage(*this, rest, cancel);
    }
  } catch (const SSECancelled&) {
    // The answer was only partly read, so the connection cannot serve another request: the rest of
    // the stream would be taken for the next answer.
    FHttp.disconnect();
  } catch (const plat::SilentError&) {
  }
}

void TqirIdHTTP::GetSSE(const std::string& AURL, const std::string& aCharset) {
  RunSSE("GET", AURL, nullptr, aCharset);
}

void TqirIdHTTP::PostSSE(const std::string& AURL, std::istream* aBody, const std::string& aCharset) {
  RunSSE("POST", AURL, aBody, aCharset);
}

// ---- asynchronous requests ------------------------------------------------------------

namespace {
// Takes over both streams and leaves Request null, so the item runs with the client's own request
// fields.
std::unique_ptr<TqirHTTPAsyncRequest> MakeItem(const char* aMethod, const std::string& AURL,
                                               std::unique_ptr<std::istream> aSource,
                                               std::unique_ptr<std::ostream> aResponse) {
  auto r = std::make_unique<TqirHTTPAsyncRequest>();
  r->ID = NewGuidText();
  r->Method = aMethod;
  r->URL = AURL;
  r->Source = std::move(aSource);
  r->Response = std::move(aResponse);
  return r;
}
}  // namespace

// A null AResponseContent is allowed; the body is then discarded.
void TqirIdHTTP::GetAsync(const std::string& AURL, std::unique_ptr<std::ostream> AResponseContent) {
  DoQueueAsyncRequest(MakeItem("GET", AURL, nullptr, std::move(AResponseContent)));
}
void TqirIdHTTP::OptionsAsync(const std::string& AURL, std::unique_ptr<std::ostream> AResponseContent) {
  DoQueueAsyncRequest(MakeItem("OPTIONS", AURL, nullptr, std::move(AResponseContent)));
}
void TqirIdHTTP::DeleteAsync(const std::string& AURL, std::unique_ptr<std::ostream> AResponseContent) {
  DoQueueAsyncRequest(MakeItem("DELETE", AURL, nullptr, std::move(AResponseContent)));
}
void TqirIdHTTP::PostAsync(const std::string& AURL, std::unique_ptr<std::istream> aSource,
                           std::unique_ptr<std::ostream> AResponseContent) {
  DoQueueAsyncRequest(MakeItem("POST", AURL, std::move(aSource), std::move(AResponseContent)));
}
void TqirIdHTTP::PutAsync(const std::string& AURL, std::unique_ptr<std::istream> aSource,
                          std::unique_ptr<std::ostream> AResponseContent) {
  DoQueueAsyncRequest(MakeItem("PUT", AURL, std::move(aSource), std::move(AResponseContent)));
}

// Returns at once. Once destruction has begun, the request is dropped without an event.
void TqirIdHTTP::DoQueueAsyncRequest(std::unique_ptr<TqirHTTPAsyncRequest> aRequest) {
  {
    std::lock_guard g(FQueueLock);
    if (FStopping) return;
    FQueue.push_back(std::move(aRequest));
    // Tested and started under the lock, so two callers queueing at the same time cannot start two
    // workers.
    if (!FWorker.joinable()) FWorker = std::thread([this] { DoAsyncExecute(); });
  }
  FQueueCV.notify_one();
}

// Counts the running request too: two waiting and one running give 3.
size_t TqirIdHTTP::AsyncPending() {
  std::lock_guard g(FQueueLock);
  return FQueue.size() + (FBusy ? 1 : 0);
}

void TqirIdHTTP::DoAsyncExecute() {
  // Linux limits a thread name to 15 characters and fails on a longer one.
  pthread_setname_np(pthread_self(), "TqirIdHTTP");
  for (;;) {
    std::unique_ptr<TqirHTTPAsyncRequest> item;
    {
      // The queue lock is held only to take an item.
      std::unique_lock lk(FQueueLock);
      // The condition is tested before sleeping and after each wake-up, so an item queued earlier
      // or a spurious wake-up does no harm.
      FQueueCV.wait(lk, [this] { return FStopping || !FQueue.empty(); });
      // Tested before an item is taken, so stopping wins over items still waiting.
      if (FStopping) return;
      item = std::move(FQueue.front());
      FQueue.pop_front();
      // Set in the same locked step as the removal, so AsyncPending never misses the item in
      // between.
      FBusy = true;
    }
    // An exception leaving the thread function would end the whole process, so whatever is thrown
    // is turned into an event and the loop goes on.
    try {
      DoAsyncRequest(*item);
    } catch (const std::exception& e) {
      DoAsyncException(e);
    } catch (...) {
      DoAsyncException(std::runtime_error("Unknown error in an asynchronous request"));
    }
    // Done before FBusy is cleared: once AsyncPending reports 0, the response streams have been
    // closed.
    item.reset();  // frees its streams
    // Released at the end of this pass, before the next one locks the same non-recursive mutex.
    std::lock_guard g(FQueueLock);
    FBusy = false;
  }
}

// Runs on the worker thread. An exception from the handler is swallowed, so it cannot end the
// worker.
void TqirIdHTTP::DoAsyncException(const std::exception& E) {
  try {
    if (OnAsyncException) OnAsyncException(*this, E);
  } catch (...) {
  }
}

void TqirIdHTTP::DoAsyncRequest(TqirHTTPAsyncRequest& aRequest) {
  // Held until OnAsyncResult returns, so a request from another thread cannot replace
  // last_response while the handler reads it.
  std::lock_guard g(FRequestLock);
  if (aRequest.Request) FHttp.request = *aRequest.Request;
  plat::HttpClient::BodySink sink;
  // Without a stream the body goes to a sink that discards it; with no sink at all, DoRequest
  // would collect it in memory.
  if (aRequest.Response)
    sink = StreamSink(*aRequest.Response);
  else
    sink = [](std::string_view) {};
  plat::HttpBody body;
  if (aRequest.Source) body = plat::HttpBody::from_stream(*aRequest.Source);
  const std::string& m = aRequest.Method;
  // These methods are sent without a body, even if the item has a Source.
  if (m == "GET" || m == "OPTIONS" || m == "DELETE") {
    DoRequest(m, aRequest.URL, {}, sink);
  } else if (m == "POST" || m == "PUT") {
    DoRequest(m, aRequest.URL, body, sink);
  } else {
    return;
  }
  // Reached only when DoRequest did not throw, so a status of 400 or more goes to OnAsyncException
  // instead. An exception from this handler ends up there too.
  if (OnAsyncResult) OnAsyncResult(*this, aRequest, FHttp.last_response());
}

}  // namespace qir
