#include "scratch/bridge/stream_job.hpp"

#include <array>

#include "data/types.hpp"

namespace scratch::bridge {

namespace {

using graph_engine::EngineCommand;
using graph_engine::NodeKind;
using graph_engine::NodeParams;
using graph_engine::OutputSpec;
using graph_engine::SignalShape;

double from_dictionary(const std::vector<data::OdEntry>& od, std::uint16_t index, double fallback) {
  const auto* e = data::find_entry(od, index, 0);
  if (!e) return fallback;
  const auto parsed = data::parse_value(e->default_value, e->data_type);
  return parsed ? static_cast<double>(parsed->value) : fallback;
}

}  // namespace

ResolvedPtp resolve_ptp(const std::optional<interp::MotionProfile>& profile, const std::vector<data::OdEntry>& od,
                        std::uint16_t object) {
  interp::MotionProfile::PointToPoint given;
  if (profile)
    if (const auto* p = profile->get_if<interp::MotionProfile::PointToPoint>()) given = *p;
  ResolvedPtp r{given, false, std::nullopt};
  const auto resolve = [&](double& v, std::uint16_t index, double fallback) {
    if (v > 0) return;  // NaN is not above 0
    const double given_v = v;
    v = from_dictionary(od, index, fallback);
    if (!(v == given_v)) r.fell_back = true;  // a NaN given always differs
  };
  resolve(r.ptp.vmax, 0x6081, 50000);
  resolve(r.ptp.amax, 0x6083, 500000);
  resolve(r.ptp.dmax, 0x6084, 500000);
  if (object == 0x607A)
    if (const double limit = from_dictionary(od, 0x607F, 0); limit > 0 && r.ptp.vmax > limit) {
      r.limited_from = r.ptp.vmax;
      r.ptp.vmax = limit;
    }
  return r;
}

SignalShape waveform_shape(std::uint8_t number) {
  static constexpr std::array<SignalShape, 9> kShapes{SignalShape::Sine,     SignalShape::Square, SignalShape::Triangle,
                                                      SignalShape::Sawtooth, SignalShape::Ramp,   SignalShape::Trapezoid,
                                                      SignalShape::Step,     SignalShape::SCurve, SignalShape::Chirp};
  if (number == 0 || number > kShapes.size()) return SignalShape::Sine;
  return kShapes[number - 1];
}

std::vector<EngineCommand> motion_job_commands(const ScratchStreamJob& job, std::uint32_t sync_period_us,
                                               bool engine_running) {
  NodeParams main = graph_engine::default_params(job.node);
  main.rpdo_number = 1;
  main.value_type = graph_engine::RpdoValueType::I32;
  main.base_controlword = 0x000F;
  NodeKind kind = NodeKind::Signal;
  if (const auto* ptp = job.profile.get_if<interp::MotionProfile::PointToPoint>()) {
    kind = NodeKind::Profile;
    main.start = job.start;
    main.target = job.target;
    main.vmax = ptp->vmax;
    main.amax = ptp->amax;
    main.dmax = ptp->dmax;
    main.stop_decel = ptp->dmax;
    main.amplitude = 1000.0;
    main.shape = SignalShape::Sine;
  } else if (const auto* w = job.profile.get_if<interp::MotionProfile::Waveform>()) {
    main.amplitude = w->amplitude;
    main.frequency = w->frequency;
    main.offset = w->offset;
    main.duty = w->duty;
    main.phase_deg = w->phase;
    main.end_frequency = w->freq_end;
    main.stop_decel = w->dmax;
    main.shape = waveform_shape(w->profile);
  }

  const auto output = [&](std::uint16_t object, graph_engine::RpdoValueType type, std::uint8_t offset, bool connect,
                          std::uint8_t port) {
    OutputSpec o;
    o.params = graph_engine::default_params(job.node);
    o.params.cob_id = job.cob_id;
    o.params.amplitude = 1000.0;
    o.params.shape = SignalShape::Sine;
    o.params.rpdo_number = 1;
    o.params.base_controlword = 0x000F;
    o.params.object = object;
    o.params.value_type = type;
    o.params.byte_offset = offset;
    o.connect = connect;
    o.source_port = port;
    return o;
  };
  std::vector<OutputSpec> outputs{output(job.object, job.value_type, job.byte_offset, true, 0)};
  // Only a velocity offset is fed (the main node's derivative); a torque offset stays 0. A node
  // without the object streams its target alone.
  if (job.ff_object != 0)
    outputs.push_back(output(job.ff_object, job.ff_value_type, job.ff_byte_offset, job.ff_object == 0x60B1, 1));

  std::vector<EngineCommand> out;
  out.emplace_back(EngineCommand::InstallAxis{std::move(outputs), kind, main, job.node});
  out.emplace_back(EngineCommand::SetSyncPeriodUs{sync_period_us});
  out.emplace_back(EngineCommand::SetTxIntervalMs{10});
  if (!engine_running) out.emplace_back(EngineCommand::Start{});
  // The drive stands halted until the stream's set-points are out; the move begins when the halt lifts.
  // A velocity held meanwhile is the halt's own zero: a drive that ignores the halt bit in the cyclic
  // modes would follow a velocity read before the halt (the ramp starts from the drive's velocity
  // when the halt lifts).
  out.emplace_back(EngineCommand::SetAxisTarget{job.object == 0x60FF ? 0.0 : job.start, job.target, job.node, true});
  return out;
}

}  // namespace scratch::bridge
