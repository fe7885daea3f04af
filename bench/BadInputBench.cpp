// Resident memory of the real daemon around a burst of bad input: about
// 3000 malformed and hostile messages (wrong signatures, missing and extra
// arguments, 1 MB strings and arrays, file descriptors, DOCTYPE, entity
// expansion, external entities, 5000-deep nesting) to every method and
// signal, sent in rounds of every case once. VmRSS is read idle before the
// burst, sampled throughout it (with VmHWM, the kernel's own peak) and read
// again once the daemon has answered everything and gone idle; open file
// descriptors are counted before and after. The same figures are taken
// around 20 hostile answers of the location server.
//
//   build/bench_bad_input --benchmark_counters_tabular=true
//
// With a daemon built with -fsanitize=address, ASAN_OPTIONS from the
// environment reaches it, so leaks are reported on its standard error (kept
// in the benchmark's output directory, printed when it is not empty).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "BenchSupport.h"
#include "HostileMessages.h"

namespace {

using namespace kivobench;

constexpr int kMessages = 3000;

struct Fixture : DaemonTest {
  void TestBody() override {}
  using DaemonTest::client;
  using DaemonTest::output;
  using DaemonTest::root;
  using DaemonTest::startOwning;
};

std::size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    (void)entry;
    ++count;
  }
  return count;
}

void BM_BadInputBurst(benchmark::State& state) {
  const auto cases = hostileCases();
  std::vector<const HostileCase*> burst;
  // Signals that only another user may send are refused for root before
  // their arguments are read: they are the tests' business, not memory's.
  for (const HostileCase& c : cases) {
    if (!c.asNobody) burst.push_back(&c);
  }
  for (auto _ : state) {
    Fixture env;
    std::vector<std::string> extra;
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
      extra.push_back(std::string("ASAN_OPTIONS=") + asan);
    }
    auto daemon = env.startOwning({}, extra);
    const pid_t pid = daemon->pid();
    warmUp(env.client());
    // A good request of each kind first, so that idle means "has worked".
    env.client().call(currentMeasurementsCall(2));
    env.client().call(lastKnownPositionCall(1, 1));
    env.client().call(kPath, kIface, "getSettings");
    std::this_thread::sleep_for(500ms);
    const long idle = statusKiB(pid, "VmRSS");
    const std::size_t descriptorsBefore = openDescriptors(pid);

    long sampledPeak = idle;
    int sent = 0, unexpected = 0, failed = 0;
    const auto begin = Clock::now();
    while (sent < kMessages) {
      const auto outcomes = sendAndGather(env.client(), burst, 30s, 0ms, unexpected);
      for (std::size_t n = 0; n < burst.size(); ++n) {
        std::string why;
        if (!meets(*burst[n], outcomes[n], why)) ++failed;
      }
      sent += static_cast<int>(burst.size());
      sampledPeak = std::max(sampledPeak, statusKiB(pid, "VmRSS"));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const long peak = std::max(sampledPeak, statusKiB(pid, "VmHWM"));
    // Everything has been answered; give the daemon a moment of idleness.
    env.client().call(kPath, kIntrospectable, "Introspect");
    std::this_thread::sleep_for(1s);
    const long after = statusKiB(pid, "VmRSS");
    const std::size_t descriptorsAfter = openDescriptors(pid);
    const bool serving = isMethodReturn(env.client().call(kPath, kIface, "getSettings"));

    state.counters["messages"] = sent;
    state.counters["seconds"] = seconds;
    state.counters["idle_rss_KiB"] = static_cast<double>(idle);
    state.counters["peak_rss_KiB"] = static_cast<double>(peak);
    state.counters["after_rss_KiB"] = static_cast<double>(after);
    state.counters["after_vs_idle_pct"] =
        idle > 0 ? 100.0 * static_cast<double>(after - idle) / static_cast<double>(idle) : 0.0;
    state.counters["fds_before"] = static_cast<double>(descriptorsBefore);
    state.counters["fds_after"] = static_cast<double>(descriptorsAfter);
    state.counters["wrong_answers"] = failed;
    state.counters["stray_replies"] = unexpected;
    if (!serving) state.SkipWithError("kivod no longer serves after the burst");

    daemon->stop();
    if (const std::string err = daemon->err(); !err.empty()) std::cerr << err << std::endl;
  }
}
BENCHMARK(BM_BadInputBurst)->Iterations(1)->Unit(benchmark::kSecond);

// The same figures around 20 answers of a hostile location server (16 MiB
// of text, or 5000 levels of nesting), each refused. Idle is taken after one
// answer of a sound server on the same address, so that loading the HTTP
// gateway is not counted as growth.
void BM_HostileServerReplies(benchmark::State& state) {
  const char* mode = state.range(0) == 0 ? "huge" : "deep";
  state.SetLabel(mode);
  for (auto _ : state) {
    Fixture env;
    auto sound = std::make_unique<LocationServer>(
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--map",
                                 sourceFile("data/demo-map.csv")},
        env.output.path());
    if (!sound->waitListening()) {
      state.SkipWithError("no location server");
      break;
    }
    const std::string listen = "127.0.0.1:" + std::to_string(sound->port());
    const std::string url = sound->url();
    const std::string replay = env.output.path() + "/radio.xml";
    writeFile(replay, readFile(sourceFile("data/demo-radio.xml")));
    // Every request goes to the server.
    env.root.setDefaults(defaultsWith({{"lps/lastknownposition_expire_timer", "0"}}));
    auto daemon = env.startOwning(
        {"--disable-rollback"},
        {"KIVO_RADIO_REPLAY=" + replay, "KIVO_RADIO_SCAN_DELAY_MS=0", "SLPGW_SERVER_URL=" + url});
    const pid_t pid = daemon->pid();
    const bool warm = isMethodReturn(env.client().call(currentPositionCall(1, 1), 30s));
    sound->process().stop();
    LocationServer hostile({"--listen", listen, "--mode", mode}, env.output.path());
    if (!warm || !hostile.waitListening()) {
      state.SkipWithError("no answer from the sound server, or no hostile one");
      break;
    }
    std::this_thread::sleep_for(500ms);
    const long idle = statusKiB(pid, "VmRSS");
    const long idleAnon = statusKiB(pid, "RssAnon");
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
      Message reply = env.client().call(currentPositionCall(1, 1), 30s);
      if (reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR) ++refused;
    }
    const long peak = statusKiB(pid, "VmHWM");
    std::this_thread::sleep_for(1s);
    const long after = statusKiB(pid, "VmRSS");
    state.counters["idle_rss_KiB"] = static_cast<double>(idle);
    state.counters["peak_rss_KiB"] = static_cast<double>(peak);
    state.counters["after_rss_KiB"] = static_cast<double>(after);
    state.counters["after_vs_idle_pct"] =
        idle > 0 ? 100.0 * static_cast<double>(after - idle) / static_cast<double>(idle) : 0.0;
    state.counters["idle_anon_KiB"] = static_cast<double>(idleAnon);
    state.counters["after_anon_KiB"] = static_cast<double>(statusKiB(pid, "RssAnon"));
    state.counters["refused"] = refused;
    daemon->stop();
    hostile.process().stop();
    if (const std::string err = daemon->err(); !err.empty()) std::cerr << err << std::endl;
  }
}
BENCHMARK(BM_HostileServerReplies)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
