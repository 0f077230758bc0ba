// Request dispatch and reply delivery of a client connection.
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "app/server/client_session.h"
#include "app/server/decrypt_failure_guard.h"
#include "app/server/key_error_budget.h"
#include "app/server/request_mask.h"
#include "app/lanes/lanes.h"
#include "core/log/logger.h"
#include "core/params/param_store.h"
#include "core/queue/duplicate_cache.h"
#include "core/queue/reverse_worker.h"
#include "core/tran/client_error_codes.h"
#include "core/tran/tran_codes.h"
#include "core/tran/tran_params.h"
#include "core/tran/tran_reply.h"
#include "platform/sync/event.h"
#include "platform/sync/tick.h"
#include "platform/text/format.h"

namespace {

constexpr uint32_t kSingleLaneHoldMs = 30000;
constexpr uint32_t kHoldStepMs = 250;
constexpr uint32_t kDrainStepMs = 100;
constexpr int kInterimFirstNumber = 45;


// A request's record: envelope, decryption (with crypto, once gate, when given,
// admits the key), TStream, validation, on settings; peer is the client it came from.
CElavonTran RecordOf(const std::string& text, const CParamSettings& settings, CCryptoEngine& crypto,
                     CRequestKeyGate* gate, const std::string& peer) {
  CElavonTran tran;
  tran.SetRequest(text, settings, crypto, gate);
  tran.m_ClientAddress = peer;
  return tran;
}

// Whether the request is answered with an error at once, whatever kind: rejected at
// intake (4011, 1003, a field error...) or without a transaction code (2007).
bool IsErrorReply(const CElavonTran& tran) {
  return tran.m_RequestKind == kRequestKindClear ||
         (tran.m_RequestKind == kRequestKindEncrypted && tran.m_TranCode == kCodeNone);
}

// The interim reply's text, with the number of records queued.
std::string InterimText(int queued) { return platform::Format("Queued:%03d:%03d", kInterimFirstNumber, queued); }

// The reply to one of the server's own commands; nothing for a request for the host.
std::optional<std::string> ServerCommandReply(CElavonTran& tran, const CParamSettings& settings,
                                              CCryptoEngine& crypto) {
  switch (tran.m_TranCode) {
    case kCodeServerVersion:
      return CClientSession::ServerVersion(tran, crypto);
    case kCodeGetCorvaneParms:
      return CClientSession::GetCorvaneParams(tran, settings, crypto);
    case kCodeEMVOfflineDeclinedSale:
      return CClientSession::OfflineDecline(tran, settings, crypto);
    default:
      return std::nullopt;
  }
}

// Whether the request repeats an approval recently delivered (the check is on and
// the client does not override it); tran then holds the reply to send.
bool RepeatsDeliveredApproval(CDuplicateCache& duplicates, CElavonTran& tran, const CParamSettings& settings,
                              CLogger& logger, CCryptoEngine& crypto) {
  // Duplicate=Override skips the cache on purpose, even with the check on: a client
  // that overrides asks the host for a new authorisation, and must never be answered
  // with an earlier approval taken from the cache.
  if (settings.GetParams().GetParamValue(kParmDuplicateCheck) != "Y" || tran.m_DuplicateOverride) return false;
  return duplicates.FindDuplicate(tran, [&](CElavonTran& duplicate) {
    CReplyContext reply_context;
    reply_context.m_Settings = &settings;
    reply_context.m_Logger = &logger;
    reply_context.m_Crypto = &crypto;
    return duplicate.BuildDuplicateResponse(reply_context);
  });
}
}  // namespace

void CClientSession::HoldSingleLane() {
  bool logged = false;
  for (;;) {
    const std::optional<uint32_t> since = m_Context.m_Queue->MsSinceLastAuth();
    if (!since || *since >= kSingleLaneHoldMs) return;
    if (!logged) {
      Logger().LogLine("Holding Transaction - SL Violation -");
      logged = true;
    }
    if (m_Context.m_Abort->Wait(kHoldStepMs) || IsShuttingDown()) return;
  }
}

void CClientSession::LogRequest(const CElavonTran& tran) {
  // The request as logged: card data masked, cut, its line breaks escaped; one whose
  // text does not read as a POS's (an envelope that failed to decrypt, a changed text)
  // as item names and value lengths only.
  Logger().LogText(tran.m_LogTag + "[" + RequestLogCopy(tran.GetRequestText()) + "] from " + m_PeerText);
}

