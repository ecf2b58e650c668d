#pragma once
// The start-up adapter report, through an OpenGL context of the toolkit.

#include <vector>

#include "scratch/gpu/primitive.hpp"

namespace ui {
/// The GL adapter of the toolkit (renderer and vendor strings), none without a context.
std::vector<scratch::gpu::GpuAdapter> list_gpu_adapters();
/// Prints the "[GPU] adapters: …" line on standard error and queues it to the application log,
/// unless ORV_GPU_PROBE switches it off. Needs the QGuiApplication.
void gpu_probe();
}  // namespace ui
