// The graph engine stepped by hand: commands, profiles and stop plans, evaluation and packing, the
// generation stage and the TX pacing against a recording link. Time is chosen by the test.
#include "graph_engine/engine.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <mutex>
#include <thread>

#include "graph_engine/engine_channel.hpp"
#include "graph_engine/pack.hpp"
#include "orv_common/i18n.hpp"

using namespace graph_engine;
using namespace std::chrono_literals;
using C = EngineCommand;

namespace {

class RecordingLink final : public EngineLink {
 public:
  void send_can_batch(std::span<const RawCanFrame> frames) override {
    std::lock_guard l(m_);
    batches_.emplace_back(frames.begin(), frames.end());
  }
  void gateway_od_write(std::uint16_t index, std::uint8_t sub, std::uint8_t size, std::uint32_t value) override {
    std::lock_guard l(m_);
    od_writes_.push_back({index, sub, size, value});
  }
  struct OdWrite {
    std::uint16_t index;
    std::uint8_t sub;
    std::uint8_t size;
    std::uint32_t value;
    bool operator==(const OdWrite&) const = default;
  };
  std::vector<std::vector<RawCanFrame>> batches() const {
    std::lock_guard l(m_);
    return batches_;
  }
  std::vector<RawCanFrame> frames() const {
    std::lock_guard l(m_);
    std::vector<RawCanFrame> all;
    for (const auto& b : batches_) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
  std::vector<OdWrite> od_writes() const {
    std::lock_guard l(m_);
    return od_writes_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::vector<RawCanFrame>> batches_;
  std::vector<OdWrite> od_writes_;
};

const Instant t0 = Instant{} + 1h;

class Engine : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_locale("en"); }

  GraphEngine make() { return GraphEngine({link, link_up, fifo, events}, t0); }
  std::vector<EngineEvent> take() { return events->take(); }
  template <class E>
  std::vector<E> taken() {
    std::vector<E> out;
    for (auto& e : take())
      if (auto* x = e.get_if<E>()) out.push_back(*x);
    return out;
  }
  /// Passes every millisecond from `from` for `ms` milliseconds; returns the time of the last.
  Instant run(GraphEngine& e, Instant from, int ms) {
    Instant now = from;
    for (int i = 1; i <= ms; ++i) {
      now = from + std::chrono::milliseconds(i);
      e.pass(now);
    }
    return now;
  }

  std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
  std::shared_ptr<std::atomic<bool>> link_up = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<TxFifoReport> fifo = std::make_shared<TxFifoReport>();
  std::shared_ptr<EventList> events = std::make_shared<EventList>();
};

NodeParams output(std::uint16_t object, RpdoValueType type, std::uint8_t rpdo, std::uint8_t node,
                  std::uint8_t offset) {
  NodeParams p = default_params(node);
  p.object = object;
  p.value_type = type;
  p.rpdo_number = rpdo;
  p.byte_offset = offset;
  return p;
}

NodeParams profile(double start, double target, double vmax, double amax, double stop_decel = 0) {
  NodeParams p = default_params();
  p.start = start;
  p.target = target;
  p.vmax = vmax;
  p.amax = p.dmax = amax;
  p.stop_decel = stop_decel;
  return p;
}

NodeParams constant(double value, double stop_decel = 0) {
  NodeParams p = default_params();
  p.shape = SignalShape::Constant;
  p.amplitude = value;
  p.stop_decel = stop_decel;
  return p;
}

/// A position axis on RPDO 1 of `axis`, target position as I32 at offset 0.
C::InstallAxis position_axis(std::uint8_t axis, NodeParams main) {
  return {{{output(0x607A, RpdoValueType::I32, 1, axis, 0), true, 0}}, NodeKind::Profile, main, axis};
}

std::int32_t i32_at(const RawCanFrame& f, std::size_t offset) {
  return static_cast<std::int32_t>(f.data[offset] | f.data[offset + 1] << 8 | f.data[offset + 2] << 16 |
                                   static_cast<std::uint32_t>(f.data[offset + 3]) << 24);
}

}  // namespace

// ---- commands and handle ---------------------------------------------------------------------

TEST_F(Engine, CommandsClampTheirSettings) {
  struct Case {
    const char* what;
    EngineCommand command;
    std::uint32_t rate_hz;
    Clock::duration tx_interval;
  };
  const Case cases[] = {
      {"tx interval 0", C::SetTxIntervalMs{0}, 1000, 1ms},
      {"tx interval 250", C::SetTxIntervalMs{250}, 1000, 100ms},
      {"rate 5", C::SetRateHz{5}, 10, 10ms},
      {"rate 20000", C::SetRateHz{20000}, 10000, 10ms},
      {"sync 2000", C::SetSyncPeriodUs{2000}, 500, 10ms},
      {"sync 200000", C::SetSyncPeriodUs{200000}, 10, 10ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = make();
    e.execute(c.command, t0);
    EXPECT_EQ(e.rate_hz(), c.rate_hz);
    EXPECT_EQ(e.tick(), std::chrono::nanoseconds(1'000'000'000 / c.rate_hz));
    EXPECT_EQ(e.tx_interval(), c.tx_interval);
  }
}

TEST_F(Engine, StartAndStopReportOnlyChanges) {
  auto e = make();
  e.execute(C::Stop{false}, t0);
  e.execute(C::Start{}, t0);
  e.execute(C::Start{}, t0 + 1ms);
  e.execute(C::Stop{false}, t0 + 2ms);
  e.execute(C::Stop{false}, t0 + 3ms);
  const auto got = take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].is<EngineEvent::Started>());
  EXPECT_TRUE(got[1].is<EngineEvent::Stopped>());
}

TEST_F(Engine, InstallAxisReplacesOnlyItsOwnChain) {
  auto e = make();
  e.execute(position_axis(1, profile(0, 10, 1, 1)), t0);
  e.execute(position_axis(2, profile(0, 20, 1, 1)), t0);
  // Axis 1 again, now with one connected and one unconnected output.
  e.execute(C::InstallAxis{{{output(0x607A, RpdoValueType::I32, 1, 1, 0), true, 0},
                            {output(0x60B1, RpdoValueType::I32, 1, 1, 4), false, 0}},
                           NodeKind::Profile, profile(5, 50, 1, 1), 1},
            t0);
  std::vector<std::uint64_t> ids;
  for (const auto& n : e.nodes()) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 1016, 1, 1008, 1009, 1015}));
  EXPECT_EQ(e.nodes()[2].params.target, 50);
  EXPECT_EQ(e.nodes()[5].kind, NodeKind::Signal);
  const std::vector<GraphEdge> want{{2, 0, 1016, 0}, {1, 0, 1008, 0}, {1015, 0, 1009, 0}};
  EXPECT_EQ(e.edges(), want);
  EXPECT_EQ(e.order(), (std::vector<std::uint64_t>{1, 2, 1008, 1015, 1009, 1016}));

  // All outputs connected: no feeder.
  e.execute(position_axis(1, profile(0, 10, 1, 1)), t0);
  for (const auto& n : e.nodes()) EXPECT_NE(n.id, 1015u);
}

