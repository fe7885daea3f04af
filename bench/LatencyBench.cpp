// Round-trip latency over the bus against one running daemon:
// "currentPosition" answered from a valid last known position, beside the
// bus's own org.freedesktop.DBus.Peer.Ping to the same daemon (answered by
// the bus library inside the daemon, so it is the floor for any method).
//
//   build/bench_latency --benchmark_filter=Paired --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>

#include "Harness.h"

namespace {

using namespace kivotest;

struct Fixture : DaemonTest {
  Fixture() {
    std::string defaults = readFile(std::string(KIVOD_SOURCE_DIR) + "/data/kivod.schemas");
    const std::string pos =
        "&lt;pos lat=&quot;60.1699&quot; lon=&quot;24.9384&quot; "
        "acc=&quot;35&quot; tech=&quot;1&quot; ts=&quot;" +
        std::to_string(std::time(nullptr)) + "&quot;&gt;&lt;/pos&gt;";
    defaults.insert(defaults.rfind("</kivoconfig>"),
                    "<item><key>lps/lkp</key><value>" + pos +
                        "</value></item>\n<item><key>lps/lastknownposition_expire_timer</key>"
                        "<value>86400</value></item>\n");
    root.setDefaults(defaults);
    daemon = startOwning();
  }
  void TestBody() override {}
  using DaemonTest::client;
  std::unique_ptr<Daemon> daemon;
};

Fixture& fixture() {
  static Fixture* f = new Fixture;  // one daemon for every benchmark
  return *f;
}

void roundTrip(benchmark::State& state, const std::function<Message()>& make) {
  Client& client = fixture().client();
  for (auto _ : state) {
    Message reply = client.call(make());
    if (!reply || dbus_message_get_type(reply.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN) {
      state.SkipWithError("no method return");
      break;
    }
  }
}

Message currentPositionCall() {
  Message call =
      Client::newCall("/com/zarel/location/kivod", "com.zarel.location.kivod", "currentPosition");
  dbus_uint32_t mask = 1;
  dbus_int32_t usage = 1;
  dbus_uint16_t zero = 0;
  dbus_message_append_args(call.get(), DBUS_TYPE_UINT32, &mask, DBUS_TYPE_INT32, &usage,
                           DBUS_TYPE_UINT16, &zero, DBUS_TYPE_UINT16, &zero, DBUS_TYPE_INVALID);
  return call;
}

void BM_CurrentPositionFromLastKnown(benchmark::State& state) {
  roundTrip(state, currentPositionCall);
}

void BM_PeerPing(benchmark::State& state) {
  roundTrip(state, [] { return Client::newCall("/", "org.freedesktop.DBus.Peer", "Ping"); });
}

// The two calls in turn, each timed on its own, so that the ratio holds
// while the machine's speed drifts: reports both medians and their ratio.
void BM_PairedRatio(benchmark::State& state) {
  Client& client = fixture().client();
  std::vector<double> position, ping;
  auto timed = [&](Message call, std::vector<double>& into) {
    const auto begin = Clock::now();
    Message reply = client.call(std::move(call));
    into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    return reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
  };
  for (auto _ : state) {
    if (!timed(currentPositionCall(), position) ||
        !timed(Client::newCall("/", "org.freedesktop.DBus.Peer", "Ping"), ping)) {
      state.SkipWithError("no method return");
      break;
    }
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["position_us"] = median(position);
  state.counters["ping_us"] = median(ping);
  state.counters["ratio"] = median(position) / median(ping);
}

BENCHMARK(BM_CurrentPositionFromLastKnown)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerPing)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PairedRatio)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
