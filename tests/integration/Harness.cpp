/*
 * Provides the process and bus helpers the integration tests drive. It starts a dbus-daemon from a
 * generated configuration on a private socket and seeds a fake file root for kivod. Child-process
 * wrappers redirect output to files and reap exit status, and a libdbus client offers blocking
 * call, send and polling helpers. A test normally gets a PrivateBus and a KivoRoot, starts kivod
 * through DaemonTest with an environment pointing at both, and talks to it through Client, whose
 * messages the builders and decoders here turn to and from plain values. All waiting goes through
 * waitFor, which polls a condition until a deadline.
 */
#include "Harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/FileDescriptor.h"

namespace kivotest {
namespace fs = std::filesystem;

// The condition is checked before the deadline, so it is evaluated at least once and a condition
// that turns true on the last poll still counts. Between checks the loop sleeps 5 ms, so a 10 s
// timeout means about 2000 polls.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (cond()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

namespace {

// The argument and environment arrays are built before fork, so the child only calls open, dup2,
// execve and _exit. The pointers refer to the caller's strings, which stay alive until execve.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& outPath, const std::string& errPath) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // Stdout and stderr go to truncated files that the parent reads later, and stdin is /dev/null
    // so the child never reads the test's input.
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(argv[0], argv.data(), envp.data());
    // Status 127 reports a failed execve, and _exit skips the forked copy of the test process's
    // atexit handlers and stream buffers.
    _exit(127);
  }
  return pid;
}

