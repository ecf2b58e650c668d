// The commands interfaces, firmware list / fetch, scan, monitor and jump, and the dispatcher.
#include <fmt/format.h>

#include <filesystem>
#include <ostream>
#include <system_error>

#include "json.hpp"
#include "orv_common/terminal_text.hpp"
#include "one_shot.hpp"
#include "orv_common/config.hpp"
#include "orv_common/i18n.hpp"
#include "orv_maintain/firmware.hpp"
#include "orv_maintain/remote.hpp"

namespace orv_maintain_cli::one_shot {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kBlank);
  // Empty or all-blank input ends here; otherwise e is at least b. For "  a b " b is 2 and e is 4,
  // so three characters are kept.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kBlank);
  return std::string(s.substr(b, e - b + 1));
}

bool create_folder(const fs::path& dir, std::error_code& ec) {
  // The return value of create_directories is false when the folder already exists, so success is
  // read from the error code.
  fs::create_directories(dir, ec);
  return !ec;
}

Result<orv_maintain::firmware::FirmwareLoader> load_catalogue(const fs::path& dir) {
  std::error_code ec;
  create_folder(dir, ec);  // a failure shows up as a loader error below
  return orv_maintain::firmware::FirmwareLoader::create(dir);
}

// A catalogue that cannot be loaded counts as empty, so that scan still lists the devices it
// found.
std::uint64_t firmware_count(const fs::path& dir) {
  auto loader = load_catalogue(dir);
  return loader ? loader->firmwares.size() : 0;
}

std::string product_hex(std::uint32_t product) { return fmt::format("0x{:04X}", product); }

}  // namespace

Result<void> run(const Env& env, const Cli& cli) {
  const auto& args = cli.global;
  // No command is a success that does nothing.
  if (!cli.command) return {};
  return std::visit(
      [&](const auto& c) -> Result<void> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Command::Interfaces>) {
          return interfaces(env, args);
        } else if constexpr (std::is_same_v<C, Command::Firmware>) {
          // Any firmware command other than Fetch is treated as the listing.
          if (auto* f = std::get_if<FirmwareCommand::Fetch>(&c.command.kind)) return firmware_fetch(env, args, f->url);
          return firmware_list(env, args);
        } else if constexpr (std::is_same_v<C, Command::Scan>) {
          return scan(env, args);
        } else if constexpr (std::is_same_v<C, Command::Monitor>) {
          return monitor(env, args);
        } else if constexpr (std::is_same_v<C, Command::Update>) {
          return update(env, args, c.target, c.firmware);
        } else if constexpr (std::is_same_v<C, Command::Settings>) {
          return settings(env, args, c.command);
        } else {
          // Takes whatever no branch above matched and needs its uuid member, so a new command
          // without one will not compile until it gets a branch.
          return jump(env, args, c.uuid);
        }
      },
      cli.command->kind);
}

// Needs neither lock nor worker, so it also works while another session holds an interface.
// Finding none is a normal result: a message in text, an empty list in JSON.
Result<void> interfaces(const Env& env, const GlobalArgs& args) {
  const auto names = sorted_interfaces(env);
  if (args.json) {
    println(*env.out, json::compact(json::InterfacesOutput{names}.to_json()));
  } else if (names.empty()) {
    println(*env.out, tr("cli.no_interface"));
  } else {
    for (const auto& n : names) println(*env.out, n);
  }
  return {};
}

// Works on the local folder only, and creates it if missing, so a first run can show an empty
// catalogue. Paths go through display_path because file names need not be valid UTF-8.
Result<void> firmware_list(const Env& env, const GlobalArgs& args) {
  const fs::path dir = firmware_dir(args);
  const std::string shown = display_path(dir);
  auto loader = load_catalogue(dir);
  if (!loader) return std::unexpected(loader.error());
  if (args.json) {
    json::FirmwareListOutput out{shown, {}};
    for (const auto& f : loader->firmwares)
      out.firmwares.push_back({f.info.product, f.info.version, f.info.size, display_path(f.path)});
    println(*env.out, json::compact(out.to_json()));
    return {};
  }
  println(*env.out, tr("cli.firmware_dir_line", {{"dir", shown}}));
  if (loader->firmwares.empty()) println(*env.out, fmt::format("  {}", tr("cli.firmware_empty")));
  for (const auto& f : loader->firmwares) {
    println(*env.out, fmt::format("  {}  v{}  {}  {}", product_hex(f.info.product), f.info.version,
                                  tr("cli.bytes", {{"n", std::to_string(f.info.size)}}), display_path(f.path)));
  }
  return {};
}

