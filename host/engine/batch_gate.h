// CBatchCloseGate: holds a batch close back until each reversal owed when it came up
// has had one more try. A reversal waiting out its pause (up to 5 minutes) would
// otherwise reach the host after the batch has settled the sale it cancels.
//
// The first time a batch close asks, every owed reversal of the journal is made due
// at once (the ReverseWorker puts it at the head of the queue) and noted with its
// count of failed tries. The batch may go once each noted one has been answered or
// has failed once more, on whatever route it took; so it waits at most for one try
// of each, each bounded by its route's own time-outs. When it goes with reversals
// still owed, the log names each of them (last four digits, amount, sequence number,
// client, time) so that the merchant can check it with the processor.
//
// The processing thread alone calls it; no lock of its own (the journal takes its
// own, and the log lines are written after the journal's calls have returned).
#pragma once

#include <cstdint>
#include <map>

class CElavonTran;
class CLogger;
class CReversalJournal;

class CBatchCloseGate {
 public:
  CBatchCloseGate(CReversalJournal& journal, CLogger& logger) : m_Journal(journal), m_Logger(logger) {}
  CBatchCloseGate(const CBatchCloseGate&) = delete;
  CBatchCloseGate& operator=(const CBatchCloseGate&) = delete;

  // Whether the batch close record may go to the host now (see above). A record of
  // another id starts a new wait; once it has said yes for a record it says yes for
  // that record again.
  bool MayGo(const CElavonTran& batch);

 private:
  CReversalJournal& m_Journal;
  CLogger& m_Logger;
  int m_BatchId = 0;                // the batch close asked for last; 0 for none
  bool m_Released = false;          // it may go
  std::map<uint64_t, int> m_Tries;  // each reversal waited for: its failed tries when noted
};
