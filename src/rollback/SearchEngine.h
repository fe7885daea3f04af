// SearchEngine: turns the cache's raw candidates for a scan into scored
// ones. Each candidate gets a lambda gate (how many radio nodes it must share
// with the scan), those that fall short are dropped unless they match the
// scan exactly, and the rest get a minimization score (lower is better) for
// the position chooser.
//
// The constants are read from the configuration store at every call, so a
// changed setting applies from the next search:
//   "rollback/max_required_common_nodes"  c1, the highest lambda (7)
//   "rollback/saturation_limit"           c2, node count where lambda is c1 (20)
//   "rollback/diff_node_weight"           wd, a node heard on one side only (1)
//   "rollback/common_node_weight"         wc, a node heard on both sides (1)
// A value that is not a number counts as the key's default. The gate is never
// below one node, and a saturation limit of 3 or less saturates every count.
#pragma once

#include <cstdint>

#include "KivoData.h"
#include "rollback/ResultRecord.h"

class MeasurementBuffer;

class SearchEngine {
 public:
  // The buffer searched; not owned. Null: every search finds nothing.
  void setMb(MeasurementBuffer* mb) { m_mb = mb; }

  // Fills results with the buffer's candidates for measurements, then gates
  // and scores them. networkAllowed is false when the request must not reach
  // the location server: one common node is then enough.
  void SearchPositions(const KivoMeasurements& measurements, ResultSet& results,
                       bool networkAllowed) const;

  // What SearchPositions does once the candidates are in results: a lone
  // serving cell that found only serving-cell positions is left as it is;
  // anything else is gated, filtered and scored.
  void scorePositions(const KivoMeasurements& measurements, ResultSet& results,
                      bool networkAllowed) const;

  // Nodes in the scan: one per access point plus the neighbours of every
  // cell; serving cells themselves count nothing.
  std::int32_t getNodeCount(const KivoMeasurements& measurements) const;

  // Sets every record's lambda from the smaller of nodeCount and its
  // linkCount, then drops the records that fall short.
  void calculateLambdaGates(std::int32_t nodeCount, ResultSet& results, bool networkAllowed) const;
  void calculateLambda(std::int32_t minCount, bool networkAllowed, ResultRecord& record) const;
  // Removes, keeping the order of the rest, every record that is not a full
  // match and shares fewer nodes than its lambda.
  void filterResultSet(ResultSet& results) const;
  void calculateMinimizations(std::int32_t nodeCount, ResultSet& results) const;

  // True when some record is a serving-cell (CELL) position and no record
  // without the CELL bit is a WLAN or ECELL position. Unknown positions
  // (mask 0) do not count either way.
  bool onlyServingCellPositions(const ResultSet& results) const;

 private:
  MeasurementBuffer* m_mb = nullptr;
};
