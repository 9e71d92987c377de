#include "gateway/uModGateway.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "foundation/uVersion.h"
#include "gateway/uCompletionString.h"
#include "platform/runtime/MainThreadQueue.h"
#include "platform/runtime/Paths.h"
#include "platform/runtime/StopSignal.h"
#include "websockets/auth/qirWSServer_API_WebAuthn.h"
#include "websockets/server/qirWebSocket_Server.h"
#include "gateway/uAuthnRelay.h"

TModGateway::TModGateway() {
  FAuthWatch = std::thread([this] { WatchAuthentication(); });
}

TModGateway::~TModGateway() {
  // No connector event runs after this.
  FAPIServer.reset();
  {
    std::unique_lock lk(FMailLock);
    FMailDone.wait(lk, [this] { return FMailTasks == 0; });
  }
  {
    std::unique_lock lk(FConnLock);
    FStopping = true;
  }
  FAuthWake.notify_all();
  FAuthWatch.join();
}

void TModGateway::runGateway() {
  {
    std::unique_lock lk(FConnLock);
    FWSConnection.reset();
  }
  RaiseDescriptorLimit();
  FRootPath = plat::program_folder();
  FLock = std::make_unique<TLock>(plat::instance_suffix(FRootPath));
  FINI = std::make_unique<plat::IniFile>(plat::join_path(FRootPath, "gateway.ini"));
  struct FreeIni {
    std::unique_ptr<plat::IniFile>& ini;
    ~FreeIni() { ini.reset(); }
  } free_ini{FINI};

  FLogger = std::make_unique<TLogger>(plat::join_path(FRootPath, "gateway.log"));
  FLogger->SetLogLevel(TLogger::LogLevelByName(FINI->read_string("logging", "level", "")));
  if (!FLock->Get("gateway", true)) {
    FLogger->Error("Second gateway instance denied");
    return;
  }
  try {
    StartUp();
  } catch (const std::exception& e) {
    // Also on stderr (by the program entry); the log is where a user looks.
    try {
      FLogger->Error(std::string("Gateway start failed: ") + e.what());
    } catch (...) {
    }
    throw;
  }
  FLogger->Info("Gateway " + TVersion::display(kBuildNumber, false) + " started.");
  Supervise();
}

void TModGateway::StartUp() {
  {
    std::lock_guard lk(FPendingLock);
    FPendingResponses.clear();
  }
  FWSPort = FINI->read_int("web", "wsport", 9999);
  // Everything the connector and web threads read is set before the first
  // server listens, so no handler sees a field while start-up writes it.
  FApiTimeout = FINI->read_int("app", "apitimeout", 3000);
  // Zero would answer every relay at once, a negative value never.
  if (FApiTimeout <= 0) FApiTimeout = 3000;
  FApiToken = FINI->read_string("web", "wstoken", kDefaultApiToken);
  if (FApiToken == kDefaultApiToken) {
    // Every connector knows it: also on stderr, which the default log level hides.
    const std::string warning = std::string(kDefaultTokenWarning);
    FLogger->Warning(warning);
    std::fprintf(stderr, "gateway: %s\n", warning.c_str());
  }
  FWithSSL = FINI->read_string("web", "ssl", "0") == "1";
  FDomain = FINI->read_string("web", "domain", "localhost");
  FVersion = FINI->read_int("app", "version", 0);
  FSMTPHost = FINI->read_string("smtp", "host", "");
  FSMTPPort = FINI->read_int("smtp", "port", 0);
  FSMTPUser = FINI->read_string("smtp", "user", "");
  FSMTPPW = FINI->read_string("smtp", "password", "");
  FWebRoot = FINI->read_string("app", "folder", plat::join_path(FRootPath, "app"));
  // An install cut short (the process killed) leaves its copy beside the
  // web root; the "gateway" lock says no other run is installing now.
  for (const std::string& name : RemoveStaleStaging(FWebRoot))
    FLogger->Warning("Removed " + name + " left by an interrupted install");
  StartApiServer();
  ConfigureAuthn();
  FWebPort = FINI->read_int("web", "port", 9989);
  FWebIP = FINI->read_string("web", "ip", "127.0.0.1");
  StartWebServer();
  try {
    plat::force_directories(FWebRoot);
  } catch (const std::exception&) {
    // The web handler then finds no files.
  }
  FMIMEMap = std::make_unique<plat::MimeTable>();
  FMIMEMap->add(".mjs", "text/javascript");  // an existing entry stays
  CreateWebHandler();
  FINI.reset();
}

