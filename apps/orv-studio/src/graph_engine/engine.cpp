// The engine's commands, its tick pass with the generation stage and TX pacing, and the thread loop.
#include "graph_engine/engine.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace graph_engine {

using namespace std::chrono_literals;

void EventList::push(EngineEvent e) {
  std::lock_guard l(m_);
  events_.push_back(std::move(e));
}

std::vector<EngineEvent> EventList::take() {
  std::lock_guard l(m_);
  return std::exchange(events_, {});
}

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::uint64_t detail::saturating_floor(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::floor(x));
}

GraphEngine::GraphEngine(EngineShared shared, Instant now)
    : shared_(std::move(shared)),
      start_instant_(now),
      next_deadline_(now + 1ms),
      last_flush_(now),
      last_stats_(now),
      credit_window_start_(now),
      rate_window_start_(now),
      released_at_(now) {}

void GraphEngine::emit_event(EngineEvent e) {
  if (shared_.events) shared_.events->push(std::move(e));
}

// ---- commands ---------------------------------------------------------------------------------

void GraphEngine::set_rate(std::uint32_t hz) {
  rate_hz_ = std::clamp<std::uint32_t>(hz, 10, 10000);
  tick_ = std::chrono::nanoseconds(1'000'000'000 / rate_hz_);
}

void GraphEngine::execute(const EngineCommand& command, Instant now) {
  using C = EngineCommand;
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::ReplaceGraph>) {
          nodes_ = c.nodes;
          edges_ = c.edges;
          rebuild_order();
          motion_.clear();
          stop_plans_.clear();
          axis_stops_.clear();
          ramping_down_ = draining_ = false;
          drain_since_.reset();
        } else if constexpr (std::is_same_v<T, C::SetRateHz>) {
          set_rate(c.hz);
        } else if constexpr (std::is_same_v<T, C::SetTxIntervalMs>) {
          tx_interval_ = std::chrono::milliseconds(std::clamp<std::uint64_t>(c.ms, 1, 100));
        } else if constexpr (std::is_same_v<T, C::SetSyncPeriodUs>) {
          advance_release(now);
          sync_period_us_ = c.us;
          if (c.us == 0)
            written_frames_per_sync_ = 0;
          else
            set_rate(1'000'000 / c.us);
          if (running_) mark_estimate(now);
        } else if constexpr (std::is_same_v<T, C::Start>) {
          // A Start during a smooth stop takes the engine back, so the new stream is not cut by
          // the old stop's Stopped.
          if (!running_ || ramping_down_ || draining_) start(now);
        } else if constexpr (std::is_same_v<T, C::Stop>) {
          if (!running_) return;
          if (c.smooth)
            stop_smooth(now);
          else
            stop_now();
        } else if constexpr (std::is_same_v<T, C::MoveTo>) {
          const GraphNode* n = find(c.node);
          if (!n || n->kind != NodeKind::Profile) return;
          auto [it, fresh] = motion_.try_emplace(c.node);
          auto& m = it->second;
          // Not moved yet: from where its next tick would start, not from 0 (a jump the drive
          // could not follow).
          if (fresh) m.profile.position = n->params.start;
          m.profile = TrapezoidProfile::plan(c.target, m.profile.position, m.profile.velocity, n->params.vmax,
                                             n->params.amax, n->params.dmax);
          m.planned = true;
          m.reported = false;
        } else if constexpr (std::is_same_v<T, C::InstallAxis>) {
          install_axis(c);
        } else if constexpr (std::is_same_v<T, C::SetAxisTarget>) {
          for (auto& n : nodes_)
            if (n.id == c.axis) {
              n.params.start = c.start;
              n.params.target = c.target;
              break;
            }
          set_chain_enabled(c.axis, true);
          motion_.erase(c.axis);
          if (c.held)
            held_axes_.insert(c.axis);
          else
            held_axes_.erase(c.axis);
        } else if constexpr (std::is_same_v<T, C::ReleaseAxis>) {
          if (c.from && held_axes_.contains(c.axis))
            for (auto& n : nodes_)
              if (n.id == c.axis) {
                n.params.start = *c.from;
                motion_.erase(c.axis);  // held, it never moved: planned afresh from there
                break;
              }
          held_axes_.erase(c.axis);
        } else if constexpr (std::is_same_v<T, C::StopAxis>) {
          stop_axis(c.axis, c.smooth);
        } else if constexpr (std::is_same_v<T, C::RemoveAxis>) {
          remove_axis(c.axis);
        } else if constexpr (std::is_same_v<T, C::Shutdown>) {
          shutdown_ = true;
        }
      },
      command.v);
}

