// The connection objects bound to a platform TCP connection.
//
// TqirWSConnection_Base_Indy binds a WebSocketSession (qirWebSocket_Session.h,
// the message rules without a socket) to the seven byte primitives of
// TqirWSConnection_Abstract: a read step fills the session's input, takes
// its events and writes its own output (pongs, the closing handshake) under
// the general lock; writes encode through the session. TqirWSConnection_Indy
// implements the primitives over a plat::Connection and adds HTTP/1.1
// replies and the traffic-log hooks; the server and client connections
// derive from it and add the handshake (DoHandshake) and GetURL.
//
// Threads: one thread reads (DoReadData, on the connection's thread); any
// thread may write. Every write goes to the transport as one write of whole
// frames, which the transport never splits: a whole uncompressed message
// from a server goes out so without a lock; a fragmented write (all its
// pieces in one write), a compressed or masked frame and the replies are
// built and sent under the connection's general lock (DoEnterCS), so frames
// of concurrent writers never interleave.
//
//   auto c = std::make_shared<MyServerConnection>();
//   c->SetTCPConnection(ctx.connection_ptr());
//   while (c->GetActive() && !c->Disconnected()) c->DoReadData(true);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/Connection.h"
#include "platform/net/HeaderList.h"
#include "platform/runtime/MemoryStream.h"
#include "websockets/core/protocol/qirBase_Classes.h"
#include "websockets/core/http2/qirHTTP2_Connection.h"
#include "websockets/core/base/qirSocket_Options.h"
#include "websockets/core/protocol/qirWebSocket_Frame.h"
#include "websockets/core/protocol/qirWebSocket_Session.h"

namespace qir {

// How long a server keeps the socket open for the peer's answer to its
// close frame.
inline constexpr int kqirCloseAnswerWaitMs = 5000;

// Per-request reverse-proxy settings that the server fills.
class TqirWSServerForwardHTTP {
 public:
  std::vector<std::string>& CustomHeaders() { return customHeaders_; }
  std::string Document;
  bool Enabled = false;
  std::string Host;
  std::string LogFilename;
  bool NoCache = true;
  std::string Origin;
  std::string QueryParams;
  TqirTCPTLS_Options& TLSOptions() { return tlsOptions_; }
  std::string URL;

  void Clear();
  // URL + Document, then "?" + QueryParams when there are any.
  std::string GetForwardURL() const;

 private:
  std::vector<std::string> customHeaders_;
  TqirTCPTLS_Options tlsOptions_;
};

// The frame engine's view of the connection's extension set.
class TqirWSExtensionsHook : public wsframe::TqirWSFrameExtensions {
 public:
  explicit TqirWSExtensionsHook(TqirWSExtensions& aExtensions) : ext_(aExtensions) {}
  bool ExtensionNegotiated() const override { return ext_.ExtensionNegotiated(); }
  uint8_t ClaimedRSV() const override { return ext_.Compression() ? kqirRSV1 : 0; }
  bool Compression() const override { return ext_.Compression(); }
  void DecodeHeader(uint8_t first_byte) override { ext_.DecodeHeader(first_byte); }

 private:
  TqirWSExtensions& ext_;
};

class TqirWSConnection_Base_Indy : public TqirWSConnection_Base_HTTP2 {
 public:
  TqirWSConnection_Base_Indy();
  ~TqirWSConnection_Base_Indy() override;

  // ---- transport (implemented by the binding) ----
  virtual bool TransportAssigned() = 0;
  // Drops the socket; see TqirWSConnection_Indy.
  virtual void DisconnectPeer(bool aCallOnDisconnectIfClosed) = 0;
  virtual void ClearInputBuffer() = 0;
  // The opening handshake (server and client connections).
  virtual void DoHandshake() = 0;
  // One step of the read loop; aMasked: frames must be masked (server side).
  virtual void DoReadData(bool aMasked) = 0;

