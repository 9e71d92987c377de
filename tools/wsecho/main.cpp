// wsecho: a WebSocket echo server on TqirWebSocketServer for tests and
// benchmarks.
//
//   wsecho [--port N] [--tls CERT KEY] [--tls12] [--ciphers LIST]
//          [--protocols a,b] [--origins MASKS] [--heartbeat INTERVAL TIMEOUT]
//          [--watchdog INTERVAL] [--read-timeout MS] [--html-files]
//          [--fallbacks] [--bind IP] [--deflate] [--quiet] [--log FILE [--raw]]
//          [--monitor TIMEOUT] [--max-connections N] [--clean] [--utf8]
//          [--max-message BYTES] [--max-message-memory BYTES]
//          [--io iocp|default] [--io-threads N] [--workop-threads N]
//          [--lb HOST:PORT ...] (loadbalancer.cpp)
//
// The built-in files are served: the client script always, the demo page
// with --html-files; --fallbacks switches the Flash and event-source
// fallbacks on (their scripts come in front of the client script). --bind
// listens on that address only (IPv6 when it holds a ":"). --deflate enables
// permessage-deflate as the gateway's web server has it (both windows 15,
// context kept both ways, memory level 9). --io iocp serves every
// connection in steps on a few engine threads (--io-threads, 0: twice the
// processors the process may run on) with optional work threads
// (--workop-threads). --log writes the traffic of every connection into
// FILE, received frames decoded; --raw adds the bytes in hex. --monitor
// lets the watchdog (--watchdog) test the endpoint with a connection of its
// own and restart the server when that fails. --clean ends protocol errors
// and closes of its own with a close frame; --utf8 checks text messages and
// close reasons for valid UTF-8. --max-message bounds one message,
// --max-message-memory the bytes all connections together hold in messages
// being read.
//
// Prints "port N" once listening, then one line per event ("connect GUID
// PROTOCOL", "disconnect GUID CODE", "error TEXT", "exception TEXT").
// Text messages are echoed, except commands: "close:CODE" closes with that
// code, "disconnect" drops the connection, "big:N" answers N bytes of 'x'
// (up to 64 MiB), "broadcast:TEXT" sends TEXT to every connection,
// "say:TEXT" prints "said TEXT". Commands on stdin: start,
// stop, restart, count, memory (bytes held in messages being read), quit.
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "tools/wsecho/fallbacks.h"
#include "tools/wsecho/loadbalancer.h"
#include "tools/common/ServerArgs.h"
#include "websockets/server/qirWebSocket_Server.h"

using namespace qir;

namespace {
// The largest answer of "big:N".
constexpr uint64_t kBigMax = 64ull << 20;
constexpr const char* kUsage =
    "usage: wsecho [--port N] [--tls CERT KEY] [--tls12] [--ciphers LIST]\n"
    "              [--protocols a,b] [--origins MASKS] [--heartbeat INTERVAL TIMEOUT]\n"
    "              [--watchdog INTERVAL] [--read-timeout MS] [--html-files]\n"
    "              [--fallbacks] [--bind IP] [--deflate] [--quiet] [--log FILE [--raw]]\n"
    "              [--monitor TIMEOUT] [--max-connections N] [--clean] [--utf8]\n"
    "              [--max-message BYTES] [--max-message-memory BYTES]\n"
    "              [--io iocp|default] [--io-threads N] [--workop-threads N]\n"
    "              [--http [--keep-alive]] [--sse [RETRY]] [--flash] [--accept-unknown]\n"
    "              [--auth user=password]... [--socketio [--ping-interval MS]\n"
    "              [--ping-timeout MS] [--polling]]\n"
    "              [--lb HOST:PORT [--lb-guid G] [--lb-bind URL]... [--lb-autoregister]\n"
    "              [--lb-restart SECONDS]]\n"
    "A WebSocket echo server for tests and benchmarks; prints \"port N\" once listening,\n"
    "then one line per event. Commands on stdin: start, stop, restart, count, memory, quit.\n";

std::mutex outMu;
bool quiet = false;
void Say(const std::string& line) {
  if (quiet) return;
  std::lock_guard<std::mutex> g(outMu);
  std::cout << line << std::endl;
}
}  // namespace

