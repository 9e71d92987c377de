// Options the servers of the tools share, on top of ToolArgs.
#pragma once

#include <string>

#include "tools/common/ToolArgs.h"
#include "websockets/server/qirWebSocket_Server.h"

namespace qir::tools {

// The options the servers of the tools share: --tls CERT KEY, --io
// iocp|default, --io-threads N, --workop-threads N. False when the current
// argument is none of them.
inline bool ServerOption(ToolArgs& args, TqirWSServer_Indy_Base& server) {
  const std::string& a = args.Arg();
  if (a == "--tls") {
    server.SSL = true;
    server.SSLOptions.CertFile = args.Value();
    server.SSLOptions.KeyFile = args.Value();
  } else if (a == "--io") {
    const std::string io = args.Value();
    if (io != "iocp" && io != "default") args.Fail("--io takes iocp or default");
    server.IOHandlerOptions.IOHandlerType = io == "iocp" ? TwsIOHandler::iohIOCP : TwsIOHandler::iohDefault;
  } else if (a == "--io-threads") {
    server.IOHandlerOptions.IOCP.IOCPThreads = std::stoi(args.Value());
  } else if (a == "--workop-threads") {
    server.IOHandlerOptions.IOCP.WorkOpThreads = std::stoi(args.Value());
  } else {
    return false;
  }
  return true;
}

// The HTTPS servers of the OAuth2 tools: --cert PEM, --key PEM, --port N.
inline bool CertOption(ToolArgs& args, TqirWSServer_Indy_Base& server) {
  const std::string& a = args.Arg();
  if (a == "--cert")
    server.SSLOptions.CertFile = args.Value();
  else if (a == "--key")
    server.SSLOptions.KeyFile = args.Value();
  else if (a == "--port")
    server.SetPort(args.Int(args.Value()));
  else
    return false;
  return true;
}

}  // namespace qir::tools
