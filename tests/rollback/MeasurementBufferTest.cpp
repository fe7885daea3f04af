/*
 * Exercises MeasurementBuffer, which links stored positions to the MACs and radio cells heard when
 * each position was computed and finds them again from a later scan. Each test builds scans with
 * the Scan helper, stores them through the fixture's add(), and reads results back as Found lines
 * from getPositions(). The fixture's clock returns the member now, so a test moves time by
 * assigning it, and ageing takes effect on the next add or lookup. Size and age limits come from
 * the process-wide ConfHandler store, which the fixture resets to kDefaults after each test. The
 * last group writes the buffer with externalize() and reads it back with internalize().
 */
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

// Short names for the masks a position can carry; the insertion test shows that the mask decides
// which measurements of a scan get linked.
constexpr std::uint32_t kUnknown = KIVO_TECHNOLOGY_UNKNOWN;
constexpr std::uint32_t kWlan = KIVO_TECHNOLOGY_WLAN;
constexpr std::uint32_t kCell = KIVO_TECHNOLOGY_CELL;
constexpr std::uint32_t kECell = KIVO_TECHNOLOGY_ECELL;

// Base time in seconds; most positions are stored a few seconds before it while the clock stays at
// kNow.
constexpr std::uint32_t kNow = 1700000000;  // seconds
constexpr std::uint32_t kDay = 86400;
// Keys count microseconds, so key(1000, 5) is 1000000005, the id the document test expects.
constexpr Key kSecond = 1000000;

constexpr Key key(std::uint32_t seconds, std::uint32_t microseconds = 0) {
  // Widens seconds to Key before multiplying, so a 32-bit seconds value times a million does not
  // overflow 32 bits.
  return Key{seconds} * kSecond + microseconds;
}

std::string mac(int n) {
  char text[18];
  // Puts the low 16 bits of n in the last two octets: mac(258) is 00:00:00:00:01:02, and n from 0
  // to 65535 gives distinct addresses.
  std::snprintf(text, sizeof text, "00:00:00:00:%02x:%02x", (n >> 8) & 0xFF, n & 0xFF);
  return text;
}

// A position at seconds; each second has its own coordinates, so that no two
// test positions merge into one record unless a test says so.
KivoPosition at(std::uint32_t mask, std::uint32_t seconds, std::uint32_t microseconds = 0) {
  KivoPosition position;
  // Latitude steps 1e-4 per second and repeats only every 100000 seconds, so positions at kNow -
  // 20 and kNow - 10 lie 0.001 degrees apart.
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
  // The level is fixed at 30, written as rxLev in the document; the neighbour-count test shows it
  // is not compared.
  return KivoGsmNeighbourCell(bcch, bsic, 30);
}

KivoWcdmaNeighbourCell wcdmaNeighbour(std::uint16_t psc, std::uint16_t uarfcn) {
  // The first field is the neighbour's own cell id, left unset; the cell-record test sets it to 77
  // to show lookups ignore it.
  return KivoWcdmaNeighbourCell(KIVO_UNSET_32, psc, uarfcn, 40, 10, 50, 90);
}

// A scan, built element by element in list order.
struct Scan {
  // Each call appends after the earlier elements, so Scan().ap(3).ap(1) keeps 3 first; order
  // matters where only the first cell is linked or the first hit names a record.
  Scan& ap(int n) {
    list.append(kivotest::accessPoint(mac(n).c_str(), -60));
    return *this;
  }
  Scan& aps(int first, int count) {
    // aps(4, 3) adds MACs 4, 5 and 6.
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
    // Only the area code changes; the FullMatch test stores 1234 and looks up with 999.
    cell->setLocationAreaCode(lac);
    list.append(std::move(cell));
    return *this;
  }
  Scan& tdscdma() {
    // A TD-SCDMA cell with fixed identifiers, which getCellId prints as t460:0:1:2; the cell mask
    // links nothing from it.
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
    // Only byte 7 is set; the insertion test shows this address is never linked, and a scan with
    // nothing else stores no position.
    address.setMacByte(7, 0x42);
    wlan->setMac(address);
    list.append(std::move(wlan));
    return *this;
  }
  // Owns the elements; element(0) is the first one appended.
  KivoMeasurements list;
};

// What a lookup found, one line per record.
struct Found {
  // key names the record's position; common, links and full copy commonNodeCount, linkCount and
  // fullMatch from the result record.
  Key key;
  std::int32_t common;
  std::int32_t links;
  bool full;
  // Defaulted equality lets EXPECT_EQ compare whole result lists.
  bool operator==(const Found&) const = default;
};

// gtest finds this function by name and uses it to print a Found in failure messages.
void PrintTo(const Found& found, std::ostream* out) {
  *out << "{" << found.key << " common " << found.common << " links " << found.links
       << (found.full ? " full" : "") << "}";
}

// Ages are seconds: 604800 is 7 * 86400, a week for a MAC, and 2592000 is 30 days for a cell;
// 432000 and 86400 are the five days and one day after which an unknown position is evicted first
// from the cell and MAC tables.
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
  // Restoring here undoes a test's set() calls even when a failed assertion ends the test early.
  ~MeasurementBufferTest() override {
    // The store is process-wide: leave it as the next test expects it.
    for (const auto& [name, value] : kDefaults) conf.addKey(name, value);
  }

  // Writes straight into the shared store; the buffer reads limits when it needs them, so a value
  // set between two adds applies from the next add or lookup on.
  void set(const std::string& name, const std::string& value) { conf.addKey(name, value); }

  void add(const KivoPosition& position, const Scan& scan) { mb.add(position, scan.list); }

  std::vector<Found> lookup(const Scan& scan) {
    ResultSet results;
    // A lookup can also age the tables, as the ageing tests show.
    mb.getPositions(scan.list, results);
    std::vector<Found> found;
    for (const auto& record : results) {
      // positionKey turns each record back into the key its position was stored under.
      found.push_back({MeasurementBuffer::positionKey(*record), record->commonNodeCount,
                       record->linkCount, record->fullMatch});
    }
    return found;
  }

  std::vector<Key> keysFound(const Scan& scan) {
    std::vector<Key> keys;
    for (const Found& found : lookup(scan)) keys.push_back(found.key);
    return keys;
  }

  // externalize must succeed for every state a test builds; callers compare the text whole.
  std::string document() const {
    std::string text;
    EXPECT_TRUE(mb.externalize(text));
    return text;
  }

  ConfHandler conf;
  // Declared before mb so it is initialised first; tests assign it to move the buffer's clock.
  Key now = key(kNow);
  // The buffer reads the time from this lambda in microseconds, as the unstamped-position test
  // shows.
  MeasurementBuffer mb{[this] { return now; }};
};