void GraphEngine::start(Instant now) {
  running_ = true;
  next_deadline_ = now + tick_;
  last_flush_ = last_stats_ = credit_window_start_ = start_instant_ = now;
  last_fifo_level_ = kNoFifoLevel;
  fifo_base_ = 0;
  in_flight_ = 0;
  counted_base_.reset();
  counted_fill_.reset();
  released_at_ = now;
  t_offset_ = t_;
  written_frames_per_sync_ = 0;
  setpoint_toggles_.clear();
  motion_.clear();
  stop_plans_.clear();
  axis_stops_.clear();
  ramping_down_ = draining_ = false;
  drain_since_.reset();
  marks_.clear();
  mark_estimate(now);
  emit_event(EngineEvent::Started{});
}

void GraphEngine::stop_now() {
  running_ = false;
  tx_queue_.clear();
  stop_plans_.clear();
  axis_stops_.clear();
  ramping_down_ = draining_ = false;
  drain_since_.reset();
  emit_event(EngineEvent::Stopped{});
}

void GraphEngine::stop_smooth(Instant now) {
  std::vector<std::uint64_t> sources;
  for (const auto& e : edges_)
    if (std::find(sources.begin(), sources.end(), e.from) == sources.end()) sources.push_back(e.from);
  stop_plans_.clear();
  for (auto id : sources)
    if (auto plan = stop_plan(id)) stop_plans_.insert_or_assign(id, std::move(*plan));
  axis_stops_.clear();
  ramping_down_ = !stop_plans_.empty();
  if (!ramping_down_) {
    draining_ = true;
    drain_since_ = now;
  }
}

void GraphEngine::set_chain_enabled(std::uint8_t axis, bool enabled) {
  for (auto& n : nodes_)
    if (n.id >= axis_base(axis) && n.id <= axis_feeder(axis)) n.params.enabled = enabled;
}

void GraphEngine::stop_axis(std::uint8_t axis, bool smooth) {
  motion_.erase(axis);
  if (smooth) {
    // Without its motion state the plan works from the last values the axis sent.
    if (auto plan = stop_plan(axis)) {
      stop_plans_.insert_or_assign(axis, std::move(*plan));
      axis_stops_.insert(axis);
      return;
    }
    stop_plans_.erase(axis);
  } else {
    stop_plans_.erase(axis);
    axis_stops_.erase(axis);
    // Stopped now: its set-points still queued would reach the drive after whatever the studio
    // sends once the stop is reported (a halt's held set-point among them).
    std::vector<std::uint32_t> cobs;
    for (const auto& n : nodes_)
      if (n.kind == NodeKind::Output && in_axis_chain(n.id, axis)) cobs.push_back(output_cob_id(n.params) & 0x7FF);
    std::erase_if(tx_queue_, [&](const RawCanFrame& f) { return std::find(cobs.begin(), cobs.end(), f.id & 0x7FF) != cobs.end(); });
  }
  set_chain_enabled(axis, false);
  emit_event(EngineEvent::AxisStopped{axis});
}

void GraphEngine::forget_axis(std::uint8_t axis) {
  motion_.erase(axis);
  held_axes_.erase(axis);
  stop_plans_.erase(axis);
  axis_stops_.erase(axis);
  // A new chain must not start from what the old one sent last.
  std::erase_if(last_values_, [axis](const auto& kv) { return in_axis_chain(kv.first.first, axis); });
}