bool CClientSession::PassesIntake(CElavonTran& tran) {
  if (tran.m_RequestKind != kRequestKindClear) {
    LogRequest(tran);
    return true;
  }
  // A peer that keeps sending what cannot be taken gets every answer, but only its
  // first ones reach the log.
  if (!m_RefusedLog.Admit()) {
    if (m_RefusedLog.FirstLeftOut()) {
      Logger().LogLine("Further refused requests of %s are answered but not logged", m_PeerText.c_str());
    }
    SendAndLog(tran.BuildErrorResponse(), SendLogging::kUnlogged);
    return false;
  }
  LogRequest(tran);
  SendAndLog(tran.BuildErrorResponse());
  return false;
}

bool CClientSession::PassesLaneCheck(const CElavonTran& tran, const CParamSettings& settings) {
  if (!IsNewAuthorizationCode(tran.m_TranCode)) return true;
  if (!m_Context.m_Lanes->Register(tran.m_ClientID)) {
    SendNotice(4048, "E", "Max Lane(s) Already Reached.");
    return false;
  }
  if (ReadIntParam(settings, kParmNumberOfLanes) == 1) HoldSingleLane();
  return true;
}

bool CClientSession::AcknowledgeRequest(CElavonTran& tran) {
  if (tran.m_RequestKind == kRequestKindCancel) {
    tran.MarkQueued();
    return true;
  }
  if (tran.m_RequestKind != kRequestKindEncrypted) return true;
  if (tran.m_TranCode == kCodeNone) {
    SendNotice(2007, "E", "Invalid Request.", tran.m_UserTraceData);
    return false;
  }
  if (SendNotice(0, "S", InterimText(m_Context.m_Queue->GetCount()), tran.m_UserTraceData) < 0) {
    return false;  // the connection has ended: no one would hear the answer
  }
  tran.MarkQueued();
  return true;
}

void CClientSession::QueueForHost(CElavonTran& tran) {
  if (!m_Context.m_Queue->Add(tran)) {
    Logger().LogLine("Transaction queue full: request of %s not queued", m_PeerText.c_str());
    tran.m_ErrorCode = kErrorGeneralFailure;
    SendAndLog(tran.BuildErrorResponse());
    return;
  }
  m_PendingIds.push_back(tran.m_Id);
}

bool CClientSession::EndIfRefused() {
  if (!m_Context.m_DecryptFailures->IsRefused(m_PeerAddress.address_be)) return false;
  EndAtOnce();
  return true;
}

bool CClientSession::PassesDecryptGuard(const CElavonTran& tran, bool spent_key) {
  CDecryptFailureGuard& guard = *m_Context.m_DecryptFailures;
  const bool undecryptable =
      tran.m_RequestKind == kRequestKindClear && tran.m_ErrorCode == kErrorNoKeyOrUndecryptable;
  const bool refused = undecryptable ? guard.RecordFailure(m_PeerAddress.address_be, spent_key)
                                     : guard.IsRefused(m_PeerAddress.address_be);
  if (refused) EndAtOnce();
  return !refused;
}

void CClientSession::DispatchRequest(const std::string& text) {
  // A refused address is not heard: not even decrypted.
  if (EndIfRefused()) return;

  // 1. The record, on the settings this request is served with. Its payload is read
  //    only while its session key's error replies are not spent; an error reply of
  //    any kind counts for the key. One answered 4011 counts against its address;
  //    the refusal may have begun meanwhile.
  const CParamSettings settings = m_Context.m_Params->GetSettings();
  std::optional<CKeyBudgetGate> gate;
  if (m_Context.m_KeyErrors != nullptr) gate.emplace(*m_Context.m_KeyErrors, m_PeerAddress.address_be);
  CElavonTran tran = RecordOf(text, settings, *m_Context.m_Crypto, gate ? &*gate : nullptr, m_PeerText);
  if (gate) gate->Settle(IsErrorReply(tran));
  if (!PassesDecryptGuard(tran, gate && gate->TurnedAway())) return;

  // 2. The request logged. 3. One rejected at intake gets its error reply alone.
  if (!PassesIntake(tran)) return;

  // 4. The lane check. 5. One lane: new authorisations at least 30 s apart.
  if (!PassesLaneCheck(tran, settings)) return;

  // 6. The interim reply (2007 for a request without a transaction code).
  if (!AcknowledgeRequest(tran)) return;

  // 7. The server's own commands. 8. A repeat of a recently delivered approval.
  if (const std::optional<std::string> reply = ServerCommandReply(tran, settings, *m_Context.m_Crypto)) {
    SendAndLog(*reply);
    return;
  }
  if (RepeatsDeliveredApproval(*m_Context.m_Duplicates, tran, settings, Logger(), *m_Context.m_Crypto)) {
    SendAndLog(tran.GetReply());
    return;
  }

  // 9. Into the queue for the Elavon interface.
  QueueForHost(tran);
}

