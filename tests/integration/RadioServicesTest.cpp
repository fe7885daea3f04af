// kivod hearing the device's own radios through the services on the system
// bus, played here by python3-dbusmock: NetworkManager or wpa_supplicant
// for WLAN scans, ModemManager for cells. No replay file anywhere.
#include <time.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "ServerFixture.h"
#include "ServiceMock.h"

namespace kivotest {
namespace {

// Each test puts mock D-Bus services on the bus, starts kivod with runOnBus, then asks it through
// the client and checks the reply text, the radio trace, or the XML request that the location
// server recorded. The helpers networkManager, wpaSupplicant and modemManager build the mocks with
// dbusmock calls and return them as pointers that the test holds while the daemon should see the
// service. runOnBus stores the trace path that radioLog later reads. measurementsUntil polls
// currentMeasurements because the daemon reads the radios anew for every question.
constexpr const char* kNetworkManager = "org.freedesktop.NetworkManager";
constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kAccessPoint = "org.freedesktop.NetworkManager.AccessPoint";
constexpr const char* kDevice = "/org/freedesktop/NetworkManager/Devices/wlan0";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

constexpr const char* kModemManager = "org.freedesktop.ModemManager1";
constexpr const char* kModemRoot = "/org/freedesktop/ModemManager1";
constexpr const char* kModem = "/org/freedesktop/ModemManager1/Modem/0";
constexpr const char* kModemIface = "org.freedesktop.ModemManager1.Modem";

constexpr const char* kWpa = "fi.w1.wpa_supplicant1";
constexpr const char* kWpaRoot = "/fi/w1/wpa_supplicant1";
constexpr const char* kWpaInterface = "/fi/w1/wpa_supplicant1/Interfaces/0";

// NetworkManager's own clock for LastSeen and LastScan.
std::int64_t bootSeconds() {
  // Reads CLOCK_BOOTTIME in whole seconds. LastSeen takes these seconds directly, while LastScan
  // values built from them are multiplied by 1000 into milliseconds, as kScanCompletes also does.
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return now.tv_sec;
}

// What a finished scan does to the device: LastScan moves to now.
const std::string kScanCompletes =
    "self.Set('org.freedesktop.NetworkManager.Device.Wireless', 'LastScan', "
    "dbus.Int64(int(time.clock_gettime(time.CLOCK_BOOTTIME) * 1000)))";

// One access point for networkManager. fresh picks a LastSeen of now or of ten minutes back. The
// tests expect strength to come out as dBm fitting strength × 0.6 − 100. frequency stays 2412
// unless a test sets it.
struct AccessPoint {
  std::string mac;
  unsigned int strength;
  bool fresh;
  unsigned int frequency = 2412;
};

// Adds mock builders and polling helpers to LocationServerTest. Tests keep the returned mocks for
// as long as the daemon should see the service, and stop() takes one off the bus partway through a
// test.
class RadioServicesTest : public LocationServerTest {
 protected:
  // kivod on the bus with no replay file, asking the server at url.
  std::unique_ptr<Daemon> runOnBus(const std::string& url = "http://127.0.0.1:1/slp") {
    root.setRdMode(true);
    // Sets the trace member that radioLog and the tests read, so runOnBus has to run before either
    // is used.
    trace = output.path() + "/trace.log";
    return startOwning({"--tracefile", trace}, {"SLPGW_SERVER_URL=" + url});
  }

