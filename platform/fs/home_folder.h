// KVR_HOME: the one setting that places both the key container (platform/capi) and
// the profile (profile.h). Every reader asks KvrHome(), so they always agree on the
// folder, a relative value included.
//
// KvrHome(): $KVR_HOME as an absolute path ('\' read as '/', "." and ".." steps and
// trailing '/' taken away), or "" when it is unset or empty. A relative value is taken
// from the working folder of the moment of the call; FixKvrHome() at start pins it.
//
// FixKvrHome(): at start, before any thread runs and before anything reads the
// setting: a relative $KVR_HOME is replaced in the environment by its absolute form
// against the working folder at start, so that every later reader sees that folder
// whatever the working folder becomes. True when KVR_HOME is now absolute, empty or
// unset; false, with the environment unchanged and *why set, when the working folder
// cannot be read. Not thread-safe (it writes the environment).
#pragma once

#include <string>

namespace platform::fs {

inline constexpr char kKvrHomeVariable[] = "KVR_HOME";

std::string KvrHome();
bool FixKvrHome(std::string* why);

}  // namespace platform::fs
