// Key sequences and worker events against the terminal UI's state; no terminal involved.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_common/i18n.hpp"
#include "tui/app.hpp"
#include "tui/canvas.hpp"

namespace tui = orv_maintain_cli::tui;
using orv_maintain::model::Action;
using orv_maintain::model::DeviceSnapshot;
using orv_maintain::model::DeviceStatus;
using orv_maintain::model::DeviceUi;
using orv_maintain::model::Event;
using tui::EditField;
using tui::Key;
using C = Key::Code;

namespace {

// The smallest device the tests need. CAN ID, bit rate, protocol, progress and firmware are left
// unset, and a test fills in just what it is about.
DeviceSnapshot snapshot(std::uint32_t uuid) {
  DeviceSnapshot s;
  s.uuid = uuid;
  s.node_id = 3;
  s.product_id = 0x0102;
  s.version = 0x0103;
  return s;
}

// Works on its own copy and gives the firmware the same product number as snapshot(), which makes
// the row one that can be updated.
DeviceSnapshot with_firmware(DeviceSnapshot s) {
  s.available_firmware = orv_maintain::firmware::FirmwareInfo{.version = "2.0", .size = 4096, .product = 0x0102};
  return s;
}

// What the app asked of its services, in order. Tests clear the parts they want to count afresh.
struct Recorder {
  std::vector<Action> sent;
  std::vector<std::string> interfaces;
  std::vector<std::string> saved_locales;
  int listings = 0;
};

// Runs a real TuiApp whose services are lambdas over this fixture: keys and events go in, and
// tests read the app's public state and the recorded requests. The lambdas hold a pointer to the
// fixture, so rec and queued are declared before app and outlive it.
class TuiState : public ::testing::Test {
 protected:
  // Some tests call this again in mid-body to start over, so it has to reset the records and the
  // queue as well as build a new app.
  void SetUp() override {
    i18n::set_locale("en");
    rec = {};
    queued.clear();
    tui::Services s;
    s.send = [this](Action a) { rec.sent.push_back(std::move(a)); };
    // Hands over the waiting events and leaves the queue empty, so that each one is delivered
    // once.
    s.drain = [this] { return std::exchange(queued, {}); };
    s.list_interfaces = [this] {
      ++rec.listings;
      return rec.interfaces;
    };
    s.save_locale = [this](const std::string& l) { rec.saved_locales.push_back(l); };
    // Goes to the real translations, so the language test can check translated text. TearDown()
    // returns to English, because other tests compare English log lines.
    s.set_language = [](const std::string& l) { i18n::set_locale(l); };
    app = std::make_unique<tui::TuiApp>(std::move(s));
  }
  void TearDown() override { i18n::set_locale("en"); }

  void keys(std::initializer_list<Key> ks) {
    for (const auto& k : ks) app->handle_key(k);
  }
  // Sends one key per byte, so the text has to be plain ASCII.
  void type(std::string_view text) {
    for (char c : text) app->handle_key(Key::chr(static_cast<char32_t>(c)));
  }
  void event(Event e) { app->apply_event(std::move(e)); }
  // Drops whatever the setup itself sent, so that tests count requests from here on. Log lines are
  // kept. No key is pressed, which leaves the cursor on the top row.
  void connect_with(std::initializer_list<DeviceSnapshot> devices) {
    event(Event::Connected{"can0"});
    for (const auto& d : devices) event(Event::DeviceAdded{d});
    rec.sent.clear();
  }
  std::vector<std::uint32_t> row_uuids() const {
    std::vector<std::uint32_t> u;
    for (const auto& d : app->devices) u.push_back(d.uuid);
    return u;
  }
  // Needs at least one log line; tests that expect silence check that log_lines is empty instead.
  const std::string& last_log() const { return app->log_lines.back(); }

  Recorder rec;
  std::vector<Event> queued;
  std::unique_ptr<tui::TuiApp> app;
};

const Key kUp = Key::of(C::Up), kDown = Key::of(C::Down), kLeft = Key::of(C::Left), kRight = Key::of(C::Right),
          kEnter = Key::of(C::Enter), kEsc = Key::of(C::Esc), kBack = Key::of(C::Backspace);

}  // namespace

