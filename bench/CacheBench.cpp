// The local position cache's tables: a lookup and an insert must cost what
// the scan costs, whatever the cache holds, and the cache file must be quick
// to write and read at the sizes the limits allow.
//
//   build/bench_cache --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfHandler.h"
#include "measurement/TechnologyMask.h"
#include "rollback/MeasurementBuffer.h"

namespace {

using Key = MeasurementBuffer::PositionKey;

constexpr int kScanSize = 20;
constexpr std::uint32_t kStart = 1700000000;  // seconds
constexpr Key kSecond = 1000000;
constexpr int kDefaultCells = 200;
constexpr int kNeighbours = 5;

std::string mac(std::uint32_t n) {
  char text[18];
  std::snprintf(text, sizeof text, "02:%02x:%02x:%02x:%02x:%02x", (n >> 24) & 0xFF,
                (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF, 0x5A);
  return text;
}

void appendAp(KivoMeasurements& scan, std::uint32_t n) {
  auto wlan = std::make_unique<KivoElementWLAN>();
  wlan->setMac(*KivoWlanMacAddress::fromString(mac(n)));
  wlan->setPowerRx(-60);
  scan.append(std::move(wlan));
}

KivoPosition positionAt(std::uint32_t mask, std::uint32_t seconds) {
  KivoPosition position;
  position.setLatitude(60.0 + (seconds % 10000) * 1e-4);
  position.setLongitude(24.0 + (seconds % 7919) * 1e-4);
  position.setHorizontalAccuracy(35);
  position.setTechnologyMask(mask);
  position.setTimestamp(seconds);
  return position;
}

// A cache filled with WLAN positions of 20 MACs each, oldest first, then
// ECELL positions each on a cell of its own with 5 neighbours; the limits are
// raised to what it holds, so that it is exactly full.
struct Cache {
  Cache(int macs, int cells) {
    conf.addKey("rollback/max_size_ml", std::to_string(std::max(macs, 1000)));
    conf.addKey("rollback/max_size_cl", std::to_string(std::max(cells, kDefaultCells)));
    std::uint32_t seconds = kStart;
    for (int first = 0; first < macs; first += kScanSize) {
      KivoMeasurements scan;
      for (int i = 0; i < kScanSize; ++i) appendAp(scan, static_cast<std::uint32_t>(first + i));
      now = Key{seconds} * kSecond;
      mb.add(positionAt(KIVO_TECHNOLOGY_WLAN, seconds++), scan);
    }
    nextMac = static_cast<std::uint32_t>(macs);
    for (int cell = 0; cell < cells; ++cell) {
      auto wcdma = std::make_unique<KivoElementWCDMA>();
      wcdma->setCountryCode(244);
      wcdma->setNetworkId(5);
      wcdma->setLocationAreaCode(1234);
      wcdma->setUcId(static_cast<std::uint32_t>(cell));
      for (int n = 0; n < kNeighbours; ++n) {
        wcdma->appendNeighbourCell(KivoWcdmaNeighbourCell(
            KIVO_UNSET_32, static_cast<std::uint16_t>(cell + n), 10700, 40, 10, 50, 90));
      }
      KivoMeasurements scan;
      scan.append(std::move(wcdma));
      now = Key{seconds} * kSecond;
      mb.add(positionAt(KIVO_TECHNOLOGY_ECELL, seconds++), scan);
    }
    nextSecond = seconds;
  }

  ConfHandler conf;
  Key now = Key{kStart} * kSecond;
  MeasurementBuffer mb{[this] { return now; }};
  std::uint32_t nextMac = 0;
  std::uint32_t nextSecond = 0;
};

// 20 access points: 14 of one stored position, 4 of the next one and 2 the
// cache has never heard, for positions spread over the whole cache.
std::vector<KivoMeasurements> lookupScans(int macs) {
  std::vector<KivoMeasurements> scans(64);
  const int positions = macs / kScanSize;
  for (std::size_t i = 0; i < scans.size(); ++i) {
    const auto position = static_cast<std::uint32_t>((i * 7919) % (positions - 1));
    for (std::uint32_t n = 0; n < 14; ++n) appendAp(scans[i], position * kScanSize + n);
    for (std::uint32_t n = 0; n < 4; ++n) appendAp(scans[i], (position + 1) * kScanSize + n);
    for (std::uint32_t n = 0; n < 2; ++n) appendAp(scans[i], 0x40000000 + n);
  }
  return scans;
}

void BM_GetPositions(benchmark::State& state) {
  const int macs = static_cast<int>(state.range(0));
  Cache cache(macs, 0);
  const std::vector<KivoMeasurements> scans = lookupScans(macs);
  std::size_t next = 0;
  std::size_t records = 0;
  for (auto _ : state) {
    ResultSet results;
    cache.mb.getPositions(scans[next++ % scans.size()], results);
    records += results.size();
    benchmark::DoNotOptimize(results.data());
  }
  state.counters["records"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kAvgIterations);
  state.counters["macs"] = static_cast<double>(cache.mb.macCount());
}
BENCHMARK(BM_GetPositions)->Arg(1000)->Arg(10000)->Arg(100000);

// A full cache takes a new WLAN position of 20 new MACs: the oldest position
// makes room for it.
void BM_Add(benchmark::State& state) {
  const int macs = static_cast<int>(state.range(0));
  Cache cache(macs, 0);
  for (auto _ : state) {
    state.PauseTiming();
    KivoMeasurements scan;
    for (int i = 0; i < kScanSize; ++i) appendAp(scan, cache.nextMac++);
    const std::uint32_t seconds = cache.nextSecond++;
    cache.now = Key{seconds} * kSecond;
    const KivoPosition position = positionAt(KIVO_TECHNOLOGY_WLAN, seconds);
    state.ResumeTiming();
    cache.mb.add(position, scan);
  }
  state.counters["macs"] = static_cast<double>(cache.mb.macCount());
}
BENCHMARK(BM_Add)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_Externalize(benchmark::State& state) {
  Cache cache(static_cast<int>(state.range(0)), kDefaultCells);
  std::string document;
  for (auto _ : state) {
    cache.mb.externalize(document);
    benchmark::DoNotOptimize(document.data());
  }
  state.counters["doc_bytes"] = static_cast<double>(document.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}
BENCHMARK(BM_Externalize)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Loading into a fresh buffer, as after an idle period, and dropping it.
void BM_Internalize(benchmark::State& state) {
  Cache cache(static_cast<int>(state.range(0)), kDefaultCells);
  std::string document;
  cache.mb.externalize(document);
  for (auto _ : state) {
    MeasurementBuffer loaded([&cache] { return cache.now; });
    if (!loaded.internalize(document)) state.SkipWithError("document not read back");
    benchmark::DoNotOptimize(loaded.positionCount());
  }
  state.counters["doc_bytes"] = static_cast<double>(document.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}
BENCHMARK(BM_Internalize)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
