/*
 * Turns input events into camera, hover, pick, selection and readout changes for a plot, and packs
 * what the application must hear into one message. Each call to update first brings the stored
 * state in line with the widget, then lets a mouse or keyboard handler act on it, and afterwards
 * settles aspect, view-dependent geometry, ticks and delayed results. The helpers share a Ctx, so
 * the order of steps matters: several of them act only while the message has no interaction kind
 * yet. Point lookup has two paths: small plots are searched at once on the CPU, while large ones
 * send a numbered request whose answer is applied by a later step.
 */
#include "plot/program.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace plot {

namespace {

using Kind = InteractionKind::Kind;

// Working set of a single update call. It holds references to the widget, state and pick channel,
// so it must not outlive that call.
struct Ctx {
  const PlotWidget& w;
  PlotState& st;
  // Filled in step by step. It has room for one interaction kind, which is why many steps test for
  // None before writing theirs.
  Interaction msg;
  Instant now;
  PickChannel& picks;
  float sx = 0, sy = 0;  // cursor in screen coordinates
  bool cursor_available = false;
  // Tests the position only; whether the cursor is usable is kept apart in cursor_available, and
  // most handlers need both.
  bool inside = false;
};

// Guards against ids that outlived their data: a stored hover or a delayed GPU answer may name a
// series that has been removed, made unpickable or shortened since.
bool point_valid(const PlotWidget& w, std::uint64_t sid, std::size_t i) {
  const PlotSeries* s = w.series.find(sid);
  return s && s->pickable && i < s->points.size();
}

bool range_differs(const std::optional<std::pair<double, double>>& a,
                   const std::optional<std::pair<double, double>>& b) {
  if (a.has_value() != b.has_value()) return true;
  if (!a) return false;
  // NaN compares unequal, so it counts as a change.
  return !(a->first == b->first) || !(a->second == b->second);
}

// True for a second click of the same button inside the double-click interval. The elapsed time is
// cut to whole milliseconds first, and a gap equal to the interval no longer counts.
bool within(const std::optional<PlotState::LastClick>& last, const MouseButton& b, Instant now) {
  if (!last || !(last->button == b)) return false;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - last->at) < kDoubleClickInterval;
}

