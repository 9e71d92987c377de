// TModGateway: the gateway program's module. runGateway() reads the
// configuration, takes the "gateway" lock, brings up the app-connector and
// web endpoints and then supervises: once a second it checks that the
// watchdog still holds "zelk" and whether an update dropped "updated.trg".
// Everything else runs on the servers' connection threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/uLock.h"
#include "foundation/uLogger.h"
#include "platform/http/MimeTable.h"
#include "platform/runtime/IniFile.h"
#include "websockets/core/protocol/qirPendingList.h"

#include "gateway/uApiConnection.h"
#include "gateway/uWebHandler.h"

class TCompletionString;
class TXJsonObject;
class TModGatewayTestPeer;
namespace plat {
class ServerContext;
}  // namespace plat
namespace qir {
class TqirWebSocketServer;
class TqirWebSocketHTTPServer;
class TqirWSServer_API_WebAuthn;
}  // namespace qir
class TAuthnRelay;

class TModGateway {
 public:
  // The program's build number; its text is logged at start.
  static constexpr int32_t kBuildNumber = 64244;
  // [web] wstoken when gateway.ini sets none, and the warning a start with it logs.
  static constexpr const char* kDefaultApiToken = "plomvek";
  static constexpr const char* kDefaultTokenWarning =
      "[web] wstoken is the default \"plomvek\": any connector that knows it is let in; set a token of your own";

  // Fixed sender address of account mails; the display name is the
  // application title + "-Gateway".
  static constexpr const char* kMailSender = "noreply@localhost";
  // A connection that has not authenticated within this time is closed.
  static constexpr std::chrono::milliseconds kAuthGrace{10000};
  // Connections waiting for their "auth" beside the slot; one more closes
  // the oldest of them.
  static constexpr size_t kMaxWaitingConnectors = 32;
  // Descriptors each endpoint leaves free: the web endpoint stops accepting
  // first, so the lock checks, the log, package installs and the connector
  // endpoint still find descriptors.
  static constexpr int kWebDescriptorReserve = 128;
  static constexpr int kApiDescriptorReserve = 16;
  // WebSocket connections on the web endpoint (the gateway serves nothing
  // over them): at most kMaxWebSockets in all and kMaxWebSocketsPerClient
  // per client address; a new one closes the idlest (of its own address
  // first). Each is closed after kWebSocketIdle without a message.
  static constexpr size_t kMaxWebSockets = 64;
  static constexpr size_t kMaxWebSocketsPerClient = 8;
  static constexpr std::chrono::seconds kWebSocketIdle{60};

  // Raises the soft RLIMIT_NOFILE to the hard one; the soft limit in force.
  static uint64_t RaiseDescriptorLimit();
  // Removes "<web root>.staging.*" and "<web root>.old.*" folders that an
  // install interrupted in an earlier run left beside the web root; the
  // paths removed.
  static std::vector<std::string> RemoveStaleStaging(const std::string& WebRoot);

  TModGateway();
  // Waits for running mail tasks and stops the authentication watch.
  ~TModGateway();

  // App-connector endpoint events, on the connection's own thread.
  void ApiServerConnect(const std::shared_ptr<TApiConnection>& Connection);
  // Throws for a text that is not a JSON object; the endpoint then drops
  // the connection.
  void ApiServerMessage(const std::shared_ptr<TApiConnection>& Connection, const std::string& Text);
  void ApiServerDisconnect(const std::shared_ptr<TApiConnection>& Connection, int Code);

  // Start-up, then the supervision loop. Returns only when another gateway
  // of this installation runs already; otherwise the process ends inside.
  void runGateway();

 private:
  friend class TModGatewayTestPeer;

  // Relays Query to the connector and waits for its answer: 200 with
  // Answer set, 408 after the time-out or for an empty answer, 503 without
  // an authenticated connector, when the write failed or when the connector
  // went away during the wait. Called on HTTP threads, never on the
  // connector's own thread.
  int32_t ApiRequest(const std::string& Query, std::string& Answer);
  // Completes the waiting request Id with Payload; an unknown id is ignored.
  void CompleteRequest(const std::string& Id, const std::string& Payload);
  // Installs a base64 ZIP package (and then "custom.zip") as the new web
  // root, then records Version. Throws; the old web root then stays.
  void InstallPackage(int32_t Version, const std::string& AppBase64);
  void ApplyAuth(const TXJsonObject& Msg);
  void StartMailTask(const std::string& Payload);
  // Sends the new-password and/or reset mail a JSON description asks for.
  void SendAccountMail(const std::string& AText);
  // One mail over SMTP with implicit TLS; throws on any failure.
  void SendMail(const std::string& AName, const std::string& AAddress, const std::string& ASubject,
                const std::string& ABody);
  void WatchAuthentication();

