#include "core/queue/reversal_journal.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/log/logger.h"
#include "core/log/recording_logger.h"
#include "core/tran/tran_codes.h"
#include "platform/fs/files.h"
#include "platform/sync/tick.h"
#include "platform/text/format.h"
#include "tests/support/temp_folder.h"

namespace {

constexpr char kCard[] = "4111111111111111";

// A reversal message as the host builder makes it, card data and all.
std::string ReversalMessage(const std::string& amount) {
  return std::string("\x02*00E4029A099JX4807GC") + "\x1d" "0190" "0" + kCard + "=2512\x1c" + amount +
         "\x1c" "0042\x1d" "04100  \x03" + std::string(1, '\0');
}

class StepClock : public platform::Clock {
 public:
  uint32_t TickCount() override { return tick; }
  time_t Now() override { return 1700000000; }
  uint32_t tick = 0xFFFFF000u;  // close to the wrap
};

class ReversalJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = kvr_test::TempPath("kvr_journal_XXXXXX");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/" + kReversalJournalFile;
    key_path_ = dir_ + "/keys/" + kReversalJournalKeyFile;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  bool OpenJournal(CReversalJournal& journal, std::vector<std::string>* messages = nullptr,
                   std::vector<std::string>* alerts = nullptr) {
    CJournalOpenReport report;
    const bool open = journal.Open(path_, key_path_, &report);
    if (messages) *messages = report.m_Messages;
    if (alerts) *alerts = report.m_Alerts;
    return open;
  }

  // The routing's first Sent of a sale: its entry, holding the reversal message.
  static void Send(CReversalJournal& journal, CElavonTran& tran) {
    ASSERT_TRUE(journal.Sent(tran, ReversalMessage(tran.m_Authorize)));
    ASSERT_NE(tran.m_JournalKey, 0u);
  }
  // The names in the folder that start with prefix.
  std::vector<std::string> NamesStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& name : FolderNames()) {
      if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
  }

  // A sale record as the routing holds it.
  static CElavonTran Sale(const std::string& amount) {
    CElavonTran tran;
    tran.m_TranCode = kCodeCreditSale;
    tran.m_Authorize = amount;
    tran.m_AcctNo = kCard;
    tran.m_ClientAddress = "127.0.0.1:0012";
    return tran;
  }

  std::string FileText() const {
    std::string text;
    EXPECT_TRUE(platform::fs::ReadFile(path_, &text));
    return text;
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  std::vector<std::string> FolderNames() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = d ? ::readdir(d) : nullptr) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    if (d) ::closedir(d);
    return names;
  }
  static bool Mentions(const std::vector<std::string>& messages, const std::string& what) {
    for (const std::string& m : messages) {
      if (m.find(what) != std::string::npos) return true;
    }
    return false;
  }

  std::string dir_, path_, key_path_;
};

// A reversal record of the entry key, as the ReverseWorker or the routing sends it.
CElavonTran ReversalRecord(uint64_t key, const std::string& amount) {
  CElavonTran tran;
  tran.m_TranCode = kCodeReversal;
  tran.m_Family = kTranFamilyReversal;
  tran.m_HostRequest = ReversalMessage(amount);
  tran.m_Authorize = amount;
  tran.m_JournalKey = key;
  tran.m_ClientAddress = "journal(127.0.0.1:0012)";
  return tran;
}

// The refusal is logged to the logger the journal was given after it was made (as
// the process's journal is given the process's logger when it is opened).
TEST_F(ReversalJournalTest, AClosedJournalRefusesWhatWouldNeedAnEntry) {
  CRecordingLogger logger;
  CReversalJournal journal;
  journal.SetLogger(&logger);
  CElavonTran tran = Sale("1000");
  EXPECT_FALSE(journal.Sent(tran, ReversalMessage("1000")));
  EXPECT_EQ(tran.m_JournalKey, 0u);
  EXPECT_EQ(logger.Lines(),
            std::vector<std::string>{"Reversal journal not open: request of 127.0.0.1:0012 not sent"});
  // What needs no entry goes: a request nothing could cancel, and a reversal.
  EXPECT_TRUE(journal.Sent(tran, ""));
  CElavonTran reversal = ReversalRecord(0, "1000");
  EXPECT_TRUE(journal.Sent(reversal, ""));
  journal.Delivered(tran, true);
  journal.ReversalFailed(tran);
  EXPECT_TRUE(journal.TakeDue().empty());
  EXPECT_EQ(journal.Count(), 0u);
  EXPECT_FALSE(platform::fs::FileExists(path_));
}

TEST_F(ReversalJournalTest, EntriesSurviveAReopenAndAreOwedAtOnce) {
  CElavonTran first = Sale("1000"), second = Sale("2055");
  second.m_RequestSeqNo = "0042";
  {
    CReversalJournal journal;
    std::vector<std::string> messages;
    ASSERT_TRUE(OpenJournal(journal, &messages));
    EXPECT_TRUE(Mentions(messages, "key made")) << messages.front();
    Send(journal, first);
    Send(journal, second);
    EXPECT_NE(first.m_JournalKey, second.m_JournalKey);
    // Under way: nothing is due in this run.
    EXPECT_TRUE(journal.TakeDue().empty());
    journal.ReversalFailed(second);
  }
  // The process died: the next run owes both, oldest first.
  CReversalJournal journal;
  std::vector<std::string> messages;
  ASSERT_TRUE(OpenJournal(journal, &messages));
  EXPECT_TRUE(Mentions(messages, "2 owed reversal(s) from an earlier run"));
  const std::vector<CJournalEntry> due = journal.TakeDue();
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].m_Key, first.m_JournalKey);
  EXPECT_EQ(due[0].m_Reversal, ReversalMessage("1000"));
  EXPECT_EQ(due[0].m_Amount, "1000");
  EXPECT_EQ(due[0].m_AcctLast4, "1111");
  EXPECT_EQ(due[0].m_ClientAddress, "127.0.0.1:0012");
  EXPECT_EQ(due[0].m_TranCode, kCodeCreditSale);
  EXPECT_EQ(due[0].m_Tries, 0);
  EXPECT_EQ(due[1].m_Reversal, ReversalMessage("2055"));
  EXPECT_EQ(due[1].m_SeqNo, "0042");
  EXPECT_EQ(due[1].m_Tries, 1);
  EXPECT_TRUE(journal.TakeDue().empty());  // taken: being reversed now
  // The host answers the reversal: the entry leaves the file too.
  CElavonTran reversal = ReversalRecord(first.m_JournalKey, "1000");
  EXPECT_TRUE(journal.Sent(reversal, ""));
  journal.ReversalAnswered(reversal);
  CReversalJournal again;
  ASSERT_TRUE(OpenJournal(again));
  ASSERT_EQ(again.Count(), 1u);
  CJournalEntry left;
  EXPECT_TRUE(again.Find(second.m_JournalKey, &left));
}

// A line of the earlier format, sealed as that version sealed it: the fields before
// the nonce (no sequence number) are the authenticated data.
std::string EarlierLine(const std::string& key, uint64_t name, const std::string& amount,
                        const std::string& reversal) {
  const auto hex = [](const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += platform::Format("%02X", c);
    return out;
  };
  const std::string prefix = platform::Format("E %016llX 0 1700000000 1 ", static_cast<unsigned long long>(name)) +
                             hex(amount) + " " + hex("1111") + " " + hex("10.0.0.1:0001") + " ";
  const std::string nonce(12, '\x07');
  std::string cipher(reversal.size(), '\0'), tag(16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* n = reinterpret_cast<const unsigned char*>(nonce.data());
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, k, n);
  EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(prefix.data()),
                    static_cast<int>(prefix.size()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                    reinterpret_cast<const unsigned char*>(reversal.data()), static_cast<int>(reversal.size()));
  unsigned char rest[16];
  EVP_EncryptFinal_ex(ctx, rest, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(ctx);
  return prefix + hex(nonce) + " " + hex(cipher) + " " + hex(tag);
}

TEST_F(ReversalJournalTest, EntriesOfTheEarlierFormatAreStillRead) {
  const std::string key(32, 'k');
  ASSERT_TRUE(platform::fs::CreateFolders(dir_ + "/keys"));
  ASSERT_TRUE(platform::fs::ReplaceFile(key_path_, key, 0600));
  ASSERT_TRUE(platform::fs::ReplaceFile(
      path_, "KVR reversal journal 1\n" + EarlierLine(key, 0x1234, "700", ReversalMessage("700")) + "\n", 0600));
  CReversalJournal journal;
  std::vector<std::string> messages;
  ASSERT_TRUE(OpenJournal(journal, &messages));
  EXPECT_FALSE(Mentions(messages, "left out"));
  const std::vector<CJournalEntry> due = journal.TakeDue();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].m_Key, 0x1234u);
  EXPECT_EQ(due[0].m_Amount, "700");
  EXPECT_EQ(due[0].m_Reversal, ReversalMessage("700"));
  // Written back in the current format, and read again from it.
  EXPECT_EQ(FileText().rfind("KVR reversal journal 2\n", 0), 0u);
  CReversalJournal again;
  ASSERT_TRUE(OpenJournal(again));
  EXPECT_EQ(again.Count(), 1u);
}

