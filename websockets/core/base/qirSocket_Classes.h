// Roots of every connection object and every network component.
//
// Connections are created with std::make_shared and shared by everyone who
// uses them (see the lifetime model in qirBase_Classes.h). Each connection and
// each component has a general lock and six numbered locks (0 to 5); lock 0 of
// a connection guards its subscription list, the general lock whole frame
// writes. Lock numbers outside 0..5 are ignored by enter and leave alike.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/MemoryStream.h"
#include "websockets/core/protocol/qirBase_Classes.h"
#include "websockets/core/protocol/qirWebSocket_Types.h"

namespace qir {

using TDateTime = std::chrono::system_clock::time_point;

// The time to the system clock's tick (a few milliseconds), for stamps read
// on every message: a fraction of the cost of the exact time.
inline TDateTime CoarseNow() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return std::chrono::system_clock::now();
  return TDateTime(std::chrono::duration_cast<TDateTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                   std::chrono::nanoseconds(ts.tv_nsec)));
}

inline constexpr int kqirNumberedLocks = 6;

class TqirSocketConnection_Base : public std::enable_shared_from_this<TqirSocketConnection_Base> {
 public:
  TqirSocketConnection_Base();
  TqirSocketConnection_Base(const TqirSocketConnection_Base&) = delete;
  TqirSocketConnection_Base& operator=(const TqirSocketConnection_Base&) = delete;
  virtual ~TqirSocketConnection_Base();

  virtual void DoEnterCS();
  virtual void DoEnterCS(int aId);
  virtual void DoLeaveCS();
  virtual void DoLeaveCS(int aId);
  // Enters the general lock only when that needs no wait; true when
  // entered (leave with DoLeaveCS).
  bool TryEnterCS() { return general_.TryAcquire(); }
  virtual bool GetActive() = 0;
  // Made once, on first read, as 32 upper-case hex digits; never changes.
  virtual std::string GetGuid();
  virtual std::string GetIP() { return {}; }
  virtual std::string GetLocalIP() { return {}; }
  virtual int GetLocalPort() { return 0; }
  virtual int GetPort() { return 0; }
  virtual TwsIPVersion GetIPVersion() = 0;
  // True when no thread holds the general lock.
  virtual bool GetCanFree();

  std::string Guid() { return GetGuid(); }
  bool CanFree() { return GetCanFree(); }

  // Socket-level flag: set when the connection is parked for release.
  bool SocketDisconnected() const { return socketDisconnected_.load(); }
  void SetSocketDisconnected(bool value) { socketDisconnected_ = value; }

  // Written by the reading thread per read step, read by timers on other
  // threads that order nothing else by it: relaxed on both sides.
  TDateTime LastMsgRcv() const { return lastMsgRcv_.load(std::memory_order_relaxed); }
  void SetLastMsgRcv(TDateTime t) { lastMsgRcv_.store(t, std::memory_order_relaxed); }
  const TDateTime CreatedAt;

  // The exception handed to the exception event. The connection keeps the
  // exception object alive (a std::exception_ptr), so it stays valid for a
  // handler that runs later on another thread.
  std::exception_ptr RawException() const;
  void SetRawException(std::exception_ptr e);

  // Free for the application; the connection shares ownership of it.
  std::shared_ptr<void> Data() const;
  void SetData(std::shared_ptr<void> data);

  std::atomic<bool> IsInternal{false};
  std::atomic<int64_t> RecBytes{0};
  std::atomic<int64_t> SendBytes{0};
  std::atomic<TwsTransport> Transport{TwsTransport::trpUndefined};

 protected:
  // Guards the text and object fields of this class and its descendants that
  // the connection's thread writes while other threads read them.
  mutable std::mutex FieldsLock;

 private:
  TqirCriticalSection general_;
  // Each made on first use: most connections never take them.
  std::array<std::atomic<TqirCriticalSection*>, kqirNumberedLocks> numbered_{};
  std::once_flag guidOnce_;
  std::string guid_;
  std::atomic<bool> socketDisconnected_{false};
  std::atomic<TDateTime> lastMsgRcv_{TDateTime{}};
  std::exception_ptr rawException_;
  std::shared_ptr<void> data_;
};

