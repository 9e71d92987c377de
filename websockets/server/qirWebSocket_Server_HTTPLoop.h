// The read loop of the WebSocket+HTTP server: one pass per call on the
// connection's thread. Until a connection is taken over (upgraded, HTTP/2,
// event stream, raw protocol) each pass looks at the bytes that arrived,
// gathers the request head and lets the first matching case decide:
//
//   1 WebSocket upgrade (authenticated)     7 HTTP/2 connection preface
//   2 session request                       8 built-in file
//   3 XHR post     4 protocol post          9 Flash policy request
//   5 OAuth2 server  6 OAuth2 provider     10 event stream
//  11 HTTP/1.x: the HTTP engine serves the connection (execute_http)
//  12 anything else: OnUnknownProtocol; when it does not take the
//     connection, a status (RefusedRequestStatus) answers before the close
//
// The classification is a pure function (ClassifyHTTPServerRequest). The
// loop reaches the server and its connection objects through virtual hooks;
// hooks of features that come later answer "not handled", so the request
// goes on to the next case unchanged.
//
// Gathering never waits once the head is complete; a connection that sends
// nothing is closed after FirstRequestTimeOut.
//
// On a connection the engine scheduler drives, a pass is a step and never
// waits: a head (or the body a fallback case reads with it) that is not
// complete stays in the buffer for the next step, its time-outs are wake
// times (Connection::set_wake_at), and the HTTP engine serves an HTTP/1.x
// connection one step at a time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/TcpServer.h"
#include "websockets/core/protocol/qirWebSocket_Helpers.h"
#include "websockets/server/qirWebSocket_Server_Handshake.h"
#include "websockets/core/protocol/qirWebSocket_Types.h"

namespace qir {

enum class THTTPServerCase : uint8_t {
  hscUpgrade = 1,
  hscSessionRequest,
  hscXHR,
  hscProtocol,
  hscOAuth2,
  hscOAuth2Provider,
  hscHTTP2Preface,
  hscBuiltInFiles,
  hscPolicy,
  hscEventStream,
  hscHTTP1,
  hscUnknown
};

struct THTTPServerClassifyOptions {
  bool SSL = false;
  bool AuthenticationEnabled = false;
  bool SessionEnabled = false;  // Authentication.Session.Enabled
  bool OAuth2 = false;          // an OAuth2 authorization server is referenced
  bool OAuth2Provider = false;  // an OAuth2 provider is referenced
  bool HTTP2Enabled = false;
};

// The first case, from `from` on, whose test matches the request. headers:
// the gathered text as lines; text: the gathered bytes. Case 8 matches every
// GET request (the built-in files decide), so callers go on from the next
// case when a tentative case (5, 6, 7, 8) did not answer. Built from the
// request helpers; the read loop asks the view form below, which answers
// the same.
THTTPServerCase ClassifyHTTPServerRequest(const THeaderLines& headers, std::string_view text,
                                          const THTTPServerClassifyOptions& options,
                                          THTTPServerCase from = THTTPServerCase::hscUpgrade);

// The lines of a gathered text: split at LF (a CR before it dropped) and at
// NUL, which ends the text (the policy request ends with one).
THeaderLines HeaderLinesOfText(std::string_view text);

// The same lines as views into the text (which must outlive them); the
// usual few are kept without an allocation.
class THeadLineViews {
 public:
  explicit THeadLineViews(std::string_view text) { Reset(text); }
  void Reset(std::string_view text);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::string_view operator[](size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
  // The text up to a NUL: what the lines were split from.
  std::string_view text() const { return text_; }
  // As HeaderLinesOfText(text()) gives them.
  THeaderLines Lines() const;
  // What the classification asks of every request, found once: the first
  // line names HTTP/1.x; the first line when it is a GET line; some line
  // holds "Upgrade: websocket"; some line holds "text/event-stream" (all
  // ignoring case).
  bool HTTP1() const { return http1_; }
  std::string_view GetLine() const { return get_; }
  bool HasUpgrade() const { return upgrade_; }
  bool HasEventStream() const { return eventStream_; }

 private:
  static constexpr size_t kInline = 24;
  std::string_view text_;
  std::string_view get_;
  bool http1_ = false, upgrade_ = false, eventStream_ = false;
  std::array<std::string_view, kInline> inline_{};
  std::vector<std::string_view> more_;
  size_t count_ = 0;
};

// ClassifyHTTPServerRequest on line views: the same answers, without
// copying the lines.
THTTPServerCase ClassifyHTTPServerRequest(const THeadLineViews& lines, std::string_view text,
                                          const THTTPServerClassifyOptions& options,
                                          THTTPServerCase from = THTTPServerCase::hscUpgrade);

// Bytes of the request head at the start of text (through its empty line),
// or 0 while it is incomplete. An HTTP/2 preface counts as a whole head at
// 24 bytes, a policy request at its NUL.
size_t HeaderBlockSize(std::string_view text);

// The status that answers a first request no case took: 414 when its
// first line runs past maxRequestLine, 505 for a request line of another
// HTTP version ("METHOD target HTTP/d.d"), else 400.
int RefusedRequestStatus(std::string_view text, size_t maxRequestLine);

// Per-connection state of the loop.
struct TqirWSHTTPReadCounters {
  int32_t FReadCount = 0;
  int32_t FReadStartSSLCount = 0;
  bool started = false;
  std::chrono::steady_clock::time_point firstPass{};
  // Engine-driven connections: when the first bytes of the request came,
  // and whether the HTTP engine serves the connection from step to step.
  std::chrono::steady_clock::time_point headBegun{};
  bool http = false;
};

class TqirWSHTTPReadLoop {
 public:
  virtual ~TqirWSHTTPReadLoop() = default;

