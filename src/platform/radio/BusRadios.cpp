#include "BusRadios.h"

#include <chrono>
#include <thread>

#include "RadioMeasurements.h"
#include "RadioThread.h"

namespace kivoradio {
namespace {

const char* const kNames[] = {NetworkManagerWlan::kService, WpaSupplicantWlan::kService,
                              ModemManagerCells::kService};

struct Watch {
  class BusRadios* radios;
  int service;
};

}  // namespace

BusRadios& BusRadios::instance() {
  // Never destroyed: its asynchronous calls may still answer while the
  // process exits.
  static auto* radios = new BusRadios;
  return *radios;
}

BusRadios::BusRadios() {
  RadioThread::instance().post([this] { connect(); });
}

void BusRadios::connect() {
  kivo::CHandle<GError, g_error_free> error;
  kivo::CHandle<gchar, g_free> address(
      g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, kivo::outParam(error)));
  if (!address) {
    trace(std::string("BusRadios: no system bus: ") + error->message);
    connected(nullptr);
    return;
  }
  // A connection of its own: the shared one would end the process when the
  // bus goes away, which is the daemon's decision, not this library's.
  // Made synchronously, here on the library's thread: a local socket
  // answers at once, and the asynchronous way would take a thread of
  // GLib's pool for it.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, kivo::outParam(error));
  if (connection == nullptr) {
    trace(std::string("BusRadios: cannot reach the system bus: ") + error->message);
  }
  connected(connection);
}

void BusRadios::connected(GDBusConnection* connection) {
  m_connection.reset(connection);
  if (connection == nullptr) {
    m_unknownServices = 0;
    choose();
    return;
  }
  for (int service = 0; service < kServices; ++service) {
    g_bus_watch_name_on_connection(
        connection, kNames[service], G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          auto* watch = static_cast<Watch*>(data);
          watch->radios->watched(static_cast<Service>(watch->service), true);
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* watch = static_cast<Watch*>(data);
          watch->radios->watched(static_cast<Service>(watch->service), false);
        },
        new Watch{this, service}, [](gpointer data) { delete static_cast<Watch*>(data); });
  }
}

void BusRadios::watched(Service service, bool present) {
  // The first report of each name ends the looking; later ones are changes.
  if (!m_reported[service]) {
    m_reported[service] = true;
    --m_unknownServices;
  } else if (present == m_present[service]) {
    return;
  }
  m_present[service] = present;
  trace(std::string("BusRadios: ") + kNames[service] + (present ? " is there" : " is gone"));
  switch (service) {
    case kNetworkManager:
      // A restarted NetworkManager may run on another WLAN daemon.
      m_networkManagerOnIwd = false;
      present ? m_networkManager.appeared(m_connection.get()) : m_networkManager.vanished();
      break;
    case kWpaSupplicant:
      present ? m_wpaSupplicant.appeared(m_connection.get()) : m_wpaSupplicant.vanished();
      break;
    case kModemManager:
      present ? m_modemManager.appeared(m_connection.get()) : m_modemManager.vanished();
      break;
    case kServices: break;
  }
  choose();
}

void BusRadios::choose() {
  Wlan wlan = Wlan::kUnknown;
  if (m_present[kNetworkManager] && !m_networkManagerOnIwd) {
    wlan = Wlan::kNetworkManager;
  } else if (m_present[kWpaSupplicant]) {
    wlan = Wlan::kWpaSupplicant;
  } else if (m_unknownServices == 0) {
    wlan = Wlan::kNone;
  }
  m_wlan = wlan;
  if (wlan == Wlan::kUnknown) return;
  std::vector<ScanSlot::Id> waiting;
  waiting.swap(m_waitingScans);
  for (ScanSlot::Id id : waiting) scan(id);
}

void BusRadios::scan(ScanSlot::Id id) {
  switch (m_wlan.load()) {
    case Wlan::kUnknown: m_waitingScans.push_back(id); break;
    case Wlan::kNone:
      // Asked before the bus was known: nothing heard, at once, rather
      // than a wait for the daemon's time-out.
      trace("BusRadios: no WLAN scan backend");
      ScanSlot::instance().deliver(id, KivoMeasurements());
      break;
    case Wlan::kNetworkManager:
      trace("BusRadios: scanning with NetworkManager");
      m_networkManager.scan(id);
      break;
    case Wlan::kWpaSupplicant:
      trace("BusRadios: scanning with wpa_supplicant");
      m_wpaSupplicant.scan(id);
      break;
  }
}

void BusRadios::madeUpAccessPoints(ScanSlot::Id id) {
  m_networkManagerOnIwd = true;
  choose();
  scan(id);
}

bool BusRadios::cellMeasurements(KivoMeasurements& cells, unsigned int maxAgeSeconds) {
  RadioThread::instance().post([this] { m_modemManager.refresh(); });
  return m_modemManager.cells(cells, maxAgeSeconds);
}

void BusRadios::startScan(ScanSlot::Id id) {
  if (m_wlan == Wlan::kNone) throw RadioMeasurementsError("no WLAN scan backend");
  RadioThread::instance().post([this, id] { scan(id); });
}

bool BusRadios::waitUntilKnown(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (m_wlan == Wlan::kUnknown) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kivoradio
