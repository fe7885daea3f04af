// The fixture of the tests that run kivod against the reference location
// server: the shipped defaults with changes, the server on a free port, and
// the daemon hearing a replay file, traced in R&D mode.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Harness.h"

namespace kivotest {

// Short, so that a silent server costs the tests little.
constexpr int kReplyTimeoutMs = 1500;

const std::string kWlan =
    "<wlan mac=\"00:1c:f0:5f:d8:99\" powRx=\"-58\"/><wlan mac=\"00:1c:f0:5f:d8:9a\" "
    "powRx=\"-66\"/>";
const std::string kGsm =
    "<gCell mcc=\"244\" mnc=\"5\" lac=\"1234\" cid=\"5678\" rxLev=\"40\" tA=\"3\">"
    "<nmr bcch=\"100\" bsic=\"20\" rxLev=\"30\" lac=\"1234\" cid=\"5679\"/></gCell>";
const std::string kWcdma =
    "<wCell mcc=\"244\" mnc=\"5\" lac=\"1234\" ucid=\"833615\">"
    "<nmr ucid=\"833616\" psc=\"86\" uarfcn=\"10613\" rssi=\"40\" ecn0=\"27\" rscp=\"16\" "
    "pathloss=\"100\"/></wCell>";

class LocationServerTest : public DaemonTest {
 protected:
  // The shipped defaults with a short reply time-out and any changes given.
  void setDefaults(std::vector<std::pair<std::string, std::string>> items = {}) {
    items.emplace_back("slp/slpgwconnectiontimeout", std::to_string(kReplyTimeoutMs));
    root.setDefaults(defaultsWith(items));
  }

  std::unique_ptr<Daemon> run(const std::string& url, const std::string& radio,
                              const std::vector<std::string>& env = {},
                              const std::vector<std::string>& args = {}) {
    root.setRdMode(true);
    trace = output.path() + "/trace.log";
    const std::string replay = output.path() + "/radio.xml";
    writeFile(replay, "<measurements>" + radio + "</measurements>");
    std::vector<std::string> all{"KIVO_RADIO_REPLAY=" + replay, "KIVO_RADIO_SCAN_DELAY_MS=20",
                                 "SLPGW_SERVER_URL=" + url};
    all.insert(all.end(), env.begin(), env.end());
    std::vector<std::string> options{"--tracefile", trace};
    options.insert(options.end(), args.begin(), args.end());
    return startOwning(options, all);
  }

  // The reference server on the demo radio map unless args name another.
  std::unique_ptr<LocationServer> server(const std::vector<std::string>& args = {}) {
    std::vector<std::string> all{"--listen", "127.0.0.1:0"};
    if (std::find(args.begin(), args.end(), "--map") == args.end()) {
      all.insert(all.end(), {"--map", std::string(KIVOD_SOURCE_DIR) + "/data/demo-map.csv"});
    }
    all.insert(all.end(), args.begin(), args.end());
    auto s = std::make_unique<LocationServer>(all, output.path());
    EXPECT_TRUE(s->waitListening()) << s->process().err();
    return s;
  }

  static Message currentPosition(std::uint32_t mask, std::int32_t usage = 4) {
    return currentPositionCall(mask, usage);
  }

  std::string lastPositionType() const {
    const std::string log = readFile(trace);
    const std::string marker = "DBusHandler::requestHandled() position type: ";
    const auto at = log.rfind(marker);
    return at == std::string::npos ? "" : log.substr(at + marker.size(), 1);
  }

  // convertToPosition of a measurements text.
  static Message convert(const std::string& measurements, std::int32_t usage = 1) {
    return convertToPositionCall(measurements, usage);
  }

  std::string trace;
};

}  // namespace kivotest
