/*
 * Turns the workspace's stacks into positioned blocks: rectangles, header texts, field boxes and
 * the points where other blocks can attach. layout_stacks walks each root through layout_chain,
 * which places blocks one below the other with layout_block; that one calls layout_chain again for
 * the body of a C-block. block_header measures a single header row for both the workspace and the
 * palette, from estimated character widths rather than a real font. No state is kept between
 * calls, and a parent comes before its body in the result, an order hit_test relies on.
 */
#include "scratch/layout/layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "orv_common/i18n.hpp"

namespace scratch::layout {

namespace {

using document::Segment;

/// Decodes one scalar at `i` (advancing it); an invalid byte counts as one scalar of its own.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length; a stray continuation byte or 0xF8 and above counts as 1.
  // Example: C3 A9 has length 2 and gives (0x03 << 6) | 0x29 = 0xE9.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is read as a single byte, which keeps the loop below
  // inside the string.
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is consumed here, so the bytes after it are decoded afresh. The index
    // moves by at least one in any case, which lets the callers' loops end.
    if ((b & 0xC0) != 0x80) {
      len = 1;
      c = b0;
      break;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += len;
  return c;
}

// Coarse code point ranges, mainly East Asian scripts, full-width forms and emoji, that
// estimate_prefix_width counts as a full unit instead of 0.55.
bool is_wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) || (c >= 0x20000 && c <= 0x3FFFD);
}

double field_value(const Fields& fields, std::string_view name, double fallback) {
  const auto it = fields.find(name);
  return it == fields.end() ? fallback : it->second;
}

bool is_known(std::span<const std::uint8_t> nodes, std::int64_t n) {
  return std::find(nodes.begin(), nodes.end(), n) != nodes.end();
}

/// Appends the block and, for a C-block, its body; returns the block's height.
float layout_block(const Workspace& ws, const document::Block& b, const DropGap& gap,
                   const std::optional<EditState>& edit, std::span<const std::uint8_t> known, float x, float y,
                   std::vector<LaidOutBlock>& out);

// Places `first` and the blocks linked after it downwards from y and returns the height used, open
// drop gaps included.
float layout_chain(const Workspace& ws, BlockId first, const DropGap& gap, const std::optional<EditState>& edit,
                   std::span<const std::uint8_t> known, float x, float y, std::vector<LaidOutBlock>& out) {
  float yy = y;
  // The workspace keeps links acyclic; the bound guards a corrupted store all the same.
  std::size_t budget = ws.blocks().size() + 1;
  for (std::optional<BlockId> id = first; id && budget > 0; --budget) {
    const document::Block* b = ws.find_block(*id);
    if (!b) break;  // links always name held blocks; a dangling one ends the chain
    yy += layout_block(ws, *b, gap, edit, known, x, yy, out);
    // The gap counts towards the chain's height, so a C-block around the target grows with it.
    if (gap.kind == DropGap::Kind::After && gap.target == b->id) yy += gap.height;
    id = b->next;
  }
  return yy - y;
}

// The rectangle covers the header only. For a C-block the callers then enlarge it and set the body
// geometry.
LaidOutBlock header_block(BlockId id, BlockKind kind, const Fields& fields, const std::optional<EditState>& edit,
                          std::span<const std::uint8_t> known, float x, float y) {
  auto h = block_header(id, kind, fields, edit, known, x, y);
  LaidOutBlock lb;
  lb.segments = std::move(h.segments);
  lb.id = id;
  lb.rect = {x, y, h.width, h.header_height};
  lb.header_height = h.header_height;
  lb.shape = document::spec(kind).shape;
  lb.kind = kind;
  lb.next_point = {x + kMargin, y + h.header_height};
  return lb;
}

