// The daemon's life on a private bus: command line, name, dispatch,
// start-up failures and orderly shutdown.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "Harness.h"

namespace kivotest {
namespace {

// Runs the binary with --help and expects exit status 0 and the exact usage text on stdout. Then
// --version placed before --help must print the version line alone and also exit 0.
TEST_F(DaemonTest, HelpPrintsUsageAndVersionWins) {
  auto help = start({"--help"});
  EXPECT_EQ(help->waitExit(10s), 0);
  EXPECT_EQ(help->out(),
            "Usage: kivod [OPTION]...\n"
            "-H, --help     show this help text\n"
            "-D, --daemon   daemonize process\n"
            "-t, --tracefile   tracefile path (default /dev/stdout)\n"
            "-kml, --kmldebug   enable KML output to /home/user/MyDocs/location_logs/kivod.kml\n");

  auto both = start({"--version", "--help"});
  EXPECT_EQ(both->waitExit(10s), 0);
  // The pattern accepts a bracketed build stamp: a capitalised three-letter month, a day whose
  // first character is a blank or a digit, a four-digit year and a clock time. It therefore holds
  // for any build moment while still pinning the text around the stamp.
  EXPECT_TRUE(std::regex_match(
      both->out(),
      std::regex(
          " \nBuilded: \\[[A-Z][a-z]{2} [ 0-9]\\d \\d{4} \\d\\d:\\d\\d:\\d\\d\\] KIVO 3.2 \n")))
      << both->out();
  // Neither builds a component: the bus never sees the name.
  EXPECT_FALSE(client().hasOwner(kName));
}

// Introspect must be answered as a method return on the daemon's object path, on the root and on
// an arbitrary path alike. Each reply must name the daemon's node and list no interface elements.
TEST_F(DaemonTest, OwnsNameAndAnswersIntrospectOnAnyPath) {
  auto daemon = startOwning();
  for (const char* path : {"/com/zarel/location/kivod", "/", "/some/other/path"}) {
    Message reply = client().call(path, kIntrospectable, "Introspect");
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(dbus_message_get_type(reply.get()), DBUS_MESSAGE_TYPE_METHOD_RETURN);
    // firstString yields an empty string when the reply has no string argument, so a malformed
    // reply fails the find below instead of crashing.
    const std::string doc = firstString(reply.get());
    EXPECT_NE(doc.find("<node name=\"/com/zarel/location/kivod\">"), std::string::npos) << doc;
    EXPECT_EQ(doc.find("<interface"), std::string::npos);
  }
}

TEST_F(DaemonTest, UnhandledMethodsGetTheBusLibrarysUnknownMethod) {
  auto daemon = startOwning();
  // Not in the dispatch table at all, and a known member on the wrong
  // interface: both fall through to libdbus's own answer.
  for (const auto& [interface, member] : std::vector<std::pair<std::string, std::string>>{
           {"com.zarel.location.kivod", "noSuchMethod"},
           {"com.zarel.dazozodirize.kivo", "getSettings"}}) {
    // Client::call returns null only when sending fails or no reply comes in time. A null here
    // therefore means the daemon left the call unanswered, not that it rejected it.
    Message reply = client().call("/com/zarel/location/kivod", interface, member);
    ASSERT_TRUE(reply) << member << ": the caller hung";
    EXPECT_EQ(errorName(reply.get()), DBUS_ERROR_UNKNOWN_METHOD) << member;
  }
}

// Starts a second daemon while the first holds the name. The second must exit with status 1 and
// print the quoted report on stderr, and the first must still be running.
TEST_F(DaemonTest, SecondInstanceExitsAndFirstKeepsTheName) {
  auto first = startOwning();
  auto second = start();
  EXPECT_EQ(second->waitExit(10s), 1);
  EXPECT_NE(second->err().find("kivod / daemon exit -- ponvexd exception: Exception "
                               "(major.minor) 47.0: error: ponvexd already running (dbus name "
                               "taken)"),
            std::string::npos)
      << second->err();
  EXPECT_TRUE(first->running());
  // A method return here shows the first instance still serves the bus, not merely that its
  // process is alive.
  Message reply = client().call("/", kIntrospectable, "Introspect");
  ASSERT_TRUE(reply);
  EXPECT_EQ(dbus_message_get_type(reply.get()), DBUS_MESSAGE_TYPE_METHOD_RETURN);
}

// Each case prepares the defaults file under the private root, and then a fresh daemon must exit
// with status 1 and print the case's report after the fixed prefix on stderr. The cases run in
// sequence against the same file, so each one overwrites or removes what the previous one left.
TEST_F(DaemonTest, BadDefaultsFileEndsStartUp) {
  const std::string file = root.file("/usr/share/kivo/kivod.schemas");
  struct Case {
    std::optional<std::string> content;  // nothing: no file at all
    std::string report;
  };
  // Reports are matched as substrings directly after the prefix, so the third case only checks
  // that a colon, a blank and the file path follow it.
  const std::vector<Case> cases = {
      {std::nullopt, "Can't open file for reading: " + file},
      {"<kivoconfig><item>", "Can't parse document for reading: " + file},
      {"<config/>", ": " + file},
      {"<kivoconfig><items/></kivoconfig>",
       "Parse XML error -- malformed document, invalid tag-name: items"},
  };
  for (const Case& c : cases) {
    if (c.content) {
      root.setDefaults(*c.content);
    } else {
      // The file still exists from KivoRoot's constructor when the first case runs; removing it is
      // what makes the open fail.
      std::filesystem::remove(file);
    }
    auto daemon = start();
    EXPECT_EQ(daemon->waitExit(10s), 1) << c.report;
    EXPECT_NE(daemon->err().find("kivod / daemon exit -- error exception:" + c.report),
              std::string::npos)
        << daemon->err();
  }
}

// Runs the same shutdown check twice, first with a Shutdown signal on the bus and then with
// SIGTERM, each time tracing to its own file. R&D mode is set because outside it --tracefile is
// not used.
TEST_F(DaemonTest, ShutdownSignalAndSigtermStopInOrder) {
  root.setRdMode(true);
  for (const bool useSigterm : {false, true}) {
    const std::string trace = output.path() + (useSigterm ? "/term.log" : "/shutdown.log");
    auto daemon = startOwning({"--tracefile", trace});
    if (useSigterm) {
      daemon->signal(SIGTERM);
    } else {
      client().send(
          Client::newSignal("/com/zarel/location/kivod", "com.zarel.location.kivod", "Shutdown"));
    }
    EXPECT_EQ(daemon->waitExit(10s), 0);
    const std::string log = readFile(trace);
    // Ordering is proved by find positions. A missing line yields npos, the largest value, so a
    // missing shutdownComponents line passes the first comparison but fails the second. A missing
    // loop-exit line is caught by the assertion below.
    const auto loopExit = log.find("MainLoop::run() g_main_loop_run() -- exit");
    const auto shutdown = log.find("MainLoop::shutdownComponents() ->");
    const auto done = log.find("MainLoop::run() run() ->");
    ASSERT_NE(loopExit, std::string::npos) << log;
    EXPECT_LT(loopExit, shutdown);
    EXPECT_LT(shutdown, done);
    EXPECT_NE(log.find("DBusHandler::~DBusHandler()"), std::string::npos);
    // The bus drops the name only after it sees the connection close, which can trail the process
    // exit, so ownership is polled rather than checked once.
    EXPECT_TRUE(waitFor([&] { return !client().hasOwner(kName); }, 5s));
  }
}

// Shutdown sent as a method call instead of a signal must not stop the daemon. Messages from one
// connection arrive in order, so once the Introspect answer is back the earlier call has been
// read, and running() is checked after that.
TEST_F(DaemonTest, ShutdownAsMethodCallIsIgnored) {
  auto daemon = startOwning();
  client().send(
      Client::newCall("/com/zarel/location/kivod", "com.zarel.location.kivod", "Shutdown"));
  Message reply = client().call("/", kIntrospectable, "Introspect");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(daemon->running());
}

// The traced run sends one Introspect on an unusual path and then a Shutdown signal to the root
// path. Afterwards it checks that each listed text appears as a whole line of the trace.
TEST_F(DaemonTest, TraceFileInRdModeHasExactLineFormat) {
  root.setRdMode(true);
  const std::string trace = output.path() + "/trace.log";
  auto daemon = startOwning({"--tracefile", trace});
  client().call("/x", kIntrospectable, "Introspect");
  client().send(Client::newSignal("/", "com.zarel.location.kivod", "Shutdown"));
  ASSERT_EQ(daemon->waitExit(10s), 0);

  const std::string log = readFile(trace);
  // Every line: local time to the millisecond, one blank (main thread), text.
  const std::regex prefix(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
  // A line matches only when it is exactly a 24-character prefix plus the text. The date takes 10
  // characters, the blank 1, the clock with milliseconds 12 and the trailing blank 1. Any extra
  // character on either side makes the line fail.
  auto hasLine = [&](const std::string& text) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.size() == 24 + text.size() && line.compare(24, text.size(), text) == 0 &&
          std::regex_match(line.substr(0, 24), prefix)) {
        return true;
      }
    }
    return false;
  };
  // The texts are copied verbatim, including the double blank in the system bus match line and the
  // mixed DBusHandler/DbusHandler spelling.
  for (const char* text :
       {"MainLoop::startComponents() <-",
        "DBusHandler::DbusHandler() requested bus name: com.zarel.location.kivod",
        "DBusHandler::DbusHandler()  added system bus match: "
        "interface='com.zarel.dazozodirize.kivo',sender='com.zarel.dazozodirize.kivo'",
        "MainLoop::run() g_main_loop_run() -- running the gmainloop",
        "DBusHandler::handleDbusMessages() <-", "DBusHandler::on_introspect() ->",
        "DBusHandler::onDisable() <-"}) {
    EXPECT_TRUE(hasLine(text)) << "missing: " << text;
  }
  // The external keys are asked for once the name is owned.
  EXPECT_NE(log.find("DbusUtils::newMethodCall() Method: request"), std::string::npos);
}

