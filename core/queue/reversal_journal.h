// CReversalJournal: the reversals the server may owe the host, kept in a small file
// in the working folder so that they survive a stop, a crash or a power loss. It is
// the one owner of an entry's life: the record's journal transitions tell it what
// happened (CTranJournal, one call per event) and it alone decides what becomes of
// the entry.
//
// An entry is made when the first exchange of a transaction that can be reversed is
// about to go to the host (no entry, no send), and holds the reversal message that
// would cancel what went out. Its phase, kept in memory only:
//   under way   an exchange of it is at the host (or about to be);
//   answered    the host answered; the answer waits for its POS;
//   owed        its reversal is owed; due after a pause that grows with every try
//               that fails (2 s, doubling, at most 5 minutes); the ReverseWorker takes
//               the entries that are due;
//   reversing   a reversal of it is queued or under way.
// It goes when the outcome is final: an answer that waited for its POS reached it,
// a decline could not be delivered, the host answered its reversal, or nothing of it
// left. An owed entry goes only when the host answers its reversal, and no event
// after an owed one (a delivery, a late answer) takes that back. An entry whose
// record has left the queue with no final outcome while no exchange of it is under
// way becomes owed (OweUnheld). While a worker holds an entry (the Elavon
// interface's, from the moment it takes the record until its exchange ends; the
// dial-backup worker's while it may carry an exchange of it to the line) the entry
// is neither owed that way nor taken for a reversal, owed or not: what the exchange
// brings is told first, so that a reversal never goes beside what it cancels, nor
// twice. A reversal of an entry already let go is refused (TakenForExchange, Sent).
// Every entry read when the journal is opened belongs to an earlier run and is owed
// at once.
//
// The file ("ReversalJournal.dat" beside the sequence file) is replaced whole on
// every change (temporary file, fsync, rename) and is readable by its owner only
// (mode 0600). It holds a header line and one line per entry. The reversal message,
// which carries the card data, is encrypted with AES-256-GCM under a random 32-byte
// key kept in "ReversalJournal.key" (mode 0600) beside the key containers; the
// other fields of the line (the last four digits of the card, the amount, the
// sequence number, the time) are in clear and authenticated with it. Files of the
// earlier format (without the sequence number) are read as well.
//
// Room for removals. Beside the file lies a reserve, "ReversalJournal.reserve"
// (written bytes, at least 64 KiB and twice the journal's size), made at Open. A
// write that removes an entry the file holds and fails for room (ENOSPC, EDQUOT)
// gives the reserve up (deletes it) and is made again at once, so that a delivered
// approval's removal reaches the disk in a full working folder and the next start
// does not reverse it. No other write takes the reserve, and a new entry is refused
// while the reserve is not in place: every entry on disk was made with room for its
// removal. The reserve is made again once there is room (at a later write or Flush,
// at most every 5 s while it cannot be). A read-only folder cannot be helped:
// UnwrittenReport names what the next start would reverse although it should not.
//
// What cannot be read is never dropped silently: a file with lines that cannot be
// read is kept as it was under a name of its own that nothing overwrites, a journal
// whose key is missing or unusable is kept the same way (and the key aside with it)
// before a new key is made, and the messages name every entry that was lost with
// what is known of it (a bounded list, then a count); a missing key is named as
// missing, with its file. Reading holds at most LongestLine bytes of any line: a
// longer one is a damaged line like any other. The temporary files of writes that a
// kill cut short (beside the journal and beside its key) are removed at Open. A write that fails is tried
// again at the next change and at every Flush; a new entry that cannot be written
// is refused, so that its exchange is not sent.
//
// Until Open succeeds the journal is closed: Sent refuses every exchange that would
// need an entry, and the other events do nothing.
//
// Thread-safe: every operation takes the journal's own mutex for its whole length,
// the file write included; log lines are written after it is released (the journal
// and the logger's locks are never held together).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/tran/elavon_tran.h"
#include "core/tran/tran_journal.h"
#include "platform/sync/mutex.h"

