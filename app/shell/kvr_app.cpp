#include "app/shell/kvr_app.h"

#include <cstdio>
#include <string>
#include <vector>

#include "app/qt/timed_message_box.h"
#include "app/lanes/lanes.h"
#include "app/server/client_listener.h"
#include "app/shell/about_dialog.h"
#include "app/shell/main_frame.h"
#include "app/shell/wiring.h"
#include "core/crypto/crypto_engine.h"
#include "core/log/logger.h"
#include "core/params/param_store.h"
#include "core/vocab/version_tag.h"
#include "core/queue/reversal_journal.h"
#include "core/tran/emv_report.h"
#include "host/seq/sequence_file.h"
#include "host/ip/sspi_interface.h"
#include "platform/fs/files.h"
#include "platform/fs/profile.h"
#include "platform/net/socket.h"
#include "platform/text/format.h"

CKVRElavonIP_HostApp theApp;

namespace {

constexpr char kLogFolder[] = "QUILLON_LOGS";

}  // namespace

CCommandLine ParseCommandLine(const std::string& line) {
  CCommandLine out;
  out.m_StartedAsService = line.find("/started_as_service") != std::string::npos;
  const size_t at = line.find("/device_id=");
  if (at != std::string::npos) {
    const size_t open = line.find('[', at);
    const size_t close = line.find(']', at);
    if (open != std::string::npos && close != std::string::npos && open + 3 <= close) {
      out.m_DeviceId = line.substr(open + 1, close - open - 1);
      out.m_StartedByLauncher = true;
    }
  }
  return out;
}

CKVRElavonIP_HostApp::CKVRElavonIP_HostApp() = default;
CKVRElavonIP_HostApp::~CKVRElavonIP_HostApp() = default;

bool CKVRElavonIP_HostApp::InitInstance(const std::string& command_line) {
  // 1. The switches.
  const CCommandLine parsed = ParseCommandLine(command_line);
  m_StartedAsService = parsed.m_StartedAsService;
  m_StartedByLauncher = parsed.m_StartedByLauncher;
  m_DeviceId = parsed.m_DeviceId;
  const std::string own = m_StartedAsService ? kServiceInstanceName : kInteractiveInstanceName;
  const std::string other = m_StartedAsService ? kInteractiveInstanceName : kServiceInstanceName;

  // 2.-3. One instance of either kind on the machine.
  bool conflict = !m_InstanceMutex.Acquire(own);
  bool other_kind = false;
  if (!conflict && CInstanceLock::IsHeld(other)) {
    conflict = true;
    other_kind = true;
  }
  if (conflict) {
    m_Refused = true;
    m_InstanceMutex.Release();
    constexpr char kOneInstance[] = "Only one instance of KVR Elavon TCPIP may be run at a time!";
    if (!m_StartedAsService) {
      ShowTimedMessage(other_kind ? std::string(kOneInstance) + " The other instance is running as a Service."
                                  : std::string(kOneInstance),
                       false, false, 0);
    } else {
      // A service shows no box; its stderr (the journal) says why it ended, and
      // nothing goes into the log, which is the running instance's.
      std::fprintf(stderr, "%s\n", kOneInstance);
      std::fflush(stderr);
    }
    return false;
  }

  // 4. Sockets (the result is not looked at) and the profile's home.
  platform::net::Startup();

  // 5. The log folder, its owner's only like the files in it (one that an older
  // version left open to others is closed).
  if (!platform::fs::CreatePrivateFolder(kLogFolder)) {
    if (!platform::fs::FolderExists(kLogFolder)) {
      ShowTimedMessage("Unable to create Log Virureday - logging disabled!", false, m_StartedAsService, 0);
    } else {
      GetLogger().LogCause("The log folder %s cannot be made its owner's only: %s", kLogFolder,
                           platform::SystemErrorText(platform::GetLastError()).c_str());
    }
  }
  // A stop asked for while a box waited ends start-up here, before anything more is
  // touched.
  if (CloseRequested()) return false;

  // The POS port: a KVR_CLIENT_PORT that names none ends start-up here, before the
  // download and the interfaces, rather than opening another port than the one the
  // lanes and the firewall are set up for.
  int client_port = 0;
  if (std::string why; !ReadClientPort(&client_port, &why)) {
    const std::string text = why + ": the server does not start. Set it to the POS port, or remove it for " +
                             std::to_string(kDefaultClientPort) + ".";
    // As a service, stderr (the journal) hears it besides the log; interactively the
    // box says it, and stderr too.
    if (m_StartedAsService) {
      std::fprintf(stderr, "%s\n", text.c_str());
      std::fflush(stderr);
    }
    ShowTimedMessage(text, true, m_StartedAsService, 0);
    return false;
  }

  // What a write cut short by a kill left beside the files read from here on.
  RemoveInterruptedReplacements();

  // 6. The merchant parameters.
  g_ParamStore.LoadAtStartup();
  if (CloseRequested()) return false;

  // 7. The crypto engine.
  if (!g_CryptoEngine.Start()) {
    g_CryptoEngine.Stop();
    ShowTimedMessage("Could Not Start Crypto API \r\nEnsure that 128 bit encryption is installed.- FATAL Error!!",
                     true, m_StartedAsService, 0);
    return false;
  }

  // 8. The security interface.
  if (!g_SspiInterface.Initialize()) {
    g_SspiInterface.Release();
    ShowTimedMessage("Could Not Start SSPI \r\nEnsure that 128 bit encryption is installed.- FATAL Error!!", true,
                     m_StartedAsService, 0);
    return false;
  }

  // The reversal journal: owed reversals of an earlier run are read before any
  // interface starts, so they go to the host ahead of the first request.
  OpenReversalJournal();

  if (CloseRequested()) return false;

  // 9.-11. The window: the frame with its view, which starts the interfaces once
  // the message loop runs.
  m_Frame = std::make_unique<CMainFrame>(MakeServerComponents(m_StartedAsService));
  SetMainWindow(m_Frame.get());
  m_Frame->show();

  // 12.
  GetLogger().LogLine("Server Startup %s", kVersionTag);
  return true;
}