// What each course of events leaves of a sale's entry: only a delivered answer (an
// error reply over it is not), a decline that could not be delivered, nothing sent, or the host's answer to the
// reversal removes it; anything else leaves it owed or being reversed.
TEST_F(ReversalJournalTest, WhatEachCourseOfEventsLeaves) {
  enum class Left { kNothing, kOwed, kReversing, kAnswered, kUnderWay };
  using Step = std::function<void(CReversalJournal&, CElavonTran&)>;
  const Step sent = [](CReversalJournal& j, CElavonTran& t) { ASSERT_TRUE(j.Sent(t, ReversalMessage("1000"))); };
  const Step answered = [](CReversalJournal& j, CElavonTran& t) { j.Answered(t); };
  const Step approved = [](CReversalJournal&, CElavonTran& t) { t.m_Approved = true; };
  const Step echo_sent = [](CReversalJournal& j, CElavonTran& t) {
    ASSERT_TRUE(j.Sent(t, ReversalMessage("1000") + "E"));
  };
  const Step confirmed = [](CReversalJournal& j, CElavonTran& t) { j.Confirmed(t); };
  const Step delivered = [](CReversalJournal& j, CElavonTran& t) { j.Delivered(t, true); };
  const Step error_delivered = [](CReversalJournal& j, CElavonTran& t) { j.Delivered(t, false); };
  const Step undeliverable = [](CReversalJournal& j, CElavonTran& t) { j.Undeliverable(t, false); };
  const Step requeued = [](CReversalJournal& j, CElavonTran& t) { j.Undeliverable(t, true); };
  const Step not_sent = [](CReversalJournal& j, CElavonTran& t) { j.NotSent(t); };
  const Step ended = [](CReversalJournal& j, CElavonTran& t) { j.ExchangeEnded(t); };
  // The reversal of a copy under the same key (the echo answered without a result).
  const Step copy_reversal_fails = [](CReversalJournal& j, CElavonTran& t) {
    CElavonTran copy = ReversalRecord(t.m_JournalKey, "1000");
    ASSERT_TRUE(j.Sent(copy, ""));
    j.ReversalFailed(copy);
  };
  const Step copy_reversal_answered = [](CReversalJournal& j, CElavonTran& t) {
    CElavonTran copy = ReversalRecord(t.m_JournalKey, "1000");
    ASSERT_TRUE(j.Sent(copy, ""));
    j.ReversalAnswered(copy);
  };
  // Answered is a request's event: a reversal's answer clears only as ReversalAnswered.
  const Step copy_reversal_told_answered = [](CReversalJournal& j, CElavonTran& t) {
    CElavonTran copy = ReversalRecord(t.m_JournalKey, "1000");
    ASSERT_TRUE(j.Sent(copy, ""));
    j.Answered(copy);
  };
  const Step reversal_failed = [](CReversalJournal& j, CElavonTran& t) { j.ReversalFailed(t); };
  const Step late_answer = answered;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Left left;
  } cases[] = {
      {"approval delivered", {sent, answered, approved, ended, delivered}, Left::kNothing},
      {"decline not deliverable", {sent, answered, ended, undeliverable}, Left::kNothing},
      {"approval not deliverable", {sent, answered, approved, ended, undeliverable}, Left::kOwed},
      {"approval not deliverable, its reversal queued", {sent, answered, approved, ended, requeued}, Left::kReversing},
      {"answered, not yet delivered", {sent, answered, ended}, Left::kAnswered},
      {"echo confirmed, delivered", {sent, answered, approved, echo_sent, confirmed, ended, delivered}, Left::kNothing},
      {"echo never sent", {sent, answered, approved, echo_sent, not_sent}, Left::kOwed},
      {"echo without result, its reversal hung up on, then the decline delivered",
       {sent, answered, approved, echo_sent, copy_reversal_fails, ended, delivered},
       Left::kOwed},
      {"... and a late echo answer", {sent, answered, echo_sent, copy_reversal_fails, late_answer, delivered},
       Left::kOwed},
      {"echo without result, reversed", {sent, answered, echo_sent, copy_reversal_answered, ended, delivered},
       Left::kNothing},
      {"no answer, reversal failed", {sent, reversal_failed, ended, delivered}, Left::kOwed},
      {"no answer, a reversal's answer told as a request's", {sent, reversal_failed, copy_reversal_told_answered},
       Left::kReversing},
      {"an error reply with the outcome never told", {sent, ended, delivered}, Left::kOwed},
      {"approval answered, an error reply delivered over it", {sent, answered, approved, ended, error_delivered},
       Left::kOwed},
      {"approval confirmed by its echo, an error reply delivered over it",
       {sent, answered, approved, echo_sent, confirmed, ended, error_delivered},
       Left::kOwed},
      {"still under way", {sent}, Left::kUnderWay},
  };
  CReversalJournal journal;
  ASSERT_TRUE(OpenJournal(journal));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CElavonTran tran = Sale("1000");
    for (const Step& step : c.steps) ASSERT_NO_FATAL_FAILURE(step(journal, tran));
    CJournalEntry entry;
    const bool kept = journal.Find(tran.m_JournalKey, &entry);
    switch (c.left) {
      case Left::kNothing: EXPECT_FALSE(kept); break;
      case Left::kOwed: ASSERT_TRUE(kept); EXPECT_EQ(entry.m_Phase, JournalPhase::kOwed); break;
      case Left::kReversing: ASSERT_TRUE(kept); EXPECT_EQ(entry.m_Phase, JournalPhase::kReversing); break;
      case Left::kAnswered: ASSERT_TRUE(kept); EXPECT_EQ(entry.m_Phase, JournalPhase::kAnswered); break;
      case Left::kUnderWay: ASSERT_TRUE(kept); EXPECT_EQ(entry.m_Phase, JournalPhase::kUnderWay); break;
    }
    if (kept) {
      CElavonTran done = ReversalRecord(tran.m_JournalKey, "1000");
      journal.ReversalAnswered(done);
    }
  }
  EXPECT_EQ(journal.Count(), 0u);
}

// An entry whose record has left the queue without a final outcome, while no
// exchange of it is under way, becomes owed; one still held, still in an exchange,
// or changed after the count was taken does not.
TEST_F(ReversalJournalTest, EntriesWhoseRecordLeftTheQueueBecomeOwed) {
  CReversalJournal journal;
  ASSERT_TRUE(OpenJournal(journal));
  CElavonTran gone = Sale("100"), held = Sale("200"), in_exchange = Sale("300"), late = Sale("400");
  for (CElavonTran* t : {&gone, &held, &in_exchange, &late}) Send(journal, *t);
  for (CElavonTran* t : {&gone, &held, &in_exchange}) journal.Answered(*t);
  journal.ExchangeEnded(gone);
  journal.ExchangeEnded(held);
  const uint64_t before = journal.ChangeCount();
  journal.Answered(late);
  journal.ExchangeEnded(late);
  EXPECT_EQ(journal.OweUnheld({held.m_JournalKey}, before), 1u);
  CJournalEntry entry;
  ASSERT_TRUE(journal.Find(gone.m_JournalKey, &entry));
  EXPECT_TRUE(entry.Owed());
  for (const CElavonTran* t : {&held, &in_exchange, &late}) {
    ASSERT_TRUE(journal.Find(t->m_JournalKey, &entry));
    EXPECT_FALSE(entry.Owed()) << t->m_Authorize;
  }
  // Owed once: a second sweep and a late delivery change nothing.
  EXPECT_EQ(journal.OweUnheld({}, journal.ChangeCount()), 2u);  // held and late, now unheld
  journal.Delivered(gone, true);
  ASSERT_TRUE(journal.Find(gone.m_JournalKey, &entry));
  EXPECT_TRUE(entry.Owed());
}