  // One pass of the loop (the inner server's execute hook).
  void DoHTTPServerPass(plat::ServerContext& AContext);

 protected:
  struct TLoopSettings {
    int32_t ReadTimeOut = 10;  // ms, at least 1
    int64_t MaxReadBufferSize = 1024000;
    // Largest declared body a fallback post may bring with its head; on the
    // engine it is gathered before the post is served.
    int64_t MaxBodySize = 16 * 1024 * 1024;
    // Idle passes of a waiting connection before it is closed; <= 0: no
    // limit by count.
    int32_t ReadEmptySource = 0;
    // Passes a TLS connection may hold a lone byte before it is dropped.
    int32_t ReadStartSSL = 10;
    // Milliseconds a connection may wait without sending its first byte;
    // <= 0: no limit.
    int32_t FirstRequestTimeOut = 30000;
    // Milliseconds a begun head may take in all before it is classified.
    int32_t BegunHeadTimeOut = kBegunHeadTimeOutMs;
    THTTPServerClassifyOptions Classify;
  };
  enum class TLoopConnection { None, Disconnected, Waiting, Enabled };

  virtual TLoopSettings LoopSettings() = 0;
  virtual bool LoopDestroying() { return false; }
  virtual TLoopConnection LoopConnectionState(plat::ServerContext& AContext) = 0;
  virtual TqirWSHTTPReadCounters& LoopCounters(plat::ServerContext& AContext) = 0;
  // Milliseconds a pass waits for data on an empty buffer (-1: until data
  // or a disconnect). Default: the read time-out.
  virtual int LoopIdleWait(plat::ServerContext& /*AContext*/, TLoopConnection /*aState*/, const TLoopSettings& s) {
    return s.ReadTimeOut > 0 ? s.ReadTimeOut : 1;
  }
  virtual void LoopSetTransport(plat::ServerContext& /*AContext*/, TwsTransport /*aTransport*/) {}
  // The connection's request header list.
  virtual void LoopSetHeaders(plat::ServerContext& /*AContext*/, THeaderLines /*aHeaders*/) {}
  // The same from the gathered text, which is gone after the call; by
  // default split into lines at once.
  virtual void LoopSetHeadText(plat::ServerContext& AContext, std::string_view aText) {
    LoopSetHeaders(AContext, HeaderLinesOfText(aText));
  }
  // Send-queue flush and the per-connection ping, every pass.
  virtual void LoopFlushAndPing(plat::ServerContext& /*AContext*/) {}
  // Reads what the buffer holds on an enabled connection; on a connection
  // that is not enabled yet: the WebSocket handshake.
  virtual void LoopReadData(plat::ServerContext& AContext) = 0;
  // A connection marked disconnected whose close frame awaits the peer's
  // answer: reads on; true while the socket stays open for it.
  virtual bool LoopAwaitCloseAnswer(plat::ServerContext& /*AContext*/) { return false; }
  // An idle waiting connection: detach it, close the socket, free it.
  virtual void LoopCloseIdle(plat::ServerContext& AContext) = 0;
  virtual void LoopDisconnectAndFree(plat::ServerContext& AContext) = 0;
  // An error of a pass: OnError, then the connection is dropped.
  virtual void LoopError(plat::ServerContext& AContext, const std::string& aMessage) = 0;

