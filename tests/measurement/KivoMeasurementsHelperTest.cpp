/*
 * Checks the free functions of KivoMeasurementsHelper against hand-built measurement lists. It
 * covers the technology mask of a list and its text form, MAC formatting with its trace lines, and
 * the lookups that count, find, collect and copy elements by type. Each table-driven test builds a
 * fresh list per case, so no element is shared between cases. The MAC tests send the log to a
 * scratch directory in SetUp and read it back, so their trace checks see only lines written during
 * that test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MeasurementFixtures.h"
#include "TestUtil.h"
#include "core/Log.h"
#include "measurement/KivoMeasurementsHelper.h"

namespace {

namespace helper = KivoMeasurementsHelper;

// Serving cells with every identity field set and nothing else.
using kivotest::gsmCell;
using kivotest::wcdmaCell;

// An access point without signal levels; last tells them apart.
std::unique_ptr<KivoElementWLAN> accessPoint(std::uint8_t last) {
  // Only the MAC is set, and the WLAN-only case shows that this is enough for the WLAN bit. The
  // text ends in 10 + last, so accessPoint(1) gives ...:d8:11 and accessPoint(9) gives ...:d8:19.
  auto wlan = std::make_unique<KivoElementWLAN>();
  wlan->setMac(*KivoWlanMacAddress::fromString("00:1c:f0:5f:d8:" + std::to_string(10 + last)));
  return wlan;
}

// Each case compares the whole mask, so an unexpected bit fails as surely as a missing one. The
// plain numbers follow from the other cases: 58 is what a full serving cell gives alone, 62 adds
// the ECELL bit that neighbours give alone (62 - 58 = 4), and 59 adds the WLAN bit.
TEST(TechnologyMaskTest, MaskOfMeasurementList) {
  struct Case {
    const char* name;
    std::function<void(KivoMeasurements&)> build;
    std::uint32_t mask;
  };
  const std::vector<Case> cases = {
      {"empty list", [](KivoMeasurements&) {}, 0},
      {"WLAN only", [](KivoMeasurements& m) { m.append(accessPoint(1)), m.append(accessPoint(2)); },
       KIVO_TECHNOLOGY_WLAN},
      {"full GSM cell with neighbours",
       [](KivoMeasurements& m) {
         auto cell = gsmCell();
         cell->appendNeighbourCell({100, 20, 30});
         cell->appendNeighbourCell({101, 21, 31});
         m.append(std::move(cell));
       },
       62},
      {"full GSM cell without neighbours", [](KivoMeasurements& m) { m.append(gsmCell()); }, 58},
      {"GSM cell with nothing set", [](KivoMeasurements& m) { m.append(new KivoElementGSM); }, 0},
      {"GSM country only",
       [](KivoMeasurements& m) {
         auto cell = std::make_unique<KivoElementGSM>();
         // A country code alone yields only COUNTRY; the last case shows that area code and
         // network each bring their own bit.
         cell->setCountryCode(262);
         m.append(std::move(cell));
       },
       KIVO_TECHNOLOGY_COUNTRY},
      {"GSM neighbours without identity",
       [](KivoMeasurements& m) {
         auto cell = std::make_unique<KivoElementGSM>();
         // Neighbours give ECELL even when no serving field is set.
         cell->appendNeighbourCell({100, 20, 30});
         m.append(std::move(cell));
       },
       KIVO_TECHNOLOGY_ECELL},
      {"WCDMA unset ucId with neighbours",
       [](KivoMeasurements& m) {
         auto cell = std::make_unique<KivoElementWCDMA>();
         // The WCDMA cell has no ucId, so only the neighbour bit appears.
         cell->appendNeighbourCell({833616, 86, 10613, 40, 27, 16, 100});
         m.append(std::move(cell));
       },
       KIVO_TECHNOLOGY_ECELL},
      {"full WCDMA cell", [](KivoMeasurements& m) { m.append(wcdmaCell()); }, 58},
      {"WLAN and GSM", [](KivoMeasurements& m) { m.append(accessPoint(1)), m.append(gsmCell()); },
       59},
      {"bits of several cells add up",
       [](KivoMeasurements& m) {
         // Neither cell is complete, and the expected mask is the OR of what each one adds: LAC
         // from the WCDMA cell and NETWORK from the GSM one.
         auto lacOnly = std::make_unique<KivoElementWCDMA>();
         lacOnly->setLocationAreaCode(7);
         m.append(std::move(lacOnly));
         auto networkOnly = std::make_unique<KivoElementGSM>();
         networkOnly->setNetworkId(1);
         m.append(std::move(networkOnly));
       },
       KIVO_TECHNOLOGY_LAC | KIVO_TECHNOLOGY_NETWORK},
      {"TD-SCDMA adds nothing",
       [](KivoMeasurements& m) {
         // Every identity field and a neighbour are set, yet the expected mask is 0, so TD-SCDMA
         // elements do not enter the mask.
         auto cell = std::make_unique<KivoElementTDSCDMA>();
         cell->setCountryCode(460);
         cell->setNetworkId(0);
         cell->setLocationAreaCode(12);
         cell->setUcId(4711);
         cell->appendNeighbourCell({10080, 4712, 33, 40, 90});
         m.append(std::move(cell));
       },
       0},
  };
  for (const Case& c : cases) {
    KivoMeasurements measurements;
    c.build(measurements);
    EXPECT_EQ(helper::getTechnologyMask(measurements), c.mask) << c.name;
  }
}

// Each name is followed by a space. Zero gives "Unknown ", and bits beyond the named ones are
// ignored: 0x80 with WLAN gives just "WLAN ". A mask made only of such bits gives an empty string
// rather than "Unknown ".
TEST(TechnologyMaskTest, MaskText) {
  const struct {
    std::uint32_t mask;
    const char* text;
  } cases[] = {
      {0, "Unknown "},
      {KIVO_TECHNOLOGY_IP, "IP "},
      {7, "WLAN ECELL CELL "},
      {0x7F, "WLAN ECELL CELL LAC NETWORK COUNTRY IP "},
      {KIVO_TECHNOLOGY_COUNTRY | KIVO_TECHNOLOGY_LAC, "LAC COUNTRY "},
      {0x80 | KIVO_TECHNOLOGY_WLAN, "WLAN "},
      {0xFFFFFF80, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper::technologyMaskToString(c.mask), c.text) << c.mask;
  }
}

class MacToStringTest : public ::testing::Test {
 protected:
  // trace.log lives in this test's scratch directory, and TearDown points the log back at
  // /dev/null so later tests do not write into it.
  void SetUp() override { Log::setFileName(dir.file("trace.log")); }
  void TearDown() override { Log::setFileName("/dev/null"); }
  std::string log() const { return kivotest::slurp(dir.file("trace.log")); }

  // Sets bytes first, first+1 and so on of a fresh address. Here 48-bit addresses fill indices 2
  // to 7 and 64-bit ones fill 0 to 7.
  static KivoWlanMacAddress address(unsigned int first, std::vector<std::uint8_t> bytes) {
    KivoWlanMacAddress mac;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      mac.setMacByte(first + static_cast<unsigned int>(i), bytes[i]);
    }
    return mac;
  }

  kivotest::ScratchDir dir;
};

TEST_F(MacToStringTest, WellFormedAddresses) {
  EXPECT_EQ(helper::macToString(address(2, {0x00, 0x1c, 0xf0, 0x5f, 0xd8, 0x99})),
            "00:1c:f0:5f:d8:99");
  // Input bytes come out as lower-case hex, so 0xAB prints as ab.
  EXPECT_EQ(helper::macToString(address(0, {0xAB, 0x01, 0x00, 0x1c, 0xf0, 0x5f, 0xd8, 0xff})),
            "ab:01:00:1c:f0:5f:d8:ff");
  const std::string trace = log();
  // The entry line and the exit line carrying the formatted MAC are both expected; only the first
  // address's exit line is checked.
  EXPECT_NE(trace.find("KivoMeasurementsHelper::macToString() <-\n"), std::string::npos);
  EXPECT_NE(trace.find("KivoMeasurementsHelper::macToString() MAC=00:1c:f0:5f:d8:99 ->\n"),
            std::string::npos);
}

TEST_F(MacToStringTest, MissingByteGivesEmptyText) {
  // Bytes 2, 3, 5, 6 and 7 are set, so index 4 is the only gap in the 48-bit range.
  KivoWlanMacAddress mac = address(2, {0x00, 0x1c});
  mac.setMacByte(5, 0x5f);
  mac.setMacByte(6, 0xd8);
  mac.setMacByte(7, 0x99);  // byte 4 never set
  EXPECT_EQ(helper::macToString(mac), "");
  EXPECT_NE(log().find("KivoMeasurementsHelper::macToString() ERROR: MAC address byte 4 not set\n"),
            std::string::npos);

  // A 64-bit address missing a byte in the 48-bit range is not cut short.
  KivoWlanMacAddress wide = address(0, {1, 2, 3});
  // Bytes 0 to 2 and 4 to 7 are set, leaving byte 3 as the gap.
  for (unsigned int i = 4; i < 8; ++i) wide.setMacByte(i, 0x10);
  EXPECT_EQ(helper::macToString(wide), "");
}

TEST_F(MacToStringTest, EmptyAddressIsInvalid) {
  // A default address has no bytes set; it gives empty text and logs that the address is invalid.
  EXPECT_EQ(helper::macToString(KivoWlanMacAddress()), "");
  EXPECT_NE(log().find("KivoMeasurementsHelper::macToString() MAC address is invalid\n"),
            std::string::npos);
}

// A scan as the radios deliver it: a TD-SCDMA cell may come before the GSM or
// WCDMA serving cell, and access points anywhere.
class MeasurementListTest : public ::testing::Test {
 protected:
  // Resulting order: 0 TD-SCDMA with two neighbours, 1 access point, 2 WCDMA with one neighbour
  // and a timestamp, 3 access point, 4 GSM. The tests below index into this layout.
  void SetUp() override {
    auto tdd = std::make_unique<KivoElementTDSCDMA>();
    tdd->appendNeighbourCell({10080, 4712, 33, 40, 90});
    tdd->appendNeighbourCell({10080, 4713, 34, 40, 90});
    list.append(std::move(tdd));
    list.append(accessPoint(1));
    auto wcdma = wcdmaCell();
    wcdma->appendNeighbourCell({833616, 86, 10613, 40, 27, 16, 100});
    wcdma->setTimestamp(1765550000);
    list.append(std::move(wcdma));
    list.append(accessPoint(2));
    list.append(gsmCell());
  }
  KivoMeasurements list;
};

TEST_F(MeasurementListTest, CountFindAndCollect) {
  EXPECT_EQ(helper::countElements(list, KIVO_ELEMENT_WLAN), 2u);
  EXPECT_EQ(helper::countElements(list, KIVO_ELEMENT_GSM), 1u);
  // An unknown type such as 99 counts as zero instead of failing.
  EXPECT_EQ(helper::countElements(list, 99), 0u);

  const KivoObservationElement* found = nullptr;
  // findElement returns the first match in list order, element 1 rather than 3.
  ASSERT_TRUE(helper::findElement(std::as_const(list), KIVO_ELEMENT_WLAN, found));
  EXPECT_EQ(found, list.element(1));
  // A miss also resets the output pointer, so the earlier hit does not linger in found.
  EXPECT_FALSE(helper::findElement(std::as_const(list), 99, found));
  EXPECT_EQ(found, nullptr);

  KivoObservationElement* mutableFound = nullptr;
  ASSERT_TRUE(helper::findElement(list, KIVO_ELEMENT_GSM, mutableFound));
  EXPECT_EQ(mutableFound, list.element(4));

  std::vector<const KivoObservationElement*> wlans = {nullptr};
  helper::elementsOfType(std::as_const(list), KIVO_ELEMENT_WLAN, wlans);
  const std::vector<const KivoObservationElement*> expected = {nullptr, list.element(1),
                                                               list.element(3)};
  EXPECT_EQ(wlans, expected);  // appended after what was there, in list order
}

// The list starts with a TD-SCDMA cell, and its two neighbours are counted even though
// copyServingCell below passes over that kind. A list with no cell gives zero.
TEST_F(MeasurementListTest, ServingNeighbourCountTakesFirstCellOfAnyKind) {
  EXPECT_EQ(helper::servingNeighbourCount(list), 2u);  // the TD-SCDMA cell's

  KivoMeasurements wlanOnly;
  wlanOnly.append(accessPoint(1));
  EXPECT_EQ(helper::servingNeighbourCount(wlanOnly), 0u);
}

TEST_F(MeasurementListTest, CopyServingCellSkipsTdScdmaAndDropsNeighbours) {
  KivoMeasurements out;
  out.append(accessPoint(9));
  // out already holds one access point, so the copy lands at index 1. The cell copied is the WCDMA
  // one at source index 2; the TD-SCDMA cell at index 0 is passed over.
  ASSERT_TRUE(helper::copyServingCell(list, out));
  ASSERT_EQ(out.count(), 2u);
  const auto* copy = dynamic_cast<const KivoElementWCDMA*>(out.element(1));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->countryCode(), 244);
  EXPECT_EQ(copy->networkId(), 5);
  EXPECT_TRUE(copy->isLocationAreaCodeSet());
  EXPECT_EQ(copy->locationAreaCode(), 1234);
  // Identity values come from the shared wcdmaCell fixture. The timestamp set in SetUp is carried
  // over, but the neighbour is not.
  EXPECT_EQ(copy->ucId(), 833615u);
  EXPECT_EQ(copy->timestamp(), 1765550000u);
  EXPECT_EQ(copy->neighbourCellCount(), 0u);
  EXPECT_EQ(list.count(), 5u);  // the source keeps its elements
}

TEST(CopyServingCellTest, GsmCopiesOnlyWhatWasMeasured) {
  KivoMeasurements measured;
  auto cell = gsmCell();
  // Power, timing advance and timestamp are set only here, so each measured field can be seen to
  // reach the copy.
  cell->setPowerRx(40);
  cell->setTimingAdvance(3);
  cell->setTimestamp(77);
  cell->appendNeighbourCell({100, 20, 30});
  measured.append(std::move(cell));

  KivoMeasurements out;
  ASSERT_TRUE(helper::copyServingCell(measured, out));
  const auto* full = dynamic_cast<const KivoElementGSM*>(out.element(0));
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->cellId(), 5678);
  EXPECT_EQ(full->locationAreaCode(), 1234);
  EXPECT_EQ(full->powerRx(), 40);
  EXPECT_TRUE(full->isTimingAdvanceSet());
  EXPECT_EQ(full->timingAdvance(), 3);
  EXPECT_EQ(full->timestamp(), 77u);
  EXPECT_EQ(full->neighbourCellCount(), 0u);

  KivoMeasurements bare;
  // A cell with only a country code tests the other direction: fields never set stay unset in the
  // copy, powerRx stays KIVO_UNSET_8, and the copy's mask is just COUNTRY.
  auto bareCell = std::make_unique<KivoElementGSM>();
  bareCell->setCountryCode(262);
  bare.append(std::move(bareCell));
  KivoMeasurements bareOut;
  ASSERT_TRUE(helper::copyServingCell(bare, bareOut));
  const auto* partial = dynamic_cast<const KivoElementGSM*>(bareOut.element(0));
  ASSERT_NE(partial, nullptr);
  EXPECT_FALSE(partial->isCellIdSet());
  EXPECT_FALSE(partial->isLocationAreaCodeSet());
  EXPECT_FALSE(partial->isTimingAdvanceSet());
  EXPECT_EQ(partial->powerRx(), KIVO_UNSET_8);
  EXPECT_EQ(helper::getTechnologyMask(bareOut), KIVO_TECHNOLOGY_COUNTRY);
}

TEST(CopyServingCellTest, NoGsmOrWcdmaCell) {
  KivoMeasurements list;
  list.append(new KivoElementTDSCDMA);
  list.append(accessPoint(1));
  KivoMeasurements out;
  // TD-SCDMA does not serve as a cell to copy, and access points are not cells, so false is
  // returned and out stays empty.
  EXPECT_FALSE(helper::copyServingCell(list, out));
  EXPECT_EQ(out.count(), 0u);
}

}  // namespace