// The dial worker holds an entry from before it takes the record for the line until
// it is done with it: whatever else is told meanwhile (the request worker's end, the
// route giving the record up), the entry is neither owed for want of a holder nor
// taken for a reversal while the line may still carry it to the host. What the line
// brings of a reversal is its outcome.
TEST_F(ReversalJournalTest, TheDialLineHoldsAnEntryUntilItIsDoneWithIt) {
  CReversalJournal journal;
  ASSERT_TRUE(OpenJournal(journal));
  journal.SetRetryPauses(0, 0);
  CElavonTran sale = Sale("100");
  sale.m_OnDialLine = true;
  sale.MarkTakenForLine(journal);  // no entry yet: nothing to hold
  Send(journal, sale);             // the send on the line makes it, held
  journal.ExchangeEnded(sale);     // the request worker ended first
  EXPECT_EQ(journal.OweUnheld({}, journal.ChangeCount()), 0u);
  journal.ReversalFailed(sale);    // the route gave the sale up: owed, still held
  EXPECT_TRUE(journal.TakeDue().empty());
  sale.MarkLineEnded(journal);
  ASSERT_EQ(journal.TakeDue().size(), 1u);

  // A reversal on the line: answered, the entry goes; unanswered or not sent whole,
  // it is owed again after a failed try.
  enum class Line { kAnswered, kFailedWhole, kFailedUnsent, kModemError };
  for (Line line : {Line::kAnswered, Line::kFailedWhole, Line::kFailedUnsent, Line::kModemError}) {
    SCOPED_TRACE(static_cast<int>(line));
    CElavonTran owed = Sale("200");
    Send(journal, owed);
    journal.ReversalFailed(owed);
    ASSERT_EQ(journal.TakeDue().size(), 1u);
    CElavonTran reversal = ReversalRecord(owed.m_JournalKey, "200");
    reversal.m_OnDialLine = true;
    reversal.MarkTakenForLine(journal);
    ASSERT_TRUE(journal.Sent(reversal, ""));
    reversal.m_DialSentWhole = line == Line::kFailedWhole;
    switch (line) {
      case Line::kAnswered: reversal.MarkDialAnswerReceived(journal); break;
      case Line::kFailedWhole:
      case Line::kFailedUnsent: reversal.MarkDialExchangeFailed(journal, "no answer"); break;
      case Line::kModemError: reversal.MarkDialModemError(journal, "NO CARRIER"); break;
    }
    EXPECT_TRUE(journal.TakeDue().empty()) << "taken while the line holds it";
    reversal.MarkLineEnded(journal);
    CJournalEntry entry;
    if (line == Line::kAnswered) {
      EXPECT_FALSE(journal.Find(owed.m_JournalKey, &entry));
    } else {
      ASSERT_TRUE(journal.Find(owed.m_JournalKey, &entry));
      EXPECT_TRUE(entry.Owed());
      EXPECT_EQ(entry.m_Tries, 2);
      EXPECT_EQ(journal.TakeDue().size(), 1u);
      journal.ReversalAnswered(reversal);
    }
  }
  CElavonTran done = ReversalRecord(sale.m_JournalKey, "100");
  journal.ReversalAnswered(done);
  EXPECT_EQ(journal.Count(), 0u);
}

// The Elavon interface's worker holds an entry from the moment the interface takes
// its record until the exchange ends: a client's wait that ends meanwhile (its record
// dropped from the queue) neither owes it nor lets the reverse worker queue a second
// reversal of it. And a reversal of an entry already let go is refused, whatever
// let it go.
TEST_F(ReversalJournalTest, AnExchangeHoldsItsEntryAndNoReversalGoesForAnEntryLetGo) {
  CReversalJournal journal;
  ASSERT_TRUE(OpenJournal(journal));
  journal.SetRetryPauses(0, 0);
  CElavonTran sale = Sale("100");
  Send(journal, sale);
  journal.Answered(sale);
  journal.ExchangeEnded(sale);
  // Its POS is gone: the approval's reversal is queued in its place.
  CElavonTran reversal = ReversalRecord(sale.m_JournalKey, "100");
  reversal.m_Approved = true;
  reversal.MarkUndeliverable(journal, true);
  ASSERT_TRUE(reversal.MarkTakenForExchange(journal));
  // The record is dropped from the queue while the worker connects.
  EXPECT_EQ(journal.OweUnheld({}, journal.ChangeCount()), 0u);
  EXPECT_TRUE(journal.TakeDue().empty());
  ASSERT_TRUE(journal.Sent(reversal, ""));
  reversal.MarkReversalAnswered(journal, kTranStateAnsweredIp);
  reversal.MarkExchangeEnded(journal);
  EXPECT_EQ(journal.Count(), 0u);
  // A copy of that reversal left anywhere is refused now, when it is taken for an
  // exchange and when it is about to go, and makes no entry.
  CElavonTran copy = ReversalRecord(sale.m_JournalKey, "100");
  EXPECT_FALSE(copy.MarkTakenForExchange(journal));
  EXPECT_FALSE(journal.Sent(copy, ""));
  EXPECT_EQ(journal.Count(), 0u);

  // Every way an entry is let go refuses its reversal after.
  enum class LetGo { kDeliveredApproval, kDeliveredDecline, kUndeliveredDecline, kNeverSent };
  for (LetGo how : {LetGo::kDeliveredApproval, LetGo::kDeliveredDecline, LetGo::kUndeliveredDecline, LetGo::kNeverSent}) {
    SCOPED_TRACE(static_cast<int>(how));
    CElavonTran t = Sale("200");
    Send(journal, t);
    t.m_Approved = how == LetGo::kDeliveredApproval;
    if (how == LetGo::kNeverSent) {
      journal.NotSent(t);
    } else {
      journal.Answered(t);
      if (how == LetGo::kUndeliveredDecline) {
        journal.Undeliverable(t, false);
      } else {
        journal.Delivered(t, true);
      }
    }
    ASSERT_EQ(journal.Count(), 0u);
    CElavonTran late = ReversalRecord(t.m_JournalKey, "200");
    EXPECT_FALSE(late.MarkTakenForExchange(journal));
    EXPECT_FALSE(journal.Sent(late, ""));
    EXPECT_EQ(journal.Count(), 0u);
  }
  // A reversal of an entry the journal never had (none could be made for its
  // request) still goes: it only ever cancels.
  CElavonTran unknown = ReversalRecord(12345, "300");
  EXPECT_TRUE(unknown.MarkTakenForExchange(journal));
  EXPECT_TRUE(journal.Sent(unknown, ""));
  journal.ReversalAnswered(unknown);
}

