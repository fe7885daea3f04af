/*
 * Connects the daemon to the system bus, claims its service name, subscribes to the platform
 * signals and sends every incoming message through one filter and the kRoutes table. The
 * constructor's steps must run in their order: thread support, connection, name, match rules,
 * owner lookups, and the filter last. Each route states who may send it, and senderAllowed checks
 * this against the owners tracked through NameOwnerChanged and against user ids cached per unique
 * name. Position, measurement and conversion calls become PositioningRequest objects handed to
 * m_front, and requestHandled later turns a finished request into the reply or error for the call
 * it came from.
 */
#include "dbus/DBusHandler.h"

#include <dbus/dbus-glib-lowlevel.h>
#include <glib.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "base/CHandle.h"
#include "config/ConfHandler.h"
#include "core/KMLLog.h"
#include "core/Log.h"
#include "core/PonvexException.h"
#include "dbus/DbusUtils.h"
#include "dbus/ExtConfHandler.h"
#include "measurement/KivoMeasurementsHelper.h"
#include "request/LPSInit.h"
#include "request/PositioningRequest.h"

// Returned unchanged by on_introspect; the node declares no interfaces.
const char* const DBusHandler::kIntrospectData =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node name=\"/com/zarel/location/kivod\">\n"
    "</node>\n";

namespace {

// Both the bus name the daemon claims and the interface of its own signals and method calls.
constexpr const char* kServiceName = "com.zarel.location.kivod";
// Only the current owner of this name may send settingMessage; m_frameworkOwner holds that owner.
constexpr const char* kFramework = "com.zarel.dazozodirize.kivo";

// One reply's signature holds at most 255 bytes: 63 "(ss)" structures.
constexpr std::size_t kMaxSettingsInReply = DBUS_MAXIMUM_SIGNATURE_LENGTH / 4;

// D-Bus strings must be UTF-8; anything else is shown with replacement
// characters rather than sent as it is (libdbus would refuse it).
std::string validUtf8(const std::string& text) {
  // Valid text is returned as it is; only invalid bytes cost a converted copy.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  kivo::CHandle<gchar, g_free> valid(
      g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  // The std::string is built from the GLib buffer before CHandle frees it.
  return valid.get();
}

// The owner of this name alone may send radio_states_ind; isRadiosEnabled also calls it directly.
constexpr const char* kRadioService = "com.zarel.rdo";
constexpr const char* kRadioSignals = "com.zarel.rdo.signal";
constexpr const char* kDeviceState = "com.zarel.sysw.signal";

// The platform services' signals are taken only from the owners of their
// names; the last two rules follow those owners. Senders of root-only
// signals get a rule of their own while kivod remembers them
// (departureRule).
constexpr std::array<const char*, 8> kMatchRules = {
    "member='restartLogging'",
    "interface='com.zarel.sysw.signal',member='shutdown_ind'",
    "interface='com.zarel.sysw.signal',member='save_unsaved_data_ind'",
    "interface='com.zarel.location.kivod'",
    "interface='com.zarel.rdo.signal',member='radio_states_ind',sender='com.zarel.rdo'",
    "interface='com.zarel.dazozodirize.kivo',sender='com.zarel.dazozodirize.kivo'",
    // Only the owners that matter: every other name change on the bus would
    // wake the daemon for nothing.
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='com.zarel.rdo'",
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='com.zarel.dazozodirize.kivo'",
};

// The rule that tells when the connection name has left the bus.
std::string departureRule(const std::string& name) {
  // Example: ":1.42" gives a rule for NameOwnerChanged whose first argument is ":1.42".
  // onNameOwnerChanged removes the rule by rebuilding it with this same function, so the added
  // text and the removed text always match.
  return "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
         "member='NameOwnerChanged',arg0='" +
         name + "'";
}

}  // namespace

// One row of the dispatch table: the first row that matches a message wins.
// Signal rows match only signals, method rows only method calls.
struct DBusHandler::Route {
  // DBUS_MESSAGE_TYPE_SIGNAL selects signal matching; any other value makes the row match method
  // calls.
  int type;
  const char* interface;
  const char* member;
  // Returns 0 for handled and anything else for not yet handled, the same convention
  // handleDbusMessages maps to libdbus results.
  int (DBusHandler::*handler)(DBusMessage*);
  // kHandlerResult passes the handler's return through; any other value replaces it, whether the
  // sender was allowed or not.
  int fixedResult;
  // Checked by senderAllowed before the handler is called.
  Sender from;

  bool matches(DBusMessage* message) const {
    return type == DBUS_MESSAGE_TYPE_SIGNAL
               ? dbus_message_is_signal(message, interface, member)
               : dbus_message_is_method_call(message, interface, member);
  }
};

