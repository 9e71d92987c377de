/*
 * Answers the questions of the HTTP read loop and the request pipeline from the server's options
 * and the connection object attached to the context. DoServerExecute runs one pass; during it the
 * loop asks for settings, state and waiting time, then hands the request to an upgrade, a fallback
 * transport, a built-in file or the HTTP engine. The connection can be gone from its context, so
 * the hooks look it up afresh and have an answer for finding none. The pipeline hooks further down
 * decide on authentication and API requests, and share the connection's authentication record
 * under its lock.
 */
#include "websockets/server/qirWebSocket_Server_HTTP.h"

#include <algorithm>
#include <chrono>

#include "websockets/server/qirWebSocket_Server_BuiltIn.h"

namespace qir {

// ---------------------------------------------------------------- server side

void TqirWSHTTPServer::SetOnCommandGet(plat::HttpServerOptions::CommandEvent h) {
  FDispatch->SetOnCommandGet(std::move(h));
}

void TqirWSHTTPServer::SetOnCommandOther(plat::HttpServerOptions::CommandEvent h) {
  FDispatch->SetOnCommandOther(std::move(h));
}

void TqirWSHTTPServer::SetOnBeforeCommand(TqirHTTPBeforeCommandEvent h) { FDispatch->SetOnBeforeCommand(std::move(h)); }

// pass lives until the function returns, so it spans the whole pass, also when that ends by an
// exception.
void TqirWSHTTPServer::DoServerExecute(plat::ServerContext& AContext) {
  TContextPass pass(AContext);
  FDispatch->DoHTTPServerPass(AContext);
}

// ---------------------------------------------------------------- read loop

TqirWSHTTPReadLoop::TLoopSettings TqirWSHTTPServerDispatch::LoopSettings() {
  // Filled by value, so the caller works with one consistent set even if an option changes
  // meanwhile; a change shows at the next call.
  TLoopSettings s;
  s.ReadTimeOut = FServer.Options.ReadTimeOut();
  s.MaxReadBufferSize = FServer.MaxReadBufferSize.load();
  s.MaxBodySize = FServer.FHTTPServer.options().limits.max_body;
  s.ReadEmptySource = FServer.ReadEmptySource.load();
  s.ReadStartSSL = FServer.ReadStartSSL.load();
  s.FirstRequestTimeOut = FServer.FirstRequestTimeOut.load();
  // A head that stalls is the engine's to answer (408) after its read time-out.
  s.BegunHeadTimeOut = std::min(s.BegunHeadTimeOut, std::max(FServer.FHTTPServer.options().read_timeout_ms, 1));
  const auto& auth = FServer.Authentication;
  s.Classify.SSL = FServer.SSL.load();
  s.Classify.AuthenticationEnabled = auth.Enabled;
  s.Classify.SessionEnabled = auth.Session.Enabled;
  // OAuth2 and its provider count as present when a component is attached; authentication,
  // sessions and HTTP/2 have a flag of their own.
  s.Classify.OAuth2 = auth.OAuth.OAuth2 != nullptr;
  s.Classify.OAuth2Provider = auth.OAuth.OAuth2Provider != nullptr;
  s.Classify.HTTP2Enabled = FServer.HTTP2Options.Enabled;
  return s;
}

bool TqirWSHTTPServerDispatch::LoopDestroying() { return FServer.IsDestroying(); }

TqirWSHTTPReadLoop::TLoopConnection TqirWSHTTPServerDispatch::LoopConnectionState(plat::ServerContext& AContext) {
  auto c = Conn(AContext);
  if (!c) return TLoopConnection::None;
  // Tested before Enabled, so a connection that is closed but still enabled is reported as
  // disconnected.
  if (c->Disconnected()) return TLoopConnection::Disconnected;
  return c->Enabled() ? TLoopConnection::Enabled : TLoopConnection::Waiting;
}

TqirWSHTTPReadCounters& TqirWSHTTPServerDispatch::LoopCounters(plat::ServerContext& AContext) {
  // The connection carries them; the context holds it for the whole pass
  // (only the connection's own thread takes it out, after the last use).
  if (auto c = Conn(AContext)) return c->ReadCounters();
  // Stands in when the context has no connection. It is cleared on each call because the thread
  // may serve other contexts, so counts do not build up here, and a second call wipes what the
  // first reference showed.
  thread_local TqirWSHTTPReadCounters detached;
  detached = {};
  return detached;
}

// Gives the milliseconds to wait for data before the next pass: -1 sets no limit, 0 means do not
// wait. A waiting connection is timed by its first request, an enabled one by HTTP/2 time-outs,
// queued messages and the heartbeat.
int TqirWSHTTPServerDispatch::LoopIdleWait(plat::ServerContext& AContext, TLoopConnection aState,
                                           const TLoopSettings& s) {
  // At least 1, since 0 or a negative setting would otherwise be taken for one of the special
  // answers.
  const int readTimeOut = std::max(1, s.ReadTimeOut);
  if (aState == TLoopConnection::Waiting) {
    // Counting idle passes needs passes of one read time-out; otherwise wake
    // only for data or the first-request deadline.
    if (s.ReadEmptySource > 0) return readTimeOut;
    if (s.FirstRequestTimeOut <= 0) return -1;
    const auto& counters = LoopCounters(AContext);
    // The deadline counts from the first pass, not from this call: with a time-out of 5000 and a
    // first pass 4200 ms ago, 800 remain. Once it has passed the answer is 1, because a negative
    // one would read as no limit and the loop would not wake to notice.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        counters.firstPass + std::chrono::milliseconds(s.FirstRequestTimeOut) - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(1, left.count()));
  }
  auto c = Conn(AContext);
  if (!c) return 0;
  const bool ioDefault = FServer.IOHandlerOptions.IOHandlerType == TwsIOHandler::iohDefault;
  // May close the connection when an HTTP/2 time-out has run out.
  int wait = c->Transport == TwsTransport::trpHTTP2 ? HTTP2IdleWait(AContext, *c) : -1;
  // Queued messages are written by this connection's own loop in LoopFlushAndPing, so the wait has
  // to end even if the peer sends nothing.
  if (ioDefault && FServer.QueueOptions.AnyQueued()) wait = readTimeOut;
  if (ioDefault && FServer.HeartBeat().Enabled &&
      FServer.HeartBeat().HearBeatType == TqirHeartBeatType::hbtOnlyIfNoMsgRcvInterval) {
    // DoConnectionPing answers how long until it wants another look, negative for no such time.
    // The smaller wait wins, but -1 has to be tested first: wait -1 and due 300 give 300, where a
    // plain minimum would keep -1. With wait 200 and due 300 it stays 200.
    const int due = FServer.DoConnectionPing(c);
    if (due >= 0) wait = wait < 0 ? due : std::min(wait, due);
  }
  return wait;
}

bool TqirWSHTTPServerDispatch::LoopAwaitCloseAnswer(plat::ServerContext& AContext) {
  auto c = Conn(AContext);
  return c && c->AwaitCloseAnswer();
}

void TqirWSHTTPServerDispatch::LoopSetTransport(plat::ServerContext& AContext, TwsTransport aTransport) {
  // Here and in the next two hooks a context without a connection is passed over silently.
  if (auto c = Conn(AContext)) c->Transport = aTransport;
}

void TqirWSHTTPServerDispatch::LoopSetHeaders(plat::ServerContext& AContext, THeaderLines aHeaders) {
  if (auto c = Conn(AContext)) c->SetRequestLines(std::move(aHeaders));
}

void TqirWSHTTPServerDispatch::LoopSetHeadText(plat::ServerContext& AContext, std::string_view aText) {
  if (auto c = Conn(AContext)) c->SetRequestText(aText);
}

void TqirWSHTTPServerDispatch::LoopFlushAndPing(plat::ServerContext& AContext) {
  // With the other handler types this loop neither flushes nor pings; LoopIdleWait applies the
  // same condition, so both must change together.
  if (FServer.IOHandlerOptions.IOHandlerType != TwsIOHandler::iohDefault) return;
  const bool flush = FServer.QueueOptions.AnyQueued();
  const bool ping =
      FServer.HeartBeat().Enabled && FServer.HeartBeat().HearBeatType == TqirHeartBeatType::hbtOnlyIfNoMsgRcvInterval;
  if (!flush && !ping) return;  // the connection is not looked up for nothing
  auto c = Conn(AContext);
  if (!c) return;
  if (flush) FServer.DoFlushQueue(c);
  if (ping) FServer.DoConnectionPing(c);
}

void TqirWSHTTPServerDispatch::LoopReadData(plat::ServerContext& AContext) {
  if (auto c = Conn(AContext)) c->DoReadData(true);
}

void TqirWSHTTPServerDispatch::LoopCloseIdle(plat::ServerContext& AContext) {
  // Taken before the detach, after which the context no longer leads to it; the local pointer
  // keeps the connection alive for DoCloseConnection.
  auto c = Conn(AContext);
  TqirWSHTTPServer::DetachContext(AContext);
  if (c)
    FServer.DoCloseConnection(c);
  else
    AContext.connection().disconnect(false);
}

void TqirWSHTTPServerDispatch::LoopDisconnectAndFree(plat::ServerContext& AContext) {
  FServer.DoDisconnectAndFree(AContext);
}

void TqirWSHTTPServerDispatch::LoopError(plat::ServerContext& AContext, const std::string& aMessage) {
  auto c = Conn(AContext);
  // Reported before the socket is disconnected; c is handed on even when it is empty.
  FServer.DoError(c, aMessage);
  AContext.connection().disconnect(false);
}

bool TqirWSHTTPServerDispatch::LoopUpgradeAllowed(plat::ServerContext& AContext, const THeaderLines& aHeaders) {
  auto c = Conn(AContext);
  if (!c) return false;
  const std::string secret = FServer.WatchDogMonitorSecret();
  if (FServer.WatchDog.Enabled && FServer.WatchDog.Monitor.Enabled && !secret.empty() && !aHeaders.empty() &&
      TextMatchesMask(aHeaders.front(), "*/" + secret + "*")) {
    // Marks the watchdog's own connection: it skips the authentication below, and its coming and
    // going are not announced to the application.
    c->IsInternal = true;
    c->NotifyConnection = false;
    c->NotifyDisconnection = false;
  }
  if (!FServer.Authentication.Enabled || c->IsInternal) return true;
  if (FServer.DoUpgradeAuthentication(c, aHeaders)) return true;
  // Refused: upgraded anyway with AllowNonAuth; with a close code other
  // than 1000 the handshake completes and then closes with that code.
  return FServer.Authentication.AllowNonAuth || c->AuthenticationCloseCode() != 1000;
}

void TqirWSHTTPServerDispatch::LoopSessionRequest(plat::ServerContext& AContext, const THeaderLines&) {
  if (auto c = Conn(AContext)) FServer.DoSessionRequest(c);
}

void TqirWSHTTPServerDispatch::LoopXHRRequest(plat::ServerContext& AContext, const THeaderLines&) {
  if (auto c = Conn(AContext)) FServer.DoXHRRequest(c);
}

void TqirWSHTTPServerDispatch::LoopProtocolRequest(plat::ServerContext& AContext, const THeaderLines&) {
  if (auto c = Conn(AContext)) FServer.DoProtocolRequest(c);
}

bool TqirWSHTTPServerDispatch::LoopOAuth2ProcessHTTP(plat::ServerContext& AContext, const THeaderLines& aHeaders) {
  auto* component = FServer.Authentication.OAuth.OAuth2;
  auto c = Conn(AContext);
  if (!component || !c) return false;
  // The component reads a form body with the head: wait for a declared,
  // bounded body up to the engine's read time-out.
  plat::Connection& io = AContext.connection();
  // The size of the head up to where the body starts, or 0 while the head is incomplete; then the
  // component gets the lines the loop had already split.
  const size_t head = HeaderBlockSize(io.input_buffer().text());
  if (head == 0) return component->ProcessHTTP(c, aHeaders);
  int64_t length = -1;
  try {
    length = GetContentLength(HeaderLinesOfText(io.input_buffer().text().substr(0, head)));
  } catch (const std::exception&) {
    // A length that cannot be read is treated like a missing one: no wait, and the component sees
    // the head alone.
    length = -1;
  }
  constexpr int64_t kMaxFormBody = 65536;
  if (length <= 0 || length > kMaxFormBody) return component->ProcessHTTP(c, aHeaders);
  // A head of 300 bytes that declares a length of 40 needs 340 bytes in the buffer.
  const size_t want = head + static_cast<size_t>(length);
  // One deadline for the whole body, so a sender that delivers a few bytes at a time does not
  // extend the wait with each of them.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::max(FServer.FHTTPServer.options().read_timeout_ms, 1));
  while (io.input_size() < want) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !io.check_for_data(static_cast<int>(left))) break;
  }
  // Fetched again because reading may have moved the buffer. The minimum serves both ends of the
  // wait: after a time-out it passes what has arrived, and when more than the body is there it
  // leaves the bytes of a following request out.
  const std::string_view text = io.input_buffer().text();
  return component->ProcessHTTP(c, HeaderLinesOfText(text.substr(0, std::min(text.size(), want))));
}

