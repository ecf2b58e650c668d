#include "scratch/scratch_canvas_view.hpp"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QImage>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QPainter>
#include <QToolTip>
#include <QWheelEvent>

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>

#include "orv_common/i18n.hpp"
#include "theme/theme.hpp"
#include "ui/gpu_probe.hpp"

namespace scratch {

namespace {

using gpu::scene::FrameScene;
using gpu::scene::Prim;
using gpu::scene::SceneOp;
using gpu::scene::Style;
using gpu::scene::TextSpec;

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

constexpr int kAtlasSize = 2048;
constexpr float kEdge = 2.0f;  // as in the shape shader

/// An instance kind of the shape shader.
enum : int { kFill = 0, kStroke = 1, kGridRows = 2, kFillStroked = 3 };

/// Target pixels (rows top-down), half open; empty when it has no width or height.
struct Area {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  bool operator==(const Area&) const = default;
  long long pixels() const { return empty() ? 0 : static_cast<long long>(x1 - x0) * (y1 - y0); }
  Area operator&(const Area& o) const {
    return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  }
  Area operator|(const Area& o) const {
    if (empty()) return o;
    if (o.empty()) return *this;
    return {std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
  }
  static Area of(const gpu::scene::PixelRect& r) {
    return {static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.x + r.w), static_cast<int>(r.y + r.h)};
  }
  /// The pixels a shape of these float edges may touch, with a margin for rounding.
  static Area around(float x0, float y0, float x1, float y1) {
    const auto lo = [](float v) { return static_cast<int>(std::clamp(std::floor(v) - 2.0f, -1e8f, 1e8f)); };
    const auto hi = [](float v) { return static_cast<int>(std::clamp(std::ceil(v) + 2.0f, -1e8f, 1e8f)); };
    return {lo(x0), lo(y0), hi(x1), hi(y1)};
  }
};

struct Instance {
  float box[4];
  float color[4];
  float style[4];
  float offset[2];
  float stroke[4];
};

/// Whether entry `m` draws only where the stroke `s` of a shape leaves no trace, so that the
/// stroke may be drawn before it (merged into its shape's fill) without changing a pixel. Quads
/// reach kEdge beyond a shape, and so does any edge's fringe at the zooms the canvas allows.
bool clear_of_stroke(const gpu::scene::ShapeEntry& s, const gpu::scene::ShapeEntry& m) {
  const auto& sp = s.shape->prims;
  if (sp.empty() || sp[0].kind != Prim::Kind::Box || sp[0].subtract) return false;
  layout::Rect mb = m.shape->bounds();
  const float mg = kEdge + (m.style.kind == Style::Kind::Stroke ? m.style.width / 2 : 0);
  mb = {mb.x + m.offset.x - mg, mb.y + m.offset.y - mg, mb.w + 2 * mg, mb.h + 2 * mg};
  const float in = s.style.width / 2 + kEdge;  // how far the stroke reaches inside
  const auto overlaps = [&mb](float x0, float y0, float x1, float y1) {
    return mb.x < x1 && x0 < mb.x + mb.w && mb.y < y1 && y0 < mb.y + mb.h;
  };
  const Prim& b = sp[0];
  const float x0 = b.x + s.offset.x, y0 = b.y + s.offset.y, x1 = x0 + b.w, y1 = y0 + b.h;
  if (mb.x < x0 + in || mb.y < y0 + in || mb.x + mb.w > x1 - in || mb.y + mb.h > y1 - in) return false;
  // radii: top-left, top-right, bottom-right, bottom-left
  const float c[4] = {b.radii[0] + in, b.radii[1] + in, b.radii[2] + in, b.radii[3] + in};
  if ((b.radii[0] > 0 && overlaps(x0, y0, x0 + c[0], y0 + c[0])) ||
      (b.radii[1] > 0 && overlaps(x1 - c[1], y0, x1, y0 + c[1])) ||
      (b.radii[2] > 0 && overlaps(x1 - c[2], y1 - c[2], x1, y1)) ||
      (b.radii[3] > 0 && overlaps(x0, y1 - c[3], x0 + c[3], y1)))
    return false;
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
  static const QString family = [] {
    const auto families = QFontDatabase::families();
    for (const char* f : {"Noto Sans CJK SC", "WenQuanYi Micro Hei", "WenQuanYi Zen Hei", "Noto Sans SC"})
      if (families.contains(QString::fromLatin1(f))) return QString::fromLatin1(f);
    return QString();
  }();
  return family;
}

bool same_spec(const TextSpec& a, const TextSpec& b) {
  const bool content = a.content == b.content || (a.content && b.content && *a.content == *b.content);
  return content && a.font == b.font && a.size == b.size && a.line_height == b.line_height && a.align_x == b.align_x &&
         a.anchor == b.anchor && a.zoom == b.zoom && a.color == b.color && a.clip == b.clip;
}

/// Folds values into a hash that equal ops share (and different ones rarely do).
struct Hash {
  std::uint64_t h = 0xcbf29ce484222325ull;
  Hash& add(std::uint64_t v) {
    h = (h ^ v) * 0x100000001b3ull;
    h ^= h >> 29;
    return *this;
  }
  Hash& add(float v) { return add(static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(v == 0 ? 0.0f : v))); }
  Hash& add(const gpu::scene::Rgba& c) { return add(c.r).add(c.g).add(c.b).add(c.a); }
  Hash& add(const layout::Rect& r) { return add(r.x).add(r.y).add(r.w).add(r.h); }
};

std::uint64_t entries_hash(std::span<const gpu::scene::ShapeEntry> es) {
  Hash h;
  for (const auto& e : es) {
    h.add(static_cast<std::uint64_t>(e.style.kind)).add(e.style.color).add(e.style.width).add(e.offset.x).add(e.offset.y);
    for (const auto& p : e.shape->prims) {
      h.add(static_cast<std::uint64_t>(p.kind) << 1 | static_cast<std::uint64_t>(p.subtract));
      h.add(layout::Rect{p.x, p.y, p.w, p.h}).add(p.radii[0]).add(p.radii[1]).add(p.radii[2]).add(p.radii[3]);
      h.add(p.cell).add(p.thickness);
    }
  }
  return h.h;
}

std::uint64_t specs_hash(std::span<const TextSpec> specs) {
  Hash h;
  for (const auto& t : specs) {
    h.add(t.content ? std::hash<std::string>{}(*t.content) : 0).add(std::hash<std::string_view>{}(t.font));
    h.add(t.size).add(t.line_height).add(static_cast<std::uint64_t>(t.align_x)).add(t.anchor.x).add(t.anchor.y);
    h.add(t.zoom).add(t.color).add(t.clip);
  }
  return h.h;
}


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
  const GLuint v = shader(GL_VERTEX_SHADER, vs), f = shader(GL_FRAGMENT_SHADER, fs);
  if (!v || !f) return 0;
  const GLuint p = gl.glCreateProgram();
  gl.glAttachShader(p, v);
  gl.glAttachShader(p, f);
  gl.glLinkProgram(p);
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

// ---- pipeline --------------------------------------------------------------------------------

struct ScratchPipeline {
  /// GPU copy of one shape layer.
  struct LayerBuffers {
    GLuint vao = 0, instances = 0, prims = 0, prims_tex = 0;
    std::uint64_t version = ~0ull;
    GLsizei count = 0;
    std::uint64_t frame = 0;  ///< last frame that used it
    /// The backmost instances that are opaque square-cornered boxes (world rects, colours): on a
    /// pixel-aligned camera they are drawn as scissored clears instead of shaded quads.
    std::vector<std::pair<layout::Rect, gpu::scene::Rgba>> clears;
    GLsizei attrib_from = 0;  ///< the first instance the attribute pointers start at
    std::vector<gpu::scene::ShapeEntry> entries;  ///< what was uploaded, to compare frames by
    layout::Rect world;  ///< the union of the instances' quads, world units
    std::uint64_t hash = 0;  ///< of the entries
  };
  /// The image of the program's ops (those before the overlay), kept up to date where they
  /// change, so that a drag over a still program draws only the overlay and what follows it.
  struct Snapshot {
    GLuint fbo = 0, tex = 0;
    GLsizei w = 0, h = 0;
  };
  /// What the pixels of an op depend on besides the op.
  struct FrameKey {
    GLsizei w = 0, h = 0;
    float scale = 0;
    std::optional<gpu::scene::PixelRect> full;
    bool operator==(const FrameKey&) const = default;
  };
  /// The ops an image holds, with what they were drawn from and where they could draw.
  struct Record {
    bool valid = false;
    FrameKey key;
    std::vector<SceneOp> ops;
    std::vector<std::uint64_t> versions;  ///< per op: its layer's uploaded version
    std::vector<Area> areas;              ///< per op: the pixels it could touch (empty: none)
    std::vector<std::uint64_t> hashes;    ///< per op: equal for ops that draw the same
    std::vector<std::vector<Area>> spec_areas;  ///< per text op: what each spec's quad covers
  };
  /// One atlas entry: a text rasterised at one pixel size.
  struct AtlasEntry {
    int x = 0, y = 0, w = 0, h = 0;
    float bw = 0, bh = 0;  ///< logical size at zoom 1
    std::uint64_t frame = 0;
  };
  /// The quads of one Text op.
  struct TextRun {
    GLuint vao = 0, vbo = 0;
    GLsizei vertices = 0;
    Area area;  ///< what its quads cover
    std::vector<Area> spec_areas;  ///< per spec: what its quad covers
    std::optional<std::uint64_t> inputs;  ///< the hash of what its quads were made from
  };

