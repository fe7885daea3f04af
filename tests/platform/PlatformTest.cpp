/*
 * Exercises two platform helpers: rootPath, which puts the KIVOD_ROOT directory in front of a
 * fixed path, and kerbo::storage, which stages file contents with put_file and writes them only on
 * commit. Each test sets up its own environment variable or scratch directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "RootPath.h"
#include "TestUtil.h"
#include "kerbo_storage.h"

namespace {

using kivotest::ScopedEnv;
using kivotest::ScratchDir;
using kivotest::slurp;
using kivotest::spit;

// Unset, empty and "/" roots all leave the path as given, and a trailing slash on the root does
// not double the separator.
TEST(RootPathTest, PrefixFromEnvironment) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {nullptr, "/usr/share/kivo/lkps"},
      {"", "/usr/share/kivo/lkps"},
      {"/tmp/r", "/tmp/r/usr/share/kivo/lkps"},
      {"/tmp/r/", "/tmp/r/usr/share/kivo/lkps"},
      {"/", "/usr/share/kivo/lkps"},
  };
  for (const auto& [root, expected] : cases) {
    ScopedEnv env("KIVOD_ROOT", root);
    EXPECT_EQ(kivo::rootPath("/usr/share/kivo/lkps"), expected) << (root ? root : "(unset)");
  }
}

TEST(SecureStorageTest, CommitWritesEachFileWhole) {
  ScratchDir dir;
  kerbo::storage storage("kivo", "kivo", 2, 1);
  const std::string target = dir.file("conf");
  spit(target, "old content");
  const unsigned char data[] = {'n', 'e', 'w', 0};
  ASSERT_EQ(storage.put_file(target.c_str(), data, sizeof data), 0);
  EXPECT_EQ(slurp(target), "old content");  // nothing is written before commit
  ASSERT_EQ(storage.commit(), 0);
  EXPECT_EQ(slurp(target), std::string("new\0", 4));
  // Only the target is left in the directory: no temporary file lingers.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// A commit into a missing directory fails but keeps the staged file, so a retry after the
// directory exists writes it; a null path is refused when staging.
TEST(SecureStorageTest, FailedCommitIsReportedAndKept) {
  ScratchDir dir;
  kerbo::storage storage("kivo", "kivo", 2, 1);
  const std::string target = dir.file("later/conf");
  const unsigned char data[] = {'x'};
  ASSERT_EQ(storage.put_file(target.c_str(), data, 1), 0);
  EXPECT_NE(storage.commit(), 0);
  std::filesystem::create_directory(dir.file("later"));
  EXPECT_EQ(storage.commit(), 0);
  EXPECT_EQ(slurp(target), "x");
  EXPECT_NE(storage.put_file(nullptr, data, 1), 0);
}

}  // namespace
