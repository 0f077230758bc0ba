// The main() of every test binary that kvr_test builds. ctest runs each case in a
// process of its own, side by side; so that no two of them meet, each run gets
//  - a scratch folder of its own: a fresh folder in the working folder ctest gives
//    (the binary's ".scratch" folder), removed after a run that passed (kept, and
//    named on stderr, after one that failed). In it, work/ is the run's working
//    folder, and the user's folders point into it, so that no test (nor a program it
//    starts, which inherits them) reaches the files of the user who runs the tests:
//    HOME is home/, KVR_HOME home/kvr, XDG_CONFIG_HOME, XDG_DATA_HOME,
//    XDG_CACHE_HOME and XDG_STATE_HOME their usual places under home/, and
//    XDG_RUNTIME_DIR run/ (made mode 0700, as the run's owner's only), and TMPDIR
//    tmp/ (mode 0700), where the tests' temporary folders go (tests/support/
//    temp_folder.h), so that no run writes to the machine's /tmp. A test that sets
//    its own values sets them after these, and keeps them;
//  - where the machine allows one, a network namespace of its own with its loopback
//    up (see own_network.h): its ports and abstract socket names (the server's
//    instance locks, the management pipe) are its own, also beside a server that
//    runs on the machine. KVR_TEST_SHARED_NETWORK=1 keeps the machine's namespace.
// A listing (--gtest_list_tests, run while the build registers the cases) and a death
// test's child (re-run in its parent's folder) get neither.
#include <sys/stat.h>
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

// The folder made with mode (as asked, whatever the umask), or false with the
// reason on stderr.
bool MakeFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 || ::chmod(path.c_str(), mode) != 0) {
    std::fprintf(stderr, "test scratch folder: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// The user's folders and the temporary folder of the run in its scratch folder (see
// the top of the file).
bool PointUserFoldersAt(const std::string& folder) {
  const std::string home = folder + "/home";
  const std::string runtime = folder + "/run";
  const std::string temporary = folder + "/tmp";
  if (!MakeFolder(home, 0700) || !MakeFolder(home + "/kvr", 0700) || !MakeFolder(runtime, 0700) ||
      !MakeFolder(temporary, 0700)) {
    return false;
  }
  const struct {
    const char* name;
    std::string value;
  } variables[] = {
      {"HOME", home},
      {"KVR_HOME", home + "/kvr"},
      {"XDG_CONFIG_HOME", home + "/.config"},
      {"XDG_DATA_HOME", home + "/.local/share"},
      {"XDG_CACHE_HOME", home + "/.cache"},
      {"XDG_STATE_HOME", home + "/.local/state"},
      {"XDG_RUNTIME_DIR", runtime},
      {"TMPDIR", temporary},
  };
  for (const auto& v : variables) {
    if (::setenv(v.name, v.value.c_str(), 1) != 0) {
      std::fprintf(stderr, "test scratch folder: setting %s: %s\n", v.name, std::strerror(errno));
      return false;
    }
  }
  return true;
}

// A fresh folder "<name>-XXXXXX" in the current working folder with its work/
// folder made the working folder and the user's folders pointed into it; its
// absolute path, or "" (with the reason on stderr) when it cannot be made.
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
  if (::mkdtemp(buffer.data()) == nullptr) {
    std::fprintf(stderr, "test scratch folder in %s: %s\n", parent.c_str(), std::strerror(errno));
    return "";
  }
  const std::string folder = buffer.data();
  const std::string work = folder + "/work";
  if (!MakeFolder(work, 0700) || !PointUserFoldersAt(folder)) return "";
  if (::chdir(work.c_str()) != 0) {
    std::fprintf(stderr, "test scratch folder %s: %s\n", work.c_str(), std::strerror(errno));
    return "";
  }
  return folder;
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
