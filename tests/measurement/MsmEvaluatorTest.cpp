/*
 * Drives MsmEvaluator through its per-element checks and through evaluateMeasurements, which
 * filters a whole list against a requested technology mask. The element checks add technology bits
 * to a caller's mask, fill a list of invalid neighbour indices, or return a yes/no.
 * removeInvalidNMRElements rebuilds a cell without the listed neighbours. Most list tests compare
 * externalized text before and after the call to see which elements survive, and they read the
 * trace log to see why entries were dropped.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MeasurementFixtures.h"
#include "TestUtil.h"
#include "core/Log.h"
#include "measurement/MsmEvaluator.h"
#include "measurement/TechnologyMask.h"

namespace {

using Indices = MsmEvaluator::InvalidIndices;
using GsmNmr = KivoElementGSM::NeighbourCell;
using FddNmr = KivoElementWCDMA::NeighbourCell;

// The shared serving cells as measured here: stamped, and GSM with a
// received level (timing advance never measured).
std::unique_ptr<KivoElementGSM> gsmCell() {
  // Shadows the shared fixture by adding a received level of 40 and a timestamp. Timing advance
  // stays unset so tests can check that it remains unset through copying.
  auto cell = kivotest::gsmCell();
  cell->setPowerRx(40);
  cell->setTimestamp(1765550000);
  return cell;
}

std::unique_ptr<KivoElementWCDMA> wcdmaCell() {
  auto cell = kivotest::wcdmaCell();
  cell->setTimestamp(1765550000);
  return cell;
}

// Each call with the same MAC yields an equal element, which lets tests rebuild an expected list
// with a second call.
std::unique_ptr<KivoElementWLAN> accessPoint(const char* mac = "00:1c:f0:5f:d8:99") {
  return kivotest::accessPoint(mac, -61);
}

// Both neighbours pass every range check; tests copy one and change a single field at a time.
const GsmNmr kGoodGsmNmr{100, 20, 30};
const FddNmr kGoodFddNmr{833616, 86, 10613, 40, 27, 16, 100};

// Whole lists are compared through their externalized text, and a nonzero return from externalize
// fails the calling test.
std::string text(const KivoMeasurements& measurements) {
  std::string out;
  EXPECT_EQ(measurements.externalize(out), 0);
  return out;
}

// Collects the trace lines so that a test can see why an entry was dropped.
class MsmEvaluatorTest : public ::testing::Test {
 protected:
  void SetUp() override { Log::setFileName(dir.file("trace.log")); }
  void TearDown() override { Log::setFileName("/dev/null"); }
  // The appended newline makes the match end at a line end, so a message that is only the start of
  // a longer line does not count.
  bool traced(const std::string& line) const {
    return kivotest::slurp(dir.file("trace.log")).find(line + "\n") != std::string::npos;
  }
  // Empties the log between table cases so a trace from an earlier case cannot satisfy a later
  // check.
  void clearTrace() const { kivotest::spit(dir.file("trace.log"), ""); }

  kivotest::ScratchDir dir;
  MsmEvaluator evaluator;
};

// A country code above 999, or unset, stops every bit. A bad network code leaves only the country
// bit 0x20. GSM gets the cell bit only with both area code and cell identity, while WCDMA needs
// only ucId, hence 0x30 against 0x32. 0x3A is the complete serving cell.
TEST_F(MsmEvaluatorTest, ServingCellBits) {
  struct Case {
    const char* name;
    std::uint16_t mcc, mnc;
    bool lac, cellId;
    std::uint32_t gsmBits, fddBits;
  };
  const Case cases[] = {
      {"complete", 262, 2, true, true, 0x3A, 0x3A},
      {"largest codes", 999, 999, true, true, 0x3A, 0x3A},
      {"country too large stops everything", 1000, 2, true, true, 0, 0},
      {"country unset", KIVO_UNSET_16, 2, true, true, 0, 0},
      {"network too large", 262, 1000, true, true, 0x20, 0x20},
      {"network unset", 262, KIVO_UNSET_16, true, true, 0x20, 0x20},
      {"no area code", 262, 2, false, true, 0x30, 0x32},  // GSM needs both for CELL
      {"no cell identity", 262, 2, true, false, 0x38, 0x38},
  };
  for (const Case& c : cases) {
    KivoElementGSM gsm;
    KivoElementWCDMA fdd;
    gsm.setCountryCode(c.mcc), fdd.setCountryCode(c.mcc);
    gsm.setNetworkId(c.mnc), fdd.setNetworkId(c.mnc);
    if (c.lac) gsm.setLocationAreaCode(1), fdd.setLocationAreaCode(1);
    if (c.cellId) gsm.setCellId(2), fdd.setUcId(3);
    std::uint32_t gsmMask = KIVO_TECHNOLOGY_WLAN;  // bits are added, never cleared
    std::uint32_t fddMask = 0;
    evaluator.evaluateGERANElement(gsm, gsmMask);
    evaluator.evaluateFddElement(fdd, fddMask);
    EXPECT_EQ(gsmMask, c.gsmBits | KIVO_TECHNOLOGY_WLAN) << c.name;
    EXPECT_EQ(fddMask, c.fddBits) << c.name;
  }
}

// powerRx above 63 is reset to KIVO_UNSET_8 only when the cell has an identity; 63 is kept.
TEST_F(MsmEvaluatorTest, GsmServingPowerAbove63IsUnset) {
  const struct {
    bool cellId;
    std::uint8_t powerRx, expected;
  } cases[] = {{true, 63, 63},
               {true, 64, KIVO_UNSET_8},
               {true, 200, KIVO_UNSET_8},
               {false, 64, 64}};  // only looked at for an identified cell
  for (const auto& c : cases) {
    KivoElementGSM cell;
    cell.setCountryCode(262);
    cell.setNetworkId(2);
    if (c.cellId) cell.setCellId(1);
    cell.setPowerRx(c.powerRx);
    std::uint32_t mask = 0;
    evaluator.evaluateGERANElement(cell, mask);
    EXPECT_EQ(cell.powerRx(), c.expected) << int(c.powerRx);
  }
}

// A good neighbour sits at index 0 and the probe at 1, so a fault must report exactly {1}. The
// table gives the ranges: BSIC 0 to 63, BCCH 0 to 1023, and power up to 63 or unset.
TEST_F(MsmEvaluatorTest, GeranNeighbourRanges) {
  const struct {
    GsmNmr nmr;
    const char* fault;  // nullptr: valid
  } cases[] = {
      {{100, 63, 63}, nullptr},
      {{1023, 0, KIVO_UNSET_8}, nullptr},
      {{100, 64, 30}, "Invalid BSIC"},
      {{100, KIVO_UNSET_8, 30}, "Invalid BSIC"},
      {{1024, 20, 30}, "Invalid BCCH"},
      {{KIVO_UNSET_16, 20, 30}, "Invalid BCCH"},
      {{100, 20, 64}, "Invalid powerRx"},
      {{KIVO_UNSET_16, KIVO_UNSET_8, 200}, "Invalid BSIC"},  // the first failure is named
  };
  for (const auto& c : cases) {
    clearTrace();
    KivoElementGSM cell;
    cell.appendNeighbourCell(kGoodGsmNmr);
    cell.appendNeighbourCell(c.nmr);
    Indices invalid;
    ASSERT_TRUE(evaluator.evaluateGeranNMRElement(cell, invalid));
    EXPECT_EQ(invalid, c.fault ? Indices{1} : Indices{}) << (c.fault ? c.fault : "valid");
    if (c.fault) {
      EXPECT_TRUE(traced(std::string("MsmEvaluator::evaluateGeranNMRElement() ") + c.fault))
          << c.fault;
    }
  }
  Indices invalid;
  // A cell without neighbours makes the method return false and leaves invalid empty.
  EXPECT_FALSE(evaluator.evaluateGeranNMRElement(KivoElementGSM(), invalid));
  EXPECT_TRUE(invalid.empty());
}

// Here the probe comes first and the good neighbour second, so the reported index must be the
// probe's. Accepted limits: uarfcn_dl 16383, p-cpich 511, carrier RSSI 127, Ec/N0 63, RSCP 132,
// pathloss 127, uc-id 0x0FFFFFFF. Only the exact unset values, 0xFF and KIVO_UNSET_32, escape the
// range check; neighbours such as 254 and 0xFFFFFFFE still fail.
TEST_F(MsmEvaluatorTest, FddNeighbourRanges) {
  auto with = [](auto change) {
    FddNmr nmr = kGoodFddNmr;
    change(nmr);
    return nmr;
  };
  const struct {
    FddNmr nmr;
    const char* fault;
  } cases[] = {
      {kGoodFddNmr, nullptr},
      {with([](FddNmr& n) { n.uarfcnDl = 16383, n.primaryScramblingCode = 511; }), nullptr},
      {with([](FddNmr& n) { n.carrierRssi = n.cpichEcN0 = n.cpichRscp = n.pathloss = 0xFF; }),
       nullptr},
      {with([](FddNmr& n) { n.carrierRssi = 127, n.cpichEcN0 = 63, n.cpichRscp = 132; }), nullptr},
      {with([](FddNmr& n) { n.ucId = 0x0FFFFFFF; }), nullptr},
      {with([](FddNmr& n) { n.ucId = KIVO_UNSET_32; }), nullptr},
      {with([](FddNmr& n) { n.pathloss = 127; }), nullptr},
      {with([](FddNmr& n) { n.uarfcnDl = 16384; }), "Invalid uarfcn_dl"},
      {with([](FddNmr& n) { n.uarfcnDl = KIVO_UNSET_16; }), "Invalid uarfcn_dl"},
      {with([](FddNmr& n) { n.primaryScramblingCode = 512; }), "Invalid p-cpich"},
      {with([](FddNmr& n) { n.carrierRssi = 128; }), "Invalid utraCarrierRssi"},
      {with([](FddNmr& n) { n.carrierRssi = 254; }), "Invalid utraCarrierRssi"},
      {with([](FddNmr& n) { n.ucId = 0x10000000; }), "Invalid uc-id"},
      {with([](FddNmr& n) { n.ucId = 0xFFFFFFFE; }), "Invalid uc-id"},
      {with([](FddNmr& n) { n.cpichEcN0 = 64; }), "Invalid ecn0"},
      {with([](FddNmr& n) { n.cpichRscp = 133; }), "Invalid rscp"},
      {with([](FddNmr& n) { n.pathloss = 128; }), "Invalid pathloss"},
      {with([](FddNmr& n) { n.pathloss = 200; }), "Invalid pathloss"},
      {with([](FddNmr& n) { n.primaryScramblingCode = 600, n.pathloss = 200; }), "Invalid p-cpich"},
  };
  // In the last case both p-cpich and pathloss are bad, and the p-cpich fault is the one traced.
  for (const auto& c : cases) {
    clearTrace();
    KivoElementWCDMA cell;
    cell.appendNeighbourCell(c.nmr);
    cell.appendNeighbourCell(kGoodFddNmr);
    Indices invalid;
    ASSERT_TRUE(evaluator.evaluateFddNMRElement(cell, invalid));
    EXPECT_EQ(invalid, c.fault ? Indices{0} : Indices{}) << (c.fault ? c.fault : "valid");
    if (c.fault) {
      EXPECT_TRUE(traced(std::string("MsmEvaluator::evaluateFddNMRElement() ") + c.fault))
          << c.fault;
    }
  }
  Indices invalid;
  EXPECT_FALSE(evaluator.evaluateFddNMRElement(KivoElementWCDMA(), invalid));
}

// Indices {3, 1} are given out of order and still remove bcch 101 and 103, leaving 100, 102 and
// 104 in order. Serving fields come from source, the target's earlier neighbour is discarded, and
// one trace line is written per removed index.
TEST_F(MsmEvaluatorTest, RemoveInvalidNeighboursKeepsTheRestInOrder) {
  auto source = gsmCell();  // timing advance never measured
  for (std::uint16_t bcch = 100; bcch < 105; ++bcch) source->appendNeighbourCell({bcch, 20, 30});
  KivoElementGSM target;
  target.appendNeighbourCell(kGoodGsmNmr);  // whatever was there goes
  ASSERT_TRUE(evaluator.removeInvalidNMRElements(target, *source, {3, 1}));

  ASSERT_EQ(target.neighbourCellCount(), 3u);
  EXPECT_EQ(target.neighbourCell(0)->frequency, 100);
  EXPECT_EQ(target.neighbourCell(1)->frequency, 102);
  EXPECT_EQ(target.neighbourCell(2)->frequency, 104);
  EXPECT_EQ(target.countryCode(), 262);
  EXPECT_EQ(target.networkId(), 2);
  EXPECT_EQ(target.locationAreaCode(), 1234);
  EXPECT_EQ(target.cellId(), 5678);
  EXPECT_EQ(target.powerRx(), 40);
  EXPECT_EQ(target.timestamp(), 1765550000u);
  EXPECT_FALSE(target.isTimingAdvanceSet());
  EXPECT_TRUE(traced("MsmEvaluator::removeInvalidNMRElements() Removed Geran NMR at index: 1"));
  EXPECT_TRUE(traced("MsmEvaluator::removeInvalidNMRElements() Removed Geran NMR at index: 3"));

  auto fdd = wcdmaCell();
  fdd->appendNeighbourCell(kGoodFddNmr);
  // p-cpich 600 is out of range, so this second neighbour is the one listed for removal.
  fdd->appendNeighbourCell({1, 600, 10613, 40, 27, 16, 100});
  KivoElementWCDMA fddTarget;
  ASSERT_TRUE(evaluator.removeInvalidNMRElements(fddTarget, *fdd, {1}));
  ASSERT_EQ(fddTarget.neighbourCellCount(), 1u);
  EXPECT_EQ(*fddTarget.neighbourCell(0), kGoodFddNmr);
  EXPECT_EQ(fddTarget.ucId(), 833615u);
  EXPECT_EQ(fddTarget.locationAreaCode(), 1234);
  EXPECT_EQ(fddTarget.timestamp(), 1765550000u);
  EXPECT_TRUE(traced("MsmEvaluator::removeInvalidNMRElements() Removed Utra-fdd NMR at index: 1"));
}

// A WCDMA target with a GSM source returns false and keeps its own ucId. A TD-SCDMA pair is
// refused even though the kinds match.
TEST_F(MsmEvaluatorTest, RemoveInvalidNeighboursNeedsMatchingKinds) {
  KivoElementWCDMA target;
  target.setUcId(1);
  EXPECT_FALSE(evaluator.removeInvalidNMRElements(target, *gsmCell(), {}));
  EXPECT_EQ(target.ucId(), 1u);
  KivoElementTDSCDMA tdd;
  EXPECT_FALSE(evaluator.removeInvalidNMRElements(tdd, KivoElementTDSCDMA(), {}));
}

// A 64-bit MAC and a non-empty hwInfo are accepted. 65 characters or a newline in hwInfo reject
// the access point.
TEST_F(MsmEvaluatorTest, AccessPointChecks) {
  KivoWlanMacAddress full = *KivoWlanMacAddress::fromString("00:1c:f0:5f:d8:99");
  KivoWlanMacAddress partial;
  // Every byte of the 48-bit address except index 4 is copied, so the address is neither empty nor
  // complete.
  for (unsigned int i : {2u, 3u, 5u, 6u, 7u}) partial.setMacByte(i, full.macByte(i));
  const struct {
    const char* name;
    KivoWlanMacAddress mac;
    std::string hwInfo;
    bool valid;
    const char* trace;
  } cases[] = {
      {"48 bit", full, "", true, nullptr},
      {"64 bit", *KivoWlanMacAddress::fromString("01:02:00:1c:f0:5f:d8:99"), "ap-vendor-x", true,
       "MsmEvaluator::evaluateWLANElement() MAC address is 64 bit"},
      {"no MAC", KivoWlanMacAddress(), "", false,
       "MsmEvaluator::evaluateWLANElement() MAC is not 48 bit or 64 bit -> ERROR"},
      {"byte missing", partial, "", false,
       "MsmEvaluator::evaluateWLANElement() MAC address is incomplete -> ERROR"},
      {"hwInfo too long", full, std::string(65, 'x'), false,
       "MsmEvaluator::evaluateWLANElement() Invalid hwInfo"},
      {"hwInfo not printable", full, "ap\n", false,
       "MsmEvaluator::evaluateWLANElement() Invalid hwInfo"},
  };
  for (const auto& c : cases) {
    clearTrace();
    KivoElementWLAN wlan;
    wlan.setMac(c.mac);
    wlan.setHwInfo(c.hwInfo);
    EXPECT_EQ(evaluator.evaluateWLANElement(wlan), c.valid) << c.name;
    if (c.trace) {
      EXPECT_TRUE(traced(c.trace)) << c.name;
    }
  }
}

// Each case is rejected, and the text after the call must equal the text before it, so a rejected
// list is never left partly filtered. The power case shows this also holds for the GSM level of
// 200 that evaluation resets.
TEST_F(MsmEvaluatorTest, RejectedListIsLeftExactlyAsItWas) {
  struct Case {
    const char* name;
    std::function<void(KivoMeasurements&)> build;
    std::uint32_t techMask;
  };
  const std::vector<Case> cases = {
      {"empty list", [](KivoMeasurements&) {}, 0x3F},
      {"country 1000, cell only",
       [](KivoMeasurements& m) {
         auto cell = gsmCell();
         cell->setCountryCode(1000);
         m.append(std::move(cell));
       },
       KIVO_TECHNOLOGY_ANY_CELL},
      {"GSM power normalised on the way, then rejected",
       [](KivoMeasurements& m) {
         auto cell = gsmCell();
         cell->setPowerRx(200);
         m.append(std::move(cell));
       },
       KIVO_TECHNOLOGY_WLAN},
      {"every neighbour invalid, only ECELL asked",
       [](KivoMeasurements& m) {
         auto cell = wcdmaCell();
         cell->appendNeighbourCell({1, 600, 10613, 40, 27, 16, 100});
         m.append(std::move(cell));
       },
       KIVO_TECHNOLOGY_ECELL},
      {"only TD-SCDMA and a bad access point",
       [](KivoMeasurements& m) {
         auto tdd = std::make_unique<KivoElementTDSCDMA>();
         tdd->setCountryCode(460);
         tdd->setNetworkId(0);
         tdd->setUcId(4711);
         m.append(std::move(tdd));
         m.append(new KivoElementWLAN);
       },
       0x3F},
  };
  for (const Case& c : cases) {
    KivoMeasurements measurements;
    c.build(measurements);
    const std::string before = text(measurements);
    EXPECT_FALSE(evaluator.evaluateMeasurements(measurements, c.techMask)) << c.name;
    EXPECT_EQ(text(measurements), before) << c.name;
    EXPECT_TRUE(
        traced("MsmEvaluator::evaluateMeasurements() Not enough valid measurements - FALSE"));
  }
}

// With only WLAN asked, the MAC-less access point, the GSM cell without a country and the TD-SCDMA
// element all go, leaving the valid access point alone.
TEST_F(MsmEvaluatorTest, WlanMaskKeepsAccessPointsAndDropsUnusableCells) {
  KivoMeasurements measurements;
  measurements.append(new KivoElementWLAN);  // no MAC
  auto badCell = gsmCell();
  badCell->setCountryCode(KIVO_UNSET_16);
  measurements.append(std::move(badCell));
  measurements.append(accessPoint());
  measurements.append(new KivoElementTDSCDMA);

  ASSERT_TRUE(evaluator.evaluateMeasurements(measurements, KIVO_TECHNOLOGY_WLAN));
  KivoMeasurements expected;
  expected.append(accessPoint());
  EXPECT_EQ(text(measurements), text(expected));
  EXPECT_TRUE(traced("MsmEvaluator::evaluateMeasurements() Invalid WLAN measurement object"));
  EXPECT_TRUE(traced("MsmEvaluator::evaluateMeasurements() All Geran measurements removed"));
}

// The first WCDMA cell is complete and stays. The WCDMA cell with country 1000 and the GSM cell
// without a country are removed, so the result equals one fresh wcdmaCell.
TEST_F(MsmEvaluatorTest, CellWithoutUsableIdentityIsDroppedAfterAValidOne) {
  KivoMeasurements measurements;
  measurements.append(wcdmaCell());
  auto unusable = wcdmaCell();
  unusable->setCountryCode(1000);
  measurements.append(std::move(unusable));
  auto unusableGsm = gsmCell();
  unusableGsm->setCountryCode(KIVO_UNSET_16);
  measurements.append(std::move(unusableGsm));

  ASSERT_TRUE(evaluator.evaluateMeasurements(measurements, KIVO_TECHNOLOGY_ANY_CELL));
  KivoMeasurements expected;
  expected.append(wcdmaCell());
  EXPECT_EQ(text(measurements), text(expected));
  EXPECT_TRUE(traced("MsmEvaluator::evaluateMeasurements() All Utra-FDD measurements removed"));
}

// With pathloss 0xFF both neighbours are valid and the cell is kept untouched, with no 'Append
// modified' trace. With 200, one neighbour goes and a rebuilt object takes the cell's place.
TEST_F(MsmEvaluatorTest, InvalidNeighboursAreRemovedWhenEcellIsAsked) {
  const struct {
    const char* name;
    std::uint8_t pathloss;
    std::size_t neighboursLeft;
  } cases[] = {{"unset pathloss is kept", 0xFF, 2}, {"pathloss 200 is removed", 200, 1}};
  for (const auto& c : cases) {
    clearTrace();
    KivoMeasurements measurements;
    auto cell = wcdmaCell();
    cell->appendNeighbourCell(kGoodFddNmr);
    FddNmr probe = kGoodFddNmr;
    probe.pathloss = c.pathloss;
    cell->appendNeighbourCell(probe);
    measurements.append(std::move(cell));

    // ECELL alone is enough: a valid neighbour survives either way.
    ASSERT_TRUE(evaluator.evaluateMeasurements(measurements, KIVO_TECHNOLOGY_ECELL)) << c.name;
    ASSERT_EQ(measurements.count(), 1u);
    const auto* kept = dynamic_cast<const KivoElementWCDMA*>(measurements.element(0));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->neighbourCellCount(), c.neighboursLeft) << c.name;
    EXPECT_EQ(kept->ucId(), 833615u);
    EXPECT_EQ(traced("MsmEvaluator::evaluateMeasurements() Append modified Utra-fdd object"),
              c.neighboursLeft == 1)
        << c.name;
  }
}

// Both neighbours fail, on BCCH 1024 and BSIC 64. The serving identity is complete, so the cell is
// kept with zero neighbours rather than dropped.
TEST_F(MsmEvaluatorTest, AllNeighboursInvalidStillKeepsTheServingCell) {
  KivoMeasurements measurements;
  auto cell = gsmCell();
  cell->appendNeighbourCell({1024, 20, 30});
  cell->appendNeighbourCell({100, 64, 30});
  measurements.append(std::move(cell));

  ASSERT_TRUE(evaluator.evaluateMeasurements(measurements, KIVO_TECHNOLOGY_ANY_CELL));
  ASSERT_EQ(measurements.count(), 1u);
  const auto* kept = dynamic_cast<const KivoElementGSM*>(measurements.element(0));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->neighbourCellCount(), 0u);
  EXPECT_EQ(kept->cellId(), 5678);
  // An unmeasured timing advance must not turn into a measured 255.
  EXPECT_FALSE(kept->isTimingAdvanceSet());
  EXPECT_TRUE(traced("MsmEvaluator::evaluateMeasurements() All NMR's were invalid and removed"));
  EXPECT_TRUE(traced("MsmEvaluator::evaluateMeasurements() Append modified Geran object"));
}

// Without ECELL the neighbour checks are skipped, so out-of-range neighbours stay and no BSIC
// trace appears. Serving checks still run, so GSM power 200 becomes KIVO_UNSET_8, and the TD-SCDMA
// element is removed.
TEST_F(MsmEvaluatorTest, WithoutEcellNeighboursAreNotExamined) {
  KivoMeasurements measurements;
  auto gsm = gsmCell();
  gsm->setPowerRx(200);
  gsm->appendNeighbourCell({1024, 64, 200});
  measurements.append(std::move(gsm));
  auto fdd = wcdmaCell();
  fdd->appendNeighbourCell({1, 600, 20000, 200, 200, 200, 200});
  measurements.append(std::move(fdd));
  measurements.append(new KivoElementTDSCDMA);

  KivoMeasurements expected;
  auto expectedGsm = gsmCell();
  expectedGsm->setPowerRx(KIVO_UNSET_8);
  expectedGsm->appendNeighbourCell({1024, 64, 200});
  expected.append(std::move(expectedGsm));
  // The clone is taken before evaluation, so it is the unchanged WCDMA input.
  expected.append(measurements.element(1)->clone());

  ASSERT_TRUE(evaluator.evaluateMeasurements(measurements,
                                             KIVO_TECHNOLOGY_ANY_CELL & ~KIVO_TECHNOLOGY_ECELL));
  EXPECT_EQ(text(measurements), text(expected));
  EXPECT_FALSE(traced("MsmEvaluator::evaluateGeranNMRElement() Invalid BSIC"));
}

TEST_F(MsmEvaluatorTest, NeighboursAloneKeepACellWithoutIdentity) {
  // Valid neighbours are usable on their own (ECELL without CELL), as the
  // technology mask of a list counts them.
  KivoMeasurements measurements;
  auto cell = std::make_unique<KivoElementGSM>();
  cell->appendNeighbourCell(kGoodGsmNmr);
  measurements.append(std::move(cell));
  const std::string before = text(measurements);

  ASSERT_TRUE(evaluator.evaluateMeasurements(measurements, KIVO_TECHNOLOGY_ANY_CELL));
  EXPECT_EQ(text(measurements), before);
  KivoMeasurements withoutNeighbours;
  withoutNeighbours.append(new KivoElementGSM);
  // A GSM cell with neither identity nor neighbours offers nothing usable, so the list is
  // rejected.
  EXPECT_FALSE(evaluator.evaluateMeasurements(withoutNeighbours, KIVO_TECHNOLOGY_ANY_CELL));
  EXPECT_TRUE(traced("MsmEvaluator::evaluateMeasurements() No GERAN NMR's available"));
}

// With every element valid, mask 0x3F removes and reorders nothing; interleaved cells and access
// points keep their positions.
TEST_F(MsmEvaluatorTest, KeepsListOrderAcrossKinds) {
  KivoMeasurements measurements;
  measurements.append(wcdmaCell());
  measurements.append(accessPoint("00:00:00:00:00:01"));
  measurements.append(gsmCell());
  measurements.append(accessPoint("00:00:00:00:00:02"));
  const std::string before = text(measurements);
  ASSERT_TRUE(evaluator.evaluateMeasurements(measurements, 0x3F));
  EXPECT_EQ(text(measurements), before);
}

}  // namespace
