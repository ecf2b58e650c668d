// What the drive-maintenance page shows for a page record: enabling, rows and cells, empty states.
#include "maint/maint_view_model.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace {

using maint::DeviceStatus;
using maint::DeviceUi;
using maint::MaintMessage;

// Checks what maint::view() and maint::device_row() derive from hand-filled records, with no
// tunnel opened. Each test sets public fields of a MaintPage or DeviceUi and compares the
// resulting texts, colours, flags and messages. A button counts as enabled when its model carries
// a message, and a cell can be edited when it has a chooser. The row() defaults are the base that
// the cases change, so expected texts and option indexes follow from them.
DeviceUi row(std::uint32_t uuid, DeviceStatus status = DeviceStatus::Updatable{}, bool firmware = true) {
  DeviceUi r;
  r.uuid = uuid;
  r.node_id = 3;
  r.product_id = 0x12;
  r.version_text = "1.2";
  r.status = status;
  r.can_id = 5;
  r.can_baudrate = 500;
  r.protocol = 0;
  if (firmware) r.available_firmware = orv_maintain::firmware::FirmwareInfo{"1.3", 10, 0x12};
  return r;
}

// Serves only to make page.worker non-null, which is what enables Check for updates; it drops
// actions and reports no events.
struct NoWorker : maint::Worker {
  void send(orv_maintain::model::Action) override {}
  std::vector<orv_maintain::model::Event> drain_events() override { return {}; }
  std::shared_ptr<const std::atomic<bool>> finished_flag() const override { return nullptr; }
};

class MaintViewModel : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    i18n::set_locale("en");
    // Set by hand, as no worker event will do it here. The gateway buttons need both flags, and
    // cases below clear them.
    page.tunnel_ready = true;
    page.tunnel_supported = true;
  }
  maint::PageModel model() const { return maint::view(page, theme::kLight); }
  /// Which of the seven buttons can be pressed, left to right.
  std::vector<bool> enabled() const {
    const auto m = model();
    std::vector<bool> out;
    for (const auto& b : m.left) out.push_back(b.message.has_value());
    for (const auto& b : m.right) out.push_back(b.message.has_value());
    return out;
  }
  maint::MaintPage page;
};

