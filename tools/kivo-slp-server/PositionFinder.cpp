#include "PositionFinder.h"

#include <cmath>
#include <map>
#include <string>

namespace kivoslp {
namespace {

// Into [-180, 180), so that neighbours on both sides of the antimeridian
// average to a point between them rather than half a world away.
double wrapLongitude(double degrees) {
  return degrees - 360.0 * std::floor((degrees + 180) / 360);
}

std::optional<Fix> wlanFix(const RadioMap& map, const ScanReport& scan) {
  // One reading per access point: a scan that lists an AP twice should not
  // pull the centroid twice as hard. The stronger reading is kept.
  std::map<std::string, int> strongest;
  for (const HeardAccessPoint& ap : scan.accessPoints) {
    auto [it, inserted] = strongest.emplace(ap.mac, ap.powerRx);
    if (!inserted && ap.powerRx > it->second) it->second = ap.powerRx;
  }
  double weightSum = 0, lat = 0, lonOffset = 0, acc = 0;
  const MapPosition* origin = nullptr;
  for (const auto& [mac, powerRx] : strongest) {
    const MapPosition* known = map.findWlan(mac);
    if (!known) continue;
    if (!origin) origin = known;
    const double weight = std::pow(10.0, powerRx / 10.0);
    weightSum += weight;
    lat += weight * known->latitude;
    lonOffset += weight * wrapLongitude(known->longitude - origin->longitude);
    acc += weight * known->accuracy;
  }
  if (!origin) return std::nullopt;
  Fix fix;
  fix.position.latitude = lat / weightSum;
  fix.position.longitude = wrapLongitude(origin->longitude + lonOffset / weightSum);
  fix.position.accuracy = std::ceil(acc / weightSum);
  fix.tech = kTechWlan;
  return fix;
}

}  // namespace

std::optional<Fix> PositionFinder::locate(const RadioMap& map, const ScanReport& scan) {
  if (auto fix = wlanFix(map, scan)) return fix;
  if (!scan.servingCell || scan.servingCell->key.empty()) return std::nullopt;
  const MapPosition* cell = map.findCell(scan.servingCell->key);
  if (!cell) return std::nullopt;
  Fix fix{*cell, scan.servingCell->neighboursMeasured ? kTechEcell : kTechCell};
  fix.position.accuracy = std::ceil(fix.position.accuracy);
  return fix;
}

}  // namespace kivoslp
