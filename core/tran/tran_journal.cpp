// The record's transitions into an outcome, and those that tell the journal.
#include "core/tran/tran_journal.h"

#include "core/tran/client_error_codes.h"
#include "core/tran/elavon_tran.h"

// Sets the state and, for some outcomes, the error code and request kind. The outcome-taking Mark
// methods below go through here, so each outcome sets the same fields whichever path reaches it.
void CElavonTran::EnterOutcome(TranState outcome) {
  m_State = outcome;
  switch (outcome) {
    // A cancel keeps the request kind; only no host answer, host failure and an answered reversal
    // turn it to clear.
    case kTranStateCancelled:
      m_ErrorCode = kErrorUserAbort;
      break;
    case kTranStateNoHostAnswer:
      m_ErrorCode = kErrorResponseTimeout;
      m_RequestKind = kRequestKindClear;
      break;
    case kTranStateHostFailure:
      m_ErrorCode = kErrorHostText;
      m_RequestKind = kRequestKindClear;
      break;
    case kTranStateAnsweredIp:
    case kTranStateAnsweredDial:
      // Only reversals change here; an answered record that is not a reversal keeps its code and
      // kind.
      if (IsReversal()) {
        // The client's approval was undone: it hears that no answer came.
        m_ErrorCode = kErrorResponseTimeout;
        m_RequestKind = kRequestKindClear;
      }
      break;
    default:
      break;  // 6 keeps the code its caller set
  }
}

void CElavonTran::MarkCancelledByClient() { EnterOutcome(kTranStateCancelled); }

void CElavonTran::MarkHostFailure(const std::string& text) {
  m_HostErrorText = text;
  EnterOutcome(kTranStateHostFailure);
}

void CElavonTran::MarkAnsweredOverIp() { EnterOutcome(kTranStateAnsweredIp); }

void CElavonTran::MarkAnsweredOverDial() { EnterOutcome(kTranStateAnsweredDial); }

// Zero means no key yet, so a record keeps its first key however often this is called. With
// CNoTranJournal, NewKey returns 0, so the key stays 0 and each call asks again.
void CElavonTran::TakeJournalKey(CTranJournal& journal) {
  if (m_JournalKey == 0) m_JournalKey = journal.NewKey();
}

// False means the journal could not record the exchange, and the caller must then send nothing.
bool CElavonTran::MarkSent(CTranJournal& journal, const std::string& reversal) {
  return journal.Sent(*this, reversal);
}

void CElavonTran::MarkNotSent(CTranJournal& journal, TranState outcome) {
  EnterOutcome(outcome);
  journal.NotSent(*this);
}

void CElavonTran::MarkNotSent(CTranJournal& journal, const std::string& host_failure_text) {
  // The text is stored before the outcome, so the record already holds it when the journal is
  // told.
  m_HostErrorText = host_failure_text;
  MarkNotSent(journal, kTranStateHostFailure);
}

void CElavonTran::MarkAnswered(CTranJournal& journal) { journal.Answered(*this); }

void CElavonTran::MarkConfirmed(CTranJournal& journal, TranState outcome) {
  EnterOutcome(outcome);
  journal.Confirmed(*this);
}

void CElavonTran::MarkDelivered(CTranJournal& journal) {
  // Read before MarkFinished runs, so the flag describes the record as it stood when its reply
  // went out.
  const bool answer = RepliesWithHostAnswer();
  MarkFinished();
  journal.Delivered(*this, answer);
}

void CElavonTran::MarkUndeliverable(CTranJournal& journal, bool reversal_queued) {
  // With a queued reversal the record is marked queued for that reversal instead of finished.
  if (reversal_queued) {
    MarkQueued();
  } else {
    MarkFinished();
  }
  journal.Undeliverable(*this, reversal_queued);
}

void CElavonTran::MarkReversalAnswered(CTranJournal& journal, TranState outcome) {
  EnterOutcome(outcome);
  journal.ReversalAnswered(*this);
}

void CElavonTran::MarkReversalFailed(CTranJournal& journal, TranState outcome) {
  EnterOutcome(outcome);
  journal.ReversalFailed(*this);
}

void CElavonTran::MarkReversalFailed(CTranJournal& journal, const std::string& host_failure_text) {
  m_HostErrorText = host_failure_text;
  MarkReversalFailed(journal, kTranStateHostFailure);
}

bool CElavonTran::MarkTakenForExchange(CTranJournal& journal) { return journal.TakenForExchange(*this); }

void CElavonTran::MarkExchangeEnded(CTranJournal& journal) { journal.ExchangeEnded(*this); }

void CElavonTran::MarkNoHostAnswer() { EnterOutcome(kTranStateNoHostAnswer); }

void CElavonTran::MarkTakenForLine(CTranJournal& journal) { journal.TakenForLine(*this); }

void CElavonTran::MarkLineEnded(CTranJournal& journal) { journal.LineEnded(*this); }

void CElavonTran::MarkDialModemError(CTranJournal& journal, const std::string& text) {
  // Sets the state directly rather than through EnterOutcome, so the error code and kind stay as
  // they were. Only a reversal is reported, as NotSent, which keeps it owed.
  m_State = kTranStateDialModemError;
  m_HostErrorText = text;
  if (IsReversal()) journal.NotSent(*this);  // owed again
}

void CElavonTran::MarkDialAnswerReceived(CTranJournal& journal) {
  m_State = kTranStateDialAnswerReceived;
  // An answer to a record that is not a reversal tells the journal nothing here.
  if (IsReversal()) journal.ReversalAnswered(*this);
}

void CElavonTran::MarkDialExchangeFailed(CTranJournal& journal, const std::string& text) {
  m_State = kTranStateDialFailed;
  m_HostErrorText = text;
  if (!IsReversal()) return;
  // A reversal that left whole went without an answer and is owed for a retry after a pause. One
  // that never left whole is reported unsent and stays owed.
  if (m_DialSentWhole) {
    journal.ReversalFailed(*this);
  } else {
    journal.NotSent(*this);
  }
}
