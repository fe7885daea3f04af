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
  void SetUp() override { Log::sLogFileName = dir.file("trace.log"); }
  void TearDown() override { Log::sLogFileName = "/dev/null"; }
  ScratchDir dir;
};

TEST_F(LogTest, OffWritesNothingAndCreatesNoFile) {
  Log::sLogFileName = "/dev/null";
  Log().get(1) << "dropped";
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(LogTest, LevelsUpToTheThresholdAreWritten) {
  for (int level = 1; level <= 7; ++level) Log().get(level) << "level " << level;
  const std::string log = slurp(Log::sLogFileName);
  for (int level = 1; level <= 6; ++level) {
    EXPECT_NE(log.find("level " + std::to_string(level) + "\n"), std::string::npos) << level;
  }
  EXPECT_EQ(log.find("level 7"), std::string::npos);
}

TEST_F(LogTest, LineFormatAndThreadMark) {
  Log().get(5) << "MainLoop::run() <-";
  std::thread([] { Log().get(5) << "from a worker"; }).join();
  const std::string log = slurp(Log::sLogFileName);
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
  EXPECT_TRUE(std::regex_search(log, std::regex("^" + stamp + " MainLoop::run\\(\\) <-\n"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(stamp + " \\[T=0x[0-9a-f]+\\] from a worker\n")))
      << log;
}

TEST_F(LogTest, UnopenableFileLosesTheMessageQuietly) {
  for (const char* path : {"", "/nonexistent-dir/trace.log"}) {
    Log::sLogFileName = path;
    Log().get(1) << "lost";
  }
  SUCCEED();
}

TEST_F(LogTest, TraceScopeWritesEntryAndExit) {
  { TraceScope trace("Foo::bar()"); }
  const std::string log = slurp(Log::sLogFileName);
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
  PonvexException copy(e);
  EXPECT_EQ(copy.whatStr(), "Exception (major.minor) 45.2: second");
}

TEST(UtilsTest, WholeArgumentMatching) {
  const std::vector<std::string> args{"kivod", "-t", "a", "--tracefile", "b", "-t"};
  EXPECT_EQ(Utils::cmdArgIndex(args, "-t"), 1);
  EXPECT_EQ(Utils::cmdArgIndex(args, "--help"), -1);
  EXPECT_TRUE(Utils::checkCmdArgs(args, "--tracefile"));
  EXPECT_FALSE(Utils::checkCmdArgs(args, "--trace"));
  EXPECT_FALSE(Utils::checkCmdArgs({}, "-t"));
}

}  // namespace
