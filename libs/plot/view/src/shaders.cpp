/*
 * Supplies the GLSL 3.30 text of the OpenGL drawing passes, each as a named pair of vertex and
 * fragment shader. Shared pieces are pasted in as text: the camera block, one line_vertex body for
 * both ways of drawing lines, and one marker_vertex head for visible markers and for picking.
 * Vertex stages turn instance or vertex data into clip positions and hand local coordinates on,
 * from which the line, marker and pick fragment stages work out shape and coverage. The line texts
 * are strings joined at start-up, so their pieces must be defined above them and the pairs below.
 */
#include "shaders.hpp"

#include <string>

namespace plot::shaders {

namespace {

// A macro of literals, so that it joins neighbouring literals at compile time and also serves the
// plain const char* shaders. Under std140 the matrix takes bytes 0 to 63 and the two vectors start
// at 64 and 80, 96 bytes in all; the buffer bound here must have that layout. The shaders read
// only x and y of the two vectors.
#define CAMERA_BLOCK                                                          \
  "layout(std140) uniform Camera {\n"                                         \
  "  mat4 view_proj;\n"                                                       \
  "  vec4 pixel_to_clip;\n"                                                   \
  "  vec4 pixel_to_world;\n"                                                  \
  "};\n"

// The segment's quad corner from its record; the record comes from instance attributes or, in one
// non-instanced draw, from a buffer texture (see below).
const std::string kLineVsBody = R"(
out vec4 v_color;
flat out uint v_style;
out float v_distance_start;
out float v_segment_length;
out float v_style_param;
out float v_local_x;
out float v_local_y;
out float v_half_width;
out float v_len_px;
void line_vertex(vec2 segment_start, vec2 segment_end, vec4 color_start, vec4 color_end, uint line_style,
                 float distance_start, float segment_length_world, float style_param, float width,
                 uint width_mode, float along, float side) {
  vec2 ptw = max(pixel_to_world.xy, vec2(1e-12));
  vec2 start_px = segment_start / ptw;
  vec2 end_px = segment_end / ptw;
  vec2 d = end_px - start_px;
  float raw = length(d);
  float len_px = max(raw, 1e-6);
  // A zero-length segment keeps a direction, so that it draws as a round dot.
  vec2 tangent = raw > 1e-6 ? d / raw : vec2(1.0, 0.0);
  vec2 normal = vec2(-tangent.y, tangent.x);
  float half_width;
  if (width_mode == 0u) {
    half_width = max(width, 0.5) * 0.5;
  } else {
    float world_per_px = max(length(normal * ptw), 1e-12);
    half_width = max(width / world_per_px, 0.5) * 0.5;
  }
  float outer = half_width + 1.0;
  // along 0 and 1 are the quad's ends; the buffer draw's covering triangle also reaches along 2 and
  // side 3. Every output is affine in (along, side), so inside the quad both give the same values.
  float local_x = -outer + along * (len_px + 2.0 * outer);
  float local_y = side * outer;
  vec4 start_clip = view_proj * vec4(segment_start, 0.0, 1.0);
  vec2 offset = tangent * local_x + normal * local_y;
  gl_Position = vec4(start_clip.xy + vec2(offset.x * pixel_to_clip.x, offset.y * pixel_to_clip.y) * start_clip.w,
                     start_clip.z, start_clip.w);
  v_color = mix(color_start, color_end, along);
  v_style = line_style;
  v_distance_start = distance_start;
  v_segment_length = segment_length_world;
  v_style_param = style_param;
  v_local_x = local_x;
  v_local_y = local_y;
  v_half_width = half_width;
  v_len_px = len_px;
}
)";

// The instanced form: along and side vary by quad corner, the other inputs by segment. The
// literals join first, then the strings are added. Colours must arrive normalised to 0..1, as
// unorm8 does in the buffer form, while line_style and width_mode need integer attribute pointers.
// A width of 1 pixel gives a half width of 0.5 and an outer margin of 1.5, leaving room for the
// soft edge and the round ends.
const std::string kLineVsText = "#version 330 core\n" CAMERA_BLOCK + kLineVsBody + R"(
layout(location = 0) in vec2 segment_start;
layout(location = 1) in vec2 segment_end;
layout(location = 2) in vec4 color_start;
layout(location = 3) in vec4 color_end;
layout(location = 4) in uint line_style;
layout(location = 5) in float distance_start;
layout(location = 6) in float segment_length_world;
layout(location = 7) in float style_param;
layout(location = 8) in float width;
layout(location = 9) in uint width_mode;
layout(location = 10) in float along;
layout(location = 11) in float side;
void main() {
  line_vertex(segment_start, segment_end, color_start, color_end, line_style, distance_start,
              segment_length_world, style_param, width, width_mode, along, side);
}
)";

