// LPSInit: the positioning request front. Its settings map holds every key
// with the prefix "lps".
#pragma once

#include <string>

#include "config/SettingsMap.h"

class LPSInit {
 public:
  static SettingsMap& getConfiguration();

  // The key of the last-known-positions file. It is the same on every device
  // and every start, so a saved file always reads back.
  static std::string getCipherKey();
};
