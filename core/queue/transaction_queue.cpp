/*
 * Keeps the queued records in a locked list and hands callers only copies. Add and AddFirst pick
 * the next free id by walking forward from the id handed out last, wrap at kMaxId, give the copy
 * revision 1 and store it at the tail or the head. The Update functions bump the revision under
 * the lock and then run the test hook outside it. Each member here except the constructor holds
 * m_Lock for its whole body. Each change in size also stores m_Count, so that GetCount can read it
 * without the lock.
 */
#include "core/queue/transaction_queue.h"

#include <algorithm>

#include "core/tran/tran_codes.h"
#include "platform/sync/tick.h"

// The process queue stamps the hold tick for the new-authorisation codes.
CTransactionQueue g_TransactionQueue(&IsNewAuthorizationCode);

CTransactionQueue::CTransactionQueue(NewAuthPredicate isNewAuth) : m_IsNewAuth(isNewAuth) {}

void CTransactionQueue::SetNewAuthPredicate(NewAuthPredicate isNewAuth) {
  platform::MutexLock lock(m_Lock);
  m_IsNewAuth = isNewAuth;
}

bool CTransactionQueue::Add(CElavonTran& record) {
  platform::MutexLock lock(m_Lock);
  return AddLocked(record, false, 0);
}

bool CTransactionQueue::AddFirst(CElavonTran& record, int linkId) {
  platform::MutexLock lock(m_Lock);
  return AddLocked(record, true, linkId);
}

bool CTransactionQueue::AddLocked(CElavonTran& record, bool atHead, int linkId) {
  // With fewer records than ids a free id exists, and the search below meets it
  // within count + 1 steps.
  if (m_Records.size() >= static_cast<size_t>(kMaxId)) return false;
  int id = m_LastId;
  // Example: with m_LastId at 999999 the search tries 1 first, and moves to 2 when a queued record
  // still holds 1.
  do {
    id = id >= kMaxId ? 1 : id + 1;
  } while (HoldsIdLocked(id));

  // This is reached only after the full-queue check has passed, so an Add that fails never stamps
  // the tick.
  if (m_IsNewAuth != nullptr && m_IsNewAuth(record.m_TranCode)) {
    m_LastAuthTick = platform::TickCount();
    m_AuthSeen = true;
  }
  m_LastId = id;
  record.m_Id = id;
  // Every stored record starts at revision 1, which is what UpdateIfCurrent compares against.
  record.m_Revision = 1;
  if (atHead) {
    // Only head inserts overwrite m_LinkId; a tail add keeps whatever link the caller's record
    // carried.
    record.m_LinkId = linkId;
    m_Records.push_front(record);
  } else {
    m_Records.push_back(record);
  }
  m_Count.store(static_cast<int>(m_Records.size()), std::memory_order_relaxed);
  return true;
}

bool CTransactionQueue::HoldsIdLocked(int id) const { return FindLocked(id) != m_Records.end(); }

CTranList::iterator CTransactionQueue::FindLocked(int id) {
  return std::find_if(m_Records.begin(), m_Records.end(),
                      [id](const CElavonTran& r) { return r.m_Id == id; });
}

CTranList::const_iterator CTransactionQueue::FindLocked(int id) const {
  return std::find_if(m_Records.begin(), m_Records.end(),
                      [id](const CElavonTran& r) { return r.m_Id == id; });
}

void CTransactionQueue::Snapshot(CTranList& out) const {
  out.clear();
  platform::MutexLock lock(m_Lock);
  out = m_Records;
}

void CTransactionQueue::SnapshotByIds(const CTranIdArray& ids, CTranList& out) const {
  out.clear();
  platform::MutexLock lock(m_Lock);
  for (const CElavonTran& record : m_Records) {
    for (int id : ids) {
      // Stops once out holds as many copies as ids were given. With ids {5,5}, record 5 matches
      // both entries, is pushed twice, and the next step returns.
      if (out.size() >= ids.size()) return;
      if (record.m_Id == id) out.push_back(record);
    }
  }
}

