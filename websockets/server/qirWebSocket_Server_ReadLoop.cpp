/*
 * Runs one pass over a server connection: it waits for input, works out from the first bytes what
 * the peer wants, and passes later bytes to the connection's reader. DoServerExecute drives the
 * pass; WaitForInput blocks for as long as IdleWait allows, and GatherRequest collects the request
 * head while the connection is not yet enabled. One branch per kind of request then either serves
 * it and disconnects, or marks it upgraded, after which authentication comes before DoReadData. A
 * connection marked disconnected is closed at the start of a later pass.
 */
#include "websockets/server/qirWebSocket_Server.h"

#include <algorithm>
#include <chrono>

#include "platform/net/NetErrors.h"
#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/protocol/qirWebSocket_Const.h"

// The WebSocket server's read loop: one pass per input on a connection.

namespace qir {

// ================================================================ TqirWSServer

TqirWSServer::TqirWSServer() {
  FServerType = TwsServerType::wsTCP;
  BindInnerServer(FTCPServer.options());
  SetPort(80);
}

TqirWSServer::~TqirWSServer() { DestroyServer(); }

void TqirWSServer::DoServerDisconnect(plat::ServerContext& AContext) {
  TContextPass pass(AContext);
  DisconnectStep(AContext);
  // This has to precede DetachContext, after which the context no longer yields the connection.
  if (auto c = ContextConnection(AContext); c && !c->Enabled()) c->SetDisconnected(true);
  DetachContext(AContext);
}

// Waits in two stages so that a quiet connection does not hold on to its buffers. A wait of 0 to
// kIdleTrimMs is done in one go; a longer or unlimited one first waits kIdleTrimMs, then releases
// the buffers and waits for the rest. A negative wait has no limit and must stay -1 in the second
// stage.
void TqirWSServer::WaitForInput(plat::Connection& io, const TqirWSConnectionServerPtr& c) {
  const int wait = IdleWait(c);
  if (!c || (wait >= 0 && wait <= kIdleTrimMs)) {
    io.check_for_data(wait);
    return;
  }
  if (io.check_for_data(kIdleTrimMs) || !io.open() || io.peer_closed()) return;
  // Idle: the buffers kept for reuse go back until the next message.
  c->ReleaseIdleBuffers();
  io.trim_buffers();
  io.check_for_data(wait < 0 ? -1 : wait - kIdleTrimMs);
}

// Milliseconds the pass may block, -1 for no limit. Without a connection it is 0, so the pass goes
// straight on to closing the socket. With queues in use the wait is bounded by ReadTimeOut, so
// that DoFlushQueue gets its turn even if the peer stays silent.
int TqirWSServer::IdleWait(const TqirWSConnectionServerPtr& c) {
  if (!c) return 0;
  int wait = -1;
  if (c->Enabled() && QueueOptions.AnyQueued() && IOHandlerOptions.IOHandlerType == TwsIOHandler::iohDefault)
    wait = Options.ReadTimeOut();
  if (c->Enabled() && HeartBeat().Enabled && HeartBeat().HearBeatType == TqirHeartBeatType::hbtOnlyIfNoMsgRcvInterval) {
    const int due = DoConnectionPing(c);
    // The -1 must not enter std::min: with wait -1 and due 200 the minimum would be -1 and the
    // ping would come late. With wait 10 and due 200 the result is 10.
    if (due >= 0) wait = wait < 0 ? due : std::min(wait, due);
  }
  return wait;
}

// True means that the input can be classified now, not that the head is complete: oversized input,
// text that is no HTTP head and an expired wait also give true. False comes only from a driven
// connection, which must not block here; its bytes stay buffered for a later pass.
bool TqirWSServer::GatherRequest(plat::Connection& io) {
  const int timeout = Options.ReadTimeOut();
  // A negative setting becomes 0; cast directly to size_t it would turn into a huge limit.
  const auto limit = static_cast<size_t>(std::max<int64_t>(MaxReadBufferSize.load(), 0));
  if (io.driven()) {
    io.check_for_data(0);
    const auto text = io.input_buffer().text();
    return io.input_size() > limit || FindHeaderBlock(text) || !IsBegunHTTPHead(text) || io.peer_closed();
  }
  // A begun HTTP head is not classified half-read just because a segment came
  // late: it gets up to kBegunHeadTimeOutMs in all to complete.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBegunHeadTimeOutMs);
  while (io.input_size() <= limit) {
    if (FindHeaderBlock(io.input_buffer().text())) return true;
    if (io.check_for_data(timeout)) continue;
    if (!IsBegunHTTPHead(io.input_buffer().text())) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !io.check_for_data(static_cast<int>(left.count()))) return true;
  }
  return true;
}

