// Who may steer the daemon: its control signals only from root, the
// platform services' signals only from the owners of their names, on a
// permissive bus and on the shipped bus policy alike.
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "Harness.h"

namespace kivotest {
namespace {

constexpr const char* kFramework = "com.zarel.dazozodirize.kivo";
constexpr const char* kNotAuthorized = "(42) notAuthorized";

Message shutdownSignal() {
  return Client::newSignal(kPath, kIface, "Shutdown");
}

// The framework's push of one of its settings, broadcast or addressed to
// kivod.
Message settingMessage(dbus_int32_t id, dbus_int32_t value, bool addressed) {
  Message signal = Client::newSignal("/com/zarel/dazozodirize/kivo", kFramework, "settingMessage");
  dbus_message_append_args(signal.get(), DBUS_TYPE_INT32, &id, DBUS_TYPE_INT32, &value,
                           DBUS_TYPE_INVALID);
  if (addressed) dbus_message_set_destination(signal.get(), "com.zarel.location.kivod");
  return signal;
}

// The value of key in a getSettings reply, or nothing.
std::optional<std::string> setting(DBusMessage* reply, const std::string& key) {
  for (const auto& [name, value] : settingsOf(reply)) {
    if (name == key) return value;
  }
  return std::nullopt;
}

std::optional<std::string> settingOf(Client& client, const std::string& key) {
  Message reply = client.call(kPath, kIface, "getSettings");
  return setting(reply.get(), key);
}

class ControlSignalsTest : public DaemonTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  }
};

