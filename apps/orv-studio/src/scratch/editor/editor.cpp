/*
 * Turns mouse, wheel, key and text input into workspace edits, view movement, field edits and
 * popups. handle_event sends each event on; a press settles an open popup or text edit first, then
 * may start a drag, an edit, a popup or a scroll, which moves update and the release finishes. A
 * dragged chain is cut loose at the press and is placed, deleted or restored later. Block
 * positions come from a layout cached by workspace revision and node list version. Pointer input
 * arrives in screen pixels and is turned into world coordinates for the canvas.
 */
#include "scratch/editor/editor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "data/number.hpp"
#include "data/text.hpp"
#include "orv_common/i18n.hpp"

namespace scratch::editor {

namespace {

// Screen pixels inside the palette. A press from x 188 up to the palette's edge works the
// scrollbar, though the thumb itself takes only 190 to 197.
constexpr float kScrollZoneX = 188;
constexpr float kThumbX0 = 190;
constexpr float kThumbX1 = 198;  // exclusive: pixels 190…197
constexpr float kMinThumb = 28;

/// Byte offset of character `k` of a UTF-8 text.
std::size_t byte_of(std::string_view s, std::size_t k) {
  // Steps over a lead byte and its continuation bytes (10xxxxxx). In "aéb" character 2 starts at
  // byte 3; a k past the end gives the size.
  std::size_t i = 0;
  for (std::size_t n = 0; i < s.size() && n < k; ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

double field_or(const document::Block* b, std::string_view name, double fallback) {
  if (!b) return fallback;
  const auto it = b->fields.find(name);
  return it == b->fields.end() ? fallback : it->second;
}

/// The value of a typed field text: a decimal field takes a real number, an integer field an
/// integer, each within the field's limit; none when the text is refused.
std::optional<double> parse_field_text(std::string_view s, bool decimal, std::optional<document::FieldLimit> limit) {
  if (decimal) {
    const auto v = data::parse_real(s);
    if (!v) return std::nullopt;
    if (limit && (*v < static_cast<double>(limit->min) || *v > static_cast<double>(limit->max))) return std::nullopt;
    return *v;
  }
  const auto range = limit.value_or(document::FieldLimit{INT32_MIN, INT32_MAX});
  const auto v = data::parse_integer(s, {range.min, range.max});
  if (!v) return std::nullopt;
  return static_cast<double>(*v);
}

/// The caption a field stands after on its block ("wait", "max velocity"), translated; the field's
/// name when no caption precedes it.
std::string field_caption(BlockKind kind, std::string_view field, const document::Fields& fields) {
  std::string caption(field);
  for (const auto& seg : document::segments(kind, fields)) {
    // The latest text before the field wins. If the field is not among the segments, its bare name
    // is returned whatever captions were seen.
    if (const auto* t = seg.get_if<document::Segment::Text>()) caption = i18n::translate(t->key);
    if (seg.field() == field) return caption;
  }
  return std::string(field);
}

std::optional<SnapTarget> nearest(std::span<const ConnectionPoint> points, float px, float py, float zoom,
                                  const std::vector<BlockId>* skip) {
  // 30 screen pixels in world units: 15 at zoom 2. The floor of 0.01 keeps the division finite.
  const float radius = 30.0f / std::max(zoom, 0.01f);
  std::optional<SnapTarget> best;
  float best_d = 0;
  for (const auto& p : points) {
    if (skip && std::find(skip->begin(), skip->end(), p.block) != skip->end()) continue;
    // Where the dragged block's top-left corner would come to lie; px and py are where that corner
    // is now.
    const Point cand{p.x - layout::kMargin, p.y};
    const float d = std::hypot(cand.x - px, cand.y - py);
    if (d < radius && (!best || d < best_d)) {
      best = SnapTarget{p.block, {p.x, p.y}, cand, p.kind};
      best_d = d;
    }
  }
  return best;
}

}  // namespace

// ---- popup ----

float DropdownPopup::width() const {
  float w = 0;
  for (const auto& o : options) w = std::max(w, layout::estimate_text_width(o.label));
  return std::max(120.0f, w + 8);
}

std::optional<std::size_t> DropdownPopup::row_at(float x, float y) const {
  const float w = width();
  if (x < anchor.x + kPopupInset || x > anchor.x + w - kPopupInset) return std::nullopt;
  const float top = anchor.y + anchor.h + kPopupInset;
  for (std::size_t i = 0; i < options.size(); ++i) {
    const float y0 = top + kPopupRowHeight * static_cast<float>(i);
    // Both edges count, so a point on the line between two rows goes to the upper one.
    if (y >= y0 && y <= y0 + kPopupRowHeight) return i;
  }
  return std::nullopt;
}

std::vector<PopupOption> dropdown_option_labels(std::span<const document::DropdownOption> options) {
  std::vector<PopupOption> out;
  out.reserve(options.size());
  for (const auto& o : options) out.push_back({o.value, i18n::translate(o.label_key)});
  return out;
}

void collect_chain_ids(const Workspace& ws, BlockId id, std::vector<BlockId>& out) { ws.collect_chain(id, out); }

std::optional<SnapTarget> nearest_snap_point(std::span<const ConnectionPoint> points, BlockKind kind, float px,
                                             float py, float zoom) {
  if (document::spec(kind).shape == document::BlockShape::Hat) return std::nullopt;
  return nearest(points, px, py, zoom, nullptr);
}

std::optional<SnapTarget> nearest_snap_point_for_chain(std::span<const ConnectionPoint> points, const Workspace& ws,
                                                       BlockId dragged, float px, float py, float zoom) {
  if (ws.block_shape(dragged) == document::BlockShape::Hat) return std::nullopt;
  std::vector<BlockId> own;
  // Its own blocks are left out, because can_attach refuses a target inside the chain.
  ws.collect_chain(dragged, own);
  return nearest(points, px, py, zoom, &own);
}

// ---- editor ----

Editor::Editor() = default;

std::optional<layout::EditState> Editor::edit_state() const {
  if (!text_edit) return std::nullopt;
  return layout::EditState{text_edit->block, text_edit->field, text_edit->text};
}

// An unchanged list keeps the cached layout. The comparison follows the order, so the same nodes
// reordered count as a change.
void Editor::set_known_nodes(std::span<const std::uint8_t> nodes) {
  if (std::equal(nodes.begin(), nodes.end(), known_nodes.begin(), known_nodes.end())) return;
  known_nodes.assign(nodes.begin(), nodes.end());
  ++known_nodes_version;
  cache.key.reset();
}

// Selection, edit, popup and drag hold block ids, and ids start at 1 in each workspace, so the old
// ones could name unrelated blocks in the new program.
void Editor::set_workspace(Workspace ws) {
  workspace = std::move(ws);
  selection.reset();
  text_edit.reset();
  popup.reset();
  drag = drag::None{};
  snap_preview.reset();
  highlights.clear();
  cache.key.reset();  // a replacing workspace may reuse revision numbers of its own history
  clamp_palette_scroll();
}

// Lays out the stored values, without the text being typed. The result is a reference into the
// cache, so blocks and points taken from it do not outlast the next rebuild.
const LayoutCache& Editor::cached_layout() {
  const std::pair key{workspace.revision(), known_nodes_version};
  if (cache.key != key) {
    cache.blocks = layout::layout_stacks(workspace, std::nullopt, known_nodes);
    cache.points = layout::connection_points(cache.blocks);
    cache.key = key;
    ++cache.rebuilds;
  }
  return cache;
}

void Editor::set_canvas_height(float h) {
  canvas_height = std::max(h, 0.0f);
  clamp_palette_scroll();
}

// Content 500 high in a canvas of 300 scrolls from 0 to 200; content that fits stays at 0.
void Editor::clamp_palette_scroll() {
  const float c = layout::palette_geometry();
  palette_scroll = std::min(std::max(c - canvas_height, 0.0f), std::max(palette_scroll, 0.0f));
}

// cursor plus grab is the top-left corner of the dragged piece. A dragged chain is still in the
// workspace, so it is laid out from its root.
std::vector<LaidOutBlock> Editor::drag_ghost() const {
  if (const auto* n = std::get_if<drag::NewBlock>(&drag))
    return {layout::measure_block(n->kind, known_nodes, cursor.x + n->grab.x, cursor.y + n->grab.y)};
  if (const auto* c = std::get_if<drag::Chain>(&drag))
    return layout::layout_one(workspace, c->root, {}, std::nullopt, known_nodes, cursor.x + c->grab.x,
                              cursor.y + c->grab.y)
        .first;
  return {};
}

std::vector<LaidOutBlock> Editor::drag_ghost_at_origin() const {
  if (const auto* n = std::get_if<drag::NewBlock>(&drag)) return {layout::measure_block(n->kind, known_nodes, 0, 0)};
  if (const auto* c = std::get_if<drag::Chain>(&drag))
    return layout::layout_one(workspace, c->root, {}, std::nullopt, known_nodes, 0, 0).first;
  return {};
}

// The gap is as high as the box around all ghost blocks, from the smallest top to the largest
// bottom; without a snap target the default gap is returned.
layout::DropGap Editor::drop_gap() const {
  if (!snap_preview) return {};
  const auto ghost = drag_ghost();
  float top = 0, bottom = 0;
  for (std::size_t i = 0; i < ghost.size(); ++i) {
    const auto& r = ghost[i].rect;
    top = i == 0 ? r.y : std::min(top, r.y);
    bottom = i == 0 ? r.y + r.h : std::max(bottom, r.y + r.h);
  }
  return {snap_preview->block, std::max(bottom - top, 0.0f),
          snap_preview->kind == layout::ConnectionKind::Body ? layout::DropGap::Kind::BodyMouth
                                                             : layout::DropGap::Kind::After};
}

std::optional<Rect> Editor::edit_box() const {
  if (!text_edit) return std::nullopt;
  const auto b = layout::find_laid_out(workspace, text_edit->block, edit_state(), known_nodes);
  if (!b) return std::nullopt;
  return layout::field_rect(b->segments, text_edit->field);
}

bool Editor::is_over_field(float sx, float sy) {
  if (sx < kPaletteWidth) return false;
  const Point w = to_world(sx, sy);
  // The cache leaves out the typed text, so an open edit needs a fresh layout.
  if (text_edit) return layout::hit_test(layout::layout_stacks(workspace, edit_state(), known_nodes), w.x, w.y).has_value();
  return layout::hit_test(cached_layout().blocks, w.x, w.y).has_value();
}

std::optional<BlockKind> Editor::palette_kind_at(float sx, float sy) const {
  // Palette rectangles are in unscrolled content coordinates: with a scroll of 40, screen y 100
  // means 140.
  const float py = sy + palette_scroll;
  for (const auto& cat : layout::layout_palette())
    for (const auto& b : cat.blocks)
      if (b.rect.contains(sx, py)) return b.kind;
  return std::nullopt;
}

// If the insert is refused, the chain becomes a stack of its own at (x, y); otherwise no stack
// would hold it.
void Editor::attach_chain(BlockId root, const SnapTarget& target, float x, float y) {
  const bool ok = target.kind == layout::ConnectionKind::Body ? workspace.insert_into_body(target.block, root)
                                                              : workspace.insert_after(target.block, root);
  if (!ok) workspace.add_stack(root, x, y);
}

void Editor::commit_edit() {
  if (!text_edit) return;
  const TextEdit e = std::move(*text_edit);
  text_edit.reset();
  // An edit without a change must not store the displayed text over the value or raise the
  // revision.
  if (!e.edited) return;
  auto* b = workspace.block_mut(e.block);
  if (!b) return;
  const bool decimal = document::field_is_decimal(b->kind, e.field, b->fields);
  const auto limit = document::field_limit(b->kind, e.field, b->fields);
  const auto v = parse_field_text(e.text, decimal, limit);
  if (!v) {
    // The field keeps its old value, though block_mut has already raised the revision.
    refused_edit = RefusedEdit{e.field, field_caption(b->kind, e.field, b->fields), e.text, limit, !decimal};
    return;
  }
  b->fields.insert_or_assign(e.field, *v);
}

void Editor::apply_popup_choice() {
  if (!popup) return;
  const DropdownPopup p = std::move(*popup);
  popup.reset();
  if (p.selected >= p.options.size()) return;
  if (auto* b = workspace.block_mut(p.block)) b->fields.insert_or_assign(p.field, p.options[p.selected].value);
}

// Uses the same corner, points and radius as release, so the preview shows where the drop would
// go.
void Editor::update_snap_preview() {
  if (const auto* n = std::get_if<drag::NewBlock>(&drag)) {
    const auto& c = cached_layout();
    snap_preview = nearest_snap_point(c.points, n->kind, cursor.x + n->grab.x, cursor.y + n->grab.y, zoom);
  } else if (const auto* ch = std::get_if<drag::Chain>(&drag)) {
    const BlockId root = ch->root;
    const Point probe{cursor.x + ch->grab.x, cursor.y + ch->grab.y};
    const auto& c = cached_layout();
    snap_preview = nearest_snap_point_for_chain(c.points, workspace, root, probe.x, probe.y, zoom);
  } else {
    snap_preview.reset();
  }
}

std::optional<Editor::Thumb> Editor::thumb() const {
  const float h = canvas_height;
  const float c = layout::palette_geometry();
  if (h <= 0 || c <= h) return std::nullopt;
  // The track leaves 3 pixels at either end. Canvas 300, content 600 and scroll 150 give track
  // 294, length 147, r 0.5 and top 76.5. The early return above also keeps c - h above zero.
  const float t = std::max(h - 6, kMinThumb);
  const float l = std::min(t, std::max(kMinThumb, h * t / c));
  const float r = std::clamp(palette_scroll / (c - h), 0.0f, 1.0f);
  return Thumb{t, l, 3 + r * (t - l)};
}

// The inverse of thumb(): the pointer less grip and margin gives the thumb's way along its range.
// With canvas 300 and content 600, y 86.5 and grab 10 leave 73.5 of 147, a scroll of 150. The
// floor avoids dividing by zero when the thumb fills the track.
void Editor::drag_scrollbar(float y) {
  if (!scrollbar_drag) return;
  const auto th = thumb();
  if (!th) return;
  const float c = layout::palette_geometry();
  const float range = std::max(th->track - th->length, 0.001f);
  const float max_scroll = std::max(c - canvas_height, 0.0f);
  palette_scroll = std::clamp(std::min(range, std::max(y - scrollbar_grab - 3, 0.0f)) / range * max_scroll, 0.0f,
                              max_scroll);
}

bool Editor::handle_event(const EditorEvent& ev) {
  if (const auto* p = std::get_if<event::Pressed>(&ev)) {
    if (p->button != MouseButton::Left) return false;
    return press(p->x, p->y);
  }
  if (const auto* m = std::get_if<event::Moved>(&ev)) {
    if (scrollbar_drag) {
      drag_scrollbar(m->y);
      return true;
    }
    cursor = to_world(m->x, m->y);
    if (auto* pan_drag = std::get_if<drag::Panning>(&drag)) {
      // pan is in screen pixels, so the raw movement is added without regard to zoom.
      pan.x += m->x - pan_drag->last.x;
      pan.y += m->y - pan_drag->last.y;
      pan_drag->last = {m->x, m->y};
    }
    update_snap_preview();
    return true;
  }
  if (const auto* r = std::get_if<event::Released>(&ev)) {
    if (r->button != MouseButton::Left) return false;
    // Refreshed first, because release drops at cursor plus grab.
    cursor = to_world(r->x, r->y);
    return release(r->x);
  }
  if (const auto* w = std::get_if<event::Wheel>(&ev)) return wheel(*w);
  if (const auto* k = std::get_if<event::KeyPress>(&ev)) return key(k->key);
  if (const auto* t = std::get_if<event::Text>(&ev)) return text(t->text);
  return false;
}

bool Editor::press(float sx, float sy) {
  cursor = to_world(sx, sy);
  if (popup) {
    if (const auto row = popup->row_at(cursor.x, cursor.y)) {
      popup->selected = *row;
      apply_popup_choice();
      return true;
    }
    // Copied because the reset destroys the popup. A press on the field that opened it only closes
    // it; if the press went on, the popup would open again at once.
    const Rect anchor = popup->anchor;
    popup.reset();
    if (anchor.contains(cursor.x, cursor.y)) return true;
  }
  if (text_edit) {
    if (const auto box = edit_box(); box && box->contains(cursor.x, cursor.y)) {
      auto& e = *text_edit;
      // Placing the caret ends the state in which the next typed character replaces the whole
      // text.
      e.fresh = false;
      // The text is centred in the box. Each of the n + 1 caret places is tried and the nearest is
      // taken; on a tie, the left one.
      const float start = box->x + box->w / 2 - layout::estimate_text_width(e.text) / 2;
      const std::size_t n = layout::char_count(e.text);
      std::size_t best = 0;
      float best_d = 0;
      for (std::size_t k = 0; k <= n; ++k) {
        const float d = std::fabs(start + layout::estimate_prefix_width(e.text, k) - cursor.x);
        if (k == 0 || d < best_d) {
          best = k;
          best_d = d;
        }
      }
      e.caret = best;
      return true;
    }
    // Committed before the press goes on, so what follows sees the new value and its layout.
    commit_edit();
  }
  if (sx < kPaletteWidth) {
    if (const auto th = thumb(); th && sx >= kScrollZoneX && sy >= 0 && sy <= canvas_height) {
      scrollbar_drag = true;
      if (sx >= kThumbX0 && sx < kThumbX1 && sy >= th->top && sy <= th->top + th->length) {
        // The grip is kept, so the thumb does not jump; a press beside the thumb centres it on the
        // pointer instead.
        scrollbar_grab = sy - th->top;
      } else {
        scrollbar_grab = th->length / 2;
        drag_scrollbar(sy);
      }
      return true;
    }
    const auto kind = palette_kind_at(sx, sy);
    selection.reset();
    if (!kind) {
      drag = drag::None{};
      return true;
    }
    for (const auto& cat : layout::layout_palette())
      for (const auto& b : cat.blocks)
        if (b.kind == *kind) {
          // From pointer to block corner, turned from palette pixels into world units: block x 20,
          // pointer x 50 and zoom 2 give -15, so the ghost starts over the palette block.
          drag = drag::NewBlock{*kind, {(b.rect.x - sx) / zoom, (b.rect.y - palette_scroll - sy) / zoom}};
          update_snap_preview();
          return true;
        }
    return true;
  }
  press_canvas(sx, sy);
  return true;
}

void Editor::press_canvas(float sx, float sy) {
  const auto& c = cached_layout();
  if (const auto hit = layout::hit_test(c.blocks, cursor.x, cursor.y)) {
    const document::Block* b = workspace.find_block(hit->block);
    if (!hit->dropdown) {
      TextEdit e;
      e.text = layout::format_number(field_or(b, hit->field, 0.0));
      e.block = hit->block;
      e.field = hit->field;
      e.caret = layout::char_count(e.text);
      text_edit = std::move(e);
    } else {
      open_popup(*hit);
    }
    selection = hit->block;
    drag = drag::None{};
    snap_preview.reset();
    return;
  }
  const LaidOutBlock* under = nullptr;
  // Backwards, so that where rectangles overlap the block laid out last is taken.
  for (auto it = c.blocks.rbegin(); it != c.blocks.rend(); ++it)
    if (it->rect.contains(cursor.x, cursor.y)) {
      under = &*it;
      break;
    }
  if (!under) {
    drag = drag::Panning{{sx, sy}};
    selection.reset();
    snap_preview.reset();
    return;
  }
  const BlockId id = under->id;
  const Point at{under->rect.x, under->rect.y};  // copied: the detach below invalidates the cache
  BlockId parent = 0;
  LinkKind link = LinkKind::None;
  // Read before the detach, which sets the link to None; Escape needs both to restore the chain.
  if (const auto* b = workspace.find_block(id)) {
    parent = b->parent;
    link = b->link;
  }
  workspace.detach_to_stack(id);
  selection = id;
  // The grab runs from the pointer to the block's corner: a block at (100, 50) pressed at (110,
  // 55) gives (-10, -5).
  drag = drag::Chain{id, link == LinkKind::None, parent, link, {at.x - cursor.x, at.y - cursor.y}, at};
  update_snap_preview();
}

void Editor::open_popup(const layout::FieldHit& hit) {
  const document::Block* b = workspace.find_block(hit.block);
  if (!b) return;
  DropdownPopup p;
  if (document::is_node_field(b->kind, hit.field)) {
    // The current node stays selectable even when it is not known: nodes 2 and 5 with the field at
    // 9 list #2, #5, #9. A missing field counts as 1, and a list that is still empty gets node 1.
    std::vector<std::uint8_t> ids = known_nodes;
    const auto it = b->fields.find(hit.field);
    const std::int64_t cur = it == b->fields.end() ? 1 : layout::round_i64(it->second);
    if (cur >= 1 && cur <= 127 && std::find(ids.begin(), ids.end(), cur) == ids.end())
      ids.push_back(static_cast<std::uint8_t>(cur));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) ids.push_back(1);
    for (const auto id : ids) p.options.push_back({static_cast<double>(id), fmt::format("#{}", id)});
  } else {
    const auto opts = document::dropdown_options(b->kind, hit.field);
    if (!opts) return;
    p.options = dropdown_option_labels(*opts);
  }
  const double v = field_or(b, hit.field, 0.0);
  // Values are doubles, hence the tolerance. Without a match, selected keeps its initial value.
  for (std::size_t i = 0; i < p.options.size(); ++i)
    if (std::fabs(p.options[i].value - v) < layout::kValueTolerance) {
      p.selected = i;
      break;
    }
  p.block = hit.block;
  p.field = hit.field;
  p.anchor = {cursor.x, cursor.y, 0, 0};
  for (const auto& lb : cached_layout().blocks)
    if (lb.id == hit.block) {
      if (const auto r = layout::field_rect(lb.segments, hit.field)) p.anchor = *r;
      break;
    }
  text_edit.reset();
  popup = std::move(p);
}

bool Editor::release(float sx) {
  if (scrollbar_drag) {
    scrollbar_drag = false;
    return true;
  }
  // The press that opened or used an edit or popup ends here without dropping anything.
  if (text_edit || popup) return true;
  const DragState d = std::exchange(drag, drag::None{});
  const bool over_palette = sx < kPaletteWidth;
  if (const auto* c = std::get_if<drag::Chain>(&d)) {
    if (over_palette) {
      // The chain has had no parent since the press, so remove_block deletes all of it, not only
      // the first block.
      workspace.remove_block(c->root);
      if (selection == c->root) selection.reset();
    } else {
      const Point probe{cursor.x + c->grab.x, cursor.y + c->grab.y};
      // Searched again, since the pointer may have moved since the last preview.
      const auto target =
          nearest_snap_point_for_chain(cached_layout().points, workspace, c->root, probe.x, probe.y, zoom);
      if (target)
        attach_chain(c->root, *target, probe.x, probe.y);
      else
        workspace.add_stack(c->root, probe.x, probe.y);
      selection = c->root;
    }
  } else if (const auto* n = std::get_if<drag::NewBlock>(&d); n && !over_palette) {
    const Point probe{cursor.x + n->grab.x, cursor.y + n->grab.y};
    // Only a drop on the canvas creates the block, so letting go over the palette leaves the
    // workspace unchanged.
    const BlockId id = workspace.spawn_block(n->kind);
    const auto target = nearest_snap_point(cached_layout().points, n->kind, probe.x, probe.y, zoom);
    if (target)
      attach_chain(id, *target, probe.x, probe.y);
    else
      workspace.add_stack(id, probe.x, probe.y);
    selection = id;
  }
  snap_preview.reset();
  return true;
}

bool Editor::wheel(const event::Wheel& w) {
  if (w.ctrl) {
    // Taken at the old zoom; pan is then set so that this world point stays under the pointer.
    // World x 200 at screen x 200, zoomed from 1 to 1.1, gives pan.x 200 - 220 = -20. 0.909091 is
    // about 1 / 1.1, so within the zoom limits a step in and a step out cancel.
    const Point at = to_world(w.x, w.y);
    const float factor = w.dy > 0 ? 1.1f : w.dy < 0 ? 0.909091f : 1.0f;
    zoom = std::clamp(zoom * factor, kMinZoom, kMaxZoom);
    pan = {w.x - at.x * zoom, w.y - at.y * zoom};
  } else if (w.x < kPaletteWidth) {
    palette_scroll = std::clamp(palette_scroll - w.dy, 0.0f, std::max(layout::palette_geometry() - canvas_height, 0.0f));
  } else if (w.shift) {
    pan.x += w.dy;
  } else {
    pan.x += w.dx;
    pan.y += w.dy;
  }
  return true;
}

bool Editor::key(const Key& k) {
  if (popup) {
    // An open popup takes every key, also those it does not use. The choice stops at both ends of
    // the list.
    auto& p = *popup;
    if (k.is(NamedKey::Enter) || k.is(NamedKey::Tab)) {
      apply_popup_choice();
    } else if (k.is(NamedKey::ArrowDown) || k.is(NamedKey::ArrowRight)) {
      if (p.selected + 1 < p.options.size()) ++p.selected;
    } else if (k.is(NamedKey::ArrowUp) || k.is(NamedKey::ArrowLeft)) {
      if (p.selected > 0) --p.selected;
    } else if (k.is(NamedKey::Escape)) {
      popup.reset();
    }
    return true;
  }
  if (text_edit) {
    auto& e = *text_edit;
    const std::size_t n = layout::char_count(e.text);
    if (k.is(NamedKey::Enter) || k.is(NamedKey::Tab)) {
      commit_edit();
    } else if (k.is(NamedKey::ArrowLeft)) {
      if (e.caret > 0) --e.caret;
      e.fresh = false;
    } else if (k.is(NamedKey::ArrowRight)) {
      if (e.caret < n) ++e.caret;
      e.fresh = false;
    } else if (k.is(NamedKey::Home)) {
      e.caret = 0;
      e.fresh = false;
    } else if (k.is(NamedKey::End)) {
      e.caret = n;
      e.fresh = false;
    } else if (k.is(NamedKey::Backspace) || k.is(NamedKey::Delete)) {
      // While fresh, the text counts as wholly selected: one deletion clears it.
      if (e.fresh) {
        e.text.clear();
        e.caret = 0;
        e.fresh = false;
        e.edited = true;
      } else if (k.is(NamedKey::Backspace)) {
        if (e.caret > 0) {
          // The caret counts characters, erase counts bytes: in "aé" with the caret at 2, bytes 1
          // and 2 go.
          const auto a = byte_of(e.text, e.caret - 1), b = byte_of(e.text, e.caret);
          e.text.erase(a, b - a);
          --e.caret;
        }
        e.edited = true;
      } else {
        if (e.caret < n) {
          const auto a = byte_of(e.text, e.caret), b = byte_of(e.text, e.caret + 1);
          e.text.erase(a, b - a);
        }
        e.edited = true;
      }
    } else if (k.is(NamedKey::Escape)) {
      text_edit.reset();
    } else {
      return false;
    }
    return true;
  }
  if (k.is(NamedKey::Backspace) || k.is(NamedKey::Delete)) {
    if (const auto sel = std::exchange(selection, std::nullopt)) {
      workspace.remove_block(*sel);
      // The selected block may be the root of the running drag, which would then name a deleted
      // block.
      drag = drag::None{};
      snap_preview.reset();
    }
    return true;
  }
  if (k.is(NamedKey::Escape)) {
    const DragState d = std::exchange(drag, drag::None{});
    if (const auto* c = std::get_if<drag::Chain>(&d)) {
      // A former stack head goes back to its old position. Any other chain is linked to its old
      // parent again, whose slot the detach left empty.
      if (c->was_stack_root)
        workspace.add_stack(c->root, c->former.x, c->former.y);
      else
        workspace.attach(c->root, c->parent, c->link);
      selection = c->root;
    }
    snap_preview.reset();
    return true;
  }
  return false;
}

bool Editor::text(const std::string& t) {
  if (!text_edit) return false;
  auto& e = *text_edit;
  bool inserted = false;
  // Every typed character goes in: the commit takes the whole text or refuses it.
  for (std::size_t i = 0; i < t.size();) {
    const auto c = data::text::decode_utf8(t, i);
    const auto piece = std::string_view(t).substr(i, c.len);
    i += c.len;
    // Malformed bytes, control characters and DEL are passed over.
    if (!c.ok || c.cp < 0x20 || c.cp == 0x7F) continue;
    // The first accepted character replaces the whole fresh text; the next ones are inserted at
    // the caret.
    if (e.fresh) {
      e.text.clear();
      e.caret = 0;
      e.fresh = false;
    }
    e.text.insert(byte_of(e.text, e.caret), piece);
    ++e.caret;
    e.edited = true;
    inserted = true;
  }
  return inserted;
}

}  // namespace scratch::editor