// Trace lines of the scope, for the behaviour that only a trace shows.
class TraceCapture {
 public:
  // Log is process-wide: its trace goes to a fresh scratch file while this object lives and is
  // discarded again on destruction.
  TraceCapture() { Log::setFileName(m_dir.file("trace.log")); }
  ~TraceCapture() { Log::setFileName("/dev/null"); }
  // Reads the file as it stands now, so lines logged after this call are not included.
  std::string text() const { return kivotest::slurp(m_dir.file("trace.log")); }

 private:
  kivotest::ScratchDir m_dir;
};

// Insertion

TEST_F(MeasurementBufferTest, EachTechnologyLinksWhatItWasComputedFrom) {
  // positions, macs and cells are the table sizes expected after storing scan under mask into
  // empty tables.
  struct Case {
    const char* name;
    std::uint32_t mask;
    Scan scan;
    std::size_t positions, macs, cells;
  };
  std::vector<Case> cases;
  // A WLAN position links only its access points; the GSM cell of the same scan is dropped.
  cases.push_back({"wlan keeps only its MACs", kWlan, Scan().aps(1, 2).gsm(), 1, 2, 0});
  cases.push_back({"wlan without access points", kWlan, Scan().gsm(), 0, 0, 0});
  // An address with no text form is skipped while the valid one next to it is linked.
  cases.push_back(
      {"wlan skips an address without text", kWlan, Scan().incompleteAp().ap(1), 1, 1, 0});
  cases.push_back({"wlan with only such addresses", kWlan, Scan().incompleteAp(), 0, 0, 0});
  // A cell position links its serving GSM cell and not its access point.
  cases.push_back(
      {"cell keeps its serving cell", kCell, Scan().ap(1).gsm(1, {gsmNeighbour(1, 2)}), 1, 0, 1});
  // With nothing to link, no position is stored at all.
  cases.push_back({"cell without GSM or WCDMA", kCell, Scan().tdscdma(), 0, 0, 0});
  // An ECELL position links the WCDMA cell that comes first and not the GSM cell after it.
  cases.push_back(
      {"ecell keeps the first of two cells", kECell, Scan().wcdma().gsm().ap(1), 1, 0, 1});
  cases.push_back({"ecell without cells", kECell, Scan().ap(1), 0, 0, 0});
  // The unknown mask links every access point and the cell.
  cases.push_back({"unknown keeps everything heard", kUnknown, Scan().aps(1, 2).gsm(), 1, 2, 1});
  cases.push_back({"unknown without measurements", kUnknown, Scan(), 0, 0, 0});
  cases.push_back({"unknown with nothing linkable", kUnknown, Scan().incompleteAp(), 0, 0, 0});
  // A mask of two technologies stores nothing.
  cases.push_back({"combined technologies", kWlan | kCell, Scan().ap(1).gsm(), 0, 0, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty tables.
    mb.clearAll();
    add(at(c.mask, kNow), c.scan);
    EXPECT_EQ(mb.positionCount(), c.positions);
    EXPECT_EQ(mb.macCount(), c.macs);
    EXPECT_EQ(mb.cellCount(), c.cells);
  }
}

TEST_F(MeasurementBufferTest, CellPositionIsStoredWithoutNeighbours) {
  // The CELL mask stores the serving cell alone: a lookup naming one of its neighbours finds it
  // with no common node and no link, yet as a full match.
  add(at(kCell, kNow - 10), Scan().gsm(5678, {gsmNeighbour(1, 2), gsmNeighbour(3, 4)}));
  // The same cell heard with neighbours: the stored copy lists none.
  EXPECT_EQ(lookup(Scan().gsm(5678, {gsmNeighbour(1, 2)})),
            (std::vector<Found>{{key(kNow - 10), 0, 0, true}}));
}

TEST_F(MeasurementBufferTest, OnlyTheFirstCellOfAScanIsLinked) {
  // Only the WCDMA cell listed first is linked, so the GSM cell is not found even with the same
  // neighbour.
  add(at(kECell, kNow - 10), Scan().wcdma({wcdmaNeighbour(1, 1)}).gsm(7, {gsmNeighbour(1, 1)}));
  EXPECT_EQ(lookup(Scan().gsm(7, {gsmNeighbour(1, 1)})), std::vector<Found>{});
  EXPECT_EQ(lookup(Scan().wcdma({wcdmaNeighbour(1, 1)})),
            (std::vector<Found>{{key(kNow - 10), 1, 1, true}}));
}

TEST_F(MeasurementBufferTest, EqualTimestampsGetConsecutiveKeys) {
  // Both positions carry the same second and microsecond 7; the second gets key + 1, so both stay
  // stored.
  add(at(kECell, kNow - 10, 7), Scan().wcdma());
  add(at(kECell, kNow - 10, 7), Scan().wcdma());
  ResultSet results;
  // The scan hears a neighbour; a lone serving cell would find only CELL positions.
  mb.getPositions(Scan().wcdma({wcdmaNeighbour(1, 2)}).list, results);
  ASSERT_EQ(results.size(), 2U);
  // Newest first; the second result's microseconds moved with its key.
  EXPECT_EQ(results[0]->timestampMicroseconds(), 8U);
  EXPECT_EQ(results[1]->timestampMicroseconds(), 7U);
  EXPECT_EQ(results[0]->timestamp(), kNow - 10);
}

TEST_F(MeasurementBufferTest, UnstampedPositionTakesTheClockInMilliseconds) {
  // The clock reads kNow seconds and 123456 microseconds.
  now = key(kNow, 123456);
  // A zero timestamp makes the buffer stamp the position from the clock, cut to milliseconds:
  // 123456 becomes 123000.
  add(at(kECell, 0), Scan().wcdma());
  ResultSet results;
  mb.getPositions(Scan().wcdma({wcdmaNeighbour(1, 2)}).list, results);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0]->timestamp(), kNow);
  EXPECT_EQ(results[0]->timestampMicroseconds(), 123000U);
}

TEST_F(MeasurementBufferTest, MacHeardAgainMovesToTheNewerPosition) {
  // Position A links MACs 1 and 2; position B then links 2 and 3, taking MAC 2 from A.
  add(at(kWlan, kNow - 30), Scan().aps(1, 2));
  add(at(kWlan, kNow - 20), Scan().aps(2, 2));
  // A keeps one link, MAC 1, and B has two, MACs 2 and 3.
  EXPECT_EQ(lookup(Scan().ap(1)), (std::vector<Found>{{key(kNow - 30), 1, 1, true}}));
  EXPECT_EQ(lookup(Scan().ap(2)), (std::vector<Found>{{key(kNow - 20), 1, 2, true}}));

  // The older position loses its last link and goes with it.
  add(at(kWlan, kNow - 10), Scan().ap(1));
  // B and the new position remain, with MACs 1, 2 and 3 still linked.
  EXPECT_EQ(mb.positionCount(), 2U);
  EXPECT_EQ(mb.macCount(), 3U);
  EXPECT_EQ(keysFound(Scan().ap(1)), std::vector<Key>{key(kNow - 10)});
}

