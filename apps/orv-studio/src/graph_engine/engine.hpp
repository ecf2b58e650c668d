#pragma once
// The graph engine's state and its loop: it evaluates the graph tick by tick a little ahead of real
// time into a bounded TX queue, and hands the queued RPDO frames to the gateway no faster than its
// TX-FIFO drains (estimated from the SYNC period and the level the gateway reports).
//
// GraphEngine reads no clock: every call takes `now`, so tests step a pass by hand; `run` is the
// thread's loop and only reads the steady clock and calls the same `execute` and `pass`.
//
//   GraphEngine e(shared, t0);
//   e.execute(EngineCommand::InstallAxis{...}, t0);
//   e.execute(EngineCommand::Start{}, t0);
//   e.pass(t0 + 1ms);                       // generation, TX flush, statistics
//
// Owned by the engine thread alone; the shared parts (event list, link, link-up flag, FIFO level)
// are safe to use from the GUI thread at the same time.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "canopen_gateway_sdk_codec/commands.hpp"
#include "graph_engine/engine_link.hpp"
#include "graph_engine/graph.hpp"
#include "graph_engine/profile.hpp"
#include "graph_engine/tx_fifo_report.hpp"
#include "orv_maintain/async/channel.hpp"

namespace graph_engine {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using RawCanFrame = canopen_gateway_sdk_codec::RawCanFrame;

/// What the engine shares with the rest of the program, given at spawn and never replaced.
struct EngineShared {
  std::shared_ptr<EngineLink> link;
  std::shared_ptr<std::atomic<bool>> link_up;
  std::shared_ptr<TxFifoReport> tx_fifo_level;
  std::shared_ptr<EventList> events;
};

using CommandReceiver = orv_maintain::async::Receiver<EngineCommand>;
using CommandSender = orv_maintain::async::Sender<EngineCommand>;

inline constexpr std::size_t kMaxBatchFrames = 24;
inline constexpr std::size_t kThrottleQueue = 239;
inline constexpr std::uint16_t kNoFifoLevel = 0xFFFF;
/// The gateway's TX-FIFO slots: a level of this many is a full FIFO, which drops what comes.
inline constexpr std::uint16_t kFifoSlots = 128;
/// The oldest a TX-FIFO level can be when the engine first sees it.
inline constexpr std::chrono::milliseconds kReportAge{100};
/// Flushes at least this many times in the time a capped credit lasts. A flush tops the estimate
/// up to the credit, and a report may miss the last flush's frames, so the estimate runs up to one
/// flush above the FIFO: smaller flushes keep the FIFO fuller against a late engine thread.
inline constexpr int kFlushesPerCredit = 8;

/// A pass computes at most kMaxBatchFrames ticks; the thread wakes at least every half of that, so
/// that a late wake-up still leaves room to catch up.
inline constexpr int kTicksPerWake = 12;

class GraphEngine {
 public:
  GraphEngine(EngineShared shared, Instant now);

  /// Carries out one command (between ticks).
  void execute(const EngineCommand& command, Instant now);
  /// One tick pass, when `now` has reached the next deadline: the drain step or the generation
  /// stage, the TX flush, the statistics; then the next deadline. Does nothing while idle.
  void pass(Instant now);
  /// The thread's loop: blocks on `commands` while idle, waits until the next deadline while
  /// streaming. Returns on Shutdown or when the senders are gone, with the TX queue discarded.
  void run(CommandReceiver commands);
  /// When the streaming thread next needs a pass: the next TX flush, or kTicksPerWake ticks after
  /// the last pass if that comes first, never before the next deadline. Between flushes a pass
  /// would only compute ticks the queue already runs ahead of, so the thread sleeps through them.
  Instant next_wake() const;

