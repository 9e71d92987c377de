// The timers of the WebSocket components and the bases of the server and
// client components.
//
// TqirWSComponent_Timed runs the heartbeat (periodic pings), the heartbeat
// time-out check and the watchdog; the concrete server and client components
// decide when to start and stop them and implement the handlers.
// TqirWSComponent_Server adds what every server shares: the connection cache
// (look-up by Guid), named channels, parking of disconnected connections
// until nobody uses them (with its clean-up timer), the server watchdog
// options, HTTP requests handed to a registered API, and OnUnknownProtocol.
// TqirWSComponent_Client adds the client watchdog and keeps the last
// connection alive until the next one; TqirWSComponent_WSClient the address
// and TLS settings of a WebSocket client.
//
// Timers: each is a TqirTimer (a thread) created on first start. Handlers run
// on the timer's thread under neNoSync, else on the main thread. The most
// derived destructor calls FreeTimers() before members the handlers use go.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime/MemoryStream.h"
#include "websockets/core/base/qirBase_Queues.h"
#include "websockets/core/base/qirBase_Timer.h"
#include "websockets/core/websocket/qirWebSocket_API.h"
#include "websockets/core/websocket/qirWebSocket_Component.h"
#include "websockets/core/websocket/qirWebSocket_Component_Options.h"

namespace qir {

class TqirWSComponent_Timed : public TqirWSComponent {
 public:
  TqirWSComponent_Timed() = default;
  ~TqirWSComponent_Timed() override;

  TqirWSHeartBeat_Options& HeartBeat() { return heartBeat_; }
  void SetHeartBeat(const TqirWSHeartBeat_Options& v) { heartBeat_.Assign(v); }

  // Nothing unless HeartBeat.Enabled; creates the timer once, sets its
  // Interval and enables it when the interval is above 0.
  void DoStartHeartBeat() override;
  // Nothing unless HeartBeat.Timeout >= 1; likewise.
  void DoStartHeartBeatTimeout() override;
  // Nothing unless the watchdog options are enabled; likewise.
  void DoStartWatchDog() override;
  // Disable the timer (it stays for the next start).
  void DoStopHeartBeat() override;
  void DoStopHeartBeatTimeout() override;
  // Stops and frees the watchdog timer; the next start makes a new one.
  void DoStopWatchDog() override;

  int32_t WatchDogAttemptCount() const override { return attemptCount_.load(); }
  void SetWatchDogAttemptCount(int32_t n) override { attemptCount_ = n; }
  int32_t WatchDogAttempts() const override { return GetWatchDogOptions().Attempts; }
  // The server keeps this flag while active.
  bool WatchDogEnabled() const { return watchDogEnabled_.load(); }
  void SetWatchDogEnabled(bool v) { watchDogEnabled_ = v; }

  // Timer state, for tests and the components.
  bool HeartBeatTimerEnabled();
  bool HeartBeatTimeoutTimerExists();
  bool WatchDogTimerExists();

 protected:
  virtual const TqirTCPWatchDog_Options& GetWatchDogOptions() const = 0;
  virtual void OnHeartBeatEvent() = 0;
  virtual void OnHeartBeatExceptionEvent(const std::exception& E) = 0;
  virtual void OnHeartBeatTimeoutEvent() = 0;
  virtual void OnHeartBeatTimeoutExceptionEvent(const std::exception& E) = 0;
  // Counts one attempt when Attempts >= 1 and stops the watchdog once the
  // count reaches it. Components override it and call this.
  virtual void OnWatchDogEvent();
  virtual void OnWatchDogExceptionEvent(const std::exception& E) = 0;

  // Copies the value into the timers that exist.
  void DoSetNotifyEvents(TwsNotifyEvent value) override;
  // Stops and frees every timer of this class, waiting for running handlers.
  void FreeTimers();
  // Hands a timer to subclasses that keep timers of their own.
  std::unique_ptr<TqirTimer> MakeTimer(const char* aName, std::function<void()> onTimer,
                                       std::function<void(const std::exception&)> onException);
  std::mutex timersMu_;  // the timer references (never held across FreeTimer)

 private:
  void Start(std::unique_ptr<TqirTimer>& timer, const char* name, int intervalMs, std::function<void()> onTimer,
             std::function<void(const std::exception&)> onException);

  TqirWSHeartBeat_Options heartBeat_;
  std::unique_ptr<TqirTimer> heartBeatTimer_;
  std::unique_ptr<TqirTimer> heartBeatTimeoutTimer_;
  std::unique_ptr<TqirTimer> watchDogTimer_;
  std::atomic<int32_t> attemptCount_{0};
  std::atomic<bool> watchDogEnabled_{false};
};

class TqirWSComponent_Server : public TqirWSComponent_Timed {
 public:
  TqirWSComponent_Server();
  ~TqirWSComponent_Server() override;

  TqirWSOptimization_Options Optimizations;
  TqirWSWatchDogServer_Options WatchDog;
  void SetOptimizations(const TqirWSOptimization_Options& v) { Optimizations.Assign(v); }
  void SetWatchDog(const TqirWSWatchDogServer_Options& v) { WatchDog.Assign(v); }

