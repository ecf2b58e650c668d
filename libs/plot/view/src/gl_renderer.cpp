/*
 * Draws plot frames with OpenGL 3.3 and finds the point under the cursor without waiting for the
 * GPU. paint() runs the frame: core_ prepares the geometry, serve_picks() collects or starts a
 * pick, render() draws the passes back to front from core_'s draw list, and the state is then
 * reset for QPainter. The passes look up programs by Pipeline and buffers by Slot, and an id of 0
 * means absent, so that pass is skipped. A pick spans frames: one frame draws ids and starts a
 * read-back, a later one posts the result. Construction, destruction and each GL call need the
 * renderer's context to be current.
 */
#include "gl_renderer.hpp"

#include <atomic>
#include <cstdio>
#include <limits>

#include "shaders.hpp"

namespace plot {

namespace {
// Shared by all renderers in the process. Each creation counted here needs a matching decrement,
// which is why ids go through gen and del, or adjust the count by hand as the programs do.
std::atomic<int> g_live{0};

// Overwrites id without looking at it: an object still held there must go through del first, or it
// is lost and stays in the count.
void gen(QOpenGLFunctions_3_3_Core& gl, void (QOpenGLFunctions_3_3_Core::*f)(GLsizei, GLuint*), GLuint& id) {
  (gl.*f)(1, &id);
  ++g_live;
}
void del(QOpenGLFunctions_3_3_Core& gl, void (QOpenGLFunctions_3_3_Core::*f)(GLsizei, const GLuint*), GLuint& id) {
  // Since id is zeroed after deletion, a second call returns here and the count is not lowered
  // twice.
  if (!id) return;
  (gl.*f)(1, &id);
  id = 0;
  --g_live;
}

// The strides come from the geometry structs, but the attribute offsets further down are literal
// byte numbers, so a change to a struct's fields must be repeated there.
constexpr GLsizei kMarkerStride = sizeof(geometry::MarkerInstance);
constexpr GLsizei kLineStride = sizeof(geometry::LineSegmentInstance);
constexpr GLsizei kColorStride = sizeof(geometry::ColorVertex);

// With a buffer bound, GL reads the pointer argument of an attribute call as a byte offset into
// that buffer.
const void* off(std::size_t n) { return reinterpret_cast<const void*>(n); }

}  // namespace

int gl_live_objects() { return g_live.load(); }

GlRenderer::GlRenderer(QOpenGLFunctions_3_3_Core& gl) : gl_(gl) {
  gen(gl_, &QOpenGLFunctions_3_3_Core::glGenVertexArrays, vao_);
  gen(gl_, &QOpenGLFunctions_3_3_Core::glGenBuffers, camera_ubo_);
  gl_.glBindBuffer(GL_UNIFORM_BUFFER, camera_ubo_);
  // Storage is allocated once at its full size; write_camera only replaces the contents.
  gl_.glBufferData(GL_UNIFORM_BUFFER, sizeof(geometry::CameraUniform), nullptr, GL_DYNAMIC_DRAW);
  gl_.glBindBuffer(GL_UNIFORM_BUFFER, 0);
  GLint max_samples = 1;
  gl_.glGetIntegerv(GL_MAX_SAMPLES, &max_samples);
  const auto* renderer = reinterpret_cast<const char*>(gl_.glGetString(GL_RENDERER));
  // glGetString may return null, which would be no valid string argument, so an empty name stands
  // in for it.
  samples_ = target_samples(renderer ? renderer : "", max_samples);
  GLint texels = 0;
  gl_.glGetIntegerv(GL_MAX_TEXTURE_BUFFER_SIZE, &texels);
  // A limit of 0 makes the buffer texture test in render() fail for any non-empty run, which
  // leaves the instanced path.
  max_buffer_texels_ = texels > 0 ? static_cast<std::size_t>(texels) : 0;
}

GlRenderer::~GlRenderer() {
  // The fence is a sync object outside the live count, so it is deleted directly.
  if (pending_) gl_.glDeleteSync(pending_->fence);
  delete_targets();
  for (auto& b : buffers_) del(gl_, &QOpenGLFunctions_3_3_Core::glDeleteBuffers, b);
  for (auto& p : programs_)
    if (p) {
      // glDeleteProgram takes one id instead of a count and a pointer, so it does not fit del and
      // the bookkeeping is written out here.
      gl_.glDeleteProgram(p);
      p = 0;
      --g_live;
    }
  for (GLuint* p : {&pick_program_, &line_buffer_program_})
    if (*p) {
      gl_.glDeleteProgram(*p);
      *p = 0;
      --g_live;
    }
  del(gl_, &QOpenGLFunctions_3_3_Core::glDeleteTextures, line_texture_);
  del(gl_, &QOpenGLFunctions_3_3_Core::glDeleteFramebuffers, pick_fbo_);
  del(gl_, &QOpenGLFunctions_3_3_Core::glDeleteTextures, pick_tex_);
  del(gl_, &QOpenGLFunctions_3_3_Core::glDeleteBuffers, pick_vb_);
  del(gl_, &QOpenGLFunctions_3_3_Core::glDeleteBuffers, pick_pbo_);
  del(gl_, &QOpenGLFunctions_3_3_Core::glDeleteBuffers, camera_ubo_);
  del(gl_, &QOpenGLFunctions_3_3_Core::glDeleteVertexArrays, vao_);
}

// Builds and links one program. Errors go to stderr under `name`, and the program id is returned
// in either case.
GLuint GlRenderer::compile(const char* name, const char* vs, const char* fs) {
  auto stage = [&](GLenum type, const char* src) {
    GLuint s = gl_.glCreateShader(type);
    gl_.glShaderSource(s, 1, &src, nullptr);
    gl_.glCompileShader(s);
    GLint ok = 0;
    gl_.glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
      char log[2048];
      gl_.glGetShaderInfoLog(s, sizeof log, nullptr, log);
      std::fprintf(stderr, "[plot] shader %s: %s\n", name, log);
    }
    return s;
  };
  GLuint v = stage(GL_VERTEX_SHADER, vs), f = stage(GL_FRAGMENT_SHADER, fs);
  GLuint p = gl_.glCreateProgram();
  ++g_live;
  gl_.glAttachShader(p, v);
  gl_.glAttachShader(p, f);
  gl_.glLinkProgram(p);
  GLint ok = 0;
  gl_.glGetProgramiv(p, GL_LINK_STATUS, &ok);
  if (!ok) {
    char log[2048];
    gl_.glGetProgramInfoLog(p, sizeof log, nullptr, log);
    std::fprintf(stderr, "[plot] program %s: %s\n", name, log);
  }
  // Shaders attached to a program are only marked for deletion and go when the program does, so
  // nothing has to keep their ids.
  gl_.glDeleteShader(v);
  gl_.glDeleteShader(f);
  const GLuint block = gl_.glGetUniformBlockIndex(p, "Camera");
  // Binding point 0 is where render() and serve_picks() bind camera_ubo_. A program without an
  // active Camera block reports an invalid index and is left alone.
  if (block != GL_INVALID_INDEX) gl_.glUniformBlockBinding(p, block, 0);
  return p;
}