// A child that has already exited is reaped without a signal. Otherwise it gets SIGKILL and is
// waited for, so no zombie is left. A pid of 0 or below, from a failed fork or after
// PrivateBus::kill, is ignored.
void stopChild(pid_t pid) {
  if (pid <= 0) return;
  if (waitpid(pid, nullptr, WNOHANG) == pid) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The first executable candidate wins; otherwise the bare name is passed to execve unchanged.
std::string dbusDaemonPath() {
  for (const char* candidate : {"/usr/bin/dbus-daemon", "/bin/dbus-daemon"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return "dbus-daemon";
}

}  // namespace

// Writes a system-type bus configuration that listens on a socket in the bus's own temporary
// directory, then runs dbus-daemon in the foreground with it. With no policy file, every user may
// own names and send anything. With one, the default context denies owning names and method calls
// except to the bus driver, then includes the file, so only what that file grants works.
PrivateBus::PrivateBus(const std::string& policyFile) {
  const std::string socket = m_dir.path() + "/system_bus_socket";
  const std::string config = m_dir.path() + "/bus.conf";
  // These rules are shared by both variants, so answers to requested calls and delivery of every
  // message type are allowed either way.
  const std::string replies =
      "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
      "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
      "    <allow receive_type=\"method_call\"/>\n"
      "    <allow receive_type=\"method_return\"/>\n"
      "    <allow receive_type=\"error\"/>\n"
      "    <allow receive_type=\"signal\"/>\n";
  const std::string policy = policyFile.empty()
                                 ? "  <policy context=\"default\">\n"
                                   "    <allow user=\"*\"/>\n"
                                   "    <allow own=\"*\"/>\n"
                                   "    <allow send_type=\"method_call\"/>\n"
                                   "    <allow send_type=\"signal\"/>\n"
                                   // Even the answer to a signal: kivod's
                                   // refusal of a bad one.
                                   "    <allow send_requested_reply=\"false\" "
                                   "send_type=\"error\"/>\n"
                                   "    <allow receive_requested_reply=\"false\" "
                                   "receive_type=\"error\"/>\n" +
                                       replies + "  </policy>\n"
                                 : "  <policy context=\"default\">\n"
                                   "    <allow user=\"*\"/>\n"
                                   "    <deny own=\"*\"/>\n"
                                   "    <deny send_type=\"method_call\"/>\n"
                                   "    <allow send_type=\"signal\"/>\n" +
                                       replies +
                                       "    <allow send_destination=\"org.freedesktop.DBus\" "
                                       "send_interface=\"org.freedesktop.DBus\"/>\n"
                                       "  </policy>\n"
                                       "  <include>" +
                                       policyFile + "</include>\n";
  writeFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>system</type>\n"
            "  <listen>unix:path=" +
                socket + "</listen>\n  <auth>EXTERNAL</auth>\n" + policy + "</busconfig>\n");
  m_address = "unix:path=" + socket;
  // --nofork keeps dbus-daemon itself as the child whose pid stopChild kills, and --nopidfile
  // stops it writing a pid file.
  m_pid = spawn({dbusDaemonPath(), "--config-file=" + config, "--nofork", "--nopidfile"}, {},
                m_dir.path() + "/bus.out", m_dir.path() + "/bus.err");
  // The socket file appears when it is bound, a moment before the bus
  // listens on it: wait until it takes a connection.
  auto accepts = [&] {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    kivo::FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return probe.get() >= 0 &&
           connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  };
  // If the bus does not accept a connection within 10 s, the constructor throws with the bus's
  // stderr so the test fails showing the cause.
  if (!waitFor(accepts, 10s)) {
    throw std::runtime_error("dbus-daemon did not start: " + readFile(m_dir.path() + "/bus.err"));
  }
  // Users other than root connect too, as to a system bus; the bus tells
  // the daemon who they are.
  chmod(m_dir.path().c_str(), 0755);
  chmod(socket.c_str(), 0666);
}

PrivateBus::~PrivateBus() {
  stopChild(m_pid);
}

// Stops the bus early; resetting the pid turns the destructor's stopChild into a no-op.
void PrivateBus::kill() {
  stopChild(m_pid);
  m_pid = -1;
}

// Seeds the private root with the defaults file from the source tree, so each test starts from the
// shipped settings.
KivoRoot::KivoRoot() {
  writeFile(file("/usr/share/kivo/kivod.schemas"),
            readFile(std::string(KIVOD_SOURCE_DIR) + "/data/kivod.schemas"));
}

// The marker file's presence switches R&D mode; removing it when it is already absent is not an
// error.
void KivoRoot::setRdMode(bool on) {
  if (on) {
    writeFile(file("/etc/kivo/rd-mode"), "enabled\n");
  } else {
    fs::remove(file("/etc/kivo/rd-mode"));
  }
}

void KivoRoot::setDefaults(const std::string& text) {
  writeFile(file("/usr/share/kivo/kivod.schemas"), text);
}

Daemon::Daemon(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& outputDir)
    : Daemon(KIVOD_BINARY, args, env, outputDir) {}

Daemon::Daemon(const std::string& binary, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::string& outputDir) {
  // A process-wide counter gives every run its own output files. For example, the third run of a
  // binary named kivod writes <dir>/kivod3.out and <dir>/kivod3.err, so later runs never truncate
  // earlier output.
  static int counter = 0;
  const std::string stem = outputDir + "/" + std::filesystem::path(binary).filename().string() +
                           std::to_string(++counter);
  m_outPath = stem + ".out";
  m_errPath = stem + ".err";
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  m_pid = spawn(argv, env, m_outPath, m_errPath);
}

Daemon::~Daemon() {
  // Only a child not yet reaped is killed, because after waitpid has reaped it the pid may belong
  // to another process.
  if (!m_status) stopChild(m_pid);
}

bool Daemon::running() {
  if (m_status) return false;
  int status = 0;
  if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
    // Records the exit code, or the negated signal number for a killed child, so SIGKILL gives -9.
    // Once this is set, later calls return false without calling waitpid again.
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return false;
  }
  return true;
}

void Daemon::signal(int sig) {
  // No signal is sent once the child has been reaped, for the same pid-reuse reason as in the
  // destructor.
  if (!m_status) kill(m_pid, sig);
}

std::optional<int> Daemon::waitExit(std::chrono::milliseconds timeout) {
  // The result is empty when the child is still running at the timeout, so comparing it with an
  // exit code then fails.
  waitFor([&] { return !running(); }, timeout);
  return m_status;
}

std::optional<int> Daemon::stop(int sig) {
  signal(sig);
  return waitExit();
}

LocationServer::LocationServer(const std::vector<std::string>& args, const std::string& outputDir)
    : m_process(KIVO_SLP_SERVER_BINARY, args, {}, outputDir) {}

