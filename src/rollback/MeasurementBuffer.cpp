/*
 * Caches positions learned from the server, each linked to the WLAN MAC addresses and at most one
 * cell heard there, so that a later scan can be matched locally. Positions are keyed by their
 * timestamp in microseconds. The MAC table points each address at the one position that heard it
 * last, and the cell table keeps every position stored with a cell id, newest first. Age indexes,
 * rebuilt by reindex(), list positions oldest first for ageing and eviction. add() and
 * getPositions() first age out old entries, and adding beyond the configured sizes evicts entries;
 * externalize() and internalize() save and load the whole cache as XML.
 */
#include "rollback/MeasurementBuffer.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlwriter.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/CHandle.h"
#include "config/ConfHandler.h"
#include "core/Log.h"
#include "core/XmlReader.h"
#include "measurement/KivoMeasurementsHelper.h"
#include "measurement/TechnologyMask.h"

namespace {

// Keys of the cache's settings, each read through readSetting() with the default next to it. The
// sizes count MACs for ML and positions with a cell for CL; the ages are in seconds.
constexpr const char* kMaxSizeMl = "rollback/max_size_ml";
constexpr int kDefaultMaxSizeMl = 1000;
constexpr const char* kMaxSizeCl = "rollback/max_size_cl";
constexpr int kDefaultMaxSizeCl = 200;
constexpr const char* kMaxAgeCell = "rollback/max_age_for_cell_entry";
constexpr int kDefaultMaxAgeCell = 2592000;
constexpr const char* kMaxAgeMac = "rollback/max_age_for_mac_entry";
constexpr int kDefaultMaxAgeMac = 604800;
constexpr const char* kMaxAgeUnknownCell = "rollback/max_age_for_unknown_cell_position";
constexpr int kDefaultMaxAgeUnknownCell = 432000;
constexpr const char* kMaxAgeUnknownWlan = "rollback/max_age_for_unknown_wlan_position";
constexpr int kDefaultMaxAgeUnknownWlan = 86400;

// Position keys and the clock are in microseconds; this turns seconds into them and back.
constexpr std::int64_t kMicrosecondsPerSecond = 1000000;

// Sizes and ages. A value below 0 would empty a table at every insert or
// keep nothing, so it counts as unset; text that is no number is unset too
// (the store's reader already answers the default for it).
int readSetting(const char* key, int defaultValue) {
  // The store answers defaultValue itself for an unset key or text that is no number, so only a
  // value below 0 has to be replaced here. Example: a stored -5 gives defaultValue, a stored 300
  // gives 300.
  const int value = ConfHandler::getIntValue(key, defaultValue);
  if (value < 0) {
    Log().get(5) << "MeasurementBuffer::readSetting() " << key << " = " << value
                 << " is below 0 -> using default " << defaultValue;
    return defaultValue;
  }
  // Only a value that came out as the default can be text that is no number.
  if (value == defaultValue && ConfHandler::holdsNonNumber(key)) {
    Log().get(5) << "MeasurementBuffer::readSetting() " << key << " = '"
                 << ConfHandler::getValue(key) << "' is not a number -> using default "
                 << defaultValue;
  }
  return value;
}

// True only when key lies before limit and limit is above 0. A limit of 0 or below, which
// ageLimit() gives when the age reaches back past the clock's zero, makes nothing old. Example:
// limit 5000000 makes key 4999999 old and key 5000000 not.
bool olderThan(MeasurementBuffer::PositionKey key, std::int64_t limit) {
  return limit > 0 && key < static_cast<MeasurementBuffer::PositionKey>(limit);
}

// Only for WLAN elements: the element is cast without a check. Callers take an empty result as an
// address that cannot be linked or found.
std::string macText(const KivoObservationElement& element) {
  return KivoMeasurementsHelper::macToString(static_cast<const KivoElementWLAN&>(element).mac());
}

// The cell kinds that getCellId() can key; any other element, WLAN included, is no cell here.
bool isCell(const KivoObservationElement& element) {
  return element.elementId() == KIVO_ELEMENT_GSM || element.elementId() == KIVO_ELEMENT_WCDMA ||
         element.elementId() == KIVO_ELEMENT_TDSCDMA;
}

// 0 for an element that is no KivoCellElement, so a WLAN element counts as a cell without
// neighbours.
std::size_t neighbourCount(const KivoObservationElement& element) {
  const auto* cell = dynamic_cast<const KivoCellElement*>(&element);
  return cell == nullptr ? 0 : cell->neighbourCellCount();
}

// Null when the copy is no KivoCellElement. Ownership passes to the result only after the cast has
// succeeded, so a copy of another kind is freed by copy on return.
std::unique_ptr<KivoCellElement> cloneCell(const KivoObservationElement& element) {
  std::unique_ptr<KivoObservationElement> copy = element.clone();
  auto* cell = dynamic_cast<KivoCellElement*>(copy.get());
  if (cell == nullptr) return nullptr;
  copy.release();
  return std::unique_ptr<KivoCellElement>(cell);
}

// Keeps macs sorted and free of duplicates: a MAC already present is not inserted a second time.
void insertSorted(std::vector<std::string>& macs, const std::string& mac) {
  auto at = std::lower_bound(macs.begin(), macs.end(), mac);
  if (at == macs.end() || *at != mac) macs.insert(at, mac);
}

// Removes mac when it is present; an absent MAC leaves macs unchanged.
void eraseSorted(std::vector<std::string>& macs, const std::string& mac) {
  auto at = std::lower_bound(macs.begin(), macs.end(), mac);
  if (at != macs.end() && *at == mac) macs.erase(at);
}

// Neighbours of a that have an equal neighbour in b; a neighbour of a counts
// once, one neighbour of b may answer for several of a.
template <class Cell, class Equal>
unsigned int countMutual(const KivoObservationElement& a, const KivoObservationElement& b,
                         Equal equal) {
  // Example: neighbours P1, P2 and P3 in a against P1 and P3 in b give 2. The result counts a's
  // neighbours, so swapping a and b can change it.
  const auto& mine = static_cast<const Cell&>(a).neighbourCells();
  const auto& theirs = static_cast<const Cell&>(b).neighbourCells();
  unsigned int count = 0;
  for (const auto& neighbour : mine) {
    const bool heard = std::any_of(theirs.begin(), theirs.end(),
                                   [&](const auto& other) { return equal(neighbour, other); });
    if (heard) ++count;
  }
  return count;
}

}  // namespace

// Construction and the small helpers

MeasurementBuffer::MeasurementBuffer(Clock clock) : m_clock(std::move(clock)) {}

// clearAll() drops every table, and with them the stored positions and their cells.
MeasurementBuffer::~MeasurementBuffer() {
  clearAll();
}

std::size_t MeasurementBuffer::positionCount() const {
  return m_tables.positions.size();
}

std::size_t MeasurementBuffer::macCount() const {
  return m_tables.macs.size();
}

// Counts stored positions that carry a cell, not distinct cell ids: two positions with the same
// cell count twice.
std::size_t MeasurementBuffer::cellCount() const {
  return m_tables.cellElements;
}

std::uint64_t MeasurementBuffer::generation() const {
  return m_generation;
}

MeasurementBuffer::PositionKey MeasurementBuffer::positionKey(const KivoPosition& position) {
  // The seconds are taken as a signed 32-bit number, as the cache always
  // has: keys in old files were made that way.
  const auto seconds = static_cast<std::int64_t>(static_cast<std::int32_t>(position.timestamp()));
  // Example: timestamp 100 with 250 microseconds gives key 100000250. A timestamp of 2147483648 or
  // more turns negative through the 32-bit cast before it is scaled.
  return static_cast<PositionKey>(seconds * kMicrosecondsPerSecond) +
         position.timestampMicroseconds();
}

MeasurementBuffer::PositionKey MeasurementBuffer::systemClock() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<PositionKey>(now.count()) * 1000;
}