  void SetOnUnknownProtocol(TqirWSUnknownProtocolEvent h);

  // Only server APIs: a client API raises Exception "Error API: %s not
  // supported." and nothing changes.
  void RegisterAPI(TqirWSAPI* aAPI) override;

  // Connect: adds the connection to the cache (Connections.Enabled), then
  // routes. Disconnect: removes it from the channels and the cache, then
  // routes (which releases or parks it).
  void DoNotifyConnect(const TqirWSConnectionPtr& c) override;
  void DoNotifyDisconnect(const TqirWSConnectionPtr& c) override;

  // Hands an HTTP request to the registered server API; false without one.
  // The body is taken as UTF-8 bytes as they came.
  bool DoAPIHTTPRequest(const std::string& aMethod, const std::string& aDocument, const std::string& aQueryParams,
                        const std::string* aPostBody, const std::vector<std::string>& aRawHeaders,
                        plat::HttpRequestInfo* aRequest, TqirHTTPResponse& aResponse);
  // OnUnknownProtocol(Connection, Accept) with Accept starting false.
  bool DoEventUnknownProtocol(const TqirWSConnectionPtr& c);

  TqirCacheQueueListConnections& ConnectionCache();
  TqirQueueListChannels& Channels() { return channels_; }
  TqirQueueConnectionsFree& ConnectionsFree() { return connectionsFree_; }

  void DoStartConnectionsFree();
  // Disables and frees the clean-up timer and drops the list's references
  // to every parked connection (a connection still used elsewhere lives on).
  void DoStopConnectionsFree();
  bool ConnectionsFreeTimerExists();

 protected:
  const TqirTCPWatchDog_Options& GetWatchDogOptions() const override { return WatchDog; }
  // Releases the connection, or (ConnectionsFree.Enabled) parks it while
  // another thread holds its general lock.
  void DoFreeConnection(std::shared_ptr<TqirSocketConnection_Base> aConnection) override;
  void DoSetNotifyEvents(TwsNotifyEvent value) override;
  virtual void OnConnectionsFreeEvent();
  virtual void OnConnectionsFreeExceptionEvent(const std::exception& E);
  // A registered server API's keep-alive in place of a ping; false without.
  bool DoAPIKeepAlive(const TqirWSConnectionPtr& c, const std::string& aText);
  // Stops the clean-up timer and every timer of the base.
  void FreeServerTimers();

 private:
  std::once_flag cacheOnce_;
  TqirCacheQueueListConnections cache_;
  TqirQueueListChannels channels_;
  TqirQueueConnectionsFree connectionsFree_;
  std::unique_ptr<TqirTimer> connectionsFreeTimer_;
  mutable std::mutex unknownMu_;
  TqirWSUnknownProtocolEvent onUnknownProtocol_;
};

class TqirWSComponent_Client : public TqirWSComponent_Timed {
 public:
  ~TqirWSComponent_Client() override;

  TqirWSWatchDogClient_Options WatchDog;
  void SetWatchDog(const TqirWSWatchDogClient_Options& v) { WatchDog.Assign(v); }
  std::atomic<bool> FreeConnectionOnDestroy{false};

  // Only client APIs: a server API raises Exception "Error API: %s not
  // supported.". The API's URL, when set, becomes this component's.
  void RegisterAPI(TqirWSAPI* aAPI) override;
  void UnRegisterAPI(TqirWSAPI* aAPI) override;

  virtual void SetURL(const std::string& aURL) = 0;
  virtual void WriteData(const std::string& aText) = 0;
  virtual void WriteData(plat::MemoryStream& aStream) = 0;
  virtual std::string WriteAndWaitData(const std::string& aText, int aTimeOut) = 0;

 protected:
  const TqirTCPWatchDog_Options& GetWatchDogOptions() const override { return WatchDog; }
  void DoSetNotifyEvents(TwsNotifyEvent value) override;
  // Under neNoSync the last connection stays alive until the next
  // disconnect or the component's end.
  void DoFreeConnection(std::shared_ptr<TqirSocketConnection_Base> aConnection) override;
  // Stops the watchdog, raises OnConnect, resets the attempt count.
  void DoEventConnect(const TqirWSConnectionPtr& c) override;

 private:
  std::mutex delayedMu_;
  std::shared_ptr<TqirSocketConnection_Base> delayed_;
};

class TqirWSComponent_WSClient : public TqirWSComponent_Client {
 public:
  std::string BoundIP;
  uint16_t BoundPort = 0, BoundPortMax = 0, BoundPortMin = 0;
  std::string Host;
  int32_t Port = 0;
  bool TLS = false;
  TqirWSTLS_Options TLSOptions;
  void SetTLSOptions(const TqirWSTLS_Options& v) { TLSOptions.Assign(v); }

  virtual bool GetActive() = 0;
  // Lets a registered client API prepare before the connect.
  virtual void SetActive(bool aValue);
};

}  // namespace qir