  GLuint shape_program = 0, text_program = 0;
  GLint u_camera = -1, u_canvas = -1, u_prims = -1, u_dpr = -1, u_target = -1, u_atlas = -1;
  std::unordered_map<std::uint64_t, LayerBuffers> layers;
  GLuint atlas = 0;
  int shelf_x = 0, shelf_y = 0, shelf_h = 0;
  std::uint64_t atlas_generation = 0;  ///< grows each time the atlas starts over
  std::unordered_map<std::string, AtlasEntry> entries;
  std::vector<TextRun> text_runs;
  Snapshot snapshot;
  Record program;  ///< what the snapshot holds
  /// The last frame, while the target still holds its image (only its ops drew into it since):
  /// a frame may then redraw only where its ops differ from the last frame's.
  Record shown;
  GLint shown_target = -1;
  std::size_t reused = 0;  ///< ops of the last frame not drawn but taken from an earlier image
  std::uint64_t frame = 0;
  // Statistics of the frame for the [sdfstats] line.
  std::uint64_t stat_entries = 0, stat_tiles = 0, stat_segs = 0, stat_shapes = 0, stat_rebuilds = 0,
                stat_overflow = 0;

  void release(QOpenGLFunctions_3_3_Core& gl) {
    for (auto& [id, l] : layers) drop(gl, l);
    layers.clear();
    for (auto& r : text_runs) {
      gl.glDeleteVertexArrays(1, &r.vao);
      gl.glDeleteBuffers(1, &r.vbo);
    }
    text_runs.clear();
    if (atlas) gl.glDeleteTextures(1, &atlas);
    atlas = 0;
    drop_snapshot(gl, snapshot);
    program = {};
    shown = {};
    if (shape_program) gl.glDeleteProgram(shape_program);
    if (text_program) gl.glDeleteProgram(text_program);
    shape_program = text_program = 0;
  }
  static void drop_snapshot(QOpenGLFunctions_3_3_Core& gl, Snapshot& snapshot) {
    if (snapshot.fbo) gl.glDeleteFramebuffers(1, &snapshot.fbo);
    if (snapshot.tex) gl.glDeleteTextures(1, &snapshot.tex);
    snapshot = {};
  }
  /// Makes the snapshot's framebuffer at the target's size; false when it cannot be made.
  static bool make_snapshot(QOpenGLFunctions_3_3_Core& gl, Snapshot& snapshot, GLuint target, GLsizei w, GLsizei h) {
    if (snapshot.w != w || snapshot.h != h) drop_snapshot(gl, snapshot);
    if (!snapshot.fbo) {
      gl.glGenTextures(1, &snapshot.tex);
      gl.glBindTexture(GL_TEXTURE_2D, snapshot.tex);
      gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
      gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      gl.glGenFramebuffers(1, &snapshot.fbo);
      gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, snapshot.fbo);
      gl.glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, snapshot.tex, 0);
      const bool ok = gl.glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
      gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target);
      snapshot.w = w;
      snapshot.h = h;
      if (!ok) {
        drop_snapshot(gl, snapshot);
        return false;
      }
    }
    return true;
  }
  /// Copies the pixels from (x0, y0) to (x1, y1), in GL's bottom-up pixels.
  static void copy(QOpenGLFunctions_3_3_Core& gl, GLuint from, GLuint to, GLint x0, GLint y0, GLint x1, GLint y1) {
    gl.glDisable(GL_SCISSOR_TEST);  // the blit honours it
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, from);
    gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, to);
    gl.glBlitFramebuffer(x0, y0, x1, y1, x0, y0, x1, y1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  }
  /// Whether an op draws the same pixels as an op recorded with its layer at `b_version` (given
  /// the same FrameKey).
  bool same_op(const SceneOp& a, const SceneOp& b, std::uint64_t b_version) const {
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
    if (ib->second.version != b_version) return false;
    return ia == ib || std::ranges::equal(ia->second.entries, ib->second.entries);
  }
  /// Where ops `now` (placed at `areas`, hashed as `hashes`) may draw other pixels than the ops
  /// of `was`: none when nothing changed. The shared prefix and suffix and, between them, ops
  /// paired in order where they draw the same, are left out: a pixel that no other op touches
  /// sees the same ops in the same order in both.
  Area changed(const Record& was, std::span<const SceneOp> now, std::span<const Area> areas,
               std::span<const std::uint64_t> hashes, std::span<const std::vector<Area>* const> spec_areas) const {
    const std::size_t n = now.size(), m = was.ops.size();
    const auto pair = [&](std::size_t i, std::size_t j) {
      return hashes[i] == was.hashes[j] && areas[i] == was.areas[j] && same_op(now[i], was.ops[j], was.versions[j]);
    };
    std::size_t head = 0, tail = 0;
    while (head < n && head < m && pair(head, head)) ++head;
    while (tail < n - head && tail < m - head && pair(n - 1 - tail, m - 1 - tail)) ++tail;
    std::unordered_map<std::uint64_t, std::size_t> old_at;
    for (std::size_t j = head; j < m - tail; ++j)
      if (!was.areas[j].empty()) old_at.emplace(was.hashes[j], j);
    constexpr std::size_t kNone = SIZE_MAX;
    std::vector<std::size_t> partner(n, kNone);
    std::vector<bool> paired(m, false);
    for (std::size_t i = head, next = head; i < n - tail; ++i) {
      if (areas[i].empty()) continue;
      const auto it = old_at.find(hashes[i]);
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
    for (std::size_t a = head, pa = head;;) {
      std::size_t b = a;
      while (b < n - tail && partner[b] == kNone) ++b;
      const std::size_t pb = b < n - tail ? partner[b] : m - tail;
      std::size_t ti = kNone, tj = kNone, texts_new = 0, texts_old = 0;
      for (std::size_t i = a; i < b; ++i)
        if (now[i].text() && !areas[i].empty()) ti = i, ++texts_new;
      for (std::size_t j = pa; j < pb; ++j)
        if (was.ops[j].text() && !was.areas[j].empty()) tj = j, ++texts_old;
      if (texts_new == 1 && texts_old == 1 && spec_areas[ti] && was.spec_areas[tj].size() == was.ops[tj].text()->specs.size()) {
        const auto& sa = now[ti].text()->specs;
        const auto& sb = was.ops[tj].text()->specs;
        const auto& aa = *spec_areas[ti];
        const auto& ab = was.spec_areas[tj];
        const auto same = [&](std::size_t x, std::size_t y) { return aa[x] == ab[y] && same_spec(sa[x], sb[y]); };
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
      if (b >= n - tail) break;
      a = b + 1;
      pa = pb + 1;
    }
    return d;
  }
  void record(Record& r, const FrameKey& key, std::span<const SceneOp> ops, std::span<const Area> areas,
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
      r.versions.push_back(it == layers.end() ? 0 : it->second.version);
    }
  }

  static void drop(QOpenGLFunctions_3_3_Core& gl, LayerBuffers& l) {
    gl.glDeleteVertexArrays(1, &l.vao);
    gl.glDeleteBuffers(1, &l.instances);
    gl.glDeleteBuffers(1, &l.prims);
    gl.glDeleteTextures(1, &l.prims_tex);
  }

  bool init(QOpenGLFunctions_3_3_Core& gl) {
    shape_program = compile(gl, kShapeVs, kShapeFs);
    text_program = compile(gl, kTextVs, kTextFs);
    if (!shape_program || !text_program) return false;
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

  /// Uploads a layer when it changed since its last upload.
  LayerBuffers& upload(QOpenGLFunctions_3_3_Core& gl, gpu::scene::SharedLayer& shared) {
    auto& l = layers[shared.id];
    l.frame = frame;
    const auto& layer = shared.layer;
    if (l.version == layer.version) return l;
    if (!l.vao) {
      gl.glGenVertexArrays(1, &l.vao);
      gl.glGenBuffers(1, &l.instances);
      gl.glGenBuffers(1, &l.prims);
      gl.glGenTextures(1, &l.prims_tex);
      gl.glBindVertexArray(l.vao);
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
    bool clearable = true;
    // A stroke whose shape's fill follows it (with only entries in between that it does not
    // touch) is drawn with that fill in one pass: merged[fill] = the stroke's index.
    const auto& es = layer.shapes;
    std::vector<std::size_t> merged(es.size(), SIZE_MAX);
    std::vector<bool> absorbed(es.size(), false);
    for (std::size_t i = 0; i < es.size(); ++i) {
      const auto& st = es[i];
      if (st.style.kind != Style::Kind::Stroke) continue;
      for (std::size_t j = i + 1; j < es.size() && j <= i + 8; ++j) {
        const auto& f = es[j];
        if (f.style.kind == Style::Kind::Fill && f.offset == st.offset &&
            (f.shape == st.shape || *f.shape == *st.shape) && merged[j] == SIZE_MAX) {
          merged[j] = i;
          absorbed[i] = true;
          break;
        }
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
      in.style[2] = static_cast<float>(prims.size() / 12);
      in.style[3] = static_cast<float>(e.shape->prims.size());
      in.offset[0] = e.offset.x;
      in.offset[1] = e.offset.y;
      const auto& sp = e.shape->prims;
      clearable = clearable && !st && e.style.kind == Style::Kind::Fill && e.style.color.a >= 1.0f && sp.size() == 1 &&
                  sp[0].kind == Prim::Kind::Box && !sp[0].subtract &&
                  sp[0].radii == std::array<float, 4>{0, 0, 0, 0};
      if (clearable) l.clears.push_back({{b.x + e.offset.x, b.y + e.offset.y, b.w, b.h}, e.style.color});
      for (const auto& p : sp) {
        const float t[12] = {p.kind == Prim::Kind::Grid ? 1.0f : 0.0f, p.subtract ? 1.0f : 0.0f, p.cell, p.thickness,
                             p.x, p.y, p.w, p.h, p.radii[0], p.radii[1], p.radii[2], p.radii[3]};
        prims.insert(prims.end(), t, t + 12);
      }
      stat_segs += sp.size();
      if (sp.size() == 1 && sp[0].kind == Prim::Kind::Grid && !sp[0].subtract && sp[0].cell > 0 &&
          e.style.kind == Style::Kind::Fill) {
        push_grid_lines(inst, in, sp[0], e.offset);
        continue;
      }
      inst.push_back(in);
    }
    if (prims.empty()) prims.assign(12, 0.0f);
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
    l.attrib_from = -1;
    l.entries = layer.shapes;
    l.hash = entries_hash(l.entries);
    l.version = layer.version;
    ++stat_rebuilds;
    return l;
  }

  /// A grid as quads along its lines instead of one quad over its whole area: one per column,
  /// reaching across the area, and one per row that leaves the columns' bands to them.
  static void push_grid_lines(std::vector<Instance>& out, const Instance& whole, const Prim& g, layout::Point offset) {
    const float x0 = g.x + offset.x, y0 = g.y + offset.y, x1 = x0 + g.w, y1 = y0 + g.h;
    const float band = g.thickness / 2 + kEdge;
    const auto column = [&](float c) {
      Instance in = whole;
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
    for (double k = std::ceil((g.y - band) / g.cell); k * g.cell - band <= g.y + g.h; k += 1)
      row(static_cast<float>(k * g.cell) + offset.y);
  }

  /// The atlas entry of a text at a pixel size; rasterised on first use.
  const AtlasEntry* text_entry(QOpenGLFunctions_3_3_Core& gl, const TextSpec& spec, float scale) {
    const float px = spec.size * spec.zoom * scale;
    if (!(px > 0.5f) || px > 400) return nullptr;
    std::string key = *spec.content;
    key += '\x1f';
    key += std::to_string(static_cast<int>(std::lround(px * 4)));
    if (auto it = entries.find(key); it != entries.end()) {
      it->second.frame = frame;
      return &it->second;
    }
    QFont font(canvas_family());
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(px))));
    const QString text = QString::fromStdString(*spec.content);
    const QFontMetricsF m(font);
    const int w = std::max(1, static_cast<int>(std::ceil(m.horizontalAdvance(text))) + 2);
    const int h = std::max(1, static_cast<int>(std::ceil(spec.line_height * spec.zoom * scale)));
    if (w > kAtlasSize || h > kAtlasSize) return nullptr;
    if (shelf_x + w > kAtlasSize) {
      shelf_x = 0;
      shelf_y += shelf_h;
      shelf_h = 0;
    }
    if (shelf_y + h > kAtlasSize) {  // full: start over; the frame re-rasterises what it needs
      entries.clear();
      shelf_x = shelf_y = shelf_h = 0;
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
    gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(img.bytesPerLine()));
    gl.glTexSubImage2D(GL_TEXTURE_2D, 0, shelf_x, shelf_y, w, h, GL_RED, GL_UNSIGNED_BYTE, img.constBits());
    gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    const float unit = spec.zoom * scale;
    AtlasEntry e{shelf_x, shelf_y, w, h, static_cast<float>(w) / unit, static_cast<float>(h) / unit, frame};
    shelf_x += w;
    shelf_h = std::max(shelf_h, h);
    return &entries.emplace(std::move(key), e).first->second;
  }

  void trim(QOpenGLFunctions_3_3_Core& gl) {
    for (auto it = layers.begin(); it != layers.end();) {
      if (frame - it->second.frame > 2) {
        drop(gl, it->second);
        it = layers.erase(it);
      } else {
        ++it;
      }
    }
  }
};

// ---- primitive -------------------------------------------------------------------------------

void ScratchPrimitive::prepare(QOpenGLFunctions_3_3_Core& gl, ScratchPipeline& p, layout::Rect bounds, float s,
                               std::uint32_t tw, std::uint32_t th, bool untiled) {
  bounds_ = bounds;
  {
    std::lock_guard g(scene_.scissor_base->mutex);
    auto& base = scene_.scissor_base->base;
    if (untiled) base.full = gpu::scissor_full(bounds, s, tw, th);
    base.origin = {bounds.x, bounds.y};
    base.scale = s;
  }
  // Stable layers first, then the others.
  for (const bool stable : {true, false})
    for (const auto& op : scene_.ops)
      if (const auto* l = op.shapes(); l && l->stable == stable) {
        std::lock_guard g(l->shapes->mutex);
        if (l->shapes->layer.shapes.empty()) continue;
        p.upload(gl, *l->shapes);
      }
  // Texts: one run of quads per Text op.
  std::size_t text_ops = 0;
  for (const auto& op : scene_.ops) text_ops += op.text() != nullptr;
  if (text_ops == 0) return;
  while (p.text_runs.size() < text_ops) {
    ScratchPipeline::TextRun r;
    gl.glGenVertexArrays(1, &r.vao);
    gl.glGenBuffers(1, &r.vbo);
    gl.glBindVertexArray(r.vao);
    gl.glBindBuffer(GL_ARRAY_BUFFER, r.vbo);
    constexpr GLsizei stride = 12 * sizeof(float);
    const auto attr = [&gl](GLuint loc, GLint n, std::size_t off) {
      gl.glEnableVertexAttribArray(loc);
      gl.glVertexAttribPointer(loc, n, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(off * sizeof(float)));
    };
    attr(0, 2, 0);
    attr(1, 2, 2);
    attr(2, 4, 4);
    attr(3, 4, 8);
    gl.glBindVertexArray(0);
    p.text_runs.push_back(r);
  }
  std::size_t i = 0;
  for (const auto& op : scene_.ops) {
    const auto* t = op.text();
    if (!t) continue;
    // Unchanged texts at the same scale and atlas places keep their quads.
    const std::uint64_t generation = p.atlas_generation;
    const std::uint64_t inputs = Hash{}.add(specs_hash(t->specs)).add(s).add(bounds.w).add(bounds.h).add(generation).h;
    if (p.text_runs[i].inputs == inputs) {
      ++i;
      continue;
    }
    std::vector<float> v;
    v.reserve(t->specs.size() * 72);
    Area covered;
    std::vector<Area> spec_areas(t->specs.size());
    for (std::size_t k = 0; k < t->specs.size(); ++k) {
      const auto& spec = t->specs[k];
      if (!spec.content || spec.content->empty()) continue;
      const auto* e = p.text_entry(gl, spec, s);
      if (!e) continue;
      const auto area = gpu::primitive::text_area(spec, e->bw, e->bh, s, bounds.w, bounds.h);
      if (!area) continue;
      const float x0 = area->left, y0 = area->top;
      const float x1 = x0 + static_cast<float>(e->w), y1 = y0 + static_cast<float>(e->h);
      spec_areas[k] = Area::around(x0, y0, x1, y1) &
                      Area{area->clip_left, area->clip_top, area->clip_right + 1, area->clip_bottom + 1};
      covered = covered | spec_areas[k];
      const float u0 = static_cast<float>(e->x) / kAtlasSize, v0 = static_cast<float>(e->y) / kAtlasSize;
      const float u1 = static_cast<float>(e->x + e->w) / kAtlasSize, v1 = static_cast<float>(e->y + e->h) / kAtlasSize;
      const float c[8] = {area->r / 255.0f, area->g / 255.0f, area->b / 255.0f, area->a / 255.0f,
                          static_cast<float>(area->clip_left), static_cast<float>(area->clip_top),
                          static_cast<float>(area->clip_right), static_cast<float>(area->clip_bottom)};
      const auto vert = [&](float x, float y, float u, float w) {
        v.insert(v.end(), {x, y, u, w});
        v.insert(v.end(), c, c + 8);
      };
      vert(x0, y0, u0, v0);
      vert(x1, y0, u1, v0);
      vert(x0, y1, u0, v1);
      vert(x1, y0, u1, v0);
      vert(x1, y1, u1, v1);
      vert(x0, y1, u0, v1);
    }
    auto& run = p.text_runs[i++];
    gl.glBindBuffer(GL_ARRAY_BUFFER, run.vbo);
    gl.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(v.size() * sizeof(float)), v.data(), GL_STREAM_DRAW);
    run.vertices = static_cast<GLsizei>(v.size() / 12);
    run.area = covered;
    run.spec_areas = std::move(spec_areas);
    // Made while the atlas started over: its first quads may point at replaced texts.
    run.inputs = p.atlas_generation == generation ? std::optional(inputs) : std::nullopt;
  }
  gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
}