int main(int argc, char** argv) {
  // Large buffers (messages) come from their own mappings and go back when
  // freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // --http and the fallback options: fallbacks.cpp.
  tools::ToolArgs args(argc, argv, kUsage);
  auto serverHolder = wsecho::MakeEchoServer(argc, argv);
  TqirWSServer_Indy_Base& server = *serverHolder;
  server.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  server.SetPort(0);
  std::string protocols;
  while (args.Next()) {
    const std::string a = args.Arg();
    auto next = [&] { return args.Value(); };
    if (tools::ServerOption(args, server)) {
    } else if (a == "--port")
      server.SetPort(args.Int(next()));
    else if (a == "--tls12")
      server.SSLOptions.Version = TwsTLSVersions::tls1_2;
    else if (a == "--ciphers")
      server.SSLOptions.OpenSSL_Options.CipherList = next();
    else if (a == "--protocols")
      protocols = next();
    else if (a == "--origins")
      server.SecurityOptions.OriginsAllowed = next();
    else if (a == "--heartbeat") {
      TqirWSHeartBeat_Options hb;
      hb.Enabled = true;
      hb.Interval = args.Int(next());
      hb.Timeout = args.Int(next());
      server.SetHeartBeat(hb);
    } else if (a == "--watchdog") {
      server.WatchDog.Enabled = true;
      server.WatchDog.Interval = args.Int(next());
    } else if (a == "--read-timeout")
      server.Options.SetReadTimeOut(args.Int(next()));
    else if (a == "--html-files")
      server.Options.HTMLFiles = true;
    else if (a == "--fallbacks") {
      server.FallBack.Flash.Enabled = true;
      server.FallBack.ServerSentEvents.Enabled = true;
    } else if (a == "--bind") {
      const std::string ip = next();
      server.Bindings().push_back(
          {ip, 0, ip.find(':') != std::string::npos ? plat::IpVersion::V6 : plat::IpVersion::V4});
    } else if (a == "--deflate") {
      auto& deflate = server.Extensions().PerMessage_Deflate;
      deflate.Enabled = true;
      deflate.SetClientMaxWindowBits(15);
      deflate.SetServerMaxWindowBits(15);
      deflate.MemLevel = 9;
    } else if (a == "--clean")
      server.Options.CleanDisconnect = true;
    else if (a == "--utf8")
      server.Options.ValidateUTF8 = true;
    else if (a == "--quiet")
      quiet = true;
    else if (a == "--log") {
      server.LogFile().Enabled = true;
      server.LogFile().FileName = next();
      server.LogFile().UnMaskFrames = true;
    } else if (a == "--raw")
      server.LogFile().Raw = true;
    else if (a == "--monitor") {
      server.WatchDog.Monitor.Enabled = true;
      server.WatchDog.Monitor.Timeout = args.Int(next());
    } else if (a == "--max-connections")
      server.SetMaxConnections(args.Int(next()));
    else if (a == "--max-message")
      server.Options.MaxMessageSize = args.Uint64(next());
    else if (a == "--max-message-memory")
      server.Options.MaxMessageMemory = args.Uint64(next());
    else if (wsecho::ParseFallbackOption(args, server)) {
    } else if (wsecho::ParseLoadBalancerOption(args, server)) {
    } else
      args.Unknown();
  }

  auto onMessage = [&server](const TqirWSConnectionPtr& c, const std::string& text) {
    if (wsecho::HandleGroupCommand(server, c, text, Say)) return;
    if (wsecho::HandleLoadBalancerCommand(server, c, text)) return;
    // A command whose number does not parse (or a "big:" past its bound) is
    // echoed as any other text.
    const auto number = [&text](size_t aFrom, uint64_t aMax, uint64_t& aValue) {
      return tools::ParseNumber(std::string_view(text).substr(aFrom), aValue) && aValue <= aMax;
    };
    uint64_t n = 0;
    if (text.rfind("close:", 0) == 0 && number(6, 65535, n)) return c->Close(static_cast<int>(n));
    if (text == "disconnect") return c->Disconnect();
    if (text.rfind("say:", 0) == 0) return Say("said " + text.substr(4));
    if (text.rfind("big:", 0) == 0 && number(4, kBigMax, n)) return c->WriteData(std::string(n, 'x'));
    if (text.rfind("broadcast:", 0) == 0) return server.Broadcast(text.substr(10), "", c->Protocol());
    c->WriteData(text);
  };
  auto onBinary = [](const TqirWSConnectionPtr& c, plat::MemoryStream& data) { c->WriteData(data); };
  auto onConnect = [](const TqirWSConnectionPtr& c) { Say("connect " + c->Guid() + " " + c->Protocol()); };
  auto onDisconnect = [](const TqirWSConnectionPtr& c, int32_t code) {
    Say("disconnect " + c->Guid() + " " + std::to_string(code));
  };
  server.SetOnMessage(onMessage);
  server.SetOnBinary(onBinary);
  server.SetOnConnect(onConnect);
  server.SetOnDisconnect(onDisconnect);
  server.SetOnError([](const TqirWSConnectionPtr&, const std::string& e) { Say("error " + e); });
  server.SetOnException(
      [](const TqirWSConnectionPtr&, const std::exception& e) { Say(std::string("exception ") + e.what()); });
  // Protocol objects take the component's handlers when they are made.
  for (size_t s = 0; s <= protocols.size();) {
    auto p = protocols.find(',', s);
    if (p == std::string::npos) p = protocols.size();
    if (p > s) server.RegisterProtocol(protocols.substr(s, p - s));
    s = p + 1;
  }
  server.SetOnStartup([&server](void*) {
    auto b = server.ActiveBindings();
    Say("port " + std::to_string(b.empty() ? 0 : b.front().port));
  });

  wsecho::ApplyFallbackOptions(server, Say);
  wsecho::ApplyLoadBalancerOptions(server, Say);
  try {
    server.SetActive(true);
  } catch (const std::exception& e) {
    std::cerr << "start failed: " << e.what() << "\n";
    return 1;
  }
  // Keep the port across restarts.
  {
    auto b = server.ActiveBindings();
    if (!b.empty()) server.SetPort(b.front().port);
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "start")
      server.Start();
    else if (line == "stop")
      server.Stop();
    else if (line == "restart")
      server.ReStart();
    else if (line == "count")
      Say("count " + std::to_string(server.Count()));
    else if (line == "memory")
      Say("memory " + std::to_string(server.MessageMemoryInUse()));
    else if (line == "quit")
      break;
  }
  return 0;
}