// Goes from pixels to world coordinates through the camera, then undoes the axis scales. If either
// axis has no data value for the place, the whole result is empty, so callers never see half a
// position.
std::optional<std::pair<double, double>> cursor_to_data(const PlotState& st, float px, float py) {
  const auto& c = st.camera;
  auto [wx, wy] = c.screen_to_world(px, py, c.bounds.width, c.bounds.height);
  auto x = to_data(st.x_scale, wx);
  auto y = to_data(st.y_scale, wy);
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

bool any_hovered(const Ctx& c) { return c.st.hovered.has_value() || !c.w.hovered.empty(); }

// Returns whether a redraw is wanted.
bool update_hover(Ctx& c) {
  // True comes back only when a GPU request was sent, because a further frame is needed to collect
  // the answer. A hover found or lost on the CPU is reported through the message instead.
  PlotState& st = c.st;
  if (!st.hover_active || st.drag_pan.active || st.box_zoom.active) return false;
  const auto& b = st.camera.bounds;
  // A cursor that left the plot hovers nothing, though its last place is kept.
  const bool inside = st.cursor_over && st.cursor.first >= 0 && st.cursor.first <= b.width &&
                      st.cursor.second >= 0 && st.cursor.second <= b.height;
  if (!inside) {
    // With another kind already in the message, the stored hover is left as it is, so that state
    // and message do not drift apart; a later call can still clear it.
    if (any_hovered(c) && c.msg.kind.kind == Kind::None) {
      st.hovered.reset();
      c.msg.kind.kind = Kind::ClearHover;
    }
    return false;
  }
  // A kind set earlier in the same update, for example by the hover check after a rebuild, is kept
  // and no second search is made.
  if (c.msg.kind.kind != Kind::None) return false;
  // At or above the threshold the search is left to the GPU. Hover stays unchanged until
  // take_pick_result applies the answer.
  if (st.point_count() >= kGpuPickThreshold) {
    request_pick(st.pick_counter, c.picks, c.w.instance_id, st.cursor.first, st.cursor.second, st.pick_radius);
    return true;
  }
  auto hit = nearest_marker(*st.points, *st.series, st.camera, st.cursor.first, st.cursor.second, st.pick_radius, b);
  if (hit && point_valid(c.w, hit->first, hit->second)) {
    st.hovered = hit;
    c.msg.kind = InteractionKind::hover(hit->first, hit->second);
    return false;
  }
  if (any_hovered(c)) {
    st.hovered.reset();
    c.msg.kind.kind = Kind::ClearHover;
  }
  return false;
}

// Finds the point for a click in order of cost: the current hover, then the CPU search, then a GPU
// request. In the last case it returns nothing and stores the request number, so that
// take_pick_result can do the toggle later.
std::optional<std::pair<std::uint64_t, std::size_t>> pick_at_cursor(Ctx& c) {
  PlotState& st = c.st;
  if (st.hovered && point_valid(c.w, st.hovered->first, st.hovered->second)) return st.hovered;
  if (st.point_count() < kGpuPickThreshold) {
    auto hit = nearest_marker(*st.points, *st.series, st.camera, st.cursor.first, st.cursor.second, st.pick_radius,
                              st.camera.bounds);
    if (hit && point_valid(c.w, hit->first, hit->second)) return hit;
    return std::nullopt;
  }
  st.pending_click_pick =
      request_pick(st.pick_counter, c.picks, c.w.instance_id, st.cursor.first, st.cursor.second, st.pick_radius);
  return std::nullopt;
}

// The GPU answer, applied as the message kind.
void take_pick_result(Ctx& c) {
  PlotState& st = c.st;
  auto r = c.picks.take_pick_result(c.w.instance_id);
  // Numbers rise with each request, so an answer not newer than the last one taken is stale or
  // already applied.
  if (!r || r->seq <= st.last_pick_taken) return;
  const bool valid = r->hit && point_valid(c.w, r->series_id, static_cast<std::size_t>(r->index));
  // Recorded for a miss as well; otherwise update would go on asking for redraws as if the answer
  // were still due.
  st.last_pick_taken = r->seq;
  // An answer to a click toggles the pick and leaves hover alone, even when it hit nothing. Other
  // answers count as hover results.
  if (st.pending_click_pick && *st.pending_click_pick == r->seq) {
    st.pending_click_pick.reset();
    if (valid) c.msg.kind = InteractionKind::toggle_pick(r->series_id, static_cast<std::size_t>(r->index));
    return;
  }
  if (valid) {
    st.hovered = std::pair{r->series_id, static_cast<std::size_t>(r->index)};
    c.msg.kind = InteractionKind::hover(r->series_id, static_cast<std::size_t>(r->index));
  } else if (any_hovered(c)) {
    st.hovered.reset();
    c.msg.kind.kind = Kind::ClearHover;
  }
}

// Limits how often the readout is sent. Inside the interval the newest text replaces the one
// waiting in pending_readout, and flush_readout sends it once the interval has passed.
void readout_step(Ctx& c) {
  PlotState& st = c.st;
  auto data = cursor_to_data(st, st.cursor.first, st.cursor.second);
  // The waiting text is dropped too, or flush_readout would bring back an old position after the
  // readout was cleared.
  if (!data) {
    c.msg.clear_readout = true;
    st.pending_readout.reset();
    return;
  }
  const auto [x, y] = *data;
  // The formatter holder and the function inside it may both be empty. The fallback prints four
  // decimals, so 1.5 and 2 give "1.5000, 2.0000".
  std::string text = c.w.cursor_formatter && *c.w.cursor_formatter ? (*c.w.cursor_formatter)(x, y)
                                                                    : fmt::format("{:.4f}, {:.4f}", x, y);
  if (st.last_readout_at && c.now - *st.last_readout_at < kReadoutInterval) {
    st.pending_readout = CursorReadout{std::move(text), x, y};
    return;
  }
  c.msg.readout = CursorReadout{std::move(text), x, y};
  st.last_readout_at = c.now;
  st.pending_readout.reset();
}

// Runs near the end of update whatever the event was, so a waiting readout goes out with the first
// update after the interval. No timer is started here.
void flush_readout(Ctx& c) {
  PlotState& st = c.st;
  if (!st.pending_readout) return;
  if (!st.last_readout_at || c.now - *st.last_readout_at >= kReadoutInterval) {
    c.msg.readout = std::move(st.pending_readout);
    // A moved-from optional still counts as holding a value, so without the reset an emptied
    // readout would be sent again.
    st.pending_readout.reset();
    st.last_readout_at = c.now;
  }
}

// Drops the local hover but keeps the last cursor position. The message depends on the widget's
// own hovered set, while the returned redraw wish depends on the local hover.
bool cursor_left(Ctx& c) {
  c.st.cursor_over = false;
  const bool was = c.st.hovered.has_value();
  c.st.hovered.reset();
  if (!c.w.hovered.empty() && c.msg.kind.kind == Kind::None) c.msg.kind.kind = Kind::ClearHover;
  return was;
}

// Applies one mouse event to the camera and drag states and returns whether a redraw is wanted.
// Drags start on press, follow on move and end on release; a release close to its press also
// counts as a click.
bool handle_mouse_event(Ctx& c, const Event& ev, const Cursor& cur) {
  PlotState& st = c.st;
  PlotCamera& cam = st.camera;
  const float w = cam.bounds.width, h = cam.bounds.height;
  const auto& bind = c.w.bindings;
  auto store_cursor = [&] {
    st.cursor = {c.sx, c.sy};
    st.cursor_over = c.cursor_available && c.inside;
  };
  // Maps pixels to -1..1 across the plot: with a width of 200, pixel 150 gives 0.5. The vertical
  // twin grows downwards while world y grows upwards, hence the opposite signs in the y formulas
  // below.
  auto nx = [&](float px) { return (static_cast<double>(px) / w) * 2.0 - 1.0; };
  auto ny = [&](float py) { return (static_cast<double>(py) / h) * 2.0 - 1.0; };
  const bool usable = c.cursor_available && c.inside;

  switch (ev.kind) {
    case Event::Kind::CursorEntered:
      return false;
    case Event::Kind::CursorLeft:
      return cursor_left(c);
    case Event::Kind::WheelScrolled: {
      if (!usable) return false;
      store_cursor();
      auto action = bind.scroll_action(st.modifiers);
      if (!action) return false;
      if (*action == ScrollAction::Pan) {
        // hw / (w * 0.5) is the world size of a pixel. With hw 10 and w 200 it is 0.1, so a dx of
        // 30 moves the centre by -3.
        cam.cx = cam.cx - cam.hw / (w * 0.5) * ev.dx;
        cam.cy = cam.cy + cam.hh / (h * 0.5) * ev.dy;
      } else {
        const double f = ev.dy > 0 ? 0.95 : 1.05;
        const double cnx = nx(c.sx), cny = ny(c.sy);
        const double hw2 = cam.hw * f, hh2 = cam.hh * f;
        // Moves the centre so that the world point under the cursor stays put. With cx 0, hw 10,
        // cnx 0.5 and f 0.95, that point is 5; hw2 is 9.5 and cx2 is 0.25, and 0.25 + 0.5 * 9.5 is
        // 5 again. The old extents are needed for this, so the camera is written only afterwards.
        const double cx2 = cam.cx + ((cnx * cam.hw + (cam.cx - cam.ox)) - (cnx * hw2 + (cam.cx - cam.ox)));
        const double cy2 = cam.cy + (((cam.cy - cam.oy) - cny * cam.hh) - ((cam.cy - cam.oy) - cny * hh2));
        cam.hw = hw2;
        cam.hh = hh2;
        cam.cx = cx2;
        cam.cy = cy2;
      }
      st.publish_links();
      return true;
    }
    case Event::Kind::ButtonPressed: {
      if (!usable) return false;
      const MouseButton b = ev.button;
      store_cursor();
      // Kept even when a drag starts, since the release compares its position with this one to
      // tell a click from a drag.
      st.pending_press = PlotState::PendingPress{b, {c.sx, c.sy}};
      // The second press of a bound double click starts no drag; the action itself runs on
      // release.
      if (within(st.last_click, b, c.now) && bind.double_click_action(b)) return false;
      auto drag = bind.drag_action(b);
      if (drag == DragAction::Pan) {
        // Stores the centre at the press, so that moves are worked out from the start of the drag
        // and rounding does not add up.
        st.drag_pan = {b, {c.sx, c.sy}, {cam.cx, cam.cy}, true};
        return false;
      }
      if (drag == DragAction::BoxZoom) {
        st.box_zoom = {b, {c.sx, c.sy}, {c.sx, c.sy}, true, false};
        return true;
      }
      // A button with neither pan nor box zoom bound begins a selection. It becomes active even if
      // the place has no data value; only the Start event is left out then.
      st.selection = {b, true};
      if (auto d = cursor_to_data(st, c.sx, c.sy)) c.msg.selection = SelectionEvent{SelectionEvent::Phase::Start, b, d->first, d->second};
      return false;
    }
    case Event::Kind::CursorMoved: {
      const bool pan_or_box = st.drag_pan.active || st.box_zoom.active;
      // A pan or box zoom goes on while the cursor has any position at all, even outside the plot.
      // A selection also accepts a levitating cursor; plain hovering needs an available one.
      const bool applies = (pan_or_box && cur.kind != Cursor::Kind::Unavailable) ||
                           (!pan_or_box && cur.kind == Cursor::Kind::Available) ||
                           (cur.kind == Cursor::Kind::Levitating && st.selection.active);
      if (!applies) return cursor_left(c);
      bool redraw = false, changed = false;
      store_cursor();
      if (c.w.crosshair) st.crosshair_pos = st.cursor;
      if (st.box_zoom.active) {
        st.box_zoom.current = st.cursor;
        st.box_zoom.moved = true;
        changed = true;
      }
      if (st.drag_pan.active) {
        const auto s = st.drag_pan.start_cursor;
        const float px = c.sx, py = c.sy;
        const double snx = (s.first / w) * 2.0 - 1.0, sny = (s.second / h) * 2.0 - 1.0;
        // The offset terms cancel, leaving the cursor's travel in world units. With hw 10 and w
        // 200, a drag from pixel 100 to 150 gives 0.5 * 10, so the centre ends 5 left of its start
        // and the content follows the cursor.
        cam.cx = st.drag_pan.start_center.first -
                 ((nx(px) * cam.hw + (cam.cx - cam.ox)) - (snx * cam.hw + (cam.cx - cam.ox)));
        cam.cy = st.drag_pan.start_center.second -
                 (((cam.cy - cam.oy) - ny(py) * cam.hh) - ((cam.cy - cam.oy) - sny * cam.hh));
        st.publish_links();
        changed = true;
      }
      if (st.selection.active && st.selection.button)
        if (auto d = cursor_to_data(st, c.sx, c.sy))
          c.msg.selection = SelectionEvent{SelectionEvent::Phase::Move, *st.selection.button, d->first, d->second};
      // The other branch is reached only outside the plot, with hover active and no pan or box
      // zoom; there the hover is dropped at once.
      if (c.inside || pan_or_box || !st.hover_active) {
        redraw = c.w.crosshair || changed || (!pan_or_box && st.hover_active);
      } else {
        const bool was = st.hovered.has_value();
        st.hovered.reset();
        redraw = was || c.w.crosshair;
      }
      // The update step after the handler.
      if (c.cursor_available && c.inside) {
        // update_hover returns early during a pan or box zoom, but the readout still follows the
        // cursor.
        if (update_hover(c)) redraw = true;
        if (c.w.cursor_readout_shown) readout_step(c);
      } else {
        // The local hover can still be set here, for example when a pan leaves the plot, as the
        // branch above then keeps it.
        if (st.hovered && c.msg.kind.kind == Kind::None) {
          st.hovered.reset();
          c.msg.kind.kind = Kind::ClearHover;
        } else if (!c.w.hovered.empty() && c.msg.kind.kind == Kind::None) {
          c.msg.kind.kind = Kind::ClearHover;
        }
        if (c.w.cursor_readout_shown) c.msg.clear_readout = true;
      }
      return redraw;
    }
    case Event::Kind::ButtonReleased: {
      const MouseButton b = ev.button;
      auto same = [&](const std::optional<MouseButton>& x) { return x && *x == b; };
      const bool dragging = (st.drag_pan.active && same(st.drag_pan.button)) ||
                            (st.box_zoom.active && same(st.box_zoom.button)) ||
                            (st.selection.active && same(st.selection.button));
      bool click = false;
      // Needs a remembered press of the same button within click_tolerance pixels, measured in a
      // straight line: offsets of 3 and 4 are a distance of 5.
      auto press_near = [&] {
        if (!st.pending_press || !(st.pending_press->button == b)) return false;
        const float dx = st.pending_press->pos.first - c.sx, dy = st.pending_press->pos.second - c.sy;
        return std::sqrt(dx * dx + dy * dy) <= bind.click_tolerance;
      };
      if (dragging) {
        // A drag may end outside the plot. With no cursor position at all it still ends, at the
        // last stored place, but cannot count as a click.
        if (cur.kind != Cursor::Kind::Unavailable) {
          store_cursor();
          click = press_near();
        }
      } else {
        if (!usable) {
          // A release outside the plot without a drag is no click, and the press is forgotten so
          // that a later release cannot match it.
          if (st.pending_press && st.pending_press->button == b) st.pending_press.reset();
          return false;
        }
        store_cursor();
        click = press_near();
      }
      bool redraw = false;
      if (st.selection.active && same(st.selection.button)) {
        if (auto d = cursor_to_data(st, st.cursor.first, st.cursor.second))
          c.msg.selection = SelectionEvent{SelectionEvent::Phase::End, b, d->first, d->second};
        st.selection = {};
      }
      if (st.drag_pan.active && same(st.drag_pan.button)) st.drag_pan = {};
      if (st.box_zoom.active && same(st.box_zoom.button)) {
        st.box_zoom.current = st.cursor;
        const float dx = st.box_zoom.start.first - st.cursor.first, dy = st.box_zoom.start.second - st.cursor.second;
        // A box no longer than the click tolerance leaves the camera alone; such a release may
        // still act as a click below.
        if (std::sqrt(dx * dx + dy * dy) > bind.click_tolerance) {
          auto a = cam.screen_to_world(st.box_zoom.start.first, st.box_zoom.start.second, w, h);
          auto z = cam.screen_to_world(st.cursor.first, st.cursor.second, w, h);
          auto fit = [&](double p, double q, double& centre, double& half) {
            // If one corner is NaN the other serves as both ends, and the minimum span below then
            // keeps the view from collapsing to zero.
            const double lo = std::isnan(p) ? q : std::isnan(q) ? p : std::min(p, q);
            const double hi = std::isnan(p) ? q : std::isnan(q) ? p : std::max(p, q);
            const double span = std::max(hi - lo, 1e-6);
            // Adds the margin as a share of the span, split over both sides. Corners 2 and 6 with
            // a margin of 0.1 give half 2.2 and centre 4, so the view runs from 1.8 to 6.2.
            half = (span * bind.box_zoom_margin + span) * 0.5;
            centre = (lo + hi) * 0.5;
          };
          fit(a.first, z.first, cam.cx, cam.hw);
          fit(a.second, z.second, cam.cy, cam.hh);
          st.publish_links();
        }
        st.box_zoom = {};
        redraw = true;
      }
      if (click) {
        const bool dbl = within(st.last_click, b, c.now);
        // A double click on a button without a double-click action falls back to its single-click
        // action, so quick repeated clicks keep working.
        std::optional<ClickAction> action =
            dbl ? (bind.double_click_action(b) ? bind.double_click_action(b) : bind.click_action(b))
                : bind.click_action(b);
        if (action == ClickAction::ClearPickedPoints) {
          c.msg.kind.kind = Kind::ClearPicks;
        } else if (action == ClickAction::ResetAutoscale) {
          st.autoscale(true, false);
          redraw = true;
        } else if (action == ClickAction::PickPoint) {
          // The drag of the released button was cleared above, so only one held by another button
          // blocks the pick.
          if (st.pick_bound && !st.drag_pan.active && !st.box_zoom.active) {
            // A hover found earlier in this update already names the point, so it becomes the
            // toggle without a new search.
            if (c.msg.kind.kind == Kind::Hover) {
              c.msg.kind = InteractionKind::toggle_pick(c.msg.kind.series, c.msg.kind.index);
            } else if (auto p = pick_at_cursor(c)) {
              c.msg.kind = InteractionKind::toggle_pick(p->first, p->second);
            }
          }
        }
        // Stored after double clicks and for unbound buttons too, so a quick third click is again
        // judged as a double click.
        st.last_click = PlotState::LastClick{b, c.now};
      }
      if (st.pending_press && st.pending_press->button == b) st.pending_press.reset();
      return redraw;
    }
    default:
      return false;
  }
}

// Keys act only while the cursor is over the plot. Returns true when the camera was changed and a
// redraw is wanted.
bool handle_keyboard_event(Ctx& c, const Event& ev) {
  if (!c.cursor_available || !c.inside) return false;
  PlotState& st = c.st;
  PlotCamera& cam = st.camera;
  switch (ev.kind) {
    case Event::Kind::KeyPressed: {
      auto a = c.w.bindings.key_action(ev.key);
      if (!a) return false;
      switch (a->kind) {
        case KeyAction::Kind::ClearPickedPoints:
          c.msg.kind.kind = Kind::ClearPicks;
          return false;
        case KeyAction::Kind::ResetAutoscale:
          st.autoscale(true, false);
          return true;
        case KeyAction::Kind::Pan:
          switch (a->direction) {
            // The full view is 2 * hw wide, so the fraction is a share of the visible width: hw 10
            // and fraction 0.1 move the centre by 2.
            case PanDirection::Left: cam.cx -= 2 * a->fraction * cam.hw; break;
            case PanDirection::Right: cam.cx += 2 * a->fraction * cam.hw; break;
            case PanDirection::Up: cam.cy += 2 * a->fraction * cam.hh; break;
            case PanDirection::Down: cam.cy -= 2 * a->fraction * cam.hh; break;
          }
          st.publish_links();
          return true;
      }
      return false;
    }
    case Event::Kind::ModifiersChanged:
      st.modifiers = ev.modifiers;
      return false;
    default:
      return false;
  }
}

// Tells whether visible geometry depends on the view, so that a camera change forces a rebuild. A
// view-relative line counts only as the edge of a visible fill.
bool needs_view_rebuild(const PlotWidget& w) {
  auto rel = [](const PlotSeries& s) {
    return (s.x_transform && s.x_transform->view_relative) || (s.y_transform && s.y_transform->view_relative);
  };
  for (const auto& [id, s] : w.series)
    if (!w.hidden.contains(id) && rel(s)) return true;
  // An id is looked up among the series first, then the vertical and horizontal lines; an unknown
  // id does not call for a rebuild.
  auto curve_rel = [&](std::uint64_t id) {
    if (const auto* s = w.series.find(id)) return rel(*s);
    for (const auto* m : {&w.vlines, &w.hlines})
      if (const auto* l = m->find(id)) return l->transform && l->transform->view_relative;
    return false;
  };
  for (const auto& [id, f] : w.fills)
    if (!w.hidden.contains(id) && !w.hidden.contains(f.first) && !w.hidden.contains(f.second) &&
        (curve_rel(f.first) || curve_rel(f.second)))
      return true;
  return false;
}

bool has_labelled_highlight(const PlotWidget& w) {
  for (const auto* m : {&w.hovered, &w.picked})
    for (const auto& [k, h] : *m)
      if (h.label) return true;
  return false;
}

}  // namespace