  // NetworkManager with one WLAN device that has scanned a minute ago and
  // hears aps; a scan request runs scanCode.
  std::unique_ptr<ServiceMock> networkManager(const std::vector<AccessPoint>& aps,
                                              const std::string& scanCode = kScanCompletes) {
    // Starts from dbusmock's networkmanager template, adds wlan0 and gives it a LastScan one
    // minute back, in milliseconds. A scan only counts as finished once that value moves.
    auto nm = ServiceMock::fromTemplate(bus, "networkmanager", kNetworkManager, output.path());
    nm->mock("/org/freedesktop", "AddWiFiDevice", "('wlan0', 'wlan0', uint32 100)");
    nm->mock(kDevice, "AddProperty",
             "('" + std::string(kWireless) + "', 'LastScan', <int64 " +
                 std::to_string((bootSeconds() - 60) * 1000) + ">)");
    // Access points are numbered from 1: the nth gets the object name apN and the SSID netN. The
    // Set below addresses it by the AccessPoint path built from that name.
    int n = 0;
    for (const AccessPoint& ap : aps) {
      const std::string name = "ap" + std::to_string(++n);
      nm->mock("/org/freedesktop", "AddAccessPoint",
               "('" + std::string(kDevice) + "', '" + name + "', 'net" + std::to_string(n) +
                   "', '" + ap.mac + "', uint32 2, uint32 " + std::to_string(ap.frequency) +
                   ", uint32 54000, byte " + std::to_string(ap.strength) + ", uint32 0)");
      // Fresh ones are heard now; the others were last heard ten minutes ago.
      nm->call("/org/freedesktop/NetworkManager/AccessPoint/" + name, kProperties, "Set",
               "('" + std::string(kAccessPoint) + "', 'LastSeen', <int32 " +
                   std::to_string(ap.fresh ? bootSeconds() : bootSeconds() - 600) + ">)");
    }
    // RequestScan runs scanCode. The default moves LastScan to now; "pass" leaves it alone, so the
    // scan never ends by itself; a raise makes the request fail.
    nm->setMethod(kDevice, kWireless, "RequestScan", "a{sv}", "", scanCode);
    return nm;
  }

  // wpa_supplicant with one interface whose passive scan is over at once,
  // hearing two BSSs now and one ten minutes ago.
  std::unique_ptr<ServiceMock> wpaSupplicant() {
    // The root object lists a single interface, and its BSS objects are added next.
    auto wpa = ServiceMock::plain(bus, kWpa, kWpaRoot, kWpa, false, output.path());
    wpa->mock(kWpaRoot, "AddProperty",
              "('fi.w1.wpa_supplicant1', 'Interfaces', <[objectpath '" +
                  std::string(kWpaInterface) + "']>)");
    struct Bss {
      std::string bytes;
      int signal;
      unsigned int age;
    };
    // Age is in seconds. The tests expect the first two BSSs with their Signal as powRx, and
    // expect the third, aged 600, to be left out.
    const Bss bsss[] = {{"0x00, 0x1c, 0xf0, 0x00, 0x01, 0x01", -55, 0},
                        {"0x00, 0x1c, 0xf0, 0x00, 0x01, 0x02", -87, 1},
                        {"0x00, 0x1c, 0xf0, 0x00, 0x01, 0x03", -60, 600}};
    std::string paths;
    int n = 0;
    for (const Bss& bss : bsss) {
      const std::string path = std::string(kWpaInterface) + "/BSSs/" + std::to_string(++n);
      // Builds a comma-separated objectpath list for the interface's BSSs property, with no
      // separator before the first entry.
      paths += (paths.empty() ? "" : ", ") + ("objectpath '" + path + "'");
      wpa->mock(kWpaRoot, "AddObject",
                "('" + path + "', 'fi.w1.wpa_supplicant1.BSS', {'BSSID': <[byte " + bss.bytes +
                    "]>, 'Signal': <int16 " + std::to_string(bss.signal) + ">, 'Age': <uint32 " +
                    std::to_string(bss.age) + ">}, @a(ssss) [])");
    }
    // The interface's Scan method returns at once and emits ScanDone with True, so every scan
    // completes immediately. Its call arguments stay available to GetMethodCalls.
    wpa->mock(kWpaRoot, "AddObject",
              "('" + std::string(kWpaInterface) +
                  "', 'fi.w1.wpa_supplicant1.Interface', {'BSSs': <[" + paths +
                  "]>}, [('Scan', 'a{sv}', '', " +
                  pythonString("self.EmitSignal('fi.w1.wpa_supplicant1.Interface', 'ScanDone', "
                               "'b', [True])") +
                  ")])");
    return wpa;
  }