// Fills the pipeline's slot without deleting a program already in it. Overlay and LineOverlay use
// the same source but get a program each.
void GlRenderer::create_pipeline(Pipeline p) {
  const shaders::Source* src = nullptr;
  switch (p) {
    case Pipeline::Markers: src = &shaders::kMarkers; break;
    case Pipeline::Fill: src = &shaders::kFill; break;
    case Pipeline::Line: src = &shaders::kLine; break;
    case Pipeline::Overlay:
    case Pipeline::LineOverlay: src = &shaders::kSelection; break;
    case Pipeline::Composite: src = &shaders::kComposite; break;
    case Pipeline::Grid: src = &shaders::kGrid; break;
    case Pipeline::Count: return;
  }
  programs_[static_cast<std::size_t>(p)] = compile(src->name, src->vertex, src->fragment);
  // The line pipeline has a second program that reads segments from a buffer texture; render()
  // chooses between the two for each draw. The guard keeps this program and its texture from being
  // made twice.
  if (p == Pipeline::Line && !line_buffer_program_) {
    line_buffer_program_ = compile(shaders::kLineBuffer.name, shaders::kLineBuffer.vertex, shaders::kLineBuffer.fragment);
    gen(gl_, &QOpenGLFunctions_3_3_Core::glGenTextures, line_texture_);
  }
}

void GlRenderer::delete_targets() {
  del(gl_, &QOpenGLFunctions_3_3_Core::glDeleteFramebuffers, msaa_fbo_);
  del(gl_, &QOpenGLFunctions_3_3_Core::glDeleteRenderbuffers, msaa_rb_);
  del(gl_, &QOpenGLFunctions_3_3_Core::glDeleteFramebuffers, resolved_fbo_);
  del(gl_, &QOpenGLFunctions_3_3_Core::glDeleteTextures, resolved_tex_);
}

