// Where a test keeps its temporary files and folders. The test main points TMPDIR of
// every case at a folder inside the case's scratch folder, so a path built here lies
// in the case's own space and goes with it; only a binary run outside that main (a
// fuzz target, a hand run of a single binary with TMPDIR unset) falls back to /tmp.
#pragma once

#include <cstdlib>
#include <string>

namespace kvr_test {

// The folder for temporary files: $TMPDIR when set and not empty, else "/tmp"; no
// trailing '/'. Reads the environment on each call; takes no lock.
inline std::string TempRoot() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string root = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// name in TempRoot(): the path to give mkdtemp()/mkstemp() (name ending in
// "XXXXXX") or to make a file at. Makes nothing itself.
inline std::string TempPath(const std::string& name) {
  const std::string root = TempRoot();
  return (root == "/" ? std::string() : root) + "/" + name;
}

}  // namespace kvr_test
