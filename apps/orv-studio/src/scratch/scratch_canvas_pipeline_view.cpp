/*
 * Draws canvas layers of boxes and grids as signed-distance shapes through OpenGL 3.3, keeps
 * rasterised texts in a shared atlas, and works out which area differs from a recorded frame.
 * upload turns a shared layer into instances plus a texture buffer of pieces, cached by layer id
 * and version; draw_moving shades such an upload into an image once and then lays that image over
 * the target as the camera pans. same_op, changed and record read the uploaded layers, so a
 * frame's layers go through upload before its ops are compared or recorded. The frame counter
 * stamps whatever is used, and trim frees layers whose stamp has grown old. Everything that takes
 * gl needs its context current, and init has to succeed before anything is uploaded or drawn.
 */
#include "scratch/scratch_canvas_pipeline_view.hpp"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>

#include <cmath>
#include <cstdio>

namespace scratch {

namespace {

// ---- shaders -------------------------------------------------------------------------------

// Per instance: the world box it covers, the style, the offset and its range of pieces. The first
// three pieces are fetched once per vertex and handed on flat, so most shapes cost the fragment
// stage no texture reads.
const char* const kShapeVs = R"(#version 330 core
layout(location = 0) in vec4 a_box;     // world x, y, w, h (grown for the edge)
layout(location = 1) in vec4 a_color;
layout(location = 2) in vec4 a_style;   // kind (see kFill…), width, first piece, piece count
layout(location = 3) in vec2 a_offset;
layout(location = 4) in vec4 a_stroke;  // kind 3: the stroke's colour
uniform vec3 u_camera;                  // x, y, zoom: screen = (world + xy) * zoom
uniform vec2 u_canvas;                  // logical canvas size
uniform samplerBuffer u_prims;          // three texels per piece
out vec2 v_world;
flat out vec4 v_color;
flat out vec4 v_style;
flat out vec2 v_offset;
flat out vec4 v_stroke;
flat out vec4 v_p[9];
void main() {
  vec2 corner = vec2(gl_VertexID & 1, (gl_VertexID >> 1) & 1);
  v_world = a_box.xy + corner * a_box.zw;
  vec2 screen = (v_world + u_camera.xy) * u_camera.z;
  gl_Position = vec4(screen.x / u_canvas.x * 2.0 - 1.0, 1.0 - screen.y / u_canvas.y * 2.0, 0.0, 1.0);
  v_color = a_color;
  v_style = a_style;
  v_offset = a_offset;
  v_stroke = a_stroke;
  int first = int(a_style.z) * 3;
  int texels = min(int(a_style.w), 3) * 3;
  for (int i = 0; i < 9; ++i) v_p[i] = i < texels ? texelFetch(u_prims, first + i) : vec4(0.0);
}
)";

const char* const kShapeFs = R"(#version 330 core
in vec2 v_world;
flat in vec4 v_color;
flat in vec4 v_style;
flat in vec2 v_offset;
flat in vec4 v_stroke;
flat in vec4 v_p[9];
uniform samplerBuffer u_prims;
uniform vec3 u_camera;
uniform float u_dpr;
out vec4 o_color;
float round_box(vec2 p, vec2 half_size, vec4 r) {
  // r: top-left, top-right, bottom-right, bottom-left (y down)
  float rr = p.x > 0.0 ? (p.y > 0.0 ? r.z : r.y) : (p.y > 0.0 ? r.w : r.x);
  rr = min(rr, min(half_size.x, half_size.y));
  vec2 q = abs(p) - half_size + rr;
  return min(max(q.x, q.y), 0.0) + length(max(q, 0.0)) - rr;
}
// Adds the piece (a: kind, subtract, cell, thickness; b: box; c: radii) to the distance d.
float piece(vec4 a, vec4 b, vec4 c, vec2 p, float d) {
  float di;
  vec2 half_size = b.zw * 0.5;
  vec2 centre = b.xy + half_size;
  if (a.x < 0.5) {
    di = round_box(p - centre, half_size, c);
  } else {
    vec2 g = abs(p - a.z * floor(p / a.z + 0.5));
    di = max(min(g.x, g.y) - a.w * 0.5, round_box(p - centre, half_size, vec4(0.0)));
  }
  return a.y > 0.5 ? max(d, -di) : min(d, di);
}
const float kEdge = 2.0;               // the quads' margin around a shape, world units
void main() {
  vec2 p = v_world - v_offset;
  int count = int(v_style.w);
  if (abs(v_style.x - 2.0) < 0.5) {
    // A grid's row quad: its column crossings belong to the column quads, which see both lines.
    if (abs(p.x - v_p[0].z * floor(p.x / v_p[0].z + 0.5)) <= v_p[0].w * 0.5 + kEdge) discard;
  }
  float d = 1e9;
  if (count <= 3) {
    if (count > 0) d = piece(v_p[0], v_p[1], v_p[2], p, d);
    if (count > 1) d = piece(v_p[3], v_p[4], v_p[5], p, d);
    if (count > 2) d = piece(v_p[6], v_p[7], v_p[8], p, d);
  } else {
    int first = int(v_style.z);
    for (int i = 0; i < count; ++i)
      d = piece(texelFetch(u_prims, (first + i) * 3), texelFetch(u_prims, (first + i) * 3 + 1),
                texelFetch(u_prims, (first + i) * 3 + 2), p, d);
  }
  float px = 1.0 / (u_camera.z * u_dpr);  // one physical pixel in world units
  float half_w = v_style.y * 0.5;
  if (v_style.x > 2.5) {
    // A fill with its outline stroke over it, blended as the two would be one after the other.
    float fa = v_color.a * clamp(0.5 - d / px, 0.0, 1.0);
    float sa = v_stroke.a * clamp(0.5 - (abs(d) - half_w) / px, 0.0, 1.0);
    float a = sa + fa * (1.0 - sa);
    if (a <= 0.0) discard;
    o_color = vec4((v_stroke.rgb * sa + v_color.rgb * fa * (1.0 - sa)) / a, a);
    return;
  }
  float e = abs(v_style.x - 1.0) < 0.5 ? abs(d) - half_w : d;
  float cover = clamp(0.5 - e / px, 0.0, 1.0);
  if (cover <= 0.0) discard;
  o_color = vec4(v_color.rgb, v_color.a * cover);
}
)";

