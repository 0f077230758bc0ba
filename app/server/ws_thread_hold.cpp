/*
 * Keeps a suspend count that changes only under m_Lock. Resume lowers it and wakes waiters when it
 * reaches zero, and Release clears it for good. The held thread loops on a timed wait, rechecking
 * the count and the stop flag.
 */
#include "app/server/ws_thread_hold.h"

void WSThreadHold::Suspend() {
  platform::MutexLock lock(m_Lock);
  if (!m_Released) m_Suspends.fetch_add(1, std::memory_order_release);
}

void WSThreadHold::Resume() {
  platform::MutexLock lock(m_Lock);
  const int suspends = m_Suspends.load(std::memory_order_relaxed);
  if (suspends == 0) return;
  m_Suspends.store(suspends - 1, std::memory_order_release);
  // Waiters are woken only on the step to zero, because with suspends left they would just wait
  // again.
  if (suspends == 1) m_Changed.NotifyAll();
}

void WSThreadHold::Release() {
  platform::MutexLock lock(m_Lock);
  m_Released = true;
  m_Suspends.store(0, std::memory_order_release);
  m_Changed.NotifyAll();
}

void WSThreadHold::Wake() {
  platform::MutexLock lock(m_Lock);
  m_Changed.NotifyAll();
}

void WSThreadHold::WaitWhileSuspended() {
  platform::MutexLock lock(m_Lock);
  while (m_Suspends.load(std::memory_order_relaxed) > 0 && m_Stop.load() == 0) {
    m_Changed.WaitFor(m_Lock, kRecheckMs);
  }
}