bool CTransactionQueue::Find(int id, CElavonTran& out) const {
  platform::MutexLock lock(m_Lock);
  auto it = FindLocked(id);
  if (it == m_Records.end()) return false;
  out = *it;
  return true;
}

bool CTransactionQueue::Update(int id, const CElavonTran& record) {
  std::shared_ptr<const UpdateHook> hook;
  uint32_t revision = 0;
  {
    platform::MutexLock lock(m_Lock);
    auto it = FindLocked(id);
    if (it == m_Records.end()) return false;
    // The new revision comes from the queued record, not the caller's, so a replaced record always
    // moves past every revision handed out before.
    revision = it->m_Revision + 1;
    *it = record;
    it->m_Revision = revision;
    // The hook is taken as a shared_ptr under the lock, so a concurrent SetUpdateHookForTesting
    // cannot destroy it while it runs.
    hook = m_UpdateHook;
  }
  if (hook) {
    // record is const here, so the hook gets a copy stamped with the revision the queue now holds.
    CElavonTran updated = record;
    updated.m_Revision = revision;
    (*hook)(updated);
  }
  return true;
}

bool CTransactionQueue::Update(int id, CElavonTran& record) {
  std::shared_ptr<const UpdateHook> hook;
  {
    platform::MutexLock lock(m_Lock);
    auto it = FindLocked(id);
    if (it == m_Records.end()) return false;
    // Writing the revision into the caller's record first lets that same record pass a later
    // UpdateIfCurrent.
    record.m_Revision = it->m_Revision + 1;
    *it = record;
    hook = m_UpdateHook;
  }
  if (hook) (*hook)(record);
  return true;
}

bool CTransactionQueue::UpdateIfCurrent(int id, CElavonTran& record) {
  std::shared_ptr<const UpdateHook> hook;
  {
    platform::MutexLock lock(m_Lock);
    auto it = FindLocked(id);
    // Example: the caller copied revision 3, another update has made it 4, so this returns false
    // and the queue keeps revision 4.
    if (it == m_Records.end() || it->m_Revision != record.m_Revision) return false;
    record.m_Revision = it->m_Revision + 1;
    *it = record;
    hook = m_UpdateHook;
  }
  if (hook) (*hook)(record);
  return true;
}

void CTransactionQueue::SetUpdateHookForTesting(UpdateHook hook) {
  platform::MutexLock lock(m_Lock);
  m_UpdateHook = hook ? std::make_shared<const UpdateHook>(std::move(hook)) : nullptr;
}

std::set<uint64_t> CTransactionQueue::JournalKeys() const {
  platform::MutexLock lock(m_Lock);
  std::set<uint64_t> keys;
  for (const CElavonTran& record : m_Records) {
    // Records with key 0 add nothing to the set.
    if (record.m_JournalKey != 0) keys.insert(record.m_JournalKey);
  }
  return keys;
}

bool CTransactionQueue::Remove(int id) {
  platform::MutexLock lock(m_Lock);
  auto it = FindLocked(id);
  if (it == m_Records.end()) return false;
  m_Records.erase(it);
  m_Count.store(static_cast<int>(m_Records.size()), std::memory_order_relaxed);
  return true;
}

bool CTransactionQueue::RemoveFirst(CElavonTran& out) {
  platform::MutexLock lock(m_Lock);
  if (m_Records.empty()) return false;
  out = std::move(m_Records.front());
  m_Records.pop_front();
  m_Count.store(static_cast<int>(m_Records.size()), std::memory_order_relaxed);
  return true;
}

bool CTransactionQueue::Contains(int id) const {
  platform::MutexLock lock(m_Lock);
  return HoldsIdLocked(id);
}

void CTransactionQueue::RemoveAll() {
  platform::MutexLock lock(m_Lock);
  // m_LastId is left as it is, so ids handed out after a clear keep advancing instead of
  // restarting at 1.
  m_Records.clear();
  m_Count.store(0, std::memory_order_relaxed);
}

std::optional<uint32_t> CTransactionQueue::MsSinceLastAuth() const {
  platform::MutexLock lock(m_Lock);
  if (!m_AuthSeen) return std::nullopt;
  return platform::TickDiff(platform::TickCount(), m_LastAuthTick);
}