// Colour and clip are flat, taken from one vertex of each triangle, so the vertices of a text's
// quad need to carry equal values. With the clip in the vertices, texts with different clips can
// share a draw call. Positions count rows downward; the y term flips them for GL.
const char* const kTextVs = R"(#version 330 core
layout(location = 0) in vec2 a_pos;     // physical pixels
layout(location = 1) in vec2 a_uv;
layout(location = 2) in vec4 a_color;
layout(location = 3) in vec4 a_clip;    // physical pixels: left, top, right, bottom
uniform vec2 u_target;
out vec2 v_uv;
out vec2 v_pos;
flat out vec4 v_color;
flat out vec4 v_clip;
void main() {
  gl_Position = vec4(a_pos.x / u_target.x * 2.0 - 1.0, 1.0 - a_pos.y / u_target.y * 2.0, 0.0, 1.0);
  v_uv = a_uv;
  v_pos = a_pos;
  v_color = a_color;
  v_clip = a_clip;
}
)";

// The atlas has a single channel holding coverage, and the colour comes from the vertices, so one
// raster serves a text in whatever colour it is drawn.
const char* const kTextFs = R"(#version 330 core
in vec2 v_uv;
in vec2 v_pos;
flat in vec4 v_color;
flat in vec4 v_clip;
uniform sampler2D u_atlas;
out vec4 o_color;
void main() {
  if (v_pos.x < v_clip.x || v_pos.y < v_clip.y || v_pos.x > v_clip.z || v_pos.y > v_clip.w) discard;
  float a = texture(u_atlas, v_uv).r;
  if (a <= 0.0) discard;
  o_color = vec4(v_color.rgb, v_color.a * a);
}
)";

// An image laid over the target pixel for pixel; its colours are premultiplied.
const char* const kImageVs = R"(#version 330 core
uniform vec4 u_rect;    // GL pixels: left, bottom, width, height
uniform vec2 u_target;  // the target's size in pixels
void main() {
  vec2 corner = vec2(gl_VertexID & 1, (gl_VertexID >> 1) & 1);
  gl_Position = vec4((u_rect.xy + corner * u_rect.zw) / u_target * 2.0 - 1.0, 0.0, 1.0);
}
)";

// texelFetch reads exactly one texel for each target pixel, with no filtering. u_origin therefore
// has to be the same corner that u_rect starts from, or the fetch would land on shifted texels or
// outside the image.
const char* const kImageFs = R"(#version 330 core
uniform sampler2D u_image;
uniform ivec2 u_origin;  // the image's bottom-left pixel in the target
out vec4 o_color;
void main() {
  o_color = texelFetch(u_image, ivec2(gl_FragCoord.xy) - u_origin, 0);
}
)";

/// Whether entry `m` draws only where the stroke `s` of a shape leaves no trace, so that the
/// stroke may be drawn before it (merged into its shape's fill) without changing a pixel. Quads
/// reach kEdge beyond a shape, and so does any edge's fringe at the zooms the canvas allows.
bool clear_of_stroke(const gpu::scene::ShapeEntry& s, const gpu::scene::ShapeEntry& m) {
  // The test errs on the side of false, which only costs a separate draw for the stroke. The first
  // piece must be a plain added box, because its edges are the frame of reference for everything
  // below.
  const auto& sp = s.shape->prims;
  if (sp.empty() || sp[0].kind != Prim::Kind::Box || sp[0].subtract) return false;
  layout::Rect mb = m.shape->bounds();
  const float mg = kEdge + (m.style.kind == Style::Kind::Stroke ? m.style.width / 2 : 0);
  mb = {mb.x + m.offset.x - mg, mb.y + m.offset.y - mg, mb.w + 2 * mg, mb.h + 2 * mg};
  // The stroke is centred on the edge, so half its width lies inside. With a width of 2 and an
  // edge of 2, the outer 3 units of the box count as touched.
  const float in = s.style.width / 2 + kEdge;  // how far the stroke reaches inside
  const auto overlaps = [&mb](float x0, float y0, float x1, float y1) {
    return mb.x < x1 && x0 < mb.x + mb.w && mb.y < y1 && y0 < mb.y + mb.h;
  };
  const Prim& b = sp[0];
  const float x0 = b.x + s.offset.x, y0 = b.y + s.offset.y, x1 = x0 + b.w, y1 = y0 + b.h;
  // The entry must sit wholly within the box, away from its four sides. One lying entirely outside
  // the shape is refused as well.
  if (mb.x < x0 + in || mb.y < y0 + in || mb.x + mb.w > x1 - in || mb.y + mb.h > y1 - in) return false;
  // radii: top-left, top-right, bottom-right, bottom-left
  const float c[4] = {b.radii[0] + in, b.radii[1] + in, b.radii[2] + in, b.radii[3] + in};
  // At a rounded corner the outline bends inward, past the strip the side test covers. The square
  // of side radius plus reach at that corner is treated as touched; a corner with radius 0 is
  // already covered by the side test.
  if ((b.radii[0] > 0 && overlaps(x0, y0, x0 + c[0], y0 + c[0])) ||
      (b.radii[1] > 0 && overlaps(x1 - c[1], y0, x1, y0 + c[1])) ||
      (b.radii[2] > 0 && overlaps(x1 - c[2], y1 - c[2], x1, y1)) ||
      (b.radii[3] > 0 && overlaps(x0, y1 - c[3], x0 + c[3], y1)))
    return false;
  // Each further box, added or cut out, may bend the outline, so its whole area grown by the
  // stroke's reach is off limits. A grid has outlines throughout, so it ends the test.
  for (std::size_t i = 1; i < sp.size(); ++i) {
    const Prim& q = sp[i];
    if (q.kind != Prim::Kind::Box) return false;
    const float qx = q.x + s.offset.x, qy = q.y + s.offset.y;
    if (overlaps(qx - in, qy - in, qx + q.w + in, qy + q.h + in)) return false;
  }
  return true;
}

/// Font family of canvas texts: the named family when installed, else the installed CJK font.
QString canvas_family() {
  // The lookup runs once, on the first call, and the list's order is the order of preference.
  // Fonts installed later are not noticed until the program restarts. With none of them present
  // the name stays empty and Qt picks its default family.
  static const QString family = [] {
    const auto families = QFontDatabase::families();
    for (const char* f : {"Noto Sans CJK SC", "WenQuanYi Micro Hei", "WenQuanYi Zen Hei", "Noto Sans SC"})
      if (families.contains(QString::fromLatin1(f))) return QString::fromLatin1(f);
    return QString();
  }();
  return family;
}

