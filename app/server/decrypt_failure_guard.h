// CDecryptFailureGuard: refuses, for a while, the client addresses whose requests
// fail: they cannot be decrypted, or they decrypt to a text that no POS sends (4011
// either way). A POS encrypts every request under the key of its own connection's
// greeting and builds its text from its own fields, so a working lane practically
// never sends such a request. A peer that sends them is probing the answers: with no
// integrity check in the protocol, a recorded 3DES request with a cipher block changed
// still decrypts, and every answer that depends on the changed text tells one fact
// about the recorded sale. Refused, it hears nothing more that depends on what it
// sends: the client listener closes its connections at once, before a request is
// decrypted, and new ones at accept.
//
// What it promises:
// - An address's m_Failures-th failure within m_WindowMs (counted back from that
//   failure) starts its refusal. So does any failure of an address once the store as a
//   whole, every address together, has seen more than m_StoreFailures of them within
//   the window: many addresses do not multiply a prober's rate. An address is refused
//   from that failure on for m_RefusalMs, and its failures are then forgotten. One log
//   line when a refusal starts (the address, how many failures within how long) and
//   one when it ends; the end is seen at the first call after it (its line names when
//   it ended) and, while connections poll, within the second.
// - An address that has never failed is never refused, whatever others do.
// - Every loopback address (127.0.0.0/8) counts as one address, "loopback": any local
//   process has millions of them.
// - At most m_MaxAddresses addresses are tracked (room for a /16); when a new address
//   fails while the table is full, the address whose last failure is the oldest is
//   forgotten, its refusal with it. Memory stays bounded whatever the number of
//   addresses.
// - IsRefused costs one atomic read while no refusal lasts; the guard's lock is taken
//   only while some refusal lasts, and for every failure.
//
// Times are the tick counts of the clock given (the process's clock when none); the
// limits are replaced in tests only. Addresses are IPv4, in network byte order.
//
// Threads and locks: any thread may call any operation (the listener's accept thread
// and every session's). Each takes the guard's own lock, and no other while it holds
// it: the log lines are written after it is released.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/sync/mutex.h"
#include "platform/sync/thread_annotations.h"
#include "platform/sync/tick.h"

class CLogger;

// Why these numbers: a working lane sends no request that fails, so any limit leaves
// it alone, and the limits only set how many answers to changed requests anyone gets
// in an hour: 4 from one address (the 5th failure is refused unanswered), and 8 from
// all addresses together, after which every address's first failure is refused
// unanswered. What those answers may tell is in the README ("Requests that cannot be
// decrypted").
struct CDecryptFailureLimits {
  int m_Failures = 5;                 // failures of one address within the window that start its refusal
  int m_StoreFailures = 8;            // failures of all addresses within the window beyond which one is enough
  uint32_t m_WindowMs = 3600000;      // 1 hour
  uint32_t m_RefusalMs = 3600000;     // how long a refusal lasts: 1 hour
  size_t m_MaxAddresses = 65536;      // addresses tracked at once: a /16
};

class CDecryptFailureGuard {
 public:
  // Log lines go to logger, which must outlive the guard. clock: nullptr for the
  // process's clock (platform::CurrentClock() at every use).
  explicit CDecryptFailureGuard(CLogger* logger, const CDecryptFailureLimits& limits = CDecryptFailureLimits(),
                                platform::Clock* clock = nullptr);
  CDecryptFailureGuard(const CDecryptFailureGuard&) = delete;
  CDecryptFailureGuard& operator=(const CDecryptFailureGuard&) = delete;

  // A request of address failed. True when the address is refused: by this failure,
  // or already (a failure during a refusal is not counted).
  bool RecordFailure(uint32_t address_be) EXCLUDES(m_Lock);
  // Whether address is refused now. Ends (and logs the end of) the refusals that are
  // over, at most once a second for those of other addresses.
  bool IsRefused(uint32_t address_be) EXCLUDES(m_Lock);

  const CDecryptFailureLimits& Limits() const { return m_Limits; }

 private:
  // One address's recent failures (oldest first, at most m_Failures of them) or its
  // refusal.
  struct Entry {
    uint32_t m_Address = 0;  // the key: loopback addresses all as 127.0.0.1
    std::vector<uint32_t> m_Failures;
    bool m_Refused = false;
    uint32_t m_RefusedAt = 0;  // tick of the failure that started the refusal
  };
  using Order = std::list<Entry>;  // the most recent failure first

  uint32_t Now() const;
  // The entry of address's key, made the most recent; a new one (the least recent
  // forgotten when the table is full) when it has none.
  Entry& Touch(uint32_t key) REQUIRES(m_Lock);
  // Forgets entry, and its refusal.
  void Forget(Order::iterator entry) REQUIRES(m_Lock);
  // Whether entry is refused at now; a refusal that is over is ended (its line goes
  // to lines).
  bool StillRefused(Entry& entry, uint32_t now, std::vector<std::string>* lines) REQUIRES(m_Lock);
  // Ends the refusals that are over, once a second at most.
  void EndRefusalsOver(uint32_t now, std::vector<std::string>* lines) REQUIRES(m_Lock);
  // Counts a failure of the store at now; how many it has seen within the window.
  size_t CountStoreFailure(uint32_t now) REQUIRES(m_Lock);
  // Forgets the failures of entry older than the window.
  void ForgetOld(Entry& entry, uint32_t now) const;
  void Log(const std::vector<std::string>& lines) const;

  CLogger* const m_Logger;
  const CDecryptFailureLimits m_Limits;
  platform::Clock* const m_Clock;

  // How many refusals last (entries with m_Refused set): the lock-free test.
  std::atomic<int> m_RefusedCount{0};
  platform::Mutex m_Lock;
  Order m_Order GUARDED_BY(m_Lock);
  std::unordered_map<uint32_t, Order::iterator> m_Index GUARDED_BY(m_Lock);
  // The last failures of the store, at most m_StoreFailures + 1 of them.
  std::deque<uint32_t> m_StoreRecent GUARDED_BY(m_Lock);
  uint32_t m_LastSweep GUARDED_BY(m_Lock) = 0;
};