TEST_F(MeasurementBufferTest, MacTableMakesRoomForNewMacsOnly) {
  set("rollback/max_size_ml", "4");
  // Fills the table of four MACs exactly.
  add(at(kWlan, kNow - 20), Scan().aps(1, 4));
  // Two of three MACs are known already: one must go, not three.
  add(at(kWlan, kNow - 10), Scan().aps(3, 3));
  // MACs 3 and 4 move to the new position and MAC 5 takes the place of MAC 1, the one evicted; MAC
  // 2 stays with the old position.
  EXPECT_EQ(mb.macCount(), 4U);
  EXPECT_EQ(lookup(Scan().ap(2)), (std::vector<Found>{{key(kNow - 20), 1, 1, true}}));
  EXPECT_EQ(lookup(Scan().aps(3, 3)), (std::vector<Found>{{key(kNow - 10), 3, 3, true}}));
}

TEST_F(MeasurementBufferTest, FullMacTableEvictsOldestMacsFirst) {
  // Each case stores positions under a large limit, lowers it to maxSize and adds scan; survivors
  // are the keys still found, sorted, and macs is the table size after.
  struct Case {
    const char* name;
    std::string maxSize;
    std::vector<std::pair<KivoPosition, Scan>> stored;
    Scan scan;  // stored at kNow - 1
    std::vector<Key> survivors;
    std::size_t macs;
  };
  std::vector<Case> cases;
  // The oldest WLAN position loses all 3 MACs and goes; the next loses 2 of 4.
  cases.push_back(
      {"mac by mac, oldest position first",
       "7",
       {{at(kWlan, kNow - 30), Scan().aps(1, 3)}, {at(kWlan, kNow - 20), Scan().aps(4, 4)}},
       Scan().aps(100, 5),
       {key(kNow - 20), key(kNow - 1)},
       7});
  // An unknown position older than a day goes first, even if it is newer.
  cases.push_back({"old unknown positions first",
                   "7",
                   {{at(kWlan, kNow - 3 * kDay), Scan().aps(1, 3)},
                    {at(kUnknown, kNow - 2 * kDay), Scan().aps(4, 4)}},
                   Scan().aps(100, 4),
                   {key(kNow - 3 * kDay), key(kNow - 1)},
                   7});
  // A recent unknown position is kept while WLAN positions can go.
  cases.push_back({"recent unknown positions stay",
                   "7",
                   {{at(kWlan, kNow - 3 * kDay), Scan().aps(1, 3)},
                    {at(kUnknown, kNow - 3600), Scan().aps(4, 4)}},
                   Scan().aps(100, 3),
                   {key(kNow - 3600), key(kNow - 1)},
                   7});
  // A scan larger than the table empties it and is stored whole.
  cases.push_back({"scan larger than the table",
                   "3",
                   {{at(kWlan, kNow - 30), Scan().aps(1, 3)}},
                   Scan().aps(100, 5),
                   {key(kNow - 1)},
                   5});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mb.clearAll();
    set("rollback/max_size_ml", "1000");
    // The limit of 1000 set just before keeps setup from evicting anything.
    for (const auto& [position, scan] : c.stored) add(position, scan);
    set("rollback/max_size_ml", c.maxSize);
    // Only this add runs under the lowered limit.
    add(at(kWlan, kNow - 1), c.scan);
    std::vector<Key> survivors;
    Scan everything;
    // Every MAC any case uses, so each surviving position shows up in the lookup.
    everything.aps(1, 8).aps(100, 5);
    for (const Found& found : lookup(everything)) survivors.push_back(found.key);
    std::sort(survivors.begin(), survivors.end());
    EXPECT_EQ(survivors, c.survivors);
    EXPECT_EQ(mb.macCount(), c.macs);
  }
}

