#include "slp/SLPGWConnector.h"

#include <string>

#include "core/Log.h"

SettingsMap& SLPGWConnector::getConfiguration() {
  static SettingsMap map;
  return map;
}

void SLPGWConnector::start(PositioningRequest* /*request*/) {
  TraceScope trace("SLPGWConnector::start()");
  throw std::string("SLPGW not available");
}
