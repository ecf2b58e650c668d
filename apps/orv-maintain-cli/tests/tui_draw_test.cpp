// Frames of the terminal UI drawn into a cell grid and read back as text and styles.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_common/i18n.hpp"
#include "tui/app.hpp"
#include "tui/canvas.hpp"
#include "tui/terminal.hpp"

namespace tui = orv_maintain_cli::tui;
using orv_maintain::model::DeviceSnapshot;
using orv_maintain::model::DeviceUi;
using tui::Rgb;
using tui::Style;

namespace {

// Expected colours are spelled out here as numbers, so a changed shade in the drawing code fails
// the style checks. The TuiColours cases feed the same values to nearest_colour.
constexpr Rgb kAccent{199, 104, 46}, kMuted{166, 158, 144}, kValue{242, 239, 233}, kDim{110, 104, 98},
    kFrame{51, 56, 61}, kSuccess{76, 140, 57}, kRowBg{69, 40, 24}, kError{225, 69, 54};

// Only the id and product are filled in. The other fields keep their defaults, which the table
// draws as "—" for node, CAN ID, baud and protocol, and as 0.0 for the version.
DeviceUi row(std::uint32_t uuid, std::uint16_t product) {
  DeviceSnapshot s;
  s.uuid = uuid;
  s.product_id = product;
  return DeviceUi::from_snapshot(s);
}

// Gives every table column something to show: 0x2A prints as 0x0000002A, version 0x0103 as 1.3,
// baud rate 500 as 500K and protocol 0 as CiA402.
DeviceUi full_row() {
  DeviceSnapshot s;
  s.uuid = 0x2A;
  s.node_id = 3;
  s.product_id = 0x0102;
  s.version = 0x0103;
  s.can_id = 5;
  s.can_baudrate = 500;
  s.protocol = 0;
  return DeviceUi::from_snapshot(s);
}

class TuiDraw : public ::testing::Test {
 protected:
  // The locale is set through a free function and outlives the fixture, so it is put back to
  // English on both sides of each test. Otherwise a Chinese test would change the texts seen by
  // the next one.
  void SetUp() override { i18n::set_locale("en"); }
  void TearDown() override { i18n::set_locale("en"); }

  // Two settings have to move together: the i18n locale picks the texts, while app.locale picks
  // the language name in the header. HeaderAndTableLayoutInChinese sets them apart on purpose.
  void language(const char* code) {
    i18n::set_locale(code);
    app.locale = code;
  }
  // Each call draws on a new canvas, so nothing from an earlier frame can satisfy a check. Change
  // app first, then call this again to see the effect.
  tui::Canvas frame(int w = 80, int h = 24) {
    tui::Canvas c(w, h);
    app.draw(c);
    return c;
  }
  // Every row fills the width exactly: no wide character lost half of itself or overflowed.
  static void expect_rows_fill(const tui::Canvas& c) {
    // Width is measured in cells, not bytes, so a row of Chinese text and box characters still has
    // to come to exactly c.width().
    for (int y = 0; y < c.height(); ++y)
      EXPECT_EQ(tui::text_width(c.row_text(y)), c.width()) << c.width() << "x" << c.height() << " row " << y;
  }
  // Returns the topmost row holding the text, which is also its y for at(), or -1. Tests put "│"
  // or leading spaces in the text to tie it to a column and avoid matches elsewhere.
  static int find_row(const tui::Canvas& c, std::string_view text) {
    for (int y = 0; y < c.height(); ++y)
      if (c.row_text(y).find(text) != std::string::npos) return y;
    return -1;
  }

  // GoogleTest builds a new fixture for every test, so each starts with an app that has no
  // devices, log lines, editor or popup, and with default-constructed Services.
  tui::TuiApp app{tui::Services{}};
};

}  // namespace

