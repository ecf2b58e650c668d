#pragma once
// The start-up adapter report, through an OpenGL context of the toolkit.

namespace ui {
/// Prints the "[GPU] adapters: …" line on standard error and queues it to the application log,
/// unless ORV_GPU_PROBE switches it off. Needs the QGuiApplication.
void gpu_probe();
}  // namespace ui
