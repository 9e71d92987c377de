/*
 * Sends write and broadcast requests to the balancer and hands those it receives to four handlers.
 * A request with a Guid is meant for one connection, and one without is a broadcast; both
 * directions follow this rule. Text and binary, sending and receiving, each have a message object
 * that is reused under its own mutex, so the four paths do not block each other. Handlers are
 * guarded by a further mutex, held only while they are set or copied.
 */
#include "websockets/core/clients/qirWebSocket_LoadBalancer_Client.h"

namespace qir {

TqirWSLoadBalancerClient::TqirWSLoadBalancerClient() {
  SetNotifyEvents(TwsNotifyEvent::neNoSync);
  // BuildRequest puts this into the GET line, so it must be set before connecting.
  Options.SetParameters(std::string(kLoadBalancerClientPath));
}

// The reading thread copies the handler under the same lock. A new one therefore counts from the
// next copy on, while a message already being delivered may still reach the old one.
void TqirWSLoadBalancerClient::SetOnWriteDataText(TOnWriteDataText h) {
  std::lock_guard l(handlersMu_);
  onWriteDataText_ = std::move(h);
}
void TqirWSLoadBalancerClient::SetOnWriteDataBinary(TOnWriteDataBinary h) {
  std::lock_guard l(handlersMu_);
  onWriteDataBinary_ = std::move(h);
}
void TqirWSLoadBalancerClient::SetOnBroadCastText(TOnBroadCastText h) {
  std::lock_guard l(handlersMu_);
  onBroadCastText_ = std::move(h);
}
void TqirWSLoadBalancerClient::SetOnBroadCastBinary(TOnBroadCastBinary h) {
  std::lock_guard l(handlersMu_);
  onBroadCastBinary_ = std::move(h);
}

// The caller must hold writeTextMu_, as m is the shared message object. The request is built
// before the connection is checked, so one that cannot be written is reported even while offline.
bool TqirWSLoadBalancerClient::SendText(const TqirWSLoadBalancerMessage& m) {
  std::string request;
  try {
    request = m.Write();
  } catch (const std::exception& e) {
    DoError(nullptr, e.what());
    return false;
  }
  if (!Connected()) return false;
  // The qualified name picks the base's write of a finished text, not the overloads here that take
  // a Guid.
  TqirWSClient::WriteData(request);
  return true;
}

bool TqirWSLoadBalancerClient::SendBinary(const TqirWSLoadBalancerBinary& m, const plat::MemoryStream& aStream) {
  if (!Connected()) return false;
  plat::MemoryStream request;
  // Message fields and payload are put into one stream, so they leave in a single write.
  m.Write(aStream, request);
  TqirWSClient::WriteData(request);
  return true;
}

bool TqirWSLoadBalancerClient::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                         const std::string& aProtocol, const std::string& aExclude,
                                         const std::string& aInclude) {
  std::lock_guard l(writeTextMu_);
  messageWriteText_.Clear();
  // Clear has removed the Guid of an earlier WriteData; were it left, this broadcast would be read
  // as a write to that one connection. The lock is held until the request is sent, so no other
  // thread can change the fields in between.
  messageWriteText_.Text = aMessage;
  messageWriteText_.Channel = aChannel;
  messageWriteText_.Protocol = aProtocol;
  messageWriteText_.Exclude = aExclude;
  messageWriteText_.Include = aInclude;
  return SendText(messageWriteText_);
}

bool TqirWSLoadBalancerClient::WriteData(const std::string& aGuid, const std::string& aMessage) {
  std::lock_guard l(writeTextMu_);
  messageWriteText_.Clear();
  // aGuid must not be empty, because a request without a Guid counts as a broadcast.
  messageWriteText_.Guid = aGuid;
  messageWriteText_.Text = aMessage;
  return SendText(messageWriteText_);
}

