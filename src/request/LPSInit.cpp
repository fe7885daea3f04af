#include "request/LPSInit.h"

SettingsMap& LPSInit::getConfiguration() {
  static SettingsMap map;
  return map;
}