// Builds the key of the cell table: a kind letter, then country code, network id, location area
// code and cell id, joined by ':'. Example: GSM with 244, 5, 100 and 7 gives g244:5:100:7. WCDMA
// and TDSCDMA end with their ucId. Any other element gives an empty string, which callers treat as
// no cell id.
std::string MeasurementBuffer::getCellId(const KivoObservationElement& element) {
  std::ostringstream key;
  switch (element.elementId()) {
    case KIVO_ELEMENT_GSM: {
      const auto& gsm = static_cast<const KivoElementGSM&>(element);
      key << 'g' << static_cast<int>(gsm.countryCode()) << ':' << static_cast<int>(gsm.networkId())
          << ':' << static_cast<int>(gsm.locationAreaCode()) << ':'
          << static_cast<int>(gsm.cellId());
      break;
    }
    case KIVO_ELEMENT_WCDMA:
    case KIVO_ELEMENT_TDSCDMA: {
      const auto& cell = static_cast<const KivoCellElement&>(element);
      const std::uint32_t ucId = element.elementId() == KIVO_ELEMENT_WCDMA
                                     ? static_cast<const KivoElementWCDMA&>(element).ucId()
                                     : static_cast<const KivoElementTDSCDMA&>(element).ucId();
      key << (element.elementId() == KIVO_ELEMENT_WCDMA ? 'w' : 't')
          << static_cast<int>(cell.countryCode()) << ':' << static_cast<int>(cell.networkId())
          << ':' << static_cast<int>(cell.locationAreaCode()) << ':' << ucId;
      break;
    }
    default: break;
  }
  return key.str();
}

// Null when no position has key.
const MeasurementBuffer::Stored* MeasurementBuffer::find(PositionKey key) const {
  auto it = m_tables.positions.find(key);
  return it == m_tables.positions.end() ? nullptr : &it->second;
}

MeasurementBuffer::Stored* MeasurementBuffer::find(PositionKey key) {
  auto it = m_tables.positions.find(key);
  return it == m_tables.positions.end() ? nullptr : &it->second;
}

// Insertion

void MeasurementBuffer::add(const KivoPosition& position, const KivoMeasurements& measurements) {
  TraceScope trace("MeasurementBuffer::add()");
  // Aged entries go first, so the room they free is already counted by the size checks in
  // addWlan() and addCell().
  removeOldMeasurements();

  Stored pending;
  pending.position = position;
  // A position without a timestamp gets the clock's time, with the microseconds cut to whole
  // milliseconds. Example: a clock of 5123456 gives timestamp 5 and 123000 microseconds.
  if (pending.position.timestamp() == 0) {
    Log().get(5) << "MeasurementBuffer::add() Set timestamp to KivoPosition";
    const PositionKey now = m_clock();
    pending.position.setTimestamp(static_cast<std::uint32_t>(now / kMicrosecondsPerSecond));
    pending.position.setTimestampMicroseconds(
        static_cast<std::uint32_t>(now % kMicrosecondsPerSecond / 1000 * 1000));
  }
  // The key comes from the timestamp and is moved forward to a free one. evaluateTimestamp()
  // writes that move into the position, so positionKey() of any stored position gives its own key
  // again.
  PositionKey key = positionKey(pending.position);
  evaluateTimestamp(key, pending.position);

  // The mask is matched as a whole, so a mask with more than one technology bit falls to the
  // default and nothing is stored.
  switch (pending.position.technologyMask()) {
    case KIVO_TECHNOLOGY_UNKNOWN: {
      // An unknown position links both its WLAN and its cell measurements. addWlan() links the
      // MACs to key before the position exists, and the position is committed right after.
      if (measurements.count() == 0) {
        Log().get(5)
            << "MeasurementBuffer::add() Unknown position, no measurements -> nothing added";
        return;
      }
      const bool wlanLinked = addWlan(key, pending, measurements);
      const bool cellLinked = addCell(key, pending, measurements);
      // A position without links could never be found again, nor aged out.
      if (wlanLinked || cellLinked) {
        addPosition(key, pending);
      } else {
        Log().get(5)
            << "MeasurementBuffer::add() Unknown position, nothing linked -> nothing added";
      }
      return;
    }
    case KIVO_TECHNOLOGY_WLAN:
      if (addWlan(key, pending, measurements)) {
        addPosition(key, pending);
      } else {
        Log().get(5)
            << "MeasurementBuffer::add() Adding WLAN measurements failed -> delete position object";
        Log().get(5) << "MeasurementBuffer::add() Nothing added";
      }
      return;
    case KIVO_TECHNOLOGY_CELL: {
      Log().get(5) << "MeasurementBuffer::add() Technology CELL ID";
      KivoMeasurements serving;
      // A CELL position is stored with what copyServingCell() copies out of the scan; when that
      // copy fails, nothing is stored.
      if (!KivoMeasurementsHelper::copyServingCell(measurements, serving)) {
        Log().get(5)
            << "MeasurementBuffer::add() Adding Cell measurements failed -> delete position object";
        Log().get(5) << "MeasurementBuffer::add() Nothing added";
        return;
      }
      if (addCell(key, pending, serving)) addPosition(key, pending);
      return;
    }
    case KIVO_TECHNOLOGY_ECELL:
      Log().get(5) << "MeasurementBuffer::add() Technology ECELL ID";
      // An ECELL position gets the whole scan, so the first cell it keeps carries its neighbour
      // cells for later matching.
      if (addCell(key, pending, measurements)) {
        addPosition(key, pending);
      } else {
        Log().get(5) << "MeasurementBuffer::add() Adding ECell measurements failed -> delete "
                        "position object";
        Log().get(5) << "MeasurementBuffer::add() Nothing added";
      }
      return;
    default: Log().get(5) << "MeasurementBuffer::add() Unsupported technology"; return;
  }
}

// Makes room in the MAC table for the scan's new addresses, then links every WLAN address of
// measurements to key in pending. It returns true when at least one address was linked, which the
// caller needs before it commits pending. MACs already known only move from their older position
// to this one, so they need no room.
bool MeasurementBuffer::addWlan(PositionKey key, Stored& pending,
                                const KivoMeasurements& measurements) {
  TraceScope trace("MeasurementBuffer::addWlan()");
  if (KivoMeasurementsHelper::countElements(measurements, KIVO_ELEMENT_WLAN) < 1) {
    Log().get(5) << "MeasurementBuffer::addWlan() No WLAN measurements - add nothing";
    return false;
  }
  Log().get(5) << "MeasurementBuffer::addWlan() WLAN measurements found -> check if they fit in "
                  "the ML";
  const int max = readSetting(kMaxSizeMl, kDefaultMaxSizeMl);

  // Room is made for the MACs that ML does not hold yet: the others only
  // move to the new position.
  std::vector<std::string> macs(measurements.count());
  std::vector<std::string> fresh;
  for (std::size_t i = 0; i < measurements.count(); ++i) {
    const KivoObservationElement* element = measurements.element(i);
    if (element == nullptr || element->elementId() != KIVO_ELEMENT_WLAN) continue;
    macs[i] = macText(*element);
    if (!macs[i].empty() && !m_tables.macs.contains(macs[i])) fresh.push_back(macs[i]);
  }
  std::sort(fresh.begin(), fresh.end());
  const auto n = static_cast<std::int64_t>(std::unique(fresh.begin(), fresh.end()) - fresh.begin());

  auto size = [this] { return static_cast<std::int64_t>(m_tables.macs.size()); };
  std::int64_t space = max - size();
  // The table can hold more than max when the setting was lowered or entries were loaded from a
  // file; it is first cut back to max.
  if (space < 0) {
    Log().get(5) << "MeasurementBuffer::addWlan() ML max size has been exeeded -> reset to default";
    cleanupWlans(max);
    space = max - size();
  }
  // Example: max 1000, 999 stored MACs and n = 3 give space 1, so cleanupWlans(997) removes 2.
  // When n exceeds max, the target is 0.
  if (n <= space) {
    Log().get(5)
        << "MeasurementBuffer::addWlan() MAC's fit to ML, cleanup not needed ->  ML status "
        << size() << "/" << max;
  } else {
    Log().get(5) << "MeasurementBuffer::addWlan() New MAC's don't fit -> cleanup entries to make "
                    "space";
    Log().get(5) << "MeasurementBuffer::addWlan() Available space = " << space
                 << " Number of new MAC's = " << n;
    Log().get(5) << "MeasurementBuffer::addWlan() Need to remove " << n - space;
    cleanupWlans(static_cast<int>(std::max<std::int64_t>(max - n, 0)));
    Log().get(5) << "MeasurementBuffer::addWlan() ML size afrer cleanup: " << size() << "/" << max;
  }

  bool linked = false;
  for (std::size_t i = 0; i < measurements.count(); ++i) {
    const KivoObservationElement* element = measurements.element(i);
    if (element == nullptr) {
      Log().get(5) << "MeasurementBuffer::addWlan() NULL ObservationElement -> continue";
      continue;
    }
    if (element->elementId() != KIVO_ELEMENT_WLAN) continue;
    if (macs[i].empty()) {
      // An address without a text form would link every such access point
      // to one entry.
      Log().get(5) << "MeasurementBuffer::addWlan() MAC address incomplete -> not linked";
      continue;
    }
    Log().get(5) << "MeasurementBuffer::addWlan() WLAN based position with WLAN measurements";
    Log().get(5) << "MeasurementBuffer::addWlan() MAC's in buffer: " << m_tables.macs.size();
    Log().get(5) << "MeasurementBuffer::addWlan() Insert MAC: " << macs[i]
                 << " with timestamp: " << key;
    // Moves the MAC from any older position to key. That older position is erased when it keeps no
    // link.
    linkMac(macs[i], key, pending);
    linked = true;
  }
  return linked;
}

