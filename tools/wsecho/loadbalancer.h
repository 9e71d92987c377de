// wsecho's load-balancer options and messages (see loadbalancer.cpp).
#pragma once

#include <string>

#include "tools/wsecho/fallbacks.h"
#include "websockets/server/qirWebSocket_Server.h"

namespace wsecho {

// True when the option is one of the load balancer's.
bool ParseLoadBalancerOption(qir::tools::ToolArgs& args, qir::TqirWSServer_Indy_Base& aServer);
// Before the server starts: the link's events.
void ApplyLoadBalancerOptions(qir::TqirWSServer_Indy_Base& aServer, const TSay& aSay);
// "subscribe:", "chbroadcast:", "write:" and "binwrite:"; true when aText
// was one.
bool HandleLoadBalancerCommand(qir::TqirWSServer_Indy_Base& aServer, const qir::TqirWSConnectionPtr& c,
                               const std::string& aText);

}  // namespace wsecho