bool ScratchPrimitive::draw(QOpenGLFunctions_3_3_Core& gl, ScratchPipeline& p) {
  gpu::scene::ScissorBase base;
  {
    std::lock_guard g(scene_.scissor_base->mutex);
    base = scene_.scissor_base->base;
  }
  const float s = base.scale;
  const auto target_w = static_cast<std::uint32_t>(std::lround(bounds_.w * s));
  const auto target_h = static_cast<std::uint32_t>(std::lround(bounds_.h * s));
  const Area whole{0, 0, static_cast<int>(target_w), static_cast<int>(target_h)};
  const auto& ops = scene_.ops;

  // Where each op draws: its scissor (none: unscissored) and the pixels it may touch (none: it
  // draws nothing), and a hash that ops drawing the same share.
  std::vector<std::optional<Area>> scissors(ops.size());
  std::vector<Area> areas(ops.size());
  std::vector<std::uint64_t> hashes(ops.size());
  std::vector<std::size_t> run_of(ops.size());
  std::vector<const std::vector<Area>*> spec_areas(ops.size(), nullptr);
  for (std::size_t i = 0, t = 0; i < ops.size(); ++i) {
    if (ops[i].text()) {
      const auto& run = p.text_runs.at(run_of[i] = t++);
      if (run.vertices == 0) continue;
      spec_areas[i] = &run.spec_areas;
      if (base.full) scissors[i] = Area::of(*base.full);
      areas[i] = run.area & scissors[i].value_or(whole);
      hashes[i] = specs_hash(ops[i].text()->specs);
      continue;
    }
    const auto* l = ops[i].shapes();
    std::lock_guard g(l->shapes->mutex);
    if (l->shapes->layer.shapes.empty()) continue;
    const auto it = p.layers.find(l->shapes->id);
    if (it == p.layers.end() || it->second.count == 0) continue;
    if (base.full) {
      scissors[i] = Area::of(l->clip ? gpu::clip_scissor(*l->clip, {0, 0}, s, *base.full) : *base.full);
    } else if (l->clip) {
      // Tiled: the drawing area runs from the canvas origin to the clip's far edges.
      const float right = std::min(l->clip->x + l->clip->w, bounds_.w), bottom = std::min(l->clip->y + l->clip->h, bounds_.h);
      if (right <= 0 || bottom <= 0) continue;
      scissors[i] = Area::of(gpu::scissor_full({0, 0, right, bottom}, s, target_w, target_h));
    }
    const auto& w = it->second.world;
    const float z = l->camera.zoom * s;
    areas[i] = Area::around((w.x + l->camera.x) * z, (w.y + l->camera.y) * z, (w.x + w.w + l->camera.x) * z,
                            (w.y + w.h + l->camera.y) * z) &
               scissors[i].value_or(whole);
    Hash h;
    h.add(it->second.hash).add(l->camera.x).add(l->camera.y).add(l->camera.zoom).add(std::uint64_t{l->clip.has_value()});
    hashes[i] = h.add(l->clip.value_or(layout::Rect{})).h;
  }

  GLint target = 0, samples = 0;
  gl.glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target);
  gl.glGetIntegerv(GL_SAMPLES, &samples);
  const ScratchPipeline::FrameKey key{static_cast<GLsizei>(target_w), static_cast<GLsizei>(target_h), s, base.full};
  // A multisampled target would lose its samples through a copy: no images kept.
  const bool cache = samples <= 1 && key.w > 0 && key.h > 0;
  const std::size_t split = std::min(scene_.program, ops.size());

  std::optional<Area> limit;                    // where this pass draws; none: everywhere
  std::optional<std::array<GLint, 4>> current;  // the scissor in force (GL's bottom-up pixels)
  const auto scissor = [&](Area a) {
    if (limit) a = a & *limit;
    // GL's scissor counts rows from the bottom.
    gl.glEnable(GL_SCISSOR_TEST);
    current = {a.x0, static_cast<GLint>(target_h) - a.y1, std::max(a.x1 - a.x0, 0), std::max(a.y1 - a.y0, 0)};
    gl.glScissor((*current)[0], (*current)[1], (*current)[2], (*current)[3]);
  };
  const auto no_scissor = [&] {
    if (limit) return scissor(whole);
    gl.glDisable(GL_SCISSOR_TEST);
    current.reset();
  };
  const auto restore = [&] {
    if (current) gl.glScissor((*current)[0], (*current)[1], (*current)[2], (*current)[3]);
    else gl.glDisable(GL_SCISSOR_TEST);
  };
  const auto clear = [&] {
    no_scissor();
    gl.glClearColor(0, 0, 0, 1);
    gl.glClear(GL_COLOR_BUFFER_BIT);
  };
  std::size_t skipped = 0;  // ops left out for drawing outside the limit
  const auto render = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const auto& op = ops[i];
      if (areas[i].empty()) continue;
      if (limit && (areas[i] & *limit).empty()) {
        ++skipped;
        continue;
      }
      if (scissors[i]) scissor(*scissors[i]);
      else no_scissor();
      if (op.text()) {
        const auto& run = p.text_runs.at(run_of[i]);
        gl.glUseProgram(p.text_program);
        gl.glUniform2f(p.u_target, bounds_.w * s, bounds_.h * s);
        gl.glActiveTexture(GL_TEXTURE0);
        gl.glBindTexture(GL_TEXTURE_2D, p.atlas);
        gl.glUniform1i(p.u_atlas, 0);
        gl.glBindVertexArray(run.vao);
        gl.glDrawArrays(GL_TRIANGLES, 0, run.vertices);
        continue;
      }
      const auto* l = op.shapes();
      std::lock_guard g(l->shapes->mutex);
      auto& lb = p.layers.find(l->shapes->id)->second;
      // Opaque boxes at the back that fall on whole pixels: clears, cheaper than shading them.
      GLsizei from_instance = 0;
      for (const auto& [r, c] : lb.clears) {
        const float z = l->camera.zoom * s;
        const float fx0 = (r.x + l->camera.x) * z, fy0 = (r.y + l->camera.y) * z;
        const float fx1 = (r.x + r.w + l->camera.x) * z, fy1 = (r.y + r.h + l->camera.y) * z;
        const auto on_pixels = [](float v) { return std::abs(v - std::round(v)) < 1e-3f && std::abs(v) < 1e7f; };
        if (!on_pixels(fx0) || !on_pixels(fy0) || !on_pixels(fx1) || !on_pixels(fy1)) break;
        // In GL's bottom-up pixels, within the scissor in force.
        GLint x0 = static_cast<GLint>(std::lround(fx0)), x1 = static_cast<GLint>(std::lround(fx1));
        GLint y0 = static_cast<GLint>(target_h) - static_cast<GLint>(std::lround(fy1));
        GLint y1 = static_cast<GLint>(target_h) - static_cast<GLint>(std::lround(fy0));
        if (current) {
          x0 = std::max(x0, (*current)[0]);
          y0 = std::max(y0, (*current)[1]);
          x1 = std::min(x1, (*current)[0] + (*current)[2]);
          y1 = std::min(y1, (*current)[1] + (*current)[3]);
        }
        ++from_instance;
        if (x1 <= x0 || y1 <= y0) continue;
        gl.glEnable(GL_SCISSOR_TEST);
        gl.glScissor(x0, y0, x1 - x0, y1 - y0);
        gl.glClearColor(c.r, c.g, c.b, c.a);
        gl.glClear(GL_COLOR_BUFFER_BIT);
        restore();
      }
      p.stat_entries += static_cast<std::uint64_t>(lb.count);
      ++p.stat_shapes;
      if (from_instance >= lb.count) continue;
      gl.glUseProgram(p.shape_program);
      gl.glUniform3f(p.u_camera, l->camera.x, l->camera.y, l->camera.zoom);
      gl.glUniform2f(p.u_canvas, bounds_.w, bounds_.h);
      gl.glUniform1f(p.u_dpr, s);
      gl.glActiveTexture(GL_TEXTURE0);
      gl.glBindTexture(GL_TEXTURE_BUFFER, lb.prims_tex);
      gl.glUniform1i(p.u_prims, 0);
      gl.glBindVertexArray(lb.vao);
      if (lb.attrib_from != from_instance) {
        // GL 3.3 has no base instance: start the attributes at the first instance drawn.
        gl.glBindBuffer(GL_ARRAY_BUFFER, lb.instances);
        const auto attr = [&gl, from_instance](GLuint loc, GLint n, std::size_t off) {
          gl.glVertexAttribPointer(loc, n, GL_FLOAT, GL_FALSE, sizeof(Instance),
                                   reinterpret_cast<void*>(static_cast<std::size_t>(from_instance) * sizeof(Instance) + off));
        };
        attr(0, 4, offsetof(Instance, box));
        attr(1, 4, offsetof(Instance, color));
        attr(2, 4, offsetof(Instance, style));
        attr(3, 2, offsetof(Instance, offset));
        attr(4, 4, offsetof(Instance, stroke));
        lb.attrib_from = from_instance;
      }
      gl.glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, lb.count - from_instance);
    }
  };

  const std::span<const SceneOp> all(ops);
  const bool snapshot = cache && ScratchPipeline::make_snapshot(gl, p.snapshot, static_cast<GLuint>(target), key.w, key.h);
  if (snapshot) {
    // The program's image, redrawn where its ops changed since the snapshot was drawn.
    Area dirty = whole;
    if (p.program.valid && p.program.key == key)
      dirty = p.changed(p.program, all.first(split), std::span(areas).first(split), std::span(hashes).first(split),
                        std::span(spec_areas).first(split)) &
              whole;
    if (!dirty.empty()) {
      gl.glBindFramebuffer(GL_FRAMEBUFFER, p.snapshot.fbo);
      limit = dirty;
      clear();
      render(0, split);
      gl.glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(target));
    }
    p.record(p.program, key, all.first(split), std::span(areas).first(split), std::span(hashes).first(split),
             std::span(spec_areas).first(split));
  } else {
    p.program = {};
  }
  // The target, where this frame differs from the last one it holds.
  Area dirty = whole;
  if (cache && p.shown.valid && p.shown.key == key && p.shown_target == target)
    dirty = p.changed(p.shown, all, areas, hashes, spec_areas) & whole;
  skipped = 0;
  limit = dirty;
  if (dirty.empty()) {
    p.reused = ops.size();
  } else if (snapshot) {
    ScratchPipeline::copy(gl, p.snapshot.fbo, static_cast<GLuint>(target), dirty.x0,
                          static_cast<GLint>(target_h) - dirty.y1, dirty.x1, static_cast<GLint>(target_h) - dirty.y0);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(target));
    current.reset();
    render(split, ops.size());
    p.reused = split + skipped;
  } else {
    clear();
    render(0, ops.size());
    p.reused = skipped;
  }
  gl.glBindVertexArray(0);
  gl.glDisable(GL_SCISSOR_TEST);
  if (cache) {
    p.record(p.shown, key, all, areas, hashes, spec_areas);
    p.shown_target = target;
  } else {
    p.shown = {};
  }
  return true;
}

