// Radio measurement library: the modem's cell measurements and WLAN scans.
//
// The data comes from a backend chosen on each call:
// - replay: when KIVO_RADIO_REPLAY names a file holding one "measurements"
//   document (the data library's text form). The file is read afresh on
//   every call, so rewriting it changes what the radios hear.
// - none: no cell data, and a scan cannot be started.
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
  // cell. cellDchAge is accepted for the modem's sake; replayed data has no
  // age.
  static int mobileMeasurementsValid(unsigned int cellDchAge);

  // Replaces the content of list by the cell elements heard, the serving GSM
  // or WCDMA cell first. Non-zero on success; on failure list is untouched.
  // techMask does not narrow the result: the caller picks what it needs.
  static int getMobileMeasurements(KivoMeasurements& list, unsigned int techMask);

  // Starts a WLAN scan and returns at once. The results reach callback on the
  // library's own worker thread, never on the caller's, after
  // KIVO_RADIO_SCAN_DELAY_MS milliseconds (default 100). A new scan replaces
  // one whose results are still pending. Throws RadioMeasurementsError when
  // there is no scan backend ("no WLAN scan backend") or the replay file
  // cannot be read.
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