// A software rasteriser pays a fixed cost per instance, and another per triangle, each many times a
// quad's vertex work. Here one draw reads the 48-byte records (three texels each) itself and gives
// each segment one triangle that covers its quad: twice the area, whose outside the fragment shader
// discards as it does the quad's fringe, for half the triangles.
const std::string kLineBufferVsText = "#version 330 core\n" CAMERA_BLOCK + kLineVsBody + R"(
uniform usamplerBuffer segments;
vec4 unorm8(uint c) { return vec4((uvec4(c) >> uvec4(0u, 8u, 16u, 24u)) & 0xFFu) / 255.0; }
void main() {
  int segment = gl_VertexID / 3;
  int corner = gl_VertexID - segment * 3;
  uvec4 a = texelFetch(segments, segment * 3);
  uvec4 b = texelFetch(segments, segment * 3 + 1);
  uvec4 c = texelFetch(segments, segment * 3 + 2);
  line_vertex(uintBitsToFloat(a.xy), uintBitsToFloat(a.zw), unorm8(b.x), unorm8(b.y), b.z, uintBitsToFloat(b.w),
              uintBitsToFloat(c.x), uintBitsToFloat(c.y), uintBitsToFloat(c.z), c.w, corner == 1 ? 2.0 : 0.0,
              corner == 2 ? 3.0 : -1.0);
}
)";

// Clamping to the segment makes the distance round at both ends. Coverage falls over one pixel: at
// half width 1 it is 1 at distance 0.5, 0.5 at 1 and 0 at 1.5, inside the quad's margin. The
// pattern runs on world distance, and distance_start carries its phase from segment to segment.
// With parameter 6, style 1 draws 6 pixels and skips 6, style 2 draws 6 and skips 3. The discard
// also drops the part of the buffer draw's triangle that lies beyond the quad.
const char* kLineFs = "#version 330 core\n" CAMERA_BLOCK R"(
in vec4 v_color;
flat in uint v_style;
in float v_distance_start;
in float v_segment_length;
in float v_style_param;
in float v_local_x;
in float v_local_y;
in float v_half_width;
in float v_len_px;
out vec4 frag;
void main() {
  float cx = clamp(v_local_x, 0.0, v_len_px);
  float dist = length(vec2(v_local_x - cx, v_local_y));
  float edge_alpha = clamp(v_half_width + 0.5 - dist, 0.0, 1.0);
  float d = v_distance_start + cx * (v_segment_length / max(v_len_px, 1e-6));
  float p = max(pixel_to_world.x, 1e-12);
  float pattern = 1.0;
  if (v_style == 1u) {
    float period = 2.0 * v_style_param * p;
    if (fract(d / period) > 0.5) pattern = 0.0;
  } else if (v_style == 2u) {
    float dash = v_style_param * p;
    float period = dash + 0.5 * dash;
    if (fract(d / period) > dash / period) pattern = 0.0;
  }
  float alpha = pattern * edge_alpha;
  if (alpha < 0.001) discard;
  frag = vec4(v_color.rgb, v_color.a * alpha);
}
)";

