#include "app/shell/wiring.h"

#include <memory>
#include <string>
#include <vector>

#include <QPointer>

#include "app/config/rvcs_identity.h"
#include "app/pipe/app_pipe_source.h"
#include "app/pipe/pipe_commands.h"
#include "app/pipe/pipe_server.h"
#include "app/server/process_contexts.h"
#include "app/shell/kvr_app.h"
#include "app/shell/kvr_view.h"
#include "app/shell/main_frame.h"
#include "app/shell/setup_dialog.h"
#include "app/lanes/lanes.h"
#include "core/crypto/crypto_engine.h"
#include "core/log/logger.h"
#include "core/params/param_store.h"
#include "core/queue/duplicate_cache.h"
#include "core/queue/process_events.h"
#include "core/queue/reversal_journal.h"
#include "core/queue/reverse_worker.h"
#include "core/queue/transaction_queue.h"

namespace {

// What the management pipe photographs for "APP SETTINGS FORM": the Setup dialog with
// the process's parameters, created modeless and laid out without being shown.
std::unique_ptr<QWidget> MakeSetupDialogForSnapshot() {
  auto dialog = std::make_unique<CSetupParamsDlg>(nullptr, ProcessSetupDialogContext());
  if (!dialog->Create()) return nullptr;
  return dialog;
}

CLaunchIdentity ReadLaunchIdentity() { return CLaunchIdentity{theApp.m_StartedByLauncher, theApp.m_DeviceId}; }

// The management pipe and what its commands read; both live as long as the process.
// The view stops the pipe before the window goes, and StopWiredParts on every
// other way out.
struct CPipeParts {
  std::unique_ptr<CAppPipeCommandSource> source;
  CPipeServerThread thread;
};
CPipeParts& Pipe() {
  static CPipeParts* parts = new CPipeParts();  // never freed: stopped by the view, used at exit
  return *parts;
}

// One configuration download on a worker thread while the UI thread keeps
// dispatching its messages.
void RetrieveParameters() {
  std::unique_ptr<CParameterDownload> download = MakeDefaultParameterDownload();
  if (!download) return;
  RunWorkerThread(ParameterRetrievalThreadProc, download.get(), SetupMessageSink());
  download->Disconnect();
}

}  // namespace

CServerContexts ProcessServerContexts() {
  // Every context the server's components work with is filled here, once, from the
  // process's objects; nothing below looks them up by itself.
  CLogger* const logger = &GetLogger();
  CReversalJournal* const journal = &g_ReversalJournal;
  return {.m_Params = &g_ParamStore,
          .m_Queue = &g_TransactionQueue,
          .m_Abort = &g_AbortEvent,
          .m_Lanes = &g_LaneRegistry,
          .m_Routing = ProcessRoutingContext(journal),
          .m_ReverseWorker = {.m_Reversals = &g_ReversalQueue,
                              .m_Main = &g_TransactionQueue,
                              .m_Logger = logger,
                              .m_Journal = journal},
          .m_DialBackup = ProcessDialBackupContext(journal),
          .m_Sessions = {.m_Queue = &g_TransactionQueue,
                         .m_Duplicates = &g_DuplicateCache,
                         .m_Lanes = &g_LaneRegistry,
                         .m_Params = &g_ParamStore,
                         .m_Crypto = &g_CryptoEngine,
                         .m_Logger = logger,
                         .m_Abort = &g_AbortEvent,
                         .m_Journal = journal,
                         .m_DecryptFailures = ProcessDecryptFailureGuard(),
                         .m_KeyErrors = ProcessKeyErrorBudget()}};
}

CSetupDialogContext ProcessSetupDialogContext() {
  CSetupDialogContext context;
  context.m_Store = &g_ParamStore;
  context.m_AbortEvent = &g_AbortEvent;
  context.m_MakeDownload = &MakeDefaultParameterDownload;
  return context;
}

std::unique_ptr<CViewComponents> MakeServerComponents(bool silent) {
  return std::make_unique<CServerComponents>(ProcessServerContexts(), silent);
}

void WireApplication(CKVRElavonIP_HostApp& app) {
  SetLaunchIdentityReader(&ReadLaunchIdentity);
  CMainFrame* frame = app.MainFrame();
  if (!frame) return;
  CKVRView* view = frame->View();
  CViewHooks hooks;
  hooks.m_StartPipe = [view](const std::string& name) {
    CPipeParts& pipe = Pipe();
    if (!pipe.source) {
      auto lines = [view = QPointer<CKVRView>(view)] { return view ? view->TrafficLines() : std::vector<std::string>(); };
      pipe.source = std::make_unique<CAppPipeCommandSource>(lines, &MakeSetupDialogForSnapshot);
    }
    pipe.thread.SetSecure(true);
    pipe.thread.SetOwner(pipe.source.get());
    pipe.thread.SetRequestCallback(&OnPipeCommand);
    return pipe.thread.Start(name);
  };
  hooks.m_StopPipe = [] { Pipe().thread.Stop(); };
  hooks.m_RetrieveParameters = &RetrieveParameters;
  hooks.m_RunSetupDialog = [] { return RunSetupParamsDialog(ProcessSetupDialogContext()); };
  view->SetHooks(hooks);
}

void StopWiredParts() {
  // Also a thread that ended by itself is joined here.
  [[maybe_unused]] const bool stopped = Pipe().thread.Stop();
}

bool WiredPipeRunning() { return Pipe().thread.IsRunning(); }
