// MeasurementBuffer: the local position cache's tables. For each position
// the location server delivered (or could not find: technology mask 0) it
// keeps which access points (by MAC text) and which serving cell (by cell
// key, with the cell element and its neighbours) the handset heard, so that
// a later scan sharing those nodes can be answered without the server.
//
//   PL   position key -> position          (ascending key = oldest first)
//   ECL  cell key     -> position keys     (one entry per stored scan)
//   ML   MAC text     -> position key      (newest wins)
//   CL   position key -> cell element
//
// A position key is the position's timestamp (seconds) * 1 000 000 plus its
// microseconds. Limits and ages are read from the configuration store at
// every call. Only the main loop's thread calls in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "KivoData.h"
#include "rollback/ResultRecord.h"

class MeasurementBuffer {
 public:
  using PositionKey = std::uint64_t;
  // Now as a position key (microseconds since the epoch); tests set their
  // own.
  using Clock = std::function<PositionKey()>;

  explicit MeasurementBuffer(Clock clock = systemClock);
  virtual ~MeasurementBuffer();
  MeasurementBuffer(const MeasurementBuffer&) = delete;
  MeasurementBuffer& operator=(const MeasurementBuffer&) = delete;

  // Stores a server result with the measurements it was computed from.
  void add(const KivoPosition& position, const KivoMeasurements& measurements);

  // Fills results with a record for every stored position that shares a node
  // with measurements, counted and marked as full match or not.
  void getPositions(const KivoMeasurements& measurements, ResultSet& results);

  // Empties every table.
  void clearAll();

  // The cache file's document; false (output untouched) when it cannot be
  // made.
  bool externalize(std::string& out) const;
  // Rebuilds the tables from a document; false when the document is not
  // usable at all (the tables are then left as they were).
  bool internalize(const std::string& in);

  static PositionKey positionKey(const KivoPosition& position);
  static PositionKey systemClock();
  // The cell key of a cell element ("g262:2:1234:5678"); empty for WLAN.
  static std::string getCellId(const KivoObservationElement& element);

  std::size_t positionCount() const;
  std::size_t macCount() const;
  std::size_t cellCount() const;
  // Grows with every change of the tables: the file needs writing only when
  // it differs from the value at the last write.
  std::uint64_t generation() const;
};
