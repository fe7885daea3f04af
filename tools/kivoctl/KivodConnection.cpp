#include "KivodConnection.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "ErrorReply.h"
#include "Failure.h"
#include "base/ScopedSource.h"

namespace kivoctl {
namespace {

constexpr const char* kName = "com.zarel.location.kivod";
constexpr const char* kPath = "/com/zarel/location/kivod";
constexpr const char* kInterface = "com.zarel.location.kivod";

using MessagePtr = kivo::CHandle<GDBusMessage, g_object_unref>;
using ErrorPtr = kivo::CHandle<GError, g_error_free>;

std::string secondsText(std::chrono::milliseconds time) {
  const auto ms = time.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms % 1000));
    text += fraction;
    while (text.back() == '0') text.pop_back();
  }
  return text + " s";
}

// The first argument of an error reply when it is a string (it always is
// for kivod and the bus).
std::string errorText(GDBusMessage* reply) {
  GVariant* body = g_dbus_message_get_body(reply);
  if (body == nullptr || g_variant_n_children(body) == 0) return {};
  VariantPtr first(g_variant_get_child_value(body, 0));
  if (!g_variant_is_of_type(first.get(), G_VARIANT_TYPE_STRING)) return {};
  return g_variant_get_string(first.get(), nullptr);
}

}  // namespace

// The error replies that have arrived, by the serial they answer. A control
// signal has no pending call for GDBus to match its refusal to, so the
// filter keeps every error reply and sendSignal looks its own up.
struct KivodConnection::ErrorLog {
  struct Entry {
    std::string name;
    std::string text;
  };
  std::mutex mutex;
  std::map<guint32, Entry> replies;

  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer data) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_ERROR) {
      auto& log = **static_cast<std::shared_ptr<ErrorLog>*>(data);
      const char* name = g_dbus_message_get_error_name(message);
      const std::lock_guard lock(log.mutex);
      log.replies[g_dbus_message_get_reply_serial(message)] = {name ? name : "",
                                                               errorText(message)};
    }
    return message;
  }
  static void forget(gpointer data) { delete static_cast<std::shared_ptr<ErrorLog>*>(data); }
};

KivodConnection::KivodConnection(const std::string& bus, std::chrono::milliseconds timeout)
    : m_timeout(timeout), m_errors(std::make_shared<ErrorLog>()) {
  std::string address = bus;
  ErrorPtr error;
  if (bus == "system" || bus == "session") {
    m_busName = "the " + bus + " bus";
    kivo::CHandle<gchar, g_free> found(g_dbus_address_get_for_bus_sync(
        bus == "system" ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, nullptr, kivo::outParam(error)));
    if (!found) throw Failure(kExitUnreachable, "cannot find " + m_busName + ": " + error->message);
    address = found.get();
  } else {
    m_busName = "the bus at " + bus;
  }
  // A connection of its own rather than GLib's shared one, which would end
  // the process when the bus goes away.
  m_connection.reset(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, kivo::outParam(error)));
  if (!m_connection) {
    throw Failure(kExitUnreachable, "cannot connect to " + m_busName + ": " + error->message);
  }
  m_filter =
      g_dbus_connection_add_filter(m_connection.get(), ErrorLog::filter,
                                   new std::shared_ptr<ErrorLog>(m_errors), ErrorLog::forget);
}

KivodConnection::~KivodConnection() {
  // Flushes what is still queued, then stops the thread that runs the filter.
  g_dbus_connection_close_sync(m_connection.get(), nullptr, nullptr);
  g_dbus_connection_remove_filter(m_connection.get(), m_filter);
}

VariantPtr KivodConnection::callOn(const char* destination, const char* path, const char* interface,
                                   const char* member, GVariant* args) {
  MessagePtr message(g_dbus_message_new_method_call(destination, path, interface, member));
  if (args != nullptr) g_dbus_message_set_body(message.get(), args);
  // kivod is a system service started by the service manager, never by a
  // question to it (and its bus has no activation file for it anyway).
  g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
  ErrorPtr error;
  MessagePtr reply(g_dbus_connection_send_message_with_reply_sync(
      m_connection.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
      static_cast<int>(m_timeout.count()), nullptr, nullptr, kivo::outParam(error)));
  const ErrorContext context{member, m_busName};
  if (!reply) {
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      throw Failure(kExitUnreachable, std::string("kivod did not answer ") + member + " within " +
                                          secondsText(m_timeout));
    }
    throw Failure(kExitUnreachable, "lost " + m_busName + ": " + error->message);
  }
  if (g_dbus_message_get_message_type(reply.get()) == G_DBUS_MESSAGE_TYPE_ERROR) {
    const char* name = g_dbus_message_get_error_name(reply.get());
    throw failureOfErrorReply(name ? name : "", errorText(reply.get()), context);
  }
  GVariant* body = g_dbus_message_get_body(reply.get());
  return VariantPtr(body != nullptr ? g_variant_ref(body) : g_variant_new_tuple(nullptr, 0));
}

