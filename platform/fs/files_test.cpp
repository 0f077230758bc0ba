/*
 * Tests for the file helpers, each run in a fresh temporary folder that SetUp makes and TearDown
 * deletes. They check whole-file replacement and its streaming form ReplacementFile, and the modes
 * given to private files and folders. They also check growing a file to a size with every byte
 * written, and the removal of temporaries that a killed replacement leaves behind. Later tests
 * cover the bounded line reader and the text-mode line-end conversion. Several checks count the
 * folder's entries with a shell command to prove that no temporary is left over.
 */
#include "platform/fs/files.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/text/format.h"
#include "tests/support/temp_folder.h"

namespace platform::fs {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX of the template in place, so the string's writable
    // data() buffer receives the name of the created folder.
    std::string tmpl = kvr_test::TempPath("kvr_fs_XXXXXX");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // The shell removes the folder and everything the test left in it; the quotes keep a path with
  // spaces as one argument.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(FilesTest, ReplaceWritesWholeFilesAndLeavesNoTemporaries) {
  const std::string path = dir_ + "/a.dat";
  // The length 7 keeps the embedded zero byte, which shows the content is written as raw bytes and
  // not cut at the first zero.
  ASSERT_TRUE(ReplaceFile(path, std::string("one\0two", 7), 0600));
  std::string got;
  ASSERT_TRUE(ReadFile(path, &got));
  EXPECT_EQ(got, std::string("one\0two", 7));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(ReplaceFile(path, "new"));
  ASSERT_TRUE(ReadFile(path, &got));
  EXPECT_EQ(got, "new");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the existing mode is kept
  // ls -A counts every entry except . and .., so the command succeeds only when the target is the
  // single entry and no temporary sits beside it.
  EXPECT_EQ(std::system(("test $(ls -A '" + dir_ + "' | wc -l) -eq 1").c_str()), 0);
}

// The streaming replacement: the target changes only at the commit, a replacement
// that is not committed leaves nothing behind, and a commit that must not overwrite
// refuses a target that exists.
TEST_F(FilesTest, AReplacementFileChangesTheTargetOnlyWhenCommitted) {
  const std::string path = dir_ + "/r.dat";
  ASSERT_TRUE(ReplaceFile(path, "old"));
  auto count_files = [this] {
    // The shell exits with the entry count, and std::system returns a wait status whose exit code
    // is in bits 8 to 15, hence the shift; a count above 255 would wrap.
    return std::system(("exit $(ls -A '" + dir_ + "' | wc -l)").c_str()) >> 8;
  };
  std::string got;
  {
    ReplacementFile file;
    ASSERT_TRUE(file.Create(path));
    ASSERT_TRUE(file.Write("abandoned"));
    // There are two entries while the replacement is open: the untouched target and the temporary
    // being written.
    EXPECT_EQ(count_files(), 2);
    ASSERT_TRUE(ReadFile(path, &got));
    EXPECT_EQ(got, "old");
  }
  EXPECT_EQ(count_files(), 1) << "an uncommitted replacement leaves no temporary";
  ASSERT_TRUE(ReadFile(path, &got));
  EXPECT_EQ(got, "old");

  // Each case gives whether Commit may overwrite, whether a target exists first, what Commit
  // returns and the content left afterwards; only a non-overwriting commit onto an existing file
  // fails, and that case leaves "old".
  struct Case {
    const char* name;
    bool replace;
    bool target_exists;
    bool committed;
    const char* after;
  } cases[] = {
      {"replace over an existing file", true, true, true, "new"},
      {"replace where there is none", true, false, true, "new"},
      {"no-replace where there is none", false, false, true, "new"},
      {"no-replace over an existing file", false, true, false, "old"},
  };
  for (const Case& c : cases) {
    // RemoveFile clears any target left by the previous case, so target_exists alone decides
    // whether a target is there.
    RemoveFile(path);
    if (c.target_exists) {
      ASSERT_TRUE(ReplaceFile(path, "old")) << c.name;
    }
    ReplacementFile file;
    ASSERT_TRUE(file.Create(path)) << c.name;
    ASSERT_TRUE(file.Write("n")) << c.name;
    // The two writes accumulate, so the committed content is "new".
    ASSERT_TRUE(file.Write("ew")) << c.name;
    EXPECT_EQ(file.Commit(c.replace), c.committed) << c.name;
    // After Commit, whether it succeeded or was refused, the descriptor is -1, so the replacement
    // no longer holds an open file.
    EXPECT_EQ(file.fd(), -1) << c.name;
    EXPECT_FALSE(file.Commit(c.replace)) << c.name << ": one commit only";
    ASSERT_TRUE(ReadFile(path, &got)) << c.name;
    EXPECT_EQ(got, c.after) << c.name;
  }
  // Every case ended with one file, so neither a refused nor a committed replacement left a
  // temporary.
  EXPECT_EQ(count_files(), 1);
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  // The mask 07777 keeps the set-id and sticky bits, so the 02700 case can be checked; 01000000
  // lies outside that mask and never equals an expected mode, so a missing file fails the
  // comparison.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 01000000;
}

