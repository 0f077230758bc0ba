/*
 * Runs the setup dialog and the parameter download. Opening it (exec or Create) calls
 * OnInitDialog, which runs LoadFields to turn the store's texts into m_Values (choice indexes, 0/1
 * flags, raw strings) and then UpdateData(false) to copy m_Values into the controls. OK copies the
 * controls back with UpdateData(true) and accepts. Load New Parameters runs a CParameterDownload
 * on a worker thread through RunWorkerThread while messages are pumped, asks before each retry,
 * and on success reloads the fields. RunSetupParamsDialog reports whether the caller should treat
 * the parameters as changed.
 */
#include "app/shell/setup_dialog.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>

#include "app/qt/timed_message_box.h"
#include "core/params/param_store.h"
#include "core/vocab/text_helpers.h"
#include "platform/thread/worker_thread.h"

namespace {

// MessageBox styles.
constexpr unsigned kOkBox = 0x00;        // MB_OK
constexpr unsigned kYesNoBox = 0x04;     // MB_YESNO
constexpr unsigned kQuestionIcon = 0x20;  // MB_ICONQUESTION

// Control ids of the dialog resource.
enum : int {
  IDC_BIN = 1000,
  IDC_USE_PASSWORD = 1002,
  IDC_PASSWORD = 1003,
  IDC_TERMINAL_ID = 1004,
  IDC_MERCHANT_CATEGORY = 1008,
  IDC_CHECK_VERIFICATION = 1010,
  IDC_CHECK_GUARANTEE = 1011,
  IDC_PHONE_NUMBER = 1013,
  IDC_COM_PORT = 1016,
  IDC_DIAL_PREFIX = 1017,
  IDC_CONNECT_TIMEOUT = 1022,
  IDC_CHECK_CONVERSION = 1026,
  IDC_DO_NOT_CONNECT = 1028,
  IDC_TRANSPORT_IP = 1030,
  IDC_TRANSPORT_IP_DIAL = 1031,
  IDC_TRANSPORT_DIAL = 1032,
  IDC_SYSTEM_TRAY = 1033,
  IDC_DUPLICATE_YES = 1035,
  IDC_DUPLICATE_NO = 1036,
  IDC_LANE_SETUP = 1037,
  IDC_LOAD_NEW_PARAMETERS = 1038,
  IDC_NUMBER_OF_LANES = 1039,
  IDC_VERIFY_CERTIFICATE = 1041,
  IDC_EMV_NONE = 1043,
  IDC_EMV_CREDIT = 1044,
  IDC_EMV_CREDIT_DEBIT = 1045,
  IDC_CVM_ALL = 1046,
  IDC_CVM_SIGNATURE = 1047,
  IDC_CVM_NONE = 1048,
  IDC_OK = 1,
};

// Both directions use the local 8-bit codec, so the store's byte strings and the control texts are
// converted the same way each time.
QString ToQt(const std::string& text) {
  return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

std::string FromQt(const QString& text) { return text.toLocal8Bit().toStdString(); }

// A parameter as a number: an optional sign and the leading digits, 0 when there
// are none; clamped to the int range.
int TextToInt(const std::string& text) { return AtoiClamped(text); }

// 1 -> the second choice, 2 -> the third, anything else -> the first.
int ChoiceOf(int value) { return value == 1 || value == 2 ? value : 0; }

// Only an exact "Y" counts as set; "y", "N", "Yes" and the empty text all give 0.
int FlagOf(const std::string& text) { return text == "Y" ? 1 : 0; }

// index is a button id in the group, and radios() numbers these 0, 1, 2 in listing order. An id
// with no button, such as the -1 that checkedId() returns when nothing is checked, clears the
// whole group. A group saved unchecked therefore loads back unchecked.
void SetChecked(QButtonGroup* group, int index) {
  QAbstractButton* button = group->button(index);
  if (button) {
    button->setChecked(true);
    return;
  }
  // No choice: every button unchecked, which an exclusive group refuses.
  group->setExclusive(false);
  for (QAbstractButton* b : group->buttons()) b->setChecked(false);
  group->setExclusive(true);
}

}  // namespace

// ---------------------------------------------------------------------------------
// The download on a worker thread

uint32_t ParameterRetrievalThreadProc(void* argument) {
  // The flag is cleared first because the same download object is reused on each retry. The
  // thread's return value is always 0; the outcome travels only through m_DownloadSucceeded, which
  // the caller reads after the join.
  auto* download = static_cast<CParameterDownload*>(argument);
  download->m_DownloadSucceeded = false;
  if (download->DownloadParameters()) download->m_DownloadSucceeded = true;
  return 0;
}

// A null proc and a failed start give the same fatal message and false. True only means that the
// worker ran to its end; whether its work succeeded is for the caller to read from the argument.
bool RunWorkerThread(WorkerThreadProc proc, void* argument, const SetupMessageSink& failureMessage) {
  platform::WorkerThread thread;
  if (!proc || !thread.Start([proc, argument] { return proc(argument); }, /*start_suspended=*/true)) {
    if (failureMessage) failureMessage("The Thread could NOT be started.\r\nThis error is FATAL!", kOkBox);
    return false;
  }
  // The thread was started suspended, so no work begins until Start has succeeded and the exit
  // event can be waited on.
  thread.Resume();
  platform::Event* exited = &thread.ExitEvent();
  // A quit request ends the pump early (and stays pending); the worker is bounded by
  // its own time-outs and is waited for all the same, since it uses the argument.
  PumpMessagesAndWait(1, &exited);
  thread.Join(platform::kInfinite);
  return true;
}

// Reports failures through the default lane message sink.
bool RunWorkerThread(WorkerThreadProc proc, void* argument) {
  return RunWorkerThread(proc, argument, DefaultLaneMessageSink());
}

// ---------------------------------------------------------------------------------
// CSetupParamsDlg

CSetupParamsDlg::CSetupParamsDlg(QWidget* parent, CSetupDialogContext context)
    : QDialog(parent), m_Context(std::move(context)) {
  // An empty sink is replaced, so Message() always has a function to call.
  if (!m_Context.m_Message) m_Context.m_Message = DefaultLaneMessageSink();
  setWindowTitle("Setup Corvane Parameters");

  // Every control is a direct child of the dialog, as in a dialog resource, so that
  // the snapshot's flattening reaches each of them.
  auto* grid = new QGridLayout(this);
  int row = 0;
  // Names each control "control" plus its id, so IDC_BIN becomes "control1000", and records it in
  // m_Controls so that Control(id) can find it.
  auto keep = [this](int id, QWidget* control) {
    control->setObjectName(QString("control%1").arg(id));
    m_Controls[id] = control;
    return control;
  };
  // Puts the label in the given column and the edit in the next one, both on the current row. It
  // leaves row alone, so the caller advances it.
  auto edit = [&](int id, const char* caption, int column) {
    auto* line = new QLineEdit(this);
    keep(id, line);
    line->setEnabled(false);
    grid->addWidget(new QLabel(caption, this), row, column);
    grid->addWidget(line, row, column + 1);
    return line;
  };
  auto heading = [&](const char* caption, int column) {
    grid->addWidget(new QLabel(caption, this), row, column);
  };
  // Advances row before placing each button, so the buttons sit one per row under the heading and
  // row ends on the last of them. The group ids follow listing order. For example,
  // IDC_CHECK_VERIFICATION gets id 1, which is the m_CheckService value that selects it.
  auto radios = [&](std::initializer_list<std::pair<int, const char*>> choices, int column) {
    auto* group = new QButtonGroup(this);
    int index = 0;
    for (const auto& [id, caption] : choices) {
      auto* radio = new QRadioButton(caption, this);
      keep(id, radio);
      radio->setEnabled(false);
      group->addButton(radio, index++);
      grid->addWidget(radio, ++row, column);
    }
    return group;
  };
  // Spans two columns, the label column and the field column, since a check box carries its own
  // caption.
  auto check = [&](int id, const char* caption, int column) {
    auto* box = new QCheckBox(caption, this);
    keep(id, box);
    box->setEnabled(false);
    grid->addWidget(box, row, column, 1, 2);
    return box;
  };

  // Left column: identity, password, options, transport.
  m_Bin = edit(IDC_BIN, "Asssigned BIN Number\n(6) Digits Fixed", 0);
  ++row;
  m_TerminalId = edit(IDC_TERMINAL_ID, "Merchant Terminal ID\n(max 16 Digits)", 0);
  ++row;
  m_MerchantCategory = new QComboBox(this);
  keep(IDC_MERCHANT_CATEGORY, m_MerchantCategory);
  m_MerchantCategory->addItems({"Retail / Grocery", "Moto", "eCommerce"});
  m_MerchantCategory->setEnabled(false);
  grid->addWidget(new QLabel("Merchant Category", this), row, 0);
  grid->addWidget(m_MerchantCategory, row, 1);
  ++row;
  heading("Electronic Check Service", 0);
  m_CheckService = radios({{IDC_CHECK_CONVERSION, "Conversion Only"},
                           {IDC_CHECK_VERIFICATION, "Conversion with Verification"},
                           {IDC_CHECK_GUARANTEE, "Conversion with Guarantee"}},
                          0);
  ++row;
  heading("Local Duplicate Checking", 0);
  m_DuplicateCheck = radios({{IDC_DUPLICATE_NO, "No"}, {IDC_DUPLICATE_YES, "Yes"}}, 0);
  ++row;
  m_UsePassword = check(IDC_USE_PASSWORD, "Use Client / Server Password", 0);
  ++row;
  m_Password = new QLineEdit(this);
  keep(IDC_PASSWORD, m_Password);
  m_Password->setEchoMode(QLineEdit::Password);  // shown masked; its text is the stored value
  m_Password->setEnabled(false);
  grid->addWidget(m_Password, row, 0, 1, 2);
  ++row;
  m_DoNotConnect = check(IDC_DO_NOT_CONNECT, "Do Not Connect to Elavon on Startup", 0);
  ++row;
  m_VerifyCertificate = check(IDC_VERIFY_CERTIFICATE, "Verify Vital SSL Certificate", 0);
  ++row;
  m_SystemTray = check(IDC_SYSTEM_TRAY, "Go To System Tray when Minimized.", 0);
  // Remembered so that the buttons can go below whichever column turns out longer.
  const int leftRows = row;

  // Right column: transport, dial, time-out, EMV, lanes.
  row = 0;
  heading("Transport ", 2);
  m_Transport = radios({{IDC_TRANSPORT_IP, "IP Only"},
                        {IDC_TRANSPORT_IP_DIAL, "IP with DIAL Backup"},
                        {IDC_TRANSPORT_DIAL, "DIAL Only"}},
                       2);
  ++row;
  // Plain line edits show the stored texts exactly (a spin box would rewrite them
  // to its range); the ranges 1 to 255 and 3 to 40 are the service's to keep.
  m_ComPort = edit(IDC_COM_PORT, "Comm Port", 2);
  ++row;
  m_DialPrefix = edit(IDC_DIAL_PREFIX, "Dial Prefix ", 2);
  ++row;
  m_PhoneNumber = edit(IDC_PHONE_NUMBER, "Elavon Authorization Phone No.", 2);
  ++row;
  m_ConnectTimeout = edit(IDC_CONNECT_TIMEOUT, "Connect Timeout to Elavon", 2);
  // Column 4, just right of the time-out edit in column 3.
  grid->addWidget(new QLabel("Seconds.", this), row, 4);
  ++row;
  heading("EMV Support", 2);
  ++row;
  heading("Transaction Support", 2);
  m_EmvSupport = radios({{IDC_EMV_NONE, "None"},
                         {IDC_EMV_CREDIT, "Credit Only"},
                         {IDC_EMV_CREDIT_DEBIT, "Credit and Swiped PIN Debit"}},
                        2);
  ++row;
  heading("CVM Support", 2);
  m_EmvCvm = radios({{IDC_CVM_ALL, "All"}, {IDC_CVM_SIGNATURE, "Signature"}, {IDC_CVM_NONE, "None"}}, 2);
  ++row;
  m_NumberOfLanes = edit(IDC_NUMBER_OF_LANES, "Max Lanes", 2);
  // The validator only restricts typing to digits (or nothing). UpdateData's setText still shows
  // whatever text is stored.
  m_NumberOfLanes->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), m_NumberOfLanes));

  // The three enabled controls.
  row = std::max(row, leftRows) + 1;
  m_LaneSetup = new QPushButton("Lane Setup", this);
  keep(IDC_LANE_SETUP, m_LaneSetup);
  m_LoadNewParameters = new QPushButton("Load New Parameters", this);
  keep(IDC_LOAD_NEW_PARAMETERS, m_LoadNewParameters);
  m_Ok = new QPushButton("OK", this);
  keep(IDC_OK, m_Ok);
  m_Ok->setDefault(true);
  grid->addWidget(m_LaneSetup, row, 0);
  grid->addWidget(m_LoadNewParameters, row, 1);
  grid->addWidget(m_Ok, row, 3);
  // Enter and Space never press a button other than the one clicked.
  m_LaneSetup->setAutoDefault(false);
  m_LoadNewParameters->setAutoDefault(false);

  connect(m_LaneSetup, &QPushButton::clicked, this, &CSetupParamsDlg::OnLaneSetup);
  connect(m_LoadNewParameters, &QPushButton::clicked, this, &CSetupParamsDlg::OnLoadNewParameters);
  connect(m_Ok, &QPushButton::clicked, this, &CSetupParamsDlg::OnOK);
  KeepTitleVisible(this);
}

