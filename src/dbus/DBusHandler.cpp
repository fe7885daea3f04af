#include "dbus/DBusHandler.h"

#include <dbus/dbus-glib-lowlevel.h>

#include <array>

#include "config/ConfHandler.h"
#include "core/Log.h"
#include "core/MainLoop.h"
#include "core/PonvexException.h"
#include "dbus/DbusUtils.h"
#include "dbus/ExtConfHandler.h"

DBusConnection* DBusHandler::m_connection = nullptr;

const char* const DBusHandler::kIntrospectData =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node name=\"/com/zarel/location/kivod\">\n"
    "</node>\n";

namespace {

constexpr const char* kServiceName = "com.zarel.location.kivod";
constexpr const char* kFramework = "com.zarel.dazozodirize.kivo";

constexpr std::array<const char*, 6> kMatchRules = {
    "member='restartLogging'",
    "interface='com.zarel.sysw.signal',member='shutdown_ind'",
    "interface='com.zarel.sysw.signal',member='save_unsaved_data_ind'",
    "interface='com.zarel.location.kivod'",
    "interface='com.zarel.rdo.signal',member='radio_states_ind'",
    "interface='com.zarel.dazozodirize.kivo'",
};

}  // namespace

// One row of the dispatch table: the first row that matches a message wins.
// Signal rows match only signals, method rows only method calls.
struct DBusHandler::Route {
  int type;
  const char* interface;
  const char* member;
  int (DBusHandler::*handler)(DBusMessage*);
  int fixedResult;

  bool matches(DBusMessage* message) const {
    return type == DBUS_MESSAGE_TYPE_SIGNAL
               ? dbus_message_is_signal(message, interface, member)
               : dbus_message_is_method_call(message, interface, member);
  }
};

const DBusHandler::Route DBusHandler::kRoutes[] = {
    {DBUS_MESSAGE_TYPE_SIGNAL, kServiceName, "Shutdown", &DBusHandler::onDisable, 1},
    {DBUS_MESSAGE_TYPE_SIGNAL, kFramework, "settingMessage", &DBusHandler::onSettingMessage,
     kHandlerResult},
    {DBUS_MESSAGE_TYPE_METHOD_CALL, "org.freedesktop.DBus.Introspectable", "Introspect",
     &DBusHandler::on_introspect, kHandlerResult},
};

DBusHandler::DBusHandler() {
  Log().get(5) << "DBusHandler::DBusHandler() <-";
  if (m_connection != nullptr) return;
  Log().get(5) << "DBusHandler::DBusHandler() m_connection == NULL";

  // Must come before the connection is used: the radio library's thread
  // may reach the bus library too.
  dbus_threads_init_default();

  {
    ScopedDBusError error;
    m_connection = dbus_bus_get(DBUS_BUS_SYSTEM, error.get());
    if (error.isSet()) {
      Log().get(5) << "DBusHandler::DBusHandler() dbus_bus_get ERROR -> throw";
      throw PonvexException(47, "error: dbus_bus_get error ( Name: " + error.name() +
                                    " Message: " + error.message() + ")");
    }
  }
  if (m_connection == nullptr) throw PonvexException(47, "error: DbusConnection not available");

  // The daemon stops in its own time (Shutdown, SIGTERM), not when the bus
  // goes away under it.
  dbus_connection_set_exit_on_disconnect(m_connection, FALSE);
  dbus_connection_setup_with_g_main(m_connection, nullptr);

  int reply = 0;
  {
    ScopedDBusError error;
    reply = dbus_bus_request_name(m_connection, kServiceName,
                                  DBUS_NAME_FLAG_REPLACE_EXISTING | DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                  error.get());
    if (error.isSet()) {
      throw PonvexException(47, "error: dbus_bus_request_name failed ( Name: " + error.name() +
                                    " Message: " + error.message() + ")");
    }
  }
  Log().get(5) << "DBusHandler::DbusHandler() requested bus name: " << kServiceName;
  if (reply == DBUS_REQUEST_NAME_REPLY_EXISTS) {
    throw PonvexException(47, "error: ponvexd already running (dbus name taken)");
  }

  for (const char* rule : kMatchRules) {
    ScopedDBusError error;
    dbus_bus_add_match(m_connection, rule, error.get());
    if (error.isSet()) {
      throw PonvexException(47, std::string("error: dbus_bus_add_match_failed() str=") + rule +
                                    " name: " + error.name() + " Message: " + error.message() +
                                    ")");
    }
    Log().get(5) << "DBusHandler::DbusHandler()  added system bus match: " << rule;
  }

  dbus_connection_add_filter(m_connection, handleDbusMessages, &MainLoop::getRefPriv(), nullptr);
  Log().get(5) << "DBusHandler::DbusHandler() ->";
}

DBusHandler::~DBusHandler() {
  Log().get(5) << "DBusHandler::~DBusHandler()";
  if (m_connection == nullptr) return;
  for (const char* rule : kMatchRules) dbus_bus_remove_match(m_connection, rule, nullptr);
  dbus_connection_remove_filter(m_connection, handleDbusMessages, &MainLoop::getRefPriv());
  dbus_connection_flush(m_connection);
  dbus_connection_unref(m_connection);
}

DBusHandlerResult DBusHandler::handleDbusMessages(DBusConnection* /*connection*/,
                                                  DBusMessage* message, void* /*userData*/) {
  Log().get(5) << "DBusHandler::handleDbusMessages() <-";
  DBusHandler* self = MainLoop::getRefPriv().getDBusHandler();
  DbusUtils::printMsg(message);

  int result = 1;
  if (self != nullptr) {
    for (const Route& route : kRoutes) {
      if (!route.matches(message)) continue;
      const int handlerResult = (self->*route.handler)(message);
      result = route.fixedResult == kHandlerResult ? handlerResult : route.fixedResult;
      break;
    }
  }

  Log().get(5) << "DBusHandler::handleDbusMessages() ->";
  return result == 0 ? DBUS_HANDLER_RESULT_HANDLED : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

int DBusHandler::on_introspect(DBusMessage* message) {
  TraceScope trace("DBusHandler::on_introspect()");
  DBusMessagePtr reply(dbus_message_new_method_return(message));
  const char* data = kIntrospectData;
  if (!reply || !dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &data, DBUS_TYPE_INVALID)) {
    Log().get(5) << "DBusHandler::on_introspect() Error: Out of memory";
    return 1;
  }
  DbusUtils::sendMessage(m_connection, std::move(reply));
  return 0;
}

int DBusHandler::onDisable(DBusMessage* /*message*/) {
  TraceScope trace("DBusHandler::onDisable()");
  MainLoop::getRefPriv().quit();
  return 1;
}

int DBusHandler::onSettingMessage(DBusMessage* message) {
  ScopedDBusError error;
  dbus_int32_t id = 0;
  dbus_int32_t value = 0;
  if (!dbus_message_get_args(message, error.get(), DBUS_TYPE_INT32, &id, DBUS_TYPE_INT32, &value,
                             DBUS_TYPE_INVALID)) {
    Log().get(5) << "DBusHandler::onSettingMessage() Request parsing failed ( Name: "
                 << error.name() << " Message: " << error.message() << ")";
    return 0;
  }
  Log().get(5) << "DBusHandler::onSettingMessage() RECEIVED SETTING ID: " << id
               << " Value: " << value;
  if (ConfHandler* conf = MainLoop::getRefPriv().getConfHandler()) {
    conf->extConfHandler()->handleExtConfKey(id, value);
  }
  return 0;
}