void GraphEngine::install_axis(const EngineCommand::InstallAxis& c) {
  const std::uint8_t a = c.axis;
  const std::uint64_t base = axis_base(a);
  std::erase_if(nodes_, [a](const GraphNode& n) { return in_axis_chain(n.id, a); });
  std::erase_if(edges_, [a](const GraphEdge& e) { return in_axis_chain(e.from, a) || in_axis_chain(e.to, a); });
  nodes_.push_back({c.params, a, c.kind});
  const std::size_t count = std::min(c.outputs.size(), kMaxAxisOutputs);
  bool feeder = false;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& o = c.outputs[i];
    nodes_.push_back({o.params, base + i, NodeKind::Output});
    if (o.connect)
      edges_.push_back({a, o.source_port, base + i, 0});
    else
      feeder = true;
  }
  if (feeder) {
    nodes_.push_back({default_params(a), axis_feeder(a), NodeKind::Signal});
    for (std::size_t i = 0; i < count; ++i)
      if (!c.outputs[i].connect) edges_.push_back({axis_feeder(a), 0, base + i, 0});
  }
  forget_axis(a);
  rebuild_order();
  overflow_reported_ = false;
}

void GraphEngine::remove_axis(std::uint8_t axis) {
  std::erase_if(nodes_, [axis](const GraphNode& n) { return in_axis_chain(n.id, axis); });
  std::erase_if(edges_,
                [axis](const GraphEdge& e) { return in_axis_chain(e.from, axis) || in_axis_chain(e.to, axis); });
  forget_axis(axis);
  rebuild_order();
}

// ---- the tick pass ----------------------------------------------------------------------------

void GraphEngine::pass(Instant now) {
  if (!running_ || now < next_deadline_) return;
  last_pass_ = now;
  advance_release(now);
  if (draining_) {
    drain_step(now);
  } else {
    generate(now);
    flush_tx(now);
  }
  if (running_) statistics(now);
  next_deadline_ += tick_;
  if (next_deadline_ < now) next_deadline_ = now + tick_;  // missed wake-ups are caught up by generation
}

const GraphNode* GraphEngine::find(std::uint64_t id) const {
  for (const auto& n : nodes_)
    if (n.id == id) return &n;
  return nullptr;
}

const GraphEdge* GraphEngine::first_edge_to(std::uint64_t id) const {
  for (const auto& e : edges_)
    if (e.to == id) return &e;
  return nullptr;
}

std::uint32_t output_cob_id(const NodeParams& p) {
  if (p.cob_id) return *p.cob_id & 0x7FF;
  const std::uint32_t rpdo = p.rpdo_number == 0 ? 1 : p.rpdo_number;
  return (0x200 + (rpdo - 1) * 256 + (p.node_id & 0x7Fu)) & 0x7FF;
}

std::size_t GraphEngine::frames_per_tick() const {
  std::vector<std::uint32_t> ids;
  for (const auto& n : nodes_) {
    if (n.kind != NodeKind::Output || !n.params.enabled || !first_edge_to(n.id)) continue;
    const auto cob = output_cob_id(n.params);
    if (std::find(ids.begin(), ids.end(), cob) == ids.end()) ids.push_back(cob);
  }
  return ids.size();
}

double GraphEngine::release_rate() const {
  if (sync_period_us_ == 0) return 0;
  const auto n = std::min<std::size_t>(frames_per_tick(), frames_per_sync_);
  return static_cast<double>(n) * 1000.0 / sync_period_us_;
}

std::uint32_t GraphEngine::credit_cap() const {
  if (sync_period_us_ == 0) return 8;
  const double in_40ms = std::ceil(40 * release_rate());
  const std::uint64_t c = std::min<std::uint64_t>(detail::saturating_floor(in_40ms), std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(103, c + 8));
}