bool TqirWSHTTPServerDispatch::LoopOAuth2ProviderProcessHTTP(plat::ServerContext& AContext,
                                                             const THeaderLines& aHeaders) {
  auto* component = FServer.Authentication.OAuth.OAuth2Provider;
  auto c = Conn(AContext);
  // Passes on the lines it was given and, unlike LoopOAuth2ProcessHTTP, does not wait for a body.
  return component && c && component->ProcessHTTP(c, aHeaders);
}

bool TqirWSHTTPServerDispatch::LoopBuiltInFiles(plat::ServerContext& AContext, const std::string& aGetLine) {
  auto c = Conn(AContext);
  return c && FServer.DoBuiltInFiles(c, aGetLine, 0, false);
}

bool TqirWSHTTPServerDispatch::LoopMayBeBuiltIn(std::string_view aGetLine) {
  return !aGetLine.empty() && MayBeBuiltInRequest(aGetLine);
}

bool TqirWSHTTPServerDispatch::LoopFlashPolicy(plat::ServerContext& AContext) {
  auto c = Conn(AContext);
  return c && FServer.FallBack.Flash.Enabled && FServer.DoFlashPolicy(c);
}

bool TqirWSHTTPServerDispatch::LoopEventStream(plat::ServerContext& AContext, const THeaderLines& aHeaders) {
  auto c = Conn(AContext);
  if (!c || !FServer.FallBack.ServerSentEvents.Enabled) return false;
  if (!FServer.FallbackAuthenticated(c, aHeaders)) {
    // The refusal is written here, yet the answer is false, the same as for a stream that was not
    // opened.
    c->WriteBytes(AsBytes(TqirWSServer_Indy_Base::kEventStreamRefused));
    return false;
  }
  if (!FServer.DoOpenEventStream(c)) return false;
  // Only after the stream is open: from now on LoopConnectionState answers Enabled, and the
  // first-request deadline in LoopIdleWait no longer applies.
  c->SetEnabled(true);
  return true;
}

