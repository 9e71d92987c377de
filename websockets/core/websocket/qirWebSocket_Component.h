// The event core shared by every WebSocket server, client, API and
// sub-protocol component, and the routing layer of TqirWSComponent.
//
// Transports report what happened on a connection through the DoNotify
// operations, on the thread that observed it. NotifyEvents decides where the
// application's handler runs:
//   neNoSync        at once, on the reporting thread;
//   neAsynchronous  later on the main thread (the reporter does not wait);
//   neSynchronous   on the main thread while the reporter waits.
// For the last two the event waits in its kind's list (holding a reference
// to the connection and copies of text, data and exception) and the kind's
// drain is handed to the main thread's queue. Work queued there passes the
// component's call gate, so a component that has gone never runs it.
//
// Release after the disconnect: every path that delivers a disconnect
// (the component's own, a sub-protocol object's, the registered API's) holds
// one TqirWSRelease for the connection. When the last of them has finished
// (handler returned or raised, item dropped) the connection is released
// once, through DoFreeConnection of the component that received the
// disconnect from the transport (a server parks it there).
//
// Most derived destructors call StopEvents() first.
#pragma once

#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/MemoryStream.h"
#include "websockets/core/protocol/qirBase_Classes.h"
#include "websockets/core/base/qirNotifyObjectList.h"
#include "websockets/core/base/qirSocket_Classes.h"
#include "websockets/core/base/qirSocket_Options.h"
#include "websockets/core/websocket/qirWebSocket_Classes.h"
#include "websockets/core/protocol/qirWebSocket_Extensions.h"
#include "websockets/core/protocol/qirWebSocket_Types.h"

namespace qir {

class TqirWSComponent_Base;
class TqirWSComponent;
class TqirWSAPI;
class TqirWSProtocol;

// Name of the broker sub-protocol: offered first and the fallback target of a
// disconnect whose protocol names it.
inline constexpr const char* kqirBrokerProtocol = "qirbroker";

// Releases one connection through its owner when the last holder lets go.
// Holders are the pending or running disconnect notifications of every
// component the disconnect was routed to. The owner is reached through its
// call gate: an owner that has gone releases nothing (its references are
// dropped with it).
class TqirWSRelease {
 public:
  TqirWSRelease(TqirWSComponent_Base* owner, std::shared_ptr<TqirCallGate> gate, TqirWSConnectionPtr connection);
  ~TqirWSRelease();
  TqirWSRelease(const TqirWSRelease&) = delete;
  TqirWSRelease& operator=(const TqirWSRelease&) = delete;

 private:
  TqirWSComponent_Base* owner_;
  std::shared_ptr<TqirCallGate> gate_;
  TqirWSConnectionPtr connection_;
};
using TqirWSReleasePtr = std::shared_ptr<TqirWSRelease>;

// One pending event.
class TqirWSNotifyObject {
 public:
  TqirWSConnectionPtr Connection;
  int32_t Int = 0;                  // close code of a disconnect, opcode of a fragment
  std::exception_ptr RawException;  // keeps the exception object alive
  plat::MemoryStream Stream;        // the item's own copy
  std::string Text;
  std::string Text1;         // "1"/"0": continuation flag of a fragment
  TqirWSReleasePtr Release;  // disconnects: the release this delivery holds
};

class TqirWSObjectList : public TqirNotifyObjectList<TqirWSNotifyObject> {
 public:
  void AddFragment(const TqirWSConnectionPtr& c, const plat::MemoryStream& data, TOpcode opcode, bool continuation);
};

class TqirWSComponent_Base : public TqirTCPComponent_Base {
 public:
  TqirWSComponent_Base();
  ~TqirWSComponent_Base() override;

  // Marks the calling thread, for the scope's life, as running a step of
  // aOwner that aOwner's end waits for before it stops its events (a
  // server's pass on one of its connections: the server stops its
  // listener, which waits for every pass, before StopEvents). Message
  // events aOwner reports in that step take no pass through its call gate:
  // the step already keeps aOwner alive, and a Close() would only wait for
  // the step that the end has waited for already.
  class TStepScope {
   public:
    explicit TStepScope(const TqirWSComponent_Base* aOwner) noexcept : outer_(current_) { current_ = aOwner; }
    ~TStepScope() { current_ = outer_; }
    TStepScope(const TStepScope&) = delete;
    TStepScope& operator=(const TStepScope&) = delete;
    // True inside a step of aOwner on this thread (the innermost scope).
    static bool InStepOf(const TqirWSComponent_Base* aOwner) noexcept { return current_ == aOwner; }

