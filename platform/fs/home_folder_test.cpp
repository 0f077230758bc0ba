#include "platform/fs/home_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/profile.h"
#include "tests/support/temp_folder.h"

namespace platform::fs {
namespace {

// KVR_HOME and the working folder set for one test, both put back afterwards.
class KvrHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv(kKvrHomeVariable)) saved_ = old;
    char buffer[4096];
    ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
    cwd_ = buffer;
    std::string scratch = kvr_test::TempPath("kvr_home_test_XXXXXX");
    ASSERT_NE(::mkdtemp(scratch.data()), nullptr);
    scratch_ = scratch;
    ASSERT_EQ(::chdir(scratch_.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(::chdir(cwd_.c_str()), 0);
    ::rmdir((scratch_ + "/sub").c_str());
    ::rmdir(scratch_.c_str());
    Set(saved_ ? saved_->c_str() : nullptr);
  }
  static void Set(const char* value) {
    if (value != nullptr) {
      ::setenv(kKvrHomeVariable, value, 1);
    } else {
      ::unsetenv(kKvrHomeVariable);
    }
  }
  static std::string Env() {
    const char* value = std::getenv(kKvrHomeVariable);
    return value != nullptr ? value : "(unset)";
  }

  std::optional<std::string> saved_;
  std::string cwd_, scratch_;
};

// What each setting names, and what FixKvrHome leaves in the environment.
TEST_F(KvrHomeTest, ARelativeSettingIsTakenFromTheWorkingFolderAndPinnedAtStart) {
  struct Case {
    const char* value;     // nullptr: unset
    std::string folder;    // KvrHome(), "<here>" standing for the working folder
    std::string env_after;  // $KVR_HOME after FixKvrHome
  } cases[] = {
      {nullptr, "", "(unset)"},
      {"", "", ""},
      {"/var/lib/kvr/home", "/var/lib/kvr/home", "/var/lib/kvr/home"},
      {"/var/lib/kvr/home/", "/var/lib/kvr/home", "/var/lib/kvr/home/"},  // absolute: left as given
      {"home", "<here>/home", "<here>/home"},
      {"./home/", "<here>/home", "<here>/home"},
      {"../x/./home", "<parent>/x/home", "<parent>/x/home"},
      {".", "<here>", "<here>"},
      {"keys\\..\\home", "<here>/home", "<here>/home"},
  };
  const std::string parent = scratch_.substr(0, scratch_.rfind('/'));
  auto expand = [&](std::string text) {
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"<here>", scratch_}, {"<parent>", parent}}) {
      if (text.rfind(mark, 0) == 0) text.replace(0, mark.size(), value);
    }
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    Set(c.value);
    EXPECT_EQ(KvrHome(), expand(c.folder));
    std::string why;
    EXPECT_TRUE(FixKvrHome(&why)) << why;
    EXPECT_EQ(Env(), expand(c.env_after));
    // Pinned: a later change of the working folder moves nothing.
    ASSERT_EQ(::mkdir((scratch_ + "/sub").c_str(), 0700) == 0 || errno == EEXIST, true);
    ASSERT_EQ(::chdir((scratch_ + "/sub").c_str()), 0);
    EXPECT_EQ(KvrHome(), expand(c.folder));
    if (!expand(c.folder).empty()) {
      EXPECT_EQ(ProfileFolder(), expand(c.folder));
    }
    ASSERT_EQ(::chdir(scratch_.c_str()), 0);
  }
}

// A working folder that is gone: a relative setting cannot be placed, and FixKvrHome
// says so and leaves the environment alone; an absolute one is untouched.
TEST_F(KvrHomeTest, ARelativeSettingWithoutAWorkingFolderIsRefusedWithOneLine) {
  ASSERT_EQ(::mkdir((scratch_ + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::chdir((scratch_ + "/sub").c_str()), 0);
  ASSERT_EQ(::rmdir((scratch_ + "/sub").c_str()), 0);
  Set("home");
  std::string why;
  EXPECT_FALSE(FixKvrHome(&why));
  EXPECT_EQ(Env(), "home");
  EXPECT_NE(why.find("KVR_HOME=home is a relative path"), std::string::npos) << why;
  EXPECT_EQ(why.find('\n'), std::string::npos) << why;
  Set("/abs");
  why.clear();
  EXPECT_TRUE(FixKvrHome(&why));
  EXPECT_EQ(why, "");
  EXPECT_EQ(KvrHome(), "/abs");
}

}  // namespace
}  // namespace platform::fs