void TqirWSHTTPServerDispatch::LoopExecuteHTTP(plat::ServerContext& AContext) {
  FServer.FHTTPServer.execute_http(AContext);
}

bool TqirWSHTTPServerDispatch::LoopUnknownProtocol(plat::ServerContext& AContext) {
  auto c = Conn(AContext);
  // The application's event decides first; authentication is asked only for a connection it
  // accepted, with the bytes received so far split as if they were header lines.
  if (!c || !FServer.DoEventUnknownProtocol(c) ||
      !FServer.FallbackAuthenticated(c, SplitHeaderLines(AContext.connection().input_buffer().text())))
    return false;
  // Transport and enabled state are set before the update and the read, so both already meet a
  // plain TCP connection. The read follows at once because the input buffer may already hold the
  // peer's first bytes.
  c->Transport = TwsTransport::trpTCP;
  c->SetEnabled(true);
  FServer.DoServerUpdate(c, 1);
  c->DoReadData(false);
  return true;
}

// ---------------------------------------------------------------- pipeline

std::string TqirWSHTTPServerDispatch::PipelineCharset() { return FServer.Charset; }

TqirWSConnectionPtr TqirWSHTTPServerDispatch::PipelineConnection(plat::ServerContext& AContext) {
  return Conn(AContext);
}

