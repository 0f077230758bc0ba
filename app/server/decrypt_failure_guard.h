// CDecryptFailureGuard: refuses, for a while, the client addresses whose requests are
// answered 4011 again and again: they cannot be decrypted (no key block, a key block
// that gives no key, a payload that does not decrypt), or their session key's error
// replies are spent (CKeyErrorBudget). A POS encrypts every request under a key that
// it wraps itself, so a working lane practically never sends such a request. Refused,
// an address hears nothing more: the client listener closes its connections at once,
// before a request is decrypted, and new ones at accept.
//
// What it promises:
// - An address's m_Failures-th failure within m_WindowMs (counted back from that
//   failure) starts its refusal, for m_RefusalMs; its failures are then forgotten.
//   One log line when a refusal starts (the address, how many failures within how
//   long, how many of them were for a spent key) and one when it ends; the end is
//   seen at the first call after it (its line names when it ended) and, while
//   connections poll, within the second.
// - Only an address's own failures count: an address that has never failed is never
//   refused, whatever others do.
// - Every loopback address (127.0.0.0/8) counts as one address, "loopback": any local
//   process has millions of them.
// - At most m_MaxAddresses addresses are tracked (room for a /16); when a new address
//   fails while the table is full, the address whose last failure is the oldest is
//   forgotten, its refusal with it. Memory stays bounded whatever the number of
//   addresses.
// - Times are 64-bit milliseconds (Clock::TickCount64): no failure outlives its window.
// - EndAllRefusals ends every refusal and forgets every failure at once (the
//   operator's way to take everyone back without stopping the service).
// - IsRefused costs one atomic read while no refusal lasts; the guard's lock is taken
//   only while some refusal lasts, and for every failure.
//
// The limits are replaced in tests only. Addresses are IPv4, in network byte order.
//
// Threads and locks: any thread may call any operation (the listener's accept thread
// and every session's). Each takes the guard's own lock, and no other while it holds
// it: the log lines are written after it is released.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/sync/mutex.h"
#include "platform/sync/thread_annotations.h"
#include "platform/sync/tick.h"

class CKeyErrorBudget;
class CLogger;

// The address a failure counts against: every loopback address as 127.0.0.1. And
// how the log names it ("loopback" for those).
uint32_t GuardedAddress(uint32_t address_be);
std::string GuardedAddressName(uint32_t address_be);

// Why these numbers: a working lane sends no request that fails, so any limit leaves
// it alone; an address hears 4 answers 4011 an hour at most (the 5th failure is
// refused unanswered). What answers may tell is bounded per session key
// (CKeyErrorBudget) and in the README ("Requests that cannot be decrypted").
struct CDecryptFailureLimits {
  int m_Failures = 5;                 // failures of one address within the window that start its refusal
  uint64_t m_WindowMs = 3600000;      // 1 hour
  uint64_t m_RefusalMs = 3600000;     // how long a refusal lasts: 1 hour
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

  // A request of address was answered 4011 (spent_key: because its session key's
  // errors were spent). True when the address is refused: by this failure, or
  // already (a failure during a refusal is not counted).
  bool RecordFailure(uint32_t address_be, bool spent_key = false) EXCLUDES(m_Lock);
  // Whether address is refused now. Ends (and logs the end of) the refusals that are
  // over, at most once a second for those of other addresses.
  bool IsRefused(uint32_t address_be) EXCLUDES(m_Lock);
  // Ends every refusal and forgets every failure; how many refusals it ended.
  size_t EndAllRefusals() EXCLUDES(m_Lock);

  const CDecryptFailureLimits& Limits() const { return m_Limits; }

 private:
  struct Failure {
    uint64_t m_At = 0;
    bool m_SpentKey = false;
  };
  // One address's recent failures (oldest first, at most m_Failures of them) or its
  // refusal.
  struct Entry {
    uint32_t m_Address = 0;  // the key: loopback addresses all as 127.0.0.1
    std::vector<Failure> m_Failures;
    bool m_Refused = false;
    uint64_t m_RefusedAt = 0;  // when the failure that started the refusal came
  };
  using Order = std::list<Entry>;  // the most recent failure first

  uint64_t Now() const;
  // The entry of address's key, made the most recent; a new one (the least recent
  // forgotten when the table is full) when it has none.
  Entry& Touch(uint32_t key) REQUIRES(m_Lock);
  // Forgets entry, and its refusal.
  void Forget(Order::iterator entry) REQUIRES(m_Lock);
  // Whether entry is refused at now; a refusal that is over is ended (its line goes
  // to lines).
  bool StillRefused(Entry& entry, uint64_t now, std::vector<std::string>* lines) REQUIRES(m_Lock);
  // Ends the refusals that are over, once a second at most.
  void EndRefusalsOver(uint64_t now, std::vector<std::string>* lines) REQUIRES(m_Lock);
  // Forgets the failures of entry older than the window.
  void ForgetOld(Entry& entry, uint64_t now) const;
  void Log(const std::vector<std::string>& lines) const;

  CLogger* const m_Logger;
  const CDecryptFailureLimits m_Limits;
  platform::Clock* const m_Clock;

  // How many refusals last (entries with m_Refused set): the lock-free test.
  std::atomic<int> m_RefusedCount{0};
  platform::Mutex m_Lock;
  Order m_Order GUARDED_BY(m_Lock);
  std::unordered_map<uint32_t, Order::iterator> m_Index GUARDED_BY(m_Lock);
  uint64_t m_LastSweep GUARDED_BY(m_Lock) = 0;
};

// Ends every refusal of guard and forgets every count of guard and budget (either may
// be null), with one line in logger naming why ("the interfaces' start"...): how
// many refused addresses were taken again and how many session keys turned away were
// forgotten. Without always_log, only when there was one of either. Takes each
// object's lock in turn.
void EndStoreNetworkRefusals(CDecryptFailureGuard* guard, CKeyErrorBudget* budget, CLogger& logger, const char* why,
                             bool always_log);
