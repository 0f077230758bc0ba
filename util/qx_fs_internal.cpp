/*
 * Thin POSIX helpers: ReadFolderNames reads entries through a duplicate descriptor, CopyBytes
 * feeds each read to WriteAll, and MoveNoReplace falls back to link plus unlink.
 */
#include "util/qx_fs_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace qx::fs_internal {

bool ReadFolderNames(int dirFd, std::vector<std::string>* names) {
  // fdopendir hands the descriptor to closedir, so a duplicate keeps the caller's dirFd open.
  const int copy = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    close(copy);
    return false;
  }
  // The duplicate shares dirFd's offset, so an earlier listing would otherwise leave nothing to
  // read.
  rewinddir(dir);
  bool ok = true;
  while (true) {
    // Cleared so a null entry separates the end of the folder (errno still 0) from a read error.
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  closedir(dir);
  return ok;
}

bool WriteAll(int fd, const void* bytes, size_t count) {
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    const ssize_t n = write(fd, p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool CopyBytes(int in, int out) {
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = read(in, buffer, sizeof(buffer));
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!WriteAll(out, buffer, static_cast<size_t>(n))) return false;
  }
}

bool MoveNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these errors mean the flag is unsupported; EEXIST and the rest are final.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // The file system cannot refuse the replacement itself: a hard link can.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  if (unlink(from.c_str()) != 0) {
    // Dropping the new link leaves the file only under from again.
    unlink(to.c_str());
    return false;
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace qx::fs_internal
