#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "TestUtil.h"
#include "core/Utils.h"

namespace {

namespace fs = std::filesystem;
using kivotest::ScratchDir;
using kivotest::spit;

std::set<std::string> namesIn(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Only what an interrupted write of the file itself leaves goes: its
// temporary files, named as GLib names them. Look-alikes stay, and so do
// links and directories of that name and files in other directories.
TEST(UtilsTest, RemoveInterruptedWritesTakesOnlyTheTemporaryFilesOfThatFile) {
  ScratchDir root;
  const std::string dir = root.file("private");
  const std::string other = root.file("other");
  for (const char* name :
       {"mb", "mb.AbC123", "mb.zz0000", "mb.tmpAbC123", "mb.AbC12", "mb.AbC1234", "mb.AbC12-",
        "mb-AbC123", "mbx.AbC123", "xmb.AbC123", "lkps.AbC123", "mb.AbC123.old"}) {
    spit(dir + "/" + name, "bytes");
  }
  spit(other + "/mb.AbC123", "bytes");
  fs::create_directory(dir + "/mb.Dir123");
  fs::create_symlink(other + "/mb.AbC123", dir + "/mb.Lnk123");

  std::string error;
  ASSERT_TRUE(Utils::replaceFile(dir + "/mb", "saved", 0600, 0700, error)) << error;
  EXPECT_EQ(Utils::removeInterruptedWrites(dir + "/mb"), 2);

  EXPECT_EQ(namesIn(dir),
            (std::set<std::string>{"mb", "mb.tmpAbC123", "mb.AbC12", "mb.AbC1234", "mb.AbC12-",
                                   "mb-AbC123", "mbx.AbC123", "xmb.AbC123", "lkps.AbC123",
                                   "mb.AbC123.old", "mb.Dir123", "mb.Lnk123"}));
  EXPECT_TRUE(fs::exists(other + "/mb.AbC123"));
  EXPECT_EQ(kivotest::slurp(dir + "/mb"), "saved");
  // Nothing to do, and no directory at all, are both fine.
  EXPECT_EQ(Utils::removeInterruptedWrites(dir + "/mb"), 0);
  EXPECT_EQ(Utils::removeInterruptedWrites(root.file("missing/mb")), 0);
}

}  // namespace
