/*
 * Turns a plot widget's state into positioned overlay items: frame, axis titles, point labels,
 * tick labels, cursor readout, help and legend. layout_overlay first cuts the frame down to the
 * stack and the plot bounds, because the later items are placed against one of those two. Order in
 * the lists carries meaning: hit searches `over` from its end, so an item added later wins a
 * click. legend_entries supplies the legend rows to both the layout and overlay_key, which
 * collects widget state and style in a value of its own.
 */
#include "plot/overlay.hpp"

#include <algorithm>

#include "plot/bindings.hpp"

namespace plot {

namespace {
using Role = OverlayItem::Role;

constexpr float kFramePad = 3, kAreaPad = 2;
constexpr float kButtonPadX = 6, kButtonPadY = 4;  // text buttons of the legend header

bool has_label(const std::optional<std::string>& l) { return l && !l->empty(); }

OverlayItem text_item(Role role, Rect r, std::string text, float size, Color color) {
  OverlayItem it{role, r, std::move(text), size, color, std::nullopt, std::nullopt, 0};
  return it;
}
OverlayItem box_item(Role role, Rect r, const ContainerStyle& style) {
  OverlayItem it{role, r, {}, 0, style.text.value_or(Color{}), style, std::nullopt, 0};
  return it;
}
}  // namespace

// Rows come out as series, vertical lines, horizontal lines, then fills, each group in its
// container's order. Entries without a label are left out, while hidden ones stay with their flag
// set, so the legend can still offer them for switching on again.
std::vector<LegendEntry> legend_entries(const PlotWidget& w) {
  std::vector<LegendEntry> out;
  for (const auto& [id, s] : w.series) {
    // A series with neither a line nor a marker style draws nothing, so a label alone earns it no
    // row.
    if (!has_label(s.label) || (!s.line_style && !s.marker_style)) continue;
    out.push_back({*s.label, id, s.color,
                   s.marker_style ? std::optional<std::uint32_t>(s.marker_style->shape) : std::nullopt, s.line_style,
                   w.hidden.contains(id)});
  }
  for (const auto* lines : {&w.vlines, &w.hlines})
    for (const auto& [id, l] : *lines)
      if (has_label(l.label)) out.push_back({*l.label, id, l.color, std::nullopt, l.style, w.hidden.contains(id)});
  for (const auto& [id, f] : w.fills)
    if (has_label(f.label)) out.push_back({*f.label, id, f.color, std::nullopt, std::nullopt, w.hidden.contains(id)});
  return out;
}

// Counts matches through `under` and then `over`; nth is zero-based, so nth = 2 returns the third
// item of that role, and null means there are fewer. The pointer goes into the layout's own lists
// and must not outlive them.
const OverlayItem* OverlayLayout::find(Role role, std::size_t nth) const {
  for (const auto* list : {&under, &over})
    for (const auto& it : *list)
      if (it.role == role && nth-- == 0) return &it;
  return nullptr;
}

// Items without a click message do not block those beneath them: a click on a blank part of the
// legend box goes on to any clickable item added earlier at that spot.
std::optional<PlotMessage> OverlayLayout::hit(float x, float y) const {
  for (auto it = over.rbegin(); it != over.rend(); ++it)
    if (it->on_click && it->rect.contains(x, y)) return it->on_click;
  return std::nullopt;
}

OverlayLayout layout_overlay(const PlotWidget& w, const PlotStyle& style, float width, float height,
                             const TextMeasure& measure, const TickText& tick_text) {
  OverlayLayout out;
  out.under.reserve(4);
  // Two items per possible legend row, a swatch and a label, plus a few fixed ones. This is only a
  // capacity estimate: point labels and help lines may push past it.
  out.over.reserve(w.x_ticks.size() + w.y_ticks.size() + 2 * (w.series.size() + w.vlines.size() + w.hlines.size() + w.fills.size()) + 8);
  auto label_of = [&](const TickFormatter& f, const Tick& t) { return tick_text ? tick_text(f, t) : (*f)(t); };
  const Rect frame{0, 0, width, height};
  out.under.push_back(box_item(Role::Frame, frame, style.frame));
  Rect inner{kFramePad, kFramePad, std::max(0.0f, width - 2 * kFramePad), std::max(0.0f, height - 2 * kFramePad)};

  // Axis titles around the stack.
  Rect stack = inner;
  // The y title takes its strip from the left before the x title is placed, so the x title is
  // centred on the narrowed stack, whereas the y title is centred on the full inner height.
  if (!w.y_label.empty()) {
    auto [tw, th] = measure(w.y_label, w.axis_label_size);
    stack.x += tw;
    stack.w = std::max(0.0f, stack.w - tw);
    const float y = inner.y + (inner.h - th) * 0.5f;
    out.under.push_back(text_item(Role::AxisTitleY, {inner.x, y, tw, th}, w.y_label, w.axis_label_size,
                                  style.axis_label_color));
  }
  if (!w.x_label.empty()) {
    auto [tw, th] = measure(w.x_label, w.axis_label_size);
    stack.h = std::max(0.0f, stack.h - th);
    out.under.push_back(text_item(Role::AxisTitleX, {stack.x + (stack.w - tw) * 0.5f, stack.bottom(), tw, th},
                                  w.x_label, w.axis_label_size, style.axis_label_color));
  }
  // The plot area can be sized only after both titles have taken their space, yet it goes directly
  // after the frame and before the titles, hence the insert at index 1. This relies on the frame
  // being the first item.
  out.under.insert(out.under.begin() + 1, box_item(Role::PlotArea, stack, style.plot_area));
  // Without titles, a 400 x 300 widget gives a 394 x 294 stack at (3, 3) and plot bounds of 390 x
  // 290 at (5, 5).
  out.plot_bounds = {stack.x + kAreaPad, stack.y + kAreaPad, std::max(0.0f, stack.w - 2 * kAreaPad),
                     std::max(0.0f, stack.h - 2 * kAreaPad)};
  const Rect& pb = out.plot_bounds;

  // Point labels at hovered, then picked points.
  for (const auto* map : {&w.hovered, &w.picked})
    for (const auto& [key, h] : *map) {
      if (!h.label || !h.screen || w.hidden.contains(key.series)) continue;
      auto [tw, th] = measure(*h.label, 14);
      const float bw = tw + 12, bh = th + 12;
      auto [x, y] = *h.screen;
      float lx = x + 8, ly = y + 8;
      // Past 80 % of the width the label flips to the left of its point: in bounds 400 wide, x =
      // 350 exceeds 320, so a box 60 wide starts at 282 instead of 358. The y test does the same
      // upwards. Both work relative to the plot bounds, whose origin is added when the item is
      // built.
      if (pb.w > 0 && x > 0.8f * pb.w) lx = x - 8 - bw;
      if (pb.h > 0 && y > 0.8f * pb.h) ly = y - 8 - bh;
      OverlayItem it = box_item(Role::PointLabel, {pb.x + lx, pb.y + ly, bw, bh}, style.point_label);
      it.text = *h.label;
      it.text_size = 14;
      out.over.push_back(std::move(it));
    }

  // Corner overlay: [readout, ?] with the help panel below, right-aligned, 4 px from the corner.
  const auto entries = legend_entries(w);
  const bool legend_in_view = w.legend_shown && !entries.empty();
  {
    float row_w = 0, row_h = 0;
    std::optional<Rect> readout, button;
    std::pair<float, float> rsz{}, bsz{};
    if (w.cursor_readout_shown && w.cursor_readout) {
      auto [tw, th] = measure(w.cursor_readout->text, 12);
      // 6 px of padding per side. It also makes the width positive, which is how the steps below
      // tell that there is a readout to place.
      rsz = {tw + 12, th + 12};
      row_w += rsz.first;
      row_h = std::max(row_h, rsz.second);
    }
    const std::string btn = w.controls_expanded ? "×" : "?";
    if (w.controls_shown) {
      auto [tw, th] = measure(btn, 12);
      bsz = {tw + 12, th + 12};
      if (row_w > 0) row_w += 6;
      row_w += bsz.first;
      row_h = std::max(row_h, bsz.second);
    }
    const float right = stack.right() - 4;
    float top = stack.y + 4;
    if (row_w > 0) {
      // A readout 80 wide and a button 20 wide make row_w = 80 + 6 + 20 = 106, so the button ends
      // exactly at `right`.
      float x = right - row_w;
      if (rsz.first > 0) {
        OverlayItem it = box_item(Role::ReadoutBox, {x, top, rsz.first, rsz.second}, style.readout_box);
        it.text = w.cursor_readout->text;
        it.text_size = 12;
        out.over.push_back(std::move(it));
        x += rsz.first + 6;
      }
      if (bsz.first > 0) {
        OverlayItem it = text_item(Role::HelpButton, {x, top, bsz.first, bsz.second}, btn, 12,
                                   style.help_panel.text.value_or(style.axis_label_color));
        it.box = style.help_panel;
        it.on_click = PlotMessage{msg::ToggleControls{}};
        out.over.push_back(std::move(it));
      }
      // Without a row `top` stays put and the help panel moves up into its place.
      top += row_h + 6;
    }
    if (w.controls_expanded) {
      std::vector<std::string> lines{"Controls"};
      for (auto& l : help_lines(w.bindings, legend_in_view)) lines.push_back(std::move(l));
      std::vector<std::pair<float, float>> sizes;
      float pw = 0, ph = 0;
      for (const auto& l : lines) {
        sizes.push_back(measure(l, 12));
        pw = std::max(pw, sizes.back().first);
        ph += sizes.back().second;
      }
      // 2 px between lines and none after the last, so three lines add 4. The title is always in
      // the list, which keeps size() - 1 from wrapping below zero.
      ph += 2.0f * static_cast<float>(lines.size() - 1);
      const Rect panel{right - (pw + 16), top, pw + 16, ph + 16};
      out.over.push_back(box_item(Role::HelpPanel, panel, style.help_panel));
      const Color ink = style.help_panel.text.value_or(style.axis_label_color);
      float y = panel.y + 8;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        out.over.push_back(text_item(i == 0 ? Role::HelpTitle : Role::HelpLine,
                                     {panel.x + 8, y, sizes[i].first, sizes[i].second}, lines[i], 12, ink));
        y += sizes[i].second + 2;
      }
    }
  }