TEST_F(FilesTest, APrivateFileIs0600WhateverItReplaces) {
  struct Case {
    const char* name;
    int before;  // -1: no file yet
  } cases[] = {{"new", -1}, {"0644 of an older version", 0644}, {"0666", 0666}, {"already 0600", 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/private.dat";
    ::unlink(path.c_str());
    if (c.before >= 0) {
      ASSERT_TRUE(ReplaceFile(path, "old", 0600));
      // The file is first made at 0600 and then given the case's mode, so ReplacePrivateFile must
      // reset a looser existing mode rather than keep it.
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.before)), 0);
    }
    ASSERT_TRUE(ReplacePrivateFile(path, "new"));
    std::string got;
    ASSERT_TRUE(ReadFile(path, &got));
    EXPECT_EQ(got, "new");
    EXPECT_EQ(ModeOf(path), 0600u);
  }
  // After all four cases only private.dat remains in the folder.
  EXPECT_EQ(std::system(("test $(ls -A '" + dir_ + "' | wc -l) -eq 1").c_str()), 0);
}

TEST_F(FilesTest, APrivateFolderIsMadeOrTightenedTo0700) {
  // after is the expected mode; the 02775 case shows that only the group and other permission bits
  // are cleared, while the set-group-id bit stays.
  struct Case {
    const char* name;
    const char* folder;  // under the test's folder
    int before;          // -1: not there
    unsigned after;
  } cases[] = {
      {"new", "logs", -1, 0700},
      {"new, with its parents", "home/data/keys", -1, 0700},
      {"0755 of an older version", "old", 0755, 0700},
      {"0775 with the set-group-id bit", "shared", 02775, 02700},
      {"already 0700", "mine", 0700, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.folder;
    if (c.before >= 0) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.before)), 0);
      // A file inside the existing folder shows that tightening keeps the folder's contents, as
      // checked at the end of the loop.
      ASSERT_TRUE(ReplaceFile(path + "/kept", "x"));
    }
    EXPECT_TRUE(CreatePrivateFolder(path));
    EXPECT_TRUE(FolderExists(path));
    EXPECT_EQ(ModeOf(path), c.after);
    if (c.before >= 0) {
      EXPECT_TRUE(FileExists(path + "/kept"));
    }
  }
  // A file where the folder should be.
  ASSERT_TRUE(ReplaceFile(dir_ + "/file", "x"));
  EXPECT_FALSE(CreatePrivateFolder(dir_ + "/file"));
  // The failed call leaves the file at the mode ReplaceFile gave it, 0644 here, so the file was
  // not chmodded.
  EXPECT_EQ(ModeOf(dir_ + "/file"), 0644u);
}