  // ModemManager with one modem of the given access technologies, whose
  // GetCellInfo runs cellInfoCode.
  std::unique_ptr<ServiceMock> modemManager(std::uint32_t access, const std::string& cellInfoCode) {
    auto mm =
        ServiceMock::plain(bus, kModemManager, kModemRoot, kModemManager, true, output.path());
    // The modem carries AccessTechnologies from access and a fixed State of 11. Tests choose
    // access to pick which kind of cell element they expect.
    mm->mock(kModemRoot, "AddObject",
             "('" + std::string(kModem) + "', '" + kModemIface +
                 "', {'AccessTechnologies': <uint32 " + std::to_string(access) +
                 ">, 'State': <int32 11>}, @a(ssss) [])");
    // GetCellInfo takes no arguments and returns an array of dictionaries. Tests swap its code
    // later with setMethod to change the cells between questions.
    mm->setMethod(kModem, kModemIface, "GetCellInfo", "", "aa{sv}", cellInfoCode);
    return mm;
  }

  // The reply to currentMeasurements once it holds what want says, or the
  // last one at the deadline: the daemon reads the cells again with every
  // question, so a change shows in the next few.
  std::string measurementsUntil(std::uint32_t mask, const std::function<bool(DBusMessage*)>& want) {
    std::string last;
    // Polls for up to ten seconds, and each call may itself take ten. last keeps the latest
    // outcome (the reply text, "error: " plus the error text, or "no reply"), so callers can test
    // it for "error" even when want never held.
    waitFor(
        [&] {
          Message reply = client().call(currentMeasurementsCall(mask), 10s);
          last = reply ? (errorName(reply.get()).empty() ? firstString(reply.get())
                                                         : "error: " + errorText(reply.get()))
                       : "no reply";
          return reply && want(reply.get());
        },
        10s);
    return last;
  }
  // Accepts only a reply that is not an error and whose first string contains text.
  std::string measurementsHolding(std::uint32_t mask, const std::string& text) {
    return measurementsUntil(mask, [&](DBusMessage* reply) {
      return errorName(reply).empty() && firstString(reply).find(text) != std::string::npos;
    });
  }
  // The radio library traces into the daemon's trace file.
  std::string radioLog() const { return readFile(trace); }
};

// Substring test used by the expectations below.
bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Four fresh access points with strengths 100, 65, 30 and 0, and a fifth heard ten minutes ago.
// The position request makes the daemon send a request, which the server records as 0001.xml.
TEST_F(RadioServicesTest, NetworkManagerScanReachesTheServerWithLevelsInDbm) {
  setDefaults();
  const std::string recorded = output.path() + "/recorded";
  auto slp = server({"--record", recorded});
  auto nm = networkManager({{"00:1c:f0:00:00:01", 100, true},
                            {"00:1c:f0:00:00:02", 65, true},
                            {"00:1c:f0:00:00:03", 30, true},
                            {"00:1c:f0:00:00:04", 0, true},
                            {"00:1c:f0:00:00:05", 80, false}});
  auto daemon = runOnBus(slp->url());

  Message reply = client().call(currentPosition(1, 1), 15s);
  ASSERT_TRUE(reply);
  const std::string path = recorded + "/0001.xml";
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(path); }, 5s)) << radioLog();
  const std::string document = readFile(path);
  // The expected levels fit dBm = strength × 0.6 − 100. For example, 65 gives 39 − 100 = −61, and
  // 0 gives −100.
  for (const auto& [mac, dbm] :
       std::vector<std::pair<std::string, std::string>>{{"00:1c:f0:00:00:01", "-40"},
                                                        {"00:1c:f0:00:00:02", "-61"},
                                                        {"00:1c:f0:00:00:03", "-82"},
                                                        {"00:1c:f0:00:00:04", "-100"}}) {
    EXPECT_TRUE(holds(document, "mac=\"" + mac + "\" powRx=\"" + dbm + "\"")) << mac << document;
  }
  // Heard ten minutes ago, not in this scan.
  EXPECT_FALSE(holds(document, "00:1c:f0:00:00:05")) << document;
}