TEST_F(DaemonTest, TraceFileOutsideRdModeIsIgnored) {
  const std::string trace = output.path() + "/ignored.log";
  auto daemon = startOwning({"--tracefile", trace});
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->waitExit(10s), 0);
  EXPECT_FALSE(std::filesystem::exists(trace));
}

// With the seed file in the log directory and no --tracefile, each start
// in R&D mode traces into the next file of the series, from its first line.
TEST_F(DaemonTest, RdModeStartTracesIntoTheNextFileOfTheSeries) {
  // The seed file holds the last used number. The two starts must therefore write kivo_abc0002.log
  // and then kivo_abc0003.log, and each file must be created with owner read and write permissions
  // only.
  root.setRdMode(true);
  const std::string logDir = root.file("/home/user/MyDocs/location_logs/");
  writeFile(logDir + "kivo_tracefile", "abc0001\n");
  writeFile(logDir + "kivo_abc0001.log", "earlier run\n");
  for (const char* name : {"kivo_abc0002.log", "kivo_abc0003.log"}) {
    auto daemon = startOwning();
    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->waitExit(10s), 0) << name;

    const std::string path = logDir + name;
    const std::string log = readFile(path);
    // Local time to the millisecond and a blank, then the text.
    const std::string first = log.substr(0, log.find('\n'));
    const std::string expected = "MainLoop::startLTTLogging() Logging started to file: " + path;
    // The first line must be the time prefix followed exactly by the logging-started text. For an
    // empty file the first line is empty and the size test fails.
    EXPECT_TRUE(first.size() == 24 + expected.size() && first.substr(24) == expected &&
                std::regex_match(first.substr(0, 24),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )")))
        << log;
    EXPECT_NE(log.find("MainLoop::run() g_main_loop_run() -- running the gmainloop"),
              std::string::npos);
    EXPECT_NE(log.find("MainLoop::shutdownComponents() ->"), std::string::npos);
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // The file named by the seed must be neither truncated nor appended to by either run.
  EXPECT_EQ(readFile(logDir + "kivo_abc0001.log"), "earlier run\n");
}

// "restartLogging" cuts the trace: the lines after it go to the next file
// of the series.
TEST_F(DaemonTest, RestartLoggingStartsTheNextFileOfTheSeries) {
  // Start-up creates kivo_abc0002.log. After restartLogging, the Introspect round trip produces a
  // handler line that must land in kivo_abc0003.log, while the restart handler's own entry line
  // stays in the file that was current when the signal arrived.
  root.setRdMode(true);
  const std::string logDir = root.file("/home/user/MyDocs/location_logs/");
  writeFile(logDir + "kivo_tracefile", "abc0001\n");
  writeFile(logDir + "kivo_abc0001.log", "earlier run\n");
  auto daemon = startOwning();
  ASSERT_TRUE(std::filesystem::exists(logDir + "kivo_abc0002.log"));
  client().send(
      Client::newSignal("/com/zarel/location/kivod", "com.zarel.location.kivod", "restartLogging"));
  ASSERT_TRUE(client().call("/", kIntrospectable, "Introspect"));
  const std::string next = logDir + "kivo_abc0003.log";
  // Polled for up to five seconds rather than read once, so a line not yet written when the reply
  // arrives still counts.
  EXPECT_TRUE(waitFor(
      [&] { return readFile(next).find("DBusHandler::on_introspect() ->") != std::string::npos; },
      5s))
      << readFile(next);
  EXPECT_NE(readFile(logDir + "kivo_abc0002.log").find("DBusHandler::onRestartLogging() <-"),
            std::string::npos);
}

TEST_F(DaemonTest, SettingMessageFromTheFrameworkReachesTheStore) {
  root.setRdMode(true);
  const std::string trace = output.path() + "/setting.log";
  // Owning the framework name on a second connection gives the signals that sender, which the
  // daemon's system bus match from the trace test requires.
  Client framework(bus.address());
  ASSERT_TRUE(framework.requestName("com.zarel.dazozodirize.kivo"));
  auto daemon = startOwning({"--tracefile", trace});
  auto setting = [&](const char* interface, dbus_int32_t id, dbus_int32_t value) {
    Message signal = Client::newSignal("/com/zarel/dazozodirize/kivo", interface, "settingMessage");
    dbus_message_append_args(signal.get(), DBUS_TYPE_INT32, &id, DBUS_TYPE_INT32, &value,
                             DBUS_TYPE_INVALID);
    framework.send(std::move(signal));
  };
  // Id 130 with value 0 must update the wlan positioning key. Id 129 with value 2 must reach the
  // external key handler but never be stored under the cell positioning key. Id 131 on the
  // daemon's own interface must not be handled at all.
  setting("com.zarel.dazozodirize.kivo", 130, 0);
  setting("com.zarel.dazozodirize.kivo", 129, 2);      // not a 0/1 value
  setting("com.zarel.location.kivod", 131, 0);         // wrong interface
  framework.call("/", kIntrospectable, "Introspect");  // all handled by now
  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->waitExit(10s), 0);
  const std::string log = readFile(trace);
  EXPECT_NE(log.find("ConfHandler::updateConfKey(key=lps/wlan_positioning_enabled,value=0) ->"),
            std::string::npos);
  EXPECT_NE(log.find("ExtConfHandler::handleExtConfKey( id: 129 value: 2) <-"), std::string::npos);
  EXPECT_EQ(log.find("lps/cell_positioning_enabled,value=2"), std::string::npos);
  EXPECT_EQ(log.find("id: 131"), std::string::npos);
}

