#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "websockets/server/qirWebSocket_Server.h"
#include "websockets/server/qirWebSocket_Server_HTTP.h"

// Which servers run on the engine scheduler (iohIOCP), and the clean refusals.
namespace qir {
namespace {

template <class TServer>
std::string StartError(TwsIOHandler aType) {
  TServer server;
  server.SetPort(0);
  server.Bindings().push_back({"127.0.0.1", 0, plat::IpVersion::V4});
  server.IOHandlerOptions.IOHandlerType = aType;
  server.IOHandlerOptions.IOCP.IOCPThreads = 2;
  try {
    server.SetActive(true);
  } catch (const std::exception& e) {
    return e.what();
  }
  const bool active = server.Active();
  server.SetActive(false);
  return active ? "" : "not active";
}

TEST(ServerEngine, WebSocketServerStartsOnTheEngine) {
  EXPECT_EQ(StartError<TqirWebSocketServer>(TwsIOHandler::iohIOCP), "");
  EXPECT_EQ(StartError<TqirWebSocketServer>(TwsIOHandler::iohDefault), "");
}

TEST(ServerEngine, RefusedWhereNoStepsExist) {
  // The HTTP server's loop does not run as steps yet; EPOLL is refused as before.
  EXPECT_EQ(StartError<TqirWebSocketHTTPServer>(TwsIOHandler::iohIOCP), "The IOHandler IOCP is not available.");
  EXPECT_EQ(StartError<TqirWebSocketServer>(TwsIOHandler::iohEPOLL), "The IOHandler EPOLL is not available.");
  EXPECT_EQ(StartError<TqirWebSocketHTTPServer>(TwsIOHandler::iohDefault), "");
}

}  // namespace
}  // namespace qir
