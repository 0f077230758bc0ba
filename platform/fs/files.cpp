/*
 * Implements the file helpers on POSIX calls: each public function first turns '\' into '/' with
 * NativePath, works on descriptors, and on failure hands errno to SetLastError through
 * ErrorCodeFromErrno. Atomic replacement runs through ReplacementFile: Create makes a mkostemp
 * temporary named target + ".tmp" + six characters, Write fills it, and Commit syncs, closes,
 * renames it into place and syncs the parent folder. The destructor unlinks a temporary that was
 * never committed. RemoveLeftovers finds such temporaries by parsing names with ReplaceTargetName,
 * so that parsing must keep matching the name Create builds.
 */
#include "platform/fs/files.h"

#include <cerrno>
#include <cstdio>  // renameat2
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/text/format.h"

namespace platform::fs {
namespace {

// write may take fewer bytes than asked, so it loops until all are written. EINTR retries, and any
// other error returns false with errno left for the caller to record.
bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Examples: "a/b" gives "a", "/x" gives "/", and "x" gives ".". Commit opens this folder to fsync
// it.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void SetLastErrorFromErrno() { SetLastError(ErrorCodeFromErrno(errno)); }

}  // namespace

std::string NativePath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(NativePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FolderExists(const std::string& path) {
  struct stat st {};
  return ::stat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateFolder(const std::string& path) {
  const std::string p = NativePath(path);
  if (::mkdir(p.c_str(), 0755) == 0) return true;
  // EEXIST counts as success only when a folder is there; a file of that name is a failure.
  if (errno == EEXIST && FolderExists(p)) return true;
  SetLastErrorFromErrno();
  return false;
}

bool CreateFolders(const std::string& path) {
  const std::string p = NativePath(path);
  if (p.empty()) return false;
  // The search starts at 1 so a leading '/' gives no empty prefix. For "/a/b/c" it makes "/a" and
  // "/a/b", and CreateFolder makes "/a/b/c". EEXIST is tolerated for a folder made meanwhile.
  for (size_t pos = p.find('/', 1); pos != std::string::npos; pos = p.find('/', pos + 1)) {
    const std::string part = p.substr(0, pos);
    if (!FolderExists(part) && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      SetLastErrorFromErrno();
      return false;
    }
  }
  return CreateFolder(p);
}

bool CreatePrivateFolder(const std::string& path) {
  const std::string p = NativePath(path);
  if (p.empty()) return false;
  const size_t slash = p.find_last_of('/');
  // slash == 0 means the parent is the root, which is not created.
  if (slash != std::string::npos && slash > 0) {
    const std::string parent = p.substr(0, slash);
    if (!FolderExists(parent) && !CreateFolders(parent)) return false;
  }
  if (::mkdir(p.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) {
    SetLastErrorFromErrno();
    return false;
  }
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastError(ErrorCodeFromErrno(EEXIST));
    return false;
  }
  if ((st.st_mode & 077) == 0) return true;
  // It keeps the owner bits and the 07000 special bits and drops the rest: 0755 becomes 0700.
  if (::chmod(p.c_str(), st.st_mode & 07700) == 0) return true;
  SetLastErrorFromErrno();
  return false;
}

bool CanWrite(const std::string& path) { return ::access(NativePath(path).c_str(), W_OK) == 0; }

bool RemoveFile(const std::string& path) {
  if (::unlink(NativePath(path).c_str()) == 0) return true;
  SetLastErrorFromErrno();
  return false;
}

bool ReadFile(const std::string& path, std::string* out) {
  // Cleared first so that every false return leaves out empty.
  out->clear();
  const int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno();
      ::close(fd);
      out->clear();
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool FileSize(const std::string& path, uint64_t* size) {
  struct stat st {};
  if (::stat(NativePath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool GrowFile(const std::string& path, uint64_t size, uint64_t* now_size, unsigned mode) {
  *now_size = 0;
  // There is no O_TRUNC, so existing bytes stay and writing starts at the current end.
  const int fd = ::open(NativePath(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    SetLastErrorFromErrno();
    return false;
  }
  const off_t start = st.st_size;
  // Bytes that differ from block to block: written for real on every file system.
  char block[4096];
  // Xorshift seeded from the start offset. The "| 1u" makes every byte odd and never zero, so no
  // block is all zeros.
  uint32_t state = 0x9E3779B9u ^ static_cast<uint32_t>(start);
  bool ok = ::lseek(fd, start, SEEK_SET) == start;
  // When size <= start nothing is written, but the file is still synced. For start 1000 and size
  // 10000 the writes are 4096, 4096 and 808 bytes.
  for (uint64_t at = static_cast<uint64_t>(start); ok && at < size;) {
    for (char& c : block) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      c = static_cast<char>(state | 1u);
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof block, size - at));
    ok = WriteAll(fd, std::string_view(block, n));
    at += n;
  }
  if (ok) ok = ::fsync(fd) == 0;
  // errno is captured before ftruncate and fsync can overwrite it.
  int err = ok ? 0 : errno;
  // On failure it cuts back to start, removing only what this call added.
  if (!ok && ::ftruncate(fd, start) == 0) ::fsync(fd);
  // A close error counts only when every earlier step succeeded.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  uint64_t now = 0;
  // If the file is missing, FileSize fails and now stays 0.
  FileSize(path, &now);
  *now_size = now;
  if (!ok) {
    errno = err;
    SetLastErrorFromErrno();
  }
  return ok;
}

bool IsNoRoomError(int err) { return err == ENOSPC || err == EDQUOT; }

bool MoveToNewName(const std::string& from, const std::string& to) {
  const std::string source = NativePath(from);
  const std::string target = NativePath(to);
  // The file system refuses to replace the target in the same step where it can;
  // elsewhere a hard link fails when the target exists, so nothing is overwritten,
  // and a folder (which cannot be linked) is renamed after the same check.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL or ENOSYS means renameat2 or its flag is not available here. Any other error, EEXIST
  // included, is final.
  if (errno != EINVAL && errno != ENOSYS) {
    SetLastErrorFromErrno();
    return false;
  }
  // link fails when the target exists. If the source name cannot then be unlinked, the new link is
  // removed so the file keeps only its old name.
  if (::link(source.c_str(), target.c_str()) == 0) {
    if (::unlink(source.c_str()) == 0) return true;
    SetLastErrorFromErrno();
    ::unlink(target.c_str());
    return false;
  }
  // Only these errors (a folder, another device, no link support) fall through to the check and
  // plain rename.
  if (errno != EPERM && errno != EXDEV && errno != ENOTSUP) {
    SetLastErrorFromErrno();
    return false;
  }
  struct stat st {};
  // lstat also counts a dangling symlink at the target as existing.
  if (::lstat(target.c_str(), &st) == 0) {
    errno = EEXIST;
    SetLastErrorFromErrno();
    return false;
  }
  if (::rename(source.c_str(), target.c_str()) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool KeepAsNewName(const std::string& from, const std::string& to, unsigned mode) {
  const std::string source = NativePath(from);
  const std::string target = NativePath(to);
  // A hard link shares the file's contents and keeps its first name.
  if (::link(source.c_str(), target.c_str()) == 0) return true;
  if (errno != EPERM && errno != EXDEV && errno != ENOTSUP) {
    SetLastErrorFromErrno();
    return false;
  }
  std::string bytes;
  if (!ReadFile(from, &bytes)) return false;
  // O_EXCL makes an existing target fail the copy.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  const bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  if (!ok) SetLastErrorFromErrno();
  ::close(fd);
  // A partial copy is removed so the target name stays free.
  if (!ok) ::unlink(target.c_str());
  return ok;
}

namespace {

// keep_mode: an existing file's mode carries over to its replacement.
bool Replace(const std::string& path, std::string_view bytes, unsigned mode, bool keep_mode) {
  const std::string p = NativePath(path);
  ReplacementFile file;
  if (!file.Create(p)) return false;
  struct stat st {};
  const mode_t final_mode =
      keep_mode && ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : static_cast<mode_t>(mode);
  if (::fchmod(file.fd(), final_mode) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  // If Write fails, the ReplacementFile destructor unlinks the temporary.
  return file.Write(bytes) && file.Commit(true);
}

}  // namespace

bool ReplaceFile(const std::string& path, std::string_view bytes, unsigned mode) {
  return Replace(path, bytes, mode, true);
}

// keep_mode false: the result is always 0600.
bool ReplacePrivateFile(const std::string& path, std::string_view bytes) { return Replace(path, bytes, 0600, false); }

namespace {

constexpr std::string_view kReplaceTmp = ".tmp";
constexpr size_t kReplaceRandom = 6;  // the letters or digits mkostemp puts for "XXXXXX"

// The name of the file whose replacement (ReplacementFile::Create: the target's
// name, ".tmp", mkostemp's six letters or digits) made a temporary of this name, or
// "" when the name is not one such a replacement makes.
std::string_view ReplaceTargetName(std::string_view name) {
  // The suffix is 10 characters. For example, "orders.dat.tmpA1b2C3" gives "orders.dat".
  const size_t suffix = kReplaceTmp.size() + kReplaceRandom;
  // "<=" rejects a bare ".tmpA1b2C3", whose base would be empty.
  if (name.size() <= suffix) return {};
  const std::string_view base = name.substr(0, name.size() - suffix);
  if (name.substr(base.size(), kReplaceTmp.size()) != kReplaceTmp) return {};
  for (const char c : name.substr(name.size() - kReplaceRandom)) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return {};
  }
  return base;
}

// Removes the regular files of folder (ending in '/', or "" for the working folder)
// that are replacement temporaries of a name is_target accepts.
std::vector<ReplaceLeftover> RemoveLeftovers(const std::string& folder,
                                             const std::function<bool(std::string_view)>& is_target) {
  std::vector<ReplaceLeftover> removed;
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return removed;
  // Names are collected first and unlinked after closedir, so the folder is not changed while it
  // is being read.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view target = ReplaceTargetName(entry->d_name);
    if (!target.empty() && is_target(target)) names.push_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string temp = folder + name;
    struct stat st {};
    // lstat skips symlinks and folders, so only regular files are removed.
    if (::lstat(temp.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(temp.c_str()) == 0) {
      removed.push_back({temp, folder + std::string(ReplaceTargetName(name))});
    }
  }
  return removed;
}

}  // namespace

std::vector<std::string> RemoveReplaceLeftovers(const std::string& path) {
  const std::string p = NativePath(path);
  const size_t slash = p.find_last_of('/');
  // "data/x.cfg" gives the prefix "data/" and the base "x.cfg". With no slash the prefix is "",
  // which RemoveLeftovers reads as ".".
  const std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  const std::string prefix = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  std::vector<std::string> removed;
  for (ReplaceLeftover& leftover : RemoveLeftovers(prefix, [&](std::string_view name) { return name == base; })) {
    removed.push_back(std::move(leftover.path));
  }
  return removed;
}

std::vector<ReplaceLeftover> RemoveReplaceLeftoversIn(const std::string& folder,
                                                      const std::function<bool(std::string_view name)>& is_target) {
  std::string prefix = NativePath(folder);
  // An empty folder yields nothing rather than the working folder.
  if (prefix.empty()) return {};
  if (prefix.back() != '/') prefix += '/';
  return RemoveLeftovers(prefix, is_target);
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineReader::Open(const std::string& path) {
  // Reopening closes the previous file and resets the buffer position and the failure flag.
  if (fd_ >= 0) ::close(fd_);
  failed_ = false;
  start_ = end_ = 0;
  fd_ = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  buffer_.resize(64 * 1024);
  return true;
}

bool LineReader::Fill() {
  if (fd_ < 0 || failed_) return false;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    // Only a read error sets failed_, which makes later calls stop at once; the end of the file
    // does not set it.
    if (n < 0) failed_ = true;
    if (n <= 0) return false;
    start_ = 0;
    end_ = static_cast<size_t>(n);
    return true;
  }
}

bool LineReader::Next(std::string* line, uint64_t* length, bool* whole) {
  line->clear();
  *length = 0;
  *whole = false;
  bool any = false;
  for (;;) {
    // When no bytes were read the result is false. A partial last line, or one cut short by a read
    // error, returns true with *whole false, so callers check Failed.
    if (start_ == end_ && !Fill()) return any;
    any = true;
    const char* begin = buffer_.data() + start_;
    const void* newline = std::memchr(begin, '\n', end_ - start_);
    const size_t take = newline ? static_cast<size_t>(static_cast<const char*>(newline) - begin) : end_ - start_;
    // For max_line 4 and "abcdefg\n", *line is "abcd", *length is 7 and *whole is true.
    if (line->size() < max_line_) line->append(begin, std::min(take, max_line_ - line->size()));
    *length += take;
    start_ += take;
    if (newline) {
      // Skips the '\n'. A file ending in '\n' therefore gives no extra empty line.
      ++start_;
      *whole = true;
      return true;
    }
  }
}

bool AppendToFile(const std::string& path, std::string_view bytes) {
  AppendFile f;
  // The AppendFile destructor closes the file. A new file gets the default mode 0644.
  return f.Open(path) && f.Write(bytes);
}

std::string ToTextMode(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::string FromTextMode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    // A lone '\r' is kept, and "\r\r\n" becomes "\r\n".
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    out.push_back(bytes[i]);
  }
  return out;
}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty() && !committed_) ::unlink(temp_.c_str());
}

bool ReplacementFile::Create(const std::string& target) {
  // Each object allows one Create only.
  if (fd_ >= 0 || !temp_.empty()) return false;
  target_ = NativePath(target);
  std::string temp = target_ + ".tmpXXXXXX";
  // mkostemp replaces the XXXXXX in temp's buffer and creates the file exclusively with mode 0600.
  fd_ = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd_ < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  temp_ = std::move(temp);
  return true;
}

bool ReplacementFile::Write(std::string_view bytes) {
  if (fd_ < 0) return false;
  if (WriteAll(fd_, bytes)) return true;
  SetLastErrorFromErrno();
  return false;
}

bool ReplacementFile::Commit(bool replace) {
  if (fd_ < 0 || committed_) return false;
  bool ok = ::fsync(fd_) == 0;
  if (!ok) SetLastErrorFromErrno();
  if (::close(fd_) != 0 && ok) {
    SetLastErrorFromErrno();
    ok = false;
  }
  // Set even on failure, so the destructor does not close again and Write refuses. The temporary
  // is still unlinked later because committed_ stays false.
  fd_ = -1;
  if (!ok) return false;
  if (replace) {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      SetLastErrorFromErrno();
      return false;
    }
  } else if (!MoveToNewName(temp_, target_)) {
    return false;
  }
  // Set before the folder sync, so the destructor leaves the name alone. A folder that fails to
  // open or sync does not change the true result.
  committed_ = true;
  const int dir = ::open(ParentOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool AppendFile::Open(const std::string& path, unsigned mode) {
  Close();
  // O_APPEND puts every write at the current end of the file.
  fd_ = ::open(NativePath(path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd_ < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool AppendFile::Write(std::string_view bytes) {
  if (fd_ < 0) return false;
  if (WriteAll(fd_, bytes)) return true;
  SetLastErrorFromErrno();
  return false;
}

void AppendFile::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace platform::fs
