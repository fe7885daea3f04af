/*
 * Tests the trace log and two small helpers. Log tests cover which levels reach the file, the line
 * format, and how lines from other threads are marked. They also check that only an unopenable
 * file's lines are lost and that lines stay whole while another thread switches files. The
 * remaining tests check TraceScope entry and exit lines, PonvexException codes and what() text,
 * and Utils command-line matching. Each log test points the trace at a scratch file and sets it
 * back to /dev/null afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "TestUtil.h"
#include "core/Log.h"
#include "core/PonvexException.h"
#include "core/Utils.h"

namespace {

using kivotest::ScratchDir;
using kivotest::slurp;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { Log::setFileName(dir.file("trace.log")); }
  // "/dev/null" turns tracing off: the first test shows that nothing is written and no file is
  // created.
  void TearDown() override { Log::setFileName("/dev/null"); }
  ScratchDir dir;
};

TEST_F(LogTest, OffWritesNothingAndCreatesNoFile) {
  Log::setFileName("/dev/null");
  Log().get(1) << "dropped";
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(LogTest, LevelsUpToTheThresholdAreWritten) {
  // Only levels 1 to 6 reach the file under this setup; level 7 is dropped.
  for (int level = 1; level <= 7; ++level) Log().get(level) << "level " << level;
  const std::string log = slurp(Log::fileName());
  for (int level = 1; level <= 6; ++level) {
    EXPECT_NE(log.find("level " + std::to_string(level) + "\n"), std::string::npos) << level;
  }
  EXPECT_EQ(log.find("level 7"), std::string::npos);
}

TEST_F(LogTest, LineFormatAndThreadMark) {
  Log().get(5) << "MainLoop::run() <-";
  std::thread([] { Log().get(5) << "from a worker"; }).join();
  const std::string log = slurp(Log::fileName());
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
  // With std::regex, "^" matches only the start of the text, so the main thread's line must be the
  // first one and carries no thread mark.
  EXPECT_TRUE(std::regex_search(log, std::regex("^" + stamp + " MainLoop::run\\(\\) <-\n"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(stamp + " \\[T=0x[0-9a-f]+\\] from a worker\n")))
      << log;
}

// A file that cannot be opened loses its lines, and only those: once the
// trace is switched to a usable file, lines reach it again.
TEST_F(LogTest, UnopenableFileLosesOnlyItsOwnLines) {
  const std::string good = Log::fileName();
  // An empty name and a path in a missing directory both fail to open, and the directory is never
  // created.
  for (const char* path : {"", "/nonexistent-dir/trace.log"}) {
    Log::setFileName(path);
    Log().get(1) << "lost";
  }
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-dir"));
  Log::setFileName(good);
  Log().get(1) << "kept";
  const std::string log = slurp(good);
  EXPECT_EQ(log.find("lost"), std::string::npos) << log;
  EXPECT_NE(log.find("kept\n"), std::string::npos) << log;
}

// The radio library's thread logs while the main loop switches the file:
// every line lands whole in one of the two files.
TEST_F(LogTest, SwitchingTheFileWhileAnotherThreadLogs) {
  const std::string first = Log::fileName();
  const std::string second = dir.file("second.log");
  constexpr int kLines = 2000;
  std::thread worker([] {
    for (int i = 0; i < kLines; ++i) Log().get(5) << "line " << i << " end";
  });
  // The 50 switches alternate between the two files and end on first (i = 49 is odd).
  for (int i = 0; i < 50; ++i) Log::setFileName(i % 2 == 0 ? second : first);
  worker.join();
  const std::string both = slurp(first) + slurp(second);
  int lines = 0;
  // Counting " end\n" across both files must give exactly 2000, so no line is lost, split between
  // files or written twice.
  for (std::size_t at = both.find(" end\n"); at != std::string::npos;
       at = both.find(" end\n", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, kLines);
}

TEST_F(LogTest, TraceScopeWritesEntryAndExit) {
  { TraceScope trace("Foo::bar()"); }
  const std::string log = slurp(Log::fileName());
  const auto entry = log.find("Foo::bar() <-\n");
  ASSERT_NE(entry, std::string::npos);
  EXPECT_NE(log.find("Foo::bar() ->\n", entry), std::string::npos);
}

TEST(PonvexExceptionTest, ConstructorsAndWhatText) {
  struct Case {
    PonvexException e;
    int code;
    std::string what;
  };
  // A message alone gives code 57, a code alone uses "PonvexException" as the message, and the
  // third argument becomes the minor code after the dot.
  const Case cases[] = {
      {PonvexException(47, "error: DbusConnection not available"), 47,
       "Exception (major.minor) 47.0: error: DbusConnection not available"},
      {PonvexException("plain"), 57, "Exception (major.minor) 57.0: plain"},
      {PonvexException(41), 41, "Exception (major.minor) 41.0: PonvexException"},
      {PonvexException(51, "bad", 3), 51, "Exception (major.minor) 51.3: bad"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.getErrorCode(), c.code);
    EXPECT_EQ(std::string(c.e.what()), c.what);
    EXPECT_EQ(c.e.whatStr(), c.what);
  }
  PonvexException e(45, "first");
  e.setMinorCode(2);
  e.setMessage("second");
  // The copy keeps the minor code and message that were set after construction.
  PonvexException copy(e);
  EXPECT_EQ(copy.whatStr(), "Exception (major.minor) 45.2: second");
}

TEST(UtilsTest, WholeArgumentMatching) {
  const std::vector<std::string> args{"kivod", "-t", "a", "--tracefile", "b", "-t"};
  // Returns the first exact match, so 1 rather than 5, and -1 when the argument is absent.
  EXPECT_EQ(Utils::cmdArgIndex(args, "-t"), 1);
  EXPECT_EQ(Utils::cmdArgIndex(args, "--help"), -1);
  EXPECT_TRUE(Utils::checkCmdArgs(args, "--tracefile"));
  // Matching is on whole arguments: "--trace" does not match "--tracefile", and an empty list
  // matches nothing.
  EXPECT_FALSE(Utils::checkCmdArgs(args, "--trace"));
  EXPECT_FALSE(Utils::checkCmdArgs({}, "-t"));
}

}  // namespace
