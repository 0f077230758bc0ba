// The temporary folder of a test: where TempRoot()/TempPath() point for each value of
// TMPDIR, and that the test main gives every case one of its own, private, inside
// the case's scratch folder (beside its working folder), empty when the case begins.
#include "tests/support/temp_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// TMPDIR set to value (unset for nullopt) for the life of the object, then as before.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    if (value) {
      ::setenv("TMPDIR", value->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ~ScopedTmpdir() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(TempFolderTest, RootAndPathFollowTmpdir) {
  const struct {
    std::optional<std::string> tmpdir;
    const char* root;
  } cases[] = {
      {std::nullopt, "/tmp"},                    // a binary run outside the test main
      {std::string(), "/tmp"},                   // set but empty counts as unset
      {std::string("/scratch/tmp"), "/scratch/tmp"},
      {std::string("/scratch/tmp//"), "/scratch/tmp"},  // no doubled separator in a path
      {std::string("/"), "/"},
      {std::string("relative"), "relative"},
  };
  for (const auto& c : cases) {
    const std::string shown = c.tmpdir ? "\"" + *c.tmpdir + "\"" : std::string("unset");
    ScopedTmpdir tmpdir(c.tmpdir);
    EXPECT_EQ(kvr_test::TempRoot(), c.root) << shown;
    const std::string root = c.root;
    EXPECT_EQ(kvr_test::TempPath("kvr_x_XXXXXX"), (root == "/" ? "" : root) + "/kvr_x_XXXXXX") << shown;
  }
}

TEST(TempFolderTest, TheTestMainGivesEachCaseAPrivateTemporaryFolderBesideItsWorkingFolder) {
  const char* tmpdir = std::getenv("TMPDIR");
  ASSERT_NE(tmpdir, nullptr);
  const std::filesystem::path work = std::filesystem::current_path();
  EXPECT_EQ(work.filename(), "work");
  EXPECT_EQ(std::filesystem::path(tmpdir), work.parent_path() / "tmp");
  struct stat info {};
  ASSERT_EQ(::stat(tmpdir, &info), 0) << tmpdir;
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, ::getuid());
  EXPECT_TRUE(std::filesystem::is_empty(tmpdir));

  // A folder made the way the tests make theirs lands in it.
  std::string folder = kvr_test::TempPath("kvr_probe_XXXXXX");
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  EXPECT_EQ(std::filesystem::path(folder).parent_path(), std::filesystem::path(tmpdir));
  std::filesystem::remove(folder);
}

}  // namespace