  // ---- closing ----
  // Once per connection: marks it disconnected, sends a close frame with the
  // code (when CleanDisconnect; errors ignored), drops the socket, then
  // raises TqirWSException(aMsg) when aMsg is not empty and
  // RaiseDisconnectExceptions is set.
  virtual void DoDisconnect(const std::string& aMsg, int32_t aCloseCode);
  // True when this side's close frame already went out (no second one as
  // the answer to the peer's close).
  virtual bool CloseAlreadySent() const { return closeWritten_.load(); }
  // This side's close frame went out (WriteClose, Close) and the peer's
  // answering close has not come yet: the socket stays open for it, at most
  // kqirCloseAnswerWaitMs after the close was written. Data the peer sends
  // meanwhile is read and dropped; no data is written after the close.
  bool AwaitingCloseAnswer() const;
  void Disconnect() override { Disconnect(kqirCloseNormal); }
  void Disconnect(int32_t aCloseCode) override;
  void WriteClose(int32_t aCloseCode) override;
  void Close() override { Close(kqirCloseNormal); }
  void Close(int32_t aCloseCode) override;
  void DropConnection() override;

  // ---- writing (any thread) ----
  void DoPing(const std::string& aText) override;
  void DoWriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) override;
  void DoWriteData(plat::MemoryStream& aStream, int32_t aSize, TwsStreaming aStreaming) override;

  // One frame of text. With compression active it goes through
  // WriteFrameStream (compressed when it is a whole data message).
  virtual void WriteFrameText(const std::string& aText, TOpcode aOpCode, bool aFragmented);
  // One frame of the stream's bytes (from its start). A whole text or binary
  // message is compressed when aCompress and a compression extension is
  // active; only then is RSV1 set.
  virtual void WriteFrameStream(plat::MemoryStream& aStream, TOpcode aOpCode, bool aFragmented, bool aCompress);
  // The message cut into frames of aFragmentSize bytes (aContinuation: the
  // first piece continues an open message). Held under one lock, so no other
  // writer's frame comes between the pieces.
  virtual void WriteFragmentedText(const std::string& aText, TOpcode aOpCode, int32_t aFragmentSize,
                                   bool aContinuation);
  virtual void WriteFragmentedStream(plat::MemoryStream& aStream, TOpcode aOpCode, int32_t aFragmentSize,
                                     bool aContinuation);
  virtual void WriteHixie76(const std::string& aText, TOpcode aOpCode);
  // One Server-Sent Event; the reply's header block goes out with the first.
  void WriteSSE(const std::string& aText);
  void WriteTCPText(const std::string& aText);
  void WriteTCPStream(plat::MemoryStream& aStream);

  // ---- HTTP replies on the connection ----
  virtual void WriteHTTPResponse(const std::string& aText, const std::string& aContentType, int aStreamIdentifier,
                                 const std::vector<std::string>& aHeaders, int aStatusCode) = 0;
  virtual void WriteHTTPResponse(std::unique_ptr<plat::MemoryStream> aStream, const std::string& aContentType,
                                 int aStreamIdentifier, const std::vector<std::string>& aHeaders, int aStatusCode) = 0;
  virtual void WriteHTTPStatus(int aStatusCode, const std::string& aReason, int aStreamIdentifier,
                               const std::vector<std::string>& aHeaders) = 0;
  virtual void WriteHTTPRedirect(const std::string& aLocation, const std::vector<std::string>& aHeaders) = 0;

  // ---- log hooks ----
  virtual void LogReadFrame(TOpcode aOpCode, plat::MemoryStream& aStream) { (void)aOpCode, (void)aStream; }
  virtual void LogWriteText(const std::string& aText, TOpcode aOpCode, bool aFragmented) {
    (void)aText, (void)aOpCode, (void)aFragmented;
  }
  virtual void LogWriteStream(plat::MemoryStream& aStream, TOpcode aOpCode, bool aFragmented) {
    (void)aStream, (void)aOpCode, (void)aFragmented;
  }

