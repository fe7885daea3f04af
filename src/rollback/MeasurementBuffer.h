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
//
// Links never outlive their position: a position leaves PL together with its
// MAC links, its cell link and its cell element, and a position left with no
// link at all leaves at once. Every position also carries its own MACs and
// cell, and the keys are indexed by age, so that lookups, ageing and
// eviction cost what the scan or the removed entries cost, not what the
// cache holds.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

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

  // Neighbours of a that b also lists (each neighbour of a counted once); 0
  // for elements of different kinds and for WLAN.
  static unsigned int numberOfMutualNeighborCells(const KivoObservationElement& a,
                                                  const KivoObservationElement& b);

  std::size_t positionCount() const;
  std::size_t macCount() const;
  std::size_t cellCount() const;
  // Grows with every change of the tables: the file needs writing only when
  // it differs from the value at the last write.
  std::uint64_t generation() const;

 private:
  // Age-ordered views of PL, one per question that ageing and eviction ask.
  enum AgeIndex : unsigned int {
    kWithCell,         // has a cell element (cell ageing)
    kWithMacs,         // has a MAC link (MAC ageing)
    kUnknownWithCell,  // unknown position with a cell element
    kUnknownWithMacs,  // unknown position with a MAC link
    kCellTechnology,   // mask has the CELL bit (CL eviction)
    kWlanTechnology,   // mask has the WLAN bit (ML eviction)
    kAgeIndexCount,
  };

  // One PL entry with everything linked to it.
  struct Stored {
    KivoPosition position;
    // The MACs whose ML entry holds this key, sorted.
    std::vector<std::string> macs;
    // The CL entry, and the ECL entry it is listed under (empty cellKey: none).
    std::unique_ptr<KivoCellElement> cell;
    std::string cellKey;
    std::int64_t cellSlot = 0;
    // Bit i: the key is in age index i.
    unsigned int indexed = 0;
  };

  // The positions stored under one cell key. The most recently linked comes
  // first; every removal reverses the ones left (the cache has always
  // re-inserted the survivors one by one at the front), which a flag does
  // without touching them.
  struct CellLinks {
    std::map<std::int64_t, PositionKey> slots;
    bool reversed = false;  // walk descending slots
  };

  struct Tables {
    std::map<PositionKey, Stored> positions;            // PL, with CL
    std::unordered_map<std::string, PositionKey> macs;  // ML
    std::unordered_map<std::string, CellLinks> cells;   // ECL
    std::array<std::set<PositionKey>, kAgeIndexCount> byAge;
    std::size_t cellElements = 0;  // CL size
  };

  // Insertion. A position's links are made on a Stored that is not yet in
  // PL; addPosition puts it there.
  bool addWlan(PositionKey key, Stored& pending, const KivoMeasurements& measurements);
  bool addCell(PositionKey key, Stored& pending, const KivoMeasurements& measurements);
  void addPosition(PositionKey key, Stored& pending);
  void evaluateTimestamp(PositionKey& key, KivoPosition& position) const;
  // ML[mac] = key for the position pending under key; the MAC's previous
  // position loses it.
  void linkMac(const std::string& mac, PositionKey key, Stored& pending);
  // Puts a position with its links into PL, ECL and the age indexes.
  void commit(PositionKey key, Stored&& stored);

  // Ageing and cleanup.
  void removeOldMeasurements();
  void removeCells(int& count, std::int64_t limit, bool onlyUnknown);
  void removeWlans(int& count, std::int64_t limit, bool onlyUnknown);
  void cleanupCells(int target);
  void cleanupWlans(int target);
  void removeCell(PositionKey key, const KivoCellElement* cell, bool removePosition);
  // Takes a position out of PL with every link to it.
  void erasePosition(PositionKey key);
  // Drops the first of a stored position's MAC links (the position stays).
  void dropFirstMac(PositionKey key, Stored& stored);
  void reindex(PositionKey key, Stored& stored);
  // now - age seconds as a key limit; 0 or below when nothing is that old.
  std::int64_t ageLimit(int ageSeconds) const;

  // Matching.
  void append(PositionKey key, ResultSet& results, const KivoObservationElement& element) const;
  void appendServingCell(PositionKey key, ResultSet& results) const;
  std::int32_t getLinkCount(PositionKey key) const;
  bool isFullMatch(const KivoMeasurements& measurements, std::uint32_t mask, PositionKey key) const;
  static unsigned int compareGSMCells(const KivoObservationElement& a,
                                      const KivoObservationElement& b);
  static unsigned int compareWCDMACells(const KivoObservationElement& a,
                                        const KivoObservationElement& b);
  static unsigned int compareTDSCDMACells(const KivoObservationElement& a,
                                          const KivoObservationElement& b);

  // The file: one "position" element as read, put into the tables.
  void loadPosition(PositionKey key, const KivoPosition& position,
                    std::unique_ptr<KivoCellElement> cell, const std::vector<std::string>& macs);

  const Stored* find(PositionKey key) const;
  Stored* find(PositionKey key);
  void touch() { ++m_generation; }

  Clock m_clock;
  Tables m_tables;
  std::uint64_t m_generation = 0;
};
