// CDecryptFailureGuard: refuses, for a while, the client addresses whose requests
// keep failing to decrypt (no key block, or a key block or payload that cannot be
// decrypted: 4011). A POS encrypts every request under the key of its own
// connection's greeting, so a working lane practically never sends such a request. A
// peer that sends them again and again is probing the answers: for a 3DES request,
// "cannot be decrypted" (wrong padding) against "decrypts but does not parse" tells
// it one fact about the plain text per request, and enough such requests read a
// recorded sale byte by byte. Refused, it hears nothing more that depends on what it
// sends: the client listener closes its connections at once, before a request is
// decrypted, and new ones at accept.
//
// What it promises:
// - The m_Failures-th failure of an address within m_WindowMs (counted back from that
//   failure) starts its refusal; the address is refused from that failure on for
//   m_RefusalMs, and its failures are then forgotten. One log line when a refusal
//   starts (the address, how many failures within how long, for how long) and one
//   when it ends; the end is seen at the first call after it (its line names when
//   it ended) and, while connections poll, within the second.
// - At most m_MaxAddresses addresses are tracked. When a new address fails while
//   the table is full, the entries with no failure left in the window and no refusal
//   are dropped first; when none can go, the failures of every address that is not
//   in the table count together, as those of one address ("every other address"), and
//   their refusal refuses every address that is not in the table. Memory stays
//   bounded whatever the number of addresses, and no address escapes the count.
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
#include <map>
#include <string>
#include <vector>

#include "platform/sync/mutex.h"
#include "platform/sync/thread_annotations.h"
#include "platform/sync/tick.h"

class CLogger;

// Why these numbers: a working lane sends no request that fails to decrypt, so any
// limit leaves it alone, and the limit only sets how fast a prober may go. At most 4
// failures an hour, or 5 and then an hour of refusal, is 4 to 5 guesses an hour; the
// 7,230 requests that read the card data of a recorded sale would take about 60 days
// from one address, instead of seconds.
struct CDecryptFailureLimits {
  int m_Failures = 5;                 // failures within the window that start a refusal
  uint32_t m_WindowMs = 3600000;      // 1 hour
  uint32_t m_RefusalMs = 3600000;     // how long a refusal lasts: 1 hour
  size_t m_MaxAddresses = 4096;       // addresses tracked at once
};

class CDecryptFailureGuard {
 public:
  // Log lines go to logger, which must outlive the guard. clock: nullptr for the
  // process's clock (platform::CurrentClock() at every use).
  explicit CDecryptFailureGuard(CLogger* logger, const CDecryptFailureLimits& limits = CDecryptFailureLimits(),
                                platform::Clock* clock = nullptr);
  CDecryptFailureGuard(const CDecryptFailureGuard&) = delete;
  CDecryptFailureGuard& operator=(const CDecryptFailureGuard&) = delete;

  // A request of address failed to decrypt. True when the address is refused: by
  // this failure, or already (a failure during a refusal is not counted).
  bool RecordFailure(uint32_t address_be) EXCLUDES(m_Lock);
  // Whether address is refused now. Ends (and logs the end of) the refusals that are
  // over, at most once a second for those of other addresses.
  bool IsRefused(uint32_t address_be) EXCLUDES(m_Lock);

  const CDecryptFailureLimits& Limits() const { return m_Limits; }

 private:
  // One address's recent failures (oldest first, at most m_Failures of them) or its
  // refusal.
  struct Entry {
    std::vector<uint32_t> m_Failures;
    bool m_Refused = false;
    uint32_t m_RefusedAt = 0;  // tick of the failure that started the refusal
  };

  uint32_t Now() const;
  // The entry that counts address's failures: its own, a new one, or the shared one
  // of the addresses not in the table when there is no room.
  Entry& EntryFor(uint32_t address_be, uint32_t now) REQUIRES(m_Lock);
  // The entry that answers for address: its own, or the shared one.
  Entry& AnswerFor(uint32_t address_be) REQUIRES(m_Lock);
  // Whether entry is refused at now; a refusal that is over is ended (its line goes
  // to lines).
  bool StillRefused(Entry& entry, const std::string& who, uint32_t now, std::vector<std::string>* lines)
      REQUIRES(m_Lock);
  // Ends the refusals that are over, once a second at most.
  void EndRefusalsOver(uint32_t now, std::vector<std::string>* lines) REQUIRES(m_Lock);
  // Drops the entries with no failure within the window and no refusal.
  void DropStale(uint32_t now) REQUIRES(m_Lock);
  // Forgets the failures of entry older than the window.
  void ForgetOld(Entry& entry, uint32_t now) const;
  // "every other address" for the shared entry, else the dotted address.
  std::string Who(const Entry& entry, uint32_t address_be) const REQUIRES(m_Lock);
  void Log(const std::vector<std::string>& lines) const;

  CLogger* const m_Logger;
  const CDecryptFailureLimits m_Limits;
  platform::Clock* const m_Clock;

  // How many refusals last (entries with m_Refused set): the lock-free test.
  std::atomic<int> m_RefusedCount{0};
  platform::Mutex m_Lock;
  std::map<uint32_t, Entry> m_Entries GUARDED_BY(m_Lock);
  Entry m_Others GUARDED_BY(m_Lock);  // the addresses that are not in the table
  uint32_t m_LastSweep GUARDED_BY(m_Lock) = 0;
};