// Makes room for one more cell position, then puts a clone of the first keyable cell of
// measurements into pending; true when a cell was put there. The room is made before it is known
// whether any element yields a cell id.
bool MeasurementBuffer::addCell(PositionKey key, Stored& pending,
                                const KivoMeasurements& measurements) {
  TraceScope trace("MeasurementBuffer::addCell()");
  bool anyCell = false;
  for (std::size_t i = 0; i < measurements.count() && !anyCell; ++i) {
    const KivoObservationElement* element = measurements.element(i);
    anyCell = element != nullptr && isCell(*element);
  }
  if (!anyCell) {
    Log().get(5) << "MeasurementBuffer::addCell() No Cell measurements - add nothing";
    return false;
  }
  const int max = readSetting(kMaxSizeCl, kDefaultMaxSizeCl);
  const auto size = static_cast<std::int64_t>(m_tables.cellElements);
  Log().get(5) << "MeasurementBuffer::addCell()  CL status: " << size << "/" << max;
  // Example: max 200 with 200 stored runs cleanupCells(199) and removes one. With 205 stored,
  // cleanupCells(200) runs first and cleanupCells(199) after it.
  if (max <= size) {
    Log().get(5) << "MeasurementBuffer::addCell() Make space for new cell";
    if (max < size) cleanupCells(max);
    cleanupCells(max - 1);
  }

  for (std::size_t i = 0; i < measurements.count(); ++i) {
    const KivoObservationElement* element = measurements.element(i);
    if (element == nullptr) {
      Log().get(5) << "MeasurementBuffer::addCell() NULL ObservationElement -> continue";
      continue;
    }
    // Elements that are no GSM, WCDMA or TDSCDMA cell, WLAN ones included, give an empty key and
    // are passed over.
    std::string cellKey = getCellId(*element);
    if (cellKey.empty()) {
      Log().get(5) << "MeasurementBuffer::add() Error: "
                   << "getCellId() returned an empty string";
      continue;
    }
    pending.cell = cloneCell(*element);
    pending.cellKey = std::move(cellKey);
    Log().get(5) << "MeasurementBuffer::add() Cells in buffer: " << m_tables.cellElements + 1;
    Log().get(5) << "MeasurementBuffer::add() Insert Cell element: " << element->elementId()
                 << " with timestamp: " << key;
    // Only the serving cell, the first one, is kept: it is the cell that
    // the search engine and the chooser look at, and one scan makes room
    // for one cell.
    return true;
  }
  return false;
}

void MeasurementBuffer::addPosition(PositionKey key, Stored& pending) {
  TraceScope trace("MeasurementBuffer::addPosition()");
  commit(key, std::move(pending));
  Log().get(5) << "MeasurementBuffer::addPosition() New Position added with ts " << key;
}

// Moves key forward one microsecond at a time until no stored position has it, and moves the
// position's microseconds alike. Example: with 5000123 and 5000124 taken, key 5000123 becomes
// 5000125 and the microseconds go from 123 to 125. With 5999999 taken, the microseconds become
// 1000000 and the key 6000000, which is still the position's own key.
void MeasurementBuffer::evaluateTimestamp(PositionKey& key, KivoPosition& position) const {
  TraceScope trace("MeasurementBuffer::evaluateTimestamp()");
  std::uint32_t microseconds = position.timestampMicroseconds();
  bool changed = false;
  while (m_tables.positions.contains(key)) {
    ++key;
    ++microseconds;
    changed = true;
  }
  // The seconds stay: the key must still be the position's own key.
  if (changed) position.setTimestampMicroseconds(microseconds);
}

// Points mac at key and lists it in pending. A MAC that belonged to another position is first
// taken out of that position's list. Erasing the emptied position drops the table entries of the
// MACs it lists, so this order keeps the new link in place. A MAC already linked to key is only
// listed again, which insertSorted() ignores.
void MeasurementBuffer::linkMac(const std::string& mac, PositionKey key, Stored& pending) {
  auto [link, inserted] = m_tables.macs.try_emplace(mac, key);
  if (!inserted && link->second != key) {
    const PositionKey previous = link->second;
    link->second = key;
    if (Stored* old = find(previous)) {
      eraseSorted(old->macs, mac);
      reindex(previous, *old);
      if (old->macs.empty() && !old->cell) {
        Log().get(5) << "MeasurementBuffer::linkMac() Removed position with id " << previous
                     << " which no longer has links";
        erasePosition(previous);
      }
    }
  }
  insertSorted(pending.macs, mac);
  touch();
}

// Stores stored under key, replacing any entry there, and links it into the cell table and the age
// indexes. Callers make key free first: add() through evaluateTimestamp(), loadPosition() by
// erasing it.
void MeasurementBuffer::commit(PositionKey key, Stored&& stored) {
  Stored& entry = m_tables.positions.insert_or_assign(key, std::move(stored)).first->second;
  if (entry.cell) {
    ++m_tables.cellElements;
    // The newest link of a cell comes first.
    CellLinks& links = m_tables.cells[entry.cellKey];
    std::int64_t slot = 0;
    // The new slot goes at the front of the current reading order: below the smallest slot
    // normally, above the largest when the order is reversed, so newest-first holds either way.
    // Example: slots -1 and 0, not reversed, give slot -2, read as -2, -1, 0.
    if (!links.slots.empty()) {
      slot = links.reversed ? links.slots.rbegin()->first + 1 : links.slots.begin()->first - 1;
    }
    links.slots.emplace(slot, key);
    entry.cellSlot = slot;
  }
  reindex(key, entry);
  touch();
}

// Brings the age indexes in line with stored. A position is listed under kWithCell or kWithMacs
// while it has a cell or MACs, and also under the kUnknown variants when its mask is exactly
// unknown. It is listed under kCellTechnology or kWlanTechnology while its mask has that bit. Only
// indexes whose bit differs from stored.indexed are touched, so it can be called after every link
// change.
void MeasurementBuffer::reindex(PositionKey key, Stored& stored) {
  const std::uint32_t mask = stored.position.technologyMask();
  const bool unknown = mask == KIVO_TECHNOLOGY_UNKNOWN;
  unsigned int wanted = 0;
  if (stored.cell) wanted |= 1U << kWithCell | (unknown ? 1U << kUnknownWithCell : 0);
  if (!stored.macs.empty()) wanted |= 1U << kWithMacs | (unknown ? 1U << kUnknownWithMacs : 0);
  if (mask & KIVO_TECHNOLOGY_CELL) wanted |= 1U << kCellTechnology;
  if (mask & KIVO_TECHNOLOGY_WLAN) wanted |= 1U << kWlanTechnology;
  const unsigned int changed = wanted ^ stored.indexed;
  for (unsigned int index = 0; index < kAgeIndexCount; ++index) {
    if ((changed & 1U << index) == 0) continue;
    if (wanted & 1U << index) {
      m_tables.byAge[index].insert(key);
    } else {
      m_tables.byAge[index].erase(key);
    }
  }
  stored.indexed = wanted;
}

// Ageing and cleanup

std::int64_t MeasurementBuffer::ageLimit(int ageSeconds) const {
  // Gives the key below which a position is older than ageSeconds. Example: a clock of
  // 100000000000 and 86400 seconds give 13600000000. When the age reaches back past 0, the limit
  // is negative and olderThan() finds nothing old.
  return static_cast<std::int64_t>(m_clock()) -
         static_cast<std::int64_t>(ageSeconds) * kMicrosecondsPerSecond;
}

// Drops every cell position older than the cell age and every MAC older than the MAC age, for
// known and unknown positions alike. A count of -1 removes without limit. It is set again before
// the second call because the removers take the count by reference.
void MeasurementBuffer::removeOldMeasurements() {
  TraceScope trace("MeasurementBuffer::removeOldMeasurements()");
  const int cellAge = readSetting(kMaxAgeCell, kDefaultMaxAgeCell);
  const int macAge = readSetting(kMaxAgeMac, kDefaultMaxAgeMac);
  Log().get(5) << "MeasurementBuffer::removeOldMeasurements() dflCellMaxAge = " << cellAge;
  int unlimited = -1;
  removeCells(unlimited, ageLimit(cellAge), false);
  unlimited = -1;
  removeWlans(unlimited, ageLimit(macAge), false);
}

