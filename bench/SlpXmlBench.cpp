// Cost per call of the location-server documents for a typical request: a
// scan of 30 access points and one WCDMA cell with 8 neighbours. Building
// the SLP-POS request document, and reading the server's reply (a position,
// and a position-not-found answer). Tracing is off, as on a handset.
//
//   build/bench_slp_xml --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "KivoData.h"
#include "config/SettingsMap.h"
#include "slp/PositioningResponse.h"
#include "slp/SLPRequest.h"
#include "slp/SLPResponse.h"

namespace {

KivoMeasurements typicalScan() {
  KivoMeasurements scan;
  auto cell = std::make_unique<KivoElementWCDMA>();
  cell->setCountryCode(244);
  cell->setNetworkId(5);
  cell->setLocationAreaCode(1234);
  cell->setUcId(833615);
  // Each of the 8 neighbours gets a consecutive cell id from 833616 to 833623 and a second value
  // from 80 to 87; the first five (i = 0 to 4) take 10613 and the last three take 10588, while the
  // fourth field alternates 40, 41.
  for (unsigned int i = 0; i < 8; ++i) {
    cell->appendNeighbourCell({833616 + i, static_cast<std::uint16_t>(80 + i),
                               static_cast<std::uint16_t>(i < 5 ? 10613 : 10588),
                               static_cast<std::uint8_t>(40 + i % 2), 27, 16, 100});
  }
  scan.append(std::move(cell));
  for (unsigned int i = 0; i < 30; ++i) {
    auto ap = std::make_unique<KivoElementWLAN>();
    KivoWlanMacAddress mac;
    // Only bytes 2 to 7 of each address are set, each to i * 7 + b, so the 30 access points
    // differ: for i = 1 the bytes are 9, 10, 11, 12, 13 and 14.
    for (unsigned int b = 2; b < 8; ++b) mac.setMacByte(b, static_cast<std::uint8_t>(i * 7 + b));
    ap->setMac(mac);
    // Received power drops one step per access point, from -40 for the first to -69 for the last,
    // and rssi drops the same way from 60 to 31.
    ap->setPowerRx(static_cast<std::int8_t>(-40 - static_cast<int>(i)));
    ap->setPowerTx(20);
    ap->setRssi(static_cast<std::uint8_t>(60 - i));
    scan.append(std::move(ap));
  }
  return scan;
}

// What the connector's settings map holds: "slp/..." keys only.
const SettingsMap kConnectorSettings = {
    {"slp/pddefault_free_connection_accepted", "1"},
    {"slp/pddefault_home_connection_accepted", "1"},
    {"slp/pddefault_roaming_connection_accepted", "0"},
    {"slp/slpgwconnectiontimeout", "10000"},
};

void BM_BuildRequestDocument(benchmark::State& state) {
  // The scan is built once, outside the timed loop, so only the document building is measured.
  const KivoMeasurements scan = typicalScan();
  std::size_t size = 0;
  for (auto _ : state) {
    std::vector<unsigned char> bytes = SLPRequest::getPositionPart(scan, 0x3F, kConnectorSettings);
    // Only the last iteration's length is kept; it is reported as the bytes counter after the
    // loop.
    size = bytes.size();
    // Keeps the compiler from dropping a call whose result is otherwise unused.
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_BuildRequestDocument);

void parseReply(benchmark::State& state, const std::string& reply, bool expectPosition) {
  for (auto _ : state) {
    // A fresh parser each iteration means its construction is part of the measured cost and no
    // state carries over between calls.
    SLPResponse parser;
    PositioningResponse response = parser.ParseXml(reply);
    // A reply that parses the wrong way stops the run with an error rather than timing the wrong
    // path.
    if (response.isPositionValid() != expectPosition) {
      state.SkipWithError("unexpected parse result");
      break;
    }
    benchmark::DoNotOptimize(response);
  }
  state.counters["bytes"] = static_cast<double>(reply.size());
}

void BM_ParsePositionReply(benchmark::State& state) {
  parseReply(state,
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SimpleLocationProtocol>"
             "<SlpResponse status=\"ok\"><result href=\"cid:pos-1\" oid=\"1\"/></SlpResponse>"
             "<SLP-POS version=\"3.0\"><positioningResponse><pos><cep68 lat=\"60.1699\" "
             "lon=\"24.9384\" acc=\"35\" tech=\"1\"/></pos></positioningResponse></SLP-POS>"
             "</SimpleLocationProtocol>\n",
             true);
}
BENCHMARK(BM_ParsePositionReply);

// Uses the same envelope as the position reply, but an err element replaces pos, so no valid
// position may come out.
void BM_ParsePositionNotFoundReply(benchmark::State& state) {
  parseReply(state,
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SimpleLocationProtocol>"
             "<SlpResponse status=\"ok\"><result href=\"cid:pos-1\" oid=\"1\"/></SlpResponse>"
             "<SLP-POS version=\"3.0\"><positioningResponse><err "
             "status=\"Server.PositionNotFound\"/></positioningResponse></SLP-POS>"
             "</SimpleLocationProtocol>\n",
             false);
}
BENCHMARK(BM_ParsePositionNotFoundReply);

}  // namespace

BENCHMARK_MAIN();