// A match rule only narrows what the bus broadcasts: a signal addressed to
// the daemon's own name skips the rules, so each row also says who may send
// it, and the filter checks that before the handler runs.
const DBusHandler::Route DBusHandler::kRoutes[] = {
    // libdbus's own signal that the bus has gone.
    {DBUS_MESSAGE_TYPE_SIGNAL, DBUS_INTERFACE_LOCAL, "Disconnected", &DBusHandler::onDisconnected,
     kHandlerResult, Sender::kAnyone},
    {DBUS_MESSAGE_TYPE_SIGNAL, DBUS_INTERFACE_DBUS, "NameOwnerChanged",
     &DBusHandler::onNameOwnerChanged, 1, Sender::kBus},
    {DBUS_MESSAGE_TYPE_SIGNAL, kDeviceState, "shutdown_ind", &DBusHandler::on_sysw_signal, 1,
     Sender::kRoot},
    {DBUS_MESSAGE_TYPE_SIGNAL, kDeviceState, "save_unsaved_data_ind", &DBusHandler::on_sysw_signal,
     1, Sender::kRoot},
    {DBUS_MESSAGE_TYPE_SIGNAL, kRadioSignals, "radio_states_ind", &DBusHandler::onRdoSignal, 1,
     Sender::kRadioService},
    // Anyone may cancel, but only their own calls.
    {DBUS_MESSAGE_TYPE_SIGNAL, kServiceName, "cancel", &DBusHandler::onKivoCancelSignal, 1,
     Sender::kAnyone},
    {DBUS_MESSAGE_TYPE_SIGNAL, kServiceName, "Shutdown", &DBusHandler::onDisable, 1, Sender::kRoot},
    {DBUS_MESSAGE_TYPE_SIGNAL, kServiceName, "setLogFile", &DBusHandler::onSetLogFile,
     kHandlerResult, Sender::kRoot},
    {DBUS_MESSAGE_TYPE_SIGNAL, kServiceName, "setKmlFile", &DBusHandler::onSetKmlFile,
     kHandlerResult, Sender::kRoot},
    {DBUS_MESSAGE_TYPE_SIGNAL, kServiceName, "setSetting", &DBusHandler::onSetSetting,
     kHandlerResult, Sender::kRoot},
    {DBUS_MESSAGE_TYPE_SIGNAL, kServiceName, "restartLogging", &DBusHandler::onRestartLogging,
     kHandlerResult, Sender::kRoot},
    {DBUS_MESSAGE_TYPE_SIGNAL, kFramework, "settingMessage", &DBusHandler::onSettingMessage,
     kHandlerResult, Sender::kFrameworkOwner},
    {DBUS_MESSAGE_TYPE_METHOD_CALL, "org.freedesktop.DBus.Introspectable", "Introspect",
     &DBusHandler::on_introspect, kHandlerResult, Sender::kAnyone},
    {DBUS_MESSAGE_TYPE_METHOD_CALL, kServiceName, "getSettings", &DBusHandler::onGetSettings,
     kHandlerResult, Sender::kAnyone},
    {DBUS_MESSAGE_TYPE_METHOD_CALL, kServiceName, "currentPosition", &DBusHandler::onKivoPosQuery,
     kHandlerResult, Sender::kAnyone},
    {DBUS_MESSAGE_TYPE_METHOD_CALL, kServiceName, "lastKnownPosition",
     &DBusHandler::onLastKnownPositionQuery, kHandlerResult, Sender::kAnyone},
    {DBUS_MESSAGE_TYPE_METHOD_CALL, kServiceName, "currentMeasurements",
     &DBusHandler::onKivoMeasurements, kHandlerResult, Sender::kAnyone},
    {DBUS_MESSAGE_TYPE_METHOD_CALL, kServiceName, "convertToPosition",
     &DBusHandler::onKivoConvertToPosition, kHandlerResult, Sender::kAnyone},
};

// Any failing step throws PonvexException with code 47 and the bus error's name and message.
DBusHandler::DBusHandler(DaemonControl* daemon) : m_daemon(daemon) {
  Log().get(5) << "DBusHandler::DBusHandler() <-";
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
  // A null connection with no error set is refused as well.
  if (m_connection == nullptr) throw PonvexException(47, "error: DbusConnection not available");

  // libdbus would end the process on the spot when the bus goes away; the
  // daemon stops in order instead (see onDisconnected).
  dbus_connection_set_exit_on_disconnect(m_connection, FALSE);
  // nullptr attaches the connection to GLib's default main context, so the filter runs on the main
  // loop's thread.
  dbus_connection_setup_with_g_main(m_connection, nullptr);

  int reply = 0;
  {
    ScopedDBusError error;
    // REPLACE_EXISTING takes the name from an owner that allows replacement. DO_NOT_QUEUE keeps
    // the daemon out of the waiting line, so the answer is final.
    reply = dbus_bus_request_name(m_connection, kServiceName,
                                  DBUS_NAME_FLAG_REPLACE_EXISTING | DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                  error.get());
    if (error.isSet()) {
      throw PonvexException(47, "error: dbus_bus_request_name failed ( Name: " + error.name() +
                                    " Message: " + error.message() + ")");
    }
  }
  Log().get(5) << "DBusHandler::DbusHandler() requested bus name: " << kServiceName;
  // Only EXISTS stops start-up; becoming the primary owner, or already being it, goes on.
  if (reply == DBUS_REQUEST_NAME_REPLY_EXISTS) {
    throw PonvexException(47, "error: ponvexd already running (dbus name taken)");
  }

  // Each rule is added with an error object, so every call waits for the bus's answer before the
  // next rule.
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

  // Asked after the rules are in place: a change of owner from now on
  // arrives as NameOwnerChanged, behind this answer.
  m_radioServiceOwner = nameOwner(kRadioService);
  m_frameworkOwner = nameOwner(kFramework);

  // Added last, so the first message the filter sees can already be checked against known owners;
  // this arrives as userData.
  dbus_connection_add_filter(m_connection, handleDbusMessages, this, nullptr);
  Log().get(5) << "DBusHandler::DbusHandler() ->";
}

// Rules are removed without waiting for answers (null error), and the flush sends anything still
// queued before the reference is dropped.
DBusHandler::~DBusHandler() {
  Log().get(5) << "DBusHandler::~DBusHandler()";
  if (m_connection == nullptr) return;
  for (const char* rule : kMatchRules) dbus_bus_remove_match(m_connection, rule, nullptr);
  dbus_connection_remove_filter(m_connection, handleDbusMessages, this);
  dbus_connection_flush(m_connection);
  dbus_connection_unref(m_connection);
  m_connection = nullptr;
}