// At 80 columns the header cut off the connection state and the language key, the help line
// "q quit" and the status column "Update v2.0 av".
TEST_F(TuiDraw, HeaderAndTableLayoutInEnglish) {
  app.interface = "can0";
  app.baudrate = 500;
  app.connected = true;
  app.locale = "en";
  // The top bit of the id is set, so the row also checks that large ids print as unsigned hex.
  auto other = row(0x80000001, 0x7);
  other.available_firmware = orv_maintain::firmware::FirmwareInfo{.version = "2.0", .size = 1, .product = 7};
  other.status = orv_maintain::model::DeviceStatus::Updatable{};
  app.devices = {full_row(), other};
  app.selected = 0x2A;
  const auto c = frame();

  // Whole rows are compared, trailing blanks included, so these strings must stay exactly 80 cells
  // long.
  EXPECT_EQ(c.row_text(0), "ORV Maintain (TUI)   ● Connected                                     [l] English");
  EXPECT_EQ(c.row_text(1), "[i] CAN: can0   [b] Baudrate: 500 kbps   [c] Disconnect                         ");
  EXPECT_TRUE(c.row_text(2).starts_with("┌Devices (2)────")) << c.row_text(2);
  EXPECT_EQ(c.row_text(3), "│  Device ID  Node Version Product CAN ID Baud  Protocol Status                │");
  EXPECT_EQ(c.row_text(4), "│▸ 0x0000002A 3    1.3     0x0102  5      500K  CiA402   Online                │");
  EXPECT_EQ(c.row_text(5), "│  0x80000001 —    0.0     0x0007  —      —     —        Update v2.0 avail     │");
  // The 24 rows split into two header rows, the table block on 2 to 13, the log block on 14 to 21
  // and two help rows. Later tests rely on this: nine device rows at 4 to 12 and six log rows at
  // 15 to 20.
  EXPECT_TRUE(c.row_text(13).starts_with("└──")) << c.row_text(13);
  EXPECT_TRUE(c.row_text(14).starts_with("┌Log")) << c.row_text(14);
  EXPECT_TRUE(c.row_text(21).starts_with("└──")) << c.row_text(21);
  // The key list on two lines, each key whole.
  EXPECT_EQ(c.row_text(22), "↑↓ select  Enter edit  u update  U all  s save  j jump  L locate  r rescan      ");
  EXPECT_EQ(c.row_text(23), "n fetch  PgUp/PgDn log  q quit                                                  ");
  expect_rows_fill(c);

  // Colours by role.
  EXPECT_EQ(c.at(0, 0).style, (Style{kAccent, std::nullopt, true}));
  // The title takes 18 cells and the gap 3, so the connection state starts at column 21. The 11
  // cells of "[l] English" end at the right edge and so start at 80 - 11 = 69.
  EXPECT_EQ(c.at(21, 0).style.fg, kSuccess);  // "● Connected"
  EXPECT_EQ(c.at(69, 0).style.fg, kMuted);    // "[l] English"
  EXPECT_EQ(c.at(0, 1).style.fg, kMuted);     // "[i] CAN: "
  EXPECT_EQ(c.at(9, 1).style.fg, kValue);     // "can0"
  EXPECT_EQ(c.at(0, 2).style.fg, kFrame);
  EXPECT_EQ(c.at(1, 2).style.fg, kAccent);  // block title
  EXPECT_EQ(c.at(3, 3).style.fg, kAccent);  // column header
  EXPECT_EQ(c.at(1, 4).style, (Style{kAccent, kRowBg, true}));  // "▸"
  EXPECT_EQ(c.at(3, 4).style, (Style{std::nullopt, kRowBg, true}));
  // The status column starts at 57, so column 60 falls inside the word on both this row and the
  // next. The selected row keeps the status colour but takes the row background.
  EXPECT_EQ(c.at(60, 4).style, (Style{kMuted, kRowBg, true}));  // status of the selected row
  EXPECT_EQ(c.at(60, 5).style, (Style{kAccent, std::nullopt, false}));  // "updatable"
  EXPECT_EQ(c.at(3, 5).style, Style{});
  EXPECT_EQ(c.at(0, 23).style.fg, kDim);

  // A wider terminal gets the roomy columns and the key list on one line.
  const auto wide = frame(120, 24);
  EXPECT_TRUE(wide.row_text(3).starts_with("│  Device ID    Node  Version Product  CAN ID  Baud    Protocol  Status ")) << wide.row_text(3);
  EXPECT_TRUE(wide.row_text(23).starts_with(
      "↑↓ select  Enter edit  u update  U all  s save  j jump  L locate  r rescan  n fetch  PgUp/PgDn log  q quit   "))
      << wide.row_text(23);
  expect_rows_fill(wide);
}

