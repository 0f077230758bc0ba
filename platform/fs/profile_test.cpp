/*
 * Tests for Profile and ProfileFolder. Each ProfileTest case works in a fresh temporary folder
 * made in SetUp and removed in TearDown, so no case sees another's file. Values are written
 * through one Profile object and checked through a second one on the same path, or through
 * ReadFile and Decode, so the checks cover what actually reaches the file. ScopedEnv sets or
 * clears environment variables for the folder test and restores them when it leaves scope.
 */
#include "platform/fs/profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/files.h"
#include "platform/text/format.h"
#include "tests/support/temp_folder.h"

namespace platform::fs {
namespace {

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in the buffer in place, so once it succeeds tmpl holds
    // the created folder's name.
    std::string tmpl = kvr_test::TempPath("kvr_profile_XXXXXX");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Removes the temporary folder and everything the case left in it.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

// All 256 byte values in order, 0 through 255, to check that every byte survives escaping.
std::string AllBytes() {
  std::string s;
  for (int c = 0; c < 256; ++c) s.push_back(static_cast<char>(c));
  return s;
}

TEST_F(ProfileTest, AnyBytesRoundTripThroughTheFile) {
  struct Case {
    std::string section, entry, value;
  };
  // The values cover the characters the format escapes, line ends, bytes outside 0x20-0x7E, an
  // embedded NUL, empty text and blank-padded text; the last case puts such bytes in the section
  // and entry names too.
  const std::vector<Case> cases = {
      {"Settings", "ParamSettings", "1;21;000000;0;"},
      {"Settings", "Equals", "a=b==c"},
      {"Settings", "Lines", "one\ntwo\r\nthree\n"},
      {"Settings", "Markup", "[x] #y %41 ;z"},
      {"Settings", "High", "\x80\xC3\xA9\xFF"},
      {"Settings", "Nul", std::string("a\0b", 3)},
      {"Settings", "Empty", ""},
      {"Settings", "Blanks", "  lead and trail  "},
      {"Settings", "Every byte", AllBytes()},
      {"Odd [section]=;\n", "odd entry=;\n\xFF", "v"},
  };
  {
    Profile writer(dir_ + "/profile");
    for (const Case& c : cases) ASSERT_TRUE(writer.WriteString(c.section, c.entry, c.value)) << c.entry;
  }
  // A second object on the same file stands for the next start of the process.
  Profile reader(dir_ + "/profile");
  for (const Case& c : cases) {
    std::string got;
    ASSERT_TRUE(reader.Read(c.section, c.entry, &got)) << c.entry;
    EXPECT_EQ(got, c.value) << c.entry;
  }
  // The file itself stays one record a line: every raw line end is a record end.
  std::string text;
  ASSERT_TRUE(ReadFile(dir_ + "/profile", &text));
  size_t lines = 0;
  for (char ch : text) lines += ch == '\n';
  // Ten cases in two sections give 1 + 2 + 10 = 13 line ends; any unescaped newline in a name or
  // value would raise the count.
  EXPECT_EQ(lines, 1u /*header*/ + 2u /*sections*/ + cases.size());
}

TEST_F(ProfileTest, EntriesAreKeptReplacedAndDeleted) {
  Profile p(dir_ + "/profile");
  ASSERT_TRUE(p.WriteString("A", "x", "1"));
  ASSERT_TRUE(p.WriteString("A", "y", "2"));
  ASSERT_TRUE(p.WriteString("B", "x", "3"));
  ASSERT_TRUE(p.WriteString("A", "x", "replaced"));
  EXPECT_EQ(p.GetString("A", "x"), "replaced");
  EXPECT_EQ(p.GetString("A", "y"), "2");
  EXPECT_EQ(p.GetString("B", "x"), "3");
  // Lower-case a is a different section, so the fallback comes back.
  EXPECT_EQ(p.GetString("a", "x", "fallback"), "fallback");  // names are case-sensitive

  ASSERT_TRUE(p.DeleteEntry("A", "x"));
  // Deleting a missing entry still reports success, since the entry is absent afterwards.
  ASSERT_TRUE(p.DeleteEntry("A", "never there"));
  std::string got = "stale";
  // A failed Read clears *value rather than leaving the old text in it.
  EXPECT_FALSE(p.Read("A", "x", &got));
  EXPECT_EQ(got, "");
  EXPECT_EQ(p.GetString("A", "y"), "2");
}

TEST_F(ProfileTest, IntegersAndTheirFallbacks) {
  Profile p(dir_ + "/profile");
  ASSERT_TRUE(p.WriteInt("Recent File List", "Count", 4));
  ASSERT_TRUE(p.WriteInt("Recent File List", "Negative", -12));
  ASSERT_TRUE(p.WriteString("Recent File List", "Text", "4x"));
  // 99999999999 does not fit in an int, so GetInt returns the fallback, as it does for 4x, which
  // is not wholly a number.
  ASSERT_TRUE(p.WriteString("Recent File List", "Huge", "99999999999"));
  EXPECT_EQ(p.GetInt("Recent File List", "Count", 0), 4);
  EXPECT_EQ(p.GetInt("Recent File List", "Negative", 0), -12);
  EXPECT_EQ(p.GetInt("Recent File List", "Text", 7), 7);
  EXPECT_EQ(p.GetInt("Recent File List", "Huge", 7), 7);
  EXPECT_EQ(p.GetInt("Recent File List", "Missing", 7), 7);
}

TEST_F(ProfileTest, FirstWriteCreatesTheFolderAndAPrivateFile) {
  const std::string path = dir_ + "/config/Quillon Applications/profile";
  Profile p(path);
  std::string got;
  EXPECT_FALSE(p.Read("S", "e", &got));  // nothing there yet, and no error
  ASSERT_TRUE(p.WriteString("S", "e", "v"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder holds only the profile, so ReplaceFile left no temporary file behind.
  EXPECT_EQ(std::system(("test $(ls -A '" + dir_ + "/config/Quillon Applications' | wc -l) -eq 1").c_str()), 0);
}

TEST_F(ProfileTest, WritesThatCannotHappenFailAndChangeNothing) {
  // The folder of the profile is a regular file: nothing can be created under it.
  ASSERT_TRUE(ReplaceFile(dir_ + "/blocker", "not a folder"));
  Profile under_file(dir_ + "/blocker/profile");
  // Cleared first, so the check below proves that the failed write set the last error itself.
  SetLastError(0);
  EXPECT_FALSE(under_file.WriteString("S", "e", "v"));
  EXPECT_NE(GetLastError(), 0u);
  EXPECT_EQ(under_file.GetString("S", "e", "none"), "none");

  // The profile's path is a folder, so the existing profile cannot be read: a write
  // must not go ahead (it would lose every other entry).
  ASSERT_TRUE(CreateFolder(dir_ + "/profile"));
  Profile unreadable(dir_ + "/profile");
  EXPECT_FALSE(unreadable.WriteString("S", "e", "v"));
  // DeleteEntry refuses as well, because it too rewrites the whole file.
  EXPECT_FALSE(unreadable.DeleteEntry("S", "e"));
  EXPECT_TRUE(FolderExists(dir_ + "/profile"));
}

TEST_F(ProfileTest, UnreadableLinesAreSkipped) {
  // Only good=1 and last=; survive: the orphan has no section, %4 and %ZZ are broken escapes, the
  // raw ; must be escaped, one line has no =, [broken lacks its ], lost=2 after it is dropped
  // rather than joining S, and the last line needs no line end.
  ASSERT_TRUE(ReplaceFile(dir_ + "/profile",
                          "# comment\n"
                          "orphan=before any section\n"
                          "[S]\n"
                          "good=1\n"
                          "bad escape=%4\n"
                          "bad hex=%ZZ\n"
                          "raw;byte=x\n"
                          "no equals sign\n"
                          "\n"
                          "[broken\n"
                          "lost=2\n"
                          "[T]\n"
                          "last=%3B"));  // no final line end
  Profile p(dir_ + "/profile");
  const Profile::Sections want = {{"S", {{"good", "1"}}}, {"T", {{"last", ";"}}}};
  std::string text;
  ASSERT_TRUE(ReadFile(dir_ + "/profile", &text));
  EXPECT_EQ(Profile::Decode(text), want);
  EXPECT_EQ(p.GetString("T", "last"), ";");
}

// Four threads write ten distinct entries each; every write holds the mutex across its
// read-change-write, so all 40 entries must be present afterwards.
TEST_F(ProfileTest, ConcurrentWritersLoseNoEntry) {
  Profile p(dir_ + "/profile");
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&p, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(p.WriteInt("T" + std::to_string(t), "e" + std::to_string(i), i));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(p.GetInt("T" + std::to_string(t), "e" + std::to_string(i), -1), i);
    }
  }
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is saved before the change; a null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // The caller's pointer is kept, so the name must outlive the object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ProfileFolderTest, KvrHomeThenXdgThenHome) {
  {
    ScopedEnv kvr("KVR_HOME", "/run/kvr");
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(ProfileFolder(), "/run/kvr");
  }
  {
    // An empty KVR_HOME counts as not set, so the XDG folder is used.
    ScopedEnv kvr("KVR_HOME", "");
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(ProfileFolder(), "/xdg/Quillon Applications");
  }
  {
    ScopedEnv kvr("KVR_HOME", nullptr);
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", "/home/merchant");
    EXPECT_EQ(ProfileFolder(), "/home/merchant/.config/Quillon Applications");
  }
}

}  // namespace
}  // namespace platform::fs