TEST_F(FilesTest, ReplaceIntoAMissingFolderFailsAndSetsTheLastError) {
  SetLastError(0);
  // The parent folder is missing, so the replace fails and records the error code that is read
  // back below.
  EXPECT_FALSE(ReplaceFile(dir_ + "/missing/a.dat", "x"));
  EXPECT_EQ(GetLastError(), 2u);
  std::string got = "stale";
  EXPECT_FALSE(ReadFile(dir_ + "/missing/a.dat", &got));
  // A failed read clears the output, so "stale" does not survive.
  EXPECT_TRUE(got.empty());
}

TEST_F(FilesTest, FoldersAndBackslashPaths) {
  // Backslashes are taken as separators, so this one call creates the three nested folders x, y
  // and z.
  EXPECT_TRUE(CreateFolders(dir_ + "\\x\\y\\z"));
  EXPECT_TRUE(FolderExists(dir_ + "/x/y/z"));
  EXPECT_TRUE(CreateFolder(dir_ + "/x"));  // already there
  // CreateFolder makes one level only: it succeeds on a folder that already exists but fails when
  // the parent q is missing.
  EXPECT_FALSE(CreateFolder(dir_ + "/q/r"));
  ASSERT_TRUE(AppendToFile(dir_ + "\\x\\f.txt", "ab"));
  // The second append uses the other separator form yet reaches the same file, so the bytes join
  // to "abcd".
  ASSERT_TRUE(AppendToFile(dir_ + "/x/f.txt", "cd"));
  std::string got;
  ASSERT_TRUE(ReadFile(dir_ + "/x/f.txt", &got));
  EXPECT_EQ(got, "abcd");
  EXPECT_TRUE(FileExists(dir_ + "/x/f.txt"));
  EXPECT_TRUE(RemoveFile(dir_ + "/x/f.txt"));
  EXPECT_FALSE(FileExists(dir_ + "/x/f.txt"));
}

// A file grown to a size holds real bytes up to it; a growth that cannot be written
// whole (here: past the process's file size limit) leaves the file as it was.
TEST_F(FilesTest, GrowFileWritesEveryByteOrLeavesTheFileAsItWas) {
  const std::string path = dir_ + "/reserve";
  // Starting at 1 shows that GrowFile writes the resulting size into the output.
  uint64_t size = 1;
  ASSERT_TRUE(GrowFile(path, 10000, &size));
  EXPECT_EQ(size, 10000u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // st_blocks counts 512-byte units, so at least 10000 allocated bytes means the file was written
  // out and not left sparse.
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 10000u);  // no hole
  std::string bytes;
  ASSERT_TRUE(ReadFile(path, &bytes));
  // No zero byte appears, so the filler is written data and not an unwritten range that reads back
  // as zeros.
  EXPECT_EQ(bytes.find('\0'), std::string::npos);
  ASSERT_TRUE(GrowFile(path, 5000, &size));  // already longer: nothing changes
  EXPECT_EQ(size, 10000u);
  ASSERT_TRUE(GrowFile(path, 20000, &size));
  std::string grown;
  ASSERT_TRUE(ReadFile(path, &grown));
  // Growing keeps the first 10000 bytes exactly as they were.
  EXPECT_EQ(grown.substr(0, 10000), bytes);
  uint64_t read_size = 0;
  ASSERT_TRUE(FileSize(path, &read_size));
  EXPECT_EQ(read_size, 20000u);
  EXPECT_FALSE(FileSize(dir_, &read_size));  // a folder has no file size

  // A write that fails half way.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit small = before;
  // A soft limit of 30000 bytes lies between the current 20000 and the 40000 asked for, so the
  // growth must fail part way.
  small.rlim_cur = 30000;
  // Writing past the limit raises SIGXFSZ, which ends the process by default; ignoring it makes
  // the write fail with EFBIG instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool grew = GrowFile(path, 40000, &size);
  // errno is saved at once, because setrlimit and signal run next and could change it.
  const int err = errno;
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(grew);
  EXPECT_EQ(err, EFBIG);
  // Both the reported size and the file on disk stay at 20000 after the failed growth.
  EXPECT_EQ(size, 20000u);
  ASSERT_TRUE(FileSize(path, &read_size));
  EXPECT_EQ(read_size, 20000u);
  EXPECT_FALSE(GrowFile(dir_ + "/no/such/folder/f", 10, &size));
  // When the file cannot be created, the reported size is 0.
  EXPECT_EQ(size, 0u);
  // Out of space and over quota both count as no room; a read-only file system does not.
  EXPECT_TRUE(IsNoRoomError(ENOSPC));
  EXPECT_TRUE(IsNoRoomError(EDQUOT));
  EXPECT_FALSE(IsNoRoomError(EROFS));
}

