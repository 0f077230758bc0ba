/*
 * Answers the pipe commands by running each read on the UI thread through m_Ui, bounded by the
 * pipe's stop event and m_UiWaitMs. Each method starts from its failure value (empty text, no
 * lines, kNoDialog) and returns that value when the lambda does not set another.
 */
#include "app/pipe/app_pipe_source.h"

#include <utility>

#include "app/pipe/pipe_server.h"
#include "app/pipe/window_snapshot.h"
#include "app/qt/timed_message_box.h"
#include "platform/fs/files.h"

CAppPipeCommandSource::CAppPipeCommandSource(TrafficReader trafficLines, DialogFactory factory, uint32_t uiWaitMs)
    : m_TrafficLines(std::move(trafficLines)),
      m_Factory(std::move(factory)),
      m_UiWaitMs(uiWaitMs) {}

bool CAppPipeCommandSource::OnUiThread(const std::function<void()>& fn) {
  return m_Ui.Run(fn, CurrentPipeStopEvent(), m_UiWaitMs);
}

std::string CAppPipeCommandSource::MainWindowText() {
  std::string text;
  OnUiThread([&text] {
    // No main window gives empty text, the same answer as a wait that gave up.
    if (QWidget* window = GetMainWindow()) text = window->windowTitle().toStdString();
  });
  return text;
}

std::vector<std::string> CAppPipeCommandSource::TrafficLines() {
  std::vector<std::string> lines;
  OnUiThread([this, &lines] {
    if (m_TrafficLines) lines = m_TrafficLines();
  });
  return lines;
}

SettingsFormResult CAppPipeCommandSource::SaveSettingsForm(const std::string& path) {
  SettingsFormResult result = SettingsFormResult::kNoDialog;
  OnUiThread([this, &path, &result] {
    // An empty factory or one that returns nullptr leaves result at kNoDialog.
    std::unique_ptr<QWidget> dialog = m_Factory ? m_Factory() : nullptr;
    if (!dialog) return;  // kNoDialog
    if (!FlattenDialogForSnapshot(dialog.get())) {
      result = SettingsFormResult::kNotFlattened;
    } else if (!CaptureWindowToBmp(dialog.get(), path)) {
      // The writer replaces the file whole or not at all; anything by that name
      // now would be a leftover of this attempt.
      platform::fs::RemoveFile(path);
      result = SettingsFormResult::kNotCaptured;
    } else {
      result = SettingsFormResult::kSaved;
    }
    dialog.reset();  // destroyed in every case once created
  });
  return result;
}
