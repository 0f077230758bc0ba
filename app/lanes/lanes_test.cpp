/*
 * Tests the lane registry and the lanes file. The registry admits at most a set number of distinct
 * non-empty ids and keeps every id it has admitted. The lanes file stores id/description pairs,
 * one per line, with an FS byte between id and description and CR LF at the end. The registry
 * tests cover exact comparison, a changing maximum and concurrent calls. The file tests drive
 * Write, Read, Clear and the static Encode/Decode, checking exact bytes, owner-only permissions,
 * tolerant decoding of damaged input and which file errors get logged.
 */
#include "app/lanes/lanes.h"

#include <sys/stat.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/lanes/lane_test_support.h"
#include "platform/fs/files.h"
#include "platform/text/format.h"

namespace {

// ---------------------------------------------------------------------------------
// CLaneRegistry

TEST(LaneRegistryTest, AcceptsUpToTheMaximumOfDifferentIdsAndKeepsThoseAccepted) {
  CLaneRegistry registry;
  ASSERT_TRUE(registry.SetMaximum(2));
  EXPECT_TRUE(registry.Register("101"));
  EXPECT_TRUE(registry.Register("102"));
  // With a maximum of 2, the third distinct id is refused, while ids already listed are accepted
  // again without taking a further slot.
  EXPECT_FALSE(registry.Register("103"));
  EXPECT_TRUE(registry.Register("101"));
  EXPECT_TRUE(registry.Register("102"));
  EXPECT_FALSE(registry.Register("103"));  // refusing does not list it
  EXPECT_TRUE(registry.Register(""));      // an empty ClientID is never limited
}

TEST(LaneRegistryTest, ComparesIdsExactly) {
  CLaneRegistry registry;
  registry.SetMaximum(1);
  EXPECT_TRUE(registry.Register("Lane"));
  // Comparison is case-sensitive and byte-exact: a trailing blank or an embedded NUL (the 5-byte
  // std::string keeps it) makes a different id, refused because the one slot is taken.
  EXPECT_FALSE(registry.Register("lane"));
  EXPECT_FALSE(registry.Register("Lane "));
  EXPECT_FALSE(registry.Register(std::string("Lane\0", 5)));
}

TEST(LaneRegistryTest, NoMaximumOrANonPositiveOneRefusesEveryNonEmptyId) {
  for (const int maximum : {-1, 0}) {
    SCOPED_TRACE(maximum);
    CLaneRegistry registry;
    // The 0 pass skips SetMaximum, so the loop covers an explicit -1 and the default; an explicit
    // maximum of 0 is checked in the next test.
    if (maximum != 0) registry.SetMaximum(maximum);
    EXPECT_FALSE(registry.Register("1"));
    EXPECT_TRUE(registry.Register(""));
  }
  CLaneRegistry fresh;  // before any SetMaximum
  EXPECT_FALSE(fresh.Register("1"));
}

TEST(LaneRegistryTest, ANewMaximumNeverRemovesListedIds) {
  CLaneRegistry registry;
  registry.SetMaximum(3);
  for (const char* id : {"A", "B", "C"}) ASSERT_TRUE(registry.Register(id));

  registry.SetMaximum(1);  // a restart with fewer lanes
  // Lowering the maximum below the number listed keeps all three admissible and only refuses new
  // ids.
  for (const char* id : {"A", "B", "C"}) EXPECT_TRUE(registry.Register(id)) << id;
  EXPECT_FALSE(registry.Register("D"));

  // Even a maximum of 0 keeps listed ids admissible.
  registry.SetMaximum(0);
  EXPECT_TRUE(registry.Register("B"));

  registry.SetMaximum(4);  // room for one more beside the three listed
  EXPECT_TRUE(registry.Register("D"));
  // With 4 allowed and 3 listed, D takes the last slot and E is refused.
  EXPECT_FALSE(registry.Register("E"));
}

TEST(LaneRegistryTest, ConcurrentConnectionsNeverListMoreThanTheMaximum) {
  constexpr int kMaximum = 7;
  constexpr int kThreads = 8;
  constexpr int kIdsPerThread = 40;
  CLaneRegistry registry;
  registry.SetMaximum(kMaximum);
  std::vector<std::vector<std::string>> acceptedBy(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIdsPerThread; ++i) {
        // Every thread offers a shared id and ids of its own.
        const std::string id = i % 2 == 0 ? platform::Format("shared%d", i) : platform::Format("t%d-%d", t, i);
        // Only the ids Register accepts on this thread are recorded, so the union below shows how
        // many distinct ids got in.
        if (registry.Register(id)) acceptedBy[t].push_back(id);
      }
    });
  }
  for (std::thread& th : threads) th.join();

  // Shared ids accepted on several threads count once.
  std::set<std::string> distinct;
  for (const auto& ids : acceptedBy) distinct.insert(ids.begin(), ids.end());
  // Each thread offers 20 shared ids and 20 of its own, 180 distinct in all, so exactly 7 must get
  // in: fewer means a slot was lost, more means two threads both took the last one.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kMaximum));
  // Every accepted id stays listed after the race, and no further id fits.
  for (const std::string& id : distinct) EXPECT_TRUE(registry.Register(id)) << id;
  EXPECT_FALSE(registry.Register("latecomer"));
}