void GraphEngine::generate(Instant now) {
  if (tx_queue_.size() > kThrottleQueue) {
    throttled_ = true;
    return;
  }
  throttled_ = false;
  ++cycles_;
  const std::size_t n = frames_per_tick();
  frames_per_sync_ = static_cast<std::uint16_t>(std::clamp<std::size_t>(n, 1, 4));
  if (sync_period_us_ != 0 && frames_per_sync_ != written_frames_per_sync_) {
    if (shared_.link) shared_.link->gateway_od_write(0x2101, 0, 1, frames_per_sync_);
    written_frames_per_sync_ = frames_per_sync_;
  }
  if (n == 0) return;
  const std::uint32_t cap = credit_cap();
  const std::size_t room = cap > tx_queue_.size() ? cap - tx_queue_.size() : 0;
  const double tick_s = seconds(tick_);
  const double lead = static_cast<double>(room) / static_cast<double>(n) * tick_s * 4;
  const double due = (seconds(now - start_instant_) + t_offset_ + lead + tick_s - t_) / tick_s;
  const std::uint64_t k = std::min<std::uint64_t>({detail::saturating_floor(due), room / n, kMaxBatchFrames});
  std::uint64_t done = 0;
  // Once the last stop plan has ended, nothing more is computed: a source without its plan would
  // go back to its waveform.
  while (done < k && !draining_) evaluate_tick(t_ + static_cast<double>(done++) * tick_s, tick_s, now);
  t_ += static_cast<double>(done) * tick_s;
}

Clock::duration GraphEngine::flush_interval() const {
  const double r = release_rate();
  if (r <= 0 || std::ceil(40 * r) + 8 <= 103) return tx_interval_;
  // The cap leaves less than 40 ms of release in the credit (10 kHz holds about 10 ms): flush
  // several times in the time it lasts, or the FIFO runs dry before the next flush.
  const std::chrono::duration<double, std::milli> lasts(static_cast<double>(credit_cap()) / r);
  return std::min(tx_interval_, std::chrono::duration_cast<Clock::duration>(lasts / kFlushesPerCredit));
}

std::int64_t GraphEngine::estimated_occupancy(Instant now) const {
  const double ms = std::chrono::duration<double, std::milli>(now - credit_window_start_).count();
  const double released = ms * release_rate();
  std::int64_t consumed = 0;
  if (std::isnan(released)) consumed = 0;
  else if (released >= 9.2e18) consumed = std::numeric_limits<std::int64_t>::max();
  else consumed = static_cast<std::int64_t>(std::trunc(released));
  const std::int64_t in_flight = static_cast<std::int64_t>(std::min<std::uint64_t>(in_flight_, 1u << 30));
  return std::clamp<std::int64_t>(fifo_base_ - consumed + in_flight, 0, 127);
}

void GraphEngine::advance_release(Instant now) {
  if (now > released_at_)
    released_ += std::chrono::duration<double, std::milli>(now - released_at_).count() * release_rate();
  released_at_ = now;
}

double GraphEngine::linear_occupancy(Instant now) const {
  const double ms = std::chrono::duration<double, std::milli>(now - credit_window_start_).count();
  return static_cast<double>(fifo_base_) - ms * release_rate() + static_cast<double>(std::min<std::uint64_t>(in_flight_, 1u << 30));
}

void GraphEngine::mark_estimate(Instant now) {
  advance_release(now);
  const double sent = static_cast<double>(sent_);
  marks_.push_back({now, sent, released_, linear_occupancy(now) - (sent - released_)});
  // One mark older than kReportAge stays: it starts the stretch the oldest report may come from.
  while (marks_.size() > 1 && now - marks_[1].at > kReportAge) marks_.pop_front();
}

double GraphEngine::sends_beyond_report(std::uint16_t level, Instant now) {
  advance_release(now);
  const double balance = static_cast<double>(sent_) - released_;
  const Instant oldest = now - kReportAge;
  // The sends less the release since a moment u is balance − balance(u); the report may be from
  // any u of the last kReportAge, but only from one where the estimate, an upper bound of the
  // FIFO, was at least the level reported (less a SYNC's release of slack). Between two marks the
  // estimate and the balance fall alike, so their difference k is the mark's.
  const double least_level = static_cast<double>(level) - static_cast<double>(frames_per_sync_) - 1;
  double lowest_any = balance;
  std::optional<double> lowest_possible;
  if (marks_.empty() || least_level <= 0) lowest_possible = balance;
  for (std::size_t i = 0; i < marks_.size(); ++i) {
    const Mark& m = marks_[i];
    const bool last = i + 1 == marks_.size();
    if (!last && marks_[i + 1].at < oldest) continue;  // over before the oldest report
    const double released_end = last ? released_ : marks_[i + 1].released;
    const Instant from = std::max(m.at, oldest);
    const double ms = std::chrono::duration<double, std::milli>(from - m.at).count();
    const double at_start = m.sent - (m.released + ms * release_rate());
    const double at_end = m.sent - released_end;
    lowest_any = std::min(lowest_any, at_end);
    const double least = least_level - m.k;  // the lowest balance at which the estimate still reached the level
    if (least_level <= 0 || least <= at_end)
      lowest_possible = std::min(lowest_possible.value_or(at_end), at_end);
    else if (least <= at_start)
      lowest_possible = std::min(lowest_possible.value_or(least), least);
  }
  // A report above the estimate all along: the estimate fell short, so trust the report and count
  // every send of the stretch.
  return std::max(0.0, balance - lowest_possible.value_or(lowest_any));
}

