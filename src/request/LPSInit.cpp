#include "request/LPSInit.h"

#include "core/Log.h"
#include "measurement/Cipher.h"

SettingsMap& LPSInit::getConfiguration() {
  static SettingsMap map;
  return map;
}

std::string LPSInit::getCipherKey() {
  TraceScope trace("LPSInit::getCipherKey()");
  return Cipher::fileKey();
}