// Needs CAMERA_BLOCK before it. Corners come from gl_VertexID, so a draw has to use vertices 0 to
// 3 as a triangle strip, with every attribute stepping per instance. Normally size is half the
// marker's extent in pixels: 8 gives 16 across. With flag bit 1, position is the corner of least x
// and y and size a side in world units: size 10 at 0.5 world units a pixel is centred 5 further
// along and spans 20 pixels. Multiplying by c.w cancels the later perspective divide.
#define MARKER_VS_HEAD                                                            \
  "layout(location = 0) in vec2 position;\n"                                      \
  "layout(location = 1) in vec4 color;\n"                                         \
  "layout(location = 2) in uint marker_type;\n"                                   \
  "layout(location = 3) in float size;\n"                                         \
  "layout(location = 4) in uint marker_flags;\n"                                  \
  "const vec2 QUAD_POS[4] = vec2[4](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(-1.0, 1.0), vec2(1.0, 1.0));\n" \
  "vec4 marker_vertex(out vec2 corner) {\n"                                       \
  "  corner = QUAD_POS[gl_VertexID];\n"                                           \
  "  vec2 centre = position;\n"                                                   \
  "  vec2 half_px = vec2(size);\n"                                                \
  "  if ((marker_flags & 1u) != 0u) {\n"                                          \
  "    float h = size * 0.5;\n"                                                   \
  "    centre = position + vec2(h);\n"                                            \
  "    half_px = vec2(h / pixel_to_world.x, h / pixel_to_world.y);\n"             \
  "  }\n"                                                                         \
  "  vec4 c = view_proj * vec4(centre, 0.0, 1.0);\n"                              \
  "  return c + vec4(corner.x * half_px.x * pixel_to_clip.x * c.w, corner.y * half_px.y * pixel_to_clip.y * c.w, 0.0, 0.0);\n" \
  "}\n"

// For flag bit 4 all four corners land on one point outside the clip volume, so nothing is
// rasterised. kPickVs makes no such test, which keeps these instances pickable.
const char* kMarkersVs = "#version 330 core\n" CAMERA_BLOCK MARKER_VS_HEAD R"(
out vec2 local_pos;
out vec4 v_color;
flat out uint v_type;
void main() {
  vec2 corner;
  gl_Position = marker_vertex(corner);
  // Pick-only instances answer picks but are not drawn.
  if ((marker_flags & 4u) != 0u) gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
  local_pos = corner;
  v_color = color;
  v_type = marker_type;
}
)";

// Each shape is a signed distance in quad units, negative inside: disc, ring with inner radius
// 0.7, square, star, then a triangle pointing up. At height 0 the triangle is 0.5 wide to each
// side, so x = 0.7 gives 0.2, outside. The star flips inside at each edge crossed to the right;
// the straddle test skips level edges and so avoids dividing by zero. Coverage is 0.5 on the
// outline and softens over about a pixel either way. Types above 4 fill the whole quad.
const char* kMarkersFs = R"(#version 330 core
in vec2 local_pos;
in vec4 v_color;
flat in uint v_type;
out vec4 frag;
const vec2 STAR_POINTS[10] = vec2[10](
    vec2(0.0, 1.0), vec2(0.264503, 0.364057), vec2(0.951057, 0.309017), vec2(0.427975, -0.139058),
    vec2(0.587785, -0.809017), vec2(0.0, -0.45), vec2(-0.587785, -0.809017), vec2(-0.427975, -0.139058),
    vec2(-0.951057, 0.309017), vec2(-0.264503, 0.364057));
float segment_distance(vec2 p, vec2 a, vec2 b) {
  vec2 ab = b - a;
  float t = clamp(dot(p - a, ab) / max(dot(ab, ab), 1e-12), 0.0, 1.0);
  return length(p - (a + ab * t));
}
float star_sdf(vec2 p) {
  bool inside = false;
  float d = 1000000.0;
  int j = 9;
  for (int i = 0; i < 10; ++i) {
    vec2 a = STAR_POINTS[j];
    vec2 b = STAR_POINTS[i];
    if ((a.y > p.y) != (b.y > p.y)) {
      float x = a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y);
      if (p.x < x) inside = !inside;
    }
    d = min(d, segment_distance(p, a, b));
    j = i;
  }
  return inside ? -d : d;
}
void main() {
  if (v_type > 4u) {
    frag = vec4(v_color.rgb, 1.0);
    return;
  }
  float dist = length(local_pos);
  float edge = max(length(fwidth(local_pos)), 0.0001);
  float d;
  if (v_type == 0u) {
    d = dist - 1.0;
  } else if (v_type == 1u) {
    d = max(0.7 - dist, dist - 1.0);
  } else if (v_type == 2u) {
    d = max(abs(local_pos.x), abs(local_pos.y)) - 1.0;
  } else if (v_type == 3u) {
    d = star_sdf(local_pos);
  } else {
    float fraction = (local_pos.y + 0.866) / 1.732;
    float half_width = 1.0 - fraction;
    d = max(max(-half_width - local_pos.x, local_pos.x - half_width), -0.866 - local_pos.y);
  }
  float coverage = 1.0 - smoothstep(-edge, edge, d);
  if (coverage <= 0.0) {
    frag = vec4(0.0);
    return;
  }
  frag = vec4(v_color.rgb, coverage);
}
)";

