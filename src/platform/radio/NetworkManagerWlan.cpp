/*
 * Runs WLAN scans through NetworkManager in three asynchronous steps on the library's thread. scan
 * first reads all objects to record each WLAN device's LastScan, requestScans asks each device to
 * scan, and PropertiesChanged signals or refused requests mark devices done; when all are done,
 * the objects are read again and deliver turns the access points seen in this scan into elements
 * for ScanSlot. m_scan is the only scan state; each callback checks current(id) and drops stale
 * results, so a new scan simply replaces an old one. A 30-second timer drops a scan that never
 * completes, without delivering.
 */
#include "NetworkManagerWlan.h"

#include <chrono>
#include <set>

#include "BusCall.h"
#include "BusObjects.h"
#include "RadioBackend.h"
#include "RadioConversions.h"
#include "RadioThread.h"

namespace kivoradio {
namespace {

constexpr const char* kRoot = "/org/freedesktop";
constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kAccessPoint = "org.freedesktop.NetworkManager.AccessPoint";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";

// A scan whose LastScan never changes is given up after this; the daemon
// has stopped waiting long before.
constexpr std::chrono::seconds kScanGuard{30};

// -1 when the property is missing, the value Device::lastScan uses for never.
std::int64_t lastScanOf(GVariant* device) {
  Variant value = property(device, "LastScan", G_VARIANT_TYPE_INT64);
  return value ? g_variant_get_int64(value.get()) : -1;
}

}  // namespace

void NetworkManagerWlan::appeared(GDBusConnection* connection) {
  m_connection = connection;
  // The subscription is made once; the connection it is on lives as long as BusRadios holds it.
  if (m_subscription != 0) return;
  m_subscription = subscribe(
      connection, kService, "org.freedesktop.DBus.Properties", "PropertiesChanged", kWireless,
      [this](const char* path, GVariant* parameters) { onPropertiesChanged(path, parameters); });
}

void NetworkManagerWlan::vanished() {
  // A scan in flight never ends now; the daemon's time-out takes it.
  if (m_scan) trace("NetworkManagerWlan: NetworkManager left during a scan");
  // Resetting m_scan makes every pending callback and the guard timer for it find current(id)
  // false.
  m_scan.reset();
}

void NetworkManagerWlan::scan(ScanSlot::Id id) {
  // Replaces any running scan; the old scan's callbacks are then dropped by current(id).
  m_scan = Scan{id, {}};
  // The devices' LastScan is read before RequestScan so that a later change can be told from the
  // value already there.
  readObjects(id, &NetworkManagerWlan::requestScans);
  // If this scan is still current after kScanGuard it is dropped silently; if a newer scan
  // replaced it, the timer does nothing.
  RadioThread::instance().postLater(kScanGuard, [this, id] {
    if (!current(id)) return;
    trace("NetworkManagerWlan: the scan did not complete");
    m_scan.reset();
  });
}

void NetworkManagerWlan::requestScans(ScanSlot::Id id, GVariant* objects) {
  for (const auto& [path, device] : objectsWith(objects, kWireless)) {
    m_scan->devices.push_back({path, lastScanOf(device.get())});
  }
  // This also covers a failed read, since the header expects no devices from null objects; the
  // scan is delivered empty at once.
  if (m_scan->devices.empty()) {
    trace("NetworkManagerWlan: no WLAN device");
    m_scan.reset();
    ScanSlot::instance().deliver(id, KivoMeasurements());
    return;
  }
  for (const Device& device : m_scan->devices) {
    // Copied because the callback runs after this loop, when m_scan may have been replaced.
    std::string path = device.path;
    callAsync(m_connection, kService, path.c_str(), kWireless, "RequestScan",
              g_variant_new_parsed("(@a{sv} {},)"), nullptr,
              [this, id, path](GVariant* reply, const GError* error) {
                // Success does nothing here: completion is seen through LastScan changing in
                // onPropertiesChanged.
                if (reply != nullptr || !current(id)) return;
                // Refused (too soon after the last scan, device unavailable):
                // what the last scan saw is still fresh.
                trace("NetworkManagerWlan: RequestScan on " + path + " refused: " + error->message);
                deviceDone(id, path);
              });
  }
}

void NetworkManagerWlan::onPropertiesChanged(const char* path, GVariant* parameters) {
  // The signal's parameters are interface name, changed properties and invalidated names; only the
  // changed dictionary is looked at.
  if (!m_scan || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  Variant changed(g_variant_get_child_value(parameters, 1));
  Variant lastScan = property(changed.get(), "LastScan", G_VARIANT_TYPE_INT64);
  if (!lastScan) return;
  for (const Device& device : m_scan->devices) {
    // A device counts as done only when LastScan differs from the value recorded before the
    // request, so a repeated old value does not end the scan.
    if (device.path == path && g_variant_get_int64(lastScan.get()) != device.lastScan) {
      deviceDone(m_scan->id, device.path);
      return;
    }
  }
}

void NetworkManagerWlan::deviceDone(ScanSlot::Id id, const std::string& path) {
  bool all = true;
  // Marks the matching device and checks all others in one pass; only when every device is done
  // are the objects read a second time.
  for (Device& device : m_scan->devices) {
    if (device.path == path) device.done = true;
    all = all && device.done;
  }
  if (!all) return;
  readObjects(id, &NetworkManagerWlan::deliver);
}

void NetworkManagerWlan::readObjects(ScanSlot::Id id,
                                     void (NetworkManagerWlan::*then)(ScanSlot::Id, GVariant*)) {
  callAsync(
      m_connection, kService, kRoot, kObjectManager, "GetManagedObjects", nullptr,
      G_VARIANT_TYPE("(a{oa{sa{sv}}})"), [this, id, then](GVariant* reply, const GError* error) {
        // Replies for a replaced or dropped scan are discarded before then runs.
        if (!current(id)) return;
        if (reply == nullptr) {
          trace(std::string("NetworkManagerWlan: GetManagedObjects failed: ") + error->message);
        }
        (this->*then)(id, reply);
      });
}

void NetworkManagerWlan::deliver(ScanSlot::Id id, GVariant* objects) {
  // Cleared first, so signals arriving during delivery no longer match a scan.
  m_scan.reset();
  std::map<std::string, Variant> devices = objectsWith(objects, kWireless);
  std::map<std::string, Variant> accessPoints = objectsWith(objects, kAccessPoint);

  // Made up only when at least one access point exists and every one of them matches
  // isMadeUpAccessPoint.
  bool madeUp = !accessPoints.empty();
  for (const auto& [path, ap] : accessPoints) madeUp = madeUp && isMadeUpAccessPoint(ap.get());
  if (madeUp) {
    trace("NetworkManagerWlan: access points are made up (NetworkManager on iwd)");
    // Hands this same id back to BusRadios, which marks NetworkManager as unusable and scans again
    // with another backend.
    m_madeUp(id);
    return;
  }

  const std::int64_t bootNow = bootMillis();
  const std::int64_t epochNow = epochSeconds();
  KivoMeasurements heard;
  std::set<std::string> macs;
  for (const auto& [path, device] : devices) {
    std::int64_t lastScan = lastScanOf(device.get());
    // Without LastScan the boot time now is used, so only access points seen within
    // kScanSlackSeconds of now pass seenInScan.
    if (lastScan < 0) lastScan = bootNow;
    Variant list = property(device.get(), "AccessPoints", G_VARIANT_TYPE_OBJECT_PATH_ARRAY);
    if (!list) continue;
    gsize count = 0;
    // The array is freed with g_free; the strings in it are borrowed from list.
    kivo::CHandle<const gchar*, g_free> paths(g_variant_get_objv(list.get(), &count));
    for (gsize i = 0; i < count; ++i) {
      auto found = accessPoints.find(paths.get()[i]);
      if (found == accessPoints.end()) continue;
      Variant lastSeen = property(found->second.get(), "LastSeen", G_VARIANT_TYPE_INT32);
      // Drops access points remembered from earlier scans.
      if (!lastSeen || !seenInScan(g_variant_get_int32(lastSeen.get()), lastScan)) continue;
      std::optional<KivoElementWLAN> ap =
          accessPointFromNetworkManager(found->second.get(), bootNow / 1000, epochNow);
      // The same MAC heard by two devices is kept once, from the device whose path sorts first.
      if (ap && macs.insert(ap->mac().toString()).second) {
        heard.append(std::make_unique<KivoElementWLAN>(std::move(*ap)));
      }
    }
  }
  trace("NetworkManagerWlan: " + std::to_string(heard.count()) + " access points");
  ScanSlot::instance().deliver(id, std::move(heard));
}

}  // namespace kivoradio
