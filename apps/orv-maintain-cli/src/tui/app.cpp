/*
 * Holds the state behind the terminal interface and changes it from two sides. drain_worker folds
 * worker events into the device list, the log and the connection flag, while handle_key passes
 * each key to the quit question, the editor, the interface popup or the main list. Requests leave
 * as actions through the callbacks in services_, and their effect on a device shows only when a
 * later event brings it back. pending_updates links the sides: a key adds a device, an event takes
 * it out, and quitting looks at what is left.
 */
#include "app.hpp"

#include <algorithm>

#include "cli.hpp"
#include "orv_common/i18n.hpp"

namespace orv_maintain_cli::tui {

namespace {

using orv_maintain::model::DeviceStatus;
using orv_maintain::model::uuid_text;

// The editor's choices, the check of a value and the baudrate cycle all read this list. Its order
// is the order in which the user steps through the rates.
constexpr std::uint32_t kRates[] = {100, 125, 250, 500, 800, 1000};

// Both rely on the fields being numbered 0 to 2. Going back adds 2 instead of subtracting 1, so
// the remainder is never negative: field 0 goes to 2.
EditField next_field(EditField f) { return static_cast<EditField>((static_cast<int>(f) + 1) % 3); }
EditField previous_field(EditField f) { return static_cast<EditField>((static_cast<int>(f) + 2) % 3); }

bool accepted(EditField field, std::uint32_t v) {
  switch (field) {
    case EditField::CanId: return v >= 1 && v <= 127;
    case EditField::Baudrate: return std::find(std::begin(kRates), std::end(kRates), v) != std::end(kRates);
    case EditField::Protocol: return v <= 1;
  }
  return false;
}

// Empty while the device has not reported the value; start_editing then opens with no text or on
// the first option.
std::optional<std::uint32_t> value_of(const DeviceUi& row, EditField field) {
  switch (field) {
    case EditField::CanId: return row.can_id;
    case EditField::Baudrate: return row.can_baudrate;
    case EditField::Protocol: return row.protocol;
  }
  return std::nullopt;
}

// Goes by the status the device row shows. An update that was asked for but has not started is not
// busy; pending_updates covers that one.
bool busy(const DeviceUi& row) {
  return row.status.is<DeviceStatus::Updating>() || row.status.is<DeviceStatus::Verifying>() ||
         row.status.is<DeviceStatus::Upgrading>();
}

std::string trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kBlank);
  // Without this return, substr would be called with npos and throw on blank text.
  if (b == std::string_view::npos) return {};
  // For "  42 " the first kept position is 2 and the last is 3, so 3 - 2 + 1 = 2 characters are
  // taken.
  return std::string(s.substr(b, s.find_last_not_of(kBlank) - b + 1));
}

}  // namespace

// An empty list marks a field whose value is typed; the others are picked from the list by index.
std::vector<std::uint32_t> options(EditField field) {
  switch (field) {
    case EditField::CanId: return {};
    case EditField::Baudrate: return {std::begin(kRates), std::end(kRates)};
    case EditField::Protocol: return {0, 1};
  }
  return {};
}

TuiApp::TuiApp(Services services) : services_(std::move(services)) {}

void TuiApp::send(Action a) const {
  if (services_.send) services_.send(std::move(a));
}

void TuiApp::log(std::string line) {
  // Recorded before the line is moved into log_lines, and so kept there even after the trim below
  // drops it from view.
  if (services_.record) services_.record(line);
  // Scrolled back: the view stays on the lines the user reads.
  if (log_scroll > 0) ++log_scroll;
  log_lines.push_back(std::move(line));
  if (log_lines.size() > kMaxLogLines)
    log_lines.erase(log_lines.begin(), log_lines.begin() + static_cast<std::ptrdiff_t>(log_lines.size() - kMaxLogLines));
}

void TuiApp::drain_worker() {
  if (!services_.drain) return;
  for (auto& e : services_.drain()) apply_event(std::move(e));
  // Looked at after the whole batch, so the last result is in the log before the program ends.
  if (quit_when_done && cut_off().empty()) quit = true;
}

// The cursor is stored as a UUID and turned into a position on demand, so sorting or removing
// other rows does not move it to another device.
std::optional<std::size_t> TuiApp::selected_index() const {
  if (!selected) return std::nullopt;
  for (std::size_t i = 0; i < devices.size(); ++i)
    if (devices[i].uuid == *selected) return i;
  return std::nullopt;
}

