// Radio measurement library: the modem's cell measurements and WLAN scans.
//
// The data comes from one of two sources, looked at on each call:
// - replay: when KIVO_RADIO_REPLAY names a file holding one "measurements"
//   document (the data library's text form). The file is read afresh on
//   every call, so rewriting it changes what the radios hear.
// - the device's radios, through the services that own them on the system
//   bus: NetworkManager (or, without it, wpa_supplicant) for WLAN scans and
//   ModemManager for cells, followed as they come and go.
//
// When KIVORADIOMEASUREMENTS_TRACEFILE names a file, the library appends its
// own trace lines there.
#pragma once

#include <stdexcept>

#include "KivoData.h"

// What wlanCxmScan throws when it cannot start a scan.
class RadioMeasurementsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RadioMeasurements {
 public:
  // Receives one KivoElementWLAN per access point heard (possibly none).
  using WlanScanCallback = void (*)(void* context, KivoMeasurements results);

  // Non-zero when getMobileMeasurements can deliver a serving GSM or WCDMA
  // cell read no more than cellDchAge seconds ago (0: any age; replayed
  // data has no age). Never waits for the modem: it answers from what was
  // last read, and has the cells read again for the next call.
  static int mobileMeasurementsValid(unsigned int cellDchAge);

  // Replaces the content of list by the cell elements heard, the serving GSM
  // or WCDMA cell first. Non-zero on success; on failure list is untouched.
  // techMask does not narrow the result: the caller picks what it needs.
  static int getMobileMeasurements(KivoMeasurements& list, unsigned int techMask);

  // Starts a WLAN scan and returns at once. The results reach callback on the
  // library's own thread, never on the caller's: from the replay file after
  // KIVO_RADIO_SCAN_DELAY_MS milliseconds (default 100), from the bus when
  // the scan is over. A new scan replaces one whose results are still
  // pending. Throws RadioMeasurementsError when there is no scan backend
  // ("no WLAN scan backend") or the replay file cannot be read.
  static void wlanCxmScan(WlanScanCallback callback, void* context);

  // Drops the pending results of a scan: once this returns, no callback
  // starts for it. A callback already running is not waited for, so this may
  // be called from anywhere, the callback included.
  static void wlanCxmScanCancel();
};

class RadioInformationController {
 public:
  // When set, scans trace the signal level of every access point delivered.
  static bool m_signalLoggingEnabled;
};
