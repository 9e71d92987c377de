// upload: a WebSocket+HTTP server (TqirWebSocketHTTPServer) that stores
// multipart/form-data bodies into a folder.
//
//   upload --dir DIR [--port N] [--min-size N] [--keep-raw] [--max-body N]
//          [--http2]
//
// Bodies go into a temporary file in DIR and are split into files saved in
// DIR and fields; --min-size keeps smaller bodies in memory, --keep-raw
// keeps the raw body file instead of splitting it (RemoveBoundaries off),
// --max-body bounds a request body (413 above it), --http2 serves HTTP/2
// as well. Every request is answered 200, unless its body is refused (400,
// 413) before it is served.
//
// Prints "port N" once listening, then one line per event:
// "input NAME HEXVALUE", "file NAME PATH", "error TEXT".
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/runtime/Crypto.h"
#include "tools/common/ToolArgs.h"
#include "websockets/server/qirWebSocket_Server.h"

using namespace qir;

namespace {
constexpr const char* kUsage =
    "usage: upload --dir DIR [--port N] [--min-size N] [--keep-raw] [--max-body N] [--http2]\n";

std::mutex outMu;
void Say(const std::string& line) {
  std::lock_guard<std::mutex> g(outMu);
  std::cout << line << std::endl;
}
}  // namespace

int main(int argc, char** argv) {
  TqirWebSocketHTTPServer server;
  server.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  server.SetPort(0);
  server.HTTPUploadFiles.StreamType = TwsPostStreamType::pstFileStream;
  std::string dir;
  for (tools::ToolArgs args(argc, argv, kUsage); args.Next();) {
    const std::string a = args.Arg();
    auto next = [&] { return args.Value(); };
    try {
      if (a == "--dir")
        dir = next();
      else if (a == "--port")
        server.SetPort(args.Int(next()));
      else if (a == "--min-size")
        server.HTTPUploadFiles.MinSize = args.Int64(next());
      else if (a == "--keep-raw")
        server.HTTPUploadFiles.RemoveBoundaries = false;
      else if (a == "--max-body")
        server.HTTPServer().options().limits.max_body = args.Int64(next());
      else if (a == "--http2")
        server.HTTP2Options.Enabled = true;
      else
        args.Unknown();
    } catch (const std::logic_error&) {
      std::cerr << "bad value for " << a << "\n";
      return 2;
    }
  }
  if (dir.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  server.HTTPUploadFiles.SaveDirectory = dir;
  server.SetKeepAlive(true);

  server.SetOnCommandGet([](plat::ServerContext&, plat::HttpRequestInfo& rq, plat::HttpResponseInfo& rs) {
    rs.response_no = 200;
    rs.content_type = "text/plain";
    rs.content_text = "ok " + std::to_string(rq.post_body.size()) + "\n";
  });
  server.SetOnHTTPUploadReadInput(
      [](void*, const std::string& n, const std::string& v) { Say("input " + n + " " + plat::to_hex_lower(v)); });
  server.SetOnHTTPUploadAfterSaveFile([](void*, const std::string& n, const std::string& p) {
    std::string path = p;
    if (!path.empty() && path.back() != '/') path += '/';
    Say("file " + n + " " + path + n);
  });
  server.SetOnError([](const TqirWSConnectionPtr&, const std::string& e) { Say("error " + e); });

  try {
    server.SetActive(true);
  } catch (const std::exception& e) {
    std::cerr << "cannot listen: " << e.what() << "\n";
    return 1;
  }
  auto b = server.ActiveBindings();
  Say("port " + std::to_string(b.empty() ? 0 : b.front().port));
  std::string line;
  while (std::getline(std::cin, line))
    if (line == "quit") break;
  server.SetActive(false);
  return 0;
}