// Asked for but not yet started. Completed and Failed are left out because a row can show them
// before UpdateFinished takes it from pending_updates.
bool TuiApp::queued(const DeviceUi& row) const {
  return pending_updates.contains(row.uuid) && !busy(row) && !row.status.is<DeviceStatus::Completed>() &&
         !row.status.is<DeviceStatus::Failed>();
}

void TuiApp::follow_selection() {
  // Until the user takes over the cursor it sits on the first row, which is the lowest UUID as the
  // list is sorted.
  if (selection_auto) selected = devices.empty() ? std::nullopt : std::optional(devices.front().uuid);
}

void TuiApp::apply_event(Event event) {
  std::visit(
      [&](auto&& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Event::Connected>) {
          // The interface is this session's while it is connected (a connect that overtook a
          // disconnect takes it again).
          if (services_.hold_interface) {
            // When the interface cannot be held, the return comes before connected is set, so the
            // session never counts as connected while the worker is told to disconnect.
            if (auto held = services_.hold_interface(e.interface); !held) {
              log(held.error().to_string());
              send(Action::Disconnect{});
              return;
            }
          }
          connected = true;
          log(tr("msg.connected", {{"iface", e.interface}}));
        } else if constexpr (std::is_same_v<E, Event::Disconnected>) {
          connected = false;
          // The worker reports the upgrades it cut; one it could not is named here.
          for (auto uuid : pending_updates)
            log(tr("msg.update_fail", {{"uuid", uuid_text(uuid)}, {"err", tr("maint.err.update_disconnected")}}));
          // A lost bus lets the interface go as a user's disconnect does.
          if (services_.release_interface) services_.release_interface();
          // Has to follow the loop that names these updates. With both lists empty cut_off returns
          // nothing, so a quit that was waiting goes through at the end of this drain.
          pending_updates.clear();
          devices.clear();
          selected.reset();
          selection_auto = true;
          log(tr("msg.disconnected"));
        } else if constexpr (std::is_same_v<E, Event::Error> || std::is_same_v<E, Event::Notice> ||
                             std::is_same_v<E, Event::Log>) {
          log(std::move(e.text));
        } else if constexpr (std::is_same_v<E, Event::DeviceAdded> || std::is_same_v<E, Event::DeviceUpdated> ||
                             std::is_same_v<E, Event::DeviceProgress>) {
          auto it = std::find_if(devices.begin(), devices.end(), [&](const DeviceUi& r) { return r.uuid == e.device.uuid; });
          if (it != devices.end()) it->update_from(e.device);
          else devices.push_back(DeviceUi::from_snapshot(e.device));
          // follow_selection takes the front row, so the list must be in order before it runs.
          std::stable_sort(devices.begin(), devices.end(), [](const DeviceUi& a, const DeviceUi& b) { return a.uuid < b.uuid; });
          follow_selection();
        } else if constexpr (std::is_same_v<E, Event::DeviceRemoved>) {
          // Dropped here as well as on UpdateFinished, or a vanished device could hold up a
          // waiting quit.
          pending_updates.erase(e.uuid);
          std::erase_if(devices, [&](const DeviceUi& r) { return r.uuid == e.uuid; });
          // The cursor never moves onto a device nobody picked.
          if (selected == e.uuid) selected.reset();
          // An automatic cursor goes to the new first row. One the user has taken over stays empty
          // until Up or Down picks a row.
          follow_selection();
          const auto u = uuid_text(e.uuid);
          log(e.reason == "offline" ? tr("msg.device_offline", {{"uuid", u}}) : tr("msg.device_removed", {{"uuid", u}}));
        } else if constexpr (std::is_same_v<E, Event::UpdateFinished>) {
          // Taken out on success and failure alike, so the device can be asked to update again.
          pending_updates.erase(e.uuid);
          const auto u = uuid_text(e.uuid);
          log(e.ok ? tr("msg.update_ok", {{"uuid", u}}) : tr("msg.update_fail", {{"uuid", u}, {"err", e.error.value_or("")}}));
        } else if constexpr (std::is_same_v<E, Event::RefreshDone>) {
          log(tr("msg.refresh_done", {{"online", std::to_string(e.online)}, {"removed", std::to_string(e.removed)}}));
        }
      },
      event.kind);
}

