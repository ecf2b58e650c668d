// The studio's side of the TPDO log: starting it from the save dialog's answer, stopping it.

#include "app.hpp"
#include "orv_common/i18n.hpp"

bool App::tpdo_log_recording() const { return tpdo_log.is_open(); }

// The failure is asked for after the stop, so one still waiting then is reported as well; true
// means none was.
bool App::stop_tpdo_log() {
  tpdo_log.stop();
  return !report_tpdo_log_failure();
}

bool App::report_tpdo_log_failure() {
  // Taking hands a failure out once, so a second call returns false and the messages are not
  // repeated.
  const auto f = tpdo_log.take_failure();
  if (!f) return false;
  const auto rows = std::to_string(f->rows);
  shell.status_text = tr("status.tpdo_log_write_failed", {{"path", f->path}, {"rows", rows}, {"err", f->error}});
  log_line(tr("sdo_log.tpdo_log_write_failed", {{"path", f->path}, {"rows", rows}, {"err", f->error}}));
  return true;
}

void App::start_tpdo_log(const std::string& path) {
  // On success r holds the path, on failure a finished error text that the status line wraps.
  if (auto r = tpdo_log.start(path, dict.pdo_configs)) {
    shell.status_text = tr("status.tpdo_log_started", {{"path", *r}});
    log_line(tr("sdo_log.tpdo_log_started", {{"path", *r}}));
  } else {
    shell.status_text = tr("status.tpdo_log_failed", {{"err", r.error()}});
    log_line(tr("sdo_log.tpdo_log_failed", {{"err", r.error()}}));
  }
}