// ---- widget ----------------------------------------------------------------------------------

ScratchCanvas::ScratchCanvas(ui::Dispatch dispatch, QWidget* parent)
    : QOpenGLWidget(parent), dispatch_(std::move(dispatch)) {
  setObjectName("scratch-canvas");
  QSurfaceFormat f = format();
  f.setRenderableType(QSurfaceFormat::OpenGL);
  f.setVersion(3, 3);
  f.setProfile(QSurfaceFormat::CoreProfile);
  setFormat(f);
  setMouseTracking(true);
  setFocusPolicy(Qt::ClickFocus);
  // The target keeps its image between frames: a frame redraws only what changed.
  setUpdateBehavior(QOpenGLWidget::PartialUpdate);
  untiled_ = gpu::sdf_untiled(&ui::list_gpu_adapters);
}

ScratchCanvas::~ScratchCanvas() {
  // The base class destroys the context after this body, when this is no ScratchCanvas any more.
  disconnect(gl_teardown_);
  release_gl();
}

bool ScratchCanvas::supported() {
  static const bool ok = [] {
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return false;
    QOpenGLContext probe;
    return probe.create();
  }();
  return ok;
}

void ScratchCanvas::release_gl() {
  if (!pipeline_) return;
  if (context() && context()->isValid()) {
    makeCurrent();
    pipeline_->release(*this);
    doneCurrent();
  }
  pipeline_.reset();
}

