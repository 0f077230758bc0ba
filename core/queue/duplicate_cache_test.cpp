/*
 * Tests the duplicate cache: eviction order, which approvals are admitted, which fields decide a
 * match, and that a match returns the newest cached result under the requester's identity and
 * session key. They also check that a refused or missing builder leaves both the request and the
 * cache as they were. The helpers build a cached approval and a repeating request that differ in
 * key block, trace, address and client id, so each check can tell which record a value came from.
 */
#include "core/queue/duplicate_cache.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// A delivered approval, as the client connection caches it.
CElavonTran Approval(const std::string& acct, int code, const std::string& invoice,
                     const std::string& amount) {
  // Every field that FindDuplicate copies from the request is given an old value here, and the
  // result fields (state, id, host code) are set, so the tests can tell which record's value
  // reached the result.
  CElavonTran t;
  t.m_AcctNo = acct;
  t.m_TranCode = code;
  t.m_InvoiceNo = invoice;
  t.m_Authorize = amount;
  t.m_Approved = true;
  t.m_RequestKind = kRequestKindEncrypted;
  t.MarkAnsweredOverIp();
  t.m_Id = 17;
  t.m_HostAuthCode = "AUTH01";
  t.m_KeyBlock = "OLDKEY";
  t.m_UserTraceData = "old-trace";
  t.m_ClientAddress = "10.0.0.1:0101";
  t.m_ClientID = "1";
  return t;
}

// A new request with the same terms, from another client.
CElavonTran Request(const std::string& acct, int code, const std::string& invoice,
                    const std::string& amount) {
  // No approval, host code, id or state is set, so after a refused match these stay at their
  // defaults, as the refusal test checks.
  CElavonTran t;
  t.m_AcctNo = acct;
  t.m_TranCode = code;
  t.m_InvoiceNo = invoice;
  t.m_Authorize = amount;
  t.m_RequestKind = kRequestKindEncrypted;
  t.m_KeyBlock = "NEWKEY";
  t.m_UserTraceData = "new-trace";
  t.m_ClientAddress = "10.0.0.2:0202";
  t.m_ClientID = "7";
  t.m_LogTag = "Request +>";
  return t;
}

// The key the intake of a record recovered from its block (stand-in bytes).
void HoldKey(CElavonTran& t, const std::string& source) {
  // Sets the session key from a fixed blob and a source string. HoldsKeyFrom later tells which
  // source a key came from, and that source is all the tests compare.
  const uint8_t key_blob[28] = {0x08, 0x02, 0x00, 0x00, 0x01, 0x68, 0x00, 0x00, 16, 0, 0, 0, 0x5A};
  t.m_SessionKey.Set(key_blob, sizeof key_blob, reinterpret_cast<const uint8_t*>(source.data()), source.size());
}

bool HoldsKeyFrom(const CElavonTran& t, const std::string& source) {
  return t.m_SessionKey.CameFrom(reinterpret_cast<const uint8_t*>(source.data()), source.size());
}

// Stands in for the duplicate reply builder: records the key block it saw, and the
// blob of the session key it was handed.
bool BuildReply(CElavonTran& duplicate) {
  // The reply records the key block and which session key the builder saw. This lets the tests
  // confirm that the request's key block and key, not the cached ones, are in place when the reply
  // is built.
  duplicate.m_Reply = "reply with " + duplicate.m_KeyBlock;
  if (HoldsKeyFrom(duplicate, "new blob")) duplicate.m_Reply += " and the new key";
  if (HoldsKeyFrom(duplicate, "old blob")) duplicate.m_Reply += " and the old key";
  return true;
}

// Writes to the reply before refusing, to show that a refused build leaves no trace on the
// request.
bool RefuseReply(CElavonTran& duplicate) {
  duplicate.m_Reply = "must not be seen";
  return false;
}

constexpr char kAcct[] = "4111111111111111";

TEST(DuplicateCacheTest, KeepsTheLastTwentyApprovals) {
  CDuplicateCache cache;
  // Twenty-five approvals go in and the count stays at twenty. So the first five invoices were
  // dropped, and only inv6 to inv25 still match.
  for (int i = 1; i <= 25; ++i) {
    ASSERT_TRUE(cache.Add(Approval(kAcct, 1, "inv" + std::to_string(i), "1000")));
  }
  EXPECT_EQ(cache.GetCount(), 20u);
  for (int i = 1; i <= 25; ++i) {
    CElavonTran request = Request(kAcct, 1, "inv" + std::to_string(i), "1000");
    // FindDuplicate does not remove what it matched, so after the loop the count is still twenty
    // and inv6 is at the head.
    EXPECT_EQ(cache.FindDuplicate(request, BuildReply), i > 5) << "invoice " << i;
  }
  CElavonTran oldest;
  ASSERT_TRUE(cache.RemoveHead(oldest));
  EXPECT_EQ(oldest.m_InvoiceNo, "inv6");
  EXPECT_EQ(cache.GetCount(), 19u);
}