// Covers a whole edit: a refused value leaves the editor on the same field with an error and sends
// nothing, while a good one is sent and moves on to the next field.
TEST_F(TuiState, CanIdEditorRejectsOutOfRangeAndSendsValidValueThenMovesToBitRate) {
  auto dev = snapshot(0x2A);
  dev.can_id = 5;
  connect_with({dev});
  keys({kEnter});
  ASSERT_TRUE(app->edit);
  EXPECT_EQ(app->edit->uuid, 0x2Au);
  EXPECT_EQ(app->edit->field, EditField::CanId);

  keys({kEnter});  // typing starts from the device's current value
  ASSERT_EQ(app->edit->input, "5");
  // Removes the prefilled 5, so that the input becomes 128 and not 5128. 128 is one above the
  // highest accepted ID.
  keys({kBack});
  type("128");
  keys({kEnter});
  EXPECT_EQ(app->edit->error, "Invalid value");
  EXPECT_FALSE(app->edit->input);
  EXPECT_EQ(app->edit->field, EditField::CanId);
  EXPECT_TRUE(rec.sent.empty());

  keys({kEnter});
  EXPECT_EQ(app->edit->input, "5") << "a failed commit does not keep the rejected digits";
  EXPECT_FALSE(app->edit->error) << "starting to edit clears the error";
  keys({kBack});
  type("127");
  keys({kEnter});
  ASSERT_EQ(rec.sent.size(), 1u);
  // The values are the UUID, the setting number and the new value. In these tests setting 0 is the
  // CAN ID, 1 the bit rate and 2 the protocol.
  EXPECT_EQ(rec.sent[0], Action(Action::WriteSetting{0x2A, 0, 127}));
  EXPECT_EQ(app->edit->field, EditField::Baudrate);
  EXPECT_FALSE(app->edit->error);
  EXPECT_FALSE(app->edit->input);
}

TEST_F(TuiState, TypedValuesAreDecimalWithinTheFieldRange) {
  struct Case {
    std::string digits;
    bool accepted;
  };
  // Zero and empty input are refused and leading zeros are harmless. The long numbers lie at the
  // 32-bit limit and beyond 64 bits, so overflow has to end as an ordinary error and not wrap or
  // throw.
  const Case cases[] = {{"", false},          {"0", false},    {"1", true},  {"127", true},
                        {"00127", true},      {"4294967295", false}, {"4294967296", false},
                        {"99999999999999999999999", false}};
  connect_with({snapshot(0x10)});  // no CAN ID known: typing starts empty
  keys({kEnter});
  for (const auto& c : cases) {
    rec.sent.clear();
    // An accepted value moves the editor to the bit rate, so each round has to put it back on the
    // CAN ID.
    app->edit->field = EditField::CanId;
    keys({kEnter});
    ASSERT_EQ(app->edit->input, "");
    type(c.digits);
    keys({kEnter});
    EXPECT_EQ(!rec.sent.empty(), c.accepted) << c.digits;
    EXPECT_EQ(app->edit->error.has_value(), !c.accepted) << c.digits;
  }
  // Letters are not typed in; other keys do not reach the input either.
  app->edit->field = EditField::CanId;
  keys({kEnter});
  type("1a2q");
  keys({kLeft, kRight});
  EXPECT_EQ(app->edit->input, "12");
  EXPECT_FALSE(app->quit) << "q is a plain key in the editor";
}