Message withStrings(Message signal, std::vector<const char*> texts) {
  for (const char*& text : texts) {
    dbus_message_append_args(signal.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  }
  return signal;
}

// Every control signal from a user other than root is answered 42 and
// changes nothing: no setting, no file, no stop. Root's Shutdown stops.
TEST_F(ControlSignalsTest, ControlSignalsFromAnotherUserAreRefused) {
  root.setRdMode(true);
  const std::string trace = output.path() + "/trace.log";
  auto daemon = startOwning({"--tracefile", trace});
  const std::string elsewhere = output.path() + "/elsewhere";
  const std::string answers = runAs(kNobody, bus.address(), [&](Client& nobody) {
    const std::vector<Message> signals = [&] {
      std::vector<Message> all;
      for (const char* member : {"Shutdown", "restartLogging"}) {
        all.push_back(Client::newSignal(kPath, kIface, member));
      }
      all.push_back(withStrings(Client::newSignal(kPath, kIface, "setLogFile"),
                                {(elsewhere + ".log").c_str()}));
      all.push_back(withStrings(Client::newSignal(kPath, kIface, "setKmlFile"),
                                {(elsewhere + ".kml").c_str()}));
      all.push_back(withStrings(Client::newSignal(kPath, kIface, "setSetting"),
                                {"lps/cell_positioning_enabled", "0"}));
      for (const char* member : {"shutdown_ind", "save_unsaved_data_ind"}) {
        all.push_back(Client::newSignal("/com/zarel/sysw", "com.zarel.sysw.signal", member));
      }
      return all;
    }();
    std::string out;
    for (const Message& signal : signals) {
      Message copy(dbus_message_copy(signal.get()));
      Message reply = nobody.sendForReply(std::move(copy));
      out +=
          std::string(dbus_message_get_member(signal.get())) + ": " + errorText(reply.get()) + "\n";
    }
    return out;
  });
  EXPECT_EQ(answers,
            "Shutdown: (42) notAuthorized\n"
            "restartLogging: (42) notAuthorized\n"
            "setLogFile: (42) notAuthorized\n"
            "setKmlFile: (42) notAuthorized\n"
            "setSetting: (42) notAuthorized\n"
            "shutdown_ind: (42) notAuthorized\n"
            "save_unsaved_data_ind: (42) notAuthorized\n");
  EXPECT_NE(settingOf(client(), "lps/cell_positioning_enabled"), "0");
  EXPECT_TRUE(daemon->running());
  EXPECT_FALSE(std::filesystem::exists(elsewhere + ".log"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere + ".kml"));
  EXPECT_NE(readFile(trace).find("DBusHandler::handleDbusMessages() Shutdown from :"),
            std::string::npos);

  client().send(shutdownSignal());
  EXPECT_EQ(daemon->waitExit(10s), 0);
}

// The framework's settings come from whoever owns its name, and only from
// it: neither a broadcast nor a signal addressed to kivod from another
// connection changes a setting.
TEST_F(ControlSignalsTest, SettingMessageCountsOnlyFromTheFrameworksOwner) {
  Client framework(bus.address());
  ASSERT_TRUE(framework.requestName(kFramework));
  auto daemon = startOwning();
  const std::string key = "lps/wlan_positioning_enabled";
  const auto before = settingOf(client(), key);
  ASSERT_TRUE(before.has_value());
  ASSERT_NE(*before, "0");

  for (const bool addressed : {false, true}) client().send(settingMessage(130, 0, addressed));
  EXPECT_EQ(settingOf(client(), key), before) << "the store took a stranger's setting";

  framework.send(settingMessage(130, 0, false));
  EXPECT_EQ(settingOf(framework, key), "0");
}

Message pathSignal(const char* member, const std::string& path) {
  Message signal = Client::newSignal(kPath, kIface, member);
  const char* text = path.c_str();
  dbus_message_append_args(signal.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  return signal;
}

// The trace follows setLogFile: to another absolute path with tracing on in
// the store, then off with "/dev/null", after which the file stops growing.
TEST_F(ControlSignalsTest, SetLogFileMovesTheTraceAndDevNullStopsIt) {
  root.setRdMode(true);
  const std::string first = output.path() + "/first.log";
  const std::string second = output.path() + "/second.log";
  auto daemon = startOwning({"--tracefile", first});

  client().send(pathSignal("setLogFile", second));
  EXPECT_EQ(settingOf(client(), "traceon"), "true");
  // The reply goes out before the handler's last line is written.
  EXPECT_TRUE(waitFor(
      [&] { return readFile(second).find("DBusHandler::onGetSettings() ->") != std::string::npos; },
      5s))
      << readFile(second);
  EXPECT_NE(readFile(first).find("DBusHandler::onSetLogFile() Set log file path to: " + second),
            std::string::npos);

  client().send(pathSignal("setLogFile", "/dev/null"));
  EXPECT_EQ(settingOf(client(), "traceon"), "false");
  const std::string stopped = readFile(second);
  ASSERT_TRUE(client().call("/", kIntrospectable, "Introspect"));
  EXPECT_EQ(readFile(second), stopped);
  EXPECT_TRUE(daemon->running());
}

// A path that is not absolute, or arguments that are no path, get 41 and
// change nothing.
TEST_F(ControlSignalsTest, SetLogFileAndSetKmlFileRefuseWhatIsNoAbsolutePath) {
  root.setRdMode(true);
  const std::string trace = output.path() + "/trace.log";
  auto daemon = startOwning({"--tracefile", trace});
  std::vector<std::pair<std::string, Message>> cases;
  for (const char* member : {"setLogFile", "setKmlFile"}) {
    cases.emplace_back(std::string(member) + " relative", pathSignal(member, "kivo.log"));
    cases.emplace_back(std::string(member) + " dot", pathSignal(member, "./kivo.log"));
    Message number = Client::newSignal(kPath, kIface, member);
    const dbus_int32_t value = 7;
    dbus_message_append_args(number.get(), DBUS_TYPE_INT32, &value, DBUS_TYPE_INVALID);
    cases.emplace_back(std::string(member) + " number", std::move(number));
    cases.emplace_back(std::string(member) + " none", Client::newSignal(kPath, kIface, member));
  }
  cases.emplace_back("setKmlFile empty", pathSignal("setKmlFile", ""));
  for (auto& [name, signal] : cases) {
    Message reply = client().sendForReply(std::move(signal));
    EXPECT_EQ(errorText(reply.get()), "(41) badRequest") << name;
  }
  EXPECT_EQ(settingOf(client(), "traceon"), "true");
  EXPECT_TRUE(waitFor(
      [&] { return readFile(trace).find("DBusHandler::onGetSettings() ->") != std::string::npos; },
      5s));
  // kivod runs in the test's working directory.
  EXPECT_FALSE(std::filesystem::exists("kivo.log"));
}

// Keys added with setSetting count towards what getSettings must fit in
// one reply: past that it answers 47, and positions are still served.
TEST_F(ControlSignalsTest, GetSettingsAnswers47OnceSetSettingHasAddedTooMany) {
  auto daemon = startOwning();
  ASSERT_TRUE(settingOf(client(), "traceon").has_value());
  for (int i = 0; i < 40; ++i) {
    const std::string key = "many/key" + std::to_string(i);
    client().send(withStrings(Client::newSignal(kPath, kIface, "setSetting"), {key.c_str(), "v"}));
  }
  Message reply = client().call(kPath, kIface, "getSettings");
  EXPECT_EQ(errorText(reply.get()).rfind("(47) ", 0), 0u) << errorText(reply.get());
  Message still = client().call(lastKnownPositionCall(1, 1));
  EXPECT_EQ(errorText(still.get()).rfind("(46) ", 0), 0u) << errorText(still.get());
}

// The shipped policy on a system-like bus: callers of any user still get
// their answers and may cancel, but the bus passes kivod control signals
// from root only.
TEST(InstalledPolicyTest, LetsOnlyRootSendTheControlSignals) {
  if (geteuid() != 0) GTEST_SKIP() << "the policy grants the name to root";
  PrivateBus bus(std::string(KIVOD_SOURCE_DIR) + "/data/dbus/com.zarel.location.kivod.conf");
  KivoRoot root;
  root.setRdMode(true);
  TempDir output;
  const std::string trace = output.path() + "/trace.log";
  Daemon daemon({"--tracefile", trace},
                {"KIVOD_ROOT=" + root.path(), "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()},
                output.path());
  Client client(bus.address());
  ASSERT_TRUE(client.waitForOwner("com.zarel.location.kivod", 10s)) << daemon.err();
  ASSERT_TRUE(client.call("/", kIntrospectable, "Introspect", 10s));

  const std::string elsewhere = output.path() + "/elsewhere";
  const std::string seen = runAs(kNobody, bus.address(), [&](Client& nobody) {
    std::string out;
    Message settings = nobody.call(kPath, kIface, "getSettings");
    out += settings && dbus_message_get_type(settings.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN
               ? "settings "
               : "no settings ";
    Message last = nobody.call(lastKnownPositionCall(1, 1));
    out += errorText(last.get()).substr(0, 4);
    for (const char* member : {"Shutdown", "restartLogging", "setSetting", "cancel"}) {
      for (const bool addressed : {false, true}) {
        Message signal = Client::newSignal(kPath, kIface, member);
        if (addressed) dbus_message_set_destination(signal.get(), "com.zarel.location.kivod");
        nobody.send(std::move(signal));
      }
    }
    for (const char* member : {"setLogFile", "setKmlFile"}) {
      nobody.send(withStrings(Client::newSignal(kPath, kIface, member), {elsewhere.c_str()}));
    }
    // Not kivod's interface, so not the policy's: kivod refuses them itself,
    // and the policy lets its refusal, and its 41 to a bad cancel, through.
    for (const char* member : {"shutdown_ind", "save_unsaved_data_ind"}) {
      Message reply = nobody.sendForReply(
          Client::newSignal("/com/zarel/sysw", "com.zarel.sysw.signal", member));
      out += " " + errorText(reply.get());
    }
    Message badCancel = nobody.sendForReply(Client::newSignal(kPath, kIface, "cancel"));
    out += " " + errorText(badCancel.get());
    // Behind the signals on this connection: whatever the bus let through
    // has reached kivod once this is answered.
    nobody.call("/", kIntrospectable, "Introspect");
    return out;
  });
  EXPECT_EQ(seen, "settings (46) (42) notAuthorized (42) notAuthorized (41) badRequest");
  ASSERT_TRUE(daemon.running());
  const std::string log = readFile(trace);
  EXPECT_NE(log.find("Member: cancel"), std::string::npos) << "anyone may cancel";
  for (const char* member :
       {"Shutdown", "restartLogging", "setSetting", "setLogFile", "setKmlFile"}) {
    EXPECT_EQ(log.find(std::string("Member: ") + member + "\n"), std::string::npos) << member;
  }
  EXPECT_NE(log.find("DBusHandler::handleDbusMessages() shutdown_ind from :"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(elsewhere));

  client.send(shutdownSignal());
  EXPECT_EQ(daemon.waitExit(10s), 0);
}

}  // namespace
}  // namespace kivotest
