// CTranJournal: what a record's life tells the reversal journal, one call per event.
// The record's transitions of the same names (CElavonTran::MarkSent and the others)
// are the only callers; each event names the record by its m_JournalKey.
//
// NewKey gives a key that no entry has, which the record carries from before its
// first exchange, so that every copy of it names the same entry.
//
// The events, and what the journal promises for each (the journal keeps the entry
// of every exchange that may need reversing until its outcome is final):
//   Sent               an exchange of the record (its request, echo or reversal, in
//                      m_HostRequest) is about to go to the host. reversal cancels
//                      what goes out ("" when nothing can cancel it). False when the
//                      entry that it needs could not be written: nothing may be sent.
//                      A reversal of an entry the journal has let go (its outcome
//                      was final: delivered, declined, never sent, or reversed) is
//                      refused: what it would cancel is settled, or cancelled already.
//   NotSent            an exchange that was to go never left (or never left whole):
//                      a reversal stays owed; an entry whose request was answered
//                      (its echo did not go) is owed; an entry whose request never
//                      reached the host goes, since nothing of it left.
//   Answered           the host answered the request (or declined its echo); the
//                      answer waits for its POS. Never a reversal's answer.
//   Confirmed          the host answered the echo that confirms an approval.
//   Delivered          the record's final reply reached its POS; answer: that reply
//                      was the host's answer (its approval or decline), not an error.
//                      Clears the entry only when it holds an answer that waited for
//                      delivery and that answer is what the POS heard; an error reply
//                      over an answer leaves the reversal owed (the POS was never told
//                      Approved); an entry that owes a reversal stays owed.
//   Undeliverable      an answer could not be delivered: a decline is final; an
//                      approval's entry is held by the reversal queued in its place
//                      (reversal_queued), or owed.
//   ReversalAnswered   the host answered a reversal, on either road: nothing more is
//                      owed.
//   ReversalFailed     a reversal (or the exchange it should cancel) went without an
//                      answer, or could not go: the entry is owed and tried again
//                      after a pause. The reversal of this try went only if its Sent
//                      was told (its log line says which).
//   TakenForExchange   the Elavon interface takes the record for its worker: from
//                      here until ExchangeEnded the entry is that worker's, so that
//                      nobody else owes it or takes it for a reversal meanwhile (an
//                      exchange the worker sends holds it too). False for a reversal
//                      that Sent would refuse: nothing may be sent for the record, and
//                      no connection opened for it.
//   ExchangeEnded      the worker that carried the record's exchanges has ended.
//   TakenForLine       the dial-backup worker is about to take the record for the
//                      line: from here until LineEnded what it may carry to the host
//                      is its own to tell, and the entry is never reversed from the
//                      journal meanwhile (an exchange the worker sends holds it too).
//   LineEnded          the dial-backup worker is done with the record: it has told
//                      what the line brought, or gave the record up unsent.
// An entry owed is cleared only by ReversalAnswered; no event but Sent makes one.
#pragma once

#include <cstdint>
#include <string>

class CElavonTran;

class CTranJournal {
 public:
  virtual ~CTranJournal() = default;
  virtual uint64_t NewKey() = 0;
  [[nodiscard]] virtual bool Sent(CElavonTran& tran, const std::string& reversal) = 0;
  virtual void NotSent(const CElavonTran& tran) = 0;
  virtual void Answered(const CElavonTran& tran) = 0;
  virtual void Confirmed(const CElavonTran& tran) = 0;
  virtual void Delivered(const CElavonTran& tran, bool answer) = 0;
  virtual void Undeliverable(const CElavonTran& tran, bool reversal_queued) = 0;
  virtual void ReversalAnswered(const CElavonTran& tran) = 0;
  virtual void ReversalFailed(const CElavonTran& tran) = 0;
  [[nodiscard]] virtual bool TakenForExchange(const CElavonTran& tran) = 0;
  virtual void ExchangeEnded(const CElavonTran& tran) = 0;
  virtual void TakenForLine(const CElavonTran& tran) = 0;
  virtual void LineEnded(const CElavonTran& tran) = 0;
};

// A journal that keeps nothing and refuses nothing: for the tests of parts that
// carry records without a journal.
class CNoTranJournal : public CTranJournal {
 public:
  uint64_t NewKey() override { return 0; }
  bool Sent(CElavonTran&, const std::string&) override { return true; }
  void NotSent(const CElavonTran&) override {}
  void Answered(const CElavonTran&) override {}
  void Confirmed(const CElavonTran&) override {}
  void Delivered(const CElavonTran&, bool) override {}
  void Undeliverable(const CElavonTran&, bool) override {}
  void ReversalAnswered(const CElavonTran&) override {}
  void ReversalFailed(const CElavonTran&) override {}
  bool TakenForExchange(const CElavonTran&) override { return true; }
  void ExchangeEnded(const CElavonTran&) override {}
  void TakenForLine(const CElavonTran&) override {}
  void LineEnded(const CElavonTran&) override {}
};

// Passes every event on to another journal, which must outlive it: for tests that act
// at some events, overriding those and passing them on in turn.
class CForwardingTranJournal : public CTranJournal {
 public:
  explicit CForwardingTranJournal(CTranJournal* inner) : m_Inner(inner) {}
  uint64_t NewKey() override { return m_Inner->NewKey(); }
  bool Sent(CElavonTran& tran, const std::string& reversal) override { return m_Inner->Sent(tran, reversal); }
  void NotSent(const CElavonTran& tran) override { m_Inner->NotSent(tran); }
  void Answered(const CElavonTran& tran) override { m_Inner->Answered(tran); }
  void Confirmed(const CElavonTran& tran) override { m_Inner->Confirmed(tran); }
  void Delivered(const CElavonTran& tran, bool answer) override { m_Inner->Delivered(tran, answer); }
  void Undeliverable(const CElavonTran& tran, bool queued) override { m_Inner->Undeliverable(tran, queued); }
  void ReversalAnswered(const CElavonTran& tran) override { m_Inner->ReversalAnswered(tran); }
  void ReversalFailed(const CElavonTran& tran) override { m_Inner->ReversalFailed(tran); }
  bool TakenForExchange(const CElavonTran& tran) override { return m_Inner->TakenForExchange(tran); }
  void ExchangeEnded(const CElavonTran& tran) override { m_Inner->ExchangeEnded(tran); }
  void TakenForLine(const CElavonTran& tran) override { m_Inner->TakenForLine(tran); }
  void LineEnded(const CElavonTran& tran) override { m_Inner->LineEnded(tran); }

 private:
  CTranJournal* const m_Inner;
};
