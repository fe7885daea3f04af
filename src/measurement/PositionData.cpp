/*
 * Keeps one process-wide store of the latest WLAN scan results and the last known positions,
 * fetches cell measurements from the radio library on demand, and keeps the positions in an
 * encrypted file. instance() creates the store on first use, and its constructor reads that file
 * with the key function set through setKeyFunction before that call. Scan deliveries go through
 * setWlanData, which keeps or replaces results by age and size. Requests ask hasValidMeasurements
 * or areAllMeasurementsValid and then getMeasurements. Positions are kept one per technology mask,
 * newest wins, and saveLastKnownPositionsFromFile serializes, encrypts and replaces the file; one
 * mutex guards the results and the positions.
 */
#include "measurement/PositionData.h"

#include <glib.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "RadioMeasurements.h"
#include "RootPath.h"
#include "base/CHandle.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "measurement/Cipher.h"
#include "measurement/TechnologyMask.h"

namespace {

// Passed through kivo::rootPath by lastKnownPositionsFile() before each read and write.
constexpr const char* kLastKnownPositionsFile = "/usr/share/kivo/lkps";
// Each serialized position ends with this tag; addLastKnownPositions splits on it and keeps the
// tag with the piece before it.
constexpr std::string_view kPositionEnd = "</pos>";
// Location history is personal; only the daemon reads the file.
constexpr int kLastKnownPositionsMode = 0600;
// Handed to Utils::replaceFile as the directory mode, next to the file mode.
constexpr int kDirectoryMode = 0755;

// A base-10 number as strtoll reads it (leading blanks and digits; 0 for
// none), held to [low, high] so that an absurd setting cannot wrap around.
std::int64_t readDecimal(const std::string& text, std::int64_t low, std::int64_t high) {
  // strtoll saturates on overflow and the clamp then bounds it, e.g. "99999999999" with int32
  // limits gives 2147483647, and "abc" gives 0.
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value < low) return low;
  if (value > high) return high;
  return value;
}

// Used for the expiry settings, where 0 or a negative value has meaning: WLAN results then never
// count as too old, and last known positions always count as expired.
std::int32_t readInt32(const std::string& text) {
  return static_cast<std::int32_t>(readDecimal(text, std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max()));
}

// The access point that fake mode reports.
std::unique_ptr<KivoElementWLAN> fakeAccessPoint() {
  // A 48-bit address lives in byte indices 2 to 7, like every scanned one;
  // at 0 to 5 it would be neither 48 nor 64 bit and have no text form.
  static constexpr std::uint8_t kMac[] = {0x00, 0x1C, 0xF0, 0x5F, 0xD8, 0x99};
  KivoWlanMacAddress mac;
  for (unsigned int i = 0; i < std::size(kMac); ++i) mac.setMacByte(2 + i, kMac[i]);
  auto element = std::make_unique<KivoElementWLAN>();
  element->setMac(mac);
  element->setPowerRx(90);
  element->setTimestamp(0);
  return element;
}

// The serving cell that fake mode reports.
std::unique_ptr<KivoElementWCDMA> fakeCell() {
  auto element = std::make_unique<KivoElementWCDMA>();
  element->setTimestamp(12345678);
  element->setCountryCode(244);
  element->setNetworkId(5);
  element->setUcId(833615);
  element->appendNeighbourCell(KivoElementWCDMA::NeighbourCell(833615, 86, 10613, 40, 27, 16, 100));
  return element;
}

// NaN in either coordinate means no fix; such positions are neither stored nor judged valid.
bool hasCoordinates(const KivoPosition& position) {
  return !std::isnan(position.latitude()) && !std::isnan(position.longitude());
}

// Set once by instance(); instanceIfCreated() reads it so callers can reach the store without
// creating it and so without reading the file.
std::atomic<PositionData*> sInstance{nullptr};

}  // namespace

// Holds the mutex for its scope and logs taking and releasing it; copying is deleted so one lock
// cannot be released twice.
class PositionData::Locked {
 public:
  explicit Locked(std::mutex& mutex) : m_lock(mutex) {
    Log().get(5) << "PositionData - MUTEX locked";
  }
  // The body runs before m_lock is destroyed, so the line precedes the
  // release.
  ~Locked() { Log().get(5) << "PositionData - MUTEX unlocked"; }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  std::unique_lock<std::mutex> m_lock;
};