void KivodConnection::requireKivod() {
  VariantPtr owned = callOn("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameHasOwner", g_variant_new("(s)", kName));
  gboolean has = FALSE;
  if (g_variant_is_of_type(owned.get(), G_VARIANT_TYPE("(b)")))
    g_variant_get(owned.get(), "(b)", &has);
  if (!has) throw Failure(kExitUnreachable, "kivod is not running on " + m_busName);
}

VariantPtr KivodConnection::call(const char* member, GVariant* args) {
  return callOn(kName, kPath, kInterface, member, args);
}

void KivodConnection::sendSignal(const char* member, GVariant* args, bool stopping) {
  MessagePtr message(g_dbus_message_new_signal(kPath, kInterface, member));
  // Addressed to kivod alone: nobody else needs to hear it.
  g_dbus_message_set_destination(message.get(), kName);
  if (args != nullptr) g_dbus_message_set_body(message.get(), args);
  // GDBus marks signals as wanting no reply; this one wants kivod's refusal.
  g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
  guint32 serial = 0;
  ErrorPtr error;
  if (!g_dbus_connection_send_message(m_connection.get(), message.get(),
                                      G_DBUS_SEND_MESSAGE_FLAGS_NONE, &serial,
                                      kivo::outParam(error))) {
    throw Failure(kExitUnreachable, "lost " + m_busName + ": " + error->message);
  }
  // kivod asks the bus which user sent the signal, so this connection must
  // stay until kivod has read it. kivod reads its messages in order: once
  // it has answered a later call, the signal is handled and any refusal of
  // it has arrived before that answer.
  try {
    callOn(kName, "/", "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
  } catch (const Failure&) {
    if (!stopping) throw;
  }
  std::optional<ErrorLog::Entry> refusal;
  {
    const std::lock_guard lock(m_errors->mutex);
    if (auto found = m_errors->replies.find(serial); found != m_errors->replies.end()) {
      refusal = found->second;
    }
  }
  if (refusal) throw failureOfErrorReply(refusal->name, refusal->text, {member, m_busName});
}

Settings KivodConnection::settings() {
  VariantPtr reply = call("getSettings", nullptr);
  Settings settings;
  // One (ss) argument per setting, not an array.
  for (gsize i = 0, n = g_variant_n_children(reply.get()); i < n; ++i) {
    VariantPtr entry(g_variant_get_child_value(reply.get(), i));
    if (!g_variant_is_of_type(entry.get(), G_VARIANT_TYPE("(ss)"))) {
      throw Failure(kExitDaemonError, std::string("kivod answered getSettings with ") +
                                          g_variant_get_type_string(reply.get()) +
                                          " instead of (ss) structures");
    }
    const char* key = nullptr;
    const char* value = nullptr;
    g_variant_get(entry.get(), "(&s&s)", &key, &value);
    settings.emplace_back(key, value);
  }
  return settings;
}

bool KivodConnection::waitUntilGone() {
  struct Wait {
    kivo::CHandle<GMainLoop, g_main_loop_unref> loop{g_main_loop_new(nullptr, FALSE)};
    bool gone = false;
  } wait;
  const guint watch = g_bus_watch_name_on_connection(
      m_connection.get(), kName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        w->gone = true;
        g_main_loop_quit(w->loop.get());
      },
      &wait, nullptr);
  const kivo::ScopedSource deadline(g_timeout_add(
      static_cast<guint>(m_timeout.count()),
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<Wait*>(data)->loop.get());
        return G_SOURCE_CONTINUE;
      },
      &wait));
  g_main_loop_run(wait.loop.get());
  g_bus_unwatch_name(watch);
  return wait.gone;
}

}  // namespace kivoctl