// Fields with fixed choices are picked by index. The index stops at both ends, unlike the row
// cursor and the field order, which go round.
TEST_F(TuiState, OptionPickingStopsAtTheEndsAndSendsTheHighlightedValue) {
  auto dev = snapshot(0x7);
  dev.protocol = 0;
  connect_with({dev});
  // The first Enter opens the editor on the CAN ID, Down moves to the bit rate, and the second
  // Enter starts picking.
  keys({kEnter, kDown, kEnter});  // bit rate, not known on the device
  ASSERT_TRUE(app->edit->option_index);
  EXPECT_EQ(*app->edit->option_index, 0u);
  keys({kLeft});
  EXPECT_EQ(*app->edit->option_index, 0u);
  // Seven presses against six options: the index has to stay at 5, whose value is the 1000 sent
  // below.
  keys({kRight, kRight, kRight, kRight, kRight, kRight, kRight});
  EXPECT_EQ(*app->edit->option_index, 5u);
  keys({kEnter});
  ASSERT_EQ(rec.sent.size(), 1u);
  EXPECT_EQ(rec.sent[0], Action(Action::WriteSetting{0x7, 1, 1000}));
  EXPECT_EQ(app->edit->field, EditField::Protocol);
  EXPECT_FALSE(app->edit->option_index);

  keys({kEnter});  // picking starts on the current protocol
  EXPECT_EQ(*app->edit->option_index, 0u);
  keys({kRight, kEnter});
  ASSERT_EQ(rec.sent.size(), 2u);
  EXPECT_EQ(rec.sent[1], Action(Action::WriteSetting{0x7, 2, 1}));
  EXPECT_EQ(app->edit->field, EditField::CanId) << "the field after the protocol is the CAN ID";

  // The current value of a row that is gone starts at the first option.
  event(Event::DeviceRemoved{0x7, "manual"});
  // Up from the CAN ID goes round to the protocol, the last field. Its row no longer exists, so
  // there is no current value to start from.
  keys({kUp, kEnter});
  EXPECT_EQ(app->edit->field, EditField::Protocol);
  EXPECT_EQ(*app->edit->option_index, 0u);
  keys({kEnter});
  EXPECT_EQ(rec.sent.back(), Action(Action::WriteSetting{0x7, 2, 0})) << "the editor keeps its UUID";
}

// Leaving a value by any way other than Enter must not write it. Esc works in two steps: out of
// typing or picking first, then out of the editor.
TEST_F(TuiState, EscAndFieldMovesLeaveTypingAndClearTheError) {
  connect_with({snapshot(0x1)});
  // One Enter to open the editor, one to start typing.
  keys({kEnter, kEnter});
  type("999");
  keys({kEnter});
  ASSERT_TRUE(app->edit->error);
  keys({kUp});
  EXPECT_FALSE(app->edit->error);
  EXPECT_EQ(app->edit->field, EditField::Protocol) << "the field before the CAN ID is the protocol";
  keys({kDown});
  EXPECT_EQ(app->edit->field, EditField::CanId);

  keys({kEnter});
  type("42");
  keys({kDown});
  EXPECT_FALSE(app->edit->input) << "moving discards the digits";
  EXPECT_EQ(app->edit->field, EditField::Baudrate);

  keys({kEnter});
  ASSERT_TRUE(app->edit->option_index);
  keys({kEsc});
  ASSERT_TRUE(app->edit);
  EXPECT_FALSE(app->edit->option_index);
  // Up returns from the bit rate to the CAN ID, so this Enter starts typing and not picking.
  keys({kUp, kEnter});
  type("12");
  keys({kEsc});
  ASSERT_TRUE(app->edit) << "the first Esc only leaves typing";
  EXPECT_FALSE(app->edit->input);
  keys({kEsc});
  EXPECT_FALSE(app->edit);
  // 999 was refused, 42 was dropped by moving away and 12 by Esc, so no write may have gone out.
  EXPECT_TRUE(rec.sent.empty());
}

TEST_F(TuiState, EditorOpensOnlyOnIdleRowsOfAConnectedBus) {
  auto busy = snapshot(0x20);
  // Any progress entry is not enough to lock a row: its state decides. Writing blocks the editor,
  // while Failed, also kept as progress, does not.
  busy.progress.emplace();
  busy.progress->state = orv_maintain::client::state::Writing;
  busy.progress->bytes_written = 10;
  busy.progress->bytes_total = 100;
  auto failed = snapshot(0x30);
  failed.progress.emplace();
  failed.progress->state = orv_maintain::client::state::Failed;
  failed.progress->error = "boom";
  keys({kEnter, kUp, kDown});  // no rows: nothing happens
  EXPECT_TRUE(app->log_lines.empty());
  EXPECT_FALSE(app->selected);

  connect_with({busy, failed});
  // Rows are sorted by UUID, so the cursor starts on the busy 0x20.
  keys({kEnter});
  EXPECT_FALSE(app->edit);
  EXPECT_EQ(last_log(), "Device 0x00000020 busy (updating)");
  keys({kDown, kEnter});
  ASSERT_TRUE(app->edit) << "a failed row can be edited";
  EXPECT_EQ(app->edit->uuid, 0x30u);

  keys({kEsc});
  event(Event::Disconnected{});
  // Disconnecting emptied the list. A row is put back so that the refusal comes from the missing
  // connection and not from having no row.
  event(Event::DeviceAdded{snapshot(0x40)});
  keys({kEnter});
  EXPECT_FALSE(app->edit);
  EXPECT_EQ(last_log(), "Not connected to a CAN interface");
}