TEST_F(Engine, MoveToIgnoresNodesThatAreNoProfile) {
  auto e = make();
  e.execute(position_axis(1, profile(0, 10, 1, 1)), t0);
  for (std::uint64_t id : {1008ull, 77ull}) e.execute(C::MoveTo{id, 99}, t0);
  EXPECT_TRUE(e.motion().empty());
  e.execute(C::MoveTo{1, 99}, t0);
  ASSERT_TRUE(e.motion().contains(1));
  EXPECT_EQ(e.motion().at(1).profile.target, 99);
}

TEST_F(Engine, MoveToBeforeTheFirstTickStartsFromTheNodesStart) {
  auto e = make();
  e.execute(position_axis(1, profile(5000, 5000, 100, 1000)), t0);
  e.execute(C::Start{}, t0);
  e.execute(C::MoveTo{1, 6000}, t0);
  EXPECT_EQ(e.motion().at(1).profile.start, 5000);
  e.pass(t0 + 1ms);
  for (const auto& f : e.tx_queue()) {
    EXPECT_GE(i32_at(f, 0), 5000);
    EXPECT_LT(i32_at(f, 0), 5010);
  }
}

TEST(GraphEngineHandle, TakeEventsReturnsEachEventOnce) {
  auto [handle, rx] = graph_engine::channel();
  EXPECT_TRUE(handle.take_events().empty());
  handle.events()->push(EngineEvent::Started{});
  handle.events()->push(EngineEvent::AxisStopped{3});
  const auto first = handle.take_events();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0].is<EngineEvent::Started>());
  EXPECT_EQ(first[1], EngineEvent(EngineEvent::AxisStopped{3}));
  EXPECT_TRUE(handle.take_events().empty());

  handle.send(C::Start{});
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got.value, EngineCommand(C::Start{}));
}