CSetupParamsDlg::~CSetupParamsDlg() = default;

// The context must carry a non-null store that outlives the dialog.
const CParamStore& CSetupParamsDlg::Store() const { return *m_Context.m_Store; }

// Returns the sink's answer, which LoadNewParameters compares with IDYES.
int CSetupParamsDlg::Message(const std::string& text, unsigned style) const { return m_Context.m_Message(text, style); }

// Returns nullptr for an id that no control was registered under.
QWidget* CSetupParamsDlg::Control(int id) const {
  const auto it = m_Controls.find(id);
  return it == m_Controls.end() ? nullptr : it->second;
}

// Order matters: UpdateData(false) reads m_Values, which LoadFields has just filled from the
// store.
void CSetupParamsDlg::OnInitDialog() {
  LoadFields();
  UpdateData(false);
}

// Reloads from the store on every call, so a dialog that is run again shows the current
// parameters.
int CSetupParamsDlg::exec() {
  OnInitDialog();
  return QDialog::exec();
}

// Builds and fills the dialog without a modal loop or focus change; it always returns true.
bool CSetupParamsDlg::Create() {
  setAttribute(Qt::WA_DontShowOnScreen, true);
  setAttribute(Qt::WA_ShowWithoutActivating, true);
  OnInitDialog();
  show();  // lays the controls out; nothing reaches the screen
  return true;
}