std::string TqirWSHTTPServerDispatch::AltSvcLine(plat::ServerContext& AContext) {
  auto c = Conn(AContext);
  // Empty without a connection and on HTTP/2.
  return c && c->Transport != TwsTransport::trpHTTP2 ? c->AltSvc() : std::string();
}

bool TqirWSHTTPServerDispatch::DoAPIHTTPRequest(const std::string& aMethod, const std::string& aDocument,
                                                const std::string& aQueryParams, const std::string& aContent,
                                                const plat::HeaderList& aRawHeaders, plat::HttpRequestInfo& aRequest,
                                                TqirWSHTTPAPIResponse& aResponse) {
  TqirHTTPResponse response;
  // The answer is built in a local object, so aResponse stays untouched when the server does not
  // handle the request.
  if (!FServer.DoAPIHTTPRequest(aMethod, aDocument, aQueryParams, &aContent, aRawHeaders.lines(), &aRequest, response))
    return false;
  aResponse.Code = response.Code;
  aResponse.Content = std::move(response.Content);
  aResponse.ContentType = std::move(response.ContentType);
  aResponse.Cookies = std::move(response.Cookies);
  return true;
}

void TqirWSHTTPServerDispatch::DoAuthenticate(plat::ServerContext& AContext, const std::string& aUser,
                                              const std::string& aPassword, bool& Authenticated) {
  FServer.OnServerAuthenticationEvent(Conn(AContext), aUser, aPassword, Authenticated);
}

