/*
 * Turns SIGTERM, SIGINT and SIGHUP into one byte each on a socket pair that a message loop can
 * watch.
 */
#include "platform/ipc/close_signals.h"

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::ipc {
namespace {

int g_SignalPipe[2] = {-1, -1};

void OnCloseSignal(int sig) {
  // The write can change errno, and the interrupted code may be about to read it.
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(g_SignalPipe[1], &byte, 1);
  errno = saved_errno;
}

}  // namespace

int InstallCloseSignals() {
  // A second call returns the existing read end instead of making a new pair.
  if (g_SignalPipe[0] >= 0) return g_SignalPipe[0];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_SignalPipe) != 0) return -1;
  struct sigaction action {};
  action.sa_handler = OnCloseSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  return g_SignalPipe[0];
}

int TakeCloseSignal(int fd) {
  unsigned char byte = 0;
  if (fd < 0 || ::read(fd, &byte, 1) != 1) return 0;
  return byte;
}

}  // namespace platform::ipc
