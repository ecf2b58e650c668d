/*
 * Uploads a scene's shapes and text quads, then draws its ops in order while redrawing as little
 * of the target as possible. prepare() fills the pipeline's layers and text runs, and draw() reads
 * them back, so it has to run after prepare() on the same scene. Each op gets a pixel area and a
 * hash, and comparing those with the ones recorded for the last frame gives the rectangle to
 * redraw. The leading program ops are kept in a snapshot image, itself built over a ground image
 * when there are leading steady ops, and later ops are drawn on top of the copied snapshot.
 */
#include "scratch/scratch_canvas_pipeline_view.hpp"

#include <cmath>

namespace scratch {

namespace {

/// Where each op draws: its scissor (none: unscissored) and the pixels it may touch (none: it
/// draws nothing), and a hash that ops drawing the same share.
struct Placement {
  std::vector<std::optional<Area>> scissors;
  std::vector<Area> areas;
  std::vector<std::uint64_t> hashes;
  // Index into the pipeline's text runs; it means something for text ops alone and stays 0 for
  // shapes.
  std::vector<std::size_t> run_of;
  // Borrowed pointers into the pipeline's text runs, null for shapes and for texts without quads.
  // They dangle if text_runs grows, so a placement must not outlive the draw that made it.
  std::vector<const std::vector<Area>*> spec_areas;
};

// Works out the pixels per op without drawing. An op that leaves the loop early keeps its default
// area and zero hash, and draw() passes over it because that area is empty.
Placement place(const ScratchPipeline& p, const std::vector<SceneOp>& ops, const gpu::scene::ScissorBase& base,
                layout::Rect bounds, std::uint32_t target_w, std::uint32_t target_h) {
  const float s = base.scale;
  const Area whole{0, 0, static_cast<int>(target_w), static_cast<int>(target_h)};
  Placement out{std::vector<std::optional<Area>>(ops.size()), std::vector<Area>(ops.size()),
                std::vector<std::uint64_t>(ops.size()), std::vector<std::size_t>(ops.size()),
                std::vector<const std::vector<Area>*>(ops.size(), nullptr)};
  auto& scissors = out.scissors;
  auto& areas = out.areas;
  auto& hashes = out.hashes;
  auto& run_of = out.run_of;
  auto& spec_areas = out.spec_areas;
  for (std::size_t i = 0, t = 0; i < ops.size(); ++i) {
    if (ops[i].text()) {
      // The run index advances before the empty check because prepare() gives every text op a run,
      // even one with no quads. Advancing later would shift the following texts onto the wrong
      // runs.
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
      const float right = std::min(l->clip->x + l->clip->w, bounds.w), bottom = std::min(l->clip->y + l->clip->h, bounds.h);
      // A clip ending left of or above the canvas origin leaves nothing visible, so the area stays
      // empty.
      if (right <= 0 || bottom <= 0) continue;
      scissors[i] = Area::of(gpu::scissor_full({0, 0, right, bottom}, s, target_w, target_h));
    }
    // World to target pixels: add the camera, then multiply by zoom and scale. With x 10, camera
    // 5, zoom 2 and scale 1.5, the edge lands at (10 + 5) * 3 = 45.
    const auto& w = it->second.world;
    const float z = l->camera.zoom * s;
    areas[i] = Area::around((w.x + l->camera.x) * z, (w.y + l->camera.y) * z, (w.x + w.w + l->camera.x) * z,
                            (w.y + w.h + l->camera.y) * z) &
               scissors[i].value_or(whole);
    Hash h;
    // Whether a clip exists is hashed apart from its value, since a missing clip is hashed below
    // as an empty rect and would otherwise equal a real empty one. The scale is left out because
    // the frame key compares it.
    h.add(it->second.hash).add(l->camera.x).add(l->camera.y).add(l->camera.zoom).add(std::uint64_t{l->clip.has_value()});
    hashes[i] = h.add(l->clip.value_or(layout::Rect{})).h;
  }
  return out;
}

}  // namespace

// ---- primitive -------------------------------------------------------------------------------

void ScratchPrimitive::prepare(QOpenGLFunctions_3_3_Core& gl, ScratchPipeline& p, layout::Rect bounds, float s,
                               std::uint32_t tw, std::uint32_t th, bool untiled) {
  // Kept for draw(), which derives the target size from it.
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
        // Held through the upload, so the shapes can't change between the empty check and the
        // read.
        std::lock_guard g(l->shapes->mutex);
        if (l->shapes->layer.shapes.empty()) continue;
        p.upload(gl, *l->shapes);
      }
  // Texts: one run of quads per Text op.
  std::size_t text_ops = 0;
  for (const auto& op : scene_.ops) text_ops += op.text() != nullptr;
  if (text_ops == 0) return;
  // Runs are added when a scene has more texts than before and then reused by position. The vertex
  // array remembers its buffer and layout, so later frames just refill the buffer.
  while (p.text_runs.size() < text_ops) {
    ScratchPipeline::TextRun r;
    gl.glGenVertexArrays(1, &r.vao);
    gl.glGenBuffers(1, &r.vbo);
    gl.glBindVertexArray(r.vao);
    gl.glBindBuffer(GL_ARRAY_BUFFER, r.vbo);
    // Twelve floats per vertex: position (2), atlas coordinates (2), colour (4) and clip edges
    // (4), starting at floats 0, 2, 4 and 8. The vert lambda below must write them in this order.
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
    // A run whose inputs are unset never compares equal, so its quads are built again.
    if (p.text_runs[i].inputs == inputs) {
      ++i;
      continue;
    }
    std::vector<float> v;
    // Six vertices of twelve floats per spec.
    v.reserve(t->specs.size() * 72);
    Area covered;
    // One area per spec, in spec order; skipped specs keep a default area so the indexes still
    // match.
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
      // The clip's right and bottom are the last pixels included, while an Area ends one past
      // them, hence the + 1: a clip from 10 to 19 becomes 10 to 20.
      spec_areas[k] = Area::around(x0, y0, x1, y1) &
                      Area{area->clip_left, area->clip_top, area->clip_right + 1, area->clip_bottom + 1};
      covered = covered | spec_areas[k];
      const float u0 = static_cast<float>(e->x) / kAtlasSize, v0 = static_cast<float>(e->y) / kAtlasSize;
      const float u1 = static_cast<float>(e->x + e->w) / kAtlasSize, v1 = static_cast<float>(e->y + e->h) / kAtlasSize;
      const float c[8] = {area->r / 255.0f, area->g / 255.0f, area->b / 255.0f, area->a / 255.0f,
                          static_cast<float>(area->clip_left), static_cast<float>(area->clip_top),
                          static_cast<float>(area->clip_right), static_cast<float>(area->clip_bottom)};
      // The parameter w is the vertical atlas coordinate, as v already names the vertex list.
      // Colour and clip are repeated for each corner.
      const auto vert = [&](float x, float y, float u, float w) {
        v.insert(v.end(), {x, y, u, w});
        v.insert(v.end(), c, c + 8);
      };
      // Two triangles sharing the diagonal from top right to bottom left.
      vert(x0, y0, u0, v0);
      vert(x1, y0, u1, v0);
      vert(x0, y1, u0, v1);
      vert(x1, y0, u1, v0);
      vert(x1, y1, u1, v1);
      vert(x0, y1, u0, v1);
    }
    auto& run = p.text_runs[i++];
    gl.glBindBuffer(GL_ARRAY_BUFFER, run.vbo);
    // Replaces the buffer's whole contents. With no visible spec the vertex count becomes 0, which
    // place() takes as nothing to draw.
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
    // Copied under the lock so the rest of the draw works from one consistent base.
    std::lock_guard g(scene_.scissor_base->mutex);
    base = scene_.scissor_base->base;
  }
  const float s = base.scale;
  // Rounded to whole pixels: a width of 100.5 at scale 1.5 is 150.75, giving 151.
  const auto target_w = static_cast<std::uint32_t>(std::lround(bounds_.w * s));
  const auto target_h = static_cast<std::uint32_t>(std::lround(bounds_.h * s));
  const Area whole{0, 0, static_cast<int>(target_w), static_cast<int>(target_h)};
  const auto& ops = scene_.ops;

  auto placed = place(p, ops, base, bounds_, target_w, target_h);
  const auto& scissors = placed.scissors;
  const auto& areas = placed.areas;
  const auto& hashes = placed.hashes;
  const auto& run_of = placed.run_of;
  const auto& spec_areas = placed.spec_areas;

  // Remembered because the passes below bind the snapshot and ground framebuffers and must return
  // to this one.
  GLint target = 0, samples = 0;
  gl.glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target);
  gl.glGetIntegerv(GL_SAMPLES, &samples);
  const ScratchPipeline::FrameKey key{static_cast<GLsizei>(target_w), static_cast<GLsizei>(target_h), s, base.full};
  // A multisampled target would lose its samples through a copy: no images kept.
  const bool cache = samples <= 1 && key.w > 0 && key.h > 0;
  // Ops before the split go into the snapshot; those from it on are drawn straight onto the
  // target.
  const std::size_t split = std::min(scene_.program, ops.size());

  std::optional<Area> limit;                    // where this pass draws; none: everywhere
  std::optional<std::array<GLint, 4>> current;  // the scissor in force (GL's bottom-up pixels)
  const auto scissor = [&](Area a) {
    if (limit) a = a & *limit;
    // GL's scissor counts rows from the bottom.
    gl.glEnable(GL_SCISSOR_TEST);
    // In a target 100 high, rows 10 to 30 from the top become y 70 with height 20. Sizes are held
    // at 0 or more because glScissor rejects negative ones.
    current = {a.x0, static_cast<GLint>(target_h) - a.y1, std::max(a.x1 - a.x0, 0), std::max(a.y1 - a.y0, 0)};
    gl.glScissor((*current)[0], (*current)[1], (*current)[2], (*current)[3]);
  };
  const auto no_scissor = [&] {
    // Under a limit, unscissored still means confined to the limit, or the op would paint over
    // pixels that are being kept.
    if (limit) return scissor(whole);
    gl.glDisable(GL_SCISSOR_TEST);
    current.reset();
  };
  // Puts GL back to the tracked scissor after code that set its own without updating current.
  const auto restore = [&] {
    if (current) gl.glScissor((*current)[0], (*current)[1], (*current)[2], (*current)[3]);
    else gl.glDisable(GL_SCISSOR_TEST);
  };
  // glClear obeys the scissor, so under a limit this blanks that rectangle alone.
  const auto clear = [&] {
    no_scissor();
    gl.glClearColor(0, 0, 0, 1);
    gl.glClear(GL_COLOR_BUFFER_BIT);
  };
  std::size_t skipped = 0;  // ops left out for drawing outside the limit
  // Draws ops in the range from..to in order, within the limit, into whichever framebuffer is
  // bound.
  const auto render = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const auto& op = ops[i];
      // Also guards the lookups below: place() leaves the area empty when a layer is missing, so
      // the unchecked find() further down relies on this test.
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
      // When draw_moving() returns true the layer is already drawn, so the normal path is skipped
      // and the scissor is put back.
      if (l->moves_whole && p.draw_moving(gl, lb, *l, s, static_cast<GLsizei>(target_w), static_cast<GLsizei>(target_h),
                                          current)) {
        if (i >= split) p.sprites[l->shapes->id].overlay = true;
        p.stat_entries += static_cast<std::uint64_t>(lb.count);
        ++p.stat_shapes;
        restore();
        continue;
      }
      // Opaque boxes at the back that fall on whole pixels: clears, cheaper than shading them.
      GLsizei from_instance = 0;
      for (const auto& [r, c] : lb.clears) {
        const float z = l->camera.zoom * s;
        const float fx0 = (r.x + l->camera.x) * z, fy0 = (r.y + l->camera.y) * z;
        const float fx1 = (r.x + r.w + l->camera.x) * z, fy1 = (r.y + r.h + l->camera.y) * z;
        // An edge at 120.0004 passes and one at 120.4 doesn't. The upper bound keeps the rounded
        // value well inside the integer range.
        const auto on_pixels = [](float v) { return std::abs(v - std::round(v)) < 1e-3f && std::abs(v) < 1e7f; };
        if (!on_pixels(fx0) || !on_pixels(fy0) || !on_pixels(fx1) || !on_pixels(fy1)) break;
        // In GL's bottom-up pixels, within the scissor in force.
        GLint x0 = static_cast<GLint>(std::lround(fx0)), x1 = static_cast<GLint>(std::lround(fx1));
        // Flipping swaps the edges: in a target 600 high, a box from 100 to 250 becomes 350 to
        // 500.
        GLint y0 = static_cast<GLint>(target_h) - static_cast<GLint>(std::lround(fy1));
        GLint y1 = static_cast<GLint>(target_h) - static_cast<GLint>(std::lround(fy0));
        // Setting the box as the scissor replaces the one in force, so the two are intersected by
        // hand.
        if (current) {
          x0 = std::max(x0, (*current)[0]);
          y0 = std::max(y0, (*current)[1]);
          x1 = std::min(x1, (*current)[0] + (*current)[2]);
          y1 = std::min(y1, (*current)[1] + (*current)[3]);
        }
        // Counted before the empty test, since a box wholly outside the scissor needs no shading
        // either.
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
      // The vertex array keeps its attribute offsets between frames, so they are set again just
      // when the starting instance differs. Starting at 3 skips three whole Instance records.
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
      // One four-corner strip per remaining instance: with 10 instances and 3 cleared, 7 are
      // drawn.
      gl.glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, lb.count - from_instance);
    }
  };

  const std::span<const SceneOp> all(ops);
  // The rectangle in which the first n ops differ from a record. An invalid record, or one made at
  // another size, scale or full scissor, gives the whole target.
  const auto changed = [&](const ScratchPipeline::Record& was, std::size_t n) {
    if (!was.valid || was.key != key) return whole;
    return p.changed(was, all.first(n), std::span(areas).first(n), std::span(hashes).first(n),
                     std::span(spec_areas).first(n)) &
           whole;
  };
  const auto record = [&](ScratchPipeline::Record& r, std::size_t n) {
    p.record(r, key, all.first(n), std::span(areas).first(n), std::span(hashes).first(n), std::span(spec_areas).first(n));
  };
  // The program's leading steady ops (the background and the grid): the ground the stacks lie on.
  std::size_t ground = 0;
  while (ground < split && ops[ground].shapes() && ops[ground].shapes()->stable) ++ground;
  const bool snapshot = cache && ScratchPipeline::make_image(gl, p.snapshot, static_cast<GLuint>(target), key.w, key.h);
  const bool grounded = snapshot && ground > 0 &&
                        ScratchPipeline::make_image(gl, p.ground, static_cast<GLuint>(target), key.w, key.h);
  if (snapshot) {
    // The program's image, redrawn where its ops changed since the snapshot was drawn.
    const Area dirty = changed(p.program, split);
    if (!dirty.empty() && grounded) {
      // Over the ground's own image, kept while it stays the same: where a gap moves a stack's
      // blocks, the grid under them is copied, not shaded again.
      if (const Area moved = changed(p.ground_ops, ground); !moved.empty()) {
        gl.glBindFramebuffer(GL_FRAMEBUFFER, p.ground.fbo);
        limit = moved;
        clear();
        render(0, ground);
      }
      record(p.ground_ops, ground);
      // Takes the place of a clear: the copied ground covers whatever the snapshot held in the
      // dirty rectangle. The rows are flipped to GL's bottom-up order.
      ScratchPipeline::copy(gl, p.ground.fbo, p.snapshot.fbo, dirty.x0, static_cast<GLint>(target_h) - dirty.y1,
                            dirty.x1, static_cast<GLint>(target_h) - dirty.y0);
      gl.glBindFramebuffer(GL_FRAMEBUFFER, p.snapshot.fbo);
      limit = dirty;
      // Forgets the scissor tracked for the ground pass; render() sets a new one before each op it
      // draws.
      current.reset();
      render(ground, split);
      gl.glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(target));
    } else if (!dirty.empty()) {
      gl.glBindFramebuffer(GL_FRAMEBUFFER, p.snapshot.fbo);
      limit = dirty;
      clear();
      render(0, split);
      gl.glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(target));
    }
    // Without a ground image in use, its record is dropped so that a later frame doesn't compare
    // against it.
    if (!grounded) p.ground_ops = {};
    record(p.program, split);
  } else {
    p.program = {};
    p.ground_ops = {};
  }
  // The target, where this frame differs from the last one it holds.
  Area dirty = whole;
  // The record describes the pixels of one framebuffer, so it counts only if the same one is bound
  // again; otherwise the whole target is redrawn.
  if (cache && p.shown_target == target) dirty = changed(p.shown, ops.size());
  // The snapshot passes counted skips too, and they must not enter this pass's total.
  skipped = 0;
  limit = dirty;
  p.drawn = dirty;
  if (dirty.empty()) {
    p.reused = ops.size();
  } else if (snapshot) {
    ScratchPipeline::copy(gl, p.snapshot.fbo, static_cast<GLuint>(target), dirty.x0,
                          static_cast<GLint>(target_h) - dirty.y1, dirty.x1, static_cast<GLint>(target_h) - dirty.y0);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(target));
    current.reset();
    render(split, ops.size());
    // The program's ops count as reused even if the snapshot was partly redrawn above. With a
    // split of 8 and one later op outside the limit, this is 9.
    p.reused = split + skipped;
  } else {
    // With no snapshot to copy, the dirty rectangle is blanked and the ops touching it are drawn
    // again from the first.
    clear();
    render(0, ops.size());
    p.reused = skipped;
  }
  gl.glBindVertexArray(0);
  gl.glDisable(GL_SCISSOR_TEST);
  if (cache) {
    // Recorded after drawing, so the next frame is compared with what the target now holds.
    p.record(p.shown, key, all, areas, hashes, spec_areas);
    p.shown_target = target;
  } else {
    // Nothing is kept for this target, so the old record is dropped.
    p.shown = {};
  }
  return true;
}

}  // namespace scratch