TEST_F(RadioServicesTest, ScanResultsWaitForLastScanToChange) {
  // The session timeout is set high, at 20000, so that here the reply can only follow the LastScan
  // change and not the timeout.
  setDefaults({{"lps/wlan_scan_cxm2_session_timeout", "20000"}});
  auto nm = networkManager({{"00:1c:f0:00:00:01", 100, true}}, "pass");
  auto daemon = runOnBus();

  // The scan is over only when the device says so.
  std::atomic<bool> changed = false;
  // The thread sets changed before it moves LastScan. A reply read while changed is true therefore
  // shows that the daemon waited for the device instead of answering from the minute-old scan.
  std::thread device([&] {
    std::this_thread::sleep_for(1s);
    changed = true;
    nm->call(kDevice, kProperties, "Set",
             "('" + std::string(kWireless) + "', 'LastScan', <int64 " +
                 std::to_string(bootSeconds() * 1000) + ">)");
  });
  Message reply = client().call(currentMeasurementsCall(1), 15s);
  // Read before join, so it records whether the reply came only after the change had begun.
  const bool afterTheChange = changed;
  device.join();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(afterTheChange);
  EXPECT_TRUE(holds(firstString(reply.get()), "00:1c:f0:00:00:01")) << errorText(reply.get());
}

TEST_F(RadioServicesTest, ScanThatNeverCompletesEndsInTheScanTimeOut) {
  // With scanCode "pass" and a session timeout of 800, nothing ever finishes the scan. The reply
  // must be an error, and the trace must show the timeout callback.
  setDefaults({{"lps/wlan_scan_cxm2_session_timeout", "800"}});
  auto nm = networkManager({{"00:1c:f0:00:00:01", 100, true}}, "pass");
  auto daemon = runOnBus();

  Message reply = client().call(currentMeasurementsCall(1), 10s);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(errorName(reply.get()).empty()) << firstString(reply.get());
  EXPECT_TRUE(holds(readFile(trace), "wlanScanTimeoutCallback()")) << readFile(trace);
}

TEST_F(RadioServicesTest, RefusedScanAnswersFromWhatTheLastScanHeard) {
  setDefaults();
  // RequestScan raises NotAllowed, so the daemon gets no new scan and has to answer from the
  // access points already known.
  auto nm = networkManager(
      {{"00:1c:f0:00:00:01", 100, true},
       {"00:1c:f0:00:00:02", 50, true},
       {"00:1c:f0:00:00:03", 50, false}},
      "raise dbus.exceptions.DBusException('Scanning not allowed immediately following "
      "previous scan', name='org.freedesktop.NetworkManager.Device.NotAllowed')");
  // The last scan ended just now.
  nm->call(kDevice, kProperties, "Set",
           "('" + std::string(kWireless) + "', 'LastScan', <int64 " +
               std::to_string(bootSeconds() * 1000) + ">)");
  // LastScan was moved to now before the daemon starts, so the listed access points count as the
  // latest scan. The stale third one must still be dropped, and the refusal must reach the trace.
  auto daemon = runOnBus();

  Message reply = client().call(currentMeasurementsCall(1), 10s);
  ASSERT_TRUE(reply);
  const std::string heard = firstString(reply.get());
  EXPECT_TRUE(holds(heard, "00:1c:f0:00:00:01")) << errorText(reply.get());
  EXPECT_TRUE(holds(heard, "00:1c:f0:00:00:02")) << heard;
  EXPECT_FALSE(holds(heard, "00:1c:f0:00:00:03")) << heard;
  EXPECT_TRUE(holds(radioLog(), "refused")) << radioLog();
}

TEST_F(RadioServicesTest, WpaSupplicantScansWhereNetworkManagerIsMissing) {
  setDefaults();
  auto wpa = wpaSupplicant();
  auto daemon = runOnBus();

  // The first BSS is the marker. Once it shows, the reply is checked for both heard BSSs and for
  // the absence of the one aged 600.
  const std::string heard = measurementsHolding(1, "00:1c:f0:00:01:01");
  EXPECT_TRUE(holds(heard, "mac=\"00:1c:f0:00:01:01\" powRx=\"-55\"")) << heard;
  EXPECT_TRUE(holds(heard, "mac=\"00:1c:f0:00:01:02\" powRx=\"-87\"")) << heard;
  EXPECT_FALSE(holds(heard, "00:1c:f0:00:01:03")) << heard;
  // The Scan calls recorded by the mock must carry 'passive' among their arguments.
  EXPECT_TRUE(holds(wpa->mock(kWpaInterface, "GetMethodCalls", "('Scan',)"), "'passive'"));
}

