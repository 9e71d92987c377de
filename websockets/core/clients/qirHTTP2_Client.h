// The HTTP/2 client component: one connection (TLS with ALPN "h2", or
// plain h2c with TLS off) to one host and port, requests sent as streams.
// Synchronous calls wait for their own stream; asynchronous calls go through
// a request queue served by a request thread, and their answers come back
// through the component's events.
//
//   qir::TqirHTTP2CLient_Base c;
//   c.TLSOptions.RootCertFile = "ca.pem";
//   c.TLSOptions.VerifyCertificate = true;
//   std::string page = c.Get("https://example.org/");      // throws on failure
//   c.OnHTTP2Response = [](auto&, auto&, const auto& req, const auto& resp) { ... };
//   c.GetAsync("https://example.org/a");
//
// Threads. Frames are read on the TCP client's reading thread, which also
// raises the events (per NotifyEvents); writes go out on the calling thread
// under the connection's output lock. Any number of synchronous calls may run
// at once on one component, each waiting for its own stream.
#pragma once

#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "websockets/core/base/qirBase_Output.h"
#include "websockets/core/http2/qirHTTP2_Classes.h"
#include "websockets/core/protocol/qirHTTP2_Frame.h"
#include "websockets/core/protocol/qirHTTP2_Types.h"
#include "websockets/core/websocket/qirHTTP_Classes.h"
#include "websockets/core/clients/qirTCP_Client.h"

