#include "host/engine/elavon_interface.h"

#include <cstdlib>

#include "core/log/logger.h"
#include "core/params/param_store.h"
#include "core/queue/transaction_queue.h"
#include "core/tran/client_error_codes.h"
#include "core/tran/tran_codes.h"
#include "core/tran/tran_params.h"
#include "core/vocab/text_helpers.h"
#include "host/ip/host_endpoints.h"
#include "host/seq/sequence_file.h"
#include "platform/sync/tick.h"
#include "platform/window/window.h"

namespace {
constexpr uint32_t kPassMs = 50;
constexpr uint32_t kStopWaitMs = 20000;
constexpr uint32_t kStopStepMs = 500;
const char kFatalText[] = "The Elavon Processing thread could NOT be started.\r\nThis error is FATAL!";
}  // namespace

CElavonInterface::CElavonInterface(CRoutingContext context) : m_Context(std::move(context)) {}

CElavonInterface::~CElavonInterface() {
  Stop();
  // A worker that outlived a stop ends within its own time-outs.
  m_Worker.Join();
}

void CElavonInterface::SetMessageSink(TimedMessageFn show, bool silent) {
  m_Show = show;
  m_Silent = silent;
}

void CElavonInterface::HoldBatchClosesFor(CReversalJournal* journal) {
  m_BatchGate = journal ? std::make_unique<CBatchCloseGate>(*journal, *m_Context.m_Logger) : nullptr;
}

std::string CElavonInterface::GetStartFailureText() const {
  platform::MutexLock lock(m_TextLock);
  return m_StartFailureText;
}

CRoutingContext CElavonInterface::ContextForRequest() const {
  CRoutingContext context = m_Context;
  if (context.m_Params) context.m_Settings = context.m_Params->GetSettings();  // a fresh copy per request
  return context;
}

bool CElavonInterface::Start() {
  m_StopEvent.Pulse();
  // A worker left in an exchange by the last stop ends (within its own time-outs)
  // before the abort is cleared for the next one.
  m_Worker.Join();
  m_Context.m_Abort->Pulse();
  m_Context.m_Abort->Reset();

  switch (m_Start.Start(m_Thread, [this] { ProcessingLoop(); return 0u; }, &m_StopEvent)) {
    case platform::StartHandshake::Outcome::kRunning:
      return true;
    case platform::StartHandshake::Outcome::kNoThread:
      if (m_Show) m_Show(kFatalText, true, m_Silent, 0); else m_Context.m_Logger->LogLine("%s", kFatalText);
      return false;
    case platform::StartHandshake::Outcome::kNotRunning:
      break;
  }
  m_Thread.Join();
  Stop();
  return false;
}

void CElavonInterface::Stop() {
  m_Context.m_Abort->Set();
  const uint32_t start = platform::TickCount();
  while (m_JobIds.GetCount() > 0 && platform::TickDiff(platform::TickCount(), start) < kStopWaitMs) {
    // The window of the calling (UI) thread stays served between the steps.
    if (platform::window::PumpMessagesAndWait({}, kStopStepMs) == platform::window::kPumpQuit) {
      platform::Sleep(kStopStepMs);
    }
  }
  const bool left_in_flight = m_JobIds.GetCount() > 0;
  if (left_in_flight) {
    m_JobIds.Clear();
    m_Context.m_Logger->LogLine("ELAVON Interface stopped with a host exchange still in flight");
  }
  m_StopEvent.Set();
  m_Thread.Join();
  // A worker that released its id is ending and is joined now; one still in its
  // exchange is joined by the next Start or the destructor, never waited for here.
  if (!left_in_flight) m_Worker.Join();
  m_Start.Reset();
}

void CElavonInterface::ProcessingLoop() {
  const CRoutingContext context = ContextForRequest();
  const int method = ReadIntParam(context.m_Settings, kParmTransportMethod);
  if (method != 2 && context.m_Settings.GetParams().GetParamValue(kParmDoNotConnectOnStartup) != "Y") {
    std::unique_ptr<CHostLink> link = context.m_MakeLink(context.m_Settings);
    context.m_Endpoints->ResetLocked();
    const CActiveHost host = context.m_Endpoints->GetCurrent();
    if (!link->Connect(host.GetHost(), AtoiClamped(host.GetPort()), IpConnectTimeoutMs(context.m_Settings))) {
      {
        platform::MutexLock lock(m_TextLock);
        m_StartFailureText = "Failed to Connect to Elavon!\n" + link->GetLastErrorText();
      }
      link->Disconnect();
      m_Start.Failed();
      return;
    }
    link->Disconnect();
  }
  m_Start.Running();

  platform::Event* stop[] = {&m_StopEvent};
  for (;;) {
    CTranList snapshot;
    context.m_Queue->Snapshot(snapshot);
    ProcessCancellations(snapshot);
    DispatchRequests(snapshot);
    const int woken = platform::window::PumpMessagesAndWait(stop, kPassMs);
    if (woken == 0 || woken == platform::window::kPumpQuit) break;
  }
}