void GlRenderer::create_targets(std::uint32_t w, std::uint32_t h) {
  // Old targets go first even when one sample needs no new ones, so none of an outdated size stays
  // behind.
  delete_targets();
  // One sample: the passes draw straight onto the widget's framebuffer (see render()).
  if (samples_ == 1) return;
  gen(gl_, &QOpenGLFunctions_3_3_Core::glGenTextures, resolved_tex_);
  gl_.glBindTexture(GL_TEXTURE_2D, resolved_tex_);
  gl_.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0, GL_RGBA,
                   GL_UNSIGNED_BYTE, nullptr);
  // The texture has a single level, so the default mipmapping filter would leave it incomplete;
  // nearest also fits the pixel-for-pixel copy made by the composite pass.
  gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  gl_.glBindTexture(GL_TEXTURE_2D, 0);
  gen(gl_, &QOpenGLFunctions_3_3_Core::glGenFramebuffers, resolved_fbo_);
  gl_.glBindFramebuffer(GL_FRAMEBUFFER, resolved_fbo_);
  gl_.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, resolved_tex_, 0);
  if (samples_ > 1) {
    gen(gl_, &QOpenGLFunctions_3_3_Core::glGenRenderbuffers, msaa_rb_);
    gl_.glBindRenderbuffer(GL_RENDERBUFFER, msaa_rb_);
    gl_.glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples_, GL_RGBA8, static_cast<GLsizei>(w),
                                         static_cast<GLsizei>(h));
    gl_.glBindRenderbuffer(GL_RENDERBUFFER, 0);
    gen(gl_, &QOpenGLFunctions_3_3_Core::glGenFramebuffers, msaa_fbo_);
    gl_.glBindFramebuffer(GL_FRAMEBUFFER, msaa_fbo_);
    gl_.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, msaa_rb_);
  }
}

// Replaces the slot's buffer by an empty one of `capacity` bytes. The old contents are not carried
// over, so the data must be written again.
void GlRenderer::create_buffer(Slot s, std::size_t capacity) {
  auto& b = buffers_[static_cast<std::size_t>(s)];
  del(gl_, &QOpenGLFunctions_3_3_Core::glDeleteBuffers, b);
  gen(gl_, &QOpenGLFunctions_3_3_Core::glGenBuffers, b);
  gl_.glBindBuffer(GL_ARRAY_BUFFER, b);
  gl_.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(capacity), nullptr, GL_DYNAMIC_DRAW);
}

void GlRenderer::release_buffer(Slot s) {
  del(gl_, &QOpenGLFunctions_3_3_Core::glDeleteBuffers, buffers_[static_cast<std::size_t>(s)]);
}

void GlRenderer::write_buffer(Slot s, const void* data, std::size_t bytes) {
  gl_.glBindBuffer(GL_ARRAY_BUFFER, buffers_[static_cast<std::size_t>(s)]);
  // Writes from the start of the buffer. `bytes` must not exceed the capacity given to
  // create_buffer, since GL rejects a larger write and leaves the contents as they were.
  gl_.glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(bytes), data);
}

void GlRenderer::write_camera(const geometry::CameraUniform& u) {
  gl_.glBindBuffer(GL_UNIFORM_BUFFER, camera_ubo_);
  gl_.glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof u, &u);
  gl_.glBindBuffer(GL_UNIFORM_BUFFER, 0);
}

void GlRenderer::reset_attribs() {
  // Twelve covers locations 0 to 11, the highest of which line_attribs uses. The passes share one
  // vertex array object, so a location left enabled by a line pass would otherwise still be
  // fetched by the next draw.
  for (GLuint i = 0; i < 12; ++i) {
    gl_.glDisableVertexAttribArray(i);
    gl_.glVertexAttribDivisor(i, 0);
  }
}

// Records the buffer now bound to GL_ARRAY_BUFFER as the source for this location, so the caller
// binds it first.
void GlRenderer::attrib(GLuint loc, GLint n, GLenum type, GLsizei stride, std::size_t offset, GLuint divisor) {
  gl_.glEnableVertexAttribArray(loc);
  if (type == GL_UNSIGNED_INT)
    gl_.glVertexAttribIPointer(loc, n, type, stride, off(offset));
  else
    gl_.glVertexAttribPointer(loc, n, type, type == GL_UNSIGNED_BYTE ? GL_TRUE : GL_FALSE, stride, off(offset));
  gl_.glVertexAttribDivisor(loc, divisor);
}

// Each attribute has divisor 1, so it advances once per marker and the four strip vertices share
// its values. The visible pass and the pick pass both use this layout.
void GlRenderer::marker_attribs(GLuint buffer, std::size_t base) {
  reset_attribs();
  gl_.glBindBuffer(GL_ARRAY_BUFFER, buffer);
  attrib(0, 2, GL_FLOAT, kMarkerStride, base + 0, 1);
  attrib(1, 4, GL_FLOAT, kMarkerStride, base + 8, 1);
  attrib(2, 1, GL_UNSIGNED_INT, kMarkerStride, base + 24, 1);
  attrib(3, 1, GL_FLOAT, kMarkerStride, base + 28, 1);
  attrib(4, 1, GL_UNSIGNED_INT, kMarkerStride, base + 32, 1);
}