namespace qir {

class TqirHTTP2CLient_Base;
class TqirHTTP2ConnectionClient;
using TqirHTTP2ConnectionClientPtr = std::shared_ptr<TqirHTTP2ConnectionClient>;

// A synchronous call that got no complete answer: time-out, lost
// connection, reset stream, too many redirects, a body that would not
// inflate.
class TqirHTTP2ClientException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TqirWSHTTP2Client_Options {
 public:
  Th2FragmentedData FragmentedData = Th2FragmentedData::h2fdOnlyBuffer;
  void Assign(const TqirWSHTTP2Client_Options& o) { *this = o; }
};

// Where bearer tokens come from (not owned) and how long to wait for one.
class TqirHTTP2_Authentication_Token {
 public:
  TqirHTTPComponentClientAuthToken_Base* JWT = nullptr;
  TqirHTTPComponentClientAuthToken_Base* OAuth = nullptr;
  int32_t ReadTimeout = 60000;
};
class TqirHTTP2_Authentication_Options {
 public:
  TqirHTTP2_Authentication_Token Token;
  void Assign(const TqirHTTP2_Authentication_Options& o) { *this = o; }
};

// One asynchronous request: queued, then sent and pending until answered.
// The same object stays the request's one pending entry across reconnects.
// A new request ID: 32 hexadecimal digits, a random per-process prefix and
// a counter (unique in the process without a random draw per request).
std::string NewHTTP2RequestID();
// The same into aID (its room reused).
void NewHTTP2RequestID(std::string& aID);

class TqirHTTP2_Request {
 public:
  std::string ID = NewHTTP2RequestID();
  Th2Methods Method = Th2Methods::h2meGet;
  int NumReq = 0;  // re-sends after reconnects
  TqirHTTP2Request Request;
  bool HasSource = false;
  std::string Source;  // the body
  std::string URL;
  std::string Path;          // of URL
  int Redirects = 0;         // redirects followed so far
  bool Pending = false;      // in the pending list (under the queue's lock)
  bool AuthRetried = false;  // the 401 answer was retried once
  bool Refused = false;      // above a GOAWAY's last stream: never processed
  bool Spare = false;        // in the component's spare list (under its queue lock)
  // A spare item made ready for another request: a new ID and every state
  // above back to its start; the caller sets the request's own fields.
  void Recycle();
};
using TqirHTTP2_RequestPtr = std::shared_ptr<TqirHTTP2_Request>;

// ---- event data ----

class TqirHTTP2RequestProperty {
 public:
  Th2Methods Method = Th2Methods::h2meGet;
  TqirHTTP2Request Request;
  std::string URL;
  std::string ID;  // the queued request's ID; empty for a pushed stream
};

class TqirHTTP2ResponseProperty {
 public:
  std::vector<std::string> Headers;      // "name=value"
  std::string Data;                      // the body, inflated per content-encoding
  std::vector<std::string> PushPromise;  // the promised request of a pushed stream
  uint32_t StreamIdentifier = 0;
  const std::string& DataString() const { return Data; }
  const std::string& DataUTF8() const { return Data; }
  std::string Charset() const;
  int Status() const;
  std::string HeaderValue(std::string_view aName) const;
};

class TqirHTTP2ResponseFragmentProperty {
 public:
  std::string Bytes;
  uint32_t StreamIdentifier = 0;
  const std::string& DataString() const { return Bytes; }
};

using TqirHTTP2ClientEvent = std::function<void(TqirHTTP2CLient_Base& Sender, TqirHTTP2ConnectionClient& Connection)>;
using TqirHTTP2ClientExceptionEvent =
    std::function<void(TqirHTTP2CLient_Base& Sender, TqirHTTP2ConnectionClient* Connection, const std::exception& E)>;
using TqirHTTP2ClientResponseEvent =
    std::function<void(TqirHTTP2CLient_Base& Sender, TqirHTTP2ConnectionClient& Connection,
                       const TqirHTTP2RequestProperty& Request, const TqirHTTP2ResponseProperty& Response)>;
using TqirHTTP2ClientFragmentEvent =
    std::function<void(TqirHTTP2CLient_Base& Sender, TqirHTTP2ConnectionClient& Connection,
                       const TqirHTTP2RequestProperty& Request, const TqirHTTP2ResponseFragmentProperty& Fragment)>;
using TqirHTTP2ClientGoAwayEvent = std::function<void(
    TqirHTTP2CLient_Base& Sender, TqirHTTP2ConnectionClient& Connection, const TqirHTTP2GoAwayProperty& GoAway)>;
using TqirHTTP2ClientPushPromiseEvent =
    std::function<void(TqirHTTP2CLient_Base& Sender, TqirHTTP2ConnectionClient& Connection,
                       const TqirHTTP2_Frame_PushPromise& PushPromise, bool& Cancel)>;
using TqirHTTP2ClientRSTStreamEvent = std::function<void(
    TqirHTTP2CLient_Base& Sender, TqirHTTP2ConnectionClient& Connection, const TqirHTTP2RSTStreamProperty& RSTStream)>;
using TqirHTTP2ClientPendingRequestsEvent = std::function<void(
    TqirHTTP2CLient_Base& Sender, TqirHTTP2ConnectionClient& Connection, bool& aReconnect, bool& aClear)>;
using TqirHTTP2ClientAuthorizationEvent = std::function<void(
    TqirHTTP2CLient_Base& Sender, TqirHTTP2ConnectionClient& Connection, const std::string& AuthType,
    const std::string& AuthData, std::string& UserName, std::string& Password, std::string& Token, bool& Handled)>;
using TqirHTTP2ClientBeforeRequestEvent = std::function<void(
    TqirHTTP2CLient_Base& Sender, TqirHTTP2ConnectionClient& Connection, std::vector<std::string>& Headers)>;

// What one stream of ours carries: the request as sent (for redirects and
// the 401 retry) and who waits for the answer.
struct TqirHTTP2_StreamContext {
  struct Waiter {
    std::mutex Mu;
    std::condition_variable CV;
    bool Done = false;
    std::string Error;  // set when the stream failed
    TqirHTTP2Response Response;
    uint32_t StreamIdentifier = 0;
  };
  TqirHTTP2_RequestPtr Item;  // asynchronous request, or none
  std::shared_ptr<Waiter> Wait;
  Th2Methods Method = Th2Methods::h2meGet;
  std::string URL;  // of a synchronous call; a queued one keeps its own
  std::string Path;
  std::optional<TqirHTTP2Request> Request;  // of a synchronous call; likewise
  TqirHTTP2Request& Req() { return Item ? Item->Request : *Request; }
  const std::string& Url() const { return Item ? Item->URL : URL; }
  bool HasBody = false;
  std::string Body;  // of a synchronous call; likewise
  const std::string& BodyText() const { return Item ? Item->Source : Body; }
  int Redirects = 0;
};
using TqirHTTP2_StreamContextPtr = std::shared_ptr<TqirHTTP2_StreamContext>;

// The contexts of a connection's open streams by stream identifier. Ours
// are opened in rising order and mostly answered in it, so they sit in a
// sorted deque: added at the back, looked up by binary search, taken from
// near the front without a node allocated per stream.
class TqirHTTP2_StreamContexts {
 public:
  using Entry = std::pair<uint32_t, TqirHTTP2_StreamContextPtr>;
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto erase(std::deque<Entry>::iterator it) { return items_.erase(it); }
  void Put(uint32_t aId, TqirHTTP2_StreamContextPtr aContext) {
    if (items_.empty() || items_.back().first < aId) return items_.emplace_back(aId, std::move(aContext)), void();
    auto it = LowerBound(aId);
    if (it != items_.end() && it->first == aId)
      it->second = std::move(aContext);
    else
      items_.emplace(it, aId, std::move(aContext));
  }
  TqirHTTP2_StreamContextPtr Find(uint32_t aId) {
    auto it = LowerBound(aId);
    return it != items_.end() && it->first == aId ? it->second : nullptr;
  }
  TqirHTTP2_StreamContextPtr Take(uint32_t aId) {
    auto it = LowerBound(aId);
    if (it == items_.end() || it->first != aId) return nullptr;
    auto c = std::move(it->second);
    items_.erase(it);
    return c;
  }