// Add refuses a declined approval and one whose request kind is not encrypted, and neither one is
// counted.
TEST(DuplicateCacheTest, CachesOnlyApprovalsWhoseReplyWentOutEncrypted) {
  CDuplicateCache cache;
  CElavonTran declined = Approval(kAcct, 1, "inv", "1000");
  declined.m_Approved = false;
  CElavonTran inClear = Approval(kAcct, 1, "inv", "1000");
  inClear.m_RequestKind = kRequestKindClear;  // e.g. the reply could not be encrypted
  EXPECT_FALSE(cache.Add(declined));
  EXPECT_FALSE(cache.Add(inClear));
  EXPECT_EQ(cache.GetCount(), 0u);
  EXPECT_TRUE(cache.Add(Approval(kAcct, 1, "inv", "1000")));
  EXPECT_EQ(cache.GetCount(), 1u);
}

TEST(DuplicateCacheTest, TheNewestMatchWins) {
  CDuplicateCache cache;
  CElavonTran older = Approval(kAcct, 1, "inv", "1000");
  older.m_HostAuthCode = "OLDER1";
  CElavonTran newer = Approval(kAcct, 1, "inv", "1000");
  newer.m_HostAuthCode = "NEWER1";
  ASSERT_TRUE(cache.Add(older));
  ASSERT_TRUE(cache.Add(newer));
  // A non-matching later approval sits behind both, so the backward scan must pass over it and
  // stop at the newer match.
  ASSERT_TRUE(cache.Add(Approval(kAcct, 1, "other", "1000")));
  CElavonTran request = Request(kAcct, 1, "inv", "1000");
  ASSERT_TRUE(cache.FindDuplicate(request, BuildReply));
  EXPECT_EQ(request.m_HostAuthCode, "NEWER1");
}

TEST(DuplicateCacheTest, MatchNeedsTheSameCardCodeInvoiceAndAmount) {
  struct Case {
    const char* what;
    CElavonTran cached;
    CElavonTran request;
    bool match;
  };
  CElavonTran emv = Approval(kAcct, 1, "inv", "1000");
  emv.m_EMVResult = "9F2701";
  // storedA and storedB have no account number, so only their record numbers can tell them apart.
  // storedSame is storedB with storedA's record number.
  CElavonTran storedA = Approval("", 1, "inv", "1000");
  storedA.m_RecordNo = "REC1=1225";
  CElavonTran storedB = Request("", 1, "inv", "1000");
  storedB.m_RecordNo = "REC2=1225";
  CElavonTran storedSame = storedB;
  storedSame.m_RecordNo = "REC1=1225";
  const Case cases[] = {
      {"same terms", Approval(kAcct, 1, "inv", "1000"), Request(kAcct, 1, "inv", "1000"), true},
      {"other account", Approval(kAcct, 1, "inv", "1000"), Request("5500000000000004", 1, "inv", "1000"), false},
      {"sale against return", Approval(kAcct, 1, "inv", "1000"), Request(kAcct, 2, "inv", "1000"), false},
      {"other invoice", Approval(kAcct, 1, "inv", "1000"), Request(kAcct, 1, "inv2", "1000"), false},
      {"other amount", Approval(kAcct, 1, "inv", "1000"), Request(kAcct, 1, "inv", "1001"), false},
      {"cached EMV result", emv, Request(kAcct, 1, "inv", "1000"), false},
      {"stored records differ", storedA, storedB, false},
      {"same stored record", storedA, storedSame, true},
  };
  // Each case gets a fresh cache, so no earlier case's record can match.
  for (const Case& c : cases) {
    CDuplicateCache cache;
    ASSERT_TRUE(cache.Add(c.cached));
    CElavonTran request = c.request;
    EXPECT_EQ(cache.FindDuplicate(request, BuildReply), c.match) << c.what;
  }
}

