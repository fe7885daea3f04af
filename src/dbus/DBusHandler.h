// DBusHandler: the daemon's only door to the system bus. Owns the bus
// connection, the name "com.zarel.location.kivod", the match rules of the
// signals the daemon obeys, and the one filter through which every incoming
// message is dispatched by kind, interface and member (no object path is
// registered, so any path reaches the same handlers).
#pragma once

#include <dbus/dbus.h>

class DBusHandler {
 public:
  // Connects, claims the name and installs the filter; throws
  // PonvexException(47) when any of it fails.
  DBusHandler();
  ~DBusHandler();
  DBusHandler(const DBusHandler&) = delete;
  DBusHandler& operator=(const DBusHandler&) = delete;

  static DBusConnection* connection() { return m_connection; }

  static DBusHandlerResult handleDbusMessages(DBusConnection* connection, DBusMessage* message,
                                              void* userData);

  // Handlers: 0 handled, 1 not handled (the filter's result for its row).
  int on_introspect(DBusMessage* message);
  int onDisable(DBusMessage* message);
  int onSettingMessage(DBusMessage* message);

  static const char* const kIntrospectData;

 private:
  struct Route;
  // A route whose filter result is the handler's own.
  static constexpr int kHandlerResult = -1;
  static const Route kRoutes[];

  static DBusConnection* m_connection;
};
