/*
 * Supplies both ends of a file dialog, its setup and the message its answer becomes, plus the two
 * delayed messages for closing and update checks. The setup and the answer switch on the same
 * kind, so an extension added to a save answer has to match the first filter of that kind's setup.
 */
#include "task.hpp"

#include <filesystem>

#include "orv_common/i18n.hpp"
#include "tpdo_log/tpdo_log.hpp"

FileDialogSpec file_dialog_spec(FileDialogKind kind) {
  FileDialogSpec s;
  const auto all = FileFilter{tr("app.all_files_filter"), "*"};
  switch (kind) {
    case FileDialogKind::TpdoLogSave:
      s.save = true;
      s.filters = {{tr("app.csv_filter"), "csv"}, all};
      s.default_name = tpdo_log::default_file_name();
      break;
    case FileDialogKind::EdsOpen:
      s.filters = {{tr("app.eds_filter"), "eds"}, all};
      break;
    case FileDialogKind::ScratchSave:
      s.save = true;
      s.filters = {{tr("app.json_filter"), "json"}, all};
      s.default_name = "scratch.json";
      break;
    case FileDialogKind::ScratchOpen:
      s.filters = {{tr("app.json_filter"), "json"}, all};
      break;
  }
  return s;
}

Message file_dialog_answer(FileDialogKind kind, std::optional<std::string> path) {
  // With "csv", "run" becomes "run.csv", while "run.txt" and even "run.v2" stay as they are
  // because they already have an extension. It edits path in place, so it must run before path is
  // moved into the message.
  auto with_ext = [&](std::string_view ext) {
    if (path && !path->empty() && !std::filesystem::path(*path).has_extension()) *path += "." + std::string(ext);
  };
  switch (kind) {
    case FileDialogKind::TpdoLogSave:
      with_ext("csv");
      return Message::StartTpdoLog{std::move(path)};
    case FileDialogKind::EdsOpen: return Message::LoadEdsFile{std::move(path)};
    case FileDialogKind::ScratchSave:
      with_ext("json");
      return Message::ScratchSaveTo{std::move(path)};
    case FileDialogKind::ScratchOpen: return Message::ScratchLoadFrom{std::move(path)};
  }
  // Reached only by a value outside the four enumerators.
  return Message::Noop{};
}

Task delayed_window_close(WindowId window) { return Task::Delayed{kCloseDelay, Message::CloseWindowNow{window}}; }

Task delayed_update_check() {
  return Task::Delayed{kUpdateCheckDelay, Message::Update{update::UpdateMessage::AutoCheck{}}};
}