  // Start-up steps that attach the servers and the WebAuthn component.
  void StartApiServer();
  void ConfigureAuthn();
  // The WebAuthn component's events (on HTTP connection threads).
  void BindAuthnEvents();
  void StartWebServer();
  // The web endpoint's request event: every request goes to the web
  // handler; before start-up made it, the answer is 503.
  void FWebServerCommandGet(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo,
                            plat::HttpResponseInfo& AResponseInfo);
  // Builds the web handler over the relay, the mails, the web root and the
  // MIME table, and publishes it to the web threads.
  void CreateWebHandler();
  void Supervise();
  // Closes web-endpoint WebSocket connections idle past kWebSocketIdle.
  void CloseIdleWebSockets();
  // Closes web-endpoint WebSocket connections taken out of FWebSockets.
  static void CloseWebSockets(const std::vector<std::shared_ptr<TApiConnection>>& Connections);
  // Start-up after the "gateway" lock: settings, stale staging folders,
  // both endpoints, the web root and the web handler. Throws.
  void StartUp();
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
  // Answers "/regoptions", "/regverify", "/authoptions" and "/authverify"
  // through FWebServer; destroyed before it.
  std::unique_ptr<qir::TqirWSServer_API_WebAuthn> FAuthnServer;
  std::unique_ptr<TAuthnRelay> FAuthnRelay;
  std::map<std::string, std::shared_ptr<TCompletionString>> FPendingResponses;
  std::mutex FPendingLock;
  // The connector slot: the connection that authenticated first while it
  // was free. Relays hold the lock shared while they write, connect and
  // disconnect hold it exclusively: no relay writes to a connection whose
  // disconnect event has completed. Never held while calling Disconnect.
  std::shared_mutex FConnLock;
  std::shared_ptr<TApiConnection> FWSConnection;
  // Connections not yet authenticated, oldest first, each with the deadline
  // by which it must have sent a valid "auth".
  struct TWaitingConnector {
    std::shared_ptr<TApiConnection> Connection;
    std::chrono::steady_clock::time_point Deadline;
  };
  std::deque<TWaitingConnector> FWaiting;
  std::chrono::milliseconds FAuthGrace = kAuthGrace;
  std::condition_variable_any FAuthWake;
  std::thread FAuthWatch;
  bool FStopping = false;
  // Mail tasks running on the pool; the destructor waits for them.
  std::mutex FMailLock;
  std::condition_variable FMailDone;
  int FMailTasks = 0;
  std::string FWebRoot;
  std::string FDomain;
  std::string FRootPath;
  std::string FSMTPHost, FSMTPUser, FSMTPPW;
  std::string FAppName;
  bool FAppChat = false, FAppLab = false, FAppLabAdd = false, FAppDoc = false, FAppDocAdd = false, FAppAppts = false;
  // Template lock; also guards FAppName, FVersion and the flags, which the
  // connector's thread writes while web and mail threads read them.
  std::mutex FCS;
  std::unique_ptr<plat::MimeTable> FMIMEMap;
  std::unique_ptr<TWebHandler> FWebHandlerOwner;
  std::atomic<const TWebHandler*> FWebHandler{nullptr};
  // WebSocket connections of the web endpoint by Guid and client address,
  // idlest first, with the time of their last message.
  struct TWebSocketEntry {
    std::shared_ptr<TApiConnection> Connection;
    std::chrono::steady_clock::time_point LastMessage;
  };
  std::mutex FWebSocketLock;
  qir::TqirPendingList<TWebSocketEntry> FWebSockets{kMaxWebSockets, kMaxWebSocketsPerClient};
  // Web endpoint settings read at start-up.
  int32_t FWebPort = 9989;
  std::string FWebIP;
  int32_t FWSPort = 9999;
};