bool LocationServer::waitListening() {
  const std::string prefix = "listening on http://127.0.0.1:";
  waitFor(
      [&] { return m_process.out().find("/slp\n") != std::string::npos || !m_process.running(); },
      10s);
  const std::string text = m_process.out();
  if (text.rfind(prefix, 0) != 0) return false;
  m_port = std::stoi(text.substr(prefix.size()));
  return true;
}

// libdbus requires a private connection to be closed before its last reference is dropped, hence
// close before unref.
void closeConnection(DBusConnection* connection) {
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
}

// Opens a private connection, so it is not shared with other libdbus users in the process, and
// registers it to get a unique name; either failure throws with libdbus's message. Exit on
// disconnect is turned off so the bus going away does not end the test process.
Client::Client(const std::string& address) {
  DBusError error;
  dbus_error_init(&error);
  m_connection.reset(dbus_connection_open_private(address.c_str(), &error));
  if (!m_connection || !dbus_bus_register(m_connection.get(), &error)) {
    std::string text = error.message ? error.message : "unknown";
    dbus_error_free(&error);
    throw std::runtime_error("cannot connect to the private bus: " + text);
  }
  dbus_connection_set_exit_on_disconnect(m_connection.get(), FALSE);
}

std::string Client::uniqueName() const {
  return dbus_bus_get_unique_name(m_connection.get());
}

// Errors from the ownership query are discarded and read as not owned.
bool Client::hasOwner(const std::string& name) {
  DBusError error;
  dbus_error_init(&error);
  bool owned = dbus_bus_name_has_owner(m_connection.get(), name.c_str(), &error);
  dbus_error_free(&error);
  return owned;
}

bool Client::waitForOwner(const std::string& name, std::chrono::milliseconds timeout) {
  return waitFor([&] { return hasOwner(name); }, timeout);
}

Message Client::newCall(const std::string& path, const std::string& interface,
                        const std::string& member, const std::string& destination) {
  return Message(dbus_message_new_method_call(destination.c_str(), path.c_str(), interface.c_str(),
                                              member.c_str()));
}

Message Client::newSignal(const std::string& path, const std::string& interface,
                          const std::string& member) {
  return Message(dbus_message_new_signal(path.c_str(), interface.c_str(), member.c_str()));
}

// Blocks until a reply arrives or the timeout passes. It returns null when the send fails or no
// reply comes, and passes error replies from the daemon through unchanged so tests can inspect
// them.
Message Client::call(Message message, std::chrono::milliseconds timeout) {
  kivo::CHandle<DBusPendingCall, dbus_pending_call_unref> pending;
  const bool sent =
      dbus_connection_send_with_reply(m_connection.get(), message.get(), kivo::outParam(pending),
                                      static_cast<int>(timeout.count()));
  if (!sent || !pending) return nullptr;
  dbus_pending_call_block(pending.get());
  Message reply(dbus_pending_call_steal_reply(pending.get()));
  // libdbus turns a missing reply into a NoReply error of its own making.
  if (reply && dbus_message_is_error(reply.get(), DBUS_ERROR_NO_REPLY)) return nullptr;
  return reply;
}

Message Client::call(const std::string& path, const std::string& interface,
                     const std::string& member, std::chrono::milliseconds timeout) {
  return call(newCall(path, interface, member), timeout);
}

// Flushing makes sure the message has left the connection before the next test step; no reply is
// waited for.
void Client::send(Message message) {
  dbus_connection_send(m_connection.get(), message.get(), nullptr);
  dbus_connection_flush(m_connection.get());
}

// Reads the connection directly instead of using a pending call. Every incoming message whose
// reply serial differs from the sent serial, signals included, is dropped while waiting. Returns
// null on send failure or timeout.
Message Client::sendForReply(Message message, std::chrono::milliseconds timeout) {
  dbus_uint32_t serial = 0;
  if (!dbus_connection_send(m_connection.get(), message.get(), &serial)) return nullptr;
  dbus_connection_flush(m_connection.get());
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    dbus_connection_read_write(m_connection.get(), 10);
    while (DBusMessage* raw = dbus_connection_pop_message(m_connection.get())) {
      Message reply(raw);
      if (dbus_message_get_reply_serial(reply.get()) == serial) return reply;
    }
  }
  return nullptr;
}

