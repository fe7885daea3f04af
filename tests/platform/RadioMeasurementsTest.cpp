#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BusRadios.h"
#include "KivoData.h"
#include "RadioMeasurements.h"
#include "TestUtil.h"

// LeakSanitizer's switch, present only in builds that have it.
extern "C" void __lsan_disable() __attribute__((weak));

namespace {

using namespace std::chrono_literals;

// Generous: only a broken library comes near it.
constexpr auto kDeadline = 10s;

const char* const kHeard =
    "<measurements>\n"
    "  <wlan mac=\"00:1c:f0:5f:d8:99\" powRx=\"-61\" ts=\"1765550000\"/>\n"
    "  <utra-tddCMR mcc=\"460\" mnc=\"0\" lac=\"12\" ucid=\"4711\"/>\n"
    "  <wCell mcc=\"244\" mnc=\"5\" lac=\"1234\" ucid=\"833615\">\n"
    "    <nmr ucid=\"833616\" psc=\"86\" uarfcn=\"10613\"/>\n"
    "  </wCell>\n"
    "  <wlan mac=\"02:00:00:1c:f0:5f:d8:9a\" powRx=\"-80\"/>\n"
    "  <gCell mcc=\"262\" mnc=\"2\" lac=\"1234\" cid=\"5678\"/>\n"
    "</measurements>";

// Collects the deliveries of scans, whatever thread they arrive on.
class ScanSink {
 public:
  static void callback(void* context, KivoMeasurements results) {
    auto* sink = static_cast<ScanSink*>(context);
    // Notified under the lock: a waiter that sees the result may destroy
    // the sink at once.
    std::lock_guard lock(sink->m_mutex);
    sink->m_results.push_back(std::move(results));
    sink->m_threads.push_back(std::this_thread::get_id());
    sink->m_arrived.notify_all();
  }

