// httpforward ORIGIN_URL: a WebSocket+HTTP server on 127.0.0.1 that forwards
// every HTTP request to ORIGIN_URL (scheme, host, port; the request's path
// and query are kept) for whole-program tests.
//
//   httpforward [--port N] [--keep-cache] [--max-answer-memory BYTES] ORIGIN_URL
//
// Prints "port N" once listening and "forwarded STATUS" or "forward error
// TEXT" per request; runs until stdin closes.
#include <malloc.h>

#include <iostream>
#include <mutex>
#include <string>

#include "websockets/core/transport/qirWebSocket_Indy.h"
#include "tools/common/ToolArgs.h"
#include "websockets/server/qirWebSocket_Server.h"
#include "websockets/server/qirWebSocket_Server_Forward.h"

using namespace qir;

namespace {
constexpr const char* kUsage = "usage: httpforward [--port N] [--keep-cache] [--max-answer-memory BYTES] ORIGIN_URL\n";
}  // namespace

int main(int argc, char** argv) {
  tools::AnswerHelp(argc, argv, kUsage);
  // Large buffers come from their own mappings and go back when freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  std::string origin;
  int port = 0;
  bool noCache = true;
  uint64_t answerMemory = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc && tools::ParseNumber(argv[i + 1], port))
      ++i;
    else if (a == "--keep-cache")
      noCache = false;
    else if (a == "--max-answer-memory" && i + 1 < argc && tools::ParseNumber(argv[i + 1], answerMemory))
      ++i;
    else if (origin.empty() && a.rfind("-", 0) != 0)
      origin = a;
    else {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (origin.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  std::mutex outMu;
  auto say = [&outMu](const std::string& line) {
    std::lock_guard g(outMu);
    std::cout << line << std::endl;
  };

  TqirWebSocketHTTPServer server;
  server.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  server.Bindings().push_back({"127.0.0.1", 0, plat::IpVersion::V4});
  server.SetPort(port);
  if (answerMemory > 0) server.Options.MaxAnswerMemory = answerMemory;
  SetOnBeforeForwardHTTP(server, [&](const TqirWSConnectionPtr&, plat::HttpRequestInfo&, TqirWSServerForwardHTTP& f) {
    f.Enabled = true;
    f.URL = origin;
    f.NoCache = noCache;
  });
  SetOnAfterForwardHTTP(server, [&](const TqirWSConnectionPtr&, plat::HttpRequestInfo&, plat::HttpResponseInfo& rs,
                                    const std::exception* e) {
    say(e ? "forward error " + std::string(e->what()) : "forwarded " + std::to_string(rs.response_no));
  });
  server.SetOnStartup([&](void*) {
    auto b = server.ActiveBindings();
    say("port " + std::to_string(b.empty() ? 0 : b.front().port));
  });
  try {
    server.SetActive(true);
  } catch (const std::exception& e) {
    std::cerr << "start failed: " << e.what() << "\n";
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.SetActive(false);
  return 0;
}
