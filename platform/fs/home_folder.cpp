/*
 * Resolves the KVR_HOME setting to an absolute, normalised folder, and can rewrite a relative
 * setting in the environment once at start. KvrHome and FixKvrHome both go through Absolute, so
 * for the same working folder they produce the same text.
 */
#include "platform/fs/home_folder.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/fs/files.h"

namespace platform::fs {
namespace {

// value made absolute against the working folder and normalised; "" when the working
// folder cannot be read (*error set).
std::string Absolute(const std::string& value, std::error_code* error) {
  std::filesystem::path path(NativePath(value));
  if (path.is_relative()) {
    const std::filesystem::path here = std::filesystem::current_path(*error);
    if (*error) return {};
    path = here / path;
  }
  // lexically_normal drops "." and ".." steps but can leave a trailing '/', so the loop trims it
  // and stops at one character to keep the root "/".
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::string KvrHome() {
  const char* value = std::getenv(kKvrHomeVariable);
  if (value == nullptr || *value == '\0') return {};
  std::error_code error;
  return Absolute(value, &error);
}

bool FixKvrHome(std::string* why) {
  const char* value = std::getenv(kKvrHomeVariable);
  // A value that is already absolute after NativePath is left untouched, so "/a/b/" keeps its
  // trailing slash in the environment.
  if (value == nullptr || *value == '\0' || NativePath(value)[0] == '/') return true;
  std::error_code error;
  const std::string absolute = Absolute(value, &error);
  if (absolute.empty()) {
    *why = std::string(kKvrHomeVariable) + "=" + value +
           " is a relative path and the working folder it would be taken from cannot be read: " + error.message();
    return false;
  }
  ::setenv(kKvrHomeVariable, absolute.c_str(), 1);
  return true;
}

}  // namespace platform::fs
