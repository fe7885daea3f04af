// Start-up cost of the real daemon on a private bus: the wall time from
// exec to the moment the bus announces that kivod owns its name, and the
// resident memory once it is idle.
//
//   build/bench_startup --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "Harness.h"

namespace {

using namespace kivotest;

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Fixture : DaemonTest {
  void TestBody() override {}
  using DaemonTest::client;
  using DaemonTest::start;
};

void BM_ExecToNameOwned(benchmark::State& state) {
  Fixture env;
  DBusConnection* bus = env.client().connection();
  dbus_bus_add_match(bus,
                     "type='signal',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                     "arg0='com.zarel.location.kivod'",
                     nullptr);
  long rss = 0;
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

    state.PauseTiming();
    std::this_thread::sleep_for(500ms);  // idle: start-up work is over
    rss = residentKiB(daemon->pid());
    daemon->signal(SIGTERM);
    daemon->waitExit(10s);
    // The name leaves with the process; drain that announcement too.
    env.client().pump(20ms);
    state.ResumeTiming();
  }
  state.counters["idle_rss_KiB"] = static_cast<double>(rss);
}
BENCHMARK(BM_ExecToNameOwned)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