// `base` is the byte offset of the first segment to draw, which lets one buffer serve several
// runs.
void GlRenderer::line_attribs(GLuint buffer, std::size_t base) {
  reset_attribs();
  gl_.glBindBuffer(GL_ARRAY_BUFFER, buffer);
  attrib(0, 2, GL_FLOAT, kLineStride, base + 0, 1);
  attrib(1, 2, GL_FLOAT, kLineStride, base + 8, 1);
  attrib(2, 4, GL_UNSIGNED_BYTE, kLineStride, base + 16, 1);
  attrib(3, 4, GL_UNSIGNED_BYTE, kLineStride, base + 20, 1);
  attrib(4, 1, GL_UNSIGNED_INT, kLineStride, base + 24, 1);
  attrib(5, 1, GL_FLOAT, kLineStride, base + 28, 1);
  attrib(6, 1, GL_FLOAT, kLineStride, base + 32, 1);
  attrib(7, 1, GL_FLOAT, kLineStride, base + 36, 1);
  attrib(8, 1, GL_FLOAT, kLineStride, base + 40, 1);
  attrib(9, 1, GL_UNSIGNED_INT, kLineStride, base + 44, 1);
  // Rebinding does not disturb the attributes above, as each has already recorded its buffer. The
  // corner data has divisor 0: two floats for each strip vertex, the same for every segment.
  gl_.glBindBuffer(GL_ARRAY_BUFFER, buffers_[static_cast<std::size_t>(Slot::LineCorner)]);
  attrib(10, 1, GL_FLOAT, 8, 0, 0);
  attrib(11, 1, GL_FLOAT, 8, 4, 0);
}

void GlRenderer::color_attribs(GLuint buffer) {
  reset_attribs();
  gl_.glBindBuffer(GL_ARRAY_BUFFER, buffer);
  // Divisor 0 makes position and colour advance per vertex, as these passes are not instanced.
  attrib(0, 2, GL_FLOAT, kColorStride, 0, 0);
  attrib(1, 4, GL_FLOAT, kColorStride, 8, 0);
}

void GlRenderer::paint(const Primitive& frame, const Rect& bounds, std::uint32_t vw, std::uint32_t vh, float scale,
                       GLuint target_fbo, PickRegistry& picks) {
  // QPainter leaves its state behind: start from a known one.
  gl_.glBindVertexArray(vao_);
  gl_.glDisable(GL_DEPTH_TEST);
  gl_.glDisable(GL_STENCIL_TEST);
  gl_.glDisable(GL_SCISSOR_TEST);
  gl_.glDisable(GL_CULL_FACE);
  gl_.glFrontFace(GL_CCW);
  gl_.glEnable(GL_MULTISAMPLE);
  gl_.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  gl_.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  const Bounds b{bounds.x, bounds.y, bounds.w, bounds.h};
  // What the overlay drew so far is rasterised (llvmpipe: on its own threads) while the frame's
  // geometry is built here.
  gl_.glFlush();
  // Must come first: serve_picks and render read the target sizes, scale and draw list from core_.
  core_.prepare(*this, frame, b, vw, vh, scale);
  // The pick pass changes framebuffer, viewport and blending; render() sets all three again, so
  // the order of the two calls leaves the picture alone.
  serve_picks(frame, picks);
  render(b, target_fbo);
  // Hands the target back with the full viewport and without the program, attributes and buffers
  // used here, so that later painting does not pick them up.
  gl_.glBindFramebuffer(GL_FRAMEBUFFER, target_fbo);
  gl_.glViewport(0, 0, static_cast<GLsizei>(vw), static_cast<GLsizei>(vh));
  gl_.glDisable(GL_SCISSOR_TEST);
  gl_.glDisable(GL_CULL_FACE);
  gl_.glDisable(GL_BLEND);
  gl_.glUseProgram(0);
  reset_attribs();
  gl_.glBindBuffer(GL_ARRAY_BUFFER, 0);
  gl_.glBindBufferBase(GL_UNIFORM_BUFFER, 0, 0);
  gl_.glBindVertexArray(0);
  gl_.glBindTexture(GL_TEXTURE_2D, 0);
  gl_.glActiveTexture(GL_TEXTURE0);
}