void CClientSession::DeliverResponses() {
  if (m_PendingIds.empty()) return;
  m_Context.m_Queue->SnapshotByIds(m_PendingIds, m_Snapshot);
  CTranJournal& journal = *m_Context.m_Journal;
  for (CElavonTran& record : m_Snapshot) {
    switch (record.GetState()) {
      case kTranStateCancelled:
      case kTranStateNoHostAnswer:
      case kTranStateHostFailure:
      case kTranStateFailed:
        DeliverError(record, journal);
        break;
      case kTranStateAnsweredIp:
      case kTranStateAnsweredDial:
        if (record.m_TranCode == kCodeEMVKeyDownloadNext) {
          // More keys to come: back to the Elavon interface, no reply yet.
          record.MarkQueued();
          break;
        }
        if (record.RepliesWithHostAnswer()) {
          DeliverAnswer(record, journal);
        } else {
          // The reversal of an approval this client never received.
          DeliverError(record, journal);
        }
        break;
      default:
        continue;  // not final yet: nothing to write back
    }
    m_Context.m_Queue->Update(record.m_Id, record);
  }
}

void CClientSession::DeliverError(CElavonTran& record, CTranJournal& journal) {
  SendAndLog(record.BuildErrorResponse());
  record.MarkDelivered(journal);
}

void CClientSession::DeliverAnswer(CElavonTran& record, CTranJournal& journal) {
  // An approval whose reply could not be encrypted reaches its POS as that error
  // (4020): the POS is not told Approved, so the approval is not kept either.
  const bool approval_in_clear = record.m_Approved && record.ReplyCouldNotBeEncrypted();
  if (DeliverReply(record.GetReply()) && !approval_in_clear) {
    if (record.m_Approved) m_Context.m_Duplicates->Add(record);
    record.MarkDelivered(journal);
    return;
  }
  if (approval_in_clear) {
    Logger().LogLine("Approval %d of %s answered with an error (its reply could not be encrypted): reversal owed",
                     record.m_Id, m_PeerText.c_str());
    record.MarkUndeliverable(journal, false);
    return;
  }
  if (!record.m_Approved || !IsReversibleCode(record.m_TranCode)) {
    record.MarkUndeliverable(journal, false);
    return;
  }
  const CElavonTran undelivered = record;
  record.m_HostResponse.clear();
  record.m_TranCode = kCodeReversal;
  if (record.BuildReversalRequest(m_Context.m_Params->GetSettings(), Logger())) {
    record.MarkUndeliverable(journal, true);
    Logger().LogLine("Approval %d not delivered to %s: queued for reversal", record.m_Id, m_PeerText.c_str());
    return;
  }
  record = undelivered;
  record.MarkUndeliverable(journal, false);
  Logger().LogLine("Approval %d not delivered to %s and no reversal could be built here: left to the reversal journal",
                   record.m_Id, m_PeerText.c_str());
}

void CClientSession::PurgeFinished() {
  if (m_PendingIds.empty()) return;
  m_Context.m_Queue->SnapshotByIds(m_PendingIds, m_Snapshot);
  for (const CElavonTran& record : m_Snapshot) {
    if (record.GetState() != kTranStateFinished) continue;
    m_Context.m_Queue->Remove(record.m_Id);
    const auto it = std::find(m_PendingIds.begin(), m_PendingIds.end(), record.m_Id);
    if (it != m_PendingIds.end()) m_PendingIds.erase(it);
  }
}

bool CClientSession::WaitForPending() {
  if (m_PendingIds.empty()) return true;
  const uint32_t start = platform::TickCount();
  while (platform::TickDiff(platform::TickCount(), start) < m_Timings.m_DrainMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kDrainStepMs, m_Timings.m_DrainMs)));
    DeliverResponses();
    PurgeFinished();
    if (m_PendingIds.empty() || IsShuttingDown()) return true;
  }
  m_Context.m_Queue->SnapshotByIds(m_PendingIds, m_Snapshot);
  // A record dropped here while the Elavon interface carries it keeps its journal
  // entry held by that worker until its exchange ends; one still queued leaves its
  // entry to the reverse worker, which owes what no record names.
  for (const CElavonTran& record : m_Snapshot) {
    Logger().LogLine("Dropping record %d (state %d) of %s: no final answer in time", record.m_Id,
                        record.GetState(), m_PeerText.c_str());
    m_Context.m_Queue->Remove(record.m_Id);
  }
  m_PendingIds.clear();
  return true;
}

void CClientSession::LogReversalNotSupported(const CElavonTran& record, const std::string& reason) {
  if (!IsReversibleCode(record.m_TranCode)) return;
  LogNoReversal(Logger(), record, reason);
}