std::size_t ScratchCanvas::text_renderer_count() const { return pipeline_ ? pipeline_->text_runs.size() : 0; }

std::size_t ScratchCanvas::reused_ops() const { return pipeline_ ? pipeline_->reused : 0; }

void ScratchCanvas::render(const App& app) {
  page_ = &app.scratch;
  probe_ = app.scratch.frame_probe;
  // Repaint only when what the frame is built from changed: every repaint of a window that holds
  // a GL widget is composed through GL, which costs milliseconds on a software renderer.
  const auto& ed = app.scratch.editor;
  Shown now{ed.workspace.revision(), ed.known_nodes_version, ed.selection,    ed.highlights,  ed.pulse,
            ed.text_edit,            ed.popup,               ed.scrollbar_drag, ed.drag,     ed.snap_preview,
            ed.cursor,               ed.pan,                 ed.zoom,          ed.palette_scroll, ed.canvas_height,
            theme::is_dark_theme(),  i18n::locale()};
  if (shown_ != now) {
    shown_ = std::move(now);
    update();
  }
  update_cursor();
}

void ScratchCanvas::initializeGL() {
  if (!context() || !context()->isValid() || context()->format().version() < qMakePair(3, 3) ||
      !initializeOpenGLFunctions()) {
    gl_failed_ = true;
    return;
  }
  auto p = std::make_unique<ScratchPipeline>();
  if (!p->init(*this)) {
    p->release(*this);
    gl_failed_ = true;
    return;
  }
  pipeline_ = std::move(p);
  // The context goes with the widget's window changes: drop our objects with it.
  disconnect(gl_teardown_);
  gl_teardown_ = connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] { release_gl(); });
}