 private:
  std::deque<Entry>::iterator LowerBound(uint32_t aId) {
    return std::lower_bound(items_.begin(), items_.end(), aId,
                            [](const Entry& e, uint32_t id) { return e.first < id; });
  }
  std::deque<Entry> items_;
};

// Connection-specific fields that never go out on HTTP/2 ("te" only with
// a value other than "trailers"); "host" is carried by ":authority".
bool IsHTTP2ClientExcludedField(std::string_view aLowerName, std::string_view aValue);

// The ":authority" of a connection: the host (an IPv6 literal in brackets)
// and ":port" unless the port is the scheme's default (443 with TLS, 80
// without).
std::string HTTP2Authority(const std::string& aHost, int aPort, bool aTLS);

// The header list of one request, in the order the client sends it: the
// four pseudo fields, content-length, the request's fields, authorization,
// cookie and the custom lines; every name lower-case, connection-specific
// fields left out. aAuthority is host[:port].
TqirHTTP2_HeaderList BuildHTTP2RequestHeaders(Th2Methods aMethod, const std::string& aScheme, const std::string& aPath,
                                              const std::string& aAuthority, const TqirHTTP2Request* aRequest,
                                              const std::string* aBody);

// The same into aList, over the fields it holds (their strings are reused).
void FillHTTP2RequestHeaders(TqirHTTP2_HeaderList& aList, Th2Methods aMethod, std::string_view aScheme,
                             std::string_view aPath, std::string_view aAuthority, const TqirHTTP2Request* aRequest,
                             const std::string* aBody);

// Inflates a "gzip" or "deflate" body into aOut; false (with the reason in
// aError) when it is corrupt or would exceed aLimit bytes. Other codings are
// copied.
bool InflateHTTP2Body(std::string_view aCoding, std::string_view aBody, uint64_t aLimit, std::string& aOut,
                      std::string* aError = nullptr);

// Output a client connection gathers beyond which a writer waits for the socket.
inline constexpr size_t kqirHTTP2ClientMaxQueuedOutput = 1024 * 1024;

// The HTTP/2 session over one TCP connection of the client.
class TqirHTTP2ConnectionClient : public TqirTCPConnectionClient {
 public:
  explicit TqirHTTP2ConnectionClient(TqirHTTP2CLient_Base* aOwner);
  ~TqirHTTP2ConnectionClient() override;

