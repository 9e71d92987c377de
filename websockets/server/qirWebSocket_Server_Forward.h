// Forwarding HTTP requests to another server (reverse proxy): the pipeline's
// first step. A request goes out when OnBeforeForwardHTTP enables the
// connection's forward settings; the answer (status, fields, body) comes
// back to the client.
#pragma once

#include <string_view>

#include "websockets/server/qirWebSocket_Server.h"
#include "websockets/server/qirWebSocket_Server_HTTPPipeline.h"

namespace qir {

// Field names not copied between the incoming request or answer and the
// forwarded one (compared ignoring case): the hop-by-hop fields and the ones
// each side sets itself.
bool IsForwardExcludedHeader(std::string_view aName);

// The forward events of a WebSocket+HTTP server.
void SetOnBeforeForwardHTTP(TqirWSHTTPServer& aServer, TqirWSBeforeForwardHTTPEvent h);
void SetOnAfterForwardHTTP(TqirWSHTTPServer& aServer, TqirWSAfterForwardHTTPEvent h);

}  // namespace qir
