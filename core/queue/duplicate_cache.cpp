/*
 * Keeps a mutex-guarded deque of approved transactions whose request was encrypted, so that a
 * repeated request can be answered from the newest matching approval. Add appends at the back and
 * drops from the front when the deque is full. FindDuplicate scans from the back. RemoveHead and
 * Clear empty it from the front or all at once. The reply is built on a copy outside the lock, so
 * a lookup never changes a stored record.
 */
#include "core/queue/duplicate_cache.h"

#include <optional>
#include <utility>

CDuplicateCache g_DuplicateCache;

namespace {

// A cached record with an EMV result never matches. Otherwise account, code, invoice and amount
// must all be equal, and the record number must be equal too when the account number is empty.
bool Matches(const CElavonTran& cached, const CElavonTran& request) {
  if (!cached.m_EMVResult.empty()) return false;
  if (cached.m_AcctNo != request.m_AcctNo) return false;
  if (cached.m_TranCode != request.m_TranCode) return false;
  if (cached.m_InvoiceNo != request.m_InvoiceNo) return false;
  if (cached.m_Authorize != request.m_Authorize) return false;
  // Without an account number the card is named by the stored record number alone.
  if (cached.m_AcctNo.empty() && cached.m_RecordNo != request.m_RecordNo) return false;
  return true;
}

}  // namespace

bool CDuplicateCache::Add(const CElavonTran& record) {
  if (!record.m_Approved || record.m_RequestKind != kRequestKindEncrypted) return false;
  platform::MutexLock lock(m_Lock);
  while (m_Records.size() >= kCapacity) m_Records.pop_front();
  m_Records.push_back(record);
  // A duplicate's reply takes the session key of the request that repeats it: the
  // cached record has no more use for its own.
  m_Records.back().m_SessionKey.Clear();
  return true;
}

bool CDuplicateCache::FindDuplicate(CElavonTran& request, const DuplicateReplyBuilder& buildReply) {
  if (!buildReply) return false;
  // The match is copied while the lock is held, and the builder runs after the lock is released.
  std::optional<CElavonTran> answered;
  {
    platform::MutexLock lock(m_Lock);
    for (auto it = m_Records.rbegin(); it != m_Records.rend(); ++it) {
      if (Matches(*it, request)) {
        answered.emplace(*it);
        break;
      }
    }
  }
  if (!answered) return false;

  answered->m_KeyBlock = request.m_KeyBlock;
  answered->m_SessionKey = request.m_SessionKey;
  answered->m_UserTraceData = request.m_UserTraceData;
  answered->m_ClientAddress = request.m_ClientAddress;
  answered->m_ClientID = request.m_ClientID;
  // When the build is refused, the request is left exactly as it came. Only a built reply replaces
  // it with the cached result carrying the request's key block, session key, trace and client
  // fields.
  if (!buildReply(*answered)) return false;
  request = std::move(*answered);
  return true;
}

bool CDuplicateCache::RemoveHead(CElavonTran& out) {
  platform::MutexLock lock(m_Lock);
  if (m_Records.empty()) return false;
  out = std::move(m_Records.front());
  m_Records.pop_front();
  return true;
}

void CDuplicateCache::Clear() {
  platform::MutexLock lock(m_Lock);
  m_Records.clear();
}

size_t CDuplicateCache::GetCount() const {
  platform::MutexLock lock(m_Lock);
  return m_Records.size();
}
