// The real daemon on a private bus, from start to rest: the wall time from
// exec to the moment the bus announces that kivod owns its name, the
// resident memory of an idle daemon with and without saved last known
// positions, and what start-up leaves to the first WLAN scan.
//
//   build/bench_startup --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "BenchSupport.h"

namespace {

using namespace kivobench;

struct Fixture : DaemonTest {
  void TestBody() override {}
  using DaemonTest::client;
  using DaemonTest::output;
  using DaemonTest::root;
  using DaemonTest::start;
  using DaemonTest::startOwning;
};

void BM_ExecToNameOwned(benchmark::State& state) {
  Fixture env;
  DBusConnection* bus = env.client().connection();
  dbus_bus_add_match(bus,
                     "type='signal',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                     "arg0='com.zarel.location.kivod'",
                     nullptr);
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto daemon = env.start();
    bool owned = false;
    while (!owned && Clock::now() - begin < 10s) {
      dbus_connection_read_write(bus, 10);
      while (DBusMessage* raw = dbus_connection_pop_message(bus)) {
        Message message(raw);
        const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
        if (dbus_message_is_signal(raw, "org.freedesktop.DBus", "NameOwnerChanged") &&
            dbus_message_get_args(raw, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                                  &oldOwner, DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID) &&
            newOwner[0] != '\0') {
          owned = true;
        }
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    if (!owned) state.SkipWithError("kivod did not take its name");

    daemon->stop();
    // The name leaves with the process; drain that announcement too.
    env.client().pump(20ms);
  }
}
BENCHMARK(BM_ExecToNameOwned)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// A last known position saved the way the daemon saves one: answered by the
// reference location server, then kept by an orderly shutdown.
bool saveServerPosition(Fixture& env) {
  LocationServer server({"--listen", "127.0.0.1:0", "--map", sourceFile("data/demo-map.csv")},
                        env.output.path());
  if (!server.waitListening()) return false;
  auto daemon =
      env.startOwning({}, {"KIVO_RADIO_REPLAY=" + sourceFile("data/demo-radio.xml"),
                           "KIVO_RADIO_SCAN_DELAY_MS=0", "SLPGW_SERVER_URL=" + server.url()});
  const bool answered = isMethodReturn(env.client().call(currentPositionCall(), 15s));
  const bool stopped = daemon->stop() == 0;
  server.process().stop();
  return answered && stopped;
}

// VmRSS of a daemon that has started and has nothing to do; the argument
// says whether a last-known-positions file was there to load. Every orderly
// stop writes the file, so without one it is removed before each start.
void BM_IdleMemory(benchmark::State& state) {
  Fixture env;
  const bool withSaved = state.range(0) != 0;
  const std::string saved = env.root.file("/usr/share/kivo/lkps");
  if (withSaved && !saveServerPosition(env)) {
    state.SkipWithError("no last known position was saved");
    return;
  }
  std::vector<double> resident, anonymous;
  double loaded = 0;
  for (auto _ : state) {
    std::error_code ec;
    if (!withSaved) std::filesystem::remove(saved, ec);
    const auto bytes = std::filesystem::file_size(saved, ec);
    loaded = ec ? 0.0 : static_cast<double>(bytes);
    auto daemon = env.startOwning();
    std::this_thread::sleep_for(500ms);  // idle: start-up work is over
    resident.push_back(static_cast<double>(statusKiB(daemon->pid(), "VmRSS")));
    anonymous.push_back(static_cast<double>(statusKiB(daemon->pid(), "RssAnon")));
    daemon->stop();
  }
  state.counters["lkps_file_bytes"] = loaded;
  state.counters["idle_rss_KiB"] = median(resident);
  state.counters["idle_rss_anon_KiB"] = median(anonymous);
}
BENCHMARK(BM_IdleMemory)
    ->ArgName("saved_positions")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The first currentMeasurements that needs a WLAN scan (replay backend, no
// scan delay), timed from a daemon's start, beside a later fresh scan of the
// same daemon and an answer from still-valid scan results: whatever the
// first scan costs beyond a later one is left over from start-up.
void BM_FirstScanAfterStart(benchmark::State& state) {
  Fixture env;
  env.root.setDefaults(
      defaultsWith({{"lps/wlan_scan_expire_time", std::to_string(kScanExpireSeconds)}}));
  const std::string replay = env.output.path() + "/radio.xml";
  writeFile(replay, readFile(sourceFile("data/demo-radio.xml")));
  OpenCounter scans(replay);
  Client& client = env.client();
  std::vector<double> first, later, valid;
  // inotify merges an open into an unread one of the same file: take the
  // count after each call.
  int firstScans = 0, laterScans = 0, validScans = 0;
  for (auto _ : state) {
    auto daemon =
        env.startOwning({}, {"KIVO_RADIO_REPLAY=" + replay, "KIVO_RADIO_SCAN_DELAY_MS=0"});
    warmUp(client);
    scans.take();
    double firstUs = 0, laterUs = 0, validUs = 0;
    bool answered = timedCall(client, currentMeasurementsCall(), firstUs);
    firstScans += scans.take();
    waitForScanResultsToExpire(std::time(nullptr));
    warmUp(client);
    answered = answered && timedCall(client, currentMeasurementsCall(), laterUs);
    laterScans += scans.take();
    answered = answered && timedCall(client, currentMeasurementsCall(), validUs);
    validScans += scans.take();
    daemon->stop();
    if (!answered) {
      state.SkipWithError("no method return");
      break;
    }
    first.push_back(firstUs);
    later.push_back(laterUs);
    valid.push_back(validUs);
    state.SetIterationTime(firstUs / 1e6);
  }
  state.counters["first_scan_us"] = median(first);
  state.counters["later_scan_us"] = median(later);
  state.counters["valid_scan_us"] = median(valid);
  // Scans per call: 1, 1 and 0 when the calls did what their names say.
  const double runs = first.empty() ? 1.0 : static_cast<double>(first.size());
  state.counters["scans_first"] = firstScans / runs;
  state.counters["scans_later"] = laterScans / runs;
  state.counters["scans_valid"] = validScans / runs;
}
BENCHMARK(BM_FirstScanAfterStart)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
