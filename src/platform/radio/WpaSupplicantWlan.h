// WLAN scans through wpa_supplicant, for systems without NetworkManager: a
// passive Scan on every interface, ScanDone ends it, and the BSSs seen
// during it are read. Lives on the library's thread. Internal to the
// library.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KivoData.h"
#include "ScanSlot.h"

namespace kivoradio {

class WpaSupplicantWlan {
 public:
  static constexpr const char* kService = "fi.w1.wpa_supplicant1";

  void appeared(GDBusConnection* connection);
  void vanished();
  // Scans and delivers to ScanSlot, replacing a scan still running.
  void scan(ScanSlot::Id id);

 private:
  struct Interface {
    std::string path;
    bool done = false;
  };
  struct Scan {
    ScanSlot::Id id;
    std::int64_t started;  // milliseconds, CLOCK_BOOTTIME
    std::vector<Interface> interfaces;
    std::size_t reading = 0;  // BSS answers still to come
    KivoMeasurements heard;
  };

  bool current(ScanSlot::Id id) const { return m_scan && m_scan->id == id; }
  void requestScans(ScanSlot::Id id, GVariant* interfaces);
  void onScanDone(const char* path, GVariant* parameters);
  void interfaceDone(ScanSlot::Id id, const std::string& path);
  void readAccessPoints(ScanSlot::Id id);
  void readBss(ScanSlot::Id id, const std::string& path);
  void readingDone(ScanSlot::Id id);

  GDBusConnection* m_connection = nullptr;  // held by BusRadios
  guint m_subscription = 0;
  std::optional<Scan> m_scan;
};

}  // namespace kivoradio
