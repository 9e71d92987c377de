// TqirWSConnection: the library's handle of one WebSocket connection, and its
// send queue.
//
// Servers and clients create connections (std::make_shared, see the lifetime
// model in qirBase_Classes.h); the application receives them in its events
// and writes with WriteData, closes with Disconnect and may Ping. Transports
// (the frame engine, HTTP/2) derive from TqirWSConnection_Abstract and
// implement the write hooks DoWriteData/DoPing, the close operations and the
// seven byte primitives.
//
// Writing: WriteData goes out at once through DoWriteData on the caller's
// thread when the kind's queue level is qmNone; otherwise it is appended to
// queue list 0, 1 or 2 and sent later by the owning component's flush
// (TqirWSComponent::DoFlushQueue, on the connection's own thread). WriteData
// takes no lock itself; the transport writes each whole frame under the
// general lock, so concurrent writers never interleave on the wire.
//
// What the transport reports back (so that waiting callers wake up):
//   SetMsgReceived(text)         a text message arrived (before DoEventMessage)
//   SetMsgBinaryReceived(bytes)  a binary message arrived (before DoEventBinary)
//   SetPong(text)                a pong arrived (also sets LastPong)
//   SetDisconnected(true)        the connection ends
// DoEventMessage and DoEventBinary wake waiters as well.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/MemoryStream.h"
#include "websockets/core/protocol/qirBase_Classes.h"
#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/base/qirBase_Queues.h"
#include "websockets/core/base/qirSocket_Classes.h"
#include "websockets/core/base/qirSocket_Options.h"
#include "websockets/core/protocol/qirWebSocket_Extensions.h"
#include "websockets/core/protocol/qirWebSocket_Types.h"

namespace qir {

// One pending write.
class TqirQueueObject {
 public:
  int32_t Size = 0;
  TwsStreaming Streaming = TwsStreaming::stmNone;
  std::string Text;  // text and ping items
  TOpcode OpCode = TOpcode::opText;

  // The item's own copy of a binary message.
  plat::MemoryStream& Stream() { return stream_; }
  // Replaces the item's stream with a copy of the whole given stream, read
  // from position 0 in blocks of 1 MiB (the source's position moves).
  void SetStream(plat::Stream& aSource);

 private:
  plat::MemoryStream stream_;
};

class TqirQueueList : public TqirThreadList<TqirQueueObject> {
 public:
  ~TqirQueueList() override { FreeObjects(); }
  // Drops every item, first to last, under the list's lock.
  void FreeObjects();
  int Count() {
    Locked l(*this);
    return static_cast<int>(l->size());
  }
};

class TqirWSQueue : public TqirPersistent {
 public:
  std::string ClassName() const override { return "TqirWSQueue"; }
  void Assign(const TqirPersistent& Source) override;
  // Readable from any thread while writers run.
  std::atomic<TwsQueueMsgLevels> Level{TwsQueueMsgLevels::qmNone};
};

class TqirWSQueueOptions : public TqirPersistent {
 public:
  std::string ClassName() const override { return "TqirWSQueueOptions"; }
  void Assign(const TqirPersistent& Source) override;
  TqirWSQueue Binary;
  TqirWSQueue Ping;
  TqirWSQueue Text;
};

// Index of the queue list for a level: qmLevel1 -> 1, qmLevel2 -> 2,
// anything else -> 0.
int QueueListIndex(TwsQueueMsgLevels aLevel);

// A handler read per message without a lock. The first one set lives in
// place; a later replacement is allocated and every one set stays until the
// owner goes, so a handler replaced while a message runs it is not destroyed
// under it. Writers hold the owner's handler lock.
template <class F>
class TqirPublishedHandler {
 public:
  void Set(F h) {
    if (!h) {
      current_.store(nullptr, std::memory_order_release);
      return;
    }
    if (!first_) {  // never changed again once set
      first_ = std::move(h);
      current_.store(&first_, std::memory_order_release);
      return;
    }
    auto node = std::make_unique<Kept>(Kept{std::move(h), std::move(kept_)});
    current_.store(&node->handler, std::memory_order_release);
    kept_ = std::move(node);
  }
  const F* Get() const { return current_.load(std::memory_order_acquire); }

 private:
  struct Kept {
    F handler;
    std::unique_ptr<Kept> next;
  };
  std::atomic<const F*> current_{nullptr};
  F first_;
  std::unique_ptr<Kept> kept_;
};

class TqirWSConnection : public TqirTCPConnection {
 public:
  TqirWSConnection();
  ~TqirWSConnection() override;

  // This connection as a shared reference (valid while someone holds it).
  TqirWSConnectionPtr Self();

