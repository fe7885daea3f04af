/*
 * Runs one WLAN scan through wpa_supplicant over D-Bus: it reads the Interfaces property, asks
 * each interface for a passive Scan, waits until every interface has sent ScanDone or refused,
 * then reads each interface's BSS list and each BSS's properties, and hands the merged access
 * points to ScanSlot. All of a scan's state lives in m_scan, tagged with the scan's id. Every
 * asynchronous answer first checks current(id), so answers for a scan that was replaced, dropped
 * by vanished() or given up by the guard timer do nothing. m_scan->reading counts the property
 * answers still due, and the last one delivers.
 */
#include "WpaSupplicantWlan.h"

#include <chrono>
#include <set>

#include "BusCall.h"
#include "BusObjects.h"
#include "RadioBackend.h"
#include "RadioConversions.h"
#include "RadioThread.h"

namespace kivoradio {
namespace {

constexpr const char* kRoot = "/fi/w1/wpa_supplicant1";
constexpr const char* kInterface = "fi.w1.wpa_supplicant1.Interface";
constexpr const char* kBss = "fi.w1.wpa_supplicant1.BSS";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// A scan whose ScanDone never comes is given up after this; the daemon has
// stopped waiting long before.
constexpr std::chrono::seconds kScanGuard{30};

// The object paths in a Properties.Get answer, (v) holding ao.
std::vector<std::string> pathsIn(GVariant* reply) {
  std::vector<std::string> paths;
  if (reply == nullptr) return paths;
  // The reply is (v): child 0 is the box, unwrapped here; any inner type other than ao yields no
  // paths.
  Variant boxed(g_variant_get_child_value(reply, 0));
  Variant value(g_variant_get_variant(boxed.get()));
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) return paths;
  gsize count = 0;
  // g_variant_get_objv borrows the strings from value, so only the array itself is freed.
  kivo::CHandle<const gchar*, g_free> list(g_variant_get_objv(value.get(), &count));
  for (gsize i = 0; i < count; ++i) paths.emplace_back(list.get()[i]);
  return paths;
}

}  // namespace

void WpaSupplicantWlan::appeared(GDBusConnection* connection) {
  m_connection = connection;
  // One subscription serves every later connection; a repeated appeared() only swaps the
  // connection.
  if (m_subscription != 0) return;
  m_subscription =
      subscribe(connection, kService, kInterface, "ScanDone", nullptr,
                [this](const char* path, GVariant* parameters) { onScanDone(path, parameters); });
}

void WpaSupplicantWlan::vanished() {
  if (m_scan) trace("WpaSupplicantWlan: wpa_supplicant left during a scan");
  m_scan.reset();
}

void WpaSupplicantWlan::scan(ScanSlot::Id id) {
  // Assigning replaces a running scan, whose pending answers then fail current(id).
  m_scan = Scan{id, bootMillis(), {}, 0, {}};
  callAsync(m_connection, kService, kRoot, kProperties, "Get",
            g_variant_new("(ss)", kService, "Interfaces"), G_VARIANT_TYPE("(v)"),
            [this, id](GVariant* reply, const GError* error) {
              if (!current(id)) return;
              if (reply == nullptr) {
                trace(std::string("WpaSupplicantWlan: no interfaces: ") + error->message);
              }
              // A null reply leaves the interface list empty, so the scan ends at once with empty
              // results.
              requestScans(id, reply);
            });
  // If the scan is still current after kScanGuard, it is dropped and nothing is delivered for it.
  RadioThread::instance().postLater(kScanGuard, [this, id] {
    if (!current(id)) return;
    trace("WpaSupplicantWlan: the scan did not complete");
    m_scan.reset();
  });
}