void TuiApp::handle_key(const Key& key) {
  // The order of these tests sets the priority. Ctrl+C works in every mode, an open quit question
  // takes all other keys, and paging the log works even while the editor or the popup is open.
  if (key.code == Key::Code::Char && key.ctrl && (key.ch == 'c' || key.ch == 'C')) return ask_quit();
  if (quit_question) return quit_key(key);
  if (key.code == Key::Code::PageUp || key.code == Key::Code::PageDown) {
    constexpr std::size_t kPage = 4;
    // Stops at the oldest line: with 10 lines and a scroll of 8, min(12, 9) gives 9. Going down, a
    // scroll of 4 or less becomes 0, since the unsigned subtraction would otherwise wrap.
    if (key.code == Key::Code::PageUp) log_scroll = std::min(log_scroll + kPage, log_lines.empty() ? 0 : log_lines.size() - 1);
    else log_scroll = log_scroll > kPage ? log_scroll - kPage : 0;
    return;
  }
  if (edit) return editor_key(key);
  if (iface_popup) return popup_key(key);
  main_key(key);
}

// The pointer leads into devices and is good only until the list next changes.
const DeviceUi* TuiApp::row_of(std::uint32_t uuid) const {
  auto it = std::find_if(devices.begin(), devices.end(), [&](const DeviceUi& r) { return r.uuid == uuid; });
  return it == devices.end() ? nullptr : &*it;
}

const DeviceUi* TuiApp::selected_row() const {
  const auto i = selected_index();
  return i ? &devices[*i] : nullptr;
}

// A write cut short leaves the device in its bootloader with part of an image: the user chooses.
void TuiApp::ask_quit() {
  // Leaves at once when no upgrade is running or waiting; otherwise only the question is raised
  // and quit_key acts on the answer.
  if (cut_off().empty()) {
    quit = true;
    return;
  }
  quit_question = true;
}

void TuiApp::quit_key(const Key& key) {
  if (key.code == Key::Code::Esc) {
    quit_question = false;
    return;
  }
  // Any other key leaves the question open.
  if (key.code != Key::Code::Char || key.ctrl) return;
  if (key.ch == 'a' || key.ch == 'A') {
    quit = true;
  } else if (key.ch == 'w' || key.ch == 'W') {
    quit_question = false;
    // Only sets the wish: drain_worker sets quit once cut_off is empty, and Esc in the main list
    // withdraws it.
    quit_when_done = true;
    log(tr("cli.tui.quit_waiting"));
  }
}

void TuiApp::main_key(const Key& key) {
  using C = Key::Code;
  // From the user's first key among the rows on, the row under the cursor is theirs.
  if (!devices.empty()) selection_auto = false;
  const auto at = selected_index();
  switch (key.code) {
    case C::Up:
      // Wraps round: from row 0 of 3, or with no row selected, it goes to row 2. Down does the
      // reverse and goes to row 0.
      if (!devices.empty()) selected = devices[!at || *at == 0 ? devices.size() - 1 : *at - 1].uuid;
      return;
    case C::Down:
      if (!devices.empty()) selected = devices[!at || *at + 1 >= devices.size() ? 0 : *at + 1].uuid;
      return;
    case C::Esc:
      quit_when_done = false;  // waiting to quit no more
      return;
    case C::Enter: open_editor(); return;
    case C::Char: break;
    default: return;
  }
  // Case matters here: u updates the selected device and U all of them, l switches the language
  // and L flashes the LED.
  switch (key.ch) {
    case 'i': open_iface_popup(); break;
    case 'c': toggle_connect(); break;
    case 'b': cycle_baudrate(); break;
    case 'l': toggle_locale(); break;
    case 'u': update_selected(); break;
    case 'U': update_all(); break;
    case 's': save_selected(); break;
    case 'j': jump_selected(); break;
    case 'L': flash_led_selected(); break;
    case 'r': send(Action::RescanFirmware{}); break;
    case 'n': fetch_remote_firmware(); break;
    case 'q':
    case 'Q': ask_quit(); break;
    default: break;
  }
}

void TuiApp::toggle_connect() {
  if (connected) {
    // connected is left alone here; it changes when the worker's Disconnected event arrives.
    send(Action::Disconnect{});
    if (services_.release_interface) services_.release_interface();
    return;
  }
  if (!interface) return log(tr("msg.not_connected"));
  if (services_.hold_interface) {
    // The interface is held before the worker is asked to connect, so a refusal sends nothing.
    if (auto held = services_.hold_interface(*interface); !held) return log(held.error().to_string());
  }
  send(Action::Connect{*interface, baudrate});
}

