// WLAN scans through NetworkManager: RequestScan on every WLAN device, the
// scan is over when the device's LastScan changes, and the access points
// seen in it are read in one GetManagedObjects call. Lives on the
// library's thread. Internal to the library.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ScanSlot.h"

namespace kivoradio {

class NetworkManagerWlan {
 public:
  static constexpr const char* kService = "org.freedesktop.NetworkManager";

  // madeUp is called, with the scan it could not serve, when NetworkManager
  // turns out to report made-up access points (it runs on iwd).
  explicit NetworkManagerWlan(std::function<void(ScanSlot::Id)> madeUp)
      : m_madeUp(std::move(madeUp)) {}

  void appeared(GDBusConnection* connection);
  void vanished();
  // Scans and delivers to ScanSlot, replacing a scan still running.
  void scan(ScanSlot::Id id);

 private:
  struct Device {
    std::string path;
    std::int64_t lastScan;  // milliseconds, CLOCK_BOOTTIME; -1 never
    bool done = false;
  };
  struct Scan {
    ScanSlot::Id id;
    std::vector<Device> devices;
  };

  bool current(ScanSlot::Id id) const { return m_scan && m_scan->id == id; }
  // NetworkManager's objects, then handed to then (null when they could
  // not be read), unless the scan has been replaced meanwhile.
  void readObjects(ScanSlot::Id id, void (NetworkManagerWlan::*then)(ScanSlot::Id, GVariant*));
  // With no objects read, or no WLAN device among them, the scan is over.
  void requestScans(ScanSlot::Id id, GVariant* objects);
  void onPropertiesChanged(const char* path, GVariant* parameters);
  void deviceDone(ScanSlot::Id id, const std::string& path);
  void deliver(ScanSlot::Id id, GVariant* objects);

  std::function<void(ScanSlot::Id)> m_madeUp;
  GDBusConnection* m_connection = nullptr;  // held by BusRadios
  guint m_subscription = 0;
  std::optional<Scan> m_scan;
};

}  // namespace kivoradio
