// TqirTCPComponent: the TCP-level event core. Transports report what happened
// on a connection (connected, text, binary, exception, disconnected) through
// the DoNotify operations; NotifyEvents decides where the application's
// handler runs:
//   neNoSync        at once, on the reporting thread;
//   neAsynchronous  later on the main thread (the reporter does not wait);
//   neSynchronous   on the main thread while the reporter waits.
// For the last two the event is kept in its kind's pending list (holding a
// reference to the connection and copies of text, data and exception) and the
// list's drain is handed to the main thread's queue. After its disconnect
// event a connection is released through DoFreeConnection.
#pragma once

#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime/MemoryStream.h"
#include "websockets/core/protocol/qirBase_Classes.h"
#include "websockets/core/base/qirNotifyObjectList.h"
#include "websockets/core/base/qirSocket_Classes.h"
#include "websockets/core/protocol/qirWebSocket_Types.h"

namespace qir {

// One pending event.
class TqirTCPNotifyObject {
 public:
  TqirTCPConnectionPtr Connection;
  int32_t Int = 0;
  std::exception_ptr RawException;  // keeps the exception object alive
  plat::MemoryStream Stream;        // the item's own copy
  std::string Text;
  std::string Text1;
};

class TqirTCPObjectList : public TqirNotifyObjectList<TqirTCPNotifyObject> {};

class TqirTCPComponent : public TqirTCPComponent_Base {
 public:
  TqirTCPComponent();
  ~TqirTCPComponent() override;

  void SetOnConnect(TqirTCPConnectEvent h);
  void SetOnDisconnect(TqirTCPDisconnectEvent h);
  void SetOnMessage(TqirTCPMessageEvent h);
  void SetOnBinary(TqirTCPBinaryEvent h);
  void SetOnException(TqirTCPExceptionEvent h);

  // While true, incoming text and binary messages are held; switching it off
  // delivers the held texts, then the held binaries, each once.
  bool QueueMessages() const { return queueMessages_.load(); }
  void SetQueueMessages(bool value);
  // Drops the held messages undelivered.
  void QueueClear() { DoQueueClear(); }

  // Called by the transports on the thread that observed the event.
  void DoNotifyConnect(const TqirTCPConnectionPtr& c);
  void DoNotifyDisconnect(const TqirTCPConnectionPtr& c);
  // Text: the connection's MsgReceived.
  void DoNotifyMessage(const TqirTCPConnectionPtr& c);
  // Data: the connection's MsgBinaryReceived.
  void DoNotifyBinary(const TqirTCPConnectionPtr& c);
  // Text and exception: the connection's MsgException and RawException.
  void DoNotifyException(const TqirTCPConnectionPtr& c);

  // Reports an exception of a connection and drops the connection. Never
  // throws.
  void DoException(const TqirTCPConnectionPtr& c, const std::string& text, std::exception_ptr e) noexcept;

 protected:
  virtual void DoEventConnect(const TqirTCPConnectionPtr& c);
  virtual void DoEventDisconnect(const TqirTCPConnectionPtr& c);
  virtual void DoEventMessage(const TqirTCPConnectionPtr& c, const std::string& text);
  virtual void DoEventBinary(const TqirTCPConnectionPtr& c, plat::MemoryStream& data);
  virtual void DoEventException(const TqirTCPConnectionPtr& c, const std::string& text, std::exception_ptr e);
  virtual void DoProcessQueue();
  virtual void DoQueueClear();

  // Most derived destructors call this first: no event is delivered from then
  // on, and a drain running on another thread has finished when it returns.
  void StopEvents();

 private:
  enum Kind { kConnect, kDisconnect, kMessage, kBinary, kException, kKinds };
  void Dispatch(Kind k);
  void Drain(Kind k);
  void FreeAfterDisconnect(const TqirTCPConnectionPtr& c) noexcept;

  std::shared_ptr<TqirCallGate> gate_;
  std::array<TqirTCPObjectList, kKinds> notify_;
  std::array<bool, kKinds> draining_{};  // under the kind's list lock
  TqirTCPObjectList heldMessages_;
  TqirTCPObjectList heldBinaries_;
  std::atomic<bool> queueMessages_{false};
  std::atomic<bool> queueProcessing_{false};

  std::mutex handlersMu_;
  TqirTCPConnectEvent onConnect_;
  TqirTCPDisconnectEvent onDisconnect_;
  TqirTCPMessageEvent onMessage_;
  TqirTCPBinaryEvent onBinary_;
  TqirTCPExceptionEvent onException_;
};

}  // namespace qir