// Removes positions with a cell whose key is older than limit, oldest first, each one whole, so
// its MACs go with it. A count below 0 means no limit and 0 means nothing. A count above 0 is a
// maximum counted down in place, so the caller reads back how many it still has to remove.
// onlyUnknown restricts the removal to positions of unknown technology.
void MeasurementBuffer::removeCells(int& count, std::int64_t limit, bool onlyUnknown) {
  TraceScope trace("MeasurementBuffer::removeCells()");
  Log().get(5) << "MeasurementBuffer::removeCells() Cells to be removed: " << count;
  Log().get(5) << "MeasurementBuffer::removeCells() max age: " << limit;
  Log().get(5) << "MeasurementBuffer::removeCells() "
               << " only when unknown position: " << onlyUnknown;
  if (count == 0) {
    Log().get(5) << "MeasurementBuffer::removeCells()"
                 << "The amount of cells to remove is zero. Returning...";
    return;
  }
  // Oldest first, and only what is old: the index holds exactly the
  // candidates.
  std::set<PositionKey>& candidates = m_tables.byAge[onlyUnknown ? kUnknownWithCell : kWithCell];
  int removed = 0;
  // removeCell() erases the position and with it its index entry, so begin() moves on each round.
  // The index lists only stored keys, so find() returns an entry.
  while (!candidates.empty() && olderThan(*candidates.begin(), limit)) {
    const PositionKey key = *candidates.begin();
    const Stored* stored = find(key);
    Log().get(5) << "MeasurementBuffer::removeCells() Found old cell, timestamp=" << key;
    if (onlyUnknown) {
      Log().get(5)
          << "MeasurementBuffer::removeCells() Found matching position for the Cell with unknown "
             "position";
    }
    // Taken before removeCell() destroys the cell, for the trace only.
    const void* address = stored->cell.get();
    removeCell(key, stored->cell.get(), true);
    Log().get(5) << "MeasurementBuffer::removeCells() Removed cell from ecl with key " << key << " "
                 << address;
    ++removed;
    if (count < 0) {
      Log().get(5) << "MeasurementBuffer::removeCells() Continue removing...";
      continue;
    }
    --count;
    Log().get(5) << "MeasurementBuffer::removeCells() 1 cells removed, still " << count
                 << " cells need to be removed";
    if (count == 0) break;
  }
  Log().get(5) << "MeasurementBuffer::removeCells() Totally " << removed << " cells removed";
}

// Removes old MACs one at a time: oldest position first, and within it the MAC that sorts first.
// count works as in removeCells(), each MAC counting one. A position is erased once it has neither
// MACs nor a cell. One that keeps its cell stays, but leaves the index with its last MAC, so the
// loop moves on.
void MeasurementBuffer::removeWlans(int& count, std::int64_t limit, bool onlyUnknown) {
  TraceScope trace("MeasurementBuffer::removeWlans()");
  Log().get(5) << "MeasurementBuffer::removeWlans() Wlans to be removed: " << count;
  Log().get(5) << "MeasurementBuffer::removeWlans() max age: " << limit;
  Log().get(5) << "MeasurementBuffer::removeWlans() "
               << " only when unknown position: " << onlyUnknown;
  if (count == 0) {
    Log().get(5) << "MeasurementBuffer::removeWlans()"
                 << "The amount of WLANs to remove is zero. Returning...";
    return;
  }
  std::set<PositionKey>& candidates = m_tables.byAge[onlyUnknown ? kUnknownWithMacs : kWithMacs];
  int removed = 0;
  while (!candidates.empty() && olderThan(*candidates.begin(), limit)) {
    const PositionKey key = *candidates.begin();
    Stored* stored = find(key);
    Log().get(5) << "MeasurementBuffer::removeWlans() Found old MAC, timestamp=" << key;
    if (onlyUnknown) {
      Log().get(5)
          << "MeasurementBuffer::removeWlans() Found matching position for the MAC with unknown "
             "position";
    }
    Log().get(5) << "MeasurementBuffer::removeWlans()"
                 << "Removing MAC " << stored->macs.front();
    dropFirstMac(key, *stored);
    // A position that still has its cell can still be found through it.
    if (stored->macs.empty() && !stored->cell) {
      Log().get(5) << "MeasurementBuffer::removeWlans() Removed position with id " << key
                   << " which no longer has linked MAC's";
      erasePosition(key);
    }
    ++removed;
    if (count < 0) {
      Log().get(5) << "MeasurementBuffer::removeWlans() Continue removing...";
      continue;
    }
    --count;
    Log().get(5) << "MeasurementBuffer::removeWlans() 1 MAC removed, still " << count
                 << " MAC's' need to be removed";
    if (count == 0) break;
  }
  Log().get(5) << "MeasurementBuffer::removeWlans() Totally " << removed << " MAC's' removed";
}

// Brings the positions with a cell down to target. Unknown-technology ones older than the
// unknown-cell age go first, then positions with the CELL bit, oldest first, whatever their age.
// Example: 200 stored and target 199 give count 1. With too few candidates the count stays above
// target; a target below 0 does nothing.
void MeasurementBuffer::cleanupCells(int target) {
  TraceScope trace("MeasurementBuffer::cleanupCells()");
  if (target < 0) return;
  int count = static_cast<int>(static_cast<std::int64_t>(m_tables.cellElements) - target);
  if (count < 1) {
    Log().get(5) << "MeasurementBuffer::cleanupCells() "
                 << "Amount of cells to remove: " << count << ". No need to cleanup";
    return;
  }
  removeCells(count, ageLimit(readSetting(kMaxAgeUnknownCell, kDefaultMaxAgeUnknownCell)), true);
  if (count < 1) return;

  Log().get(5) << "MeasurementBuffer::cleanupCells() "
               << "Remove " << count << " cells starting from oldest";
  // Only CELL positions are evicted: an ECELL or WLAN position costs the
  // server a whole scan to make again.
  std::set<PositionKey>& candidates = m_tables.byAge[kCellTechnology];
  // next is advanced before erasePosition() so that the iterator never points at an erased
  // element. Erasing a position also drops its MACs.
  for (auto next = candidates.begin(); count > 0 && next != candidates.end();) {
    const PositionKey key = *next++;
    const Stored* stored = find(key);
    if (stored->cell) {
      removeCell(key, stored->cell.get(), false);
      erasePosition(key);
      --count;
    } else {
      // A CELL position without a cell is erased without counting toward count.
      Log().get(5) << "MeasurementBuffer::cleanupCells() "
                   << "ERROR: No cell in ecl linked to position id " << key;
      erasePosition(key);
    }
  }
}

// Brings the MAC table down to target. MACs of unknown-technology positions older than the
// unknown-WLAN age go first, then MACs of positions with the WLAN bit, oldest position first, one
// MAC per step. Example: 1003 MACs and target 1000 give count 3, which may take every MAC of one
// position and some of the next.
void MeasurementBuffer::cleanupWlans(int target) {
  TraceScope trace("MeasurementBuffer::cleanupWlans()");
  if (target < 0) return;
  int count = static_cast<int>(static_cast<std::int64_t>(m_tables.macs.size()) - target);
  if (count < 1) {
    Log().get(5) << "MeasurementBuffer::cleanupWlans() "
                 << "Amount of WLANs to remove: " << count << ". No need to cleanup";
    return;
  }
  const int unknownAge = readSetting(kMaxAgeUnknownWlan, kDefaultMaxAgeUnknownWlan);
  Log().get(5) << "MeasurementBuffer::cleanupWlans() max age: " << unknownAge;
  removeWlans(count, ageLimit(unknownAge), true);
  if (count < 1) return;

  Log().get(5) << "MeasurementBuffer::cleanupWlans() "
               << "Remove " << count << " WLANs starting from oldest";
  std::set<PositionKey>& candidates = m_tables.byAge[kWlanTechnology];
  for (auto next = candidates.begin(); count > 0 && next != candidates.end();) {
    const PositionKey key = *next++;
    Stored* stored = find(key);
    while (count > 0 && !stored->macs.empty()) {
      Log().get(5) << "MeasurementBuffer::cleanupWlans() Remove WLAN " << stored->macs.front();
      dropFirstMac(key, *stored);
      --count;
    }
    // A position whose MACs are all gone here is erased even when it has a cell, and that also
    // unlinks the cell.
    if (stored->macs.empty()) {
      Log().get(5) << "MeasurementBuffer::cleanupWlans() All links removed to Position with key "
                   << key << " value " << static_cast<const void*>(&stored->position);
      erasePosition(key);
    }
  }
}