  /// Hands queued frames to the gateway within the FIFO credit, at most every TX interval.
  void flush_tx(Instant now);
  /// Distinct COB-IDs among enabled Output nodes with an incoming edge: the frames one tick makes.
  std::size_t frames_per_tick() const;
  /// Frames the gateway releases in 40 ms plus 8, at most 103; 8 without SYNC.
  std::uint32_t credit_cap() const;
  /// The TX interval, shortened to 1/kFlushesPerCredit of the time the credit lasts where the cap cuts it short.
  Clock::duration flush_interval() const;
  /// The FIFO fill the engine believes at `now` (0..127): the level last seen (0 once the estimate
  /// ran dry), less the release since, plus the frames sent since that the level cannot show.
  std::int64_t estimated_occupancy(Instant now) const;
  /// The most the FIFO can hold by the link's counts as of the last flush (none when the link keeps
  /// none): the level of the latest stamped report less the release since, plus every frame handed
  /// to the link that no report holds yet (written after it, or not written at all), which is never
  /// taken as released. However late a report comes, the link thread writes or the gateway reads,
  /// it stays at or above what may be in the FIFO; the flush paces by it in place of
  /// estimated_occupancy when the link counts.
  std::optional<std::int64_t> counted_occupancy() const;
  /// How `node` would be brought to rest now; none when it needs no plan.
  std::optional<StopPlan> stop_plan(std::uint64_t node) const;
  /// Rebuilds the evaluation order (smallest ready id first); a cycle leaves the old order invalid.
  void rebuild_order();
  /// Evaluates one tick at sample time `ts` with step `dt`; `now` stamps a drain that begins.
  void evaluate_tick(double ts, double dt, Instant now);
  /// Appends to the event list (named apart from Qt's `emit` macro).
  void emit_event(EngineEvent e);

