// TqirWSConnectionServer: the server side of one accepted WebSocket
// connection. The server component builds it for every accepted socket
// (copying its options into it); the read loop lets it run the opening
// handshake once an upgrade request was recognised: parse the request, choose
// the sub-protocol, check the origin, negotiate extensions, write the "101"
// reply and report the connection as connected.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/net/TcpServer.h"
#include "websockets/core/transport/qirWebSocket_Indy.h"
#include "websockets/server/qirWebSocket_Server_HTTPLoop.h"
#include "websockets/server/qirWebSocket_Server_Handshake.h"

namespace qir {

using TqirWSAuthenticationEvent = std::function<void(const TqirWSConnectionPtr& Connection, const std::string& aUser,
                                                     const std::string& aPassword, bool& Authenticated)>;
using TqirWSUnknownAuthenticationEvent =
    std::function<void(const TqirWSConnectionPtr& Connection, const std::string& AuthType, const std::string& AuthData,
                       std::string& aUser, std::string& aPassword, bool& Authenticated)>;

class TqirWSConnectionServer : public TqirWSConnection_Indy {
 public:
  TqirWSConnectionServer();
  ~TqirWSConnectionServer() override;

  std::shared_ptr<TqirWSConnectionServer> SelfServer() {
    return std::static_pointer_cast<TqirWSConnectionServer>(shared_from_this());
  }

  // The request URI: of the GET line, else of a POST line or an HTTP/2 ":path".
  std::string GetURL() override;
  // A 200 reply with that body.
  void SendResponseHTTP(const std::string& aContent, const std::string& aContentType);
  // A code other than 1000 closes the connection with it right after the
  // "101" reply.
  void SetAuthenticationCloseCode(int32_t aCloseCode) { FAuthenticationCloseCode = aCloseCode; }
  int32_t AuthenticationCloseCode() const { return FAuthenticationCloseCode.load(); }

  // Authentication state, shared with the authentication events.
  TqirWSConnectionAuthentication& Authentication() { return FAuthentication; }
  std::mutex& AuthenticationLock() { return authMu_; }
  // Answers the connection's current Authenticated when no handler is bound;
  // otherwise the handler's answer, which is stored.
  bool DoAuthentication();
  void SetOnAuthentication(TqirWSAuthenticationEvent h);

  // The request's header lines, set by the read loop before the handshake.
  THeaderLines RequestLines();
  void SetRequestLines(THeaderLines aLines);
  // The same from the request's text (split at LF and NUL, CRs dropped),
  // split only when the lines are asked for.
  void SetRequestText(std::string_view aText);

  // The parsed upgrade request, while the handshake runs (null otherwise).
  const TqirWSHandShakeServer* Handshake() const { return FHandshake.get(); }
  // Sets Protocol from the first server protocol the URL contains (else empty).
  void DoSelectProtocolFromURL();

  // Counts this connection's pings until one is answered (the heartbeat
  // time-out measures from the first unanswered one).
  void DoPing(const std::string& aText) override;
  TDateTime FirstUnansweredPing() const { return firstUnanswered_.load(); }
  void ClearFirstUnansweredPing() { firstUnanswered_ = TDateTime{}; }

  // The HTTP read loop's state of this connection; its passes never overlap,
  // so it has no lock.
  TqirWSHTTPReadCounters& ReadCounters() { return readCounters_; }

  // Set by the server's setup.
  std::atomic<int> FReadCount{0};
  std::atomic<int> FReadStartSSLCount{0};
  std::string FServerOriginsAllowed;
  bool FServerSSL = false;
  std::atomic<bool> FCustomHeartBeat{false};
  plat::ServerContext* FContext = nullptr;  // the context that carries this connection; not owned
  plat::IpVersion FIPVersion = plat::IpVersion::V4;
  // The server's sub-protocols as comma text.
  std::string FProtocols;

 protected:
  void DoHandshake() override;
  virtual void DoCheckOrigin();
  virtual void DoDecodeExtensions();

 private:
  // Up to count bytes from the input, waiting up to ReadTimeOut for them.
  std::string ReadWaiting(size_t count);
  // Under urlMu_: the pending text becomes the lines.
  void SplitPendingLines();

  std::unique_ptr<TqirWSHandShakeServer> FHandshake;
  TqirWSHTTPReadCounters readCounters_;
  std::atomic<TDateTime> firstUnanswered_{TDateTime{}};
  // Under urlMu_: the lines, or the text they are split from on demand.
  THeaderLines requestLines_;
  std::string requestText_;
  bool linesPending_ = false;
  std::mutex authMu_;
  TqirWSConnectionAuthentication FAuthentication;
  std::atomic<int32_t> FAuthenticationCloseCode{1000};
  TqirWSAuthenticationEvent FOnAuthentication;
  std::mutex urlMu_;
  bool urlKnown_ = false;
  std::string url_;
};

using TqirWSConnectionServerPtr = std::shared_ptr<TqirWSConnectionServer>;

}  // namespace qir
