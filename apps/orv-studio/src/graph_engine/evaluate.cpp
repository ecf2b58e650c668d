// One tick of the graph: order, profiles and stop plans, node values, RPDO packing.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "graph_engine/engine.hpp"
#include "graph_engine/pack.hpp"
#include "orv_common/i18n.hpp"

namespace graph_engine {

// Computes one engine tick. evaluate_tick advances the profiles and stop plans, evaluates the
// nodes in the order rebuild_order stored, and hands the values of enabled outputs to pack, which
// queues at most one frame per COB-ID. last_values_ carries node values between ticks, so an
// output normally sends what its source held one tick earlier. rebuild_order must have succeeded
// first, since a tick does nothing without a valid order. stop_plan reads motion_ and last_values_
// so that a stop begins at the current set-point.
std::string_view label_key(SignalShape s) {
  switch (s) {
    case SignalShape::Sine: return "graph.signal.sine";
    case SignalShape::Square: return "graph.signal.square";
    case SignalShape::Triangle: return "graph.signal.triangle";
    case SignalShape::Sawtooth: return "graph.signal.sawtooth";
    case SignalShape::Ramp: return "graph.signal.ramp";
    case SignalShape::Trapezoid: return "graph.signal.trapezoid";
    case SignalShape::Step: return "graph.signal.step";
    case SignalShape::Chirp: return "graph.signal.chirp";
    case SignalShape::SCurve: return "graph.signal.scurve";
    case SignalShape::Constant: return "graph.signal.constant";
  }
  return "graph.signal.constant";
}

NodeParams default_params(std::uint8_t axis) {
  NodeParams p;
  p.node_id = axis;
  return p;
}

// Repeated ids are dropped, so the result can be shorter than the node list; rebuild_order relies
// on that to reject duplicates.
std::vector<std::uint64_t> sorted_node_ids(const std::vector<GraphNode>& nodes) {
  std::vector<std::uint64_t> ids;
  ids.reserve(nodes.size());
  for (const auto& n : nodes) ids.push_back(n.id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Topological sort: a node joins the order once all its sources are in it. Among ready nodes the
// lowest id goes first, so the same graph gives the same order. With edges 3 to 1003 and 1010 to
// 1003, the order is 3, 1010, 1003.
void GraphEngine::rebuild_order() {
  const auto ids = sorted_node_ids(nodes_);
  std::map<std::uint64_t, std::size_t> in_degree;
  std::map<std::uint64_t, std::vector<std::uint64_t>> successors;
  for (auto id : ids) {
    in_degree[id] = 0;
    successors[id];
  }
  for (const auto& e : edges_) {
    // An edge to an unknown node is skipped; counting it would add an id to in_degree that no node
    // has and upset the length check below.
    if (!in_degree.contains(e.from) || !in_degree.contains(e.to)) continue;
    successors[e.from].push_back(e.to);
    ++in_degree[e.to];
  }
  std::set<std::uint64_t> ready;
  for (const auto& [id, d] : in_degree)
    if (d == 0) ready.insert(id);
  std::vector<std::uint64_t> order;
  while (!ready.empty()) {
    const auto id = *ready.begin();
    ready.erase(ready.begin());
    order.push_back(id);
    for (auto s : successors[id])
      if (--in_degree[s] == 0) ready.insert(s);
  }
  // Repeated ids make the order shorter than the node list, like a cycle does.
  if (order.size() == nodes_.size()) {
    order_ = std::move(order);
    order_valid_ = true;
  } else {
    order_valid_ = false;
    emit_event(EngineEvent::Error{tr("graph.err_cycle")});
  }
}

// Returns the value and its time derivative at ts. Jumps, as in Square and Step, report a
// derivative of 0.
std::pair<double, double> waveform(const NodeParams& p, double ts) {
  constexpr double kTau = 2 * std::numbers::pi;
  const double a = p.amplitude;
  const double f = p.frequency;
  const double off = p.offset;
  const double x = f * ts + p.phase_deg / 360.0;
  // floor keeps the phase in the range 0 to 1 for negative input too: x = -0.25 gives 0.75.
  const double ph = x - std::floor(x);
  switch (p.shape) {
    case SignalShape::Sine: {
      const double arg = kTau * f * ts + p.phase_deg * std::numbers::pi / 180.0;
      return {a * std::sin(arg) + off, a * kTau * f * std::cos(arg)};
    }
    case SignalShape::Square: {
      const double d = std::clamp(p.duty, 0.0, 1.0);
      return {(ph < d ? a : -a) + off, 0};
    }
    case SignalShape::Triangle:
      // Starts at -a, peaks at +a in mid-period and returns: with a = 10, phase 0.25 gives 0 and
      // phase 0.5 gives 10.
      return {a * (ph < 0.5 ? 4 * ph - 1 : 3 - 4 * ph) + off, (ph < 0.5 ? 4 : -4) * a * f};
    case SignalShape::Sawtooth: return {a * (2 * ph - 1) + off, 2 * a * f};
    case SignalShape::Ramp: {
      // The lower bound keeps the divisions by w finite when the duty is 0.
      const double w = std::clamp(p.duty, 0.001, 1.0);
      return {(ph < w ? a * ph / w : a) + off, ph < w ? a * f / w : 0};
    }
    case SignalShape::Trapezoid: {
      // The cap at 0.99 leaves each flank at least 0.005 of the period, so r can be a divisor.
      // Duty 0.5 gives r = 0.25: rise to 0.25, flat to 0.75, fall to 1.
      const double d = std::clamp(p.duty, 0.0, 0.99);
      const double r = (1 - d) / 2;
      if (ph < r) return {a * ph / r + off, a * f / r};
      if (ph < r + d) return {a + off, 0};
      if (ph < 2 * r + d) return {a * (1 - (ph - r - d) / r) + off, -a * f / r};
      // The three parts fill the period; this catches a phase that rounding leaves past the fall.
      return {off, 0};
    }
    case SignalShape::Step: {
      const double d = std::clamp(p.duty, 0.0, 1.0);
      return {(ph < d ? a : 0) + off, 0};
    }
    case SignalShape::Chirp: {
      // One sweep lasts one period of the start frequency, then restarts. theta is the integral of
      // the linearly changing frequency: from 1 Hz to 10 Hz the sweep takes 1 s and covers 5.5
      // turns.
      const double f0 = std::max(f, 0.001);
      const double f1 = std::max(p.end_frequency, 0.001);
      const double period = 1 / f0;
      const double tau = std::fmod(ts, period);
      const double theta = kTau * (f0 * tau + (f1 - f0) * tau * tau / (2 * period));
      return {a * std::sin(theta) + off, a * std::cos(theta) * kTau * (f0 + (f1 - f0) * tau / period)};
    }
    case SignalShape::SCurve:
      // Rises from 0 to a with zero slope at both ends, then drops back when the next period
      // begins.
      return {a * (ph - std::sin(kTau * ph) / kTau) + off, a * f * (1 - std::cos(kTau * ph))};
    case SignalShape::Constant: return {a, 0};
  }
  return {a, 0};
}

// Gives a plan only to a source that feeds an output carrying one of the objects tested below. An
// empty result means there is nothing to ramp. If the source feeds both groups, the position plan
// wins.
std::optional<StopPlan> GraphEngine::stop_plan(std::uint64_t id) const {
  const GraphNode* n = find(id);
  if (!n || n->kind == NodeKind::Output) return std::nullopt;
  const double e = n->params.stop_decel;
  bool position = false;
  bool other = false;
  for (const auto& edge : edges_) {
    if (edge.from != id) continue;
    const GraphNode* out = find(edge.to);
    if (!out || out->kind != NodeKind::Output) continue;
    const auto obj = out->params.object;
    if (obj == 0x607A) position = true;
    else if (obj == 0x6071 || obj == 0x60B1 || obj == 0x60FF) other = true;
  }
  if (!position && !other) return std::nullopt;

  double c = 0;
  double d = 0;
  // A profile's own motion state is preferred; other sources fall back to the value and derivative
  // stored by the last tick.
  if (auto it = motion_.find(id); it != motion_.end()) {
    c = it->second.profile.position;
    d = it->second.profile.velocity;
  } else {
    if (auto v = last_values_.find({id, 0}); v != last_values_.end()) c = v->second;
    if (auto v = last_values_.find({id, 1}); v != last_values_.end()) d = v->second;
  }
  const auto nonzero = [](double x) { return x != 0 || std::isnan(x); };
  if (position) {
    // Written as !(e > 0) so that a NaN rate is refused as well as zero or a negative one.
    if (!(e > 0) || !(nonzero(c) || nonzero(d))) return std::nullopt;
    const bool finite = std::isfinite(c) && std::isfinite(d) && std::isfinite(e);
    // Adds the braking distance in the direction of travel: c = 100, d = -20, e = 10 gives 100 -
    // 400 / 20 = 80. With non-finite input the target is c itself.
    const double p = finite && d != 0 ? c + d * std::abs(d) / (2 * e) : c;
    return StopPlan{StopPlan::Trapezoid{TrapezoidProfile::plan(p, c, d, std::max(std::abs(d), e), e, e)}};
  }
  if (!nonzero(c)) return std::nullopt;
  // c = 50 at rate 100 gives 0.5; without a positive rate the divisor counts as 1, which avoids
  // dividing by zero.
  return StopPlan{StopPlan::Ramp{c, 0, e > 0 ? std::abs(c) / e : std::abs(c)}};
}

// dt advances profiles and stop plans, while ts drives only waveforms and set-point toggles.
void GraphEngine::evaluate_tick(double ts, double dt, Instant now) {
  if (!order_valid_ || order_.empty()) return;

  // 1. Profiles (held while a smooth stop ramps down).
  std::map<std::uint64_t, std::pair<double, double>> profile_out;
  std::vector<std::uint64_t> done;
  if (!ramping_down_) {
    for (const auto& n : nodes_) {
      if (n.kind != NodeKind::Profile) continue;
      // Creates the entry on a node's first tick, which the planned flag below then fills.
      auto& m = motion_[n.id];
      // A held axis repeats where its move begins: its first step comes once the drive follows.
      const bool held = n.id <= 0xFF && held_axes_.contains(static_cast<std::uint8_t>(n.id));
      // The planning tick takes no step, so the first value is the start position. A held axis is
      // planned too, but not advanced.
      if (!m.planned) {
        m.profile = TrapezoidProfile::plan(n.params.target, n.params.start, 0, n.params.vmax, n.params.amax,
                                           n.params.dmax);
        m.planned = true;
      } else if (!held) {
        m.profile.sample(dt);
      }
      profile_out[n.id] = {m.profile.position, m.profile.velocity};
      // The reported flag keeps a finished move from raising its event again on later ticks.
      if (m.profile.finished && !m.reported) {
        m.reported = true;
        done.push_back(n.id);
      }
    }
  }

  // 2. Stop plans.
  std::map<std::uint64_t, std::pair<double, double>> stop_out;
  std::vector<std::uint64_t> finished;
  for (auto& [id, plan] : stop_plans_) {
    const auto s = plan.advance(dt);
    stop_out[id] = {s.value, s.derivative};
    // Collected first and erased after the loop, because erasing here would invalidate the running
    // iteration.
    if (s.finished) finished.push_back(id);
  }
  std::vector<std::uint8_t> stopped_axes;
  for (auto id : finished) {
    stop_plans_.erase(id);
    const auto axis = static_cast<std::uint8_t>(id & 0xFF);
    // The range test matters because the cast cuts the id to one byte: node 1003 would otherwise
    // pass as axis 235.
    if (id <= 0xFF && axis_stops_.erase(axis) > 0) {
      stopped_axes.push_back(axis);
      emit_event(EngineEvent::AxisStopped{axis});
    }
  }
  // Draining starts in the tick that ends the last plan, and this tick's rest values are still
  // queued below.
  if (ramping_down_ && stop_plans_.empty()) {
    ramping_down_ = false;
    draining_ = true;
    drain_since_ = now;
  }

  // 3. Finished moves.
  for (auto id : done) emit_event(EngineEvent::TrajectoryDone{id});

  // 4. Node values in order.
  std::vector<PortValue> values;
  std::vector<std::pair<const GraphNode*, double>> outputs;
  // Looks up a value computed earlier in this tick. The order puts a source before its outputs, so
  // a connected source has normally been stored by then.
  const auto value_now = [&](std::uint64_t node, std::uint8_t port) -> std::optional<double> {
    for (const auto& v : values)
      if (v.node == node && v.port == port) return v.value;
    return std::nullopt;
  };
  for (auto id : order_) {
    const GraphNode* n = find(id);
    if (!n) continue;
    std::pair<double, double> out{0, 0};
    switch (n->kind) {
      case NodeKind::Signal:
        if (auto it = stop_out.find(id); it != stop_out.end())
          out = it->second;
        else
          out = waveform(n->params, ts);
        break;
      case NodeKind::Profile:
        if (auto it = stop_out.find(id); it != stop_out.end()) {
          out = it->second;
        } else if (auto p = profile_out.find(id); p != profile_out.end()) {
          out = p->second;
        } else {
          // Ramping down without a plan of its own: hold the last position rather than jump to 0.
          auto last = last_values_.find({id, 0});
          out = {last != last_values_.end() ? last->second : 0.0, 0.0};
        }
        break;
      case NodeKind::SetpointToggle: {
        const double rate = rate_hz_;
        // The period in ticks: 500 ms at 1000 Hz is 500. It is at least one tick, so 2 ms at 100
        // Hz gives 1 rather than 0.2.
        const double period = std::max(std::max(n->params.period_ms, 2.0) / 1000.0 * rate, 1.0);
        const double ticks = ts * rate;
        const std::uint64_t k = std::isnan(ticks) ? 0 : detail::saturating_floor(ticks / period);
        // The second value is 15 in the first tick of a period and 31 afterwards, so bit 4 drops
        // and rises again for each new position. At 1000 Hz and 500 ms, tick 500 gives position_b
        // with 15 and tick 501 gives 31.
        out = {k % 2 == 0 ? n->params.position_a : n->params.position_b,
               std::fmod(ticks, period) < 1 ? 15.0 : 31.0};
        break;
      }
      case NodeKind::Output: {
        const GraphEdge* e = first_edge_to(id);
        if (!e) continue;
        double v = 0;
        // A new stream's first frame carries its current set-point, not 0; a stop's last frame
        // carries its rest value, as no later tick would send it.
        const bool fresh_first = std::find(finished.begin(), finished.end(), e->from) != finished.end();
        auto last = last_values_.find({e->from, e->from_port});
        auto fresh = value_now(e->from, e->from_port);
        if (fresh_first && fresh)
          v = *fresh;
        else if (last != last_values_.end())
          v = last->second;
        else if (fresh)
          v = *fresh;
        if (n->params.enabled) outputs.emplace_back(n, v);
        continue;
      }
    }
    // Outputs have left through continue, so only source nodes get stored values.
    values.push_back({id, 0, out.first});
    values.push_back({id, 1, out.second});
  }

  // 5. This tick's values are what the outputs read on the next one.
  for (const auto& v : values) last_values_[{v.node, v.port}] = v.value;

  // 6. One frame per COB-ID.
  pack(outputs);

  // An axis whose stop finished sent its rest value above; only now does its chain go quiet.
  for (auto axis : stopped_axes) set_chain_enabled(axis, false);
}

// Outputs sharing a COB-ID are merged into one frame, in order of first appearance. Uncovered
// bytes stay 0 and the length runs to the furthest value: four bytes at offset 0 and two at offset
// 4 give 6.
void GraphEngine::pack(const std::vector<std::pair<const GraphNode*, double>>& outputs) {
  std::vector<std::uint32_t> cobs;
  for (const auto& [n, v] : outputs) {
    const auto cob = output_cob_id(n->params);
    if (std::find(cobs.begin(), cobs.end(), cob) == cobs.end()) cobs.push_back(cob);
  }
  for (const auto cob : cobs) {
    std::array<std::uint8_t, 8> data{};
    std::uint8_t len = 0;
    bool fits = true;
    for (const auto& [n, v] : outputs) {
      if (output_cob_id(n->params) != cob) continue;
      const auto& p = n->params;
      const std::uint8_t size = size_of(p.value_type);
      // A four-byte value at offset 6 would end at 10, so the whole frame for this COB-ID is
      // dropped. The flag limits the error to one report instead of one per tick.
      if (p.byte_offset + size > 8) {
        fits = false;
        if (!overflow_reported_) {
          overflow_reported_ = true;
          emit_event(EngineEvent::Error{tr("graph.err_overflow")});
        }
        break;
      }
      if (p.value_type == RpdoValueType::U16 && p.object == 0x6040)
        pack_controlword(*n, data);
      else
        pack_rpdo_value(data, p.value_type, p.byte_offset, v);
      len = std::max<std::uint8_t>(len, p.byte_offset + size);
    }
    if (!fits) continue;
    tx_queue_.emplace_back(cob, len, data);
    ++generated_;
  }
}

void GraphEngine::pack_controlword(const GraphNode& n, std::array<std::uint8_t, 8>& data) {
  const auto& p = n.params;
  const GraphEdge* e = first_edge_to(n.id);
  // Step 5 has already stored this tick's values, so the controlword is current while a position
  // output of the same node still carries the previous tick's. In the example of tick 500, the old
  // position goes out with 15, and tick 501 sends the new one with 31.
  if (e && e->from_port == 1) {
    const GraphNode* src = find(e->from);
    auto last = last_values_.find({e->from, 1});
    if (src && src->kind == NodeKind::SetpointToggle && last != last_values_.end()) {
      pack_rpdo_value(data, RpdoValueType::U16, p.byte_offset, last->second);
      return;
    }
  }
  // Bit 4 is cleared from the base word, so only the toggle below can set it.
  auto cw = static_cast<std::uint16_t>(p.base_controlword & ~0x10u);
  if (p.toggle_setpoint) {
    // The first frame has the bit clear and later ones alternate: base 0x000F gives 0x0F, 0x1F,
    // 0x0F.
    auto it = setpoint_toggles_.find(n.id);
    if (it == setpoint_toggles_.end()) {
      setpoint_toggles_[n.id] = true;
    } else {
      if (it->second) cw |= 0x10;
      it->second = !it->second;
    }
  }
  // Low byte first. The size check in pack keeps the offset at 6 or less, so the second byte stays
  // inside the array.
  data[p.byte_offset] = static_cast<std::uint8_t>(cw);
  data[p.byte_offset + 1] = static_cast<std::uint8_t>(cw >> 8);
}

}  // namespace graph_engine