bool same_spec(const TextSpec& a, const TextSpec& b) {
  // Equal pointers settle the matter without reading the strings. Two different pointers match by
  // value, and a null matches only another null.
  const bool content = a.content == b.content || (a.content && b.content && *a.content == *b.content);
  return content && a.font == b.font && a.size == b.size && a.line_height == b.line_height && a.align_x == b.align_x &&
         a.anchor == b.anchor && a.zoom == b.zoom && a.color == b.color && a.clip == b.clip;
}

// Folds in style, offset and pieces in order, so the value speaks for a layer's content alone,
// without camera or clip. Pieces are read through the shape pointer, which must not be null, and
// separate shapes with equal pieces hash alike.
std::uint64_t entries_hash(std::span<const gpu::scene::ShapeEntry> es) {
  Hash h;
  for (const auto& e : es) {
    h.add(static_cast<std::uint64_t>(e.style.kind)).add(e.style.color).add(e.style.width).add(e.offset.x).add(e.offset.y);
    for (const auto& p : e.shape->prims) {
      // The subtract flag takes the low bit and the kind the bits above it, so the two cannot be
      // confused.
      h.add(static_cast<std::uint64_t>(p.kind) << 1 | static_cast<std::uint64_t>(p.subtract));
      h.add(layout::Rect{p.x, p.y, p.w, p.h}).add(p.radii[0]).add(p.radii[1]).add(p.radii[2]).add(p.radii[3]);
      h.add(p.cell).add(p.thickness);
    }
  }
  return h.h;
}


// Returns a linked program, or 0 when a stage or the link fails. Compile errors are printed with
// their log, while a failed link shows only in the result.
GLuint compile(QOpenGLFunctions_3_3_Core& gl, const char* vs, const char* fs) {
  const auto shader = [&gl](GLenum type, const char* src) -> GLuint {
    const GLuint s = gl.glCreateShader(type);
    gl.glShaderSource(s, 1, &src, nullptr);
    gl.glCompileShader(s);
    GLint ok = 0;
    gl.glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
      char log[1024];
      gl.glGetShaderInfoLog(s, sizeof log, nullptr, log);
      std::fprintf(stderr, "[WARN] scratch canvas shader: %s\n", log);
      gl.glDeleteShader(s);
      return 0;
    }
    return s;
  };
  // Both stages are compiled before either is checked, so one run reports the errors of both.
  const GLuint v = shader(GL_VERTEX_SHADER, vs), f = shader(GL_FRAGMENT_SHADER, fs);
  if (!v || !f) return 0;
  const GLuint p = gl.glCreateProgram();
  gl.glAttachShader(p, v);
  gl.glAttachShader(p, f);
  gl.glLinkProgram(p);
  // Deleting an attached shader just marks it; GL keeps it until the program goes, so the program
  // stays usable and there are no shader names left to track.
  gl.glDeleteShader(v);
  gl.glDeleteShader(f);
  GLint ok = 0;
  gl.glGetProgramiv(p, GL_LINK_STATUS, &ok);
  if (!ok) {
    gl.glDeleteProgram(p);
    return 0;
  }
  return p;
}

}  // namespace

// Covers the same fields that same_spec compares, so equal texts hash equally, and a null content
// counts as 0. std::hash promises stable values only within one run, so the result is not fit for
// storing.
std::uint64_t specs_hash(std::span<const TextSpec> specs) {
  Hash h;
  for (const auto& t : specs) {
    h.add(t.content ? std::hash<std::string>{}(*t.content) : 0).add(std::hash<std::string_view>{}(t.font));
    h.add(t.size).add(t.line_height).add(static_cast<std::uint64_t>(t.align_x)).add(t.anchor.x).add(t.anchor.y);
    h.add(t.zoom).add(t.color).add(t.clip);
  }
  return h.h;
}

// ---- pipeline --------------------------------------------------------------------------------

void ScratchPipeline::release(QOpenGLFunctions_3_3_Core& gl) {
  // Needs the context in which the objects were made. Names are zeroed and the containers emptied
  // as they are freed, so a second call finds nothing to delete.
  for (auto& [id, l] : layers) drop(gl, l);
  layers.clear();
  for (auto& r : text_runs) {
    gl.glDeleteVertexArrays(1, &r.vao);
    gl.glDeleteBuffers(1, &r.vbo);
  }
  text_runs.clear();
  if (atlas) gl.glDeleteTextures(1, &atlas);
  atlas = 0;
  drop_image(gl, snapshot);
  drop_image(gl, ground);
  ground_ops = {};
  for (auto& [id, sp] : sprites) drop_image(gl, sp.image);
  sprites.clear();
  if (image_program) gl.glDeleteProgram(image_program);
  if (image_vao) gl.glDeleteVertexArrays(1, &image_vao);
  image_program = image_vao = 0;
  program = {};
  shown = {};
  if (shape_program) gl.glDeleteProgram(shape_program);
  if (text_program) gl.glDeleteProgram(text_program);
  shape_program = text_program = 0;
}

// Resetting the whole struct makes a repeated call harmless, and make_image then sees the image as
// absent.
void ScratchPipeline::drop_image(QOpenGLFunctions_3_3_Core& gl, Image& image) {
  if (image.fbo) gl.glDeleteFramebuffers(1, &image.fbo);
  if (image.tex) gl.glDeleteTextures(1, &image.tex);
  image = {};
}

// An image that already has the right size is kept with its pixels. Otherwise it is replaced by
// fresh storage with undefined contents, which the caller has to clear or fill. On failure the
// image is left empty and the result is false.
bool ScratchPipeline::make_image(QOpenGLFunctions_3_3_Core& gl, Image& image, GLuint target, GLsizei w, GLsizei h) {
  if (image.fbo && image.w == w && image.h == h) return true;
  drop_image(gl, image);
  gl.glGenTextures(1, &image.tex);
  gl.glBindTexture(GL_TEXTURE_2D, image.tex);
  gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  // The default minifying filter expects mipmaps. Without this setting the texture would count as
  // incomplete and could not be read, not even by texelFetch.
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl.glGenFramebuffers(1, &image.fbo);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, image.fbo);
  gl.glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, image.tex, 0);
  // The status belongs to the framebuffer bound for drawing, so it is read before the target is
  // bound again.
  const bool ok = gl.glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target);
  image.w = w;
  image.h = h;
  if (!ok) drop_image(gl, image);
  return ok;
}