TEST_F(TuiDraw, HeaderAndTableLayoutInChinese) {
  language("zh-CN");
  app.interface = "can0";
  app.baudrate = 500;
  app.connected = true;
  app.devices = {full_row()};
  app.selected = 0x2A;
  auto c = frame();
  EXPECT_EQ(c.row_text(0), "ORV 设备维护 (TUI)   ● 已连接                                           [l] 中文");
  EXPECT_EQ(c.row_text(1), "[i] CAN 接口: can0   [b] 波特率: 500 kbps   [c] 断开                            ");
  EXPECT_TRUE(c.row_text(2).starts_with("┌设备 (1)")) << c.row_text(2);
  EXPECT_EQ(c.row_text(3), "│  设备 ID    节点 版本  产品   CAN ID 波特率 协议    状态                     │");
  EXPECT_EQ(c.row_text(4), "│▸ 0x0000002A 3    1.3   0x0102 5      500K   CiA402  在线                     │");
  // A wide character takes two cells: its second cell carries no text of its own.
  EXPECT_EQ(c.at(4, 0).text, "设");
  EXPECT_EQ(c.at(5, 0).text, "");
  EXPECT_EQ(c.at(6, 0).text, "备");
  expect_rows_fill(c);

  // Clearing the connection, interface, rate and devices covers the placeholders: "—" for no
  // interface, the word for automatic for no baud rate, and a hint in place of the table rows.
  app.connected = false;
  app.interface.reset();
  app.baudrate.reset();
  app.devices.clear();
  c = frame();
  EXPECT_EQ(c.row_text(0), "ORV 设备维护 (TUI)   未连接                                             [l] 中文");
  EXPECT_EQ(c.row_text(1), "[i] CAN 接口: —   [b] 波特率: 自动   [c] 连接                                   ");
  EXPECT_EQ(c.row_text(3), "│未连接 CAN 设备  请在工具栏中连接 CAN 接口以发现设备。                        │");
  expect_rows_fill(c);

  // The last header piece is the language's own name, in both languages.
  language("en");
  // The texts are now English while app.locale is Chinese, which shows that the language name
  // follows app.locale and not the i18n locale.
  app.locale = "zh-CN";
  c = frame(120, 24);
  EXPECT_NE(c.row_text(0).find("[l] 中文"), std::string::npos);
  app.locale = "en";
  c = frame(120, 24);
  EXPECT_TRUE(c.row_text(0).ends_with("   [l] English")) << c.row_text(0);
  EXPECT_NE(c.row_text(0).find("Not connected"), std::string::npos);
  EXPECT_NE(c.row_text(1).find("[b] Baudrate: Auto"), std::string::npos);
}

TEST_F(TuiDraw, EmptyTableSaysWhyAndWrapsBetweenWords) {
  auto c = frame();
  EXPECT_TRUE(c.row_text(2).starts_with("┌Devices (0)────")) << c.row_text(2);
  EXPECT_EQ(c.row_text(3), "│No CAN device connected  Connect a CAN interface in the toolbar to discover   │");
  EXPECT_EQ(c.row_text(4), "│devices.                                                                      │");
  EXPECT_EQ(c.at(1, 3).style.fg, kMuted);
  // The 23-cell message fills columns 1 to 23 and two blanks follow, so the hint starts at 26.
  // Column 30 is therefore inside the hint, which has its own dimmer colour.
  EXPECT_EQ(c.at(30, 3).style.fg, kDim);

  app.connected = true;
  c = frame();
  EXPECT_EQ(c.row_text(3), "│Connected — waiting for devices to enter IAP mode…  Reset / power-cycle a     │");
  EXPECT_EQ(c.row_text(4), "│device to bring it into update mode.                                          │");
}