  // Case hooks.
  // The upgrade authentication; false: refused with close code 1000 and
  // without AllowNonAuth ("Authentication Denied").
  virtual bool LoopUpgradeAllowed(plat::ServerContext& /*AContext*/, const THeaderLines& /*aHeaders*/) { return true; }
  virtual void LoopSessionRequest(plat::ServerContext& /*AContext*/, const THeaderLines& /*aHeaders*/) {}
  virtual void LoopXHRRequest(plat::ServerContext& /*AContext*/, const THeaderLines& /*aHeaders*/) {}
  virtual void LoopProtocolRequest(plat::ServerContext& /*AContext*/, const THeaderLines& /*aHeaders*/) {}
  virtual bool LoopOAuth2ProcessHTTP(plat::ServerContext& /*AContext*/, const THeaderLines& /*aHeaders*/) {
    return false;
  }
  virtual bool LoopOAuth2ProviderProcessHTTP(plat::ServerContext& /*AContext*/, const THeaderLines& /*aHeaders*/) {
    return false;
  }
  // True when the connection now speaks HTTP/2.
  virtual bool LoopStartHTTP2(plat::ServerContext& /*AContext*/) { return false; }
  virtual bool LoopBuiltInFiles(plat::ServerContext& /*AContext*/, const std::string& /*aGetLine*/) { return false; }
  // False when LoopBuiltInFiles would surely not answer this request line
  // (and would do nothing else): the case is then passed over at once.
  virtual bool LoopMayBeBuiltIn(std::string_view /*aGetLine*/) { return true; }
  // True when the policy text was written (the connection stays open).
  virtual bool LoopFlashPolicy(plat::ServerContext& /*AContext*/) { return false; }
  // True when the event stream was opened (the connection is then enabled).
  virtual bool LoopEventStream(plat::ServerContext& /*AContext*/, const THeaderLines& /*aHeaders*/) { return false; }
  // Serves the connection's HTTP/1.x requests until keep-alive ends.
  virtual void LoopExecuteHTTP(plat::ServerContext& AContext) = 0;
  // OnUnknownProtocol; when accepted the hook enables the connection and
  // reads its data, and answers true.
  virtual bool LoopUnknownProtocol(plat::ServerContext& /*AContext*/) { return false; }

 private:
  void Classify(plat::ServerContext& AContext, const TLoopSettings& s);
  // Engine-driven: whether the request is gathered enough to be classified;
  // false leaves its bytes for a later step (a wake time armed).
  bool GatheredOnEngine(plat::ServerContext& AContext, const TLoopSettings& s);
  // Reads the header lines off the connection up to the empty line.
  static THeaderLines ConsumeHeaderLines(plat::Connection& io, size_t aLimit);
};

}  // namespace qir