   private:
    const TqirWSComponent_Base* outer_;
    static thread_local const TqirWSComponent_Base* current_;
  };

  void SetOnConnect(TqirWSConnectEvent h);
  void SetOnDisconnect(TqirWSDisconnectEvent h);
  void SetOnMessage(TqirWSMessageEvent h);
  void SetOnBinary(TqirWSBinaryEvent h);
  void SetOnFragmented(TqirWSFragmentedEvent h);
  void SetOnError(TqirWSErrorEvent h);
  void SetOnException(TqirExceptionEvent h);
  TqirWSConnectEvent OnConnect() const;
  TqirWSDisconnectEvent OnDisconnect() const;
  TqirWSMessageEvent OnMessage() const;
  TqirWSBinaryEvent OnBinary() const;
  TqirWSFragmentedEvent OnFragmented() const;
  TqirWSErrorEvent OnError() const;
  TqirExceptionEvent OnException() const;

  // While true, incoming texts, binaries and fragments are held; switching
  // it off delivers the held texts, then binaries, then fragments, each once.
  // Ignored while the held messages are being delivered.
  bool QueueMessages() const { return queueMessages_.load(); }
  void SetQueueMessages(bool value);
  // Drops the held messages undelivered.
  void QueueClear() { DoQueueClear(); }

  // ---- called by the transports on the thread that observed the event ----

  virtual void DoNotifyConnect(const TqirWSConnectionPtr& c);
  // Marks the connection disconnected, delivers the disconnect and then
  // releases the connection (also when a handler raises).
  virtual void DoNotifyDisconnect(const TqirWSConnectionPtr& c);
  // Text: the connection's MsgReceived.
  virtual void DoNotifyMessage(const TqirWSConnectionPtr& c);
  // The message as the transport received it.
  virtual void DoNotifyMessage(const TqirWSConnectionPtr& c, const std::string& aText);
  // Data: the connection's MsgBinaryReceived.
  virtual void DoNotifyBinary(const TqirWSConnectionPtr& c);
  virtual void DoNotifyBinary(const TqirWSConnectionPtr& c, plat::MemoryStream& aData);
  virtual void DoNotifyFragmented(const TqirWSConnectionPtr& c, plat::MemoryStream& aData, TOpcode aOpCode,
                                  bool aContinuation);
  // Text: the connection's MsgError.
  virtual void DoNotifyError(const TqirWSConnectionPtr& c);
  // Text and exception: the connection's MsgException and RawException.
  virtual void DoNotifyException(const TqirWSConnectionPtr& c);
  // A failure without a connection.
  virtual void DoNotifyException(const std::string& aText, std::exception_ptr e);

  // Reports a protocol error and drops the connection. Never throws.
  void DoError(const TqirWSConnectionPtr& c, const std::string& aText) noexcept;
  // Reports an exception; drops the connection when aDisconnect is set, or
  // always when there is no exception handler. Never throws.
  void DoException(const TqirWSConnectionPtr& c, const std::string& aText, bool aDisconnect,
                   std::exception_ptr e) noexcept;

  // The delivery of a disconnect that holds release until its handler has
  // run (see the top of this file); the single-argument form makes a release
  // through this component.
  virtual void DoNotifyDisconnect(const TqirWSConnectionPtr& c, TqirWSReleasePtr release);
  // A release of c through this component.
  TqirWSReleasePtr MakeRelease(const TqirWSConnectionPtr& c);
  // Calls handed to the main thread pass this gate.
  std::shared_ptr<TqirCallGate> Gate() const { return gate_; }

 protected:
  friend class TqirWSRelease;

  virtual void DoEventConnect(const TqirWSConnectionPtr& c);
  virtual void DoEventDisconnect(const TqirWSConnectionPtr& c, int32_t aCode);
  virtual void DoEventMessage(const TqirWSConnectionPtr& c, const std::string& aText);
  virtual void DoEventBinary(const TqirWSConnectionPtr& c, plat::MemoryStream& aData);
  virtual void DoEventFragmented(const TqirWSConnectionPtr& c, plat::MemoryStream& aData, TOpcode aOpCode,
                                 bool aContinuation);
  virtual void DoEventError(const TqirWSConnectionPtr& c, const std::string& aText);
  virtual void DoEventException(const TqirWSConnectionPtr& c, const std::string& aText, std::exception_ptr e);
  virtual void DoProcessQueue();
  virtual void DoQueueClear();

