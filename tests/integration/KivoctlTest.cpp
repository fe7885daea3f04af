// kivoctl against the real daemon and the reference location server on a
// private bus: what it prints for each command (its JSON read back by
// Python's parser), its one-line errors and exit statuses, and the control
// signals it sends and confirms.
#include <gio/gio.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

#include "Harness.h"
#include "ServerFixture.h"

namespace kivotest {
namespace {

struct Outcome {
  int status = -1;  // -1: did not exit normally
  std::string out;
  std::string err;
};

std::string textOf(GBytes* bytes) {
  if (bytes == nullptr) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return std::string(data != nullptr ? data : "", size);
}

// Runs a program to its end with input on its standard input; as the user
// uid when one is given (the caller must be root).
Outcome runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& input = "", std::optional<uid_t> uid = std::nullopt) {
  kivo::CHandle<GSubprocessLauncher, g_object_unref> launcher(g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                    G_SUBPROCESS_FLAGS_STDERR_PIPE)));
  std::vector<const char*> envp;
  for (const auto& e : env) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  g_subprocess_launcher_set_environ(launcher.get(), const_cast<gchar**>(envp.data()));
  uid_t user = uid.value_or(0);
  if (uid) {
    // Runs in the forked child before exec, on its copy of user.
    g_subprocess_launcher_set_child_setup(
        launcher.get(),
        [](gpointer data) {
          const uid_t id = *static_cast<uid_t*>(data);
          if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(126);
        },
        &user, nullptr);
  }
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  kivo::CHandle<GError, g_error_free> error;
  kivo::CHandle<GSubprocess, g_object_unref> process(
      g_subprocess_launcher_spawnv(launcher.get(), argv.data(), kivo::outParam(error)));
  if (!process) return {-1, "", error->message};
  kivo::CHandle<GBytes, g_bytes_unref> in(g_bytes_new(input.data(), input.size()));
  kivo::CHandle<GBytes, g_bytes_unref> out;
  kivo::CHandle<GBytes, g_bytes_unref> err;
  if (!g_subprocess_communicate(process.get(), in.get(), nullptr, kivo::outParam(out),
                                kivo::outParam(err), kivo::outParam(error))) {
    return {-1, "", error->message};
  }
  Outcome result{-1, textOf(out.get()), textOf(err.get())};
  if (g_subprocess_get_if_exited(process.get()))
    result.status = g_subprocess_get_exit_status(process.get());
  return result;
}