// Searches all pickable markers for the one whose centre is closest to the cursor on screen, and
// returns its series id and point id. Cost grows with the number of points, so callers in this
// code use it only below the GPU threshold.
std::optional<std::pair<std::uint64_t, std::size_t>> nearest_marker(const RenderPoints& points,
                                                                    const std::vector<SeriesRenderInfo>& infos,
                                                                    const PlotCamera& cam, float cursor_x,
                                                                    float cursor_y, float pick_radius,
                                                                    const Bounds& bounds) {
  if (points.empty() || infos.empty()) return std::nullopt;
  const double W = std::max<double>(bounds.width, 1.0), H = std::max<double>(bounds.height, 1.0);
  // World units per pixel, with a floor so that a zero extent cannot cause a division by zero.
  const double px_w = std::max(2 * cam.hw / W, 1e-12), px_h = std::max(2 * cam.hh / H, 1e-12);
  std::optional<std::pair<std::size_t, std::size_t>> best;  // (info, position in run)
  double best_d2 = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < infos.size(); ++k) {
    const auto& info = infos[k];
    if (!info.pickable) continue;
    // Cuts the run to the points that exist, in case the series info claims more.
    const std::size_t end = std::min(info.first + info.count, points.size());
    for (std::size_t i = info.first; i < end; ++i) {
      const RenderPoint& p = points[i];
      const float size = info.marker_size;
      double cxw = p.x, cyw = p.y, r;
      // For world-sized markers the position is a corner, so half the size is added to reach the
      // centre. The radius uses the larger pixel extent: size 4 at 0.1 and 0.2 units per pixel
      // gives 40 and 20, so r is 20.
      if (info.point_flags & kPointWorldSize) {
        cxw += size / 2.0;
        cyw += size / 2.0;
        const double a = size / px_w, b = size / px_h;
        const double m = std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b);
        r = static_cast<double>(static_cast<float>(m)) * 0.5;
      } else {
        r = size * 0.5;
      }
      const double sx = ((cxw - cam.cx) / cam.hw + 1.0) * 0.5 * W;
      // Flipped, because screen y grows downwards: a point at cy + hh lands on 0, the top edge.
      const double sy = (1.0 - (cyw - cam.cy) / cam.hh) * 0.5 * H;
      const double d2 = (sx - cursor_x) * (sx - cursor_x) + (sy - cursor_y) * (sy - cursor_y);
      const double reach = r + pick_radius;
      // A marker radius of 3 and a pick radius of 5 reach 8 pixels. On equal distance the earlier
      // marker wins, and a NaN position fails the test and is skipped.
      if (reach * reach >= d2 && d2 < best_d2) {
        best_d2 = d2;
        best = std::pair{k, i - info.first};
      }
    }
  }
  if (!best) return std::nullopt;
  const auto& info = infos[best->first];
  // The position within the run is not the point's index in its series; point_ids translates it,
  // and a position without an entry counts as no hit.
  if (!info.point_ids || best->second >= info.point_ids->size()) return std::nullopt;
  return std::pair{info.series_id, static_cast<std::size_t>((*info.point_ids)[best->second])};
}