bool TqirWSLoadBalancerClient::Broadcast(const plat::MemoryStream& aStream, const std::string& aChannel,
                                         const std::string& aProtocol, const std::string& aExclude,
                                         const std::string& aInclude, int32_t aSize, TwsStreaming aStreaming) {
  // Only the Guid travels in a binary request: a limited broadcast would
  // reach every connection.
  if (!aChannel.empty() || !aProtocol.empty() || !aExclude.empty() || !aInclude.empty()) {
    DoError(nullptr, "Load balancer: a binary broadcast cannot carry a channel, protocol or connection list.");
    return false;
  }
  // Taken only after the refusal above, which touches no shared message.
  std::lock_guard l(writeBinaryMu_);
  messageWriteBinary_.Clear();
  messageWriteBinary_.Size = aSize;
  messageWriteBinary_.Streaming = aStreaming;
  return SendBinary(messageWriteBinary_, aStream);
}

bool TqirWSLoadBalancerClient::WriteData(const std::string& aGuid, const plat::MemoryStream& aStream, int32_t aSize,
                                         TwsStreaming aStreaming) {
  std::lock_guard l(writeBinaryMu_);
  messageWriteBinary_.Clear();
  messageWriteBinary_.Guid = aGuid;
  messageWriteBinary_.Size = aSize;
  messageWriteBinary_.Streaming = aStreaming;
  return SendBinary(messageWriteBinary_, aStream);
}

void TqirWSLoadBalancerClient::DoEventMessage(const TqirWSConnectionPtr& /*c*/, const std::string& aText) {
  // Held while the handler runs, because its arguments refer to fields of messageReadText_. The
  // handler may send requests, as those use other mutexes, but a nested call of DoEventMessage on
  // the same thread would deadlock.
  std::lock_guard l(readTextMu_);
  messageReadText_.Clear();
  try {
    messageReadText_.Read(aText);
  } catch (const std::exception& e) {
    DoError(nullptr, e.what());  // the message is dropped, the link stays
    return;
  }
  TOnWriteDataText w;
  TOnBroadCastText b;
  {
    // Copied so that the handler runs without handlersMu_ and may itself replace handlers.
    std::lock_guard h(handlersMu_);
    w = onWriteDataText_;
    b = onBroadCastText_;
  }
  const auto& m = messageReadText_;
  try {
    // A message with a Guid but no write handler is dropped; it never turns into a broadcast.
    if (!m.Guid.empty()) {
      if (w) w(m.Guid, m.Text);
    } else if (b) {
      b(m.Text, m.Channel, m.Protocol, m.Exclude, m.Include);
    }
  } catch (const std::exception& e) {
    DoError(nullptr, e.what());  // the message is dropped, the link stays
  }
}

void TqirWSLoadBalancerClient::DoEventBinary(const TqirWSConnectionPtr& /*c*/, plat::MemoryStream& aData) {
  std::lock_guard l(readBinaryMu_);
  // Read works on a copy, so aData stays as received. The handlers get this same copy after Read
  // has been through it, and may change it.
  plat::MemoryStream copy(std::string(aData.view()));
  messageReadBinary_.Clear();
  try {
    messageReadBinary_.Read(copy);
  } catch (const std::exception& e) {
    DoError(nullptr, e.what());  // the message is dropped, the link stays
    return;
  }
  TOnWriteDataBinary w;
  TOnBroadCastBinary b;
  {
    std::lock_guard h(handlersMu_);
    w = onWriteDataBinary_;
    b = onBroadCastBinary_;
  }
  const auto& m = messageReadBinary_;
  try {
    // The same choice as for text, except that a broadcast also passes on size and streaming
    // state.
    if (!m.Guid.empty()) {
      if (w) w(m.Guid, copy);
    } else if (b) {
      b(copy, m.Channel, m.Protocol, m.Exclude, m.Include, m.Size, m.Streaming);
    }
  } catch (const std::exception& e) {
    DoError(nullptr, e.what());  // the message is dropped, the link stays
  }
}

void TqirWSLoadBalancerClient::DoEventFragmented(const TqirWSConnectionPtr& c, plat::MemoryStream& aData,
                                                 TOpcode aOpCode, bool /*aContinuation*/) {
  // The opcode alone decides, and each fragment is read as a complete request of its own. Other
  // opcodes are ignored.
  if (aOpCode == TOpcode::opText) {
    DoEventMessage(c, std::string(aData.view()));
  } else if (aOpCode == TOpcode::opBinary) {
    DoEventBinary(c, aData);
  }
}

}  // namespace qir
