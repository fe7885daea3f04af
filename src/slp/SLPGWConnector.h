// SLPGWConnector: the connector to the SLP gateway library. Its settings map
// holds every key with the prefix "slp".
#pragma once

#include "config/SettingsMap.h"

class SLPGWConnector {
 public:
  static SettingsMap& getConfiguration();
};