// Stored numbers become indexes. For the category, "3" gives 1, "4" gives 2 and anything else, "0"
// or garbage included, gives 0; "04" parses to 4 and gives 2. ChoiceOf keeps 1 and 2 and maps
// every other value to 0. It always returns true.
bool CSetupParamsDlg::LoadFields() {
  const CParamMap params = Store().GetSettings().GetParams();
  auto text = [&params](int n) { return params.GetParamValue(n); };

  m_Values.m_Bin = text(kParmAssignedBin);
  m_Values.m_TerminalId = text(kParmMerchantTerminalId);
  const int category = TextToInt(text(kParmMerchantCategory));
  m_Values.m_MerchantCategory = category == 3 ? 1 : (category == 4 ? 2 : 0);
  m_Values.m_CheckService = ChoiceOf(TextToInt(text(kParmECheck)));
  m_Values.m_DuplicateCheck = FlagOf(text(kParmDuplicateCheck));  // 0 "No", 1 "Yes"
  m_Values.m_UsePassword = FlagOf(text(kParmUseCorvPassword));
  // The password is loaded only when its use flag is exactly "Y"; otherwise the field starts
  // blank.
  m_Values.m_Password = m_Values.m_UsePassword ? text(kParmCorvPassword) : std::string();
  m_Values.m_DoNotConnect = FlagOf(text(kParmDoNotConnectOnStartup));
  m_Values.m_VerifyCertificate = FlagOf(text(kParmVerifySslCertificate));
  m_Values.m_SystemTray = FlagOf(text(kParmGoToTrayWhenMinimized));
  m_Values.m_Transport = ChoiceOf(TextToInt(text(kParmTransportMethod)));
  m_Values.m_ComPort = text(kParmModemComPort);
  m_Values.m_DialPrefix = text(kParmDialPrefix);
  m_Values.m_PhoneNumber = text(kParmAuthorizationPhone);
  m_Values.m_ConnectTimeout = text(kParmIpConnectTimeout);
  m_Values.m_EmvSupport = ChoiceOf(TextToInt(text(kParmEmvSupport)));
  m_Values.m_EmvCvm = ChoiceOf(TextToInt(text(kParmEmvCvm)));
  m_Values.m_NumberOfLanes = text(kParmNumberOfLanes);
  return true;
}

