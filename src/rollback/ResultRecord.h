// ResultRecord: one stored position that a scan may be answered with, and
// the figures the search engine scores it by. A ResultSet is the ordered
// list of them that a lookup fills; it owns its records.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "KivoData.h"

struct ResultRecord : KivoPosition {
  explicit ResultRecord(const KivoPosition& position) : KivoPosition(position) {}

  // Nodes linked to the stored position: MACs pointing at it plus the
  // neighbours of its stored cell.
  std::int32_t linkCount = 0;
  // Nodes that the scan and the stored position share.
  std::int32_t commonNodeCount = 0;
  // Common nodes required for the record to count (the lambda gate).
  double lambda = 0.0;
  // Score; lower is better.
  double minimization = 0.0;
  // The scan matches the stored record exactly.
  bool fullMatch = false;
};

using ResultSet = std::vector<std::unique_ptr<ResultRecord>>;