// A kill between the temporary's write and its rename leaves the temporary: it is
// found by its name and removed; files that only look alike are left alone.
TEST_F(FilesTest, LeftoversOfAnInterruptedReplaceAreRemoved) {
  const std::string path = dir_ + "/j.dat";
  ASSERT_TRUE(ReplaceFile(path, "journal"));
  // A leftover is the target's name followed by ".tmp" and exactly six letters or digits. Five or
  // seven characters, a '-' among them, another base name, an extra leading character or a bare
  // ".tmp" do not match.
  const struct {
    const char* name;
    bool leftover;
  } cases[] = {
      {"j.dat.tmpAbC123", true},  {"j.dat.tmp0zZ9aa", true},  {"j.dat.tmpAbC12", false},
      {"j.dat.tmpAbC1234", false}, {"j.dat.tmpAbC-23", false}, {"j.dat.bad-20261212-120000", false},
      {"k.dat.tmpAbC123", false},  {"j.dat.tmp", false},       {"xj.dat.tmpAbC123", false},
  };
  for (const auto& c : cases) ASSERT_TRUE(ReplaceFile(dir_ + "/" + c.name, "part"));
  // "FOLDER" has six letters, so the name fits the pattern and only the entry's kind keeps it from
  // being removed.
  ASSERT_TRUE(CreateFolder(dir_ + "/j.dat.tmpFOLDER"));  // not a file: left alone
  std::vector<std::string> removed = RemoveReplaceLeftovers(path);
  std::sort(removed.begin(), removed.end());
  // The returned paths are full paths joined from the target's folder; the order is not relied on,
  // hence the sort.
  EXPECT_EQ(removed, (std::vector<std::string>{dir_ + "/j.dat.tmp0zZ9aa", dir_ + "/j.dat.tmpAbC123"}));
  for (const auto& c : cases) EXPECT_EQ(FileExists(dir_ + "/" + c.name), !c.leftover) << c.name;
  EXPECT_TRUE(FolderExists(dir_ + "/j.dat.tmpFOLDER"));
  std::string kept;
  ASSERT_TRUE(ReadFile(path, &kept));
  EXPECT_EQ(kept, "journal");
  // A second pass finds nothing, and a missing folder gives an empty list rather than a failure.
  EXPECT_TRUE(RemoveReplaceLeftovers(path).empty());
  EXPECT_TRUE(RemoveReplaceLeftovers(dir_ + "/missing/j.dat").empty());
}

// The name rule is the one the replacement itself follows: the temporary of a
// replacement under way (as a kill would leave it) is found, and is the only file
// removed; the target is left whole.
TEST_F(FilesTest, TheTemporaryOfAReplacementIsALeftoverOfItsTarget) {
  const std::string path = dir_ + "/RudavarUrizNum.dat";
  ASSERT_TRUE(ReplaceFile(path, "42\r\n"));
  // The replacement is kept open and never committed, so its temporary exists as a kill would
  // leave it.
  ReplacementFile cut_short;
  ASSERT_TRUE(cut_short.Create(path));
  ASSERT_TRUE(cut_short.Write("43"));
  std::vector<std::string> names;
  // dir_ is absolute, so the entries' paths compare directly with path.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().string());
  ASSERT_EQ(names.size(), 2u);
  const std::string temp = names[0] == path ? names[1] : names[0];
  // Only the temporary is returned, which shows that ReplacementFile names it by the same rule the
  // removal matches.
  EXPECT_EQ(RemoveReplaceLeftovers(path), std::vector<std::string>{temp});
  EXPECT_FALSE(FileExists(temp));
  std::string kept;
  ASSERT_TRUE(ReadFile(path, &kept));
  EXPECT_EQ(kept, "42\r\n");
}

