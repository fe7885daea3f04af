#include "RadioMeasurements.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "RadioBackend.h"
#include "ScanWorker.h"

bool RadioInformationController::m_signalLoggingEnabled = false;

namespace {

constexpr const char* kScanDelayVariable = "KIVO_RADIO_SCAN_DELAY_MS";
constexpr std::chrono::milliseconds kDefaultScanDelay{100};

// The delay that a real scan would take; a bad value falls back to the
// default rather than failing the scan.
std::chrono::milliseconds scanDelay() {
  const char* text = std::getenv(kScanDelayVariable);
  if (text == nullptr || *text == '\0') return kDefaultScanDelay;
  unsigned int millis = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, millis);
  if (ec != std::errc() || ptr != end) return kDefaultScanDelay;
  return std::chrono::milliseconds(millis);
}

}  // namespace

int RadioMeasurements::mobileMeasurementsValid(unsigned int /*cellDchAge*/) {
  KivoMeasurements cells;
  return kivoradio::chooseBackend()->cellMeasurements(cells) ? 1 : 0;
}

int RadioMeasurements::getMobileMeasurements(KivoMeasurements& list, unsigned int techMask) {
  bool ok = kivoradio::chooseBackend()->cellMeasurements(list);
  kivoradio::trace("RadioMeasurements::getMobileMeasurements() mask " + std::to_string(techMask) +
                   (ok ? ": " + std::to_string(list.count()) + " cells" : ": no serving cell"));
  return ok ? 1 : 0;
}

void RadioMeasurements::wlanCxmScan(WlanScanCallback callback, void* context) {
  if (callback == nullptr) throw RadioMeasurementsError("no WLAN scan callback");
  KivoMeasurements accessPoints;
  try {
    accessPoints = kivoradio::chooseBackend()->wlanScan();
  } catch (const RadioMeasurementsError& error) {
    kivoradio::trace(std::string("RadioMeasurements::wlanCxmScan() failed: ") + error.what());
    throw;
  }
  std::chrono::milliseconds delay = scanDelay();
  kivoradio::trace("RadioMeasurements::wlanCxmScan() " + std::to_string(accessPoints.count()) +
                   " access points in " + std::to_string(delay.count()) + " ms");
  if (RadioInformationController::m_signalLoggingEnabled) {
    for (std::size_t i = 0; i < accessPoints.count(); ++i) {
      const auto* ap = static_cast<const KivoElementWLAN*>(accessPoints.element(i));
      kivoradio::trace("RadioMeasurements::wlanCxmScan() " + ap->mac().toString() + " powRx " +
                       (ap->isPowerRxSet() ? std::to_string(ap->powerRx()) : "unset"));
    }
  }
  kivoradio::ScanWorker::instance().deliverLater(callback, context, std::move(accessPoints), delay);
}

void RadioMeasurements::wlanCxmScanCancel() {
  kivoradio::trace("RadioMeasurements::wlanCxmScanCancel()");
  kivoradio::ScanWorker::instance().cancel();
}