TEST_F(MeasurementBufferTest, FullCellTableEvictsUnknownThenCellPositions) {
  // Each case stores positions that link GSM cell cellId and MAC cellId, lowers max_size_cl, then
  // adds a CELL position on cell 99; gone lists the keys no longer found.
  struct Case {
    const char* name;
    std::vector<std::pair<KivoPosition, std::uint16_t>> stored;  // position, GSM cell id
    std::string maxSize;
    std::vector<Key> gone;
    std::size_t cells;
  };
  const std::vector<Case> cases = {
      {"oldest cell position",
       {{at(kCell, kNow - 30), 1}, {at(kCell, kNow - 20), 2}},
       "2",
       {key(kNow - 30)},
       2},
      {"ecell positions are never evicted",
       {{at(kECell, kNow - 30), 1}, {at(kECell, kNow - 20), 2}},
       "2",
       {},
       3},
      {"unknown position older than five days first",
       {{at(kCell, kNow - 9 * kDay), 1}, {at(kUnknown, kNow - 6 * kDay), 2}},
       "2",
       {key(kNow - 6 * kDay)},
       2},
      {"recent unknown position stays",
       {{at(kCell, kNow - 9 * kDay), 1}, {at(kUnknown, kNow - 4 * kDay), 2}},
       "2",
       {key(kNow - 9 * kDay)},
       2},
      {"table above its limit shrinks to it",
       {{at(kCell, kNow - 30), 1}, {at(kCell, kNow - 20), 2}, {at(kCell, kNow - 10), 3}},
       "1",
       {key(kNow - 30), key(kNow - 20), key(kNow - 10)},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mb.clearAll();
    set("rollback/max_size_cl", "200");
    // CELL and ECELL positions link only the GSM cell here; unknown positions also link the MAC.
    for (const auto& [position, cellId] : c.stored) add(position, Scan().gsm(cellId).ap(cellId));
    set("rollback/max_size_cl", c.maxSize);
    add(at(kCell, kNow - 1), Scan().gsm(99));
    // In the ECELL case the table ends at 3, above its limit of 2; in the last case three
    // evictions leave only cell 99.
    EXPECT_EQ(mb.cellCount(), c.cells);
    for (const auto& [position, cellId] : c.stored) {
      const Key stored = MeasurementBuffer::positionKey(position);
      const bool gone = std::count(c.gone.begin(), c.gone.end(), stored) != 0;
      // An empty result must coincide with the position being listed in gone.
      EXPECT_EQ(keysFound(Scan().gsm(cellId).ap(cellId)).empty(), gone) << stored;
    }
    // Unknown positions hold the only MAC links here: an evicted one takes
    // its link along.
    const auto unknownLeft = std::count_if(c.stored.begin(), c.stored.end(), [&](const auto& s) {
      return s.first.technologyMask() == kUnknown &&
             std::count(c.gone.begin(), c.gone.end(), MeasurementBuffer::positionKey(s.first)) == 0;
    });
    EXPECT_EQ(mb.macCount(), static_cast<std::size_t>(unknownLeft));
  }
}

// Ageing

TEST_F(MeasurementBufferTest, LinksAgeByTheirKind) {
  // MACs 1 and 2 link the WLAN position, cell 7 the ECELL one, and MAC 3 with a WCDMA cell the
  // unknown one.
  add(at(kWlan, kNow), Scan().aps(1, 2));
  add(at(kECell, kNow + 1), Scan().gsm(7));
  add(at(kUnknown, kNow + 2), Scan().ap(3).wcdma());
  // Hears both stored cells, so the ECELL and the unknown position can both be found.
  const Scan cellScan = Scan().gsm(7).wcdma({wcdmaNeighbour(1, 2)});

  // MACs last a week. A position left without links goes with its last
  // MAC; the unknown one keeps its cell and stays.
  now = key(kNow + 8 * kDay);
  // The lookup itself ages the tables; MACs 1 to 3 are all older than a week.
  EXPECT_EQ(lookup(Scan().aps(1, 3)), std::vector<Found>{});
  EXPECT_EQ(keysFound(cellScan), (std::vector<Key>{key(kNow + 1), key(kNow + 2)}));
  EXPECT_EQ(mb.positionCount(), 2U);
  EXPECT_EQ(mb.macCount(), 0U);

  // Cells last 30 days.
  now = key(kNow + 31 * kDay);
  // Both cells are past 30 days, and the last positions go with them.
  EXPECT_EQ(lookup(cellScan), std::vector<Found>{});
  EXPECT_EQ(mb.positionCount(), 0U);
  EXPECT_EQ(mb.cellCount(), 0U);
}

TEST_F(MeasurementBufferTest, PositionLeavesWithEveryLinkToIt) {
  set("rollback/max_age_for_cell_entry", std::to_string(kDay));
  // Cell links last one day here while MACs keep their week.
  add(at(kUnknown, kNow), Scan().aps(1, 2).gsm());
  now = key(kNow + 2 * kDay);
  // The cell aged out and took the position: its MACs lead nowhere, so
  // they are gone too.
  EXPECT_EQ(lookup(Scan().aps(1, 2)), std::vector<Found>{});
  EXPECT_EQ(mb.macCount(), 0U);
  EXPECT_EQ(mb.positionCount(), 0U);
}

TEST_F(MeasurementBufferTest, AgeSettings) {
  // Each case stores MAC 1 at storedAt under the default age, sets max_age_for_mac_entry to macAge
  // and looks up at lookedUpAt; kept says whether MAC 1 is still found.
  struct Case {
    const char* name;
    const char* macAge;
    std::uint32_t storedAt;  // seconds
    std::uint32_t lookedUpAt;
    bool kept;
  };
  // A negative or non-numeric age acts as 604800, kept after six days and gone after eight; age 0
  // drops an entry one second old; at 1000 and 2000 seconds the age reaches back before zero and
  // nothing counts as old.
  const std::vector<Case> cases = {
      {"a week by default", "604800", kNow, kNow + 6 * kDay, true},
      {"gone after a week", "604800", kNow, kNow + 8 * kDay, false},
      {"largest age keeps for ever", "2147483647", kNow, kNow + 3650 * kDay, true},
      {"below zero is the default", "-5", kNow, kNow + 6 * kDay, true},
      {"below zero is the default, not nothing", "-5", kNow, kNow + 8 * kDay, false},
      {"no number is the default", "soon", kNow, kNow + 8 * kDay, false},
      {"zero keeps nothing older than now", "0", kNow, kNow + 1, false},
      {"a limit before the epoch finds nothing old", "604800", 1000, 2000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mb.clearAll();
    set("rollback/max_age_for_mac_entry", "604800");
    // The clock must be at storedAt while adding, or a later clock could age the entry out on
    // insert.
    now = key(c.storedAt);
    add(at(kWlan, c.storedAt), Scan().ap(1));
    set("rollback/max_age_for_mac_entry", c.macAge);
    now = key(c.lookedUpAt);
    EXPECT_EQ(lookup(Scan().ap(1)).size(), c.kept ? 1U : 0U);
  }
}

TEST_F(MeasurementBufferTest, UnusableSizeSettingsFallBackToTheirDefaults) {
  // A negative, a non-numeric and an empty value must each fall back to 1000 MACs and 200 cells.
  for (const char* value : {"-1", "lots", ""}) {
    SCOPED_TRACE(value);
    mb.clearAll();
    set("rollback/max_size_ml", value);
    set("rollback/max_size_cl", value);
    TraceCapture trace;
    // With a limit of 0 every insert would empty both tables.
    add(at(kUnknown, kNow - 20), Scan().aps(1, 2).gsm(1));
    add(at(kUnknown, kNow - 10), Scan().aps(3, 2).gsm(2));
    // Four MACs and two cells fit under the defaults.
    EXPECT_EQ(mb.macCount(), 4U);
    EXPECT_EQ(mb.cellCount(), 2U);
    // The trace names the setting and each default used.
    EXPECT_NE(trace.text().find("rollback/max_size_ml = "), std::string::npos);
    EXPECT_NE(trace.text().find("-> using default 1000"), std::string::npos);
    EXPECT_NE(trace.text().find("-> using default 200"), std::string::npos);
  }
}

TEST_F(MeasurementBufferTest, GenerationGrowsWithEveryChangeAndOnlyThen) {
  // generation() counts content changes: clearing empty tables, a lookup that ages nothing and an
  // add with nothing to link leave it alone.
  const std::uint64_t start = mb.generation();
  mb.clearAll();
  EXPECT_EQ(mb.generation(), start);

  add(at(kWlan, kNow), Scan().ap(1));
  const std::uint64_t stored = mb.generation();
  EXPECT_GT(stored, start);
  lookup(Scan().ap(1));
  // An address without text form stores nothing, so the count stays.
  add(at(kWlan, kNow), Scan().incompleteAp());
  EXPECT_EQ(mb.generation(), stored);

  now = key(kNow + 8 * kDay);
  // Eight days on, the lookup ages out MAC 1 and its position, which is a change.
  lookup(Scan().ap(1));
  const std::uint64_t aged = mb.generation();
  EXPECT_GT(aged, stored);
  mb.clearAll();
  // The tables are already empty, so clearing changes nothing.
  EXPECT_EQ(mb.generation(), aged);

  add(at(kECell, kNow + 8 * kDay), Scan().gsm());
  mb.clearAll();
  // Clearing a stored ECELL position counts as a change.
  EXPECT_GT(mb.generation(), aged);
  EXPECT_EQ(mb.positionCount() + mb.macCount() + mb.cellCount(), 0U);
}

// Matching

KivoPosition placed(KivoPosition position, double latitude, double longitude) {
  // Overrides the per-second coordinates so a test can put positions on one place or give them
  // none.
  position.setLatitude(latitude);
  position.setLongitude(longitude);
  return position;
}

TEST_F(MeasurementBufferTest, MacHitsOnOnePlaceShareOneRecord) {
  // The NaN case expects hits on a position without coordinates to stay separate records, one per
  // MAC.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::pair<KivoPosition, Scan>> stored;
    Scan scan;
    std::vector<Found> found;
  };
  std::vector<Case> cases;
  cases.push_back({"three MACs of one position",
                   {{at(kWlan, kNow - 20), Scan().aps(1, 3)}},
                   Scan().aps(1, 3),
                   {{key(kNow - 20), 3, 3, true}}});
  // Both positions share coordinates; MAC 3 is heard first, so its position names one record with
  // common 2 and links 2, and the hit on the other position makes it no full match.
  cases.push_back({"two positions at one place: the first found stands for both",
                   {{placed(at(kWlan, kNow - 20), 60, 25), Scan().aps(1, 2)},
                    {placed(at(kWlan, kNow - 10), 60, 25), Scan().aps(3, 2)}},
                   Scan().ap(3).ap(1),
                   {{key(kNow - 10), 2, 2, false}}});
  cases.push_back({"no coordinates never merge",
                   {{placed(at(kWlan, kNow - 20), kNaN, kNaN), Scan().aps(1, 2)}},
                   Scan().aps(1, 2),
                   {{key(kNow - 20), 1, 2, true}, {key(kNow - 20), 1, 2, true}}});
  // The unknown position links MAC 1 and GSM cell 1; the cell hit and the MAC hit fold into one
  // record counting 2.
  cases.push_back({"a MAC joins the cell record of the same place",
                   {{at(kUnknown, kNow - 20), Scan().ap(1).gsm(1, {gsmNeighbour(1, 1)})}},
                   Scan().gsm(1, {gsmNeighbour(1, 1)}).ap(1),
                   {{key(kNow - 20), 2, 2, true}}});
  // MACs 5 to 7 were never stored, so nothing is found.
  cases.push_back({"unknown MACs add nothing",
                   {{at(kWlan, kNow - 20), Scan().aps(1, 2)}},
                   Scan().aps(5, 3),
                   {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mb.clearAll();
    for (const auto& [position, scan] : c.stored) add(position, scan);
    EXPECT_EQ(lookup(c.scan), c.found);
  }
}

// Three positions link GSM cell 5678, under the CELL, ECELL and unknown masks.
TEST_F(MeasurementBufferTest, LoneServingCellFindsOnlyCellPositions) {
  add(at(kCell, kNow - 20), Scan().gsm());
  add(at(kECell, kNow - 10), Scan().gsm(5678, {gsmNeighbour(1, 1)}));
  add(at(kUnknown, kNow - 5), Scan().gsm().ap(1));
  ResultSet results;
  // A scan of only the serving cell, with no neighbours or MACs, returns the CELL position alone.
  mb.getPositions(Scan().gsm().list, results);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(MeasurementBuffer::positionKey(*results[0]), key(kNow - 20));
  EXPECT_EQ(results[0]->commonNodeCount, 1);
  EXPECT_EQ(results[0]->lambda, 3.0);
  // The stored serving cell has no neighbours: no node linked.
  EXPECT_EQ(results[0]->linkCount, 0);
  EXPECT_TRUE(results[0]->fullMatch);
}

TEST_F(MeasurementBufferTest, CellRecordCountsStoredNeighboursTheScanHears) {
  // One ECELL position whose cell has three neighbours, scrambling codes 1 to 3 on frequency 10.
  add(at(kECell, kNow - 20),
      Scan().wcdma({wcdmaNeighbour(1, 10), wcdmaNeighbour(2, 10), wcdmaNeighbour(3, 10)}));
  // common counts heard neighbours that match a stored one, links stays at the three stored
  // neighbours, and full fails once the scan hears a neighbour the cell lacks.
  struct Case {
    const char* name;
    WcdmaNeighbours heard;
    Found found;
  };
  auto otherUcId = wcdmaNeighbour(2, 10);
  // Same code and frequency as stored neighbour 2 but another own cell id: still one common node
  // and a full match.
  otherUcId.ucId = 77;
  const std::vector<Case> cases = {
      {"a neighbour the cell lacks",
       {wcdmaNeighbour(1, 10), wcdmaNeighbour(3, 10), wcdmaNeighbour(4, 10)},
       {key(kNow - 20), 2, 3, false}},
      {"neighbours the cell has",
       {wcdmaNeighbour(1, 10), wcdmaNeighbour(2, 10)},
       {key(kNow - 20), 2, 3, true}},
      {"another frequency",
       {wcdmaNeighbour(1, 10), wcdmaNeighbour(2, 11)},
       {key(kNow - 20), 1, 3, false}},
      {"the neighbour's own cell id is not compared", {otherUcId}, {key(kNow - 20), 1, 3, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lookup(Scan().wcdma(c.heard)), std::vector<Found>{c.found});
  }
}

TEST_F(MeasurementBufferTest, PositionsUnderOneCellComeNewestFirstAndARemovalReversesThem) {
  set("rollback/max_age_for_cell_entry", "2147483647");
  // Four ECELL positions on the default GSM cell; the oldest is 31 days back and kept only by the
  // largest age.
  const std::vector<std::uint32_t> seconds = {kNow - 31 * kDay, kNow - 4, kNow - 3, kNow - 2};
  for (std::uint32_t s : seconds) add(at(kECell, s), Scan().gsm());
  const Scan scan = Scan().gsm(5678, {gsmNeighbour(1, 2)});
  // The neighbour lets the scan find ECELL positions; results come newest first.
  EXPECT_EQ(keysFound(scan),
            (std::vector<Key>{key(kNow - 2), key(kNow - 3), key(kNow - 4), key(kNow - 31 * kDay)}));

  // The oldest ages out during this lookup; the others come back reversed.
  set("rollback/max_age_for_cell_entry", "2592000");
  EXPECT_EQ(keysFound(scan), (std::vector<Key>{key(kNow - 4), key(kNow - 3), key(kNow - 2)}));
  // The new position goes in front of the reversed three rather than restoring newest-first order.
  add(at(kECell, kNow - 1), Scan().gsm());
  EXPECT_EQ(keysFound(scan),
            (std::vector<Key>{key(kNow - 1), key(kNow - 4), key(kNow - 3), key(kNow - 2)}));
}

TEST_F(MeasurementBufferTest, FullMatch) {
  // Four positions: unknown with MACs 1 and 2 and GSM cell 1, unknown with MAC 20 and a WCDMA cell
  // in area 1234, WLAN with MACs 10 and 11, and ECELL on GSM cell 7 with two neighbours.
  const Key unknown = key(kNow - 30);
  const Key unknownWcdma = key(kNow - 25);
  const Key wlan = key(kNow - 20);
  const Key ecell = key(kNow - 10);
  add(at(kUnknown, kNow - 30), Scan().aps(1, 2).gsm(1, {gsmNeighbour(1, 1)}));
  add(at(kUnknown, kNow - 25), Scan().ap(20).wcdma({}, 1234));
  add(at(kWlan, kNow - 20), Scan().aps(10, 2));
  add(at(kECell, kNow - 10), Scan().gsm(7, {gsmNeighbour(1, 1), gsmNeighbour(2, 2)}));
  struct Case {
    const char* name;
    Scan scan;
    Key position;
    bool full;
  };
  std::vector<Case> cases;
  cases.push_back({"unknown: the very same scan", Scan().aps(1, 2).gsm(1, {gsmNeighbour(1, 1)}),
                   unknown, true});
  cases.push_back({"unknown: a MAC it was not stored with",
                   Scan().ap(1).ap(9).gsm(1, {gsmNeighbour(1, 1)}), unknown, false});
  cases.push_back({"unknown: its MACs in another cell", Scan().aps(1, 2).gsm(2), unknown, false});
  cases.push_back({"unknown: a neighbour it was not stored with",
                   Scan().aps(1, 2).gsm(1, {gsmNeighbour(1, 1), gsmNeighbour(5, 5)}), unknown,
                   false});
  cases.push_back({"unknown: WCDMA cells are compared without their area",
                   Scan().ap(20).wcdma({}, 999), unknownWcdma, true});
  cases.push_back({"wlan: every MAC points at it", Scan().aps(10, 2), wlan, true});
  cases.push_back({"wlan: a MAC the cache does not know", Scan().aps(10, 3), wlan, false});
  cases.push_back({"wlan: a MAC of another position", Scan().aps(10, 2).ap(1), wlan, false});
  // A subset of the stored neighbours is still a full match; one extra neighbour or a second,
  // differing cell is not.
  cases.push_back({"ecell: fewer neighbours", Scan().gsm(7, {gsmNeighbour(2, 2)}), ecell, true});
  cases.push_back({"ecell: a second cell that differs", Scan().gsm(7, {gsmNeighbour(2, 2)}).gsm(8),
                   ecell, false});
  cases.push_back({"ecell: a neighbour the cell lacks",
                   Scan().gsm(7, {gsmNeighbour(2, 2), gsmNeighbour(3, 3)}), ecell, false});
  // A scan may find several records; only the one for position is checked, and it must be among
  // them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool seen = false;
    for (const Found& found : lookup(c.scan)) {
      if (found.key != c.position) continue;
      seen = true;
      EXPECT_EQ(found.full, c.full);
    }
    EXPECT_TRUE(seen);
  }
}

TEST(MeasurementBufferCells, MutualNeighbourCount) {
  // Each helper wraps one cell with the given neighbours as element 0 of a scan.
  auto gsm = [](const GsmNeighbours& neighbours) {
    Scan scan;
    scan.gsm(1, neighbours);
    return scan;
  };
  auto wcdma = [](const WcdmaNeighbours& neighbours) {
    Scan scan;
    scan.wcdma(neighbours);
    return scan;
  };
  auto tdscdma = [](const std::vector<KivoTdscdmaNeighbourCell>& neighbours) {
    auto cell = std::make_unique<KivoElementTDSCDMA>();
    for (const auto& neighbour : neighbours) cell->appendNeighbourCell(neighbour);
    Scan scan;
    scan.list.append(std::move(cell));
    return scan;
  };
  // Same frequency and colour code as gsmNeighbour(1, 1); only the level differs.
  auto louder = gsmNeighbour(1, 1);
  louder.powerRx = 5;
  struct Case {
    const char* name;
    Scan a, b;
    unsigned int count;
  };
  std::vector<Case> cases;
  cases.push_back({"gsm: frequency and colour", gsm({gsmNeighbour(1, 1), gsmNeighbour(2, 2)}),
                   gsm({gsmNeighbour(2, 2), gsmNeighbour(1, 9)}), 1});
  cases.push_back({"gsm: the level is not compared", gsm({gsmNeighbour(1, 1)}), gsm({louder}), 1});
  // The count runs over a's neighbours: two equal neighbours of a both match b's one, while b's
  // duplicates add nothing.
  cases.push_back({"gsm: one neighbour of b answers for several of a",
                   gsm({gsmNeighbour(1, 1), gsmNeighbour(1, 1)}), gsm({gsmNeighbour(1, 1)}), 2});
  cases.push_back({"gsm: a neighbour of a counts once", gsm({gsmNeighbour(1, 1)}),
                   gsm({gsmNeighbour(1, 1), gsmNeighbour(1, 1)}), 1});
  cases.push_back({"wcdma: scrambling code and frequency",
                   wcdma({wcdmaNeighbour(1, 10), wcdmaNeighbour(2, 10)}),
                   wcdma({wcdmaNeighbour(1, 10), wcdmaNeighbour(2, 11)}), 1});
  // Only the first and third values decide: b's neighbour differs from (10, 1, 5) in the second,
  // fourth and fifth and still matches it, but not (10, 1, 6) or (11, 1, 5).
  cases.push_back({"tdscdma: frequency and cell parameter",
                   tdscdma({{10, 1, 5, 0, 0}, {10, 1, 6, 0, 0}, {11, 1, 5, 0, 0}}),
                   tdscdma({{10, 99, 5, 1, 1}}), 1});
  // Cells of different kinds share no neighbours, and WLAN elements count none.
  cases.push_back({"different kinds", gsm({gsmNeighbour(1, 1)}), wcdma({wcdmaNeighbour(1, 1)}), 0});
  cases.push_back({"wlan", Scan().ap(1), Scan().ap(1), 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        MeasurementBuffer::numberOfMutualNeighborCells(*c.a.list.element(0), *c.b.list.element(0)),
        c.count);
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
  // The key is a technology letter then country, network, area and cell id joined by colons; unset
  // GSM fields print as 65535, and a WLAN element gets an empty key.
  EXPECT_EQ(MeasurementBuffer::getCellId(*kivotest::gsmCell()), "g262:2:1234:5678");
  EXPECT_EQ(MeasurementBuffer::getCellId(*unset), "g65535:65535:65535:65535");
  EXPECT_EQ(MeasurementBuffer::getCellId(*wcdma.list.element(0)), "w244:5:1234:833615");
  EXPECT_EQ(MeasurementBuffer::getCellId(*tdscdma.list.element(0)), "t460:0:1:2");
  EXPECT_EQ(MeasurementBuffer::getCellId(*wlan.list.element(0)), "");
}

// The file

TEST_F(MeasurementBufferTest, DocumentForm) {
  // An empty buffer writes only the self-closing root.
  EXPECT_EQ(document(), "<MeasurementBuffer/>\n");

  // A clock at 3000 seconds keeps all three positions within their ages.
  now = key(3000);
  // The document lists each position's MACs in ascending order, not scan order, as position 2500
  // shows with MAC 4 heard before 3.
  add(placed(at(kWlan, 1000, 5), 60.5, 24.25), Scan().ap(3).ap(1).ap(2));
  // The ECELL position keeps its cell's neighbour, written as an nmr child.
  add(placed(at(kECell, 2000), -33.75, 151), Scan().gsm(7, {gsmNeighbour(10, 3)}));
  // MAC 3 moves to the newest position and is written only there.
  add(placed(at(kUnknown, 2500), 0, 0), Scan().ap(4).ap(3));
  EXPECT_EQ(document(),
            "<MeasurementBuffer>\n"
            " <position id=\"1000000005\">\n"
            "  <pos lat=\"60.5\" lon=\"24.25\" datum=\"0\" tech=\"1\" type=\"0\" ver=\"0\" "
            "ts=\"1000\" usec=\"5\"></pos>\n"
            "  <wlan>00:00:00:00:00:01</wlan>\n"
            "  <wlan>00:00:00:00:00:02</wlan>\n"
            " </position>\n"
            " <position id=\"2000000000\">\n"
            "  <pos lat=\"-33.75\" lon=\"151\" datum=\"0\" tech=\"4\" type=\"0\" ver=\"0\" "
            "ts=\"2000\" usec=\"0\"></pos>\n"
            "  <gCell mcc=\"262\" mnc=\"2\" lac=\"1234\" cid=\"7\" ts=\"0\">\n"
            "   <nmr bcch=\"10\" bsic=\"3\" rxLev=\"30\"/>\n"
            "  </gCell>\n"
            " </position>\n"
            " <position id=\"2500000000\">\n"
            "  <pos lat=\"0\" lon=\"0\" datum=\"0\" tech=\"0\" type=\"0\" ver=\"0\" ts=\"2500\" "
            "usec=\"0\"></pos>\n"
            "  <wlan>00:00:00:00:00:03</wlan>\n"
            "  <wlan>00:00:00:00:00:04</wlan>\n"
            " </position>\n"
            "</MeasurementBuffer>\n");
}

TEST_F(MeasurementBufferTest, RoundTripRebuildsEveryTable) {
  // Seconds past 2^31 wrap the key beyond 2^63: it must read back unsigned.
  constexpr std::uint32_t kWrapped = 0x80000000;
  // One position per mask, two ECELL positions on the same GSM cell, and one whose seconds reach
  // 2^31.
  add(at(kWlan, kNow - 50), Scan().aps(1, 3));
  add(at(kECell, kNow - 40), Scan().gsm(7, {gsmNeighbour(1, 1)}));
  add(at(kECell, kNow - 35), Scan().gsm(7, {gsmNeighbour(2, 2)}));
  add(at(kCell, kNow - 30), Scan().wcdma({wcdmaNeighbour(1, 1)}));
  add(at(kUnknown, kNow - 20), Scan().aps(4, 2).tdscdma());
  add(at(kECell, kWrapped), Scan().gsm(9, {gsmNeighbour(3, 3)}));
  const std::string saved = document();
  const Key wrapped = MeasurementBuffer::positionKey(at(kECell, kWrapped));
  ASSERT_GT(wrapped, Key{1} << 63);
  ASSERT_NE(saved.find("id=\"" + std::to_string(wrapped) + "\""), std::string::npos);

  // Each scan reaches a different kind of link: MACs, the shared GSM cell, WCDMA, TD-SCDMA with an
  // unknown MAC, and the wrapped position's cell.
  const std::vector<Scan> scans = {Scan().aps(1, 6), Scan().gsm(7, {gsmNeighbour(1, 1)}),
                                   Scan().wcdma(), Scan().tdscdma().ap(9),
                                   Scan().gsm(9, {gsmNeighbour(3, 3)})};
  std::vector<std::vector<Found>> before;
  for (const Scan& scan : scans) before.push_back(lookup(scan));

  // A second buffer on the fixture clock, so reading applies the same ages as the first.
  MeasurementBuffer loaded([this] { return now; });
  ASSERT_TRUE(loaded.internalize(saved));
  std::string again;
  ASSERT_TRUE(loaded.externalize(again));
  // Writing the loaded tables must give back the same text byte for byte.
  EXPECT_EQ(again, saved);
  EXPECT_EQ(loaded.positionCount(), mb.positionCount());
  EXPECT_EQ(loaded.macCount(), mb.macCount());
  EXPECT_EQ(loaded.cellCount(), mb.cellCount());
  // One cell link per stored cell, in the same order as before.
  ASSERT_TRUE(mb.internalize(saved));
  // Lookups after reloading must equal those before, in the same order.
  for (std::size_t i = 0; i < scans.size(); ++i) EXPECT_EQ(lookup(scans[i]), before[i]) << i;
}

TEST_F(MeasurementBufferTest, ReadingTakesAnyWhitespaceBetweenElements) {
  add(at(kWlan, kNow - 50), Scan().aps(1, 3));
  add(at(kECell, kNow - 40), Scan().gsm(7, {gsmNeighbour(1, 1), gsmNeighbour(2, 2)}));
  const std::string saved = document();
  std::string joined;               // as the cache file is read: lines joined without their ends
  std::string stretched = " \n\t";  // and the other way, around the root too
  // joined drops every line end; stretched replaces each with carriage returns, tabs and blank
  // lines and also starts with whitespace.
  for (char c : saved) {
    if (c != '\n') joined += c;
    stretched += c == '\n' ? std::string("\r\n\t \n") : std::string(1, c);
  }
  for (const std::string& text : {joined, stretched}) {
    // Built without a clock argument.
    MeasurementBuffer loaded;
    ASSERT_TRUE(loaded.internalize(text));
    std::string again;
    ASSERT_TRUE(loaded.externalize(again));
    // Both forms must read back to tables that write the original text.
    EXPECT_EQ(again, saved);
  }
}

TEST_F(MeasurementBufferTest, BadPositionElementIsSkippedAndTheRestLoads) {
  // The good element always follows the bad one and must load whatever the bad one holds.
  const std::string good =
      "<position id=\"5000000000\"><pos lat=\"1\" lon=\"2\" tech=\"1\" ts=\"5000\" usec=\"0\"/>"
      "<wlan>00:00:00:00:00:01</wlan></position>";
  // pos and wlan make a valid position 4000 that each case breaks in one place.
  const std::string pos = "<pos lat=\"3\" lon=\"4\" tech=\"1\" ts=\"4000\" usec=\"0\"/>";
  const std::string wlan = "<wlan>00:00:00:00:00:02</wlan>";
  struct Case {
    std::string element;
    std::string trace;
  };
  // Rejected ids are a missing one, a non-number, a negative, one with trailing text, and 2^64,
  // one past the largest Key.
  const std::vector<Case> cases = {
      {"<position>" + pos + wlan + "</position>", "Invalid 'id' attribute:\n"},
      {"<position id=\"abc\">" + pos + wlan + "</position>", "Invalid 'id' attribute:abc"},
      {"<position id=\"-4000000000\">" + pos + wlan + "</position>",
       "Invalid 'id' attribute:-4000000000"},
      {"<position id=\"4000000000x\">" + pos + wlan + "</position>",
       "Invalid 'id' attribute:4000000000x"},
      {"<position id=\"18446744073709551616\">" + pos + wlan + "</position>",
       "Invalid 'id' attribute:18446744073709551616"},
      {"<position id=\"4000000000\">" + wlan + "</position>",
       "Invalid data: No KivoPosition under position4000000000"},
      {"<position id=\"4000000000\"><pos lat=\"north\"/>" + wlan + "</position>",
       "Error: Unable to internalize KivoPosition:<pos lat=\"north\"/>"},
      {"<position id=\"4000000000\">" + pos + wlan + "<foo/></position>",
       "Error: Unknown cell type: foo"},
      {"<position id=\"4000000000\">" + pos + "<wlan><b/></wlan></position>",
       "Invalid 'wlan' node:"},
      {"<position id=\"4000000000\">" + pos + "<wlan/></position>", "Invalid 'wlan' node:"},
      {"<position id=\"4000000000\">" + pos + "<gCell bogus=\"1\"/></position>",
       "Error: Unable to internalize KivoElementGSM:<gCell bogus=\"1\"/>"},
      {"<position id=\"4000000000\">" + pos + "<wCell mcc=\"x\"/></position>",
       "Error: Unable to internalize KivoElementWCDMA:<wCell mcc=\"x\"/>"},
      {"<position id=\"4000000000\">" + pos + "<utra-tddCMR><x/></utra-tddCMR></position>",
       "Error: Unable to internalize KivoElementTDSCDMA"},
      {"<position id=\"4000000000\">" + pos + "</position>",
       "Position 4000000000 has no links -> skipped"},
      {"<other id=\"4000000000\">" + pos + wlan + "</other>", "Unknown XML element: other"},
  };
  now = key(6000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    TraceCapture trace;
    // internalize still returns true: a bad position element is skipped with a trace line, not
    // failed on.
    ASSERT_TRUE(mb.internalize("<MeasurementBuffer>" + c.element + good + "</MeasurementBuffer>"));
    EXPECT_EQ(mb.positionCount(), 1U);
    EXPECT_EQ(mb.macCount(), 1U);
    // Only position 5000 with MAC 1 is found; nothing from the bad element arrives.
    EXPECT_EQ(keysFound(Scan().aps(1, 2)), std::vector<Key>{key(5000)});
    EXPECT_NE(trace.text().find("MeasurementBuffer::internalize() " + c.trace), std::string::npos);
  }
}

TEST_F(MeasurementBufferTest, MacListedTwiceInTheFileBelongsToTheLaterPosition) {
  now = key(6000);
  // Both positions list MAC 1; reading position 2000 takes it over, and position 1000, left
  // without a link, is not kept.
  ASSERT_TRUE(mb.internalize(
      "<MeasurementBuffer>"
      "<position id=\"1000000000\"><pos tech=\"1\" ts=\"1000\"/><wlan>00:00:00:00:00:01</wlan>"
      "</position>"
      "<position id=\"2000000000\"><pos tech=\"1\" ts=\"2000\"/><wlan>00:00:00:00:00:01</wlan>"
      "<wlan>00:00:00:00:00:02</wlan></position>"
      "</MeasurementBuffer>"));
  EXPECT_EQ(mb.positionCount(), 1U);
  EXPECT_EQ(mb.macCount(), 2U);
  EXPECT_EQ(keysFound(Scan().ap(1)), std::vector<Key>{key(2000)});
}

TEST_F(MeasurementBufferTest, UnusableDocumentLeavesTheTables) {
  const std::string good =
      "<position id=\"5000000000\"><pos tech=\"1\" ts=\"5000\"/>"
      "<wlan>00:00:00:00:00:01</wlan></position>";
  struct Case {
    std::string text;
    std::string trace;
  };
  // Unfinished or malformed XML, a second root, a document type with an entity, NUL bytes and a
  // declared other encoding all count as invalid data; a well-formed root without position
  // elements is refused too.
  const std::vector<Case> cases = {
      {"", "Invalid XML data"},
      {"not xml", "Invalid XML data"},
      {"<MeasurementBuffer>" + good, "Invalid XML data"},
      {"<MeasurementBuffer>" + good + "</MeasurementBuffer><more/>", "Invalid XML data"},
      {"<!DOCTYPE m [<!ENTITY x \"00:00:00:00:00:01\">]><MeasurementBuffer>"
       "<position id=\"5000000000\"><pos tech=\"1\" ts=\"5000\"/><wlan>&x;</wlan></position>"
       "</MeasurementBuffer>",
       "Invalid XML data"},
      {std::string("\0<\0\0", 4), "Invalid XML data"},
      {"<?xml version=\"1.0\" encoding=\"EUC-JP\"?><MeasurementBuffer>" + good +
           "<wlan>\xa8/</wlan></MeasurementBuffer>",
       "Invalid XML data"},
      {"<MeasurementBuffer/>", "Error: position elements not found"},
      {"<MeasurementBuffer> <!-- none --> </MeasurementBuffer>",
       "Error: position elements not found"},
  };
  now = key(6000);
  // The buffer holds one ECELL position whose text and generation every failed read must leave
  // alone.
  add(at(kECell, 5500), Scan().gsm());
  const std::string before = document();
  const std::uint64_t generation = mb.generation();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TraceCapture trace;
    // The parser must print nothing to stderr; the reason appears only in the trace.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(mb.internalize(c.text));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(document(), before);
    EXPECT_EQ(mb.generation(), generation);
    EXPECT_NE(trace.text().find("MeasurementBuffer::internalize() " + c.trace), std::string::npos);
  }
}

}  // namespace