DBusHandlerResult DBusHandler::handleDbusMessages(DBusConnection* /*connection*/,
                                                  DBusMessage* message, void* userData) {
  Log().get(5) << "DBusHandler::handleDbusMessages() <-";
  auto* self = static_cast<DBusHandler*>(userData);
  DbusUtils::printMsg(message);

  // Stays 1, so the message is left to other handlers, when self is null or no route matches.
  int result = 1;
  if (self != nullptr) {
    for (const Route& route : kRoutes) {
      if (!route.matches(message)) continue;
      if (!self->senderAllowed(route, message)) {
        // A refused sender on a handler-result row counts as handled, so nothing else answers it
        // (root rows have already sent error 42). A fixed row keeps its value: NameOwnerChanged
        // from anyone but the bus still gives 1.
        result = route.fixedResult == kHandlerResult ? 0 : route.fixedResult;
        break;
      }
      const int handlerResult = (self->*route.handler)(message);
      // Example: the NameOwnerChanged row's fixed 1 passes the signal on even after the handler
      // has updated the owners.
      result = route.fixedResult == kHandlerResult ? handlerResult : route.fixedResult;
      break;
    }
  }

  Log().get(5) << "DBusHandler::handleDbusMessages() ->";
  // Only 0 becomes HANDLED; every other value lets libdbus keep looking.
  return result == 0 ? DBUS_HANDLER_RESULT_HANDLED : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

bool DBusHandler::senderAllowed(const Route& route, DBusMessage* message) {
  const char* senderName = dbus_message_get_sender(message);
  // A message with no sender gets an empty string, which no owner check and no isRoot check
  // accepts.
  const std::string sender = senderName != nullptr ? senderName : "";
  switch (route.from) {
    case Sender::kAnyone: return true;
    case Sender::kBus:
      // The bus daemon stamps every sender: no client can pose as the bus.
      return sender == DBUS_SERVICE_DBUS;
    case Sender::kRadioService:
    case Sender::kFrameworkOwner: {
      const bool radio = route.from == Sender::kRadioService;
      const std::string& owner = radio ? m_radioServiceOwner : m_frameworkOwner;
      // An empty owner, meaning none known yet, never matches, not even an empty sender.
      if (!sender.empty() && sender == owner) return true;
      Log().get(2) << "DBusHandler::handleDbusMessages() " << route.member << " from " << sender
                   << " ignored: not the owner of " << (radio ? kRadioService : kFramework);
      return false;
    }
    case Sender::kRoot:
      if (isRoot(sender)) return true;
      Log().get(2) << "DBusHandler::handleDbusMessages() " << route.member << " from " << sender
                   << " refused: only root (or kivod's own user) may send it";
      // Only refused root-only messages get an error (42); refused owner-only signals are dropped
      // silently.
      DbusUtils::errorReply(m_connection, message, 42);
      return false;
  }
  // A Sender value not listed above is refused.
  return false;
}

// The first message from a sender costs one blocking uid query; later ones use m_senderUids until
// the sender leaves the bus.
bool DBusHandler::isRoot(const std::string& sender) {
  if (sender.empty()) return false;
  auto known = m_senderUids.find(sender);
  if (known == m_senderUids.end()) {
    ScopedDBusError error;
    // A blocking round trip to the bus, which reports the user of the connection that owns the
    // name.
    const unsigned long uid = dbus_bus_get_unix_user(m_connection, sender.c_str(), error.get());
    if (error.isSet()) {
      // Not remembered: the sender may have left already, and its name will
      // never come back.
      Log().get(2) << "DBusHandler::isRoot() user of " << sender
                   << " unknown ( Name: " << error.name() << " Message: " << error.message() << ")";
      return false;
    }
    // The uid is remembered together with a departure rule, so onNameOwnerChanged can forget it
    // when the name's owner becomes empty.
    known = m_senderUids.emplace(sender, uid).first;
    // Forgotten when it leaves; not waited for (no reply is asked).
    dbus_bus_add_match(m_connection, departureRule(sender).c_str(), nullptr);
  }
  // Root, or the user kivod runs as: that user can stop or trace the daemon
  // anyway. On a device kivod runs as root, and then only root may.
  return known->second == 0 || known->second == geteuid();
}

// Asks the bus who owns name, with libdbus's default timeout (-1). Gives an empty string when
// there is no owner or the call fails in any way.
std::string DBusHandler::nameOwner(const char* name) {
  DBusMessagePtr call(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                   DBUS_INTERFACE_DBUS, "GetNameOwner"));
  if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
    // outOfMemory ends the process, so execution never continues past it with a null call.
    outOfMemory("DBusHandler::nameOwner() Out of memory while creating message");
  }
  ScopedDBusError error;
  DBusMessagePtr reply(
      dbus_connection_send_with_reply_and_block(m_connection, call.get(), -1, error.get()));
  const char* owner = nullptr;
  // No owner yet is an error reply; NameOwnerChanged brings the first one.
  if (!reply || !dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_STRING, &owner,
                                       DBUS_TYPE_INVALID)) {
    return {};
  }
  // Copied into the returned std::string while the reply that holds the text is still alive.
  return owner;
}

