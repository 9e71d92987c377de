// Option objects of the WebSocket components' timers and of the server's
// optimizations: heartbeat, server and client watchdog (with the server's
// self-monitor), connection cache, channels and parked-connection release.
//
// Value holders like the socket options (qirSocket_Options.h): components own
// one of each and copy into it with Assign.
#pragma once

#include <cstdint>

#include "websockets/core/base/qirSocket_Options.h"

namespace qir {

#define QIR_CLASS_NAME(N) \
  std::string ClassName() const override { return #N; }

class TqirWSHeartBeat_Options : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirWSHeartBeat_Options)
  void Assign(const TqirPersistent& Source) override;
  bool Enabled = false;
  TqirHeartBeatType HearBeatType = TqirHeartBeatType::hbtAlways;
  int32_t Interval = 300;  // seconds between heartbeats
  int32_t Timeout = 0;     // seconds; below 1 there is no time-out check
};

class TqirWSWatchDogMonitorServer_Options : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirWSWatchDogMonitorServer_Options)
  void Assign(const TqirPersistent& Source) override;
  bool Enabled = false;
  int32_t Timeout = 10;  // seconds the monitor's connect may take
};

class TqirWSWatchDogServer_Options : public TqirTCPWatchDog_Options {
 public:
  QIR_CLASS_NAME(TqirWSWatchDogServer_Options)
  void Assign(const TqirPersistent& Source) override;
  void SetMonitor(const TqirWSWatchDogMonitorServer_Options& v) { Monitor.Assign(v); }
  TqirWSWatchDogMonitorServer_Options Monitor;
};

class TqirWSWatchDogClient_Options : public TqirTCPWatchDog_Options {
 public:
  QIR_CLASS_NAME(TqirWSWatchDogClient_Options)
  TqirWSWatchDogClient_Options() { Interval = 10; }
};

class TqirWSConnections_Options : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirWSConnections_Options)
  void Assign(const TqirPersistent& Source) override;
  bool Enabled = false;
  int32_t CacheSize = 0;
  int32_t GroupLevel = 0;
};

class TqirWSChannels_Options : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirWSChannels_Options)
  void Assign(const TqirPersistent& Source) override;
  bool Enabled = false;
};

class TqirWSConnectionsFree_Options : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirWSConnectionsFree_Options)
  void Assign(const TqirPersistent& Source) override;
  bool Enabled = true;
  int32_t Interval = 60;  // seconds between release passes
};

class TqirWSOptimization_Options : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirWSOptimization_Options)
  void Assign(const TqirPersistent& Source) override;
  TqirWSConnections_Options Connections;
  TqirWSChannels_Options Channels;
  TqirWSConnectionsFree_Options ConnectionsFree;
};

#undef QIR_CLASS_NAME

}  // namespace qir
