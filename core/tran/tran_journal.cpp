// The record's journal transitions.
#include "core/tran/tran_journal.h"

#include "core/tran/elavon_tran.h"

void CElavonTran::TakeJournalKey(CTranJournal& journal) {
  if (m_JournalKey == 0) m_JournalKey = journal.NewKey();
}

bool CElavonTran::MarkSent(CTranJournal& journal, const std::string& reversal) {
  return journal.Sent(*this, reversal);
}

void CElavonTran::MarkNotSent(CTranJournal& journal, TranState outcome) {
  m_State = outcome;
  journal.NotSent(*this);
}

void CElavonTran::MarkAnswered(CTranJournal& journal) { journal.Answered(*this); }

void CElavonTran::MarkConfirmed(CTranJournal& journal, TranState outcome) {
  m_State = outcome;
  journal.Confirmed(*this);
}

void CElavonTran::MarkDelivered(CTranJournal& journal) {
  MarkFinished();
  journal.Delivered(*this);
}

void CElavonTran::MarkUndeliverable(CTranJournal& journal, bool reversal_queued) {
  if (reversal_queued) {
    MarkQueued();
  } else {
    MarkFinished();
  }
  journal.Undeliverable(*this, reversal_queued);
}

void CElavonTran::MarkReversalAnswered(CTranJournal& journal, TranState outcome) {
  m_State = outcome;
  journal.ReversalAnswered(*this);
}

void CElavonTran::MarkReversalFailed(CTranJournal& journal, TranState outcome) {
  m_State = outcome;
  journal.ReversalFailed(*this);
}

void CElavonTran::MarkExchangeEnded(CTranJournal& journal) { journal.ExchangeEnded(*this); }