// NetworkManager first while it is there; when it leaves, wpa_supplicant
// serves the next request, without a restart.
TEST_F(RadioServicesTest, WpaSupplicantTakesOverWhenNetworkManagerLeaves) {
  // Scans valid for a second only: the next request scans again.
  setDefaults({{"lps/wlan_scan_expire_time", "1"}});
  // Both services run from the start. The first reply must come from NetworkManager alone, with no
  // wpa_supplicant BSS in it.
  auto wpa = wpaSupplicant();
  auto nm = networkManager({{"00:1c:f0:00:00:07", 90, true}});
  auto daemon = runOnBus();
  const std::string first = measurementsHolding(1, "00:1c:f0:00:00:07");
  EXPECT_FALSE(holds(first, "00:1c:f0:00:01:01")) << first;

  // After NetworkManager stops, the same daemon must move to wpa_supplicant. The one-second expiry
  // makes it scan again instead of reusing the NetworkManager results.
  nm->stop();
  const std::string then = measurementsHolding(1, "00:1c:f0:00:01:01");
  EXPECT_TRUE(holds(then, "00:1c:f0:00:01:01")) << then << radioLog();
  EXPECT_FALSE(holds(then, "00:1c:f0:00:00:07")) << then;
}

TEST_F(RadioServicesTest, NetworkManagerArrivingLaterServesTheNextRequest) {
  setDefaults();
  auto daemon = runOnBus();
  // With no WLAN service on the bus yet, the first request must fail with an error.
  Message before = client().call(currentMeasurementsCall(1), 10s);
  ASSERT_TRUE(before);
  EXPECT_FALSE(errorName(before.get()).empty()) << firstString(before.get());

  // The mock appears only after the daemon is already running. Polling gives the daemon time to
  // pick it up.
  auto nm = networkManager({{"00:1c:f0:00:00:07", 90, true}});
  const std::string heard = measurementsHolding(1, "00:1c:f0:00:00:07");
  EXPECT_TRUE(holds(heard, "00:1c:f0:00:00:07")) << heard << radioLog();
}

// NetworkManager on iwd shows made-up access points: no backend, not data.
TEST_F(RadioServicesTest, NetworkManagerOnIwdIsNoBackend) {
  setDefaults();
  // Both access points use frequency 2417 and sequential MACs. The daemon must answer with an
  // error and trace them as made up.
  auto nm = networkManager(
      {{"00:01:02:03:04:05", 80, true, 2417}, {"00:01:02:03:04:06", 60, true, 2417}});
  auto daemon = runOnBus();

  // Two requests are made. Per the trace checks, the first finds the data made up and the second
  // is turned down with no backend.
  for (int i = 0; i < 2; ++i) {
    Message reply = client().call(currentMeasurementsCall(1), 10s);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(errorName(reply.get()).empty()) << firstString(reply.get());
  }
  EXPECT_TRUE(holds(radioLog(), "made up")) << radioLog();
  // Known after the first scan: the second is refused before it starts.
  EXPECT_TRUE(holds(radioLog(), "no WLAN scan backend")) << radioLog();
}

