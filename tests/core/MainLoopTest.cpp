#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "TestUtil.h"
#include "core/Log.h"
#include "core/MainLoop.h"
#include "slp/PositioningResponse.h"

namespace {

std::size_t count(const std::string& text, const std::string& line) {
  std::size_t found = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++found;
  return found;
}

// Arming either hand-over timer again replaces the pending one: of two
// arms, exactly one callback runs. No components are started, so the runs
// find nothing to do.
TEST(MainLoopTimersTest, ReArmingReplacesThePendingTimer) {
  kivotest::ScratchDir dir;
  Log::setFileName(dir.file("trace.log"));
  MainLoop& loop = MainLoop::getRefPriv();

  loop.setPendingProcessQueueEvent(&loop, 0);
  loop.setPendingProcessQueueEvent(&loop, 300);
  PositioningResponse response;
  response.setErrorCode(55);
  loop.setPositioningResponseTimer(&loop, response);
  loop.setPositioningResponseTimer(&loop, response);

  // Long enough for a timer that was not removed to fire as well.
  bool waited = false;
  g_timeout_add(
      600,
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &waited);
  kivotest::runUntil([&] { return waited; });

  const std::string trace = kivotest::slurp(dir.file("trace.log"));
  Log::setFileName("/dev/null");
  EXPECT_EQ(count(trace, "CALLBACK pendingProcessQueueCallBack() <-"), 1u) << trace;
  EXPECT_EQ(count(trace, "CALLBACK dccPositioningCallBack() <-"), 1u) << trace;
  EXPECT_EQ(count(trace, "Timer exists, removing timer source"), 1u) << trace;
  EXPECT_EQ(count(trace, "Removing existing timer source"), 1u) << trace;
}

TEST(RdModeTest, FlagFileMustStartWithEnabled) {
  kivotest::ScratchDir root;
  kivotest::ScopedEnv env("KIVOD_ROOT", root.path().c_str());
  EXPECT_FALSE(MainLoop::isRdModeEnabled());
  const std::vector<std::pair<std::string, bool>> cases = {
      {"enabled", true}, {"enabled\n", true}, {"enabledXYZ", true},
      {"enable", false}, {"disabled", false}, {"", false},
  };
  for (const auto& [content, expected] : cases) {
    kivotest::spit(root.file("etc/kivo/rd-mode"), content);
    EXPECT_EQ(MainLoop::isRdModeEnabled(), expected) << content;
  }
}

// The trace-file rotation as the daemon runs it, under a root of its own.
// The libraries' trace variables are restored afterwards.
class TraceRotationStartTest : public ::testing::Test {
 protected:
  void TearDown() override { Log::setFileName("/dev/null"); }

  static std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "(unset)";
  }
  void expectLibraryTraceFiles(const std::string& path) {
    for (const char* name : kVariables) EXPECT_EQ(env(name), path) << name;
  }

  static constexpr const char* kVariables[] = {"SLPGWAPI_TRACEFILE", "KIVOAPI_TRACEFILE",
                                               "KIVORADIOMEASUREMENTS_TRACEFILE"};
  kivotest::ScopedEnv slpgw{kVariables[0], nullptr};
  kivotest::ScopedEnv data{kVariables[1], nullptr};
  kivotest::ScopedEnv radio{kVariables[2], nullptr};
  kivotest::ScratchDir root;
  kivotest::ScopedEnv rootEnv{"KIVOD_ROOT", root.path().c_str()};
  const std::string logDir = root.path() + "/home/user/MyDocs/location_logs/";
};

TEST_F(TraceRotationStartTest, OutsideRdModeNothingChanges) {
  kivotest::spit(logDir + "kivo_tracefile", "abc0001\n");
  const std::string before = root.file("before.log");
  Log::setFileName(before);
  setenv("SLPGWAPI_TRACEFILE", "before", 1);

  MainLoop::startLTTLogging();
  EXPECT_EQ(Log::fileName(), before);
  EXPECT_EQ(env("SLPGWAPI_TRACEFILE"), "before");
  EXPECT_EQ(env("KIVOAPI_TRACEFILE"), "(unset)");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(logDir)) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"kivo_tracefile"});
}

// Each start moves the trace, the daemon's and the libraries', to the next
// file of the series; without the seed, trace logging goes off.
TEST_F(TraceRotationStartTest, RdModeStartsTheNextFileOrStopsWithoutSeed) {
  kivotest::spit(root.file("/etc/kivo/rd-mode"), "enabled");
  kivotest::spit(logDir + "kivo_tracefile", "abc0001\n");
  kivotest::spit(logDir + "kivo_abc0007.log", "");
  for (const char* next : {"kivo_abc0008.log", "kivo_abc0009.log"}) {
    MainLoop::startLTTLogging();
    const std::string path = logDir + next;
    EXPECT_EQ(Log::fileName(), path);
    expectLibraryTraceFiles(path);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(count(kivotest::slurp(path),
                    " MainLoop::startLTTLogging() Logging started to file: " + path + "\n"),
              1u);
  }

  std::filesystem::remove(logDir + "kivo_tracefile");
  MainLoop::startLTTLogging();
  EXPECT_EQ(Log::fileName(), "/dev/null");
  expectLibraryTraceFiles("/dev/null");
}

// Wildcards in the seed keep its own first file out of the listing, so the
// first name is taken again whatever sits there now; a link planted there
// is not followed and trace logging goes off.
TEST_F(TraceRotationStartTest, LinkInPlaceOfTheNewFileIsNotFollowed) {
  kivotest::spit(root.file("/etc/kivo/rd-mode"), "enabled");
  kivotest::spit(logDir + "kivo_tracefile", "a[b]0001\n");
  const std::string target = root.file("target");
  kivotest::spit(target, "precious\n");
  std::filesystem::create_symlink(target, logDir + "kivo_a[b]0001.log");
  Log::setFileName(root.file("before.log"));

  MainLoop::startLTTLogging();
  EXPECT_EQ(kivotest::slurp(target), "precious\n");
  EXPECT_EQ(Log::fileName(), "/dev/null");
  expectLibraryTraceFiles("/dev/null");
  EXPECT_NE(kivotest::slurp(root.file("before.log"))
                .find("MainLoop::startLTTLogging() ERROR: can't create " + logDir +
                      "kivo_a[b]0001.log: "),
            std::string::npos);
}

}  // namespace