class CLogger;

inline constexpr char kReversalJournalFile[] = "ReversalJournal.dat";
inline constexpr char kReversalJournalKeyFile[] = "ReversalJournal.key";
inline constexpr char kReversalJournalReserveFile[] = "ReversalJournal.reserve";
inline constexpr uint64_t kReversalJournalReserveMin = 64 * 1024;
// The longest clear text of an entry (amount, last four digits, client, sequence
// number) and the longest reversal message, in bytes: an entry with more is never
// made (its exchange is refused), so that every entry's line has a known longest
// length (CReversalJournal::LongestLine). A request from a client holds at most
// 32767 bytes, and the reversal message is made of a part of it.
inline constexpr size_t kReversalJournalMaxText = 1024;
inline constexpr size_t kReversalJournalMaxMessage = 65536;

enum class JournalPhase { kUnderWay, kAnswered, kOwed, kReversing };

struct CJournalEntry {
  uint64_t m_Key = 0;          // the journal's own name for the entry; never 0
  int m_Tries = 0;             // reversal tries that failed so far
  int64_t m_Created = 0;       // seconds since the epoch
  int m_TranCode = 0;          // internal code of the transaction it reverses
  std::string m_Amount;        // cents digits of the reversed amount
  std::string m_AcctLast4;     // the last four digits of the account, for the log
  std::string m_ClientAddress; // the client the transaction came from
  std::string m_SeqNo;         // the sequence number of the request it reverses
  std::string m_Reversal;      // the reversal message (in clear in memory only)
  // Memory only.
  JournalPhase m_Phase = JournalPhase::kUnderWay;
  // The worker that carries its exchanges holds it: from Sent until ExchangeEnded
  // (or until it is owed).
  bool m_InExchange = false;
  // The dial-backup worker holds it, from TakenForLine (or its Sent) until LineEnded,
  // whatever else is told meanwhile: it is never taken for a reversal nor owed for
  // want of a holder while the line may still carry it to the host.
  bool m_OnLine = false;
  bool m_Answered = false;     // the host answered its request (its echo may follow)
  // A reversal of it went to the host in the try under way: from the reversal's Sent
  // until the entry is owed (the try's end). A reversal that fails without it was
  // never sent.
  bool m_ReversalSent = false;
  uint32_t m_DueTick = 0;      // when an owed entry is next tried
  uint64_t m_Changed = 0;      // the journal's change count when its phase last changed

  bool Owed() const { return m_Phase == JournalPhase::kOwed; }
};

// What Open found, for the log and for the operator.
struct CJournalOpenReport {
  std::vector<std::string> m_Messages;  // one line per fact worth logging
  // What the operator must be told at start (a box, or the log and stderr): entries
  // that could not be read, a journal that cannot be used.
  std::vector<std::string> m_Alerts;
};

class CReversalJournal : public CTranJournal {
 public:
  // Lines of the log go to logger (the process's logger when none is given).
  explicit CReversalJournal(CLogger* logger = nullptr) : m_Logger(logger) {}
  // The logger of a journal made without one (the process's journal, made before its
  // logger), given by whoever opens it. Call before Open, before any other thread uses
  // the journal; logger must outlive every use of the journal.
  void SetLogger(CLogger* logger) { m_Logger.store(logger); }
  CReversalJournal(const CReversalJournal&) = delete;
  CReversalJournal& operator=(const CReversalJournal&) = delete;

  // The default places: the working folder's journal file, and the key file in the
  // folder of the key containers ("" when that folder cannot be found).
  static std::string DefaultPath();
  static std::string DefaultKeyPath();

