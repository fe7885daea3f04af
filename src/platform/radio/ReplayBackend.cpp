/*
 * Answers the library's cell and scan calls from a replay file. Each call re-reads and parses the
 * whole file through load. Scan results go to the radio thread as a delayed task, which hands them
 * to the scan slot under the id they started with.
 */
#include "ReplayBackend.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "RadioMeasurements.h"
#include "RadioThread.h"

namespace kivoradio {
namespace {

constexpr const char* kScanDelayVariable = "KIVO_RADIO_SCAN_DELAY_MS";
constexpr std::chrono::milliseconds kDefaultScanDelay{100};

// The delay that a real scan would take; a bad value falls back to the
// default rather than failing the scan.
std::chrono::milliseconds scanDelay() {
  // Only a plain unsigned decimal is taken. "12ms", "-5" and an out-of-range value all give the
  // default. "0" gives no delay, which takeWork runs at once.
  const char* text = std::getenv(kScanDelayVariable);
  if (text == nullptr || *text == '\0') return kDefaultScanDelay;
  unsigned int millis = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, millis);
  if (ec != std::errc() || ptr != end) return kDefaultScanDelay;
  return std::chrono::milliseconds(millis);
}

bool isServingCell(const KivoObservationElement& element) {
  return element.elementId() == KIVO_ELEMENT_GSM || element.elementId() == KIVO_ELEMENT_WCDMA;
}

bool isCell(const KivoObservationElement& element) {
  return isServingCell(element) || element.elementId() == KIVO_ELEMENT_TDSCDMA;
}

}  // namespace

bool ReplayBackend::cellMeasurements(KivoMeasurements& cells, unsigned int /*maxAgeSeconds*/) {
  std::optional<KivoMeasurements> heard = load();
  if (!heard) return false;
  const KivoObservationElement* serving = nullptr;
  for (std::size_t i = 0; i < heard->count(); ++i) {
    // The serving cell is the first GSM or WCDMA element in file order. A file holding only
    // TD-SCDMA cells yields failure.
    if (isServingCell(*heard->element(i))) {
      serving = heard->element(i);
      break;
    }
  }
  if (serving == nullptr) return false;
  KivoMeasurements result;
  result.append(serving->clone());
  for (std::size_t i = 0; i < heard->count(); ++i) {
    const KivoObservationElement* element = heard->element(i);
    // Comparing pointers skips only the serving element itself. Other GSM, WCDMA and TD-SCDMA
    // elements follow in file order, duplicates included.
    if (element != serving && isCell(*element)) result.append(element->clone());
  }
  // Assigned only here, so cells stays untouched on every failure path.
  cells = std::move(result);
  return true;
}

void ReplayBackend::startScan(ScanSlot::Id id) {
  std::optional<KivoMeasurements> heard = load();
  // The file is read when the scan starts, not when it is delivered. wlanCxmScan cancels the slot
  // on this throw.
  if (!heard) throw RadioMeasurementsError("cannot read WLAN scan replay file " + m_path);
  KivoMeasurements accessPoints;
  for (std::size_t i = 0; i < heard->count(); ++i) {
    const KivoObservationElement* element = heard->element(i);
    if (element->elementId() == KIVO_ELEMENT_WLAN) accessPoints.append(element->clone());
  }
  std::chrono::milliseconds delay = scanDelay();
  trace("RadioMeasurements::wlanCxmScan() " + std::to_string(accessPoints.count()) +
        " access points in " + std::to_string(delay.count()) + " ms");
  // The captured id makes deliver drop these results if a newer scan or a cancel came first.
  RadioThread::instance().postLater(delay, [id, accessPoints = std::move(accessPoints)]() mutable {
    ScanSlot::instance().deliver(id, std::move(accessPoints));
  });
}

std::optional<KivoMeasurements> ReplayBackend::load() const {
  std::ifstream in(m_path, std::ios::binary);
  if (!in) {
    trace("ReplayBackend: cannot open " + m_path);
    return std::nullopt;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  KivoMeasurements heard;
  // bad() catches a read error mid-file; a file that parses but is not a measurements document
  // also fails here.
  if (in.bad() || heard.internalize(text) != KIVO_DATA_OK) {
    trace("ReplayBackend: " + m_path + " holds no measurements document");
    return std::nullopt;
  }
  return heard;
}

}  // namespace kivoradio