// Unlinks the position at key from the cell table under the id computed from cell. Clearing the
// position's cellKey marks it as unlinked, so a later erasePosition() does not unlink it a second
// time. The whole entry goes once no slot is left, and removePosition also erases the position.
void MeasurementBuffer::removeCell(PositionKey key, const KivoCellElement* cell,
                                   bool removePosition) {
  TraceScope trace("MeasurementBuffer::removeCell()");
  if (cell == nullptr) {
    Log().get(5) << "MeasurementBuffer::removeCell()"
                 << "Error: Cell is null. Returning...";
    return;
  }
  const std::string cellKey = getCellId(*cell);
  Log().get(5) << "MeasurementBuffer::removeCell() Cell:" << cellKey;
  auto links = m_tables.cells.find(cellKey);
  Log().get(5) << "MeasurementBuffer::removeCell()"
               << "Cell occurrences:"
               << (links == m_tables.cells.end() ? 0 : links->second.slots.size());
  if (links != m_tables.cells.end()) {
    Stored* stored = find(key);
    if (stored != nullptr && stored->cellKey == cellKey) {
      links->second.slots.erase(stored->cellSlot);
      stored->cellKey.clear();
    }
    // The cache has always taken the survivors out and put them back one
    // by one at the front, which leaves them in reverse order.
    links->second.reversed = !links->second.reversed;
    if (links->second.slots.empty()) m_tables.cells.erase(links);
    touch();
  }
  if (removePosition) erasePosition(key);
}

// Takes the position out of every table: its cell link, its MACs, the cell count and the age
// indexes that stored->indexed lists. Only then is the entry erased, which destroys stored. A
// missing key does nothing. linkMac() keeps each listed MAC linked to this position alone, so its
// entries can be erased by name.
void MeasurementBuffer::erasePosition(PositionKey key) {
  Stored* stored = find(key);
  if (stored == nullptr) return;
  if (!stored->cellKey.empty()) removeCell(key, stored->cell.get(), false);
  for (const std::string& mac : stored->macs) m_tables.macs.erase(mac);
  if (stored->cell) --m_tables.cellElements;
  for (unsigned int index = 0; index < kAgeIndexCount; ++index) {
    if (stored->indexed & 1U << index) m_tables.byAge[index].erase(key);
  }
  m_tables.positions.erase(key);
  touch();
}

// Precondition: stored.macs is not empty. The list is sorted, so the MAC that sorts first goes,
// and reindex() drops the position from the kWithMacs indexes when that was the last one.
void MeasurementBuffer::dropFirstMac(PositionKey key, Stored& stored) {
  m_tables.macs.erase(stored.macs.front());
  stored.macs.erase(stored.macs.begin());
  reindex(key, stored);
  touch();
}

// Returns before touch() when nothing is stored, so clearing an empty buffer changes nothing.
void MeasurementBuffer::clearAll() {
  TraceScope trace("MeasurementBuffer::clearAll()");
  if (m_tables.positions.empty() && m_tables.macs.empty() && m_tables.cells.empty()) return;
  m_tables = Tables();
  touch();
}

// Matching

void MeasurementBuffer::getPositions(const KivoMeasurements& measurements, ResultSet& results) {
  // Collects in results the stored positions that the scan's elements lead to, then sets each
  // record's link count and full-match flag. Old entries are aged out first, so an expired
  // position is never returned.
  TraceScope trace("MeasurementBuffer::getPositions()");
  Log().get(5) << "MeasurementBuffer::getPositions() " << measurements.count() << " objects given";
  removeOldMeasurements();

  for (std::size_t i = 0; i < measurements.count(); ++i) {
    const KivoObservationElement* element = measurements.element(i);
    if (element == nullptr) {
      Log().get(5) << "MeasurementBuffer::getPositions() "
                   << "Error: Element is null";
      return;
    }
    // A MAC leads to the one position it is linked to.
    if (element->elementId() == KIVO_ELEMENT_WLAN) {
      const std::string mac = macText(*element);
      Log().get(5) << "MeasurementBuffer::getPositions() "
                   << "Search match for MAC: " << mac;
      auto link = m_tables.macs.find(mac);
      if (link == m_tables.macs.end()) continue;
      Log().get(5) << "MeasurementBuffer::getPositions() "
                   << "MAC: " << mac << " FOUND with ts: " << link->second;
      append(link->second, results, *element);
      continue;
    }
    const std::string cellKey = getCellId(*element);
    Log().get(5) << "MeasurementBuffer::getPositions() "
                 << "Search match for Cell id: " << cellKey;
    if (cellKey.empty()) {
      Log().get(5) << "MeasurementBuffer::getPositions() "
                   << "Cell id extraction failed";
      continue;
    }
    auto links = m_tables.cells.find(cellKey);
    if (links == m_tables.cells.end()) continue;
    Log().get(5) << "MeasurementBuffer::getPositions()"
                 << " Cell id found from buffer";
    // A scan of one cell without neighbours is answered by appendServingCell(), which returns only
    // CELL positions. Otherwise each position of the cell becomes a record with its mutual
    // neighbours counted.
    const bool loneServingCell = measurements.count() == 1 && neighbourCount(*element) == 0;
    auto visit = [&](PositionKey key) {
      if (loneServingCell) {
        appendServingCell(key, results);
      } else {
        append(key, results, *element);
      }
    };
    // Newest link first, read backwards while removeCell() has left the order reversed.
    const auto& slots = links->second.slots;
    if (links->second.reversed) {
      for (auto it = slots.rbegin(); it != slots.rend(); ++it) visit(it->second);
    } else {
      for (const auto& [slot, key] : slots) visit(key);
    }
  }

  // Each record is keyed back through positionKey(). This finds the stored entry because
  // evaluateTimestamp() wrote each stored key into its position's timestamp.
  for (const std::unique_ptr<ResultRecord>& record : results) {
    const PositionKey key = positionKey(*record);
    record->linkCount = getLinkCount(key);
    record->fullMatch = isFullMatch(measurements, record->technologyMask(), key);
  }
}

// Adds the position at key to results for one scan element. A WLAN element joins any record at the
// same coordinates, while a cell element always adds a record of its own. Example: MACs A and B
// linked to two positions at equal coordinates give one record with common node count 2.
void MeasurementBuffer::append(PositionKey key, ResultSet& results,
                               const KivoObservationElement& element) const {
  TraceScope trace("MeasurementBuffer::append()");
  const Stored* stored = find(key);
  if (stored == nullptr) {
    Log().get(5) << "MeasurementBuffer::append() "
                 << "Position with key" << key << "not found from buffer";
    return;
  }
  const KivoPosition& position = stored->position;
  if (element.elementId() == KIVO_ELEMENT_WLAN) {
    // Every MAC that leads to the same place is one more common node of
    // that place; NaN coordinates never compare equal.
    auto same = std::find_if(results.begin(), results.end(), [&](const auto& record) {
      return record->latitude() == position.latitude() &&
             record->longitude() == position.longitude();
    });
    if (same != results.end()) {
      Log().get(5) << "MeasurementBuffer::append() "
                   << "New Mac found for ts: " << key << " -> update ResultSet";
      ++(*same)->commonNodeCount;
      Log().get(5) << "MeasurementBuffer::append() Common node count of ts: " << key
                   << " increased to " << (*same)->commonNodeCount;
      return;
    }
    auto record = std::make_unique<ResultRecord>(position);
    record->commonNodeCount = 1;
    results.push_back(std::move(record));
    Log().get(5) << "MeasurementBuffer::append() "
                 << "WLAN position with ts: " << key << " appended to ResultSet";
    return;
  }
  if (!stored->cell) {
    // Nothing to count common neighbours against: no record.
    Log().get(5) << "MeasurementBuffer::append() No cell stored for ts: " << key;
    return;
  }
  Log().get(5) << "MeasurementBuffer::append() Found Cell position for ts: " << key;
  // Example: a stored cell with neighbours P1, P2 and P3 against a scan cell hearing P1 and P3
  // gives 2; a scan cell of another kind gives 0.
  auto record = std::make_unique<ResultRecord>(position);
  record->commonNodeCount =
      static_cast<std::int32_t>(numberOfMutualNeighborCells(*stored->cell, element));
  Log().get(5) << "MeasurementBuffer::append() "
               << "Common node count of ts: " << key << " to " << record->commonNodeCount;
  results.push_back(std::move(record));
  Log().get(5) << "MeasurementBuffer::append() "
               << "ECell based position with ts: " << key << " appended to ResultSet";
}

