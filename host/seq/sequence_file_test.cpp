/*
 * Tests CSequenceFile against a file in a fresh temporary folder per test. Each case seeds the
 * file's bytes with Put, runs Read or Write on a new object over that path, and checks the
 * returned number, the message text and the bytes left on disk. The tables show that a stored
 * number is rewritten as its digits followed by "\r\r\n". An out-of-range value becomes 0 on a
 * read but leaves the file unchanged on a write. The file ends up with mode 0600. The remaining
 * tests cover paths where the file cannot be created and check that no temporary file is left
 * behind.
 */
#include "host/seq/sequence_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/fs/files.h"
#include "tests/support/temp_folder.h"

namespace {

class SequenceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so tmpl must be a writable buffer; afterwards
    // it names the created folder.
    std::string tmpl = kvr_test::TempPath("kvr_seq_XXXXXX");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/RudavarUrizNum.dat";
  }
  // Removing the whole folder also clears anything a failed or interrupted write left beside the
  // file.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string OnDisk() {
    std::string bytes;
    platform::fs::ReadFile(path_, &bytes);
    return bytes;
  }
  // Seeds the file through the platform's replace call, so a test starts from exact bytes and
  // aborts if they cannot be written.
  void Put(const std::string& bytes) { ASSERT_TRUE(platform::fs::ReplaceFile(path_, bytes)); }

  std::string dir_, path_;
};

// The doubled space is part of the expected text; Read and Write tests compare messages byte for
// byte.
const char kOutOfRange9950[] = "Sequence Read From Synchronized Sequence File [9950] is out of range  (set to 0)...";

// Worked cases: "77\n5\n" reads 77 and is rewritten as "77\r\r\n"; "99999999999999999999" is
// reported as 2147483647, then treated as out of range and stored as 0; "abc" gives 0 with no
// message; an existing empty file gives the read-failure message and stays empty.
TEST_F(SequenceFileTest, ReadCases) {
  struct Case {
    bool exists;
    const char* stored;
    int value;
    const char* message;
    const char* after;  // bytes on disk afterwards
  } cases[] = {
      {false, "", 0, "", "0\r\r\n"},
      {true, "123\r\r\n", 123, "", "123\r\r\n"},
      {true, "123", 123, "", "123\r\r\n"},
      {true, "9949\r\n", 9949, "", "9949\r\r\n"},
      {true, "9950\r\r\n", 0, kOutOfRange9950, "0\r\r\n"},
      {true, "-1\r\r\n", 0, "Sequence Read From Synchronized Sequence File [-1] is out of range  (set to 0)...", "0\r\r\n"},
      {true, "abc\r\r\n", 0, "", "0\r\r\n"},
      {true, "", 0, "Could Not Read From Synchronized Sequence File...", ""},
      {true, "77\n5\n", 77, "", "77\r\r\n"},
      {true, "99999999999999999999", 0,
       "Sequence Read From Synchronized Sequence File [2147483647] is out of range  (set to 0)...", "0\r\r\n"},
  };
  for (const Case& c : cases) {
    platform::fs::RemoveFile(path_);
    if (c.exists) Put(c.stored);
    CSequenceFile file(path_);
    // Priming with "stale" shows that Read empties *messages before adding to it.
    std::string messages = "stale";
    EXPECT_EQ(file.Read(&messages), c.value) << c.stored;
    EXPECT_EQ(messages, c.message) << c.stored;
    EXPECT_EQ(OnDisk(), c.after) << c.stored;
  }
}

