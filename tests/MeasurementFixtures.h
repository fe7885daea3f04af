// Measurement elements that several unit tests build the same way. Each
// builder sets only what it names; a test that needs more (a timestamp, a
// received level) adds it to what it gets back.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "KivoData.h"

namespace kivotest {

// A GSM serving cell with every identity field set (262/2, LAC 1234,
// CID 5678) and no neighbours.
inline std::unique_ptr<KivoElementGSM> gsmCell() {
  auto cell = std::make_unique<KivoElementGSM>();
  cell->setCountryCode(262);
  cell->setNetworkId(2);
  cell->setLocationAreaCode(1234);
  cell->setCellId(5678);
  return cell;
}

// A WCDMA serving cell with every identity field set (244/5, LAC 1234,
// UC-Id 833615) and these neighbours.
inline std::unique_ptr<KivoElementWCDMA> wcdmaCell(
    const std::vector<KivoElementWCDMA::NeighbourCell>& neighbours = {}) {
  auto cell = std::make_unique<KivoElementWCDMA>();
  cell->setCountryCode(244);
  cell->setNetworkId(5);
  cell->setLocationAreaCode(1234);
  cell->setUcId(833615);
  for (const auto& neighbour : neighbours) cell->appendNeighbourCell(neighbour);
  return cell;
}

// An access point with this MAC text (which must be valid) and received
// power in dBm.
inline std::unique_ptr<KivoElementWLAN> accessPoint(const char* mac, std::int8_t powRx) {
  auto wlan = std::make_unique<KivoElementWLAN>();
  wlan->setMac(*KivoWlanMacAddress::fromString(mac));
  wlan->setPowerRx(powRx);
  return wlan;
}

// A location server's position answer, as the server sends it.
inline constexpr const char* kServerPositionReply = R"(<SimpleLocationProtocol>
  <SlpResponse status="ok">
    <result href="cid:pos-1" oid="1"/>
  </SlpResponse>
  <SLP-POS version="3.0">
    <positioningResponse>
      <pos><cep68 lat="60.1699" lon="24.9384" acc="35" tech="1"/></pos>
    </positioningResponse>
  </SLP-POS>
</SimpleLocationProtocol>
)";

}  // namespace kivotest