// The line that says a reversal is owed says whether the reversal went: one sent
// that got no answer, or one that never left (its connection refused, or it could
// not be built or go whole), whatever an earlier try of the same entry did. One that
// was answered owes nothing and says nothing.
TEST_F(ReversalJournalTest, TheOwedLineSaysWhetherTheReversalWent) {
  using Step = std::function<void(CReversalJournal&, CElavonTran& sale, CElavonTran& reversal)>;
  const Step sent = [](CReversalJournal& j, CElavonTran&, CElavonTran& r) { ASSERT_TRUE(r.MarkSent(j, "")); };
  const Step answered = [](CReversalJournal& j, CElavonTran&, CElavonTran& r) {
    r.MarkReversalAnswered(j, kTranStateNoHostAnswer);
  };
  const Step failed = [](CReversalJournal& j, CElavonTran&, CElavonTran& r) {
    r.MarkReversalFailed(j, kTranStateNoHostAnswer);
  };
  // The sale in doubt whose reversal's connection was refused, before it was built.
  const Step refused = [](CReversalJournal& j, CElavonTran& s, CElavonTran&) {
    s.MarkReversalFailed(j, kTranStateHostFailure);
  };
  const Step dial_failed = [](CReversalJournal& j, CElavonTran&, CElavonTran& r) {
    r.MarkDialExchangeFailed(j, "No response from host");
  };
  const Step whole = [](CReversalJournal&, CElavonTran&, CElavonTran& r) { r.m_DialSentWhole = true; };
  const Step next_try = [](CReversalJournal& j, CElavonTran&, CElavonTran&) { ASSERT_EQ(j.TakeDue().size(), 1u); };
  const std::string no_answer = "no answer to its reversal";
  const std::string not_sent = "reversal not sent";
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> why;  // of each owed line, in order
  } cases[] = {
      {"answered", {sent, answered}, {}},
      {"failed after its send", {sent, failed}, {no_answer}},
      {"the sale's reversal refused its connection", {refused}, {not_sent}},
      {"failed without a send", {failed}, {not_sent}},
      {"failed after its send, the next try without one", {sent, failed, next_try, failed}, {no_answer, not_sent}},
      {"failed without a send, the next try after one", {refused, next_try, sent, failed}, {not_sent, no_answer}},
      {"failed after its send, the next try answered", {sent, failed, next_try, sent, answered}, {no_answer}},
      {"dial: went whole, no answer", {sent, whole, dial_failed}, {no_answer}},
      {"dial: did not go whole", {sent, dial_failed}, {not_sent}},
  };
  CRecordingLogger logger;
  CReversalJournal journal(&logger);
  ASSERT_TRUE(OpenJournal(journal));
  journal.SetRetryPauses(0, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger.Clear();
    CElavonTran sale = Sale("1000");
    Send(journal, sale);
    CElavonTran reversal = ReversalRecord(sale.m_JournalKey, "1000");
    for (const Step& step : c.steps) ASSERT_NO_FATAL_FAILURE(step(journal, sale, reversal));
    std::vector<std::string> expected;
    for (const std::string& why : c.why) {
      expected.push_back("Reversal owed to the host for 127.0.0.1:0012 AMT:1000 kept in the reversal journal - "
                         "next try in 0 s (" + why + ")");
    }
    EXPECT_EQ(logger.Lines(), expected);
    journal.ReversalAnswered(reversal);
  }
  EXPECT_EQ(journal.Count(), 0u);
}

TEST_F(ReversalJournalTest, OwedEntriesComeDueAfterAGrowingPause) {
  StepClock clock;
  platform::ScopedClockOverride use(&clock);
  // A logger of the test's own, ended before the clock: its writer reads the clock.
  CLogger logger(dir_ + "/no-log", nullptr);  // a folder that is not there: nothing written
  CReversalJournal journal(&logger);
  ASSERT_TRUE(OpenJournal(journal));
  EXPECT_EQ(journal.PauseAfter(1), 2000u);
  EXPECT_EQ(journal.PauseAfter(2), 4000u);
  EXPECT_EQ(journal.PauseAfter(8), 256000u);
  EXPECT_EQ(journal.PauseAfter(9), 300000u);
  EXPECT_EQ(journal.PauseAfter(400), 300000u);
  CElavonTran tran = Sale("1000");
  Send(journal, tran);
  for (uint32_t pause : {2000u, 4000u, 8000u}) {
    journal.ReversalFailed(tran);
    clock.tick += pause - 1;
    EXPECT_TRUE(journal.TakeDue().empty()) << pause;
    clock.tick += 1;  // crosses the wrap on the way
    ASSERT_EQ(journal.TakeDue().size(), 1u) << pause;
  }
  CJournalEntry entry;
  ASSERT_TRUE(journal.Find(tran.m_JournalKey, &entry));
  EXPECT_EQ(entry.m_Tries, 3);
}

// One try told failed by two parties (the route that gave a reversal up on the dial
// line, then the dial worker that saw its end) counts once, and its pause runs from
// the later word; the next try counts again.
TEST_F(ReversalJournalTest, ATryToldFailedTwiceCountsOnce) {
  StepClock clock;
  platform::ScopedClockOverride use(&clock);
  CLogger logger(dir_ + "/no-log", nullptr);  // a folder that is not there: nothing written
  CReversalJournal journal(&logger);
  ASSERT_TRUE(OpenJournal(journal));
  CElavonTran tran = Sale("1000");
  Send(journal, tran);
  journal.ReversalFailed(tran);
  clock.tick += journal.PauseAfter(1);
  ASSERT_EQ(journal.TakeDue().size(), 1u);
  // The second try's reversal goes on the line; the route gives it up.
  CElavonTran on_line = ReversalRecord(tran.m_JournalKey, "1000");
  on_line.m_OnDialLine = true;
  on_line.MarkTakenForLine(journal);
  ASSERT_TRUE(journal.Sent(on_line, ""));
  on_line.m_DialSentWhole = true;
  CElavonTran given_up = on_line;
  given_up.m_OnDialLine = false;
  given_up.MarkReversalFailed(journal, "No answer from the dial backup");
  CJournalEntry entry;
  ASSERT_TRUE(journal.Find(tran.m_JournalKey, &entry));
  EXPECT_TRUE(entry.Owed());
  EXPECT_EQ(entry.m_Tries, 2);
  // The worker's word on the same try, a second later.
  clock.tick += 1000;
  on_line.MarkDialExchangeFailed(journal, "no answer");
  on_line.MarkLineEnded(journal);
  ASSERT_TRUE(journal.Find(tran.m_JournalKey, &entry));
  EXPECT_EQ(entry.m_Tries, 2);
  clock.tick += journal.PauseAfter(2) - 1;
  EXPECT_TRUE(journal.TakeDue().empty()) << "the pause runs from the worker's word";
  clock.tick += 1;
  ASSERT_EQ(journal.TakeDue().size(), 1u);
  journal.ReversalFailed(on_line);
  ASSERT_TRUE(journal.Find(tran.m_JournalKey, &entry));
  EXPECT_EQ(entry.m_Tries, 3);
}

TEST_F(ReversalJournalTest, NoCardNumberInClearAndOwnerOnlyFiles) {
  // An older journal with a wider mode is narrowed by the first write.
  ASSERT_TRUE(platform::fs::ReplaceFile(path_, "KVR reversal journal 1\n", 0644));
  CReversalJournal journal;
  ASSERT_TRUE(OpenJournal(journal));
  CElavonTran tran = Sale("1000");
  Send(journal, tran);
  const std::string text = FileText();
  EXPECT_EQ(text.find(kCard), std::string::npos);
  EXPECT_EQ(text.find("411111111111"), std::string::npos);
  EXPECT_EQ(text.find("3431313131313131"), std::string::npos);  // nor as hex
  EXPECT_EQ(text.find("JX4807"), std::string::npos);
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_EQ(Mode(key_path_), 0600u);
  std::string key;
  ASSERT_TRUE(platform::fs::ReadFile(key_path_, &key));
  EXPECT_EQ(key.size(), 32u);
}

TEST_F(ReversalJournalTest, EveryWriteReplacesTheFileWhole) {
  CReversalJournal journal;
  ASSERT_TRUE(OpenJournal(journal));
  std::vector<CElavonTran> sales;
  for (int i = 0; i < 5; ++i) {
    sales.push_back(Sale(std::to_string(100 + i)));
    ASSERT_NO_FATAL_FAILURE(Send(journal, sales.back()));
  }
  journal.Answered(sales[2]);
  journal.Delivered(sales[2], true);
  // No temporary file is left beside it (its reserve lies there).
  for (const std::string& name : FolderNames()) {
    EXPECT_TRUE(name == kReversalJournalFile || name == kReversalJournalReserveFile || name == "keys") << name;
  }
  // A write cut short by a crash leaves only a temporary file: the journal as it was
  // is what the next run reads.
  ASSERT_TRUE(platform::fs::ReplaceFile(path_ + ".tmpAbC123", FileText().substr(0, 40)));
  ASSERT_TRUE(platform::fs::ReplaceFile(key_path_ + ".tmpXyZ789", "part of a key"));
  CReversalJournal next;
  std::vector<std::string> messages;
  ASSERT_TRUE(OpenJournal(next, &messages));
  EXPECT_EQ(next.Count(), 4u);
  // The start removes what the kill left, and says so.
  EXPECT_FALSE(platform::fs::FileExists(path_ + ".tmpAbC123"));
  EXPECT_FALSE(platform::fs::FileExists(key_path_ + ".tmpXyZ789"));
  EXPECT_TRUE(Mentions(messages, "removed " + path_ + ".tmpAbC123, left by a write of " + path_))
      << ::testing::PrintToString(messages);
  EXPECT_TRUE(Mentions(messages, "removed " + key_path_ + ".tmpXyZ789")) << ::testing::PrintToString(messages);
  for (const std::string& name : FolderNames()) {
    EXPECT_TRUE(name == kReversalJournalFile || name == kReversalJournalReserveFile || name == "keys") << name;
  }
  CJournalEntry entry;
  EXPECT_FALSE(next.Find(sales[2].m_JournalKey, &entry));
  EXPECT_TRUE(next.Find(sales[4].m_JournalKey, &entry));
}