// The leftovers of every file of a folder whose name is accepted, each with the file
// it was to become; the temporaries of other names, names that only look alike and
// what is not a file are left alone.
TEST_F(FilesTest, LeftoversOfTheAcceptedNamesOfAFolderAreRemoved) {
  const auto is_report = [](std::string_view name) {
    // The target name needs the prefix, the ".log" end and at least one character between them, so
    // 9 + 4 + 1 = 14 is the shortest accepted size; ".tmpAbC123" alone has an empty target and is
    // rejected.
    return name.size() > 13 && name.substr(0, 9) == "EMVParam_" && name.substr(name.size() - 4) == ".log";
  };
  const struct {
    const char* name;
    bool leftover;
  } cases[] = {
      {"EMVParam_1234_5678.log.tmpAbC123", true},  {"EMVParam_99_.log.tmp0zZ9aa", true},
      {"EMVParam_1234_5678.log", false},           {"EMVParam_1234_5678.log.tmpAbC12", false},
      {"EMVParam_1234_5678.log.tmpAbC_23", false}, {"EMVParam_1234_5678.txt.tmpAbC123", false},
      {"Other_1234_5678.log.tmpAbC123", false},    {".tmpAbC123", false},
      {"EMVParam_1234_5678.log.tmp", false},       {"EMVParam_1234_5678.log.bak", false},
  };
  const std::string folder = dir_ + "/PARAM_LOADS";
  ASSERT_TRUE(CreateFolder(folder));
  for (const auto& c : cases) ASSERT_TRUE(ReplaceFile(folder + "/" + c.name, "part"));
  ASSERT_TRUE(CreateFolder(folder + "/EMVParam_1_2.log.tmpFOLDER"));
  // A symbolic link named like a leftover must survive; lstat examines the link itself and not the
  // file it points to.
  ASSERT_EQ(::symlink("EMVParam_1234_5678.log", (folder + "/EMVParam_1_2.log.tmpLINK00").c_str()), 0);

  // The predicate is asked about the target name, which is what remains once the temporary's
  // suffix is taken off; each result pairs the temporary with that target.
  std::vector<ReplaceLeftover> removed = RemoveReplaceLeftoversIn(folder, is_report);
  std::sort(removed.begin(), removed.end(),
            [](const ReplaceLeftover& a, const ReplaceLeftover& b) { return a.path < b.path; });
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].path, folder + "/EMVParam_1234_5678.log.tmpAbC123");
  EXPECT_EQ(removed[0].target, folder + "/EMVParam_1234_5678.log");
  EXPECT_EQ(removed[1].path, folder + "/EMVParam_99_.log.tmp0zZ9aa");
  EXPECT_EQ(removed[1].target, folder + "/EMVParam_99_.log");
  for (const auto& c : cases) EXPECT_EQ(FileExists(folder + "/" + c.name), !c.leftover) << c.name;
  EXPECT_TRUE(FolderExists(folder + "/EMVParam_1_2.log.tmpFOLDER"));
  struct stat st {};
  EXPECT_EQ(::lstat((folder + "/EMVParam_1_2.log.tmpLINK00").c_str(), &st), 0) << "a link is not a temporary";

  EXPECT_TRUE(RemoveReplaceLeftoversIn(folder, is_report).empty());
  EXPECT_TRUE(RemoveReplaceLeftoversIn(dir_ + "/missing", is_report).empty());
  // The working folder, named by its relative path, gives relative paths.
  ASSERT_TRUE(ReplaceFile(folder + "/RudavarUrizNum.dat.tmpAbC123", "1"));
  const std::string previous = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(folder.c_str()), 0);
  // The working folder is restored before any assertion on the result, so a failing check cannot
  // leave later tests running inside it.
  removed = RemoveReplaceLeftoversIn(".", [](std::string_view name) { return name == "RudavarUrizNum.dat"; });
  ASSERT_EQ(::chdir(previous.c_str()), 0);
  ASSERT_EQ(removed.size(), 1u);
  // The folder is joined exactly as given, so "." yields paths that start with "./".
  EXPECT_EQ(removed[0].path, "./RudavarUrizNum.dat.tmpAbC123");
  EXPECT_EQ(removed[0].target, "./RudavarUrizNum.dat");
}