void ScratchCanvas::resizeGL(int, int) {
  // A new target: its image is not the last frame's.
  if (pipeline_) pipeline_->shown = {};
}

void ScratchCanvas::paintGL() {
  if (!pipeline_ || !page_) return;
  auto& p = *pipeline_;
  ++p.frame;
  p.stat_entries = p.stat_tiles = p.stat_segs = p.stat_shapes = p.stat_rebuilds = p.stat_overflow = 0;
  const float s = static_cast<float>(devicePixelRatioF());
  const layout::Rect bounds{0, 0, static_cast<float>(width()), static_cast<float>(height())};
  const auto tw = static_cast<std::uint32_t>(std::lround(bounds.w * s));
  const auto th = static_cast<std::uint32_t>(std::lround(bounds.h * s));

  // QPainter and other users of the context leave state behind: reset what we rely on.
  glViewport(0, 0, static_cast<GLsizei>(tw), static_cast<GLsizei>(th));
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_SCISSOR_TEST);
  glEnable(GL_MULTISAMPLE);
  glEnable(GL_BLEND);
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);

  ScratchPrimitive prim(gpu::scene::build_frame_scene(page_->editor, cache_, bounds, untiled_));
  if (probe_) {
    frame_probe::record_frame(*probe_, FrameProbe::Clock::now());
    probe_->rebuilds.store(cache_.rebuilds);
    probe_->culled.store(cache_.culled);
  }
  prim.prepare(*this, p, bounds, s, tw, th, untiled_);
  prim.draw(*this, p);
  glUseProgram(0);

  // Trim: statistics, then buffers of layers no longer drawn.
  if (gpu::sdf_debug())
    std::fprintf(stderr, "[sdfstats] entries=%llu tiles=%llu segs=%llu shapes=%llu cull_skipped=%s rebuilds=%llu overflow=%llu\n",
                 static_cast<unsigned long long>(p.stat_entries), static_cast<unsigned long long>(p.stat_tiles),
                 static_cast<unsigned long long>(p.stat_segs), static_cast<unsigned long long>(p.stat_shapes),
                 untiled_ ? "true" : "false", static_cast<unsigned long long>(p.stat_rebuilds),
                 static_cast<unsigned long long>(p.stat_overflow));
  p.trim(*this);
}

