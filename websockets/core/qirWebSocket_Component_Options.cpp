/*
 * Copies option groups from one component to another. Each Assign finds out with dynamic_cast
 * whether the source is of its own type; where it is not, the copy is refused through AssignError
 * or left to the base class. Groups that contain other groups call the Assign of those members. A
 * new option field has to be added to the Assign of its class as well, or a copy keeps its old
 * value.
 */
#include "websockets/core/qirWebSocket_Component_Options.h"

namespace qir {

void TqirWSHeartBeat_Options::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSHeartBeat_Options*>(&Source);
  if (!s) return AssignError(Source);
  Enabled = s->Enabled;
  HearBeatType = s->HearBeatType;
  Interval = s->Interval;
  Timeout = s->Timeout;
}

void TqirWSWatchDogMonitorServer_Options::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSWatchDogMonitorServer_Options*>(&Source);
  if (!s) return AssignError(Source);
  Enabled = s->Enabled;
  Timeout = s->Timeout;
}

void TqirWSWatchDogServer_Options::Assign(const TqirPersistent& Source) {
  // No AssignError here: a source of another type skips the Monitor part and goes on to the base
  // Assign, which decides what to do with it.
  if (auto s = dynamic_cast<const TqirWSWatchDogServer_Options*>(&Source)) Monitor.Assign(s->Monitor);
  TqirTCPWatchDog_Options::Assign(Source);
}

void TqirWSConnections_Options::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSConnections_Options*>(&Source);
  if (!s) return AssignError(Source);
  Enabled = s->Enabled;
  CacheSize = s->CacheSize;
  GroupLevel = s->GroupLevel;
}

void TqirWSChannels_Options::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSChannels_Options*>(&Source);
  if (!s) return AssignError(Source);
  Enabled = s->Enabled;
}

void TqirWSConnectionsFree_Options::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSConnectionsFree_Options*>(&Source);
  if (!s) return AssignError(Source);
  Enabled = s->Enabled;
  Interval = s->Interval;
}

void TqirWSOptimization_Options::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSOptimization_Options*>(&Source);
  if (!s) return AssignError(Source);
  Connections.Assign(s->Connections);
  Channels.Assign(s->Channels);
  ConnectionsFree.Assign(s->ConnectionsFree);
}

}  // namespace qir
