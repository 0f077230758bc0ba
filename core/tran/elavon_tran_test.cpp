/*
 * Checks CElavonTran, a transaction record, on several fronts: its defaults, the pinned values of
 * its state, request-kind and family constants, and its copy and move rules. Those rules carry
 * every member across except the log tag, which stays with the object it was set on. The remaining
 * checks cover the EMV parameter tables it builds, IsReversal, the outcome transitions that set
 * what the client hears, and the dispatch-time formatting. FilledRecord and ExpectSameContent are
 * shared by the copy checks: one fills a member of every group, the other compares those members
 * and ignores the log tag.
 */
#include "core/tran/elavon_tran.h"

#include <ctime>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/tran/client_error_codes.h"
#include "core/tran/tran_codes.h"
#include "core/tran/tran_journal.h"

namespace {

// Read against the enumeration values below, a new record starts in kTranStateNew (0), with
// kRequestKindClear (2) and kTranFamilyNone (10). Its error code is 1000 and both ids are -1, so
// neither id refers to a stored record.
TEST(ElavonTranTest, NewRecordDefaults) {
  const CElavonTran t;
  EXPECT_EQ(t.m_TranCode, 0);
  EXPECT_EQ(t.m_OrigTranCode, 0);
  EXPECT_EQ(t.m_TranCodeName, "INVALID");
  EXPECT_EQ(t.m_ErrorCode, 1000);
  EXPECT_EQ(t.m_RequestKind, 2);
  EXPECT_EQ(t.m_Family, 10);
  EXPECT_EQ(t.GetState(), 0);
  EXPECT_EQ(t.m_Id, -1);
  EXPECT_EQ(t.m_LinkId, -1);
  EXPECT_EQ(t.m_ReversalRetries, 0);
  EXPECT_EQ(t.m_RetryOnNewLine, 0);
  EXPECT_EQ(t.m_CheckKeyed, 0);
  EXPECT_EQ(t.m_DispatchTime, 0);
  // The seven flags are folded into one expectation, so a failure here does not say which flag was
  // set.
  EXPECT_FALSE(t.m_Approved || t.m_Captured || t.m_AdminSuccess || t.m_Track2Given ||
               t.m_PartialAuth || t.m_Encrypted || t.m_Keyed);
  // Indexing m_LineItems[4] requires the line-item array to hold at least five entries.
  EXPECT_TRUE(t.m_Request.empty() && t.m_LogTag.empty() && t.m_AcctNo.empty() &&
              t.m_Authorize.empty() && t.m_MerchantID.empty() && t.m_BatchNo.empty() &&
              t.m_BatchResponse.m_TextResponse.empty() && t.m_LineItems[4].m_Total.empty());
  EXPECT_TRUE(t.m_EMVParamTables.m_CaKeys.empty());
  EXPECT_TRUE(t.m_EMVParamTables.m_AidEntries.empty());
}

// The numbers are pinned because they are compared and stored as plain ints elsewhere. The family
// list has no entries for 6 or 7, jumping from kTranFamilyAdmin (5) to kTranFamilyECheck (8).
TEST(ElavonTranTest, EnumerationValues) {
  const struct {
    int value, expected;
  } values[] = {
      {kTranStateNew, 0},           {kTranStateQueued, 1},
      {kTranStateInProcess, 2},     {kTranStateCancelled, 3},
      {kTranStateNoHostAnswer, 4},  {kTranStateHostFailure, 5},
      {kTranStateFailed, 6},        {kTranStateFinished, 7},
      {kTranStateAnsweredIp, 8},    {kTranStateHandedToDial, 9},
      {kTranStateAnsweredDial, 10}, {kTranStateDialModemError, 11},
      {kTranStateDialAnswerReceived, 12}, {kTranStateDialFailed, 13},
      {kRequestKindEncrypted, 0},   {kRequestKindCancel, 1},
      {kRequestKindClear, 2},       {kTranFamilyCredit, 0},
      {kTranFamilyDebit, 1},        {kTranFamilyEcho, 2},
      {kTranFamilyCheck, 3},        {kTranFamilyEBT, 4},
      {kTranFamilyAdmin, 5},        {kTranFamilyECheck, 8},
      {kTranFamilyReversal, 9},     {kTranFamilyNone, 10},
      {kTranFamilyEmvKeyDownload, 11},
  };
  int row = 0;
  for (const auto& v : values) EXPECT_EQ(v.value, v.expected) << "row " << row++;
}

// A record with a value in at least one member of every group, two CA keys, the five
// AID records and a log tag.
CElavonTran FilledRecord(const std::string& logTag) {
  // Code 66 with the credit family is not a reversal. So MarkAnsweredOverIp only moves the state
  // to kTranStateAnsweredIp (8) and leaves error code 4003 in place, as the outcome cases show for
  // a non-reversal answer.
  CElavonTran t;
  t.m_KeyBlock = "0102AABB";
  t.m_Request = "TStream=Transaction";
  t.m_ErrorCode = 4003;
  t.m_TranCode = 66;
  t.m_TranCodeName = "EMVSale";
  t.m_Family = kTranFamilyCredit;
  t.MarkAnsweredOverIp();
  t.m_RequestKind = kRequestKindEncrypted;
  t.m_ClientAddress = "10.0.0.5:0012";
  t.m_AcctNo = "4111111111111111";
  t.m_CheckKeyed = 1;
  t.m_Purchase = "1000";
  t.m_PartialAuth = true;
  t.m_MerchantID = "1234";
  t.m_Approved = true;
  t.m_HostAuthCode = "AB1234";
  t.m_BatchResponse.m_NetBatchTotal = "-12.34";
  t.m_BatchNo = "007";
  t.m_LineItems[2].m_Code = "042";
  t.m_DispatchTime = 1700000000;
  t.m_Id = 17;
  t.m_LinkId = 3;
  t.m_ClientID = "0005";
  t.m_ElavonCode = "006";
  // One CEmvCaKey object is pushed twice with different RID and index, so the table ends with two
  // distinct keys.
  CEmvCaKey key;
  key.m_RID = "A000000003";
  key.m_Index = "92";
  t.m_EMVParamTables.m_CaKeys.push_back(key);
  key.m_RID = "A000000004";
  key.m_Index = "05";
  t.m_EMVParamTables.m_CaKeys.push_back(key);
  // Building the list adds five AID records and leaves the two CA keys pushed above in place,
  // which CopiesHaveTheirOwnEmvTables asserts.
  t.BuildEMVParamList(CEmvOptions(2, 0));
  // The tag is set last, and the record is returned by value. A copy or move here would drop the
  // tag, so a caller only sees it if the return is elided.
  t.m_LogTag = logTag;
  return t;
}

// Every member FilledRecord sets, except the log tag.
void ExpectSameContent(const CElavonTran& a, const CElavonTran& b) {
  EXPECT_EQ(a.m_KeyBlock, b.m_KeyBlock);
  EXPECT_EQ(a.m_Request, b.m_Request);
  EXPECT_EQ(a.m_ErrorCode, b.m_ErrorCode);
  EXPECT_EQ(a.m_TranCode, b.m_TranCode);
  EXPECT_EQ(a.m_TranCodeName, b.m_TranCodeName);
  EXPECT_EQ(a.m_Family, b.m_Family);
  EXPECT_EQ(a.GetState(), b.GetState());
  EXPECT_EQ(a.m_RequestKind, b.m_RequestKind);
  EXPECT_EQ(a.m_ClientAddress, b.m_ClientAddress);
  EXPECT_EQ(a.m_AcctNo, b.m_AcctNo);
  EXPECT_EQ(a.m_CheckKeyed, b.m_CheckKeyed);
  EXPECT_EQ(a.m_Purchase, b.m_Purchase);
  EXPECT_EQ(a.m_PartialAuth, b.m_PartialAuth);
  EXPECT_EQ(a.m_MerchantID, b.m_MerchantID);
  EXPECT_EQ(a.m_Approved, b.m_Approved);
  EXPECT_EQ(a.m_HostAuthCode, b.m_HostAuthCode);
  EXPECT_EQ(a.m_BatchResponse.m_NetBatchTotal, b.m_BatchResponse.m_NetBatchTotal);
  EXPECT_EQ(a.m_BatchNo, b.m_BatchNo);
  EXPECT_EQ(a.m_LineItems[2].m_Code, b.m_LineItems[2].m_Code);
  EXPECT_EQ(a.m_DispatchTime, b.m_DispatchTime);
  EXPECT_EQ(a.m_Id, b.m_Id);
  EXPECT_EQ(a.m_LinkId, b.m_LinkId);
  EXPECT_EQ(a.m_ClientID, b.m_ClientID);
  EXPECT_EQ(a.m_ElavonCode, b.m_ElavonCode);
  const CEmvParamTables& ta = a.m_EMVParamTables;
  const CEmvParamTables& tb = b.m_EMVParamTables;
  // ASSERT rather than EXPECT: on a size mismatch it returns from the helper, so the paired loop
  // never advances j past the end of the shorter table.
  ASSERT_EQ(ta.m_CaKeys.size(), tb.m_CaKeys.size());
  for (auto i = ta.m_CaKeys.begin(), j = tb.m_CaKeys.begin(); i != ta.m_CaKeys.end(); ++i, ++j) {
    EXPECT_EQ(i->m_RID, j->m_RID);
    EXPECT_EQ(i->m_Index, j->m_Index);
  }
  ASSERT_EQ(ta.m_AidEntries.size(), tb.m_AidEntries.size());
  for (auto i = ta.m_AidEntries.begin(), j = tb.m_AidEntries.begin(); i != ta.m_AidEntries.end();
       ++i, ++j) {
    EXPECT_EQ(i->m_RID, j->m_RID);
    EXPECT_EQ(i->m_AidList, j->m_AidList);
  }
}

// A copy-constructed record starts with an empty log tag, and the source keeps its own.
TEST(ElavonTranCopyTest, CopyConstructionCopiesAllButTheLogTag) {
  const CElavonTran source = FilledRecord("Request +>");
  const CElavonTran copy(source);
  ExpectSameContent(copy, source);
  EXPECT_EQ(copy.m_LogTag, "");
  EXPECT_EQ(source.m_LogTag, "Request +>");
}

// Assignment replaces every other member, including ones the source never set. The stale
// m_HostRefNo becomes the source's empty value, while the target's own tag survives.
TEST(ElavonTranCopyTest, AssignmentKeepsTheTargetsLogTag) {
  const CElavonTran source = FilledRecord("Request +>");
  CElavonTran target;
  target.m_LogTag = "Request ->";
  target.m_HostRefNo = "stale";
  target = source;
  ExpectSameContent(target, source);
  EXPECT_EQ(target.m_HostRefNo, "");
  EXPECT_EQ(target.m_LogTag, "Request ->");
}

TEST(ElavonTranCopyTest, MovesTreatTheLogTagAsCopiesDo) {
  CElavonTran source = FilledRecord("Request +>");
  // The reference is copied before the move because nothing is expected of source afterwards.
  const CElavonTran reference(source);

  CElavonTran moved(std::move(source));
  ExpectSameContent(moved, reference);
  EXPECT_EQ(moved.m_LogTag, "");

  CElavonTran target;
  target.m_LogTag = "Request ->";
  target = std::move(moved);
  ExpectSameContent(target, reference);
  EXPECT_EQ(target.m_LogTag, "Request ->");
}

TEST(ElavonTranCopyTest, SelfAssignmentChangesNothing) {
  CElavonTran t = FilledRecord("Request +>");
  t.m_LogTag = "Request +>";
  const CElavonTran reference(t);
  // Assigning through a reference makes the object its own source, for both the copy and the move
  // assignment.
  CElavonTran& self = t;
  t = self;
  ExpectSameContent(t, reference);
  EXPECT_EQ(t.m_LogTag, "Request +>");
  t = std::move(self);
  ExpectSameContent(t, reference);
  EXPECT_EQ(t.m_LogTag, "Request +>");
}

TEST(ElavonTranCopyTest, CopiesHaveTheirOwnEmvTables) {
  CElavonTran source = FilledRecord("Request ->");
  ASSERT_EQ(source.m_EMVParamTables.m_CaKeys.size(), 2u);
  ASSERT_EQ(source.m_EMVParamTables.m_AidEntries.size(), 5u);

  CElavonTran copy(source);
  CElavonTran assigned;
  assigned = source;
  // Both the copy-constructed and the assigned record are edited, each by changing a field,
  // growing the CA keys and shrinking the AID list, so any shared storage would show in the
  // source.
  for (CElavonTran* t : {&copy, &assigned}) {
    t->m_EMVParamTables.m_CaKeys.front().m_Modulus = "CHANGED";
    t->m_EMVParamTables.m_CaKeys.push_back(CEmvCaKey());
    t->m_EMVParamTables.m_AidEntries.front().m_AidList = "CHANGED";
    t->m_EMVParamTables.m_AidEntries.pop_back();
  }
  EXPECT_EQ(source.m_EMVParamTables.m_CaKeys.size(), 2u);
  EXPECT_EQ(source.m_EMVParamTables.m_CaKeys.front().m_Modulus, "");
  EXPECT_EQ(source.m_EMVParamTables.m_AidEntries.size(), 5u);
  EXPECT_EQ(source.m_EMVParamTables.m_AidEntries.front().m_RID, "A000000003");
  EXPECT_NE(source.m_EMVParamTables.m_AidEntries.front().m_AidList, "CHANGED");

  // And the other way round: the source changes, the copy keeps what it had.
  const CElavonTran snapshot(source);
  source.m_EMVParamTables.m_AidEntries.clear();
  EXPECT_EQ(snapshot.m_EMVParamTables.m_AidEntries.size(), 5u);
}

TEST(ElavonTranCopyTest, ListsHoldCopiesWithoutTheLogTag) {
  const CElavonTran record = FilledRecord("Request +>");
  CTranList list;
  // One push takes an lvalue (copy) and the other a temporary (move). Each element comes out with
  // an empty tag, and the second still matches record because FilledRecord differs only in the
  // tag.
  list.push_back(record);
  list.push_back(FilledRecord("Request ->"));
  ASSERT_EQ(list.size(), 2u);
  for (const CElavonTran& held : list) {
    ExpectSameContent(held, record);
    EXPECT_EQ(held.m_LogTag, "");
  }
  // Editing an element leaves the original record untouched.
  list.front().m_AcctNo = "changed";
  EXPECT_EQ(record.m_AcctNo, "4111111111111111");
}

TEST(ElavonTranTest, BuildEmvParamListKeepsTheCaKeysAndFiveRecords) {
  CElavonTran t = FilledRecord("");
  // Rebuilding on a record that already has five AID records still leaves five, so a build
  // replaces the AID list rather than appending to it. The CA keys stay at two, and the first
  // call's result is ignored.
  t.BuildEMVParamList(CEmvOptions(0, 0));
  EXPECT_TRUE(t.BuildEMVParamList(CEmvOptions(0, 0)));
  EXPECT_EQ(t.m_EMVParamTables.m_CaKeys.size(), 2u);
  ASSERT_EQ(t.m_EMVParamTables.m_AidEntries.size(), 5u);
  EXPECT_EQ(t.m_EMVParamTables.m_AidEntries.front().m_RID, "A000000003");
  EXPECT_EQ(t.m_EMVParamTables.m_AidEntries.back().m_RID, "A000000065");
  // Built with debit off this time.
  EXPECT_EQ(t.m_EMVParamTables.m_AidEntries.front().m_AidList.find("DEBIT"), std::string::npos);
}

// The overloads without options read the process's parameter store, which holds no
// settings in this test: both parameters read as 0.
TEST(ElavonTranTest, EmvDefaultsFromTheParameterStore) {
  CEmvAidEntry entry;
  // The AMEX defaults fill in the RID and the terminal capabilities shown.
  EXPECT_TRUE(CElavonTran::LoadEMVDefaults(entry, std::string(RID_AMEX)));
  EXPECT_EQ(entry.m_RID, "A000000025");
  EXPECT_EQ(entry.m_TerminalCapabilities, "E0B8C8");

  // On a fresh record, the no-options overload also yields five AID records.
  CElavonTran t;
  EXPECT_TRUE(t.BuildEMVParamList());
  EXPECT_EQ(t.m_EMVParamTables.m_AidEntries.size(), 5u);
}

TEST(ElavonTranTest, SetEmvDownloadFamily) {
  CElavonTran t;
  EXPECT_TRUE(t.SetEmvDownloadFamily());
  EXPECT_EQ(t.m_Family, kTranFamilyEmvKeyDownload);
}

// A reversal is a record whose message has become the reversal of an earlier one;
// code 50 alone is a reversal still to be built.
TEST(ElavonTranTest, IsReversalFollowsTheBuiltMessage) {
  // IsReversal needs both the reversal code and the reversal family. Code 50 with the credit or
  // echo family answers false.
  CElavonTran t;
  t.m_TranCode = kCodeCreditSale;
  t.m_Family = kTranFamilyCredit;
  EXPECT_FALSE(t.IsReversal());
  t.m_TranCode = kCodeReversal;
  EXPECT_FALSE(t.IsReversal());
  t.m_Family = kTranFamilyReversal;
  EXPECT_TRUE(t.IsReversal());
  t.m_Family = kTranFamilyEcho;
  EXPECT_FALSE(t.IsReversal());
}

// Each transition into an outcome sets what the client will hear of it, and only
// that: an answer's reply is its final parse's to build.
TEST(ElavonTranTest, OutcomeTransitionsSetWhatTheClientHears) {
  CNoTranJournal journal;
  // Each row names a transition and gives the state, error code, request kind and host error text
  // expected after it.
  const struct {
    const char* name;
    bool reversal;
    // A captureless lambda converts to this plain function pointer, which lets each row carry its
    // own transition call.
    void (*enter)(CElavonTran&, CTranJournal&);
    int state;
    int code;  // the error code the record then holds (it started with 1234)
    int kind;  // and its request kind (it started encrypted)
    // Rows that omit the text take this default, meaning the host error text must be left as set
    // before the transition.
    const char* text = "as before";  // and its host error text
  } cases[] = {
      {"cancelled", false, [](CElavonTran& t, CTranJournal&) { t.MarkCancelledByClient(); }, kTranStateCancelled,
       kErrorUserAbort, kRequestKindEncrypted},
      {"host failure", false, [](CElavonTran& t, CTranJournal&) { t.MarkHostFailure("line down"); },
       kTranStateHostFailure, kErrorHostText, kRequestKindClear, "line down"},
      {"not sent: host failure with its text", false,
       [](CElavonTran& t, CTranJournal& j) { t.MarkNotSent(j, "line down"); }, kTranStateHostFailure, kErrorHostText,
       kRequestKindClear, "line down"},
      {"not sent: no answer", false,
       [](CElavonTran& t, CTranJournal& j) { t.MarkNotSent(j, kTranStateNoHostAnswer); }, kTranStateNoHostAnswer,
       kErrorResponseTimeout, kRequestKindClear},
      {"not sent: host failure", false,
       [](CElavonTran& t, CTranJournal& j) { t.MarkNotSent(j, kTranStateHostFailure); }, kTranStateHostFailure,
       kErrorHostText, kRequestKindClear},
      {"not sent: own code", false, [](CElavonTran& t, CTranJournal& j) { t.MarkNotSent(j, kTranStateFailed); },
       kTranStateFailed, 1234, kRequestKindEncrypted},
      {"answered over IP", false, [](CElavonTran& t, CTranJournal&) { t.MarkAnsweredOverIp(); },
       kTranStateAnsweredIp, 1234, kRequestKindEncrypted},
      {"answered over dial", false, [](CElavonTran& t, CTranJournal&) { t.MarkAnsweredOverDial(); },
       kTranStateAnsweredDial, 1234, kRequestKindEncrypted},
      {"echo confirmed", false,
       [](CElavonTran& t, CTranJournal& j) { t.MarkConfirmed(j, kTranStateAnsweredDial); },
       kTranStateAnsweredDial, 1234, kRequestKindEncrypted},
      {"reversal answered over IP", true, [](CElavonTran& t, CTranJournal&) { t.MarkAnsweredOverIp(); },
       kTranStateAnsweredIp, kErrorResponseTimeout, kRequestKindClear},
      {"reversal answered over dial", true,
       [](CElavonTran& t, CTranJournal& j) { t.MarkReversalAnswered(j, kTranStateAnsweredDial); },
       kTranStateAnsweredDial, kErrorResponseTimeout, kRequestKindClear},
      {"reversal answered on a new IP connection", true,
       [](CElavonTran& t, CTranJournal& j) { t.MarkReversalAnswered(j, kTranStateNoHostAnswer); },
       kTranStateNoHostAnswer, kErrorResponseTimeout, kRequestKindClear},
      {"reversal failed: no answer", true,
       [](CElavonTran& t, CTranJournal& j) { t.MarkReversalFailed(j, kTranStateNoHostAnswer); },
       kTranStateNoHostAnswer, kErrorResponseTimeout, kRequestKindClear},
      {"reversal failed: link", true,
       [](CElavonTran& t, CTranJournal& j) { t.MarkReversalFailed(j, kTranStateHostFailure); },
       kTranStateHostFailure, kErrorHostText, kRequestKindClear},
      {"reversal failed: link with its text", true,
       [](CElavonTran& t, CTranJournal& j) { t.MarkReversalFailed(j, "line down"); }, kTranStateHostFailure,
       kErrorHostText, kRequestKindClear, "line down"},
      {"reversal not sent", true,
       [](CElavonTran& t, CTranJournal& j) { t.MarkNotSent(j, kTranStateNoHostAnswer); }, kTranStateNoHostAnswer,
       kErrorResponseTimeout, kRequestKindClear},
  };
  for (const auto& c : cases) {
    // A fresh record per row keeps one transition's effects out of the next.
    CElavonTran t;
    t.m_TranCode = kCodeCreditSale;
    t.m_Family = kTranFamilyCredit;
    if (c.reversal) {
      t.m_TranCode = kCodeReversal;
      t.m_Family = kTranFamilyReversal;
    }
    // These starting values match none of the outcome codes, kinds or texts, so a row expecting
    // them unchanged detects any write. For example, "answered over IP" keeps 1234 and encrypted,
    // while its reversal row turns them into kErrorResponseTimeout and clear.
    t.m_ErrorCode = 1234;
    t.m_RequestKind = kRequestKindEncrypted;
    t.m_HostErrorText = "as before";
    c.enter(t, journal);
    EXPECT_EQ(t.GetState(), c.state) << c.name;
    EXPECT_EQ(t.m_ErrorCode, c.code) << c.name;
    EXPECT_EQ(t.m_RequestKind, c.kind) << c.name;
    // Only the transitions into a host failure that are given a text take it.
    EXPECT_EQ(t.m_HostErrorText, c.text) << c.name;
  }
}

TEST(ElavonTranTest, FormatDispatchTimeIsTheLocalTimeOfDay) {
  const struct {
    int hour, minute, second;
    const char* expected;
  } cases[] = {{10, 5, 7, "10:05:07"}, {0, 0, 0, "00:00:00"}, {23, 59, 59, "23:59:59"}};
  for (const auto& c : cases) {
    // Value-initialising zeroes every field the case does not set, and tm_isdst of -1 lets mktime
    // decide daylight saving. So the local time built here converts back to the same hour, minute
    // and second.
    struct tm local {};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 14;
    local.tm_hour = c.hour;
    local.tm_min = c.minute;
    local.tm_sec = c.second;
    local.tm_isdst = -1;
    CElavonTran t;
    t.m_DispatchTime = mktime(&local);
    // The result is zero-padded 24-hour time, so midnight reads 00:00:00 and the last second
    // 23:59:59.
    EXPECT_EQ(t.FormatDispatchTime(), c.expected);
  }
}

}  // namespace
