// Helpers shared by the library's file code (not for use outside util/): reading a
// folder's names, copying bytes between descriptors and moving without replacing.
// (Atomic replacement is platform/fs's ReplacementFile.) Every descriptor is
// close-on-exec. Stateless; no locks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qx::fs_internal {

// Appends the names in the open folder dirFd, "." and ".." left out, in the
// folder's own order. dirFd itself stays open and is not moved.
bool ReadFolderNames(int dirFd, std::vector<std::string>* names);

// Writes all bytes (retrying short writes and interruptions).
bool WriteAll(int fd, const void* bytes, size_t count);
// Copies from the current position of in to its end into out.
bool CopyBytes(int in, int out);

// Moves from to to, refusing when anything exists under to (renameat2 with
// RENAME_NOREPLACE; where the file system cannot do that, link then unlink).
bool MoveNoReplace(const std::string& from, const std::string& to);

// The folder of a path: the text before its last '/' ("/" for a path directly
// below the root, "." for a bare name).
std::string FolderOf(const std::string& path);

}  // namespace qx::fs_internal