// Copies a rectangle to the same place in another framebuffer, one pixel to one pixel. The scissor
// test stays off and both bindings stay changed afterwards, so the caller has to set what it needs
// next.
void ScratchPipeline::copy(QOpenGLFunctions_3_3_Core& gl, GLuint from, GLuint to, GLint x0, GLint y0, GLint x1, GLint y1) {
  gl.glDisable(GL_SCISSOR_TEST);  // the blit honours it
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, from);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, to);
  gl.glBlitFramebuffer(x0, y0, x1, y1, x0, y0, x1, y1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
}

// Compares a new op with a recorded one, by value where the objects differ. Here b_version is the
// version that b's layer had when it was recorded; layers are looked up among the uploads.
bool ScratchPipeline::same_op(const SceneOp& a, const SceneOp& b, std::uint64_t b_version) const {
  if (const auto* ta = a.text()) {
    const auto* tb = b.text();
    return tb && std::equal(ta->specs.begin(), ta->specs.end(), tb->specs.begin(), tb->specs.end(), same_spec);
  }
  const auto* la = a.shapes();
  const auto* lb = b.shapes();
  if (!lb || la->camera != lb->camera || la->clip != lb->clip) return false;
  const auto ia = layers.find(la->shapes->id), ib = layers.find(lb->shapes->id);
  // Layers without shapes are never uploaded and draw nothing.
  if (ia == layers.end() || ib == layers.end()) return ia == ib;
  // The upload for the recorded layer has been replaced since, so the entries drawn back then can
  // no longer be compared. The ops count as different. This also catches one layer whose content
  // changed under the same id.
  if (ib->second.version != b_version) return false;
  // A layer rebuilt under a new id with equal entries draws the same pixels, so it counts as
  // unchanged.
  return ia == ib || std::ranges::equal(ia->second.entries, ib->second.entries);
}

// Returns the union of the areas where the new op list may look different from the recorded one.
// Equal ops at both ends are set aside, equal ops in the middle are paired in order, and whatever
// is left adds its area, old and new. For A B C becoming A C B, C finds its pair and B adds both
// its areas, since B and C swapped their stacking. The spans run parallel to now and must have its
// length.
Area ScratchPipeline::changed(const Record& was, std::span<const SceneOp> now, std::span<const Area> areas,
                              std::span<const std::uint64_t> hashes, std::span<const std::vector<Area>* const> spec_areas) const {
  const std::size_t n = now.size(), m = was.ops.size();
  const auto pair = [&](std::size_t i, std::size_t j) {
    return hashes[i] == was.hashes[j] && areas[i] == was.areas[j] && same_op(now[i], was.ops[j], was.versions[j]);
  };
  // The tail stops where the head ended, so no op is counted from both sides. With A A becoming A,
  // the head takes 1 and the tail gets 0.
  std::size_t head = 0, tail = 0;
  while (head < n && head < m && pair(head, head)) ++head;
  while (tail < n - head && tail < m - head && pair(n - 1 - tail, m - 1 - tail)) ++tail;
  // Maps a hash to the first old op that carries it. Further old ops with the same hash find no
  // partner here and count as changed, which repaints more than needed but misses nothing.
  std::unordered_map<std::uint64_t, std::size_t> old_at;
  for (std::size_t j = head; j < m - tail; ++j)
    if (!was.areas[j].empty()) old_at.emplace(was.hashes[j], j);
  constexpr std::size_t kNone = SIZE_MAX;
  std::vector<std::size_t> partner(n, kNone);
  std::vector<bool> paired(m, false);
  for (std::size_t i = head, next = head; i < n - tail; ++i) {
    if (areas[i].empty()) continue;
    const auto it = old_at.find(hashes[i]);
    // Requiring old indices to rise keeps the paired ops in one stacking order and stops an old op
    // from being used twice. A hash match alone is not proof, so pair compares the ops themselves.
    if (it != old_at.end() && it->second >= next && pair(i, it->second)) {
      partner[i] = it->second;
      paired[it->second] = true;
      next = it->second + 1;
    }
  }
  // Between two pairs, a lone text op on each side (a stack's texts, some of them moved) is
  // compared text by text: only its texts that differ, in the middle of the list, count.
  std::vector<bool> done_new(n, false), done_old(m, false);
  Area d;
  // Each round handles one gap between pairs: new ops a to b against old ops pa to pb. The last
  // gap on each side ends where the common tail begins.
  for (std::size_t a = head, pa = head;;) {
    std::size_t b = a;
    while (b < n - tail && partner[b] == kNone) ++b;
    const std::size_t pb = b < n - tail ? partner[b] : m - tail;
    std::size_t ti = kNone, tj = kNone, texts_new = 0, texts_old = 0;
    for (std::size_t i = a; i < b; ++i)
      if (now[i].text() && !areas[i].empty()) ti = i, ++texts_new;
    for (std::size_t j = pa; j < pb; ++j)
      if (was.ops[j].text() && !was.areas[j].empty()) tj = j, ++texts_old;
    // Comparing text by text needs an area for each text on both sides. Where the areas were not
    // supplied, record stored an empty list, the sizes disagree, and the two ops count with their
    // full areas.
    if (texts_new == 1 && texts_old == 1 && spec_areas[ti] && was.spec_areas[tj].size() == was.ops[tj].text()->specs.size()) {
      const auto& sa = now[ti].text()->specs;
      const auto& sb = was.ops[tj].text()->specs;
      const auto& aa = *spec_areas[ti];
      const auto& ab = was.spec_areas[tj];
      const auto same = [&](std::size_t x, std::size_t y) { return aa[x] == ab[y] && same_spec(sa[x], sb[y]); };
      // Trims equal texts from both ends, as done above for ops. If the third of five texts moved,
      // sh and st are both 2 and only its old and new areas are added.
      std::size_t sh = 0, st = 0;
      while (sh < sa.size() && sh < sb.size() && same(sh, sh)) ++sh;
      while (st < sa.size() - sh && st < sb.size() - sh && same(sa.size() - 1 - st, sb.size() - 1 - st)) ++st;
      for (std::size_t x = sh; x < sa.size() - st; ++x) d = d | aa[x];
      for (std::size_t y = sh; y < sb.size() - st; ++y) d = d | ab[y];
      done_new[ti] = true;
      done_old[tj] = true;
    }
    for (std::size_t i = a; i < b; ++i)
      if (!done_new[i]) d = d | areas[i];
    for (std::size_t j = pa; j < pb; ++j)
      if (!paired[j] && !done_old[j]) d = d | was.areas[j];
    // Leaves before the step below, which skips over a pair and would otherwise run past the end.
    if (b >= n - tail) break;
    a = b + 1;
    pa = pb + 1;
  }
  return d;
}