// Asked only when a waiting request is about to start, rather than
// following every caller's departure through match rules: one round trip
// per started request and nothing to add or remove per caller. The bus
// answers after it has passed on everything the caller sent, and a unique
// name that has gone never comes back, so a "no" is final.
bool DBusHandler::callerConnected(const std::string& uniqueName) {
  // Waits at most 1000 ms for the bus's answer.
  DBusMessagePtr call(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                   DBUS_INTERFACE_DBUS, "NameHasOwner"));
  const char* name = uniqueName.c_str();
  if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
    outOfMemory("DBusHandler::callerConnected() Out of memory while creating message");
  }
  ScopedDBusError error;
  DBusMessagePtr reply(
      dbus_connection_send_with_reply_and_block(m_connection, call.get(), 1000, error.get()));
  // A failed or unanswered query counts as connected, so the request goes on rather than being
  // dropped.
  dbus_bool_t connected = TRUE;
  if (!reply || !dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_BOOLEAN, &connected,
                                       DBUS_TYPE_INVALID)) {
    Log().get(2) << "DBusHandler::callerConnected() bus not asked about " << uniqueName
                 << " ( Name: " << error.name() << " Message: " << error.message() << ")";
    return true;
  }
  return connected;
}

// Keeps the two platform owners current and forgets departed senders; it always returns 1, and the
// route's fixed 1 gives the same result.
int DBusHandler::onNameOwnerChanged(DBusMessage* message) {
  ScopedDBusError error;
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  if (!dbus_message_get_args(message, error.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                             &oldOwner, DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID)) {
    return 1;
  }
  const std::string changed = name;
  if (changed == kRadioService) {
    // An empty new owner clears the record, and senderAllowed then refuses that service's signals
    // until a new owner appears.
    m_radioServiceOwner = newOwner;
  } else if (changed == kFramework) {
    m_frameworkOwner = newOwner;
  } else if (*newOwner == '\0' && m_senderUids.erase(changed) > 0) {
    // Only unique names are remembered, and they never come back.
    dbus_bus_remove_match(m_connection, departureRule(changed).c_str(), nullptr);
  }
  return 1;
}

int DBusHandler::on_introspect(DBusMessage* message) {
  TraceScope trace("DBusHandler::on_introspect()");
  DBusMessagePtr reply(dbus_message_new_method_return(message));
  const char* data = kIntrospectData;
  if (!reply ||
      !dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &data, DBUS_TYPE_INVALID)) {
    Log().get(5) << "DBusHandler::on_introspect() Error: Out of memory";
    // Returns 1, leaving the call unhandled for whatever handles it next, instead of answering
    // without data.
    return 1;
  }
  DbusUtils::sendMessage(m_connection, std::move(reply));
  return 0;
}

int DBusHandler::onDisable(DBusMessage* /*message*/) {
  TraceScope trace("DBusHandler::onDisable()");
  // quit() only asks the main loop to stop; the route's fixed result 1 leaves the signal to other
  // handlers too.
  if (m_daemon != nullptr) m_daemon->quit();
  return 1;
}

// Deaf without its bus, the daemon would only look healthy: stop in order,
// so that what is saved at shutdown is saved, and let the exit status tell
// the service manager to start it again.
int DBusHandler::onDisconnected(DBusMessage* /*message*/) {
  TraceScope trace("DBusHandler::onDisconnected()");
  Log().get(1) << "DBusHandler::onDisconnected() Connection to the system bus lost";
  // Marks this stop as caused by the lost bus, in contrast to a requested one.
  m_busLost = true;
  if (m_daemon != nullptr) m_daemon->quit();
  return 0;
}

// Every configuration entry, one (key, value) structure each in key order.
// A store too large for one reply, or a failed append, is answered 47 in
// full: never a broken or partial list.
int DBusHandler::onGetSettings(DBusMessage* message) {
  Log().get(5) << "DBusHandler::onGetSettings() <-";
  DBusMessagePtr reply(dbus_message_new_method_return(message));
  // Without a reply object the call counts as handled and gets no answer.
  if (!reply) return 0;
  Log().get(5) << "DBusHandler::onGetSettings() Reply created";
  DBusMessageIter iter;
  dbus_message_iter_init_append(reply.get(), &iter);
  Log().get(5) << "DBusHandler::onGetSettings() Iterator created";

  SettingsMap entries;
  // Without a ConfHandler the reply carries an empty list.
  if (m_conf != nullptr) m_conf->getKeys(entries);
  // Example: 64 entries exceed the 63 that fit, so the caller gets error 47 naming both numbers
  // and no list.
  if (entries.size() > kMaxSettingsInReply) {
    const std::string text = std::to_string(entries.size()) +
                             " settings do not fit in one reply (at most " +
                             std::to_string(kMaxSettingsInReply) + ")";
    Log().get(1) << "DBusHandler::onGetSettings() " << text;
    DbusUtils::errorReply(m_connection, message, 47, text);
    Log().get(5) << "DBusHandler::onGetSettings() ->";
    return 0;
  }
  for (const auto& [key, value] : entries) {
    Log().get(5) << "DBusHandler::onGetSettings() start iteration";
    Log().get(5) << "DBusHandler::onGetSettings() Key: " << key << " Value: " << value;
    // Both strings are converted before appending. The c_str() pointers only need to live until
    // append_basic, which copies the text into the message.
    const std::string keyText = validUtf8(key);
    const std::string valueText = validUtf8(value);
    const char* keyArg = keyText.c_str();
    const char* valueArg = valueText.c_str();
    DBusMessageIter entry;
    const char* failed = nullptr;
    // The first failing step stops the loop; the partly filled reply is freed by DBusMessagePtr
    // when the function returns.
    if (!dbus_message_iter_open_container(&iter, DBUS_TYPE_STRUCT, nullptr, &entry)) {
      failed = "dbus_message_iter_open_container FAILED";
    } else if (!dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &keyArg)) {
      failed = "dbus_message_iter_append 1 FAILED";
    } else if (!dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &valueArg)) {
      failed = "dbus_message_iter_append 2 FAILED";
    } else if (!dbus_message_iter_close_container(&iter, &entry)) {
      failed = "dbus_message_iter_close_container FAILED";
    }
    if (failed != nullptr) {
      Log().get(5) << "DBusHandler::onGetSettings() " << failed;
      DbusUtils::errorReply(m_connection, message, 47,
                            std::string("settings could not be added to the reply: ") + failed);
      Log().get(5) << "DBusHandler::onGetSettings() ->";
      return 0;
    }
    Log().get(5) << "DBusHandler::onGetSettings() Struct created";
  }
  Log().get(5) << "DBusHandler::onGetSettings() Content added";
  // sendMessage takes over the reply.
  DbusUtils::sendMessage(m_connection, std::move(reply));
  Log().get(5) << "DBusHandler::onGetSettings() ->";
  return 0;
}