  // Tick labels: x along the bottom of the stack, y down its left side.
  if (w.x_tick_formatter && *w.x_tick_formatter)
    for (const auto& t : w.x_ticks) {
      std::string s = label_of(w.x_tick_formatter, t.tick);
      auto [tw, th] = measure(s, w.tick_label_size);
      // Shifts the label left by 2 px per byte of its text, a rough centring that does not use the
      // measured width: six ASCII characters at screen 100 start at 88. The clamp keeps labels
      // near the left edge from starting outside the stack.
      const float pad = std::max(0.0f, t.screen - 2.0f * static_cast<float>(s.size()));
      out.over.push_back(text_item(Role::TickLabelX, {stack.x + pad, stack.bottom() - th, tw, th}, std::move(s),
                                   w.tick_label_size, style.tick_label_color));
    }
  float y_labels_w = 0;  // widest y tick label: a top-left legend starts to its right
  if (w.y_tick_formatter && *w.y_tick_formatter)
    for (const auto& t : w.y_ticks) {
      std::string s = label_of(w.y_tick_formatter, t.tick);
      auto [tw, th] = measure(s, w.tick_label_size);
      y_labels_w = std::max(y_labels_w, tw);
      out.over.push_back(text_item(Role::TickLabelY, {stack.x, stack.y + std::max(0.0f, t.screen - 5.0f), tw, th},
                                   std::move(s), w.tick_label_size, style.tick_label_color));
    }

