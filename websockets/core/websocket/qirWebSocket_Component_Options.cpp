#include "websockets/core/websocket/qirWebSocket_Component_Options.h"

namespace qir {

void TqirWSHeartBeat_Options::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSHeartBeat_Options*>(&Source);
  if (!s) return AssignError(Source);
  // Every field: the defaulted copy cannot forget a new one.
  *this = *s;
}

void TqirWSWatchDogMonitorServer_Options::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSWatchDogMonitorServer_Options*>(&Source);
  if (!s) return AssignError(Source);
  // Every field: the defaulted copy cannot forget a new one.
  *this = *s;
}

void TqirWSWatchDogServer_Options::Assign(const TqirPersistent& Source) {
  if (auto s = dynamic_cast<const TqirWSWatchDogServer_Options*>(&Source)) Monitor.Assign(s->Monitor);
  TqirTCPWatchDog_Options::Assign(Source);
}

void TqirWSConnections_Options::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSConnections_Options*>(&Source);
  if (!s) return AssignError(Source);
  // Every field: the defaulted copy cannot forget a new one.
  *this = *s;
}

void TqirWSChannels_Options::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSChannels_Options*>(&Source);
  if (!s) return AssignError(Source);
  // Every field: the defaulted copy cannot forget a new one.
  *this = *s;
}

void TqirWSConnectionsFree_Options::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSConnectionsFree_Options*>(&Source);
  if (!s) return AssignError(Source);
  // Every field: the defaulted copy cannot forget a new one.
  *this = *s;
}

void TqirWSOptimization_Options::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSOptimization_Options*>(&Source);
  if (!s) return AssignError(Source);
  // Every field: the defaulted copy cannot forget a new one.
  *this = *s;
}

}  // namespace qir