void ScratchCanvas::send(CanvasInput in) {
  in.width = static_cast<float>(width());
  in.height = static_cast<float>(height());
  if (auto m = canvas_message(in)) dispatch_(Message::Scratch{std::move(*m)});
}

namespace {
editor::MouseButton button_of(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton: return editor::MouseButton::Left;
    case Qt::RightButton: return editor::MouseButton::Right;
    case Qt::MiddleButton: return editor::MouseButton::Middle;
    default: return editor::MouseButton::Other;
  }
}
}  // namespace

void ScratchCanvas::mousePressEvent(QMouseEvent* e) {
  const auto p = e->position();
  send({CanvasInput::Kind::Pressed, button_of(e->button()), static_cast<float>(p.x()), static_cast<float>(p.y())});
  e->accept();
}

void ScratchCanvas::mouseReleaseEvent(QMouseEvent* e) {
  const auto p = e->position();
  send({CanvasInput::Kind::Released, button_of(e->button()), static_cast<float>(p.x()), static_cast<float>(p.y())});
  e->accept();
}

void ScratchCanvas::mouseMoveEvent(QMouseEvent* e) {
  const auto p = e->position();
  cursor_ = layout::Point{static_cast<float>(p.x()), static_cast<float>(p.y())};
  send({CanvasInput::Kind::Moved, editor::MouseButton::Left, cursor_->x, cursor_->y});
  update_cursor();
  e->accept();
}