  // Legend.
  if (legend_in_view) {
    const std::string head = (w.legend_collapsed ? "▶ " : "▼ ") + w.legend_title;
    auto [hw, hh] = measure(head, 12);
    const float head_w = hw + 2 * kButtonPadX, head_h = hh + 2 * kButtonPadY;
    float box_w = head_w, box_h = head_h;
    std::vector<std::pair<float, float>> label_sizes;
    if (!w.legend_collapsed) {
      box_w = head_w + 8;
      box_h = head_h + 8;
      for (const auto& e : entries) {
        label_sizes.push_back(measure(e.label, 12));
        const float row_h = std::max(16.0f, label_sizes.back().second);
        // From left to right: 4 margin, 16 for the swatch column, 4 gap, the label, 4 margin. The
        // x offsets in the row loop below must agree with this sum.
        box_w = std::max(box_w, 16 + 4 + label_sizes.back().first + 8);
        // A 22 px header and two 16 px rows give 22 + 8 + 2 * (4 + 16) = 70. The row loop has to
        // compute row_h the same way, or the rows no longer fit the box.
        box_h += 4 + row_h;
      }
    }
    const LegendAlignment al = w.legend_alignment.value_or(LegendAlignment{});
    const auto off = w.legend_offset.value_or(std::pair<float, float>{0, 0});
    // A left-aligned legend at the top would hide the ends of long y tick labels (6-digit values).
    const float left = al.horizontal == HAlign::Left && al.vertical == VAlign::Top && y_labels_w > 0
                           ? std::max(off.first, y_labels_w + 6)
                           : off.first;
    // The offset trims the area from the left and top only. On a wider stack, an x offset of 40
    // moves a left-aligned legend by 40 and a centred one by 20, and leaves a right-aligned one
    // where it was.
    const Rect area{stack.x + left, stack.y + off.second, std::max(0.0f, stack.w - left),
                    std::max(0.0f, stack.h - off.second)};
    float x = area.x, y = area.y;
    if (al.horizontal == HAlign::Center) x = area.x + (area.w - box_w) * 0.5f;
    if (al.horizontal == HAlign::Right) x = area.right() - box_w;
    if (al.vertical == VAlign::Center) y = area.y + (area.h - box_h) * 0.5f;
    if (al.vertical == VAlign::Bottom) y = area.bottom() - box_h;
    const Color ink = style.legend.text.value_or(style.axis_label_color);
    if (w.legend_collapsed) {
      OverlayItem it = text_item(Role::LegendHeader, {x, y, head_w, head_h}, head, 12, ink);
      it.on_click = PlotMessage{msg::ToggleLegend{}};
      out.over.push_back(std::move(it));
    } else {
      out.over.push_back(box_item(Role::LegendBox, {x, y, box_w, box_h}, style.legend));
      OverlayItem head_it = text_item(Role::LegendHeader, {x + 4, y + 4, head_w, head_h}, head, 12, ink);
      head_it.on_click = PlotMessage{msg::ToggleLegend{}};
      out.over.push_back(std::move(head_it));
      float ry = y + 4 + head_h + 4;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        const Color c = e.hidden ? kHiddenGrey : e.color.with_alpha(1.0f);
        const float row_h = std::max(16.0f, label_sizes[i].second);
        OverlayItem sw = text_item(Role::LegendSwatch, {x + 4 + 2, ry + (row_h - 12) * 0.5f, 12, 12}, {}, 0, c);
        sw.id = e.id;
        // Only the swatch toggles visibility. The label carries the same id but no message, so hit
        // passes over it.
        sw.on_click = PlotMessage{msg::ToggleVisibility{e.id}};
        out.over.push_back(std::move(sw));
        OverlayItem lab = text_item(Role::LegendLabel,
                                    {x + 4 + 16 + 4, ry + (row_h - label_sizes[i].second) * 0.5f,
                                     label_sizes[i].first, label_sizes[i].second},
                                    e.label, 12, c);
        lab.id = e.id;
        out.over.push_back(std::move(lab));
        ry += row_h + 4;
      }
    }
  }
  return out;
}

