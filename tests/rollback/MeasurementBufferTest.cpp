#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "MeasurementFixtures.h"
#include "TestUtil.h"
#include "config/ConfHandler.h"
#include "core/Log.h"
#include "measurement/TechnologyMask.h"
#include "rollback/MeasurementBuffer.h"

namespace {

using Key = MeasurementBuffer::PositionKey;

constexpr std::uint32_t kUnknown = KIVO_TECHNOLOGY_UNKNOWN;
constexpr std::uint32_t kWlan = KIVO_TECHNOLOGY_WLAN;
constexpr std::uint32_t kCell = KIVO_TECHNOLOGY_CELL;
constexpr std::uint32_t kECell = KIVO_TECHNOLOGY_ECELL;

constexpr std::uint32_t kNow = 1700000000;  // seconds
constexpr std::uint32_t kDay = 86400;
constexpr Key kSecond = 1000000;

constexpr Key key(std::uint32_t seconds, std::uint32_t microseconds = 0) {
  return Key{seconds} * kSecond + microseconds;
}

std::string mac(int n) {
  char text[18];
  std::snprintf(text, sizeof text, "00:00:00:00:%02x:%02x", (n >> 8) & 0xFF, n & 0xFF);
  return text;
}

// A position at seconds; each second has its own coordinates, so that no two
// test positions merge into one record unless a test says so.
KivoPosition at(std::uint32_t mask, std::uint32_t seconds, std::uint32_t microseconds = 0) {
  KivoPosition position;
  position.setLatitude(60.0 + (seconds % 100000) * 1e-4);
  position.setLongitude(25.0);
  position.setTechnologyMask(mask);
  position.setTimestamp(seconds);
  position.setTimestampMicroseconds(microseconds);
  return position;
}

using GsmNeighbours = std::vector<KivoGsmNeighbourCell>;
using WcdmaNeighbours = std::vector<KivoWcdmaNeighbourCell>;

KivoGsmNeighbourCell gsmNeighbour(std::uint16_t bcch, std::uint8_t bsic) {
  return KivoGsmNeighbourCell(bcch, bsic, 30);
}

// A scan, built element by element in list order.
struct Scan {
  Scan& ap(int n) {
    list.append(kivotest::accessPoint(mac(n).c_str(), -60));
    return *this;
  }
  Scan& aps(int first, int count) {
    for (int n = first; n < first + count; ++n) ap(n);
    return *this;
  }
  // GSM 262/2, LAC 1234 and the given cell id.
  Scan& gsm(std::uint16_t cellId = 5678, const GsmNeighbours& neighbours = {}) {
    auto cell = kivotest::gsmCell();
    cell->setCellId(cellId);
    for (const auto& neighbour : neighbours) cell->appendNeighbourCell(neighbour);
    list.append(std::move(cell));
    return *this;
  }
  // WCDMA 244/5 with the given LAC and UC-Id 833615.
  Scan& wcdma(const WcdmaNeighbours& neighbours = {}, std::uint16_t lac = 1234) {
    auto cell = kivotest::wcdmaCell(neighbours);
    cell->setLocationAreaCode(lac);
    list.append(std::move(cell));
    return *this;
  }
  Scan& tdscdma() {
    auto cell = std::make_unique<KivoElementTDSCDMA>();
    cell->setCountryCode(460);
    cell->setNetworkId(0);
    cell->setLocationAreaCode(1);
    cell->setUcId(2);
    list.append(std::move(cell));
    return *this;
  }
  // An access point whose address has no text form.
  Scan& incompleteAp() {
    auto wlan = std::make_unique<KivoElementWLAN>();
    KivoWlanMacAddress address;
    address.setMacByte(7, 0x42);
    wlan->setMac(address);
    list.append(std::move(wlan));
    return *this;
  }
  KivoMeasurements list;
};

const std::map<std::string, std::string> kDefaults = {
    {"rollback/max_size_ml", "1000"},
    {"rollback/max_size_cl", "200"},
    {"rollback/max_age_for_cell_entry", "2592000"},
    {"rollback/max_age_for_mac_entry", "604800"},
    {"rollback/max_age_for_unknown_cell_position", "432000"},
    {"rollback/max_age_for_unknown_wlan_position", "86400"},
};

class MeasurementBufferTest : public ::testing::Test {
 protected:
  ~MeasurementBufferTest() override {
    // The store is process-wide: leave it as the next test expects it.
    for (const auto& [name, value] : kDefaults) conf.addKey(name, value);
  }

