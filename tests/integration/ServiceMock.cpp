/*
 * Runs python3-dbusmock as a child process on the private test bus and talks to it over a GDBus
 * connection of its own. The constructor starts the process, opens that connection and then waits
 * for the mock to own its bus name, so calls made afterwards reach a mock that is already serving.
 * call() sends a method whose arguments are GVariant text and returns the reply printed as text;
 * mock() and setMethod() build on it to drive the mock's own interface. Errors become gtest
 * failures and empty strings rather than exceptions, and destruction stops the child with SIGTERM.
 */
#include "ServiceMock.h"

namespace kivotest {

ServiceMock::ServiceMock(const PrivateBus& bus, const std::vector<std::string>& args,
                         const std::string& busName, const std::string& outputDir)
    : m_busName(busName) {
  // --system makes dbusmock use the system bus, and the environment below points that bus at the
  // private one; the caller's arguments follow these.
  std::vector<std::string> all{"-m", "dbusmock", "--system"};
  all.insert(all.end(), args.begin(), args.end());
  // The child gets the private bus as DBUS_SYSTEM_BUS_ADDRESS, a UTF-8 locale and a fixed PATH.
  m_process =
      std::make_unique<Daemon>(KIVO_TEST_PYTHON, all,
                               std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address(),
                                                        "LANG=C.UTF-8", "PATH=/usr/bin:/bin"},
                               outputDir);
  kivo::CHandle<GError, g_error_free> error;
  // Authenticated and registered as a message-bus connection, so calls can address the mock by its
  // well-known name.
  m_connection.reset(g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, kivo::outParam(error)));
  // Without a connection the name wait is skipped, and every later call() returns "" at once.
  if (!m_connection) {
    ADD_FAILURE() << "no connection to the test bus: " << error->message;
    return;
  }
  // Waits up to 20 s for the name to get an owner; on failure the mock's stderr shows why Python
  // did not start.
  Client watcher(bus.address());
  EXPECT_TRUE(watcher.waitForOwner(busName, 20s))
      << "python3-dbusmock did not take " << busName << ": " << m_process->err();
}

ServiceMock::~ServiceMock() {
  // Signals the child before the members are destroyed, so the mock's name leaves the bus while
  // this object still exists.
  stop();
}

std::unique_ptr<ServiceMock> ServiceMock::fromTemplate(const PrivateBus& bus,
                                                       const std::string& name,
                                                       const std::string& busName,
                                                       const std::string& outputDir) {
  // The constructor is private, so make_unique cannot reach it and the factories use new directly.
  return std::unique_ptr<ServiceMock>(new ServiceMock(bus, {"-t", name}, busName, outputDir));
}

std::unique_ptr<ServiceMock> ServiceMock::plain(const PrivateBus& bus, const std::string& busName,
                                                const std::string& path,
                                                const std::string& interface, bool objectManager,
                                                const std::string& outputDir) {
  std::vector<std::string> args;
  // -m must come before the positional name, path and interface, as in the command line the header
  // gives.
  if (objectManager) args.push_back("-m");
  args.insert(args.end(), {busName, path, interface});
  return std::unique_ptr<ServiceMock>(new ServiceMock(bus, args, busName, outputDir));
}

std::string ServiceMock::call(const std::string& path, const std::string& interface,
                              const std::string& member, const std::string& arguments) {
  // A mock that failed to connect has already reported that, so calls return "" without adding
  // more failures.
  if (!m_connection) return "";
  kivo::CHandle<GError, g_error_free> error;
  GVariant* parameters =
      g_variant_parse(nullptr, arguments.c_str(), nullptr, nullptr, kivo::outParam(error));
  if (parameters == nullptr) {
    ADD_FAILURE() << "bad arguments " << arguments << ": " << error->message;
    return "";
  }
  // Blocks for at most 10000 ms; the mock answers from its own process, so the test thread waiting
  // here cannot starve it.
  kivo::CHandle<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
      m_connection.get(), m_busName.c_str(), path.c_str(), interface.c_str(), member.c_str(),
      parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, kivo::outParam(error)));
  if (!reply) {
    ADD_FAILURE() << member << " on " << path << " failed: " << error->message;
    return "";
  }
  // FALSE prints the reply without type annotations.
  kivo::CHandle<gchar, g_free> text(g_variant_print(reply.get(), FALSE));
  return text.get();
}

std::string ServiceMock::mock(const std::string& path, const std::string& member,
                              const std::string& arguments) {
  return call(path, "org.freedesktop.DBus.Mock", member, arguments);
}

void ServiceMock::setMethod(const std::string& path, const std::string& interface,
                            const std::string& name, const std::string& inSignature,
                            const std::string& outSignature, const std::string& code) {
  // AddMethod takes its five strings as one tuple; quoting each through pythonString keeps quotes
  // and backslashes in the Python body intact through the GVariant parse.
  mock(path, "AddMethod",
       "(" + pythonString(interface) + ", " + pythonString(name) + ", " +
           pythonString(inSignature) + ", " + pythonString(outSignature) + ", " +
           pythonString(code) + ")");
}

void ServiceMock::stop() {
  // Only a running child is signalled, so an explicit stop() followed by the destructor sends
  // SIGTERM once.
  if (m_process && m_process->running()) m_process->stop(SIGTERM);
}

std::string pythonString(const std::string& text) {
  // GVariant text and Python agree on this quoting for what tests send.
  kivo::CHandle<GVariant, g_variant_unref> value(
      g_variant_ref_sink(g_variant_new_string(text.c_str())));
  // ref_sink above takes ownership of the floating string, so the handle's unref frees it.
  kivo::CHandle<gchar, g_free> quoted(g_variant_print(value.get(), FALSE));
  return quoted.get();
}

}  // namespace kivotest