OverlayKey overlay_key(const PlotWidget& w, const PlotStyle& style, float width, float height) {
  OverlayKey k;
  k.width = width;
  k.height = height;
  k.style = style;
  k.x_label = w.x_label;
  k.y_label = w.y_label;
  k.axis_label_size = w.axis_label_size;
  k.tick_label_size = w.tick_label_size;
  // The hidden flag goes in beside label and position because the layout drops the labels of
  // hidden series.
  for (auto [map, out] : {std::pair{&w.hovered, &k.hovered}, std::pair{&w.picked, &k.picked}})
    for (const auto& [key, h] : *map) out->push_back({h.label, h.screen, w.hidden.contains(key.series)});
  k.legend = legend_entries(w);
  k.legend_shown = w.legend_shown;
  k.legend_collapsed = w.legend_collapsed;
  k.legend_alignment = w.legend_alignment;
  k.legend_offset = w.legend_offset;
  k.cursor_readout_shown = w.cursor_readout_shown;
  if (w.cursor_readout) k.readout = w.cursor_readout->text;
  k.controls_shown = w.controls_shown;
  k.controls_expanded = w.controls_expanded;
  k.bindings = w.bindings;
  // A formatter is a shared function: the same one formats a tick alike.
  k.x_formatter = w.x_tick_formatter && *w.x_tick_formatter ? w.x_tick_formatter.get() : nullptr;
  // A pointer to an empty function counts as no formatter, the same test the layout makes. The key
  // holds a plain address, which does not keep the formatter alive.
  k.y_formatter = w.y_tick_formatter && *w.y_tick_formatter ? w.y_tick_formatter.get() : nullptr;
  // Without a formatter no tick labels are laid out, so moving ticks then leave the key unchanged.
  if (k.x_formatter) k.x_ticks = w.x_ticks;
  if (k.y_formatter) k.y_ticks = w.y_ticks;
  return k;
}

}  // namespace plot
