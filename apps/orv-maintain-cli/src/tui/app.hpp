#pragma once
// The terminal UI's state and everything that changes it: worker events, keys, the interface
// chooser and the settings editor. No terminal here: only event_loop (in tui.cpp) touches one.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "canvas.hpp"
#include "orv_common/error.hpp"
#include "orv_maintain/model.hpp"
#include "orv_maintain/model/actions.hpp"

namespace orv_maintain_cli::tui {

class Terminal;
using orv_maintain::model::Action;
using orv_maintain::model::DeviceUi;
using orv_maintain::model::Event;

/// The whole session's log stays on screen (scrollable); the file keeps it past the session.
inline constexpr std::size_t kMaxLogLines = 20000;

/// One key press. Characters arrive as `ch` with `code` Char; `ctrl` is set for control chords.
struct Key {
  enum class Code { Char, Up, Down, Left, Right, Enter, Esc, Backspace, PageUp, PageDown, Other };
  Code code = Code::Other;
  char32_t ch = 0;
  bool ctrl = false;

  static Key chr(char32_t c) { return {Code::Char, c, false}; }
  static Key ctrl_chr(char32_t c) { return {Code::Char, c, true}; }
  static Key of(Code c) { return {c, 0, false}; }
};

enum class EditField : std::uint8_t { CanId = 0, Baudrate = 1, Protocol = 2 };
/// The choices of a field; empty for the typed CAN ID.
std::vector<std::uint32_t> options(EditField field);

struct EditState {
  std::optional<std::size_t> option_index;  ///< set while picking one of the field's options
  std::optional<std::string> input;         ///< set while typing digits
  std::optional<std::string> error;
  std::uint32_t uuid = 0;
  EditField field = EditField::CanId;
};

struct IfacePopup {
  std::vector<std::string> items;  ///< sorted byte-wise
  std::size_t selected = 0;
};

/// What the UI reaches outside itself; tests hand in recorders.
struct Services {
  std::function<void(Action)> send;
  std::function<std::vector<Event>()> drain;
  std::function<std::vector<std::string>()> list_interfaces;  ///< already sorted; empty on failure
  std::function<void(const std::string& locale)> save_locale;  ///< "en" or "zh-CN"
  std::function<void(const std::string& locale)> set_language;
  /// Takes the interface for this session before connecting (another session has it: the error).
  std::function<orv_common::Result<void>(const std::string& interface)> hold_interface;
  std::function<void()> release_interface;
  /// Keeps one log line in the session's log file.
  std::function<void(const std::string& line)> record;
};

class TuiApp {
 public:
  explicit TuiApp(Services services);

  std::optional<EditState> edit;
  std::vector<DeviceUi> devices;  ///< sorted by UUID
  std::vector<std::string> log_lines;
  std::string locale = "zh-CN";
  std::optional<std::string> interface;
  std::optional<IfacePopup> iface_popup;
  std::optional<std::uint32_t> baudrate;
  /// The device the cursor stands on, by UUID: it follows the device, and goes with it.
  std::optional<std::uint32_t> selected;
  /// Until the user's first key the cursor stands on the top row, whichever device that is; after
  /// it, only the user moves it.
  bool selection_auto = true;
  /// Lines scrolled back from the newest one; 0 follows the log.
  std::size_t log_scroll = 0;
  bool connected = false;
  bool quit = false;
  /// Quit was asked while updates run: the question (wait or abort) is open.
  bool quit_question = false;
  /// The user chose to wait: the UI quits once no update runs.
  bool quit_when_done = false;
  /// Updates asked for and not yet reported finished (running or waiting for a slot).
  std::set<std::uint32_t> pending_updates;

  /// The updates that quitting now would cut off, by UUID.
  std::vector<std::uint32_t> cut_off() const;

  /// Worker events, one key, one frame, until `quit` is set after a frame or the terminal fails.
  orv_common::Result<void> event_loop(Terminal& terminal);

  /// Appends a line, keeping the newest kMaxLogLines.
  void log(std::string line);
  void apply_event(Event event);
  /// Takes every queued worker event and applies it.
  void drain_worker();
  void handle_key(const Key& key);

  void toggle_connect();
  void cycle_baudrate();
  void toggle_locale();
  void update_selected();
  void update_all();
  void save_selected();
  void jump_selected();
  void flash_led_selected();
  void fetch_remote_firmware();
  void open_iface_popup();
  void open_editor();

  /// Draws the whole frame.
  void draw(Canvas& canvas);
  /// The selected device's row index, when one is selected and listed.
  std::optional<std::size_t> selected_index() const;
  /// Asked for and not running yet: waiting for one of the worker's write slots.
  bool queued(const DeviceUi& row) const;
  static Rect centered_rect(int percent_x, int percent_y, const Rect& area);

  Services& services() { return services_; }

 private:
  void main_key(const Key& key);
  void quit_key(const Key& key);
  void ask_quit();
  /// After the rows changed: the top row is taken while the cursor is still the UI's own.
  void follow_selection();
  void popup_key(const Key& key);
  void editor_key(const Key& key);
  void start_editing();
  void commit_input();
  void commit_option();
  const DeviceUi* row_of(std::uint32_t uuid) const;
  const DeviceUi* selected_row() const;
  void send(Action a) const;

  Services services_;
};

}  // namespace orv_maintain_cli::tui
