// MsmEvaluator: checks a request's measurements before they go to the cache
// or the location server. It drops access points that cannot be used, strips
// single invalid neighbour cells from a serving cell, drops serving cells
// whose identity is unusable, and says whether enough is left for the
// technologies asked for. It keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "KivoData.h"

class MsmEvaluator {
 public:
  // Indices of the neighbour cells of one element that failed, ascending.
  using InvalidIndices = std::vector<std::size_t>;

  // Filters measurements for techMask. True: measurements now holds the
  // filtered list, which covers at least one technology of techMask. False:
  // measurements is left exactly as it was.
  bool evaluateMeasurements(KivoMeasurements& measurements, std::uint32_t techMask) const;

  // True when the access point has a complete 48- or 64-bit MAC and a valid
  // hardware description. Signal levels are not judged here.
  bool evaluateWLANElement(const KivoElementWLAN& element) const;

  // Add the technology bits of the serving cell to validityMask. The GSM
  // check also unsets an out-of-range powerRx in the element.
  void evaluateGERANElement(KivoElementGSM& element, std::uint32_t& validityMask) const;
  void evaluateFddElement(const KivoElementWCDMA& element, std::uint32_t& validityMask) const;

  // Append the indices of the invalid neighbour cells to invalid; false when
  // the element has no neighbour cells at all.
  bool evaluateGeranNMRElement(const KivoElementGSM& element, InvalidIndices& invalid) const;
  bool evaluateFddNMRElement(const KivoElementWCDMA& element, InvalidIndices& invalid) const;

  // Makes target a copy of source's serving cell with every neighbour except
  // those listed. Both must be GSM or both WCDMA; otherwise target is left
  // alone and the result is false.
  bool removeInvalidNMRElements(KivoObservationElement& target,
                                const KivoObservationElement& source,
                                const InvalidIndices& invalid) const;
};