  // No event is delivered from then on, queued main-thread work of this
  // component is withdrawn, and a drain or release running on another thread
  // has finished when it returns. Pending disconnects drop their connection
  // references. Idempotent.
  void StopEvents();

  // Runs fn on the main thread later (neAsynchronous) or while the caller
  // waits (neSynchronous), through the call gate. Nothing when the
  // component has gone.
  void Dispatch(std::function<void()> fn, bool wait);

  // DoFreeConnection with every error swallowed.
  void ReleaseConnection(const TqirWSConnectionPtr& c) noexcept;

 private:
  enum Kind { kConnect, kDisconnect, kMessage, kBinary, kFragmented, kError, kException, kKinds };
  void Post(Kind k);
  void Drain(Kind k);

  std::shared_ptr<TqirCallGate> gate_;
  std::atomic<bool> stopped_{false};
  std::array<TqirWSObjectList, kKinds> notify_;
  std::array<bool, kKinds> draining_{};  // under the kind's list lock
  TqirWSObjectList heldMessages_;
  TqirWSObjectList heldBinaries_;
  TqirWSObjectList heldFragments_;
  std::atomic<bool> queueMessages_{false};
  std::atomic<bool> queueProcessing_{false};

  mutable std::mutex handlersMu_;
  TqirWSConnectEvent onConnect_;
  TqirWSDisconnectEvent onDisconnect_;
  // Read per message without a lock or a count: every message or binary
  // handler set stays allocated (in keptHandlers_) until the component goes,
  // so one replaced while a message runs it is not destroyed under it.
  std::atomic<const TqirWSMessageEvent*> onMessage_{nullptr};
  std::atomic<const TqirWSBinaryEvent*> onBinary_{nullptr};
  std::vector<std::shared_ptr<const void>> keptHandlers_;  // handlersMu_
  TqirWSFragmentedEvent onFragmented_;
  TqirWSErrorEvent onError_;
  TqirExceptionEvent onException_;
};

class TqirWSDrafts : public TqirPersistent {
 public:
  std::string ClassName() const override { return "TqirWSDrafts"; }
  void Assign(const TqirPersistent& Source) override;
  bool Hixie76 = true;
};

class TqirWSSpecifications : public TqirPersistent {
 public:
  std::string ClassName() const override { return "TqirWSSpecifications"; }
  void Assign(const TqirPersistent& Source) override;
  TqirWSDrafts Drafts;
  bool RFC6455 = true;
  bool RFC8441 = false;
};

// The routing layer: connections that negotiated a sub-protocol go to the
// matching protocol objects, the others to the registered API when there is
// one (and, with the API's RawMessages on, to this component's own handlers
// as well), else to this component's own handlers.
//
// Options (Specifications, LogFile, Extensions, TCPKeepAlive) are set before
// the component becomes active; setters copy.
class TqirWSComponent : public TqirWSComponent_Base {
 public:
  TqirWSComponent();
  ~TqirWSComponent() override;

  void DoNotifyConnect(const TqirWSConnectionPtr& c) override;
  void DoNotifyDisconnect(const TqirWSConnectionPtr& c) override;
  void DoNotifyMessage(const TqirWSConnectionPtr& c, const std::string& aText) override;
  void DoNotifyBinary(const TqirWSConnectionPtr& c, plat::MemoryStream& aData) override;
  using TqirWSComponent_Base::DoNotifyBinary;
  using TqirWSComponent_Base::DoNotifyMessage;
  void DoNotifyFragmented(const TqirWSConnectionPtr& c, plat::MemoryStream& aData, TOpcode aOpCode,
                          bool aContinuation) override;
  void DoNotifyError(const TqirWSConnectionPtr& c) override;
  void DoNotifyException(const TqirWSConnectionPtr& c) override;
  using TqirWSComponent_Base::DoNotifyDisconnect;
  using TqirWSComponent_Base::DoNotifyException;

  // ---- sub-protocols ----