// Copies everything out of the spans, so the record outlives the frame's own arrays. Call it after
// the frame's uploads, because the versions are taken from them.
void ScratchPipeline::record(Record& r, const FrameKey& key, std::span<const SceneOp> ops, std::span<const Area> areas,
                             std::span<const std::uint64_t> hashes, std::span<const std::vector<Area>* const> spec_areas) const {
  r.valid = true;
  r.spec_areas.clear();
  for (const auto* a : spec_areas) r.spec_areas.push_back(a ? *a : std::vector<Area>{});
  r.key = key;
  r.ops.assign(ops.begin(), ops.end());
  r.areas.assign(areas.begin(), areas.end());
  r.hashes.assign(hashes.begin(), hashes.end());
  r.versions.clear();
  for (const auto& op : ops) {
    const auto* l = op.shapes();
    const auto it = l ? layers.find(l->shapes->id) : layers.end();
    // Stores the version that was uploaded, which is the one same_op later looks for. Texts and
    // layers without an upload get 0.
    r.versions.push_back(it == layers.end() ? 0 : it->second.version);
  }
}

// Leaves the struct's names as they are, so the caller must erase or clear the entry straight
// after, as release and trim do.
void ScratchPipeline::drop(QOpenGLFunctions_3_3_Core& gl, LayerBuffers& l) {
  gl.glDeleteVertexArrays(1, &l.vao);
  gl.glDeleteBuffers(1, &l.instances);
  gl.glDeleteBuffers(1, &l.prims);
  gl.glDeleteTextures(1, &l.prims_tex);
}

// Returns false before any uniform is looked up or texture made if a program is missing. Programs
// that did compile stay stored, and release deletes them.
bool ScratchPipeline::init(QOpenGLFunctions_3_3_Core& gl) {
  shape_program = compile(gl, kShapeVs, kShapeFs);
  text_program = compile(gl, kTextVs, kTextFs);
  image_program = compile(gl, kImageVs, kImageFs);
  if (!shape_program || !text_program || !image_program) return false;
  u_image_rect = gl.glGetUniformLocation(image_program, "u_rect");
  u_image_target = gl.glGetUniformLocation(image_program, "u_target");
  u_image_origin = gl.glGetUniformLocation(image_program, "u_origin");
  u_image = gl.glGetUniformLocation(image_program, "u_image");
  // The core profile refuses to draw without a vertex array, even though the image quad has no
  // attributes and takes its corners from gl_VertexID.
  gl.glGenVertexArrays(1, &image_vao);
  u_camera = gl.glGetUniformLocation(shape_program, "u_camera");
  u_canvas = gl.glGetUniformLocation(shape_program, "u_canvas");
  u_prims = gl.glGetUniformLocation(shape_program, "u_prims");
  u_dpr = gl.glGetUniformLocation(shape_program, "u_dpr");
  u_target = gl.glGetUniformLocation(text_program, "u_target");
  u_atlas = gl.glGetUniformLocation(text_program, "u_atlas");
  gl.glGenTextures(1, &atlas);
  gl.glBindTexture(GL_TEXTURE_2D, atlas);
  gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, kAtlasSize, kAtlasSize, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return true;
}