  const std::string& Host() const { return FHost; }
  bool TLS() const { return FTLS; }
  std::atomic<bool> FSettingsReceived{false};
  std::atomic<bool> FSettingsSent{false};

  TqirHTTP2_Frame& FrameRead() { return *FFrameRead; }
  TqirHTTP2_Frame& FrameWrite() { return *FFrameWrite; }

  // Sends HEADERS (and DATA with a body) for the request; registers the
  // context for the new stream. Returns the stream identifier; 0 when the
  // connection takes no new streams (GOAWAY, dropped, or at the server's
  // concurrency limit). aFlush false leaves
  // the frames gathered for the caller's Flush.
  uint32_t SendRequest(const TqirHTTP2_StreamContextPtr& aContext, bool aFlush = true);
  // RST_STREAM on the stream; its context is forgotten.
  void CancelStream(uint32_t aStreamIdentifier, Th2ErrorCodes aError);
  void Ping();
  // GOAWAY with that code and debug text, then the socket closes.
  void Close(uint32_t aCode, const std::string& aDescription);
  // Writes the gathered frames (one writer at a time; see the .cpp).
  void Flush();
  // Streams of ours waiting for an answer.
  size_t OpenRequests();
  // Taking new streams: not going away, and below the peer's concurrency.
  bool CanOpenStream();
  // How many more streams the server's concurrency allows.
  size_t StreamRoom();
  bool GoingAway() const { return goingAway_.load(); }
  // Steady-clock ms of the last bytes received.
  int64_t LastReceivedMs() const { return lastRecv_.load(); }

 private:
  friend class TqirHTTP2CLient_Base;
  struct ReadEvent;

  void Start(const TqirHTTP2Settings& aSettings, Th2FragmentedData aFragmented, uint64_t aMaxBody);
  void OnBytes(std::string_view aBytes);
  // aSend: after a read step, the reading thread sends what the events queued.
  void ProcessEvents(std::vector<ReadEvent>& aEvents, bool aSend);
  void HandleProtocolError(const TqirHTTP2Exception& E, std::vector<ReadEvent>& aEvents);
  TqirHTTP2_StreamContextPtr TakeContext(uint32_t aStreamIdentifier);
  std::vector<std::pair<uint32_t, TqirHTTP2_StreamContextPtr>> TakeAllContexts();
  void WriteOut(std::string_view aBytes);

  TqirHTTP2CLient_Base* owner_;
  std::string FHost;  // authority sent in every request
  bool FTLS = false;
  std::unique_ptr<TqirHTTP2_Frame> FFrameRead;
  std::unique_ptr<TqirHTTP2_Frame> FFrameWrite;
  std::vector<ReadEvent>* collect_ = nullptr;  // reading thread, during a read step

  std::mutex ctxMu_;
  TqirHTTP2_StreamContexts contexts_;
  std::atomic<bool> goingAway_{false};
  std::atomic<bool> goAwaySent_{false};
  std::atomic<bool> closing_{false};  // Close ran: nothing more is read
  std::atomic<uint32_t> goAwayLastStream_{0};
  std::atomic<int64_t> lastRecv_{0};
  std::chrono::steady_clock::time_point goAwayDeadline_{};

  TqirGatheredOutput out_{kqirHTTP2ClientMaxQueuedOutput};

  // The data of the response events raised on the reading thread, reused
  // from one answer to the next; busy while an event has them.
  TqirHTTP2RequestProperty eventReq_;
  TqirHTTP2ResponseProperty eventResp_;
  bool eventBusy_ = false;
  std::vector<TqirHTTP2_RequestPtr> sendBatch_;  // reading thread's batch, reused
};

class TqirHTTP2CLient_Base : public TqirTCPCLient_Common {
 public:
  TqirHTTP2CLient_Base();
  ~TqirHTTP2CLient_Base() override;

  using TqirTCPCLient_Common::Connect;
  using TqirTCPCLient_Common::Disconnect;

