/*
 * Turns received TPDO frames into timed samples, one channel per mapped object, and keeps the
 * channel list in step with the PDO mappings. sync_channels has to build a channel before
 * ingest_frame can record for it, since a frame without a traced object is dropped before it is
 * counted. Ingestion appends points, advances each channel's own clock and newest_t, and sets
 * dirty. refresh later takes that flag and publishes the points as plot series.
 */
#include "scope/scope.hpp"

#include <algorithm>
#include <bit>
#include <fmt/format.h>

#include "orv_common/i18n.hpp"
#include "scope/scope_style.hpp"

namespace scope {

namespace {

using Key = std::pair<std::uint16_t, std::uint8_t>;

constexpr Key kStatusword{0x6041, 0x00};
constexpr Key kModeDisplay{0x6061, 0x00};
// Most a channel's clock advances between two of its samples, 10 s: a pause of a minute moves the
// trace on by 10 s, and so does a timestamp slightly in the past, whose unsigned difference is
// huge.
constexpr std::uint32_t kMaxClockStepUs = 10'000'000;

Key key_of(const data::PdoMappingEntry& e) { return {e.index, e.sub_index}; }
Key key_of(const ScopeChannel& c) { return {c.index, c.subindex}; }

const data::PdoConfig* tpdo(const std::vector<data::PdoConfig>& pdos, std::uint8_t number) {
  auto it = std::find_if(pdos.begin(), pdos.end(),
                         [&](const data::PdoConfig& p) { return p.kind == data::PdoKind::TPDO && p.number == number; });
  return it == pdos.end() ? nullptr : &*it;
}

}  // namespace

std::size_t entry_bytes(const data::PdoMappingEntry& e) {
  // Rounds up: 12 bits give (12 + 7) / 8 = 2 bytes, and a bit length of 0 still takes one.
  return std::max<std::size_t>((static_cast<std::size_t>(e.bit_length) + 7) / 8, 1);
}

double decode_value(const data::PdoMappingEntry& e, const std::array<std::uint8_t, 8>& data, std::size_t offset) {
  const std::size_t n = entry_bytes(e);
  auto read = [&](std::size_t count) {
    // Bytes past the fourth (no supported type has them) are OR-ed in again from bit 0.
    std::uint32_t raw = 0;
    for (std::size_t i = 0; i < count && offset + i < data.size(); ++i)
      raw |= static_cast<std::uint32_t>(data[offset + i]) << (8 * (i % 4));
    return raw;
  };
  if (e.data_type == data::DataType::REAL32 && n >= 4) return std::bit_cast<float>(read(4));
  std::uint32_t raw = read(n);
  if (e.data_type.is_signed_integer()) {
    // Full width returns first, because shifting a 32-bit value by 32 below would be undefined.
    if (e.bit_length >= 32) return static_cast<std::int32_t>(raw);
    // Copies the sign bit upwards: 16 bits reading 0xFFFE have bit 15 set, become 0xFFFFFFFE and
    // return as -2.
    if (e.bit_length > 0 && (raw >> (e.bit_length - 1)) & 1u) raw |= ~std::uint32_t{0} << e.bit_length;
    if (e.bit_length > 0) return static_cast<std::int32_t>(raw);
  }
  return raw;
}

std::string format_series_label(const ScopeChannel& c) {
  std::string s = fmt::format("{} ({})", c.name, c.data_type.short_name());
  if (c.last_value) s += fmt::format(" {:.2f}", *c.last_value);
  return s;
}

plot::Color channel_color(std::uint16_t index, std::uint8_t subindex) {
  using plot::Color;
  switch (index) {
    case 0x6064: return Color::rgb8(200, 94, 33);
    case 0x606C: return Color::rgb8(70, 141, 35);
    case 0x6077: return Color::rgb8(153, 121, 15);
    case 0x6078: return Color::rgb8(216, 78, 63);
    case 0x6041: return Color::rgb8(177, 110, 22);
    case 0x60F4: return Color::rgb8(177, 88, 200);
    default: break;
  }
  static const Color kPalette[10] = {
      Color::rgb8(200, 94, 33),  Color::rgb8(47, 136, 150), Color::rgb8(216, 78, 63), Color::rgb8(47, 140, 101),
      Color::rgb8(153, 121, 15), Color::rgb8(177, 88, 200), Color::rgb8(112, 134, 22), Color::rgb8(93, 124, 195),
      Color::rgb8(177, 110, 22), Color::rgb8(70, 141, 35)};
  // 16-bit arithmetic: the product wraps.
  const auto k = static_cast<std::uint16_t>(static_cast<std::uint16_t>(index * 31u) ^ subindex);
  // Index 0x6040 with subindex 0: 24640 * 31 wraps to 42944, so entry 4 is taken. An object keeps
  // its colour in every run, though two objects may share one.
  return kPalette[k % 10];
}

Scope Scope::create() {
  Scope s;
  auto built = plot::PlotWidgetBuilder()
                   .with_x_label(tr("scope.x_label"))
                   .with_y_label(tr("scope.y_label"))
                   .with_x_range(0.0, 10.0)
                   .with_autoscale_on_update(true)
                   .with_tick_label_size(10.0f)
                   .with_axis_label_size(12.0f)
                   .with_legend_alignment({plot::HAlign::Left, plot::VAlign::Top})
                   .with_legend_offset(24.0f, 0.0f)
                   .with_controls_shown(false)
                   .with_style(scope_plot_style_fn())
                   .build();
  if (built) s.plot = std::move(*built);
  s.relabel_axes();
  return s;
}

void Scope::sync_channels(const std::vector<data::PdoConfig>& pdos) {
  std::vector<Key> wanted;
  for (const auto& p : pdos) {
    if (p.kind != data::PdoKind::TPDO || !p.enabled) continue;
    for (const auto& e : p.mappings) {
      const Key k = key_of(e);
      if (k == kStatusword || k == kModeDisplay) continue;
      if (!e.data_type.is_scalar()) continue;  // raw bytes are no curve
      if (std::find(wanted.begin(), wanted.end(), k) == wanted.end()) wanted.push_back(k);
    }
  }
  // An unchanged list returns before any channel is touched, which keeps the call on every tick
  // cheap. Order counts too: the same objects mapped in another order rebuild the list.
  if (std::equal(wanted.begin(), wanted.end(), channels.begin(), channels.end(),
                 [](const Key& k, const ScopeChannel& c) { return k == key_of(c); }))
    return;
  if (plot)
    for (const auto& c : channels)
      if (c.series_id && std::find(wanted.begin(), wanted.end(), key_of(c)) == wanted.end())
        (void)plot->remove_series(*c.series_id);
  std::vector<ScopeChannel> next;
  next.reserve(wanted.size());
  for (const Key& k : wanted) {
    // wanted holds no key twice, so an old channel is moved at most once. The search may pass over
    // moved-from channels, because their integer keys stay intact.
    auto old = std::find_if(channels.begin(), channels.end(), [&](const ScopeChannel& c) { return key_of(c) == k; });
    if (old != channels.end()) {
      next.push_back(std::move(*old));
      continue;
    }
    ScopeChannel c;
    c.index = k.first;
    c.subindex = k.second;
    for (const auto& p : pdos) {
      if (p.kind != data::PdoKind::TPDO) continue;
      auto e = std::find_if(p.mappings.begin(), p.mappings.end(),
                            [&](const data::PdoMappingEntry& m) { return key_of(m) == k; });
      if (e != p.mappings.end()) {
        c.name = e->name;
        c.data_type = e->data_type;
        break;
      }
    }
    next.push_back(std::move(c));
  }
  channels = std::move(next);
  dirty = true;
}

void Scope::set_plot_interaction(bool enabled) {
  if (!plot) return;
  plot->hover_enabled = enabled;
  if (!enabled) plot->clear_hover();
}

void Scope::set_running(bool now_running) {
  // Forgets the last run's final frame, so that refresh starts the quiet time afresh; the samples
  // stay and the trace continues.
  if (now_running && !running) last_data_at.reset();
  running = now_running;
  set_plot_interaction(!now_running);
}

void Scope::ingest_frame(const canopen_gateway_sdk_codec::RawCanFrame& frame,
                         const std::vector<data::PdoConfig>& pdos, bool is_running, Instant now, std::uint32_t ts_us) {
  // Bits 8 to 10 of the identifier give the TPDO number under CANopen's default assignment: 0x281
  // gives 2.
  ingest_frame(frame, tpdo(pdos, static_cast<std::uint8_t>((frame.id >> 8) & 7)), is_running, now, ts_us);
}

void Scope::ingest_frame(const canopen_gateway_sdk_codec::RawCanFrame& frame, const data::PdoConfig* pdo,
                         bool is_running, Instant now, std::uint32_t ts_us) {
  if (is_running != running) set_running(is_running);
  if (!is_running) return;
  if (!pdo || pdo->mappings.empty()) return;

  auto channel_of = [&](const data::PdoMappingEntry& e) -> ScopeChannel* {
    auto it = std::find_if(channels.begin(), channels.end(), [&](const ScopeChannel& c) { return key_of(c) == key_of(e); });
    return it == channels.end() ? nullptr : &*it;
  };
  bool relevant = false;
  // Looks ahead to the first traced object only, so that a frame without one changes neither the
  // rate nor the time base.
  for (std::size_t off = 0; const auto& e : pdo->mappings) {
    const std::size_t n = entry_bytes(e);
    if (off + n > 8) return;  // an object beyond the frame: the frame is ignored
    if (channel_of(e)) {
      relevant = true;
      break;
    }
    off += n;
  }
  if (!relevant) return;

  if (!rate_window_start) {
    rate_window_start = now;
    rate_window_frames = 1;
  } else {
    const double e = now > *rate_window_start ? std::chrono::duration<double>(now - *rate_window_start).count() : 0.0;
    if (e >= 1.0) {
      // The current frame opens the next window and is not in this count: with one every 10 ms,
      // 100 frames over 1.0 s give 100. Later windows are averaged half and half, so 100 followed
      // by 50 shows 75.
      const double rate = static_cast<double>(rate_window_frames) / e;
      fps = fps <= 0 ? rate : 0.5 * rate + 0.5 * fps;
      rate_window_start = now;
      rate_window_frames = 1;
    } else {
      ++rate_window_frames;
    }
  }

  if (!time_base_us) time_base_us = ts_us;
  ++total_frames;
  last_data_at = now;
  // Needed for a channel's first sample, so that one added later starts at its offset from the
  // first counted frame. A timestamp before that base counts as 0.
  const auto diff = static_cast<std::int32_t>(ts_us - *time_base_us);
  const std::uint64_t rel = diff > 0 ? static_cast<std::uint64_t>(diff) : 0;

  double frame_t = 0;
  for (std::size_t off = 0; const auto& e : pdo->mappings) {
    const std::size_t n = entry_bytes(e);
    // The look-ahead stopped at the first traced object, so a later one may still reach beyond
    // byte 8; samples already taken from this frame stay.
    if (off + n > 8) break;
    if (auto* c = channel_of(e)) {
      // The unsigned subtraction survives the wrap of the 32-bit microsecond counter: from
      // 4294967290 to 10 is 16 us. Summing in 64 bits keeps a channel's times from falling, which
      // refresh relies on to cut old points from the front.
      if (c->ts_seen)
        c->elapsed_us += std::min<std::uint32_t>(ts_us - c->last_ts_us, kMaxClockStepUs);
      else
        c->elapsed_us = rel;
      c->ts_seen = true;
      c->last_ts_us = ts_us;
      const double t = static_cast<double>(c->elapsed_us) / 1e6;
      const double v = decode_value(e, frame.data, off);
      c->last_value = v;
      c->points.push_back({t, v});
      dirty = true;
      frame_t = std::max(frame_t, t);
    }
    off += n;
  }
  newest_t = std::max(newest_t, frame_t);
}

void Scope::clear() {
  for (auto& c : channels) {
    c.points.clear();
    c.reshaped = true;
    c.last_value.reset();
    // With this and time_base_us reset, the next traced frame becomes the new zero of the time
    // axis.
    c.ts_seen = false;
    c.elapsed_us = 0;
  }
  time_base_us.reset();
  rate_window_start.reset();
  last_refresh.reset();
  view_end = 0;
  total_frames = 0;
  newest_t = 0;
  fps = 0;
  last_data_at.reset();
  rate_window_frames = 0;
  dirty = true;
  // Without an id, refresh adds the channel as a new series; visible is left alone, so a hidden
  // channel is hidden again there.
  for (auto& c : channels) {
    if (plot && c.series_id) (void)plot->remove_series(*c.series_id);
    c.series_id.reset();
  }
}

void Scope::handle_plot_message(const plot::PlotMessage& message) {
  if (const auto* t = std::get_if<plot::msg::ToggleVisibility>(&message)) {
    // refresh re-applies visible by sending the toggle straight to the plot; sent through here it
    // would flip the flag back.
    auto it = std::find_if(channels.begin(), channels.end(), [&](const ScopeChannel& c) { return c.series_id == t->id; });
    if (it != channels.end()) it->visible = !it->visible;
  }
  if (plot) plot->update(message);
}

void Scope::relabel_axes() {
  if (!plot) return;
  plot->x_label = tr("scope.x_label");
  plot->y_label = tr("scope.y_label");
  plot->legend_title = tr("scope.legend");
}

}  // namespace scope