void TuiApp::cycle_baudrate() {
  // The cycle runs from no rate through 100, 125 and so on to 1000, then back to no rate. The
  // choice is used by the next connect.
  if (!baudrate) {
    baudrate = kRates[0];
    return;
  }
  auto it = std::find(std::begin(kRates), std::end(kRates), *baudrate);
  if (it == std::end(kRates) || it + 1 == std::end(kRates)) baudrate.reset();
  else baudrate = *(it + 1);
}

void TuiApp::toggle_locale() {
  locale = locale == "zh-CN" ? "en" : "zh-CN";
  if (services_.set_language) services_.set_language(locale);
  if (services_.save_locale) services_.save_locale(locale);
}

void TuiApp::update_selected() {
  const DeviceUi* row = selected_row();
  if (!row) return;
  if (!connected) return log(tr("msg.not_connected"));
  if (!row->available_firmware) return log(tr("cli.no_firmware", {{"uuid", uuid_text(row->uuid)}}));
  if (busy(*row) || pending_updates.contains(row->uuid)) return log(tr("cli.device_busy", {{"uuid", uuid_text(row->uuid)}}));
  // Marked at once, without waiting for the worker, so a second key press before the first status
  // event finds the device busy.
  pending_updates.insert(row->uuid);
  send(Action::Update{row->uuid});
}

void TuiApp::update_all() {
  if (!connected) return log(tr("msg.not_connected"));
  std::vector<std::uint32_t> uuids;
  bool any = false;
  for (const auto& r : devices) {
    if (!r.available_firmware) continue;
    // Kept apart from the list: when every device with a package is already updating, nothing is
    // sent and the "none updatable" line is not logged.
    any = true;
    // Already updating or waiting for a slot: a second attempt would only fail against the first.
    if (!busy(r) && !pending_updates.contains(r.uuid)) uuids.push_back(r.uuid);
  }
  if (!any) return log(tr("cli.no_updatable"));
  for (auto u : uuids) {
    pending_updates.insert(u);
    send(Action::Update{u});
  }
}

std::vector<std::uint32_t> TuiApp::cut_off() const {
  // A set, since a device is often both pending and busy; each UUID comes out once, in ascending
  // order.
  std::set<std::uint32_t> out = pending_updates;
  for (const auto& r : devices)
    if (busy(r)) out.insert(r.uuid);
  return {out.begin(), out.end()};
}

void TuiApp::save_selected() {
  const DeviceUi* row = selected_row();
  if (!row) return;
  if (!connected) return log(tr("msg.not_connected"));
  send(Action::SaveSettings{row->uuid});
}

void TuiApp::jump_selected() {
  const DeviceUi* row = selected_row();
  if (!row) return;
  if (!connected) return log(tr("msg.not_connected"));
  send(Action::Jump{row->uuid});
}

void TuiApp::flash_led_selected() {
  const DeviceUi* row = selected_row();
  if (!row) return;
  if (!connected) return log(tr("msg.not_connected"));
  send(Action::FlashLed{row->uuid});
}

void TuiApp::fetch_remote_firmware() {
  // Being offline only adds a hint to the log; the request is sent either way.
  if (!connected) log(tr("firmware.fetch_remote_tui_hint"));
  send(Action::FetchRemote{});
}

void TuiApp::open_iface_popup() {
  IfacePopup popup;
  if (services_.list_interfaces) popup.items = services_.list_interfaces();
  std::sort(popup.items.begin(), popup.items.end());
  if (interface) {
    // Puts the cursor on the interface already chosen, if it is still listed after sorting.
    auto it = std::find(popup.items.begin(), popup.items.end(), *interface);
    if (it != popup.items.end()) popup.selected = static_cast<std::size_t>(it - popup.items.begin());
  }
  iface_popup = std::move(popup);
}

void TuiApp::popup_key(const Key& key) {
  auto& p = *iface_popup;
  using C = Key::Code;
  switch (key.code) {
    case C::Up:
      if (p.selected > 0) --p.selected;
      break;
    case C::Down:
      if (p.selected + 1 < p.items.size()) ++p.selected;
      break;
    case C::Enter:
      // Only stores the choice; toggle_connect uses it later. With no items, Enter just closes the
      // popup.
      if (!p.items.empty()) interface = p.items[std::min(p.selected, p.items.size() - 1)];
      iface_popup.reset();
      break;
    case C::Esc: iface_popup.reset(); break;
    case C::Char:
      // Builds a new popup in place of this one, so the list is read again and the cursor goes
      // back to the chosen interface.
      if (key.ch == 'r' || key.ch == 'R') open_iface_popup();
      break;
    default: break;
  }
}