void CElavonInterface::ProcessCancellations(const CTranList& snapshot) {
  CTransactionQueue& queue = *m_Context.m_Queue;
  for (const CElavonTran& cancel : snapshot) {
    if (cancel.m_RequestKind != kRequestKindCancel || cancel.GetState() != kTranStateQueued) continue;
    for (const CElavonTran& record : snapshot) {
      if (record.m_RequestKind == kRequestKindCancel || record.GetState() != kTranStateQueued) continue;
      if (record.m_ClientAddress != cancel.m_ClientAddress) continue;
      // The server's own reversals and key-download steps are not the client's to cancel.
      if (record.IsReversal() || record.m_TranCode == kCodeEMVKeyDownloadNext) continue;
      CElavonTran cancelled = record;
      cancelled.MarkCancelledByClient();
      queue.Update(cancelled.m_Id, cancelled);
    }
    CElavonTran done = cancel;
    done.MarkFinished();
    queue.Update(done.m_Id, done);
  }
}

void CElavonInterface::DispatchRequests(const CTranList& snapshot) {
  CTransactionQueue& queue = *m_Context.m_Queue;
  for (const CElavonTran& candidate : snapshot) {
    if (candidate.GetState() != kTranStateQueued || candidate.m_RequestKind != kRequestKindEncrypted) continue;
    if (m_JobIds.GetCount() > 0) continue;  // one host exchange at a time
    // Read it again: the cancellations of this pass may have changed it.
    CElavonTran record;
    if (!queue.Find(candidate.m_Id, record) || record.GetState() != kTranStateQueued) continue;
    // A batch close lets the owed reversals go first; what was queued after it waits
    // with it, so that nothing overtakes it into the batch it closes. While stopping
    // it goes on to fail as everything does.
    if (record.m_TranCode == kCodeBatchClose && m_BatchGate && !m_Context.m_Abort->IsSet() &&
        !m_BatchGate->MayGo(record)) {
      break;
    }

    const CRoutingContext context = ContextForRequest();
    if (!record.BuildElavonRequest(context.m_Settings, *context.m_Sequence, *context.m_Logger)) {
      // Nothing can be sent for it: it fails at once with its own code.
      FailUnsent(record, record.m_ErrorCode == 0 ? kErrorGeneralFailure : record.m_ErrorCode, context);
      continue;
    }
    const int job_id = m_JobIds.Allocate();
    if (job_id == 0) {
      FailUnsent(record, kErrorShuttingDown, context);
      continue;
    }
    // The record's journal entry (a reversal's, or an earlier exchange's) is this
    // worker's from here until RunWorker ends: neither the reverse worker nor a
    // client's departure may owe it or queue its reversal meanwhile. Taken before the
    // queue shows the record in process, so that the reverse worker, which owes only
    // what no queued record names, sees one or the other. A reversal of what is
    // settled already goes nowhere, and opens no connection.
    if (!record.MarkTakenForExchange(*context.m_Journal)) {
      m_JobIds.Release(job_id);
      FailUnsent(record, kErrorGeneralFailure, context);
      continue;
    }
    record.MarkInProcess();
    record.m_DispatchTime = platform::Now();
    if (!queue.Update(record.m_Id, record)) {
      // Its client is gone: nothing to send for it. Whatever its entry owes is the
      // reverse worker's again.
      record.MarkExchangeEnded(*context.m_Journal);
      m_JobIds.Release(job_id);
      continue;
    }
    m_Worker.Join();  // the previous worker has released its id and is ending
    // The worker goes on with this request's context: its route, echo, reversal and
    // final reply read the settings its request was built with.
    if (!m_Worker.Start([this, record, job_id, context] {
          RunWorker(record, job_id, context);
          return 0u;
        })) {
      m_JobIds.Release(job_id);
      FailUnsent(record, kErrorAuthThreadFailed, context);
      record.MarkExchangeEnded(*context.m_Journal);
    }
  }
}

void CElavonInterface::FailUnsent(CElavonTran& record, int error_code, const CRoutingContext& context) {
  record.m_ErrorCode = error_code;
  // A reversal that could not go stays owed; a request that did not go needs none.
  record.MarkNotSent(*context.m_Journal, kTranStateFailed);
  m_Context.m_Queue->Update(record.m_Id, record);
}

void CElavonInterface::RunWorker(CElavonTran tran, int job_id, CRoutingContext context) {
  RouteRequest(tran, context);
  if (tran.GetState() == kTranStateAnsweredIp || tran.GetState() == kTranStateAnsweredDial) {
    context.m_Logger->LogLine("Building Final Response");
    tran.ParseElavonResponse(*context.m_Sequence, context.Reply());
  }
  if (!context.m_Queue->UpdateIfCurrent(tran.m_Id, tran) && context.m_Queue->Contains(tran.m_Id)) {
    // The dial backup wrote the record after the route had ended with it: its copy is
    // the later one and stays.
    context.m_Logger->LogLine("Record %d of %s changed after its route ended: the queue keeps the later one",
                              tran.m_Id, tran.m_ClientAddress.c_str());
  }
  // The hold taken at dispatch ends after the record's last word to the queue: an
  // entry this exchange left unsettled is the reverse worker's from here.
  tran.MarkExchangeEnded(*context.m_Journal);
  m_JobIds.Release(job_id);
}
