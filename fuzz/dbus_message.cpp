// The daemon's D-Bus door: messages built from the input are handed to
// DBusHandler's filter as libdbus hands it what the bus delivers, each
// method and signal with whatever arguments the input gives it.
//
// A DBusHandler cannot exist without a bus: it claims its name, adds its
// match rules and asks who owns the platform services when it starts. So
// each fuzzing process starts one private dbus-daemon, once, and the handler
// connects to it; the inputs themselves never pass through that bus. The
// handler's replies and refusals go out on its own connection, and whatever
// the bus sends back is dropped after each input.
//
// Input: up to 16 records of
//   route     which interface and member (kRoutes); bit 7 turns a method
//             call into a signal and a signal into a method call
//   options   bits 0-2 the sender (kSenders), bit 3 NO_REPLY_EXPECTED,
//             bit 4 big-endian, bit 5 addressed to kivod's name, bit 6
//             tracing on while the message is handled
//   n         signature length, then n signature bytes
//   m         body length, 2 bytes little-endian, then m body bytes (or
//             what is left)
// The header is written here, so libdbus checks the whole message as it
// would one read from the socket; what it refuses is skipped, since no bus
// would deliver it.
#include <dbus/dbus.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "FuzzSupport.h"
#include "config/ConfHandler.h"
#include "core/KMLLog.h"
#include "core/Log.h"
#include "dbus/DBusHandler.h"
#include "dbus/DbusUtils.h"
#include "dbus/ExtConfHandler.h"

namespace {

constexpr const char* kKivod = "com.zarel.location.kivod";

struct Route {
  int type;
  const char* interface;
  const char* member;
};

// Every row of the handler's table that a bus can deliver (libdbus's own
// Disconnected signal cannot be sent), and one member nobody handles.
constexpr Route kRoutes[] = {
    {DBUS_MESSAGE_TYPE_SIGNAL, DBUS_INTERFACE_DBUS, "NameOwnerChanged"},
    {DBUS_MESSAGE_TYPE_SIGNAL, "com.zarel.sysw.signal", "shutdown_ind"},
    {DBUS_MESSAGE_TYPE_SIGNAL, "com.zarel.sysw.signal", "save_unsaved_data_ind"},
    {DBUS_MESSAGE_TYPE_SIGNAL, "com.zarel.rdo.signal", "radio_states_ind"},
    {DBUS_MESSAGE_TYPE_SIGNAL, kKivod, "cancel"},
    {DBUS_MESSAGE_TYPE_SIGNAL, kKivod, "Shutdown"},
    {DBUS_MESSAGE_TYPE_SIGNAL, kKivod, "setLogFile"},
    {DBUS_MESSAGE_TYPE_SIGNAL, kKivod, "setKmlFile"},
    {DBUS_MESSAGE_TYPE_SIGNAL, kKivod, "setSetting"},
    {DBUS_MESSAGE_TYPE_SIGNAL, kKivod, "restartLogging"},
    {DBUS_MESSAGE_TYPE_SIGNAL, "com.zarel.dazozodirize.kivo", "settingMessage"},
    {DBUS_MESSAGE_TYPE_METHOD_CALL, "org.freedesktop.DBus.Introspectable", "Introspect"},
    {DBUS_MESSAGE_TYPE_METHOD_CALL, kKivod, "getSettings"},
    {DBUS_MESSAGE_TYPE_METHOD_CALL, kKivod, "currentPosition"},
    {DBUS_MESSAGE_TYPE_METHOD_CALL, kKivod, "lastKnownPosition"},
    {DBUS_MESSAGE_TYPE_METHOD_CALL, kKivod, "currentMeasurements"},
    {DBUS_MESSAGE_TYPE_METHOD_CALL, kKivod, "convertToPosition"},
    {DBUS_MESSAGE_TYPE_METHOD_CALL, kKivod, "unknownMethod"},
};

// The owners each input starts with; their names are senders below.
constexpr const char* kRadioOwner = ":9.1";
constexpr const char* kFrameworkOwner = ":9.2";
// Owns nothing, and the bus knows no user for it.
constexpr const char* kStranger = ":9.3";

// Senders the handler treats differently; 1 is this process's own unique
// name, which the bus reports as root's (or kivod's own user's).
constexpr const char* kSenders[] = {nullptr,           "",       kRadioOwner, kFrameworkOwner,
                                    DBUS_SERVICE_DBUS, kStranger};

// A D-Bus message in wire format, built field by field.
class Wire {
 public:
  explicit Wire(bool bigEndian) : m_big(bigEndian) {}