Result<void> firmware_fetch(const Env& env, const GlobalArgs& args, const std::optional<std::string>& url_arg) {
  // The configured address is read only when no argument was given. A blank argument does not fall
  // back to it but ends in the error below.
  const std::string url = trim(url_arg ? *url_arg : orv_common::config::load_firmware_url());
  if (url.empty()) return std::unexpected(fail(kGeneral, tr("cli.firmware.fetch_need_url")));
  const fs::path dir = firmware_dir(args);
  const std::string shown = display_path(dir);
  std::error_code ec;
  if (!create_folder(dir, ec)) return std::unexpected(Error(ec.message()).context(tr("cli.firmware_dir_create_failed")));
  // Goes to the error stream, so standard output carries only the result and stays parseable under
  // --json.
  println(*env.err, tr("firmware.fetch_running", {{"url", url}}));
  auto report = orv_maintain::remote::fetch_and_update(url, dir);
  if (!report) return std::unexpected(Error(report.error()).context(tr("cli.firmware.fetch_fail")));

  if (args.json) {
    json::FirmwareFetchOutput out{url, report->downloaded.size(), report->skipped.size(), {}};
    for (const auto& [address, err] : report->failed) out.failed.push_back(fmt::format("{}: {}", address, err));
    println(*env.out, json::compact(out.to_json()));
  } else {
    for (const auto& [product, version] : report->downloaded)
      println(*env.out, tr("firmware.fetch_ok_item", {{"product", product_hex(product)}, {"version", version}}));
    for (const auto& [product, version] : report->skipped)
      println(*env.out, tr("firmware.fetch_skip_item", {{"product", product_hex(product)}, {"version", version}}));
    for (const auto& [address, err] : report->failed)
      println(*env.out, tr("firmware.fetch_fail_item", {{"url", address}, {"err", err}}));
    println(*env.out, tr("firmware.fetch_done", {{"n", std::to_string(report->downloaded.size())},
                                                 {"m", std::to_string(report->skipped.size())},
                                                 {"k", std::to_string(report->failed.size())}}));
  }
  // Checked after the report is printed, so the individual errors are visible either way. Two
  // failures and nothing else end with exit code 1; two failures beside one skipped file are a
  // success, and so is a report with no entries at all.
  if (report->downloaded.empty() && report->skipped.empty() && !report->failed.empty())
    return std::unexpected(fail(kGeneral, tr("cli.firmware.fetch_all_failed", {{"dir", shown}})));
  return {};
}