// The three tables pair each control with its m_Values member, so both directions walk the same
// pairs. Saving stores checkedId(), which is -1 for a group with nothing checked, and 1/0 for the
// check boxes. It always returns true.
bool CSetupParamsDlg::UpdateData(bool saveAndValidate) {
  struct TextField {
    QLineEdit* control;
    std::string* value;
  };
  const TextField texts[] = {
      {m_Bin, &m_Values.m_Bin},
      {m_TerminalId, &m_Values.m_TerminalId},
      {m_Password, &m_Values.m_Password},
      {m_ComPort, &m_Values.m_ComPort},
      {m_DialPrefix, &m_Values.m_DialPrefix},
      {m_PhoneNumber, &m_Values.m_PhoneNumber},
      {m_ConnectTimeout, &m_Values.m_ConnectTimeout},
      {m_NumberOfLanes, &m_Values.m_NumberOfLanes},
  };
  struct ChoiceField {
    QButtonGroup* control;
    int* value;
  };
  const ChoiceField choices[] = {
      {m_CheckService, &m_Values.m_CheckService}, {m_DuplicateCheck, &m_Values.m_DuplicateCheck},
      {m_Transport, &m_Values.m_Transport},       {m_EmvSupport, &m_Values.m_EmvSupport},
      {m_EmvCvm, &m_Values.m_EmvCvm},
  };
  struct CheckField {
    QCheckBox* control;
    int* value;
  };
  const CheckField checks[] = {
      {m_UsePassword, &m_Values.m_UsePassword},
      {m_DoNotConnect, &m_Values.m_DoNotConnect},
      {m_VerifyCertificate, &m_Values.m_VerifyCertificate},
      {m_SystemTray, &m_Values.m_SystemTray},
  };

  if (saveAndValidate) {
    for (const TextField& f : texts) *f.value = FromQt(f.control->text());
    for (const ChoiceField& f : choices) *f.value = f.control->checkedId();
    for (const CheckField& f : checks) *f.value = f.control->isChecked() ? 1 : 0;
    // Saves the combo's index (0 to 2), not the stored category number.
    m_Values.m_MerchantCategory = m_MerchantCategory->currentIndex();
  } else {
    for (const TextField& f : texts) f.control->setText(ToQt(*f.value));
    for (const ChoiceField& f : choices) SetChecked(f.control, *f.value);
    for (const CheckField& f : checks) f.control->setChecked(*f.value != 0);
    m_MerchantCategory->setCurrentIndex(m_Values.m_MerchantCategory);
  }
  return true;
}

