/*
 * Works out the start window from the display list and turns environment values into start-up
 * choices. start_window picks a display, takes a share of its size within limits and centres the
 * result through start_window_position; without a display it returns early with the default size
 * and a report of the reason. Nothing here keeps state between calls.
 */
#include "startup.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

#include "data/text.hpp"
#include "orv_common/i18n.hpp"
#include "perf.hpp"

// The result points into the given vector, and StartWindow::display carries it on, so the list
// must outlive both and stay unchanged.
const DisplayInfo* choose_display(const std::vector<DisplayInfo>& displays) {
  for (const auto& d : displays)
    if (d.primary) return &d;
  for (const auto& d : displays)
    if (d.x == 0 && d.y == 0) return &d;
  return displays.empty() ? nullptr : &displays.front();
}

bool is_wayland_session(std::optional<std::string_view> wayland_display,
                        std::optional<std::string_view> xdg_session_type) {
  // A set WAYLAND_DISPLAY decides alone: "wayland-0" gives true, while "" gives false even when
  // the session type is "wayland".
  const auto value = wayland_display ? wayland_display : xdg_session_type;
  if (!value || !data::text::is_valid_utf8(*value)) return false;
  std::string lower(*value);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values that
  // non-ASCII bytes have in a signed char.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("wayland") != std::string::npos;
}

WindowPoint start_window_position(WindowSize window, WindowSize monitor) {
  const float x = std::max((monitor.width - window.width) / 2.0f, 0.0f);
  const float y = monitor.height > 900 ? std::max((monitor.height - window.height) / 2.0f, 0.0f) : 0.0f;
  return {x, y};
}

StartWindow start_window(const orv_common::Result<std::vector<DisplayInfo>>& displays) {
  StartWindow out;
  if (!displays) {
    out.report = tr("startup.display_failed", {{"err", displays.error().to_string()}});
    return out;
  }
  const DisplayInfo* d = choose_display(*displays);
  if (!d) {
    out.report = tr("startup.display_none");
    return out;
  }
  // The toolkit's sizes are logical on X11 and Wayland alike, and so is the size we set: a scale
  // applied here would be applied twice.
  const double w = d->width;
  const double h = d->height;
  // The outer min keeps the window within a display smaller than the lower limit. 1920 x 1080
  // gives 1766 cut to 1600, and 972, placed at (160, 54); 800 x 500 gives 960 and 600, brought
  // back to 800 x 500.
  const double width = std::min(std::clamp(std::floor(0.92 * w), 960.0, 1600.0), w);
  const double height = std::min(std::clamp(std::floor(0.90 * h), 600.0, 1000.0), h);
  out.size = {static_cast<float>(width), static_cast<float>(height)};
  out.position = start_window_position(out.size, {static_cast<float>(w), static_cast<float>(h)});
  out.display = d;
  out.report = tr("startup.display_info", {{"name", d->name},
                                          {"w", fmt::format("{}", w)},
                                          {"h", fmt::format("{}", h)},
                                          {"sw", fmt::format("{}", width)},
                                          {"sh", fmt::format("{}", height)}});
  return out;
}

bool gpu_probe_enabled(std::optional<std::string_view> value) { return !value || perf_log_enabled(value); }

std::string gpu_probe_line(const std::vector<GpuAdapter>& adapters, bool sdf_tiled) {
  std::string line = "[GPU] adapters:";
  for (const auto& a : adapters) line += fmt::format(" [{} {} {}]", a.backend, a.kind, a.name);
  if (adapters.empty()) line += " (none detected)";
  line += " | sdf_path=";
  line += sdf_tiled ? "tiled" : "untiled (if blocks are invisible, force ORV_SCRATCH_SDF_TILES=0; if slow, try =1)";
  return line;
}

std::optional<std::string> read_timer_resolution_env() {
  const auto v = env_view("ORV_WIN_TIMER_RES");
  if (!v) return std::nullopt;
  return std::string(data::text::trim(*v));
}

std::string app_title() { return tr("app.title"); }

// The view refers to the environment's own storage, so it must be used or copied before the
// variable is changed.
std::optional<std::string_view> env_view(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}