  // Reads the key (making one when there is none, after keeping aside what it can no
  // longer read) and the journal file; every entry read is owed and due at once.
  // True when the journal is open: entries can be made and the file written. A file
  // that can be read but not written leaves the entries read open for their
  // reversals (true is still answered when the write succeeds later; IsOpen says
  // whether new entries can be made now). Opening an open journal reads it again.
  [[nodiscard]] bool Open(const std::string& path, const std::string& key_path, CJournalOpenReport* report)
      EXCLUDES(m_Lock);
  bool IsOpen() const EXCLUDES(m_Lock);
  // Forgets every entry and closes the journal (the file stays as it is).
  void Close() EXCLUDES(m_Lock);

  // A key that no entry has (and never 0).
  uint64_t NewKey() override EXCLUDES(m_Lock);
  // The events (CTranJournal says what each promises).
  [[nodiscard]] bool Sent(CElavonTran& tran, const std::string& reversal) override EXCLUDES(m_Lock);
  void NotSent(const CElavonTran& tran) override EXCLUDES(m_Lock);
  void Answered(const CElavonTran& tran) override EXCLUDES(m_Lock);
  void Confirmed(const CElavonTran& tran) override EXCLUDES(m_Lock);
  void Delivered(const CElavonTran& tran, bool answer) override EXCLUDES(m_Lock);
  void Undeliverable(const CElavonTran& tran, bool reversal_queued) override EXCLUDES(m_Lock);
  void ReversalAnswered(const CElavonTran& tran) override EXCLUDES(m_Lock);
  void ReversalFailed(const CElavonTran& tran) override EXCLUDES(m_Lock);
  bool TakenForExchange(const CElavonTran& tran) override EXCLUDES(m_Lock);
  void ExchangeEnded(const CElavonTran& tran) override EXCLUDES(m_Lock);
  void TakenForLine(const CElavonTran& tran) override EXCLUDES(m_Lock);
  void LineEnded(const CElavonTran& tran) override EXCLUDES(m_Lock);

  // The owed entries that are due and held by nobody (no worker's exchange, not the
  // dial line), oldest first; each is reversing from now on (the caller queues its
  // reversal record, which carries the entry's key).
  std::vector<CJournalEntry> TakeDue() EXCLUDES(m_Lock);
  // The change count now: entries changed after it are left alone by OweUnheld.
  uint64_t ChangeCount() const EXCLUDES(m_Lock);
  // Every entry that is not owed, has no exchange under way (nor on the line), last
  // changed before `before` (a ChangeCount taken before held was gathered) and whose
  // key no record in held carries, becomes owed and due now: its record left the
  // queue without a final outcome. Returns how many.
  size_t OweUnheld(const std::set<uint64_t>& held, uint64_t before) EXCLUDES(m_Lock);
  // Writes the file again when an earlier write failed, and makes the reserve again
  // when it is missing and its next try is due. True when the file holds what the
  // journal holds.
  bool Flush() EXCLUDES(m_Lock);

  // A batch close is about to go: every owed entry is due now, its pause cut short.
  // Returns a copy of each entry owed or being reversed, oldest first.
  std::vector<CJournalEntry> HastenOwed() EXCLUDES(m_Lock);
  // A copy of each entry owed or being reversed, oldest first.
  std::vector<CJournalEntry> OwedEntries() const EXCLUDES(m_Lock);
  // What a stop must tell the operator when the file does not hold what the journal
  // holds (call Flush first): why it cannot be written (a read-only folder is named
  // as such), then one line per entry the file still holds that the journal has let
  // go, whose reversal the next start would send although it must not (an approval
  // delivered to its POS above all). Empty when the file is up to date or the journal
  // is closed.
  std::vector<std::string> UnwrittenReport() const EXCLUDES(m_Lock);
  // The reserve beside the file ("" before Open) and its size on disk (0: none).
  std::string ReservePath() const EXCLUDES(m_Lock);
  uint64_t ReserveBytes() const EXCLUDES(m_Lock);
  // For tests: asked before each file the journal writes (its file's replacement,
  // the growth of its reserve) with the path and the bytes it adds; an errno fails
  // that write as the error would, 0 lets it go.
  using WriteCheck = std::function<int(const std::string& path, uint64_t bytes)>;
  void SetWriteCheckForTesting(WriteCheck check) EXCLUDES(m_Lock);

