#pragma once
// The block-programming page state held by App, as far as the shell reads it (busy rule,
// subscriptions). The block editor and interpreter bring the rest.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace scratch {

/// A message of the block page; its kinds come with the page.
struct ScratchMessage {
  enum class Kind : std::uint8_t { Run = 0, FadeFrame = 1, Other = 2 };
  Kind kind = Kind::Other;
  bool operator==(const ScratchMessage&) const = default;
};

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

  float fade_target() const { return fade_in ? 1.0f : 0.15f; }
  /// The fade timer runs while the opacity is more than 0.005 away from its target.
  bool fading() const { return std::fabs(fade_opacity - fade_target()) > 0.005f; }
};

/// The canvas's SDF rendering choice, from ORV_SCRATCH_SDF_TILES ("1", "on", "true": tiled).
bool sdf_tiles_from_env(std::optional<std::string_view> value);

}  // namespace scratch