float layout_block(const Workspace& ws, const document::Block& b, const DropGap& gap,
                   const std::optional<EditState>& edit, std::span<const std::uint8_t> known, float x, float y,
                   std::vector<LaidOutBlock>& out) {
  LaidOutBlock lb = header_block(b.id, b.kind, b.fields, edit, known, x, y);
  const float hh = lb.header_height;
  if (lb.shape != BlockShape::CBlock) {
    out.push_back(std::move(lb));
    return hh;
  }
  // A gap at the mouth pushes the whole body down and is added to the body height below.
  const float g = gap.kind == DropGap::Kind::BodyMouth && gap.target == b.id ? gap.height : 0.0f;
  // The body is collected apart because the parent's height depends on it, yet the parent has to
  // be appended first.
  std::vector<LaidOutBlock> body;
  float content = 0;
  if (b.body) content = layout_chain(ws, *b.body, gap, edit, known, x + kBodyIndent, y + hh + g, body);
  // An empty or short body still leaves a mouth of the minimum height.
  const float bh = std::max(g + content, kMinBodyHeight);
  lb.rect.h = hh + bh + kBottomArm;
  lb.body_rect = Rect{x + kBodyIndent, y + hh, std::max(lb.rect.w - kBodyIndent, 0.0f), bh};
  // Stays at the top of the mouth even while a gap is open there, so the attachment point does not
  // move with the gap.
  lb.body_point = {x + kBodyIndent + kMargin, y + hh};
  lb.next_point = {x + kMargin, y + lb.rect.h};
  const float total = lb.rect.h;
  out.push_back(std::move(lb));
  for (auto& c : body) out.push_back(std::move(c));
  return total;
}

// Scales about the fixed corner (ox, oy): with ox = 16 and s = 0.5, x = 36 becomes 26 and x = 16
// stays.
Rect scaled(const Rect& r, float ox, float oy, float s) {
  return {ox + (r.x - ox) * s, oy + (r.y - oy) * s, r.w * s, r.h * s};
}

Point scaled(const Point& p, float ox, float oy, float s) { return {ox + (p.x - ox) * s, oy + (p.y - oy) * s}; }

}  // namespace

// Counts code points, not bytes; a combining mark counts as one of its own.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_scalar(s, i);
  return n;
}

float estimate_prefix_width(std::string_view s, std::size_t chars) {
  float units = 0;
  // "ab" gives 1.1 units, or 15.4 after the factor of 14; one wide character gives 14. A `chars`
  // beyond the end measures the whole text.
  for (std::size_t i = 0, k = 0; i < s.size() && k < chars; ++k) units += is_wide(next_scalar(s, i)) ? 1.0f : 0.55f;
  return units * 14.0f;
}

float estimate_text_width(std::string_view s) {
  return estimate_prefix_width(s, std::numeric_limits<std::size_t>::max());
}