TEST_F(MaintViewModel, ButtonsFollowTheTunnelAndTheSelection) {
  struct Case {
    const char* what;
    std::function<void(maint::MaintPage&)> set;
    std::vector<bool> want;  // Update, Save, LED, Jump | Update All, Refresh, Fetch
  };
  // Returns a setter. The uuid is captured by value because the outer parameter is gone by the
  // time the case runs.
  const auto select = [](std::uint32_t u) { return [u](maint::MaintPage& p) { p.selected = u; }; };
  // Update, Save, LED and Jump look at the selected row, Update All at the rows as a whole:
  // selecting busy row 3 turns off the first four while row 1 keeps Update All on. Fetch is false
  // throughout because the page has no worker.
  const Case cases[] = {
      {"ready, nothing selected", [](auto&) {}, {false, false, false, false, true, true, false}},
      {"selected updatable row", select(1), {true, true, true, true, true, true, false}},
      {"selected row without firmware", select(2), {false, true, true, true, true, true, false}},
      {"selected busy row", select(3), {false, false, false, false, true, true, false}},
      {"selected jumped row",
       [](auto& p) {
         p.selected = 1;
         p.jumped = {1};
       },
       {false, false, false, false, false, true, false}},  // the only updatable row jumped
      {"selection without a row", select(9), {false, false, false, false, true, true, false}},
      {"nothing updatable",
       [](auto& p) {
         p.rows = {row(2, DeviceStatus::Online{}, false)};
       },
       {false, false, false, false, false, true, false}},
      {"unsupported gateway",
       [](auto& p) {
         p.selected = 1;
         // tunnel_ready stays true here, so an unsupported gateway alone is enough to disable
         // Refresh too.
         p.tunnel_supported = false;
       },
       {false, false, false, false, false, false, false}},
      {"no tunnel",
       [](auto& p) {
         p.selected = 1;
         p.tunnel_ready = false;
         p.tunnel_supported.reset();
       },
       {false, false, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one page, so whatever a setter changed is put back first. Row 1 can update,
    // row 2 has no firmware on offer and row 3 is busy.
    page.tunnel_ready = true;
    page.tunnel_supported = true;
    page.selected.reset();
    page.jumped.clear();
    page.rows = {row(1), row(2, DeviceStatus::Online{}, false), row(3, DeviceStatus::Updating{40})};
    c.set(page);
    EXPECT_EQ(enabled(), c.want);
  }
  // Check for updates needs only a worker: while opening, with the gateway unsupported, always.
  page = maint::MaintPage{};
  page.worker = std::make_unique<NoWorker>();
  page.tunnel_supported = false;
  page.notice = "old firmware";
  EXPECT_EQ(enabled(), (std::vector<bool>{false, false, false, false, false, false, true}));
  const auto m = model();
  EXPECT_EQ(m.right[2].message, MaintMessage::fetch_remote());
  EXPECT_EQ(m.table.empty_title, "old firmware");
  EXPECT_EQ(m.table.empty_hint, "Maintenance is disabled. Upgrade the gateway (ruzerar-aradevi) firmware to a build "
                                "supporting 0x34–0x37, then reconnect.");
  EXPECT_EQ(m.left[1].glyph_color, theme::kLight.text_faint) << "disabled buttons are muted";
}

TEST_F(MaintViewModel, CellsShowChoosersOnlyForEditableInRangeValues) {
  struct Case {
    const char* what;
    std::function<void(DeviceUi&)> set;
    // What the caller passes in, as against choosers below, which is what must come out: a busy
    // row gets none even when this is true.
    bool editable;
    std::string can_id, baud, protocol;
    bool choosers;
  };
  const Case cases[] = {
      {"editable", [](auto&) {}, true, "5", "500K", "CiA402", true},
      {"not editable", [](auto&) {}, false, "5", "500K", "CiA402", false},
      {"busy row", [](auto& r) { r.status = DeviceStatus::Verifying{}; }, true, "5", "500K", "CiA402", false},
      {"CAN ID 0, protocol 2",
       [](auto& r) {
         // 0 and 2 lie outside what the choosers offer (1 to 127 for the ID, 0 or 1 for the
         // protocol), so both fall back to text, the protocol as two hex digits.
         r.can_id = 0;
         r.protocol = 2;
         r.can_baudrate.reset();
       },
       true, "0", "—", "0x02", false},
      {"1000 and KLIPPER",
       [](auto& r) {
         r.can_baudrate = 1000;
         r.protocol = 1;
       },
       false, "5", "1M", "KLIPPER", false},
      {"250", [](auto& r) { r.can_baudrate = 250; }, false, "5", "250K", "CiA402", false},
      {"nothing read",
       [](auto& r) {
         r.can_id.reset();
         r.can_baudrate.reset();
         r.protocol.reset();
       },
       true, "—", "—", "—", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = row(0xAB);
    c.set(r);
    // The three flags are editable, selected and hovered, in this order.
    const auto d = maint::device_row(r, c.editable, false, false, theme::kLight);
    EXPECT_EQ(d.can_id.text, c.can_id);
    EXPECT_EQ(d.baud.text, c.baud);
    EXPECT_EQ(d.protocol.text, c.protocol);
    if (d.can_id.text == "0") {
      EXPECT_FALSE(d.can_id.chooser()) << "0 is shown as text even when editable";
    }
    if (d.protocol.text == "0x02") {
      EXPECT_FALSE(d.protocol.chooser());
    }
    if (c.choosers) {
      ASSERT_TRUE(d.can_id.chooser() && d.baud.chooser() && d.protocol.chooser());
      ASSERT_EQ(d.can_id.options.size(), 127u);
      // The list starts at ID 1, so an index is the ID less one: 5 sits at 4 and 127 at 126.
      EXPECT_EQ(d.can_id.current, 4);
      EXPECT_EQ(d.can_id.messages[126], MaintMessage::set_node_id(0xAB, 127));
      EXPECT_EQ(d.baud.options, (std::vector<std::string>{"1M", "800K", "500K", "250K", "125K", "100K"}));
      // 500K is third in the list. Options and messages share their index, and a message carries
      // the number, not the label: entry 3 reads 250K and sends 250.
      EXPECT_EQ(d.baud.current, 2);
      EXPECT_EQ(d.baud.messages[3], MaintMessage::set_baudrate(0xAB, 250));
      EXPECT_EQ(d.protocol.options, (std::vector<std::string>{"CiA402", "KLIPPER"}));
      EXPECT_EQ(d.protocol.messages[1], MaintMessage::set_protocol(0xAB, 1));
    } else {
      EXPECT_FALSE(d.can_id.chooser() || d.baud.chooser() || d.protocol.chooser());
    }
  }
}

TEST_F(MaintViewModel, RowTextsAndColours) {
  const auto& p = theme::kLight;
  struct Case {
    DeviceStatus status;
    std::string text;
    theme::Color colour;
  };
  // Kept out of the table because its text needs the row's error field as well as the status.
  auto failed = row(1, DeviceStatus::Failed{});
  failed.error = "crc";
  // Progress is already a percentage and is rounded to one decimal: 42.46 gives 42.5% and 0.04
  // gives 0.0%. The version in the update text is the available firmware's 1.3, not the row's own
  // 1.2.
  const Case cases[] = {
      {DeviceStatus::Connecting{}, "Connecting", p.warning},
      {DeviceStatus::Online{}, "Online", p.text},
      {DeviceStatus::Updatable{}, "Update v1.3 avail", p.accent},
      {DeviceStatus::Updating{0.04}, "0.0%", p.warning},
      {DeviceStatus::Updating{42.46}, "42.5%", p.warning},
      {DeviceStatus::Upgrading{}, "Upgrading", p.warning},
      {DeviceStatus::Completed{}, "Done", p.success},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = maint::device_row(row(1, c.status), true, false, false, p);
    EXPECT_EQ(d.status, c.text);
    EXPECT_EQ(d.status_color, c.colour);
  }
  EXPECT_EQ(maint::device_row(failed, true, false, false, p).status, "Failed: crc");

  auto plain = row(0x1A2B);
  plain.node_id.reset();
  const auto d = maint::device_row(plain, true, false, true, p);
  // The uuid is padded to eight hex digits and the product to four, so 0x12 reads 0x0012. A
  // missing node id shows a dash.
  EXPECT_EQ(d.uuid_text, "0x00001A2B");
  EXPECT_EQ(d.node, "—");
  EXPECT_EQ(d.product, "0x0012");
  EXPECT_EQ(d.background, p.row_alt) << "hovered";
  EXPECT_FALSE(d.marker);
  // Uses the other palette, so that colours fixed to the light theme would fail.
  const auto s = maint::device_row(plain, true, true, true, theme::kDark);
  EXPECT_EQ(s.background, theme::kDark.row_selected) << "selected wins over hovered";
  EXPECT_EQ(s.text_color, theme::kDark.accent);
  EXPECT_TRUE(s.marker);
  EXPECT_EQ(maint::device_row(plain, true, false, false, p).background, p.surface);
}

TEST_F(MaintViewModel, CardTitleHintAndEmptyStates) {
  auto m = model();
  EXPECT_EQ(m.table.title, "Devices (0)");
  EXPECT_EQ(m.table.empty_title, "Connected — waiting for devices to enter IAP mode…");
  EXPECT_EQ(m.table.empty_hint, "Reset / power-cycle a device to bring it into update mode.");
  // tunnel_supported is still true, so the "Not connected" text follows tunnel_ready.
  page.tunnel_ready = false;
  m = model();
  EXPECT_EQ(m.table.empty_title, "Not connected");
  EXPECT_EQ(m.table.empty_hint, "Select and connect the gateway serial device in the toolbar first.");
  EXPECT_FALSE(m.table.hint);

  page.rows = {row(1), row(2, DeviceStatus::Upgrading{})};
  m = model();
  EXPECT_EQ(m.table.title, "Devices (2)");
  EXPECT_TRUE(m.table.hint) << "rows and nothing selected";
  EXPECT_TRUE(m.warning) << "a row is upgrading";
  page.selected = 1;
  // Completed no longer counts as an upgrade in progress, which takes the warning away; the
  // selection made just above is what removes the hint.
  page.rows[1].status = DeviceStatus::Completed{};
  m = model();
  EXPECT_FALSE(m.table.hint);
  EXPECT_FALSE(m.warning);
}

}  // namespace