  // While one lives on a thread, the message events that thread raises on
  // the connection hand the application the caller's reference (held by
  // the caller for the scope) instead of taking a new one. A reference
  // emptied meanwhile is not used.
  class TSelfScope {
   public:
    explicit TSelfScope(const TqirWSConnectionPtr& aSelf) : self_(&aSelf), outer_(current_) { current_ = this; }
    ~TSelfScope() { current_ = outer_; }
    TSelfScope(const TSelfScope&) = delete;
    TSelfScope& operator=(const TSelfScope&) = delete;

   private:
    friend class TqirWSConnection;
    const TqirWSConnectionPtr* self_;
    TSelfScope* outer_;
    static inline thread_local TSelfScope* current_ = nullptr;
  };

  // ---- configuration, set before the connection carries messages ----

  TqirWSExtensions& Extensions() { return extensions_; }
  // Copies the given set into the connection's own.
  virtual void SetExtensions(const TqirWSExtensions& aValue);
  TqirWSQueueOptions& QueueOptions() { return queueOptions_; }
  // Copies the levels.
  void SetQueueOptions(const TqirWSQueueOptions& aValue) { queueOptions_.Assign(aValue); }
  // Queue list 0, 1 or 2 (clamped), created on first use.
  TqirQueueList& QueueList(int aIndex);
  // The list when it exists, else nullptr (creates nothing).
  TqirQueueList* ExistingQueueList(int aIndex) const;

  std::atomic<TwsSpecification> Specification{TwsSpecification::spRFC6455};
  std::atomic<bool> Masked{false};
  std::atomic<bool> ValidateUTF8{false};
  std::atomic<bool> RaiseDisconnectExceptions{true};
  std::atomic<TwsFragmentedMessages> FragmentedMessages{TwsFragmentedMessages::frgOnlyBuffer};
  std::atomic<bool> CleanDisconnect{true};
  std::atomic<bool> NotifyConnection{true};
  std::atomic<bool> NotifyDisconnection{true};

 private:
  // What every message reads, on a few cache lines beside the flags above.
  std::atomic<bool> enabled_{false};
  std::atomic<bool> disconnected_{false};
  std::atomic<bool> hasProtocol_{false};
  // SetMsgReceived counted the next DoEventMessage; taken without waitMu_
  // (a reported message is not counted twice).
  std::atomic<bool> textReported_{false};
  std::atomic<bool> binaryReported_{false};
  std::atomic<int> textWaiters_{0};  // changed under waitMu_
  std::atomic<int> binaryWaiters_{0};
  TqirPublishedHandler<TqirWSMessageEvent> onMessage_;
  TqirPublishedHandler<TqirWSBinaryEvent> onBinary_;
  TqirWSQueueOptions queueOptions_;

 public:

  // Negotiated sub-protocol; empty when none.
  std::string Protocol() const;
  void SetProtocol(std::string aValue);
  // Protocol() is not empty (read without the lock, for routing per message).
  bool HasProtocol() const { return hasProtocol_.load(std::memory_order_acquire); }
  std::string URL() { return GetURL(); }

  // ---- state ----

  std::atomic<int32_t> CloseCode{0};
  std::string CloseReason() const;
  void SetCloseReason(std::string aValue);
  // Text of the last protocol error, handed to the error event.
  std::string MsgError() const;
  void SetMsgError(std::string aValue);

  // The connection may carry messages: false until the transport's handshake
  // has completed.
  bool Enabled() const { return enabled_.load(); }
  // For the transport and the handshake code.
  void SetEnabled(bool aValue) { enabled_ = aValue; }

  bool Disconnected() const { return disconnected_.load(); }
  // While the flag is still false the queued writes are dropped (whatever
  // aValue is); then the flag takes aValue. Wakes waiting callers.
  void SetDisconnected(bool aValue);

  // Ping times (local clock); FirstPing once, LastPing on every ping sent,
  // LastPong when a pong arrives.
  TDateTime FirstPing() const { return firstPing_.load(); }
  TDateTime LastPing() const { return lastPing_.load(); }
  TDateTime LastPong() const { return lastPong_.load(); }
  void SetLastPong(TDateTime t) { lastPong_ = t; }
  // Payload of the last pong received.
  std::string Pong() const;
  // The transport reports a pong: stores it, sets LastPong, wakes Ping.
  void SetPong(std::string aText);