TEST_F(ReversalJournalTest, DamagedFilesAreReadWithoutACrashAndKeptAside) {
  // Three entries written properly; each case damages the file, and the entries
  // that are still whole are read, the rest left out with a message.
  std::string good;
  std::vector<uint64_t> keys;
  {
    CReversalJournal journal;
    ASSERT_TRUE(OpenJournal(journal));
    for (const char* amount : {"100", "200", "300"}) {
      CElavonTran tran = Sale(amount);
      ASSERT_NO_FATAL_FAILURE(Send(journal, tran));
      keys.push_back(tran.m_JournalKey);
    }
    good = FileText();
  }
  const size_t second_line = good.find('\n') + 1;
  const size_t third_line = good.find('\n', second_line) + 1;
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> damage;
    size_t entries_kept;
    const char* message;  // "" for none
  } cases[] = {
      {"intact", [](const std::string& t) { return t; }, 3, ""},
      {"empty file", [](const std::string&) { return std::string(); }, 0, ""},
      {"cut inside the header", [](const std::string& t) { return t.substr(0, 7); }, 0, "header is damaged"},
      {"cut inside the last entry", [](const std::string& t) { return t.substr(0, t.size() - 30); }, 2, "cut short"},
      {"last line end missing", [](const std::string& t) { return t.substr(0, t.size() - 1); }, 2, "cut short"},
      {"a byte of the first reversal changed",
       [&](const std::string& t) {
         std::string d = t;
         const size_t at = d.find('\n', second_line) - 40;
         d[at] = d[at] == 'A' ? 'B' : 'A';
         return d;
       },
       2, "fails its check"},
      {"the amount of the last entry changed",
       [&](const std::string& t) {
         std::string d = t;
         const size_t at = d.find(" 333030 ", third_line);  // "300" as hex
         d.replace(at, 8, " 393030 ");
         return d;
       },
       2, "AMT:900"},
      {"garbage line between entries",
       [&](const std::string& t) { return t.substr(0, third_line) + "E nonsense\n" + t.substr(third_line); }, 3,
       "not an entry"},
      {"binary noise", [](const std::string&) { return std::string("\x00\xff\x13\n\n\x01 E E E\n", 13); }, 0,
       "header is damaged"},
      {"an entry repeated", [&](const std::string& t) { return t + t.substr(second_line, third_line - second_line); },
       3, "repeats an entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : NamesStartingWith(std::string(kReversalJournalFile) + ".bad")) {
      platform::fs::RemoveFile(dir_ + "/" + name);
    }
    ASSERT_TRUE(platform::fs::ReplaceFile(path_, c.damage(good)));
    CReversalJournal journal;
    std::vector<std::string> messages, alerts;
    ASSERT_TRUE(OpenJournal(journal, &messages, &alerts));
    EXPECT_EQ(journal.Count(), c.entries_kept);
    const bool damaged = *c.message != '\0';
    EXPECT_EQ(Mentions(messages, c.message), true);
    EXPECT_EQ(Mentions(messages, "left out"), damaged);
    EXPECT_EQ(alerts.size(), damaged ? 1u : 0u);
    // The file as read is kept for a person to look at, under a name of its own; the
    // journal is clean again.
    const std::vector<std::string> kept = NamesStartingWith(std::string(kReversalJournalFile) + ".bad-");
    ASSERT_EQ(kept.size(), damaged ? 1u : 0u);
    if (damaged) {
      std::string copy;
      ASSERT_TRUE(platform::fs::ReadFile(dir_ + "/" + kept[0], &copy));
      EXPECT_EQ(copy, c.damage(good));
      EXPECT_EQ(Mode(dir_ + "/" + kept[0]), 0600u);
    }
    CReversalJournal reread;
    std::vector<std::string> quiet;
    ASSERT_TRUE(OpenJournal(reread, &quiet));
    EXPECT_EQ(reread.Count(), c.entries_kept);
    EXPECT_FALSE(Mentions(quiet, "left out"));
  }
}

TEST_F(ReversalJournalTest, MillionsOfBadLinesGiveABoundedSummary) {
  CReversalJournal first;
  ASSERT_TRUE(OpenJournal(first));
  CElavonTran tran = Sale("100");
  ASSERT_NO_FATAL_FAILURE(Send(first, tran));
  std::string text = FileText();
  const std::string bad_line = "E 0000000000000001 0 1 1 - - - - 00 00 00\n";
  text.reserve(text.size() + bad_line.size() * 200000);
  for (int i = 0; i < 200000; ++i) text += bad_line;
  ASSERT_TRUE(platform::fs::ReplaceFile(path_, text));
  CReversalJournal journal;
  std::vector<std::string> messages, alerts;
  ASSERT_TRUE(OpenJournal(journal, &messages, &alerts));
  EXPECT_EQ(journal.Count(), 1u);  // the good entry is still owed
  EXPECT_LT(messages.size(), 30u);
  EXPECT_TRUE(Mentions(messages, "199980 more line(s) left out"));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].find("200000 line(s)"), std::string::npos) << alerts[0];
}

