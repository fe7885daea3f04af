// How long a "currentPosition" that needs a fresh WLAN scan takes to reach
// the location server, with the scan from NetworkManager (played by
// python3-dbusmock, its scan over at once) against the replay file (no scan
// delay): two daemons side by side, asked in turn, pair by pair. Both run
// with the cache off and last known positions never valid, and wait for
// their scan results to expire before each pair.
//
//   build/bench_radio --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/inotify.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "BenchSupport.h"
#include "ServiceMock.h"

namespace {

using namespace kivobench;

const std::vector<std::pair<std::string, std::string>> kSettings = {
    {"lps/lastknownposition_expire_timer", "0"},
    {"lps/wlan_scan_expire_time", std::to_string(kScanExpireSeconds)}};

// The moments at which requests reach the reference server, which writes
// each one it receives into its record directory.
class Arrivals {
 public:
  explicit Arrivals(const std::string& directory) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    std::filesystem::create_directories(directory);
    inotify_add_watch(m_fd, directory.c_str(), IN_CREATE);
    m_thread = std::thread([this] { watch(); });
  }
  ~Arrivals() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
  }
  // The next arrival not yet taken.
  std::optional<Clock::time_point> next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    if (!m_came.wait_for(lock, timeout, [&] { return !m_stamps.empty(); })) return std::nullopt;
    Clock::time_point at = m_stamps.front();
    m_stamps.pop_front();
    return at;
  }
  void clear() {
    std::lock_guard lock(m_mutex);
    m_stamps.clear();
  }

 private:
  void watch() {
    alignas(inotify_event) char buffer[4096];
    while (!m_stop) {
      pollfd ready{m_fd, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      const Clock::time_point now = Clock::now();
      ssize_t got = read(m_fd, buffer, sizeof buffer);
      for (const char* at = buffer; got > 0 && at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        {
          std::lock_guard lock(m_mutex);
          m_stamps.push_back(now);
        }
        m_came.notify_all();
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

  int m_fd;
  std::atomic<bool> m_stop = false;
  std::mutex m_mutex;
  std::condition_variable m_came;
  std::deque<Clock::time_point> m_stamps;
  std::thread m_thread;
};

// kivod with no replay file, hearing the demo access points through a
// NetworkManager whose scans are over as soon as they are asked for.
struct NetworkManagerDaemon : DaemonTest {
  NetworkManagerDaemon() {
    server = std::make_unique<LocationServer>(
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--map",
                                 sourceFile("data/demo-map.csv"), "--record", recorded},
        output.path());
    if (!server->waitListening()) return;
    nm = ServiceMock::fromTemplate(bus, "networkmanager", "org.freedesktop.NetworkManager",
                                   output.path());
    const std::string device = "/org/freedesktop/NetworkManager/Devices/wlan0";
    nm->mock("/org/freedesktop", "AddWiFiDevice", "('wlan0', 'wlan0', uint32 100)");
    nm->mock(device, "AddProperty",
             "('org.freedesktop.NetworkManager.Device.Wireless', 'LastScan', <int64 0>)");
    const char* macs[] = {"00:1c:f0:5f:d8:99", "00:1c:f0:5f:d8:9a", "00:1c:f0:5f:d8:9b",
                          "02:5a:11:00:7e:42"};
    int n = 0;
    for (const char* mac : macs) {
      const std::string name = "ap" + std::to_string(++n);
      nm->mock("/org/freedesktop", "AddAccessPoint",
               "('" + device + "', '" + name + "', 'demo', '" + mac +
                   "', uint32 2, uint32 2412, uint32 54000, byte 70, uint32 0)");
    }
    nm->setMethod(device, "org.freedesktop.NetworkManager.Device.Wireless", "RequestScan", "a{sv}",
                  "",
                  "now = time.clock_gettime(time.CLOCK_BOOTTIME)\n"
                  "for p in list(objects):\n"
                  "    if '/AccessPoint/' in p:\n"
                  "        objects[p].Set('org.freedesktop.NetworkManager.AccessPoint', "
                  "'LastSeen', dbus.Int32(int(now)))\n"
                  "self.Set('org.freedesktop.NetworkManager.Device.Wireless', 'LastScan', "
                  "dbus.Int64(int(now * 1000)))");
    root.setDefaults(defaultsWith(kSettings));
    daemon = startOwning({"--disable-rollback"}, {"SLPGW_SERVER_URL=" + server->url()});
  }
  ~NetworkManagerDaemon() override {
    if (daemon) daemon->stop();
    server->process().stop();
  }
  void TestBody() override {}
  using DaemonTest::client;
  bool serving() { return daemon && client().hasOwner(kName); }

  const std::string recorded = output.path() + "/recorded";
  std::unique_ptr<LocationServer> server;
  std::unique_ptr<ServiceMock> nm;
  std::unique_ptr<Daemon> daemon;
};

// Microseconds from the call to the request's arrival at the server.
std::optional<double> toServer(Client& client, Arrivals& arrivals) {
  arrivals.clear();
  const Clock::time_point sent = Clock::now();
  Message reply = client.call(currentPositionCall(), 15s);
  std::optional<Clock::time_point> arrived = arrivals.next(5s);
  if (!isMethodReturn(reply) || !arrived) return std::nullopt;
  return std::chrono::duration<double, std::micro>(*arrived - sent).count();
}

void BM_ToServerNetworkManagerVersusReplay(benchmark::State& state) {
  ServerDaemon replay(kSettings, {"--disable-rollback"});
  NetworkManagerDaemon nm;
  if (!replay.serving() || !nm.serving()) {
    state.SkipWithError("a daemon, the mock or the location server did not start");
    return;
  }
  Arrivals replayArrivals(replay.recorded);
  Arrivals nmArrivals(nm.recorded);
  std::vector<double> replayUs, nmUs, extraUs;
  bool replayFirst = true;
  for (auto _ : state) {
    waitForScanResultsToExpire(std::time(nullptr));
    warmUp(replay.client());
    warmUp(nm.client());
    std::optional<double> r, n;
    // In turn, so that neither always runs on a machine the other woke up.
    if (replayFirst) {
      r = toServer(replay.client(), replayArrivals);
      n = toServer(nm.client(), nmArrivals);
    } else {
      n = toServer(nm.client(), nmArrivals);
      r = toServer(replay.client(), replayArrivals);
    }
    replayFirst = !replayFirst;
    if (!r || !n) {
      state.SkipWithError("a request did not reach the server");
      break;
    }
    replayUs.push_back(*r);
    nmUs.push_back(*n);
    extraUs.push_back(*n - *r);
    state.SetIterationTime(*n / 1e6);
  }
  state.counters["replay_ms"] = median(replayUs) / 1000;
  state.counters["nm_ms"] = median(nmUs) / 1000;
  state.counters["nm_extra_ms"] = median(extraUs) / 1000;
}
BENCHMARK(BM_ToServerNetworkManagerVersusReplay)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