// Runs body in a forked child that switches to the given number as both group and user and opens
// its own bus connection. Whatever string body returns comes back over a pipe; failures in the
// child come back as text starting with "child failed".
std::string runAs(uid_t uid, const std::string& address,
                  const std::function<std::string(Client&)>& body) {
  int channel[2];
  if (pipe(channel) != 0) return "child failed: no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    std::string result;
    // The group is set first because after setuid a process without root may no longer change its
    // group.
    if (setgid(uid) != 0 || setuid(uid) != 0) {
      result = "child failed: cannot switch user";
    } else {
      try {
        Client client(address);
        result = body(client);
      } catch (const std::exception& e) {
        result = std::string("child failed: ") + e.what();
      }
    }
    // The loop handles write taking only part of the string.
    for (std::size_t done = 0; done < result.size();) {
      const ssize_t n = write(channel[1], result.data() + done, result.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Never back into the test runner: no atexit handlers, no gtest report.
    _exit(0);
  }
  close(channel[1]);
  std::string result;
  char buffer[512];
  // Reading ends when the child's end closes at exit; the parent closed its own write end first,
  // otherwise read would never see end of file.
  for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) result.append(buffer, n);
  close(channel[0]);
  // When fork failed, closing the write end left the pipe without writers, so the read loop ended
  // at once and the fixed message is returned.
  if (pid < 0) return "child failed: no fork";
  waitpid(pid, nullptr, 0);
  return result;
}

bool Client::requestName(const std::string& name) {
  DBusError error;
  dbus_error_init(&error);
  // DO_NOT_QUEUE makes the request fail at once when another connection owns the name. Only
  // becoming primary owner counts, so asking again for a name this connection already holds also
  // returns false.
  int result =
      dbus_bus_request_name(m_connection.get(), name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
  dbus_error_free(&error);
  return result == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
}

// Drains the connection until the duration ends. Each message is passed to handler, if one is set,
// and released after it returns.
void Client::pump(std::chrono::milliseconds duration,
                  const std::function<bool(DBusMessage*)>& handler) {
  const auto deadline = Clock::now() + duration;
  while (Clock::now() < deadline) {
    dbus_connection_read_write(m_connection.get(), 10);
    while (DBusMessage* raw = dbus_connection_pop_message(m_connection.get())) {
      Message message(raw);
      if (handler) handler(message.get());
    }
  }
}

std::string errorName(DBusMessage* reply) {
  // Empty for null and for every message that is not an error.
  if (reply == nullptr || dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_ERROR) return {};
  return dbus_message_get_error_name(reply);
}

std::string errorText(DBusMessage* reply) {
  // The first string argument of an error is its text; empty for any other message.
  if (errorName(reply).empty()) return {};
  return firstString(reply);
}

std::string firstString(DBusMessage* reply) {
  // Empty for null, for no arguments, or for a first argument that is not a string.
  if (reply == nullptr) return {};
  DBusMessageIter iter;
  if (!dbus_message_iter_init(reply, &iter) ||
      dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) {
    return {};
  }
  const char* text = nullptr;
  dbus_message_iter_get_basic(&iter, &text);
  return text ? text : "";
}

Message currentPositionCall(std::uint32_t mask, std::int32_t usage) {
  Message call = Client::newCall(kPath, kIface, "currentPosition");
  const dbus_uint16_t zero = 0;
  // Arguments in order: mask as uint32, usage as int32, then two uint16 zeros, sent to the
  // daemon's path and interface.
  dbus_message_append_args(call.get(), DBUS_TYPE_UINT32, &mask, DBUS_TYPE_INT32, &usage,
                           DBUS_TYPE_UINT16, &zero, DBUS_TYPE_UINT16, &zero, DBUS_TYPE_INVALID);
  return call;
}

Message lastKnownPositionCall(std::uint32_t mask, std::uint16_t first) {
  Message call = Client::newCall(kPath, kIface, "lastKnownPosition");
  const dbus_uint16_t zero = 0;
  dbus_message_append_args(call.get(), DBUS_TYPE_UINT32, &mask, DBUS_TYPE_UINT16, &first,
                           DBUS_TYPE_UINT16, &zero, DBUS_TYPE_INVALID);
  return call;
}

Message currentMeasurementsCall(std::uint32_t mask) {
  Message call = Client::newCall(kPath, kIface, "currentMeasurements");
  dbus_message_append_args(call.get(), DBUS_TYPE_UINT32, &mask, DBUS_TYPE_INVALID);
  return call;
}

Message convertToPositionCall(const std::string& measurements, std::int32_t usage) {
  Message call = Client::newCall(kPath, kIface, "convertToPosition");
  const char* text = measurements.c_str();
  const dbus_uint16_t zero = 0;
  dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INT32, &usage,
                           DBUS_TYPE_UINT16, &zero, DBUS_TYPE_UINT16, &zero, DBUS_TYPE_INVALID);
  return call;
}