// UpdateData(true) always succeeds, so OK always accepts.
void CSetupParamsDlg::OnOK() {
  if (UpdateData(true)) accept();
}

// Runs modally over this dialog with the same store, lanes file and message sink.
void CSetupParamsDlg::OnLaneSetup() {
  CLaneSetupDlg lanes(this, Store(), m_Context.m_LanesFile, m_Context.m_Message);
  lanes.exec();
}

void CSetupParamsDlg::OnLoadNewParameters() {
  // Closing the dialog will restart the interfaces, whatever the outcome.
  m_ParametersLoaded = true;
  platform::Event& abort = *m_Context.m_AbortEvent;
  if (abort.IsSet()) {
    // The Elavon interface is stopped: the configuration socket would give up at
    // once while the event is set.
    abort.Pulse();
    LoadNewParameters();
    // Restores the set state that the event had on entry.
    abort.Set();
  } else {
    LoadNewParameters();
  }
}

// The download comes from the context's factory; with no factory, no attempt is made. Each attempt
// runs on the worker thread and then disconnects. On success the fields are reloaded. On failure
// the user is asked, and any answer other than IDYES ends the loop.
void CSetupParamsDlg::LoadNewParameters() {
  // The box belongs to this dialog: it holds the dialog disabled and stays in front of it.
  CTimedMessageBox progress;
  progress.Create(this);
  // Every exit from the loop is a break, so the restore below always runs and balances this call.
  QApplication::setOverrideCursor(Qt::WaitCursor);

  std::unique_ptr<CParameterDownload> download =
      m_Context.m_MakeDownload ? m_Context.m_MakeDownload() : nullptr;
  while (download) {
    progress.SetText("Attempting to Retrieve Parameters from RVCS...");
    RunWorkerThread(ParameterRetrievalThreadProc, download.get(), m_Context.m_Message);
    // Done after every attempt, before the outcome is reported or a retry begins.
    download->Disconnect();

    if (download->m_DownloadSucceeded) {
      // Overwrites any edits still in the controls with the newly stored values.
      LoadFields();
      UpdateData(false);
      // The descriptions belong to the previous assignment of lane ids.
      m_Context.m_LanesFile.Clear();
      Message("Parameters Successfully Loaded\r\nSome Changes may not take effect until you 'OK' the Setup Screen.",
              kOkBox);
      break;
    }
    const std::string question = "Parameter Load Failed - " + download->GetLastErrorText() + "\r\n\r\n  Try Again?";
    if (Message(question, kYesNoBox | kQuestionIcon) != IDYES) break;
  }

  download.reset();
  QApplication::restoreOverrideCursor();
  progress.DestroyWindow();
}

// Returns true if the dialog was accepted, and also if parameters were loaded, even when it was
// then closed some other way.
bool RunSetupParamsDialog(CSetupDialogContext context) {
  // Owned by the main window, as a dialog without a parent is on the original platform.
  CSetupParamsDlg dialog(GetMainWindow(), std::move(context));
  const int result = dialog.exec();
  return result == QDialog::Accepted || dialog.m_ParametersLoaded;
}
