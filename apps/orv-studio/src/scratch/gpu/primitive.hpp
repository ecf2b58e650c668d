#pragma once
// The GPU canvas primitive's settings and the arithmetic it relies on, apart from GL: the tiled or
// untiled shape-renderer mode (ORV_SCRATCH_SDF_TILES or the GPU adapters), the three diagnostic
// switches, the untiled scissor rectangle of the canvas, op clips in physical pixels, and the
// placement of one text run.
//
//   decide_sdf_untiled({{"llvmpipe", "OpenGL", AdapterType::Cpu}}, std::nullopt);   // true
//   scissor_full({10.4f, 20.6f, 100, 50}, 2, 300, 200);                             // {21, 41, 200, 100}

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scratch/gpu/scene.hpp"

namespace scratch::gpu {

enum class AdapterType : std::uint8_t { DiscreteGpu = 0, IntegratedGpu = 1, VirtualGpu = 2, Other = 3, Cpu = 4 };

struct GpuAdapter {
  std::string name;
  std::string backend;
  AdapterType type = AdapterType::Other;
  bool operator==(const GpuAdapter&) const = default;
};

/// 4 discrete, 3 integrated, 2 virtual, 1 other, 0 CPU.
int adapter_score(AdapterType t);
/// The adapter kind that a GL renderer and vendor string name: llvmpipe, softpipe and swrast are
/// CPU renderers; Mesa's virtual drivers are virtual; Intel and AMD APUs integrated; others discrete.
AdapterType adapter_type_from_gl(std::string_view renderer, std::string_view vendor);

/// The tri-state reading of ORV_SCRATCH_SDF_TILES: true (tiled), false (untiled), none (let the
/// adapters decide).
std::optional<bool> sdf_tiles_setting(std::optional<std::string_view> value);
/// True when the shape renderer runs untiled: forced by the variable, else when the best adapter
/// (highest score, the last of equals) is a CPU adapter. No adapter: tiled.
bool decide_sdf_untiled(std::span<const GpuAdapter> adapters, std::optional<std::string_view> env);

/// The process-wide mode; `adapters` is called only when the variable does not decide, and only
/// on the first call.
bool sdf_untiled(std::vector<GpuAdapter> (*adapters)());
/// Set when the variable is present, whatever its value; read once.
bool layer_debug();
bool frame_debug();
bool sdf_debug();

/// The canvas rectangle in physical pixels within a Wp × Hp target (untiled scissor).
scene::PixelRect scissor_full(layout::Rect bounds, float scale, std::uint32_t target_w, std::uint32_t target_h);
/// An op's clip (canvas coordinates) as a scissor rectangle inside `full`.
scene::PixelRect clip_scissor(layout::Rect clip, layout::Point origin, float scale, const scene::PixelRect& full);

/// Where a shaped text of measured size (bw, bh) lands, in physical pixels.
struct TextArea {
  float left = 0, top = 0, scale = 1;
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  std::int32_t clip_left = 0, clip_top = 0, clip_right = 0, clip_bottom = 0;
  bool operator==(const TextArea&) const = default;
};
namespace primitive {
/// None when the text's clip is empty inside the canvas of logical size (w, h).
std::optional<TextArea> text_area(const scene::TextSpec& spec, float bw, float bh, float scale, float w, float h);
}  // namespace primitive

}  // namespace scratch::gpu
