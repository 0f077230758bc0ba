// The version tag of the program: the one text that names this build wherever it is
// shown or sent (the start-up log line, the tray tip, the ServerVersion reply, the
// configuration service's AVER item). A string literal, so it exists before any
// module-level object is built; read-only and safe to read from any thread.
#pragma once

inline constexpr char kVersionTag[] = "ZW 5.18";
