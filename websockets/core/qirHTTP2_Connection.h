// The HTTP/2 layer of a WebSocket connection object: the same object serves
// WebSocket, HTTP/1.1 and HTTP/2 (after the server switched its transport to
// trpHTTP2).
//
// For now the class carries the hooks the frame engine calls on an HTTP/2
// connection; their HTTP/2 work (SETTINGS, frames, replies, push promises)
// is not built yet, and they do nothing. No connection is switched to
// trpHTTP2 until it is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/MemoryStream.h"
#include "websockets/core/qirWebSocket_Classes.h"

namespace qir {

class TqirWSConnection_Base_HTTP2 : public TqirWSConnection_Abstract {
 public:
  // Sends a GOAWAY with the error code and debug text, then disconnects.
  virtual void DoHTTP2GoAway(int aErrorCode, const std::string& aDebugData);
  // Reads the waiting bytes into the HTTP/2 frame reader.
  virtual void DoHTTP2ReadBytes();
  // The HTTP/2 replies the HTTP/1.1 writers forward to (status 200 always
  // for the stream reply).
  virtual void WriteHTTP2ResponseStream(plat::MemoryStream& aStream, const std::string& aContentType,
                                        int aStreamIdentifier, const std::vector<std::string>& aHeaders);
  virtual void WriteHTTP2Status(int aStatusCode, const std::string& aReason, int aStreamIdentifier,
                                const std::vector<std::string>& aHeaders);
  virtual void WriteHTTP2Redirect(const std::string& aLocation, const std::vector<std::string>& aHeaders,
                                  int aStreamIdentifier);
  // A PING frame without ACK.
  virtual void WriteHTTP2Ping(const std::string& aText);
  // Asks the server for the pushed resources promised during the read step.
  void SendPendingPushPromises();
};

}  // namespace qir