// Reads consecutive struct arguments, each taken as a pair of strings, and stops at the first
// argument that is not a struct; a reply with no arguments gives an empty list.
std::vector<std::pair<std::string, std::string>> settingsOf(DBusMessage* reply) {
  std::vector<std::pair<std::string, std::string>> entries;
  DBusMessageIter iter;
  if (reply == nullptr || !dbus_message_iter_init(reply, &iter)) return entries;
  do {
    if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRUCT) break;
    DBusMessageIter entry;
    dbus_message_iter_recurse(&iter, &entry);
    const char* key = nullptr;
    const char* value = nullptr;
    dbus_message_iter_get_basic(&entry, &key);
    dbus_message_iter_next(&entry);
    dbus_message_iter_get_basic(&entry, &value);
    entries.emplace_back(key, value);
  } while (dbus_message_iter_next(&iter));
  return entries;
}

// Starts from the shipped defaults. For a key already present, the text between the <value> after
// its key element and the next </value> is replaced, where 7 is the length of "<value>". A missing
// key gets a new item inserted before the last closing kivoconfig tag. Values are inserted as
// given, without XML escaping.
std::string defaultsWith(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::string text = readFile(std::string(KIVOD_SOURCE_DIR) + "/data/kivod.schemas");
  for (const auto& [key, value] : settings) {
    const std::string item = "<key>" + key + "</key>";
    const auto at = text.find(item);
    if (at == std::string::npos) {
      text.insert(text.rfind("</kivoconfig>"),
                  "<item>" + item + "<value>" + value + "</value></item>\n");
      continue;
    }
    const auto begin = text.find("<value>", at) + 7;
    text.replace(begin, text.find("</value>", begin) - begin, value);
  }
  return text;
}

std::vector<std::string> DaemonTest::environment(const std::vector<std::string>& extra) const {
  // The daemon sees only this environment: the private root, the private bus as its system bus,
  // LANG=C, the runner's PATH when set, and then the extra entries.
  std::vector<std::string> env{"KIVOD_ROOT=" + root.path(),
                               "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address(), "LANG=C"};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::unique_ptr<Daemon> DaemonTest::start(const std::vector<std::string>& args,
                                          const std::vector<std::string>& extraEnv) {
  return std::make_unique<Daemon>(args, environment(extraEnv), output.path());
}

std::unique_ptr<Daemon> DaemonTest::startOwning(const std::vector<std::string>& args,
                                                const std::vector<std::string>& extraEnv) {
  auto daemon = start(args, extraEnv);
  // On timeout the failure is recorded but the daemon is still returned, so the test's own checks
  // and the Daemon destructor still run.
  if (!client().waitForOwner(kName, 10s)) {
    ADD_FAILURE() << "kivod did not take its name; stderr: " << daemon->err();
    return daemon;
  }
  // The name is owned before the signal matches are in place; an answer
  // from the main loop says that start-up is over.
  if (!client().call("/", "org.freedesktop.DBus.Introspectable", "Introspect", 10s)) {
    ADD_FAILURE() << "kivod owns its name but does not answer";
  }
  return daemon;
}

Client& DaemonTest::client() {
  // The client is created on first use, after the fixture's bus exists, and reused for the rest of
  // the test.
  if (!m_client) m_client = std::make_unique<Client>(bus.address());
  return *m_client;
}

}  // namespace kivotest