// Empty when json is one strict JSON value (no NaN or Infinity) for which
// the Python expression condition holds, with the value as d and args as
// the list a; otherwise what Python said.
std::string checkJson(const std::string& json, const std::string& condition,
                      const std::vector<std::string>& args = {}) {
  const std::string script =
      "import json, sys\n"
      "def constant(name): raise ValueError('not JSON: ' + name)\n"
      "d = json.loads(sys.stdin.read(), parse_constant=constant)\n"
      "a = sys.argv[1:]\n"
      "if not (" +
      condition + "): sys.exit('does not hold for ' + json.dumps(d))\n";
  std::vector<std::string> argv{KIVO_TEST_PYTHON, "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  const Outcome result = runProgram(argv, {}, json);
  return result.status == 0 ? "" : result.err + " (status " + std::to_string(result.status) + ")";
}

std::string attribute(const std::string& xml, const std::string& name) {
  const std::string start = " " + name + "=\"";
  const auto at = xml.find(start);
  if (at == std::string::npos) return {};
  const auto begin = at + start.size();
  return xml.substr(begin, xml.find('"', begin) - begin);
}

// Whether some line of text matches pattern in full.
bool hasLine(const std::string& text, const std::string& pattern) {
  const std::regex line(pattern);
  std::istringstream in(text);
  for (std::string each; std::getline(in, each);) {
    if (std::regex_match(each, line)) return true;
  }
  return false;
}

class KivoctlTest : public LocationServerTest {
 protected:
  Outcome kivoctl(const std::vector<std::string>& args, const std::string& input = "",
                  const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{KIVOCTL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // Ahead of the fixture's environment, so that env may replace its
    // variables: the first of a name is the one that counts.
    std::vector<std::string> all = env;
    for (auto& each : environment({"TZ=UTC"})) all.push_back(std::move(each));
    return runProgram(argv, all, input);
  }
};

// One command line and what it must print: lines of text (regular
// expressions, each matching some line), exactly this text, or JSON for
// which a Python condition holds.
struct OutputCase {
  std::vector<std::string> args;
  std::string input;
  std::vector<std::string> lines;
  std::optional<std::string> exact;
  std::string json;  // condition on d, or empty
};

TEST_F(KivoctlTest, PrintsEachAnswerReadablyAndAsJson) {
  setDefaults();
  auto slp = server();
  auto daemon = run(slp->url(), kWlan + kGsm);
  // The reference: kivod's own answer, which kivoctl's later calls get
  // again as the last known position.
  Message reply = client().call(currentPosition(1, 1), 15s);
  const std::string xml = firstString(reply.get());
  ASSERT_NE(xml.find("<pos "), std::string::npos) << errorText(reply.get());
  const std::string lat = attribute(xml, "lat");
  const std::string lon = attribute(xml, "lon");
  const std::string acc = attribute(xml, "acc");
  const std::string ts = attribute(xml, "ts");
  ASSERT_FALSE(lat.empty() || lon.empty() || acc.empty() || ts.empty()) << xml;
  const std::string wlanOnly = "<measurements>" + kWlan + "</measurements>";
  const std::string scanFile = output.path() + "/scan.xml";
  writeFile(scanFile, wlanOnly);
  const std::string position =
      "d['latitude'] == " + lat + " and d['longitude'] == " + lon + " and d['accuracy'] == " + acc;

  const OutputCase cases[] = {
      {{"position", "--tech", "wlan", "--network", "any"},
       "",
       {"latitude    " + lat, "longitude   " + lon, "accuracy    " + acc + " m", "technology  WLAN",
        R"(time        \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \(\d+ s ago\))"},
       {},
       ""},
      {{"--json", "position", "--tech", "wlan"},
       "",
       {},
       {},
       position +
           " and d['technology'] == ['WLAN'] and d['technologyMask'] == 1 and "
           "d['timestamp'] == " +
           ts + " and 0 <= d['age'] < 60 and d['time'].endswith('Z') and d['altitude'] is None"},
      // RFC 7946: a Feature, its Point longitude first, nothing else at the
      // top level.
      {{"last", "--tech", "wlan", "--geojson"},
       "",
       {},
       {},
       "set(d) == {'type', 'geometry', 'properties'} and d['type'] == 'Feature' and "
       "d['geometry'] == {'type': 'Point', 'coordinates': [" +
           lon + ", " + lat + "]} and d['properties']['accuracy'] == " + acc +
           " and d['properties']['technology'] == ['WLAN']"},
      {{"measurements"},
       "",
       {R"(TYPE +IDENTITY +SIGNAL +AGE +OTHER)", R"(wlan +00:1c:f0:5f:d8:99 +-58 dBm .*)",
        R"(wlan +00:1c:f0:5f:d8:9a +-66 dBm .*)",
        R"(gsm +mcc 244 mnc 5 lac 1234 cid 5678 +rxLev 40 .* tA 3)",
        R"(  neighbour +bcch 100 bsic 20 lac 1234 cid 5679 +rxLev 30)"},
       {},
       ""},
      {{"measurements", "--json"},
       "",
       {},
       {},
       "[m['type'] for m in d['measurements']] == ['wlan', 'wlan', 'gsm'] and "
       "d['measurements'][0]['mac'] == '00:1c:f0:5f:d8:99' and "
       "d['measurements'][0]['powRx'] == -58 and d['measurements'][2]['tA'] == 3 and "
       "d['measurements'][2]['neighbours'] == [{'type': 'nmr', 'bcch': 100, 'bsic': 20, "
       "'lac': 1234, 'cid': 5679, 'rxLev': 30}]"},
      {{"convert", "--json", "--network", "any", "-"},
       wlanOnly,
       {},
       {},
       "abs(d['latitude'] - 60.17) < 0.01 and d['technology'] == ['WLAN']"},
      {{"convert", scanFile, "--geojson"},
       "",
       {},
       {},
       "d['type'] == 'Feature' and abs(d['geometry']['coordinates'][0] - 24.94) < 0.01"},
      {{"settings"}, "", {"lps/max_accuracy +10000000", "lps/use_rollback +true"}, {}, ""},
      {{"settings", "lps/max_accuracy"}, "", {}, "10000000\n", ""},
      {{"settings", "--json"},
       "",
       {},
       {},
       "d['lps/max_accuracy'] == '10000000' and list(d) == sorted(d)"},
  };
  for (const OutputCase& c : cases) {
    std::string command;
    for (const auto& arg : c.args) command += arg + " ";
    SCOPED_TRACE(command);
    const Outcome result = kivoctl(c.args, c.input);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    for (const auto& line : c.lines) {
      EXPECT_TRUE(hasLine(result.out, line)) << line << " in\n" << result.out;
    }
    if (c.exact) {
      EXPECT_EQ(result.out, *c.exact);
    }
    if (!c.json.empty()) {
      EXPECT_EQ(checkJson(result.out, c.json), "") << result.out;
    }
  }
  // The positions above are the same fix, kept as the last known position.
  EXPECT_EQ(kivoctl({"last", "--xml"}).out, xml + "\n");
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string err;  // the whole of standard error
};

void expectError(const Outcome& result, const ErrorCase& c) {
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.out, "");
}

// kivod's errors, wrong usage and an absent daemon: one line each on
// standard error, and an exit status of their own.
TEST_F(KivoctlTest, ErrorsAreOneLineWithAStatusOfTheirOwn) {
  setDefaults();
  auto slp = server({"--mode", "not-found"});
  auto daemon = run(slp->url(), kWlan);
  const ErrorCase cases[] = {
      {{"position", "--tech", "wlan", "--network", "any"},
       "",
       1,
       "kivoctl: positionNotFound (54): Server.PositionNotFound\n"},
      {{"last", "--tech", "cell"},
       "",
       1,
       "kivoctl: notPositioned (46): Last known position with technology 2 doesn't exist\n"},
      {{"settings", "no/such/key"},
       "",
       2,
       "kivoctl: kivod has no setting no/such/key (see kivoctl settings)\n"},
      {{"convert"},
       "<pos lat=\"1\"/>",
       2,
       "kivoctl: standard input is not a measurements document: an element that is not a "
       "measurement\n"},
      {{"log", "trace.log"}, "", 2, "kivoctl: PATH must be absolute, got: trace.log\n"},
      {{"position", "--tech", "radio"},
       "",
       2,
       "kivoctl: --tech wants wlan, cell, ecell, cells, any or a mask, got: radio\n"},
      {{"measurements", "--geojson"}, "", 2, "kivoctl: no --geojson for measurements\n"},
      {{"set", "lps/max_accuracy"},
       "",
       2,
       "kivoctl: usage: kivoctl set KEY VALUE (see kivoctl set --help)\n"},
      {{"locate"}, "", 2, "kivoctl: unknown command locate (see kivoctl --help)\n"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.args.front());
    expectError(kivoctl(c.args, c.input), c);
  }

  // A daemon that has stopped answering, one that has left the bus, and no
  // bus at all.
  daemon->signal(SIGSTOP);
  expectError(kivoctl({"--timeout", "0.3", "settings"}),
              {{}, "", 3, "kivoctl: kivod did not answer getSettings within 0.3 s\n"});
  daemon->signal(SIGCONT);
  ASSERT_EQ(daemon->stop(), 0);
  expectError(kivoctl({"position"}),
              {{}, "", 3, "kivoctl: kivod is not running on the system bus\n"});
  const Outcome noBus =
      kivoctl({"settings"}, "", {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + output.path() + "/no-bus"});
  EXPECT_EQ(noBus.status, 3);
  EXPECT_EQ(noBus.err.rfind("kivoctl: cannot connect to the system bus: ", 0), 0u) << noBus.err;
}

// set confirms through getSettings: what it stored is what settings shows,
// whatever the text holds.
TEST_F(KivoctlTest, SetStoresWhatSettingsShows) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may change kivod's settings";
  auto daemon = startOwning();
  const std::pair<std::string, std::string> cases[] = {
      {"lps/max_accuracy", "1234"},
      {"kivoctl/negative", "-5"},
      {"kivoctl/text", "quote\" backslash\\ tab\t control\x01 \xc3\xbc"},
  };
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(key);
    const Outcome set = kivoctl({"set", key, value});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out + set.err, "");
    EXPECT_EQ(kivoctl({"settings", key}).out, value + "\n");
    const Outcome all = kivoctl({"settings", "--json"});
    EXPECT_EQ(checkJson(all.out, "d[a[0]] == a[1]", {key, value}), "") << all.out;
  }
}