TEST_F(TuiDraw, TheSelectionIsDrawnOnItsDeviceAndNowhereWithoutOne) {
  app.devices = {row(1, 1), row(2, 1), row(3, 1)};
  // The selection holds a device id, not a list index: id 3 is the third entry and is drawn on row
  // 6, since the first device is on row 4.
  app.selected = 3;
  auto c = frame();
  EXPECT_TRUE(c.row_text(6).starts_with("│▸ 0x00000003")) << c.row_text(6);
  EXPECT_TRUE(c.row_text(4).starts_with("│  0x00000001")) << c.row_text(4);
  app.selected = 9;  // not listed
  c = frame();
  // An id that matches no device must leave every row unmarked instead of falling back to another
  // one.
  EXPECT_EQ(find_row(c, "▸"), -1);
}

TEST_F(TuiDraw, LongTablesScrollToTheSelectedRow) {
  // Ids equal list positions here, so 25 is 0x19. With nine rows the view holds 0x11 to 0x19: the
  // selected device lands on the last one, row 12, and 0x10 has just scrolled off.
  for (std::uint32_t i = 0; i < 30; ++i) app.devices.push_back(row(i, 1));
  app.selected = 25;
  const auto c = frame();  // 9 table rows fit between the header row and the border
  EXPECT_EQ(find_row(c, "▸ 0x00000019"), 12);
  EXPECT_EQ(find_row(c, "0x00000010"), -1);
}

TEST_F(TuiDraw, LogShowsTheNewestLinesThatFitOrWhereItWasScrolledTo) {
  app.log_lines = {"one", "two", "three", "four", "five"};
  auto c = frame();
  // Five lines in six rows start at the top of the block and leave the last row blank.
  EXPECT_TRUE(c.row_text(15).starts_with("│one")) << c.row_text(15);
  EXPECT_TRUE(c.row_text(19).starts_with("│five")) << c.row_text(19);

  // A wrapped line takes two rows: the oldest line gives way so that the newest stays in view.
  app.log_lines = {"a", "b", "c", "d", "e", std::string(100, 'x')};
  c = frame();
  EXPECT_TRUE(c.row_text(15).starts_with("│b ")) << c.row_text(15);
  EXPECT_EQ(c.row_text(19), "│" + std::string(78, 'x') + "│");
  EXPECT_EQ(c.row_text(20), "│" + std::string(22, 'x') + std::string(56, ' ') + "│");
  EXPECT_EQ(find_row(c, "│a "), -1);

  // A taller terminal gives the log more rows; scrolled back, the view ends earlier and says so.
  app.log_lines.clear();
  for (int i = 1; i <= 40; ++i) app.log_lines.push_back("line " + std::to_string(i));
  c = frame(80, 40);
  EXPECT_GT(find_row(c, "│line 40 "), find_row(c, "│line 29 "));
  EXPECT_GE(find_row(c, "│line 29 "), 0);
  app.log_scroll = 10;
  c = frame(80, 40);
  EXPECT_EQ(find_row(c, "│line 40 "), -1);
  EXPECT_GE(find_row(c, "│line 30 "), 0);
  EXPECT_GE(find_row(c, "10 newer below"), 0);
  expect_rows_fill(c);
}