  // The transport reports a text message: stores MsgReceived and wakes
  // WriteAndWaitData.
  void SetMsgReceived(std::string aText);
  // The same, the text shared with the message event (no copy).
  void SetMsgReceived(std::shared_ptr<const std::string> aText);
  // The transport reports a binary message: replaces MsgBinaryReceived with
  // these bytes and wakes WriteAndWaitData. Call on the connection's thread.
  void SetMsgBinaryReceived(std::string aBytes);
  // The same without a copy: MsgBinaryReceived takes aData's bytes and
  // aData gets MsgBinaryReceived's former buffer (its content is stale).
  void SetMsgBinaryReceived(plat::MemoryStream& aData);

  // Extra response headers of the handshake; the handshake event may change
  // them. Used on the connection's thread during the handshake only.
  std::vector<std::string>& HeadersResponse() { return headersResponse_; }

  // Per-connection data of sub-protocols; freed with the connection.
  TqirQueue& ProtocolData() { return protocolData_; }
  // Per-connection data of an API component (shared with the API).
  std::shared_ptr<void> APIData() const;
  void SetAPIData(std::shared_ptr<void> aValue);

  // ---- writing (any thread) ----

  // Text message: queued when QueueOptions.Text.Level is not qmNone, else
  // sent at once through DoWriteData. Whole messages: size 0, stmNone.
  void WriteData(const std::string& aText, int32_t aSize = 0, TwsStreaming aStreaming = TwsStreaming::stmNone);
  // Binary message, likewise by QueueOptions.Binary.Level. A queued item
  // keeps its own copy; the caller may reuse its stream at once.
  void WriteData(plat::MemoryStream& aStream, int32_t aSize = 0, TwsStreaming aStreaming = TwsStreaming::stmNone);
  // Queued by QueueOptions.Ping.Level, else DoPing at once.
  void Ping(const std::string& aText);
  // Clears Pong, pings, then waits up to aTimeOut ms for a pong carrying
  // exactly aText. False at once for aTimeOut <= 0, and when the time passes
  // or the connection is marked disconnected. Never call it on the
  // connection's own thread (nobody would read the pong).
  bool Ping(const std::string& aText, int aTimeOut);
  // Clears MsgReceived, writes the text and waits up to aTimeOut ms for the
  // next non-empty text message (whatever it answers). Empty on time-out,
  // disconnect or aTimeOut <= 0. Never on the connection's own thread.
  std::string WriteAndWaitData(const std::string& aText, int aTimeOut);
  // The same for binary: a copy of the next non-empty binary message,
  // rewound; nothing on time-out, disconnect or aTimeOut <= 0.
  std::unique_ptr<plat::MemoryStream> WriteAndWaitData(plat::MemoryStream& aStream, int32_t aSize, int aTimeOut,
                                                       TwsStreaming aStreaming = TwsStreaming::stmNone);

  // ---- subscriptions (numbered lock 0) ----

  // Adds each comma-separated channel not yet subscribed, then raises
  // OnSubscription for it (outside the lock).
  void DoSubscribe(const std::string& aChannels);
  // Removes each listed channel that is subscribed, then raises
  // OnUnSubscription for it.
  void DoUnSubscribe(const std::string& aChannels);
  // True for an empty text, or when one of the comma-separated names is
  // subscribed.
  bool Subscribed(const std::string& aChannel);
  std::vector<std::string> Subscriptions();
  std::string LastSubscription() const;
  void SetLastSubscription(std::string aValue);
  std::string LastUnSubscription() const;
  void SetLastUnSubscription(std::string aValue);

  // ---- per-connection handlers ----

  void SetOnUpdate(TqirWSUpdateEvent h);
  void SetOnMessage(TqirWSMessageEvent h);
  void SetOnBinary(TqirWSBinaryEvent h);
  void SetOnFragmented(TqirWSFragmentedEvent h);
  void SetOnHandshake(TqirWSHandshakeEvent h);
  void SetOnSubscription(TqirWSSubscriptionEvent h);
  void SetOnUnSubscription(TqirWSSubscriptionEvent h);
  // Every handler above at once, under one lock (a server's per-connection
  // set-up); an empty member leaves that handler unassigned.
  struct THandlers {
    TqirWSUpdateEvent OnUpdate;
    TqirWSMessageEvent OnMessage;
    TqirWSBinaryEvent OnBinary;
    TqirWSFragmentedEvent OnFragmented;
    TqirWSHandshakeEvent OnHandshake;
    TqirWSSubscriptionEvent OnSubscription;
    TqirWSSubscriptionEvent OnUnSubscription;
  };
  void SetHandlers(THandlers h);
  TqirWSHandshakeEvent OnHandshake() const;

