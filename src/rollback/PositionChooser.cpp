/*
 * Chooses which scored candidate answers a scan and returns an owned copy of it. getBestPosition
 * derives one technology from the scan and passes it to selectBestPosition. selectBestPosition
 * first tries selectFullMatch, then falls back to the lowest minimization. When that yields
 * nothing, getBestPosition repeats the search for mask 0 records. Nothing is kept between calls.
 */
#include "rollback/PositionChooser.h"

#include "core/Log.h"
#include "measurement/KivoMeasurementsHelper.h"
#include "rollback/MeasurementBuffer.h"

namespace {

// The answer is a plain position: the caller has no use for the scores.
std::unique_ptr<KivoPosition> copyPosition(const ResultRecord& record) {
  // Copies only the KivoPosition part of the record, so its minimization and full-match flag are
  // not carried into the answer.
  return std::make_unique<KivoPosition>(static_cast<const KivoPosition&>(record));
}

}  // namespace

std::unique_ptr<KivoPosition> PositionChooser::getBestPosition(const KivoMeasurements& measurements,
                                                               const ResultSet& results) const {
  TraceScope trace("PositionChooser::getBestPosition()");
  // An empty result set returns null before the scan is looked at.
  if (results.empty()) return nullptr;

  std::unique_ptr<KivoPosition> best;
  // Access points take precedence: a scan that heard both WLAN and cells is searched as WLAN only.
  if (KivoMeasurementsHelper::countElements(measurements, KIVO_ELEMENT_WLAN) > 0) {
    Log().get(5) << "PositionChooser::getBestPosition() WLAN measurements available";
    best = selectBestPosition(KIVO_TECHNOLOGY_WLAN, results);
  } else if (measurements.count() > 0) {
    // Reached only for a non-empty scan without WLAN elements, so it is treated as a cell scan;
    // serving neighbours decide between CELL and ECELL.
    if (KivoMeasurementsHelper::servingNeighbourCount(measurements) == 0) {
      Log().get(5) << "PositionChooser::getBestPosition() CELL measurements available";
      best = selectBestPosition(KIVO_TECHNOLOGY_CELL, results);
    } else {
      Log().get(5) << "PositionChooser::getBestPosition() ECELL measurements available";
      best = selectBestPosition(KIVO_TECHNOLOGY_ECELL, results);
    }
  } else {
    Log().get(5) << "PositionChooser::getBestPosition() Empty measurements";
    // Unlike the other branches, an empty scan skips the mask 0 fallback below.
    return nullptr;
  }
  // Only the scan's own technology is tried: a cell position is no answer
  // to a WLAN scan, but a cached "not found" for the same nodes is.
  if (!best) best = selectBestPosition(KIVO_TECHNOLOGY_UNKNOWN, results);
  return best;
}

std::unique_ptr<KivoPosition> PositionChooser::selectBestPosition(std::uint32_t technology,
                                                                  const ResultSet& results) const {
  TraceScope trace("PositionChooser::selectBestPosition()");
  Log().get(5) << "PositionChooser::selectBestPosition() Technology: "
               << KivoMeasurementsHelper::technologyMaskToString(technology);

  // selectFullMatch tests mask & technology, so for technology 0 it finds nothing and the search
  // goes straight to the scores.
  if (auto fullMatch = selectFullMatch(technology, results)) {
    Log().get(5) << "PositionChooser::selectBestPosition() Return full match ts: "
                 << MeasurementBuffer::positionKey(*fullMatch);
    return fullMatch;
  }

  const ResultRecord* best = nullptr;
  for (const auto& record : results) {
    const std::uint32_t mask = record->technologyMask();
    // Technology 0 needs a mask of exactly 0; any other technology needs one shared bit. A record
    // with mask 3 (WLAN and CELL) is therefore eligible for both a WLAN and a CELL search.
    const bool eligible = technology == KIVO_TECHNOLOGY_UNKNOWN ? mask == KIVO_TECHNOLOGY_UNKNOWN
                                                                : (mask & technology) != 0;
    if (!eligible) continue;
    const double m = record->minimization;
    Log().get(5) << "PositionChooser::selectBestPosition() Minimization of the found position is "
                 << m;
    // Example: candidates scored 2.0 at second 100, 1.5 at second 90 and 1.5 at second 95 end with
    // the 1.5 record at second 95.
    if (best == nullptr || m < best->minimization) {
      best = record.get();
      Log().get(5) << "PositionChooser::selectBestPosition() Lowest minimization is now " << m;
    } else if (m == best->minimization) {
      Log().get(5) << "PositionChooser::selectBestPosition() Equal minimization " << m
                   << ", choose the freshest";
      if (record->timestamp() > best->timestamp()) {
        best = record.get();
      } else if (record->timestamp() == best->timestamp()) {
        Log().get(5) << "PositionChooser::selectBestPosition() Equal timestamps "
                     << record->timestamp() << " -> compare microseconds";
        // On a complete tie the record found first stays.
        if (record->timestampMicroseconds() > best->timestampMicroseconds()) {
          best = record.get();
          Log().get(5) << "PositionChooser::selectBestPosition() Freshest microseconds are "
                       << record->timestampMicroseconds();
        }
      }
    }
  }

  // Null sends getBestPosition on to the mask 0 search. In that search itself, null is the final
  // answer.
  if (best == nullptr) {
    Log().get(5)
        << "PositionChooser::selectBestPosition() No position found -> check unknown positions";
    return nullptr;
  }
  Log().get(5) << "PositionChooser::selectBestPosition() Best minimization is "
               << best->minimization;
  auto position = copyPosition(*best);
  Log().get(5) << "PositionChooser::selectBestPosition() Created new KivoPosition object: @"
               << static_cast<const void*>(position.get());
  return position;
}

std::unique_ptr<KivoPosition> PositionChooser::selectFullMatch(std::uint32_t technology,
                                                               const ResultSet& results) const {
  Log().get(5) << "PositionChooser::selectFullMatch() technology: "
               << KivoMeasurementsHelper::technologyMaskToString(technology) << " <-";
  const ResultRecord* chosen = nullptr;
  for (const auto& record : results) {
    if (!record->fullMatch) continue;
    Log().get(5) << "PositionChooser::selectFullMatch() Found full match from result set: "
                 << MeasurementBuffer::positionKey(*record) << " technology: "
                 << KivoMeasurementsHelper::technologyMaskToString(record->technologyMask());
    if ((record->technologyMask() & technology) == 0) {
      Log().get(5) << "PositionChooser::selectFullMatch() Technologies don't match -> cannot "
                      "return this full match";
      continue;
    }
    // The strict comparison keeps the first record among full matches with equal seconds.
    // Microseconds are not compared here, unlike the scored selection.
    if (chosen == nullptr || record->timestamp() > chosen->timestamp()) chosen = record.get();
  }
  Log().get(5) << "PositionChooser::selectFullMatch() ->";
  return chosen != nullptr ? copyPosition(*chosen) : nullptr;
}