  // True when aProtocol (ignoring case) is the object's Protocol or
  // Guid.Protocol, or one of its comma-separated names (optionally with the
  // Guid prefix).
  static bool IsSameProtocol(const std::string& aProtocol, const TqirWSProtocol& aObject);
  // Registers the object (not owned beyond the shared reference): it gets
  // this component's NotifyEvents.
  virtual void DoRegisterProtocol(std::shared_ptr<TqirWSProtocol> aObject);
  // Creates a protocol object with this name and this component's seven
  // handlers, unless one with exactly this Protocol is listed.
  virtual void DoRegisterProtocol(const std::string& aName);
  virtual void DoUnRegisterProtocol(const TqirWSProtocol* aObject);
  // Takes out every object whose Protocol equals the name exactly.
  virtual void DoUnRegisterProtocol(const std::string& aName);
  void RegisterProtocol(std::shared_ptr<TqirWSProtocol> aObject) { DoRegisterProtocol(std::move(aObject)); }
  void RegisterProtocol(const std::string& aName) { DoRegisterProtocol(aName); }
  void UnRegisterProtocol(const TqirWSProtocol* aObject) { DoUnRegisterProtocol(aObject); }
  void UnRegisterProtocol(const std::string& aName) { DoUnRegisterProtocol(aName); }
  std::vector<std::shared_ptr<TqirWSProtocol>> Protocols() const;
  // The sub-protocols offered in the handshake, comma-separated.
  std::string GetProtocols() const;

  // ---- API ----

  // Makes api the registered API (replacing any earlier one) and gives it
  // this component's NotifyEvents. Normally called through the API's
  // SetServer/SetClient.
  virtual void RegisterAPI(TqirWSAPI* aAPI);
  // Clears the registered API whatever is given.
  virtual void UnRegisterAPI(TqirWSAPI* aAPI);
  TqirWSAPI* API() const;

  // ---- options ----

  TqirWSSpecifications& Specifications() { return specifications_; }
  void SetSpecifications(const TqirWSSpecifications& v) { specifications_.Assign(v); }
  TqirWSLogFile& LogFile() { return logFile_; }
  void SetLogFile(const TqirWSLogFile& v) { logFile_.Assign(v); }
  TqirWSExtensions& Extensions() { return extensions_; }
  void SetExtensions(const TqirWSExtensions& v) { extensions_.Assign(v); }
  TqirTCPKeepAlive& TCPKeepAlive() { return keepAlive_; }
  void SetTCPKeepAlive(const TqirTCPKeepAlive& v) { keepAlive_.Assign(v); }

  // ---- send queue ----

  // Sends the connection's queued writes: list 0, then 1, then 2, each only
  // while the connection is Enabled. Items appended meanwhile wait for the
  // next flush. A send that raises ends the flush of that list (its other
  // moved items are dropped) and propagates. Call on the connection's own
  // thread.
  virtual void DoFlushQueue(const TqirWSConnectionPtr& c);

  // ---- handshake ----

  void SetOnHandshake(TqirWSHandshakeEvent h);
  TqirWSHandshakeEvent OnHandshake() const;
  // Lets the application change the handshake response headers
  // (HeadersResponse). neNoSync: at once; otherwise on the main thread while
  // the caller waits, and only when a handler is assigned.
  virtual void DoNotifyHandshake(const TqirWSConnectionPtr& c);

  // ---- timers of the server and client bases ----
  // Heartbeat, heartbeat time-out and watchdog live in the server and client
  // components, which override these; empty here.
  virtual void DoStartHeartBeat() {}
  virtual void DoStopHeartBeat() {}
  virtual void DoStartHeartBeatTimeout() {}
  virtual void DoStopHeartBeatTimeout() {}
  virtual void DoStartWatchDog() {}
  virtual void DoStopWatchDog() {}
  // Watchdog attempts counted so far, and the limit (0: unlimited).
  virtual int32_t WatchDogAttemptCount() const { return 0; }
  virtual void SetWatchDogAttemptCount(int32_t) {}
  virtual int32_t WatchDogAttempts() const { return 0; }

 protected:
  virtual void DoEventHandshake(const TqirWSConnectionPtr& c, std::vector<std::string>& aHeaders);

 private:
  // The registered API entered through its call gate, or nothing.
  struct APIRef;
  APIRef EnterAPI() const;
  std::vector<std::shared_ptr<TqirWSProtocol>> Matching(const std::string& protocol) const;
  void FlushQueueList(const TqirWSConnectionPtr& c, TqirQueueList& list);

  mutable std::mutex routeMu_;  // protocols_ and api_
  std::vector<std::shared_ptr<TqirWSProtocol>> protocols_;
  TqirWSAPI* api_ = nullptr;
  std::shared_ptr<TqirCallGate> apiGate_;
  // An API is registered (written under routeMu_): messages of a component
  // without one take no lock to find that out.
  std::atomic<bool> hasAPI_{false};

  TqirWSSpecifications specifications_;
  TqirWSLogFile logFile_;
  TqirWSExtensions extensions_;
  TqirTCPKeepAlive keepAlive_;

  mutable std::mutex handshakeMu_;
  TqirWSHandshakeEvent onHandshake_;
};

}  // namespace qir