// The longest line an entry can have is what the format makes of the longest texts
// and message: such an entry is written and read back, and one byte more is never
// made (its exchange is refused; a reversal goes without an entry; an echo's entry
// keeps what it held).
TEST_F(ReversalJournalTest, TheLongestEntryIsWrittenAndReadAndNoLongerOneIsMade) {
  const std::string key(32, 'k');
  CJournalEntry longest;
  longest.m_Key = 0xFFFFFFFFFFFFFFFFull;
  longest.m_Tries = 1000000;
  longest.m_Created = INT64_MAX / 2;
  longest.m_TranCode = 1000000;
  longest.m_Amount = std::string(kReversalJournalMaxText, '9');
  longest.m_AcctLast4 = std::string(kReversalJournalMaxText, '1');
  longest.m_ClientAddress = std::string(kReversalJournalMaxText, 'c');
  longest.m_SeqNo = std::string(kReversalJournalMaxText, '7');
  longest.m_Reversal = std::string(kReversalJournalMaxMessage, 'R');
  const std::string text = CReversalJournal::Encode({longest}, key);
  const size_t line = text.size() - text.find('\n') - 2;  // without the header and the line end
  EXPECT_EQ(line, CReversalJournal::LongestLine());
  std::vector<std::string> problems;
  size_t bad = 0;
  const std::vector<CJournalEntry> read = CReversalJournal::Decode(text, key, &problems, &bad);
  ASSERT_EQ(read.size(), 1u) << ::testing::PrintToString(problems);
  EXPECT_EQ(read[0].m_Reversal, longest.m_Reversal);
  EXPECT_EQ(bad, 0u);

  CReversalJournal journal;
  ASSERT_TRUE(OpenJournal(journal));
  const struct {
    const char* name;
    std::string amount;
    std::string message;
    bool kept;
  } cases[] = {
      {"the longest message", "100", std::string(kReversalJournalMaxMessage, 'R'), true},
      {"a message one byte longer", "100", std::string(kReversalJournalMaxMessage + 1, 'R'), false},
      {"the longest amount", std::string(kReversalJournalMaxText, '5'), "REVERSAL", true},
      {"an amount one byte longer", std::string(kReversalJournalMaxText + 1, '5'), "REVERSAL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CElavonTran sale = Sale(c.amount);
    EXPECT_EQ(journal.Sent(sale, c.message), c.kept);
    EXPECT_EQ(sale.m_JournalKey != 0, c.kept);
    CElavonTran reversal = ReversalRecord(0, "100");
    reversal.m_HostRequest = c.message;
    reversal.m_Authorize = c.amount;
    EXPECT_TRUE(journal.Sent(reversal, ""));  // a reversal goes in any case
    EXPECT_EQ(reversal.m_JournalKey != 0, c.kept);
  }
  // An echo whose reversal would not fit: the entry keeps the one it held.
  CElavonTran sale = Sale("100");
  ASSERT_NO_FATAL_FAILURE(Send(journal, sale));
  journal.Answered(sale);
  EXPECT_TRUE(journal.Sent(sale, std::string(kReversalJournalMaxMessage + 1, 'E')));
  CJournalEntry entry;
  ASSERT_TRUE(journal.Find(sale.m_JournalKey, &entry));
  EXPECT_EQ(entry.m_Reversal, ReversalMessage("100"));
  // Every line on disk is within the bound, and all of them are read again.
  const size_t count = journal.Count();
  CReversalJournal again;
  std::vector<std::string> messages;
  ASSERT_TRUE(OpenJournal(again, &messages));
  EXPECT_EQ(again.Count(), count);
  EXPECT_FALSE(Mentions(messages, "left out")) << ::testing::PrintToString(messages);
}

// A line longer than any entry can be is damage: it is not held whole, the entries
// around it are read, the file as read is kept aside and the log names what its
// first fields say.
TEST_F(ReversalJournalTest, ALineLongerThanAnyEntryIsDamageAndIsNotHeldWhole) {
  std::string good;
  {
    CReversalJournal journal;
    ASSERT_TRUE(OpenJournal(journal));
    for (const char* amount : {"100", "200"}) {
      CElavonTran tran = Sale(amount);
      tran.m_RequestSeqNo = "0042";
      ASSERT_NO_FATAL_FAILURE(Send(journal, tran));
    }
    good = FileText();
  }
  const size_t second_line = good.find('\n') + 1;
  const size_t third_line = good.find('\n', second_line) + 1;
  const std::string first_entry = good.substr(second_line, third_line - second_line - 1);
  const size_t longest = CReversalJournal::LongestLine();
  // The first entry's line with its reversal field grown past the longest line.
  const auto grown = [&](size_t length) {
    const size_t tag = first_entry.rfind(' ');
    std::string line = first_entry.substr(0, tag);
    line += std::string(length - line.size() - (first_entry.size() - tag), 'A');
    return line + first_entry.substr(tag);
  };
  const struct {
    const char* name;
    std::string line;   // in place of the first entry
    bool last;          // the line ends the file, without a line end
    const char* named;  // what the log says of it
  } cases[] = {
      {"an entry grown one byte past the longest", grown(longest + 1), false,
       "line 2: longer than any entry can be (" },
      {"an entry grown to 8 MB", grown(8 << 20), false, "(Acct:XXX...1111 AMT:100 Seq:0042"},
      {"8 MB of one byte", std::string(8 << 20, 'E'), false, "line 2: longer than any entry can be (8388608 bytes"},
      {"an entry grown to 8 MB that ends the file", grown(8 << 20), true, "line 4: longer than any entry can be"},
      // Not too long: damaged in its fields, as any other line.
      {"an entry of the longest length", grown(longest), false, "line 2: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : NamesStartingWith(std::string(kReversalJournalFile) + ".bad")) {
      platform::fs::RemoveFile(dir_ + "/" + name);
    }
    const std::string text = c.last ? good + c.line
                                    : good.substr(0, second_line) + c.line + "\n" + good.substr(third_line);
    ASSERT_TRUE(platform::fs::ReplaceFile(path_, text));
    CReversalJournal journal;
    std::vector<std::string> messages, alerts;
    ASSERT_TRUE(OpenJournal(journal, &messages, &alerts));
    EXPECT_EQ(journal.Count(), c.last ? 2u : 1u);
    EXPECT_TRUE(Mentions(messages, c.named)) << ::testing::PrintToString(messages);
    EXPECT_EQ(Mentions(messages, "longer than any entry"), c.line.size() > longest);
    EXPECT_TRUE(Mentions(messages, "left out"));
    ASSERT_EQ(alerts.size(), 1u);
    const std::vector<std::string> kept = NamesStartingWith(std::string(kReversalJournalFile) + ".bad-");
    ASSERT_EQ(kept.size(), 1u);
    uint64_t size = 0;
    ASSERT_TRUE(platform::fs::FileSize(dir_ + "/" + kept[0], &size));
    EXPECT_EQ(size, text.size());
    for (const std::string& m : messages) EXPECT_LT(m.size(), 1000u) << m.substr(0, 200);
  }
}

// What reading a file with one huge line costs: the line is never held whole.
TEST_F(ReversalJournalTest, AHugeLineCostsNoMoreMemoryThanTheLongestEntry) {
  {
    CReversalJournal journal;
    ASSERT_TRUE(OpenJournal(journal));
  }
  constexpr size_t kHuge = 256u << 20;
  {
    platform::fs::AppendFile out;
    ASSERT_TRUE(out.Open(path_));
    const std::string chunk(1 << 20, 'A');
    ASSERT_TRUE(out.Write("E "));
    for (size_t done = 0; done < kHuge; done += chunk.size()) ASSERT_TRUE(out.Write(chunk));
    ASSERT_TRUE(out.Write("\n"));
  }
  struct rusage before {};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &before), 0);
  CReversalJournal journal;
  std::vector<std::string> messages;
  ASSERT_TRUE(OpenJournal(journal, &messages));
  struct rusage after {};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &after), 0);
  const long grown_kb = after.ru_maxrss - before.ru_maxrss;
  std::printf("a line of %zu MB read at start: peak RSS grew %ld KB (longest entry line %zu bytes)\n", kHuge >> 20,
              grown_kb, CReversalJournal::LongestLine());
  EXPECT_LT(grown_kb, 16 * 1024);
  EXPECT_TRUE(Mentions(messages, "line 2: longer than any entry can be")) << ::testing::PrintToString(messages);
  EXPECT_EQ(journal.Count(), 0u);
}

// A key that is gone or cannot be used is never replaced over the entries it alone
// can read: the journal is kept aside under a name of its own, every entry is named
// with what is known of it, and the operator is told.
TEST_F(ReversalJournalTest, AMissingOrUnusableKeyKeepsTheEntriesAsideAndNamesThem) {
  struct Case {
    const char* name;
    std::function<void()> spoil_key;
    const char* key_aside;  // "" when no key file is kept aside
    const char* key_state;
  } cases[] = {
      {"key removed", [&] { ASSERT_TRUE(platform::fs::RemoveFile(key_path_)); }, "", "missing"},
      {"key cut short", [&] { ASSERT_TRUE(platform::fs::ReplaceFile(key_path_, "short", 0600)); }, "unusable-",
       "unusable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -rf '" + dir_ + "'/*").c_str());
    std::string written;
    {
      CReversalJournal journal;
      ASSERT_TRUE(OpenJournal(journal));
      CElavonTran tran = Sale("4321");
      tran.m_RequestSeqNo = "0077";
      ASSERT_NO_FATAL_FAILURE(Send(journal, tran));
      written = FileText();
    }
    c.spoil_key();
    CReversalJournal journal;
    std::vector<std::string> messages, alerts;
    ASSERT_TRUE(OpenJournal(journal, &messages, &alerts));
    EXPECT_EQ(journal.Count(), 0u);
    // One line names the key file and what became of it; the lost entry is named as
    // unreadable without its key, not as damaged.
    EXPECT_TRUE(Mentions(messages, "Reversal journal key " + key_path_ + " is " + c.key_state + ": 1 entry of " +
                                       path_ + " cannot be read without it; the file is kept as "))
        << ::testing::PrintToString(messages);
    EXPECT_TRUE(Mentions(messages, "line 2: cannot be read without its key (Acct:")) << ::testing::PrintToString(messages);
    EXPECT_FALSE(Mentions(messages, "fails its check")) << ::testing::PrintToString(messages);
    EXPECT_FALSE(Mentions(messages, "damaged")) << ::testing::PrintToString(messages);
    EXPECT_TRUE(Mentions(messages, "Acct:XXX...1111 AMT:4321 Seq:0077")) << ::testing::PrintToString(messages);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("could not be read"), std::string::npos);
    const std::vector<std::string> kept = NamesStartingWith(std::string(kReversalJournalFile) + ".unreadable-");
    ASSERT_EQ(kept.size(), 1u);
    std::string copy;
    ASSERT_TRUE(platform::fs::ReadFile(dir_ + "/" + kept[0], &copy));
    EXPECT_EQ(copy, written);
    if (*c.key_aside) {
      std::vector<std::string> names;
      for (const std::string& name : FolderNames()) names.push_back(name);
      DIR* d = ::opendir((dir_ + "/keys").c_str());
      bool found = false;
      while (dirent* e = d ? ::readdir(d) : nullptr) {
        found = found || std::string(e->d_name).find(c.key_aside) != std::string::npos;
      }
      if (d) ::closedir(d);
      EXPECT_TRUE(found);
    }
    // A new key and an empty journal that takes new entries.
    CElavonTran next = Sale("99");
    ASSERT_NO_FATAL_FAILURE(Send(journal, next));
    // A second restart keeps what was set aside: nothing overwrites it.
    ASSERT_TRUE(platform::fs::RemoveFile(key_path_));
    CReversalJournal again;
    ASSERT_TRUE(OpenJournal(again));
    EXPECT_EQ(NamesStartingWith(std::string(kReversalJournalFile) + ".unreadable-").size(), 2u);
  }
}

