/*
 * Starts real servers on the loopback address and checks how they behave under each IO handler
 * type. StartError turns a start into a text, so success and refusal can be compared in one line.
 * Other tests read the engine's figures through EngineProbe or talk to the server over a plain
 * socket with ExchangeUntilClosed. Port 0 is used throughout, so the system picks a free port and
 * tests do not collide.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "websockets/server/qirWebSocket_Server.h"
#include "platform/net/IoEngine.h"
#include "testing/NetTestKit.h"
#include "websockets/server/qirWebSocket_Server_HTTP.h"

// Which servers run on the engine scheduler (iohIOCP), and the clean refusals.
namespace qir {
namespace {

// Returns an empty text if the server started and reports itself active, the exception's text if
// the start threw, and "not active" if it came back without either.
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

TEST(ServerEngine, BothServersStartOnTheEngine) {
  EXPECT_EQ(StartError<TqirWebSocketServer>(TwsIOHandler::iohIOCP), "");
  EXPECT_EQ(StartError<TqirWebSocketServer>(TwsIOHandler::iohDefault), "");
  EXPECT_EQ(StartError<TqirWebSocketHTTPServer>(TwsIOHandler::iohIOCP), "");
  EXPECT_EQ(StartError<TqirWebSocketHTTPServer>(TwsIOHandler::iohDefault), "");
}

// The inner server, to look at its engine.
struct EngineProbe : TqirWebSocketServer {
  using TqirWSServer::GetInnerServer;
};

// IOHandlerOptions.IOCP.AcceptExMultiplier and TimeOut reach the engine:
// accepts per readiness = threads x multiplier, and idle threads wake once
// per time-out.
TEST(ServerEngine, AcceptExMultiplierAndTimeOutReachTheEngine) {
  EngineProbe quick, slow;
  const struct {
    EngineProbe* server;
    // With two threads, multiplier 3 gives a batch of 6. Multiplier 0 is expected to give 2, so it
    // counts as 1.
    int multiplier, timeOut, batch;
  } cases[] = {{&quick, 3, 5, 6}, {&slow, 0, 100000, 2}};
  for (const auto& c : cases) {
    c.server->SetPort(0);
    c.server->Bindings().push_back({"127.0.0.1", 0, plat::IpVersion::V4});
    c.server->IOHandlerOptions.IOHandlerType = TwsIOHandler::iohIOCP;
    c.server->IOHandlerOptions.IOCP.IOCPThreads = 2;
    c.server->IOHandlerOptions.IOCP.AcceptExMultiplier = c.multiplier;
    c.server->IOHandlerOptions.IOCP.TimeOut = c.timeOut;
    c.server->SetActive(true);
    // ASSERT leaves the test here if there is no engine, as the next line dereferences it.
    ASSERT_NE(c.server->GetInnerServer().engine(), nullptr);
    EXPECT_EQ(c.server->GetInnerServer().engine()->accept_batch(), c.batch);
  }
  const auto& quickStats = quick.GetInnerServer().engine()->stats();
  // Both servers run at the same time. Once the short time-out has produced four idle waits, the
  // long one must still have none, which shows that the count follows TimeOut.
  EXPECT_TRUE(plat::testkit::wait_until([&] { return quickStats.idle_waits.load() >= 4; }));
  EXPECT_EQ(slow.GetInnerServer().engine()->stats().idle_waits.load(), 0u);
  quick.SetActive(false);
  slow.SetActive(false);
}

TEST(ServerEngine, EpollIsRefused) {
  EXPECT_EQ(StartError<TqirWebSocketServer>(TwsIOHandler::iohEPOLL), "The IOHandler EPOLL is not available.");
  EXPECT_EQ(StartError<TqirWebSocketHTTPServer>(TwsIOHandler::iohEPOLL), "The IOHandler EPOLL is not available.");
}

// Sends `request` on a new connection, then reads until the server closes
// (or 10 s pass); what came back, and how long the close took.
std::string ExchangeUntilClosed(uint16_t port, const std::string& request, std::chrono::milliseconds& took) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure took stays as the caller set it; it is written only after an exchange.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "no connection";
  }
  const auto t0 = std::chrono::steady_clock::now();
  if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  const auto deadline = t0 + std::chrono::seconds(10);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Poll waits at most 100 ms at a time, so the deadline is looked at again even if the server
    // sends nothing.
    if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 100) < 0) break;
    if (!(p.revents & POLLIN)) continue;
    char buf[4096];
    const ssize_t rc = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative value an error such as a reset; both count as the
    // end.
    if (rc <= 0) break;
    got.append(buf, static_cast<size_t>(rc));
  }
  took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  ::close(fd);
  return got;
}

// On the engine the loop's and the HTTP engine's time-outs are wake times:
// a silent connection, a stalled head and an idle kept connection end.
TEST(ServerEngine, HttpServerTimeOutsEndConnectionsWithoutAThreadEach) {
  struct Case {
    const char* name;
    std::string request;
    // For the silent case this is empty, so the two time checks below decide.
    std::string answer;  // the start of what comes back before the close
  };
  const Case cases[] = {
      {"silent", "", ""},
      {"half a head", "GET /x HTTP/1.1\r\nHo", "HTTP/1.1 408 "},
      {"kept idle after an answer", "GET /y HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  TqirWebSocketHTTPServer server;
  server.SetPort(0);
  server.Bindings().push_back({"127.0.0.1", 0, plat::IpVersion::V4});
  server.IOHandlerOptions.IOHandlerType = TwsIOHandler::iohIOCP;
  // A single engine thread, so no connection can have a thread of its own to wait on.
  server.IOHandlerOptions.IOCP.IOCPThreads = 1;
  server.FirstRequestTimeOut = 400;
  // Needed for the third case, where the connection must stay open after the answer until the idle
  // time-out ends it.
  server.SetKeepAlive(true);
  server.HTTPServer().options().read_timeout_ms = 400;
  server.SetOnCommandGet([](plat::ServerContext&, plat::HttpRequestInfo& rq, plat::HttpResponseInfo& rs) {
    rs.content_text = rq.document;
  });
  server.SetActive(true);
  const uint16_t port = server.ActiveBindings().at(0).port;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::milliseconds took{};
    const std::string got = ExchangeUntilClosed(port, c.request, took);
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << got;
    // Both time-outs are 400 ms. The lower bound shows that the server waited before closing, and
    // the upper one lies well under the client's 10 s deadline, so the close came from the server.
    EXPECT_GE(took.count(), 300);
    EXPECT_LT(took.count(), 5000);
  }
  server.SetActive(false);
}

}  // namespace
}  // namespace qir