Result<void> scan(const Env& env, const GlobalArgs& args) {
  auto conn = connect(env, args);
  if (!conn) return std::unexpected(conn.error());
  DeviceTable table;
  BusWatch bus;
  auto last_change = Clock::now();
  // Waits shorter than four seconds are raised to four, so that devices get time to answer.
  const auto deadline = wait_deadline(args.wait, 4);
  auto fold = [&](std::vector<Event> events) {
    for (auto& e : events) {
      // The watch looks first, because the next line moves the event away.
      bus.see(e);
      if (apply_event(env, table, std::move(e), OutputMode::ErrorStream)) last_change = Clock::now();
    }
  };
  // Devices found while connecting are in pending and may not be announced again, so they go into
  // the table before any newer event.
  fold(std::move(conn->pending));
  for (;;) {
    fold(conn->worker.drain_events());
    // Whatever was seen before is no longer known to be there: list nothing.
    if (bus.lost()) return std::unexpected(fail(kGeneral, bus.cause()));
    const auto now = Clock::now();
    if (now >= deadline) break;
    // Once a device is known, silence ends the scan early: with the default 1.5 s, a last change
    // at 0.6 s ends it at about 2.1 s. An empty table waits for the full deadline, and devices
    // that keep changing can also hold the scan until then.
    if (!table.empty() && now - last_change >= env.timing.quiet) break;
    pause(env.timing.poll);
  }
  const auto rows = sorted_rows(table);
  const fs::path dir = firmware_dir(args);
  const std::string shown = display_path(dir);
  const auto count = firmware_count(dir);
  if (args.json) {
    json::ScanOutput out{conn->interface, shown, count, {}};
    for (const auto& r : rows) out.devices.push_back(json::DeviceJson::from_ui(r));
    // One indented document for the whole scan, unlike monitor, which writes one compact object
    // per line.
    println(*env.out, json::pretty(out.to_json()));
    return {};
  }
  println(*env.out, tr("msg.firmware_dir", {{"count", std::to_string(count)}, {"dir", shown}}));
  if (rows.empty()) {
    println(*env.out, tr("device.none"));
    println(*env.out, tr("device.hint"));
  } else {
    *env.out << orv_common::terminal_text::escaped(device_table(rows), true) << '\n';
    env.out->flush();
  }
  return {};
}

// Runs until keep_monitoring says no or the bus is lost. Each batch of events is handled in order,
// and in text mode the table is printed once after a batch that changed it, not once per event.
Result<void> monitor(const Env& env, const GlobalArgs& args) {
  auto conn = connect(env, args);
  if (!conn) return std::unexpected(conn.error());
  const OutputMode mode = args.json ? OutputMode::Json : OutputMode::Text;
  if (!args.json) println(*env.out, tr("cli.monitor_running"));
  DeviceTable table;
  bool changed = false;
  auto nd = [&](const json::NdEvent& e) { println(*env.out, json::compact(e.to_json())); };

  // Prints an event and applies it to the table. The loop below also calls it with removals made
  // up after a lost bus, so these look the same as real ones.
  auto handle = [&](Event event) {
    std::visit(
        [&](auto&& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, Event::DeviceAdded> || std::is_same_v<E, Event::DeviceUpdated>) {
            // Copied out before the device is moved into the table, since the JSON event still
            // needs it.
            const auto uuid = e.device.uuid;
            upsert(table, std::move(e.device));
            if (args.json)
              nd(std::is_same_v<E, Event::DeviceAdded> ? json::NdEvent::device_added(uuid)
                                                       : json::NdEvent::device_updated(uuid));
            changed = true;
          } else if constexpr (std::is_same_v<E, Event::DeviceRemoved>) {
            table.erase(e.uuid);
            if (args.json) {
              nd(json::NdEvent::device_removed(e.uuid, e.reason));
            } else {
              const auto u = orv_maintain::model::uuid_text(e.uuid);
              // Only the reason "offline" gets the offline text; any other reason reads as a plain
              // removal.
              println(*env.out, e.reason == "offline" ? tr("msg.device_offline", {{"uuid", u}})
                                                      : tr("msg.device_removed", {{"uuid", u}}));
            }
            changed = true;
          } else if constexpr (std::is_same_v<E, Event::DeviceProgress>) {
            // Printed before the move on the next line, which would leave nothing to read. A
            // snapshot without progress prints nothing but still updates the row.
            if (e.device.progress) emit_progress(env, args, e.device.uuid, *e.device.progress);
            upsert(table, std::move(e.device));
            changed = true;
          } else if constexpr (std::is_same_v<E, Event::UpdateFinished>) {
            // Reports the result only. The row and the changed flag are left to the device events,
            // so this alone does not reprint the table.
            if (args.json) {
              nd(json::NdEvent::update_done(e.uuid, e.ok, e.error));
            } else {
              const auto u = orv_maintain::model::uuid_text(e.uuid);
              println(*env.out, e.ok ? tr("msg.update_ok", {{"uuid", u}})
                                     : tr("msg.update_fail", {{"uuid", u}, {"err", e.error.value_or("")}}));
            }
          } else {
            // Log and error lines are printed in the chosen mode; the device events were all taken
            // above, so the returned bool can be ignored.
            apply_event(env, table, Event{std::move(e)}, mode);
          }
        },
        event.kind);
  };

  // What came with the connection is the first batch, printed like any later one: on a loaded
  // machine the whole discovery can arrive there.
  std::vector<Event> first = std::move(conn->pending);
  bool is_first = true;
  BusWatch bus;
  while (env.keep_monitoring()) {
    std::vector<Event> batch;
    if (is_first) {
      is_first = false;
      batch = std::move(first);
    } else {
      batch = conn->worker.drain_events();
      // Pauses only when nothing was waiting, so a burst of events is worked off without delay.
      if (batch.empty()) {
        pause(env.timing.monitor_idle);
        continue;
      }
    }
    for (auto& e : batch) {
      bus.see(e);
      if (bus.lost()) break;  // nothing after the loss is about a device on the bus
      handle(std::move(e));
    }
    // sorted_rows returns copies, so handle() can erase each device from the table during the
    // loop. A table printed afterwards therefore has only its header.
    if (bus.lost()) {
      // Every device went with the bus: say so for each, then end.
      for (const auto& row : sorted_rows(table)) handle(Event::DeviceRemoved{row.uuid, "offline"});
    }
    if (!args.json && changed) {
      *env.out << '\n' << orv_common::terminal_text::escaped(device_table(sorted_rows(table)), true) << '\n';
      changed = false;
    }
    env.out->flush();
    // Comes last, so the removals and the final table are written before the error ends the
    // command.
    if (bus.lost()) return std::unexpected(fail(kGeneral, bus.cause()));
  }
  return {};
}

