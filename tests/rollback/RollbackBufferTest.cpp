/*
 * Tests for RollbackBuffer saving and loading its cache file. The fixture points KIVOD_ROOT at a
 * scratch directory, so cacheFile() lands there. It also sets rollback/max_age_for_mac_entry for
 * the length of each test and puts back 604800 afterwards. The tests cover when the file is
 * written and left alone, how idle unloads the cache and a lookup reloads it, clearing, a failed
 * save, an unreadable file being moved to ".bad", and a single rejected position in an otherwise
 * good file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "KivoData.h"
#include "TestUtil.h"
#include "config/ConfHandler.h"
#include "rollback/RollbackBuffer.h"

namespace {

using kivotest::ScopedEnv;
using kivotest::ScratchDir;
using kivotest::slurp;
using kivotest::spit;

// Builds count WLAN access points with MACs padded to two digits, e.g. scanOf(1, 10) gives ...:01
// through ...:10. Disjoint ranges such as 1–10 and 11–20 therefore make separate scans.
KivoMeasurements scanOf(int first, int count) {
  std::string text = "<measurements>";
  for (int i = first; i < first + count; ++i) {
    text += "<wlan mac=\"02:00:00:00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
            "\" powRx=\"-60\"/>";
  }
  KivoMeasurements list;
  EXPECT_EQ(list.internalize(text + "</measurements>"), 0);
  return list;
}

KivoPosition wlanPosition(std::uint32_t seconds) {
  KivoPosition position;
  position.setLatitude(60.17);
  position.setLongitude(24.94);
  position.setHorizontalAccuracy(30);
  position.setTechnologyMask(1);
  position.setTimestamp(seconds);
  return position;
}

class RollbackBufferTest : public ::testing::Test {
 protected:
  RollbackBufferTest() { conf.addKey("rollback/max_age_for_mac_entry", "2147483647"); }
  ~RollbackBufferTest() override { conf.addKey("rollback/max_age_for_mac_entry", "604800"); }

  // Members are constructed in declaration order, so the scratch directory exists before its path
  // is put into KIVOD_ROOT.
  static std::string file() { return RollbackBuffer::cacheFile(); }

  ScratchDir root;
  ScopedEnv rootEnv{"KIVOD_ROOT", root.path().c_str()};
  ConfHandler conf;
};

TEST_F(RollbackBufferTest, SavedOnlyWhenChangedAndReloadedAfterIdle) {
  {
    RollbackBuffer cache;
    // Nothing learnt: no file is written.
    EXPECT_TRUE(cache.writeMBToDisk());
    EXPECT_FALSE(std::filesystem::exists(file()));
    cache.insertPositioningResult(scanOf(1, 10), wlanPosition(1700000000));
    // The learnt entry is written, and the cache is dropped from memory.
    cache.idle();
    EXPECT_FALSE(cache.loaded());
    ASSERT_TRUE(std::filesystem::exists(file()));
    EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Unloaded, the next lookup reads the file again.
    auto position = cache.getPosition(scanOf(1, 10), true);
    ASSERT_TRUE(position);
    EXPECT_TRUE(cache.loaded());
    EXPECT_GT(position->timestamp(), 1700000000u) << "stamped with the time of the answer";

    // Unchanged since it was read: the file is left as it is.
    const auto earlier = std::filesystem::last_write_time(file()) - std::chrono::hours(1);
    std::filesystem::last_write_time(file(), earlier);
    cache.idle();
    EXPECT_EQ(std::filesystem::last_write_time(file()), earlier);
  }
  // A new instance after the first is destroyed must read the entry back from the file.
  RollbackBuffer restarted;
  EXPECT_TRUE(restarted.getPosition(scanOf(1, 10), true));
}

TEST_F(RollbackBufferTest, ClearingEmptiesTheFileAtOnce) {
  RollbackBuffer cache;
  cache.insertPositioningResult(scanOf(1, 10), wlanPosition(1700000000));
  cache.idle();
  const std::string full = slurp(file());
  // Also while unloaded: the cache is loaded, cleared and written.
  cache.setConfValue("lps/clear_rollback");
  const std::string cleared = slurp(file());
  EXPECT_NE(cleared, full);
  EXPECT_EQ(cleared.find("<position"), std::string::npos) << cleared;
  EXPECT_FALSE(cache.getPosition(scanOf(1, 10), true));
}

TEST_F(RollbackBufferTest, AFailedSaveKeepsTheCacheInMemory) {
  RollbackBuffer cache;
  cache.insertPositioningResult(scanOf(20, 10), wlanPosition(1700000100));
  // A directory where the new file would be renamed to: the write fails,
  // even for root, and leaves what stands there alone.
  std::filesystem::create_directories(file() + "/occupied");
  cache.idle();
  EXPECT_TRUE(cache.loaded()) << "a cache that could not be saved stays in memory";
  EXPECT_TRUE(cache.getPosition(scanOf(20, 10), true));
  EXPECT_TRUE(std::filesystem::exists(file() + "/occupied"));
  // Removes the directory so nothing is left standing at the cache path.
  std::filesystem::remove_all(file());
}

TEST_F(RollbackBufferTest, AFileThatIsNotXmlIsKeptAside) {
  const std::string brokenFiles[] = {
      "<MeasurementBuffer><position id=\"1\"",
      // Bytes its declared encoding cannot convert: kept aside without a word.
      "<?xml version=\"1.0\" encoding=\"EUC-JP\"?><MeasurementBuffer>\xa8/</MeasurementBuffer>",
  };
  for (const std::string& broken : brokenFiles) {
    SCOPED_TRACE(broken);
    // The parent directory may not exist yet, because nothing has saved the cache before.
    std::filesystem::create_directories(std::filesystem::path(file()).parent_path());
    spit(file(), broken);
    // Stderr is captured so the constructor can be shown to print nothing while moving the broken
    // file aside.
    testing::internal::CaptureStderr();
    RollbackBuffer cache;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(slurp(file() + ".bad"), broken);
    cache.insertPositioningResult(scanOf(1, 10), wlanPosition(1700000000));
    cache.idle();
    // A later save writes a new cache file and leaves the ".bad" copy untouched.
    EXPECT_EQ(slurp(file() + ".bad"), broken);
    EXPECT_NE(slurp(file()).find("<position"), std::string::npos);
  }
}

// A position the data library refuses is skipped: the ones around it are
// served, and kept by the next save.
TEST_F(RollbackBufferTest, ABadPositionInTheFileCostsOnlyItself) {
  {
    // The three entries, with latitudes 60.1, 61.1 and 62.1, are written when this instance is
    // destroyed, without any call to idle.
    RollbackBuffer cache;
    for (int i = 0; i < 3; ++i) {
      KivoPosition position = wlanPosition(1700000000 + i);
      position.setLatitude(60.1 + i);
      cache.insertPositioningResult(scanOf(1 + 10 * i, 10), position);
    }
  }
  std::string text = slurp(file());
  const auto second = text.find("lat=\"61.1\"");
  ASSERT_NE(second, std::string::npos) << text;
  // Latitude 95.1 is outside the valid range, so this one position is rejected when the file is
  // read.
  text.replace(second, std::string("lat=\"61.1\"").size(), "lat=\"95.1\"");
  spit(file(), text);

  {
    RollbackBuffer cache;
    EXPECT_TRUE(cache.getPosition(scanOf(1, 10), true));
    EXPECT_FALSE(cache.getPosition(scanOf(11, 10), true));
    EXPECT_TRUE(cache.getPosition(scanOf(21, 10), true));
    // A new entry marks the cache as changed, so destroying it saves the file again.
    cache.insertPositioningResult(scanOf(40, 10), wlanPosition(1700000100));
  }
  const std::string saved = slurp(file());
  for (const char* kept : {"lat=\"60.1\"", "lat=\"62.1\""}) {
    EXPECT_NE(saved.find(kept), std::string::npos) << kept << " in " << saved;
  }
}

}  // namespace