// Takes two int32 values, an id and a value, and passes them to m_extConf unchecked.
int DBusHandler::onSettingMessage(DBusMessage* message) {
  ScopedDBusError error;
  dbus_int32_t id = 0;
  dbus_int32_t value = 0;
  if (!dbus_message_get_args(message, error.get(), DBUS_TYPE_INT32, &id, DBUS_TYPE_INT32, &value,
                             DBUS_TYPE_INVALID)) {
    Log().get(5) << "DBusHandler::onSettingMessage() Request parsing failed ( Name: "
                 << error.name() << " Message: " << error.message() << ")";
    // A signal has no reply: a malformed one is traced and counted as handled.
    return 0;
  }
  Log().get(5) << "DBusHandler::onSettingMessage() RECEIVED SETTING ID: " << id
               << " Value: " << value;
  if (m_extConf != nullptr) m_extConf->handleExtConfKey(id, value);
  return 0;
}

// Stores the key and value through ConfHandler::addKey as received, without checking either.
int DBusHandler::onSetSetting(DBusMessage* message) {
  ScopedDBusError error;
  const char* key = nullptr;
  const char* value = nullptr;
  if (!dbus_message_get_args(message, error.get(), DBUS_TYPE_STRING, &key, DBUS_TYPE_STRING, &value,
                             DBUS_TYPE_INVALID)) {
    Log().get(5) << "DBusHandler::onSetSetting() Request parsing failed ( Name: " << error.name()
                 << " Message: " << error.message() << ")";
    return 0;
  }
  Log().get(5) << "DBusHandler::onSetSetting() RECEIVED SETTING Key: " << key
               << " Value: " << value;
  if (m_conf != nullptr) m_conf->addKey(key, value);
  return 0;
}

namespace {

// "" and "/dev/null" switch an output off; anything else must be absolute:
// a relative path would land wherever the daemon's working directory is.
bool isOff(const std::string& path) {
  // Example: "" and "/dev/null" are off; "/tmp/k.log" is on.
  return path.empty() || path == "/dev/null";
}

// The path argument of setLogFile and setKmlFile, or nothing when the
// arguments do not fit (traced by the handler's own name).
std::optional<std::string> pathArgument(DBusMessage* message, const char* handler) {
  ScopedDBusError error;
  const char* path = nullptr;
  // Exactly one string argument is accepted; any other layout gives nothing back.
  if (!dbus_message_get_args(message, error.get(), DBUS_TYPE_STRING, &path, DBUS_TYPE_INVALID)) {
    Log().get(5) << "DBusHandler::" << handler
                 << "() Request parsing failed ( Name: " << error.name()
                 << " Message: " << error.message() << ")";
    return std::nullopt;
  }
  return std::string(path);
}

}  // namespace

// Example: "/tmp/k.log" switches tracing on, "k.log" is answered 41, and "" switches it off. The
// order is the daemon's own log file, then library tracing, then the stored trace flag.
int DBusHandler::onSetLogFile(DBusMessage* message) {
  const std::optional<std::string> path = pathArgument(message, "onSetLogFile");
  if (!path) {
    DbusUtils::errorReply(m_connection, message, 41);
    return 0;
  }
  // isOff is tested first, so front() is never called on an empty path.
  if (!isOff(*path) && path->front() != '/') {
    Log().get(2) << "DBusHandler::onSetLogFile() Not an absolute path: " << *path;
    DbusUtils::errorReply(m_connection, message, 41);
    return 0;
  }
  Log().get(5) << "DBusHandler::onSetLogFile() Set log file path to: " << *path;
  Log::setFileName(*path);
  const bool on = !isOff(*path);
  if (m_daemon != nullptr) m_daemon->setLibraryTracing(*path, on);
  if (m_conf != nullptr) m_conf->setTraceOn(on);
  return 0;
}

int DBusHandler::onSetKmlFile(DBusMessage* message) {
  const std::optional<std::string> path = pathArgument(message, "onSetKmlFile");
  if (!path) {
    DbusUtils::errorReply(m_connection, message, 41);
    return 0;
  }
  // An empty path is refused as well, so this signal can only switch KML output on, never off.
  if (path->empty() || path->front() != '/') {
    Log().get(2) << "DBusHandler::onSetKmlFile() Not an absolute path: " << *path;
    DbusUtils::errorReply(m_connection, message, 41);
    return 0;
  }
  Log().get(5) << "DBusHandler::onSetKmlFile() Enable KML debug and set KML file path to: "
               << *path;
  // The file name is set before enabling, so no placemark is written to the old file after the
  // switch.
  if (m_kml != nullptr) {
    m_kml->setFileName(*path);
    m_kml->setEnabled(true);
  }
  return 0;
}

