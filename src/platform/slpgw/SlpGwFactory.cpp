#include "HttpSlpGw.h"
#include "SlpGw.h"

SlpGw* SlpGwFactory::createSlpGw(int kind) {
  if (kind != 1) return nullptr;
  return new slpgw::HttpSlpGw();
}