// Adds the position at key only when its mask has the CELL bit, with a common node count of 1.
// Positions of other technologies reached through the same cell are left out.
void MeasurementBuffer::appendServingCell(PositionKey key, ResultSet& results) const {
  TraceScope trace("MeasurementBuffer::appendServingCell()");
  const Stored* stored = find(key);
  if (stored == nullptr) {
    Log().get(5) << "MeasurementBuffer::appendServingCell() "
                 << "Position with key" << key << "not found from buffer ->";
    return;
  }
  if ((stored->position.technologyMask() & KIVO_TECHNOLOGY_CELL) == 0) {
    Log().get(5) << "MeasurementBuffer::appendServingCell() "
                 << "Position with key" << key << " is not CELL based position ->";
    return;
  }
  Log().get(5) << "MeasurementBuffer::appendServingCell() Found CELL based position with ts: "
               << key;
  auto record = std::make_unique<ResultRecord>(stored->position);
  record->linkCount = 1;
  record->commonNodeCount = 1;
  record->lambda = 3.0;
  results.push_back(std::move(record));
  Log().get(5) << "MeasurementBuffer::appendServingCell() "
               << "Cell based position with ts: " << key << " appended to ResultSet ->";
}

// Counts the nodes linked to the position: its MACs plus, while its cell is linked, that cell's
// neighbours. Example: 3 MACs and a cell with 4 neighbours give 7; a missing key gives 0.
std::int32_t MeasurementBuffer::getLinkCount(PositionKey key) const {
  Log().get(5) << "MeasurementBuffer::getLinkCount() Find linked measurements for ts: " << key
               << " <-";
  std::size_t count = 0;
  if (const Stored* stored = find(key)) {
    count = stored->macs.size();
    // The stored serving cell itself is no node of its own, its neighbours
    // are.
    if (!stored->cellKey.empty() && stored->cell) count += stored->cell->neighbourCellCount();
  }
  Log().get(5) << "MeasurementBuffer::getLinkCount() lc: " << count << " ->";
  return static_cast<std::int32_t>(count);
}

// Whether the scan fits the position at key, judged by the record's mask. A mask with the WLAN
// bit, or an unknown mask, needs every scanned MAC linked to key, and a known WLAN mask stops
// there. CELL, ECELL and unknown masks also need the scan's cells to match the stored GSM or WCDMA
// cell. Any other mask matches.
bool MeasurementBuffer::isFullMatch(const KivoMeasurements& measurements, std::uint32_t mask,
                                    PositionKey key) const {
  Log().get(5) << "MeasurementBuffer::isFullMatch() <-";
  const bool unknown = mask == KIVO_TECHNOLOGY_UNKNOWN;

  // A scan without WLAN elements passes; an address with no text form counts as not found.
  auto everyMacPointsHere = [&] {
    for (std::size_t i = 0; i < measurements.count(); ++i) {
      const KivoObservationElement* element = measurements.element(i);
      if (element == nullptr || element->elementId() != KIVO_ELEMENT_WLAN) continue;
      const std::string mac = macText(*element);
      auto link = mac.empty() ? m_tables.macs.end() : m_tables.macs.find(mac);
      if (link == m_tables.macs.end()) {
        Log().get(5) << "MeasurementBuffer::isFullMatch() MAC: " << mac << " not found from buffer";
        return false;
      }
      if (link->second != key) {
        Log().get(5) << "MeasurementBuffer::isFullMatch() MAC: " << mac
                     << " found from buffer but linked to different position";
        return false;
      }
    }
    return true;
  };

  // Each scan cell of the stored cell's kind must be that cell and, where
  // neighbours were stored, hear no neighbour the stored cell lacks.
  auto cellsMatch = [&](const KivoCellElement& stored, bool withNeighbours) {
    // Only scan cells of the stored kind are checked, so a scan without one passes. GSM compares
    // country code, network id, location area code and cell id; WCDMA compares country code,
    // network id and ucId.
    const unsigned int kind = stored.elementId();
    const char* label = kind == KIVO_ELEMENT_GSM ? "GSM" : "WCDMA";
    for (std::size_t i = 0; i < measurements.count(); ++i) {
      const KivoObservationElement* element = measurements.element(i);
      if (element == nullptr || element->elementId() != kind) continue;
      const auto& scan = static_cast<const KivoCellElement&>(*element);
      bool same =
          scan.countryCode() == stored.countryCode() && scan.networkId() == stored.networkId();
      if (kind == KIVO_ELEMENT_GSM) {
        same = same && scan.locationAreaCode() == stored.locationAreaCode() &&
               static_cast<const KivoElementGSM&>(scan).cellId() ==
                   static_cast<const KivoElementGSM&>(stored).cellId();
      } else {
        same = same && static_cast<const KivoElementWCDMA&>(scan).ucId() ==
                           static_cast<const KivoElementWCDMA&>(stored).ucId();
      }
      if (!same) {
        Log().get(5) << "MeasurementBuffer::isFullMatch() Scan record " << label << " serving cell "
                     << getCellId(scan) << " don't match buffer record " << getCellId(stored);
        return false;
      }
      // Every neighbour the scan cell hears must be heard by the stored cell too; extra stored
      // neighbours do not matter. Example: scan neighbours P1 and P2 against stored P1 give 1, not
      // 2, so there is no match.
      if (withNeighbours &&
          scan.neighbourCellCount() != numberOfMutualNeighborCells(scan, stored)) {
        Log().get(5) << "MeasurementBuffer::isFullMatch() " << label
                     << " cell id: " << getCellId(scan)
                     << " found from buffer but neighbors don't match";
        return false;
      }
    }
    return true;
  };

  const bool result = [&] {
    // An unknown position answers only the scan that made it: its MACs and
    // its cell must agree like any other record's, or one "not found" would
    // stand for a whole cell.
    if ((mask & KIVO_TECHNOLOGY_WLAN) || unknown) {
      if (!everyMacPointsHere()) return false;
      if (!unknown) return true;
    } else if ((mask & (KIVO_TECHNOLOGY_CELL | KIVO_TECHNOLOGY_ECELL)) == 0) {
      return true;
    }
    const Stored* stored = find(key);
    if (stored == nullptr || !stored->cell) return true;
    const unsigned int kind = stored->cell->elementId();
    // A stored cell of another kind, such as TDSCDMA, is not compared, and the position counts as
    // matching.
    if (kind != KIVO_ELEMENT_GSM && kind != KIVO_ELEMENT_WCDMA) return true;
    return cellsMatch(*stored->cell, (mask & KIVO_TECHNOLOGY_ECELL) != 0 || unknown);
  }();
  Log().get(5) << "MeasurementBuffer::isFullMatch() ts: " << key << " full match " << result
               << " ->";
  return result;
}

// Counts a's neighbours heard by b, through the comparer of their common kind. Elements of
// different kinds, WLAN elements and any other kind give 0.
unsigned int MeasurementBuffer::numberOfMutualNeighborCells(const KivoObservationElement& a,
                                                            const KivoObservationElement& b) {
  TraceScope trace("MeasurementBuffer::numberOfMutualNeighborCells()");
  if (a.elementId() != b.elementId()) {
    Log().get(5) << "MeasurementBuffer::numberOfMutualNeighborCells() "
                 << "Error: Cells are not the same type";
    return 0;
  }
  switch (a.elementId()) {
    case KIVO_ELEMENT_GSM: return compareGSMCells(a, b);
    case KIVO_ELEMENT_WCDMA: return compareWCDMACells(a, b);
    case KIVO_ELEMENT_TDSCDMA: return compareTDSCDMACells(a, b);
    case KIVO_ELEMENT_WLAN:
      Log().get(5) << "MeasurementBuffer::numberOfMutualNeighborCells() "
                   << "Can't compare WLAN elements";
      return 0;
    default: return 0;
  }
}

unsigned int MeasurementBuffer::compareGSMCells(const KivoObservationElement& a,
                                                const KivoObservationElement& b) {
  return countMutual<KivoElementGSM>(a, b, [](const auto& x, const auto& y) {
    // GSM neighbours are the same when both color and frequency agree.
    return x.color == y.color && x.frequency == y.frequency;
  });
}

