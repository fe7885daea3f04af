// RollbackBuffer: the local position cache as the request queue sees it. It
// answers a scan from the cache (getPosition), stores every server answer
// with the scan it was computed from (insertPositioningResult), clears the
// cache on request, and keeps the cache file (/home/user/.kivo/private/mb
// under the root prefix) in step with memory.
//
// The cache is loaded when the facade is made, saved and unloaded by idle(),
// loaded again on the next use, and saved when the facade goes. The file is
// written only when the cache changed since it was last written, always as
// a new file renamed over the old one: a crash or a full disk never leaves
// a half-written cache behind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "KivoData.h"
#include "rollback/MeasurementBuffer.h"
#include "rollback/PositionChooser.h"
#include "rollback/SearchEngine.h"

class RollbackBuffer {
 public:
  // Loads the cache file; a missing or unreadable file gives an empty cache.
  RollbackBuffer();
  // Saves the cache if it is loaded.
  ~RollbackBuffer();
  RollbackBuffer(const RollbackBuffer&) = delete;
  RollbackBuffer& operator=(const RollbackBuffer&) = delete;

  // A position for measurements, stamped with the current time, or null on
  // a miss. networkAllowed is false when the request must not use the
  // network. A position with technology mask 0 is a cached "not found".
  std::unique_ptr<KivoPosition> getPosition(const KivoMeasurements& measurements,
                                            bool networkAllowed);
  // Stores a server answer (a position with mask 0: the server found none)
  // with the measurements it was computed from.
  void insertPositioningResult(const KivoMeasurements& measurements, const KivoPosition& position);
  // A configuration key changed: "lps/clear_rollback" empties the cache and
  // its file at once.
  void setConfValue(const std::string& key);
  // Saves the cache and unloads it. When the save fails, the cache stays in
  // memory.
  void idle();

  // Writes the cache file if the cache changed since the last write; true
  // when the file holds the cache.
  bool writeMBToDisk();
  // Loads the cache file into the buffer (created when unloaded).
  void readMBFromDisk();

  bool loaded() const { return m_buffer != nullptr; }
  static std::string cacheFile();

 private:
  void loadOnDemand();

  SearchEngine m_searchEngine;
  std::unique_ptr<MeasurementBuffer> m_buffer;
  PositionChooser m_positionChooser;
  // The buffer's generation when the file last matched it.
  std::uint64_t m_savedGeneration = 0;
  bool m_fileMatches = false;
};