TEST_F(TuiDraw, EditorShowsFieldsOptionsAndErrors) {
  app.connected = true;
  app.devices = {full_row()};
  // The leading 2 is a zero-based option index, so it highlights [250K] even though the device
  // itself is set to 500K.
  app.edit = tui::EditState{std::size_t{2}, std::nullopt, std::nullopt, 0x2A, tui::EditField::Baudrate};
  auto c = frame();
  EXPECT_GE(find_row(c, "Edit device 0x0000002A"), 0);
  const int can_row = find_row(c, "  CAN ID: [5]");
  ASSERT_GE(can_row, 0);
  const int baud_row = find_row(c, "▸ Baud: [100K] [125K] [250K] [500K] [800K]");
  ASSERT_EQ(baud_row, can_row + 1);
  EXPECT_GE(find_row(c, "  Protocol: [CiA402]"), 0);
  EXPECT_EQ(find_row(c, "⚠"), -1);
  EXPECT_GE(find_row(c, "←→ pick option  Enter confirm  Esc cancel"), 0);
  // find gives a byte offset but at() wants a column, and "│" and "▸" take several bytes for one
  // cell. Measuring the text before the match with text_width converts one to the other.
  const int x250 = static_cast<int>(tui::text_width(c.row_text(baud_row).substr(0, c.row_text(baud_row).find("[250K]"))));
  EXPECT_EQ(c.at(x250, baud_row).style, (Style{kAccent, std::nullopt, true}));
  // "[125K] " is seven cells wide, so stepping back seven lands on the bracket of the option
  // before.
  EXPECT_EQ(c.at(x250 - 7, baud_row).style, (Style{kMuted, std::nullopt, false}));  // [125K]
  expect_rows_fill(c);

  // No option is picked this time; typed text and an error are set instead. With the device gone,
  // the typed "12" must still show with its cursor, and fields that need the device fall back to
  // "—".
  app.edit = tui::EditState{std::nullopt, "12", "Invalid value", 0x2A, tui::EditField::CanId};
  app.devices.clear();  // the edited device is gone
  c = frame();
  EXPECT_GE(find_row(c, "▸ CAN ID: [12█]"), 0);
  EXPECT_GE(find_row(c, "  Baud: [—]"), 0);
  const int err = find_row(c, "⚠ Invalid value");
  ASSERT_GE(err, 0);
  EXPECT_EQ(c.at(static_cast<int>(tui::text_width(c.row_text(err).substr(0, c.row_text(err).find("⚠")))), err).style.fg,
            kError);
  EXPECT_GE(find_row(c, "↑↓ select field  Enter edit/commit"), 0);
}

TEST_F(TuiDraw, OverlaysOverChineseTextLeaveNoHalfCharacters) {
  language("zh-CN");
  app.iface_popup = tui::IfacePopup{{"can0", "vcan0"}, 1};
  auto c = frame();
  const int title = find_row(c, "┌选择 CAN 接口");
  ASSERT_GE(title, 0);
  // The border in front keeps this from matching the "can0" inside "vcan0".
  EXPECT_NE(c.row_text(title + 1).find("│can0 "), std::string::npos);
  // Item 1 is highlighted, and items start on the row below the title, so it sits at title + 2.
  const int x = static_cast<int>(tui::text_width(c.row_text(title + 2).substr(0, c.row_text(title + 2).find("vcan0"))));
  EXPECT_EQ(c.at(x, title + 2).style, (Style{Rgb{255, 254, 251}, kAccent, false}));
  expect_rows_fill(c);

  // Sizes that put the overlay edges across the wide characters of the texts below them.
  app.log_lines = {"设备刷新完成：3 台在线，0 台已移除设备刷新完成：3 台在线，0 台已移除设备刷新完成"};
  for (int h : {10, 12, 16, 24}) {
    // The odd step alternates even and odd widths, so overlay edges land on both the first and the
    // second cell of wide characters.
    for (int w = 40; w <= 100; w += 3) {
      app.iface_popup.reset();
      app.edit = tui::EditState{std::nullopt, std::nullopt, std::nullopt, 1, tui::EditField::CanId};
      expect_rows_fill(frame(w, h));
      app.edit.reset();
      // A popup with no names must draw as well. Only one overlay is open at a time here, so each
      // one's edges meet the text below.
      app.iface_popup = tui::IfacePopup{};
      expect_rows_fill(frame(w, h));
    }
  }
}