void ScratchCanvas::wheelEvent(QWheelEvent* e) {
  const auto p = e->position();
  CanvasInput in{CanvasInput::Kind::Wheel, editor::MouseButton::Left, static_cast<float>(p.x()),
                 static_cast<float>(p.y())};
  if (!e->pixelDelta().isNull())
    in.pixel_delta = layout::Point{static_cast<float>(e->pixelDelta().x()), static_cast<float>(e->pixelDelta().y())};
  else
    in.line_delta = {static_cast<float>(e->angleDelta().x()) / 120.0f, static_cast<float>(e->angleDelta().y()) / 120.0f};
  send(in);
  e->accept();
}

void ScratchCanvas::leaveEvent(QEvent* e) {
  cursor_.reset();
  update_cursor();
  QOpenGLWidget::leaveEvent(e);
}

bool ScratchCanvas::event(QEvent* e) {
  if (e->type() != QEvent::ToolTip) return QOpenGLWidget::event(e);
  auto* help = static_cast<QHelpEvent*>(e);
  const layout::Point at{static_cast<float>(help->pos().x()), static_cast<float>(help->pos().y())};
  const auto block = page_ ? canvas_block_at(page_->editor, cache_.flat, at, static_cast<float>(width()),
                                             static_cast<float>(height()))
                           : std::nullopt;
  const auto text = block ? page_->block_problems(*block) : std::nullopt;
  if (text) {
    QToolTip::showText(help->globalPos(), QString::fromStdString(*text), this);
  } else {
    QToolTip::hideText();
    e->ignore();
  }
  return true;
}

void ScratchCanvas::update_cursor() {
  if (!page_) return;
  switch (cursor_shape(page_->editor, cache_.flat, cursor_, static_cast<float>(width()), static_cast<float>(height()))) {
    case CursorShape::None: unsetCursor(); break;
    case CursorShape::Pointer: setCursor(Qt::PointingHandCursor); break;
    case CursorShape::Text: setCursor(Qt::IBeamCursor); break;
    case CursorShape::Grabbing: setCursor(Qt::ClosedHandCursor); break;
    case CursorShape::Grab: setCursor(Qt::OpenHandCursor); break;
  }
}

}  // namespace scratch
