// The device's own radios, through the services that own them on the
// system bus: NetworkManager for WLAN scans, or wpa_supplicant where there
// is no NetworkManager, and ModemManager for cells. The choice follows the
// services as they appear on and leave the bus. Created by the first call
// that needs it (after the daemon has forked, never before), it then lives
// as long as the process; its D-Bus work runs on the library's thread.
// Internal to the library.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <vector>

#include "ModemManagerCells.h"
#include "NetworkManagerWlan.h"
#include "RadioBackend.h"
#include "WpaSupplicantWlan.h"
#include "base/CHandle.h"

namespace kivoradio {

class BusRadios : public RadioBackend {
 public:
  static BusRadios& instance();

  // The cells last read, at once; each call also has them read again, so
  // that the next call finds them fresh.
  bool cellMeasurements(KivoMeasurements& cells, unsigned int maxAgeSeconds) override;
  // Throws "no WLAN scan backend" when the bus is known to offer none. A
  // scan started while the bus is still being looked at waits for that.
  void startScan(ScanSlot::Id id) override;

  // Until the services on the bus are known, startScan cannot tell whether
  // it has a backend. Waits up to timeoutMs for that, for tests.
  bool waitUntilKnown(int timeoutMs);

 private:
  enum class Wlan { kUnknown, kNone, kNetworkManager, kWpaSupplicant };
  enum Service { kNetworkManager, kWpaSupplicant, kModemManager, kServices };

  BusRadios();
  // The rest on the library's thread.
  void connect();
  void connected(GDBusConnection* connection);
  void watched(Service service, bool present);
  void choose();
  void scan(ScanSlot::Id id);
  void madeUpAccessPoints(ScanSlot::Id id);

  std::atomic<Wlan> m_wlan{Wlan::kUnknown};

  kivo::CHandle<GDBusConnection, g_object_unref> m_connection;
  int m_unknownServices = kServices;
  bool m_reported[kServices] = {};
  bool m_present[kServices] = {};
  bool m_networkManagerOnIwd = false;
  std::vector<ScanSlot::Id> m_waitingScans;
  NetworkManagerWlan m_networkManager{[this](ScanSlot::Id id) { madeUpAccessPoints(id); }};
  WpaSupplicantWlan m_wpaSupplicant;
  ModemManagerCells m_modemManager;
};

}  // namespace kivoradio