// The other control signals, each seen to take effect, and shutdown, which
// returns once kivod has gone.
TEST_F(KivoctlTest, ControlSignalsTakeEffect) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may send kivod's control signals";
  setDefaults();
  auto slp = server();
  auto daemon = run(slp->url(), kWlan);
  const std::string trace = output.path() + "/moved.log";
  const std::string track = output.path() + "/track.kml";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"log", trace}, {"kml", track}, {"cancel", "1", "4294967295"}}) {
    const Outcome result = kivoctl(args);
    EXPECT_EQ(result.status, 0) << args.front() << ": " << result.err;
  }
  ASSERT_EQ(kivoctl({"position", "--tech", "wlan", "--network", "any"}).status, 0);
  EXPECT_NE(readFile(trace).find("DBusHandler::requestHandled()"), std::string::npos);
  EXPECT_NE(readFile(track).find("<Placemark>"), std::string::npos);
  EXPECT_NE(readFile(trace).find("Member: cancel"), std::string::npos);

  const Outcome shutdown = kivoctl({"shutdown"});
  EXPECT_EQ(shutdown.status, 0) << shutdown.err;
  EXPECT_FALSE(client().hasOwner(kName));
  EXPECT_EQ(daemon->waitExit(10s), 0);
}

// Signals from another user: kivod refuses them, or the bus does, or the
// refusal never arrives. kivoctl says which, and fails, in each case.
TEST(KivoctlAsAnotherUserTest, SaysWhenASettingDidNotChange) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  TempDir dir;
  // A system-like bus that lets kivod own its name and anyone call it,
  // but passes none of kivod's refusals of a signal.
  const std::string silent = dir.path() + "/silent.conf";
  writeFile(silent,
            "<busconfig><policy user=\"root\"><allow own=\"com.zarel.location.kivod\"/></policy>"
            "<policy context=\"default\"><allow send_destination=\"com.zarel.location.kivod\"/>"
            "</policy></busconfig>\n");
  struct Case {
    std::string policy;  // empty: a permissive bus
    std::string err;     // the start of standard error
  };
  const Case cases[] = {
      {"", "kivoctl: notAuthorized (42): only root may send setSetting to kivod\n"},
      {std::string(KIVOD_SOURCE_DIR) + "/data/dbus/com.zarel.location.kivod.conf",
       "kivoctl: the system bus refused setSetting: "},
      {silent,
       "kivoctl: lps/max_accuracy is still \"10000000\", not \"7\": kivod did not take the new "
       "value\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    PrivateBus bus(c.policy);
    KivoRoot root;
    TempDir output;
    const std::vector<std::string> env{"KIVOD_ROOT=" + root.path(),
                                       "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()};
    Daemon daemon({}, env, output.path());
    Client client(bus.address());
    ASSERT_TRUE(client.waitForOwner("com.zarel.location.kivod", 10s)) << daemon.err();
    ASSERT_TRUE(client.call("/", kIntrospectable, "Introspect", 10s));

    const Outcome result =
        runProgram({KIVOCTL_BINARY, "set", "lps/max_accuracy", "7"}, env, "", kNobody);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    const auto settings = settingsOf(client.call(kPath, kIface, "getSettings").get());
    EXPECT_NE(std::find(settings.begin(), settings.end(),
                        std::pair<std::string, std::string>("lps/max_accuracy", "10000000")),
              settings.end());
  }
}

}  // namespace
}  // namespace kivotest
