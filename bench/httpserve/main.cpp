// httpserve: "hello, world\n" over HTTP for the wrk rows of scripts/bench,
// from the HTTP engine alone or from the WebSocket+HTTP server component
// (read loop, pipeline, engine).
//
//   httpserve engine|component [--keep-alive on|off] [--scheduler threads|io]
//
// --scheduler: a thread per connection (the default) or the I/O engine.
//
// Prints "port N" once listening on 127.0.0.1 (a free port) and runs until
// its standard input ends.
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/http/HttpServer.h"
#include "websockets/server/qirWebSocket_Server.h"

namespace {
const std::string kBody = "hello, world\n";

void Answer(plat::ServerContext&, plat::HttpRequestInfo&, plat::HttpResponseInfo& rs) {
  rs.content_text = kBody;
  rs.content_type = "text/plain";
}

void WaitForEndOfInput() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}
}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  bool keepAlive = true;
  bool ioEngine = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--keep-alive") keepAlive = std::string(argv[i + 1]) == "on";
    if (std::string(argv[i]) == "--scheduler") ioEngine = std::string(argv[i + 1]) == "io";
  }
  try {
    if (mode == "engine") {
      plat::HttpServer engine;
      engine.tcp().options().bindings = {{"127.0.0.1", 0}};
      engine.options().keep_alive = keepAlive;
      if (ioEngine) engine.tcp().options().scheduler = plat::TcpScheduler::Engine;
      engine.options().on_command_get = Answer;
      engine.start();
      std::printf("port %u\n", unsigned(engine.tcp().active_bindings().at(0).port));
      std::fflush(stdout);
      WaitForEndOfInput();
      engine.stop();
      return 0;
    }
    if (mode == "component") {
      qir::TqirWebSocketHTTPServer server;
      server.SetPort(0);
      server.Bindings() = {{"127.0.0.1", 0}};
      server.SetKeepAlive(keepAlive);
      if (ioEngine) server.IOHandlerOptions.IOHandlerType = qir::TwsIOHandler::iohIOCP;
      server.SetNotifyEvents(qir::TwsNotifyEvent::neNoSync);
      server.SetOnCommandGet(Answer);
      server.SetActive(true);
      std::printf("port %u\n", unsigned(server.ActiveBindings().at(0).port));
      std::fflush(stdout);
      WaitForEndOfInput();
      server.SetActive(false);
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "httpserve: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: httpserve engine|component [--keep-alive on|off] [--scheduler threads|io]\n");
  return 2;
}
