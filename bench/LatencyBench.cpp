// Round-trip latency over the bus against a running daemon:
// "currentPosition" answered from a valid last known position, and answered
// from the local position cache, each beside the bus's own
// org.freedesktop.DBus.Peer.Ping to the same daemon (answered by the bus
// library inside the daemon, so it is the floor for any method).
//
//   build/bench_latency --benchmark_filter=Paired --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <ctime>
#include <functional>
#include <memory>

#include "BenchSupport.h"

namespace {

using namespace kivobench;

struct Fixture : DaemonTest {
  Fixture() {
    const std::string pos =
        "&lt;pos lat=&quot;60.1699&quot; lon=&quot;24.9384&quot; "
        "acc=&quot;35&quot; tech=&quot;1&quot; ts=&quot;" +
        std::to_string(std::time(nullptr)) + "&quot;&gt;&lt;/pos&gt;";
    root.setDefaults(
        defaultsWith({{"lps/lkp", pos}, {"lps/lastknownposition_expire_timer", "86400"}}));
    daemon = startOwning();
  }
  // In order, as a system would stop it; the bus and the root go with the
  // members.
  ~Fixture() override { daemon->stop(); }
  void TestBody() override {}
  using DaemonTest::client;
  std::unique_ptr<Daemon> daemon;
};

// A daemon whose last known positions never count and whose scan stays
// valid: after one answer from the reference server, every
// "currentPosition" is answered from the local position cache.
struct CacheFixture : ServerDaemon {
  CacheFixture()
      : ServerDaemon(
            {{"lps/lastknownposition_expire_timer", "0"}, {"lps/wlan_scan_expire_time", "86400"}},
            {}) {
    // The one server answer that fills the cache.
    if (daemon) client().call(currentPositionCall(), 15s);
  }
};

// One daemon of each kind for every benchmark: started by the first one
// that needs it and stopped by main() once all have run.
std::unique_ptr<Fixture> sFixture;
std::unique_ptr<CacheFixture> sCacheFixture;

CacheFixture& cacheFixture() {
  if (!sCacheFixture) sCacheFixture = std::make_unique<CacheFixture>();
  return *sCacheFixture;
}

Fixture& fixture() {
  if (!sFixture) sFixture = std::make_unique<Fixture>();
  return *sFixture;
}

void roundTrip(benchmark::State& state, const std::function<Message()>& make) {
  Client& client = fixture().client();
  for (auto _ : state) {
    if (!isMethodReturn(client.call(make()))) {
      state.SkipWithError("no method return");
      break;
    }
  }
}

void BM_CurrentPositionFromLastKnown(benchmark::State& state) {
  roundTrip(state, [] { return currentPositionCall(); });
}

void BM_PeerPing(benchmark::State& state) {
  roundTrip(state, pingCall);
}

// The two calls in turn, each timed on its own, so that the ratio holds
// while the machine's speed drifts: reports both medians and their ratio.
void pairedRatio(benchmark::State& state, Client& client) {
  std::vector<double> position, ping;
  for (auto _ : state) {
    double positionUs = 0, pingUs = 0;
    if (!timedCall(client, currentPositionCall(), positionUs) ||
        !timedCall(client, pingCall(), pingUs)) {
      state.SkipWithError("no method return");
      break;
    }
    position.push_back(positionUs);
    ping.push_back(pingUs);
  }
  state.counters["position_us"] = median(position);
  state.counters["ping_us"] = median(ping);
  state.counters["ratio"] = median(ping) > 0 ? median(position) / median(ping) : 0.0;
}

void BM_PairedRatio(benchmark::State& state) {
  pairedRatio(state, fixture().client());
}

// From the local position cache; the server's count shows that no answer
// came from it (1: the answer that filled the cache).
void BM_PairedCacheHitRatio(benchmark::State& state) {
  CacheFixture& cache = cacheFixture();
  pairedRatio(state, cache.client());
  state.counters["server_requests"] = static_cast<double>(cache.serverRequests());
}

BENCHMARK(BM_CurrentPositionFromLastKnown)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerPing)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PairedRatio)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PairedCacheHitRatio)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  sFixture.reset();
  sCacheFixture.reset();
  return 0;
}