  // ---- settings ----
  int RequestMaxRetries = 3;  // re-sends of an unanswered request after reconnects
  TqirHTTP2_Authentication_Options Authentication;
  TqirHTTP2Request Request;    // fields of the next requests
  TqirHTTP2Settings Settings;  // our SETTINGS
  TqirWSHTTP2Client_Options HTTP2Options;
  int32_t ResponseTimeout = 10000;         // ms a synchronous call waits
  int MaxRedirects = 10;                   // 302 answers followed per request
  uint64_t MaxInflatedSize = 64ull << 20;  // largest inflated body

  void SetAuthentication(const TqirHTTP2_Authentication_Options& v) { Authentication.Assign(v); }
  void SetHTTP2Options(const TqirWSHTTP2Client_Options& v) { HTTP2Options.Assign(v); }
  void SetRequest(const TqirHTTP2Request& v) { Request.Assign(v); }
  void SetSettings(const TqirHTTP2Settings& v) { Settings.Assign(v); }

  TqirHTTP2ConnectionClientPtr HTTP2Connection() const;
  // The last answer a synchronous call received.
  TqirHTTP2Response Response() const;

  // ---- events ----
  TqirHTTP2ClientEvent OnHTTP2Connect;
  TqirHTTP2ClientEvent OnHTTP2Disconnect;
  TqirHTTP2ClientExceptionEvent OnHTTP2Exception;
  TqirHTTP2ClientResponseEvent OnHTTP2Response;
  TqirHTTP2ClientFragmentEvent OnHTTP2ResponseFragment;
  TqirHTTP2ClientGoAwayEvent OnHTTP2GoAway;
  TqirHTTP2ClientPushPromiseEvent OnHTTP2PushPromise;
  TqirHTTP2ClientRSTStreamEvent OnHTTP2RSTStream;
  TqirHTTP2ClientPendingRequestsEvent OnHTTP2PendingRequests;
  TqirHTTP2ClientAuthorizationEvent OnHTTP2Authorization;
  TqirHTTP2ClientBeforeRequestEvent OnHTTP2BeforeRequest;

  // ---- synchronous requests: the answer's body; TqirHTTP2ClientException
  // when no complete answer came, "Cannot connect to server." when there is
  // no connection ----
  TqirHTTP2Response Send(Th2Methods aMethod, const std::string& aURL, const std::string* aBody = nullptr);
  std::string Get(const std::string& aURL);
  void Get(const std::string& aURL, std::ostream& aResponseContent);
  std::string Delete(const std::string& aURL);
  std::string Options(const std::string& aURL);
  std::string Trace(const std::string& aURL);
  std::string Connect(const std::string& aURL);
  std::string Post(const std::string& aURL, const std::string& aSource);
  void Post(const std::string& aURL, std::istream& aSource, std::ostream& aResponseContent);
  std::string Put(const std::string& aURL, const std::string& aSource);
  void Put(const std::string& aURL, std::istream& aSource, std::ostream& aResponseContent);
  std::string Patch(const std::string& aURL, const std::string& aSource);
  void Patch(const std::string& aURL, std::istream& aSource, std::ostream& aResponseContent);

  // ---- asynchronous requests: queued; answers through the events ----
  // Returns the request's ID.
  std::string DoRequestAsync(Th2Methods aMethod, const std::string& aURL, const std::string* aBody = nullptr);
  std::string GetAsync(const std::string& aURL) { return DoRequestAsync(Th2Methods::h2meGet, aURL); }
  std::string DeleteAsync(const std::string& aURL) { return DoRequestAsync(Th2Methods::h2meDelete, aURL); }
  std::string OptionsAsync(const std::string& aURL) { return DoRequestAsync(Th2Methods::h2meOptions, aURL); }
  std::string TraceAsync(const std::string& aURL) { return DoRequestAsync(Th2Methods::h2meTrace, aURL); }
  std::string ConnectAsync(const std::string& aURL) { return DoRequestAsync(Th2Methods::h2meConnect, aURL); }
  std::string PostAsync(const std::string& aURL, const std::string& aSource) {
    return DoRequestAsync(Th2Methods::h2mePost, aURL, &aSource);
  }
  std::string PutAsync(const std::string& aURL, const std::string& aSource) {
    return DoRequestAsync(Th2Methods::h2mePut, aURL, &aSource);
  }
  std::string PatchAsync(const std::string& aURL, const std::string& aSource) {
    return DoRequestAsync(Th2Methods::h2mePatch, aURL, &aSource);
  }
  std::string Head(const std::string& aURL) { return DoRequestAsync(Th2Methods::h2meHead, aURL); }

