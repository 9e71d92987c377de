// Traffic logs of a server: one file for all connections, each connection
// with its own intercept (made by the server log for every accepted
// connection) whose lines start with the peer's "IP:port".
//
//   auto log = std::make_shared<qir::TqirWSIdLogFileServer>("/tmp/server.log");
//   log->Raw = true;
//   tcpOptions.make_intercept = [log](plat::ServerContext& c) { return log->Accept(c.connection().peer()); };
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/net/Connection.h"
#include "platform/net/TcpServer.h"
#include "websockets/core/base/qirSocket_Options.h"
#include "websockets/core/base/qirSocket_LogFile.h"

namespace qir {

class TqirIdLogFileServer {
 public:
  explicit TqirIdLogFileServer(std::string aFileName)
      : writer_(std::make_shared<TqirLogFileWriter>(std::move(aFileName))) {}
  virtual ~TqirIdLogFileServer() = default;

  // The intercept of one accepted connection.
  virtual std::shared_ptr<plat::Intercept> Accept(const plat::Endpoint& aPeer);
  const std::shared_ptr<TqirLogFileWriter>& Writer() const { return writer_; }

  std::atomic<bool> Raw{false};

 private:
  std::shared_ptr<TqirLogFileWriter> writer_;
};

class TqirWSIdLogFileServer : public TqirIdLogFileServer {
 public:
  using TqirIdLogFileServer::TqirIdLogFileServer;
  // A TqirWSIdLogFileServerConnection with this log's Raw and UnMaskFrames.
  std::shared_ptr<plat::Intercept> Accept(const plat::Endpoint& aPeer) override;

  std::atomic<bool> UnMaskFrames{false};
};

// The per-connection intercept maker of a server whose log options are
// these: a TqirWSIdLogFileServer on FileName (Raw and UnMaskFrames copied)
// when Enabled with a file name, else none.
std::function<std::shared_ptr<plat::Intercept>(plat::ServerContext&)> MakeLogIntercept(const TqirWSLogFile& aLog);

// "IP:port" of an endpoint ("0.0.0.0:0" when it has no address).
std::string LogPeerText(const plat::Endpoint& aPeer);

}  // namespace qir