void CKVRElavonIP_HostApp::RemoveInterruptedReplacements() {
  std::vector<platform::fs::ReplaceLeftover> removed;
  const auto remove = [&](const std::string& path) {
    for (std::string& temp : platform::fs::RemoveReplaceLeftovers(path)) removed.push_back({std::move(temp), path});
  };
  remove(g_SequenceFile.Path());
  remove(kLanesFileName);
  remove(platform::fs::ProcessProfile().Path());
  if (const std::string key_file = CCryptoEngine::KeyFilePath(); !key_file.empty()) remove(key_file);
  for (platform::fs::ReplaceLeftover& report : platform::fs::RemoveReplaceLeftoversIn(kEmvReportFolder, IsEmvReportFileName)) {
    removed.push_back(std::move(report));
  }
  for (const platform::fs::ReplaceLeftover& leftover : removed) {
    GetLogger().LogLine("Removed %s, left by a write of %s that the process did not finish", leftover.path.c_str(),
                        leftover.target.c_str());
  }
}

void CKVRElavonIP_HostApp::OpenReversalJournal() {
  CJournalOpenReport report;
  g_ReversalJournal.SetLogger(&GetLogger());
  const bool open = g_ReversalJournal.Open(CReversalJournal::DefaultPath(), CReversalJournal::DefaultKeyPath(), &report);
  for (const std::string& message : report.m_Messages) GetLogger().LogText(message);
  if (!open) GetLogger().LogLine("Reversal journal not usable: sales that may need a reversal are refused until it is");
  for (const std::string& alert : report.m_Alerts) {
    // The operator hears of it whatever the log can do: on stderr as a service, in a
    // box otherwise (and in the log either way).
    if (m_StartedAsService) std::fprintf(stderr, "%s\n", alert.c_str());
    ShowTimedMessage(alert, true, m_StartedAsService, 0);
  }
}

void CKVRElavonIP_HostApp::CloseReversalJournal() {
  // Every interface has stopped: nothing changes the journal any more.
  g_ReversalJournal.Flush();
  for (const std::string& line : g_ReversalJournal.UnwrittenReport()) {
    std::fprintf(stderr, "%s\n", line.c_str());
    GetLogger().LogText(line);
  }
  std::fflush(stderr);
}

int CKVRElavonIP_HostApp::ExitInstance() {
  m_Frame.reset();
  SetMainWindow(nullptr);
  CloseReversalJournal();
  g_SspiInterface.Release();
  g_CryptoEngine.Stop();
  m_InstanceMutex.Release();
  platform::net::Cleanup();
  // An instance refused at start writes no shut-down line: the log in its working
  // folder, when there is one, is the running instance's.
  if (!m_Refused) GetLogger().LogLine("Server Shutdown . . .");
  ShutdownLogger();
  return 0;
}

void CKVRElavonIP_HostApp::OnAppAbout() {
  CAboutDlg about(m_Frame.get());
  about.exec();
}
