// The WebSocket client component (TqirWSClient) and its connection object
// (TqirWSConnectionClient): a TCP connection (TLS and proxies optional), the
// RFC 6455 opening handshake and its reply check, frames both ways, or a
// plain TCP session; authentication before the connect, server choice
// through a load balancer, heart-beat pings with a time-out and a watchdog
// that reconnects.
//
//   qir::TqirWSClient c;
//   c.SetNotifyEvents(qir::TwsNotifyEvent::neNoSync);
//   c.SetURL("ws://127.0.0.1:8080/chat");
//   c.SetOnMessage([](auto& conn, const std::string& text) { ... });
//   if (c.Connect(5000)) c.WriteData("hello");
//
// Threads: the caller's thread connects and sends the upgrade request; the
// transport's reading thread reads the reply and the frames, follows nothing
// itself (redirects run on a worker of the component) and raises the events
// (neNoSync) or hands them on. Each connection raises one disconnect event.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "websockets/core/websocket/qirHTTP_Classes.h"
#include "websockets/core/base/qirSocket_LogFile.h"
#include "websockets/core/clients/qirTCP_Client.h"
#include "websockets/core/clients/qirTCP_ClientTLS.h"
#include "websockets/core/websocket/qirWebSocket_Component_Server.h"
#include "websockets/core/transport/qirWebSocket_Indy.h"

namespace qir {

class TqirIdHTTP;

class TqirWSOptionsClient : public TqirPersistent {
 public:
  std::string ClassName() const override { return "TqirWSOptionsClient"; }
  void Assign(const TqirPersistent& Source) override;

  bool CleanDisconnect = false;
  TwsFragmentedMessages FragmentedMessages = TwsFragmentedMessages::frgOnlyBuffer;
  std::string Origin;
  bool RaiseDisconnectExceptions = true;
  bool ValidateUTF8 = false;
  // Path and query of the request; "/" is put in front when missing.
  std::string Parameters();
  void SetParameters(std::string aValue);

 private:
  std::string parameters_;
};

class TqirWSAuthenticationClient_Session : public TqirWSAuthentication_Session {
 public:
  std::string ClassName() const override { return "TqirWSAuthenticationClient_Session"; }
  std::string ID, Extensions, Protocols;
};

class TqirWSAuthenticationClient_URL : public TqirWSAuthentication_URL {
 public:
  TqirWSAuthenticationClient_URL() { Enabled = true; }
};

// Token authentication: AuthName and AuthToken as given, or from a token
// source (OAuth first, else JWT; not owned) asked at each activation.
class TqirWSAuthenticationClient_Token : public TqirWSAuthentication_Token {
 public:
  std::string ClassName() const override { return "TqirWSAuthenticationClient_Token"; }
  void Assign(const TqirPersistent& Source) override;
  TqirHTTPComponentClientAuthToken_Base* OAuth = nullptr;
  TqirHTTPComponentClientAuthToken_Base* JWT = nullptr;
};

class TqirWSAuthenticationClient_Options : public TqirWSAuthentication_Options {
 public:
  std::string ClassName() const override { return "TqirWSAuthenticationClient_Options"; }
  void Assign(const TqirPersistent& Source) override;

  TqirWSAuthenticationClient_URL URL;
  TqirWSAuthenticationClient_Session Session;
  TqirWSAuthentication_Basic Basic;
  TqirWSAuthenticationClient_Token Token;
  std::string User;
  std::string Password;
};

class TqirWSLoadBalancerClient_Options : public TqirPersistent {
 public:
  std::string ClassName() const override { return "TqirWSLoadBalancerClient_Options"; }
  void Assign(const TqirPersistent& Source) override;
  bool Enabled = false;
  std::string Host;
  int32_t Port = 0;
  std::vector<std::string> Servers;
  bool TLS = false;
};

class TqirWSProxy_Options : public TqirSocketProxy_Options {
 public:
  std::string ClassName() const override { return "TqirWSProxy_Options"; }
  TqirWSProxy_Options() { Port = 8080; }
};

class TqirWSQueueClient_Options : public TqirWSQueueOptions {
 public:
  std::string ClassName() const override { return "TqirWSQueueClient_Options"; }
};

// The reply to the upgrade request.
class TqirWSHandShakeClient {
 public:
  std::string Status;  // from the status line's tenth character on
  bool Redirect = false;
  std::string Accept;
  std::string Location;
  std::string Protocols;
  std::string Extensions;
  bool Upgrade = false;     // "Upgrade: websocket"
  bool Connection = false;  // "Connection: ... Upgrade ..."
};

using TqirWSOnRedirect = std::function<void(const std::string& aLocation)>;

class TqirWSConnectionClient : public TqirWSConnection_Indy {
 public:
  TqirWSConnectionClient();