  // ---- reading ----
  // Delivers what the reader completed: fragments, messages, errors.
  virtual void DoReadFrameComplete(wsframe::TqirWSReadEvent& aEvent);
  // Payload length of the frame being read.
  virtual uint64_t GetPayloadLength();
  // The payload as text; with ValidateUTF8, invalid UTF-8 disconnects with
  // 1007 "Invalid UTF8 message" (and raises). The read step leaves this
  // check to the session.
  virtual std::string DecodeTextPayload(plat::MemoryStream& aStream);

  // Read state: the data message, the control frame, the current one.
  wsframe::TqirWSMsg& DataMessage() { return session_.Reader().DataMessage(); }
  wsframe::TqirWSMsg& ControlMessage() { return session_.Reader().ControlMessage(); }
  wsframe::TqirWSMsg* CurrentMessage() { return session_.Reader().Current(); }
  // Hixie-76 reader state: 0 between frames, 1 inside a text frame.
  int State() const { return session_.Hixie76State(); }
  int ReadBufferSize() const { return FReadBufferSize; }
  bool DoDisconnectStarted() const { return FDoDisconnect.load(); }

  TqirThreadListQueuePings& QueuePingList() { return session_.QueuePingList(); }
  // Request header lines of the connection.
  plat::HeaderList& HeadersRequest() { return FHeadersRequest; }
  // Created on first use (by the thread that serves the request).
  TqirWSServerForwardHTTP& Forward_HTTP() {
    if (!FForward_HTTP) FForward_HTTP = std::make_unique<TqirWSServerForwardHTTP>();
    return *FForward_HTTP;
  }
  // Extra header line of HTTP/1.1 replies with a body ("Alt-Svc: ...").
  std::string AltSvc() const;
  void SetAltSvc(std::string aValue);

  // Reading thread, while the connection is idle: gives back the read,
  // message and frame buffers kept for reuse (what a message being gathered
  // holds stays).
  virtual void ReleaseIdleBuffers();

  // Bound of one frame, one reassembled (or inflated) message, one Hixie-76
  // frame and one raw TCP message; larger ones close with 1009.
  std::atomic<uint64_t> MaxMessageSize{kqirDefaultMaxMessageSize};
  // The bound this connection's messages being read share with others (a
  // server's); set before the first read. Null: none.
  void SetMessageMemory(std::shared_ptr<TqirMessageMemory> aMemory) { messageMemory_ = std::move(aMemory); }

 protected:
  // One read step per transport.
  void ReadFrameRFC6455(bool aMasked);
  void ReadFrameHixie76();
  void ReadTCPData();
  void DiscardInput();
  // Bytes or events waiting for the next read step.
  bool HasPendingInput();
  // Acts on what the session read: its own output first (a pong, the
  // closing handshake), then the message or the disconnect.
  void DoSessionEvent(WebSocketEvent& aEvent);
  // A whole text or binary message the session read in one step (checked,
  // rewound): to MsgReceived or MsgBinaryReceived and the message event.
  void DeliverWholeMessage(wsframe::TqirWSMsg& aMsg);
  // A received message to MsgReceived / MsgBinaryReceived and its event.
  void DeliverText(std::string aText);
  void DeliverBinary(plat::MemoryStream& aData);
  // Writes whole bytes under the lock and the write buffer, turning write
  // errors into TqirWSException "Error writing message %s.".
  void WriteLocked(std::string_view aBytes);
  // WriteLocked of aHead followed by aBody as one write; a transport that
  // can send both parts without joining them overrides it.
  virtual void WriteLockedParts(std::string_view aHead, std::string_view aBody);
  void WriteFrameBytes(TOpcode aOpCode, bool aFragmented, bool aRsv1, std::string_view aPayload);
  // One frame of aPayload, compressed as WriteFrameStream says.
  void WriteFramePayload(std::string_view aPayload, TOpcode aOpCode, bool aFragmented, bool aCompress);
  // Rethrows as TqirWSException; a silent error is swallowed unless
  // RaiseDisconnectExceptions.
  void RaiseWriteError(std::exception_ptr e);
  bool IsFrameTransport() const;
  // The reading thread drops its buffered bytes before its next step.
  void RequestInputClear() { clearIn_ = true; }
  void ResetHixie76() { session_.ResetHixie76(); }

