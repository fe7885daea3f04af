// SLPGWConnector: the connector to the SLP gateway library, through which
// requests reach the location server. Its settings map holds every key with
// the prefix "slp".
#pragma once

#include "config/SettingsMap.h"

class PositioningRequest;

class SLPGWConnector {
 public:
  static SettingsMap& getConfiguration();

  // Starts the server exchange for request; the answer comes back later
  // through the main object's positioning-response timer. Throws an integer
  // gateway code or a text when the exchange cannot start. No gateway is
  // available in this build: it always throws the text
  // "SLPGW not available".
  void start(PositioningRequest* request);
};
