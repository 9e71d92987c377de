// wsecho's fallback-transport, authentication, group and Socket.IO options
// (see fallbacks.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tools/common/ToolArgs.h"
#include "websockets/server/qirWebSocket_Server.h"

namespace wsecho {

using TSay = std::function<void(const std::string&)>;

// The WebSocket+HTTP server when "--http" is among the arguments, else the
// WebSocket server.
std::unique_ptr<qir::TqirWSServer_Indy_Base> MakeEchoServer(int argc, char** argv);
// True when the current option is one of these (its values taken).
bool ParseFallbackOption(qir::tools::ToolArgs& args, qir::TqirWSServer_Indy_Base& aServer);
// Before the server starts: the Socket.IO API and the group events.
void ApplyFallbackOptions(qir::TqirWSServer_Indy_Base& aServer, const TSay& aSay);
// "join:NAME", "leave" and "group:MASK:TEXT"; true when aText was one.
bool HandleGroupCommand(qir::TqirWSServer_Indy_Base& aServer, const qir::TqirWSConnectionPtr& c,
                        const std::string& aText, const TSay& aSay);

}  // namespace wsecho
