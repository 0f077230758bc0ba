// The contexts of the Elavon interface and of the dial backup over the process's
// objects (the parameter store, the transaction queue, the host endpoints, the
// sequence file, the process events and the log), as the server's wiring gives them
// and as the in-process tests of the money paths build them; and the process's guard
// against requests that fail to decrypt and its budget of error replies per session
// key, for the client sessions' context.
#pragma once

#include "host/dial/dial_backup.h"
#include "host/engine/routing.h"

class CDecryptFailureGuard;
class CKeyErrorBudget;
class CTranJournal;

// The routing's settings stay empty: every request takes a fresh copy of the
// parameter store's, and goes over TLS. `journal` is the reversal journal.
CRoutingContext ProcessRoutingContext(CTranJournal* journal);

// The dial backup's context over the same objects.
CDialBackupContext ProcessDialBackupContext(CTranJournal* journal);

// The process's one guard and one budget of error replies per session key, with
// their default limits, logging to the process's log. Made at the first call and
// never freed (every listener of the process shares them); thread-safe.
CDecryptFailureGuard* ProcessDecryptFailureGuard();
CKeyErrorBudget* ProcessKeyErrorBudget();

// EndStoreNetworkRefusals on those two, always logged (a SIGHUP). Thread-safe.
void EndStoreNetworkRefusals(const char* why);
