// The start handshake of a worker thread that tells its starter whether it got going:
// the starter starts the body on a WorkerThread and waits, serving its own window's
// messages, until the body says it runs (Running) or that it could not start
// (Failed), or until the starter's stop event is set or a quit request is pending.
//
// Running stays said (manual reset) until the starter's stop calls Reset; Failed is
// consumed by the wait that sees it. Both are events, so either side may call its
// part from any thread; the object takes no lock of its own beyond the events'.
// Start is for one starter at a time (as WorkerThread::Start).
#pragma once

#include <cstdint>
#include <functional>

#include "platform/sync/event.h"
#include "platform/thread/worker_thread.h"

namespace platform {

class StartHandshake {
 public:
  enum class Outcome {
    kRunning,     // the body said it runs
    kNotRunning,  // it failed, the stop event was set, or a quit request ended the wait
    kNoThread,    // no thread could be created (thread holds none)
  };

  StartHandshake() = default;
  StartHandshake(const StartHandshake&) = delete;
  StartHandshake& operator=(const StartHandshake&) = delete;

  // Clears what an earlier run said, starts body on thread and waits as above; stop
  // may be null. On kNotRunning the thread may still be ending: the caller stops and
  // joins it.
  Outcome Start(WorkerThread& thread, std::function<uint32_t()> body, Event* stop = nullptr);

  // The body: it runs (its starter's Start returns kRunning).
  void Running() { running_.Set(); }
  // The body: it could not start and is ending.
  void Failed() { failed_.Set(); }
  // The starter, once the thread is stopped: no longer running.
  void Reset() { running_.Reset(); }
  bool IsRunning() const { return running_.IsSet(); }

 private:
  Event failed_{Event::Mode::kAutoReset};
  Event running_{Event::Mode::kManualReset};
};

}  // namespace platform
