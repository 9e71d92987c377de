// wsecho options of the load-balancer link:
//
//   --lb HOST:PORT          join the balancer there
//   --lb-guid G             the server's Guid towards the balancer
//   --lb-bind URL           a binding to announce (repeatable)
//   --lb-autoregister       announce the server's own bindings too
//   --lb-restart SECONDS    reconnect the link after that long
//
// Messages: "subscribe:CHANNELS" (comma list), "chbroadcast:CHANNEL:TEXT"
// (TEXT to the channel's subscribers), "write:GUID:TEXT" (answers
// "written true" or "written false" to the sender) and "binwrite:GUID:TEXT"
// (TEXT as a binary message; answers likewise). Sends and broadcasts go
// through the balancer while the link is up. The link prints "lb connect",
// "lb disconnect CODE" and "lb error TEXT".
#include "tools/wsecho/loadbalancer.h"

#include <cstdlib>
#include <iostream>

using namespace qir;

namespace wsecho {

namespace {

int Number(const std::string& aOption, const std::string& aText) {
  try {
    size_t used = 0;
    const int v = std::stoi(aText, &used);
    if (used == aText.size() && v >= 0) return v;
  } catch (const std::exception&) {
  }
  std::cerr << aOption << " takes a number, not " << aText << "\n";
  std::exit(2);
}

// "A:B" -> A, B; false without a ":".
bool Split(const std::string& aText, std::string& aFirst, std::string& aRest) {
  const auto colon = aText.find(':');
  if (colon == std::string::npos) return false;
  aFirst = aText.substr(0, colon);
  aRest = aText.substr(colon + 1);
  return true;
}

}  // namespace

bool ParseLoadBalancerOption(tools::ToolArgs& args, TqirWSServer_Indy_Base& server) {
  const std::string& a = args.Arg();
  auto& lb = server.LoadBalancer;
  if (a == "--lb") {
    const std::string v = args.Value();
    const auto colon = v.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      std::cerr << "--lb takes HOST:PORT\n";
      std::exit(2);
    }
    lb.Enabled = true;
    lb.Host = v.substr(0, colon);
    lb.Port = Number(a, v.substr(colon + 1));
  } else if (a == "--lb-guid") {
    lb.Guid = args.Value();
  } else if (a == "--lb-bind") {
    lb.Bindings.push_back(args.Value());
  } else if (a == "--lb-autoregister") {
    lb.AutoRegisterBindings = true;
  } else if (a == "--lb-restart") {
    lb.AutoRestart = Number(a, args.Value());
  } else {
    return false;
  }
  return true;
}

void ApplyLoadBalancerOptions(TqirWSServer_Indy_Base& server, const TSay& say) {
  server.SetOnLoadBalancerConnect([say](const TqirWSConnectionPtr&) { say("lb connect"); });
  server.SetOnLoadBalancerDisconnect(
      [say](const TqirWSConnectionPtr&, int32_t code) { say("lb disconnect " + std::to_string(code)); });
  server.SetOnLoadBalancerError([say](void*, const std::string& e) { say("lb error " + e); });
}

bool HandleLoadBalancerCommand(TqirWSServer_Indy_Base& server, const TqirWSConnectionPtr& c, const std::string& text) {
  std::string first, rest;
  if (text.rfind("subscribe:", 0) == 0) {
    c->DoSubscribe(text.substr(10));
  } else if (text.rfind("chbroadcast:", 0) == 0 && Split(text.substr(12), first, rest)) {
    server.Broadcast(rest, first);
  } else if (text.rfind("write:", 0) == 0 && Split(text.substr(6), first, rest)) {
    c->WriteData(std::string("written ") + (server.WriteData(first, rest) ? "true" : "false"));
  } else if (text.rfind("binwrite:", 0) == 0 && Split(text.substr(9), first, rest)) {
    plat::MemoryStream data(rest);
    c->WriteData(std::string("written ") + (server.WriteData(first, data) ? "true" : "false"));
  } else {
    return false;
  }
  return true;
}

}  // namespace wsecho
