// Socket.IO on a server component: the Engine.IO handshake and ping
// conventions and event packets handed to the application as JSON.
//
//   TqirWSServer_API_SocketIO io;
//   io.SocketIO.PingInterval = 25000;       // before SetServer: it sets the heartbeat
//   io.SetOnSocketIOJSONMessage([](void*, const TqirWSConnectionPtr& c, const std::string& header,
//                                  const std::string& json, const std::string& raw) { c->WriteData(raw); });
//   io.SetServer(&server);                  // before the server becomes active
//
// WebSocket clients get the open packet on connect, "3probe" for "2probe",
// "3" for "2", the sid packet for "40"; the server's heartbeat sends "2"
// instead of a WebSocket ping. The HTTP server's API dispatch hands it
// "/socket.io/" requests: the polling handshake and, for a known sid, "1:6".
// Polling sids expire when unused for PingInterval + PingTimeout. At most
// MaxPollingSessions are kept, and at most MaxPollingSessionsPerAddress for
// one client address: a new handshake pushes out the least recently used
// sid (of that address first) and is never refused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "websockets/core/protocol/qirPendingList.h"
#include "websockets/core/websocket/qirWebSocket_API.h"

namespace qir {

class TqirWSSocketIO_Options : public TqirPersistent {
 public:
  std::string ClassName() const override { return "TqirWSSocketIO_Options"; }
  void Assign(const TqirPersistent& Source) override;
  int32_t PingInterval = 60000;  // ms
  int32_t PingTimeout = 30000;   // ms
  bool Polling = false;
};

using TqirWSOnServerSocketIOJSONMessage =
    std::function<void(void* Sender, const TqirWSConnectionPtr& aConnection, const std::string& aHeader,
                       const std::string& aJSON, const std::string& aRawMessage)>;

class TqirWSServer_API_SocketIO : public TqirWSAPI_server {
 public:
  TqirWSServer_API_SocketIO() = default;
  ~TqirWSServer_API_SocketIO() override;

  // Read by SetServer (heartbeat) and by each handshake.
  TqirWSSocketIO_Options SocketIO;
  void SetSocketIO(const TqirWSSocketIO_Options& v) { SocketIO.Assign(v); }
  // Polling sids kept at once, in all and per client address.
  std::atomic<int> MaxPollingSessions{10000};
  std::atomic<int> MaxPollingSessionsPerAddress{256};
  int PollingSessionCount();
  int PollingSessionCount(const std::string& aAddress);

  void SetOnSocketIOJSONMessage(TqirWSOnServerSocketIOJSONMessage h);

  // Attaches and sets the server's heartbeat to PingInterval (whole seconds,
  // no time-out); enabled when that is above 0.
  void SetServer(TqirWSComponent* aServer) override;
  bool DoCustomHTTPRequest(TqirHTTPRequest& aRequest, TqirHTTPResponse& aResponse) override;
  // Writes "2" in place of a WebSocket ping.
  void KeepAlive(const TqirWSConnectionPtr& c, const std::string& aText) override;

  // An event packet: the text before the first "[" is the header, the rest
  // the JSON array; nothing without "[".
  virtual void DoSocketIOEvent(const TqirWSConnectionPtr& aConnection, const std::string& aText);
  virtual void DoEventSocketIOJSONMessage(const TqirWSConnectionPtr& aConnection, const std::string& aHeader,
                                          const std::string& aRawMessage, const std::string& aJSON);

 protected:
  void DoEventConnect(const TqirWSConnectionPtr& c) override;
  void DoEventMessage(const TqirWSConnectionPtr& c, const std::string& aText) override;

 private:
  using Clock = std::chrono::steady_clock;
  // Drops the sids unused for longer than PingInterval + PingTimeout;
  // under sessionsMu_.
  void ExpireSessions(Clock::time_point now);

  std::mutex sessionsMu_;
  // sid -> last use, least recently used first; owners are client addresses.
  TqirPendingList<Clock::time_point> FSessions{10000, 256};
  std::mutex handlerMu_;
  TqirWSOnServerSocketIOJSONMessage FOnSocketIOJSONMessage;
};

}  // namespace qir
