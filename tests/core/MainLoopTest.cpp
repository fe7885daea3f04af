#include <glib.h>
#include <gtest/gtest.h>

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

}  // namespace
