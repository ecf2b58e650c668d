#pragma once
// The pure pieces of the program's start: the start window from the display list, the Wayland
// session test, the start-up switches, the adapter report line and the window title.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_common/error.hpp"

/// The running version, compared with staged updates and shown by About.
inline constexpr std::string_view kVersion = ORV_VERSION;

/// One display as the toolkit lists it, in logical pixels.
struct DisplayInfo {
  std::string name;
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  float scale = 1;
  bool primary = false;
};

struct WindowSize {
  float width = 0;
  float height = 0;
  bool operator==(const WindowSize&) const = default;
};
struct WindowPoint {
  float x = 0;
  float y = 0;
  bool operator==(const WindowPoint&) const = default;
};

inline constexpr WindowSize kDefaultWindowSize{1024, 768};

struct StartWindow {
  WindowSize size = kDefaultWindowSize;
  WindowPoint position;         ///< relative to the chosen display's top-left corner
  const DisplayInfo* display = nullptr;  ///< the chosen display, none with the default size
  std::string report;           ///< the line for standard error (without the line break)
};

/// The chosen display: the first primary one, else the first at (0, 0), else the first.
const DisplayInfo* choose_display(const std::vector<DisplayInfo>& displays);
/// Wayland when WAYLAND_DISPLAY is set and, in lower case, contains "wayland"; only when it is
/// unset, XDG_SESSION_TYPE is read the same way. Values that are not UTF-8 count as empty.
bool is_wayland_session(std::optional<std::string_view> wayland_display,
                        std::optional<std::string_view> xdg_session_type);
/// x = max((monitor w - window w) / 2, 0); y likewise on monitors taller than 900, else 0.
WindowPoint start_window_position(WindowSize window, WindowSize monitor);
/// The start size and position from the display list (or the listing's error), all in logical
/// pixels (never scaled here): width = min(clamp(floor(0.92 W), 960, 1600), W),
/// height = min(clamp(floor(0.90 H), 600, 1000), H).
StartWindow start_window(const orv_common::Result<std::vector<DisplayInfo>>& displays);

/// ORV_GPU_PROBE's rule: off when, trimmed, empty, "0", "off" or "false" (any case); unset: on.
bool gpu_probe_enabled(std::optional<std::string_view> value);

struct GpuAdapter {
  std::string backend;  ///< "noop", "vulkan", "metal", "dx12", "gl", "webgpu"
  std::string kind;     ///< "cpu", "other", "virtual", "integrated", "discrete"
  std::string name;
};
/// "[GPU] adapters: [gl cpu llvmpipe] | sdf_path=tiled", or " (none detected)" for no adapter.
std::string gpu_probe_line(const std::vector<GpuAdapter>& adapters, bool sdf_tiled);

/// ORV_WIN_TIMER_RES, trimmed. Read at start; it has no effect on this platform.
std::optional<std::string> read_timer_resolution_env();

/// The window title: the translation of app.title.
std::string app_title();

/// Environment variable as a view, none when unset.
std::optional<std::string_view> env_view(const char* name);