TEST_F(TuiDraw, ChooserScrollsToTheHighlightedName) {
  tui::IfacePopup popup;
  for (int i = 0; i < 12; ++i) popup.items.push_back(fmt::format("can{:02}", i));
  // With five names visible the view is can05 to can09: the highlighted name is last, four rows
  // under the first, and its neighbours on either side of the view are hidden.
  popup.selected = 9;
  app.iface_popup = popup;
  const auto c = frame();  // five names fit
  const int row = find_row(c, "│can09");
  ASSERT_GE(row, 0);
  EXPECT_EQ(find_row(c, "│can05"), row - 4);
  EXPECT_EQ(find_row(c, "│can04"), -1);
  EXPECT_EQ(find_row(c, "│can10"), -1);
}

TEST_F(TuiDraw, TinyScreensDrawWithoutFault) {
  language("zh-CN");
  app.devices = {full_row()};
  app.log_lines = {"日志"};
  app.edit = tui::EditState{std::size_t{0}, std::nullopt, "错误", 0x2A, tui::EditField::Protocol};
  app.iface_popup = tui::IfacePopup{{"can0"}, 0};
  // At 0x0 the row check has nothing to loop over, so only the draw call itself is tested. At a
  // width of 1 no wide character fits, yet the row must still measure one cell.
  for (auto [w, h] : {std::pair{0, 0}, {1, 1}, {2, 3}, {5, 2}, {13, 7}, {30, 9}}) {
    auto c = frame(w, h);
    expect_rows_fill(c);
  }
}

TEST(TuiCanvas, WrapBreaksBetweenWordsAndAroundWideCharacters) {
  using V = std::vector<std::string>;
  // The blank at the break stays on the first line and may hang past the width: "abc def" is 7
  // cells and the blank is the eighth.
  EXPECT_EQ(tui::wrap("abc def ghi", 7), (V{"abc def ", "ghi"}));
  EXPECT_EQ(tui::wrap("abcdefghij", 4), (V{"abcd", "efgh", "ij"}));
  // Two wide characters take 4 of 5 cells. A third would need 6, so the line stops one cell short
  // instead of splitting it.
  EXPECT_EQ(tui::wrap("设备刷新", 5), (V{"设备", "刷新"}));
  EXPECT_EQ(tui::wrap("ab 设备", 4), (V{"ab ", "设备"}));
  // Empty text still gives one empty line, not an empty list.
  EXPECT_EQ(tui::wrap("", 4), (V{""}));
  EXPECT_EQ(tui::text_width("a设—"), 4);
}

TEST(TuiColours, NearestTheTerminalOffers) {
  using tui::TermColour;
  struct Case {
    Rgb rgb;
    int colours;
    bool background;
    TermColour want;
  };
  // Expected values follow the palette size. With 1 << 24 colours the channels are packed, so 199,
  // 104, 46 becomes 0xC7682E. With 256 the result is an index: cube levels 4, 1, 0 give 16 + 4*36
  // + 1*6 + 0 = 166. An index of -1 means the terminal's default colour.
  const Case cases[] = {
      {kAccent, 1 << 24, false, {0xC7682E, false}},
      {kAccent, 256, false, {166, false}},       // 215,95,0
      {kFrame, 256, false, {237, false}},        // grey 58
      {kRowBg, 256, true, {236, false}},         // grey 48 is nearer than 95,0,0
      {kAccent, 8, false, {3, false}},
      {kError, 8, false, {1, false}},
      {kSuccess, 8, false, {2, false}},
      {kValue, 8, false, {7, false}},
      {kValue, 16, false, {15, false}},
      {kMuted, 8, false, {7, false}},
      {kDim, 8, false, {-1, true}},    // a dark grey is the default colour dimmed, never red
      {kFrame, 8, false, {-1, true}},  // nor black on a black screen
      {kRowBg, 8, true, {0, false}},
      {Rgb{255, 254, 251}, 8, false, {7, false}},
      {kAccent, 2, false, {-1, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tui::nearest_colour(c.rgb, c.colours, c.background), c.want)
        << int(c.rgb.r) << "," << int(c.rgb.g) << "," << int(c.rgb.b) << " in " << c.colours;
}
