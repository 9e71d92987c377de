// TModGateway: the gateway program's module. runGateway() reads the
// configuration, takes the "gateway" lock, brings up the app-connector and
// web endpoints and then supervises: once a second it checks that the
// watchdog still holds "zelk" and whether an update dropped "updated.trg".
// Everything else runs on the servers' connection threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/uLock.h"
#include "foundation/uLogger.h"
#include "platform/http/MimeTable.h"
#include "platform/runtime/IniFile.h"

class TCompletionString;
namespace qir {
class TqirWSConnection;
class TqirWebSocketServer;
class TqirWebSocketHTTPServer;
}  // namespace qir
namespace plat {
class ServerContext;
class HttpRequestInfo;
class HttpResponseInfo;
}  // namespace plat
using qir::TqirWSConnection;

class TModGateway {
 public:
  // The program's build number; its text is logged at start.
  static constexpr int32_t kBuildNumber = 64244;

  TModGateway();
  ~TModGateway();

  // Start-up, then the supervision loop. Returns only when another gateway
  // of this installation runs already; otherwise the process ends inside.
  void runGateway();

 private:
  // Start-up steps that attach the servers and the WebAuthn component.
  void StartApiServer();
  void ConfigureAuthn();
  void StartWebServer();
  // The web server's OnCommandGet: every request the pipeline hands to the
  // application. Answers 404 until the web handler exists.
  void FWebServerCommandGet(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo,
                            plat::HttpResponseInfo& AResponseInfo);
  void Supervise();
  [[noreturn]] void Stop();

  std::unique_ptr<TLogger> FLogger;
  int32_t FVersion = 0;
  bool FWithSSL = false;
  std::unique_ptr<plat::IniFile> FINI;
  std::unique_ptr<TLock> FLock;
  int32_t FSMTPPort = 0;
  int32_t FApiTimeout = 3000;
  std::string FApiToken;
  // The app-connector endpoint (TLS 1.2 on [web] wsport, every interface).
  std::unique_ptr<qir::TqirWebSocketServer> FAPIServer;
  std::unique_ptr<qir::TqirWebSocketHTTPServer> FWebServer;
  std::map<std::string, std::shared_ptr<TCompletionString>> FPendingResponses;
  std::mutex FPendingLock;
  std::shared_ptr<TqirWSConnection> FWSConnection;
  std::string FWebRoot;
  std::string FDomain;
  std::string FRootPath;
  std::string FSMTPHost, FSMTPUser, FSMTPPW;
  std::string FAppName;
  bool FAppChat = false, FAppLab = false, FAppLabAdd = false, FAppDoc = false, FAppDocAdd = false,
       FAppAppts = false;
  std::mutex FCS;
  std::unique_ptr<plat::MimeTable> FMIMEMap;
  // Web endpoint settings read at start-up.
  int32_t FWebPort = 9989;
  std::string FWebIP;
  int32_t FWSPort = 9999;
};
