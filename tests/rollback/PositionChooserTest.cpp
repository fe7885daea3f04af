/*
 * Tests for PositionChooser::getBestPosition, which takes a scan and the result records from a
 * search and returns a copy of one record, or null. Each record's latitude is set to its index, so
 * chosenIndex turns the answer back into the index of the record it came from. The table-driven
 * cases pin three things: which technology the scan calls for, that full matches are preferred,
 * and the tie-break order between equal candidates. The last test checks that the answer is a
 * separate copy of the stored position.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "MeasurementFixtures.h"
#include "measurement/TechnologyMask.h"
#include "rollback/PositionChooser.h"

namespace {

constexpr std::uint32_t kWlan = KIVO_TECHNOLOGY_WLAN;
constexpr std::uint32_t kCell = KIVO_TECHNOLOGY_CELL;
constexpr std::uint32_t kEcell = KIVO_TECHNOLOGY_ECELL;
constexpr std::uint32_t kUnknown = KIVO_TECHNOLOGY_UNKNOWN;
// chosenIndex returns this when no position comes back; it cannot clash with a real index, because
// latitudes start at 0.
constexpr int kNone = -1;

// The defaults give every record the same score and timestamp, so a case only spells out the
// fields it varies. Fields go in order: {kWlan, 5, 100, 10} means minimization 5, 100 seconds, 10
// microseconds, and no full match.
struct Candidate {
  std::uint32_t mask;
  double minimization = 0;
  std::uint32_t seconds = 100;
  std::uint32_t microseconds = 0;
  bool fullMatch = false;
};

// Records as the search engine leaves them; each one's latitude is its index,
// so the answer tells which record it was copied from.
ResultSet resultSet(const std::vector<Candidate>& candidates) {
  ResultSet results;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    KivoPosition position;
    position.setLatitude(static_cast<double>(i));
    position.setLongitude(24.9);
    position.setTechnologyMask(c.mask);
    position.setTimestamp(c.seconds);
    position.setTimestampMicroseconds(c.microseconds);
    auto record = std::make_unique<ResultRecord>(position);
    record->minimization = c.minimization;
    record->fullMatch = c.fullMatch;
    // This is the same for every record, so it never decides between them.
    record->commonNodeCount = 3;
    results.push_back(std::move(record));
  }
  return results;
}

enum class Scan { kWlan, kLoneCell, kCellWithNeighbours, kLoneCellFirst, kEmpty };

KivoMeasurements scanOf(Scan kind) {
  KivoMeasurements scan;
  // A GSM cell with one neighbour; the table expects a scan holding only this cell to call for
  // ECELL records rather than CELL.
  auto gsmWithNeighbour = [] {
    auto cell = kivotest::gsmCell();
    cell->appendNeighbourCell(KivoGsmNeighbourCell(100, 7, 30));
    return cell;
  };
  switch (kind) {
    case Scan::kWlan:
      scan.append(kivotest::gsmCell());
      scan.append(kivotest::accessPoint("00:1c:f0:5f:d8:99", -60));
      break;
    case Scan::kLoneCell: scan.append(kivotest::gsmCell()); break;
    case Scan::kCellWithNeighbours: scan.append(gsmWithNeighbour()); break;
    // The cell without neighbours comes first here, and CELL is expected even though a WCDMA cell
    // with a neighbour follows it.
    case Scan::kLoneCellFirst:  // the first cell is the serving cell
      scan.append(kivotest::gsmCell());
      scan.append(kivotest::wcdmaCell({KivoWcdmaNeighbourCell(1, 2, 3, 4, 5, 6, 7)}));
      break;
    case Scan::kEmpty: break;
  }
  return scan;
}

int chosenIndex(const std::unique_ptr<KivoPosition>& position) {
  return position ? static_cast<int>(position->latitude()) : kNone;
}

// A fresh chooser is built for each call, so no state carries from one case to the next.
int choose(Scan scan, const std::vector<Candidate>& candidates) {
  PositionChooser chooser;
  return chosenIndex(chooser.getBestPosition(scanOf(scan), resultSet(candidates)));
}

TEST(PositionChooserTest, TheScanDecidesTheTechnology) {
  const struct {
    const char* name;
    Scan scan;
    std::vector<Candidate> candidates;
    int chosen;
  } cases[] = {
      {"WLAN scan", Scan::kWlan, {{kCell}, {kEcell}, {kWlan}}, 2},
      {"lone serving cell", Scan::kLoneCell, {{kWlan}, {kEcell}, {kCell}}, 2},
      {"cell with neighbours", Scan::kCellWithNeighbours, {{kWlan}, {kCell}, {kEcell}}, 2},
      {"only the first cell counts", Scan::kLoneCellFirst, {{kEcell}, {kCell}}, 1},
      {"a mask with several bits", Scan::kLoneCell, {{kEcell}, {kCell | kEcell}}, 1},
      {"a found technology beats a cheaper unknown", Scan::kWlan, {{kUnknown, -50}, {kWlan, 9}}, 1},
      // Nothing of the scan's technology: the cached "not found" answers.
      {"WLAN scan, cell positions only", Scan::kWlan, {{kCell}, {kEcell}}, kNone},
      {"lone cell, ECELL positions only", Scan::kLoneCell, {{kEcell}}, kNone},
      {"unknown position as fallback", Scan::kWlan, {{kCell}, {kUnknown}}, 1},
      {"cheapest unknown", Scan::kLoneCell, {{kUnknown, 4}, {kUnknown, 2}, {kEcell, 0}}, 1},
      {"empty scan", Scan::kEmpty, {{kWlan}, {kCell}, {kUnknown}}, kNone},
      {"no records", Scan::kWlan, {}, kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(choose(c.scan, c.candidates), c.chosen) << c.name;
}

TEST(PositionChooserTest, FullMatchesComeFirst) {
  const struct {
    const char* name;
    std::vector<Candidate> candidates;
    int chosen;
  } cases[] = {
      {"full match over a lower minimization", {{kWlan, -3, 300}, {kWlan, 10, 100, 0, true}}, 1},
      {"the later of two full matches, whatever their scores",
       {{kWlan, 1, 100, 0, true}, {kWlan, 50, 200, 0, true}},
       1},
      {"the later of two full matches, listed first",
       {{kWlan, 50, 200, 0, true}, {kWlan, 1, 100, 0, true}},
       0},
      {"equal seconds: the first full match stays",
       {{kWlan, 5, 100, 1, true}, {kWlan, 5, 100, 9, true}},
       0},
      {"a full match of another technology is passed over",
       {{kCell, -50, 300, 0, true}, {kWlan, 5}},
       1},
      // The unknown pass goes by score alone.
      {"full match among unknown positions",
       {{kCell}, {kUnknown, 5, 100, 0, true}, {kUnknown, 1, 50}},
       2},
  };
  for (const auto& c : cases) EXPECT_EQ(choose(Scan::kWlan, c.candidates), c.chosen) << c.name;
}

TEST(PositionChooserTest, TieBreaks) {
  const struct {
    const char* name;
    std::vector<Candidate> candidates;
    int chosen;
  } cases[] = {
      {"lowest minimization", {{kWlan, 7}, {kWlan, -3}}, 1},
      {"lowest minimization first", {{kWlan, -3}, {kWlan, 7}}, 0},
      {"equal: later seconds", {{kWlan, 5, 100}, {kWlan, 5, 200}}, 1},
      {"equal: later seconds first", {{kWlan, 5, 200}, {kWlan, 5, 100}}, 0},
      {"equal seconds: later microseconds", {{kWlan, 5, 100, 10}, {kWlan, 5, 100, 20}}, 1},
      {"equal seconds: later microseconds first", {{kWlan, 5, 100, 20}, {kWlan, 5, 100, 10}}, 0},
      {"seconds before microseconds", {{kWlan, 5, 200, 0}, {kWlan, 5, 100, 99}}, 0},
      {"complete tie: the earlier record", {{kWlan, 5, 100, 10}, {kWlan, 5, 100, 10}}, 0},
      {"a tie below a higher first best", {{kWlan, 5, 300, 20}, {kWlan, 4, 50}, {kWlan, 4, 50}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(choose(Scan::kWlan, c.candidates), c.chosen) << c.name;
}

TEST(PositionChooserTest, TheAnswerIsACopyOfTheStoredPosition) {
  ResultSet results = resultSet({{kCell, 2, 1234, 56}});
  results[0]->setHorizontalAccuracy(35);
  PositionChooser chooser;
  const std::unique_ptr<KivoPosition> position =
      chooser.getBestPosition(scanOf(Scan::kLoneCell), results);
  ASSERT_TRUE(position);
  // Comparing addresses as KivoPosition pointers shows a new object was returned rather than the
  // stored record.
  EXPECT_NE(position.get(), static_cast<KivoPosition*>(results[0].get()));
  std::string answer, stored;
  // Identical externalized text means the accuracy of 35 and the timestamp of 1234 s 56 µs survive
  // the copy.
  position->externalize(answer);
  results[0]->externalize(stored);
  EXPECT_EQ(answer, stored);
}

}  // namespace