void WpaSupplicantWlan::requestScans(ScanSlot::Id id, GVariant* reply) {
  for (std::string& path : pathsIn(reply)) m_scan->interfaces.push_back({std::move(path)});
  if (m_scan->interfaces.empty()) {
    trace("WpaSupplicantWlan: no WLAN interface");
    m_scan.reset();
    ScanSlot::instance().deliver(id, KivoMeasurements());
    return;
  }
  for (const Interface& interface : m_scan->interfaces) {
    std::string path = interface.path;
    callAsync(m_connection, kService, path.c_str(), kInterface, "Scan",
              g_variant_new_parsed("({'Type': <'passive'>},)"), nullptr,
              [this, id, path](GVariant* reply, const GError* error) {
                // On success the interface waits for its ScanDone signal; a refusal counts as
                // done, so one refusing interface does not hold up the rest.
                if (reply != nullptr || !current(id)) return;
                trace("WpaSupplicantWlan: Scan on " + path + " refused: " + error->message);
                interfaceDone(id, path);
              });
  }
}

void WpaSupplicantWlan::onScanDone(const char* path, GVariant* parameters) {
  // ScanDone signals arrive for any interface, including outside a scan.
  if (!m_scan) return;
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
    gboolean success = FALSE;
    g_variant_get(parameters, "(b)", &success);
    if (!success) trace(std::string("WpaSupplicantWlan: scan on ") + path + " failed");
  }
  // A failed scan still counts as done, and whatever BSSs the interface already lists are read.
  interfaceDone(m_scan->id, path);
}

void WpaSupplicantWlan::interfaceDone(ScanSlot::Id id, const std::string& path) {
  bool all = true;
  bool known = false;
  for (Interface& interface : m_scan->interfaces) {
    // A repeated ScanDone, or one from an interface not listed, leaves known false. Example: with
    // A and B, ScanDone A gives all false; ScanDone B gives all true and reading starts; a second
    // B does nothing.
    if (interface.path == path && !interface.done) interface.done = known = true;
    all = all && interface.done;
  }
  if (known && all) readAccessPoints(id);
}

void WpaSupplicantWlan::readAccessPoints(ScanSlot::Id id) {
  // One count per interface's BSSs answer; each answer adds its BSS count before counting itself
  // down. Example: 2 interfaces, the first lists 3 BSSs: 2+3-1 = 4 still due.
  m_scan->reading = m_scan->interfaces.size();
  for (const Interface& interface : m_scan->interfaces) {
    callAsync(m_connection, kService, interface.path.c_str(), kProperties, "Get",
              g_variant_new("(ss)", kInterface, "BSSs"), G_VARIANT_TYPE("(v)"),
              [this, id](GVariant* reply, const GError*) {
                if (!current(id)) return;
                std::vector<std::string> bsss = pathsIn(reply);
                m_scan->reading += bsss.size();
                for (const std::string& bss : bsss) readBss(id, bss);
                readingDone(id);
              });
  }
}

void WpaSupplicantWlan::readBss(ScanSlot::Id id, const std::string& path) {
  callAsync(m_connection, kService, path.c_str(), kProperties, "GetAll", g_variant_new("(s)", kBss),
            G_VARIANT_TYPE("(a{sv})"), [this, id](GVariant* reply, const GError*) {
              if (!current(id)) return;
              if (reply != nullptr) {
                Variant properties(g_variant_get_child_value(reply, 0));
                // Seen since the scan started, give or take the slack.
                std::int64_t window = (bootMillis() - m_scan->started + 999) / 1000;
                std::optional<KivoElementWLAN> ap = accessPointFromWpaSupplicant(
                    properties.get(), epochSeconds(), window + kScanSlackSeconds);
                if (ap) m_scan->heard.append(std::make_unique<KivoElementWLAN>(std::move(*ap)));
              }
              readingDone(id);
            });
}

void WpaSupplicantWlan::readingDone(ScanSlot::Id id) {
  if (--m_scan->reading != 0) return;
  // One access point heard on two interfaces counts once.
  KivoMeasurements heard;
  std::set<std::string> macs;
  for (std::size_t i = 0; i < m_scan->heard.count(); ++i) {
    const auto* ap = static_cast<const KivoElementWLAN*>(m_scan->heard.element(i));
    // The first copy of a MAC is kept; later copies are dropped.
    if (macs.insert(ap->mac().toString()).second) heard.append(ap->clone());
  }
  // Cleared before delivery, so any late answer for this id fails current(id).
  m_scan.reset();
  trace("WpaSupplicantWlan: " + std::to_string(heard.count()) + " access points");
  ScanSlot::instance().deliver(id, std::move(heard));
}

}  // namespace kivoradio