bool TqirWSHTTPServerDispatch::IsAuthenticatedAs(plat::ServerContext& AContext, TwsAuthentication aType) {
  auto c = Conn(AContext);
  if (!c) return false;
  // Both fields are read under one lock, because IsBearerTokenValid writes them as a pair from
  // whichever thread serves the request.
  std::lock_guard g(c->AuthenticationLock());
  return c->Authentication().Authenticated && c->Authentication().AuthType == aType;
}

bool TqirWSHTTPServerDispatch::IsOAuth2Unauthorized(plat::ServerContext& AContext) {
  auto* component = FServer.Authentication.OAuth.OAuth2;
  auto c = Conn(AContext);
  // False also when no component or connection is there, so it means no objection from OAuth2, not
  // that the user is authenticated. IsJWTUnauthorized answers in the same way.
  return component && c && component->IsUnauthorized(c);
}

bool TqirWSHTTPServerDispatch::IsOAuth2ProviderUnauthorized(plat::ServerContext& AContext,
                                                            plat::HttpRequestInfo& ARequestInfo,
                                                            plat::HttpResponseInfo& AResponseInfo) {
  auto* component = FServer.Authentication.OAuth.OAuth2Provider;
  auto c = Conn(AContext);
  if (!component || !c) return false;
  // The request as header lines (HTTP/2 streams come as HTTP/1-style lines too).
  THeaderLines lines;
  lines.reserve(ARequestInfo.raw_headers.size() + 1);
  // The request line goes first, as in the header lines the read loop passes, followed by the
  // headers in their order.
  lines.push_back(ARequestInfo.raw_http_command);
  for (const std::string& line : ARequestInfo.raw_headers.lines()) lines.push_back(line);
  // A scratch answer, filled with the standard refusal that CheckRequest may then change. It is
  // copied over only on refusal, so an accepted request leaves AResponseInfo as it was.
  plat::HttpResponseInfo answer;
  DoOAuth2Unauthorized(answer);
  if (component->CheckRequest(c, ARequestInfo.document, lines, answer)) return false;
  AResponseInfo.response_no = answer.response_no;
  AResponseInfo.response_text = std::move(answer.response_text);
  AResponseInfo.content_text = std::move(answer.content_text);
  // Both other body sources are dropped, leaving the refusal's text as the content to send.
  AResponseInfo.content_stream.reset();
  AResponseInfo.content_shared.reset();
  AResponseInfo.content_type = std::move(answer.content_type);
  AResponseInfo.location = std::move(answer.location);
  AResponseInfo.close_connection = answer.close_connection;
  // Added to the headers already in the response, not put in their place.
  for (const std::string& line : answer.custom_headers.lines()) AResponseInfo.custom_headers.add_line(line);
  return true;
}

bool TqirWSHTTPServerDispatch::IsJWTUnauthorized(plat::ServerContext& AContext) {
  auto* component = FServer.Authentication.JWT.JWT;
  auto c = Conn(AContext);
  return component && c && component->IsUnauthorized(c);
}

bool TqirWSHTTPServerDispatch::IsBearerTokenValid(plat::ServerContext& AContext, TwsAuthentication aType,
                                                  const std::string& aToken) {
  auto c = Conn(AContext);
  if (!c) return false;
  const auto& auth = FServer.Authentication;
  // Types other than OAuth2 and JWT go to the OAuth2 provider; without the matching component the
  // token counts as invalid.
  IqirWSServerTokenCheck* component = aType == TwsAuthentication::authOAuth2 ? auth.OAuth.OAuth2
                                      : aType == TwsAuthentication::authJWT  ? auth.JWT.JWT
                                                                             : auth.OAuth.OAuth2Provider;
  if (!component) return false;
  // The component takes header lines, so the bare token is wrapped into one again. It runs before
  // the lock is taken, so the authentication record is not blocked during the check.
  const bool valid = component->IsTokenValid(c, {"Authorization: Bearer " + aToken});
  std::lock_guard g(c->AuthenticationLock());
  c->Authentication().AuthType = aType;
  if (valid) c->Authentication().Authenticated = true;
  return valid;
}

bool TqirWSHTTPServerDispatch::DoUnknownAuthentication(plat::ServerContext& AContext, const std::string& AuthType,
                                                       const std::string& AuthData, std::string& aUser,
                                                       std::string& aPassword) {
  // Held in a local variable, so the handler tested for being set is the one called.
  auto handler = FServer.UnknownAuthenticationHandler();
  if (!handler) return false;
  // Starts as false: a handler that leaves it alone refuses the user.
  bool authenticated = false;
  handler(Conn(AContext), AuthType, AuthData, aUser, aPassword, authenticated);
  return authenticated;
}

}  // namespace qir