Result<void> jump(const Env& env, const GlobalArgs& args, std::string_view uuid_text) {
  // Parsed before connecting, so a mistyped UUID fails without taking the lock or starting a
  // worker.
  auto uuid = parse_uuid(uuid_text);
  if (!uuid) return std::unexpected(uuid.error());
  auto conn = connect(env, args);
  if (!conn) return std::unexpected(conn.error());
  // At least two seconds, even with a shorter wait.
  const auto deadline = wait_deadline(args.wait, 2);
  DeviceTable table;
  BusWatch bus;
  auto fold = [&](std::vector<Event> events) {
    for (auto& e : events) {
      bus.see(e);
      // The result is ignored, because the loop below looks at the row itself. Worker messages go
      // to the error stream.
      apply_event(env, table, std::move(e), OutputMode::ErrorStream);
    }
  };
  fold(std::move(conn->pending));
  const std::string u = orv_maintain::model::uuid_text(*uuid);
  for (;;) {
    // Tested before the table, since a device seen before the loss can no longer be reached.
    if (bus.lost()) return std::unexpected(fail(kGeneral, bus.cause()));
    auto it = table.find(*uuid);
    // Being listed is not enough: a row can exist before its CAN id, baud rate and protocol are
    // known, and the jump is sent only once all three are. This comes before the deadline test, so
    // a device completed during the last pause is still accepted.
    if (it != table.end() && it->second.can_id && it->second.can_baudrate && it->second.protocol) break;
    if (Clock::now() >= deadline)
      return std::unexpected(
          fail(kNotFound, tr("cli.device_not_found", {{"uuid", u}, {"secs", std::to_string(args.wait)}})));
    pause(env.timing.poll);
    fold(conn->worker.drain_events());
  }
  // Sent only now, directly before the wait for its outcome. A fold() between the two calls could
  // swallow the log line that confirm_command looks for.
  conn->worker.send(Action::Jump{*uuid});
  return confirm_command(env, args, conn->worker, *uuid, "msg.jump_ok", "msg.jump_fail", kGeneral);
}

}  // namespace orv_maintain_cli::one_shot
