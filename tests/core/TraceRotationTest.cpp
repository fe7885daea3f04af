#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "TestUtil.h"
#include "core/TraceRotation.h"

namespace {

namespace fs = std::filesystem;
using kivotest::ScratchDir;
using kivotest::slurp;
using kivotest::spit;
using Kind = TraceRotation::Pick::Kind;

struct NamingCase {
  std::string seedFile;            // the seed file's content
  std::vector<std::string> files;  // present in the log directory
  std::string expected;            // name of the next trace file
  std::string current = "";        // name of the trace in use, in the log directory
};

TEST(TraceRotationTest, NextFileOfTheSeries) {
  const std::vector<NamingCase> cases = {
      {"abc0001", {}, "kivo_abc0001.log"},
      {"abc0001", {"kivo_abc0001.log", "kivo_abc0007.log"}, "kivo_abc0008.log"},
      // The zero fill never shortens a longer number.
      {"abc0001", {"kivo_abc9999.log"}, "kivo_abc10000.log"},
      // An index too large to count is 0 and does not stop the others.
      {"abc0001", {"kivo_abc99999999999999999999.log", "kivo_abc0002.log"}, "kivo_abc0003.log"},
      {"abc0001", {"kivo_abc2147483648.log"}, "kivo_abc0001.log"},
      {"abc0001", {"kivo_abc2147483647.log"}, "kivo_abc2147483648.log"},
      // Not a number: 0. Another series: not listed.
      {"abc0001", {"kivo_abc0003.log", "kivo_abcxyz.log", "kivo_xyz0005.log"}, "kivo_abc0004.log"},
      // Four characters or fewer: no prefix, every kivo_ file is listed.
      {"0001", {"kivo_0003.log", "kivo_abc0009.log", "other0008.log"}, "kivo_0004.log"},
      {"abc0001\nsecond line\n", {}, "kivo_abc0001.log"},
      {"abc0001\r\n", {"kivo_abc0001.log"}, "kivo_abc0002.log"},
      // Logging to the newest file already still starts the next one.
      {"abc0001", {"kivo_abc0001.log"}, "kivo_abc0002.log", "kivo_abc0001.log"},
  };
  for (const NamingCase& c : cases) {
    ScratchDir dir;
    const std::string logDir = dir.path() + "/";
    spit(logDir + "kivo_tracefile", c.seedFile);
    for (const std::string& name : c.files) spit(logDir + name, "");
    const std::string current = c.current.empty() ? "/dev/null" : logDir + c.current;

    const TraceRotation::Pick pick = TraceRotation(logDir).pick(current);
    EXPECT_EQ(pick.kind, Kind::kNewFile) << c.seedFile;
    EXPECT_EQ(pick.path, logDir + c.expected) << c.seedFile;
  }
}

// Without a seed there is no series: logging goes off. A seed counts only
// when it is the first line of a plain file and a bare name.
TEST(TraceRotationTest, NoUsableSeedSwitchesLoggingOff) {
  ScratchDir outside;
  spit(outside.file("seed"), "abc0001\n");
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> cases = {
      {"missing", [](const std::string&) {}},
      {"slash", [](const std::string& seed) { spit(seed, "a/b0001\n"); }},
      {"climbs out", [](const std::string& seed) { spit(seed, "../../../etc/x0001"); }},
      {"nul",
       [](const std::string& seed) {
         spit(seed, std::string("abc\0"
                                "0001",
                                8));
       }},
      {"symlink", [&](const std::string& seed) { fs::create_symlink(outside.file("seed"), seed); }},
      {"directory", [](const std::string& seed) { fs::create_directory(seed); }},
  };
  for (const auto& [what, place] : cases) {
    ScratchDir dir;
    place(dir.file("kivo_tracefile"));
    const TraceRotation::Pick pick = TraceRotation(dir.path() + "/").pick("/dev/null");
    EXPECT_EQ(pick.kind, Kind::kOff) << what;
    EXPECT_EQ(pick.path, "") << what;
  }
}

mode_t modeOf(const std::string& path) {
  struct stat status {};
  lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

TEST(TraceRotationTest, CreatesAPlainFileOfItsOwnWithMode0600) {
  // Under the usual umask a file made with 0644 or 0666 shows it.
  const mode_t oldMask = umask(022);
  ScratchDir dir;
  std::string error;
  ASSERT_TRUE(TraceRotation::createTraceFile(dir.file("new.log"), error)) << error;
  EXPECT_TRUE(fs::is_regular_file(dir.file("new.log")));
  EXPECT_EQ(modeOf(dir.file("new.log")), 0600u);

  // A file of its own already there is appended to, never truncated.
  spit(dir.file("kept.log"), "earlier lines\n");
  EXPECT_TRUE(TraceRotation::createTraceFile(dir.file("kept.log"), error)) << error;
  EXPECT_EQ(slurp(dir.file("kept.log")), "earlier lines\n");
  umask(oldMask);
}

// Whatever the user planted under the trace's name is refused and left as
// it is: the daemon writes through no link and into no pipe or second name.
TEST(TraceRotationTest, RefusesWhatIsNotAPlainFileOfItsOwn) {
  ScratchDir dir;
  const std::string target = dir.file("target");
  const std::string missing = dir.file("missing-target");
  spit(target, "precious\n");
  fs::create_symlink(target, dir.file("link.log"));
  fs::create_symlink(missing, dir.file("dangling.log"));
  ASSERT_EQ(mkfifo(dir.file("fifo.log").c_str(), 0600), 0);
  fs::create_hard_link(target, dir.file("hardlink.log"));
  fs::create_directory(dir.file("dir.log"));

  for (const char* name : {"link.log", "dangling.log", "fifo.log", "hardlink.log", "dir.log"}) {
    std::string error;
    EXPECT_FALSE(TraceRotation::createTraceFile(dir.file(name), error)) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
  EXPECT_EQ(slurp(target), "precious\n");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(fs::is_symlink(dir.file("link.log")));
}

}  // namespace
