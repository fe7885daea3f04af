/*
 * Bridges the location framework's settings and the store. requestExtConfValue() sends a one-way
 * method call carrying a setting id. handleExtConfKey(), fed from the framework's later signal,
 * maps that id to a store key and passes a 0 or 1 value on to the observer.
 */
#include "dbus/ExtConfHandler.h"

#include "config/ExtConfObserver.h"
#include "core/Log.h"
#include "dbus/DbusUtils.h"

namespace {
constexpr const char* kFramework = "com.zarel.dazozodirize.kivo";
constexpr const char* kFrameworkPath = "/com/zarel/dazozodirize/kivo";
}  // namespace

std::string ExtConfHandler::keyForId(int id) {
  switch (id) {
    case 129: return "lps/cell_positioning_enabled";
    case 130: return "lps/wlan_positioning_enabled";
    case 131: return "slp/pddefault_home_connection_accepted";
    case 132: return "slp/pddefault_free_connection_accepted";
    default: return {};
  }
}

void ExtConfHandler::requestExtConfValue(int id) {
  TraceScope trace("ExtConfHandler::requestExtConfValue()");
  DBusMessagePtr call = DbusUtils::newMethodCall(kFramework, kFrameworkPath, kFramework, "request");
  // dbus_message_append_args() reads the argument through a pointer to the exact 32-bit D-Bus
  // type, hence the copy of id.
  const dbus_int32_t arg = id;
  if (!dbus_message_append_args(call.get(), DBUS_TYPE_INT32, &arg, DBUS_TYPE_INVALID)) {
    throw std::string("DbusUtils::newMethodCall() Out of memory while creating message");
  }
  // The answer comes as a signal; the method reply is never read, so the bus
  // need not route one (nor an error when the framework is absent).
  dbus_message_set_no_reply(call.get(), TRUE);
  DbusUtils::sendMessage(m_connection, std::move(call));
}

void ExtConfHandler::handleExtConfKey(int id, int value) {
  Log().get(5) << "ExtConfHandler::handleExtConfKey( id: " << id << " value: " << value << ") <-";
  // The unsigned cast folds the range check into one test: -1 becomes 4294967295 and is refused
  // like 2, which leaves only 0 and 1.
  if (m_observer == nullptr || static_cast<unsigned>(value) > 1u) return;
  const std::string key = keyForId(id);
  if (!key.empty()) m_observer->extConfValueChanged(key, std::to_string(value));
  Log().get(5) << "ExtConfHandler::handleExtConfKey() ->";
}
