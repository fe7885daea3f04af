/*
 * Helpers shared by the daemon's D-Bus handlers: argument type checks that turn a wrong type into
 * PonvexException(41), tracing of a message's header fields, building and sending method calls,
 * and error replies. errorReply() builds its text through getErrorMessage() and errorName(), then
 * hands the reply to sendMessage(), which flushes after each send. Failures to create or send a
 * message are thrown as plain strings, except the error reply's own allocation, which throws
 * PonvexException(47).
 */
#include "dbus/DbusUtils.h"

#include <cstdio>
#include <string_view>

#include "core/Log.h"
#include "core/PonvexException.h"

namespace DbusUtils {

// Names only the types the handlers trace; any other type, DBUS_TYPE_INVALID included, yields an
// empty text and a trace line.
std::string getDbusTypeAsStringName(int type) {
  switch (type) {
    case DBUS_TYPE_ARRAY: return "ARRAY";
    case DBUS_TYPE_BOOLEAN: return "BOOLEAN";
    case DBUS_TYPE_DOUBLE: return "DOUBLE";
    case DBUS_TYPE_DICT_ENTRY: return "DICT ENTRY";
    case DBUS_TYPE_INT32: return "INT32";
    case DBUS_TYPE_STRING: return "STRING";
    case DBUS_TYPE_UINT32: return "UINT32";
    case DBUS_TYPE_VARIANT: return "VARIANT";
    default: Log().get(5) << "DbusUtils::getDbusTypeAsStringName() type NOT FOUND"; return {};
  }
}

bool checkIterArgType(DBusMessageIter* iter, int expectedType) {
  const int type = dbus_message_iter_get_arg_type(iter);
  // The iterator reports DBUS_TYPE_INVALID past its last argument, so running out of arguments is
  // a normal false, while a present argument of the wrong type is a bad request.
  if (type == DBUS_TYPE_INVALID) {
    Log().get(5) << "DbusUtils::checkIterArgType() End of container"
                 << getDbusTypeAsStringName(type);
    return false;
  }
  if (type != expectedType) {
    Log().get(5) << "DbusUtils::checkIterArgType() Current type does not match expected type: "
                 << getDbusTypeAsStringName(type);
    throw PonvexException(41);
  }
  return true;
}

void printMsg(DBusMessage* message) {
  // Header fields may be absent (a signal has no destination, an error no member), and streaming a
  // null char pointer is undefined.
  auto orUnknown = [](const char* text) { return text ? text : "<not-known>"; };
  Log().get(5) << "Interface: " << orUnknown(dbus_message_get_interface(message)) << "\n"
               << "Destination: " << orUnknown(dbus_message_get_destination(message)) << "\n"
               << "Sender: " << orUnknown(dbus_message_get_sender(message)) << "\n"
               << "Object path: " << orUnknown(dbus_message_get_path(message)) << "\n"
               << "Message type: " << dbus_message_get_type(message) << "\n"
               << "Member: " << orUnknown(dbus_message_get_member(message)) << "\n"
               << "Serial: " << dbus_message_get_serial(message);
}

DBusMessagePtr newMethodCall(const std::string& destination, const std::string& path,
                             const std::string& interface, const std::string& method) {
  Log().get(5) << "DbusUtils::newMethodCall() Bus: " << destination;
  Log().get(5) << "DbusUtils::newMethodCall() Object: " << path;
  Log().get(5) << "DbusUtils::newMethodCall() Interface: " << interface;
  Log().get(5) << "DbusUtils::newMethodCall() Method: " << method;
  DBusMessagePtr call(dbus_message_new_method_call(destination.c_str(), path.c_str(),
                                                   interface.c_str(), method.c_str()));
  if (!call) {
    const std::string text = "DbusUtils::newMethodCall() Out of memory while creating message";
    Log().get(1) << text;
    throw text;
  }
  return call;
}

void sendMessage(DBusConnection* connection, DBusMessagePtr message) {
  // A missing connection or message is traced and dropped rather than thrown, so the caller learns
  // nothing of it.
  if (connection == nullptr) {
    Log().get(5) << "DbusUtils::sendMessage() NULL connection ->";
    return;
  }
  if (!message) {
    Log().get(5) << "DbusUtils::sendMessage() NULL message ->";
    return;
  }
  if (!dbus_connection_send(connection, message.get(), nullptr)) {
    const std::string text = "error: dbus_connection_send() failed -> EXIT";
    Log().get(1) << text;
    throw text;
  }
  // Flushing blocks until the outgoing queue is written, so a reply leaves before the handler
  // returns to the main loop.
  dbus_connection_flush(connection);
}

std::string errorName(int code) {
  switch (code) {
    case 41: return "badRequest";
    case 42: return "notAuthorized";
    case 43: return "networkError";
    case 44: return "networkDisabled";
    case 45: return "informationShortage";
    case 46: return "notPositioned";
    case 51: return "protocolError";
    case 52: return "noAnswer";
    case 53: return "posMethodNotSupported";
    case 54: return "positionNotFound";
    case 55: return "serverError";
    case 56: return "serverAuthError";
    // Codes 47 to 50, and any code below 41 or above 56, all share this name; 47, for example,
    // gives unspecifiedError.
    default: return "unspecifiedError";
  }
}

void getErrorMessage(int code, std::string& name) {
  TraceScope trace("DbusUtils::getErrorMessage()");
  name = errorName(code);
}

void errorReply(DBusConnection* connection, DBusMessage* message, int code,
                const std::string& description) {
  Log().get(5) << "DBusMessage::errorReply <-";
  std::string name;
  getErrorMessage(code, name);
  Log().get(2) << "DbusUtils::errorReply(): (" << code << ") " << name;
  // Code 44 with the description "off", for example, gives the text "(44) networkDisabled
  // Description: off".
  std::string text = "(" + std::to_string(code) + ") " + name;
  if (!description.empty()) text += " Description: " + description;
  // dbus_message_new_error() addresses the reply to message's sender and links it to message's
  // serial, so the caller receives it as the answer to that call.
  DBusMessagePtr reply(dbus_message_new_error(message, kKivoErrorName, text.c_str()));
  if (!reply)
    throw PonvexException(47, "DbusUtils::errorReply() Out of memory while creating reply");
  sendMessage(connection, std::move(reply));
  Log().get(5) << "DBusMessage::errorReply() ->";
}

}  // namespace DbusUtils