  // *entry := a copy of the entry; false when the key is not in the journal.
  bool Find(uint64_t key, CJournalEntry* entry) const EXCLUDES(m_Lock);
  size_t Count() const EXCLUDES(m_Lock);
  // Why the last write of the file failed; "" after a good one.
  std::string LastWriteError() const EXCLUDES(m_Lock);

  // An entry as given (a new one when *key is 0 or not in the journal, *key set to
  // its name), under way. For tests that start from a journal holding entries.
  [[nodiscard]] bool Record(const CJournalEntry& entry, uint64_t* key) EXCLUDES(m_Lock);

  // The pause before the next try after `tries` failed ones: first_ms doubled for
  // every try after the first, at most max_ms. For tests; the program keeps 2 s and
  // 5 minutes.
  void SetRetryPauses(uint32_t first_ms, uint32_t max_ms) EXCLUDES(m_Lock);
  uint32_t PauseAfter(int tries) const EXCLUDES(m_Lock);

  // The longest line an entry can have (from the line's format and the longest texts
  // and message an entry may hold).
  static size_t LongestLine();

  // The file's text of a set of entries under key, and its reading back. Lines that
  // cannot be read are counted in *bad and the first few described in *problems.
  static std::string Encode(const std::vector<CJournalEntry>& entries, const std::string& key);
  static std::vector<CJournalEntry> Decode(const std::string& text, const std::string& key,
                                           std::vector<std::string>* problems, size_t* bad = nullptr);
  // What the clear fields of a line say of its entry ("" when they say nothing), for
  // the messages about entries that cannot be read.
  static std::string DescribeLine(const std::string& line);
  // An entry for the log: the last four digits, amount, sequence number, code,
  // client and time.
  static std::string DescribeEntry(const CJournalEntry& entry);

 private:
  // Lines to log once the lock is released.
  using Lines = std::vector<std::string>;
  // Writes the file; a removal that finds no room gives the reserve up and is
  // written again.
  bool WriteLocked(Lines* log) REQUIRES(m_Lock);
  bool WriteFileLocked(const std::string& text) REQUIRES(m_Lock);
  // Whether the file holds an entry that the journal has let go.
  bool RemovesLocked() const REQUIRES(m_Lock);
  // The reserve in place for a journal of journal_bytes, made or grown when it is
  // not (at once when now, else only when its next try is due).
  bool KeepReserveLocked(uint64_t journal_bytes, bool now, Lines* log) REQUIRES(m_Lock);
  CJournalEntry* FindLocked(uint64_t key) REQUIRES(m_Lock);
  uint64_t NewKeyLocked() REQUIRES(m_Lock);
  // why: what became of it, for UnwrittenReport.
  void EraseLocked(uint64_t key, const char* why, Lines* log) REQUIRES(m_Lock);
  // tran is a reversal of an entry let go: its line goes to log.
  bool LetGoReversalLocked(const CElavonTran& tran, Lines* log) const REQUIRES(m_Lock);
  // The entry becomes owed: due now, or after the pause of one more failed try.
  void OweLocked(CJournalEntry& e, bool failed_try, const char* why, Lines* log) REQUIRES(m_Lock);
  void TouchLocked(CJournalEntry& e) REQUIRES(m_Lock) { e.m_Changed = ++m_ChangeCount; }
  // Open's steps. Forgets all it held: closed, no entries, no key, path its file.
  void ResetLocked(const std::string& path) REQUIRES(m_Lock);
  // Reads the entries an earlier run left in path under key (lines that cannot be
  // read are named and the file kept aside). False (refused, report says why) when
  // path cannot be read.
  bool ReadEarlierEntriesLocked(const std::string& path, const std::string& key, CJournalOpenReport* report)
      REQUIRES(m_Lock);
  // Every entry read is owed and due now, and is what the file holds.
  void OweEarlierEntriesLocked() REQUIRES(m_Lock);
  // Makes the reserve and writes the file as opened; true when both are in place.
  bool WriteAtOpenLocked(CJournalOpenReport* report, Lines* log) REQUIRES(m_Lock);
  // Sent's steps. A first exchange: its new entry on disk (tran takes its key) before
  // it goes; false when a request may not go.
  bool FirstSentLocked(CElavonTran& tran, const std::string& message, bool is_reversal, Lines* log)
      REQUIRES(m_Lock);
  // The entry's reversal goes out: reversing, with message when it changed.
  void ReversalSentLocked(CJournalEntry& e, const CElavonTran& tran, const std::string& message, Lines* log)
      REQUIRES(m_Lock);
  // tran's entry (if any) held or let go by one holder: hold is m_InExchange or
  // m_OnLine.
  void SetHold(const CElavonTran& tran, bool CJournalEntry::*hold, bool held) EXCLUDES(m_Lock);
  // The entry is held by whoever sends tran's exchange: the dial line when the
  // dial-backup worker carries it, else the request worker.
  void HoldLocked(CJournalEntry& e, const CElavonTran& tran) REQUIRES(m_Lock);
  // The next exchange of the transaction (its echo) goes out: under way, with what
  // would cancel it now.
  void NextExchangeSentLocked(CJournalEntry& e, const CElavonTran& tran, const std::string& message, Lines* log)
      REQUIRES(m_Lock);
  uint32_t PauseAfterLocked(int tries) const REQUIRES(m_Lock);
  void Log(const Lines& lines);

