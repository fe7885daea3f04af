// PositionChooser: picks the one cached position to answer a scan with, from
// the candidates the search engine left and scored. The scan decides the
// technology looked for: WLAN when it heard an access point, otherwise CELL
// for a serving cell without neighbours and ECELL with them. A full match of
// that technology wins (the freshest of them); otherwise the lowest
// minimization, the freshest on a tie. When nothing of that technology
// qualifies, the cached "not found" answers (mask 0) are tried instead.
//
// Technology values are the mask bits: 1 WLAN, 2 CELL, 4 ECELL, and 0 for
// the unknown positions.
#pragma once

#include <cstdint>
#include <memory>

#include "KivoData.h"
#include "rollback/ResultRecord.h"

class MeasurementBuffer;

class PositionChooser {
 public:
  // The buffer the records came from; not owned. Kept for the facade's
  // wiring: the position keys in the traces need no buffer.
  void setMb(MeasurementBuffer* mb) { m_mb = mb; }

  // A copy of the best position for measurements, or null when none fits.
  std::unique_ptr<KivoPosition> getBestPosition(const KivoMeasurements& measurements,
                                                const ResultSet& results) const;
  std::unique_ptr<KivoPosition> selectBestPosition(std::uint32_t technology,
                                                   const ResultSet& results) const;
  // Among the full matches whose mask shares a bit with technology, the
  // first with the latest timestamp (seconds); so never one for technology 0.
  std::unique_ptr<KivoPosition> selectFullMatch(std::uint32_t technology,
                                                const ResultSet& results) const;

 private:
  [[maybe_unused]] MeasurementBuffer* m_mb = nullptr;
};
