// wsecho options of the fallback transports, authentication, server groups
// and Socket.IO:
//
//   --http                  the WebSocket+HTTP server; other GETs answer
//                           200, text/plain, the path as body
//   --keep-alive            HTTP keep-alive on (with --http)
//   --sse [RETRY]           event streams (RETRY: seconds before a reconnect)
//   --flash                 the Flash policy answer
//   --auth user=password    authentication with that user (repeatable) and
//                           session ids
//   --socketio [--ping-interval MS] [--ping-timeout MS] [--polling]
//                           Socket.IO; each event goes back as it came
//
// Messages "join:NAME" (prints "joined GUID NAME", "joined GUID NAME
// again" when it was a member), "leave" (prints "left GUID") and
// "group:MASK:TEXT" use the server's groups; a member leaving a group
// prints "removed GUID GROUP". Socket.IO events print "event HEADER JSON".
// With --auth each connect line is followed by "user GUID USER PASSWORD".
#include "tools/wsecho/fallbacks.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "websockets/server/qirWebSocket_Server_API_SocketIO.h"

using namespace qir;

namespace wsecho {

namespace {

bool socketio = false;
TqirWSSocketIO_Options ioOptions;
// Outlives the server: a server that goes clears its API.
std::unique_ptr<TqirWSServer_API_SocketIO> ioAPI;

bool IsNumber(const char* s) { return *s && std::strspn(s, "0123456789") == std::strlen(s); }

}  // namespace

std::unique_ptr<TqirWSServer_Indy_Base> MakeEchoServer(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--http") == 0) return std::make_unique<TqirWebSocketHTTPServer>();
  return std::make_unique<TqirWebSocketServer>();
}

bool ParseFallbackOption(tools::ToolArgs& args, TqirWSServer_Indy_Base& server) {
  const std::string& a = args.Arg();
  if (a == "--http") {
    // Chosen by MakeEchoServer.
  } else if (a == "--keep-alive") {
    if (auto* http = dynamic_cast<TqirWSHTTPServer*>(&server)) http->SetKeepAlive(true);
  } else if (a == "--sse") {
    server.FallBack.ServerSentEvents.Enabled = true;
    if (args.Peek() && IsNumber(args.Peek())) server.FallBack.ServerSentEvents.Retry = std::atoi(args.Value().c_str());
  } else if (a == "--accept-unknown") {
    // Requests of no known kind are taken as raw protocol connections.
    server.SetOnUnknownProtocol([](const TqirWSConnectionPtr&, bool& accept) { accept = true; });
  } else if (a == "--flash") {
    server.FallBack.Flash.Enabled = true;
  } else if (a == "--auth") {
    server.Authentication.Enabled = true;
    server.Authentication.Basic.Enabled = true;
    server.Authentication.AuthUsers.push_back(args.Value());
  } else if (a == "--socketio") {
    socketio = true;
  } else if (a == "--ping-interval") {
    ioOptions.PingInterval = args.Int(args.Value());
  } else if (a == "--ping-timeout") {
    ioOptions.PingTimeout = args.Int(args.Value());
  } else if (a == "--polling") {
    ioOptions.Polling = true;
  } else {
    return false;
  }
  return true;
}

void ApplyFallbackOptions(TqirWSServer_Indy_Base& server, const TSay& say) {
  if (auto* http = dynamic_cast<TqirWSHTTPServer*>(&server))
    http->SetOnCommandGet([](plat::ServerContext&, plat::HttpRequestInfo& rq, plat::HttpResponseInfo& rs) {
      rs.content_type = "text/plain";
      rs.content_text = rq.document;
    });
  server.Groups().SetOnClientRemoved([say](void*, const TqirWSServerGroupItem& g, const TqirWSConnectionPtr& c) {
    say("removed " + c->Guid() + " " + g.ID);
  });
  if (server.Authentication.Enabled) {
    // Who a connection authenticated as, after the connect line.
    auto connected = server.OnConnect();
    server.SetOnConnect([connected, say](const TqirWSConnectionPtr& c) {
      if (connected) connected(c);
      if (auto s = std::dynamic_pointer_cast<TqirWSConnectionServer>(c)) {
        std::lock_guard<std::mutex> g(s->AuthenticationLock());
        say("user " + c->Guid() + " " + s->Authentication().User + " " + s->Authentication().Password);
      }
    });
  }
  if (!socketio) return;
  ioAPI = std::make_unique<TqirWSServer_API_SocketIO>();
  ioAPI->SetSocketIO(ioOptions);
  ioAPI->SetOnSocketIOJSONMessage([say](void*, const TqirWSConnectionPtr& c, const std::string& header,
                                        const std::string& json, const std::string& raw) {
    say("event " + header + " " + json);
    c->WriteData(raw);
  });
  ioAPI->SetServer(&server);
}

bool HandleGroupCommand(TqirWSServer_Indy_Base& server, const TqirWSConnectionPtr& c, const std::string& text,
                        const TSay& say) {
  if (text.rfind("join:", 0) == 0) {
    const auto name = text.substr(5);
    const bool added = server.Groups().Add(name, c);
    say("joined " + c->Guid() + " " + name + (added ? "" : " again"));
    return true;
  }
  if (text == "leave") {
    server.Groups().Remove(c);
    say("left " + c->Guid());
    return true;
  }
  if (text.rfind("group:", 0) == 0) {
    const auto rest = text.substr(6);
    const auto colon = rest.find(':');
    if (colon == std::string::npos) return false;
    server.Groups().BroadCast(rest.substr(0, colon), rest.substr(colon + 1));
    return true;
  }
  return false;
}

}  // namespace wsecho