  // ---- what tests look at ----
  bool running() const { return running_; }
  bool ramping_down() const { return ramping_down_; }
  bool draining() const { return draining_; }
  bool shutdown() const { return shutdown_; }
  bool throttled() const { return throttled_; }
  bool order_valid() const { return order_valid_; }
  const std::vector<std::uint64_t>& order() const { return order_; }
  const std::vector<GraphNode>& nodes() const { return nodes_; }
  const std::vector<GraphEdge>& edges() const { return edges_; }
  const std::deque<RawCanFrame>& tx_queue() const { return tx_queue_; }
  std::uint32_t rate_hz() const { return rate_hz_; }
  Clock::duration tick() const { return tick_; }
  Clock::duration tx_interval() const { return tx_interval_; }
  std::uint32_t sync_period_us() const { return sync_period_us_; }
  std::uint16_t written_frames_per_sync() const { return written_frames_per_sync_; }
  Instant next_deadline() const { return next_deadline_; }
  double t() const { return t_; }
  std::uint64_t cycles() const { return cycles_; }
  std::uint64_t generated() const { return generated_; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t in_flight() const { return in_flight_; }
  const std::map<std::uint64_t, MotionState>& motion() const { return motion_; }
  const std::map<std::uint64_t, StopPlan>& stop_plans() const { return stop_plans_; }
  bool held(std::uint8_t axis) const { return held_axes_.contains(axis); }
  const std::map<std::pair<std::uint64_t, std::uint8_t>, double>& last_values() const { return last_values_; }

 private:
  void start(Instant now);
  void stop_now();
  void stop_smooth(Instant now);
  void stop_axis(std::uint8_t axis, bool smooth);
  void install_axis(const EngineCommand::InstallAxis& c);
  void remove_axis(std::uint8_t axis);
  void set_rate(std::uint32_t hz);
  void forget_axis(std::uint8_t axis);
  void set_chain_enabled(std::uint8_t axis, bool enabled);
  void generate(Instant now);
  void drain_step(Instant now);
  void statistics(Instant now);
  /// Adds the release since the last call to `released_`.
  void advance_release(Instant now);
  /// The occupancy estimate before it is clamped and rounded.
  double linear_occupancy(Instant now) const;
  /// Notes the estimate after a send or a new base, for later reports to be read against.
  void mark_estimate(Instant now);
  /// The most the frames sent since the moment `level` was measured can exceed the release since.
  double sends_beyond_report(std::uint16_t level, Instant now);
  /// Takes a new TX-FIFO report as the estimate's new base, keeping in flight what it cannot
  /// show; starts the estimate again from an empty FIFO when it ran dry.
  void observe_fifo_level(Instant now);
  /// Works the counted bound out at `now` from the link's counts and the latest stamped report.
  void observe_link_counts(Instant now, const TxFifoReport::Snapshot& report);
  /// Frames per millisecond the gateway releases (0 without SYNC).
  double release_rate() const;
  const GraphNode* find(std::uint64_t id) const;
  const GraphEdge* first_edge_to(std::uint64_t id) const;
  void pack(const std::vector<std::pair<const GraphNode*, double>>& outputs);
  /// The controlword rule of a U16 output of 0x6040.
  void pack_controlword(const GraphNode& n, std::array<std::uint8_t, 8>& data);

  EngineShared shared_;

  std::vector<GraphNode> nodes_;
  std::vector<GraphEdge> edges_;
  std::vector<std::uint64_t> order_;
  bool order_valid_ = true;

  std::deque<RawCanFrame> tx_queue_;

  Instant start_instant_;
  Clock::duration tick_ = std::chrono::milliseconds(1);
  Clock::duration tx_interval_ = std::chrono::milliseconds(10);
  Instant next_deadline_;
  Instant last_flush_;
  Instant last_pass_;  ///< when the last tick pass ran
  Instant last_stats_;
  Instant credit_window_start_;
  Instant rate_window_start_;
  std::optional<Instant> drain_since_;

  double t_ = 0;
  double t_offset_ = 0;
  std::uint64_t cycles_ = 0;
  std::uint64_t cycles_at_last_stats_ = 0;
  std::uint64_t generated_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t in_flight_ = 0;
  // The gateway's release as the engine models it, summed; and the estimate at every send and new
  // base of the last kReportAge, as `sent`, that sum and the estimate less (sent − released).
  double released_ = 0;
  Instant released_at_;
  struct Mark {
    Instant at;
    double sent, released, k;
  };
  std::deque<Mark> marks_;

  std::uint32_t rate_hz_ = 1000;
  std::uint32_t sync_period_us_ = 1000;
  std::uint16_t frames_per_sync_ = 1;
  std::uint16_t written_frames_per_sync_ = 0;
  std::uint16_t last_fifo_level_ = kNoFifoLevel;
  std::uint32_t last_fifo_reports_ = 0;  ///< TxFifoReport::reports() when last taken
  std::int64_t fifo_base_ = 0;  ///< the estimate's base: the level last seen, 0 after it ran dry
  // The counted bound's base: the latest stamped report, `fill` its level, read at `at`, holding
  // the link's first `written` frames.
  struct Counted {
    double fill = 0;
    std::uint64_t written = 0;
    Instant at;
    bool full = false;  ///< the report showed a full FIFO
  };
  std::optional<Counted> counted_base_;
  std::optional<double> counted_fill_;  ///< the bound at the last flush, without the unwritten
  std::uint64_t unwritten_ = 0;

  std::map<std::pair<std::uint64_t, std::uint8_t>, double> last_values_;
  std::map<std::uint64_t, MotionState> motion_;
  std::map<std::uint64_t, StopPlan> stop_plans_;
  std::set<std::uint8_t> axis_stops_;
  std::set<std::uint8_t> held_axes_;  ///< axes whose profile waits at its start for ReleaseAxis
  std::map<std::uint64_t, bool> setpoint_toggles_;

  bool running_ = false;
  bool ramping_down_ = false;
  bool draining_ = false;
  bool shutdown_ = false;
  bool throttled_ = false;
  bool overflow_reported_ = false;
};

/// An Output's COB-ID: `cob_id`, else 0x200 + (rpdo_number − 1) × 256 + node_id (rpdo_number 0 as 1),
/// masked to 11 bits.
std::uint32_t output_cob_id(const NodeParams& p);

namespace detail {
/// floor(x) as a count: 0 for x ≤ 0 or NaN, saturating at the top.
std::uint64_t saturating_floor(double x);
}  // namespace detail

/// The ids of `nodes` in ascending order, each once.
std::vector<std::uint64_t> sorted_node_ids(const std::vector<GraphNode>& nodes);

/// A Signal node's (value, derivative) at sample time `ts`.
std::pair<double, double> waveform(const NodeParams& p, double ts);

}  // namespace graph_engine