namespace {

// Traces the parsing failure of a handler and answers with 41.
int refuseArguments(DBusConnection* connection, DBusMessage* message, const char* handler,
                    const ScopedDBusError& error) {
  // Always returns 0, so callers return its result as handled.
  Log().get(5) << "DBusHandler::" << handler << "() Request parsing failed ( Name: " << error.name()
               << " Message: " << error.message() << ")";
  DbusUtils::errorReply(connection, message, 41);
  return 0;
}

// Bits 2, 4 and 8 are the single radios. Example: word 6 traces cellular ON, WLAN ON and BT OFF;
// bit 1 is read separately by the callers.
void traceRadios(std::uint32_t word) {
  const char* prefix = "DBusHandler::isRadiosEnabled() ";
  Log().get(5) << prefix << "cellular radio " << ((word & 2) ? "ON" : "OFF");
  Log().get(5) << prefix << "WLAN radio " << ((word & 4) ? "ON" : "OFF");
  Log().get(5) << prefix << "BT radio " << ((word & 8) ? "ON" : "OFF");
}

}  // namespace

// Asks the radio service directly and waits up to 3000 ms. A missing reply or wrong arguments
// throw PonvexException 47; otherwise bit 1 of the word decides.
bool DBusHandler::isRadiosEnabled() {
  TraceScope trace("DBusHandler::isRadiosEnabled()");
  DBusMessagePtr call(dbus_message_new_method_call("com.zarel.rdo", "/com/zarel/rdo/request",
                                                   "com.zarel.rdo.request", "get_radio_states"));
  if (!call) outOfMemory("DBusHandler::isRadiosEnabled() Out of memory while creating message");
  Log().get(5) << "DBusHandler::isRadiosEnabled() send method call";
  ScopedDBusError error;
  DBusMessagePtr reply(
      dbus_connection_send_with_reply_and_block(m_connection, call.get(), 3000, error.get()));
  Log().get(5) << "DBusHandler::isRadiosEnabled() method call returned";
  // The call message is freed as soon as the reply is in.
  call.reset();
  if (!reply || error.isSet()) {
    Log().get(5) << "DBusHandler::isRadiosEnabled() reply is null";
    const std::string text = "Error - method call failed (" + error.name() + ": " + error.message();
    Log().get(5) << text;
    throw PonvexException(47, text);
  }
  Log().get(5) << "DBusHandler::isRadiosEnabled() get args from dbus message";
  dbus_uint32_t word = 0;
  if (!dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_UINT32, &word,
                             DBUS_TYPE_INVALID)) {
    const std::string text =
        "error while parsing message (Name: " + error.name() + " Message: " + error.message() + ")";
    Log().get(5) << text;
    throw PonvexException(47, text);
  }
  Log().get(5) << "DBusHandler::isRadiosEnabled() Current RDO mode: " << word;
  traceRadios(word);
  if (word & 1) {
    Log().get(5) << "DBusHandler::isRadiosEnabled() yes, all radios enabled";
    return true;
  }
  Log().get(5) << "DBusHandler::isRadiosEnabled() no, all radios disabled";
  return false;
}

// A signal that cannot be parsed changes nothing. Otherwise bit 1 sets m_front's radio state to 1
// or 0, and returning 1 leaves the signal to other handlers too.
int DBusHandler::onRdoSignal(DBusMessage* message) {
  Log().get(5) << "DBusHandler::onRdoSignal()";
  // The parts joined as they stand: no blank before "from".
  Log().get(5) << "Signal: radio_states_indfrom " << kRadioSignals;
  ScopedDBusError error;
  dbus_uint32_t word = 0;
  if (!dbus_message_get_args(message, error.get(), DBUS_TYPE_UINT32, &word, DBUS_TYPE_INVALID)) {
    Log().get(5) << "DBusHandler::onRdoSignal() Error parsing RDO signal, doing nothing";
    return 1;
  }
  traceRadios(word);
  const bool on = (word & 1) != 0;
  if (m_front != nullptr) m_front->setRadioState(on ? 1 : 0);
  Log().get(5) << "DBusHandler::isRadiosEnabled() "
               << (on ? "yes, all radios enabled" : "no, all radios disabled");
  Log().get(5) << "DBusHandler::onRdoSignal()";
  return 1;
}

// Serves two routes, so the member is checked again here. A save indication idles the request
// manager's rollback buffer, and a shutdown indication stops the main loop.
int DBusHandler::on_sysw_signal(DBusMessage* message) {
  Log().get(5) << "DBusHandler::on_sysw_signal()";
  if (dbus_message_is_signal(message, kDeviceState, "save_unsaved_data_ind")) {
    Log().get(5) << "DBusHandler::onSyswSignal() SAVE_UNSAVED_DATA indication detected, saving "
                    "kivo datafiles...";
    if (m_front != nullptr) m_front->getRequestManager().rollbackBuffer().idle();
  }
  if (dbus_message_is_signal(message, kDeviceState, "shutdown_ind")) {
    Log().get(5) << "DBusHandler::onSyswSignal() SHUTDOWN indication detected, stepping out of "
                    "MainLoop::mainLoop() and terminating kivo...";
    if (m_daemon != nullptr) m_daemon->quit();
  }
  Log().get(5) << "DBusHandler::on_sysw_signal()";
  return 1;
}

