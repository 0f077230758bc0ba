// The end of the program when its display goes away under the running window. Qt's
// X platform then ends the process with exit(), whose exit handlers and static
// destructors would run while the server's worker threads still use the objects
// they destroy. Instead the program logs why it ends, lets the log writer write every
// line logged so far (5 s at most) and ends at once, without running destructors,
// with status 1. Nothing owed is lost: an exchange whose outcome is not final is in
// the reversal journal on disk before its request goes out, and the next start reads
// it; the instance lock and the sockets go with the process.
// Main thread (Qt's message handler and exit handlers); takes the logger's locks only.
#pragma once

#include <QString>

// The log's line when the display connection broke.
inline constexpr char kDisplayLostLine[] = "The display connection was lost.";
// The log's line when something inside the message loop called exit() without a
// broken display connection having been reported first.
inline constexpr char kEndedInsideLoopLine[] = "The window system ended the program.";

// Whether a message of Qt's says that the display connection broke (Qt's X platform
// says "The X11 connection broke" before it calls exit()).
bool IsDisplayLostMessage(const QString& message);

// Logs kDisplayLostLine, flushes the log and ends the process with status 1.
[[noreturn]] void EndAfterDisplayLoss();

// Between these two calls (around the message loop) an exit() from anywhere ends the
// process the way EndAfterDisplayLoss does, with kEndedInsideLoopLine when no lost
// display was reported. The first call registers the exit handler.
void GuardMessageLoopExit();
void UnguardMessageLoopExit();