namespace {
// Allocated and never freed; the constructor takes a copy, so setKeyFunction changes the store
// only when called before instance() first runs.
PositionData::KeyFunction& instanceKey() {
  static auto* key = new PositionData::KeyFunction;
  return *key;
}
}  // namespace

void PositionData::setKeyFunction(KeyFunction key) {
  instanceKey() = std::move(key);
}

PositionData& PositionData::instance() {
  // Never destroyed: the scan thread may still deliver while the process
  // exits.
  static PositionData* const store = [] {
    // The first call to instance() therefore decrypts and reads the positions file with whatever
    // key function was set by then.
    auto* created = new PositionData(systemClock, instanceKey());
    sInstance.store(created);
    return created;
  }();
  return *store;
}

// Null until instance() has been called once.
PositionData* PositionData::instanceIfCreated() {
  return sInstance.load();
}

std::int64_t PositionData::systemClock() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

std::string PositionData::lastKnownPositionsFile() {
  return kivo::rootPath(kLastKnownPositionsFile);
}

PositionData::PositionData(Clock clock, KeyFunction key)
    : m_clock(std::move(clock)), m_key(key ? std::move(key) : KeyFunction(Cipher::fileKey)) {
  TraceScope trace("PositionData::PositionData()");
  // A missing or undecryptable file leaves the positions empty; the store is still created.
  readLastKnownPositionsFromFile();
}

PositionData::~PositionData() {
  Log().get(5) << "PositionData::~PositionData()";
}

bool PositionData::setConfigurationValue(const std::string& key, const std::string& value) {
  TraceScope trace("PositionData::setConfigurationValue()");
  if (key == "lps/wlan_scan_expire_time") {
    const std::int32_t seconds = readInt32(value);
    // Written without the mutex, hence the atomic store; readers load it while holding the lock.
    m_wlanScanExpireTime.store(seconds);
    Log().get(5) << "PositionData::setConfigurationValue() WLAN scan results expire time set to: "
                 << value << " (s)";
  } else if (key == "lps/lastknownposition_expire_timer") {
    // In seconds; 0 makes isLastKnownPositionValid reject every position.
    m_lastKnownPositionExpireTime = readInt32(value);
  } else if (key == "fakeScanResults") {
    // The key's presence alone switches fake mode on, whatever its value.
    m_fakeResults = true;
  } else if (key == "lps/cell_dch_age") {
    // Clamped to the uint32 range, so "-1" becomes 0 rather than wrapping to a huge age.
    m_cellDchAge = static_cast<std::uint32_t>(
        readDecimal(value, 0, std::numeric_limits<std::uint32_t>::max()));
  } else if (key == "lps/lkp") {
    // The value may hold several positions; false only when none of them could be read.
    return addLastKnownPositions(value, "PositionData::setConfigurationValue()");
  }
  // Keys not listed above are accepted and ignored.
  return true;
}

// Results stamped later than now can only come from a clock that was set
// back since; their age is unknown, so they count as expired rather than as
// fresh for however far the clock went back.
bool PositionData::wlanResultsValidLocked(std::int64_t now) const {
  // Zero or negative expiry never expires. Example: results stamped 1000 with expiry 30 are valid
  // for now from 1000 through 1030.
  const std::int64_t expire = m_wlanScanExpireTime.load();
  if (expire <= 0) return true;
  return m_wlanResultsTime <= now && now <= m_wlanResultsTime + expire;
}