// Every case starts from 123: "0042" is stored as 42, "9950" wraps silently to 0, and "-5" or
// "12000" is refused with the message while the file keeps 123.
TEST_F(SequenceFileTest, WriteCases) {
  struct Case {
    const char* number;
    const char* message;
    const char* after;
  } cases[] = {
      {"9950", "", "0\r\r\n"},
      {"0042", "", "42\r\r\n"},
      {"0000", "", "0\r\r\n"},
      {"9949", "", "9949\r\r\n"},
      {"-5", "Sequence Read From Synchronized Sequence File [-5] is out of range  (set to 0)...", "123\r\r\n"},
      {"12000", "Sequence Read From Synchronized Sequence File [12000] is out of range  (set to 0)...", "123\r\r\n"},
  };
  for (const Case& c : cases) {
    Put("123\r\r\n");
    CSequenceFile file(path_);
    std::string messages = "stale";
    file.Write(c.number, &messages);
    EXPECT_EQ(messages, c.message) << c.number;
    EXPECT_EQ(OnDisk(), c.after) << c.number;
  }
}

TEST_F(SequenceFileTest, WriteCreatesAMissingFileAndReadSeesIt) {
  CSequenceFile file(path_);
  std::string messages;
  file.Write("17", &messages);
  EXPECT_EQ(messages, "");
  EXPECT_EQ(file.Read(&messages), 17);
}

// The file is its owner's only: made so, and a wider one of an older version is made
// so by the next read or write.
TEST_F(SequenceFileTest, TheFileIsTheOwnersOnly) {
  struct Case {
    const char* name;
    // A negative value means the case starts with no file; otherwise the file is created with this
    // mode before the object opens it.
    int before;  // -1: no file
    bool write;  // Write, else Read
  } cases[] = {
      {"made by a read", -1, false},
      {"made by a write", -1, true},
      {"0644 of an older version, read", 0644, false},
      {"0644 of an older version, written", 0644, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // std::remove on a missing file only fails, which is harmless here since each case rebuilds
    // its start state.
    std::remove(path_.c_str());
    if (c.before >= 0) {
      Put("42\r\r\n");
      ASSERT_EQ(::chmod(path_.c_str(), static_cast<mode_t>(c.before)), 0);
    }
    CSequenceFile file(path_);
    std::string messages;
    if (c.write) {
      file.Write("7", &messages);
    } else {
      file.Read(&messages);
    }
    EXPECT_EQ(messages, "");
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits, so the special bits and the permission bits
    // must together equal 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(SequenceFileTest, UnopenablePathGivesTheMessagesAndZero) {
  // A regular file where the folder should be: nothing below it can be created.
  Put("x");
  // The parent of this path is a regular file, so neither a read nor a write can create it.
  CSequenceFile file(path_ + "/RudavarUrizNum.dat");
  std::string messages;
  EXPECT_EQ(file.Read(&messages), 0);
  EXPECT_EQ(messages, "Synchronized Sequence File Does Not Exist and Creation Failed...");
  file.Write("5", &messages);
  // Write empties *messages just as Read does, so the same single message is expected again and
  // not appended.
  EXPECT_EQ(messages, "Synchronized Sequence File Does Not Exist and Creation Failed...");
}

TEST_F(SequenceFileTest, AFolderInPlaceOfTheFileCannotBeRead) {
  ASSERT_TRUE(platform::fs::CreateFolder(path_));
  CSequenceFile file(path_);
  std::string messages;
  // Not a regular file: taken as missing, and it cannot be created over the folder.
  EXPECT_EQ(file.Read(&messages), 0);
  EXPECT_EQ(messages, "Synchronized Sequence File Does Not Exist and Creation Failed...");
}

TEST_F(SequenceFileTest, AWriteLeavesNoTemporaryFileBehind) {
  CSequenceFile file(path_);
  std::string messages;
  for (int i = 0; i < 20; ++i) file.Write(std::to_string(i), &messages);
  // ls -A also counts hidden entries, so any temporary file left by the twenty writes would push
  // the count above one.
  EXPECT_EQ(std::system(("test $(ls -A '" + dir_ + "' | wc -l) -eq 1").c_str()), 0);
  EXPECT_EQ(OnDisk(), "19\r\r\n");
}

}  // namespace
