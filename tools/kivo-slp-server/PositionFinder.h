// Works a position out of a scan report and the radio map.
#pragma once

#include <cstdint>
#include <optional>

#include "RadioMap.h"
#include "RequestReader.h"

namespace kivoslp {

// Technology mask bits of the answer, as the handset reads them.
inline constexpr std::uint32_t kTechWlan = 0x01;
inline constexpr std::uint32_t kTechCell = 0x02;
inline constexpr std::uint32_t kTechEcell = 0x04;

struct Fix {
  MapPosition position;
  std::uint32_t tech = 0;
};

class PositionFinder {
 public:
  // Known access points first: their centroid weighted by received power in
  // linear milliwatts (10^(dBm/10)), so an AP heard 10 dB louder counts ten
  // times as much, which is what the signal says about closeness; the
  // accuracy is the same weighted mean of their radii, rounded up to whole
  // metres. Else the serving cell's map position, as ECELL when neighbours
  // were measured. Else nothing.
  static std::optional<Fix> locate(const RadioMap& map, const ScanReport& scan);
};

}  // namespace kivoslp