  std::shared_ptr<TqirWSConnectionClient> SelfClient() {
    return std::static_pointer_cast<TqirWSConnectionClient>(shared_from_this());
  }

  std::string Host;
  int32_t Port = 80;
  TqirWSOptionsClient Options;
  TqirWSAuthenticationClient_Options Authentication;
  // The Sec-WebSocket-Key sent.
  std::string Key() const;
  const TqirWSHandShakeClient* Handshake() const { return handshake_.get(); }

  std::function<void()> OnEnabled;
  // Once, before the connection disconnects.
  std::function<void()> OnBeforeDisconnect;
  TqirWSOnRedirect OnRedirect;

  std::string GetURL() override { return Options.Parameters(); }

  // Starts the session: trpTCP is enabled at once, the others send the
  // HTTP/1.1 upgrade request.
  void DoInitialize();
  // The request's header lines (without the final empty line).
  std::vector<std::string> BuildRequest();
  // Reads and checks the reply (reading thread).
  void DoHandshake() override;
  void DoReadData(bool aMasked) override;
  void DoDisconnect(const std::string& aMsg, int32_t aCloseCode) override;
  void WriteClose(int32_t aCloseCode) override;
  void DoPing(const std::string& aText) override;
  TDateTime FirstUnansweredPing() const { return firstUnanswered_.load(); }
  void ClearFirstUnansweredPing() { firstUnanswered_ = TDateTime{}; }
  bool CloseSent() const { return closeSent_.load(); }
  bool CloseAlreadySent() const override { return closeSent_.load(); }

  // True once, for the single disconnect notification of this connection.
  bool TakeDisconnectNotification() { return !disconnectNotified_.exchange(true); }

  // Bounds of the reply read by DoHandshake.
  static constexpr size_t kMaxReplyLine = 8192;
  static constexpr size_t kMaxReplyLines = 100;

 protected:
  void DoReadFrameComplete(wsframe::TqirWSReadEvent& aEvent) override;

 private:
  void CheckReply(const std::vector<std::string>& aLines);

  std::string key_;
  std::unique_ptr<TqirWSHandShakeClient> handshake_;
  std::atomic<bool> beforeDisconnectDone_{false};
  std::atomic<bool> closeSent_{false};
  std::atomic<bool> disconnectNotified_{false};
  std::atomic<TDateTime> firstUnanswered_{TDateTime{}};
};
using TqirWSConnectionClientPtr = std::shared_ptr<TqirWSConnectionClient>;

// A Sec-WebSocket-Key: 16 bytes of the cryptographic generator, Base64.
std::string NewWebSocketKey();
// Refuses CR, LF and other control characters (and DEL) in a text that goes
// into the request line or a header: throws TqirWSException naming aWhat.
void CheckRequestText(const std::string& aText, const char* aWhat);

using TqirWSOnBeforeConnectEvent = std::function<void(void* Sender)>;
using TqirWSOnBeforeHeartBeatEvent = std::function<void(void* Sender, const TqirWSConnectionPtr& c, bool& Handled)>;
using TqirWSOnBeforeWatchDogEvent = std::function<void(void* Sender, bool& Handled)>;
using TqirWSLoadBalancerErrorEvent = std::function<void(void* Sender, const std::string& aError)>;

class TqirWSClient : public TqirWSComponent_WSClient {
 public:
  TqirWSClient();
  ~TqirWSClient() override;

  // Scheme, host, port and path: wss and tcps mean TLS (default port 443),
  // anything else plain (80); tcp and tcps are plain TCP sessions.
  void SetURL(const std::string& aURL) override;

  TqirWSOptionsClient Options;
  TqirWSAuthenticationClient_Options Authentication;
  TqirWSProxy_Options Proxy;
  TqirWSLoadBalancerClient_Options LoadBalancer;
  TqirWSQueueClient_Options QueueOptions;
  TqirWSThrottle Throttle;
  int32_t ConnectTimeout = 0;
  int32_t ReadTimeout = -1;
  int32_t WriteTimeout = 0;
  int32_t LingerState = -1;
  bool UseNagle = false;
  plat::IpVersion IPVersion = plat::IpVersion::V4;
  std::atomic<bool> DisableCS{false};
  // Redirect hops followed for one connect.
  static constexpr int kMaxRedirects = 5;

  void SetOptions(const TqirWSOptionsClient& v) { Options.Assign(v); }
  void SetAuthentication(const TqirWSAuthenticationClient_Options& v) { Authentication.Assign(v); }
  void SetProxy(const TqirWSProxy_Options& v) { Proxy.Assign(v); }
  void SetLoadBalancer(const TqirWSLoadBalancerClient_Options& v) { LoadBalancer.Assign(v); }