TEST_F(FilesTest, LineReaderHoldsAtMostItsBoundOfALine) {
  struct Line {
    std::string text;
    uint64_t length;
    bool whole;
  };
  const std::string big(200000, 'b');  // spans several buffers
  // In "lines", "cdefghij" comes back as "cdefgh" with length 8, and a file with no final line end
  // gives a last line with whole false. Only '\n' ends a line: a zero byte, '\r' and 0x1C stay in
  // the line.
  const struct {
    const char* name;
    std::string file;
    std::vector<Line> lines;
  } cases[] = {
      {"empty", "", {}},
      {"lines", "ab\n\ncdefghij\n", {{"ab", 2, true}, {"", 0, true}, {"cdefgh", 8, true}}},
      {"no last line end", "ab\ncd", {{"ab", 2, true}, {"cd", 2, false}}},
      {"at the bound", "abcdef\n", {{"abcdef", 6, true}}},
      {"a long line between short ones", "x\n" + big + "\ny\n", {{"x", 1, true}, {"bbbbbb", 200000, true}, {"y", 1, true}}},
      {"a long last line", big, {{"bbbbbb", 200000, false}}},
      {"bytes of every kind", std::string("a\0\r\x1c\n", 5), {{std::string("a\0\r\x1c", 4), 4, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/lines";
    ASSERT_TRUE(ReplaceFile(path, c.file));
    // The bound of 6 keeps at most six bytes of each line; length still reports the full line
    // length, and whole tells whether a line end closed the line.
    LineReader reader(6);
    ASSERT_TRUE(reader.Open(path));
    std::string line;
    uint64_t length = 0;
    bool whole = false;
    for (const Line& want : c.lines) {
      ASSERT_TRUE(reader.Next(&line, &length, &whole));
      EXPECT_EQ(line, want.text);
      EXPECT_EQ(length, want.length);
      EXPECT_EQ(whole, want.whole);
    }
    // After the last line Next returns false while Failed stays false, which tells a normal end
    // apart from a read error.
    EXPECT_FALSE(reader.Next(&line, &length, &whole));
    EXPECT_FALSE(reader.Failed());
  }
  LineReader missing(6);
  // Open fails for a file that does not exist.
  EXPECT_FALSE(missing.Open(dir_ + "/none"));
}

TEST(TextModeTest, LineEndsAsTheTextModeWroteThem) {
  // ToTextMode puts '\r' before every '\n', even one already preceded by '\r', so "x\r\n" becomes
  // "x\r\r\n"; text without '\n' is returned unchanged.
  struct Case { const char* in; const char* out; } cases[] = {
      {"", ""}, {"a\n", "a\r\n"}, {"a\nb\n\n", "a\r\nb\r\n\r\n"}, {"x\r\n", "x\r\r\n"}, {"no end", "no end"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ToTextMode(c.in), c.out) << c.in;
  }
  // FromTextMode undoes this: each "\r\n" becomes "\n", so "\r\r\n" gives back "\r\n", and a '\r'
  // not followed by '\n' is kept.
  EXPECT_EQ(FromTextMode("a\r\nb\r\r\n\r"), "a\nb\r\n\r");
}

}  // namespace
}  // namespace platform::fs
