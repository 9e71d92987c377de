// API components and sub-protocol objects, and the HTTP request and response
// that servers hand to an API.
//
// An API attaches a service to one server or client component: setting its
// Server (or Client) registers it there, and from then on that component
// routes its connection events to the API (TqirWSComponent) and, on a
// server, hands it every HTTP request first (DoHTTPRequest). A sub-protocol
// object serves the connections that negotiated its protocol name.
//
//   api.SetServer(&server);     // registers; SetServer(nullptr) unregisters
//
// Lifetime: a component that is destroyed clears its API's Server/Client,
// and an API unregisters itself when destroyed; the component reaches the
// API through the API's call gate, so an API that is going away receives no
// more events. Set Server/Client before the component becomes active.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/http/HttpResponseInfo.h"
#include "platform/runtime/MemoryStream.h"
#include "websockets/core/websocket/qirWebSocket_Component.h"
#include "websockets/core/protocol/qirWebSocket_Types.h"

namespace plat {
class HttpRequestInfo;
}

namespace qir {

// The request a server hands to an API.
class TqirHTTPRequest {
 public:
  std::string Content;
  std::string Document;
  std::string Method;
  std::string QueryParams;
  std::vector<std::string> Headers;      // raw header lines
  plat::HttpRequestInfo* Raw = nullptr;  // the HTTP engine's request, not owned
};

class TqirHTTPResponse {
 public:
  int32_t Code = 0;
  std::string Content;
  std::string ContentType;
  // Set in the answer, each in place of one of the same name set before.
  std::vector<plat::HttpCookie> Cookies;
};

class TqirWSAPI : public TqirWSComponent_Base {
 public:
  ~TqirWSAPI() override;

  // When true the owning component also delivers the events to its own
  // handlers (and a text message first to DoRawMessage).
  std::atomic<bool> RawMessages{false};
  // A raw text message; the result is not used by the component.
  virtual bool DoRawMessage(const std::string& aText);

  // Called by a component that is being destroyed: forget it.
  virtual void ComponentDestroyed(TqirWSComponent* aComponent) = 0;
};

class TqirWSAPI_server : public TqirWSAPI {
 public:
  ~TqirWSAPI_server() override;

  TqirWSComponent* Server() const { return server_; }
  // Moves the registration: the old server unregisters the API, the new one
  // registers it. While loading only the value is stored (Loaded registers).
  virtual void SetServer(TqirWSComponent* aServer);
  // After loading from stored settings: registers with the stored server.
  void Loaded();
  void ComponentDestroyed(TqirWSComponent* aComponent) override;

  // Empties the resource map; descendants add their document=resource lines.
  virtual void InitializeResources();
  // A mapped document is answered with its embedded resource (200 and a
  // content type by extension); any other goes to DoCustomHTTPRequest.
  // Throws EResNotFound when the map names a resource that does not exist.
  virtual bool DoHTTPRequest(TqirHTTPRequest& aRequest, TqirHTTPResponse& aResponse);
  virtual bool DoCustomHTTPRequest(TqirHTTPRequest& aRequest, TqirHTTPResponse& aResponse) = 0;
  virtual void DoResourceResponse(TqirHTTPRequest& aRequest, TqirHTTPResponse& aResponse);
  // The server's heartbeat calls this instead of pinging while the API is
  // registered: pings the connection.
  virtual void KeepAlive(const TqirWSConnectionPtr& c, const std::string& aText);

  // "document=resource name" lines.
  std::vector<std::string>& Resources() { return resources_; }

 private:
  TqirWSComponent* server_ = nullptr;
  std::vector<std::string> resources_;
};

class TqirWSAPI_client : public TqirWSAPI {
 public:
  ~TqirWSAPI_client() override;

  TqirWSComponent* Client() const { return client_; }
  virtual void SetClient(TqirWSComponent* aClient);
  void Loaded();
  void ComponentDestroyed(TqirWSComponent* aComponent) override;

  // Before the client connects; empty here.
  virtual void DoBeforeConnect() {}
  virtual std::string GetURL() { return {}; }
  std::string URL() { return GetURL(); }
  // True when the API sent its own keep-alive; false here.
  virtual bool DoClientHeartBeat() { return false; }

  // Connect: stops the client's watchdog and resets its attempt count before
  // delivering. Disconnect: stops the heartbeat and its time-out and starts
  // the watchdog (while attempts remain) before delivering. Both do nothing
  // without a client or with RawMessages on.
  void DoNotifyConnect(const TqirWSConnectionPtr& c) override;
  void DoNotifyDisconnect(const TqirWSConnectionPtr& c, TqirWSReleasePtr release) override;
  using TqirWSAPI::DoNotifyDisconnect;

 private:
  TqirWSComponent* client_ = nullptr;
};

// A sub-protocol object: the component routes the connections whose
// negotiated Protocol matches to it.
class TqirWSProtocol : public TqirWSComponent_Base {
 public:
  ~TqirWSProtocol() override;

  std::string Guid;
  std::string Protocol() const { return protocol_; }
  // Set at registration.
  void SetProtocol(std::string aValue) { protocol_ = std::move(aValue); }
  TwsProtocolMessage MsgType = TwsProtocolMessage::msgText;
  void SetOnRawMessage(TqirWSRawMessageEvent h);

  // OnRawMessage(Connection, Text, Handled); Handled starts false; false
  // without a handler.
  virtual bool DoEventRawMessage(const TqirWSConnectionPtr& c, const std::string& aText);
  // A protocol post ("/qir/protocol/NAME/PATH"): aResponse is answered with
  // 200. Nothing here.
  virtual void DoHTTPRequest(const TqirWSConnectionPtr& c, const std::string& aPath, std::string& aResponse,
                             const std::string& aBody) {
    (void)c, (void)aPath, (void)aResponse, (void)aBody;
  }

  void EnterCS() { TqirWSComponent_Base::EnterCS(); }
  void LeaveCS() { TqirWSComponent_Base::LeaveCS(); }

 private:
  std::string protocol_;
  mutable std::mutex rawMu_;
  TqirWSRawMessageEvent onRawMessage_;
};

}  // namespace qir
