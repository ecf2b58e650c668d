#pragma once
// The block-programming page state held by App, as far as the shell reads it (busy rule,
// subscriptions). The block editor and interpreter bring the rest.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace scratch::interp {
struct ScratchAction;  // interp/interpreter.hpp; kept out of here, which Qt views include
}

namespace scratch {

/// A message of the block page; its kinds come with the page.
struct ScratchMessage {
  enum class Kind : std::uint8_t { Run = 0, FadeFrame = 1, Other = 2 };
  Kind kind = Kind::Other;
  /// The toolbar's Run.
  bool is_run() const { return kind == Kind::Run; }
  bool operator==(const ScratchMessage&) const = default;
};

/// The file dialog the page asks the application to open.
enum class FileDialogRequest : std::uint8_t { Save = 0, Load = 1 };

/// The block program's last SDO read, as the interpreter's feedback reads it.
struct SdoReadResult {
  std::uint8_t node = 0;
  std::uint8_t outcome = 0;  ///< 0 OK, 1 abort, 2 time-out
  std::uint32_t value = 0;
  bool operator==(const SdoReadResult&) const = default;
};

struct ScratchPage {
  std::optional<SdoReadResult> last_read;
  bool running = false;      ///< a block program runs (10 ms run tick)
  bool streaming = false;    ///< a program streams set-points (keeps the 5 ms tick)
  float fade_opacity = 1.0f;
  bool fade_in = true;       ///< fade target 1.0 when set, else 0.15

  std::optional<FileDialogRequest> dialog_request;  ///< taken by the application after each message

  float fade_target() const { return fade_in ? 1.0f : 0.15f; }
  /// The fade timer runs while the opacity is more than 0.005 away from its target.
  bool fading() const { return std::fabs(fade_opacity - fade_target()) > 0.005f; }

  // The block page fills these (scratch_page.cpp).
  /// One page message; the actions the application is to carry out.
  std::vector<interp::ScratchAction> update(const ScratchMessage& message);
  /// Writes the workspace as a document at `path`.
  void save(const std::filesystem::path& path);
  /// Replaces the workspace with the document at `path`, or keeps it and shows the notice.
  void load(const std::filesystem::path& path);
  /// Points the drive monitor at `node` (none: no node) and clears its feedback flag.
  void set_monitor_node(std::optional<std::uint8_t> node);
  /// Appends the monitored node's current line to the monitor.
  void refresh_monitor();
};

/// The canvas's SDF rendering choice, from ORV_SCRATCH_SDF_TILES ("1", "on", "true": tiled).
bool sdf_tiles_from_env(std::optional<std::string_view> value);

}  // namespace scratch