TEST(DuplicateCacheTest, AMatchAnswersWithTheCachedResultButKeepsTheRequestsIdentity) {
  CDuplicateCache cache;
  ASSERT_TRUE(cache.Add(Approval(kAcct, 1, "inv", "1000")));
  CElavonTran request = Request(kAcct, 1, "inv", "1000");
  ASSERT_TRUE(cache.FindDuplicate(request, BuildReply));

  // Approval and host code come from the cached approval. Key block, trace, address and client id
  // come from the request.
  EXPECT_TRUE(request.m_Approved);
  EXPECT_EQ(request.m_HostAuthCode, "AUTH01");
  EXPECT_EQ(request.m_Reply, "reply with NEWKEY") << "the reply is built with the new key block";
  EXPECT_EQ(request.m_KeyBlock, "NEWKEY");
  EXPECT_EQ(request.m_UserTraceData, "new-trace");
  EXPECT_EQ(request.m_ClientAddress, "10.0.0.2:0202");
  EXPECT_EQ(request.m_ClientID, "7");
  EXPECT_EQ(request.m_LogTag, "Request +>");

  // The cached record itself is unchanged.
  CElavonTran cached;
  // RemoveHead hands out the stored record, and its key block, trace and empty reply show that the
  // lookup changed only the copy.
  ASSERT_TRUE(cache.RemoveHead(cached));
  EXPECT_EQ(cached.m_KeyBlock, "OLDKEY");
  EXPECT_EQ(cached.m_UserTraceData, "old-trace");
  EXPECT_TRUE(cached.m_Reply.empty());
}

// The reply to a duplicate is encrypted with the session key of the request that
// repeats the sale; the cache does not keep the key of the sale it holds.
TEST(DuplicateCacheTest, TheDuplicateTakesTheRequestsSessionKeyAndTheCacheKeepsNone) {
  CDuplicateCache cache;
  CElavonTran approval = Approval(kAcct, 1, "inv", "1000");
  HoldKey(approval, "old blob");
  ASSERT_TRUE(cache.Add(approval));
  EXPECT_TRUE(HoldsKeyFrom(approval, "old blob")) << "the caller's record is its own";
  CElavonTran request = Request(kAcct, 1, "inv", "1000");
  HoldKey(request, "new blob");
  ASSERT_TRUE(cache.FindDuplicate(request, BuildReply));
  // The reply names only the new key, because the cached record held none and the request's key
  // was copied in before the build.
  EXPECT_EQ(request.m_Reply, "reply with NEWKEY and the new key");
  EXPECT_TRUE(HoldsKeyFrom(request, "new blob"));

  CElavonTran cached;
  ASSERT_TRUE(cache.RemoveHead(cached));
  // The session key was cleared when the approval was added.
  EXPECT_FALSE(cached.m_SessionKey.IsSet());
}

TEST(DuplicateCacheTest, ARefusedDuplicateReplyLeavesTheRequestUntouched) {
  CDuplicateCache cache;
  ASSERT_TRUE(cache.Add(Approval(kAcct, 1, "inv", "1000")));
  CElavonTran request = Request(kAcct, 1, "inv", "1000");
  request.m_Reply = "none yet";

  // A builder that refuses and an empty builder both return false. Neither may change the request
  // or remove the cached approval.
  EXPECT_FALSE(cache.FindDuplicate(request, RefuseReply));
  EXPECT_FALSE(cache.FindDuplicate(request, DuplicateReplyBuilder()));
  EXPECT_FALSE(request.m_Approved);
  EXPECT_TRUE(request.m_HostAuthCode.empty());
  EXPECT_EQ(request.m_Reply, "none yet");
  // A default request has state new and id -1, so these checks show that nothing of the cached
  // approval (its state, id 17) reached it.
  EXPECT_EQ(request.GetState(), kTranStateNew);
  EXPECT_EQ(request.m_Id, -1);
  EXPECT_EQ(request.m_KeyBlock, "NEWKEY");
  EXPECT_EQ(cache.GetCount(), 1u);
}

TEST(DuplicateCacheTest, RemoveHeadAndClearOnAnEmptyCache) {
  CDuplicateCache cache;
  CElavonTran out;
  // RemoveHead on an empty cache returns false. After Clear, the earlier approval no longer
  // matches.
  EXPECT_FALSE(cache.RemoveHead(out));
  ASSERT_TRUE(cache.Add(Approval(kAcct, 1, "inv", "1000")));
  cache.Clear();
  EXPECT_EQ(cache.GetCount(), 0u);
  CElavonTran request = Request(kAcct, 1, "inv", "1000");
  EXPECT_FALSE(cache.FindDuplicate(request, BuildReply));
}

}  // namespace
