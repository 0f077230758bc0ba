// Where a worker or a check shows a message: ShowTimedMessage itself, or a stand-in
// of the same shape. It logs text when log is set and, unless silent, shows it for
// timeoutMs (0: until the user clicks OK). Called on the thread that starts the
// worker or runs the check; what it takes is the sink's own affair.
#pragma once

#include <string>

using TimedMessageFn = void (*)(const std::string& text, bool log, bool silent, int timeoutMs);