  // Left before the peer's answering close is awaited no longer.
  std::chrono::steady_clock::duration CloseAnswerTimeLeft() const;

  int FReadBufferSize = 16384;
  std::atomic<bool> FDoDisconnect{false};
  // The transport a read step runs on (held by the step), so that frames are
  // read in place from its input buffer; null outside a step.
  plat::Connection* readConn_ = nullptr;
  static inline thread_local const void* tlsOwnReader_ = nullptr;

 private:
  std::shared_ptr<TqirMessageMemory> messageMemory_;
  // Takes up to FReadBufferSize waiting bytes into the session's input.
  bool FillInput();
  // The connection's settings into the session before a read step.
  void SyncSessionOptions();

  std::atomic<bool> clearIn_{false};  // ClearInputBuffer from another thread
  std::atomic<bool> closeWritten_{false};  // our close frame went out
  std::atomic<std::chrono::steady_clock::time_point> closeAnswerDue_{};  // end of the wait for its answer
  std::string frame_;                 // frame being written; general lock
  TqirWSExtensionsHook extHook_;
  WebSocketSession session_;          // the message rules; its input and events on the reading thread
  std::string closeOut_;              // the session's close frame, for DoDisconnect; reading thread
  bool tcpMarkerSet_ = false;         // the raw TCP marker handed to the session
  bool sseHeadersSent_ = false;       // general lock
  plat::HeaderList FHeadersRequest;
  std::unique_ptr<TqirWSServerForwardHTTP> FForward_HTTP;
  std::string FAltSvc;
};

class TqirWSIdLogFileClient;
class TqirWSIdLogFileServerConnection;

class TqirWSConnection_Indy : public TqirWSConnection_Base_Indy {
 public:
  TqirWSConnection_Indy() = default;
  ~TqirWSConnection_Indy() override;

  // Binds the transport (not owned beyond this reference) and reads the
  // peer's and the local address at once.
  void SetTCPConnection(std::shared_ptr<plat::Connection> aConnection);
  std::shared_ptr<plat::Connection> TCPConnection() const { return FTCPConnection.load(); }
  TwsIOHandler IOHandlerType = TwsIOHandler::iohDefault;
  // Wait for more bytes in the read loop, ms.
  std::atomic<int> ReadTimeOut{10};

  // ---- primitives ----
  int GetInputBufferSize() override;
  void ReadBytes(TBytes& aBytes, int aCount) override;
  void WriteBytes(ByteSpan aBytes) override;
  void WriteLn(const std::string& aText) override;
  void WriteBufferOpen() override;
  void WriteBufferFlush() override;
  void WriteBufferClose() override;
  bool TransportAssigned() override { return Tcp() != nullptr; }
  bool IsReadable() { return TransportAssigned(); }
  void ClearInputBuffer() override;
  // Marks the connection disconnected, drops queued writes and buffered
  // bytes, then disconnects without notifying the peer; or, when asked to
  // and the socket is already closed, raises the transport's status event.
  void DisconnectPeer(bool aCallOnDisconnectIfClosed) override;
  // Reading thread, on a connection marked disconnected: reads on while the
  // peer's answering close is awaited (see AwaitingCloseAnswer). True when
  // it still is and the socket stays open (an engine-driven connection is
  // woken by the next bytes or the end of the wait); false when the socket
  // may close now.
  bool AwaitCloseAnswer();
  // An engine-driven connection also gets a step at the end of the wait.
  void WriteClose(int32_t aCloseCode) override;

  bool GetActive() override;
  std::string GetIP() override;
  std::string GetLocalIP() override;
  int GetPort() override;
  int GetLocalPort() override;
  TwsIPVersion GetIPVersion() override;

  void DoReadData(bool aMasked) override;