std::int64_t round_i64(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The bound is 2^63, the nearest double to the int64 maximum. Saturating here keeps the cast
  // below defined; infinities end up here too.
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::string format_number(double v) {
  const std::int64_t r = round_i64(v);
  // Whole numbers lose their decimals and others keep one, so 12.34 shows as "12.3" while the
  // stored field is untouched. NaN and infinities fail this test and are printed by fmt as such.
  if (std::fabs(v - static_cast<double>(r)) < kValueTolerance) return fmt::format("{}", r);
  return fmt::format("{:.1f}", v);
}

// Places the segments left to right. `cursor` holds the right edge of the last one, and a gap goes
// before each segment but the first. The caller supplies the block's top-left corner.
Header block_header(BlockId id, BlockKind kind, const Fields& fields, const std::optional<EditState>& edit,
                    std::span<const std::uint8_t> known, float x, float y) {
  Header h;
  h.header_height = document::spec(kind).shape == BlockShape::Hat ? kHatHeaderHeight : kHeaderHeight;
  const float box_top = y + (h.header_height - kFieldHeight) * 0.5f;
  const float center = y + h.header_height * 0.5f;
  const float start = x + kMargin;
  float cursor = start;
  bool first = true;
  for (const Segment& seg : document::segments(kind, fields)) {
    const float sx = first ? cursor : cursor + kSegmentGap;
    first = false;
    float width = 0;
    if (const auto* t = seg.get_if<Segment::Text>()) {
      auto label = i18n::translate(t->key);
      width = estimate_text_width(label);
      h.segments.push_back({LaidOutSegment::Text{std::move(label), sx, center}});
    } else if (const auto* n = seg.get_if<Segment::Number>()) {
      // The field under edit shows the typed text as it is, not the stored value, so its box
      // widens while the user types.
      std::string text = edit && edit->block == id && edit->field == n->field
                             ? std::string(edit->text)
                             : format_number(field_value(fields, n->field, 0.0));
      // "5" measures 7.7 + 14 = 21.7 and is raised to 30; "1000" gives 30.8 + 14 = 44.8.
      width = std::max(estimate_text_width(text) + 14, 30.0f);
      h.segments.push_back(
          {LaidOutSegment::Field{std::move(text), std::string(n->field), {sx, box_top, width, kFieldHeight}, false}});
    } else if (const auto* d = seg.get_if<Segment::Dropdown>()) {
      const double v = field_value(fields, d->field, 0.0);
      const document::DropdownOption* chosen = nullptr;
      for (const auto& o : d->options)
        if (std::fabs(o.value - v) < kValueTolerance) {
          chosen = &o;
          break;
        }
      // A value no option names (a hand-edited document) shows as itself, never as another option.
      auto text = chosen ? i18n::translate(chosen->label_key) : format_number(v);
      // The minimum applies before the extra 16, so a dropdown is never narrower than 46.
      width = std::max(estimate_text_width(text) + 14, 30.0f) + 16;
      h.segments.push_back(
          {LaidOutSegment::Field{std::move(text), std::string(d->field), {sx, box_top, width, kFieldHeight}, true}});
    } else if (const auto* p = seg.get_if<Segment::NodePicker>()) {
      const auto it = fields.find(p->field);
      // A missing field shows node 1, the default the run uses as well. Clamping is for display
      // only: 300 shows as #255, while a run accepts just 1..127.
      const std::int64_t node = it == fields.end() ? 1 : std::clamp<std::int64_t>(round_i64(it->second), 0, 255);
      auto text = is_known(known, node) ? fmt::format("#{}", node)
                                        : fmt::format("#{}{}", node, i18n::translate("scratch.node.offline"));
      width = std::max(estimate_text_width(text) + 14, 30.0f) + 16;
      h.segments.push_back(
          {LaidOutSegment::Field{std::move(text), std::string(p->field), {sx, box_top, width, kFieldHeight}, true}});
    }
    cursor = sx + width;
  }
  // The cursor began one margin inside the block, so two margins are added back, one for each
  // side.
  h.width = h.segments.empty() ? kMinBlockWidth : std::max(cursor - start + kMargin + kMargin, kMinBlockWidth);
  return h;
}

// Lays out a chain from `first` at the given position instead of its stack's own, and also returns
// its height.
std::pair<std::vector<LaidOutBlock>, float> layout_one(const Workspace& ws, BlockId first, const DropGap& gap,
                                                       const std::optional<EditState>& edit,
                                                       std::span<const std::uint8_t> known, float x, float y) {
  std::vector<LaidOutBlock> out;
  const float h = layout_chain(ws, first, gap, edit, known, x, y, out);
  return {std::move(out), h};
}

// Measures a block that is in no workspace, with id 0 and default fields. The C-block numbers have
// to match what layout_block computes for an empty body without a gap.
LaidOutBlock measure_block(BlockKind kind, std::span<const std::uint8_t> known, float x, float y) {
  LaidOutBlock lb = header_block(0, kind, document::default_fields(kind), std::nullopt, known, x, y);
  if (lb.shape == BlockShape::CBlock) {
    const float hh = lb.header_height;
    lb.rect.h = hh + kMinBodyHeight + kBottomArm;
    lb.body_rect = Rect{x + kBodyIndent, y + hh, std::max(lb.rect.w - kBodyIndent, 0.0f), kMinBodyHeight};
    lb.body_point = {x + kBodyIndent + kMargin, y + hh};
    lb.next_point = {x + kMargin, y + lb.rect.h};
  }
  return lb;
}

// Later stacks land later in the result, so where stacks overlap hit_test prefers them.
std::vector<LaidOutBlock> layout_stacks(const Workspace& ws, const DropGap& gap, const std::optional<EditState>& edit,
                                        std::span<const std::uint8_t> known) {
  std::vector<LaidOutBlock> out;
  for (const auto& s : ws.stacks()) layout_chain(ws, s.root, gap, edit, known, s.x, s.y, out);
  return out;
}

std::vector<LaidOutBlock> layout_stacks(const Workspace& ws, const std::optional<EditState>& edit,
                                        std::span<const std::uint8_t> known) {
  return layout_stacks(ws, DropGap{}, edit, known);
}

// Lays out the whole workspace for each call, without a drop gap, so the position is the one at
// rest.
std::optional<LaidOutBlock> find_laid_out(const Workspace& ws, BlockId id, const std::optional<EditState>& edit,
                                          std::span<const std::uint8_t> known) {
  for (auto& b : layout_stacks(ws, edit, known))
    if (b.id == id) return std::move(b);
  return std::nullopt;
}

std::vector<ConnectionPoint> connection_points(std::span<const LaidOutBlock> blocks) {
  std::vector<ConnectionPoint> out;
  for (const auto& b : blocks) {
    // Offered even when a block already has a successor.
    out.push_back({b.id, b.next_point.x, b.next_point.y, ConnectionKind::Next});
    if (b.shape == BlockShape::CBlock) out.push_back({b.id, b.body_point.x, b.body_point.y, ConnectionKind::Body});
  }
  return out;
}

std::vector<PaletteCategory> layout_palette() {
  // Node 1 counts as known here, so a picker set to it carries no offline suffix in the palette.
  static constexpr std::uint8_t kNodeOne[] = {1};
  static constexpr BlockCategory kOrder[] = {BlockCategory::Event, BlockCategory::Control, BlockCategory::Motor,
                                             BlockCategory::Motion, BlockCategory::Monitor};
  std::vector<PaletteCategory> out;
  float y = 14;
  for (const auto cat : kOrder) {
    PaletteCategory pc;
    pc.category = cat;
    pc.heading_y = y;
    y += 26;
    for (const auto kind : document::all_kinds()) {
      const auto& sp = document::spec(kind);
      // Set-trajectory is not offered in the palette, though a workspace that holds one still lays
      // it out.
      if (sp.category != cat || kind == BlockKind::MotionSetTrajectory) continue;
      constexpr float ox = 16;
      // Measured at full size with its corner at (ox, y), then scaled about that same corner,
      // which therefore stays in place.
      LaidOutBlock b = measure_block(kind, kNodeOne, ox, y);
      // Room for the block and its outline stroke inside the clip.
      constexpr float room = kPaletteClipWidth - ox - 4;
      // A block still too wide at the usual scale gets one of its own: at a width of 400 the
      // factor is room / 400, which fills the room exactly.
      const float s = b.rect.w * kPaletteScale > room ? room / b.rect.w : kPaletteScale;
      const float oy = y;
      b.rect = scaled(b.rect, ox, oy, s);
      b.header_height *= s;
      // Segments hold absolute coordinates, so scaling the block's rectangle alone would leave its
      // texts and fields behind.
      for (auto& seg : b.segments) {
        if (auto* f = std::get_if<LaidOutSegment::Field>(&seg.v)) {
          f->rect = scaled(f->rect, ox, oy, s);
        } else if (auto* t = std::get_if<LaidOutSegment::Text>(&seg.v)) {
          t->x = ox + (t->x - ox) * s;
          t->center_y = oy + (t->center_y - oy) * s;
        }
      }
      if (b.body_rect) b.body_rect = scaled(*b.body_rect, ox, oy, s);
      b.next_point = scaled(b.next_point, ox, oy, s);
      if (b.shape == BlockShape::CBlock) b.body_point = scaled(b.body_point, ox, oy, s);
      b.scale = s;
      // The height is already the scaled one, so the next block follows what is shown rather than
      // the full-size measure.
      y += b.rect.h + 10;
      pc.blocks.push_back(std::move(b));
    }
    y += 8;
    out.push_back(std::move(pc));
  }
  return out;
}

// The bottom edge of the last block in the last category plus 8, or 0 when that category has no
// block. Builds the palette anew on each call.
float palette_geometry() {
  const auto p = layout_palette();
  if (p.empty() || p.back().blocks.empty()) return 0;
  const auto& r = p.back().blocks.back().rect;
  return r.y + r.h + 8;
}

// Matches by field name within one block's segments; the first match wins, and an unknown name
// gives nothing.
std::optional<Rect> field_rect(std::span<const LaidOutSegment> segments, std::string_view field) {
  for (const auto& s : segments)
    if (const auto* f = s.field(); f && f->field == field) return f->rect;
  return std::nullopt;
}

std::optional<FieldHit> hit_test(std::span<const LaidOutBlock> blocks, float x, float y) {
  // Goes backwards so that a block inside a C-block is tested before the block around it. Only
  // field boxes count; a point on a label or bare block gives no hit.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
    for (const auto& s : it->segments)
      if (const auto* f = s.field(); f && f->rect.contains(x, y)) return FieldHit{it->id, f->field, f->rect, f->dropdown};
  return std::nullopt;
}

}  // namespace scratch::layout