void GraphEngine::observe_fifo_level(Instant now) {
  // Every report is a measurement: a level that stays where it was (a FIFO that a stalled bus
  // keeps full) says the estimate's release did not happen.
  const TxFifoReport::Snapshot report = shared_.tx_fifo_level ? shared_.tx_fifo_level->snapshot() : TxFifoReport::Snapshot{};
  const std::uint32_t reports = report.reports;
  const std::uint16_t level = report.level;
  const bool reported = reports != std::exchange(last_fifo_reports_, reports);
  observe_link_counts(now, report);
  if (level != last_fifo_level_ || reported) {
    // The gateway measured the level a while ago (the GUI hands reports on every 50 ms), so the
    // frames sent since are not in it: they stay in flight, or the FIFO over-fills.
    const double beyond = sends_beyond_report(level, now);
    last_fifo_level_ = level;
    fifo_base_ = level;
    credit_window_start_ = now;
    in_flight_ = static_cast<std::uint64_t>(std::llround(beyond));
    mark_estimate(now);
  }
  if (linear_occupancy(now) < 0) {
    // The estimate ran dry: an empty FIFO releases nothing, so the release it would go on counting
    // must not open credit later.
    fifo_base_ = 0;
    in_flight_ = 0;
    credit_window_start_ = now;
    mark_estimate(now);
  }
}

void GraphEngine::observe_link_counts(Instant now, const TxFifoReport::Snapshot& report) {
  const auto count = shared_.link ? shared_.link->can_tx_count() : std::nullopt;
  if (!count) {
    counted_base_.reset();
    counted_fill_.reset();
    return;
  }
  // Another port's counts: what the old one wrote says nothing of this one.
  if (counted_base_ && count->written < counted_base_->written) counted_base_.reset();
  // The newest report, the link's own before the one the GUI handed on: its level holds what the
  // link had written when the port was last empty before it, and none of what it wrote after.
  std::optional<Counted> latest;
  if (count->report)
    latest = Counted{static_cast<double>(count->report->level), count->report->frames_written, count->report->read_at,
                     count->report->level >= kFifoSlots};
  else if (report.stamp)
    latest = Counted{static_cast<double>(report.level), report.stamp->frames_written, report.stamp->read_at,
                     report.level >= kFifoSlots};
  if (latest && latest->written <= count->written && (!counted_base_ || latest->at > counted_base_->at))
    counted_base_ = latest;
  // Before any report the FIFO holds what is written from the stream's first flush on.
  if (!counted_base_) counted_base_ = Counted{0, count->written, now, false};
  // Only what the report showed drains: a frame written after it is in flight until a newer report
  // holds it, however long the gateway takes to read it. A full FIFO may be one a stalled bus
  // keeps full, so nothing drains from it until a report shows so.
  const double rate = counted_base_->full ? 0.0 : release_rate();
  const double ms = now > counted_base_->at ? std::chrono::duration<double, std::milli>(now - counted_base_->at).count() : 0.0;
  counted_fill_ = std::max(0.0, counted_base_->fill - ms * rate) + static_cast<double>(count->written - counted_base_->written);
  unwritten_ = count->handed - count->written;
}

std::optional<std::int64_t> GraphEngine::counted_occupancy() const {
  if (!counted_fill_) return std::nullopt;
  const double fill = std::ceil(*counted_fill_ - 1e-9) + static_cast<double>(std::min<std::uint64_t>(unwritten_, 1u << 30));
  return static_cast<std::int64_t>(std::clamp(fill, 0.0, 127.0));
}