// One structure per entry, in the store's byte order; a store too large for
// one reply gets 47 in full and the daemon goes on serving.
TEST_F(DaemonTest, GetSettingsListsTheStoreOrSaysItDoesNotFit) {
  // Adds one key that starts with an upper-case letter and one with a UTF-8 value. The reply must
  // carry them in byte order and with the value bytes unchanged.
  std::vector<std::pair<std::string, std::string>> extra = {{"Zeta/upper", "1"},
                                                            {"alpha/lower", "caf\xc3\xa9"}};
  root.setDefaults(defaultsWith(extra));
  {
    // The scope destroys the first daemon before the second starts, so the second can take the
    // name.
    auto daemon = startOwning();
    Message reply = client().call("/", "com.zarel.location.kivod", "getSettings");
    ASSERT_TRUE(reply);
    ASSERT_EQ(dbus_message_get_type(reply.get()), DBUS_MESSAGE_TYPE_METHOD_RETURN)
        << errorText(reply.get());
    const auto entries = settingsOf(reply.get());
    EXPECT_GT(entries.size(), 20u);
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
    // Sorting is by raw bytes: 'Z' is 0x5A and 'a' is 0x61, so Zeta/upper comes before every key
    // starting with a lower-case letter.
    EXPECT_EQ(entries.front().first, "Zeta/upper") << "byte order puts upper case first";
    EXPECT_NE(std::find(entries.begin(), entries.end(),
                        std::pair<std::string, std::string>("alpha/lower", "caf\xc3\xa9")),
              entries.end());
  }

  // Forty more keys push the store past what one reply holds. That must produce an error whose
  // text starts with "(47) " and contains the do-not-fit words.
  for (int i = 0; i < 40; ++i) extra.emplace_back("many/key" + std::to_string(i), "v");
  root.setDefaults(defaultsWith(extra));
  auto daemon = startOwning();
  Message reply = client().call("/", "com.zarel.location.kivod", "getSettings");
  ASSERT_TRUE(reply);
  EXPECT_EQ(errorText(reply.get()).rfind("(47) ", 0), 0u) << errorText(reply.get());
  EXPECT_NE(errorText(reply.get()).find("do not fit in one reply"), std::string::npos);
  // A later, unrelated call getting its own "(46) " error shows the daemon survived the oversized
  // reply and keeps dispatching.
  Message still = client().call(lastKnownPositionCall(1, 1));
  ASSERT_TRUE(still);
  EXPECT_EQ(errorText(still.get()).rfind("(46) ", 0), 0u) << errorText(still.get());
  EXPECT_TRUE(daemon->running());
}