// The id is the instance's index within the draw, so whoever decodes a pick must keep the order in
// which the instances were uploaded.
const char* kPickVs = "#version 330 core\n" CAMERA_BLOCK MARKER_VS_HEAD R"(
out vec2 local_pos;
flat out uint v_id;
flat out uint v_flags;
void main() {
  vec2 corner;
  gl_Position = marker_vertex(corner);
  local_pos = corner;
  v_id = uint(gl_InstanceID);
  v_flags = marker_flags;
}
)";

// Ids are stored plus one, so 0 can mean no marker: instance 0 writes 1. This needs an unsigned
// integer target cleared to 0. Only instances with flag bit 2 answer, and the hit area is the unit
// circle whatever shape is drawn.
const char* kPickFs = R"(#version 330 core
in vec2 local_pos;
flat in uint v_id;
flat in uint v_flags;
layout(location = 0) out uint frag;
void main() {
  // Outside the unit circle nothing is written, so a later quad's corners keep earlier ids.
  if ((v_flags & 2u) == 0u || length(local_pos) > 1.0) discard;
  frag = v_id + 1u;
}
)";

const char* kWorldColorVs = "#version 330 core\n" CAMERA_BLOCK R"(
layout(location = 0) in vec2 position;
layout(location = 1) in vec4 color;
out vec4 v_color;
void main() {
  gl_Position = view_proj * vec4(position, 0.0, 1.0);
  v_color = color;
}
)";

// Positions are already in clip space, -1 to 1 across the viewport, so camera changes do not move
// them. The program has no Camera block to bind.
const char* kClipColorVs = R"(#version 330 core
layout(location = 0) in vec2 position;
layout(location = 1) in vec4 color;
out vec4 v_color;
void main() {
  gl_Position = vec4(position, 0.0, 1.0);
  v_color = color;
}
)";

// Blends the vertex colours across a primitive; equal colours at its vertices give a flat fill.
// v_color must keep its name and type in both vertex shaders paired with it.
const char* kColorFs = R"(#version 330 core
in vec4 v_color;
out vec4 frag;
void main() { frag = v_color; }
)";

// Draw three vertices without attributes. The corners get uv (0,1), (2,1) and (0,-1), so the
// visible part covers exactly 0 to 1. Their order is clockwise, which face culling with GL's
// defaults would remove.
const char* kCompositeVs = R"(#version 330 core
out vec2 uv;
void main() {
  // One triangle over the viewport; GL textures start at the bottom row.
  vec2 pos = vec2[3](vec2(-1.0, 1.0), vec2(3.0, 1.0), vec2(-1.0, -3.0))[gl_VertexID];
  uv = (pos + 1.0) * 0.5;
  gl_Position = vec4(pos, 0.0, 1.0);
}
)";

// Passes the texel's alpha through, so the blend state decides how it combines with the target.
// sampler2D requires a single-sample texture.
const char* kCompositeFs = R"(#version 330 core
in vec2 uv;
uniform sampler2D resolved_texture;
out vec4 frag;
void main() { frag = texture(resolved_texture, uv); }
)";

}  // namespace

// c_str() points into a string constant that must already be built, and is not before this file's
// initialisers have run; other files' static initialisers cannot rely on it.
const Source kLine{"line", kLineVsText.c_str(), kLineFs};
// Draw three vertices per segment, with the records bound as a buffer texture of four 32-bit
// unsigned integers a texel. Vertex 7 is corner 1 of segment 2, read from texels 6 to 8.
const Source kLineBuffer{"line_buffer", kLineBufferVsText.c_str(), kLineFs};
const Source kMarkers{"markers", kMarkersVs, kMarkersFs};
const Source kFill{"fill", kWorldColorVs, kColorFs};
const Source kSelection{"selection", kClipColorVs, kColorFs};
const Source kComposite{"composite", kCompositeVs, kCompositeFs};
// Uses the same two shaders as kFill, so an edit to either text changes both passes.
const Source kGrid{"grid", kWorldColorVs, kColorFs};
const Source kPickMarkers{"pick_markers", kPickVs, kPickFs};

}  // namespace plot::shaders
