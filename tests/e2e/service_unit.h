// The server's systemd unit as the end-to-end tests read it, and the start that
// systemd would make of it: the unit's environment, working folder and command line,
// with the unit's folders moved to the test's own.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// The tree's unit (app/shell/kvr-elavon-host.service).
std::string TreeUnitPath();

class ServiceUnit {
 public:
  // The unit file's text; an empty unit when it cannot be read.
  static ServiceUnit Read(const std::string& path);
  explicit ServiceUnit(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  // The values of every "key=" line that is not a comment, in order.
  std::vector<std::string> Values(const std::string& key) const;
  // The first of them ("" when there is none).
  std::string Value(const std::string& key) const;
  // The blank-separated words of every "key=" line, in order.
  std::vector<std::string> Words(const std::string& key) const;

 private:
  std::string text_;
};

// Where the unit's folders are in a test: each pair replaces a path prefix of the
// unit (its WorkingDirectory=, ReadWritePaths=, "%t/..." runtime folder) by the
// test's folder.
using FolderMap = std::vector<std::pair<std::string, std::string>>;
std::string MapFolder(const std::string& path, const FolderMap& folders);

// What systemd gives the service's process: PATH, the service user's HOME, USER,
// LOGNAME and SHELL (its home is home_folder), RUNTIME_DIRECTORY, then the unit's
// Environment= assignments, each with the folders mapped. The test adds the
// commented endpoints it uses.
std::map<std::string, std::string> ServiceEnvironment(const ServiceUnit& unit, const FolderMap& folders,
                                                      const std::string& home_folder);
// The variables of the test's own environment that a service start may keep: the
// sanitizers' options.
std::vector<std::string> ServiceInheritedVariables();

}  // namespace e2e