  // Waits until n deliveries have arrived or the deadline has passed.
  bool waitFor(std::size_t n, std::chrono::milliseconds deadline = kDeadline) {
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(lock, deadline, [&] { return m_results.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(m_mutex);
    return m_results.size();
  }
  KivoMeasurements results(std::size_t i) {
    std::lock_guard lock(m_mutex);
    return m_results.at(i);
  }
  std::thread::id thread(std::size_t i) {
    std::lock_guard lock(m_mutex);
    return m_threads.at(i);
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_arrived;
  std::vector<KivoMeasurements> m_results;
  std::vector<std::thread::id> m_threads;
};

std::string macOf(const KivoMeasurements& list, std::size_t i) {
  return static_cast<const KivoElementWLAN*>(list.element(i))->mac().toString();
}

class RadioMeasurementsTest : public testing::Test {
 protected:
  // A delivery left pending would reach a sink that no longer exists.
  void TearDown() override { RadioMeasurements::wlanCxmScanCancel(); }

  void hear(const std::string& text) { kivotest::spit(m_replayFile, text); }

  kivotest::ScratchDir m_dir;
  std::string m_replayFile = m_dir.file("heard.xml");
  kivotest::ScopedEnv m_replay{"KIVO_RADIO_REPLAY", m_replayFile.c_str()};
  kivotest::ScopedEnv m_delay{"KIVO_RADIO_SCAN_DELAY_MS", "10"};
  kivotest::ScopedEnv m_trace{"KIVORADIOMEASUREMENTS_TRACEFILE", nullptr};
};

TEST_F(RadioMeasurementsTest, CellsComeFromTheFileWithTheServingCellFirst) {
  hear(kHeard);
  EXPECT_NE(RadioMeasurements::mobileMeasurementsValid(0), 0);

  KivoMeasurements cells;
  cells.append(new KivoElementWLAN);  // replaced, not appended to
  ASSERT_NE(RadioMeasurements::getMobileMeasurements(cells, 0x3E), 0);
  ASSERT_EQ(cells.count(), 3u);
  ASSERT_EQ(cells.element(0)->elementId(), KIVO_ELEMENT_WCDMA);
  const auto& serving = static_cast<const KivoElementWCDMA&>(*cells.element(0));
  EXPECT_EQ(serving.ucId(), 833615u);
  EXPECT_EQ(serving.neighbourCellCount(), 1u);
  EXPECT_EQ(cells.element(1)->elementId(), KIVO_ELEMENT_TDSCDMA);
  EXPECT_EQ(cells.element(2)->elementId(), KIVO_ELEMENT_GSM);
}

TEST_F(RadioMeasurementsTest, FileIsReadAfreshOnEveryCall) {
  hear(kHeard);
  ASSERT_NE(RadioMeasurements::mobileMeasurementsValid(0), 0);

  // No GSM or WCDMA cell: nothing to serve, and the list stays as it was.
  hear("<measurements><utra-tddCMR mcc=\"460\"/><wlan/></measurements>");
  EXPECT_EQ(RadioMeasurements::mobileMeasurementsValid(0), 0);
  KivoMeasurements cells;
  cells.append(new KivoElementWLAN);
  EXPECT_EQ(RadioMeasurements::getMobileMeasurements(cells, 0x3E), 0);
  EXPECT_EQ(cells.count(), 1u);

  hear("<measurements><gCell mcc=\"262\" cid=\"1\"/></measurements>");
  ASSERT_NE(RadioMeasurements::getMobileMeasurements(cells, 0x02), 0);
  ASSERT_EQ(cells.count(), 1u);
  EXPECT_EQ(static_cast<const KivoElementGSM*>(cells.element(0))->cellId(), 1);
}

TEST_F(RadioMeasurementsTest, ScanDeliversTheAccessPointsOnTheLibrarysThread) {
  hear(kHeard);
  ScanSink sink;
  RadioMeasurements::wlanCxmScan(&ScanSink::callback, &sink);
  ASSERT_TRUE(sink.waitFor(1));
  EXPECT_NE(sink.thread(0), std::this_thread::get_id());
  KivoMeasurements results = sink.results(0);
  ASSERT_EQ(results.count(), 2u);
  EXPECT_EQ(results.element(0)->elementId(), KIVO_ELEMENT_WLAN);
  EXPECT_EQ(macOf(results, 0), "00:1c:f0:5f:d8:99");
  EXPECT_EQ(macOf(results, 1), "02:00:00:1c:f0:5f:d8:9a");

  // A scan that hears nothing still ends, with an empty list.
  hear("<measurements><gCell/></measurements>");
  RadioMeasurements::wlanCxmScan(&ScanSink::callback, &sink);
  ASSERT_TRUE(sink.waitFor(2));
  EXPECT_EQ(sink.results(1).count(), 0u);
}

TEST_F(RadioMeasurementsTest, CancelledScanIsNotDelivered) {
  hear(kHeard);
  kivotest::ScopedEnv delay("KIVO_RADIO_SCAN_DELAY_MS", "50");
  ScanSink cancelled;
  RadioMeasurements::wlanCxmScan(&ScanSink::callback, &cancelled);
  RadioMeasurements::wlanCxmScanCancel();
  // Well past its due time, nothing may have come.
  EXPECT_FALSE(cancelled.waitFor(1, 500ms));

  // The worker still serves the next scan.
  ScanSink next;
  RadioMeasurements::wlanCxmScan(&ScanSink::callback, &next);
  EXPECT_TRUE(next.waitFor(1));
  EXPECT_EQ(cancelled.count(), 0u);
}

// A callback that cancels and starts scans itself, as a daemon reacting to
// results might; neither may deadlock against the delivering thread.
struct Restarter {
  ScanSink sink;
  bool restarted = false;

  static void callback(void* context, KivoMeasurements results) {
    auto* self = static_cast<Restarter*>(context);
    RadioMeasurements::wlanCxmScanCancel();
    if (!self->restarted) {
      self->restarted = true;
      RadioMeasurements::wlanCxmScan(&Restarter::callback, self);
    }
    ScanSink::callback(&self->sink, std::move(results));
  }
};

TEST_F(RadioMeasurementsTest, CallbackMayCancelAndRestartScans) {
  hear(kHeard);
  Restarter restarter;
  RadioMeasurements::wlanCxmScan(&Restarter::callback, &restarter);
  EXPECT_TRUE(restarter.sink.waitFor(2));
}

TEST_F(RadioMeasurementsTest, ScanOfAMissingOrBrokenFileThrows) {
  ScanSink sink;
  EXPECT_THROW(RadioMeasurements::wlanCxmScan(&ScanSink::callback, &sink), RadioMeasurementsError);
  EXPECT_EQ(RadioMeasurements::mobileMeasurementsValid(0), 0);

  hear("<measurements><wlan>");
  EXPECT_THROW(RadioMeasurements::wlanCxmScan(&ScanSink::callback, &sink), RadioMeasurementsError);
  EXPECT_EQ(RadioMeasurements::mobileMeasurementsValid(0), 0);
}

TEST_F(RadioMeasurementsTest, WithoutBackendThereIsNothingToHear) {
  kivotest::ScopedEnv noReplay("KIVO_RADIO_REPLAY", nullptr);
  // No system bus at all: no radio service to ask.
  kivotest::ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kivo-test-bus");
  ASSERT_TRUE(kivoradio::BusRadios::instance().waitUntilKnown(10000));
  EXPECT_EQ(RadioMeasurements::mobileMeasurementsValid(0), 0);
  KivoMeasurements cells;
  EXPECT_EQ(RadioMeasurements::getMobileMeasurements(cells, 0x3E), 0);
  EXPECT_EQ(cells.count(), 0u);

  ScanSink sink;
  try {
    RadioMeasurements::wlanCxmScan(&ScanSink::callback, &sink);
    ADD_FAILURE() << "scan started without a backend";
  } catch (const RadioMeasurementsError& error) {
    EXPECT_STREQ(error.what(), "no WLAN scan backend");
  }
}

TEST_F(RadioMeasurementsTest, TracesGoOnlyToTheNamedFile) {
  hear(kHeard);
  std::string traceFile = m_dir.file("radio.trace");
  kivotest::ScopedEnv trace("KIVORADIOMEASUREMENTS_TRACEFILE", traceFile.c_str());
  ScanSink sink;
  RadioMeasurements::wlanCxmScan(&ScanSink::callback, &sink);
  RadioMeasurements::wlanCxmScanCancel();
  std::string traced = kivotest::slurp(traceFile);
  EXPECT_NE(traced.find("RadioMeasurements::wlanCxmScan() 2 access points"), std::string::npos)
      << traced;
  EXPECT_NE(traced.find("RadioMeasurements::wlanCxmScanCancel()"), std::string::npos) << traced;
}

TEST_F(RadioMeasurementsTest, ExitWithAScanPendingDoesNotHang) {
  hear(kHeard);
  // A fresh process, so that the worker thread is really there to stop.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("KIVO_RADIO_SCAN_DELAY_MS", "600000", 1);
        ScanSink sink;
        RadioMeasurements::wlanCxmScan(&ScanSink::callback, &sink);
        std::exit(3);
      },
      testing::ExitedWithCode(3), "");
}

// A process forked after a scan (kivod --daemon forks after start-up) gets
// a worker of its own: its scans are delivered and it exits without hanging.
TEST_F(RadioMeasurementsTest, AForkedChildScansAndExits) {
  hear(kHeard);
  ScanSink parent;
  RadioMeasurements::wlanCxmScan(&ScanSink::callback, &parent);
  ASSERT_TRUE(parent.waitFor(1));
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        ScanSink child;
        RadioMeasurements::wlanCxmScan(&ScanSink::callback, &child);
        const bool first = child.waitFor(1);
        RadioMeasurements::wlanCxmScan(&ScanSink::callback, &child);
        const int code = first && child.waitFor(2) ? 4 : 5;
        // The parent's radio thread did not come along: what GLib keeps in
        // that thread's local storage is out of reach here, and the leak
        // checker's exit check would count it as leaked. Builds with the
        // checker end the child without it; the others test the exit too.
        if (__lsan_disable != nullptr) _exit(code);
        std::exit(code);
      },
      testing::ExitedWithCode(4), "");
}

}  // namespace