// The devices arrive as 3, 1, 2 and are shown as 1, 2, 3. The selection is held as a UUID, not as
// a row number.
TEST_F(TuiState, SelectionWrapsAroundTheRows) {
  connect_with({snapshot(3), snapshot(1), snapshot(2)});
  EXPECT_EQ(row_uuids(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(app->selected, 1u) << "the top row, while the user has pressed no key";
  keys({kUp});
  EXPECT_EQ(app->selected, 3u);
  keys({kDown});
  EXPECT_EQ(app->selected, 1u);
  keys({kDown, kDown});
  EXPECT_EQ(app->selected, 3u);
  keys({kEsc});  // nothing in the main view
  EXPECT_EQ(app->selected, 3u);
}

// Each command is tried in three situations: no row gives silence, a row without a connection
// gives a log line, and both together send the action.
TEST_F(TuiState, RowCommandsNeedAConnectionAndARow) {
  struct Case {
    char32_t key;
    Action action;
  };
  const Case cases[] = {{U'u', Action::Update{0x2}},
                        {U's', Action::SaveSettings{0x2}},
                        {U'j', Action::Jump{0x2}},
                        {U'L', Action::FlashLed{0x2}}};
  for (const auto& c : cases) {
    // A new app for each case, so that rows, the connection and sent actions of the previous key
    // don't count.
    SetUp();
    app->handle_key(Key::chr(c.key));  // no rows: silent
    EXPECT_TRUE(app->log_lines.empty());
    // Firmware is attached so that the update key is not refused for lack of it. The row is added
    // before Connected and has to survive that event.
    event(Event::DeviceAdded{with_firmware(snapshot(0x2))});
    app->handle_key(Key::chr(c.key));
    EXPECT_EQ(last_log(), "Not connected to a CAN interface");
    EXPECT_TRUE(rec.sent.empty());
    event(Event::Connected{"can0"});
    app->handle_key(Key::chr(c.key));
    ASSERT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(rec.sent[0], c.action);
  }
  // A modifier held with the letter changes nothing.
  rec.sent.clear();
  // Still the app of the last case, connected and with row 0x2. Ctrl+C is the exception to this
  // rule and is covered by the quit tests.
  app->handle_key(Key::ctrl_chr(U'j'));
  ASSERT_EQ(rec.sent.size(), 1u);
  EXPECT_EQ(rec.sent[0], Action(Action::Jump{0x2}));
}

TEST_F(TuiState, UpdatesGoOnlyToDevicesWithFirmwareInUuidOrder) {
  connect_with({snapshot(0x9)});
  keys({Key::chr('u')});
  EXPECT_EQ(last_log(), "No firmware available for device 0x00000009");
  keys({Key::chr('U')});
  EXPECT_EQ(last_log(), "No updatable devices");
  EXPECT_TRUE(rec.sent.empty());

  // 0x30 arrives before 0x05, yet the updates go out by UUID. 0x09, which has no firmware, is
  // passed over without a log line.
  event(Event::DeviceAdded{with_firmware(snapshot(0x30))});
  event(Event::DeviceAdded{with_firmware(snapshot(0x05))});
  const auto lines = app->log_lines.size();
  keys({Key::chr('U')});
  EXPECT_EQ(rec.sent, (std::vector<Action>{Action::Update{0x05}, Action::Update{0x30}}));
  EXPECT_EQ(app->log_lines.size(), lines);
}

// An update counts as in flight from the key press until its UpdateFinished, whether or not
// progress has been reported. cut_off() lists those devices.
TEST_F(TuiState, UpdatesInFlightAreNotQueuedAgainAndQuittingNamesThem) {
  connect_with({with_firmware(snapshot(0x05)), with_firmware(snapshot(0x30))});
  keys({Key::chr('U')});
  ASSERT_EQ(rec.sent.size(), 2u);
  rec.sent.clear();
  // One is writing, the other waits for an upgrade slot: neither goes out a second time.
  auto writing = with_firmware(snapshot(0x05));
  writing.progress.emplace();
  writing.progress->state = 4;
  writing.progress->bytes_written = 10;
  writing.progress->bytes_total = 100;
  event(Event::DeviceProgress{writing});
  // The first key finds nothing left to send; the second acts on the cursor's row 0x05 and so logs
  // that it is busy.
  keys({Key::chr('U'), Key::chr('u')});
  EXPECT_TRUE(rec.sent.empty());
  EXPECT_EQ(last_log(), "Device 0x00000005 busy (updating)");
  EXPECT_EQ(app->cut_off(), (std::vector<std::uint32_t>{0x05, 0x30}));
  // A failed result also ends the flight, so 0x30 may be sent again while 0x05 is still writing.
  event(Event::UpdateFinished{false, 0x30, "x"});
  EXPECT_EQ(app->cut_off(), (std::vector<std::uint32_t>{0x05}));
  keys({Key::chr('U')});
  EXPECT_EQ(rec.sent, (std::vector<Action>{Action::Update{0x30}}));
}

TEST_F(TuiState, ConnectToggleUsesTheChosenInterfaceAndBitRate) {
  // No interface has been chosen yet, so there is nothing to connect to.
  keys({Key::chr('c')});
  EXPECT_EQ(last_log(), "Not connected to a CAN interface");
  EXPECT_TRUE(rec.sent.empty());

  app->interface = "vcan9";  // need not be listed
  // Two presses of b step from automatic to 100 and then 125.
  keys({Key::chr('b'), Key::chr('b'), Key::chr('c')});
  ASSERT_EQ(rec.sent.size(), 1u);
  EXPECT_EQ(rec.sent[0], Action(Action::Connect{"vcan9", 125}));
  EXPECT_FALSE(app->connected) << "only the worker's event connects";
  event(Event::Connected{"vcan9"});
  EXPECT_EQ(last_log(), "Connected to vcan9");
  // The same key disconnects, because the connected flag is now set.
  keys({Key::chr('c')});
  EXPECT_EQ(rec.sent.back(), Action(Action::Disconnect{}));
}

TEST_F(TuiState, BitRateCyclesThroughAutoAndTheSixRates) {
  std::vector<std::optional<std::uint32_t>> seen;
  for (int i = 0; i < 8; ++i) {
    keys({Key::chr('b')});
    seen.push_back(app->baudrate);
  }
  // Eight presses show the full circle: six rates, automatic as nullopt, then 100 again.
  EXPECT_EQ(seen, (std::vector<std::optional<std::uint32_t>>{100, 125, 250, 500, 800, 1000, std::nullopt, 100}));
  // A rate outside the list has no successor, so the next press falls back to automatic.
  app->baudrate = 300;  // possible from --baudrate
  keys({Key::chr('b')});
  EXPECT_FALSE(app->baudrate);
  EXPECT_TRUE(rec.sent.empty());
}

// A toggle has to change the app's own locale, the active translations and the saved setting
// together, and it adds no log line.
TEST_F(TuiState, LanguageToggleSwitchesTranslationsAndSavesEachTime) {
  app->locale = "en";
  keys({Key::chr('l')});
  EXPECT_EQ(app->locale, "zh-CN");
  EXPECT_EQ(tr("log.ready"), "就绪");
  keys({Key::chr('l')});
  EXPECT_EQ(app->locale, "en");
  EXPECT_EQ(tr("log.ready"), "Ready");
  EXPECT_EQ(rec.saved_locales, (std::vector<std::string>{"zh-CN", "en"}));
  EXPECT_TRUE(app->log_lines.empty());
}

TEST_F(TuiState, FetchAndRescanNeedNoConnection) {
  keys({Key::chr('n')});
  // The line is only a hint: the fetch is sent all the same, as the check after the rescan shows.
  EXPECT_EQ(last_log(), "Network fetch needs no connection; running in background…");
  keys({Key::chr('r')});
  EXPECT_EQ(rec.sent, (std::vector<Action>{Action::FetchRemote{}, Action::RescanFirmware{}}));
  event(Event::Connected{"can0"});
  // Once connected the hint is left out, so the log must not grow.
  const auto lines = app->log_lines.size();
  keys({Key::chr('n')});
  EXPECT_EQ(app->log_lines.size(), lines);
  EXPECT_EQ(rec.sent.back(), Action(Action::FetchRemote{}));
}

// The chooser only changes the interface name; connecting stays a separate key.
TEST_F(TuiState, InterfaceChooserListsSortedAndPicksWithoutConnecting) {
  rec.interfaces = {"vcan1", "can0", "vcan0"};
  app->interface = "vcan0";
  keys({Key::chr('i')});
  ASSERT_TRUE(app->iface_popup);
  EXPECT_EQ(app->iface_popup->items, (std::vector<std::string>{"can0", "vcan0", "vcan1"}));
  // The highlight starts on the current interface, vcan0, which is at index 1 after sorting.
  EXPECT_EQ(app->iface_popup->selected, 1u);
  // Three presses each way overshoot the three names, showing that this list stops at its ends.
  keys({kDown, kDown, kDown});
  EXPECT_EQ(app->iface_popup->selected, 2u);
  keys({kUp, kUp, kUp});
  EXPECT_EQ(app->iface_popup->selected, 0u);
  keys({Key::chr('u'), Key::chr('q')});  // main keys do not reach through
  EXPECT_FALSE(app->quit);
  keys({kEnter});
  EXPECT_FALSE(app->iface_popup);
  EXPECT_EQ(app->interface, "can0");
  EXPECT_TRUE(rec.sent.empty());

  // Not listed: the first name is highlighted; R lists again; Esc keeps the interface.
  app->interface = "slcan7";
  keys({Key::chr('i'), kDown});
  rec.interfaces = {"zz0", "aa0"};
  keys({Key::chr('R')});
  // Opened twice and refreshed once: each of these asks the service again, so the names are
  // current.
  EXPECT_EQ(rec.listings, 3);
  EXPECT_EQ(app->iface_popup->items, (std::vector<std::string>{"aa0", "zz0"}));
  // The highlight had been moved down before, and the new list starts it at the top again.
  EXPECT_EQ(app->iface_popup->selected, 0u);
  keys({kEsc});
  EXPECT_FALSE(app->iface_popup);
  EXPECT_EQ(app->interface, "slcan7");

  // An empty list: Enter closes without a choice.
  rec.interfaces.clear();
  app->interface.reset();
  // With no names, neither Down nor Enter may index into the list.
  keys({Key::chr('i'), kDown, kEnter});
  EXPECT_FALSE(app->iface_popup);
  EXPECT_FALSE(app->interface);
}

// Each block starts a new app, since a quit flag left over from the block before would make its
// check pass by itself.
TEST_F(TuiState, QuitKeys) {
  keys({Key::chr('Q')});
  EXPECT_TRUE(app->quit);
  SetUp();
  keys({Key::chr('q')});
  EXPECT_TRUE(app->quit);

  SetUp();
  connect_with({snapshot(1)});
  keys({kEnter});
  ASSERT_TRUE(app->edit);
  keys({Key::ctrl_chr('c')});
  EXPECT_TRUE(app->quit) << "Ctrl+C ends the program from the editor";
  SetUp();
  // The chooser ignores a plain q but must still let Ctrl+C through.
  keys({Key::chr('i'), Key::ctrl_chr('c')});
  EXPECT_TRUE(app->quit);
  SetUp();
  keys({Key::chr('c')});  // plain c without Ctrl connects, it does not quit
  EXPECT_FALSE(app->quit);
}

TEST_F(TuiState, DeviceEventsKeepRowsSortedAndUpdateInPlace) {
  connect_with({snapshot(0x50), snapshot(0x20)});
  auto changed = snapshot(0x50);
  changed.can_id = 9;
  event(Event::DeviceUpdated{changed});
  EXPECT_EQ(row_uuids(), (std::vector<std::uint32_t>{0x20, 0x50}));
  EXPECT_EQ(app->devices[1].can_id, 9u);
  // Progress for an unlisted UUID adds a row. As a signed number 0x80000000 would be negative and
  // sort first.
  event(Event::DeviceProgress{snapshot(0x80000000)});  // unsigned order: the largest UUID last
  event(Event::DeviceAdded{snapshot(0x01)});
  EXPECT_EQ(row_uuids(), (std::vector<std::uint32_t>{0x01, 0x20, 0x50, 0x80000000}));

  keys({kUp});  // round to the last row
  ASSERT_EQ(app->selected, 0x80000000u);
  event(Event::DeviceRemoved{0x80000000, "offline"});
  EXPECT_EQ(last_log(), "Device 0x80000000 offline, removed");
  EXPECT_FALSE(app->selected);
  // The reason is compared exactly: only the lower-case "offline" gives the offline text, and
  // other reasons give the plain one.
  event(Event::DeviceRemoved{0x50, "Offline"});
  EXPECT_EQ(last_log(), "Removed device 0x00000050");
  event(Event::DeviceRemoved{0x01, "manual"});
  event(Event::DeviceRemoved{0x20, "manual"});
  EXPECT_TRUE(app->devices.empty());

  event(Event::DeviceAdded{snapshot(0x60)});
  // Set by hand, because after the user's first key a new device no longer takes the cursor.
  app->selected = 0x60;
  keys({kEnter});
  ASSERT_TRUE(app->edit);
  event(Event::Disconnected{});
  EXPECT_TRUE(app->devices.empty());
  EXPECT_FALSE(app->connected);
  EXPECT_EQ(last_log(), "Disconnected");
  EXPECT_TRUE(app->edit) << "the editor stays open";
}

// Feeds the events through drain_worker(), the way the worker's own events arrive. Results are
// logged even for a device that is not listed, and a missing reason leaves the text ending after
// the colon. FirmwareStatus adds no line.
TEST_F(TuiState, WorkerTextsAndResultsBecomeLogLines) {
  queued = {Event::Error{"open failed: x"}, Event::Notice{"note"}, Event::Log{"line"},
            Event::UpdateFinished{true, 0xAB, std::nullopt}, Event::UpdateFinished{false, 0xAB, "timeout"},
            Event::UpdateFinished{false, 0xAB, std::nullopt}, Event::RefreshDone{3, 1},
            Event::FirmwareStatus{4, "/fw"}};
  app->drain_worker();
  EXPECT_EQ(app->log_lines, (std::vector<std::string>{"open failed: x", "note", "line",
                                                      "Update succeeded for 0x000000AB",
                                                      "Update failed for 0x000000AB: timeout",
                                                      "Update failed for 0x000000AB: ",
                                                      "Device refresh done: 3 online, 1 removed"}));
  EXPECT_TRUE(queued.empty());
}

// The log showed its newest 4 lines and kept 300: after Update All of 3 drives two results were
// gone from the screen, and no file kept them.
TEST_F(TuiState, TheLogKeepsTheSessionScrollsBackAndRecordsEveryLine) {
  std::vector<std::string> recorded;
  // Set after construction. The fixture leaves it empty, so the other tests also show that logging
  // works without a recorder.
  app->services().record = [&](const std::string& l) { recorded.push_back(l); };
  // Fills the log exactly to its limit, so that the next line is the first to push one out. The
  // recorder still gets all of them, one more than the log holds.
  for (std::size_t i = 1; i <= tui::kMaxLogLines; ++i) app->log(std::to_string(i));
  EXPECT_EQ(app->log_lines.front(), "1");
  event(Event::Log{"last"});
  ASSERT_EQ(app->log_lines.size(), tui::kMaxLogLines);
  EXPECT_EQ(app->log_lines.front(), "2");
  EXPECT_EQ(recorded.size(), tui::kMaxLogLines + 1);
  EXPECT_EQ(recorded.back(), "last");

  // Each press scrolls four lines, counted from the newest.
  keys({Key::of(C::PageUp), Key::of(C::PageUp)});
  EXPECT_EQ(app->log_scroll, 8u);
  event(Event::Log{"newer"});
  EXPECT_EQ(app->log_scroll, 9u) << "a new line does not move the lines being read";
  // From 9 the presses don't come out even, so the offset has to stop at 0. It is unsigned and
  // would otherwise wrap to a huge value.
  keys({Key::of(C::PageDown), Key::of(C::PageDown), Key::of(C::PageDown)});
  EXPECT_EQ(app->log_scroll, 0u) << "back at the end, the log follows again";
}

// When the updated drive left the list, the cursor stood on another drive, and a second u wrote a
// drive nobody had picked.
TEST_F(TuiState, TheSelectionFollowsItsDeviceAndGoesWithIt) {
  connect_with({with_firmware(snapshot(0x20)), with_firmware(snapshot(0x40))});
  // This first key makes the selection the user's; from here on it is tied to the device and not
  // to the top row.
  keys({kDown});
  ASSERT_EQ(app->selected, 0x40u);
  event(Event::DeviceAdded{with_firmware(snapshot(0x10))});  // sorts in before it
  EXPECT_EQ(app->selected, 0x40u);
  keys({Key::chr('u')});
  EXPECT_EQ(rec.sent, (std::vector<Action>{Action::Update{0x40}}));
  rec.sent.clear();
  event(Event::DeviceRemoved{0x40, "offline"});  // it restarts into its new application
  EXPECT_FALSE(app->selected);
  keys({Key::chr('u'), Key::chr('s'), Key::chr('j'), kEnter});
  EXPECT_TRUE(rec.sent.empty()) << "nothing goes to a device nobody picked";
  EXPECT_FALSE(app->edit);
  event(Event::DeviceAdded{with_firmware(snapshot(0x30))});
  EXPECT_FALSE(app->selected) << "a new device does not take the cursor either";
  // With nothing selected, Down starts at the top row, here 0x10.
  keys({kDown});
  EXPECT_EQ(app->selected, 0x10u);
  // Before the user's first key the cursor is the UI's: it stays on the top row.
  event(Event::Disconnected{});
  // The disconnect cleared the list and gave the cursor back to the UI, so it follows the top row
  // again: first 0x50, then 0x08 once that sorts in above it.
  connect_with({snapshot(0x50)});
  EXPECT_EQ(app->selected, 0x50u);
  event(Event::DeviceAdded{snapshot(0x08)});
  EXPECT_EQ(app->selected, 0x08u);
}

// A drive waiting behind the two write slots showed "Update avail" and opened its editor.
TEST_F(TuiState, AQueuedUpdateIsShownQueuedAndItsDeviceIsNotEdited) {
  connect_with({with_firmware(snapshot(0x05))});
  keys({Key::chr('u')});
  // The key press alone makes the device queued; no worker event has arrived yet.
  ASSERT_TRUE(app->queued(app->devices[0]));
  // Draws into memory at a fixed size, so the screen text can be searched without a terminal.
  tui::Canvas c(80, 24);
  app->draw(c);
  bool shown = false;
  // Both texts have to be on the same line, otherwise the status could belong to something else on
  // the screen.
  for (int y = 0; y < c.height(); ++y) shown |= c.row_text(y).find("0x00000005") != std::string::npos &&
                                                c.row_text(y).find("Update queued") != std::string::npos;
  EXPECT_TRUE(shown);
  keys({kEnter});
  EXPECT_FALSE(app->edit);
  EXPECT_EQ(last_log(), "Device 0x00000005 busy (updating)");
  event(Event::UpdateFinished{true, 0x05, std::nullopt});
  EXPECT_FALSE(app->queued(app->devices[0]));
}

// q or Ctrl-C during a write quit at once and cut it.
TEST_F(TuiState, QuittingDuringAWriteAsksToWaitOrAbort) {
  connect_with({with_firmware(snapshot(0x05))});
  // The first key puts an update in flight, and that makes q ask instead of quitting.
  keys({Key::chr('u'), Key::chr('q')});
  EXPECT_FALSE(app->quit);
  ASSERT_TRUE(app->quit_question);
  keys({Key::chr('u'), kEnter});  // the question owns the keys
  // The one action is the update from before the question: neither the second u nor Enter got
  // through.
  EXPECT_EQ(rec.sent.size(), 1u);
  EXPECT_FALSE(app->edit);
  keys({kEsc});
  EXPECT_FALSE(app->quit_question);
  EXPECT_FALSE(app->quit);

  // Ctrl+C ends the program directly only when no update is in flight.
  keys({Key::ctrl_chr('c')});
  ASSERT_TRUE(app->quit_question);
  keys({Key::chr('w')});
  EXPECT_FALSE(app->quit) << "waiting for the write";
  EXPECT_EQ(last_log(), "Quitting once the running updates have finished (Esc to stay)");
  // The delayed quit has to come from draining the worker's events, with no further key pressed.
  queued = {Event::UpdateFinished{true, 0x05, std::nullopt}};
  app->drain_worker();
  EXPECT_TRUE(app->quit) << "and quitting once it ended";

  SetUp();
  connect_with({with_firmware(snapshot(0x05))});
  // Aborting quits without waiting for a result, so the device is still in flight and cut_off()
  // can name it.
  keys({Key::chr('u'), Key::ctrl_chr('c'), Key::chr('a')});
  EXPECT_TRUE(app->quit);
  EXPECT_EQ(app->cut_off(), std::vector<std::uint32_t>{0x05}) << "the abort cuts it, and the exit names it";
}