// Brings the buffers of a layer up to date and returns them; an unchanged version returns at once.
// The reference must not be held across trim or release, which erase entries.
ScratchPipeline::LayerBuffers& ScratchPipeline::upload(QOpenGLFunctions_3_3_Core& gl, gpu::scene::SharedLayer& shared) {
  auto& l = layers[shared.id];
  // Stamped before the version check, so a layer that is used but not rebuilt still counts as in
  // use for trim.
  l.frame = frame;
  const auto& layer = shared.layer;
  if (l.version == layer.version) return l;
  if (!l.vao) {
    gl.glGenVertexArrays(1, &l.vao);
    gl.glGenBuffers(1, &l.instances);
    gl.glGenBuffers(1, &l.prims);
    gl.glGenTextures(1, &l.prims_tex);
    gl.glBindVertexArray(l.vao);
    // These are the five inputs of kShapeVs, each advancing once per instance. The pointers
    // themselves are set at draw time.
    for (GLuint loc = 0; loc < 5; ++loc) {
      gl.glEnableVertexAttribArray(loc);
      gl.glVertexAttribDivisor(loc, 1);
    }
    gl.glBindVertexArray(0);
  }
  std::vector<Instance> inst;
  std::vector<float> prims;
  inst.reserve(layer.shapes.size());
  l.clears.clear();
  // Stays true only while every entry so far, counted from the back, is a plain opaque box.
  bool clearable = true;
  // A stroke whose shape's fill follows it (with only entries in between that it does not
  // touch) is drawn with that fill in one pass: merged[fill] = the stroke's index.
  const auto& es = layer.shapes;
  std::vector<std::size_t> merged(es.size(), SIZE_MAX);
  std::vector<bool> absorbed(es.size(), false);
  for (std::size_t i = 0; i < es.size(); ++i) {
    const auto& st = es[i];
    if (st.style.kind != Style::Kind::Stroke) continue;
    // Looks at most eight entries ahead, which bounds the cost for long layers. Each fill takes
    // one stroke: with two strokes in front of one fill, the nearer one to the fill merges and the
    // other is drawn by itself.
    for (std::size_t j = i + 1; j < es.size() && j <= i + 8; ++j) {
      const auto& f = es[j];
      if (f.style.kind == Style::Kind::Fill && f.offset == st.offset &&
          (f.shape == st.shape || *f.shape == *st.shape) && merged[j] == SIZE_MAX) {
        merged[j] = i;
        absorbed[i] = true;
        break;
      }
      // The merged stroke is drawn at the fill's place, below the entries between them. If it
      // touched one of those, the entry would now cover it, so the search ends.
      if (!clear_of_stroke(st, f)) break;
    }
  }
  // The first pushed shape is frontmost: draw back to front.
  for (std::size_t k = es.size(); k-- > 0;) {
    if (absorbed[k]) continue;
    const auto& e = es[k];
    const auto b = e.shape->bounds();
    const auto* st = merged[k] != SIZE_MAX ? &es[merged[k]] : nullptr;
    const float width = st ? st->style.width : e.style.width;
    // Half the stroke lies outside the shape, and the margin leaves room for the soft edge. With a
    // stroke of 3 and an edge of 2 the quad grows by 3.5 on each side, so it is 7 wider and 7
    // taller.
    const float grow = (st || e.style.kind == Style::Kind::Stroke ? width / 2 : 0) + kEdge;
    Instance in{};
    in.box[0] = b.x + e.offset.x - grow;
    in.box[1] = b.y + e.offset.y - grow;
    in.box[2] = b.w + 2 * grow;
    in.box[3] = b.h + 2 * grow;
    in.color[0] = e.style.color.r;
    in.color[1] = e.style.color.g;
    in.color[2] = e.style.color.b;
    in.color[3] = e.style.color.a;
    in.style[0] = st ? kFillStroked : e.style.kind == Style::Kind::Stroke ? kStroke : kFill;
    in.style[1] = width;
    if (st) {
      in.stroke[0] = st->style.color.r;
      in.stroke[1] = st->style.color.g;
      in.stroke[2] = st->style.color.b;
      in.stroke[3] = st->style.color.a;
    }
    // Index of this entry's first piece, taken before its own pieces are appended. A piece is 12
    // floats, or three texels: with 24 floats stored the index is 2, and the shader starts at
    // texel 6.
    in.style[2] = static_cast<float>(prims.size() / 12);
    in.style[3] = static_cast<float>(e.shape->prims.size());
    in.offset[0] = e.offset.x;
    in.offset[1] = e.offset.y;
    const auto& sp = e.shape->prims;
    // Collects the unbroken run of rearmost opaque, square-cornered boxes. Once an entry fails,
    // the flag stays off, because a box further forward would have to be painted over that entry
    // and not before it.
    clearable = clearable && !st && e.style.kind == Style::Kind::Fill && e.style.color.a >= 1.0f && sp.size() == 1 &&
                sp[0].kind == Prim::Kind::Box && !sp[0].subtract &&
                sp[0].radii == std::array<float, 4>{0, 0, 0, 0};
    if (clearable) l.clears.push_back({{b.x + e.offset.x, b.y + e.offset.y, b.w, b.h}, e.style.color});
    for (const auto& p : sp) {
      // The order is fixed by the shader's piece function: kind, subtract, cell and thickness,
      // then the box, then the radii.
      const float t[12] = {p.kind == Prim::Kind::Grid ? 1.0f : 0.0f, p.subtract ? 1.0f : 0.0f, p.cell, p.thickness,
                           p.x, p.y, p.w, p.h, p.radii[0], p.radii[1], p.radii[2], p.radii[3]};
      prims.insert(prims.end(), t, t + 12);
    }
    stat_segs += sp.size();
    // The grid's pieces are already stored, and its many quads share them through the index in the
    // instance. The check on the cell keeps push_grid_lines from dividing by zero.
    if (sp.size() == 1 && sp[0].kind == Prim::Kind::Grid && !sp[0].subtract && sp[0].cell > 0 &&
        e.style.kind == Style::Kind::Fill) {
      push_grid_lines(inst, in, sp[0], e.offset);
      continue;
    }
    inst.push_back(in);
  }
  // Keeps the texture buffer from being empty when the layer has no pieces.
  if (prims.empty()) prims.assign(12, 0.0f);
  // The union of the quads, margins included. draw_moving sizes its image from this, so the soft
  // edges are not cut off.
  l.world = {};
  if (!inst.empty()) {
    float x0 = inst[0].box[0], y0 = inst[0].box[1], x1 = x0 + inst[0].box[2], y1 = y0 + inst[0].box[3];
    for (const auto& in : inst) {
      x0 = std::min(x0, in.box[0]);
      y0 = std::min(y0, in.box[1]);
      x1 = std::max(x1, in.box[0] + in.box[2]);
      y1 = std::max(y1, in.box[1] + in.box[3]);
    }
    l.world = {x0, y0, x1 - x0, y1 - y0};
  }
  gl.glBindBuffer(GL_ARRAY_BUFFER, l.instances);
  gl.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(inst.size() * sizeof(Instance)), inst.data(),
                  GL_DYNAMIC_DRAW);
  gl.glBindBuffer(GL_TEXTURE_BUFFER, l.prims);
  gl.glBufferData(GL_TEXTURE_BUFFER, static_cast<GLsizeiptr>(prims.size() * sizeof(float)), prims.data(),
                  GL_DYNAMIC_DRAW);
  gl.glBindTexture(GL_TEXTURE_BUFFER, l.prims_tex);
  gl.glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA32F, l.prims);
  gl.glBindBuffer(GL_TEXTURE_BUFFER, 0);
  l.count = static_cast<GLsizei>(inst.size());
  // No offset equals -1, so the next draw sets the attribute pointers again.
  l.attrib_from = -1;
  // A copy of what was uploaded, so same_op compares against the drawn content even after the
  // shared layer has moved on.
  l.entries = layer.shapes;
  l.hash = entries_hash(l.entries);
  l.version = layer.version;
  ++stat_rebuilds;
  return l;
}

