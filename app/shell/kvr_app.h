// The application object: the first half of start-up (command line, single
// instance, profile, log folder, the POS port's setting, parameters, crypto engine, security interface, the
// window) and the last step of shut-down. Everything runs on the UI thread; the
// flags are written once at start-up and only read afterwards.
#pragma once

#include <memory>
#include <string>

#include "app/shell/instance_lock.h"

class CMainFrame;

// What the command line says.
struct CCommandLine {
  bool m_StartedAsService = false;
  bool m_StartedByLauncher = false;
  std::string m_DeviceId;
};
// "/started_as_service" anywhere; "/device_id=" followed by "[" id "]" with an id of
// at least two characters.
CCommandLine ParseCommandLine(const std::string& line);

inline constexpr char kInteractiveInstanceName[] = "Global\\KvrElavonTCPIP";
inline constexpr char kServiceInstanceName[] = "Global\\KvrElavonTCPIP_SERVICE";
// The exit status of an instance refused because another one runs (sysexits'
// EX_UNAVAILABLE): the systemd unit names it in RestartPreventExitStatus=, so that a
// refused service start is not tried again while the other instance runs. Every
// other failed start ends with 1.
inline constexpr int kExitAlreadyRunning = 69;
inline constexpr char kAboutVersion[] = "5.06.18-0001";

class CKVRElavonIP_HostApp {
 public:
  CKVRElavonIP_HostApp();
  ~CKVRElavonIP_HostApp();

  // Start-up; false ends the process (ExitInstance still runs).
  bool InitInstance(const std::string& command_line);
  int ExitInstance();
  void OnAppAbout();
  CMainFrame* MainFrame() const { return m_Frame.get(); }
  // Start-up ended at the instance check: another instance runs. Such an instance
  // touches nothing of the one that runs (no log line, no file, not even the shut-down
  // line) and ends with kExitAlreadyRunning.
  bool Refused() const { return m_Refused; }

  bool m_StartedAsService = false;
  bool m_StartedByLauncher = false;
  std::string m_DeviceId;

 private:
  // Removes what a replacement of the server's own files (the sequence file, the
  // lanes file, the profile, the EMV parameter reports, the key file of the crypto
  // engine) left when a kill cut it
  // short, and logs one line per file removed. At start only: this instance holds
  // the instance lock and has not started writing them. (The journal removes its own
  // when it opens.)
  void RemoveInterruptedReplacements();
  // Opens g_ReversalJournal in the working folder and logs what it read.
  void OpenReversalJournal();
  // At exit, once the interfaces have stopped: the journal written once more, and
  // when it still cannot be, what the next start would reverse although it must not
  // said on stderr and in the log.
  void CloseReversalJournal();

  CInstanceLock m_InstanceMutex;
  bool m_Refused = false;  // another instance runs: start-up ended at the instance check
  std::unique_ptr<CMainFrame> m_Frame;
};

extern CKVRElavonIP_HostApp theApp;
