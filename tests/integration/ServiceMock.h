// A radio service played by python3-dbusmock on the private bus: a
// template (NetworkManager) or a plain object that the test fills with
// methods and properties through the mock's own interface.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "Harness.h"

namespace kivotest {

class ServiceMock {
 public:
  // python3 -m dbusmock --system -t NAME.
  static std::unique_ptr<ServiceMock> fromTemplate(const PrivateBus& bus, const std::string& name,
                                                   const std::string& busName,
                                                   const std::string& outputDir);
  // python3 -m dbusmock --system [-m] NAME PATH INTERFACE.
  static std::unique_ptr<ServiceMock> plain(const PrivateBus& bus, const std::string& busName,
                                            const std::string& path, const std::string& interface,
                                            bool objectManager, const std::string& outputDir);
  ~ServiceMock();

  // Calls member with arguments in GVariant text form ("('a', uint32 2)")
  // and gives the answer in that form; a failed call fails the test and
  // gives "".
  std::string call(const std::string& path, const std::string& interface, const std::string& member,
                   const std::string& arguments = "()");
  // The same on the mock's own interface, org.freedesktop.DBus.Mock.
  std::string mock(const std::string& path, const std::string& member,
                   const std::string& arguments);
  // Replaces (or adds) a method whose body is Python run by the mock.
  void setMethod(const std::string& path, const std::string& interface, const std::string& name,
                 const std::string& inSignature, const std::string& outSignature,
                 const std::string& code);

  // Stops the mock: its name leaves the bus.
  void stop();
  Daemon& process() { return *m_process; }

 private:
  ServiceMock(const PrivateBus& bus, const std::vector<std::string>& args,
              const std::string& busName, const std::string& outputDir);

  std::unique_ptr<Daemon> m_process;
  kivo::CHandle<GDBusConnection, g_object_unref> m_connection;
  std::string m_busName;
};

// A Python string literal of text, for code handed to the mock.
std::string pythonString(const std::string& text);

}  // namespace kivotest
