/*
 * Exercises PositionData, which keeps the latest WLAN scan, answers for cell data through the
 * radio library, and keeps last known positions by technology mask in an encrypted file. Each
 * fixture test builds a store whose clock is the atomic m_now, so expiry is driven by assigning
 * seconds instead of waiting. Settings go in through setConfigurationValue. Outcomes are checked
 * both by return values and by the lines the store writes to a per-test trace file. Scans and
 * serving cells come from a replay document named by KIVO_RADIO_REPLAY; with that variable unset
 * there is no radio backend.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KivoData.h"
#include "RadioMeasurements.h"
#include "TestUtil.h"
#include "core/Log.h"
#include "measurement/Cipher.h"
#include "measurement/KivoMeasurementsHelper.h"
#include "measurement/MsmEvaluator.h"
#include "measurement/PositionData.h"
#include "measurement/TechnologyMask.h"

namespace {

using namespace std::chrono_literals;

// Seconds that m_now starts from; tests add or subtract ages. It lies below 2^31 and fits the
// uint32 position stamp, so adding the largest expiry of 2147483647 crosses 2^31, which the
// wrap-around cases depend on.
constexpr std::int64_t kStart = 1765550000;
// Generous: only a broken library comes near it.
constexpr auto kDeadline = 10s;

// Single-bit technology masks, combined with | where a query covers both; the trace names a
// queried mask by its number.
constexpr std::uint32_t kWlan = KIVO_TECHNOLOGY_WLAN;
constexpr std::uint32_t kCell = KIVO_TECHNOLOGY_CELL;
// NaN marks a missing coordinate: setLastKnownPosition refuses such a position, and externalize
// leaves the attribute out.
constexpr double kNoCoordinate = std::numeric_limits<double>::quiet_NaN();

// A scan of n access points. scan tells scans apart: it is the MAC's last
// byte, the access point's index the one before it.
KivoMeasurements scanOf(unsigned int n, std::uint8_t scan = 1) {
  // Each access point gets its own element, so count() equals n and an empty list comes from n ==
  // 0.
  KivoMeasurements results;
  for (unsigned int i = 0; i < n; ++i) {
    KivoWlanMacAddress mac;
    // Bytes 2 to 7 set and bytes 0 and 1 left unset make a complete 48-bit address; i = 1 with
    // scan = 7 gives 00:00:00:00:01:07.
    for (unsigned int b = 2; b < 6; ++b) mac.setMacByte(b, 0);
    mac.setMacByte(6, static_cast<std::uint8_t>(i));
    mac.setMacByte(7, scan);
    auto ap = std::make_unique<KivoElementWLAN>();
    ap->setMac(mac);
    // Every access point has the same power, so scans differ only in size and MAC.
    ap->setPowerRx(-60);
    results.append(std::move(ap));
  }
  return results;
}

// Which scan a list came from (see scanOf), 0 for an empty list.
std::uint8_t scanIdOf(const KivoMeasurements& results) {
  if (results.count() == 0) return 0;
  // The first element is read as WLAN, so only WLAN scan lists are passed in.
  return static_cast<const KivoElementWLAN*>(results.element(0))->mac().macByte(7);
}

// The horizontal accuracy is fixed. The default coordinates are real numbers, so the position is
// storable unless NaN is passed for lat or lon.
KivoPosition position(std::uint32_t mask, std::uint32_t seconds, double lat = 60.1699,
                      double lon = 24.9384) {
  KivoPosition p;
  p.setLatitude(lat);
  p.setLongitude(lon);
  p.setHorizontalAccuracy(35);
  p.setTechnologyMask(mask);
  p.setTimestamp(seconds);
  return p;
}

// A failed externalize fails the calling test, yet the partial text is still returned.
std::string text(const KivoPosition& p) {
  std::string out;
  EXPECT_EQ(p.externalize(out), 0);
  return out;
}

// Positions are compared as text so that a test can check every field and the order in which
// lastKnownPositions returns them.
std::vector<std::string> texts(const PositionData& store) {
  std::vector<KivoPosition> stored;
  store.lastKnownPositions(stored);
  std::vector<std::string> result;
  for (const auto& p : stored) result.push_back(text(p));
  return result;
}

// The first cell is GSM, so it is the serving cell. The three WLAN entries make a scan of 3 access
// points whose first MAC ends in d8:99.
const char* const kHeard =
    "<measurements>\n"
    "  <wlan mac=\"00:1c:f0:5f:d8:99\" powRx=\"-61\"/>\n"
    "  <gCell mcc=\"262\" mnc=\"2\" lac=\"1234\" cid=\"5678\"/>\n"
    "  <wCell mcc=\"244\" mnc=\"5\" lac=\"1234\" ucid=\"833615\"/>\n"
    "  <wlan mac=\"00:1c:f0:5f:d8:9a\" powRx=\"-70\"/>\n"
    "  <wlan mac=\"00:1c:f0:5f:d8:9b\" powRx=\"-80\"/>\n"
    "</measurements>";

// Each test gets its own store, root directory, clock and trace file.
class PositionDataTest : public testing::Test {
 protected:
  // Each test's trace goes to its own file under the scratch directory, so traced() sees only that
  // test's lines.
  void SetUp() override { Log::setFileName(m_dir.file("trace.log")); }
  // Any scan this test left running is cancelled before the fixture and its store go away.
  void TearDown() override {
    RadioMeasurements::wlanCxmScanCancel();
    Log::setFileName("/dev/null");
  }

  // The clock lambda reads m_now on every call. Constructing a store also reads the saved
  // positions under KIVOD_ROOT, which later tests use to read a saved file back.
  std::unique_ptr<PositionData> makeStore() {
    return std::make_unique<PositionData>([this] { return m_now.load(); });
  }
  // A refused setting fails the test, and the key goes into the failure message.
  void configure(const std::string& key, const std::string& value) {
    EXPECT_TRUE(m_store->setConfigurationValue(key, value)) << key;
  }
  // The written document is used only while KIVO_RADIO_REPLAY names m_replayFile.
  void hear(const std::string& measurements) { kivotest::spit(m_replayFile, measurements); }

  std::string trace() const { return kivotest::slurp(m_dir.file("trace.log")); }
  // Appending the newline means the text must end a trace line, so a longer message that only
  // begins with it does not match.
  bool traced(const std::string& line) const {
    return trace().find(line + "\n") != std::string::npos;
  }
  // Truncating the trace lets the checks after it see only the lines written since.
  void clearTrace() const { kivotest::spit(m_dir.file("trace.log"), ""); }

  kivotest::ScratchDir m_dir;
  // The root points at the scratch directory, so the position file lands under usr/share/kivo
  // beneath it and is gone after the test.
  kivotest::ScopedEnv m_root{"KIVOD_ROOT", m_dir.path().c_str()};
  std::string m_replayFile = m_dir.file("heard.xml");
  // Unset by default: no radio backend until a test sets it in a scope of its own.
  kivotest::ScopedEnv m_replay{"KIVO_RADIO_REPLAY", nullptr};
  kivotest::ScopedEnv m_delay{"KIVO_RADIO_SCAN_DELAY_MS", "10"};
  // Atomic because the store may call its clock from the radio thread's callback while the test
  // assigns new seconds.
  std::atomic<std::int64_t> m_now{kStart};
  // Declared last so it is built after the root and replay variables are set, and destroyed before
  // they are restored.
  std::unique_ptr<PositionData> m_store = makeStore();
};

// --- WLAN scan results ---------------------------------------------------

TEST_F(PositionDataTest, ExactExpirySecondIsValidForReadersButExpiredForNewScans) {
  // The trace shows the setting as it was given.
  configure("lps/wlan_scan_expire_time", "0300");
  // The leading zero is kept in the trace, so the setting is logged as given.
  EXPECT_TRUE(traced(
      "PositionData::setConfigurationValue() WLAN scan results expire time set to: 0300 (s)"));
  m_store->setWlanData(scanOf(3, 1));

  // The age now equals the expiry exactly: readers still accept it, since they allow age up to the
  // expiry.
  m_now = kStart + 300;
  EXPECT_TRUE(m_store->hasValidMeasurements(kWlan));
  // The same second, a poorer scan: the stored one counts as expired now.
  m_store->setWlanData(scanOf(1, 2));
  KivoMeasurements stored;
  ASSERT_TRUE(m_store->wlanData(stored));
  EXPECT_EQ(scanIdOf(stored), 2);
  EXPECT_TRUE(traced("PositionData::setWlanData() New scan results set"));
}

TEST_F(PositionDataTest, UnexpiredScanIsReplacedOnlyByARicherOne) {
  // stored and offered are scan sizes, elapsed is the age of the stored scan when the new one
  // arrives, and why is the trace reason expected.
  struct Case {
    const char* name;
    const char* expire;
    unsigned int stored;
    std::int64_t elapsed;
    unsigned int offered;
    bool replaced;
    const char* why;
  };
  // While unexpired, a scan needs strictly more entries to win, so 3 against 3 keeps the old one.
  // Past expiry, with an expiry of 0 or below, or with the clock behind the stored stamp, any scan
  // wins, even an empty one.
  const Case cases[] = {
      {"fewer", "300", 3, 10, 2, false, "Keep old scan results because it has more entries"},
      {"as many", "300", 3, 10, 3, false, "Keep old scan results because it has more entries"},
      {"more", "300", 3, 10, 4, true, "Take new scan results because it has more entries"},
      {"second before expiry", "300", 3, 299, 1, false,
       "Keep old scan results because it has more entries"},
      {"expired", "300", 3, 301, 1, true, "New scan results set"},
      {"never expire", "0", 3, 0, 1, true, "New scan results set"},
      {"negative expiry", "-5", 3, 0, 1, true, "New scan results set"},
      {"empty scan after expiry", "300", 3, 400, 0, true, "New scan results set"},
      // The stored stamp lies ahead of the clock: its age is unknown.
      {"clock set back", "300", 3, -60, 1, true, "New scan results set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clock and store are reset for each case, so no stored scan carries over.
    m_now = kStart;
    m_store = makeStore();
    configure("lps/wlan_scan_expire_time", c.expire);
    m_store->setWlanData(scanOf(c.stored, 1));
    m_now = kStart + c.elapsed;
    // Only the reason traced for the second offer remains.
    clearTrace();
    m_store->setWlanData(scanOf(c.offered, 2));

    KivoMeasurements stored;
    ASSERT_TRUE(m_store->wlanData(stored));
    EXPECT_EQ(stored.count(), c.replaced ? c.offered : c.stored);
    // An empty replacement reads back with id 0, since scanIdOf gives 0 for an empty list.
    EXPECT_EQ(scanIdOf(stored), c.replaced ? (c.offered ? 2 : 0) : 1);
    EXPECT_TRUE(traced(std::string("PositionData::setWlanData() ") + c.why)) << trace();
  }
}

TEST_F(PositionDataTest, RicherScanRestartsTheExpiryClock) {
  configure("lps/wlan_scan_expire_time", "300");
  m_store->setWlanData(scanOf(1, 1));
  m_now = kStart + 200;
  // The richer scan at 200 replaces the stored one and restarts its stamp, so validity lasts until
  // 500 instead of 300.
  m_store->setWlanData(scanOf(2, 2));
  m_now = kStart + 500;
  EXPECT_TRUE(m_store->hasValidMeasurements(kWlan));
  m_now = kStart + 501;
  EXPECT_FALSE(m_store->hasValidMeasurements(kWlan));
}

TEST_F(PositionDataTest, HasValidMeasurementsAppliesTheExpiry) {
  struct Case {
    const char* name;
    const char* expire;
    std::int64_t elapsed;
    bool valid;
  };
  // Readers accept 0 <= age <= expiry. An expiry of 0 or below never expires, a stamp ahead of the
  // clock is invalid, and settings beyond the int32 range are held to it.
  const Case cases[] = {
      {"fresh", "300", 0, true},
      {"expiry second", "300", 300, true},
      {"second after", "300", 301, false},
      {"never expire", "0", 100000000, true},
      {"negative never expires", "-1", 100000000, true},
      {"clock set back", "300", -1, false},
      // Stamp plus expiry is past 2^31: must not wrap around.
      {"largest expiry", "2147483647", 100000000, true},
      {"beyond the range is held to it", "99999999999", 100000000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_now = kStart;
    m_store = makeStore();
    configure("lps/wlan_scan_expire_time", c.expire);
    m_store->setWlanData(scanOf(2));
    m_now = kStart + c.elapsed;
    clearTrace();
    // For a WLAN-only mask both queries must agree.
    EXPECT_EQ(m_store->hasValidMeasurements(kWlan), c.valid);
    EXPECT_EQ(m_store->areAllMeasurementsValid(kWlan), c.valid);
    if (!c.valid) {
      EXPECT_TRUE(traced("PositionData::hasValidMeasurements() WLAN scan results too old"));
      EXPECT_TRUE(
          traced("PositionData::hasValidMeasurements() No valid measurements available "
                 "for technology 1"));
    }
    // Reading the stored results ignores the expiry.
    KivoMeasurements stored;
    EXPECT_TRUE(m_store->wlanData(stored));
    EXPECT_EQ(stored.count(), 2u);
  }
}

TEST_F(PositionDataTest, ScanThatHeardNothingIsStoredButNotValid) {
  KivoMeasurements out;
  // Before any scan is set, both readers report nothing.
  EXPECT_FALSE(m_store->wlanData(out));
  EXPECT_TRUE(traced("PositionData::wlanData() WLAN scan results don't exist"));
  EXPECT_FALSE(m_store->getMeasurements(kWlan, out));
  // A failed getMeasurements leaves the caller's list empty.
  EXPECT_EQ(out.count(), 0u);
  EXPECT_TRUE(traced("PositionData::getMeasurements() WLAN scan results unavailable"));

  // An empty scan is still stored, so wlanData succeeds, but it never counts as valid.
  m_store->setWlanData(KivoMeasurements());
  EXPECT_TRUE(m_store->wlanData(out));
  EXPECT_FALSE(m_store->hasValidMeasurements(kWlan));
  EXPECT_TRUE(traced("PositionData::hasValidMeasurements() WLAN scan results not available"));
}

TEST_F(PositionDataTest, GetMeasurementsAppendsCopiesOfTheStoredScan) {
  m_store->setWlanData(scanOf(2, 7));
  KivoMeasurements out;
  // The GSM element already in out shows that the scan is appended after it and does not replace
  // it.
  out.append(std::make_unique<KivoElementGSM>());
  ASSERT_TRUE(m_store->getMeasurements(kWlan, out));
  ASSERT_EQ(out.count(), 3u);
  EXPECT_EQ(out.element(0)->elementId(), KIVO_ELEMENT_GSM);
  // Element 2 is the scan's second access point, index 1 of scan 7, hence 00:00:00:00:01:07.
  EXPECT_EQ(static_cast<const KivoElementWLAN*>(out.element(2))->mac().toString(),
            "00:00:00:00:01:07");

  // The caller's copy is its own.
  out.clear();
  KivoMeasurements stored;
  ASSERT_TRUE(m_store->wlanData(stored));
  EXPECT_EQ(stored.count(), 2u);
}

// The worker thread of the radio library stores while the main loop reads
// and offers scans of its own; run under ThreadSanitizer to see races.
TEST_F(PositionDataTest, ScanDeliveredOnTheRadioThreadReachesTheStore) {
  // Shared between the radio callback and the waiting test; delivered and thread are guarded by
  // mutex.
  struct ScanToStore {
    PositionData* store = nullptr;
    std::mutex mutex;
    std::condition_variable arrived;
    bool delivered = false;
    std::thread::id thread;

    // The results are stored before the lock is taken, so the store's own locking is what the race
    // check exercises.
    static void callback(void* context, KivoMeasurements results) {
      auto* self = static_cast<ScanToStore*>(context);
      self->store->setWlanData(std::move(results));
      std::lock_guard lock(self->mutex);
      self->delivered = true;
      self->thread = std::this_thread::get_id();
      // Notified under the lock: the test cannot end and destroy this
      // while the call is still using it.
      self->arrived.notify_all();
    }
  };

  hear(kHeard);
  kivotest::ScopedEnv replay("KIVO_RADIO_REPLAY", m_replayFile.c_str());
  configure("lps/wlan_scan_expire_time", "300");
  ScanToStore sink;
  sink.store = m_store.get();
  RadioMeasurements::wlanCxmScan(&ScanToStore::callback, &sink);

  // The deadline bounds the wait if no delivery ever comes.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  std::unique_lock lock(sink.mutex);
  // While waiting, the main thread keeps offering and reading scans. The sink lock is released
  // around those calls so that the callback can take it.
  while (!sink.delivered && std::chrono::steady_clock::now() < deadline) {
    lock.unlock();
    KivoMeasurements seen;
    // A 1-AP scan tagged 9 never displaces the unexpired 3-AP replay scan, so the final check sees
    // the replay.
    m_store->setWlanData(scanOf(1, 9));
    m_store->wlanData(seen);
    m_store->hasValidMeasurements(kWlan);
    m_store->getMeasurements(kWlan, seen);
    lock.lock();
    // The short wait makes the loop go round and keep calling the store.
    sink.arrived.wait_for(lock, 1ms);
  }
  ASSERT_TRUE(sink.delivered);
  // The callback ran on the library's own thread, not on the test's.
  EXPECT_NE(sink.thread, std::this_thread::get_id());
  lock.unlock();

  KivoMeasurements stored;
  ASSERT_TRUE(m_store->wlanData(stored));
  // Only the replay's three WLAN entries are stored; its cell elements are not part of the scan.
  ASSERT_EQ(stored.count(), 3u);
  EXPECT_EQ(static_cast<const KivoElementWLAN*>(stored.element(0))->mac().toString(),
            "00:1c:f0:5f:d8:99");
}

// --- Cell data and fake mode ---------------------------------------------

TEST_F(PositionDataTest, CellDataIsTheServingCellOfTheRadioLibrary) {
  struct Case {
    const char* name;
    const char* heard;       // null: no radio backend
    unsigned int elementId;  // 0: nothing delivered
  };
  // The serving cell is the first GSM or WCDMA element in the replay. A TD-SCDMA-only document
  // yields none, and so does an unset replay variable.
  const Case cases[] = {
      {"GSM first", kHeard, KIVO_ELEMENT_GSM},
      {"WCDMA first", "<measurements><wCell mcc=\"244\" ucid=\"1\"/><gCell/></measurements>",
       KIVO_ELEMENT_WCDMA},
      {"only TD-SCDMA", "<measurements><utra-tddCMR mcc=\"460\"/></measurements>", 0},
      {"no backend", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.heard) hear(c.heard);
    // The variable is restored when each iteration ends, so the no-backend case starts unset.
    kivotest::ScopedEnv replay("KIVO_RADIO_REPLAY", c.heard ? m_replayFile.c_str() : nullptr);
    clearTrace();
    KivoMeasurements out;
    // The return value tells whether a serving cell was delivered.
    EXPECT_EQ(m_store->getMeasurements(KIVO_TECHNOLOGY_ANY_CELL, out), c.elementId != 0);
    EXPECT_EQ(m_store->hasValidMeasurements(kCell), c.elementId != 0);
    if (c.elementId == 0) {
      EXPECT_EQ(out.count(), 0u);
      EXPECT_TRUE(
          traced("PositionData::hasValidMeasurements() No valid measurements available "
                 "for technology 2"));
      continue;
    }
    // Only the serving cell, however many cells were heard.
    ASSERT_EQ(out.count(), 1u);
    EXPECT_EQ(out.element(0)->elementId(), c.elementId);
    EXPECT_TRUE(
        traced("PositionData::hasValidMeasurements() Cell data available with given technology"));
  }
}

TEST_F(PositionDataTest, FakeModeIsSwitchedOnByTheKeyWhateverItsValue) {
  // The value "0" still turns faking on: the key being set is what counts.
  configure("fakeScanResults", "0");
  KivoMeasurements out;
  // No replay variable is set, yet both the fake access point and the fake WCDMA cell come back,
  // in that order.
  ASSERT_TRUE(m_store->getMeasurements(kWlan | KIVO_TECHNOLOGY_ANY_CELL, out));
  ASSERT_EQ(out.count(), 2u);
  EXPECT_TRUE(traced("PositionData::getMeasurements() FAKE CELL MEASUREMENTS RETURNED"));

  ASSERT_EQ(out.element(0)->elementId(), KIVO_ELEMENT_WLAN);
  const auto& ap = static_cast<const KivoElementWLAN&>(*out.element(0));
  EXPECT_TRUE(ap.mac().is48Bit());
  EXPECT_EQ(ap.mac().toString(), "00:1c:f0:5f:d8:99");
  EXPECT_EQ(KivoMeasurementsHelper::macToString(ap.mac()), "00:1c:f0:5f:d8:99");
  // The fake access point has a positive power of 90 and timestamp 0.
  EXPECT_EQ(ap.powerRx(), 90);
  EXPECT_EQ(ap.timestamp(), 0u);
  // It must survive validation like any scanned access point.
  EXPECT_TRUE(MsmEvaluator().evaluateWLANElement(ap));

  ASSERT_EQ(out.element(1)->elementId(), KIVO_ELEMENT_WCDMA);
  const auto& cell = static_cast<const KivoElementWCDMA&>(*out.element(1));
  EXPECT_EQ(cell.timestamp(), 12345678u);
  EXPECT_EQ(cell.countryCode(), 244);
  EXPECT_EQ(cell.networkId(), 5);
  EXPECT_EQ(cell.ucId(), 833615u);
  ASSERT_EQ(cell.neighbourCellCount(), 1u);
  EXPECT_EQ(*cell.neighbourCell(0),
            KivoElementWCDMA::NeighbourCell(833615, 86, 10613, 40, 27, 16, 100));

  // No radio backend is needed for cell data, and the fake access point
  // alone is a delivery too.
  EXPECT_TRUE(m_store->hasValidMeasurements(kCell));
  EXPECT_TRUE(traced("PositionData::hasValidMeasurements() Cell data faking is in use"));
  KivoMeasurements wlanOnly;
  // Asking for WLAN alone returns just the fake access point, and that counts as success.
  EXPECT_TRUE(m_store->getMeasurements(kWlan, wlanOnly));
  EXPECT_EQ(wlanOnly.count(), 1u);
}

TEST_F(PositionDataTest, AreAllMeasurementsValid) {
  struct Case {
    std::uint32_t mask;
    bool wlanValid;
    bool cellHeard;
    bool expected;
  };
  // Mask 0 or a bit other than WLAN and cell gives false. With the WLAN bit, only the stored scan
  // decides. With cell bits alone, only whether a serving cell is heard decides.
  const Case cases[] = {
      {0, true, true, false},
      {KIVO_TECHNOLOGY_IP, true, true, false},
      {kWlan, true, false, true},
      {kWlan, false, true, false},
      // With the WLAN bit the WLAN results decide; cells are fetched later.
      {kWlan | kCell, true, false, true},
      {kWlan | kCell, false, true, false},
      {kCell, false, true, true},
      {KIVO_TECHNOLOGY_ANY_CELL, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "mask " << c.mask << " wlan " << c.wlanValid << " cell " << c.cellHeard);
    m_store = makeStore();
    if (c.wlanValid) m_store->setWlanData(scanOf(1));
    // The document is always written; whether it is heard depends on the variable set next.
    hear("<measurements><gCell mcc=\"262\" cid=\"1\"/></measurements>");
    kivotest::ScopedEnv replay("KIVO_RADIO_REPLAY", c.cellHeard ? m_replayFile.c_str() : nullptr);
    EXPECT_EQ(m_store->areAllMeasurementsValid(c.mask), c.expected);
  }
}

// --- Last known positions ------------------------------------------------

TEST_F(PositionDataTest, OnlyANewerPositionReplacesTheStoredOne) {
  // Stamps 100, then 50 (older) and 100 (equal) are ignored; only 101 replaces. One entry is kept
  // per mask.
  m_store->setLastKnownPosition(position(kWlan, 100, 60.0));
  m_store->setLastKnownPosition(position(kWlan, 50, 61.0));
  m_store->setLastKnownPosition(position(kWlan, 100, 62.0));
  KivoPosition found;
  ASSERT_TRUE(m_store->lastKnownPosition(kWlan, found));
  EXPECT_EQ(found.latitude(), 60.0);

  m_store->setLastKnownPosition(position(kWlan, 101, 63.0));
  ASSERT_TRUE(m_store->lastKnownPosition(kWlan, found));
  EXPECT_EQ(found.latitude(), 63.0);
  EXPECT_EQ(texts(*m_store).size(), 1u);
}

TEST_F(PositionDataTest, PositionWithoutCoordinatesIsNeverStored) {
  // A NaN latitude or a NaN longitude alone is enough to refuse the position.
  m_store->setLastKnownPosition(position(kWlan, 100, kNoCoordinate, 24.0));
  m_store->setLastKnownPosition(position(kCell, 100, 60.0, kNoCoordinate));
  EXPECT_TRUE(texts(*m_store).empty());
  EXPECT_TRUE(traced("PositionData::setLastKnownPosition() Position has no coordinates"));
}

TEST_F(PositionDataTest, LastKnownPositionIsTheNewestSharingABit) {
  // Positions are stored per exact mask. A query finds the newest whose mask shares a bit: 0x01
  // matches 0x01@100 and 0x03@200, so 0x03 wins. 0x04 finds only the stamp-0 one, so nothing.
  m_store->setLastKnownPosition(position(0x01, 100));
  m_store->setLastKnownPosition(position(0x03, 200));
  m_store->setLastKnownPosition(position(0x02, 300));
  m_store->setLastKnownPosition(position(0x04, 0));  // stamped 0: never the answer
  m_store->setLastKnownPosition(position(0x10, 500));
  m_store->setLastKnownPosition(position(0x08, 500));

  struct Case {
    std::uint32_t query;
    std::uint32_t foundMask;  // 0: none
  };
  // 0x18 finds two positions of equal stamps: the smaller mask wins.
  const Case cases[] = {{0x01, 0x03}, {0x02, 0x02}, {0x04, 0}, {0x40, 0}, {0, 0}, {0x18, 0x08}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    KivoPosition found;
    EXPECT_EQ(m_store->lastKnownPosition(c.query, found), c.foundMask != 0);
    if (c.foundMask != 0) {
      EXPECT_EQ(found.technologyMask(), c.foundMask);
    }
  }

  std::vector<KivoPosition> all;
  all.push_back(position(0x7F, 1));  // replaced, not appended to
  m_store->lastKnownPositions(all);
  // All six masks are kept, the stamp-0 one included, and are returned in ascending mask order.
  ASSERT_EQ(all.size(), 6u);
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_LT(all[i - 1].technologyMask(), all[i].technologyMask());
  }
}

TEST_F(PositionDataTest, IsLastKnownPositionValid) {
  struct Case {
    const char* name;
    const char* expire;  // null: never configured
    std::int64_t age;
    bool coordinates;
    bool valid;
    const char* why;
  };
  // Valid while 0 <= age <= expiry. An expiry of 0, or none configured, always counts as expired;
  // a negative expiry counts as expired; a stamp ahead of the clock is refused.
  const Case cases[] = {
      {"fresh", "60", 0, true, true, "Last known position is valid"},
      {"exactly expire old", "60", 60, true, true, "Last known position is valid"},
      {"one second older", "60", 61, true, false, "Last known position has expired"},
      {"expiry 0", "0", 0, true, false, "Last known position is always considered expired"},
      {"not configured", nullptr, 0, true, false,
       "Last known position is always considered expired"},
      {"from the future", "60", -1, true, false,
       "Last known position ignored, because it's newer than current time! Is device systemclock "
       "set correctly?"},
      {"no coordinates", "60", 0, false, false, "Last known position is invalid"},
      {"negative expiry", "-10", 0, true, false, "Last known position has expired"},
      // Stamp plus expiry is past 2^31: must not wrap around.
      {"largest expiry", "2147483647", 100000000, true, true, "Last known position is valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_store = makeStore();
    if (c.expire) configure("lps/lastknownposition_expire_timer", c.expire);
    clearTrace();
    // The stamp is kStart - age, so an age of -1 lies one second ahead of the clock.
    const KivoPosition p = position(kWlan, static_cast<std::uint32_t>(kStart - c.age),
                                    c.coordinates ? 60.0 : kNoCoordinate);
    EXPECT_EQ(m_store->isLastKnownPositionValid(p), c.valid);
    EXPECT_TRUE(traced(std::string("PositionData::isLastKnownPositionValid() ") + c.why))
        << trace();
  }

  // A stamp of 0 is invalid even with coordinates, and the valid time is traced first.
  configure("lps/lastknownposition_expire_timer", "60");
  clearTrace();
  EXPECT_FALSE(m_store->isLastKnownPositionValid(position(kWlan, 0)));
  EXPECT_TRUE(
      traced("PositionData::isLastKnownPositionValid() Last known position valid time: 60"));
  EXPECT_TRUE(traced("PositionData::isLastKnownPositionValid() Last known position is invalid"));
}

TEST_F(PositionDataTest, LkpSettingAddsEveryReadablePiece) {
  const std::string wlanPos = text(position(kWlan, 100));
  const std::string cellPos = text(position(kCell, 200));
  struct Case {
    const char* name;
    std::string value;
    bool result;
    std::size_t stored;
  };
  // The value is a run of pos pieces. Each readable one is added, unreadable pieces and trailing
  // text are skipped, and the result is true only if at least one was added.
  const Case cases[] = {
      {"empty", "", false, 0},
      {"no end tag", "<pos lat=\"60\" lon=\"24\" tech=\"1\" ts=\"1\">", false, 0},
      {"one", wlanPos, true, 1},
      {"two", wlanPos + cellPos, true, 2},
      {"unreadable piece skipped", "<pos bogus=\"1\"></pos>" + cellPos + "trailing", true, 1},
      {"only unreadable", "<pos bogus=\"1\"></pos>junk</pos>", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_store = makeStore();
    EXPECT_EQ(m_store->setConfigurationValue("lps/lkp", c.value), c.result);
    EXPECT_EQ(texts(*m_store).size(), c.stored);
  }
  // The trace is not cleared between cases, so these lines may come from any of them.
  EXPECT_TRUE(traced("PositionData::setConfigurationValue() Extracted position: " + cellPos));
  EXPECT_TRUE(traced("PositionData::setConfigurationValue() Adding last known position failed"));
  EXPECT_TRUE(traced("PositionData::setConfigurationValue() Adding last known position succeeded"));
}

TEST_F(PositionDataTest, SavedPositionsReadBackIdentical) {
  // This position sets every field, including a sub-second stamp and a negative latitude, so the
  // save must carry all of them.
  KivoPosition full = position(0x3E, 1765550123);
  full.setAltitude(12.5);
  full.setAltitudeAccuracy(10);
  full.setHorizontalAccuracy(0.1);
  full.setDatumId(3);
  full.setType(1);
  full.setVersion(2);
  full.setTimestampMicroseconds(250001);
  full.setLatitude(-33.868820000000001);
  full.setLongitude(151.20929);
  m_store->setLastKnownPosition(full);
  m_store->setLastKnownPosition(position(0x01, 1765550000, 60.1699, 24.9384));
  m_store->setLastKnownPosition(position(0x03, 1, -90, 180));

  ASSERT_TRUE(m_store->saveLastKnownPositionsFromFile());
  const std::string saved = kivotest::slurp(PositionData::lastKnownPositionsFile());
  // The encrypted file is one line.
  EXPECT_EQ(saved.find('\n'), std::string::npos);
  // Nothing left beside it, however it was written.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.file("usr/share/kivo")),
                          std::filesystem::directory_iterator()),
            1);

  std::string plaintext;
  // The plaintext is the stored positions' texts joined in the order lastKnownPositions returns
  // them.
  ASSERT_TRUE(Cipher::decryptString(saved, plaintext, Cipher::fileKey()));
  const std::vector<std::string> before = texts(*m_store);
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(plaintext, before[0] + before[1] + before[2]);

  // A new store reads the file when it is constructed.
  auto reread = makeStore();
  EXPECT_EQ(texts(*reread), before);
  EXPECT_TRUE(traced("PositionData::readLastKnownPositionsFromFile() LKPs: " + plaintext));

  // A second save puts a new file in place of the old one rather than
  // rewriting it, so a reader of the old file sees it whole.
  std::ifstream oldFile(PositionData::lastKnownPositionsFile(), std::ios::binary);
  reread->setLastKnownPosition(position(0x40, 5));
  ASSERT_TRUE(reread->saveLastKnownPositionsFromFile());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(oldFile), {}), saved);
  // The reread set of three plus the new 0x40 position gives four.
  EXPECT_EQ(texts(*makeStore()).size(), 4u);
}

TEST_F(PositionDataTest, UnusableFileMeansNoPositions) {
  std::string foreignKeyHex;
  // Encrypted with a key other than the file key, so decryption yields nothing usable.
  ASSERT_TRUE(Cipher::encryptString(text(position(kWlan, 100)), foreignKeyHex,
                                    "another key of at least 24 characters"));
  std::string partlyBroken;
  // The lat 91 piece is refused while the one after it is still added.
  ASSERT_TRUE(Cipher::encryptString("<pos lat=\"91\" lon=\"0\"></pos>" + text(position(kWlan, 100)),
                                    partlyBroken, Cipher::fileKey()));
  struct Case {
    const char* name;
    const char* content;  // null: no file
    std::size_t stored;
    const char* why;
  };
  const Case cases[] = {
      {"missing", nullptr, 0, "LKP's not available"},
      {"empty", "", 0, "LKP's not available"},
      {"not hex", "this is no ciphertext at all, not even of the right length.", 0, nullptr},
      {"another key", foreignKeyHex.c_str(), 0, nullptr},
      {"one bad piece", partlyBroken.c_str(), 1, "Adding last known position failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no file, or from exactly the given content.
    std::filesystem::remove(PositionData::lastKnownPositionsFile());
    if (c.content) kivotest::spit(PositionData::lastKnownPositionsFile(), c.content);
    clearTrace();
    std::unique_ptr<PositionData> store;
    // A missing or unusable file must not make construction throw.
    ASSERT_NO_THROW(store = makeStore());
    EXPECT_EQ(texts(*store).size(), c.stored);
    if (c.why) {
      EXPECT_TRUE(traced(std::string("PositionData::readLastKnownPositionsFromFile() ") + c.why))
          << trace();
    }
  }
}

TEST_F(PositionDataTest, SaveThatCannotWriteReportsFailure) {
  m_store->setLastKnownPosition(position(kWlan, 100));
  // The directory of the file is taken by a plain file.
  kivotest::spit(m_dir.file("usr/share/kivo"), "in the way");
  EXPECT_FALSE(m_store->saveLastKnownPositionsFromFile());
  // The failed save leaves the blocking file as it was.
  EXPECT_EQ(kivotest::slurp(m_dir.file("usr/share/kivo")), "in the way");
}

// The process-wide store, in a process of its own so that no other test
// sees it created: what the daemon does at start and at orderly shutdown.
TEST(PositionDataInstanceTest, CreatedOnceLoadsTheFileAndSavesAtShutdown) {
  // The threadsafe style starts the child afresh, so it begins with no instance created.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto scenario = []() -> const char* {
    if (PositionData::instanceIfCreated() != nullptr) return "created before first use";
    {
      // A separate store writes the seed file and is destroyed before the instance exists.
      PositionData earlierRun;
      earlierRun.setLastKnownPosition(position(kWlan, 100));
      if (!earlierRun.saveLastKnownPositionsFromFile()) return "seed file not written";
    }
    PositionData& store = PositionData::instance();
    if (&PositionData::instance() != &store) return "a second instance";
    if (PositionData::instanceIfCreated() != &store) return "instanceIfCreated differs";
    KivoPosition found;
    if (!store.lastKnownPosition(kWlan, found)) return "saved position not loaded";

    // The cell position is added after loading, so the save must hold both.
    store.setLastKnownPosition(position(kCell, 200));
    // The shutdown call.
    if (PositionData* created = PositionData::instanceIfCreated()) {
      if (!created->saveLastKnownPositionsFromFile()) return "save failed";
    }
    std::vector<KivoPosition> reread;
    // A fresh store rereads the file: the seed and the cell position.
    PositionData().lastKnownPositions(reread);
    if (reread.size() != 2) return "saved set not read back";
    return nullptr;
  };
  // The scratch directory and root variable end in an inner scope before std::exit; a failure
  // reason goes to stderr and gives exit code 1.
  EXPECT_EXIT(
      {
        const char* failure = nullptr;
        {
          kivotest::ScratchDir dir;
          kivotest::ScopedEnv root("KIVOD_ROOT", dir.path().c_str());
          failure = scenario();
        }
        if (failure) std::fprintf(stderr, "%s\n", failure);
        std::exit(failure ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