uint64_t TModGateway::RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

std::vector<std::string> TModGateway::RemoveStaleStaging(const std::string& WebRoot) {
  std::vector<std::string> removed;
  std::string target = WebRoot;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  if (target.empty()) return removed;
  const std::filesystem::path root(target);
  const std::string base = root.filename().string();
  std::error_code ec;
  std::filesystem::directory_iterator it(root.has_parent_path() ? root.parent_path() : ".", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    bool ours = false;
    for (const char* kind : {".staging.", ".old."}) {
      const std::string prefix = base + kind;
      // mkdtemp's six characters
      if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) ours = true;
    }
    std::error_code ec2;
    if (!ours || !it->is_directory(ec2) || it->is_symlink(ec2)) continue;
    std::filesystem::remove_all(it->path(), ec2);
    if (!ec2) removed.push_back(it->path().string());
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

void TModGateway::StartApiServer() {
  using namespace qir;
  FAPIServer = std::make_unique<TqirWebSocketServer>();
  // No binding: every interface on the port.
  FAPIServer->SetPort(FWSPort);
  // Each event hands the gateway a TApiConnection for the library's
  // connection; the connection's Guid is its identity across events.
  auto wrap = [](const TqirWSConnectionPtr& c) {
    auto a = std::make_shared<TApiConnection>();
    a->Guid = c->Guid();
    a->WriteData = [c](const std::string& text) { c->WriteData(text); };
    a->Disconnect = [c] { c->Disconnect(); };
    return a;
  };
  FAPIServer->SetOnConnect([this, wrap](const TqirWSConnectionPtr& c) { ApiServerConnect(wrap(c)); });
  FAPIServer->SetOnMessage(
      [this, wrap](const TqirWSConnectionPtr& c, const std::string& text) { ApiServerMessage(wrap(c), text); });
  FAPIServer->SetOnDisconnect(
      [this, wrap](const TqirWSConnectionPtr& c, int32_t code) { ApiServerDisconnect(wrap(c), code); });
  FAPIServer->SetNotifyEvents(TwsNotifyEvent::neNoSync);
  FAPIServer->SSL = true;
  FAPIServer->SSLOptions.OpenSSL_Options.CipherList =
      "ECDH+AESGCM:DH+AESGCM:ECDH+AES256:DH+AES256:ECDH+AES128:DH+AES:RSA+AESGCM:RSA+AES:!aNULL:!MD5:!DSS";
  FAPIServer->SSLOptions.VerifyCertificate = false;
  FAPIServer->SSLOptions.CertFile = plat::join_path(FRootPath, "appcert.pem");
  FAPIServer->SSLOptions.KeyFile = plat::join_path(FRootPath, "appkey.pem");
  FAPIServer->SSLOptions.RootCertFile = plat::join_path(FRootPath, "approot.pem");
  FAPIServer->SSLOptions.OpenSSL_Options.LibPathCustom = FRootPath;
  FAPIServer->SSLOptions.OpenSSL_Options.LibPath = TwsOpenSSLLibPath::oslpCustomPath;
  FAPIServer->SSLOptions.OpenSSL_Options.APIVersion = TwsOpenSSLAPI::oslAPI_3_0;
  FAPIServer->SSLOptions.Version = TwsTLSVersions::tls1_2;
  FAPIServer->SetDescriptorReserve(kApiDescriptorReserve);
  FAPIServer->SetActive(true);
}

void TModGateway::ConfigureAuthn() {
  using namespace qir;
  FAuthnServer = std::make_unique<TqirWSServer_API_WebAuthn>();
  auto& endpoints = FAuthnServer->EndpointsOptions();
  endpoints.AuthenticationOptions.Endpoint = "/authoptions";
  endpoints.AuthenticationVerify.Endpoint = "/authverify";
  endpoints.RegistrationOptions.Endpoint = "/regoptions";
  endpoints.RegistrationVerify.Endpoint = "/regverify";
  endpoints.Test.Enabled = false;
  endpoints.WebAuthn.Enabled = false;
  // The rest of the options keep their defaults: ES256 and RS256, no
  // allowCredentials, 20 credentials, a sign count that must grow, no cross
  // origins, every attestation format, 60 s.
  FAuthnServer->WebAuthnOptions().RelyingParty = FDomain.empty() ? "localhost" : FDomain;
  BindAuthnEvents();
}

void TModGateway::StartWebServer() {
  using namespace qir;
  FWebServer = std::make_unique<TqirWebSocketHTTPServer>();
  FWebServer->SetOnCommandGet([this](plat::ServerContext& c, plat::HttpRequestInfo& rq, plat::HttpResponseInfo& rs) {
    FWebServerCommandGet(c, rq, rs);
  });
  if (FAuthnServer) FAuthnServer->SetServer(FWebServer.get());
  FWebServer->SetKeepAlive(false);
  FWebServer->SetPort(FWebPort);
  FWebServer->Bindings().clear();
  FWebServer->Bindings().push_back({FWebIP, static_cast<uint16_t>(FWebPort),
                                    FWebIP.find(':') != std::string::npos ? plat::IpVersion::V6 : plat::IpVersion::V4});
  if (FWithSSL) {
    FWebServer->SSL = true;
    FWebServer->SSLOptions.VerifyCertificate = false;
    FWebServer->SSLOptions.Port = FWebPort;
    FWebServer->SSLOptions.CertFile = plat::join_path(FRootPath, "appcert.pem");
    FWebServer->SSLOptions.KeyFile = plat::join_path(FRootPath, "appkey.pem");
    FWebServer->SSLOptions.RootCertFile = plat::join_path(FRootPath, "approot.pem");
    FWebServer->SSLOptions.OpenSSL_Options.LibPathCustom = FRootPath;
    FWebServer->SSLOptions.OpenSSL_Options.LibPath = TwsOpenSSLLibPath::oslpCustomPath;
    FWebServer->SSLOptions.OpenSSL_Options.APIVersion = TwsOpenSSLAPI::oslAPI_3_0;
    FWebServer->SSLOptions.Version = TwsTLSVersions::tls1_3;
  }
  // The library's client script is served; its demo page is not.
  FWebServer->Options.JavascriptFiles = true;
  FWebServer->Options.HTMLFiles = false;
  // Browsers get permessage-deflate; deflate-frame stays off.
  FWebServer->Extensions().DeflateFrame.Enabled = false;
  FWebServer->Extensions().DeflateFrame.SetWindowBits(15);
  auto& deflate = FWebServer->Extensions().PerMessage_Deflate;
  deflate.Enabled = true;
  deflate.SetClientMaxWindowBits(15);
  deflate.ClientNoContextTakeOver = false;
  deflate.MemLevel = 9;
  deflate.SetServerMaxWindowBits(15);
  deflate.ServerNoContextTakeOver = false;
  FWebServer->SetSessionTimeOut(900000);
  FWebServer->SetSessionState(true);
  FWebServer->SetAutoStartSession(true);
  FWebServer->SetNotifyEvents(TwsNotifyEvent::neNoSync);
  FWebServer->SetDescriptorReserve(kWebDescriptorReserve);
  // HTTP/2: prior knowledge on TCP, ALPN "h2" and Alt-Svc on TLS; requests
  // run on stream workers (no pool).
  FWebServer->HTTP2Options.Enabled = true;
  FWebServer->HTTP2Options.AltSvc.Enabled = true;
  FWebServer->HTTP2Options.PoolOfThreads.Enabled = false;
  TqirWSHeartBeat_Options heartBeat;
  heartBeat.Enabled = true;
  heartBeat.HearBeatType = TqirHeartBeatType::hbtAlways;
  heartBeat.Interval = 300;
  heartBeat.Timeout = 0;
  FWebServer->SetHeartBeat(heartBeat);
  FWebServer->WatchDog.Enabled = true;
  FWebServer->WatchDog.Interval = 60;
  FWebServer->WatchDog.Attempts = 0;
  FWebServer->WatchDog.Monitor.Enabled = false;
  // WebSocket upgrades carry nothing here: bounded in number, in all and
  // per client address, and closed when idle (CloseIdleWebSockets), so they
  // cannot hold the descriptors. A new one is always taken; the idlest make
  // room for it.
  FWebServer->SetOnConnect([this](const TqirWSConnectionPtr& c) {
    auto entry = std::make_shared<TApiConnection>();
    entry->Guid = c->Guid();
    entry->Disconnect = [c] { c->Disconnect(); };
    std::vector<std::shared_ptr<TApiConnection>> out;
    {
      std::lock_guard lk(FWebSocketLock);
      FWebSockets.Add(entry->Guid, c->GetIP(), {entry, std::chrono::steady_clock::now()},
                      [&](TWebSocketEntry&& e) { out.push_back(std::move(e.Connection)); });
    }
    CloseWebSockets(out);
  });
  FWebServer->SetOnMessage([this](const TqirWSConnectionPtr& c, const std::string&) {
    std::lock_guard lk(FWebSocketLock);
    if (auto* e = FWebSockets.Find(c->Guid())) {
      e->LastMessage = std::chrono::steady_clock::now();
      FWebSockets.Touch(c->Guid());
    }
  });
  FWebServer->SetOnDisconnect([this](const TqirWSConnectionPtr& c, int32_t) {
    std::lock_guard lk(FWebSocketLock);
    FWebSockets.Erase(c->Guid());
  });
  FWebServer->SetActive(true);
}

void TModGateway::Supervise() {
  auto& queue = plat::MainThreadQueue::main();
  // A stop signal wakes the pump at once instead of after the second.
  plat::StopSignal::on_stop([&queue] { queue.post([] {}); });
  const std::string trigger = plat::join_path(FRootPath, "updated.trg");
  for (;;) {
    bool running = FLock->Get("zelk", false) == false || plat::debugger_attached();
    if (plat::StopSignal::requested()) running = false;
    if (plat::file_exists(trigger)) {
      FLogger->Info("Received restart trigger from Update");
      std::remove(trigger.c_str());
      running = false;
    }
    if (!running) Stop();
    CloseIdleWebSockets();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!plat::StopSignal::requested()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      queue.pump(left);
    }
  }
}

void TModGateway::CloseIdleWebSockets() {
  std::vector<std::shared_ptr<TApiConnection>> idle;
  {
    std::lock_guard lk(FWebSocketLock);
    const auto limit = std::chrono::steady_clock::now() - kWebSocketIdle;
    FWebSockets.DropOldestWhile([&](const TWebSocketEntry& e) {
      if (e.LastMessage > limit) return false;
      idle.push_back(e.Connection);
      return true;
    });
  }
  CloseWebSockets(idle);
}

void TModGateway::CloseWebSockets(const std::vector<std::shared_ptr<TApiConnection>>& Connections) {
  for (const auto& c : Connections) {
    try {
      c->Disconnect();
    } catch (...) {
    }
  }
}

void TModGateway::Stop() {
  FLock->Release("gateway");
  FLogger->Info("Gateway stopped gracefully.");
  // End at once: the servers are not stopped, connections drop with the process.
  std::fflush(nullptr);
  _exit(0);
}