  void byte(std::uint8_t value) { m_bytes += static_cast<char>(value); }
  void u32(std::uint32_t value) {
    pad(4);
    for (int i = 0; i < 4; ++i) {
      const int shift = m_big ? 24 - 8 * i : 8 * i;
      byte(static_cast<std::uint8_t>(value >> shift));
    }
  }
  void string(std::string_view text) {
    u32(static_cast<std::uint32_t>(text.size()));
    m_bytes.append(text);
    byte(0);
  }
  void signature(std::string_view text) {
    byte(static_cast<std::uint8_t>(text.size()));
    m_bytes.append(text);
    byte(0);
  }
  // A header field: code, the variant's signature, and its value.
  void field(std::uint8_t code, char type, std::string_view value) {
    pad(8);
    byte(code);
    signature(std::string_view(&type, 1));
    if (type == 'g') {
      signature(value);
    } else {
      string(value);
    }
  }
  void pad(std::size_t alignment) {
    while (m_bytes.size() % alignment != 0) byte(0);
  }
  void patchU32(std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      const int shift = m_big ? 24 - 8 * i : 8 * i;
      m_bytes[offset + i] = static_cast<char>(static_cast<std::uint8_t>(value >> shift));
    }
  }
  void append(std::string_view bytes) { m_bytes.append(bytes); }
  std::size_t size() const { return m_bytes.size(); }
  const std::string& bytes() const { return m_bytes; }

 private:
  bool m_big;
  std::string m_bytes;
};

struct Record {
  Route route;
  const char* sender;
  std::uint8_t flags;
  bool bigEndian;
  bool toKivod;
  bool traced;
  std::string_view signature;
  std::string_view body;
};

DBusMessagePtr demarshal(const Record& record, std::uint32_t serial) {
  Wire wire(record.bigEndian);
  wire.byte(record.bigEndian ? 'B' : 'l');
  wire.byte(static_cast<std::uint8_t>(record.route.type));
  wire.byte(record.flags);
  wire.byte(1);  // protocol version
  wire.u32(static_cast<std::uint32_t>(record.body.size()));
  wire.u32(serial);
  const std::size_t fieldsLength = wire.size();
  wire.u32(0);
  const std::size_t fieldsStart = wire.size();
  wire.field(DBUS_HEADER_FIELD_PATH, 'o', "/com/zarel/location/kivod");
  wire.field(DBUS_HEADER_FIELD_INTERFACE, 's', record.route.interface);
  wire.field(DBUS_HEADER_FIELD_MEMBER, 's', record.route.member);
  if (record.toKivod) wire.field(DBUS_HEADER_FIELD_DESTINATION, 's', kKivod);
  if (record.sender != nullptr) wire.field(DBUS_HEADER_FIELD_SENDER, 's', record.sender);
  if (!record.signature.empty()) wire.field(DBUS_HEADER_FIELD_SIGNATURE, 'g', record.signature);
  wire.patchU32(fieldsLength, static_cast<std::uint32_t>(wire.size() - fieldsStart));
  wire.pad(8);
  wire.append(record.body);
  ScopedDBusError error;
  return DBusMessagePtr(
      dbus_message_demarshal(wire.bytes().data(), static_cast<int>(wire.size()), error.get()));
}

class FakeDaemon : public DaemonControl {
 public:
  void quit() override {}
  void setLibraryTracing(const std::string&, bool) override {}
  void restartLogging() override {}
};

