/*
 * Keeps a gateway process running for one program folder, judging by locks rather than by process
 * ids whether it is alive. ServiceStart creates the lock object and the logger that the watch loop
 * and ServiceStop use, so it has to run first; ServiceStop drops both. The loop leaves when the
 * service is terminated, either from outside or by StartGateway after a configuration error that a
 * retry would not cure.
 */
#include "watchdog/uZelkor.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/runtime/IniFile.h"
#include "platform/runtime/Paths.h"
#include "platform/service/Process.h"
#include "watchdog/uRunCmdLine.h"

namespace {

// Also the pause between two attempts when the gateway cannot be started.
constexpr auto kWatchInterval = std::chrono::milliseconds(500);
// The gateway tests "zelk" once a second; stopping waits this long for it.
constexpr auto kGatewayExitWait = std::chrono::seconds(6);
constexpr auto kGatewayExitPoll = std::chrono::milliseconds(100);

}  // namespace

TvytZelkor::TvytZelkor(const std::vector<std::string>& args) : plat::Service("vytZelkor", "VYT Zelkor") {
  ServiceCreate(args);
}

TvytZelkor::~TvytZelkor() = default;

// With "-name east" the service becomes vytZelkor_east, shown as "VYT Zelkor (east)". Without a
// name the base names stay. The check comes before the name is used in either of them or in
// ExecArgs.
void TvytZelkor::ServiceCreate(const std::vector<std::string>& args) {
  std::string name;
  if (!plat::find_cmdline_switch(args, "name", &name) || name.empty()) return;
  if (!plat::valid_instance_name(name))
    throw std::invalid_argument("Invalid instance name \"" + name +
                                "\": use letters, digits, \"_\", \".\" and \"-\" (not first), at most 64");
  FName = name;
  DisplayName += " (" + FName + ")";
  Name += "_" + FName;
  // The unit starts this instance with its name.
  ExecArgs = {"-name", FName};
}

void TvytZelkor::ServiceStart() {
  RootPath = plat::program_folder();
  FLock = std::make_unique<TLock>(plat::instance_suffix(RootPath));
  // Taken before the logger is created, so a second watchdog of the folder gives up without
  // opening the log.
  if (!FLock->Get("zelk", true)) throw std::runtime_error("Zelkor already running");
  plat::IniFile ini(plat::join_path(RootPath, "gateway.ini"));
  FLogger = std::make_unique<TLogger>(plat::join_path(RootPath, "gateway.log"));
  FLogger->SetLogLevel(TLogger::LogLevelByName(ini.read_string("logging", "level", "error")));
  FLogger->Info("Zelkor started.");
}

// Only marks the end; ServiceExecute tests Terminated() right after StartGateway and leaves
// without another wait.
void TvytZelkor::StopWatching() {
  ExitCode = 1;  // the service ends without a stop request: a failure
  Terminate();
}

void TvytZelkor::StartGateway() {
  // Read again for each start, so a changed version takes effect the next time the gateway has to
  // be started, without restarting the watchdog.
  plat::IniFile ini(plat::join_path(RootPath, "gateway.ini"));
  const std::string V = ini.read_string("exe", "version", "");
  // The version names a file in this folder and nothing elsewhere.
  if (V.find('/') != std::string::npos || V.find('\0') != std::string::npos) {
    FLogger->Error("Gateway " + V + " is not a valid version.");
    StopWatching();
    return;
  }
  const std::string Exe = plat::join_path(RootPath, "gateway" + V);
  if (!plat::file_exists(Exe)) {
    FLogger->Error("Gateway " + V + " not found.");
    StopWatching();
    return;
  }
  FLogger->Info("Starting " + Exe + " " + FName);
  try {
    std::string result;
    RunCmdLine(Exe, FName, false, result);
    // Without waiting, the result is empty on success, and both kinds of failure begin with this
    // prefix.
    if (result.rfind("ERROR: ", 0) == 0) {
      // Retried every pass; said once until the reason changes.
      if (result != FLastStartError) FLogger->Error("Gateway " + V + " could not be started: " + result);
      FLastStartError = result;
    } else {
      FLastStartError.clear();
    }
  } catch (const std::exception& e) {
    FLogger->Error("Gateway " + V + " raised " + e.what());
    StopWatching();
  }
}

void TvytZelkor::ServiceExecute() {
  while (!Terminated()) {
    // Gateways that ended (crashed, refused as second instance) are ours to
    // reap.
    plat::reap_children();
    // The lock being free is taken as "no gateway runs".
    if (FLock->Get("Gateway", false)) StartGateway();
    if (Terminated()) break;
    ProcessRequests(kWatchInterval);
  }
}

void TvytZelkor::ServiceStop() {
  // Must come before the wait, since this release is what tells the gateway to end.
  FLock->Release("zelk");
  const auto deadline = std::chrono::steady_clock::now() + kGatewayExitWait;
  bool gateway_ended = false;
  for (;;) {
    plat::reap_children();
    // Tested before the deadline, so a lock found free on the last pass still counts as a proper
    // end.
    if (FLock->Get("gateway", false)) {
      gateway_ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kGatewayExitPoll);
  }
  if (gateway_ended)
    FLogger->Info("Zelkor and Gateway shutdown.");
  else
    FLogger->Error("Gateway process did not exit - lock not released.");
  FLock.reset();
  FLogger.reset();
}