unsigned int MeasurementBuffer::compareWCDMACells(const KivoObservationElement& a,
                                                  const KivoObservationElement& b) {
  return countMutual<KivoElementWCDMA>(a, b, [](const auto& x, const auto& y) {
    // WCDMA neighbours are the same when primaryScramblingCode and uarfcnDl both agree.
    return x.primaryScramblingCode == y.primaryScramblingCode && x.uarfcnDl == y.uarfcnDl;
  });
}

unsigned int MeasurementBuffer::compareTDSCDMACells(const KivoObservationElement& a,
                                                    const KivoObservationElement& b) {
  return countMutual<KivoElementTDSCDMA>(a, b, [](const auto& x, const auto& y) {
    // TDSCDMA neighbours are the same when uarfcn and cellParameterId both agree.
    return x.uarfcn == y.uarfcn && x.cellParameterId == y.cellParameterId;
  });
}

// The file

namespace {

using XmlBufferPtr = kivo::CHandle<xmlBuffer, xmlBufferFree>;
using XmlWriterPtr = kivo::CHandle<xmlTextWriter, xmlFreeTextWriter>;

// The file is a MeasurementBuffer root with one position element per stored position. Its id
// attribute carries the key in decimal. Under it come the position's pos element, its cell's
// element when it has one, and one wlan element per MAC.
constexpr const char* kRootName = "MeasurementBuffer";
constexpr const char* kPositionName = "position";
constexpr const char* kIdName = "id";
constexpr const char* kPosName = "pos";
constexpr const char* kWlanName = "wlan";

const xmlChar* xml(const char* text) {
  return reinterpret_cast<const xmlChar*>(text);
}

// A null libxml string reads as empty.
std::string_view text(const xmlChar* value) {
  return value == nullptr ? std::string_view() : reinterpret_cast<const char*>(value);
}

// Copies the one element of a data-library text into the document, so that
// the whole file is indented alike. An element that had an end tag keeps it.
bool copyElement(xmlTextWriter* writer, XmlReaderPtr& reader, const std::string& element) {
  // The reader belongs to the caller and is reused across calls. Elements, attributes and text are
  // replayed into writer. Whitespace and comments are dropped, and any other node kind, such as a
  // processing instruction, fails the copy.
  if (!kivo::xml::openReader(reader, element, nullptr)) return false;
  xmlTextReader* in = reader.get();
  int status = 0;
  while ((status = xmlTextReaderRead(in)) == 1) {
    switch (xmlTextReaderNodeType(in)) {
      case XML_READER_TYPE_ELEMENT: {
        // An element read as empty is closed at once. One with an end tag is closed by
        // FullEndElement when that tag is read, so it is written out in full.
        const bool empty = xmlTextReaderIsEmptyElement(in) == 1;
        if (xmlTextWriterStartElement(writer, xmlTextReaderConstName(in)) < 0) return false;
        while (xmlTextReaderMoveToNextAttribute(in) == 1) {
          if (xmlTextWriterWriteAttribute(writer, xmlTextReaderConstName(in),
                                          xmlTextReaderConstValue(in)) < 0) {
            return false;
          }
        }
        if (empty && xmlTextWriterEndElement(writer) < 0) return false;
        break;
      }
      case XML_READER_TYPE_END_ELEMENT:
        if (xmlTextWriterFullEndElement(writer) < 0) return false;
        break;
      case XML_READER_TYPE_TEXT:
      // CDATA is written as escaped text.
      case XML_READER_TYPE_CDATA:
        if (xmlTextWriterWriteString(writer, xmlTextReaderConstValue(in)) < 0) return false;
        break;
      // The writer indents on its own.
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
      case XML_READER_TYPE_COMMENT: break;
      default: return false;
    }
  }
  // 0 means the reader reached the end of the text; -1 is a parse error.
  return status == 0;
}

// Serializes node without added formatting into buffer, which is emptied first so that it can be
// reused for every element; failure gives an empty string.
std::string nodeText(xmlBuffer* buffer, xmlNode* node) {
  xmlBufferEmpty(buffer);
  if (xmlNodeDump(buffer, node->doc, node, 0, 0) < 0) return {};
  return std::string(text(xmlBufferContent(buffer)));
}

// Strips spaces, tabs and line ends from both sides. Example: spaces around ab and a line end
// after it give ab; a value of blanks only gives an empty view.
std::string_view trimmed(std::string_view value) {
  constexpr std::string_view kBlank = " \t\r\n";
  const auto first = value.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(kBlank) - first + 1);
}

// One "position" element as read.
struct PositionElement {
  MeasurementBuffer::PositionKey key = 0;
  KivoPosition position;
  std::unique_ptr<KivoCellElement> cell;
  std::vector<std::string> macs;
};

// Parses element into a new cell of the given kind. It gives null, with failure traced, when
// internalize() does not answer KIVO_DATA_OK. The GSM kind also traces its return code.
template <class Element>
std::unique_ptr<KivoCellElement> readCell(const std::string& element, const char* failure) {
  auto cell = std::make_unique<Element>();
  const int rc = cell->internalize(element);
  if constexpr (std::is_same_v<Element, KivoElementGSM>) {
    Log().get(5) << "MeasurementBuffer::internalize() Error code: " << rc;
  }
  if (rc != KIVO_DATA_OK) {
    Log().get(5) << "MeasurementBuffer::internalize() " << failure;
    return nullptr;
  }
  return cell;
}

// Reads one "position" element; nothing (with its trace line) when the
// element is not usable.
std::optional<PositionElement> readPosition(xmlNode* node, xmlBuffer* buffer) {
  PositionElement read;
  // id must be a base-10 number that fills the whole attribute. 12a, an empty attribute or a
  // missing one refuses the position.
  XmlCharPtr id(xmlGetProp(node, xml(kIdName)));
  const std::string_view idText = text(id.get());
  const char* end = idText.data() + idText.size();
  auto [stop, ec] = std::from_chars(idText.data(), end, read.key, 10);
  if (idText.empty() || ec != std::errc() || stop != end) {
    Log().get(5) << "MeasurementBuffer::internalize() "
                 << "Invalid 'id' attribute:" << idText;
    return std::nullopt;
  }

  bool havePosition = false;
  // Children that are no elements, such as whitespace, are skipped. A wlan child must hold text,
  // which is trimmed; the position comes from the last pos child read. wCell, gCell and
  // utra-tddCMR give a cell. Any other name, or any child that fails to read, refuses the whole
  // position.
  for (xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    const std::string_view name = text(child->name);
    if (name == kWlanName) {
      const xmlNode* first = child->children;
      const std::string_view mac = first != nullptr && (first->type == XML_TEXT_NODE ||
                                                        first->type == XML_CDATA_SECTION_NODE)
                                       ? trimmed(text(first->content))
                                       : std::string_view();
      if (mac.empty()) {
        Log().get(5) << "MeasurementBuffer::internalize() "
                     << "Invalid 'wlan' node:";
        return std::nullopt;
      }
      read.macs.emplace_back(mac);
      continue;
    }
    const std::string element = nodeText(buffer, child);
    if (name == kPosName) {
      KivoPosition position;
      if (position.internalize(element) != KIVO_DATA_OK) {
        Log().get(5) << "MeasurementBuffer::internalize() "
                     << "Error: Unable to internalize KivoPosition:" << element;
        return std::nullopt;
      }
      read.position = position;
      havePosition = true;
      continue;
    }
    std::unique_ptr<KivoCellElement> cell;
    if (name == "wCell") {
      cell = readCell<KivoElementWCDMA>(
          element, ("Error: Unable to internalize KivoElementWCDMA:" + element).c_str());
    } else if (name == "gCell") {
      cell = readCell<KivoElementGSM>(
          element, ("Error: Unable to internalize KivoElementGSM:" + element).c_str());
    } else if (name == "utra-tddCMR") {
      cell =
          readCell<KivoElementTDSCDMA>(element, "Error: Unable to internalize KivoElementTDSCDMA");
    } else {
      Log().get(5) << "MeasurementBuffer::internalize() "
                   << "Error: Unknown cell type: " << name;
      return std::nullopt;
    }
    if (!cell) return std::nullopt;
    // One cell per position, the first, as when it was stored.
    if (!read.cell) read.cell = std::move(cell);
  }
  if (!havePosition) {
    Log().get(5) << "MeasurementBuffer::internalize() "
                 << "Invalid data: No KivoPosition under position" << idText;
    return std::nullopt;
  }
  return read;
}

}  // namespace