void PositionData::setWlanData(KivoMeasurements results) {
  TraceScope trace("PositionData::setWlanData()");
  // Replaced results are swapped into results, so that they are destroyed
  // after the lock is released.
  {
    Locked lock(m_mutex);
    const std::int64_t now = m_clock();
    const std::int64_t expire = m_wlanScanExpireTime.load();
    // The exact second of expiry already counts as expired here, while
    // hasValidMeasurements() still accepts it.
    const bool expired =
        expire <= 0 || now >= m_wlanResultsTime + expire || now < m_wlanResultsTime;
    if (expired) {
      Log().get(5) << "PositionData::setWlanData() New scan results set";
      // results now holds the old list, which is destroyed when the function returns, after the
      // block has released the lock.
      std::swap(m_wlanResults, results);
      m_wlanResultsTime = now;
    } else {
      Log().get(5) << "PositionData::setWlanData() Older scan results are still valid";
      // While unexpired, only a scan with more entries wins; on a tie the old results and their
      // timestamp stay, so the expiry window is not extended.
      if (m_wlanResults.count() < results.count()) {
        Log().get(5)
            << "PositionData::setWlanData() Take new scan results because it has more entries";
        std::swap(m_wlanResults, results);
        m_wlanResultsTime = now;
      } else {
        Log().get(5)
            << "PositionData::setWlanData() Keep old scan results because it has more entries";
      }
    }
  }
}

bool PositionData::wlanData(KivoMeasurements& out) const {
  TraceScope trace("PositionData::wlanData()");
  Locked lock(m_mutex);
  // A time of 0 or less means no delivery has been recorded; expiry is not checked here, so stale
  // results are still handed out.
  if (m_wlanResultsTime <= 0) {
    Log().get(5) << "PositionData::wlanData() WLAN scan results don't exist";
    return false;
  }
  out = m_wlanResults;
  return true;
}

bool PositionData::getMeasurements(std::uint32_t techMask, KivoMeasurements& out) const {
  TraceScope trace("PositionData::getMeasurements()");
  bool wlanDelivered = false;
  if ((techMask & KIVO_TECHNOLOGY_WLAN) != 0) {
    KivoMeasurements stored;
    const bool haveStored = wlanData(stored);
    // Fake mode reports the one fixed access point whatever has been stored.
    if (m_fakeResults) {
      out.append(fakeAccessPoint());
      wlanDelivered = true;
    } else if (!haveStored) {
      Log().get(5) << "PositionData::getMeasurements() WLAN scan results unavailable";
    } else {
      // Each element is cloned so out owns its own copies, independent of later deliveries.
      for (std::size_t i = 0; i < stored.count(); ++i) out.append(stored.element(i)->clone());
      wlanDelivered = true;
    }
  }

  bool cellDelivered = false;
  if ((techMask & KIVO_TECHNOLOGY_ANY_CELL) != 0) {
    if (m_fakeResults) {
      out.append(fakeCell());
      Log().get(5) << "PositionData::getMeasurements() FAKE CELL MEASUREMENTS RETURNED";
      cellDelivered = true;
    } else if (RadioMeasurements::mobileMeasurementsValid(m_cellDchAge) != 0) {
      KivoMeasurements cells;
      if (RadioMeasurements::getMobileMeasurements(cells, techMask) != 0) {
        // Only the serving cell is used; neighbours travel inside it.
        const KivoObservationElement* serving = cells.element(0);
        if (serving == nullptr) {
          Log().get(5) << "PositionData::getMeasurements() NULL Radio measurements returned";
        } else if (serving->elementId() == KIVO_ELEMENT_GSM ||
                   serving->elementId() == KIVO_ELEMENT_WCDMA) {
          out.append(serving->clone());
          cellDelivered = true;
        } else {
          // Nothing was delivered, so this is no success.
          Log().get(5) << "PositionData::getMeasurements() Cell element type not supported";
        }
      }
    }
  }
  // True when any asked-for technology produced data, so a request for WLAN and cell may receive
  // only one of them.
  return wlanDelivered || cellDelivered;
}