// GetCellInfo answers, as ModemManager gives them, and the elements kivod
// makes of them.
TEST_F(RadioServicesTest, CellInfoBecomesCellElements) {
  setDefaults();
  // The modem starts with an empty cell list. Each case below replaces GetCellInfo and polls until
  // the answer changes.
  auto mm = modemManager(2, "ret = []");
  auto daemon = runOnBus();

  // Hex fields become decimal: lac 4D2 → 1234, ci 162E → 5678, neighbour ci 162F → 5679,
  // base-station-id 1F → bsic 31. Operator 24405 splits into mcc 244 and mnc 5.
  const std::string gsm =
      "{'cell-type': dbus.UInt32(2), 'serving': True, 'operator-id': '24405', 'lac': '4D2', "
      "'ci': '162E', 'arfcn': dbus.UInt32(100), 'base-station-id': '14', "
      "'rx-level': dbus.UInt32(40), 'timing-advance': dbus.UInt32(3)}";
  const std::string gsmNeighbour =
      "{'cell-type': dbus.UInt32(2), 'serving': False, 'arfcn': dbus.UInt32(101), "
      "'base-station-id': '1F', 'rx-level': dbus.UInt32(30), 'lac': '4D2', 'ci': '162F'}";
  // Operator 310260 gives mcc 310 and mnc 260; lac ABCD gives 43981; ci 1A2B3C4 gives ucid
  // 27440068. The neighbour's rscp −120 and ecio −30 are expected as rscp 1 and ecn0 0.
  const std::string umts =
      "{'cell-type': dbus.UInt32(3), 'serving': True, 'operator-id': '310260', 'lac': 'ABCD', "
      "'ci': '1A2B3C4', 'uarfcn': dbus.UInt32(10613), 'psc': dbus.UInt32(86), 'rscp': -95.5, "
      "'ecio': -10.0}";
  const std::string umtsNeighbour =
      "{'cell-type': dbus.UInt32(3), 'serving': False, 'uarfcn': dbus.UInt32(10613), "
      "'psc': dbus.UInt32(87), 'rscp': -120.0, 'ecio': -30.0, 'path-loss': dbus.UInt32(100)}";
  // An LTE serving cell alone yields no element. That case expects an error and the trace line
  // checked at the end.
  const std::string lte =
      "{'cell-type': dbus.UInt32(5), 'serving': True, 'operator-id': '24405', 'tac': '1', "
      "'ci': '1234567'}";
  struct Case {
    const char* name;
    std::string cells;
    std::vector<std::string> expected;  // empty: no serving cell, an error
  };
  // The UMTS neighbour comes first in its list, so the serving cell must be picked out rather than
  // taken from the head. ci 1162E is 71214, above 65535, so that case must fail like the one with
  // no cell id.
  const Case cases[] = {
      {"GSM serving and neighbour",
       "[" + gsm + ", " + gsmNeighbour + "]",
       {"<gCell mcc=\"244\" mnc=\"5\" lac=\"1234\" cid=\"5678\" rxLev=\"40\" tA=\"3\"",
        "<nmr bcch=\"101\" bsic=\"31\" rxLev=\"30\" lac=\"1234\" cid=\"5679\"/>"}},
      {"UMTS serving and neighbour",
       "[" + umtsNeighbour + ", " + umts + "]",
       {"<wCell mcc=\"310\" mnc=\"260\" lac=\"43981\" ucid=\"27440068\"",
        "<nmr psc=\"87\" uarfcn=\"10613\" ecn0=\"0\" rscp=\"1\" pathloss=\"100\"/>"}},
      {"LTE only", "[" + lte + "]", {}},
      {"GSM without levels",
       "[{'cell-type': dbus.UInt32(2), 'serving': True, 'operator-id': '24405', 'lac': '4D2', "
       "'ci': '162E'}]",
       {"<gCell mcc=\"244\" mnc=\"5\" lac=\"1234\" cid=\"5678\" ts="}},
      {"GSM without a cell id",
       "[{'cell-type': dbus.UInt32(2), 'serving': True, 'operator-id': '24405', 'lac': '4D2'}]",
       {}},
      {"GSM cell id beyond 16 bits",
       "[{'cell-type': dbus.UInt32(2), 'serving': True, 'operator-id': '24405', 'lac': '4D2', "
       "'ci': '1162E'}]",
       {}},
  };
  // All cases share one daemon and modem. Each case waits for its first expected part, or for an
  // error when it expects none, before checking the rest.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mm->setMethod(kModem, kModemIface, "GetCellInfo", "", "aa{sv}", "ret = " + c.cells);
    if (c.expected.empty()) {
      const std::string last =
          measurementsUntil(2, [](DBusMessage* reply) { return !errorName(reply).empty(); });
      EXPECT_TRUE(holds(last, "error")) << last;
      continue;
    }
    const std::string heard = measurementsHolding(2, c.expected.front());
    for (const std::string& part : c.expected) EXPECT_TRUE(holds(heard, part)) << heard;
  }
  EXPECT_TRUE(holds(radioLog(), "LTE serving cell gives no cell element")) << radioLog();
}

