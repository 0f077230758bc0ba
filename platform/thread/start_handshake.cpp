/*
 * Starts the body on a suspended thread, resumes it, then waits while pumping messages for
 * failed_, running_ or the optional stop.
 */
#include "platform/thread/start_handshake.h"

#include <utility>

#include "platform/window/window.h"

namespace platform {

StartHandshake::Outcome StartHandshake::Start(WorkerThread& thread, std::function<uint32_t()> body, Event* stop) {
  failed_.Pulse();
  running_.Pulse();
  if (!thread.Start(std::move(body), /*start_suspended=*/true)) return Outcome::kNoThread;
  thread.Resume();
  Event* events[] = {&failed_, &running_, stop};
  const size_t count = stop ? 3 : 2;
  // Only index 1, running_, yields kRunning; failed_, stop or any other wait result yields
  // kNotRunning.
  return window::PumpMessagesAndWait(std::span<Event* const>(events, count)) == 1 ? Outcome::kRunning
                                                                                 : Outcome::kNotRunning;
}

}  // namespace platform