void TuiApp::open_editor() {
  const DeviceUi* row = selected_row();
  if (!row) return;
  if (!connected) return log(tr("msg.not_connected"));
  if (busy(*row) || queued(*row)) return log(tr("cli.device_busy", {{"uuid", uuid_text(row->uuid)}}));
  // The editor keeps the UUID, so its writes go to this device even if the list changes below it.
  // It opens with nothing typed or picked.
  edit = EditState{std::nullopt, std::nullopt, std::nullopt, row->uuid, EditField::CanId};
}

void TuiApp::start_editing() {
  auto& e = *edit;
  const DeviceUi* row = row_of(e.uuid);
  const auto current = row ? value_of(*row, e.field) : std::nullopt;
  e.error.reset();
  if (e.field == EditField::CanId) {
    e.input = current ? std::to_string(*current) : std::string();
    return;
  }
  const auto opts = options(e.field);
  // A current value that is missing or not in the list starts on the first option. A baudrate of
  // 500 starts at index 3.
  std::size_t index = 0;
  if (current) {
    auto it = std::find(opts.begin(), opts.end(), *current);
    if (it != opts.end()) index = static_cast<std::size_t>(it - opts.begin());
  }
  e.option_index = index;
}

void TuiApp::commit_input() {
  auto& e = *edit;
  // Taking the text out ends typing mode whether or not the value is accepted. After an error the
  // field stays the same, and the next Enter starts again from the device's value.
  const std::string text = trim(*std::exchange(e.input, std::nullopt));
  const auto parsed = parse_decimal(text, 0xFFFF'FFFFull);
  if (!parsed || !accepted(e.field, static_cast<std::uint32_t>(*parsed))) {
    e.error = tr("cli.invalid_value");
    return;
  }
  e.error.reset();
  // The field's number is sent as the setting index, so the numbering of EditField must follow the
  // indexes the write action uses.
  send(Action::WriteSetting{e.uuid, static_cast<std::uint8_t>(e.field), static_cast<std::uint32_t>(*parsed)});
  e.field = next_field(e.field);
}

void TuiApp::commit_option() {
  auto& e = *edit;
  const auto index = *std::exchange(e.option_index, std::nullopt);
  const auto opts = options(e.field);
  // The index has already been cleared, so this return leaves the editor on the same field with
  // nothing picked.
  if (index >= opts.size()) return;
  e.error.reset();
  send(Action::WriteSetting{e.uuid, static_cast<std::uint8_t>(e.field), opts[index]});
  e.field = next_field(e.field);
}

void TuiApp::editor_key(const Key& key) {
  auto& e = *edit;
  using C = Key::Code;
  // With neither mode on, the editor is just moving between fields, and Enter starts typing or
  // picking. start_editing turns on only one of the two.
  const bool typing = e.input.has_value();
  const bool picking = e.option_index.has_value();
  switch (key.code) {
    case C::Up:
    case C::Down:
      // Moving to another field drops an unfinished entry without writing it.
      e.input.reset();
      e.option_index.reset();
      e.error.reset();
      e.field = key.code == C::Up ? previous_field(e.field) : next_field(e.field);
      break;
    case C::Enter:
      if (typing) commit_input();
      else if (picking) commit_option();
      else start_editing();
      break;
    case C::Left:
      if (picking && *e.option_index > 0) --*e.option_index;
      break;
    case C::Right:
      // Stops at the last option, unlike the device list, which wraps.
      if (picking && *e.option_index + 1 < options(e.field).size()) ++*e.option_index;
      break;
    case C::Backspace:
      if (typing && !e.input->empty()) e.input->pop_back();
      break;
    case C::Esc:
      e.error.reset();
      // Esc works in two steps: the first drops the entry, the next closes the editor.
      if (typing || picking) {
        e.input.reset();
        e.option_index.reset();
      } else {
        // Destroys what e refers to, so nothing after this may use e.
        edit.reset();
      }
      break;
    case C::Char:
      if (typing && key.ch >= '0' && key.ch <= '9') e.input->push_back(static_cast<char>(key.ch));
      break;
    default: break;
  }
}

}  // namespace orv_maintain_cli::tui