TEST(GraphEngineHandle, TheThreadRunsCommandsAndEndsWithItsLastHandle) {
  auto link = std::make_shared<RecordingLink>();
  auto up = std::make_shared<std::atomic<bool>>(true);
  auto fifo = std::make_shared<TxFifoReport>();
  std::weak_ptr<RecordingLink> watch = link;
  {
    auto engine = spawn(link, up, fifo);
    link.reset();
    engine.send(C::SetSyncPeriodUs{0});
    engine.send(C::InstallAxis{{{output(0x60FF, RpdoValueType::I32, 1, 4, 0), false, 0}}, NodeKind::Signal,
                               constant(0), 4});
    engine.send(C::Start{});
    const auto deadline = Clock::now() + 10s;
    bool started = false;
    while (!started && Clock::now() < deadline) {
      for (auto& e : engine.take_events()) started = started || e.is<EngineEvent::Started>();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(started);
    auto l = watch.lock();
    while (l && l->frames().empty() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(l);
    EXPECT_FALSE(l->frames().empty());
    EXPECT_EQ(l->frames().front().id, 0x204u);
  }
  // The engine lets go of the link once its channel has closed.
  const auto deadline = Clock::now() + 10s;
  while (!watch.expired() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
}

// ---- profiles and stop plans -----------------------------------------------------------------

TEST(TrapezoidProfile, PlansAndSamplesTheMove) {
  auto p = TrapezoidProfile::plan(100, 0, 0, 10, 5, 5);
  EXPECT_DOUBLE_EQ(p.t_acc, 2);
  EXPECT_DOUBLE_EQ(p.t_cruise, 8);
  EXPECT_DOUBLE_EQ(p.t_dec, 2);
  for (int i = 0; i < 1000; ++i) p.sample(0.001);
  EXPECT_NEAR(p.position, 2.5, 1e-9);
  std::uint64_t steps_to_finish = 0;
  while (!p.finished) p.sample(0.001), steps_to_finish = p.steps;
  EXPECT_EQ(steps_to_finish, 12000u);
  EXPECT_EQ(p.position, 100);
  EXPECT_EQ(p.velocity, 0);

  auto tri = TrapezoidProfile::plan(10, 0, 0, 10, 10, 10);
  EXPECT_DOUBLE_EQ(tri.t_cruise, 0);
  EXPECT_DOUBLE_EQ(tri.t_total, 2);
  double peak = 0;
  while (!tri.finished) {
    tri.sample(0.001);
    if (tri.velocity > peak) peak = tri.velocity;
    if (tri.steps == 1000) {
      EXPECT_NEAR(tri.velocity, 10, 1e-9);
    }
  }
  EXPECT_NEAR(peak, 10, 0.02);
}

TEST(TrapezoidProfile, ReverseStartVelocityOvershootsAndReturns) {
  auto p = TrapezoidProfile::plan(0, 0, 10, 10, 10, 10);
  double furthest = 0;
  while (!p.finished) {
    p.sample(0.001);
    furthest = std::max(furthest, p.position);
  }
  EXPECT_NEAR(furthest, 5, 0.01);  // the braking distance
  EXPECT_EQ(p.position, 0);
}

TEST(TrapezoidProfile, SanitisesItsLimits) {
  EXPECT_DOUBLE_EQ(TrapezoidProfile::plan(100, 0, 0, 0, 3, 3).cruise_velocity, 3);
  EXPECT_DOUBLE_EQ(TrapezoidProfile::plan(100, 0, 0, -1, 3, 3).cruise_velocity, 3);
  const auto p = TrapezoidProfile::plan(100, 0, 0, 10, 0, NAN);
  EXPECT_DOUBLE_EQ(p.accel, 1);
  EXPECT_DOUBLE_EQ(p.decel, -1);
  auto inf = TrapezoidProfile::plan(INFINITY, 7, 0, 10, 1, 1);
  EXPECT_EQ(inf.target, 7);
  inf.sample(0.001);
  EXPECT_TRUE(inf.finished);
}

TEST_F(Engine, StopPlansBringSourcesToRest) {
  // A velocity chain at 200 ramps down in 2 s; a position chain at 1000 moving at +50 (a sawtooth
  // caught mid-period) brakes to 1050 in 2 s.
  auto e = make();
  e.execute(C::InstallAxis{{{output(0x60FF, RpdoValueType::I32, 1, 1, 0), true, 0}}, NodeKind::Signal,
                           constant(200, 100), 1},
            t0);
  NodeParams saw = default_params();
  saw.shape = SignalShape::Sawtooth;
  saw.amplitude = 25;
  saw.offset = 1000;
  saw.stop_decel = 25;
  e.execute(C::InstallAxis{{{output(0x607A, RpdoValueType::I32, 1, 2, 0), true, 0}}, NodeKind::Signal, saw, 2},
            t0);
  e.evaluate_tick(0.5, 0.001, t0);

  auto ramp = e.stop_plan(1);
  ASSERT_TRUE(ramp);
  for (int i = 1; i <= 1000; ++i) {
    const auto s = ramp->advance(0.001);
    if (i == 1000) {
      EXPECT_NEAR(s.value, 100, 1e-9);
      EXPECT_NEAR(s.derivative, -100, 1e-9);
      EXPECT_FALSE(s.finished);
    }
  }

  auto brake = e.stop_plan(2);
  ASSERT_TRUE(brake);
  StopPlan::Step s;
  int steps = 0;
  while (!s.finished && steps < 10000) s = brake->advance(0.001), ++steps;
  EXPECT_EQ(steps, 2000);
  EXPECT_EQ(s.value, 1050);

  // A position chain with stop deceleration 0, and one at rest, need no plan.
  e.execute(position_axis(3, profile(0, 100, 10, 10, 0)), t0);
  e.execute(position_axis(4, profile(0, 0, 10, 10, 5)), t0);
  EXPECT_FALSE(e.stop_plan(3));
  EXPECT_FALSE(e.stop_plan(4));
}

TEST_F(Engine, SmoothStopRampsDownThenDrainsAndStops) {
  auto e = make();
  e.execute(C::InstallAxis{{{output(0x60FF, RpdoValueType::I32, 1, 1, 0), true, 0}}, NodeKind::Signal,
                           constant(200, 2000), 1},
            t0);
  e.execute(C::Start{}, t0);
  auto now = run(e, t0, 50);
  e.execute(C::Stop{true}, now);
  EXPECT_TRUE(e.ramping_down());
  take();
  now = run(e, now, 1000);
  EXPECT_FALSE(e.running());
  EXPECT_EQ(taken<EngineEvent::Stopped>().size(), 1u);
  const auto frames = link->frames();
  ASSERT_FALSE(frames.empty());
  // Ended at rest: the ramp's last value went out although no tick follows it, and nothing after.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(i32_at(frames.back(), 0), 0);
  EXPECT_GT(i32_at(frames[frames.size() - 2], 0), 0);
  EXPECT_LE(i32_at(frames[frames.size() - 2], 0), 6);
}

TEST_F(Engine, SmoothAxisStopSendsTheRestValueThenGoesQuiet) {
  auto e = make();
  e.execute(C::InstallAxis{{{output(0x60FF, RpdoValueType::I32, 1, 1, 0), true, 0}}, NodeKind::Signal,
                           constant(200, 2000), 1},
            t0);
  e.execute(position_axis(2, profile(0, 0, 1, 1)), t0);
  e.execute(C::Start{}, t0);
  auto now = run(e, t0, 50);
  e.execute(C::StopAxis{true, 1}, now);
  take();
  run(e, now, 500);
  EXPECT_EQ(taken<EngineEvent::AxisStopped>(), std::vector<EngineEvent::AxisStopped>{{1}});
  std::vector<std::int32_t> axis1;
  for (const auto& f : link->frames())
    if (f.id == 0x201) axis1.push_back(i32_at(f, 0));
  ASSERT_GE(axis1.size(), 2u);
  EXPECT_EQ(axis1.back(), 0);
  EXPECT_TRUE(e.running());  // the other axis streams on
  EXPECT_EQ(e.frames_per_tick(), 1u);
}

TEST_F(Engine, StopAxisDisablesTheChainAndReports) {
  auto e = make();
  e.execute(C::InstallAxis{{{output(0x6040, RpdoValueType::U16, 1, 1, 0), false, 0}}, NodeKind::Profile,
                           profile(0, 0, 1, 1, 10), 1},
            t0);
  e.execute(C::Start{}, t0);
  e.execute(C::StopAxis{true, 1}, t0);  // drives only 0x6040: stopped at once
  EXPECT_EQ(taken<EngineEvent::AxisStopped>(), std::vector<EngineEvent::AxisStopped>{{1}});
  for (const auto& n : e.nodes())
    if (n.id != 1) {
      EXPECT_FALSE(n.params.enabled) << n.id;
    }
  EXPECT_EQ(e.frames_per_tick(), 0u);
  e.execute(C::SetAxisTarget{0, 10, 1}, t0);
  EXPECT_EQ(e.frames_per_tick(), 1u);
}

// ---- order, evaluation, packing --------------------------------------------------------------

TEST_F(Engine, OrderTakesTheSmallestReadyIdFirst) {
  auto e = make();
  std::vector<GraphNode> nodes{{constant(0), 3, NodeKind::Signal},
                               {constant(0), 1, NodeKind::Output},
                               {constant(0), 2, NodeKind::Signal}};
  e.execute(C::ReplaceGraph{nodes, {{3, 0, 1, 0}, {2, 0, 1, 0}}}, t0);
  EXPECT_TRUE(e.order_valid());
  EXPECT_EQ(e.order(), (std::vector<std::uint64_t>{2, 3, 1}));
  EXPECT_TRUE(take().empty());

  struct Bad {
    const char* what;
    std::vector<GraphNode> nodes;
    std::vector<GraphEdge> edges;
  };
  const Bad bad[] = {
      {"self edge", {{constant(0), 1, NodeKind::Signal}}, {{1, 0, 1, 0}}},
      {"repeated id", {{constant(0), 4, NodeKind::Signal}, {constant(0), 4, NodeKind::Signal}}, {}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    e.execute(C::ReplaceGraph{b.nodes, b.edges}, t0);
    EXPECT_FALSE(e.order_valid());
    EXPECT_EQ(taken<EngineEvent::Error>(),
              std::vector<EngineEvent::Error>{{"Graph has a cycle (not a DAG) — evaluation halted"}});
    e.evaluate_tick(0, 0.001, t0);
    EXPECT_TRUE(e.tx_queue().empty());
  }
}

TEST_F(Engine, OverflowingOutputSkipsItsFrameAndReportsOnce) {
  auto e = make();
  e.execute(C::InstallAxis{{{output(0x60FF, RpdoValueType::I32, 1, 1, 0), true, 0},
                            {output(0x6071, RpdoValueType::I16, 1, 1, 7), true, 0},
                            {output(0x60FF, RpdoValueType::I32, 2, 1, 0), true, 0}},
                           NodeKind::Signal, constant(5), 1},
            t0);
  for (int i = 0; i < 5; ++i) e.evaluate_tick(i * 0.001, 0.001, t0);
  EXPECT_EQ(taken<EngineEvent::Error>().size(), 1u);
  ASSERT_EQ(e.tx_queue().size(), 5u);
  for (const auto& f : e.tx_queue()) EXPECT_EQ(f.id, 0x301u);
  // Installing again re-arms the report.
  e.execute(C::InstallAxis{{{output(0x6071, RpdoValueType::I16, 1, 1, 7), true, 0}}, NodeKind::Signal,
                           constant(5), 1},
            t0);
  e.evaluate_tick(0, 0.001, t0);
  EXPECT_EQ(taken<EngineEvent::Error>(),
            std::vector<EngineEvent::Error>{{"RPDO byte offset + data type exceeds 8 bytes — frame skipped"}});
}

TEST_F(Engine, OutputsShareAFramePerCobId) {
  auto e = make();
  auto explicit_cob = output(0x60FF, RpdoValueType::I32, 1, 1, 0);
  explicit_cob.cob_id = 0x1234;
  e.execute(C::InstallAxis{{{output(0x60FF, RpdoValueType::I16, 2, 5, 0), true, 0},
                            {output(0x60B1, RpdoValueType::U8, 2, 5, 4), true, 1},
                            {explicit_cob, true, 0}},
                           NodeKind::Signal, constant(300), 5},
            t0);
  e.evaluate_tick(0, 0.001, t0);
  e.evaluate_tick(0.001, 0.001, t0);
  ASSERT_EQ(e.tx_queue().size(), 4u);
  const auto& f = e.tx_queue()[2];
  EXPECT_EQ(f.id, 0x305u);
  EXPECT_EQ(f.len, 5);
  EXPECT_EQ(f.data, (std::array<std::uint8_t, 8>{0x2C, 0x01, 0, 0, 0, 0, 0, 0}));  // 300, then derivative 0
  EXPECT_EQ(e.tx_queue()[3].id, 0x234u);
}

TEST(PackRpdoValue, ClampsTruncatesAndRounds) {
  struct Case {
    RpdoValueType type;
    double v;
    std::uint32_t want;
  };
  const Case cases[] = {
      {RpdoValueType::I32, 3e9, 2147483647u},
      {RpdoValueType::I32, -3e9, 0x80000000u},
      {RpdoValueType::I32, -2.7, static_cast<std::uint32_t>(-2)},
      {RpdoValueType::U16, -5, 0},
      {RpdoValueType::U16, 70000, 65535},
      {RpdoValueType::I8, -200, 0x80},
      {RpdoValueType::U8, 255.9, 255},
      {RpdoValueType::I16, NAN, 0},
      {RpdoValueType::U32, 5e9, 0xFFFFFFFFu},
      {RpdoValueType::F32, 0.1, std::bit_cast<std::uint32_t>(0.1f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    std::array<std::uint8_t, 8> d{};
    d.fill(0xEE);
    pack_rpdo_value(d, c.type, 2, c.v);
    const auto n = size_of(c.type);
    std::uint32_t got = 0;
    for (int i = 0; i < n; ++i) got |= static_cast<std::uint32_t>(d[2 + i]) << (8 * i);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(d[1], 0xEE);
    EXPECT_EQ(d[2 + n], 0xEE);
  }
}

TEST(Waveform, ShapesAtChosenTimes) {
  NodeParams sq = default_params();
  sq.shape = SignalShape::Square;
  sq.duty = 0.25;
  sq.amplitude = 2;
  sq.offset = 1;
  EXPECT_DOUBLE_EQ(waveform(sq, 0.1).first, 3);
  EXPECT_DOUBLE_EQ(waveform(sq, 0.5).first, -1);
  NodeParams c = constant(7);
  c.offset = 100;
  EXPECT_EQ(waveform(c, 0.3), (std::pair<double, double>{7, 0}));
  NodeParams tri = default_params();
  tri.shape = SignalShape::Triangle;
  tri.amplitude = 1;
  EXPECT_NEAR(waveform(tri, -0.5).first, 1, 1e-12);  // phase wraps into [0, 1) for negative times
  EXPECT_DOUBLE_EQ(waveform(tri, 0.75).second, -4);
}

TEST_F(Engine, SetpointToggleAndControlwordToggle) {
  auto e = make();
  NodeParams toggle = default_params();
  toggle.period_ms = 500;
  toggle.position_a = 11;
  toggle.position_b = 22;
  auto cw = output(0x6040, RpdoValueType::U16, 1, 9, 0);
  auto toggling = output(0x6040, RpdoValueType::U16, 2, 9, 0);
  toggling.toggle_setpoint = true;
  e.execute(C::ReplaceGraph{{{toggle, 1, NodeKind::SetpointToggle},
                             {cw, 2, NodeKind::Output},
                             {toggling, 3, NodeKind::Output},
                             {output(0x607A, RpdoValueType::I32, 3, 9, 0), 4, NodeKind::Output}},
                            {{1, 1, 2, 0}, {1, 0, 3, 0}, {1, 0, 4, 0}}},
            t0);
  for (double ts : {0.0, 0.001, 0.25, 0.75}) e.evaluate_tick(ts, 0.001, t0);
  std::vector<std::uint16_t> from_toggle, toggled;
  std::vector<std::int32_t> positions;
  for (const auto& f : e.tx_queue()) {
    const auto v = static_cast<std::uint16_t>(f.data[0] | f.data[1] << 8);
    if (f.id == 0x209) from_toggle.push_back(v);
    if (f.id == 0x309) toggled.push_back(v);
    if (f.id == 0x409) positions.push_back(i32_at(f, 0));
  }
  // A controlword fed by the toggle packs this tick's port 1; other outputs lag one tick.
  EXPECT_EQ(from_toggle, (std::vector<std::uint16_t>{15, 31, 31, 31}));
  EXPECT_EQ(toggled, (std::vector<std::uint16_t>{0x000F, 0x001F, 0x000F, 0x001F}));
  EXPECT_EQ(positions, (std::vector<std::int32_t>{11, 11, 11, 11}));  // one tick behind: 0.75 s packs 0.25 s
  EXPECT_EQ(e.last_values().at({1, 0}), 22);
}

// ---- the generation stage and TX pacing ------------------------------------------------------

TEST_F(Engine, CreditFollowsSyncAndCobIds) {
  struct Case {
    const char* what;
    std::uint32_t sync_us;
    std::uint8_t outputs;
    std::uint32_t credit;
    std::size_t queued;  // with the link down
  };
  const Case cases[] = {
      {"one COB-ID, SYNC 1000 us", 1000, 1, 48, 48},
      {"four COB-IDs, four per SYNC", 1000, 4, 103, 100},
      {"no SYNC", 0, 1, 8, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    link_up->store(false);
    auto e = make();
    e.execute(C::SetSyncPeriodUs{c.sync_us}, t0);
    C::InstallAxis install{{}, NodeKind::Signal, constant(1), 1};
    for (std::uint8_t i = 0; i < c.outputs; ++i)
      install.outputs.push_back({output(0x60FF, RpdoValueType::I32, static_cast<std::uint8_t>(i + 1), 1, 0), true, 0});
    e.execute(install, t0);
    e.execute(C::Start{}, t0);
    run(e, t0, 200);
    EXPECT_EQ(e.credit_cap(), c.credit);
    EXPECT_EQ(e.tx_queue().size(), c.queued);
    EXPECT_EQ(e.generated(), c.queued);
    EXPECT_EQ(e.cycles(), 200u);
  }
}

TEST_F(Engine, FramesPerSyncIsWrittenOnceAndAgainAfterSyncRestarts) {
  auto e = make();
  e.execute(C::InstallAxis{{{output(0x60FF, RpdoValueType::I32, 1, 1, 0), false, 0}}, NodeKind::Signal,
                           constant(1), 1},
            t0);
  e.execute(C::Start{}, t0);
  auto now = run(e, t0, 20);
  e.execute(C::SetSyncPeriodUs{0}, now);
  now = run(e, now, 5);
  e.execute(C::SetSyncPeriodUs{2000}, now);
  run(e, now, 5);
  EXPECT_EQ(link->od_writes(), (std::vector<RecordingLink::OdWrite>{{0x2101, 0, 1, 1}, {0x2101, 0, 1, 1}}));
}

TEST_F(Engine, FlushSendsTheBudgetInBatchesOf24) {
  auto e = make();
  e.execute(C::SetSyncPeriodUs{100}, t0);  // ten frames a millisecond: credit 103
  e.execute(C::InstallAxis{{{output(0x60FF, RpdoValueType::I32, 1, 1, 0), true, 0}}, NodeKind::Signal,
                           constant(1), 1},
            t0);
  e.execute(C::Start{}, t0);
  for (int i = 0; i < 50; ++i) e.evaluate_tick(i * 0.0001, 0.0001, t0);
  fifo->store(3);  // occupancy 3: a budget of 100
  take();
  e.flush_tx(t0 + 10ms);
  std::vector<std::size_t> sizes;
  for (const auto& b : link->batches()) sizes.push_back(b.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{24, 24, 2}));
  EXPECT_TRUE(e.tx_queue().empty());
  const auto sent = taken<EngineEvent::FramesSent>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].count, 50u);
  EXPECT_EQ(sent[0].fifo, 3);
  EXPECT_EQ(sent[0].frames.size(), 50u) << "the frames that went, for the drive channels' logs";
}

// The streaming thread woke on every tick (1000 times a second at 1 kHz) although a pass between
// two TX flushes only computes ticks the queue already runs ahead of.
TEST_F(Engine, StreamingWakesForFlushesYetKeepsTheRate) {
  struct Case {
    std::uint32_t sync_us;
    std::uint64_t per_second;  // frames the gateway releases
    int max_passes;            // wake-ups in that second
  };
  for (const Case c : {Case{1000, 1000, 110}, Case{100, 10000, 1700}}) {
    SCOPED_TRACE(c.sync_us);
    auto e = make();
    e.execute(C::SetSyncPeriodUs{c.sync_us}, t0);
    e.execute(C::InstallAxis{{{output(0x60FF, RpdoValueType::I32, 1, 1, 0), true, 0}}, NodeKind::Signal,
                             constant(1), 1},
              t0);
    e.execute(C::Start{}, t0);
    fifo->store(10);
    int passes = 0;
    for (Instant now = t0; now < t0 + 1s; ++passes) {
      const Instant wake = e.next_wake();
      ASSERT_GT(wake, now);
      now = wake;
      e.pass(now);
    }
    EXPECT_LE(passes, c.max_passes);
    // The FIFO level stands still: the estimated release alone opens room, about the rate.
    const auto cap = e.credit_cap();
    EXPECT_GE(e.sent() + cap, c.per_second);
    EXPECT_LE(e.sent(), c.per_second + cap);
  }
}

TEST_F(Engine, FlushTrustsTheDrainRateWhenTheLevelStandsStill) {
  auto e = make();
  e.execute(C::SetTxIntervalMs{1}, t0);
  e.execute(C::InstallAxis{{{output(0x60FF, RpdoValueType::I32, 1, 1, 0), true, 0}}, NodeKind::Signal,
                           constant(1), 1},
            t0);
  e.execute(C::Start{}, t0);
  fifo->store(10);
  run(e, t0, 1000);
  // The level never moves, so only the estimated release of one frame per SYNC opens room: about
  // one frame a millisecond, never more than the credit ahead of it.
  EXPECT_GE(e.sent(), 900u);
  EXPECT_LE(e.sent(), 1000u + 48u);
  EXPECT_GT(e.in_flight(), 900u);
}

TEST_F(Engine, StatisticsAtMostEvery50Ms) {
  auto e = make();
  e.execute(position_axis(1, profile(0, 10, 1, 1)), t0);
  e.execute(C::Start{}, t0);
  run(e, t0, 200);
  const auto stats = taken<EngineEvent::TickStats>();
  ASSERT_EQ(stats.size(), 4u);
  EXPECT_EQ(stats.back().cycles, 200u);
  EXPECT_NEAR(stats.back().hz, 1000, 1);
  EXPECT_FALSE(stats.back().values.empty());
}

// ---- rulings ---------------------------------------------------------------------------------

TEST_F(Engine, FirstFrameOfACspStreamCarriesTheStartPosition) {
  auto e = make();
  e.execute(position_axis(3, profile(150000, 160000, 1000, 10000)), t0);
  e.execute(C::Start{}, t0);
  e.pass(t0 + 1ms);
  ASSERT_FALSE(e.tx_queue().empty());
  EXPECT_EQ(i32_at(e.tx_queue().front(), 0), 150000);
}

// A stream whose drive is still halted stays where it starts, a new goal included; released, it
// moves on from there one tick's step at a time, never from where the move would have been by now.
TEST_F(Engine, AHeldAxisRepeatsItsStartUntilReleasedThenMovesOneStepATime) {
  auto e = make();
  e.execute(position_axis(3, profile(0, 0, 1000, 1e9)), t0);
  e.execute(C::Start{}, t0);
  e.execute(C::SetAxisTarget{5000, 6000, 3, true}, t0);
  EXPECT_TRUE(e.held(3));
  auto now = run(e, t0, 50);
  e.execute(C::MoveTo{3, 7000}, now);
  now = run(e, now, 50);
  const auto values = [&] {
    std::vector<std::int32_t> out;
    for (const auto& f : link->frames()) out.push_back(i32_at(f, 0));
    for (const auto& f : e.tx_queue()) out.push_back(i32_at(f, 0));
    return out;
  };
  const auto held = values();
  ASSERT_GT(held.size(), 50u);
  for (auto v : held) ASSERT_EQ(v, 5000);

  e.execute(C::ReleaseAxis{3}, now);
  EXPECT_FALSE(e.held(3));
  run(e, now, 200);
  const auto all = values();
  ASSERT_GT(all.size(), held.size() + 150);
  // 1000 counts/s at 1000 ticks a second: a count a tick.
  for (std::size_t i = held.size(); i < all.size(); ++i) ASSERT_LE(std::abs(all[i] - all[i - 1]), 1) << i;
  EXPECT_GT(all.back(), 5100);

  // A stream that was never held moves from its first tick.
  e.execute(C::SetAxisTarget{0, 1000, 3}, now);
  EXPECT_FALSE(e.held(3));
}

TEST_F(Engine, ReinstallDoesNotSendTheOldChainsValue) {
  auto e = make();
  e.execute(C::InstallAxis{{{output(0x60FF, RpdoValueType::I32, 1, 2, 0), true, 0}}, NodeKind::Signal,
                           constant(500), 2},
            t0);
  e.execute(C::Start{}, t0);
  auto now = run(e, t0, 30);
  e.execute(C::Stop{false}, now);
  e.execute(C::InstallAxis{{{output(0x60FF, RpdoValueType::I32, 1, 2, 0), true, 0}}, NodeKind::Signal,
                           constant(-7), 2},
            now);
  e.execute(C::Start{}, now);
  e.pass(now + 1ms);
  ASSERT_FALSE(e.tx_queue().empty());
  EXPECT_EQ(i32_at(e.tx_queue().front(), 0), -7);
}

TEST_F(Engine, ProfileWithoutPlanHoldsItsPositionDuringASmoothStop) {
  auto e = make();
  // Axis 1 has a ramp to run; axis 2 is a position chain with stop deceleration 0 (no plan).
  e.execute(C::InstallAxis{{{output(0x60FF, RpdoValueType::I32, 1, 1, 0), true, 0}}, NodeKind::Signal,
                           constant(100, 100), 1},
            t0);
  e.execute(position_axis(2, profile(5000, 5000, 10, 10)), t0);
  e.execute(C::Start{}, t0);
  auto now = run(e, t0, 30);
  e.execute(C::Stop{true}, now);
  ASSERT_TRUE(e.ramping_down());
  run(e, now, 100);
  for (const auto& f : link->frames())
    if (f.id == 0x202) {
      EXPECT_EQ(i32_at(f, 0), 5000);
    }
}

TEST_F(Engine, StartDuringTheDrainKeepsStreaming) {
  auto e = make();
  link_up->store(false);  // nothing drains, so the drain waits its 500 ms
  e.execute(position_axis(1, profile(0, 0, 1, 1)), t0);
  e.execute(C::Start{}, t0);
  auto now = run(e, t0, 20);
  e.execute(C::Stop{true}, now);  // at rest: no plan, straight to the drain
  ASSERT_TRUE(e.draining());
  now = run(e, now, 100);
  e.execute(C::Start{}, now);
  EXPECT_FALSE(e.draining());
  run(e, now, 1000);
  EXPECT_TRUE(e.running());
  const auto got = take();
  std::size_t started = 0, stopped = 0;
  for (const auto& ev : got) {
    started += ev.is<EngineEvent::Started>();
    stopped += ev.is<EngineEvent::Stopped>();
  }
  EXPECT_EQ(started, 2u);
  EXPECT_EQ(stopped, 0u);
}

// ---- pacing against a model of the gateway's TX-FIFO -------------------------------------------

namespace {

/// The gateway's TX-FIFO as the engine's link: 128 slots, batches arrive `transit` after they are
/// sent, each SYNC releases the frames-per-SYNC count written to 0x2101:00, and a level report is
/// measured every `report_period` and handed to the engine `report_delay` later. With `counts` the
/// link counts its frames and stamps each report as the serial link does; until `link_stall_end`
/// its thread writes nothing, then it writes what waited at once. Until `gateway_stall_end` the
/// gateway takes nothing from the port and reports nothing, then takes what waited at once.
class FifoGateway final : public EngineLink {
 public:
  void send_can_batch(std::span<const RawCanFrame> frames) override {
    handed += frames.size();
    if (now < link_stall_end)
      unwritten.push_back(frames.size());
    else
      write(frames.size());
  }
  void gateway_od_write(std::uint16_t index, std::uint8_t, std::uint8_t, std::uint32_t value) override {
    if (index == 0x2101) per_sync = value;
  }
  std::optional<TxCount> can_tx_count() const override {
    if (!counts) return std::nullopt;
    return TxCount{handed, written, last_write, link_report};
  }
  void write(std::size_t n) {
    written += n;
    last_write = now;
    arriving.push_back({now + transit, n});
  }
  /// As the serial link stamps a report: the frames written when it reads the report (nothing was
  /// unread before), and when.
  std::optional<TxFifoReport::Stamp> read_report() const {
    return counts ? std::optional(TxFifoReport::Stamp{written, now}) : std::nullopt;
  }
  /// The link's own copy of the latest report read: the engine sees it without the GUI's delay.
  std::optional<TxCount::Report> link_report;
  std::deque<std::pair<Instant, TxCount::Report>> link_reads;

  Instant now = t0;
  Clock::duration transit = 300us;
  Clock::duration sync_period = 1ms;
  Clock::duration report_period = 20ms;
  Clock::duration report_delay = 1ms;
  std::uint32_t per_sync = 1;
  bool stalled = false;  ///< SYNCs release nothing (a bus that other traffic fills)
  std::size_t level = 0, peak = 0, overflows = 0, starved = 0;
  std::deque<std::pair<Instant, std::size_t>> arriving;
  struct Report {
    Instant due;
    std::uint16_t level;
    std::optional<TxFifoReport::Stamp> stamp;
  };
  std::deque<Report> reports;
  Instant next_sync = t0 + 1ms, next_report = t0 + 1500us;  // reports fall just after a flush
  bool counts = false;
  Instant link_stall_end = t0;
  Instant gateway_stall_end = t0;  ///< until then the gateway reads nothing and reports nothing
  std::uint64_t handed = 0, written = 0;
  Instant last_write{};
  std::deque<std::size_t> unwritten;
};

struct Rig {
  explicit Rig(std::uint32_t sync_us) {
    gw->sync_period = std::chrono::microseconds(sync_us);
    gw->next_sync = t0 + gw->sync_period;
    e.execute(C::SetSyncPeriodUs{sync_us}, t0);
  }
  void axes(std::uint8_t count) {
    for (std::uint8_t a = 1; a <= count; ++a) e.execute(position_axis(a, profile(0, 1e12, 20000, 100000)), t0);
  }
  /// Steps every 100 us for `d`; the engine passes every 700 us (its thread wakes late, as on a
  /// loaded machine), and only when `engine_runs`.
  void run(Clock::duration d, bool engine_runs = true) {
    for (const Instant end = gw->now + d; gw->now < end;) {
      auto& g = *gw;
      g.now += 100us;
      for (; g.now >= g.link_stall_end && !g.unwritten.empty(); g.unwritten.pop_front()) g.write(g.unwritten.front());
      for (; g.now >= g.gateway_stall_end && !g.arriving.empty() && g.arriving.front().first <= g.now; g.arriving.pop_front()) {
        const auto room = 128 - g.level;
        g.overflows += g.arriving.front().second > room ? g.arriving.front().second - room : 0;
        g.level += std::min(room, g.arriving.front().second);
        g.peak = std::max(g.peak, g.level);
      }
      for (; g.next_sync <= g.now; g.next_sync += g.sync_period) {
        if (g.level == 0 && !e.tx_queue().empty()) ++g.starved;
        if (!g.stalled) g.level -= std::min<std::size_t>(g.level, g.per_sync);
      }
      if (g.now >= g.next_report && g.now < g.gateway_stall_end) {
        g.next_report += g.report_period;
      } else if (g.now >= g.next_report) {
        // The link reads the report as it is measured (after a stall of its thread, then); the
        // GUI hands it on `report_delay` later.
        g.reports.push_back({std::max(g.now, g.link_stall_end) + g.report_delay, static_cast<std::uint16_t>(g.level), g.read_report()});
        if (g.counts) g.link_reads.push_back({std::max(g.now, g.link_stall_end), {static_cast<std::uint16_t>(g.level), g.written, g.now}});
        g.next_report += g.report_period;
      }
      for (; !g.link_reads.empty() && g.link_reads.front().first <= g.now; g.link_reads.pop_front())
        g.link_report = g.link_reads.front().second;
      for (; !g.reports.empty() && g.reports.front().due <= g.now; g.reports.pop_front())
        level->store(g.reports.front().level, g.reports.front().stamp);
      if (engine_runs && (g.now - t0) % 700us == 0us) e.pass(g.now);
    }
  }
  void clear_counts() { gw->peak = gw->overflows = gw->starved = 0; }

  std::shared_ptr<FifoGateway> gw = std::make_shared<FifoGateway>();
  std::shared_ptr<TxFifoReport> level = std::make_shared<TxFifoReport>();
  std::shared_ptr<EventList> events = std::make_shared<EventList>();
  GraphEngine e{{gw, std::make_shared<std::atomic<bool>>(true), level, events}, t0};
};

}  // namespace

TEST(EnginePacing, KeepsTheFifoFedAndBelowItsSize) {
  struct Case {
    const char* what;
    std::uint32_t sync_us;
    std::uint8_t axes;
  };
  const Case cases[] = {
      {"one axis at 1 kHz", 1000, 1},
      {"two axes at 1 kHz", 1000, 2},
      {"one axis at 10 kHz, where the credit lasts about one TX interval", 100, 1},
  };
  for (const auto& c : cases)
    for (const bool counts : {false, true}) {
    SCOPED_TRACE(std::string(c.what) + (counts ? ", the link counting its frames" : ""));
    Rig rig(c.sync_us);
    rig.gw->counts = counts;
    // The serial link reads a level with every batch of the drives' TPDOs.
    if (counts) rig.gw->report_period = 2ms;
    rig.axes(c.axes);
    rig.e.execute(C::Start{}, t0);
    rig.run(100ms);
    rig.clear_counts();
    const auto sent = rig.e.sent();
    rig.run(1s);
    EXPECT_EQ(rig.gw->overflows, 0u);
    EXPECT_EQ(rig.gw->starved, 0u);
    EXPECT_NEAR(static_cast<double>(rig.e.sent() - sent), c.axes * 1e6 / c.sync_us, 0.01 * c.axes * 1e6 / c.sync_us);
  }
}

TEST(EnginePacing, AReportOlderThanTheLastFlushDoesNotOverfillTheFifo) {
  for (const bool counts : {false, true}) {
    SCOPED_TRACE(counts ? "the link counting its frames" : "no counts");
    Rig rig(1000);
    rig.gw->counts = counts;
    rig.axes(2);  // credit 88 of the FIFO's 128
    rig.e.execute(C::Start{}, t0);
    rig.run(300ms);
    // The engine thread stalls while the FIFO drains; the level measured at the end of it reaches
    // the engine only after the refill has gone out (the GUI hands reports on late).
    rig.gw->report_delay = 15ms;
    rig.gw->next_report = rig.gw->now + 40ms;
    rig.run(40ms, false);
    rig.gw->report_delay = 1ms;
    rig.gw->next_report = rig.gw->now + 30ms;
    rig.clear_counts();
    rig.run(300ms);
    EXPECT_EQ(rig.gw->overflows, 0u);
    EXPECT_LE(rig.gw->peak, 127u);
  }
}

TEST(EnginePacing, AStallUnderAStaleLevelDoesNotOverfillTheFifo) {
  for (const bool counts : {false, true}) {
    SCOPED_TRACE(counts ? "the link counting its frames" : "no counts");
    Rig rig(1000);
    rig.gw->counts = counts;
    rig.axes(2);  // credit 88 of the FIFO's 128
    rig.e.execute(C::Start{}, t0);
    rig.run(300ms);
    // The engine thread and the GUI stall together: the FIFO runs dry while the level the engine
    // holds stays as it was, and no report comes for a while after the engine is back.
    rig.gw->next_report = rig.gw->now + 250ms;
    rig.run(150ms, false);
    rig.clear_counts();
    rig.run(400ms);
    EXPECT_EQ(rig.gw->overflows, 0u);
    EXPECT_LE(rig.gw->peak, 127u);
  }
}

// The engine took a report for one measured at most kReportAge before it came, and without one it
// paced on its model of the release alone. A GUI that handed reports on later let it refill the
// FIFO on a level from before the refill; a link thread that stalled (its reads with it) and then
// wrote what it held at once put more into the FIFO than it had room for, and so did a gateway that
// read nothing for a while and then took all that waited. With the link's counts and stamps the
// estimate stays at or above what may be in the FIFO, and the stream goes on.
TEST(EnginePacing, LateReportsAndAStalledLinkThreadDoNotOverfillTheFifo) {
  struct Case {
    const char* what;
    Clock::duration report_delay, engine_stall, link_stall, gateway_stall = 0ms;
  };
  const Case cases[] = {
      {"the GUI hands reports on 130 ms late across an engine stall", 130ms, 60ms, 0ms},
      {"the link thread stalls for 300 ms", 1ms, 0ms, 300ms},
      {"the GUI 130 ms late, the engine and then the link thread stalled", 130ms, 60ms, 200ms},
      {"the gateway reads nothing for 350 ms", 5ms, 0ms, 0ms, 350ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(1000);
    rig.gw->counts = true;
    rig.axes(2);  // credit 88 of the FIFO's 128
    rig.e.execute(C::Start{}, t0);
    rig.run(300ms);
    rig.gw->report_period = 2ms;  // as a drive's TPDOs bring them
    rig.gw->report_delay = c.report_delay;
    rig.run(500ms);
    rig.clear_counts();
    rig.run(c.engine_stall, false);
    rig.gw->link_stall_end = rig.gw->now + c.link_stall;
    rig.gw->gateway_stall_end = rig.gw->now + c.gateway_stall;
    rig.run(c.link_stall + c.gateway_stall + 1s);
    EXPECT_EQ(rig.gw->overflows, 0u);
    EXPECT_LE(rig.gw->peak, 128u);
    const auto sent = rig.e.sent();
    rig.clear_counts();
    rig.run(1s);
    EXPECT_NEAR(static_cast<double>(rig.e.sent() - sent), 2000.0, 40.0) << "streams on at the rate";
    EXPECT_EQ(rig.gw->starved, 0u);
  }
}

// The estimate was re-based only when the level changed: on a stalled bus the gateway reported the
// same level again and again, the estimate's release went on, and the engine sent a credit after
// another into the FIFO, lost. Each report now counts, the same level too.
TEST(EnginePacing, EveryReportOfAStalledFifoHoldsTheEngineBack) {
  Rig rig(1000);
  rig.axes(2);  // credit 88 of the FIFO's 128
  rig.e.execute(C::Start{}, t0);
  rig.run(300ms);
  rig.clear_counts();
  rig.gw->stalled = true;
  const auto sent = rig.e.sent();
  rig.run(2s);
  EXPECT_EQ(rig.gw->overflows, 0u);
  // What the engine sends after the stall began is what the FIFO took before its reports held it.
  EXPECT_LE(rig.e.sent() - sent, 128u);
  rig.gw->stalled = false;
  rig.clear_counts();
  rig.run(500ms);
  EXPECT_GT(rig.e.sent() - sent, 128u + 500u) << "streams again once the FIFO drains";
  EXPECT_EQ(rig.gw->overflows, 0u);
}

// The monitor said "TX FIFO full ×73" (reports of a full level) while thousands of set-points were
// lost: the engine counts, per node, the frames it sent while the latest level said full. On a
// stalled bus every one of them is lost, and it misses only those sent before the report came.
// Reports far apart let the engine's estimate run ahead of them into the full FIFO.
TEST(EnginePacing, FramesSentIntoAFullFifoAreCountedPerNode) {
  Rig rig(1000);
  rig.axes(2);
  rig.e.execute(C::Start{}, t0);
  rig.run(300ms);
  rig.events->take();
  rig.clear_counts();
  rig.gw->report_period = 100ms;
  rig.gw->stalled = true;
  rig.run(2s);
  std::map<std::uint8_t, std::uint64_t> into_full;
  for (auto& ev : rig.events->take())
    if (const auto* f = ev.get_if<EngineEvent::FramesSent>())
      for (const auto& [node, n] : f->into_full) into_full[node] += n;
  ASSERT_EQ(into_full.size(), 2u) << "both axes' nodes";
  const std::uint64_t counted = into_full[1] + into_full[2];
  EXPECT_GT(rig.gw->overflows, 1000u);
  EXPECT_LE(counted, rig.gw->overflows);
  // Missed: what went out before a report showed the FIFO full, at most a credit and a report
  // period of two axes' frames.
  EXPECT_GE(counted + rig.e.credit_cap() + 2 * 100, rig.gw->overflows);
  EXPECT_NEAR(static_cast<double>(into_full[1]), static_cast<double>(into_full[2]), 0.05 * counted);
}
