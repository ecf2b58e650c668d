// The update command: one device by UUID, or every device with a newer package.
#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <ostream>

#include "json.hpp"
#include "one_shot.hpp"
#include "orv_common/i18n.hpp"

namespace orv_maintain_cli::one_shot {

bool UpdateTally::record(std::uint32_t uuid, bool ok) {
  if (std::find(targets_.begin(), targets_.end(), uuid) == targets_.end()) return false;
  for (auto& r : results_) {
    if (r.first == uuid) {
      r.second = ok;
      return true;
    }
  }
  results_.emplace_back(uuid, ok);
  return true;
}

bool UpdateTally::complete() const { return results_.size() >= targets_.size(); }

bool UpdateTally::finished(std::uint32_t uuid) const {
  return std::any_of(results_.begin(), results_.end(), [&](const auto& r) { return r.first == uuid; });
}

std::uint64_t UpdateTally::successes() const {
  return static_cast<std::uint64_t>(std::count_if(results_.begin(), results_.end(), [](const auto& r) { return r.second; }));
}

std::vector<std::uint32_t> UpdateTally::failed() const {
  std::vector<std::uint32_t> out;
  for (auto uuid : targets_)
    for (const auto& r : results_)
      if (r.first == uuid && !r.second) out.push_back(uuid);
  return out;
}

Result<void> update(const Env& env, const GlobalArgs& args, std::string_view target,
                    const std::optional<std::string>& firmware) {
  const bool all = target == "all";
  std::optional<std::uint32_t> single;
  if (!all) {
    auto uuid = parse_uuid(target);
    if (!uuid) return std::unexpected(uuid.error());
    single = *uuid;
  }
  auto conn = connect(env, args);
  if (!conn) return std::unexpected(conn.error());
  const OutputMode mode = args.json ? OutputMode::Json : OutputMode::Text;
  DeviceTable table;
  BusWatch bus;
  auto last_change = Clock::now();
  auto fold = [&](std::vector<Event> events) {
    for (auto& e : events) {
      bus.see(e);
      if (apply_event(env, table, std::move(e), mode)) last_change = Clock::now();
    }
  };
  fold(std::move(conn->pending));

  std::vector<std::uint32_t> targets;
  if (all) {
    const auto deadline = wait_deadline(args.wait, 4);
    last_change = Clock::now();
    for (;;) {
      fold(conn->worker.drain_events());
      if (bus.lost()) break;
      const auto now = Clock::now();
      if (now >= deadline) break;
      if (!table.empty() && now - last_change >= env.timing.quiet) break;
      pause(env.timing.poll);
    }
    if (bus.lost()) {
      // None of them can be updated now: each device seen is named, or the loss is said as it is.
      for (const auto& row : sorted_rows(table)) targets.push_back(row.uuid);
      if (targets.empty()) {
        const std::string why = tr("cli.bus_lost_no_device", {{"cause", bus.cause()}});
        if (args.json) println(*env.out, json::compact(json::UpdateSummary{false, 0, 0, why}.to_json()));
        return std::unexpected(fail(kUpdateFailed, why));
      }
    } else {
      for (const auto& row : sorted_rows(table))
        if (row.available_firmware) targets.push_back(row.uuid);
    }
    if (targets.empty()) {
      if (args.json) println(*env.out, json::compact(json::UpdateSummary{true, 0, 0, std::nullopt}.to_json()));
      else println(*env.out, tr("cli.no_updatable"));
      return {};
    }
    if (firmware) return std::unexpected(Error(tr("cli.firmware_flag_all")));
  } else {
    const auto deadline = wait_deadline(args.wait, 2);
    const std::string u = orv_maintain::model::uuid_text(*single);
    for (;;) {
      if (bus.lost()) break;
      auto it = table.find(*single);
      if (it != table.end() && it->second.node_id && (firmware || it->second.available_firmware)) break;
      // Found, and its details read: the catalogue has nothing newer for it, and waiting longer
      // will not change that.
      const bool up_to_date = it != table.end() && it->second.node_id && it->second.can_id && !firmware;
      if (up_to_date) return std::unexpected(fail(kNotFound, tr("cli.no_newer_firmware", {{"uuid", u}})));
      if (Clock::now() >= deadline) {
        if (it != table.end() && it->second.node_id && !firmware)
          return std::unexpected(fail(kNotFound, tr("cli.no_newer_firmware", {{"uuid", u}})));
        return std::unexpected(fail(kNotFound, tr("cli.device_not_found", {{"uuid", u}, {"secs", std::to_string(args.wait)}})));
      }
      pause(env.timing.poll);
      fold(conn->worker.drain_events());
    }
    targets.push_back(*single);
  }

  if (bus.lost()) {
    // Nothing is sent: the results below are the loss's.
  } else if (firmware) {
    conn->worker.send(Action::UpdateFile{targets.front(), std::filesystem::path(*firmware)});
  } else {
    for (auto uuid : targets) conn->worker.send(Action::Update{uuid});
  }

  // Results of the targets only: a report of another device is shown but never ends the wait.
  UpdateTally tally(targets);
  std::optional<std::string> timeout_error;
  std::vector<std::uint32_t> cut_off;
  // On a terminal the progress is one line redrawn; a pipe and --json get a line per report.
  std::optional<ProgressLine> bar;
  if (env.progress_line && !args.json) bar.emplace(*env.out);
  auto report = [&](std::uint32_t uuid, bool ok, const std::optional<std::string>& error) {
    if (bar) bar->end();
    tally.record(uuid, ok);
    const auto u = orv_maintain::model::uuid_text(uuid);
    if (args.json) {
      println(*env.out, json::compact(json::NdEvent::update_done(uuid, ok, error).to_json()));
    } else {
      println(*env.out, ok ? tr("msg.update_ok", {{"uuid", u}})
                           : tr("msg.update_fail", {{"uuid", u}, {"err", error.value_or("")}}));
    }
  };
  // A healthy write of a large image on a slow bus takes as long as it takes: only a wait without
  // any progress ends it.
  auto deadline = Clock::now() + env.timing.update;
  std::unordered_map<std::uint32_t, std::pair<std::uint8_t, std::uint64_t>> last_progress;
  InterruptScope catch_interrupt;
  for (;;) {
    if (env.interrupted && env.interrupted()) {
      // Every upgrade still running is cut off: say so for each before the process ends.
      for (auto uuid : targets) {
        if (tally.finished(uuid)) continue;
        cut_off.push_back(uuid);
        if (bar) bar->end();
        const std::string text = tr("cli.update_interrupted", {{"uuid", orv_maintain::model::uuid_text(uuid)}});
        if (args.json) println(*env.out, json::compact(json::NdEvent::update_done(uuid, false, text).to_json()));
        else println(*env.out, text);
      }
      break;
    }
    for (auto& event : conn->worker.drain_events()) {
      if (auto* p = event.get_if<Event::DeviceProgress>()) {
        // A target's result is its last line: later ticks repeat its final progress.
        if (p->device.progress && !tally.finished(p->device.uuid)) {
          const auto& pr = *p->device.progress;
          const std::pair<std::uint8_t, std::uint64_t> now_at{pr.state, pr.bytes_written};
          auto [it, fresh] = last_progress.try_emplace(p->device.uuid, now_at);
          if (fresh || it->second != now_at) {
            it->second = now_at;
            deadline = Clock::now() + env.timing.update;
          }
          if (bar) bar->show(p->device.uuid, pr);
          else emit_progress(env, args, p->device.uuid, pr);
        }
        upsert(table, std::move(std::get<Event::DeviceProgress>(event.kind).device));
      } else if (auto* f = event.get_if<Event::UpdateFinished>()) {
        report(f->uuid, f->ok, f->error);
      } else {
        bus.see(event);
        if (bar && (event.is<Event::Log>() || event.is<Event::Error>())) bar->end();
        apply_event(env, table, std::move(event), mode);
      }
    }
    if (tally.complete()) break;
    if (bus.lost()) {
      // The bus went (adapter pulled, interface down): nothing more can finish.
      const std::string why = bus.cause();
      for (auto uuid : targets)
        if (!tally.finished(uuid)) report(uuid, false, why);
      break;
    }
    if (Clock::now() >= deadline) {
      timeout_error = tr("cli.update_timeout", {{"secs", std::to_string(
                                                              std::chrono::duration_cast<std::chrono::seconds>(env.timing.update).count())}});
      break;
    }
    pause(env.timing.poll);
  }

  if (bar) bar->end();
  const std::uint64_t successes = tally.successes();
  std::vector<std::uint32_t> failed = tally.failed();
  failed.insert(failed.end(), cut_off.begin(), cut_off.end());
  std::string list;
  for (auto uuid : failed) {
    if (!list.empty()) list += ',';
    list += orv_maintain::model::uuid_text(uuid);
  }
  const std::string failed_text = tr("cli.update_failed_uuids", {{"list", list}});
  if (args.json) {
    std::optional<std::string> error = timeout_error;
    if (!cut_off.empty()) error = failed_text;
    println(*env.out, json::compact(json::UpdateSummary{failed.empty() && !timeout_error, successes, failed.size(),
                                                        error}
                                        .to_json()));
  } else if (all) {
    println(*env.out, tr("cli.update_all_done", {{"ok", std::to_string(successes)}, {"fail", std::to_string(failed.size())}}));
  }
  // As a shell reports a process ended by the signal (130 for SIGINT, 143 for SIGTERM).
  const int stop_signal = catch_interrupt.signal() ? catch_interrupt.signal() : SIGINT;
  const auto interrupted_code = static_cast<std::uint8_t>(128 + stop_signal);
  if (!cut_off.empty()) return std::unexpected(fail(interrupted_code, failed_text));
  if (timeout_error) return std::unexpected(fail(kUpdateFailed, *timeout_error));
  if (!failed.empty()) return std::unexpected(fail(kUpdateFailed, failed_text));
  return {};
}

}  // namespace orv_maintain_cli::one_shot
