// Files and folders as the program uses them: whole-file reads, atomic replacement,
// appends, folder creation, and the CR LF line ends that the program's text files
// carry. Paths may be written with '\' as on the original platform; every function
// turns them into '/' first. Stateless; safe from any thread (files are not locked).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fs {

// "\" becomes "/".
std::string NativePath(std::string_view path);

bool FileExists(const std::string& path);
bool FolderExists(const std::string& path);
// Creates one folder (its parent must exist). True when it exists afterwards.
bool CreateFolder(const std::string& path);
// Creates a folder and every missing parent. True when it exists afterwards.
bool CreateFolders(const std::string& path);
// A folder for its owner only (0700): creates it (and missing parents, as
// CreateFolders does) or, when it exists with wider rights (an older version made it
// 0755), takes the group's and others' rights away. True when it exists afterwards
// and is the owner's only.
bool CreatePrivateFolder(const std::string& path);
// Whether the calling process may write into the file or folder (access W_OK). False
// (errno set) when it may not or the path does not exist.
bool CanWrite(const std::string& path);
bool RemoveFile(const std::string& path);
// Moves a file (or folder) to a new name that must not exist yet: nothing is ever
// overwritten. False (and the last error set) when it cannot be moved.
bool MoveToNewName(const std::string& from, const std::string& to);
// Gives a file a second name that must not exist yet, without copying where a hard
// link can be made (else a copy of mode). The file keeps its first name. False (and
// the last error set) when it cannot.
bool KeepAsNewName(const std::string& from, const std::string& to, unsigned mode = 0600);

// Reads a whole file. False (and out emptied) when it cannot be read.
bool ReadFile(const std::string& path, std::string* out);
// The size of a regular file; false when there is none at path.
bool FileSize(const std::string& path, uint64_t* size);

// Makes the file at least `size` bytes long with every byte written (no sparse hole,
// nothing a compressing file system could fold away) and synced, creating it with
// mode when missing; what it held stays. False (errno and the last error set) when
// that fails; what this call added is cut off again. *now_size := the file's size
// afterwards (0 when it does not exist).
bool GrowFile(const std::string& path, uint64_t size, uint64_t* now_size, unsigned mode = 0600);
// Whether an errno says the file system has no room (full, or the quota used up).
bool IsNoRoomError(int err);

// Replaces the file's contents so that a crash at any moment leaves either the old
// file or the new one: write a temporary file beside it, fsync, rename over the old
// one, fsync the folder. mode applies to a newly created file. Sets the last error
// on failure.
bool ReplaceFile(const std::string& path, std::string_view bytes, unsigned mode = 0644);
// ReplaceFile for a file that is its owner's only: the new file is 0600 whatever the
// mode of the file it replaces.
bool ReplacePrivateFile(const std::string& path, std::string_view bytes);

// The temporary files beside path that replacements of path (ReplaceFile,
// ReplacePrivateFile) left when the process was killed before their rename: the
// regular files of path's folder named path's name, ".tmp" and six letters or
// digits. Removes them and returns the paths removed (those that could not be
// removed are left out). Call it only while no replacement of path is under way (at
// start, before the file's writer runs): it would take that one's temporary too.
std::vector<std::string> RemoveReplaceLeftovers(const std::string& path);

// A temporary file removed by RemoveReplaceLeftoversIn, and the file whose
// replacement left it.
struct ReplaceLeftover {
  std::string path;    // folder + "/" + the temporary's name
  std::string target;  // folder + "/" + the name it was to be renamed to
};
// RemoveReplaceLeftovers for every file of folder whose name is_target accepts (for
// files whose names vary, as one per merchant): removes the regular files named such
// a name, ".tmp" and six letters or digits, and returns those removed, in no
// particular order. The same rule holds: only while no replacement of those files is
// under way. A folder that is missing or cannot be read has none.
std::vector<ReplaceLeftover> RemoveReplaceLeftoversIn(const std::string& folder,
                                                      const std::function<bool(std::string_view name)>& is_target);

// Reads a file line by line ('\n' ends a line and is not returned), holding at most
// max_line bytes of any line: of a longer line it returns the first max_line bytes
// and its full length, and skips the rest without keeping it. Whatever the file, it
// holds max_line bytes and one buffer of 64 KiB. Not thread-safe; one reader per
// file.
class LineReader {
 public:
  explicit LineReader(size_t max_line) : max_line_(max_line) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  // False (errno set) when the file cannot be opened.
  bool Open(const std::string& path);
  // The next line: *line its first max_line bytes at most, *length its full length,
  // *whole whether a '\n' ended it (false only for the last line of a file that does
  // not end with one). False at the end of the file or on a read error (Failed).
  bool Next(std::string* line, uint64_t* length, bool* whole);
  bool Failed() const { return failed_; }

 private:
  // Refills the buffer; false at the end of the file or on an error.
  bool Fill();

  size_t max_line_;
  int fd_ = -1;
  bool failed_ = false;
  std::string buffer_;
  size_t start_ = 0;  // the first byte of buffer_ not yet returned
  size_t end_ = 0;    // the bytes buffer_ holds
};

// Appends bytes to a file, creating it when missing. Sets the last error on failure.
bool AppendToFile(const std::string& path, std::string_view bytes);

// What a text-mode write stores: every "\n" becomes "\r\n" (a "\r\n" in the input
// therefore becomes "\r\r\n", as the original platform wrote it).
std::string ToTextMode(std::string_view text);
// What a text-mode read returns: every "\r\n" becomes "\n".
std::string FromTextMode(std::string_view bytes);

// The atomic replacement itself, for writers that stream a file or set its mode and
// times first: a new file beside the target that is put in its place in one step
// (ReplaceFile runs on it). The bytes are synced before the move and the folder after
// it, so a crash at any moment leaves the target as it was or as written. The
// temporary file goes when the object goes without having been committed. Not
// copyable; one thread. Sets the last error on failure.
class ReplacementFile {
 public:
  ReplacementFile() = default;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();

  // Creates the temporary file (mode 0600 until changed) beside target.
  bool Create(const std::string& target);
  // The open temporary file until Commit; -1 before Create and after Commit.
  int fd() const { return fd_; }
  // Writes all bytes; false on any error.
  bool Write(std::string_view bytes);
  // Syncs and closes the file, then puts it under the target's name: over what is
  // there (replace), or only when nothing is (!replace: nothing is overwritten). The
  // folder is synced afterwards. False when any step fails; the target is then as it
  // was.
  bool Commit(bool replace);

 private:
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// A file kept open for appending, for writers that add many records per open.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile() { Close(); }

  // Opens (creating when missing, with mode) with the position at the end. The mode
  // of an existing file is left as it is.
  bool Open(const std::string& path, unsigned mode = 0644);
  // Writes all bytes; false on any error.
  bool Write(std::string_view bytes);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace platform::fs
