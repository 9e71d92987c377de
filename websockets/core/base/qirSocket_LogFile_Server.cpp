/*
 * Builds one intercept per accepted connection, all sharing the server log's single writer and so
 * its lock and file.
 */
#include "websockets/core/base/qirSocket_LogFile_Server.h"

namespace qir {

std::string LogPeerText(const plat::Endpoint& aPeer) {
  if (aPeer.ip.empty()) return "0.0.0.0:0";
  return aPeer.ip + ":" + std::to_string(aPeer.port);
}

std::shared_ptr<plat::Intercept> TqirIdLogFileServer::Accept(const plat::Endpoint& aPeer) {
  auto c = std::make_shared<TqirWSIdLogFileServerConnection>(writer_, LogPeerText(aPeer));
  // The settings are copied here, so a later change on the server log reaches only connections
  // accepted afterwards.
  c->Raw = Raw.load();
  c->LogTraffic = true;
  return c;
}

std::shared_ptr<plat::Intercept> TqirWSIdLogFileServer::Accept(const plat::Endpoint& aPeer) {
  auto c = TqirIdLogFileServer::Accept(aPeer);
  // The cast relies on the base Accept creating exactly this type.
  static_cast<TqirWSIdLogFileServerConnection&>(*c).UnMaskFrames = UnMaskFrames.load();
  return c;
}

std::function<std::shared_ptr<plat::Intercept>(plat::ServerContext&)> MakeLogIntercept(const TqirWSLogFile& aLog) {
  if (!aLog.Enabled || aLog.FileName.empty()) return nullptr;
  auto log = std::make_shared<TqirWSIdLogFileServer>(aLog.FileName);
  log->Raw = aLog.Raw;
  log->UnMaskFrames = aLog.UnMaskFrames;
  // Capturing the shared_ptr keeps the log alive as long as the returned maker.
  return [log](plat::ServerContext& aContext) { return log->Accept(aContext.connection().peer()); };
}

}  // namespace qir
