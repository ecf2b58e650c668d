/*
 * Turns an UpdateState into the texts, tones, bar share and buttons to show, without any widget
 * code. view_body picks the elements by status, with small helpers that format size and progress,
 * and view_settings_section does the same for the settings. The functions just read the state and
 * return fresh values that can be compared, which is how the views detect a change. Buttons travel
 * as enum values; button_label and button_message later give their text and effect.
 */
#include "update/update_view_model.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "orv_common/i18n.hpp"

namespace update {

namespace {

Line body(std::string text, Tone tone = Tone::Secondary) { return {LineKind::Body, std::move(text), tone}; }
Line detail(std::string text, Tone tone = Tone::Secondary) { return {LineKind::Detail, std::move(text), tone}; }

// Missing progress counts as 0 with an unknown total, so the two callers below need no check of
// their own.
std::pair<std::uint64_t, std::optional<std::uint64_t>> progress_of(const UpdateState& s) {
  if (!s.progress) return {0, std::nullopt};
  return *s.progress;
}

}  // namespace

// The test for a missing install comes first and protects the dereference after it.
bool is_system_package(const UpdateState& s) { return !s.install || s.install->layout == InstallLayout::NotWritable; }

std::string size_mb(std::uint64_t size) { return fmt::format("{:.1f}", static_cast<double>(size) / 1048576.0); }

float progress_fraction(const UpdateState& s) {
  const auto [cur, total] = progress_of(s);
  // Covers both an unknown total and a division by zero; the bar then stays empty while
  // progress_text still shows the count.
  if (!total || *total == 0) return 0;
  // 50 of 200 gives 0.25, and 300 of 200 is capped at 1. The division is done in double, as
  // integer division would give 0 until the end.
  return static_cast<float>(std::min(1.0, static_cast<double>(cur) / static_cast<double>(*total)));
}

std::string progress_text(const UpdateState& s) {
  const auto [cur, total] = progress_of(s);
  // The numbers go into the text as they are, without the cap used for the bar: 300 of 200 shows
  // both values.
  if (total && *total != 0)
    return tr("update.progress", {{"cur", std::to_string(cur)}, {"total", std::to_string(*total)}});
  return tr("update.progress_unknown", {{"cur", std::to_string(cur)}});
}

Button view_check_buttons(bool retry) { return retry ? Button::Retry : Button::Check; }

std::string button_label(Button b) {
  switch (b) {
    case Button::Check: return tr("update.check");
    case Button::Retry: return tr("update.retry");
    case Button::Download: return tr("update.download");
    case Button::Skip: return tr("update.skip");
    case Button::InstallNow: return tr("update.install_now");
  }
  return {};
}

UpdateMessage button_message(Button b) {
  switch (b) {
    // Check and Retry differ in their label alone; both start the same check.
    case Button::Check:
    case Button::Retry: return UpdateMessage::Check{};
    case Button::Download: return UpdateMessage::Download{};
    case Button::Skip: return UpdateMessage::Skip{};
    case Button::InstallNow: return UpdateMessage::Install{};
  }
  return UpdateMessage::Check{};
}

// The view has room for three lines, one bar and one row of two buttons, so no case here may
// return more than that.
Body view_body(const UpdateState& s) {
  Body b;
  auto& e = b.elements;
  switch (s.status) {
    case UpdateStatus::Idle:
      e = {body(tr("update.idle")), Buttons{view_check_buttons(false)}};
      break;
    case UpdateStatus::Checking: e = {body(tr("update.checking"))}; break;
    case UpdateStatus::UpToDate:
      e = {body(tr("update.up_to_date", {{"version", s.current_version}}), Tone::Success),
           Buttons{view_check_buttons(false)}};
      break;
    case UpdateStatus::Available: {
      // Without release data there is nothing to describe, so the idle text stands in and the
      // dereference below is not reached.
      if (!s.available) {
        e = {body(tr("update.idle"))};
        break;
      }
      const auto& r = *s.available;
      const Line header{LineKind::Header, tr("update.available", {{"version", r.version}}), Tone::Primary};
      // An install that cannot be replaced gets a warning and a Retry button in place of Download
      // and Skip.
      if (is_system_package(s)) {
        e = {header, detail(tr("update.system_package"), Tone::Warning), Buttons{view_check_buttons(true)}};
      } else {
        // A missing size or changelog becomes an empty line rather than no line, so the rows keep
        // their positions.
        e = {header, detail(r.size ? tr("update.size", {{"mb", size_mb(*r.size)}}) : std::string()),
             detail(r.changelog.value_or(std::string())), Buttons{Button::Download, Button::Skip}};
      }
      break;
    }
    case UpdateStatus::Downloading:
      b.spacing = 6;
      e = {body(tr("update.downloading")), Bar{progress_fraction(s)}, detail(progress_text(s))};
      break;
    case UpdateStatus::Staged:
      // If the staged data is absent, the version is left empty in the text.
      e = {body(tr("update.staged", {{"version", s.staged ? s.staged->version : std::string()}}), Tone::Success)};
      // A restart refused for now (a firmware write runs) says why beside the button.
      if (s.last_error) e.push_back(detail(*s.last_error, Tone::Danger));
      e.push_back(Buttons{Button::InstallNow});
      break;
    case UpdateStatus::Applying: e = {body(tr("update.applying"))}; break;
    case UpdateStatus::Failed:
      e = {body(tr("update.failed"), Tone::Danger), detail(s.last_error.value_or(std::string()), Tone::Danger),
           Buttons{view_check_buttons(true)}};
      break;
  }
  return b;
}

SettingsSection view_settings_section(const UpdateState& s) {
  SettingsSection out;
  out.title = tr("update.settings.section");
  out.current = tr("update.current_version", {{"version", s.current_version}});
  out.auto_check_label = tr("update.auto_check");
  out.auto_check = s.auto_check;
  // An empty string means no version is skipped; out.skipped then stays unset and the view hides
  // the row.
  if (!s.skipped_version.empty()) out.skipped = tr("update.skipped", {{"version", s.skipped_version}});
  out.clear_label = tr("update.clear_skipped");
  // Reported just when an apply was recorded and did not succeed; with no error text the reason is
  // left empty.
  if (s.last_apply && !s.last_apply->ok)
    out.last_failed =
        tr("update.last_failed", {{"version", s.last_apply->version}, {"reason", s.last_apply->error.value_or("")}});
  return out;
}

}  // namespace update
