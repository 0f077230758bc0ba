/*
 * Reads a systemd unit file as plain text and answers key lookups by scanning its lines, with
 * Value and Words both built on Values. MapFolder rewrites unit paths by prefix, and
 * ServiceEnvironment uses it to build the environment a service start would get.
 */
#include "tests/e2e/service_unit.h"

#include <fstream>
#include <sstream>

namespace e2e {

std::string TreeUnitPath() { return KVR_SERVICE_UNIT_FILE; }

ServiceUnit ServiceUnit::Read(const std::string& path) {
  // A missing or unreadable file leaves the text empty, so every later lookup returns nothing.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return ServiceUnit(text.str());
}

std::vector<std::string> ServiceUnit::Values(const std::string& key) const {
  std::vector<std::string> values;
  std::istringstream in(text_);
  for (std::string line; std::getline(in, line);) {
    // Only lines starting exactly with "key=" match, so lines beginning with "#" or blanks are
    // skipped, and "User" does not match "UserName=x".
    if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
  }
  return values;
}

std::string ServiceUnit::Value(const std::string& key) const {
  const std::vector<std::string> values = Values(key);
  return values.empty() ? std::string() : values.front();
}

std::vector<std::string> ServiceUnit::Words(const std::string& key) const {
  std::vector<std::string> words;
  for (const std::string& value : Values(key)) {
    std::istringstream in(value);
    for (std::string word; in >> word;) words.push_back(word);
  }
  return words;
}

std::string MapFolder(const std::string& path, const FolderMap& folders) {
  for (const auto& [from, to] : folders) {
    // The prefix must end at a "/" or the path's end: "/srv/kvr" maps "/srv/kvr/logs" but not
    // "/srv/kvrx", and the first matching pair wins.
    if (path == from || path.rfind(from + "/", 0) == 0) return to + path.substr(from.size());
  }
  return path;
}

std::map<std::string, std::string> ServiceEnvironment(const ServiceUnit& unit, const FolderMap& folders,
                                                      const std::string& home_folder) {
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"HOME", home_folder},
      {"USER", unit.Value("User")},
      {"LOGNAME", unit.Value("User")},
      {"SHELL", "/usr/sbin/nologin"},
  };
  const std::string runtime = unit.Value("RuntimeDirectory");
  if (!runtime.empty()) env["RUNTIME_DIRECTORY"] = MapFolder("%t/" + runtime, folders);
  for (const std::string& assignment : unit.Values("Environment")) {
    const size_t equals = assignment.find('=');
    if (equals == std::string::npos) continue;
    // A later assignment of the same name replaces an earlier one.
    env[assignment.substr(0, equals)] = MapFolder(assignment.substr(equals + 1), folders);
  }
  return env;
}

std::vector<std::string> ServiceInheritedVariables() {
  return {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};
}

}  // namespace e2e
