/*
 * Checks the rollback search engine's scoring steps one at a time against tables of expected
 * numbers: the lambda gate from the two rollback constants, the gate filter over a result set, the
 * minimization from the two weights, the node count of a scan, the serving-cell check, and how
 * scorePositions combines them. Records come from candidate() with their timestamp seconds set to
 * a case index, so secondsOf() shows which cases survived a filter and in what order. Settings are
 * written into the process-wide ConfHandler store before each call. TearDown writes the defaults
 * back because later tests read the same keys.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "MeasurementFixtures.h"
#include "TestUtil.h"
#include "config/ConfHandler.h"
#include "core/Log.h"
#include "measurement/TechnologyMask.h"
#include "rollback/SearchEngine.h"

namespace {

// Keys of the shared configuration store that the engine reads; TearDown puts the gate constants
// back to 7 and 20 and both weights back to 1.
constexpr const char* kC1 = "rollback/max_required_common_nodes";
constexpr const char* kC2 = "rollback/saturation_limit";
constexpr const char* kWd = "rollback/diff_node_weight";
constexpr const char* kWc = "rollback/common_node_weight";

// A candidate as the cache's lookup hands it over; the seconds tell records
// apart.
std::unique_ptr<ResultRecord> candidate(std::uint32_t mask, std::int32_t linkCount,
                                        std::int32_t commonNodeCount, bool fullMatch = false,
                                        std::uint32_t seconds = 0) {
  KivoPosition position;
  position.setTechnologyMask(mask);
  position.setTimestamp(seconds);
  auto record = std::make_unique<ResultRecord>(position);
  record->linkCount = linkCount;
  record->commonNodeCount = commonNodeCount;
  record->fullMatch = fullMatch;
  return record;
}

// Returns the seconds of each record in set order; since candidate() stores a case index there,
// the vector names the surviving cases in their kept order.
std::vector<std::uint32_t> secondsOf(const ResultSet& results) {
  std::vector<std::uint32_t> seconds;
  for (const auto& record : results) seconds.push_back(record->timestamp());
  return seconds;
}

// Builds a scan of count WLAN access points at -60, each with a distinct MAC ending in 10 + i, so
// the engine sees count nodes.
KivoMeasurements accessPoints(int count) {
  KivoMeasurements scan;
  for (int i = 0; i < count; ++i) {
    const std::string mac = "00:1c:f0:5f:d8:" + std::to_string(10 + i);
    scan.append(kivotest::accessPoint(mac.c_str(), -60));
  }
  return scan;
}

// Builds a scan with one GSM serving cell carrying the given number of distinct neighbour cells;
// per NodeCountOfAScan only the neighbours count as nodes.
KivoMeasurements gsmWithNeighbours(int neighbours) {
  KivoMeasurements scan;
  auto cell = kivotest::gsmCell();
  for (int i = 0; i < neighbours; ++i) {
    cell->appendNeighbourCell(KivoGsmNeighbourCell(100 + i, 7, 30));
  }
  scan.append(std::move(cell));
  return scan;
}

class SearchEngineTest : public ::testing::Test {
 protected:
  // The store is process-wide and keys cannot be removed: leave the
  // defaults behind for whatever runs next.
  void TearDown() override {
    conf.addKey(kC1, "7");
    conf.addKey(kC2, "20");
    conf.addKey(kWd, "1");
    conf.addKey(kWc, "1");
  }

  // Runs calculateLambda on a fresh record and returns the lambda it wrote, so each call reflects
  // only the settings currently in the store.
  double lambdaFor(std::int32_t minCount, bool networkAllowed) const {
    ResultRecord record{KivoPosition{}};
    engine.calculateLambda(minCount, networkAllowed, record);
    return record.lambda;
  }

  ConfHandler conf;
  SearchEngine engine;
};

TEST_F(SearchEngineTest, LambdaWithTheDefaultConstants) {
  // 3 at no common evidence, one more every four nodes, 7 from 17 on.
  const double expected[] = {3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7};
  // Worked row: min 9 gives 5, because the ramp starts at 3 for 0 to 4 and has gained one step at
  // 5 and another at 9.
  for (std::int32_t min = 0; min <= 20; ++min) {
    EXPECT_EQ(lambdaFor(min, true), expected[min]) << "min " << min;
  }
  // Counts far past the saturation limit stay at the first constant, 7.
  EXPECT_EQ(lambdaFor(1000, true), 7.0);
  // Without the network any shared node will do.
  for (std::int32_t min : {0, 5, 17, 1000}) EXPECT_EQ(lambdaFor(min, false), 1.0) << min;
}

TEST_F(SearchEngineTest, LambdaFromTheSettings) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    const char* c1;
    const char* c2;
    std::int32_t min;
    double lambda;
  } cases[] = {
      // 32-bit steps: double arithmetic gives 15 and 16 here.
      {"16", "26", 23, 16},
      {"16", "25", 22, 15},
      {"10", "20", 17, 10},
      {"10", "20", 25, 10},
      // A saturation limit of 3 or less: every count is saturated.
      {"7", "3", 0, 7},
      {"7", "3", 2, 7},
      {"7", "3", 5, 7},
      {"7", "2.5", 1, 7},
      {"7", "-1", 0, 7},
      {"0", "3", 0, 1},
      // Below 3 the ramp bends down; the gate never goes below one node.
      {"2", "20", 17, 2},
      {"0", "20", 0, 3},
      {"0", "20", 19, 1},
      {"0", "20", 20, 1},
      {"-5", "20", 25, 1},
      // Settings that are no numbers count as the defaults (7 and 20).
      {"many", "20", 10, 5},
      {"7", "", 10, 5},
      {"7", "fast", 17, 7},
      {" 9x", "20", 17, 9},
      // A quotient past the float range: no NaN at min 0, a closed gate above.
      {"1e40", "3.0000002", 0, 3},
      {"1e40", "3.0000002", 1, kInf},
  };
  // Both keys are written for every row, so no row depends on the one before it.
  for (const auto& c : cases) {
    conf.addKey(kC1, c.c1);
    conf.addKey(kC2, c.c2);
    EXPECT_EQ(lambdaFor(c.min, true), c.lambda)
        << "c1 \"" << c.c1 << "\" c2 \"" << c.c2 << "\" min " << c.min;
  }
}

TEST_F(SearchEngineTest, ASettingThatIsNoNumberIsTraced) {
  // Trace output goes to a scratch file for the single call and back to /dev/null before reading,
  // so the expected line can only come from calculateLambda; it quotes the raw value and names the
  // default it falls back to.
  kivotest::ScratchDir dir;
  Log::setFileName(dir.file("trace.log"));
  conf.addKey(kC1, "many");
  lambdaFor(10, true);
  Log::setFileName("/dev/null");
  EXPECT_NE(kivotest::slurp(dir.file("trace.log"))
                .find("SearchEngine::calculateLambda() Value of "
                      "rollback/max_required_common_nodes is not a number: \"many\", using "
                      "default 7"),
            std::string::npos);
}

TEST_F(SearchEngineTest, GatesFilterAndKeepTheOrder) {
  // A scan of 10 nodes; each record's gate follows min(10, linkCount).
  const struct {
    std::int32_t linkCount;
    std::int32_t common;
    bool fullMatch;
    double lambda;  // network allowed
    bool keptOnline;
    bool keptOffline;  // gate 1
  } cases[] = {
      {12, 5, false, 5, true, true},  // 5 is not below 5
      {12, 4, false, 5, false, true},
      {12, 4, true, 5, true, true},  // a full match always stays
      {2, 3, false, 3, true, true},  // the record's own 2 links set the gate
      {2, 2, false, 3, false, true},
      {0, 0, false, 3, false, false},  // a CELL record found through its cell
      {0, 0, true, 3, true, true},
      {8, 4, false, 4, true, true},
  };
  // Worked rows: {2, 3} gets gate min(10, 2) = 2 and lambda 3, and 3 common nodes are not below 3,
  // so it stays; {8, 4} gets min(10, 8) = 8, lambda 4, and stays. Offline every lambda is 1, so
  // only records with no common node and no full match are dropped.
  for (const bool networkAllowed : {true, false}) {
    ResultSet results;
    std::vector<std::uint32_t> kept;
    for (std::uint32_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      // The case index goes into the seconds so each surviving record can be matched back to its
      // row below.
      results.push_back(candidate(KIVO_TECHNOLOGY_WLAN, c.linkCount, c.common, c.fullMatch, i));
      if (networkAllowed ? c.keptOnline : c.keptOffline) kept.push_back(i);
    }
    engine.calculateLambdaGates(10, results, networkAllowed);
    EXPECT_EQ(secondsOf(results), kept) << "network allowed " << networkAllowed;
    for (const auto& record : results) {
      // Survivors carry the lambda their gate computed; offline that is 1.0 for each of them.
      const double lambda = networkAllowed ? cases[record->timestamp()].lambda : 1.0;
      EXPECT_EQ(record->lambda, lambda) << "record " << record->timestamp();
    }
  }
}

// Every row fits wd × (nodes + linkCount − 2 × common) − wc × common: with weights 0.5 and 2, 3 +
// 4 nodes and 2 shared, 0.5 × 3 − 2 × 2 = −2.5. An unparsable or empty weight falls back to 1,
// which gives the first row's 7 again.
TEST_F(SearchEngineTest, Minimizations) {
  const struct {
    const char* wd;
    const char* wc;
    std::int32_t nodes;
    std::int32_t linkCount;
    std::int32_t common;
    double minimization;
  } cases[] = {
      {"1", "1", 10, 12, 5, 7},  // 22 nodes, 5 shared: 22 - 5 * 3
      {"1", "1", 0, 0, 0, 0},
      {"1", "1", 3, 1, 4, -8},
      {"0.5", "2", 3, 4, 2, -2.5},
      {"2", "0", 3, 4, 2, 6},                            // only the nodes heard on one side count
      {"0.1", "0", 2, 1, 0, static_cast<double>(0.3f)},  // float, not 0.1 * 3 in double
      {"light", "1", 10, 12, 5, 7},                      // the default weight of 1
      {"1", "", 10, 12, 5, 7},
  };
  for (const auto& c : cases) {
    conf.addKey(kWd, c.wd);
    conf.addKey(kWc, c.wc);
    ResultSet results;
    results.push_back(candidate(KIVO_TECHNOLOGY_WLAN, c.linkCount, c.common));
    engine.calculateMinimizations(c.nodes, results);
    EXPECT_EQ(results[0]->minimization, c.minimization)
        << "wd \"" << c.wd << "\" wc \"" << c.wc << "\" n " << c.nodes << " lc " << c.linkCount
        << " common " << c.common;
  }
}

// Only access points and neighbour cells count as nodes. The mixed scan has 2 access points, 2
// WCDMA neighbours, none from the GSM cell and 1 TD-SCDMA neighbour, which makes 5.
TEST_F(SearchEngineTest, NodeCountOfAScan) {
  auto tdscdma = std::make_unique<KivoElementTDSCDMA>();
  tdscdma->appendNeighbourCell(KivoTdscdmaNeighbourCell(10, 20, 3, 40, 50));
  KivoMeasurements mixed = accessPoints(2);
  mixed.append(kivotest::wcdmaCell({KivoWcdmaNeighbourCell(1, 2, 3, 4, 5, 6, 7),
                                    KivoWcdmaNeighbourCell(8, 9, 10, 11, 12, 13, 14)}));
  mixed.append(kivotest::gsmCell());
  mixed.append(std::move(tdscdma));

  const struct {
    const char* name;
    KivoMeasurements scan;
    std::int32_t nodes;
  } cases[] = {
      {"empty", KivoMeasurements(), 0},
      {"three access points", accessPoints(3), 3},
      {"lone serving cell", gsmWithNeighbours(0), 0},
      {"cell with neighbours", gsmWithNeighbours(4), 4},
      // Neighbours of every cell count, not only of the first.
      {"mixed", mixed, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(engine.getNodeCount(c.scan), c.nodes) << c.name;
}

// Per the table, the answer is true only when some record carries the CELL bit and no record has a
// WLAN or ECELL position without it. Zero masks and LAC positions do not make it false. An empty
// set, or a set of zero masks alone, gives false.
TEST_F(SearchEngineTest, OnlyServingCellPositions) {
  const std::uint32_t wlan = KIVO_TECHNOLOGY_WLAN;
  const std::uint32_t cell = KIVO_TECHNOLOGY_CELL;
  const std::uint32_t ecell = KIVO_TECHNOLOGY_ECELL;
  const std::uint32_t lac = KIVO_TECHNOLOGY_LAC;
  const struct {
    std::vector<std::uint32_t> masks;
    bool only;
  } cases[] = {
      {{}, false},
      {{cell}, true},
      {{cell, 0}, true},  // unknown positions count neither way
      {{0}, false},
      {{cell, wlan}, false},
      {{ecell, cell}, false},
      {{cell | ecell}, true},  // the CELL bit makes it a serving-cell position
      {{cell | wlan, cell}, true},
      {{cell, lac}, true},
      {{ecell}, false},
  };
  for (const auto& c : cases) {
    ResultSet results;
    for (std::uint32_t mask : c.masks) results.push_back(candidate(mask, 0, 0));
    EXPECT_EQ(engine.onlyServingCellPositions(results), c.only)
        << ::testing::PrintToString(c.masks);
  }
}

// In the first row every record is a serving-cell position and the scan has no node, so
// scorePositions leaves every value as set, including the hand-written lambda 3. With neighbours,
// or with a WLAN record present, records are gated and scored: in the second row the full match
// gets gate min(2, 0) = 0, lambda 3 and minimization 2, while the record with no common node is
// dropped.
TEST_F(SearchEngineTest, ScoringAfterTheLookup) {
  struct Expected {
    std::uint32_t seconds;
    double lambda;
    double minimization;
  };
  const struct {
    const char* name;
    std::function<KivoMeasurements()> scan;
    std::function<void(ResultSet&)> fill;
    std::vector<Expected> kept;
  } cases[] = {
      {"lone serving cell, serving-cell positions: left as the lookup gave them",
       [] { return gsmWithNeighbours(0); },
       [](ResultSet& results) {
         results.push_back(candidate(KIVO_TECHNOLOGY_CELL, 1, 1, false, 1));
         results.back()->lambda = 3.0;
         results.push_back(candidate(KIVO_TECHNOLOGY_CELL, 1, 0, false, 2));
         results.push_back(candidate(0, 0, 0, false, 3));
       },
       {{1, 3, 0}, {2, 0, 0}, {3, 0, 0}}},
      {"serving cell with neighbours: gated like any other scan",
       [] { return gsmWithNeighbours(2); },
       [](ResultSet& results) {
         results.push_back(candidate(KIVO_TECHNOLOGY_CELL, 0, 0, false, 1));
         results.push_back(candidate(KIVO_TECHNOLOGY_CELL, 0, 0, true, 2));
       },
       {{2, 3, 2}}},
      {"lone serving cell with a WLAN position among the records",
       [] { return gsmWithNeighbours(0); },
       [](ResultSet& results) {
         results.push_back(candidate(KIVO_TECHNOLOGY_CELL, 0, 0, true, 1));
         results.push_back(candidate(KIVO_TECHNOLOGY_WLAN, 4, 1, false, 2));
       },
       {{1, 3, 0}}},
      {"ten access points",
       [] { return accessPoints(10); },
       [](ResultSet& results) {
         results.push_back(candidate(KIVO_TECHNOLOGY_WLAN, 12, 5, false, 1));
         results.push_back(candidate(KIVO_TECHNOLOGY_WLAN, 12, 4, false, 2));
       },
       {{1, 5, 7}}},
  };
  for (const auto& c : cases) {
    ResultSet results;
    c.fill(results);
    // Network use is allowed in every row, so lambdas come from the constants rather than the
    // offline 1.
    engine.scorePositions(c.scan(), results, true);
    ASSERT_EQ(results.size(), c.kept.size()) << c.name;
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i]->timestamp(), c.kept[i].seconds) << c.name;
      EXPECT_EQ(results[i]->lambda, c.kept[i].lambda) << c.name;
      EXPECT_EQ(results[i]->minimization, c.kept[i].minimization) << c.name;
    }
  }
}

// SearchPositions on a default-built engine returns the caller's pre-filled set unchanged: a
// record with no common node, which gating would drop, is still there with lambda 0.
TEST_F(SearchEngineTest, NoBufferFindsNothing) {
  ResultSet results;
  results.push_back(candidate(KIVO_TECHNOLOGY_WLAN, 12, 0));
  engine.SearchPositions(accessPoints(10), results, true);
  ASSERT_EQ(results.size(), 1u);  // neither gated nor filtered
  EXPECT_EQ(results[0]->lambda, 0.0);
}

}  // namespace