void GlRenderer::render(const Bounds& bounds, GLuint target_fbo) {
  if (!core_.has_targets()) return;
  const auto& d = core_.draw_list();
  const float s = core_.scale();
  const GLint th = static_cast<GLint>(core_.target_height());
  // The plot area in GL's bottom-up pixels.
  const GLint px = static_cast<GLint>(std::lround(bounds.x * s));
  const GLint pw = static_cast<GLint>(core_.phys_width()), ph = static_cast<GLint>(core_.phys_height());
  // bounds.y counts from the top, GL from the bottom. With a target 600 high, y = 50, scale 2 and
  // a plot 400 pixels high, py = 600 - 100 - 400 = 100.
  const GLint py = th - static_cast<GLint>(std::lround(bounds.y * s)) - ph;
  if (pw <= 0 || ph <= 0) return;
  auto prog = [&](Pipeline p) { return programs_[static_cast<std::size_t>(p)]; };
  auto buf = [&](Slot sl) { return buffers_[static_cast<std::size_t>(sl)]; };

  // With one sample there is nothing to resolve: the passes blend straight onto the widget's
  // framebuffer, which gives the image of the premultiplied composite (blending over is
  // associative) without a full-area pass, and without the wait for the finished target that
  // sampling it costs a software rasteriser.
  const bool direct = samples_ == 1;
  gl_.glBindFramebuffer(GL_FRAMEBUFFER, direct ? target_fbo : msaa_fbo_);
  gl_.glViewport(px, py, pw, ph);
  // The pass starts from a cleared target, all of it: a clear without scissor is llvmpipe's fast
  // per-tile clear, a scissored one a drawn quad over every sample. Only the plot area is copied.
  gl_.glDisable(GL_SCISSOR_TEST);
  // Only the offscreen target is cleared. On the direct path this would wipe what has already been
  // painted on the widget's framebuffer.
  if (!direct) {
    gl_.glClearColor(0, 0, 0, 0);
    gl_.glClear(GL_COLOR_BUFFER_BIT);
  }
  gl_.glEnable(GL_SCISSOR_TEST);
  gl_.glScissor(px, py, pw, ph);
  gl_.glEnable(GL_BLEND);
  // Colours arrive with straight alpha and are stored premultiplied. Alpha has its own source
  // factor of GL_ONE: a half-opaque colour over the cleared target then stores alpha 0.5, where
  // GL_SRC_ALPHA would give 0.25.
  gl_.glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  gl_.glBindBufferBase(GL_UNIFORM_BUFFER, 0, camera_ubo_);

  // There is no depth test, so the order of the passes is the stacking order: the grid lies at the
  // bottom, the crosshairs on top.
  if (d.grid_vertices && prog(Pipeline::Grid) && buf(Slot::Grid)) {
    gl_.glUseProgram(prog(Pipeline::Grid));
    color_attribs(buf(Slot::Grid));
    gl_.glDrawArrays(GL_LINES, 0, static_cast<GLsizei>(d.grid_vertices));
  }
  if (d.fill_vertices && prog(Pipeline::Fill) && buf(Slot::Fill)) {
    gl_.glUseProgram(prog(Pipeline::Fill));
    color_attribs(buf(Slot::Fill));
    gl_.glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(d.fill_vertices));
  }
  auto lines = [&](Slot sl, const std::vector<geometry::LineRun>& runs) {
    if (runs.empty() || !prog(Pipeline::Line) || !buf(sl) || !buf(Slot::LineCorner)) return;
    // The runs lie back to back: one draw over all of them where the buffer texture holds them.
    bool contiguous = true;
    // Runs {first 0, count 10} and {10, 5} join into one draw of 15 segments; {0, 10} and {12, 5}
    // leave a gap and go run by run below.
    for (std::size_t k = 1; k < runs.size(); ++k)
      contiguous = contiguous && runs[k].first == runs[k - 1].first + runs[k - 1].count;
    const std::size_t first = runs.front().first, count = runs.back().first + runs.back().count - first;
    // The segment attributes span 48 bytes, which is three 16-byte RGBA32UI texels, so the last
    // segment used must end within the texel limit. The second test keeps the vertex count, also
    // three per segment, within GLsizei.
    if (contiguous && !per_instance_lines_ && line_buffer_program_ && line_texture_ && (first + count) * 3 <= max_buffer_texels_ &&
        count * 3 <= static_cast<std::size_t>(std::numeric_limits<GLsizei>::max())) {
      gl_.glUseProgram(line_buffer_program_);
      reset_attribs();
      gl_.glActiveTexture(GL_TEXTURE0);
      gl_.glBindTexture(GL_TEXTURE_BUFFER, line_texture_);
      // Attached anew for each draw, because the line and reference line slots share this texture
      // and create_buffer can give a slot a new buffer.
      gl_.glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA32UI, buf(sl));
      gl_.glUniform1i(gl_.glGetUniformLocation(line_buffer_program_, "segments"), 0);
      // Vertex numbers count from the start of the buffer, not of the run: a run that starts at
      // segment 10 draws from vertex 30.
      gl_.glDrawArrays(GL_TRIANGLES, static_cast<GLint>(first * 3), static_cast<GLsizei>(count * 3));
      gl_.glBindTexture(GL_TEXTURE_BUFFER, 0);
      return;
    }
    gl_.glUseProgram(prog(Pipeline::Line));
    // GL 3.3 has no base instance: each run starts its attributes at its first segment.
    for (const auto& r : runs) {
      line_attribs(buf(sl), static_cast<std::size_t>(r.first) * kLineStride);
      gl_.glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, static_cast<GLsizei>(r.count));
    }
  };
  lines(Slot::Line, d.line_runs);
  lines(Slot::Refline, d.refline_runs);
  auto markers = [&](Slot sl, std::uint32_t n) {
    if (!n || !prog(Pipeline::Markers) || !buf(sl)) return;
    gl_.glUseProgram(prog(Pipeline::Markers));
    // Culling is on for this draw alone, so the passes after it keep their triangles whichever way
    // they wind.
    gl_.glEnable(GL_CULL_FACE);
    gl_.glCullFace(GL_BACK);
    marker_attribs(buf(sl), 0);
    gl_.glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, static_cast<GLsizei>(n));
    gl_.glDisable(GL_CULL_FACE);
  };
  markers(Slot::Marker, d.marker_instances);
  markers(Slot::HighlightMarkers, d.highlight_instances);
  if (prog(Pipeline::Overlay)) {
    gl_.glUseProgram(prog(Pipeline::Overlay));
    if (d.selection_vertices && buf(Slot::Selection)) {
      color_attribs(buf(Slot::Selection));
      gl_.glDrawArrays(GL_TRIANGLE_STRIP, 0, static_cast<GLsizei>(d.selection_vertices));
    }
    if (d.mask_vertices && buf(Slot::MaskBoxes)) {
      color_attribs(buf(Slot::MaskBoxes));
      // Each mask box is a strip of its own; one strip over all of them would join neighbours with
      // stray triangles. Eight vertices give two draws, starting at 0 and 4.
      for (std::uint32_t k = 0; k < d.mask_vertices / 4; ++k) gl_.glDrawArrays(GL_TRIANGLE_STRIP, static_cast<GLint>(4 * k), 4);
    }
  }
  if (d.crosshair_vertices && prog(Pipeline::LineOverlay) && buf(Slot::Crosshairs)) {
    gl_.glUseProgram(prog(Pipeline::LineOverlay));
    color_attribs(buf(Slot::Crosshairs));
    gl_.glDrawArrays(GL_LINES, 0, static_cast<GLsizei>(d.crosshair_vertices));
  }
  if (direct) return;
  // Resolve the plot area, then blend it onto the target, premultiplied.
  {
    gl_.glDisable(GL_SCISSOR_TEST);
    gl_.glBindFramebuffer(GL_READ_FRAMEBUFFER, msaa_fbo_);
    gl_.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, resolved_fbo_);
    // Resolving a multisampled framebuffer requires source and destination rectangles of the same
    // size; equal positions also keep the plot at its place in the texture.
    gl_.glBlitFramebuffer(px, py, px + pw, py + ph, px, py, px + pw, py + ph, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl_.glEnable(GL_SCISSOR_TEST);
  }
  if (!prog(Pipeline::Composite)) return;
  gl_.glBindFramebuffer(GL_FRAMEBUFFER, target_fbo);
  // The viewport spans the whole target, as the texture does, while the scissor limits the blend
  // to the plot area.
  gl_.glViewport(0, 0, static_cast<GLsizei>(core_.target_width()), th);
  gl_.glScissor(px, py, pw, ph);
  // The resolved colours are premultiplied already, so the source factor is GL_ONE. Multiplying by
  // alpha again would turn a half-opaque 0.5 into 0.25 and darken edges.
  gl_.glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  gl_.glUseProgram(prog(Pipeline::Composite));
  reset_attribs();
  gl_.glActiveTexture(GL_TEXTURE0);
  gl_.glBindTexture(GL_TEXTURE_2D, resolved_tex_);
  gl_.glUniform1i(gl_.glGetUniformLocation(prog(Pipeline::Composite), "resolved_texture"), 0);
  gl_.glDrawArrays(GL_TRIANGLES, 0, 3);
}

