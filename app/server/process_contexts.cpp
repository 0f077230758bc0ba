/*
 * Builds the contexts that the Elavon routing and the dial backup run on, from the process-wide
 * objects. It also holds the one decrypt-failure guard and key-error budget that all callers
 * share. Each context is built fresh per call, but points at the same globals, and only the
 * journal comes from the caller.
 */
#include "app/server/process_contexts.h"

#include "app/server/decrypt_failure_guard.h"
#include "app/server/key_error_budget.h"
#include "core/crypto/crypto_engine.h"
#include "core/log/logger.h"
#include "core/params/param_store.h"
#include "core/queue/process_events.h"
#include "core/queue/transaction_queue.h"
#include "host/engine/ssl_link.h"
#include "host/ip/host_endpoints.h"
#include "host/seq/sequence_file.h"

CRoutingContext ProcessRoutingContext(CTranJournal* journal) {
  return {.m_Settings = {},
          .m_Params = &g_ParamStore,
          .m_MakeLink = ElavonSslLinkFactory(&g_AbortEvent),
          .m_Queue = &g_TransactionQueue,
          .m_Endpoints = &g_HostEndpoints,
          .m_Abort = &g_AbortEvent,
          .m_DialBusy = &g_DialLineBusyEvent,
          .m_Logger = &GetLogger(),
          .m_Journal = journal,
          .m_Sequence = &g_SequenceFile,
          .m_Crypto = &g_CryptoEngine};
}

// The settings come from a lambda that reads the parameter store at each call, so the dial backup
// sees later parameter changes.
CDialBackupContext ProcessDialBackupContext(CTranJournal* journal) {
  return {.m_Queue = &g_TransactionQueue,
          .m_Settings = [] { return g_ParamStore.GetSettings(); },
          .m_Logger = &GetLogger(),
          .m_Journal = journal,
          .m_Abort = &g_AbortEvent,
          .m_DialBusy = &g_DialLineBusyEvent};
}

CDecryptFailureGuard* ProcessDecryptFailureGuard() {
  // The function-local static is initialised once even under concurrent first calls. The heap
  // object is never deleted, so it outlives static destruction at exit.
  static CDecryptFailureGuard* const guard = new CDecryptFailureGuard(&GetLogger());
  return guard;
}

CKeyErrorBudget* ProcessKeyErrorBudget() {
  static CKeyErrorBudget* const budget = new CKeyErrorBudget(&GetLogger());
  return budget;
}

void EndStoreNetworkRefusals(const char* why) {
  // Calling this before any session has run creates the guard and budget.
  EndStoreNetworkRefusals(ProcessDecryptFailureGuard(), ProcessKeyErrorBudget(), GetLogger(), why, true);
}