// ---------------------------------------------------------------------------------
// CLanesFile

class LanesFileTest : public ::testing::Test {
 protected:
  // Each call builds a new CLanesFile on the scratch folder with the captured log, so every Read
  // and Write starts from a fresh object and goes through the bytes on disk.
  CLanesFile File(const std::string& name = kLanesFileName) { return CLanesFile(folder_.File(name), &log_); }
  std::string Bytes(const std::string& name = kLanesFileName) {
    std::string bytes;
    // Reads the raw bytes so the tests can compare the encoding exactly.
    EXPECT_TRUE(platform::fs::ReadFile(folder_.File(name), &bytes));
    return bytes;
  }
  void Store(const std::string& bytes, const std::string& name = kLanesFileName) {
    // Writes bytes straight to disk, bypassing CLanesFile, to set up damaged or prepared files.
    ASSERT_TRUE(platform::fs::ReplaceFile(folder_.File(name), bytes));
  }

  ScratchFolder folder_;
  CapturedLog log_;
};

TEST_F(LanesFileTest, RoundTripIsExactToTheByte) {
  const TextMap lanes = {
      {"1", "Front Counter"},
      {"22", ""},
      {"333", "Drive\x1CThru"},  // a further FS belongs to the description
      {"44444444", "  blanks kept  "},
      {"5", "caf\xc3\xa9 \xff\x01"},
  };
  ASSERT_TRUE(File().Write(lanes));
  // Each pair becomes id, FS, description, CR LF, in the map's order; the description is written
  // as given, a further FS, blanks and non-UTF-8 bytes included.
  const std::string expected =
      "1\x1C" "Front Counter\r\n"
      "22\x1C\r\n"
      "333\x1C" "Drive\x1CThru\r\n"
      "44444444\x1C  blanks kept  \r\n"
      "5\x1C" "caf\xc3\xa9 \xff\x01\r\n";
  EXPECT_EQ(Bytes(), expected);

  // The stale entry shows that Read replaces the whole map instead of merging into it.
  TextMap back = {{"stale", "entry"}};
  ASSERT_TRUE(File().Read(back));
  EXPECT_EQ(back, lanes);
  // Writing what was read gives the same bytes again, and no step logs anything.
  ASSERT_TRUE(File().Write(back));
  EXPECT_EQ(Bytes(), expected);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(LanesFileTest, ClearLeavesAnEmptyFile) {
  Store("1\x1C" "a\r\n");
  ASSERT_TRUE(File().Clear());
  // Clear truncates rather than deletes: the file stays, is zero bytes long and reads as no lanes.
  EXPECT_TRUE(platform::fs::FileExists(folder_.File(kLanesFileName)));
  EXPECT_EQ(Bytes(), "");
  TextMap lanes = {{"x", "y"}};
  EXPECT_TRUE(File().Read(lanes));
  EXPECT_TRUE(lanes.empty());
}

// The lanes file is its owner's only like the other files of the working folder: a
// new one, a cleared one, and one that replaces a file left open to others.
TEST_F(LanesFileTest, TheFileWrittenIsTheOwnersOnly) {
  struct Case {
    const char* name;
    bool before;           // a file is there before the write
    mode_t before_mode;
    bool clear;            // Clear() rather than Write()
  } cases[] = {
      {"a new file", false, 0, false},
      {"a file open to others", true, 0666, false},
      {"a cleared file open to others", true, 0644, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder_.File(kLanesFileName);
    platform::fs::RemoveFile(path);
    if (c.before) {
      Store("1\x1C" "a\r\n");
      // The looser mode is set after Store, so the check below shows whether Write and Clear reset
      // the permissions instead of keeping what they find.
      ASSERT_EQ(::chmod(path.c_str(), c.before_mode), 0);
    }
    ASSERT_TRUE(c.clear ? File().Clear() : File().Write({{"1", "Front Counter"}}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits too, so the mode must be exactly
    // owner read/write with nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(LanesFileTest, DecodeFollowsTheLineRules) {
  struct Case {
    const char* name;
    std::string bytes;
    TextMap lanes;
  };
  // Decode rules: LF or CR LF ends a line, a CR just before the end of the input is dropped, the
  // first FS splits id from description, a line without FS is skipped, a later line for the same
  // id wins, and the first empty line ends decoding even if lanes follow.
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"CR LF and LF line ends", "1\x1C" "a\r\n2\x1C" "b\n3\x1C" "c\r\n", {{"1", "a"}, {"2", "b"}, {"3", "c"}}},
      {"last line without line end", "1\x1C" "a\r\n2\x1C" "b", {{"1", "a"}, {"2", "b"}}},
      {"line without FS skipped", "1\x1C" "a\r\nno separator\r\n2\x1C" "b\r\n", {{"1", "a"}, {"2", "b"}}},
      {"description keeps further FS", "7\x1C" "text1\x1Ctext2\r\n", {{"7", "text1\x1Ctext2"}}},
      {"later line wins", "1\x1C" "old\r\n2\x1C" "b\r\n1\x1C" "new\r\n", {{"1", "new"}, {"2", "b"}}},
      {"empty line ends the file", "1\x1C" "a\r\n\r\n2\x1C" "b\r\n", {{"1", "a"}}},
      {"empty line first", "\r\n1\x1C" "a\r\n", {}},
      {"empty id and description", "\x1C\r\n", {{"", ""}}},
      {"cut inside the last line end", "1\x1C" "a\r\n2\x1C" "b\r", {{"1", "a"}, {"2", "b"}}},
      {"lone CR inside a line kept", "1\x1C" "a\rb\r\n", {{"1", "a\rb"}}},
      {"NUL bytes kept", std::string("1\x1C" "a\0b\r\n", 7), {{"1", std::string("a\0b", 3)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextMap lanes = {{"stale", "entry"}};
    // Decode is static and clears its output first, as the stale entry shows.
    CLanesFile::Decode(c.bytes, lanes);
    EXPECT_EQ(lanes, c.lanes);
  }
}

TEST_F(LanesFileTest, CorruptOrTruncatedFilesReadWithoutFailing) {
  // Binary garbage: whatever lines hold an FS become lanes, nothing else.
  std::string garbage;
  // Since 131 is odd, the first 256 steps give every byte value once, so the garbage holds FS, CR,
  // LF and NUL bytes.
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 131 + 7) % 256));
  Store(garbage);
  TextMap lanes;
  EXPECT_TRUE(File().Read(lanes));
  TextMap decoded;
  CLanesFile::Decode(garbage, decoded);
  // Read of a damaged file returns true and gives exactly what Decode gives for the same bytes.
  EXPECT_EQ(lanes, decoded);

  // A file cut at every length of a valid one reads as a prefix of its lanes.
  const TextMap full = {{"1", "Front"}, {"2", "Back"}, {"3", "Patio"}};
  const std::string bytes = CLanesFile::Encode(full);
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    // lanes is reused on every pass; Decode clears it, so only this cut's lanes are checked.
    CLanesFile::Decode(bytes.substr(0, cut), lanes);
    for (const auto& [id, description] : lanes) {
      ASSERT_EQ(full.count(id), 1u) << id;
      // rfind(description, 0) == 0 means the full description starts with the decoded one; for
      // example, a cut just after the B of Back yields lane 2 with description B, which passes.
      EXPECT_EQ(full.at(id).rfind(description, 0), 0u) << "description not a prefix: " << description;
    }
  }
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(LanesFileTest, LineBreaksInsideAFieldAreWrittenAsBlanks) {
  const TextMap lanes = {{"1", "two\nlines"}, {"2", "ends\r\n\r\n"}, {"3", "after"}};
  // Write turns each CR and each LF inside a description into a blank, so ends plus CR LF CR LF
  // becomes ends and four blanks. Left as they were, the empty line would end decoding before lane
  // 3.
  ASSERT_TRUE(File().Write(lanes));
  TextMap back;
  ASSERT_TRUE(File().Read(back));
  const TextMap expected = {{"1", "two lines"}, {"2", "ends    "}, {"3", "after"}};
  EXPECT_EQ(back, expected);  // lane 3 is not lost behind an empty line
}

TEST_F(LanesFileTest, MissingFileReadsAsNoLanes) {
  TextMap lanes = {{"stale", "entry"}};
  // A missing file, even in a missing folder, is no error: Read returns true with an empty map and
  // logs nothing.
  EXPECT_TRUE(File("absent.dat").Read(lanes));
  EXPECT_TRUE(lanes.empty());
  EXPECT_TRUE(CLanesFile(folder_.File("no/such/folder/LanesInfo.dat"), &log_).Read(lanes));
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(LanesFileTest, FileErrorsAreLoggedWithTheirCauseAndAnsweredFalse) {
  // A folder where the file should be: it opens but cannot be read, nor replaced.
  ASSERT_TRUE(platform::fs::CreateFolder(folder_.File("folder.dat")));
  TextMap lanes = {{"stale", "entry"}};
  // A folder at the file's path makes Read return false and still empty the map; Write fails and
  // leaves the folder in place.
  EXPECT_FALSE(File("folder.dat").Read(lanes));
  EXPECT_TRUE(lanes.empty());
  EXPECT_FALSE(File("folder.dat").Write({{"1", "a"}}));
  EXPECT_TRUE(platform::fs::FolderExists(folder_.File("folder.dat")));

  // The folder of the file is missing, or is a file.
  EXPECT_FALSE(CLanesFile(folder_.File("missing/LanesInfo.dat"), &log_).Write({{"1", "a"}}));
  Store("1\x1C" "kept\r\n");
  // A path below a regular file cannot be written; the failed write leaves that file's bytes
  // untouched.
  EXPECT_FALSE(CLanesFile(folder_.File(kLanesFileName) + "/LanesInfo.dat", &log_).Write({{"1", "a"}}));
  EXPECT_EQ(Bytes(), "1\x1C" "kept\r\n");

  // Each of the four failures logs one line naming the operation and a number, in the order the
  // failures happened.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "Exception Reading Lanes File 10",
                              "Exception Writing Lanes File 10",
                              "Exception Writing Lanes File 2",
                              "Exception Writing Lanes File 3",
                          }));
}

}  // namespace