  void Ping();
  // GOAWAY with that code and description, then the disconnect.
  void Close(uint32_t aCode, const std::string& aDescription);

  // Requests waiting to be sent, and sent but unanswered.
  size_t QueuedRequests();
  size_t PendingRequests();

 protected:
  // ---- TCP client hooks ----
  TqirTCPConnectionClientPtr CreateTCPConnection(const std::shared_ptr<plat::Connection>& aConnection) override;
  void DoConnected(const TqirTCPConnectionClientPtr& c) override;
  void DoDisconnected(const TqirTCPConnectionClientPtr& c) override;
  void DoEventException(const TqirTCPConnectionPtr& c, const std::string& text, std::exception_ptr e) override;
  void OnHeartBeatEvent() override;
  void DoAfterCommand(TqirTCPCommands aCommand) override;
  void DoProcessCommands() override;

  // ---- queue and tokens ----
  virtual void DoRequeuePendingRequests();
  virtual void DoTokenStep(TqirHTTP2Request& aRequest);
  virtual void DoAuthToken(const std::string& aTokenType, const std::string& aToken);
  virtual void DoAuthTokenError(const std::string& aError, const std::string& aErrorDescription);
  virtual void DoSetToken(const std::string& aToken, const std::string& aTokenType, int64_t aExpiresAtMs);
  // Sends one request on the connection (request thread or caller).
  virtual uint32_t DoRequestConnection(const TqirHTTP2_StreamContextPtr& aContext, bool aFlush = true);

  // ---- from the connection (reading thread) ----
  virtual void DoStreamResponse(TqirHTTP2ConnectionClient& c, uint32_t aStreamIdentifier,
                                const TqirHTTP2_StreamContextPtr& aContext, TqirHTTP2_HeaderList aHeaders,
                                std::string aBody, const TqirHTTP2_HeaderList* aPromised);
  virtual void DoStreamFailed(TqirHTTP2ConnectionClient& c, const TqirHTTP2_StreamContextPtr& aContext,
                              const std::string& aError);

  // Raises an event per NotifyEvents (aWait: the caller needs its answer).
  void Notify(bool aWait, std::function<void()> aEvent);
  // Reports an error through OnHTTP2Exception without dropping the connection.
  void ReportError(TqirHTTP2ConnectionClient* c, const std::string& aText);

  TqirClientAuthToken FAuthToken;
  // Stops its events, its request thread and its connection's reading (again
  // harmless): a subclass does so first in its destructor, as those threads
  // call its overrides.
  void StopClient();