bool PositionData::hasValidMeasurements(std::uint32_t techMask) const {
  TraceScope trace("PositionData::hasValidMeasurements()");
  if ((techMask & KIVO_TECHNOLOGY_WLAN) != 0) {
    Locked lock(m_mutex);
    // The lock is released at the end of this block, before the radio library is consulted.
    if (m_wlanResults.count() > 0 && wlanResultsValidLocked(m_clock())) return true;
    Log().get(5) << (m_wlanResults.count() > 0
                         ? "PositionData::hasValidMeasurements() WLAN scan results too old"
                         : "PositionData::hasValidMeasurements() WLAN scan results not available");
  }
  // The cell data is asked for without the lock: the radio library may be
  // delivering a scan that waits for it.
  if ((techMask & KIVO_TECHNOLOGY_ANY_CELL) != 0) {
    if (m_fakeResults) {
      Log().get(5) << "PositionData::hasValidMeasurements() Cell data faking is in use";
      return true;
    }
    if (RadioMeasurements::mobileMeasurementsValid(m_cellDchAge) != 0) {
      Log().get(5) << "PositionData::hasValidMeasurements() Cell data available with given "
                      "technology";
      return true;
    }
  }
  Log().get(5)
      << "PositionData::hasValidMeasurements() No valid measurements available for technology "
      << techMask;
  return false;
}

bool PositionData::areAllMeasurementsValid(std::uint32_t techMask) const {
  TraceScope trace("PositionData::areAllMeasurementsValid()");
  const bool cell = (techMask & KIVO_TECHNOLOGY_ANY_CELL) != 0;
  if ((techMask & KIVO_TECHNOLOGY_WLAN) != 0) {
    // Valid WLAN results are what a request waits for; cell data is fetched
    // when it is collected.
    if (!hasValidMeasurements(KIVO_TECHNOLOGY_WLAN)) return false;
    // With both bits set, valid WLAN results alone satisfy this, since hasValidMeasurements checks
    // WLAN first and returns on success.
    return cell ? hasValidMeasurements(techMask) : true;
  }
  // Without the WLAN bit the cell bits decide; a mask with neither gives false.
  return cell && hasValidMeasurements(techMask);
}

void PositionData::setLastKnownPosition(const KivoPosition& position) {
  TraceScope trace("PositionData::setLastKnownPosition()");
  if (!hasCoordinates(position)) {
    Log().get(5) << "PositionData::setLastKnownPosition() Position has no coordinates";
    return;
  }
  Locked lock(m_mutex);
  // One position per technology mask; an existing entry is replaced only by a strictly newer
  // timestamp, so on equal stamps the first one stays.
  auto [entry, inserted] = m_lastKnownPositions.try_emplace(position.technologyMask(), position);
  if (!inserted && entry->second.timestamp() < position.timestamp()) entry->second = position;
}

bool PositionData::lastKnownPosition(std::uint32_t techMask, KivoPosition& out) const {
  TraceScope trace("PositionData::lastKnownPosition()");
  Locked lock(m_mutex);
  const KivoPosition* newest = nullptr;
  std::uint32_t newestTime = 0;  // so a position stamped 0 is never returned
  for (const auto& [mask, position] : m_lastKnownPositions) {
    // Any shared bit matches: with WLAN stored at 100 and WLAN|CELL at 200, a WLAN request returns
    // the one stamped 200.
    if ((mask & techMask) != 0 && position.timestamp() > newestTime) {
      newest = &position;
      newestTime = position.timestamp();
    }
  }
  if (newest == nullptr) return false;
  out = *newest;
  return true;
}

void PositionData::lastKnownPositions(std::vector<KivoPosition>& out) const {
  TraceScope trace("PositionData::lastKnownPositions()");
  Locked lock(m_mutex);
  // Cleared first, so out holds exactly the stored positions afterwards.
  out.clear();
  out.reserve(m_lastKnownPositions.size());
  for (const auto& entry : m_lastKnownPositions) out.push_back(entry.second);
}

bool PositionData::isLastKnownPositionValid(const KivoPosition& position) const {
  const std::int64_t expire = m_lastKnownPositionExpireTime;
  Log().get(5) << "PositionData::isLastKnownPositionValid() Last known position valid time: "
               << expire;
  // A timestamp of 0 counts as missing.
  if (!hasCoordinates(position) || position.timestamp() == 0) {
    Log().get(5) << "PositionData::isLastKnownPositionValid() Last known position is invalid";
    return false;
  }
  if (expire == 0) {
    Log().get(5) << "PositionData::isLastKnownPositionValid() Last known position is always "
                    "considered expired";
    return false;
  }
  const std::int64_t now = m_clock();
  const std::int64_t stamp = position.timestamp();
  if (stamp > now) {
    Log().get(5) << "PositionData::isLastKnownPositionValid() Last known position ignored, "
                    "because it's newer than current time! Is device systemclock set correctly?";
    return false;
  }
  // Example: stamp 1000, expiry 600 stays valid up to now 1600 and expires at 1601; a negative
  // expiry expires every position, as stamp plus expiry then lies before now.
  if (now > stamp + expire) {
    Log().get(5) << "PositionData::isLastKnownPositionValid() Last known position has expired";
    return false;
  }
  Log().get(5) << "PositionData::isLastKnownPositionValid() Last known position is valid";
  return true;
}

