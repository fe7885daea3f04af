// Integration-test harness: a private dbus-daemon playing the system bus,
// a root directory for the daemon's fixed paths, the real kivod binary, and
// a client connection with helpers that always wait with a deadline.
#pragma once

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TestUtil.h"
#include "base/CHandle.h"

namespace kivotest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls cond every few milliseconds until it holds or timeout passes.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

inline std::string readFile(const std::string& path) {
  return slurp(path);
}
inline void writeFile(const std::string& path, const std::string& text) {
  spit(path, text);
}
using TempDir = ScratchDir;

// dbus-daemon on a socket of its own, open to every user. Without a policy
// file its configuration is permissive (unasked error replies too); with one
// it denies owning names and calling methods by default, as a system bus
// does, and includes that file.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& policyFile = "");
  ~PrivateBus();
  const std::string& address() const { return m_address; }
  // Kills the bus daemon, as a crashed system bus would go away.
  void kill();

 private:
  TempDir m_dir;
  std::string m_address;
  pid_t m_pid = -1;
};

// The daemon's KIVOD_ROOT: holds the shipped defaults file, and the R&D
// flag when asked for.
class KivoRoot {
 public:
  KivoRoot();
  const std::string& path() const { return m_dir.path(); }
  std::string file(const std::string& absPath) const { return path() + absPath; }
  void setRdMode(bool on);
  void setDefaults(const std::string& text);

 private:
  TempDir m_dir;
};

// One run of a program (by default the real kivod binary), its output kept
// in files; killed if still running at the end.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& args, const std::vector<std::string>& env,
         const std::string& outputDir);
  Daemon(const std::string& binary, const std::vector<std::string>& args,
         const std::vector<std::string>& env, const std::string& outputDir);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return m_pid; }
  bool running();
  void signal(int sig);
  // Exit status, or nothing if it was still running at the deadline (or died
  // from a signal: then -signal).
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s);
  // Signals the process and waits for its exit.
  std::optional<int> stop(int sig = SIGTERM);
  std::string out() const { return readFile(m_outPath); }
  std::string err() const { return readFile(m_errPath); }

 private:
  pid_t m_pid = -1;
  std::optional<int> m_status;
  std::string m_outPath;
  std::string m_errPath;
};

// The reference location server on a free port of its own.
class LocationServer {
 public:
  LocationServer(const std::vector<std::string>& args, const std::string& outputDir);
  // Waits for its "listening on" line; false when it exited or never said.
  bool waitListening();
  int port() const { return m_port; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/slp"; }
  Daemon& process() { return m_process; }

 private:
  Daemon m_process;
  int m_port = 0;
};

using Message = kivo::CHandle<DBusMessage, dbus_message_unref>;

// Where kivod's methods and signals are addressed.
inline constexpr const char* kPath = "/com/zarel/location/kivod";
inline constexpr const char* kIface = "com.zarel.location.kivod";
inline constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";

// A private connection must be closed before its last reference goes.
void closeConnection(DBusConnection* connection);

// A client on the private bus.
class Client {
 public:
  explicit Client(const std::string& address);
  DBusConnection* connection() const { return m_connection.get(); }
  std::string uniqueName() const;

  bool hasOwner(const std::string& name);
  bool waitForOwner(const std::string& name, std::chrono::milliseconds timeout);

  // Calls a method and waits for its reply (a method return or an error);
  // nullptr when none came before the timeout.
  Message call(Message message, std::chrono::milliseconds timeout = 5s);
  Message call(const std::string& path, const std::string& interface, const std::string& member,
               std::chrono::milliseconds timeout = 5s);
  static Message newCall(const std::string& path, const std::string& interface,
                         const std::string& member,
                         const std::string& destination = "com.zarel.location.kivod");
  static Message newSignal(const std::string& path, const std::string& interface,
                           const std::string& member);
  void send(Message message);
  // Sends message (a signal too) and waits for a reply to it: what the
  // daemon answers to a refused or malformed signal, or the bus's refusal.
  // nullptr when none came before the timeout.
  Message sendForReply(Message message, std::chrono::milliseconds timeout = 2s);

  // Claims a well-known name for a test peer.
  bool requestName(const std::string& name);
  // Dispatches incoming messages for a while, handing each to handler.
  void pump(std::chrono::milliseconds duration,
            const std::function<bool(DBusMessage*)>& handler = {});

 private:
  kivo::CHandle<DBusConnection, closeConnection> m_connection;
};

// A uid that is not root, for senders the daemon must not obey.
inline constexpr uid_t kNobody = 65534;

// Runs body in a forked child that has dropped to uid, with a connection of
// its own to the bus at address, and returns what body returned (or a text
// starting "child failed" when the child could not get that far). Only root
// can switch users: callers skip otherwise.
std::string runAs(uid_t uid, const std::string& address,
                  const std::function<std::string(Client&)>& body);

// The positioning method calls, addressed to kivod; the two 16-bit
// arguments that callers leave 0 are 0.
// Masks and usages default to WLAN and "any network".
Message currentPositionCall(std::uint32_t mask = 1, std::int32_t usage = 1);
Message lastKnownPositionCall(std::uint32_t mask, std::uint16_t first);
Message currentMeasurementsCall(std::uint32_t mask = 1);
Message convertToPositionCall(const std::string& measurements, std::int32_t usage = 1);

// Every (key, value) structure of a getSettings reply, in order; empty for
// no reply or an error.
std::vector<std::pair<std::string, std::string>> settingsOf(DBusMessage* reply);

// The shipped defaults file with each key set to its value, added where the
// file does not have it.
std::string defaultsWith(const std::vector<std::pair<std::string, std::string>>& settings);

// Error name and text of an error reply, or empty texts for a method return.
std::string errorName(DBusMessage* reply);
std::string errorText(DBusMessage* reply);
std::string firstString(DBusMessage* reply);

// The usual test set-up: a bus, a root and a way to start kivod on them.
class DaemonTest : public ::testing::Test {
 protected:
  static constexpr const char* kName = "com.zarel.location.kivod";

  PrivateBus bus;
  KivoRoot root;
  TempDir output;

  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;
  std::unique_ptr<Daemon> start(const std::vector<std::string>& args = {},
                                const std::vector<std::string>& extraEnv = {});
  // Starts kivod and waits until it owns its name and answers calls.
  std::unique_ptr<Daemon> startOwning(const std::vector<std::string>& args = {},
                                      const std::vector<std::string>& extraEnv = {});
  Client& client();

 private:
  std::unique_ptr<Client> m_client;
};

}  // namespace kivotest
