// Answers that need the reference location server on loopback. kivod runs
// with --disable-rollback and with last known positions that are never
// valid (lps/lastknownposition_expire_timer 0), so that every answer is an
// exchange with the server; the server's record of the requests it received
// confirms it.
//
//   build/bench_server --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "BenchSupport.h"

namespace {

using namespace kivobench;

// Every answer an exchange with the server: last known positions never
// valid, the cache off, scans valid for the shortest time.
struct Fixture : ServerDaemon {
  Fixture()
      : ServerDaemon({{"lps/lastknownposition_expire_timer", "0"},
                      {"lps/wlan_scan_expire_time", std::to_string(kScanExpireSeconds)}},
                     {"--disable-rollback"}) {}
};

double perAnswer(std::size_t count, std::size_t answers) {
  return answers == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(answers);
}

// The demo radio data, handed over for conversion.
void BM_ConvertToPosition(benchmark::State& state) {
  Fixture env;
  if (!env.serving()) {
    state.SkipWithError("kivod or the location server did not start");
    return;
  }
  const std::string measurements = readFile(sourceFile("data/demo-radio.xml"));
  const std::size_t before = env.serverRequests();
  std::vector<double> took;
  for (auto _ : state) {
    double us = 0;
    if (!timedCall(env.client(), convertToPositionCall(measurements), us)) {
      state.SkipWithError("no method return");
      break;
    }
    took.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  state.counters["median_ms"] = median(took) / 1000;
  state.counters["server_requests_per_answer"] =
      perAnswer(env.serverRequests() - before, took.size());
}
BENCHMARK(BM_ConvertToPosition)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// "currentPosition" for WLAN right after the scan results have expired, so
// that it waits for a fresh replay scan (no scan delay); each is followed by
// the same call answered from the still-valid scan. Timed: the fresh-scan
// answer. scan_extra_us is the median of the pairwise differences, i.e. what
// the scan path adds to an answer.
void BM_CurrentPositionAfterFreshScan(benchmark::State& state) {
  Fixture env;
  if (!env.serving()) {
    state.SkipWithError("kivod or the location server did not start");
    return;
  }
  Client& client = env.client();
  OpenCounter scans(env.replay);
  const std::size_t before = env.serverRequests();
  std::vector<double> fresh, valid, extra;
  int freshScans = 0, validScans = 0;
  std::time_t lastScan = 0;
  for (auto _ : state) {
    if (lastScan != 0) waitForScanResultsToExpire(lastScan);
    warmUp(client);
    scans.take();
    double freshUs = 0, validUs = 0;
    bool answered = timedCall(client, currentPositionCall(), freshUs);
    lastScan = std::time(nullptr);
    freshScans += scans.take();
    answered = answered && timedCall(client, currentPositionCall(), validUs);
    validScans += scans.take();
    if (!answered) {
      state.SkipWithError("no method return");
      break;
    }
    fresh.push_back(freshUs);
    valid.push_back(validUs);
    extra.push_back(freshUs - validUs);
    state.SetIterationTime(freshUs / 1e6);
  }
  state.counters["fresh_scan_ms"] = median(fresh) / 1000;
  state.counters["valid_scan_ms"] = median(valid) / 1000;
  state.counters["scan_extra_us"] = median(extra);
  // 1 and 0 when every first call scanned and no second one did.
  state.counters["scans_per_fresh"] = perAnswer(static_cast<std::size_t>(freshScans), fresh.size());
  state.counters["scans_per_valid"] = perAnswer(static_cast<std::size_t>(validScans), valid.size());
  state.counters["server_requests_per_answer"] =
      perAnswer(env.serverRequests() - before, fresh.size() + valid.size());
}
BENCHMARK(BM_CurrentPositionAfterFreshScan)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
