#pragma once
// The oscilloscope of one node: channels that follow the node's TPDO mappings, samples decoded
// from every received TPDO frame, and the plot they are published to on each tick. GUI thread.
//
//   auto s = scope::Scope::create();
//   s.sync_channels(pdos);                                   // every tick, before refresh
//   s.ingest_frame(frame, pdos, running, host_instant, frame.timestamp_us);
//   s.refresh();                                             // trims, follows, publishes series

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "canopen_gateway_sdk_codec/commands.hpp"
#include "data/pdo.hpp"
#include "plot/plot_widget.hpp"

namespace scope {

using Instant = std::chrono::steady_clock::time_point;

/// The window lengths in seconds, by `Scope::window_index`.
inline constexpr double kWindowsS[4] = {5, 10, 20, 30};
/// At most this many points per channel.
inline constexpr std::size_t kMaxPoints = 50'000;

/// Bytes an entry takes in a PDO: its bit length in whole bytes, at least 1.
std::size_t entry_bytes(const data::PdoMappingEntry& e);
/// The value of `e` at byte `offset` of a frame's eight data bytes (the length byte is not read):
/// REAL32 as a float, signed integers sign-extended from their bit length, the rest unsigned.
double decode_value(const data::PdoMappingEntry& e, const std::array<std::uint8_t, 8>& data, std::size_t offset);

struct ScopeChannel {
  std::optional<std::uint64_t> series_id;   ///< the plot series published for it
  std::optional<double> last_value;
  std::string name;                          ///< the legend text's start
  plot::Points points;                       ///< (seconds, value) in arrival order
  /// The series holds points[0, shown) once it drops its first `dropped`: a refresh hands over
  /// only that cut and the points behind `shown`.
  std::size_t shown = 0;
  std::size_t dropped = 0;                   ///< points cut from the front since they were published
  bool reshaped = true;                      ///< the published points are not `points` with a front cut
  bool ts_seen = false;                      ///< the channel's own gateway clock has started
  std::uint32_t last_ts_us = 0;
  std::uint64_t elapsed_us = 0;
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  bool visible = true;                       ///< mirrors the legend's toggle
  data::DataType data_type;
  bool operator==(const ScopeChannel&) const = default;
};

/// The legend text: "name (TYPE)" and, with a value, " 12.50".
std::string format_series_label(const ScopeChannel& c);
/// The trace colour of an object: fixed for the drive's main actual values, else from a palette.
plot::Color channel_color(std::uint16_t index, std::uint8_t subindex);

struct Scope {
  std::optional<plot::PlotWidget> plot;       ///< absent when building it failed
  std::vector<ScopeChannel> channels;
  std::optional<std::uint32_t> time_base_us;  ///< gateway time of the first counted frame
  std::uint64_t total_frames = 0;
  double newest_t = 0;                        ///< largest sample time seen, seconds
  std::optional<Instant> rate_window_start;
  std::uint64_t rate_window_frames = 0;
  double fps = 0;                             ///< smoothed frame rate
  std::optional<Instant> last_data_at;        ///< the last traced frame, or the capture's first refresh
  double view_end = 0;                        ///< right edge of the time window, seconds
  std::optional<Instant> last_refresh;        ///< last refresh while running
  bool dirty = false;                         ///< the series must be republished
  bool running = false;                       ///< the running state last applied
  std::uint8_t window_index = 1;              ///< into kWindowsS

  /// A scope with its plot (absent when the plot cannot be built), no channels, window 10 s.
  static Scope create();

  /// Rebuilds the channels from the enabled TPDOs' mapped objects (statusword and mode display
  /// left out); surviving channels keep their history, dropped ones lose their plot series.
  void sync_channels(const std::vector<data::PdoConfig>& pdos);
  /// Decodes the traced objects of one received frame into samples, while `running`. `now` is
  /// the frame's host instant, `ts_us` its gateway timestamp.
  void ingest_frame(const canopen_gateway_sdk_codec::RawCanFrame& frame, const std::vector<data::PdoConfig>& pdos,
                    bool running, Instant now, std::uint32_t ts_us);
  /// The same, by the TPDO the frame belongs to (none: nothing to decode).
  void ingest_frame(const canopen_gateway_sdk_codec::RawCanFrame& frame, const data::PdoConfig* pdo, bool running,
                    Instant now, std::uint32_t ts_us);
  /// Applies a change of the running flag: hover off (and emptied) while running, on when stopped.
  void set_running(bool running);
  /// Switches the plot's hover and pick handling; switching it off also empties the hover set.
  void set_plot_interaction(bool enabled);
  /// Drops every sample, counter and series; the next refresh publishes fresh series.
  void clear();
  /// Keeps the channels' visibility in step with the legend, then hands the message to the plot.
  void handle_plot_message(const plot::PlotMessage& message);
  /// Re-reads the axis titles in the current language.
  void relabel_axes();
  /// The tick's work at `now`: follows and trims the window while running, publishes the channels.
  void refresh(Instant now);
  void refresh() { refresh(std::chrono::steady_clock::now()); }

  double window_s() const { return kWindowsS[window_index < 4 ? window_index : 1]; }
};

}  // namespace scope
