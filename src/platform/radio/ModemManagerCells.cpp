/*
 * Keeps the cells ModemManager last reported for its first modem, read again on request and
 * whenever ModemManager signals a change. A read is a chain of asynchronous calls on the library's
 * thread: GetManagedObjects to find the modem, then GetCellInfo, then GetLocation if GetCellInfo
 * fails. Every branch of the chain ends in keep, which stores the result under the mutex, releases
 * the reading flag and starts one more read if one was asked for meanwhile. cells is the only path
 * from other threads and touches only the mutex-guarded pair of cells and read time.
 */
#include "ModemManagerCells.h"

#include "BusCall.h"
#include "BusObjects.h"
#include "RadioBackend.h"
#include "RadioConversions.h"

namespace kivoradio {
namespace {

constexpr const char* kRoot = "/org/freedesktop/ModemManager1";
constexpr const char* kModem = "org.freedesktop.ModemManager1.Modem";
constexpr const char* kLocation = "org.freedesktop.ModemManager1.Modem.Location";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr std::uint32_t kLocation3gpp = 1;  // MM_MODEM_LOCATION_SOURCE_3GPP_LAC_CI

}  // namespace

// The connection is owned by BusRadios; only the pointer is kept here.
void ModemManagerCells::appeared(GDBusConnection* connection) {
  m_connection = connection;
  m_present = true;
  // Signal subscriptions are made once and kept across ModemManager leaving and returning, so a
  // second arrival does not double them.
  if (!m_subscribed) {
    m_subscribed = true;
    // Every signal, whatever it carries, only triggers a full read.
    auto reread = [this](const char*, GVariant*) { refresh(); };
    subscribe(connection, kService, kObjectManager, "InterfacesAdded", nullptr, reread);
    subscribe(connection, kService, kObjectManager, "InterfacesRemoved", nullptr, reread);
    // Access technology, state and signal changes: the cell may have changed too.
    subscribe(connection, kService, "org.freedesktop.DBus.Properties", "PropertiesChanged", kModem,
              reread);
  }
  refresh();
}

// Empties the kept cells at once, so cells reports nothing known after ModemManager leaves.
void ModemManagerCells::vanished() {
  m_present = false;
  keep(KivoMeasurements());
}

void ModemManagerCells::refresh() {
  if (!m_present) return;
  // Reads are coalesced: a request during a read sets m_readAgain, and keep starts exactly one
  // more read when the current one ends. Three requests during one read thus cause one further
  // read, not three.
  if (m_reading) {
    m_readAgain = true;
    return;
  }
  m_reading = true;
  callAsync(
      m_connection, kService, kRoot, kObjectManager, "GetManagedObjects", nullptr,
      G_VARIANT_TYPE("(a{oa{sa{sv}}})"), [this](GVariant* reply, const GError* error) {
        // A failed call is only traced here; its null reply is still handed to objectsWith below.
        if (reply == nullptr) {
          trace(std::string("ModemManagerCells: GetManagedObjects failed: ") + error->message);
        }
        std::map<std::string, Variant> modems = objectsWith(reply, kModem);
        // With no modem the chain ends here, storing an empty list and releasing m_reading through
        // keep.
        if (modems.empty()) {
          keep(KivoMeasurements());
          return;
        }
        // The first modem by path: a handset has one.
        const auto& [path, modem] = *modems.begin();
        Variant access = property(modem.get(), "AccessTechnologies", G_VARIANT_TYPE_UINT32);
        // A missing AccessTechnologies property gives 0, with which cellsFromLocation makes no
        // cell element.
        readCellInfo(path, access ? g_variant_get_uint32(access.get()) : 0);
      });
}

void ModemManagerCells::readCellInfo(const std::string& modem, std::uint32_t accessTechnologies) {
  callAsync(m_connection, kService, modem.c_str(), kModem, "GetCellInfo", nullptr,
            G_VARIANT_TYPE("(aa{sv})"),
            [this, modem, accessTechnologies](GVariant* reply, const GError* error) {
              if (reply == nullptr) {
                // Most modems cannot list their cells; their location names
                // the serving one.
                trace("ModemManagerCells: GetCellInfo failed (" + std::string(error->message) +
                      "), reading the 3GPP location");
                // modem and accessTechnologies are captured by value because this runs after
                // readCellInfo has returned.
                readLocation(modem, accessTechnologies);
                return;
              }
              // The reply is a tuple; child 0 is the aa{sv} list of cell dictionaries.
              Variant info(g_variant_get_child_value(reply, 0));
              keep(cellsFromCellInfo(info.get(), static_cast<std::uint32_t>(epochSeconds())));
            });
}

void ModemManagerCells::readLocation(const std::string& modem, std::uint32_t accessTechnologies) {
  callAsync(
      m_connection, kService, modem.c_str(), kLocation, "GetLocation", nullptr,
      G_VARIANT_TYPE("(a{uv})"), [this, accessTechnologies](GVariant* reply, const GError* error) {
        KivoMeasurements cells;
        if (reply == nullptr) {
          trace(std::string("ModemManagerCells: GetLocation failed: ") + error->message);
        } else {
          Variant sources(g_variant_get_child_value(reply, 0));
          GVariantIter iter;
          g_variant_iter_init(&iter, sources.get());
          guint32 source = 0;
          GVariant* value = nullptr;
          // Each pass hands over a new reference to value; held releases it at the end of the
          // pass. If several 3GPP entries came, the last one would win.
          while (g_variant_iter_next(&iter, "{uv}", &source, &value)) {
            Variant held(value);
            if (source == kLocation3gpp && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
              cells = cellsFromLocation(g_variant_get_string(value, nullptr), accessTechnologies,
                                        static_cast<std::uint32_t>(epochSeconds()));
            }
          }
          if (cells.count() == 0) trace("ModemManagerCells: no 3GPP location");
        }
        keep(std::move(cells));
      });
}

void ModemManagerCells::keep(KivoMeasurements cells) {
  {
    std::lock_guard lock(m_mutex);
    m_cells = std::move(cells);
    m_readAt = epochSeconds();
  }
  m_reading = false;
  if (m_readAgain) {
    m_readAgain = false;
    refresh();
  }
}

bool ModemManagerCells::cells(KivoMeasurements& out, unsigned int maxAgeSeconds) {
  std::lock_guard lock(m_mutex);
  // Nothing kept, or a first element that is not GSM or WCDMA (say a lone TD-SCDMA cell), counts
  // as no serving cell known.
  if (m_cells.count() == 0) return false;
  unsigned int first = m_cells.element(0)->elementId();
  if (first != KIVO_ELEMENT_GSM && first != KIVO_ELEMENT_WCDMA) return false;
  // Example: maxAgeSeconds 10, read at second 1000, now 1011: 11 > 10, so false. With 0 the age
  // check is skipped.
  if (maxAgeSeconds != 0 && epochSeconds() - m_readAt > static_cast<std::int64_t>(maxAgeSeconds)) {
    return false;
  }
  // Copied under the lock, so a concurrent keep cannot change it half-way.
  out = m_cells;
  return true;
}

}  // namespace kivoradio