TEST_F(RadioServicesTest, CellsReachTheServer) {
  setDefaults();
  const std::string recorded = output.path() + "/recorded";
  auto slp = server({"--record", recorded});
  struct Case {
    std::uint32_t access;
    std::string cells;
    std::string heard;                  // in currentMeasurements first
    std::vector<std::string> expected;  // in the server's request
  };
  // Access 2 carries GSM cells and 32 UMTS cells. The UMTS marker is ci CB84F → ucid 833615.
  const Case cases[] = {
      {2,
       "[{'cell-type': dbus.UInt32(2), 'serving': True, 'operator-id': '24405', 'lac': '4D2', "
       "'ci': '162E', 'rx-level': dbus.UInt32(40)}, {'cell-type': dbus.UInt32(2), "
       "'serving': False, 'arfcn': dbus.UInt32(101), 'base-station-id': '1F', "
       "'rx-level': dbus.UInt32(30)}]",
       "cid=\"5678\"",
       {"<geranCell ", "<geranNMR "}},
      {32,
       "[{'cell-type': dbus.UInt32(3), 'serving': True, 'operator-id': '24405', 'lac': '4D2', "
       "'ci': 'CB84F'}, {'cell-type': dbus.UInt32(3), 'serving': False, 'ci': 'CB850', "
       "'uarfcn': dbus.UInt32(10613), 'psc': dbus.UInt32(86), 'rscp': -90.0, 'ecio': -8.0}]",
       "ucid=\"833615\"",
       {"<utra-fddCell ", "<utra-fddCMR "}},
  };
  // Numbers the server's recorded requests, so the first case reads 0001.xml and the second
  // 0002.xml.
  int count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heard);
    // Each request must reach the server: forget the positions of the last run.
    std::filesystem::remove(root.file("/usr/share/kivo/lkps"));
    auto mm = modemManager(c.access, "ret = " + c.cells);
    // Each case gets its own modem mock and daemon. Both are stopped at the end, so the next case
    // starts afresh.
    auto daemon = runOnBus(slp->url());
    // Waits until the cells show in currentMeasurements, so the position request that follows
    // carries them.
    measurementsHolding(2, c.heard);
    Message reply = client().call(currentPosition(4, 1), 15s);
    ASSERT_TRUE(reply);
    daemon->stop();
    mm->stop();
    const std::string path = recorded + "/000" + std::to_string(++count) + ".xml";
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(path); }, 5s)) << readFile(trace);
    const std::string document = readFile(path);
    for (const std::string& part : c.expected) EXPECT_TRUE(holds(document, part)) << document;
  }
}

TEST_F(RadioServicesTest, ModemWithoutCellInfoGivesItsLocationCell) {
  setDefaults();
  struct Case {
    std::uint32_t access;
    std::string expected;  // empty: none
  };
  // In every case GetCellInfo fails as Unsupported while GetLocation returns a string for operator
  // 244,05, lac 4D2 → 1234 and cell 162E → 5678. Access 16384 must give no element and the LTE
  // trace line instead.
  const Case cases[] = {
      {2, "<gCell mcc=\"244\" mnc=\"5\" lac=\"1234\" cid=\"5678\" ts="},
      {32, "<wCell mcc=\"244\" mnc=\"5\" lac=\"1234\" ucid=\"5678\" ts="},
      {16384, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access);
    auto mm = modemManager(c.access,
                           "raise dbus.exceptions.DBusException('Unsupported', "
                           "name='org.freedesktop.ModemManager1.Error.Core.Unsupported')");
    mm->setMethod(kModem, "org.freedesktop.ModemManager1.Modem.Location", "GetLocation", "",
                  "a{uv}",
                  "ret = {dbus.UInt32(1): dbus.String('244,05,4D2,162E,0', variant_level=1)}");
    auto daemon = runOnBus();
    if (c.expected.empty()) {
      const std::string last =
          measurementsUntil(2, [](DBusMessage* reply) { return !errorName(reply).empty(); });
      EXPECT_TRUE(holds(last, "error")) << last;
      EXPECT_TRUE(
          waitFor([&] { return holds(radioLog(), "LTE service gives no cell element"); }, 5s))
          << radioLog();
    } else {
      const std::string heard = measurementsHolding(2, c.expected);
      EXPECT_TRUE(holds(heard, c.expected)) << heard << radioLog();
      // Only a serving cell comes from the location string, so no nmr element may appear.
      EXPECT_FALSE(holds(heard, "<nmr")) << heard;
    }
    // Both are stopped before the next case builds a new modem with another access value.
    daemon->stop();
    mm->stop();
  }
}

}  // namespace
}  // namespace kivotest
