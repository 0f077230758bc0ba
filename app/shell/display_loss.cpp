/*
 * Funnels both ways of ending under a lost display into one immediate exit. A recognised Qt
 * message calls EndAfterDisplayLoss, and while guarded an atexit handler does the same. Each path
 * logs one line, flushes and calls _Exit(1).
 */
#include "app/shell/display_loss.h"

#include <atomic>
#include <cstdlib>

#include "core/log/logger.h"

namespace {

constexpr uint32_t kLogFlushMs = 5000;
constexpr int kExitStatus = 1;

std::atomic<bool> g_Guarded{false};
std::atomic<bool> g_Ending{false};

[[noreturn]] void EndNow(const char* line) {
  // Once: the handler that saw the message and the exit handler may both get here.
  if (!g_Ending.exchange(true)) {
    GetLogger().LogLine("%s", line);
    GetLogger().Flush(kLogFlushMs);
  }
  std::_Exit(kExitStatus);
}

void OnExit() {
  if (g_Guarded.load()) EndNow(kEndedInsideLoopLine);
}

}  // namespace

bool IsDisplayLostMessage(const QString& message) {
  return message.startsWith(QLatin1String("The X11 connection broke"));
}

void EndAfterDisplayLoss() { EndNow(kDisplayLostLine); }

void GuardMessageLoopExit() {
  // The static initializer registers OnExit only on the first call; later calls just set the flag.
  static const bool registered = std::atexit(OnExit) == 0;
  (void)registered;
  g_Guarded.store(true);
}

void UnguardMessageLoopExit() { g_Guarded.store(false); }