// Holds a connection's general lock for a scope.
class GeneralLock {
 public:
  explicit GeneralLock(TqirSocketConnection_Base& c) : c_(c) { c_.DoEnterCS(); }
  ~GeneralLock() { c_.DoLeaveCS(); }
  GeneralLock(const GeneralLock&) = delete;
  GeneralLock& operator=(const GeneralLock&) = delete;

 private:
  TqirSocketConnection_Base& c_;
};

class TqirSocketConnection : public TqirSocketConnection_Base {};

class TqirTCPConnection_Base : public TqirSocketConnection {
 public:
  // Text of the last text message.
  std::string MsgReceived() const;
  void SetMsgReceived(std::string text);
  // The same, shared with whoever delivers it (no copy of the text).
  void SetMsgReceived(std::shared_ptr<const std::string> text);
  // The last binary message. The stream belongs to the connection; use it on
  // the connection's thread or under the general lock.
  plat::MemoryStream& MsgBinaryReceived() { return msgBinary_; }
  std::string MsgException() const;
  void SetMsgException(std::string text);

  std::atomic<bool> MustDisconnect{false};
  std::atomic<TtcpEOFScanBuffer> TCPEndOfFrameScanBuffer{TtcpEOFScanBuffer::eofScanNone};

  // Bytes that end a message on raw TCP.
  std::vector<uint8_t> TCPEndOfFrame() const;
  void AddTCPEndOfFrame(uint8_t b);
  void ClearTCPEndOfFrame();

  // Drops the socket at once without a closing handshake; the transports
  // implement it.
  virtual void DropConnection() {}

 private:
  std::shared_ptr<const std::string> msgReceived_;
  std::string msgException_;
  plat::MemoryStream msgBinary_;
  std::vector<uint8_t> endOfFrame_;
};

class TqirTCPConnection : public TqirTCPConnection_Base {};

// Delivery mode a component starts with: this library is linked into
// programs, so events go to the main thread unless the owner says otherwise.
inline constexpr TwsNotifyEvent kqirDefaultNotifyEvents = TwsNotifyEvent::neAsynchronous;

class TqirSocketComponent_Base : public TqirComponent_Base {
 public:
  TqirSocketComponent_Base() = default;

  // The library's public lock brackets.
  void EnterCS() { DoEnterCS(); }
  void EnterCS(int aId) { DoEnterCS(aId); }
  void LeaveCS() { DoLeaveCS(); }
  void LeaveCS(int aId) { DoLeaveCS(aId); }
  bool AssignedCS() { return DoAssignedCS(); }
  bool AssignedCS(int aId) { return DoAssignedCS(aId); }

  TwsNotifyEvent NotifyEvents() const { return notify_.load(); }
  void SetNotifyEvents(TwsNotifyEvent value) { DoSetNotifyEvents(value); }

 protected:
  virtual void DoEnterCS();
  virtual void DoEnterCS(int aId);
  virtual void DoLeaveCS();
  virtual void DoLeaveCS(int aId);
  virtual bool DoAssignedCS() { return true; }
  virtual bool DoAssignedCS(int aId) { return aId >= 0 && aId < kqirNumberedLocks; }
  virtual void DoSetNotifyEvents(TwsNotifyEvent value) { notify_ = value; }
  // Releases the component's claim on a connection after its disconnect:
  // the reference given is dropped. Servers override it to park the
  // connection until it can be released.
  virtual void DoFreeConnection(std::shared_ptr<TqirSocketConnection_Base> aConnection);

 private:
  TqirCriticalSection general_;
  std::array<TqirCriticalSection, kqirNumberedLocks> numbered_;
  std::atomic<TwsNotifyEvent> notify_{kqirDefaultNotifyEvents};
};

class TqirTCPComponent_Base : public TqirSocketComponent_Base {};

}  // namespace qir
