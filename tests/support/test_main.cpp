// The main() of every test binary that kvr_test builds. ctest runs each case in a
// process of its own, side by side; so that no two of them meet, each run gets
//  - a scratch folder of its own: a fresh folder in the working folder ctest gives
//    (the binary's ".scratch" folder), made the run's working folder, and removed
//    after a run that passed (kept, and named on stderr, after one that failed);
//  - where the machine allows one, a network namespace of its own with its loopback
//    up (see own_network.h): its ports and abstract socket names (the server's
//    instance locks, the management pipe) are its own, also beside a server that
//    runs on the machine. KVR_TEST_SHARED_NETWORK=1 keeps the machine's namespace.
// A listing (--gtest_list_tests, run while the build registers the cases) and a death
// test's child (re-run in its parent's folder) get neither.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/own_network.h"

namespace {

bool HasFlag(int argc, char** argv, const char* prefix) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

// The folder's name: the case filter ctest passes ("Suite.Case"), in letters a
// file name takes, or "run" when the whole binary runs.
std::string RunName(int argc, char** argv) {
  static const char kFilter[] = "--gtest_filter=";
  std::string name;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kFilter, sizeof kFilter - 1) == 0) name = argv[i] + sizeof kFilter - 1;
  }
  for (char& c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    if (!plain) c = '_';
  }
  if (name.size() > 120) name.resize(120);
  return name.empty() ? std::string("run") : name;
}

// A fresh folder "<name>-XXXXXX" in the current working folder, made the working
// folder; its absolute path, or "" (with the reason on stderr) when it cannot be made.
std::string EnterScratchFolder(const std::string& name) {
  std::error_code error;
  const std::filesystem::path parent = std::filesystem::current_path(error);
  if (error) {
    std::fprintf(stderr, "test scratch folder: no working folder: %s\n", error.message().c_str());
    return "";
  }
  std::string pattern = (parent / (name + "-XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr || ::chdir(buffer.data()) != 0) {
    std::fprintf(stderr, "test scratch folder in %s: %s\n", parent.c_str(), std::strerror(errno));
    return "";
  }
  return buffer.data();
}

void LeaveScratchFolder(const std::string& folder, bool passed) {
  const std::filesystem::path path(folder);
  if (::chdir(path.parent_path().c_str()) != 0) return;
  if (!passed) {
    std::fprintf(stderr, "test scratch folder kept: %s\n", folder.c_str());
    return;
  }
  std::error_code error;
  std::filesystem::remove_all(path, error);  // a test that left a folder it cannot enter keeps it
}

}  // namespace

int main(int argc, char** argv) {
  const bool inner = HasFlag(argc, argv, "--gtest_list_tests") ||
                     HasFlag(argc, argv, "--gtest_internal_run_death_test");
  const std::string name = RunName(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  if (inner) return RUN_ALL_TESTS();

  // While the process has one thread.
  if (std::getenv("KVR_TEST_SHARED_NETWORK") == nullptr) {
    std::string why_not;
    if (!kvr_test::EnterOwnNetwork(&why_not)) {
      std::fprintf(stderr, "test: no network namespace of this run's own: %s\n", why_not.c_str());
      // The build lets the runs go side by side, which in one namespace would share
      // ports, the server's instance locks and the pipe: a failure, not a quiet race.
      if (KVR_TEST_RUNS_SIDE_BY_SIDE) return 1;
    }
  }
  const std::string folder = EnterScratchFolder(name);
  if (folder.empty()) return 1;
  const int result = RUN_ALL_TESTS();
  LeaveScratchFolder(folder, result == 0);
  return result;
}
