// SIGTERM and SIGINT (and SIGHUP, which the caller gives a meaning of its own) as
// something a message loop can wait for.
//
// InstallCloseSignals makes a self-pipe (a local socket pair, close-on-exec) and
// sets SIGTERM, SIGINT and SIGHUP to write one byte to it, the signal's number; it returns the
// end to watch for reading, or -1 when the pair could not be made (the signals then
// keep their default action). Call it once, from the main thread, before other
// threads start. TakeCloseSignal reads one byte from that end (after it was reported
// readable) and returns the signal it stands for, or 0 when none was taken. The
// handler itself is async-signal-safe (one write, errno kept).
// No lock: the descriptors are written once at install and only read afterwards.
#pragma once

namespace platform::ipc {

int InstallCloseSignals();
int TakeCloseSignal(int fd);

}  // namespace platform::ipc