bool PositionData::addLastKnownPositions(const std::string& text, const char* caller) {
  bool added = false;
  std::size_t offset = 0;
  // Text after the last end tag is not a position.
  for (std::size_t end = text.find(kPositionEnd, offset); end != std::string::npos;
       end = text.find(kPositionEnd, offset)) {
    end += kPositionEnd.size();
    // The piece runs from the end of the previous tag through this one, so text between positions
    // goes to internalize with the next position; e.g. "<pos>A</pos><pos>B</pos>x" yields two
    // pieces and drops "x".
    const std::string piece = text.substr(offset, end - offset);
    offset = end;
    Log().get(5) << caller << " Extracted position: " << piece;
    KivoPosition position;
    if (position.internalize(piece) == 0) {
      setLastKnownPosition(position);
      Log().get(5) << caller << " Adding last known position succeeded";
      // Counted as added even when setLastKnownPosition then drops it for missing coordinates.
      added = true;
    } else {
      Log().get(5) << caller << " Adding last known position failed";
    }
  }
  return added;
}

void PositionData::readLastKnownPositionsFromFile() {
  TraceScope trace("PositionData::readLastKnownPositionsFromFile()");
  const std::string path = lastKnownPositionsFile();
  std::ifstream in(path, std::ios::binary);
  std::string hexText;
  // Only the first line is read; the saved file holds the encrypted text as a single line.
  if (!in.is_open() || !std::getline(in, hexText)) {
    Log().get(5) << "PositionData::readLastKnownPositionsFromFile() LKP's not available";
    return;
  }
  std::string plaintext;
  // The key function is called on every read and write, not once.
  if (!Cipher::decryptString(hexText, plaintext, m_key())) {
    // A foreign or damaged file holds no positions we could trust.
    Log().get(2) << "PositionData::readLastKnownPositionsFromFile() LKPs of " << path
                 << " can't be decrypted";
    return;
  }
  Log().get(5) << "PositionData::readLastKnownPositionsFromFile() LKPs: " << plaintext;
  addLastKnownPositions(plaintext, "PositionData::readLastKnownPositionsFromFile()");
}

bool PositionData::saveLastKnownPositionsFromFile() const {
  TraceScope trace("PositionData::saveLastKnownPositionsFromFile()");
  std::string positions;
  {
    // Serialized under the lock; encryption and writing run after it is released, so scan
    // deliveries and readers are not blocked by disk work.
    Locked lock(m_mutex);
    for (const auto& entry : m_lastKnownPositions) {
      std::string text;
      // A position that cannot be externalized is left out of the file without notice.
      if (entry.second.externalize(text) == 0) positions += text;
    }
  }
  Log().get(5) << "PositionData::saveLastKnownPositionsFromFile() positions: " << positions;

  std::string hexText;
  if (!Cipher::encryptString(positions, hexText, m_key())) {
    Log().get(1) << "PositionData::saveLastKnownPositionsFromFile() Positions can't be "
                    "encrypted; file not written";
    return false;
  }

  const std::string path = lastKnownPositionsFile();
  std::string error;
  // On failure the error text from Utils::replaceFile is logged and false returned; the positions
  // in memory are unaffected.
  if (!Utils::replaceFile(path, hexText, kLastKnownPositionsMode, kDirectoryMode, error)) {
    Log().get(1) << "PositionData::saveLastKnownPositionsFromFile() Can't write " << path << ": "
                 << error;
    return false;
  }
  Log().get(5) << "PositionData::saveLastKnownPositionsFromFile() Saved to " << path;
  return true;
}
