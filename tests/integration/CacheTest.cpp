// The local position cache end to end: the real daemon asks the reference
// server (which records every request it gets) only when its cache has no
// good enough answer.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Harness.h"
#include "ServerFixture.h"

namespace kivotest {
namespace {

// The access point with index i (1 to 99), in the test's radio map for i up
// to 60; 61 and above the server has never heard of.
std::string mac(int i) {
  char text[18];
  std::snprintf(text, sizeof text, "02:00:00:00:00:%02d", i);
  return text;
}

std::string scan(const std::vector<int>& accessPoints, const std::string& cell = "") {
  std::string text = "<measurements>";
  for (int i : accessPoints)
    text += "<wlan mac=\"" + mac(i) + "\" powRx=\"-" + std::to_string(50 + i % 30) + "\"/>";
  return text + cell + "</measurements>";
}

std::vector<int> range(int first, int last) {
  std::vector<int> result;
  for (int i = first; i <= last; ++i) result.push_back(i);
  return result;
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kCell = "<gCell mcc=\"244\" mnc=\"5\" lac=\"1234\" cid=\"5678\" rxLev=\"40\"/>";
const std::string kECell =
    "<gCell mcc=\"244\" mnc=\"5\" lac=\"1234\" cid=\"5678\" rxLev=\"40\">"
    "<nmr bcch=\"100\" bsic=\"20\" rxLev=\"30\" lac=\"1234\" cid=\"5679\"/></gCell>";

class CacheTest : public LocationServerTest {
 protected:
  CacheTest() {
    std::ofstream out(map);
    out << "kind,key,lat,lon,acc\n";
    for (int i = 1; i <= 60; ++i) {
      out << "wlan," << mac(i) << "," << 60.16 + i * 0.0001 << "," << 24.93 + i * 0.0001 << ",30\n";
    }
    out << "cell,g244:5:1234:5678,60.1699,24.9384,900\n";
  }

  // The server, recording, and kivod with the given settings.
  void start(std::vector<std::pair<std::string, std::string>> settings = {},
             const std::vector<std::string>& args = {}) {
    setDefaults(std::move(settings));
    if (!slp) slp = server({"--map", map, "--record", recorded});
    daemon.reset();
    daemon = run(slp->url(), "", {}, args);
  }

  // The answer to a convertToPosition: "type N" for a position, else the
  // error text.
  std::string ask(const std::string& measurements, std::int32_t usage = 1) {
    Message reply = client().call(convert(measurements, usage), 15s);
    if (!reply) return "no reply";
    if (dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR) {
      return errorText(reply.get());
    }
    lastPosition = firstString(reply.get());
    return "type " + lastPositionType();
  }

  // Requests the server has received so far.
  std::size_t requests() const {
    if (!std::filesystem::exists(recorded)) return 0;
    return std::distance(std::filesystem::directory_iterator(recorded), {});
  }

  std::string map = output.path() + "/map.csv";
  std::string recorded = output.path() + "/recorded";
  std::unique_ptr<LocationServer> slp;
  std::unique_ptr<Daemon> daemon;
  std::string lastPosition;
};

TEST_F(CacheTest, ScansSharingEnoughNodesAreAnsweredFromTheCache) {
  start();
  const std::vector<int> a = range(1, 10);
  EXPECT_EQ(ask(scan(a)), "type 3");
  EXPECT_EQ(requests(), 1u);

  struct Step {
    const char* what;
    std::vector<int> accessPoints;
    std::int32_t usage;
    const char* answer;
    std::size_t requests;
  };
  const Step steps[] = {
      {"the same scan", a, 1, "type 2", 1},
      {"5 of A and 5 new: lambda 5 met", range(1, 5) + range(11, 15), 1, "type 2", 1},
      {"4 of A and 6 new: too few in common", range(1, 4) + range(16, 21), 1, "type 3", 2},
      {"1 of A and 9 new, no network: lambda 1", range(10, 10) + range(22, 30), 3, "type 2", 2},
      {"1 of A and 9 new, network allowed", range(10, 10) + range(22, 30), 1, "type 3", 3},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(ask(scan(step.accessPoints), step.usage), step.answer) << step.what;
    EXPECT_EQ(requests(), step.requests) << step.what;
  }

  // A serving cell alone, and one with its neighbours, each stored from
  // the server's answer and then found again.
  for (const std::string& cell : {kCell, kECell}) {
    const std::size_t before = requests();
    EXPECT_EQ(ask(scan({}, cell)), "type 3");
    EXPECT_EQ(ask(scan({}, cell)), "type 2") << cell;
    EXPECT_EQ(requests(), before + 1) << cell;
  }
}

TEST_F(CacheTest, ANotFoundIsRememberedForItsOwnScanOnly) {
  start();
  const std::vector<int> b = {61, 62};
  const std::string notFound = "(54) positionNotFound Description: Server.PositionNotFound";
  EXPECT_EQ(ask(scan(b)), notFound);
  EXPECT_EQ(requests(), 1u);
  const std::string cached = ask(scan(b));
  EXPECT_EQ(cached.rfind(notFound, 0), 0u) << cached;
  EXPECT_NE(cached.find("local position cache"), std::string::npos) << cached;
  EXPECT_EQ(requests(), 1u);
  // Access points the server knows are not answered with B's "not found".
  EXPECT_EQ(ask(scan(b + range(31, 35))), "type 3");
  EXPECT_EQ(requests(), 2u);
}

TEST_F(CacheTest, AgeAndSizeLimits) {
  const std::vector<int> a = range(1, 10);
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::chrono::milliseconds wait;
    std::vector<int> between;  // asked after A's first answer
    const char* again;         // the answer to A afterwards
  };
  const Case cases[] = {
      {{{"rollback/max_age_for_mac_entry", "1"}}, 2100ms, {}, "type 3"},
      {{{"rollback/max_age_for_mac_entry", "2147483647"}}, 1100ms, {}, "type 2"},
      {{{"rollback/max_age_for_mac_entry", "abc"}}, 0ms, {}, "type 2"},
      {{{"rollback/max_size_ml", "10"}}, 0ms, range(41, 50), "type 3"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(root.file("/home/user/.kivo/private/mb"));
    start(c.settings);
    const std::string key = c.settings[0].first + "=" + c.settings[0].second;
    ASSERT_EQ(ask(scan(a)), "type 3") << key;
    const std::string first = lastPosition;
    if (!c.between.empty()) {
      EXPECT_EQ(ask(scan(c.between)), "type 3") << key;
    }
    std::this_thread::sleep_for(c.wait);
    EXPECT_EQ(ask(scan(a)), c.again) << key;
    if (std::string(c.again) == "type 2" && c.wait >= 1s) {
      // A cached answer carries the time it is given, not the time stored.
      auto ts = [](const std::string& pos) {
        const auto at = pos.find(" ts=\"") + 5;
        return std::stol(pos.substr(at, pos.find('"', at) - at));
      };
      EXPECT_GT(ts(lastPosition), ts(first)) << lastPosition;
    }
  }
}

// "lps/clear_rollback" forgets at once: a kill -9 right after the clear does
// not bring the cache back.
TEST_F(CacheTest, ClearingForgetsForGood) {
  const std::vector<int> a = range(1, 10);
  start();
  EXPECT_EQ(ask(scan(a)), "type 3");
  ASSERT_EQ(daemon->stop(SIGTERM), 0);  // the cache file now knows A
  start();
  EXPECT_EQ(ask(scan(a)), "type 2");
  Message clear =
      Client::newSignal("/com/zarel/location/kivod", "com.zarel.location.kivod", "setSetting");
  const char* key = "lps/clear_rollback";
  const char* value = "1";
  dbus_message_append_args(clear.get(), DBUS_TYPE_STRING, &key, DBUS_TYPE_STRING, &value,
                           DBUS_TYPE_INVALID);
  client().send(std::move(clear));
  EXPECT_EQ(ask(scan(a)), "type 3") << "the next scan asks the server";
  daemon->signal(SIGKILL);
  daemon->waitExit(5s);

  start();
  EXPECT_EQ(ask(scan(a)), "type 3") << "the cleared cache stayed cleared";
  EXPECT_EQ(requests(), 3u);
}

TEST_F(CacheTest, SurvivesARestartUnlessDisabled) {
  const std::vector<int> a = range(1, 10);
  start();
  EXPECT_EQ(ask(scan(a)), "type 3");
  ASSERT_EQ(daemon->stop(SIGTERM), 0);
  EXPECT_TRUE(std::filesystem::exists(root.file("/home/user/.kivo/private/mb")));

  start();
  EXPECT_EQ(ask(scan(a)), "type 2");
  EXPECT_EQ(requests(), 1u);

  start({}, {"--disable-rollback"});
  EXPECT_EQ(ask(scan(a)), "type 3");
  EXPECT_EQ(ask(scan(a)), "type 3");
  EXPECT_EQ(requests(), 3u);
}

// The device asks applications to save their data: the cache file is
// written at once, and the cache still answers afterwards. At shutdown the
// daemon leaves in order and gives up its name.
TEST_F(CacheTest, DeviceStateSignalsSaveTheCacheAndStopTheDaemon) {
  start();
  const std::string file = root.file("/home/user/.kivo/private/mb");
  const std::vector<int> a = range(1, 10);
  EXPECT_EQ(ask(scan(a)), "type 3");
  std::filesystem::remove(file);

  client().send(
      Client::newSignal("/com/zarel/sysw", "com.zarel.sysw.signal", "save_unsaved_data_ind"));
  EXPECT_EQ(ask(scan(a)), "type 2");
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(requests(), 1u);

  client().send(Client::newSignal("/com/zarel/sysw", "com.zarel.sysw.signal", "shutdown_ind"));
  EXPECT_EQ(daemon->waitExit(10s), 0);
  EXPECT_TRUE(waitFor([&] { return !client().hasOwner(kName); }, 5s));
}

}  // namespace
}  // namespace kivotest
