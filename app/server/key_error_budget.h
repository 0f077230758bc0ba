// CKeyErrorBudget: how many answers that depend on a request's text anyone gets for
// one session key. The POS protocol has no integrity check: a prober replays a
// recorded request with its cipher text changed, and every answer tells something of
// the recorded plain text. Only the recorded request's own key block unwraps to the
// key that decrypts it, so that key is what a prober cannot multiply (addresses it
// can). The budget counts the error replies (4011, 1003, field errors: any request
// rejected at intake) of each key, named by its digest (CSessionKeyDigest), and turns
// away the requests of a key whose errors are spent before their payload is
// decrypted: they are answered 4011 whatever they hold, and count against their
// address (CDecryptFailureGuard).
//
// What it promises:
// - The address that first presented a key (any request, answered or not) may have
//   m_FirstAddressErrors errors with it within the window: a POS that keeps one key
//   for its own requests goes on through its field errors.
// - Every other address may have m_ErrorsPerOtherAddress errors with it within the
//   window, and all other addresses together m_OtherAddressErrors.
// - An admitted request counts as an error until it is known not to be one
//   (NoError): requests sent side by side cannot outrun the count, and whether a
//   request is admitted never depends on its own text.
// - Every loopback address counts as one address.
// - At most m_MaxKeys keys are kept; the least recently presented is forgotten first,
//   its counts with it. Times are 64-bit milliseconds: no count outlives its window.
// - One log line when a key's requests from an address are first turned away: the
//   address, the address that first presented the key, and the count that was spent.
//
// Threads and locks: any thread may call any operation; each takes the budget's own
// lock, and no other while it holds it (log lines are written after it is released).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/server/session_key_digest.h"
#include "core/crypto/request_key_gate.h"
#include "platform/sync/mutex.h"
#include "platform/sync/thread_annotations.h"
#include "platform/sync/tick.h"

class CLogger;

// Why these numbers: a POS wraps a new key for each request, or keeps one for its own
// requests from its own address; so an honest lane meets neither limit. A prober from
// elsewhere gets 1 answer per address and 4 in all per recorded request within the
// hour (what they may tell: the README, "Requests that cannot be decrypted").
struct CKeyErrorLimits {
  int m_FirstAddressErrors = 16;    // errors of a key from its first address within the window
  int m_OtherAddressErrors = 4;     // errors of a key from all other addresses together
  int m_ErrorsPerOtherAddress = 1;  // errors of a key from any one other address
  uint64_t m_WindowMs = 3600000;    // 1 hour
  size_t m_MaxKeys = 131072;        // an hour at 36 new keys a second
};

class CKeyErrorBudget {
 public:
  using Digest = CSessionKeyDigest::Digest;

  // Log lines go to logger, which must outlive the budget. clock: nullptr for the
  // process's clock (platform::CurrentClock() at every use).
  explicit CKeyErrorBudget(CLogger* logger, const CKeyErrorLimits& limits = CKeyErrorLimits(),
                           platform::Clock* clock = nullptr);
  CKeyErrorBudget(const CKeyErrorBudget&) = delete;
  CKeyErrorBudget& operator=(const CKeyErrorBudget&) = delete;

  // The digest that names key. No lock.
  Digest DigestOf(const CClientSessionKey& key) const { return m_Digests.Of(key); }

  // A request with the key of digest from address (IPv4, network byte order): true
  // when its payload may be decrypted; it then counts as an error until NoError.
  // False when the key's errors from that address's side are spent.
  bool Admit(const Digest& digest, uint32_t address_be) EXCLUDES(m_Lock);
  // The request that Admit let through from address was not an error.
  void NoError(const Digest& digest, uint32_t address_be) EXCLUDES(m_Lock);
  // Forgets every key; how many of them had some address turned away.
  size_t Clear() EXCLUDES(m_Lock);

  const CKeyErrorLimits& Limits() const { return m_Limits; }

 private:
  struct Error {
    uint64_t m_At = 0;
    uint32_t m_Address = 0;  // as counted: loopback addresses as 127.0.0.1
    bool m_Told = false;     // its address has been told turned away (logged)
  };
  struct Entry {
    Digest m_Digest{};
    uint32_t m_First = 0;  // the address that first presented the key
    std::vector<Error> m_Errors;  // within the window, oldest first
    bool m_FirstTold = false;     // the first address's turning away was logged
    bool m_OthersTold = false;    // the other addresses' was logged
  };
  using Order = std::list<Entry>;  // the most recently presented first

  uint64_t Now() const;
  // Whether the key of entry is turned away from address now (its errors older than
  // the window forgotten first); the first time, the log line goes to *line.
  bool TurnedAway(Entry& entry, uint32_t address, uint64_t now, std::string* line) REQUIRES(m_Lock);

  CLogger* const m_Logger;
  const CKeyErrorLimits m_Limits;
  platform::Clock* const m_Clock;
  const CSessionKeyDigest m_Digests;

  platform::Mutex m_Lock;
  Order m_Order GUARDED_BY(m_Lock);
  std::unordered_map<Digest, Order::iterator, CSessionKeyDigestHash> m_Index GUARDED_BY(m_Lock);
};

// The budget at one request's intake: the record's decoding asks it (AdmitsKey)
// once the key block gave its key, and the session tells it what became of the
// request (Settle). One per request, on the connection's thread.
class CKeyBudgetGate final : public CRequestKeyGate {
 public:
  CKeyBudgetGate(CKeyErrorBudget& budget, uint32_t address_be) : m_Budget(budget), m_Address(address_be) {}
  bool AdmitsKey(const CClientSessionKey& key) override;
  // The request was decoded: error is true when it was rejected at intake. Takes
  // back the count of an admitted request that was no error.
  void Settle(bool error);
  // The key was turned away: the request was answered 4011 unread.
  bool TurnedAway() const { return m_State == State::kTurnedAway; }

 private:
  enum class State { kNotAsked, kAdmitted, kTurnedAway, kSettled };
  CKeyErrorBudget& m_Budget;
  const uint32_t m_Address;
  CKeyErrorBudget::Digest m_Digest{};
  State m_State = State::kNotAsked;
};