  std::atomic<CLogger*> m_Logger;
  mutable platform::Mutex m_Lock;
  bool m_Open GUARDED_BY(m_Lock) = false;
  bool m_Writable GUARDED_BY(m_Lock) = false;  // the last write succeeded
  std::string m_Path GUARDED_BY(m_Lock);
  std::string m_Key GUARDED_BY(m_Lock);      // 32 bytes
  std::string m_WriteError GUARDED_BY(m_Lock);
  int m_WriteErrno GUARDED_BY(m_Lock) = 0;
  uint64_t m_DiskBytes GUARDED_BY(m_Lock) = 0;  // the size of the last text written
  // What the file holds (the messages left out), and why each entry of it that the
  // journal has let go since was let go.
  std::vector<CJournalEntry> m_OnDisk GUARDED_BY(m_Lock);
  std::map<uint64_t, std::string> m_LetGo GUARDED_BY(m_Lock);
  // The keys of the entries let go most recently (at most kRecentLetGo of them, the
  // oldest forgotten first): a reversal that names one is refused. A copy of a
  // reversal left in the queue is sent within minutes, if ever.
  static constexpr size_t kRecentLetGo = 4096;
  std::deque<uint64_t> m_RecentLetGo GUARDED_BY(m_Lock);
  std::set<uint64_t> m_RecentLetGoKeys GUARDED_BY(m_Lock);
  std::string m_ReservePath GUARDED_BY(m_Lock);
  uint64_t m_ReserveBytes GUARDED_BY(m_Lock) = 0;
  bool m_ReserveShort GUARDED_BY(m_Lock) = false;  // its last make failed
  uint32_t m_ReserveRetryTick GUARDED_BY(m_Lock) = 0;
  WriteCheck m_WriteCheck GUARDED_BY(m_Lock);
  std::vector<CJournalEntry> m_Entries GUARDED_BY(m_Lock);  // oldest first
  uint64_t m_ChangeCount GUARDED_BY(m_Lock) = 0;
  uint32_t m_FirstPauseMs GUARDED_BY(m_Lock) = 2000;
  uint32_t m_MaxPauseMs GUARDED_BY(m_Lock) = 300000;
};

// The process's journal, opened at start-up before the first request is taken.
extern CReversalJournal g_ReversalJournal;