// The handler with the collaborators it has in the daemon, apart from the
// request front: requests are read, checked and then dropped, as before the
// daemon has built its components.
struct Door {
  FakeDaemon daemon;
  DBusHandler* handler = nullptr;
  ConfHandler conf;
  ExtConfHandler* extConf = nullptr;
  KMLLog kml;
  std::string ownName;
  // Keys that setSetting may add to the store: what the shipped defaults
  // hold and the keys whose presence matters. Others are read and checked
  // but kept out of the store, so that it neither grows without end nor
  // answers getSettings differently after earlier inputs.
  std::set<std::string> storableKeys = {"fakeScanResults", "lps/clear_rollback",
                                        "lps/disable_rollback", "lps/lkp", "traceon"};
};

pid_t sBus = -1;

void stopBus() {
  if (sBus <= 0) return;
  kill(sBus, SIGTERM);
  waitpid(sBus, nullptr, 0);
  sBus = -1;
}

// A bus of this process's own, on a socket in the scratch root; it goes
// when the process goes, however it goes.
std::string startBus() {
  const std::string dir = kivofuzz::scratchRoot();
  const std::string socket = dir + "/bus";
  const std::string config = dir + "/bus.conf";
  kivofuzz::writeUnderRoot("/bus.conf",
                           "<busconfig>\n"
                           "  <type>system</type>\n"
                           "  <listen>unix:path=" +
                               socket +
                               "</listen>\n"
                               "  <auth>EXTERNAL</auth>\n"
                               "  <policy context=\"default\">\n"
                               "    <allow user=\"*\"/>\n"
                               "    <allow own=\"*\"/>\n"
                               "    <allow send_type=\"method_call\"/>\n"
                               "    <allow send_type=\"signal\"/>\n"
                               "    <allow send_type=\"method_return\"/>\n"
                               "    <allow send_type=\"error\"/>\n"
                               "    <allow receive_type=\"method_call\"/>\n"
                               "    <allow receive_type=\"method_return\"/>\n"
                               "    <allow receive_type=\"error\"/>\n"
                               "    <allow receive_type=\"signal\"/>\n"
                               "  </policy>\n"
                               "</busconfig>\n");
  const std::string log = dir + "/bus.log";
  const pid_t parent = getpid();
  sBus = fork();
  kivofuzz::expect(sBus >= 0, "fork for dbus-daemon");
  if (sBus == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    freopen(log.c_str(), "w", stdout);
    freopen(log.c_str(), "a", stderr);
    const std::string configArg = "--config-file=" + config;
    execlp("dbus-daemon", "dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  std::atexit(stopBus);
  for (int i = 0; i < 1000 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kivofuzz::expect(std::filesystem::exists(socket), "dbus-daemon started", log);
  return "unix:path=" + socket;
}

Door& door() {
  static Door* const made = [] {
    // Never destroyed: the bus goes first at exit.
    auto* door = new Door;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", startBus().c_str(), 1);
    door->handler = new DBusHandler(&door->daemon);
    door->ownName = dbus_bus_get_unique_name(door->handler->connection());
    door->extConf = new ExtConfHandler(door->handler->connection(), door->conf.extConfObserver());
    door->conf.internalizeConf(KIVOD_SOURCE_DIR "/data/kivod.schemas");
    SettingsMap keys;
    door->conf.getKeys(keys);
    for (const auto& entry : keys) door->storableKeys.insert(entry.first);
    for (int id : {129, 130, 131, 132}) door->storableKeys.insert(ExtConfHandler::keyForId(id));
    door->handler->setConfHandler(&door->conf);
    door->handler->setExtConfHandler(door->extConf);
    door->handler->setKmlLog(&door->kml);
    return door;
  }();
  return *made;
}

// A signal from the bus itself, as it follows a service name's owner.
void ownerChanged(Door& d, const char* name, const char* owner) {
  DBusMessagePtr signal(
      dbus_message_new_signal(DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameOwnerChanged"));
  const char* none = "";
  dbus_message_append_args(signal.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &none,
                           DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID);
  dbus_message_set_sender(signal.get(), DBUS_SERVICE_DBUS);
  DBusHandler::handleDbusMessages(d.handler->connection(), signal.get(), d.handler);
}

bool isSetSettingOfNewKey(const Door& d, DBusMessage* message) {
  if (!dbus_message_is_signal(message, kKivod, "setSetting")) return false;
  const char* key = nullptr;
  const char* value = nullptr;
  if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &key, DBUS_TYPE_STRING, &value,
                             DBUS_TYPE_INVALID)) {
    return false;
  }
  return d.storableKeys.count(key) == 0;
}

void dispatch(Door& d, const Record& record, DBusMessage* message) {
  const std::string trace = kivofuzz::scratchRoot() + "/trace.log";
  if (record.traced) Log::setFileName(trace);
  // setLogFile sends the trace wherever its argument says: nothing may be
  // written there while it is handled, and the trace comes back after.
  const bool movesTrace = dbus_message_is_signal(message, kKivod, "setLogFile");
  const int level = Log::sLogLevel;
  if (movesTrace) Log::sLogLevel = 0;
  const bool detachStore = isSetSettingOfNewKey(d, message);
  if (detachStore) d.handler->setConfHandler(nullptr);

  DBusHandler::handleDbusMessages(d.handler->connection(), message, d.handler);

  if (detachStore) d.handler->setConfHandler(&d.conf);
  Log::sLogLevel = level;
  Log::setFileName("/dev/null");
  std::error_code ignored;
  std::filesystem::remove(trace, ignored);
}

// What the bus sent back (errors for replies to senders it does not know,
// the handler's own replies to this process) is of no interest.
void drain(Door& d) {
  DBusConnection* connection = d.handler->connection();
  while (dbus_connection_read_write(connection, 0)) {
    DBusMessage* message = dbus_connection_pop_message(connection);
    if (message == nullptr) break;
    dbus_message_unref(message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  door();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Door& d = door();
  ownerChanged(d, "com.zarel.rdo", kRadioOwner);
  ownerChanged(d, "com.zarel.dazozodirize.kivo", kFrameworkOwner);

  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::uint32_t serial = 1; serial <= 16 && input.size() >= 3; ++serial) {
    Record record{};
    const auto routeByte = static_cast<std::uint8_t>(input[0]);
    const auto options = static_cast<std::uint8_t>(input[1]);
    const std::size_t signatureLength =
        std::min<std::size_t>(static_cast<std::uint8_t>(input[2]), input.size() - 3);
    input.remove_prefix(3);
    record.route = kRoutes[(routeByte & 0x7f) % std::size(kRoutes)];
    if (routeByte & 0x80) {
      record.route.type = record.route.type == DBUS_MESSAGE_TYPE_SIGNAL
                              ? DBUS_MESSAGE_TYPE_METHOD_CALL
                              : DBUS_MESSAGE_TYPE_SIGNAL;
    }
    record.sender = kSenders[(options & 7) % std::size(kSenders)];
    if (record.sender != nullptr && *record.sender == '\0') record.sender = d.ownName.c_str();
    record.flags = (options & 8) ? DBUS_HEADER_FLAG_NO_REPLY_EXPECTED : 0;
    record.bigEndian = (options & 16) != 0;
    record.toKivod = (options & 32) != 0;
    record.traced = (options & 64) != 0;
    record.signature = input.substr(0, signatureLength);
    input.remove_prefix(signatureLength);
    std::size_t bodyLength = input.size();
    if (input.size() >= 2) {
      bodyLength = static_cast<std::uint8_t>(input[0]) |
                   static_cast<std::size_t>(static_cast<std::uint8_t>(input[1])) << 8;
      input.remove_prefix(2);
      bodyLength = std::min(bodyLength, input.size());
    }
    record.body = input.substr(0, bodyLength);
    input.remove_prefix(bodyLength);

    DBusMessagePtr message = demarshal(record, serial);
    if (message) dispatch(d, record, message.get());
  }
  drain(d);
  return 0;
}
