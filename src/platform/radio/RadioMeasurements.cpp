/*
 * Implements the public calls by handing them to the current backend and the scan slot. Cell
 * queries go straight to the backend. A scan first registers its receiver with the slot, then asks
 * the backend to start, so results can only reach the callback through the slot's id check.
 */
#include "RadioMeasurements.h"

#include <string>

#include "RadioBackend.h"
#include "ScanSlot.h"

bool RadioInformationController::m_signalLoggingEnabled = false;

int RadioMeasurements::mobileMeasurementsValid(unsigned int cellDchAge) {
  KivoMeasurements cells;
  // Fills a local list that is thrown away, so only the backend's success counts.
  return kivoradio::currentBackend().cellMeasurements(cells, cellDchAge) ? 1 : 0;
}

int RadioMeasurements::getMobileMeasurements(KivoMeasurements& list, unsigned int techMask) {
  // Age 0 accepts cells of any age. list changes only when the backend succeeds.
  bool ok = kivoradio::currentBackend().cellMeasurements(list, 0);
  kivoradio::trace("RadioMeasurements::getMobileMeasurements() mask " + std::to_string(techMask) +
                   (ok ? ": " + std::to_string(list.count()) + " cells" : ": no serving cell"));
  return ok ? 1 : 0;
}

void RadioMeasurements::wlanCxmScan(WlanScanCallback callback, void* context) {
  if (callback == nullptr) throw RadioMeasurementsError("no WLAN scan callback");
  kivoradio::ScanSlot& slot = kivoradio::ScanSlot::instance();
  // Registered before startScan, so results delivered at once still find their receiver. A failed
  // start cancels it, and the error is then rethrown.
  kivoradio::ScanSlot::Id id = slot.begin(callback, context);
  try {
    kivoradio::currentBackend().startScan(id);
  } catch (const RadioMeasurementsError& error) {
    slot.cancel();
    kivoradio::trace(std::string("RadioMeasurements::wlanCxmScan() failed: ") + error.what());
    throw;
  }
}

void RadioMeasurements::wlanCxmScanCancel() {
  kivoradio::trace("RadioMeasurements::wlanCxmScanCancel()");
  kivoradio::ScanSlot::instance().cancel();
}
