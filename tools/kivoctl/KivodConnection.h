// KivodConnection: kivoctl's one connection to the bus kivod is on, and the
// two ways of talking to kivod over it: method calls, which kivod answers,
// and control signals, which it answers only when it refuses them. Every
// failure is thrown as a Failure that already says what went wrong.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/CHandle.h"

namespace kivoctl {

using VariantPtr = kivo::CHandle<GVariant, g_variant_unref>;
using Settings = std::vector<std::pair<std::string, std::string>>;

class KivodConnection {
 public:
  // bus: "system" (DBUS_SYSTEM_BUS_ADDRESS when set), "session" or a D-Bus
  // address. Throws when the bus cannot be reached.
  KivodConnection(const std::string& bus, std::chrono::milliseconds timeout);
  ~KivodConnection();
  KivodConnection(const KivodConnection&) = delete;
  KivodConnection& operator=(const KivodConnection&) = delete;

  // "the system bus", "the session bus" or "the bus at ADDRESS".
  const std::string& busName() const { return m_busName; }

  // Throws unless kivod owns its name: it is never started on demand.
  void requireKivod();

  // Calls one of kivod's methods and returns the reply's arguments as a
  // tuple. args is a floating tuple (or nullptr for none) and is consumed.
  VariantPtr call(const char* member, GVariant* args);

  // Sends one of kivod's control signals and returns once kivod has read
  // it; throws kivod's (or the bus's) refusal. args as for call().
  // stopping: the signal may stop kivod, so its not answering afterwards
  // is no failure.
  void sendSignal(const char* member, GVariant* args, bool stopping = false);

  // Every setting, in kivod's order.
  Settings settings();

  // Waits until kivod's name has no owner; false when it still has one
  // after the time-out.
  bool waitUntilGone();

  std::chrono::milliseconds timeout() const { return m_timeout; }

 private:
  struct ErrorLog;

  VariantPtr callOn(const char* destination, const char* path, const char* interface,
                    const char* member, GVariant* args);

  kivo::CHandle<GDBusConnection, g_object_unref> m_connection;
  std::string m_busName;
  std::chrono::milliseconds m_timeout;
  // Shared with the filter, which runs on GDBus's own thread.
  std::shared_ptr<ErrorLog> m_errors;
  guint m_filter = 0;
};

}  // namespace kivoctl
