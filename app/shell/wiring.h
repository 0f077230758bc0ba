// Start-up's wiring, in one place: what the server's components work with (filled
// from the process-wide objects), the server's own components for the view, and the
// parts that live in other rooms (the management pipe, the configuration download,
// the Setup dialog, the launch fields the configuration service reads).
//
// The order of start-up itself is the application object's (kvr_app.cpp) and the
// view's (kvr_view.cpp); this file only says what is connected to what.
#pragma once

#include <memory>

#include "app/shell/view_components.h"

class CKVRElavonIP_HostApp;

// The composition root: the contexts of the server's components (the Elavon
// interface, the ReverseWorker, the dial backup, the client sessions and what the
// view's start and stop use), every member filled from the process's objects
// (g_ParamStore, g_TransactionQueue, g_LaneRegistry, g_SequenceFile, g_AbortEvent,
// g_DialLineBusyEvent, g_ReversalJournal and the others). The routing's settings are
// left empty: every request takes a fresh copy of the store's. Nothing that is given
// a context looks any of them up by itself.
CServerContexts ProcessServerContexts();
// The Setup dialog's context over the same objects.
struct CSetupDialogContext;
CSetupDialogContext ProcessSetupDialogContext();

// The server's own components over ProcessServerContexts(), for the application's
// frame and view. silent: message boxes of the workers are logged, never shown.
std::unique_ptr<CViewComponents> MakeServerComponents(bool silent);

// Installs the seams of the running application: the launch fields' reader and the
// view's hooks. Once the window exists, before the message loop runs.
void WireApplication(CKVRElavonIP_HostApp& app);
// Stops and joins the management pipe's thread when it runs; for every way out of
// the program, after the message loop and before the window is destroyed. UI thread.
void StopWiredParts();
// True while the management pipe's thread runs (for tests).
bool WiredPipeRunning();