// Writes the whole cache into out as the XML that internalize() reads. out is assigned only on
// success: any failed write or copy returns false and leaves out as it was.
bool MeasurementBuffer::externalize(std::string& out) const {
  TraceScope trace("MeasurementBuffer::externalize()");
  // The table dumps are built only while tracing is on.
  if (Log::enabled()) {
    Log().get(5) << "MeasurementBuffer::externalize() There are " << m_tables.positions.size()
                 << " elements in the PL";
    for (const auto& [key, stored] : m_tables.positions) {
      Log().get(5) << "MeasurementBuffer::externalize() PL Key " << key
                   << " Value: " << static_cast<const void*>(&stored.position);
    }
    for (const auto& [key, stored] : m_tables.positions) {
      if (!stored.cell) continue;
      Log().get(5) << "MeasurementBuffer::externalize() ECL Key " << key
                   << " Value: " << static_cast<const void*>(stored.cell.get());
    }
    for (const auto& [mac, key] : m_tables.macs) {
      Log().get(5) << "MeasurementBuffer::externalize() ML Key " << mac << " Value: " << key;
    }
  }

  XmlBufferPtr buffer(xmlBufferCreate());
  // Freed before the buffer it writes to.
  XmlWriterPtr writer(buffer ? xmlNewTextWriterMemory(buffer.get(), 0) : nullptr);
  // One space per level. copyElement() replays the data library's texts through this same writer,
  // so they are indented alike.
  if (!writer || xmlTextWriterSetIndent(writer.get(), 1) < 0 ||
      xmlTextWriterSetIndentString(writer.get(), xml(" ")) < 0 ||
      xmlTextWriterStartElement(writer.get(), xml(kRootName)) < 0) {
    Log().get(5) << "MeasurementBuffer::externalize() "
                 << "Unable to create XML document";
    return false;
  }
  xmlTextWriter* w = writer.get();
  XmlReaderPtr reader;
  std::string element;
  std::size_t pairs = 0;
  bool written = true;
  // A failed write breaks out to the common failure below; a failed copy returns at once.
  for (const auto& [key, stored] : m_tables.positions) {
    written = xmlTextWriterStartElement(w, xml(kPositionName)) >= 0 &&
              xmlTextWriterWriteAttribute(w, xml(kIdName), xml(std::to_string(key).c_str())) >= 0;
    if (!written) break;
    stored.position.externalize(element);
    if (!copyElement(w, reader, element)) {
      Log().get(5) << "MeasurementBuffer::externalize() "
                   << "Unable to set KivoPosition data to XML document";
      return false;
    }
    Log().get(5) << "MeasurementBuffer::externalize() Position element created";
    if (stored.cell) {
      stored.cell->externalize(element);
      if (!copyElement(w, reader, element)) {
        Log().get(5) << "MeasurementBuffer::externalize() "
                     << "Unable to set cell data to XML document";
        return false;
      }
      Log().get(5) << "MeasurementBuffer::externalize() Cell element of type "
                   << stored.cell->elementId() << " created";
    } else {
      Log().get(5) << "MeasurementBuffer::externalize() Position has no linked Cell measurements";
    }
    // Sorted, so that the same cache always gives the same file.
    for (const std::string& mac : stored.macs) {
      written = xmlTextWriterWriteElement(w, xml(kWlanName), xml(mac.c_str())) >= 0;
      if (!written) break;
      Log().get(5) << "MeasurementBuffer::externalize() WLAN element created";
    }
    if (!written || xmlTextWriterEndElement(w) < 0) {
      written = false;
      break;
    }
    ++pairs;
    Log().get(5) << "MeasurementBuffer::externalize() Pair " << pairs
                 << " externalized succesfully";
  }
  // Ending the root and flushing makes the writer's output reach buffer before it is copied into
  // out.
  if (!written || xmlTextWriterEndElement(w) < 0 || xmlTextWriterFlush(w) < 0) {
    Log().get(5) << "MeasurementBuffer::externalize() "
                 << "Unable to write XML document";
    return false;
  }
  Log().get(5) << "MeasurementBuffer::externalize() Succesfully externalized " << pairs
               << " data positions";
  out.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
             static_cast<std::size_t>(xmlBufferLength(buffer.get())));
  return true;
}

// Replaces the cache with the position elements of an XML document. Usable ones are loaded into
// staged, and unusable ones are skipped one by one. The tables are swapped in only when the
// document is well-formed to its end and its root has at least one child element. Otherwise the
// result is false and the cache stays unchanged.
bool MeasurementBuffer::internalize(const std::string& in) {
  TraceScope trace("MeasurementBuffer::internalize()");
  std::string errors;
  kivo::xml::QuietErrors quiet(&errors);
  XmlReaderPtr reader;
  // Read into a buffer of its own: a document that turns out not to be XML
  // half-way leaves the tables as they were.
  MeasurementBuffer staged(m_clock);
  std::size_t elements = 0;
  // -1 when the reader cannot be opened; otherwise the first node.
  int status = kivo::xml::openReader(reader, in, &errors) ? xmlTextReaderRead(reader.get()) : -1;
  xmlTextReader* r = reader.get();
  // Nodes before the root element are passed over, but a document type declaration refuses the
  // document.
  while (status == 1 && xmlTextReaderNodeType(r) != XML_READER_TYPE_ELEMENT) {
    if (xmlTextReaderNodeType(r) == XML_READER_TYPE_DOCUMENT_TYPE) status = -1;
    if (status == 1) status = xmlTextReaderRead(r);
  }
  // An empty root element has no children to read, and elements stays 0.
  if (status == 1 && xmlTextReaderIsEmptyElement(r) != 1) {
    XmlBufferPtr buffer(xmlBufferCreate());
    status = buffer ? xmlTextReaderRead(r) : -1;
    while (status == 1) {
      // Text, end tags and the like at depth 1 are read past. Each child element, known or not, is
      // skipped whole by xmlTextReaderNext() once it has been handled.
      if (xmlTextReaderNodeType(r) != XML_READER_TYPE_ELEMENT || xmlTextReaderDepth(r) != 1) {
        status = xmlTextReaderRead(r);
        continue;
      }
      // Counted for every child element, whether it is named position or not and whether it loads
      // or not.
      ++elements;
      const std::string_view name = text(xmlTextReaderConstName(r));
      if (name != kPositionName) {
        Log().get(5) << "MeasurementBuffer::internalize() "
                     << "Unknown XML element: " << name;
      } else if (xmlNode* node = xmlTextReaderExpand(r)) {
        if (std::optional<PositionElement> read = readPosition(node, buffer.get())) {
          staged.loadPosition(read->key, read->position, std::move(read->cell), read->macs);
        }
      } else {
        status = -1;
        break;
      }
      status = xmlTextReaderNext(r);
    }
  }
  // Whatever follows the root must still be well-formed.
  while (status == 1) status = xmlTextReaderRead(r);
  if (status != 0) {
    Log().get(5) << "MeasurementBuffer::internalize() "
                 << "Invalid XML data";
    if (!errors.empty()) Log().get(5) << "MeasurementBuffer::internalize() XML: " << errors;
    return false;
  }
  if (elements == 0) {
    Log().get(5) << "MeasurementBuffer::internalize() "
                 << "Error: position elements not found";
    return false;
  }
  // The old tables are cleared before the swap, so staged receives empty ones and its destructor
  // has nothing to free.
  clearAll();
  std::swap(m_tables, staged.m_tables);
  touch();
  return true;
}

// Puts one read position into the tables under its key from the file, with no timestamp move,
// ageing or size limit. Ageing comes with the next add() or getPositions(), and the size limits
// with the next add().
void MeasurementBuffer::loadPosition(PositionKey key, const KivoPosition& position,
                                     std::unique_ptr<KivoCellElement> cell,
                                     const std::vector<std::string>& macs) {
  // A key read twice: the later position replaces the earlier one whole.
  erasePosition(key);
  if (!cell && macs.empty()) {
    // It could never be found, nor would it ever age out.
    Log().get(5) << "MeasurementBuffer::internalize() Position " << key
                 << " has no links -> skipped";
    return;
  }
  Stored pending;
  pending.position = position;
  if (cell) {
    pending.cellKey = getCellId(*cell);
    pending.cell = std::move(cell);
  }
  // A MAC read under an earlier position moves to this one, and the earlier position is erased
  // when it keeps no link.
  for (const std::string& mac : macs) linkMac(mac, key, pending);
  commit(key, std::move(pending));
}