// Expects an array of uint32 serials, or of variants holding uint32. Example: [5, 7] cancels the
// sender's serials 5 and 7 in that order. With [5, "x"], serial 5 is already cancelled when the
// wrong element ends the loop with error 41.
int DBusHandler::onKivoCancelSignal(DBusMessage* message) {
  TraceScope trace("DBusHandler::onKivoCancelSignal()");
  DBusMessageIter args;
  if (!dbus_message_iter_init(message, &args)) {
    Log().get(5) << "DBusHandler::onKivoCancelSignal() No request arguments";
    DbusUtils::errorReply(m_connection, message, 41);
    return 1;
  }
  const char* senderName = dbus_message_get_sender(message);
  const std::string sender = senderName != nullptr ? senderName : "";
  try {
    // Any PonvexException raised from here on, such as from checkIterArgType, ends in the catch
    // below with error 41.
    DbusUtils::checkIterArgType(&args, DBUS_TYPE_ARRAY);
    DBusMessageIter serials;
    dbus_message_iter_recurse(&args, &serials);
    for (int type; (type = dbus_message_iter_get_arg_type(&serials)) != DBUS_TYPE_INVALID;
         dbus_message_iter_next(&serials)) {
      // An array of variants is read element by element: the only way a
      // caller can mix a serial with something else.
      DBusMessageIter element = serials;
      if (type == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&serials, &element);
        type = dbus_message_iter_get_arg_type(&element);
      }
      if (type != DBUS_TYPE_UINT32) {
        Log().get(5) << "DBusHandler::onKivoCancelSignal() Wrong type of parameter in an array: "
                     << type;
        DbusUtils::errorReply(m_connection, message, 41);
        return 1;
      }
      dbus_uint32_t serial = 0;
      dbus_message_iter_get_basic(&element, &serial);
      // The sender goes with each serial, so m_front can match only requests made by this caller.
      if (m_front != nullptr) m_front->cancelRequest(sender, serial);
    }
  } catch (const PonvexException&) {
    DbusUtils::errorReply(m_connection, message, 41);
  }
  return 1;
}

int DBusHandler::onRestartLogging(DBusMessage* /*message*/) {
  TraceScope trace("DBusHandler::onRestartLogging()");
  // The route answers handled; the rotation itself is left to the daemon's restartLogging.
  if (m_daemon != nullptr) m_daemon->restartLogging();
  return 0;
}

// Ownership passes to the request manager only when handlePositioningRequest returns true and sets
// queued. In every other case the unique_ptr deletes the request when submit returns.
void DBusHandler::submit(std::unique_ptr<PositioningRequest> request) {
  PositioningRequest* raw = request.get();
  bool queued = false;
  if (m_front != nullptr && m_front->handlePositioningRequest(raw, queued) && queued) {
    request.release();  // the request manager owns it now
  }
}

// Asks the main loop to stop and then exits at once with status 1; it never returns.
void DBusHandler::outOfMemory(const char* trace) {
  if (m_daemon != nullptr) m_daemon->quit();
  Log().get(1) << trace;
  std::exit(1);
}

// Arguments: a uint32 technology mask, an int32 network usage and two uint16 values. A usage that
// setNetworkUsage rejects is answered 41, and the request is deleted before the reply.
int DBusHandler::onKivoPosQuery(DBusMessage* message) {
  TraceScope trace("DBusHandler::onKivoPosQuery()");
  ScopedDBusError error;
  dbus_uint32_t mask = 0;
  dbus_int32_t usage = 0;
  dbus_uint16_t first = 0, second = 0;
  if (!dbus_message_get_args(message, error.get(), DBUS_TYPE_UINT32, &mask, DBUS_TYPE_INT32, &usage,
                             DBUS_TYPE_UINT16, &first, DBUS_TYPE_UINT16, &second,
                             DBUS_TYPE_INVALID)) {
    return refuseArguments(m_connection, message, "onKivoPosQuery", error);
  }
  auto request = std::make_unique<PositioningRequest>(message);
  Log().get(5) << "DBusHandler::onKivoPosQuery() Created new PositionRequest object: @"
               << static_cast<const void*>(request.get());
  request->setRequestType(PositioningRequest::kCurrentPosition);
  request->setTechnologyMask(mask);
  request->setFirstArgument(first);
  request->setSecondArgument(second);
  if (!request->setNetworkUsage(usage)) {
    Log().get(5) << "DBusHandler::onKivoPosQuery() Invalid parameter value: " << usage;
    request.reset();
    DbusUtils::errorReply(m_connection, message, 41);
    return 0;
  }
  // Kept only for the trace below, because the request is moved away in the next step.
  const void* address = request.get();
  submit(std::move(request));
  Log().get(5) << "DBusHandler::onKivoPosQuery() Returned from handlePositioningRequest: @"
               << address;
  return 0;
}

int DBusHandler::onLastKnownPositionQuery(DBusMessage* message) {
  TraceScope trace("DBusHandler::onLastKnownPositionQuery()");
  ScopedDBusError error;
  dbus_uint32_t mask = 0;
  dbus_uint16_t first = 0, second = 0;
  if (!dbus_message_get_args(message, error.get(), DBUS_TYPE_UINT32, &mask, DBUS_TYPE_UINT16,
                             &first, DBUS_TYPE_UINT16, &second, DBUS_TYPE_INVALID)) {
    return refuseArguments(m_connection, message, "onLastKnownPositionQuery", error);
  }
  // Only 1 is accepted as the first argument; any other value is answered 41.
  if (first != 1) {
    DbusUtils::errorReply(m_connection, message, 41);
    return 0;
  }
  auto request = std::make_unique<PositioningRequest>(message);
  request->setRequestType(PositioningRequest::kLastKnownPosition);
  request->setTechnologyMask(mask);
  submit(std::move(request));
  return 0;
}

