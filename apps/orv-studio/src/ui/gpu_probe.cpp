/*
 * Asks OpenGL which renderer the toolkit gets and reports it together with the canvas's tiling
 * decision. gpu_probe checks the switch first, so a disabled probe creates no context. Otherwise
 * one list of at most one adapter feeds both the decision and the printed line.
 */
#include "ui/gpu_probe.hpp"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <cstdio>

#include "app_log.hpp"
#include "startup.hpp"

namespace ui {

std::vector<scratch::gpu::GpuAdapter> list_gpu_adapters() {
  QOpenGLContext ctx;
  if (!ctx.create()) return {};
  QOffscreenSurface surface;
  // The surface takes the format the context really got, because makeCurrent needs the two to be
  // compatible.
  surface.setFormat(ctx.format());
  surface.create();
  if (!surface.isValid() || !ctx.makeCurrent(&surface)) return {};
  // Valid only while the context is current, so both strings are copied before doneCurrent.
  // glGetString may return null, which becomes an empty string.
  const auto text = [&ctx](GLenum what) {
    const auto* s = reinterpret_cast<const char*>(ctx.functions()->glGetString(what));
    return std::string(s ? s : "");
  };
  std::string name = text(GL_RENDERER);
  const std::string vendor = text(GL_VENDOR);
  ctx.doneCurrent();
  if (name.empty()) name = "unknown";
  return {{name, "gl", scratch::gpu::adapter_type_from_gl(name, vendor)}};
}

namespace {

std::string_view kind_name(scratch::gpu::AdapterType t) {
  using T = scratch::gpu::AdapterType;
  switch (t) {
    case T::DiscreteGpu: return "discrete";
    case T::IntegratedGpu: return "integrated";
    case T::VirtualGpu: return "virtual";
    case T::Cpu: return "cpu";
    case T::Other: break;
  }
  return "other";
}

}  // namespace

void gpu_probe() {
  if (!gpu_probe_enabled(env_view("ORV_GPU_PROBE"))) return;
  const auto adapters = list_gpu_adapters();
  std::vector<GpuAdapter> shown;
  for (const auto& a : adapters) shown.push_back({a.backend, std::string(kind_name(a.type)), a.name});
  // The same decision as the canvas's, so the line and the canvas agree.
  const bool untiled = scratch::gpu::decide_sdf_untiled(adapters, env_view("ORV_SCRATCH_SDF_TILES"));
  // The decision says "untiled" while the line is given the opposite flag, hence the negation.
  const auto line = gpu_probe_line(shown, !untiled);
  {
    auto log = app_log::init();
    app_log::log(log, line);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace ui
