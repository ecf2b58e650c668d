#pragma once
// The interactive state of the block canvas: it owns the workspace and turns pointer, wheel and
// key events into edits (palette drags, chain drags with snapping, deletes, in-place number
// edits, dropdown popups, pan, zoom, palette scrolling). The left 200 pixels of the canvas are
// the palette; elsewhere screen = world × zoom + pan.
//
//   Editor ed;
//   ed.set_workspace(std::move(ws));
//   bool changed = ed.handle_event(event::Pressed{250, 80, MouseButton::Left});
//
// GUI thread only. No Qt.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "scratch/document/workspace.hpp"
#include "scratch/editor/editor_event.hpp"
#include "scratch/layout/layout.hpp"

namespace scratch::editor {

using document::BlockId;
using document::BlockKind;
using document::LinkKind;
using document::Workspace;
using layout::ConnectionPoint;
using layout::LaidOutBlock;
using layout::Point;
using layout::Rect;
using layout::SnapTarget;

inline constexpr float kPaletteWidth = 200;
inline constexpr float kMinZoom = 0.3f;
inline constexpr float kMaxZoom = 2.5f;
inline constexpr float kPopupRowHeight = 24;
inline constexpr float kPopupInset = 4;

enum class HighlightKind : std::uint8_t { Running = 0, Waiting = 1, Error = 2, Warning = 3 };

struct Highlight {
  BlockId block = 0;
  HighlightKind kind = HighlightKind::Running;
  bool operator==(const Highlight&) const = default;
};

struct TextEdit {
  std::string text;
  BlockId block = 0;
  std::string field;
  std::size_t caret = 0;  ///< in characters
  bool fresh = true;      ///< the first typed character or deletion replaces the whole text
  bool edited = false;
  bool operator==(const TextEdit&) const = default;
};

/// A committed field text that was no number of the field's kind; the field kept its value.
struct RefusedEdit {
  std::string field;
  std::string label;  ///< the caption before the field on its block, translated
  std::string text;
  std::optional<document::FieldLimit> limit;  ///< the values the field takes, for the refusal to name
  bool integer = false;                       ///< it takes whole numbers only
  bool operator==(const RefusedEdit&) const = default;
};

struct PopupOption {
  double value = 0;
  std::string label;
  bool operator==(const PopupOption&) const = default;
};

struct DropdownPopup {
  std::vector<PopupOption> options;
  BlockId block = 0;
  std::string field;
  std::size_t selected = 0;
  Rect anchor;  ///< the field's box, world coordinates
  bool operator==(const DropdownPopup&) const = default;

  /// Width of the option list: max(120, widest label + 8).
  float width() const;
  /// The option row under a world point, if any.
  std::optional<std::size_t> row_at(float x, float y) const;
};

namespace drag {
struct None { bool operator==(const None&) const = default; };
struct Panning { Point last; bool operator==(const Panning&) const = default; };
struct NewBlock {
  BlockKind kind{};
  Point grab;  ///< world offset from the pointer to the block's top-left
  bool operator==(const NewBlock&) const = default;
};
struct Chain {
  BlockId root = 0;
  bool was_stack_root = false;
  BlockId parent = 0;
  LinkKind link = LinkKind::None;
  Point grab;
  Point former;
  bool operator==(const Chain&) const = default;
};
}  // namespace drag

using DragState = std::variant<drag::None, drag::Panning, drag::NewBlock, drag::Chain>;

struct LayoutCache {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> key;  ///< (workspace revision, known-nodes version)
  std::vector<LaidOutBlock> blocks;
  std::vector<ConnectionPoint> points;
  std::uint64_t rebuilds = 0;  ///< how often it was built (frame statistics)
};

class Editor {
 public:
  Editor();

  /// Applies one event; true tells the page to mark the workspace modified.
  bool handle_event(const EditorEvent& event);

  /// Replaces the known node list when it differs (new version, cache dropped).
  void set_known_nodes(std::span<const std::uint8_t> nodes);
  /// Replaces the workspace and drops every transient state (selection, edit, popup, drag,
  /// preview, highlights, layout cache); the palette scroll is clamped again.
  void set_workspace(Workspace ws);
  /// The laid-out stacks and their connection points; rebuilt when the workspace or the known
  /// nodes changed. The reference is valid until the next change.
  const LayoutCache& cached_layout();

  /// The dragged block or chain laid out at the pointer, else empty.
  std::vector<LaidOutBlock> drag_ghost() const;
  /// The same blocks laid out with the first one at the world origin: the same numbers in every
  /// frame of a drag.
  std::vector<LaidOutBlock> drag_ghost_at_origin() const;
  layout::DropGap drop_gap() const;
  /// The edited field's box in a layout that shows the typed text.
  std::optional<Rect> edit_box() const;
  bool is_over_field(float sx, float sy);
  /// The palette block under a screen point.
  std::optional<BlockKind> palette_kind_at(float sx, float sy) const;
  void attach_chain(BlockId root, const SnapTarget& target, float x, float y);
  void commit_edit();
  void apply_popup_choice();
  void update_snap_preview();
  void drag_scrollbar(float y);
  /// Stores the canvas height and clamps the palette scroll to the content.
  void set_canvas_height(float h);
  void clamp_palette_scroll();

  Point to_world(float sx, float sy) const { return {(sx - pan.x) / zoom, (sy - pan.y) / zoom}; }
  /// The edit state for layouts that show the typed text.
  std::optional<layout::EditState> edit_state() const;

  Workspace workspace;
  std::optional<BlockId> selection;
  std::vector<Highlight> highlights;
  float pulse = 0;
  std::vector<std::uint8_t> known_nodes;
  std::uint64_t known_nodes_version = 0;
  std::optional<TextEdit> text_edit;
  /// Set by a commit that refused its text; the page reports it and clears it.
  std::optional<RefusedEdit> refused_edit;
  std::optional<DropdownPopup> popup;
  bool scrollbar_drag = false;
  float scrollbar_grab = 0;
  DragState drag;
  std::optional<SnapTarget> snap_preview;
  Point cursor;
  LayoutCache cache;
  Point pan{kPaletteWidth, 0};
  float zoom = 1.0f;
  float palette_scroll = 0;
  float canvas_height = 0;

 private:
  bool press(float sx, float sy);
  bool release(float sx);
  bool wheel(const event::Wheel& w);
  bool key(const Key& k);
  bool text(const std::string& t);
  void press_canvas(float sx, float sy);
  void open_popup(const layout::FieldHit& hit);
  /// Scrollbar geometry: (track length T, thumb length L, thumb top t); none without scrollbar.
  struct Thumb { float track, length, top; };
  std::optional<Thumb> thumb() const;
};

/// The (key, value) options of a dropdown with their labels in the current language.
std::vector<PopupOption> dropdown_option_labels(std::span<const document::DropdownOption> options);
/// Appends the ids of the chain from `id` in pre-order (block, its body, then the next block).
void collect_chain_ids(const Workspace& ws, BlockId id, std::vector<BlockId>& out);

/// The snap target for a block dragged out of the palette (never for a hat).
std::optional<SnapTarget> nearest_snap_point(std::span<const ConnectionPoint> points, BlockKind kind, float px,
                                             float py, float zoom);
/// The snap target for a chain dragged on the canvas, skipping the chain's own points.
std::optional<SnapTarget> nearest_snap_point_for_chain(std::span<const ConnectionPoint> points, const Workspace& ws,
                                                       BlockId dragged, float px, float py, float zoom);

}  // namespace scratch::editor
