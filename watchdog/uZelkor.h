// The watchdog service. While it runs it holds the lock "zelk"; every 500 ms
// it starts the gateway program of the configured version from its own
// folder when the lock "gateway" is free. Stopping releases "zelk", which
// makes the gateway end by itself, and waits up to six seconds for it.
//
// Files in the program folder: "gateway.ini" ([logging] level, [exe]
// version), "gateway.log" (shared with the gateway), the programs
// "gateway" + version.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/uLock.h"
#include "foundation/uLogger.h"
#include "platform/service/ServiceApplication.h"

class TvytZelkor : public plat::Service {
 public:
  // Takes the instance name from "-name X" / "-name:X". Throws
  // std::invalid_argument for a name that is not allowed.
  explicit TvytZelkor(const std::vector<std::string>& args);
  ~TvytZelkor() override;

  const std::string& InstanceName() const { return FName; }

 protected:
  void Start() override { ServiceStart(); }
  void Execute() override { ServiceExecute(); }
  void Stop() override { ServiceStop(); }

 private:
  void ServiceCreate(const std::vector<std::string>& args);
  // Throws "Zelkor already running" when another watchdog of this folder
  // holds "zelk".
  void ServiceStart();
  void ServiceExecute();
  void ServiceStop();
  // One pass of the watch loop, when the gateway's lock is free.
  void StartGateway();
  void StopWatching();

  std::string FName;
  std::string RootPath;
  std::unique_ptr<TLock> FLock;
  std::unique_ptr<TLogger> FLogger;
  std::string FLastStartError;  // logged once until the text changes
};