int DBusHandler::onKivoMeasurements(DBusMessage* message) {
  TraceScope trace("DBusHandler::onKivoMeasurements()");
  ScopedDBusError error;
  dbus_uint32_t mask = 0;
  if (!dbus_message_get_args(message, error.get(), DBUS_TYPE_UINT32, &mask, DBUS_TYPE_INVALID)) {
    return refuseArguments(m_connection, message, "onKivoMeasurements", error);
  }
  auto request = std::make_unique<PositioningRequest>(message);
  request->setRequestType(PositioningRequest::kCurrentMeasurements);
  request->setTechnologyMask(mask);
  submit(std::move(request));
  return 0;
}

// The measurements arrive as text, and the technology mask is derived from them rather than given
// by the caller. Text that cannot be internalised is answered 41.
int DBusHandler::onKivoConvertToPosition(DBusMessage* message) {
  TraceScope trace("DBusHandler::onKivoConvertToPosition()");
  ScopedDBusError error;
  const char* text = nullptr;
  dbus_int32_t usage = 0;
  dbus_uint16_t first = 0, second = 0;
  if (!dbus_message_get_args(message, error.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INT32, &usage,
                             DBUS_TYPE_UINT16, &first, DBUS_TYPE_UINT16, &second,
                             DBUS_TYPE_INVALID)) {
    return refuseArguments(m_connection, message, "onKivoConvertToPosition", error);
  }
  auto request = std::make_unique<PositioningRequest>(message);
  request->setRequestType(PositioningRequest::kConvertToPosition);
  request->setNetworkUsage(usage);  // out of range: stays KivoPdDefault
  request->setFirstArgument(first);
  request->setSecondArgument(second);
  KivoMeasurements measurements;
  // internalize reports failure as any nonzero result.
  if (measurements.internalize(text) != 0) {
    Log().get(5) << "DBusHandler::onKivoConvertToPosition() Measurement internalization failed ( "
                    "Name: "
                 << error.name() << " Message: " << error.message() << ")";
    request.reset();
    DbusUtils::errorReply(m_connection, message, 41);
    return 0;
  }
  request->setTechnologyMask(KivoMeasurementsHelper::getTechnologyMask(measurements));
  request->setMeasurements(measurements);
  submit(std::move(request));
  return 0;
}

// A failed request gets an error of type kKivoErrorName with the text "(<code>) <name>
// Description: <description>", for example "(41) <name> Description: ..."; a successful one gets a
// method return.
void DBusHandler::requestHandled(PositioningRequest* request) {
  TraceScope trace("DBusHandler::requestHandled()");
  DBusMessage* call = request->getMessage();
  if (call == nullptr) return;  // a request made without a call has no one to answer

  DBusMessagePtr reply;
  if (request->hasError()) {
    std::string name;
    // DbusUtils fills name with the error code's name, and that name goes into both the trace and
    // the error text.
    DbusUtils::getErrorMessage(request->getErrorCode(), name);
    Log().get(2) << "DBusHandler::requestHandled(): (" << request->getErrorCode() << ") " << name;
    const std::string text = "(" + std::to_string(request->getErrorCode()) + ") " + name +
                             " Description: " + request->getErrorDescription();
    reply.reset(dbus_message_new_error(call, kKivoErrorName, text.c_str()));
  } else {
    reply.reset(dbus_message_new_method_return(call));
  }
  if (!reply) outOfMemory("DBusHandler::requestHandled() Out of memory when creating reply");

  // Only a successful reply carries a string, and its content depends on the request type.
  if (!request->hasError()) {
    std::string text;
    switch (request->getRequestType()) {
      case PositioningRequest::kCurrentMeasurements:
        Log().get(5) << "DBusHandler::requestHandled() serialize KivoMeasurements to string";
        request->getMeasurements().externalize(text);
        break;
      case PositioningRequest::kRadioMap:
        Log().get(5) << "DBusHandler::requestHandled() radio map request handled";
        text = "<RADIO MAP DATA PLACE HOLDER>";
        break;
      default:
        // Where the answer came from (1 last known, 2 cache, 3 server), for
        // whoever reads the trace.
        Log().get(5) << "DBusHandler::requestHandled() position type: "
                     << request->getPositionType();
        // A placemark is written only for position answers, and only while KML output is enabled.
        if (m_kml != nullptr && m_kml->enabled()) {
          const KivoPosition& position = request->getPosition();
          m_kml->writePlacemark(position.technologyMask(), request->getPositionType(),
                                position.latitude(), position.longitude());
        }
        Log().get(5) << "DBusHandler::requestHandled() serialize KivoPosition to string";
        request->getPosition().externalize(text);
        break;
    }
    Log().get(5) << "DBusHandler::requestHandled() string: " << text;
    Log().get(5) << "DBusHandler::requestHandled() set string to dbus message";
    const char* argument = text.c_str();
    if (!dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID)) {
      Log().get(5) << "DBusHandler::requestHandled() Appending args to DBus message failed";
      // When the answer cannot be appended, the caller gets error 47 instead and the prepared
      // reply is freed.
      DbusUtils::errorReply(m_connection, call, 47);
      return;
    }
  }
  // sendMessage takes over the reply.
  DbusUtils::sendMessage(m_connection, std::move(reply));
}