void TqirWSServer::DoServerExecute(plat::ServerContext& AContext) {
  if (IsDestroying()) {
    AContext.connection().disconnect(false);
    return;
  }
  TContextPass pass(AContext);
  // The listener's stop waits for this pass before the events stop.
  TStepScope step(this);
  auto& io = AContext.connection();
  auto c = ContextConnection(AContext);
  if (c && c->Disconnected()) {
    // Our close frame waits for the peer's answer before the socket closes.
    if (c->AwaitCloseAnswer()) return;
  } else if (io.input_size() == 0) {
    // Bytes left in the buffer skip this wait, since the socket may stay silent while a whole
    // message is already here.
    WaitForInput(io, c);
  }
  if (!c || c->Disconnected()) {
    io.clear_input();
    io.disconnect(false);
    return;
  }
  if (QueueOptions.AnyQueued() && IOHandlerOptions.IOHandlerType == TwsIOHandler::iohDefault) DoFlushQueue(c);
  if (io.input_size() == 0) return;

  try {
    bool upgraded = c->Enabled();
    THeaderLines headers;
    if (!upgraded) {
      if (!GatherRequest(io)) return;
      // A copy, because the branches below consume or clear the input buffer that a view would
      // point into.
      const std::string text = std::string(io.input_buffer().text());
      auto block = FindHeaderBlock(text);
      headers = block ? block->Lines : SplitHeaderLines(text);
      const auto first = headers.empty() ? std::string() : headers.front();
      auto captureHeaders = [&] {
        c->SetRequestLines(headers);
        // With a 120-byte head and 8 bytes after it, those 8 stay in the buffer. Without a
        // complete head all the text is taken.
        io.input_buffer().consume(block ? block->Length : text.size());
      };
      // The first matching test decides, so the order of the branches matters; the last one takes
      // whatever no other recognised.
      if (IsRequestAuthSession(headers)) {
        c->SetRequestLines(headers);
        if (Authentication.Enabled && Authentication.Session.Enabled) DoSessionRequest(c);
        return DoDisconnectAndFree(AContext);
      } else if (IsWebSocketUpgrade(headers)) {
        // Only the header block is the request; what follows it (the draft's
        // third key, early frames) stays for the handshake and the reader.
        captureHeaders();
        const auto secret = WatchDogMonitorSecret();
        if (WatchDog.Enabled && WatchDog.Monitor.Enabled && !secret.empty() &&
            TextMatchesMask(first, "*/" + secret + "*")) {
          c->IsInternal = true;
          c->NotifyConnection = false;
          c->NotifyDisconnection = false;
        }
        upgraded = true;
      } else if (IsXHRRequest(headers)) {
        c->Transport = TwsTransport::trpHTTP;
        captureHeaders();
        DoXHRRequest(c);
        return DoDisconnectAndFree(AContext);
      } else if (IsPolicyFileRequest(headers)) {
        c->Transport = TwsTransport::trpFlash;
        c->SetRequestLines({});
        io.clear_input();
        if (!(FallBack.Flash.Enabled && DoFlashPolicy(c))) return DoDisconnectAndFree(AContext);
        upgraded = true;
      } else if (IsEventStreamRequest(headers)) {
        c->Transport = TwsTransport::trpSSE;
        captureHeaders();
        io.clear_input();
        if (!FallBack.ServerSentEvents.Enabled) return DoDisconnectAndFree(AContext);
        if (!FallbackAuthenticated(c, headers)) {
          c->WriteBytes(AsBytes(kEventStreamRefused));
          return DoDisconnectAndFree(AContext);
        }
        if (!DoOpenEventStream(c)) return DoDisconnectAndFree(AContext);
        // Set only once the stream is open. The authentication step below then passes over this
        // connection, which FallbackAuthenticated has already accepted.
        c->SetEnabled(true);
        upgraded = true;
      } else if (IsProtocolRequest(headers)) {
        c->Transport = TwsTransport::trpHTTP;
        captureHeaders();
        DoProtocolRequest(c);
        return DoDisconnectAndFree(AContext);
      } else {
        const auto getLine = GetRequestLineGET(headers);
        if (DoBuiltInFiles(c, getLine, 0, true)) return DoDisconnectAndFree(AContext);
        if (!DoEventUnknownProtocol(c) || !FallbackAuthenticated(c, headers)) return DoDisconnectAndFree(AContext);
        c->Transport = TwsTransport::trpTCP;
        c->SetEnabled(true);
        DoServerUpdate(c, 1);
        // This branch consumed nothing: for a raw TCP peer the bytes just examined are already
        // data, so they go to the reader.
        c->DoReadData(false);
        upgraded = true;
      }
    }

    if (upgraded && Authentication.Enabled && !c->IsInternal) {
      bool authenticated;
      {
        std::lock_guard<std::mutex> g(c->AuthenticationLock());
        authenticated = c->Authentication().Authenticated;
      }
      if (!authenticated && !c->Enabled() && !DoUpgradeAuthentication(c, headers)) {
        // The connection no longer receives events from this server; the
        // next pass finds no connection and closes the socket.
        DetachContext(AContext);
        // With code 1000 the pass ends here. With another code the reader still runs on the
        // locally held connection, although the context has let go of it.
        if (c->AuthenticationCloseCode() == 1000) {
          io.clear_input();
          return;
        }
      }
    }
    c->DoReadData(true);
  } catch (const plat::SilentError&) {
    throw;
  } catch (const std::exception& e) {
    DoError(c, e.what());
  }
}

// Called here as well as in the base destructor, because virtual calls made from there no longer
// reach this class. DestroyServer therefore runs twice.
TqirWebSocketServer::~TqirWebSocketServer() { DestroyServer(); }

}  // namespace qir
