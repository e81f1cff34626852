/*
 * Runs write_atomically against a real folder and checks the content, the mode and what else
 * remains in the folder. Each test gets its own folder, made in SetUp and removed in TearDown. The
 * tests share slurp to read a file back and entries to notice a leftover temporary file.
 */
#include "platform/util/files.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes running side by side out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("vtk-files-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Counts direct children only, so a folder with something inside it still counts as one.
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  fs::path dir_;
};

TEST_F(FilesTest, WritesWholeContentWithTheGivenModeWhateverTheUmask) {
  mode_t old = ::umask(0);
  std::string path = (dir_ / "key.pem").string();
  platform::files::write_atomically(path, "secret\n", 0600);
  ::umask(old);
  EXPECT_EQ(slurp(path), "secret\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 drops the file type bits of st_mode and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(entries(), 1u);  // no temporary file left
}

// The first write meets a link and must leave the file it points to untouched; the second meets
// the ordinary file that the first one left.
TEST_F(FilesTest, ReplacesAnExistingFileAndALinkWithoutFollowingIt) {
  fs::path victim = dir_ / "victim";
  { std::ofstream(victim) << "keep me"; }
  fs::path target = dir_ / "out";
  fs::create_symlink(victim, target);
  platform::files::write_atomically(target.string(), "new", 0600);
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(slurp(victim), "keep me");
  platform::files::write_atomically(target.string(), "newer");
  EXPECT_EQ(slurp(target), "newer");
}

TEST_F(FilesTest, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  // The target is a folder: the rename fails, the folder stays, nothing else is left.
  fs::path target = dir_ / "folder";
  // A file cannot be renamed over a folder, so the failure comes at the last step, when the
  // temporary file is already fully written and has to be removed.
  fs::create_directories(target / "inside");
  EXPECT_THROW(platform::files::write_atomically(target.string(), "x"), std::system_error);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(entries(), 1u);
  // A missing parent folder is an error naming the path.
  try {
    // Here the failure comes at the first step: without a parent folder the temporary file cannot
    // be created.
    platform::files::write_atomically((dir_ / "missing" / "f").string(), "x");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
  }
}

}  // namespace
