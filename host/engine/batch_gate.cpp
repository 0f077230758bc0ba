/*
 * Holds a batch close record back until each reversal the journal owed when that record first
 * asked has been answered or has failed once more. On a new record id it asks the journal to
 * hasten the owed entries and notes each one's try count. Every call then drops the noted entries
 * that are gone or whose count has grown. Once none remain, it releases the record and logs each
 * reversal still owed.
 */
#include "host/engine/batch_gate.h"

#include <string>
#include <vector>

#include "core/log/logger.h"
#include "core/queue/reversal_journal.h"
#include "core/tran/elavon_tran.h"

bool CBatchCloseGate::MayGo(const CElavonTran& batch) {
  // Only a new id resets the wait; repeated calls with the same id keep the noted entries.
  if (batch.m_Id != m_BatchId) {
    m_BatchId = batch.m_Id;
    m_Released = false;
    m_Tries.clear();
    for (const CJournalEntry& entry : m_Journal.HastenOwed()) m_Tries[entry.m_Key] = entry.m_Tries;
    if (!m_Tries.empty()) {
      m_Logger.LogLine("Batch close of %s waits until %zu owed reversal(s) have been tried once more: the reversals "
                       "go to the host first",
                       batch.m_ClientAddress.c_str(), m_Tries.size());
    }
  }
  if (m_Released) return true;
  for (auto it = m_Tries.begin(); it != m_Tries.end();) {
    CJournalEntry now;
    // Answered (gone from the journal), or failed once more: this try is over.
    if (!m_Journal.Find(it->first, &now) || now.m_Tries > it->second) {
      it = m_Tries.erase(it);
    } else {
      ++it;
    }
  }
  if (!m_Tries.empty()) return false;
  // The release sticks, so later calls for this id return true without looking at the journal
  // again.
  m_Released = true;
  for (const CJournalEntry& entry : m_Journal.OwedEntries()) {
    m_Logger.LogLine("Batch close of %s goes with a reversal still owed to the host: %s, %d tr%s without an answer - "
                     "the sale may be settled in this batch; check it with the processor",
                     batch.m_ClientAddress.c_str(), CReversalJournal::DescribeEntry(entry).c_str(), entry.m_Tries,
                     entry.m_Tries == 1 ? "y" : "ies");
  }
  return true;
}