// Replaces one quad over the whole grid with a thin quad per line, so the empty cells cost no
// fragment work. Column quads draw the crossings and row quads discard them; otherwise translucent
// lines would blend twice there. The band here and the discard test in kShapeFs have to use the
// same margin for that split to fit without gaps.
void ScratchPipeline::push_grid_lines(std::vector<Instance>& out, const Instance& whole, const Prim& g, layout::Point offset) {
  const float x0 = g.x + offset.x, y0 = g.y + offset.y, x1 = x0 + g.w, y1 = y0 + g.h;
  const float band = g.thickness / 2 + kEdge;
  const auto column = [&](float c) {
    Instance in = whole;
    // Cuts the band to the grid's box plus its margin; a line that falls outside altogether adds
    // nothing.
    const float l = std::max(c - band, x0 - kEdge), r = std::min(c + band, x1 + kEdge);
    if (r <= l) return;
    in.box[0] = l;
    in.box[1] = y0 - kEdge;
    in.box[2] = r - l;
    in.box[3] = y1 - y0 + 2 * kEdge;
    out.push_back(in);
  };
  const auto row = [&](float c) {
    Instance in = whole;
    const float t = std::max(c - band, y0 - kEdge), b = std::min(c + band, y1 + kEdge);
    if (b <= t) return;
    in.box[0] = x0 - kEdge;
    in.box[1] = t;
    in.box[2] = x1 - x0 + 2 * kEdge;
    in.box[3] = b - t;
    in.style[0] = kGridRows;
    out.push_back(in);
  };
  // Lines sit at multiples of the cell in the shape's own coordinates.
  for (double k = std::ceil((g.x - band) / g.cell); k * g.cell - band <= g.x + g.w; k += 1)
    column(static_cast<float>(k * g.cell) + offset.x);
  // Starts at the first line whose band reaches the box. With g.y 30, height 100, cell 40 and a
  // band of 2.5, k runs from 1 to 3, giving rows at 40, 80 and 120. Each position is a fresh
  // multiple of the cell, so rounding errors do not add up.
  for (double k = std::ceil((g.y - band) / g.cell); k * g.cell - band <= g.y + g.h; k += 1)
    row(static_cast<float>(k * g.cell) + offset.y);
}

// Finds or rasterises a text in the atlas; spec.content must be set. Null means that the text is
// too small, too large or does not fit the atlas. The pointer lasts until the atlas overflows,
// which may happen in a later call of the same frame.
const ScratchPipeline::AtlasEntry* ScratchPipeline::text_entry(QOpenGLFunctions_3_3_Core& gl, const TextSpec& spec, float scale) {
  const float px = spec.size * spec.zoom * scale;
  // Written as a negated comparison so that NaN is refused too. Size 14 at zoom 2 and scale 2
  // gives 56 pixels.
  if (!(px > 0.5f) || px > 400) return nullptr;
  std::string key = *spec.content;
  key += '\x1f';
  // Sizes are told apart in quarter pixels, so a slowly changing zoom does not add a raster for
  // each tiny step: 13.1 gives 52 and 13.2 gives 53. Colour is left out because the atlas holds
  // coverage alone.
  key += std::to_string(static_cast<int>(std::lround(px * 4)));
  if (auto it = entries.find(key); it != entries.end()) {
    it->second.frame = frame;
    return &it->second;
  }
  QFont font(canvas_family());
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(px))));
  const QString text = QString::fromStdString(*spec.content);
  const QFontMetricsF m(font);
  // One blank column on the left, where drawing starts at x 1, and a spare one on the right.
  const int w = std::max(1, static_cast<int>(std::ceil(m.horizontalAdvance(text))) + 2);
  const int h = std::max(1, static_cast<int>(std::ceil(spec.line_height * spec.zoom * scale)));
  // Checked before a place is sought, so that after a restart at the top the text is certain to
  // fit.
  if (w > kAtlasSize || h > kAtlasSize) return nullptr;
  // Entries fill a row from left to right; the next row starts below the tallest entry of the
  // current one.
  if (shelf_x + w > kAtlasSize) {
    shelf_x = 0;
    shelf_y += shelf_h;
    shelf_h = 0;
  }
  if (shelf_y + h > kAtlasSize) {  // full: start over; the frame re-rasterises what it needs
    entries.clear();
    shelf_x = shelf_y = shelf_h = 0;
    // Tells holders of earlier atlas positions that those places may now hold other texts.
    ++atlas_generation;
    ++stat_overflow;
  }
  QImage img(w, h, QImage::Format_Grayscale8);
  img.fill(0);
  {
    QPainter painter(&img);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(1, 0, w - 1, h), Qt::AlignLeft | Qt::AlignVCenter, text);
  }
  gl.glBindTexture(GL_TEXTURE_2D, atlas);
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // QImage pads its rows to four bytes, so a text 57 wide has rows of 60. At one byte per pixel
  // the byte count is also the row length GL needs; without it the glyphs would come out slanted.
  gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(img.bytesPerLine()));
  gl.glTexSubImage2D(GL_TEXTURE_2D, 0, shelf_x, shelf_y, w, h, GL_RED, GL_UNSIGNED_BYTE, img.constBits());
  gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  const float unit = spec.zoom * scale;
  // The last two sizes are in the text's own units: 112 pixels at zoom 2 and scale 2 are 28.
  AtlasEntry e{shelf_x, shelf_y, w, h, static_cast<float>(w) / unit, static_cast<float>(h) / unit, frame};
  // Neighbours touch without a gap, which nearest filtering allows; linear filtering could mix in
  // their pixels.
  shelf_x += w;
  shelf_h = std::max(shelf_h, h);
  return &entries.emplace(std::move(key), e).first->second;
}

