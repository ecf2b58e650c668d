#include "update/update_state.hpp"

#include "orv_common/config.hpp"

namespace update {

UpdateState UpdateState::load() {
  const auto cfg = orv_common::config::load();
  UpdateState s;
  s.auto_check = cfg.auto_check_update;
  s.skipped_version = cfg.skipped_update_version;
  return s;
}

void UpdateState::update(const UpdateMessage& message) {
  // The release check and the installer come with the update dialog; until then the dialog only
  // opens and closes.
  if (message.is<UpdateMessage::CheckNow>()) dialog_shown = true;
  if (message.is<UpdateMessage::CloseDialog>()) dialog_shown = false;
  if (const auto* a = std::get_if<UpdateMessage::SetAutoCheck>(&message.v)) auto_check = a->on;
}

}  // namespace update