// Handles at most one read-back at a time. The result of a request is posted by a later call, so
// another frame has to be painted before the answer arrives.
void GlRenderer::serve_picks(const Primitive& frame, PickRegistry& picks) {
  const std::uint64_t instance = frame.instance_id;
  // 1. A read-back in flight: collect it when the fence has passed, else serve nothing new.
  if (pending_) {
    // A timeout of 0 only polls. While the fence has not passed, the method returns before taking
    // a new request, so the pack buffer is not reused under a running copy.
    const GLenum w = gl_.glClientWaitSync(pending_->fence, 0, 0);
    if (w == GL_TIMEOUT_EXPIRED) return;
    gl_.glDeleteSync(pending_->fence);
    // Starts as a miss and is posted whatever happens below, so a failed wait or mapping still
    // answers the request with its sequence number.
    PickResult result{false, 0, 0, pending_->seq};
    if (w != GL_WAIT_FAILED) {
      gl_.glBindBuffer(GL_PIXEL_PACK_BUFFER, pick_pbo_);
      const auto bytes = static_cast<GLsizeiptr>(pending_->row_texels * 4 * pending_->region.height);
      const auto* data = static_cast<const std::uint32_t*>(gl_.glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, bytes, GL_MAP_READ_BIT));
      if (data) {
        // GL's rows run bottom-up: flip them before the row-major search.
        const auto& r = pending_->region;
        // The copy also drops the row padding: the mapped data advances by row_texels, this one by
        // the region's width. In a region 3 rows high, row 0 comes from GL row 2.
        std::vector<std::uint32_t> rows(static_cast<std::size_t>(r.width) * r.height);
        for (std::int32_t row = 0; row < r.height; ++row)
          for (std::int32_t col = 0; col < r.width; ++col)
            rows[static_cast<std::size_t>(row) * r.width + col] =
                data[static_cast<std::size_t>(r.height - 1 - row) * pending_->row_texels + col];
        gl_.glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
        const std::uint32_t texel = nearest_texel(r, rows.data(), static_cast<std::size_t>(r.width));
        // Texel 0 is the cleared background and texel n stands for map entry n - 1. The entry is
        // then checked against the series kept with the request, and a series that is not pickable
        // or has no id for the point counts as a miss.
        if (texel != 0 && texel - 1 < pending_->map.size() && pending_->series) {
          const auto& e = pending_->map[texel - 1];
          if (e.series < pending_->series->size()) {
            const auto& s = (*pending_->series)[e.series];
            if (s.pickable && s.point_ids && e.pos < s.point_ids->size())
              result = PickResult{true, s.series_id, (*s.point_ids)[e.pos], pending_->seq};
          }
        }
      }
      gl_.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    }
    // Posted under the instance that asked, which need not be the one in the current frame.
    picks.post_pick_result(pending_->instance, result);
    pending_.reset();
  }
  // 2.
  auto req = picks.take_request(instance);
  if (!req) return;
  const PlotState& st = frame.state;
  // 3. Pick instances are built on demand, from the frame's points.
  const auto key = std::pair{st.marker_version, std::pair{st.camera.ox, st.camera.oy}};
  // The instances depend on the markers and on the camera origin they are built around, so they
  // are rebuilt only when one of these changes; otherwise the last set is drawn again.
  if (!pick_built_ || *pick_built_ != key) {
    auto m = geometry::build_pick_instances(st, st.camera.ox, st.camera.oy);
    pick_map_ = std::move(m.pick_map);
    pick_instances_ = static_cast<std::uint32_t>(m.instances.size());
    const std::size_t bytes = m.instances.size() * sizeof(geometry::MarkerInstance);
    if (bytes) {
      // The buffer only grows, starting from at least 2048 bytes, so smaller sets reuse it. An
      // empty set leaves it untouched, and the count of 0 ends the pick below.
      if (!pick_vb_ || pick_vb_capacity_ < bytes) {
        del(gl_, &QOpenGLFunctions_3_3_Core::glDeleteBuffers, pick_vb_);
        gen(gl_, &QOpenGLFunctions_3_3_Core::glGenBuffers, pick_vb_);
        pick_vb_capacity_ = std::max<std::size_t>(bytes, 2048);
        gl_.glBindBuffer(GL_ARRAY_BUFFER, pick_vb_);
        gl_.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(pick_vb_capacity_), nullptr, GL_DYNAMIC_DRAW);
      }
      gl_.glBindBuffer(GL_ARRAY_BUFFER, pick_vb_);
      gl_.glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(bytes), m.instances.data());
    }
    pick_built_ = key;
  }
  // Nothing can be hit, so the miss is answered at once instead of by way of a read-back.
  if (pick_instances_ == 0) {
    picks.post_pick_result(instance, PickResult{false, 0, 0, req->seq});
    return;
  }
  // 4.
  const std::uint32_t W = core_.pick_width(), H = core_.pick_height();
  // The id target follows the size of the pick area and is otherwise kept between picks.
  if (!pick_tex_ || W != pick_w_ || H != pick_h_) {
    del(gl_, &QOpenGLFunctions_3_3_Core::glDeleteFramebuffers, pick_fbo_);
    del(gl_, &QOpenGLFunctions_3_3_Core::glDeleteTextures, pick_tex_);
    gen(gl_, &QOpenGLFunctions_3_3_Core::glGenTextures, pick_tex_);
    gl_.glBindTexture(GL_TEXTURE_2D, pick_tex_);
    gl_.glTexImage2D(GL_TEXTURE_2D, 0, GL_R32UI, static_cast<GLsizei>(W), static_cast<GLsizei>(H), 0,
                     GL_RED_INTEGER, GL_UNSIGNED_INT, nullptr);
    // Integer textures cannot be filtered linearly, and a blend of two ids would name some other
    // point.
    gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl_.glBindTexture(GL_TEXTURE_2D, 0);
    gen(gl_, &QOpenGLFunctions_3_3_Core::glGenFramebuffers, pick_fbo_);
    gl_.glBindFramebuffer(GL_FRAMEBUFFER, pick_fbo_);
    gl_.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, pick_tex_, 0);
    pick_w_ = W;
    pick_h_ = H;
  }
  if (!pick_program_) {
    pick_program_ = compile(shaders::kPickMarkers.name, shaders::kPickMarkers.vertex, shaders::kPickMarkers.fragment);
  }
  // 5.
  gl_.glBindFramebuffer(GL_FRAMEBUFFER, pick_fbo_);
  gl_.glViewport(0, 0, static_cast<GLsizei>(W), static_cast<GLsizei>(H));
  // The scissor test also limits clears, so leaving it on could keep old ids outside its box.
  gl_.glDisable(GL_SCISSOR_TEST);
  gl_.glDisable(GL_BLEND);
  const GLuint zero[4] = {0, 0, 0, 0};
  // glClear works with a float colour, so an integer target needs this call. The value 0 is what
  // the read-back takes as no point.
  gl_.glClearBufferuiv(GL_COLOR, 0, zero);
  gl_.glBindBufferBase(GL_UNIFORM_BUFFER, 0, camera_ubo_);
  gl_.glUseProgram(pick_program_);
  gl_.glEnable(GL_CULL_FACE);
  gl_.glCullFace(GL_BACK);
  marker_attribs(pick_vb_, 0);
  gl_.glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, static_cast<GLsizei>(pick_instances_));
  gl_.glDisable(GL_CULL_FACE);
  // 6.-9. Copy the square around the cursor into a pack buffer; read it on a later frame.
  const PickRegion r = pick_region(req->x, req->y, req->radius, core_.scale(), W, H);
  // Rows are padded to a multiple of 256 bytes: a width of 21 gives 84 bytes, rounded up to 256,
  // and a width of 65 gives 260, rounded up to 512.
  const std::size_t row_bytes = (static_cast<std::size_t>(r.width) * 4 + 255) / 256 * 256;
  const std::size_t size = row_bytes * static_cast<std::size_t>(r.height);
  if (!pick_pbo_ || pick_pbo_capacity_ < size) {
    del(gl_, &QOpenGLFunctions_3_3_Core::glDeleteBuffers, pick_pbo_);
    gen(gl_, &QOpenGLFunctions_3_3_Core::glGenBuffers, pick_pbo_);
    pick_pbo_capacity_ = std::max<std::size_t>(size, 4096);
    gl_.glBindBuffer(GL_PIXEL_PACK_BUFFER, pick_pbo_);
    gl_.glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(pick_pbo_capacity_), nullptr, GL_STREAM_READ);
  }
  gl_.glBindBuffer(GL_PIXEL_PACK_BUFFER, pick_pbo_);
  gl_.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  // The row length is given in texels, so 256 bytes become 64. It is set back to 0 after the read,
  // since it would otherwise apply to later reads in this context.
  gl_.glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(row_bytes / 4));
  // The region's y0 counts from the top: with H = 100, y0 = 10 and height 21, the read starts at
  // GL row 69. As a pack buffer is bound, the null pointer means offset 0 in it and the pixels go
  // there.
  gl_.glReadPixels(r.x0, static_cast<GLint>(H) - r.y0 - r.height, r.width, r.height, GL_RED_INTEGER,
                   GL_UNSIGNED_INT, nullptr);
  gl_.glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  gl_.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  // The fence follows the copy, so once it has passed the buffer is filled. The map and series of
  // this frame are kept with it, because the ids read later refer to them and not to those of a
  // newer frame.
  pending_ = Pending{gl_.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0), instance, req->seq, r, row_bytes / 4,
                     pick_map_, st.series};
}

}  // namespace plot
