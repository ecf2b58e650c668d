// The settings commands get, set and save.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ostream>

#include "json.hpp"
#include "one_shot.hpp"
#include "orv_common/i18n.hpp"

namespace orv_maintain_cli::one_shot {

namespace {

// Position is the setting index carried by Action::WriteSetting, so this order has to match
// setting_of and write_list. The names end up in the timeout text and in the success output.
constexpr std::array<const char*, 3> kNames = {"can_id", "can_baudrate", "control_protocol"};

// Reads back the setting that a write with the same index changes. Every index other than 0 and 1
// yields the protocol, so callers pass only the 0 to 2 that write_list produces.
std::optional<std::uint32_t> setting_of(const DeviceUi& row, std::uint8_t index) {
  switch (index) {
    case 0: return row.can_id;
    case 1: return row.can_baudrate;
    default: return row.protocol;
  }
}

// Tests that the values are present, not what they are: a protocol of 0 counts as reported.
bool ready(const DeviceTable& table, std::uint32_t uuid) {
  auto it = table.find(uuid);
  return it != table.end() && it->second.can_id && it->second.can_baudrate && it->second.protocol;
}

// The write list, in index order, or the first value that is out of range. Checked before the
// worker starts, so a bad value never reaches the bus.
Result<std::vector<std::pair<std::uint8_t, std::uint32_t>>> write_list(const SettingsCommand::Set& set) {
  // With no flag at all the list would be empty, and the write loop in settings would report
  // success without sending anything.
  if (!set.can_id && !set.baudrate && !set.protocol) return std::unexpected(Error(tr("cli.settings_need_flag")));
  if (set.can_id && (*set.can_id < 1 || *set.can_id > 127)) return std::unexpected(Error(tr("cli.invalid_can_id")));
  if (set.baudrate) {
    // Only an exact match passes: 200 is refused although it lies between 125 and 250.
    constexpr std::array<std::uint32_t, 6> kRates = {100, 125, 250, 500, 800, 1000};
    if (std::find(kRates.begin(), kRates.end(), *set.baudrate) == kRates.end())
      return std::unexpected(Error(tr("cli.invalid_baudrate")));
  }
  if (set.protocol && *set.protocol >= 2) return std::unexpected(Error(tr("cli.invalid_protocol")));
  // Absent flags leave no entry. A can_id of 5 and a protocol of 1 without a baudrate give {0, 5},
  // {2, 1}.
  std::vector<std::pair<std::uint8_t, std::uint32_t>> writes;
  if (set.can_id) writes.emplace_back(0, *set.can_id);
  if (set.baudrate) writes.emplace_back(1, *set.baudrate);
  if (set.protocol) writes.emplace_back(2, *set.protocol);
  return writes;
}

}  // namespace

Result<void> settings(const Env& env, const GlobalArgs& args, const SettingsCommand& command) {
  std::vector<std::pair<std::uint8_t, std::uint32_t>> writes;
  std::string_view uuid_arg;
  if (auto* set = std::get_if<SettingsCommand::Set>(&command.kind)) {
    auto list = write_list(*set);
    if (!list) return std::unexpected(list.error());
    writes = std::move(*list);
    uuid_arg = set->uuid;
  } else if (auto* get = std::get_if<SettingsCommand::Get>(&command.kind)) {
    uuid_arg = get->uuid;
  } else {
    // Only Save is expected here; std::get throws if the variant holds anything else.
    uuid_arg = std::get<SettingsCommand::Save>(command.kind).uuid;
  }
  auto uuid = parse_uuid(uuid_arg);
  if (!uuid) return std::unexpected(uuid.error());
  const std::string u = orv_maintain::model::uuid_text(*uuid);

  auto conn = connect(env, args);
  if (!conn) return std::unexpected(conn.error());
  DeviceTable table;
  BusWatch bus;
  const auto deadline = wait_deadline(args.wait, 2);
  // The bus watch has to look at each event first, because apply_event then takes it by move.
  auto fold = [&](std::vector<Event> events) {
    for (auto& e : events) {
      bus.see(e);
      apply_event(env, table, std::move(e), OutputMode::ErrorStream);
    }
  };
  // Events gathered while connecting count too, so a device already reported in full there needs
  // no wait.
  fold(std::move(conn->pending));
  while (!ready(table, *uuid)) {
    // Checked before the deadline, so a lost bus is reported with its cause and not as a device
    // that was not found.
    if (bus.lost()) return std::unexpected(fail(kSettingsFailed, bus.cause()));
    if (Clock::now() >= deadline)
      return std::unexpected(
          fail(kNotFound, tr("cli.device_not_found", {{"uuid", u}, {"secs", std::to_string(args.wait)}})));
    pause(env.timing.poll);
    fold(conn->worker.drain_events());
  }
  // The loop ends as soon as the row is complete, and the same batch may also have carried the
  // loss.
  if (bus.lost()) return std::unexpected(fail(kSettingsFailed, bus.cause()));
  // ready has found this row with all three values set, which the dereferences below rely on.
  // Nothing is folded into the table after this, so the reference stays valid.
  const DeviceUi& row = table.at(*uuid);

  if (std::holds_alternative<SettingsCommand::Get>(command.kind)) {
    if (args.json) {
      println(*env.out, json::compact(json::SettingsOutput{*uuid, row.can_id, row.can_baudrate, row.protocol}.to_json()));
    } else {
      println(*env.out, tr("cli.settings_get_line", {{"uuid", u},
                                                     {"can_id", std::to_string(*row.can_id)},
                                                     {"baudrate", std::to_string(*row.can_baudrate)},
                                                     {"protocol", std::to_string(*row.protocol)}}));
    }
    return {};
  }

  if (std::holds_alternative<SettingsCommand::Save>(command.kind)) {
    conn->worker.send(Action::SaveSettings{*uuid});
    return confirm_command(env, args, conn->worker, *uuid, "msg.settings_saved_ok", "msg.settings_saved_fail",
                           kSettingsFailed);
  }

  // Each write is confirmed by a device snapshot published after it that holds the new value.
  DeviceTable confirmed;
  std::vector<std::string> names;
  // One write at a time: the next is sent only when the previous value has been seen in a
  // snapshot. A failure returns at once, without undoing the writes before it or printing their
  // names.
  for (const auto& [index, value] : writes) {
    conn->worker.send(Action::WriteSetting{*uuid, index, value});
    // Each write gets the full outcome time, counted from its own send.
    const auto write_deadline = Clock::now() + env.timing.outcome;
    auto write_fail = [&, index = index] {
      return std::unexpected(fail(kSettingsFailed, tr("cli.setting_write_timeout", {{"name", kNames[index]}, {"uuid", u}})));
    };
    for (;;) {
      bool removed = false;
      for (auto& event : conn->worker.drain_events()) {
        bus.see(event);
        if (bus.lost()) break;
        std::visit(
            [&](auto&& e) {
              using E = std::decay_t<decltype(e)>;
              if constexpr (std::is_same_v<E, Event::DeviceAdded> || std::is_same_v<E, Event::DeviceUpdated> ||
                            std::is_same_v<E, Event::DeviceProgress>) {
                upsert(confirmed, std::move(e.device));
              } else if constexpr (std::is_same_v<E, Event::DeviceRemoved>) {
                // Only the removal of the device being written ends the wait; other devices may
                // come and go.
                if (e.uuid == *uuid) {
                  confirmed.erase(e.uuid);
                  removed = true;
                }
              }
            },
            event.kind);
        if (removed) break;
      }
      if (bus.lost()) return std::unexpected(fail(kSettingsFailed, bus.cause()));
      if (removed) return write_fail();
      auto it = confirmed.find(*uuid);
      // Tested before the deadline, so a confirmation that arrives with the last poll still
      // counts. A setting not yet reported is an empty optional, which equals no value.
      if (it != confirmed.end() && setting_of(it->second, index) == value) break;
      if (Clock::now() >= write_deadline) return write_fail();
      pause(env.timing.poll);
    }
    names.emplace_back(kNames[index]);
  }
  if (args.json) {
    println(*env.out, json::compact(json::ResultOutput{*uuid, true, names, std::nullopt}.to_json()));
  } else {
    std::string joined;
    // The comma goes before every name but the first: can_id and control_protocol give
    // "can_id,control_protocol".
    for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
    println(*env.out, tr("cli.settings_written_ok", {{"uuid", u}, {"names", joined}}));
  }
  return {};
}

}  // namespace orv_maintain_cli::one_shot
