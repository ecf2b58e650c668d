#include "ui/gpu_probe.hpp"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <cstdio>

#include "app_log.hpp"
#include "scratch/scratch_page.hpp"
#include "startup.hpp"

namespace ui {

namespace {

std::vector<GpuAdapter> gl_adapters() {
  QOpenGLContext ctx;
  if (!ctx.create()) return {};
  QOffscreenSurface surface;
  surface.setFormat(ctx.format());
  surface.create();
  if (!surface.isValid() || !ctx.makeCurrent(&surface)) return {};
  const auto* renderer = reinterpret_cast<const char*>(ctx.functions()->glGetString(GL_RENDERER));
  std::string name = renderer ? renderer : "unknown";
  ctx.doneCurrent();
  const bool software = name.find("llvmpipe") != std::string::npos || name.find("softpipe") != std::string::npos ||
                        name.find("swrast") != std::string::npos || name.find("SWR") != std::string::npos;
  return {{"gl", software ? "cpu" : "other", name}};
}

}  // namespace

void gpu_probe() {
  if (!gpu_probe_enabled(env_view("ORV_GPU_PROBE"))) return;
  const auto line = gpu_probe_line(gl_adapters(), scratch::sdf_tiles_from_env(env_view("ORV_SCRATCH_SDF_TILES")));
  {
    auto log = app_log::init();
    app_log::log(log, line);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace ui