void GraphEngine::flush_tx(Instant now) {
  if (now - last_flush_ < flush_interval()) return;
  last_flush_ = now;
  if (tx_queue_.empty() || !shared_.link_up || !shared_.link_up->load()) return;
  observe_fifo_level(now);
  const std::uint16_t level = last_fifo_level_;
  // A link that counts its frames bounds the fill from what it wrote and when reports came; the
  // estimate, which must guess how old a report is, stands in only for a link that keeps no count.
  const std::int64_t occupancy = counted_occupancy().value_or(estimated_occupancy(now));
  const std::int64_t cap = credit_cap();
  if (cap <= occupancy) return;
  const auto budget = static_cast<std::size_t>(std::min(cap - occupancy, 127 - occupancy));
  const std::size_t count = std::min(budget, tx_queue_.size());
  std::vector<RawCanFrame> batch;
  batch.reserve(kMaxBatchFrames);
  const bool full = level != kNoFifoLevel && level >= kFifoSlots;
  std::map<std::uint8_t, std::uint64_t> into_full;
  std::vector<RawCanFrame> sent_frames;
  sent_frames.reserve(count);
  for (std::size_t done = 0; done < count;) {
    batch.clear();
    while (batch.size() < kMaxBatchFrames && done < count) {
      batch.push_back(tx_queue_.front());
      sent_frames.push_back(tx_queue_.front());
      if (full) ++into_full[static_cast<std::uint8_t>(tx_queue_.front().id & 0x7F)];
      tx_queue_.pop_front();
      ++done;
    }
    if (shared_.link) shared_.link->send_can_batch(batch);
  }
  in_flight_ += count;
  sent_ += count;
  if (count == 0) return;
  mark_estimate(now);
  emit_event(EngineEvent::FramesSent{count, level, {into_full.begin(), into_full.end()}, std::move(sent_frames)});
}

void GraphEngine::drain_step(Instant now) {
  flush_tx(now);
  if (!tx_queue_.empty() && !(drain_since_ && now - *drain_since_ > 500ms)) return;
  tx_queue_.clear();  // what could not drain in time is dropped
  draining_ = running_ = false;
  drain_since_.reset();
  emit_event(EngineEvent::Stopped{});
}

void GraphEngine::statistics(Instant now) {
  if (now - last_stats_ < 50ms) return;
  last_stats_ = now;
  const double el = seconds(now - rate_window_start_);
  const double hz = el > 0 ? static_cast<double>(cycles_ - cycles_at_last_stats_) / el : 0;
  rate_window_start_ = now;
  cycles_at_last_stats_ = cycles_;
  EngineEvent::TickStats s;
  s.values.reserve(last_values_.size());
  for (const auto& [key, value] : last_values_) s.values.push_back({key.first, key.second, value});
  s.t = t_;
  s.cycles = cycles_;
  s.sent = sent_;
  s.generated = generated_;
  s.hz = hz;
  s.throttled = throttled_;
  emit_event(std::move(s));
}

// ---- the thread loop --------------------------------------------------------------------------

Instant GraphEngine::next_wake() const {
  const Instant wake = std::min(last_flush_ + flush_interval(), last_pass_ + kTicksPerWake * tick_);
  return std::max(wake, next_deadline_);
}

void GraphEngine::run(CommandReceiver commands) {
  asio::io_context io(1);
  auto loop = [this, &commands]() -> asio::awaitable<void> {
    using orv_maintain::async::RecvStatus;
    for (;;) {
      if (shutdown_) break;
      if (!running_) {
        auto c = co_await commands.recv();
        if (!c) break;
        execute(*c, Clock::now());
        continue;
      }
      const Instant now = Clock::now();
      if (now >= next_deadline_) pass(now);
      if (!running_) continue;
      auto r = co_await commands.recv_until(next_wake());
      if (r.status == RecvStatus::Closed) break;
      if (r.value) execute(*r.value, Clock::now());
    }
    tx_queue_.clear();
  };
  asio::co_spawn(io, loop(), asio::detached);
  io.run();
}

}  // namespace graph_engine