  // A client never uses Hixie-76.
  TqirWSSpecifications& GetSpecifications();
  // The sub-protocols as comma text.
  std::string Protocol() const { return GetProtocols(); }

  bool GetActive() override;
  void SetActive(bool aValue) override;
  bool Connect(int32_t aTimeout);
  bool Disconnect(int32_t aTimeout);
  bool Connected();
  // Activation and deactivation on a thread of their own.
  void Start();
  void Stop();
  TqirWSConnectionClientPtr Connection() const;

  void WriteData(const std::string& aText) override;
  void WriteData(plat::MemoryStream& aStream) override;
  std::string WriteAndWaitData(const std::string& aText, int aTimeOut) override;
  bool Ping(const std::string& aText = {});
  bool Ping(int aTimeout, const std::string& aText);

  void SetOnBeforeConnect(TqirWSOnBeforeConnectEvent h);
  void SetOnBeforeHeartBeat(TqirWSOnBeforeHeartBeatEvent h);
  void SetOnBeforeWatchDog(TqirWSOnBeforeWatchDogEvent h);
  void SetOnLoadBalancerError(TqirWSLoadBalancerErrorEvent h);
  // TLS: the verdict on the server's certificate, and a last look at the
  // TLS options of each connect.
  void SetOnSSLVerifyPeer(TqirOnSSLVerifyPeer h);
  void SetOnSSLAfterCreateHandler(TqirOnSSLAfterCreateClientTLS h);
  void SetOnSChannelVerifyPeer(TqirSChannelOnVerifyPeerEvent h);

  // Session request and balancer query (over HTTP).
  virtual bool DoSessionRequest();
  virtual std::string GetSessionURL();
  virtual void DoLoadBalancer();

 protected:
  void DoEventDisconnect(const TqirWSConnectionPtr& c, int32_t aCode) override;
  void OnHeartBeatEvent() override;
  void OnHeartBeatExceptionEvent(const std::exception& E) override;
  void OnHeartBeatTimeoutEvent() override;
  void OnHeartBeatTimeoutExceptionEvent(const std::exception& E) override;
  void OnWatchDogEvent() override;
  void OnWatchDogExceptionEvent(const std::exception& E) override;

 private:
  void Activate(bool aRedirect);
  // The connect itself, after the options are settled (and a token came).
  void ConnectTransport();
  void OnAuthTokenEvent(const std::string& aTokenType, const std::string& aToken);
  void OnAuthTokenErrorEvent(const std::string& aError, const std::string& aDescription);
  void Deactivate();
  void Configure(TqirIdTCPClient& aClient);
  void PrepareHTTP(TqirIdHTTP& aHttp);
  void CheckRequestTexts();
  void OnConnectedEvent(const std::shared_ptr<plat::Connection>& aConnection);
  void OnReadEvent();
  void OnReadExceptionEvent(std::exception_ptr e);
  void OnDisconnectedEvent();
  void OnBeforeDisconnectEvent();
  void OnRedirectEvent(const std::string& aLocation);
  void NotifyDisconnectOnce(const TqirWSConnectionClientPtr& c);
  void ReportException(const TqirWSConnectionPtr& c, std::exception_ptr e);
  void StopTransport();
  void RunDetached(std::function<void()> fn);

  mutable std::mutex mu_;  // client_, connection_
  std::unique_ptr<TqirIdTCPClient> client_;
  TqirWSConnectionClientPtr connection_;
  std::recursive_mutex activeMu_;
  std::atomic<bool> connecting_{false};
  std::atomic<bool> disconnecting_{false};
  // connection_ set or cleared, connecting_ ended, the connection enabled.
  TqirClientStateWait stateWait_;
  void SetConnecting(bool aValue) {
    connecting_ = aValue;
    if (!aValue) stateWait_.Changed();
  }
  std::atomic<bool> threadStart_{false};
  std::atomic<int> redirects_{0};
  std::shared_ptr<TqirCallGate> workGate_ = std::make_shared<TqirCallGate>();
  // False from the start of the destructor: code that ran a handler (which
  // may free this client) looks at its own copy before touching members.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::mutex workMu_;
  std::condition_variable workCv_;
  int workers_ = 0;  // under workMu_

  mutable std::mutex handlersMu_;
  TqirWSOnBeforeConnectEvent onBeforeConnect_;
  TqirWSOnBeforeHeartBeatEvent onBeforeHeartBeat_;
  TqirWSOnBeforeWatchDogEvent onBeforeWatchDog_;
  TqirWSLoadBalancerErrorEvent onLoadBalancerError_;
  TqirOnSSLVerifyPeer onSSLVerifyPeer_;
  TqirOnSSLAfterCreateClientTLS onSSLAfterCreate_;
  TqirSChannelOnVerifyPeerEvent onSChannelVerifyPeer_;
};

}  // namespace qir
