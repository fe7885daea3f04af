#include "slp/SLPGWConnector.h"

SettingsMap& SLPGWConnector::getConfiguration() {
  static SettingsMap map;
  return map;
}