TEST_F(ReversalJournalTest, AJournalThatCannotBeReadIsClosedAndSaysSo) {
  ASSERT_TRUE(platform::fs::CreateFolder(path_));
  CReversalJournal journal;
  std::vector<std::string> messages, alerts;
  EXPECT_FALSE(OpenJournal(journal, &messages, &alerts));
  EXPECT_FALSE(journal.IsOpen());
  EXPECT_TRUE(Mentions(messages, "closed"));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].find("refused"), std::string::npos);
  CElavonTran tran = Sale("100");
  EXPECT_FALSE(journal.Sent(tran, ReversalMessage("100")));
  CReversalJournal no_folder;
  CJournalOpenReport report;
  EXPECT_FALSE(no_folder.Open(path_, "", &report));
  EXPECT_FALSE(report.m_Alerts.empty());
}

// Writes that fail: a new entry is refused (its exchange must not go), a removal is
// kept in memory and written once the file can be written again, so that a
// delivered approval is never reversed because its removal failed.
TEST_F(ReversalJournalTest, FailedWritesRefuseNewEntriesAndAreTriedAgain) {
  const std::string sub = dir_ + "/work";
  ASSERT_TRUE(platform::fs::CreateFolder(sub));
  path_ = sub + "/" + kReversalJournalFile;
  CReversalJournal journal;
  ASSERT_TRUE(OpenJournal(journal));
  CElavonTran delivered = Sale("100");
  ASSERT_NO_FATAL_FAILURE(Send(journal, delivered));
  journal.Answered(delivered);
  // The working folder goes away (as a full or read-only one, every write fails).
  ASSERT_EQ(::rename(sub.c_str(), (sub + ".gone").c_str()), 0);
  CElavonTran refused = Sale("200");
  EXPECT_FALSE(journal.Sent(refused, ReversalMessage("200")));
  EXPECT_EQ(refused.m_JournalKey, 0u);
  journal.Delivered(delivered, true);
  EXPECT_EQ(journal.Count(), 0u);
  EXPECT_FALSE(journal.Flush());
  EXPECT_FALSE(journal.LastWriteError().empty());
  // Back again: the next flush writes the journal without the delivered entry.
  ASSERT_EQ(::rename((sub + ".gone").c_str(), sub.c_str()), 0);
  EXPECT_TRUE(journal.Flush());
  CReversalJournal next;
  ASSERT_TRUE(OpenJournal(next));
  EXPECT_EQ(next.Count(), 0u);
}

