// DbusUtils: the small set of helpers that every D-Bus handler of the daemon
// uses: owned message handles, argument type checks, message tracing,
// method-call creation, sending and error replies with the error-code table.
#pragma once

#include <dbus/dbus.h>

#include <string>

#include "base/CHandle.h"

using DBusMessagePtr = kivo::CHandle<DBusMessage, dbus_message_unref>;

// A DBusError that is freed when it goes out of scope.
class ScopedDBusError {
 public:
  ScopedDBusError() { dbus_error_init(&m_error); }
  ~ScopedDBusError() { dbus_error_free(&m_error); }
  ScopedDBusError(const ScopedDBusError&) = delete;
  ScopedDBusError& operator=(const ScopedDBusError&) = delete;

  DBusError* get() { return &m_error; }
  bool isSet() const { return dbus_error_is_set(&m_error); }
  std::string name() const { return m_error.name ? m_error.name : ""; }
  std::string message() const { return m_error.message ? m_error.message : ""; }

 private:
  DBusError m_error;
};

// The daemon's error name of every error reply.
inline constexpr const char* kKivoErrorName = "com.zarel.location.kivod.Error";

namespace DbusUtils {

std::string getDbusTypeAsStringName(int type);

// True when the current argument has the expected type, false at the end of
// the arguments; throws PonvexException(41) on any other type.
bool checkIterArgType(DBusMessageIter* iter, int expectedType);

void printMsg(DBusMessage* message);

// Throws a plain string when the message cannot be created.
DBusMessagePtr newMethodCall(const std::string& destination, const std::string& path,
                             const std::string& interface, const std::string& method);

// Queues the message, flushes, and releases it. A refused send is fatal and
// thrown as a plain string.
void sendMessage(DBusConnection* connection, DBusMessagePtr message);

// The error table's name of code ("badRequest" for 41, ...).
void getErrorMessage(int code, std::string& name);
std::string errorName(int code);

// Answers message with "com.zarel.location.kivod.Error" and "(code) name",
// followed by " Description: " and description when one is given.
void errorReply(DBusConnection* connection, DBusMessage* message, int code,
                const std::string& description = {});

}  // namespace DbusUtils