// Panning changes nothing in the image but its place, so shapes are shaded again only when
// content, zoom, scale or image bounds change. lb must be the upload of l's layer, and blending
// must be on with the mode restored at the end. False means nothing was laid over the target, so
// the caller has to draw the shapes another way.
bool ScratchPipeline::draw_moving(QOpenGLFunctions_3_3_Core& gl, LayerBuffers& lb, const gpu::scene::ShapeLayer& l,
                                  float scale, GLsizei tw, GLsizei th,
                                  const std::optional<std::array<GLint, 4>>& scissor) {
  GLint bound = 0;
  // The frame need not go to framebuffer 0, so the current one is remembered and bound again after
  // shading.
  gl.glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
  const auto target = static_cast<GLuint>(bound);
  const float zs = l.camera.zoom * scale;
  const auto& w = lb.world;
  // Refuses an empty layer, and a zoom or bounds that would give no usable pixel size, before any
  // conversion to integers.
  if (lb.count == 0 || !(zs > 0) || !std::isfinite(w.x * zs) || !std::isfinite((w.x + w.w) * zs) ||
      !std::isfinite(w.y * zs) || !std::isfinite((w.y + w.h) * zs))
    return false;
  // The layer's pixels from its origin, with the margin the shapes' quads already carry.
  const double x0 = std::floor(w.x * zs) - 1, y0 = std::floor(w.y * zs) - 1;
  // Whole pixels, with one to spare on each side. A layer from 10.3, 50 wide, at 2 pixels per unit
  // spans 19 to 122, so the image is 103 wide.
  const double x1 = std::ceil((w.x + w.w) * zs) + 1, y1 = std::ceil((w.y + w.h) * zs) + 1;
  // Bounds the memory: an image of 4096 by 4096 takes 64 MiB at four bytes per pixel.
  constexpr double kMaxSide = 4096;
  if (x1 - x0 > kMaxSide || y1 - y0 > kMaxSide) return false;
  const auto sw = static_cast<GLsizei>(x1 - x0), sh = static_cast<GLsizei>(y1 - y0);
  auto& sp = sprites[l.shapes->id];
  sp.frame = frame;
  // Everything that decides the image's pixels is compared; the camera's x and y are left out on
  // purpose.
  const bool holds = sp.image.fbo && sp.version == lb.version && sp.zoom == l.camera.zoom && sp.scale == scale &&
                     sp.image.w == sw && sp.image.h == sh && sp.x0 == static_cast<int>(x0) && sp.y0 == static_cast<int>(y0);
  if (!holds) {
    if (!make_image(gl, sp.image, target, sw, sh)) {
      sprites.erase(l.shapes->id);
      return false;
    }
    sp.version = ~0ull;  // until drawn
    // Over a clear background the blending leaves premultiplied colours: laid over the frame with
    // (one, one minus alpha), they blend as the shapes drawn straight onto it would.
    gl.glBindFramebuffer(GL_FRAMEBUFFER, sp.image.fbo);
    gl.glViewport(0, 0, sw, sh);
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glClearColor(0, 0, 0, 0);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    gl.glUseProgram(shape_program);
    // This camera puts pixel x0, y0 of the layer at the image's corner. With x0 19 and 2 pixels
    // per unit, world 10.3 lands at pixel 1.6. Dividing the size by scale gives the logical canvas
    // that the shader expects.
    gl.glUniform3f(u_camera, static_cast<float>(-x0 / zs), static_cast<float>(-y0 / zs), l.camera.zoom);
    gl.glUniform2f(u_canvas, static_cast<float>(sw) / scale, static_cast<float>(sh) / scale);
    gl.glUniform1f(u_dpr, scale);
    gl.glActiveTexture(GL_TEXTURE0);
    gl.glBindTexture(GL_TEXTURE_BUFFER, lb.prims_tex);
    gl.glUniform1i(u_prims, 0);
    gl.glBindVertexArray(lb.vao);
    // Pointers are kept in the vertex array, so they are set only when they do not already start
    // at the first instance. They take the buffer bound at that moment, hence the bind just above
    // them.
    if (lb.attrib_from != 0) {
      gl.glBindBuffer(GL_ARRAY_BUFFER, lb.instances);
      const auto attr = [&gl](GLuint loc, GLint n, std::size_t off) {
        gl.glVertexAttribPointer(loc, n, GL_FLOAT, GL_FALSE, sizeof(Instance), reinterpret_cast<void*>(off));
      };
      attr(0, 4, offsetof(Instance, box));
      attr(1, 4, offsetof(Instance, color));
      attr(2, 4, offsetof(Instance, style));
      attr(3, 2, offsetof(Instance, offset));
      attr(4, 4, offsetof(Instance, stroke));
      lb.attrib_from = 0;
    }
    gl.glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, lb.count);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, target);
    gl.glViewport(0, 0, tw, th);
    // The key is filled in after the draw, so an image that was not finished cannot pass as
    // current.
    sp.version = lb.version;
    sp.zoom = l.camera.zoom;
    sp.scale = scale;
    sp.x0 = static_cast<int>(x0);
    sp.y0 = static_cast<int>(y0);
  }
  // The origin's pixel in the target, rows top-down; then GL's bottom-up rows.
  const double ox = std::round(static_cast<double>(l.camera.x) * zs), oy = std::round(static_cast<double>(l.camera.y) * zs);
  // Checked before the casts below, as converting a double too large for an int is undefined. NaN
  // fails the test as well. The offsets were rounded because a copy made texel by texel can move
  // by whole pixels only.
  if (!(std::abs(ox) < 1e8 && std::abs(oy) < 1e8)) return true;  // far outside: nothing to lay over
  const auto left = static_cast<GLint>(ox) + sp.x0;
  // With a target 600 high, oy 100, y0 -1 and an image 50 high, the bottom edge is row 451 counted
  // from below.
  const auto bottom = th - (static_cast<GLint>(oy) + sp.y0 + sh);
  // Shading the image switched the scissor off, so it is set again here for the target.
  if (scissor) {
    gl.glEnable(GL_SCISSOR_TEST);
    gl.glScissor((*scissor)[0], (*scissor)[1], (*scissor)[2], (*scissor)[3]);
  } else {
    gl.glDisable(GL_SCISSOR_TEST);
  }
  gl.glUseProgram(image_program);
  gl.glUniform4f(u_image_rect, static_cast<float>(left), static_cast<float>(bottom), static_cast<float>(sw),
                 static_cast<float>(sh));
  gl.glUniform2f(u_image_target, static_cast<float>(tw), static_cast<float>(th));
  gl.glUniform2i(u_image_origin, left, bottom);
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glBindTexture(GL_TEXTURE_2D, sp.image.tex);
  gl.glUniform1i(u_image, 0);
  gl.glBindVertexArray(image_vao);
  // The image's colours are already multiplied by alpha, so they are added as they stand. The mode
  // for straight alpha, which the shape and text shaders put out, is restored after the draw.
  gl.glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  gl.glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  return true;
}

// Frees layers not used lately, together with their images. Stamps come from the same counter and
// are never ahead of it, so the unsigned difference does not wrap.
void ScratchPipeline::trim(QOpenGLFunctions_3_3_Core& gl) {
  for (auto it = layers.begin(); it != layers.end();) {
    // An overlay's layer drawn through an image (a snap preview's place) often comes back a few
    // frames on, with the next preview of the same drag: its image stays a while, or each return
    // shades it again. A block's image goes soon: a pan passes many.
    const auto sp = sprites.find(it->first);
    const std::uint64_t keep = sp != sprites.end() && sp->second.overlay ? kSpriteFrames : 2;
    // With keep at 2, a layer last used in frame 10 is still there in frame 12 and goes in frame
    // 13. GL names are deleted first, since erasing the entry would lose them.
    if (frame - it->second.frame > keep) {
      drop(gl, it->second);
      if (sp != sprites.end()) {
        drop_image(gl, sp->second.image);
        sprites.erase(sp);
      }
      it = layers.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace scratch