 private:
  friend class TqirHTTP2ConnectionClient;
  void PrepareConnection(const std::string& aHost, int aPort, bool aSync);
  // TLS := the URL's scheme ("http" or "https"; others leave it).
  void UseSchemeTLS(const std::string& aScheme);
  void StartRequestThread();
  void StopRequestThread();
  void RequestThread();
  void WakeRequestThread();
  // Under queueMu_: moves the queued requests the connection has room for
  // into aBatch (and the pending list); returns how many.
  size_t TakeBatch(TqirHTTP2ConnectionClient& c, std::vector<TqirHTTP2_RequestPtr>& aBatch);
  // Sends them, gathered for one write; unsent ones go back to the queue.
  void SendBatch(TqirHTTP2ConnectionClient& c, std::vector<TqirHTTP2_RequestPtr>& aBatch);
  // After a read step: the reading thread sends what its events queued
  // itself, unless something on the way may wait (then the request thread
  // does).
  bool CanSendOnReadingThread() const;
  void SendQueuedOnReadingThread(TqirHTTP2ConnectionClient& c);
  // True when the handler cancelled the pushed stream.
  bool OnPushPromise(TqirHTTP2ConnectionClient& c, const TqirHTTP2_Frame_PushPromise& f);
  void OnGoAway(TqirHTTP2ConnectionClient& c, const TqirHTTP2_Frame_GoAway& f);
  void OnRSTStream(TqirHTTP2ConnectionClient& c, uint32_t aStream, uint32_t aCode);
  void OnFragment(TqirHTTP2ConnectionClient& c, const TqirHTTP2_StreamContextPtr& aContext, uint32_t aStream,
                  std::string aBytes);
  void Answered(const TqirHTTP2_RequestPtr& aItem);
  void Authorization(TqirHTTP2ConnectionClient& c, const TqirHTTP2_StreamContextPtr& aContext,
                     const TqirHTTP2ResponseProperty& aResponse);
  void RequeueRefused(std::vector<TqirHTTP2_RequestPtr> aItems);
  TqirHTTP2RequestProperty RequestPropertyOf(const TqirHTTP2_StreamContextPtr& aContext) const;
  void FillRequestProperty(const TqirHTTP2_StreamContextPtr& aContext, TqirHTTP2RequestProperty& aProperty) const;
  std::string SchemeOf() const { return TLS ? "https" : "http"; }
  std::string AuthorityOf(const std::string& aHost, int aPort) const;

  // SplitURL through a one-entry cache.
  bool SplitURLCached(const std::string& aURL, std::string& aScheme, std::string& aHost, int& aPort,
                      std::string& aPath);

  std::mutex urlMu_;
  struct {
    bool Valid = false;
    std::string URL, Scheme, Host, Path;
    int Port = 443;
  } urlCache_;

  mutable std::mutex connMu_;
  TqirHTTP2ConnectionClientPtr connection_;
  std::mutex prepareMu_;

  // Queue (to send) and pending (sent, unanswered) under queueMu_.
  std::mutex queueMu_;
  // Answered requests and finished streams' contexts kept for the next
  // requests, taken once nothing else holds them: their records and strings
  // are not made anew for each request. Requests under queueMu_.
  std::vector<TqirHTTP2_RequestPtr> spareItems_;
  std::mutex spareMu_;
  std::vector<TqirHTTP2_StreamContextPtr> spareContexts_;
  // A context of an asynchronous request: a spare one or a new one.
  TqirHTTP2_StreamContextPtr NewStreamContext();
  // After its answer: kept when nothing else holds it.
  void KeepStreamContext(TqirHTTP2_StreamContextPtr aContext);
  std::condition_variable queueCv_;
  std::deque<TqirHTTP2_RequestPtr> FRequests;
  std::deque<TqirHTTP2_RequestPtr> FRequestsPending;  // mostly answered oldest first
  bool queueEnabled_ = false;
  bool stopThread_ = false;
  bool threadWaiting_ = false;  // the request thread sleeps: a new request wakes it
  bool sending_ = false;        // a thread is sending a batch taken from the queue
  std::mutex threadMu_;
  std::thread FThreadRequests;
  std::atomic<bool> threadRunning_{false};  // FThreadRequests runs (set under threadMu_)

  mutable std::mutex responseMu_;
  TqirHTTP2Response lastResponse_;
};

// The HTTP/2 client with token events, used by the metadata download.
class TqirHTTPClient : public TqirHTTP2CLient_Base {
 public:
  ~TqirHTTPClient() override { StopClient(); }
  std::function<void(TqirHTTPClient& Sender, const std::string& TokenType, const std::string& Token)> OnAuthToken;
  std::function<void(TqirHTTPClient& Sender, const std::string& Error, const std::string& ErrorDescription)>
      OnAuthTokenError;
  // Asks the attached OAuth2 component for a token again; false without one.
  bool RefreshToken(const std::string& aToken);

 protected:
  void DoAuthToken(const std::string& aTokenType, const std::string& aToken) override;
  void DoAuthTokenError(const std::string& aError, const std::string& aErrorDescription) override;
};

}  // namespace qir