  void set(const std::string& name, const std::string& value) { conf.addKey(name, value); }

  void add(const KivoPosition& position, const Scan& scan) { mb.add(position, scan.list); }

  ConfHandler conf;
  Key now = key(kNow);
  MeasurementBuffer mb{[this] { return now; }};
};

// Insertion

TEST_F(MeasurementBufferTest, EachTechnologyLinksWhatItWasComputedFrom) {
  struct Case {
    const char* name;
    std::uint32_t mask;
    Scan scan;
    std::size_t positions, macs, cells;
  };
  std::vector<Case> cases;
  cases.push_back({"wlan keeps only its MACs", kWlan, Scan().aps(1, 2).gsm(), 1, 2, 0});
  cases.push_back({"wlan without access points", kWlan, Scan().gsm(), 0, 0, 0});
  cases.push_back(
      {"wlan skips an address without text", kWlan, Scan().incompleteAp().ap(1), 1, 1, 0});
  cases.push_back({"wlan with only such addresses", kWlan, Scan().incompleteAp(), 0, 0, 0});
  cases.push_back(
      {"cell keeps its serving cell", kCell, Scan().ap(1).gsm(1, {gsmNeighbour(1, 2)}), 1, 0, 1});
  cases.push_back({"cell without GSM or WCDMA", kCell, Scan().tdscdma(), 0, 0, 0});
  cases.push_back(
      {"ecell keeps the first of two cells", kECell, Scan().wcdma().gsm().ap(1), 1, 0, 1});
  cases.push_back({"ecell without cells", kECell, Scan().ap(1), 0, 0, 0});
  cases.push_back({"unknown keeps everything heard", kUnknown, Scan().aps(1, 2).gsm(), 1, 2, 1});
  cases.push_back({"unknown without measurements", kUnknown, Scan(), 0, 0, 0});
  cases.push_back({"unknown with nothing linkable", kUnknown, Scan().incompleteAp(), 0, 0, 0});
  cases.push_back({"combined technologies", kWlan | kCell, Scan().ap(1).gsm(), 0, 0, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mb.clearAll();
    add(at(c.mask, kNow), c.scan);
    EXPECT_EQ(mb.positionCount(), c.positions);
    EXPECT_EQ(mb.macCount(), c.macs);
    EXPECT_EQ(mb.cellCount(), c.cells);
  }
}

TEST(MeasurementBufferCells, CellKey) {
  auto unset = std::make_unique<KivoElementGSM>();
  Scan wcdma;
  wcdma.wcdma();
  Scan tdscdma;
  tdscdma.tdscdma();
  Scan wlan;
  wlan.ap(1);
  EXPECT_EQ(MeasurementBuffer::getCellId(*kivotest::gsmCell()), "g262:2:1234:5678");
  EXPECT_EQ(MeasurementBuffer::getCellId(*unset), "g65535:65535:65535:65535");
  EXPECT_EQ(MeasurementBuffer::getCellId(*wcdma.list.element(0)), "w244:5:1234:833615");
  EXPECT_EQ(MeasurementBuffer::getCellId(*tdscdma.list.element(0)), "t460:0:1:2");
  EXPECT_EQ(MeasurementBuffer::getCellId(*wlan.list.element(0)), "");
}

}  // namespace