namespace program {

// Handles one event in a fixed order of steps. It returns either a message, with the redraw flag
// false, or no message and the flag showing whether a redraw is wanted.
UpdateResult update(const PlotWidget& w, PlotState& st, const Event& ev, const Bounds& bounds, const Cursor& cursor,
                    Instant now, PickChannel& picks) {
  Ctx c{w, st, {}, now, picks};
  bool redraw = false;
  bool camera_marked = false;
  bool report_all_ticks = false;

  // 1.
  const PlotCamera before = st.camera;
  // Set after the copy above was taken, so a mere resize also shows up as a camera change in step
  // 9.
  st.camera.bounds = bounds;
  // 2.
  st.hover_active = w.hover_enabled && (w.hover_formatter || w.pick_formatter);
  st.pick_bound = false;
  for (const auto* m : {&w.bindings.click, &w.bindings.double_click})
    for (const auto& [b, a] : m->entries)
      if (a == ClickAction::PickPoint) st.pick_bound = true;
  st.pick_radius = w.pick_radius;
  st.crosshair = w.crosshair;
  // 3.
  if (st.sync_highlights(w)) redraw = true;
  // 4.
  const bool ranges_changed = range_differs(w.x_range, st.x_range) || range_differs(w.y_range, st.y_range);
  // Cursor in screen coordinates, for the hover calls below.
  c.cursor_available = cursor.kind == Cursor::Kind::Available;
  // Made relative to the plot's corner, as the camera conversions and the marker search expect.
  // The edges themselves count as inside.
  c.sx = cursor.x - bounds.x;
  c.sy = cursor.y - bounds.y;
  c.inside = c.sx >= 0 && c.sx <= bounds.width && c.sy >= 0 && c.sy <= bounds.height;
  // 5.
  const bool same = st.instance_id == w.instance_id;
  // With the same instance and data nothing is rebuilt; only changed axis ranges lead to a new
  // autoscale.
  if (same && st.data_version == w.data_version) {
    if (ranges_changed) {
      st.x_range = w.x_range;
      st.y_range = w.y_range;
      st.autoscale(true, true);
      redraw = true;
    }
  } else {
    st.rebuild(w);
    if (same) {
      // New data may put another point under a resting cursor, so hover is checked again at the
      // last stored position without waiting for a move.
      if (update_hover(c)) redraw = true;
      // The origin stays while the view stays near it: a scrolling plot's geometry relative to it
      // is then the same from frame to frame, and its cached parts stay valid.
      if (ranges_changed || w.autoscale_on_update) st.autoscale(true, true);
    } else {
      if (w.camera) {
        // Copied field by field, leaving the bounds set in step 1 in place.
        st.camera.cx = w.camera->cx;
        st.camera.cy = w.camera->cy;
        st.camera.hw = w.camera->hw;
        st.camera.hh = w.camera->hh;
        st.camera.ox = w.camera->ox;
        st.camera.oy = w.camera->oy;
      } else {
        // Without a camera from the widget, both tick sets are sent even if they equal the stored
        // ones.
        report_all_ticks = true;
      }
      if (update_hover(c)) redraw = true;
      if (ranges_changed || w.autoscale_on_update || !w.camera) st.autoscale(w.camera.has_value(), false);
    }
    st.instance_id = w.instance_id;
    st.data_version = w.data_version;
    redraw = true;
  }
  // 6.
  if (st.pull_links()) redraw = true;
  // 7.
  switch (ev.kind) {
    case Event::Kind::KeyPressed:
    case Event::Kind::KeyReleased:
    case Event::Kind::ModifiersChanged:
      if (handle_keyboard_event(c, ev)) redraw = true;
      break;
    case Event::Kind::Other:
      break;
    default:
      if (handle_mouse_event(c, ev, cursor)) redraw = true;
      break;
  }
  // 8.
  if (st.apply_aspect(w.aspect_ratio)) redraw = true;
  // 9.
  const PlotCamera& now_cam = st.camera;
  if (now_cam.cx != before.cx || now_cam.cy != before.cy || now_cam.hw != before.hw || now_cam.hh != before.hh ||
      now_cam.ox != before.ox || now_cam.oy != before.oy || !(now_cam.bounds == before.bounds)) {
    // View-relative transforms give other positions under a new camera, so their geometry is made
    // anew.
    if (needs_view_rebuild(w)) st.rebuild(w);
    if (!st.highlights->empty()) ++st.highlight_version;
    redraw = true;
    camera_marked = true;
  }
  // 10.
  if (c.msg.kind.kind == Kind::None && (st.hover_active || st.pick_bound) &&
      st.point_count() >= kGpuPickThreshold)
    take_pick_result(c);
  // 11.
  if (st.pick_counter > st.last_pick_taken) redraw = true;
  // 12.
  bool ticks_reported = false;
  if (redraw) {
    // Copied before the update, so that an axis is reported only when its ticks really changed.
    const auto old_x = st.x_ticks, old_y = st.y_ticks;
    st.update_ticks(w.x_tick_generator, w.y_tick_generator);
    if (report_all_ticks || st.x_ticks != old_x) {
      c.msg.x_ticks = st.x_ticks;
      ticks_reported = true;
    }
    if (report_all_ticks || st.y_ticks != old_y) {
      c.msg.y_ticks = st.y_ticks;
      ticks_reported = true;
    }
    // Labels or a dirty view may need the current camera although no tick changed; it is sent only
    // if it differs from the one the widget holds.
    if (!ticks_reported && (has_labelled_highlight(w) || w.view_dirty) && (!w.camera || !(*w.camera == st.camera)))
      camera_marked = true;
  }
  // 13.
  flush_readout(c);
  // 14.
  const bool kind_set = c.msg.kind.kind != Kind::None;
  if (kind_set || ticks_reported || c.msg.selection || c.msg.readout || c.msg.clear_readout || camera_marked) {
    // A message with only a selection or readout change carries no camera.
    if (ticks_reported || kind_set || camera_marked) c.msg.camera = st.camera;
    return UpdateResult{PlotMessage{std::move(c.msg)}, false};
  }
  return UpdateResult{std::nullopt, redraw};
}

// Packs the state, grid colours and instance id for rendering without changing the state;
// preparation is left to update.
Primitive draw(const PlotWidget& w, const PlotState& st) {
  return Primitive{st, w.style().grid_colors, w.instance_id};
}

}  // namespace program
}  // namespace plot