  // HTTP/2: run by the connection's own reader after each read step (the
  // server serves there the requests it held for it), with false after a
  // step that threw (what it held is dropped); set before the start.
  std::function<void(bool)> HTTP2StepEnd;
  // On the thread of the connection's own read step (not on one that reads
  // in its stead, nor in the requests it serves after the step).
  bool HTTP2OwnReader() const { return tlsOwnReader_ == this; }
  // A read step for a thread that reads in place of the connection's own
  // reader while that one serves requests: reads what is waiting or comes
  // within aWaitMs. 1: it read; 0: nothing came; -1: the connection reads
  // no more. Throws as the read step does.
  int HTTP2ReadInPlace(int aWaitMs);

  void WriteFrameText(const std::string& aText, TOpcode aOpCode, bool aFragmented) override;
  void WriteFrameStream(plat::MemoryStream& aStream, TOpcode aOpCode, bool aFragmented, bool aCompress) override;
  void WriteFragmentedText(const std::string& aText, TOpcode aOpCode, int32_t aFragmentSize,
                           bool aContinuation) override;
  void WriteFragmentedStream(plat::MemoryStream& aStream, TOpcode aOpCode, int32_t aFragmentSize,
                             bool aContinuation) override;

  void WriteHTTPResponse(const std::string& aText, const std::string& aContentType, int aStreamIdentifier,
                         const std::vector<std::string>& aHeaders, int aStatusCode) override;
  void WriteHTTPResponse(std::unique_ptr<plat::MemoryStream> aStream, const std::string& aContentType,
                         int aStreamIdentifier, const std::vector<std::string>& aHeaders, int aStatusCode) override;
  void WriteHTTPStatus(int aStatusCode, const std::string& aReason, int aStreamIdentifier,
                       const std::vector<std::string>& aHeaders) override;
  void WriteHTTPRedirect(const std::string& aLocation, const std::vector<std::string>& aHeaders) override;

  void LogReadFrame(TOpcode aOpCode, plat::MemoryStream& aStream) override;
  void WriteLockedParts(std::string_view aHead, std::string_view aBody) override;
  void LogWriteText(const std::string& aText, TOpcode aOpCode, bool aFragmented) override;
  void LogWriteStream(plat::MemoryStream& aStream, TOpcode aOpCode, bool aFragmented) override;

 protected:
  // After a GOAWAY, a graceful close: the peer's frames that follow it are
  // read and dropped until the peer closes, so they draw no reset that could
  // destroy it. A stalled peer is dropped at once.
  void HTTP2Drop() override;
  virtual void DoBeforeWriteFrame();
  virtual void DoAfterWriteFrame();
  virtual void DoAfterReadData();

 private:
  TqirWSIdLogFileClient* ClientLog() const;
  static TqirWSIdLogFileClient* ClientLogOf(plat::Connection& aConnection);
  // A whole data message, uncompressed and unmasked, as one gathered
  // transport write without the general lock: the transport writes it whole,
  // and the writers that send several frames or keep state between frames
  // (fragments, compression, masking) hold the lock and write their frames
  // in one transport write as well, so nothing comes between them. False
  // when the message needs that path (or a traffic log watches the bytes).
  bool WriteWholeFrame(TOpcode aOpCode, bool aFragmented, std::string_view aPayload);
  // Lines of an HTTP/1.1 reply and its body, in one write under the lock.
  void WriteHTTPLines(const std::vector<std::string>& aLines, std::string_view aBody);

  // The bound transport as a plain pointer for the per-message paths (no
  // reference count taken): every transport ever bound stays referenced
  // (FTCPConnection, retiredTCP_) until this object goes.
  plat::Connection* Tcp() const { return tcpRaw_.load(std::memory_order_acquire); }

  std::atomic<std::shared_ptr<plat::Connection>> FTCPConnection;
  std::atomic<plat::Connection*> tcpRaw_{nullptr};
  std::vector<std::shared_ptr<plat::Connection>> retiredTCP_;  // FieldsLock
  plat::Endpoint peer_, local_;
  bool haveAddress_ = false;
};

}  // namespace qir
