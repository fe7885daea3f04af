#include "rollback/MeasurementBuffer.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <utility>

#include "config/ConfHandler.h"
#include "core/Log.h"
#include "measurement/KivoMeasurementsHelper.h"
#include "measurement/TechnologyMask.h"

namespace {

constexpr std::int64_t kMicrosecondsPerSecond = 1000000;

std::string macText(const KivoObservationElement& element) {
  return KivoMeasurementsHelper::macToString(static_cast<const KivoElementWLAN&>(element).mac());
}

bool isCell(const KivoObservationElement& element) {
  return element.elementId() == KIVO_ELEMENT_GSM || element.elementId() == KIVO_ELEMENT_WCDMA ||
         element.elementId() == KIVO_ELEMENT_TDSCDMA;
}

std::unique_ptr<KivoCellElement> cloneCell(const KivoObservationElement& element) {
  std::unique_ptr<KivoObservationElement> copy = element.clone();
  auto* cell = dynamic_cast<KivoCellElement*>(copy.get());
  if (cell == nullptr) return nullptr;
  copy.release();
  return std::unique_ptr<KivoCellElement>(cell);
}

void insertSorted(std::vector<std::string>& macs, const std::string& mac) {
  auto at = std::lower_bound(macs.begin(), macs.end(), mac);
  if (at == macs.end() || *at != mac) macs.insert(at, mac);
}

void eraseSorted(std::vector<std::string>& macs, const std::string& mac) {
  auto at = std::lower_bound(macs.begin(), macs.end(), mac);
  if (at != macs.end() && *at == mac) macs.erase(at);
}

}  // namespace

// Construction and the small helpers

MeasurementBuffer::MeasurementBuffer(Clock clock) : m_clock(std::move(clock)) {}

MeasurementBuffer::~MeasurementBuffer() {
  clearAll();
}

std::size_t MeasurementBuffer::positionCount() const {
  return m_tables.positions.size();
}

std::size_t MeasurementBuffer::macCount() const {
  return m_tables.macs.size();
}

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
  return static_cast<PositionKey>(seconds * kMicrosecondsPerSecond) +
         position.timestampMicroseconds();
}

MeasurementBuffer::PositionKey MeasurementBuffer::systemClock() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<PositionKey>(now.count()) * 1000;
}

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

  Stored pending;
  pending.position = position;
  if (pending.position.timestamp() == 0) {
    Log().get(5) << "MeasurementBuffer::add() Set timestamp to KivoPosition";
    const PositionKey now = m_clock();
    pending.position.setTimestamp(static_cast<std::uint32_t>(now / kMicrosecondsPerSecond));
    pending.position.setTimestampMicroseconds(
        static_cast<std::uint32_t>(now % kMicrosecondsPerSecond / 1000 * 1000));
  }
  PositionKey key = positionKey(pending.position);
  evaluateTimestamp(key, pending.position);

  switch (pending.position.technologyMask()) {
    case KIVO_TECHNOLOGY_UNKNOWN: {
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

bool MeasurementBuffer::addWlan(PositionKey key, Stored& pending,
                                const KivoMeasurements& measurements) {
  TraceScope trace("MeasurementBuffer::addWlan()");
  if (KivoMeasurementsHelper::countElements(measurements, KIVO_ELEMENT_WLAN) < 1) {
    Log().get(5) << "MeasurementBuffer::addWlan() No WLAN measurements - add nothing";
    return false;
  }
  Log().get(5) << "MeasurementBuffer::addWlan() WLAN measurements found -> check if they fit in "
                  "the ML";
  std::vector<std::string> macs(measurements.count());
  for (std::size_t i = 0; i < measurements.count(); ++i) {
    const KivoObservationElement* element = measurements.element(i);
    if (element != nullptr && element->elementId() == KIVO_ELEMENT_WLAN) {
      macs[i] = macText(*element);
    }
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
    linkMac(macs[i], key, pending);
    linked = true;
  }
  return linked;
}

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
  for (std::size_t i = 0; i < measurements.count(); ++i) {
    const KivoObservationElement* element = measurements.element(i);
    if (element == nullptr) {
      Log().get(5) << "MeasurementBuffer::addCell() NULL ObservationElement -> continue";
      continue;
    }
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

void MeasurementBuffer::commit(PositionKey key, Stored&& stored) {
  Stored& entry = m_tables.positions.insert_or_assign(key, std::move(stored)).first->second;
  if (entry.cell) {
    ++m_tables.cellElements;
    // The newest link of a cell comes first.
    CellLinks& links = m_tables.cells[entry.cellKey];
    std::int64_t slot = 0;
    if (!links.slots.empty()) {
      slot = links.reversed ? links.slots.rbegin()->first + 1 : links.slots.begin()->first - 1;
    }
    links.slots.emplace(slot, key);
    entry.cellSlot = slot;
  }
  reindex(key, entry);
  touch();
}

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

// Removal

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

void MeasurementBuffer::clearAll() {
  TraceScope trace("MeasurementBuffer::clearAll()");
  if (m_tables.positions.empty() && m_tables.macs.empty() && m_tables.cells.empty()) return;
  m_tables = Tables();
  touch();
}