// The journal's folder as a small file system over the real one: a write that would
// take the files in it (the key folder aside) past the capacity fails with ENOSPC; a
// replacement needs room for its new file while the old one still stands. fail_with
// fails every write with that error instead (EROFS: a read-only folder).
class SmallFolder {
 public:
  explicit SmallFolder(std::string dir) : dir_(std::move(dir)) {}
  uint64_t Used() const {
    uint64_t used = 0;
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = d ? ::readdir(d) : nullptr) {
      struct stat st {};
      if (::stat((dir_ + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        used += static_cast<uint64_t>(st.st_size);
      }
    }
    if (d) ::closedir(d);
    return used;
  }
  void FillUp() { capacity = Used(); }
  void FreeRoom() { capacity = UINT64_MAX / 2; }
  CReversalJournal::WriteCheck Check() {
    return [this](const std::string&, uint64_t bytes) {
      if (fail_with != 0) return fail_with;
      return Used() + bytes > capacity ? ENOSPC : 0;
    };
  }
  uint64_t capacity = UINT64_MAX / 2;
  int fail_with = 0;

 private:
  std::string dir_;
};

// The folder fills while sales wait for their outcome. Each removal (a delivered
// approval, a decline that cannot be delivered, a reversal the host answered) still
// reaches the disk: the reserve is given up for it, so that the next start (after a
// kill) does not reverse what the POS was told was approved. Once there is room the
// reserve is made again.
TEST_F(ReversalJournalTest, AFullFolderGivesUpTheReserveSoThatARemovalIsWritten) {
  using Step = std::function<void(CReversalJournal&, CElavonTran&)>;
  struct Case {
    const char* name;
    Step before_full;
    Step removal;
  } cases[] = {
      {"an approval delivered", [](CReversalJournal& j, CElavonTran& t) { t.m_Approved = true; j.Answered(t); },
       [](CReversalJournal& j, CElavonTran& t) { j.Delivered(t, true); }},
      {"a decline not delivered", [](CReversalJournal& j, CElavonTran& t) { j.Answered(t); },
       [](CReversalJournal& j, CElavonTran& t) { j.Undeliverable(t, false); }},
      {"an owed reversal answered", [](CReversalJournal& j, CElavonTran& t) { j.ReversalFailed(t); },
       [](CReversalJournal& j, CElavonTran& t) { j.ReversalAnswered(t); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -rf '" + dir_ + "'/*").c_str());
    StepClock clock;
    platform::ScopedClockOverride use(&clock);
    SmallFolder folder(dir_);
    CLogger logger(dir_ + "/no-log", nullptr);  // ended before the clock, which its writer reads
    CReversalJournal journal(&logger);
    ASSERT_TRUE(OpenJournal(journal));
    journal.SetWriteCheckForTesting(folder.Check());
    EXPECT_EQ(journal.ReservePath(), dir_ + "/" + kReversalJournalReserveFile);
    EXPECT_GE(journal.ReserveBytes(), kReversalJournalReserveMin);
    CElavonTran tran = Sale("1234");
    ASSERT_NO_FATAL_FAILURE(Send(journal, tran));
    c.before_full(journal, tran);
    folder.FillUp();
    c.removal(journal, tran);
    EXPECT_EQ(journal.Count(), 0u);
    EXPECT_TRUE(journal.LastWriteError().empty()) << journal.LastWriteError();
    EXPECT_TRUE(journal.UnwrittenReport().empty());
    EXPECT_EQ(journal.ReserveBytes(), 0u);
    EXPECT_TRUE(NamesStartingWith(kReversalJournalReserveFile).empty());
    folder.FillUp();  // what the reserve held is taken by others at once
    {
      CReversalJournal after_a_kill;
      after_a_kill.SetWriteCheckForTesting(folder.Check());
      EXPECT_FALSE(OpenJournal(after_a_kill));  // no room for a reserve yet: nothing new is taken
      EXPECT_EQ(after_a_kill.Count(), 0u) << "the next start would reverse it";
    }
    // Room again: the reserve comes back at the first upkeep after the pause.
    folder.FreeRoom();
    EXPECT_TRUE(journal.Flush());
    EXPECT_EQ(journal.ReserveBytes(), 0u);
    clock.tick += 5000;
    EXPECT_TRUE(journal.Flush());
    EXPECT_GE(journal.ReserveBytes(), kReversalJournalReserveMin);
    EXPECT_EQ(NamesStartingWith(kReversalJournalReserveFile).size(), 1u);
  }
}

// The reserve is kept for removals: a write that adds an entry never takes it (the
// sale is not sent), and no entry is made while the reserve is not in place, so that
// every entry on disk has room for its removal.
TEST_F(ReversalJournalTest, NoNewEntryTakesTheReserveOrGoesWithoutIt) {
  SmallFolder folder(dir_);
  CReversalJournal journal;
  ASSERT_TRUE(OpenJournal(journal));
  journal.SetWriteCheckForTesting(folder.Check());
  const uint64_t reserve = journal.ReserveBytes();
  folder.FillUp();
  CElavonTran refused = Sale("100");
  EXPECT_FALSE(journal.Sent(refused, ReversalMessage("100")));
  EXPECT_EQ(refused.m_JournalKey, 0u);
  EXPECT_EQ(journal.ReserveBytes(), reserve);
  EXPECT_EQ(journal.Count(), 0u);
  // Room for the journal's own write but not for the reserve's: still refused.
  folder.FreeRoom();
  CElavonTran delivered = Sale("200");
  ASSERT_NO_FATAL_FAILURE(Send(journal, delivered));
  delivered.m_Approved = true;
  journal.Answered(delivered);
  folder.FillUp();
  journal.Delivered(delivered, true);
  ASSERT_EQ(journal.ReserveBytes(), 0u);
  folder.capacity = folder.Used() + 4096;
  CElavonTran without_reserve = Sale("300");
  EXPECT_FALSE(journal.Sent(without_reserve, ReversalMessage("300")));
  EXPECT_EQ(journal.Count(), 0u);
  // A reversal goes all the same: it only ever cancels.
  CElavonTran reversal = ReversalRecord(0, "400");
  EXPECT_TRUE(journal.Sent(reversal, ""));
  // With room the reserve is made first, at once, and the sale goes.
  folder.FreeRoom();
  CElavonTran sent = Sale("500");
  ASSERT_NO_FATAL_FAILURE(Send(journal, sent));
  EXPECT_GE(journal.ReserveBytes(), kReversalJournalReserveMin);
}

// The reserve grows with the journal (twice its size): a removal from a long journal
// needs room for the whole new file.
TEST_F(ReversalJournalTest, TheReserveGrowsWithTheJournal) {
  CReversalJournal journal;
  ASSERT_TRUE(OpenJournal(journal));
  std::vector<CElavonTran> sales;
  while (FileText().size() < kReversalJournalReserveMin) {
    sales.push_back(Sale(std::to_string(1000 + sales.size())));
    ASSERT_NO_FATAL_FAILURE(Send(journal, sales.back()));
  }
  EXPECT_GE(journal.ReserveBytes(), 2 * FileText().size());
  SmallFolder folder(dir_);
  journal.SetWriteCheckForTesting(folder.Check());
  folder.FillUp();
  sales.front().m_Approved = true;
  journal.Answered(sales.front());
  journal.Delivered(sales.front(), true);
  EXPECT_TRUE(journal.LastWriteError().empty()) << journal.LastWriteError();
  CReversalJournal after_a_kill;
  (void)OpenJournal(after_a_kill);
  EXPECT_EQ(after_a_kill.Count(), sales.size() - 1);
}

// A stop with a removal that could not be written names what the next start would
// reverse although the POS was told Approved, and says why: a read-only folder (the
// server cannot help it), or a full one whose reserve a first removal used up.
TEST_F(ReversalJournalTest, TheStopNamesTheDeliveredApprovalsTheNextStartWouldReverse) {
  struct Case {
    const char* name;
    bool read_only;
    const char* why;
  } cases[] = {
      {"read-only", true, "the working folder is read-only, which the server cannot help"},
      {"full, its reserve used up", false, "the working folder is full and the reserve of the journal is used up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -rf '" + dir_ + "'/*").c_str());
    SmallFolder folder(dir_);
    CReversalJournal journal;
    ASSERT_TRUE(OpenJournal(journal));
    journal.SetWriteCheckForTesting(folder.Check());
    CElavonTran first = Sale("1100"), second = Sale("2200"), owed = Sale("3300");
    second.m_AcctNo = "5454545454545454";
    second.m_RequestSeqNo = "0007";
    second.m_ClientAddress = "127.0.0.1:0044";
    for (CElavonTran* t : {&first, &second, &owed}) ASSERT_NO_FATAL_FAILURE(Send(journal, *t));
    for (CElavonTran* t : {&first, &second}) {
      t->m_Approved = true;
      journal.Answered(*t);
    }
    journal.ReversalFailed(owed);
    EXPECT_TRUE(journal.UnwrittenReport().empty());
    if (c.read_only) {
      folder.fail_with = EROFS;
      journal.Delivered(first, true);
    } else {
      folder.FillUp();
      journal.Delivered(first, true);  // takes the reserve
      EXPECT_TRUE(journal.LastWriteError().empty());
      folder.FillUp();
    }
    journal.Delivered(second, true);
    EXPECT_FALSE(journal.Flush());
    const std::vector<std::string> report = journal.UnwrittenReport();
    ASSERT_GE(report.size(), 2u);
    EXPECT_NE(report[0].find("Reversal journal not written at the stop: "), std::string::npos) << report[0];
    EXPECT_NE(report[0].find(c.why), std::string::npos) << report[0];
    std::string named;
    for (size_t i = 1; i < report.size(); ++i) named += report[i] + "\n";
    EXPECT_NE(named.find("the next start reverses an approval delivered to its POS: Acct:XXX...5454 AMT:2200 "
                         "Seq:0007 code 1 of 127.0.0.1:0044 at "),
              std::string::npos)
        << named;
    EXPECT_EQ(named.find("AMT:3300"), std::string::npos) << "an owed reversal is no mistake";
    EXPECT_EQ(named.find("AMT:1100") != std::string::npos, c.read_only) << named;
    EXPECT_NE(named.find("the POS was told Approved for the "), std::string::npos) << named;
    // Once it can be written, there is nothing to say.
    folder.fail_with = 0;
    folder.FreeRoom();
    EXPECT_TRUE(journal.Flush());
    EXPECT_TRUE(journal.UnwrittenReport().empty());
  }
}

// Before a batch close: every owed reversal is due at once, whatever its pause; the
// ones under way or waiting for their POS are not owed.
TEST_F(ReversalJournalTest, HastenOwedCutsEveryPauseShort) {
  StepClock clock;
  platform::ScopedClockOverride use(&clock);
  // A logger of the test's own, ended before the clock: its writer reads the clock.
  CLogger logger(dir_ + "/no-log", nullptr);  // a folder that is not there: nothing written
  CReversalJournal journal(&logger);
  ASSERT_TRUE(OpenJournal(journal));
  journal.SetRetryPauses(60000, 300000);
  CElavonTran owed = Sale("100"), waiting = Sale("200"), under_way = Sale("300");
  for (CElavonTran* t : {&owed, &waiting, &under_way}) ASSERT_NO_FATAL_FAILURE(Send(journal, *t));
  journal.Answered(waiting);
  journal.ReversalFailed(owed);
  // A second try: its reversal goes, and fails too.
  CElavonTran second_try = ReversalRecord(owed.m_JournalKey, "100");
  ASSERT_TRUE(journal.Sent(second_try, ""));
  journal.ReversalFailed(second_try);
  EXPECT_TRUE(journal.TakeDue().empty());
  const std::vector<CJournalEntry> hastened = journal.HastenOwed();
  ASSERT_EQ(hastened.size(), 1u);
  EXPECT_EQ(hastened[0].m_Key, owed.m_JournalKey);
  EXPECT_EQ(hastened[0].m_Tries, 2);
  const std::vector<CJournalEntry> due = journal.TakeDue();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].m_Key, owed.m_JournalKey);
  // Being reversed now: still owed at the batch, and not due twice.
  ASSERT_EQ(journal.OwedEntries().size(), 1u);
  EXPECT_EQ(journal.HastenOwed().size(), 1u);
  EXPECT_TRUE(journal.TakeDue().empty());
}

}  // namespace
