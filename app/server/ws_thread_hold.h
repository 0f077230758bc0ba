// WSThreadHold: the suspension of one connection's thread. A thread cannot be
// stopped from outside where it stands, so the connection's own thread asks its hold
// at its safe points (WSConnection does so before each socket read and send) and
// waits there while it is suspended.
//
// What it promises:
// - Suspend and Resume count like a thread's suspend count: the thread goes on once
//   there have been as many resumes as suspends; a resume without a suspend does
//   nothing.
// - The thread is never held once the stop flag given at construction reads
//   non-zero (seen at once after Release or Wake, else within kRecheckMs), nor after
//   Release, which also makes every later Suspend do nothing.
// - While not suspended, HoldWhileSuspended costs one atomic read and takes no lock.
//
// Threads: Suspend, Resume, Release and Wake from any thread; HoldWhileSuspended from
// the held thread. Locking: one mutex of its own, held only inside these calls (never
// while the thread waits); a caller may hold its own locks around Suspend, Resume,
// Release and Wake (WSServer holds its list lock), but never around
// HoldWhileSuspended.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/sync/mutex.h"
#include "platform/sync/thread_annotations.h"

class WSThreadHold {
 public:
  // How often a held thread looks at the stop flag by itself.
  static constexpr uint32_t kRecheckMs = 50;

  // stop must outlive the hold.
  explicit WSThreadHold(const std::atomic<int>& stop) : m_Stop(stop) {}
  WSThreadHold(const WSThreadHold&) = delete;
  WSThreadHold& operator=(const WSThreadHold&) = delete;

  void Suspend() EXCLUDES(m_Lock);
  void Resume() EXCLUDES(m_Lock);
  // Lets the thread go for good.
  void Release() EXCLUDES(m_Lock);
  // Makes a held thread look at the stop flag now.
  void Wake() EXCLUDES(m_Lock);
  bool IsSuspended() const { return m_Suspends.load(std::memory_order_acquire) > 0; }

  // Returns at once unless suspended; else waits until resumed, released or stopped.
  void HoldWhileSuspended() EXCLUDES(m_Lock) {
    if (IsSuspended()) WaitWhileSuspended();
  }

 private:
  void WaitWhileSuspended() EXCLUDES(m_Lock);

  const std::atomic<int>& m_Stop;
  platform::Mutex m_Lock;
  platform::CondVar m_Changed;
  std::atomic<int> m_Suspends{0};  // changed under m_Lock, read without it
  bool m_Released GUARDED_BY(m_Lock) = false;
};
