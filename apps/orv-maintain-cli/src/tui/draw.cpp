// Drawing one frame of the terminal UI into a cell grid.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "app.hpp"
#include "one_shot.hpp"
#include "orv_common/i18n.hpp"

namespace orv_maintain_cli::tui {

namespace {

using orv_maintain::model::DeviceStatus;
using orv_maintain::model::uuid_text;

constexpr Rgb kAccent{199, 104, 46}, kMuted{166, 158, 144}, kValue{242, 239, 233}, kDim{110, 104, 98},
    kFrame{51, 56, 61}, kSuccess{76, 140, 57}, kBusy{167, 115, 27}, kError{225, 69, 54}, kRowBg{69, 40, 24},
    kChooserText{255, 254, 251};

// The background stays unset, so text put with this style over a painted row loses that row's
// background unless the caller adds it again.
Style fg(Rgb c, bool bold = false) { return Style{c, std::nullopt, bold}; }

struct Span {
  std::string text;
  Style style;
};
using Line = std::vector<Span>;

// Writes styled lines into `r`, wrapped at its width between words; rows past its bottom are dropped.
void paragraph(Canvas& c, const Rect& r, const std::vector<Line>& lines) {
  // The spans are joined first because a word may run across two of them, and the break has to be
  // chosen for the line as a whole.
  int y = r.y;
  for (const auto& line : lines) {
    std::string joined;
    for (const auto& span : line) joined += span.text;
    // wrap() drops nothing, so its pieces follow the spans byte for byte.
    std::size_t span = 0, in_span = 0;
    for (const auto& piece : wrap(joined, r.width)) {
      if (y >= r.bottom()) return;
      int x = r.x;
      std::size_t left = piece.size();
      // Hands the bytes of one wrapped piece back to the spans they came from. With spans "ab" and
      // "c d" at width 3, the pieces are "abc " and "d": the first takes all of "ab" and two bytes
      // of "c d", and in_span = 2 lets the next piece resume at "d". An empty span takes no bytes
      // and is stepped over.
      while (left > 0 && span < line.size()) {
        const std::string& text = line[span].text;
        const std::size_t n = std::min(left, text.size() - in_span);
        x = c.put(x, y, std::string_view(text).substr(in_span, n), line[span].style, r);
        left -= n;
        in_span += n;
        if (in_span == text.size()) ++span, in_span = 0;
      }
      ++y;
    }
  }
}

// A bordered block with a title on the top edge (and optionally on the bottom); returns the inside.
Rect block(Canvas& c, const Rect& r, const Style& border, const std::string& title, const Style& title_style,
           const std::string& bottom_title = {}, const Style& bottom_style = {}) {
  // No room for a border and an inside: the empty rectangle makes the callers draw no content.
  if (r.width < 2 || r.height < 2) return {r.x, r.y, 0, 0};
  std::string h;
  for (int i = 0; i < r.width - 2; ++i) h += "─";
  c.put(r.x, r.y, "┌" + h + "┐", border, r);
  c.put(r.x, r.bottom() - 1, "└" + h + "┘", border, r);
  for (int y = r.y + 1; y < r.bottom() - 1; ++y) {
    c.put(r.x, y, "│", border, r);
    c.put(r.right() - 1, y, "│", border, r);
  }
  // Titles overwrite the border line but are clipped between the corners, so a long one is cut
  // before it reaches them.
  const Rect top_line{r.x + 1, r.y, r.width - 2, 1};
  c.put(r.x + 1, r.y, title, title_style, top_line);
  if (!bottom_title.empty()) {
    const Rect bottom_line{r.x + 1, r.bottom() - 1, r.width - 2, 1};
    c.put(r.x + 1, r.bottom() - 1, bottom_title, bottom_style, bottom_line);
  }
  return {r.x + 1, r.y + 1, r.width - 2, r.height - 2};
}

// A tag without a case here is shown in the error colour, so a newly added status needs its own
// case to look different.
Style status_style(const DeviceStatus& s) {
  switch (s.tag()) {
    case 0: case 4: case 5: case 6: return fg(kBusy);
    case 1: case 3: return fg(kMuted);
    case 2: return fg(kAccent);
    case 7: return fg(kSuccess);
    default: return fg(kError);
  }
}

std::string rate_option(std::uint32_t v) { return v == 1000 ? "1M" : fmt::format("{}K", v); }

// The CAN ID has no options and draw_editor prints it as a number itself, so whatever is not a
// baud rate is labelled as a protocol.
std::string option_label(EditField f, std::uint32_t v) {
  return f == EditField::Baudrate ? rate_option(v) : one_shot::protocol_label(v);
}

// Two lines: who and what state on the first, the keys of the connection on the second. At 80
// columns nothing is cut in either language.
void draw_header(const TuiApp& app, Canvas& c, const Rect& r) {
  const Rect first{r.x, r.y, r.width, 1}, second{r.x, r.y + 1, r.width, 1};
  int x = c.put(r.x, r.y, tr("cli.tui.title"), fg(kAccent, true), first);
  x = c.put(x, r.y, "   ", {}, first);
  if (app.connected) c.put(x, r.y, fmt::format("● {}", tr("conn.selected")), fg(kSuccess), first);
  else c.put(x, r.y, tr("conn.not_connected"), fg(kDim), first);
  const std::string lang = fmt::format("[l] {}", app.locale == "zh-CN" ? "中文" : "English");
  // Placed by columns, not bytes: "[l] 中文" takes 8 columns from the right edge. It is drawn last,
  // so on a narrow terminal it covers the end of the connection state.
  c.put(r.right() - text_width(lang), r.y, lang, fg(kMuted), first);

  std::vector<Span> l;
  l.push_back({fmt::format("[i] {}: ", tr("conn.interface")), fg(kMuted)});
  l.push_back({app.interface.value_or("—"), fg(kValue)});
  l.push_back({"   ", {}});
  l.push_back({fmt::format("[b] {}: ", tr("conn.baudrate")), fg(kMuted)});
  l.push_back({app.baudrate ? fmt::format("{} kbps", *app.baudrate) : tr("conn.baud.auto"), fg(kValue)});
  l.push_back({"   ", {}});
  l.push_back({fmt::format("[c] {}", tr(app.connected ? "conn.disconnect" : "conn.connect")), fg(kMuted)});
  x = r.x;
  // Each span starts where the previous one ended. Once the right edge is reached, put() keeps
  // returning it and the remaining spans draw nothing.
  for (const auto& s : l) x = c.put(x, second.y, s.text, s.style, second);
}

void draw_devices(TuiApp& app, Canvas& c, const Rect& r) {
  const Rect in = block(c, r, fg(kFrame), tr("device.title", {{"count", std::to_string(app.devices.size())}}), fg(kAccent));
  if (app.devices.empty()) {
    std::vector<Line> lines(1);
    if (app.connected) {
      lines[0] = {{tr("device.none"), fg(kMuted)}, {"  ", {}}, {tr("device.hint"), fg(kDim)}};
    } else {
      lines[0] = {{tr("device.not_connected"), fg(kMuted)}, {"  ", {}}, {tr("device.not_connected_hint"), fg(kDim)}};
    }
    paragraph(c, in, lines);
    return;
  }
  const auto sel_index = app.selected_index();

  // The symbol column, then eight columns one blank apart; the status takes the rest. A column is
  // never narrower than its title in the current language. Roomy columns where the status keeps
  // kStatusRoom columns beside them, else the narrowest that hold their values (80 columns).
  constexpr int kSymbol = 2, kStatusRoom = 20;
  const std::array<std::string, 8> titles{tr("device.uuid"),   tr("device.node"),     tr("device.version"),
                                          tr("device.product"), tr("device.can_id"),   tr("device.baudrate"),
                                          tr("device.protocol"), tr("device.status")};
  // Seven base widths only, as the status column gets what remains. With titles no wider than
  // these, the roomy set uses 2 + 54 + 7 gaps = 63 columns and the narrow one 48. Inside an
  // 80-column frame there are 78, and 78 - 63 = 15 is below kStatusRoom, so the narrow set is
  // taken and the status gets 30.
  const int roomy[] = {12, 5, 6, 8, 7, 7, 9};
  const int narrow[] = {10, 3, 5, 6, 3, 5, 7};
  int widths[8];
  // Fills widths[0..6] as well as returning the columns used, so a second call replaces the first
  // layout completely.
  auto lay_out = [&](const int* base) {
    int used = kSymbol;
    for (int i = 0; i < 7; ++i) used += (widths[i] = std::max(base[i], text_width(titles[i]))) + 1;
    return used;
  };
  int used = lay_out(roomy);
  if (in.width - used < kStatusRoom) used = lay_out(narrow);
  // May be wider than the space left; row_cells clips it at the inside edge.
  widths[7] = std::max({8, text_width(titles[7]), in.width - used});
  auto row_cells = [&](int y, const std::array<std::string, 8>& cells, const std::array<Style, 8>& styles) {
    int x = in.x + kSymbol;
    for (int i = 0; i < 8; ++i) {
      // Each value is clipped to its own column, so a long one can't run into its neighbour. A
      // column that starts beyond the right edge gets a width of zero or less and is skipped.
      const Rect cell{x, y, std::min(widths[i], in.right() - x), 1};
      if (cell.width > 0) c.put(x, y, cells[i], styles[i], cell);
      x += widths[i] + 1;
    }
  };
  const Style a = fg(kAccent);
  row_cells(in.y, titles, {a, a, a, a, a, a, a, a});

  // The title row takes one line of the inside.
  const int visible = std::max(0, in.height - 1);
  const std::size_t n = app.devices.size();
  std::size_t first = 0;
  // The window is worked out anew from the selection on each frame, with no stored scroll
  // position. With 10 visible rows and index 12 selected, first is 3 and rows 3 to 12 are shown,
  // the selected one at the bottom. Without a selection the list starts at the top.
  if (sel_index && visible > 0 && *sel_index >= static_cast<std::size_t>(visible))
    first = *sel_index - static_cast<std::size_t>(visible) + 1;
  for (std::size_t i = first; i < n && static_cast<int>(i - first) < visible; ++i) {
    const auto& d = app.devices[i];
    const int y = in.y + 1 + static_cast<int>(i - first);
    // Comparing an empty optional with an index gives false, so no row is highlighted when nothing
    // is selected.
    const bool sel = sel_index == i;
    Style base = sel ? Style{std::nullopt, kRowBg, true} : Style{};
    auto with = [&](Style s) {
      if (sel) {
        s.bg = kRowBg;
        s.bold = true;
      }
      return s;
    };
    if (sel) {
      // Painting the full width first colours the gaps between columns too. put() then replaces
      // the style of the cells it writes, which is why the texts on this row must carry kRowBg
      // themselves.
      c.paint({in.x, y, in.width, 1}, base);
      c.put(in.x, y, "▸ ", with(fg(kAccent)), in);
    }
    // Asked for, waiting for a write slot: not "avail" any more.
    const bool waiting = app.queued(d);
    row_cells(y,
              {uuid_text(d.uuid), d.node_id ? std::to_string(*d.node_id) : "—", d.version_text,
               fmt::format("0x{:04X}", d.product_id), d.can_id ? std::to_string(*d.can_id) : "—",
               one_shot::format_baud(d.can_baudrate), one_shot::protocol_label(d.protocol),
               waiting ? tr("cli.tui.queued") : one_shot::status_text(d)},
              {base, base, base, base, base, base, base, with(waiting ? fg(kBusy) : status_style(d.status))});
  }
}

void draw_log(TuiApp& app, Canvas& c, const Rect& r) {
  const Rect in = block(c, r, fg(kFrame), tr("log.title"), fg(kAccent));
  // The empty check must come first: size() - 1 below is unsigned and would wrap round for an
  // empty log.
  if (in.height <= 0 || app.log_lines.empty()) return;
  // The lines that fit once wrapped, ending at the newest one (or as far back as scrolled), so
  // that a long line never pushes the line at the end out of view.
  app.log_scroll = std::min(app.log_scroll, app.log_lines.size() - 1);
  // One past the last line shown. The limit on log_scroll keeps this at 1 or more, so even fully
  // scrolled back the oldest line is visible. The limited value is stored in the app, so scrolling
  // forward again starts from a real position.
  const std::size_t end = app.log_lines.size() - app.log_scroll;
  std::size_t from = end;
  for (int rows = 0; from > 0;) {
    // Counts back from the end, wrapping only the lines that may be seen and not the whole log. It
    // uses the same width as paragraph(), so the row counts agree. With 5 rows and lines that wrap
    // to 2 each, the totals run 2, 4, 6 and the loop stops with two lines. The `from < end` test
    // accepts the first line even if it is taller than the box; paragraph() then cuts its tail.
    rows += static_cast<int>(wrap(app.log_lines[from - 1], in.width).size());
    if (rows > in.height && from < end) break;
    --from;
  }
  std::vector<Line> lines;
  for (std::size_t i = from; i < end; ++i) lines.push_back({{app.log_lines[i], {}}});
  paragraph(c, in, lines);
  if (app.log_scroll > 0) {
    const std::string more = tr("cli.tui.log_more", {{"n", std::to_string(app.log_scroll)}});
    // Written over the bottom border, right-aligned against the corner.
    c.put(r.right() - 1 - text_width(more), r.bottom() - 1, more, fg(kDim), {r.x + 1, r.bottom() - 1, r.width - 2, 1});
  }
}

// The key list, items kept whole, on as many lines as the width needs.
std::vector<std::string> help_lines(const std::string& help, int width) {
  std::vector<std::string> items, lines;
  // Items are separated by two blanks, so a single blank inside an item doesn't split it. Longer
  // runs of blanks can give empty items, which are left out.
  for (std::size_t at = 0; at <= help.size();) {
    const auto next = help.find("  ", at);
    const auto item = help.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (!item.empty()) items.push_back(item);
    if (next == std::string::npos) break;
    at = next + 2;
  }
  for (const auto& item : items) {
    // The 2 is the separator. At width 20, three items of 8 columns give 8 + 2 + 8 = 18 on one
    // line, and the third, needing 28, starts the next. An item wider than the terminal gets its
    // own line and is cut when drawn.
    if (!lines.empty() && text_width(lines.back()) + 2 + text_width(item) <= width) lines.back() += "  " + item;
    else lines.push_back(item);
  }
  return lines;
}

void draw_quit_question(const TuiApp& app, Canvas& c) {
  const Rect r = TuiApp::centered_rect(70, 40, c.area());
  // The box lies over a frame already drawn, so its area is blanked first; otherwise the old text
  // would show through wherever the box writes nothing.
  c.clear(r);
  std::string list;
  for (auto uuid : app.cut_off()) list += (list.empty() ? "" : ", ") + uuid_text(uuid);
  const Rect in = block(c, r, fg(kAccent), tr("close_confirm.title"), fg(kAccent), tr("cli.tui.quit_keys"), fg(kDim));
  paragraph(c, in, {{{tr("cli.tui.quit_text", {{"list", list}}), fg(kValue)}}});
}

void draw_popup(const TuiApp& app, Canvas& c) {
  // Needs iface_popup to be set; draw() checks that before calling.
  const auto& p = *app.iface_popup;
  const Rect r = TuiApp::centered_rect(46, 30, c.area());
  c.clear(r);
  const std::string keys = fmt::format("↑↓ {}  Enter {}  r {}  Esc {}", tr("device.refresh"), tr("config.write"),
                                       tr("firmware.scan"), tr("config.back"));
  const Rect in = block(c, r, fg(kAccent), tr("cli.tui.iface_popup"), fg(kAccent), keys, fg(kDim));
  // A list longer than the box scrolls so that the highlighted name stays in view.
  const std::size_t rows = static_cast<std::size_t>(std::max(0, in.height));
  // With 5 rows and item 7 selected, first is 3 and items 3 to 7 are shown. With no rows at all it
  // stays 0 and the loop draws nothing.
  const std::size_t first = rows > 0 && p.selected >= rows ? p.selected - rows + 1 : 0;
  for (std::size_t i = first; i < p.items.size() && i - first < rows; ++i) {
    const int y = in.y + static_cast<int>(i - first);
    if (i == p.selected) {
      const Style hi{kChooserText, kAccent, false};
      c.paint({in.x, y, in.width, 1}, hi);
      c.put(in.x, y, p.items[i], hi, in);
    } else {
      c.put(in.x, y, p.items[i], {}, in);
    }
  }
}

// Needs `edit` to be set, which draw() checks.
void draw_editor(const TuiApp& app, Canvas& c) {
  const auto& e = *app.edit;
  const Rect r = TuiApp::centered_rect(58, 32, c.area());
  c.clear(r);
  const Rect in = block(c, r, fg(kAccent), tr("cli.tui.edit_title", {{"uuid", uuid_text(e.uuid)}}), fg(kAccent));
  // The editor holds only a UUID, so the device is looked up on each frame. If it is no longer
  // listed, row stays null and the fields show a dash in place of a value.
  const DeviceUi* row = nullptr;
  for (const auto& d : app.devices)
    if (d.uuid == e.uuid) row = &d;

  std::vector<Line> lines;
  const EditField fields[] = {EditField::CanId, EditField::Baudrate, EditField::Protocol};
  const char* labels[] = {"device.can_id", "device.baudrate", "device.protocol"};
  for (int i = 0; i < 3; ++i) {
    const EditField f = fields[i];
    const bool current = f == e.field;
    Line l;
    l.push_back({current ? "▸" : " ", fg(kAccent)});
    l.push_back({fmt::format(" {}: ", tr(labels[i])), current ? fg(kAccent, true) : fg(kMuted)});
    // The field being edited shows what the user is choosing or typing; the other fields, and the
    // current one before editing starts, show the device's own value.
    if (current && e.option_index) {
      const auto opts = options(f);
      for (std::size_t k = 0; k < opts.size(); ++k) {
        if (k > 0) l.push_back({" ", {}});
        l.push_back({fmt::format("[{}]", option_label(f, opts[k])), k == *e.option_index ? fg(kAccent, true) : fg(kMuted)});
      }
    } else if (current && e.input) {
      l.push_back({fmt::format("[{}█]", *e.input), {}});
    } else {
      std::optional<std::uint32_t> v;
      if (row) v = f == EditField::CanId ? row->can_id : f == EditField::Baudrate ? row->can_baudrate : row->protocol;
      std::string text = "—";
      if (v) text = f == EditField::CanId ? std::to_string(*v) : option_label(f, *v);
      l.push_back({fmt::format("[{}]", text), {}});
    }
    lines.push_back(std::move(l));
  }
  // The error goes before the hint because paragraph() drops rows past the bottom: in a box that
  // is too small the hint is lost first.
  if (e.error) lines.push_back({{fmt::format("⚠ {}", *e.error), fg(kError)}});
  lines.push_back({{e.option_index ? tr("cli.tui.edit_hint_option") : tr("cli.tui.edit_hint"), fg(kDim)}});
  paragraph(c, in, lines);
}

}  // namespace

// Integer arithmetic rounds down throughout. For 46 by 30 percent of an 80x24 screen: left = 80 *
// 27 / 100 = 21, top = 24 * 35 / 100 = 8, width 36, height 7, which leaves 34x5 inside a border.
Rect TuiApp::centered_rect(int percent_x, int percent_y, const Rect& area) {
  const int top = area.height * ((100 - percent_y) / 2) / 100;
  const int h = area.height * percent_y / 100;
  const int left = area.width * ((100 - percent_x) / 2) / 100;
  const int w = area.width * percent_x / 100;
  return {area.x + left, area.y + top, w, h};
}

// Stacks header, devices, log and help from top to bottom, then lays the open dialogs over them.
// It can't be const, because draw_log limits log_scroll while drawing.
void TuiApp::draw(Canvas& c) {
  const Rect a = c.area();
  constexpr int kHeader = 2, kMinLog = 6, kMinDevices = 6;
  const auto help = help_lines(tr("cli.tui.help"), a.width);
  // At most three help lines are shown, so a narrow terminal doesn't lose its rows to the key
  // list.
  const int help_h = static_cast<int>(std::min<std::size_t>(help.size(), 3));
  // The log takes two fifths of what is left: more lines on a taller terminal.
  const int rest = std::max(0, a.height - kHeader - help_h);
  // On 24 rows with two help lines, rest is 20, the log gets 8 and the devices 12, which fills the
  // screen exactly. On 14 rows rest is 10, but the minimums take 6 + 6, so the help lines fall
  // below the canvas and put() drops them.
  const int log_h = std::max(kMinLog, rest * 2 / 5);
  const int devices_h = std::max(kMinDevices, rest - log_h);
  const Rect header{a.x, a.y, a.width, kHeader};
  const Rect dev{a.x, a.y + kHeader, a.width, devices_h};
  const Rect log{a.x, dev.bottom(), a.width, log_h};
  draw_header(*this, c, header);
  draw_devices(*this, c, dev);
  draw_log(*this, c, log);
  for (int i = 0; i < help_h; ++i) {
    const Rect line{a.x, log.bottom() + i, a.width, 1};
    c.put(line.x, line.y, help[static_cast<std::size_t>(i)], fg(kDim), line);
  }
  // Later dialogs cover earlier ones, so the quit question stays on top whatever else is open.
  if (iface_popup) draw_popup(*this, c);
  if (edit) draw_editor(*this, c);
  if (quit_question) draw_quit_question(*this, c);
}

}  // namespace orv_maintain_cli::tui
