// The process-wide objects that the routing tests share with the code around them:
// the abort and dial-busy events (which the tests set and reset themselves), the
// process's logger and sequence file. A test names them in its context explicitly;
// its journal is one that keeps nothing unless it gives its own.
#pragma once

#include "core/crypto/crypto_engine.h"
#include "core/log/logger.h"
#include "core/queue/process_events.h"
#include "core/tran/tran_journal.h"
#include "host/engine/routing.h"
#include "host/seq/sequence_file.h"

namespace routing_test {

inline CTranJournal& NoJournal() {
  static CNoTranJournal journal;
  return journal;
}

// c with the shared objects above in the members it left unset.
inline CRoutingContext WithSharedObjects(CRoutingContext c) {
  if (!c.m_Abort) c.m_Abort = &g_AbortEvent;
  if (!c.m_DialBusy) c.m_DialBusy = &g_DialLineBusyEvent;
  if (!c.m_Logger) c.m_Logger = &GetLogger();
  if (!c.m_Journal) c.m_Journal = &NoJournal();
  if (!c.m_Sequence) c.m_Sequence = &g_SequenceFile;
  if (!c.m_Crypto) c.m_Crypto = &g_CryptoEngine;
  return c;
}

}  // namespace routing_test