  // Called by the transport; each calls its handler when one is assigned.
  // DoEventMessage/DoEventBinary also wake the waiting operations.
  void DoEventMessage(const std::string& aText);
  void DoEventBinary(plat::MemoryStream& aData);
  void DoEventFragmented(plat::MemoryStream& aData, TOpcode aOpCode, bool aContinuation);
  void DoEventUpdate(int32_t aType);

  // ---- closing and the transport's hooks ----
  // The base versions only mark the connection disconnected (dropping the
  // queued writes); transports add the wire work after calling them.

  virtual std::string GetURL() = 0;
  virtual void Disconnect();
  virtual void Disconnect(int32_t aCloseCode);
  virtual void WriteClose(int32_t aCloseCode);
  virtual void Close();
  virtual void Close(int32_t aCloseCode);
  // Appends a ping item to the list of QueueOptions.Ping.Level.
  virtual void QueuePing(const std::string& aText);
  // Base: records FirstPing (once) and LastPing; transports then send.
  virtual void DoPing(const std::string& aText);
  // Sends now. Transports drop the write silently while not Enabled and
  // write the whole frame under the general lock; a socket error raises
  // TqirWSException "Error writing message %s.".
  virtual void DoWriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) = 0;
  virtual void DoWriteData(plat::MemoryStream& aStream, int32_t aSize, TwsStreaming aStreaming) = 0;

  // Queue appends (any thread).
  void QueueWriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming);
  void QueueWriteData(plat::MemoryStream& aStream, int32_t aSize, TwsStreaming aStreaming);

 private:
  template <class H>
  H Handler(const H& h) const {
    std::lock_guard l(handlersMu_);
    return h;
  }
  void Wake();
  // Calls fn with a shared reference to this connection: the one of a
  // TSelfScope on this thread when there is one, else Self().
  template <class Fn>
  void WithSelf(Fn&& fn) {
    for (const TSelfScope* s = TSelfScope::current_; s; s = s->outer_)
      if (s->self_->get() == this) return fn(*s->self_);
    fn(Self());
  }

  TqirWSExtensions extensions_;
  std::array<std::atomic<TqirQueueList*>, 3> queues_{};  // owned; made on first use
  std::string closeReason_;
  std::string msgError_;
  std::string protocol_;
  TqirQueue protocolData_;
  std::shared_ptr<void> apiData_;
  std::vector<std::string> subscriptions_;  // numbered lock 0
  std::string lastSubscription_;
  std::string lastUnSubscription_;
  std::atomic<TDateTime> firstPing_{TDateTime{}};
  std::atomic<TDateTime> lastPing_{TDateTime{}};
  std::atomic<TDateTime> lastPong_{TDateTime{}};
  std::vector<std::string> headersResponse_;

  // What the waiting operations wait for; guarded by waitMu_.
  mutable std::mutex waitMu_;
  std::condition_variable waitCv_;
  std::string pong_;
  // Messages are counted, and the last one kept, only while someone waits:
  // a message with no waiter takes no lock. A waiter counts itself in
  // before it writes, so the answer it waits for is counted.
  uint64_t textSeq_ = 0;  // text messages seen while waited for
  std::string lastText_;
  uint64_t binarySeq_ = 0;
  std::string lastBinary_;

  mutable std::mutex handlersMu_;
  TqirWSUpdateEvent onUpdate_;
  TqirWSFragmentedEvent onFragmented_;
  TqirWSHandshakeEvent onHandshake_;
  TqirWSSubscriptionEvent onSubscription_;
  TqirWSSubscriptionEvent onUnSubscription_;
};

// Adds the byte primitives that a transport implements.
class TqirWSConnection_Abstract : public TqirWSConnection {
 public:
  TqirWSConnection_Abstract();

  // Server/agent identification the transports send.
  std::string Software() const;
  void SetSoftware(std::string aValue);
  // The same text shared with others (a server hands every connection one).
  void SetSoftware(std::shared_ptr<const std::string> aValue);

  // Bytes received and waiting.
  virtual int GetInputBufferSize() = 0;
  // Reads up to aCount waiting bytes, appends them to aBytes and adds their
  // count to RecBytes.
  virtual void ReadBytes(TBytes& aBytes, int aCount) = 0;
  // Writes all bytes and adds their count to SendBytes.
  virtual void WriteBytes(ByteSpan aBytes) = 0;
  // Writes a text line; an empty text writes an empty line.
  virtual void WriteLn(const std::string& aText) = 0;
  virtual void WriteBufferOpen() = 0;
  virtual void WriteBufferFlush() = 0;
  virtual void WriteBufferClose() = 0;

 private:
  std::shared_ptr<const std::string> software_;  // never null
};

}  // namespace qir
