// RollbackBuffer: the local position cache that the request queue asks
// before the location server, and that keeps every server answer. This
// build keeps no positions yet: every lookup misses and results are not
// stored.
#pragma once

#include <memory>
#include <string>

#include "KivoData.h"

class RollbackBuffer {
 public:
  // A position for measurements, or null on a miss. networkAllowed is false
  // when the request must not use the network.
  std::unique_ptr<KivoPosition> getPosition(const KivoMeasurements& measurements,
                                            bool networkAllowed);
  void insertPositioningResult(const KivoMeasurements& measurements, const KivoPosition& position);
  // A configuration key changed.
  void setConfValue(const std::string& key);
  // Saves the cache file and unloads the cache.
  void idle();
};
