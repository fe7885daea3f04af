// LPSInit: the positioning request front. Its settings map holds every key
// with the prefix "lps".
#pragma once

#include "config/SettingsMap.h"

class LPSInit {
 public:
  static SettingsMap& getConfiguration();
};