// The shipped bus policy on a bus that, like a system bus, lets nobody own
// a name or call a method unless a policy says so.
TEST(InstalledPolicyTest, LetsKivodOwnItsNameAndAnswerCallers) {
  // The shipped policy is included into a bus whose default context denies owning names and making
  // method calls. The daemon must therefore get its name and answer callers purely through that
  // file.
  if (geteuid() != 0) GTEST_SKIP() << "the policy grants the name to root";
  PrivateBus bus(std::string(KIVOD_SOURCE_DIR) + "/data/dbus/com.zarel.location.kivod.conf");
  KivoRoot root;
  TempDir output;
  // The daemon is built directly, with only the root and the bus address in its environment and
  // without DaemonTest's LANG and PATH.
  Daemon daemon({}, {"KIVOD_ROOT=" + root.path(), "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()},
                output.path());
  Client client(bus.address());
  ASSERT_TRUE(client.waitForOwner("com.zarel.location.kivod", 10s)) << daemon.err();
  // requestName refuses queuing, so false here shows the default context really denies a name the
  // policy does not grant.
  EXPECT_FALSE(client.requestName("com.zarel.other")) << "the bus is not deny-by-default";
  Message reply = client.call("/", kIntrospectable, "Introspect");
  ASSERT_TRUE(reply);
  EXPECT_EQ(dbus_message_get_type(reply.get()), DBUS_MESSAGE_TYPE_METHOD_RETURN);
}

}  // namespace
}  // namespace kivotest
