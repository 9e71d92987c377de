// The link from a server to its load balancer: a WebSocket client on
// "/qir@load_balancer_client" that sends write and broadcast requests and
// turns the balancer's requests into events (raised on the reading thread).
// The client's own message, binary and fragment events are never raised.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "websockets/core/clients/qirWebSocket_Client.h"
#include "websockets/core/protocol/qirWebSocket_LoadBalancer_Message.h"

namespace qir {

using TOnWriteDataText = std::function<void(const std::string& aGuid, const std::string& aText)>;
using TOnWriteDataBinary = std::function<void(const std::string& aGuid, plat::MemoryStream& aStream)>;
using TOnBroadCastText =
    std::function<void(const std::string& aText, const std::string& aChannel, const std::string& aProtocol,
                       const std::string& aExclude, const std::string& aInclude)>;
using TOnBroadCastBinary = std::function<void(plat::MemoryStream& aStream, const std::string& aChannel,
                                              const std::string& aProtocol, const std::string& aExclude,
                                              const std::string& aInclude, int32_t aSize, TwsStreaming aStreaming)>;

class TqirWSLoadBalancerClient : public TqirWSClient {
 public:
  TqirWSLoadBalancerClient();

  // Each returns false when the request was refused (too long a header, a
  // binary broadcast limited by channel, protocol or lists) or there is no
  // connection; the reason goes to the error event.
  bool Broadcast(const std::string& aMessage, const std::string& aChannel, const std::string& aProtocol,
                 const std::string& aExclude, const std::string& aInclude);
  bool Broadcast(const plat::MemoryStream& aStream, const std::string& aChannel, const std::string& aProtocol,
                 const std::string& aExclude, const std::string& aInclude, int32_t aSize = 0,
                 TwsStreaming aStreaming = TwsStreaming::stmNone);
  bool WriteData(const std::string& aGuid, const std::string& aMessage);
  bool WriteData(const std::string& aGuid, const plat::MemoryStream& aStream, int32_t aSize = 0,
                 TwsStreaming aStreaming = TwsStreaming::stmNone);
  using TqirWSClient::WriteData;

  void SetOnWriteDataText(TOnWriteDataText h);
  void SetOnWriteDataBinary(TOnWriteDataBinary h);
  void SetOnBroadCastText(TOnBroadCastText h);
  void SetOnBroadCastBinary(TOnBroadCastBinary h);

 protected:
  void DoEventMessage(const TqirWSConnectionPtr& c, const std::string& aText) override;
  void DoEventBinary(const TqirWSConnectionPtr& c, plat::MemoryStream& aData) override;
  void DoEventFragmented(const TqirWSConnectionPtr& c, plat::MemoryStream& aData, TOpcode aOpCode,
                         bool aContinuation) override;

 private:
  bool SendText(const TqirWSLoadBalancerMessage& m);
  bool SendBinary(const TqirWSLoadBalancerBinary& m, const plat::MemoryStream& aStream);

  std::mutex writeTextMu_, writeBinaryMu_, readBinaryMu_, readTextMu_;
  TqirWSLoadBalancerMessage messageWriteText_, messageReadText_;
  TqirWSLoadBalancerBinary messageWriteBinary_, messageReadBinary_;
  std::mutex handlersMu_;
  TOnWriteDataText onWriteDataText_;
  TOnWriteDataBinary onWriteDataBinary_;
  TOnBroadCastText onBroadCastText_;
  TOnBroadCastBinary onBroadCastBinary_;
};

}  // namespace qir
