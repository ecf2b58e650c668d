#pragma once
// The plot's GL 3.3 renderer: RendererCore decides what to (re)build, this class owns the GL
// objects, draws the passes into a multisampled target, resolves it, blends the plot area onto the
// widget's framebuffer with premultiplied alpha (with one sample the passes draw straight onto that
// framebuffer), and serves GPU pick requests. Every call needs the widget's context current.

#include <QOpenGLFunctions_3_3_Core>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "plot/overlay.hpp"
#include "plot/picking.hpp"
#include "plot/renderer_core.hpp"

namespace plot {

/// GL objects alive in all plot renderers of the process.
int gl_live_objects();

class GlRenderer final : public RenderBackend {
 public:
  explicit GlRenderer(QOpenGLFunctions_3_3_Core& gl);
  ~GlRenderer() override;
  GlRenderer(const GlRenderer&) = delete;
  GlRenderer& operator=(const GlRenderer&) = delete;

  /// Prepares and draws one frame of the plot area `bounds` (logical) into `target_fbo`, then
  /// serves the instance's pick request. Leaves blend, scissor, culling, program and VAO reset.
  void paint(const Primitive& frame, const Rect& bounds, std::uint32_t viewport_w, std::uint32_t viewport_h,
             float scale, GLuint target_fbo, PickRegistry& picks);

  // RenderBackend
  void create_targets(std::uint32_t width, std::uint32_t height) override;
  void create_pipeline(Pipeline p) override;
  void create_buffer(Slot s, std::size_t capacity) override;
  void release_buffer(Slot s) override;
  void write_buffer(Slot s, const void* data, std::size_t bytes) override;
  void write_camera(const geometry::CameraUniform& u) override;

  int samples() const { return samples_; }
  void set_per_instance_lines(bool on) { per_instance_lines_ = on; }
  std::size_t drawn_line_segments() const {
    std::size_t n = 0;
    for (const auto& r : core_.draw_list().line_runs) n += r.count;
    return n;
  }
  std::size_t reused_columns() const { return core_.reused_columns(); }

 private:
  GLuint compile(const char* name, const char* vs, const char* fs);
  void attrib(GLuint loc, GLint n, GLenum type, GLsizei stride, std::size_t offset, GLuint divisor);
  void marker_attribs(GLuint buffer, std::size_t base);
  void line_attribs(GLuint buffer, std::size_t base);
  void color_attribs(GLuint buffer);
  void reset_attribs();
  void render(const Bounds& bounds, GLuint target_fbo);
  void serve_picks(const Primitive& frame, PickRegistry& picks);
  void delete_targets();

  QOpenGLFunctions_3_3_Core& gl_;
  RendererCore core_;
  GLuint vao_ = 0;
  GLuint camera_ubo_ = 0;
  std::array<GLuint, static_cast<std::size_t>(Pipeline::Count)> programs_{};
  std::array<GLuint, static_cast<std::size_t>(Slot::Count)> buffers_{};
  int samples_ = 1;
  // Line segments drawn in one call from a buffer texture over the line buffer (see the shader).
  GLuint line_buffer_program_ = 0, line_texture_ = 0;
  std::size_t max_buffer_texels_ = 0;
  bool per_instance_lines_ = false;
  GLuint msaa_fbo_ = 0, msaa_rb_ = 0, resolved_fbo_ = 0, resolved_tex_ = 0;

  // Picking.
  GLuint pick_program_ = 0, pick_fbo_ = 0, pick_tex_ = 0, pick_vb_ = 0, pick_pbo_ = 0;
  std::uint32_t pick_w_ = 0, pick_h_ = 0;
  std::size_t pick_vb_capacity_ = 0, pick_pbo_capacity_ = 0;
  std::optional<std::pair<std::uint64_t, std::pair<double, double>>> pick_built_;  ///< marker version, origin
  std::vector<geometry::PickMapEntry> pick_map_;
  std::uint32_t pick_instances_ = 0;
  struct Pending {
    GLsync fence;
    std::uint64_t instance, seq;
    PickRegion region;
    std::size_t row_texels;
    std::vector<geometry::PickMapEntry> map;
    std::shared_ptr<const std::vector<SeriesRenderInfo>> series;
  };
  std::optional<Pending> pending_;
};

}  // namespace plot
